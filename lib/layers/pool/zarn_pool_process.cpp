// Pooling layer: the accelerator path. Blocks of at most 32 x 32 input pixels (plus the window's margins)
// move into the local block buffers, the pooling kernels run on each, and the results move back.
//
// Windowed pooling walks the output in blocks of whole kernel calls: an output block of obw x obh results
// reads an input block of (obw - 1) x strideW + kernelW columns by (obh - 1) x strideH + kernelH lines, so the
// inbound and outbound walks have the same block counts and no inbound block reaches beyond the last window
// (which the check keeps within the input's border). Small maximum-pooling channels (at most 32 lines) move
// all channels of an image in one walk, one channel per block row.
#include "zarn_pool_process.h"

#include <cstring>

#include "xfer.h"
#include "zarn_arith.h"
#include "zarn_blockloop.h"
#include "zarn_pool_ref.h"
#include "zarn_pool_setup.h"
#include "zarn_printf.h"
#include "zarn_quant.h"
#include "zema_globalpool_kernels.h"
#include "zema_pool_kernels.h"

namespace {

constexpr int32_t kBlock = 32;
// Entry 5: the average's 16-bit intermediate from 128, the two passes of a stride-1 average from 8 KB and
// 12 KB.
constexpr int32_t kAuxScratch = 128;
constexpr int32_t kAuxPassA = 8192;
constexpr int32_t kAuxPassB = 12288;
struct Buffers {
  zarnXferCtxPair_t ctx;  // entry 0
  uint8_t *in;   // entry 3
  uint8_t *out;  // entry 4
  uint8_t *aux;  // entry 5
};

XFER_TransferProp transfer(uint8_t *ext, uint16_t extStride, uint8_t *local, uint16_t intStride) {
  XFER_TransferProp t;
  std::memset(&t, 0, sizeof(t));
  t.extAddress = ext;
  t.extStride = extStride;
  t.intAddress = local;
  t.intStride = intStride;
  return t;
}

// ---- Windowed pooling ----

struct WindowPlan {
  int32_t outCols, outRows;        // X = ceil(W / strideW), R = ceil(H / strideH)
  int32_t blockWidth;              // input columns a kernel call covers (a multiple of 16)
  int32_t blockHeight;             // input lines a kernel call covers (a multiple of strideH)
  int32_t outBlockWidth, outBlockHeight;
  int32_t inPitch;                 // local input pitch
  int32_t outPitch;                // local output pitch
  int32_t avgPassPitch;            // average: the pitch of one kernel pass's results
  int32_t allChannels;             // 1: one walk per image, one channel per block row
};

WindowPlan planWindow(const sZARN_PoolingParams_t *p, const zarnPoolingCall_t &call) {
  WindowPlan w;
  const int32_t W = call.buf.width, H = call.buf.height;
  w.outCols = ZARN_ceilDiv(W, p->strideW);
  w.outRows = ZARN_ceilDiv(H, p->strideH);
  w.blockWidth = ZARN_roundUp(ZARN_minOf(W, kBlock), 16);
  w.outBlockWidth = w.blockWidth / p->strideW;
  // All channels at once only where one block row produces every output line of a channel.
  const int32_t inLine = call.buf.inLinePitch, outLine = call.buf.outLinePitch;
  const int64_t inLines = inLine > 0 ? call.buf.inChPitch / inLine : 0;
  const int64_t outLines = outLine > 0 ? call.buf.outChPitch / outLine : 0;
  const int32_t readRows = (w.outRows - 1) * p->strideH + p->kernelH;
  w.allChannels = p->poolingType == 0 && H <= kBlock && static_cast<uint32_t>(call.buf.inChPitch) < 4096u &&
                  inLines > 0 && outLines > 0 && call.buf.inChPitch % inLine == 0 &&
                  call.buf.outChPitch % outLine == 0 &&
                  (call.channels - 1) * inLines + readRows <= 0xFFFF &&
                  (call.channels - 1) * outLines + w.outRows <= 0xFFFF;
  if (w.allChannels) {
    w.blockHeight = w.outRows * p->strideH;
  } else {
    w.blockHeight = ZARN_roundUp(ZARN_minOf(H, kBlock), p->strideH == 4 ? 4 : 2);
  }
  w.outBlockHeight = w.blockHeight / p->strideH;
  if (p->poolingType == 0) {
    // The row-wise maximum writes whole 8- or 16-output steps: exactly the output block's width, since the
    // block width is a multiple of 16.
    w.inPitch = ZARN_roundUp(p->kernelW + w.blockWidth, 4);
    w.outPitch = w.outBlockWidth;
    w.avgPassPitch = 0;
  } else {
    // The 16-bit intermediate rows lie the input pitch apart: at least 32 bytes, a kernel row store's size.
    w.inPitch = ZARN_roundUp(p->kernelW + w.blockWidth, 4);
    w.inPitch = w.inPitch < 32 ? 32 : w.inPitch;
    w.avgPassPitch = 16 * (((w.blockWidth >> 1) + 15) >> 4);
    w.outPitch = p->strideW == 1 ? w.blockWidth : w.avgPassPitch;
  }
  return w;
}

// The inbound and outbound records of one walk; the all-channels walk steps one channel per block row.
void windowRecords(const sZARN_PoolingParams_t *p, const zarnPoolingCall_t &call, const WindowPlan &w,
                   const Buffers &b, uint8_t *inStart, uint8_t *outStart, XFER_TransferProp *inRec,
                   XFER_TransferProp *outRec) {
  const int32_t readCols = (w.outCols - 1) * p->strideW + p->kernelW;
  const int32_t readRows = (w.outRows - 1) * p->strideH + p->kernelH;
  *inRec = transfer(inStart, call.buf.inLinePitch, b.in, static_cast<uint16_t>(w.inPitch));
  inRec->roiWidth = static_cast<uint16_t>(readCols);
  inRec->blockWidth = static_cast<uint16_t>(ZARN_minOf(w.blockWidth + p->kernelW - p->strideW, readCols));
  inRec->extBlockIncX = static_cast<uint16_t>(w.blockWidth);
  *outRec = transfer(outStart, call.buf.outLinePitch, b.out, static_cast<uint16_t>(w.outPitch));
  outRec->roiWidth = static_cast<uint16_t>(w.outCols);
  outRec->blockWidth = static_cast<uint16_t>(ZARN_minOf(w.outBlockWidth, w.outCols));
  outRec->extBlockIncX = static_cast<uint16_t>(w.outBlockWidth);
  if (w.allChannels) {
    const int32_t inLines = call.buf.inChPitch / call.buf.inLinePitch;
    const int32_t outLines = call.buf.outChPitch / call.buf.outLinePitch;
    inRec->roiHeight = static_cast<uint16_t>((call.channels - 1) * inLines + readRows);
    inRec->blockHeight = static_cast<uint16_t>(readRows);
    inRec->extBlockIncY = static_cast<uint16_t>(inLines);
    outRec->roiHeight = static_cast<uint16_t>((call.channels - 1) * outLines + w.outRows);
    outRec->blockHeight = static_cast<uint16_t>(w.outRows);
    outRec->extBlockIncY = static_cast<uint16_t>(outLines);
  } else {
    inRec->roiHeight = static_cast<uint16_t>(readRows);
    inRec->blockHeight = static_cast<uint16_t>(ZARN_minOf(w.blockHeight + p->kernelH - p->strideH, readRows));
    inRec->extBlockIncY = static_cast<uint16_t>(w.blockHeight);
    outRec->roiHeight = static_cast<uint16_t>(w.outRows);
    outRec->blockHeight = static_cast<uint16_t>(ZARN_minOf(w.outBlockHeight, w.outRows));
    outRec->extBlockIncY = static_cast<uint16_t>(w.outBlockHeight);
  }
}

void runWindowed(const sZARN_PoolingParams_t *p, const zarnPoolingCall_t &call, const Buffers &b) {
  const WindowPlan w = planWindow(p, call);
  const bool isSigned = call.isSigned != 0;
  const uint16_t multiplier = static_cast<uint16_t>(call.multiplier);

  zema::VPTR inPtr(b.in), inPtrNext(b.in + 1), outPtr(b.out), scratchPtr(b.aux + kAuxScratch);
  zema::VPTR passA(b.aux + kAuxPassA), passB(b.aux + kAuxPassB);
  auto compute = [&](const zarnBlockPos_t &) {
    if (p->poolingType == 0) {
      // The maximum reads every window column straight from the input rows: no transposing scratch.
      (isSigned ? zema_pool_max_rows_s8 : zema_pool_max_rows_u8)(inPtr, w.outBlockWidth, w.outBlockHeight, w.inPitch,
                                                                 p->kernelW, p->kernelH, p->strideW, p->strideH,
                                                                 w.outPitch, outPtr);
      return;
    }
    auto avg = isSigned ? zema_pool_avg_s8 : zema_pool_avg_u8;
    if (p->strideW == 2) {
      avg(inPtr, w.blockWidth, w.blockHeight, w.inPitch, w.avgPassPitch, p->kernelW, p->kernelH, p->strideH,
          scratchPtr, outPtr, multiplier, 0, call.shift);
      return;
    }
    // Horizontal stride 1: the kernel steps two columns, so a second pass one column to the right gives the
    // odd columns, and the two are merged column by column.
    avg(inPtr, w.blockWidth, w.blockHeight, w.inPitch, w.avgPassPitch, p->kernelW, p->kernelH, p->strideH,
        scratchPtr, passA, multiplier, 0, call.shift);
    avg(inPtrNext, w.blockWidth, w.blockHeight, w.inPitch, w.avgPassPitch, p->kernelW, p->kernelH, p->strideH,
        scratchPtr, passB, multiplier, 0, call.shift);
    zema_pool_merge_u8(passA, passB, w.blockWidth / 2, w.outBlockHeight, w.avgPassPitch, w.outPitch, outPtr);
  };

  XFER_TransferProp inRec, outRec;
  for (int32_t k = 0; k < call.planes; ++k) {
    uint8_t *inImage = call.inOrigin + ZARN_imageOffset(call.buf.inImagePitch, k);
    uint8_t *outImage = call.outOrigin + ZARN_imageOffset(call.buf.outImagePitch, k);
    if (w.allChannels) {
      windowRecords(p, call, w, b, inImage, outImage, &inRec, &outRec);
      ZARN_runBlockSet(b.ctx, &inRec, 1, &outRec, 1, compute);
      continue;
    }
    for (int32_t c = 0; c < call.channels; ++c) {
      windowRecords(p, call, w, b, inImage + static_cast<int64_t>(c) * call.buf.inChPitch,
                    outImage + static_cast<int64_t>(c) * call.buf.outChPitch, &inRec, &outRec);
      ZARN_runBlockSet(b.ctx, &inRec, 1, &outRec, 1, compute);
    }
  }
}

// ---- Global pooling ----

// Entry 4 during global pooling: the sum kernel's work area (8 int32) at 0, the result byte that the
// all-channels walk moves out at 64.
constexpr int32_t kGlobalResultByte = 64;

// Folds one block into the cell: the columns from `width` up to the kernel's 16-column steps hold the neutral
// value (0 for sums, the type's minimum for maxima), and the kernel takes the block's true height.
void reduceGlobalBlock(const Buffers &b, bool average, bool isSigned, int32_t blockWidth, int32_t width,
                       int32_t height) {
  const uint8_t neutral = (!average && isSigned) ? 0x80 : 0x00;
  const int32_t stepCols = ZARN_roundUp(blockWidth, 16);
  if (width < stepCols) {
    // A few bytes a line: plain stores, not a library call per line.
    for (int32_t y = 0; y < height; ++y) {
      uint8_t *pad = b.in + y * blockWidth;
      for (int32_t x = width; x < stepCols; ++x) pad[x] = neutral;
    }
  }
  zema::VPTR inPtr(b.in), workPtr(b.out), cellPtr(b.aux);
  if (average) {
    (isSigned ? zema_pool_global_sum_s8 : zema_pool_global_sum_u8)(inPtr, blockWidth, height, blockWidth, workPtr,
                                                                   cellPtr);
  } else {
    (isSigned ? zema_pool_global_max_s8 : zema_pool_global_max_u8)(inPtr, blockWidth, height, blockWidth, cellPtr);
  }
}

// One channel walked in blocks of at most 32 x 32 (inbound only: the channel's result is one byte).
void runGlobalChannel(const Buffers &b, const XFER_TransferProp &rec, bool average, bool isSigned,
                      int32_t blockWidth) {
  XFER_globalReset();
  XFER_AutoIncInitParams params;
  std::memset(&params, 0, sizeof(params));
  params.transferType = XFER_TYPE_IN;
  params.inCount = 1;
  params.transfers[0] = rec;
  XFER_autoIncInit(b.ctx.in, &params);
  XFER_autoIncConfigure(b.ctx.in, XFER_TYPE_IN);
  XFER_AutoIncContext *ctx = b.ctx.in;
  const int32_t total = ctx->totalBlocks;
  for (int32_t n = 0; n < total; ++n) {
    const bool lastCol = ctx->inBlockCol + 1 >= static_cast<int32_t>(ctx->blocksPerRow);
    const bool lastRow = ctx->inBlockRow + 1 >= static_cast<int32_t>(ctx->blockRows);
    XFER_autoIncTriggerIn(ctx);
    reduceGlobalBlock(b, average, isSigned, blockWidth, lastCol ? ctx->lastBlockWidth[0] : blockWidth,
                      lastRow ? ctx->lastBlockHeight[0] : rec.blockHeight);
    XFER_autoIncWaitIn(ctx);
  }
}

void runGlobal(const sZARN_PoolingParams_t *p, const zarnPoolingCall_t &call, const Buffers &b,
               int32_t *rangeMin, int32_t *rangeMax) {
  const int32_t W = call.buf.width, H = call.buf.height;
  const bool average = p->poolingType == 1;
  const bool isSigned = call.isSigned != 0;
  // The local pitch is the block width; a narrower last column is padded to it with the neutral value.
  const int32_t blockWidth = W >= kBlock ? kBlock : ZARN_roundUp(W, 16);
  const int32_t blockHeight = ZARN_minOf(H, kBlock);

  auto clearCell = [&]() {
    if (average) {
      std::memset(b.aux, 0, 8 * sizeof(int32_t));
    } else {
      b.aux[0] = isSigned ? 0x80 : 0x00;
    }
  };
  // The channel's result from the cell: the maximum, or the sum scaled, rounded and saturated.
  auto resultByte = [&]() -> uint8_t {
    if (!average) {
      return b.aux[0];
    }
    int32_t s;
    std::memcpy(&s, b.aux, sizeof(s));
    int64_t v = static_cast<int64_t>(s) * static_cast<int64_t>(call.multiplier);
    if (call.shift > 0) {
      v = (v + (int64_t{1} << (call.shift - 1))) >> call.shift;
    }
    // The range the result stands for, in the units of the output scale.
    const int32_t wrapped = static_cast<int32_t>(static_cast<uint32_t>(s) * call.multiplier);
    const int32_t r = call.outScaleM != 0 ? static_cast<int32_t>(static_cast<int64_t>(wrapped) / call.outScaleM) : 0;
    *rangeMax = r > *rangeMax ? r : *rangeMax;
    *rangeMin = r < *rangeMin ? r : *rangeMin;
    return ZARN_saturateToByte(v, isSigned);
  };

  const int32_t inLine = call.buf.inLinePitch;
  const int64_t inLines = call.buf.inChPitch / inLine;
  // A channel that fits one block: all channels of an image in one walk, one channel per block row, each
  // channel's result byte moved out to its place on the output's first valid line.
  const bool allChannels = W <= kBlock && H <= kBlock && call.buf.inChPitch % inLine == 0 && inLines > 0 &&
                           (call.channels - 1) * inLines + H <= 0xFFFF && call.channels <= 0xFFFF;
  for (int32_t k = 0; k < call.planes; ++k) {
    uint8_t *inImage = call.inOrigin + ZARN_imageOffset(call.buf.inImagePitch, k);
    uint8_t *outImage = call.outOrigin + ZARN_imageOffset(call.buf.outImagePitch, k);
    if (allChannels) {
      XFER_TransferProp inRec = transfer(inImage, call.buf.inLinePitch, b.in,
                                         static_cast<uint16_t>(blockWidth));
      inRec.roiWidth = static_cast<uint16_t>(W);
      inRec.blockWidth = static_cast<uint16_t>(W);
      inRec.roiHeight = static_cast<uint16_t>((call.channels - 1) * inLines + H);
      inRec.blockHeight = static_cast<uint16_t>(H);
      inRec.extBlockIncY = static_cast<uint16_t>(inLines);
      XFER_TransferProp outRec = transfer(outImage, 1, b.out + kGlobalResultByte, 1);
      outRec.roiWidth = 1;
      outRec.blockWidth = 1;
      outRec.roiHeight = static_cast<uint16_t>(call.channels);
      outRec.blockHeight = 1;
      outRec.extBlockIncY = 1;
      ZARN_runBlockSet(b.ctx, &inRec, 1, &outRec, 1, [&](const zarnBlockPos_t &) {
        clearCell();
        reduceGlobalBlock(b, average, isSigned, blockWidth, W, H);
        b.out[kGlobalResultByte] = resultByte();
      });
      continue;
    }
    for (int32_t c = 0; c < call.channels; ++c) {
      XFER_TransferProp rec = transfer(inImage + static_cast<int64_t>(c) * call.buf.inChPitch, call.buf.inLinePitch, b.in,
                                       static_cast<uint16_t>(blockWidth));
      rec.roiWidth = static_cast<uint16_t>(W);
      rec.roiHeight = static_cast<uint16_t>(H);
      rec.blockWidth = static_cast<uint16_t>(ZARN_minOf(blockWidth, W));
      rec.blockHeight = static_cast<uint16_t>(blockHeight);
      rec.extBlockIncX = static_cast<uint16_t>(blockWidth);
      rec.extBlockIncY = static_cast<uint16_t>(blockHeight);
      clearCell();
      runGlobalChannel(b, rec, average, isSigned, blockWidth);
      outImage[c] = resultByte();
    }
  }
}

}  // namespace

int32_t ZARN_poolingAccelRun(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const zarnPoolingCall_t *call,
                             zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  const sZARN_PoolingParams_t *p = ZARN_poolingParams(layer);
  Buffers b;
  if (ZARN_xferCtxPairPlace(scratch[0], &b.ctx) == 0) {
    ZARN_printf("ZARN pooling layer: scratch entry 0 of %d bytes cannot hold the %zu bytes of transfer contexts\n",
                scratch[0].base == nullptr ? 0 : scratch[0].size, ZARN_XFER_CTX_PAIR_BYTES);
    return ZARN_STATUS_BAD_ARGS;
  }
  for (int32_t e = 3; e <= 5; e++) {
    if (scratch[e].base == nullptr) {
      ZARN_printf("ZARN pooling layer: scratch entry %d (the %s) has no memory\n", e,
                  e == 3 ? "input block" : (e == 4 ? "output block" : "work area"));
      return ZARN_STATUS_BAD_ARGS;
    }
  }
  if (call->channels <= 0 || call->planes <= 0) {
    return 0;  // nothing to pool
  }
  b.in = static_cast<uint8_t *>(scratch[3].base);
  b.out = static_cast<uint8_t *>(scratch[4].base);
  b.aux = static_cast<uint8_t *>(scratch[5].base);
  if (call->global) {
    int32_t rangeMin = INT32_MAX, rangeMax = INT32_MIN;
    runGlobal(p, *call, b, &rangeMin, &rangeMax);
    if (p->poolingType == 1 && algObj->createParams->network.quantStyle != ZARN_quantStyleFixed) {
      ZARN_rangeHook(rangeMin, rangeMax);
    }
  } else {
    runWindowed(p, *call, b);
  }
  return 0;
}

int32_t ZARN_poolingProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)layerCtx;
  sZARN_PoolingParams_t *p = ZARN_poolingParams(layer);
  zarnPoolingCall_t call;
  if (ZARN_poolingSetupCall(algObj, layer, inPtrs, outPtrs, &call) != 0 ||
      ZARN_poolingAccelRun(algObj, layer, &call, scratch) != 0) {
    ZARN_printf("ZARN_PoolingLayer,     FAILED!!!!!! ");
    return 0;
  }
  // The reference scales an average as ZARN_poolingRefScaling says.
  if (p->poolingType == 1) {
    ZARN_poolingRefScaling(&call);
  }
  const int32_t result =
      call.global ? ZARN_poolingGlobalCompareRef(algObj, layer, p, inPtrs[0], outPtrs[0], &call.buf, call.planes)
                  : ZARN_poolingWindowCompareRef(algObj, layer, p, inPtrs[0], outPtrs[0], &call.buf, call.planes);
  ZARN_printf(result != 0 ? "ZARN_PoolingLayer,     PASSED " : "ZARN_PoolingLayer,     FAILED!!!!!! ");
  return result;
}
