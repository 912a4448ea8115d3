// Deconvolution layer in the reference build (orvel_bench_ref): the process and the writer of the reference
// result.
#ifndef ZARN_DECONV_PROCESS_REFONLY_H
#define ZARN_DECONV_PROCESS_REFONLY_H

#include <cstdint>

#include "zarn_alg.h"

// The accelerator path's set-up, then the writer; prints the PASSED line and returns the writer's 1.
int32_t ZARN_deconvProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// Computes what ZARN_deconvCompareRef computes (each plane requantised with the range just found, the range
// folded by the reference build's update) and writes it over outW x outH of every output channel; nothing
// else of the output is written. Returns 1, or 0 when the style-10 output Q left its window (after the line
// that says so).
int32_t ZARN_deconvWriteRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            sZARN_ConvParams_t *convParams, const uint8_t *inBase, uint8_t *outBase,
                            int32_t inElemType, uint16_t outElemType, int32_t inW, int32_t inH, uint16_t N,
                            int32_t inLinePitch, int32_t outLinePitch, int32_t inChPitch, int32_t outChPitch);

#endif
