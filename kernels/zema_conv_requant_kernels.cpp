// Requantisation of the convolution engine's 32-bit sums to 8-bit output, with the block's range statistics.
#include <cstring>

#include "zema_conv_kernels.h"
#include "zema_requant_saturate.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VPTR;
using zema::VREG;

namespace {

// base + the 32-bit byte offset taken as signed, as the address generators form it.
template <typename T>
inline T* at_offset(T* base, uint32_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(base) +
                                static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(offset))));
}

// Whether the offsets of a line's steps (w + 32 s, d + 16 s, taken as signed 32-bit) run on without wrapping,
// so the line can be walked from its first step's addresses.
inline bool lines_contiguous(uint32_t w, uint32_t d, uint32_t steps) {
    const int64_t lastW = static_cast<int64_t>(static_cast<int32_t>(w)) + 32 * static_cast<int64_t>(steps - 1);
    const int64_t lastD = static_cast<int64_t>(static_cast<int32_t>(d)) + 16 * static_cast<int64_t>(steps - 1);
    return lastW <= INT32_MAX && lastD <= INT32_MAX;
}

// The constants of a call's scalars, worked out again only when the scalars change: every call of a layer has
// the same shift, bounds and scale, and working them out (bounds in 128-bit arithmetic, the line forms' constants)
// cost as much as requantising a short block.
struct REQUANT_SETUP {
    bool valid = false;
    int32_t shift = 0;
    int32_t lo = 0;
    int32_t hi = 0;
    int64_t scale = 0;
    zema::REQUANT_CONSTS k;
    zema::REQUANT_SCALARS q{};
    zema::REQUANT_LINE line;
    bool lineForm = false;  // requant_line_consts(q, line) held
};

const REQUANT_SETUP& requant_setup(int32_t shift, int32_t lo, int32_t hi, int64_t scale) {
    static thread_local REQUANT_SETUP s;
    if (!s.valid || s.shift != shift || s.lo != lo || s.hi != hi || s.scale != scale) {
        s.valid = false;
        zema::requant_consts(s.k, shift, lo, hi, scale);
        s.q = zema::requant_scalars(s.k, shift, lo, hi);
        s.line = zema::REQUANT_LINE{};
        s.lineForm = zema::requant_line_consts(s.q, s.line);
        s.shift = shift;
        s.lo = lo;
        s.hi = hi;
        s.scale = scale;
        s.valid = true;
    }
    return s;
}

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

    const REQUANT_SETUP& setup = requant_setup(shift, lo, hi, scale);
    const zema::REQUANT_CONSTS& k = setup.k;
    VREG runMin = zema::vbroadcast(zema::kRunMinStart);
    VREG runMax = zema::vbroadcast(0);
    VREG highEven, lowEven, highOdd, lowOdd, wholeEven, wholeOdd;

    const uint32_t steps = (pixels + 15u) / 16u;
    const zema::REQUANT_SCALARS& q = setup.q;
    const zema::REQUANT_LINE& line = setup.line;
    const bool wholeWords = evenLow.address() == sumEven.address() && evenHigh.address() == sumEven.address() + 2 &&
                            oddLow.address() == sumOdd.address() && oddHigh.address() == sumOdd.address() + 2;
    if (wholeWords && steps > 0 && outer > 0 && middle > 0 && setup.lineForm) {
        // The halves are those of the whole words: each step reads the same 64 bytes of sums, as words, and
        // writes its 16 bytes after them. Every lane sees at least one word, so the extremes start at INT32_MAX
        // in place of the kernel's start value.
        const uint8_t* eWhole = sumEven.address();
        const uint8_t* oWhole = sumOdd.address();
        uint8_t* dst = out.address();
        int32_t laneMin[8], laneMax[8];
        for (int i = 0; i < 8; ++i) {
            laneMin[i] = INT32_MAX;
            laneMax[i] = 0;
        }
        for (uint32_t o = 0; o < outer; ++o) {
            for (uint32_t m = 0; m < middle; ++m) {
                const uint32_t w = o * sumStepOuter + m * sumStepMiddle;
                const uint32_t d = o * outStepOuter + m * outStepMiddle;
                if (lines_contiguous(w, d, steps)) {
                    zema::requant_line(at_offset(eWhole, w), at_offset(oWhole, w), at_offset(dst, d), steps, line,
                                       laneMin, laneMax);
                } else {
                    for (uint32_t s = 0; s < steps; ++s) {
                        zema::requant_line(at_offset(eWhole, w + 32u * s), at_offset(oWhole, w + 32u * s),
                                           at_offset(dst, d + 16u * s), 1, line, laneMin, laneMax);
                    }
                }
            }
        }
        for (int i = 0; i < 8; ++i) {
            runMin.lanes[i] = laneMin[i];
            runMax.lanes[i] = laneMax[i];
        }
    } else if (zema::requant_lanes_exact(q)) {
        // The same reads, bytes and per-lane extremes, one sum at a time in scalar arithmetic that equals the
        // lanes here (see requant_lanes_exact).
        const uint8_t* eHigh = evenHigh.address();
        const uint8_t* eLow = evenLow.address();
        const uint8_t* oHigh = oddHigh.address();
        const uint8_t* oLow = oddLow.address();
        const uint8_t* eWhole = sumEven.address();
        const uint8_t* oWhole = sumOdd.address();
        uint8_t* dst = out.address();
        int64_t laneMin[8], laneMax[8];
        for (int i = 0; i < 8; ++i) {
            laneMin[i] = zema::kRunMinStart;
            laneMax[i] = 0;
        }
        for (uint32_t o = 0; o < outer; ++o) {
            for (uint32_t m = 0; m < middle; ++m) {
                for (uint32_t s = 0; s < steps; ++s) {
                    const uint32_t w = o * sumStepOuter + m * sumStepMiddle + 32u * s;
                    const uint32_t d = o * outStepOuter + m * outStepMiddle + 16u * s;
                    const uint8_t* he = at_offset(eHigh, w);
                    const uint8_t* le = at_offset(eLow, w);
                    const uint8_t* ho = at_offset(oHigh, w);
                    const uint8_t* lw = at_offset(oLow, w);
                    const uint8_t* se = at_offset(eWhole, w);
                    const uint8_t* so = at_offset(oWhole, w);
                    uint8_t bytes[16];
                    for (int i = 0; i < 8; ++i) {
                        bytes[2 * i] = zema::requant_byte(zema::read_elem<int16_t>(he + 4 * i),
                                                          zema::read_elem<uint16_t>(le + 4 * i), q);
                        bytes[2 * i + 1] = zema::requant_byte(zema::read_elem<int16_t>(ho + 4 * i),
                                                              zema::read_elem<uint16_t>(lw + 4 * i), q);
                    }
                    for (int i = 0; i < 8; ++i) {
                        const int64_t a = zema::read_elem<int32_t>(se + 4 * i);
                        const int64_t b = zema::read_elem<int32_t>(so + 4 * i);
                        laneMin[i] = a < laneMin[i] ? a : laneMin[i];
                        laneMax[i] = a > laneMax[i] ? a : laneMax[i];
                        laneMin[i] = b < laneMin[i] ? b : laneMin[i];
                        laneMax[i] = b > laneMax[i] ? b : laneMax[i];
                    }
                    std::memcpy(at_offset(dst, d), bytes, sizeof(bytes));
                }
            }
        }
        for (int i = 0; i < 8; ++i) {
            runMin.lanes[i] = laneMin[i];
            runMax.lanes[i] = laneMax[i];
        }
    } else {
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

                    // A sum beyond what the output can show has its high half clamped before the product, so
                    // it saturates instead of wrapping the 40-bit lanes.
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
