// Pooling layer: its record reader, the per-call set-up shared by the accelerator path and the reference
// build, and the scale rule of the average.
#ifndef ZARN_POOL_SETUP_H
#define ZARN_POOL_SETUP_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_records.h"

// The pooling record of a layer (the start of its parameter union).
inline sZARN_PoolingParams_t *ZARN_poolingParams(sZARN_Layer_t *layer) {
  return reinterpret_cast<sZARN_PoolingParams_t *>(layer->layerParams.words);
}
inline const sZARN_PoolingParams_t *ZARN_poolingParams(const sZARN_Layer_t *layer) {
  return reinterpret_cast<const sZARN_PoolingParams_t *>(layer->layerParams.words);
}

// What the set-up hands the reference for one call.
typedef struct {
  uint16_t width;        // input width W
  uint16_t height;       // input height H
  uint16_t inLinePitch;  // the producer's line pitch
  uint16_t outLinePitch;
  int32_t inChPitch;     // the producer's channel pitch
  int64_t inImagePitch;  // the producer's image pitch: image k of the input starts k of these in
  int32_t outChPitch;    // 1 for global pooling
  int64_t outImagePitch; // the output's image pitch: image k of the output starts k of these in
  int32_t multiplier;    // average: 4096 / area, or the exact multiplier (ZARN_poolingRefScaling)
  uint16_t preShift;     // always 0
  uint16_t shift;        // average: 12, or the exact multiplier's fraction bits
  uint16_t elemType;     // 1 signed, any other value unsigned
} zarnPoolingBufParams_t;

// One call of the layer as the set-up prepared it.
typedef struct {
  zarnPoolingBufParams_t buf;
  int32_t global;       // 1: both kernel dimensions 0
  int32_t isSigned;     // element type of the input is 1
  int32_t planes;       // N
  int32_t channels;     // CH
  int32_t area;         // W x H (global) or kernelW x kernelH
  uint32_t multiplier;  // the accelerator path's: 1 for maximum, the average's scale otherwise
  int32_t shift;
  int32_t outScaleM;    // M of the output scale (dynamic styles, average); 1 otherwise
  int32_t fractionBits; // average by the exact multiplier (style 10, and style 0's global average): its
                        // fraction bits; 0 otherwise
  uint8_t *inOrigin;    // input buffer + (4 - padH) lines + (4 - padW) columns; the first valid element (global)
  uint8_t *outOrigin;   // output buffer + 4 lines + 4 columns
} zarnPoolingCall_t;

// The process set-up: the producer's record, numChannels, the pitches, the output clearing of reuse mode 2,
// the scaling and the Q writes of the dynamic styles. Returns 0, or ZARN_STATUS_BAD_ARGS after a message
// when the input has no producer or a pitch does not fit the 16 bits the walks move.
int32_t ZARN_poolingSetupCall(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                              uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnPoolingCall_t *call);

// The output's image pitch: its own, or its channels at the channel pitch when the record leaves it 0.
int64_t ZARN_poolingOutImagePitch(const sZARN_DataParams_t *out);

// The reference's scaling of an average: multiplier 4096 / area (16 bits), shift 12. Both paths scale a
// fixed-point (style 0) windowed average so. A call with the exact multiplier (fractionBits not 0: style 10,
// and style 0's global average) keeps it, as the accelerator path applies it.
void ZARN_poolingRefScaling(zarnPoolingCall_t *call);

// A plane's observed range of averages [*lo, *hi] as the dynamic styles take it (the reference build's
// requantiser, the running range). Sums times 4096 / area (fractionBits 0): the maximum raised to 512. Style 10,
// the exact multiplier's k fraction bits (k taken within 12 to 23): the maximum raised to 512 x 2^(k - 12), the
// same real value in its units; an empty plane (every value 0) takes the range of a full one, 255 x 2^k
// (unsigned) or 127 x 2^k (signed element type), so that its output Q is the input's, never finer than a full
// plane's.
void ZARN_poolingAvgObservedRange(int32_t elemType, int32_t fractionBits, int32_t *lo, int32_t *hi);

// The range a windowed average's output scale is computed from, in the dynamic styles. The accelerator
// path multiplies window sums by (4096 / area) x M in one 16-bit factor, so the stored range
// [minVal, maxVal] is raised, where needed, to the smallest range whose multiplier M keeps that product within
// 16 bits; both paths take their scale from the range returned here. areaFactor is 4096 / area. Returns 0, or
// -1 when no range gives such a multiplier (a margin factor of 0).
int32_t ZARN_poolingAvgScaleRange(int32_t elemType, int32_t minVal, int32_t maxVal, uint32_t areaFactor,
                                  int32_t marginPct, int32_t *scaleMin, int32_t *scaleMax);

// The exact multiplier of an average over `area` values (1 for 0 or less), round(2^k / area), and its fraction
// bits k = min(23, 15 + floor(log2(area))): every style-10 average and style 0's global average. It keeps 15
// significant bits or more (the 4096 / area of the other averages, truncated, lies up to 2.4 % low for windows,
// up to half low for large planes), fits the windowed kernel's 16 bits, and a sum of `area` bytes times it stays
// within 32 bits (255 x 2^23 < 2^31).
uint32_t ZARN_poolingPow2Multiplier(int32_t area, int32_t *fractionBits);

// Quantisation style 10: the power-of-two shift of an average's output range [minVal, maxVal] for the element
// type (0 unsigned), which both paths apply to the sums times 4096 / area.
int32_t ZARN_poolingPow2Shift(int32_t elemType, int32_t minVal, int32_t maxVal, int32_t marginPct);

// Multiplier and shift of the output scale of [minVal, maxVal] for the element type (1 signed, any other unsigned).
void ZARN_poolingOutScale(int32_t elemType, int32_t minVal, int32_t maxVal, int32_t marginPct, int32_t *multiplier,
                          int32_t *shift);

#endif
