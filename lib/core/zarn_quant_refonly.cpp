// Output-Q and running-range update of the reference build.
#include "zarn_quant_refonly.h"

#include "zarn_quant.h"

// Weight of a new range by frame index. Frame 0 replaces the range (weight 0 is never used there); a negative
// index, which the executive never passes, takes the weight of the first frames.
static double ZARN_rangeWeightRef(int32_t frameIndex) {
  if (frameIndex < 10) {
    return 0.1;
  }
  if (frameIndex < 50) {
    return 0.05;
  }
  return 0.02;
}

// One step of the running average: cur + trunc((newVal - cur) x w). The difference is the 32-bit
// two's-complement one; its product with a weight of at most 0.1 always fits an int32, and the sum wraps
// like the 32-bit word it is stored in.
static int32_t ZARN_rangeStepRef(int32_t cur, int32_t newVal, double w) {
  const int32_t d = (int32_t)((uint32_t)newVal - (uint32_t)cur);
  const int32_t step = ZARN_truncToInt32((double)d * w);
  return (int32_t)((uint32_t)cur + (uint32_t)step);
}

int32_t ZARN_updateOutQRef(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                           int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst,
                           int32_t pctLater) {
  (void)pctFirst;
  (void)pctLater;

  const int32_t q = ZARN_outQByStyle(a, b, quantStyle, c);

  if (layer != nullptr) {
    sZARN_DataParams_t *out = &layer->outData[0];
    if (frameIndex == 0) {
      out->minVal = newMin;
      out->maxVal = newMax;
    } else {
      const double w = ZARN_rangeWeightRef(frameIndex);
      out->minVal = ZARN_rangeStepRef(out->minVal, newMin, w);
      out->maxVal = ZARN_rangeStepRef(out->maxVal, newMax, w);
    }
    out->dataQ = q;
  }

  ZARN_printOutQ(q);
  return q;
}
