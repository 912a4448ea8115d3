// Ping-pong transfers: two halves taking turns over a region, for rows of an even number of blocks,
// an odd number (the halves trade roles at every row) and one block per row (mode 1).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xfer.h"
#include "xfer_test_prop.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;
// Each local buffer is read as 32 lines of 32 bytes, so every block in the table must be at most
// 32 x 32.
constexpr int kLoc = 32;  // local buffers are 32 x 32

// Blocks side by side outside; local buffers of kLoc-byte lines.
XFER_TransferProp prop(uint16_t roiW, uint16_t roiH, uint16_t bw, uint16_t bh, void *ext, uint16_t extStride,
                       void *loc)
{
    // The outside increments equal the block size, so block column c starts c*bw bytes and block
    // row r starts r*bh lines into the region, with no gap between blocks.
    return transferProp(roiW, roiH, bw, bh, bw, bh, ext, extStride, loc, kLoc);
}

struct PingPongCase {
    const char *name;
    uint16_t w, h, bw, bh;
    uint16_t mode;
};

std::ostream &operator<<(std::ostream &os, const PingPongCase &c)
{
    return os << c.name << " (" << c.w << "x" << c.h << ", blocks " << c.bw << "x" << c.bh << ", mode " << c.mode
              << ")";
}

int ceilDiv(int a, int b) { return (a + b - 1) / b; }

// Both halves initialised with the whole region, then split by the update, then configured.
void setUp(XFER_PingPongContext &ctx, const PingPongCase &c, bool inbound, uint8_t *ext, uint16_t pitch,
           uint8_t *loc0, uint8_t *loc1)
{
    std::memset(&ctx, 0, sizeof(ctx));
    ctx.mode = c.mode;
    uint8_t *loc[2] = {loc0, loc1};
    for (int h = 0; h < 2; ++h) {
        XFER_AutoIncInitParams p;
        std::memset(&p, 0, sizeof(p));
        p.transferType = inbound ? XFER_TYPE_IN : XFER_TYPE_BOTH;
        p.inCount = inbound ? 1 : 0;
        p.outCount = inbound ? 0 : 1;
        p.transfers[0] = prop(c.w, c.h, c.bw, c.bh, ext, pitch, loc[h]);
        ASSERT_EQ(XFER_autoIncInit(&ctx.half[h], &p), 0);
    }
    XFER_AutoIncUpdateParams u;
    std::memset(&u, 0, sizeof(u));
    u.transferType = inbound ? XFER_TYPE_IN : XFER_TYPE_OUT;
    // The update names the width fields, the x increment and the outside address; in the 64-wide,
    // 16-byte-block setup checked further down, this gives each half an x increment of 32 and
    // moves half 1's start 16 bytes in.
    u.updateMask = XFER_UPD_ROI_WIDTH | XFER_UPD_BLOCK_WIDTH | XFER_UPD_EXT_INC_X | XFER_UPD_EXT_ADDRESS;
    u.transfers[0] = prop(c.w, c.h, c.bw, c.bh, ext, pitch, nullptr);
    ASSERT_EQ(XFER_pingPongUpdate(&ctx, &u), 0);
    ASSERT_EQ(XFER_pingPongConfigure(&ctx, inbound ? XFER_TYPE_IN : XFER_TYPE_OUT), 0);
}

class PingPongTest : public ::testing::TestWithParam<PingPongCase> {
protected:
    void SetUp() override { XFER_globalReset(); }
    void TearDown() override { XFER_globalReset(); }
};

TEST_P(PingPongTest, InboundBlocksArriveInOrderAlternatingBuffers)
{
    const PingPongCase &c = GetParam();
    // The pitch and the 8 extra lines leave bytes after each line and below the region that no
    // block is expected to deliver.
    const uint16_t pitch = static_cast<uint16_t>(c.w + 8);
    std::vector<uint8_t> ext(size_t(pitch) * (c.h + 8));
    for (size_t i = 0; i < ext.size(); ++i) {
        ext[i] = static_cast<uint8_t>(i * 5 + i / pitch);
    }
    std::vector<uint8_t> loc[2] = {std::vector<uint8_t>(kLoc * kLoc + 32), std::vector<uint8_t>(kLoc * kLoc + 32)};
    XFER_PingPongContext ctx;
    setUp(ctx, c, true, ext.data(), pitch, loc[0].data(), loc[1].data());
    const int perRow = ceilDiv(c.w, c.bw);
    const int rows = ceilDiv(c.h, c.bh);
    for (int k = 0; k < perRow * rows; ++k) {
        // Both buffers are refilled with the sentinel before every trigger, so the checks can tell
        // which buffer block k reached and that the other was left untouched.
        loc[0].assign(loc[0].size(), kSentinel);
        loc[1].assign(loc[1].size(), kSentinel);
        XFER_pingPongTriggerIn(&ctx);
        const int r = k / perRow;
        const int col = k % perRow;
        // Edge blocks are clipped to the region: in the 60-wide case, column 3 is min(16, 60 - 48)
        // = 12 bytes wide.
        const int bw = std::min<int>(c.bw, c.w - col * c.bw);
        const int bh = std::min<int>(c.bh, c.h - r * c.bh);
        // Block k is expected in buffer k % 2 over the running count, so with 3 blocks per row the
        // first block of row 1 (k = 3) goes to the other buffer than that of row 0.
        const std::vector<uint8_t> &got = loc[k % 2];
        const std::vector<uint8_t> &idle = loc[(k + 1) % 2];
        for (int y = 0; y < kLoc; ++y) {
            for (int x = 0; x < kLoc; ++x) {
                const uint8_t want =
                    (y < bh && x < bw) ? ext[size_t(r * c.bh + y) * pitch + col * c.bw + x] : kSentinel;
                ASSERT_EQ(got[y * kLoc + x], want)
                    << "block " << k << " (row " << r << ", column " << col << "), line " << y << ", byte " << x
                    << ", " << c;
                ASSERT_EQ(idle[y * kLoc + x], kSentinel) << "idle buffer, block " << k << ", " << c;
            }
        }
        // The contents are checked between trigger and wait, so the block must already be in place
        // when the trigger returns.
        XFER_pingPongWaitIn(&ctx);
    }
}

TEST_P(PingPongTest, OutboundBlockLoopWritesEveryBlockOnce)
{
    const PingPongCase &c = GetParam();
    constexpr int kBorder = 4;
    // A 4-byte, 4-line border of sentinels surrounds the region, so any write outside it shows in
    // the final check.
    const uint16_t pitch = static_cast<uint16_t>(c.w + 2 * kBorder);
    const int lines = c.h + 2 * kBorder;
    std::vector<uint8_t> out(size_t(pitch) * lines, kSentinel);
    const size_t origin = size_t(kBorder) * pitch + kBorder;
    std::vector<uint8_t> loc[2] = {std::vector<uint8_t>(kLoc * kLoc), std::vector<uint8_t>(kLoc * kLoc)};
    XFER_PingPongContext ctx;
    setUp(ctx, c, false, out.data() + origin, pitch, loc[0].data(), loc[1].data());
    const int perRow = ceilDiv(c.w, c.bw);
    const int rows = ceilDiv(c.h, c.bh);
    const int total = perRow * rows;
    // The configured context must report one outbound block per block of the region: 40 x 30 in 16
    // x 16 blocks gives 3 x 2 = 6.
    EXPECT_EQ(ctx.outBlockTotal, total) << c;
    // The "kernel" of block k writes its values into the buffer of the half that will move it.
    const auto value = [](int y, int x) { return static_cast<uint8_t>(y * 37 + x * 3 + 1); };
    int k = 0;
    int last = 0;
    do {
        // The loop runs until the trigger returns 1, with 10000 passes as a bound if it never
        // does; k must then equal the block count.
        last = XFER_pingPongTriggerOut(&ctx);
        const int r = k / perRow;
        const int col = k % perRow;
        for (int y = 0; y < kLoc; ++y) {
            for (int x = 0; x < kLoc; ++x) {
                loc[k % 2][y * kLoc + x] = value(r * c.bh + y, col * c.bw + x);
            }
        }
        XFER_pingPongWaitOut(&ctx);
        ++k;
    } while (last != 1 && k < 10000);
    // A further trigger and wait follow the last kernel write, so the block filled in the final
    // pass is also given its transfer before the image is checked.
    XFER_pingPongTriggerOut(&ctx);
    XFER_pingPongWaitOut(&ctx);
    EXPECT_EQ(k, total) << c;
    for (int y = 0; y < lines; ++y) {
        for (int x = 0; x < pitch; ++x) {
            const bool valid = y >= kBorder && y < kBorder + c.h && x >= kBorder && x < kBorder + c.w;
            const uint8_t want = valid ? value(y - kBorder, x - kBorder) : kSentinel;
            ASSERT_EQ(out[size_t(y) * pitch + x], want) << "line " << y << ", column " << x << ", " << c;
        }
    }
}

// 48 / 16 and 40 / 16 give 3 blocks per row, the odd count the mode 3 cases cover; 20 / 20 gives
// the single block per row of mode 1.
const PingPongCase kPingPongCases[] = {
    {"even blocks per row", 64, 64, 16, 32, 0},
    {"even, last block narrower", 60, 40, 16, 16, 0},
    {"odd blocks per row trade halves", 48, 64, 16, 16, 3},
    {"odd, last block narrower", 40, 30, 16, 16, 3},
    {"one block per row, rows alternate", 20, 70, 20, 16, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, PingPongTest, ::testing::ValuesIn(kPingPongCases));

class PingPongApiTest : public ::testing::Test {
protected:
    void SetUp() override { XFER_globalReset(); }
    void TearDown() override { XFER_globalReset(); }
};

TEST_F(PingPongApiTest, ArgumentsAndRelease)
{
    XFER_PingPongContext ctx;
    std::memset(&ctx, 0, sizeof(ctx));
    XFER_AutoIncInitParams ip;
    std::memset(&ip, 0, sizeof(ip));
    EXPECT_EQ(XFER_pingPongInit(&ctx, &ip), -1);
    EXPECT_EQ(XFER_pingPongContextSize(), sizeof(XFER_PingPongContext));

    XFER_AutoIncUpdateParams u;
    std::memset(&u, 0, sizeof(u));
    u.updateMask = XFER_UPD_BLOCK_WIDTH;
    // A block-width or x-increment update alone is refused, the x increment together with the
    // region width is accepted, a height-only update is accepted, and a null context is refused.
    EXPECT_EQ(XFER_pingPongUpdate(&ctx, &u), -1);
    u.updateMask = XFER_UPD_EXT_INC_X;
    EXPECT_EQ(XFER_pingPongUpdate(&ctx, &u), -1);
    u.updateMask = XFER_UPD_EXT_INC_X | XFER_UPD_ROI_WIDTH;
    EXPECT_EQ(XFER_pingPongUpdate(&ctx, &u), 0);
    u.updateMask = XFER_UPD_ROI_HEIGHT;
    EXPECT_EQ(XFER_pingPongUpdate(&ctx, &u), 0);
    EXPECT_EQ(XFER_pingPongUpdate(nullptr, &u), -1);
    // Type 2 passes the check; type 3 is refused by the check, by configure and later by
    // deconfigure.
    EXPECT_EQ(XFER_pingPongCheckType(&ctx, 2), 0);
    EXPECT_EQ(XFER_pingPongCheckType(&ctx, 3), -1);
    EXPECT_EQ(XFER_pingPongConfigure(&ctx, 3), -1);

    static uint8_t ext[64 * 64];
    static uint8_t a[kLoc * kLoc];
    static uint8_t b[kLoc * kLoc];
    const PingPongCase c = {"", 64, 64, 16, 16, 0};
    setUp(ctx, c, true, ext, 64, a, b);
    EXPECT_EQ(ctx.curIn, 0);
    EXPECT_EQ(ctx.curOut, 1);
    // Four 16-byte blocks per 64-byte line are split two per half; each half steps 32 bytes
    // outside and half 1 starts 16 bytes in.
    EXPECT_EQ(ctx.inBlocksPerRow[0], 2);
    EXPECT_EQ(ctx.inBlocksPerRow[1], 2);
    EXPECT_EQ(ctx.half[0].transfers[0].extBlockIncX, 32);
    EXPECT_EQ(ctx.half[1].transfers[0].extAddress, ext + 16);
    const XFER_AllocTable *t = XFER_allocTable();
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 0], 1);
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 1], 1);
    ASSERT_EQ(XFER_pingPongDeconfigure(&ctx, XFER_TYPE_IN), 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 0], 0);
    EXPECT_EQ(t->inUse[XFER_ALLOC_DMA + 1], 0);
    EXPECT_EQ(XFER_pingPongDeconfigure(&ctx, 3), -1);
}

}  // namespace
