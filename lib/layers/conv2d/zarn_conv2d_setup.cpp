// Convolution layer: the per-call set-up shared by the engine, the depthwise path and the reference build.
#include "zarn_conv2d_setup.h"

#include <cstring>

#include "zarn_conv2d_check.h"
#include "zarn_conv2d_dw.h"
#include "zarn_conv2d_plan.h"
#include "zarn_quant.h"

int32_t ZARN_convSetupCall(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                           uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnConvSizes_t *sizes) {
  (void)inPtrs;
  sZARN_CreateParams_t *cp = algObj->createParams;
  sZARN_Network_t *net = &cp->network;
  sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  // The input's pitches and Q are the producer's; a tensor without a producer keeps its own record.
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
  if (producer == nullptr) {
    producer = in;
  }

  std::memset(sizes, 0, sizeof(*sizes));
  sizes->inWidth = in->dim[ZARN_DIM_W];
  sizes->inHeight = in->dim[ZARN_DIM_H];
  sizes->inLinePitch = producer->pitch[ZARN_PITCH_LINE];
  sizes->convW = ZARN_convOutSize(in->dim[ZARN_DIM_W], p->padW, p->kernelW, p->dilationW, p->strideW);
  sizes->convH = ZARN_convOutSize(in->dim[ZARN_DIM_H], p->padH, p->kernelH, p->dilationH, p->strideH);
  sizes->outLinePitch = out->pitch[ZARN_PITCH_LINE];
  sizes->pooledLinePitch = out->pitch[ZARN_PITCH_LINE];
  sizes->inChPitch = producer->pitch[ZARN_PITCH_CHANNEL];
  sizes->outChPitch = out->pitch[ZARN_PITCH_CHANNEL];
  sizes->pooledChPitch = out->pitch[ZARN_PITCH_CHANNEL];
  sizes->inElemType = ZARN_isSignedElem(in->elemType) ? ZARN_DT_INT8 : ZARN_DT_UINT8;
  sizes->inImagePitch = ZARN_inputImagePitch(net, in);
  sizes->outImagePitch = ZARN_outputImagePitch(out);
  sizes->batchCount = in->dim[ZARN_DIM_N];
  sizes->bytesPerWeight = (layer->weightsElemBits + 7) / 8;
  sizes->path = ZARN_conv2dSelectPath(p);
  // A depthwise layer too wide for a block of one row goes to the tiled engine, whose dense kernels compute
  // it with the same coefficient form (the check refuses such layers of any other shape).
  if (sizes->path == ZARN_conv2dPathDepthwise && !ZARN_conv2dDwRowFits(p, sizes->convW)) {
    sizes->path = ZARN_conv2dPathDense;
  }
  sizes->packedSize = ZARN_conv2dDenseForm(p) ? 2 : sizes->bytesPerWeight;

  // 1. Output clearing when buffers are reused freely.
  if (cp->bufReuseMode == 2 && outPtrs != nullptr && outPtrs[0] != nullptr && p->numOutChannels > 0 &&
      sizes->outChPitch > 0) {
    std::memset(outPtrs[0], 0, static_cast<size_t>(p->numOutChannels) * static_cast<size_t>(sizes->outChPitch));
  }

  // 2. Quantisation set-up by the network's style.
  sizes->quantStyle = net->quantStyle;
  if (net->quantStyle == ZARN_quantStyleFixed) {
    sizes->inQ = p->inDataQ;
    sizes->shift = static_cast<int32_t>(static_cast<uint32_t>(p->weightsQ) + static_cast<uint32_t>(p->inDataQ) -
                                        static_cast<uint32_t>(p->outDataQ));
    sizes->outScale = 1;
    // The bias is rounded by a shift of 8 after this factor: 256 leaves it whole, as the reference adds it.
    sizes->biasScale.factor = 256;
    sizes->zeroValue = 0;
    return 0;
  }
  const int32_t inQ = producer->dataQ;
  sizes->inQ = inQ;
  p->inDataQ = inQ;
  if (net->quantStyle == ZARN_quantStyleP2Dynamic) {
    sizes->biasScale.pow2 = 1;
    sizes->biasScale.inQ = inQ;
  } else if (net->quantStyle == ZARN_quantStyleDynamic) {
    // The factor exact in 64 bits (|inQ x weightsQ| < 2^62).
    const int64_t product = static_cast<int64_t>(inQ) * static_cast<int64_t>(p->weightsQ);
    sizes->biasScale.factor = product / ZARN_divisorOrOne(p->biasQ);
    sizes->zeroValue = p->zeroWeightValue;
  }
  int32_t multiplier = 1;
  int32_t shift = 16;
  const int32_t margin = cp->qRangeMarginPct;
  if (p->enableRelu == 1) {
    ZARN_outScaleByStyleU8(net->quantStyle, static_cast<uint32_t>(out->maxVal), &multiplier, &shift, margin);
  } else {
    ZARN_outScaleByStyleS8(net->quantStyle, out->minVal, out->maxVal, &multiplier, &shift, margin);
  }
  sizes->outScale = multiplier;
  sizes->shift = shift;
  return 0;
}

void ZARN_convInputSpan(const sZARN_Layer_t *layer, const zarnConvSizes_t *sizes, int64_t images, int64_t channels,
                        int64_t *first, int64_t *end) {
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const int64_t linePitch = sizes->inLinePitch;
  const int64_t chPitch = sizes->inChPitch;
  int64_t readFirst = (ZARN_BUF_BORDER - p->padW) + static_cast<int64_t>(ZARN_BUF_BORDER - p->padH) * linePitch;
  if (layer->strideOffsetFlag != 0) {
    readFirst += (p->strideW - 1) + static_cast<int64_t>(p->strideH - 1) * linePitch;
  }
  *first = readFirst < 0 ? readFirst : 0;
  if (images < 1 || channels < 1) {
    *end = 0;
    return;
  }
  const int64_t convW = sizes->convW > 0 ? sizes->convW : 0;
  const int64_t convH = sizes->convH > 0 ? sizes->convH : 0;
  // The last image starts at the producer's image pitch, which may hold more channels than this call reads.
  const int64_t lastImage = ZARN_imageOffset(sizes->inImagePitch, images - 1);
  const int64_t readLast = readFirst + lastImage + (channels - 1) * chPitch +
                           ((convH - 1) * p->strideH + static_cast<int64_t>(p->kernelH - 1) * p->dilationH) * linePitch +
                           (convW - 1) * p->strideW + static_cast<int64_t>(p->kernelW - 1) * p->dilationW;
  const int64_t tensorEnd = lastImage + channels * chPitch;
  *end = readLast + 1 > tensorEnd ? readLast + 1 : tensorEnd;
}

int32_t ZARN_convBiasTermsFit(const sZARN_Layer_t *layer, const zarnConvSizes_t *sizes, int32_t layerIndex) {
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  return ZARN_checkBiasBuffer("convolution", layerIndex, &sizes->biasScale, p->bias, p->numOutChannels) == 0;
}
