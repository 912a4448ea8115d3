// Output-Q update of the reference build: Q rule, running range with fixed weights by frame index, print.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "zarn_quant_refonly.h"

namespace {

// One row per call: style with a, b and c picks the Q, while frame with the stored and new range
// picks the running range. An expQ of INT32_MIN marks a Q for which nothing may be printed.
struct QRefCase {
  const char *name;
  int32_t style, a, b, c;
  int32_t frame;
  int32_t storedMin, storedMax;
  int32_t newMin, newMax;
  int32_t expQ;
  int32_t expMin, expMax;
};

void PrintTo(const QRefCase &k, std::ostream *os) { *os << k.name; }

class QuantRefTest : public ::testing::TestWithParam<QRefCase> {};

TEST_P(QuantRefTest, QAndRunningRange) {
  const QRefCase &k = GetParam();
  static sZARN_Layer_t layer;
  // Filling every byte with 0xA5 lets the closing memcmp catch any write beyond the three checked
  // fields.
  memset(&layer, 0xA5, sizeof(layer));
  layer.outData[0].minVal = k.storedMin;
  layer.outData[0].maxVal = k.storedMax;
  // The snapshot is taken after the stored range is set, so only the call's own writes can differ
  // from it.
  sZARN_Layer_t before = layer;

  // The averaging percentages are received and not read: odd values must change nothing.
  testing::internal::CaptureStdout();
  const int32_t q = ZARN_updateOutQRef(&layer, k.a, k.b, k.style, k.c, k.frame, k.newMin, k.newMax, 77, 3);
  const std::string printed = testing::internal::GetCapturedStdout();

  // A style-10 Q outside its window is no Q: nothing is printed for it.
  char expLine[64] = "";
  // INT32_MIN is the expected Q only for the wrapped style-10 case, where the printed text must
  // stay empty.
  if (k.expQ != INT32_MIN) {
    snprintf(expLine, sizeof(expLine), " Out Q : %8d , ", k.expQ);
  }
  EXPECT_EQ(q, k.expQ) << k.name;
  EXPECT_EQ(layer.outData[0].dataQ, k.expQ) << k.name;
  EXPECT_EQ(layer.outData[0].minVal, k.expMin) << k.name << " stored min " << k.storedMin << " new " << k.newMin
                                               << " frame " << k.frame;
  EXPECT_EQ(layer.outData[0].maxVal, k.expMax) << k.name << " stored max " << k.storedMax << " new " << k.newMax
                                               << " frame " << k.frame;
  EXPECT_EQ(printed, std::string(expLine)) << k.name;

  // Nothing else of the layer record moves.
  before.outData[0].dataQ = layer.outData[0].dataQ;
  before.outData[0].minVal = layer.outData[0].minVal;
  before.outData[0].maxVal = layer.outData[0].maxVal;
  EXPECT_EQ(memcmp(&before, &layer, sizeof(layer)), 0) << k.name;
}

// Style 10 expects a + b - c (7 + 3 - 2 = 8). Style 1 expects a x b / c rounded in 64 bits, at
// least 1 and held at INT32_MAX (3 x 5 / 4 = 3.75 gives 4). Other styles expect 0. After frame 0
// the range moves by (new - stored) / w, truncated toward zero. Here w is 10 below frame 10 or for
// a negative frame, 20 below 50, and 50 beyond. For example 1000 + (500 - 1000) / 20 = 975, and
// INT32_MAX - INT32_MIN wraps to -1, whose tenth is 0.
const QRefCase kQRefCases[] = {
    // name                         style a  b  c  frame  stored       new          Q   range
    {"frame0_replaces", 10, 7, 3, 2, 0, -5, 7, 3, 9, 8, 3, 9},
    {"frame0_replaces_wide", 10, 0, 0, 0, 0, 100, 200, -1000, 5000, 0, -1000, 5000},
    {"frame1_weight_tenth", 10, 4, 4, 0, 1, 0, 1000, 0, 500, 8, 0, 950},
    {"frame9_weight_tenth", 10, 4, 4, 0, 9, 0, 1000, 0, 500, 8, 0, 950},
    {"frame10_weight_twentieth", 10, 4, 4, 0, 10, 0, 1000, 0, 500, 8, 0, 975},
    {"frame49_weight_twentieth", 10, 4, 4, 0, 49, 0, 1000, 0, 500, 8, 0, 975},
    {"frame50_weight_fiftieth", 10, 4, 4, 0, 50, 0, 1000, 0, 500, 8, 0, 990},
    {"frame256_held", 10, 4, 4, 0, 256, 0, 1000, 0, 500, 8, 0, 990},
    {"negative_frame_tenth", 10, 4, 4, 0, -1, 0, 1000, 0, 500, 8, 0, 950},
    {"small_step_truncates", 10, 1, 1, 1, 1, 0, 100, 0, 105, 1, 0, 100},
    {"negative_step_truncates", 10, 1, 1, 1, 1, 0, 100, -15, 100, 1, -1, 100},
    {"min_moves_down", 10, 1, 1, 1, 1, -100, 100, -200, 100, 1, -110, 100},
    {"style1_rounded_division", 1, 3, 5, 4, 0, 0, 0, 1, 2, 4, 1, 2},
    {"style1_c_zero", 1, 3, 5, 0, 0, 0, 0, 1, 2, 1, 1, 2},
    {"style1_quotient_zero", 1, 1, 1, 5, 0, 0, 0, 1, 2, 1, 1, 2},
    {"style1_negative_c", 1, 10, 10, -3, 0, 0, 0, 1, 2, 1, 1, 2},
    {"style1_64bit_product", 1, 100000, 100000, 1000000, 0, 0, 0, 1, 2, 10000, 1, 2},
    {"style1_quotient_held", 1, INT32_MAX, INT32_MAX, 1, 0, 0, 0, 1, 2, INT32_MAX, 1, 2},
    {"style10_wraps", 10, INT32_MAX, 1, 0, 0, 0, 0, 1, 2, INT32_MIN, 1, 2},
    {"style0_q_zero_range_moves", 0, 7, 7, 7, 1, 0, 1000, 0, 500, 0, 0, 950},
    {"other_style_q_zero", 5, 7, 7, 7, 0, 0, 0, 1, 2, 0, 1, 2},
    {"extreme_difference_wraps_as_32bit", 10, 0, 0, 0, 1, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, 0,
     INT32_MIN, INT32_MAX},
};

// Each generated test takes the name field of its case.
INSTANTIATE_TEST_SUITE_P(Cases, QuantRefTest, ::testing::ValuesIn(kQRefCases),
                         [](const ::testing::TestParamInfo<QRefCase> &info) { return std::string(info.param.name); });

} // namespace
