// Convolution layer: placement and initial values of the tiled engine's block context.
#include "zarn_conv2d_ctx.h"

#include <cstring>

#include "zarn_conv2d_check.h"
#include "zarn_conv2d_plan.h"

// Lays out the context and then its three rings, each part starting on a 16-byte boundary: the
// value ring (2048 × bytesPerWeight bytes), the offset ring (4096 bytes) and the count ring (1024
// bytes). For bytesPerWeight 2 the rings take 9216 bytes after the rounded context.
zarnConv2dBlockCtx_t *ZARN_conv2dPlaceBlockCtx(uint8_t *base, size_t available, int32_t bytesPerWeight) {
  // Any of these conditions returns null before anything is written: null or unaligned base, an
  // element size other than 1 or 2, or too few bytes.
  if (base == nullptr || bytesPerWeight < 1 || bytesPerWeight > 2 ||
      (reinterpret_cast<uintptr_t>(base) & 15u) != 0 ||
      ZARN_conv2dCtxAndRingBytes(static_cast<size_t>(bytesPerWeight)) > available) {
    return nullptr;
  }
  zarnConv2dBlockCtx_t *ctx = reinterpret_cast<zarnConv2dBlockCtx_t *>(base);
  // Zeroing leaves the stream pointers, lengths and local buffer pointers null or 0 until the
  // caller sets them, because the init call never touches them.
  std::memset(ctx, 0, sizeof(*ctx));
  uint8_t *ring = base + ZARN_conv2dAlign16(sizeof(zarnConv2dBlockCtx_t));
  ctx->valueRing = ring;
  ring += ZARN_conv2dAlign16(ZARN_CONV_RING_ENTRIES * static_cast<size_t>(bytesPerWeight));
  ctx->offsetRing = reinterpret_cast<uint16_t *>(ring);
  ring += ZARN_conv2dAlign16(ZARN_CONV_RING_ENTRIES * sizeof(uint16_t));
  ctx->countRing = reinterpret_cast<uint16_t *>(ring);
  ctx->bytesPerWeight = static_cast<int8_t>(bytesPerWeight);
  return ctx;
}

void ZARN_conv2dInitBlockCtx(zarnConv2dBlockCtx_t *ctx, const zarnConv2dBlockParams_t *plan,
                             const sZARN_ConvParams_t *p, const sZARN_Layer_t *layer, const zarnConvSizes_t *sizes) {
  // Stream positions and pass counters start at 0 for each group and batch item that is
  // initialised.
  ctx->coeffPos = 0;
  ctx->countPos = 0;
  ctx->savedCoeffPos = 0;
  ctx->savedCountPos = 0;
  ctx->passIdx = 0;
  ctx->procPassIdx = 0;
  // Sizes of 0 are taken as 1 so the modulo steps below never divide by zero.
  const int32_t bw = plan->outBlkWidth > 0 ? plan->outBlkWidth : 1;
  const int32_t bh = plan->outBlkHeight > 0 ? plan->outBlkHeight : 1;
  const int32_t convW = sizes->convW > 0 ? sizes->convW : 1;
  const int32_t convH = sizes->convH > 0 ? sizes->convH : 1;
  ctx->allBlocksFull = (convW % bw == 0 && convH % bh == 0) ? 1 : 0;
  // The last block's width lies in 1..bw. For convW 10 and bw 4 it is (9 % 4) + 1 = 3. For convW 8
  // it is 4, a full block, never 0.
  ctx->lastColWidth = static_cast<int16_t>((convW - 1) % bw + 1);
  ctx->lastRowHeight = static_cast<int16_t>((convH - 1) % bh + 1);
  ctx->numHorBlock = plan->numHorBlock;
  ctx->numVerBlock = plan->numVerBlock;
  ctx->blockCol = 0;
  ctx->blockRow = 0;
  ctx->spatialBlockIdx = 0;
  ctx->outChPos = 0;
  ctx->numAccItrs = plan->numAccItrs;
  ctx->numSpatialBlocks = static_cast<int32_t>(plan->numHorBlock) * plan->numVerBlock;
  ctx->outBlkWidth = plan->outBlkWidth;
  ctx->outBlkHeight = plan->outBlkHeight;
  ctx->strideW = static_cast<uint16_t>(p->strideW);
  ctx->strideH = static_cast<uint16_t>(p->strideH);
  ctx->inBlkPitch = plan->inBlkPitch;
  ctx->inBlkChPitch = static_cast<uint16_t>(plan->inBlkChPitch);
  ctx->numOutChs = plan->numOutChs;
  ctx->numLclInChs = plan->numLoaclInChannels;
  ctx->numLclOutChs = plan->numLclOutChs;
  ctx->outBlkChPitch = plan->outBlkChPitch;
  ctx->shift = static_cast<uint16_t>(sizes->shift);
  ctx->extraShift = 0;
  ctx->poolShift = 2;
  const bool relu = (p->enableRelu == 1);
  // With ReLU the output saturates to 0..255 (unsigned); otherwise it saturates to -128..127
  // (signed).
  ctx->satMin = relu ? 0 : -128;
  ctx->satMax = relu ? 255 : 127;
  // Any horizontal stride above 1 sets the even/odd split of the input block.
  ctx->splitInput = p->strideW > 1 ? 1 : 0;
  ctx->alignOrNot = static_cast<uint16_t>(plan->alignOrNot);
  ctx->biasInit = 1;
  ctx->inputSigned = static_cast<uint8_t>(layer->inData[0].elemType);
  ctx->enablePooling = static_cast<uint8_t>(p->enablePooling);
  ctx->enableRelu = static_cast<uint8_t>(p->enableRelu);
  ctx->kernelW = static_cast<uint8_t>(p->kernelW);
  ctx->kernelH = static_cast<uint8_t>(p->kernelH);
  ctx->poolingType = static_cast<int16_t>(p->poolParams.poolingType);
  ctx->outScale = static_cast<uint16_t>(sizes->outScale);
  ctx->quantStyle = static_cast<uint8_t>(sizes->quantStyle);
  ctx->biasScale = sizes->biasScale;
  ctx->zeroWeightValue = static_cast<uint32_t>(sizes->zeroValue);
  ctx->denseCoeffs = static_cast<uint8_t>(ZARN_conv2dDenseForm(p));
  // This takes the set-up's element size, replacing the one stored when the context was placed.
  ctx->bytesPerWeight = static_cast<int8_t>(sizes->bytesPerWeight);
}
