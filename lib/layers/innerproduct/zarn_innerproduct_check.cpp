// Inner-product layer: parameter check and the set-up step of algInit.
#include "zarn_innerproduct.h"

#include "zarn_devmem.h"
#include "zarn_printf.h"

int32_t ZARN_innerProductCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex) {
  if (createParams == nullptr || layerIndex < 0 || layerIndex >= ZARN_MAX_LAYERS) {
    return ZARN_IP_ERR_IN_NODES;
  }
  const sZARN_Network_t *net = &createParams->network;
  const sZARN_Layer_t *layer = &net->layers[layerIndex];
  const sZARN_InnerProductParams_t *p = ZARN_innerProductParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const int64_t inNodes = static_cast<int64_t>(in->dim[ZARN_DIM_C]) * in->dim[ZARN_DIM_H] * in->dim[ZARN_DIM_W];
  // A signed output (element type 1) counts once, any other twice.
  const int64_t k = ZARN_isSignedElem(out->elemType) ? 1 : 2;

  // The conditions in their documented order; the first that fails decides. Products are 64-bit.
  if (inNodes <= 0) return ZARN_IP_ERR_IN_NODES;
  if (p->numInNodes > 65536 || p->numInNodes != inNodes) return ZARN_IP_ERR_IN_NODES;
  if (k * p->numInNodes * static_cast<int64_t>(p->numOutNodes) > 67108864) return ZARN_IP_ERR_IN_NODES;
  if (in->dim[ZARN_DIM_C] != 1 || in->dim[ZARN_DIM_H] != 1) return ZARN_IP_ERR_IN_NODES;
  if (out->dim[ZARN_DIM_W] != p->numOutNodes || p->numOutNodes > 16384) return ZARN_IP_ERR_OUT_NODES;
  const int64_t shift = static_cast<int64_t>(p->weightsQ) + p->inDataQ - p->outDataQ;
  if (shift < 0) return ZARN_IP_ERR_OUT_Q;

  // Further conditions, after the ones above so that every layer they refuse keeps its code.
  // Counts: no negative vectors or outputs; every vector has an output image to go to.
  if (in->dim[ZARN_DIM_N] < 0) return ZARN_IP_ERR_IN_NODES;
  if (p->numOutNodes < 0 || out->dim[ZARN_DIM_N] < in->dim[ZARN_DIM_N]) return ZARN_IP_ERR_OUT_NODES;
  // Coefficients of one or two bytes.
  if (net->weightsElemSize != 1 && net->weightsElemSize != 2) {
    ZARN_printf("ZARN inner product: layer %d, weightsElemSize %d is neither 1 nor 2\n", layerIndex,
                net->weightsElemSize);
    return ZARN_IP_ERR_IN_NODES;
  }
  // A fixed-point rescaling shift beyond 31 bits would discard the whole sum.
  if (net->quantStyle == ZARN_quantStyleFixed && shift > 31) return ZARN_IP_ERR_OUT_Q;
  return 0;
}

int32_t ZARN_innerProductInitCheck(zarnLayerInitArgs_t *args) {
  return ZARN_innerProductCheckParams(args->createParams, args->layerIdx);
}

int32_t ZARN_innerProductInitSetup(zarnLayerInitArgs_t *args) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_InnerProductParams_t *p = ZARN_innerProductParams(&net->layers[args->layerIdx]);
  const size_t numOut = static_cast<size_t>(p->numOutNodes > 0 ? p->numOutNodes : 0);
  const size_t numIn = static_cast<size_t>(p->numInNodes > 0 ? p->numInNodes : 0);
  const size_t coefBytes = numOut * numIn * static_cast<size_t>(net->weightsElemSize);
  const size_t biasBytes = numOut * sizeof(int16_t);
  if (coefBytes > 0 && (ZARN_devMemResolve(p->weights) == nullptr || ZARN_devMemSize(p->weights) < coefBytes)) {
    ZARN_printf("ZARN algInit: inner product layer %d, weights buffer holds %zu bytes, %zu needed\n", args->layerIdx,
                ZARN_devMemSize(p->weights), coefBytes);
    return ZARN_IP_ERR_OUT_NODES;
  }
  if (biasBytes > 0 && (ZARN_devMemResolve(p->bias) == nullptr || ZARN_devMemSize(p->bias) < biasBytes)) {
    ZARN_printf("ZARN algInit: inner product layer %d, bias buffer holds %zu bytes, %zu needed\n", args->layerIdx,
                ZARN_devMemSize(p->bias), biasBytes);
    return ZARN_IP_ERR_OUT_NODES;
  }
  return 0;
}
