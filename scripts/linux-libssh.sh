#!/bin/sh
# Builds the pinned libssh for Linux, static and linked with the system's libcrypto, once per
# version and build recipe into a cache outside the work tree, and prints the install prefix (the
# only line on standard output).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/pinned-sources.sh"
"$here/install-packages.sh" gcc cmake ninja-build make libssl-dev dpkg-dev xz-utils \
  debian-archive-keyring >&2
key=$("$here/cache-key.sh" "$here/linux-libssh.sh" "$here/libssh-build.sh" "$here/pinned-sources.sh" \
  "$here/debian-source.sh")
cache=${WLCTRACE_CACHE:-/var/cache/wlctrace}/linux-libssh-$LIBSSH_VERSION-$key
if [ ! -f "$cache/complete" ]; then
  rm -rf "$cache"
  start=$(date +%s)
  echo "building libssh $LIBSSH_VERSION (static, with the system's libcrypto)" >&2
  "$here/libssh-build.sh" "$cache" - -DCMAKE_POSITION_INDEPENDENT_CODE=ON >&2
  echo "built libssh in $(($(date +%s) - start)) s" >&2
  touch "$cache/complete"
fi
echo "$cache/prefix"
