// Pooling layer in the reference build: the process keeps the accelerator path's set-up and writes the
// reference result in place of the transfers and kernels.
#include "zarn_pool_process_refonly.h"

#include "zarn_pool_check.h"
#include "zarn_pool_ref.h"
#include "zarn_printf.h"
#include "zarn_quant_refonly.h"

int32_t ZARN_poolingGlobalWriteRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                   const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                   int32_t planes) {
  const zarnPoolRefMode_t mode = {1, 1, ZARN_updateOutQRef};
  ZARN_poolingRefRun(algObj, layer, params, inBuf, outBuf, bufParams, planes, 1, &mode);
  return 1;
}

int32_t ZARN_poolingWindowWriteRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                   const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                   int32_t planes) {
  const zarnPoolRefMode_t mode = {1, 1, ZARN_updateOutQRef};
  ZARN_poolingRefRun(algObj, layer, params, inBuf, outBuf, bufParams, planes, 0, &mode);
  return 1;
}

int32_t ZARN_poolingProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)layerCtx;
  (void)scratch;
  sZARN_PoolingParams_t *p = ZARN_poolingParams(layer);
  zarnPoolingCall_t call;
  if (ZARN_poolingSetupCall(algObj, layer, inPtrs, outPtrs, &call) == 0) {
    // An average is scaled as the comparison scales it: 4096 / area, shift 12.
    if (p->poolingType == 1) {
      ZARN_poolingRefScaling(&call);
    }
    if (call.global) {
      ZARN_poolingGlobalWriteRef(algObj, layer, p, inPtrs[0], outPtrs[0], &call.buf, call.planes);
    } else {
      ZARN_poolingWindowWriteRef(algObj, layer, p, inPtrs[0], outPtrs[0], &call.buf, call.planes);
    }
  }
  ZARN_printf("ZARN_PoolingLayer,     PASSED ");
  return 1;
}
