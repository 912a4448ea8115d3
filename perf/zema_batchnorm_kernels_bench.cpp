// Cost of the batch-normalisation kernels on the layer's 32 x 32 block against plain loops that write the same
// bytes: the scale-and-bias pass (unsigned input), the same with the slope (signed input; also with sums wider
// than 16 bits), and the two requantise passes with their statistics (shift 16, multiplier 1234). The counter
// "ratio" is the kernel's time over the plain loop's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zema_batchnorm_kernels.h"
#include "zema_kernel_ratio.h"

namespace {

constexpr int kBlock = 32;
constexpr int kWords = kBlock * kBlock;

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(zema_perf::nextRandom(seed));
  return v;
}

// First pass: sums = x * scale + bias (32-bit wrap); with the slope, a negative sum s becomes (s * f) >> 8. The
// layer's block has sums of 16 bits; the wide variant's sums need the 32-bit lanes.
template <bool kSlope, int32_t kBiasT = -20000, int32_t kScaleT = 77>
struct ScaleBiasBlock {
  static constexpr int32_t kBias = kBiasT, kScale = kScaleT, kFactor = 26, kShift = 8;
  std::vector<uint8_t> in = randomBytes(kWords, 3);
  std::vector<int32_t> sumsKernel = std::vector<int32_t>(kWords), sumsPlain = sumsKernel;
  void kernel() {
    zema::VPTR inPtr(in.data()), acc(sumsKernel.data()),
        hi(reinterpret_cast<uint8_t *>(sumsKernel.data()) + 2);
    if (kSlope) {
      zema_bn_scale_bias_slope_s8(inPtr, acc, acc, hi, kBlock, kBlock, kBlock, kBlock, kBias, kScale, kFactor, kShift);
    } else {
      zema_bn_scale_bias_u8(inPtr, acc, kBlock, kBlock, kBlock, kBlock, kBias, kScale);
    }
  }
  void plain() {
    for (int i = 0; i < kWords; ++i) {
      const int32_t x = kSlope ? static_cast<int8_t>(in[i]) : in[i];
      int32_t s = x * kScale + kBias;
      if (kSlope && s < 0) s = static_cast<int32_t>((static_cast<int64_t>(s) * kFactor) >> kShift);
      sumsPlain[i] = s;
    }
  }
  bool same() const { return sumsKernel == sumsPlain; }
};

// Second pass: bytes = clamp(round(s * 1234, 16)), per-lane statistics of the sums.
template <bool kSigned>
struct RequantBlock {
  static constexpr int32_t kMultiplier = 1234, kShift = 16;
  std::vector<int32_t> sumsKernel = std::vector<int32_t>(kWords), sumsPlain;
  std::vector<uint8_t> outKernel = std::vector<uint8_t>(kWords), outPlain = outKernel;
  int32_t statsKernel[16], statsPlain[16];
  RequantBlock() {
    uint32_t seed = 5;
    for (auto &s : sumsKernel) s = static_cast<int32_t>(zema_perf::nextRandom(seed) << 8) - (1 << 22);
    sumsPlain = sumsKernel;
    for (int i = 0; i < 8; ++i) {
      statsKernel[i] = statsPlain[i] = -1;
      statsKernel[8 + i] = statsPlain[8 + i] = 0;
    }
  }
  void kernel() {
    zema::VPTR acc(sumsKernel.data()), hi(reinterpret_cast<uint8_t *>(sumsKernel.data()) + 2), out(outKernel.data()),
        stats(statsKernel);
    if (kSigned) {
      zema_bn_requant_s8(acc, acc, hi, out, stats, kBlock, kBlock, kBlock, kBlock, kShift, 0xFF80u, 127u, kMultiplier);
    } else {
      zema_bn_requant_u8(acc, acc, hi, out, stats, kBlock, kBlock, kBlock, kBlock, kShift, 0u, 255u, kMultiplier);
    }
  }
  void plain() {
    const int64_t lo = kSigned ? -128 : 0, hi = kSigned ? 127 : 255;
    int64_t mn[8], mx[8];
    for (int i = 0; i < 8; ++i) {
      mn[i] = kSigned ? 4294967295LL : statsPlain[i];
      mx[i] = kSigned ? 0 : statsPlain[8 + i];
    }
    for (int i = 0; i < kWords; ++i) {
      const int32_t s = sumsPlain[i];
      int64_t v = (static_cast<int64_t>(s) * kMultiplier + (1 << (kShift - 1))) >> kShift;
      v = v >= hi ? hi : (v < lo ? lo : v);
      outPlain[i] = static_cast<uint8_t>(v);
      mn[i % 8] = s < mn[i % 8] ? s : mn[i % 8];
      mx[i % 8] = s > mx[i % 8] ? s : mx[i % 8];
    }
    if (!kSigned) {
      for (int i = 0; i < 8; ++i) {
        statsPlain[i] = static_cast<int32_t>(mn[i]);
        statsPlain[8 + i] = static_cast<int32_t>(mx[i]);
      }
      return;
    }
    // The signed member reduces its lanes through the first 16 sums words.
    int32_t blockMin = -1, blockMax = 0;
    bool first = true;
    for (int i = 0; i < 8; ++i) {
      sumsPlain[i] = static_cast<int32_t>(mn[i]);
      sumsPlain[8 + i] = static_cast<int32_t>(mx[i]);
      blockMin = first || sumsPlain[i] < blockMin ? sumsPlain[i] : blockMin;
      first = false;
      blockMax = sumsPlain[8 + i] > blockMax ? sumsPlain[8 + i] : blockMax;
    }
    for (int i = 0; i < 8; ++i) {
      statsPlain[i] = blockMin;
      statsPlain[8 + i] = blockMax;
    }
  }
  bool same() const {
    return outKernel == outPlain && sumsKernel == sumsPlain &&
           std::memcmp(statsKernel, statsPlain, sizeof(statsKernel)) == 0;
  }
};

void BM_BnScaleBiasU8(benchmark::State &state) {
  ScaleBiasBlock<false> b;
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_BnScaleBiasSlopeS8(benchmark::State &state) {
  ScaleBiasBlock<true> b;
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_BnScaleBiasSlopeWideSumsS8(benchmark::State &state) {
  ScaleBiasBlock<true, -2000000, 12345> b;
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_BnRequantU8(benchmark::State &state) {
  RequantBlock<false> b;
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_BnRequantS8(benchmark::State &state) {
  RequantBlock<true> b;
  zema_perf::timeKernelAgainstPlain(state, b);
}

BENCHMARK(BM_BnScaleBiasU8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BnScaleBiasSlopeS8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BnScaleBiasSlopeWideSumsS8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BnRequantU8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BnRequantS8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
