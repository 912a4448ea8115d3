// Row moves of the transfer model: every width around the fixed-size steps (0..3, 4..7, 8..15, 16..32, 33..64,
// longer), with the destination before, on or after the source by up to 40 bytes, against memmove on a copy.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "xfer_internal.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kBuf = 1024;
constexpr size_t kBase = 256;

struct MoveRowCase {
    uint32_t width;
    int32_t shift;  // destination minus source, in bytes (overlap when |shift| < width)
};

std::ostream &operator<<(std::ostream &os, const MoveRowCase &c)
{
    return os << "width " << c.width << ", destination " << c.shift << " bytes from the source";
}

std::vector<MoveRowCase> allCases()
{
    std::vector<MoveRowCase> cases;
    const uint32_t widths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 40, 48, 63, 64, 65, 100, 200};
    const int32_t shifts[] = {-40, -33, -17, -16, -9, -8, -3, -1, 0, 1, 2, 5, 8, 15, 16, 31, 32, 64, 300};
    for (uint32_t w : widths) {
        for (int32_t s : shifts) {
            cases.push_back({w, s});
        }
    }
    return cases;
}

class MoveRowTest : public ::testing::TestWithParam<MoveRowCase> {};

TEST_P(MoveRowTest, EqualsMemmoveAndTouchesNothingElse)
{
    const MoveRowCase &c = GetParam();
    std::vector<uint8_t> buf(kBuf, kSentinel);
    for (size_t i = kBase; i < kBase + c.width; ++i) {
        buf[i] = static_cast<uint8_t>(i * 29 + 11);
    }
    std::vector<uint8_t> expected(buf);
    std::memmove(expected.data() + kBase + c.shift, expected.data() + kBase, c.width);
    xfer_moveRow(buf.data() + kBase + c.shift, buf.data() + kBase, c.width);
    for (size_t i = 0; i < kBuf; ++i) {
        ASSERT_EQ(buf[i], expected[i]) << "byte " << i << " (" << GetParam() << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Widths, MoveRowTest, ::testing::ValuesIn(allCases()));

}  // namespace
