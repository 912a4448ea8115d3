// The block loop the layers share: one inbound and one outbound auto-increment context, already
// initialised and configured, walked block by block.
//
// Per block: move the previous block's result out, move the current block in, compute it, wait in, wait
// out. The loop ends after the block whose outbound trigger reports the end of the walk; one more trigger
// and wait then move the last result out. With T blocks the computation runs T times (at least once).
#ifndef ZARN_BLOCKLOOP_H
#define ZARN_BLOCKLOOP_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "xfer.h"
#include "zarn_alg.h"

// Room one auto-increment context takes at the start of a scratch entry: its size rounded up to 64 bytes, so
// a layer's contexts are placed one after another from their size.
constexpr size_t ZARN_XFER_CTX_STRIDE = (sizeof(XFER_AutoIncContext) + 63u) & ~static_cast<size_t>(63u);

// A layer's inbound and outbound contexts: one after the other at the start of scratch entry 0.
constexpr size_t ZARN_XFER_CTX_PAIR_BYTES = 2 * ZARN_XFER_CTX_STRIDE;
static_assert(ZARN_XFER_CTX_PAIR_BYTES <= ZARN_SCRATCH0_RECORD_SIZE, "the two transfer contexts fit scratch entry 0");

typedef struct {
  XFER_AutoIncContext *in;
  XFER_AutoIncContext *out;
} zarnXferCtxPair_t;

// Places the pair at the start of `entry`. Returns 1, or 0 (the pair left empty) when the entry has no memory or
// fewer than ZARN_XFER_CTX_PAIR_BYTES bytes; the layer says what failed.
int32_t ZARN_xferCtxPairPlace(const zarnScratchMem_t &entry, zarnXferCtxPair_t *pair);

// The same, for a layer whose one message for this is "<who>: scratch entry 0 holds N bytes, M needed for the
// transfer contexts".
int32_t ZARN_xferCtxPairPlaceOrSay(const char *who, const zarnScratchMem_t &entry, zarnXferCtxPair_t *pair);

// One transfer walking a width x height region of `ext` (line pitch extPitch) in blocks of blockWidth x
// blockHeight, stepped by the block size; each block is clipped to the region, so a region narrower or shorter
// than a block is one block and no transfer reads past it. The local side (`local`, line pitch localPitch)
// takes every block at its start; set intBlockIncX and intBlockIncY to lay blocks side by side.
inline XFER_TransferProp ZARN_blockRegion(uint16_t width, uint16_t height, uint16_t blockWidth, uint16_t blockHeight,
                                          void *ext, uint16_t extPitch, void *local, uint16_t localPitch) {
  XFER_TransferProp t;
  std::memset(&t, 0, sizeof(t));
  t.roiWidth = width;
  t.roiHeight = height;
  t.blockWidth = width < blockWidth ? width : blockWidth;
  t.blockHeight = height < blockHeight ? height : blockHeight;
  t.extBlockIncX = blockWidth;
  t.extBlockIncY = blockHeight;
  t.extAddress = ext;
  t.intAddress = local;
  t.extStride = extPitch;
  t.intStride = localPitch;
  return t;
}

// One inbound transfer moving a width x height region of `src` (line pitch srcPitch) in 32 x 32 blocks
// straight into `dst` (line pitch dstPitch), block for block: initialised and configured in `context`.
int32_t ZARN_inboundRegionSetup(XFER_AutoIncContext *context, uint8_t *src, uint8_t *dst, uint16_t width,
                                uint16_t height, uint16_t srcPitch, uint16_t dstPitch);

// Moves that region with the transfer of ZARN_inboundRegionSetup, its context at the start of scratch entry 0:
// one trigger per block and one more, which finds no block left. Returns 1, or 0 after a line naming `layerName`
// when scratch entry 0 cannot hold the context.
int32_t ZARN_inboundRegionMove(const char *layerName, uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height,
                               uint16_t srcPitch, uint16_t dstPitch, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// The moves of ZARN_inboundRegionMove for many regions in a row (a layer's channels), configured once per
// geometry: the first move, and a move of another size or pitches, resets the transfers and configures the
// transfer afresh; every other move points the configured transfer at its region and walks it again. The
// blocks moved are those of separate ZARN_inboundRegionMove calls, byte for byte and in the same order.
typedef struct {
  XFER_AutoIncContext *ctx;  // null while nothing is configured
  uint16_t width;
  uint16_t height;
  uint16_t srcPitch;
  uint16_t dstPitch;
} zarnRegionMover_t;

// A mover with nothing configured.
void ZARN_regionMoverStart(zarnRegionMover_t *mover);
// One region, as ZARN_inboundRegionMove moves it (the same result and message).
int32_t ZARN_regionMoverRun(zarnRegionMover_t *mover, const char *layerName, uint8_t *src, uint8_t *dst,
                            uint16_t width, uint16_t height, uint16_t srcPitch, uint16_t dstPitch,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);
// Releases the configured transfer, if any.
void ZARN_regionMoverFinish(zarnRegionMover_t *mover);

// Where the block being computed lies in the walk: its column and row of blocks, and its index in walk
// order. The widths and heights of the last column and row are the contexts' lastBlockWidth and
// lastBlockHeight.
typedef struct {
  int32_t blockCol;
  int32_t blockRow;
  int32_t blockIndex;
  int32_t lastCol;  // 1 when this is the last block of its row
  int32_t lastRow;  // 1 when this block lies in the last block row
} zarnBlockPos_t;

// One block set's transfers after a controller reset: inCount inbound records initialised and configured in
// ctx.in (inbound), then outCount outbound records in ctx.out (both directions, outbound records only). Returns
// 0, or the first configure status that is not 0.
int32_t ZARN_blockSetSetup(const zarnXferCtxPair_t &ctx, const XFER_TransferProp *inRecs, int32_t inCount,
                           const XFER_TransferProp *outRecs, int32_t outCount);

// Runs the loop, calling compute(pos) once per block between the inbound and the outbound move. Returns
// the number of blocks computed. compute is any callable taking a const zarnBlockPos_t &.
template <typename Compute>
int32_t ZARN_runBlockLoop(XFER_AutoIncContext *inCtx, XFER_AutoIncContext *outCtx, Compute &&compute) {
  int32_t blocks = 0;
  int32_t done = 0;
  while (done == 0) {
    done = XFER_autoIncTriggerOut(outCtx);
    zarnBlockPos_t pos;
    pos.blockCol = inCtx->inBlockCol;
    pos.blockRow = inCtx->inBlockRow;
    pos.blockIndex = blocks;
    pos.lastCol = (pos.blockCol + 1 >= static_cast<int32_t>(inCtx->blocksPerRow)) ? 1 : 0;
    pos.lastRow = (pos.blockRow + 1 >= static_cast<int32_t>(inCtx->blockRows)) ? 1 : 0;
    XFER_autoIncTriggerIn(inCtx);
    compute(static_cast<const zarnBlockPos_t &>(pos));
    XFER_autoIncWaitIn(inCtx);
    XFER_autoIncWaitOut(outCtx);
    blocks++;
  }
  XFER_autoIncTriggerOut(outCtx);
  XFER_autoIncWaitOut(outCtx);
  return blocks;
}

// A whole block set: ZARN_blockSetSetup, then ZARN_runBlockLoop over it. Returns the number of blocks computed.
template <typename Compute>
int32_t ZARN_runBlockSet(const zarnXferCtxPair_t &ctx, const XFER_TransferProp *inRecs, int32_t inCount,
                         const XFER_TransferProp *outRecs, int32_t outCount, Compute &&compute) {
  ZARN_blockSetSetup(ctx, inRecs, inCount, outRecs, outCount);
  return ZARN_runBlockLoop(ctx.in, ctx.out, compute);
}

#endif
