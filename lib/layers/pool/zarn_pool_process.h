// Pooling layer: the accelerator path (windowed and global walks over the local block buffers) and the
// verdict against the reference.
#ifndef ZARN_POOL_PROCESS_H
#define ZARN_POOL_PROCESS_H

#include <cstdint>

#include "zarn_alg.h"

// Runs one call of a pooling layer through the transfers and pooling kernels, then recomputes it with the
// reference and prints "ZARN_PoolingLayer,     PASSED " or "ZARN_PoolingLayer,     FAILED!!!!!! ". Returns the
// reference's result (1 or 0); 0 also when the call cannot be set up.
int32_t ZARN_poolingProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
