// The rows of the concatenation copies' fast path, in two forms that give the same bytes: a lookup in the
// call's table of the 256 results, and (where the processor has AVX2) the element's arithmetic in eight 32-bit
// lanes. Both read a row's bytes before writing them, so they run only where the output lies apart from the
// input (the caller's check).
#ifndef ZEMA_CONCAT_STEPS_H
#define ZEMA_CONCAT_STEPS_H

#include <cstdint>
#include <cstring>

#include "zema_avx2.h"

namespace zema {
namespace concat_steps {

// A row of `bytes` bytes (a multiple of 8) through the table: eight lookups for one load and one store.
inline void row_table(const uint8_t* src, uint8_t* dst, uint64_t bytes, const uint8_t result[256]) {
    for (uint64_t k = 0; k < bytes; k += 8) {
        uint64_t w;
        std::memcpy(&w, src + k, 8);
        uint64_t v = 0;
        for (int b = 0; b < 8; ++b) v |= uint64_t{result[(w >> (8 * b)) & 0xFFu]} << (8 * b);
        std::memcpy(dst + k, &v, 8);
    }
}

// What every element becomes: clamp((x op factor + half) >> shift, lo, hi), with x op factor below 2^24 in
// magnitude and the shift at most 24 (the caller's table says why nothing wraps).
struct ARITH {
    int32_t factor;
    int32_t half;
    int32_t shift;
    int32_t lo;
    int32_t hi;
};

#if ZEMA_HAVE_AVX2_FORMS
template <bool kInSigned, bool kMultiply>
ZEMA_AVX2_INLINE __m256i row_lanes8(__m128i bytes, __m256i factor, __m256i half, __m128i shift, __m256i lo,
                                    __m256i hi) {
    const __m256i x = kInSigned ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
    __m256i v = kMultiply ? _mm256_mullo_epi32(x, factor) : _mm256_add_epi32(x, factor);
    v = _mm256_sra_epi32(_mm256_add_epi32(v, half), shift);
    return _mm256_min_epi32(_mm256_max_epi32(v, lo), hi);
}

// A row of `bytes` bytes (a multiple of 16), 16 elements a step: each element's value in a 32-bit lane, packed
// back to bytes in order (the values lie in -128..255, which the signed pack to 16 bits keeps, and the final
// pack keeps the low byte of each).
template <bool kInSigned, bool kMultiply>
ZEMA_AVX2 void row_avx2(const uint8_t* src, uint8_t* dst, uint64_t bytes, const ARITH& a) {
    const __m256i factor = _mm256_set1_epi32(a.factor);
    const __m256i half = _mm256_set1_epi32(a.half);
    const __m128i shift = _mm_cvtsi32_si128(a.shift);
    const __m256i lo = _mm256_set1_epi32(a.lo);
    const __m256i hi = _mm256_set1_epi32(a.hi);
    const __m256i lowByte = _mm256_set1_epi16(0x00FF);
    for (uint64_t k = 0; k < bytes; k += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k));
        const __m256i first = row_lanes8<kInSigned, kMultiply>(in, factor, half, shift, lo, hi);
        const __m256i second = row_lanes8<kInSigned, kMultiply>(_mm_srli_si128(in, 8), factor, half, shift, lo, hi);
        // Elements 0-3, 8-11 | 4-7, 12-15 as 16-bit values; their low bytes, then the 64-bit quarters in order.
        const __m256i words = _mm256_and_si256(_mm256_packs_epi32(first, second), lowByte);
        const __m256i packed = _mm256_packus_epi16(words, words);
        const __m256i ordered = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k), _mm256_castsi256_si128(ordered));
    }
}
#endif  // ZEMA_HAVE_AVX2_FORMS

}  // namespace concat_steps
}  // namespace zema

#endif  // ZEMA_CONCAT_STEPS_H
