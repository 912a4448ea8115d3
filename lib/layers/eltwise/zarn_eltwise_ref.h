// Element-wise layer: the reference computation and the comparison of the accelerator path's output with it.
#ifndef ZARN_ELTWISE_REF_H
#define ZARN_ELTWISE_REF_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_eltwise_setup.h"
#include "zarn_records.h"

// Output-Q update of a reference run: ZARN_updateOutQ in orvel_bench, ZARN_updateOutQRef in orvel_bench_ref.
typedef int32_t (*zarnEltWiseUpdateQFxn)(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                                         int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst,
                                         int32_t pctLater);

// Computes image b of the layer into `bytes` (numChannels x height x width, dense). Every input is read with
// its own signedness. Fixed-point style: the shifted inputs combined in 64 bits, rounded half up by the
// rounding shift when it is positive, saturated to 0..255 (unsigned output) or -128..127, and the size
// record's outShift becomes the rounding shift. Dynamic styles: the scaled combination's low 32 bits go to
// `sums` (negative values 0 for an unsigned output), which are requantised with the call's entry range
// (observedRange 0) or with the range just found (observedRange 1); updateQ then folds the found range into the
// output and the result becomes the layer's outDataQ (style 1: a = qIn, b = 65536 and c the represented range;
// style 10: the power-of-two requantisation, a = qIn, b = 0 and c its shift, so the Q counts fraction bits).
// Nothing is computed without inputs. Returns 1, or 0 after a line naming the layer when a style-10 output Q
// leaves the window of valid Qs.
int32_t ZARN_eltWiseRefImage(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *const inPtrs[ZARN_MAX_IN_BUFS],
                             int32_t b, zarnEltWiseSize_t *size, const zarnEltWiseBlock_t *block,
                             int32_t observedRange, zarnEltWiseUpdateQFxn updateQ, int32_t *sums, uint8_t *bytes);

// The first valid element of line y of channel c of output image b (images at the output's image pitch).
inline uint8_t *ZARN_eltWiseOutRow(uint8_t *outBuf, const zarnEltWiseSize_t *size, const zarnEltWiseBlock_t *,
                                   int32_t b, int32_t c, int32_t y) {
  return outBuf + ZARN_imageOffset(static_cast<int64_t>(size->outImagePitch), b) +
         static_cast<uint64_t>(c) * size->outChPitch +
         static_cast<int64_t>(ZARN_BUF_BORDER + y) * size->outLinePitch + ZARN_BUF_BORDER;
}

// Bytes of one image of the reference (numChannels x height x width).
uint64_t ZARN_eltWiseRefImageBytes(const zarnEltWiseSize_t *size, const zarnEltWiseBlock_t *block);

// What a reference run does with image b once computed (`bytes`, dense): 1 to go on, 0 to stop.
typedef int32_t (*zarnEltWiseImageFxn)(int32_t b, const uint8_t *bytes, uint8_t *outBuf,
                                       const zarnEltWiseSize_t *size, const zarnEltWiseBlock_t *block);

// Computes the layer image by image (ZARN_eltWiseRefImage with observedRange and updateQ) and hands each to
// `visit`, in working buffers of one image. Returns 1 when there is nothing to compute or every visit returned
// 1; else 0 (after a line when the buffers cannot be had).
int32_t ZARN_eltWiseRefImages(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                              uint8_t *outBuf, uint16_t batchCount, zarnEltWiseSize_t *size,
                              const zarnEltWiseBlock_t *block, int32_t observedRange, zarnEltWiseUpdateQFxn updateQ,
                              zarnEltWiseImageFxn visit);

// Recomputes the layer image by image and compares each with the output; returns 1 when every byte matches,
// else 0 after printing the first mismatch (later images are neither computed nor used for Q updates).
int32_t ZARN_eltWiseCompareRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               sZARN_EltWiseParams_t *params, uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outBuf,
                               const int32_t *elemTypes, uint16_t batchCount, zarnEltWiseSize_t *size,
                               zarnEltWiseBlock_t *block);

#endif
