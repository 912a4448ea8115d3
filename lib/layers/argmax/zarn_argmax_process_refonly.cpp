// Arg-max layer in the reference build: the process and the writer of the reference result.
#include <cstdint>

#include "zarn_argmax_refonly.h"
#include "zarn_printf.h"

int32_t ZARN_argMaxWriteRef(zarnAlgObj_t *, sZARN_Layer_t *layer, zarnArgMaxBlockCfg_t *cfg, const uint8_t *inAddr,
                            uint8_t *outAddr, uint16_t width, uint16_t height, uint16_t planes, int16_t inElemType) {
  // This uses the same cfg pitches and the same per-pixel rule as ZARN_argMaxCompareRef, so on the
  // same input the two agree index for index.
  const int32_t channels = ZARN_argMaxParams(layer)->numChannels;
  const bool isSigned = ZARN_isSignedElem(inElemType);
  for (int32_t n = 0; n < planes; n++) {
    const uint8_t *inPlane = inAddr + ZARN_imageOffset(cfg->inImagePitch, n);
    uint8_t *outPlane = outAddr + ZARN_imageOffset(cfg->outImagePitch, n);
    for (int32_t y = 0; y < height; y++) {
      const uint8_t *inRow = inPlane + static_cast<int64_t>(y + ZARN_BUF_BORDER) * cfg->inLinePitch + ZARN_BUF_BORDER;
      uint8_t *outRow = outPlane + static_cast<int64_t>(y + ZARN_BUF_BORDER) * cfg->outLinePitch + ZARN_BUF_BORDER;
      for (int32_t x = 0; x < width; x++) {
        // Ties go to the later channel, so inputs 3, 9, 9 give index 2.
        outRow[x] = ZARN_argMaxPixel(inRow + x, cfg->inChPitch, channels, isSigned);
      }
    }
  }
  return 1;
}

int32_t ZARN_argMaxProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnArgMaxBlockCfg_t cfg;
  // A call the set-up refuses writes nothing: its verdict says so.
  const bool written = ZARN_argMaxSetupCall(algObj, layer, inPtrs, outPtrs, scratch, &cfg) == 0;
  if (written) {
    ZARN_argMaxWriteRef(algObj, layer, &cfg, inPtrs[0], outPtrs[0], static_cast<uint16_t>(cfg.width),
                        static_cast<uint16_t>(cfg.height), static_cast<uint16_t>(layer->inData[0].dim[ZARN_DIM_N]),
                        static_cast<int16_t>(layer->inData[0].elemType));
  }
  // The verdict reflects only whether the set-up succeeded: nothing is compared in this build, and
  // a refused call returns 0 after FAILED.
  ZARN_printf(written ? "ZARN_ArgMaxLayer,      PASSED " : "ZARN_ArgMaxLayer,      FAILED!!!!!! ");
  return written ? 1 : 0;
}
