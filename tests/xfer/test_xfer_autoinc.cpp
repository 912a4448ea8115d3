// Auto-increment transfers: block counts and last block sizes, block stepping, the outbound
// trigger's last-but-one report, the layers' block loop over a bordered feature map, update,
// deconfigure, repointing a configured context and the failure cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xfer.h"
#include "xfer_test_prop.h"

namespace {

// Drives the auto-increment transfer API in its required order: XFER_autoIncInit copies transfer
// records into a context, XFER_autoIncConfigure derives the block geometry and claims channels,
// codes and parameter sets from global tables, and trigger/wait pairs then step an inbound or
// outbound block walk. Parameterized tables cover geometry, inbound stepping, the outbound
// trigger's report, the layers' block loop and repointing. Standalone tests cover update masks,
// argument checks, allocation limits, deconfigure and repoint refusals. Every test starts and ends
// with XFER_globalReset, so slot and channel expectations begin from an empty allocation. Buffers
// prefilled with kSentinel show which bytes a transfer wrote.
constexpr uint8_t kSentinel = 0xA5;

// Zeroes the whole struct before setting the type and counts, so records a test leaves alone, and
// any padding, start at zero; InitChecksItsArguments and the geometry tests rely on those zero
// fields.
XFER_AutoIncInitParams initParams(uint8_t type, uint8_t in, uint8_t out)
{
    XFER_AutoIncInitParams p;
    std::memset(&p, 0, sizeof(p));
    p.transferType = type;
    p.inCount = in;
    p.outCount = out;
    return p;
}

class AutoIncTest : public ::testing::Test {
protected:
    // Resetting in both SetUp and TearDown keeps allocations left by a test that stopped at a
    // failed ASSERT from shifting the slot, channel and code numbers the next test expects.
    void SetUp() override { XFER_globalReset(); }
    void TearDown() override { XFER_globalReset(); }
};

// Block counts and last block sizes from one region and block.
struct GeometryCase {
    const char *name;
    uint16_t roiW, roiH, bw, bh, incX, incY;
    uint16_t perRow, rows, lastW, lastH;
};

std::ostream &operator<<(std::ostream &os, const GeometryCase &c)
{
    return os << c.name << " (region " << c.roiW << "x" << c.roiH << ", block " << c.bw << "x" << c.bh << ", steps "
              << c.incX << "," << c.incY << ")";
}

class GeometryTest : public AutoIncTest, public ::testing::WithParamInterface<GeometryCase> {};

// Configures one inbound transfer whose pitches are 1, because no block is ever triggered. It then
// checks the derived counts and the starting walk state: inbound at column 0, row 0, and outbound
// at column -1, one step before its first block.
TEST_P(GeometryTest, CountsAndLastBlockSizes)
{
    const GeometryCase &c = GetParam();
    // Static, 16-byte buffers only give the records addresses; nothing is copied in this test.
    static uint8_t ext[16];
    static uint8_t loc[16];
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_IN, 1, 0);
    p.transfers[0] = transferProp(c.roiW, c.roiH, c.bw, c.bh, c.incX, c.incY, ext, 1, loc, 1);
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_IN), 0) << c;
    EXPECT_EQ(ctx.blocksPerRow, c.perRow) << c;
    EXPECT_EQ(ctx.blockRows, c.rows) << c;
    EXPECT_EQ(ctx.totalBlocks, c.perRow * c.rows) << c;
    // Last block sizes are checked only when at least one block exists, so the zero-block rows of
    // the table leave them unchecked.
    if (c.perRow * c.rows > 0) {
        EXPECT_EQ(ctx.lastBlockWidth[0], c.lastW) << c;
        EXPECT_EQ(ctx.lastBlockHeight[0], c.lastH) << c;
    }
    EXPECT_EQ(ctx.inBlockCol, 0);
    EXPECT_EQ(ctx.inBlockRow, 0);
    EXPECT_EQ(ctx.outBlockCol, -1);
    EXPECT_EQ(ctx.outBlockRow, 0);
}

// Expected values, traced for the first row: 100 / 32 rounds up to 4 blocks per row and 70 / 32 to
// 3 rows, with last sizes 100 - 3*32 = 4 and 70 - 2*32 = 6. Overlapping blocks start at 0, 32 and
// 64, so the last width is 100 - 64 = 36. With zero steps the table expects one column as wide as
// the region and rows by floor division, 70 / 32 = 2. A zero block size on either axis gives no
// blocks at all.
const GeometryCase kGeometryCases[] = {
    {"100x70 in 32x32 blocks", 100, 70, 32, 32, 32, 32, 4, 3, 4, 6},
    {"region divides the block", 64, 64, 32, 32, 32, 32, 2, 2, 32, 32},
    {"one block as large as the region", 64, 64, 64, 64, 0, 0, 1, 1, 64, 64},
    {"zero steps: one column, rows by division", 64, 64, 32, 32, 0, 0, 1, 2, 64, 32},
    {"zero steps, rows not dividing", 64, 70, 32, 32, 0, 0, 1, 2, 64, 32},
    {"overlapping blocks", 100, 50, 40, 20, 32, 16, 3, 3, 36, 18},
    {"one byte past a block", 33, 1, 32, 1, 32, 1, 2, 1, 1, 1},
    {"block wider than the region", 20, 20, 32, 20, 32, 20, 1, 1, 20, 20},
    {"block taller than the region gives no rows", 20, 20, 20, 32, 20, 32, 1, 0, 0, 0},
    {"zero block width gives no blocks", 64, 64, 0, 32, 32, 32, 0, 2, 0, 0},
    {"zero block height gives no blocks", 64, 64, 32, 0, 32, 32, 2, 0, 0, 0},
    {"zero block height and steps", 64, 64, 32, 0, 0, 0, 1, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, GeometryTest, ::testing::ValuesIn(kGeometryCases));

// Inbound stepping: every block lands in a local buffer of pitch 64; its content is checked against
// the region walked by hand.
struct SteppingCase {
    const char *name;
    uint16_t roiW, roiH, bw, bh, incX, incY;
    uint32_t roiOffset;
    uint32_t perRow, rows;  // expected walk
    uint32_t lastW, lastH;
};

std::ostream &operator<<(std::ostream &os, const SteppingCase &c) { return os << c.name; }

class SteppingTest : public AutoIncTest, public ::testing::WithParamInterface<SteppingCase> {};

TEST_P(SteppingTest, EachTriggerCopiesTheNextBlock)
{
    const SteppingCase &c = GetParam();
    // The external pitch of 200 is wider than every region plus offset in the table, and 120 lines
    // cover the tallest walk.
    constexpr uint16_t kPitch = 200;
    constexpr uint16_t kLocPitch = 64;
    std::vector<uint8_t> ext(kPitch * 120);
    for (size_t i = 0; i < ext.size(); ++i) {
        // The i / kPitch term makes the same column differ from line to line, so a block read from
        // the wrong line fails the comparison.
        ext[i] = static_cast<uint8_t>(i * 31 + i / kPitch);
    }
    // 72 lines of the local pitch are compared; the extra 64 bytes are tail space.
    std::vector<uint8_t> loc(kLocPitch * 72 + 64);
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_IN, 1, 0);
    p.transfers[0] =
        transferProp(c.roiW, c.roiH, c.bw, c.bh, c.incX, c.incY, ext.data(), kPitch, loc.data(), kLocPitch);
    p.transfers[0].roiOffset = c.roiOffset;
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_IN), 0);
    for (uint32_t r = 0; r < c.rows; ++r) {
        for (uint32_t col = 0; col < c.perRow; ++col) {
            // Refilled before every trigger, so any byte outside the current block that is not a
            // sentinel shows a stray write.
            std::fill(loc.begin(), loc.end(), kSentinel);
            ASSERT_EQ(XFER_autoIncTriggerIn(&ctx), 0);
            // Only the last column and last row use the short sizes; for 100x70 in 32x32 blocks,
            // column 3 is 4 wide and row 2 is 6 high.
            const uint32_t w = col + 1 == c.perRow ? c.lastW : c.bw;
            const uint32_t h = r + 1 == c.rows ? c.lastH : c.bh;
            // The block's first external byte, by hand: with offset 3*200+5 = 605, block row 1,
            // column 1 starts at 605 + 32*200 + 32 = 7037.
            const size_t origin = c.roiOffset + size_t(r) * c.incY * kPitch + size_t(col) * c.incX;
            for (uint32_t y = 0; y < 72; ++y) {
                for (uint32_t x = 0; x < kLocPitch; ++x) {
                    // The check runs before XFER_autoIncWaitIn, so the test expects the copy to be
                    // complete when the trigger returns.
                    const uint8_t want = (y < h && x < w) ? ext[origin + size_t(y) * kPitch + x] : kSentinel;
                    ASSERT_EQ(loc[y * kLocPitch + x], want)
                        << "block row " << r << ", column " << col << ", line " << y << ", byte " << x << ", " << c;
                }
            }
            ASSERT_EQ(XFER_autoIncWaitIn(&ctx), 0);
        }
    }
    // After the last block row the trigger copies nothing.
    std::fill(loc.begin(), loc.end(), kSentinel);
    // The trigger still returns 0 once the walk is past its last block row.
    EXPECT_EQ(XFER_autoIncTriggerIn(&ctx), 0);
    for (size_t i = 0; i < loc.size(); ++i) {
        ASSERT_EQ(loc[i], kSentinel) << "byte " << i << " written after the last block, " << c;
    }
}

// With incY 0 the origin never moves down, so both block rows are read from the top of the region.
// In the last row, 199 = 15*13 + 4 leaves a 16th block 4 wide.
const SteppingCase kSteppingCases[] = {
    {"100x70 in 32x32 blocks", 100, 70, 32, 32, 32, 32, 0, 4, 3, 4, 6},
    {"region divides the block, with an offset", 64, 64, 32, 32, 32, 32, 3 * 200 + 5, 2, 2, 32, 32},
    {"zero steps read the first row twice", 64, 64, 32, 32, 0, 0, 0, 1, 2, 64, 32},
    {"overlapping blocks", 100, 50, 40, 20, 32, 16, 0, 3, 3, 36, 18},
    {"one column, several rows", 17, 70, 17, 16, 17, 16, 0, 1, 5, 17, 6},
    {"one row of odd blocks", 199, 9, 13, 9, 13, 9, 0, 16, 1, 4, 9},
};

INSTANTIATE_TEST_SUITE_P(Table, SteppingTest, ::testing::ValuesIn(kSteppingCases));

// The outbound trigger's report in the layers' block loop.
struct TriggerCase {
    uint16_t roiW, roiH, bw, bh;
    int total;
};

class TriggerReportTest : public AutoIncTest, public ::testing::WithParamInterface<TriggerCase> {};

// Runs an outbound-only context (inCount 0) by itself and records what each XFER_autoIncTriggerOut
// returns until one reports 1, with a guard of 1000 calls.
TEST_P(TriggerReportTest, ReportsTheLastButOneBlock)
{
    const TriggerCase &c = GetParam();
    static uint8_t ext[64 * 64];
    static uint8_t loc[64 * 64];
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_BOTH, 0, 1);
    // Steps equal the block size, so blocks tile the region without overlap.
    p.transfers[0] = transferProp(c.roiW, c.roiH, c.bw, c.bh, c.bw, c.bh, ext, 64, loc, 64);
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_BOTH), 0);
    ASSERT_EQ(ctx.totalBlocks, c.total);
    std::vector<int> results;
    for (int guard = 0; guard < 1000; ++guard) {
        const int last = XFER_autoIncTriggerOut(&ctx);
        results.push_back(last);
        XFER_autoIncWaitOut(&ctx);
        if (last == 1) {
            break;
        }
    }
    // Iteration k reports block k - 1: 0 until the last-but-one block.
    ASSERT_EQ(static_cast<int>(results.size()), c.total) << "total " << c.total;
    for (int k = 0; k < c.total; ++k) {
        // Only the final iteration, k = total - 1, may return 1; for total 4 the expected sequence
        // is 0, 0, 0, 1, and for total 1 a single 1.
        EXPECT_EQ(results[k], k - 1 >= c.total - 2 ? 1 : 0) << "iteration " << k << ", total " << c.total;
    }
    // The trigger the layers make after their loop, which moves the last block, also reports 1.
    EXPECT_EQ(XFER_autoIncTriggerOut(&ctx), 1) << "the last block, total " << c.total;
}

INSTANTIATE_TEST_SUITE_P(Table, TriggerReportTest,
                         ::testing::Values(TriggerCase{32, 32, 32, 32, 1}, TriggerCase{64, 32, 32, 32, 2},
                                           TriggerCase{64, 64, 32, 32, 4}, TriggerCase{64, 48, 16, 16, 12},
                                           TriggerCase{7, 1, 1, 1, 7}));

// The layers' block loop over a bordered feature map: blocks in, a kernel on the local buffer,
// blocks out. The output's border must survive and every valid element arrive exactly once.
struct LoopCase {
    const char *name;
    uint16_t w, h, bw, bh;
};

std::ostream &operator<<(std::ostream &os, const LoopCase &c)
{
    return os << c.name << " (" << c.w << "x" << c.h << ", blocks " << c.bw << "x" << c.bh << ")";
}

class BlockLoopTest : public AutoIncTest, public ::testing::WithParamInterface<LoopCase> {};

// The inbound context finds the valid area through roiOffset = origin. The outbound one instead
// has its external address moved to out + origin. Both must land on the same elements of a map
// with a 4-element border.
TEST_P(BlockLoopTest, MovesEveryBlockAndKeepsTheBorder)
{
    const LoopCase &c = GetParam();
    constexpr int kBorder = 4;
    const int pitch = c.w + 2 * kBorder;
    const int lines = c.h + 2 * kBorder;
    std::vector<uint8_t> in(size_t(pitch) * lines);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = static_cast<uint8_t>(i * 7 + 11);
    }
    std::vector<uint8_t> out(in.size(), kSentinel);
    // Local buffers of 32 x 32 with a sentinel tail.
    std::vector<uint8_t> locIn(32 * 32 + 64, kSentinel);
    std::vector<uint8_t> locOut(32 * 32 + 64, kSentinel);
    // For the 64x64 case the pitch is 72, so origin = 4*72 + 4 = 292.
    const size_t origin = size_t(kBorder) * pitch + kBorder;

    XFER_AutoIncContext inCtx;
    XFER_AutoIncContext outCtx;
    XFER_AutoIncInitParams pi = initParams(XFER_TYPE_IN, 1, 0);
    pi.transfers[0] = transferProp(c.w, c.h, c.bw, c.bh, c.bw, c.bh, in.data(), static_cast<uint16_t>(pitch),
                           locIn.data(), 32);
    pi.transfers[0].roiOffset = static_cast<uint32_t>(origin);
    XFER_AutoIncInitParams po = initParams(XFER_TYPE_BOTH, 0, 1);
    po.transfers[0] = transferProp(c.w, c.h, c.bw, c.bh, c.bw, c.bh, out.data() + origin, static_cast<uint16_t>(pitch),
                           locOut.data(), 32);
    ASSERT_EQ(XFER_autoIncInit(&inCtx, &pi), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&inCtx, XFER_TYPE_IN), 0);
    ASSERT_EQ(XFER_autoIncInit(&outCtx, &po), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&outCtx, XFER_TYPE_BOTH), 0);

    int iterations = 0;
    int last = 0;
    // The order follows the layers' loop: the outbound trigger comes first and moves the previous
    // iteration's result, since the walk starts at column -1. Then the inbound trigger fetches the
    // next block, the kernel runs, and both waits follow. The loop ends on the iteration whose
    // outbound trigger reports 1, which is the last-but-one block.
    do {
        last = XFER_autoIncTriggerOut(&outCtx);
        XFER_autoIncTriggerIn(&inCtx);
        // The kernel covers the whole 32x32 local buffer whatever the block size; bytes beyond a
        // short block never reach the valid area of out.
        for (int i = 0; i < 32 * 32; ++i) {
            locOut[i] = static_cast<uint8_t>(locIn[i] ^ 0x5A);
        }
        XFER_autoIncWaitIn(&inCtx);
        XFER_autoIncWaitOut(&outCtx);
        ++iterations;
    } while (last != 1 && iterations < 10000);
    // The final trigger/wait moves the last block, which the loop produced but did not send out.
    XFER_autoIncTriggerOut(&outCtx);
    XFER_autoIncWaitOut(&outCtx);

    // Rounded-up block counts: 100x70 in 32x32 blocks gives 4*3 = 12 iterations.
    const int blocks = ((c.w + c.bw - 1) / c.bw) * ((c.h + c.bh - 1) / c.bh);
    EXPECT_EQ(iterations, blocks) << c;
    for (int y = 0; y < lines; ++y) {
        for (int x = 0; x < pitch; ++x) {
            const bool valid = y >= kBorder && y < kBorder + c.h && x >= kBorder && x < kBorder + c.w;
            const size_t i = size_t(y) * pitch + x;
            // Border bytes must still hold the sentinel, so outbound writes stay within each
            // block's extent.
            const uint8_t want = valid ? static_cast<uint8_t>(in[i] ^ 0x5A) : kSentinel;
            ASSERT_EQ(out[i], want) << "line " << y << ", column " << x << ", " << c;
        }
    }
    // Blocks are at most 32x32 at local pitch 32, so the inbound side must never write past byte
    // 1024.
    for (size_t i = 32 * 32; i < locIn.size(); ++i) {
        ASSERT_EQ(locIn[i], kSentinel) << "local input tail byte " << i << ", " << c;
    }
}

const LoopCase kLoopCases[] = {
    {"divides", 64, 64, 32, 32},
    {"does not divide", 100, 70, 32, 32},
    {"smaller than a block", 5, 3, 5, 3},
    {"one element", 1, 1, 1, 1},
    {"odd blocks", 33, 17, 16, 8},
    {"one column of blocks", 17, 40, 17, 16},
    {"many blocks", 90, 45, 8, 4},
};

INSTANTIATE_TEST_SUITE_P(Table, BlockLoopTest, ::testing::ValuesIn(kLoopCases));

// Both inbound records share one walk, so each trigger copies the same block position from a and
// from b.
TEST_F(AutoIncTest, TwoInboundTransfersMoveTogether)
{
    std::vector<uint8_t> a(64 * 64), b(64 * 64);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(255 - i);
    }
    std::vector<uint8_t> la(32 * 32, kSentinel), lb(32 * 32, kSentinel);
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_IN, 2, 0);
    p.transfers[0] = transferProp(64, 64, 32, 32, 32, 32, a.data(), 64, la.data(), 32);
    p.transfers[1] = transferProp(64, 64, 32, 32, 32, 32, b.data(), 64, lb.data(), 32);
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_IN), 0);
    // One channel and one code per transfer: bits 0 and 1.
    EXPECT_EQ(ctx.inChannelMask, 0x3u);
    EXPECT_EQ(ctx.inCodeMask, 0x3u);
    EXPECT_EQ(ctx.inFirstSlot, 0);
    // Second block of the first row.
    XFER_autoIncTriggerIn(&ctx);
    XFER_autoIncWaitIn(&ctx);
    XFER_autoIncTriggerIn(&ctx);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            ASSERT_EQ(la[y * 32 + x], a[y * 64 + 32 + x]) << "line " << y << ", column " << x;
            ASSERT_EQ(lb[y * 32 + x], b[y * 64 + 32 + x]) << "line " << y << ", column " << x;
        }
    }
}

// Configures one inbound record (first slot 0) and one outbound record (slot 1) with different
// internal steps, then reads back the parameter sets written for each.
TEST_F(AutoIncTest, ConfigureWritesTheParameterSets)
{
    static uint8_t ext[4096];
    static uint8_t loc[4096];
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_BOTH, 1, 1);
    p.transfers[0] = transferProp(100, 70, 32, 32, 32, 32, ext, 128, loc, 32);
    p.transfers[0].roiOffset = 260;
    p.transfers[0].intBlockIncX = 8;
    p.transfers[1] = transferProp(100, 70, 32, 32, 32, 32, ext, 128, loc, 32);
    p.transfers[1].intBlockIncX = 4;
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_BOTH), 0);
    EXPECT_EQ(ctx.inFirstSlot, 0);
    EXPECT_EQ(ctx.outFirstSlot, 1);
    const XFER_SlotTable *s = XFER_slotTable();
    const XFER_ParamSet *in = s->set[0];
    const XFER_ParamSet *out = s->set[1];
    // The two sets' first words differ only in the slot index placed at bit 12.
    EXPECT_EQ(in->word[0], (0u << 12) | 0x300004u);
    EXPECT_EQ(out->word[0], (1u << 12) | 0x300004u);
    EXPECT_EQ(in->word[2], (32u << 16) | 32u);
    // In word 4 the external stride 128 is the low half inbound and the high half outbound, so the
    // low half follows the source and the high half the destination.
    EXPECT_EQ(in->word[4], (32u << 16) | 128u);
    EXPECT_EQ(out->word[4], (128u << 16) | 32u);
    EXPECT_EQ(in->word[5] & 0xFFFFu, 0xFFFFu);
    // Word 6 pairs the steps the same way: inbound the external step 32 is low and the internal
    // step 8 high, outbound the internal step 4 is low and the external 32 high.
    EXPECT_EQ(in->word[6], (8u << 16) | 32u);
    EXPECT_EQ(out->word[6], (32u << 16) | 4u);
    EXPECT_EQ(in->word[7], 5u);
    // roiOffset is applied to the external side only, ext + 260, and the outbound set swaps source
    // and destination.
    EXPECT_EQ(XFER_paramSetSrc(in), ext + 260);
    EXPECT_EQ(XFER_paramSetDst(in), loc);
    EXPECT_EQ(XFER_paramSetSrc(out), loc);
    EXPECT_EQ(XFER_paramSetDst(out), ext);
    EXPECT_EQ(ctx.outChannelMask, 0x2u);
    EXPECT_EQ(ctx.outCodeMask, 0x2u);
    // DMA channels 0 and 1 map their sets.
    EXPECT_EQ(XFER_controllerBlock()->regs[0x100 / 4], 0u);
    EXPECT_EQ(XFER_controllerBlock()->regs[0x104 / 4], 32u);
}

// a is all 1 and b all 2, so loc[0] after each trigger shows which source the block came from.
TEST_F(AutoIncTest, UpdatedAddressTakesEffectAtTheNextBlockRow)
{
    std::vector<uint8_t> a(64 * 64, 1), b(64 * 64, 2);
    std::vector<uint8_t> loc(32 * 32, 0);
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_IN, 1, 0);
    p.transfers[0] = transferProp(64, 64, 32, 32, 32, 32, a.data(), 64, loc.data(), 32);
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_IN), 0);
    XFER_autoIncTriggerIn(&ctx);
    XFER_autoIncWaitIn(&ctx);
    XFER_AutoIncUpdateParams u;
    std::memset(&u, 0, sizeof(u));
    u.transferType = XFER_TYPE_IN;
    u.updateMask = XFER_UPD_EXT_ADDRESS;
    u.transfers[0].extAddress = b.data();
    // Set only to show that a field outside updateMask is ignored.
    u.transfers[0].roiWidth = 7;  // not in the mask: stays
    ASSERT_EQ(XFER_autoIncUpdate(&ctx, &u), 0);
    EXPECT_EQ(ctx.transfers[0].roiWidth, 64);
    EXPECT_EQ(ctx.transfers[0].extAddress, b.data());
    // The walk is still inside block row 0, so this block keeps the old address.
    XFER_autoIncTriggerIn(&ctx);  // block (0, 1): still from a
    EXPECT_EQ(loc[0], 1);
    XFER_autoIncWaitIn(&ctx);
    XFER_autoIncTriggerIn(&ctx);  // block (1, 0): from b
    EXPECT_EQ(loc[0], 2);
    // An invalid type and either null pointer make the update return -1.
    u.transferType = 3;
    EXPECT_EQ(XFER_autoIncUpdate(&ctx, &u), -1);
    EXPECT_EQ(XFER_autoIncUpdate(nullptr, &u), -1);
    EXPECT_EQ(XFER_autoIncUpdate(&ctx, nullptr), -1);
}

// Needs no configure: the update only edits the stored records.
TEST_F(AutoIncTest, UpdateMaskSelectsFields)
{
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_BOTH, 1, 1);
    p.transfers[0] = transferProp(10, 10, 5, 5, 5, 5, nullptr, 10, nullptr, 5);
    p.transfers[1] = transferProp(20, 20, 5, 5, 5, 5, nullptr, 20, nullptr, 5);
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    XFER_AutoIncUpdateParams u;
    // Filling with 0xEE gives every unselected field a value that would show if the update copied
    // it.
    std::memset(&u, 0xEE, sizeof(u));
    // An outbound update's transfers[0] goes to ctx.transfers[1], the first record after the one
    // inbound record.
    u.transferType = XFER_TYPE_OUT;
    u.updateMask = XFER_UPD_ROI_HEIGHT | XFER_UPD_INT_STRIDE | XFER_UPD_QUEUE;
    u.transfers[0].roiHeight = 99;
    u.transfers[0].intStride = 77;
    u.transfers[0].queue = 1;
    ASSERT_EQ(XFER_autoIncUpdate(&ctx, &u), 0);
    // Only the outbound record changes, and only the selected fields.
    EXPECT_EQ(ctx.transfers[0].roiHeight, 10);
    EXPECT_EQ(ctx.transfers[1].roiHeight, 99);
    EXPECT_EQ(ctx.transfers[1].intStride, 77);
    EXPECT_EQ(ctx.transfers[1].queue, 1);
    EXPECT_EQ(ctx.transfers[1].roiWidth, 20);
    EXPECT_EQ(ctx.transfers[1].extStride, 20);
}

TEST_F(AutoIncTest, InitChecksItsArguments)
{
    XFER_AutoIncContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_IN, 1, 0);
    // Null pointers and type 3 are refused; counts of 9 in and 8 out are refused while 8 and 8 are
    // accepted, and 17 inbound records are refused.
    EXPECT_EQ(XFER_autoIncInit(nullptr, &p), -1);
    EXPECT_EQ(XFER_autoIncInit(&ctx, nullptr), -1);
    p.transferType = 3;
    EXPECT_EQ(XFER_autoIncInit(&ctx, &p), -1);
    p = initParams(XFER_TYPE_BOTH, 9, 8);
    EXPECT_EQ(XFER_autoIncInit(&ctx, &p), -1);
    p = initParams(XFER_TYPE_BOTH, 8, 8);
    EXPECT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    p = initParams(XFER_TYPE_IN, 17, 0);
    EXPECT_EQ(XFER_autoIncInit(&ctx, &p), -1);
    // Outbound records go after the inbound ones, which stay.
    p = initParams(XFER_TYPE_IN, 2, 0);
    p.transfers[0].roiWidth = 1;
    p.transfers[1].roiWidth = 2;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    // An outbound-only init writes its record at index inCount, here 2, and keeps the inbound
    // records and count from the earlier call.
    p = initParams(XFER_TYPE_OUT, 0, 1);
    p.transfers[0].roiWidth = 3;
    p.transfers[0].reserved = 0xDEAD;
    ctx.transfers[2].reserved = 0;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    EXPECT_EQ(ctx.inCount, 2);
    EXPECT_EQ(ctx.outCount, 1);
    EXPECT_EQ(ctx.transfers[0].roiWidth, 1);
    EXPECT_EQ(ctx.transfers[1].roiWidth, 2);
    EXPECT_EQ(ctx.transfers[2].roiWidth, 3);
    // reserved was preset to 0 and stays 0 although the params carry 0xDEAD, so that field is not
    // taken from the params.
    EXPECT_EQ(ctx.transfers[2].reserved, 0u);
    p = initParams(XFER_TYPE_OUT, 0, 15);
    EXPECT_EQ(XFER_autoIncInit(&ctx, &p), -1);
    // Type 3 is refused by type checks and configure as by init.
    EXPECT_EQ(XFER_autoIncCheckType(&ctx, 2), 0);
    EXPECT_EQ(XFER_autoIncCheckType(&ctx, 3), -1);
    EXPECT_EQ(XFER_autoIncConfigure(&ctx, 3), -1);
    EXPECT_EQ(XFER_autoIncConfigure(nullptr, 0), -1);
}

// Inbound transfer 1 has 96 / 32 = 3 blocks per row against the context's 4, so configure fails.
TEST_F(AutoIncTest, MismatchedBlockCountsFailConfigure)
{
    static uint8_t ext[8192];
    static uint8_t loc[8192];
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_BOTH, 2, 1);
    p.transfers[0] = transferProp(100, 70, 32, 32, 32, 32, ext, 128, loc, 32);
    p.transfers[1] = transferProp(96, 70, 32, 32, 32, 32, ext, 128, loc, 32);  // 3 blocks per row
    p.transfers[2] = transferProp(100, 70, 32, 32, 32, 32, ext, 128, loc, 32);
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    EXPECT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_BOTH), -1);
    // The outbound transfer was still set up.
    EXPECT_NE(ctx.outChannelMask, 0u);
    EXPECT_EQ(ctx.lastBlockWidth[2], 4);

    // The reset releases what the failed configure claimed before the context is reused.
    XFER_globalReset();
    p = initParams(XFER_TYPE_IN, 2, 0);
    p.transfers[0] = transferProp(100, 70, 32, 32, 32, 32, ext, 128, loc, 32);
    p.transfers[1] = transferProp(100, 40, 32, 32, 32, 32, ext, 128, loc, 32);  // 2 block rows
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    EXPECT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_IN), -1);

    // A zero step takes the context's count.
    XFER_globalReset();
    // With a zero X step this record takes the context's block count from transfer 0, and its last
    // block spans the whole width of 50.
    p.transfers[1] = transferProp(50, 70, 32, 32, 0, 32, ext, 128, loc, 32);
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    EXPECT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_IN), 0);
    EXPECT_EQ(ctx.lastBlockWidth[1], 50);
}

// 8 inbound and 7 outbound transfers use every free code; 8 and 8 need a 16th, which fails
// configure. All 16 records are filled so the second init finds valid ones.
TEST_F(AutoIncTest, AllocationLimitsOfOneContext)
{
    static uint8_t ext[64];
    static uint8_t loc[64];
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_BOTH, 8, 7);
    for (int t = 0; t < 16; ++t) {
        p.transfers[t] = transferProp(8, 8, 8, 8, 8, 8, ext, 8, loc, 8);
    }
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    EXPECT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_BOTH), 0);  // 15 transfers: every free code
    XFER_globalReset();
    p = initParams(XFER_TYPE_BOTH, 8, 8);
    for (int t = 0; t < 16; ++t) {
        p.transfers[t] = transferProp(8, 8, 8, 8, 8, 8, ext, 8, loc, 8);
    }
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    EXPECT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_BOTH), -1);  // the 16th finds no code
}

TEST_F(AutoIncTest, DeconfigureReturnsWhatConfigureTook)
{
    std::vector<uint8_t> ext(64 * 64), loc(32 * 32);
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_BOTH, 2, 1);
    for (int t = 0; t < 3; ++t) {
        p.transfers[t] = transferProp(64, 64, 32, 32, 32, 32, ext.data(), 64, loc.data(), 32);
    }
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_BOTH), 0);
    // A second context takes the next resources.
    XFER_AutoIncContext other;
    XFER_AutoIncInitParams q = initParams(XFER_TYPE_IN, 1, 0);
    q.transfers[0] = p.transfers[0];
    ASSERT_EQ(XFER_autoIncInit(&other, &q), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&other, XFER_TYPE_IN), 0);
    EXPECT_EQ(other.inFirstSlot, 3);

    XFER_autoIncTriggerIn(&ctx);
    XFER_autoIncWaitIn(&ctx);
    // Deconfiguring the inbound side frees ctx's inbound channels, code and set, resets the whole
    // walk (outBlockCol back to -1), and leaves the outbound channel 2 in place.
    ASSERT_EQ(XFER_autoIncDeconfigure(&ctx, XFER_TYPE_IN), 0);
    EXPECT_EQ(ctx.inBlockCol, 0);
    EXPECT_EQ(ctx.outBlockCol, -1);
    const XFER_AllocTable *t = XFER_allocTable();
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 0], 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 1], 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 2], 1);
    EXPECT_EQ(t->inUse[XFER_ALLOC_CODE + 0], 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_SET + 1], 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_SET + 2], 1);
    EXPECT_EQ(XFER_slotTable()->channel[0], XFER_SLOT_FREE);
    EXPECT_EQ(XFER_slotTable()->channel[2], 2);
    // Deconfiguring again frees nothing of the other context's.
    ASSERT_EQ(XFER_autoIncDeconfigure(&ctx, XFER_TYPE_BOTH), 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 2], 0);
    ASSERT_EQ(XFER_autoIncDeconfigure(&ctx, XFER_TYPE_BOTH), 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 3], 1);
    EXPECT_EQ(XFER_slotTable()->channel[3], 3);
    EXPECT_EQ(XFER_autoIncDeconfigure(&ctx, 3), -1);

    // The freed resources serve a new configure.
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_BOTH), 0);
    EXPECT_EQ(ctx.inFirstSlot, 0);
    EXPECT_EQ(ctx.outFirstSlot, 2);
}

TEST_F(AutoIncTest, WalkStartsOverAfterTheLastOutboundBlock)
{
    std::vector<uint8_t> ext(64 * 64), loc(32 * 32);
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_BOTH, 0, 1);
    // Two blocks, so three trigger/wait pairs match one layer loop plus its closing trigger;
    // afterwards the walk sits at column 0, row 0 rather than -1.
    p.transfers[0] = transferProp(64, 32, 32, 32, 32, 32, ext.data(), 64, loc.data(), 32);
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_BOTH), 0);
    for (int i = 0; i < 3; ++i) {
        XFER_autoIncTriggerOut(&ctx);
        XFER_autoIncWaitOut(&ctx);
    }
    EXPECT_EQ(ctx.outBlockCol, 0);
    EXPECT_EQ(ctx.outBlockRow, 0);
    EXPECT_EQ(ctx.inBlockRow, 0);
    EXPECT_EQ(XFER_autoIncContextSize(), sizeof(XFER_AutoIncContext));
}

// A configured context pointed at a second region after part or all of a walk over the first: the second walk
// moves every block of the new region (blocks laid side by side in the new local buffer) and writes nothing more
// to the first local buffer.
struct RepointCase {
    const char *name;
    uint16_t w, h, bw, bh;
    uint32_t roiOffset;
    uint32_t blocksBefore;  // trigger-and-wait pairs on the first region before the repoint
};

std::ostream &operator<<(std::ostream &os, const RepointCase &c)
{
    return os << c.name << " (" << c.w << "x" << c.h << ", blocks " << c.bw << "x" << c.bh << ", offset "
              << c.roiOffset << ", " << c.blocksBefore << " blocks before)";
}

class RepointTest : public AutoIncTest, public ::testing::WithParamInterface<RepointCase> {};

// Internal steps equal the block size, so each block lands at its own position in locB and the
// finished walk reproduces the region there. blocksBefore sets how far the first walk got.
TEST_P(RepointTest, NextWalkMovesTheNewRegionWhole)
{
    const RepointCase &c = GetParam();
    constexpr uint16_t kPitch = 128;
    // Columns and lines past the region in locB must keep their sentinels.
    constexpr uint16_t kLocPitch = 112;  // wider than every region: the columns past it keep their sentinels
    constexpr uint32_t kLocLines = 72;
    std::vector<uint8_t> a(kPitch * 80), b(kPitch * 80);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(i * 13 + 1);
        b[i] = static_cast<uint8_t>(i * 7 + i / kPitch + 100);
    }
    std::vector<uint8_t> locA(kLocPitch * kLocLines, kSentinel), locB(kLocPitch * kLocLines, kSentinel);
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_IN, 1, 0);
    p.transfers[0] = transferProp(c.w, c.h, c.bw, c.bh, c.bw, c.bh, a.data(), kPitch, locA.data(), kLocPitch);
    p.transfers[0].roiOffset = c.roiOffset;
    p.transfers[0].intBlockIncX = c.bw;
    p.transfers[0].intBlockIncY = c.bh;
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_IN), 0);
    for (uint32_t k = 0; k < c.blocksBefore; ++k) {
        XFER_autoIncTriggerIn(&ctx);
        XFER_autoIncWaitIn(&ctx);
    }
    // Snapshot used to show that no later trigger writes to locA.
    const std::vector<uint8_t> locAThen = locA;

    ASSERT_EQ(XFER_autoIncRepoint(&ctx, 0, b.data(), locB.data()), 0);
    const uint32_t blocks = ((c.w + c.bw - 1u) / c.bw) * ((c.h + c.bh - 1u) / c.bh);
    // blocks + 1 triggers: the extra one must find no block and copy nothing.
    for (uint32_t k = 0; k <= blocks; ++k) {  // one trigger more, which finds no block left
        XFER_autoIncTriggerIn(&ctx);
        XFER_autoIncWaitIn(&ctx);
    }
    for (uint32_t y = 0; y < kLocLines; ++y) {
        for (uint32_t x = 0; x < kLocPitch; ++x) {
            const uint8_t want = (y < c.h && x < c.w) ? b[c.roiOffset + size_t(y) * kPitch + x] : kSentinel;
            ASSERT_EQ(locB[y * kLocPitch + x], want) << "line " << y << ", column " << x << ", " << c;
        }
    }
    EXPECT_EQ(locA, locAThen) << "the first local buffer was written after the repoint, " << c;
}

// Offsets such as 3*128 + 2 start the region 3 lines and 2 bytes into the source. 13 blocks before
// covers a 12-block walk plus its extra trigger.
const RepointCase kRepointCases[] = {
    {"whole walk, partial last blocks", 100, 70, 32, 32, 0, 13},
    {"whole walk and its extra trigger", 64, 64, 32, 32, 130, 5},
    {"stopped inside a block row", 100, 70, 32, 32, 3 * 128 + 2, 2},
    {"stopped at the start of a block row", 100, 70, 32, 32, 0, 4},
    {"never triggered", 33, 17, 16, 8, 0, 0},
    {"one block", 5, 3, 5, 3, 9, 1},
    {"one column of blocks", 17, 40, 17, 16, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Table, RepointTest, ::testing::ValuesIn(kRepointCases));

// The layers' block loop run twice on one configuration: the outbound context's walk, which started over at
// column 0 after its last block, starts from before the first block again once repointed.
TEST_F(AutoIncTest, RepointedBlockLoopMovesASecondImage)
{
    // 70 / 32 gives 3 block columns and 40 / 32 gives 2 block rows, the last 8 high; columns 70 to
    // 79 of each pitch-80 line are never in the region.
    constexpr uint16_t kW = 70, kH = 40, kPitch = 80;
    std::vector<uint8_t> in1(kPitch * kH), in2(kPitch * kH);
    for (size_t i = 0; i < in1.size(); ++i) {
        in1[i] = static_cast<uint8_t>(i * 5 + 3);
        in2[i] = static_cast<uint8_t>(i * 11 + 200);
    }
    std::vector<uint8_t> out1(in1.size(), kSentinel), out2(in1.size(), kSentinel);
    std::vector<uint8_t> locIn(32 * 32, kSentinel), locOut(32 * 32, kSentinel);
    XFER_AutoIncInitParams pi = initParams(XFER_TYPE_IN, 1, 0);
    pi.transfers[0] = transferProp(kW, kH, 32, 32, 32, 32, in1.data(), kPitch, locIn.data(), 32);
    XFER_AutoIncInitParams po = initParams(XFER_TYPE_BOTH, 0, 1);
    po.transfers[0] = transferProp(kW, kH, 32, 32, 32, 32, out1.data(), kPitch, locOut.data(), 32);
    XFER_AutoIncContext inCtx;
    XFER_AutoIncContext outCtx;
    ASSERT_EQ(XFER_autoIncInit(&inCtx, &pi), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&inCtx, XFER_TYPE_IN), 0);
    ASSERT_EQ(XFER_autoIncInit(&outCtx, &po), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&outCtx, XFER_TYPE_BOTH), 0);
    // Same loop shape as BlockLoopTest, with bitwise NOT as the kernel and a guard of 1000
    // iterations.
    auto runLoop = [&] {
        int last = 0;
        int iterations = 0;
        do {
            last = XFER_autoIncTriggerOut(&outCtx);
            XFER_autoIncTriggerIn(&inCtx);
            for (int i = 0; i < 32 * 32; ++i) {
                locOut[i] = static_cast<uint8_t>(~locIn[i]);
            }
            XFER_autoIncWaitIn(&inCtx);
            XFER_autoIncWaitOut(&outCtx);
        } while (last != 1 && ++iterations < 1000);
        XFER_autoIncTriggerOut(&outCtx);
        XFER_autoIncWaitOut(&outCtx);
    };
    runLoop();
    const std::vector<uint8_t> out1Then = out1;
    ASSERT_EQ(XFER_autoIncRepoint(&inCtx, 0, in2.data(), locIn.data()), 0);
    ASSERT_EQ(XFER_autoIncRepoint(&outCtx, 0, out2.data(), locOut.data()), 0);
    // Repointing moves the outbound walk back to column -1, before the first block, instead of the
    // column 0 where the first loop left it.
    EXPECT_EQ(outCtx.outBlockCol, -1);
    runLoop();
    for (uint32_t y = 0; y < kH; ++y) {
        for (uint32_t x = 0; x < kPitch; ++x) {
            const size_t i = size_t(y) * kPitch + x;
            const uint8_t want = x < kW ? static_cast<uint8_t>(~in2[i]) : kSentinel;
            ASSERT_EQ(out2[i], want) << "line " << y << ", column " << x;
        }
    }
    // The second loop writes only to out2.
    EXPECT_EQ(out1, out1Then) << "the first image was written by the second loop";
}

TEST_F(AutoIncTest, RepointRefusesATransferTheContextLacks)
{
    static uint8_t ext[64];
    static uint8_t loc[64];
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_BOTH, 1, 1);
    p.transfers[0] = transferProp(8, 8, 8, 8, 8, 8, ext, 8, loc, 8);
    p.transfers[1] = transferProp(8, 8, 8, 8, 8, 8, ext, 8, loc, 8);
    XFER_AutoIncContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_BOTH), 0);
    // Index 1 is the outbound record; the two addresses are swapped only to show that each field
    // is stored as given.
    EXPECT_EQ(XFER_autoIncRepoint(&ctx, 1, loc, ext), 0);
    EXPECT_EQ(ctx.transfers[1].extAddress, loc);
    EXPECT_EQ(ctx.transfers[1].intAddress, ext);
    // Index 2 lies past inCount + outCount = 2, so repoint refuses it and record 2 keeps its zero
    // from the memset.
    EXPECT_EQ(XFER_autoIncRepoint(&ctx, 2, loc, ext), -1);
    EXPECT_EQ(ctx.transfers[2].extAddress, nullptr);
    EXPECT_EQ(XFER_autoIncRepoint(nullptr, 0, loc, ext), -1);
}

TEST_F(AutoIncTest, ContextWithoutBlocksCopiesNothing)
{
    std::vector<uint8_t> ext(64 * 64, 3), loc(64 * 64, kSentinel);
    XFER_AutoIncInitParams p = initParams(XFER_TYPE_IN, 1, 0);
    // A zero block width gives no blocks, so each trigger returns 0 and leaves loc untouched.
    p.transfers[0] = transferProp(64, 64, 0, 32, 32, 32, ext.data(), 64, loc.data(), 64);
    XFER_AutoIncContext ctx;
    ASSERT_EQ(XFER_autoIncInit(&ctx, &p), 0);
    ASSERT_EQ(XFER_autoIncConfigure(&ctx, XFER_TYPE_IN), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(XFER_autoIncTriggerIn(&ctx), 0);
        XFER_autoIncWaitIn(&ctx);
    }
    for (size_t i = 0; i < loc.size(); ++i) {
        ASSERT_EQ(loc[i], kSentinel) << "byte " << i;
    }
}

}  // namespace
