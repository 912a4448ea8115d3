// Cost of the concatenation kernels on one 32 x 32 local block (pitch 48) against a plain loop that computes the
// same bytes: every element multiplied by the factor, rounded half up, saturated to the output range.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zema_concat_kernels.h"
#include "zema_kernel_ratio.h"

namespace {

// The row pitch of 48 leaves 16 bytes after each row's 32 elements; the comparison in same() skips
// them.
constexpr uint32_t kWidth = 32, kHeight = 32, kPitch = 48;

struct ConcatBlock {
  bool inSigned, outSigned;
  uint32_t factor, roundBits;
  // Each buffer holds 48 * 32 + 16 = 1552 bytes, which is 16 bytes more than the pitch times the
  // height.
  std::vector<uint8_t> in = std::vector<uint8_t>(kPitch * kHeight + 16);
  std::vector<uint8_t> outKernel = std::vector<uint8_t>(kPitch * kHeight + 16);
  std::vector<uint8_t> outPlain = std::vector<uint8_t>(kPitch * kHeight + 16);

  // Every byte of the input, padding included, comes from a fixed linear congruential sequence
  // seeded 11, so each run sees the same data.
  ConcatBlock(bool s, bool os, uint32_t f, uint32_t r) : inSigned(s), outSigned(os), factor(f), roundBits(r) {
    uint32_t seed = 11;
    for (auto &b : in) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
  }
  void kernel() {
    zema::VPTR i(in.data()), o(outKernel.data());
    if (inSigned) {
      (outSigned ? zema_concat_requant_s8_s8 : zema_concat_requant_s8_u8)(i, o, factor, kHeight, kWidth, kPitch, kPitch,
                                                                          roundBits);
    } else {
      (outSigned ? zema_concat_requant_u8_s8 : zema_concat_requant_u8_u8)(i, o, factor, kHeight, kWidth, kPitch, kPitch,
                                                                          roundBits);
    }
  }
  // Worked example with factor 40000 and 16 round bits, where half is 32768: unsigned 200 gives
  // (8,000,000 + 32768) >> 16 = 122. As a signed byte, 0xC8 is -56 and gives -34; an unsigned
  // output clamps that to 0. roundBits must be at least 1 for half to be defined.
  void plain() {
    const int32_t lo = outSigned ? -128 : 0, hi = outSigned ? 127 : 255;
    const int64_t half = int64_t{1} << (roundBits - 1);
    for (uint32_t r = 0; r < kHeight; ++r) {
      for (uint32_t x = 0; x < kWidth; ++x) {
        const uint8_t b = in[r * kPitch + x];
        const int64_t v = (inSigned ? static_cast<int8_t>(b) : b) * int64_t{factor};
        const int64_t q = (v + half) >> roundBits;
        outPlain[r * kPitch + x] = static_cast<uint8_t>(q < lo ? lo : (q > hi ? hi : q));
      }
    }
  }
  // Only the first kWidth bytes of each row are compared, so the kernel may write anything into
  // the padding.
  bool same() const {
    for (uint32_t r = 0; r < kHeight; ++r) {
      if (std::memcmp(&outKernel[r * kPitch], &outPlain[r * kPitch], kWidth) != 0) return false;
    }
    return true;
  }
};

void BM_ConcatRequant(benchmark::State &state, bool inSigned, bool outSigned) {
  // The same factor and shift are used for every case, a scale of 40000 / 65536, about 0.61.
  ConcatBlock block(inSigned, outSigned, 40000, 16);
  zema_perf::timeKernelAgainstPlain(state, block);
}

BENCHMARK_CAPTURE(BM_ConcatRequant, u8_u8, false, false)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConcatRequant, s8_s8, true, true)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ConcatRequant, s8_u8, true, false)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
