// Quantisation helpers. Scale computations are single precision, as the accelerator's library computes them;
// products and magnitudes that can leave 32 bits are computed in 64 bits.
#include "zarn_quant.h"

#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "zarn_devmem.h"
#include "zarn_printf.h"
#include "zema_avx2.h"

namespace {

// Keeps the low 32 bits of a 64-bit value.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

int32_t clampShiftCount(int32_t count) { return count < 0 ? 0 : (count > 63 ? 63 : count); }

// Integer margin factor: (margin + 100) / 100 in single precision, truncated (never below 0).
int64_t marginFactor(int32_t marginPct) {
  const int32_t k = ZARN_truncToInt32(static_cast<float>(static_cast<int64_t>(marginPct) + 100) / 100.0f);
  return k < 0 ? 0 : k;
}

int64_t absWide(int32_t value) { return value < 0 ? -static_cast<int64_t>(value) : value; }

int64_t maxMagnitude(int32_t minVal, int32_t maxVal) {
  const int64_t a = absWide(minVal);
  const int64_t b = absWide(maxVal);
  return a > b ? a : b;
}

// (int)(256 x x / top + 0.5) << shift8, the shift kept in 32 bits.
int32_t representedRange(float x, float top, int32_t shift8) {
  return low32(static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(ZARN_truncToInt32(256.0f * x / top + 0.5f)))
                                    << shift8));
}

// Block walk by runs of `count` consecutive elements: fn(offset of a run's first element).
template <typename Fn>
void walkRuns(uint16_t width, uint16_t height, uint16_t groupStep, int32_t rowStep, Fn fn) {
  for (int64_t r = 0; r < height; r++) {
    for (int64_t g = 0; g < width; g++) {
      fn(r * rowStep + g * groupStep);
    }
  }
}

// Extremes of a block in the order of the accumulators read as signed, or as unsigned through the sign bit
// flipped (v ^ 2^31 compared as signed orders v as unsigned); the extremes come back flipped the same way.
template <bool inSigned>
constexpr int32_t orderBias() {
  return inSigned ? 0 : INT32_MIN;
}

template <bool inSigned>
void minMaxRunPlain(const int32_t *p, int64_t n, int32_t *lo, int32_t *hi) {
  for (int64_t e = 0; e < n; e++) {
    const int32_t v = p[e] ^ orderBias<inSigned>();
    *lo = v < *lo ? v : *lo;
    *hi = v > *hi ? v : *hi;
  }
}

// Signed 32-bit lane minimum and maximum (SSE2 has no instruction for either).
inline __m128i sse2MinS32(__m128i a, __m128i b) {
  const __m128i aAbove = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(aAbove, b), _mm_andnot_si128(aAbove, a));
}
inline __m128i sse2MaxS32(__m128i a, __m128i b) {
  const __m128i aAbove = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(aAbove, a), _mm_andnot_si128(aAbove, b));
}

void foldLanes(__m128i vlo, __m128i vhi, int32_t *lo, int32_t *hi) {
  int32_t l[4], h[4];
  _mm_storeu_si128(reinterpret_cast<__m128i *>(l), vlo);
  _mm_storeu_si128(reinterpret_cast<__m128i *>(h), vhi);
  for (int32_t i = 0; i < 4; i++) {
    *lo = l[i] < *lo ? l[i] : *lo;
    *hi = h[i] > *hi ? h[i] : *hi;
  }
}

template <bool inSigned>
void minMaxBlockSse2(const int32_t *block, uint16_t count, uint16_t width, uint16_t height, uint16_t groupStep,
                     int32_t rowStep, int32_t *lo, int32_t *hi) {
  const __m128i bias = _mm_set1_epi32(orderBias<inSigned>());
  __m128i vlo = _mm_set1_epi32(INT32_MAX);
  __m128i vhi = _mm_set1_epi32(INT32_MIN);
  walkRuns(width, height, groupStep, rowStep, [&](int64_t base) {
    const int32_t *p = block + base;
    if (count < 4) {
      minMaxRunPlain<inSigned>(p, count, lo, hi);
      return;
    }
    for (int64_t e = 0; e < count; e += 4) {
      const int64_t at = e + 4 <= count ? e : count - 4;
      const __m128i v = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at)), bias);
      vlo = sse2MinS32(vlo, v);
      vhi = sse2MaxS32(vhi, v);
    }
  });
  foldLanes(vlo, vhi, lo, hi);
}

#if ZEMA_HAVE_AVX2_FORMS
template <bool inSigned>
ZEMA_AVX2 void minMaxBlockAvx2(const int32_t *block, uint16_t count, uint16_t width, uint16_t height,
                               uint16_t groupStep, int32_t rowStep, int32_t *lo, int32_t *hi) {
  const __m256i bias = _mm256_set1_epi32(orderBias<inSigned>());
  __m256i vlo = _mm256_set1_epi32(INT32_MAX);
  __m256i vhi = _mm256_set1_epi32(INT32_MIN);
  __m128i qlo = _mm_set1_epi32(INT32_MAX);
  __m128i qhi = _mm_set1_epi32(INT32_MIN);
  for (int64_t r = 0; r < height; r++) {
    for (int64_t g = 0; g < width; g++) {
    const int32_t *p = block + r * rowStep + g * groupStep;
    if (count < 4) {
      minMaxRunPlain<inSigned>(p, count, lo, hi);
    } else if (count < 8) {
      const __m128i b = _mm256_castsi256_si128(bias);
      const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), b);
      const __m128i z = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + count - 4)), b);
      qlo = _mm_min_epi32(qlo, _mm_min_epi32(a, z));
      qhi = _mm_max_epi32(qhi, _mm_max_epi32(a, z));
    } else {
      for (int64_t e = 0; e < count; e += 8) {
        const int64_t at = e + 8 <= count ? e : count - 8;
        const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + at)), bias);
        vlo = _mm256_min_epi32(vlo, v);
        vhi = _mm256_max_epi32(vhi, v);
      }
    }
    }
  }
  qlo = _mm_min_epi32(qlo, _mm_min_epi32(_mm256_castsi256_si128(vlo), _mm256_extracti128_si256(vlo, 1)));
  qhi = _mm_max_epi32(qhi, _mm_max_epi32(_mm256_castsi256_si128(vhi), _mm256_extracti128_si256(vhi, 1)));
  foldLanes(qlo, qhi, lo, hi);
}
#endif

template <bool inSigned>
void minMaxBlock(const int32_t *block, uint16_t count, uint16_t width, uint16_t height, uint16_t groupStep,
                 int32_t rowStep, int32_t *lo, int32_t *hi) {
  *lo = INT32_MAX;
  *hi = INT32_MIN;
#if ZEMA_HAVE_AVX2_FORMS
  if (zema::avx2_available()) {
    minMaxBlockAvx2<inSigned>(block, count, width, height, groupStep, rowStep, lo, hi);
    return;
  }
#endif
  minMaxBlockSse2<inSigned>(block, count, width, height, groupStep, rowStep, lo, hi);
}

// ---- Block passes over 32-bit accumulators: range and requantisation ----
//
// Both walk the block one run of `count` consecutive elements at a time, 8 elements per step in the 256-bit
// form, 4 in the SSE2 form, the rest one by one. A run's last partial step is taken again as a full step
// ending at the run's end where the run has one (its bytes and extremes come out the same).
//
// Requantisation in double: every sum becomes floor(v x k + c) clamped to 0..255, stored as that byte xor
// `flip` (0x80 gives the two's-complement byte of the value minus 128). The products and sums are exact in
// double for every 32-bit v (m x v and 2^(s-1) stay below 2^49, and the power-of-two rounding keeps at most
// 33 fraction bits up to 2^33); where the sum leaves 53 bits its magnitude already saturates, and with a
// shift beyond 33 it lies strictly between two integers, so the floor and the saturation match the 64-bit
// integer rules the callers state.
struct RequantLine {
  double k;      // scale: multiplier / 2^shift
  double c;      // rounding and offset: 0.5 (half up) plus 128 for signed outputs
  uint8_t flip;  // 0x80 for signed outputs
};

template <bool inSigned>
double accValue(int32_t v) {
  return inSigned ? static_cast<double>(v) : static_cast<double>(static_cast<uint32_t>(v));
}

template <bool inSigned>
void requantRunPlain(const int32_t *acc, uint8_t *out, int64_t n, const RequantLine &q) {
  for (int64_t e = 0; e < n; e++) {
    double z = accValue<inSigned>(acc[e]) * q.k + q.c;
    z = z < 0.0 ? 0.0 : (z > 255.0 ? 255.0 : z);
    out[e] = static_cast<uint8_t>(static_cast<int32_t>(z) ^ q.flip);
  }
}

// Four 32-bit lanes as two pairs of doubles (unsigned lanes: biased into int32, converted, the bias added back).
template <bool inSigned>
inline void sse2ToDoubles(__m128i v, __m128d *lo, __m128d *hi) {
  if (!inSigned) v = _mm_xor_si128(v, _mm_set1_epi32(INT32_MIN));
  *lo = _mm_cvtepi32_pd(v);
  *hi = _mm_cvtepi32_pd(_mm_shuffle_epi32(v, _MM_SHUFFLE(3, 2, 3, 2)));
  if (!inSigned) {
    *lo = _mm_add_pd(*lo, _mm_set1_pd(2147483648.0));
    *hi = _mm_add_pd(*hi, _mm_set1_pd(2147483648.0));
  }
}

// floor(d x k + c) clamped to 0..255 for two lanes, as int32 in the low half.
inline __m128i sse2Requant2(__m128d d, __m128d k, __m128d c) {
  __m128d z = _mm_add_pd(_mm_mul_pd(d, k), c);
  z = _mm_min_pd(_mm_max_pd(z, _mm_setzero_pd()), _mm_set1_pd(255.0));
  return _mm_cvttpd_epi32(z);
}

template <bool inSigned>
void requantStepSse2(const int32_t *acc, uint8_t *out, __m128d k, __m128d c, __m128i flip) {
  __m128d lo, hi;
  sse2ToDoubles<inSigned>(_mm_loadu_si128(reinterpret_cast<const __m128i *>(acc)), &lo, &hi);
  const __m128i w = _mm_unpacklo_epi64(sse2Requant2(lo, k, c), sse2Requant2(hi, k, c));
  const __m128i words = _mm_packs_epi32(w, w);
  const int32_t bytes = _mm_cvtsi128_si32(_mm_xor_si128(_mm_packus_epi16(words, words), flip));
  std::memcpy(out, &bytes, 4);
}

template <bool inSigned>
void requantRunSse2(const int32_t *acc, uint8_t *out, int64_t n, const RequantLine &q) {
  if (n < 4) {
    requantRunPlain<inSigned>(acc, out, n, q);
    return;
  }
  const __m128d k = _mm_set1_pd(q.k);
  const __m128d c = _mm_set1_pd(q.c);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(q.flip));
  for (int64_t e = 0; e + 4 <= n; e += 4) requantStepSse2<inSigned>(acc + e, out + e, k, c, flip);
  if (n % 4 != 0) requantStepSse2<inSigned>(acc + n - 4, out + n - 4, k, c, flip);
}

#if ZEMA_HAVE_AVX2_FORMS
template <bool inSigned>
ZEMA_AVX2_INLINE void requantStepAvx2(const int32_t *acc, uint8_t *out, __m256d k, __m256d c, __m128i flip) {
  __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(acc));
  if (!inSigned) v = _mm256_xor_si256(v, _mm256_set1_epi32(INT32_MIN));
  __m256d lo = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v));
  __m256d hi = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1));
  if (!inSigned) {
    lo = _mm256_add_pd(lo, _mm256_set1_pd(2147483648.0));
    hi = _mm256_add_pd(hi, _mm256_set1_pd(2147483648.0));
  }
  const __m256d zero = _mm256_setzero_pd();
  const __m256d top = _mm256_set1_pd(255.0);
  lo = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(_mm256_mul_pd(lo, k), c), zero), top);
  hi = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(_mm256_mul_pd(hi, k), c), zero), top);
  const __m128i words = _mm_packs_epi32(_mm256_cvttpd_epi32(lo), _mm256_cvttpd_epi32(hi));
  _mm_storel_epi64(reinterpret_cast<__m128i *>(out), _mm_xor_si128(_mm_packus_epi16(words, words), flip));
}

template <bool inSigned>
ZEMA_AVX2 void requantRunAvx2(const int32_t *acc, uint8_t *out, int64_t n, const RequantLine &q) {
  if (n < 8) {
    requantRunSse2<inSigned>(acc, out, n, q);
    return;
  }
  const __m256d k = _mm256_set1_pd(q.k);
  const __m256d c = _mm256_set1_pd(q.c);
  const __m128i flip = _mm_set1_epi8(static_cast<char>(q.flip));
  for (int64_t e = 0; e + 8 <= n; e += 8) requantStepAvx2<inSigned>(acc + e, out + e, k, c, flip);
  if (n % 8 != 0) requantStepAvx2<inSigned>(acc + n - 8, out + n - 8, k, c, flip);
}
#endif

template <bool inSigned>
void requantBlock(const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width, uint16_t height,
                  uint16_t groupStep, int32_t rowStep, const RequantLine &q) {
  void (*run)(const int32_t *, uint8_t *, int64_t, const RequantLine &) = requantRunSse2<inSigned>;
#if ZEMA_HAVE_AVX2_FORMS
  if (zema::avx2_available()) run = requantRunAvx2<inSigned>;
#endif
  walkRuns(width, height, groupStep, rowStep, [&](int64_t base) { run(acc + base, out + base, count, q); });
}

} // namespace

int32_t ZARN_truncToInt32(float value) {
  if (!std::isfinite(value) || value >= 2147483648.0f || value < -2147483648.0f) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

int32_t ZARN_truncToInt32(double value) {
  // Values in (-2^31 - 1, -2^31] truncate to -2^31 as well.
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

int32_t ZARN_shiftLeftS32(int64_t value, int32_t count) {
  return low32(static_cast<int64_t>(static_cast<uint64_t>(value) << clampShiftCount(count)));
}

int32_t ZARN_shiftRightS32(int64_t value, int32_t count) { return low32(value >> clampShiftCount(count)); }

void ZARN_rangeHook(int32_t, int32_t) {}

int32_t ZARN_outQByStyle(int32_t a, int32_t b, int32_t quantStyle, int32_t c) {
  if (quantStyle == ZARN_quantStyleP2Dynamic) {
    const int64_t q = static_cast<int64_t>(a) + b - c;
    return q < ZARN_minQ || q > ZARN_maxQ ? ZARN_qInvalid : static_cast<int32_t>(q);
  }
  if (quantStyle != ZARN_quantStyleDynamic) {
    return 0;
  }
  if (c == 0) {
    return 1;
  }
  const int64_t value = (static_cast<int64_t>(a) * b + (c >> 1)) / c;
  return value <= 0 ? 1 : (value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value));
}

void ZARN_printOutQRefused(int32_t layerIndex, int32_t a, int32_t b, int32_t c) {
  // A term that is itself no Q (an input's Q that left the window) gives no value to print.
  if (a == ZARN_qInvalid || b == ZARN_qInvalid) {
    ZARN_printf("\nZARN layer %d: no output Q: a Q it is computed from lies outside %d..%d: the layer's values have "
                "no meaning\n",
                layerIndex, ZARN_minQ, ZARN_maxQ);
    return;
  }
  ZARN_printf("\nZARN layer %d: output Q %d + %d - %d = %lld lies outside %d..%d: the layer's values have no "
              "meaning\n",
              layerIndex, a, b, c, static_cast<long long>(static_cast<int64_t>(a) + b - c), ZARN_minQ, ZARN_maxQ);
}

void ZARN_printOutQ(int32_t q) {
  if (q != ZARN_qInvalid) {
    ZARN_printf(" Out Q : %8d , ", q);
  }
}

int32_t ZARN_updateOutQ(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                        int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst, int32_t pctLater) {
  const int32_t q = ZARN_outQByStyle(a, b, quantStyle, c);
  const float w = static_cast<float>(frameIndex <= 9 ? pctFirst : pctLater) / 100.0f;
  sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t minStep = ZARN_truncToInt32(w * static_cast<float>(static_cast<int64_t>(newMin) - out->minVal));
  const int32_t maxStep = ZARN_truncToInt32(w * static_cast<float>(static_cast<int64_t>(newMax) - out->maxVal));
  out->minVal = low32(static_cast<int64_t>(out->minVal) + minStep);
  out->maxVal = low32(static_cast<int64_t>(out->maxVal) + maxStep);
  out->dataQ = q;
  ZARN_printOutQ(q);
  return q;
}

// The range a scale is computed from, after the margin factor, never lies below the floor: the multiplier
// then fits 16 bits (255 / 256 x 65536 = 65280, 127 / 128 x 65536 = 65024) and a range of 0, which an
// uncalibrated network holds, has a defined scale.
static int64_t floorRange(int64_t r, int32_t floor) { return r < floor ? floor : r; }

int32_t ZARN_outScaleU8(int32_t, uint32_t range, int32_t *multiplier, int32_t *shift, int32_t marginPct) {
  const int64_t r = floorRange(static_cast<int64_t>(range) * marginFactor(marginPct), ZARN_minScaleRangeU8);
  const int32_t shift8 = r > 0x7FFFFE ? 8 : 0;
  const float x = static_cast<float>(r >> shift8);
  *multiplier = ZARN_truncToInt32(255.0f / x * 65536.0f + 0.5f);
  *shift = shift8 + 16;
  return representedRange(x, 255.0f, shift8);
}

int32_t ZARN_outScaleS8(int32_t minVal, int32_t maxVal, int32_t *multiplier, int32_t *shift, int32_t marginPct) {
  const int64_t r = floorRange(marginFactor(marginPct) * maxMagnitude(minVal, maxVal), ZARN_minScaleRangeS8);
  const int32_t shift8 = r > 0x3FFFFE ? 8 : 0;
  const float x = static_cast<float>(r >> shift8);
  *multiplier = ZARN_truncToInt32(127.0f / x * 65536.0f + 0.5f);
  *shift = shift8 + 16;
  return representedRange(x, 127.0f, shift8);
}

void ZARN_findMinMaxU32(const int32_t *block, uint16_t count, uint16_t width, uint16_t height, uint16_t groupStep,
                        int32_t rowStep, uint32_t *minVal, uint32_t *maxVal) {
  int32_t lo = 0, hi = 0;
  minMaxBlock<false>(block, count, width, height, groupStep, rowStep, &lo, &hi);
  *minVal = static_cast<uint32_t>(lo ^ orderBias<false>());
  *maxVal = static_cast<uint32_t>(hi ^ orderBias<false>());
}

void ZARN_findMinMaxS32(const int32_t *block, uint16_t count, uint16_t width, uint16_t height, uint16_t groupStep,
                        int32_t rowStep, int32_t *minVal, int32_t *maxVal) {
  minMaxBlock<true>(block, count, width, height, groupStep, rowStep, minVal, maxVal);
}

int32_t ZARN_requantU8(const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width, uint16_t height,
                       uint16_t groupStep, int32_t rowStep, int32_t, uint32_t range, int32_t marginPct) {
  int64_t r = floorRange(static_cast<int64_t>(range) * marginFactor(marginPct), ZARN_minScaleRangeU8);
  int32_t shift8 = 0;
  if (r > 0x7FFFFE) {
    r >>= 8;
    shift8 = 8;
  }
  const float x = static_cast<float>(r);
  const int32_t m = ZARN_truncToInt32(255.0f / x * 65536.0f + 0.5f);
  // (m x v + 2^(s - 1)) >> s saturated to 0..255, v taken as unsigned.
  const RequantLine q = {std::ldexp(static_cast<double>(m), -(shift8 + 16)), 0.5, 0};
  requantBlock<false>(acc, out, count, width, height, groupStep, rowStep, q);
  return representedRange(x, 255.0f, shift8);
}

int32_t ZARN_requantS8(const int32_t *acc, int8_t *out, uint16_t count, uint16_t width, uint16_t height,
                       uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal, int32_t marginPct) {
  int64_t r = floorRange(marginFactor(marginPct) * maxMagnitude(minVal, maxVal), ZARN_minScaleRangeS8);
  int32_t shift8 = 0;
  if (r >= 0x3FFFFF) {
    r >>= 8;
    shift8 = 8;
  }
  const float x = static_cast<float>(r);
  const int32_t m = ZARN_truncToInt32(127.0f / x * 65536.0f + 0.5f);
  // (m x v + 2^(s - 1)) >> s saturated to -128..127: computed 128 higher and saturated to 0..255.
  const RequantLine q = {std::ldexp(static_cast<double>(m), -(shift8 + 16)), 128.5, 0x80};
  requantBlock<true>(acc, reinterpret_cast<uint8_t *>(out), count, width, height, groupStep, rowStep, q);
  return representedRange(x, 127.0f, shift8);
}

namespace {

// (v + 2^(shift - 1)) >> shift (v itself at shift 0) as a requantisation line; a 32-bit value by 2^63 or
// more rounds to 0.
RequantLine pow2Line(int32_t shift, bool outSigned) {
  const double k = shift > 62 ? 0.0 : std::ldexp(1.0, -shift);
  const double half = shift > 0 ? 0.5 : 0.0;
  return {k, outSigned ? half + 128.0 : half, static_cast<uint8_t>(outSigned ? 0x80 : 0)};
}

int32_t pow2ShiftOf(int64_t r, int32_t floor, int32_t bits) {
  const int32_t s = ZARN_ceilLog2(static_cast<uint64_t>(floorRange(r, floor))) - bits;
  return s < 0 ? 0 : s;
}

// The kernels' multiplier and shift for a power-of-two shift c (see ZARN_outScalePow2U8).
int32_t kernelScale(int32_t c, int32_t *multiplier, int32_t *shift) {
  const int32_t s = c < 15 ? 15 : (c > 33 ? 33 : c);
  *shift = s;
  *multiplier = s > c ? (1 << (s - c)) : 1;
  return c;
}

} // namespace

int32_t ZARN_ceilLog2(uint64_t value) {
  if (value <= 1) {
    return 0;
  }
  int32_t bits = 0;
  for (uint64_t v = value - 1; v != 0; v >>= 1) {
    bits++;
  }
  return bits;
}

int32_t ZARN_pow2Shift(int32_t, uint32_t range, int32_t marginPct) {
  return pow2ShiftOf(static_cast<int64_t>(range) * marginFactor(marginPct), ZARN_minScaleRangeU8, 8);
}

int32_t ZARN_pow2ShiftS8(int32_t minVal, int32_t maxVal, int32_t marginPct) {
  return pow2ShiftOf(marginFactor(marginPct) * maxMagnitude(minVal, maxVal), ZARN_minScaleRangeS8, 7);
}

int32_t ZARN_requantPow2U8(const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t, uint32_t range, int32_t marginPct) {
  const int32_t shift = ZARN_pow2Shift(0, range, marginPct);
  requantBlock<false>(acc, out, count, width, height, groupStep, rowStep, pow2Line(shift, false));
  return shift;
}

int32_t ZARN_requantPow2S8(const int32_t *acc, int8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal, int32_t marginPct) {
  const int32_t shift = ZARN_pow2ShiftS8(minVal, maxVal, marginPct);
  requantBlock<true>(acc, reinterpret_cast<uint8_t *>(out), count, width, height, groupStep, rowStep,
                     pow2Line(shift, true));
  return shift;
}

int32_t ZARN_outScalePow2U8(int32_t, uint32_t range, int32_t *multiplier, int32_t *shift, int32_t marginPct) {
  return kernelScale(ZARN_pow2Shift(0, range, marginPct), multiplier, shift);
}

int32_t ZARN_outScalePow2S8(int32_t minVal, int32_t maxVal, int32_t *multiplier, int32_t *shift, int32_t marginPct) {
  return kernelScale(ZARN_pow2ShiftS8(minVal, maxVal, marginPct), multiplier, shift);
}

int32_t ZARN_outScaleByStyleU8(int32_t quantStyle, uint32_t range, int32_t *multiplier, int32_t *shift,
                               int32_t marginPct) {
  return quantStyle == ZARN_quantStyleP2Dynamic ? ZARN_outScalePow2U8(0, range, multiplier, shift, marginPct)
                                                : ZARN_outScaleU8(0, range, multiplier, shift, marginPct);
}

int32_t ZARN_outScaleByStyleS8(int32_t quantStyle, int32_t minVal, int32_t maxVal, int32_t *multiplier,
                               int32_t *shift, int32_t marginPct) {
  return quantStyle == ZARN_quantStyleP2Dynamic ? ZARN_outScalePow2S8(minVal, maxVal, multiplier, shift, marginPct)
                                                : ZARN_outScaleS8(minVal, maxVal, multiplier, shift, marginPct);
}

int32_t ZARN_requantByStyleU8(int32_t quantStyle, const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width,
                              uint16_t height, uint16_t groupStep, int32_t rowStep, uint32_t range, int32_t marginPct) {
  return quantStyle == ZARN_quantStyleP2Dynamic
             ? ZARN_requantPow2U8(acc, out, count, width, height, groupStep, rowStep, 0, range, marginPct)
             : ZARN_requantU8(acc, out, count, width, height, groupStep, rowStep, 0, range, marginPct);
}

int32_t ZARN_requantByStyleS8(int32_t quantStyle, const int32_t *acc, int8_t *out, uint16_t count, uint16_t width,
                              uint16_t height, uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal,
                              int32_t marginPct) {
  return quantStyle == ZARN_quantStyleP2Dynamic
             ? ZARN_requantPow2S8(acc, out, count, width, height, groupStep, rowStep, minVal, maxVal, marginPct)
             : ZARN_requantS8(acc, out, count, width, height, groupStep, rowStep, minVal, maxVal, marginPct);
}

namespace {

int32_t termOrRefuse(__int128 value, int32_t *term) {
  if (value < INT32_MIN || value > INT32_MAX) {
    *term = 0;
    return 1;
  }
  *term = static_cast<int32_t>(value);
  return 0;
}

} // namespace

int32_t ZARN_biasTerm(int32_t bias, int64_t factor, int32_t *term) {
  // |bias x factor| < 2^94: exact in 128 bits; the arithmetic shift is the floor.
  return termOrRefuse((static_cast<__int128>(bias) * factor + 128) >> 8, term);
}

int32_t ZARN_biasTermPow2(int32_t bias, int32_t inQ, int32_t *term) {
  if (bias == 0) {
    *term = 0;
    return 0;
  }
  if (inQ >= 8) {
    // A non-zero bias times 2^32 or more never fits; below, the product is below 2^63.
    const int64_t up = static_cast<int64_t>(inQ) - 8;
    if (up >= 32) {
      *term = 0;
      return 1;
    }
    return termOrRefuse(static_cast<int64_t>(bias) * (int64_t{1} << up), term);
  }
  // 8 - inQ >= 32: bias + 2^(7 - inQ) lies in [0, 2^(8 - inQ)) for every int32 bias, so the term is 0.
  const int64_t down = 8 - static_cast<int64_t>(inQ);
  if (down >= 32) {
    *term = 0;
    return 0;
  }
  return termOrRefuse((static_cast<int64_t>(bias) + (int64_t{1} << (down - 1))) >> down, term);
}

int32_t ZARN_biasTermScaled(const zarnBiasScale_t *scale, int32_t bias, int32_t *term) {
  return scale->pow2 != 0 ? ZARN_biasTermPow2(bias, scale->inQ, term) : ZARN_biasTerm(bias, scale->factor, term);
}

int32_t ZARN_checkBiasTerms(const char *layerType, int32_t layerIndex, const zarnBiasScale_t *scale,
                            const int16_t *bias, int32_t count) {
  for (int32_t c = 0; bias != nullptr && c < count; c++) {
    int32_t term = 0;
    if (ZARN_biasTermScaled(scale, bias[c], &term) == 0) {
      continue;
    }
    if (scale->pow2 != 0) {
      ZARN_printf("\nZARN %s layer %d, channel %d: bias term %d x 2^(%d - 8) does not fit the 32-bit accumulator\n",
                  layerType, layerIndex, c, bias[c], scale->inQ);
    } else {
      ZARN_printf("\nZARN %s layer %d, channel %d: bias term (%d x %lld + 128) >> 8 does not fit the 32-bit "
                  "accumulator\n",
                  layerType, layerIndex, c, bias[c], static_cast<long long>(scale->factor));
    }
    return 1;
  }
  return 0;
}

int32_t ZARN_checkBiasBuffer(const char *layerType, int32_t layerIndex, const zarnBiasScale_t *scale,
                             uint32_t biasHandle, int32_t channels) {
  const size_t stored = ZARN_devMemSize(biasHandle) / sizeof(int16_t);
  const size_t wanted = channels > 0 ? static_cast<size_t>(channels) : 0;
  return ZARN_checkBiasTerms(layerType, layerIndex, scale, static_cast<const int16_t *>(ZARN_devMemResolve(biasHandle)),
                             static_cast<int32_t>(stored < wanted ? stored : wanted));
}
