# Cross build for Windows x64 with Debian's MinGW-w64 compilers.
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/MinGW-w64.cmake
# The -posix compilers use the winpthreads thread model; the default (win32)
# model has no std::mutex, std::thread or std::call_once.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(FARLINK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${FARLINK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FARLINK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${FARLINK_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only, never from the
# Linux system; programs (cmake's helpers, Wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${FARLINK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
