#!/bin/sh
# Cross-builds libcrypto (windows-openssl.sh), libssh and zlib (windows-zlib.sh) for 64-bit Windows,
# static, each once per version and build recipe into a cache outside the work tree, and prints the
# three cache folders, libcrypto's, libssh's, then zlib's (the only three lines on standard output;
# each library in prefix/, its source package in src/). libssh is built without zlib.
#
# WLCTRACE_LIBSSH_SOURCE=DIR builds the libssh source tree in DIR instead of the pinned package
# (to relink the program with a changed libssh), in a cache folder named by a hash of that tree's
# files, so that every change builds anew.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pinned-sources.sh"
"$here/install-packages.sh" g++-mingw-w64-x86-64-posix cmake ninja-build make dpkg-dev \
  xz-utils debian-archive-keyring >&2
openssl=$("$here/windows-openssl.sh")
key=$("$here/cache-key.sh" "$here/windows-libs.sh" "$here/windows-openssl.sh" \
  "$here/libssh-build.sh" "$here/pinned-sources.sh" "$here/debian-source.sh" \
  "$here/mingw-toolchain.cmake")
root=${WLCTRACE_CACHE:-/var/cache/wlctrace}
src=${WLCTRACE_LIBSSH_SOURCE:-}
if [ -n "$src" ]; then
  [ -f "$src/CMakeLists.txt" ] || {
    echo "WLCTRACE_LIBSSH_SOURCE: $src is not a libssh source tree (no CMakeLists.txt)" >&2
    exit 1
  }
  tree=$(cd "$src" && find . -type f ! -path './.git/*' -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum | sha256sum | cut -c1-12)
  cache=$root/mingw64-libssh-local-$tree-$key
else
  src=-
  cache=$root/mingw64-libssh-$LIBSSH_VERSION-$key
fi

if [ ! -f "$cache/complete" ]; then
  rm -rf "$cache"
  start=$(date +%s)
  echo "building libssh for Windows from ${WLCTRACE_LIBSSH_SOURCE:-the package $LIBSSH_VERSION}" >&2
  "$here/libssh-build.sh" "$cache" "$src" -DCMAKE_TOOLCHAIN_FILE="$here/mingw-toolchain.cmake" \
    -DWLCTRACE_WINDOWS_PREFIX="$openssl/prefix" -DOPENSSL_ROOT_DIR="$openssl/prefix" \
    -DOPENSSL_USE_STATIC_LIBS=TRUE >&2
  echo "cross-built libssh in $(($(date +%s) - start)) s" >&2
  touch "$cache/complete"
fi
echo "$openssl"
echo "$cache"
"$here/windows-zlib.sh"
