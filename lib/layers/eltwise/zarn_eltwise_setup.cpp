// Element-wise layer: per-input shifts and scale factors, and the per-call set-up shared by every path.
#include "zarn_eltwise_setup.h"

#include <cstring>

#include "zarn_printf.h"
#include "zarn_quant.h"

namespace {

// Largest magnitude of an 8-bit input, whichever its signedness.
constexpr int64_t kByteMagnitude = 255;
// A shifted fixed-point input stays within the 40-bit lanes (sum) or the 33-bit comparison (maximum).
constexpr int64_t kLaneLimit40 = (int64_t{1} << 39) - 1;
// For the maximum only the largest shifted input counts: 255 << 24 = 4,278,190,080 is within this
// limit and 255 << 25 is not, so a shift of 25 or more never fits. For the sum, even 255 + (255 <<
// 31) stays under 2^39 - 1.
constexpr int64_t kLaneLimit33 = (int64_t{1} << 32) - 1;
// A scaled combination is kept in 32 bits (the kernels' scratch words and the reference's sums).
constexpr int64_t kCombinedLimit = INT32_MAX;

// Keeps the low 32 bits of v, read back as signed: 2^32 + 5 gives 5, and 2^31 gives INT32_MIN.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
int64_t absWide(int64_t v) { return v < 0 ? -v : v; }

// The largest of `floor` and the Qs.
int64_t largestQ(int32_t n, const int32_t inQ[], int64_t floor = 0) {
  // With the default floor of 0, negative Qs never win: Qs -3 and -5 give 0, while a floor of
  // INT32_MIN gives -3. With no inputs the floor itself is returned.
  int64_t maxQ = floor;
  for (int32_t k = 0; k < n; k++) {
    maxQ = inQ[k] > maxQ ? inQ[k] : maxQ;
  }
  return maxQ;
}

// Holds the rounding shift to 0..63 so that a 64-bit shift by it stays defined: -2 becomes 0 and
// 70 becomes 63.
int32_t clampRoundBits(int64_t r) { return r < 0 ? 0 : (r > 63 ? 63 : static_cast<int32_t>(r)); }

// Expects f zeroed, so that largest starts at 0. A product shifts no input: its table is 0 and
// only the rounding shift, the sum of the Qs minus outQ, matters (Qs 4 and 6 with outQ 7 give 3).
// Sum and maximum align each input to the largest Q: Qs 8 and 3 give shifts 0 and 5 and a sum
// bound of 255 + (255 << 5) = 8,415.
void fixedPointFactors(int32_t op, int32_t n, const int32_t inQ[], int32_t outQ, zarnEltWiseFactors_t *f) {
  f->shifts = 1;
  if (op == ZARN_ELTWISE_PROD) {
    int64_t sumQ = 0;
    for (int32_t k = 0; k < n; k++) {
      sumQ += inQ[k];
      f->table[k] = 0;
    }
    f->roundBits = clampRoundBits(sumQ - outQ);
    f->fits = 1;
    return;
  }
  const int64_t maxQ = largestQ(n, inQ);
  int64_t bound = 0;
  bool fits = true;
  for (int32_t k = 0; k < n; k++) {
    const int64_t shift = maxQ - inQ[k];
    f->table[k] = low32(shift);
    f->largest = shift > f->largest ? shift : f->largest;
    // A shift above 31 fails at once and is left out of the bound, so 255 << shift is only formed
    // for shifts of 0 to 31.
    if (shift > 31) {
      fits = false;
      continue;
    }
    const int64_t shifted = kByteMagnitude << shift;
    bound = op == ZARN_ELTWISE_SUM ? bound + shifted : (shifted > bound ? shifted : bound);
  }
  // Sum and maximum round from the aligned Q: maxQ 8 with outQ 5 gives 3, and with outQ 10 gives
  // 0.
  f->roundBits = clampRoundBits(maxQ - outQ);
  f->fits = fits && bound <= (op == ZARN_ELTWISE_SUM ? kLaneLimit40 : kLaneLimit33);
}

// Style 1 scales by ratios of Qs times 256: Qs 64 and 32 give maxQ 64 and factors 256 and 512. Any
// other dynamic style uses powers of two from the Q difference, with maxQ the largest Q even when
// every Q is negative: Qs 7 and 4 give factors 1 and 8.
void dynamicFactors(int32_t quantStyle, int32_t op, int32_t n, const int32_t inQ[], zarnEltWiseFactors_t *f) {
  const bool style1 = quantStyle == ZARN_quantStyleDynamic;
  const int64_t maxQ = style1 || n == 0 ? largestQ(n, inQ) : largestQ(n, inQ, INT32_MIN);
  int64_t bound = 0;
  bool fits = true;
  int64_t sumQ = 0;
  for (int32_t k = 0; k < n; k++) {
    sumQ += inQ[k];
    int64_t factor;
    if (style1) {
      factor = maxQ * 256 / ZARN_divisorOrOne(inQ[k]);
    } else {
      const int64_t d = maxQ - inQ[k];
      // A difference above 62 saturates to INT64_MAX instead of shifting into the sign bit, and
      // then fails the fit test below.
      factor = d <= 0 ? 1 : (d > 62 ? INT64_MAX : int64_t{1} << d);
    }
    f->table[k] = low32(factor);
    f->largest = absWide(factor) > f->largest ? absWide(factor) : f->largest;
    // kCombinedLimit / 255 is 8,421,504, so a factor of 2^23 fits and 2^24 does not. Two inputs
    // with factors 1 and 2^23 sum to 255 x 8,388,609 = 2,139,095,295, still within INT32_MAX.
    if (absWide(factor) > kCombinedLimit / kByteMagnitude) {
      fits = false;
      continue;
    }
    const int64_t scaled = kByteMagnitude * absWide(factor);
    bound = op == ZARN_ELTWISE_SUM ? bound + scaled : (scaled > bound ? scaled : bound);
  }
  // A style-10 Q beyond 32 bits is no count of fraction bits: it is marked invalid, never wrapped.
  const int64_t qIn = op == ZARN_ELTWISE_PROD ? sumQ : maxQ;
  f->qIn = !style1 && (qIn < INT32_MIN || qIn > INT32_MAX) ? ZARN_qInvalid : low32(qIn);
  // The product members do not read the table: two 8-bit values always fit.
  f->fits = op == ZARN_ELTWISE_PROD ? 1 : (fits && bound <= kCombinedLimit);
}

// The record registered under the input's dataId, whose pitches and Q describe the buffer actually
// read; the input's own record when none is found.
const sZARN_DataParams_t *producerOf(const sZARN_Network_t *net, const sZARN_DataParams_t *input) {
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, input->dataId);
  return producer != nullptr ? producer : input;
}

// Negative pitches and counts become 0, so they cannot wrap to huge unsigned values.
uint32_t nonNegative(int32_t v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }

} // namespace

int32_t ZARN_eltWiseFactors(int32_t quantStyle, int32_t op, int32_t numInputs, const int32_t inQ[], int32_t outQ,
                            zarnEltWiseFactors_t *factors) {
  zarnEltWiseFactors_t *f = factors;
  // Clearing first leaves unused table slots at 0, largest at 0 for the maxima below, and shifts
  // at 0 for the dynamic styles, since only the fixed-point path sets it.
  std::memset(f, 0, sizeof(*f));
  const int32_t n = numInputs < 0 ? 0 : (numInputs > ZARN_ELTWISE_MAX_INPUTS ? ZARN_ELTWISE_MAX_INPUTS : numInputs);
  f->numInputs = n;
  for (int32_t k = 0; k < n; k++) {
    f->inQ[k] = inQ[k];
  }
  // Only the clamped count of Qs is read, so inQ needs no more than two entries; every style other
  // than fixed-point takes the dynamic path.
  if (quantStyle == ZARN_quantStyleFixed) {
    fixedPointFactors(op, n, inQ, outQ, f);
  } else {
    dynamicFactors(quantStyle, op, n, inQ, f);
  }
  return f->fits;
}

int32_t ZARN_eltWiseFactorsUsable(int32_t layerIndex, const zarnEltWiseFactors_t *factors) {
  if (factors->fits != 0) {
    return 1;
  }
  // The second Q prints as 0 for a single input; the word says whether the table holds shifts or
  // factors.
  ZARN_printf("Eltwise layer %d: input Qs %d and %d give a %s of %lld, beyond what the kernels compute exactly\n",
              layerIndex, factors->inQ[0], factors->numInputs > 1 ? factors->inQ[1] : 0,
              factors->shifts != 0 ? "shift" : "factor",
              static_cast<long long>(factors->largest));
  return 0;
}

// Sizes and the inputs' element types are filled before the buffer checks, so after
// ZARN_STATUS_BAD_ARGS both records are only partly set.
int32_t ZARN_eltWiseSetupCall(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnEltWiseSize_t *size, zarnEltWiseBlock_t *block) {
  const sZARN_CreateParams_t *cp = algObj->createParams;
  const sZARN_Network_t *net = &cp->network;
  sZARN_EltWiseParams_t *p = ZARN_eltWiseParams(layer);
  const int32_t n = ZARN_eltWiseInputs(p);
  sZARN_DataParams_t *out = &layer->outData[0];
  std::memset(size, 0, sizeof(*size));
  std::memset(block, 0, sizeof(*block));

  // Width and height come from input 0 and are cut to 16 bits; every input is read with this
  // extent.
  size->width = static_cast<uint16_t>(layer->inData[0].dim[ZARN_DIM_W]);
  size->height = static_cast<uint16_t>(layer->inData[0].dim[ZARN_DIM_H]);
  for (int32_t k = 0; k < n; k++) {
    const sZARN_DataParams_t *producer = producerOf(net, &layer->inData[k]);
    size->inLinePitch[k] = producer->pitch[ZARN_PITCH_LINE];
    size->inChPitch[k] = nonNegative(producer->pitch[ZARN_PITCH_CHANNEL]);
    const int64_t imagePitch = ZARN_inputImagePitch(net, &layer->inData[k]);
    size->inImagePitch[k] = imagePitch < 0 ? 0u : static_cast<uint64_t>(imagePitch);
    block->inElemType[k] = ZARN_isSignedElem(layer->inData[k].elemType) ? 1 : 0;
  }
  size->outLinePitch = out->pitch[ZARN_PITCH_LINE];
  size->outChPitch = nonNegative(out->pitch[ZARN_PITCH_CHANNEL]);
  size->outImagePitch = nonNegative(static_cast<int32_t>(ZARN_outputImagePitch(out)));
  size->eltWiseType = p->eltWiseType;
  size->layerIndex = layerCtx->layerIndex;
  size->outUnsigned = p->outUnsigned;

  for (int32_t k = 0; k < n; k++) {
    if (inPtrs[k] == nullptr) {
      ZARN_printf("Eltwise layer %d: input %d has no buffer\n", layerCtx->layerIndex, k);
      return ZARN_STATUS_BAD_ARGS;
    }
  }
  if (outPtrs[0] == nullptr) {
    ZARN_printf("Eltwise layer %d: output has no buffer\n", layerCtx->layerIndex);
    return ZARN_STATUS_BAD_ARGS;
  }
  if (cp->bufReuseMode == 2) {
    // Clears numChannels x outChPitch bytes from the output's start, which covers the channels of
    // the first image only.
    std::memset(outPtrs[0], 0, static_cast<size_t>(nonNegative(p->numChannels)) * size->outChPitch);
  }

  const int32_t style = net->quantStyle;
  block->quantStyle = style;
  block->numInputs = static_cast<uint16_t>(n);
  block->numChannels = static_cast<uint16_t>(nonNegative(p->numChannels));
  block->planesPerBlock = 1;
  block->entryMin = out->minVal;
  block->entryMax = out->maxVal;
  int32_t inQ[ZARN_ELTWISE_MAX_INPUTS] = {0, 0};
  if (style != ZARN_quantStyleFixed) {
    for (int32_t k = 0; k < n; k++) {
      inQ[k] = producerOf(net, &layer->inData[k])->dataQ;
    }
    int32_t multiplier = 0;
    // Starting values handed to the scale helpers, which fill them from the output's stored range
    // and the margin percentage.
    int32_t shift = 16;
    if (p->outUnsigned == 1) {
      ZARN_outScaleByStyleU8(style, static_cast<uint32_t>(out->maxVal), &multiplier, &shift, cp->qRangeMarginPct);
    } else {
      ZARN_outScaleByStyleS8(style, out->minVal, out->maxVal, &multiplier, &shift, cp->qRangeMarginPct);
    }
    size->outShift = shift;
    block->outMultiplier = static_cast<uint16_t>(multiplier);
  } else {
    // Fixed-point style: the Qs come from the layer's own parameters, not from the producers.
    for (int32_t k = 0; k < n; k++) {
      inQ[k] = p->inDataQ[k];
    }
    size->outShift = p->outDataQ;
  }
  for (int32_t k = 0; k < n; k++) {
    block->inQ[k] = inQ[k];
  }
  // The return value is not checked here; the fit stays in block->factors for
  // ZARN_eltWiseFactorsUsable.
  ZARN_eltWiseFactors(style, ZARN_eltWiseOp(p->eltWiseType), n, inQ, p->outDataQ, &block->factors);

  // The block plan: 32 columns by up to 32 lines.
  const uint16_t bh = size->height < 32 ? size->height : 32;
  block->blockWidth = ZARN_ELTWISE_BLOCK_W;
  block->blockHeight = bh;
  block->blockPitch = ZARN_ELTWISE_BLOCK_W;
  // Rounds up: a width of 70 gives 3 blocks across. A height of 70 gives blockHeight 32 and 3
  // blocks down, and a height of 0 gives 0 blocks instead of a division by zero.
  block->blocksAcross = static_cast<uint16_t>((static_cast<uint32_t>(size->width) + 31u) / 32u);
  block->blocksDown = bh == 0 ? 0 : static_cast<uint16_t>((static_cast<uint32_t>(size->height) + bh - 1u) / bh);
  block->blockBytes = static_cast<uint32_t>(ZARN_ELTWISE_BLOCK_W) * bh;
  return 0;
}
