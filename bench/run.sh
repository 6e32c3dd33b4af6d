#!/bin/sh
# Builds and runs the benchmarks: this program's controller access and file phase against OpenSSH's
# ssh client, on a test sshd at 127.0.0.9. Arguments: trace sizes in MB (default 200).
set -eu
cd "$(dirname "$0")/.."
scripts/test-setup.sh
prefix=$(scripts/linux-libssh.sh)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWLCTRACE_TESTS=ON \
  -DWLCTRACE_LIBSSH_PREFIX="$prefix" >/dev/null
cmake --build build --target fetch_bench >/dev/null
exec build/bench/fetch_bench "$@"
