// Depthwise convolution kernels: the per-channel multiply-accumulate (stride 1 and 2) and the
// masked requantisation with its statistics, compared with plain loops.
#include <algorithm>
#include <ostream>

#include "kernel_test_support.h"
#include "zema_conv_kernels.h"
#include "zema_depthwise_kernels.h"

namespace {

using namespace zarn_test;

// ---------------------------------------------------------------------------------------------
// Multiply-accumulate

struct DwMacCase {
  // Label that operator<< prints first when it describes a failing case.
  const char* name;
  // Chooses the _s8 or _u8 kernel variant, and is passed to pixel() when the reference reads each
  // input byte.
  bool isSigned;
  // Output column q reads input from byte strideW * q of its line. Each 16-column step advances
  // the input by 16 * strideW bytes.
  int strideW;  // 1 or 2
  // Output columns, rounded up to whole 16-column steps. Width 20 gives 2 steps, and the reference
  // fills all 32 columns.
  uint16_t width;
  // Output rows. Row r starts reading at input byte r * strideH * inPitch.
  uint16_t rows;
  // Taps across. The coefficient for tap (ky, kx) sits at index ky * kernelW + kx, and a width of
  // 0 leaves each sum at the bias.
  uint16_t kernelW;
  uint16_t kernelH;
  // Input lines advanced per output row.
  uint16_t strideH;
  // Bytes between consecutive input lines. Tap row ky reads ky * inPitch bytes further on.
  uint16_t inPitch;
  uint16_t accPitch;  // bytes between rows of a half
  // Starting value of every sum, before any tap is added.
  int32_t bias;
  bool extremes = false;  // every pixel and coefficient at its largest magnitude, so the sums pass 32 bits
};

// Prints every field except extremes, so a failed expectation names its case.
std::ostream& operator<<(std::ostream& os, const DwMacCase& c) {
  return os << c.name << " (s" << c.strideW << (c.isSigned ? "_s8" : "_u8") << ", width " << c.width
            << ", rows " << c.rows << ", kernel " << c.kernelW << "x" << c.kernelH << ", strideH "
            << c.strideH << ", in pitch " << c.inPitch << ", acc pitch " << c.accPitch << ", bias "
            << c.bias << ")";
}

// Wraps the buffers and calls one of four kernels picked by strideW and isSigned. Any strideW
// other than 2 takes the stride-1 kernel.
void runDwMac(const DwMacCase& c, uint8_t* in, int16_t* coef, uint8_t* even, uint8_t* odd) {
  zema::VPTR inPtr(in), coefPtr(coef), evenPtr(even), oddPtr(odd);
  // The round bits and the two bounds are not read: pass values that would show if they were.
  const int32_t roundBits = 13;
  // uint16_t(-7) is 65529, above hi = 9, so this pair could not serve as a real lower and upper
  // bound.
  const uint16_t lo = uint16_t(-7), hi = 9;
  auto fn = c.strideW == 2 ? (c.isSigned ? zema_dwconv_mac_s2_s8 : zema_dwconv_mac_s2_u8)
                           : (c.isSigned ? zema_dwconv_mac_s1_s8 : zema_dwconv_mac_s1_u8);
  // The coefficients are int16_t, so tap products need more than 16 bits, and the reference sums
  // them in 64 bits.
  fn(inPtr, coefPtr, evenPtr, oddPtr, c.width, c.rows, c.kernelW, c.kernelH, c.strideH, c.inPitch,
     c.accPitch, roundBits, c.bias, lo, hi);
}

// Runs SumsBiasAndEveryTap once for each row of the table below.
class DwMacTest : public ::testing::TestWithParam<DwMacCase> {};

// Computes every sum with plain 64-bit loops, wraps it to 32 bits, and expects the kernel to write
// the same words into the even and odd halves.
TEST_P(DwMacTest, SumsBiasAndEveryTap) {
  const DwMacCase& c = GetParam();
  // Width 20 gives 2 steps and width 0 gives 0, so the loops below skip every column.
  const size_t steps = (c.width + 15u) / 16u;
  // 16 samples at stride 2 span 2 * 15 + 1 = 31 bytes. At stride 1 they span 16.
  const size_t reach = c.strideW == 2 ? 31 : 16;  // bytes a step's load spans
  // Starts at 1 so the input vector is never empty, even with no rows or steps.
  size_t inExtent = 1;
  // With a zero kernel dimension, kernelH - 1u or kernelW - 1u would wrap to a huge unsigned
  // value, so the extent stays 1. The reference loops read nothing in that case. For "3x3 one
  // step": 0 + 0 + 2 * 20 + 2 + 16 = 58 bytes.
  if (c.kernelW && c.kernelH)
    for (size_t r = 0; r < c.rows; ++r)
      for (size_t s = 0; s < steps; ++s)
        inExtent = std::max(inExtent, r * c.strideH * c.inPitch + 16 * c.strideW * s +
                                          (c.kernelH - 1u) * c.inPitch + (c.kernelW - 1u) + reach);
  // The seed comes from the case's sizes, so each case is repeatable and the cases differ from one
  // another.
  std::mt19937 rng(c.width * 3u + c.rows * 7u + c.kernelW * 11u + unsigned(c.strideW));
  std::vector<uint8_t> in(inExtent);
  fillRandom(in, rng);
  // Holds at least one coefficient, so data() has an element to point at when the kernel has no
  // taps.
  std::vector<int16_t> coef(std::max<size_t>(1, size_t(c.kernelW) * c.kernelH));
  for (auto& v : coef) v = int16_t(rng());
  // Puts the most negative int16_t into the table, at tap (0, 1) for a 3-wide kernel.
  if (coef.size() > 1) coef[1] = -32768;
  // 0x80 read as a signed byte is -128 and 0xFF unsigned is 255, each the largest magnitude of its
  // type. Every coefficient becomes -32768.
  if (c.extremes) {
    std::fill(in.begin(), in.end(), uint8_t(c.isSigned ? 0x80 : 0xFF));
    std::fill(coef.begin(), coef.end(), int16_t(-32768));
  }

  // Each step stores 8 words (32 bytes) per half, and the last row starts at (rows - 1) *
  // accPitch. "3x3 rows" needs 3 * 64 + 32 * 2 = 256 bytes. With rows 0 the size is 1.
  const size_t halfBytes = c.rows ? (c.rows - 1u) * size_t(c.accPitch) + 32 * steps : 1;
  // At least one word per half, with 32 bytes beyond the last word the reference sets.
  GuardedArea even(std::max<size_t>(halfBytes, 4) + 32), odd(std::max<size_t>(halfBytes, 4) + 32);
  GuardedArea wantEven = even, wantOdd = odd;
  for (size_t r = 0; r < c.rows; ++r)
    for (size_t q = 0; q < 16 * steps; ++q) {
      // Summed in 64 bits and wrapped only when stored, so sums that pass 32 bits wrap exactly as
      // a 32-bit accumulator would.
      int64_t sum = c.bias;
      for (size_t ky = 0; ky < c.kernelH; ++ky)
        for (size_t kx = 0; kx < c.kernelW; ++kx) {
          // For example, with r = 1, strideH 1, inPitch 40, ky 2, kx 1, strideW 1 and q 5, the
          // index is 40 + 80 + 1 + 5 = 126.
          size_t x = r * c.strideH * c.inPitch + ky * c.inPitch + kx + c.strideW * q;
          sum += int64_t(coef[ky * c.kernelW + kx]) * pixel(in[x], c.isSigned);
        }
      (q % 2 ? wantOdd : wantEven).setWord(r * c.accPitch + 4 * (q / 2), wrap32(sum));
    }

  // Runs only after the expected words are built from the same in and coef.
  runDwMac(c, in.data(), coef.data(), even.data(), odd.data());

  auto where = [&](bool isOdd) {
    return [&c, isOdd](ptrdiff_t b) {
      size_t line = c.accPitch ? size_t(b) / c.accPitch : 0;
      size_t col = 2 * ((c.accPitch ? size_t(b) % c.accPitch : size_t(b)) / 4) + (isOdd ? 1 : 0);
      return "line " + std::to_string(line) + " column " + std::to_string(col);
    };
  };
  // Compared word by word, so a mismatch reports the offset of a 32-bit sum.
  EXPECT_TRUE(sameWords(even, wantEven, where(false))) << c << " even half";
  EXPECT_TRUE(sameWords(odd, wantOdd, where(true))) << c << " odd half";
}

// "sums wrap below": 49 taps of 255 * -32768 add -409,436,160 to a bias of -2^31. "sums wrap
// above": 49 taps of -128 * -32768 add 205,520,896 to 2^31 - 1. In "rows share words" and "rows on
// the same words", rows overlap, and the reference lets the later row win.
INSTANTIATE_TEST_SUITE_P(
    Table, DwMacTest,
    ::testing::Values(DwMacCase{"3x3 one step", false, 1, 16, 1, 3, 3, 1, 20, 32, 100},
                      DwMacCase{"3x3 rows", false, 1, 32, 4, 3, 3, 1, 40, 64, -5000},
                      DwMacCase{"3x3 signed", true, 1, 30, 5, 3, 3, 1, 40, 64, 123456},
                      DwMacCase{"3x3 strideH 2", false, 1, 24, 3, 3, 3, 2, 32, 80, 7},
                      DwMacCase{"5x5 signed", true, 1, 20, 3, 5, 5, 1, 40, 64, -1},
                      DwMacCase{"1x1", false, 1, 48, 2, 1, 1, 1, 48, 96, 0},
                      DwMacCase{"stride 2 3x3", false, 2, 16, 2, 3, 3, 2, 40, 32, 55},
                      DwMacCase{"stride 2 signed", true, 2, 28, 3, 3, 3, 2, 72, 64, -77},
                      DwMacCase{"stride 2 7x3", true, 2, 17, 2, 7, 3, 1, 80, 64, 2147483647},
                      DwMacCase{"width 1", false, 1, 1, 2, 3, 3, 1, 20, 32, 9},
                      DwMacCase{"kernel 0 wide stores the bias", true, 1, 16, 2, 0, 3, 1, 20, 32,
                                -42},
                      DwMacCase{"rows 0", false, 1, 16, 0, 3, 3, 1, 20, 32, 1},
                      DwMacCase{"width 0", false, 2, 0, 2, 3, 3, 1, 20, 32, 1},
                      // Rows of many steps, wide filters (taps in pairs and a lone last one), sums wrapping
                      // past 32 bits, rows sharing words.
                      DwMacCase{"width 272", false, 1, 272, 2, 3, 3, 1, 300, 560, -9},
                      DwMacCase{"stride 2 width 260 signed", true, 2, 260, 2, 3, 3, 2, 560, 544, 31},
                      DwMacCase{"kernel 32 wide", true, 1, 40, 2, 32, 2, 1, 80, 96, 5},
                      DwMacCase{"stride 2 kernel 32 wide", false, 2, 24, 2, 32, 1, 1, 96, 64, -5},
                      DwMacCase{"kernel 33 wide", false, 1, 20, 2, 33, 1, 1, 60, 64, 8},
                      DwMacCase{"sums wrap below", false, 1, 16, 2, 7, 7, 1, 32, 32, -2147483647 - 1, true},
                      DwMacCase{"sums wrap above", true, 2, 17, 2, 7, 7, 1, 60, 64, 2147483647, true},
                      DwMacCase{"rows share words", false, 1, 32, 3, 3, 3, 1, 40, 16, 77},
                      DwMacCase{"rows on the same words", true, 1, 16, 4, 3, 3, 1, 20, 0, -77}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Masked requantisation

enum class StatsStart { LayerSetUp, Random };

struct DwRequantCase {
  const char* name;
  bool isSigned;
  // Number of planes. Plane p starts accPlaneStep bytes into each half and outPlaneStep bytes into
  // the output per plane.
  uint16_t planes;
  uint16_t rows;
  uint16_t cols;
  uint16_t validCols;  // column-map bytes that are nonzero
  uint16_t accPitch;
  uint16_t outPitch;
  // Byte advance per plane within each sum half.
  uint16_t accPlaneStep;
  // Byte advance per plane in the output.
  uint16_t outPlaneStep;
  // Right shift that requantExact applies after multiplying a sum by multiplier.
  uint16_t shift;
  uint16_t multiplier;
  // Random sums are drawn from [-2^sumBits, 2^sumBits]. With 31 the words cover the full 32-bit
  // range.
  int sumBits;
  // Each draw becomes |v| + 1, so every stored sum is at least 1. For example, v = -5 stores 6.
  bool sumsPositive;
  // LayerSetUp starts the statistics at minimum -1 and maximum 0. Random starts them at shifted
  // random words.
  StatsStart statsStart;
  bool oddMapValues;  // valid map bytes other than 255
};

// Leaves out sumBits, sumsPositive, statsStart and oddMapValues.
std::ostream& operator<<(std::ostream& os, const DwRequantCase& c) {
  return os << c.name << " (" << (c.isSigned ? "_s8" : "_u8") << ", planes " << c.planes
            << ", rows " << c.rows << ", cols " << c.cols << ", valid " << c.validCols
            << ", acc pitch " << c.accPitch << ", out pitch " << c.outPitch << ", plane steps "
            << c.accPlaneStep << "/" << c.outPlaneStep << ", shift " << c.shift << ", multiplier "
            << c.multiplier << ")";
}

// The even half starts at sums and the odd half at sums + oddOffset. The low and high pointers sit
// 0 and 2 bytes into each half, giving the two 16-bit halves of every 32-bit sum.
void runDwRequant(bool isSigned, uint8_t* sums, size_t oddOffset, uint8_t* out, uint8_t* stats,
                  uint8_t* map, const DwRequantCase& c, int16_t lo, int16_t hi) {
  zema::VPTR even(sums), odd(sums + oddOffset), evenLow(sums), evenHigh(sums + 2),
      oddLow(sums + oddOffset), oddHigh(sums + oddOffset + 2), outPtr(out), statsPtr(stats),
      mapPtr(map);
  auto fn = isSigned ? zema_dwconv_requant_s8 : zema_dwconv_requant_u8;
  // lo and hi travel as 16-bit patterns. For example, -128 is passed as 65408.
  fn(even, odd, evenLow, evenHigh, oddLow, oddHigh, outPtr, statsPtr, mapPtr, c.planes, c.rows,
     c.cols, c.accPitch, c.outPitch, c.accPlaneStep, c.outPlaneStep, c.shift, uint16_t(lo),
     uint16_t(hi), c.multiplier);
}

// Runs MasksRequantisesAndFoldsStatistics once for each row of the table below.
class DwRequantTest : public ::testing::TestWithParam<DwRequantCase> {};

// The reference zeroes the columns the map masks, requantises every column, writes the per-lane
// minimum and maximum over the whole call into the first 8 words of each half, and folds the
// call's extremes into the statistics.
TEST_P(DwRequantTest, MasksRequantisesAndFoldsStatistics) {
  const DwRequantCase& c = GetParam();
  // Output bounds match the byte type the variant writes.
  const int16_t lo = c.isSigned ? -128 : 0, hi = c.isSigned ? 127 : 255;
  const size_t steps = (c.cols + 15u) / 16u;
  // At least 32 bytes per half, because the lane extremes are always written to the first 8 words
  // of each half, even when there are no planes or rows.
  size_t halfExtent = 32, outExtent = 16;
  for (size_t p = 0; p < c.planes; ++p)
    for (size_t r = 0; r < c.rows; ++r)
      for (size_t s = 0; s < steps; ++s) {
        // For "planes" at p = 2, r = 1, s = 1: 320 + 64 + 32 + 32 = 448 bytes.
        halfExtent = std::max(halfExtent, p * c.accPlaneStep + r * c.accPitch + 32 * s + 32);
        outExtent = std::max(outExtent, p * c.outPlaneStep + r * c.outPitch + 16 * s + 16);
      }
  // The odd half begins right after the even half in one area.
  const size_t oddOffset = halfExtent;
  std::mt19937 rng(c.cols * 13u + c.rows * 5u + c.planes + c.multiplier);

  GuardedArea sums(2 * halfExtent);
  std::uniform_int_distribution<int64_t> d(-(int64_t(1) << c.sumBits), int64_t(1) << c.sumBits);
  // Fills every word, including ones the reference never reads.
  for (size_t w = 0; w + 4 <= sums.size(); w += 4) {
    int64_t v = d(rng);
    sums.setWord(w, int32_t(c.sumsPositive ? (v < 0 ? -v : v) + 1 : v));
  }
  // One map byte per column of every step, zero by default. Cols 20 gives 32 bytes, of which the
  // first 20 may be valid.
  std::vector<uint8_t> map(std::max<size_t>(1, 16 * steps), 0);
  for (size_t k = 0; k < map.size() && k < c.validCols; ++k)
    map[k] = c.oddMapValues ? uint8_t(1 + rng() % 255) : 255;
  // stats holds 8 minimum words in bytes 0-31, then 8 maximum words in bytes 32-63.
  GuardedArea out(outExtent), stats(64);
  for (int j = 0; j < 8; ++j) {
    stats.setWord(4 * j, c.statsStart == StatsStart::LayerSetUp ? -1 : int32_t(rng()) >> 4);
    stats.setWord(32 + 4 * j, c.statsStart == StatsStart::LayerSetUp ? 0 : int32_t(rng()) >> 4);
  }

  GuardedArea wantSums = sums, wantOut = out, wantStats = stats;
  // laneMax starts at 0, so a lane whose selected values are all negative still reports a maximum
  // of 0.
  int64_t laneMin[8], laneMax[8];
  for (int i = 0; i < 8; ++i) {
    laneMin[i] = 4294967295;
    laneMax[i] = 0;
  }
  for (size_t p = 0; p < c.planes; ++p)
    for (size_t r = 0; r < c.rows; ++r)
      for (size_t s = 0; s < steps; ++s)
        for (size_t k = 0; k < 16; ++k) {
          // Columns 2i and 2i + 1 share lane i. The even column reads word i of the even half and
          // the odd column reads word i of the odd half.
          size_t i = k / 2;
          size_t a = p * c.accPlaneStep + r * c.accPitch + 32 * s + 4 * i + (k % 2 ? oddOffset : 0);
          int32_t sum = sums.word(a);
          // A masked column contributes 0 both to its output byte and to the lane extremes. That
          // is how masked zeros lower the minimum of all-positive sums.
          bool valid = map[16 * s + k] != 0;
          int64_t selected = valid ? sum : 0;
          wantOut.data()[p * c.outPlaneStep + r * c.outPitch + 16 * s + k] =
              lowByte(requantExact(static_cast<int32_t>(selected), c.multiplier, c.shift, lo, hi));
          // Each lane's extremes run over every plane, row and step of the call.
          laneMin[i] = std::min(laneMin[i], selected);
          laneMax[i] = std::max(laneMax[i], selected);
        }
  // The call's extremes are taken across the 8 wrapped lane values.
  int32_t callMin = 2147483647, callMax = -2147483647 - 1;
  for (int i = 0; i < 8; ++i) {
    // The extremes overwrite the start of each half. This is safe because the reference loop read
    // the sums from sums, not wantSums.
    wantSums.setWord(4 * i, wrap32(laneMin[i]));
    wantSums.setWord(oddOffset + 4 * i, wrap32(laneMax[i]));
    callMin = std::min(callMin, wrap32(laneMin[i]));
    callMax = std::max(callMax, wrap32(laneMax[i]));
  }
  // Every one of the 8 minimum words folds in the same call minimum, and every maximum word the
  // same call maximum, comparing as signed 32-bit values.
  for (int j = 0; j < 8; ++j) {
    wantStats.setWord(4 * j, std::min(stats.word(4 * j), callMin));
    wantStats.setWord(32 + 4 * j, std::max(stats.word(32 + 4 * j), callMax));
  }

  runDwRequant(c.isSigned, sums.data(), oddOffset, out.data(), stats.data(), map.data(), c, lo, hi);

  auto outWhere = [&](ptrdiff_t b) {
    size_t p = c.outPlaneStep ? size_t(b) / c.outPlaneStep : 0;
    size_t in = size_t(b) - p * c.outPlaneStep;
    return "plane " + std::to_string(p) + " line " +
           std::to_string(c.outPitch ? in / c.outPitch : 0) + " column " +
           std::to_string(c.outPitch ? in % c.outPitch : in);
  };
  auto sumWhere = [&](ptrdiff_t b) {
    bool isOdd = size_t(b) >= oddOffset;
    return std::string(isOdd ? "odd" : "even") + " half byte " +
           std::to_string(isOdd ? size_t(b) - oddOffset : size_t(b));
  };
  // Bytes 0-31 are the minimum words and 32-63 the maximum words, four bytes per lane.
  auto statsWhere = [](ptrdiff_t b) {
    return std::string(b < 32 ? "minimum" : "maximum") + " lane " + std::to_string(b / 4 % 8);
  };
  EXPECT_TRUE(sameBytes(out, wantOut, outWhere)) << c;
  EXPECT_TRUE(sameWords(sums, wantSums, sumWhere)) << c;
  EXPECT_TRUE(sameWords(stats, wantStats, statsWhere)) << c;
}

// The layer passes one plane, accumulator pitch 2n and plane steps 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DwRequantTest,
    ::testing::Values(DwRequantCase{"all valid", false, 1, 2, 16, 16, 32, 16, 0, 0, 8, 300, 16,
                                    false, StatsStart::LayerSetUp, false},
                      DwRequantCase{"width 20 masks the rest", false, 1, 3, 20, 20, 64, 32, 0, 0,
                                    10, 1000, 18, false, StatsStart::LayerSetUp, false},
                      DwRequantCase{"signed width 30", true, 1, 4, 30, 30, 64, 30, 0, 0, 12, 4000,
                                    20, false, StatsStart::LayerSetUp, false},
                      DwRequantCase{"positive sums, masked zeros lower the minimum", false, 1, 2,
                                    32, 25, 64, 32, 0, 0, 6, 50, 14, true, StatsStart::LayerSetUp,
                                    false},
                      DwRequantCase{"positive sums all valid", true, 1, 2, 32, 32, 64, 32, 0, 0, 6,
                                    50, 14, true, StatsStart::LayerSetUp, false},
                      DwRequantCase{"statistics keep earlier extremes", true, 1, 2, 32, 32, 64, 32,
                                    0, 0, 9, 700, 18, false, StatsStart::Random, false},
                      DwRequantCase{"any nonzero map byte selects", false, 1, 2, 32, 27, 64, 32, 0,
                                    0, 9, 700, 18, false, StatsStart::LayerSetUp, true},
                      DwRequantCase{"full-range sums saturate", true, 1, 3, 32, 32, 64, 32, 0, 0, 24,
                                    65535, 31, false, StatsStart::Random, false},
                      DwRequantCase{"full-range sums saturate unsigned", false, 1, 3, 32, 27, 64, 32, 0, 0,
                                    16, 65280, 31, false, StatsStart::LayerSetUp, false},
                      DwRequantCase{"large positive sums saturate", false, 1, 2, 32, 32, 64, 32, 0, 0, 16,
                                    65280, 26, true, StatsStart::LayerSetUp, false},
                      DwRequantCase{"shift 0", true, 1, 2, 16, 16, 32, 16, 0, 0, 0, 1, 8, false,
                                    StatsStart::LayerSetUp, false},
                      DwRequantCase{"planes", false, 3, 2, 32, 29, 64, 32, 160, 80, 7, 999, 16,
                                    false, StatsStart::Random, false},
                      DwRequantCase{"rows 0", false, 1, 0, 32, 32, 64, 32, 0, 0, 7, 999, 16, false,
                                    StatsStart::Random, false},
                      DwRequantCase{"planes 0", true, 0, 2, 32, 32, 64, 32, 0, 0, 7, 999, 16, false,
                                    StatsStart::LayerSetUp, false},
                      // Ties (odd sums halved) rounding up, and both bounds of small sums.
                      DwRequantCase{"ties round up", true, 1, 3, 32, 30, 64, 32, 0, 0, 1, 1, 9, false,
                                    StatsStart::LayerSetUp, false},
                      DwRequantCase{"ties round up unsigned", false, 2, 2, 32, 32, 64, 32, 160, 80, 1, 1, 9,
                                    false, StatsStart::Random, false},
                      // Factors and shifts where the clamped high half times the factor reaches 2^22 (the
                      // lane-by-lane product) and where it stays below.
                      DwRequantCase{"shift 31 full factor", true, 1, 3, 32, 32, 64, 32, 0, 0, 31, 65535, 31,
                                    false, StatsStart::Random, false},
                      DwRequantCase{"shift 31 full factor unsigned", false, 1, 3, 32, 21, 64, 32, 0, 0, 31,
                                    65535, 31, false, StatsStart::LayerSetUp, false},
                      DwRequantCase{"shift 30 full factor", true, 1, 3, 32, 32, 64, 32, 0, 0, 30, 65535, 31,
                                    false, StatsStart::LayerSetUp, false},
                      DwRequantCase{"shift 40 small factor", false, 1, 2, 32, 32, 64, 32, 0, 0, 40, 3, 31,
                                    false, StatsStart::LayerSetUp, false},
                      DwRequantCase{"factor 0", true, 1, 2, 16, 16, 32, 16, 0, 0, 5, 0, 31, false,
                                    StatsStart::Random, false},
                      DwRequantCase{"many steps", false, 2, 3, 300, 290, 640, 304, 2000, 1000, 11, 3000, 20,
                                    false, StatsStart::LayerSetUp, true}),
    CaseName());

TEST(DwRequant, MinusOneRequantisesAsMinusTheMultiplierRounded) {
  // A sum of -1 (low half 65535, high half -1) times 300 is -300; (-300 + 8) >> 4 = -19.
  GuardedArea sums(64), out(16), stats(64);
  // All 16 words are -1, filling both the even half (bytes 0-31) and the odd half (bytes 32-63).
  for (int w = 0; w < 16; ++w) sums.setWord(4 * w, -1);
  for (int j = 0; j < 8; ++j) {
    stats.setWord(4 * j, -1);
    stats.setWord(32 + 4 * j, 0);
  }
  std::vector<uint8_t> map(16, 255);
  // Shift 4 and multiplier 300 over one plane, one row and 16 valid columns.
  DwRequantCase c{
      "minus one", true, 1, 1, 16, 16, 32, 16, 0, 0, 4, 300, 0, false, StatsStart::LayerSetUp,
      false};
  runDwRequant(true, sums.data(), 32, out.data(), stats.data(), map.data(), c, -128, 127);
  for (int k = 0; k < 16; ++k) EXPECT_EQ(out.data()[k], uint8_t(-19)) << "column " << k;
  // The call's minimum and maximum are both -1. So min(-1, -1) keeps -1 and max(0, -1) keeps 0,
  // and the statistics stay as they were.
  for (int j = 0; j < 8; ++j) {
    EXPECT_EQ(stats.word(4 * j), -1) << "minimum lane " << j;
    EXPECT_EQ(stats.word(32 + 4 * j), 0) << "maximum lane " << j;
  }
}

TEST(DwRequant, ProductPast40BitsSaturatesLikeTheConvolutionRequantise) {
  // 8454143 x 65535 from the halves: (128 x 65535) << 16 is just below 2^39 and adding
  // 65535 x 65535 goes past it (554,042,261,505 > 2^39). The masking must not cut the product
  // to 40 bits: (554,042,261,505 + 2^23) >> 24 = 33,023, saturated to 127 (signed) or 255
  // (unsigned), as the convolution requantisation and the reference give. Cutting it to 40
  // bits would give -32513 and the opposite bound.
  const int64_t product = int64_t(8454143) * 65535;
  // Checks the premise that the product passes 2^39, before relying on it.
  ASSERT_GT(product, int64_t(1) << 39);
  for (bool isSigned : {true, false}) {
    GuardedArea sums(64), out(16), stats(64), convOut(16), convStats(64);
    // 8454143 is 128 * 65536 + 65535, so its high half is 128 and its low half 65535.
    for (int w = 0; w < 16; ++w) sums.setWord(4 * w, 8454143);
    GuardedArea convSums = sums;
    for (int j = 0; j < 8; ++j) {
      stats.setWord(4 * j, -1);
      stats.setWord(32 + 4 * j, 0);
    }
    std::vector<uint8_t> map(16, 255);
    DwRequantCase c{"past 40 bits",         isSigned, 1, 1, 16, 16, 32, 16, 0, 0, 24, 65535, 0,
                    false, StatsStart::LayerSetUp, false};
    const int16_t lo = isSigned ? -128 : 0, hi = isSigned ? 127 : 255;
    // The signed variant must clamp to 127 and the unsigned variant to 255.
    runDwRequant(isSigned, sums.data(), 32, out.data(), stats.data(), map.data(), c, lo, hi);
    for (int k = 0; k < 16; ++k)
      EXPECT_EQ(out.data()[k], uint8_t(hi)) << (isSigned ? "_s8" : "_u8") << " column " << k;
    // The statistics see the sum itself.
    EXPECT_EQ(stats.word(32), 8454143);

    // The convolution requantisation of the same sums writes the same bytes.
    zema::VPTR even(convSums.data()), odd(convSums.data() + 32), evenHigh(convSums.data() + 2),
        oddHigh(convSums.data() + 34), outPtr(convOut.data()), statsPtr(convStats.data());
    auto conv = isSigned ? zema_conv_requant_s8 : zema_conv_requant_u8;
    // Passes even and odd again as the low halves, with the high halves 2 bytes in. This mirrors
    // runDwRequant's layout with oddOffset 32, shift 24 and multiplier 65535.
    conv(even, odd, even, evenHigh, odd, oddHigh, outPtr, statsPtr, 1, 1, 16, 0, 0, 0, 0, 24,
         uint16_t(lo), uint16_t(hi), 65535);
    // Both requantisations must agree byte for byte on the same sums.
    for (int k = 0; k < 16; ++k)
      EXPECT_EQ(convOut.data()[k], out.data()[k]) << (isSigned ? "_s8" : "_u8") << " column " << k;
  }
}

}  // namespace
