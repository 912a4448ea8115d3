// Requantisation of the convolution engine's 32-bit sums to 8-bit output, with the block's range statistics.
#include "zema_conv_kernels.h"
#include "zema_requant_saturate.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VPTR;
using zema::VREG;

namespace {

template <bool kSigned>
void conv_requant(VPTR sumEven, VPTR sumOdd, VPTR evenLow, VPTR evenHigh, VPTR oddLow, VPTR oddHigh, VPTR out,
                  VPTR stats, uint32_t outer, uint32_t middle, uint32_t pixels, uint32_t sumStepMiddle,
                  uint32_t outStepMiddle, uint32_t sumStepOuter, uint32_t outStepOuter, int32_t shift, int32_t lo,
                  int32_t hi, int64_t scale) {
    int32_t sumOff = 0;
    int32_t outOff = 0;
    int32_t statsOff = 0;
    const VACCESS sumEvenAcc{&sumEven, &sumOff};
    const VACCESS sumOddAcc{&sumOdd, &sumOff};
    const VACCESS evenLowAcc{&evenLow, &sumOff};
    const VACCESS evenHighAcc{&evenHigh, &sumOff};
    const VACCESS oddLowAcc{&oddLow, &sumOff};
    const VACCESS oddHighAcc{&oddHigh, &sumOff};
    const VACCESS outAcc{&out, &outOff};
    const VACCESS statsAcc{&stats, &statsOff};

    zema::REQUANT_CONSTS k;
    zema::requant_consts(k, shift, lo, hi, scale);
    VREG runMin = zema::vbroadcast(zema::kRunMinStart);
    VREG runMax = zema::vbroadcast(0);
    VREG highEven, lowEven, highOdd, lowOdd, wholeEven, wholeOdd;

    const uint32_t steps = (pixels + 15u) / 16u;
    for (uint32_t o = 0; o < outer; ++o) {
        for (uint32_t m = 0; m < middle; ++m) {
            for (uint32_t s = 0; s < steps; ++s) {
                sumOff = static_cast<int32_t>(o * sumStepOuter + m * sumStepMiddle + 32u * s);
                outOff = static_cast<int32_t>(o * outStepOuter + m * outStepMiddle + 16u * s);
                zema::load_halves_s16(evenHighAcc, highEven);
                zema::load_halves_u16(evenLowAcc, lowEven);
                zema::load_halves_s16(oddHighAcc, highOdd);
                zema::load_halves_u16(oddLowAcc, lowOdd);
                zema::load_s32(sumEvenAcc, wholeEven);
                zema::load_s32(sumOddAcc, wholeOdd);

                // A sum beyond what the output can show has its high half clamped before the product, so it
                // saturates instead of wrapping the 40-bit lanes.
                VREG even = zema::requant_product_saturating(highEven, lowEven, k);
                VREG odd = zema::requant_product_saturating(highOdd, lowOdd, k);
                zema::minmax_update(runMin, runMax, wholeEven);
                zema::minmax_update(runMin, runMax, wholeOdd);

                if (kSigned) {
                    zema::requant_store_s8(outAcc, even, odd, shift, lo, hi);
                } else {
                    zema::requant_store_u8(outAcc, even, odd, shift, lo, hi);
                }
            }
        }
    }

    // The per-lane extremes go over the first eight words of each half, then fold into one value each.
    sumOff = 0;
    zema::store_s32(sumEvenAcc, runMin);
    zema::store_s32(sumOddAcc, runMax);
    runMin = zema::vbroadcast(zema::kRunMinStart);
    runMax = zema::vbroadcast(0);
    VREG lane;
    for (int32_t k = 0; k < 8; ++k) {
        sumOff = 4 * k;
        zema::load_broadcast_s32(sumEvenAcc, lane);
        runMin = zema::vmin(lane, runMin);
        zema::load_broadcast_s32(sumOddAcc, lane);
        runMax = zema::vmax(lane, runMax);
    }
    statsOff = 0;
    zema::store_s32(statsAcc, runMin);
    statsOff = 32;
    zema::store_s32(statsAcc, runMax);
}

}  // namespace

void zema_conv_requant_u8(VPTR sumEven, VPTR sumOdd, VPTR evenLow, VPTR evenHigh, VPTR oddLow, VPTR oddHigh, VPTR out,
                          VPTR stats, KARG_U16 outer, KARG_U16 middle, KARG_U16 pixels, KARG_U16 sumStepMiddle,
                          KARG_U16 outStepMiddle, KARG_U16 sumStepOuter, KARG_U16 outStepOuter, KARG_U16 shift,
                          KARG_S16 lo, KARG_S16 hi, KARG_U16 scale) {
    conv_requant<false>(sumEven, sumOdd, evenLow, evenHigh, oddLow, oddHigh, out, stats, outer.value(), middle.value(),
                        pixels.value(), sumStepMiddle.value(), outStepMiddle.value(), sumStepOuter.value(),
                        outStepOuter.value(), shift.value(), lo.value(), hi.value(), scale.value());
}

void zema_conv_requant_s8(VPTR sumEven, VPTR sumOdd, VPTR evenLow, VPTR evenHigh, VPTR oddLow, VPTR oddHigh, VPTR out,
                          VPTR stats, KARG_U16 outer, KARG_U16 middle, KARG_U16 pixels, KARG_U16 sumStepMiddle,
                          KARG_U16 outStepMiddle, KARG_U16 sumStepOuter, KARG_U16 outStepOuter, KARG_U16 shift,
                          KARG_S16 lo, KARG_S16 hi, KARG_U16 scale) {
    conv_requant<true>(sumEven, sumOdd, evenLow, evenHigh, oddLow, oddHigh, out, stats, outer.value(), middle.value(),
                       pixels.value(), sumStepMiddle.value(), outStepMiddle.value(), sumStepOuter.value(),
                       outStepOuter.value(), shift.value(), lo.value(), hi.value(), scale.value());
}
