// Element-wise layer in the reference build: the layer process and the writer of the reference result.
#ifndef ZARN_ELTWISE_PROCESS_REFONLY_H
#define ZARN_ELTWISE_PROCESS_REFONLY_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_eltwise_setup.h"

// Computes what the comparison computes (each image requantised with the range just found over its values,
// the output Q moved by ZARN_updateOutQRef) and writes it into the valid region of the output; the border
// and the rest of the buffer keep their contents. Returns 1, or 0 after a line when its buffers cannot be
// allocated.
int32_t ZARN_eltWiseWriteRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                             sZARN_EltWiseParams_t *params, uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outBuf,
                             const int32_t *elemTypes, uint16_t batchCount, zarnEltWiseSize_t *size,
                             zarnEltWiseBlock_t *block);

// Layer process of the reference build: the per-call set-up, the writer, then the verdict. Returns 0.
int32_t ZARN_eltWiseProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
