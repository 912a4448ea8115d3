// Quantisation helpers shared by the layers: output scales from observed ranges, requantisation of 32-bit
// accumulator blocks to 8 bits, block ranges, the running output-Q update, and the conversion and arithmetic
// rules every layer follows for values read from a network file.
#ifndef ZARN_QUANT_H
#define ZARN_QUANT_H

#include <cstdint>

#include "zarn_records.h"

// ---- Rules every layer follows ----

// Float to int32, truncating toward zero. A value that is not finite or lies outside the int32 range gives
// the minimum int32, so results are defined and repeatable (for example an output scale computed from a
// stored range of 0). Every float-to-integer conversion of a layer goes through these.
int32_t ZARN_truncToInt32(float value);
int32_t ZARN_truncToInt32(double value);

// A divisor read from a network file: 0 counts as 1.
inline int32_t ZARN_divisorOrOne(int32_t divisor) { return divisor == 0 ? 1 : divisor; }

// Shifts by a count read from a network file. Counts within 0 to 31 shift as usual; other counts are
// computed in 64 bits (counts below 0 taken as 0, above 63 as 63) and the low 32 bits are kept.
int32_t ZARN_shiftLeftS32(int64_t value, int32_t count);
int32_t ZARN_shiftRightS32(int64_t value, int32_t count);

// A requantised value as an output byte: saturated to -128..127 (signed) or 0..255 (unsigned); the byte holds
// its bit pattern.
inline uint8_t ZARN_saturateToByte(int64_t value, bool isSigned) {
  const int64_t lo = isSigned ? -128 : 0;
  const int64_t hi = isSigned ? 127 : 255;
  return static_cast<uint8_t>(value < lo ? lo : (value > hi ? hi : value));
}

// ---- Output scales and requantisation ----

// Does nothing: a hook that layer processes call with their output range.
void ZARN_rangeHook(int32_t minVal, int32_t maxVal);

// The window a style-10 Q (fraction bits, real value v / 2^Q) must lie in: any 32-bit value scaled by 2^Q or
// 2^-Q is then a finite double, and two Qs differ by a shift that 64-bit arithmetic performs. A Q outside it
// is never stored as if it were valid: the rules below give ZARN_qInvalid instead, and the layer's verdict is
// FAILED in both programs.
constexpr int32_t ZARN_minQ = -128;
constexpr int32_t ZARN_maxQ = 127;
constexpr int32_t ZARN_qInvalid = INT32_MIN;

// Q of an output by quantisation style: 10: a + b - c computed in 64 bits, where a + b are the fraction bits of
// the sums requantised and c the power-of-two shift the requantiser returned; ZARN_qInvalid when that leaves
// [ZARN_minQ, ZARN_maxQ] (or when a or b is ZARN_qInvalid). 1: (a x b + c / 2) / c with a 64-bit product and
// c / 2 as c shifted right by one bit, 1 for c = 0 or a quotient of 0 or less, held at the int32 maximum above
// it; other styles: 0. The rule of ZARN_updateOutQ and of the reference build's update.
int32_t ZARN_outQByStyle(int32_t a, int32_t b, int32_t quantStyle, int32_t c);

// Prints the line that ends a layer whose style-10 output Q left the window: the layer index, the Q's terms and
// their 64-bit value, or, when a or b is ZARN_qInvalid (no Q), that a Q it is computed from lies outside the
// window. The caller then gives the layer the verdict FAILED.
void ZARN_printOutQRefused(int32_t layerIndex, int32_t a, int32_t b, int32_t c);

// Prints " Out Q : %8d , " with an output's new Q; prints nothing for ZARN_qInvalid, which is no Q: the line of
// ZARN_printOutQRefused gives the value that left the window. The print of ZARN_updateOutQ and of the
// reference build's update.
void ZARN_printOutQ(int32_t q);

// New Q of output 0 by quantisation style (the rule of ZARN_outQByStyle), written there with the running range
// folded toward [newMin, newMax] by the weight in percent for the frame index (frames 0 to 9: pctFirst, later:
// pctLater). Prints the Q (ZARN_printOutQ). Returns the Q, ZARN_qInvalid for a style-10 Q outside the window.
int32_t ZARN_updateOutQ(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                        int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst, int32_t pctLater);

// The smallest range, after the margin factor, that an output scale is computed from: a smaller one
// (including 0) is taken as this, so every multiplier fits 16 bits. Layers that compute a scale of their own
// apply the same floor.
constexpr int32_t ZARN_minScaleRangeU8 = 256;
constexpr int32_t ZARN_minScaleRangeS8 = 128;

// Multiplier and shift that map an unsigned range onto 0..255; returns the range the scale represents.
int32_t ZARN_outScaleU8(int32_t unused, uint32_t range, int32_t *multiplier, int32_t *shift, int32_t marginPct);
// Multiplier and shift that map [minVal, maxVal] onto -128..127; returns the range the scale represents.
int32_t ZARN_outScaleS8(int32_t minVal, int32_t maxVal, int32_t *multiplier, int32_t *shift, int32_t marginPct);

// Block walk: `height` rows `rowStep` apart; in a row `width` groups `groupStep` apart; in a group `count`
// consecutive elements. Steps count elements.
void ZARN_findMinMaxU32(const int32_t *block, uint16_t count, uint16_t width, uint16_t height, uint16_t groupStep,
                        int32_t rowStep, uint32_t *minVal, uint32_t *maxVal);
void ZARN_findMinMaxS32(const int32_t *block, uint16_t count, uint16_t width, uint16_t height, uint16_t groupStep,
                        int32_t rowStep, int32_t *minVal, int32_t *maxVal);

// Requantises a block of accumulators (taken as unsigned) to 0..255 with the scale of `range`; the output
// bytes follow the same walk. Returns the range the scale represents.
int32_t ZARN_requantU8(const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width, uint16_t height,
                       uint16_t groupStep, int32_t rowStep, int32_t unused, uint32_t range, int32_t marginPct);
// Requantises a block of signed accumulators to -128..127 with the scale of [minVal, maxVal].
int32_t ZARN_requantS8(const int32_t *acc, int8_t *out, uint16_t count, uint16_t width, uint16_t height,
                       uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal, int32_t marginPct);

// ---- Power-of-two requantisation (style 10) ----
//
// The shift c is taken from the range after the margin factor and the floor above, exactly in integers:
// unsigned outputs max(0, ceil(log2(range)) - 8), signed outputs max(0, ceil(log2(max(|min|, |max|))) - 7).
// Each sum becomes (v + 2^(c - 1)) >> c (v itself at c = 0), that is v / 2^c rounded half up, saturated to
// 0..255 or -128..127. The functions return c, the count of fraction bits the sums lose.

// ceil(log2(value)) for value >= 1, exactly; 0 for 0 and 1.
int32_t ZARN_ceilLog2(uint64_t value);

// The shift of an unsigned output of range `range` (0..range).
int32_t ZARN_pow2Shift(int32_t unused, uint32_t range, int32_t marginPct);
// The shift of a signed output of range [minVal, maxVal].
int32_t ZARN_pow2ShiftS8(int32_t minVal, int32_t maxVal, int32_t marginPct);

// Requantises a block (walk as ZARN_requantU8; accumulators taken as unsigned) by the shift of `range`.
int32_t ZARN_requantPow2U8(const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t unused, uint32_t range, int32_t marginPct);
// Requantises a block of signed accumulators by the shift of [minVal, maxVal].
int32_t ZARN_requantPow2S8(const int32_t *acc, int8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal, int32_t marginPct);

// Multiplier and shift for the accelerator's requantise kernels, which compute (m x v + 2^(s - 1)) >> s
// saturated: m = 2^(s - c) with s = max(c, 15) (m at most 32768, a 16-bit operand), s held at 33 above (every
// 32-bit sum then gives 0, as its exact quotient by 2^c rounds to 0). The result is the rounded v / 2^c of the
// functions above for every 32-bit sum. Return c.
int32_t ZARN_outScalePow2U8(int32_t unused, uint32_t range, int32_t *multiplier, int32_t *shift, int32_t marginPct);
int32_t ZARN_outScalePow2S8(int32_t minVal, int32_t maxVal, int32_t *multiplier, int32_t *shift, int32_t marginPct);

// The scale and requantisation of styles 1 and 10 in one call each: the range-based functions above in style
// 1 (returning the represented range), the power-of-two ones in style 10 (returning the shift c). Either value
// is the c of ZARN_outQByStyle.
int32_t ZARN_outScaleByStyleU8(int32_t quantStyle, uint32_t range, int32_t *multiplier, int32_t *shift,
                               int32_t marginPct);
int32_t ZARN_outScaleByStyleS8(int32_t quantStyle, int32_t minVal, int32_t maxVal, int32_t *multiplier,
                               int32_t *shift, int32_t marginPct);
int32_t ZARN_requantByStyleU8(int32_t quantStyle, const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width,
                              uint16_t height, uint16_t groupStep, int32_t rowStep, uint32_t range, int32_t marginPct);
int32_t ZARN_requantByStyleS8(int32_t quantStyle, const int32_t *acc, int8_t *out, uint16_t count, uint16_t width,
                              uint16_t height, uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal,
                              int32_t marginPct);

// ---- Bias terms ----
//
// A stored bias carries 8 more fraction bits than the sums it is added to; the term a layer adds to its 32-bit
// accumulator is the bias scaled by a factor and rounded once by that shift of 8. Both functions compute the
// term exactly and return 0 with *term set when it fits the accumulator (int32), non-zero with *term set to 0
// when it does not: the caller then refuses the layer (algInit) or ends it FAILED (a Q known only at run time).

// (bias x factor + 128) >> 8 (floor: rounded half up), the product exact.
int32_t ZARN_biasTerm(int32_t bias, int64_t factor, int32_t *term);
// bias x 2^(inQ - 8) rounded half up once: exact for inQ >= 8, (bias + 2^(7 - inQ)) >> (8 - inQ) below, for
// every int32 inQ (a term 0 for inQ of -24 and less; a term beyond int32 for a non-zero bias and inQ >= 40).
int32_t ZARN_biasTermPow2(int32_t bias, int32_t inQ, int32_t *term);

// How a layer scales its stored biases: by 2^(inQ - 8) when pow2 is set (style 10), else by factor and the
// rounding shift of 8.
typedef struct {
  int64_t factor;
  int32_t inQ;
  int32_t pow2;
} zarnBiasScale_t;

// The term of one bias by the scale (ZARN_biasTermPow2 or ZARN_biasTerm).
int32_t ZARN_biasTermScaled(const zarnBiasScale_t *scale, int32_t bias, int32_t *term);

// Checks the terms of `count` int16 biases (none for a null pointer). For the first that does not fit, prints
// a line naming the layer type, the layer, the channel, the bias and its scale, and returns non-zero.
int32_t ZARN_checkBiasTerms(const char *layerType, int32_t layerIndex, const zarnBiasScale_t *scale,
                            const int16_t *bias, int32_t count);
// The same over the int16 biases of a device buffer: the first `channels`, or as many as the buffer holds.
int32_t ZARN_checkBiasBuffer(const char *layerType, int32_t layerIndex, const zarnBiasScale_t *scale,
                             uint32_t biasHandle, int32_t channels);

#endif
