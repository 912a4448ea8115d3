// Arg-max kernels: per pixel, the highest index of a channel holding the largest value.
#include "zema_argmax_kernels.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

using zema::KARG_U16;
using zema::VPTR;

namespace {

// Channels are walked from the highest down and a channel takes a pixel only when it is strictly larger than
// the running maximum, so the highest of equal maxima keeps the pixel. The coprocessor runs 16 pixels a step:
// a deinterleaving load per channel, the max-with-flag of each half against its running maximum, and a select
// of the channel's index where the flag is set, the two index halves stored interleaved as their low 8 bits.
// Every lane of those steps holds a loaded byte, for which the flag's 33-bit difference test is the plain
// "greater than", and only the low 8 bits of an index are ever stored, so each step is computed on 16 bytes
// and 16 index bytes directly: the same bytes written, without the 64-bit lanes.
template <bool kSigned>
void argmax_block(VPTR &inBuf, VPTR &outBuf, uint32_t width, uint32_t height, uint32_t inPitch, uint32_t inChPitch,
                  uint32_t outPitch, uint32_t numChannels) {
    using Elem = std::conditional_t<kSigned, int8_t, uint8_t>;
    const Elem startValue = kSigned ? static_cast<Elem>(-128) : static_cast<Elem>(0);
    const uint8_t startIndex = static_cast<uint8_t>(numChannels == 0 ? 0u : numChannels - 1u);
    const uint32_t steps = (width + 15u) / 16u;
    const uint32_t topOffset = (numChannels == 0 ? 0u : numChannels - 1u) * inChPitch;
    const uint8_t *in = inBuf.address();
    uint8_t *out = outBuf.address();
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t c = 0; c < steps; ++c) {
            Elem best[16];
            uint8_t index[16];
            for (int k = 0; k < 16; ++k) {
                best[k] = startValue;
                index[k] = startIndex;
            }
            const uint32_t pixelOffset = topOffset + r * inPitch + 16u * c;
            for (uint32_t j = 0; j < numChannels; ++j) {
                const uint8_t candidate = static_cast<uint8_t>(numChannels - 1u - j);
                Elem v[16];
                std::memcpy(v, in + static_cast<ptrdiff_t>(static_cast<int32_t>(pixelOffset - j * inChPitch)),
                            sizeof(v));
                for (int k = 0; k < 16; ++k) {
                    const uint8_t greater = static_cast<uint8_t>(-static_cast<int>(v[k] > best[k]));
                    best[k] = std::max(v[k], best[k]);
                    index[k] = static_cast<uint8_t>((candidate & greater) | (index[k] & ~greater));
                }
            }
            std::memcpy(out + static_cast<ptrdiff_t>(static_cast<int32_t>(r * outPitch + 16u * c)), index,
                        sizeof(index));
        }
    }
}

}  // namespace

void zema_argmax_s8(VPTR inBuf, VPTR outBuf, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 inChPitch,
                    KARG_U16 outPitch, KARG_U16 numChannels) {
    argmax_block<true>(inBuf, outBuf, width.value(), height.value(), inPitch.value(), inChPitch.value(),
                       outPitch.value(), numChannels.value());
}

void zema_argmax_u8(VPTR inBuf, VPTR outBuf, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 inChPitch,
                    KARG_U16 outPitch, KARG_U16 numChannels) {
    argmax_block<false>(inBuf, outBuf, width.value(), height.value(), inPitch.value(), inChPitch.value(),
                        outPitch.value(), numChannels.value());
}
