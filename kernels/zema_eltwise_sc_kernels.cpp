// Scale-factor element-wise kernels: pass 1 combines the inputs (sum or maximum of each input times its
// scale, or the unscaled product) into int32 values in a scratch block; pass 2 folds them into per-lane
// statistics and requantises them to bytes with the output multiplier, a rounding shift and saturation.
#include "zema_eltwise_kernels.h"

#include <cstring>
#include <type_traits>
#include <vector>

#include "zema_avx2.h"
#include "zema_requant_saturate.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VPTR;

namespace {

enum class ELT_OP { SUM, MAX, PROD };
enum class PAIRING { UU, SS, US };

struct SC_SHAPE {
  uint32_t numInputs, width, height, inPitch, numPlanes, outPitch;
  int32_t roundBits, lo, hi;
  int64_t multiplier;
};

// The kernels are written as the coprocessor's steps compute each element of a 16-element step; the lanes of a
// step are independent, so a step is a plain loop over its 16 elements. Every step reads before it writes,
// and offsets are formed in 32 bits as the address generators form them.
//
// Pass 1 multiplies each input by its 32-bit signed scale and sums (or compares) the products in 64-bit lanes,
// which hold every such sum exactly; the product members keep their 17-bit operands. It runs in 32 bits when
// the call proves that exact too: scales of at most 2^16 in size times an 8-bit input are below 2^24, so up to
// 127 terms of a sum, any maximum of them and a product of at most two inputs all stay inside int32. The low
// 32 bits of each value go to the scratch block: the step's eight even elements, then its eight odd ones.
//
// Pass 2 reads each value S back, folds it into its lane's minimum and maximum (32-bit values: the 33-bit
// tests order them plainly), forms (hi x m) << 16 + lo x m from the signed upper and unsigned lower halves of S
// in a 64-bit lane (S x m exactly, for any 32-bit S and 16-bit m), rounds half up, saturates by the threshold
// rule and writes the low byte.

using zema::eltwise_steps::kStep;
using zema::eltwise_steps::readStep;

// A scale entry: a 32-bit signed operand.
inline int32_t scaleOperand(const uint8_t* table, uint32_t i) {
  int32_t entry;
  std::memcpy(&entry, table + 4u * i, 4);
  return entry;
}

template <ELT_OP kOp, typename T>
ZEMA_ALWAYS_INLINE void fold(T* acc, const int32_t* x, int32_t scale) {
  for (int k = 0; k < kStep; ++k) {
    if constexpr (std::is_same<T, int32_t>::value) {
      if (kOp == ELT_OP::PROD) {
        acc[k] *= x[k];
      } else {
        const int32_t v = x[k] * scale;
        acc[k] = kOp == ELT_OP::SUM ? acc[k] + v : (v > acc[k] ? v : acc[k]);
      }
    } else {
      if (kOp == ELT_OP::PROD) {
        acc[k] = zema::mul17(acc[k], x[k]);
      } else {
        // 8-bit x 32-bit signed operands, 40-bit product; 64-bit sum or comparison.
        const int64_t v = int64_t{x[k]} * scale;
        acc[k] = kOp == ELT_OP::SUM ? acc[k] + v : (v > acc[k] ? v : acc[k]);
      }
    }
  }
}

// Pass 1 over the whole block: one int32 per element at the group's scratch place.
template <PAIRING kPair, ELT_OP kOp, typename T>
void passOneSteps(uint8_t* in1, uint8_t* in2, uint8_t* acc, const int32_t* scales, const SC_SHAPE& s) {
  const T start = kOp == ELT_OP::PROD ? 1 : 0;
  const uint32_t groups = (s.width + 15u) / 16u;
  int32_t x[kStep];
  T v[kStep];
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      const uint32_t rowIn = (p * s.numInputs * s.height + r) * s.inPitch;
      const uint32_t rowAcc = 4u * ((p * s.height + r) * s.outPitch);
      for (uint32_t g = 0; g < groups; ++g) {
        for (int k = 0; k < kStep; ++k) v[k] = start;
        if (kPair == PAIRING::US) {
          const int32_t inOff = static_cast<int32_t>(rowIn + 16u * g);
          readStep<false>(in1 + inOff, x);
          fold<kOp>(v, x, scales[0]);
          readStep<true>(in2 + inOff, x);
          fold<kOp>(v, x, scales[1]);
        } else {
          for (uint32_t k = 0; k < s.numInputs; ++k) {
            const int32_t inOff = static_cast<int32_t>(rowIn + k * s.height * s.inPitch + 16u * g);
            readStep<kPair == PAIRING::SS>(in1 + inOff, x);
            fold<kOp>(v, x, scales[k]);
          }
        }
        uint32_t words[kStep];
        for (int j = 0; j < 8; ++j) {
          words[j] = static_cast<uint32_t>(v[2 * j]);
          words[8 + j] = static_cast<uint32_t>(v[2 * j + 1]);
        }
        std::memcpy(acc + static_cast<int32_t>(rowAcc + 64u * g), words, sizeof(words));
      }
    }
  }
}

// Whether every offset of a call lies below 2^31 (so the 32-bit offsets are the plain ones): the inputs' and
// the scratch block's.
bool offsetsPlain(const SC_SHAPE& s) {
  const uint64_t groups = (uint64_t{s.width} + 15u) / 16u;
  const uint64_t inSpan =
      uint64_t{s.numPlanes} * (s.numInputs > 0 ? s.numInputs : 1) * s.height * s.inPitch + 16u * groups;
  const uint64_t accSpan = 4u * uint64_t{s.numPlanes} * s.height * s.outPitch + 64u * groups;
  return inSpan < (uint64_t{1} << 31) && accSpan < (uint64_t{1} << 31);
}

#if ZEMA_HAVE_AVX2_FORMS
// Pass 1 in 32 bits, eight lanes a vector: a step's even elements in one vector and its odd ones in another, as
// the scratch block holds them; each step reads all its inputs before it writes its 64 bytes, as passOneSteps.
namespace pass_one_avx2 {

template <bool kSigned>
ZEMA_AVX2_INLINE void widen(const uint8_t* p, __m256i& even, __m256i& odd) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (kSigned) {
    even = _mm256_cvtepi16_epi32(_mm_srai_epi16(_mm_slli_epi16(b, 8), 8));
    odd = _mm256_cvtepi16_epi32(_mm_srai_epi16(b, 8));
  } else {
    even = _mm256_cvtepu16_epi32(_mm_and_si128(b, _mm_set1_epi16(0xFF)));
    odd = _mm256_cvtepu16_epi32(_mm_srli_epi16(b, 8));
  }
}

template <ELT_OP kOp>
ZEMA_AVX2_INLINE __m256i fold8(__m256i acc, __m256i x, __m256i scale) {
  if (kOp == ELT_OP::PROD) return _mm256_mullo_epi32(acc, x);
  const __m256i v = _mm256_mullo_epi32(x, scale);
  return kOp == ELT_OP::SUM ? _mm256_add_epi32(acc, v) : _mm256_max_epi32(acc, v);
}

template <bool kSigned, ELT_OP kOp>
ZEMA_AVX2_INLINE void foldInput(const uint8_t* p, int32_t scale, __m256i& even, __m256i& odd) {
  __m256i xe, xo;
  widen<kSigned>(p, xe, xo);
  const __m256i sc = _mm256_set1_epi32(scale);
  even = fold8<kOp>(even, xe, sc);
  odd = fold8<kOp>(odd, xo, sc);
}

template <PAIRING kPair, ELT_OP kOp>
ZEMA_AVX2 void steps(uint8_t* in1, uint8_t* in2, uint8_t* acc, const int32_t* scales, const SC_SHAPE& s) {
  const __m256i start = _mm256_set1_epi32(kOp == ELT_OP::PROD ? 1 : 0);
  const uint32_t groups = (s.width + 15u) / 16u;
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      const uint32_t rowIn = (p * s.numInputs * s.height + r) * s.inPitch;
      uint8_t* const rowAcc = acc + 4u * ((p * s.height + r) * s.outPitch);
      for (uint32_t g = 0; g < groups; ++g) {
        __m256i even = start, odd = start;
        if (kPair == PAIRING::US) {
          foldInput<false, kOp>(in1 + rowIn + 16u * g, scales[0], even, odd);
          foldInput<true, kOp>(in2 + rowIn + 16u * g, scales[1], even, odd);
        } else {
          for (uint32_t k = 0; k < s.numInputs; ++k) {
            foldInput<kPair == PAIRING::SS, kOp>(in1 + rowIn + k * s.height * s.inPitch + 16u * g,
                                                 kOp == ELT_OP::PROD ? 0 : scales[k], even, odd);
          }
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rowAcc + 64u * g), even);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(rowAcc + 64u * g + 32u), odd);
      }
    }
  }
}

}  // namespace pass_one_avx2
#endif  // ZEMA_HAVE_AVX2_FORMS

#if defined(__SSE2__)
// Pass 1 in 32 bits with SSE2, where every scale is a 16-bit operand: an 8-bit input times a 16-bit scale (or
// times another 8-bit input) is the full product of two int16 lanes, its low and high halves from the two 16-bit
// multiplies interleaved into int32. Same order of reads and writes as passOneSteps.
namespace pass_one_sse2 {

// A step's eight even and eight odd elements of one input as int16.
template <bool kSigned>
ZEMA_ALWAYS_INLINE void widen(const uint8_t* p, __m128i& even, __m128i& odd) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (kSigned) {
    even = _mm_srai_epi16(_mm_slli_epi16(b, 8), 8);
    odd = _mm_srai_epi16(b, 8);
  } else {
    even = _mm_and_si128(b, _mm_set1_epi16(0xFF));
    odd = _mm_srli_epi16(b, 8);
  }
}

// The full products of eight int16 pairs: lanes 0-3 and 4-7 as int32.
ZEMA_ALWAYS_INLINE void mul16(__m128i a, __m128i b, __m128i& low4, __m128i& high4) {
  const __m128i l = _mm_mullo_epi16(a, b), h = _mm_mulhi_epi16(a, b);
  low4 = _mm_unpacklo_epi16(l, h);
  high4 = _mm_unpackhi_epi16(l, h);
}

template <ELT_OP kOp>
ZEMA_ALWAYS_INLINE void fold4(__m128i& acc, __m128i v) {
  acc = kOp == ELT_OP::SUM ? _mm_add_epi32(acc, v) : zema::sse2::max_epi32(acc, v);
}

// One input times its scale folded into the step's values (sum or maximum).
template <bool kSigned, ELT_OP kOp>
ZEMA_ALWAYS_INLINE void foldInput(const uint8_t* p, int32_t scale, __m128i (&v)[4]) {
  __m128i even, odd, p0, p1, p2, p3;
  widen<kSigned>(p, even, odd);
  const __m128i sc = _mm_set1_epi16(static_cast<int16_t>(scale));
  mul16(even, sc, p0, p1);
  mul16(odd, sc, p2, p3);
  fold4<kOp>(v[0], p0);
  fold4<kOp>(v[1], p1);
  fold4<kOp>(v[2], p2);
  fold4<kOp>(v[3], p3);
}

template <PAIRING kPair, ELT_OP kOp>
void steps(uint8_t* in1, uint8_t* in2, uint8_t* acc, const int32_t* scales, const SC_SHAPE& s) {
  const uint32_t groups = (s.width + 15u) / 16u;
  const uint32_t counted = kPair == PAIRING::US ? 2u : s.numInputs;
  constexpr bool kSecondSigned = kPair != PAIRING::UU;
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      const uint32_t rowIn = (p * s.numInputs * s.height + r) * s.inPitch;
      uint8_t* const rowAcc = acc + 4u * ((p * s.height + r) * s.outPitch);
      // The second input block: the mixed members' second pointer, else the next block of the first.
      const uint8_t* const second = kPair == PAIRING::US ? in2 + rowIn : in1 + rowIn + s.height * s.inPitch;
      for (uint32_t g = 0; g < groups; ++g) {
        __m128i v[4];
        if (kOp == ELT_OP::PROD) {
          // At most two inputs (the 32-bit condition): the product of the first and the second, each 1 when
          // absent.
          __m128i e0 = _mm_set1_epi16(1), o0 = e0, e1 = e0, o1 = e0;
          if (counted >= 1) widen<kPair == PAIRING::SS>(in1 + rowIn + 16u * g, e0, o0);
          if (counted >= 2) widen<kSecondSigned>(second + 16u * g, e1, o1);
          mul16(e0, e1, v[0], v[1]);
          mul16(o0, o1, v[2], v[3]);
        } else {
          for (int k = 0; k < 4; ++k) v[k] = _mm_setzero_si128();
          if (kPair == PAIRING::US) {
            foldInput<false, kOp>(in1 + rowIn + 16u * g, scales[0], v);
            foldInput<true, kOp>(in2 + rowIn + 16u * g, scales[1], v);
          } else {
            for (uint32_t k = 0; k < s.numInputs; ++k) {
              foldInput<kPair == PAIRING::SS, kOp>(in1 + rowIn + k * s.height * s.inPitch + 16u * g, scales[k], v);
            }
          }
        }
        for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(rowAcc + 64u * g + 16u * k), v[k]);
      }
    }
  }
}

}  // namespace pass_one_sse2
#endif  // __SSE2__

template <PAIRING kPair, ELT_OP kOp>
void passOne(VPTR in1, VPTR in2, VPTR table, VPTR acc, const SC_SHAPE& s) {
  const uint32_t counted = kPair == PAIRING::US ? 2u : s.numInputs;
  std::vector<int32_t> heap;
  int32_t held[2] = {0, 0};
  int32_t* scales = held;
  if (counted > 2) {
    heap.assign(counted, 0);
    scales = heap.data();
  }
  bool smallScales = true;
  bool scales16 = true;  // every scale an int16
  for (uint32_t i = 0; kOp != ELT_OP::PROD && i < counted; ++i) {
    scales[i] = scaleOperand(table.address(), i);
    smallScales = smallScales && scales[i] >= -65536 && scales[i] <= 65536;
    scales16 = scales16 && scales[i] >= -32768 && scales[i] <= 32767;
  }
  const bool narrow = kOp == ELT_OP::PROD ? counted <= 2 : (counted <= 127 && smallScales);
  if (narrow) {
#if ZEMA_HAVE_AVX2_FORMS
    if (zema::avx2_available() && offsetsPlain(s)) {
      pass_one_avx2::steps<kPair, kOp>(in1.address(), in2.address(), acc.address(), scales, s);
      return;
    }
#endif
#if defined(__SSE2__)
    if (scales16 && offsetsPlain(s)) {
      pass_one_sse2::steps<kPair, kOp>(in1.address(), in2.address(), acc.address(), scales, s);
      return;
    }
#endif
    passOneSteps<kPair, kOp, int32_t>(in1.address(), in2.address(), acc.address(), scales, s);
  } else {
    passOneSteps<kPair, kOp, int64_t>(in1.address(), in2.address(), acc.address(), scales, s);
  }
}

// The requantise line of the convolution kernels computes these bytes too, where it applies: it clamps each value
// S to where the bounds saturate (an S beyond gives the bound's byte either way) and rounds the exact S' x m, which
// is what pass 2 rounds for S itself. Its extremes are the lane minima and maxima of pass 2.
bool requantLine(const SC_SHAPE& s, zema::REQUANT_LINE& line) {
  if (s.lo > s.hi) return false;
  const zema::REQUANT_BOUNDS b = zema::requant_bounds(s.roundBits, s.lo, s.hi, s.multiplier);
  zema::REQUANT_SCALARS q;
  q.highMin = (b.low >> 16) - 1;
  q.highMax = (b.high >> 16) + 1;
  q.factor = s.multiplier;
  q.shift = s.roundBits <= 0 ? 0 : (s.roundBits > 63 ? 63 : s.roundBits);
  q.half = q.shift > 0 ? uint64_t{1} << (q.shift - 1) : 0;
  q.lo = s.lo;
  q.hi = s.hi;
  return zema::requant_line_consts(q, line);
}

// Pass 2 over the whole block: statistics, then value x multiplier rounded, saturated and stored.
template <bool kSignedOut>
void passTwo(VPTR out, VPTR acc, VPTR accLo, VPTR accHi, VPTR minMax, const SC_SHAPE& s) {
  uint8_t* const accBase = acc.address();
  uint8_t* const loBase = accLo.address();
  uint8_t* const hiBase = accHi.address();
  uint8_t* const outBase = out.address();
  uint8_t* const stats = minMax.address();
  int32_t runMin[8], runMax[8];
  std::memcpy(runMin, stats, sizeof(runMin));
  std::memcpy(runMax, stats + 32, sizeof(runMax));
  const int64_t m = s.multiplier;
  // With the halves read from the values themselves (the usual views), (hi x m) << 16 + lo x m is S x m.
  const bool plainViews = loBase == accBase && hiBase == accBase + 2;
  const int32_t s63 = s.roundBits > 63 ? 63 : s.roundBits;
  const int64_t half = s63 > 0 ? int64_t{1} << (s63 - 1) : 0;
  const int32_t down = s63 > 0 ? s63 : 0;
  const int64_t satLo = s.lo, satHi = s.hi;
  const uint32_t groups = (s.width + 15u) / 16u;
  zema::REQUANT_LINE line;
  if (plainViews && offsetsPlain(s) && requantLine(s, line)) {
    for (uint32_t p = 0; p < s.numPlanes; ++p) {
      for (uint32_t r = 0; r < s.height; ++r) {
        const uint8_t* const words = accBase + 4u * ((p * s.height + r) * s.outPitch);
        zema::requant_line(words, words + 32, outBase + (p * s.height + r) * s.outPitch, groups, line, runMin,
                           runMax, 64);
      }
    }
    std::memcpy(stats, runMin, sizeof(runMin));
    std::memcpy(stats + 32, runMax, sizeof(runMax));
    return;
  }
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      const uint32_t rowAcc = 4u * ((p * s.height + r) * s.outPitch);
      const uint32_t rowOut = (p * s.height + r) * s.outPitch;
      for (uint32_t g = 0; g < groups; ++g) {
        const int32_t off = static_cast<int32_t>(rowAcc + 64u * g);
        int32_t words[kStep];
        std::memcpy(words, accBase + off, sizeof(words));
        for (int j = 0; j < 8; ++j) {
          const int32_t e = words[j], o = words[8 + j];
          const int32_t lo = e < o ? e : o, hi = e > o ? e : o;
          runMin[j] = lo < runMin[j] ? lo : runMin[j];
          runMax[j] = hi > runMax[j] ? hi : runMax[j];
        }
        uint8_t b[kStep];
        if (plainViews) {
          for (int k = 0; k < kStep; ++k) {
            const int64_t q = (int64_t{words[(k & 1) * 8 + (k >> 1)]} * m + half) >> down;
            b[k] = static_cast<uint8_t>(q >= satHi ? satHi : (q < satLo ? satLo : q));
          }
        } else {
          // Each value's two halves through the low and high views, as the step's loads read them: only the
          // 62 bytes those loads reach (the last half ends 2 bytes past the last word's start).
          uint8_t lows[64];
          uint8_t highs[64];
          std::memcpy(lows, loBase + off, 62);
          std::memcpy(highs, hiBase + off, 62);
          for (int k = 0; k < kStep; ++k) {
            const int w = 4 * ((k & 1) * 8 + (k >> 1));
            uint16_t lowHalf, highHalf;
            std::memcpy(&lowHalf, lows + w, 2);
            std::memcpy(&highHalf, highs + w, 2);
            // 16-bit x 16-bit products, 64-bit sum: exact.
            const int64_t scaled = int64_t{static_cast<int16_t>(highHalf)} * m * 65536 + int64_t{lowHalf} * m;
            const int64_t q = (scaled + half) >> down;
            b[k] = static_cast<uint8_t>(q >= satHi ? satHi : (q < satLo ? satLo : q));
          }
        }
        std::memcpy(outBase + static_cast<int32_t>(rowOut + 16u * g), b, kStep);
      }
    }
  }
  std::memcpy(stats, runMin, sizeof(runMin));
  std::memcpy(stats + 32, runMax, sizeof(runMax));
}

template <PAIRING kPair, ELT_OP kOp, bool kSignedOut>
void scKernel(VPTR in1, VPTR in2, VPTR out, VPTR table, VPTR acc, VPTR accLo, VPTR accHi, VPTR minMax,
              KARG_U16 numInputs, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 numPlanes,
              KARG_U16 outPitch, int32_t roundBits, KARG_S16 satLow, KARG_S16 satHigh, KARG_U16 outMultiplier) {
  const SC_SHAPE s{static_cast<uint32_t>(numInputs.value()), static_cast<uint32_t>(width.value()),
                   static_cast<uint32_t>(height.value()),    static_cast<uint32_t>(inPitch.value()),
                   static_cast<uint32_t>(numPlanes.value()), static_cast<uint32_t>(outPitch.value()),
                   roundBits,                                satLow.value(),
                   satHigh.value(),                          outMultiplier.value()};
  passOne<kPair, kOp>(in1, in2, table, acc, s);
  passTwo<kSignedOut>(out, acc, accLo, accHi, minMax, s);
}

}  // namespace

#define ZEMA_ELTWISE_SC_PASS                                                                                 \
  outBuf, scaleTable, accBuf, accLoBuf, accHiBuf, minMaxBuf, numInputs, width, height, inPitch, numPlanes, \
      outPitch, roundBits, satLow, satHigh, outMultiplier

#define ZEMA_ELTWISE_SC_MEMBERS(op, OP)                                                                      \
  void zema_eltwise_sc_##op##_uu_u8(ZEMA_ELTWISE_SC_ARGS) {                                                 \
    scKernel<PAIRING::UU, ELT_OP::OP, false>(inBuf, inBuf, ZEMA_ELTWISE_SC_PASS);                           \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_uu_s8(ZEMA_ELTWISE_SC_ARGS) {                                                 \
    scKernel<PAIRING::UU, ELT_OP::OP, true>(inBuf, inBuf, ZEMA_ELTWISE_SC_PASS);                            \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_ss_u8(ZEMA_ELTWISE_SC_ARGS) {                                                 \
    scKernel<PAIRING::SS, ELT_OP::OP, false>(inBuf, inBuf, ZEMA_ELTWISE_SC_PASS);                           \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_ss_s8(ZEMA_ELTWISE_SC_ARGS) {                                                 \
    scKernel<PAIRING::SS, ELT_OP::OP, true>(inBuf, inBuf, ZEMA_ELTWISE_SC_PASS);                            \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_us_u8(ZEMA_ELTWISE_SC_MIXED_ARGS) {                                           \
    scKernel<PAIRING::US, ELT_OP::OP, false>(inBuf1, inBuf2, ZEMA_ELTWISE_SC_PASS);                         \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_us_s8(ZEMA_ELTWISE_SC_MIXED_ARGS) {                                           \
    scKernel<PAIRING::US, ELT_OP::OP, true>(inBuf1, inBuf2, ZEMA_ELTWISE_SC_PASS);                          \
  }

ZEMA_ELTWISE_SC_MEMBERS(sum, SUM)
ZEMA_ELTWISE_SC_MEMBERS(max, MAX)
ZEMA_ELTWISE_SC_MEMBERS(prod, PROD)
