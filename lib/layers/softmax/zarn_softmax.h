// Soft-max layer (type 7): 8-bit class scores to 8-bit probabilities scaled by 255, computed on the host in
// single precision, with the most probable position of every row printed. No accelerator path, no comparison.
#ifndef ZARN_SOFTMAX_H
#define ZARN_SOFTMAX_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_records.h"

// Chooses the scale of one input step and updates the layer's Q words (and, in the dynamic styles, output 0's
// q and range). producerQ is the q of the output record that produces input 0. A divisor that is zero or not
// finite counts as 1.
float ZARN_softmaxScale(sZARN_Layer_t *layer, int32_t quantStyle, int32_t producerQ);

// Soft-max of numRows rows of width scores. Row r is read at in + r x inRowPitch (signed bytes when inSigned
// is non-zero) and written at out + r x outRowPitch. Prints "-------Max Index %4d : %3d -------" per row.
void ZARN_softmaxRows(const uint8_t *in, int64_t inRowPitch, int32_t inSigned, int32_t numRows, int32_t width,
                      float scale, uint8_t *out, int64_t outRowPitch);

// Parameter check (made by algInit after the output is placed): input 0 must have one channel and height 1,
// and output 0 must hold the rows the layer writes. Returns 0 or -1110.
int32_t ZARN_softmaxCheck(const sZARN_Layer_t *layer, int32_t layerIdx);

// The check as algInit's step of the layer type.
int32_t ZARN_softmaxInitCheck(zarnLayerInitArgs_t *args);

// Layer process (common process call shape); returns 1.
int32_t ZARN_softmaxProcess(zarnAlgObj_t *algHandle, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
