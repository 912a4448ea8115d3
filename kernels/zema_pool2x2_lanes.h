// The fused 2x2 pooling computed on the bytes. The lanes hold 8-bit pixels and sums of four of them: vmax is the
// plain maximum there, the adds never wrap, and the rounding and threshold saturation of the store are the
// lanes' own rules on a value far inside 40 bits. So each step is computed on the bytes directly: it reads its
// 16 bytes of each of the two lines, then writes its 8 bytes, as the vector form does (which keeps pooling in
// place exact). A plain form of scalar loops, and one of SSE2 operations on the 16 bytes of each line.
#ifndef ZEMA_POOL2X2_LANES_H
#define ZEMA_POOL2X2_LANES_H

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zema {
namespace pool_lanes {

// One call: the resolved buffers and the scalar parameters.
struct POOL2X2_CALL {
    const uint8_t* in;
    uint8_t* out;
    uint32_t width;
    uint32_t height;
    uint32_t inPitch;
    uint32_t outPitch;
    uint32_t planes;
    int32_t shift;  // the average's rounding shift
};

// base + the 32-bit byte offset taken as signed, as the address generators form it.
template <typename T>
inline T* at_offset(T* base, uint32_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(base) +
                                static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(offset))));
}

// Calls step(inOffset, outOffset) for every step, in the kernel's order.
template <typename Fn>
inline void for_pool_steps(const POOL2X2_CALL& c, Fn&& step) {
    const uint32_t outLines = c.height / 2u;
    const uint32_t steps = (c.width + 15u) / 16u;
    for (uint32_t p = 0; p < c.planes; ++p)
        for (uint32_t y = 0; y < outLines; ++y)
            for (uint32_t s = 0; s < steps; ++s)
                step(p * c.height * c.inPitch + 2u * y * c.inPitch + 16u * s,
                     p * outLines * c.outPitch + y * c.outPitch + 8u * s);
}

// The rounding shift as the lanes apply it (0 = none, above 63 acts as 63).
inline int pool_shift(int32_t shift) { return shift <= 0 ? 0 : (shift > 63 ? 63 : shift); }

template <bool kSigned>
inline int32_t pool_pixel(uint8_t b) {
    return kSigned ? static_cast<int32_t>(static_cast<int8_t>(b)) : static_cast<int32_t>(b);
}

template <bool kSigned, bool kMax>
void pool2x2_plain(const POOL2X2_CALL& c) {
    const int32_t lo = kSigned ? -128 : 0;
    const int32_t hi = kSigned ? 127 : 255;
    const int s = pool_shift(c.shift);
    const int64_t half = s > 0 ? int64_t{1} << (s - 1) : 0;
    for_pool_steps(c, [&](uint32_t x, uint32_t d) {
        uint8_t upper[16];
        uint8_t lower[16];
        std::memcpy(upper, at_offset(c.in, x), 16);
        std::memcpy(lower, at_offset(c.in, x + c.inPitch), 16);
        uint8_t bytes[8];
        for (int i = 0; i < 8; ++i) {
            const int32_t a = pool_pixel<kSigned>(upper[2 * i]);
            const int32_t b = pool_pixel<kSigned>(upper[2 * i + 1]);
            const int32_t e = pool_pixel<kSigned>(lower[2 * i]);
            const int32_t f = pool_pixel<kSigned>(lower[2 * i + 1]);
            if (kMax) {
                const int32_t m0 = a > b ? a : b;
                const int32_t m1 = e > f ? e : f;
                bytes[i] = static_cast<uint8_t>(m0 > m1 ? m0 : m1);
            } else {
                const int64_t r = (static_cast<int64_t>(a + b + e + f) + half) >> s;
                bytes[i] = static_cast<uint8_t>(r >= hi ? hi : (r < lo ? lo : r));
            }
        }
        std::memcpy(at_offset(c.out, d), bytes, 8);
    });
}

#if defined(__SSE2__)
// Maximum: the bytes are compared as unsigned (signed ones with their sign bit flipped), line against line,
// then even against odd pixel in 16-bit lanes, and packed back. Average: the four pixels summed in 16-bit lanes
// (at most 4 x 255), rounded by shifts up to 10 (from 11 on, every sum of four pixels rounds to 0) and packed
// with the saturation of the output type, which is the threshold rule for these bounds.
template <bool kSigned, bool kMax>
void pool2x2_sse2(const POOL2X2_CALL& c) {
    const __m128i flip = _mm_set1_epi8(kSigned ? static_cast<char>(0x80) : 0);
    const __m128i lowBytes = _mm_set1_epi16(0x00FF);
    const int s = pool_shift(c.shift);
    const __m128i half = _mm_set1_epi16(static_cast<int16_t>(s > 0 && s <= 10 ? 1 << (s - 1) : 0));
    const __m128i count = _mm_cvtsi32_si128(s);
    for_pool_steps(c, [&](uint32_t x, uint32_t d) {
        const __m128i upper = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_offset(c.in, x)));
        const __m128i lower = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at_offset(c.in, x + c.inPitch)));
        __m128i r;
        if (kMax) {
            const __m128i m = _mm_max_epu8(_mm_xor_si128(upper, flip), _mm_xor_si128(lower, flip));
            const __m128i pairs = _mm_max_epu8(_mm_and_si128(m, lowBytes), _mm_srli_epi16(m, 8));
            r = _mm_xor_si128(_mm_packus_epi16(pairs, pairs), flip);
        } else {
            __m128i sum;
            if (kSigned) {
                sum = _mm_add_epi16(_mm_add_epi16(_mm_srai_epi16(_mm_slli_epi16(upper, 8), 8), _mm_srai_epi16(upper, 8)),
                                    _mm_add_epi16(_mm_srai_epi16(_mm_slli_epi16(lower, 8), 8), _mm_srai_epi16(lower, 8)));
            } else {
                sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(upper, lowBytes), _mm_srli_epi16(upper, 8)),
                                    _mm_add_epi16(_mm_and_si128(lower, lowBytes), _mm_srli_epi16(lower, 8)));
            }
            const __m128i rounded =
                s > 10 ? _mm_setzero_si128() : _mm_sra_epi16(_mm_add_epi16(sum, half), count);
            r = kSigned ? _mm_packs_epi16(rounded, rounded) : _mm_packus_epi16(rounded, rounded);
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at_offset(c.out, d)), r);
    });
}
#endif  // __SSE2__

template <bool kSigned, bool kMax>
inline void pool2x2(const POOL2X2_CALL& c) {
#if defined(__SSE2__)
    pool2x2_sse2<kSigned, kMax>(c);
#else
    pool2x2_plain<kSigned, kMax>(c);
#endif
}

}  // namespace pool_lanes
}  // namespace zema

#endif  // ZEMA_POOL2X2_LANES_H
