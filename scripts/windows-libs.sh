#!/bin/sh
# Cross-builds OpenSSL's libcrypto and libssh for 64-bit Windows from Debian's source packages
# (pinned in pinned-sources.sh), static, once per version and build recipe into a cache outside the
# work tree, and prints the install prefix (the only line on standard output).
#
# libcrypto is built so that it never reads a file the operator did not give it: no configuration
# is loaded automatically, and the folders compiled in (OPENSSLDIR, ENGINESDIR, MODULESDIR) lie
# under C:/Program Files/, which only administrators can write; the program also turns the
# configuration off before anything starts libcrypto.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pinned-sources.sh"
"$here/install-packages.sh" g++-mingw-w64-x86-64-posix cmake ninja-build make perl dpkg-dev \
  xz-utils debian-archive-keyring >&2
JOBS=${JOBS:-2}
key=$("$here/cache-key.sh" "$here/windows-libs.sh" "$here/libssh-build.sh" \
  "$here/pinned-sources.sh" "$here/debian-source.sh" "$here/mingw-toolchain.cmake")
cache=${WLCTRACE_CACHE:-/var/cache/wlctrace}/mingw64-openssl-$OPENSSL_VERSION-libssh-$LIBSSH_VERSION-$key
prefix=$cache/prefix
windir="C:/Program Files/wlctrace"

if [ ! -f "$cache/complete" ]; then
  rm -rf "$cache"
  mkdir -p "$cache/src" "$prefix/lib" "$prefix/include"
  start=$(date +%s)
  "$here/debian-source.sh" "$cache/src" "$OPENSSL_PKG=$OPENSSL_VERSION" "$OPENSSL_SUITE" >&2

  echo "building libcrypto (OpenSSL $OPENSSL_VERSION) for Windows" >&2
  # --prefix only names the folders compiled in (OPENSSLDIR is ssl, ENGINESDIR and MODULESDIR lie
  # in lib, all under it); nothing is installed there.
  (cd "$cache/src/openssl-"*/ &&
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
      no-module no-autoload-config --prefix="$windir" --openssldir=ssl \
      --libdir=lib >/dev/null &&
    make -j"$JOBS" build_generated >/dev/null &&
    make -j"$JOBS" libcrypto.a >/dev/null &&
    cp libcrypto.a "$prefix/lib/" &&
    cp -r include/openssl "$prefix/include/") >&2

  echo "building libssh $LIBSSH_VERSION for Windows" >&2
  "$here/libssh-build.sh" "$cache" -DCMAKE_TOOLCHAIN_FILE="$here/mingw-toolchain.cmake" \
    -DWLCTRACE_WINDOWS_PREFIX="$prefix" -DOPENSSL_ROOT_DIR="$prefix" \
    -DOPENSSL_USE_STATIC_LIBS=TRUE >&2
  echo "cross-built libcrypto and libssh in $(($(date +%s) - start)) s" >&2
  touch "$cache/complete"
fi
echo "$cache"
