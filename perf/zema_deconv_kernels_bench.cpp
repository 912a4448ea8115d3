// Cost of the deconvolution kernels on one output block (four 16 x 16 phases of 2 x 2 taps over an input block
// of pitch 32) against plain loops that compute the same bytes: the rounded phase bytes (fixed-point style), the
// phase sums and their requantisation into the interleaved block with the range statistics (dynamic styles),
// and the interleaving of four byte phases.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zema_deconv_kernels.h"
#include "zema_kernel_ratio.h"

namespace {

constexpr uint32_t kSide = 16, kInPitch = 32, kTaps = 2, kAccPitch = 4 * kSide, kOutPitch = 2 * kSide;

using zema_perf::nextRandom;

struct DeconvBlock {
  std::vector<uint8_t> in = std::vector<uint8_t>(kInPitch * (kSide + kTaps) + 32);
  std::vector<int16_t> coef = std::vector<int16_t>(4 * kTaps * kTaps);
  std::vector<int32_t> acc = std::vector<int32_t>(4 * kSide * kSide);
  std::vector<uint8_t> phases = std::vector<uint8_t>(4 * kSide * kSide);
  std::vector<uint8_t> outKernel = std::vector<uint8_t>(4 * kSide * kSide);
  std::vector<uint8_t> outPlain = std::vector<uint8_t>(4 * kSide * kSide);
  int32_t statsKernel[16], statsPlain[16];
  DeconvBlock() {
    uint32_t seed = 9;
    for (auto &b : in) b = static_cast<uint8_t>(nextRandom(seed));
    for (auto &c : coef) c = static_cast<int16_t>(static_cast<int32_t>(nextRandom(seed) % 512) - 256);
    for (auto &b : phases) b = static_cast<uint8_t>(nextRandom(seed));
  }
  // Phase p's sum at (y, x) from the input block.
  int32_t phaseSum(uint32_t p, uint32_t y, uint32_t x) const {
    int32_t s = 0;
    for (uint32_t r = 0; r < kTaps; ++r)
      for (uint32_t t = 0; t < kTaps; ++t) s += in[(y + r) * kInPitch + x + t] * coef[p * kTaps * kTaps + r * kTaps + t];
    return s;
  }
  bool same() const {
    return std::memcmp(outKernel.data(), outPlain.data(), outKernel.size()) == 0 &&
           std::memcmp(statsKernel, statsPlain, sizeof(statsKernel)) == 0;
  }
  // Statistics start from the extremes: every folded value moves them.
  static void clearStats(int32_t *stats) {
    for (int l = 0; l < 8; ++l) {
      stats[l] = 2147483647;
      stats[8 + l] = -2147483647 - 1;
    }
  }
};

// Fixed-point style: the four phases as bytes (bias 100, shift 6, signed output), then interleaved.
struct DirectBlock : DeconvBlock {
  void kernel() {
    clearStats(statsKernel);
    for (uint32_t p = 0; p < 4; ++p) {
      zema::VPTR i(in.data()), c(coef.data() + p * kTaps * kTaps), o(outKernel.data() + p * kSide * kSide);
      zema_deconv_phase_direct_u8(i, c, o, kSide, kSide, kTaps, kTaps, kInPitch, kSide, 6,
                                  static_cast<uint16_t>(-128), 127, 100);
    }
  }
  void plain() {
    clearStats(statsPlain);
    for (uint32_t p = 0; p < 4; ++p)
      for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x) {
          const int32_t v = (phaseSum(p, y, x) + 100 + 32) >> 6;
          outPlain[p * kSide * kSide + y * kSide + x] = static_cast<uint8_t>(std::min(127, std::max(-128, v)));
        }
  }
};

// Dynamic styles: the four phase sums, then requantised (bias 100, multiplier 3000, shift 16) and interleaved.
struct RequantBlock : DeconvBlock {
  void kernel() {
    clearStats(statsKernel);
    for (uint32_t p = 0; p < 4; ++p) {
      zema::VPTR i(in.data()), c(coef.data() + p * kTaps * kTaps), a(acc.data() + p * kSide * kSide);
      zema_deconv_phase_mac_u8(i, c, a, kSide, kSide, kTaps, kTaps, kInPitch, kAccPitch, 0, 0, 0);
    }
    zema::VPTR a0(acc.data()), a1(acc.data() + 256), a2(acc.data() + 512), a3(acc.data() + 768), o(outKernel.data()),
        st(statsKernel);
    zema_deconv_requant_s8(a0, a1, a2, a3, o, st, kSide, kSide, kAccPitch, kOutPitch, 0, 0, 1, 16,
                           static_cast<uint16_t>(-128), 127, 100, 3000);
  }
  void plain() {
    clearStats(statsPlain);
    for (uint32_t y = 0; y < kSide; ++y)
      for (uint32_t x = 0; x < kSide; ++x)
        for (uint32_t p = 0; p < 4; ++p) {
          const int64_t v = int64_t{phaseSum(p, y, x)} + 100;
          const uint32_t lane = x % 8;
          statsPlain[lane] = static_cast<int32_t>(std::min<int64_t>(statsPlain[lane], v));
          statsPlain[8 + lane] = static_cast<int32_t>(std::max<int64_t>(statsPlain[8 + lane], v));
          const int64_t q = (v * 3000 + 32768) >> 16;
          outPlain[(2 * y + p / 2) * kOutPitch + 2 * x + p % 2] =
              static_cast<uint8_t>(std::min<int64_t>(127, std::max<int64_t>(-128, q)));
        }
  }
};

// The interleaving of four byte phases into one block.
struct MergeBlock : DeconvBlock {
  void kernel() {
    clearStats(statsKernel);
    zema::VPTR p0(phases.data()), p1(phases.data() + 256), p2(phases.data() + 512), p3(phases.data() + 768),
        o(outKernel.data());
    zema_deconv_phase_merge(p0, p1, p2, p3, o, kSide, kSide, kSide, kOutPitch, 0, 0, 1);
  }
  void plain() {
    clearStats(statsPlain);
    for (uint32_t y = 0; y < 2 * kSide; ++y)
      for (uint32_t x = 0; x < 2 * kSide; ++x)
        outPlain[y * kOutPitch + x] = phases[(2 * (y % 2) + x % 2) * 256 + (y / 2) * kSide + x / 2];
  }
};

template <typename Block>
void BM_Deconv(benchmark::State &state) {
  Block block;
  zema_perf::timeKernelAgainstPlain(state, block);
}

BENCHMARK_TEMPLATE(BM_Deconv, DirectBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Deconv, RequantBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Deconv, MergeBlock)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
