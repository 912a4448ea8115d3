// Vector kernels of the convolution engine: accumulator clear and bias initialisation, even/odd input split,
// dense and sparse multiply-accumulate, requantisation with range statistics and the fused 2x2 pooling.
//
// Conventions shared by every kernel here:
// - buffers are zema::VPTR values passed by value (the caller's pointer object is the root);
// - scalars occupy 4-byte slots; 16-bit ones read only the low 16 bits of their slot;
// - 16 pixels a step, as an even vector (pixels 0, 2, .., 14) and an odd vector (1, 3, .., 15);
// - 32-bit sums per output channel in an even half followed by an odd half; the caller passes one pointer to
//   each half of channel 0 and the channel's length in words (its accumulator pitch);
// - the _u8 member reads (or writes) unsigned bytes, the _s8 member signed ones; nothing else differs.
#ifndef ZEMA_CONV_KERNELS_H
#define ZEMA_CONV_KERNELS_H

#include <cstdint>

#include "zema.h"
#include "zema_kernel_common.h"

// ---------------------------------------------------------------------------------------------------------
// Accumulator clear, even/odd split, dense multiply-accumulate
// ---------------------------------------------------------------------------------------------------------

// Words r x width + k (r < rows, k < 8 x (width / 8)) become 0; the last width mod 8 words of a row stay.
void zema_conv_acc_zero(zema::VPTR acc, zema::KARG_U16 width, zema::KARG_U16 rows);

// Splits every line into its even and odd samples: for plane p, line y, step s (16 samples, (length + 15) / 16
// steps) and i < 8, dst[2h p + y dstLinePitch + 8 s + i] = src[p srcPlanePitch + y srcLinePitch + 16 s + 2i]
// and dst[h + (same)] = src[(same) + 2i + 1]. Pitches and h in bytes.
void zema_conv_split_even_odd(zema::VPTR src, zema::VPTR dst, zema::KARG_U16 planes, zema::KARG_U16 length,
                              zema::KARG_U16 lines, zema::KARG_U16 srcLinePitch, zema::KARG_U16 dstLinePitch,
                              zema::KARG_U16 srcPlanePitch, zema::KARG_U16 halfOffset);

// acc(oc, q) += sum over ic < nIn of in(ic x inChPitch + q) x coef(oc x coefPitch + ic), for oc < nOut and
// q < 16 x (pixels / 16). inChPitch in bytes, accPitch in words, coefPitch in coefficients.
void zema_conv_mac_1tap_u8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 pixels,
                           zema::KARG_U16 inChPitch, zema::KARG_U16 accPitch, zema::KARG_U16 coefPitch,
                           zema::KARG_U16 nIn, zema::KARG_U16 nOut);
void zema_conv_mac_1tap_s8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 pixels,
                           zema::KARG_U16 inChPitch, zema::KARG_U16 accPitch, zema::KARG_U16 coefPitch,
                           zema::KARG_U16 nIn, zema::KARG_U16 nOut);

// acc(oc, q) += sum over ic < nIn, r < 3, t < 3 of in(ic x inChPitch + r x inLinePitch + q + t) x
// coef(oc x coefPitch + 9 ic + 3 r + t).
void zema_conv_mac_3x3_u8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 pixels,
                          zema::KARG_U16 inLinePitch, zema::KARG_U16 inChPitch, zema::KARG_U16 accPitch,
                          zema::KARG_U16 coefPitch, zema::KARG_U16 nIn, zema::KARG_U16 nOut);
void zema_conv_mac_3x3_s8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 pixels,
                          zema::KARG_U16 inLinePitch, zema::KARG_U16 inChPitch, zema::KARG_U16 accPitch,
                          zema::KARG_U16 coefPitch, zema::KARG_U16 nIn, zema::KARG_U16 nOut);

// acc(oc, q) += sum over ic < nIn, t < taps of in(ic x inChPitch + t x inLinePitch + q) x
// coef(oc x coefPitch + taps ic + t).
void zema_conv_mac_col_u8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 taps,
                          zema::KARG_U16 pixels, zema::KARG_U16 inLinePitch, zema::KARG_U16 inChPitch,
                          zema::KARG_U16 accPitch, zema::KARG_U16 coefPitch, zema::KARG_U16 nIn, zema::KARG_U16 nOut);
void zema_conv_mac_col_s8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 taps,
                          zema::KARG_U16 pixels, zema::KARG_U16 inLinePitch, zema::KARG_U16 inChPitch,
                          zema::KARG_U16 accPitch, zema::KARG_U16 coefPitch, zema::KARG_U16 nIn, zema::KARG_U16 nOut);

// Interleaves two runs of 32-bit values A and B into A0 B0 A1 B1 .. A7 B7, sixteen values a step. Three counted
// levels, innermost first: `steps` steps (sources + 32 bytes, destination + 16 words each), then `count1` and
// `count2` iterations whose source steps are in bytes and destination steps in words. Both sources use the same
// offset. No layer calls it.
void zema_conv_interleave_acc32(zema::VPTR srcA, zema::VPTR srcB, zema::VPTR dst, zema::KARG_U16 steps,
                                zema::KARG_U16 count1, zema::KARG_U16 srcStep1, zema::KARG_U16 dstStep1,
                                zema::KARG_U16 count2, zema::KARG_U16 srcStep2, zema::KARG_U16 dstStep2);

// ---------------------------------------------------------------------------------------------------------
// Requantisation
// ---------------------------------------------------------------------------------------------------------

// For o < outer, m < middle and step s < (pixels + 15) / 16, with W = o x sumStepOuter + m x sumStepMiddle + 32 s
// and D = o x outStepOuter + m x outStepMiddle + 16 s: the 16 sums at W (8 even, 8 odd) become bytes
// saturate(round(S x scale, shift), lo, hi) at out + D in pixel order (S x scale formed from the 16-bit halves
// of S, the high half clamped towards where the bounds saturate, so every 32-bit sum gives its exact byte and
// none wraps). Statistics words 0..7 receive the smallest sum read, words 8..15 the larger of 0 and the largest; the
// first 8 words of both halves are overwritten with the per-lane minima and maxima. Steps in bytes.
void zema_conv_requant_u8(zema::VPTR sumEven, zema::VPTR sumOdd, zema::VPTR evenLow, zema::VPTR evenHigh,
                          zema::VPTR oddLow, zema::VPTR oddHigh, zema::VPTR out, zema::VPTR stats, zema::KARG_U16 outer,
                          zema::KARG_U16 middle, zema::KARG_U16 pixels, zema::KARG_U16 sumStepMiddle,
                          zema::KARG_U16 outStepMiddle, zema::KARG_U16 sumStepOuter, zema::KARG_U16 outStepOuter,
                          zema::KARG_U16 shift, zema::KARG_S16 lo, zema::KARG_S16 hi, zema::KARG_U16 scale);
void zema_conv_requant_s8(zema::VPTR sumEven, zema::VPTR sumOdd, zema::VPTR evenLow, zema::VPTR evenHigh,
                          zema::VPTR oddLow, zema::VPTR oddHigh, zema::VPTR out, zema::VPTR stats, zema::KARG_U16 outer,
                          zema::KARG_U16 middle, zema::KARG_U16 pixels, zema::KARG_U16 sumStepMiddle,
                          zema::KARG_U16 outStepMiddle, zema::KARG_U16 sumStepOuter, zema::KARG_U16 outStepOuter,
                          zema::KARG_U16 shift, zema::KARG_S16 lo, zema::KARG_S16 hi, zema::KARG_U16 scale);

// ---------------------------------------------------------------------------------------------------------
// Fused 2x2 pooling (stride 2); input and output may be the same buffer
// ---------------------------------------------------------------------------------------------------------

// For plane p, output line y < height / 2, step s < (width + 15) / 16 and i < 8: the output byte at
// p (height / 2) outPitch + y outPitch + 8 s + i is made from the input pixels at
// X = p height inPitch + 2 y inPitch + 16 s + 2 i, X + 1, X + inPitch and X + inPitch + 1.
// Maximum: the largest of the four.
void zema_pool_max2x2_u8(zema::VPTR in, zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 inPitch,
                         zema::KARG_U16 outPitch, zema::KARG_U16 planes, zema::VPTR out);
void zema_pool_max2x2_s8(zema::VPTR in, zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 inPitch,
                         zema::KARG_U16 outPitch, zema::KARG_U16 planes, zema::VPTR out);
// Average: the sum of the four rounded half up by `shift`, saturated to the output type's range.
void zema_pool_avg2x2_u8(zema::VPTR in, zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 inPitch,
                         zema::KARG_U16 outPitch, zema::KARG_U16 planes, zema::VPTR out, zema::KARG_U16 shift);
void zema_pool_avg2x2_s8(zema::VPTR in, zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 inPitch,
                         zema::KARG_U16 outPitch, zema::KARG_U16 planes, zema::VPTR out, zema::KARG_U16 shift);

// ---------------------------------------------------------------------------------------------------------
// Bias-initialised accumulators and the sparse multiply-accumulate
// ---------------------------------------------------------------------------------------------------------

// Scaled bias of channel c: (bias[c] x multiplier + 128) >> 8 (int16 bias, 16-bit multiplier).
// Words c x count + k, k < 8 x (count / 8), of every channel c < channels receive it.
void zema_conv_acc_init_bias(zema::VPTR acc, zema::VPTR biases, zema::KARG_U16 count, zema::KARG_U16 channels,
                             zema::KARG_U16 multiplier);

// Words c x count + r x rowStep + i (r < rows, i < columns) of every channel c < channels receive the scaled
// bias, one word at a time; `acc` is the first word of a half (even or odd) of channel 0.
void zema_conv_acc_init_bias_2d(zema::VPTR acc, zema::VPTR biases, zema::KARG_U16 columns, zema::KARG_U16 rows,
                                zema::KARG_U16 rowStep, zema::KARG_U16 count, zema::KARG_U16 channels,
                                zema::KARG_U16 multiplier);

// Words c x count + k, k < 8 x (count / 8), of every channel c < channels receive the channel's 32-bit start
// value starts[c] (int32, already scaled by the caller). Words k >= 8 x (count / 8) of a channel stay.
void zema_conv_acc_init_s32(zema::VPTR acc, zema::VPTR starts, zema::KARG_U16 count, zema::KARG_U16 channels);

// Words c x count + r x rowStep + i (r < rows, i < columns) of every channel c < channels receive starts[c], one
// word at a time; `acc` is the first word of a half (even or odd) of channel 0.
void zema_conv_acc_init_s32_2d(zema::VPTR acc, zema::VPTR starts, zema::KARG_U16 columns, zema::KARG_U16 rows,
                               zema::KARG_U16 rowStep, zema::KARG_U16 count, zema::KARG_U16 channels);

// For every entry n < count, line y < rows, step s < width / 16 and lane i < 8, with
// e = y x inLinePitch + 16 s + 2 i and w = y x accLine + 8 s + i:
//   accEven[n] word w += sum over k < 4 of coefk[n] x (byte at ink[n] + e),
//   accOdd[n]  word w += sum over k < 4 of coefk[n] x (byte at ink[n] + e + 1).
// The address lists hold native pointers; `unused` is not read.
void zema_conv_sparse_mac_u8(zema::VPTR_ARRAY<uint8_t>& in0, zema::VPTR_ARRAY<uint8_t>& in1,
                             zema::VPTR_ARRAY<uint8_t>& in2, zema::VPTR_ARRAY<uint8_t>& in3,
                             zema::VPTR_ARRAY<int32_t>& accEven, zema::VPTR_ARRAY<int32_t>& accOdd,
                             const int16_t* coef0, const int16_t* coef1, const int16_t* coef2, const int16_t* coef3,
                             zema::KARG_U16 rows, zema::KARG_U16 width, zema::KARG_U16 inLinePitch,
                             zema::KARG_U16 accLine, zema::KARG_U16 unused, zema::KARG_U16 count);
void zema_conv_sparse_mac_s8(zema::VPTR_ARRAY<int8_t>& in0, zema::VPTR_ARRAY<int8_t>& in1,
                             zema::VPTR_ARRAY<int8_t>& in2, zema::VPTR_ARRAY<int8_t>& in3,
                             zema::VPTR_ARRAY<int32_t>& accEven, zema::VPTR_ARRAY<int32_t>& accOdd,
                             const int16_t* coef0, const int16_t* coef1, const int16_t* coef2, const int16_t* coef3,
                             zema::KARG_U16 rows, zema::KARG_U16 width, zema::KARG_U16 inLinePitch,
                             zema::KARG_U16 accLine, zema::KARG_U16 unused, zema::KARG_U16 count);

#endif  // ZEMA_CONV_KERNELS_H
