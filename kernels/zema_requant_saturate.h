// The saturating requantise step shared by the convolution and depthwise requantise kernels: a 32-bit sum is
// clamped towards where the output bounds saturate before it is multiplied by the 16-bit factor, so the product
// (formed from the sum's 16-bit halves, see zema::requant_product) never wraps the 40-bit lanes and a sum far
// beyond the output range gives the saturated byte, as the plain computation does.
#ifndef ZEMA_REQUANT_SATURATE_H
#define ZEMA_REQUANT_SATURATE_H

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zema_avx2.h"
#include "zema_sse2_int32.h"

#include "zema.h"
#include "zema_kernel_common.h"

namespace zema {

// Sums outside [low, high] requantise to a saturation bound whatever their exact product with the factor:
// for the requantise step below, every S <= low gives round(S x F, shift) <= lo and every S >= high gives
// round(S x F, shift) >= hi. A sum clamped to these bounds before the product therefore gives the same byte,
// and its product stays near the bounds shifted up (far inside 40 bits for 8-bit outputs and shifts up to 24),
// so a sum far beyond the range saturates instead of wrapping. Worked out once per kernel call (scalar code);
// both bounds lie within the int32 range. A factor of 0, or bounds lo > hi, clamp nothing.
struct REQUANT_BOUNDS {
    int64_t low;
    int64_t high;
};
inline REQUANT_BOUNDS requant_bounds(int32_t shift, int32_t lo, int32_t hi, int64_t factor) {
    REQUANT_BOUNDS b{INT32_MIN, INT32_MAX};
    if (factor <= 0 || lo > hi) return b;
    const int s = shift <= 0 ? 0 : (shift > 63 ? 63 : shift);
    const __int128 half = s > 0 ? (static_cast<__int128>(1) << (s - 1)) : 0;
    const __int128 f = factor;
    // high = ceil((hi x 2^s - half) / F), low = floor((lo x 2^s - half) / F).
    const __int128 top = static_cast<__int128>(hi) * (static_cast<__int128>(1) << s) - half;
    const __int128 bottom = static_cast<__int128>(lo) * (static_cast<__int128>(1) << s) - half;
    __int128 high = top / f;
    if (high * f < top) high += 1;
    __int128 low = bottom / f;
    if (low * f > bottom) low -= 1;
    if (high < INT32_MIN) high = INT32_MIN;
    if (high > INT32_MAX) high = INT32_MAX;
    if (low < INT32_MIN) low = INT32_MIN;
    if (low > INT32_MAX) low = INT32_MAX;
    b.low = static_cast<int64_t>(low);
    b.high = static_cast<int64_t>(high);
    return b;
}

// The vectors a saturating requantise step works with: the bounds of the sums' high halves, the factor and
// the shift count of the high product.
struct REQUANT_CONSTS {
    VREG highMin;
    VREG highMax;
    VREG factor;
    VREG sixteen;
};
// The high half H of a sum S = H x 65536 + L (L in 0..65535) is clamped to [(low >> 16) - 1, (high >> 16) + 1]:
// every H above that range has S > high and every H below it S < low, before and after the clamp, so the byte is
// unchanged; the clamped high product stays far inside its 24 bits (for the layers' 8-bit bounds and shifts up
// to 24, |H x F| < 2^18), so nothing wraps. Without clamp bounds (INT32_MIN, INT32_MAX) the clamp changes nothing.
inline void requant_consts(REQUANT_CONSTS& k, int32_t shift, int32_t lo, int32_t hi, int64_t factor) {
    const REQUANT_BOUNDS b = requant_bounds(shift, lo, hi, factor);
    k.highMin = vbroadcast((b.low >> 16) - 1);
    k.highMax = vbroadcast((b.high >> 16) + 1);
    k.factor = vbroadcast(factor);
    k.sixteen = vbroadcast(16);
}

// S x F from the signed high and unsigned low 16-bit halves of S (as loaded through the kernels' half views),
// the high half first clamped to the bounds above (33-bit compares); see zema::requant_product.
// Written as one loop over the lanes: the same operations in the same order (vmax, vmin, the two products, the
// shift and the add, each with its own wraps) without the intermediate values.
inline VREG requant_product_saturating(const VREG& high, const VREG& low, const REQUANT_CONSTS& k) {
    VREG out;
    for (int i = 0; i < 8; ++i) {
        const int64_t h = lane_min33(lane_max33(high.lanes[i], k.highMin.lanes[i]), k.highMax.lanes[i]);
        out.lanes[i] = requant_product_lane(h, low.lanes[i], k.factor.lanes[i], k.sixteen.lanes[i]);
    }
    return out;
}

// The same step on one sum, in scalar arithmetic that gives the lanes' value exactly when the clamped high half
// times the factor stays below 2^22 in magnitude (requant_lanes_exact): then the shifted high product is
// H x F x 65536 without a 40-bit wrap, the lanes hold (H x 65536 + L) x F (below 2^38 + 2^32), and the rounded
// value is below 2^39 as well, so no wrap happens before or after the rounding, for any shift.
struct REQUANT_SCALARS {
    int64_t highMin;
    int64_t highMax;
    int64_t factor;
    uint64_t half;  // the rounding addend of the shift (0 for no shift)
    int shift;      // 0..63
    int32_t lo;
    int32_t hi;
};
inline REQUANT_SCALARS requant_scalars(const REQUANT_CONSTS& k, int32_t shift, int32_t lo, int32_t hi) {
    REQUANT_SCALARS q;
    q.highMin = k.highMin.lanes[0];
    q.highMax = k.highMax.lanes[0];
    q.factor = k.factor.lanes[0];
    q.shift = shift <= 0 ? 0 : (shift > 63 ? 63 : shift);
    q.half = q.shift > 0 ? uint64_t{1} << (q.shift - 1) : 0;
    q.lo = lo;
    q.hi = hi;
    return q;
}
// True when every 16-bit high half, once clamped, gives |H x F| < 2^22 (and the factor is a 17-bit operand
// taken as it is): the condition under which requant_byte equals the lanes' result.
inline bool requant_lanes_exact(const REQUANT_SCALARS& q) {
    if (q.factor < 0 || q.factor > 65535) return false;
    // The clamp is max then min: H in -32768..32767 ends in [hLow, hHigh].
    const int64_t maxed0 = q.highMin > -32768 ? q.highMin : -32768;
    const int64_t maxed1 = q.highMin > 32767 ? q.highMin : 32767;
    const int64_t hLow = maxed0 < q.highMax ? maxed0 : q.highMax;
    const int64_t hHigh = maxed1 < q.highMax ? maxed1 : q.highMax;
    const int64_t m = (hLow < 0 ? -hLow : hLow) > (hHigh < 0 ? -hHigh : hHigh) ? (hLow < 0 ? -hLow : hLow)
                                                                                 : (hHigh < 0 ? -hHigh : hHigh);
    return m * q.factor < (int64_t{1} << 22);
}
// The byte of one sum from its high half (signed) and low half (unsigned).
ZEMA_ALWAYS_INLINE uint8_t requant_byte(int32_t high, int32_t low, const REQUANT_SCALARS& q) {
    int64_t h = high > q.highMin ? high : q.highMin;
    h = h < q.highMax ? h : q.highMax;
    const int64_t v = (h * 65536 + low) * q.factor;
    const int64_t r = static_cast<int64_t>(static_cast<uint64_t>(v) + q.half) >> q.shift;
    return static_cast<uint8_t>(r >= q.hi ? q.hi : (r < q.lo ? q.lo : r));
}

// The same bytes, a line of 16-pixel steps at a time, in double arithmetic: the form the convolution requantise
// runs where requant_lanes_exact holds, the bounds are in order and the sums are whole 32-bit words whose
// halves are the ones the step reads. Exact by construction:
// - the clamp of the high half H to [highMin, highMax] is done on the word's upper 16-bit half; highMin lies in
//   -32769..32766 and highMax in -32767..32768 (requant_bounds keeps low and high inside int32), so clamping to
//   their values saturated to int16 gives the same H' for every int16 H, and S' = H' x 65536 + L fits int32;
// - under requant_lanes_exact |S' x F| < 2^38 + 2^32 < 2^39, so S' x (F x 2^-s) is exact in a double (an
//   integer below 2^39 scaled by a power of two);
// - with lo <= hi, the byte r >= hi ? hi : max(r, lo) is floor(min(max(y, lo), hi)) for y the exact quotient
//   (S' x F + half) / 2^s (floor is monotone and lo and hi are integers), and the clamped value lies in int16
//   range, so its truncation fits int32.
// Two ways to the floor:
// - shifts up to 37 (biased): y - lo = S' x (F x 2^-s) + (half - lo x 2^s) x 2^-s is formed in one exact add
//   (the numerator S' x F + half - lo x 2^s stays below 2^39 + 2^36 + 2^52 < 2^53), clamped to [0, hi - lo] and
//   truncated, which for a value >= 0 is the floor; lo is added back to the integer;
// - larger shifts: y = S' x (F x 2^-s) + 0.5 is exact while the numerator S' x F + 2^(s-1) stays below 2^53, so
//   for s <= 48; beyond, the true quotient's floor is 0 (the numerator lies in 0..2^s), as it is with s = 48. The
//   value clamped to [lo, hi] is truncated and made the floor by subtracting 1 where the truncation exceeds it.
// The extremes of lane i take words i of the even and the odd sums of every step; the caller starts them at
// INT32_MAX and 0 and has at least one step (the kernel's start value then never shows).
//
// Where the processor has AVX2 the line may also go in 32-bit integers (`narrow`), exact by construction too: a
// sum S clamped to [low, high] of requant_bounds gives the same byte (every sum below low gives lo, every sum
// above high gives hi, and so do low and high themselves). With D = clamp(S) - low >= 0 and
// low x F + half = base x 2^s + rest (0 <= rest < 2^s), the quotient's floor is base + ((D x F + rest) >> s).
// The form is taken when D x F + rest stays below 2^32 for every D up to high - low (so the unsigned 32-bit
// product and sum are exact), s <= 31 and base plus the largest shifted value stay inside int32.
struct REQUANT_LINE {
    int32_t highMin = 0;          // highMin and highMax saturated to int16
    int32_t highMax = 0;
    bool biased = false;          // the first way to the floor
    double gain = 0.0;            // F x 2^-s
    double addend = 0.0;          // biased: (half - lo x 2^s) x 2^-s; else 0.5, or 0 for no shift
    double clampLo = 0.0;         // biased: 0 and hi - lo; else lo and hi
    double clampHi = 0.0;
    int32_t add = 0;              // biased: lo; else 0
    bool narrow = false;          // the 32-bit integer form applies
    int32_t sumLow = 0;           // low and high of requant_bounds
    int32_t sumHigh = 0;
    uint32_t factor = 0;
    uint32_t rest = 0;
    int32_t base = 0;
    int32_t shift = 0;
    int32_t lo = 0;
    int32_t hi = 0;
    bool halves = false;          // the 32-bit integer form with the high halves clamped applies
    int32_t halvesAddend = 0;     // its addend of the product (half - M x 2^s modulo 2^32) and its quotient offset M
    int32_t halvesOffset = 0;
};

// The integer form's constants, when it applies (k.narrow).
inline void requant_line_narrow(const REQUANT_SCALARS& q, REQUANT_LINE& k) {
    k.narrow = false;
    if (q.shift > 31 || q.factor < 0 || q.factor > 65535 || q.lo > q.hi) return;
    const REQUANT_BOUNDS b = requant_bounds(q.shift, q.lo, q.hi, q.factor);
    if (b.low > b.high) return;
    const int64_t c = b.low * q.factor + static_cast<int64_t>(q.half);
    const int64_t base = c >> q.shift;  // floor
    const int64_t rest = c - base * (int64_t{1} << q.shift);
    const int64_t top = (b.high - b.low) * q.factor + rest;
    if (top >= (int64_t{1} << 32)) return;
    const int64_t baseTop = base + (top >> q.shift);
    if (base < INT32_MIN || baseTop > INT32_MAX) return;
    k.narrow = true;
    k.sumLow = static_cast<int32_t>(b.low);
    k.sumHigh = static_cast<int32_t>(b.high);
    k.factor = static_cast<uint32_t>(q.factor);
    k.rest = static_cast<uint32_t>(rest);
    k.base = static_cast<int32_t>(base);
    k.shift = q.shift;
    k.lo = q.lo;
    k.hi = q.hi;
}
// The integer form with the clamp of the double form (the high half H of a word clamped to [highMin, highMax],
// both inside int16), when it applies (k.halves). The clamped word C = H' x 65536 + L gives the same byte as the
// word (see the double form) and lies in [cLow, cHigh] = [highMin x 65536, highMax x 65536 + 65535]. With
// N = C x F + half, the quotient's floor is M + ((N - M x 2^s) >> s) (arithmetic shift) for any integer M; the
// form is taken when one M puts N - M x 2^s inside int32 for every C (then C x F + (half - M x 2^s), formed
// modulo 2^32, is that value exactly), with s <= 31, the floors of N inside int32 and lo, hi inside int16. M is
// 0 wherever N itself stays inside int32.
inline void requant_line_halves(const REQUANT_SCALARS& q, REQUANT_LINE& k) {
    k.halves = false;
    if (q.shift > 31 || q.factor < 0 || q.factor > 65535 || q.lo > q.hi || q.lo < INT16_MIN || q.hi > INT16_MAX) {
        return;
    }
    const int64_t two31 = int64_t{1} << 31;
    const int64_t nLow = int64_t{k.highMin} * 65536 * q.factor + static_cast<int64_t>(q.half);
    const int64_t nHigh = (int64_t{k.highMax} * 65536 + 65535) * q.factor + static_cast<int64_t>(q.half);
    int64_t offset = 0;
    if (nLow < -two31 || nHigh >= two31) {
        // The smallest N moves to -2^31 or up to 2^s - 1 above it; the largest must then stay below 2^31.
        offset = (nLow + two31) >> q.shift;  // floor
    }
    const int64_t moved = offset * (int64_t{1} << q.shift);
    if (nLow - moved < -two31 || nHigh - moved >= two31) return;
    const int64_t floorLow = offset + ((nLow - moved) >> q.shift);
    const int64_t floorHigh = offset + ((nHigh - moved) >> q.shift);
    if (floorLow < INT32_MIN || floorHigh > INT32_MAX) return;
    k.halves = true;
    k.halvesAddend = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(q.half - moved)));
    k.halvesOffset = static_cast<int32_t>(offset);
    k.shift = q.shift;
    k.lo = q.lo;
    k.hi = q.hi;
}

// Whether the line form applies to a call of these scalars (and, if so, its constants).
inline bool requant_line_consts(const REQUANT_SCALARS& q, REQUANT_LINE& k) {
    if (!requant_lanes_exact(q) || q.lo > q.hi) return false;
    if (q.highMin < -32769 || q.highMin > 32767 || q.highMax < -32768 || q.highMax > 32768) return false;
    k.highMin = static_cast<int32_t>(q.highMin < -32768 ? -32768 : q.highMin);
    k.highMax = static_cast<int32_t>(q.highMax > 32767 ? 32767 : q.highMax);
    const int s = q.shift > 48 ? 48 : q.shift;
    k.gain = static_cast<double>(q.factor) / static_cast<double>(uint64_t{1} << s);
    const double half = s > 0 ? 0.5 : 0.0;
    k.biased = q.shift <= 37;
    k.addend = k.biased ? half - static_cast<double>(q.lo) : half;
    k.clampLo = k.biased ? 0.0 : static_cast<double>(q.lo);
    k.clampHi = k.biased ? static_cast<double>(q.hi) - static_cast<double>(q.lo) : static_cast<double>(q.hi);
    k.add = k.biased ? q.lo : 0;
    requant_line_narrow(q, k);
    requant_line_halves(q, k);
    return true;
}

ZEMA_ALWAYS_INLINE uint8_t requant_line_byte(int32_t word, const REQUANT_LINE& k) {
    int32_t h = word >> 16;
    h = h > k.highMin ? h : k.highMin;
    h = h < k.highMax ? h : k.highMax;
    const int32_t clamped =
        static_cast<int32_t>(static_cast<uint32_t>(h) * 65536u + (static_cast<uint32_t>(word) & 0xFFFFu));
    double y = static_cast<double>(clamped) * k.gain + k.addend;
    y = y > k.clampLo ? y : k.clampLo;
    y = y < k.clampHi ? y : k.clampHi;
    int32_t r = static_cast<int32_t>(y);
    if (!k.biased) r -= y < static_cast<double>(r) ? 1 : 0;
    return static_cast<uint8_t>(r + k.add);
}

inline void requant_line_plain(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                               const REQUANT_LINE& k, int32_t mins[8], int32_t maxs[8], uint32_t stepBytes = 32) {
    for (uint32_t s = 0; s < steps; ++s) {
        int32_t e[8], o[8];
        std::memcpy(e, even + stepBytes * s, sizeof(e));
        std::memcpy(o, odd + stepBytes * s, sizeof(o));
        uint8_t bytes[16];
        for (int i = 0; i < 8; ++i) {
            bytes[2 * i] = requant_line_byte(e[i], k);
            bytes[2 * i + 1] = requant_line_byte(o[i], k);
            mins[i] = e[i] < mins[i] ? e[i] : mins[i];
            mins[i] = o[i] < mins[i] ? o[i] : mins[i];
            maxs[i] = e[i] > maxs[i] ? e[i] : maxs[i];
            maxs[i] = o[i] > maxs[i] ? o[i] : maxs[i];
        }
        std::memcpy(out + 16u * s, bytes, sizeof(bytes));
    }
}

#if defined(__SSE2__)

namespace requant_sse2 {

using sse2::max_epi32;
using sse2::min_epi32;
using sse2::mullo_factor16;
using sse2::step_bytes;
using BYTES = sse2::STEP_BYTES;

struct CONSTS {
    __m128i highMin, highMax;  // per word: (-32768 or 32767 for the low half, the bound for the high half)
    __m128d gain, addend, clampLo, clampHi;
    __m128i add, byteMask;
    explicit CONSTS(const REQUANT_LINE& k)
        : highMin(_mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.highMin) << 16) | 0x8000u))),
          highMax(_mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.highMax) << 16) | 0x7FFFu))),
          gain(_mm_set1_pd(k.gain)), addend(_mm_set1_pd(k.addend)), clampLo(_mm_set1_pd(k.clampLo)),
          clampHi(_mm_set1_pd(k.clampHi)), add(_mm_set1_epi32(k.add)), byteMask(_mm_set1_epi16(0x00FF)) {}
};

// The clamped value of two words (in the low half of w) truncated, as two int32 in the low half; without the
// bias the truncation is made the floor.
template <bool kBiased>
ZEMA_ALWAYS_INLINE __m128i floor2(__m128i w, const CONSTS& k) {
    __m128d y = _mm_add_pd(_mm_mul_pd(_mm_cvtepi32_pd(w), k.gain), k.addend);
    y = _mm_min_pd(_mm_max_pd(y, k.clampLo), k.clampHi);
    const __m128i t = _mm_cvttpd_epi32(y);
    if (kBiased) return t;
    // All ones (that is, -1) in the word of a value below its truncation.
    const __m128i below = _mm_castpd_si128(_mm_cmplt_pd(y, _mm_cvtepi32_pd(t)));
    return _mm_add_epi32(t, _mm_shuffle_epi32(below, _MM_SHUFFLE(3, 3, 2, 0)));
}

// The results of four words as four int32.
template <bool kBiased>
ZEMA_ALWAYS_INLINE __m128i requant4(__m128i words, const CONSTS& k) {
    const __m128i c = _mm_min_epi16(_mm_max_epi16(words, k.highMin), k.highMax);
    const __m128i r = _mm_unpacklo_epi64(floor2<kBiased>(c, k), floor2<kBiased>(_mm_unpackhi_epi64(c, c), k));
    return kBiased ? _mm_add_epi32(r, k.add) : r;
}

// The line's steps with the byte step `bytes16` (a step's even words 0..3 and 4..7 and odd words 0..3 and 4..7
// to its 16 bytes) and the lane extremes.
template <typename Bytes16>
ZEMA_ALWAYS_INLINE void line_steps(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                                   int32_t mins[8], int32_t maxs[8], uint32_t stepBytes, Bytes16&& bytes16) {
    sse2::LANE_EXTREMES extremes(mins, maxs);
    for (uint32_t s = 0; s < steps; ++s) {
        const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + stepBytes * s));
        const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + stepBytes * s + 16u));
        const __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + stepBytes * s));
        const __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + stepBytes * s + 16u));
        extremes.add(e0, e1, o0, o1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16u * s), bytes16(e0, e1, o0, o1));
    }
    extremes.store(mins, maxs);
}

template <bool kBiased>
inline void requant_line_sse2_form(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                                   const CONSTS& k, int32_t mins[8], int32_t maxs[8], uint32_t stepBytes) {
    line_steps(even, odd, out, steps, mins, maxs, stepBytes, [&k](__m128i e0, __m128i e1, __m128i o0, __m128i o1) {
        // The results lie in int16 range: packed without saturation, their low bytes interleaved.
        const __m128i evenBytes =
            _mm_and_si128(_mm_packs_epi32(requant4<kBiased>(e0, k), requant4<kBiased>(e1, k)), k.byteMask);
        const __m128i oddBytes =
            _mm_slli_epi16(_mm_packs_epi32(requant4<kBiased>(o0, k), requant4<kBiased>(o1, k)), 8);
        return _mm_or_si128(evenBytes, oddBytes);
    });
}

// The integer form (REQUANT_LINE::narrow) in four lanes, for output bounds inside int16. The product of a
// clamped distance D (below 2^32) and the factor F (below 2^16) is formed from 16-bit halves: bits 0..15 are
// those of Dlow x F, bits 16..31 those of Dhigh x F plus the high half of Dlow x F (the low half adds no carry).
// The distance from low is not formed: C x F + (rest - low x F) is D x F + rest modulo 2^32, and the latter lies
// below 2^32.
struct NARROW {
    __m128i sumLow, sumHigh, factor16, restLess, base;
    __m128i shift;
    explicit NARROW(const REQUANT_LINE& k)
        : sumLow(_mm_set1_epi32(k.sumLow)), sumHigh(_mm_set1_epi32(k.sumHigh)),
          factor16(_mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(k.factor)))),
          restLess(_mm_set1_epi32(
              static_cast<int32_t>(k.rest - static_cast<uint32_t>(k.sumLow) * k.factor))),
          base(_mm_set1_epi32(k.base)), shift(_mm_cvtsi32_si128(k.shift)) {}
};

// Four words to their quotients' floors (base + ((D x F + rest) >> s)) as int32, before the output bounds.
ZEMA_ALWAYS_INLINE __m128i narrow4(__m128i words, const NARROW& k) {
    const __m128i c = min_epi32(max_epi32(words, k.sumLow), k.sumHigh);
    return _mm_add_epi32(_mm_srl_epi32(_mm_add_epi32(mullo_factor16(c, k.factor16), k.restLess), k.shift), k.base);
}

// The integer form with the high halves clamped (REQUANT_LINE::halves) in four lanes: the clamp as in the double
// form (16-bit maximum and minimum, the low halves' bounds -32768 and 32767 leaving them as they are), the
// product C x F modulo 2^32 from 16-bit halves as in the form above (the high half taken unsigned adds a multiple
// of 2^32), then the addend, the arithmetic shift and, with kOffset, the quotient offset M.
struct HALVES {
    __m128i highMin, highMax, factor16, addend, offset;
    __m128i shift;
    explicit HALVES(const REQUANT_LINE& k)
        : highMin(_mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.highMin) << 16) | 0x8000u))),
          highMax(_mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.highMax) << 16) | 0x7FFFu))),
          factor16(_mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(k.factor)))),
          addend(_mm_set1_epi32(k.halvesAddend)), offset(_mm_set1_epi32(k.halvesOffset)),
          shift(_mm_cvtsi32_si128(k.shift)) {}
};

template <bool kOffset>
ZEMA_ALWAYS_INLINE __m128i halves4(__m128i words, const HALVES& k) {
    const __m128i c = _mm_min_epi16(_mm_max_epi16(words, k.highMin), k.highMax);
    const __m128i r = _mm_sra_epi32(_mm_add_epi32(mullo_factor16(c, k.factor16), k.addend), k.shift);
    return kOffset ? _mm_add_epi32(r, k.offset) : r;
}

// The output bounds of the integer forms (inside int16) for sse2::step_bytes.
struct OUT_BOUNDS {
    __m128i lo16, hi16;
    explicit OUT_BOUNDS(const REQUANT_LINE& k)
        : lo16(_mm_set1_epi16(static_cast<int16_t>(k.lo))), hi16(_mm_set1_epi16(static_cast<int16_t>(k.hi))) {}
};

template <bool kOffset, BYTES kBytes>
inline void requant_line_sse2_halves(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                                     const REQUANT_LINE& kk, int32_t mins[8], int32_t maxs[8], uint32_t stepBytes) {
    const HALVES k(kk);
    const OUT_BOUNDS b(kk);
    line_steps(even, odd, out, steps, mins, maxs, stepBytes,
               [&](__m128i e0, __m128i e1, __m128i o0, __m128i o1) {
                   return step_bytes<kBytes>(halves4<kOffset>(e0, k), halves4<kOffset>(e1, k),
                                             halves4<kOffset>(o0, k), halves4<kOffset>(o1, k), b.lo16, b.hi16);
               });
}

template <BYTES kBytes>
inline void requant_line_sse2_narrow(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                                     const REQUANT_LINE& kk, int32_t mins[8], int32_t maxs[8], uint32_t stepBytes) {
    const NARROW k(kk);
    const OUT_BOUNDS b(kk);
    line_steps(even, odd, out, steps, mins, maxs, stepBytes,
               [&](__m128i e0, __m128i e1, __m128i o0, __m128i o1) {
                   return step_bytes<kBytes>(narrow4(e0, k), narrow4(e1, k), narrow4(o0, k), narrow4(o1, k), b.lo16,
                                             b.hi16);
               });
}

// The integer forms: the high halves clamped where that form applies, else the whole words.
template <BYTES kBytes>
inline void requant_line_sse2_integer(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                                      const REQUANT_LINE& kk, int32_t mins[8], int32_t maxs[8], uint32_t stepBytes) {
    if (!kk.halves) {
        requant_line_sse2_narrow<kBytes>(even, odd, out, steps, kk, mins, maxs, stepBytes);
    } else if (kk.halvesOffset != 0) {
        requant_line_sse2_halves<true, kBytes>(even, odd, out, steps, kk, mins, maxs, stepBytes);
    } else {
        requant_line_sse2_halves<false, kBytes>(even, odd, out, steps, kk, mins, maxs, stepBytes);
    }
}

}  // namespace requant_sse2

// An integer form where one applies (the high halves clamped, else the whole words clamped, where the output
// bounds lie inside int16), else the doubles.
inline void requant_line_sse2(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                              const REQUANT_LINE& kk, int32_t mins[8], int32_t maxs[8], uint32_t stepBytes = 32) {
    using requant_sse2::BYTES;
    if (kk.halves || (kk.narrow && kk.lo >= INT16_MIN && kk.hi <= INT16_MAX)) {
        if (kk.lo == 0 && kk.hi == 255) {
            requant_sse2::requant_line_sse2_integer<BYTES::kUnsigned>(even, odd, out, steps, kk, mins, maxs, stepBytes);
        } else if (kk.lo == -128 && kk.hi == 127) {
            requant_sse2::requant_line_sse2_integer<BYTES::kSigned>(even, odd, out, steps, kk, mins, maxs, stepBytes);
        } else {
            requant_sse2::requant_line_sse2_integer<BYTES::kBounded>(even, odd, out, steps, kk, mins, maxs, stepBytes);
        }
        return;
    }
    const requant_sse2::CONSTS k(kk);
    if (kk.biased) {
        requant_sse2::requant_line_sse2_form<true>(even, odd, out, steps, k, mins, maxs, stepBytes);
    } else {
        requant_sse2::requant_line_sse2_form<false>(even, odd, out, steps, k, mins, maxs, stepBytes);
    }
}

#endif  // __SSE2__

#if ZEMA_HAVE_AVX2_FORMS

namespace requant_avx2 {

struct CONSTS {
    __m256i highMin, highMax, add, byteMask;
    __m256d gain, addend, clampLo, clampHi;
};

ZEMA_AVX2_INLINE CONSTS consts(const REQUANT_LINE& k) {
    CONSTS c;
    c.highMin = _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.highMin) << 16) | 0x8000u));
    c.highMax = _mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(k.highMax) << 16) | 0x7FFFu));
    c.add = _mm256_set1_epi32(k.add);
    c.byteMask = _mm256_set1_epi32(0xFF);
    c.gain = _mm256_set1_pd(k.gain);
    c.addend = _mm256_set1_pd(k.addend);
    c.clampLo = _mm256_set1_pd(k.clampLo);
    c.clampHi = _mm256_set1_pd(k.clampHi);
    return c;
}

// The floor of four clamped values (the truncation of a value >= 0 in the biased way is its floor too).
ZEMA_AVX2_INLINE __m128i floor4(__m128i w, const CONSTS& k) {
    __m256d y = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(w), k.gain), k.addend);
    y = _mm256_min_pd(_mm256_max_pd(y, k.clampLo), k.clampHi);
    return _mm256_cvttpd_epi32(_mm256_floor_pd(y));
}

// The bytes of eight words, each as the low byte of its 32-bit lane.
ZEMA_AVX2_INLINE __m256i requant8(__m256i words, const CONSTS& k) {
    const __m256i c = _mm256_min_epi16(_mm256_max_epi16(words, k.highMin), k.highMax);
    const __m256i r = _mm256_inserti128_si256(_mm256_castsi128_si256(floor4(_mm256_castsi256_si128(c), k)),
                                              floor4(_mm256_extracti128_si256(c, 1), k), 1);
    return _mm256_and_si256(_mm256_add_epi32(r, k.add), k.byteMask);
}

// The integer form's constants and step.
struct NARROW {
    __m256i sumLow, sumHigh, factor, rest, base, lo, hi, byteMask;
    __m128i shift;
};

ZEMA_AVX2_INLINE NARROW narrow_consts(const REQUANT_LINE& k) {
    NARROW c;
    c.sumLow = _mm256_set1_epi32(k.sumLow);
    c.sumHigh = _mm256_set1_epi32(k.sumHigh);
    c.factor = _mm256_set1_epi32(static_cast<int32_t>(k.factor));
    c.rest = _mm256_set1_epi32(static_cast<int32_t>(k.rest));
    c.base = _mm256_set1_epi32(k.base);
    c.lo = _mm256_set1_epi32(k.lo);
    c.hi = _mm256_set1_epi32(k.hi);
    c.byteMask = _mm256_set1_epi32(0xFF);
    c.shift = _mm_cvtsi32_si128(k.shift);
    return c;
}

ZEMA_AVX2_INLINE __m256i narrow8(__m256i words, const NARROW& k) {
    const __m256i d = _mm256_sub_epi32(_mm256_min_epi32(_mm256_max_epi32(words, k.sumLow), k.sumHigh), k.sumLow);
    const __m256i n = _mm256_add_epi32(_mm256_mullo_epi32(d, k.factor), k.rest);
    const __m256i r = _mm256_add_epi32(_mm256_srl_epi32(n, k.shift), k.base);
    return _mm256_and_si256(_mm256_min_epi32(_mm256_max_epi32(r, k.lo), k.hi), k.byteMask);
}

// The line's steps with the byte step `bytes8` (eight words to eight bytes, each the low byte of its lane).
template <typename Bytes8>
ZEMA_AVX2_INLINE void line_steps(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                                 int32_t mins[8], int32_t maxs[8], uint32_t stepBytes, Bytes8&& bytes8) {
    __m256i mn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mins));
    __m256i mx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maxs));
    for (uint32_t s = 0; s < steps; ++s) {
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + stepBytes * s));
        const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd + stepBytes * s));
        mn = _mm256_min_epi32(mn, _mm256_min_epi32(e, o));
        mx = _mm256_max_epi32(mx, _mm256_max_epi32(e, o));
        const __m256i pairs = _mm256_or_si256(bytes8(e), _mm256_slli_epi32(bytes8(o), 8));
        // Lanes 0-3 and 4-7 as 16-bit values in the low half.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(pairs, pairs), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16u * s), _mm256_castsi256_si128(packed));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mins), mn);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(maxs), mx);
}

}  // namespace requant_avx2

// requant_line_sse2 in eight lanes: the even and the odd words of a step are one vector each, lane i their word
// i, and each 32-bit lane of the bytes holds the even pixel's byte and the odd one's above it. The integer form
// where it applies, else the doubles.
ZEMA_AVX2 inline void requant_line_avx2(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                                        const REQUANT_LINE& kk, int32_t mins[8], int32_t maxs[8],
                                        uint32_t stepBytes = 32) {
    if (kk.narrow) {
        const requant_avx2::NARROW k = requant_avx2::narrow_consts(kk);
        requant_avx2::line_steps(even, odd, out, steps, mins, maxs, stepBytes,
                                 [&k](__m256i w) ZEMA_AVX2_LAMBDA { return requant_avx2::narrow8(w, k); });
    } else {
        const requant_avx2::CONSTS k = requant_avx2::consts(kk);
        requant_avx2::line_steps(even, odd, out, steps, mins, maxs, stepBytes,
                                 [&k](__m256i w) ZEMA_AVX2_LAMBDA { return requant_avx2::requant8(w, k); });
    }
}

#endif  // ZEMA_HAVE_AVX2_FORMS

// The form the kernel runs: the 256-bit one where the processor has it, else SSE2 where the compiler targets
// it, else the plain loop. Step s reads its even words at even + s x stepBytes and its odd ones at
// odd + s x stepBytes (32: even and odd words in blocks of their own; 64: a step's eight even words followed by
// its eight odd ones) and writes its 16 bytes at out + 16 s, in that order, step after step.
inline void requant_line(const uint8_t* even, const uint8_t* odd, uint8_t* out, uint32_t steps,
                         const REQUANT_LINE& k, int32_t mins[8], int32_t maxs[8], uint32_t stepBytes = 32) {
#if ZEMA_HAVE_AVX2_FORMS
    if (avx2_available()) {
        requant_line_avx2(even, odd, out, steps, k, mins, maxs, stepBytes);
        return;
    }
#endif
#if defined(__SSE2__)
    requant_line_sse2(even, odd, out, steps, k, mins, maxs, stepBytes);
#else
    requant_line_plain(even, odd, out, steps, k, mins, maxs, stepBytes);
#endif
}

}  // namespace zema

#endif  // ZEMA_REQUANT_SATURATE_H
