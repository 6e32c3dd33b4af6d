#!/bin/sh
# usage: windows-bundle.sh CACHE
# Writes build-windows/wlctrace-<version>-windows-x64.zip (the executable, the README and
# THIRD-PARTY-NOTICES.txt) and its SHA-256 checksum file. The notices are the licence texts of
# everything linked into the executable, taken from the source packages that windows-build.sh
# fetched into CACHE and from the installed cross toolchain's copyright files.
set -eu
cd "$(dirname "$0")/.."
cache=$1
. scripts/pinned-sources.sh
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt)
name=wlctrace-$version-windows-x64
stage=build-windows/bundle/$name
rm -rf build-windows/bundle "build-windows/$name.zip" "build-windows/$name.zip.sha256"
mkdir -p "$stage"
cp build-windows/wlctrace.exe "$stage/"
cp README.md "$stage/README.md"

pkgver() { dpkg-query -W -f='${Version}' "$1"; }
section() {
  printf '\n\n%s\n%s\n\n' "==== $1" "$(echo "==== $1" | sed 's/./=/g')"
}
{
  echo "wlctrace $version for 64-bit Windows: third-party notices"
  echo
  echo "wlctrace.exe links the following libraries statically. Their licence texts follow, as the"
  echo "Debian source and binary packages that built this executable carry them."
  section "libssh $LIBSSH_VERSION (GNU Lesser General Public License 2.1)"
  cat <<NOTE
wlctrace.exe contains libssh, built without changes from Debian's source package libssh,
version $LIBSSH_VERSION (fetch it with: apt-get source libssh=$LIBSSH_VERSION). As the LGPL
allows, you may replace it: wlctrace's source comes with its build scripts (scripts/
windows-build.sh and scripts/libssh-build.sh), which build libssh from that source package and
link wlctrace.exe against it; point them at a modified libssh source to relink the program with
it. The licence text:

NOTE
  cat "$(ls -d "$cache/src/libssh-"*/ | head -n 1)COPYING"
  section "OpenSSL $OPENSSL_VERSION, libcrypto (Apache License 2.0)"
  cat "$(ls -d "$cache/src/openssl-"*/ | head -n 1)LICENSE.txt"
  section "MinGW-w64 runtime and winpthreads $(pkgver mingw-w64-x86-64-dev) (Debian's copyright file)"
  cat /usr/share/doc/mingw-w64-x86-64-dev/copyright
  section "GCC $(pkgver gcc-mingw-w64-base) runtime: libgcc and libstdc++ (GPL 3 with the GCC Runtime Library Exception; Debian's copyright file)"
  cat /usr/share/doc/gcc-mingw-w64-base/copyright
} > "$stage/THIRD-PARTY-NOTICES.txt"

(cd build-windows/bundle && zip -q -X -r "../$name.zip" "$name")
(cd build-windows && sha256sum "$name.zip" > "$name.zip.sha256")
echo "build-windows/$name.zip: $(cat "build-windows/$name.zip.sha256")"
