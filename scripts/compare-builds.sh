#!/bin/sh
# Runs this build's orvel_bench and orvel_bench_ref and another build's on the two measured networks of perf/
# (written by perf/zarn_network_bench) and compares what each pair prints and writes, file by file.
#   scripts/compare-builds.sh <folder with the other build's two programs> [this build's folder, default build]
# Exit status 0 when every pair agrees. For the networks of the tests, run ctest with ZARN_TS_BASELINE_BIN set to
# the same folder (see tests/support/zarn_ts_run.cpp).
set -eu
base=$(cd "$1" && pwd)
build=$(cd "${2:-build}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
ZARN_PERF_WRITE_NETWORKS="$work/nets" "$build/perf/zarn_network_bench" > /dev/null
status=0
for net in mobilenet_like vgg_like mobilenet_like_style1 vgg_like_style1; do
  for program in orvel_bench orvel_bench_ref; do
    rm -rf "$work/this" "$work/other"
    cp -a "$work/nets/$net" "$work/this"
    cp -a "$work/nets/$net" "$work/other"
    (cd "$work/this" && "$build/$program" list.txt > printed.txt 2>&1) || true
    (cd "$work/other" && "$base/$program" list.txt > printed.txt 2>&1) || true
    if diff -r "$work/this" "$work/other" > "$work/diff.txt"; then
      echo "$net $program: the same"
    else
      echo "$net $program: DIFFERENT"
      head -20 "$work/diff.txt"
      status=1
    fi
  done
done
exit $status
