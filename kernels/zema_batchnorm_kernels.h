// Vector kernels of the batch-normalisation layer: one 32 x 32 block at a time, in two passes.
//
// First pass: every input byte x of the block becomes the 32-bit sum x x scale + bias (the low 32 bits of the
// exact value), stored in element order, element (r, c) at word r x accPitch + c of accBuf; 16 elements a step,
// so only 16 x floor(width / 16) columns of each row are written. The slope members then rewrite every negative
// sum w of the 8 x floor(width / 8) first columns as (w x slopeFactor) >> slopeShift on the exact product
// (shifted arithmetically, or left for a negative slopeShift), saturated to the int32 range; sums of zero or
// more stay.
//
// Second pass: every sum S of the 8 x floor(width / 8) first columns becomes one output byte
// saturate(round_half_up(S x outMultiplier, roundBits), satLow, satHigh). The product is formed from the two
// 16-bit halves of S; a product beyond the 40-bit lane saturates to the lane's bounds (-2^39, 2^39 - 1) rather
// than wrapping, so a sum far outside the output range still saturates to the right bound. Alongside, the
// per-lane minima and maxima of the raw sums (lane i: columns c with c mod 8 = i):
//   zema_bn_requant_u8 folds them into the statistics buffer (8 int32 minima, then 8 maxima), which
//   accumulates over calls;
//   zema_bn_requant_s8 replaces the statistics with its own block's extremes: every minimum word gets the
//   block's minimum and every maximum word the block's maximum (at least 0; -1 and 0 for an empty block); it
//   uses sums words 0 to 15 as working storage after reading them.
// accLoBuf must address the same words as accBuf and accHiBuf the same words 2 bytes further (little-endian).
//
// Scalars occupy 4-byte slots; 16-bit ones read only the low 16 bits (KARG_U16 zero-extended, KARG_S16
// sign-extended). The _u8 members read unsigned input bytes, the _s8 members signed ones (first pass), or write
// unsigned or signed bytes (second pass).
#ifndef ZEMA_BATCHNORM_KERNELS_H
#define ZEMA_BATCHNORM_KERNELS_H

#include <cstdint>

#include "zema.h"
#include "zema_kernel_common.h"

void zema_bn_scale_bias_u8(zema::VPTR inBuf, zema::VPTR accBuf, zema::KARG_U16 width, zema::KARG_U16 height,
                           zema::KARG_U16 inPitch, zema::KARG_U16 accPitch, int32_t bias, zema::KARG_S16 scale);
void zema_bn_scale_bias_s8(zema::VPTR inBuf, zema::VPTR accBuf, zema::KARG_U16 width, zema::KARG_U16 height,
                           zema::KARG_U16 inPitch, zema::KARG_U16 accPitch, int32_t bias, zema::KARG_S16 scale);

void zema_bn_scale_bias_slope_u8(zema::VPTR inBuf, zema::VPTR accBuf, zema::VPTR accLoBuf, zema::VPTR accHiBuf,
                                 zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 inPitch,
                                 zema::KARG_U16 accPitch, int32_t bias, zema::KARG_S16 scale,
                                 zema::KARG_S16 slopeFactor, zema::KARG_S16 slopeShift);
void zema_bn_scale_bias_slope_s8(zema::VPTR inBuf, zema::VPTR accBuf, zema::VPTR accLoBuf, zema::VPTR accHiBuf,
                                 zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 inPitch,
                                 zema::KARG_U16 accPitch, int32_t bias, zema::KARG_S16 scale,
                                 zema::KARG_S16 slopeFactor, zema::KARG_S16 slopeShift);

void zema_bn_requant_u8(zema::VPTR accBuf, zema::VPTR accLoBuf, zema::VPTR accHiBuf, zema::VPTR outBuf,
                        zema::VPTR minMaxBuf, zema::KARG_U16 height, zema::KARG_U16 width, zema::KARG_U16 accPitch,
                        zema::KARG_U16 outPitch, zema::KARG_U16 roundBits, zema::KARG_S16 satLow,
                        zema::KARG_S16 satHigh, zema::KARG_U16 outMultiplier);
void zema_bn_requant_s8(zema::VPTR accBuf, zema::VPTR accLoBuf, zema::VPTR accHiBuf, zema::VPTR outBuf,
                        zema::VPTR minMaxBuf, zema::KARG_U16 height, zema::KARG_U16 width, zema::KARG_U16 accPitch,
                        zema::KARG_U16 outPitch, zema::KARG_U16 roundBits, zema::KARG_S16 satLow,
                        zema::KARG_S16 satHigh, zema::KARG_U16 outMultiplier);

#endif  // ZEMA_BATCHNORM_KERNELS_H
