// Linear pools: alignment, exact fills, refusals that change nothing, release as a whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "qx_mem_manager.h"

namespace {

// One row of the table: a pool, an optional unaligned first take, then one request whose result
// and accounting are checked.
struct ChunkCase {
  const char *name;
  uint32_t poolSize;
  uint32_t preTake;   // bytes taken first with alignment 1 (moves the current address off alignment)
  uint32_t size;
  uint32_t alignment;
  bool granted;
  uint32_t offset;    // expected offset of the chunk from the base when granted
  uint32_t available; // expected available bytes afterwards
};

std::ostream &operator<<(std::ostream &os, const ChunkCase &c) {
  return os << c.name << " (pool " << c.poolSize << ", pre " << c.preTake << ", size " << c.size << ", align "
            << c.alignment << ")";
}

class QxChunk : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(QxChunk, GrantsOrRefuses) {
  const ChunkCase &c = GetParam();
  // Aligning the base to 256 makes an offset from mem aligned exactly when the address is, for
  // every alignment in the table; all rows share the array and each builds a fresh handle over it.
  alignas(256) static uint8_t mem[4096];
  QXMemHandle h;
  QX_CreateMemHandle(&h, mem, c.poolSize);
  if (c.preTake > 0) {
    ASSERT_NE(QX_GetMemoryChunk(&h, c.preTake, 1), nullptr);
  }
  // Captured after the first take, so a refusal is checked against the state just before the
  // request.
  uint8_t *currBefore = h.memCurr;
  uint32_t availBefore = h.availableSize;
  void *p = QX_GetMemoryChunk(&h, c.size, c.alignment);
  if (c.granted) {
    ASSERT_NE(p, nullptr) << c;
    EXPECT_EQ(static_cast<uint8_t *>(p) - mem, static_cast<ptrdiff_t>(c.offset)) << c;
    EXPECT_EQ(h.availableSize, c.available) << c;
    // The current address moves past the padding and the chunk together, to offset plus size.
    EXPECT_EQ(h.memCurr, mem + c.offset + c.size) << c;
  } else {
    EXPECT_EQ(p, nullptr) << c;
    EXPECT_EQ(h.memCurr, currBefore) << c;
    EXPECT_EQ(h.availableSize, availBefore) << c;
  }
  EXPECT_EQ(h.size, c.poolSize) << c;
}

// Padding counts against the pool: after 3 bytes, alignment 16 pads 13, so the chunk starts at 16
// and 1024 - 3 - 13 - 16 = 992 remain, while 3 + 13 + 1009 = 1025 is refused. In the last row,
// size plus 13 bytes of padding would wrap a 32-bit sum to 12, yet the request must be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, QxChunk,
    ::testing::Values(ChunkCase{"zero bytes from a fresh pool", 1024, 0, 0, 4, true, 0, 1024},
                      ChunkCase{"exact fill", 1024, 0, 1024, 4, true, 0, 0},
                      ChunkCase{"one byte more than the pool", 1024, 0, 1025, 4, false, 0, 0},
                      ChunkCase{"padding counts", 1024, 3, 16, 16, true, 16, 1024 - 3 - 13 - 16},
                      ChunkCase{"padding makes it too big", 1024, 3, 1009, 16, false, 0, 0},
                      ChunkCase{"padding plus size fits exactly", 1024, 3, 1008, 16, true, 16, 0},
                      ChunkCase{"padding of 1 plus size fits exactly", 1024, 3, 1020, 4, true, 4, 0},
                      ChunkCase{"alignment 128", 4096, 1, 100, 128, true, 128, 4096 - 128 - 100},
                      ChunkCase{"alignment 0 refused", 1024, 0, 4, 0, false, 0, 0},
                      ChunkCase{"alignment 3 refused", 1024, 0, 4, 3, false, 0, 0},
                      ChunkCase{"alignment 12 refused", 1024, 0, 4, 12, false, 0, 0},
                      ChunkCase{"size near 4 GiB does not wrap", 1024, 3, 0xFFFFFFFFu, 16, false, 0, 0}));

// Taking 200 of 256 bytes leaves 56, so 100 is refused; the reset returns the whole pool, which a
// 256-byte take then fills from the base.
TEST(QxPool, ResetReleasesEverything) {
  alignas(16) static uint8_t mem[256];
  QXMemHandle h;
  QX_CreateMemHandle(&h, mem, sizeof mem);
  ASSERT_NE(QX_GetMemoryChunk(&h, 200, 4), nullptr);
  EXPECT_EQ(QX_GetMemoryChunk(&h, 100, 4), nullptr);
  QX_ResetMemHandle(&h);
  EXPECT_EQ(h.memCurr, mem);
  EXPECT_EQ(h.availableSize, sizeof mem);
  EXPECT_EQ(QX_GetMemoryChunk(&h, 256, 4), static_cast<void *>(mem));
}

TEST(QxPool, ChunksFollowEachOther) {
  alignas(16) static uint8_t mem[256];
  QXMemHandle h;
  QX_CreateMemHandle(&h, mem, sizeof mem);
  uint8_t *a = static_cast<uint8_t *>(QX_GetMemoryChunk(&h, 10, 4));
  uint8_t *b = static_cast<uint8_t *>(QX_GetMemoryChunk(&h, 10, 4));
  uint8_t *c = static_cast<uint8_t *>(QX_GetMemoryChunk(&h, 1, 1));
  EXPECT_EQ(a, mem);
  // Alignment 4 pads the first chunk's end at 10 up to 12; the 1-byte chunk with alignment 1
  // follows directly at 22, and the 2 padding bytes count as used, leaving 256 - 23.
  EXPECT_EQ(b, mem + 12);
  EXPECT_EQ(c, mem + 22);
  EXPECT_EQ(h.availableSize, 256u - 23u);
}

} // namespace
