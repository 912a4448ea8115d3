// Random fills: the value rule and the element layout of the signed-byte fill.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "zarn_tb.h"

namespace {

// The rule written out: magnitude from one rand(), negative unless a second rand() is odd.
int expectedNext(int mask) {
  int v = rand() & mask;
  return (rand() & 1) ? v : -v;
}

struct LayoutCase {
  uint32_t nA, nB, nD, nC, stepC, stepB;
};

std::ostream &operator<<(std::ostream &os, const LayoutCase &c) {
  return os << "nA " << c.nA << " nB " << c.nB << " nD " << c.nD << " nC " << c.nC << " stepC " << c.stepC
            << " stepB " << c.stepB;
}

class TbFillRandS8 : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TbFillRandS8, PlacesEveryElement) {
  const LayoutCase &c = GetParam();
  size_t span = static_cast<size_t>(c.nA) * c.stepB * c.nB + 16;
  std::vector<int8_t> got(span + 8, static_cast<int8_t>(0xA5));
  srand(7);
  tbFillRandS8(got.data(), c.nA, c.nB, c.nD, c.nC, c.stepC, c.stepB);
  std::vector<int8_t> want(span + 8, static_cast<int8_t>(0xA5));
  srand(7);
  for (uint32_t a = 0; a < c.nA; a++) {
    for (uint32_t b = 0; b < c.nB; b++) {
      for (uint32_t ch = 0; ch < c.nC; ch++) {
        for (uint32_t d = 0; d < c.nD; d++) {
          want[a * c.stepB * c.nB + b * c.stepB + ch * c.stepC + d] = static_cast<int8_t>(expectedNext(0x7F));
        }
      }
    }
  }
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_EQ(got[i], want[i]) << c << " byte " << i;
  }
}

// The convolution's layout: input channel, then tap, then output channel.
INSTANTIATE_TEST_SUITE_P(Cases, TbFillRandS8,
                         ::testing::Values(LayoutCase{1, 3, 4, 9, 4, 36}, LayoutCase{1, 1, 1, 1, 1, 1},
                                           LayoutCase{2, 2, 3, 2, 3, 6}, LayoutCase{1, 5, 17, 1, 17, 17}));

TEST(TbFillRandS16, FollowsTheRule) {
  std::vector<int16_t> got(70000 + 2, static_cast<int16_t>(0x5A5A));
  srand(3);
  tbFillRandS16(got.data(), 70000);
  srand(3);
  for (size_t i = 0; i < 70000; i++) {
    ASSERT_EQ(got[i], static_cast<int16_t>(expectedNext(0x7FFF))) << "element " << i;
  }
  EXPECT_EQ(got[70000], static_cast<int16_t>(0x5A5A)) << "a count above 16 bits is not cut, nor overrun";
  EXPECT_EQ(got[70001], static_cast<int16_t>(0x5A5A));
}

} // namespace
