// Requantisation of the convolution sums: output bytes, the per-lane extremes left in the
// accumulators and the block statistics, each compared with a plain computation.
#include <algorithm>
#include <ostream>

#include "kernel_test_support.h"
#include "zema_conv_kernels.h"

namespace {

using namespace zarn_test;

// Random keeps each uniform draw; AllNegative maps a draw v to -1-|v|, so 5 and -5 both become -6
// and 0 becomes -1, which makes every sum negative.
enum class Sums { Random, AllNegative };

// One kernel call: outer and middle are nested loop counts, pixels is covered in steps of 16, and
// the four step fields are byte strides added per middle and per outer iteration to the sum and
// output positions.
struct RequantCase {
  const char* name;
  bool isSigned;
  uint16_t outer;
  uint16_t middle;
  uint16_t pixels;
  uint16_t sumStepMiddle;
  uint16_t outStepMiddle;
  uint16_t sumStepOuter;
  uint16_t outStepOuter;
  uint32_t oddOffset;  // bytes from the even half to the odd half of channel 0
  uint16_t shift;
  int16_t lo;
  int16_t hi;
  uint16_t scale;
  int sumBits;  // random sums in [-2^sumBits, 2^sumBits]
  Sums sums;
};

std::ostream& operator<<(std::ostream& os, const RequantCase& c) {
  return os << c.name << " (" << (c.isSigned ? "_s8" : "_u8") << ", outer " << c.outer
            << ", middle " << c.middle << ", pixels " << c.pixels << ", sum steps "
            << c.sumStepMiddle << "/" << c.sumStepOuter << ", out steps " << c.outStepMiddle << "/"
            << c.outStepOuter << ", odd offset " << c.oddOffset << ", shift " << c.shift
            << ", bounds " << c.lo << ".." << c.hi << ", scale " << c.scale << ")";
}

// The byte the kernel must write for one sum.
uint8_t requantByte(int32_t sum, uint16_t scale, int shift, int32_t lo, int32_t hi) {
  // requantExact gives the clamped value, and only its low 8 bits are kept, so both members are
  // held to the same byte.
  return lowByte(requantExact(sum, scale, shift, lo, hi));
}

// Both members take identical arguments. The sum area is passed six times: once for each half, and
// each half again at +0 and +2 bytes.
void runRequant(bool isSigned, uint8_t* sums, uint32_t oddOffset, uint8_t* out, uint8_t* stats,
                const RequantCase& c) {
  zema::VPTR even(sums);
  zema::VPTR odd(sums + oddOffset);
  zema::VPTR evenLow(sums);
  zema::VPTR evenHigh(sums + 2);
  zema::VPTR oddLow(sums + oddOffset);
  zema::VPTR oddHigh(sums + oddOffset + 2);
  zema::VPTR outPtr(out);
  zema::VPTR statsPtr(stats);
  // lo and hi are passed as their 16-bit patterns, so a lower bound of -128 arrives as 65408.
  if (isSigned)
    zema_conv_requant_s8(even, odd, evenLow, evenHigh, oddLow, oddHigh, outPtr, statsPtr, c.outer,
                         c.middle, c.pixels, c.sumStepMiddle, c.outStepMiddle, c.sumStepOuter,
                         c.outStepOuter, c.shift, uint16_t(c.lo), uint16_t(c.hi), c.scale);
  else
    zema_conv_requant_u8(even, odd, evenLow, evenHigh, oddLow, oddHigh, outPtr, statsPtr, c.outer,
                         c.middle, c.pixels, c.sumStepMiddle, c.outStepMiddle, c.sumStepOuter,
                         c.outStepOuter, c.shift, uint16_t(c.lo), uint16_t(c.hi), c.scale);
}

class ConvRequantTest : public ::testing::TestWithParam<RequantCase> {};

TEST_P(ConvRequantTest, WritesBytesExtremesAndStatistics) {
  const RequantCase& c = GetParam();
  // Rounds up: 20 pixels take 2 steps, 16 take 1 and 0 take none, so the loops below run zero
  // times when pixels is 0.
  const size_t steps = (c.pixels + 15u) / 16u;
  // Both extents start at one step's footprint, so outer 0, middle 0 and pixels 0 still leave room
  // for the lane words compared at the start of both halves.
  size_t sumExtent = c.oddOffset + 32, outExtent = 16;
  for (size_t o = 0; o < c.outer; ++o)
    for (size_t m = 0; m < c.middle; ++m)
      for (size_t s = 0; s < steps; ++s) {
        // Each step advances 32 sum bytes (8 words) and 16 output bytes. In "dense channels", o 1,
        // m 0, s 2 gives W = 256 + 64 = 320 and D = 80 + 32 = 112.
        size_t W = o * c.sumStepOuter + m * c.sumStepMiddle + 32 * s;
        size_t D = o * c.outStepOuter + m * c.outStepMiddle + 16 * s;
        sumExtent = std::max(sumExtent, c.oddOffset + W + 32);
        outExtent = std::max(outExtent, D + 16);
      }

  // The seed is built from the case fields, so the same sums come back on every run and a failure
  // repeats.
  std::mt19937 rng(c.pixels * 31u + c.outer * 7u + c.middle + c.scale);
  GuardedArea sums(sumExtent);
  // Both bounds are inclusive. With sumBits 31, a draw of 2^31 becomes -2^31 in the int32_t
  // conversion below, so those cases span the whole 32-bit range.
  std::uniform_int_distribution<int64_t> d(-(int64_t(1) << c.sumBits), int64_t(1) << c.sumBits);
  // Every whole word is filled, including words no step reads; those words must come out
  // unchanged.
  for (size_t w = 0; w + 4 <= sumExtent; w += 4) {
    int64_t v = d(rng);
    if (c.sums == Sums::AllNegative) v = -1 - (v < 0 ? -v : v);
    sums.setWord(w, int32_t(v));
  }
  GuardedArea out(outExtent);
  GuardedArea stats(64);  // previous content is not read: it stays 0xA5.. until overwritten

  // Plain computation.
  GuardedArea wantSums = sums, wantOut = out, wantStats = stats;
  int64_t laneMin[8], laneMax[8];
  bool any = false;
  // Each lane's minimum starts above any 32-bit signed sum, so the first sum replaces it. Its
  // maximum starts at 0 and stays 0 when every sum in the lane is negative.
  for (int i = 0; i < 8; ++i) {
    laneMin[i] = 4294967295;
    laneMax[i] = 0;
  }
  for (size_t o = 0; o < c.outer; ++o)
    for (size_t m = 0; m < c.middle; ++m)
      for (size_t s = 0; s < steps; ++s) {
        size_t W = o * c.sumStepOuter + m * c.sumStepMiddle + 32 * s;
        size_t D = o * c.outStepOuter + m * c.outStepMiddle + 16 * s;
        for (int i = 0; i < 8; ++i) {
          // Lane i of a step pairs even-half word i with odd-half word i, and both feed the same
          // lane extremes.
          int32_t se = sums.word(W + 4 * i);
          int32_t so = sums.word(c.oddOffset + W + 4 * i);
          // The output interleaves the halves: lane 3 writes its even sum to byte D+6 and its odd
          // sum to D+7.
          wantOut.data()[D + 2 * i] = requantByte(se, c.scale, c.shift, c.lo, c.hi);
          wantOut.data()[D + 2 * i + 1] = requantByte(so, c.scale, c.shift, c.lo, c.hi);
          laneMin[i] = std::min<int64_t>({laneMin[i], se, so});
          laneMax[i] = std::max<int64_t>({laneMax[i], se, so});
          any = true;
        }
      }
  int32_t minAll = any ? int32_t(4294967295) : -1, maxAll = 0;
  for (int i = 0; i < 8; ++i) {
    // The lane extremes are expected back in the sum area itself: minima in the first 8 words of
    // the even half, maxima in the first 8 words of the odd half.
    wantSums.setWord(4 * i, wrap32(laneMin[i]));
    wantSums.setWord(c.oddOffset + 4 * i, wrap32(laneMax[i]));
    minAll = std::min(minAll, wrap32(laneMin[i]));
    maxAll = std::max(maxAll, wrap32(laneMax[i]));
  }
  // Every lane of the statistics holds the same value: the minimum row fills bytes 0 to 31 and the
  // maximum row bytes 32 to 63.
  for (int i = 0; i < 8; ++i) {
    wantStats.setWord(4 * i, minAll);
    wantStats.setWord(32 + 4 * i, maxAll);
  }

  // The kernel runs only after the expected images are built, because it overwrites the sums it
  // reads.
  runRequant(c.isSigned, sums.data(), c.oddOffset, out.data(), stats.data(), c);

  auto outWhere = [&](ptrdiff_t b) {
    size_t ch = c.outStepOuter ? size_t(b) / c.outStepOuter : 0;
    size_t in = c.outStepOuter ? size_t(b) % c.outStepOuter : size_t(b);
    size_t line = c.outStepMiddle ? in / c.outStepMiddle : 0;
    return "plane " + std::to_string(ch) + " line " + std::to_string(line) + " column " +
           std::to_string(c.outStepMiddle ? in % c.outStepMiddle : in);
  };
  // Offsets at or past oddOffset are counted from the odd half, so with oddOffset 32, byte 44 is
  // odd half word 3.
  auto sumWhere = [&](ptrdiff_t b) {
    return std::string(size_t(b) >= c.oddOffset ? "odd" : "even") + " half word " +
           std::to_string((size_t(b) >= c.oddOffset ? size_t(b) - c.oddOffset : size_t(b)) / 4);
  };
  // Bytes 0 to 31 are the minimum row and the rest the maximum row; byte 40 reports maximum lane
  // 2.
  auto statsWhere = [](ptrdiff_t b) {
    return std::string(b < 32 ? "minimum" : "maximum") + " lane " + std::to_string(b / 4 % 8);
  };
  EXPECT_TRUE(sameBytes(out, wantOut, outWhere)) << c;
  EXPECT_TRUE(sameWords(sums, wantSums, sumWhere)) << c;
  EXPECT_TRUE(sameWords(stats, wantStats, statsWhere)) << c;
}

// Dense calls: middle count 1, pixels P, steps P and 4P. Sparse calls: one middle iteration per
// line.
INSTANTIATE_TEST_SUITE_P(
    Table, ConvRequantTest,
    ::testing::Values(RequantCase{"dense one step", false, 1, 1, 16, 16, 16, 64, 16, 32, 8, 0, 255,
                                  256, 16, Sums::Random},
                      RequantCase{"dense channels", false, 3, 1, 64, 64, 64, 256, 80, 128, 10, 0,
                                  255, 700, 20, Sums::Random},
                      RequantCase{"dense signed", true, 2, 1, 128, 128, 128, 512, 130, 256, 12,
                                  -128, 127, 1234, 22, Sums::Random},
                      RequantCase{"sparse lines", true, 2, 4, 32, 64, 32, 512, 128, 256, 9, -128,
                                  127, 300, 18, Sums::Random},
                      RequantCase{"sparse lines unsigned", false, 3, 3, 48, 96, 48, 576, 144, 288,
                                  7, 0, 255, 4000, 16, Sums::Random},
                      RequantCase{"full-range sums saturate", true, 2, 1, 64, 64, 64, 256, 64, 128, 24,
                                  -128, 127, 65535, 31, Sums::Random},
                      RequantCase{"full-range sums saturate unsigned", false, 2, 2, 32, 64, 32, 256, 64,
                                  128, 20, 0, 255, 40000, 31, Sums::Random},
                      RequantCase{"shift 0", true, 1, 1, 32, 32, 32, 128, 32, 64, 0, -128, 127, 1,
                                  9, Sums::Random},
                      RequantCase{"pixels 20 takes two steps", false, 2, 1, 20, 0, 0, 128, 32, 64,
                                  4, 0, 255, 9, 12, Sums::Random},
                      RequantCase{"all sums negative", false, 2, 1, 32, 32, 32, 128, 32, 64, 4, 0,
                                  255, 9, 12, Sums::AllNegative},
                      RequantCase{"outer 0", false, 0, 1, 32, 32, 32, 128, 32, 64, 4, 0, 255, 9, 12,
                                  Sums::Random},
                      RequantCase{"middle 0", true, 2, 0, 32, 32, 32, 128, 32, 64, 4, -128, 127, 9,
                                  12, Sums::Random},
                      RequantCase{"pixels 0", true, 2, 1, 0, 32, 32, 128, 32, 64, 4, -128, 127, 9,
                                  12, Sums::Random}),
    CaseName());

// Hand-computed single values: every one of the 16 sums of one step holds `sum`.
struct RequantValueCase {
  const char* name;
  int32_t sum;
  uint16_t scale;
  uint16_t shift;
  int16_t lo;
  int16_t hi;
  int expected;  // the value before the cut to 8 bits
};

std::ostream& operator<<(std::ostream& os, const RequantValueCase& c) {
  return os << c.name << " (sum " << c.sum << ", scale " << c.scale << ", shift " << c.shift
            << ", bounds " << c.lo << ".." << c.hi << ")";
}

class ConvRequantValueTest : public ::testing::TestWithParam<RequantValueCase> {};

TEST_P(ConvRequantValueTest, BothMembersWriteTheHandComputedByte) {
  const RequantValueCase& v = GetParam();
  for (bool isSigned : {false, true}) {
    GuardedArea sums(64);
    // Fills bytes 0 to 63. With oddOffset 32 in the call, the even half gets words 0 to 7 and the
    // odd half words 8 to 15, all equal.
    for (int w = 0; w < 16; ++w) sums.setWord(4 * w, v.sum);
    GuardedArea out(16), stats(64);
    // One step of 16 pixels with every stride 0. sumBits and the sums kind go unused because the
    // sums are set directly.
    RequantCase c{v.name, isSigned, 1,       1,    16,   0,       0, 0,
                  0,      32,       v.shift, v.lo, v.hi, v.scale, 0, Sums::Random};
    runRequant(isSigned, sums.data(), 32, out.data(), stats.data(), c);
    // Each of the 16 bytes must equal the expected value cut to 8 bits, so -128 is checked as 128
    // and -1 as 255.
    for (int k = 0; k < 16; ++k)
      EXPECT_EQ(out.data()[k], uint8_t(v.expected))
          << v << (isSigned ? " _s8" : " _u8") << " column " << k;
    // With every sum equal, the minimum word is the sum itself and the maximum word never drops
    // below 0; sum -300 expects maximum 0.
    EXPECT_EQ(stats.word(0), v.sum) << v;
    EXPECT_EQ(stats.word(32), std::max(0, v.sum)) << v;
  }
}

// Expected values follow sum times scale plus 2^(shift-1) (nothing added for shift 0), shifted
// right by shift, then clamped to the bounds. For example, 3 x 128 + 128 = 512 gives 2, -3 x 128 +
// 128 = -256 gives -1, and 2^23 x 2^15 + 2^30 shifted by 31 gives 128.
INSTANTIATE_TEST_SUITE_P(
    Hand, ConvRequantValueTest,
    ::testing::Values(
        RequantValueCase{"saturates at the upper bound", 1000, 256, 8, 0, 255, 255},
        RequantValueCase{"tie rounds up", 3, 128, 8, 0, 255, 2},
        RequantValueCase{"negative tie rounds up", -3, 128, 8, -128, 127, -1},
        RequantValueCase{"half rounds to one", 1, 128, 8, 0, 255, 1},
        RequantValueCase{"minus half rounds to zero", -1, 128, 8, -128, 127, 0},
        RequantValueCase{"below unsigned bound", -300, 1, 0, 0, 255, 0},
        RequantValueCase{"below signed bound", -300, 1, 0, -128, 127, -128},
        RequantValueCase{"upper bound itself", 127, 1, 0, -128, 127, 127},
        RequantValueCase{"one above upper bound", 128, 1, 0, -128, 127, 127},
        RequantValueCase{"lower bound itself", -128, 1, 0, -128, 127, -128},
        RequantValueCase{"one below lower bound", -129, 1, 0, -128, 127, -128},
        RequantValueCase{"minus one by the largest scale", -1, 65535, 16, -128, 127, -1},
        // Sums far beyond the range saturate; the high product of the largest ones would pass 2^23.
        RequantValueCase{"largest sum saturates high", 2147483647, 65535, 24, -128, 127, 127},
        RequantValueCase{"largest sum saturates high unsigned", 2147483647, 65535, 24, 0, 255, 255},
        RequantValueCase{"smallest sum saturates low", -2147483647 - 1, 65535, 24, -128, 127, -128},
        RequantValueCase{"sum just past 2^23 by the largest scale", 8454144, 65535, 16, 0, 255, 255},
        RequantValueCase{"saturating sum of a range of 300", 9000000, 55705, 16, 0, 255, 255},
        RequantValueCase{"largest scale, shift 24, just below the bound", 65530 * 256, 65535, 24, 0, 255,
                         255},
        RequantValueCase{"upper bound reached exactly", 255 * 256, 256, 16, 0, 255, 255},
        RequantValueCase{"one below the upper bound", 254 * 256, 256, 16, 0, 255, 254},
        RequantValueCase{"lower bound reached exactly", -128 * 512, 128, 16, -128, 127, -128},
        RequantValueCase{"large negative sum, unsigned bounds", -2000000000, 40000, 16, 0, 255, 0},
        RequantValueCase{"largest exact high product", 8388608, 32768, 31, 0, 255, 128},
        // 128 x 65535 shifted by 16 lies just below 2^39; adding 65535 x 65535 goes past it, and
        // the store sees the whole sum (33023 before saturation).
        RequantValueCase{"sum past 40 bits is not wrapped again", 8454143, 65535, 24, -128, 127,
                         127}),
    CaseName());

}  // namespace
