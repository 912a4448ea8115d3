// Deconvolution kernels: the four phase correlations of an input block (32-bit sums or rounded bytes), the
// interleaving of four byte phases into an output block, and the requantisation that interleaves four phases
// of sums into bytes while folding their range into the layer's statistics.
#include "zema_deconv_kernels.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

// 8 consecutive bytes, sign-extended for the signed member of a pair, zero-extended for the unsigned one.
template <bool kSigned>
inline void load_8_pixels(const VACCESS& acc, VREG& dst) {
    if (kSigned) {
        zema::load_s8(acc, dst);
    } else {
        zema::load_u8(acc, dst);
    }
}

template <bool kSigned>
void deconv_phase_mac(VPTR in, VPTR coef, VPTR acc, uint32_t width, uint32_t height, uint32_t tapsW,
                      uint32_t tapsH, uint32_t inPitch, uint32_t accPitch) {
    int32_t inOff = 0;
    int32_t coefOff = 0;
    int32_t accOff = 0;
    const VACCESS inAcc{&in, &inOff};
    const VACCESS coefAcc{&coef, &coefOff};
    const VACCESS accAcc{&acc, &accOff};
    const VREG zero = zema::vbroadcast(0);
    VREG sum, px, c;
    const uint32_t steps = (width + 7u) / 8u;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t s = 0; s < steps; ++s) {
            zema::vreg_assign(sum, zero);
            for (uint32_t r = 0; r < tapsH; ++r) {
                const uint32_t rowBase = (y + r) * inPitch + 8u * s;
                for (uint32_t t = 0; t < tapsW; ++t) {
                    inOff = static_cast<int32_t>(rowBase + t);
                    load_8_pixels<kSigned>(inAcc, px);
                    coefOff = static_cast<int32_t>(2u * (r * tapsW + t));
                    zema::load_broadcast_s16(coefAcc, c);
                    zema::vmul_assign(px, c);    // 17-bit operands: the pixels are loaded again for the next tap
                    zema::vadd_assign(sum, px);  // 40-bit operands
                }
            }
            accOff = static_cast<int32_t>(y * accPitch + 32u * s);
            zema::store_s32(accAcc, sum);  // the low 32 bits
        }
    }
}

template <bool kSigned>
void deconv_phase_direct(VPTR in, VPTR coef, VPTR plane, uint32_t width, uint32_t height, uint32_t tapsW,
                         uint32_t tapsH, uint32_t inPitch, uint32_t planePitch, int32_t shift, int32_t lo, int32_t hi,
                         int32_t bias) {
    int32_t inOff = 0;
    int32_t coefOff = 0;
    int32_t planeOff = 0;
    const VACCESS inAcc{&in, &inOff};
    const VACCESS coefAcc{&coef, &coefOff};
    const VACCESS planeAcc{&plane, &planeOff};
    const VREG biasVec = zema::vbroadcast(bias);
    VREG sumEven, sumOdd, pxEven, pxOdd, c;
    VECTOR_EXPR px(&pxEven, &pxOdd);
    // The sums of every step leave through one expression: round half up by the shift, saturate.
    VECTOR_EXPR sums(&sumEven, &sumOdd);
    const VECTOR_EXPR result = zema::expr_saturate(zema::expr_round(sums, shift), lo, hi);
    const uint32_t steps = (width + 15u) / 16u;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t s = 0; s < steps; ++s) {
            zema::vreg_assign(sumEven, biasVec);
            zema::vreg_assign(sumOdd, biasVec);
            for (uint32_t r = 0; r < tapsH; ++r) {
                const uint32_t rowBase = (y + r) * inPitch + 16u * s;
                for (uint32_t t = 0; t < tapsW; ++t) {
                    inOff = static_cast<int32_t>(rowBase + t);
                    zema::load_pixels<kSigned>(inAcc, px);
                    coefOff = static_cast<int32_t>(2u * (r * tapsW + t));
                    zema::load_broadcast_s16(coefAcc, c);
                    zema::vmul_assign(pxEven, c);
                    zema::vmul_assign(pxOdd, c);
                    zema::vadd_assign(sumEven, pxEven);
                    zema::vadd_assign(sumOdd, pxOdd);
                }
            }
            planeOff = static_cast<int32_t>(y * planePitch + 16u * s);
            zema::store_interleave_u8(planeAcc, result);  // the low byte of each value
        }
    }
}

// 16 results in pixel order through the pair's policies: signed or unsigned byte stores.
template <bool kSigned>
inline void store_pair(const VACCESS& acc, const VECTOR_EXPR& pair) {
    if (kSigned) {
        zema::store_interleave_s8(acc, pair);
    } else {
        zema::store_interleave_u8(acc, pair);
    }
}

// Upper bound of the signed upper half of a sum for which (upper x multiplier) << 16 stays within 40 bits.
// A sum beyond it lies far past every saturation bound, so limiting the half to it keeps the stored byte.
inline int64_t exact_upper_half(int64_t multiplier) {
    return multiplier > 0 ? ((int64_t{1} << 23) - 1) / multiplier : ((int64_t{1} << 23) - 1);
}

template <bool kSigned>
void deconv_requant(VPTR acc0, VPTR acc1, VPTR acc2, VPTR acc3, VPTR out, VPTR stats, uint32_t width,
                    uint32_t height, uint32_t accPitch, uint32_t outPitch, uint32_t accStep, uint32_t outStep,
                    uint32_t reps, int32_t shift, int32_t lo, int32_t hi, int32_t bias, int64_t multiplier) {
    int32_t accOff = 0;
    int32_t outOff = 0;
    int32_t statsOff = 0;
    const VACCESS accAcc[4] = {{&acc0, &accOff}, {&acc1, &accOff}, {&acc2, &accOff}, {&acc3, &accOff}};
    const VACCESS outAcc{&out, &outOff};
    const VACCESS statsAcc{&stats, &statsOff};

    VREG runMin, runMax;
    statsOff = 0;
    zema::load_s32(statsAcc, runMin);
    statsOff = 32;
    zema::load_s32(statsAcc, runMax);
    const VREG lowMask = zema::vbroadcast(0xFFFF);
    const VREG sixteen = zema::vbroadcast(16);
    const VREG minusSixteen = zema::vbroadcast(-16);
    const VREG factor = zema::vbroadcast(multiplier);
    const VREG biasVec = zema::vbroadcast(bias);
    const int64_t halfLimit = exact_upper_half(multiplier);
    const VREG upperLimit = zema::vbroadcast(halfLimit);
    const VREG lowerLimit = zema::vbroadcast(-halfLimit);
    // A 32-bit sum plus the bias has an upper half of at most (2^31 + |bias|) >> 16: a limit at or above it
    // changes nothing (a multiplier of 255 or less with a 24-bit bias) and is left out.
    const int64_t largestHalf = ((int64_t{1} << 31) + (bias < 0 ? -int64_t{bias} : int64_t{bias})) >> 16;
    const bool limitHalves = halfLimit < largestHalf;
    VREG sums[4], products[4];
    // Phases 0 and 1 leave as one output row, 2 and 3 as the next: round half up by the shift, saturate.
    VECTOR_EXPR upperPair(&products[0], &products[1]);
    VECTOR_EXPR lowerPair(&products[2], &products[3]);
    const VECTOR_EXPR upper = zema::expr_saturate(zema::expr_round(upperPair, shift), lo, hi);
    const VECTOR_EXPR lower = zema::expr_saturate(zema::expr_round(lowerPair, shift), lo, hi);
    const uint32_t steps = (width + 7u) / 8u;

    for (uint32_t k = 0; k < reps; ++k) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t s = 0; s < steps; ++s) {
                accOff = static_cast<int32_t>(k * accStep + y * accPitch + 32u * s);
                for (int i = 0; i < 4; ++i) {
                    zema::load_s32(accAcc[i], sums[i]);
                    zema::vadd_assign(sums[i], biasVec);
                }
                for (int i = 0; i < 4; ++i) zema::minmax_update(runMin, runMax, sums[i]);
                for (int i = 0; i < 4; ++i) {
                    const VREG low = zema::vand(sums[i], lowMask);
                    VREG high = zema::vshift(sums[i], minusSixteen);  // arithmetic shift right by 16
                    if (limitHalves) high = zema::vmin(zema::vmax(high, lowerLimit), upperLimit);
                    zema::vreg_assign(products[i], zema::requant_product(high, low, factor, sixteen));
                }
                outOff = static_cast<int32_t>(k * outStep + 2u * y * outPitch + 16u * s);
                store_pair<kSigned>(outAcc, upper);
                outOff = static_cast<int32_t>(k * outStep + (2u * y + 1u) * outPitch + 16u * s);
                store_pair<kSigned>(outAcc, lower);
            }
        }
    }
    statsOff = 0;
    zema::store_s32(statsAcc, runMin);
    statsOff = 32;
    zema::store_s32(statsAcc, runMax);
}

}  // namespace

void zema_deconv_phase_mac_u8(VPTR in, VPTR coef, VPTR acc, KARG_U16 width, KARG_U16 height, KARG_U16 tapsW,
                              KARG_U16 tapsH, KARG_U16 inPitch, KARG_U16 accPitch, int32_t, KARG_S16, KARG_S16) {
    deconv_phase_mac<false>(in, coef, acc, width.value(), height.value(), tapsW.value(), tapsH.value(),
                            inPitch.value(), accPitch.value());
}

void zema_deconv_phase_mac_s8(VPTR in, VPTR coef, VPTR acc, KARG_U16 width, KARG_U16 height, KARG_U16 tapsW,
                              KARG_U16 tapsH, KARG_U16 inPitch, KARG_U16 accPitch, int32_t, KARG_S16, KARG_S16) {
    deconv_phase_mac<true>(in, coef, acc, width.value(), height.value(), tapsW.value(), tapsH.value(),
                           inPitch.value(), accPitch.value());
}

void zema_deconv_phase_direct_u8(VPTR in, VPTR coef, VPTR plane, KARG_U16 width, KARG_U16 height, KARG_U16 tapsW,
                                 KARG_U16 tapsH, KARG_U16 inPitch, KARG_U16 planePitch, int32_t shift,
                                 KARG_S16 lowBound, KARG_S16 highBound, int32_t bias) {
    deconv_phase_direct<false>(in, coef, plane, width.value(), height.value(), tapsW.value(), tapsH.value(),
                               inPitch.value(), planePitch.value(), shift, lowBound.value(), highBound.value(), bias);
}

void zema_deconv_phase_direct_s8(VPTR in, VPTR coef, VPTR plane, KARG_U16 width, KARG_U16 height, KARG_U16 tapsW,
                                 KARG_U16 tapsH, KARG_U16 inPitch, KARG_U16 planePitch, int32_t shift,
                                 KARG_S16 lowBound, KARG_S16 highBound, int32_t bias) {
    deconv_phase_direct<true>(in, coef, plane, width.value(), height.value(), tapsW.value(), tapsH.value(),
                              inPitch.value(), planePitch.value(), shift, lowBound.value(), highBound.value(), bias);
}

void zema_deconv_phase_merge(VPTR plane0, VPTR plane1, VPTR plane2, VPTR plane3, VPTR out, KARG_U16 width,
                             KARG_U16 height, KARG_U16 planePitch, KARG_U16 outPitch, KARG_U16 planeStep,
                             KARG_U16 outStep, KARG_U16 reps) {
    int32_t planeOff = 0;
    int32_t outOff = 0;
    const VACCESS planeAcc[4] = {{&plane0, &planeOff}, {&plane1, &planeOff}, {&plane2, &planeOff},
                                 {&plane3, &planeOff}};
    const VACCESS outAcc{&out, &outOff};
    VREG px[4];
    VECTOR_EXPR upper(&px[0], &px[1]);
    VECTOR_EXPR lower(&px[2], &px[3]);
    const uint32_t steps = (width.value() + 7u) / 8u;
    const uint32_t pitchIn = static_cast<uint32_t>(planePitch.value());
    const uint32_t pitchOut = static_cast<uint32_t>(outPitch.value());
    for (uint32_t k = 0; k < static_cast<uint32_t>(reps.value()); ++k) {
        for (uint32_t y = 0; y < static_cast<uint32_t>(height.value()); ++y) {
            for (uint32_t s = 0; s < steps; ++s) {
                planeOff = static_cast<int32_t>(k * planeStep.value() + y * pitchIn + 8u * s);
                for (int i = 0; i < 4; ++i) zema::load_u8(planeAcc[i], px[i]);
                outOff = static_cast<int32_t>(k * outStep.value() + 2u * y * pitchOut + 16u * s);
                zema::store_interleave_u8(outAcc, upper);
                outOff = static_cast<int32_t>(k * outStep.value() + (2u * y + 1u) * pitchOut + 16u * s);
                zema::store_interleave_u8(outAcc, lower);
            }
        }
    }
}

void zema_deconv_requant_u8(VPTR acc0, VPTR acc1, VPTR acc2, VPTR acc3, VPTR out, VPTR stats, KARG_U16 width,
                            KARG_U16 height, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 accStep,
                            KARG_U16 outStep, KARG_U16 reps, KARG_U16 shift, KARG_S16 lowBound,
                            KARG_S16 highBound, int32_t bias, KARG_U16 multiplier) {
    deconv_requant<false>(acc0, acc1, acc2, acc3, out, stats, width.value(), height.value(), accPitch.value(),
                          outPitch.value(), accStep.value(), outStep.value(), reps.value(), shift.value(),
                          lowBound.value(), highBound.value(), bias, multiplier.value());
}

void zema_deconv_requant_s8(VPTR acc0, VPTR acc1, VPTR acc2, VPTR acc3, VPTR out, VPTR stats, KARG_U16 width,
                            KARG_U16 height, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 accStep,
                            KARG_U16 outStep, KARG_U16 reps, KARG_U16 shift, KARG_S16 lowBound,
                            KARG_S16 highBound, int32_t bias, KARG_U16 multiplier) {
    deconv_requant<true>(acc0, acc1, acc2, acc3, out, stats, width.value(), height.value(), accPitch.value(),
                         outPitch.value(), accStep.value(), outStep.value(), reps.value(), shift.value(),
                         lowBound.value(), highBound.value(), bias, multiplier.value());
}
