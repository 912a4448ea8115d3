// Fused 2x2 pooling (stride 2) of the convolution engine's 8-bit output: maximum and rounded average.
// A step reads 16 pixels of two lines before it writes 8 bytes, and output offsets grow at most half as fast
// as input offsets, so the kernels may pool a buffer in place.
#include "zema_conv_kernels.h"

using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

enum class POOL_OP { MAX, AVG };

template <bool kSigned, POOL_OP kOp>
void pool2x2(VPTR in, uint32_t width, uint32_t height, uint32_t inPitch, uint32_t outPitch, uint32_t planes, VPTR out,
             int32_t shift) {
    int32_t inOff = 0;
    int32_t outOff = 0;
    const VACCESS inAcc{&in, &inOff};
    const VACCESS outAcc{&out, &outOff};

    VREG even0, odd0, even1, odd1;
    VECTOR_EXPR upper(&even0, &odd0);
    VECTOR_EXPR lower(&even1, &odd1);
    const int32_t lo = kSigned ? -128 : 0;
    const int32_t hi = kSigned ? 127 : 255;

    const uint32_t outLines = height / 2u;
    const uint32_t steps = (width + 15u) / 16u;
    for (uint32_t p = 0; p < planes; ++p) {
        for (uint32_t y = 0; y < outLines; ++y) {
            for (uint32_t s = 0; s < steps; ++s) {
                const uint32_t x = p * height * inPitch + 2u * y * inPitch + 16u * s;
                inOff = static_cast<int32_t>(x);
                zema::load_pixels<kSigned>(inAcc, upper);
                inOff = static_cast<int32_t>(x + inPitch);
                zema::load_pixels<kSigned>(inAcc, lower);

                outOff = static_cast<int32_t>(p * outLines * outPitch + y * outPitch + 8u * s);
                if (kOp == POOL_OP::MAX) {
                    const VREG m0 = zema::vmax(even0, odd0);
                    const VREG m1 = zema::vmax(even1, odd1);
                    const VREG m = zema::vmax(m0, m1);
                    if (kSigned) {
                        zema::store_s8(outAcc, m);
                    } else {
                        zema::store_u8(outAcc, m);
                    }
                } else {
                    VREG a = even0;
                    zema::vadd_assign(a, odd0);
                    VREG a1 = even1;
                    zema::vadd_assign(a1, odd1);
                    zema::vadd_assign(a, a1);
                    const VREG r = zema::vreg_saturate(zema::vreg_round(a, shift), lo, hi);
                    if (kSigned) {
                        zema::store_s8(outAcc, r);
                    } else {
                        zema::store_u8(outAcc, r);
                    }
                }
            }
        }
    }
}

}  // namespace

void zema_pool_max2x2_u8(VPTR in, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 planes,
                         VPTR out) {
    pool2x2<false, POOL_OP::MAX>(in, width.value(), height.value(), inPitch.value(), outPitch.value(), planes.value(),
                                 out, 0);
}

void zema_pool_max2x2_s8(VPTR in, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 planes,
                         VPTR out) {
    pool2x2<true, POOL_OP::MAX>(in, width.value(), height.value(), inPitch.value(), outPitch.value(), planes.value(),
                                out, 0);
}

void zema_pool_avg2x2_u8(VPTR in, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 planes,
                         VPTR out, KARG_U16 shift) {
    pool2x2<false, POOL_OP::AVG>(in, width.value(), height.value(), inPitch.value(), outPitch.value(), planes.value(),
                                 out, shift.value());
}

void zema_pool_avg2x2_s8(VPTR in, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 planes,
                         VPTR out, KARG_U16 shift) {
    pool2x2<true, POOL_OP::AVG>(in, width.value(), height.value(), inPitch.value(), outPitch.value(), planes.value(),
                                out, shift.value());
}
