// Cost of the arg-max kernels on the layer's block (14 channels of 32 x 32) against a plain loop that writes
// the same index bytes (the highest channel among equal maxima). The counter "ratio" is the kernel's time over
// the plain loop's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "zema_argmax_kernels.h"
#include "zema_kernel_ratio.h"

namespace {

constexpr int kBlock = 32;
constexpr int kChannelBytes = kBlock * kBlock;
constexpr int kChannels = 14;

template <bool kSigned>
struct ArgMaxBlock {
  std::vector<uint8_t> in = std::vector<uint8_t>(static_cast<size_t>(kChannels) * kChannelBytes);
  std::vector<uint8_t> outKernel = std::vector<uint8_t>(kChannelBytes), outPlain = outKernel;
  ArgMaxBlock() {
    uint32_t seed = 17;
    // Few distinct values, so that ties are common.
    for (auto &b : in) b = static_cast<uint8_t>((zema_perf::nextRandom(seed) % 16) * 16);
  }
  void kernel() {
    zema::VPTR inPtr(in.data()), outPtr(outKernel.data());
    (kSigned ? zema_argmax_s8 : zema_argmax_u8)(inPtr, outPtr, kBlock, kBlock, kBlock, kChannelBytes, kBlock, kChannels);
  }
  void plain() {
    for (int p = 0; p < kChannelBytes; ++p) {
      int32_t best = kSigned ? -128 : 0;
      uint8_t index = 0;
      for (int c = 0; c < kChannels; ++c) {
        const int32_t v = kSigned ? static_cast<int8_t>(in[c * kChannelBytes + p]) : in[c * kChannelBytes + p];
        if (v >= best) {
          best = v;
          index = static_cast<uint8_t>(c);
        }
      }
      outPlain[p] = index;
    }
  }
  bool same() const { return outKernel == outPlain; }
};

void BM_ArgMaxU8(benchmark::State &state) {
  ArgMaxBlock<false> b;
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_ArgMaxS8(benchmark::State &state) {
  ArgMaxBlock<true> b;
  zema_perf::timeKernelAgainstPlain(state, b);
}

BENCHMARK(BM_ArgMaxU8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ArgMaxS8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
