#!/bin/sh
# Builds build-windows/wlctrace.exe: one static 64-bit Windows executable that needs nothing but
# Windows' own DLLs, against the libcrypto and libssh that windows-libs.sh cross-builds and caches.
# Then the release bundle (windows-bundle.sh).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-packages.sh g++-mingw-w64-x86-64-posix cmake ninja-build make zip
JOBS=${JOBS:-2}
cache=$(scripts/windows-libs.sh)
prefix=$cache/prefix

# The libraries' places are given, not only searched for: a cached search would outlive a new pin
# (FindOpenSSL keeps MinGW's libcrypto in LIB_EAY).
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/scripts/mingw-toolchain.cmake" \
  -DWLCTRACE_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -Dlibssh_DIR="$prefix/lib/cmake/libssh" -DOPENSSL_ROOT_DIR="$prefix" \
  -DOPENSSL_INCLUDE_DIR="$prefix/include" -DOPENSSL_CRYPTO_LIBRARY="$prefix/lib/libcrypto.a" \
  -DLIB_EAY="$prefix/lib/libcrypto.a" >/dev/null
cmake --build build-windows -j "$JOBS"
x86_64-w64-mingw32-strip build-windows/wlctrace.exe
echo "build-windows/wlctrace.exe: $(stat -c %s build-windows/wlctrace.exe) bytes"
scripts/windows-bundle.sh "$cache"
