// Transfer-context placement, the block set's set-up, and inbound-only region moves.
#include "zarn_blockloop.h"

#include <cstddef>

#include "zarn_printf.h"

namespace {
// Edge of the square blocks that the inbound region moves use. It serves as the block size and
// also as the step on both the external side and the local side, so each block lands at its own
// place in `dst`.
constexpr uint16_t kBlock = 32;

// One context of a block set: `count` records, inbound ones for XFER_TYPE_IN, else outbound ones only.
int32_t initAndConfigure(XFER_AutoIncContext *ctx, uint8_t type, const XFER_TransferProp *recs, int32_t count) {
  // The whole parameter block is zeroed, so the count for the other direction stays 0 and any
  // records past `count` are empty.
  XFER_AutoIncInitParams params;
  std::memset(&params, 0, sizeof(params));
  params.transferType = type;
  if (type == XFER_TYPE_IN) {
    params.inCount = static_cast<uint8_t>(count);
  } else {
    params.outCount = static_cast<uint8_t>(count);
  }
  // Exactly `count` records are copied from `recs`, in order, into the front of the transfer
  // table.
  for (int32_t i = 0; i < count; i++) params.transfers[i] = recs[i];
  XFER_autoIncInit(ctx, &params);
  // The configure status is returned unchanged; ZARN_blockSetSetup reports the first non-zero one.
  return XFER_autoIncConfigure(ctx, type);
}
}  // namespace

// Both pointers are cleared first, so a refused entry always leaves the pair empty. The outbound
// context starts one stride after the inbound one. Because the stride is the context size rounded
// up to 64 bytes, both contexts start on 64-byte boundaries from the entry's base.
int32_t ZARN_xferCtxPairPlace(const zarnScratchMem_t &entry, zarnXferCtxPair_t *pair) {
  pair->in = nullptr;
  pair->out = nullptr;
  if (entry.base == nullptr || entry.size < static_cast<int32_t>(ZARN_XFER_CTX_PAIR_BYTES)) {
    return 0;
  }
  uint8_t *base = static_cast<uint8_t *>(entry.base);
  pair->in = reinterpret_cast<XFER_AutoIncContext *>(base);
  pair->out = reinterpret_cast<XFER_AutoIncContext *>(base + ZARN_XFER_CTX_STRIDE);
  return 1;
}

int32_t ZARN_xferCtxPairPlaceOrSay(const char *who, const zarnScratchMem_t &entry, zarnXferCtxPair_t *pair) {
  // The check and the placement are ZARN_xferCtxPairPlace's; this adds only the message, with the
  // entry's size and the pair's byte count.
  if (ZARN_xferCtxPairPlace(entry, pair) == 0) {
    ZARN_printf("%s: scratch entry 0 holds %d bytes, %zu needed for the transfer contexts\n", who, entry.size,
                ZARN_XFER_CTX_PAIR_BYTES);
    return 0;
  }
  return 1;
}

int32_t ZARN_blockSetSetup(const zarnXferCtxPair_t &ctx, const XFER_TransferProp *inRecs, int32_t inCount,
                           const XFER_TransferProp *outRecs, int32_t outCount) {
  // The transfer controller is reset before either context is set up. The inbound context is
  // configured first, then the outbound one.
  XFER_globalReset();
  const int32_t inStatus = initAndConfigure(ctx.in, XFER_TYPE_IN, inRecs, inCount);
  const int32_t outStatus = initAndConfigure(ctx.out, XFER_TYPE_BOTH, outRecs, outCount);
  // When both configurations fail, the inbound status is the one reported.
  return inStatus != 0 ? inStatus : outStatus;
}

int32_t ZARN_inboundRegionSetup(XFER_AutoIncContext *context, uint8_t *src, uint8_t *dst, uint16_t width,
                                uint16_t height, uint16_t srcPitch, uint16_t dstPitch) {
  // Only the header and the one record the initialisation reads (inCount records) are set.
  XFER_AutoIncInitParams params;
  // Only the header fields and record 0 are cleared, which is all that an initialisation with one
  // inbound record reads.
  std::memset(&params, 0, offsetof(XFER_AutoIncInitParams, transfers) + sizeof(XFER_TransferProp));
  params.transferType = XFER_TYPE_IN;
  params.inCount = 1;
  XFER_TransferProp &t = params.transfers[0];
  t = ZARN_blockRegion(width, height, kBlock, kBlock, src, srcPitch, dst, dstPitch);
  // A local step of 32 on both axes lays the blocks side by side in `dst`, matching their places
  // in `src` instead of stacking every block at `dst`'s start.
  t.intBlockIncX = kBlock;
  t.intBlockIncY = kBlock;
  XFER_autoIncInit(context, &params);
  return XFER_autoIncConfigure(context, XFER_TYPE_IN);
}

int32_t ZARN_inboundRegionMove(const char *layerName, uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height,
                               uint16_t srcPitch, uint16_t dstPitch, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnRegionMover_t mover;
  // Start, run, finish: the context is configured for this one region and deconfigured before
  // returning, even when the run fails.
  ZARN_regionMoverStart(&mover);
  const int32_t moved = ZARN_regionMoverRun(&mover, layerName, src, dst, width, height, srcPitch, dstPitch, scratch);
  ZARN_regionMoverFinish(&mover);
  return moved;
}

void ZARN_regionMoverStart(zarnRegionMover_t *mover) { std::memset(mover, 0, sizeof(*mover)); }

int32_t ZARN_regionMoverRun(zarnRegionMover_t *mover, const char *layerName, uint8_t *src, uint8_t *dst,
                            uint16_t width, uint16_t height, uint16_t srcPitch, uint16_t dstPitch,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  // Reuse needs a configured context and all four of width, height and both pitches equal to the
  // last configuration's. Only the addresses then change.
  const bool sameGeometry = mover->ctx != nullptr && mover->width == width && mover->height == height &&
                            mover->srcPitch == srcPitch && mover->dstPitch == dstPitch;
  if (sameGeometry) {
    XFER_autoIncRepoint(mover->ctx, 0, src, dst);
  } else {
    // Any earlier configuration is released before the scratch check, so a refusal leaves the
    // mover with nothing configured.
    ZARN_regionMoverFinish(mover);
    if (scratch[0].base == nullptr || scratch[0].size < static_cast<int32_t>(sizeof(XFER_AutoIncContext))) {
      ZARN_printf("ZARN %s: scratch entry 0 holds %d bytes, the transfer context needs %zu\n", layerName,
                  scratch[0].size, sizeof(XFER_AutoIncContext));
      return 0;
    }
    mover->ctx = static_cast<XFER_AutoIncContext *>(scratch[0].base);
    mover->width = width;
    mover->height = height;
    mover->srcPitch = srcPitch;
    mover->dstPitch = dstPitch;
    XFER_globalReset();
    ZARN_inboundRegionSetup(mover->ctx, src, dst, width, height, srcPitch, dstPitch);
  }
  // Blocks per row times block rows, each rounded up. For example, width 100 and height 40 give 4
  // x 2 = 8 blocks, and the loop below triggers 9 times.
  const int32_t blocks = ((width + kBlock - 1) / kBlock) * ((height + kBlock - 1) / kBlock);
  for (int32_t b = 0; b <= blocks; b++) {
    XFER_autoIncTriggerIn(mover->ctx);
    XFER_autoIncWaitIn(mover->ctx);
  }
  return 1;
}

void ZARN_regionMoverFinish(zarnRegionMover_t *mover) {
  // Calling this on an empty mover does nothing, and `ctx` is left null, so a second call is
  // harmless.
  if (mover->ctx != nullptr) {
    XFER_autoIncDeconfigure(mover->ctx, XFER_TYPE_IN);
    mover->ctx = nullptr;
  }
}
