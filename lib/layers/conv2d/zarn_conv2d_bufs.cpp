// Convolution layer: the sizing of its output, its share of the parameter record and its work block, from the
// block plan.
#include <cstdint>

#include "zarn_arith.h"
#include "zarn_bufplan.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_init.h"
#include "zarn_conv2d_plan.h"
#include "zarn_printf.h"

namespace {

// The layer's parts of record 6 (g groups): the counts, the coefficients, and the offsets, these only for
// the coefficient form the layer is really packed in (the routing of the convolution).
struct ParamShare {
  uint64_t counts;
  uint64_t coeffs;
  uint64_t offsets;
};

ParamShare paramShare(const sZARN_Network_t *net, const int32_t *words, const zarnConv2dBlockParams_t *plan,
                      uint64_t g) {
  const uint64_t outT = static_cast<uint64_t>(plan->numOutChs) * g;
  const uint64_t inT = static_cast<uint64_t>(plan->numInChs) * g;
  const uint64_t kw = ZARN_planDim(words[ZARN_CONV_W_KERNEL_W]);
  const uint64_t kh = ZARN_planDim(words[ZARN_CONV_W_KERNEL_H]);
  const uint64_t wes = ZARN_planDim(net->weightsElemSize);
  const uint64_t x = ZARN_conv2dDenseForm(reinterpret_cast<const sZARN_ConvParams_t *>(words))
                         ? 8
                         : ZARN_roundUp(8 * kw * kh * outT * inT, 8192);
  return ParamShare{64 * g + 2 * outT * inT / g, 4 * wes * outT * inT * kw * kh / g, x / g};
}

}  // namespace

int32_t ZARN_allocConvWithPlan(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[],
                               const zarnConv2dBlockParams_t *plan) {
  sZARN_Network_t *net = &cp->network;
  sZARN_Layer_t *layer = &net->layers[layerIdx];
  sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t *words = layer->layerParams.words;
  const int32_t groups = words[ZARN_CONV_W_NUM_GROUPS];
  if (groups <= 0 || groups > ZARN_CONV_MAX_GROUPS) {
    ZARN_printf("ZARN algAlloc: layer %d, numGroups %d is outside 1 to %d\n", layerIdx, groups,
                ZARN_CONV_MAX_GROUPS);
    return ZARN_CONV_ERR_IN_CHANNELS;
  }
  const uint64_t g = static_cast<uint64_t>(groups);
  const uint64_t outT = static_cast<uint64_t>(plan->numOutChs) * g;
  const uint64_t obw = plan->outBlkWidth;
  const uint64_t obh = plan->outBlkHeight;
  const uint64_t w = ZARN_planDim(out->dim[ZARN_DIM_W]);
  const uint64_t h = ZARN_planDim(out->dim[ZARN_DIM_H]);
  const uint64_t wr = (obw == 0 || w < obw) ? obw : ZARN_roundUp(w, obw);
  const uint64_t hr = (obh == 0 || h < obh) ? obh : ZARN_roundUp(h, obh);
  const uint64_t paddedLine = ZARN_roundUp(wr, 32) + 8;
  const uint64_t paddedLines = ZARN_roundUp(hr, 32) + 8;

  // Padded pitches unless every reader is an inner-product layer.
  const bool paddedReader = ZARN_planPaddedReader(net, out->dataId) != 0;
  const uint64_t line = paddedReader ? paddedLine : w;
  const uint64_t chan = paddedReader ? paddedLines * paddedLine : w * h;
  int32_t status = ZARN_planStorePitch(&out->pitch[ZARN_PITCH_LINE], line, layerIdx, "line pitch");
  if (status == 0) {
    status = ZARN_planStorePitch(&out->pitch[ZARN_PITCH_CHANNEL], chan, layerIdx, "channel pitch");
  }
  if (status != 0) {
    return status;
  }
  const uint64_t des = ZARN_planDim(net->dataElemSize);
  // One image of the output, sized for the planned channels; the layer writes every batch item, one image
  // pitch apart.
  const uint64_t size = paddedLine * paddedLines * outT * des;

  const ParamShare share = paramShare(net, words, plan, g);
  const uint64_t params = share.counts + 384 + share.coeffs + share.offsets;
  status = ZARN_planGrowRecord(&memRecs[ZARN_REC_PARAMS], params, layerIdx);
  if (status != 0) {
    return status;
  }
  uint64_t work = 128;
  if (plan->numProcItrs >= 2 && des != 0) {
    work = size * plan->numProcItrs / des * static_cast<uint64_t>(static_cast<uint16_t>(net->convBlockFactor));
  }
  status = ZARN_planGrowRecord(&memRecs[ZARN_REC_ARENA], work + 128, layerIdx);
  if (status != 0) {
    return status;
  }
  // The reservation records the image pitch the layer writes at: its C channel pitches (the buffer keeps
  // the planner's rounded-up channel count).
  return ZARN_planReuseAndReserve(cp, layerIdx, memRecs, size * ZARN_planBatchItems(out));
}

int32_t ZARN_initSizeConv(zarnLayerInitArgs_t *args, uint32_t *size) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const uint64_t outT = static_cast<uint64_t>(args->ctx->conv.blockParams.numOutChs) *
                        ZARN_planDim(layer->layerParams.words[ZARN_CONV_W_NUM_GROUPS]);
  const uint64_t line = ZARN_planDim(out->pitch[ZARN_PITCH_LINE]);
  const uint64_t chan = ZARN_planDim(out->pitch[ZARN_PITCH_CHANNEL]);
  const uint64_t planes = outT * ZARN_planBatchItems(out);
  uint64_t elems = chan * planes;
  // The layer writes every plane 4 lines and 4 columns in. Unpadded pitches (an output only inner-product
  // layers read, or none) leave no border for that, so the last plane runs past planes x channel pitch: the
  // buffer then ends where the last written element does.
  const uint64_t h = ZARN_planDim(out->dim[ZARN_DIM_H]), w = ZARN_planDim(out->dim[ZARN_DIM_W]);
  if (planes > 0 && h > 0 && w > 0) {
    const uint64_t written = ZARN_BUF_BORDER * line + ZARN_BUF_BORDER + (planes - 1) * chan + (h - 1) * line + w;
    elems = written > elems ? written : elems;
  }
  return ZARN_planSize32(elems * ZARN_planDim(net->dataElemSize), size, args->layerIdx);
}

int32_t ZARN_convCarveParamBufs(zarnLayerInitArgs_t *args) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const int32_t *words = layer->layerParams.words;
  const int32_t groups = words[ZARN_CONV_W_NUM_GROUPS];
  if (groups <= 0 || groups > ZARN_CONV_MAX_GROUPS) {
    ZARN_printf("ZARN algInit: layer %d, numGroups %d is outside 1 to %d\n", args->layerIdx, groups,
                ZARN_CONV_MAX_GROUPS);
    return ZARN_CONV_ERR_IN_CHANNELS;
  }
  const ParamShare share = paramShare(net, words, &args->ctx->conv.blockParams, static_cast<uint64_t>(groups));
  uint8_t *count = nullptr, *coeff = nullptr, *offset = nullptr;
  int32_t status = ZARN_planCarve(args, ZARN_REC_PARAMS, args->paramsOffset, share.counts, &count);
  if (status == 0) {
    status = ZARN_planCarve(args, ZARN_REC_PARAMS, args->paramsOffset, share.coeffs, &coeff);
  }
  if (status == 0) {
    status = ZARN_planCarve(args, ZARN_REC_PARAMS, args->paramsOffset, share.offsets, &offset);
  }
  if (status != 0) {
    return status;
  }
  args->ctx->conv.countBuf = reinterpret_cast<uint16_t *>(count);
  args->ctx->conv.coeffBuf = coeff;
  args->ctx->conv.offsetBuf = reinterpret_cast<uint16_t *>(offset);
  return 0;
}

int32_t ZARN_convReserveWorkBuf(zarnLayerInitArgs_t *args) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const zarnConv2dBlockParams_t *plan = &args->ctx->conv.blockParams;
  uint64_t bytes = 128;
  if (plan->numProcItrs >= 2) {
    const uint64_t outT = static_cast<uint64_t>(plan->numOutChs) * ZARN_planDim(layer->layerParams.words[ZARN_CONV_W_NUM_GROUPS]);
    bytes = plan->numProcItrs * outT * (ZARN_planDim(out->dim[ZARN_DIM_W]) + 8) * (ZARN_planDim(out->dim[ZARN_DIM_H]) + 8) *
            ZARN_planDim(net->convBlockFactor);
  }
  return ZARN_planCarve(args, ZARN_REC_ARENA, args->arenaOffset, bytes, &args->ctx->conv.workBuf);
}
