# Cross-compiles the Windows build with Debian's mingw-w64. The posix thread model is the one
# whose C++ library has std::thread and std::mutex; everything is linked statically, so that
# zavo.exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZAVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZAVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZAVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${ZAVO_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZAVO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
