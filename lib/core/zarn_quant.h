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

// ---- Output scales and requantisation ----

// Does nothing: a hook that layer processes call with their output range.
void ZARN_rangeHook(int32_t minVal, int32_t maxVal);

// Q of an output by quantisation style: 10: a + b - c (32-bit); 1: (a x b + c / 2) / c with a 64-bit product
// and c / 2 as c shifted right by one bit, 1 for c = 0 or a quotient of 0 or less, held at the int32 maximum
// above it; other styles: 0. The rule of ZARN_updateOutQ and of the reference build's update.
int32_t ZARN_outQByStyle(int32_t a, int32_t b, int32_t quantStyle, int32_t c);

// New Q of output 0 by quantisation style (10: a + b - c; 1: (a x b + c / 2) / c, at least 1, 1 for c = 0;
// other styles: 0), written there with the running range folded toward [newMin, newMax] by the weight in
// percent for the frame index (frames 0 to 9: pctFirst, later: pctLater). Prints " Out Q : %8d , ".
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

// Power-of-two variants (called by no layer): shift max(0, ceil(log2(range)) - 8).
int32_t ZARN_pow2Shift(int32_t unused, uint32_t range);
int32_t ZARN_requantPow2U8(const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t unused, uint32_t range);
int32_t ZARN_requantPow2S8(const int32_t *acc, int8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal);

#endif
