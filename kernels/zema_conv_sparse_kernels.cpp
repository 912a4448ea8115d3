// Bias-initialised accumulators and the sparse multiply-accumulate of the convolution engine. The sparse
// kernels walk lists of entries, each a group of four kept coefficients of one output channel with the input
// addresses they multiply and the accumulator halves of their channel.
#include "zema_conv_kernels.h"

using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

// The scaled bias of one channel in every lane: bias (int16 at byte 2c) times the multiplier, with a pending
// rounding of 8 fraction bits that the int32 store applies.
inline VREG scaled_bias(const VACCESS& biasAcc, const VREG& multiplier) {
    VREG bias;
    zema::load_broadcast_s16(biasAcc, bias);
    return zema::vreg_round(zema::vmul(bias, multiplier), 8);
}

template <bool kSigned, typename T>
void sparse_mac(zema::VPTR_ARRAY<T>& in0, zema::VPTR_ARRAY<T>& in1, zema::VPTR_ARRAY<T>& in2, zema::VPTR_ARRAY<T>& in3,
                zema::VPTR_ARRAY<int32_t>& accEven, zema::VPTR_ARRAY<int32_t>& accOdd, const int16_t* coef0,
                const int16_t* coef1, const int16_t* coef2, const int16_t* coef3, uint32_t rows, uint32_t width,
                uint32_t inLinePitch, uint32_t accLine, uint32_t count) {
    // The coefficient lists are plain tables; they are read through pointer objects like any other buffer.
    VPTR c0(const_cast<int16_t*>(coef0));
    VPTR c1(const_cast<int16_t*>(coef1));
    VPTR c2(const_cast<int16_t*>(coef2));
    VPTR c3(const_cast<int16_t*>(coef3));
    int32_t coefOff = 0;
    const VACCESS coefAcc[4] = {{&c0, &coefOff}, {&c1, &coefOff}, {&c2, &coefOff}, {&c3, &coefOff}};

    VREG coef[4];
    VREG sumEven, sumOdd;
    VREG pxEven[4], pxOdd[4];
    VECTOR_EXPR px[4] = {
        {&pxEven[0], &pxOdd[0]}, {&pxEven[1], &pxOdd[1]}, {&pxEven[2], &pxOdd[2]}, {&pxEven[3], &pxOdd[3]}};
    const uint32_t steps = width / 16u;

    for (uint32_t n = 0; n < count; ++n) {
        coefOff = static_cast<int32_t>(2u * n);
        for (int k = 0; k < 4; ++k)
            zema::load_broadcast_s16(coefAcc[k], coef[k]);

        VPTR inPtr[4] = {in0.at(static_cast<int32_t>(n)), in1.at(static_cast<int32_t>(n)),
                         in2.at(static_cast<int32_t>(n)), in3.at(static_cast<int32_t>(n))};
        VPTR evenPtr = accEven.at(static_cast<int32_t>(n));
        VPTR oddPtr = accOdd.at(static_cast<int32_t>(n));
        int32_t inOff = 0;
        int32_t accOff = 0;
        const VACCESS inAcc[4] = {{&inPtr[0], &inOff}, {&inPtr[1], &inOff}, {&inPtr[2], &inOff}, {&inPtr[3], &inOff}};
        const VACCESS evenAcc{&evenPtr, &accOff};
        const VACCESS oddAcc{&oddPtr, &accOff};

        for (uint32_t y = 0; y < rows; ++y) {
            inOff = static_cast<int32_t>(y * inLinePitch);
            accOff = static_cast<int32_t>(y * accLine * 4u);
            for (uint32_t s = 0; s < steps; ++s) {
                zema::load_s32(evenAcc, sumEven);
                zema::load_s32(oddAcc, sumOdd);
                for (int k = 0; k < 4; ++k) zema::load_pixels<kSigned>(inAcc[k], px[k]);
                for (int k = 0; k < 4; ++k) {
                    zema::vadd_assign(sumEven, zema::vmul(pxEven[k], coef[k]));
                    zema::vadd_assign(sumOdd, zema::vmul(pxOdd[k], coef[k]));
                }
                zema::store_s32(evenAcc, sumEven);
                zema::store_s32(oddAcc, sumOdd);
                inOff += 16;
                accOff += 32;
            }
        }
    }
}

}  // namespace

void zema_conv_acc_init_bias(VPTR acc, VPTR biases, KARG_U16 count, KARG_U16 channels, KARG_U16 multiplier) {
    int32_t accOff = 0;
    int32_t biasOff = 0;
    const VACCESS accAcc{&acc, &accOff};
    const VACCESS biasAcc{&biases, &biasOff};
    const VREG mult = zema::vbroadcast(multiplier.value());
    const uint32_t n = static_cast<uint32_t>(count.value());
    const uint32_t nChannels = static_cast<uint32_t>(channels.value());
    const uint32_t groups = n / 8u;
    for (uint32_t c = 0; c < nChannels; ++c) {
        biasOff = static_cast<int32_t>(2u * c);
        const VREG bias = scaled_bias(biasAcc, mult);
        for (uint32_t s = 0; s < groups; ++s) {
            accOff = static_cast<int32_t>(4u * (c * n) + 32u * s);
            zema::store_s32(accAcc, bias);
        }
    }
}

void zema_conv_acc_init_bias_2d(VPTR acc, VPTR biases, KARG_U16 columns, KARG_U16 rows, KARG_U16 rowStep,
                                KARG_U16 count, KARG_U16 channels, KARG_U16 multiplier) {
    int32_t accOff = 0;
    int32_t biasOff = 0;
    // One word per store: lane 0 through the pending rounding.
    const VACCESS accAcc{&acc, &accOff, 0, 1};
    const VACCESS biasAcc{&biases, &biasOff};
    const VREG mult = zema::vbroadcast(multiplier.value());
    const uint32_t nCols = static_cast<uint32_t>(columns.value());
    const uint32_t nRows = static_cast<uint32_t>(rows.value());
    const uint32_t step = static_cast<uint32_t>(rowStep.value());
    const uint32_t n = static_cast<uint32_t>(count.value());
    const uint32_t nChannels = static_cast<uint32_t>(channels.value());
    for (uint32_t c = 0; c < nChannels; ++c) {
        biasOff = static_cast<int32_t>(2u * c);
        const VREG bias = scaled_bias(biasAcc, mult);
        for (uint32_t r = 0; r < nRows; ++r) {
            for (uint32_t i = 0; i < nCols; ++i) {
                accOff = static_cast<int32_t>(4u * (c * n + r * step + i));
                zema::store_s32(accAcc, bias);
            }
        }
    }
}

void zema_conv_acc_init_s32(VPTR acc, VPTR starts, KARG_U16 count, KARG_U16 channels) {
    int32_t accOff = 0;
    int32_t startOff = 0;
    const VACCESS accAcc{&acc, &accOff};
    const VACCESS startAcc{&starts, &startOff};
    const uint32_t n = static_cast<uint32_t>(count.value());
    const uint32_t nChannels = static_cast<uint32_t>(channels.value());
    const uint32_t groups = n / 8u;
    VREG start;
    for (uint32_t c = 0; c < nChannels; ++c) {
        startOff = static_cast<int32_t>(4u * c);
        zema::load_broadcast_s32(startAcc, start);
        for (uint32_t s = 0; s < groups; ++s) {
            accOff = static_cast<int32_t>(4u * (c * n) + 32u * s);
            zema::store_s32(accAcc, start);
        }
    }
}

void zema_conv_acc_init_s32_2d(VPTR acc, VPTR starts, KARG_U16 columns, KARG_U16 rows, KARG_U16 rowStep,
                               KARG_U16 count, KARG_U16 channels) {
    int32_t accOff = 0;
    int32_t startOff = 0;
    // One word per store: lane 0.
    const VACCESS accAcc{&acc, &accOff, 0, 1};
    const VACCESS startAcc{&starts, &startOff};
    const uint32_t nCols = static_cast<uint32_t>(columns.value());
    const uint32_t nRows = static_cast<uint32_t>(rows.value());
    const uint32_t step = static_cast<uint32_t>(rowStep.value());
    const uint32_t n = static_cast<uint32_t>(count.value());
    const uint32_t nChannels = static_cast<uint32_t>(channels.value());
    VREG start;
    for (uint32_t c = 0; c < nChannels; ++c) {
        startOff = static_cast<int32_t>(4u * c);
        zema::load_broadcast_s32(startAcc, start);
        for (uint32_t r = 0; r < nRows; ++r) {
            for (uint32_t i = 0; i < nCols; ++i) {
                accOff = static_cast<int32_t>(4u * (c * n + r * step + i));
                zema::store_s32(accAcc, start);
            }
        }
    }
}

void zema_conv_sparse_mac_u8(zema::VPTR_ARRAY<uint8_t>& in0, zema::VPTR_ARRAY<uint8_t>& in1,
                             zema::VPTR_ARRAY<uint8_t>& in2, zema::VPTR_ARRAY<uint8_t>& in3,
                             zema::VPTR_ARRAY<int32_t>& accEven, zema::VPTR_ARRAY<int32_t>& accOdd,
                             const int16_t* coef0, const int16_t* coef1, const int16_t* coef2, const int16_t* coef3,
                             KARG_U16 rows, KARG_U16 width, KARG_U16 inLinePitch, KARG_U16 accLine, KARG_U16,
                             KARG_U16 count) {
    sparse_mac<false>(in0, in1, in2, in3, accEven, accOdd, coef0, coef1, coef2, coef3, rows.value(), width.value(),
                      inLinePitch.value(), accLine.value(), count.value());
}

void zema_conv_sparse_mac_s8(zema::VPTR_ARRAY<int8_t>& in0, zema::VPTR_ARRAY<int8_t>& in1,
                             zema::VPTR_ARRAY<int8_t>& in2, zema::VPTR_ARRAY<int8_t>& in3,
                             zema::VPTR_ARRAY<int32_t>& accEven, zema::VPTR_ARRAY<int32_t>& accOdd,
                             const int16_t* coef0, const int16_t* coef1, const int16_t* coef2, const int16_t* coef3,
                             KARG_U16 rows, KARG_U16 width, KARG_U16 inLinePitch, KARG_U16 accLine, KARG_U16,
                             KARG_U16 count) {
    sparse_mac<true>(in0, in1, in2, in3, accEven, accOdd, coef0, coef1, coef2, coef3, rows.value(), width.value(),
                     inLinePitch.value(), accLine.value(), count.value());
}
