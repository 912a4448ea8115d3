// Convolution layer process on the accelerator path: the depthwise path or the tiled engine (rounds of
// transfers and block computes per batch item and channel group), then the reference comparison and the
// verdict.
#include <cstring>

#include "xfer.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_coeffs.h"
#include "zarn_conv2d_ctx.h"
#include "zarn_conv2d_dw.h"
#include "zarn_conv2d_engine.h"
#include "zarn_conv2d_plan.h"
#include "zarn_conv2d_ref.h"
#include "zarn_conv2d_setup.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"

namespace {

constexpr size_t align16(size_t x) { return (x + 15u) & ~static_cast<size_t>(15u); }

// Scratch entry 0: the input transfer state at the base, the output transfer state after it, then the block
// context and its rings.
constexpr size_t kOutXferOffset = align16(sizeof(zarnConv2dInXfer_t));
constexpr size_t kBlockCtxOffset = kOutXferOffset + align16(sizeof(zarnConv2dOutXfer_t));
static_assert(kBlockCtxOffset + ZARN_conv2dCtxAndRingBytes(2) <= ZARN_SCRATCH0_RECORD_SIZE,
              "the engine's transfer states, block context and rings fit scratch entry 0");

bool fits(const zarnScratchMem_t &entry, const uint8_t *from, size_t bytes) {
  const uint8_t *base = static_cast<const uint8_t *>(entry.base);
  if (base == nullptr || entry.size < 0 || from < base) return false;
  return static_cast<size_t>(from - base) + bytes <= static_cast<size_t>(entry.size);
}

// Valid pixels of the last of `blocks` blocks of `step` pixels over a line of `size` pixels (0 when the
// blocks cover more than the line).
int32_t lastBlockPart(int32_t size, uint32_t blocks, uint32_t step) {
  if (blocks == 0 || step == 0) return 0;
  const int64_t part = static_cast<int64_t>(size) - static_cast<int64_t>(blocks - 1u) * step;
  return static_cast<int32_t>(part < 0 ? 0 : (part > step ? step : part));
}

// Everything one channel group of one batch item needs to run the engine.
struct GroupJob {
  zarnAlgObj_t *algObj;
  zarnLayerContext_t *layerCtx;
  sZARN_Layer_t *layer;
  const sZARN_ConvParams_t *p;
  const zarnConvSizes_t *sizes;
  zarnScratchMem_t *scratch;
  uint8_t *inBase;
  uint8_t *outBase;
  size_t inBytes; // extent of the input buffer from inBase
  uint32_t batch;
  uint32_t group;
};

// A scatter-gather chain's properties with every field marked for update (a caller may narrow the mask).
XFER_ScatterGatherProps changeableChain(void *const *src, void *const *dst, const uint16_t *srcStep,
                                        const uint16_t *dstStep, const uint16_t *acnt, const uint16_t *bcnt) {
  XFER_ScatterGatherProps props;
  props.updateMask = XFER_SG_ACNT | XFER_SG_BCNT | XFER_SG_SRC | XFER_SG_DST;
  props.queue = 0;
  props.srcAddr = src;
  props.dstAddr = dst;
  props.srcStep = srcStep;
  props.dstStep = dstStep;
  props.acnt = acnt;
  props.bcnt = bcnt;
  return props;
}

void configureBias(zarnConv2dInXfer_t *in, int32_t *status) {
  XFER_AutoIncInitParams params;
  std::memset(&params, 0, sizeof(params));
  params.transferType = XFER_TYPE_IN;
  params.inCount = 1;
  XFER_TransferProp &t = params.transfers[0];
  const uint32_t chunkBytes = 2u * in->numLclOutChs;
  t.roiWidth = static_cast<uint16_t>(2u * in->numOutChs);
  t.roiHeight = static_cast<uint16_t>(static_cast<uint32_t>(in->numHorBlock) * in->numVerBlock);
  t.blockWidth = static_cast<uint16_t>(chunkBytes);
  t.blockHeight = 1;
  t.extBlockIncX = static_cast<uint16_t>(chunkBytes);
  t.extAddress = const_cast<uint8_t *>(in->biasSrc);
  t.intAddress = in->biasBuf;
  t.extStride = static_cast<uint16_t>(chunkBytes);
  t.intStride = static_cast<uint16_t>(chunkBytes);
  if (XFER_autoIncInit(&in->biasCtx, &params) != 0 || XFER_autoIncConfigure(&in->biasCtx, XFER_TYPE_IN) != 0) {
    *status = -1;
  }
}

// Runs the engine for one channel group of one batch item. Returns 1, or 0 when the group cannot be computed
// within the local buffers (a message says why).
int32_t runGroup(const GroupJob &job) {
  const sZARN_ConvParams_t *p = job.p;
  const zarnConvSizes_t *sz = job.sizes;
  zarnScratchMem_t *scratch = job.scratch;
  const zarnConv2dBlockParams_t &plan = job.layerCtx->conv.blockParams;
  const uint32_t inPerGroup = static_cast<uint32_t>(p->numInChannels / p->numGroups);
  const uint32_t outPerGroup = static_cast<uint32_t>(p->numOutChannels / p->numGroups);
  const uint32_t g = job.group;
  const bool pooled = p->enablePooling == 1;

  if (plan.numLoaclInChannels == 0 || plan.numLclOutChs == 0 || plan.numHorBlock == 0 || plan.numVerBlock == 0 ||
      plan.numLoaclInChannels > ZARN_CONV_MAX_LCL_CHS || plan.numLclOutChs > ZARN_CONV_MAX_LCL_CHS ||
      plan.inBlkPitch == 0) {
    ZARN_printf("Convolution layer %d: block plan has no blocks to run!\n", job.layerCtx->layerIndex);
    return 0;
  }

  // Scratch entry 0: transfer states, block context and rings.
  uint8_t *base0 = static_cast<uint8_t *>(scratch[0].base);
  const size_t size0 = scratch[0].size > 0 ? static_cast<size_t>(scratch[0].size) : 0u;
  const size_t required = kBlockCtxOffset + ZARN_conv2dCtxAndRingBytes(static_cast<size_t>(sz->bytesPerWeight));
  zarnConv2dBlockCtx_t *ctx = nullptr;
  if (base0 != nullptr && size0 >= kBlockCtxOffset) {
    ctx = ZARN_conv2dPlaceBlockCtx(base0 + kBlockCtxOffset, size0 - kBlockCtxOffset, sz->bytesPerWeight);
  }
  if (ctx == nullptr) {
    ZARN_printf("Required L1 memory : %5d !! \n", static_cast<int32_t>(required));
    return 0;
  }
  zarnConv2dInXfer_t *in = reinterpret_cast<zarnConv2dInXfer_t *>(base0);
  zarnConv2dOutXfer_t *out = reinterpret_cast<zarnConv2dOutXfer_t *>(base0 + kOutXferOffset);
  std::memset(in, 0, sizeof(*in));
  std::memset(out, 0, sizeof(*out));

  // The block context: plan, layer and call values, then streams and local buffers.
  ZARN_conv2dInitBlockCtx(ctx, &plan, p, job.layer, sz);
  const uint32_t u = g == 0 ? 0u : static_cast<uint32_t>(job.layerCtx->conv.groupCoeffEnd[g - 1]);
  const uint32_t uEnd = static_cast<uint32_t>(job.layerCtx->conv.groupCoeffEnd[g]);
  ctx->coeffSrc = job.layerCtx->conv.coeffBuf + static_cast<size_t>(u) * static_cast<uint32_t>(sz->packedSize);
  ctx->offsetSrc = job.layerCtx->conv.offsetBuf + u;
  ctx->coeffLen = uEnd >= u ? uEnd - u : 0u;
  ctx->countSrc = job.layerCtx->conv.countBuf + static_cast<size_t>(g) * (ZARN_conv2dCountListStride(&plan) / 2u);
  ctx->countLen = ZARN_conv2dCountListLength(&plan);
  // Valid part of the last block column and row, from what the blocks cover: with a fused pooling of an odd
  // convolution size the blocks stop before the convolution's last line or column, which the pooling drops.
  {
    const int32_t lastW = lastBlockPart(sz->convW, plan.numHorBlock, plan.outBlkWidth);
    const int32_t lastH = lastBlockPart(sz->convH, plan.numVerBlock, plan.outBlkHeight);
    ctx->lastColWidth = static_cast<int16_t>(lastW);
    ctx->lastRowHeight = static_cast<int16_t>(lastH);
    ctx->allBlocksFull = (lastW == plan.outBlkWidth && lastH == plan.outBlkHeight) ? 1 : 0;
  }

  // Scratch entry 3: the block buffers, laid out by horizontal stride.
  const uint32_t l = plan.numLoaclInChannels;
  const uint32_t m = plan.numLclOutChs;
  const size_t inputBytes = static_cast<size_t>(l) * plan.inBlkChPitch;
  uint8_t *base3 = static_cast<uint8_t *>(scratch[3].base);
  ctx->outputBuf = base3; // provisional: the geometry below does not depend on the buffers
  const uint32_t accPitch = ZARN_conv2dAccPitchOfBlock(ctx);
  const uint32_t runPitch = ZARN_conv2dRunPitchOfBlock(ctx);
  const size_t outChLocal = static_cast<size_t>(runPitch) * plan.outBlkHeight;
  const size_t outputBytes = (m - 1u) * outChLocal + accPitch + 16u;
  uint8_t *inputBuf;
  uint8_t *outputBuf;
  uint8_t *biasBuf;
  if (p->strideW < 2) {
    inputBuf = base3;
    outputBuf = base3 + align16(inputBytes);
    biasBuf = outputBuf + align16(outputBytes);
  } else {
    outputBuf = base3;
    const size_t region = outputBytes > inputBytes ? outputBytes : inputBytes;
    inputBuf = base3 + align16(region);
    biasBuf = inputBuf + align16(inputBytes);
  }
  // The dense kernels compute whole 16-pixel steps of a flat run: the steps past a channel's valid pixels
  // read up to a run and a few lines further.
  const size_t overRead = static_cast<size_t>(accPitch) + 3u * plan.inBlkPitch + 32u;
  const size_t readEnd = static_cast<size_t>(inputBuf - base3) + inputBytes + overRead;
  const size_t entry3Need = static_cast<size_t>(biasBuf - base3) + ZARN_conv2dBiasBlockBytes(m);
  if (base3 == nullptr || scratch[3].size <= 0 || entry3Need > static_cast<size_t>(scratch[3].size) ||
      readEnd > static_cast<size_t>(scratch[3].size) ||
      !fits(scratch[5], static_cast<uint8_t *>(scratch[5].base), static_cast<size_t>(m) * accPitch * 4u) ||
      !fits(scratch[4], static_cast<uint8_t *>(scratch[4].base), 64u)) {
    ZARN_printf("Convolution layer %d: blocks do not fit the local buffers!\n", job.layerCtx->layerIndex);
    return 0;
  }
  // Scratch entry 1: the group's biases, padded with zeros up to the chunk-rounded channel count.
  const size_t biasBytes = 2u * static_cast<size_t>(plan.numOutChs);
  uint8_t *biasCopy = static_cast<uint8_t *>(scratch[1].base);
  if (!fits(scratch[1], biasCopy, biasBytes)) {
    ZARN_printf("Convolution layer %d: biases do not fit the local buffers!\n", job.layerCtx->layerIndex);
    return 0;
  }
  std::memset(biasCopy, 0, biasBytes);
  const int16_t *bias = static_cast<const int16_t *>(ZARN_devMemResolve(p->bias));
  const size_t biasAvail = ZARN_devMemSize(p->bias) / sizeof(int16_t);
  const size_t biasFirst = static_cast<size_t>(g) * outPerGroup;
  if (bias != nullptr && biasAvail > biasFirst) {
    size_t count = outPerGroup;
    if (count > biasAvail - biasFirst) count = biasAvail - biasFirst;
    XFER_memcpy2D(biasCopy, bias + biasFirst, static_cast<uint16_t>(2u * count), 1, 0, 0);
  }

  ctx->inputBuf = inputBuf;
  ctx->outputBuf = outputBuf;
  ctx->biasBuf = biasBuf;
  ctx->gatherBuf = base3;
  ctx->accBuf = static_cast<int32_t *>(scratch[5].base);
  ctx->statsBuf = scratch[4].base;

  // Staging: a spatial block's whole input, chunk by chunk, in scratch entry 2; only when the staging row
  // and the transfers' 16-bit sizes hold it.
  const uint32_t chunks = plan.numAccItrs;
  const uint64_t stagingRow = static_cast<uint64_t>(chunks) * l * plan.inBlkPitch;
  const uint64_t stagingBytes = static_cast<uint64_t>(chunks) * l * plan.inBlkChPitch;
  const uint64_t stagedRows = static_cast<uint64_t>(plan.inBlkHeight) * (plan.numOutChs / m);
  uint8_t wholeInputFits = (plan.wholeInputFits & 0xFFu) && plan.numProcInChs != l ? 1 : 0;
  if (stagingRow > 0xFFFFu || stagedRows > 0xFFFFu || scratch[2].base == nullptr ||
      stagingBytes > static_cast<uint64_t>(scratch[2].size > 0 ? scratch[2].size : 0)) {
    wholeInputFits = 0;
  }

  // Group's input and output starts.
  const size_t inChPitch = static_cast<size_t>(sz->inChPitch);
  const size_t inLinePitch = static_cast<size_t>(sz->inLinePitch);
  uint8_t *inStart = job.inBase + ZARN_imageOffset(sz->inImagePitch, job.batch) +
                     static_cast<size_t>(g) * inPerGroup * inChPitch +
                     (ZARN_BUF_BORDER - p->padH) * inLinePitch + (ZARN_BUF_BORDER - p->padW);
  if (job.layer->strideOffsetFlag) inStart += (p->strideH - 1) * inLinePitch + (p->strideW - 1);
  const size_t outChPitch = static_cast<size_t>(sz->outChPitch);
  const size_t outLinePitch = static_cast<size_t>(sz->outLinePitch);
  uint8_t *outStart = job.outBase + ZARN_imageOffset(sz->outImagePitch, job.batch) +
                      static_cast<size_t>(g) * outPerGroup * outChPitch +
                      ZARN_BUF_BORDER * outLinePitch + ZARN_BUF_BORDER;

  // Input transfer state.
  in->inStart = inStart;
  in->biasSrc = biasCopy;
  in->gatherDst = base3;
  in->stagingBase = static_cast<uint8_t *>(scratch[2].base);
  in->inputBuf = inputBuf;
  in->biasBuf = biasBuf;
  in->inLow = job.inBase;
  in->inLimit = job.inBase + job.inBytes;
  in->inLinePitch = static_cast<uint16_t>(inLinePitch);
  in->inChPitch = static_cast<uint32_t>(inChPitch);
  in->colStep = static_cast<uint16_t>(p->strideW * plan.outBlkWidth);
  in->rowStep = static_cast<uint16_t>(p->strideH * plan.outBlkHeight);
  // The gather moves the whole input block (all its lines), whatever the two strides.
  in->lineBytes = plan.inBlkPitch;
  in->lines = static_cast<uint16_t>(plan.inBlkChPitch / plan.inBlkPitch);
  in->inBlkChPitch = plan.inBlkChPitch;
  in->numInChs = plan.numInChs;
  in->numOutChs = plan.numOutChs;
  in->numProcInChs = plan.numProcInChs;
  in->numLclInChs = static_cast<uint16_t>(l);
  in->numLclOutChs = static_cast<uint16_t>(m);
  in->numHorBlock = plan.numHorBlock;
  in->numVerBlock = plan.numVerBlock;
  in->totalSteps = static_cast<uint32_t>(chunks) * plan.numProcItrs * (plan.numOutChs / m) * plan.numHorBlock *
                   plan.numVerBlock;
  in->gatherActive = 1;
  in->biasPending = 1;
  in->wholeInputFits = wholeInputFits;
  for (uint32_t k = 0; k < ZARN_CONV_MAX_LCL_CHS; k++) {
    in->gatherSrc[k] = inStart;
    in->gatherDstList[k] = base3 + static_cast<size_t>(k) * plan.inBlkChPitch;
    in->gatherSrcStep[k] = static_cast<uint16_t>(inLinePitch);
    in->gatherDstStep[k] = in->lineBytes;
    in->gatherAcnt[k] = in->lineBytes;
    in->gatherBcnt[k] = 0;
  }

  // Output transfer state.
  const uint32_t convW = static_cast<uint32_t>(sz->convW);
  const uint32_t convH = static_cast<uint32_t>(sz->convH);
  out->outStart = outStart;
  out->outputBuf = outputBuf;
  out->stagingBase = in->stagingBase;
  out->inputBuf = inputBuf;
  out->colStep = plan.outBlkWidth;
  out->rowStep = plan.outBlkHeight;
  {
    const uint32_t w = pooled ? convW / 2u : convW;
    const uint32_t cs = pooled ? plan.outBlkWidth / 2u : plan.outBlkWidth;
    const uint32_t h = pooled ? convH / 2u : convH;
    const uint32_t rs = pooled ? plan.outBlkHeight / 2u : plan.outBlkHeight;
    out->lastColWidth = static_cast<uint16_t>(lastBlockPart(static_cast<int32_t>(w), plan.numHorBlock, cs));
    out->lastRowHeight = static_cast<uint16_t>(lastBlockPart(static_cast<int32_t>(h), plan.numVerBlock, rs));
    out->fullWidth = static_cast<uint16_t>(plan.numHorBlock == 1 ? out->lastColWidth : cs);
    out->fullHeight = static_cast<uint16_t>(plan.numVerBlock == 1 ? out->lastRowHeight : rs);
    out->resultWidth = w;
    out->resultHeight = h;
  }
  out->inBlkPitch = plan.inBlkPitch;
  out->inBlkLines = in->lines;
  out->inBlkChPitch = plan.inBlkChPitch;
  out->numInChs = plan.numInChs;
  out->numOutChs = plan.numOutChs;
  out->numProcInChs = plan.numProcInChs;
  out->numLclInChs = static_cast<uint16_t>(l);
  out->numLclOutChs = static_cast<uint16_t>(m);
  out->numHorBlock = plan.numHorBlock;
  out->numVerBlock = plan.numVerBlock;
  out->totalSteps = (plan.numOutChs / m) * plan.numProcItrs * plan.numHorBlock * plan.numVerBlock;
  out->outChPitchBytes = static_cast<uint32_t>(outChPitch);
  out->pooledChPitch = static_cast<uint32_t>(sz->pooledChPitch);
  out->linePitchBytes = static_cast<uint16_t>(outLinePitch);
  out->pooledLinePitch = static_cast<uint16_t>(sz->pooledLinePitch);
  out->skipFirst = 1;
  out->stagingActive = wholeInputFits;
  out->wholeInputFits = wholeInputFits;
  out->pooled = pooled ? 1 : 0;
  out->lastCol = plan.numHorBlock == 1 ? 1 : 0;
  out->lastRow = plan.numVerBlock == 1 ? 1 : 0;
  out->numRealOutChs = static_cast<uint16_t>(outPerGroup);
  {
    const uint32_t srcRowStep = pooled ? runPitch / 2u : runPitch;
    const uint32_t srcLines = pooled ? plan.outBlkHeight / 2u : plan.outBlkHeight;
    for (uint32_t k = 0; k < ZARN_CONV_MAX_LCL_CHS; k++) {
      out->scatterSrc[k] = outputBuf + static_cast<size_t>(k) * srcRowStep * srcLines;
      out->scatterDst[k] = outStart;
      out->scatterSrcStep[k] = static_cast<uint16_t>(srcRowStep);
      out->scatterDstStep[k] = static_cast<uint16_t>(pooled ? sz->pooledLinePitch : outLinePitch);
      out->scatterAcnt[k] = 0;
      out->scatterBcnt[k] = 0;
    }
  }

  // Transfers.
  XFER_globalReset();
  int32_t status = 0;
  XFER_ScatterGatherProps gather = changeableChain(in->gatherSrc, in->gatherDstList, in->gatherSrcStep,
                                                   in->gatherDstStep, in->gatherAcnt, in->gatherBcnt);
  if (XFER_scatterGatherConfigure(&in->gatherCtx, &gather, l) != 0) status = -1;
  if (status == 0 && wholeInputFits && ZARN_conv2dSetupInDma(in) != 0) status = -1;
  if (status == 0) configureBias(in, &status);
  const XFER_ScatterGatherProps scatter = changeableChain(out->scatterSrc, out->scatterDst, out->scatterSrcStep,
                                                          out->scatterDstStep, out->scatterAcnt, out->scatterBcnt);
  if (status == 0 && XFER_scatterGatherConfigure(&out->scatterCtx, &scatter, m) != 0) status = -1;
  if (status == 0 && wholeInputFits && ZARN_conv2dSetupOutDma(out) != 0) status = -1;
  if (status != 0) {
    ZARN_printf("Convolution layer %d: transfers could not be configured!\n", job.layerCtx->layerIndex);
    return 0;
  }

  ZARN_conv2dBlockHook(ctx);
  ZARN_conv2dPrefetchCoeffs(ctx);

  gather.updateMask = XFER_SG_BCNT | XFER_SG_SRC;
  const bool strided = p->strideW > 1;
  for (;;) {
    ZARN_conv2dOutBlockStep(out);
    if (out->stagePending) {
      XFER_autoIncTriggerOut(&out->stagingOutCtx);
      XFER_autoIncWaitOut(&out->stagingOutCtx);
      out->stagePending = 0;
      if (!out->stagingActive) {
        XFER_autoIncDeconfigure(&out->stagingOutCtx, XFER_TYPE_BOTH);
        ZARN_conv2dSetupOutDma(out);
      }
    }
    if (out->scatterPending) {
      XFER_scatterGatherUpdate(&out->scatterCtx, &scatter);
      XFER_scatterGatherWait(&out->scatterCtx);
      out->scatterPending = 0;
    }

    const int64_t step = ZARN_conv2dInBlockStep(in);
    const bool finished = static_cast<int32_t>(static_cast<uint32_t>(step & 0xFFFFFFFF)) == -1;
    if (in->gatherPending) {
      XFER_scatterGatherUpdate(&in->gatherCtx, &gather);
      XFER_scatterGatherWait(&in->gatherCtx);
      // Rows that reach past the input buffer: a gathered row can be longer than the line pitch (the blocks
      // are planned over the output record, which may be wider than the result), so several rows can straddle
      // the buffer's end. Each brings the part inside the buffer; the rest of the row is cleared.
      for (uint32_t k = 0; k < l; k++) {
        if (in->gatherTail[k] == 0) continue;
        const uint8_t *src = static_cast<const uint8_t *>(in->gatherSrc[k]);
        uint8_t *dst = static_cast<uint8_t *>(in->gatherDstList[k]);
        const size_t avail = static_cast<size_t>(in->inLimit - src);
        for (uint32_t r = in->gatherBcnt[k]; r < in->lines; r++) {
          const size_t rowStart = static_cast<size_t>(r) * in->inLinePitch;
          const size_t inside = rowStart < avail ? avail - rowStart : 0u;
          const size_t bytes = inside < in->lineBytes ? inside : in->lineBytes;
          uint8_t *row = dst + static_cast<size_t>(r) * in->lineBytes;
          if (bytes > 0) XFER_memcpy2D(row, src + rowStart, static_cast<uint16_t>(bytes), 1, 0, 0);
          std::memset(row + bytes, 0, in->lineBytes - bytes);
        }
      }
      in->gatherPending = 0;
      if (strided) ctx->splitInput = 1;
    }
    if (in->stagedPending) {
      XFER_autoIncTriggerIn(&in->stagedInCtx);
      XFER_autoIncWaitIn(&in->stagedInCtx);
      in->stagedPending = 0;
      // Staged input was split before it was staged.
      if (strided) ctx->splitInput = 0;
      if (in->gatherActive) {
        XFER_autoIncDeconfigure(&in->stagedInCtx, XFER_TYPE_IN);
        ZARN_conv2dSetupInDma(in);
      }
    }
    if (in->biasPending) {
      XFER_autoIncTriggerIn(&in->biasCtx);
      XFER_autoIncWaitIn(&in->biasCtx);
      in->biasPending = 0;
    }
    if (finished) break;

    ctx->coeffPos = ZARN_conv2dBlockCompute(ctx, in, out, ctx->countRing + ctx->countPos % ZARN_CONV_COUNT_RING_ENTRIES);

    const uint32_t before = ctx->countPos;
    ctx->countPos += m;
    if (((before ^ ctx->countPos) & 0x100u) != 0) ZARN_conv2dReloadCountRing(ctx, ctx->countPos);

    ctx->procPassIdx++;
    if (static_cast<uint32_t>(ctx->procPassIdx) >= ctx->numAccItrs) {
      ctx->procPassIdx = 0;
      ctx->outChPos += m;
      if (ctx->outChPos >= ctx->numOutChs) {
        ctx->outChPos = 0;
        ctx->blockCol++;
        if (ctx->blockCol >= ctx->numHorBlock) {
          ctx->blockCol = 0;
          ctx->blockRow++;
          if (ctx->blockRow >= ctx->numVerBlock) ctx->blockRow = 0;
        }
        ctx->spatialBlockIdx++;
        if (ctx->spatialBlockIdx >= ctx->numSpatialBlocks) {
          // The group is done: nothing is streamed after its last spatial block.
          ctx->spatialBlockIdx = 0;
          ctx->blockRow = 0;
          ctx->biasInit = 0;
          ctx->savedCoeffPos = ctx->coeffPos;
          ctx->savedCountPos = ctx->countPos;
        } else {
          // Every spatial block streams the group's coefficients from their start.
          ctx->coeffPos = ctx->savedCoeffPos;
          ctx->countPos = ctx->savedCountPos;
          ZARN_conv2dPrefetchCoeffs(ctx);
        }
      }
    }
  }

  if (wholeInputFits) XFER_autoIncDeconfigure(&in->stagedInCtx, XFER_TYPE_IN);
  XFER_autoIncDeconfigure(&in->biasCtx, XFER_TYPE_IN);
  if (wholeInputFits) XFER_autoIncDeconfigure(&out->stagingOutCtx, XFER_TYPE_BOTH);
  return 1;
}

}  // namespace

void ZARN_conv2dBlockHook(zarnConv2dBlockCtx_t *blockCtx) { (void)blockCtx; }

int32_t ZARN_convAccelRun(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                          uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                          zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], const zarnConvSizes_t *sizes) {
  sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const uint32_t batchCount = sizes->batchCount > 0 ? static_cast<uint32_t>(sizes->batchCount) : 0u;
  if (sizes->path == ZARN_conv2dPathDepthwise) {
    int32_t minOut = p->enableRelu == 1 ? 0 : -1;
    int32_t maxOut = 0;
    return ZARN_conv2dDepthwise(algObj, layerCtx, layer, inPtrs, outPtrs, scratch, &minOut, &maxOut, sizes);
  }
  GroupJob job;
  job.algObj = algObj;
  job.layerCtx = layerCtx;
  job.layer = layer;
  job.p = p;
  job.sizes = sizes;
  job.scratch = scratch;
  job.inBase = inPtrs[0];
  job.outBase = outPtrs[0];
  // The gathers read no further than the reference does: to the end of the last image's planes or of the last
  // byte the convolution reads (past the planes for a producer without borders of its own, like a flatten).
  int64_t spanFirst = 0, spanEnd = 0;
  ZARN_convInputSpan(layer, sizes, batchCount, p->numInChannels, &spanFirst, &spanEnd);
  job.inBytes = spanEnd > 0 ? static_cast<size_t>(spanEnd) : 0u;
  for (uint32_t b = 0; b < batchCount; b++) {
    for (uint32_t g = 0; g < static_cast<uint32_t>(p->numGroups); g++) {
      job.batch = b;
      job.group = g;
      if (runGroup(job) == 0) return 0;
    }
  }
  return 1;
}

int32_t ZARN_convProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                         uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                         zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  sZARN_ConvParams_t *p = ZARN_convParams(layer);
  if (inPtrs[0] == nullptr || outPtrs[0] == nullptr) {
    ZARN_printf("Convolution layer %d: input or output buffer missing!\n", layerCtx->layerIndex);
    ZARN_printf("ZARN_ConvolutionLayer, FAILED!!!!!! ");
    return 0;
  }
  zarnConvSizes_t sizes;
  ZARN_convSetupCall(algObj, layer, inPtrs, outPtrs, &sizes);
  if (ZARN_convBiasTermsFit(layer, &sizes, layerCtx->layerIndex) == 0) {
    ZARN_printf("ZARN_ConvolutionLayer, FAILED!!!!!! ");
    return 0;
  }
  const uint32_t batchCount = sizes.batchCount > 0 ? static_cast<uint32_t>(sizes.batchCount) : 0u;
  const int32_t computed = ZARN_convAccelRun(algObj, layerCtx, layer, inPtrs, outPtrs, scratch, &sizes);
  const int32_t match = ZARN_convCompareRef(algObj, layerCtx, layer, p, &sizes, inPtrs[0], outPtrs[0],
                                            sizes.inElemType, static_cast<uint16_t>(batchCount), scratch);
  if (match != 0 && computed != 0) {
    ZARN_printf("ZARN_ConvolutionLayer, PASSED ");
  } else {
    ZARN_printf("ZARN_ConvolutionLayer, FAILED!!!!!! ");
  }
  return 0;
}
