#!/bin/sh
# usage: windows-reproduce.sh [--offline] [DIR]
# Checks that the Windows release builds bit for bit: clones this repository's commit into DIR (by
# default a new temporary folder), builds it there with an empty library cache of its own
# (DIR/cache), and compares the SHA-256 of wlctrace.exe, the zip, the source archive and the
# installer with those in build-windows/, which `make windows` must have built from the same
# commit. Exits 1 when one differs. --offline: the source packages are taken from this machine's library caches (checked
# against their .dsc) instead of Debian's archive.
set -eu
cd "$(dirname "$0")/.."
here=$(pwd)
offline=0
if [ "${1:-}" = --offline ]; then offline=1; shift; fi
git_() { git -c safe.directory="$here" "$@"; }
commit=$(git_ rev-parse HEAD)
if git_ status --porcelain --untracked-files=no | grep -q .; then
  echo "the work tree has changes not committed: commit them, make windows, then check" >&2
  exit 1
fi
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-windows/CMakeCache.txt 2>/dev/null || true)
name=wlctrace-$version-windows-x64
built=$(sed -n 's/^Source: commit //p' "build-windows/bundle/$name/BUILD-INFO.txt" 2>/dev/null | tr -d '\r')
if [ "$built" != "$commit" ]; then
  echo "build-windows/ was not built from commit $commit (${built:-no build}): make windows first" >&2
  exit 1
fi
dir=${1:-$(mktemp -d)}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
clone=$dir/second-clone-of-wlctrace
rm -rf "$clone" "$dir/cache" "$dir/packages"
git -c safe.directory="$here" -c safe.directory="$here/.git" clone -q --no-local "$here" "$clone"
git -C "$clone" checkout -q "$commit"
if [ $offline = 1 ]; then
  mkdir -p "$dir/packages"
  for cache in $(scripts/windows-libs.sh); do
    find "$cache/src" -maxdepth 1 -type f -exec cp {} "$dir/packages/" \;
  done
  export WLCTRACE_SOURCE_PACKAGES="$dir/packages"
fi
echo "building commit $commit again in $clone, with the library cache $dir/cache"
(unset SOURCE_DATE_EPOCH; cd "$clone" && WLCTRACE_CACHE="$dir/cache" scripts/windows-build.sh)

status=0
for f in wlctrace.exe "$name.zip" "wlctrace-$version-source.tar.gz" "wlctrace-$version-x64.msi"; do
  first=$(sha256sum < "build-windows/$f" | cut -d' ' -f1)
  second=$(sha256sum < "$clone/build-windows/$f" | cut -d' ' -f1)
  if [ "$first" = "$second" ]; then
    echo "same       $first  $f"
  else
    echo "DIFFERENT  $first  build-windows/$f"
    echo "           $second  $clone/build-windows/$f"
    status=1
  fi
done
exit $status
