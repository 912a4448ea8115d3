// Vector kernels of the depthwise convolution path: one channel at a time, a multiply-accumulate kernel that
// forms the 32-bit sums of a channel block (bias plus every filter tap) and a requantise kernel that turns them
// into 8-bit output, zeroes the columns outside the output width and folds the sums' range into the layer's
// statistics. Sums lie in an even half (pixels 0, 2, ..) and an odd half (pixels 1, 3, ..), pixel 16 s + 2 i
// (+ 1) of row r at byte 32 s + 4 i + r x accPitch of its half. Scalars occupy 4-byte slots; 16-bit ones read
// only the low 16 bits. The _u8 members read (or write) unsigned bytes, the _s8 members signed ones.
#ifndef ZEMA_DEPTHWISE_KERNELS_H
#define ZEMA_DEPTHWISE_KERNELS_H

#include <cstdint>

#include "zema.h"
#include "zema_kernel_common.h"

// For row r < rows and pixel q < 16 x ceil(width / 16):
//   sum(r, q) = bias + sum over ky < kernelH, kx < kernelW of coef[ky kernelW + kx] x in(X + ky inPitch + kx)
// with X = r strideH inPitch + q (horizontal stride 1) or r strideH inPitch + 2 q (stride 2). The sums are
// stored as int32 in the two halves. roundBits, lowBound and highBound are not read.
void zema_dwconv_mac_s1_u8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 width,
                           zema::KARG_U16 rows, zema::KARG_U16 kernelW, zema::KARG_U16 kernelH, zema::KARG_U16 strideH,
                           zema::KARG_U16 inPitch, zema::KARG_U16 accPitch, int32_t roundBits, int32_t bias,
                           zema::KARG_S16 lowBound, zema::KARG_S16 highBound);
void zema_dwconv_mac_s1_s8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 width,
                           zema::KARG_U16 rows, zema::KARG_U16 kernelW, zema::KARG_U16 kernelH, zema::KARG_U16 strideH,
                           zema::KARG_U16 inPitch, zema::KARG_U16 accPitch, int32_t roundBits, int32_t bias,
                           zema::KARG_S16 lowBound, zema::KARG_S16 highBound);
void zema_dwconv_mac_s2_u8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 width,
                           zema::KARG_U16 rows, zema::KARG_U16 kernelW, zema::KARG_U16 kernelH, zema::KARG_U16 strideH,
                           zema::KARG_U16 inPitch, zema::KARG_U16 accPitch, int32_t roundBits, int32_t bias,
                           zema::KARG_S16 lowBound, zema::KARG_S16 highBound);
void zema_dwconv_mac_s2_s8(zema::VPTR in, zema::VPTR coef, zema::VPTR accEven, zema::VPTR accOdd, zema::KARG_U16 width,
                           zema::KARG_U16 rows, zema::KARG_U16 kernelW, zema::KARG_U16 kernelH, zema::KARG_U16 strideH,
                           zema::KARG_U16 inPitch, zema::KARG_U16 accPitch, int32_t roundBits, int32_t bias,
                           zema::KARG_S16 lowBound, zema::KARG_S16 highBound);

// For plane p < planes, row r < rows and step s < ceil(cols / 16): the 16 sums at
// a = p accPlaneStep + r accPitch + 32 s become bytes at out + p outPlaneStep + r outPitch + 16 s, each
// saturate(round(sum x multiplier, shift), lowBound, highBound) where the column map byte (colMap + 16 s + k,
// read as signed) is nonzero, and saturate(round(0)) where it is 0. The product is exact for every 32-bit sum
// (a sum beyond what the bounds can show is clamped first, so it saturates and never wraps). The per-lane minima and maxima of the
// selected sums (0 for masked pixels; the maxima start at 0) overwrite the first 8 words of accEven and accOdd
// and are folded into the statistics (8 int32 minima, then 8 maxima), which keep their previous extremes.
void zema_dwconv_requant_u8(zema::VPTR accEven, zema::VPTR accOdd, zema::VPTR accEvenLow, zema::VPTR accEvenHigh,
                            zema::VPTR accOddLow, zema::VPTR accOddHigh, zema::VPTR out, zema::VPTR stats,
                            zema::VPTR colMap, zema::KARG_U16 planes, zema::KARG_U16 rows, zema::KARG_U16 cols,
                            zema::KARG_U16 accPitch, zema::KARG_U16 outPitch, zema::KARG_U16 accPlaneStep,
                            zema::KARG_U16 outPlaneStep, zema::KARG_U16 shift, zema::KARG_S16 lowBound,
                            zema::KARG_S16 highBound, zema::KARG_U16 multiplier);
void zema_dwconv_requant_s8(zema::VPTR accEven, zema::VPTR accOdd, zema::VPTR accEvenLow, zema::VPTR accEvenHigh,
                            zema::VPTR accOddLow, zema::VPTR accOddHigh, zema::VPTR out, zema::VPTR stats,
                            zema::VPTR colMap, zema::KARG_U16 planes, zema::KARG_U16 rows, zema::KARG_U16 cols,
                            zema::KARG_U16 accPitch, zema::KARG_U16 outPitch, zema::KARG_U16 accPlaneStep,
                            zema::KARG_U16 outPlaneStep, zema::KARG_U16 shift, zema::KARG_S16 lowBound,
                            zema::KARG_S16 highBound, zema::KARG_U16 multiplier);

#endif  // ZEMA_DEPTHWISE_KERNELS_H
