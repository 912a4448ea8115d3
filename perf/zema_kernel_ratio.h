// The timing loop of the kernel-family benchmarks: a kernel on one block against a plain loop that computes the
// same bytes. A warm-up runs both once into their own copies of the block and checks that the bytes agree;
// then every iteration times a batch of kernel calls and a batch of plain calls on the same data. The reported
// time is the kernel's per call; the counters are the plain loop's microseconds per call and the ratio.
#ifndef ZEMA_KERNEL_RATIO_H
#define ZEMA_KERNEL_RATIO_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace zema_perf {

constexpr int kCallsPerBatch = 64;

// block: kernel() and plain() each run once on their own buffers; same() compares what the two wrote.
template <typename Block>
void timeKernelAgainstPlain(benchmark::State &state, Block &block) {
  block.kernel();
  block.plain();
  if (!block.same()) {
    state.SkipWithError("the kernel and the plain loop write different bytes");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double kernelSeconds = 0, plainSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kCallsPerBatch; ++i) {
      block.kernel();
      benchmark::ClobberMemory();
    }
    const auto t1 = Clock::now();
    for (int i = 0; i < kCallsPerBatch; ++i) {
      block.plain();
      benchmark::ClobberMemory();
    }
    const auto t2 = Clock::now();
    const double k = std::chrono::duration<double>(t1 - t0).count();
    kernelSeconds += k;
    plainSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(k / kCallsPerBatch);
  }
  const double calls = static_cast<double>(state.iterations()) * kCallsPerBatch;
  state.counters["plain_us"] = benchmark::Counter(plainSeconds * 1e6 / calls);
  state.counters["ratio"] = benchmark::Counter(plainSeconds > 0 ? kernelSeconds / plainSeconds : 0.0);
}

// Deterministic bytes for the blocks.
inline uint32_t nextRandom(uint32_t &seed) {
  seed = seed * 1103515245u + 12345u;
  return seed >> 16;
}

}  // namespace zema_perf

#endif
