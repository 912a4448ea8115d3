// Host model of the transfer controller: register block and parameter sets, the first-fit allocator
// of channels, completion codes and parameter sets, the slot tables and the auto-increment copy engine.
#include <cstring>

#include "xfer.h"
#include "xfer_internal.h"

namespace {

// The single block that every exported function works on: XFER_controllerBlock hands out its
// address, and set indices, links and the native address arrays are all measured against its sets.
XFER_ControllerBlock g_block;  // zero at start, 64 KB aligned by its type
// One entry per allocatable item, nonzero when taken, with channels, completion codes and sets
// each starting at their own XFER_ALLOC_* base. It starts all zero, so the fixed entries are
// reserved only once XFER_resetAllocator has run.
XFER_AllocTable g_alloc;
// The listed channel entries start as XFER_SLOT_FREE, with codes zero and sets null, which is the
// state XFER_resetSlots writes.
XFER_SlotTable g_slots = {
    {XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE,
     XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE,
     XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE, XFER_SLOT_FREE},
    {},
    {}};
// While this is set, XFER_allocate and XFER_free hand off to the bypassed versions, which return 0
// and touch no table.
bool g_bypass = false;

// Entries the reset keeps in use: QDMA channel 7, completion code 15, parameter set 127.
void reserveFixedEntries()
{
    g_alloc.inUse[XFER_ALLOC_QDMA + 7] = 1;
    g_alloc.inUse[XFER_ALLOC_CODE + 15] = 1;
    g_alloc.inUse[XFER_ALLOC_SET + 127] = 1;
}

// Index of a set inside `block`, or -1 when the pointer is no set of it.
int32_t setIndexIn(const XFER_ControllerBlock *block, const XFER_ParamSet *set)
{
    const uintptr_t base = reinterpret_cast<uintptr_t>(&block->sets[0]);
    const uintptr_t addr = reinterpret_cast<uintptr_t>(set);
    // The address must lie inside the sets array and sit on a set boundary. For example, base + 3
    // * sizeof(XFER_ParamSet) gives 3, while base + 1 gives -1.
    if (addr < base || addr >= base + sizeof(block->sets) || (addr - base) % sizeof(XFER_ParamSet) != 0) {
        return -1;
    }
    return static_cast<int32_t>((addr - base) / sizeof(XFER_ParamSet));
}

uint32_t channelEntry(uint8_t kind, uint8_t channel)
{
    return (kind == XFER_KIND_DMA ? XFER_ALLOC_DMA : XFER_ALLOC_QDMA) + channel;
}

bool validChannel(uint8_t kind, uint8_t channel)
{
    return channel < (kind == XFER_KIND_DMA ? XFER_NUM_DMA_CHANNELS : XFER_NUM_QDMA_CHANNELS);
}

// Updates one 4-bit queue field the way the controller expects it: clear the field's lowest bit,
// then OR in the queue number.
void writeQueueField(uint32_t &word, uint32_t shift, uint32_t queueNumber)
{
    word &= ~(1u << shift);
    word |= queueNumber << shift;
}

}  // namespace

XFER_ControllerBlock *XFER_controllerBlock() { return &g_block; }
XFER_AllocTable *XFER_allocTable() { return &g_alloc; }
XFER_SlotTable *XFER_slotTable() { return &g_slots; }

void XFER_resetSlots()
{
    for (uint32_t s = 0; s < XFER_NUM_SLOTS; ++s) {
        g_slots.channel[s] = XFER_SLOT_FREE;
        g_slots.code[s] = 0;
        g_slots.set[s] = nullptr;
    }
}

void XFER_resetAllocator()
{
    std::memset(g_alloc.inUse, 0, sizeof(g_alloc.inUse));
    reserveFixedEntries();
}

void XFER_clearBypassFlag() { g_bypass = false; }
void XFER_clearBypass() { XFER_clearBypassFlag(); }

void XFER_globalReset()
{
    XFER_clearBypassFlag();
    XFER_resetSlots();
    XFER_resetAllocator();
    // Written after the tables are reset, so that it is the last step of a global reset.
    g_block.regs[XFER_REG_CLEAR_EVENTS / 4] = 255;
}

int32_t XFER_allocateBypassed(XFER_ControllerBlock *, XFER_AllocRequest *) { return 0; }
int32_t XFER_freeBypassed(XFER_ControllerBlock *, const XFER_AllocRequest *) { return 0; }

int32_t XFER_allocate(XFER_ControllerBlock *block, XFER_AllocRequest *req)
{
    // An oversized request is refused before any table is touched. A request with n of 0 returns 0
    // and allocates nothing.
    if (block == nullptr || req == nullptr || req->n > XFER_MAX_ENTRIES) {
        return -1;
    }
    if (g_bypass) {
        return XFER_allocateBypassed(block, req);
    }
    // Each entry takes its channel, code and sets before the next entry is looked at. A failing
    // entry returns -1 at once, and the entries already granted in this call keep their marks and
    // their filled request fields.
    for (uint32_t i = 0; i < req->n; ++i) {
        // Channel: first free of its kind.
        const uint8_t kind = req->kind[i];
        const uint32_t numChannels = kind == XFER_KIND_DMA ? XFER_NUM_DMA_CHANNELS : XFER_NUM_QDMA_CHANNELS;
        const uint32_t chBase = kind == XFER_KIND_DMA ? XFER_ALLOC_DMA : XFER_ALLOC_QDMA;
        uint32_t ch = 0;
        while (ch < numChannels && g_alloc.inUse[chBase + ch] != 0) {
            ++ch;
        }
        if (ch == numChannels) {
            return -1;
        }
        // Completion code: first free.
        uint32_t code = 0;
        while (code < XFER_NUM_CODES && g_alloc.inUse[XFER_ALLOC_CODE + code] != 0) {
            ++code;
        }
        if (code == XFER_NUM_CODES) {
            return -1;
        }
        // Parameter sets: first run of numSets consecutive free sets. An entry without sets
        // could never move a byte, so it is refused.
        const uint32_t want = req->numSets[i];
        if (want == 0) {
            return -1;
        }
        uint32_t first = 0;
        uint32_t run = 0;
        // The search stops at the first run that is long enough. For example, with sets 0 and 1
        // free, 2 taken and 3 to 5 free, a want of 3 gives first 0, run 2, then a reset at 2, then
        // first 3 and run 3 at k = 5.
        for (uint32_t k = 0; k < XFER_NUM_PARAM_SETS && run < want; ++k) {
            if (g_alloc.inUse[XFER_ALLOC_SET + k] != 0) {
                run = 0;
                continue;
            }
            if (run == 0) {
                first = k;
            }
            ++run;
        }
        if (run < want) {
            return -1;
        }
        // Marks are written only after the channel, the code and the whole run are found, so a
        // failing entry marks nothing of its own.
        g_alloc.inUse[chBase + ch] = 1;
        g_alloc.inUse[XFER_ALLOC_CODE + code] = 1;
        for (uint32_t k = first; k < first + want; ++k) {
            g_alloc.inUse[XFER_ALLOC_SET + k] = 1;
        }
        req->channel[i] = static_cast<uint8_t>(ch);
        req->code[i] = static_cast<uint8_t>(code);
        // The caller gets the address of the first set of the run; XFER_free turns it back into an
        // index through setIndexIn.
        req->setAddress[i] = &block->sets[first];
    }
    return 0;
}

int32_t XFER_free(XFER_ControllerBlock *block, const XFER_AllocRequest *req)
{
    if (block == nullptr || req == nullptr || req->n > XFER_MAX_ENTRIES) {
        return -1;
    }
    if (g_bypass) {
        return XFER_freeBypassed(block, req);
    }
    int32_t status = 0;
    for (uint32_t i = 0; i < req->n; ++i) {
        const uint8_t kind = req->kind[i];
        const int32_t first = setIndexIn(block, req->setAddress[i]);
        // Every field must name something in range, and the run must end inside the sets array.
        // Other entries are still freed, and the call returns -1 if any entry was refused.
        if (!validChannel(kind, req->channel[i]) || req->code[i] >= XFER_NUM_CODES || first < 0 ||
            static_cast<uint32_t>(first) + req->numSets[i] > XFER_NUM_PARAM_SETS) {
            status = -1;  // an entry that names nothing allocatable frees nothing
            continue;
        }
        // Entries are cleared without checking that they were marked, so freeing the same entry
        // twice leaves it free.
        g_alloc.inUse[channelEntry(kind, req->channel[i])] = 0;
        g_alloc.inUse[XFER_ALLOC_CODE + req->code[i]] = 0;
        for (uint32_t k = 0; k < req->numSets[i]; ++k) {
            g_alloc.inUse[XFER_ALLOC_SET + static_cast<uint32_t>(first) + k] = 0;
        }
    }
    return status;
}

int32_t XFER_mapChannels(XFER_ControllerBlock *block, const XFER_AllocRequest *req)
{
    if (block == nullptr || req == nullptr || req->n > XFER_MAX_ENTRIES) {
        return -1;
    }
    uint32_t *regs = block->regs;
    regs[XFER_REG_QUEUE_PRIO / 4] = 16;
    regs[XFER_REG_QUEUE_WMARK / 4] = 3;
    regs[XFER_REG_QUEUE_TC / 4] = 0x1010;
    // The queue count comes from bits 22 to 24 of the config register, plus one, so it ranges from
    // 1 to 8. For example, a field of 3 gives 4 queues.
    const uint32_t numQueues = 1 + ((regs[XFER_REG_CONFIG / 4] >> 22) & 0x7u);
    int32_t status = 0;
    for (uint32_t i = 0; i < req->n; ++i) {
        const uint8_t kind = req->kind[i];
        const uint8_t c = req->channel[i];
        const int32_t setIdx = setIndexIn(block, req->setAddress[i]);
        if (!validChannel(kind, c) || setIdx < 0) {
            status = -1;
            continue;
        }
        // The byte offset of the set within the sets array, with its low five bits cleared.
        const uint32_t offset = (static_cast<uint32_t>(setIdx) * sizeof(XFER_ParamSet)) & ~31u;
        const uint32_t queueNumber = (req->queue[i] & 1u) % numQueues;
        if (kind == XFER_KIND_DMA) {
            regs[(XFER_REG_DMA_MAP + 4u * c) / 4] = offset;
            // Each queue word holds eight 4-bit channel fields. For example, channel 10 uses the
            // second word at shift 8.
            writeQueueField(regs[(XFER_REG_DMA_QUEUE + 4u * (c / 8u)) / 4], 4u * (c % 8u), queueNumber);
        } else {
            regs[XFER_REG_QDMA_ENABLE / 4] = 1u << c;
            // The trigger word index goes into the map entry above the two low bits, next to the
            // set offset.
            regs[(XFER_REG_QDMA_MAP + 4u * c) / 4] = offset | (static_cast<uint32_t>(req->triggerWordIndex[i]) << 2);
            writeQueueField(regs[XFER_REG_QDMA_QUEUE / 4], 4u * c, queueNumber);
        }
    }
    return status;
}

int32_t XFER_reserveSlots(const XFER_AllocRequest *req, uint8_t *firstSlot)
{
    if (req == nullptr || firstSlot == nullptr || req->n > XFER_NUM_SLOTS) {
        return -1;
    }
    const uint32_t n = req->n;
    // First fit over slot positions: the first start whose n slots are all free takes the whole
    // request. With n of 0, slot 0 is reported and nothing is written.
    for (uint32_t first = 0; first + n <= XFER_NUM_SLOTS; ++first) {
        uint32_t j = 0;
        while (j < n && g_slots.channel[first + j] == XFER_SLOT_FREE) {
            ++j;
        }
        if (j < n) {
            continue;
        }
        for (j = 0; j < n; ++j) {
            // Slot first + j takes request entry j, so slots map to entries in request order.
            g_slots.channel[first + j] = req->channel[j];
            g_slots.code[first + j] = req->code[j];
            g_slots.set[first + j] = req->setAddress[j];
        }
        *firstSlot = static_cast<uint8_t>(first);
        return 0;
    }
    return -1;
}

void XFER_releaseSlots(uint32_t firstSlot, uint32_t count)
{
    // Stops at the table end even when count reaches past it. A firstSlot at or beyond
    // XFER_NUM_SLOTS releases nothing.
    for (uint32_t s = firstSlot; s < XFER_NUM_SLOTS && s - firstSlot < count; ++s) {
        g_slots.channel[s] = XFER_SLOT_FREE;
        g_slots.code[s] = 0;
        g_slots.set[s] = nullptr;
    }
}

void XFER_writeParamSet(XFER_ParamSet *set, uint32_t option, const void *src, void *dst, uint16_t acnt,
                        uint16_t bcnt, uint16_t srcRowStep, uint16_t dstRowStep, uint16_t srcBlockStep,
                        uint16_t dstBlockStep, uint16_t ccnt, uint16_t link)
{
    if (set == nullptr) {
        return;
    }
    const uintptr_t s = reinterpret_cast<uintptr_t>(src);
    const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
    // A link of 0 is stored as XFER_NO_LINK, so a zero argument never points at the set at offset
    // 0.
    if (link == 0) {
        link = XFER_NO_LINK;
    }
    set->word[0] = option;
    set->word[1] = static_cast<uint32_t>(s);
    // A and B counts share word 2 as low half and high half. The row steps in word 4 and the block
    // steps in word 6 follow the same low-source, high-destination order.
    set->word[2] = (static_cast<uint32_t>(bcnt) << 16) | acnt;
    set->word[3] = static_cast<uint32_t>(d);
    set->word[4] = (static_cast<uint32_t>(dstRowStep) << 16) | srcRowStep;
    set->word[5] = (static_cast<uint32_t>(bcnt) << 16) | link;
    set->word[6] = (static_cast<uint32_t>(dstBlockStep) << 16) | srcBlockStep;
    set->word[7] = ccnt;
    // These calls rewrite words 1 and 3 with the same low 32 bits and also record the full native
    // address, but only when the set belongs to the block.
    xfer_setNativeSrc(set, s);
    xfer_setNativeDst(set, d);
}

int32_t xfer_setIndex(const XFER_ParamSet *set) { return setIndexIn(&g_block, set); }

void xfer_setNativeSrc(XFER_ParamSet *set, uintptr_t addr)
{
    const int32_t k = xfer_setIndex(set);
    set->word[1] = static_cast<uint32_t>(addr);
    if (k >= 0) {
        // Only sets of the block have a native address slot. For any other set, only the truncated
        // word is kept.
        g_block.srcAddr[k] = addr;
    }
}

void xfer_setNativeDst(XFER_ParamSet *set, uintptr_t addr)
{
    const int32_t k = xfer_setIndex(set);
    set->word[3] = static_cast<uint32_t>(addr);
    if (k >= 0) {
        g_block.dstAddr[k] = addr;
    }
}

void *XFER_paramSetSrc(const XFER_ParamSet *set)
{
    const int32_t k = xfer_setIndex(set);
    // The full native address recorded by xfer_setNativeSrc, or null for a set outside the block.
    return k < 0 ? nullptr : reinterpret_cast<void *>(g_block.srcAddr[k]);
}

void *XFER_paramSetDst(const XFER_ParamSet *set)
{
    const int32_t k = xfer_setIndex(set);
    return k < 0 ? nullptr : reinterpret_cast<void *>(g_block.dstAddr[k]);
}

uint16_t XFER_linkOf(const XFER_ParamSet *set)
{
    // A set of the block: its byte offset in the block, which is the low half of its address when the block
    // lies on its 64 KB boundary. Taken from the offset, the link stays right where a loader places the block
    // without that alignment (as valgrind's does). Any other address keeps its low half.
    const int32_t k = xfer_setIndex(set);
    if (k >= 0) {
        // For set k this gives XFER_PARAM_SET_BASE + k * sizeof(XFER_ParamSet), which
        // XFER_resolveLink maps back to set k.
        return static_cast<uint16_t>(XFER_PARAM_SET_BASE + static_cast<uint32_t>(k) * sizeof(XFER_ParamSet));
    }
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(set) & 0xFFFFu);
}

XFER_ParamSet *XFER_resolveLink(uint16_t link)
{
    // The block is 64 KB aligned: a link is the set's byte offset from the block's base.
    if (link < XFER_PARAM_SET_BASE || link >= XFER_PARAM_SET_BASE + sizeof(g_block.sets) ||
        (link - XFER_PARAM_SET_BASE) % sizeof(XFER_ParamSet) != 0) {
        // Links below the set area, past its end, or not on a set boundary resolve to no set.
        return nullptr;
    }
    return &g_block.sets[(link - XFER_PARAM_SET_BASE) / sizeof(XFER_ParamSet)];
}

void xfer_copyRows(uintptr_t src, uintptr_t dst, uint32_t acnt, uint32_t bcnt, uint32_t srcStep,
                   uint32_t dstStep)
{
    if (acnt == 0 || bcnt == 0) {
        return;
    }
    // Row r is read at src + r * srcStep and written at dst + r * dstStep, and each row is moved
    // whole even where rows overlap.
    for (uint32_t r = 0; r < bcnt; ++r) {
        // Row offsets in size_t: a 16-bit step times a 16-bit row count never wraps.
        const size_t sOff = static_cast<size_t>(r) * srcStep;
        const size_t dOff = static_cast<size_t>(r) * dstStep;
        xfer_moveRow(reinterpret_cast<uint8_t *>(dst + dOff), reinterpret_cast<const uint8_t *>(src + sOff), acnt);
    }
}

void XFER_runChannels(uint32_t channelMask)
{
    // The channels of the mask from the lowest up.
    for (uint32_t rest = channelMask; rest != 0; rest &= rest - 1u) {
        // The index of the lowest set bit; the loop step clears that bit. For example, a mask of
        // 0b1010 runs channel 1 and then channel 3.
        const uint32_t i = static_cast<uint32_t>(__builtin_ctz(rest));
        XFER_ParamSet *set = nullptr;
        // The first slot holding this channel supplies the set. Any later slot holding the same
        // channel is not used.
        for (uint32_t s = 0; s < XFER_NUM_SLOTS; ++s) {
            if (g_slots.channel[s] == i) {
                set = g_slots.set[s];
                break;
            }
        }
        const int32_t k = xfer_setIndex(set);
        if (k < 0) {
            continue;  // no slot (or no set of the block) behind this channel
        }
        // Each call moves one block, bcnt rows of acnt bytes, using the full native addresses
        // rather than the truncated words.
        const uint32_t acnt = set->word[2] & 0xFFFFu;
        const uint32_t bcnt = set->word[2] >> 16;
        const uint32_t srcRowStep = set->word[4] & 0xFFFFu;
        const uint32_t dstRowStep = set->word[4] >> 16;
        xfer_copyRows(g_block.srcAddr[k], g_block.dstAddr[k], acnt, bcnt, srcRowStep, dstRowStep);
        const uint32_t srcBlockStep = set->word[6] & 0xFFFFu;
        const uint32_t dstBlockStep = set->word[6] >> 16;
        // After the block is moved, source and destination move on by their block steps, so the
        // next call copies the next block.
        xfer_setNativeSrc(set, g_block.srcAddr[k] + srcBlockStep);
        xfer_setNativeDst(set, g_block.dstAddr[k] + dstBlockStep);
        // The C count drops by one per call and is kept to 16 bits, so a count of 0 becomes
        // 0xFFFF.
        set->word[7] = (set->word[7] - 1u) & 0xFFFFu;
    }
}
