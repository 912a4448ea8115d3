// Arg-max layer in the reference build (orvel_bench_ref).
#ifndef ZARN_ARGMAX_REFONLY_H
#define ZARN_ARGMAX_REFONLY_H

#include <cstdint>

#include "zarn_argmax.h"

// Writes the reference index of every pixel of every plane into the valid region of the first output (the
// border keeps its contents). Returns 1.
int32_t ZARN_argMaxWriteRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, zarnArgMaxBlockCfg_t *cfg,
                            const uint8_t *inAddr, uint8_t *outAddr, uint16_t width, uint16_t height, uint16_t planes,
                            int16_t inElemType);

// The layer process of the reference build: the set-up, the writer, then "PASSED". Returns 1.
int32_t ZARN_argMaxProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
