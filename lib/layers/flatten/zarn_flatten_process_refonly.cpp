// Flatten layer in the reference build: the reference image written into the output (never cleared first).
#include <cstdlib>
#include <cstring>

#include "zarn_flatten.h"
#include "zarn_planes.h"
#include "zarn_printf.h"

int32_t ZARN_flattenProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)layerCtx;
  (void)scratch;
  zarnFlattenSizes_t s;
  ZARN_flattenSizes(algObj, layer, &s);
  uint8_t *out = outPtrs[0];
  // Without an input, an output or the reference's image nothing is written: its verdict says so.
  bool written = false;
  if (inPtrs[0] != nullptr && out != nullptr) {
    uint8_t *image = ZARN_flattenRefImage(&s, inPtrs[0]);
    if (image != nullptr) {
      const ptrdiff_t origin = ZARN_firstValidOffset(s.outLinePitch);
      for (int32_t n = 0; n < s.images; n++) {
        for (int32_t c = 0; c < s.outC; c++) {
          for (int32_t y = 0; y < s.outH; y++) {
            const uint8_t *src = image + static_cast<ptrdiff_t>(n) * s.outElems +
                                 (static_cast<ptrdiff_t>(c) * s.outH + y) * s.outW;
            uint8_t *dst = out + origin + ZARN_imageOffset(s.outImagePitch, n) + static_cast<ptrdiff_t>(c) * s.outChPitch +
                           static_cast<ptrdiff_t>(y) * s.outLinePitch;
            std::memcpy(dst, src, static_cast<size_t>(s.outW));
          }
        }
      }
      std::free(image);
      written = true;
    }
  }
  ZARN_printf(written ? "ZARN_FlattenLayer, PASSED " : "ZARN_FlattenLayer, FAILED!!!!!! ");
  return written ? 1 : 0;
}
