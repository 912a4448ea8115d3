// Accumulator clear, even/odd split and the dense multiply-accumulate kernels of the convolution engine.
#include <cstring>

#include "zema_conv_kernels.h"
#include "zema_conv_mac_lanes.h"

using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;
using zema::mac_lanes::DENSE_TAPS;

namespace {

// Byte offsets are formed in 32 bits, as the coprocessor's address generators do.
inline int32_t off32(uint32_t bytes) {
    return static_cast<int32_t>(bytes);
}

// The three dense kernels share one loop nest: output channel, 16-pixel step, then the taps of every input
// channel. They differ only in where a tap's input lies. The sums are formed in 32-bit wrapping lanes (exact
// by construction: see zema_conv_mac_lanes.h).
struct TAP_LAYOUT {
    uint32_t inChPitch;    // bytes between input channels
    uint32_t inLinePitch;  // bytes between input lines
    uint32_t tapsPerCh;    // coefficients per input channel
};

template <bool kSigned>
void dense_mac(const VPTR& in, const VPTR& coef, const VPTR& accEven, const VPTR& accOdd, uint32_t pixels,
               uint32_t accPitch, uint32_t coefPitch, uint32_t nIn, uint32_t nOut, const TAP_LAYOUT& lay,
               DENSE_TAPS shape) {
    zema::mac_lanes::DENSE_MAC_CALL call;
    call.in = in.address();
    call.coef = coef.address();
    call.accEven = accEven.address();
    call.accOdd = accOdd.address();
    call.steps = pixels / 16u;
    call.accPitch = accPitch;
    call.coefPitch = coefPitch;
    call.nIn = nIn;
    call.nOut = nOut;
    call.inChPitch = lay.inChPitch;
    call.inLinePitch = lay.inLinePitch;
    call.taps = lay.tapsPerCh;
    call.shape = shape;
    zema::mac_lanes::dense_mac<kSigned>(call);
}

}  // namespace

void zema_conv_acc_zero(VPTR acc, KARG_U16 width, KARG_U16 rows) {
    int32_t accOff = 0;
    const VACCESS accAcc{&acc, &accOff};
    const VREG zero = zema::vbroadcast(0);
    const uint32_t w = static_cast<uint32_t>(width.value());
    const uint32_t groups = w / 8u;
    const uint32_t nRows = static_cast<uint32_t>(rows.value());
    for (uint32_t r = 0; r < nRows; ++r) {
        for (uint32_t k = 0; k < groups; ++k) {
            accOff = off32(r * w * 4u + 32u * k);
            zema::store_s32(accAcc, zero);
        }
    }
}

// The fast form: each step copies the same bytes in the same order as the generic one (16 read, then the 8
// even bytes written, then the 8 odd ones), through a local copy of the 16 (a register in SSE2), so the result
// is the same even where the halves overlap the source. The samples pass unchanged in both (no policies on the
// vectors).
void zema_conv_split_even_odd(VPTR src, VPTR dst, KARG_U16 planes, KARG_U16 length, KARG_U16 lines,
                              KARG_U16 srcLinePitch, KARG_U16 dstLinePitch, KARG_U16 srcPlanePitch,
                              KARG_U16 halfOffset) {
    using zema::mac_lanes::at_offset;
    uint8_t* const srcBase = src.address();
    uint8_t* const dstBase = dst.address();
    const uint32_t h = static_cast<uint32_t>(halfOffset.value());
    const uint32_t steps = (static_cast<uint32_t>(length.value()) + 15u) / 16u;
    const uint32_t nPlanes = static_cast<uint32_t>(planes.value());
    const uint32_t nLines = static_cast<uint32_t>(lines.value());
    const uint32_t sLine = static_cast<uint32_t>(srcLinePitch.value());
    const uint32_t dLine = static_cast<uint32_t>(dstLinePitch.value());
    const uint32_t sPlane = static_cast<uint32_t>(srcPlanePitch.value());
    for (uint32_t p = 0; p < nPlanes; ++p) {
        for (uint32_t y = 0; y < nLines; ++y) {
            for (uint32_t s = 0; s < steps; ++s) {
                const uint32_t evenOff = 2u * h * p + y * dLine + 8u * s;
#if defined(__SSE2__)
                // The 16 bytes in a register; the even ones are the low bytes of its 16-bit words, the odd ones
                // the high bytes, each packed into the low 8 bytes.
                const uint8_t* from = at_offset(srcBase, p * sPlane + y * sLine + 16u * s);
                const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
                const __m128i even = _mm_packus_epi16(_mm_and_si128(px, _mm_set1_epi16(0x00FF)), _mm_setzero_si128());
                const __m128i odd = _mm_packus_epi16(_mm_srli_epi16(px, 8), _mm_setzero_si128());
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at_offset(dstBase, evenOff)), even);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at_offset(dstBase, evenOff + h)), odd);
#else
                uint8_t px[16];
                std::memcpy(px, at_offset(srcBase, p * sPlane + y * sLine + 16u * s), 16);
                uint8_t even[8];
                uint8_t odd[8];
                for (int i = 0; i < 8; ++i) {
                    even[i] = px[2 * i];
                    odd[i] = px[2 * i + 1];
                }
                std::memcpy(at_offset(dstBase, evenOff), even, 8);
                std::memcpy(at_offset(dstBase, evenOff + h), odd, 8);
#endif
            }
        }
    }
}

void zema_conv_mac_1tap_u8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 pixels, KARG_U16 inChPitch,
                           KARG_U16 accPitch, KARG_U16 coefPitch, KARG_U16 nIn, KARG_U16 nOut) {
    const TAP_LAYOUT lay{static_cast<uint32_t>(inChPitch.value()), 0u, 1u};
    dense_mac<false>(in, coef, accEven, accOdd, pixels.value(), accPitch.value(), coefPitch.value(), nIn.value(),
                     nOut.value(), lay, DENSE_TAPS::COLUMN);
}

void zema_conv_mac_1tap_s8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 pixels, KARG_U16 inChPitch,
                           KARG_U16 accPitch, KARG_U16 coefPitch, KARG_U16 nIn, KARG_U16 nOut) {
    const TAP_LAYOUT lay{static_cast<uint32_t>(inChPitch.value()), 0u, 1u};
    dense_mac<true>(in, coef, accEven, accOdd, pixels.value(), accPitch.value(), coefPitch.value(), nIn.value(),
                    nOut.value(), lay, DENSE_TAPS::COLUMN);
}

void zema_conv_mac_3x3_u8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 pixels, KARG_U16 inLinePitch,
                          KARG_U16 inChPitch, KARG_U16 accPitch, KARG_U16 coefPitch, KARG_U16 nIn, KARG_U16 nOut) {
    const TAP_LAYOUT lay{static_cast<uint32_t>(inChPitch.value()), static_cast<uint32_t>(inLinePitch.value()), 9u};
    dense_mac<false>(in, coef, accEven, accOdd, pixels.value(), accPitch.value(), coefPitch.value(), nIn.value(),
                     nOut.value(), lay, DENSE_TAPS::THREE_BY_THREE);
}

void zema_conv_mac_3x3_s8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 pixels, KARG_U16 inLinePitch,
                          KARG_U16 inChPitch, KARG_U16 accPitch, KARG_U16 coefPitch, KARG_U16 nIn, KARG_U16 nOut) {
    const TAP_LAYOUT lay{static_cast<uint32_t>(inChPitch.value()), static_cast<uint32_t>(inLinePitch.value()), 9u};
    dense_mac<true>(in, coef, accEven, accOdd, pixels.value(), accPitch.value(), coefPitch.value(), nIn.value(),
                    nOut.value(), lay, DENSE_TAPS::THREE_BY_THREE);
}

void zema_conv_mac_col_u8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 taps, KARG_U16 pixels,
                          KARG_U16 inLinePitch, KARG_U16 inChPitch, KARG_U16 accPitch, KARG_U16 coefPitch, KARG_U16 nIn,
                          KARG_U16 nOut) {
    const TAP_LAYOUT lay{static_cast<uint32_t>(inChPitch.value()), static_cast<uint32_t>(inLinePitch.value()),
                         static_cast<uint32_t>(taps.value())};
    dense_mac<false>(in, coef, accEven, accOdd, pixels.value(), accPitch.value(), coefPitch.value(), nIn.value(),
                     nOut.value(), lay, DENSE_TAPS::COLUMN);
}

void zema_conv_mac_col_s8(VPTR in, VPTR coef, VPTR accEven, VPTR accOdd, KARG_U16 taps, KARG_U16 pixels,
                          KARG_U16 inLinePitch, KARG_U16 inChPitch, KARG_U16 accPitch, KARG_U16 coefPitch, KARG_U16 nIn,
                          KARG_U16 nOut) {
    const TAP_LAYOUT lay{static_cast<uint32_t>(inChPitch.value()), static_cast<uint32_t>(inLinePitch.value()),
                         static_cast<uint32_t>(taps.value())};
    dense_mac<true>(in, coef, accEven, accOdd, pixels.value(), accPitch.value(), coefPitch.value(), nIn.value(),
                    nOut.value(), lay, DENSE_TAPS::COLUMN);
}

void zema_conv_interleave_acc32(VPTR srcA, VPTR srcB, VPTR dst, KARG_U16 steps, KARG_U16 count1, KARG_U16 srcStep1,
                                KARG_U16 dstStep1, KARG_U16 count2, KARG_U16 srcStep2, KARG_U16 dstStep2) {
    int32_t srcOff = 0;
    int32_t dstOff = 0;
    const VACCESS aAcc{&srcA, &srcOff};
    const VACCESS bAcc{&srcB, &srcOff};
    const VACCESS dstAcc{&dst, &dstOff};

    VREG a, b;
    VECTOR_EXPR pair(&a, &b);
    const uint32_t n0 = static_cast<uint32_t>(steps.value());
    const uint32_t n1 = static_cast<uint32_t>(count1.value());
    const uint32_t n2 = static_cast<uint32_t>(count2.value());
    const uint32_t s1 = static_cast<uint32_t>(srcStep1.value());
    const uint32_t s2 = static_cast<uint32_t>(srcStep2.value());
    const uint32_t d1 = static_cast<uint32_t>(dstStep1.value()) * 4u;
    const uint32_t d2 = static_cast<uint32_t>(dstStep2.value()) * 4u;
    for (uint32_t k2 = 0; k2 < n2; ++k2) {
        for (uint32_t k1 = 0; k1 < n1; ++k1) {
            for (uint32_t k0 = 0; k0 < n0; ++k0) {
                srcOff = off32(k2 * s2 + k1 * s1 + 32u * k0);
                zema::load_s32(aAcc, a);
                zema::load_s32(bAcc, b);
                // a0 b0 a1 b1 .. a3 b3 in `a`, a4 b4 .. a7 b7 in `b`.
                zema::expr_interleave(pair);
                dstOff = off32(k2 * d2 + k1 * d1 + 64u * k0);
                zema::store_s32(dstAcc, a);
                dstOff = off32(static_cast<uint32_t>(dstOff) + 32u);
                zema::store_s32(dstAcc, b);
            }
        }
    }
}
