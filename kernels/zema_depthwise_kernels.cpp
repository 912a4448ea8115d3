// Depthwise convolution kernels: per-channel multiply-accumulate (horizontal stride 1 or 2) and the masked
// requantisation that folds the range of the sums into the layer's statistics.
#include "zema_depthwise_kernels.h"
#include "zema_requant_saturate.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

// The 16 pixels of one step: consecutive bytes (stride 1) or every other byte of 32 (stride 2).
template <bool kSigned, int kStride>
inline void load_step_pixels(const VACCESS& acc, VECTOR_EXPR& px) {
    if (kStride == 2) {
        if (kSigned) {
            zema::load_deinterleave_stride2_s8(acc, px);
        } else {
            zema::load_deinterleave_stride2_u8(acc, px);
        }
    } else {
        zema::load_pixels<kSigned>(acc, px);
    }
}

template <bool kSigned, int kStride>
void dwconv_mac(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, uint32_t width, uint32_t rows, uint32_t kernelW,
                uint32_t kernelH, uint32_t strideH, uint32_t inPitch, uint32_t accPitch, int32_t bias) {
    int32_t inOff = 0;
    int32_t coefOff = 0;
    int32_t accOff = 0;
    const VACCESS inAcc{&in, &inOff};
    const VACCESS coefAcc{&coef, &coefOff};
    const VACCESS evenAcc{&accEven, &accOff};
    const VACCESS oddAcc{&accOdd, &accOff};

    const VREG biasVec = zema::vbroadcast(bias);
    VREG sumEven, sumOdd, pxEven, pxOdd, c;
    VECTOR_EXPR px(&pxEven, &pxOdd);
    const uint32_t steps = (width + 15u) / 16u;

    for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t rowBase = r * strideH * inPitch;
        for (uint32_t s = 0; s < steps; ++s) {
            zema::vreg_assign(sumEven, biasVec);
            zema::vreg_assign(sumOdd, biasVec);
            const uint32_t stepBase = rowBase + 16u * kStride * s;
            for (uint32_t ky = 0; ky < kernelH; ++ky) {
                for (uint32_t kx = 0; kx < kernelW; ++kx) {
                    inOff = static_cast<int32_t>(stepBase + ky * inPitch + kx);
                    load_step_pixels<kSigned, kStride>(inAcc, px);
                    coefOff = static_cast<int32_t>(2u * (ky * kernelW + kx));
                    zema::load_broadcast_s16(coefAcc, c);
                    zema::vadd_assign(sumEven, zema::vmul(pxEven, c));
                    zema::vadd_assign(sumOdd, zema::vmul(pxOdd, c));
                }
            }
            accOff = static_cast<int32_t>(r * accPitch + 32u * s);
            zema::store_s32(evenAcc, sumEven);
            zema::store_s32(oddAcc, sumOdd);
        }
    }
}

template <bool kSigned>
void dwconv_requant(VPTR accEven, VPTR accOdd, VPTR accEvenLow, VPTR accEvenHigh, VPTR accOddLow, VPTR accOddHigh,
                    VPTR out, VPTR stats, VPTR colMap, uint32_t planes, uint32_t rows, uint32_t cols, uint32_t accPitch,
                    uint32_t outPitch, uint32_t accPlaneStep, uint32_t outPlaneStep, int32_t shift, int32_t lo,
                    int32_t hi, int64_t multiplier) {
    int32_t accOff = 0;
    int32_t outOff = 0;
    int32_t mapOff = 0;
    int32_t statsOff = 0;
    const VACCESS evenAcc{&accEven, &accOff};
    const VACCESS oddAcc{&accOdd, &accOff};
    const VACCESS evenLowAcc{&accEvenLow, &accOff};
    const VACCESS evenHighAcc{&accEvenHigh, &accOff};
    const VACCESS oddLowAcc{&accOddLow, &accOff};
    const VACCESS oddHighAcc{&accOddHigh, &accOff};
    const VACCESS outAcc{&out, &outOff};
    const VACCESS mapAcc{&colMap, &mapOff};
    const VACCESS statsAcc{&stats, &statsOff};

    VREG runMin = zema::vbroadcast(zema::kRunMinStart);
    VREG runMax = zema::vbroadcast(0);
    zema::REQUANT_CONSTS k;
    zema::requant_consts(k, shift, lo, hi, multiplier);
    const VREG zero = zema::vbroadcast(0);
    VREG wholeEven, wholeOdd, highEven, lowEven, highOdd, lowOdd, mapEven, mapOdd;
    VECTOR_EXPR map(&mapEven, &mapOdd);
    const uint32_t steps = (cols + 15u) / 16u;

    for (uint32_t p = 0; p < planes; ++p) {
        for (uint32_t r = 0; r < rows; ++r) {
            for (uint32_t s = 0; s < steps; ++s) {
                accOff = static_cast<int32_t>(p * accPlaneStep + r * accPitch + 32u * s);
                outOff = static_cast<int32_t>(p * outPlaneStep + r * outPitch + 16u * s);
                mapOff = static_cast<int32_t>(16u * s);
                zema::load_s32(evenAcc, wholeEven);
                zema::load_s32(oddAcc, wholeOdd);
                zema::load_halves_s16(evenHighAcc, highEven);
                zema::load_halves_s16(oddHighAcc, highOdd);
                zema::load_halves_u16(evenLowAcc, lowEven);
                zema::load_halves_u16(oddLowAcc, lowOdd);
                zema::load_deinterleave_s8(mapAcc, map);

                // Pixels outside the output width count as 0, in the output and in the statistics. The
                // selection is made on the 16-bit halves, before the product; a sum beyond what the output can
                // show has its high half clamped before the product, so it saturates instead of wrapping the
                // 40-bit lanes.
                const VREG selHighEven = zema::vselect(mapEven, highEven, zero);
                const VREG selLowEven = zema::vselect(mapEven, lowEven, zero);
                const VREG selHighOdd = zema::vselect(mapOdd, highOdd, zero);
                const VREG selLowOdd = zema::vselect(mapOdd, lowOdd, zero);
                VREG selEven = zema::requant_product_saturating(selHighEven, selLowEven, k);
                VREG selOdd = zema::requant_product_saturating(selHighOdd, selLowOdd, k);
                const VREG selSumEven = zema::vselect(mapEven, wholeEven, zero);
                const VREG selSumOdd = zema::vselect(mapOdd, wholeOdd, zero);
                zema::minmax_update(runMin, runMax, selSumEven);
                zema::minmax_update(runMin, runMax, selSumOdd);

                if (kSigned) {
                    zema::requant_store_s8(outAcc, selEven, selOdd, shift, lo, hi);
                } else {
                    zema::requant_store_u8(outAcc, selEven, selOdd, shift, lo, hi);
                }
            }
        }
    }

    // The per-lane extremes go over the first eight words of each half; each of them is then folded into every
    // lane of the statistics, which keep their previous extremes.
    accOff = 0;
    zema::store_s32(evenAcc, runMin);
    zema::store_s32(oddAcc, runMax);
    VREG statMin, statMax, lane;
    statsOff = 0;
    zema::load_s32(statsAcc, statMin);
    statsOff = 32;
    zema::load_s32(statsAcc, statMax);
    for (int32_t k = 0; k < 8; ++k) {
        accOff = 4 * k;
        zema::load_broadcast_s32(evenAcc, lane);
        statMin = zema::vmin(lane, statMin);
        zema::load_broadcast_s32(oddAcc, lane);
        statMax = zema::vmax(lane, statMax);
    }
    statsOff = 0;
    zema::store_s32(statsAcc, statMin);
    statsOff = 32;
    zema::store_s32(statsAcc, statMax);
}

}  // namespace

void zema_dwconv_mac_s1_u8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 width, KARG_U16 rows,
                           KARG_U16 kernelW, KARG_U16 kernelH, KARG_U16 strideH, KARG_U16 inPitch, KARG_U16 accPitch,
                           int32_t, int32_t bias, KARG_S16, KARG_S16) {
    dwconv_mac<false, 1>(in, coef, accEven, accOdd, width.value(), rows.value(), kernelW.value(), kernelH.value(),
                         strideH.value(), inPitch.value(), accPitch.value(), bias);
}

void zema_dwconv_mac_s1_s8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 width, KARG_U16 rows,
                           KARG_U16 kernelW, KARG_U16 kernelH, KARG_U16 strideH, KARG_U16 inPitch, KARG_U16 accPitch,
                           int32_t, int32_t bias, KARG_S16, KARG_S16) {
    dwconv_mac<true, 1>(in, coef, accEven, accOdd, width.value(), rows.value(), kernelW.value(), kernelH.value(),
                        strideH.value(), inPitch.value(), accPitch.value(), bias);
}

void zema_dwconv_mac_s2_u8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 width, KARG_U16 rows,
                           KARG_U16 kernelW, KARG_U16 kernelH, KARG_U16 strideH, KARG_U16 inPitch, KARG_U16 accPitch,
                           int32_t, int32_t bias, KARG_S16, KARG_S16) {
    dwconv_mac<false, 2>(in, coef, accEven, accOdd, width.value(), rows.value(), kernelW.value(), kernelH.value(),
                         strideH.value(), inPitch.value(), accPitch.value(), bias);
}

void zema_dwconv_mac_s2_s8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 width, KARG_U16 rows,
                           KARG_U16 kernelW, KARG_U16 kernelH, KARG_U16 strideH, KARG_U16 inPitch, KARG_U16 accPitch,
                           int32_t, int32_t bias, KARG_S16, KARG_S16) {
    dwconv_mac<true, 2>(in, coef, accEven, accOdd, width.value(), rows.value(), kernelW.value(), kernelH.value(),
                        strideH.value(), inPitch.value(), accPitch.value(), bias);
}

void zema_dwconv_requant_u8(VPTR accEven, VPTR accOdd, VPTR accEvenLow, VPTR accEvenHigh, VPTR accOddLow,
                            VPTR accOddHigh, VPTR out, VPTR stats, VPTR colMap, KARG_U16 planes, KARG_U16 rows,
                            KARG_U16 cols, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 accPlaneStep,
                            KARG_U16 outPlaneStep, KARG_U16 shift, KARG_S16 lowBound, KARG_S16 highBound,
                            KARG_U16 multiplier) {
    dwconv_requant<false>(accEven, accOdd, accEvenLow, accEvenHigh, accOddLow, accOddHigh, out, stats, colMap,
                          planes.value(), rows.value(), cols.value(), accPitch.value(), outPitch.value(),
                          accPlaneStep.value(), outPlaneStep.value(), shift.value(), lowBound.value(),
                          highBound.value(), multiplier.value());
}

void zema_dwconv_requant_s8(VPTR accEven, VPTR accOdd, VPTR accEvenLow, VPTR accEvenHigh, VPTR accOddLow,
                            VPTR accOddHigh, VPTR out, VPTR stats, VPTR colMap, KARG_U16 planes, KARG_U16 rows,
                            KARG_U16 cols, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 accPlaneStep,
                            KARG_U16 outPlaneStep, KARG_U16 shift, KARG_S16 lowBound, KARG_S16 highBound,
                            KARG_U16 multiplier) {
    dwconv_requant<true>(accEven, accOdd, accEvenLow, accEvenHigh, accOddLow, accOddHigh, out, stats, colMap,
                         planes.value(), rows.value(), cols.value(), accPitch.value(), outPitch.value(),
                         accPlaneStep.value(), outPlaneStep.value(), shift.value(), lowBound.value(), highBound.value(),
                         multiplier.value());
}
