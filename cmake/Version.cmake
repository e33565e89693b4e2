# Run at every build (cmake -P): names the build after what git describes now, so that the
# version follows the commits without a new configure. Writes ZavoVersion.h for the program and
# ZavoVersion.cmake for cpack, each only when its text changes, so an unchanged version
# rebuilds nothing.
#   -DSOURCE_DIR=... -DOUTPUT_DIR=... -DPROJECT_VERSION=... [-DGIT_EXECUTABLE=...]
# The version is PROJECT_VERSION, and "+" and the description after it where git gives one
# other than that version's tag, in the characters a Debian version allows, so that the
# package and --version read the same.
set(Version "${PROJECT_VERSION}")
if(GIT_EXECUTABLE AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --always --dirty
                  WORKING_DIRECTORY "${SOURCE_DIR}"
                  OUTPUT_VARIABLE Described OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE DescribeResult ERROR_QUIET)
  if(DescribeResult EQUAL 0 AND Described AND NOT Described STREQUAL "${PROJECT_VERSION}"
     AND NOT Described STREQUAL "v${PROJECT_VERSION}")
    string(REGEX REPLACE "[^A-Za-z0-9.~]" "." Build "${Described}")
    string(APPEND Version "+${Build}")
  endif()
endif()

function(WriteIfChanged Path Text)
  if(EXISTS "${Path}")
    file(READ "${Path}" Old)
    if(Old STREQUAL Text)
      return()
    endif()
  endif()
  file(WRITE "${Path}" "${Text}")
endfunction()

WriteIfChanged("${OUTPUT_DIR}/ZavoVersion.h" "#define ZAVO_VERSION \"${Version}\"\n")
WriteIfChanged("${OUTPUT_DIR}/ZavoVersion.cmake" "set(ZAVO_BUILT_VERSION \"${Version}\")\n")
