// Output-Q and running-range update of the reference build (orvel_bench_ref).
//
// Takes the place of ZARN_updateOutQ in every writer of the reference build: same arguments, same Q rule,
// same print and result, but the running range moves with fixed weights chosen by the frame index, and the
// first frame takes the observed range as it is.
#ifndef ZARN_QUANT_REF_H
#define ZARN_QUANT_REF_H

#include <cstdint>

#include "zarn_records.h"

// Computes the new Q of the layer's first output (the rule of ZARN_outQByStyle: style 10: a + b - c, or
// ZARN_qInvalid outside its window; style 1: (a x b + c / 2) / c, at least 1; other styles: 0), folds the range [newMin, newMax] into that output's running range, stores the
// Q there, prints it (ZARN_printOutQ) and returns the Q. pctFirst and pctLater are received and not read.
int32_t ZARN_updateOutQRef(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                           int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst,
                           int32_t pctLater);

#endif
