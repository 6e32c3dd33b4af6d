#!/bin/sh
# Cross-builds OpenSSL's libcrypto for 64-bit Windows from Debian's source package (pinned in
# pinned-sources.sh), static, once per version and build recipe into a cache outside the work tree,
# and prints the cache folder (the only line on standard output; the library in prefix/, the
# source package in src/).
#
# libcrypto is built so that it never reads a file the operator did not give it: no configuration
# is loaded automatically, and the folders compiled in (OPENSSLDIR, ENGINESDIR, MODULESDIR) lie
# under C:/Program Files/, which only administrators can write; the program also turns the
# configuration off before anything starts libcrypto. The build is the same wherever the cache
# lies (OpenSSL compiles its files by relative paths) and whenever it runs: its "built on" date is
# SOURCE_DATE_EPOCH, the source package's last changelog entry.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pinned-sources.sh"
"$here/install-packages.sh" g++-mingw-w64-x86-64-posix make perl dpkg-dev xz-utils \
  debian-archive-keyring >&2
JOBS=${JOBS:-2}
key=$("$here/cache-key.sh" "$here/windows-openssl.sh" "$here/pinned-sources.sh" \
  "$here/debian-source.sh")
cache=${WLCTRACE_CACHE:-/var/cache/wlctrace}/mingw64-openssl-$OPENSSL_VERSION-$key
prefix=$cache/prefix

if [ ! -f "$cache/complete" ]; then
  rm -rf "$cache"
  mkdir -p "$cache/src" "$prefix/lib" "$prefix/include"
  start=$(date +%s)
  "$here/debian-source.sh" "$cache/src" "$OPENSSL_PKG=$OPENSSL_VERSION" "$OPENSSL_SUITE" >&2

  echo "building libcrypto (OpenSSL $OPENSSL_VERSION) for Windows" >&2
  # --prefix only names the folders compiled in (OPENSSLDIR is ssl, ENGINESDIR and MODULESDIR lie
  # in lib, all under it); nothing is installed there.
  (cd "$cache/src/openssl-"*/ &&
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp) && export SOURCE_DATE_EPOCH &&
    ./Configure mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests \
      no-module no-autoload-config --prefix="C:/Program Files/wlctrace" --openssldir=ssl \
      --libdir=lib >/dev/null &&
    make -j"$JOBS" build_generated >/dev/null &&
    make -j"$JOBS" libcrypto.a >/dev/null &&
    cp libcrypto.a "$prefix/lib/" &&
    cp -r include/openssl "$prefix/include/") >&2
  echo "cross-built libcrypto in $(($(date +%s) - start)) s" >&2
  touch "$cache/complete"
fi
echo "$cache"
