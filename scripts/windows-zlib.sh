#!/bin/sh
# Cross-builds zlib for 64-bit Windows from Debian's source package (pinned in pinned-sources.sh),
# static, once per version and build recipe into a cache outside the work tree, and prints the
# cache folder (the only line on standard output; the library in prefix/, the source package in
# src/). The source package has no Windows makefile (Debian removes win32/): the library's files
# are compiled as zlib's own makefiles list them, by relative paths, into an archive without time
# stamps, so the build is the same wherever the cache lies and whenever it runs.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pinned-sources.sh"
"$here/install-packages.sh" gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 dpkg-dev \
  xz-utils bzip2 debian-archive-keyring >&2
key=$("$here/cache-key.sh" "$here/windows-zlib.sh" "$here/pinned-sources.sh" \
  "$here/debian-source.sh")
cache=${WLCTRACE_CACHE:-/var/cache/wlctrace}/mingw64-zlib-$(echo "$ZLIB_VERSION" | tr : _)-$key
prefix=$cache/prefix

if [ ! -f "$cache/complete" ]; then
  rm -rf "$cache"
  mkdir -p "$cache/src" "$prefix/lib" "$prefix/include"
  "$here/debian-source.sh" "$cache/src" "$ZLIB_PKG=$ZLIB_VERSION" "$ZLIB_SUITE" >&2
  echo "building zlib $ZLIB_VERSION for Windows" >&2
  (cd "$cache/src/zlib-"*/ &&
    objs="" &&
    for f in adler32 crc32 deflate infback inffast inflate inftrees trees zutil compress uncompr \
      gzclose gzlib gzread gzwrite; do
      x86_64-w64-mingw32-gcc -O2 -Wall -D_LARGEFILE64_SOURCE=1 -c "$f.c" -o "$f.o" || exit 1
      objs="$objs $f.o"
    done &&
    rm -f libz.a && x86_64-w64-mingw32-ar rcsD libz.a $objs &&
    cp libz.a "$prefix/lib/" && cp zlib.h zconf.h "$prefix/include/") >&2
  touch "$cache/complete"
fi
echo "$cache"
