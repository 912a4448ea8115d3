// Global pooling kernels: one block of a channel folded into a running cell in local memory.
#include "zema_globalpool_kernels.h"

using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

template <bool kSigned>
void globalSum(VPTR in, int32_t blockWidth, int32_t blockHeight, int32_t pitch, VPTR work, VPTR cell) {
  int32_t inOff = 0;
  int32_t workOff = 0;
  int32_t cellOff = 0;
  const VACCESS inAcc{&in, &inOff};
  const VACCESS workAcc{&work, &workOff};
  const VACCESS cellAcc{&cell, &cellOff};

  VREG first, second;
  VECTOR_EXPR px(&first, &second);
  VREG sum;
  const int32_t steps = (blockWidth + 15) >> 4;
  for (int32_t r = 0; r < blockHeight; ++r) {
    for (int32_t g = 0; g < steps; ++g) {
      inOff = r * pitch + 16 * g;
      zema::load_pixels<kSigned>(inAcc, px);
      zema::vadd_assign(sum, zema::vadd(first, second));
    }
  }
  zema::store_s32(workAcc, sum);

  // Lane reduction through memory: the cell's sum plus the eight lane sums, in every lane.
  VREG total;
  zema::load_broadcast_s32(cellAcc, total);
  VREG lane;
  for (int32_t j = 0; j < 8; ++j) {
    workOff = 4 * j;
    zema::load_broadcast_s32(workAcc, lane);
    zema::vadd_assign(total, lane);
  }
  zema::store_s32(cellAcc, total);
}

template <bool kSigned>
void globalMax(VPTR in, int32_t blockWidth, int32_t blockHeight, int32_t pitch, VPTR cell) {
  const int64_t start = kSigned ? -128 : 0;
  int32_t inOff = 0;
  int32_t cellOff = 0;
  const VACCESS inAcc{&in, &inOff};
  const VACCESS cellAcc{&cell, &cellOff};

  VREG first, second;
  VECTOR_EXPR px(&first, &second);
  VREG even = zema::vbroadcast(start);
  VREG odd = zema::vbroadcast(start);
  const int32_t steps = (blockWidth + 15) >> 4;
  for (int32_t r = 0; r < blockHeight; ++r) {
    for (int32_t g = 0; g < steps; ++g) {
      inOff = r * pitch + 16 * g;
      zema::load_pixels<kSigned>(inAcc, px);
      even = zema::vmax(even, first);
      odd = zema::vmax(odd, second);
    }
  }
  // The 16 per-position maxima go through the block's first bytes, then fold into the cell's maximum.
  inOff = 0;
  const VECTOR_EXPR pair(&even, &odd);
  VREG total;
  VREG lane;
  if (kSigned) {
    zema::store_interleave_s8(inAcc, pair);
    zema::load_broadcast_s8(cellAcc, total);
  } else {
    zema::store_interleave_u8(inAcc, pair);
    zema::load_broadcast_u8(cellAcc, total);
  }
  for (int32_t j = 0; j < 16; ++j) {
    inOff = j;
    if (kSigned) {
      zema::load_broadcast_s8(inAcc, lane);
    } else {
      zema::load_broadcast_u8(inAcc, lane);
    }
    total = zema::vmax(total, lane);
  }
  if (kSigned) {
    zema::store_s8(cellAcc, total);
  } else {
    zema::store_u8(cellAcc, total);
  }
}

}  // namespace

void zema_pool_global_sum_u8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 pitch, VPTR work,
                             VPTR cell) {
  globalSum<false>(in, blockWidth, blockHeight, pitch, work, cell);
}

void zema_pool_global_sum_s8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 pitch, VPTR work,
                             VPTR cell) {
  globalSum<true>(in, blockWidth, blockHeight, pitch, work, cell);
}

void zema_pool_global_max_u8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 pitch, VPTR cell) {
  globalMax<false>(in, blockWidth, blockHeight, pitch, cell);
}

void zema_pool_global_max_s8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 pitch, VPTR cell) {
  globalMax<true>(in, blockWidth, blockHeight, pitch, cell);
}
