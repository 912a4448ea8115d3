#!/bin/sh
# Compares this build's orvel_bench and orvel_bench_ref with another build's.
#
# Measured networks: runs both builds' programs on the two measured networks of perf/ (written by
# perf/zarn_network_bench) and compares what each pair prints and writes, file by file.
#   scripts/compare-builds.sh <folder with the other build's two programs> [this build's folder, default build]
# Exit status 0 when every pair agrees. For the networks of the tests, run ctest with ZARN_TS_BASELINE_BIN set to
# the same folder (see tests/support/zarn_ts_run.cpp).
#
# Random networks:
#   scripts/compare-builds.sh --random <count> [--seed S] [--jobs J] <other build's folder> [this build's folder]
# Writes <count> seeded random networks (networks 0 .. count - 1 of seed S, default 1; written by this build's
# tests/support/zarn_random_networks, see tests/support/zarn_ts_random.h) and runs, in each build, on each
# network: in styles 1 and 10 the calibration (orvel_bench_ref with updateNetWithStats = 1, each build with its
# own), then orvel_bench and orvel_bench_ref on the (calibrated) network. J networks run at a time (default: the
# number of processors). Lists one line per network whose runs differ, with the categories that differ:
#   status     an exit status            verdicts   the PASSED / FAILED sequence of a program
#   output     an output file            trace      a trace file (name or bytes)
#   stats      a range-statistics file   calnet     the calibrated network
#   qs         the printed output Qs     text       other printed text
#   refuses-this, refuses-other   one build refuses the network (ZARN ERROR) and the other does not
#   fails-this, fails-other       one build prints FAILED and the other does not
# and every network where a build crashes (crash-this, crash-other: a signal, a time-out or a sanitizer report)
# or where orvel_bench prints FAILED (FAILED-this, FAILED-other), then counts per category. The files of every
# listed network (the generated files and both builds' runs) are kept in a folder whose name it prints; a
# network is written again on its own with
#   <this build>/tests/support/zarn_random_networks --seed S --first <index> --count 1 --out <folder>
# Exit status 0 when no network is listed.
set -eu

if [ "${1:-}" = "--one-network" ]; then
  # One network of a random run (called through xargs): its result line goes to $res/<index>.
  i=$2
  work=$ZARN_CMP_WORK
  dir="$work/run/$i"
  mkdir -p "$dir"
  "$ZARN_CMP_GEN" --seed "$ZARN_CMP_SEED" --first "$i" --count 1 --out "$dir/gen" > /dev/null
  gen="$dir/gen/$i"
  for side in this other; do
    if [ $side = this ]; then bin=$ZARN_CMP_THIS; else bin=$ZARN_CMP_OTHER; fi
    cp -a "$gen" "$dir/$side"
    for run in calibrate:orvel_bench_ref bench:orvel_bench ref:orvel_bench_ref; do
      name=${run%%:*}
      program=${run#*:}
      [ -f "$dir/$side/list_$name.txt" ] || continue
      status=0
      (cd "$dir/$side" && timeout 120 "$bin/$program" "list_$name.txt" > "${name}_printed.txt" 2>&1) || status=$?
      echo $status > "$dir/$side/${name}_status"
    done
  done
  t="$dir/this"
  o="$dir/other"
  cats=""
  add() { case " $cats " in *" $1 "*) ;; *) cats="$cats $1" ;; esac; }
  # What a printed text holds: verdicts, output Qs, refusal banners.
  verdicts() { grep -o '[A-Za-z_]*Layer, *\(PASSED\|FAILED\)' "$1" 2>/dev/null || true; }
  outqs() { grep -o 'Out Q : *-*[0-9]*' "$1" 2>/dev/null || true; }
  crashed() {
    # exit statuses 124 (time-out) and 128 + signal, or a sanitizer's report
    s=$(cat "$1/$2_status")
    [ "$s" = 124 ] || { [ "$s" -gt 128 ] && [ "$s" -lt 255 ]; } ||
      grep -q 'Sanitizer\|runtime error:' "$1/$2_printed.txt"
  }
  for name in calibrate bench ref; do
    [ -f "$t/${name}_status" ] || continue
    cmp -s "$t/${name}_status" "$o/${name}_status" || add status
    [ "$(verdicts "$t/${name}_printed.txt")" = "$(verdicts "$o/${name}_printed.txt")" ] || add verdicts
    [ "$(outqs "$t/${name}_printed.txt")" = "$(outqs "$o/${name}_printed.txt")" ] || add qs
    rt=0; ro=0; ft=0; fo=0
    grep -q 'ZARN ERROR' "$t/${name}_printed.txt" && rt=1
    grep -q 'ZARN ERROR' "$o/${name}_printed.txt" && ro=1
    grep -q 'FAILED' "$t/${name}_printed.txt" && ft=1
    grep -q 'FAILED' "$o/${name}_printed.txt" && fo=1
    [ $rt = 1 ] && [ $ro = 0 ] && add refuses-this
    [ $ro = 1 ] && [ $rt = 0 ] && add refuses-other
    [ $ft = 1 ] && [ $fo = 0 ] && add fails-this
    [ $fo = 1 ] && [ $ft = 0 ] && add fails-other
    crashed "$t" $name && add crash-this
    crashed "$o" $name && add crash-other
  done
  grep -q 'FAILED' "$t/bench_printed.txt" && add FAILED-this
  grep -q 'FAILED' "$o/bench_printed.txt" && add FAILED-other
  # Files: every file either run left, by kind.
  for f in $( (cd "$t" && ls; cd "$o" && ls) | sort -u); do
    case $f in
      *_printed.txt|*_status) continue ;;
      *LayersMinMax.bin) kind=stats ;;
      *_t_*) kind=trace ;;
      *_out.bin) kind=output ;;
      cal_net.bin) kind=calnet ;;
      *) kind=files ;;
    esac
    cmp -s "$t/$f" "$o/$f" || add $kind
  done
  for name in calibrate bench ref; do
    [ -f "$t/${name}_printed.txt" ] || continue
    cmp -s "$t/${name}_printed.txt" "$o/${name}_printed.txt" || add text
  done
  if [ -n "$cats" ]; then
    printf '%s |%s\n' "$(cat "$gen/desc.txt")" "$cats" > "$work/res/$i"
    mkdir -p "$work/keep/$i"
    mv "$gen" "$work/keep/$i/generated"
    mv "$t" "$work/keep/$i/this"
    mv "$o" "$work/keep/$i/other"
  fi
  rm -rf "$dir"
  exit 0
fi

if [ "${1:-}" = "--random" ]; then
  shift
  [ $# -ge 1 ] || { echo "usage: $0 --random <count> [--seed S] [--jobs J] <other build> [this build]" >&2; exit 2; }
  count=$1
  shift
  seed=1
  jobs=$(nproc 2>/dev/null || echo 4)
  while [ $# -gt 0 ]; do
    case $1 in
      --seed) seed=$2; shift 2 ;;
      --jobs) jobs=$2; shift 2 ;;
      *) break ;;
    esac
  done
  case "$count$seed$jobs" in *[!0-9]*|'') echo "$0: count, seed and jobs are whole numbers" >&2; exit 2 ;; esac
  [ $# -ge 1 ] || { echo "$0: the other build's folder is missing" >&2; exit 2; }
  base=$(cd "$1" && pwd)
  build=$(cd "${2:-build}" && pwd)
  gen="$build/tests/support/zarn_random_networks"
  for p in "$base/orvel_bench" "$base/orvel_bench_ref" "$build/orvel_bench" "$build/orvel_bench_ref" "$gen"; do
    [ -x "$p" ] || { echo "$0: $p is missing (build zarn_random_networks with the two programs)" >&2; exit 2; }
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir "$work/res" "$work/keep" "$work/run"
  start=$(date +%s)
  echo "random networks 0 .. $((count - 1)) of seed $seed: this build $build, other build $base, $jobs at a time"
  if [ "$count" -gt 0 ]; then
    seq 0 $((count - 1)) |
      ZARN_CMP_WORK=$work ZARN_CMP_GEN=$gen ZARN_CMP_SEED=$seed ZARN_CMP_THIS=$build ZARN_CMP_OTHER=$base \
        xargs -P "$jobs" -n 1 sh "$0" --one-network
  fi
  listed=$(ls "$work/res" | wc -l)
  if [ "$listed" -gt 0 ]; then
    ls "$work/res" | sort -n | while read -r i; do cat "$work/res/$i"; done
    keep=$(mktemp -d "$(pwd)/compare-random-seed$seed-XXXXXX")
    mv "$work/keep/"* "$keep/"
  fi
  echo "summary: $count networks, $listed listed, $((count - listed)) alike, $(( $(date +%s) - start )) s"
  for c in status verdicts output trace stats calnet qs text files refuses-this refuses-other fails-this \
           fails-other crash-this crash-other FAILED-this FAILED-other; do
    n=$(cat "$work/res/"* 2>/dev/null | sed 's/.*|/ /' | grep -c -- " $c\( \|$\)" || true)
    [ "$n" = 0 ] || echo "  $c: $n"
  done
  if [ "$listed" -gt 0 ]; then
    echo "files of the listed networks: $keep"
    exit 1
  fi
  exit 0
fi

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
