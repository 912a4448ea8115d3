// Convolution layer in the reference build: the layer process and the writer of the reference result.
#ifndef ZARN_CONV2D_REF_PROCESS_H
#define ZARN_CONV2D_REF_PROCESS_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_conv2d_setup.h"
#include "zarn_records.h"

// Computes what the comparison computes and writes it into the valid region of the first output (the
// border keeps its contents). Returns 1, or 0 when the style-10 output Q left its window (after the line that
// says so).
int32_t ZARN_convWriteRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                          sZARN_ConvParams_t *convParams, const zarnConvSizes_t *sizes, const uint8_t *inBase,
                          uint8_t *outBase, int32_t inElemType, uint16_t batchCount,
                          zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// Layer process of the reference build: the per-call set-up, the writer, then the verdict. Returns 0.
int32_t ZARN_convProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
