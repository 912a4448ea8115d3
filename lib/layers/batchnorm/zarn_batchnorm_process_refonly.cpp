// Batch-normalisation layer in the reference build: the process and the writer of the reference result.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zarn_batchnorm_refonly.h"
#include "zarn_printf.h"
#include "zarn_quant_refonly.h"

int32_t ZARN_batchNormWriteRef(zarnAlgObj_t *algObj, zarnBatchNormBlockCfg_t *cfg, sZARN_Layer_t *layer,
                               const uint8_t *inAddr, uint8_t *outAddr, int32_t planes) {
  uint8_t *ref = nullptr;
  // With observedRange 1, each plane is requantised with the minimum and maximum of its own sums
  // rather than output 0's stored range.
  if (ZARN_batchNormRefCompute(algObj, cfg, layer, inAddr, planes, 1, ZARN_updateOutQRef, &ref) != 0) {
    return 0;
  }
  const int32_t W = cfg->width;
  const int32_t H = cfg->height;
  for (int32_t n = 0; n < planes; n++) {
    for (int32_t c = 0; c < ZARN_batchNormParams(layer)->numChannels; c++) {
      const size_t plane = static_cast<size_t>(n) * ZARN_batchNormParams(layer)->numChannels + c;
      for (int32_t y = 0; y < H; y++) {
        // Each valid line starts ZARN_BUF_BORDER lines and ZARN_BUF_BORDER bytes into its channel;
        // the packed source line starts at (plane x H + y) x W.
        uint8_t *dst = outAddr + ZARN_imageOffset(cfg->outImagePitch, n) + static_cast<int64_t>(c) * cfg->outChPitch +
                       static_cast<int64_t>(y + ZARN_BUF_BORDER) * cfg->outLinePitch + ZARN_BUF_BORDER;
        std::memcpy(dst, ref + (plane * H + y) * W, static_cast<size_t>(W));
      }
    }
  }
  std::free(ref);
  return 1;
}

int32_t ZARN_batchNormProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                                 uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                 zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnBatchNormBlockCfg_t cfg;
  // The && skips the writer when the set-up refuses, and the set-up refuses before it clears
  // anything, so a refused call leaves the output as it was.
  const int32_t written =
      ZARN_batchNormSetupCall(algObj, layerCtx != nullptr ? layerCtx->layerIndex : -1, layer, inPtrs, outPtrs, scratch, &cfg) == 0 &&
      ZARN_batchNormWriteRef(algObj, &cfg, layer, inPtrs[0], outPtrs[0], layer->inData[0].dim[ZARN_DIM_N]) != 0;
  ZARN_printf(written ? "ZARN_BatchNormLayer  , PASSED " : "ZARN_BatchNormLayer  , FAILED!!!!!! ");
  return 1;
}
