// The timing loop every per-layer benchmark shares: a warm-up that also checks the accelerator path computes
// the layer and equals its reference, then per iteration the accelerator path and the reference, each timed.
// The reported time is the accelerator path's; the counters are the reference's milliseconds and the ratio of
// the two.
#ifndef ZARN_PERF_RATIO_H
#define ZARN_PERF_RATIO_H

#include <benchmark/benchmark.h>

#include <chrono>

namespace zarn_perf {

// rig: ready() (the layer could be initialised), runAccel() (non-zero when the path ran), runReference(),
// matches() (the two results are equal). With `macs`, the multiply-accumulates of one run, the counters also
// give each path's multiply-accumulates per second.
template <typename Rig>
void timeAgainstReference(benchmark::State &state, Rig &rig, double macs = 0) {
  if (!rig.ready()) {
    state.SkipWithError("the layer could not be initialised");
    return;
  }
  if (rig.runAccel() == 0) {
    state.SkipWithError("the accelerator path refused the layer");
    return;
  }
  rig.runReference();
  if (!rig.matches()) {
    state.SkipWithError("the accelerator path does not match the reference");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double accelSeconds = 0, refSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.runAccel();
    const auto t1 = Clock::now();
    rig.runReference();
    const auto t2 = Clock::now();
    const double accel = std::chrono::duration<double>(t1 - t0).count();
    accelSeconds += accel;
    refSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(accel);
  }
  state.counters["ref_ms"] = benchmark::Counter(refSeconds * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(refSeconds > 0 ? accelSeconds / refSeconds : 0.0);
  if (macs > 0 && accelSeconds > 0 && refSeconds > 0) {
    const double total = macs * static_cast<double>(state.iterations());
    state.counters["GMAC/s_accel"] = benchmark::Counter(total / accelSeconds / 1e9);
    state.counters["GMAC/s_ref"] = benchmark::Counter(total / refSeconds / 1e9);
  }
}

}  // namespace zarn_perf

#endif
