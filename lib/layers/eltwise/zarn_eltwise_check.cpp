// Element-wise layer: parameter check, run once per layer by algInit.
#include "zarn_eltwise_check.h"

#include "zarn_eltwise_setup.h"
#include "zarn_printf.h"

namespace {

// Widest input and output the layer moves: padded line pitches stay within the transfers' 16-bit steps.
constexpr int32_t kMaxWidth = 65504;
constexpr int32_t kMaxHeight = 65535;

} // namespace

int32_t ZARN_eltWiseCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex) {
  if (createParams == nullptr || layerIndex < 0 || layerIndex >= ZARN_MAX_LAYERS) {
    return ZARN_ELTWISE_ERR_IN_WIDTH;
  }
  const sZARN_Layer_t *layer = &createParams->network.layers[layerIndex];
  const sZARN_EltWiseParams_t *p = ZARN_eltWiseParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];

  // The conditions in their documented order; the first that fails decides.
  if (in->dim[ZARN_DIM_W] <= 0) return ZARN_ELTWISE_ERR_IN_WIDTH;
  if (in->dim[ZARN_DIM_H] <= 0) return ZARN_ELTWISE_ERR_IN_HEIGHT;
  if (out->dim[ZARN_DIM_W] <= 0) return ZARN_ELTWISE_ERR_OUT_WIDTH;
  if (out->dim[ZARN_DIM_H] <= 0) return ZARN_ELTWISE_ERR_OUT_HEIGHT;
  if (static_cast<uint32_t>(p->eltWiseType) > 2u) return ZARN_ELTWISE_ERR_TYPE;
  if (out->dim[ZARN_DIM_C] != p->numChannels) return ZARN_ELTWISE_ERR_CHANNELS;
  if (p->numInData > ZARN_ELTWISE_MAX_INPUTS) return ZARN_ELTWISE_ERR_INPUTS;

  // Further conditions, after the ones above so that every layer they refuse keeps its code.
  // Inputs: not negative, each one a buffer of the layer.
  if (p->numInData < 0 || p->numInData > layer->numInBufs) return ZARN_ELTWISE_ERR_INPUTS;
  // Every input holds what the layer reads of it: input 0's width and height, numChannels channels and
  // input 0's images.
  for (int32_t k = 0; k < p->numInData; k++) {
    const sZARN_DataParams_t *ink = &layer->inData[k];
    if (ink->dim[ZARN_DIM_W] != in->dim[ZARN_DIM_W]) return ZARN_ELTWISE_ERR_IN_WIDTH;
    if (ink->dim[ZARN_DIM_H] != in->dim[ZARN_DIM_H]) return ZARN_ELTWISE_ERR_IN_HEIGHT;
    if (ink->dim[ZARN_DIM_C] < p->numChannels || ink->dim[ZARN_DIM_N] < in->dim[ZARN_DIM_N]) {
      return ZARN_ELTWISE_ERR_CHANNELS;
    }
  }
  // The output holds what the layer writes.
  if (out->dim[ZARN_DIM_W] < in->dim[ZARN_DIM_W] || out->dim[ZARN_DIM_W] > kMaxWidth) return ZARN_ELTWISE_ERR_OUT_WIDTH;
  if (out->dim[ZARN_DIM_H] < in->dim[ZARN_DIM_H] || out->dim[ZARN_DIM_H] > kMaxHeight) return ZARN_ELTWISE_ERR_OUT_HEIGHT;
  if (p->numChannels < 0 || p->numChannels > 65535 || out->dim[ZARN_DIM_N] < in->dim[ZARN_DIM_N]) {
    return ZARN_ELTWISE_ERR_CHANNELS;
  }
  // Sizes the block plan holds.
  if (in->dim[ZARN_DIM_W] > kMaxWidth) return ZARN_ELTWISE_ERR_IN_WIDTH;
  if (in->dim[ZARN_DIM_H] > kMaxHeight) return ZARN_ELTWISE_ERR_IN_HEIGHT;
  return 0;
}

int32_t ZARN_eltWiseInitCheck(zarnLayerInitArgs_t *args) {
  const int32_t status = ZARN_eltWiseCheckParams(args->createParams, args->layerIdx);
  if (status != 0) {
    return status;
  }
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const sZARN_EltWiseParams_t *p = ZARN_eltWiseParams(layer);
  const int32_t n = ZARN_eltWiseInputs(p);
  int32_t inQ[ZARN_ELTWISE_MAX_INPUTS] = {0, 0};
  for (int32_t k = 0; k < n; k++) {
    const sZARN_DataParams_t *producer = ZARN_getDataParams(net, layer->inData[k].dataId);
    inQ[k] = net->quantStyle == ZARN_quantStyleFixed ? p->inDataQ[k]
                                                     : (producer != nullptr ? producer->dataQ : layer->inData[k].dataQ);
  }
  zarnEltWiseFactors_t factors;
  if (ZARN_eltWiseFactors(net->quantStyle, ZARN_eltWiseOp(p->eltWiseType), n, inQ, p->outDataQ, &factors) == 0) {
    ZARN_printf("Eltwise layer %d: input Qs %d and %d (style %d) give %s the kernels cannot hold exactly\n",
                args->layerIdx, inQ[0], n > 1 ? inQ[1] : 0, net->quantStyle,
                net->quantStyle == ZARN_quantStyleFixed ? "input shifts" : "scale factors");
    return ZARN_ELTWISE_ERR_INPUTS;
  }
  return 0;
}
