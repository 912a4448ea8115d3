// Pooling layer: the reference loops, the comparison with the accelerator path's output, and the shared run
// that the reference build's writers use.
#ifndef ZARN_POOL_REF_H
#define ZARN_POOL_REF_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_pool_setup.h"
#include "zarn_records.h"

// Output-Q update of a reference run: ZARN_updateOutQ in orvel_bench, ZARN_updateOutQRef in orvel_bench_ref.
typedef int32_t (*zarnPoolUpdateQFxn)(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                                      int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst,
                                      int32_t pctLater);

// How a reference run uses its result.
typedef struct {
  int32_t write;             // 0: compare with the output buffer and stop at the first difference; 1: write it
  int32_t observedRange;     // dynamic-style average: 0 requantise with the output's range held on entry,
                             // 1 with the range just found in the plane
  zarnPoolUpdateQFxn updateQ;
} zarnPoolRefMode_t;

// Recomputes N planes of global (global 1) or windowed pooling from the input buffer (its padded origin)
// and compares them with, or writes them into, the output buffer (its padded origin). Returns 1 when every
// compared byte matches (always when writing), 0 after printing the first difference or when a temporary
// buffer cannot be taken, and 0 after a line when a style-10 output Q leaves its window.
int32_t ZARN_poolingRefRun(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                           const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                           int32_t planes, int32_t global, const zarnPoolRefMode_t *mode);

// The comparisons of orvel_bench (range held on entry, ZARN_updateOutQ).
int32_t ZARN_poolingGlobalCompareRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                     const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                     int32_t planes);
int32_t ZARN_poolingWindowCompareRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                     const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                     int32_t planes);

#endif
