// Two-dimensional copy: row counts, positive, zero and negative steps, 16-bit counts, overlap.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "xfer.h"

namespace {

// Every destination byte starts as kSentinel, so a byte the copy was not meant to reach must still
// hold it afterwards.
constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kBuf = 8192;

struct Memcpy2DCase {
    const char *name;
    uint32_t bytesPerRow;  // passed as 16 bits, as the caller would
    uint32_t rows;
    int16_t dstStep;
    int16_t srcStep;
    size_t dstBase;  // byte offset of the destination inside its buffer
    size_t srcBase;
};

std::ostream &operator<<(std::ostream &os, const Memcpy2DCase &c)
{
    return os << c.name << " (bytes " << c.bytesPerRow << ", rows " << c.rows << ", dst step " << c.dstStep
              << ", src step " << c.srcStep << ")";
}

class Memcpy2DTest : public ::testing::TestWithParam<Memcpy2DCase> {};

TEST_P(Memcpy2DTest, CopiesRowsAndKeepsEverythingElse)
{
    const Memcpy2DCase &c = GetParam();
    std::vector<uint8_t> src(kBuf);
    for (size_t i = 0; i < kBuf; ++i) {
        src[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    std::vector<uint8_t> dst(kBuf, kSentinel);

    // Expected image by a plain loop over the 16-bit counts.
    std::vector<uint8_t> want(kBuf, kSentinel);
    // The counts are cut to 16 bits just as in the call below, so the "byte count taken modulo
    // 65536" case expects 24 bytes per row and the row-count case expects 3 rows.
    const long bytes = static_cast<uint16_t>(c.bytesPerRow);
    const long rows = static_cast<uint16_t>(c.rows);
    for (long r = 0; r < rows; ++r) {
        for (long b = 0; b < bytes; ++b) {
            // Offsets are computed in signed long so negative steps walk backwards: with
            // destination base 4096 and step -32, row 4 starts at 3968. Rows are written in order,
            // so where rows overlap the later row's bytes win, and the call must match that.
            want[static_cast<size_t>(static_cast<long>(c.dstBase) + r * c.dstStep + b)] =
                src[static_cast<size_t>(static_cast<long>(c.srcBase) + r * c.srcStep + b)];
        }
    }

    void *ret = XFER_memcpy2D(dst.data() + c.dstBase, src.data() + c.srcBase,
                              static_cast<uint16_t>(c.bytesPerRow), static_cast<uint16_t>(c.rows), c.dstStep,
                              c.srcStep);
    // The call is required to return null.
    EXPECT_EQ(ret, nullptr);
    for (size_t i = 0; i < kBuf; ++i) {
        ASSERT_EQ(dst[i], want[i]) << "at byte " << i << " of the destination, " << c;
    }
}

// With steps 0 every row lands on the same bytes, and with a 40-byte row at a 16-byte step each
// row overwrites the tail of the one before.
const Memcpy2DCase kMemcpy2DCases[] = {
    {"no rows", 16, 0, 32, 32, 100, 100},
    {"no bytes", 0, 5, 32, 32, 100, 100},
    {"one row of 1000 with steps 0", 1000, 1, 0, 0, 64, 200},
    {"three rows with steps 0 overwrite one row", 20, 3, 0, 0, 64, 200},
    {"pitched gather", 16, 4, 16, 40, 8, 0},
    {"pitched scatter", 7, 9, 33, 7, 1, 5},
    {"bottom-up destination", 32, 5, -32, 32, 4096, 0},
    {"bottom-up source", 17, 6, 17, -100, 10, 4000},
    {"both negative", 8, 3, -9, -11, 3000, 3000},
    {"row longer than its step", 40, 3, 16, 40, 500, 0},
    {"byte count taken modulo 65536", 65536 + 24, 2, 24, 30, 0, 0},
    {"row count taken modulo 65536", 12, 65536 + 3, 12, 12, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, Memcpy2DTest, ::testing::ValuesIn(kMemcpy2DCases));

TEST(Memcpy2DOverlap, RowInsideOneBufferMovesAsByMemmove)
{
    std::vector<uint8_t> buf(64);
    for (size_t i = 0; i < buf.size(); ++i) {
        buf[i] = static_cast<uint8_t>(i);
    }
    XFER_memcpy2D(buf.data() + 3, buf.data(), 20, 1, 0, 0);
    for (size_t i = 0; i < buf.size(); ++i) {
        // Bytes 3 to 22 must hold the original values 0 to 19; a plain forward byte copy would
        // instead repeat 0, 1, 2, because it reads bytes it has already overwritten.
        const uint8_t want = (i >= 3 && i < 23) ? static_cast<uint8_t>(i - 3) : static_cast<uint8_t>(i);
        ASSERT_EQ(buf[i], want) << "at byte " << i;
    }
}

}  // namespace
