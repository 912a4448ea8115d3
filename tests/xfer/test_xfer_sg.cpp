// Scatter-gather transfers: the chain's parameter sets and links, copies at every update, the
// update masks, new sources or destinations, empty chains, limits and release.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xfer.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kSrcSize = 8192;
constexpr size_t kDstSize = 8192;

// Per-transfer lists in the form the properties point to.
struct Lists {
    std::vector<void *> src, dst;
    std::vector<uint16_t> srcStep, dstStep, acnt, bcnt;
    explicit Lists(size_t n) : src(n), dst(n), srcStep(n), dstStep(n), acnt(n), bcnt(n) {}
    // The properties hold pointers into the vectors, so a Lists object must outlive, and not be
    // resized during, any call that reads its props.
    XFER_ScatterGatherProps props(uint8_t mask, uint8_t queue = 0) const
    {
        XFER_ScatterGatherProps p;
        p.updateMask = mask;
        p.queue = queue;
        p.srcAddr = src.data();
        p.dstAddr = dst.data();
        p.srcStep = srcStep.data();
        p.dstStep = dstStep.data();
        p.acnt = acnt.data();
        p.bcnt = bcnt.data();
        return p;
    }
};

class ScatterGatherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The allocator is reset before and after each test so channels, codes and sets taken by
        // one test do not carry into the next.
        XFER_globalReset();
        src_.resize(kSrcSize);
        for (size_t i = 0; i < kSrcSize; ++i) {
            src_[i] = static_cast<uint8_t>(i * 29 + i / 251);
        }
        dst_.assign(kDstSize, kSentinel);
    }
    void TearDown() override { XFER_globalReset(); }

    // Expected destination image after running transfers in order, by a plain loop.
    void expectCopy(std::vector<uint8_t> &want, const Lists &l, size_t n) const
    {
        // Transfers are applied in list order, so a later transfer overwrites bytes an earlier one
        // wrote; destination offsets are taken relative to dst_.
        for (size_t k = 0; k < n; ++k) {
            const uint8_t *s = static_cast<const uint8_t *>(l.src[k]);
            const size_t d = static_cast<size_t>(static_cast<uint8_t *>(l.dst[k]) - dst_.data());
            for (size_t r = 0; r < l.bcnt[k]; ++r) {
                for (size_t b = 0; b < l.acnt[k]; ++b) {
                    want[d + r * l.dstStep[k] + b] = s[r * l.srcStep[k] + b];
                }
            }
        }
    }

    // An ASSERT inside this helper returns only from the helper at the first mismatch, so one
    // failure reports a single byte and the test body goes on.
    void checkDst(const std::vector<uint8_t> &want, const char *what) const
    {
        for (size_t i = 0; i < kDstSize; ++i) {
            ASSERT_EQ(dst_[i], want[i]) << "destination byte " << i << ", " << what;
        }
    }

    std::vector<uint8_t> src_;
    std::vector<uint8_t> dst_;
};

TEST_F(ScatterGatherTest, GathersThreeBlocksAtEveryUpdate)
{
    Lists l(3);
    for (size_t k = 0; k < 3; ++k) {
        l.src[k] = src_.data() + 1000 * k + 3;
        l.dst[k] = dst_.data() + 100 * k;
        l.srcStep[k] = 40;
        l.dstStep[k] = 16;
        l.acnt[k] = 16;
        l.bcnt[k] = 4;
    }
    XFER_ScatterGatherContext ctx;
    const XFER_ScatterGatherProps p = l.props(XFER_SG_SRC | XFER_SG_DST);
    ASSERT_EQ(XFER_scatterGatherConfigure(&ctx, &p, 3), 0);
    // Configure alone must leave the destination untouched; the copy happens at the update, and
    // the wait changes nothing further.
    checkDst(std::vector<uint8_t>(kDstSize, kSentinel), "configure copies nothing");
    std::vector<uint8_t> want(kDstSize, kSentinel);
    expectCopy(want, l, 3);
    ASSERT_EQ(XFER_scatterGatherUpdate(&ctx, &p), 0);
    checkDst(want, "first update");
    ASSERT_EQ(XFER_scatterGatherWait(&ctx), 0);
    checkDst(want, "after the wait");
    // Every update copies the same shapes anew.
    dst_.assign(kDstSize, kSentinel);
    ASSERT_EQ(XFER_scatterGatherUpdate(&ctx, &p), 0);
    checkDst(want, "second update");
}

TEST_F(ScatterGatherTest, ChainSetsLinksAndMasks)
{
    // Take one QDMA channel, one code and two sets first, so the chain does not start at 0.
    XFER_AllocRequest pre;
    std::memset(&pre, 0, sizeof(pre));
    pre.n = 1;
    pre.kind[0] = XFER_KIND_QDMA;
    pre.numSets[0] = 2;
    ASSERT_EQ(XFER_allocate(XFER_controllerBlock(), &pre), 0);

    Lists l(3);
    for (size_t k = 0; k < 3; ++k) {
        l.src[k] = src_.data() + 64 * k;
        l.dst[k] = dst_.data() + 64 * k;
        l.srcStep[k] = static_cast<uint16_t>(100 + k);
        l.dstStep[k] = static_cast<uint16_t>(200 + k);
        l.acnt[k] = static_cast<uint16_t>(10 + k);
        l.bcnt[k] = static_cast<uint16_t>(1 + k);
    }
    XFER_ScatterGatherContext ctx;
    const XFER_ScatterGatherProps p = l.props(0, 1);
    ASSERT_EQ(XFER_scatterGatherConfigure(&ctx, &p, 3), 0);
    XFER_ControllerBlock *b = XFER_controllerBlock();
    // The head is set 2 and the transfers follow it in sets 3 to 5, after the two sets taken
    // above.
    XFER_ParamSet *head = &b->sets[2];
    EXPECT_EQ(ctx.numTransfers, 3);
    EXPECT_EQ(ctx.channel, 1);
    EXPECT_EQ(ctx.code, 1);
    EXPECT_EQ(ctx.completionMask, 1u << 1);
    EXPECT_EQ(ctx.head, head);
    EXPECT_EQ(ctx.triggerWord, &head->word[5]);
    // chainOption equals the option word of every set but the last, and the update writes it into
    // the head.
    EXPECT_EQ(ctx.chainOption, (1u << 12) | 0x804u);
    // A set's link is 0x4000 plus 32 times its index, so firstLink names set 3 as 0x4060 and set 3
    // links on to 0x4080.
    EXPECT_EQ(ctx.firstLink, 0x4000 + 3 * 32);
    EXPECT_EQ(ctx.unused[0], 0u);
    EXPECT_EQ(ctx.unused[1], 0u);
    EXPECT_EQ(head->word[2], 1u);
    EXPECT_EQ(head->word[7], 1u);
    for (uint32_t k = 0; k < 3; ++k) {
        const XFER_ParamSet &s = b->sets[3 + k];
        const bool last = k == 2;
        // The last set carries its own option word and link 0xFFFF instead of the next set's link.
        EXPECT_EQ(s.word[0], last ? (1u << 12) | 0x10000Cu : (1u << 12) | 0x804u) << "transfer " << k;
        EXPECT_EQ(s.word[1], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l.src[k]))) << "transfer " << k;
        // Word 2 packs bcnt above acnt: transfer 1 gives (2 << 16) | 11 = 0x2000B.
        EXPECT_EQ(s.word[2], (uint32_t(l.bcnt[k]) << 16) | l.acnt[k]) << "transfer " << k;
        EXPECT_EQ(s.word[3], static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l.dst[k]))) << "transfer " << k;
        // Word 4 packs the destination step above the source step, transfer 0 giving (200 << 16) |
        // 100.
        EXPECT_EQ(s.word[4], (uint32_t(l.dstStep[k]) << 16) | l.srcStep[k]) << "transfer " << k;
        const uint32_t link = last ? 0xFFFFu : 0x4000u + (4 + k) * 32;
        // Word 5 carries bcnt above the link, so transfer 0 holds (1 << 16) | 0x4080.
        EXPECT_EQ(s.word[5], (uint32_t(l.bcnt[k]) << 16) | link) << "transfer " << k;
        EXPECT_EQ(s.word[6], 0u) << "transfer " << k;
        EXPECT_EQ(s.word[7], 1u) << "transfer " << k;
    }
    // QDMA channel 1 maps the head with trigger word 5.
    EXPECT_EQ(b->regs[(0x200 + 4) / 4], 2u * 32 | (5u << 2));
    // This register word must hold the same bit as completionMask.
    EXPECT_EQ(b->regs[0x108C / 4], 1u << 1);
    // Running the chain writes the first link into the trigger word.
    ASSERT_EQ(XFER_scatterGatherUpdate(&ctx, &p), 0);
    // After an update the head's trigger word carries firstLink in its low 16 bits and the head's
    // option word equals chainOption.
    EXPECT_EQ(head->word[5] & 0xFFFFu, ctx.firstLink);
    EXPECT_EQ(head->word[0], ctx.chainOption);
}

// Configure with lists A, update with lists B under a mask: each field comes from B only when the
// mask selects it.
struct MaskCase {
    const char *name;
    uint8_t mask;
    size_t n;
};

std::ostream &operator<<(std::ostream &os, const MaskCase &c)
{
    return os << c.name << " (mask " << int(c.mask) << ", " << c.n << " transfers)";
}

class ScatterGatherMaskTest : public ScatterGatherTest, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(ScatterGatherMaskTest, UpdateTakesTheSelectedFields)
{
    const MaskCase &c = GetParam();
    Lists a(c.n), b(c.n);
    for (size_t k = 0; k < c.n; ++k) {
        a.src[k] = src_.data() + 200 * k;
        a.dst[k] = dst_.data() + 200 * k;
        a.srcStep[k] = static_cast<uint16_t>(33 + k);
        a.dstStep[k] = static_cast<uint16_t>(20 + k);
        a.acnt[k] = static_cast<uint16_t>(8 + k);
        a.bcnt[k] = static_cast<uint16_t>(2 + k % 3);
        b.src[k] = src_.data() + 4000 + 200 * k;
        b.dst[k] = dst_.data() + 4000 + 200 * k;
        b.srcStep[k] = static_cast<uint16_t>(48 - k);
        b.dstStep[k] = static_cast<uint16_t>(40 - k);
        b.acnt[k] = static_cast<uint16_t>(20 + k);
        b.bcnt[k] = static_cast<uint16_t>(5 - k % 2);
    }
    XFER_ScatterGatherContext ctx;
    const XFER_ScatterGatherProps pa = a.props(0);
    ASSERT_EQ(XFER_scatterGatherConfigure(&ctx, &pa, static_cast<uint32_t>(c.n)), 0) << c;
    // eff starts from A and takes each field from B only where the mask selects it; a new source
    // or destination brings its step with it.
    Lists eff = a;
    for (size_t k = 0; k < c.n; ++k) {
        if (c.mask & XFER_SG_ACNT) eff.acnt[k] = b.acnt[k];
        if (c.mask & XFER_SG_BCNT) eff.bcnt[k] = b.bcnt[k];
        if (c.mask & XFER_SG_SRC) {
            eff.src[k] = b.src[k];
            eff.srcStep[k] = b.srcStep[k];
        }
        if (c.mask & XFER_SG_DST) {
            eff.dst[k] = b.dst[k];
            eff.dstStep[k] = b.dstStep[k];
        }
    }
    std::vector<uint8_t> want(kDstSize, kSentinel);
    // A writes at 200k and B at 4000 + 200k into the destination, so a field taken from the wrong
    // list shows up in the image.
    expectCopy(want, eff, c.n);
    const XFER_ScatterGatherProps pb = b.props(c.mask);
    ASSERT_EQ(XFER_scatterGatherUpdate(&ctx, &pb), 0) << c;
    std::string what = c.name;
    checkDst(want, what.c_str());
}

// Counts run from a single transfer up to sixteen, so both a one-set chain and a long chain are
// covered.
const MaskCase kMaskCases[] = {
    {"nothing new", 0, 3},
    {"row lengths only", XFER_SG_ACNT, 3},
    {"row counts only", XFER_SG_BCNT, 3},
    {"sources only", XFER_SG_SRC, 4},
    {"destinations only", XFER_SG_DST, 4},
    {"everything", 0xF, 5},
    {"one transfer, everything", 0xF, 1},
    {"sixteen transfers, shapes", XFER_SG_ACNT | XFER_SG_BCNT, 16},
};

INSTANTIATE_TEST_SUITE_P(Table, ScatterGatherMaskTest, ::testing::ValuesIn(kMaskCases));

TEST_F(ScatterGatherTest, NewSourcesOrDestinationsKeepTheShapes)
{
    Lists l(2);
    for (size_t k = 0; k < 2; ++k) {
        l.src[k] = src_.data() + 500 * k;
        l.dst[k] = dst_.data() + 300 * k;
        l.srcStep[k] = 64;
        l.dstStep[k] = 12;
        l.acnt[k] = 12;
        l.bcnt[k] = 3;
    }
    XFER_ScatterGatherContext ctx;
    const XFER_ScatterGatherProps p = l.props(0);
    ASSERT_EQ(XFER_scatterGatherConfigure(&ctx, &p, 2), 0);

    Lists moved = l;
    moved.src[0] = src_.data() + 5000;
    moved.src[1] = src_.data() + 6000;
    // UpdateSrc copies on its own: the check below follows it without a separate update call.
    ASSERT_EQ(XFER_scatterGatherUpdateSrc(&ctx, moved.src.data()), 0);
    std::vector<uint8_t> want(kDstSize, kSentinel);
    expectCopy(want, moved, 2);
    checkDst(want, "new sources");

    dst_.assign(kDstSize, kSentinel);
    moved.dst[0] = dst_.data() + 7000;
    moved.dst[1] = dst_.data() + 1000;
    // The new destinations are paired with the new sources from the step above, so UpdateDst must
    // keep the sources UpdateSrc set.
    ASSERT_EQ(XFER_scatterGatherUpdateDst(&ctx, moved.dst.data()), 0);
    want.assign(kDstSize, kSentinel);
    expectCopy(want, moved, 2);
    checkDst(want, "new destinations, sources kept");
}

TEST_F(ScatterGatherTest, EmptyChainRunsNothing)
{
    Lists l(1);
    l.src[0] = src_.data();
    l.dst[0] = dst_.data();
    l.acnt[0] = 100;
    l.bcnt[0] = 1;
    XFER_ScatterGatherContext ctx;
    XFER_ScatterGatherProps p = l.props(0xF);
    ASSERT_EQ(XFER_scatterGatherConfigure(&ctx, &p, 0), 0);
    // A chain of zero transfers is accepted even though the list holds one transfer.
    EXPECT_EQ(ctx.numTransfers, 0);
    // Leave junk in the set after the head: an empty chain must not run it.
    XFER_writeParamSet(ctx.head + 1, 0, src_.data(), dst_.data(), 100, 1, 0, 0, 0, 0, 1, 0);
    EXPECT_EQ(XFER_scatterGatherUpdate(&ctx, &p), 0);
    // With no transfers, null source and destination lists are accepted.
    EXPECT_EQ(XFER_scatterGatherUpdateSrc(&ctx, nullptr), 0);
    EXPECT_EQ(XFER_scatterGatherUpdateDst(&ctx, nullptr), 0);
    checkDst(std::vector<uint8_t>(kDstSize, kSentinel), "empty chain");
    // Null properties with transfers are refused; null lists are fine without any.
    XFER_ScatterGatherProps empty;
    std::memset(&empty, 0, sizeof(empty));
    EXPECT_EQ(XFER_scatterGatherConfigure(&ctx, &empty, 0), 0);
    EXPECT_EQ(XFER_scatterGatherConfigure(&ctx, &empty, 2), -1);
}

TEST_F(ScatterGatherTest, LimitsAndRelease)
{
    static uint8_t buf[64];
    Lists l(16);
    for (size_t k = 0; k < 16; ++k) {
        l.src[k] = buf;
        l.dst[k] = buf;
    }
    const XFER_ScatterGatherProps p = l.props(0);
    XFER_ScatterGatherContext ctx[8];
    // Sixteen transfers take 17 sets, the head plus one per transfer, so sets 0 to 16 are in use
    // and sets 17 onward free.
    ASSERT_EQ(XFER_scatterGatherConfigure(&ctx[0], &p, 16), 0);
    const XFER_AllocTable *t = XFER_allocTable();
    for (int k = 0; k < 127; ++k) {
        EXPECT_EQ(t->inUse[XFER_ALLOC_SET + k], k < 17 ? 1 : 0) << "set " << k;
    }
    // ctx[0] takes QDMA channel 0, since nothing was allocated before it.
    EXPECT_EQ(t->inUse[XFER_ALLOC_QDMA + 0], 1);
    EXPECT_EQ(t->inUse[XFER_ALLOC_QDMA + 1], 0);
    for (int i = 1; i < 7; ++i) {
        // Six more two-transfer contexts each take a further QDMA channel; the eighth context is
        // then refused, which the message puts at seven channels.
        ASSERT_EQ(XFER_scatterGatherConfigure(&ctx[i], &p, 2), 0) << "context " << i;
    }
    EXPECT_EQ(XFER_scatterGatherConfigure(&ctx[7], &p, 2), -1) << "seven QDMA channels";

    // Release returns the channel, the code and all 17 sets of ctx[0], while set 17, taken by a
    // later context, stays in use; the freed channel then lets ctx[7] configure.
    ASSERT_EQ(XFER_scatterGatherRelease(&ctx[0]), 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_QDMA + 0], 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_CODE + 0], 0);
    for (int k = 0; k < 17; ++k) {
        EXPECT_EQ(t->inUse[XFER_ALLOC_SET + k], 0) << "set " << k;
    }
    EXPECT_EQ(t->inUse[XFER_ALLOC_SET + 17], 1);
    EXPECT_EQ(XFER_scatterGatherConfigure(&ctx[7], &p, 2), 0);

    EXPECT_EQ(XFER_scatterGatherConfigure(nullptr, &p, 1), -1);
    EXPECT_EQ(XFER_scatterGatherConfigure(&ctx[0], nullptr, 1), -1);
    // 127 transfers plus the head would need 128 sets, one more than the 127 entries checked
    // above, and the call is refused.
    EXPECT_EQ(XFER_scatterGatherConfigure(&ctx[0], &p, 127), -1);
    EXPECT_EQ(XFER_scatterGatherUpdate(nullptr, &p), -1);
    EXPECT_EQ(XFER_scatterGatherCheck(nullptr), -1);
    EXPECT_EQ(XFER_scatterGatherCheck(&ctx[1]), 0);
    EXPECT_EQ(XFER_scatterGatherNoop(), 0);
    EXPECT_EQ(XFER_scatterGatherRelease(nullptr), -1);
    EXPECT_EQ(XFER_scatterGatherContextSize(), sizeof(XFER_ScatterGatherContext));
}

TEST_F(ScatterGatherTest, EngineStopsOnABadOrLoopingLink)
{
    XFER_ControllerBlock *b = XFER_controllerBlock();
    // Set 10 links to itself: the engine must end.
    XFER_writeParamSet(&b->sets[10], 0, src_.data(), dst_.data(), 4, 1, 0, 0, 0, 0, 1, XFER_linkOf(&b->sets[10]));
    XFER_runLinkedSets(nullptr, XFER_linkOf(&b->sets[10]));
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dst_[i], src_[i]) << "byte " << i;
    }
    EXPECT_EQ(dst_[4], kSentinel);
    // A link that names no set runs nothing.
    dst_.assign(kDstSize, kSentinel);
    XFER_writeParamSet(&b->sets[11], 0, src_.data(), dst_.data(), 4, 1, 0, 0, 0, 0, 1, 0x1234);
    // 0x0123 fits no set's link, so this call copies nothing; the next one runs set 11, whose link
    // 0x1234 names no set, so the run ends after its 4 bytes.
    XFER_runLinkedSets(nullptr, 0x0123);
    XFER_runLinkedSets(nullptr, XFER_linkOf(&b->sets[11]));
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(dst_[i], src_[i]) << "byte " << i;
    }
}

}  // namespace
