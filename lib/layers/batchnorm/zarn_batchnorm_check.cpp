// Batch-normalisation layer: parameter check and algInit's refusals.
#include <cstdint>

#include <cstring>

#include "zarn_batchnorm.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"
#include "zarn_quant.h"

namespace {

// Largest line pitch the 16-bit transfer fields hold; a larger input or output line pitch is
// refused with ZARN_STATUS_LAYER_RANGE.
constexpr int64_t kMaxTransferPitch = 65535;

// True when v lies in the int16_t range, -32768 to 32767. It is used for each channel's scale and
// slope factor, which reach the kernels as 16-bit arguments.
bool fitsS16(int64_t v) { return v >= INT16_MIN && v <= INT16_MAX; }


// The && returns before the size is read when the handle does not resolve, so an unresolvable
// handle fails whatever its size. A resolvable one passes only when its size reaches bytes.
bool bufferHolds(uint32_t handle, int64_t bytes) {
  return ZARN_devMemResolve(handle) != nullptr && static_cast<int64_t>(ZARN_devMemSize(handle)) >= bytes;
}

}  // namespace

// The checks run in this order and the first failure is returned, else 0. Widths and heights must
// be at least 1, the input channels must equal numChannels and enableRelu must be 0 or 1. The
// output must also be at least as wide, as high, as deep in channels and as large in images (N) as
// the input.
int32_t ZARN_batchNormCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex) {
  const sZARN_Layer_t *layer = &createParams->network.layers[layerIndex];
  const sZARN_BatchNormParams_t *p = ZARN_batchNormParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  if (in->dim[ZARN_DIM_W] < 1) {
    return ZARN_BN_ERR_IN_WIDTH;
  }
  if (in->dim[ZARN_DIM_H] < 1) {
    return ZARN_BN_ERR_IN_HEIGHT;
  }
  if (out->dim[ZARN_DIM_W] < 1) {
    return ZARN_BN_ERR_OUT_WIDTH;
  }
  if (out->dim[ZARN_DIM_H] < 1) {
    return ZARN_BN_ERR_OUT_HEIGHT;
  }
  if (in->dim[ZARN_DIM_C] != p->numChannels) {
    return ZARN_BN_ERR_CHANNELS;
  }
  // The cast turns a negative enableRelu into a large unsigned value, so this one comparison
  // refuses everything but 0 and 1.
  if (static_cast<uint32_t>(p->enableRelu) > 1u) {
    return ZARN_BN_ERR_RELU;
  }
  // The layer writes every input element: the output must hold them all.
  if (out->dim[ZARN_DIM_W] < in->dim[ZARN_DIM_W]) {
    return ZARN_BN_ERR_OUT_WIDTH;
  }
  if (out->dim[ZARN_DIM_H] < in->dim[ZARN_DIM_H]) {
    return ZARN_BN_ERR_OUT_HEIGHT;
  }
  // An output with fewer images than the input is also reported as a channel error.
  if (out->dim[ZARN_DIM_C] < p->numChannels || out->dim[ZARN_DIM_N] < in->dim[ZARN_DIM_N]) {
    return ZARN_BN_ERR_CHANNELS;
  }
  return 0;
}

// Runs the shape check, then checks the parameter buffer sizes, both line pitches and, for the
// quantised styles, each channel's scale, bias term and slope factor. Returns 0, the shape error,
// ZARN_BN_ERR_CHANNELS or ZARN_STATUS_LAYER_RANGE. Each refusal after the shape check prints the
// layer and the numbers involved.
int32_t ZARN_batchNormInitCheck(zarnLayerInitArgs_t *args) {
  const int32_t status = ZARN_batchNormCheckParams(args->createParams, args->layerIdx);
  if (status != 0) {
    return status;
  }
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const sZARN_BatchNormParams_t *p = ZARN_batchNormParams(layer);
  const int32_t li = args->layerIdx;
  const int64_t channels = p->numChannels;
  const int32_t elemBytes = ZARN_batchNormElementBytes(ZARN_layerWeightsElemBits(net));
  // The slope applies only without ReLU; the process chooses the slope kernel by the same rule.
  const bool slopeUsed = p->enableSlope == 1 && p->enableRelu == 0;

  // Scales take elemBytes each: 64 channels of 2-byte elements need 128 bytes.
  if (!bufferHolds(p->scale, channels * static_cast<int64_t>(elemBytes))) {
    ZARN_printf("ZARN algInit: layer %d, batch-norm scale buffer holds %zu bytes, %lld needed\n", li,
                ZARN_devMemSize(p->scale), static_cast<long long>(channels * static_cast<int64_t>(elemBytes)));
    return ZARN_BN_ERR_CHANNELS;
  }
  // Biases are read as int16_t, two bytes per channel, whatever the weights' element size.
  if (!bufferHolds(p->bias, channels * 2)) {
    ZARN_printf("ZARN algInit: layer %d, batch-norm bias buffer holds %zu bytes, %lld needed\n", li,
                ZARN_devMemSize(p->bias), static_cast<long long>(channels * 2));
    return ZARN_BN_ERR_CHANNELS;
  }
  // The slope buffer is checked only when the slope is used, so an unused slope handle may be
  // unresolvable.
  if (slopeUsed && !bufferHolds(p->slope, channels * static_cast<int64_t>(elemBytes))) {
    ZARN_printf("ZARN algInit: layer %d, batch-norm slope buffer holds %zu bytes, %lld needed\n", li,
                ZARN_devMemSize(p->slope), static_cast<long long>(channels * static_cast<int64_t>(elemBytes)));
    return ZARN_BN_ERR_CHANNELS;
  }

  // The transfers take 16-bit line pitches (a group input's pitch is known only when the frame arrives: the
  // process checks it again).
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, layer->inData[0].dataId);
  // The producing data's line pitch, when the network has it, takes precedence over the layer's
  // own copy; the set-up makes the same choice.
  const int64_t inPitch = producer != nullptr ? producer->pitch[ZARN_PITCH_LINE] : layer->inData[0].pitch[ZARN_PITCH_LINE];
  const int64_t outPitch = layer->outData[0].pitch[ZARN_PITCH_LINE];
  if (inPitch > kMaxTransferPitch || outPitch > kMaxTransferPitch) {
    ZARN_printf("ZARN algInit: layer %d, batch-norm line pitches %lld (input) and %lld (output) do not fit 16 bits\n",
                li, static_cast<long long>(inPitch), static_cast<long long>(outPitch));
    return ZARN_STATUS_LAYER_RANGE;
  }

  // Style 0 has no accelerator path: its values never reach the kernels' 16-bit arguments.
  if (net->quantStyle == ZARN_quantStyleFixed) {
    return 0;
  }
  const uint8_t *scales = static_cast<const uint8_t *>(ZARN_devMemResolve(p->scale));
  const uint8_t *biases = static_cast<const uint8_t *>(ZARN_devMemResolve(p->bias));
  const uint8_t *slopes = slopeUsed ? static_cast<const uint8_t *>(ZARN_devMemResolve(p->slope)) : nullptr;
  // The bias terms with the Q the network gives the input now (the process checks them again with the Q that
  // arrives with each frame).
  const int32_t inQ = producer != nullptr ? producer->dataQ : layer->inData[0].dataQ;
  // This is the same bias factor the set-up computes, formed in 64 bits. With inQ 4, weightsQ 6
  // and biasQ 3 it gives 24 / 3 = 8.
  const int64_t biasFactor = net->quantStyle == ZARN_quantStyleDynamic
                                 ? static_cast<int64_t>(inQ) * p->weightsQ / ZARN_divisorOrOne(p->biasQ)
                                 : 1;
  // Checks each channel in turn and returns at the first channel out of range.
  for (int32_t c = 0; c < p->numChannels; c++) {
    const int64_t scale = ZARN_batchNormScaleValue(p, net->quantStyle, ZARN_batchNormElement(scales, c, elemBytes));
    if (!fitsS16(scale)) {
      ZARN_printf("ZARN algInit: layer %d, batch-norm channel %d: scale %lld does not fit 16 bits\n", li, c,
                  static_cast<long long>(scale));
      return ZARN_STATUS_LAYER_RANGE;
    }
    int16_t bias;
    // The int16_t bias is read through memcpy, so the buffer needs no 2-byte alignment.
    std::memcpy(&bias, biases + 2 * static_cast<size_t>(c), sizeof(bias));
    int32_t term = 0;
    // ZARN_batchNormBiasTerm prints its own message on refusal, so none is printed here.
    if (ZARN_batchNormBiasTerm(li, c, net->quantStyle, bias, biasFactor, inQ, scale, &term) != 0) {
      return ZARN_STATUS_LAYER_RANGE;
    }
    // slopes is non-null only when slopeUsed, so this test also skips the slope check without a
    // slope.
    if (slopes != nullptr) {
      const int64_t factor =
          ZARN_batchNormSlopeFactor(p, net->quantStyle, ZARN_batchNormElement(slopes, c, elemBytes));
      if (!fitsS16(factor)) {
        ZARN_printf("ZARN algInit: layer %d, batch-norm channel %d: slope factor %lld does not fit 16 bits\n", li, c,
                    static_cast<long long>(factor));
        return ZARN_STATUS_LAYER_RANGE;
      }
    }
  }
  return 0;
}
