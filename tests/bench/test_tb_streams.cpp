// The buffer behind standard output: the size the C library gives it, whatever block size a file system reports.
#include <gtest/gtest.h>

#include <cstddef>

#include "zarn_tb_streams.h"

namespace {

struct BufferCase {
  const char *name;
  long long blockSize; // st_blksize of standard output's file (0: unknown)
  size_t expected;
};

std::ostream &operator<<(std::ostream &os, const BufferCase &c) { return os << c.name; }

class TbStandardOutputBuffer : public ::testing::TestWithParam<BufferCase> {};

// The smaller of 8,192 bytes (BUFSIZ) and the block size; 8,192 where the block size is unknown.
TEST_P(TbStandardOutputBuffer, NoLargerThanTheCLibrarys) {
  const BufferCase &c = GetParam();
  EXPECT_EQ(tbStandardOutputBufferSize(c.blockSize), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TbStandardOutputBuffer,
                         ::testing::Values(BufferCase{"unknown", 0, 8192}, BufferCase{"negative", -1, 8192},
                                           BufferCase{"512-byte blocks", 512, 512},
                                           BufferCase{"a pipe's 4,096", 4096, 4096},
                                           BufferCase{"8,191", 8191, 8191}, BufferCase{"8,192", 8192, 8192},
                                           BufferCase{"8,193", 8193, 8192},
                                           BufferCase{"NFS and CIFS, 1 MiB", 1 << 20, 8192},
                                           BufferCase{"tmpfs huge=always, 2 MiB", 2 << 20, 8192},
                                           BufferCase{"a block size past 32 bits", 1LL << 40, 8192}));

} // namespace
