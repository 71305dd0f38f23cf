# Build metadata. Each value comes from git at every configure unless its
# cache variable is set; a value is empty where nothing is known (an empty
# build time counts as 0).
set(NORVALE_BUILD_VERSION "" CACHE STRING "Release version (empty: git describe --tags --always --dirty)")
set(NORVALE_BUILD_GIT_HASH "" CACHE STRING "Source revision hash (empty: from git)")
set(NORVALE_BUILD_GIT_URL "" CACHE STRING "Address of the source repository (empty: git's origin)")
set(NORVALE_BUILD_TIME "" CACHE STRING "Build time in seconds since 1970 (empty: the commit's time)")

function(_norvale_from_git var)
  if(NOT "${${var}}" STREQUAL "")
    return()
  endif()
  execute_process(COMMAND git ${ARGN} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                  OUTPUT_VARIABLE v OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(v "")
  endif()
  # A normal variable of the same name shadows the empty cache entry.
  set(${var} "${v}" PARENT_SCOPE)
endfunction()

_norvale_from_git(NORVALE_BUILD_VERSION describe --tags --always --dirty)
_norvale_from_git(NORVALE_BUILD_GIT_HASH rev-parse HEAD)
_norvale_from_git(NORVALE_BUILD_GIT_URL config --get remote.origin.url)
_norvale_from_git(NORVALE_BUILD_TIME log -1 --format=%ct)

# Configure again when a commit moves HEAD, so the values follow the source.
foreach(f HEAD packed-refs)
  if(EXISTS ${CMAKE_SOURCE_DIR}/.git/${f})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/.git/${f})
  endif()
endforeach()
execute_process(COMMAND git symbolic-ref -q HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE _norvale_ref OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_norvale_ref AND EXISTS ${CMAKE_SOURCE_DIR}/.git/${_norvale_ref})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/.git/${_norvale_ref})
endif()
