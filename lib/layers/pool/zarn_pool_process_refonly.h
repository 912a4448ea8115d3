// Pooling layer in the reference build: the layer process and the writers of the reference result.
#ifndef ZARN_POOL_PROCESS_REFONLY_H
#define ZARN_POOL_PROCESS_REFONLY_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_pool_setup.h"

// The set-up of ZARN_poolingProcess, then the writer, then "ZARN_PoolingLayer,     PASSED " (FAILED when the
// writer returns 0). Returns 1.
int32_t ZARN_poolingProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// Compute what the comparisons compute (each plane of an average in the dynamic styles requantised with the
// range just found) and write it into the output's valid region; the border keeps its contents. Return 1, or 0
// when a style-10 output Q left its window.
int32_t ZARN_poolingGlobalWriteRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                   const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                   int32_t planes);
int32_t ZARN_poolingWindowWriteRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                   const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                   int32_t planes);

#endif
