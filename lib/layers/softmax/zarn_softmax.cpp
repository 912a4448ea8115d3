// Soft-max layer: host computation of 8-bit probabilities.
#include "zarn_softmax.h"

#include <cmath>
#include <cstring>

#include "zarn_printf.h"
#include "zarn_quant.h"


float ZARN_softmaxScale(sZARN_Layer_t *layer, int32_t quantStyle, int32_t producerQ) {
  sZARN_SoftMaxParams_t prm;
  memcpy(&prm, layer->layerParams.bytes, sizeof(prm));

  float num = 1.0f;
  float div = 1.0f;
  if (quantStyle == ZARN_quantStyleFixed) {
    div = ldexpf(1.0f, prm.inDataQ);
    prm.outDataQ = 8;
  } else {
    const int32_t e = producerQ;
    sZARN_DataParams_t *out0 = &layer->outData[0];
    prm.inDataQ = e;
    prm.outDataQ = e;
    out0->dataQ = e;
    out0->minVal = 0;
    out0->maxVal = 255;
    if (quantStyle == ZARN_quantStyleP2Dynamic) {
      // A style-10 Q counts fraction bits and may be negative or large: the step 2^-Q is formed directly. Held
      // to [-127, 150], where it stays finite: beyond, the rows come out the same (a step of 2^127 already
      // sends every score below the row's maximum to 0, and 2^-150 is 0 in single precision).
      prm.outDataQ = 8;
      const int32_t q = e < -127 ? -127 : (e > 150 ? 150 : e);
      num = ldexpf(1.0f, -q);
    } else if (quantStyle == ZARN_quantStyleDynamic) {
      num = 255.0f;
      div = (float)e;
    }
  }
  // A Q that gives no usable divisor (0, or a power of two beyond the float range) counts as 1.
  if (div == 0.0f || !std::isfinite(div)) {
    div = 1.0f;
  }
  float scale = num / div;
  if (!std::isfinite(scale)) {
    scale = num;
  }

  memcpy(layer->layerParams.bytes, &prm, sizeof(prm));
  return scale;
}

// exp(x) in double precision, rounded to single precision.
static inline float ZARN_softmaxExp(float x) {
  return (float)std::exp((double)x);
}

void ZARN_softmaxRows(const uint8_t *in, int64_t inRowPitch, int32_t inSigned, int32_t numRows, int32_t width,
                      float scale, uint8_t *out, int64_t outRowPitch) {
  for (int32_t r = 0; r < numRows; r++) {
    const uint8_t *row = in + ZARN_imageOffset(inRowPitch, r);
    uint8_t *orow = out + ZARN_imageOffset(outRowPitch, r);
    if (width <= 0) {
      ZARN_printf("-------Max Index %4d : %3d -------", 0, 0);
      continue;
    }

    int32_t m = inSigned ? (int32_t)(int8_t)row[0] : (int32_t)row[0];
    for (int32_t k = 1; k < width; k++) {
      const int32_t x = inSigned ? (int32_t)(int8_t)row[k] : (int32_t)row[k];
      if (x > m) {
        m = x;
      }
    }

    float total = 0.0f;
    for (int32_t k = 0; k < width; k++) {
      const int32_t x = inSigned ? (int32_t)(int8_t)row[k] : (int32_t)row[k];
      total += ZARN_softmaxExp(scale * (float)(x - m));
    }

    int32_t best = 0;
    float bestP = 0.0f;
    for (int32_t k = 0; k < width; k++) {
      const int32_t x = inSigned ? (int32_t)(int8_t)row[k] : (int32_t)row[k];
      const float p = ZARN_softmaxExp(scale * (float)(x - m)) / total;
      int32_t v = ZARN_truncToInt32(p * 255.0f);
      if (v < 0) {
        v = 0;
      } else if (v > 255) {
        v = 255;
      }
      orow[k] = (uint8_t)v;
      // The later of equal probabilities wins.
      if (k == 0 || p >= bestP) {
        best = k;
        bestP = p;
      }
    }
    ZARN_printf("-------Max Index %4d : %3d -------", best, (int)orow[best]);
  }
}

int32_t ZARN_softmaxCheck(const sZARN_Layer_t *layer, int32_t layerIdx) {
  const sZARN_DataParams_t *in0 = &layer->inData[0];
  const sZARN_DataParams_t *out0 = &layer->outData[0];
  if (in0->dim[ZARN_DIM_C] != 1 || in0->dim[ZARN_DIM_H] != 1) {
    return ZARN_STATUS_SOFTMAX_CHANNELS;
  }
  // Row r of the output lies one image pitch after row r-1: the output needs as many images as the input has
  // rows, each at least as wide as a row.
  // These refusals share the channel-count code: each prints its own line first, naming the tensor and what
  // is too small.
  const int32_t rows = (int32_t)(uint16_t)in0->dim[ZARN_DIM_N];
  if (out0->dim[ZARN_DIM_N] < rows) {
    ZARN_printf("Softmax layer %d: output 0 (data id %d) is too small for its rows: it has %d images (dim[0]), "
                "fewer than the %d rows of input 0 (data id %d)\n",
                layerIdx, out0->dataId, out0->dim[ZARN_DIM_N], rows, in0->dataId);
    return ZARN_STATUS_SOFTMAX_CHANNELS;
  }
  if (out0->dim[ZARN_DIM_W] < in0->dim[ZARN_DIM_W] || in0->dim[ZARN_DIM_W] < 0) {
    ZARN_printf("Softmax layer %d: output 0 (data id %d) is too small for its rows: its width %d (dim[3]) cannot "
                "hold the rows of %d of input 0 (data id %d)\n",
                layerIdx, out0->dataId, out0->dim[ZARN_DIM_W], in0->dim[ZARN_DIM_W], in0->dataId);
    return ZARN_STATUS_SOFTMAX_CHANNELS;
  }
  if (rows > 0 && out0->dim[ZARN_DIM_C] < 1) {
    ZARN_printf("Softmax layer %d: output 0 (data id %d) is too small for its rows: it has %d channels (dim[1]), "
                "no room for the %d rows of input 0 (data id %d)\n",
                layerIdx, out0->dataId, out0->dim[ZARN_DIM_C], rows, in0->dataId);
    return ZARN_STATUS_SOFTMAX_CHANNELS;
  }
  return ZARN_STATUS_OK;
}

int32_t ZARN_softmaxInitCheck(zarnLayerInitArgs_t *args) {
  return ZARN_softmaxCheck(&args->createParams->network.layers[args->layerIdx], args->layerIdx);
}

int32_t ZARN_softmaxProcess(zarnAlgObj_t *algHandle, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)layerCtx;
  (void)scratch;
  sZARN_CreateParams_t *cp = algHandle->createParams;
  sZARN_Network_t *net = &cp->network;
  const sZARN_DataParams_t *in0 = &layer->inData[0];
  sZARN_DataParams_t *out0 = &layer->outData[0];

  if (inPtrs[0] == nullptr || outPtrs[0] == nullptr) {
    ZARN_printf("Softmax layer: input 0 (data id %d) or output 0 (data id %d) has no buffer\n", in0->dataId,
                out0->dataId);
    return 1;
  }

  const int64_t outImagePitch = ZARN_outputImagePitch(out0);
  if (cp->bufReuseMode == 2 && out0->dim[ZARN_DIM_N] > 0 && outImagePitch > 0) {
    memset(outPtrs[0], 0, (size_t)ZARN_imageOffset(outImagePitch, out0->dim[ZARN_DIM_N]));
  }

  // The input's line pitch is that of the record that produces it; without a producer, the layer's own input
  // record stands in.
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in0->dataId);
  if (producer == nullptr) {
    producer = in0;
  }
  const float scale = ZARN_softmaxScale(layer, net->quantStyle, producer->dataQ);

  const uint32_t inLinePitch = (uint16_t)producer->pitch[ZARN_PITCH_LINE];
  const uint8_t *inRows = inPtrs[0] + 4u * inLinePitch + 4u;
  uint8_t *outRows = outPtrs[0] + (ptrdiff_t)4 * out0->pitch[ZARN_PITCH_LINE] + 4;
  const int32_t numRows = (int32_t)(uint16_t)in0->dim[ZARN_DIM_N];

  // Row r is image r of the input, at its producer's image pitch, and image r of the output.
  ZARN_softmaxRows(inRows, ZARN_inputImagePitch(net, in0), ZARN_isSignedElem(in0->elemType), numRows,
                   in0->dim[ZARN_DIM_W], scale, outRows, outImagePitch);
  return 1;
}
