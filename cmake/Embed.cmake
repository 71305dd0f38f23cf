# Embeds files into C++ as std::string_views.
#
#   norvale_embed(OUT <file.cc> NAMESPACE <ns> HEADER <include> ENTRIES <name> <path> ...)
#
# writes <file.cc> at build time, defining `const std::string_view <ns>::<name>`
# with the bytes of <path> for every pair; it is rewritten whenever a file
# changes. The header that declares the names is the caller's.
function(norvale_embed)
  cmake_parse_arguments(E "" "OUT;NAMESPACE;HEADER" "ENTRIES" ${ARGN})
  set(depends)
  set(i 0)
  list(LENGTH E_ENTRIES n)
  while(i LESS n)
    math(EXPR j "${i} + 1")
    list(GET E_ENTRIES ${j} path)
    list(APPEND depends ${path})
    math(EXPR i "${i} + 2")
  endwhile()
  string(REPLACE ";" "|" entries "${E_ENTRIES}")
  add_custom_command(
    OUTPUT ${E_OUT}
    COMMAND ${CMAKE_COMMAND} -DOUT=${E_OUT} -DNAMESPACE=${E_NAMESPACE} -DHEADER=${E_HEADER}
            "-DENTRIES=${entries}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedScript.cmake
    DEPENDS ${depends} ${CMAKE_SOURCE_DIR}/cmake/EmbedScript.cmake
    COMMENT "Embedding ${E_NAMESPACE} files"
    VERBATIM)
endfunction()
