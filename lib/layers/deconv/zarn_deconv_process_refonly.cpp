// Deconvolution layer in the reference build: the process and the writer of the reference result.
#include "zarn_deconv_process_refonly.h"

#include <cstdlib>
#include <cstring>

#include "zarn_deconv_ref.h"
#include "zarn_deconv_setup.h"
#include "zarn_printf.h"
#include "zarn_quant_refonly.h"

// Builds the same sizes and reference result that ZARN_deconvCompareRef builds, then copies that
// reference into the output instead of comparing against it. The reference buffer is freed before
// the Q check, so the check never touches it.
int32_t ZARN_deconvWriteRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            sZARN_ConvParams_t *convParams, const uint8_t *inBase, uint8_t *outBase,
                            int32_t inElemType, uint16_t outElemType, int32_t inW, int32_t inH, uint16_t N,
                            int32_t inLinePitch, int32_t outLinePitch, int32_t inChPitch, int32_t outChPitch) {
  (void)convParams;
  zarnDeconvSizes_t sizes;
  ZARN_deconvRefSizes(algObj, layer, inElemType, outElemType, inW, inH, N, inLinePitch, outLinePitch, inChPitch,
                      outChPitch, &sizes);
  // -1 means no refusal; ZARN_deconvRefCompute replaces it with the range of the first plane whose
  // style-P2Dynamic update returned an invalid Q.
  int32_t refusedShift = -1;
  // observedRange 1 requantises each plane with the minimum and maximum just found, not with the
  // entry's range, and ZARN_updateOutQRef folds the range. A null result has already printed its
  // line.
  uint8_t *ref = ZARN_deconvRefCompute(algObj, layer, inBase, &sizes, 1, ZARN_updateOutQRef, &refusedShift);
  if (ref == nullptr) return 1;
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  if (outBase != nullptr && sizes.outW > 0) {
    // Each row offset indexes both buffers alike, because the reference is laid out like the
    // output. Only outW bytes per line are copied, so borders and pitch padding keep what the
    // output held.
    ZARN_deconvForEachOutLine(p, sizes, [&](int32_t, int32_t, ptrdiff_t row) {
      std::memcpy(outBase + row, ref + row, static_cast<size_t>(sizes.outW));
      return true;
    });
  }
  std::free(ref);
  return ZARN_deconvRefQUsable(refusedShift, layerCtx, &sizes, p);
}

int32_t ZARN_deconvProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)scratch;
  zarnDeconvSizes_t s;
  ZARN_deconvSetupCall(algObj, layer, outPtrs, &s);
  // The && short-circuits, so when the bias terms do not fit, the writer never runs and the FAILED
  // line is printed.
  const int32_t result =
      ZARN_deconvBiasTermsFit(layer, &s, layerCtx->layerIndex) != 0 &&
      ZARN_deconvWriteRef(algObj, layerCtx, layer, ZARN_convParams(layer), inPtrs[0], outPtrs[0], s.inElemType,
                          static_cast<uint16_t>(s.outElemType), s.inW, s.inH, static_cast<uint16_t>(s.N),
                          s.inLinePitch, s.outLinePitch, s.inChPitch, s.outChPitch) != 0;
  ZARN_printf(result ? "ZARN_Deconv2DLayer,    PASSED " : "ZARN_Deconv2DLayer,    FAILED!!!!!! ");
  return result;
}
