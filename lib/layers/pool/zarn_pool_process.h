// Pooling layer: the accelerator path (windowed and global walks over the local block buffers) and the
// verdict against the reference.
#ifndef ZARN_POOL_PROCESS_H
#define ZARN_POOL_PROCESS_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_pool_setup.h"

// Runs one call of a pooling layer through the transfers and pooling kernels, then recomputes it with the
// reference and prints "ZARN_PoolingLayer,     PASSED " or "ZARN_PoolingLayer,     FAILED!!!!!! ". Returns the
// reference's result (1 or 0); 0 also when the call cannot be set up.
int32_t ZARN_poolingProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// The accelerator path alone: the walks, transfers and kernels of a call the set-up prepared, writing the
// output buffer. Returns 0, or ZARN_STATUS_BAD_ARGS after a message when the scratch table lacks a buffer.
int32_t ZARN_poolingAccelRun(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const zarnPoolingCall_t *call,
                             zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
