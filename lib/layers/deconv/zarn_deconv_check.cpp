// Deconvolution layer: parameter check, run once per layer by algInit, and the algInit set-up.
#include "zarn_deconv_check.h"

#include "zarn_accbound.h"
#include "zarn_deconv_setup.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"

namespace {

// A kernel size whose taps the 16 x 16 input blocks with their pad borders hold: 2 pad + 1 to 3 pad + 2.
bool kernelFitsPad(int32_t kernel, int32_t pad) {
  return static_cast<int64_t>(kernel) >= 2 * static_cast<int64_t>(pad) + 1 &&
         static_cast<int64_t>(kernel) <= 3 * static_cast<int64_t>(pad) + 2;
}

}  // namespace

int32_t ZARN_deconvCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex) {
  if (createParams == nullptr || layerIndex < 0 || layerIndex >= ZARN_MAX_LAYERS) {
    return ZARN_DECONV_ERR_IN_WIDTH;
  }
  const sZARN_Network_t *net = &createParams->network;
  const sZARN_Layer_t *layer = &net->layers[layerIndex];
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t inW = in->dim[ZARN_DIM_W];
  const int32_t inH = in->dim[ZARN_DIM_H];

  // The conditions in their documented order; the first that fails decides.
  if (inW < 1) return ZARN_DECONV_ERR_IN_WIDTH;
  if (inH < 1) return ZARN_DECONV_ERR_IN_HEIGHT;
  if (out->dim[ZARN_DIM_W] < 1) return ZARN_DECONV_ERR_OUT_WIDTH;
  if (out->dim[ZARN_DIM_H] < 1) return ZARN_DECONV_ERR_OUT_HEIGHT;
  if (in->dim[ZARN_DIM_C] != p->numInChannels) return ZARN_DECONV_ERR_IN_CHANNELS;
  if (out->dim[ZARN_DIM_C] != p->numOutChannels) return ZARN_DECONV_ERR_OUT_CHANNELS;
  if (p->numInChannels != p->numOutChannels) return ZARN_DECONV_ERR_IN_CHANNELS;
  if (p->numInChannels != p->numGroups) return ZARN_DECONV_ERR_GROUPS;
  if (p->strideW != 2) return ZARN_DECONV_ERR_STRIDE;

  // Further conditions, after the ones above so that every layer they refuse keeps its code.
  // The output record must hold what the layer writes.
  if (out->dim[ZARN_DIM_W] < ZARN_deconvOutSize(inW, p->strideW, p->padW, p->kernelW, p->dilationW)) {
    return ZARN_DECONV_ERR_OUT_WIDTH;
  }
  if (out->dim[ZARN_DIM_H] < ZARN_deconvOutSize(inH, p->strideH, p->padH, p->kernelH, p->dilationH)) {
    return ZARN_DECONV_ERR_OUT_HEIGHT;
  }
  if (p->numGroups < 1) return ZARN_DECONV_ERR_GROUPS;
  // The four phases assume stride 2 and dilation 1 both ways; the pad border comes from the tensor's border.
  if (p->strideH != 2 || p->dilationW != 1 || p->dilationH != 1) return ZARN_DECONV_ERR_STRIDE;
  if (p->padW < 0 || p->padW > ZARN_DECONV_MAX_PAD || p->padH < 0 || p->padH > ZARN_DECONV_MAX_PAD) {
    return ZARN_DECONV_ERR_STRIDE;
  }
  if (net->quantStyle == ZARN_quantStyleFixed) {
    const int64_t shift = static_cast<int64_t>(p->weightsQ) + p->inDataQ - p->outDataQ;
    if (shift < 0 || shift > 31) return ZARN_DECONV_ERR_STRIDE;
  }
  if (!kernelFitsPad(p->kernelW, p->padW) || !kernelFitsPad(p->kernelH, p->padH)) return ZARN_DECONV_ERR_STRIDE;
  // Every input image gives an output image: an output record of fewer images cannot hold them.
  if (out->dim[ZARN_DIM_N] < in->dim[ZARN_DIM_N]) {
    ZARN_printf("Deconvolution layer %d: output of %d images, the input has %d\n", layerIndex, out->dim[ZARN_DIM_N],
                in->dim[ZARN_DIM_N]);
    return ZARN_DECONV_ERR_OUT_CHANNELS;
  }
  return 0;
}

// Unlike a convolution or a pooling, the layer takes no value from its input's border: the blocks clear every
// local position outside the data before the kernels run and the reference reads the data only. A producer
// whose pitches leave no border between lines, channels or images (a flatten) changes no result, so its gaps
// need no check here.
int32_t ZARN_deconvInitCheck(zarnLayerInitArgs_t *args) {
  return ZARN_deconvCheckParams(args->createParams, args->layerIdx);
}

int32_t ZARN_deconvInitSetup(zarnLayerInitArgs_t *args) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const int32_t idx = args->layerIdx;

  // One coefficient plane and one int16 bias per channel; elements of the size the process reads.
  const size_t elemSize = ZARN_layerWeightsElemBits(net) > 8 ? 2u : 1u;
  const size_t weightBytes = static_cast<size_t>(p->kernelW) * static_cast<size_t>(p->kernelH) *
                             static_cast<size_t>(p->numOutChannels) * elemSize;
  if (ZARN_devMemResolve(p->weights) == nullptr || ZARN_devMemSize(p->weights) < weightBytes) {
    ZARN_printf("ZARN algInit: deconvolution layer %d, weights buffer holds %zu bytes, %zu needed\n", idx,
                ZARN_devMemSize(p->weights), weightBytes);
    return ZARN_DECONV_ERR_OUT_CHANNELS;
  }
  const size_t biasBytes = static_cast<size_t>(p->numOutChannels) * sizeof(int16_t);
  if (ZARN_devMemResolve(p->bias) == nullptr || ZARN_devMemSize(p->bias) < biasBytes) {
    ZARN_printf("ZARN algInit: deconvolution layer %d, bias buffer holds %zu bytes, %zu needed\n", idx,
                ZARN_devMemSize(p->bias), biasBytes);
    return ZARN_DECONV_ERR_OUT_CHANNELS;
  }
  // Each channel's sums of products, its coefficients as the process reads them.
  const uint8_t *weights = static_cast<const uint8_t *>(ZARN_devMemResolve(p->weights));
  const int32_t zeroPoint = net->quantStyle == ZARN_quantStyleDynamic ? p->zeroWeightValue : 0;
  const int64_t taps = static_cast<int64_t>(p->kernelW) * p->kernelH;
  for (int64_t c = 0; c < p->numOutChannels; c++) {
    int64_t sumAbs = 0;
    for (int64_t t = 0; t < taps; t++) {
      const int64_t v = ZARN_deconvCoeff(weights, static_cast<uint32_t>(c * taps + t), static_cast<int32_t>(elemSize),
                                         net->quantStyle, zeroPoint);
      sumAbs += v < 0 ? -v : v;
    }
    const int32_t status = ZARN_checkProductSumBound("Deconvolution", idx, c, sumAbs, layer->inData[0].elemType);
    if (status != 0) {
      return status;
    }
  }
  // Sizes and pitches go into 16-bit transfer fields.
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
  if (producer == nullptr) producer = in;
  const int64_t outW = ZARN_deconvOutSize(in->dim[ZARN_DIM_W], p->strideW, p->padW, p->kernelW, p->dilationW);
  const int64_t outH = ZARN_deconvOutSize(in->dim[ZARN_DIM_H], p->strideH, p->padH, p->kernelH, p->dilationH);
  const struct {
    const char *name;
    int64_t value;
    int32_t code;
  } limits[] = {{"output width", outW, ZARN_DECONV_ERR_OUT_WIDTH},
                {"output height", outH, ZARN_DECONV_ERR_OUT_HEIGHT},
                {"input line pitch", producer->pitch[ZARN_PITCH_LINE], ZARN_STATUS_LAYER_RANGE},
                {"output line pitch", layer->outData[0].pitch[ZARN_PITCH_LINE], ZARN_STATUS_LAYER_RANGE},
                {"number of channels", p->numOutChannels, ZARN_DECONV_ERR_OUT_CHANNELS}};
  for (const auto &limit : limits) {
    if (limit.value > 0xFFFF) {
      ZARN_printf("ZARN algInit: deconvolution layer %d, %s %lld exceeds 65535\n", idx, limit.name,
                  static_cast<long long>(limit.value));
      return limit.code;
    }
  }
  return 0;
}

void ZARN_setDeconvLayerEntry(zarnLayerTypeEntry_t *entry) {
  entry->check = ZARN_deconvInitCheck;
  entry->setup = ZARN_deconvInitSetup;
}
