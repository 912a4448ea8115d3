// Cost of the global pooling kernels on a 32 x 32 block against plain loops that write the same bytes: the
// running sum (cell and work area) and the running maximum (cell and the block's first 16 bytes). The counter
// "ratio" is the kernel's time over the plain loop's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "zema_globalpool_kernels.h"
#include "zema_kernel_ratio.h"

namespace {

// Side and row pitch of the square input block, 1024 bytes in all.
constexpr int kBlock = 32;

// The sum and max blocks use different seeds.
std::vector<uint8_t> randomBlock(uint32_t seed) {
  std::vector<uint8_t> v(kBlock * kBlock);
  for (auto &b : v) b = static_cast<uint8_t>(zema_perf::nextRandom(seed));
  return v;
}

struct SumBlock {
  std::vector<uint8_t> in = randomBlock(3);
  int32_t workKernel[8] = {}, cellKernel[8] = {}, workPlain[8] = {}, cellPlain[8] = {};
  void kernel() {
    zema::VPTR inPtr(in.data()), w(workKernel), c(cellKernel);
    zema_pool_global_sum_u8(inPtr, kBlock, kBlock, kBlock, w, c);
  }
  void plain() {
    // Eight lanes gather byte pairs by column: x = 0, 1 and 16, 17 go to lane 0, and x = 14, 15 go
    // to lane 7, so each lane sums 128 bytes.
    uint32_t lanes[8] = {};
    for (int r = 0; r < kBlock; ++r)
      for (int x = 0; x < kBlock; ++x) lanes[(x % 16) / 2] += in[r * kBlock + x];
    // The total starts from the previous cell value, so the cell keeps a running sum across calls,
    // while the work area holds only this call's lanes.
    uint32_t total = static_cast<uint32_t>(cellPlain[0]);
    for (int j = 0; j < 8; ++j) total += lanes[j];
    std::memcpy(workPlain, lanes, sizeof(lanes));
    for (int j = 0; j < 8; ++j) cellPlain[j] = static_cast<int32_t>(total);
  }
  bool same() const {
    return std::memcmp(workKernel, workPlain, sizeof(workKernel)) == 0 &&
           std::memcmp(cellKernel, cellPlain, sizeof(cellKernel)) == 0;
  }
};

struct MaxBlock {
  // Both sides write into their input, so each gets its own copy of the same bytes.
  std::vector<uint8_t> inKernel = randomBlock(5), inPlain = inKernel;
  int8_t cellKernel[8] = {-128}, cellPlain[8] = {-128};
  void kernel() {
    zema::VPTR inPtr(inKernel.data()), c(cellKernel);
    zema_pool_global_max_s8(inPtr, kBlock, kBlock, kBlock, c);
  }
  void plain() {
    // Maximum of each column position 0..15 over all rows, with the bytes read as signed.
    int8_t position[16];
    for (int k = 0; k < 16; ++k) position[k] = -128;
    const int8_t *src = reinterpret_cast<const int8_t *>(inPlain.data());
    for (int r = 0; r < kBlock; ++r)
      for (int x = 0; x < kBlock; ++x) position[x % 16] = std::max(position[x % 16], src[r * kBlock + x]);
    // The 16 maxima overwrite the block's first 16 bytes, which later calls then include.
    std::memcpy(inPlain.data(), position, sizeof(position));
    // Starting from cell element 0 makes the maximum run across calls.
    int8_t total = cellPlain[0];
    for (int k = 0; k < 16; ++k) total = std::max(total, position[k]);
    for (int j = 0; j < 8; ++j) cellPlain[j] = total;
  }
  // Compares the whole input as well, since both sides change it.
  bool same() const { return inKernel == inPlain && std::memcmp(cellKernel, cellPlain, sizeof(cellKernel)) == 0; }
};

void BM_GlobalSumU8(benchmark::State &state) {
  SumBlock b;
  zema_perf::timeKernelAgainstPlain(state, b);
}
void BM_GlobalMaxS8(benchmark::State &state) {
  MaxBlock b;
  zema_perf::timeKernelAgainstPlain(state, b);
}

// UseManualTime reports the iteration times set by the caller instead of the library's own
// measurement.
BENCHMARK(BM_GlobalSumU8)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GlobalMaxS8)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
