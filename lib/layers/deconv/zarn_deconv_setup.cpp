// Deconvolution layer: per-call set-up, coefficient and bias rules, and the phase geometry.
#include "zarn_deconv_setup.h"

#include <cstring>

#include "zarn_conv2d_coeffs.h"
#include "zarn_quant.h"

// In 64 bits so large strides or kernels cannot overflow; for example in 8, stride 2, pad 1,
// kernel 4, dilation 1 gives 7 x 2 - 2 + 3 x 1 + 1 = 16.
int64_t ZARN_deconvOutSize(int32_t inSize, int32_t stride, int32_t pad, int32_t kernel, int32_t dilation) {
  return (static_cast<int64_t>(inSize) - 1) * stride - 2 * static_cast<int64_t>(pad) +
         (static_cast<int64_t>(kernel) - 1) * dilation + 1;
}

void ZARN_deconvReadSizes(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, zarnDeconvSizes_t *sizes) {
  sZARN_CreateParams_t *cp = algObj->createParams;
  sZARN_Network_t *net = &cp->network;
  sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  // The input's pitches and Q are the producer's; a tensor without a producer keeps its own record.
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
  // Falling back to the layer's own input record means a missing producer still yields pitches and
  // a Q rather than a null read.
  if (producer == nullptr) producer = in;

  // Zeroing first leaves every field the code below does not set at 0.
  std::memset(sizes, 0, sizeof(*sizes));
  sizes->inW = in->dim[ZARN_DIM_W];
  sizes->inH = in->dim[ZARN_DIM_H];
  // A negative plane count reads as 0 planes, so loops over N do nothing.
  sizes->N = in->dim[ZARN_DIM_N] > 0 ? in->dim[ZARN_DIM_N] : 0;
  sizes->outW = static_cast<int32_t>(ZARN_deconvOutSize(sizes->inW, p->strideW, p->padW, p->kernelW, p->dilationW));
  sizes->outH = static_cast<int32_t>(ZARN_deconvOutSize(sizes->inH, p->strideH, p->padH, p->kernelH, p->dilationH));
  sizes->inLinePitch = producer->pitch[ZARN_PITCH_LINE];
  sizes->inChPitch = producer->pitch[ZARN_PITCH_CHANNEL];
  sizes->outLinePitch = out->pitch[ZARN_PITCH_LINE];
  sizes->outChPitch = out->pitch[ZARN_PITCH_CHANNEL];
  sizes->inImagePitch = ZARN_inputImagePitch(net, in);
  sizes->outImagePitch = ZARN_outputImagePitch(out);
  // Element types are reduced to the two 8-bit kinds, whatever the recorded type.
  sizes->inElemType = ZARN_isSignedElem(in->elemType) ? ZARN_DT_INT8 : ZARN_DT_UINT8;
  sizes->outElemType = ZARN_isSignedElem(out->elemType) ? ZARN_DT_INT8 : ZARN_DT_UINT8;
  sizes->quantStyle = net->quantStyle;
  // Weights wider than 8 bits are read as 2-byte elements, anything else as 1 byte.
  sizes->coefElemSize = layer->weightsElemBits > 8 ? 2 : 1;
  // The range held on entry is kept so a later step can compare against or requantise from it.
  sizes->entryMin = out->minVal;
  sizes->entryMax = out->maxVal;

  // Style 0: the factor, zero point and scale are not used.
  std::memset(&sizes->biasScale, 0, sizeof(sizes->biasScale));
  sizes->biasScale.factor = 1;
  sizes->zeroPoint = 0;
  sizes->outMultiplier = 1;
  sizes->outShift = 16;
  // Dynamic styles only: this overwrites the layer's inDataQ with the producer's Q, a change the
  // layer keeps after the call.
  if (net->quantStyle != ZARN_quantStyleFixed) {
    const int32_t inQ = producer->dataQ;
    p->inDataQ = inQ;
    if (net->quantStyle == ZARN_quantStyleP2Dynamic) {
      sizes->biasScale.pow2 = 1;
      sizes->biasScale.inQ = inQ;
    } else if (net->quantStyle == ZARN_quantStyleDynamic) {
      // The factor exact in 64 bits (|inQ x weightsQ| < 2^62).
      const int64_t product = static_cast<int64_t>(inQ) * static_cast<int64_t>(p->weightsQ);
      // Integer division truncates; for example inQ 64, weightsQ 128 and biasQ 32 give 8192 / 32 =
      // 256.
      sizes->biasScale.factor = product / ZARN_divisorOrOne(p->biasQ);
      sizes->zeroPoint = p->zeroWeightValue;
    }
    int32_t multiplier = 1;
    int32_t shift = 16;
    // A signed output's scale is derived from both ends of its range, an unsigned output's from
    // its maximum only.
    if (sizes->outElemType == ZARN_DT_INT8) {
      ZARN_outScaleByStyleS8(net->quantStyle, out->minVal, out->maxVal, &multiplier, &shift, cp->qRangeMarginPct);
    } else {
      ZARN_outScaleByStyleU8(net->quantStyle, static_cast<uint32_t>(out->maxVal), &multiplier, &shift,
                             cp->qRangeMarginPct);
    }
    sizes->outMultiplier = multiplier;
    sizes->outShift = shift;
  }
  // Read after the possible overwrite above, so the fixed style keeps the layer's own inDataQ and
  // the dynamic styles get the producer's.
  sizes->inQ = p->inDataQ;
  // Summed as unsigned so the arithmetic wraps instead of overflowing a signed type; for example 7
  // + 4 - 5 = 6.
  sizes->fixedShift = static_cast<int32_t>(static_cast<uint32_t>(p->weightsQ) + static_cast<uint32_t>(p->inDataQ) -
                                           static_cast<uint32_t>(p->outDataQ));
}

void ZARN_deconvSetupCall(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                          zarnDeconvSizes_t *sizes) {
  ZARN_deconvReadSizes(algObj, layer, sizes);
  const sZARN_CreateParams_t *cp = algObj->createParams;
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  // Clearing is skipped without a first output pointer, without output channels or with a zero
  // channel pitch; it covers numOutChannels channel pitches from the buffer's start.
  if (cp->bufReuseMode == 2 && outPtrs != nullptr && outPtrs[0] != nullptr && p->numOutChannels > 0 &&
      sizes->outChPitch > 0) {
    std::memset(outPtrs[0], 0, static_cast<size_t>(p->numOutChannels) * static_cast<size_t>(sizes->outChPitch));
  }
}

int16_t ZARN_deconvCoeff(const uint8_t *weights, uint32_t idx, int32_t elemSize, int32_t quantStyle,
                         int32_t zeroPoint) {
  // Both paths call this one wrapper, so the reference and the accelerator read every stored
  // coefficient by the same rule.
  return ZARN_conv2dCoeffValue(weights, idx, elemSize, quantStyle, zeroPoint);
}

int32_t ZARN_deconvBiasValue(int16_t bias, const zarnBiasScale_t *scale) {
  int32_t term = 0;
  ZARN_biasTermScaled(scale, bias, &term);
  return term;
}

int32_t ZARN_deconvBiasTermsFit(const sZARN_Layer_t *layer, const zarnDeconvSizes_t *sizes, int32_t layerIndex) {
  // The fixed style has no scaled bias terms, so nothing can overflow and the check passes.
  if (sizes->quantStyle == ZARN_quantStyleFixed) return 1;
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  // ZARN_checkBiasBuffer reports success as 0, which is turned into this function's 1.
  return ZARN_checkBiasBuffer("deconvolution", layerIndex, &sizes->biasScale, p->bias, p->numOutChannels) == 0;
}

namespace {

// One direction of the phases. Output position 2x + q of a block reads block positions x + off + t for taps
// t < count, tap t being kernel position first - 2t: the kernel positions with the parity of q + pad, largest
// first, and off = (q + 3 pad - first) / 2, from the block's origin pad positions before its data.
void phaseAxis(int32_t kernel, int32_t pad, int32_t q, int32_t *count, int32_t *first, int32_t *off) {
  // Output parity q meets the kernel taps whose parity equals (q + pad) mod 2.
  const int32_t parity = (q + pad) & 1;
  int32_t top = kernel - 1;
  // Steps down to the largest tap of the wanted parity; for example kernel 4, pad 1, q 1 wants
  // even taps, so top goes from 3 to 2.
  if ((top & 1) != parity) top--;
  // A 1-tap kernel asking for the odd parity ends at -1: that phase has no taps (count 0).
  if (top < 0) {
    *count = 0;
    *first = 0;
    *off = 0;
    return;
  }
  *count = top / 2 + 1;
  *first = top;
  *off = (q + 3 * pad - top) / 2;
}

}  // namespace

void ZARN_deconvPhases(int32_t kernelW, int32_t kernelH, int32_t padW, int32_t padH, zarnDeconvPhases_t *phases) {
  std::memset(phases, 0, sizeof(*phases));
  // The block's line pitch and row count are 17 positions plus pad on each side.
  phases->blockPitch = 2 * padW + 17;
  phases->blockRows = 2 * padH + 17;
  // Reach starts at 16 and only grows when a phase reads beyond it.
  phases->reachW = 16;
  phases->reachH = 16;
  int32_t entries = 0;
  // Bit 0 of p selects the column parity and bit 1 the row parity.
  for (int32_t p = 0; p < 4; p++) {
    int32_t offX = 0, offY = 0;
    phaseAxis(kernelW, padW, p & 1, &phases->tapsW[p], &phases->firstCol[p], &offX);
    phaseAxis(kernelH, padH, p >> 1, &phases->tapsH[p], &phases->firstRow[p], &offY);
    // The phase's row and column offsets combine into one element offset within the block.
    phases->inOff[p] = offY * phases->blockPitch + offX;
    // Phase tables follow one another in phase order, each starting where the previous one ended.
    phases->tableOff[p] = entries;
    entries += phases->tapsW[p] * phases->tapsH[p];
    // Only phases with taps in both directions read input; for kernel 4, pad 1, phase column
    // offset 1 with 2 taps makes reachW 15 + 1 + 2 = 18.
    if (phases->tapsW[p] > 0 && phases->tapsH[p] > 0) {
      if (15 + offX + phases->tapsW[p] > phases->reachW) phases->reachW = 15 + offX + phases->tapsW[p];
      if (15 + offY + phases->tapsH[p] > phases->reachH) phases->reachH = 15 + offY + phases->tapsH[p];
    }
  }
  phases->tableLen = entries;
}

void ZARN_deconvFillPhaseTable(const zarnDeconvPhases_t *phases, const uint8_t *weights, uint32_t first,
                               int32_t kernelW, int32_t elemSize, int32_t quantStyle, int32_t zeroPoint,
                               int16_t *table) {
  for (int32_t p = 0; p < 4; p++) {
    int16_t *dst = table + phases->tableOff[p];
    for (int32_t r = 0; r < phases->tapsH[p]; r++) {
      for (int32_t c = 0; c < phases->tapsW[p]; c++) {
        // Row-major kernel index: with kernelW 4, firstRow 3, firstCol 3, entry (1, 0) reads tap
        // (3 - 2) x 4 + 3 = 7.
        const uint32_t tap = static_cast<uint32_t>((phases->firstRow[p] - 2 * r) * kernelW + phases->firstCol[p] - 2 * c);
        *dst++ = ZARN_deconvCoeff(weights, first + tap, elemSize, quantStyle, zeroPoint);
      }
    }
  }
}
