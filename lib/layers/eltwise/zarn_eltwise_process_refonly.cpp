// Element-wise layer in the reference build: the layer process and the writer of the reference result.
#include "zarn_eltwise_process_refonly.h"

#include <cstring>

#include "zarn_eltwise_ref.h"
#include "zarn_printf.h"
#include "zarn_quant_refonly.h"

namespace {

// Writes image b of the reference to the output.
int32_t writeImage(int32_t b, const uint8_t *bytes, uint8_t *outBuf, const zarnEltWiseSize_t *size,
                   const zarnEltWiseBlock_t *block) {
  // Copies image b row by row. The reference holds each channel's H rows of W packed bytes,
  // channel after channel. Each row goes to the address ZARN_eltWiseOutRow gives for (b, c, y), so
  // bytes between rows are left untouched.
  const int32_t W = size->width, H = size->height;
  const uint8_t *r = bytes;
  for (int32_t c = 0; c < block->numChannels; c++) {
    for (int32_t y = 0; y < H; y++, r += W) {
      std::memcpy(ZARN_eltWiseOutRow(outBuf, size, block, b, c, y), r, static_cast<size_t>(W));
    }
  }
  // Always returns 1; a failure can only come from the reference computation.
  return 1;
}

} // namespace

int32_t ZARN_eltWiseWriteRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                             sZARN_EltWiseParams_t *params, uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outBuf,
                             const int32_t *elemTypes, uint16_t batchCount, zarnEltWiseSize_t *size,
                             zarnEltWiseBlock_t *block) {
  (void)layerCtx;
  (void)params;
  (void)elemTypes;
  // observedRange 1 requantises each image with the range found over its own values, and
  // ZARN_updateOutQRef moves the output Q. writeImage then stores the bytes where the comparison
  // would check them.
  return ZARN_eltWiseRefImages(algObj, layer, inPtrs, outBuf, batchCount, size, block, 1, ZARN_updateOutQRef,
                               writeImage);
}

int32_t ZARN_eltWiseProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)scratch;
  zarnEltWiseSize_t size;
  zarnEltWiseBlock_t block;
  int32_t written = 0;
  // Same set-up and factor gate as the accelerator process. PASSED here means only that the
  // reference was computed and written for every image.
  if (ZARN_eltWiseSetupCall(algObj, layerCtx, layer, inPtrs, outPtrs, &size, &block) == 0 &&
      ZARN_eltWiseFactorsUsable(layerCtx->layerIndex, &block.factors) != 0) {
    const int32_t batchCount = ZARN_eltWiseBatchCount(layer);
    written = ZARN_eltWiseWriteRef(algObj, layerCtx, layer, ZARN_eltWiseParams(layer), inPtrs, outPtrs[0],
                                   block.inElemType, static_cast<uint16_t>(batchCount), &size, &block);
  }
  if (written != 0) {
    ZARN_printf("ZARN_EltWiseLayer,     PASSED ");
  } else {
    ZARN_printf("ZARN_EltWiseLayer,     FAILED!!!!!! ");
  }
  return 0;
}
