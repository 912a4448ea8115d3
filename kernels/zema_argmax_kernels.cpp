// Arg-max kernels: per pixel, the highest index of a channel holding the largest value.
#include "zema_argmax_kernels.h"

using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

inline void fill_lanes(VREG &v, int64_t value) {
    for (int i = 0; i < 8; ++i) v.lanes[i] = value;
}

// Channels are walked from the highest down and a channel takes a pixel only when it is strictly larger than
// the running maximum, so the highest of equal maxima keeps the pixel.
template <bool kSigned>
void argmax_block(VPTR &inBuf, VPTR &outBuf, uint32_t width, uint32_t height, uint32_t inPitch, uint32_t inChPitch,
                  uint32_t outPitch, uint32_t numChannels) {
    int32_t inOff = 0;
    int32_t outOff = 0;
    const VACCESS inAcc{&inBuf, &inOff};
    const VACCESS outAcc{&outBuf, &outOff};
    const int64_t startValue = kSigned ? -128 : 0;
    const int64_t startIndex = numChannels == 0 ? 0 : static_cast<int64_t>(numChannels) - 1;
    const VREG topIndex = zema::vbroadcast(static_cast<int64_t>(numChannels) - 1);
    VREG maxEven, maxOdd, indexEven, indexOdd, flagEven, flagOdd, inEven, inOdd;
    VECTOR_EXPR pixels(&inEven, &inOdd);
    const VECTOR_EXPR indexes(&indexEven, &indexOdd);
    const uint32_t steps = (width + 15u) / 16u;
    const uint32_t topOffset = (numChannels == 0 ? 0u : numChannels - 1u) * inChPitch;
    // The candidate index of step j is the same in every row and step: made once per call for the first
    // kCachedCandidates channels.
    constexpr uint32_t kCachedCandidates = 16;
    VREG candidates[kCachedCandidates];
    VREG computed;
    for (uint32_t j = 0; j < numChannels && j < kCachedCandidates; ++j) {
        zema::vreg_assign(candidates[j], zema::vsub(topIndex, zema::vbroadcast(j)));
    }
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t c = 0; c < steps; ++c) {
            fill_lanes(maxEven, startValue);
            fill_lanes(maxOdd, startValue);
            fill_lanes(indexEven, startIndex);
            fill_lanes(indexOdd, startIndex);
            const uint32_t pixelOffset = topOffset + r * inPitch + 16u * c;
            for (uint32_t j = 0; j < numChannels; ++j) {
                if (j >= kCachedCandidates) {
                    zema::vreg_assign(computed, zema::vsub(topIndex, zema::vbroadcast(j)));
                }
                const VREG &candidate = j < kCachedCandidates ? candidates[j] : computed;
                inOff = static_cast<int32_t>(pixelOffset - j * inChPitch);
                zema::load_pixels<kSigned>(inAcc, pixels);
                zema::VMAX_FLAG_RESULT result = zema::vmax_flag(inEven, maxEven);
                zema::vreg_assign(maxEven, *result.max);
                zema::vreg_assign(flagEven, *result.flag);
                result = zema::vmax_flag(inOdd, maxOdd);
                zema::vreg_assign(maxOdd, *result.max);
                zema::vreg_assign(flagOdd, *result.flag);
                zema::vreg_assign(indexEven, zema::vselect(flagEven, candidate, indexEven));
                zema::vreg_assign(indexOdd, zema::vselect(flagOdd, candidate, indexOdd));
            }
            outOff = static_cast<int32_t>(r * outPitch + 16u * c);
            zema::store_interleave_u8(outAcc, indexes);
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
