// The timing loop the kernel-family benchmarks share: a kernel on one block against a plain loop that computes
// the same bytes. A warm-up runs both and checks they agree; then each iteration runs the kernel and the plain
// loop, each timed. The reported time is the kernel's; the counter "ratio" is its time over the plain loop's.
#ifndef ZEMA_KERNEL_RATIO_H
#define ZEMA_KERNEL_RATIO_H

#include <benchmark/benchmark.h>

#include <chrono>

namespace zema_perf {

// block: kernel() and plain() each compute the block's result into their own buffers; same() compares them.
template <typename Block>
void timeKernelAgainstPlain(benchmark::State &state, Block &block) {
  block.kernel();
  block.plain();
  if (!block.same()) {
    state.SkipWithError("the kernel and the plain loop disagree");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double kernelSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    block.kernel();
    const auto t1 = Clock::now();
    block.plain();
    const auto t2 = Clock::now();
    const double k = std::chrono::duration<double>(t1 - t0).count();
    kernelSeconds += k;
    plainSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(k);
  }
  state.counters["plain_us"] = benchmark::Counter(plainSeconds * 1e6 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(plainSeconds > 0 ? kernelSeconds / plainSeconds : 0.0);
}

}  // namespace zema_perf

#endif  // ZEMA_KERNEL_RATIO_H
