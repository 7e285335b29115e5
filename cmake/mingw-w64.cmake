# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian g++-mingw-w64-x86-64),
# so that the Windows paths of the library (wide-character file names, the
# Windows runtime's error texts) are compiled on every test run. The POSIX
# thread model of the compiler is used because the conversions use std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZANTIC_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZANTIC_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZANTIC_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZANTIC_MINGW_PREFIX}-windres)

# Headers and libraries come from the MinGW tree only, never from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZANTIC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
