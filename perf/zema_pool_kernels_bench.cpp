// Cost of the windowed pooling kernels on the layer's block shapes against plain loops that write the same
// bytes: the row-wise maximum (2x2 stride 2 and 3x3 stride 1 over a 32 x 32 input block), the transposing
// maximum (the same 2x2 block), the average (3x3, vertical stride 1, 16 outputs a line) and the merge of two
// average passes. The counter "ratio" is the kernel's time over the plain loop's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zema_kernel_ratio.h"
#include "zema_pool_kernels.h"

namespace {

constexpr int kBlock = 32;
constexpr int kInPitch = 36;  // kernelW + the block width, rounded up to 4
constexpr int kInRows = kBlock + 4;

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(zema_perf::nextRandom(seed));
  return v;
}

// Row-wise maximum: k x k window at stride s, signed or not.
template <bool kSigned>
struct MaxRowsBlock {
  int k, s, outCols, outRows, outPitch;
  std::vector<uint8_t> in = randomBytes(static_cast<size_t>(kInRows) * kInPitch, 5);
  std::vector<uint8_t> outKernel, outPlain;
  MaxRowsBlock(int kernel, int stride)
      : k(kernel), s(stride), outCols(kBlock / stride), outRows(kBlock / stride), outPitch(kBlock / stride),
        outKernel(static_cast<size_t>(outRows) * outPitch), outPlain(outKernel.size()) {}
  void kernel() {
    zema::VPTR inPtr(in.data()), outPtr(outKernel.data());
    (kSigned ? zema_pool_max_rows_s8 : zema_pool_max_rows_u8)(inPtr, outCols, outRows, kInPitch, k, k, s, s, outPitch,
                                                              outPtr);
  }
  void plain() {
    using T = std::conditional_t<kSigned, int8_t, uint8_t>;
    const T *src = reinterpret_cast<const T *>(in.data());
    T *dst = reinterpret_cast<T *>(outPlain.data());
    for (int r = 0; r < outRows; ++r) {
      for (int x = 0; x < outCols; ++x) {
        T m = src[r * s * kInPitch + x * s];
        for (int i = 0; i < k; ++i)
          for (int t = 0; t < k; ++t) m = std::max(m, src[(r * s + i) * kInPitch + x * s + t]);
        dst[r * outPitch + x] = m;
      }
    }
  }
  bool same() const { return outKernel == outPlain; }
};

// The transposing maximum of a 2x2 stride-2 block (scratch pitches of a 32-line block: 34 and 34).
struct MaxTransposeBlock {
  static constexpr int kPitch = 34;
  std::vector<uint8_t> in = randomBytes(static_cast<size_t>(kInRows) * kInPitch, 7);
  std::vector<uint8_t> scratch = std::vector<uint8_t>(64 * kPitch);
  std::vector<uint16_t> table = std::vector<uint16_t>(16);
  std::vector<uint8_t> outKernel = std::vector<uint8_t>(16 * kPitch), outPlain = std::vector<uint8_t>(16 * kPitch);
  MaxTransposeBlock() {
    for (int j = 0; j < 8; ++j) {
      table[j] = static_cast<uint16_t>(j * 2 * kPitch);
      table[8 + j] = static_cast<uint16_t>(j * 2 * kPitch);
    }
  }
  void kernel() {
    zema::VPTR inPtr(in.data()), tPtr(scratch.data()), tabPtr(table.data()), outPtr(outKernel.data());
    zema_pool_max_u8(inPtr, kBlock, kBlock, kInPitch, 16, 2, 2, 2, 2, kPitch, kPitch, tPtr, tabPtr, outPtr);
  }
  void plain() {
    for (int r = 0; r < 16; ++r)
      for (int x = 0; x < 16; ++x) {
        const uint8_t *w = in.data() + 2 * r * kInPitch + 2 * x;
        outPlain[r * kPitch + x] = std::max(std::max(w[0], w[1]), std::max(w[kInPitch], w[kInPitch + 1]));
      }
  }
  bool same() const {
    for (int r = 0; r < 16; ++r)
      if (std::memcmp(outKernel.data() + r * kPitch, outPlain.data() + r * kPitch, 16) != 0) return false;
    return true;
  }
};

// Average: 3x3 window, vertical stride 1, horizontal step 2 (16 outputs a line), multiplier 455, shift 12.
struct AvgBlock {
  static constexpr int kOutPitch = 16;
  static constexpr int kMultiplier = 455;
  std::vector<uint8_t> in = randomBytes(static_cast<size_t>(kInRows) * kInPitch, 9);
  std::vector<uint8_t> inter = std::vector<uint8_t>(static_cast<size_t>(kInRows) * kInPitch);
  std::vector<uint8_t> outKernel = std::vector<uint8_t>(kBlock * kOutPitch), outPlain = outKernel;
  void kernel() {
    zema::VPTR inPtr(in.data()), iPtr(inter.data()), outPtr(outKernel.data());
    zema_pool_avg_u8(inPtr, kBlock, kBlock, kInPitch, kOutPitch, 3, 3, 1, iPtr, outPtr, kMultiplier, 0, 12);
  }
  void plain() {
    for (int r = 0; r < kBlock; ++r)
      for (int x = 0; x < kOutPitch; ++x) {
        int32_t s = 0;
        for (int i = 0; i < 3; ++i)
          for (int t = 0; t < 3; ++t) s += in[(r + i) * kInPitch + 2 * x + t];
        const int64_t v = (static_cast<int64_t>(s) * kMultiplier + 2048) >> 12;
        outPlain[r * kOutPitch + x] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
  }
  bool same() const { return outKernel == outPlain; }
};

// Merge of two 16-column passes into 32 columns, 32 lines.
struct MergeBlock {
  std::vector<uint8_t> even = randomBytes(kBlock * 16, 11), odd = randomBytes(kBlock * 16, 13);
  std::vector<uint8_t> outKernel = std::vector<uint8_t>(kBlock * kBlock), outPlain = outKernel;
  void kernel() {
    zema::VPTR e(even.data()), o(odd.data()), out(outKernel.data());
    zema_pool_merge_u8(e, o, 16, kBlock, 16, kBlock, out);
  }
  void plain() {
    for (int r = 0; r < kBlock; ++r)
      for (int j = 0; j < 16; ++j) {
        outPlain[r * kBlock + 2 * j] = even[r * 16 + j];
        outPlain[r * kBlock + 2 * j + 1] = odd[r * 16 + j];
      }
  }
  bool same() const { return outKernel == outPlain; }
};

void BM_PoolMaxRows2x2Stride2(benchmark::State &state) {
  MaxRowsBlock<false> b(2, 2);
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_PoolMaxRows3x3Stride1Signed(benchmark::State &state) {
  MaxRowsBlock<true> b(3, 1);
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_PoolMaxTransposing2x2Stride2(benchmark::State &state) {
  MaxTransposeBlock b;
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_PoolAvg3x3(benchmark::State &state) {
  AvgBlock b;
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_PoolMerge(benchmark::State &state) {
  MergeBlock b;
  zema_perf::timeKernelAgainstPlain(state, b);
}

BENCHMARK(BM_PoolMaxRows2x2Stride2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolMaxRows3x3Stride1Signed)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolMaxTransposing2x2Stride2)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolAvg3x3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolMerge)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
