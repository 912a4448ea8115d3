// The arg-max kernels' block loop, in a plain form and an SSE2 form that write the same index bytes; the kernels
// run the SSE2 form where the compiler targets it, the tests run both.
//
// Channels are walked from the highest down and a channel takes a pixel only when it is strictly larger than
// the running maximum, so the highest of equal maxima keeps the pixel. The coprocessor runs 16 pixels a step:
// a deinterleaving load per channel, the max-with-flag of each half against its running maximum, and a select
// of the channel's index where the flag is set, the two index halves stored interleaved as their low 8 bits.
// Every lane of those steps holds a loaded byte, for which the flag's 33-bit difference test is the plain
// "greater than", and only the low 8 bits of an index are ever stored, so each step is computed on 16 bytes
// and 16 index bytes directly: the same bytes written, without the 64-bit lanes. Both forms read 16 bytes per
// channel and store 16 index bytes per step, the last partial step of a row included; offsets are 32-bit
// values that wrap, as the address generator's do.
#ifndef ZEMA_ARGMAX_STEPS_H
#define ZEMA_ARGMAX_STEPS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zema {
namespace argmax_steps {

// The arguments of one block, as the kernels receive them.
struct BLOCK {
    const uint8_t *in;
    uint8_t *out;
    uint32_t width;
    uint32_t height;
    uint32_t inPitch;
    uint32_t inChPitch;
    uint32_t outPitch;
    uint32_t numChannels;
};

inline ptrdiff_t offset32(uint32_t value) { return static_cast<ptrdiff_t>(static_cast<int32_t>(value)); }

template <bool kSigned>
void rows_plain(const BLOCK &b) {
    using Elem = std::conditional_t<kSigned, int8_t, uint8_t>;
    const Elem startValue = kSigned ? static_cast<Elem>(-128) : static_cast<Elem>(0);
    const uint8_t startIndex = static_cast<uint8_t>(b.numChannels == 0 ? 0u : b.numChannels - 1u);
    const uint32_t steps = (b.width + 15u) / 16u;
    const uint32_t topOffset = (b.numChannels == 0 ? 0u : b.numChannels - 1u) * b.inChPitch;
    for (uint32_t r = 0; r < b.height; ++r) {
        for (uint32_t c = 0; c < steps; ++c) {
            Elem best[16];
            uint8_t index[16];
            for (int k = 0; k < 16; ++k) {
                best[k] = startValue;
                index[k] = startIndex;
            }
            const uint32_t pixelOffset = topOffset + r * b.inPitch + 16u * c;
            for (uint32_t j = 0; j < b.numChannels; ++j) {
                const uint8_t candidate = static_cast<uint8_t>(b.numChannels - 1u - j);
                Elem v[16];
                std::memcpy(v, b.in + offset32(pixelOffset - j * b.inChPitch), sizeof(v));
                for (int k = 0; k < 16; ++k) {
                    const uint8_t greater = static_cast<uint8_t>(-static_cast<int>(v[k] > best[k]));
                    best[k] = std::max(v[k], best[k]);
                    index[k] = static_cast<uint8_t>((candidate & greater) | (index[k] & ~greater));
                }
            }
            std::memcpy(b.out + offset32(r * b.outPitch + 16u * c), index, sizeof(index));
        }
    }
}

#if defined(__SSE2__)

// The same steps with 16-byte registers. Flipping the top bit of a signed byte (x xor 0x80) gives an unsigned
// byte in the same order, so both members keep their running maximum as unsigned bytes (the signed member's
// start -128 becomes 0) and take it with the unsigned byte maximum, which SSE2 has (it has no signed one). A
// value is strictly greater than the running maximum exactly where the new maximum differs from the old one,
// so the index keeps its byte where the two are equal and takes the candidate's byte elsewhere: the plain
// form's select. The running maximum and index live in registers across the channels of a step.
template <bool kSigned>
void rows_sse2(const BLOCK &b) {
    const uint8_t startIndex = static_cast<uint8_t>(b.numChannels == 0 ? 0u : b.numChannels - 1u);
    const uint32_t steps = (b.width + 15u) / 16u;
    const uint32_t topOffset = (b.numChannels == 0 ? 0u : b.numChannels - 1u) * b.inChPitch;
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i startIdx = _mm_set1_epi8(static_cast<char>(startIndex));
    const __m128i one = _mm_set1_epi8(1);
    for (uint32_t r = 0; r < b.height; ++r) {
        for (uint32_t c = 0; c < steps; ++c) {
            __m128i best = _mm_setzero_si128();
            __m128i index = startIdx;
            // The candidate's byte in every lane, one less per channel (wrapping as the 8-bit index does).
            __m128i candidate = startIdx;
            uint32_t at = topOffset + r * b.inPitch + 16u * c;
            for (uint32_t j = 0; j < b.numChannels; ++j) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b.in + offset32(at)));
                if (kSigned) v = _mm_xor_si128(v, flip);
                const __m128i larger = _mm_max_epu8(v, best);
                const __m128i notGreater = _mm_cmpeq_epi8(larger, best);
                index = _mm_or_si128(_mm_and_si128(notGreater, index), _mm_andnot_si128(notGreater, candidate));
                best = larger;
                candidate = _mm_sub_epi8(candidate, one);
                at -= b.inChPitch;
            }
            _mm_storeu_si128(reinterpret_cast<__m128i *>(b.out + offset32(r * b.outPitch + 16u * c)), index);
        }
    }
}

#endif  // __SSE2__

// The form the kernels run: SSE2 where the compiler targets it, else the plain loops.
template <bool kSigned>
void rows(const BLOCK &b) {
#if defined(__SSE2__)
    rows_sse2<kSigned>(b);
#else
    rows_plain<kSigned>(b);
#endif
}

}  // namespace argmax_steps
}  // namespace zema

#endif  // ZEMA_ARGMAX_STEPS_H
