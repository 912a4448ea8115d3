// Inner-product layer: the set-up of a call, the block pipeline of one run (fetch, prepare, compute, store),
// chunked runs for long input vectors, and the layer process of orvel_bench.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "xfer.h"
#include "zarn_devmem.h"
#include "zarn_innerproduct.h"
#include "zarn_printf.h"
#include "zarn_quant.h"
#include "zema_innerproduct_kernels.h"

namespace {

// Entry 5's fixed places: statistics, lane-offset table, biases; the coefficients follow the biases.
constexpr uint32_t kStatsOffset = 0;
constexpr uint32_t kOffsetTable = 256;
constexpr uint32_t kBiasOffset = 304;

int32_t holdToInt32(int64_t value) {
  return value < INT32_MIN ? INT32_MIN : (value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value));
}

// Moves `rows` lines of `bytes` through the transfer controller; lines whose steps leave the 16-bit steps of a
// two-dimensional transfer go one by one.
void copyLines(uint8_t *dst, int64_t dstStep, const uint8_t *src, int64_t srcStep, uint32_t bytes, uint32_t rows) {
  if (bytes == 0 || rows == 0) return;
  const bool fits = dstStep >= INT16_MIN && dstStep <= INT16_MAX && srcStep >= INT16_MIN && srcStep <= INT16_MAX &&
                    rows <= 65535u && bytes <= 65535u;
  if (fits) {
    XFER_memcpy2D(dst, src, static_cast<uint16_t>(bytes), static_cast<uint16_t>(rows), static_cast<int16_t>(dstStep),
                  static_cast<int16_t>(srcStep));
    return;
  }
  for (uint32_t r = 0; r < rows; r++) {
    XFER_memcpy2D(dst + r * dstStep, src + r * srcStep, static_cast<uint16_t>(bytes), 1, 0, 0);
  }
}

bool fitsStep(int64_t step) { return step >= 0 && step <= 65535; }

// Configures one pipeline transfer; it stays inactive (lines move one by one) when a step does not fit.
void configureStep(zarnIpStep_t *step, uint8_t queue, void *src, void *dst, int64_t srcStep, int64_t dstStep,
                   uint32_t acnt, uint32_t bcnt) {
  std::memset(step, 0, sizeof(*step));
  if (!fitsStep(srcStep) || !fitsStep(dstStep) || acnt > 65535u || bcnt > 65535u) {
    return;
  }
  step->src[0] = src;
  step->dst[0] = dst;
  step->srcStep[0] = static_cast<uint16_t>(srcStep);
  step->dstStep[0] = static_cast<uint16_t>(dstStep);
  step->acnt[0] = static_cast<uint16_t>(acnt);
  step->bcnt[0] = static_cast<uint16_t>(bcnt);
  step->props.queue = queue;
  step->props.srcAddr = step->src;
  step->props.dstAddr = step->dst;
  step->props.srcStep = step->srcStep;
  step->props.dstStep = step->dstStep;
  step->props.acnt = step->acnt;
  step->props.bcnt = step->bcnt;
  step->active = XFER_scatterGatherConfigure(&step->ctx, &step->props, 1) == 0 ? 1 : 0;
}

// Moves one block through a pipeline transfer (or line by line when it is inactive).
void runStep(zarnIpStep_t *step, uint8_t *dst, int64_t dstStep, const uint8_t *src, int64_t srcStep,
             uint32_t bytes, uint32_t rows) {
  if (!step->active) {
    copyLines(dst, dstStep, src, srcStep, bytes, rows);
    return;
  }
  step->src[0] = const_cast<uint8_t *>(src);
  step->dst[0] = dst;
  step->acnt[0] = static_cast<uint16_t>(bytes);
  step->bcnt[0] = static_cast<uint16_t>(rows);
  step->props.updateMask = XFER_SG_ACNT | XFER_SG_BCNT | XFER_SG_SRC | XFER_SG_DST;
  XFER_scatterGatherUpdate(&step->ctx, &step->props);
  XFER_scatterGatherWait(&step->ctx);
}

// Coefficients of outputs [first, first + count) of the run into the coefficient block, in the form the
// kernels read: signed bytes (style 0) or int16 (other styles; style 1 through the preparation kernels).
void fetchCoefs(const zarnIpBlockParams_t *bp, const zarnIpLocal_t &loc, const uint8_t *coefs, uint32_t first,
                uint32_t count) {
  const uint32_t es = bp->weightsElemSize;
  const uint32_t a = bp->numInputs;
  const uint32_t l = a * count;
  const int32_t style = bp->quantStyle;
  const bool widen = style != ZARN_quantStyleFixed && es == 1;  // one-byte elements become two
  uint8_t *landing = loc.coefBlock + (widen ? l : 0);
  copyLines(landing, static_cast<int64_t>(a) * es, coefs + static_cast<int64_t>(first) * bp->coefRowStep * es,
            static_cast<int64_t>(bp->coefRowStep) * es, a * es, count);
  if (style == ZARN_quantStyleDynamic) {
    ZARN_innerProductPrepCoeffs(loc.coefBlock, l, bp->zeroPoint, es);
  } else if (style == ZARN_quantStyleFixed) {
    if (es == 2) {
      // Low bytes of the stored halves, in place and in ascending order.
      for (uint32_t k = 0; k < l; k++) loc.coefBlock[k] = loc.coefBlock[2 * k];
    }
  } else {
    // Signed bytes widened to int16, in place and in ascending order (element k is read before it is written).
    for (uint32_t k = 0; k < l; k++) {
      const int16_t value = static_cast<int8_t>(landing[k * es]);
      std::memcpy(loc.coefBlock + 2 * k, &value, sizeof(value));
    }
  }
  // The positions the last dot product reads past the coefficients meet zero inputs; keep them defined too.
  const uint32_t size = style == ZARN_quantStyleFixed ? 1u : 2u;
  std::memset(loc.coefBlock + size * l, 0, size * 16u);
}

// Biases of outputs [first, first + count) as int32 into the bias block: style 0 widened, other styles scaled by
// the bias factor and rounded by 8 bits (style 1 through the preparation kernel while the factor fits its 17
// bits); null biases are zero. The words up to the next multiple of 8 are zero.
void fetchBiases(const zarnIpBlockParams_t *bp, const zarnIpLocal_t &loc, const int16_t *biases, uint32_t first,
                 uint32_t count) {
  const uint32_t words = 8u * ((count + 7u) / 8u);
  int32_t *block = reinterpret_cast<int32_t *>(loc.biasBlock);
  if (biases == nullptr) {
    std::memset(loc.biasBlock, 0, 4u * words);
    return;
  }
  const int32_t style = bp->quantStyle;
  const int64_t factor = bp->biasFactor;
  if (style == ZARN_quantStyleDynamic && factor >= -65536 && factor <= 65535) {
    copyLines(loc.biasBlock + 2u * count, 0, reinterpret_cast<const uint8_t *>(biases + first), 0, 2u * count, 1);
    ZARN_innerProductPrepBias(loc.biasBlock, count, static_cast<int32_t>(factor));
  } else {
    int16_t staged[8];
    for (uint32_t j = 0; j < count; j += 8) {
      const uint32_t n = count - j < 8 ? count - j : 8;
      copyLines(reinterpret_cast<uint8_t *>(staged), 0, reinterpret_cast<const uint8_t *>(biases + first + j), 0,
                2u * n, 1);
      for (uint32_t k = 0; k < n; k++) {
        // The set-up has checked every term.
        int32_t value = 0;
        ZARN_innerProductBiasTerm(style, factor, bp->inQ, staged[k], &value);
        std::memcpy(block + j + k, &value, sizeof(value));
      }
    }
  }
  std::memset(block + count, 0, 4u * (words - count));
}

}  // namespace

// One kernel call on the current blocks: the 8-bit family in style 0, the 16-bit family otherwise; signed input
// bytes when the input's element type is 1, an unsigned output when the ReLU flag is set.
void ZARN_innerProductComputeStep(const zarnIpBlockParams_t *bp, const zarnIpLocal_t *local, uint32_t planes,
                                  uint32_t outputs) {
  const zarnIpLocal_t &loc = *local;
  const bool signedIn = ZARN_isSignedElem(static_cast<int32_t>(bp->inElemType));
  const bool unsignedOut = bp->relu == 1;
  const uint32_t lo = unsignedOut ? 0u : static_cast<uint32_t>(-128);
  const uint32_t hi = unsignedOut ? 255u : 127u;
  zema::VPTR in(loc.inBlock), out(loc.outBlock), bias(loc.biasBlock), coef(loc.coefBlock), acc(loc.matrix);
  zema::VPTR table(loc.offsetTable);
  if (bp->quantStyle == ZARN_quantStyleFixed) {
    auto kernel = signedIn ? (unsignedOut ? zema_ip_dot8_s8_u8 : zema_ip_dot8_s8_s8)
                           : (unsignedOut ? zema_ip_dot8_u8_u8 : zema_ip_dot8_u8_s8);
    kernel(in, out, bias, coef, acc, table, loc.rowPitch, loc.planePitch, bp->inPitch, bp->outPitch, planes,
           bp->numInputs, outputs, static_cast<uint32_t>(bp->shift + bp->preShift), lo, hi);
  } else {
    zema::VPTR accLo(loc.matrix), accHi(loc.matrix + 2), stats(loc.stats);
    auto kernel = signedIn ? (unsignedOut ? zema_ip_dot16_s8_u8 : zema_ip_dot16_s8_s8)
                           : (unsignedOut ? zema_ip_dot16_u8_u8 : zema_ip_dot16_u8_s8);
    kernel(in, out, bias, coef, acc, accLo, accHi, table, stats, loc.rowPitch, loc.planePitch, bp->inPitch,
           bp->outPitch, planes, bp->numInputs, outputs, bp->shift, lo, hi, bp->outMultiplier);
  }
}

void ZARN_innerProductPrepCoeffs(uint8_t *coefBlock, uint32_t count, int32_t zeroPoint, uint32_t elemSize) {
  if (elemSize == 1) {
    zema_ip_coef_offset_u8(zema::VPTR(coefBlock + count), zema::VPTR(coefBlock), count, zeroPoint);
  } else {
    zema_ip_coef_offset_16(zema::VPTR(coefBlock), zema::VPTR(coefBlock), count, zeroPoint);
  }
}

void ZARN_innerProductPrepBias(uint8_t *biasBlock, uint32_t count, int32_t factor) {
  zema_ip_bias_scale(zema::VPTR(biasBlock + 2u * count), zema::VPTR(biasBlock), count, factor);
}

namespace {

// A chunked run hands every (vector, output) sum of products to the host: the 16 position sums of the 8-bit
// family, or the total the 16-bit family leaves in row 0 (the chunk keeps it inside the int32 range).
void addChunkSums(const zarnIpBlockParams_t *bp, const zarnIpLocal_t &loc, uint32_t firstVec, uint32_t planes,
                  uint32_t firstOut, uint32_t outputs) {
  const bool rows16 = bp->quantStyle == ZARN_quantStyleFixed;
  for (uint32_t p = 0; p < planes; p++) {
    int64_t *dst = bp->chunkSums + static_cast<size_t>(firstVec + p) * bp->chunkSumsPitch + firstOut;
    const uint8_t *plane = loc.matrix + p * loc.planePitch;
    for (uint32_t o = 0; o < outputs; o++) {
      int64_t sum = 0;
      for (uint32_t r = 0; r < (rows16 ? 16u : 1u); r++) {
        int32_t word;
        std::memcpy(&word, plane + r * loc.rowPitch + 4u * o, sizeof(word));
        sum += word;
      }
      dst[o] += sum;
    }
  }
}

}  // namespace

int32_t ZARN_innerProductRunChunk(zarnIpBlockParams_t *bp, const uint8_t *firstIn, uint8_t *firstOut,
                                  const uint8_t *coefs, const int16_t *biases,
                                  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  bp->maxVal = INT32_MIN;
  bp->minVal = INT32_MAX;
  if (bp->numVectors == 0 || bp->numOutputs == 0) {
    return 0;
  }
  const uint32_t need[3] = {ZARN_innerProductInputBytes(bp), ZARN_innerProductOutputBytes(bp),
                            ZARN_innerProductCoefBytes(bp)};
  for (int32_t e = 0; e < 3; e++) {
    const zarnScratchMem_t &s = scratch[3 + e];
    if (s.base == nullptr || s.size < 0 || static_cast<uint32_t>(s.size) < need[e]) {
      ZARN_printf("ZARN inner product: local buffer %d holds %d bytes, the plan needs %u\n", 3 + e, s.size, need[e]);
      return ZARN_STATUS_BAD_ARGS;
    }
  }
  XFER_globalReset();

  const uint32_t m = bp->outsPerBlock;
  const uint32_t g = bp->vecsPerBlock;
  zarnIpLocal_t loc;
  loc.inBlock = static_cast<uint8_t *>(scratch[3].base);
  loc.outBlock = static_cast<uint8_t *>(scratch[4].base);
  loc.matrix = loc.outBlock + (g * bp->outPitch + 63u) / 64u * 64u;
  uint8_t *e5 = static_cast<uint8_t *>(scratch[5].base);
  loc.stats = e5 + kStatsOffset;
  loc.offsetTable = e5 + kOffsetTable;
  loc.biasBlock = e5 + kBiasOffset;
  loc.coefBlock = e5 + kBiasOffset + 128u * ((m + 15u) / 16u);
  loc.rowPitch = 64u * ((m + 15u) / 16u) + 4u;
  loc.planePitch = 16u * loc.rowPitch;

  // Statistics start empty; the lane-offset table names rows 0..7; input padding is zero.
  for (int32_t k = 0; k < 8; k++) {
    const int32_t lo = INT32_MAX, hi = INT32_MIN;
    const uint16_t rowOffset = static_cast<uint16_t>(k * loc.rowPitch);
    std::memcpy(loc.stats + 4 * k, &lo, 4);
    std::memcpy(loc.stats + 32 + 4 * k, &hi, 4);
    std::memcpy(loc.offsetTable + 2 * k, &rowOffset, 2);
  }
  std::memset(loc.inBlock, 0, ZARN_innerProductInputBytes(bp));

  // The fetch (queue 1) and store (queue 0) transfers, at the base of scratch entry 0 when they fit there.
  zarnIpPipeline_t stackPipe;
  zarnIpPipeline_t *pipe = &stackPipe;
  if (scratch[0].base != nullptr && scratch[0].size >= 0 &&
      static_cast<size_t>(scratch[0].size) >= sizeof(zarnIpPipeline_t)) {
    pipe = static_cast<zarnIpPipeline_t *>(scratch[0].base);
  }
  configureStep(&pipe->fetch, 1, const_cast<uint8_t *>(firstIn), loc.inBlock, bp->inVecStep, bp->inPitch,
                bp->numInputs, g);
  configureStep(&pipe->store, 0, loc.outBlock, firstOut, bp->outPitch, bp->outVecStep, m, g);

  // Output blocks outside, vector blocks inside: coefficients and biases are fetched once per output block.
  for (uint32_t r = 0; r < bp->coefBlocks; r++) {
    const uint32_t firstOutput = r * m;
    const uint32_t outputs = bp->numOutputs - firstOutput < m ? bp->numOutputs - firstOutput : m;
    fetchCoefs(bp, loc, coefs, firstOutput, outputs);
    fetchBiases(bp, loc, biases, firstOutput, outputs);
    for (uint32_t v = 0; v < bp->vecBlocks; v++) {
      const uint32_t firstVec = v * g;
      const uint32_t planes = bp->numVectors - firstVec < g ? bp->numVectors - firstVec : g;
      runStep(&pipe->fetch, loc.inBlock, bp->inPitch, firstIn + firstVec * bp->inVecStep, bp->inVecStep,
              bp->numInputs, planes);
      ZARN_innerProductComputeStep(bp, &loc, planes, outputs);
      if (bp->chunkSums != nullptr) {
        addChunkSums(bp, loc, firstVec, planes, firstOutput, outputs);
      } else {
        runStep(&pipe->store, firstOut + firstVec * bp->outVecStep + firstOutput, bp->outVecStep, loc.outBlock,
                bp->outPitch, outputs, planes);
      }
    }
  }

  if (pipe->fetch.active) XFER_scatterGatherRelease(&pipe->fetch.ctx);
  if (pipe->store.active) XFER_scatterGatherRelease(&pipe->store.ctx);

  // Fold the lane statistics into the run's range (lane 0 alone for a single output).
  if (bp->quantStyle != ZARN_quantStyleFixed) {
    const int32_t lanes = bp->numOutputs == 1 ? 1 : 8;
    for (int32_t k = 0; k < lanes; k++) {
      int32_t lo, hi;
      std::memcpy(&lo, loc.stats + 4 * k, 4);
      std::memcpy(&hi, loc.stats + 32 + 4 * k, 4);
      bp->minVal = lo < bp->minVal ? lo : bp->minVal;
      bp->maxVal = hi > bp->maxVal ? hi : bp->maxVal;
    }
  }
  return 0;
}

void ZARN_innerProductSetup(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                            uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnIpBlockParams_t *bp, const uint8_t **firstIn,
                            uint8_t **firstOut) {
  sZARN_CreateParams_t *cp = algObj->createParams;
  sZARN_Network_t *net = &cp->network;
  sZARN_InnerProductParams_t *p = ZARN_innerProductParams(layer);
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, layer->inData[0].dataId);
  if (producer == nullptr) producer = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t style = net->quantStyle;

  std::memset(bp, 0, sizeof(*bp));
  bp->inLinePitch = producer->pitch[ZARN_PITCH_LINE];
  bp->outLinePitch = out->pitch[ZARN_PITCH_LINE];
  bp->inVecStep = ZARN_inputImagePitch(net, &layer->inData[0]);
  bp->outVecStep = ZARN_outputImagePitch(out);
  const int32_t n = layer->inData[0].dim[ZARN_DIM_N];
  bp->numVectors = n > 0 ? static_cast<uint32_t>(n) : 0;
  bp->numInputs = p->numInNodes > 0 ? static_cast<uint32_t>(p->numInNodes) : 0;
  bp->numOutputs = p->numOutNodes > 0 ? static_cast<uint32_t>(p->numOutNodes) : 0;
  bp->coefRowStep = bp->numInputs;
  bp->weightsElemSize = net->weightsElemSize == 2 ? 2u : 1u;
  bp->inElemType = static_cast<uint32_t>(layer->inData[0].elemType);
  bp->relu = p->enableRelu == 1 ? 1 : 0;
  bp->quantStyle = style;
  bp->outMultiplier = 1;
  bp->biasFactor = 1;
  *firstIn = inPtrs[0] + static_cast<int64_t>(ZARN_BUF_BORDER) * bp->inLinePitch + ZARN_BUF_BORDER;
  *firstOut = outPtrs[0] + static_cast<int64_t>(ZARN_BUF_BORDER) * bp->outLinePitch + ZARN_BUF_BORDER;

  if (cp->bufReuseMode == 2 && bp->outVecStep > 0) {
    std::memset(outPtrs[0], 0, static_cast<size_t>(bp->outVecStep) * bp->numVectors);
  }

  if (style != ZARN_quantStyleFixed) {
    const int32_t q = producer->dataQ;
    p->inDataQ = q;
    p->outDataQ = q;
    bp->inQ = q;
    bp->biasFactor = ZARN_innerProductBiasFactor(style, q, p->weightsQ, p->biasQ);
    bp->zeroPoint = style == ZARN_quantStyleDynamic ? p->zeroWeightValue : 0;
    int32_t multiplier = 1;
    int32_t shift = 16;
    if (bp->relu == 1) {
      ZARN_outScaleByStyleU8(style, static_cast<uint32_t>(out->maxVal), &multiplier, &shift, cp->qRangeMarginPct);
    } else {
      ZARN_outScaleByStyleS8(style, out->minVal, out->maxVal, &multiplier, &shift, cp->qRangeMarginPct);
    }
    // The floored ranges keep the multiplier within 16 bits.
    bp->outMultiplier = static_cast<uint16_t>(multiplier < 0 ? 0 : (multiplier > 65535 ? 65535 : multiplier));
    bp->shift = static_cast<uint16_t>(shift);
  } else {
    bp->shift = static_cast<uint16_t>(p->weightsQ + p->inDataQ - p->outDataQ);
  }
}

namespace {

// Long input vectors: the inputs are cut into chunks, every chunk runs over all vectors and outputs with zero
// biases, and the host adds the chunks' exact sums to the bias and rounds once, as the reference does.
int32_t runChunked(sZARN_Layer_t *layer, zarnIpBlockParams_t *bp, const uint8_t *firstIn,
                   uint8_t *firstOut, const uint8_t *weights, const int16_t *biases,
                   zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], int32_t *rangeMin, int32_t *rangeMax) {
  const uint32_t a = bp->numInputs;
  const uint32_t numOut = bp->numOutputs;
  const uint32_t N = bp->numVectors;
  int64_t *sums = static_cast<int64_t *>(std::calloc(static_cast<size_t>(N) * numOut, sizeof(int64_t)));
  if (sums == nullptr) {
    ZARN_printf("ZARN inner product: out of heap memory for %u x %u chunk sums\n", N, numOut);
    return ZARN_STATUS_BAD_ARGS;
  }
  const uint32_t chunk = ZARN_innerProductChunkInputs(bp->quantStyle, bp->weightsElemSize, bp->zeroPoint);
  zarnIpBlockParams_t run = *bp;
  run.chunkSums = sums;
  run.chunkSumsPitch = numOut;
  int32_t status = 0;
  for (uint32_t start = 0; start < a && status == 0; start += chunk) {
    const uint32_t size = a - start < chunk ? a - start : chunk;
    status = ZARN_innerProductBlockParams(&run, layer, size, numOut, N, static_cast<int32_t>(bp->inElemType),
                                          bp->quantStyle, bp->weightsElemSize, ZARN_BLOCK_BUF_SIZE);
    if (status == 0) {
      status = ZARN_innerProductRunChunk(&run, firstIn + start, firstOut, weights + start * bp->weightsElemSize,
                                         nullptr, scratch);
    }
  }
  if (status == 0) {
    const bool fixed = bp->quantStyle == ZARN_quantStyleFixed;
    const int64_t lo = bp->relu == 1 ? 0 : -128;
    const int64_t hi = bp->relu == 1 ? 255 : 127;
    const int32_t shift = fixed ? bp->shift + bp->preShift : bp->shift;
    for (uint32_t v = 0; v < N; v++) {
      uint8_t *out = firstOut + ZARN_imageOffset(bp->outVecStep, v);
      for (uint32_t j = 0; j < numOut; j++) {
        int16_t bias = 0;
        if (biases != nullptr) std::memcpy(&bias, biases + j, sizeof(bias));
        int64_t value = sums[static_cast<size_t>(v) * numOut + j];
        if (fixed) {
          value += bias;
          if (shift > 0) value = (value + (int64_t{1} << (shift - 1))) >> shift;
        } else {
          int32_t term = 0;
          ZARN_innerProductBiasTerm(bp->quantStyle, bp->biasFactor, bp->inQ, bias, &term);
          const int32_t e = holdToInt32(value + term);
          *rangeMin = e < *rangeMin ? e : *rangeMin;
          *rangeMax = e > *rangeMax ? e : *rangeMax;
          value = (static_cast<int64_t>(e) * bp->outMultiplier + (int64_t{1} << (shift - 1))) >> shift;
        }
        out[j] = static_cast<uint8_t>(value < lo ? lo : (value > hi ? hi : value));
      }
    }
  }
  std::free(sums);
  return status;
}

}  // namespace

int32_t ZARN_innerProductAccelRun(zarnAlgObj_t *algObj, int32_t layerIndex, sZARN_Layer_t *layer,
                                  uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], zarnIpBlockParams_t *bp,
                                  const uint8_t **firstIn, uint8_t **firstOut) {
  ZARN_innerProductSetup(algObj, layer, inPtrs, outPtrs, bp, firstIn, firstOut);
  bp->layerIndex = layerIndex;
  const sZARN_InnerProductParams_t *p = ZARN_innerProductParams(layer);
  const uint8_t *weights = static_cast<const uint8_t *>(ZARN_devMemResolve(p->weights));
  const size_t coefBytes = static_cast<size_t>(bp->numInputs) * bp->numOutputs * bp->weightsElemSize;
  const int16_t *biases = ZARN_innerProductBiases(p, bp->numOutputs);

  int32_t status = 0;
  int32_t rangeMin = INT32_MAX;
  int32_t rangeMax = INT32_MIN;
  if (bp->numVectors > 0 && bp->numOutputs > 0) {
    if (ZARN_innerProductCheckBiasTerms(layerIndex, bp, biases, bp->numOutputs) != 0) {
      status = ZARN_STATUS_BAD_ARGS;
    } else if (weights == nullptr || ZARN_devMemSize(p->weights) < coefBytes) {
      ZARN_printf("ZARN inner product: the weights buffer holds %zu bytes, %zu needed\n", ZARN_devMemSize(p->weights),
                  coefBytes);
      status = ZARN_STATUS_BAD_ARGS;
    } else if (bp->numInputs <= ZARN_IP_MAX_RUN_INPUTS) {
      zarnIpBlockParams_t whole = *bp;
      status = ZARN_innerProductBlockParams(&whole, layer, bp->numInputs, bp->numOutputs, bp->numVectors,
                                            static_cast<int32_t>(bp->inElemType), bp->quantStyle, bp->weightsElemSize,
                                            ZARN_BLOCK_BUF_SIZE);
      if (status == 0) {
        status = ZARN_innerProductRunChunk(&whole, *firstIn, *firstOut, weights, biases, scratch);
      }
      if (bp->quantStyle != ZARN_quantStyleFixed) {
        rangeMin = whole.minVal;
        rangeMax = whole.maxVal;
      }
      *bp = whole;
    } else {
      status = runChunked(layer, bp, *firstIn, *firstOut, weights, biases, scratch, &rangeMin, &rangeMax);
    }
  }
  ZARN_rangeHook(rangeMin, rangeMax);
  return status;
}

int32_t ZARN_innerProductProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                                 uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                 zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnIpBlockParams_t bp;
  const uint8_t *firstIn = nullptr;
  uint8_t *firstOut = nullptr;
  const int32_t status = ZARN_innerProductAccelRun(algObj, layerCtx != nullptr ? layerCtx->layerIndex : -1, layer, inPtrs, outPtrs, scratch, &bp,
                                                   &firstIn, &firstOut);
  const int32_t verdict = status == 0 ? ZARN_innerProductCompareRef(algObj, layer, layer, &bp, firstIn, firstOut) : 0;
  if (verdict == 1) {
    ZARN_printf("ZARN_InnerProductLayer,     PASSED ");
  } else {
    ZARN_printf("ZARN_InnerProductLayer,     FAILED!!!!!! ");
  }
  return 0;
}
