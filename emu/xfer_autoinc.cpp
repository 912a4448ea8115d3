// Auto-increment transfers: a region walked block by block, one block of every transfer per trigger.
#include <cstring>

#include "xfer.h"
#include "xfer_internal.h"

namespace {

void resetPositions(XFER_AutoIncContext *ctx)
{
    ctx->inBlockCol = 0;
    ctx->inBlockRow = 0;
    // Starting the outbound column at -1 makes the first XFER_autoIncTriggerOut copy nothing. The
    // first XFER_autoIncWaitOut brings it to 0, so outbound blocks trail inbound ones by one wait.
    ctx->outBlockCol = -1;
    ctx->outBlockRow = 0;
}

void copyRecord(XFER_TransferProp &dst, const XFER_TransferProp &src)
{
    // Field by field: the reserved word is not taken over.
    dst.roiWidth = src.roiWidth;
    dst.roiHeight = src.roiHeight;
    dst.blockWidth = src.blockWidth;
    dst.blockHeight = src.blockHeight;
    dst.extBlockIncX = src.extBlockIncX;
    dst.extBlockIncY = src.extBlockIncY;
    dst.intBlockIncX = src.intBlockIncX;
    dst.intBlockIncY = src.intBlockIncY;
    dst.roiOffset = src.roiOffset;
    dst.extAddress = src.extAddress;
    dst.intAddress = src.intAddress;
    dst.extStride = src.extStride;
    dst.intStride = src.intStride;
    dst.queue = src.queue;
}

void updateRecord(XFER_TransferProp &dst, const XFER_TransferProp &src, uint32_t mask)
{
    // Only fields whose bit is set in the mask are overwritten; the others keep the context's
    // values.
    if (mask & XFER_UPD_ROI_WIDTH) dst.roiWidth = src.roiWidth;
    if (mask & XFER_UPD_ROI_HEIGHT) dst.roiHeight = src.roiHeight;
    if (mask & XFER_UPD_BLOCK_WIDTH) dst.blockWidth = src.blockWidth;
    if (mask & XFER_UPD_BLOCK_HEIGHT) dst.blockHeight = src.blockHeight;
    if (mask & XFER_UPD_EXT_INC_X) dst.extBlockIncX = src.extBlockIncX;
    if (mask & XFER_UPD_EXT_INC_Y) dst.extBlockIncY = src.extBlockIncY;
    if (mask & XFER_UPD_INT_INC_X) dst.intBlockIncX = src.intBlockIncX;
    if (mask & XFER_UPD_INT_INC_Y) dst.intBlockIncY = src.intBlockIncY;
    if (mask & XFER_UPD_ROI_OFFSET) dst.roiOffset = src.roiOffset;
    if (mask & XFER_UPD_EXT_ADDRESS) dst.extAddress = src.extAddress;
    if (mask & XFER_UPD_INT_ADDRESS) dst.intAddress = src.intAddress;
    if (mask & XFER_UPD_EXT_STRIDE) dst.extStride = src.extStride;
    if (mask & XFER_UPD_INT_STRIDE) dst.intStride = src.intStride;
    if (mask & XFER_UPD_QUEUE) dst.queue = src.queue;
}

// Blocks per row of a record; a block width of 0 gives no blocks.
uint32_t blocksPerRowOf(const XFER_TransferProp &r)
{
    if (r.blockWidth == 0) {
        return 0;
    }
    // The guard keeps roiWidth - blockWidth - 1 from wrapping, and the result counts the blocks
    // that start before roiWidth. Example: roiWidth 100, blockWidth 32 and step 32 give (100 - 32
    // - 1) / 32 + 2 = 4 blocks, at 0, 32, 64 and 96; roiWidth 96 gives 63 / 32 + 2 = 3.
    if (r.extBlockIncX != 0 && r.blockWidth < r.roiWidth) {
        return (static_cast<uint32_t>(r.roiWidth) - r.blockWidth - 1u) / r.extBlockIncX + 2u;
    }
    // With no step, or a block at least as wide as the region, one block covers the row.
    return 1;
}

// Block rows of a record; a block height of 0 gives no blocks.
uint32_t blockRowsOf(const XFER_TransferProp &r)
{
    if (r.blockHeight == 0) {
        return 0;
    }
    if (r.extBlockIncY != 0 && r.blockHeight < r.roiHeight) {
        // The same count as blocksPerRowOf, taken over rows: roiHeight 100, blockHeight 32 and
        // step 32 give 4 block rows.
        return (static_cast<uint32_t>(r.roiHeight) - r.blockHeight - 1u) / r.extBlockIncY + 2u;
    }
    // This counts whole blocks only: roiHeight 64 with blockHeight 16 gives 4, while a block
    // taller than the region gives 0 and so no blocks at all.
    return static_cast<uint32_t>(r.roiHeight) / r.blockHeight;
}

uintptr_t addrOf(void *p) { return reinterpret_cast<uintptr_t>(p); }

// Start of block row `row` in the external region and in the local buffer (products in size_t).
uintptr_t extRowStart(const XFER_TransferProp &t, uint32_t row)
{
    // Example: row 2, extBlockIncY 16 and extStride 640 put the row 20480 bytes past extAddress +
    // roiOffset.
    return addrOf(t.extAddress) + t.roiOffset + static_cast<size_t>(row) * t.extBlockIncY * t.extStride;
}

uintptr_t intRowStart(const XFER_TransferProp &t, uint32_t row)
{
    return addrOf(t.intAddress) + static_cast<size_t>(row) * t.intBlockIncY * t.intStride;
}

// Allocation request for `count` transfers starting at record `first`: one DMA channel and one
// parameter set each.
void buildRequest(const XFER_AutoIncContext *ctx, uint32_t first, uint32_t count, XFER_AllocRequest &req)
{
    xfer_clearRequest(req, count);
    for (uint32_t i = 0; i < count; ++i) {
        req.kind[i] = XFER_KIND_DMA;
        req.numSets[i] = 1;
        // Each transfer's channel is queued on the queue field of its own record.
        req.queue[i] = ctx->transfers[first + i].queue;
    }
}

int32_t mapAndReserve(const XFER_AllocRequest &req, uint8_t *firstSlot)
{
    // Slots are reserved only after the channels are mapped. setupTransfer and runBlock read entry
    // i of the request at slot firstSlot + i.
    if (XFER_mapChannels(XFER_controllerBlock(), &req) != 0) {
        return -1;
    }
    return XFER_reserveSlots(&req, firstSlot);
}

// Sets up transfer t (its counts, last block sizes, masks and parameter set); -1 when its block
// counts differ from the context's.
int32_t setupTransfer(XFER_AutoIncContext *ctx, uint32_t t, bool inbound, uint8_t slot)
{
    const XFER_TransferProp &r = ctx->transfers[t];
    // A zero increment or a block at least as large as the region takes the context's count.
    const uint32_t perRow =
        (r.extBlockIncX != 0 && r.blockWidth < r.roiWidth) ? blocksPerRowOf(r) : ctx->blocksPerRow;
    const uint32_t rows =
        (r.extBlockIncY != 0 && r.blockHeight < r.roiHeight) ? blockRowsOf(r) : ctx->blockRows;
    // One trigger moves one block of every transfer, so each transfer must walk the same grid as
    // record 0, from which XFER_autoIncConfigure takes blocksPerRow and blockRows.
    if (perRow != ctx->blocksPerRow || rows != ctx->blockRows) {
        return -1;
    }
    // This is the width of the last block of a row: roiWidth 100 with 4 blocks and step 32 gives
    // 100 - 3 * 32 = 4. With one block per row it equals roiWidth.
    ctx->lastBlockWidth[t] = static_cast<uint16_t>(r.roiWidth - (ctx->blocksPerRow - 1u) * r.extBlockIncX);
    // The height of the last block row is found the same way: roiHeight 100 with 4 rows and step
    // 32 gives 4. Without a vertical step every row is blockHeight tall.
    ctx->lastBlockHeight[t] = r.extBlockIncY != 0
                                  ? static_cast<uint16_t>(r.roiHeight - r.extBlockIncY * (ctx->blockRows - 1u))
                                  : r.blockHeight;
    const XFER_SlotTable *slots = XFER_slotTable();
    const uint8_t channel = slots->channel[slot];
    const uint8_t code = slots->code[slot];
    if (inbound) {
        // The masks gather the channel and code bits of every transfer, so a single
        // XFER_runChannels call copies one block of all of them.
        ctx->inChannelMask |= 1u << channel;
        ctx->inCodeMask |= 1u << code;
    } else {
        ctx->outChannelMask |= 1u << channel;
        ctx->outCodeMask |= 1u << code;
    }
    // The set starts at the region's first block: the external side begins roiOffset bytes past
    // extAddress, and the local side at intAddress.
    const uintptr_t ext = addrOf(r.extAddress) + r.roiOffset;
    const uintptr_t loc = addrOf(r.intAddress);
    // runBlock writes word 7 again, as 2 * blocksPerRow, at column 0 of every row before that
    // row's first copy.
    const uint16_t ccnt = static_cast<uint16_t>(ctx->blocksPerRow + 1u);
    if (inbound) {
        // An inbound transfer copies external to local, so the source steps are the external
        // stride and block step and the destination steps are the local ones. The outbound branch
        // below swaps every role.
        XFER_writeParamSet(slots->set[slot], XFER_optionAutoInc(code), reinterpret_cast<void *>(ext),
                           reinterpret_cast<void *>(loc), r.blockWidth, r.blockHeight, r.extStride, r.intStride,
                           r.extBlockIncX, r.intBlockIncX, ccnt, 0);
    } else {
        XFER_writeParamSet(slots->set[slot], XFER_optionAutoInc(code), reinterpret_cast<void *>(loc),
                           reinterpret_cast<void *>(ext), r.blockWidth, r.blockHeight, r.intStride, r.extStride,
                           r.intBlockIncX, r.extBlockIncX, ccnt, 0);
    }
    return 0;
}

// Positions the sets of `count` transfers from record `first` (slots from `firstSlot`) for block
// (col, row), then copies one block of each.
void runBlock(XFER_AutoIncContext *ctx, uint32_t first, uint32_t count, uint8_t firstSlot, uint32_t mask,
              int32_t col, int32_t row, bool inbound)
{
    const int32_t perRow = ctx->blocksPerRow;
    // Blocks of the last block row are lastBlockHeight rows tall; all others are blockHeight rows
    // tall.
    const bool lastRow = row == static_cast<int32_t>(ctx->blockRows) - 1;
    const XFER_SlotTable *slots = XFER_slotTable();
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t t = first + j;
        const uint32_t slot = firstSlot + j;
        // A slot past the table, or one whose set gets a negative index from xfer_setIndex, is
        // left untouched, and its channel bit stays in the mask.
        if (slot >= XFER_NUM_SLOTS || xfer_setIndex(slots->set[slot]) < 0) {
            continue;
        }
        XFER_ParamSet *set = slots->set[slot];
        const XFER_TransferProp &r = ctx->transfers[t];
        const uint16_t bcnt = lastRow ? ctx->lastBlockHeight[t] : r.blockHeight;
        // Addresses are written only at column 0, from the row's start in both buffers. For the
        // other columns the set keeps what the previous copy left in it.
        if (col == 0) {
            const uintptr_t ext = extRowStart(r, static_cast<uint32_t>(row));
            const uintptr_t loc = intRowStart(r, static_cast<uint32_t>(row));
            xfer_setNativeSrc(set, inbound ? ext : loc);
            xfer_setNativeDst(set, inbound ? loc : ext);
            // The value is kept to 16 bits because word 7 holds CCNT.
            set->word[7] = (2u * ctx->blocksPerRow) & 0xFFFFu;
            // BCNT is the row count of this block row and ACNT is the full block width; the last
            // column narrows ACNT below.
            set->word[2] = (static_cast<uint32_t>(bcnt) << 16) | r.blockWidth;
        }
        // With one block per row, column 0 is also the last column, so both writes run and the row
        // copies lastBlockWidth bytes. The narrowed ACNT lasts until column 0 of the next row
        // restores it.
        if (col == perRow - 1) {
            set->word[2] = (static_cast<uint32_t>(bcnt) << 16) | ctx->lastBlockWidth[t];
        }
    }
    XFER_runChannels(mask);
}

}  // namespace

uint32_t XFER_autoIncContextSize() { return static_cast<uint32_t>(sizeof(XFER_AutoIncContext)); }

int32_t XFER_autoIncCheckType(const XFER_AutoIncContext *ctx, uint32_t transferType)
{
    return (ctx == nullptr || transferType > XFER_TYPE_BOTH) ? -1 : 0;
}

int32_t XFER_autoIncInit(XFER_AutoIncContext *ctx, const XFER_AutoIncInitParams *params)
{
    if (ctx == nullptr || params == nullptr || params->transferType > XFER_TYPE_BOTH) {
        return -1;
    }
    const uint8_t type = params->transferType;
    // The context holds 16 records in all.
    const uint32_t inCount = type == XFER_TYPE_OUT ? ctx->inCount : params->inCount;
    const uint32_t outCount = type == XFER_TYPE_IN ? 0u : params->outCount;
    if (inCount + outCount > XFER_MAX_ENTRIES) {
        return -1;
    }
    // Inbound and combined inits start the context afresh, while an outbound init resets nothing.
    if (type != XFER_TYPE_OUT) {
        resetPositions(ctx);
        ctx->inCount = 0;
        ctx->outCount = 0;
        ctx->inChannelMask = 0;
        ctx->outChannelMask = 0;
        ctx->inCodeMask = 0;
        ctx->outCodeMask = 0;
    }
    if (type == XFER_TYPE_IN) {
        ctx->inCount = static_cast<uint8_t>(inCount);
        for (uint32_t t = 0; t < inCount; ++t) {
            copyRecord(ctx->transfers[t], params->transfers[t]);
        }
    } else if (type == XFER_TYPE_OUT) {
        ctx->outCount = static_cast<uint8_t>(outCount);
        for (uint32_t j = 0; j < outCount; ++j) {
            // Here params->transfers[0] becomes context record inCount.
            copyRecord(ctx->transfers[inCount + j], params->transfers[j]);
        }
    } else {
        ctx->inCount = static_cast<uint8_t>(inCount);
        ctx->outCount = static_cast<uint8_t>(outCount);
        for (uint32_t t = 0; t < inCount + outCount; ++t) {
            copyRecord(ctx->transfers[t], params->transfers[t]);
        }
    }
    return 0;
}

int32_t XFER_autoIncConfigure(XFER_AutoIncContext *ctx, uint32_t transferType)
{
    if (XFER_autoIncCheckType(ctx, transferType) != 0 ||
        static_cast<uint32_t>(ctx->inCount) + ctx->outCount > XFER_MAX_ENTRIES) {
        return -1;
    }
    resetPositions(ctx);
    // Record 0 fixes the block grid for every transfer, and setupTransfer refuses a record whose
    // counts differ. Example: a 100 x 100 region in 32 x 32 blocks with steps of 32 gives 4 x 4 =
    // 16 blocks.
    const XFER_TransferProp &r0 = ctx->transfers[0];
    ctx->blocksPerRow = static_cast<uint16_t>(blocksPerRowOf(r0));
    ctx->blockRows = static_cast<uint16_t>(blockRowsOf(r0));
    // The product is kept to 16 bits.
    ctx->totalBlocks = static_cast<uint16_t>(ctx->blocksPerRow * ctx->blockRows);

    const bool doIn = transferType != XFER_TYPE_OUT;
    const bool doOut = transferType != XFER_TYPE_IN;
    XFER_AllocRequest inReq;
    XFER_AllocRequest outReq;
    // Both requests are built whatever the type, but only the ones the type names are allocated.
    buildRequest(ctx, 0, ctx->inCount, inReq);
    buildRequest(ctx, ctx->inCount, ctx->outCount, outReq);
    XFER_ControllerBlock *block = XFER_controllerBlock();
    // Allocation fills in the channel, code and setAddress of each entry, which the mapping and
    // slot reservation below then use.
    if (doIn && XFER_allocate(block, &inReq) != 0) {
        return -1;
    }
    if (doOut && XFER_allocate(block, &outReq) != 0) {
        return -1;
    }
    if (doIn && mapAndReserve(inReq, &ctx->inFirstSlot) != 0) {
        return -1;
    }
    if (doOut && mapAndReserve(outReq, &ctx->outFirstSlot) != 0) {
        return -1;
    }

    int32_t status = 0;
    if (doIn) {
        for (uint32_t t = 0; t < ctx->inCount; ++t) {
            // Entry t of the inbound request sits at slot inFirstSlot + t, where setupTransfer
            // finds its channel, code and set.
            if (setupTransfer(ctx, t, true, static_cast<uint8_t>(ctx->inFirstSlot + t)) != 0) {
                status = -1;
                break;  // the remaining inbound transfers are skipped, the outbound ones still set up
            }
        }
        // An inbound failure ends an inbound-only configure at once. In a combined configure the
        // outbound transfers are still set up, and the -1 is returned at the end.
        if (status != 0 && !doOut) {
            return status;
        }
    }
    if (doOut) {
        for (uint32_t j = 0; j < ctx->outCount; ++j) {
            // An outbound failure returns at once, skipping the remaining outbound transfers.
            if (setupTransfer(ctx, ctx->inCount + j, false, static_cast<uint8_t>(ctx->outFirstSlot + j)) != 0) {
                return -1;
            }
        }
    }
    return status;
}

int32_t XFER_autoIncUpdate(XFER_AutoIncContext *ctx, const XFER_AutoIncUpdateParams *params)
{
    if (ctx == nullptr || params == nullptr || params->transferType > XFER_TYPE_BOTH ||
        static_cast<uint32_t>(ctx->inCount) + ctx->outCount > XFER_MAX_ENTRIES) {
        return -1;
    }
    uint32_t first = 0;
    uint32_t count = 0;
    // Records are taken in the context's order for the type; for XFER_TYPE_OUT,
    // params->transfers[0] updates context record inCount.
    switch (params->transferType) {
    case XFER_TYPE_IN: count = ctx->inCount; break;
    case XFER_TYPE_OUT: first = ctx->inCount; count = ctx->outCount; break;
    default: count = static_cast<uint32_t>(ctx->inCount) + ctx->outCount; break;
    }
    for (uint32_t j = 0; j < count; ++j) {
        // The same mask applies to every record. Fields that runBlock reads at column 0
        // (addresses, roiOffset, vertical steps, strides and block sizes) take effect at the next
        // row. The steps inside the set, the block counts and the last-block sizes stay as
        // XFER_autoIncConfigure wrote them.
        updateRecord(ctx->transfers[first + j], params->transfers[j], params->updateMask);
    }
    return 0;
}

int32_t XFER_autoIncTriggerIn(XFER_AutoIncContext *ctx)
{
    if (ctx == nullptr || ctx->inCount > XFER_MAX_ENTRIES) {
        return -1;
    }
    // A trigger copies the block at the current position and leaves the position as it is. Only
    // XFER_autoIncWaitIn moves it, so triggers and waits alternate.
    const int32_t col = ctx->inBlockCol;
    const int32_t row = ctx->inBlockRow;
    // Once the walk has passed the last block row, triggers copy nothing and still return 0.
    if (ctx->totalBlocks == 0 || col < 0 || row < 0 || row >= ctx->blockRows) {
        return 0;  // no block left
    }
    runBlock(ctx, 0, ctx->inCount, ctx->inFirstSlot, ctx->inChannelMask, col, row, true);
    return 0;
}

int32_t XFER_autoIncTriggerOut(XFER_AutoIncContext *ctx)
{
    if (ctx == nullptr || static_cast<uint32_t>(ctx->inCount) + ctx->outCount > XFER_MAX_ENTRIES) {
        return -1;
    }
    // The result compares the block index row * blocksPerRow + col with totalBlocks - 2. With 16
    // blocks, index 14 or 15 gives 1 and index 13 gives 0. The starting column -1 gives 0 unless
    // there is at most one block.
    const int32_t col = ctx->outBlockCol;
    const int32_t row = ctx->outBlockRow;
    // At column -1, before the first outbound wait, nothing is copied.
    if (ctx->totalBlocks != 0 && col >= 0 && row < ctx->blockRows) {
        runBlock(ctx, ctx->inCount, ctx->outCount, ctx->outFirstSlot, ctx->outChannelMask, col, row, false);
    }
    // Reported also when nothing was copied: 1 from the last-but-one block on.
    return row * static_cast<int32_t>(ctx->blocksPerRow) + col >= static_cast<int32_t>(ctx->totalBlocks) - 2 ? 1
                                                                                                             : 0;
}

int32_t XFER_autoIncRepoint(XFER_AutoIncContext *ctx, uint32_t t, void *extAddress, void *intAddress)
{
    if (ctx == nullptr || t >= static_cast<uint32_t>(ctx->inCount) + ctx->outCount || t >= XFER_MAX_ENTRIES) {
        return -1;
    }
    // Only the record changes here; the sets take the new addresses when runBlock next reaches
    // column 0.
    ctx->transfers[t].extAddress = extAddress;
    ctx->transfers[t].intAddress = intAddress;
    // A walk at its first block writes every set's addresses, counts and block count before it copies.
    resetPositions(ctx);
    return 0;
}

int32_t XFER_autoIncWaitIn(XFER_AutoIncContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    // Example: with 4 blocks per row, column 3 becomes 4, which wraps to column 0 of the next row.
    // The row may pass blockRows, after which no more inbound blocks are copied.
    ++ctx->inBlockCol;
    if (ctx->inBlockCol == static_cast<int32_t>(ctx->blocksPerRow)) {
        ctx->inBlockCol = 0;
        ++ctx->inBlockRow;
    }
    return 0;
}

int32_t XFER_autoIncWaitOut(XFER_AutoIncContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    ++ctx->outBlockCol;
    if (ctx->outBlockCol == static_cast<int32_t>(ctx->blocksPerRow)) {
        ctx->outBlockCol = 0;
        ++ctx->outBlockRow;
        // The inbound position is reset here too, so a new walk starts even when the inbound side
        // ran past the last row.
        if (ctx->outBlockRow == static_cast<int32_t>(ctx->blockRows)) {
            // After the last outbound block the walk starts over (outbound column at 0, not -1).
            ctx->inBlockCol = 0;
            ctx->inBlockRow = 0;
            ctx->outBlockRow = 0;
        }
    }
    return 0;
}

namespace {

// Frees the channels, codes and sets of `count` transfers from `firstSlot` and releases the slots.
// Only slots whose channel belongs to `channelMask` are touched, so a context that was never
// configured (or was deconfigured already) frees nothing of anyone else's.
int32_t releaseTransfers(uint8_t firstSlot, uint32_t count, uint32_t channelMask)
{
    const XFER_SlotTable *slots = XFER_slotTable();
    int32_t status = 0;
    for (uint32_t j = 0; j < count; ++j) {
        const uint32_t slot = firstSlot + j;
        if (slot >= XFER_NUM_SLOTS) {
            break;
        }
        const uint8_t channel = slots->channel[slot];
        // The channel < 32 test keeps the shift inside a 32-bit mask.
        if (channel == XFER_SLOT_FREE || channel >= 32 || (channelMask & (1u << channel)) == 0) {
            continue;
        }
        // A one-entry request is rebuilt from the slot table for each slot, so transfers are freed
        // one at a time.
        XFER_AllocRequest req;
        xfer_clearRequest(req, 1);
        req.kind[0] = XFER_KIND_DMA;
        req.numSets[0] = 1;
        req.channel[0] = channel;
        req.code[0] = slots->code[slot];
        req.setAddress[0] = slots->set[slot];
        const int32_t r = XFER_free(XFER_controllerBlock(), &req);
        // The first failure is kept, but the loop goes on so that later slots are still freed.
        if (r != 0 && status == 0) {
            status = r;
        }
        // The slot is released whether or not the free succeeded.
        XFER_releaseSlots(slot, 1);
    }
    return status;
}

}  // namespace

int32_t XFER_autoIncDeconfigure(XFER_AutoIncContext *ctx, uint32_t transferType)
{
    if (XFER_autoIncCheckType(ctx, transferType) != 0) {
        return -1;
    }
    // Positions restart whatever the releases return.
    resetPositions(ctx);
    int32_t status = 0;
    if (transferType != XFER_TYPE_OUT) {
        // The masks are cleared after the release, so a second deconfigure finds no channel bits
        // and frees nothing.
        status = releaseTransfers(ctx->inFirstSlot, ctx->inCount, ctx->inChannelMask);
        ctx->inChannelMask = 0;
        ctx->inCodeMask = 0;
    }
    if (transferType != XFER_TYPE_IN) {
        const int32_t r = releaseTransfers(ctx->outFirstSlot, ctx->outCount, ctx->outChannelMask);
        // An inbound failure takes precedence over an outbound one.
        if (status == 0) {
            status = r;
        }
        ctx->outChannelMask = 0;
        ctx->outCodeMask = 0;
    }
    return status;
}
