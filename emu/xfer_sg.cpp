// Scatter-gather transfers: a chain of independent 2-D copies in linked parameter sets behind one
// head set, run together inside every update call.
#include <cstring>

#include "xfer.h"
#include "xfer_internal.h"

namespace {

// Reinterprets a pointer as an integer so it can be passed to the set writers and the row copier.
uintptr_t addrOf(void *p) { return reinterpret_cast<uintptr_t>(p); }

// Replaces only the low 16 bits and keeps the high half, e.g. word 0x12345678 with low 0xABCD
// becomes 0x1234ABCD; setWordHigh does the reverse.
void setWordLow(uint32_t &word, uint32_t low) { word = (word & 0xFFFF0000u) | (low & 0xFFFFu); }
void setWordHigh(uint32_t &word, uint32_t high) { word = (word & 0x0000FFFFu) | ((high & 0xFFFFu) << 16); }

// Real set k of a configured chain (set k + 1 after the head), or null when the context names none.
XFER_ParamSet *realSet(const XFER_ScatterGatherContext *ctx, uint32_t k)
{
    // Real sets sit right after the head, so set k is head + 1 + k; a negative index means the
    // context holds no valid head, and the bound stops a chain from reaching past the controller's
    // last set.
    const int32_t head = xfer_setIndex(ctx->head);
    if (head < 0 || static_cast<uint32_t>(head) + 1u + k >= XFER_NUM_PARAM_SETS) {
        return nullptr;
    }
    return ctx->head + 1 + k;
}

// Rewrites the head's option word and its count word before every run; a zeroed context, whose
// head is not a valid set, is left untouched.
void primeHead(const XFER_ScatterGatherContext *ctx)
{
    if (xfer_setIndex(ctx->head) >= 0) {
        ctx->head->word[0] = ctx->chainOption;
        ctx->head->word[2] = 1;
    }
}

void runChain(const XFER_ScatterGatherContext *ctx)
{
    if (ctx->numTransfers == 0) {
        return;  // an empty chain moves nothing
    }
    // The walk starts at firstLink, the first real set, so the head's own words are never copied
    // as data.
    XFER_runLinkedSets(ctx->triggerWord, ctx->firstLink);
}

// Sets one address (source or destination, by `setAddr`) of every real set of the chain, then runs it.
int32_t updateAddresses(XFER_ScatterGatherContext *ctx, void *const *addr,
                        void (*setAddr)(XFER_ParamSet *, uintptr_t))
{
    // A null address array is accepted only for an empty chain, where the loop never reads it.
    if (ctx == nullptr || (addr == nullptr && ctx->numTransfers > 0)) {
        return -1;
    }
    primeHead(ctx);
    // A null from realSet ends the loop early, so entries past the controller's last set are never
    // written.
    for (uint32_t k = 0; k < ctx->numTransfers; ++k) {
        XFER_ParamSet *set = realSet(ctx, k);
        if (set == nullptr) {
            break;
        }
        setAddr(set, addrOf(addr[k]));
    }
    runChain(ctx);
    return 0;
}

// A request for one QDMA channel with the head set and `numTransfers` real sets.
XFER_AllocRequest chainRequest(uint32_t numTransfers)
{
    // Zeroing first leaves every field the caller does not set at zero; n = 1 asks for a single
    // channel.
    XFER_AllocRequest req;
    std::memset(&req, 0, sizeof(req));
    req.n = 1;
    req.kind[0] = XFER_KIND_QDMA;
    // The set count includes the head, so a chain of 3 transfers asks for 4 sets.
    req.numSets[0] = static_cast<uint8_t>(numTransfers + 1u);
    return req;
}

}  // namespace

uint32_t XFER_scatterGatherContextSize() { return static_cast<uint32_t>(sizeof(XFER_ScatterGatherContext)); }

int32_t XFER_scatterGatherNoop() { return 0; }

int32_t XFER_scatterGatherCheck(const XFER_ScatterGatherContext *ctx) { return ctx == nullptr ? -1 : 0; }

// Writes the first link into the trigger word's low half, then follows the links and copies each
// set's rows until XFER_NO_LINK, an unresolvable link, or XFER_NUM_PARAM_SETS steps.
void XFER_runLinkedSets(uint32_t *triggerWord, uint16_t firstLink)
{
    if (triggerWord != nullptr) {
        setWordLow(*triggerWord, firstLink);  // the trigger write that starts the chain
    }
    uint16_t link = firstLink;
    // A chain has at most as many sets as the controller; a corrupted link loop ends there.
    for (uint32_t guard = 0; guard < XFER_NUM_PARAM_SETS && link != XFER_NO_LINK; ++guard) {
        XFER_ParamSet *set = XFER_resolveLink(link);
        if (set == nullptr) {
            return;
        }
        // Configure packs word 2 as bcnt << 16 | acnt, so acnt 64 and bcnt 3 is stored as
        // 0x00030040.
        const uint32_t acnt = set->word[2] & 0xFFFFu;
        const uint32_t bcnt = set->word[2] >> 16;
        xfer_copyRows(addrOf(XFER_paramSetSrc(set)), addrOf(XFER_paramSetDst(set)), acnt, bcnt,
                      set->word[4] & 0xFFFFu, set->word[4] >> 16);
        // The low half of word 5 links to the next set; the last set holds XFER_NO_LINK.
        link = static_cast<uint16_t>(set->word[5] & 0xFFFFu);
    }
}

int32_t XFER_scatterGatherConfigure(XFER_ScatterGatherContext *ctx, const XFER_ScatterGatherProps *props,
                                    uint32_t numTransfers)
{
    if (ctx == nullptr || props == nullptr) {
        return -1;
    }
    // Zeroing comes before the checks, so a rejected call leaves numTransfers at 0 and later
    // updates run nothing.
    std::memset(ctx, 0, sizeof(*ctx));
    // The head and every real set must fit the controller's sets.
    if (numTransfers + 1u > XFER_NUM_PARAM_SETS) {
        return -1;
    }
    // The property arrays are only read when there is at least one transfer.
    if (numTransfers > 0 && (props->srcAddr == nullptr || props->dstAddr == nullptr || props->srcStep == nullptr ||
                             props->dstStep == nullptr || props->acnt == nullptr || props->bcnt == nullptr)) {
        return -1;
    }
    XFER_AllocRequest req = chainRequest(numTransfers);
    req.queue[0] = props->queue;
    // Word 5 is the trigger word, matching the triggerWord pointer stored below.
    req.triggerWordIndex[0] = 5;
    XFER_ControllerBlock *block = XFER_controllerBlock();
    int32_t status = XFER_allocate(block, &req);
    if (status != 0) {
        return status;
    }
    status = XFER_mapChannels(block, &req);
    if (status != 0) {
        return status;
    }
    const uint32_t code = req.code[0];
    XFER_ParamSet *head = req.setAddress[0];
    ctx->channel = req.channel[0];
    ctx->code = static_cast<uint8_t>(code);
    ctx->chainOption = XFER_optionChained(code);
    ctx->head = head;
    ctx->triggerWord = &head->word[5];
    // One completion bit per code, e.g. code 3 gives mask 0x8.
    ctx->completionMask = 1u << code;
    ctx->numTransfers = static_cast<uint8_t>(numTransfers);
    ctx->firstLink = XFER_linkOf(head + 1);
    head->word[2] = 1;
    head->word[7] = 1;
    for (uint32_t k = 0; k < numTransfers; ++k) {
        XFER_ParamSet *set = head + 1 + k;
        const bool last = k + 1 == numTransfers;
        // Only the last set gets the chain-end option and XFER_NO_LINK; every other set is chained
        // to the set after it.
        set->word[0] = last ? XFER_optionChainEnd(code) : ctx->chainOption;
        xfer_setNativeSrc(set, addrOf(props->srcAddr[k]));
        set->word[2] = (static_cast<uint32_t>(props->bcnt[k]) << 16) | props->acnt[k];
        xfer_setNativeDst(set, addrOf(props->dstAddr[k]));
        set->word[4] = (static_cast<uint32_t>(props->dstStep[k]) << 16) | props->srcStep[k];
        const uint16_t link = last ? XFER_NO_LINK : XFER_linkOf(set + 1);
        // Word 5 carries bcnt in its high half and the link in its low half.
        set->word[5] = (static_cast<uint32_t>(props->bcnt[k]) << 16) | link;
        set->word[6] = 0;
        set->word[7] = 1;
    }
    return 0;
}

int32_t XFER_scatterGatherUpdate(XFER_ScatterGatherContext *ctx, const XFER_ScatterGatherProps *props)
{
    if (ctx == nullptr || props == nullptr) {
        return -1;
    }
    const uint8_t mask = props->updateMask;
    // Each mask bit needs its own arrays; a source or destination update needs both the address
    // and the step.
    if ((mask & XFER_SG_ACNT && props->acnt == nullptr) || (mask & XFER_SG_BCNT && props->bcnt == nullptr) ||
        (mask & XFER_SG_SRC && (props->srcAddr == nullptr || props->srcStep == nullptr)) ||
        (mask & XFER_SG_DST && (props->dstAddr == nullptr || props->dstStep == nullptr))) {
        return -1;
    }
    primeHead(ctx);
    for (uint32_t k = 0; k < ctx->numTransfers; ++k) {
        XFER_ParamSet *set = realSet(ctx, k);
        if (set == nullptr) {
            break;
        }
        if (mask & XFER_SG_ACNT) {
            // These halves match the packing configure used: acnt low and bcnt high in word 2,
            // srcStep low and dstStep high in word 4.
            setWordLow(set->word[2], props->acnt[k]);
        }
        if (mask & XFER_SG_BCNT) {
            setWordHigh(set->word[2], props->bcnt[k]);
        }
        if (mask & XFER_SG_SRC) {
            xfer_setNativeSrc(set, addrOf(props->srcAddr[k]));
            setWordLow(set->word[4], props->srcStep[k]);
        }
        if (mask & XFER_SG_DST) {
            xfer_setNativeDst(set, addrOf(props->dstAddr[k]));
            setWordHigh(set->word[4], props->dstStep[k]);
        }
    }
    runChain(ctx);
    return 0;
}

int32_t XFER_scatterGatherUpdateSrc(XFER_ScatterGatherContext *ctx, void *const *srcAddr)
{
    // The setter decides which address of each set is written; the destination variant passes
    // xfer_setNativeDst.
    return updateAddresses(ctx, srcAddr, xfer_setNativeSrc);
}

int32_t XFER_scatterGatherUpdateDst(XFER_ScatterGatherContext *ctx, void *const *dstAddr)
{
    return updateAddresses(ctx, dstAddr, xfer_setNativeDst);
}

int32_t XFER_scatterGatherWait(XFER_ScatterGatherContext *ctx)
{
    (void)ctx;  // the data has moved inside the update call
    return 0;
}

int32_t XFER_scatterGatherRelease(XFER_ScatterGatherContext *ctx)
{
    if (ctx == nullptr) {
        return -1;
    }
    // Rebuilds the same request configure allocated, from the stored channel, code and head, so
    // the same head and set count are freed.
    XFER_AllocRequest req = chainRequest(ctx->numTransfers);
    req.channel[0] = ctx->channel;
    req.code[0] = ctx->code;
    req.setAddress[0] = ctx->head;
    return XFER_free(XFER_controllerBlock(), &req);
}
