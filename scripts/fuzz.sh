#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) into build-fuzz/ and
# runs each on its seed corpus. ZARN_JOBS sets the number of build jobs (default: every core).
#   scripts/fuzz.sh [seconds per target] [workers per target]
# New inputs go to build-fuzz/corpus/ (the seeds in fuzz/corpus/ are not changed); a crash, leak, sanitizer
# report or timeout stops the run, leaves its input in build-fuzz/artifacts/ and fails the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-15}
workers=${2:-1}
"$root/scripts/install-deps.sh"
dir="$root/build-fuzz"
cmake -S "$root" -B "$dir" -DCMAKE_CXX_COMPILER=clang++ -DZARN_FUZZ=ON -DZARN_BUILD_TESTS=OFF \
  -DZARN_BUILD_PERF=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"${ZARN_JOBS:-$(nproc)}" \
  --target zarn_fuzz_params zarn_fuzz_network zarn_fuzz_run_accel zarn_fuzz_run_ref
mkdir -p "$dir/artifacts"
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
status=0
run() {
  local target=$1 kind=$2
  shift 2
  local corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  echo "=== fuzz: $target (${seconds}s, $workers worker(s)) ==="
  local args=(-max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1
              -artifact_prefix="$dir/artifacts/$target-" "$@")
  if [ "$workers" -gt 1 ]; then
    args+=(-fork="$workers" -ignore_crashes=0)
  fi
  if ! "$dir/fuzz/$target" "${args[@]}" "$corpus" "$root/fuzz/corpus/$kind" 2>"$dir/$target.log"; then
    echo "FAILED: $target (see $dir/$target.log and $dir/artifacts/)"
    tail -n 40 "$dir/$target.log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+ +DONE' "$dir/$target.log" || true
}
run zarn_fuzz_params params -dict="$root/fuzz/zarn.dict" -max_len=4096
run zarn_fuzz_network network -max_len=70000
run zarn_fuzz_run_accel run -max_len=200000
run zarn_fuzz_run_ref run -max_len=200000
exit $status
