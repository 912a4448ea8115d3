// The shared block loop: every block of a bordered feature map computed exactly once, in walk order, with
// its position, and its result moved out to the right place; the output's border survives.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xfer.h"
#include "zarn_blockloop.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr int kBorder = 4;
constexpr int kLocalPitch = 32;

struct LoopCase {
  const char *name;
  uint16_t w, h, bw, bh;
};

std::ostream &operator<<(std::ostream &os, const LoopCase &c) {
  return os << c.name << " (" << c.w << "x" << c.h << ", blocks " << c.bw << "x" << c.bh << ")";
}

XFER_TransferProp region(const LoopCase &c, void *ext, uint16_t extPitch, uint32_t offset, void *loc) {
  XFER_TransferProp p;
  std::memset(&p, 0, sizeof(p));
  p.roiWidth = c.w;
  p.roiHeight = c.h;
  p.blockWidth = c.bw;
  p.blockHeight = c.bh;
  p.extBlockIncX = c.bw;
  p.extBlockIncY = c.bh;
  p.roiOffset = offset;
  p.extAddress = ext;
  p.intAddress = loc;
  p.extStride = extPitch;
  p.intStride = kLocalPitch;
  return p;
}

class BlockLoopHelperTest : public ::testing::TestWithParam<LoopCase> {
 protected:
  void SetUp() override { XFER_globalReset(); }
  void TearDown() override { XFER_globalReset(); }
};

TEST_P(BlockLoopHelperTest, ComputesEveryBlockOnceInWalkOrder) {
  const LoopCase &c = GetParam();
  const int pitch = c.w + 2 * kBorder;
  const int lines = c.h + 2 * kBorder;
  std::vector<uint8_t> in(size_t(pitch) * lines);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 11);
  std::vector<uint8_t> out(in.size(), kSentinel);
  std::vector<uint8_t> locIn(kLocalPitch * 32, kSentinel), locOut(kLocalPitch * 32, kSentinel);
  const uint32_t origin = static_cast<uint32_t>(kBorder * pitch + kBorder);

  XFER_AutoIncInitParams pi;
  std::memset(&pi, 0, sizeof(pi));
  pi.transferType = XFER_TYPE_IN;
  pi.inCount = 1;
  pi.transfers[0] = region(c, in.data(), static_cast<uint16_t>(pitch), origin, locIn.data());
  XFER_AutoIncInitParams po;
  std::memset(&po, 0, sizeof(po));
  po.transferType = XFER_TYPE_BOTH;
  po.outCount = 1;
  po.transfers[0] = region(c, out.data(), static_cast<uint16_t>(pitch), origin, locOut.data());
  XFER_AutoIncContext inCtx, outCtx;
  ASSERT_EQ(XFER_autoIncInit(&inCtx, &pi), 0);
  ASSERT_EQ(XFER_autoIncConfigure(&inCtx, XFER_TYPE_IN), 0);
  ASSERT_EQ(XFER_autoIncInit(&outCtx, &po), 0);
  ASSERT_EQ(XFER_autoIncConfigure(&outCtx, XFER_TYPE_BOTH), 0);

  const int perRow = (c.w + c.bw - 1) / c.bw;
  const int rows = (c.h + c.bh - 1) / c.bh;
  int expected = 0;
  const int32_t blocks = ZARN_runBlockLoop(&inCtx, &outCtx, [&](const zarnBlockPos_t &pos) {
    EXPECT_EQ(pos.blockIndex, expected) << c;
    EXPECT_EQ(pos.blockCol, expected % perRow) << c;
    EXPECT_EQ(pos.blockRow, expected / perRow) << c;
    EXPECT_EQ(pos.lastCol, pos.blockCol == perRow - 1 ? 1 : 0) << c;
    EXPECT_EQ(pos.lastRow, pos.blockRow == rows - 1 ? 1 : 0) << c;
    for (size_t i = 0; i < locIn.size(); ++i) locOut[i] = static_cast<uint8_t>(locIn[i] ^ 0x5A);
    expected++;
  });

  EXPECT_EQ(blocks, perRow * rows) << c;
  for (int y = 0; y < lines; ++y) {
    for (int x = 0; x < pitch; ++x) {
      const bool valid = y >= kBorder && y < kBorder + c.h && x >= kBorder && x < kBorder + c.w;
      const size_t i = size_t(y) * pitch + x;
      const uint8_t want = valid ? static_cast<uint8_t>(in[i] ^ 0x5A) : kSentinel;
      ASSERT_EQ(out[i], want) << "line " << y << ", column " << x << ", " << c;
    }
  }
}

const LoopCase kCases[] = {
    {"one block", 32, 32, 32, 32},        {"two blocks", 64, 32, 32, 32},
    {"does not divide", 100, 70, 32, 32}, {"one element", 1, 1, 1, 1},
    {"odd blocks", 33, 17, 16, 8},         {"many blocks", 90, 45, 8, 4},
};

INSTANTIATE_TEST_SUITE_P(Table, BlockLoopHelperTest, ::testing::ValuesIn(kCases));

}  // namespace
