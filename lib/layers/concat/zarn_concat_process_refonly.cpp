// Concatenation layer in the reference build: the whole preparation, then the reference image written into
// the output.
#include <cstdlib>
#include <cstring>

#include "zarn_concat.h"
#include "zarn_printf.h"
#include "zarn_quant_refonly.h"

int32_t ZARN_concatProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)layerCtx;
  (void)scratch;
  zarnConcatSizes_t s;
  // ZARN_concatPrepare fills s and updates the output quantisation through ZARN_updateOutQRef;
  // when it returns 0, the layer returns 1 without writing output or printing a verdict.
  if (ZARN_concatPrepare(algObj, layer, outPtrs, ZARN_updateOutQRef, &s) == 0) {
    return 1;
  }
  uint8_t *out = outPtrs[0];
  // The image is computed and written only when outPtrs[0] and every one of the numIn input
  // pointers are non-null; otherwise the write is skipped, but the verdict is still printed.
  bool usable = out != nullptr;
  for (int32_t i = 0; i < s.numIn; i++) {
    usable = usable && inPtrs[i] != nullptr;
  }
  uint8_t *image = usable ? ZARN_concatRefImage(&s, inPtrs) : nullptr;
  if (image != nullptr) {
    const ptrdiff_t origin = ZARN_firstValidOffset(s.outLinePitch);
    const ptrdiff_t planeElems = static_cast<ptrdiff_t>(s.outC) * s.outH * s.outW;
    for (int32_t n = 0; n < s.images; n++) {
      uint8_t *outPlane = out + origin + ZARN_imageOffset(s.outImagePitch, n);
      // Axis 0: each batch item of the image is outC x outH x outW contiguous elements, copied one
      // line of outW at a time into the pitched output.
      if (s.axis == 0) {
        for (int32_t c = 0; c < s.outC; c++) {
          for (int32_t y = 0; y < s.outH; y++) {
            std::memcpy(outPlane + static_cast<ptrdiff_t>(c) * s.outChPitch + static_cast<ptrdiff_t>(y) * s.outLinePitch,
                        image + n * planeElems + (static_cast<ptrdiff_t>(c) * s.outH + y) * s.outW,
                        static_cast<size_t>(s.outW));
          }
        }
      } else {
        const uint8_t *run = image + n * s.flatElems;
        // Other axes: each item is one run of flatElems elements, scattered in pieces placed by
        // the run layout.
        ZARN_forEachRunPiece(ZARN_concatRunLayout(&s), 0, s.flatElems, [&](const zarnRunPiece_t &p) {
          std::memcpy(outPlane + p.offset, run + p.first, static_cast<size_t>(p.count));
        });
      }
    }
    std::free(image);
  }
  // The return is 1 either way; only the printed verdict depends on qRefused.
  ZARN_printf(s.qRefused == 0 ? "ZARN_ConcatLayer, PASSED " : "ZARN_ConcatLayer, FAILED!!!!!! ");
  return 1;
}
