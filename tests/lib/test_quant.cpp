// Quantisation helpers: conversions, file-value rules, output scales, requantisation, block ranges and the
// running output-Q update. Expected values are worked out by hand in the rows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "zarn_quant.h"
#include "zema_avx2.h"
#include "zema_conv_kernels.h"

namespace {

// One row: the value, whether it is narrowed to float first so that the float overload is called,
// and the int32 the rows expect back.
struct TruncCase {
  double value;
  bool asFloat;
  int32_t expected;
};

class TruncToInt32 : public ::testing::TestWithParam<TruncCase> {};

// A float row's value is rounded to float before the call, so the float overload never sees values
// such as 2147483647.9; only the double rows reach that far.
TEST_P(TruncToInt32, TruncatesOrGivesTheMinimum) {
  const TruncCase &tc = GetParam();
  const int32_t got = tc.asFloat ? ZARN_truncToInt32(static_cast<float>(tc.value)) : ZARN_truncToInt32(tc.value);
  EXPECT_EQ(got, tc.expected) << "value " << tc.value << (tc.asFloat ? " (float)" : " (double)");
}

// The infinity and quiet NaN shared by the rows; each is expected to give INT32_MIN.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// In range, the value is cut toward zero: 2.9 gives 2, -2.9 gives -2, -7.99 gives -7. NaN, both
// infinities and anything outside int32 give INT32_MIN. As a float, 2147483520.0 (2^31 less 128)
// is the largest value below 2^31, so it is the float row's largest value that converts.
// -2147483648.9 truncates to INT32_MIN itself, so that row cannot tell a conversion from a
// refusal.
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

// One row: a 64-bit value, a shift count, the direction, and the int32 expected from the low 32
// bits of the result.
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

// The expected values are the low 32 bits of the 64-bit shift. 1 << 31 is 0x80000000, which reads
// back as INT32_MIN. 3 << 40 >> 9 is 3 << 31 = 0x180000000, whose low word is also 0x80000000. A
// count of -1 leaves 3 as it is. A right shift is arithmetic, so -8 >> 40 gives -1. Counts past 63
// give 0 for a positive value.
INSTANTIATE_TEST_SUITE_P(Rows, FileShift,
                         ::testing::Values(ShiftCase{1, 31, true, INT32_MIN}, ShiftCase{1, 32, true, 0},
                                           ShiftCase{-1, 40, true, 0}, ShiftCase{3, -1, true, 3},
                                           ShiftCase{0x12345678, 4, true, 0x23456780}, ShiftCase{-8, 2, false, -2},
                                           ShiftCase{-8, 40, false, -1}, ShiftCase{8, 40, false, 0},
                                           ShiftCase{int64_t{1} << 40, 8, false, 0},
                                           ShiftCase{int64_t{3} << 40, 9, false, INT32_MIN}, ShiftCase{5, 100, false, 0}));

// Only zero is replaced by one; negative divisors pass through unchanged.
TEST(DivisorOrOne, ZeroCountsAsOne) {
  EXPECT_EQ(ZARN_divisorOrOne(0), 1);
  EXPECT_EQ(ZARN_divisorOrOne(-3), -3);
  EXPECT_EQ(ZARN_divisorOrOne(7), 7);
}

// One output-scale row. range is used by the unsigned rows and minVal and maxVal by the signed
// ones. margin is a percentage that scales the range. result is checked only when checkResult is
// set.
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

// Both scale functions write the multiplier and shift through pointers and return a value. The
// rows check that value only where checkResult is true; the other rows check just the multiplier
// and shift.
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

// The rows fit these rules. The u8 multiplier is 255 x 2^shift / range, rounded: 255 x 65536 /
// 1000 = 16711.7 gives 16712. The s8 multiplier uses 127 and the larger of |min| and max: 127 x
// 65536 / 1000 gives 8323. Ranges below 256 (u8) or 128 (s8) are raised to that floor. The margin
// multiplies the range by 1 + margin / 100 with integer division, so 99 changes nothing and 100
// doubles 1000 to 2000. A range of 2 x (2^32 - 1) at shift 24 rounds the multiplier down to 0.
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

// Runs `requant` on a block whose walked accumulators are `walked` (the others far out of range) into an output
// with a sentinel byte before it, and checks the walked bytes against `expected` and that no other byte changed.
template <typename Requantise>
void checkWalk(const char *name, bool isSigned, const int32_t walked[8], const int32_t expected[8], Requantise requant) {
  // Every accumulator the walk must skip holds 0x7FFF0000, so reading one of them would show up as
  // a saturated byte in the wrong place.
  int32_t acc[16];
  for (int32_t &v : acc) {
    v = 0x7FFF0000;
  }
  for (int i = 0; i < 8; i++) {
    acc[kWalked[i]] = walked[i];
  }
  // One byte before the block and one after it hold the 0xA5 sentinel; requant writes from out +
  // 1, so out[0] catches a write before element 0.
  uint8_t out[16 + 2];
  memset(out, 0xA5, sizeof(out));
  requant(acc, out + 1);
  // w indexes kWalked. It advances only when byte i is the next walked element, so every other
  // byte must still hold the sentinel.
  int w = 0;
  for (int i = 0; i < 18; i++) {
    if (i >= 1 && w < 8 && i - 1 == kWalked[w]) {
      // For signed rows the byte is read back as int8, so 0xFF compares as -1.
      const int32_t got = isSigned ? static_cast<int8_t>(out[i]) : out[i];
      EXPECT_EQ(got, expected[w]) << name << ": element " << i - 1 << ", accumulator " << walked[w];
      w++;
    } else {
      EXPECT_EQ(out[i], 0xA5) << name << ": byte " << i - 1 << " outside the walk was written";
    }
  }
}

// One requantisation row. acc holds the eight walked accumulators in kWalked order. range is used
// for u8 and minVal and maxVal for s8. expected holds the eight bytes worked out by hand.
struct RequantCase {
  const char *name;
  bool isSigned;
  int32_t acc[8];
  uint32_t range;
  int32_t minVal, maxVal;
  int32_t expected[8];
};

class Requant : public ::testing::TestWithParam<RequantCase> {};

// The arguments 2, 2, 2, 3, 8 are count, width, height, group step and row step; they produce the
// walk listed in kWalked. The last argument is a margin of 0.
TEST_P(Requant, WalksTheBlockAndSaturates) {
  const RequantCase &tc = GetParam();
  checkWalk(tc.name, tc.isSigned, tc.acc, tc.expected, [&](const int32_t *acc, uint8_t *out) {
    if (tc.isSigned) {
      ZARN_requantS8(acc, reinterpret_cast<int8_t *>(out), 2, 2, 2, 3, 8, tc.minVal, tc.maxVal, 0);
    } else {
      ZARN_requantU8(acc, out, 2, 2, 2, 3, 8, 0, tc.range, 0);
    }
  });
}

// The u8 range 1000 row uses multiplier 16712 and shift 16. For 500: 500 x 16712 + 32768 =
// 8388768, and >> 16 gives 128. For 255 the same steps give 65. In the unsigned rows, INT32_MIN
// and -1 are large unsigned words, so they saturate to 255. In the s8 floored row the multiplier
// 65024 is below 2^16: -64 gives (-4161536 + 32768) >> 16 = -63. -128 gives -126.5, which the
// arithmetic shift floors to -127.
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

// Every accumulator outside the walk holds 1000000, which would win the maximum if it were read.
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
  // Read as unsigned, -1 is 0xFFFFFFFF and 0 is the smallest walked word.
  ZARN_findMinMaxU32(acc, 2, 2, 2, 3, 8, &umin, &umax);
  EXPECT_EQ(umin, 0u);
  EXPECT_EQ(umax, 0xFFFFFFFFu); // -1 compares as the largest unsigned value
  // With a count of 0 nothing is walked, and the extremes come back as INT32_MAX and INT32_MIN:
  // the starting values, left untouched.
  ZARN_findMinMaxS32(acc, 0, 2, 2, 3, 8, &smin, &smax);
  EXPECT_EQ(smin, INT32_MAX);
  EXPECT_EQ(smax, INT32_MIN);
}

// One row: the style and the Q terms a, b and c; the frame number; the new extremes and the two
// weights in percent; the starting running range; then the expected Q and the expected running
// range.
struct UpdateCase {
  const char *name;
  int32_t style, a, b, c, frame, newMin, newMax, pctFirst, pctLater, startMin, startMax;
  int32_t q, minVal, maxVal;
};

class UpdateOutQ : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(UpdateOutQ, QAndRunningRange) {
  const UpdateCase &tc = GetParam();
  // The layer is zeroed so that only the starting minVal and maxVal set below feed the running
  // range.
  sZARN_Layer_t layer;
  memset(&layer, 0, sizeof(layer));
  layer.outData[0].minVal = tc.startMin;
  layer.outData[0].maxVal = tc.startMax;
  testing::internal::CaptureStdout();
  const int32_t q = ZARN_updateOutQ(&layer, tc.a, tc.b, tc.style, tc.c, tc.frame, tc.newMin, tc.newMax, tc.pctFirst,
                                    tc.pctLater);
  const std::string printed = testing::internal::GetCapturedStdout();
  // A style-10 Q outside its window is no Q: nothing is printed for it.
  char expectedText[64] = "";
  // Any valid Q is printed with %8d between the fixed words; a Q equal to ZARN_qInvalid must print
  // nothing.
  if (tc.q != ZARN_qInvalid) {
    snprintf(expectedText, sizeof(expectedText), " Out Q : %8d , ", tc.q);
  }
  EXPECT_EQ(q, tc.q) << tc.name;
  EXPECT_EQ(layer.outData[0].dataQ, tc.q) << tc.name;
  EXPECT_EQ(printed, expectedText) << tc.name;
  EXPECT_EQ(layer.outData[0].minVal, tc.minVal) << tc.name;
  EXPECT_EQ(layer.outData[0].maxVal, tc.maxVal) << tc.name;
}

// Style 1 is (a x b + (c >> 1)) / c, held at int32, and gives 1 for c = 0 or a quotient below 1;
// (1000 x 3 + 3) / 7 = 429. Style 10 is a + b - c and must lie within -128..127, or the Q becomes
// INT32_MIN; 100 + 31 - 3 = 128 is refused. The range moves by a truncated share of the step:
// frame 9 uses 20 %, so 100 + (333 - 100) x 20 / 100 = 146.6 gives 146. Frame 10 uses 5 %, giving
// 111.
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
        UpdateCase{"style 10, negative Q", 10, -3, 2, 7, 0, 0, 0, 20, 5, 0, 0, -8, 0, 0},
        UpdateCase{"style 10, Q at the window's top", 10, 100, 30, 3, 0, 0, 0, 20, 5, 0, 0, 127, 0, 0},
        UpdateCase{"style 10, Q above the window", 10, 100, 31, 3, 0, 0, 0, 20, 5, 0, 0, INT32_MIN, 0, 0},
        UpdateCase{"style 10, Q at the window's bottom", 10, -100, -28, 0, 0, 0, 0, 20, 5, 0, 0, -128, 0, 0},
        UpdateCase{"style 10, Q below the window", 10, -100, -28, 1, 0, 0, 0, 20, 5, 0, 0, INT32_MIN, 0, 0},
        UpdateCase{"style 10, a + b past int32: no wrap", 10, INT32_MAX, INT32_MAX, 0, 0, 0, 0, 20, 5, 0, 0, INT32_MIN, 0, 0},
        UpdateCase{"style 10, an invalid input Q stays invalid", 10, INT32_MIN, 8, 0, 0, 0, 0, 20, 5, 0, 0, INT32_MIN, 0, 0},
        UpdateCase{"style 0", 0, 5, 4, 3, 0, 0, 0, 20, 5, 0, 0, 0, 0, 0},
        UpdateCase{"frame 9 takes the first weight, truncated", 0, 0, 0, 0, 9, -7, 333, 20, 5, 0, 100, 0, -1, 146},
        UpdateCase{"frame 10 takes the later weight", 0, 0, 0, 0, 10, -100, 333, 20, 5, 0, 100, 0, -5, 111},
        UpdateCase{"a step beyond int32 is defined", 0, 0, 0, 0, 0, INT32_MAX, 0, 100, 5, INT32_MIN, 0, 0, 0, 0}));

// The line that explains a style-10 layer's FAILED: the Q's terms and their 64-bit value, or, when a term is
// itself no Q, no value at all (never the marker of an invalid Q).
struct RefusedQCase {
  // One row: the layer number, the Q terms a, b and c, and the exact text expected on stdout,
  // including its leading and trailing newlines.
  const char *name;
  int32_t layer, a, b, c;
  const char *line;
};

class OutQRefusedLine : public ::testing::TestWithParam<RefusedQCase> {};

TEST_P(OutQRefusedLine, NamesTheLayerAndTheComputedValue) {
  const RefusedQCase &tc = GetParam();
  testing::internal::CaptureStdout();
  ZARN_printOutQRefused(tc.layer, tc.a, tc.b, tc.c);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), tc.line) << tc.name;
}

// The sum is printed in 64 bits, so INT32_MAX + INT32_MAX appears as 4294967294 instead of a
// wrapped value. When either a or b is INT32_MIN, the line prints no arithmetic at all.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutQRefusedLine,
    ::testing::Values(
        RefusedQCase{"above the window", 3, 100, 31, 3,
                     "\nZARN layer 3: output Q 100 + 31 - 3 = 128 lies outside -128..127: the layer's values have no "
                     "meaning\n"},
        RefusedQCase{"a + b past int32", 7, INT32_MAX, INT32_MAX, 0,
                     "\nZARN layer 7: output Q 2147483647 + 2147483647 - 0 = 4294967294 lies outside -128..127: the "
                     "layer's values have no meaning\n"},
        RefusedQCase{"an input Q that is no Q", 2, INT32_MIN, 0, 0,
                     "\nZARN layer 2: no output Q: a Q it is computed from lies outside -128..127: the layer's values "
                     "have no meaning\n"},
        RefusedQCase{"a weights Q that is no Q", 4, 5, INT32_MIN, 1,
                     "\nZARN layer 4: no output Q: a Q it is computed from lies outside -128..127: the layer's values "
                     "have no meaning\n"}));

// The printed Q: the value, or nothing for a Q that is none.
TEST(PrintOutQ, ValueOrNothing) {
  // The value is right-aligned in eight columns; INT32_MAX needs ten and runs past them. INT32_MIN
  // prints nothing.
  const struct {
    int32_t q;
    const char *printed;
  } rows[] = {{0, " Out Q :        0 , "}, {-128, " Out Q :     -128 , "}, {127, " Out Q :      127 , "},
              {INT32_MAX, " Out Q : 2147483647 , "}, {INT32_MIN, ""}};
  for (const auto &r : rows) {
    testing::internal::CaptureStdout();
    ZARN_printOutQ(r.q);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), r.printed) << "q " << r.q;
  }
}

// One power-of-two row: range for u8, minVal and maxVal for s8, the margin percentage, and the
// expected shift.
struct Pow2Case {
  const char *name;
  bool isSigned;
  uint32_t range;         // unsigned output
  int32_t minVal, maxVal; // signed output
  int32_t margin;
  int32_t shift;
};

class Pow2Shift : public ::testing::TestWithParam<Pow2Case> {};

// The shift, and the kernels' multiplier and shift that divide by 2^shift: m = 2^(s - shift), s = max(shift, 15)
// held at 33.
TEST_P(Pow2Shift, CeilLog2OfTheRangeLessTheOutputBits) {
  const Pow2Case &tc = GetParam();
  const int32_t got = tc.isSigned ? ZARN_pow2ShiftS8(tc.minVal, tc.maxVal, tc.margin)
                                  : ZARN_pow2Shift(0, tc.range, tc.margin);
  EXPECT_EQ(got, tc.shift) << tc.name;
  // m and s start at -1, so a call that leaves either one unwritten fails the checks below.
  int32_t m = -1, s = -1;
  const int32_t c = tc.isSigned ? ZARN_outScalePow2S8(tc.minVal, tc.maxVal, &m, &s, tc.margin)
                                : ZARN_outScalePow2U8(0, tc.range, &m, &s, tc.margin);
  EXPECT_EQ(c, tc.shift) << tc.name;
  // The kernel shift is the power-of-two shift clamped to 15..33. Below 15, the multiplier 2^(15 -
  // shift) makes up the difference, so m / 2^s still equals 1 / 2^shift.
  const int32_t kernelShift = tc.shift < 15 ? 15 : (tc.shift > 33 ? 33 : tc.shift);
  EXPECT_EQ(s, kernelShift) << tc.name;
  EXPECT_EQ(m, tc.shift < 15 ? (1 << (15 - tc.shift)) : 1) << tc.name;
}

// The rows fit ceilLog2(range) - 8 for u8 and ceilLog2(magnitude) - 7 for s8, never below 0. 5000
// needs 13 bits, giving 5. 2^23 + 1 needs 24, giving 16. For s8, -1000..500 gives 10 - 7 = 3. The
// margin multiplies first: 2^31 x (1 + 21474836) is about 2^55.4, so 56 - 8 = 48. That product
// only fits in more than 32 bits.
INSTANTIATE_TEST_SUITE_P(
    Rows, Pow2Shift,
    ::testing::Values(Pow2Case{"u8 range 0: floored to 256", false, 0, 0, 0, 0, 0},
                      Pow2Case{"u8 range 256 = 2^8", false, 256, 0, 0, 0, 0},
                      Pow2Case{"u8 range 257", false, 257, 0, 0, 0, 1},
                      Pow2Case{"u8 range 512 = 2^9: exactly one bit", false, 512, 0, 0, 0, 1},
                      Pow2Case{"u8 range 513", false, 513, 0, 0, 0, 2},
                      Pow2Case{"u8 range 2^23", false, 1u << 23, 0, 0, 0, 15},
                      Pow2Case{"u8 range 2^23 + 1", false, (1u << 23) + 1, 0, 0, 0, 16},
                      Pow2Case{"u8 range 2^31", false, 1u << 31, 0, 0, 0, 23},
                      Pow2Case{"u8 range 0xFFFFFFFF", false, 0xFFFFFFFFu, 0, 0, 0, 24},
                      Pow2Case{"u8 range 5000", false, 5000, 0, 0, 0, 5},
                      Pow2Case{"u8 range 300, margin 99: factor 1", false, 300, 0, 0, 99, 1},
                      Pow2Case{"u8 range 300, margin 100: 600", false, 300, 0, 0, 100, 2},
                      Pow2Case{"u8 range 0xFFFFFFFF, margin 300: 2^34 less 4", false, 0xFFFFFFFFu, 0, 0, 300, 26},
                      Pow2Case{"u8 range 2^31, margin 2^31 - 1: factor near 2^24.4", false, 1u << 31, 0, 0, INT32_MAX, 48},
                      Pow2Case{"s8 0..0: floored to 128", true, 0, 0, 0, 0, 0},
                      Pow2Case{"s8 -128..127 = 2^7", true, 0, -128, 127, 0, 0},
                      Pow2Case{"s8 -129..0", true, 0, -129, 0, 0, 1},
                      Pow2Case{"s8 0..256 = 2^8", true, 0, 0, 256, 0, 1},
                      Pow2Case{"s8 -1000..500", true, 0, -1000, 500, 0, 3},
                      Pow2Case{"s8 minimum int32 magnitude 2^31", true, 0, INT32_MIN, 0, 0, 24},
                      Pow2Case{"s8 -5..2^22 + 1", true, 0, -5, (1 << 22) + 1, 0, 16}));

// The loop checks each power of two from 2^2 to 2^62 and its neighbours on both sides. 0 and 1
// both give 0, and UINT64_MAX gives 64.
TEST(CeilLog2, ExactAtAndAroundPowersOfTwo) {
  EXPECT_EQ(ZARN_ceilLog2(0), 0);
  EXPECT_EQ(ZARN_ceilLog2(1), 0);
  EXPECT_EQ(ZARN_ceilLog2(2), 1);
  EXPECT_EQ(ZARN_ceilLog2(3), 2);
  for (int k = 2; k < 63; k++) {
    const uint64_t p = uint64_t{1} << k;
    EXPECT_EQ(ZARN_ceilLog2(p - 1), k) << "2^" << k << " - 1";
    EXPECT_EQ(ZARN_ceilLog2(p), k) << "2^" << k;
    EXPECT_EQ(ZARN_ceilLog2(p + 1), k + 1) << "2^" << k << " + 1";
  }
  EXPECT_EQ(ZARN_ceilLog2(UINT64_MAX), 64);
}

// Walk as the Requant rows; expected bytes worked out by hand: round half up of v / 2^shift, saturated.
struct RequantPow2Case {
  const char *name;
  bool isSigned;
  int32_t acc[8];
  uint32_t range;
  int32_t minVal, maxVal;
  int32_t shift;
  int32_t expected[8];
};

class RequantPow2 : public ::testing::TestWithParam<RequantPow2Case> {};

TEST_P(RequantPow2, RoundsHalfUpAndSaturates) {
  const RequantPow2Case &tc = GetParam();
  // -1 stays if the lambda never runs, so the shift check also confirms that the walk was called.
  int32_t shift = -1;
  checkWalk(tc.name, tc.isSigned, tc.acc, tc.expected, [&](const int32_t *acc, uint8_t *out) {
    shift = tc.isSigned
                ? ZARN_requantPow2S8(acc, reinterpret_cast<int8_t *>(out), 2, 2, 2, 3, 8, tc.minVal, tc.maxVal, 0)
                : ZARN_requantPow2U8(acc, out, 2, 2, 2, 3, 8, 0, tc.range, 0);
  });
  EXPECT_EQ(shift, tc.shift) << tc.name;
}

// The expected bytes are (v + 2^(shift - 1)) >> shift, saturated. In the u8 shift 24 row,
// 0x7F7FFFFF + 2^23 = 0x7FFFFFFF, and >> 24 gives 127. In the s8 row, INT32_MAX + 2^23 exceeds
// int32, so the expected 127 holds only if the sum is formed in a wider type. -(3 << 23) - 1
// becomes -2^24 - 1, which shifts to -2.
INSTANTIATE_TEST_SUITE_P(
    Rows, RequantPow2,
    ::testing::Values(
        // Shift 5: the tie 16 rounds up, 15 down; 8175 + 16 = 8191 >> 5 = 255, 8176 gives 256: saturated.
        RequantPow2Case{"u8 shift 5", false, {300, 304, 16, 15, 8175, 8176, 100000, -1}, 5000, 0, 0, 5,
                        {9, 10, 1, 0, 255, 255, 255, 255}},
        RequantPow2Case{"u8 shift 0: the sum itself", false, {0, 1, 128, 255, 256, INT32_MAX, 7, 200}, 256, 0, 0, 0,
                        {0, 1, 128, 255, 255, 255, 7, 200}},
        // Shift 24: 2^23 is the tie, 0x7FFFFFFF rounds to 128.
        RequantPow2Case{"u8 shift 24", false, {(1 << 23) - 1, 1 << 23, INT32_MAX, 0, 3 << 23, 0x7F7FFFFF, 1, -2}, 0xFFFFFFFFu,
                        0, 0, 24, {0, 1, 128, 0, 2, 127, 0, 255}},
        // Shift 3: -4 is the tie of -0.5 and rounds up to 0, -5 to -1; both bounds saturate.
        RequantPow2Case{"s8 shift 3", true, {-4, -5, 4, 3, 1019, 1020, -1028, -1029}, 0, -1000, 500, 3,
                        {0, -1, 1, 0, 127, 127, -128, -128}},
        RequantPow2Case{"s8 shift 24: extremes", true, {INT32_MIN, INT32_MAX, -(1 << 23), (1 << 23) - 1, -(3 << 23) - 1, 0, 1, -1},
                        0, INT32_MIN, 0, 24, {-128, 127, 0, 0, -2, 0, 0, 0}},
        RequantPow2Case{"s8 shift 0", true, {-128, 127, -129, 128, 0, -1, 1, 5}, 0, -128, 127, 0,
                        {-128, 127, -128, 127, 0, -1, 1, 5}}));

// One bias row. In the plain form, factor scales the bias by factor / 256. In the pow2 form it is
// inQ, and the bias scales by 2^(inQ - 8). status is compared only as zero or nonzero, and term is
// the value expected in the output.
struct BiasTermCase {
  const char *name;
  bool pow2;
  int32_t bias;
  int64_t factor; // or inQ
  int32_t status;
  int32_t term;
};

class BiasTerm : public ::testing::TestWithParam<BiasTermCase> {};

TEST_P(BiasTerm, ExactOrRefused) {
  const BiasTermCase &tc = GetParam();
  // term starts at 12345. Every refused row expects 0 there, so a refusal must also write the
  // output.
  int32_t term = 12345;
  const int32_t status = tc.pow2 ? ZARN_biasTermPow2(tc.bias, static_cast<int32_t>(tc.factor), &term)
                                 : ZARN_biasTerm(tc.bias, tc.factor, &term);
  EXPECT_EQ(status != 0, tc.status != 0) << tc.name;
  EXPECT_EQ(term, tc.term) << tc.name;
}

// The rows round half up: 3 x 128 / 256 = 1.5 gives 2, and -1.5 gives -1. 2^30 x 512 / 256 = 2^31
// exceeds int32 and is refused. With inQ 39 the factor is 2^31, so -1 fits as INT32_MIN but 1 is
// refused. With very negative inQ the term rounds to 0 or 1: 2^30 / 2^31 = 0.5 rounds up to 1.
INSTANTIATE_TEST_SUITE_P(
    Rows, BiasTerm,
    ::testing::Values(
        BiasTermCase{"factor 256 keeps the bias", false, -7, 256, 0, -7},
        BiasTermCase{"tie 1.5 rounds up", false, 3, 128, 0, 2},
        BiasTermCase{"tie -1.5 rounds up", false, -3, 128, 0, -1},
        BiasTermCase{"tie -0.5 rounds up to 0", false, -1, 128, 0, 0},
        // 3000 x 2^20 = 3,145,728,000 wraps a 32-bit product; the exact term is 12,288,000.
        BiasTermCase{"product past 32 bits: exact", false, 3000, 1 << 20, 0, 12288000},
        BiasTermCase{"term INT32_MAX fits", false, INT32_MAX, 256, 0, INT32_MAX},
        BiasTermCase{"term INT32_MIN fits", false, INT32_MIN, 256, 0, INT32_MIN},
        BiasTermCase{"term 2^31 refused", false, 1 << 30, 512, 1, 0},
        BiasTermCase{"largest factor and bias", false, INT32_MIN, INT64_MAX, 1, 0},
        BiasTermCase{"factor 0", false, INT32_MAX, 0, 0, 0},
        BiasTermCase{"pow2: inQ 8 keeps the bias", true, -300, 8, 0, -300},
        BiasTermCase{"pow2: inQ 20", true, 3000, 20, 0, 12288000},
        BiasTermCase{"pow2: inQ 7, tie 2.5 up", true, 5, 7, 0, 3},
        BiasTermCase{"pow2: inQ 7, tie -2.5 up", true, -5, 7, 0, -2},
        BiasTermCase{"pow2: inQ 0, 383 / 256 down", true, 383, 0, 0, 1},
        BiasTermCase{"pow2: inQ 0, 384 / 256 tie up", true, 384, 0, 0, 2},
        BiasTermCase{"pow2: inQ -3: 2^11 x 5 / 2^11", true, 5 << 11, -3, 0, 5},
        BiasTermCase{"pow2: inQ -3, -2.5 tie up", true, -(5 << 10), -3, 0, -2},
        BiasTermCase{"pow2: inQ -23: 2^30 / 2^31 rounds to 1", true, 1 << 30, -23, 0, 1},
        BiasTermCase{"pow2: inQ -23: 2^30 - 1 rounds to 0", true, (1 << 30) - 1, -23, 0, 0},
        BiasTermCase{"pow2: inQ -24, INT32_MAX", true, INT32_MAX, -24, 0, 0},
        BiasTermCase{"pow2: inQ -24, INT32_MIN rounds -0.5 up", true, INT32_MIN, -24, 0, 0},
        BiasTermCase{"pow2: inQ INT32_MIN", true, INT32_MIN, INT32_MIN, 0, 0},
        BiasTermCase{"pow2: inQ 38, bias 1: 2^30", true, 1, 38, 0, 1 << 30},
        BiasTermCase{"pow2: inQ 39, bias -1: -2^31 fits", true, -1, 39, 0, INT32_MIN},
        BiasTermCase{"pow2: inQ 39, bias 1: 2^31 refused", true, 1, 39, 1, 0},
        BiasTermCase{"pow2: inQ 40, bias -1 refused", true, -1, 40, 1, 0},
        BiasTermCase{"pow2: inQ INT32_MAX, bias 0", true, 0, INT32_MAX, 0, 0},
        BiasTermCase{"pow2: inQ INT32_MAX, bias 1 refused", true, 1, INT32_MAX, 1, 0}));


// The accelerator's requantise kernel with the power-of-two multiplier and shift writes v / 2^c rounded half up
// and saturated, for sums at the ties, the bounds and the ends of the 32-bit range. Expected values from the
// plain 64-bit formula floor((v + 2^(c - 1)) / 2^c).
struct KernelPow2Case {
  // One kernel row: the signedness and the shift c that the chosen range must produce.
  const char *name;
  bool isSigned;
  int32_t shift; // c: the range is chosen to give it
};

class KernelPow2 : public ::testing::TestWithParam<KernelPow2Case> {};

TEST_P(KernelPow2, ConvRequantKernelDividesByThePowerOfTwo) {
  const KernelPow2Case &tc = GetParam();
  const int32_t c = tc.shift;
  int32_t m = 0, s = 0;
  // A signed range of 2^(c + 7) or an unsigned one of 2^(c + 8) gives shift c; at c = 24 the range one less,
  // the largest the 32-bit operands hold, gives it too.
  const int64_t top = (int64_t{1} << (c + (tc.isSigned ? 7 : 8))) - (c == 24 ? 1 : 0);
  const int32_t got = tc.isSigned ? ZARN_outScalePow2S8(0, static_cast<int32_t>(top), &m, &s, 0)
                                  : ZARN_outScalePow2U8(0, static_cast<uint32_t>(top), &m, &s, 0);
  ASSERT_EQ(got, c) << tc.name;
  // unit is 2^c and halfUnit its half; the candidates sit on and beside every rounding tie and
  // both saturation bounds of the scale.
  const int64_t unit = int64_t{1} << c;
  const int64_t halfUnit = unit / 2;
  const int64_t candidates[] = {0, 1, -1, halfUnit, halfUnit - 1, -halfUnit, -halfUnit - 1, 3 * halfUnit,
                                -3 * halfUnit, 127 * unit + halfUnit - 1, 127 * unit + halfUnit, 255 * unit + halfUnit - 1,
                                255 * unit + halfUnit, -128 * unit - halfUnit, -128 * unit - halfUnit - 1, INT32_MAX,
                                INT32_MIN, INT32_MAX - halfUnit, 1000003, -999983};
  int32_t sums[16];
  const int lo = tc.isSigned ? -128 : 0;
  const int hi = tc.isSigned ? 127 : 255;
  // The 20 candidates are processed 16 at a time. In the second pass the slots past the end repeat
  // candidate 0, so every sum is a defined value.
  for (size_t first = 0; first < sizeof(candidates) / sizeof(candidates[0]); first += 16) {
    for (int k = 0; k < 16; k++) {
      const size_t i = first + k < sizeof(candidates) / sizeof(candidates[0]) ? first + k : 0;
      const int64_t v = candidates[i];
      // Candidates that exceed int32, such as 255 x unit + halfUnit at c = 24, are clamped to
      // INT32_MIN or INT32_MAX before they reach the kernel.
      sums[k] = v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v));
      if (!tc.isSigned && sums[k] < 0) sums[k] = 0; // unsigned outputs receive sums of 0 and more
    }
    // The kernel reads even pixels' sums from one half and odd pixels' from the other.
    alignas(32) int32_t even[8], odd[8];
    // Pixel 2k's sum goes to even[k] and pixel 2k + 1's to odd[k], and the expected byte for pixel
    // k is compared at out[k].
    for (int k = 0; k < 8; k++) {
      even[k] = sums[2 * k];
      odd[k] = sums[2 * k + 1];
    }
    // The kernel writes 16 bytes. The second 16 keep the 0xA5 sentinel, which the loop at the end
    // checks.
    alignas(32) uint8_t out[16 + 16];
    alignas(32) int32_t stats[16];
    memset(out, 0xA5, sizeof(out));
    uint8_t *e = reinterpret_cast<uint8_t *>(even);
    uint8_t *o = reinterpret_cast<uint8_t *>(odd);
    const zema::VPTR pe(e), po(o), pel(e), peh(e + 2), pol(o), poh(o + 2), pout(out), pstats(reinterpret_cast<uint8_t *>(stats));
    if (tc.isSigned) {
      // The shift, the bounds and the multiplier are passed as 16-bit values; lo = -128 reaches
      // the kernel as the bit pattern 0xFF80.
      zema_conv_requant_s8(pe, po, pel, peh, pol, poh, pout, pstats, 1, 1, 16, 0, 0, 0, 0, static_cast<uint16_t>(s),
                           static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), static_cast<uint16_t>(m));
    } else {
      zema_conv_requant_u8(pe, po, pel, peh, pol, poh, pout, pstats, 1, 1, 16, 0, 0, 0, 0, static_cast<uint16_t>(s),
                           static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), static_cast<uint16_t>(m));
    }
    for (int k = 0; k < 16; k++) {
      const int64_t v = sums[k];
      // A shift of 0 keeps the sum unchanged. Otherwise this is floor((v + 2^(c - 1)) / 2^c) in 64
      // bits, so the ties round toward plus infinity: at c = 1, -1 gives 0.
      const int64_t q = c == 0 ? v : ((v + halfUnit) >> c);
      const int64_t want = q < lo ? lo : (q > hi ? hi : q);
      const int32_t gotByte = tc.isSigned ? static_cast<int8_t>(out[k]) : out[k];
      EXPECT_EQ(gotByte, want) << tc.name << ": sum " << v << ", multiplier " << m << ", shift " << s;
    }
    for (int k = 16; k < 32; k++) {
      EXPECT_EQ(out[k], 0xA5) << tc.name << ": byte " << k << " past the step was written";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, KernelPow2,
                         ::testing::Values(KernelPow2Case{"u8 shift 0", false, 0}, KernelPow2Case{"u8 shift 1", false, 1},
                                           KernelPow2Case{"u8 shift 7", false, 7}, KernelPow2Case{"u8 shift 14", false, 14},
                                           KernelPow2Case{"u8 shift 15", false, 15}, KernelPow2Case{"u8 shift 16", false, 16},
                                           KernelPow2Case{"u8 shift 23", false, 23}, KernelPow2Case{"u8 shift 24", false, 24},
                                           KernelPow2Case{"s8 shift 0", true, 0}, KernelPow2Case{"s8 shift 1", true, 1},
                                           KernelPow2Case{"s8 shift 9", true, 9}, KernelPow2Case{"s8 shift 15", true, 15},
                                           KernelPow2Case{"s8 shift 16", true, 16}, KernelPow2Case{"s8 shift 23", true, 23},
                                           KernelPow2Case{"s8 shift 24", true, 24}));

// ---- The vector forms of the block passes against plain per-element forms ----
//
// Each row is one scale; every row runs over the same shapes (run lengths 0, 1, 7, 8, 9, 15, 16 and 17 around
// the 4- and 8-lane steps, an odd count of runs per line, gaps between runs and lines), with the 256-bit forms
// allowed and forbidden. The expected bytes come from the rules written out below in 64-bit integers.

struct WalkShape {
  // One walk: count elements per run, width runs per line, and height lines.
  uint16_t count, width, height;
};
// The counts sit around the 4- and 8-lane steps, including zero. {16, 1, 3} has a single run per
// line, and {33, 5, 1} a long run on one line.
const WalkShape kWalkShapes[] = {{0, 3, 2}, {1, 3, 2}, {7, 3, 2}, {8, 3, 2}, {9, 3, 2},
                                 {15, 3, 2}, {16, 1, 3}, {17, 3, 2}, {33, 5, 1}, {4, 1, 1}};

// (m x v + 2^(s - 1)) >> s, or the power-of-two rounding (v + 2^(s - 1)) >> s, saturated: one element at a time.
int32_t plainRequant(bool pow2, bool isSigned, int64_t v, int64_t m, int32_t s) {
  int64_t y;
  if (pow2) {
    // Shifts above 62 give 0 directly, because shifting a 64-bit value by 63 or more is not
    // defined.
    y = s > 62 ? 0 : (s == 0 ? v : (v + (int64_t{1} << (s - 1))) >> s);
  } else {
    // m x v is at most 65280 x (2^32 - 1), which is well within int64.
    y = (m * v + (int64_t{1} << (s - 1))) >> s;
  }
  const int64_t lo = isSigned ? -128 : 0, hi = isSigned ? 127 : 255;
  return static_cast<int32_t>(y < lo ? lo : (y > hi ? hi : y));
}

// The values a scale is tested on: the 32-bit extremes, small values, and each side of every rounding tie and
// saturation bound of the scale (exact ties where the scale has them).
std::vector<int64_t> edgeValues(bool pow2, bool isSigned, int64_t m, int32_t s) {
  // The starting values include 0x80000000 and 0xFFFFFFFF. They survive the filter only for the
  // unsigned rows.
  std::vector<int64_t> v = {0, 1, -1, 2, -2, INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1, 0x80000000LL,
                            0xFFFFFFFFLL, 12345, -12345};
  const int64_t bounds[] = {0, 1, 2, 127, 128, 129, 255, 256, -1, -2, -127, -128, -129};
  for (int64_t k : bounds) {
    for (int64_t d = -2; d <= 2; d++) {
      if (pow2) {
        // k x 2^s - 2^(s - 1) is the tie where the rounded result first reaches k; d steps two
        // either side of it. At s = 5 and k = 1, the values are 14 to 18.
        if (s < 40) v.push_back(k * (int64_t{1} << s) - (s > 0 ? (int64_t{1} << (s - 1)) : 0) + d);  // the tie below k, +- d
      } else if (m > 0) {
        // The smallest v whose rounded product reaches k, and its neighbours (a multiplier of 0 has none).
        const int64_t num = k * (int64_t{1} << s) - (int64_t{1} << (s - 1));
        // For a negative num, truncating (-num) / m and negating it yields the ceiling of num / m.
        v.push_back((num >= 0 ? (num + m - 1) / m : -((-num) / m)) + d);
      }
    }
  }
  // Values that do not fit a 32-bit word are dropped: signed rows keep the int32 range, and
  // unsigned rows keep 0..2^32 - 1.
  std::vector<int64_t> kept;
  for (int64_t x : v) {
    // A 32-bit word: the unsigned rows take words up to 2^32 - 1, read back as int32 bit patterns.
    if (isSigned ? (x >= INT32_MIN && x <= INT32_MAX) : (x >= 0 && x <= 0xFFFFFFFFLL)) kept.push_back(x);
  }
  return kept;
}

struct FastRequantCase {
  const char *name;
  bool pow2, isSigned;
  uint32_t range;
  int32_t minVal, maxVal, marginPct;
};

class FastRequant : public ::testing::TestWithParam<FastRequantCase> {};

TEST_P(FastRequant, EqualsThePlainFormOverEveryShape) {
  const FastRequantCase &tc = GetParam();
  // The pow2 path sets only s; m keeps 1, which plainRequant ignores in that case.
  int32_t m = 1, s = 0;
  if (tc.pow2) {
    s = tc.isSigned ? ZARN_pow2ShiftS8(tc.minVal, tc.maxVal, tc.marginPct) : ZARN_pow2Shift(0, tc.range, tc.marginPct);
  } else if (tc.isSigned) {
    ZARN_outScaleS8(tc.minVal, tc.maxVal, &m, &s, tc.marginPct);
  } else {
    ZARN_outScaleU8(0, tc.range, &m, &s, tc.marginPct);
  }
  const std::vector<int64_t> values = edgeValues(tc.pow2, tc.isSigned, m, s);
  // Each shape runs with the 256-bit forms forbidden and then allowed, and both results must match
  // the plain form.
  for (bool avx2 : {false, true}) {
    zema::set_avx2_allowed(avx2);
    for (const WalkShape &sh : kWalkShapes) {
      // Two elements of gap after each run, five after each line; every value lands in every lane position.
      const uint16_t groupStep = static_cast<uint16_t>(sh.count + 2);
      const int32_t rowStep = sh.width * groupStep + 5;
      // Eight spare elements after the last line catch a read or write past the final run.
      const size_t total = static_cast<size_t>(rowStep) * sh.height + 8;
      // Each pass starts five values further on, so across passes a value lands in different lane
      // positions.
      for (size_t offset = 0; offset < values.size(); offset += 5) {
        std::vector<int32_t> acc(total, 0x7FFF0000);
        std::vector<uint8_t> out(total + 2, 0xA5);
        // -1000 marks elements outside the walk. It cannot be a requantised result, so such bytes
        // must stay 0xA5.
        std::vector<int32_t> expected(total, -1000);
        size_t next = offset;
        for (int32_t r = 0; r < sh.height; r++) {
          for (int32_t g = 0; g < sh.width; g++) {
            for (int32_t e = 0; e < sh.count; e++) {
              const size_t i = static_cast<size_t>(r) * rowStep + static_cast<size_t>(g) * groupStep + e;
              const int64_t v = values[next++ % values.size()];
              // The value's low 32 bits are stored as an int32 pattern, so 0xFFFFFFFF appears to
              // the unsigned forms as its full unsigned value.
              acc[i] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
              expected[i] = plainRequant(tc.pow2, tc.isSigned, v, m, s);
            }
          }
        }
        int32_t got = 0;
        if (tc.pow2) {
          got = tc.isSigned ? ZARN_requantPow2S8(acc.data(), reinterpret_cast<int8_t *>(out.data() + 1), sh.count,
                                                 sh.width, sh.height, groupStep, rowStep, tc.minVal, tc.maxVal,
                                                 tc.marginPct)
                            : ZARN_requantPow2U8(acc.data(), out.data() + 1, sh.count, sh.width, sh.height, groupStep,
                                                 rowStep, 0, tc.range, tc.marginPct);
          EXPECT_EQ(got, s) << tc.name;
        } else if (tc.isSigned) {
          ZARN_requantS8(acc.data(), reinterpret_cast<int8_t *>(out.data() + 1), sh.count, sh.width, sh.height,
                         groupStep, rowStep, tc.minVal, tc.maxVal, tc.marginPct);
        } else {
          ZARN_requantU8(acc.data(), out.data() + 1, sh.count, sh.width, sh.height, groupStep, rowStep, 0, tc.range,
                         tc.marginPct);
        }
        ASSERT_EQ(out[0], 0xA5) << tc.name << ": the byte before the block was written";
        ASSERT_EQ(out[total + 1], 0xA5) << tc.name << ": the byte after the block was written";
        for (size_t i = 0; i < total; i++) {
          const uint8_t byte = out[i + 1];
          if (expected[i] == -1000) {
            ASSERT_EQ(byte, 0xA5) << tc.name << ": byte " << i << " outside the walk was written (count " << sh.count
                                  << ", avx2 " << avx2 << ")";
          } else {
            const int32_t value = tc.isSigned ? static_cast<int8_t>(byte) : byte;
            ASSERT_EQ(value, expected[i]) << tc.name << ": element " << i << " (line " << i / rowStep << ", column "
                                          << i % rowStep << "), accumulator " << acc[i] << ", m " << m << ", shift "
                                          << s << ", count " << sh.count << ", avx2 " << avx2;
          }
        }
      }
    }
  }
  // The 256-bit forms are allowed again so that the next test starts with the usual setting.
  zema::set_avx2_allowed(true);
}

// The margin rows push the pow2 shift past 33. A margin of 51100 multiplies 2^32 - 1 by 512,
// giving ceilLog2 41 and shift 33. For s8, a margin of 25500 multiplies 2^31 by 256, giving 39 - 7
// = 32.
INSTANTIATE_TEST_SUITE_P(
    Rows, FastRequant,
    ::testing::Values(FastRequantCase{"u8 range 1000: m 16712, shift 16", false, false, 1000, 0, 0, 0},
                      FastRequantCase{"u8 range floored to 256: m 65280", false, false, 0, 0, 0, 0},
                      FastRequantCase{"u8 range 0x7FFFFF: shift 24", false, false, 0x7FFFFF, 0, 0, 0},
                      FastRequantCase{"u8 range 2^32 - 1, margin 100", false, false, 0xFFFFFFFFu, 0, 0, 100},
                      FastRequantCase{"u8 range 300000, margin 30", false, false, 300000, 0, 0, 30},
                      FastRequantCase{"s8 -1000..500", false, true, 0, -1000, 500, 0},
                      FastRequantCase{"s8 floored to 128: m 65024", false, true, 0, 0, 0, 0},
                      FastRequantCase{"s8 0x3FFFFF: shift 24", false, true, 0, -0x3FFFFF, 0, 0},
                      FastRequantCase{"s8 minimum int32 magnitude", false, true, 0, INT32_MIN, 0, 0},
                      FastRequantCase{"s8 -77777..123456, margin 200", false, true, 0, -77777, 123456, 200},
                      FastRequantCase{"pow2 u8 shift 0", true, false, 256, 0, 0, 0},
                      FastRequantCase{"pow2 u8 shift 5", true, false, 5000, 0, 0, 0},
                      FastRequantCase{"pow2 u8 shift 24", true, false, 0xFFFFFFFFu, 0, 0, 0},
                      FastRequantCase{"pow2 u8 shift 33 by the margin", true, false, 0xFFFFFFFFu, 0, 0, 51100},
                      FastRequantCase{"pow2 u8 shift 38 by the margin", true, false, 0xFFFFFFFFu, 0, 0, 1000000},
                      FastRequantCase{"pow2 s8 shift 0", true, true, 0, -128, 127, 0},
                      FastRequantCase{"pow2 s8 shift 3", true, true, 0, -1000, 500, 0},
                      FastRequantCase{"pow2 s8 shift 24", true, true, 0, INT32_MIN, 0, 0},
                      FastRequantCase{"pow2 s8 shift 32 by the margin", true, true, 0, INT32_MIN, 0, 25500},
                      FastRequantCase{"pow2 s8 shift 38 by the margin", true, true, 0, INT32_MIN, 0, 1000000}));

// The extremes over the same shapes, each walked position taking the smallest and then the largest value in
// turn (the others in between), signed and unsigned, with the 256-bit forms allowed and forbidden.
struct FastMinMaxCase {
  // One extremes row: the minimum and maximum placed into the walk, and the value every other
  // walked element holds.
  const char *name;
  int32_t low, high;  // the extremes placed
  int32_t middle;     // every other walked element
};

class FastMinMax : public ::testing::TestWithParam<FastMinMaxCase> {};

TEST_P(FastMinMax, FindsTheExtremeAtEveryPosition) {
  const FastMinMaxCase &tc = GetParam();
  for (bool avx2 : {false, true}) {
    zema::set_avx2_allowed(avx2);
    for (const WalkShape &sh : kWalkShapes) {
      const uint16_t groupStep = static_cast<uint16_t>(sh.count + 2);
      const int32_t rowStep = sh.width * groupStep + 5;
      const size_t total = static_cast<size_t>(rowStep) * sh.height + 8;
      // The walked offsets are listed in walk order; the low and high values are placed by
      // indexing this list.
      std::vector<size_t> walked;
      for (int32_t r = 0; r < sh.height; r++) {
        for (int32_t g = 0; g < sh.width; g++) {
          for (int32_t e = 0; e < sh.count; e++) {
            walked.push_back(static_cast<size_t>(r) * rowStep + static_cast<size_t>(g) * groupStep + e);
          }
        }
      }
      // The loop runs once even with an empty walk (count 0), so that case is checked against the
      // empty extremes.
      for (size_t j = 0; j < walked.size() || (walked.empty() && j == 0); j++) {
        // Outside the walk: values beyond both extremes in both orders (0x80000000 and 0x7FFFFFFF, and -1).
        std::vector<int32_t> block(total);
        // Outside the walk the words cycle through INT32_MIN, INT32_MAX and -1. A stray read
        // lowers or raises the signed extremes, or the unsigned ones, in every row.
        for (size_t i = 0; i < total; i++) block[i] = i % 3 == 0 ? INT32_MIN : (i % 3 == 1 ? INT32_MAX : -1);
        for (size_t i : walked) block[i] = tc.middle;
        if (!walked.empty()) {
          block[walked[j]] = tc.low;
          // The high value is placed half way round from the low one. With a single walked element
          // both land in the same slot, and high overwrites low.
          block[walked[(j + walked.size() / 2 + 1) % walked.size()]] = tc.high;
        }
        int32_t smin = 0, smax = 0;
        ZARN_findMinMaxS32(block.data(), sh.count, sh.width, sh.height, groupStep, rowStep, &smin, &smax);
        uint32_t umin = 0, umax = 0;
        ZARN_findMinMaxU32(block.data(), sh.count, sh.width, sh.height, groupStep, rowStep, &umin, &umax);
        // The expected extremes, by hand: the placed values in each order.
        int32_t eSmin = INT32_MAX, eSmax = INT32_MIN;
        uint32_t eUmin = 0xFFFFFFFFu, eUmax = 0;
        if (!walked.empty()) {
          // Low survives only if its slot differs from high's, and the middle value survives only
          // if some walked slot holds neither.
          const bool twoPlaced = walked.size() > 1 && walked[j] != walked[(j + walked.size() / 2 + 1) % walked.size()];
          const bool middleLeft = walked.size() > (twoPlaced ? 2u : 1u);
          std::vector<int32_t> present = {tc.high};
          if (twoPlaced) present.push_back(tc.low);
          if (middleLeft) present.push_back(tc.middle);
          for (int32_t v : present) {
            eSmin = v < eSmin ? v : eSmin;
            eSmax = v > eSmax ? v : eSmax;
            eUmin = static_cast<uint32_t>(v) < eUmin ? static_cast<uint32_t>(v) : eUmin;
            eUmax = static_cast<uint32_t>(v) > eUmax ? static_cast<uint32_t>(v) : eUmax;
          }
        }
        ASSERT_EQ(smin, eSmin) << tc.name << ": count " << sh.count << ", extreme at " << j << ", avx2 " << avx2;
        ASSERT_EQ(smax, eSmax) << tc.name << ": count " << sh.count << ", extreme at " << j << ", avx2 " << avx2;
        ASSERT_EQ(umin, eUmin) << tc.name << ": count " << sh.count << ", extreme at " << j << ", avx2 " << avx2;
        ASSERT_EQ(umax, eUmax) << tc.name << ": count " << sh.count << ", extreme at " << j << ", avx2 " << avx2;
      }
    }
  }
  // The 256-bit forms are allowed again for the tests that follow.
  zema::set_avx2_allowed(true);
}

// The across-the-sign-bit row has -1 as its signed minimum, but read as unsigned it is the largest
// word.
INSTANTIATE_TEST_SUITE_P(Rows, FastMinMax,
                         ::testing::Values(FastMinMaxCase{"small values", -7, 12, 3},
                                           FastMinMaxCase{"int32 extremes", INT32_MIN, INT32_MAX, 0},
                                           FastMinMaxCase{"across the sign bit", -1, 0x7FFFFFFE, 0x40000000},
                                           FastMinMaxCase{"equal neighbours", 4, 6, 5}));

} // namespace
