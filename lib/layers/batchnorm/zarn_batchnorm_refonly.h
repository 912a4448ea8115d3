// Batch-normalisation layer in the reference build (orvel_bench_ref).
#ifndef ZARN_BATCHNORM_REFONLY_H
#define ZARN_BATCHNORM_REFONLY_H

#include <cstdint>

#include "zarn_batchnorm.h"

// Computes what the comparison computes, each plane requantised with its own observed range and the output Q
// updated by the reference build's rule, and writes it into the valid region of the first output (the border
// keeps its contents). Returns 1, or 0 when the reference cannot be computed (a message printed).
int32_t ZARN_batchNormWriteRef(zarnAlgObj_t *algObj, zarnBatchNormBlockCfg_t *cfg, sZARN_Layer_t *layer,
                               const uint8_t *inAddr, uint8_t *outAddr, int32_t planes);

// The layer process of the reference build: the process's set-up, the writer, then "PASSED" (or "FAILED!!!!!!"
// when either refused the call). Returns 1.
int32_t ZARN_batchNormProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                                 uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                 zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
