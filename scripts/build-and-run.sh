#!/usr/bin/env bash
# Installs what is missing, builds the two release programs (orvel_bench and orvel_bench_ref, nothing else) into
# build/ and runs orvel_bench on the bundled example. ZARN_JOBS sets the number of build jobs (default: every
# core); scripts/test-all.sh builds the tests and benchmarks.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${ZARN_JOBS:-$(nproc)}
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build" -j"$jobs" --target orvel_bench orvel_bench_ref
cd "$root/build"
./orvel_bench
