// Convolution engine: the block compute of one round. The first pass of an output chunk starts its 32-bit
// accumulators (at the bias, or at 0), every pass adds the contribution of one input chunk, and the last pass
// requantises the sums into the 8-bit output block and, with a fused pooling, pools it in place.
#include <cstring>

#include "xfer.h"
#include "zarn_accbound.h"
#include "zarn_conv2d_coeffs.h"
#include "zarn_conv2d_engine.h"
#include "zema_conv_kernels.h"

namespace {

// Program-wide work areas of the block compute (one set for the whole process, overwritten every pass).
constexpr uint32_t kDenseCoeffBytes = 12288;
constexpr uint32_t kSparseListLen = 512;
int16_t gDenseCoeffs[kDenseCoeffBytes / sizeof(int16_t)];
int16_t gCoef[4][kSparseListLen];
uint8_t *gInU8[4][kSparseListLen];
int8_t *gInS8[4][kSparseListLen];
int32_t *gAccEven[kSparseListLen];
int32_t *gAccOdd[kSparseListLen];
// A short line tail of the even/odd split goes through these two 16-byte steps.
uint8_t gSplitTailSrc[16];
uint8_t gSplitTailDst[16];

// Taps one dense coefficient row holds per input channel: 9 (3 x 3), N (one column of N), else 1.
uint32_t denseTaps(const zarnConv2dBlockCtx_t *ctx) {
  if (ctx->kernelW == 3) return 9u;
  if (ctx->kernelW == 1 && ctx->kernelH != 1) return ctx->kernelH;
  return 1u;
}

// Copies rows of a pitched table. A step the two-dimensional copy's signed 16-bit step cannot hold is done
// row by row with full-width offsets.
void copyRows(void *dst, const void *src, uint32_t bytesPerRow, uint32_t rows, uint32_t dstStep, uint32_t srcStep) {
  if (rows == 0 || bytesPerRow == 0) return;
  if (dstStep <= 32767u && srcStep <= 32767u && rows <= 65535u && bytesPerRow <= 65535u) {
    XFER_memcpy2D(dst, src, static_cast<uint16_t>(bytesPerRow), static_cast<uint16_t>(rows),
                  static_cast<int16_t>(dstStep), static_cast<int16_t>(srcStep));
    return;
  }
  for (uint32_t r = 0; r < rows; r++) {
    XFER_memcpy2D(static_cast<uint8_t *>(dst) + static_cast<size_t>(r) * dstStep,
                  static_cast<const uint8_t *>(src) + static_cast<size_t>(r) * srcStep,
                  static_cast<uint16_t>(bytesPerRow), 1, 0, 0);
  }
}

// Splits each gathered channel into its even and its odd columns. A channel is one flat run of lines, so the
// whole run is split at once: the even samples of every line land one after the other with lines of half the
// pitch, the odd ones half a channel later. The run is split in whole 16-sample steps, and the last few
// samples through a separate step, so that no step writes past its half.
void splitEvenOdd(const zarnConv2dBlockCtx_t *ctx, const zarnConv2dInXfer_t *in) {
  const uint32_t chPitch = in->inBlkChPitch;
  const uint32_t half = chPitch / 2u;
  const uint32_t whole = chPitch & ~15u;
  const uint32_t tail = chPitch - whole;
  zema::VPTR src(ctx->gatherBuf);
  zema::VPTR dst(ctx->inputBuf);
  zema_conv_split_even_odd(src, dst, in->numLclInChs, whole, 1, whole, whole / 2u, chPitch, half);
  if (tail < 2u) return;
  for (uint32_t p = 0; p < in->numLclInChs; p++) {
    const uint8_t *plane = ctx->gatherBuf + static_cast<size_t>(p) * chPitch;
    uint8_t *even = ctx->inputBuf + static_cast<size_t>(p) * 2u * half;
    std::memset(gSplitTailSrc, 0, sizeof(gSplitTailSrc));
    XFER_memcpy2D(gSplitTailSrc, plane + whole, static_cast<uint16_t>(tail), 1, 0, 0);
    zema::VPTR tsrc(gSplitTailSrc);
    zema::VPTR tdst(gSplitTailDst);
    zema_conv_split_even_odd(tsrc, tdst, 1, 16, 1, 16, 8, 16, 8);
    XFER_memcpy2D(even + whole / 2u, gSplitTailDst, static_cast<uint16_t>(tail / 2u), 1, 0, 0);
    XFER_memcpy2D(even + half + whole / 2u, gSplitTailDst + 8, static_cast<uint16_t>(tail / 2u), 1, 0, 0);
  }
}

// Accumulator pitch (words per output channel) and line pitch (pixels) of the flat run of a pass.
struct PassGeometry {
  uint32_t accPitch; // P
  uint32_t runPitch; // pixels from one output line to the next in the accumulators and the output block
  uint32_t outChPitch;
};

PassGeometry passGeometry(const zarnConv2dBlockCtx_t *ctx) {
  PassGeometry g;
  const uint32_t h = ctx->outBlkHeight;
  if (ctx->denseCoeffs) {
    // The dense kernels compute output pixel q from input byte q: the run is laid out like the input block.
    const uint32_t sW = ctx->strideW ? ctx->strideW : 1u;
    g.runPitch = static_cast<uint32_t>(ctx->strideH) * ctx->inBlkPitch / sW;
    const bool linesAtInputPitch = (ctx->kernelW == 3) || (ctx->kernelW == 1 && ctx->kernelH != 1);
    const uint32_t lineWords = linesAtInputPitch ? ctx->inBlkPitch : ((ctx->outBlkWidth + 1u) & ~1u);
    uint32_t p = (h * lineWords + 15u) & ~15u;
    const uint32_t need = ((h ? (h - 1u) : 0u) * g.runPitch + ctx->outBlkWidth + 15u) & ~15u;
    if (p < need) p = need;
    g.accPitch = p;
  } else {
    g.runPitch = ctx->outBlkWidth;
    g.accPitch = h * ctx->outBlkWidth;
  }
  g.outChPitch = g.runPitch * h;
  return g;
}

// The chunk's 32-bit start values from its int16 biases: the exact bias terms (the set-up has refused a call
// whose terms do not fit 32 bits), as the reference computes them.
int32_t *scaleChunkBiases(const zarnConv2dBlockCtx_t *ctx, const zarnConv2dInXfer_t *in) {
  const uint32_t nOut = ctx->numLclOutChs;
  int32_t *words = reinterpret_cast<int32_t *>(in->biasBuf + ZARN_conv2dBiasWordsOffset(nOut));
  for (uint32_t c = 0; c < nOut; c++) {
    int16_t bias;
    std::memcpy(&bias, in->biasBuf + 2u * c, sizeof(bias));
    ZARN_biasTermScaled(&ctx->biasScale, bias, &words[c]);
  }
  return words;
}

void initAccumulators(zarnConv2dBlockCtx_t *ctx, const zarnConv2dInXfer_t *in, const PassGeometry &g) {
  zema::VPTR acc(ctx->accBuf);
  zema::VPTR accOdd(ctx->accBuf + g.accPitch / 2u);
  const uint32_t nOut = ctx->numLclOutChs;
  if (ctx->biasInit != 1) {
    zema_conv_acc_zero(acc, g.accPitch, nOut);
    return;
  }
  zema::VPTR bias(scaleChunkBiases(ctx, in));
  const bool lastColumn = static_cast<uint32_t>(ctx->blockCol) + 1u == ctx->numHorBlock;
  const bool lastRow = static_cast<uint32_t>(ctx->blockRow) + 1u == ctx->numVerBlock;
  // A flat run whose lines start at odd pixels has no fixed column step in its halves: the whole block is
  // biased (pixels outside the block's valid part are never moved out).
  const bool oddRun = (g.runPitch & 1u) != 0;
  if (ctx->allBlocksFull || (!lastColumn && !lastRow) || oddRun) {
    zema_conv_acc_init_s32(acc, bias, g.accPitch, nOut);
    return;
  }
  zema_conv_acc_zero(acc, g.accPitch, nOut);
  const uint32_t m = lastColumn ? static_cast<uint16_t>(ctx->lastColWidth) : ctx->outBlkWidth;
  const uint32_t o = lastRow ? static_cast<uint16_t>(ctx->lastRowHeight) : ctx->outBlkHeight;
  const uint32_t colStep = (g.runPitch + 1u) / 2u;
  zema_conv_acc_init_s32_2d(acc, bias, (m + 1u) / 2u, o, colStep, g.accPitch, nOut);
  zema_conv_acc_init_s32_2d(accOdd, bias, (m + 1u) / 2u, o, colStep, g.accPitch, nOut);
}

void denseMac(zarnConv2dBlockCtx_t *ctx, const zarnConv2dInXfer_t *in, const PassGeometry &g) {
  const uint32_t taps = denseTaps(ctx);
  const uint32_t l = ctx->numLclInChs;
  const uint32_t done = static_cast<uint32_t>(ctx->passIdx) * l;
  // The last pass of a group whose chunk does not divide it takes only the channels that remain.
  const uint32_t nIn = (in->numInChs > done) ? ((in->numInChs - done) < l ? (in->numInChs - done) : l) : 0u;
  const uint32_t nOut = ctx->numLclOutChs;
  const uint32_t rowBytes = nIn * taps * 2u;
  if (nOut * rowBytes > kDenseCoeffBytes) return;
  const uint8_t *src = ctx->coeffSrc +
                       (static_cast<size_t>(in->numInChs) * ctx->outChPos + static_cast<size_t>(l) * ctx->passIdx) *
                           taps * 2u;
  copyRows(gDenseCoeffs, src, rowBytes, nOut, rowBytes, static_cast<uint32_t>(in->numInChs) * taps * 2u);

  zema::VPTR input(ctx->inputBuf);
  zema::VPTR coef(gDenseCoeffs);
  zema::VPTR accEven(ctx->accBuf);
  zema::VPTR accOdd(ctx->accBuf + g.accPitch / 2u);
  const bool isSigned = ctx->inputSigned == 1;
  const uint32_t tapLine = ctx->inBlkPitch;
  if (ctx->kernelW == 3) {
    if (isSigned) {
      zema_conv_mac_3x3_s8(input, coef, accEven, accOdd, g.accPitch, tapLine, ctx->inBlkChPitch, g.accPitch,
                           9u * nIn, nIn, nOut);
    } else {
      zema_conv_mac_3x3_u8(input, coef, accEven, accOdd, g.accPitch, tapLine, ctx->inBlkChPitch, g.accPitch,
                           9u * nIn, nIn, nOut);
    }
  } else if (ctx->kernelW == 1 && ctx->kernelH != 1) {
    if (isSigned) {
      zema_conv_mac_col_s8(input, coef, accEven, accOdd, taps, g.accPitch, tapLine, ctx->inBlkChPitch, g.accPitch,
                           taps * nIn, nIn, nOut);
    } else {
      zema_conv_mac_col_u8(input, coef, accEven, accOdd, taps, g.accPitch, tapLine, ctx->inBlkChPitch, g.accPitch,
                           taps * nIn, nIn, nOut);
    }
  } else {
    if (isSigned) {
      zema_conv_mac_1tap_s8(input, coef, accEven, accOdd, g.accPitch, ctx->inBlkChPitch, g.accPitch, nIn, nIn, nOut);
    } else {
      zema_conv_mac_1tap_u8(input, coef, accEven, accOdd, g.accPitch, ctx->inBlkChPitch, g.accPitch, nIn, nIn, nOut);
    }
  }
}

// Builds the entry lists of a sparse pass from the rings and runs the sparse multiply-accumulate.
void sparseMac(zarnConv2dBlockCtx_t *ctx, const zarnConv2dInXfer_t *in, const PassGeometry &g,
               const uint16_t *counts) {
  const uint32_t nOut = ctx->numLclOutChs;
  const bool knownStyle = ctx->quantStyle == ZARN_quantStyleFixed || ctx->quantStyle == ZARN_quantStyleDynamic ||
                          ctx->quantStyle == ZARN_quantStyleP2Dynamic;
  const bool isSigned = ctx->inputSigned == 1;
  uint32_t slot = static_cast<uint32_t>(counts - ctx->countRing);
  uint32_t n = 0;
  for (uint32_t k = 0; k < nOut; k++) {
    const uint32_t c = ctx->countRing[(slot + k) % ZARN_CONV_COUNT_RING_ENTRIES];
    if (knownStyle) {
      uint32_t v = ctx->coeffPos % ZARN_CONV_RING_ENTRIES;
      int32_t *accEven = ctx->accBuf + static_cast<size_t>(k) * g.accPitch;
      int32_t *accOdd = accEven + g.accPitch / 2u;
      for (uint32_t e = 0; e + 4u <= c && n < kSparseListLen; e += 4u) {
        for (uint32_t t = 0; t < 4u; t++) {
          const uint32_t s = (v + t) % ZARN_CONV_RING_ENTRIES;
          gCoef[t][n] = ZARN_conv2dCoeffValue(ctx->valueRing, s, ctx->bytesPerWeight, ctx->quantStyle,
                                              static_cast<int32_t>(ctx->zeroWeightValue));
          uint8_t *addr = ctx->inputBuf + ctx->offsetRing[s];
          gInU8[t][n] = addr;
          gInS8[t][n] = reinterpret_cast<int8_t *>(addr);
        }
        gAccEven[n] = accEven;
        gAccOdd[n] = accOdd;
        v = (v + 4u) % ZARN_CONV_RING_ENTRIES;
        n++;
      }
    }
    const uint32_t before = ctx->coeffPos;
    ctx->coeffPos += c;
    if (((before ^ ctx->coeffPos) & 0x400u) != 0) {
      ZARN_conv2dReloadCoeffRing(ctx, ctx->coeffPos & 0x400u, ctx->coeffPos);
    }
  }
  const uint32_t sW = ctx->strideW ? ctx->strideW : 1u;
  // Output line y reads input line y x strideH; in the split copy (stride 2) lines are half the pitch apart.
  const uint32_t inLinePitch = static_cast<uint32_t>(ctx->strideH) * ctx->inBlkPitch / sW;
  zema::VPTR_ARRAY<int32_t> accEvenList(gAccEven);
  zema::VPTR_ARRAY<int32_t> accOddList(gAccOdd);
  if (isSigned) {
    zema::VPTR_ARRAY<int8_t> in0(gInS8[0]), in1(gInS8[1]), in2(gInS8[2]), in3(gInS8[3]);
    zema_conv_sparse_mac_s8(in0, in1, in2, in3, accEvenList, accOddList, gCoef[0], gCoef[1], gCoef[2], gCoef[3],
                            ctx->outBlkHeight, ctx->outBlkWidth, inLinePitch, ctx->outBlkWidth / 2u, 0, n);
  } else {
    zema::VPTR_ARRAY<uint8_t> in0(gInU8[0]), in1(gInU8[1]), in2(gInU8[2]), in3(gInU8[3]);
    zema_conv_sparse_mac_u8(in0, in1, in2, in3, accEvenList, accOddList, gCoef[0], gCoef[1], gCoef[2], gCoef[3],
                            ctx->outBlkHeight, ctx->outBlkWidth, inLinePitch, ctx->outBlkWidth / 2u, 0, n);
  }
  (void)in;
}

// A channel whose bias term can take its sums past the int32 range has them saturated before the requantise
// step (the words hold their low 32 bits); the terms are the chunk's, worked out by its first pass.
void saturateBiasedSums(const zarnConv2dBlockCtx_t *ctx, const PassGeometry &g) {
  if (ctx->biasInit != 1) return;
  const uint32_t nOut = ctx->numLclOutChs;
  const int32_t *terms = reinterpret_cast<const int32_t *>(ctx->biasBuf + ZARN_conv2dBiasWordsOffset(nOut));
  for (uint32_t c = 0; c < nOut; c++) {
    if (ZARN_accTermCanPass(terms[c])) {
      ZARN_accSaturateWords(ctx->accBuf + static_cast<size_t>(c) * g.accPitch, g.accPitch, terms[c]);
    }
  }
}

// The fused 2x2 pooling of an output block of `planes` planes of w x h pixels (lines w apart), from `in` into
// `out` (lines w / 2 apart): the unsigned kernels after a ReLU, else the signed ones.
void poolBlock(const zarnConv2dBlockCtx_t *ctx, uint8_t *in, uint8_t *out, uint32_t w, uint32_t h, uint32_t planes) {
  zema::VPTR poolIn(in), poolOut(out);
  const bool u8 = ctx->enableRelu == 1;
  if (ctx->poolingType == 0) {
    if (u8) {
      zema_pool_max2x2_u8(poolIn, w, h, w, w / 2u, planes, poolOut);
    } else {
      zema_pool_max2x2_s8(poolIn, w, h, w, w / 2u, planes, poolOut);
    }
  } else {
    if (u8) {
      zema_pool_avg2x2_u8(poolIn, w, h, w, w / 2u, planes, poolOut, ctx->poolShift);
    } else {
      zema_pool_avg2x2_s8(poolIn, w, h, w, w / 2u, planes, poolOut, ctx->poolShift);
    }
  }
}

void requantAndPool(zarnConv2dBlockCtx_t *ctx, const PassGeometry &g) {
  saturateBiasedSums(ctx, g);
  int32_t *acc = ctx->accBuf;
  int32_t *accOdd = acc + g.accPitch / 2u;
  zema::VPTR sumEven(acc), sumOdd(accOdd);
  zema::VPTR evenLow(acc), evenHigh(reinterpret_cast<uint8_t *>(acc) + 2);
  zema::VPTR oddLow(accOdd), oddHigh(reinterpret_cast<uint8_t *>(accOdd) + 2);
  zema::VPTR out(ctx->outputBuf);
  zema::VPTR stats(ctx->statsBuf);
  const uint32_t nOut = ctx->numLclOutChs;
  uint32_t middle, pixels, sumStepMiddle, outStepMiddle;
  if (ctx->denseCoeffs) {
    middle = 1;
    pixels = g.accPitch;
    sumStepMiddle = g.accPitch;
    outStepMiddle = g.accPitch;
  } else {
    middle = ctx->outBlkHeight;
    pixels = ctx->outBlkWidth;
    sumStepMiddle = 2u * ctx->outBlkWidth;
    outStepMiddle = ctx->outBlkWidth;
  }
  const uint32_t shift = static_cast<uint32_t>(ctx->shift) + ctx->extraShift;
  const uint32_t sumStepOuter = 4u * g.accPitch;
  if (ctx->enableRelu == 1) {
    zema_conv_requant_u8(sumEven, sumOdd, evenLow, evenHigh, oddLow, oddHigh, out, stats, nOut, middle, pixels,
                         sumStepMiddle, outStepMiddle, sumStepOuter, g.outChPitch, shift,
                         static_cast<uint16_t>(ctx->satMin), static_cast<uint16_t>(ctx->satMax), ctx->outScale);
  } else {
    zema_conv_requant_s8(sumEven, sumOdd, evenLow, evenHigh, oddLow, oddHigh, out, stats, nOut, middle, pixels,
                         sumStepMiddle, outStepMiddle, sumStepOuter, g.outChPitch, shift,
                         static_cast<uint16_t>(ctx->satMin), static_cast<uint16_t>(ctx->satMax), ctx->outScale);
  }
  if (ctx->enablePooling != 1) return;
  if (ctx->poolingType != 0 && ctx->poolingType != 1) return;
  // The kernels pool in place when a step's 8-byte store ends before the next step's input: two input lines
  // of at least 8 bytes. Narrower runs (a dense 1-tap or column layer whose convolution is 2 or 3 columns
  // wide) would overwrite later lines and channels before they are read: they pool into the accumulators,
  // whose sums the requantise has used up, and the pooled planes are copied back.
  const uint32_t w = g.runPitch;
  const uint32_t h = ctx->outBlkHeight;
  const bool inPlace = w >= 4u;
  uint8_t *pooled = inPlace ? ctx->outputBuf : reinterpret_cast<uint8_t *>(acc);
  poolBlock(ctx, ctx->outputBuf, pooled, w, h, nOut);
  if (!inPlace) copyRows(ctx->outputBuf, pooled, w / 2u, nOut * (h / 2u), w / 2u, w / 2u);
}

}  // namespace

uint32_t ZARN_conv2dAccPitchOfBlock(const zarnConv2dBlockCtx_t *blockCtx) {
  return passGeometry(blockCtx).accPitch;
}

uint32_t ZARN_conv2dRunPitchOfBlock(const zarnConv2dBlockCtx_t *blockCtx) {
  return passGeometry(blockCtx).runPitch;
}

uint32_t ZARN_conv2dBlockCompute(zarnConv2dBlockCtx_t *blockCtx, const zarnConv2dInXfer_t *inXfer,
                                 const zarnConv2dOutXfer_t *outXfer, const uint16_t *counts) {
  (void)outXfer;
  zarnConv2dBlockCtx_t *ctx = blockCtx;
  const PassGeometry g = passGeometry(ctx);

  if (ctx->splitInput) splitEvenOdd(ctx, inXfer);
  if (ctx->passIdx == 0) initAccumulators(ctx, inXfer, g);
  if (ctx->denseCoeffs) {
    denseMac(ctx, inXfer, g);
  } else {
    sparseMac(ctx, inXfer, g, counts);
  }
  ctx->passIdx++;
  if (static_cast<uint32_t>(ctx->passIdx) >= ctx->numAccItrs) {
    ctx->passIdx = 0;
    requantAndPool(ctx, g);
  }
  return ctx->coeffPos;
}
