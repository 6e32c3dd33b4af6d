#!/bin/sh
# usage: debian-source.sh DIR PACKAGE=VERSION|PACKAGE SUITE...
# Fetches and unpacks a Debian source package into DIR through a private apt configuration whose
# deb-src entries are derived from this machine's own apt sources (same URIs and keyring) for the
# named suites. The system's apt sources are not touched.
#
# WLCTRACE_SOURCE_PACKAGES=DIR: a folder that already holds the package's files (the .dsc and the
# tarballs it names, as a release's source archive or an earlier cache has them) is unpacked from
# there, with no download; dpkg-source checks the tarballs against the .dsc.
set -eu
dir=$1; pkg=$2; shift 2
mkdir -p "$dir"
if [ -n "${WLCTRACE_SOURCE_PACKAGES:-}" ]; then
  # PACKAGE=VERSION names PACKAGE_VERSION.dsc (with no epoch).
  dsc=$WLCTRACE_SOURCE_PACKAGES/$(echo "$pkg" | sed 's/=\([0-9]*:\)\{0,1\}/_/').dsc
  if [ -f "$dsc" ]; then
    for f in "$dsc" $(sed -n '/^Files:/,/^[^ ]/s/^ [0-9a-f]\{32\} [0-9]* //p' "$dsc"); do
      cp "$(dirname "$dsc")/$(basename "$f")" "$dir/"
    done
    (cd "$dir" && dpkg-source -x "$(basename "$dsc")" >/dev/null)
    exit 0
  fi
  echo "$dsc missing: fetching $pkg from the archive" >&2
fi
apt_dir=$dir/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
list=$apt_dir/sources.list
: > "$list"
"$(dirname "$0")/apt-mirrors.sh" | while read -r uri key; do
  opts=""
  [ "$key" != "-" ] && opts="[signed-by=$key] "
  for suite in "$@"; do
    echo "deb-src ${opts}$uri $suite main" >> "$list"
  done
done
if [ ! -s "$list" ]; then
  echo "no apt source of this machine's Debian release found to derive deb-src entries from" >&2
  exit 1
fi
# Lists and caches of its own too: nothing of the system's apt state is rewritten.
apt_opts="-o Dir::Etc::sourcelist=$list -o Dir::Etc::sourceparts=- -o Dir::State::Lists=$apt_dir/lists
  -o Dir::Cache=$apt_dir/cache -o APT::Sandbox::User=root -qq"
# shellcheck disable=SC2086
apt-get $apt_opts update
cd "$dir"
# shellcheck disable=SC2086
apt-get $apt_opts source "$pkg"
