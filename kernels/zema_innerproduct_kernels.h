// Vector kernels of the inner-product layer: preparation of fetched coefficient and bias blocks, and the dot
// products of one block of input vectors (planes) with one block of outputs.
//
// Conventions shared by every kernel here:
// - buffers are zema::VPTR values passed by value (the caller's pointer object is the root);
// - scalars occupy 4-byte slots; 16-bit ones read only the low 16 bits of their slot;
// - 16 input elements a step, as an even vector (elements 0, 2, .., 14) and an odd vector (1, 3, .., 15);
// - the partial-sum matrix of a plane has 16 rows accRowPitch bytes apart; column o of a row is the int32 at
//   byte 4 x o; the lane-offset table holds the byte offsets of rows 0..7 (k x accRowPitch);
// - the dot products run over 16 x ceil(numInputs / 16) positions: the caller pads every input line with zeros
//   up to the next multiple of 16 (inPitch is the padded line step), so the extra positions add nothing;
// - the _u8_ / _s8_ input part of a name says how input bytes are read, the last part the output type.
#ifndef ZEMA_INNERPRODUCT_KERNELS_H
#define ZEMA_INNERPRODUCT_KERNELS_H

#include <cstdint>

#include "zema.h"
#include "zema_kernel_common.h"

// ---------------------------------------------------------------------------------------------------------
// Coefficient and bias preparation (in place: the narrow source lies in the upper half of the room that the
// wide result takes, and every step loads its source before it stores)
// ---------------------------------------------------------------------------------------------------------

// coefBuf[k] (int16) = low 16 bits of (srcBuf[k] - coefOffset) for k < 16 x ceil(numCoefs / 16); the source is
// unsigned 8-bit (_u8) or 16-bit (_16).
void zema_ip_coef_offset_u8(zema::VPTR srcBuf, zema::VPTR coefBuf, zema::KARG_U16 numCoefs, int32_t coefOffset);
void zema_ip_coef_offset_16(zema::VPTR srcBuf, zema::VPTR coefBuf, zema::KARG_U16 numCoefs, int32_t coefOffset);

// biasBuf[k] (int32) = floor((srcBuf[k] x f + 128) / 256) for k < 8 x ceil(numBiases / 8), srcBuf int16 and f
// the low 17 bits of biasFactor taken as a signed value.
void zema_ip_bias_scale(zema::VPTR srcBuf, zema::VPTR biasBuf, zema::KARG_U16 numBiases, int32_t biasFactor);

// ---------------------------------------------------------------------------------------------------------
// Dot products with 8-bit coefficients (fixed-point style): per plane p and output o,
//   t = bias(o) + sum over the positions of in(p, i) x coef(o, i)   (exact: 40-bit lanes)
//   out(p, o) = clamp(round_half_up(t, roundBits), satLow, satHigh)
// 8 x ceil(numOutputs / 8) bytes are written per plane, outPitch apart.
// ---------------------------------------------------------------------------------------------------------

#define ZEMA_IP_DOT8_ARGS                                                                                      \
  zema::VPTR inBuf, zema::VPTR outBuf, zema::VPTR biasBuf, zema::VPTR coefBuf, zema::VPTR accBuf,             \
      zema::VPTR offsetTable, zema::KARG_U16 accRowPitch, zema::KARG_U16 accPlanePitch, zema::KARG_U16 inPitch, \
      zema::KARG_U16 outPitch, zema::KARG_U16 numPlanes, zema::KARG_U16 numInputs, zema::KARG_U16 numOutputs,  \
      zema::KARG_U16 roundBits, zema::KARG_S16 satLow, zema::KARG_S16 satHigh

void zema_ip_dot8_u8_s8(ZEMA_IP_DOT8_ARGS);
void zema_ip_dot8_u8_u8(ZEMA_IP_DOT8_ARGS);
void zema_ip_dot8_s8_s8(ZEMA_IP_DOT8_ARGS);
void zema_ip_dot8_s8_u8(ZEMA_IP_DOT8_ARGS);

// ---------------------------------------------------------------------------------------------------------
// Dot products with 16-bit coefficients (scale-factor styles): per plane p and output o,
//   s = bias(o) + sum over the positions of in(p, i) x coef(o, i), saturated to the int32 range and written
//       to row 0, column o of the plane's matrix (columns numOutputs..numOutputs + 7 of row 0 become 0);
//   out(p, o) = clamp(floor((s x outMultiplier + 2^(roundBits - 1)) / 2^roundBits), satLow, satHigh)
// The product s x outMultiplier is formed from the halves of s without leaving the 40-bit lanes, so the
// requantised value is exact for every s and every roundBits (the output scales use 15 to 33): from 16 on the
// product is taken apart by the shift, below 16 the high half is first clamped towards where the output bounds
// saturate, which changes no byte. It saturates, it never wraps. The statistics buffer (eight lane minima, then
// eight lane maxima, int32) folds in every s of the call: lane k sees the outputs 8g + k.
// ---------------------------------------------------------------------------------------------------------

#define ZEMA_IP_DOT16_ARGS                                                                                     \
  zema::VPTR inBuf, zema::VPTR outBuf, zema::VPTR biasBuf, zema::VPTR coefBuf, zema::VPTR accBuf,             \
      zema::VPTR accLoBuf, zema::VPTR accHiBuf, zema::VPTR offsetTable, zema::VPTR minMaxBuf,                 \
      zema::KARG_U16 accRowPitch, zema::KARG_U16 accPlanePitch, zema::KARG_U16 inPitch, zema::KARG_U16 outPitch, \
      zema::KARG_U16 numPlanes, zema::KARG_U16 numInputs, zema::KARG_U16 numOutputs, zema::KARG_U16 roundBits,   \
      zema::KARG_S16 satLow, zema::KARG_S16 satHigh, zema::KARG_U16 outMultiplier

void zema_ip_dot16_u8_s8(ZEMA_IP_DOT16_ARGS);
void zema_ip_dot16_u8_u8(ZEMA_IP_DOT16_ARGS);
void zema_ip_dot16_s8_u8(ZEMA_IP_DOT16_ARGS);
void zema_ip_dot16_s8_s8(ZEMA_IP_DOT16_ARGS);

#endif  // ZEMA_INNERPRODUCT_KERNELS_H
