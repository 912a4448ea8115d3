// The shared block loop: every block of a bordered feature map computed exactly once, in walk order, with
// its position, and its result moved out to the right place; the output's border survives. The placement of a
// layer's two transfer contexts in scratch entry 0, and a whole block set with several inbound transfers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xfer.h"
#include "zarn_blockloop.h"

namespace {

// Fills the output map and both local buffers, so any byte the loop never writes keeps this value;
// the border check below depends on it.
constexpr uint8_t kSentinel = 0xA5;
// Each side of the map has a border of this width. A region's first valid element lies kBorder
// lines and kBorder columns in, at kBorder * pitch + kBorder.
constexpr int kBorder = 4;
// Local buffers are 32 lines of 32 bytes, so every block in the tables is at most 32 x 32.
constexpr int kLocalPitch = 32;

struct LoopCase {
  const char *name;
  uint16_t w, h, bw, bh;
};

std::ostream &operator<<(std::ostream &os, const LoopCase &c) {
  return os << c.name << " (" << c.w << "x" << c.h << ", blocks " << c.bw << "x" << c.bh << ")";
}

// Builds a transfer over the bordered map whose external step equals the block size, so blocks
// tile the region without overlap. The memset leaves every field not set here at zero.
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

// Resets the global transfer state before and after each case, so no configuration carries over
// from the previous row.
class BlockLoopHelperTest : public ::testing::TestWithParam<LoopCase> {
 protected:
  void SetUp() override { XFER_globalReset(); }
  void TearDown() override { XFER_globalReset(); }
};

TEST_P(BlockLoopHelperTest, ComputesEveryBlockOnceInWalkOrder) {
  const LoopCase &c = GetParam();
  // Pitch and line count include both borders: a 100 x 70 map gives 108 bytes per line and 78
  // lines.
  const int pitch = c.w + 2 * kBorder;
  const int lines = c.h + 2 * kBorder;
  std::vector<uint8_t> in(size_t(pitch) * lines);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 11);
  std::vector<uint8_t> out(in.size(), kSentinel);
  std::vector<uint8_t> locIn(kLocalPitch * 32, kSentinel), locOut(kLocalPitch * 32, kSentinel);
  // For 100 x 70 this is 4 x 108 + 4 = 436, the offset of the first element past the border.
  const uint32_t origin = static_cast<uint32_t>(kBorder * pitch + kBorder);

  XFER_AutoIncInitParams pi;
  std::memset(&pi, 0, sizeof(pi));
  pi.transferType = XFER_TYPE_IN;
  pi.inCount = 1;
  pi.transfers[0] = region(c, in.data(), static_cast<uint16_t>(pitch), origin, locIn.data());
  // The outbound context is configured as XFER_TYPE_BOTH but carries only one outbound transfer.
  // The inbound one is XFER_TYPE_IN with one inbound transfer.
  XFER_AutoIncInitParams po;
  std::memset(&po, 0, sizeof(po));
  po.transferType = XFER_TYPE_BOTH;
  po.outCount = 1;
  po.transfers[0] = region(c, out.data(), static_cast<uint16_t>(pitch), origin, locOut.data());
  XFER_AutoIncContext inCtx, outCtx;
  // Each context is initialised and then configured before the loop runs.
  ASSERT_EQ(XFER_autoIncInit(&inCtx, &pi), 0);
  ASSERT_EQ(XFER_autoIncConfigure(&inCtx, XFER_TYPE_IN), 0);
  ASSERT_EQ(XFER_autoIncInit(&outCtx, &po), 0);
  ASSERT_EQ(XFER_autoIncConfigure(&outCtx, XFER_TYPE_BOTH), 0);

  // Partial blocks count as whole ones: 100 x 70 in 32 x 32 blocks gives 4 columns and 3 rows, 12
  // blocks.
  const int perRow = (c.w + c.bw - 1) / c.bw;
  const int rows = (c.h + c.bh - 1) / c.bh;
  int expected = 0;
  // The callback checks its position against a running count, which holds only if blocks arrive
  // row by row, left to right. It fills the whole local output from the local input XOR 0x5A, and
  // the loop moves that result out.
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
  // Inside the region every byte must be its input XOR 0x5A. Outside it every byte must still be
  // the sentinel, so partial blocks move out only their valid part.
  for (int y = 0; y < lines; ++y) {
    for (int x = 0; x < pitch; ++x) {
      const bool valid = y >= kBorder && y < kBorder + c.h && x >= kBorder && x < kBorder + c.w;
      const size_t i = size_t(y) * pitch + x;
      const uint8_t want = valid ? static_cast<uint8_t>(in[i] ^ 0x5A) : kSentinel;
      ASSERT_EQ(out[i], want) << "line " << y << ", column " << x << ", " << c;
    }
  }
}

// The rows cover an exact fit, sizes that do not divide into blocks, a single element and small 8
// x 4 blocks.
const LoopCase kCases[] = {
    {"one block", 32, 32, 32, 32},        {"two blocks", 64, 32, 32, 32},
    {"does not divide", 100, 70, 32, 32}, {"one element", 1, 1, 1, 1},
    {"odd blocks", 33, 17, 16, 8},         {"many blocks", 90, 45, 8, 4},
};

INSTANTIATE_TEST_SUITE_P(Table, BlockLoopHelperTest, ::testing::ValuesIn(kCases));

// ---- The two transfer contexts in scratch entry 0 ----

struct PlaceCase {
  const char *name;
  bool hasMemory;
  int32_t sizeDelta;  // entry size: ZARN_XFER_CTX_PAIR_BYTES plus this
  bool placed;
};

std::ostream &operator<<(std::ostream &os, const PlaceCase &c) {
  return os << c.name << " (memory " << c.hasMemory << ", size pair + " << c.sizeDelta << ")";
}

class XferCtxPairPlaceTest : public ::testing::TestWithParam<PlaceCase> {};

// The pair starts with a non-null inbound pointer, so a failed placement must clear it to pass.
// Placement must not write to the entry's memory in any case.
TEST_P(XferCtxPairPlaceTest, PlacesBothContextsApartWithinTheEntryOrNothing) {
  const PlaceCase &c = GetParam();
  const int32_t size = static_cast<int32_t>(ZARN_XFER_CTX_PAIR_BYTES) + c.sizeDelta;
  // The buffer is 256 bytes longer than the pair, so the 200 spare bytes of "room to spare" stay
  // inside it.
  std::vector<uint8_t> memory(ZARN_XFER_CTX_PAIR_BYTES + 256, kSentinel);
  zarnScratchMem_t entry;
  entry.base = c.hasMemory ? memory.data() : nullptr;
  entry.size = size;
  zarnXferCtxPair_t pair{reinterpret_cast<XFER_AutoIncContext *>(&entry), nullptr};

  EXPECT_EQ(ZARN_xferCtxPairPlace(entry, &pair), c.placed ? 1 : 0) << c;
  for (size_t i = 0; i < memory.size(); ++i) ASSERT_EQ(memory[i], kSentinel) << "byte " << i << ", " << c;
  if (!c.placed) {
    EXPECT_EQ(pair.in, nullptr) << c;
    EXPECT_EQ(pair.out, nullptr) << c;
    return;
  }
  // Inbound at the entry's start, outbound after it on a 64-byte boundary, both inside the entry.
  const uint8_t *base = memory.data();
  const uint8_t *in = reinterpret_cast<const uint8_t *>(pair.in);
  const uint8_t *out = reinterpret_cast<const uint8_t *>(pair.out);
  EXPECT_EQ(in, base) << c;
  // The outbound context starts at least one whole context after the inbound one, so the two never
  // overlap.
  EXPECT_GE(out - in, static_cast<ptrdiff_t>(sizeof(XFER_AutoIncContext))) << c;
  EXPECT_EQ((out - base) % 64, 0) << c;
  EXPECT_LE(out + sizeof(XFER_AutoIncContext), base + size) << c;
}

// An entry of exactly ZARN_XFER_CTX_PAIR_BYTES holds both contexts, including any padding before
// the 64-byte boundary. One byte less, zero, a negative size or a null base places nothing.
const PlaceCase kPlaceCases[] = {
    {"exactly the pair", true, 0, true},
    {"one byte short", true, -1, false},
    {"room to spare", true, 200, true},
    {"empty", true, -static_cast<int32_t>(ZARN_XFER_CTX_PAIR_BYTES), false},
    {"negative size", true, -static_cast<int32_t>(ZARN_XFER_CTX_PAIR_BYTES) - 1, false},
    {"no memory", false, 200, false},
};

INSTANTIATE_TEST_SUITE_P(Table, XferCtxPairPlaceTest, ::testing::ValuesIn(kPlaceCases));

// ---- A whole block set with several inbound transfers ----

struct SetCase {
  const char *name;
  uint16_t w, h;
  int32_t planes;  // inbound transfers, one plane each
};

std::ostream &operator<<(std::ostream &os, const SetCase &c) {
  return os << c.name << " (" << c.w << "x" << c.h << ", " << c.planes << " inbound planes)";
}

// Only TearDown resets the global state here, because placing the pair and setting up the block
// set configure the contexts.
class BlockSetTest : public ::testing::TestWithParam<SetCase> {
 protected:
  void TearDown() override { XFER_globalReset(); }
};

TEST_P(BlockSetTest, EveryBlockOfEveryPlaneArrivesAndTheSumMovesOut) {
  const SetCase &c = GetParam();
  constexpr int kBlock = 32;
  const int pitch = c.w + 2 * kBorder;
  // Each input plane is a whole bordered map, and the planes lie end to end in one vector.
  const size_t planeBytes = size_t(pitch) * (c.h + 2 * kBorder);
  const uint32_t origin = static_cast<uint32_t>(kBorder * pitch + kBorder);
  std::vector<uint8_t> in(planeBytes * c.planes);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 13 + 5);
  std::vector<uint8_t> out(planeBytes, kSentinel);
  // Plane p's local block starts p x 1024 bytes in, one 32 x 32 block per plane.
  std::vector<uint8_t> locIn(size_t(kBlock) * kBlock * c.planes, kSentinel);
  std::vector<uint8_t> locOut(size_t(kBlock) * kBlock, kSentinel);
  // Scratch entry 0 gets exactly the pair's size, which the placement table shows is enough.
  std::vector<uint8_t> entry0(ZARN_XFER_CTX_PAIR_BYTES);
  zarnScratchMem_t entry{entry0.data(), static_cast<int32_t>(entry0.size()), 0};
  zarnXferCtxPair_t ctx;
  ASSERT_EQ(ZARN_xferCtxPairPlace(entry, &ctx), 1);

  std::vector<XFER_TransferProp> inRecs;
  for (int32_t p = 0; p < c.planes; ++p) {
    // Each inbound region starts at its plane's first valid element, with the map's pitch outside
    // and a 32-byte pitch locally.
    inRecs.push_back(ZARN_blockRegion(c.w, c.h, kBlock, kBlock, in.data() + p * planeBytes + origin,
                                      static_cast<uint16_t>(pitch), locIn.data() + size_t(p) * kBlock * kBlock,
                                      kBlock));
  }
  const XFER_TransferProp outRec = ZARN_blockRegion(c.w, c.h, kBlock, kBlock, out.data() + origin,
                                                    static_cast<uint16_t>(pitch), locOut.data(), kBlock);

  // Setup must record one inbound transfer per plane and the single outbound transfer.
  ASSERT_EQ(ZARN_blockSetSetup(ctx, inRecs.data(), c.planes, &outRec, 1), 0) << c;
  EXPECT_EQ(ctx.in->inCount, c.planes) << c;
  EXPECT_EQ(ctx.out->outCount, 1) << c;
  // For each of the 1024 positions, the callback sums that position over every plane's local block
  // and keeps the low 8 bits.
  const int32_t blocks = ZARN_runBlockSet(ctx, inRecs.data(), c.planes, &outRec, 1, [&](const zarnBlockPos_t &) {
    for (int i = 0; i < kBlock * kBlock; ++i) {
      uint32_t sum = 0;
      for (int32_t p = 0; p < c.planes; ++p) sum += locIn[size_t(p) * kBlock * kBlock + i];
      locOut[i] = static_cast<uint8_t>(sum);
    }
  });

  // A 45 x 33 map in 32 x 32 blocks gives 2 x 2 = 4 blocks.
  EXPECT_EQ(blocks, ((c.w + kBlock - 1) / kBlock) * ((c.h + kBlock - 1) / kBlock)) << c;
  for (int y = 0; y < c.h + 2 * kBorder; ++y) {
    for (int x = 0; x < pitch; ++x) {
      const bool valid = y >= kBorder && y < kBorder + c.h && x >= kBorder && x < kBorder + c.w;
      const size_t i = size_t(y) * pitch + x;
      uint32_t sum = 0;
      // All planes share pitch and origin, so the same offset i names the same element in each
      // plane.
      for (int32_t p = 0; p < c.planes; ++p) sum += in[p * planeBytes + i];
      const uint8_t want = valid ? static_cast<uint8_t>(sum) : kSentinel;
      ASSERT_EQ(out[i], want) << "line " << y << ", column " << x << ", " << c;
    }
  }
}

// "many planes" fits twelve 17 x 9 planes into a single partial block, with twelve inbound
// transfers.
const SetCase kSetCases[] = {
    {"one plane, one block", 32, 32, 1},
    {"three planes, partial blocks", 45, 33, 3},
    {"many planes", 17, 9, 12},
};

INSTANTIATE_TEST_SUITE_P(Table, BlockSetTest, ::testing::ValuesIn(kSetCases));

}  // namespace
