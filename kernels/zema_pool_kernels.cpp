// Windowed pooling kernels. The maximum transposes the block twice through a scratch buffer with scatter
// stores, so both of its passes run down columns of bytes; the average keeps its partial sums as 16-bit
// values in an intermediate buffer.
#include "zema_pool_kernels.h"

#include <algorithm>
#include <cstddef>
#include <limits>

using zema::KARG_U16;
using zema::VACCESS;
using zema::VACCESS_SCATTER;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

template <bool kSigned>
void storeScatter(const VACCESS_SCATTER &acc, const VREG &v) {
  if (kSigned) {
    zema::store_scatter_s8(acc, v);
  } else {
    zema::store_scatter_u8(acc, v);
  }
}

template <bool kSigned>
void poolMax(VPTR in, int32_t blockWidth, int32_t blockHeight, int32_t inPitch, int32_t kernelW, int32_t kernelH,
             int32_t strideW, int32_t strideH, int32_t tPitch, int32_t outPitch, VPTR scratch, VPTR offsets,
             VPTR out) {
  const int64_t start = kSigned ? -128 : 0;
  int32_t inOff = 0;
  int32_t tOff = 0;
  int32_t tabOff = 0;
  int32_t outOff = 0;
  const VACCESS inAcc{&in, &inOff};
  const VACCESS tAcc{&scratch, &tOff};
  const VACCESS tabAcc{&offsets, &tabOff};

  VREG offA, offB;
  tabOff = 0;
  zema::load_u16(tabAcc, offA);
  tabOff = 16;
  zema::load_u16(tabAcc, offB);
  const VACCESS_SCATTER tStore{&scratch, &tOff, 0, &offA};
  const VACCESS_SCATTER outStore{&out, &outOff, 0, &offB};

  VREG first, second;
  VECTOR_EXPR px(&first, &second);
  const int32_t p1 = 2 * tPitch;
  const int32_t p2 = 2 * outPitch;

  // Vertical pass: the maximum of kernelH rows for every input column, stored transposed.
  const int32_t rows1 = strideH != 0 ? blockHeight / strideH : 0;
  const int32_t steps1 = (kernelW + blockWidth + 15) >> 4;
  for (int32_t r = 0; r < rows1; ++r) {
    for (int32_t g = 0; g < steps1; ++g) {
      VREG even = zema::vbroadcast(start);
      VREG odd = zema::vbroadcast(start);
      for (int32_t i = 0; i < kernelH; ++i) {
        inOff = (r * strideH + i) * inPitch + 16 * g;
        zema::load_pixels<kSigned>(inAcc, px);
        even = zema::vmax(even, first);
        odd = zema::vmax(odd, second);
      }
      tOff = r + g * 8 * p1;
      storeScatter<kSigned>(tStore, even);
      tOff = tPitch + r + g * 8 * p1;
      storeScatter<kSigned>(tStore, odd);
    }
  }

  // Horizontal pass: the maximum of kernelW transposed columns for every output column.
  const int32_t cols2 = strideW != 0 ? blockWidth / strideW : 0;
  const int32_t steps2 = (rows1 + 15) >> 4;
  for (int32_t x = 0; x < cols2; ++x) {
    for (int32_t h = 0; h < steps2; ++h) {
      VREG even = zema::vbroadcast(start);
      VREG odd = zema::vbroadcast(start);
      for (int32_t k = 0; k < kernelW; ++k) {
        tOff = (x * strideW + k) * tPitch + 16 * h;
        zema::load_pixels<kSigned>(tAcc, px);
        even = zema::vmax(even, first);
        odd = zema::vmax(odd, second);
      }
      outOff = x + h * 8 * p2;
      storeScatter<kSigned>(outStore, even);
      outOff = outPitch + x + h * 8 * p2;
      storeScatter<kSigned>(outStore, odd);
    }
  }
}

// The window maximum read straight from the input rows, as the coprocessor's steps would read them: with a
// horizontal stride of 2 a step is 8 outputs (one deinterleaving load gives window columns t and t + 1), with a
// stride of 1 a step is 16 outputs (even and odd). Every lane of those steps holds a loaded byte, and the
// 33-bit difference test of vmax on two such values is their plain comparison, so the steps' maxima are
// computed on the bytes themselves: the same bytes written, at a fraction of the cost of 64-bit lanes. Each
// output row is written up to its last whole step.
template <typename T>
void poolMaxRows(VPTR in, int32_t outCols, int32_t outRows, int32_t inPitch, int32_t kernelW, int32_t kernelH,
                 int32_t strideW, int32_t strideH, int32_t outPitch, VPTR out) {
  if (strideW != 1 && strideW != 2) {
    return;
  }
  const int32_t step = strideW == 2 ? 8 : 16;
  const int32_t width = (outCols + step - 1) / step * step;
  const T start = std::numeric_limits<T>::min();
  const uint8_t *inBase = in.address();
  uint8_t *outBase = out.address();
  for (int32_t r = 0; r < outRows; ++r) {
    T *__restrict o = reinterpret_cast<T *>(outBase + static_cast<ptrdiff_t>(r) * outPitch);
    for (int32_t x = 0; x < width; ++x) o[x] = start;
    for (int32_t i = 0; i < kernelH; ++i) {
      const T *__restrict row =
          reinterpret_cast<const T *>(inBase + static_cast<ptrdiff_t>(r * strideH + i) * inPitch);
      if (strideW == 1) {
        for (int32_t t = 0; t < kernelW; ++t) {
          const T *__restrict col = row + t;
          for (int32_t x = 0; x < width; ++x) o[x] = std::max(o[x], col[x]);
        }
        continue;
      }
      int32_t t = 0;
      for (; t + 1 < kernelW; t += 2) {
        const T *__restrict col = row + t;
        for (int32_t x = 0; x < width; ++x) o[x] = std::max(o[x], std::max(col[2 * x], col[2 * x + 1]));
      }
      if (t < kernelW) {
        const T *__restrict col = row + t;
        for (int32_t x = 0; x < width; ++x) o[x] = std::max(o[x], col[2 * x]);
      }
    }
  }
}

template <bool kSigned>
void poolAvg(VPTR in, int32_t blockWidth, int32_t blockHeight, int32_t inPitch, int32_t outPitch, int32_t kernelW,
             int32_t kernelH, int32_t strideH, VPTR inter, VPTR out, int32_t multiplier, int32_t preShift,
             int32_t shift) {
  const int32_t lo = kSigned ? -128 : 0;
  const int32_t hi = kSigned ? 127 : 255;
  const int32_t interPitch = inPitch & ~1;
  int32_t inOff = 0;
  int32_t iOff = 0;
  int32_t outOff = 0;
  const VACCESS inAcc{&in, &inOff};
  const VACCESS iAcc{&inter, &iOff};
  const VACCESS outAcc{&out, &outOff};

  VREG first, second;
  VECTOR_EXPR px(&first, &second);
  const VREG factor = zema::vbroadcast(multiplier & 0xFFFF);

  // Horizontal pass: sums of kernelW bytes from every even column, as 16-bit values.
  const int32_t rows1 = blockHeight + kernelH - strideH;
  const int32_t steps1 = (blockWidth + 15) >> 4;
  for (int32_t r = 0; r < rows1; ++r) {
    for (int32_t g = 0; g < steps1; ++g) {
      VREG sum;
      for (int32_t k = 0; k < kernelW; ++k) {
        inOff = r * inPitch + 16 * g + k;
        zema::load_pixels<kSigned>(inAcc, px);
        zema::vadd_assign(sum, first);
      }
      iOff = r * interPitch + 16 * g;
      if (kSigned) {
        zema::store_s16(iAcc, sum);
      } else {
        zema::store_u16(iAcc, sum);
      }
    }
  }

  // Vertical pass: sums of kernelH intermediate rows, written over row r (not read again).
  const int32_t rows2 = strideH != 0 ? blockHeight / strideH : 0;
  const int32_t steps2 = ((blockWidth >> 1) + 15) >> 4;
  for (int32_t r = 0; r < rows2; ++r) {
    for (int32_t j = 0; j < steps2; ++j) {
      VREG even, odd;
      for (int32_t i = 0; i < kernelH; ++i) {
        iOff = (r * strideH + i) * interPitch + 32 * j;
        if (kSigned) {
          zema::load_deinterleave_s16(iAcc, px);
        } else {
          zema::load_deinterleave_u16(iAcc, px);
        }
        zema::vadd_assign(even, first);
        zema::vadd_assign(odd, second);
      }
      VECTOR_EXPR pair(&even, &odd);
      iOff = r * interPitch + 32 * j;
      if (kSigned) {
        zema::store_interleave_s16(iAcc, zema::expr_round(pair, preShift));
      } else {
        zema::store_interleave_u16(iAcc, zema::expr_round(pair, preShift));
      }
    }
  }

  // Scaling pass: window sums times the multiplier, rounded by the shift and saturated to the output type.
  for (int32_t r = 0; r < rows2; ++r) {
    for (int32_t j = 0; j < steps2; ++j) {
      iOff = r * interPitch + 32 * j;
      if (kSigned) {
        zema::load_deinterleave_s16(iAcc, px);
      } else {
        zema::load_deinterleave_u16(iAcc, px);
      }
      VREG even = zema::vmul(first, factor);
      VREG odd = zema::vmul(second, factor);
      outOff = r * outPitch + 16 * j;
      if (kSigned) {
        zema::requant_store_s8(outAcc, even, odd, shift, lo, hi);
      } else {
        zema::requant_store_u8(outAcc, even, odd, shift, lo, hi);
      }
    }
  }
}

}  // namespace

void zema_pool_max_u8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 inPitch, KARG_U16 outWidth,
                      KARG_U16 kernelW, KARG_U16 kernelH, KARG_U16 strideW, KARG_U16 strideH, KARG_U16 tPitch,
                      KARG_U16 outPitch, VPTR scratch, VPTR offsets, VPTR out) {
  (void)outWidth;
  poolMax<false>(in, blockWidth, blockHeight, inPitch, kernelW, kernelH, strideW, strideH, tPitch, outPitch,
                 scratch, offsets, out);
}

void zema_pool_max_s8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 inPitch, KARG_U16 outWidth,
                      KARG_U16 kernelW, KARG_U16 kernelH, KARG_U16 strideW, KARG_U16 strideH, KARG_U16 tPitch,
                      KARG_U16 outPitch, VPTR scratch, VPTR offsets, VPTR out) {
  (void)outWidth;
  poolMax<true>(in, blockWidth, blockHeight, inPitch, kernelW, kernelH, strideW, strideH, tPitch, outPitch,
                scratch, offsets, out);
}

void zema_pool_max_rows_u8(VPTR in, KARG_U16 outCols, KARG_U16 outRows, KARG_U16 inPitch, KARG_U16 kernelW,
                           KARG_U16 kernelH, KARG_U16 strideW, KARG_U16 strideH, KARG_U16 outPitch, VPTR out) {
  poolMaxRows<uint8_t>(in, outCols, outRows, inPitch, kernelW, kernelH, strideW, strideH, outPitch, out);
}

void zema_pool_max_rows_s8(VPTR in, KARG_U16 outCols, KARG_U16 outRows, KARG_U16 inPitch, KARG_U16 kernelW,
                           KARG_U16 kernelH, KARG_U16 strideW, KARG_U16 strideH, KARG_U16 outPitch, VPTR out) {
  poolMaxRows<int8_t>(in, outCols, outRows, inPitch, kernelW, kernelH, strideW, strideH, outPitch, out);
}

void zema_pool_avg_u8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 inPitch, KARG_U16 outPitch,
                      KARG_U16 kernelW, KARG_U16 kernelH, KARG_U16 strideH, VPTR inter, VPTR out,
                      KARG_U16 multiplier, KARG_U16 preShift, KARG_U16 shift) {
  poolAvg<false>(in, blockWidth, blockHeight, inPitch, outPitch, kernelW, kernelH, strideH, inter, out, multiplier,
                 preShift, shift);
}

void zema_pool_avg_s8(VPTR in, KARG_U16 blockWidth, KARG_U16 blockHeight, KARG_U16 inPitch, KARG_U16 outPitch,
                      KARG_U16 kernelW, KARG_U16 kernelH, KARG_U16 strideH, VPTR inter, VPTR out,
                      KARG_U16 multiplier, KARG_U16 preShift, KARG_U16 shift) {
  poolAvg<true>(in, blockWidth, blockHeight, inPitch, outPitch, kernelW, kernelH, strideH, inter, out, multiplier,
                preShift, shift);
}

void zema_pool_merge_u8(VPTR even, VPTR odd, KARG_U16 pairs, KARG_U16 height, KARG_U16 inPitch, KARG_U16 outPitch,
                        VPTR out) {
  int32_t evenOff = 0;
  int32_t oddOff = 0;
  int32_t outOff = 0;
  const VACCESS evenAcc{&even, &evenOff};
  const VACCESS oddAcc{&odd, &oddOff};
  const VACCESS outAcc{&out, &outOff};
  const int32_t steps = (pairs.value() + 7) >> 3;
  const int32_t rows = height.value();
  const int32_t inStep = inPitch.value();
  const int32_t outStep = outPitch.value();
  VREG e, o;
  const VECTOR_EXPR pair(&e, &o);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t s = 0; s < steps; ++s) {
      evenOff = r * inStep + 8 * s;
      oddOff = evenOff;
      zema::load_u8(evenAcc, e);
      zema::load_u8(oddAcc, o);
      outOff = r * outStep + 16 * s;
      zema::store_interleave_u8(outAcc, pair);
    }
  }
}
