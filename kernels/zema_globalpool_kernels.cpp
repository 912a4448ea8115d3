// Global pooling kernels: one block of a channel folded into a running cell in local memory.
#include "zema_globalpool_kernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

using zema::KARG_U16;
using zema::VPTR;

namespace {

// The coprocessor folds a block 16 bytes a step: a deinterleaving load, the even and odd halves added (or
// compared) lane by lane into 8 running lanes, so lane j gathers the bytes at step positions 2j and 2j + 1.
// Every lane value is exact (at most 65535 rows x 4096 steps x 2 x 255 stays far inside 40 bits) and only its
// low 32 bits are stored, so the steps are computed on 16 per-position accumulators that wrap at 32 bits; the
// maxima of loaded bytes are their plain maxima. The same words and bytes are written, without the 64-bit
// lanes.
template <typename Elem>
void globalSum(VPTR in, int32_t blockWidth, int32_t blockHeight, int32_t pitch, VPTR work, VPTR cell) {
  const uint8_t *base = in.address();
  uint32_t position[16] = {};
  const int32_t steps = (blockWidth + 15) >> 4;
  for (int32_t r = 0; r < blockHeight; ++r) {
    for (int32_t g = 0; g < steps; ++g) {
      const Elem *__restrict v = reinterpret_cast<const Elem *>(base + static_cast<ptrdiff_t>(r * pitch + 16 * g));
      for (int k = 0; k < 16; ++k) position[k] += static_cast<uint32_t>(static_cast<int32_t>(v[k]));
    }
  }
  // The lane sums into the work area, then the cell's sum plus the eight lane sums into every cell word.
  uint32_t lanes[8];
  uint8_t *cellBytes = cell.address();
  int32_t previous;
  std::memcpy(&previous, cellBytes, sizeof(previous));
  uint32_t total = static_cast<uint32_t>(previous);
  for (int j = 0; j < 8; ++j) {
    lanes[j] = position[2 * j] + position[2 * j + 1];
    total += lanes[j];
  }
  std::memcpy(work.address(), lanes, sizeof(lanes));
  for (int j = 0; j < 8; ++j) std::memcpy(cellBytes + 4 * j, &total, sizeof(total));
}

template <typename Elem>
void globalMax(VPTR in, int32_t blockWidth, int32_t blockHeight, int32_t pitch, VPTR cell) {
  uint8_t *base = in.address();
  Elem position[16];
  for (int k = 0; k < 16; ++k) position[k] = std::numeric_limits<Elem>::min();
  const int32_t steps = (blockWidth + 15) >> 4;
  for (int32_t r = 0; r < blockHeight; ++r) {
    for (int32_t g = 0; g < steps; ++g) {
      Elem v[16];
      std::memcpy(v, base + static_cast<ptrdiff_t>(r * pitch + 16 * g), sizeof(v));
      for (int k = 0; k < 16; ++k) position[k] = v[k] > position[k] ? v[k] : position[k];
    }
  }
  // The 16 per-position maxima go through the block's first bytes, then fold into the cell's maximum.
  std::memcpy(base, position, sizeof(position));
  uint8_t *cellBytes = cell.address();
  Elem total;
  std::memcpy(&total, cellBytes, 1);
  for (int k = 0; k < 16; ++k) total = position[k] > total ? position[k] : total;
  for (int j = 0; j < 8; ++j) std::memcpy(cellBytes + j, &total, 1);
}

}  // namespace

void zema_pool_global_sum_u8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 pitch, VPTR work,
                             VPTR cell) {
  globalSum<uint8_t>(in, blockWidth, blockHeight, pitch, work, cell);
}

void zema_pool_global_sum_s8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 pitch, VPTR work,
                             VPTR cell) {
  globalSum<int8_t>(in, blockWidth, blockHeight, pitch, work, cell);
}

void zema_pool_global_max_u8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 pitch, VPTR cell) {
  globalMax<uint8_t>(in, blockWidth, blockHeight, pitch, cell);
}

void zema_pool_global_max_s8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 pitch, VPTR cell) {
  globalMax<int8_t>(in, blockWidth, blockHeight, pitch, cell);
}
