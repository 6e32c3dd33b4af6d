#!/bin/sh
# usage: windows-bundle.sh OPENSSL_CACHE LIBSSH_CACHE ZLIB_CACHE [LIBSSH_SOURCE]
# Writes, beside build-windows/wlctrace.exe:
# - wlctrace-<version>-windows-x64.zip: the executable, README.txt (for the Windows operator, CRLF),
#   wlctrace.txt (the manual page as text, CRLF), README.md, THIRD-PARTY-NOTICES.txt,
#   BUILD-INFO.txt, and the scheduled task's run.cmd and wlctrace-task.xml;
# - wlctrace-<version>-source.tar.gz: the program's source at its commit, the libssh source the
#   executable was built from (the source package's files, or the changed tree LIBSSH_SOURCE) and
#   zlib's source package;
# - wlctrace-<version>-x64.msi: the installer of the zip's files (windows-msi.sh);
# each with a SHA-256 checksum file. All are the same bytes for the same SOURCE_DATE_EPOCH, source
# and toolchain. The notices are the licence texts of everything linked into the executable, taken
# from the source packages in the caches and the installed cross toolchain's copyright files; every
# archive member and object that the link map lists must be mapped to one of their sections by
# scripts/link-notices.txt, or the build fails.
set -eu
cd "$(dirname "$0")/.."
openssl=$1; libssh=$2; zlib=$3; libssh_source=${4:-}
: "${SOURCE_DATE_EPOCH:?the commit time, as windows-build.sh sets it}"
. scripts/pinned-sources.sh
out=build-windows
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' $out/CMakeCache.txt)
name=wlctrace-$version-windows-x64
source_name=wlctrace-$version-source
stage=$out/bundle/$name
rm -rf $out/bundle "$out/$name.zip" "$out/$name.zip.sha256" "$out/$source_name.tar.gz" \
  "$out/$source_name.tar.gz.sha256"
mkdir -p "$stage"
export TZ=UTC LC_ALL=C.UTF-8

if [ -n "$libssh_source" ]; then
  libssh_src=$(cd "$libssh_source" && pwd)
  libssh_name="libssh $(sed -n 's/^project(libssh VERSION \([^ ]*\).*/\1/p' "$libssh_src/CMakeLists.txt"), changed"
else
  libssh_src=$(ls -d "$libssh/src/libssh-"*/ | head -n 1)
  libssh_name="libssh $LIBSSH_VERSION"
fi
libssh_src=${libssh_src%/}
openssl_src=$(ls -d "$openssl/src/openssl-"*/ | head -n 1)
zlib_src=$(ls -d "$zlib/src/zlib-"*/ | head -n 1)
git_() { git -c safe.directory="$(pwd)" "$@"; }
if [ -e .git ]; then
  commit=$(git_ rev-parse HEAD)
  git_ status --porcelain --untracked-files=no | grep -q . && commit="$commit, with changes not committed"
else
  commit=$(cat SOURCE_COMMIT 2>/dev/null || echo unknown)
fi

# What the link took in, with the notices' section of each; every section must be one that the
# notices below have, and a libssh licence one that libssh's copyright file names.
linked=$out/bundle/linked.txt
scripts/link-notices.sh $out/wlctrace.map scripts/link-notices.txt > "$linked"
if [ ! -f "$libssh_src/debian/copyright" ]; then
  echo "$libssh_src/debian/copyright missing: the notices need libssh's copyright file" >&2
  exit 1
fi
for s in $(awk '{print $2}' "$linked" | sort -u); do
  case $s in
    libssh/*)
      grep -qx "License: ${s#libssh/}" "$libssh_src/debian/copyright" || {
        echo "link-notices.txt: libssh's copyright file names no licence ${s#libssh/}" >&2
        exit 1
      } ;;
    openssl|zlib|mingw-w64|gcc|wlctrace) ;;
    *) echo "link-notices.txt: no section $s in the notices" >&2; exit 1 ;;
  esac
done

pkgver() { dpkg-query -W -f='${Version}' "$1"; }
# The notices: a table of contents, then the sections in its order.
titles=$out/bundle/titles
body=$out/bundle/body
: > "$titles"; : > "$body"
n=0
section() {
  n=$((n + 1))
  echo "  $n. $1" >> "$titles"
  printf '\n\n%s\n%s\n\n' "$n. $1" "$(echo "$n. $1" | sed 's/./=/g')" >> "$body"
}
section "$libssh_name: its parts in wlctrace.exe, by licence"
{
  echo "The members of libssh's static library that wlctrace.exe contains, by the licence that"
  echo "libssh's copyright file (section 3) gives their source files:"
  awk '$2 ~ /^libssh\// { sub(/^libssh\//, "", $2); sub(/^libssh\.a\(/, "", $1); sub(/\.obj\)$/, "", $1)
                          files[$2] = files[$2] " " $1 }
       END { for (l in files) print l ":" files[l] }' "$linked" | sort | fold -s -w 96 | sed 's/^/  /'
} >> "$body"
section "$libssh_name: GNU Lesser General Public License 2.1, and relinking"
cat >> "$body" <<NOTE
wlctrace.exe contains libssh, linked statically. As the LGPL allows, you may replace it with a
changed libssh: wlctrace-$version-source.tar.gz, published beside this bundle, holds the program's
source and the libssh source package it was built from, and its docs/building.md ("Windows") says
in a few steps how to rebuild wlctrace.exe with a changed libssh. The same libssh source package:
apt-get source libssh=$LIBSSH_VERSION (Debian). The licence text:

NOTE
cat "$libssh_src/COPYING" >> "$body"
section "$libssh_name: copyright and licences of its files (libssh's copyright file)"
cat "$libssh_src/debian/copyright" >> "$body"
section "OpenSSL $OPENSSL_VERSION, libcrypto: copyright (Debian's copyright file) and Apache License 2.0"
{ cat "$openssl_src/debian/copyright"; echo; cat "$openssl_src/LICENSE.txt"; } >> "$body"
section "zlib $ZLIB_VERSION: copyright and licence (Debian's copyright file)"
cat "$zlib_src/debian/copyright" >> "$body"
section "MinGW-w64 $(pkgver mingw-w64-x86-64-dev): runtime, winpthreads and import libraries (Debian's copyright file)"
cat /usr/share/doc/mingw-w64-x86-64-dev/copyright >> "$body"
section "GCC $(pkgver gcc-mingw-w64-base) runtime: libgcc and libstdc++ (GPL 3 with the GCC Runtime Library Exception; Debian's copyright file)"
cat /usr/share/doc/gcc-mingw-w64-base/copyright >> "$body"
{
  echo "wlctrace $version for 64-bit Windows: third-party notices"
  echo
  echo "wlctrace.exe links the following statically. Their copyright lines and licence texts follow,"
  echo "as the Debian source and binary packages that built this executable carry them. The"
  echo "installer wlctrace-$version-x64.msi holds the same files; it is made with wixl"
  echo "(msitools $(pkgver wixl)), which adds no code of its own to what it installs."
  echo
  echo "Contents"
  cat "$titles"
  cat "$body"
} > "$stage/THIRD-PARTY-NOTICES.txt"

{
  echo "wlctrace $version for 64-bit Windows: how it was built"
  echo
  echo "Source: commit $commit"
  echo "SOURCE_DATE_EPOCH: $SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"
  echo "Source archive: $source_name.tar.gz"
  echo
  echo "Libraries, built from Debian's source packages:"
  echo "  $libssh_name"
  echo "  OpenSSL (openssl $OPENSSL_VERSION), libcrypto"
  echo "  zlib $ZLIB_VERSION"
  echo
  echo "Toolchain (Debian packages). The same source built with these versions gives the same bytes,"
  echo "wherever it is cloned and whenever it is built; rebuild and compare with"
  echo "scripts/windows-reproduce.sh (docs/building.md, section \"Windows\")."
  for p in g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    mingw-w64-x86-64-dev cmake ninja-build perl make zip tar gzip dpkg-dev; do
    echo "  $p $(pkgver "$p")"
  done
  echo
  echo "The installer, wlctrace-$version-x64.msi, is made from these same files by (Debian packages):"
  for p in wixl msitools faketime; do
    echo "  $p $(pkgver "$p")"
  done
} > "$stage/BUILD-INFO.txt"

sed "s/@VERSION@/$version/g" scripts/windows-readme.txt > "$stage/README.txt"
cp packaging/wlctrace.txt "$stage/wlctrace.txt"
for f in "$stage"/*.txt; do sed -i 's/\r*$/\r/' "$f"; done
cp README.md "$stage/README.md"
cp packaging/run.cmd packaging/wlctrace-task.xml "$stage/"  # CRLF, and UTF-16 as Windows has them
cp $out/wlctrace.exe "$stage/"

# The zip: fixed modes, every time the source's (in UTC), names in a fixed order, no extra fields.
chmod 755 "$stage" "$stage/wlctrace.exe"
chmod 644 "$stage"/*.txt "$stage/README.md" "$stage/run.cmd" "$stage/wlctrace-task.xml"
find "$stage" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd $out/bundle && find "$name" | sort | zip -q -X -@ "../$name.zip")

# The source archive: the program's files (at the commit; without .git, the tree as it is, less
# what builds make) and libssh's source, in a tar with fixed owners, modes, times and order.
src_stage=$out/bundle/$source_name
mkdir -p "$src_stage/wlctrace-$version"
if [ -e .git ]; then
  git_ archive --format=tar HEAD | tar -x -C "$src_stage/wlctrace-$version"
else
  find . \( -path './build*' -o -path ./tests/scripted_server/node_modules \) -prune -o -type f -print |
    tar -c -T - | tar -x -C "$src_stage/wlctrace-$version"
fi
echo "$SOURCE_DATE_EPOCH" > "$src_stage/wlctrace-$version/SOURCE_DATE_EPOCH"
echo "$commit" > "$src_stage/wlctrace-$version/SOURCE_COMMIT"
mkdir -p "$src_stage/libssh"
if [ -n "$libssh_source" ]; then
  tar -c -C "$libssh_src" --exclude=.git . | tar -x -C "$src_stage/libssh"
else
  cp "$libssh/src/"libssh_*.dsc "$libssh/src/"libssh_*.tar.* "$src_stage/libssh/"
fi
mkdir -p "$src_stage/zlib"
cp "$zlib/src/"zlib_*.dsc "$zlib/src/"zlib_*.tar.* "$src_stage/zlib/"
tar -c -C $out/bundle --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
  --numeric-owner --mode='u+rw,go=rX' --format=gnu "$source_name" | gzip -9n \
  > "$out/$source_name.tar.gz"

# The installer, from the same files.
msi=wlctrace-$version-x64.msi
rm -f "$out/$msi" "$out/$msi.sha256"
scripts/windows-msi.sh "$version" "$stage" "$(pwd)/$out/$msi"

(cd $out && sha256sum "$name.zip" > "$name.zip.sha256" &&
  sha256sum "$source_name.tar.gz" > "$source_name.tar.gz.sha256" &&
  sha256sum "$msi" > "$msi.sha256")
echo "$out/$name.zip: $(cat "$out/$name.zip.sha256")"
echo "$out/$msi: $(cat "$out/$msi.sha256")"
echo "$out/$source_name.tar.gz: $(cat "$out/$source_name.tar.gz.sha256")"
