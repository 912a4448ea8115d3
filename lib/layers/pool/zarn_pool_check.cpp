// Pooling layer: parameter check, run once per layer by algInit.
#include "zarn_pool_check.h"

#include "zarn_arith.h"
#include "zarn_pool_setup.h"
#include "zarn_printf.h"

namespace {

// Global pooling writes one byte per channel, side by side from the first valid element of each output
// image (image k at the output's image pitch); every image of the input needs an output image that holds
// its channels.
bool globalOutputHolds(const sZARN_DataParams_t *in, const sZARN_DataParams_t *out) {
  const int64_t images = in->dim[ZARN_DIM_N] > 1 ? in->dim[ZARN_DIM_N] : 1;
  const int64_t channels = in->dim[ZARN_DIM_C] > 0 ? in->dim[ZARN_DIM_C] : 0;
  const int64_t outImages = out->dim[ZARN_DIM_N] > 1 ? out->dim[ZARN_DIM_N] : 1;
  const int64_t linePitch = out->pitch[ZARN_PITCH_LINE];
  const int64_t imagePitch = ZARN_poolingOutImagePitch(out);
  if (linePitch <= 0 || imagePitch <= 0 || images > outImages) {
    return false;
  }
  return ZARN_BUF_BORDER * linePitch + ZARN_BUF_BORDER + channels <= imagePitch;
}

}  // namespace

int32_t ZARN_poolingCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex) {
  if (createParams == nullptr || layerIndex < 0 || layerIndex >= ZARN_MAX_LAYERS) {
    return ZARN_POOL_ERR_IN_WIDTH;
  }
  const sZARN_Layer_t *layer = &createParams->network.layers[layerIndex];
  const sZARN_PoolingParams_t *p = ZARN_poolingParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t inW = in->dim[ZARN_DIM_W];
  const int32_t inH = in->dim[ZARN_DIM_H];

  // The conditions in their documented order; the first that fails decides.
  if (inW <= 0) return ZARN_POOL_ERR_IN_WIDTH;
  if (inH <= 0) return ZARN_POOL_ERR_IN_HEIGHT;
  if (p->poolingType == 1 && static_cast<int64_t>(inW) * inH > 4096) return ZARN_POOL_ERR_IN_SIZE;
  if (p->kernelW == 0 && p->kernelH == 0) {
    // Global pooling. Further conditions, so that every layer refused above keeps its code.
    if (static_cast<uint32_t>(p->poolingType) > 1u) return ZARN_POOL_ERR_TYPE;
    if (inW > ZARN_POOL_MAX_EXTENT) return ZARN_POOL_ERR_IN_WIDTH;
    if (inH > ZARN_POOL_MAX_EXTENT) return ZARN_POOL_ERR_IN_HEIGHT;
    if (!globalOutputHolds(in, out)) return ZARN_POOL_ERR_CHANNELS;
    return 0;
  }
  if (out->dim[ZARN_DIM_W] <= 0) return ZARN_POOL_ERR_OUT_WIDTH;
  if (out->dim[ZARN_DIM_H] <= 0) return ZARN_POOL_ERR_OUT_HEIGHT;
  if (static_cast<uint32_t>(p->poolingType) > 1u) return ZARN_POOL_ERR_TYPE;
  if (p->numChannels != out->dim[ZARN_DIM_C]) return ZARN_POOL_ERR_CHANNELS;
  if (static_cast<uint32_t>(p->kernelW) > 9u) return ZARN_POOL_ERR_KERNEL_W;
  if (static_cast<uint32_t>(p->kernelH) > 9u) return ZARN_POOL_ERR_KERNEL_H;
  if (p->strideW != 1 && p->strideW != 2) return ZARN_POOL_ERR_STRIDE_W;
  if (p->strideH != 1 && p->strideH != 2 && p->strideH != 4) return ZARN_POOL_ERR_STRIDE_H;

  // Further conditions, after the ones above so that every layer they refuse keeps its code.
  // A window needs both dimensions (an average of an empty window has no scale).
  if (p->kernelW == 0) return ZARN_POOL_ERR_KERNEL_W;
  if (p->kernelH == 0) return ZARN_POOL_ERR_KERNEL_H;
  // Pads reach into the input's border, which is 4 wide.
  if (static_cast<uint32_t>(p->padW) > ZARN_BUF_BORDER) return ZARN_POOL_ERR_KERNEL_W;
  if (static_cast<uint32_t>(p->padH) > ZARN_BUF_BORDER) return ZARN_POOL_ERR_KERNEL_H;
  // Every channel of every image is pooled into a channel of the same index.
  if (in->dim[ZARN_DIM_C] != out->dim[ZARN_DIM_C]) return ZARN_POOL_ERR_CHANNELS;
  if (in->dim[ZARN_DIM_N] > (out->dim[ZARN_DIM_N] > 1 ? out->dim[ZARN_DIM_N] : 1)) return ZARN_POOL_ERR_CHANNELS;
  // The output holds ceil(W / strideW) x ceil(H / strideH) results per channel.
  const int64_t outCols = ZARN_ceilDiv<int64_t>(inW, p->strideW);
  const int64_t outRows = ZARN_ceilDiv<int64_t>(inH, p->strideH);
  if (out->dim[ZARN_DIM_W] < outCols) return ZARN_POOL_ERR_OUT_WIDTH;
  if (out->dim[ZARN_DIM_H] < outRows) return ZARN_POOL_ERR_OUT_HEIGHT;
  // The last window must end within the input's border (4 columns right of, and 4 lines below, the valid
  // region).
  if ((outCols - 1) * p->strideW + p->kernelW - p->padW > static_cast<int64_t>(inW) + ZARN_BUF_BORDER) {
    return ZARN_POOL_ERR_KERNEL_W;
  }
  if ((outRows - 1) * p->strideH + p->kernelH - p->padH > static_cast<int64_t>(inH) + ZARN_BUF_BORDER) {
    return ZARN_POOL_ERR_KERNEL_H;
  }
  if (inW > ZARN_POOL_MAX_EXTENT) return ZARN_POOL_ERR_IN_WIDTH;
  if (inH > ZARN_POOL_MAX_EXTENT) return ZARN_POOL_ERR_IN_HEIGHT;
  return 0;
}

int32_t ZARN_poolingInitCheck(zarnLayerInitArgs_t *args) {
  const int32_t status = ZARN_poolingCheckParams(args->createParams, args->layerIdx);
  const sZARN_CreateParams_t *cp = args->createParams;
  const sZARN_DataParams_t *in = &cp->network.layers[args->layerIdx].inData[0];
  if (status == ZARN_POOL_ERR_IN_SIZE) {
    // A global average's multiplier 4096 / area is 0 beyond 4096 values: every output would be 0.
    ZARN_printf("ZARN algInit: pooling layer %d: average over an input of %d x %d = %lld values; at most 4096 "
                "(the multiplier 4096 / area is 0 beyond)\n",
                args->layerIdx, in->dim[ZARN_DIM_W], in->dim[ZARN_DIM_H],
                static_cast<long long>(in->dim[ZARN_DIM_W]) * in->dim[ZARN_DIM_H]);
  }
  // The width and height codes also stand for extents of 0 and less, which need no line of their own.
  if (status == ZARN_POOL_ERR_IN_WIDTH && in->dim[ZARN_DIM_W] > ZARN_POOL_MAX_EXTENT) {
    ZARN_printf("ZARN algInit: pooling layer %d: input width %d is more than %d columns\n", args->layerIdx,
                in->dim[ZARN_DIM_W], ZARN_POOL_MAX_EXTENT);
  }
  if (status == ZARN_POOL_ERR_IN_HEIGHT && in->dim[ZARN_DIM_H] > ZARN_POOL_MAX_EXTENT) {
    ZARN_printf("ZARN algInit: pooling layer %d: input height %d is more than %d lines\n", args->layerIdx,
                in->dim[ZARN_DIM_H], ZARN_POOL_MAX_EXTENT);
  }
  if (status != 0) {
    return status;
  }
  const sZARN_Layer_t *layer = &cp->network.layers[args->layerIdx];
  const sZARN_PoolingParams_t *p = ZARN_poolingParams(layer);
  const bool windowedAverage = p->poolingType == 1 && !(p->kernelW == 0 && p->kernelH == 0);
  // Style 1 folds 4096 / area and the output multiplier into one 16-bit factor (style 10 shifts instead).
  if (windowedAverage && cp->network.quantStyle == ZARN_quantStyleDynamic) {
    // The kernel's 16-bit multiplier must hold (4096 / area) x the output multiplier for some range.
    int32_t scaleMin = 0, scaleMax = 0;
    const uint32_t areaFactor = 4096u / static_cast<uint32_t>(p->kernelW * p->kernelH);
    if (ZARN_poolingAvgScaleRange(layer->inData[0].elemType, 0, 0, areaFactor, cp->qRangeMarginPct, &scaleMin,
                                  &scaleMax) != 0) {
      ZARN_printf("ZARN algInit: pooling layer %d, qRangeMarginPct %d leaves the average no output scale whose "
                  "multiplier fits 16 bits\n",
                  args->layerIdx, cp->qRangeMarginPct);
      return ZARN_STATUS_LAYER_RANGE;
    }
  }
  return 0;
}

int32_t ZARN_poolingInitEdgeCheck(zarnLayerInitArgs_t *args) {
  const sZARN_CreateParams_t *cp = args->createParams;
  const sZARN_Layer_t *layer = &cp->network.layers[args->layerIdx];
  const sZARN_PoolingParams_t *p = ZARN_poolingParams(layer);
  if (p->kernelW == 0 && p->kernelH == 0) {
    return 0;
  }
  // The windows start pad columns and lines before each plane and the last ends past its far edges, in the
  // input's border: that border must hold zeros of the producer's layout, never another line's, channel's or
  // image's values.
  const sZARN_DataParams_t *in = &layer->inData[0];
  const int32_t inW = in->dim[ZARN_DIM_W];
  const int32_t inH = in->dim[ZARN_DIM_H];
  const int64_t lastCol = (ZARN_ceilDiv<int64_t>(inW, p->strideW) - 1) * p->strideW + p->kernelW - p->padW;
  const int64_t lastLine = (ZARN_ceilDiv<int64_t>(inH, p->strideH) - 1) * p->strideH + p->kernelH - p->padH;
  // The check bounds both by the input's 4-wide border.
  const zarnEdgeReach_t reach = {p->padW, static_cast<int32_t>(lastCol - inW), p->padH,
                                 static_cast<int32_t>(lastLine - inH)};
  return ZARN_checkEdgeReadsFitGaps(cp, args->layerIdx, 0, "pooling", "window", &reach);
}
