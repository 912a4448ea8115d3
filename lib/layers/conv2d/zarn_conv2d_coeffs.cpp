// Convolution layer: coefficient packing, the block-plan table and the coefficient ring fills.
#include "zarn_conv2d_coeffs.h"

#include <cstring>
#include <vector>

#include "xfer.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_plan.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"

namespace {

// The table header is printed by the first packing of the process only.
bool blockPlanHeaderDue = true;

// Writes stored element idx (unsigned, 1 or 2 bytes little-endian).
void putElement(uint8_t *dst, uint32_t idx, int32_t elemSize, uint32_t value) {
  // A 2-byte element is stored low byte first whatever the host order; any other size keeps only
  // the low byte, so a 1-byte element never holds more than 8 bits.
  if (elemSize == 2) {
    dst[2u * idx] = static_cast<uint8_t>(value);
    dst[2u * idx + 1u] = static_cast<uint8_t>(value >> 8);
  } else {
    dst[idx] = static_cast<uint8_t>(value);
  }
}

// memcpy rather than a direct store, so the entry's address need not meet uint16_t alignment.
void putU16(uint16_t *dst, uint32_t idx, uint16_t value) { std::memcpy(dst + idx, &value, sizeof(value)); }

// Copies count elements of elemSize bytes from stream position pos into ring slots from slot; what lies
// beyond the stream's length is zero-filled.
void fillRing(uint8_t *ring, uint32_t slot, uint32_t count, const uint8_t *stream, uint32_t streamLen, uint32_t pos,
              uint32_t elemSize) {
  // valid is how many of the count elements the stream really holds from pos. For example,
  // streamLen 1000, pos 900 and count 256 give valid 100, so 100 elements are copied and the other
  // 156 slots are zeroed. A null stream or pos at or past streamLen zeroes all count slots.
  uint32_t valid = 0;
  if (stream != nullptr && pos < streamLen) {
    valid = streamLen - pos < count ? streamLen - pos : count;
  }
  uint8_t *dst = ring + static_cast<size_t>(slot) * elemSize;
  if (valid > 0) {
    // One line of valid x elemSize bytes is copied.
    XFER_memcpy2D(dst, stream + static_cast<size_t>(pos) * elemSize, static_cast<uint16_t>(valid * elemSize), 1, 0,
                  0);
  }
  if (valid < count) {
    std::memset(dst + static_cast<size_t>(valid) * elemSize, 0, static_cast<size_t>(count - valid) * elemSize);
  }
}

// Values and offsets come from the same position with the same length coeffLen, so slot i of
// valueRing and slot i of offsetRing describe the same packed coefficient.
void fillValues(zarnConv2dBlockCtx_t *ctx, uint32_t slot, uint32_t count, uint32_t pos) {
  // Any bytesPerWeight other than 2 is read as 1-byte weights; offsets are always 2 bytes.
  const uint32_t bpw = ctx->bytesPerWeight == 2 ? 2u : 1u;
  fillRing(ctx->valueRing, slot, count, ctx->coeffSrc, ctx->coeffLen, pos, bpw);
  fillRing(reinterpret_cast<uint8_t *>(ctx->offsetRing), slot, count,
           reinterpret_cast<const uint8_t *>(ctx->offsetSrc), ctx->coeffLen, pos, 2u);
}

// The count ring has its own stream, countSrc, with its own length, countLen, and 2-byte entries.
void fillCounts(zarnConv2dBlockCtx_t *ctx, uint32_t slot, uint32_t count, uint32_t pos) {
  fillRing(reinterpret_cast<uint8_t *>(ctx->countRing), slot, count,
           reinterpret_cast<const uint8_t *>(ctx->countSrc), ctx->countLen, pos, 2u);
}

}  // namespace

// Byte distance between two groups' count lists in countBuf, as ZARN_conv2dPackCoeffs places them:
// 2 bytes per input x output channel pair plus 64. For example, 16 input and 32 output channels
// give 2 x 16 x 32 + 64 = 1088.
uint32_t ZARN_conv2dCountListStride(const zarnConv2dBlockParams_t *plan) {
  return 2u * plan->numInChs * plan->numOutChs + 64u;
}

// numOutChs x numAccItrs entries plus numLclOutChs, the number of zero counts
// ZARN_conv2dPackCoeffs appends after each group's list.
uint32_t ZARN_conv2dCountListLength(const zarnConv2dBlockParams_t *plan) {
  return static_cast<uint32_t>(plan->numOutChs) * plan->numAccItrs + plan->numLclOutChs;
}

uint16_t ZARN_conv2dCoeffOffset(const zarnConv2dBlockParams_t *plan, const sZARN_ConvParams_t *p, uint32_t j,
                                uint32_t ky, uint32_t kx) {
  // A stride that is not positive is taken as 1, which also keeps the divisions below from
  // dividing by zero.
  const uint16_t sW = static_cast<uint16_t>(p->strideW > 0 ? p->strideW : 1);
  const uint16_t chPitch = static_cast<uint16_t>(plan->inBlkChPitch);
  const uint16_t x = static_cast<uint16_t>(kx * static_cast<uint32_t>(p->dilationW));
  const uint16_t line = static_cast<uint16_t>(ky * static_cast<uint32_t>(p->dilationH) *
                                              static_cast<uint16_t>(plan->inBlkPitch / sW));
  // Channel j is j channel pitches in, and line ky is ky x dilationH lines of inBlkPitch / sW.
  // Column x = kx x dilationW becomes x / sW plus (x % sW) blocks of chPitch / sW. For example, sW
  // 2, chPitch 1024, inBlkPitch 64 and dilations of 1 with j 1, ky 1 and kx 1 give 1024 + 32 + 0 +
  // 512 = 1568. The arithmetic is kept in 16 bits, so a sum of 65536 or more wraps.
  return static_cast<uint16_t>(j * chPitch + line + x / sW + (x % sW) * static_cast<uint16_t>(chPitch / sW));
}

void ZARN_conv2dCoeffValues(const uint8_t *weights, size_t count, int32_t weightsElemSize, int32_t quantStyle,
                            int32_t zeroWeightValue, int16_t *out) {
  // One loop per element size and style, each the rule of ZARN_conv2dCoeffValue on every element.
  const uint32_t zero = static_cast<uint32_t>(zeroWeightValue);
  // Dynamic style gives raw minus the zero value, taken as 16 bits and read as int16_t. For
  // example, zero 128 and raw 100 give 65508, which is -28. The other styles sign-extend the low
  // byte only, even for 2-byte elements, so raw 0x01FF gives -1.
  const bool dynamic = quantStyle == ZARN_quantStyleDynamic;
  if (weightsElemSize == 2) {
    for (size_t i = 0; i < count; i++) {
      const uint32_t raw = static_cast<uint32_t>(weights[2 * i]) | (static_cast<uint32_t>(weights[2 * i + 1]) << 8);
      out[i] = dynamic ? static_cast<int16_t>(static_cast<uint16_t>(raw - zero))
                       : static_cast<int16_t>(static_cast<int8_t>(static_cast<uint8_t>(raw)));
    }
  } else if (dynamic) {
    // The difference is promoted to int first, then truncated to 16 bits, so the result matches
    // the 2-byte branch's rule.
    for (size_t i = 0; i < count; i++) out[i] = static_cast<int16_t>(static_cast<uint16_t>(weights[i] - zero));
  } else {
    for (size_t i = 0; i < count; i++) out[i] = static_cast<int8_t>(weights[i]);
  }
}

void ZARN_conv2dPrintBlockPlan(int32_t layerIndex, const zarnConv2dBlockParams_t *bp) {
  // The flag is file-static, so only the first table of the process gets the header line.
  if (blockPlanHeaderDue) {
    blockPlanHeaderDue = false;
    ZARN_printf("Layer ID    ,");
    ZARN_printf("inBlkWidth  ,");
    ZARN_printf("inBlkHeight ,");
    ZARN_printf("inBlkPitch  ,");
    ZARN_printf("outBlkWidth ,");
    ZARN_printf("outBlkHeight,");
    ZARN_printf("outBlkPitch ,");
    ZARN_printf("numInChs    ,");
    ZARN_printf("numOutChs   ,");
    ZARN_printf("numProcInChs,");
    ZARN_printf("numLclInChs ,");
    ZARN_printf("numLclOutChs,");
    ZARN_printf("numProcItrs ,");
    ZARN_printf("numAccItrs  ,");
    ZARN_printf("numHorBlock ,");
    ZARN_printf("numVerBlock ,");
    ZARN_printf("inBlkChPitch,");
    ZARN_printf("outBlkChPitc,");
    ZARN_printf("alignOrNot \n");
  }
  // Every field is converted to uint16_t here; the two channel pitches and alignOrNot are printed
  // separately below, as int32_t.
  const uint16_t fields[15] = {bp->inBlkWidth,   bp->inBlkHeight,        bp->inBlkPitch,   bp->outBlkWidth,
                               bp->outBlkHeight, bp->outBlkPitch,        bp->numInChs,     bp->numOutChs,
                               bp->numProcInChs, bp->numLoaclInChannels, bp->numLclOutChs, bp->numProcItrs,
                               bp->numAccItrs,   bp->numHorBlock,        bp->numVerBlock};
  ZARN_printf("   %4d      ", layerIndex);
  for (uint16_t field : fields) {
    ZARN_printf("   %4d      ", field);
  }
  ZARN_printf("   %4d      ", static_cast<int32_t>(bp->inBlkChPitch));
  ZARN_printf("   %4d      ", static_cast<int32_t>(bp->outBlkChPitch));
  ZARN_printf("   %4d    \n", static_cast<int32_t>(bp->alignOrNot));
}

int32_t ZARN_conv2dPackCoeffs(zarnLayerContext_t *layerCtx, const sZARN_ConvParams_t *p, int32_t quantStyle,
                              int32_t weightsElemSize, int32_t storeCoeffs) {
  zarnConvContext_t *cc = &layerCtx->conv;
  const zarnConv2dBlockParams_t *bp = &cc->blockParams;
  const int32_t layerIndex = layerCtx->layerIndex;
  // The checks come before any write, each with its own status. The chunk sizes m and l must be
  // non-zero because the sparse loops step by them.
  if (weightsElemSize != 1 && weightsElemSize != 2) {
    ZARN_printf("ZARN algInit: convolution layer %d, weights element size %d is not 1 or 2\n", layerIndex,
                weightsElemSize);
    return ZARN_CONV_ERR_KERNEL_TYPE;
  }
  const int32_t groups = p->numGroups;
  if (groups <= 0 || groups > ZARN_CONV_MAX_GROUPS || bp->numLclOutChs == 0 || bp->numLoaclInChannels == 0) {
    ZARN_printf("ZARN algInit: convolution layer %d, numGroups %d cannot be packed\n", layerIndex, groups);
    return ZARN_CONV_ERR_IN_CHANNELS;
  }
  const uint32_t inPerGroup = static_cast<uint32_t>(p->numInChannels / groups);
  const uint32_t outPerGroup = static_cast<uint32_t>(p->numOutChannels / groups);
  const uint32_t kW = static_cast<uint32_t>(p->kernelW);
  const uint32_t kH = static_cast<uint32_t>(p->kernelH);
  const uint32_t taps = kW * kH;
  const uint64_t groupElems = static_cast<uint64_t>(inPerGroup) * outPerGroup * taps;
  const uint64_t needed = groupElems * static_cast<uint64_t>(groups) * static_cast<uint64_t>(weightsElemSize);
  const uint8_t *weights = static_cast<const uint8_t *>(ZARN_devMemResolve(p->weights));
  const size_t available = ZARN_devMemSize(p->weights);
  // The weights must hold inPerGroup x outPerGroup x kernelW x kernelH elements per group for
  // every group.
  if (weights == nullptr || available < needed) {
    ZARN_printf("ZARN algInit: convolution layer %d, weights buffer holds %zu bytes, %llu needed\n", layerIndex,
                weights == nullptr ? static_cast<size_t>(0) : available, static_cast<unsigned long long>(needed));
    return ZARN_CONV_ERR_OUT_CHANNELS;
  }
  if (cc->coeffBuf == nullptr || cc->countBuf == nullptr || cc->offsetBuf == nullptr) {
    ZARN_printf("ZARN algInit: layer %d, coefficient buffers are not placed\n", layerIndex);
    return ZARN_STATUS_LAYER_MEMORY;
  }

  const bool dense = ZARN_conv2dDenseForm(p) != 0;
  const uint32_t numInChs = bp->numInChs;
  const uint32_t numOutChs = bp->numOutChs;
  const uint32_t m = bp->numLclOutChs;
  const uint32_t l = bp->numLoaclInChannels;
  const uint32_t zeroValue = quantStyle == ZARN_quantStyleDynamic ? static_cast<uint32_t>(p->zeroWeightValue) : 0u;
  const uint32_t countStride = ZARN_conv2dCountListStride(bp);

  // u and nonZero run across all groups, so groupCoeffEnd and groupNonZeroEnd record where each
  // group's entries end in the whole buffer, not per group.
  uint32_t u = 0;        // entries of the groups packed so far
  uint32_t nonZero = 0;  // kept coefficients of the groups packed so far
  for (int32_t g = 0; g < groups; g++) {
    const uint32_t base = static_cast<uint32_t>(g) * static_cast<uint32_t>(groupElems);
    const bool store = storeCoeffs != 0;
    // A sizing pass (storeCoeffs 0) in dense form only advances the entry count by numOutChs x
    // numInChs x taps per group.
    if (dense && !store) {
      u += numOutChs * numInChs * taps;
    } else if (dense) {
      // An output channel's coefficients lie in one run of the weights (numInChs is the group's input count);
      // they are converted as a run and copied whole. Channels added by rounding up to whole chunks get zero
      // coefficients.
      uint8_t *dst = static_cast<uint8_t *>(cc->coeffBuf);
      const size_t rowLen = static_cast<size_t>(numInChs) * taps;
      std::vector<int16_t> row(rowLen);
      uint32_t e = u;
      for (uint32_t o = 0; o < numOutChs; o++) {
        if (o < outPerGroup) {
          const size_t first = base + static_cast<size_t>(o) * inPerGroup * taps;
          ZARN_conv2dCoeffValues(weights + first * static_cast<size_t>(weightsElemSize), rowLen, weightsElemSize,
                                 quantStyle, p->zeroWeightValue, row.data());
          // In dense form coeffBuf holds int16_t entries, 2 bytes each whatever weightsElemSize
          // is, so entry e starts at byte 2e.
          std::memcpy(dst + 2 * static_cast<size_t>(e), row.data(), rowLen * sizeof(int16_t));
        } else {
          std::memset(dst + 2 * static_cast<size_t>(e), 0, rowLen * sizeof(int16_t));
        }
        e += static_cast<uint32_t>(rowLen);
      }
      u = e;
    } else {
      // In sparse form each group's count list starts countStride bytes after the previous
      // group's.
      uint16_t *counts = reinterpret_cast<uint16_t *>(reinterpret_cast<uint8_t *>(cc->countBuf) +
                                                      static_cast<size_t>(g) * countStride);
      uint32_t numCounts = 0;
      uint32_t e = u;
      // Output channels go in chunks of m and input channels in chunks of l. Each output channel
      // of a chunk gets one count per input chunk, and the last input chunk may be shorter
      // (chunkIn). Channels at or past outPerGroup keep nothing and get count 0.
      for (uint32_t oc0 = 0; oc0 < numOutChs; oc0 += m) {
        for (uint32_t ic0 = 0; ic0 < numInChs; ic0 += l) {
          const uint32_t chunkIn = numInChs - ic0 < l ? numInChs - ic0 : l;
          for (uint32_t k = 0; k < m; k++) {
            const uint32_t o = oc0 + k;
            uint32_t kept = 0;
            if (o < outPerGroup) {
              for (uint32_t j = 0; j < chunkIn; j++) {
                for (uint32_t ky = 0; ky < kH; ky++) {
                  for (uint32_t kx = 0; kx < kW; kx++) {
                    // The weights are read as [group][output][input][ky][kx], with inPerGroup
                    // inputs per output.
                    const uint32_t idx = base + (o * inPerGroup + ic0 + j) * taps + ky * kW + kx;
                    const uint32_t raw = ZARN_conv2dCoeffRaw(weights, idx, weightsElemSize);
                    // Dynamic style drops coefficients equal to the low 16 bits of
                    // zeroWeightValue; the other styles drop raw zero.
                    const bool keep = quantStyle == ZARN_quantStyleDynamic
                                          ? raw != (static_cast<uint32_t>(p->zeroWeightValue) & 0xFFFFu)
                                          : raw != 0u;
                    if (keep) {
                      if (store) {
                        putElement(cc->coeffBuf, e, weightsElemSize, raw);
                        putU16(cc->offsetBuf, e, ZARN_conv2dCoeffOffset(bp, p, j, ky, kx));
                      }
                      // e and kept advance in the sizing pass too, so it ends at the same totals
                      // as the storing pass.
                      e++;
                      kept++;
                    }
                  }
                }
              }
            }
            // Filler entries up to a multiple of 4: the zero value at offset 0.
            uint32_t filled = kept;
            // For example, 6 kept coefficients get 2 fillers and a count of 8; 0 kept gets no
            // fillers and a count of 0.
            while (filled % 4u != 0) {
              if (store) {
                putElement(cc->coeffBuf, e, weightsElemSize, zeroValue);
                putU16(cc->offsetBuf, e, 0);
              }
              e++;
              filled++;
            }
            // The stored count includes the fillers, while nonZero adds up only real coefficients.
            if (store) putU16(counts, numCounts, static_cast<uint16_t>(filled));
            numCounts++;
            nonZero += kept;
          }
        }
      }
      // The m closing zero counts are written only when storing, and numCounts is not used after
      // them.
      for (uint32_t k = 0; store && k < m; k++) {
        putU16(counts, numCounts++, 0);
      }
      u = e;
    }
    cc->groupCoeffEnd[g] = static_cast<int32_t>(u);
    cc->groupNonZeroEnd[g] = static_cast<int32_t>(nonZero);
  }
  return 0;
}

int32_t ZARN_conv2dPrepareCoeffs(zarnLayerContext_t *layerCtx, const sZARN_ConvParams_t *convParams,
                                 uint16_t outHeight, uint16_t outWidth, uint32_t scratch1Size, uint32_t scratch2Size,
                                 int32_t quantStyle, uint16_t convBlockFactor, int32_t weightsElemSize,
                                 int32_t storeCoeffs) {
  // ZARN_conv2dBlockProps fills the layer's block plan; if it fails, its status is returned with
  // nothing printed or packed.
  const int32_t status = ZARN_conv2dBlockProps(convParams, &layerCtx->conv.blockParams, outHeight, outWidth,
                                               scratch1Size, scratch2Size, convBlockFactor);
  if (status != 0) {
    return status;
  }
  ZARN_conv2dPrintBlockPlan(layerCtx->layerIndex, &layerCtx->conv.blockParams);
  return ZARN_conv2dPackCoeffs(layerCtx, convParams, quantStyle, weightsElemSize, storeCoeffs);
}

void ZARN_conv2dPrefetchCoeffs(zarnConv2dBlockCtx_t *ctx) {
  const uint32_t a = ctx->countPos;
  // Counts: when bit 0x100 of the position is set, the stretch that holds it goes to the ring's
  // upper half and the stretch after it to the lower half. Otherwise the whole ring is filled from
  // the position rounded down to 0x200.
  if (a & 0x100u) {
    const uint32_t start = a & ~0xFFu;
    fillCounts(ctx, ZARN_CONV_COUNT_RING_HALF, ZARN_CONV_COUNT_RING_HALF, start);
    fillCounts(ctx, 0, ZARN_CONV_COUNT_RING_HALF, start + ZARN_CONV_COUNT_RING_HALF);
  } else {
    fillCounts(ctx, 0, ZARN_CONV_COUNT_RING_ENTRIES, a & ~0x1FFu);
  }
  // Dense coefficients are not streamed through the value and offset rings, so only the counts are
  // fetched.
  if (ctx->denseCoeffs) {
    return;
  }
  const uint32_t c = ctx->coeffPos;
  // The same scheme as for the counts, with bit 0x400 and windows of 0x800 coefficient positions.
  if (c & 0x400u) {
    const uint32_t start = c & ~0x3FFu;
    fillValues(ctx, ZARN_CONV_RING_HALF, ZARN_CONV_RING_HALF, start);
    fillValues(ctx, 0, ZARN_CONV_RING_HALF, start + ZARN_CONV_RING_HALF);
  } else {
    fillValues(ctx, 0, ZARN_CONV_RING_ENTRIES, c & ~0x7FFu);
  }
}

void ZARN_conv2dReloadCoeffRing(zarnConv2dBlockCtx_t *ctx, uint32_t upperHalf, uint32_t position) {
  (void)upperHalf;
  if (ctx->denseCoeffs) {
    return;
  }
  const uint32_t base = position & ~0x7FFu;
  // The half the reader is not in is refilled with the stretch that follows: from the upper half,
  // the lower slots get the next window's start; from the lower half, the upper slots get the
  // second half of the current window. upperHalf plays no part; the position alone decides.
  if (position & 0x400u) {
    fillValues(ctx, 0, ZARN_CONV_RING_HALF, base + ZARN_CONV_RING_ENTRIES);
  } else {
    fillValues(ctx, ZARN_CONV_RING_HALF, ZARN_CONV_RING_HALF, base + ZARN_CONV_RING_HALF);
  }
}

void ZARN_conv2dReloadCountRing(zarnConv2dBlockCtx_t *ctx, uint32_t position) {
  const uint32_t base = position & ~0x1FFu;
  // The same refill rule as for the coefficients, with bit 0x100 and windows of 0x200 count
  // positions.
  if (position & 0x100u) {
    fillCounts(ctx, 0, ZARN_CONV_COUNT_RING_HALF, base + ZARN_CONV_COUNT_RING_ENTRIES);
  } else {
    fillCounts(ctx, ZARN_CONV_COUNT_RING_HALF, ZARN_CONV_COUNT_RING_HALF, base + ZARN_CONV_COUNT_RING_HALF);
  }
}
