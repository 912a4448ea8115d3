// Quantisation helpers: conversions, file-value rules, output scales, requantisation, block ranges and the
// running output-Q update. Expected values are worked out by hand in the rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "zarn_quant.h"

namespace {

struct TruncCase {
  double value;
  bool asFloat;
  int32_t expected;
};

class TruncToInt32 : public ::testing::TestWithParam<TruncCase> {};

TEST_P(TruncToInt32, TruncatesOrGivesTheMinimum) {
  const TruncCase &tc = GetParam();
  const int32_t got = tc.asFloat ? ZARN_truncToInt32(static_cast<float>(tc.value)) : ZARN_truncToInt32(tc.value);
  EXPECT_EQ(got, tc.expected) << "value " << tc.value << (tc.asFloat ? " (float)" : " (double)");
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(Rows, TruncToInt32,
                         ::testing::Values(TruncCase{2.9, true, 2}, TruncCase{-2.9, true, -2}, TruncCase{0.5, true, 0},
                                           TruncCase{kNaN, true, INT32_MIN}, TruncCase{kInf, true, INT32_MIN},
                                           TruncCase{-kInf, true, INT32_MIN}, TruncCase{2147483648.0, true, INT32_MIN},
                                           TruncCase{2147483520.0, true, 2147483520},
                                           TruncCase{-2147483648.0, true, INT32_MIN},
                                           TruncCase{2147483647.9, false, 2147483647},
                                           TruncCase{2147483648.0, false, INT32_MIN},
                                           TruncCase{-2147483648.9, false, INT32_MIN},
                                           TruncCase{-2147483649.0, false, INT32_MIN}, TruncCase{kNaN, false, INT32_MIN},
                                           TruncCase{-7.99, false, -7}));

struct ShiftCase {
  int64_t value;
  int32_t count;
  bool left;
  int32_t expected;
};

class FileShift : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(FileShift, KeepsTheLow32BitsOfA64BitShift) {
  const ShiftCase &tc = GetParam();
  const int32_t got = tc.left ? ZARN_shiftLeftS32(tc.value, tc.count) : ZARN_shiftRightS32(tc.value, tc.count);
  EXPECT_EQ(got, tc.expected) << tc.value << (tc.left ? " << " : " >> ") << tc.count;
}

INSTANTIATE_TEST_SUITE_P(Rows, FileShift,
                         ::testing::Values(ShiftCase{1, 31, true, INT32_MIN}, ShiftCase{1, 32, true, 0},
                                           ShiftCase{-1, 40, true, 0}, ShiftCase{3, -1, true, 3},
                                           ShiftCase{0x12345678, 4, true, 0x23456780}, ShiftCase{-8, 2, false, -2},
                                           ShiftCase{-8, 40, false, -1}, ShiftCase{8, 40, false, 0},
                                           ShiftCase{int64_t{1} << 40, 8, false, 0},
                                           ShiftCase{int64_t{3} << 40, 9, false, INT32_MIN}, ShiftCase{5, 100, false, 0}));

TEST(DivisorOrOne, ZeroCountsAsOne) {
  EXPECT_EQ(ZARN_divisorOrOne(0), 1);
  EXPECT_EQ(ZARN_divisorOrOne(-3), -3);
  EXPECT_EQ(ZARN_divisorOrOne(7), 7);
}

struct ScaleCase {
  const char *name;
  bool isSigned;
  uint32_t range; // unsigned scale
  int32_t minVal, maxVal; // signed scale
  int32_t margin;
  int32_t multiplier, shift;
  bool checkResult;
  int32_t result;
};

class OutScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(OutScale, MultiplierShiftAndRepresentedRange) {
  const ScaleCase &tc = GetParam();
  int32_t mult = 0, shift = 0;
  const int32_t got = tc.isSigned ? ZARN_outScaleS8(tc.minVal, tc.maxVal, &mult, &shift, tc.margin)
                                  : ZARN_outScaleU8(0, tc.range, &mult, &shift, tc.margin);
  EXPECT_EQ(mult, tc.multiplier) << tc.name;
  EXPECT_EQ(shift, tc.shift) << tc.name;
  if (tc.checkResult) {
    EXPECT_EQ(got, tc.result) << tc.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutScale,
    ::testing::Values(ScaleCase{"u8 0x7FFFFF: shift 24, multiplier of 0x7FFF", false, 0x7FFFFF, 0, 0, 0, 510, 24, true, 8421120},
                      ScaleCase{"u8 1000, margin 0", false, 1000, 0, 0, 0, 16712, 16, true, 1004},
                      ScaleCase{"u8 1000, margin 50", false, 1000, 0, 0, 50, 16712, 16, true, 1004},
                      ScaleCase{"u8 1000, margin 99", false, 1000, 0, 0, 99, 16712, 16, true, 1004},
                      ScaleCase{"u8 1000, margin 100 doubles", false, 1000, 0, 0, 100, 8356, 16, true, 2008},
                      ScaleCase{"u8 range 0: floored to 256", false, 0, 0, 0, 0, 65280, 16, true, 257},
                      ScaleCase{"u8 range 100: floored to 256", false, 100, 0, 0, 0, 65280, 16, true, 257},
                      ScaleCase{"u8 range 255: floored to 256", false, 255, 0, 0, 0, 65280, 16, true, 257},
                      ScaleCase{"u8 range 200: floored to 256", false, 200, 0, 0, 0, 65280, 16, true, 257},
                      ScaleCase{"u8 range 256: the floor itself", false, 256, 0, 0, 0, 65280, 16, true, 257},
                      ScaleCase{"u8 range 257: just above the floor", false, 257, 0, 0, 0, 65026, 16, true, 258},
                      ScaleCase{"u8 range 200, margin 100: 400, above the floor", false, 200, 0, 0, 100, 41779, 16, true, 402},
                      ScaleCase{"u8 range 0xFFFFFFFF, margin 100", false, 0xFFFFFFFFu, 0, 0, 100, 0, 24, false, 0},
                      ScaleCase{"s8 -1000..500", true, 0, -1000, 500, 0, 8323, 16, true, 2016},
                      ScaleCase{"s8 minimum int32 magnitude", true, 0, INT32_MIN, 0, 0, 1, 24, false, 0},
                      ScaleCase{"s8 range 0: floored to 128", true, 0, 0, 0, 0, 65024, 16, true, 258},
                      ScaleCase{"s8 -100..50: floored to 128", true, 0, -100, 50, 0, 65024, 16, true, 258},
                      ScaleCase{"s8 -127..0: floored to 128", true, 0, -127, 0, 0, 65024, 16, true, 258},
                      ScaleCase{"s8 -200..50: 200, above the floor", true, 0, -200, 50, 0, 41615, 16, true, 403},
                      ScaleCase{"s8 0..128: the floor itself", true, 0, 0, 128, 0, 65024, 16, true, 258}));

// Block walk: count 2, width 2, height 2, group step 3, row step 8: elements 0, 1, 3, 4, 8, 9, 11, 12.
const int kWalked[] = {0, 1, 3, 4, 8, 9, 11, 12};

struct RequantCase {
  const char *name;
  bool isSigned;
  int32_t acc[8];
  uint32_t range;
  int32_t minVal, maxVal;
  int32_t expected[8];
};

class Requant : public ::testing::TestWithParam<RequantCase> {};

TEST_P(Requant, WalksTheBlockAndSaturates) {
  const RequantCase &tc = GetParam();
  int32_t acc[16];
  for (int32_t &v : acc) {
    v = 0x7FFF0000;
  }
  for (int i = 0; i < 8; i++) {
    acc[kWalked[i]] = tc.acc[i];
  }
  uint8_t out[16 + 2];
  memset(out, 0xA5, sizeof(out));
  if (tc.isSigned) {
    ZARN_requantS8(acc, reinterpret_cast<int8_t *>(out + 1), 2, 2, 2, 3, 8, tc.minVal, tc.maxVal, 0);
  } else {
    ZARN_requantU8(acc, out + 1, 2, 2, 2, 3, 8, 0, tc.range, 0);
  }
  int w = 0;
  for (int i = 0; i < 18; i++) {
    if (i >= 1 && w < 8 && i - 1 == kWalked[w]) {
      const int32_t got = tc.isSigned ? static_cast<int8_t>(out[i]) : out[i];
      EXPECT_EQ(got, tc.expected[w]) << tc.name << ": element " << i - 1 << ", accumulator " << tc.acc[w];
      w++;
    } else {
      EXPECT_EQ(out[i], 0xA5) << tc.name << ": byte " << i - 1 << " outside the walk was written";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Requant,
    ::testing::Values(RequantCase{"u8 range 1000", false, {0, 500, 1000, INT32_MIN, -1, 2000, 1, 255}, 1000, 0, 0,
                                  {0, 128, 255, 255, 255, 255, 0, 65}},
                      RequantCase{"s8 range 1000", true, {1000, -1000, -2000, INT32_MIN, INT32_MAX, 0, 4, -4}, 0, -1000, 1000,
                                  {127, -127, -128, -128, 127, 0, 1, -1}},
                      RequantCase{"u8 range 0 floored to 256", false, {0, 1, 100, INT32_MAX, -1, 7, 8, 9}, 0, 0, 0,
                                  {0, 1, 100, 255, 255, 7, 8, 9}},
                      RequantCase{"s8 range 0 floored to 128", true, {0, 1, -1, 64, -64, 127, -128, 1000}, 0, 0, 0,
                                  {0, 1, -1, 64, -63, 126, -127, 127}}));

TEST(FindMinMax, SignedAndUnsignedOverTheWalk) {
  int32_t acc[16];
  for (int32_t &v : acc) {
    v = 1000000; // not walked
  }
  const int32_t walked[8] = {5, -7, 3, 0, 12, -1, 9, 2};
  for (int i = 0; i < 8; i++) {
    acc[kWalked[i]] = walked[i];
  }
  int32_t smin = 0, smax = 0;
  ZARN_findMinMaxS32(acc, 2, 2, 2, 3, 8, &smin, &smax);
  EXPECT_EQ(smin, -7);
  EXPECT_EQ(smax, 12);
  uint32_t umin = 0, umax = 0;
  ZARN_findMinMaxU32(acc, 2, 2, 2, 3, 8, &umin, &umax);
  EXPECT_EQ(umin, 0u);
  EXPECT_EQ(umax, 0xFFFFFFFFu); // -1 compares as the largest unsigned value
  ZARN_findMinMaxS32(acc, 0, 2, 2, 3, 8, &smin, &smax);
  EXPECT_EQ(smin, INT32_MAX);
  EXPECT_EQ(smax, INT32_MIN);
}

struct UpdateCase {
  const char *name;
  int32_t style, a, b, c, frame, newMin, newMax, pctFirst, pctLater, startMin, startMax;
  int32_t q, minVal, maxVal;
};

class UpdateOutQ : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateOutQ, QAndRunningRange) {
  const UpdateCase &tc = GetParam();
  sZARN_Layer_t layer;
  memset(&layer, 0, sizeof(layer));
  layer.outData[0].minVal = tc.startMin;
  layer.outData[0].maxVal = tc.startMax;
  testing::internal::CaptureStdout();
  const int32_t q = ZARN_updateOutQ(&layer, tc.a, tc.b, tc.style, tc.c, tc.frame, tc.newMin, tc.newMax, tc.pctFirst,
                                    tc.pctLater);
  const std::string printed = testing::internal::GetCapturedStdout();
  char expectedText[64];
  snprintf(expectedText, sizeof(expectedText), " Out Q : %8d , ", tc.q);
  EXPECT_EQ(q, tc.q) << tc.name;
  EXPECT_EQ(layer.outData[0].dataQ, tc.q) << tc.name;
  EXPECT_EQ(printed, expectedText) << tc.name;
  EXPECT_EQ(layer.outData[0].minVal, tc.minVal) << tc.name;
  EXPECT_EQ(layer.outData[0].maxVal, tc.maxVal) << tc.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UpdateOutQ,
    ::testing::Values(
        UpdateCase{"style 1, c 0", 1, 5, 6, 0, 0, 0, 0, 20, 5, 0, 0, 1, 0, 0},
        UpdateCase{"style 1, a x b + c/2 below c", 1, 2, 3, 100, 0, 0, 0, 20, 5, 0, 0, 1, 0, 0},
        UpdateCase{"style 1, rounded quotient", 1, 1000, 3, 7, 0, 0, 0, 20, 5, 0, 0, 429, 0, 0},
        UpdateCase{"style 1, 64-bit product held at int32", 1, INT32_MAX, INT32_MAX, 1, 0, 0, 0, 20, 5, 0, 0, INT32_MAX, 0, 0},
        UpdateCase{"style 1, negative quotient gives 1", 1, -50, 3, 7, 0, 0, 0, 20, 5, 0, 0, 1, 0, 0},
        // (-4 x 1 + (-3 >> 1)) / -3 = -6 / -3; halving toward zero would give -5 / -3 = 1.
        UpdateCase{"style 1, negative c: c / 2 shifted right", 1, -4, 1, -3, 0, 0, 0, 20, 5, 0, 0, 2, 0, 0},
        UpdateCase{"style 10", 10, 5, 4, 3, 0, 0, 0, 20, 5, 0, 0, 6, 0, 0},
        UpdateCase{"style 0", 0, 5, 4, 3, 0, 0, 0, 20, 5, 0, 0, 0, 0, 0},
        UpdateCase{"frame 9 takes the first weight, truncated", 0, 0, 0, 0, 9, -7, 333, 20, 5, 0, 100, 0, -1, 146},
        UpdateCase{"frame 10 takes the later weight", 0, 0, 0, 0, 10, -100, 333, 20, 5, 0, 100, 0, -5, 111},
        UpdateCase{"a step beyond int32 is defined", 0, 0, 0, 0, 0, INT32_MAX, 0, 100, 5, INT32_MIN, 0, 0, 0, 0}));

struct Pow2Case {
  uint32_t range;
  int32_t shift;
};

class Pow2Shift : public ::testing::TestWithParam<Pow2Case> {};

TEST_P(Pow2Shift, CeilLog2Minus8) { EXPECT_EQ(ZARN_pow2Shift(0, GetParam().range), GetParam().shift) << GetParam().range; }

INSTANTIATE_TEST_SUITE_P(Rows, Pow2Shift,
                         ::testing::Values(Pow2Case{0, 0}, Pow2Case{1, 0}, Pow2Case{100, 0}, Pow2Case{300, 1},
                                           Pow2Case{5000, 5}, Pow2Case{0xFFFFFFFFu, 24}));

TEST(RequantPow2, RoundsShiftsAndSaturates) {
  const int32_t acc[4] = {300, 304, 100000, -1};
  uint8_t out[4];
  EXPECT_EQ(ZARN_requantPow2U8(acc, out, 4, 1, 1, 4, 4, 0, 5000), 5);
  EXPECT_EQ(out[0], 9);   // (300 + 16) >> 5
  EXPECT_EQ(out[1], 10);  // (304 + 16) >> 5
  EXPECT_EQ(out[2], 255); // saturated
  EXPECT_EQ(out[3], 255); // 0xFFFFFFFF taken as unsigned
}

} // namespace
