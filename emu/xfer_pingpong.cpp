// Ping-pong transfers: two auto-increment contexts ("halves") that take turns block by block. Each
// half walks every other block of a block row (half 1's region starts one block step after half 0's,
// both step by two blocks). When a row has an odd number of blocks the halves trade roles at every
// row start: their block counts, external addresses and last block sizes are exchanged.
#include <utility>

#include "xfer.h"

namespace {

void directionRange(const XFER_AutoIncContext &h, bool inbound, uint32_t &first, uint32_t &count)
{
    first = inbound ? 0u : h.inCount;
    count = inbound ? h.inCount : h.outCount;
}

// Exchanges, between the halves, the external address and last block sizes of one direction's
// transfers.
void exchangeHalves(XFER_PingPongContext *ctx, bool inbound)
{
    XFER_AutoIncContext &a = ctx->half[0];
    XFER_AutoIncContext &b = ctx->half[1];
    uint32_t first = 0;
    uint32_t count = 0;
    directionRange(a, inbound, first, count);
    for (uint32_t t = first; t < first + count && t < XFER_MAX_ENTRIES; ++t) {
        std::swap(a.transfers[t].extAddress, b.transfers[t].extAddress);
        std::swap(a.lastBlockWidth[t], b.lastBlockWidth[t]);
        std::swap(a.lastBlockHeight[t], b.lastBlockHeight[t]);
    }
}

// At a half's row start: when the halves' counts differ they trade roles, except once right after
// a trade (the other half's row start of the same block row). Mode 1 trades at every row start.
void tradeAtRowStart(XFER_PingPongContext *ctx, int16_t counts[2], uint8_t &swapFlag, bool inbound)
{
    if (counts[0] == counts[1]) {
        return;
    }
    if (swapFlag != 0 && ctx->mode != 1) {
        swapFlag = 0;
        return;
    }
    std::swap(counts[0], counts[1]);
    exchangeHalves(ctx, inbound);
    if (ctx->mode != 1) {
        swapFlag = 1;
    }
}

uint16_t countOf(uint32_t roiWidth, uint32_t blockWidth, uint32_t inc)
{
    if (blockWidth == 0) {
        return 0;
    }
    if (inc != 0 && blockWidth < roiWidth) {
        return static_cast<uint16_t>((roiWidth - blockWidth - 1u) / inc + 2u);
    }
    return 1;
}

}  // namespace

uint32_t XFER_pingPongContextSize() { return static_cast<uint32_t>(sizeof(XFER_PingPongContext)); }

int32_t XFER_pingPongInit(XFER_PingPongContext *, const XFER_AutoIncInitParams *)
{
    return -1;  // the halves are initialised one by one with XFER_autoIncInit
}

int32_t XFER_pingPongCheckType(const XFER_PingPongContext *ctx, uint32_t transferType)
{
    if (ctx == nullptr) {
        return -1;
    }
    return XFER_autoIncCheckType(&ctx->half[ctx->curIn & 1u], transferType);
}

int32_t XFER_pingPongConfigure(XFER_PingPongContext *ctx, uint32_t transferType)
{
    if (ctx == nullptr || transferType > XFER_TYPE_BOTH || ctx->half[0].inCount != ctx->half[1].inCount ||
        ctx->half[0].outCount != ctx->half[1].outCount) {
        return -1;
    }
    const int32_t s0 = XFER_autoIncConfigure(&ctx->half[0], transferType);
    const int32_t s1 = XFER_autoIncConfigure(&ctx->half[1], transferType);
    const int16_t b0 = static_cast<int16_t>(ctx->half[0].blocksPerRow);
    const int16_t b1 = static_cast<int16_t>(ctx->half[1].blocksPerRow);
    int16_t counts[2] = {b0, b1};
    const bool doIn = transferType != XFER_TYPE_OUT;
    const bool doOut = transferType != XFER_TYPE_IN;
    if (ctx->mode & 1u) {
        // The first row start trades the halves back.
        counts[0] = b1;
        counts[1] = b0;
        if (ctx->mode == 1) {
            counts[0] = 0;
        }
        if (doIn) exchangeHalves(ctx, true);
        if (doOut) exchangeHalves(ctx, false);
    }
    for (int h = 0; h < 2; ++h) {
        ctx->inBlocksPerRow[h] = doIn ? counts[h] : 0;
        ctx->outBlocksPerRow[h] = doOut ? counts[h] : 0;
    }
    ctx->curIn = 0;
    ctx->curOut = 1;
    ctx->half[0].outBlockCol = 0;
    ctx->inSwap = 0;
    ctx->outSwap = 0;
    ctx->outBlockCount = 0;
    ctx->outBlockTotal = static_cast<int16_t>((counts[0] + counts[1]) * ctx->half[0].blockRows);
    return s0 != 0 ? s0 : s1;
}

int32_t XFER_pingPongUpdate(XFER_PingPongContext *ctx, const XFER_AutoIncUpdateParams *params)
{
    if (ctx == nullptr || params == nullptr || params->transferType > XFER_TYPE_BOTH) {
        return -1;
    }
    const uint32_t mask = params->updateMask;
    if ((mask & (XFER_UPD_BLOCK_WIDTH | XFER_UPD_EXT_INC_X)) != 0 && (mask & XFER_UPD_ROI_WIDTH) == 0) {
        return -1;  // a block width or step is only split together with the region width
    }
    const XFER_AutoIncContext &h0 = ctx->half[0];
    uint32_t first = 0;
    uint32_t count = 0;
    switch (params->transferType) {
    case XFER_TYPE_IN: count = h0.inCount; break;
    case XFER_TYPE_OUT: first = h0.inCount; count = h0.outCount; break;
    default: count = static_cast<uint32_t>(h0.inCount) + h0.outCount; break;
    }
    if (first + count > XFER_MAX_ENTRIES) {
        return -1;
    }
    XFER_AutoIncUpdateParams p[2] = {*params, *params};
    for (uint32_t j = 0; j < count; ++j) {
        const XFER_TransferProp &cur = h0.transfers[first + j];
        const XFER_TransferProp &in = params->transfers[j];
        // The whole row's block width and step; the halves hold the step doubled.
        const uint32_t bw = (mask & XFER_UPD_BLOCK_WIDTH) ? in.blockWidth : cur.blockWidth;
        const uint32_t ix = (mask & XFER_UPD_EXT_INC_X) ? in.extBlockIncX : cur.extBlockIncX / 2u;
        uint32_t split = ix;  // external offset of half 1 from half 0
        if (mask & XFER_UPD_ROI_WIDTH) {
            const uint32_t w = in.roiWidth;
            const uint32_t n = countOf(w, bw, ix);
            const uint32_t n0 = (n + 1u) / 2u;
            const uint32_t n1 = n / 2u;
            const uint32_t lastW = n == 0 ? 0u : w - (n - 1u) * ix;
            p[0].transfers[j].roiWidth = static_cast<uint16_t>(n0 == 0 ? 0u : (n0 - 1u) * 2u * ix + ((n & 1u) ? lastW : bw));
            if (n1 == 0) {
                // One block per row: both halves walk the same column (rows alternate).
                p[1].transfers[j].roiWidth = p[0].transfers[j].roiWidth;
                split = 0;
            } else {
                p[1].transfers[j].roiWidth =
                    static_cast<uint16_t>((n1 - 1u) * 2u * ix + ((n & 1u) ? bw : lastW));
            }
            for (int h = 0; h < 2; ++h) {
                p[h].transfers[j].blockWidth = static_cast<uint16_t>(bw);
                p[h].transfers[j].extBlockIncX = static_cast<uint16_t>(2u * ix);
            }
        }
        if (mask & XFER_UPD_EXT_ADDRESS) {
            p[1].transfers[j].extAddress =
                reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(in.extAddress) + split);
        }
    }
    if (mask & XFER_UPD_ROI_WIDTH) {
        p[0].updateMask |= XFER_UPD_BLOCK_WIDTH | XFER_UPD_EXT_INC_X;
        p[1].updateMask |= XFER_UPD_BLOCK_WIDTH | XFER_UPD_EXT_INC_X;
    }
    const int32_t s0 = XFER_autoIncUpdate(&ctx->half[0], &p[0]);
    const int32_t s1 = XFER_autoIncUpdate(&ctx->half[1], &p[1]);
    return s0 != 0 ? s0 : s1;
}

int32_t XFER_pingPongTriggerIn(XFER_PingPongContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    const uint32_t h = ctx->curIn & 1u;
    XFER_AutoIncContext &half = ctx->half[h];
    if (half.inBlockCol == 0) {
        tradeAtRowStart(ctx, ctx->inBlocksPerRow, ctx->inSwap, true);
    }
    half.blocksPerRow = static_cast<uint16_t>(ctx->inBlocksPerRow[h]);
    return XFER_autoIncTriggerIn(&half);
}

int32_t XFER_pingPongTriggerOut(XFER_PingPongContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    const uint32_t h = ctx->curOut & 1u;
    XFER_AutoIncContext &half = ctx->half[h];
    if (half.outBlockCol == 0) {
        tradeAtRowStart(ctx, ctx->outBlocksPerRow, ctx->outSwap, false);
    }
    half.blocksPerRow = static_cast<uint16_t>(ctx->outBlocksPerRow[h]);
    XFER_autoIncTriggerOut(&half);
    ++ctx->outBlockCount;
    return ctx->outBlockCount >= ctx->outBlockTotal ? 1 : 0;
}

int32_t XFER_pingPongWaitIn(XFER_PingPongContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    const uint32_t h = ctx->curIn & 1u;
    ctx->half[h].blocksPerRow = static_cast<uint16_t>(ctx->inBlocksPerRow[h]);
    ctx->curIn = static_cast<uint8_t>(h ^ 1u);
    XFER_autoIncWaitIn(&ctx->half[h]);
    if (ctx->mode == 1) {
        ctx->half[h ^ 1u].inBlockRow = ctx->half[h].inBlockRow;
    }
    return 0;
}

int32_t XFER_pingPongWaitOut(XFER_PingPongContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    const uint32_t h = ctx->curOut & 1u;
    ctx->half[h].blocksPerRow = static_cast<uint16_t>(ctx->outBlocksPerRow[h]);
    ctx->curOut = static_cast<uint8_t>(h ^ 1u);
    XFER_autoIncWaitOut(&ctx->half[h]);
    if (ctx->mode == 1) {
        ctx->half[h ^ 1u].outBlockRow = ctx->half[h].outBlockRow;
    }
    return 0;
}

int32_t XFER_pingPongDeconfigure(XFER_PingPongContext *ctx, uint32_t transferType)
{
    if (ctx == nullptr) {
        return -1;
    }
    const int32_t s0 = XFER_autoIncDeconfigure(&ctx->half[0], transferType);
    const int32_t s1 = XFER_autoIncDeconfigure(&ctx->half[1], transferType);
    return s0 != 0 ? s0 : s1;
}
