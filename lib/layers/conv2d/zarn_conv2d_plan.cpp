// Convolution layer: compute-path choice and block planning.
//
// The plan depends only on the layer's parameters and the size of memory record 5, so algAlloc, algInit and
// the coefficient packing all reach the same plan. It runs before the parameter check, so it validates what
// it divides by and bounds every search itself.
#include "zarn_conv2d_plan.h"

#include <cstring>

#include "zarn_arith.h"
#include "zarn_conv2d_check.h"

namespace {

uint32_t align4(uint32_t x) { return (x + 3u) & ~3u; }
uint32_t align16(uint32_t x) { return (x + 15u) & ~15u; }

// Largest sizes the 16-bit fields of the plan and of the block context can hold.
constexpr uint32_t kMax16 = 0xFFFFu;

// Local-memory estimate over 32-bit values (the same formula as ZARN_conv2dL1Size).
uint64_t l1Estimate(uint64_t numLclOutChs, uint64_t numLclInChs, uint64_t inBlkChPitch, uint64_t outBlkWidth,
                    uint64_t outBlkHeight, uint64_t strideW) {
  const uint64_t perChannel = (2ull * numLclOutChs + 3u) & ~3ull;
  const uint64_t inRaw = numLclInChs * inBlkChPitch;
  const uint64_t outRaw = outBlkWidth * outBlkHeight * numLclOutChs;
  const uint64_t inRegion = (inRaw + 3u) & ~3ull;
  const uint64_t outRegion = strideW <= 1 ? ((outRaw + 3u) & ~3ull) : (((inRaw > outRaw ? inRaw : outRaw) + 3u) & ~3ull);
  return perChannel + inRegion + outRegion;
}

// One halving step of a block size: halves, keeps it even when pooling is fused, never below the minimum.
uint32_t halveBlock(uint32_t size, bool even) {
  uint32_t half = size / 2u;
  if (even) half &= ~1u;
  const uint32_t minimum = even ? 2u : 1u;
  return half < minimum ? minimum : half;
}

uint32_t evenDown(uint32_t size, bool even) {
  if (!even) return size < 1u ? 1u : size;
  size &= ~1u;
  return size < 2u ? 2u : size;
}

}  // namespace

eZARN_Conv2dPath ZARN_conv2dSelectPath(const sZARN_ConvParams_t *p) {
  const bool pooling = (p->enablePooling == 1);
  if (p->numGroups > 0 && p->numInChannels / p->numGroups == 1 && p->numOutChannels / p->numGroups == 1 &&
      !pooling && p->dilationW == 1 && p->dilationH == 1) {
    return ZARN_conv2dPathDepthwise;
  }
  if (p->kernelType != 1 || p->strideW != 1 || p->strideH != 1) {
    return ZARN_conv2dPathSparse;
  }
  const bool oneTap = (p->kernelW == 1 && p->kernelH == 1);
  const bool threeByThree = (p->kernelW == 3 && p->kernelH == 3 && p->dilationW == 1 && p->dilationH == 1);
  const bool column = (p->kernelW == 1 && p->kernelH > 1 && p->dilationH == 1);
  return (oneTap || threeByThree || column) ? ZARN_conv2dPathDense : ZARN_conv2dPathSparse;
}

int32_t ZARN_conv2dDenseForm(const sZARN_ConvParams_t *p) {
  return ZARN_conv2dSelectPath(p) != ZARN_conv2dPathSparse ? 1 : 0;
}

uint32_t ZARN_conv2dAccPitch(const sZARN_ConvParams_t *p, const zarnConv2dBlockParams_t *bp) {
  if (!ZARN_conv2dDenseForm(p)) {
    return static_cast<uint32_t>(bp->outBlkHeight) * bp->outBlkWidth;
  }
  const bool linesAtInputPitch = (p->kernelW == 3) || (p->kernelW == 1 && p->kernelH != 1);
  if (linesAtInputPitch) {
    return align16(static_cast<uint32_t>(bp->outBlkHeight) * bp->inBlkPitch);
  }
  return align16(static_cast<uint32_t>(bp->outBlkHeight) * ((bp->outBlkWidth + 1u) & ~1u));
}

uint32_t ZARN_conv2dL1Size(const zarnConv2dBlockParams_t *bp, uint16_t strideW) {
  const uint64_t est = l1Estimate(bp->numLclOutChs, bp->numLoaclInChannels, bp->inBlkChPitch, bp->outBlkWidth,
                                  bp->outBlkHeight, strideW);
  return est > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(est);
}

uint16_t ZARN_conv2dFindBlockWidth(uint16_t width, uint16_t start) {
  if (start == 0) return start;
  for (uint32_t c = start; c <= 80u && c <= width; c += 16u) {
    if (width % c == 0) return static_cast<uint16_t>(c);
  }
  return start;
}

uint16_t ZARN_conv2dFindBlockHeight(uint16_t height, uint16_t start) {
  for (int32_t c = start; c > 7 && c <= height + 1; c -= 2) {
    if (height % c == 0) return static_cast<uint16_t>(c);
  }
  return start;
}

int32_t ZARN_conv2dBlockProps(const sZARN_ConvParams_t *p, zarnConv2dBlockParams_t *bp, uint16_t outHeight,
                              uint16_t outWidth, uint32_t scratch1Size, uint32_t scratch2Size,
                              uint16_t convBlockFactor) {
  (void)scratch1Size;
  (void)convBlockFactor;
  std::memset(bp, 0, sizeof(*bp));

  // What the steps below divide by or count with must be sound before the check has run.
  if (p->numGroups <= 0 || p->numInChannels < p->numGroups) return ZARN_CONV_ERR_IN_CHANNELS;
  if (p->numOutChannels < p->numGroups) return ZARN_CONV_ERR_OUT_CHANNELS;
  const uint32_t numInChs = static_cast<uint32_t>(p->numInChannels / p->numGroups);
  const uint32_t numOutChsReal = static_cast<uint32_t>(p->numOutChannels / p->numGroups);
  if (numInChs > kMax16) return ZARN_CONV_ERR_IN_CHANNELS;
  if (numOutChsReal > kMax16) return ZARN_CONV_ERR_OUT_CHANNELS;
  if (p->kernelW <= 0 || p->kernelW > 64 || p->dilationW < 0 || p->dilationW > 64) return ZARN_CONV_ERR_KERNEL_W;
  if (p->kernelH <= 0 || p->kernelH > 64 || p->dilationH < 0 || p->dilationH > 64) return ZARN_CONV_ERR_KERNEL_H;
  if (p->strideW <= 0 || p->strideW > 16) return ZARN_CONV_ERR_STRIDE_W;
  if (p->strideH <= 0 || p->strideH > 16) return ZARN_CONV_ERR_STRIDE_H;
  if (outWidth == 0) return ZARN_CONV_ERR_OUT_WIDTH;
  if (outHeight == 0) return ZARN_CONV_ERR_OUT_HEIGHT;

  const bool pooling = (p->enablePooling == 1);
  const bool dense = ZARN_conv2dDenseForm(p) != 0;
  const uint32_t kW = static_cast<uint32_t>(p->kernelW);
  const uint32_t kH = static_cast<uint32_t>(p->kernelH);
  const uint32_t sW = static_cast<uint32_t>(p->strideW);
  const uint32_t sH = static_cast<uint32_t>(p->strideH);
  const uint32_t extW = (kW - 1u) * static_cast<uint32_t>(p->dilationW);
  const uint32_t extH = (kH - 1u) * static_cast<uint32_t>(p->dilationH);

  // 1. The convolution's own output size (twice the layer's with fused pooling).
  uint32_t W = outWidth;
  uint32_t H = outHeight;
  if (pooling) {
    W *= 2u;
    H *= 2u;
  }

  // 2. Width candidate.
  uint32_t bw = 32u;
  if (W % 32u != 0) {
    for (uint32_t c = 48u; c <= 80u && W >= c; c += 16u) {
      if (W % c == 0) {
        bw = c;
        break;
      }
    }
  }

  // 3. Height candidate: even, about 1,024 output elements per block.
  uint32_t bh = (1024u / bw) & ~1u;
  if (H % bh != 0) {
    uint32_t c = bh;
    while (H % c != 0 && c > 7u && H + 1u >= c) {
      c -= 2u;
      if (H % c == 0) {
        bh = c;
        break;
      }
    }
  }

  // 4. Dense coefficients take as many whole lines as fit 1,024 elements (at least one, or two with pooling).
  if (dense) {
    if (static_cast<uint64_t>(W) * H <= 1024u) {
      bh = H;
    } else {
      bh = 0;
      for (uint32_t d = 2u; d <= H; d++) {
        if (static_cast<uint64_t>(H / d) * W <= 1024u) {
          bh = H / d;
          break;
        }
      }
      bh = evenDown(bh, pooling);
    }
  }

  // 6. Narrow outputs take one block of the width rounded up to 16.
  if (W < bw) bw = (W + 15u) & ~15u;

  // 7, 8. Block height and the input block it needs.
  uint32_t h = bh < H ? bh : H;
  const uint32_t h0 = h;
  uint64_t inW;
  if (dense) {
    bw = W;
    inW = static_cast<uint64_t>(W + extW) * sW;
  } else {
    inW = ((static_cast<uint64_t>(bw + extW) * sW) + 7u) & ~7ull;
  }
  auto inLines = [&](uint32_t lines) { return static_cast<uint64_t>(lines + extH) * sH; };
  uint64_t inH = inLines(h);

  // 9. Whole-input test: can a spatial block's input of all the group's channels be staged in record 5?
  auto wholeFits = [&](uint32_t lines) {
    return static_cast<uint64_t>(numInChs) * inW * inLines(lines) < static_cast<uint64_t>(scratch2Size);
  };
  uint32_t fits = 0;
  if (wholeFits(h)) {
    fits = 1;
  } else {
    const uint32_t minimum = pooling ? 2u : 1u;
    while (bh > minimum) {
      bh = halveBlock(bh, pooling);
      const uint32_t cand = bh < H ? bh : H;
      if (wholeFits(cand)) {
        h = cand;
        fits = 1;
        break;
      }
    }
    if (!fits) h = h0;
    inH = inLines(h);
  }

  // 10.
  uint64_t inBlkChPitch = inW * inH;
  uint64_t outBlkChPitch = static_cast<uint64_t>(h) * bw;

  // 11. Output-channel chunk within the accumulator budget.
  uint32_t m = dense ? 32u : 8u;
  while (m > 1u && static_cast<uint64_t>(m) * ((outBlkChPitch + 15u) & ~15ull) * 4u > ZARN_CONV_ACC_BUDGET) m /= 2u;

  uint32_t l;
  if (!dense) {
    // 12. Input-channel chunk within the local-memory budget.
    auto fitChunk = [&]() {
      l = numInChs < 8u ? numInChs : 8u;
      while (l > 1u && l1Estimate(m, l, inBlkChPitch, bw, h, sW) > ZARN_CONV_L1_BUDGET) l--;
    };
    fitChunk();
    // When even one input channel does not fit (tall strides), lower blocks instead of an empty chunk.
    const uint32_t minHeight = pooling ? 2u : 1u;
    while (l1Estimate(m, l, inBlkChPitch, bw, h, sW) > ZARN_CONV_L1_BUDGET && h > minHeight) {
      h = halveBlock(h, pooling);
      inH = inLines(h);
      inBlkChPitch = inW * inH;
      outBlkChPitch = static_cast<uint64_t>(h) * bw;
      fitChunk();
    }
    if (l1Estimate(m, l, inBlkChPitch, bw, h, sW) > ZARN_CONV_L1_BUDGET) {
      std::memset(bp, 0, sizeof(*bp));
      return ZARN_CONV_ERR_KERNEL_W;
    }
  } else {
    // 13.1 Estimates with four output lines.
    const uint64_t inH4 = static_cast<uint64_t>(extH + 4u) * sH;
    inBlkChPitch = inW * inH4;
    // 13.2 An input chunk that divides the group's channels.
    l = numInChs < 32u ? numInChs : 32u;
    while (numInChs % l != 0) l /= 2u;
    // 13.3 Narrower blocks until four lines fit.
    const uint32_t minWidth = pooling ? 2u : 1u;
    while (bw > minWidth && l1Estimate(m, l, inBlkChPitch, bw, 4u, sW) > ZARN_CONV_L1_BUDGET) {
      bw = halveBlock(bw, pooling);
      inW = static_cast<uint64_t>(bw + extW) * sW;
      inBlkChPitch = inW * inH4;
    }
    // 13.4 Back to the block height of the whole-input test.
    auto setHeight = [&](uint32_t lines) {
      h = lines;
      inH = inLines(h);
      outBlkChPitch = static_cast<uint64_t>(bw) * h;
      inBlkChPitch = inH * inW;
    };
    setHeight(h);
    // 13.5 Even divisions of the height.
    if (l1Estimate(m, l, inBlkChPitch, bw, h, sW) > ZARN_CONV_L1_BUDGET) {
      for (uint32_t d = ZARN_ceilDiv<uint32_t>(H, bh); d <= H; d++) {
        if (H % d == 0 && (H / d) % 2u == 0) {
          bh = H / d;
          setHeight(bh < H ? bh : H);
        }
        if (l1Estimate(m, l, inBlkChPitch, bw, h, sW) <= ZARN_CONV_L1_BUDGET) break;
      }
    }
    // 13.6 Two lines less at a time.
    while (bh > 2u && l1Estimate(m, l, inBlkChPitch, bw, h, sW) > ZARN_CONV_L1_BUDGET) {
      bh -= 2u;
      setHeight(bh < H ? bh : H);
    }
    // When the searches above had nothing left to try (the whole-input test took the height down to one
    // line), halve the block height itself.
    const uint32_t minHeight = pooling ? 2u : 1u;
    while (l1Estimate(m, l, inBlkChPitch, bw, h, sW) > ZARN_CONV_L1_BUDGET && h > minHeight) {
      setHeight(halveBlock(h, pooling));
    }
    if (l1Estimate(m, l, inBlkChPitch, bw, h, sW) > ZARN_CONV_L1_BUDGET) return ZARN_CONV_ERR_KERNEL_W;
    // 13.7 Accumulators of the input-sized block.
    while (m > 1u && m * inBlkChPitch * 4u > ZARN_CONV_ACC_BUDGET) m /= 2u;
    // 13.8 Dense coefficients of one pass.
    while (l > 1u && static_cast<uint64_t>(kW) * l * kH * 2u * m > ZARN_CONV_DENSE_COEF_BUDGET) l /= 2u;
  }

  // 14. At least two accumulation passes for two or more input channels.
  if (numInChs <= l) l = numInChs;
  if (numInChs >= 2u && numInChs / 2u < l) l = numInChs / 2u;

  // 15. Blocks covering the output.
  const uint32_t numHorBlock = ZARN_ceilDiv<uint32_t>(W, bw);
  const uint32_t numVerBlock = ZARN_ceilDiv<uint32_t>(H, h);
  if (numHorBlock > kMax16) return ZARN_CONV_ERR_OUT_WIDTH;
  if (numVerBlock > kMax16) return ZARN_CONV_ERR_OUT_HEIGHT;

  // 16. Sparse entries of one input chunk and one output chunk.
  if (!dense) {
    while (align4(kW * kH * l) * m > ZARN_CONV_SPARSE_MAX_ENTRIES) {
      if (m > 1u) {
        m /= 2u;
      } else if (l > 3u) {
        l /= 2u;
      } else {
        return ZARN_CONV_ERR_KERNEL_W;
      }
    }
  }

  // The fields, so that the accumulator pitch can be worked out as the block compute will.
  bp->inBlkWidth = static_cast<uint16_t>(inW);
  bp->inBlkHeight = static_cast<uint16_t>(inH);
  bp->inBlkPitch = static_cast<uint16_t>(inW);
  bp->outBlkWidth = static_cast<uint16_t>(bw);
  bp->outBlkHeight = static_cast<uint16_t>(h);
  bp->outBlkPitch = static_cast<uint16_t>(bw);
  if (inW > kMax16 || inH > kMax16 || bw > kMax16 || h > kMax16 || inBlkChPitch > 0xFFFFFFFFull) {
    std::memset(bp, 0, sizeof(*bp));
    return ZARN_CONV_ERR_KERNEL_W;
  }

  // Accumulator blocks are bounded with the pitch the block compute really uses.
  const uint32_t accPitch = ZARN_conv2dAccPitch(p, bp);
  while (m > 1u && static_cast<uint64_t>(m) * accPitch * 4u > ZARN_CONV_ACC_BUDGET) m /= 2u;
  if (static_cast<uint64_t>(m) * accPitch * 4u > ZARN_CONV_ACC_BUDGET) {
    std::memset(bp, 0, sizeof(*bp));
    return ZARN_CONV_ERR_OUT_WIDTH;
  }

  // 17, 18. Chunks and pass counts; the group's output channels rounded up to whole chunks.
  const uint32_t numAccItrs = ZARN_ceilDiv<uint32_t>(numInChs, l);
  const uint32_t numLclOutChs = m < numOutChsReal ? m : numOutChsReal;
  const uint32_t numOutChs = numLclOutChs * ZARN_ceilDiv<uint32_t>(numOutChsReal, numLclOutChs);
  if (numOutChs > kMax16) {
    std::memset(bp, 0, sizeof(*bp));
    return ZARN_CONV_ERR_OUT_CHANNELS;
  }

  // Staging needs room for every input chunk of a spatial block, the last one counted whole.
  if (fits && static_cast<uint64_t>(l) * numAccItrs * inBlkChPitch >= static_cast<uint64_t>(scratch2Size)) {
    fits = 0;
  }

  bp->numInChs = static_cast<uint16_t>(numInChs);
  bp->numOutChs = static_cast<uint16_t>(numOutChs);
  bp->numProcInChs = static_cast<uint16_t>(numInChs);
  bp->numLoaclInChannels = static_cast<uint16_t>(l);
  bp->numLclOutChs = static_cast<uint16_t>(numLclOutChs);
  bp->numProcItrs = 1;
  bp->numAccItrs = static_cast<uint16_t>(numAccItrs);
  bp->numHorBlock = static_cast<uint16_t>(numHorBlock);
  bp->numVerBlock = static_cast<uint16_t>(numVerBlock);
  bp->inBlkChPitch = static_cast<uint32_t>(inBlkChPitch);
  bp->outBlkChPitch = bw * h;
  bp->alignOrNot = 1;
  bp->wholeInputFits = fits;
  return 0;
}
