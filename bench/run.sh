#!/bin/sh
# Builds and runs the benchmarks: this program's controller access and file phase against OpenSSH's
# ssh client, on a test sshd at 127.0.0.9 (arguments: trace sizes in MB); then a run of 50
# controllers with 4 clients each, at 127.0.0.100-149 (and a silent one at 127.0.0.150); then the
# compression of closed segments, alone and beside 4 downloads (127.0.0.10).
set -eu
cd "$(dirname "$0")/.."
scripts/test-setup.sh
prefix=$(scripts/linux-libssh.sh)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWLCTRACE_TESTS=ON \
  -DWLCTRACE_LIBSSH_PREFIX="$prefix" >/dev/null
cmake --build build --target fetch_bench fleet_bench compress_bench >/dev/null
build/bench/fetch_bench "$@"
build/bench/fleet_bench
exec build/bench/compress_bench
