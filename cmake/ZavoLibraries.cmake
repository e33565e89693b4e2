# The program's libraries, declared once for every build that uses them: the program, its tests
# and its benchmark (CMakeLists.txt) and the fuzzers (fuzz/CMakeLists.txt). The includer sets
# ZAVO_ROOT, the source tree, and ZAVO_OS, the suffix of the system's own files: a folder's
# Name-posix.cpp and Name-win32.cpp are built only on their own system, every other file on both.

# Out: the .cpp files of the folders given (relative to ZAVO_ROOT) that this system builds.
function(zavo_sources Out)
  set(All)
  foreach(Dir ${ARGN})
    file(GLOB Shared CONFIGURE_DEPENDS ${ZAVO_ROOT}/${Dir}/*.cpp)
    list(FILTER Shared EXCLUDE REGEX "-(posix|win32)\\.cpp$")
    file(GLOB Own CONFIGURE_DEPENDS ${ZAVO_ROOT}/${Dir}/*-${ZAVO_OS}.cpp)
    list(APPEND All ${Shared} ${Own})
  endforeach()
  set(${Out} ${All} PARENT_SCOPE)
endfunction()

zavo_sources(PLATFORM_SOURCES platform platform/devices)
add_library(platform STATIC ${PLATFORM_SOURCES})
target_include_directories(platform PUBLIC ${ZAVO_ROOT})
target_link_libraries(platform PUBLIC Threads::Threads)
if(ZAVO_OS STREQUAL "win32")
  target_link_libraries(platform PUBLIC ws2_32)  # the network devices' sockets
endif()

zavo_sources(COMPORT_SOURCES ComPort)
add_library(ComPort STATIC ${COMPORT_SOURCES})
target_link_libraries(ComPort PUBLIC platform)

zavo_sources(COMTEST_SOURCES ComTest ComTest/checks ComTest/report)
add_library(ComTest STATIC ${COMTEST_SOURCES})
target_link_libraries(ComTest PUBLIC ComPort)
