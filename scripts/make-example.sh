#!/usr/bin/env bash
# Rewrites the bundled example (testvecs/) from its generator and calibrates the detectors: zarn_testvec_gen
# writes the networks, weights, frames and parameter files; orvel_bench_ref then runs each uncalibrated detector
# (quantisation styles 1 and 10) on its frames with updateNetWithStats = 1 and writes the calibrated networks
# (network/detector_net.bin, network/detector10_net.bin) that the example's configuration list runs. Builds what it runs in build/ (a release build when new; ZARN_BUILD_DIR names another folder).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${ZARN_BUILD_DIR:-$root/build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release
fi
cmake --build "$build" -j"${ZARN_JOBS:-$(nproc)}" --target orvel_bench orvel_bench_ref zarn_testvec_gen
"$build/tests/support/zarn_testvec_gen" "$root"
cd "$build"
./orvel_bench_ref ../testvecs/config/calibrate_list.txt > make-example-calibration.log
rm -f detector_calib_out.bin detector_calib_trace_* detector10_calib_out.bin detector10_calib_trace_*
echo "calibrated: $root/testvecs/network/detector_net.bin and detector10_net.bin (log: $build/make-example-calibration.log)"
