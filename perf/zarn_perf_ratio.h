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
// matches() (the two results are equal).
template <typename Rig>
void timeAgainstReference(benchmark::State &state, Rig &rig) {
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
}

}  // namespace zarn_perf

#endif
