// Vector kernels of the concatenation layer: requantising copies of one block of 8-bit data from one local
// buffer into another, bringing it to the output's scale. Every element becomes
//   saturate(round(x x multiplier, roundBits), lo, hi)
// with x the input byte (zero- or sign-extended by the member), the multiplier taken as an unsigned 16-bit
// value, rounding half up by roundBits (none for 0) and [lo, hi] the output type's range. Rows are walked in
// groups of 16 elements, so every row reads and writes 16 x ceil(width / 16) bytes. Scalars occupy 4-byte
// slots of which only the low 16 bits are read. The members are named by input, then output signedness.
#ifndef ZEMA_CONCAT_KERNELS_H
#define ZEMA_CONCAT_KERNELS_H

#include <cstdint>

#include "zema.h"
#include "zema_kernel_common.h"

// Unsigned input, output 0..255.
void zema_concat_requant_u8_u8(zema::VPTR inBuf, zema::VPTR outBuf, zema::KARG_U16 outMultiplier,
                               zema::KARG_U16 height, zema::KARG_U16 width, zema::KARG_U16 inPitch,
                               zema::KARG_U16 outPitch, zema::KARG_U16 roundBits);
// Signed input, output 0..255.
void zema_concat_requant_s8_u8(zema::VPTR inBuf, zema::VPTR outBuf, zema::KARG_U16 outMultiplier,
                               zema::KARG_U16 height, zema::KARG_U16 width, zema::KARG_U16 inPitch,
                               zema::KARG_U16 outPitch, zema::KARG_U16 roundBits);
// Signed input, output -128..127.
void zema_concat_requant_s8_s8(zema::VPTR inBuf, zema::VPTR outBuf, zema::KARG_U16 outMultiplier,
                               zema::KARG_U16 height, zema::KARG_U16 width, zema::KARG_U16 inPitch,
                               zema::KARG_U16 outPitch, zema::KARG_U16 roundBits);
// Unsigned input, output -128..127.
void zema_concat_requant_u8_s8(zema::VPTR inBuf, zema::VPTR outBuf, zema::KARG_U16 outMultiplier,
                               zema::KARG_U16 height, zema::KARG_U16 width, zema::KARG_U16 inPitch,
                               zema::KARG_U16 outPitch, zema::KARG_U16 roundBits);
// Unsigned input, output -128..127: adds the signed 16-bit bias instead of multiplying,
// saturate(round(x + bias, roundBits), -128, 127). Called by no layer.
void zema_concat_add_bias_u8_s8(zema::VPTR inBuf, zema::VPTR outBuf, zema::KARG_S16 bias, zema::KARG_U16 height,
                                zema::KARG_U16 width, zema::KARG_U16 inPitch, zema::KARG_U16 outPitch,
                                zema::KARG_U16 roundBits);

#endif
