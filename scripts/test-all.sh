#!/usr/bin/env bash
# Builds everything (programs, tests, benchmarks) and runs every test twice: a release build and an
# address+undefined-behaviour sanitizer build; then runs each fuzz target for 15 seconds. ZARN_JOBS sets the
# number of build and test jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=${ZARN_JOBS:-$(nproc)}
status=0
for variant in release asan; do
  dir="$root/build-test-$variant"
  if [ "$variant" = asan ]; then
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_SANITIZE=ON
  else
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release
  fi
  cmake --build "$dir" -j"$jobs"
  echo "=== tests: $variant ==="
  (cd "$dir" && ctest --output-on-failure -j"$jobs") || status=1
done
# Each fuzz target briefly on its seed corpus, so a regression in a reader shows up.
echo "=== fuzz ==="
"$root/scripts/fuzz.sh" 15 || status=1
exit $status
