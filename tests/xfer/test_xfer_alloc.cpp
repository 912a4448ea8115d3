// Controller model: reset, first-fit allocation of channels, codes and parameter sets, register
// words written by mapping, slots and the auto-increment copy engine.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xfer.h"

namespace {

// Fill byte for the destination buffers, so any byte the engine writes outside the expected rows
// shows up as a mismatch.
constexpr uint8_t kSentinel = 0xA5;

// Offsets are byte offsets into the register area and are divided by 4 to index its 32-bit words,
// so each offset used here must be a multiple of 4.
uint32_t reg(uint32_t offset) { return XFER_controllerBlock()->regs[offset / 4]; }
void setReg(uint32_t offset, uint32_t value) { XFER_controllerBlock()->regs[offset / 4] = value; }

// Zeroing the whole request first leaves every other entry, and the channel, code, set address and
// trigger fields of entry 0, at zero, so only n, kind, numSets and queue of entry 0 carry meaning.
XFER_AllocRequest singleRequest(uint8_t kind, uint8_t numSets, uint8_t queue = 0)
{
    XFER_AllocRequest req;
    std::memset(&req, 0, sizeof(req));
    req.n = 1;
    req.kind[0] = kind;
    req.numSets[0] = numSets;
    req.queue[0] = queue;
    return req;
}

// Index of a parameter set, found by pointer difference from the start of the controller block's
// sets array; it is meaningful only for sets inside that array.
int32_t setNumber(const XFER_ParamSet *set) { return static_cast<int32_t>(set - XFER_controllerBlock()->sets); }

class XferTest : public ::testing::Test {
protected:
    void SetUp() override { XFER_globalReset(); }
    // The config word is put back to 0 before the reset, so a test that configured queues cannot
    // leave that setting to the next test whether or not the reset itself clears it.
    void TearDown() override
    {
        setReg(XFER_REG_CONFIG, 0);
        XFER_globalReset();
    }
};

TEST_F(XferTest, ResetReservesOneChannelOneCodeOneSet)
{
    // Dirty everything first, then reset.
    XFER_AllocTable *t = XFER_allocTable();
    // Every allocation entry is marked in use, and a slot is reserved below from a hand-filled
    // request that never went through allocation, so the reset has to wipe both tables and not
    // merely find them clean.
    std::memset(t->inUse, 1, sizeof(t->inUse));
    XFER_AllocRequest req = singleRequest(XFER_KIND_DMA, 1);
    req.channel[0] = 3;
    req.code[0] = 4;
    req.setAddress[0] = &XFER_controllerBlock()->sets[9];
    uint8_t first = 0;
    ASSERT_EQ(XFER_reserveSlots(&req, &first), 0);
    setReg(XFER_REG_CLEAR_EVENTS, 0);

    XFER_globalReset();
    for (uint32_t i = 0; i < XFER_ALLOC_ENTRIES; ++i) {
        // After the reset only these three allocation entries may remain marked; every other entry
        // must be back to 0 despite the dirtying above.
        const uint8_t want = (i == 23 || i == 39 || i == 167) ? 1 : 0;
        EXPECT_EQ(t->inUse[i], want) << "allocation entry " << i;
    }
    for (uint32_t s = 0; s < XFER_NUM_SLOTS; ++s) {
        EXPECT_EQ(XFER_slotTable()->channel[s], XFER_SLOT_FREE) << "slot " << s;
    }
    EXPECT_EQ(reg(0x1088), 255u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(XFER_controllerBlock()) % 65536u, 0u);
}

// Repeated single-entry requests after a reset until the first failure.
struct LimitCase {
    const char *name;
    uint8_t kind;
    uint8_t setsEach;
    // Number of requests expected to succeed in a row before the first failure.
    int successes;
};

std::ostream &operator<<(std::ostream &os, const LimitCase &c) { return os << c.name; }

class AllocLimitTest : public XferTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(AllocLimitTest, RunsOutWhereTheTablesSay)
{
    const LimitCase &c = GetParam();
    int ok = 0;
    // Forty tries is more than any expected count in the table, so the loop always ends on a
    // failure or on the bound.
    for (int i = 0; i < 40; ++i) {
        XFER_AllocRequest req = singleRequest(c.kind, c.setsEach);
        if (XFER_allocate(XFER_controllerBlock(), &req) != 0) {
            break;
        }
        // First fit from a reset: channel i, code i, sets from i x setsEach.
        EXPECT_EQ(req.channel[0], i) << c;
        EXPECT_EQ(req.code[0], i) << c;
        // With setsEach 9, for example, try 13 gets sets 117 to 125 and try 14 would need sets 126
        // to 134, past the 127 that exist, so that case expects 14 successes.
        EXPECT_EQ(setNumber(req.setAddress[0]), i * c.setsEach) << c;
        ++ok;
    }
    EXPECT_EQ(ok, c.successes) << c;
}

// The limits follow from the other tables: DMA channels are not what runs out at one set each,
// because the codes stop it at 15; 8 sets × 15 = 120 fits, but codes still cap it at 15; and 128
// sets is more than the 127 that exist.
const LimitCase kLimitCases[] = {
    {"DMA one set each: codes run out first", XFER_KIND_DMA, 1, 15},
    {"QDMA one set each: seven channels", XFER_KIND_QDMA, 1, 7},
    {"QDMA any kind above 0", 7, 1, 7},
    {"127 sets once", XFER_KIND_DMA, 127, 1},
    {"128 sets never", XFER_KIND_DMA, 128, 0},
    {"64 sets once", XFER_KIND_DMA, 64, 1},
    {"8 sets fit 15 times", XFER_KIND_DMA, 8, 15},
    {"9 sets fit 14 times", XFER_KIND_DMA, 9, 14},
    {"no sets is refused", XFER_KIND_DMA, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, AllocLimitTest, ::testing::ValuesIn(kLimitCases));

TEST_F(XferTest, NothingLeftAfter127Sets)
{
    XFER_AllocRequest all = singleRequest(XFER_KIND_DMA, 127);
    ASSERT_EQ(XFER_allocate(XFER_controllerBlock(), &all), 0);
    EXPECT_EQ(setNumber(all.setAddress[0]), 0);
    XFER_AllocRequest more = singleRequest(XFER_KIND_DMA, 1);
    // Channel 1 and code 1 are still free here, so this failure can only come from the sets, which
    // the first request used up.
    EXPECT_EQ(XFER_allocate(XFER_controllerBlock(), &more), -1);
}

// Sets 0-9 taken, then 3-4 freed: first fit of a run.
struct FirstFitCase {
    uint8_t want;
    int first;  // -1: the request fails
};

class FirstFitTest : public XferTest, public ::testing::WithParamInterface<FirstFitCase> {};

TEST_P(FirstFitTest, TakesTheFirstRunThatFits)
{
    const FirstFitCase &c = GetParam();
    XFER_AllocRequest ten = singleRequest(XFER_KIND_DMA, 10);
    ASSERT_EQ(XFER_allocate(XFER_controllerBlock(), &ten), 0);
    // Copying the allocated request and narrowing it to sets 3 and 4 frees just that two-set hole,
    // leaving sets 0-2 and 5-9 taken.
    XFER_AllocRequest hole = ten;
    hole.numSets[0] = 2;
    hole.setAddress[0] = &XFER_controllerBlock()->sets[3];
    ASSERT_EQ(XFER_free(XFER_controllerBlock(), &hole), 0);

    XFER_AllocRequest req = singleRequest(XFER_KIND_DMA, c.want);
    const int32_t r = XFER_allocate(XFER_controllerBlock(), &req);
    if (c.first < 0) {
        EXPECT_EQ(r, -1) << "want " << int(c.want);
        return;
    }
    ASSERT_EQ(r, 0) << "want " << int(c.want);
    EXPECT_EQ(setNumber(req.setAddress[0]), c.first) << "want " << int(c.want);
    for (int k = 0; k < 127; ++k) {
        // A set is taken if it was in the first ten and not in the hole, or if it lies in the run
        // just granted.
        const bool taken = (k < 10 && k != 3 && k != 4) || (k >= c.first && k < c.first + c.want);
        EXPECT_EQ(XFER_allocTable()->inUse[XFER_ALLOC_SET + k], taken ? 1 : 0) << "set " << k << ", want " << int(c.want);
    }
}

// Want 3 does not fit the two-set hole and goes to 10; wants 2 and 1 fill the hole at 3; 117
// exactly fills sets 10 to 126; 118 needs one more set than remains.
INSTANTIATE_TEST_SUITE_P(Table, FirstFitTest,
                         ::testing::Values(FirstFitCase{3, 10}, FirstFitCase{2, 3}, FirstFitCase{1, 3},
                                           FirstFitCase{117, 10}, FirstFitCase{118, -1}));

TEST_F(XferTest, RequestLimitsAndPartialFailure)
{
    XFER_ControllerBlock *b = XFER_controllerBlock();
    EXPECT_EQ(XFER_allocate(b, nullptr), -1);
    EXPECT_EQ(XFER_free(b, nullptr), -1);
    EXPECT_EQ(XFER_mapChannels(b, nullptr), -1);

    XFER_AllocRequest tooMany = singleRequest(XFER_KIND_DMA, 1);
    tooMany.n = 17;
    // Seventeen entries are refused before anything is taken, so DMA channel 0 stays free.
    EXPECT_EQ(XFER_allocate(b, &tooMany), -1);
    EXPECT_EQ(XFER_allocTable()->inUse[XFER_ALLOC_DMA], 0);

    // A zero-entry request succeeds and takes nothing.
    XFER_AllocRequest none = singleRequest(XFER_KIND_DMA, 1);
    none.n = 0;
    EXPECT_EQ(XFER_allocate(b, &none), 0);
    EXPECT_EQ(XFER_mapChannels(b, &none), 0);
    uint8_t first = 99;
    EXPECT_EQ(XFER_reserveSlots(&none, &first), 0);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(XFER_slotTable()->channel[0], XFER_SLOT_FREE);

    // Entry 1 cannot be served: entry 0 keeps what it took.
    XFER_AllocRequest two = singleRequest(XFER_KIND_DMA, 1);
    two.n = 2;
    two.kind[1] = XFER_KIND_DMA;
    two.numSets[1] = 127;
    // Entry 0 takes channel 0, code 0 and set 0; entry 1 then needs 127 sets while only 126
    // remain, and the call fails without giving back what entry 0 took.
    EXPECT_EQ(XFER_allocate(b, &two), -1);
    const XFER_AllocTable *t = XFER_allocTable();
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 0], 1);
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 1], 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_CODE + 0], 1);
    EXPECT_EQ(t->inUse[XFER_ALLOC_SET + 0], 1);
    EXPECT_EQ(t->inUse[XFER_ALLOC_SET + 1], 0);
}

// Register words written by mapping: a mix of entries, with two queues configured.
struct MapCase {
    const char *name;
    uint32_t queueConfig;  // word 0x004
    uint8_t n;
    uint8_t kind[4];
    uint8_t numSets[4];
    uint8_t queue[4];
    uint8_t trigger[4];
};

std::ostream &operator<<(std::ostream &os, const MapCase &c) { return os << c.name; }

class MapTest : public XferTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MapTest, WritesTheChannelWords)
{
    const MapCase &c = GetParam();
    setReg(XFER_REG_CONFIG, c.queueConfig);
    // Bits 22 to 24 of the config word hold the number of queues minus one, so 3 << 22 means four
    // queues.
    const uint32_t queues = 1 + ((c.queueConfig >> 22) & 7);
    // Pre-set the queue words: only each field's lowest bit is cleared before the OR.
    setReg(0x240, 0xFFFFFFFFu);
    setReg(0x244, 0xFFFFFFFFu);
    setReg(0x260, 0xFFFFFFFFu);
    // These words are cleared so that the values checked below can only come from the mapping
    // call.
    for (uint32_t off : {0x280u, 0x284u, 0x620u, 0x108Cu}) {
        setReg(off, 0);
    }
    XFER_AllocRequest req;
    std::memset(&req, 0, sizeof(req));
    req.n = c.n;
    for (int i = 0; i < c.n; ++i) {
        req.kind[i] = c.kind[i];
        req.numSets[i] = c.numSets[i];
        req.queue[i] = c.queue[i];
        req.triggerWordIndex[i] = c.trigger[i];
    }
    ASSERT_EQ(XFER_allocate(XFER_controllerBlock(), &req), 0) << c;
    ASSERT_EQ(XFER_mapChannels(XFER_controllerBlock(), &req), 0) << c;

    EXPECT_EQ(reg(0x280), 16u) << c;
    EXPECT_EQ(reg(0x284), 3u) << c;
    EXPECT_EQ(reg(0x620), 0x1010u) << c;
    uint32_t dmaQueue0 = 0xFFFFFFFFu;
    uint32_t qdmaQueue = 0xFFFFFFFFu;
    uint32_t qdmaEnable = 0;
    // Allocation from a reset is first fit, so entry i's sets begin at the sum of the set counts
    // of the entries before it.
    uint32_t nextSet = 0;
    int dmaCh = 0;
    int qdmaCh = 0;
    for (int i = 0; i < c.n; ++i) {
        // Only the low bit of the requested queue counts, reduced modulo the number of queues:
        // with four queues, queue 3 maps to 1, and with one queue every entry maps to 0.
        const uint32_t q = (c.queue[i] & 1u) % queues;
        if (c.kind[i] == 0) {
            EXPECT_EQ(reg(0x100 + 4 * dmaCh), nextSet * 32) << c << ", entry " << i;
            dmaQueue0 = (dmaQueue0 & ~(1u << (4 * dmaCh))) | (q << (4 * dmaCh));
            ++dmaCh;
        } else {
            // Worked for the mixed case: entry 1 is QDMA channel 0 with its sets starting at 4, so
            // its word is 4 × 32 | 5 << 2 = 148, and entry 3 is QDMA channel 1 at set 7, so its
            // word is 224 | 2 << 2 = 232.
            EXPECT_EQ(reg(0x200 + 4 * qdmaCh), nextSet * 32 | (uint32_t(c.trigger[i]) << 2)) << c << ", entry " << i;
            qdmaQueue = (qdmaQueue & ~(1u << (4 * qdmaCh))) | (q << (4 * qdmaCh));
            qdmaEnable = 1u << qdmaCh;
            ++qdmaCh;
        }
        nextSet += c.numSets[i];
    }
    EXPECT_EQ(reg(0x240), dmaQueue0) << c;
    EXPECT_EQ(reg(0x260), qdmaQueue) << c;
    EXPECT_EQ(reg(0x108C), qdmaEnable) << c;
}

const MapCase kMapCases[] = {
    {"one queue maps everything to queue 0", 0, 3, {0, 0, 0}, {1, 2, 1}, {1, 0, 3}, {0, 0, 0}},
    {"two queues take the low queue bit", 1u << 22, 3, {0, 0, 0}, {1, 2, 1}, {1, 0, 3}, {0, 0, 0}},
    {"QDMA with trigger word 5", 1u << 22, 2, {1, 1}, {17, 3}, {1, 0}, {5, 7}},
    {"mixed kinds", 3u << 22, 4, {0, 1, 0, 1}, {4, 1, 2, 1}, {1, 1, 0, 3}, {0, 5, 0, 2}},
};

INSTANTIATE_TEST_SUITE_P(Table, MapTest, ::testing::ValuesIn(kMapCases));

TEST_F(XferTest, DmaChannelsFromEightUseTheSecondQueueWord)
{
    setReg(XFER_REG_CONFIG, 1u << 22);
    setReg(0x244, 0);
    XFER_AllocRequest req;
    std::memset(&req, 0, sizeof(req));
    // The memset leaves every kind at 0, so all ten entries are DMA channels 0 to 9, each asking
    // for queue 1, which two queues allow.
    req.n = 10;
    for (int i = 0; i < 10; ++i) {
        req.numSets[i] = 1;
        req.queue[i] = 1;
    }
    ASSERT_EQ(XFER_allocate(XFER_controllerBlock(), &req), 0);
    ASSERT_EQ(XFER_mapChannels(XFER_controllerBlock(), &req), 0);
    EXPECT_EQ(reg(0x100 + 4 * 9), 9u * 32);
    EXPECT_EQ(reg(0x244), 0x11u);  // channels 8 and 9, queue 1 at bits 0 and 4
}

TEST_F(XferTest, SlotsTakeTheFirstFreeRun)
{
    XFER_AllocRequest a;
    std::memset(&a, 0, sizeof(a));
    a.n = 3;
    for (int i = 0; i < 3; ++i) {
        a.numSets[i] = 1;
    }
    ASSERT_EQ(XFER_allocate(XFER_controllerBlock(), &a), 0);
    uint8_t first = 99;
    ASSERT_EQ(XFER_reserveSlots(&a, &first), 0);
    EXPECT_EQ(first, 0);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(XFER_slotTable()->channel[j], a.channel[j]);
        EXPECT_EQ(XFER_slotTable()->code[j], a.code[j]);
        EXPECT_EQ(XFER_slotTable()->set[j], a.setAddress[j]);
    }
    // Slots 0 and 2 stay reserved and only slot 1 is freed.
    XFER_releaseSlots(1, 1);
    // A run of two does not fit the hole at 1: it goes to 3.
    XFER_AllocRequest b = a;
    b.n = 2;
    ASSERT_EQ(XFER_reserveSlots(&b, &first), 0);
    EXPECT_EQ(first, 3);
    b.n = 1;
    ASSERT_EQ(XFER_reserveSlots(&b, &first), 0);
    EXPECT_EQ(first, 1);
    // Slots 0 to 4 are now in use; twelve slots from 5 would run past slot 15, while eleven end
    // exactly at 15.
    b.n = 12;
    EXPECT_EQ(XFER_reserveSlots(&b, &first), -1);
    b.n = 11;
    ASSERT_EQ(XFER_reserveSlots(&b, &first), 0);
    EXPECT_EQ(first, 5);
    XFER_releaseSlots(14, 100);  // clipped to the table
    EXPECT_EQ(XFER_slotTable()->channel[15], XFER_SLOT_FREE);
}

TEST_F(XferTest, WriteParamSetWordsAndNoLink)
{
    XFER_ParamSet *set = &XFER_controllerBlock()->sets[5];
    std::vector<uint8_t> src(16), dst(16);
    // The arguments are taken in the order opt, source, destination, acnt, bcnt, source and
    // destination row steps, source and destination block steps, ccnt and link; the checks below
    // show how these pack into the eight words.
    XFER_writeParamSet(set, 0x12345678u, src.data(), dst.data(), 32, 7, 100, 40, 32, 8, 9, 0);
    EXPECT_EQ(set->word[0], 0x12345678u);
    EXPECT_EQ(set->word[1], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(src.data())));
    EXPECT_EQ(set->word[2], (7u << 16) | 32u);
    EXPECT_EQ(set->word[3], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dst.data())));
    EXPECT_EQ(set->word[4], (40u << 16) | 100u);
    // A link of 0 is stored as 0xFFFF in the low half, next to bcnt in the high half.
    EXPECT_EQ(set->word[5], (7u << 16) | 0xFFFFu);
    EXPECT_EQ(set->word[6], (8u << 16) | 32u);
    EXPECT_EQ(set->word[7], 9u);
    EXPECT_EQ(XFER_paramSetSrc(set), src.data());
    EXPECT_EQ(XFER_paramSetDst(set), dst.data());
    XFER_writeParamSet(set, 0, src.data(), dst.data(), 1, 1, 0, 0, 0, 0, 0, 0x4040);
    EXPECT_EQ(set->word[5] & 0xFFFFu, 0x4040u);
    // The result depends on the set's own position and not on the link stored in it: set 5 gives
    // 0x4000 + 5 × 32 = 0x40A0, while the stored link is 0x4040.
    EXPECT_EQ(XFER_linkOf(set), 0x40A0u);
    EXPECT_EQ(XFER_resolveLink(0x40A0), set);
    // Per the cases below, resolving fails for a value off a 32-byte boundary, for one below
    // 0x4000, and for 0x5000 and 0xFFFF.
    EXPECT_EQ(XFER_resolveLink(0x40A1), nullptr);
    EXPECT_EQ(XFER_resolveLink(0x3FE0), nullptr);
    EXPECT_EQ(XFER_resolveLink(0x5000), nullptr);
    EXPECT_EQ(XFER_resolveLink(0xFFFF), nullptr);
}

// One channel with a slot: the engine copies one block and steps the set.
struct EngineCase {
    const char *name;
    uint16_t acnt, bcnt, srcRowStep, dstRowStep, srcBlockStep, dstBlockStep, ccnt;
};

std::ostream &operator<<(std::ostream &os, const EngineCase &c) { return os << c.name; }

class EngineTest : public XferTest, public ::testing::WithParamInterface<EngineCase> {};

TEST_P(EngineTest, CopiesOneBlockAndSteps)
{
    const EngineCase &c = GetParam();
    // Buffers cover the last row's start plus one row of acnt bytes, with 64 bytes of margin, so a
    // copy that overruns lands on checked bytes instead of outside the vector.
    const size_t srcSize = size_t(c.srcRowStep) * c.bcnt + c.acnt + 64;
    const size_t dstSize = size_t(c.dstRowStep) * c.bcnt + c.acnt + 64;
    std::vector<uint8_t> src(srcSize);
    for (size_t i = 0; i < srcSize; ++i) {
        src[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    std::vector<uint8_t> dst(dstSize, kSentinel);
    std::vector<uint8_t> want(dstSize, kSentinel);
    // Row steps are treated as unsigned forward distances, so a step of 0xFFFF places row 1 at
    // 65535 bytes past row 0.
    for (size_t r = 0; r < c.bcnt; ++r) {
        for (size_t b = 0; b < c.acnt; ++b) {
            want[r * c.dstRowStep + b] = src[r * c.srcRowStep + b];
        }
    }
    XFER_AllocRequest req = singleRequest(XFER_KIND_DMA, 1);
    ASSERT_EQ(XFER_allocate(XFER_controllerBlock(), &req), 0);
    uint8_t slot = 0;
    ASSERT_EQ(XFER_reserveSlots(&req, &slot), 0);
    XFER_ParamSet *set = req.setAddress[0];
    XFER_writeParamSet(set, 0, src.data(), dst.data(), c.acnt, c.bcnt, c.srcRowStep, c.dstRowStep, c.srcBlockStep,
                       c.dstBlockStep, c.ccnt, 0);
    // Bits of channels without a slot are skipped.
    XFER_runChannels((1u << req.channel[0]) | 0xFFFF0000u | (1u << 5));
    for (size_t i = 0; i < dstSize; ++i) {
        ASSERT_EQ(dst[i], want[i]) << "at byte " << i << ", " << c;
    }
    const auto at = [](const void *p) { return reinterpret_cast<uintptr_t>(p); };
    EXPECT_EQ(at(XFER_paramSetSrc(set)), at(src.data()) + c.srcBlockStep) << c;
    EXPECT_EQ(at(XFER_paramSetDst(set)), at(dst.data()) + c.dstBlockStep) << c;
    // A single run copies one block and lowers ccnt by one, modulo 65536, so a ccnt of 0 ends at
    // 0xFFFF.
    EXPECT_EQ(set->word[7], (c.ccnt + 0xFFFFu) & 0xFFFFu) << c;
}

// In the no-rows case bcnt is 0, so nothing is copied and the destination keeps every sentinel
// byte, yet both pointers still advance by their block steps.
const EngineCase kEngineCases[] = {
    {"two rows, source moves, destination stays", 32, 2, 100, 32, 32, 0, 5},
    {"row step 0xFFFF is 65535 forward", 4, 2, 0xFFFF, 4, 0, 0, 1},
    {"CCNT 0 wraps to 0xFFFF and still copies", 8, 3, 8, 16, 8, 0xFFFF, 0},
    {"no rows", 16, 0, 16, 16, 16, 16, 2},
};

INSTANTIATE_TEST_SUITE_P(Table, EngineTest, ::testing::ValuesIn(kEngineCases));

}  // namespace
