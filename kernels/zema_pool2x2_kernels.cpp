// Fused 2x2 pooling (stride 2) of the convolution engine's 8-bit output: maximum and rounded average.
// A step reads 16 pixels of two lines before it writes 8 bytes, and output offsets grow at most half as fast
// as input offsets, so the kernels may pool a buffer in place. Computed on the bytes (zema_pool2x2_lanes.h).
#include "zema_conv_kernels.h"
#include "zema_pool2x2_lanes.h"

using zema::KARG_U16;
using zema::VPTR;

namespace {

template <bool kSigned, bool kMax>
void pool2x2(VPTR in, uint32_t width, uint32_t height, uint32_t inPitch, uint32_t outPitch, uint32_t planes, VPTR out,
             int32_t shift) {
    const zema::pool_lanes::POOL2X2_CALL call{in.address(), out.address(), width, height, inPitch, outPitch, planes,
                                              shift};
    zema::pool_lanes::pool2x2<kSigned, kMax>(call);
}

}  // namespace

void zema_pool_max2x2_u8(VPTR in, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 planes,
                         VPTR out) {
    pool2x2<false, true>(in, width.value(), height.value(), inPitch.value(), outPitch.value(), planes.value(),
                                 out, 0);
}

void zema_pool_max2x2_s8(VPTR in, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 planes,
                         VPTR out) {
    pool2x2<true, true>(in, width.value(), height.value(), inPitch.value(), outPitch.value(), planes.value(),
                                out, 0);
}

void zema_pool_avg2x2_u8(VPTR in, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 planes,
                         VPTR out, KARG_U16 shift) {
    pool2x2<false, false>(in, width.value(), height.value(), inPitch.value(), outPitch.value(), planes.value(),
                                 out, shift.value());
}

void zema_pool_avg2x2_s8(VPTR in, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 planes,
                         VPTR out, KARG_U16 shift) {
    pool2x2<true, false>(in, width.value(), height.value(), inPitch.value(), outPitch.value(), planes.value(),
                                out, shift.value());
}
