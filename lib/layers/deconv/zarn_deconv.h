// Deconvolution layer (type 11): the process function of orvel_bench, which computes the layer on the
// accelerator path (16 x 16 input blocks, four output phases, 32 x 32 output blocks), compares it with the
// reference and prints its verdict.
#ifndef ZARN_DECONV_H
#define ZARN_DECONV_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_deconv_setup.h"

// The accelerator path alone, for the sizes of ZARN_deconvSetupCall: writes outW x outH of every output
// channel and gives the range of the requantised sums (-1 and 0 when none was folded). Returns 1, or 0 after
// a message naming the layer when its blocks cannot be run.
int32_t ZARN_deconvAccelRun(sZARN_Layer_t *layer, int32_t layerIndex, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                            uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnScratchMem_t scratch[ZARN_NUM_SCRATCH],
                            const zarnDeconvSizes_t *sizes, int32_t *minOut, int32_t *maxOut);

// The layer process: set-up, the accelerator path, the range hook, the comparison and the verdict line.
// Returns the comparison's verdict: 1 equal, 0 different (the executive ignores it).
int32_t ZARN_deconvProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                           uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                           zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
