// Batch-normalisation kernels: scale and bias (with the optional slope on negative sums), then the requantise
// pass with the block's range statistics.
#include "zema_batchnorm_kernels.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

// Offsets are 32-bit values that wrap, as the address generator's do.
inline int32_t offset32(uint32_t value) { return static_cast<int32_t>(value); }

// The 40-bit lane bounds a requantise product saturates to.
constexpr int64_t kLaneMax = (int64_t{1} << 39) - 1;
constexpr int64_t kLaneMin = -(int64_t{1} << 39);

// First pass: sums(r, c) = x(r, c) x scale + bias for c below 16 x floor(width / 16), 16 elements a step as an
// even and an odd vector, reordered into element order before the two 8-word stores.
template <bool kSigned>
void scale_bias_pass(VPTR &inBuf, VPTR &accBuf, uint32_t width, uint32_t height, uint32_t inPitch,
                     uint32_t accPitch, int32_t bias, int32_t scale) {
    int32_t inOff = 0;
    int32_t accOff = 0;
    const VACCESS inAcc{&inBuf, &inOff};
    const VACCESS accAcc{&accBuf, &accOff};
    const VREG biasV = zema::vbroadcast(bias);
    const VREG scaleV = zema::vbroadcast(scale);
    VREG even, odd;
    VECTOR_EXPR pair(&even, &odd);
    const uint32_t steps = width >> 4;
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t j = 0; j < steps; ++j) {
            inOff = offset32(r * inPitch + 16u * j);
            zema::load_pixels<kSigned>(inAcc, pair);
            // 17-bit operands: every product and sum is exact in the 40-bit lanes.
            zema::vmul_assign(even, scaleV);
            zema::vadd_assign(even, biasV);
            zema::vmul_assign(odd, scaleV);
            zema::vadd_assign(odd, biasV);
            zema::expr_interleave(pair);
            accOff = offset32(4u * (r * accPitch + 16u * j));
            zema::store_s32(accAcc, even);
            accOff = offset32(static_cast<uint32_t>(accOff) + 32u);
            zema::store_s32(accAcc, odd);
        }
    }
}

// Second step of the slope members: every negative word w of the 8 x floor(width / 8) first columns becomes
// (w x slopeFactor) >> slopeShift, the 32 x 16-bit product built from the word's halves in a 40-bit lane.
void slope_pass(VPTR &accBuf, VPTR &accLoBuf, VPTR &accHiBuf, uint32_t width, uint32_t height, uint32_t accPitch,
                int32_t slopeFactor, int32_t slopeShift) {
    int32_t off = 0;
    const VACCESS wholeAcc{&accBuf, &off};
    const VACCESS loAcc{&accLoBuf, &off};
    const VACCESS hiAcc{&accHiBuf, &off};
    const VREG factor = zema::vbroadcast(slopeFactor);
    const VREG shift = zema::vbroadcast(slopeShift);
    const VREG sixteen = zema::vbroadcast(16);
    const VREG zero = zema::vbroadcast(0);
    // Right shift by slopeShift: the shift operation takes the negated count.
    const VREG rightShift = zema::vsub(zero, shift);
    VREG hi, lo, whole;
    const uint32_t steps = width >> 3;
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t j = 0; j < steps; ++j) {
            off = offset32(4u * r * accPitch + 32u * j);
            zema::load_s16_stride4(hiAcc, hi);
            zema::load_u16_stride4(loAcc, lo);
            zema::load_s32(wholeAcc, whole);
            zema::vmul_assign(hi, factor);
            zema::vmul_assign(lo, factor);
            VREG product = zema::vshift(hi, sixteen);
            zema::vadd_assign(product, lo);
            zema::vreg_assign(product, zema::vshift(product, rightShift));
            zema::store_s32(wholeAcc, zema::vselect(zema::vcmpgt(zero, whole), product, whole));
        }
    }
}

// Largest sum whose product with `multiplier` stays at or below the lane maximum, and smallest whose product
// stays at or above the lane minimum.
void product_limits(int64_t multiplier, int64_t *above, int64_t *below) {
    if (multiplier == 0) {
        *above = kLaneMax;
        *below = kLaneMin;
        return;
    }
    *above = kLaneMax / multiplier;
    *below = -((int64_t{1} << 39) / multiplier);
}

template <bool kSigned>
void requant_pass(VPTR &accBuf, VPTR &accLoBuf, VPTR &accHiBuf, VPTR &outBuf, VPTR &minMaxBuf, uint32_t height,
                  uint32_t width, uint32_t accPitch, uint32_t outPitch, int32_t roundBits, int32_t satLow,
                  int32_t satHigh, int64_t multiplier) {
    int32_t accOff = 0;
    int32_t outOff = 0;
    int32_t statsOff = 0;
    const VACCESS wholeAcc{&accBuf, &accOff};
    const VACCESS loAcc{&accLoBuf, &accOff};
    const VACCESS hiAcc{&accHiBuf, &accOff};
    const VACCESS outAcc{&outBuf, &outOff};
    const VACCESS statsAcc{&minMaxBuf, &statsOff};

    const VREG factor = zema::vbroadcast(multiplier);
    const VREG sixteen = zema::vbroadcast(16);
    int64_t above = 0;
    int64_t below = 0;
    product_limits(multiplier, &above, &below);
    const VREG aboveV = zema::vbroadcast(above);
    const VREG belowV = zema::vbroadcast(below);
    const VREG laneMax = zema::vbroadcast(kLaneMax);
    const VREG laneMin = zema::vbroadcast(kLaneMin);

    VREG runMin, runMax;
    if (kSigned) {
        runMin = zema::vbroadcast(zema::kRunMinStart);
        runMax = zema::vbroadcast(0);
    } else {
        zema::load_s32(statsAcc, runMin);
        statsOff = 32;
        zema::load_s32(statsAcc, runMax);
    }

    // The rounding policy is attached once to the value every step's product is rounded through. When the
    // rounded values fit the 33-bit comparisons (a roundBits of 8 or more leaves at most 32 bits of a product
    // held to the 40-bit lane) and the bounds are ordered, the bounds are applied with vmax and vmin and the
    // bytes stored plainly: the same bytes as the saturation policy gives. Otherwise the saturation policy is
    // attached as well and the store applies both.
    const bool clampInLanes = roundBits >= 8 && satLow <= satHigh;
    VREG rounding = zema::vreg_round(zema::vbroadcast(0), roundBits);
    VREG result = clampInLanes ? zema::vbroadcast(0) : zema::vreg_saturate(rounding, satLow, satHigh);
    const VREG lowBound = zema::vbroadcast(satLow);
    const VREG highBound = zema::vbroadcast(satHigh);
    VREG hi, lo, whole;
    const uint32_t steps = width >> 3;
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t j = 0; j < steps; ++j) {
            accOff = offset32(4u * (r * accPitch + 8u * j));
            outOff = offset32(r * outPitch + 8u * j);
            zema::load_s16_stride4(hiAcc, hi);
            zema::load_u16_stride4(loAcc, lo);
            zema::load_s32(wholeAcc, whole);
            zema::vmul_assign(hi, factor);
            zema::vmul_assign(lo, factor);
            VREG product = zema::vshift(hi, sixteen);
            zema::vadd_assign(product, lo);
            // A product past the lane saturates instead of wrapping.
            zema::vreg_assign(product, zema::vselect(zema::vcmpgt(whole, aboveV), laneMax, product));
            zema::vreg_assign(product, zema::vselect(zema::vcmpgt(belowV, whole), laneMin, product));
            // Raw sums into the per-lane statistics (the values' policies stay null: lanes only).
            zema::vreg_assign(runMin, zema::vmin(whole, runMin));
            zema::vreg_assign(runMax, zema::vmax(whole, runMax));
            if (clampInLanes) {
                zema::vreg_assign(rounding, product);
                zema::vreg_assign(result, rounding);
                zema::vreg_assign(result, zema::vmin(zema::vmax(result, lowBound), highBound));
            } else {
                zema::vreg_assign(result, product);
            }
            if (kSigned) {
                zema::store_s8(outAcc, result);
            } else {
                zema::store_u8(outAcc, result);
            }
        }
    }

    if (!kSigned) {
        statsOff = 0;
        zema::store_s32(statsAcc, runMin);
        statsOff = 32;
        zema::store_s32(statsAcc, runMax);
        return;
    }
    // The block's extremes over all lanes, through the first 16 sums words, into every statistics word.
    accOff = 0;
    zema::store_s32(wholeAcc, runMin);
    accOff = 32;
    zema::store_s32(wholeAcc, runMax);
    runMin = zema::vbroadcast(zema::kRunMinStart);
    runMax = zema::vbroadcast(0);
    VREG lane;
    for (int32_t k = 0; k < 8; ++k) {
        accOff = 4 * k;
        zema::load_broadcast_s32(wholeAcc, lane);
        runMin = zema::vmin(lane, runMin);
        accOff = 32 + 4 * k;
        zema::load_broadcast_s32(wholeAcc, lane);
        runMax = zema::vmax(lane, runMax);
    }
    statsOff = 0;
    zema::store_s32(statsAcc, runMin);
    statsOff = 32;
    zema::store_s32(statsAcc, runMax);
}

}  // namespace

void zema_bn_scale_bias_u8(VPTR inBuf, VPTR accBuf, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch,
                           KARG_U16 accPitch, int32_t bias, KARG_S16 scale) {
    scale_bias_pass<false>(inBuf, accBuf, width.value(), height.value(), inPitch.value(), accPitch.value(), bias,
                           scale.value());
}

void zema_bn_scale_bias_s8(VPTR inBuf, VPTR accBuf, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch,
                           KARG_U16 accPitch, int32_t bias, KARG_S16 scale) {
    scale_bias_pass<true>(inBuf, accBuf, width.value(), height.value(), inPitch.value(), accPitch.value(), bias,
                          scale.value());
}

void zema_bn_scale_bias_slope_u8(VPTR inBuf, VPTR accBuf, VPTR accLoBuf, VPTR accHiBuf, KARG_U16 width,
                                 KARG_U16 height, KARG_U16 inPitch, KARG_U16 accPitch, int32_t bias, KARG_S16 scale,
                                 KARG_S16 slopeFactor, KARG_S16 slopeShift) {
    scale_bias_pass<false>(inBuf, accBuf, width.value(), height.value(), inPitch.value(), accPitch.value(), bias,
                           scale.value());
    slope_pass(accBuf, accLoBuf, accHiBuf, width.value(), height.value(), accPitch.value(), slopeFactor.value(),
               slopeShift.value());
}

void zema_bn_scale_bias_slope_s8(VPTR inBuf, VPTR accBuf, VPTR accLoBuf, VPTR accHiBuf, KARG_U16 width,
                                 KARG_U16 height, KARG_U16 inPitch, KARG_U16 accPitch, int32_t bias, KARG_S16 scale,
                                 KARG_S16 slopeFactor, KARG_S16 slopeShift) {
    scale_bias_pass<true>(inBuf, accBuf, width.value(), height.value(), inPitch.value(), accPitch.value(), bias,
                          scale.value());
    slope_pass(accBuf, accLoBuf, accHiBuf, width.value(), height.value(), accPitch.value(), slopeFactor.value(),
               slopeShift.value());
}

void zema_bn_requant_u8(VPTR accBuf, VPTR accLoBuf, VPTR accHiBuf, VPTR outBuf, VPTR minMaxBuf, KARG_U16 height,
                        KARG_U16 width, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 roundBits, KARG_S16 satLow,
                        KARG_S16 satHigh, KARG_U16 outMultiplier) {
    requant_pass<false>(accBuf, accLoBuf, accHiBuf, outBuf, minMaxBuf, height.value(), width.value(),
                        accPitch.value(), outPitch.value(), roundBits.value(), satLow.value(), satHigh.value(),
                        outMultiplier.value());
}

void zema_bn_requant_s8(VPTR accBuf, VPTR accLoBuf, VPTR accHiBuf, VPTR outBuf, VPTR minMaxBuf, KARG_U16 height,
                        KARG_U16 width, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 roundBits, KARG_S16 satLow,
                        KARG_S16 satHigh, KARG_U16 outMultiplier) {
    requant_pass<true>(accBuf, accLoBuf, accHiBuf, outBuf, minMaxBuf, height.value(), width.value(),
                       accPitch.value(), outPitch.value(), roundBits.value(), satLow.value(), satHigh.value(),
                       outMultiplier.value());
}
