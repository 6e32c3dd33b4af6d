#!/bin/sh
# usage: deb-build.sh [DIR]
# Builds the Debian package with debhelper in DIR (default build/deb), offline as Debian builds are:
# the source package holds the program (wlctrace_<version>.orig.tar.xz, from the files git tracks,
# without debian/) and the pinned libssh source (the component wlctrace_<version>.orig-libssh.tar.xz,
# fetched once through the private apt configuration, as the Linux build does), and
# dpkg-buildpackage builds it in DIR/wlctrace-<version> without reading any cache outside it.
# Leaves in DIR the .deb, its dbgsym package, the .dsc and tarballs, .buildinfo and .changes. The
# same source gives the same .deb in any folder: SOURCE_DATE_EPOCH is the changelog's date, the
# tarballs are written in a fixed order with fixed owners and times, the compilers map folders.
set -eu
cd "$(dirname "$0")/.."
here=$(pwd)
scripts/install-packages.sh debhelper dpkg-dev fakeroot cmake ninja-build pkgconf libssl-dev \
  zlib1g-dev xz-utils debian-archive-keyring
. scripts/pinned-sources.sh
out=${1:-build/deb}
case $out in /*) ;; *) out=$here/$out ;; esac
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -S Timestamp)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8

# libssh's source package, unpacked (its Debian patches applied) once per pin.
sources=${WLCTRACE_CACHE:-/var/cache/wlctrace}/deb-source-libssh-$LIBSSH_VERSION
if ! ls -d "$sources"/libssh-*/ >/dev/null 2>&1; then
  rm -rf "$sources"
  scripts/debian-source.sh "$sources" "$LIBSSH_PKG=$LIBSSH_VERSION" "$LIBSSH_SUITE" >&2
fi
libssh=$(ls -d "$sources"/libssh-*/ | head -n 1)
libssh=${libssh%/}

rm -rf "$out"
mkdir -p "$out/stage/wlctrace-$upstream"
tarred() {
  tar -c --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
    --mode='u+rw,go=rX' --format=gnu "$@" | xz -6 -T1
}
git -c safe.directory="$here" ls-files -z | tr '\0' '\n' | grep -v '^debian/' | while read -r f; do
  [ -e "$f" ] && printf '%s\n' "$f"
done > "$out/stage/files"
tar -c -T "$out/stage/files" | tar -x -C "$out/stage/wlctrace-$upstream"
(cd "$out/stage" && tarred "wlctrace-$upstream") > "$out/wlctrace_$upstream.orig.tar.xz"
(cd "$(dirname "$libssh")" && tarred --exclude=.pc --transform "s,^$(basename "$libssh"),libssh," \
  "$(basename "$libssh")") > "$out/wlctrace_$upstream.orig-libssh.tar.xz"
rm -rf "$out/stage"

# The tree as dpkg-source unpacks it, debian/ with the copyright file made whole.
tree=$out/wlctrace-$upstream
tar -xJf "$out/wlctrace_$upstream.orig.tar.xz" -C "$out"
mkdir "$tree/libssh"
tar -xJf "$out/wlctrace_$upstream.orig-libssh.tar.xz" -C "$tree/libssh" --strip-components=1
cp -r debian "$tree/debian"
{
  cat debian/copyright.head
  # libssh's paragraphs, every Files pattern under libssh/; its header paragraph left out.
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       NR > 1 {
         n = split($0, lines, "\n"); files = 0; out = ""
         for (i = 1; i <= n; i++) {
           l = lines[i]
           if (l ~ /^Files:/) { files = 1; sub(/^Files: */, "", l); l = "Files: libssh/" l }
           else if (files && l ~ /^[ \t]+[^ \t]/) { sub(/^[ \t]+/, "", l); l = "       libssh/" l }
           else if (l !~ /^[ \t]/) files = 0
           out = out (i > 1 ? "\n" : "") l
         }
         print out
       }' "$libssh/debian/copyright"
} | cat -s > "$tree/debian/copyright"
rm "$tree/debian/copyright.head"

(cd "$tree" && dpkg-buildpackage -us -uc -sa >&2)
ls "$out"/*.deb
