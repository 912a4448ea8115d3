// The batch-normalisation kernels' first pass on whole 32-bit words (the scale and bias, and the slope of the
// negative sums when the two 16-bit views are the words' halves), row by row, each in a plain form and an SSE2
// form that write the same words; the kernels run the SSE2 form where the compiler targets it, the tests run
// both.
//
// Scale and bias: sums(c) = x(c) x scale + bias, wrapped to 32 bits. The coprocessor runs it 16 elements a
// step (an even and an odd vector, multiplied by the scale, the bias added, reordered into element order and
// stored as two 8-word runs). Every lane is exact: an 8-bit value times a 16-bit scale plus a 32-bit bias stays
// below 2^33, and each stored word is its lane's low 32 bits, so the words are the 32-bit wrapping
// x x scale + bias in element order.
//
// Slope: every negative word w becomes the exact (w x slopeFactor) shifted by slopeShift (arithmetic right for a
// count below 0, left otherwise: the shift operation reads the signed 6-bit count -slopeShift), saturated to the
// int32 range: INT32_MIN or INT32_MAX where the exact value passes it, never a wrapped value. Sums of zero or
// more stay. The words whose slope saturates are the negative words below one bound per call (the slope is
// monotonic in the word), worked out once per call; every other word's value lies in the int32 range, so the
// low 32 bits of any wrapping computation of it are the value itself.
//
// The scale and the slope factor are 16-bit signed values (-32768..32767), as the kernels' arguments give them.
#ifndef ZEMA_BATCHNORM_STEPS_H
#define ZEMA_BATCHNORM_STEPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zema.h"

namespace zema {
namespace bn_steps {

inline ptrdiff_t offset32(uint32_t value) { return static_cast<ptrdiff_t>(static_cast<int32_t>(value)); }

// ---- Scale and bias ----

// n words of x x scale + bias from n input bytes (signed or unsigned); the compiler vectorises it.
template <bool kSigned>
void scale_bias_row_plain(const uint8_t *__restrict in, uint8_t *__restrict out, uint32_t n, int32_t bias,
                          int32_t scale) {
    using Elem = std::conditional_t<kSigned, int8_t, uint8_t>;
    const uint32_t b = static_cast<uint32_t>(bias);
    const uint32_t k = static_cast<uint32_t>(scale);
    for (uint32_t c = 0; c < n; ++c) {
        const uint32_t x = static_cast<uint32_t>(static_cast<int32_t>(static_cast<Elem>(in[c])));
        const uint32_t word = x * k + b;
        std::memcpy(out + 4u * c, &word, 4);
    }
}

// ---- Slope ----

// How a call's count acts on the products, worked out once per call.
enum class SLOPE_KIND { kLeft, kNarrow, kWide };

// A value held to the int32 range.
inline int32_t saturate32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// The exact slope of a word w (|w| <= 2^31): w x factor (at most 2^46 in magnitude) shifted right by
// `right` or left by `left`. A left shift holds the product to +-(2^31 + 1) first, which keeps it within 64 bits
// and keeps every product beyond the int32 range beyond it.
inline int64_t slope_exact(int64_t w, int32_t factor, SLOPE_KIND kind, int left, int right) {
    const int64_t p = w * factor;
    if (kind == SLOPE_KIND::kLeft) {
        constexpr int64_t kHold = (int64_t{1} << 31) + 1;
        const int64_t held = p > kHold ? kHold : (p < -kHold ? -kHold : p);
        return static_cast<int64_t>(static_cast<uint64_t>(held) << left);
    }
    return p >> right;
}

struct SLOPE {
    SLOPE_KIND kind;
    int32_t factor;     // -32768..32767
    int left;           // kLeft: the left shift, 0..31
    int right;          // kNarrow, kWide: the right shift, 1..32
    int32_t lowest;     // the lowest word whose slope fits the int32 range; the words below saturate
    int32_t saturated;  // what they become: INT32_MIN for a positive factor, INT32_MAX for a negative one
};

// The lowest negative word whose slope fits the int32 range (INT32_MIN when every word's does). With p = w x f
// scaled by 2^-right or 2^left, for a negative word w:
// - f > 0: the slope is negative and fits while w x f x 2^left >= -2^31 x 2^right, so the lowest word is
//   -floor(2^(31 + right) / (f x 2^left));
// - f < 0: the slope is positive and fits while |w| x |f| x 2^left < 2^31 x 2^right (right shifts: the floor stays
//   below 2^31 exactly then) or |w| x |f| x 2^left <= 2^31 - 1 (left shifts), so the lowest word is
//   -(ceil(2^(31 + right) / |f|) - 1), or -floor((2^31 - 1) / (|f| x 2^left));
// - right shifts of 16 or more never pass (|w x f| <= 2^46 < 2^47), nor does a right shift by s of a factor below
//   2^s in magnitude (a slope below 1, the usual case, worked out without a division).
inline int32_t slope_lowest(int32_t factor, SLOPE_KIND kind, int left, int right) {
    if (factor == 0 || (kind != SLOPE_KIND::kLeft && right >= 16)) return INT32_MIN;
    const int64_t magnitude = factor < 0 ? -static_cast<int64_t>(factor) : factor;
    if (kind != SLOPE_KIND::kLeft && magnitude < (int64_t{1} << right)) return INT32_MIN;
    int64_t lowest;
    if (kind == SLOPE_KIND::kLeft) {
        const int64_t scaled = magnitude << left;  // at most 2^46
        lowest = factor > 0 ? -((int64_t{1} << 31) / scaled) : -(((int64_t{1} << 31) - 1) / scaled);
    } else {
        const int64_t limit = int64_t{1} << (31 + right);  // at most 2^46
        lowest = factor > 0 ? -(limit / magnitude) : -((limit + magnitude - 1) / magnitude - 1);
    }
    return lowest < INT32_MIN ? INT32_MIN : static_cast<int32_t>(lowest);
}

// The highest positive word whose slope fits (INT32_MAX when every word's does): the slope of w with the factor
// f is that of -w with -f.
inline int32_t slope_highest(int32_t factor, SLOPE_KIND kind, int left, int right) {
    const int32_t mirrored = slope_lowest(-factor, kind, left, right);
    return mirrored == INT32_MIN ? INT32_MAX : -mirrored;
}

inline SLOPE slope_of(int32_t slopeFactor, int32_t slopeShift) {
    const int64_t count = sext<6>(-static_cast<int64_t>(slopeShift));
    SLOPE s{SLOPE_KIND::kLeft, slopeFactor, 0, 0, INT32_MIN, slopeFactor < 0 ? INT32_MAX : INT32_MIN};
    if (count >= 0) {
        s.left = static_cast<int>(count);
    } else {
        s.kind = count >= -8 ? SLOPE_KIND::kNarrow : SLOPE_KIND::kWide;
        s.right = static_cast<int>(-count);
    }
    s.lowest = slope_lowest(s.factor, s.kind, s.left, s.right);
    return s;
}

// The slope of one word: a negative word's exact slope saturated, any other word kept.
inline int32_t slope_word(int32_t w, const SLOPE &s) {
    return w >= 0 ? w : saturate32(slope_exact(w, s.factor, s.kind, s.left, s.right));
}

// n words of a row sloped in place, one at a time in 64-bit arithmetic.
inline void slope_row_plain(uint8_t *row, uint32_t n, const SLOPE &s) {
    for (uint32_t x = 0; x < n; ++x) {
        int32_t w;
        std::memcpy(&w, row + 4u * x, 4);
        const int32_t word = slope_word(w, s);
        std::memcpy(row + 4u * x, &word, 4);
    }
}

#if defined(__SSE2__)

// Four words of x x scale + bias from the int16 values x (in 8 lanes) and the scale in every int16 lane: the
// products are exact in 32 bits (|x| <= 255), formed from their low and high 16-bit halves, and the bias is
// added with a wrapping 32-bit add, the plain form's words.
struct SCALE_BIAS_SSE2 {
    __m128i scale, bias;
    SCALE_BIAS_SSE2(int32_t b, int32_t k)
        : scale(_mm_set1_epi16(static_cast<int16_t>(k))), bias(_mm_set1_epi32(b)) {}
};

// The 16 words of 16 input bytes, in element order.
template <bool kSigned>
ZEMA_ALWAYS_INLINE void scale_bias16_sse2(const uint8_t *in, __m128i words[4], const SCALE_BIAS_SSE2 &k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
    __m128i x0, x1;
    if (kSigned) {
        // Each byte into the high half of its int16 lane, then shifted down with its sign.
        x0 = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
        x1 = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
    } else {
        x0 = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
        x1 = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
    }
    const __m128i lo0 = _mm_mullo_epi16(x0, k.scale), hi0 = _mm_mulhi_epi16(x0, k.scale);
    const __m128i lo1 = _mm_mullo_epi16(x1, k.scale), hi1 = _mm_mulhi_epi16(x1, k.scale);
    words[0] = _mm_add_epi32(_mm_unpacklo_epi16(lo0, hi0), k.bias);
    words[1] = _mm_add_epi32(_mm_unpackhi_epi16(lo0, hi0), k.bias);
    words[2] = _mm_add_epi32(_mm_unpacklo_epi16(lo1, hi1), k.bias);
    words[3] = _mm_add_epi32(_mm_unpackhi_epi16(lo1, hi1), k.bias);
}

// The words of the first 16 x floor(n / 16) elements (the kernels pass a multiple of 16).
template <bool kSigned>
void scale_bias_row_sse2(const uint8_t *__restrict in, uint8_t *__restrict out, uint32_t n, int32_t bias,
                         int32_t scale) {
    const SCALE_BIAS_SSE2 k(bias, scale);
    for (uint32_t c = 0; c + 16u <= n; c += 16u) {
        __m128i w[4];
        scale_bias16_sse2<kSigned>(in + c, w, k);
        for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4u * c + 16u * i), w[i]);
    }
}

// The slope of four words in 32-bit lanes. A negative word w is hi x 2^16 + lo with lo its low 16 bits taken as
// a signed value (-32768..32767) and hi the high half of w + 2^15 (no wrap for a negative word; hi lies in
// -32768..0). With f the factor, A = hi x f and B = lo x f are exact in 32 bits (both at most 2^30 in magnitude)
// and p = w x f = A x 2^16 + B:
// - A is the pair product of w + 2^15's halves with (0, f), B the pair product of w's halves with (f, 0);
// - left by c (0..31): the low 32 bits of p << c are ((A << 16) + B) << c in wrapping 32-bit arithmetic;
// - right by s: floor(p / 2^s) is (A << (16 - s)) + (B >> s) for s <= 16, whose low 32 bits the wrapping 32-bit
//   arithmetic gives, and (A + (B >> 16)) >> (s - 16) for s >= 16 (the sum fits 32 bits), both as
//   ((A << l) + (B >> s1)) >> s2.
// Where the slope fits the int32 range those low 32 bits are the slope itself. kSat: some words of the call can
// pass the range; those below the call's bound take the saturated value instead. Negative words take the
// result, the others (whatever was computed for them) stay.
struct SLOPE_SSE2 {
    __m128i factorHigh, factorLow, half;  // (0, f) and (f, 0) per word, 2^15
    __m128i left, l, s1, s2;              // shift counts
    __m128i lowest, saturated;            // the words below `lowest` become `saturated`
    explicit SLOPE_SSE2(const SLOPE &s)
        : factorHigh(_mm_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(s.factor) << 16))),
          factorLow(_mm_set1_epi32(s.factor & 0xFFFF)), half(_mm_set1_epi32(0x8000)),
          left(_mm_cvtsi32_si128(s.left)), l(_mm_cvtsi32_si128(s.right <= 16 ? 16 - s.right : 0)),
          s1(_mm_cvtsi32_si128(s.right <= 16 ? s.right : 16)), s2(_mm_cvtsi32_si128(s.right <= 16 ? 0 : s.right - 16)),
          lowest(_mm_set1_epi32(s.lowest)), saturated(_mm_set1_epi32(s.saturated)) {}
};

template <SLOPE_KIND kKind, bool kSat>
ZEMA_ALWAYS_INLINE __m128i slope4_sse2(__m128i w, const SLOPE_SSE2 &k) {
    const __m128i a = _mm_madd_epi16(_mm_add_epi32(w, k.half), k.factorHigh);
    const __m128i b = _mm_madd_epi16(w, k.factorLow);
    __m128i v;
    if (kKind == SLOPE_KIND::kLeft) {
        v = _mm_sll_epi32(_mm_add_epi32(_mm_slli_epi32(a, 16), b), k.left);
    } else if (kKind == SLOPE_KIND::kNarrow) {
        v = _mm_add_epi32(_mm_sll_epi32(a, k.l), _mm_sra_epi32(b, k.s1));
    } else {
        v = _mm_sra_epi32(_mm_add_epi32(_mm_sll_epi32(a, k.l), _mm_sra_epi32(b, k.s1)), k.s2);
    }
    if (kSat) {
        const __m128i past = _mm_cmpgt_epi32(k.lowest, w);  // all ones where the slope passes the range
        v = _mm_or_si128(_mm_and_si128(past, k.saturated), _mm_andnot_si128(past, v));
    }
    const __m128i keep = _mm_srai_epi32(w, 31);  // all ones for a negative word
    return _mm_or_si128(_mm_and_si128(keep, v), _mm_andnot_si128(keep, w));
}

// Words c to n - 1 of a row sloped in place, four at a time (n - c a multiple of 4).
template <SLOPE_KIND kKind, bool kSat>
ZEMA_ALWAYS_INLINE void slope_span_sse2(uint8_t *row, uint32_t c, uint32_t n, const SLOPE_SSE2 &k) {
    for (; c + 4u <= n; c += 4u) {
        __m128i *at = reinterpret_cast<__m128i *>(row + 4u * c);
        _mm_storeu_si128(at, slope4_sse2<kKind, kSat>(_mm_loadu_si128(at), k));
    }
}

template <SLOPE_KIND kKind, bool kSat>
void slope_block_sse2_form(uint8_t *sums, uint32_t n, uint32_t height, uint32_t accPitch, const SLOPE_SSE2 &k) {
    for (uint32_t r = 0; r < height; ++r) slope_span_sse2<kKind, kSat>(sums + offset32(4u * r * accPitch), 0, n, k);
}

// A row of the slope members in one pass: each step's 16 sums sloped before they are stored, then the words
// from n16 to n8 (those the scale and bias does not write, whatever they hold) sloped where they are.
template <bool kSigned, SLOPE_KIND kKind, bool kSat>
ZEMA_ALWAYS_INLINE void scale_bias_slope_row_sse2(const uint8_t *__restrict in, uint8_t *__restrict out,
                                                  uint32_t n16, uint32_t n8, const SCALE_BIAS_SSE2 &sb,
                                                  const SLOPE_SSE2 &k) {
    uint32_t c = 0;
    for (; c + 16u <= n16; c += 16u) {
        __m128i w[4];
        scale_bias16_sse2<kSigned>(in + c, w, sb);
        for (int i = 0; i < 4; ++i) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 4u * c + 16u * i), slope4_sse2<kKind, kSat>(w[i], k));
        }
    }
    slope_span_sse2<kKind, true>(out, c, n8, k);
}

template <bool kSigned, SLOPE_KIND kKind, bool kSat>
void scale_bias_slope_block_sse2_form(const uint8_t *in, uint8_t *acc, uint32_t width, uint32_t height,
                                      uint32_t inPitch, uint32_t accPitch, const SCALE_BIAS_SSE2 &sb,
                                      const SLOPE_SSE2 &k) {
    const uint32_t n16 = width & ~15u;
    const uint32_t n8 = width & ~7u;
    for (uint32_t r = 0; r < height; ++r) {
        scale_bias_slope_row_sse2<kSigned, kKind, kSat>(in + offset32(r * inPitch), acc + offset32(4u * r * accPitch),
                                                        n16, n8, sb, k);
    }
}

#endif  // __SSE2__

// ---- Whole blocks, as the kernels run them ----
// Rows start at 32-bit offsets that wrap, as the address generator's do.

template <bool kSigned>
void scale_bias_block_plain(const uint8_t *in, uint8_t *acc, uint32_t width, uint32_t height, uint32_t inPitch,
                            uint32_t accPitch, int32_t bias, int32_t scale) {
    for (uint32_t r = 0; r < height; ++r) {
        scale_bias_row_plain<kSigned>(in + offset32(r * inPitch), acc + offset32(4u * r * accPitch), width & ~15u,
                                      bias, scale);
    }
}

// The slope of the first n words of every row (n a multiple of 8).
inline void slope_block_plain(uint8_t *sums, uint32_t n, uint32_t height, uint32_t accPitch, const SLOPE &s) {
    for (uint32_t r = 0; r < height; ++r) slope_row_plain(sums + offset32(4u * r * accPitch), n, s);
}

// The slope members' first pass in one pass over each row, which gives the words of the two passes (all rows'
// scale and bias, then all rows' slope) when no row's words are another row's and the input bytes are none of
// the words, all at offsets that do not wrap: every word is then computed from the input and its own prior
// value only, whichever pass order.
inline bool rows_apart(const uint8_t *in, const uint8_t *acc, uint32_t width, uint32_t height, uint32_t inPitch,
                       uint32_t accPitch) {
    if (height == 0 || width < 8u) return true;  // nothing read or written
    const uint64_t n16 = width & ~15u;
    const uint64_t n8 = width & ~7u;
    const uint64_t last = height - 1u;
    const uint64_t inSpan = last * inPitch + n16;          // bytes read
    const uint64_t accSpan = 4u * (last * accPitch + n8);  // bytes written
    if (inSpan > INT32_MAX || accSpan > INT32_MAX) return false;
    if (last > 0 && accPitch < n8) return false;
    const uintptr_t inAt = reinterpret_cast<uintptr_t>(in);
    const uintptr_t accAt = reinterpret_cast<uintptr_t>(acc);
    return inAt + inSpan <= accAt || accAt + accSpan <= inAt;
}

#if defined(__SSE2__)

template <bool kSigned>
void scale_bias_block_sse2(const uint8_t *in, uint8_t *acc, uint32_t width, uint32_t height, uint32_t inPitch,
                           uint32_t accPitch, int32_t bias, int32_t scale) {
    for (uint32_t r = 0; r < height; ++r) {
        scale_bias_row_sse2<kSigned>(in + offset32(r * inPitch), acc + offset32(4u * r * accPitch), width & ~15u,
                                     bias, scale);
    }
}

// Calls fn with the call's kind and saturation flag as compile-time constants (std::integral_constant values).
template <typename Fn>
void with_slope_form(SLOPE_KIND kind, bool sat, Fn &&fn) {
    using Narrow = std::integral_constant<SLOPE_KIND, SLOPE_KIND::kNarrow>;
    using Left = std::integral_constant<SLOPE_KIND, SLOPE_KIND::kLeft>;
    using Wide = std::integral_constant<SLOPE_KIND, SLOPE_KIND::kWide>;
    const auto withSat = [&](auto k) {
        if (sat) {
            fn(k, std::true_type{});
        } else {
            fn(k, std::false_type{});
        }
    };
    switch (kind) {
    case SLOPE_KIND::kNarrow: withSat(Narrow{}); break;
    case SLOPE_KIND::kLeft: withSat(Left{}); break;
    case SLOPE_KIND::kWide: withSat(Wide{}); break;
    }
}

// Whether some int32 word's slope passes the range.
inline bool slope_can_saturate(const SLOPE &s) { return s.lowest > INT32_MIN; }

inline void slope_block_sse2(uint8_t *sums, uint32_t n, uint32_t height, uint32_t accPitch, const SLOPE &s) {
    const SLOPE_SSE2 k(s);
    with_slope_form(s.kind, slope_can_saturate(s), [&](auto kind, auto sat) {
        slope_block_sse2_form<decltype(kind)::value, decltype(sat)::value>(sums, n, height, accPitch, k);
    });
}

// Sums that fit 16 bits. When every sum a call can make, x x scale + bias for x over the input type's range,
// lies in -32768..32767 (the extremes are those of the range's two ends), the sums are formed in 16-bit lanes
// (the low 16 bits of x x scale plus those of the bias: the sum's low 16 bits, which are the sum), and for a
// right shift s of 0 to 14 (count -s; s = 0 is the left shift by 0) the slope of every word is
// (w x g) >> s with g = f for a negative word and 2^s for the others: |w x g| <= 2^30, so the product is exact
// in 32 bits (no slope passes the int32 range), its shift is the word for g = 2^s, and its low and high 16-bit
// halves are those of the 16 x 16-bit product. The shift of the call, else -1.
inline int sums16_shift(int32_t bias, int32_t scale, bool isSigned, const SLOPE &s) {
    const int64_t xLow = isSigned ? -128 : 0;
    const int64_t xHigh = isSigned ? 127 : 255;
    const int64_t a = xLow * scale + bias;
    const int64_t b = xHigh * scale + bias;
    if ((a < b ? a : b) < -32768 || (a < b ? b : a) > 32767) return -1;
    if (s.kind == SLOPE_KIND::kLeft) return s.left == 0 ? 0 : -1;
    return s.right <= 14 ? s.right : -1;
}

// Words c to n - 1 of a row sloped in place by the call's kind (the words there may be any).
inline void slope_span_sse2_of(uint8_t *row, uint32_t c, uint32_t n, const SLOPE_SSE2 &k, SLOPE_KIND kind) {
    switch (kind) {
    case SLOPE_KIND::kNarrow: slope_span_sse2<SLOPE_KIND::kNarrow, true>(row, c, n, k); break;
    case SLOPE_KIND::kLeft: slope_span_sse2<SLOPE_KIND::kLeft, true>(row, c, n, k); break;
    case SLOPE_KIND::kWide: slope_span_sse2<SLOPE_KIND::kWide, true>(row, c, n, k); break;
    }
}

// Eight sums in 16-bit lanes sloped and stored as eight words.
ZEMA_ALWAYS_INLINE void slope8_sums16_sse2(__m128i w, uint8_t *out, __m128i delta, __m128i base, __m128i shift) {
    const __m128i g = _mm_add_epi16(_mm_and_si128(_mm_srai_epi16(w, 15), delta), base);
    const __m128i low = _mm_mullo_epi16(w, g);
    const __m128i high = _mm_mulhi_epi16(w, g);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_sra_epi32(_mm_unpacklo_epi16(low, high), shift));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16), _mm_sra_epi32(_mm_unpackhi_epi16(low, high), shift));
}

template <bool kSigned>
void scale_bias_slope_block_sums16_sse2(const uint8_t *in, uint8_t *acc, uint32_t width, uint32_t height,
                                        uint32_t inPitch, uint32_t accPitch, int32_t bias, int32_t scale,
                                        int32_t factor, int shift, const SLOPE &s) {
    const SLOPE_SSE2 k(s);  // the words between n16 and n8
    const __m128i scale16 = _mm_set1_epi16(static_cast<int16_t>(scale));
    const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(bias));
    const __m128i base = _mm_set1_epi16(static_cast<int16_t>(1 << shift));
    // f - 2^s in 16 bits: added back to 2^s with a wrapping add it is f.
    const __m128i delta = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(factor - (1 << shift))));
    const __m128i count = _mm_cvtsi32_si128(shift);
    const uint32_t n16 = width & ~15u;
    const uint32_t n8 = width & ~7u;
    for (uint32_t r = 0; r < height; ++r) {
        const uint8_t *row = in + offset32(r * inPitch);
        uint8_t *out = acc + offset32(4u * r * accPitch);
        for (uint32_t c = 0; c < n16; c += 16u) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + c));
            __m128i x0, x1;
            if (kSigned) {
                x0 = _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8);
                x1 = _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8);
            } else {
                x0 = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
                x1 = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
            }
            slope8_sums16_sse2(_mm_add_epi16(_mm_mullo_epi16(x0, scale16), bias16), out + 4u * c, delta, base, count);
            slope8_sums16_sse2(_mm_add_epi16(_mm_mullo_epi16(x1, scale16), bias16), out + 4u * c + 32u, delta, base,
                               count);
        }
        slope_span_sse2_of(out, n16, n8, k, s.kind);
    }
}

// allowSums16: whether the 16-bit form may be taken (the tests turn it off to run the 32-bit form on any block).
inline void scale_bias_slope_block_sse2(const uint8_t *in, uint8_t *acc, uint32_t width, uint32_t height,
                                        uint32_t inPitch, uint32_t accPitch, int32_t bias, int32_t scale,
                                        const SLOPE &s, bool isSigned, bool allowSums16 = true) {
    const int shift16 = allowSums16 ? sums16_shift(bias, scale, isSigned, s) : -1;
    if (shift16 >= 0) {
        if (isSigned) {
            scale_bias_slope_block_sums16_sse2<true>(in, acc, width, height, inPitch, accPitch, bias, scale, s.factor,
                                                     shift16, s);
        } else {
            scale_bias_slope_block_sums16_sse2<false>(in, acc, width, height, inPitch, accPitch, bias, scale,
                                                      s.factor, shift16, s);
        }
        return;
    }
    const SCALE_BIAS_SSE2 sb(bias, scale);
    const SLOPE_SSE2 k(s);
    // The saturating steps only where some sum of the call can take them: below the bound, or any where the
    // sums wrap (the last words of a row beyond 16 x floor(width / 16) always take them).
    const int64_t xLow = isSigned ? -128 : 0;
    const int64_t xHigh = isSigned ? 127 : 255;
    const int64_t a = xLow * scale + bias;
    const int64_t b = xHigh * scale + bias;
    const int64_t lowestSum = (a > INT32_MAX || b > INT32_MAX) ? INT32_MIN : (a < b ? a : b);
    with_slope_form(s.kind, s.lowest > lowestSum, [&](auto kind, auto sat) {
        constexpr SLOPE_KIND kKind = decltype(kind)::value;
        constexpr bool kSat = decltype(sat)::value;
        if (isSigned) {
            scale_bias_slope_block_sse2_form<true, kKind, kSat>(in, acc, width, height, inPitch, accPitch, sb, k);
        } else {
            scale_bias_slope_block_sse2_form<false, kKind, kSat>(in, acc, width, height, inPitch, accPitch, sb, k);
        }
    });
}

#endif  // __SSE2__

// The forms the kernels run: SSE2 where the compiler targets it, else the plain loops.
template <bool kSigned>
void scale_bias_block(const uint8_t *in, uint8_t *acc, uint32_t width, uint32_t height, uint32_t inPitch,
                      uint32_t accPitch, int32_t bias, int32_t scale) {
#if defined(__SSE2__)
    scale_bias_block_sse2<kSigned>(in, acc, width, height, inPitch, accPitch, bias, scale);
#else
    scale_bias_block_plain<kSigned>(in, acc, width, height, inPitch, accPitch, bias, scale);
#endif
}

inline void slope_block(uint8_t *sums, uint32_t n, uint32_t height, uint32_t accPitch, const SLOPE &s) {
#if defined(__SSE2__)
    slope_block_sse2(sums, n, height, accPitch, s);
#else
    slope_block_plain(sums, n, height, accPitch, s);
#endif
}

// The slope members' first pass on whole words: the scale and bias of every row, then the slope of every row.
template <bool kSigned>
void scale_bias_slope_block(const uint8_t *in, uint8_t *acc, uint32_t width, uint32_t height, uint32_t inPitch,
                            uint32_t accPitch, int32_t bias, int32_t scale, const SLOPE &s) {
#if defined(__SSE2__)
    if (rows_apart(in, acc, width, height, inPitch, accPitch)) {
        scale_bias_slope_block_sse2(in, acc, width, height, inPitch, accPitch, bias, scale, s, kSigned);
        return;
    }
#endif
    scale_bias_block<kSigned>(in, acc, width, height, inPitch, accPitch, bias, scale);
    slope_block(acc, width & ~7u, height, accPitch, s);
}

}  // namespace bn_steps
}  // namespace zema

#endif  // ZEMA_BATCHNORM_STEPS_H
