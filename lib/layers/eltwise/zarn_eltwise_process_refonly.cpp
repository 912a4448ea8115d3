// Element-wise layer in the reference build: the layer process and the writer of the reference result.
#include "zarn_eltwise_process_refonly.h"

#include <cstdlib>
#include <cstring>

#include "zarn_eltwise_ref.h"
#include "zarn_printf.h"
#include "zarn_quant_refonly.h"

int32_t ZARN_eltWiseWriteRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                             sZARN_EltWiseParams_t *params, uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outBuf,
                             const int32_t *elemTypes, uint16_t batchCount, zarnEltWiseSize_t *size,
                             zarnEltWiseBlock_t *block) {
  (void)layerCtx;
  (void)params;
  (void)elemTypes;
  if (block->factors.numInputs == 0 || batchCount == 0) {
    return 1;
  }
  const uint64_t elems = ZARN_eltWiseRefImageBytes(size, block);
  uint8_t *bytes = static_cast<uint8_t *>(std::malloc(elems == 0 ? 1 : elems));
  int32_t *sums = static_cast<int32_t *>(std::malloc(elems == 0 ? 4 : elems * sizeof(int32_t)));
  if (bytes == nullptr || sums == nullptr || outBuf == nullptr) {
    ZARN_printf("Eltwise reference: no memory for %llu elements\n", static_cast<unsigned long long>(elems));
    std::free(bytes);
    std::free(sums);
    return 0;
  }
  const int32_t W = size->width, H = size->height;
  for (int32_t b = 0; b < batchCount; b++) {
    ZARN_eltWiseRefImage(algObj, layer, inPtrs, b, size, block, 1, ZARN_updateOutQRef, sums, bytes);
    const uint8_t *r = bytes;
    // numChannels is read again for every line, as the block record holds it.
    for (int32_t c = 0; c < block->numChannels; c++) {
      const uint64_t plane = static_cast<uint64_t>(b) * block->numChannels + c;
      for (int32_t y = 0; y < H; y++, r += W) {
        uint8_t *o = outBuf + plane * size->outChPitch +
                     static_cast<int64_t>(ZARN_BUF_BORDER + y) * size->outLinePitch + ZARN_BUF_BORDER;
        std::memcpy(o, r, static_cast<size_t>(W));
      }
    }
  }
  std::free(bytes);
  std::free(sums);
  return 1;
}

int32_t ZARN_eltWiseProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)scratch;
  zarnEltWiseSize_t size;
  zarnEltWiseBlock_t block;
  int32_t written = 0;
  if (ZARN_eltWiseSetupCall(algObj, layerCtx, layer, inPtrs, outPtrs, &size, &block) == 0) {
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
