// Inner-product layer in the reference build: the layer process and the writer of the reference result.
#ifndef ZARN_INNERPRODUCT_PROCESS_REFONLY_H
#define ZARN_INNERPRODUCT_PROCESS_REFONLY_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_innerproduct.h"

// Computes the reference of every vector (each requantised with its own observed range in the dynamic styles)
// and writes it to the first valid line of every output image; nothing else of the output is written.
// Returns 1, or 0 when the reference cannot be computed (a message printed).
int32_t ZARN_innerProductWriteRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_Layer_t *params,
                                  const zarnIpBlockParams_t *bp, const uint8_t *firstIn, uint8_t *firstOut);

// The layer process of orvel_bench_ref: the set-up of orvel_bench's process, the check of the bias terms with
// the input's Q, the reference, then "PASSED" (or "FAILED!!!!!!" when the terms or the reference refused).
int32_t ZARN_innerProductProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                                    uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                    zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
