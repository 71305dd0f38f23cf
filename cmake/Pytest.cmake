# norvale_pytest_files(PREFIX [ENV extra...]): one ctest per test_*.py file of
# the calling folder, named PREFIX_<stem>, run with Debian's pytest against the
# built norvale binary; ENV adds variables to the ones every such test gets.
function(norvale_pytest_files prefix)
  cmake_parse_arguments(arg "" "" "ENV" ${ARGN})
  set(env "NORVALE_BIN=$<TARGET_FILE:norvale>" "NORVALE_BUILD_DIR=${CMAKE_BINARY_DIR}"
          "NORVALE_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${arg_ENV})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
  foreach(f ${files})
    get_filename_component(stem ${f} NAME_WE)
    add_test(NAME ${prefix}_${stem}
             COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${f}
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${prefix}_${stem} PROPERTIES LABELS e2e TIMEOUT 600 ENVIRONMENT "${env}")
  endforeach()
endfunction()
