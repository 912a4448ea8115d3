// Signed 32-bit lane minimum and maximum in SSE2 operations (the instruction set has them only from SSE4.1), and
// the requantising steps that the kernels' SSE2 forms share.
#ifndef ZEMA_SSE2_INT32_H
#define ZEMA_SSE2_INT32_H

#if defined(__SSE2__)
#include <cstdint>

#include <emmintrin.h>

namespace zema {
namespace sse2 {

inline __m128i min_epi32(__m128i a, __m128i b) {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, b), _mm_andnot_si128(gt, a));
}
inline __m128i max_epi32(__m128i a, __m128i b) {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

// The lane minimum and maximum of a and b from one comparison: a ^ b where a > b turns a into the smaller and b
// into the larger.
inline void min_max_epi32(__m128i a, __m128i b, __m128i& mn, __m128i& mx) {
    const __m128i swap = _mm_and_si128(_mm_xor_si128(a, b), _mm_cmpgt_epi32(a, b));
    mn = _mm_xor_si128(a, swap);
    mx = _mm_xor_si128(b, swap);
}

// The running minimum and maximum of eight lanes held in registers: lane i takes a step's even word i and odd
// word i (e0/o0 lanes 0..3, e1/o1 lanes 4..7).
struct LANE_EXTREMES {
    __m128i min0, min1, max0, max1;
    LANE_EXTREMES(const int32_t mins[8], const int32_t maxs[8])
        : min0(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mins))),
          min1(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mins + 4))),
          max0(_mm_loadu_si128(reinterpret_cast<const __m128i*>(maxs))),
          max1(_mm_loadu_si128(reinterpret_cast<const __m128i*>(maxs + 4))) {}
    void add(__m128i e0, __m128i e1, __m128i o0, __m128i o1) {
        __m128i lo, hi;
        min_max_epi32(e0, o0, lo, hi);
        min0 = min_epi32(min0, lo);
        max0 = max_epi32(max0, hi);
        min_max_epi32(e1, o1, lo, hi);
        min1 = min_epi32(min1, lo);
        max1 = max_epi32(max1, hi);
    }
    void store(int32_t mins[8], int32_t maxs[8]) const {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mins), min0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mins + 4), min1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(maxs), max0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(maxs + 4), max1);
    }
};

// C x F modulo 2^32 for a factor F below 2^16 (in every 16-bit lane of f16), from 16-bit halves: with
// C = H x 65536 + L (L taken unsigned, H of either sign), bits 0..15 are those of L x F and bits 16..31 those of
// H x F plus the high half of L x F; the high half of H x F lies above bit 31 and is dropped.
inline __m128i mullo_factor16(__m128i c, __m128i f16) {
    return _mm_add_epi32(_mm_mullo_epi16(c, f16), _mm_slli_epi32(_mm_mulhi_epu16(c, f16), 16));
}

// How requantised values (int32: a step's even words 0..3 and 4..7, then its odd words 0..3 and 4..7) become the
// step's 16 bytes. The signed pack to 16-bit words saturates a value to int16, which gives the bound that output
// bounds inside int16 give without the pack. Then, for any such bounds (kBounded), the words are bounded by lo16
// and hi16 and their low bytes interleaved; for the bounds 0..255 and -128..127 the byte pack saturates to them
// by itself (the even words' bytes first, the odd ones' after them), and the byte unpack interleaves the halves.
enum class STEP_BYTES { kBounded, kUnsigned, kSigned };

template <STEP_BYTES kBytes>
inline __m128i step_bytes(__m128i e0, __m128i e1, __m128i o0, __m128i o1, __m128i lo16, __m128i hi16) {
    const __m128i evenWords = _mm_packs_epi32(e0, e1);
    const __m128i oddWords = _mm_packs_epi32(o0, o1);
    if (kBytes == STEP_BYTES::kBounded) {
        const __m128i evenBytes =
            _mm_and_si128(_mm_min_epi16(_mm_max_epi16(evenWords, lo16), hi16), _mm_set1_epi16(0x00FF));
        const __m128i oddBytes = _mm_slli_epi16(_mm_min_epi16(_mm_max_epi16(oddWords, lo16), hi16), 8);
        return _mm_or_si128(evenBytes, oddBytes);
    }
    const __m128i bytes = kBytes == STEP_BYTES::kUnsigned ? _mm_packus_epi16(evenWords, oddWords)
                                                          : _mm_packs_epi16(evenWords, oddWords);
    return _mm_unpacklo_epi8(bytes, _mm_unpackhi_epi64(bytes, bytes));
}

}  // namespace sse2
}  // namespace zema

#endif  // __SSE2__

#endif  // ZEMA_SSE2_INT32_H
