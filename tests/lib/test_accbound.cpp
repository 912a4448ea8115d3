// The accumulators' one rule: an output channel whose sums of products could reach 2^30 in magnitude (the
// largest input magnitude of the element type times the sum of its coefficient magnitudes) is refused with
// the layer's own code and a line naming the layer, the channel and the bound; one just below runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "zarn_accbound.h"
#include "zarn_alg.h"

namespace {

struct BoundRow {
  const char *name;
  int64_t coefMagnitudeSum;
  int32_t elemType;
  int32_t status;
  const char *line;  // printed line, "" for none
};

std::ostream &operator<<(std::ostream &os, const BoundRow &r) {
  return os << r.name << " (coefficient magnitudes " << r.coefMagnitudeSum << ", element type " << r.elemType << ")";
}

class AccumulatorBound : public ::testing::TestWithParam<BoundRow> {};

TEST_P(AccumulatorBound, RefusesChannelsWhoseSumsCouldReachTwoToThe30) {
  const BoundRow &r = GetParam();
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  const int32_t status = ZARN_checkProductSumBound("Deconvolution", 3, 7, r.coefMagnitudeSum, r.elemType);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, r.status) << r;
  EXPECT_EQ(out, r.line) << r;
}

// 2^30 = 1,073,741,824 = 255 x 4,210,752.25 = 128 x 8,388,608.
const BoundRow kRows[] = {
    {"zero coefficients", 0, 0, 0, ""},
    {"unsigned just below", 4210752, 0, 0, ""},
    {"unsigned at the bound", 4210753, 0, ZARN_STATUS_LAYER_RANGE,
     "Deconvolution layer 3: output channel 7 can sum to 1073742015, beyond the 32-bit accumulators' range of "
     "1073741824\n"},
    {"signed just below", 8388607, 1, 0, ""},
    {"signed at the bound", 8388608, 1, ZARN_STATUS_LAYER_RANGE,
     "Deconvolution layer 3: output channel 7 can sum to 1073741824, beyond the 32-bit accumulators' range of "
     "1073741824\n"},
    // Element type 2 reads as unsigned: 255 per input, so the signed bound does not hold it.
    {"type 2 as unsigned", 8388607, 2, ZARN_STATUS_LAYER_RANGE,
     "Deconvolution layer 3: output channel 7 can sum to 2139094785, beyond the 32-bit accumulators' range of "
     "1073741824\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, AccumulatorBound, ::testing::ValuesIn(kRows));

}  // namespace

namespace {

// A bias term plus products below 2^30 in magnitude, kept by a wrapping 32-bit accumulator: the word is the
// sum's low 32 bits, and the saturated sum is recovered from the word and the term. Expected values are the
// 64-bit sums clamped by hand to [-2^31, 2^31 - 1].
struct WordRow {
  const char *name;
  int32_t term;
  int64_t products;  // |products| < 2^30
  int32_t want;
};

std::ostream &operator<<(std::ostream &os, const WordRow &r) {
  return os << r.name << " (term " << r.term << ", products " << r.products << ")";
}

class AccumulatorWord : public ::testing::TestWithParam<WordRow> {};

TEST_P(AccumulatorWord, SaturatesTheSumItsLowBitsStandFor) {
  const WordRow &r = GetParam();
  const int32_t word = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(r.term + r.products)));
  EXPECT_EQ(ZARN_accSaturateWord(word, r.term), r.want) << r << ", word " << word;
  EXPECT_EQ(ZARN_accSaturate(r.term + r.products), r.want) << r;
  // Only a term of 2^30 or more in magnitude can take such a sum past the range.
  const bool passes = r.term + r.products > INT32_MAX || r.term + r.products < INT32_MIN;
  if (passes) {
    EXPECT_TRUE(ZARN_accTermCanPass(r.term)) << r;
  }
  // The run form over a channel's words, with sentinels around it.
  int32_t words[5] = {0x5A5A5A5A, word, word, word, 0x5A5A5A5A};
  ZARN_accSaturateWords(words + 1, 3, r.term);
  EXPECT_EQ(words[0], 0x5A5A5A5A) << r;
  EXPECT_EQ(words[4], 0x5A5A5A5A) << r;
  for (int i = 1; i <= 3; i++) EXPECT_EQ(words[i], r.want) << r << ", word " << i;
}

constexpr int64_t kNear = (int64_t{1} << 30) - 1;  // the largest products the bound lets through

const WordRow kWordRows[] = {
    {"zero", 0, 0, 0},
    {"small sums", 12345, -678, 11667},
    {"largest term, largest products", INT32_MAX, kNear, INT32_MAX},
    {"largest term, products 1", INT32_MAX, 1, INT32_MAX},
    {"largest term, products 0", INT32_MAX, 0, INT32_MAX},
    {"largest term, negative products", INT32_MAX, -kNear, 1073741824},
    {"term 2^16 x 32767 plus 97155", 2147418112, 97155, INT32_MAX},
    {"term 2^16 x 32767 plus 65535 (the last that fits)", 2147418112, 65535, INT32_MAX},
    {"term 2^16 x 32767 plus 65025", 2147418112, 65025, 2147483137},
    {"smallest term, products -97155", INT32_MIN, -97155, INT32_MIN},
    {"smallest term, products -1", INT32_MIN, -1, INT32_MIN},
    {"smallest term, products 0", INT32_MIN, 0, INT32_MIN},
    {"smallest term, largest products", INT32_MIN, kNear, -1073741825},
    {"smallest term, largest negative products", INT32_MIN, -kNear, INT32_MIN},
    {"term 2^30, products just below -2^30", 1073741824, -kNear, 1},
    {"term -2^30 - 1, products just below 2^30", -1073741825, kNear, -2},
    {"term 2^30 - 1, the sum stays inside", 1073741823, kNear, 2147483646},
    {"term -2^30, the sum stays inside", -1073741824, -kNear, -2147483647},
};

INSTANTIATE_TEST_SUITE_P(Rows, AccumulatorWord, ::testing::ValuesIn(kWordRows));

// Conservative by one: a term of exactly +-2^30 with products below 2^30 still fits, and is counted in.
TEST(AccumulatorTerm, CanPassFromTwoToThe30On) {
  EXPECT_FALSE(ZARN_accTermCanPass(0));
  EXPECT_FALSE(ZARN_accTermCanPass(1073741823));
  EXPECT_TRUE(ZARN_accTermCanPass(1073741824));
  EXPECT_TRUE(ZARN_accTermCanPass(INT32_MAX));
  EXPECT_FALSE(ZARN_accTermCanPass(-1073741823));
  EXPECT_TRUE(ZARN_accTermCanPass(-1073741824));
  EXPECT_TRUE(ZARN_accTermCanPass(INT32_MIN));
}

}  // namespace
