// Arg-max kernels: per pixel, the highest index of a channel holding the largest value.
#include "zema_argmax_kernels.h"

#include <cstdint>

#include "zema_argmax_steps.h"

using zema::KARG_U16;
using zema::VPTR;

namespace {

// Packs one kernel call's arguments into the BLOCK both arg-max kernels hand to the shared step
// loops.
zema::argmax_steps::BLOCK block_of(VPTR &inBuf, VPTR &outBuf, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch,
                                   KARG_U16 inChPitch, KARG_U16 outPitch, KARG_U16 numChannels) {
    // Widens each 16-bit argument, so that offset products such as channel times inChPitch are
    // computed in 32 bits and wrap there.
    const auto u32 = [](KARG_U16 v) { return static_cast<uint32_t>(v.value()); };
    // Aggregate order must follow BLOCK's fields: in, out, width, height, inPitch, inChPitch,
    // outPitch, numChannels.
    return zema::argmax_steps::BLOCK{inBuf.address(), outBuf.address(), u32(width),    u32(height),
                                     u32(inPitch),    u32(inChPitch),   u32(outPitch), u32(numChannels)};
}

}  // namespace

void zema_argmax_s8(VPTR inBuf, VPTR outBuf, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 inChPitch,
                    KARG_U16 outPitch, KARG_U16 numChannels) {
    // Signed bytes: running maxima start at -128.
    zema::argmax_steps::rows<true>(
        block_of(inBuf, outBuf, width, height, inPitch, inChPitch, outPitch, numChannels));
}

void zema_argmax_u8(VPTR inBuf, VPTR outBuf, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 inChPitch,
                    KARG_U16 outPitch, KARG_U16 numChannels) {
    // Unsigned bytes: running maxima start at 0.
    zema::argmax_steps::rows<false>(
        block_of(inBuf, outBuf, width, height, inPitch, inChPitch, outPitch, numChannels));
}
