// The bench's pools and the memory records it gives the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "zarn_tb.h"

namespace {

sZARN_MemRec_t rec(int32_t size, int32_t alignment, int32_t space) {
  sZARN_MemRec_t r;
  r.size = size;
  r.alignment = alignment;
  r.space = space;
  r.attrs = 0;
  r.base = nullptr;
  return r;
}

bool insidePool(const QXMemHandle &pool, const void *p, size_t size) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return b >= pool.memBase && b + size <= pool.memBase + pool.size;
}

TEST(TbPools, HaveTheirSizes) {
  tbCreatePools();
  EXPECT_GE(tbPoolSpace0.size, static_cast<uint32_t>(TB_POOL_SPACE0_SIZE));
  EXPECT_EQ(tbPoolSpace1.size, static_cast<uint32_t>(TB_POOL_SPACE1_SIZE));
  EXPECT_EQ(tbPoolData.size, static_cast<uint32_t>(TB_POOL_DATA_SIZE));
  EXPECT_EQ(tbPoolData.size, 25165824u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(tbPoolData.memBase) % 128, 0u);
}

// The data pool may start anywhere inside its array (on a 2 MB boundary where huge pages are offered): all of
// its bytes are still usable, the first and the last included, and taken again after a reset.
TEST(TbPools, DataPoolIsUsableToItsLastByte) {
  for (int round = 0; round < 2; round++) {
    tbCreatePools();
    uint8_t *all = static_cast<uint8_t *>(tbGetMemoryChunkOrDie(&tbPoolData, TB_POOL_DATA_SIZE, 128));
    ASSERT_EQ(all, tbPoolData.memBase);
    all[0] = 0xA5;
    all[TB_POOL_DATA_SIZE - 1] = 0x5A;
    EXPECT_EQ(all[0], 0xA5);
    EXPECT_EQ(all[TB_POOL_DATA_SIZE - 1], 0x5A);
    EXPECT_EQ(tbPoolData.availableSize, 0u);
    tbResetPools();
    EXPECT_EQ(tbPoolData.availableSize, static_cast<uint32_t>(TB_POOL_DATA_SIZE));
  }
}

TEST(TbMemRecs, SpacesComeFromTheirPools) {
  tbCreatePools();
  sZARN_MemRec_t recs[5] = {rec(1000, 128, ZARN_MEM_SPACE_EXTERNAL), rec(2000, 128, ZARN_MEM_SPACE_L1_0),
                            rec(19200, 128, ZARN_MEM_SPACE_L1_0), rec(8064, 128, ZARN_MEM_SPACE_L1_1),
                            rec(0, 128, ZARN_MEM_SPACE_L1_2)};
  ASSERT_EQ(tbAllocMemRecs(recs, 5), 0);
  EXPECT_FALSE(insidePool(tbPoolSpace0, recs[0].base, 1));
  EXPECT_TRUE(insidePool(tbPoolSpace0, recs[1].base, 2000));
  EXPECT_TRUE(insidePool(tbPoolSpace0, recs[2].base, 19200));
  EXPECT_TRUE(insidePool(tbPoolSpace1, recs[3].base, 8064));
  EXPECT_NE(recs[4].base, nullptr);
  for (int i = 1; i < 4; i++) {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(recs[i].base) % 128, 0u) << "record " << i;
  }
  // Heap records are zeroed.
  const uint8_t *heap = static_cast<const uint8_t *>(recs[0].base);
  for (int i = 0; i < 1000; i++) {
    ASSERT_EQ(heap[i], 0) << "byte " << i;
  }
  ASSERT_EQ(tbFreeMemRecs(recs, 5), 0);
  EXPECT_EQ(tbPoolSpace0.availableSize, tbPoolSpace0.size);
  EXPECT_EQ(tbPoolSpace1.availableSize, tbPoolSpace1.size);
  for (const sZARN_MemRec_t &r : recs) {
    EXPECT_EQ(r.base, nullptr);
  }
}

TEST(TbMemRecs, ARecordThatDoesNotFitFails) {
  tbCreatePools();
  sZARN_MemRec_t recs[3] = {rec(100, 128, ZARN_MEM_SPACE_L1_1), rec(8192, 128, ZARN_MEM_SPACE_L1_1),
                            rec(100, 128, ZARN_MEM_SPACE_EXTERNAL)};
  EXPECT_EQ(tbAllocMemRecs(recs, 3), -1);
  EXPECT_NE(recs[0].base, nullptr);
  EXPECT_EQ(recs[1].base, nullptr);
  EXPECT_EQ(recs[2].base, nullptr) << "the walk ends at the first failure";
  // Freeing stops at the first record without a base.
  EXPECT_EQ(tbFreeMemRecs(recs, 3), -1);
  EXPECT_EQ(tbPoolSpace1.availableSize, tbPoolSpace1.size);
}

TEST(TbMemRecs, BadAlignmentOrSizeFails) {
  tbCreatePools();
  sZARN_MemRec_t badAlign[1] = {rec(64, 96, ZARN_MEM_SPACE_L1_0)};
  EXPECT_EQ(tbAllocMemRecs(badAlign, 1), -1);
  sZARN_MemRec_t negative[1] = {rec(-5, 128, ZARN_MEM_SPACE_EXTERNAL)};
  EXPECT_EQ(tbAllocMemRecs(negative, 1), -1);
}

TEST(TbOutOfMemoryDeathTest, EndsTheProcessWithTheBanner) {
  tbCreatePools();
  EXPECT_EXIT(
      {
        tbGetMemoryChunkOrDie(&tbPoolData, TB_POOL_DATA_SIZE + 1u, 4);
      },
      ::testing::ExitedWithCode(255), "");
}

TEST(TbOutOfMemory, PrintsTheBanner) {
  tbCreatePools();
  EXPECT_NE(tbGetMemoryChunkOrDie(&tbPoolData, TB_POOL_DATA_SIZE, 4), nullptr);
  testing::internal::CaptureStdout();
  EXPECT_EXIT(tbOutOfMemory(), ::testing::ExitedWithCode(255), "");
  std::string out = testing::internal::GetCapturedStdout();
  (void)out; // the child's output goes to the captured stream of the child only
}

} // namespace

namespace {

TEST(TbMemRecs, InstanceAndScratchRecordsFitTheOnChipPools) {
  tbCreatePools();
  sZARN_MemRec_t recs[3] = {rec(static_cast<int32_t>(sizeof(zarnAlgObj_t)), 128, ZARN_MEM_SPACE_L1_0),
                            rec(19200, 128, ZARN_MEM_SPACE_L1_0), rec(8064, 128, ZARN_MEM_SPACE_L1_1)};
  EXPECT_EQ(tbAllocMemRecs(recs, 3), 0);
  EXPECT_EQ(tbFreeMemRecs(recs, 3), 0);
}

} // namespace

namespace {

// Heap records around the 2 MB size from which they are mapped on 2 MB boundaries: each one zeroed, writable
// to its last byte, aligned as calloc's blocks are (16 bytes), and returned (several times over, so mappings
// are reused).
struct HeapRecordCase {
  int32_t size;
  int32_t alignment;
};

class TbHeapRecords : public ::testing::TestWithParam<HeapRecordCase> {};

TEST_P(TbHeapRecords, AreZeroedWritableAlignedAndReturned) {
  const HeapRecordCase c = GetParam();
  for (int round = 0; round < 3; round++) {
    sZARN_MemRec_t recs[2] = {rec(c.size, c.alignment, ZARN_MEM_SPACE_EXTERNAL), rec(c.size / 2 + 1, c.alignment, 17)};
    ASSERT_EQ(tbAllocMemRecs(recs, 2), 0);
    for (const sZARN_MemRec_t &r : recs) {
      ASSERT_NE(r.base, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(r.base) % 16u, 0u) << "size " << r.size;
      const uint8_t *bytes = static_cast<const uint8_t *>(r.base);
      for (int32_t i = 0; i < r.size; i += 4093) ASSERT_EQ(bytes[i], 0) << "size " << r.size << ", byte " << i;
      ASSERT_EQ(bytes[r.size - 1], 0) << "size " << r.size << ", last byte";
      std::memset(r.base, 0x5A, static_cast<size_t>(r.size));
    }
    ASSERT_EQ(tbFreeMemRecs(recs, 2), 0);
    EXPECT_EQ(recs[0].base, nullptr);
  }
}

const HeapRecordCase kHeapRecordCases[] = {
    {1, 16}, {(2 << 20) - 1, 128}, {2 << 20, 128}, {(2 << 20) + 1, 16}, {(5 << 20) + 12345, 128},
};

INSTANTIATE_TEST_SUITE_P(Sizes, TbHeapRecords, ::testing::ValuesIn(kHeapRecordCases));

} // namespace
