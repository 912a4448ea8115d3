// Windowed pooling kernels. The maximum transposes the block twice through a scratch buffer with scatter
// stores, so both of its passes run down columns of bytes; the average keeps its partial sums as 16-bit
// values in an intermediate buffer.
#include "zema_pool_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <type_traits>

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

// The average's three passes as the coprocessor runs them, 16-bit values through the intermediate buffer:
// - horizontal: per input row and 16-column step, the 8 even-column sums of kernelW bytes (a deinterleaving
//   load's `first` at each of the kernelW offsets, added) stored as 16-bit values at I + row x P' + 16g;
// - vertical: per output row and 32-byte step of I, the kernelH rows' 16 values added (even and odd halves),
//   rounded by the pre-shift and stored interleaved over row r of I;
// - scaling: per output row and step, the 16 values times the multiplier (17-bit operands), rounded by the
//   shift, held to the bounds and stored as 16 bytes.
// Every lane is exact in its 40-bit slot (byte sums of at most 65535 terms, 16-bit values times 16-bit
// factors) and only the stores narrow, so each pass is computed element by element on the same buffer bytes:
// the same elements read (stale ones included) and the same bytes written, in an order that keeps every
// element's reads before its write.
template <typename Half>
inline Half loadHalf(const uint8_t *p) {
  Half h;
  std::memcpy(&h, p, sizeof(h));
  return h;
}
template <typename Half, typename V>
inline void storeHalf(uint8_t *p, V v) {
  const Half h = static_cast<Half>(v);
  std::memcpy(p, &h, sizeof(h));
}

template <bool kSigned>
void poolAvg(VPTR in, int32_t blockWidth, int32_t blockHeight, int32_t inPitch, int32_t outPitch, int32_t kernelW,
             int32_t kernelH, int32_t strideH, VPTR inter, VPTR out, int32_t multiplier, int32_t preShift,
             int32_t shift) {
  using Elem = std::conditional_t<kSigned, int8_t, uint8_t>;
  using Half = std::conditional_t<kSigned, int16_t, uint16_t>;
  const int64_t lo = kSigned ? -128 : 0;
  const int64_t hi = kSigned ? 127 : 255;
  const ptrdiff_t interPitch = inPitch & ~1;
  const uint8_t *inBase = in.address();
  uint8_t *iBase = inter.address();
  uint8_t *outBase = out.address();
  const int64_t factor = multiplier & 0xFFFF;

  // Horizontal pass, 8 sums a step as the coprocessor's steps (the vertical and scaling passes take 16 values a
  // step).
  constexpr int32_t kRun = 16;
  const int32_t rows1 = blockHeight + kernelH - strideH;
  const int32_t sums1 = 8 * ((blockWidth + 15) >> 4);
  for (int32_t r = 0; r < rows1; ++r) {
    const Elem *row = reinterpret_cast<const Elem *>(inBase + static_cast<ptrdiff_t>(r) * inPitch);
    uint8_t *dst = iBase + r * interPitch;
    for (int32_t base = 0; base < sums1; base += 8) {
      // Only the low 16 bits of a sum are stored, so the sums wrap at 16 bits as they are formed.
      uint16_t acc[8] = {};
      for (int32_t k = 0; k < kernelW; ++k) {
        const Elem *__restrict col = row + 2 * base + k;
        for (int32_t e = 0; e < 8; ++e) acc[e] = static_cast<uint16_t>(acc[e] + static_cast<uint16_t>(col[2 * e]));
      }
      std::memcpy(dst + 2 * base, acc, sizeof(acc));
    }
  }

  // Vertical pass, over row r of I: each run's kernelH rows are read before the run is written. Up to 32767
  // rows of 16-bit values sum exactly in 32 bits; rounding half up by p is (a >> p) + bit p - 1 of a, and a
  // shift of 32 or more leaves 0 (|a| < 2^31 <= half).
  const int32_t rows2 = strideH != 0 ? blockHeight / strideH : 0;
  const int32_t values2 = 16 * (((blockWidth >> 1) + 15) >> 4);
  const int32_t pre = preShift > 63 ? 63 : preShift;
  for (int32_t r = 0; r < rows2; ++r) {
    for (int32_t base = 0; base < values2; base += kRun) {
      const int32_t count = std::min(kRun, values2 - base);
      Half h[kRun];
      if (pre == 0 && count == kRun) {
        // No pre-shift: the stored value is the sum's low 16 bits, which wrapping 16-bit sums give.
        uint16_t acc[kRun] = {};
        for (int32_t i = 0; i < kernelH; ++i) {
          uint16_t row[kRun];
          std::memcpy(row, iBase + (static_cast<ptrdiff_t>(r) * strideH + i) * interPitch + 2 * base, sizeof(row));
          for (int32_t e = 0; e < kRun; ++e) acc[e] = static_cast<uint16_t>(acc[e] + row[e]);
        }
        std::memcpy(iBase + r * interPitch + 2 * base, acc, sizeof(acc));
        continue;
      }
      if (kernelH <= 32767) {
        int32_t acc[kRun];
        for (int32_t e = 0; e < count; ++e) acc[e] = 0;
        for (int32_t i = 0; i < kernelH; ++i) {
          const uint8_t *src = iBase + (static_cast<ptrdiff_t>(r) * strideH + i) * interPitch + 2 * base;
          for (int32_t e = 0; e < count; ++e) acc[e] += loadHalf<Half>(src + 2 * e);
        }
        for (int32_t e = 0; e < count; ++e) {
          const int32_t a = acc[e];
          const int32_t v = pre == 0 ? a : (pre >= 32 ? 0 : (a >> pre) + ((a >> (pre - 1)) & 1));
          h[e] = static_cast<Half>(v);
        }
      } else {
        int64_t acc[kRun];
        for (int32_t e = 0; e < count; ++e) acc[e] = 0;
        for (int32_t i = 0; i < kernelH; ++i) {
          const uint8_t *src = iBase + (static_cast<ptrdiff_t>(r) * strideH + i) * interPitch + 2 * base;
          for (int32_t e = 0; e < count; ++e) acc[e] += loadHalf<Half>(src + 2 * e);
        }
        for (int32_t e = 0; e < count; ++e) h[e] = static_cast<Half>(zema::round_half_up_40(acc[e], preShift));
      }
      for (int32_t e = 0; e < count; ++e) storeHalf<Half>(iBase + r * interPitch + 2 * (base + e), h[e]);
    }
  }

  // Scaling pass. A 16-bit value times the 16-bit multiplier is exact in 32 bits (unsigned for the unsigned
  // member, signed for the signed one), and rounding half up by p >= 1 is (v >> p) + bit p - 1 of v, which
  // needs no wider sum; beyond 31 bits the quotient is 0 but for an unsigned product of 2^31 or more at a
  // shift of 32 (1). The result is held to the bounds (upper test first) and stored as its low 8 bits.
  using Wide = std::conditional_t<kSigned, int32_t, uint32_t>;
  const int32_t post = shift > 63 ? 63 : shift;
  const Wide factorW = static_cast<Wide>(factor);
  const int32_t loW = static_cast<int32_t>(lo), hiW = static_cast<int32_t>(hi);
  for (int32_t r = 0; r < rows2; ++r) {
    const uint8_t *src = iBase + r * interPitch;
    uint8_t *dst = outBase + static_cast<ptrdiff_t>(r) * outPitch;
    for (int32_t base = 0; base < values2; base += kRun) {
      Half h[kRun];
      int32_t v[kRun];
      std::memcpy(h, src + 2 * base, sizeof(h));
      if (post == 0) {
        for (int32_t e = 0; e < kRun; ++e) {
          const Wide p = static_cast<Wide>(h[e]) * factorW;
          v[e] = kSigned ? static_cast<int32_t>(p) : static_cast<int32_t>(p > 255u ? 255u : p);
        }
      } else if (post <= 31) {
        for (int32_t e = 0; e < kRun; ++e) {
          const Wide p = static_cast<Wide>(h[e]) * factorW;
          const Wide q = static_cast<Wide>((p >> post) + ((p >> (post - 1)) & 1));
          v[e] = kSigned ? static_cast<int32_t>(q) : static_cast<int32_t>(q > 255u ? 255u : q);
        }
      } else {
        for (int32_t e = 0; e < kRun; ++e) {
          const Wide p = static_cast<Wide>(h[e]) * factorW;
          v[e] = (!kSigned && post == 32) ? static_cast<int32_t>(static_cast<uint32_t>(p) >> 31) : 0;
        }
      }
      for (int32_t e = 0; e < kRun; ++e) {
        dst[base + e] = static_cast<uint8_t>(v[e] >= hiW ? hiW : (v[e] < loW ? loW : v[e]));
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
  // The coprocessor loads 8 bytes of each block and stores the pair interleaved, 16 bytes a step; the bytes
  // pass through the lanes unchanged, so each step is the 16 bytes put side by side.
  const uint8_t *evenBase = even.address();
  const uint8_t *oddBase = odd.address();
  uint8_t *outBase = out.address();
  const int32_t count = 8 * ((pairs.value() + 7) >> 3);
  const int32_t rows = height.value();
  const ptrdiff_t inStep = inPitch.value();
  const ptrdiff_t outStep = outPitch.value();
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t *__restrict e = evenBase + r * inStep;
    const uint8_t *__restrict o = oddBase + r * inStep;
    uint8_t *__restrict dst = outBase + r * outStep;
    for (int32_t j = 0; j < count; ++j) {
      dst[2 * j] = e[j];
      dst[2 * j + 1] = o[j];
    }
  }
}
