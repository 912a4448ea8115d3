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
#   scripts/compare-builds.sh --random <count> [--seed S] [--jobs J] [--generator G] <other build's folder>
#                             [this build's folder]
# Writes <count> seeded random networks (networks 0 .. count - 1 of seed S, default 1; written by G, default this
# build's tests/support/zarn_random_networks, see tests/support/zarn_ts_random.h) and runs, in each build, on
# each network: in styles 1 and 10 the calibration (orvel_bench_ref with updateNetWithStats = 1, each build with
# its own), then orvel_bench and orvel_bench_ref on the (calibrated) network. J networks run at a time (default:
# the number of processors). This build may be a sanitizer build (-DZARN_SANITIZE=ON); --generator lets the
# checks below run on the programs of a build whose own generator is older. Lists one line per network whose
# runs differ, with the categories that differ:
#   status     an exit status            verdicts   the PASSED / FAILED sequence of a program
#   output     an output file            trace      a trace file (name or bytes)
#   stats      a range-statistics file   calnet     the calibrated network
#   qs         the printed output Qs     text       other printed text
#   files      another file of a run (or one the generator could not write)
#   refuses-this, refuses-other   one build refuses the network (ZARN ERROR) and the other does not
#   fails-this, fails-other       one build prints FAILED and the other does not
# and every network where a build crashes (crash-this, crash-other: a signal, a time-out or a sanitizer report)
# or where orvel_bench prints FAILED (FAILED-this, FAILED-other), and every network that fails this build's own
# checks, which need no second build (see tests/support/zarn_ts_random.h):
#   image-n       a style-0 network of N >= 2 images (without views that regroup planes or narrower input
#                 records) runs again once per image n with N = 1 on image n of each frame, in both programs;
#                 image n of a tensor in the output file differs from the one-image run's (or that run fails)
#   slice-planes  a slice output in the output file differs from the planes the placement rule picks from its
#                 producer's bytes (a plain model of the rule in the generator), or the run placed a slice the
#                 rule refuses; the output files of the hand-out variants below, which hold every slice's
#                 producer and outputs, are checked too
#   hand-out      the network runs again (calibration and both programs) with every tensor that a slice reads
#                 or writes also read by group 2 (so it reaches the output file; the data layer's is there
#                 already); a tensor that both output files hold, or a trace file that both runs wrote, differs
#                 (what a caller reads may not change any value). Past the 16 tensors of the output file it
#                 runs as several variants, each handing out what fits; with the file full it is skipped
#   hand-out-refusal  a run refused, FAILED or ending with another status in a variant and run in the network,
#                 or the other way round (not compared)
#   sanitizer     a run of this build (one-image and hand-out runs too) printed an AddressSanitizer,
#                 UndefinedBehaviorSanitizer or LeakSanitizer report
# then counts per category, how many networks the image-n check took, how many slice outputs the slice-planes
# check compared, and how many networks the hand-out check took (with its variants) and skipped. Networks that
# this build refuses, or whose runs end abnormally, have no image-n or slice-planes checks; probes and runs that
# end abnormally have no hand-out check. What a check found is told in checks.txt in the network's folder. The files of every
# listed network (the generated files and both builds' runs) are kept in a folder whose name it prints; a
# network is written again on its own with
#   <this build>/tests/support/zarn_random_networks --seed S --first <index> --count 1 --out <folder>
# The summary also counts the networks that both builds refuse alike (not listed). Exit status 0 when every
# network ran and none is listed, 1 when one is listed, 2 when a network could not be run.
set -eu

if [ "${1:-}" = "--random" ]; then
  shift
  usage="usage: $0 --random <count> [--seed S] [--jobs J] [--generator G] <other build> [this build]"
  [ $# -ge 1 ] || { echo "$usage" >&2; exit 2; }
  count=$1
  shift
  seed=1
  jobs=$(nproc 2>/dev/null || echo 4)
  gen=
  while [ $# -gt 0 ]; do
    case $1 in
      --seed) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; seed=$2; shift 2 ;;
      --jobs) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; jobs=$2; shift 2 ;;
      --generator) [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }; gen=$2; shift 2 ;;
      *) break ;;
    esac
  done
  case "$count$seed$jobs" in *[!0-9]*|'') echo "$0: count, seed and jobs are whole numbers" >&2; exit 2 ;; esac
  [ $# -ge 1 ] || { echo "$0: the other build's folder is missing" >&2; exit 2; }
  base=$(cd "$1" && pwd)
  build=$(cd "${2:-build}" && pwd)
  if [ -z "$gen" ]; then
    gen="$build/tests/support/zarn_random_networks"
  else
    gen=$(cd "$(dirname "$gen")" && pwd)/$(basename "$gen")
  fi
  export count seed gen base build work
  for p in "$base/orvel_bench" "$base/orvel_bench_ref" "$build/orvel_bench" "$build/orvel_bench_ref" "$gen"; do
    [ -x "$p" ] || { echo "$0: $p is missing (build zarn_random_networks with the two programs)" >&2; exit 2; }
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  start=$(date +%s)
  echo "random networks 0 .. $((count - 1)) of seed $seed: this build $build, other build $base, $jobs at a time"
  # Batches of 5 networks, each batch one process of the generator that runs the programs itself.
  : > "$work/lines.txt"
  if [ "$count" -gt 0 ]; then
    seq 0 5 $((count - 1)) |
      env -u ZARN_TS_BASELINE_BIN xargs -P "$jobs" -I{} sh -c \
        'n=$((count - $1)); [ $n -gt 5 ] && n=5; "$gen" --seed "$seed" --first "$1" --count $n --compare "$base" "$build" --work "$work"' \
        batch {} > "$work/lines.txt" || true
  fi
  grep -v '^#' "$work/lines.txt" | sort -t ' ' -k4,4n > "$work/listed.txt" || true
  cat "$work/listed.txt"
  listed=$(wc -l < "$work/listed.txt")
  refused=$(grep -c '^# refused by both' "$work/lines.txt" || true)
  ran=$(grep -c '^seed \|^# ' "$work/lines.txt" || true)
  echo "summary: $count networks, $listed listed, $((ran - listed)) alike ($refused of them refused by both" \
    "builds), $(( $(date +%s) - start )) s"
  if [ "$ran" -ne "$count" ]; then
    echo "$((count - ran)) networks did not run (see the messages above)"
  fi
  imagen=$(grep -c '^#checked image-n 1 ' "$work/lines.txt" || true)
  slices=$(sed -n 's/^#checked image-n [0-9]* slice-planes \([0-9]*\) .*$/\1/p' "$work/lines.txt" |
           awk '{ s += $1; if ($1 > 0) n++ } END { print s + 0 " slice outputs of " n + 0 }')
  handout=$(sed -n 's/^#checked .* hand-out \(-*[0-9]*\)$/\1/p' "$work/lines.txt" |
            awk '{ if ($1 > 0) { n++; v += $1 } else if ($1 < 0) k++ }
                 END { print n + 0 " networks (" v + 0 " variants), skipped " k + 0 }')
  echo "checks: image-n took $imagen networks, slice-planes compared $slices networks, hand-out took $handout"
  for c in status verdicts output trace stats calnet qs text files refuses-this refuses-other fails-this \
           fails-other crash-this crash-other FAILED-this FAILED-other image-n slice-planes hand-out \
           hand-out-refusal sanitizer; do
    n=$(sed 's/.*|/ /' "$work/listed.txt" | grep -c -- " $c\( \|$\)" || true)
    [ "$n" = 0 ] || echo "  $c: $n"
  done
  if [ "$listed" -gt 0 ]; then
    keep=$(mktemp -d "$(pwd)/compare-random-seed$seed-XXXXXX")
    for i in $(sed 's/^seed [0-9]* index \([0-9]*\):.*/\1/' "$work/listed.txt"); do mv "$work/$i" "$keep/"; done
    echo "files of the listed networks: $keep"
    exit 1
  fi
  [ "$ran" -eq "$count" ] || exit 2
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
