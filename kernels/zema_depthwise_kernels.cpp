// Depthwise convolution kernels: per-channel multiply-accumulate (horizontal stride 1 or 2) and the masked
// requantisation that folds the range of the sums into the layer's statistics. Each runs an exact fast path
// (32-bit words, see zema_depthwise_steps.h) wherever its conditions hold, and the lane-by-lane vector code
// otherwise.
#include <cstring>

#include "zema_depthwise_kernels.h"
#include "zema_depthwise_steps.h"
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

// The per-lane extremes go over the first eight words of each half; each of them is then folded into every
// lane of the statistics, which keep their previous extremes. Words move in the order of the vector code (the
// eight words of each half stored, the statistics loaded, the halves' words read back one by one), so any
// overlap of the three areas leaves the same bytes; the 33-bit compares of two int32 values order them as
// integers, and the stored words are the low 32 bits of the lanes.
void fold_lane_extremes(VPTR accEven, VPTR accOdd, VPTR stats, const VREG& runMin, const VREG& runMax) {
    uint8_t* even = accEven.address();
    uint8_t* odd = accOdd.address();
    uint8_t* st = stats.address();
    for (int i = 0; i < 8; ++i) {
        const uint32_t lo = static_cast<uint32_t>(runMin.lanes[i]);
        std::memcpy(even + 4 * i, &lo, 4);
    }
    for (int i = 0; i < 8; ++i) {
        const uint32_t hi = static_cast<uint32_t>(runMax.lanes[i]);
        std::memcpy(odd + 4 * i, &hi, 4);
    }
    int32_t statMin[8], statMax[8];
    std::memcpy(statMin, st, 32);
    std::memcpy(statMax, st + 32, 32);
    for (int k = 0; k < 8; ++k) {
        int32_t lane;
        std::memcpy(&lane, even + 4 * k, 4);
        for (int i = 0; i < 8; ++i) statMin[i] = lane < statMin[i] ? lane : statMin[i];
        std::memcpy(&lane, odd + 4 * k, 4);
        for (int i = 0; i < 8; ++i) statMax[i] = lane > statMax[i] ? lane : statMax[i];
    }
    std::memcpy(st, statMin, 32);
    std::memcpy(st + 32, statMax, 32);
}

inline int32_t read_elem_s32(const uint8_t* p) { return zema::read_elem<int32_t>(p); }

// ---------------------------------------------------------------------------------------------------------
// Exact fast paths. Each one is taken only where it provably leaves every byte the lane-by-lane code below
// would leave (the conditions are checked once a call); otherwise the kernel runs lane by lane.
// ---------------------------------------------------------------------------------------------------------

constexpr uint64_t kOffsetLimit = 1u << 31; // offsets below this go through the 32-bit address generators unchanged

// Whether [a, a + na) and [b, b + nb) share no byte.
bool disjoint(const uint8_t* a, uint64_t na, const uint8_t* b, uint64_t nb) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x + na <= y || y + nb <= x;
}

// The multiply-accumulate kernel's sums formed in 32-bit words. Exact: each product is of an 8-bit pixel and a
// 16-bit coefficient (at most 24 bits, so the 17-bit operand wrap never acts) and the stored word is the low
// 32 bits of the bias plus all products of the pixel, whatever the 40-bit lanes held between (the low 32 bits
// of a 40-bit wrap are those of the sum). Taken when every offset stays below 2^31 (the address generators'
// 32-bit offsets then equal the plain ones) and the sums overlap neither the input, the coefficients nor each
// other (the lane-by-lane kernel reads all taps of a step before it stores it, so the order of the writes
// only matters where they land on what is read). Rows are written in the same order, so rows whose sums
// share words (a pitch below a row's width) leave the same last row.
template <bool kSigned, int kStride>
bool dwconv_mac_fast(const VPTR& in, const VPTR& coef, const VPTR& accEven, const VPTR& accOdd, uint32_t width,
                     uint32_t rows, uint32_t kernelW, uint32_t kernelH, uint32_t strideH, uint32_t inPitch,
                     uint32_t accPitch, int32_t bias) {
    const uint32_t steps = (width + 15u) / 16u;
    if (rows == 0 || steps == 0 || kernelW == 0 || kernelH == 0) return false;
    const uint64_t pixels = 16ull * steps;
    const uint64_t inReach = static_cast<uint64_t>(rows - 1u) * strideH * inPitch +
                             static_cast<uint64_t>(kernelH - 1u) * inPitch + kStride * (pixels - 1u) + kernelW;
    const uint64_t accReach = static_cast<uint64_t>(rows - 1u) * accPitch + 32ull * steps;
    const uint64_t coefReach = 2ull * kernelW * kernelH;
    if (inReach >= kOffsetLimit || accReach >= kOffsetLimit || coefReach >= kOffsetLimit) return false;
    const uint8_t* inBase = in.address();
    const uint8_t* coefBase = coef.address();
    uint8_t* evenBase = accEven.address();
    uint8_t* oddBase = accOdd.address();
    if (!disjoint(evenBase, accReach, oddBase, accReach) || !disjoint(evenBase, accReach, inBase, inReach) ||
        !disjoint(oddBase, accReach, inBase, inReach) || !disjoint(evenBase, accReach, coefBase, coefReach) ||
        !disjoint(oddBase, accReach, coefBase, coefReach)) {
        return false;
    }

#if ZEMA_HAVE_AVX2_FORMS
    if (zema::avx2_available() &&
        zema::dwsteps::mac_rows_avx2<kSigned, kStride>(inBase, coefBase, evenBase, oddBase, steps, rows, kernelW,
                                                       kernelH, strideH, inPitch, accPitch, bias)) {
        return true;
    }
#endif
#if defined(__SSE2__)
    if (zema::dwsteps::mac_rows_sse2<kSigned, kStride>(inBase, coefBase, evenBase, oddBase, steps, rows, kernelW,
                                                       kernelH, strideH, inPitch, accPitch, bias)) {
        return true;
    }
#endif
    for (uint32_t r = 0; r < rows; ++r) {
        const uint8_t* rowIn = inBase + static_cast<size_t>(r) * strideH * inPitch;
        uint8_t* evenRow = evenBase + static_cast<size_t>(r) * accPitch;
        uint8_t* oddRow = oddBase + static_cast<size_t>(r) * accPitch;
        for (uint32_t s = 0; s < steps; ++s) {
            // Pixel 16 s + 2 i lies at byte 32 s + 4 i of the even half, pixel 16 s + 2 i + 1 of the odd one.
            alignas(16) uint32_t even[8], odd[8];
            zema::dwsteps::mac_step<kSigned, kStride>(rowIn + static_cast<size_t>(16u * kStride) * s, inPitch,
                                                      coefBase, kernelW, kernelH, bias, even, odd);
            std::memcpy(evenRow + 32u * s, even, 32);
            std::memcpy(oddRow + 32u * s, odd, 32);
        }
    }
    return true;
}

// The requantise kernel's bytes and extremes worked out pixel by pixel in 64-bit integers. Exact where the
// clamped high half times the factor stays below 2^22 in magnitude: then the high product shifted up by 16
// bits and the sum with the low product stay inside 40 bits, so no lane wraps and the lane value is the
// clamped sum times the factor, as computed here; the rounding and the threshold saturation are the store's.
// Taken when the half views are the sums themselves (low half at the word, high half two bytes on), every
// offset stays below 2^31 and the output overlaps neither the sums nor the column map (the kernel reads a
// step wholly before it writes it, so only writes landing on what is read later could tell the order).
template <bool kSigned>
bool dwconv_requant_fast(const VPTR& accEven, const VPTR& accOdd, const VPTR& accEvenLow, const VPTR& accEvenHigh,
                         const VPTR& accOddLow, const VPTR& accOddHigh, const VPTR& out, const VPTR& stats,
                         const VPTR& colMap, uint32_t planes, uint32_t rows, uint32_t cols, uint32_t accPitch,
                         uint32_t outPitch, uint32_t accPlaneStep, uint32_t outPlaneStep, int32_t shift, int32_t lo,
                         int32_t hi, int64_t multiplier) {
    uint8_t* evenBase = accEven.address();
    uint8_t* oddBase = accOdd.address();
    if (accEvenLow.address() != evenBase || accEvenHigh.address() != evenBase + 2 ||
        accOddLow.address() != oddBase || accOddHigh.address() != oddBase + 2) {
        return false;
    }
    const uint32_t steps = (cols + 15u) / 16u;
    if (planes == 0 || rows == 0 || steps == 0) return false;
    const zema::REQUANT_BOUNDS b = zema::requant_bounds(shift, lo, hi, multiplier);
    const int64_t highMin = (b.low >> 16) - 1;
    const int64_t highMax = (b.high >> 16) + 1;
    const int64_t widest = highMin < 0 ? (-highMin > highMax ? -highMin : highMax) : highMax;
    if (multiplier < 0 || multiplier > 0xFFFF || widest * multiplier >= (int64_t{1} << 22)) return false;
    const uint64_t accReach = static_cast<uint64_t>(planes - 1u) * accPlaneStep +
                              static_cast<uint64_t>(rows - 1u) * accPitch + 32ull * steps;
    const uint64_t outReach = static_cast<uint64_t>(planes - 1u) * outPlaneStep +
                              static_cast<uint64_t>(rows - 1u) * outPitch + 16ull * steps;
    const uint64_t mapReach = 16ull * steps;
    if (accReach >= kOffsetLimit || outReach >= kOffsetLimit) return false;
    uint8_t* outBase = out.address();
    const uint8_t* mapBase = colMap.address();
    if (!disjoint(outBase, outReach, evenBase, accReach) || !disjoint(outBase, outReach, oddBase, accReach) ||
        !disjoint(outBase, outReach, mapBase, mapReach)) {
        return false;
    }

    const int s = shift <= 0 ? 0 : (shift > 63 ? 63 : shift);
    const int64_t half = s > 0 ? static_cast<int64_t>(uint64_t{1} << (s - 1)) : 0;
    int64_t runMinLanes[8], runMaxLanes[8];
    for (int i = 0; i < 8; ++i) {
        runMinLanes[i] = zema::kRunMinStart;
        runMaxLanes[i] = 0;
    }
    // Where the clamped sums times the factor fit 32 bits (the layers' case), a line goes through the 32-bit form:
    // a sum at or beyond low or high gives the bound's byte both with and without the clamp (high and low are
    // where the output saturates, see zema::requant_bounds), and inside them the high half is not clamped.
    const int64_t widestSum = -b.low > b.high ? -b.low : b.high;
    if (lo <= hi && s <= 31 && widestSum * multiplier + half < (int64_t{1} << 31)) {
        const zema::dwsteps::REQUANT32 k{static_cast<int32_t>(b.low), static_cast<int32_t>(b.high),
                                         static_cast<int32_t>(multiplier), static_cast<int32_t>(half), s, lo, hi};
        // Every lane sees a sum (planes, rows and steps are nonzero), so starting the minima at the int32 top
        // instead of 2^32 - 1 leaves the same extremes.
        alignas(16) int32_t mins[8], maxs[8];
        for (int i = 0; i < 8; ++i) {
            mins[i] = INT32_MAX;
            maxs[i] = 0;
        }
        zema::dwsteps::requant_lines(evenBase, oddBase, mapBase, outBase, planes, rows, steps, accPlaneStep, accPitch,
                                     outPlaneStep, outPitch, k, mins, maxs);
        for (int i = 0; i < 8; ++i) {
            runMinLanes[i] = mins[i];
            runMaxLanes[i] = maxs[i];
        }
    } else {
        // One selected sum: its byte (through the half clamp, the product, rounding and threshold saturation) and
        // its part in the lane's extremes.
        auto requantise = [&](int64_t sum, uint8_t* dst, int lane) {
            int64_t high = sum >> 16;
            high = high > highMin ? high : highMin;
            high = high < highMax ? high : highMax;
            int64_t v = (high * 65536 + (sum & 0xFFFF)) * multiplier;
            if (s > 0) v = (v + half) >> s;
            v = v >= hi ? hi : (v < lo ? lo : v);
            *dst = static_cast<uint8_t>(v);
            runMinLanes[lane] = sum < runMinLanes[lane] ? sum : runMinLanes[lane];
            runMaxLanes[lane] = sum > runMaxLanes[lane] ? sum : runMaxLanes[lane];
        };
        for (uint32_t p = 0; p < planes; ++p) {
            for (uint32_t r = 0; r < rows; ++r) {
                const size_t accRow = static_cast<size_t>(p) * accPlaneStep + static_cast<size_t>(r) * accPitch;
                const uint8_t* evenRow = evenBase + accRow;
                const uint8_t* oddRow = oddBase + accRow;
                uint8_t* outRow = outBase + static_cast<size_t>(p) * outPlaneStep + static_cast<size_t>(r) * outPitch;
                // Word j of a half holds pixel 2j (even) or 2j + 1 (odd), in lane j mod 8.
                for (uint32_t j = 0; j < 8u * steps; ++j) {
                    const int lane = static_cast<int>(j & 7u);
                    const int64_t evenSum = mapBase[2u * j] != 0 ? read_elem_s32(evenRow + 4u * j) : 0;
                    const int64_t oddSum = mapBase[2u * j + 1u] != 0 ? read_elem_s32(oddRow + 4u * j) : 0;
                    requantise(evenSum, outRow + 2u * j, lane);
                    requantise(oddSum, outRow + 2u * j + 1u, lane);
                }
            }
        }
    }
    VREG runMin, runMax;
    for (int i = 0; i < 8; ++i) {
        runMin.lanes[i] = runMinLanes[i];
        runMax.lanes[i] = runMaxLanes[i];
    }
    fold_lane_extremes(accEven, accOdd, stats, runMin, runMax);
    return true;
}

template <bool kSigned, int kStride>
void dwconv_mac(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, uint32_t width, uint32_t rows, uint32_t kernelW,
                uint32_t kernelH, uint32_t strideH, uint32_t inPitch, uint32_t accPitch, int32_t bias) {
    if (dwconv_mac_fast<kSigned, kStride>(in, coef, accEven, accOdd, width, rows, kernelW, kernelH, strideH, inPitch,
                                          accPitch, bias)) {
        return;
    }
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
    if (dwconv_requant_fast<kSigned>(accEven, accOdd, accEvenLow, accEvenHigh, accOddLow, accOddHigh, out, stats, colMap,
                                     planes, rows, cols, accPitch, outPitch, accPlaneStep, outPlaneStep, shift, lo, hi,
                                     multiplier)) {
        return;
    }
    int32_t accOff = 0;
    int32_t outOff = 0;
    int32_t mapOff = 0;
    const VACCESS evenAcc{&accEven, &accOff};
    const VACCESS oddAcc{&accOdd, &accOff};
    const VACCESS evenLowAcc{&accEvenLow, &accOff};
    const VACCESS evenHighAcc{&accEvenHigh, &accOff};
    const VACCESS oddLowAcc{&accOddLow, &accOff};
    const VACCESS oddHighAcc{&accOddHigh, &accOff};
    const VACCESS outAcc{&out, &outOff};
    const VACCESS mapAcc{&colMap, &mapOff};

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

    fold_lane_extremes(accEven, accOdd, stats, runMin, runMax);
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
