// The depthwise kernels' exact fast paths, each in a plain form, an SSE2 form and a 256-bit form (where
// zema_avx2.h has them) that give the same words and bytes: the 16-pixel step of the multiply-accumulate in
// 32-bit words, and the requantise of a line in 32-bit arithmetic.
//
// The multiply-accumulate step: The sixteen sums of a step are the bias plus, for
// every filter row ky and column kx, the coefficient times pixel (byte kStride q + kx of filter row ky), all
// wrapped to 32 bits; the sums of pixels 0, 2, .., 14 go to `even`, those of 1, 3, .., 15 to `odd`. Bytes read:
// per filter row, the furthest is kStride x 15 + kernelW - 1 (as the lane-by-lane kernel reads).
#ifndef ZEMA_DEPTHWISE_STEPS_H
#define ZEMA_DEPTHWISE_STEPS_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zema_avx2.h"
#include "zema_sse2_int32.h"

namespace zema {
namespace dwsteps {

template <bool kSigned>
inline int32_t pixel_value(uint8_t b) {
    return kSigned ? static_cast<int32_t>(static_cast<int8_t>(b)) : static_cast<int32_t>(b);
}

inline int16_t coefficient(const uint8_t* taps, uint32_t kx) {
    int16_t c;
    std::memcpy(&c, taps + 2u * kx, sizeof(c));
    return c;
}

template <bool kSigned, int kStride>
inline void mac_step_plain(const uint8_t* in, size_t inPitch, const uint8_t* coef, uint32_t kernelW,
                           uint32_t kernelH, int32_t bias, uint32_t even[8], uint32_t odd[8]) {
    uint32_t sums[16];
    for (int q = 0; q < 16; ++q) sums[q] = static_cast<uint32_t>(bias);
    for (uint32_t ky = 0; ky < kernelH; ++ky) {
        const uint8_t* src = in + static_cast<size_t>(ky) * inPitch;
        const uint8_t* taps = coef + 2u * ky * kernelW;
        for (uint32_t kx = 0; kx < kernelW; ++kx) {
            const int32_t c = coefficient(taps, kx);
            for (int q = 0; q < 16; ++q) {
                sums[q] += static_cast<uint32_t>(pixel_value<kSigned>(src[kStride * q + kx]) * c);
            }
        }
    }
    for (int i = 0; i < 8; ++i) {
        even[i] = sums[2 * i];
        odd[i] = sums[2 * i + 1];
    }
}

// The coefficient words of a call's steps, worked out once a call: per filter row, in the order the vector
// steps take them (see mac_rows_sse2_body). A call whose filter needs more than kMaxStepWords runs tap by tap.
constexpr uint32_t kMaxStepWords = 256;

inline int32_t pair_word(int16_t first, int16_t second) {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(first)) |
                                (static_cast<uint32_t>(static_cast<uint16_t>(second)) << 16));
}

template <int kStride>
inline uint32_t step_words_per_row(uint32_t kernelW) {
    const uint32_t pairs = kernelW / 2u;
    if (kernelW % 2u == 0) return pairs;
    return kStride == 1 ? 2u * pairs + 2u : pairs + 2u;
}

// Stride 1, odd filter width: words 2j and 2j + 1 go with the 16 bytes from 2j, the even pixels' taps 2j, 2j + 1
// and the odd pixels' taps 2j - 1, 2j (a tap outside the filter has the coefficient 0). Otherwise: word p is
// the pair of taps 2p, 2p + 1, and an odd width adds (last tap, 0) and (0, last tap).
template <int kStride>
inline bool step_words(const uint8_t* coef, uint32_t kernelW, uint32_t kernelH, int32_t words[kMaxStepWords]) {
    const uint32_t perRow = step_words_per_row<kStride>(kernelW);
    if (static_cast<uint64_t>(perRow) * kernelH > kMaxStepWords) return false;
    const uint32_t pairs = kernelW / 2u;
    for (uint32_t ky = 0; ky < kernelH; ++ky) {
        const uint8_t* taps = coef + 2u * ky * kernelW;
        int32_t* w = words + ky * perRow;
        auto tap = [&](uint32_t k) -> int16_t { return k < kernelW ? coefficient(taps, k) : int16_t{0}; };
        if (kStride == 1 && kernelW % 2u != 0) {
            for (uint32_t j = 0; j <= pairs; ++j) {
                w[2u * j] = pair_word(tap(2u * j), tap(2u * j + 1u));
                w[2u * j + 1u] = pair_word(j > 0 ? tap(2u * j - 1u) : int16_t{0}, tap(2u * j));
            }
        } else {
            for (uint32_t p = 0; p < pairs; ++p) w[p] = pair_word(tap(2u * p), tap(2u * p + 1u));
            if (kernelW % 2u != 0) {
                w[pairs] = pair_word(tap(kernelW - 1u), 0);
                w[pairs + 1u] = pair_word(0, tap(kernelW - 1u));
            }
        }
    }
    return true;
}

#if defined(__SSE2__)

// Bytes 0..7 (low) or 8..15 (high) of v widened to 16 bits.
template <bool kSigned>
inline __m128i widen_low(__m128i v) {
    return kSigned ? _mm_srai_epi16(_mm_unpacklo_epi8(v, v), 8) : _mm_unpacklo_epi8(v, _mm_setzero_si128());
}
template <bool kSigned>
inline __m128i widen_high(__m128i v) {
    return kSigned ? _mm_srai_epi16(_mm_unpackhi_epi8(v, v), 8) : _mm_unpackhi_epi8(v, _mm_setzero_si128());
}
// The even (byte 2k) or odd (byte 2k + 1) bytes of v widened to 16 bits.
template <bool kSigned>
inline __m128i even_bytes(__m128i v) {
    return kSigned ? _mm_srai_epi16(_mm_slli_epi16(v, 8), 8) : _mm_and_si128(v, _mm_set1_epi16(0x00FF));
}
template <bool kSigned>
inline __m128i odd_bytes(__m128i v) {
    return kSigned ? _mm_srai_epi16(v, 8) : _mm_srli_epi16(v, 8);
}

// Rows of steps in SSE2 operations, with the filter's coefficient words formed once (step_words) and the 3x3
// filter's size known to the compiler: row r's steps read from inBase + r x strideH x inPitch and store step
// s's sums at byte 32 s of row r of the halves (rows, then steps, in order; even then odd words). Each 32-bit
// lane of a multiply-add holds two products of an 8-bit pixel and a 16-bit coefficient (each at most 2^23 in
// magnitude, a zero coefficient giving 0), so the pair sum is exact; the sums then add with the 32-bit wrap of
// the words. Bytes read: per filter row, none beyond kStride x 15 + kernelW - 1, the last the step reads. The
// caller has made sure the sums overlap neither the input nor the coefficients. False (nothing done) where the
// words do not fit kMaxStepWords.
template <bool kSigned, int kStride, int kW, int kH>
inline void mac_rows_sse2_body(const uint8_t* inBase, const int32_t* words, uint8_t* evenBase, uint8_t* oddBase,
                               uint32_t steps, uint32_t rows, uint32_t kernelWArg, uint32_t kernelHArg,
                               uint32_t strideH, size_t inPitch, size_t accPitch, int32_t bias) {
    const uint32_t kernelW = kW != 0 ? static_cast<uint32_t>(kW) : kernelWArg;
    const uint32_t kernelH = kH != 0 ? static_cast<uint32_t>(kH) : kernelHArg;
    const uint32_t pairs = kernelW / 2u;
    const uint32_t perRow = step_words_per_row<kStride>(kernelW);
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* rowIn = inBase + static_cast<size_t>(r) * strideH * inPitch;
        uint8_t* evenRow = evenBase + static_cast<size_t>(r) * accPitch;
        uint8_t* oddRow = oddBase + static_cast<size_t>(r) * accPitch;
        for (uint32_t s = 0; s < steps; ++s) {
            const uint8_t* in = rowIn + static_cast<size_t>(16u * kStride) * s;
            // Stride 1: a0, a1 even pixels 0..6, 8..14; a2, a3 odd pixels. Stride 2: pixels 0..3 .. 12..15.
            __m128i a0 = _mm_set1_epi32(bias);
            __m128i a1 = a0, a2 = a0, a3 = a0;
            for (uint32_t ky = 0; ky < kernelH; ++ky) {
                const uint8_t* src = in + static_cast<size_t>(ky) * inPitch;
                const int32_t* w = words + ky * perRow;
                if (kStride == 1 && kernelW % 2u != 0) {
                    for (uint32_t j = 0; j <= pairs; ++j) {
                        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2u * j));
                        const __m128i lo = widen_low<kSigned>(v), hi = widen_high<kSigned>(v);
                        const __m128i ce = _mm_set1_epi32(w[2u * j]), co = _mm_set1_epi32(w[2u * j + 1u]);
                        a0 = _mm_add_epi32(a0, _mm_madd_epi16(lo, ce));
                        a1 = _mm_add_epi32(a1, _mm_madd_epi16(hi, ce));
                        a2 = _mm_add_epi32(a2, _mm_madd_epi16(lo, co));
                        a3 = _mm_add_epi32(a3, _mm_madd_epi16(hi, co));
                    }
                } else if (kStride == 1) {
                    for (uint32_t p = 0; p < pairs; ++p) {
                        const __m128i c = _mm_set1_epi32(w[p]);
                        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2u * p));
                        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2u * p + 1u));
                        a0 = _mm_add_epi32(a0, _mm_madd_epi16(widen_low<kSigned>(v), c));
                        a1 = _mm_add_epi32(a1, _mm_madd_epi16(widen_high<kSigned>(v), c));
                        a2 = _mm_add_epi32(a2, _mm_madd_epi16(widen_low<kSigned>(u), c));
                        a3 = _mm_add_epi32(a3, _mm_madd_epi16(widen_high<kSigned>(u), c));
                    }
                } else {
                    for (uint32_t p = 0; p < pairs; ++p) {
                        const __m128i c = _mm_set1_epi32(w[p]);
                        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2u * p));
                        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2u * p + 16u));
                        const __m128i e0 = even_bytes<kSigned>(v0), o0 = odd_bytes<kSigned>(v0);
                        const __m128i e1 = even_bytes<kSigned>(v1), o1 = odd_bytes<kSigned>(v1);
                        a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(e0, o0), c));
                        a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(e0, o0), c));
                        a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(e1, o1), c));
                        a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(e1, o1), c));
                    }
                    if (kernelW % 2u != 0) {
                        // The last tap alone (word (tap, 0)), its upper 16 bytes loaded from kx + 15 and moved
                        // down a byte, so byte kx + 31 is never touched.
                        const uint32_t kx = kernelW - 1u;
                        const __m128i c = _mm_set1_epi32(w[pairs]);
                        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kx));
                        const __m128i v1 =
                            _mm_srli_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kx + 15u)), 1);
                        const __m128i e0 = even_bytes<kSigned>(v0), e1 = even_bytes<kSigned>(v1);
                        const __m128i zero = _mm_setzero_si128();
                        a0 = _mm_add_epi32(a0, _mm_madd_epi16(_mm_unpacklo_epi16(e0, zero), c));
                        a1 = _mm_add_epi32(a1, _mm_madd_epi16(_mm_unpackhi_epi16(e0, zero), c));
                        a2 = _mm_add_epi32(a2, _mm_madd_epi16(_mm_unpacklo_epi16(e1, zero), c));
                        a3 = _mm_add_epi32(a3, _mm_madd_epi16(_mm_unpackhi_epi16(e1, zero), c));
                    }
                }
            }
            if (kStride != 1) {
                const __m128i b0 = _mm_shuffle_epi32(a0, _MM_SHUFFLE(3, 1, 2, 0));
                const __m128i b1 = _mm_shuffle_epi32(a1, _MM_SHUFFLE(3, 1, 2, 0));
                const __m128i b2 = _mm_shuffle_epi32(a2, _MM_SHUFFLE(3, 1, 2, 0));
                const __m128i b3 = _mm_shuffle_epi32(a3, _MM_SHUFFLE(3, 1, 2, 0));
                a0 = _mm_unpacklo_epi64(b0, b1);
                a1 = _mm_unpacklo_epi64(b2, b3);
                a2 = _mm_unpackhi_epi64(b0, b1);
                a3 = _mm_unpackhi_epi64(b2, b3);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(evenRow + 32u * s), a0);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(evenRow + 32u * s + 16u), a1);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(oddRow + 32u * s), a2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(oddRow + 32u * s + 16u), a3);
        }
    }
}

template <bool kSigned, int kStride>
inline bool mac_rows_sse2(const uint8_t* inBase, const uint8_t* coef, uint8_t* evenBase, uint8_t* oddBase,
                          uint32_t steps, uint32_t rows, uint32_t kernelW, uint32_t kernelH, uint32_t strideH,
                          size_t inPitch, size_t accPitch, int32_t bias) {
    int32_t words[kMaxStepWords];
    if (!step_words<kStride>(coef, kernelW, kernelH, words)) return false;
    if (kernelW == 3 && kernelH == 3) {
        mac_rows_sse2_body<kSigned, kStride, 3, 3>(inBase, words, evenBase, oddBase, steps, rows, kernelW, kernelH,
                                                   strideH, inPitch, accPitch, bias);
    } else {
        mac_rows_sse2_body<kSigned, kStride, 0, 0>(inBase, words, evenBase, oddBase, steps, rows, kernelW, kernelH,
                                                   strideH, inPitch, accPitch, bias);
    }
    return true;
}

// One step in the SSE2 form (the plain one for a filter whose words do not fit).
template <bool kSigned, int kStride>
inline void mac_step_sse2(const uint8_t* in, size_t inPitch, const uint8_t* coef, uint32_t kernelW,
                          uint32_t kernelH, int32_t bias, uint32_t even[8], uint32_t odd[8]) {
    if (!mac_rows_sse2<kSigned, kStride>(in, coef, reinterpret_cast<uint8_t*>(even), reinterpret_cast<uint8_t*>(odd),
                                         1u, 1u, kernelW, kernelH, 1u, inPitch, 0u, bias)) {
        mac_step_plain<kSigned, kStride>(in, inPitch, coef, kernelW, kernelH, bias, even, odd);
    }
}

#endif  // __SSE2__

#if ZEMA_HAVE_AVX2_FORMS

namespace avx2 {

// The 16 bytes at p widened to 16 bits: 32-bit lane i holds bytes 2i and 2i + 1.
template <bool kSigned>
ZEMA_AVX2_INLINE __m256i widen16(const uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return kSigned ? _mm256_cvtepi8_epi16(v) : _mm256_cvtepu8_epi16(v);
}

// Bytes of v picked by a per-half byte shuffle into 16-bit words: for signed pixels the control puts each byte
// in the high half of its word and the arithmetic shift brings it down with its sign; for unsigned ones the
// control puts it in the low half beside a zero byte (the same words as a logical shift of the high half).
template <bool kSigned>
ZEMA_AVX2_INLINE __m256i pick_bytes(__m256i v, __m256i control) {
    const __m256i w = _mm256_shuffle_epi8(v, control);
    return kSigned ? _mm256_srai_epi16(w, 8) : w;
}

// The shuffle control that puts bytes a + 4i and b + 4i of each 16-byte half (i = 0..3) into the words of
// 32-bit lane i; `upper` is added to the indices of the upper half only.
template <bool kSigned>
ZEMA_AVX2_INLINE __m256i pick_control(int a, int b, int upper) {
    alignas(32) int8_t c[32];
    for (int h = 0; h < 2; ++h) {
        for (int i = 0; i < 4; ++i) {
            const int base = 16 * h + 4 * i;
            const int8_t ia = static_cast<int8_t>(a + 4 * i + (h ? upper : 0));
            const int8_t ib = static_cast<int8_t>(b + 4 * i + (h ? upper : 0));
            c[base + 0] = kSigned ? int8_t(-128) : ia;
            c[base + 1] = kSigned ? ia : int8_t(-128);
            c[base + 2] = kSigned ? int8_t(-128) : ib;
            c[base + 3] = kSigned ? ib : int8_t(-128);
        }
    }
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(c));
}

ZEMA_AVX2_INLINE __m256i mac(__m256i sums, __m256i pairs, __m256i coefs) {
    return _mm256_add_epi32(sums, _mm256_madd_epi16(pairs, coefs));
}

// The byte-shuffle controls of a stride-2 step, worked out once per kernel call.
template <bool kSigned>
struct STRIDE2_CONTROLS {
    __m256i evenPair, oddPair, lastTap;
};

template <bool kSigned>
ZEMA_AVX2_INLINE STRIDE2_CONTROLS<kSigned> stride2_controls() {
    // Pair of taps kx, kx + 1 from the 32 bytes at kx: even pixel 2i reads bytes 4i, 4i + 1 of its half, odd
    // pixel 2i + 1 bytes 4i + 2, 4i + 3. Last tap alone: the upper half is loaded from kx + 15, so its indices
    // are one further on; even pixel 2i reads byte 4i, odd pixel 2i + 1 byte 4i + 2.
    return {pick_control<kSigned>(0, 1, 0), pick_control<kSigned>(2, 3, 0), pick_control<kSigned>(0, 2, 1)};
}

// A coefficient word in every lane.
ZEMA_AVX2_INLINE __m256i word(const int32_t* w, uint32_t i) { return _mm256_set1_epi32(w[i]); }

// mac_rows_sse2_body's step in two 8-lane vectors: lane i of `e` sums pixel 2i, lane i of `o` pixel 2i + 1, so they are
// stored as they lie. Each 32-bit lane of a multiply-add holds two products of an 8-bit pixel and a 16-bit
// coefficient (each at most 2^23 in magnitude, a zero coefficient giving 0), so the pair sum is exact; the
// sums then add with the 32-bit wrap of the words, in any order. Bytes read: per filter row, none beyond
// kStride x 15 + kernelW - 1, the last the step reads. kW and kH, where nonzero, are the filter's size.
template <bool kSigned, int kStride, int kW, int kH>
ZEMA_AVX2_INLINE void mac_step_body(const uint8_t* in, size_t inPitch, const int32_t* words, uint32_t kernelWArg,
                                    uint32_t kernelHArg, int32_t bias, const STRIDE2_CONTROLS<kSigned>& ctl,
                                    __m256i& e, __m256i& o) {
    const uint32_t kernelW = kW != 0 ? static_cast<uint32_t>(kW) : kernelWArg;
    const uint32_t kernelH = kH != 0 ? static_cast<uint32_t>(kH) : kernelHArg;
    const uint32_t pairs = kernelW / 2u;
    const uint32_t perRow = step_words_per_row<kStride>(kernelW);
    e = _mm256_set1_epi32(bias);
    o = e;
    for (uint32_t ky = 0; ky < kernelH; ++ky) {
        const uint8_t* src = in + static_cast<size_t>(ky) * inPitch;
        const int32_t* w = words + ky * perRow;
        if (kStride == 1) {
            if (kernelW % 2u != 0) {
                // Lane i of the 16 bytes from 2j widened holds bytes 2i + 2j, 2i + 2j + 1: taps 2j, 2j + 1 of
                // even pixel 2i and taps 2j - 1, 2j of odd pixel 2i + 1. The last load is from kernelW - 1.
                for (uint32_t j = 0; j <= pairs; ++j) {
                    const __m256i v = widen16<kSigned>(src + 2u * j);
                    e = mac(e, v, word(w, 2u * j));
                    o = mac(o, v, word(w, 2u * j + 1u));
                }
            } else {
                // Even pixel 2i of the taps 2p, 2p + 1 reads bytes 2i + 2p, 2i + 2p + 1 (lane i of the 16 bytes
                // from 2p widened); odd pixel 2i + 1 the two after them (lane i of the 16 bytes from 2p + 1).
                for (uint32_t p = 0; p < pairs; ++p) {
                    const __m256i c = word(w, p);
                    e = mac(e, widen16<kSigned>(src + 2u * p), c);
                    o = mac(o, widen16<kSigned>(src + 2u * p + 1u), c);
                }
            }
        } else {
            for (uint32_t p = 0; p < pairs; ++p) {
                const __m256i c = word(w, p);
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 2u * p));
                e = mac(e, pick_bytes<kSigned>(v, ctl.evenPair), c);
                o = mac(o, pick_bytes<kSigned>(v, ctl.oddPair), c);
            }
            if (kernelW % 2u != 0) {
                // The last tap alone reads bytes kx .. kx + 30: the upper half is loaded from kx + 15, so byte
                // kx + 31 is never touched. Lane i holds (even pixel's byte, odd pixel's byte).
                const uint32_t kx = kernelW - 1u;
                const __m256i v = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kx))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + kx + 15u)), 1);
                const __m256i x = pick_bytes<kSigned>(v, ctl.lastTap);
                e = mac(e, x, word(w, pairs));
                o = mac(o, x, word(w, pairs + 1u));
            }
        }
    }
}

template <bool kSigned, int kStride, int kW, int kH>
ZEMA_AVX2_INLINE void mac_rows_body(const uint8_t* inBase, const int32_t* words, uint8_t* evenBase, uint8_t* oddBase,
                                    uint32_t steps, uint32_t rows, uint32_t kernelW, uint32_t kernelH,
                                    uint32_t strideH, size_t inPitch, size_t accPitch, int32_t bias) {
    const STRIDE2_CONTROLS<kSigned> ctl = stride2_controls<kSigned>();
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* rowIn = inBase + static_cast<size_t>(r) * strideH * inPitch;
        uint8_t* evenRow = evenBase + static_cast<size_t>(r) * accPitch;
        uint8_t* oddRow = oddBase + static_cast<size_t>(r) * accPitch;
        for (uint32_t s = 0; s < steps; ++s) {
            __m256i e, o;
            mac_step_body<kSigned, kStride, kW, kH>(rowIn + static_cast<size_t>(16u * kStride) * s, inPitch, words,
                                                    kernelW, kernelH, bias, ctl, e, o);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(evenRow + 32u * s), e);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(oddRow + 32u * s), o);
        }
    }
}

}  // namespace avx2

// Rows of steps in the 256-bit form: row r's steps read from inBase + r x strideH x inPitch and store step s's
// sums at byte 32 s of row r of the halves (rows, then steps, in order). The caller has made sure the sums
// overlap neither the input nor the coefficients. False (nothing done) when the filter's coefficient words do
// not fit kMaxStepWords. The 3x3 filter runs with its size known to the compiler.
template <bool kSigned, int kStride>
ZEMA_AVX2 bool mac_rows_avx2(const uint8_t* inBase, const uint8_t* coef, uint8_t* evenBase, uint8_t* oddBase,
                             uint32_t steps, uint32_t rows, uint32_t kernelW, uint32_t kernelH, uint32_t strideH,
                             size_t inPitch, size_t accPitch, int32_t bias) {
    int32_t words[kMaxStepWords];
    if (!step_words<kStride>(coef, kernelW, kernelH, words)) return false;
    if (kernelW == 3 && kernelH == 3) {
        avx2::mac_rows_body<kSigned, kStride, 3, 3>(inBase, words, evenBase, oddBase, steps, rows, kernelW, kernelH,
                                                    strideH, inPitch, accPitch, bias);
    } else {
        avx2::mac_rows_body<kSigned, kStride, 0, 0>(inBase, words, evenBase, oddBase, steps, rows, kernelW, kernelH,
                                                    strideH, inPitch, accPitch, bias);
    }
    return true;
}

// One step in the 256-bit form (the SSE2 one where the filter's words do not fit).
template <bool kSigned, int kStride>
inline void mac_step_avx2(const uint8_t* in, size_t inPitch, const uint8_t* coef, uint32_t kernelW,
                          uint32_t kernelH, int32_t bias, uint32_t even[8], uint32_t odd[8]) {
    if (!mac_rows_avx2<kSigned, kStride>(in, coef, reinterpret_cast<uint8_t*>(even), reinterpret_cast<uint8_t*>(odd),
                                         1u, 1u, kernelW, kernelH, 1u, inPitch, 0u, bias)) {
        mac_step_sse2<kSigned, kStride>(in, inPitch, coef, kernelW, kernelH, bias, even, odd);
    }
}

#endif  // ZEMA_HAVE_AVX2_FORMS

// The form the kernel runs: the 256-bit one where the processor has it, else SSE2 where the compiler targets
// it, else the plain loops.
template <bool kSigned, int kStride>
inline void mac_step(const uint8_t* in, size_t inPitch, const uint8_t* coef, uint32_t kernelW, uint32_t kernelH,
                     int32_t bias, uint32_t even[8], uint32_t odd[8]) {
#if ZEMA_HAVE_AVX2_FORMS
    if (avx2_available()) {
        mac_step_avx2<kSigned, kStride>(in, inPitch, coef, kernelW, kernelH, bias, even, odd);
        return;
    }
#endif
#if defined(__SSE2__)
    mac_step_sse2<kSigned, kStride>(in, inPitch, coef, kernelW, kernelH, bias, even, odd);
#else
    mac_step_plain<kSigned, kStride>(in, inPitch, coef, kernelW, kernelH, bias, even, odd);
#endif
}


// The requantise of the sums of one line in 32-bit arithmetic. The caller has checked that every product of a
// sum clamped to [low, high] with the factor, plus the rounding half, lies inside int32, that lo <= hi and that
// 0 <= shift <= 31: then the byte of a selected sum S is the low byte of
//   clamp((clamp(S, low, high) x factor + half) >> shift, lo, hi),
// a sum beyond [low, high] giving the bound it saturates to whatever its exact product. Steps of 16 pixels: the
// sums of pixels 2i (even) and 2i + 1 (odd) at word 8 s + i of the halves, their map bytes and output bytes at
// 16 s + 2i (+ 1); a pixel whose map byte is 0 counts as the sum 0. Lane i of the extremes takes the selected
// sums of pixels 2i and 2i + 1 of every step.
struct REQUANT32 {
    int32_t low;
    int32_t high;
    int32_t factor;
    int32_t half;
    int32_t shift;
    int32_t lo;
    int32_t hi;
};

inline int32_t clamp32(int32_t v, int32_t a, int32_t b) { return v < a ? a : (v > b ? b : v); }

inline void requant_line_plain(const uint8_t* even, const uint8_t* odd, const uint8_t* map, uint8_t* out,
                               uint32_t steps, const REQUANT32& k, int32_t mins[8], int32_t maxs[8]) {
    for (uint32_t s = 0; s < steps; ++s) {
        for (int i = 0; i < 8; ++i) {
            for (int p = 0; p < 2; ++p) {
                const uint32_t q = 16u * s + 2u * i + static_cast<uint32_t>(p);
                int32_t sum = 0;
                if (map[q] != 0) std::memcpy(&sum, (p ? odd : even) + 4u * (8u * s + i), 4);
                mins[i] = sum < mins[i] ? sum : mins[i];
                maxs[i] = sum > maxs[i] ? sum : maxs[i];
                const uint32_t c = static_cast<uint32_t>(clamp32(sum, k.low, k.high));
                const int32_t r = static_cast<int32_t>(c * static_cast<uint32_t>(k.factor) +
                                                       static_cast<uint32_t>(k.half)) >> k.shift;
                out[q] = static_cast<uint8_t>(clamp32(r, k.lo, k.hi));
            }
        }
    }
}

#if defined(__SSE2__)

using sse2::max_epi32;
using sse2::min_epi32;
using sse2::mullo_factor16;
using REQUANT32_BYTES = sse2::STEP_BYTES;
// Low 32 bits of each lane's product (the same for signed and unsigned operands).
inline __m128i mullo_epi32(__m128i a, __m128i b) {
    const __m128i even = _mm_mul_epu32(a, b);
    const __m128i odd = _mm_mul_epu32(_mm_srli_si128(a, 4), _mm_srli_si128(b, 4));
    return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                              _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
struct REQUANT32_SSE2 {
    __m128i low, high, factor, half, lo, hi, byteMask;
    __m128i shift;
    explicit REQUANT32_SSE2(const REQUANT32& k)
        : low(_mm_set1_epi32(k.low)), high(_mm_set1_epi32(k.high)), factor(_mm_set1_epi32(k.factor)),
          half(_mm_set1_epi32(k.half)), lo(_mm_set1_epi32(k.lo)), hi(_mm_set1_epi32(k.hi)),
          byteMask(_mm_set1_epi32(0xFF)), shift(_mm_cvtsi32_si128(k.shift)) {}
};

// Four selected sums to their rounded and shifted products, before the output bounds.
inline __m128i requant4_shifted_sse2(__m128i sum, const REQUANT32_SSE2& k) {
    const __m128i c = min_epi32(max_epi32(sum, k.low), k.high);
    return _mm_sra_epi32(_mm_add_epi32(mullo_epi32(c, k.factor), k.half), k.shift);
}
// Four selected sums to their bytes (as the low byte of each 32-bit lane).
inline __m128i requant4_sse2(__m128i sum, const REQUANT32_SSE2& k) {
    return _mm_and_si128(min_epi32(max_epi32(requant4_shifted_sse2(sum, k), k.lo), k.hi), k.byteMask);
}
// Eight selected sums (pixels in lanes of a and b) to their bounded values in 16-bit words, where lo and hi are
// int16 values: the signed pack saturates a product to int16, which gives the bound it gives without the pack.
inline __m128i requant8_words_sse2(__m128i a, __m128i b, const REQUANT32_SSE2& k, __m128i lo16, __m128i hi16) {
    const __m128i words = _mm_packs_epi32(requant4_shifted_sse2(a, k), requant4_shifted_sse2(b, k));
    return _mm_min_epi16(_mm_max_epi16(words, lo16), hi16);
}

// The integer forms of a call whose factor lies in 0..65535 and whose output bounds lie inside int16, worked out
// once a call from its scalars (requant32_plan):
// - `words`: the sums clamped to [low, high] in 32-bit lanes, the product from 16-bit halves (mullo_factor16),
//   the half added and the arithmetic shift: the operations of the plain computation with the same 32-bit wraps;
// - `halves`: only the high half H of a sum S = H x 65536 + L is clamped, to [hMin, hMax] = [(low >> 16) - 1,
//   (high >> 16) + 1] saturated to int16, in 16-bit lanes (the low halves' bounds -32768 and 32767 leave them as
//   they are). A sum inside [low, high] keeps its value; one below low ends below low whether clamped or not, and
//   gives lo, as low does, where low's quotient is at most lo (or low is INT32_MIN, below which there is no sum);
//   above high likewise. The clamped word C lies in [cLow, cHigh] = [hMin x 65536, hMax x 65536 + 65535]; with
//   N = C x F + half the quotient's floor is M + ((N - M x 2^s) >> s) for any integer M, and one M puts N - M x 2^s
//   inside int32 for every C (then C x F + (half - M x 2^s), formed modulo 2^32, is that value exactly), with the
//   floors of N inside int32. The plain computation's value at low and high must not wrap either: then inside
//   [low, high] both give the floor of N. M is 0 wherever N itself stays inside int32.
// Either way the signed pack to 16-bit words saturates a value to int16, which gives the bound that bounds
// inside int16 give without the pack; for the bounds 0..255 and -128..127 the byte pack saturates to them by
// itself.
struct REQUANT32_PLAN {
    bool words;
    bool halves;
    int32_t highMin;  // halves: hMin and hMax
    int32_t highMax;
    int32_t addend;   // halves: half - M x 2^s modulo 2^32, and M
    int32_t offset;
};

inline REQUANT32_PLAN requant32_plan(const REQUANT32& k) {
    REQUANT32_PLAN p{false, false, 0, 0, 0, 0};
    if (k.factor < 0 || k.factor > 65535 || k.lo > k.hi || k.lo < INT16_MIN || k.hi > INT16_MAX || k.shift < 0 ||
        k.shift > 31) {
        return p;
    }
    p.words = true;
    const int64_t two31 = int64_t{1} << 31;
    const int64_t f = k.factor, half = k.half, s = k.shift;
    if (k.low > k.high) return p;
    const int64_t nAtLow = k.low * f + half, nAtHigh = k.high * f + half;
    if (nAtLow < -two31 || nAtHigh >= two31) return p;
    if (k.low != INT32_MIN && (nAtLow >> s) > k.lo) return p;
    if (k.high != INT32_MAX && (nAtHigh >> s) < k.hi) return p;
    const int64_t hMin = (int64_t{k.low} >> 16) - 1 < INT16_MIN ? INT16_MIN : (int64_t{k.low} >> 16) - 1;
    const int64_t hMax = (int64_t{k.high} >> 16) + 1 > INT16_MAX ? INT16_MAX : (int64_t{k.high} >> 16) + 1;
    const int64_t nLow = hMin * 65536 * f + half;
    const int64_t nHigh = (hMax * 65536 + 65535) * f + half;
    int64_t offset = 0;
    if (nLow < -two31 || nHigh >= two31) {
        // The smallest N moves to -2^31 or up to 2^s - 1 above it; the largest must then stay below 2^31.
        offset = (nLow + two31) >> s;  // floor
    }
    const int64_t moved = offset * (int64_t{1} << s);
    if (nLow - moved < -two31 || nHigh - moved >= two31) return p;
    if (offset + ((nLow - moved) >> s) < INT32_MIN || offset + ((nHigh - moved) >> s) > INT32_MAX) return p;
    p.halves = true;
    p.highMin = static_cast<int32_t>(hMin);
    p.highMax = static_cast<int32_t>(hMax);
    p.addend = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(half - moved)));
    p.offset = static_cast<int32_t>(offset);
    return p;
}

// The vectors of the integer forms.
struct REQUANT32_INT_SSE2 {
    __m128i low, high, highMin, highMax, factor16, addend, offset, lo16, hi16;
    __m128i shift;
    REQUANT32_INT_SSE2(const REQUANT32& k, const REQUANT32_PLAN& p)
        : low(_mm_set1_epi32(k.low)), high(_mm_set1_epi32(k.high)),
          highMin(_mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(p.highMin) << 16) | 0x8000u))),
          highMax(_mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(p.highMax) << 16) | 0x7FFFu))),
          factor16(_mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(k.factor)))),
          addend(_mm_set1_epi32(p.halves ? p.addend : k.half)), offset(_mm_set1_epi32(p.offset)),
          lo16(_mm_set1_epi16(static_cast<int16_t>(k.lo))), hi16(_mm_set1_epi16(static_cast<int16_t>(k.hi))),
          shift(_mm_cvtsi32_si128(k.shift)) {}
};

// Four selected sums to their quotients' floors as int32, before the output bounds: the words form (kHalves
// false) or the halves form (with kOffset, the quotient offset M added back).
template <bool kHalves, bool kOffset>
inline __m128i requant4_int_sse2(__m128i sum, const REQUANT32_INT_SSE2& k) {
    const __m128i c = kHalves ? _mm_min_epi16(_mm_max_epi16(sum, k.highMin), k.highMax)
                              : min_epi32(max_epi32(sum, k.low), k.high);
    const __m128i r = _mm_sra_epi32(_mm_add_epi32(mullo_factor16(c, k.factor16), k.addend), k.shift);
    return kOffset ? _mm_add_epi32(r, k.offset) : r;
}

// The steps of lines of planes 0 .. planes - 1, rows 0 .. rows - 1 in turn (line (p, r) of the sums at
// p x accPlaneStep + r x accPitch, its bytes at p x outPlaneStep + r x outPitch): the sums selected by the map,
// the lane extremes, and the bytes of `bytes16` (a step's even sums 0..3 and 4..7 and odd sums 0..3 and 4..7 to
// its 16 bytes).
template <typename Bytes16>
inline void requant_steps_sse2(const uint8_t* evenBase, const uint8_t* oddBase, const uint8_t* map, uint8_t* outBase,
                               uint32_t planes, uint32_t rows, uint32_t steps, size_t accPlaneStep, size_t accPitch,
                               size_t outPlaneStep, size_t outPitch, int32_t mins[8], int32_t maxs[8],
                               Bytes16&& bytes16) {
    const __m128i zero = _mm_setzero_si128();
    sse2::LANE_EXTREMES extremes(mins, maxs);
    for (uint32_t pl = 0; pl < planes; ++pl) {
        for (uint32_t row = 0; row < rows; ++row) {
            const size_t acc = pl * accPlaneStep + row * accPitch;
            const uint8_t* even = evenBase + acc;
            const uint8_t* odd = oddBase + acc;
            uint8_t* out = outBase + pl * outPlaneStep + row * outPitch;
            for (uint32_t s = 0; s < steps; ++s) {
                const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(map + 16u * s));
                // All-ones where the map byte of the pixel is 0, as 16-bit lanes of the even and the odd pixels.
                const __m128i offEven = _mm_cmpeq_epi16(_mm_and_si128(m, _mm_set1_epi16(0x00FF)), zero);
                const __m128i offOdd = _mm_cmpeq_epi16(_mm_srli_epi16(m, 8), zero);
                const __m128i e0 = _mm_andnot_si128(_mm_unpacklo_epi16(offEven, offEven),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + 32u * s)));
                const __m128i e1 = _mm_andnot_si128(
                    _mm_unpackhi_epi16(offEven, offEven),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + 32u * s + 16u)));
                const __m128i o0 = _mm_andnot_si128(_mm_unpacklo_epi16(offOdd, offOdd),
                                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + 32u * s)));
                const __m128i o1 = _mm_andnot_si128(
                    _mm_unpackhi_epi16(offOdd, offOdd),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + 32u * s + 16u)));
                extremes.add(e0, e1, o0, o1);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16u * s), bytes16(e0, e1, o0, o1));
            }
        }
    }
    extremes.store(mins, maxs);
}

// The place of a call's lines (see requant_steps_sse2).
struct REQUANT32_LINES {
    uint32_t planes, rows, steps;
    size_t accPlaneStep, accPitch, outPlaneStep, outPitch;
};

template <bool kHalves, bool kOffset, REQUANT32_BYTES kBytes>
inline void requant_lines_int_sse2(const uint8_t* even, const uint8_t* odd, const uint8_t* map, uint8_t* out,
                                   const REQUANT32_LINES& l, const REQUANT32_INT_SSE2& k, int32_t mins[8],
                                   int32_t maxs[8]) {
    requant_steps_sse2(even, odd, map, out, l.planes, l.rows, l.steps, l.accPlaneStep, l.accPitch, l.outPlaneStep,
                       l.outPitch, mins, maxs, [&k](__m128i e0, __m128i e1, __m128i o0, __m128i o1) {
                           return sse2::step_bytes<kBytes>(requant4_int_sse2<kHalves, kOffset>(e0, k),
                                                           requant4_int_sse2<kHalves, kOffset>(e1, k),
                                                           requant4_int_sse2<kHalves, kOffset>(o0, k),
                                                           requant4_int_sse2<kHalves, kOffset>(o1, k), k.lo16, k.hi16);
                       });
}

template <REQUANT32_BYTES kBytes>
inline void requant_lines_int_sse2(const uint8_t* even, const uint8_t* odd, const uint8_t* map, uint8_t* out,
                                   const REQUANT32_LINES& l, const REQUANT32& kk, const REQUANT32_PLAN& p,
                                   int32_t mins[8], int32_t maxs[8]) {
    const REQUANT32_INT_SSE2 k(kk, p);
    if (!p.halves) {
        requant_lines_int_sse2<false, false, kBytes>(even, odd, map, out, l, k, mins, maxs);
    } else if (p.offset != 0) {
        requant_lines_int_sse2<true, true, kBytes>(even, odd, map, out, l, k, mins, maxs);
    } else {
        requant_lines_int_sse2<true, false, kBytes>(even, odd, map, out, l, k, mins, maxs);
    }
}

// The lines of planes and rows (as requant_steps_sse2 places them), as requant_line_sse2 would do them one by
// one: an integer form where the factor and the output bounds allow one (see REQUANT32_PLAN, worked out once for
// all the lines), else the 32-bit products.
inline void requant_lines_sse2(const uint8_t* evenBase, const uint8_t* oddBase, const uint8_t* map, uint8_t* outBase,
                               uint32_t planes, uint32_t rows, uint32_t steps, size_t accPlaneStep, size_t accPitch,
                               size_t outPlaneStep, size_t outPitch, const REQUANT32& kk, int32_t mins[8],
                               int32_t maxs[8]) {
    const REQUANT32_LINES l{planes, rows, steps, accPlaneStep, accPitch, outPlaneStep, outPitch};
    const REQUANT32_PLAN p = requant32_plan(kk);
    if (p.words) {
        if (kk.lo == 0 && kk.hi == 255) {
            requant_lines_int_sse2<REQUANT32_BYTES::kUnsigned>(evenBase, oddBase, map, outBase, l, kk, p, mins, maxs);
        } else if (kk.lo == -128 && kk.hi == 127) {
            requant_lines_int_sse2<REQUANT32_BYTES::kSigned>(evenBase, oddBase, map, outBase, l, kk, p, mins, maxs);
        } else {
            requant_lines_int_sse2<REQUANT32_BYTES::kBounded>(evenBase, oddBase, map, outBase, l, kk, p, mins, maxs);
        }
        return;
    }
    const REQUANT32_SSE2 k(kk);
    const bool bounds16 = kk.lo >= INT16_MIN && kk.hi <= INT16_MAX;
    const __m128i lo16 = _mm_set1_epi16(static_cast<int16_t>(bounds16 ? kk.lo : 0));
    const __m128i hi16 = _mm_set1_epi16(static_cast<int16_t>(bounds16 ? kk.hi : 0));
    requant_steps_sse2(evenBase, oddBase, map, outBase, planes, rows, steps, accPlaneStep, accPitch, outPlaneStep,
                       outPitch, mins, maxs, [&](__m128i e0, __m128i e1, __m128i o0, __m128i o1) {
                           __m128i evenBytes, oddBytes;
                           if (bounds16) {
                               // The low bytes of the bounded words.
                               evenBytes = _mm_and_si128(requant8_words_sse2(e0, e1, k, lo16, hi16),
                                                         _mm_set1_epi16(0x00FF));
                               oddBytes = requant8_words_sse2(o0, o1, k, lo16, hi16);
                           } else {
                               // Bytes 0..255 packed without saturation taking effect.
                               evenBytes = _mm_packs_epi32(requant4_sse2(e0, k), requant4_sse2(e1, k));
                               oddBytes = _mm_packs_epi32(requant4_sse2(o0, k), requant4_sse2(o1, k));
                           }
                           // Odd bytes over the even ones' upper halves.
                           return _mm_or_si128(evenBytes, _mm_slli_epi16(oddBytes, 8));
                       });
}

inline void requant_line_sse2(const uint8_t* even, const uint8_t* odd, const uint8_t* map, uint8_t* out,
                              uint32_t steps, const REQUANT32& kk, int32_t mins[8], int32_t maxs[8]) {
    requant_lines_sse2(even, odd, map, out, 1u, 1u, steps, 0u, 0u, 0u, 0u, kk, mins, maxs);
}

#endif  // __SSE2__

#if ZEMA_HAVE_AVX2_FORMS

namespace avx2 {

struct REQUANT32_AVX2 {
    __m256i low, high, factor, half, lo, hi, interleave;
    __m128i shift;
};

ZEMA_AVX2_INLINE REQUANT32_AVX2 requant32_avx2(const REQUANT32& k) {
    // Per 16-byte half: output byte 2j from byte 2j (the low byte of word j, an even pixel), byte 2j + 1 from
    // byte 8 + 2j (the low byte of word 4 + j, the odd pixel beside it); bytes 8..15 are not used.
    const __m256i interleave = _mm256_setr_epi8(0, 8, 2, 10, 4, 12, 6, 14, -128, -128, -128, -128, -128, -128, -128,
                                                -128, 0, 8, 2, 10, 4, 12, 6, 14, -128, -128, -128, -128, -128, -128,
                                                -128, -128);
    return {_mm256_set1_epi32(k.low),
            _mm256_set1_epi32(k.high),
            _mm256_set1_epi32(k.factor),
            _mm256_set1_epi32(k.half),
            _mm256_set1_epi16(static_cast<int16_t>(k.lo)),
            _mm256_set1_epi16(static_cast<int16_t>(k.hi)),
            interleave,
            _mm_cvtsi32_si128(k.shift)};
}

// Eight selected sums to their rounded and shifted products, before the output bounds.
ZEMA_AVX2_INLINE __m256i requant8(__m256i sum, const REQUANT32_AVX2& k) {
    const __m256i c = _mm256_min_epi32(_mm256_max_epi32(sum, k.low), k.high);
    return _mm256_sra_epi32(_mm256_add_epi32(_mm256_mullo_epi32(c, k.factor), k.half), k.shift);
}

}  // namespace avx2

// requant_line_sse2 in eight 32-bit lanes: lane i of a step's even and odd words is pixel 2i and 2i + 1, in the
// order of the extremes, and the map test reads the pixel's two map bytes from the same 32-bit lane. The output
// bounds act on 16-bit words: the signed pack saturates a product to int16, and where lo and hi are int16 values
// (else the SSE2 form runs) a product beyond int16 gives the bound it gives without the pack.
namespace avx2 {

ZEMA_AVX2_INLINE void requant_line_body(const uint8_t* even, const uint8_t* odd, const uint8_t* map, uint8_t* out,
                                        uint32_t steps, const REQUANT32_AVX2& k, __m256i& mn, __m256i& mx) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i evenMapByte = _mm256_set1_epi32(0x00FF);
    const __m256i oddMapByte = _mm256_set1_epi32(0xFF00);
    for (uint32_t s = 0; s < steps; ++s) {
        // Lane i: map byte 2i | map byte 2i + 1 << 8; all-ones where the pixel's byte is 0.
        const __m256i m = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(map + 16u * s)));
        const __m256i offEven = _mm256_cmpeq_epi32(_mm256_and_si256(m, evenMapByte), zero);
        const __m256i offOdd = _mm256_cmpeq_epi32(_mm256_and_si256(m, oddMapByte), zero);
        const __m256i e =
            _mm256_andnot_si256(offEven, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(even + 32u * s)));
        const __m256i o =
            _mm256_andnot_si256(offOdd, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(odd + 32u * s)));
        mn = _mm256_min_epi32(mn, _mm256_min_epi32(e, o));
        mx = _mm256_max_epi32(mx, _mm256_max_epi32(e, o));
        // Per half: words 0..3 even pixels, 4..7 the odd ones beside them; bounded, their low bytes interleaved
        // into the half's first 8 bytes, which the permute brings together.
        const __m256i words = _mm256_packs_epi32(avx2::requant8(e, k), avx2::requant8(o, k));
        const __m256i bounded = _mm256_min_epi16(_mm256_max_epi16(words, k.lo), k.hi);
        const __m256i bytes = _mm256_shuffle_epi8(bounded, k.interleave);
        const __m256i packed = _mm256_permute4x64_epi64(bytes, _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16u * s), _mm256_castsi256_si128(packed));
    }
}

}  // namespace avx2

ZEMA_AVX2 inline void requant_line_avx2(const uint8_t* even, const uint8_t* odd, const uint8_t* map, uint8_t* out,
                                        uint32_t steps, const REQUANT32& kk, int32_t mins[8], int32_t maxs[8]) {
    if (kk.lo < INT16_MIN || kk.hi > INT16_MAX) {
        requant_line_sse2(even, odd, map, out, steps, kk, mins, maxs);
        return;
    }
    const avx2::REQUANT32_AVX2 k = avx2::requant32_avx2(kk);
    __m256i mn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mins));
    __m256i mx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maxs));
    avx2::requant_line_body(even, odd, map, out, steps, k, mn, mx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mins), mn);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(maxs), mx);
}

// The lines of planes 0 .. planes - 1, rows 0 .. rows - 1 in turn (line (p, r) of the sums at p x accPlaneStep +
// r x accPitch, its bytes at p x outPlaneStep + r x outPitch), as requant_line_avx2 would do them one by one.
ZEMA_AVX2 inline void requant_lines_avx2(const uint8_t* evenBase, const uint8_t* oddBase, const uint8_t* map,
                                         uint8_t* outBase, uint32_t planes, uint32_t rows, uint32_t steps,
                                         size_t accPlaneStep, size_t accPitch, size_t outPlaneStep, size_t outPitch,
                                         const REQUANT32& kk, int32_t mins[8], int32_t maxs[8]) {
    if (kk.lo < INT16_MIN || kk.hi > INT16_MAX) {
        requant_lines_sse2(evenBase, oddBase, map, outBase, planes, rows, steps, accPlaneStep, accPitch, outPlaneStep,
                           outPitch, kk, mins, maxs);
        return;
    }
    const avx2::REQUANT32_AVX2 k = avx2::requant32_avx2(kk);
    __m256i mn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mins));
    __m256i mx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maxs));
    for (uint32_t p = 0; p < planes; ++p) {
        for (uint32_t r = 0; r < rows; ++r) {
            const size_t acc = p * accPlaneStep + r * accPitch;
            avx2::requant_line_body(evenBase + acc, oddBase + acc, map, outBase + p * outPlaneStep + r * outPitch,
                                    steps, k, mn, mx);
        }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(mins), mn);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(maxs), mx);
}

#endif  // ZEMA_HAVE_AVX2_FORMS

inline void requant_line(const uint8_t* even, const uint8_t* odd, const uint8_t* map, uint8_t* out, uint32_t steps,
                         const REQUANT32& k, int32_t mins[8], int32_t maxs[8]) {
#if ZEMA_HAVE_AVX2_FORMS
    if (avx2_available()) {
        requant_line_avx2(even, odd, map, out, steps, k, mins, maxs);
        return;
    }
#endif
#if defined(__SSE2__)
    requant_line_sse2(even, odd, map, out, steps, k, mins, maxs);
#else
    requant_line_plain(even, odd, map, out, steps, k, mins, maxs);
#endif
}

// The lines of planes and rows (line (p, r) of the sums at p x accPlaneStep + r x accPitch, its bytes at
// p x outPlaneStep + r x outPitch) as requant_line would do them one by one.
inline void requant_lines(const uint8_t* evenBase, const uint8_t* oddBase, const uint8_t* map, uint8_t* outBase,
                          uint32_t planes, uint32_t rows, uint32_t steps, size_t accPlaneStep, size_t accPitch,
                          size_t outPlaneStep, size_t outPitch, const REQUANT32& k, int32_t mins[8],
                          int32_t maxs[8]) {
#if ZEMA_HAVE_AVX2_FORMS
    if (avx2_available()) {
        requant_lines_avx2(evenBase, oddBase, map, outBase, planes, rows, steps, accPlaneStep, accPitch, outPlaneStep,
                           outPitch, k, mins, maxs);
        return;
    }
#endif
#if defined(__SSE2__)
    requant_lines_sse2(evenBase, oddBase, map, outBase, planes, rows, steps, accPlaneStep, accPitch, outPlaneStep,
                       outPitch, k, mins, maxs);
#else
    for (uint32_t p = 0; p < planes; ++p) {
        for (uint32_t r = 0; r < rows; ++r) {
            const size_t acc = p * accPlaneStep + r * accPitch;
            requant_line_plain(evenBase + acc, oddBase + acc, map, outBase + p * outPlaneStep + r * outPitch, steps, k,
                               mins, maxs);
        }
    }
#endif
}

}  // namespace dwsteps
}  // namespace zema

#endif  // ZEMA_DEPTHWISE_STEPS_H
