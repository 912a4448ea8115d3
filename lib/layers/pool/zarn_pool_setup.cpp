// Pooling layer: the per-call set-up shared by the accelerator path and the reference build.
#include "zarn_pool_setup.h"

#include <cstring>

#include "zarn_printf.h"
#include "zarn_quant.h"

namespace {

int64_t magnitude(int32_t v) { return v < 0 ? -static_cast<int64_t>(v) : v; }

// (4096 / area) x the multiplier of a scale range, as one unsigned product.
uint64_t scaledMultiplier(int32_t elemType, int64_t range, uint32_t areaFactor, int32_t marginPct) {
  int32_t m = 0, s = 0;
  if (!ZARN_isSignedElem(elemType)) {
    ZARN_outScaleU8(0, static_cast<uint32_t>(range), &m, &s, marginPct);
  } else {
    ZARN_outScaleS8(0, static_cast<int32_t>(range), &m, &s, marginPct);
  }
  return static_cast<uint64_t>(static_cast<uint32_t>(m)) * areaFactor;
}

}  // namespace

void ZARN_poolingOutScale(int32_t elemType, int32_t minVal, int32_t maxVal, int32_t marginPct, int32_t *multiplier,
                          int32_t *shift) {
  if (!ZARN_isSignedElem(elemType)) {
    ZARN_outScaleU8(minVal, static_cast<uint32_t>(maxVal), multiplier, shift, marginPct);
  } else {
    ZARN_outScaleS8(minVal, maxVal, multiplier, shift, marginPct);
  }
}

int32_t ZARN_poolingAvgScaleRange(int32_t elemType, int32_t minVal, int32_t maxVal, uint32_t areaFactor,
                                  int32_t marginPct, int32_t *scaleMin, int32_t *scaleMax) {
  *scaleMin = minVal;
  *scaleMax = maxVal;
  const bool isUnsigned = !ZARN_isSignedElem(elemType);
  const int64_t start = isUnsigned ? static_cast<int64_t>(static_cast<uint32_t>(maxVal))
                                   : (magnitude(minVal) > magnitude(maxVal) ? magnitude(minVal) : magnitude(maxVal));
  if (scaledMultiplier(elemType, start, areaFactor, marginPct) <= 0xFFFFu) {
    return 0;
  }
  // The multiplier falls as the range grows, except where the scale moves to its 8-bit-coarser form (range
  // times the margin factor beyond 0x7FFFFE unsigned, 0x3FFFFE signed), where it starts high again: the search
  // stays within the form the stored range has.
  // The margin factor, as the scale helpers take it: (margin + 100) / 100 truncated, never below 0.
  const int32_t k = ZARN_truncToInt32(static_cast<float>(static_cast<int64_t>(marginPct) + 100) / 100.0f);
  const int64_t factor = k < 0 ? 0 : k;
  if (factor == 0) {
    return -1;
  }
  const int64_t formLimit = isUnsigned ? 0x7FFFFE : 0x3FFFFE;
  const int64_t maxRange = isUnsigned ? 0xFFFFFFFFll : 0x7FFFFFFFll;
  int64_t lo = start;
  int64_t hi = start * factor <= formLimit ? formLimit / factor : maxRange;
  if (scaledMultiplier(elemType, hi, areaFactor, marginPct) > 0xFFFFu) {
    return -1;
  }
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (scaledMultiplier(elemType, mid, areaFactor, marginPct) <= 0xFFFFu) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  *scaleMin = isUnsigned ? minVal : 0;
  *scaleMax = static_cast<int32_t>(static_cast<uint32_t>(hi));
  return 0;
}

int64_t ZARN_poolingOutImagePitch(const sZARN_DataParams_t *out) {
  if (ZARN_outputImagePitch(out) > 0) {
    return ZARN_outputImagePitch(out);
  }
  return static_cast<int64_t>(out->dim[ZARN_DIM_C] > 0 ? out->dim[ZARN_DIM_C] : 0) *
         (out->pitch[ZARN_PITCH_CHANNEL] > 0 ? out->pitch[ZARN_PITCH_CHANNEL] : 0);
}

int32_t ZARN_poolingSetupCall(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                              uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnPoolingCall_t *call) {
  sZARN_CreateParams_t *cp = algObj->createParams;
  sZARN_Network_t *net = &cp->network;
  sZARN_PoolingParams_t *p = ZARN_poolingParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  sZARN_DataParams_t *out = &layer->outData[0];
  std::memset(call, 0, sizeof(*call));

  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
  if (producer == nullptr) {
    ZARN_printf("ZARN pooling layer: no layer writes input data id %d\n", in->dataId);
    return ZARN_STATUS_BAD_ARGS;
  }
  const int32_t inLinePitch = producer->pitch[ZARN_PITCH_LINE];
  const int32_t outLinePitch = out->pitch[ZARN_PITCH_LINE];
  if (inLinePitch <= 0 || inLinePitch > 0xFFFF || outLinePitch <= 0 || outLinePitch > 0xFFFF ||
      producer->pitch[ZARN_PITCH_CHANNEL] < 0 || out->pitch[ZARN_PITCH_CHANNEL] < 0) {
    ZARN_printf("ZARN pooling layer: line pitches %d (input) and %d (output) do not fit 16 bits\n", inLinePitch,
                outLinePitch);
    return ZARN_STATUS_BAD_ARGS;
  }

  // The window walks and the reference read each input channel within its 4-wide border and write each output
  // channel within its own lines: pitches that do not hold them are refused rather than read or written past.
  // A global pooling reads only the values: any pitches whose lines, channels and images do not overlap.
  const bool globalCall = p->kernelW == 0 && p->kernelH == 0;
  const int64_t W = in->dim[ZARN_DIM_W], H = in->dim[ZARN_DIM_H];
  const int64_t inChPitch = producer->pitch[ZARN_PITCH_CHANNEL];
  bool pitchesHold = inLinePitch >= W + 2 * ZARN_BUF_BORDER && inChPitch >= (H + 2 * ZARN_BUF_BORDER) * inLinePitch;
  if (globalCall) {
    const int64_t span = (H - 1) * inLinePitch + W;
    const int64_t C = in->dim[ZARN_DIM_C], N = in->dim[ZARN_DIM_N];
    pitchesHold = (H <= 1 || inLinePitch >= W) && (C <= 1 || inChPitch >= span) &&
                  (N <= 1 || ZARN_inputImagePitch(net, in) >= (C - 1) * inChPitch + span);
  }
  if (!globalCall && p->strideW > 0 && p->strideH > 0) {
    const int64_t cols = (W + p->strideW - 1) / p->strideW, rows = (H + p->strideH - 1) / p->strideH;
    pitchesHold = pitchesHold && outLinePitch >= cols + ZARN_BUF_BORDER &&
                  out->pitch[ZARN_PITCH_CHANNEL] >= (rows + ZARN_BUF_BORDER) * outLinePitch;
  }
  if (!pitchesHold) {
    ZARN_printf("ZARN pooling layer: pitches %d, %d (input) and %d, %d (output) do not hold a %lld x %lld input "
                "and its result\n",
                producer->pitch[ZARN_PITCH_CHANNEL], inLinePitch, out->pitch[ZARN_PITCH_CHANNEL], outLinePitch,
                static_cast<long long>(W), static_cast<long long>(H));
    return ZARN_STATUS_BAD_ARGS;
  }

  // 1. Sizes and pitches; numChannels follows the input.
  const int32_t channels = in->dim[ZARN_DIM_C];
  p->numChannels = channels;
  call->global = globalCall ? 1 : 0;
  call->isSigned = ZARN_isSignedElem(in->elemType) ? 1 : 0;
  call->planes = in->dim[ZARN_DIM_N];
  call->channels = channels;
  call->buf.width = static_cast<uint16_t>(in->dim[ZARN_DIM_W]);
  call->buf.height = static_cast<uint16_t>(in->dim[ZARN_DIM_H]);
  call->buf.inLinePitch = static_cast<uint16_t>(inLinePitch);
  call->buf.outLinePitch = static_cast<uint16_t>(outLinePitch);
  call->buf.inChPitch = producer->pitch[ZARN_PITCH_CHANNEL];
  call->buf.inImagePitch = ZARN_inputImagePitch(net, in);
  // 2. Global pooling writes one byte per channel, side by side.
  call->buf.outChPitch = call->global ? 1 : out->pitch[ZARN_PITCH_CHANNEL];
  call->buf.outImagePitch = ZARN_poolingOutImagePitch(out);
  call->buf.preShift = 0;
  call->buf.elemType = static_cast<uint16_t>(in->elemType);
  if (call->global) {
    call->inOrigin = inPtrs[0] + ZARN_BUF_BORDER * static_cast<ptrdiff_t>(inLinePitch) + ZARN_BUF_BORDER;
  } else {
    call->inOrigin = inPtrs[0] + (ZARN_BUF_BORDER - p->padH) * static_cast<ptrdiff_t>(inLinePitch) +
                     (ZARN_BUF_BORDER - p->padW);
  }
  call->outOrigin = outPtrs[0] + ZARN_BUF_BORDER * static_cast<ptrdiff_t>(outLinePitch) + ZARN_BUF_BORDER;

  // 3. Output clearing when buffers are reused freely.
  if (cp->bufReuseMode == 2 && channels > 0) {
    std::memset(outPtrs[0], 0, static_cast<size_t>(channels) * static_cast<size_t>(call->buf.outChPitch));
  }

  // 4. Scaling.
  call->area = call->global ? static_cast<int32_t>(call->buf.width) * call->buf.height : p->kernelW * p->kernelH;
  call->multiplier = 1;
  call->shift = 0;
  call->outScaleM = 1;
  const bool dynamic = net->quantStyle != ZARN_quantStyleFixed;
  if (dynamic) {
    p->inDataQ = producer->dataQ;
    p->outDataQ = producer->dataQ;
    if (p->poolingType == 0) {
      out->dataQ = producer->dataQ;
      out->minVal = 0;
      out->maxVal = 255;
    }
  }
  if (p->poolingType == 1) {
    const uint32_t areaFactor = 4096u / static_cast<uint32_t>(call->area > 0 ? call->area : 1);
    if (!dynamic) {
      if (call->global) {
        // A plane's mean: the exact multiplier and its own fraction bits as the shift (4096 / area truncated
        // reads up to half low for large planes).
        call->multiplier = ZARN_poolingPow2Multiplier(call->area, &call->fractionBits);
        call->shift = call->fractionBits;
      } else {
        ZARN_poolingRefScaling(call);
        call->multiplier = static_cast<uint32_t>(call->buf.multiplier);
        call->shift = call->buf.shift;
      }
    } else if (net->quantStyle == ZARN_quantStyleP2Dynamic) {
      // The sum times the multiplier carries its fraction bits more than the input; the power-of-two shift of
      // the output's range takes it to 8 bits.
      call->multiplier = ZARN_poolingPow2Multiplier(call->area, &call->fractionBits);
      call->shift = ZARN_poolingPow2Shift(in->elemType, out->minVal, out->maxVal, cp->qRangeMarginPct);
    } else {
      int32_t scaleMin = out->minVal, scaleMax = out->maxVal;
      if (!call->global) {
        ZARN_poolingAvgScaleRange(in->elemType, out->minVal, out->maxVal, areaFactor, cp->qRangeMarginPct, &scaleMin,
                                  &scaleMax);
      }
      int32_t m = 0, s = 0;
      ZARN_poolingOutScale(in->elemType, scaleMin, scaleMax, cp->qRangeMarginPct, &m, &s);
      call->outScaleM = m;
      call->multiplier = areaFactor * static_cast<uint32_t>(m);
      call->shift = s;
    }
  }
  call->buf.multiplier = static_cast<int32_t>(call->multiplier);
  call->buf.shift = static_cast<uint16_t>(call->shift);
  return 0;
}

uint32_t ZARN_poolingPow2Multiplier(int32_t area, int32_t *fractionBits) {
  const int64_t n = area > 0 ? area : 1;
  int32_t k = 15;
  for (int64_t a = n; a > 1 && k < 23; a >>= 1) {
    k++;
  }
  *fractionBits = k;
  return static_cast<uint32_t>(((int64_t{1} << k) + n / 2) / n);
}

int32_t ZARN_poolingPow2Shift(int32_t elemType, int32_t minVal, int32_t maxVal, int32_t marginPct) {
  return ZARN_isSignedElem(elemType) ? ZARN_pow2ShiftS8(minVal, maxVal, marginPct)
                                     : ZARN_pow2Shift(minVal, static_cast<uint32_t>(maxVal), marginPct);
}

void ZARN_poolingAvgObservedRange(int32_t elemType, int32_t fractionBits, int32_t *lo, int32_t *hi) {
  if (fractionBits == 0) {
    *hi = *hi < 512 ? 512 : *hi;
    return;
  }
  const int32_t bits = fractionBits > 12 ? (fractionBits < 23 ? fractionBits : 23) : 12;
  if (*lo == 0 && *hi == 0) {
    *hi = (ZARN_isSignedElem(elemType) ? 127 : 255) << bits;
    return;
  }
  const int32_t floorMax = 512 << (bits - 12);
  *hi = *hi < floorMax ? floorMax : *hi;
}

void ZARN_poolingRefScaling(zarnPoolingCall_t *call) {
  if (call->fractionBits != 0) {
    return;  // the exact multiplier: the reference scales as the accelerator path does
  }
  const int32_t area = call->area > 0 ? call->area : 1;
  call->buf.multiplier = static_cast<int32_t>(static_cast<uint16_t>(4096 / area));
  call->buf.shift = 12;
}
