// Cost of the element-wise kernels on one local block of two inputs (64 x 32, pitch 64) against plain loops that
// compute the same bytes: the fixed-point sum, maximum and product (shifts, rounding half up, saturation) and the
// scale-factor sum (scaled values to the scratch block, per-lane statistics, requantised bytes).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zema_eltwise_kernels.h"
#include "zema_kernel_ratio.h"

namespace {

constexpr uint32_t kWidth = 64, kHeight = 32, kPitch = 64, kPlane = kPitch * kHeight;

enum class Op { Sum, Max, Prod };

struct EltBlock {
  std::vector<uint8_t> in = std::vector<uint8_t>(2 * kPlane + 16);
  std::vector<uint8_t> outKernel = std::vector<uint8_t>(kPlane + 16);
  std::vector<uint8_t> outPlain = std::vector<uint8_t>(kPlane + 16);
  EltBlock() {
    uint32_t seed = 5;
    for (auto &b : in) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
  }
  bool sameBytes() const { return std::memcmp(outKernel.data(), outPlain.data(), kPlane) == 0; }
};

// Fixed-point style: unsigned inputs shifted left by 1 and 0 (sum, maximum), rounded by 1, saturated to 0..255.
struct QBlock : EltBlock {
  Op op;
  int32_t shifts[2] = {1, 0};
  explicit QBlock(Op o) : op(o) {}
  void kernel() {
    zema::VPTR i(in.data()), o(outKernel.data()), t(shifts);
    auto fn = op == Op::Sum ? zema_eltwise_q_sum_u8 : (op == Op::Max ? zema_eltwise_q_max_u8 : zema_eltwise_q_prod_u8);
    fn(i, o, t, 2, kWidth, kHeight, kPitch, 1, kPitch, op == Op::Prod ? 8 : 1, 0, 255);
  }
  void plain() {
    const int32_t round = op == Op::Prod ? 8 : 1;
    for (uint32_t k = 0; k < kPlane; ++k) {
      const int32_t a = in[k], b = in[kPlane + k];
      const int32_t v = op == Op::Sum ? (a << 1) + b : (op == Op::Max ? std::max(a << 1, b) : a * b);
      const int32_t q = (v + (1 << (round - 1))) >> round;
      outPlain[k] = static_cast<uint8_t>(std::min(q, 255));
    }
  }
  bool same() const { return sameBytes(); }
};

// Scale-factor style: unsigned inputs times 256 and 512 summed, requantised with multiplier 300 and shift 16.
struct ScBlock : EltBlock {
  int32_t scales[2] = {256, 512};
  std::vector<int32_t> accKernel = std::vector<int32_t>(kPlane + 16), accPlain = std::vector<int32_t>(kPlane + 16);
  int32_t statsKernel[16], statsPlain[16];
  void kernel() {
    for (int l = 0; l < 8; ++l) statsKernel[l] = -1, statsKernel[8 + l] = 0;
    uint8_t *acc = reinterpret_cast<uint8_t *>(accKernel.data());
    zema::VPTR i(in.data()), o(outKernel.data()), t(scales), a(acc), lo(acc), hi(acc + 2), st(statsKernel);
    zema_eltwise_sc_sum_uu_u8(i, o, t, a, lo, hi, st, 2, kWidth, kHeight, kPitch, 1, kPitch, 16, 0, 255, 300);
  }
  void plain() {
    for (int l = 0; l < 8; ++l) statsPlain[l] = -1, statsPlain[8 + l] = 0;
    for (uint32_t k = 0; k < kPlane; ++k) {
      const int32_t v = in[k] * scales[0] + in[kPlane + k] * scales[1];
      // Scratch place of element k: each 16-element group holds its even elements, then its odd ones.
      const uint32_t j = k % 16;
      accPlain[k - j + (j % 2) * 8 + j / 2] = v;
      const uint32_t lane = j / 2;
      statsPlain[lane] = std::min(statsPlain[lane], v);
      statsPlain[8 + lane] = std::max(statsPlain[8 + lane], v);
      const int64_t q = (int64_t{v} * 300 + 32768) >> 16;
      outPlain[k] = static_cast<uint8_t>(std::min<int64_t>(q, 255));
    }
  }
  bool same() const {
    return sameBytes() && std::memcmp(accKernel.data(), accPlain.data(), kPlane * 4) == 0 &&
           std::memcmp(statsKernel, statsPlain, sizeof(statsKernel)) == 0;
  }
};

void BM_EltwiseQ(benchmark::State &state, Op op) {
  QBlock block(op);
  zema_perf::timeKernelAgainstPlain(state, block);
}

void BM_EltwiseScSum(benchmark::State &state) {
  ScBlock block;
  zema_perf::timeKernelAgainstPlain(state, block);
}

BENCHMARK_CAPTURE(BM_EltwiseQ, sum_u8, Op::Sum)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EltwiseQ, max_u8, Op::Max)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_EltwiseQ, prod_u8, Op::Prod)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EltwiseScSum)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
