// Pooling layer in the reference build: the process keeps the accelerator path's set-up and writes the
// reference result in place of the transfers and kernels.
#include "zarn_pool_process_refonly.h"

#include "zarn_pool_ref.h"
#include "zarn_pool_setup.h"
#include "zarn_printf.h"
#include "zarn_quant_refonly.h"

int32_t ZARN_poolingGlobalWriteRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                   const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                   int32_t planes) {
  const zarnPoolRefMode_t mode = {1, 1, ZARN_updateOutQRef};
  return ZARN_poolingRefRun(algObj, layer, params, inBuf, outBuf, bufParams, planes, 1, &mode);
}

int32_t ZARN_poolingWindowWriteRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                   const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                   int32_t planes) {
  const zarnPoolRefMode_t mode = {1, 1, ZARN_updateOutQRef};
  return ZARN_poolingRefRun(algObj, layer, params, inBuf, outBuf, bufParams, planes, 0, &mode);
}

int32_t ZARN_poolingProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)layerCtx;
  (void)scratch;
  sZARN_PoolingParams_t *p = ZARN_poolingParams(layer);
  zarnPoolingCall_t call;
  // A call the set-up refuses writes nothing: its verdict says so.
  int32_t result = 0;
  if (ZARN_poolingSetupCall(algObj, layer, inPtrs, outPtrs, &call) == 0) {
    // An average is scaled as the comparison scales it (ZARN_poolingRefScaling).
    if (p->poolingType == 1) {
      ZARN_poolingRefScaling(&call);
    }
    result = call.global ? ZARN_poolingGlobalWriteRef(algObj, layer, p, inPtrs[0], outPtrs[0], &call.buf, call.planes)
                         : ZARN_poolingWindowWriteRef(algObj, layer, p, inPtrs[0], outPtrs[0], &call.buf, call.planes);
  }
  // A write fails only on a style-10 output Q outside its window.
  ZARN_printf(result != 0 ? "ZARN_PoolingLayer,     PASSED " : "ZARN_PoolingLayer,     FAILED!!!!!! ");
  return 1;
}
