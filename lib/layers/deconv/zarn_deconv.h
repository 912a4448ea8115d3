// Deconvolution layer (type 11): the process function of orvel_bench, which computes the layer on the
// accelerator path (16 x 16 input blocks, four output phases, 32 x 32 output blocks), compares it with the
// reference and prints its verdict.
#ifndef ZARN_DECONV_H
#define ZARN_DECONV_H

#include <cstdint>

#include "zarn_alg.h"

// Returns the comparison's verdict: 1 equal, 0 different (the executive ignores it).
int32_t ZARN_deconvProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                           uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                           zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
