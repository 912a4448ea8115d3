// Convolution layer: parameter check, run once per layer by algInit.
#include "zarn_conv2d_check.h"

#include "zarn_conv2d_dw.h"
#include "zarn_conv2d_plan.h"
#include "zarn_printf.h"

int32_t ZARN_convOutSize(int32_t inSize, int32_t pad, int32_t kernel, int32_t dilation, int32_t stride) {
  if (stride <= 0) {
    return 0;
  }
  const int64_t span = static_cast<int64_t>(inSize) + 2 * static_cast<int64_t>(pad) -
                       (static_cast<int64_t>(kernel) - 1) * dilation - 1;
  if (span < 0) {
    return 0;
  }
  const int64_t out = span / stride + 1;
  return out > INT32_MAX ? INT32_MAX : static_cast<int32_t>(out);
}

// (k - 1) x dilation + 1 compared as an unsigned 32-bit value, as the hardware limit is stated.
static bool kernelSpanTooLarge(int32_t kernel, int32_t dilation) {
  const uint32_t span = static_cast<uint32_t>(kernel - 1) * static_cast<uint32_t>(dilation) + 1u;
  return span > 9u;
}

int32_t ZARN_convCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex) {
  if (createParams == nullptr || layerIndex < 0 || layerIndex >= ZARN_MAX_LAYERS) {
    return ZARN_CONV_ERR_IN_WIDTH;
  }
  const sZARN_Network_t *net = &createParams->network;
  const sZARN_Layer_t *layer = &net->layers[layerIndex];
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t inW = in->dim[ZARN_DIM_W];
  const int32_t inH = in->dim[ZARN_DIM_H];
  const int32_t outW = out->dim[ZARN_DIM_W];
  const int32_t outH = out->dim[ZARN_DIM_H];
  const bool pooling = (p->enablePooling == 1);

  // The conditions in their documented order; the first that fails decides.
  if (inW <= 0) return ZARN_CONV_ERR_IN_WIDTH;
  if (inH <= 0) return ZARN_CONV_ERR_IN_HEIGHT;
  if (outW <= 0) return ZARN_CONV_ERR_OUT_WIDTH;
  if (outH <= 0) return ZARN_CONV_ERR_OUT_HEIGHT;
  if (p->numInChannels > 2048 || p->numInChannels != in->dim[ZARN_DIM_C]) return ZARN_CONV_ERR_IN_CHANNELS;
  if (static_cast<uint32_t>(p->kernelType) > 1u) return ZARN_CONV_ERR_KERNEL_TYPE;
  if (p->numOutChannels != out->dim[ZARN_DIM_C] || p->numOutChannels > 2048) return ZARN_CONV_ERR_OUT_CHANNELS;
  if (kernelSpanTooLarge(p->kernelW, p->dilationW) || p->kernelW <= 0) return ZARN_CONV_ERR_KERNEL_W;
  if (kernelSpanTooLarge(p->kernelH, p->dilationH) || p->kernelH <= 0) return ZARN_CONV_ERR_KERNEL_H;
  if (static_cast<uint32_t>(p->strideW - 1) > 1u) return ZARN_CONV_ERR_STRIDE_W;
  if (static_cast<uint32_t>(p->strideH - 1) > 3u) return ZARN_CONV_ERR_STRIDE_H;
  if (net->quantStyle == ZARN_quantStyleFixed &&
      static_cast<int32_t>(static_cast<uint32_t>(p->weightsQ) + static_cast<uint32_t>(p->inDataQ) -
                           static_cast<uint32_t>(p->outDataQ)) < 0) {
    return ZARN_CONV_ERR_OUT_Q;
  }
  if (pooling) {
    if (static_cast<uint32_t>(p->poolParams.poolingType) > 1u) return ZARN_CONV_ERR_POOL_TYPE;
    if (p->poolParams.kernelW != 2) return ZARN_CONV_ERR_POOL_KERNEL_W;
    if (p->poolParams.kernelH != 2) return ZARN_CONV_ERR_POOL_KERNEL_H;
    if (p->poolParams.strideW != 2) return ZARN_CONV_ERR_POOL_STRIDE_W;
    if (p->poolParams.strideH != 2) return ZARN_CONV_ERR_POOL_STRIDE_H;
  }

  // Further conditions, after the ones above so that every layer they refuse keeps its code.
  // Channel groups: positive and dividing both channel counts, with at least one channel per group.
  if (p->numGroups <= 0 || p->numInChannels <= 0 || p->numInChannels % p->numGroups != 0) {
    return ZARN_CONV_ERR_IN_CHANNELS;
  }
  if (p->numOutChannels <= 0 || p->numOutChannels % p->numGroups != 0) return ZARN_CONV_ERR_OUT_CHANNELS;
  // Pads and taps must stay within the 4-wide border of the input buffer.
  if (p->padW < 0 || p->padW > ZARN_BUF_BORDER || p->dilationW < 0) return ZARN_CONV_ERR_KERNEL_W;
  if (p->padH < 0 || p->padH > ZARN_BUF_BORDER || p->dilationH < 0) return ZARN_CONV_ERR_KERNEL_H;
  // The output record must hold what the layer writes (halved, rounding down, with fused pooling).
  const int32_t convW = ZARN_convOutSize(inW, p->padW, p->kernelW, p->dilationW, p->strideW);
  const int32_t convH = ZARN_convOutSize(inH, p->padH, p->kernelH, p->dilationH, p->strideH);
  if (convW <= 0 || outW < (pooling ? convW / 2 : convW)) return ZARN_CONV_ERR_OUT_WIDTH;
  if (convH <= 0 || outH < (pooling ? convH / 2 : convH)) return ZARN_CONV_ERR_OUT_HEIGHT;
  // Starting strideW - 1 columns and strideH - 1 lines later must not read beyond the input's border.
  if (layer->strideOffsetFlag != 0) {
    const int64_t lastCol = (ZARN_BUF_BORDER - p->padW) + (p->strideW - 1) +
                            static_cast<int64_t>(convW - 1) * p->strideW +
                            static_cast<int64_t>(p->kernelW - 1) * p->dilationW;
    const int64_t lastLine = (ZARN_BUF_BORDER - p->padH) + (p->strideH - 1) +
                             static_cast<int64_t>(convH - 1) * p->strideH +
                             static_cast<int64_t>(p->kernelH - 1) * p->dilationH;
    if (lastCol >= static_cast<int64_t>(inW) + 2 * ZARN_BUF_BORDER) return ZARN_CONV_ERR_STRIDE_W;
    if (lastLine >= static_cast<int64_t>(inH) + 2 * ZARN_BUF_BORDER) return ZARN_CONV_ERR_STRIDE_H;
  }
  // A fixed-point rescaling shift beyond 31 bits would discard the whole sum.
  if (net->quantStyle == ZARN_quantStyleFixed) {
    const int64_t shift = static_cast<int64_t>(p->weightsQ) + p->inDataQ - p->outDataQ;
    if (shift > 31) {
      ZARN_printf("Convolution layer %d: weightsQ %d + inDataQ %d - outDataQ %d gives a rescaling shift of %lld, "
                  "more than 31 bits\n",
                  layerIndex, p->weightsQ, p->inDataQ, p->outDataQ, static_cast<long long>(shift));
    }
    if (shift < 0 || shift > 31) return ZARN_CONV_ERR_OUT_Q;
  }
  // A depthwise layer too wide for a block of one row is computed by the tiled engine, which can take it only
  // in the shapes its dense kernels compute.
  if (ZARN_conv2dSelectPath(p) == ZARN_conv2dPathDepthwise && !ZARN_conv2dDwRowFits(p, convW) &&
      !ZARN_conv2dDwTiledShape(p)) {
    ZARN_printf("Convolution layer %d: depthwise layer of %d result columns is too wide for the local buffers "
                "with a %dx%d kernel and strides %d, %d\n",
                layerIndex, convW, p->kernelW, p->kernelH, p->strideW, p->strideH);
    return ZARN_CONV_ERR_IN_WIDTH;
  }
  return 0;
}
