// Requantising copies of the concatenation layer: 16 elements a step as two 8-lane values (even and odd
// elements), multiplied (or offset) by one broadcast factor, then rounded, saturated and stored back in order.
#include "zema_concat_kernels.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

enum class Op { Multiply, Add };

// One body for every member: kInSigned picks the load, kOutSigned the bounds and the store.
template <bool kInSigned, bool kOutSigned, Op kOp>
void concat_copy(VPTR inBuf, VPTR outBuf, int64_t factor, uint32_t height, uint32_t width, uint32_t inPitch,
                 uint32_t outPitch, int32_t roundBits) {
    const VREG factorVec = zema::vbroadcast(factor);
    if (height == 0) {
        return;
    }
    int32_t inOff = 0;
    int32_t outOff = 0;
    const VACCESS inAcc{&inBuf, &inOff};
    const VACCESS outAcc{&outBuf, &outOff};
    const int32_t lo = kOutSigned ? -128 : 0;
    const int32_t hi = kOutSigned ? 127 : 255;
    const uint32_t groups = (width + 15u) / 16u;

    VREG inEven, inOdd, resEven, resOdd;
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t c = 0; c < groups; ++c) {
            inOff = static_cast<int32_t>(r * inPitch + 16u * c);
            outOff = static_cast<int32_t>(r * outPitch + 16u * c);
            VECTOR_EXPR in(&inEven, &inOdd);
            zema::load_pixels<kInSigned>(inAcc, in);
            if (kOp == Op::Multiply) {
                // 17-bit operands (an 8-bit value and a 16-bit unsigned factor): the product is exact.
                zema::vreg_assign(resEven, zema::vmul(inEven, factorVec));
                zema::vreg_assign(resOdd, zema::vmul(inOdd, factorVec));
            } else {
                // 40-bit operands: the sum is exact.
                zema::vreg_assign(resEven, zema::vadd(inEven, factorVec));
                zema::vreg_assign(resOdd, zema::vadd(inOdd, factorVec));
            }
            VECTOR_EXPR pair(&resEven, &resOdd);
            if (kOutSigned) {
                zema::store_interleave_s8(outAcc, zema::expr_saturate(zema::expr_round(pair, roundBits), lo, hi));
            } else {
                zema::store_interleave_u8(outAcc, zema::expr_saturate(zema::expr_round(pair, roundBits), lo, hi));
            }
        }
    }
}

}  // namespace

void zema_concat_requant_u8_u8(VPTR inBuf, VPTR outBuf, KARG_U16 outMultiplier, KARG_U16 height, KARG_U16 width,
                               KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 roundBits) {
    concat_copy<false, false, Op::Multiply>(inBuf, outBuf, outMultiplier.value(), height.value(), width.value(),
                                            inPitch.value(), outPitch.value(), roundBits.value());
}

void zema_concat_requant_s8_u8(VPTR inBuf, VPTR outBuf, KARG_U16 outMultiplier, KARG_U16 height, KARG_U16 width,
                               KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 roundBits) {
    concat_copy<true, false, Op::Multiply>(inBuf, outBuf, outMultiplier.value(), height.value(), width.value(),
                                           inPitch.value(), outPitch.value(), roundBits.value());
}

void zema_concat_requant_s8_s8(VPTR inBuf, VPTR outBuf, KARG_U16 outMultiplier, KARG_U16 height, KARG_U16 width,
                               KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 roundBits) {
    concat_copy<true, true, Op::Multiply>(inBuf, outBuf, outMultiplier.value(), height.value(), width.value(),
                                          inPitch.value(), outPitch.value(), roundBits.value());
}

void zema_concat_requant_u8_s8(VPTR inBuf, VPTR outBuf, KARG_U16 outMultiplier, KARG_U16 height, KARG_U16 width,
                               KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 roundBits) {
    concat_copy<false, true, Op::Multiply>(inBuf, outBuf, outMultiplier.value(), height.value(), width.value(),
                                           inPitch.value(), outPitch.value(), roundBits.value());
}

void zema_concat_add_bias_u8_s8(VPTR inBuf, VPTR outBuf, KARG_S16 bias, KARG_U16 height, KARG_U16 width,
                                KARG_U16 inPitch, KARG_U16 outPitch, KARG_U16 roundBits) {
    concat_copy<false, true, Op::Add>(inBuf, outBuf, bias.value(), height.value(), width.value(), inPitch.value(),
                                      outPitch.value(), roundBits.value());
}
