// Cost of the inner-product dot-product kernels on one block (16 input vectors of 256 bytes, 16 outputs) against
// plain loops that compute the same bytes: bias plus the dot product, rounded half up and saturated (byte
// coefficients), or requantised by a 16-bit multiplier (int16 coefficients).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zema_innerproduct_kernels.h"
#include "zema_kernel_ratio.h"

namespace {

// kRowPitch is 4 * 16 + 16 = 80 bytes and kPlanePitch is 16 * 80 = 1280 bytes, so acc below holds
// 16 * 1280 + 64 = 20544 bytes; the output pitch equals kOutputs, one byte per output.
constexpr uint32_t kPlanes = 16, kInputs = 256, kOutputs = 16;
constexpr uint32_t kRowPitch = 4 * kOutputs + 16, kPlanePitch = 16 * kRowPitch, kOutPitch = kOutputs;

using zema_perf::nextRandom;

// One block of work shaped for timeKernelAgainstPlain, which needs kernel(), plain() and same();
// wide picks the int16 coefficients and the requantising kernel, otherwise the byte coefficients
// and the rounding kernel.
struct DotBlock {
  bool wide;
  std::vector<uint8_t> in = std::vector<uint8_t>(kPlanes * kInputs + 16);
  std::vector<int8_t> coef8 = std::vector<int8_t>(kOutputs * kInputs + 16);
  std::vector<int16_t> coef16 = std::vector<int16_t>(kOutputs * kInputs + 16);
  std::vector<int32_t> bias = std::vector<int32_t>(kOutputs + 8);
  std::vector<uint8_t> acc = std::vector<uint8_t>(kPlanes * kPlanePitch + 64);
  std::vector<uint8_t> outKernel = std::vector<uint8_t>(kPlanes * kOutPitch + 16);
  std::vector<uint8_t> outPlain = std::vector<uint8_t>(kPlanes * kOutPitch + 16);
  uint16_t rowOffsets[8];
  int32_t stats[16];

  explicit DotBlock(bool w) : wide(w) {
    // A fixed seed gives every run the same bytes, so the kernel and the plain loop always read
    // identical data.
    uint32_t seed = 3;
    for (auto &b : in) b = static_cast<uint8_t>(nextRandom(seed));
    for (auto &c : coef8) c = static_cast<int8_t>(nextRandom(seed));
    // Coefficients fall in [-1024, 1023].
    for (auto &c : coef16) c = static_cast<int16_t>(static_cast<int32_t>(nextRandom(seed) % 2048) - 1024);
    // Bias falls in [-10000, 9999].
    for (auto &b : bias) b = static_cast<int32_t>(nextRandom(seed) % 20000) - 10000;
    // Offsets 0, 80, ..., 560: the first eight rows of a plane at kRowPitch.
    for (int k = 0; k < 8; ++k) rowOffsets[k] = static_cast<uint16_t>(k * kRowPitch);
  }
  void kernel() {
    zema::VPTR i(in.data()), o(outKernel.data()), b(bias.data()), a(acc.data()), t(rowOffsets);
    if (!wide) {
      zema::VPTR c(coef8.data());
      zema_ip_dot8_u8_s8(i, o, b, c, a, t, kRowPitch, kPlanePitch, kInputs, kOutPitch, kPlanes, kInputs, kOutputs, 8,
                         static_cast<uint32_t>(-128), 127);
      return;
    }
    // The stats lanes are reset before each call, the first eight to -1 and the last eight to 0,
    // so repeated timed calls start from the same state.
    for (int l = 0; l < 8; ++l) stats[l] = -1, stats[8 + l] = 0;
    // lo and hi address the same accumulator area two bytes apart.
    zema::VPTR c(coef16.data()), lo(acc.data()), hi(acc.data() + 2), st(stats);
    zema_ip_dot16_u8_s8(i, o, b, c, a, lo, hi, t, st, kRowPitch, kPlanePitch, kInputs, kOutPitch, kPlanes, kInputs,
                        kOutputs, 16, static_cast<uint32_t>(-128), 127, 300);
  }
  void plain() {
    for (uint32_t p = 0; p < kPlanes; ++p) {
      for (uint32_t o = 0; o < kOutputs; ++o) {
        int64_t s = bias[o];
        for (uint32_t i = 0; i < kInputs; ++i) {
          s += in[p * kInputs + i] * (wide ? coef16[o * kInputs + i] : coef8[o * kInputs + i]);
        }
        // Narrow rounds half up by adding 128 before the shift: s = 1000 gives 1128 >> 8 = 4. Wide
        // scales by 300 and rounds at 2^16: s = 1000 gives (300000 + 32768) >> 16 = 5.
        const int64_t q = wide ? (s * 300 + 32768) >> 16 : (s + 128) >> 8;
        // Saturates to [-128, 127] and stores the two's-complement byte.
        outPlain[p * kOutPitch + o] = static_cast<uint8_t>(std::min<int64_t>(127, std::max<int64_t>(-128, q)));
      }
    }
  }
  // Compares only the 256 written bytes, not the spare tail.
  bool same() const { return std::memcmp(outKernel.data(), outPlain.data(), kPlanes * kOutPitch) == 0; }
};

void BM_IpDot(benchmark::State &state, bool wide) {
  // The block is built once; the warm-up check and every timed batch reuse its buffers.
  DotBlock block(wide);
  zema_perf::timeKernelAgainstPlain(state, block);
}

// Manual time makes the reported time the per-call kernel time set in timeKernelAgainstPlain.
BENCHMARK_CAPTURE(BM_IpDot, dot8_u8_s8, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_IpDot, dot16_u8_s8, true)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
