// Requantising copies of the concatenation layer: 16 elements a step, multiplied (or offset) by one broadcast
// factor, then rounded, saturated and stored back in order.
#include "zema_concat_kernels.h"

#include <cstring>

#include "zema_concat_steps.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VPTR;

namespace {

enum class Op { Multiply, Add };

// One body for every member: kInSigned picks how a byte reads, kOutSigned the bounds.
//
// Written as the coprocessor's steps compute each element, exact by construction: an input byte and the factor
// (16-bit unsigned, or a signed 16-bit bias) fit the 17-bit operands whole, so the product or sum v is exact
// with |v| < 2^24; rounding half up by roundBits from 1 to 24 stays inside int32, and for 25 or more (the
// lanes' shift stops at 63) v + 2^(roundBits - 1) lies in [0, 2^roundBits), which leaves 0; no 40-bit wrap
// can occur; the threshold saturation is the clamp to [lo, hi]; the low byte is stored. Every output byte is
// therefore a function of its input byte alone: the call computes it once for each of the 256 bytes, then
// each step looks its 16 bytes up. Each step reads its 16 bytes before it writes its 16, and the offsets are
// formed in 32 bits, as the load, the store and the address generators of a step do.
template <bool kInSigned, bool kOutSigned, Op kOp>
void concat_copy(VPTR inBuf, VPTR outBuf, int64_t factor, uint32_t height, uint32_t width, uint32_t inPitch,
                 uint32_t outPitch, int32_t roundBits) {
    if (height == 0) {
        return;
    }
    const int32_t lo = kOutSigned ? -128 : 0;
    const int32_t hi = kOutSigned ? 127 : 255;
    const int32_t f = static_cast<int32_t>(factor);
    const bool zeroed = roundBits > 24;
    const int32_t shift = roundBits > 0 && !zeroed ? roundBits : 0;
    const int32_t half = shift > 0 ? (int32_t{1} << (shift - 1)) : 0;
    uint8_t result[256];
    auto fillTable = [&]() {
        if (zeroed) {
            std::memset(result, static_cast<uint8_t>(0 < lo ? lo : (0 > hi ? hi : 0)), sizeof(result));
            return;
        }
        // Byte b reads as x = b, or as b - 256 from 128 on for a signed input.
        const int32_t wrapAt = kInSigned ? 128 : 256;
        for (int32_t b = 0; b < 256; ++b) {
            const int32_t x = b < wrapAt ? b : b - 256;
            int32_t v = kOp == Op::Multiply ? x * f : x + f;
            v = (v + half) >> shift;
            v = v < lo ? lo : (v > hi ? hi : v);
            result[b] = static_cast<uint8_t>(v);
        }
    };
    const uint32_t groups = (width + 15u) / 16u;
    uint8_t* const inBase = inBuf.address();
    uint8_t* const outBase = outBuf.address();
    const uint64_t rowBytes = 16u * uint64_t{groups};
    const uint64_t inSpan = uint64_t{height - 1u} * inPitch + rowBytes;
    const uint64_t outSpan = uint64_t{height - 1u} * outPitch + rowBytes;
    const uintptr_t inAt = reinterpret_cast<uintptr_t>(inBase), outAt = reinterpret_cast<uintptr_t>(outBase);
    if (inSpan < (uint64_t{1} << 31) && outSpan < (uint64_t{1} << 31) &&
        (inAt + inSpan <= outAt || outAt + outSpan <= inAt)) {
        // Every offset below 2^31 and the output apart from the input: whole rows, each computed in 32-bit lanes
        // where the processor has AVX2 (the same arithmetic as the table's), else looked up in the table.
#if ZEMA_HAVE_AVX2_FORMS
        if (!zeroed && zema::avx2_available()) {
            const zema::concat_steps::ARITH a{f, half, shift, lo, hi};
            for (uint32_t r = 0; r < height; ++r) {
                zema::concat_steps::row_avx2<kInSigned, kOp == Op::Multiply>(inBase + r * inPitch,
                                                                             outBase + r * outPitch, rowBytes, a);
            }
            return;
        }
#endif
        fillTable();
        for (uint32_t r = 0; r < height; ++r) {
            zema::concat_steps::row_table(inBase + r * inPitch, outBase + r * outPitch, rowBytes, result);
        }
        return;
    }
    fillTable();
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t c = 0; c < groups; ++c) {
            const int32_t inOff = static_cast<int32_t>(r * inPitch + 16u * c);
            const int32_t outOff = static_cast<int32_t>(r * outPitch + 16u * c);
            uint8_t step[16];
            std::memcpy(step, inBase + static_cast<intptr_t>(inOff), 16);
            for (int k = 0; k < 16; ++k) step[k] = result[step[k]];
            std::memcpy(outBase + static_cast<intptr_t>(outOff), step, 16);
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
