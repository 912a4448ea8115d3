// Fused 2x2 pooling (stride 2) of the convolution engine's 8-bit output: maximum and rounded average.
// A step reads 16 pixels of two lines before it writes 8 bytes, and output offsets grow at most half as fast
// as input offsets, so the kernels may pool a buffer in place.
#include <cstring>

#include "zema_conv_kernels.h"

using zema::KARG_U16;
using zema::VPTR;

namespace {

// base + the 32-bit byte offset taken as signed, as the address generators form it.
template <typename T>
inline T* at_offset(T* base, uint32_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(base) +
                                static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(offset))));
}

enum class POOL_OP { MAX, AVG };

// A pixel as its kernel member reads it.
template <bool kSigned>
inline int32_t pool_pixel(uint8_t b) {
    return kSigned ? static_cast<int32_t>(static_cast<int8_t>(b)) : static_cast<int32_t>(b);
}

// The lanes hold 8-bit pixels and sums of four of them: vmax is the plain maximum there, the adds never wrap,
// and the rounding and threshold saturation of the store are the lanes' own rules on a value far inside 40
// bits. So each step is computed on the bytes directly: it reads its 16 bytes of each of the two lines, then
// writes its 8 bytes, as the vector form does (which keeps pooling in place exact).
template <bool kSigned, POOL_OP kOp>
void pool2x2(VPTR in, uint32_t width, uint32_t height, uint32_t inPitch, uint32_t outPitch, uint32_t planes, VPTR out,
             int32_t shift) {
    const uint8_t* src = in.address();
    uint8_t* dst = out.address();
    const int32_t lo = kSigned ? -128 : 0;
    const int32_t hi = kSigned ? 127 : 255;
    const int s = shift <= 0 ? 0 : (shift > 63 ? 63 : shift);
    const int64_t half = s > 0 ? int64_t{1} << (s - 1) : 0;

    const uint32_t outLines = height / 2u;
    const uint32_t steps = (width + 15u) / 16u;
    for (uint32_t p = 0; p < planes; ++p) {
        for (uint32_t y = 0; y < outLines; ++y) {
            for (uint32_t st = 0; st < steps; ++st) {
                const uint32_t x = p * height * inPitch + 2u * y * inPitch + 16u * st;
                uint8_t upper[16];
                uint8_t lower[16];
                std::memcpy(upper, at_offset(src, x), 16);
                std::memcpy(lower, at_offset(src, x + inPitch), 16);
                uint8_t bytes[8];
                for (int i = 0; i < 8; ++i) {
                    const int32_t a = pool_pixel<kSigned>(upper[2 * i]);
                    const int32_t b = pool_pixel<kSigned>(upper[2 * i + 1]);
                    const int32_t c = pool_pixel<kSigned>(lower[2 * i]);
                    const int32_t d = pool_pixel<kSigned>(lower[2 * i + 1]);
                    if (kOp == POOL_OP::MAX) {
                        const int32_t m0 = a > b ? a : b;
                        const int32_t m1 = c > d ? c : d;
                        bytes[i] = static_cast<uint8_t>(m0 > m1 ? m0 : m1);
                    } else {
                        const int64_t r = (static_cast<int64_t>(a + b + c + d) + half) >> s;
                        bytes[i] = static_cast<uint8_t>(r >= hi ? hi : (r < lo ? lo : r));
                    }
                }
                std::memcpy(at_offset(dst, p * outLines * outPitch + y * outPitch + 8u * st), bytes, 8);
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
