#!/bin/sh
# Builds build-windows/wlctrace.exe: one static 64-bit Windows executable that needs nothing but
# Windows' own DLLs. OpenSSL's libcrypto and libssh are cross-built from Debian's source packages
# (pinned in pinned-sources.sh) and cached outside the work tree, keyed by their versions. Then
# the release bundle (windows-bundle.sh).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/pinned-sources.sh
scripts/install-packages.sh g++-mingw-w64-x86-64-posix cmake ninja-build make perl dpkg-dev \
  xz-utils debian-archive-keyring zip
JOBS=${JOBS:-2}
cache=${WLCTRACE_CACHE:-/var/cache/wlctrace}/mingw64-openssl-$OPENSSL_VERSION-libssh-$LIBSSH_VERSION
prefix=$cache/prefix

if [ ! -f "$cache/complete" ]; then
  rm -rf "$cache"
  mkdir -p "$cache/src" "$prefix/lib" "$prefix/include"
  start=$(date +%s)
  scripts/debian-source.sh "$cache/src" "$OPENSSL_PKG=$OPENSSL_VERSION" "$OPENSSL_SUITE"

  echo "building libcrypto (OpenSSL $OPENSSL_VERSION) for Windows"
  (cd "$cache/src/openssl-"*/ &&
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
      no-module --prefix="$prefix" --libdir=lib >/dev/null &&
    make -j"$JOBS" build_generated >/dev/null &&
    make -j"$JOBS" libcrypto.a >/dev/null &&
    cp libcrypto.a "$prefix/lib/" &&
    cp -r include/openssl "$prefix/include/")

  echo "building libssh $LIBSSH_VERSION for Windows"
  scripts/libssh-build.sh "$cache" -DCMAKE_TOOLCHAIN_FILE="$root/scripts/mingw-toolchain.cmake" \
    -DWLCTRACE_WINDOWS_PREFIX="$prefix" -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=TRUE
  echo "cross-built libcrypto and libssh in $(($(date +%s) - start)) s"
  touch "$cache/complete"
fi

# The libraries' places are given, not only searched for: a cached search would outlive a new pin.
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/scripts/mingw-toolchain.cmake" \
  -DWLCTRACE_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=Release \
  -Dlibssh_DIR="$prefix/lib/cmake/libssh" -DOPENSSL_ROOT_DIR="$prefix" \
  -DOPENSSL_INCLUDE_DIR="$prefix/include" -DOPENSSL_CRYPTO_LIBRARY="$prefix/lib/libcrypto.a" >/dev/null
cmake --build build-windows -j "$JOBS"
x86_64-w64-mingw32-strip build-windows/wlctrace.exe
echo "build-windows/wlctrace.exe: $(stat -c %s build-windows/wlctrace.exe) bytes"
scripts/windows-bundle.sh "$cache"
