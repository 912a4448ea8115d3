// Crop layer in the reference build: the reference image written into the output.
#include <cstdlib>
#include <cstring>

#include "zarn_crop.h"
#include "zarn_planes.h"
#include "zarn_printf.h"

int32_t ZARN_cropProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)layerCtx;
  (void)scratch;
  zarnCropSizes_t s;
  ZARN_cropSizes(algObj, layer, &s);
  uint8_t *out = outPtrs[0];
  // Without an input, an output or the reference's image nothing is written: its verdict says so.
  bool written = false;
  if (inPtrs[0] != nullptr && out != nullptr) {
    if (algObj->createParams->bufReuseMode == 2) {
      std::memset(out, 0, static_cast<size_t>(s.outC) * static_cast<size_t>(s.outChPitch));
    }
    uint8_t *image = ZARN_cropRefImage(&s, inPtrs[0]);
    if (image != nullptr) {
      // Only the output's valid region is written.
      const ptrdiff_t origin = ZARN_firstValidOffset(s.outLinePitch);
      for (int32_t n = 0; n < s.images; n++) {
        for (int32_t c = 0; c < s.outC; c++) {
          const ptrdiff_t channel = ZARN_imageOffset(s.outImagePitch, n) + static_cast<ptrdiff_t>(c) * s.outChPitch;
          for (int32_t y = 0; y < s.outH; y++) {
            const ptrdiff_t line = channel + static_cast<ptrdiff_t>(y) * s.outLinePitch;
            std::memcpy(out + origin + line, image + line, static_cast<size_t>(s.outW));
          }
        }
      }
      std::free(image);
      written = true;
    }
  }
  ZARN_printf(written ? "ZARN_CropLayer, PASSED " : "ZARN_CropLayer, FAILED!!!!!! ");
  return written ? 1 : 0;
}
