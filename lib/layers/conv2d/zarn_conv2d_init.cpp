// Convolution layer: its steps in algAlloc and algInit.
#include "zarn_conv2d_init.h"

#include <cstring>

#include "zarn_accbound.h"
#include "zarn_bufplan.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_coeffs.h"
#include "zarn_conv2d_plan.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"

namespace {

// The plan uses the output's height and width, the sizes of both scratch records and the network's
// block factor; it returns nonzero when the layer cannot be planned.
int32_t planLayer(const sZARN_CreateParams_t *cp, int32_t layerIdx, const sZARN_MemRec_t memRecs[],
                  zarnConv2dBlockParams_t *plan) {
  const sZARN_Layer_t *layer = &cp->network.layers[layerIdx];
  const sZARN_DataParams_t *out = &layer->outData[0];
  return ZARN_conv2dBlockProps(ZARN_convParams(layer), plan, static_cast<uint16_t>(out->dim[ZARN_DIM_H]),
                               static_cast<uint16_t>(out->dim[ZARN_DIM_W]),
                               static_cast<uint32_t>(memRecs[ZARN_REC_SCRATCH1].size),
                               static_cast<uint32_t>(memRecs[ZARN_REC_SCRATCH2].size),
                               static_cast<uint16_t>(cp->network.convBlockFactor));
}

}  // namespace

int32_t ZARN_convAlloc(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  zarnConv2dBlockParams_t plan;
  if (planLayer(createParams, layerIdx, memRecs, &plan) != 0) {
    // A failed plan is zeroed so sizing can still go on; the check in algInit reports the layer.
    std::memset(&plan, 0, sizeof(plan));
  }
  return ZARN_allocConvWithPlan(createParams, layerIdx, memRecs, &plan);
}

namespace {

// The layer's sums of products, channel by channel, under the accumulators' one rule; the coefficients as the
// kernels read them.
int32_t checkSumRange(const sZARN_Network_t *net, int32_t layerIdx, const sZARN_ConvParams_t *p) {
  const sZARN_Layer_t *layer = &net->layers[layerIdx];
  const uint8_t *weights = static_cast<const uint8_t *>(ZARN_devMemResolve(p->weights));
  // Without weights or with no groups there is nothing to bound, and 0 is returned.
  if (weights == nullptr || p->numGroups < 1) {
    return 0;
  }
  // Taps of one output channel. For example, 32 input channels in 1 group with a 3x3 kernel give
  // 288.
  const int64_t perOut = static_cast<int64_t>(p->numInChannels / p->numGroups) * p->kernelW * p->kernelH;
  for (int64_t o = 0; o < p->numOutChannels; o++) {
    int64_t sumAbs = 0;
    for (int64_t i = 0; i < perOut; i++) {
      // The coefficients of output channel o are the perOut values starting at o x perOut.
      const int64_t v = ZARN_conv2dCoeffValue(weights, static_cast<uint32_t>(o * perOut + i), net->weightsElemSize,
                                              net->quantStyle, p->zeroWeightValue);
      // The sum of magnitudes bounds any product sum of this channel; the first channel out of
      // range ends the check with its status.
      sumAbs += v < 0 ? -v : v;
    }
    const int32_t status =
        ZARN_checkProductSumBound("Convolution", layerIdx, o, sumAbs, layer->inData[0].elemType);
    if (status != 0) {
      return status;
    }
  }
  return 0;
}

}  // namespace

int32_t ZARN_convInitPlan(zarnLayerInitArgs_t *args) {
  // The plan is written straight into the layer's context, where later set-up steps read it.
  const int32_t status = planLayer(args->createParams, args->layerIdx, args->memRecs, &args->ctx->conv.blockParams);
  if (status == 0) {
    return 0;
  }
  // The planner runs first; a layer the check refuses keeps the check's code.
  const int32_t check = ZARN_convCheckParams(args->createParams, args->layerIdx);
  return check != 0 ? check : status;
}

int32_t ZARN_convInitCheck(zarnLayerInitArgs_t *args) {
  return ZARN_convCheckParams(args->createParams, args->layerIdx);
}

int32_t ZARN_convInitEdgeCheck(zarnLayerInitArgs_t *args) {
  // The taps read the input's border where the padding (and a stride offset's later start) takes them past the
  // planes' edges: that border must hold zeros of the producer's layout, never another line's, channel's or
  // image's values.
  const sZARN_Layer_t *layer = &args->createParams->network.layers[args->layerIdx];
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const int32_t inW = layer->inData[0].dim[ZARN_DIM_W];
  const int32_t inH = layer->inData[0].dim[ZARN_DIM_H];
  // Example: width 10, pad 1, 3-wide kernel, dilation 1, stride 1, no stride offset, and a convW
  // of 10. Then firstCol is -1 and lastCol is -1 + 9 + 2 = 10, so the reaches are 1 column on each
  // side.
  const int64_t convW = ZARN_convOutSize(inW, p->padW, p->kernelW, p->dilationW, p->strideW);
  const int64_t convH = ZARN_convOutSize(inH, p->padH, p->kernelH, p->dilationH, p->strideH);
  // With the stride-offset flag set, the first tap starts stride - 1 columns later, which shrinks
  // the left reach and may raise the right one.
  const int64_t firstCol = -static_cast<int64_t>(p->padW) + (layer->strideOffsetFlag != 0 ? p->strideW - 1 : 0);
  const int64_t firstLine = -static_cast<int64_t>(p->padH) + (layer->strideOffsetFlag != 0 ? p->strideH - 1 : 0);
  const int64_t lastCol = firstCol + (convW - 1) * p->strideW + static_cast<int64_t>(p->kernelW - 1) * p->dilationW;
  const int64_t lastLine = firstLine + (convH - 1) * p->strideH + static_cast<int64_t>(p->kernelH - 1) * p->dilationH;
  // The check bounds every term by the 4-wide border and the 9-tap kernel span, so each reach fits 32 bits.
  const zarnEdgeReach_t reach = {static_cast<int32_t>(-firstCol), static_cast<int32_t>(lastCol - (inW - 1)),
                                 static_cast<int32_t>(-firstLine), static_cast<int32_t>(lastLine - (inH - 1))};
  return ZARN_checkEdgeReadsFitGaps(args->createParams, args->layerIdx, 0, "convolution", "padding", &reach);
}

namespace {

int32_t setupLayer(zarnLayerInitArgs_t *args, int32_t storeCoeffs) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  zarnLayerContext_t *ctx = args->ctx;

  // Biases are read as one int16 per output channel.
  const size_t biasBytes = static_cast<size_t>(p->numOutChannels) * sizeof(int16_t);
  // A missing or short bias buffer is refused before anything is carved. For example, 64 output
  // channels need 128 bytes.
  if (ZARN_devMemResolve(p->bias) == nullptr || ZARN_devMemSize(p->bias) < biasBytes) {
    ZARN_printf("ZARN algInit: convolution layer %d, bias buffer holds %zu bytes, %zu needed\n", args->layerIdx,
                ZARN_devMemSize(p->bias), biasBytes);
    return ZARN_CONV_ERR_OUT_CHANNELS;
  }
  // Order matters: carve the parameter buffers, pack the coefficients, check the sums, set the
  // counts, then reserve the work block.
  int32_t status = ZARN_convCarveParamBufs(args);
  if (status != 0) {
    return status;
  }
  const sZARN_DataParams_t *out = &layer->outData[0];
  status = ZARN_conv2dPrepareCoeffs(ctx, p, static_cast<uint16_t>(out->dim[ZARN_DIM_H]),
                                    static_cast<uint16_t>(out->dim[ZARN_DIM_W]),
                                    static_cast<uint32_t>(args->memRecs[ZARN_REC_SCRATCH1].size),
                                    static_cast<uint32_t>(args->memRecs[ZARN_REC_SCRATCH2].size), net->quantStyle,
                                    static_cast<uint16_t>(net->convBlockFactor), net->weightsElemSize, storeCoeffs);
  if (status != 0) {
    return status;
  }
  status = checkSumRange(net, args->layerIdx, p);
  if (status != 0) {
    return status;
  }
  // Operation counts per output pixel: dense taps of every output channel, and the packed entries.
  const zarnConv2dBlockParams_t *plan = &ctx->conv.blockParams;
  const int64_t groups = p->numGroups;
  const int64_t outT = static_cast<int64_t>(plan->numOutChs) * groups;
  // Every input channel's taps for each output channel of the padded groups. For example, 32
  // channels, 3x3, 64 outputs and 1 group give 18,432. It is clamped to INT32_MAX.
  const int64_t dense = static_cast<int64_t>(p->numInChannels) * p->kernelW * p->kernelH * outT / groups;
  ctx->denseMacsPerPixel = dense > INT32_MAX ? INT32_MAX : static_cast<int32_t>(dense);
  // The last group's groupCoeffEnd, read after ZARN_conv2dPrepareCoeffs has run.
  ctx->nonZeroMacsPerPixel = ctx->conv.groupCoeffEnd[groups - 1];
  return ZARN_convReserveWorkBuf(args);
}

}  // namespace

int32_t ZARN_convInitSetup(zarnLayerInitArgs_t *args) { return setupLayer(args, 1); }

// The same steps with storeCoeffs 0.
int32_t ZARN_convInitSetupCountsOnly(zarnLayerInitArgs_t *args) { return setupLayer(args, 0); }

void ZARN_setConvLayerEntry(zarnLayerTypeEntry_t *entry) {
  entry->alloc = ZARN_convAlloc;
  entry->plan = ZARN_convInitPlan;
  entry->outSize = ZARN_initSizeConv;
  entry->check = ZARN_convInitCheck;
  entry->groupCheck = ZARN_convInitEdgeCheck;
  entry->setup = ZARN_convInitSetup;
  // The entry leaves the process function unset, and it holds the full set-up rather than the
  // counts-only one.
  entry->placesOutput = 1;
}
