#!/bin/sh
# usage: libssh-build.sh CACHE SOURCE [CMAKE_ARG...]
# Builds libssh as a static library into CACHE/prefix, with the options both platforms share (no
# GSSAPI, zlib, pcap or SFTP) and the given extra CMake arguments (toolchain, where libcrypto is).
# SOURCE "-" is the pinned source package, fetched into CACHE/src; otherwise SOURCE is an unpacked
# libssh source tree (a changed libssh to relink the program with). Refuses a configuration whose
# libcrypto feature checks failed. libssh reads at most MAX_BUF_SIZE bytes from its socket per
# call (4096 by default, a system call or two for every 4 KiB of a trace): 256 KiB here.
#
# The build is the same wherever CACHE lies: the compiler maps the source and build folders to
# fixed names, and SOURCE_DATE_EPOCH is the source package's own date (its last changelog entry).
# WLCTRACE_LIBSSH_CFLAGS, when set, goes first into the C flags (a Debian build's dpkg-buildflags).
set -eu
cache=$1; src=$2; shift 2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pinned-sources.sh"
JOBS=${JOBS:-2}
if [ "$src" = - ]; then
  mkdir -p "$cache/src"
  ls -d "$cache/src/libssh-"*/ >/dev/null 2>&1 ||
    "$here/debian-source.sh" "$cache/src" "$LIBSSH_PKG=$LIBSSH_VERSION" "$LIBSSH_SUITE"
  src=$(ls -d "$cache/src/libssh-"*/ | head -n 1)
fi
src=$(cd "$src" && pwd)
build=$cache/libssh-build
if [ -f "$src/debian/changelog" ]; then
  SOURCE_DATE_EPOCH=$(cd "$src" && dpkg-parsechangelog -STimestamp)
  export SOURCE_DATE_EPOCH
fi
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_FLAGS="${WLCTRACE_LIBSSH_CFLAGS:-} -DMAX_BUF_SIZE=262144 -ffile-prefix-map=$src=libssh -ffile-prefix-map=$build=libssh-build" \
  -DCMAKE_INSTALL_PREFIX="$cache/prefix" -DCMAKE_INSTALL_LIBDIR=lib \
  -DBUILD_SHARED_LIBS=OFF -DWITH_EXAMPLES=OFF -DWITH_GSSAPI=OFF -DWITH_ZLIB=OFF -DWITH_PCAP=OFF \
  -DWITH_SFTP=OFF -DWITH_NACL=OFF -DWITH_SYMBOL_VERSIONING=OFF -DUNIT_TESTING=OFF \
  -DCLIENT_TESTING=OFF "$@" >/dev/null
# A feature check that failed to link gives a library without them.
for feature in HAVE_OPENSSL_EVP_CHACHA20 HAVE_OPENSSL_EVP_KDF_CTX HAVE_OPENSSL_ECC; do
  if ! grep -q "#define $feature 1" "$build/config.h"; then
    echo "libssh's configuration lacks $feature: its checks could not link libcrypto" >&2
    exit 1
  fi
done
cmake --build "$build" -j "$JOBS" >/dev/null
cmake --install "$build" >/dev/null
