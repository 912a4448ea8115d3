// Convolution layer in the reference build: the layer process and the writer of the reference result.
#include <cstring>

#include "zarn_quant_refonly.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_ref.h"
#include "zarn_conv2d_setup.h"
#include "zarn_printf.h"

// Computes the reference with the observed range and ZARN_updateOutQRef, and hands outBase over so
// that a style-0 layer can write straight into the output. Otherwise the reference's valid region
// is copied in afterwards. Returns the Q verdict of ZARN_convRefQUsable.
int32_t ZARN_convWriteRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                          sZARN_ConvParams_t *convParams, const zarnConvSizes_t *sizes, const uint8_t *inBase,
                          uint8_t *outBase, int32_t inElemType, uint16_t batchCount,
                          zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)scratch;
  zarnConvRefResult_t ref;
  if (ZARN_convRefComputeInto(algObj, layer, sizes, inBase, inElemType, batchCount, 1, ZARN_updateOutQRef, outBase,
                              &ref) != 0) {
    // Out of heap: the computation has already freed its blocks and printed why; nothing is
    // written and the caller sees 1.
    return 1;
  }
  // 0 only when a style-10 output Q was refused; a call without a layer context reports layer
  // index -1.
  const int32_t usable = ZARN_convRefQUsable(&ref, layerCtx != nullptr ? layerCtx->layerIndex : -1, sizes, convParams);
  // Silent when there is nothing to compute, as with an empty batch or no output channels.
  if (!ref.computed && ref.batchCount > 0 && ref.channels > 0) {
    ZARN_printf("ZARN convolution reference: layer cannot be computed (input element type %d, style %d)\n",
                inElemType, algObj->createParams->network.quantStyle);
  }
  // Every element of the valid region is written; the border and the rest of the buffer keep their contents.
  if (outBase != nullptr && !ref.inPlace) {
    // Reference and output keep their own pitches, so each line of ref.cols bytes is copied on its
    // own, both starting past the border.
    for (int32_t n = 0; n < ref.batchCount; n++) {
      for (int32_t c = 0; c < ref.channels; c++) {
        for (int32_t y = 0; y < ref.lines; y++) {
          const uint8_t *src = ref.planes + ZARN_imageOffset(ref.imagePitch, n) +
                               static_cast<ptrdiff_t>(c) * ref.chPitch +
                               static_cast<ptrdiff_t>(y + ZARN_BUF_BORDER) * ref.linePitch + ZARN_BUF_BORDER;
          uint8_t *dst = outBase + ZARN_imageOffset(sizes->outImagePitch, n) +
                         static_cast<ptrdiff_t>(c) * sizes->outChPitch +
                         static_cast<ptrdiff_t>(y + ZARN_BUF_BORDER) * sizes->outLinePitch + ZARN_BUF_BORDER;
          std::memcpy(dst, src, static_cast<size_t>(ref.cols));
        }
      }
    }
  }
  // Frees the heap planes only; no field of ref is read after this.
  ZARN_convRefFree(&ref);
  return usable;
}

int32_t ZARN_convProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnConvSizes_t sizes;
  ZARN_convSetupCall(algObj, layer, inPtrs, outPtrs, &sizes);
  const int32_t batchCount = layer->inData[0].dim[ZARN_DIM_N];
  // Short-circuit: the writer runs only when the bias terms fit, and written is 1 only when both
  // calls give non-zero.
  const int32_t written = ZARN_convBiasTermsFit(layer, &sizes, layerCtx->layerIndex) != 0 &&
                          ZARN_convWriteRef(algObj, layerCtx, layer, ZARN_convParams(layer), &sizes, inPtrs[0],
                                            outPtrs[0], layer->inData[0].elemType,
                                            static_cast<uint16_t>(batchCount), scratch) != 0;
  // The verdict goes only to the log; the process returns 0 either way.
  ZARN_printf(written ? "ZARN_ConvolutionLayer, PASSED " : "ZARN_ConvolutionLayer, FAILED!!!!!! ");
  return 0;
}
