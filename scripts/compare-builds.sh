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
#   hand-out-status  a run that ends otherwise in a variant than in the network, but as hand-out-refusal below:
#                 the variant refused, FAILED or ending with another status where the network runs, or the
#                 network FAILED, refused by another check or ending with another status where the variant runs
#                 (not compared)
#   hand-out-refusal  the network refused by a check of reads past its input's edges (a window or padding that
#                 reaches past a smaller record or window, or past the gaps its producer leaves: "ZARN algInit:
#                 <type> layer <i>: <what> (...) reads ... its input's ...") where the variant, reading the
#                 caller's copy, runs; in styles 1 and 10 the refused run may be the calibration, and the
#                 network's two programs, which then have no calibrated network to read, go with it (not compared)
#   sanitizer     a run of this build (one-image and hand-out runs too) printed an AddressSanitizer,
#                 UndefinedBehaviorSanitizer or LeakSanitizer report
# Two kinds of listing are expected by design and point at no fault: a probe (built to be refused or to fail)
# whose orvel_bench prints FAILED in both builds (FAILED-this with FAILED-other), and hand-out-refusal. They are
# listed apart, after "expected by design", their line reading "<description> | by design: <categories>".
# Every other category points at a fault: a difference between the builds (a refusal or a FAILED of one build
# only among them), a crash, a FAILED that is not a probe's, or a check's finding (image-n, slice-planes,
# hand-out, hand-out-status, sanitizer); a line that holds one reads "<description> | <those categories>",
# followed by "| by design: ..." when it also holds some of the others.
# The summary counts the listed networks (those that point at a fault and those expected by design), then the
# networks per category ("<category>: <n> by design" for the expected ones), how many networks the image-n check
# took, how many slice outputs the slice-planes check compared, and how many networks the hand-out check took
# (with its variants) and skipped. Networks that this build refuses, or whose runs end abnormally, have no
# image-n or slice-planes checks; probes and runs that end abnormally have no hand-out check. What a check found
# is told in checks.txt in the network's folder. The files of every listed network (the generated files and both
# builds' runs) are kept in a folder whose name it prints; a network is written again on its own with
#   <this build>/tests/support/zarn_random_networks --seed S --first <index> --count 1 --out <folder>
# The summary also counts the networks that both builds refuse alike (the same printout: not listed, no fault).
# Exit status 0 when every network ran and no listing points at a fault (a build compared with itself), 1 when
# one does, 2 when a network could not be run.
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
  # A line whose description (which holds no "|") is followed at once by "| by design:" points at no fault.
  grep -v '^[^|]*| by design:' "$work/listed.txt" > "$work/faults.txt" || true
  grep '^[^|]*| by design:' "$work/listed.txt" > "$work/bydesign.txt" || true
  cat "$work/faults.txt"
  if [ -s "$work/bydesign.txt" ]; then
    echo "expected by design (no fault):"
    cat "$work/bydesign.txt"
  fi
  listed=$(wc -l < "$work/listed.txt")
  faults=$(wc -l < "$work/faults.txt")
  refused=$(grep -c '^# refused by both' "$work/lines.txt" || true)
  ran=$(grep -c '^seed \|^# ' "$work/lines.txt" || true)
  echo "summary: $count networks, $listed listed ($faults that point at a fault, $((listed - faults)) expected by" \
    "design), $((ran - listed)) alike ($refused of them refused by both builds), $(( $(date +%s) - start )) s"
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
  # Networks per category: those that point at a fault lie between the description's "|" and "| by design:" (or
  # the end of the line), those expected by design after it.
  awk -v order="status verdicts output trace stats calnet qs text files refuses-this refuses-other fails-this
                fails-other crash-this crash-other FAILED-this FAILED-other image-n slice-planes hand-out
                hand-out-status hand-out-refusal sanitizer" '
    { rest = $0; sub(/^[^|]*[|]/, "", rest); design = ""
      if (match(rest, /by design:/)) { design = substr(rest, RSTART + RLENGTH); rest = substr(rest, 1, RSTART - 1) }
      n = split(rest, w, " "); for (i = 1; i <= n; i++) if (w[i] != "|") fault[w[i]]++
      n = split(design, w, " "); for (i = 1; i <= n; i++) expected[w[i]]++ }
    END { n = split(order, o, " ")
          for (i = 1; i <= n; i++) {
            if (fault[o[i]]) print "  " o[i] ": " fault[o[i]]
            if (expected[o[i]]) print "  " o[i] ": " expected[o[i]] " by design"
          } }' "$work/listed.txt"
  if [ "$listed" -gt 0 ]; then
    keep=$(mktemp -d "$(pwd)/compare-random-seed$seed-XXXXXX")
    for i in $(sed 's/^seed [0-9]* index \([0-9]*\):.*/\1/' "$work/listed.txt"); do mv "$work/$i" "$keep/"; done
    echo "files of the listed networks: $keep"
  fi
  [ "$faults" -eq 0 ] || exit 1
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
