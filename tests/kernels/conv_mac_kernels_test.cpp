// Accumulator clear, even/odd split and the dense multiply-accumulate kernels of the convolution
// engine, each compared with a plain loop over the same sums.
#include <algorithm>
#include <ostream>

#include "conv_split_emulated_oracle.h"
#include "kernel_test_support.h"
#include "zema_conv_kernels.h"

namespace {

using namespace zarn_test;

// ---------------------------------------------------------------------------------------------
// Accumulator clear

struct AccZeroCase {
  const char* name;
  uint16_t width;  // words per row
  uint16_t rows;
};

std::ostream& operator<<(std::ostream& os, const AccZeroCase& c) {
  return os << c.name << " (width " << c.width << ", rows " << c.rows << ")";
}

class AccZeroTest : public ::testing::TestWithParam<AccZeroCase> {};

// Rows lie back to back, width words apart. In each row only whole groups of eight words are
// cleared, and the remainder keeps its fill: width 20 clears words 0..15 and keeps 16..19. Width 7
// gives 8 * (7 / 8) = 0 words, and rows 0 or width 0 give nothing to clear.
TEST_P(AccZeroTest, ClearsWholeGroupsOfEightWordsPerRow) {
  const AccZeroCase& c = GetParam();
  // The spare words after the last row are never in a row, so any write past the block shows
  // there.
  const size_t words = size_t(c.width) * c.rows + 8;  // 8 spare words after the last row
  GuardedArea acc(words * 4);
  // Every word starts nonzero and distinct, so a cleared word, a word left alone and a word
  // written in the wrong place all differ from one another.
  for (size_t w = 0; w < words; ++w) acc.setWord(4 * w, int32_t(0x11110000 + w));
  GuardedArea want = acc;
  for (size_t r = 0; r < c.rows; ++r)
    for (size_t k = 0; k < 8u * (c.width / 8u); ++k) want.setWord(4 * (r * c.width + k), 0);

  zema::VPTR accPtr(acc.data());
  zema_conv_acc_zero(accPtr, c.width, c.rows);

  // Turns a failing byte offset back into row and word. With width 0 it cannot divide, so it
  // reports the word index alone.
  auto where = [&](ptrdiff_t b) {
    size_t w = size_t(b) / 4;
    return "row " + std::to_string(c.width ? w / c.width : 0) + " word " +
           std::to_string(c.width ? w % c.width : w);
  };
  EXPECT_TRUE(sameWords(acc, want, where)) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AccZeroTest,
    ::testing::Values(AccZeroCase{"width 20 leaves the last 4 words", 20, 2},
                      AccZeroCase{"one group", 8, 1}, AccZeroCase{"width 7 clears nothing", 7, 3},
                      AccZeroCase{"width 17", 17, 3}, AccZeroCase{"rows 0", 16, 0},
                      AccZeroCase{"width 0", 0, 4}, AccZeroCase{"large block", 128, 5}),
    CaseName());

// ---------------------------------------------------------------------------------------------
// Even/odd split

struct SplitCase {
  const char* name;
  uint16_t planes;
  uint16_t length;
  uint16_t lines;
  uint16_t srcLinePitch;
  uint16_t dstLinePitch;
  uint16_t srcPlanePitch;
  // Byte distance from a plane's even half to its odd half. A plane's destination takes 2 * half
  // bytes: the even half and then the odd half.
  uint16_t half;
};

std::ostream& operator<<(std::ostream& os, const SplitCase& c) {
  return os << c.name << " (planes " << c.planes << ", length " << c.length << ", lines " << c.lines
            << ", src pitch " << c.srcLinePitch << ", dst pitch " << c.dstLinePitch
            << ", src plane pitch " << c.srcPlanePitch << ", half " << c.half << ")";
}

class SplitEvenOddTest : public ::testing::TestWithParam<SplitCase> {};

// Each step takes 16 source bytes, puts the 8 even-indexed ones at D and the 8 odd-indexed ones at
// D + half. Steps round the length up: length 20 takes two steps and reads 32 bytes per line.
// Plane p reads from p * srcPlanePitch and writes from 2 * half * p.
TEST_P(SplitEvenOddTest, MovesEvenAndOddSamplesIntoTheirHalves) {
  const SplitCase& c = GetParam();
  const size_t steps = (c.length + 15u) / 16u;
  // Extents start at 1 so that cases with zero planes, lines or length still get a non-empty
  // buffer.
  size_t srcExtent = 1, dstExtent = 1;
  for (size_t p = 0; p < c.planes; ++p)
    for (size_t y = 0; y < c.lines; ++y)
      for (size_t s = 0; s < steps; ++s) {
        // The last byte read by a step is its 16th, hence + 16.
        srcExtent = std::max(srcExtent, p * c.srcPlanePitch + y * c.srcLinePitch + 16 * s + 16);
        // A step's odd bytes end furthest out, at D + half + 8.
        dstExtent = std::max(dstExtent, 2 * c.half * p + y * c.dstLinePitch + 8 * s + c.half + 8);
      }
  std::mt19937 rng(c.length * 131u + c.lines);
  std::vector<uint8_t> src(srcExtent);
  fillRandom(src, rng);
  // The 16 bytes past the extent catch overruns. want starts as a copy, so every byte the
  // expectation loop does not write must keep its first value.
  GuardedArea dst(dstExtent + 16);
  GuardedArea want = dst;
  for (size_t p = 0; p < c.planes; ++p)
    for (size_t y = 0; y < c.lines; ++y)
      for (size_t s = 0; s < steps; ++s)
        for (size_t i = 0; i < 8; ++i) {
          size_t S = p * c.srcPlanePitch + y * c.srcLinePitch + 16 * s;
          size_t D = 2 * c.half * p + y * c.dstLinePitch + 8 * s;
          want.data()[D + i] = src[S + 2 * i];
          want.data()[c.half + D + i] = src[S + 2 * i + 1];
        }

  // The emulated form gets its own copy of the starting area and the same source. Both results are
  // checked against the same expectation, so the failure message shows which form disagrees.
  GuardedArea generic = dst;
  zema::VPTR srcPtr(src.data());
  zema::VPTR dstPtr(dst.data());
  zema_conv_split_even_odd(srcPtr, dstPtr, c.planes, c.length, c.lines, c.srcLinePitch,
                           c.dstLinePitch, c.srcPlanePitch, c.half);
  zema::VPTR genericPtr(generic.data());
  splitEvenOddEmulated(srcPtr, genericPtr, c.planes, c.length, c.lines, c.srcLinePitch,
                                   c.dstLinePitch, c.srcPlanePitch, c.half);

  // Inverts the destination layout: first the plane (2 * half bytes each), then the even or odd
  // half, then line and column. A zero half or pitch is guarded instead of divided by.
  auto where = [&](ptrdiff_t b) {
    size_t plane = c.half ? size_t(b) / (2u * c.half) : 0;
    size_t in = size_t(b) - plane * 2u * c.half;
    bool odd = c.half && in >= c.half;
    if (odd) in -= c.half;
    return "plane " + std::to_string(plane) + (odd ? " odd" : " even") + " half, line " +
           std::to_string(c.dstLinePitch ? in / c.dstLinePitch : 0) + " column " +
           std::to_string(c.dstLinePitch ? in % c.dstLinePitch : in);
  };
  EXPECT_TRUE(sameBytes(dst, want, where)) << GetParam();
  EXPECT_TRUE(sameBytes(generic, want, where)) << "generic form: " << GetParam();
}

// The source inside the destination: each step reads its 16 bytes before writing its halves, so later steps
// read what earlier ones wrote. The fast form against the generic one and a plain step-by-step copy.
struct SplitOverlapCase {
  const char* name;
  uint16_t srcAt;  // byte offset of the source in the shared area
  uint16_t planes, length, lines, srcLinePitch, dstLinePitch, srcPlanePitch, half;
};

TEST(SplitEvenOdd, SourceInsideTheHalvesGivesTheGenericResult) {
  const SplitOverlapCase rows[] = {
      {"source on the even half", 0, 1, 64, 2, 64, 32, 128, 64},
      {"source half a step on", 8, 2, 32, 3, 40, 16, 120, 96},
      {"source on the odd half", 64, 1, 48, 2, 48, 24, 96, 64},
      {"source after, lines overlap", 20, 2, 32, 4, 24, 16, 100, 80},
  };
  for (const SplitOverlapCase& c : rows) {
    // A fixed area large enough for every row's reads and writes. Source and destination both
    // point into it.
    const size_t area = 1024;
    std::mt19937 rng(c.srcAt * 7u + c.length);
    GuardedArea start(area);
    // The whole area is random, so any byte outside the source and the halves that a kernel
    // touches shows up as a difference.
    for (size_t i = 0; i < area; ++i) start.data()[i] = uint8_t(rng());
    GuardedArea want = start;
    const size_t steps = (c.length + 15u) / 16u;
    for (size_t p = 0; p < c.planes; ++p)
      for (size_t y = 0; y < c.lines; ++y)
        for (size_t s = 0; s < steps; ++s) {
          uint8_t px[16];
          const size_t S = c.srcAt + p * c.srcPlanePitch + y * c.srcLinePitch + 16 * s;
          // Taking the step's bytes before any write is what makes later steps see the results of
          // earlier ones.
          for (size_t i = 0; i < 16; ++i) px[i] = want.data()[S + i];
          const size_t D = 2 * c.half * p + y * c.dstLinePitch + 8 * s;
          for (size_t i = 0; i < 8; ++i) want.data()[D + i] = px[2 * i];
          for (size_t i = 0; i < 8; ++i) want.data()[c.half + D + i] = px[2 * i + 1];
        }
    // Both forms start from the same bytes as the expectation, with the source srcAt bytes into
    // the same area.
    GuardedArea fast = start, generic = start;
    zema::VPTR fastSrc(fast.data() + c.srcAt), fastDst(fast.data());
    zema::VPTR genSrc(generic.data() + c.srcAt), genDst(generic.data());
    zema_conv_split_even_odd(fastSrc, fastDst, c.planes, c.length, c.lines, c.srcLinePitch, c.dstLinePitch,
                             c.srcPlanePitch, c.half);
    splitEvenOddEmulated(genSrc, genDst, c.planes, c.length, c.lines, c.srcLinePitch,
                                     c.dstLinePitch, c.srcPlanePitch, c.half);
    // Source and destination share the area, so failures are given as raw area bytes.
    auto where = [](ptrdiff_t b) { return "area byte " + std::to_string(b); };
    EXPECT_TRUE(sameBytes(generic, want, where)) << "generic form: " << c.name;
    EXPECT_TRUE(sameBytes(fast, want, where)) << "fast form: " << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitEvenOddTest,
    ::testing::Values(SplitCase{"one step", 1, 16, 1, 16, 8, 16, 64},
                      SplitCase{"length 20 takes two steps", 1, 20, 3, 32, 16, 96, 48},
                      SplitCase{"two planes", 2, 32, 4, 32, 16, 128, 64},
                      SplitCase{"three planes, gaps", 3, 48, 2, 50, 25, 104, 56},
                      SplitCase{"length 0", 2, 0, 3, 16, 8, 48, 24},
                      SplitCase{"lines 0", 2, 16, 0, 16, 8, 48, 24},
                      SplitCase{"planes 0", 0, 16, 2, 16, 8, 48, 24},
                      SplitCase{"a block's run of thirteen steps", 1, 208, 1, 208, 104, 208, 104},
                      SplitCase{"odd half offset", 2, 48, 2, 48, 24, 150, 75}),
    CaseName());

// One step of one line with half 64: even bytes 0, 2, .., 14 land at 0..7 and odd bytes 1..15 at
// 64..71. The area of 72 bytes ends exactly there, and bytes 8..63 must still read kSentinel.
TEST(SplitEvenOdd, SourceLineZeroToFifteenWithHalfOffset64) {
  std::vector<uint8_t> src(16);
  for (int i = 0; i < 16; ++i) src[i] = uint8_t(i);
  GuardedArea dst(72);
  zema::VPTR srcPtr(src.data());
  zema::VPTR dstPtr(dst.data());
  zema_conv_split_even_odd(srcPtr, dstPtr, 1, 16, 1, 16, 8, 16, 64);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(dst.data()[i], 2 * i) << "even byte " << i;
    EXPECT_EQ(dst.data()[64 + i], 2 * i + 1) << "odd byte " << i;
  }
  for (int i = 8; i < 64; ++i) EXPECT_EQ(dst.data()[i], kSentinel) << "untouched byte " << i;
}

// ---------------------------------------------------------------------------------------------
// Dense multiply-accumulate

enum class MacShape { OneTap, ThreeByThree, Column };

struct MacCase {
  const char* name;
  MacShape shape;
  bool isSigned;
  uint16_t taps;  // column kernel only
  // Only whole steps of 16 pixels are done (steps = pixels / 16): 15 pixels give no step, and 17
  // give one.
  uint16_t pixels;
  // Byte distance between the rows of taps for the 3x3 and column shapes. The one-tap kernels take
  // no line pitch, and the table passes 0.
  uint16_t linePitch;
  uint16_t chPitch;
  uint16_t accPitch;   // words per output channel
  uint16_t coefExtra;  // coefficients per output channel beyond the ones used
  uint16_t nIn;
  uint16_t nOut;
  int sumBits;  // initial sums uniform in [-2^sumBits, 2^sumBits]; 31: the whole int32 range
};

// Text for the failure message only. "?" is reached only by a value outside the three shapes.
const char* shapeName(MacShape s) {
  switch (s) {
    case MacShape::OneTap:
      return "1tap";
    case MacShape::ThreeByThree:
      return "3x3";
    case MacShape::Column:
      return "col";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, const MacCase& c) {
  return os << c.name << " (" << shapeName(c.shape) << (c.isSigned ? "_s8" : "_u8") << ", taps "
            << c.taps << ", pixels " << c.pixels << ", line pitch " << c.linePitch
            << ", channel pitch " << c.chPitch << ", acc pitch " << c.accPitch << ", nIn " << c.nIn
            << ", nOut " << c.nOut << ")";
}

// Input offsets of one input channel's taps, in coefficient order.
std::vector<size_t> tapOffsets(const MacCase& c, size_t ic) {
  std::vector<size_t> offs;
  size_t base = ic * c.chPitch;
  switch (c.shape) {
    case MacShape::OneTap:
      offs.push_back(base);
      break;
    // Taps go row by row: with linePitch 34, channel 0 reads offsets 0, 1, 2, 34, 35, 36, 68, 69,
    // 70, matching the coefficient order.
    case MacShape::ThreeByThree:
      for (size_t r = 0; r < 3; ++r)
        for (size_t t = 0; t < 3; ++t) offs.push_back(base + r * c.linePitch + t);
      break;
    case MacShape::Column:
      for (size_t t = 0; t < c.taps; ++t) offs.push_back(base + t * c.linePitch);
      break;
  }
  return offs;
}

// A column with taps 0 gives 0, so its channels contribute no products and the sums must stay as
// they were.
size_t tapsPerChannel(const MacCase& c) {
  return c.shape == MacShape::OneTap ? 1 : c.shape == MacShape::ThreeByThree ? 9 : c.taps;
}

// Routes a case to its kernel. The one-tap kernels get no line pitch and no tap count, and only
// the column kernels get taps.
void runMac(const MacCase& c, const zema::VPTR& in, const zema::VPTR& coef, const zema::VPTR& even,
            const zema::VPTR& odd, uint16_t coefPitch) {
  switch (c.shape) {
    case MacShape::OneTap:
      if (c.isSigned)
        zema_conv_mac_1tap_s8(in, coef, even, odd, c.pixels, c.chPitch, c.accPitch, coefPitch,
                              c.nIn, c.nOut);
      else
        zema_conv_mac_1tap_u8(in, coef, even, odd, c.pixels, c.chPitch, c.accPitch, coefPitch,
                              c.nIn, c.nOut);
      break;
    case MacShape::ThreeByThree:
      if (c.isSigned)
        zema_conv_mac_3x3_s8(in, coef, even, odd, c.pixels, c.linePitch, c.chPitch, c.accPitch,
                             coefPitch, c.nIn, c.nOut);
      else
        zema_conv_mac_3x3_u8(in, coef, even, odd, c.pixels, c.linePitch, c.chPitch, c.accPitch,
                             coefPitch, c.nIn, c.nOut);
      break;
    case MacShape::Column:
      if (c.isSigned)
        zema_conv_mac_col_s8(in, coef, even, odd, c.taps, c.pixels, c.linePitch, c.chPitch,
                             c.accPitch, coefPitch, c.nIn, c.nOut);
      else
        zema_conv_mac_col_u8(in, coef, even, odd, c.taps, c.pixels, c.linePitch, c.chPitch,
                             c.accPitch, coefPitch, c.nIn, c.nOut);
      break;
  }
}

class DenseMacTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(DenseMacTest, AddsEveryTapProductToTheWrappedSums) {
  const MacCase& c = GetParam();
  // Integer division drops a partial step: pixels 17 give one step, and pixel 16 is neither read
  // nor written.
  const size_t steps = c.pixels / 16u;
  const size_t T = tapsPerChannel(c);
  // Coefficients per output channel: the T * nIn used ones plus coefExtra skipped ones. In
  // "channels" (T 1, nIn 5, extra 3) the pitch is 8, and the coefficient for channel oc, input ic
  // and tap t sits at oc * 8 + ic + t.
  const uint16_t coefPitch = uint16_t(T * c.nIn + c.coefExtra);
  std::mt19937 rng(c.pixels * 7u + c.nIn * 13u + c.nOut * 17u + unsigned(c.shape));

  // Input exactly as long as the kernel may read, so that an overread shows under the sanitizer.
  size_t inExtent = 1;
  // Each channel's furthest tap plus the steps' 16 pixels gives the last byte read. With no steps
  // or no output channels the kernel is given a single byte.
  if (steps > 0 && c.nOut > 0)
    for (size_t ic = 0; ic < c.nIn; ++ic)
      for (size_t off : tapOffsets(c, ic)) inExtent = std::max(inExtent, off + 16 * steps);
  std::vector<uint8_t> in(inExtent);
  fillRandom(in, rng);

  std::vector<int16_t> coef(std::max<size_t>(1, size_t(c.nOut) * coefPitch));
  for (auto& v : coef) v = int16_t(rng());
  // Puts the two ends of the int16 range into output channel 0's first products.
  if (coef.size() > 2) {  // the extremes of the coefficient range
    coef[0] = -32768;
    coef[1] = 32767;
  }

  // Eight spare words past the last channel's run catch writes beyond it.
  const size_t accWords = size_t(c.nOut) * c.accPitch + 8;
  GuardedArea acc(accWords * 4);
  for (size_t w = 0; w < accWords; ++w) {
    int64_t v;
    // sumBits 31 takes any int32, so sums start near the limits and wrap. sumBits 20 keeps them
    // far from wrapping.
    if (c.sumBits >= 31) {
      v = int32_t(rng());
    } else {
      std::uniform_int_distribution<int64_t> d(-(int64_t(1) << c.sumBits), int64_t(1) << c.sumBits);
      v = d(rng);
    }
    acc.setWord(4 * w, int32_t(v));
  }

  GuardedArea want = acc;
  // Within a channel's run, the odd pixels' words start pixels / 2 words after the even ones.
  // Pixel q goes to word q / 2 if even and to pixels / 2 + q / 2 if odd: with 32 pixels, pixel 5
  // goes to word 18.
  const size_t oddWords = c.pixels / 2u;
  for (size_t oc = 0; oc < c.nOut; ++oc)
    for (size_t q = 0; q < 16 * steps; ++q) {
      int64_t sum = 0;
      for (size_t ic = 0; ic < c.nIn; ++ic) {
        std::vector<size_t> offs = tapOffsets(c, ic);
        for (size_t t = 0; t < T; ++t)
          sum += int64_t(pixel(in[offs[t] + q], c.isSigned)) * coef[oc * coefPitch + T * ic + t];
      }
      size_t word = oc * c.accPitch + (q % 2 == 0 ? q / 2 : oddWords + q / 2);
      // The 64-bit sum of the tap products is added to the starting word and brought back to 32
      // bits, which is the wrapping the test name describes.
      want.setWord(4 * word, wrap32(int64_t(want.word(4 * word)) + sum));
    }

  zema::VPTR inPtr(in.data());
  zema::VPTR coefPtr(coef.data());
  zema::VPTR evenPtr(acc.data());
  // Both halves are addressed by their own pointer but share accPitch, so channel oc's odd half
  // lies oc * accPitch words after this pointer.
  zema::VPTR oddPtr(acc.data() + 4 * oddWords);
  runMac(c, inPtr, coefPtr, evenPtr, oddPtr, coefPitch);

  // Undoes the even/odd word mapping so that a failure names the pixel and not just the word.
  auto where = [&](ptrdiff_t b) {
    size_t w = size_t(b) / 4;
    size_t oc = c.accPitch ? w / c.accPitch : 0;
    size_t k = c.accPitch ? w % c.accPitch : w;
    size_t q = k < oddWords ? 2 * k : 2 * (k - oddWords) + 1;
    return "output channel " + std::to_string(oc) + " pixel " + std::to_string(q) + " (word " +
           std::to_string(k) + ")";
  };
  EXPECT_TRUE(sameWords(acc, want, where)) << c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DenseMacTest,
    ::testing::Values(
        // 1-tap
        MacCase{"one step", MacShape::OneTap, false, 1, 16, 0, 16, 16, 0, 1, 1, 20},
        MacCase{"channels", MacShape::OneTap, false, 1, 64, 0, 80, 64, 3, 5, 3, 20},
        MacCase{"signed channels", MacShape::OneTap, true, 1, 64, 0, 64, 64, 0, 7, 4, 20},
        MacCase{"wide sums wrap", MacShape::OneTap, true, 1, 32, 0, 40, 32, 0, 17, 2, 31},
        MacCase{"acc pitch above pixels", MacShape::OneTap, false, 1, 32, 0, 32, 40, 1, 2, 3, 20},
        MacCase{"nIn 0 stores sums back", MacShape::OneTap, false, 1, 32, 0, 32, 32, 2, 0, 2, 20},
        MacCase{"pixels 15", MacShape::OneTap, false, 1, 15, 0, 16, 16, 0, 2, 2, 20},
        MacCase{"pixels 17", MacShape::OneTap, true, 1, 17, 0, 32, 18, 0, 2, 2, 20},
        MacCase{"nOut 0", MacShape::OneTap, false, 1, 32, 0, 32, 32, 0, 2, 0, 20},
        // 3x3
        MacCase{"one channel", MacShape::ThreeByThree, false, 3, 32, 34, 34 * 4, 32, 0, 1, 1, 20},
        MacCase{"block", MacShape::ThreeByThree, false, 3, 144, 36, 36 * 6, 144, 0, 3, 4, 20},
        MacCase{"signed block", MacShape::ThreeByThree, true, 3, 128, 34, 34 * 6, 128, 0, 4, 3, 20},
        MacCase{"wide sums wrap", MacShape::ThreeByThree, true, 3, 48, 20, 80, 48, 2, 6, 2, 31},
        MacCase{"nIn 0", MacShape::ThreeByThree, true, 3, 48, 20, 80, 48, 0, 0, 2, 20},
        MacCase{"pixels 8", MacShape::ThreeByThree, false, 3, 8, 20, 80, 16, 0, 2, 2, 20},
        // column
        MacCase{"N 1", MacShape::Column, false, 1, 32, 16, 48, 32, 0, 2, 2, 20},
        MacCase{"N 3", MacShape::Column, false, 3, 64, 20, 120, 64, 1, 3, 2, 20},
        MacCase{"N 5 signed", MacShape::Column, true, 5, 96, 24, 240, 96, 0, 2, 3, 20},
        MacCase{"N 7 wide sums", MacShape::Column, true, 7, 32, 16, 160, 32, 0, 2, 2, 31},
        MacCase{"N 0", MacShape::Column, false, 0, 32, 16, 48, 32, 0, 2, 2, 20}),
    CaseName());

// Hand-computed values.

TEST(DenseMac, LargestSumPlusOneWrapsToSmallest) {
  // All 16 words start at INT32_MAX and each gets 1 * 1 added, so each must wrap to INT32_MIN.
  // Arguments: 16 pixels, channel pitch 16, acc pitch 16, coefficient pitch 1, one input and one
  // output channel. The odd half starts at byte 32, word 8.
  std::vector<uint8_t> in(16, 1);
  std::vector<int16_t> coef{1};
  GuardedArea acc(64);
  for (int w = 0; w < 16; ++w) acc.setWord(4 * w, 2147483647);
  zema::VPTR inPtr(in.data());
  zema::VPTR coefPtr(coef.data());
  zema::VPTR evenPtr(acc.data());
  zema::VPTR oddPtr(acc.data() + 32);
  zema_conv_mac_1tap_u8(inPtr, coefPtr, evenPtr, oddPtr, 16, 16, 16, 1, 1, 1);
  for (int w = 0; w < 16; ++w) EXPECT_EQ(acc.word(4 * w), int32_t(-2147483647 - 1)) << "word " << w;
}

// The byte 0xFF times 2 is 255 * 2 = 510 when read unsigned and -1 * 2 = -2 when read signed.
TEST(DenseMac, SignedAndUnsignedReadTheByteFFDifferently) {
  std::vector<uint8_t> in(16, 0xFF);
  std::vector<int16_t> coef{2};
  for (bool isSigned : {false, true}) {
    GuardedArea acc(64);
    for (int w = 0; w < 16; ++w) acc.setWord(4 * w, 0);
    zema::VPTR inPtr(in.data());
    zema::VPTR coefPtr(coef.data());
    zema::VPTR evenPtr(acc.data());
    zema::VPTR oddPtr(acc.data() + 32);
    if (isSigned)
      zema_conv_mac_1tap_s8(inPtr, coefPtr, evenPtr, oddPtr, 16, 16, 16, 1, 1, 1);
    else
      zema_conv_mac_1tap_u8(inPtr, coefPtr, evenPtr, oddPtr, 16, 16, 16, 1, 1, 1);
    for (int w = 0; w < 16; ++w)
      EXPECT_EQ(acc.word(4 * w), isSigned ? -2 : 510)
          << (isSigned ? "_s8" : "_u8") << " word " << w;
  }
}

TEST(DenseMac, ThreeByThreeOfARampGivesThreeQPlusThree) {
  // One input channel: line 0 holds 0, 1, 2, ..; lines 1 and 2 hold 0. All coefficients 1.
  const int pitch = 40;
  std::vector<uint8_t> in(3 * pitch, 0);
  for (int x = 0; x < pitch; ++x) in[x] = uint8_t(x);
  std::vector<int16_t> coef(9, 1);
  GuardedArea acc(32 * 4);
  for (int w = 0; w < 32; ++w) acc.setWord(4 * w, 0);
  zema::VPTR inPtr(in.data());
  zema::VPTR coefPtr(coef.data());
  zema::VPTR evenPtr(acc.data());
  zema::VPTR oddPtr(acc.data() + 16 * 4);
  // 32 pixels, line pitch 40, channel pitch 120, acc pitch 32, coefficient pitch 9, one input and
  // one output channel. Pixel 31's farthest tap is byte 80 + 31 + 2 = 113, still inside the 120
  // bytes.
  zema_conv_mac_3x3_u8(inPtr, coefPtr, evenPtr, oddPtr, 32, pitch, 3 * pitch, 32, 9, 1, 1);
  // q + 2 < pitch keeps the checked pixels on the ramp. All 32 qualify here.
  for (int q = 0; q + 2 < pitch && q < 32; ++q) {
    int word = q % 2 == 0 ? q / 2 : 16 + q / 2;
    EXPECT_EQ(acc.word(4 * word), 3 * q + 3) << "pixel " << q;
  }
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------------------------
// Interleaving of two runs of 32-bit values (kept with the engine's kernels; no layer calls it)

struct InterleaveCase {
  const char* name;
  // Number of 32-byte blocks (eight values) in each innermost run.
  uint16_t steps;
  uint16_t count1;
  // Source steps are in bytes and destination steps in 32-bit words, so the destination offset is
  // 4 * (k2 * dstStep2 + k1 * dstStep1).
  uint16_t srcStep1;  // bytes
  uint16_t dstStep1;  // words
  uint16_t count2;
  uint16_t srcStep2;
  uint16_t dstStep2;
};

std::ostream& operator<<(std::ostream& os, const InterleaveCase& c) {
  return os << c.name << " (steps " << c.steps << ", level 1: " << c.count1 << " x " << c.srcStep1
            << " bytes / " << c.dstStep1 << " words, level 2: " << c.count2 << " x " << c.srcStep2
            << " bytes / " << c.dstStep2 << " words)";
}

class InterleaveAcc32Test : public ::testing::TestWithParam<InterleaveCase> {};

// Each step reads eight values from a and from b at the same source offset and writes 16 values:
// value 2i from a and 2i + 1 from b. In "two levels" the second run reads from byte 96 and writes
// from word 56, which is byte 224.
TEST_P(InterleaveAcc32Test, WritesAThenBLaneByLane) {
  const InterleaveCase& c = GetParam();
  // Extents start at one word so that "steps 0" and "count 0" still allocate.
  size_t srcExtent = 4, dstExtent = 4;
  for (size_t k2 = 0; k2 < c.count2; ++k2)
    for (size_t k1 = 0; k1 < c.count1; ++k1)
      for (size_t k0 = 0; k0 < c.steps; ++k0) {
        srcExtent = std::max(srcExtent, k2 * c.srcStep2 + k1 * c.srcStep1 + 32 * k0 + 32);
        dstExtent = std::max(dstExtent, 4 * (k2 * c.dstStep2 + k1 * c.dstStep1) + 64 * k0 + 64);
      }
  std::mt19937 rng(c.steps * 3u + c.count1 * 5u + c.count2);
  std::vector<uint8_t> a(srcExtent), b(srcExtent);
  fillRandom(a, rng);
  fillRandom(b, rng);
  // The destination is exactly as long as the furthest write, and want keeps the starting bytes
  // elsewhere, so a write outside the lanes shows.
  GuardedArea dst(dstExtent);
  GuardedArea want = dst;
  for (size_t k2 = 0; k2 < c.count2; ++k2)
    for (size_t k1 = 0; k1 < c.count1; ++k1)
      for (size_t k0 = 0; k0 < c.steps; ++k0)
        for (size_t i = 0; i < 8; ++i) {
          size_t src = k2 * c.srcStep2 + k1 * c.srcStep1 + 32 * k0 + 4 * i;
          size_t d = 4 * (k2 * c.dstStep2 + k1 * c.dstStep1) + 64 * k0 + 8 * i;
          std::copy(a.begin() + src, a.begin() + src + 4, want.data() + d);
          std::copy(b.begin() + src, b.begin() + src + 4, want.data() + d + 4);
        }

  zema::VPTR aPtr(a.data()), bPtr(b.data()), dstPtr(dst.data());
  zema_conv_interleave_acc32(aPtr, bPtr, dstPtr, c.steps, c.count1, c.srcStep1, c.dstStep1,
                             c.count2, c.srcStep2, c.dstStep2);

  // Even values come from a and odd values from b, so the message says which source a bad value
  // should have come from.
  auto where = [](ptrdiff_t byte) {
    return "value " + std::to_string(byte / 4) + ((byte / 4) % 2 ? " (B)" : " (A)");
  };
  EXPECT_TRUE(sameWords(dst, want, where)) << c;
}

INSTANTIATE_TEST_SUITE_P(Table, InterleaveAcc32Test,
                         ::testing::Values(InterleaveCase{"one step", 1, 1, 0, 0, 1, 0, 0},
                                           InterleaveCase{"steps", 3, 1, 0, 0, 1, 0, 0},
                                           InterleaveCase{"two levels", 2, 3, 96, 56, 1, 0, 0},
                                           InterleaveCase{"three levels", 2, 2, 64, 40, 3, 160, 90},
                                           InterleaveCase{"steps 0", 0, 2, 64, 40, 2, 160, 90},
                                           InterleaveCase{"count 0", 2, 0, 64, 40, 2, 160, 90}),
                         CaseName());

}  // namespace
