#!/bin/sh
# Cross-compiles every translation unit of app/, platform/ (its Windows side) and tracefile/ for
# 64-bit Windows with MinGW-w64, and controller/ with -fsyntax-only against libssh's headers
# (Debian has no libssh built for MinGW), so that nothing POSIX-only creeps in.
set -eu
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++-posix
if ! command -v "$CXX" >/dev/null 2>&1; then
  echo "$CXX missing (scripts/test-setup.sh installs it)" >&2
  exit 77
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/include"
cp -r /usr/include/libssh "$out/include/"
flags="-std=c++20 -Wall -Wextra -Wpedantic -Werror -I. -isystem $out/include -D_WIN32_WINNT=0x0A00"
count=0
for f in app/*.cpp platform/*.cpp tracefile/*.cpp; do
  case "$f" in *_posix.cpp) continue ;; esac
  $CXX $flags -c "$f" -o "$out/$(basename "$f").o"
  count=$((count + 1))
done
for f in controller/*.cpp; do
  $CXX $flags -fsyntax-only "$f"
  count=$((count + 1))
done
echo "windows cross-compile: $count translation units ok"
