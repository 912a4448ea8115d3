// Transfer utilities: a host model of the block-transfer controller and the copies built on it.
// On this host every transfer is performed by the call that starts it, as a plain memory copy:
// an auto-increment block inside its trigger call, a scatter-gather chain inside its update call,
// a two-dimensional copy at once. Every failure is reported as -1; nothing prints.
//
// Address fields of every record here hold native pointers. The controller's parameter sets keep
// their 32-byte register image (register offsets and chain links are computed from it); the native
// source and destination addresses of each set are held beside the image in the controller block.
#ifndef ZARN_EMU_XFER_H
#define ZARN_EMU_XFER_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Two-dimensional copy (no channel, parameter set or reset needed)
// ---------------------------------------------------------------------------------------------

// Synchronous copy of `rows` rows of `bytesPerRow` bytes between two pitched buffers. The steps are
// signed, so a copy may run bottom-up. Counts are 16-bit: larger lengths are taken modulo 65536.
// Rows may overlap (each row is moved as by memmove). Always returns a null pointer.
void *XFER_memcpy2D(void *dst, const void *src, uint16_t bytesPerRow, uint16_t rows, int16_t dstStep,
                    int16_t srcStep);

// ---------------------------------------------------------------------------------------------
// Controller model
// ---------------------------------------------------------------------------------------------

constexpr uint32_t XFER_NUM_DMA_CHANNELS = 16;
constexpr uint32_t XFER_NUM_QDMA_CHANNELS = 8;
constexpr uint32_t XFER_NUM_CODES = 16;
constexpr uint32_t XFER_NUM_PARAM_SETS = 128;
constexpr uint32_t XFER_MAX_ENTRIES = 16;  // entries of one request, transfers of one context
constexpr uint32_t XFER_NUM_SLOTS = 16;

constexpr uint32_t XFER_PARAM_SET_BASE = 0x4000;  // byte offset of parameter set 0 in the block
constexpr uint16_t XFER_NO_LINK = 0xFFFF;
constexpr uint8_t XFER_SLOT_FREE = 255;

// Register word offsets that the utilities write (word 0x004 is only read).
constexpr uint32_t XFER_REG_CONFIG = 0x004;        // bits 22-24: number of queues minus one
constexpr uint32_t XFER_REG_DMA_MAP = 0x100;       // + 4c: first set offset of DMA channel c
constexpr uint32_t XFER_REG_QDMA_MAP = 0x200;      // + 4c: set offset | trigger word index << 2
constexpr uint32_t XFER_REG_DMA_QUEUE = 0x240;     // + 4(c / 8): queue field at bit 4(c mod 8)
constexpr uint32_t XFER_REG_QDMA_QUEUE = 0x260;    // queue field at bit 4c
constexpr uint32_t XFER_REG_QUEUE_PRIO = 0x280;    // 16
constexpr uint32_t XFER_REG_QUEUE_WMARK = 0x284;   // 3
constexpr uint32_t XFER_REG_QUEUE_TC = 0x620;      // 0x1010
constexpr uint32_t XFER_REG_CLEAR_EVENTS = 0x1088; // 255 at reset
constexpr uint32_t XFER_REG_QDMA_ENABLE = 0x108C;  // 1 << c

// Option words of the parameter sets (completion code: 6 bits at bit 12).
inline uint32_t XFER_optionAutoInc(uint32_t code) { return ((code & 0x3Fu) << 12) | 0x300004u; }
inline uint32_t XFER_optionChained(uint32_t code) { return ((code & 0x3Fu) << 12) | 0x804u; }
inline uint32_t XFER_optionChainEnd(uint32_t code) { return ((code & 0x3Fu) << 12) | 0x10000Cu; }

// One 32-byte transfer parameter set, eight 32-bit words:
//   0 option, 1 source address (low 32 bits), 2 BCNT << 16 | ACNT, 3 destination address (low 32 bits),
//   4 destination row step << 16 | source row step, 5 BCNT reload << 16 | link,
//   6 destination block step << 16 | source block step, 7 CCNT.
struct XFER_ParamSet {
    uint32_t word[8];
};
static_assert(sizeof(XFER_ParamSet) == 32, "a parameter set is 32 bytes");

// The controller: register words, 128 parameter sets, and the native addresses of each set beside
// them. Aligned to 64 KB, as the device's block is, so that the low 16 bits of a set's address are its link;
// links are formed from a set's offset in the block, so they stay right where a loader does not honour it.
struct alignas(65536) XFER_ControllerBlock {
    uint32_t regs[XFER_PARAM_SET_BASE / 4];
    XFER_ParamSet sets[XFER_NUM_PARAM_SETS];
    uintptr_t srcAddr[XFER_NUM_PARAM_SETS];  // native source of set k (word 1 holds its low 32 bits)
    uintptr_t dstAddr[XFER_NUM_PARAM_SETS];  // native destination of set k (word 3)
};
static_assert(offsetof(XFER_ControllerBlock, sets) == XFER_PARAM_SET_BASE, "parameter sets at 0x4000");
static_assert(offsetof(XFER_ControllerBlock, srcAddr) == 0x5000, "register image is 0x5000 bytes");

// The program-wide controller block (zero at start; the pointer never changes).
XFER_ControllerBlock *XFER_controllerBlock();

// Allocation table: 1 = in use. 0-15 DMA channels, 16-23 QDMA channels, 24-39 completion codes,
// 40-167 parameter sets.
constexpr uint32_t XFER_ALLOC_DMA = 0;
constexpr uint32_t XFER_ALLOC_QDMA = 16;
constexpr uint32_t XFER_ALLOC_CODE = 24;
constexpr uint32_t XFER_ALLOC_SET = 40;
constexpr uint32_t XFER_ALLOC_ENTRIES = 168;
struct XFER_AllocTable {
    uint8_t inUse[XFER_ALLOC_ENTRIES];
};
XFER_AllocTable *XFER_allocTable();

// Slot tables: one slot per configured auto-increment transfer.
struct XFER_SlotTable {
    uint8_t channel[XFER_NUM_SLOTS];  // XFER_SLOT_FREE = free slot
    uint8_t code[XFER_NUM_SLOTS];
    XFER_ParamSet *set[XFER_NUM_SLOTS];
};
XFER_SlotTable *XFER_slotTable();

constexpr uint8_t XFER_KIND_DMA = 0;
constexpr uint8_t XFER_KIND_QDMA = 1;  // any kind other than 0 asks for a QDMA channel

// A request built on the caller's stack: n entries, each one channel, one completion code and a run
// of parameter sets. channel, code and setAddress are results.
struct XFER_AllocRequest {
    uint8_t n;
    uint8_t kind[XFER_MAX_ENTRIES];
    uint8_t numSets[XFER_MAX_ENTRIES];
    uint8_t queue[XFER_MAX_ENTRIES];
    uint8_t triggerWordIndex[XFER_MAX_ENTRIES];  // QDMA only
    uint8_t channel[XFER_MAX_ENTRIES];
    uint8_t code[XFER_MAX_ENTRIES];
    XFER_ParamSet *setAddress[XFER_MAX_ENTRIES];  // first set of the entry
};

// Frees every slot, channel, code and set, then reserves QDMA channel 7, completion code 15 and
// parameter set 127 and writes 255 to the event-clear word. Every layer calls it before it
// configures its transfers.
void XFER_globalReset();
void XFER_resetSlots();
void XFER_resetAllocator();

int32_t XFER_allocate(XFER_ControllerBlock *block, XFER_AllocRequest *req);
int32_t XFER_free(XFER_ControllerBlock *block, const XFER_AllocRequest *req);
int32_t XFER_mapChannels(XFER_ControllerBlock *block, const XFER_AllocRequest *req);
int32_t XFER_reserveSlots(const XFER_AllocRequest *req, uint8_t *firstSlot);
void XFER_releaseSlots(uint32_t firstSlot, uint32_t count);

// The allocator's bypass flag: cleared by the reset, set by nothing; with it set, allocate and free
// would succeed without touching the tables.
void XFER_clearBypassFlag();
void XFER_clearBypass();
int32_t XFER_allocateBypassed(XFER_ControllerBlock *block, XFER_AllocRequest *req);
int32_t XFER_freeBypassed(XFER_ControllerBlock *block, const XFER_AllocRequest *req);

// Fills a set. A link of 0 is written as XFER_NO_LINK; the BCNT reload half of word 5 is BCNT.
void XFER_writeParamSet(XFER_ParamSet *set, uint32_t option, const void *src, void *dst, uint16_t acnt,
                        uint16_t bcnt, uint16_t srcRowStep, uint16_t dstRowStep, uint16_t srcBlockStep,
                        uint16_t dstBlockStep, uint16_t ccnt, uint16_t link);

// Native addresses held for a set of the program-wide block (null for a set outside it).
void *XFER_paramSetSrc(const XFER_ParamSet *set);
void *XFER_paramSetDst(const XFER_ParamSet *set);
// The set a link names (low 16 bits of its address), or null when the link names no set.
XFER_ParamSet *XFER_resolveLink(uint16_t link);
uint16_t XFER_linkOf(const XFER_ParamSet *set);

// Copy engine of auto-increment transfers: one block of every channel whose bit is set; a bit with
// no slot behind it is skipped.
void XFER_runChannels(uint32_t channelMask);

// ---------------------------------------------------------------------------------------------
// Auto-increment and ping-pong transfers
// ---------------------------------------------------------------------------------------------

constexpr uint8_t XFER_TYPE_IN = 0;
constexpr uint8_t XFER_TYPE_OUT = 1;
constexpr uint8_t XFER_TYPE_BOTH = 2;

struct XFER_TransferProp {
    uint16_t roiWidth;      // bytes per row of the whole region
    uint16_t roiHeight;     // rows of the whole region
    uint16_t blockWidth;    // bytes per row of one block
    uint16_t blockHeight;   // rows of one block
    uint16_t extBlockIncX;  // external step between blocks of a row, bytes
    uint16_t extBlockIncY;  // external step between block rows, rows (times extStride)
    uint16_t intBlockIncX;  // local step between blocks of a row, bytes
    uint16_t intBlockIncY;  // local step between block rows, rows (times intStride)
    uint32_t roiOffset;     // byte offset of the region from extAddress
    uint32_t reserved;      // not copied, not read
    void *extAddress;       // feature map
    void *intAddress;       // local buffer
    uint16_t extStride;     // external line pitch, bytes
    uint16_t intStride;     // local line pitch, bytes
    uint8_t queue;
};

struct XFER_AutoIncInitParams {
    uint8_t transferType;  // XFER_TYPE_IN, XFER_TYPE_OUT or XFER_TYPE_BOTH
    uint8_t inCount;
    uint8_t outCount;
    uint8_t reserved;
    // Inbound records first, then outbound (for XFER_TYPE_OUT the outbound records start at 0).
    XFER_TransferProp transfers[XFER_MAX_ENTRIES];
};

// Field mask of XFER_AutoIncUpdateParams.
constexpr uint32_t XFER_UPD_ROI_WIDTH = 0x1;
constexpr uint32_t XFER_UPD_ROI_HEIGHT = 0x2;
constexpr uint32_t XFER_UPD_BLOCK_WIDTH = 0x4;
constexpr uint32_t XFER_UPD_BLOCK_HEIGHT = 0x8;
constexpr uint32_t XFER_UPD_EXT_INC_X = 0x10;
constexpr uint32_t XFER_UPD_EXT_INC_Y = 0x20;
constexpr uint32_t XFER_UPD_INT_INC_X = 0x40;
constexpr uint32_t XFER_UPD_INT_INC_Y = 0x80;
constexpr uint32_t XFER_UPD_ROI_OFFSET = 0x100;
constexpr uint32_t XFER_UPD_EXT_ADDRESS = 0x200;
constexpr uint32_t XFER_UPD_INT_ADDRESS = 0x400;
constexpr uint32_t XFER_UPD_EXT_STRIDE = 0x800;
constexpr uint32_t XFER_UPD_INT_STRIDE = 0x1000;
constexpr uint32_t XFER_UPD_QUEUE = 0x2000;

struct XFER_AutoIncUpdateParams {
    uint32_t transferType;
    uint32_t updateMask;
    // The records of the type, in the context's order (for XFER_TYPE_OUT the outbound ones from 0).
    XFER_TransferProp transfers[XFER_MAX_ENTRIES];
};

struct XFER_AutoIncContext {
    uint8_t inCount;
    uint8_t outCount;
    uint8_t inFirstSlot;
    uint8_t outFirstSlot;
    uint32_t inChannelMask;
    uint32_t outChannelMask;
    uint32_t inCodeMask;
    uint32_t outCodeMask;
    int16_t inBlockCol;
    int16_t inBlockRow;
    int16_t outBlockCol;  // -1 before the first outbound block
    int16_t outBlockRow;
    uint16_t blocksPerRow;
    uint16_t blockRows;
    uint16_t totalBlocks;
    uint16_t lastBlockWidth[XFER_MAX_ENTRIES];
    uint16_t lastBlockHeight[XFER_MAX_ENTRIES];
    XFER_TransferProp transfers[XFER_MAX_ENTRIES];  // inbound first, then outbound
};

uint32_t XFER_autoIncContextSize();
int32_t XFER_autoIncInit(XFER_AutoIncContext *ctx, const XFER_AutoIncInitParams *params);
int32_t XFER_autoIncConfigure(XFER_AutoIncContext *ctx, uint32_t transferType);
int32_t XFER_autoIncUpdate(XFER_AutoIncContext *ctx, const XFER_AutoIncUpdateParams *params);
int32_t XFER_autoIncTriggerIn(XFER_AutoIncContext *ctx);
// Returns 1 when the block it reports is the last-but-one or later, else 0.
int32_t XFER_autoIncTriggerOut(XFER_AutoIncContext *ctx);
int32_t XFER_autoIncWaitIn(XFER_AutoIncContext *ctx);
int32_t XFER_autoIncWaitOut(XFER_AutoIncContext *ctx);
int32_t XFER_autoIncDeconfigure(XFER_AutoIncContext *ctx, uint32_t transferType);
int32_t XFER_autoIncCheckType(const XFER_AutoIncContext *ctx, uint32_t transferType);
// Points transfer t of a configured context (the context's order: inbound first, then outbound) at new external
// and local addresses and starts the context's walk over at its first block. Block counts, channels, codes and
// parameter sets stay as configured: the next trigger positions the sets from the new addresses, so one
// configuration moves any number of regions of the same geometry, block for block as a fresh one would.
// -1 when t names no transfer of the context.
int32_t XFER_autoIncRepoint(XFER_AutoIncContext *ctx, uint32_t t, void *extAddress, void *intAddress);

// Two auto-increment contexts used alternately: each takes every other block of a block row.
// Mode bit 0 set: a row with an odd number of blocks (the halves trade roles at every row);
// mode word 1: one block per row, the halves taking alternate rows.
struct XFER_PingPongContext {
    XFER_AutoIncContext half[2];
    uint8_t curIn;
    uint8_t curOut;
    uint8_t inSwap;
    uint8_t outSwap;
    int16_t inBlocksPerRow[2];
    int16_t outBlocksPerRow[2];
    uint16_t mode;
    int16_t outBlockCount;
    int16_t outBlockTotal;
};

uint32_t XFER_pingPongContextSize();
int32_t XFER_pingPongInit(XFER_PingPongContext *ctx, const XFER_AutoIncInitParams *params);
int32_t XFER_pingPongConfigure(XFER_PingPongContext *ctx, uint32_t transferType);
int32_t XFER_pingPongUpdate(XFER_PingPongContext *ctx, const XFER_AutoIncUpdateParams *params);
int32_t XFER_pingPongTriggerIn(XFER_PingPongContext *ctx);
int32_t XFER_pingPongTriggerOut(XFER_PingPongContext *ctx);
int32_t XFER_pingPongWaitIn(XFER_PingPongContext *ctx);
int32_t XFER_pingPongWaitOut(XFER_PingPongContext *ctx);
int32_t XFER_pingPongDeconfigure(XFER_PingPongContext *ctx, uint32_t transferType);
int32_t XFER_pingPongCheckType(const XFER_PingPongContext *ctx, uint32_t transferType);

// ---------------------------------------------------------------------------------------------
// Scatter-gather transfers
// ---------------------------------------------------------------------------------------------

// Update mask of XFER_ScatterGatherProps.
constexpr uint8_t XFER_SG_ACNT = 0x1;
constexpr uint8_t XFER_SG_BCNT = 0x2;
constexpr uint8_t XFER_SG_SRC = 0x4;  // source address and source row step
constexpr uint8_t XFER_SG_DST = 0x8;  // destination address and destination row step

struct XFER_ScatterGatherProps {
    uint8_t updateMask;
    uint8_t queue;
    void *const *srcAddr;  // per transfer
    void *const *dstAddr;
    const uint16_t *srcStep;  // bytes between source rows
    const uint16_t *dstStep;  // bytes between destination rows
    const uint16_t *acnt;     // bytes per row
    const uint16_t *bcnt;     // rows
};

// A chain of n linked parameter sets behind one head set, run together.
struct XFER_ScatterGatherContext {
    uint8_t numTransfers;
    uint32_t completionMask;  // 1 << completion code
    uint16_t firstLink;       // link of the first real set
    uint32_t chainOption;     // option word of the chained sets
    XFER_ParamSet *head;
    uint32_t unused[2];
    uint32_t *triggerWord;  // the head set's word 5
    uint8_t channel;
    uint8_t code;
};

uint32_t XFER_scatterGatherContextSize();
int32_t XFER_scatterGatherConfigure(XFER_ScatterGatherContext *ctx, const XFER_ScatterGatherProps *props,
                                    uint32_t numTransfers);
int32_t XFER_scatterGatherUpdate(XFER_ScatterGatherContext *ctx, const XFER_ScatterGatherProps *props);
int32_t XFER_scatterGatherUpdateSrc(XFER_ScatterGatherContext *ctx, void *const *srcAddr);
int32_t XFER_scatterGatherUpdateDst(XFER_ScatterGatherContext *ctx, void *const *dstAddr);
int32_t XFER_scatterGatherWait(XFER_ScatterGatherContext *ctx);
int32_t XFER_scatterGatherRelease(XFER_ScatterGatherContext *ctx);
int32_t XFER_scatterGatherCheck(const XFER_ScatterGatherContext *ctx);
int32_t XFER_scatterGatherNoop();
// The chain's copy engine: runs the sets from the one `firstLink` names until a set without a link.
void XFER_runLinkedSets(uint32_t *triggerWord, uint16_t firstLink);

#endif  // ZARN_EMU_XFER_H
