# The language and the default build type of every build of ours: the program, its tests and
# its benchmark (CMakeLists.txt) and the fuzzers (fuzz/CMakeLists.txt). Included right after
# project(), before any target.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
