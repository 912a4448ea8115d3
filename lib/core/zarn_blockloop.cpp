// Inbound-only region moves over one auto-increment transfer.
#include "zarn_blockloop.h"

#include <cstddef>

#include "zarn_printf.h"

namespace {
constexpr uint16_t kBlock = 32;
}  // namespace

int32_t ZARN_inboundRegionSetup(XFER_AutoIncContext *context, uint8_t *src, uint8_t *dst, uint16_t width,
                                uint16_t height, uint16_t srcPitch, uint16_t dstPitch) {
  // Only the header and the one record the initialisation reads (inCount records) are set.
  XFER_AutoIncInitParams params;
  std::memset(&params, 0, offsetof(XFER_AutoIncInitParams, transfers) + sizeof(XFER_TransferProp));
  params.transferType = XFER_TYPE_IN;
  params.inCount = 1;
  XFER_TransferProp &t = params.transfers[0];
  t = ZARN_blockRegion(width, height, kBlock, kBlock, src, srcPitch, dst, dstPitch);
  t.intBlockIncX = kBlock;
  t.intBlockIncY = kBlock;
  XFER_autoIncInit(context, &params);
  return XFER_autoIncConfigure(context, XFER_TYPE_IN);
}

int32_t ZARN_inboundRegionMove(const char *layerName, uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height,
                               uint16_t srcPitch, uint16_t dstPitch, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnRegionMover_t mover;
  ZARN_regionMoverStart(&mover);
  const int32_t moved = ZARN_regionMoverRun(&mover, layerName, src, dst, width, height, srcPitch, dstPitch, scratch);
  ZARN_regionMoverFinish(&mover);
  return moved;
}

void ZARN_regionMoverStart(zarnRegionMover_t *mover) { std::memset(mover, 0, sizeof(*mover)); }

int32_t ZARN_regionMoverRun(zarnRegionMover_t *mover, const char *layerName, uint8_t *src, uint8_t *dst,
                            uint16_t width, uint16_t height, uint16_t srcPitch, uint16_t dstPitch,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  const bool sameGeometry = mover->ctx != nullptr && mover->width == width && mover->height == height &&
                            mover->srcPitch == srcPitch && mover->dstPitch == dstPitch;
  if (sameGeometry) {
    XFER_autoIncRepoint(mover->ctx, 0, src, dst);
  } else {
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
  const int32_t blocks = ((width + kBlock - 1) / kBlock) * ((height + kBlock - 1) / kBlock);
  for (int32_t b = 0; b <= blocks; b++) {
    XFER_autoIncTriggerIn(mover->ctx);
    XFER_autoIncWaitIn(mover->ctx);
  }
  return 1;
}

void ZARN_regionMoverFinish(zarnRegionMover_t *mover) {
  if (mover->ctx != nullptr) {
    XFER_autoIncDeconfigure(mover->ctx, XFER_TYPE_IN);
    mover->ctx = nullptr;
  }
}
