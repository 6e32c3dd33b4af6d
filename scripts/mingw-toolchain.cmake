# 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads flavour, for std::thread and friends).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${WLCTRACE_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A static libcrypto needs these; feature checks that link against it fail silently without them.
set(CMAKE_C_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -liphlpapi" CACHE STRING "" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-lws2_32 -lcrypt32 -liphlpapi" CACHE STRING "" FORCE)
