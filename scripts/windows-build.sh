#!/bin/sh
# Builds build-windows/wlctrace.exe: one static 64-bit Windows executable that needs nothing but
# Windows' own DLLs, against the libcrypto, libssh and zlib that windows-libs.sh cross-builds and
# caches.
# Then the release bundle and the source archive beside it (windows-bundle.sh).
#
# The same source gives the same bytes, whatever folder the clone and the cache lie in and
# whenever it builds (with the same toolchain, which the bundle lists): SOURCE_DATE_EPOCH is the
# commit's time (in a tree without .git, the SOURCE_DATE_EPOCH file that the source archive
# carries), for the executable's PE time stamp, its copyright year and the bundle's entries.
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-packages.sh g++-mingw-w64-x86-64-posix cmake ninja-build make zip wixl wixl-data msitools \
  faketime
JOBS=${JOBS:-2}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ -e .git ]; then
    SOURCE_DATE_EPOCH=$(git -c safe.directory="$root" log -1 --format=%ct)
  elif [ -f SOURCE_DATE_EPOCH ]; then
    SOURCE_DATE_EPOCH=$(cat SOURCE_DATE_EPOCH)
  else
    echo "no .git and no SOURCE_DATE_EPOCH file: set SOURCE_DATE_EPOCH" >&2
    exit 1
  fi
fi
export SOURCE_DATE_EPOCH
libs=$(scripts/windows-libs.sh)
openssl=$(echo "$libs" | sed -n 1p)
libssh=$(echo "$libs" | sed -n 2p)
zlib=$(echo "$libs" | sed -n 3p)

# The libraries' places are given, not only searched for: a cached search would outlive a new pin
# (FindOpenSSL keeps MinGW's libcrypto in LIB_EAY).
cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/scripts/mingw-toolchain.cmake" \
  -DWLCTRACE_WINDOWS_PREFIX="$openssl/prefix;$libssh/prefix;$zlib/prefix" -DCMAKE_BUILD_TYPE=Release \
  -DZLIB_INCLUDE_DIR="$zlib/prefix/include" -DZLIB_LIBRARY="$zlib/prefix/lib/libz.a" \
  -Dlibssh_DIR="$libssh/prefix/lib/cmake/libssh" -DOPENSSL_ROOT_DIR="$openssl/prefix" \
  -DOPENSSL_INCLUDE_DIR="$openssl/prefix/include" \
  -DOPENSSL_CRYPTO_LIBRARY="$openssl/prefix/lib/libcrypto.a" \
  -DLIB_EAY="$openssl/prefix/lib/libcrypto.a" >/dev/null
cmake --build build-windows -j "$JOBS"
# strip writes the PE time stamp (SOURCE_DATE_EPOCH) and the checksum over the result.
x86_64-w64-mingw32-strip build-windows/wlctrace.exe
echo "build-windows/wlctrace.exe: $(stat -c %s build-windows/wlctrace.exe) bytes"
scripts/windows-bundle.sh "$openssl" "$libssh" "$zlib" "${WLCTRACE_LIBSSH_SOURCE:-}"
