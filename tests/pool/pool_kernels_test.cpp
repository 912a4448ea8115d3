// Windowed and global pooling kernels against plain loops written here, with sentinel-guarded buffers.
#include <algorithm>
#include <ostream>
#include <random>

#include "kernel_test_support.h"
#include "zema_globalpool_kernels.h"
#include "zema_pool_kernels.h"

namespace {

using namespace zarn_test;

// Rounds a positive v up to a multiple of m: roundUp(34, 4) = 36, and roundUp(34, 16) = 48.
int32_t roundUp(int32_t v, int32_t m) { return (v + m - 1) / m * m; }

// Every byte of the area (not its guards) set to value.
void fillBytes(GuardedArea &area, uint8_t value) {
  // Writes only through data(), so the guard bytes around the area keep their sentinel for the
  // checks at the end of each test.
  for (size_t i = 0; i < area.size(); ++i) area.data()[i] = value;
}

// ---- Windowed maximum ----

struct MaxCase {
  const char *name;
  bool isSigned;
  int32_t blockWidth;
  int32_t blockHeight;
  int32_t kernelW;
  int32_t kernelH;
  int32_t strideW;
  int32_t strideH;
  int32_t fill;  // -1: random bytes, otherwise every input byte
};

std::ostream &operator<<(std::ostream &os, const MaxCase &c) {
  return os << c.name << " (max" << (c.isSigned ? "_s8" : "_u8") << ", block " << c.blockWidth << " x "
            << c.blockHeight << ", kernel " << c.kernelW << " x " << c.kernelH << ", strides " << c.strideW << ", "
            << c.strideH << ")";
}

class PoolMaxKernelTest : public ::testing::TestWithParam<MaxCase> {};

TEST_P(PoolMaxKernelTest, MatchesPlainWindowMaximum) {
  const MaxCase &c = GetParam();
  // Each input line covers the block plus the kernel's reach to the right, rounded to 4 bytes: a
  // 32-wide block with a 2-wide kernel gives 36.
  const int32_t inPitch = roundUp(c.kernelW + c.blockWidth, 4);
  // Keeps one line beyond the lowest line the last window reaches.
  const int32_t inRows = c.blockHeight + c.kernelH + 1;
  // Twice the block height is rounded up to 32, then 4 is added and the result halved: height 32
  // gives (64 + 4) / 2 = 34, and height 16 gives 18. The scratch area holds tCols lines of this
  // pitch.
  const int32_t tPitch = (((2 * c.blockHeight + 31) & ~31) + 4) / 2;
  // The same rule applied to the block width: width 32 gives 34.
  const int32_t outPitch = (((2 * c.blockWidth + 31) & ~31) + 4) / 2;
  // Only whole strides count: a 32-line block at stride 2 gives 16 output lines, and a 16-line
  // block at stride 2 gives 8.
  const int32_t rows = c.blockHeight / c.strideH;
  const int32_t cols = c.blockWidth / c.strideW;
  // Scratch lines cover the block plus the kernel width in steps of 16: 32 + 2 = 34 becomes 48.
  const int32_t tCols = roundUp(c.kernelW + c.blockWidth, 16);
  // The output area is sized for output lines rounded up to 16, so even 8 lines get room for 16.
  const int32_t outRowsWritten = roundUp(rows, 16);

  // Seeded from the case's shape, so each case reads the same bytes on every run.
  std::mt19937 rng(static_cast<uint32_t>(c.blockWidth * 131 + c.kernelW * 7 + c.kernelH));
  // Leaves 64 spare bytes after the last input line.
  GuardedArea in(static_cast<size_t>(inRows * inPitch + 64));
  if (c.fill < 0) {
    fillRandom(in, rng);
  } else {
    fillBytes(in, static_cast<uint8_t>(c.fill));
  }
  GuardedArea scratch(static_cast<size_t>(tCols * tPitch));
  GuardedArea table(32);
  // The table holds 16 halfwords. The first 8 are offsets of every second scratch line (j x 2 x
  // tPitch) and the last 8 of every second output line (j x 2 x outPitch); with tPitch 34 the
  // first run 0, 68, 136 and so on.
  for (int32_t j = 0; j < 8; ++j) {
    table.setHalf(2 * j, static_cast<int16_t>(j * 2 * tPitch));
    table.setHalf(16 + 2 * j, static_cast<int16_t>(j * 2 * outPitch));
  }
  GuardedArea out(static_cast<size_t>(outRowsWritten * outPitch));

  zema::VPTR inPtr(in.data()), tPtr(scratch.data()), tabPtr(table.data()), outPtr(out.data());
  if (c.isSigned) {
    zema_pool_max_s8(inPtr, c.blockWidth, c.blockHeight, inPitch, cols, c.kernelW, c.kernelH, c.strideW, c.strideH,
                     tPitch, outPitch, tPtr, tabPtr, outPtr);
  } else {
    zema_pool_max_u8(inPtr, c.blockWidth, c.blockHeight, inPitch, cols, c.kernelW, c.kernelH, c.strideW, c.strideH,
                     tPitch, outPitch, tPtr, tabPtr, outPtr);
  }

  // The reference window starts at line r x strideH, column x x strideW, with no padding. Its
  // maximum starts from the type's smallest value, -128 or 0.
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t x = 0; x < cols; ++x) {
      int32_t m = c.isSigned ? -128 : 0;
      for (int32_t i = 0; i < c.kernelH; ++i) {
        for (int32_t k = 0; k < c.kernelW; ++k) {
          m = std::max(m, pixel(in.data()[(r * c.strideH + i) * inPitch + x * c.strideW + k], c.isSigned));
        }
      }
      const int32_t got = pixel(out.data()[r * outPitch + x], c.isSigned);
      ASSERT_EQ(got, m) << c << " at line " << r << ", column " << x;
    }
  }
  // Only the guards of the output and scratch areas are checked; input and table are not compared
  // after the call.
  for (size_t g = 0; g < kGuardBytes; ++g) {
    ASSERT_EQ(out.raw()[g], kSentinel) << c << ": guard before the output";
    ASSERT_EQ(out.raw()[kGuardBytes + out.size() + g], kSentinel) << c << ": guard after the output";
    ASSERT_EQ(scratch.raw()[g], kSentinel) << c << ": guard before the scratch";
    ASSERT_EQ(scratch.raw()[kGuardBytes + scratch.size() + g], kSentinel) << c << ": guard after the scratch";
  }
}

// In the fill rows every window is equal: in the signed kernel 0x9C reads as -100, so every output
// must be -100. all_zero and all_255 hold the unsigned extremes.
const MaxCase kMaxCases[] = {
    {"2x2s2_block32", false, 32, 32, 2, 2, 2, 2, -1},
    {"2x2s2_block32_signed", true, 32, 32, 2, 2, 2, 2, -1},
    {"3x3s1", false, 32, 32, 3, 3, 1, 1, -1},
    {"3x3s2_signed", true, 32, 16, 3, 3, 2, 2, -1},
    {"9x9s1", false, 16, 8, 9, 9, 1, 1, -1},
    {"9x7s2v4_signed", true, 32, 32, 9, 7, 2, 4, -1},
    {"1x1s1", false, 16, 2, 1, 1, 1, 1, -1},
    {"5x2s1v4", false, 16, 12, 5, 2, 1, 4, -1},
    {"all_minus100_signed", true, 16, 16, 3, 3, 2, 2, 0x9C},
    {"all_zero", false, 16, 16, 3, 3, 2, 2, 0},
    {"all_255", false, 32, 30, 4, 4, 2, 2, 255},
};

INSTANTIATE_TEST_SUITE_P(Table, PoolMaxKernelTest, ::testing::ValuesIn(kMaxCases), CaseName());

// A kernel height of 0 takes no line into any window, so each of the 8 x 8 outputs (16 / 2 each
// way) must keep the start value, 0 unsigned or -128 signed.
TEST(PoolMaxKernel, ZeroKernelHeightLeavesTheStartValue) {
  for (bool isSigned : {false, true}) {
    // 18 follows the pitch rule above for a 16 x 16 block: (32 + 4) / 2.
    const int32_t tPitch = 18, outPitch = 18;
    GuardedArea in(64 * 20);
    fillBytes(in, 50);
    GuardedArea scratch(48 * tPitch), table(32), out(16 * outPitch);
    for (int32_t j = 0; j < 8; ++j) {
      table.setHalf(2 * j, static_cast<int16_t>(j * 2 * tPitch));
      table.setHalf(16 + 2 * j, static_cast<int16_t>(j * 2 * outPitch));
    }
    zema::VPTR inPtr(in.data()), tPtr(scratch.data()), tabPtr(table.data()), outPtr(out.data());
    if (isSigned) {
      zema_pool_max_s8(inPtr, 16, 16, 20, 8, 2, 0, 2, 2, tPitch, outPitch, tPtr, tabPtr, outPtr);
    } else {
      zema_pool_max_u8(inPtr, 16, 16, 20, 8, 2, 0, 2, 2, tPitch, outPitch, tPtr, tabPtr, outPtr);
    }
    for (int32_t r = 0; r < 8; ++r) {
      for (int32_t x = 0; x < 8; ++x) {
        EXPECT_EQ(pixel(out.data()[r * outPitch + x], isSigned), isSigned ? -128 : 0) << "line " << r << ", column " << x;
      }
    }
  }
}

// ---- Windowed maximum by output rows ----

struct MaxRowsCase {
  const char *name;
  bool isSigned;
  int32_t outCols;
  int32_t outRows;
  int32_t kernelW;
  int32_t kernelH;
  int32_t strideW;
  int32_t strideH;
  int32_t fill;  // -1: random bytes, -2: random bytes from the type's two extremes, otherwise every input byte
};

std::ostream &operator<<(std::ostream &os, const MaxRowsCase &c) {
  return os << c.name << " (max_rows" << (c.isSigned ? "_s8" : "_u8") << ", " << c.outCols << " x " << c.outRows
            << " outputs, kernel " << c.kernelW << " x " << c.kernelH << ", strides " << c.strideW << ", "
            << c.strideH << ")";
}

class PoolMaxRowsKernelTest : public ::testing::TestWithParam<MaxRowsCase> {};

// Every output of the row's whole steps is the plain window maximum; nothing beyond them is written.
TEST_P(PoolMaxRowsKernelTest, MatchesPlainWindowMaximum) {
  const MaxRowsCase &c = GetParam();
  // Stride 2 writes 8 outputs per step and any other stride 16, always in whole steps: 7 columns
  // at stride 2 give 8 written, and 17 at stride 1 give 32.
  const int32_t step = c.strideW == 2 ? 8 : 16;
  const int32_t written = roundUp(c.outCols, step);
  // Adds three spare columns per output line, which no step reaches and which must keep the
  // sentinel.
  const int32_t outPitch = written + 3;
  // Input lines reach the window of the last written column: 8 written at stride 2 with a 2-wide
  // kernel need 8 x 2 + 2 + 1 = 19 bytes, rounded to 20.
  const int32_t inPitch = roundUp(written * c.strideW + c.kernelW + 1, 4);
  // Exactly the lines the last output line's window reads, with none spare below.
  const int32_t inRows = (c.outRows - 1) * c.strideH + c.kernelH;

  std::mt19937 rng(static_cast<uint32_t>(c.outCols * 131 + c.kernelW * 7 + c.kernelH + c.strideW));
  GuardedArea in(static_cast<size_t>(inRows * inPitch));
  if (c.fill == -1) {
    fillRandom(in, rng);
  } else if (c.fill == -2) {
    // Each byte is the type's smallest or largest value, so every window maximum must be one of
    // these two.
    const uint8_t lo = c.isSigned ? 0x80 : 0x00, hi = c.isSigned ? 0x7F : 0xFF;
    for (size_t i = 0; i < in.size(); ++i) in.data()[i] = (rng() & 1) ? hi : lo;
  } else {
    fillBytes(in, static_cast<uint8_t>(c.fill));
  }
  // Left unfilled: the checks below expect every byte the kernel does not write to read kSentinel.
  GuardedArea out(static_cast<size_t>(c.outRows * outPitch));

  zema::VPTR inPtr(in.data()), outPtr(out.data());
  (c.isSigned ? zema_pool_max_rows_s8 : zema_pool_max_rows_u8)(inPtr, c.outCols, c.outRows, inPitch, c.kernelW,
                                                               c.kernelH, c.strideW, c.strideH, outPitch, outPtr);

  for (int32_t r = 0; r < c.outRows; ++r) {
    for (int32_t x = 0; x < outPitch; ++x) {
      const int32_t got = pixel(out.data()[r * outPitch + x], c.isSigned);
      // Columns past the written steps, including the three spare ones, must be untouched.
      if (x >= written) {
        ASSERT_EQ(out.data()[r * outPitch + x], kSentinel) << c << ": written past the steps at line " << r
                                                           << ", column " << x;
        continue;
      }
      int32_t m = c.isSigned ? -128 : 0;
      for (int32_t i = 0; i < c.kernelH; ++i) {
        for (int32_t k = 0; k < c.kernelW; ++k) {
          m = std::max(m, pixel(in.data()[(r * c.strideH + i) * inPitch + x * c.strideW + k], c.isSigned));
        }
      }
      ASSERT_EQ(got, m) << c << " at line " << r << ", column " << x;
    }
  }
  for (size_t g = 0; g < kGuardBytes; ++g) {
    ASSERT_EQ(out.raw()[g], kSentinel) << c << ": guard before the output";
    ASSERT_EQ(out.raw()[kGuardBytes + out.size() + g], kSentinel) << c << ": guard after the output";
  }
}

// cols1_s1_signed still writes a whole step of 16 for its one column, and its output pitch of 19
// holds it.
const MaxRowsCase kMaxRowsCases[] = {
    {"2x2s2_block32", false, 16, 16, 2, 2, 2, 2, -1},
    {"2x2s2_block32_signed", true, 16, 16, 2, 2, 2, 2, -1},
    {"2x2s2_extremes_signed", true, 16, 16, 2, 2, 2, 2, -2},
    {"2x2s2_extremes", false, 16, 16, 2, 2, 2, 2, -2},
    {"3x3s1", false, 32, 32, 3, 3, 1, 1, -1},
    {"3x3s1_extremes_signed", true, 32, 8, 3, 3, 1, 1, -2},
    {"3x3s2_signed", true, 16, 8, 3, 3, 2, 2, -1},
    {"9x9s1", false, 16, 8, 9, 9, 1, 1, -1},
    {"9x7s2v4_signed", true, 16, 8, 9, 7, 2, 4, -1},
    {"1x1s1", false, 16, 2, 1, 1, 1, 1, -1},
    {"5x2s1v4", false, 16, 3, 5, 2, 1, 4, -1},
    {"cols7_s2", false, 7, 3, 2, 2, 2, 2, -1},
    {"cols9_s2_signed", true, 9, 2, 3, 2, 2, 1, -1},
    {"cols17_s1", false, 17, 2, 2, 2, 1, 1, -1},
    {"cols1_s1_signed", true, 1, 1, 2, 2, 1, 2, -1},
    {"all_minus128_signed", true, 16, 4, 3, 3, 2, 2, 0x80},
    {"all_zero", false, 16, 4, 3, 3, 2, 2, 0},
    {"all_255", false, 16, 15, 4, 4, 2, 2, 255},
};

INSTANTIATE_TEST_SUITE_P(Table, PoolMaxRowsKernelTest, ::testing::ValuesIn(kMaxRowsCases), CaseName());

// Zero rows, a zero kernel height (the start value) and an unsupported stride.
TEST(PoolMaxRowsKernel, EdgesOfTheCall) {
  for (bool isSigned : {false, true}) {
    auto kernel = isSigned ? zema_pool_max_rows_s8 : zema_pool_max_rows_u8;
    GuardedArea in(64 * 20);
    fillBytes(in, 50);
    GuardedArea out(4 * 16);
    zema::VPTR inPtr(in.data()), outPtr(out.data());
    // Zero output lines: nothing may be written.
    kernel(inPtr, 8, 0, 64, 2, 2, 2, 2, 16, outPtr);
    // Stride 3 is not one of the strides the kernel handles, so this call must write nothing
    // either; the loop below checks both calls together.
    kernel(inPtr, 8, 4, 64, 2, 2, 3, 2, 16, outPtr);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out.data()[i], kSentinel) << "byte " << i << " written";
    // Kernel height 0 with 8 columns at stride 2 is one step of 8 outputs, so columns 8 to 15 of
    // each of the 4 lines must keep the sentinel.
    kernel(inPtr, 8, 4, 64, 2, 0, 2, 2, 16, outPtr);
    for (int32_t r = 0; r < 4; ++r) {
      for (int32_t x = 0; x < 8; ++x) {
        EXPECT_EQ(pixel(out.data()[r * 16 + x], isSigned), isSigned ? -128 : 0) << "line " << r << ", column " << x;
      }
      for (int32_t x = 8; x < 16; ++x) EXPECT_EQ(out.data()[r * 16 + x], kSentinel) << "line " << r << ", column " << x;
    }
  }
}

// ---- Windowed average ----

struct AvgCase {
  const char *name;
  bool isSigned;
  int32_t blockWidth;
  int32_t blockHeight;
  int32_t kernelW;
  int32_t kernelH;
  // Only the vertical stride is a parameter; the reference reads input column 2x + k, so the
  // horizontal stride is 2.
  int32_t strideH;
  // Applied after the pre-shift: the product is shifted right by shift with rounding and saturated
  // to the type's range.
  int32_t multiplier;
  int32_t preShift;
  int32_t shift;
  int32_t fill;  // -1: random bytes, otherwise every input byte
};

std::ostream &operator<<(std::ostream &os, const AvgCase &c) {
  return os << c.name << " (avg" << (c.isSigned ? "_s8" : "_u8") << ", block " << c.blockWidth << " x "
            << c.blockHeight << ", kernel " << c.kernelW << " x " << c.kernelH << ", strideH " << c.strideH
            << ", multiplier " << c.multiplier << ", pre-shift " << c.preShift << ", shift " << c.shift << ")";
}

class PoolAvgKernelTest : public ::testing::TestWithParam<AvgCase> {};

TEST_P(PoolAvgKernelTest, MatchesPlainScaledWindowSum) {
  const AvgCase &c = GetParam();
  // The layer keeps the intermediate pitch at 32 or more.
  const int32_t inPitch = std::max(32, roundUp(c.kernelW + c.blockWidth, 4));
  // Clears the lowest bit. inPitch is already a multiple of 4, so here the two pitches are equal.
  const int32_t interPitch = inPitch & ~1;
  // Unlike the maximum test, this keeps no spare line below the last window.
  const int32_t inRows = c.blockHeight + c.kernelH;
  const int32_t rows = c.blockHeight / c.strideH;
  // Output columns are half the block width, written in steps of 16: block 32 gives 16 columns in
  // 1 step, and block 48 gives 24 columns in 2 steps and an output pitch of 32.
  const int32_t steps = ((c.blockWidth >> 1) + 15) >> 4;
  const int32_t outPitch = 16 * steps;
  const int32_t cols = c.blockWidth / 2;

  std::mt19937 rng(static_cast<uint32_t>(c.blockWidth * 17 + c.kernelW * 5 + c.kernelH + c.strideH));
  GuardedArea in(static_cast<size_t>(inRows * inPitch + 64));
  if (c.fill < 0) {
    fillRandom(in, rng);
  } else {
    fillBytes(in, static_cast<uint8_t>(c.fill));
  }
  // Holds one line per input line at interPitch; its guards are checked after the call.
  GuardedArea inter(static_cast<size_t>(inRows * interPitch));
  GuardedArea out(static_cast<size_t>(rows * outPitch));

  zema::VPTR inPtr(in.data()), iPtr(inter.data()), outPtr(out.data());
  if (c.isSigned) {
    zema_pool_avg_s8(inPtr, c.blockWidth, c.blockHeight, inPitch, outPitch, c.kernelW, c.kernelH, c.strideH, iPtr,
                     outPtr, c.multiplier, c.preShift, c.shift);
  } else {
    zema_pool_avg_u8(inPtr, c.blockWidth, c.blockHeight, inPitch, outPitch, c.kernelW, c.kernelH, c.strideH, iPtr,
                     outPtr, c.multiplier, c.preShift, c.shift);
  }

  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t x = 0; x < cols; ++x) {
      int32_t s = 0;
      for (int32_t i = 0; i < c.kernelH; ++i) {
        for (int32_t k = 0; k < c.kernelW; ++k) {
          s += pixel(in.data()[(r * c.strideH + i) * inPitch + 2 * x + k], c.isSigned);
        }
      }
      // Wraps the window sum to 16 bits (int16 or uint16) before the pre-shift and again after it,
      // so the reference follows a 16-bit intermediate. A 9 x 9 window of 255 sums to 20655, which
      // fits.
      int64_t v = c.isSigned ? static_cast<int16_t>(s) : static_cast<uint16_t>(s);
      v = roundShift(v, c.preShift);
      v = c.isSigned ? static_cast<int16_t>(v) : static_cast<uint16_t>(v);
      // A 3 x 3 window of 255 with multiplier 455 and shift 12 gives 2295 x 455 = 1044225, and
      // 1044225 / 4096 is about 254.9, which rounds to 255.
      v = saturate(roundShift(v * c.multiplier, c.shift), c.isSigned ? -128 : 0, c.isSigned ? 127 : 255);
      const int32_t got = pixel(out.data()[r * outPitch + x], c.isSigned);
      ASSERT_EQ(got, v) << c << " at line " << r << ", column " << x << " (window sum " << s << ")";
    }
  }
  for (size_t g = 0; g < kGuardBytes; ++g) {
    ASSERT_EQ(out.raw()[g], kSentinel) << c << ": guard before the output";
    ASSERT_EQ(out.raw()[kGuardBytes + out.size() + g], kSentinel) << c << ": guard after the output";
    ASSERT_EQ(inter.raw()[g], kSentinel) << c << ": guard before the intermediate";
    ASSERT_EQ(inter.raw()[kGuardBytes + inter.size() + g], kSentinel) << c << ": guard after the intermediate";
  }
}

// Multiplier 65535 with shifts of 31, 32 and 40 takes the product and the shift past 32 bits, and
// multiplier 0 must give 0 everywhere.
const AvgCase kAvgCases[] = {
    {"2x2_mult1024", false, 32, 32, 2, 2, 2, 1024, 0, 12, -1},
    {"3x3v2", false, 32, 32, 3, 3, 2, 455, 0, 12, -1},
    {"3x3v1_width16", false, 16, 16, 3, 3, 1, 455, 0, 12, -1},
    {"3x3v1_signed", true, 32, 16, 3, 3, 1, 455, 0, 12, -1},
    {"9x9v1", false, 16, 8, 9, 9, 1, 50, 0, 12, -1},
    {"9x9v4_signed_big_multiplier", true, 32, 32, 9, 9, 4, 65535, 0, 24, -1},
    {"7x5v4", false, 32, 32, 7, 5, 4, 40000, 0, 16, -1},
    {"preshift1", false, 16, 4, 2, 2, 2, 1024, 1, 12, -1},
    {"all255_saturates", false, 16, 4, 2, 2, 2, 1024, 0, 12, 255},
    {"all_minus128_signed", true, 16, 4, 2, 2, 2, 1024, 0, 12, 0x80},
    {"multiplier_shift0", false, 16, 2, 1, 1, 1, 1, 0, 0, -1},
    {"shift0_saturates_signed", true, 16, 4, 3, 3, 1, 7, 0, 0, -1},
    {"multiplier0_signed", true, 32, 8, 2, 2, 2, 0, 0, 12, -1},
    {"all127_signed_big_multiplier", true, 32, 8, 9, 9, 2, 65535, 3, 8, 0x7F},
    {"preshift3_ties", false, 48, 6, 4, 2, 2, 3, 3, 1, -1},
    {"shift31_all255", false, 32, 8, 9, 9, 2, 65535, 0, 31, 255},
    {"shift32_all255", false, 32, 8, 9, 9, 2, 65535, 0, 32, 255},
    {"shift40_signed", true, 32, 8, 9, 9, 2, 65535, 0, 40, -1},
    {"shift30_signed_all_minus128", true, 32, 8, 9, 9, 2, 65535, 0, 30, 0x80},
};

INSTANTIATE_TEST_SUITE_P(Table, PoolAvgKernelTest, ::testing::ValuesIn(kAvgCases), CaseName());

TEST(PoolAvgKernel, HandComputedWindowOf1234) {
  // (1 + 2 + 3 + 4) x 1024 = 10240; (10240 + 2048) >> 12 = 3.
  GuardedArea in(32 * 3), inter(32 * 3), out(16);
  fillBytes(in, 0);
  in.data()[0] = 1;
  in.data()[1] = 2;
  in.data()[32] = 3;
  in.data()[33] = 4;
  zema::VPTR inPtr(in.data()), iPtr(inter.data()), outPtr(out.data());
  // A 16 x 2 block, input pitch 32, output pitch 16, and a 2 x 2 kernel at vertical stride 2: one
  // output line whose first column reads bytes 0, 1, 32 and 33.
  zema_pool_avg_u8(inPtr, 16, 2, 32, 16, 2, 2, 2, iPtr, outPtr, 1024, 0, 12);
  EXPECT_EQ(out.data()[0], 3);
  // A pre-shift of 1 turns the vertical sum 5 (2 + 3 in one column) into 3 before the multiplier.
  fillBytes(in, 0);
  in.data()[0] = 2;
  in.data()[32] = 3;
  // A 1 x 2 kernel. Multiplier 4096 with shift 12 leaves the pre-shifted sum 3 unchanged.
  zema_pool_avg_u8(inPtr, 16, 2, 32, 16, 1, 2, 2, iPtr, outPtr, 4096, 1, 12);
  EXPECT_EQ(out.data()[0], 3);
}

// ---- Merge of two passes ----

TEST(PoolMergeKernel, InterleavesColumnsAndKeepsTheGuards) {
  // pairs is the number of even and odd byte pairs merged per line; each source line holds one
  // byte per pair.
  struct Row {
    int32_t pairs, height, inPitch, outPitch;
  };
  for (const Row &c : {Row{8, 3, 16, 16}, Row{16, 2, 16, 32}, Row{5, 4, 8, 16}}) {
    // Pairs are merged 8 per step: 5 pairs still take one step, and the checks cover all 8 x steps
    // pairs.
    const int32_t steps = (c.pairs + 7) / 8;
    // Each source ends with the last line's whole step, so a read beyond that step would reach the
    // guard.
    GuardedArea even(static_cast<size_t>((c.height - 1) * c.inPitch + 8 * steps));
    GuardedArea odd(even.size());
    // An output line holds 16 bytes per step.
    GuardedArea out(static_cast<size_t>((c.height - 1) * c.outPitch + 16 * steps));
    std::mt19937 rng(7);
    fillRandom(even, rng);
    fillRandom(odd, rng);
    zema::VPTR e(even.data()), o(odd.data()), op(out.data());
    zema_pool_merge_u8(e, o, c.pairs, c.height, c.inPitch, c.outPitch, op);
    for (int32_t r = 0; r < c.height; ++r) {
      for (int32_t j = 0; j < 8 * steps; ++j) {
        // Output byte 2j comes from byte j of the even source, and byte 2j + 1 from byte j of the
        // odd source.
        ASSERT_EQ(out.data()[r * c.outPitch + 2 * j], even.data()[r * c.inPitch + j]) << "line " << r << " pair " << j;
        ASSERT_EQ(out.data()[r * c.outPitch + 2 * j + 1], odd.data()[r * c.inPitch + j]) << "line " << r << " pair " << j;
      }
    }
    // Only the output's guards are checked; the sources are not.
    for (size_t g = 0; g < kGuardBytes; ++g) {
      ASSERT_EQ(out.raw()[g], kSentinel);
      ASSERT_EQ(out.raw()[kGuardBytes + out.size() + g], kSentinel);
    }
  }
}

// ---- Global sum and maximum ----

struct GlobalCase {
  const char *name;
  bool isSigned;
  int32_t blockWidth;
  int32_t blockHeight;
  int32_t pitch;
  int32_t cellStart;  // sum: the cell's first word; maximum: its first byte
  int32_t fill;       // -1: random bytes, otherwise every input byte
};

std::ostream &operator<<(std::ostream &os, const GlobalCase &c) {
  return os << c.name << (c.isSigned ? " (_s8" : " (_u8") << ", block " << c.blockWidth << " x " << c.blockHeight
            << ", pitch " << c.pitch << ", cell " << c.cellStart << ")";
}

class PoolGlobalKernelTest : public ::testing::TestWithParam<GlobalCase> {};

TEST_P(PoolGlobalKernelTest, SumAndMaximumMatchPlainLoops) {
  const GlobalCase &c = GetParam();
  // The kernels read whole 16-byte steps, so width 20 reads 32 columns, and the reference sums and
  // compares all of them.
  const int32_t readCols = roundUp(c.blockWidth, 16);
  std::mt19937 rng(static_cast<uint32_t>(c.blockWidth * 3 + c.blockHeight));
  // Keeps at least one line even for height 0, plus 16 spare bytes.
  GuardedArea in(static_cast<size_t>(std::max(c.blockHeight, 1) * c.pitch + 16));
  if (c.fill < 0) {
    fillRandom(in, rng);
  } else {
    fillBytes(in, static_cast<uint8_t>(c.fill));
  }
  // The maximum kernel rewrites the block's first 16 bytes, so the reference reads this copy.
  const std::vector<uint8_t> original(in.data(), in.data() + in.size());

  // The sum kernel adds onto the cell's existing word, so the reference starts from cellStart.
  int64_t sum = c.cellStart;
  int32_t maxAll = c.isSigned ? -128 : 0;
  // lane[j] is the maximum of every byte at position j of a 16-byte step.
  int32_t lane[16];
  int64_t laneSum[8] = {};  // the work area: lane j sums the bytes at step positions 2j and 2j + 1
  for (int32_t j = 0; j < 16; ++j) lane[j] = c.isSigned ? -128 : 0;
  for (int32_t r = 0; r < c.blockHeight; ++r) {
    for (int32_t x = 0; x < readCols; ++x) {
      const int32_t v = pixel(original[static_cast<size_t>(r * c.pitch + x)], c.isSigned);
      sum += v;
      // Column 21 is position 5 of its step and so goes to lane sum 2.
      laneSum[(x % 16) / 2] += v;
      lane[x % 16] = std::max(lane[x % 16], v);
    }
  }
  for (int32_t j = 0; j < 16; ++j) maxAll = std::max(maxAll, lane[j]);
  // The cell's previous byte joins the maximum: a cell of -128 under bytes of -100 gives -100,
  // while a cell of 0 gives 0.
  maxAll = std::max(maxAll, pixel(static_cast<uint8_t>(c.cellStart), c.isSigned));

  GuardedArea work(32), cell(32);
  fillBytes(cell, 0);
  // Only word 0 is preset; the rest of the cell stays 0.
  cell.setWord(0, c.cellStart);
  zema::VPTR inPtr(in.data()), wPtr(work.data()), cPtr(cell.data());
  if (c.isSigned) {
    zema_pool_global_sum_s8(inPtr, c.blockWidth, c.blockHeight, c.pitch, wPtr, cPtr);
  } else {
    zema_pool_global_sum_u8(inPtr, c.blockWidth, c.blockHeight, c.pitch, wPtr, cPtr);
  }
  for (int32_t j = 0; j < 8; ++j) {
    // Each of the 8 cell words must hold the whole sum wrapped to 32 bits. Word j of the work area
    // holds lane sum j.
    EXPECT_EQ(cell.word(static_cast<size_t>(4 * j)), wrap32(sum)) << c << ": sum cell word " << j;
    EXPECT_EQ(work.word(static_cast<size_t>(4 * j)), wrap32(laneSum[j])) << c << ": work word " << j;
  }

  GuardedArea maxCell(8);
  fillBytes(maxCell, 0);
  // Only byte 0 is preset, and all 8 bytes must end at the maximum.
  maxCell.data()[0] = static_cast<uint8_t>(c.cellStart);
  zema::VPTR mPtr(maxCell.data());
  if (c.isSigned) {
    zema_pool_global_max_s8(inPtr, c.blockWidth, c.blockHeight, c.pitch, mPtr);
  } else {
    zema_pool_global_max_u8(inPtr, c.blockWidth, c.blockHeight, c.pitch, mPtr);
  }
  for (int32_t j = 0; j < 8; ++j) {
    EXPECT_EQ(pixel(maxCell.data()[j], c.isSigned), maxAll) << c << ": maximum cell byte " << j;
  }
  // The block's first 16 bytes hold the per-position maxima; the rest of the block is unchanged.
  for (int32_t j = 0; j < 16; ++j) {
    EXPECT_EQ(pixel(in.data()[j], c.isSigned), lane[j]) << c << ": work byte " << j;
  }
  for (size_t i = 16; i < in.size(); ++i) {
    ASSERT_EQ(in.data()[i], original[i]) << c << ": block byte " << i << " changed";
  }
  for (size_t g = 0; g < kGuardBytes; ++g) {
    // Only the guards after the cell, the maximum cell and the work area are checked.
    ASSERT_EQ(cell.raw()[kGuardBytes + 32 + g], kSentinel);
    ASSERT_EQ(maxCell.raw()[kGuardBytes + 8 + g], kSentinel);
    ASSERT_EQ(work.raw()[kGuardBytes + 32 + g], kSentinel);
  }
}

// sum_wraps_past_int32_max adds 32 x 32 x 255 = 261120 to 2147480000, reaching 2147741120, beyond
// 2147483647, so the cell holds the wrapped value. The height-0 rows read no line, yet the block's
// first 16 bytes must still become the start value, 0 or -128.
const GlobalCase kGlobalCases[] = {
    {"ones_16x2_onto_100", false, 16, 2, 16, 100, 1},
    {"minus_ones_signed", true, 32, 3, 32, 0, 0xFF},
    {"width20_reads_32", false, 20, 5, 40, 7, -1},
    {"random_32x32", false, 32, 32, 40, 0, -1},
    {"random_signed_32x7", true, 32, 7, 36, -5, -1},
    {"minus100_into_minus128", true, 16, 4, 16, 0x80, 0x9C},
    {"minus100_into_0", true, 16, 4, 16, 0, 0x9C},
    {"height0", false, 16, 0, 16, 42, 3},
    {"height0_signed", true, 16, 0, 16, 0xF0, 3},
    {"sum_wraps_past_int32_max", false, 32, 32, 32, 2147480000, 255},
    {"sum_wraps_below_int32_min_signed", true, 32, 32, 32, -2147480000, 0x80},
    {"largest_into_127_signed", true, 48, 9, 48, 0x7F, -1},
    {"255_everywhere", false, 48, 17, 64, 255, 255},
};

INSTANTIATE_TEST_SUITE_P(Table, PoolGlobalKernelTest, ::testing::ValuesIn(kGlobalCases), CaseName());

}  // namespace
