// Batch-normalisation layer: the per-call set-up both programs share, the per-channel values, and the
// reference computation.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zarn_accbound.h"
#include "zarn_batchnorm.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"
#include "zarn_quant.h"

namespace {

// Keeps the low 32 bits of v as a two's-complement int32, so 2^31 becomes -2^31.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Reads the element's low byte as signed and drops the higher bits: 255 gives -1, 127 gives 127.
int32_t signedByte(uint32_t element) { return static_cast<int8_t>(static_cast<uint8_t>(element)); }

// Bias factor of style 1: Q x weightsQ / biasQ, exact in 64 bits; other styles 1 (style 10 scales the bias by
// the power of two of its Q).
int64_t biasFactorFor(const sZARN_BatchNormParams_t *p, int32_t quantStyle, int32_t inQ) {
  if (quantStyle == ZARN_quantStyleDynamic) {
    return static_cast<int64_t>(inQ) * p->weightsQ / ZARN_divisorOrOne(p->biasQ);
  }
  return 1;
}

// Largest input magnitude: 255 covers both element types.
constexpr int64_t kMaxInput = 255;

}  // namespace

// Computes the channel's bias term through ZARN_biasTermScaled, with power-of-two scaling only for
// ZARN_quantStyleP2Dynamic. It then checks that the accumulator bound from 255 x |scale| and the
// term stays within INT32_MAX. Returns 0 with *term set, or 1 after printing which check failed.
int32_t ZARN_batchNormBiasTerm(int32_t layerIndex, int32_t channel, int32_t quantStyle, int16_t bias,
                               int64_t biasFactor, int32_t inQ, int64_t scale, int32_t *term) {
  const bool pow2 = quantStyle == ZARN_quantStyleP2Dynamic;
  const zarnBiasScale_t biasScale = {biasFactor, inQ, pow2 ? 1 : 0};
  if (ZARN_biasTermScaled(&biasScale, bias, term) != 0) {
    if (pow2) {
      ZARN_printf("BatchNorm layer %d: channel %d: bias term %d x 2^(%d - 8) does not fit the 32-bit accumulator\n",
                  layerIndex, channel, bias, inQ);
    } else {
      ZARN_printf("BatchNorm layer %d: channel %d: bias term (%d x %lld + 128) >> 8 does not fit the 32-bit "
                  "accumulator\n",
                  layerIndex, channel, bias, static_cast<long long>(biasFactor));
    }
    return 1;
  }
  // A scale of -100 passes 255 x 100 = 25500 as the product bound.
  const int64_t bound = ZARN_accSumBound(kMaxInput * (scale < 0 ? -scale : scale), *term);
  if (bound > INT32_MAX) {
    ZARN_printf("BatchNorm layer %d: channel %d: bias term %d with scale %lld can sum to %lld, beyond the 32-bit "
                "accumulator\n",
                layerIndex, channel, *term, static_cast<long long>(scale), static_cast<long long>(bound));
    return 1;
  }
  return 0;
}

// Under ZARN_quantStyleDynamic this is the element less the zero point, so element 130 with
// zeroWeightValue 128 gives 2. Other styles read the low byte as signed.
int64_t ZARN_batchNormScaleValue(const sZARN_BatchNormParams_t *p, int32_t quantStyle, uint32_t element) {
  if (quantStyle == ZARN_quantStyleDynamic) {
    return static_cast<int64_t>(element) - p->zeroWeightValue;
  }
  return signedByte(element);
}

// Under ZARN_quantStyleDynamic the slope is the element less the zero point; other styles use the
// element's signed low byte. The slope is then multiplied by 256 and divided by slopeDivisor,
// truncating toward zero. A slope of -16 with slopeDivisor 4 gives -4096 / 4 = -1024.
int64_t ZARN_batchNormSlopeFactor(const sZARN_BatchNormParams_t *p, int32_t quantStyle, uint32_t element) {
  int64_t slope = signedByte(element);
  if (quantStyle == ZARN_quantStyleDynamic) {
    // zeroSlopeValue is narrowed to 16 bits and read as signed, so 65535 counts as -1.
    slope = static_cast<int64_t>(element) - static_cast<int16_t>(static_cast<uint16_t>(p->zeroSlopeValue));
  }
  return slope * 256 / ZARN_divisorOrOne(p->slopeDivisor);
}

// Fills one channel's bias, scale, slope factor and slope shift, for both the accelerated run and
// the reference. Fixed style takes the raw bias and the signed-byte scale and slope. Other styles
// use the same formulas algInit checked, with cfg's biasFactor and inQ. Without a slope the factor
// is 1 and the shift 0; with one the shift is 8.
void ZARN_batchNormChannelValues(const sZARN_Layer_t *layer, const zarnBatchNormBlockCfg_t *cfg, int32_t c,
                                 zarnBatchNormChannel_t *values) {
  const sZARN_BatchNormParams_t *p = ZARN_batchNormParams(layer);
  const int32_t elemBytes = ZARN_batchNormElementBytes(layer->weightsElemBits);
  const uint8_t *scales = static_cast<const uint8_t *>(ZARN_devMemResolve(p->scale));
  const uint8_t *biases = static_cast<const uint8_t *>(ZARN_devMemResolve(p->bias));
  int16_t bias;
  std::memcpy(&bias, biases + 2 * static_cast<size_t>(c), sizeof(bias));
  const uint32_t scale = ZARN_batchNormElement(scales, c, elemBytes);
  const bool slopeOn = ZARN_batchNormSlopeOn(p);
  const uint32_t slope =
      slopeOn ? ZARN_batchNormElement(static_cast<const uint8_t *>(ZARN_devMemResolve(p->slope)), c, elemBytes) : 0;

  if (cfg->quantStyle == ZARN_quantStyleFixed) {
    values->bias = bias;
    values->scale = signedByte(scale);
    values->slopeFactor = slopeOn ? signedByte(slope) : 1;
    values->slopeShift = slopeOn ? 8 : 0;
    return;
  }
  // algInit refused every scale and slope factor that does not fit 16 bits, the set-up every bias term that
  // does not keep the sums exact.
  values->scale = static_cast<int16_t>(ZARN_batchNormScaleValue(p, cfg->quantStyle, scale));
  const zarnBiasScale_t biasScale = {cfg->biasFactor, cfg->inQ, cfg->quantStyle == ZARN_quantStyleP2Dynamic ? 1 : 0};
  int32_t term = 0;
  ZARN_biasTermScaled(&biasScale, bias, &term);
  values->bias = term;
  values->slopeFactor = slopeOn ? static_cast<int16_t>(ZARN_batchNormSlopeFactor(p, cfg->quantStyle, slope)) : 1;
  values->slopeShift = slopeOn ? 8 : 0;
}

// Zeroes cfg, then fills it for one call from the layer and the network. For the quantised styles
// it stores inDataQ and outDataQ in the layer's parameters, derives the output multiplier and
// shift, and checks every channel's bias term again with the input's current Q. Returns 0, or -1
// after a message when a buffer is missing, a pitch is out of range or a bias term is refused.
int32_t ZARN_batchNormSetupCall(zarnAlgObj_t *algObj, int32_t layerIndex, sZARN_Layer_t *layer,
                                uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], zarnBatchNormBlockCfg_t *cfg) {
  sZARN_CreateParams_t *cp = algObj->createParams;
  sZARN_BatchNormParams_t *p = ZARN_batchNormParams(layer);
  // Zeroing first means even a refused call leaves cfg with no stale fields.
  std::memset(cfg, 0, sizeof(*cfg));
  if (inPtrs[0] == nullptr || outPtrs[0] == nullptr) {
    ZARN_printf("BatchNorm layer: input or output buffer missing\n");
    return -1;
  }
  const sZARN_DataParams_t *producer = ZARN_getDataParams(&cp->network, layer->inData[0].dataId);
  // The producer's data parameters, when the network has them, supply the input's pitch and Q; the
  // layer's own copy is the fallback.
  const sZARN_DataParams_t *in = producer != nullptr ? producer : &layer->inData[0];
  sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t inLinePitch = in->pitch[ZARN_PITCH_LINE];
  const int32_t outLinePitch = out->pitch[ZARN_PITCH_LINE];
  if (inLinePitch < 1 || inLinePitch > 65535 || outLinePitch < 1 || outLinePitch > 65535) {
    ZARN_printf("BatchNorm layer: line pitches %d (input) and %d (output) must lie within 1 to 65535\n", inLinePitch,
                outLinePitch);
    return -1;
  }

  const int32_t style = cp->network.quantStyle;
  int32_t multiplier = 1;
  int32_t shift = 16;
  int64_t biasFactor = 1;
  int32_t scaleZero = 0;
  if (style != ZARN_quantStyleFixed) {
    p->inDataQ = in->dataQ;
    // outDataQ starts at the input's Q; the reference computation replaces it through updateQ
    // after each plane.
    p->outDataQ = in->dataQ;
    biasFactor = biasFactorFor(p, style, in->dataQ);
    scaleZero = style == ZARN_quantStyleDynamic ? p->zeroWeightValue : 0;
    // With ReLU the output scale comes from the stored maximum only; without it from the stored
    // minimum and maximum. Both use qRangeMarginPct.
    if (p->enableRelu == 1) {
      ZARN_outScaleByStyleU8(style, static_cast<uint32_t>(out->maxVal), &multiplier, &shift, cp->qRangeMarginPct);
    } else {
      ZARN_outScaleByStyleS8(style, out->minVal, out->maxVal, &multiplier, &shift, cp->qRangeMarginPct);
    }
    // The Q arrives with the input: every channel's bias term is checked again with it.
    const int32_t elemBytes = ZARN_batchNormElementBytes(layer->weightsElemBits);
    const uint8_t *scales = static_cast<const uint8_t *>(ZARN_devMemResolve(p->scale));
    const uint8_t *biases = static_cast<const uint8_t *>(ZARN_devMemResolve(p->bias));
    // The loop runs only while both buffers resolve.
    for (int32_t c = 0; c < p->numChannels && scales != nullptr && biases != nullptr; c++) {
      int16_t bias;
      std::memcpy(&bias, biases + 2 * static_cast<size_t>(c), sizeof(bias));
      const int64_t scale = ZARN_batchNormScaleValue(p, style, ZARN_batchNormElement(scales, c, elemBytes));
      int32_t term = 0;
      if (ZARN_batchNormBiasTerm(layerIndex, c, style, bias, biasFactor, in->dataQ, scale, &term) != 0) {
        return -1;
      }
    }
  }

  cfg->inBlockBuf = static_cast<uint8_t *>(scratch[3].base);
  cfg->outBlockBuf = static_cast<uint8_t *>(scratch[4].base);
  // Width and height are narrowed to 16 bits; the block loop takes them as uint16_t.
  cfg->width = static_cast<int16_t>(layer->inData[0].dim[ZARN_DIM_W]);
  cfg->height = static_cast<int16_t>(layer->inData[0].dim[ZARN_DIM_H]);
  cfg->blockWidth = 32;
  cfg->blockHeight = 32;
  cfg->inLinePitch = static_cast<uint16_t>(inLinePitch);
  cfg->inChPitch = in->pitch[ZARN_PITCH_CHANNEL];
  cfg->outLinePitch = static_cast<uint16_t>(outLinePitch);
  cfg->outChPitch = out->pitch[ZARN_PITCH_CHANNEL];
  cfg->inImagePitch = ZARN_inputImagePitch(&cp->network, &layer->inData[0]);
  cfg->outImagePitch = ZARN_outputImagePitch(out);
  cfg->enableRelu = p->enableRelu;
  // The shared output scale floors its range, so the multiplier fits 16 bits.
  cfg->shift = static_cast<uint16_t>(shift);
  cfg->multiplier = static_cast<uint16_t>(multiplier);
  cfg->quantStyle = style;
  cfg->biasFactor = biasFactor;
  cfg->inQ = in->dataQ;
  cfg->layerIndex = layerIndex;
  cfg->scaleZero = scaleZero;
  cfg->enableSlope = p->enableSlope;
  // The running maximum starts at the lowest value and the minimum at the highest, so the first
  // statistics replace them.
  cfg->observedMax = INT32_MIN;
  cfg->observedMin = INT32_MAX;
  cfg->inElemType = static_cast<int16_t>(layer->inData[0].elemType);
  cfg->outElemType = static_cast<int16_t>(out->elemType);

  // In buffer-reuse mode 2, outChPitch x numChannels bytes are cleared from the output's start:
  // 1024 x 16 = 16384 bytes.
  if (cp->bufReuseMode == 2) {
    std::memset(outPtrs[0], 0, static_cast<size_t>(cfg->outChPitch) * static_cast<size_t>(p->numChannels));
  }
  return 0;
}

// Computes the layer in plain code into a newly allocated packed buffer of planes x channels x H x
// W bytes, set in *result and freed by the caller. Fixed style writes each byte directly. Other
// styles collect one image's int32 sums, requantise them with the observed or stored range, and
// set p->outDataQ through updateQ. Returns 0, or -1 on an allocation failure or an invalid Q under
// ZARN_quantStyleP2Dynamic.
int32_t ZARN_batchNormRefCompute(zarnAlgObj_t *algObj, const zarnBatchNormBlockCfg_t *cfg, sZARN_Layer_t *layer,
                                 const uint8_t *inAddr, int32_t planes, int32_t observedRange,
                                 zarnUpdateOutQFxn updateQ, uint8_t **result) {
  *result = nullptr;
  const sZARN_CreateParams_t *cp = algObj->createParams;
  sZARN_BatchNormParams_t *p = ZARN_batchNormParams(layer);
  const int32_t channels = p->numChannels;
  const int32_t W = cfg->width;
  const int32_t H = cfg->height;
  const size_t planeElems = static_cast<size_t>(channels) * static_cast<size_t>(W) * static_cast<size_t>(H);
  const size_t planeCount = planes > 0 ? static_cast<size_t>(planes) : 0;
  // The extra byte and element keep both allocation sizes non-zero, so an empty layer is not taken
  // for an allocation failure.
  uint8_t *bytes = static_cast<uint8_t *>(std::calloc(planeCount * planeElems + 1, 1));
  // sums holds one image only and is reused for each.
  int32_t *sums = static_cast<int32_t *>(std::malloc((planeElems + 1) * sizeof(int32_t)));
  if (bytes == nullptr || sums == nullptr) {
    ZARN_printf("BatchNorm reference: out of memory for %zu planes of %zu elements\n", planeCount, planeElems);
    std::free(bytes);
    std::free(sums);
    return -1;
  }
  const bool isSigned = ZARN_isSignedElem(cfg->inElemType);
  const bool signedOut = p->enableRelu == 0;
  const bool slopeOn = ZARN_batchNormSlopeOn(p);
  const int32_t style = cfg->quantStyle;
  // The range every plane of orvel_bench requantises with: output 0's, as it stood on entry to the call.
  const int32_t storedMin = layer->outData[0].minVal;
  const int32_t storedMax = layer->outData[0].maxVal;
  // Style 0's shift of a signed output, computed in 64 bits and held within 0 to 31.
  const int64_t wideShift = static_cast<int64_t>(p->weightsQ) + p->inDataQ - p->outDataQ;
  // weightsQ 7, inDataQ 4 and outDataQ 3 give 8; a negative result gives 0 and one above 31 gives
  // 31.
  const int32_t fixedShift = static_cast<int32_t>(wideShift < 0 ? 0 : (wideShift > 31 ? 31 : wideShift));

  for (int32_t n = 0; n < planes; n++) {
    uint8_t *planeOut = bytes + static_cast<size_t>(n) * planeElems;
    for (int32_t c = 0; c < channels; c++) {
      zarnBatchNormChannel_t v;
      ZARN_batchNormChannelValues(layer, cfg, c, &v);
      const uint8_t *src = inAddr + ZARN_imageOffset(cfg->inImagePitch, n) + static_cast<int64_t>(c) * cfg->inChPitch +
                           static_cast<int64_t>(ZARN_BUF_BORDER) * cfg->inLinePitch + ZARN_BUF_BORDER;
      for (int32_t y = 0; y < H; y++) {
        const uint8_t *row = src + static_cast<int64_t>(y) * cfg->inLinePitch;
        const size_t at = (static_cast<size_t>(c) * H + y) * W;
        for (int32_t x = 0; x < W; x++) {
          // Signed inputs read the byte as int8_t, so 200 becomes -56.
          const int32_t px = isSigned ? static_cast<int8_t>(row[x]) : row[x];
          // The product and bias are formed in 64 bits and only the low 32 bits are kept.
          int32_t s = low32(static_cast<int64_t>(px) * v.scale + v.bias);
          // Fixed style writes its byte here; the range pass below is skipped for it.
          if (style == ZARN_quantStyleFixed) {
            if (signedOut) {
              s = (slopeOn && s <= 0) ? ZARN_accScaleSaturate(s, v.slopeFactor, v.slopeShift) : (s >> fixedShift);
            } else if (s <= 0) {
              s = 0;
            }
            // Saturated to the output's range, as every requantisation is.
            planeOut[at + x] = ZARN_saturateToByte(s, signedOut);
            continue;
          }
          if (signedOut) {
            // The slope on the exact sum, saturated as the accelerator's kernel does.
            if (slopeOn && s <= 0) {
              s = ZARN_accScaleSaturate(s, v.slopeFactor, v.slopeShift);
            }
          } else if (s < 0) {
            s = 0;
          }
          // Quantised styles keep the sum for the image-wide requantisation below.
          sums[at + x] = s;
        }
      }
    }
    // Fixed style has already written its bytes, and an empty image has nothing to scan.
    if (style == ZARN_quantStyleFixed || planeElems == 0) {
      continue;
    }
    // Walk: W elements a line, H lines a channel, the channels one after another.
    const uint16_t count = static_cast<uint16_t>(W);
    const uint16_t groups = static_cast<uint16_t>(H);
    const uint16_t rows = static_cast<uint16_t>(channels);
    const int32_t rowStep = W * H;
    int32_t newMin;
    int32_t newMax;
    int32_t range;
    if (signedOut) {
      ZARN_findMinMaxS32(sums, count, groups, rows, count, rowStep, &newMin, &newMax);
      range = ZARN_requantByStyleS8(style, sums, reinterpret_cast<int8_t *>(planeOut), count, groups, rows, count,
                                    rowStep, observedRange ? newMin : storedMin, observedRange ? newMax : storedMax,
                                    cp->qRangeMarginPct);
    } else {
      // Unsigned output takes only the maximum for its scale; the minimum still goes to updateQ.
      uint32_t minU = 0;
      uint32_t maxU = 0;
      ZARN_findMinMaxU32(sums, count, groups, rows, count, rowStep, &minU, &maxU);
      newMin = static_cast<int32_t>(minU);
      newMax = static_cast<int32_t>(maxU);
      range = ZARN_requantByStyleU8(style, sums, planeOut, count, groups, rows, count, rowStep,
                                    observedRange ? maxU : static_cast<uint32_t>(storedMax), cp->qRangeMarginPct);
    }
    // Style 1: c is the range the scale represents; style 10: the shift, so the Q is the input's fraction bits
    // plus the scales' less the shift.
    p->outDataQ = updateQ(layer, p->inDataQ, p->weightsQ, style, range, algObj->procCount, newMin, newMax,
                          cp->qAvgPctFirst, cp->qAvgPctLater);
    // Under ZARN_quantStyleP2Dynamic an invalid Q stops the computation after a message, and no
    // result is returned.
    if (style == ZARN_quantStyleP2Dynamic && p->outDataQ == ZARN_qInvalid) {
      ZARN_printOutQRefused(cfg->layerIndex, p->inDataQ, p->weightsQ, range);
      std::free(sums);
      std::free(bytes);
      return -1;
    }
  }
  std::free(sums);
  *result = bytes;
  return 0;
}
