// Inner-product layer: parameter check and the set-up step of algInit.
#include <cstring>

#include "zarn_innerproduct.h"

#include "zarn_accbound.h"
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
  const int32_t status = ZARN_innerProductCheckParams(args->createParams, args->layerIdx);
  if (status != 0) {
    return status;
  }
  // Styles 0 and 10 read signed-byte coefficients: a two-byte element would lose its upper byte.
  const sZARN_Network_t *net = &args->createParams->network;
  if (net->weightsElemSize == 2 && net->quantStyle != ZARN_quantStyleDynamic) {
    ZARN_printf("ZARN algInit: inner product layer %d: two-byte coefficients in quantisation style %d, whose "
                "coefficients are signed bytes\n",
                args->layerIdx, net->quantStyle);
    return ZARN_STATUS_UNSUPPORTED;
  }
  return 0;
}

namespace {

// The accumulator rule of styles 1 and 10 with the coefficients and biases of the file and the Q the network
// gives the input now (the process checks the bias terms again with the Q each frame brings).
int32_t checkSums(const sZARN_Network_t *net, int32_t layerIdx, const sZARN_InnerProductParams_t *p, size_t numIn,
                  size_t numOut) {
  if (net->quantStyle == ZARN_quantStyleFixed || numIn == 0 || numOut == 0) {
    return 0;
  }
  const sZARN_Layer_t *layer = &net->layers[layerIdx];
  const uint8_t *weights = static_cast<const uint8_t *>(ZARN_devMemResolve(p->weights));
  const int64_t maxIn = ZARN_maxInputMagnitude(layer->inData[0].elemType);
  const int32_t zeroPoint = net->quantStyle == ZARN_quantStyleDynamic ? p->zeroWeightValue : 0;
  for (size_t j = 0; j < numOut; j++) {
    int64_t sumAbs = 0;
    for (size_t i = 0; i < numIn; i++) {
      const int64_t v = ZARN_innerProductCoefValue(weights, j * numIn + i, static_cast<uint32_t>(net->weightsElemSize),
                                                   net->quantStyle, zeroPoint);
      sumAbs += v < 0 ? -v : v;
    }
    if (sumAbs * maxIn >= ZARN_IP_SUM_LIMIT) {
      ZARN_printf("Inner product layer %d: output %zu can sum to %lld, beyond the 32-bit accumulators' range of "
                  "%lld\n",
                  layerIdx, j, static_cast<long long>(sumAbs * maxIn), static_cast<long long>(ZARN_IP_SUM_LIMIT));
      return ZARN_STATUS_LAYER_RANGE;
    }
  }
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, layer->inData[0].dataId);
  zarnIpBlockParams_t bp;
  std::memset(&bp, 0, sizeof(bp));
  bp.quantStyle = net->quantStyle;
  bp.inQ = (producer != nullptr ? producer : &layer->inData[0])->dataQ;
  bp.biasFactor = ZARN_innerProductBiasFactor(net->quantStyle, bp.inQ, p->weightsQ, p->biasQ);
  return ZARN_innerProductCheckBiasTerms(layerIdx, &bp, static_cast<const int16_t *>(ZARN_devMemResolve(p->bias)),
                                         static_cast<uint32_t>(numOut)) != 0
             ? ZARN_STATUS_LAYER_RANGE
             : 0;
}

}  // namespace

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
  return checkSums(net, args->layerIdx, p, numIn, numOut);
}
