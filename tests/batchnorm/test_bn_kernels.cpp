// Batch-normalisation kernels against plain integer computations written here.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernel_test_support.h"
#include "zema_batchnorm_kernels.h"

using zarn_test::GuardedArea;
using zarn_test::kSentinel;

namespace {

// ---- Plain model ----

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Keeps the low 40 bits and copies bit 39 into the bits above it, reading the value as a signed
// 40-bit lane; for example 2^39 comes back as -2^39.
int64_t sext40(int64_t v) {
  return static_cast<int64_t>(static_cast<uint64_t>(v) << 24) >> 24;
}

// Slope of one negative word: the exact product (128-bit) shifted by the signed 6-bit count -shift (right for
// positive shifts, left for negative ones), saturated to the int32 range.
int32_t plainSlope(int32_t w, int32_t factor, int32_t shift) {
  // Only negative sums take the slope; zero and positive words pass unchanged.
  if (w >= 0) return w;
  // A 128-bit product holds any int32 sum times any int32 factor exactly, so saturation is judged
  // on the true value.
  const __int128 p = static_cast<__int128>(w) * factor;
  // The count is the low six bits of -shift. Counts 32 to 63 become -32 to -1 (right shifts):
  // shift 8 gives 56, then -8. Shift -3 gives 3, a left shift. Shift 32 gives 32, then -32.
  int64_t n = (-static_cast<int64_t>(shift)) & 0x3F;
  if (n >= 32) n -= 64;
  // The right shift of a negative product floors toward minus infinity: -301 x 128 = -38528, and
  // shifting right by 8 gives -151 rather than -150.
  const __int128 v = n >= 0 ? p * (static_cast<__int128>(1) << n) : (p >> -n);
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// Requantised byte of one sum: the exact product held to the 40-bit lane, rounded half up, saturated.
int64_t plainRequant(int32_t s, uint16_t mult, int32_t roundBits, int32_t lo, int32_t hi) {
  // An int32 times a uint16 fits in 48 bits, so the int64 product is exact before it is held to
  // the 40-bit lane.
  int64_t p = static_cast<int64_t>(s) * mult;
  const int64_t laneMax = (int64_t{1} << 39) - 1;
  if (p > laneMax) p = laneMax;
  if (p < -laneMax - 1) p = -laneMax - 1;
  // Adding half of the divisor before the shift rounds ties upwards. With multiplier 32768 and 16
  // bits, sum 3 gives (98304 + 32768) >> 16 = 2 and sum -3 gives (-98304 + 32768) >> 16 = -1. With
  // 0 round bits the product is kept as it is.
  int64_t v = roundBits > 0 ? (p + (int64_t{1} << (roundBits - 1))) >> roundBits : p;
  v = sext40(v);
  // The high bound is tested first, so crossed bounds still give a defined byte. With lo 100 and
  // hi 50, the value 70 gives 50 and the value 20 gives 100.
  return v >= hi ? hi : (v < lo ? lo : v);
}

std::string whereWord(ptrdiff_t off, int32_t accPitch) {
  const ptrdiff_t w = off / 4;
  return "line " + std::to_string(w / accPitch) + " column " + std::to_string(w % accPitch);
}

// ---- First pass (with and without slope) ----

struct ScaleBiasCase {
  std::string name;
  bool isSigned;
  bool slope;
  int32_t width;
  int32_t height;
  // The input pitch is in bytes and the sums pitch in 32-bit words, as the model's offsets 4 x (r
  // x accPitch + x) show.
  int32_t inPitch;
  int32_t accPitch;
  int32_t bias;
  int16_t scale;
  // The slope factor and shift are only read when slope is set; the shift is taken as a signed
  // 6-bit count, as in plainSlope.
  int16_t slopeFactor;
  int16_t slopeShift;
  int32_t fillByte;  // -1: random input
};

class BnScaleBias : public ::testing::TestWithParam<ScaleBiasCase> {};

TEST_P(BnScaleBias, SumsMatchPlainLoop) {
  const ScaleBiasCase &c = GetParam();
  // The seed comes from the width and height so each run repeats. Cases of the same size draw the
  // same stream.
  std::mt19937 rng(1234u + static_cast<uint32_t>(c.width * 31 + c.height));
  // A height of 0 still allocates one line, and extra slack lies past the block so stray writes
  // land inside the guarded area.
  const size_t inBytes = static_cast<size_t>(c.inPitch) * (c.height > 0 ? c.height : 1) + 16;
  const size_t accBytes = static_cast<size_t>(c.accPitch) * 4 * (c.height > 0 ? c.height : 1) + 64;
  GuardedArea in(inBytes);
  if (c.fillByte < 0) {
    zarn_test::fillRandom(in, rng);
  } else {
    std::memset(in.data(), c.fillByte, in.size());
  }
  GuardedArea acc(accBytes);
  // Prior words of the sums block: random, so columns the first pass skips are seen by the slope pass.
  zarn_test::fillRandom(acc, rng);
  GuardedArea want = acc;

  // The first pass covers whole groups of 16 columns only: width 17 gives 16 columns, and width 15
  // gives none.
  const int32_t firstCols = 16 * (c.width / 16);
  // The slope pass covers whole groups of 8 columns. At width 24 it also slopes columns 16 to 23,
  // which still hold their random prior words; at width 9 it slopes 8 prior words.
  const int32_t slopeCols = 8 * (c.width / 8);
  for (int32_t r = 0; r < c.height; r++) {
    for (int32_t x = 0; x < firstCols; x++) {
      const int32_t px = zarn_test::pixel(in.data()[r * c.inPitch + x], c.isSigned);
      // low32 models the 32-bit wrap: byte 1 x scale 1 + bias 2147483647 becomes INT32_MIN.
      want.setWord(4 * static_cast<size_t>(r * c.accPitch + x), low32(static_cast<int64_t>(px) * c.scale + c.bias));
    }
    if (c.slope) {
      for (int32_t x = 0; x < slopeCols; x++) {
        const size_t at = 4 * static_cast<size_t>(r * c.accPitch + x);
        want.setWord(at, plainSlope(want.word(at), c.slopeFactor, c.slopeShift));
      }
    }
  }
  const GuardedArea inBefore = in;

  zema::VPTR inPtr(in.data());
  zema::VPTR accPtr(acc.data());
  // The high view starts two bytes into the sums block, so both 16-bit views of each word lie in
  // the block being written.
  zema::VPTR hiPtr(acc.data() + 2);
  // Scale, factor and shift are passed as their 16-bit patterns; for example scale -300 goes in as
  // 0xFED4.
  const auto u16 = [](int32_t v) { return static_cast<uint32_t>(v) & 0xFFFFu; };
  if (c.slope) {
    auto kernel = c.isSigned ? zema_bn_scale_bias_slope_s8 : zema_bn_scale_bias_slope_u8;
    // In this call the sums block serves both as the output and as the low view, so the slope
    // reads the words the first pass has just written.
    kernel(inPtr, accPtr, accPtr, hiPtr, u16(c.width), u16(c.height), u16(c.inPitch), u16(c.accPitch), c.bias,
           u16(c.scale), u16(c.slopeFactor), u16(c.slopeShift));
  } else {
    auto kernel = c.isSigned ? zema_bn_scale_bias_s8 : zema_bn_scale_bias_u8;
    kernel(inPtr, accPtr, u16(c.width), u16(c.height), u16(c.inPitch), u16(c.accPitch), c.bias, u16(c.scale));
  }
  EXPECT_TRUE(zarn_test::sameWords(acc, want, [&](ptrdiff_t off) { return whereWord(off, c.accPitch); }))
      << "case " << c.name;
  // The input block is compared with a copy taken before the call.
  EXPECT_TRUE(zarn_test::sameBytes(in, inBefore, [](ptrdiff_t off) { return "input byte " + std::to_string(off); }))
      << "the input block is only read; case " << c.name;
}

// Worked rows: "slope saturates a large product" has scale 0, so every sum is INT32_MIN; times
// -32768 that is 2^46, and after the shift by 8 it is 2^38, held at INT32_MAX. "slope -1 times 26"
// gives -26 >> 8 = -1.
const ScaleBiasCase kScaleBiasCases[] = {
    // name, signed, slope, width, height, inPitch, accPitch, bias, scale, factor, shift, fill
    {"block u8", false, false, 32, 32, 32, 32, 1000, 77, 0, 0, -1},
    {"block s8", true, false, 32, 32, 32, 32, -5000, -300, 0, 0, -1},
    {"width 17 leaves one column", false, false, 17, 3, 32, 32, 5, 3, 0, 0, -1},
    {"width 15 writes nothing", true, false, 15, 3, 32, 32, 5, 3, 0, 0, -1},
    {"width 16", true, false, 16, 2, 16, 16, 5, 3, 0, 0, -1},
    {"height 0 writes nothing", false, false, 32, 0, 32, 32, 5, 3, 0, 0, -1},
    {"sum wraps to 32 bits", false, false, 16, 1, 16, 16, 2147483647, 1, 0, 0, 1},
    {"scale -32768 unsigned 255", false, false, 16, 1, 16, 16, 0, -32768, 0, 0, 255},
    {"scale -32768 signed -128", true, false, 16, 1, 16, 16, 0, -32768, 0, 0, 0x80},
    {"byte 0x80 unsigned", false, false, 16, 1, 16, 16, 9, 5, 0, 0, 0x80},
    {"byte 0x80 signed", true, false, 16, 1, 16, 16, 9, 5, 0, 0, 0x80},
    {"pitches wider than the block", true, false, 48, 5, 64, 50, -7, 11, 0, 0, -1},
    {"slope factor 26 s8", true, true, 32, 32, 32, 32, -2000, 100, 26, 8, -1},
    {"slope factor 26 u8", false, true, 32, 32, 32, 32, -20000, 100, 26, 8, -1},
    {"slope factor 0", true, true, 32, 4, 32, 32, 0, 100, 0, 8, -1},
    {"slope factor 256 keeps sums", true, true, 32, 4, 32, 32, 0, 100, 256, 8, -1},
    {"slope factor -256 turns sign", true, true, 32, 4, 32, 32, -100, 1, -256, 8, -1},
    {"slope factor 128 halves toward minus infinity", true, true, 16, 2, 16, 16, -301, 1, 128, 8, 0},
    {"slope -1 times 26 stays -1", true, true, 16, 2, 16, 16, -1, 1, 26, 8, 0},
    {"slope 0xFF times 100 signed", true, true, 16, 1, 16, 16, 0, 100, 26, 8, 0xFF},
    {"slope 0xFF times 100 unsigned", false, true, 16, 1, 16, 16, 0, 100, 26, 8, 0xFF},
    {"slope saturates a large product", true, true, 16, 1, 16, 16, -2147483647 - 1, 0, -32768, 8, 0},
    {"slope width 24 rewrites columns 16 to 23", true, true, 24, 3, 32, 32, -50, 3, 77, 8, -1},
    {"slope width 9 rewrites prior words", true, true, 9, 3, 32, 32, -50, 3, 77, 8, -1},
    {"slope width 7 does nothing", true, true, 7, 3, 32, 32, -50, 3, 77, 8, -1},
    {"slope shift 1", true, true, 32, 2, 32, 32, -999, 7, 300, 1, -1},
    {"slope shift 32", true, true, 32, 2, 32, 32, -999999, 7, 300, 32, -1},
    {"slope shift 0", true, true, 32, 2, 32, 32, -999, 7, 300, 0, -1},
    {"slope shift -3 shifts left", true, true, 32, 2, 32, 32, -999, 7, 300, -3, -1},
};

INSTANTIATE_TEST_SUITE_P(Table, BnScaleBias, ::testing::ValuesIn(kScaleBiasCases), zarn_test::CaseName());

// Hand-computed sums of small cases.
TEST(BnScaleBiasValues, HandComputed) {
  struct Row {
    bool isSigned;
    uint8_t byte;
    int32_t bias;
    int16_t scale;
    int32_t want;
  };
  // 255 x -32768 = -8355840; signed 0x80 is -128, and -128 x -32768 = 4194304; 128 x 5 + 9 = 649
  // unsigned and -128 x 5 + 9 = -631 signed; 1 + 2147483647 wraps to INT32_MIN.
  const Row rows[] = {
      {false, 1, 2147483647, 1, -2147483647 - 1},
      {false, 255, 0, -32768, -8355840},
      {true, 0x80, 0, -32768, 4194304},
      {false, 0x80, 9, 5, 649},
      {true, 0x80, 9, 5, -631},
  };
  for (const Row &row : rows) {
    GuardedArea in(16);
    std::memset(in.data(), row.byte, 16);
    GuardedArea acc(64);
    zema::VPTR inPtr(in.data());
    zema::VPTR accPtr(acc.data());
    auto kernel = row.isSigned ? zema_bn_scale_bias_s8 : zema_bn_scale_bias_u8;
    kernel(inPtr, accPtr, 16u, 1u, 16u, 16u, row.bias, static_cast<uint16_t>(row.scale));
    // Every input byte is the same, so all 16 columns must hold the same sum.
    for (int x = 0; x < 16; x++) {
      EXPECT_EQ(acc.word(4 * static_cast<size_t>(x)), row.want) << "column " << x << " byte " << int(row.byte);
    }
  }
}

TEST(BnSlopeValues, HandComputed) {
  struct Row {
    int32_t sum;
    int16_t factor;
    int32_t want;
  };
  // Factor 512 doubles: -2^30 x 2 is exactly INT32_MIN and fits, while factor 1024 gives -2^32 and
  // saturates. -1073741823 x 2 = -2147483646, and -1 x 26 >> 8 floors to -1.
  const Row rows[] = {{-1, 26, -1},    {-300, 128, -150}, {-301, 128, -151}, {-100, -256, 100}, {0, 26, 0},
                      {500, -256, 500}, {-100, 0, 0},      {-2147483647 - 1, -32768, 2147483647},
                      {-2147483647 - 1, 512, -2147483647 - 1}, {-1073741824, 1024, -2147483647 - 1},
                      {-1073741824, 512, -2147483647 - 1}, {-1073741823, 512, -2147483646}};
  for (const Row &row : rows) {
    // Scale 0 makes every sum the bias.
    GuardedArea in(16);
    std::memset(in.data(), 0, 16);
    GuardedArea acc(64);
    zema::VPTR inPtr(in.data());
    zema::VPTR accPtr(acc.data());
    zema::VPTR hiPtr(acc.data() + 2);
    zema_bn_scale_bias_slope_s8(inPtr, accPtr, accPtr, hiPtr, 16u, 1u, 16u, 16u, row.sum, 0u,
                                static_cast<uint16_t>(row.factor), 8u);
    // The words at byte 0 and byte 60 are the first and last of the 16 columns.
    EXPECT_EQ(acc.word(0), row.want) << "sum " << row.sum << " factor " << row.factor;
    EXPECT_EQ(acc.word(60), row.want) << "sum " << row.sum << " factor " << row.factor;
  }
}

// ---- The slope saturates ----
//
// Sums near the int32 bounds through the slope kernels against the exact product in 128 bits, floored by the
// shift and saturated: a slope that passes the range gives INT32_MIN or INT32_MAX, never a wrapped value.
// Every input byte from -128 (or 0) upwards in turn, so a row's sums straddle the bound the case names; the
// widths take 7, 8 and 9 words around one 8-lane step and 16 and 17 around the first pass's 16-element step;
// the words the first pass does not write hold random values and are sloped as they are. With separate views
// the two 16-bit views lie in a buffer of their own (the vector unit's general path): the slope is then that of
// the word the views make, applied where the whole word is negative.

// The slope of a word as a 33-bit value, whatever its sign.
int32_t exactSlope(int64_t w, int32_t factor, int32_t shift) {
  // The word comes in as int64 because the negated view of INT32_MIN is 2^31, which int32 cannot
  // hold. The shift here is a plain right shift, which floors.
  const __int128 p = static_cast<__int128>(w) * factor;
  const __int128 v = p >> shift;
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

// Halves puts both views inside the sums block. Separate puts them in their own buffer holding the
// same word. SeparateNegated holds the negated word, so the view is positive where the sum is
// negative.
enum class Views { Halves, Separate, SeparateNegated };

struct SlopeSatCase {
  std::string name;
  bool isSigned;
  int32_t bias;
  int16_t scale;
  int16_t factor;
  int32_t width;
  Views views;
};

std::ostream &operator<<(std::ostream &os, const SlopeSatCase &c) {
  return os << c.name << " (" << (c.isSigned ? "s8" : "u8") << ", bias " << c.bias << ", scale " << c.scale
            << ", factor " << c.factor << ", width " << c.width << ")";
}

class BnSlopeSaturation : public ::testing::TestWithParam<SlopeSatCase> {};

TEST_P(BnSlopeSaturation, SlopeMatchesThe128BitProductSaturated) {
  const SlopeSatCase &c = GetParam();
  constexpr int32_t kHeight = 3, kPitch = 32, kShift = 8;
  std::mt19937 rng(99u + static_cast<uint32_t>(c.width));
  GuardedArea in(kPitch * kHeight);
  // Signed rows run -128 to -97, -96 to -65 and -64 to -33. Unsigned rows run 0 to 31, 32 to 63
  // and 64 to 95.
  for (int32_t i = 0; i < kPitch * kHeight; i++) in.data()[i] = static_cast<uint8_t>(c.isSigned ? 128 + i : i);
  GuardedArea acc(4 * kPitch * kHeight);
  zarn_test::fillRandom(acc, rng);
  // The view buffer is two bytes longer than the words, so a view starting two bytes in still
  // spans every word.
  GuardedArea views(4 * kPitch * kHeight + 2);
  zarn_test::fillRandom(views, rng);

  GuardedArea want = acc;
  const int32_t firstCols = 16 * (c.width / 16);
  const int32_t slopeCols = 8 * (c.width / 8);
  int saturated = 0;
  for (int32_t r = 0; r < kHeight; r++) {
    for (int32_t x = 0; x < slopeCols; x++) {
      const size_t at = 4 * static_cast<size_t>(r * kPitch + x);
      int32_t w = want.word(at);
      // Columns past the first pass's multiple of 16 keep their random prior word, and the slope
      // works on that word.
      if (x < firstCols) {
        w = low32(static_cast<int64_t>(zarn_test::pixel(in.data()[r * kPitch + x], c.isSigned)) * c.scale + c.bias);
      }
      // The word the views make: the whole word itself, or (negated) a word of the other sign.
      const int64_t viewWord = c.views == Views::SeparateNegated ? -static_cast<int64_t>(w) : w;
      if (c.views != Views::Halves) {
        views.setWord(at, static_cast<int32_t>(viewWord));
      }
      // The sign test uses the sum while the value comes from the view word. With a negated view,
      // sum -16777729 and factor 32767 give 16777729 x 32767 >> 8, which is above INT32_MAX, so
      // the result is INT32_MAX.
      const int32_t value = w < 0 ? exactSlope(viewWord, c.factor, kShift) : w;
      // The count only appears in the failure message.
      saturated += (w < 0 && (value == INT32_MIN || value == INT32_MAX)) ? 1 : 0;
      want.setWord(at, value);
    }
  }
  const GuardedArea viewsBefore = views;

  zema::VPTR inPtr(in.data());
  zema::VPTR accPtr(acc.data());
  zema::VPTR loPtr(c.views == Views::Halves ? acc.data() : views.data());
  zema::VPTR hiPtr(c.views == Views::Halves ? acc.data() + 2 : views.data() + 2);
  auto kernel = c.isSigned ? zema_bn_scale_bias_slope_s8 : zema_bn_scale_bias_slope_u8;
  kernel(inPtr, accPtr, loPtr, hiPtr, static_cast<uint32_t>(c.width), kHeight, kPitch, kPitch, c.bias,
         static_cast<uint16_t>(c.scale), static_cast<uint16_t>(c.factor), kShift);
  EXPECT_TRUE(zarn_test::sameWords(acc, want, [&](ptrdiff_t off) { return whereWord(off, kPitch); }))
      << "case " << c.name << " (" << saturated << " saturated words expected)";
  EXPECT_TRUE(zarn_test::sameBytes(views, viewsBefore,
                                   [](ptrdiff_t off) { return "view byte " + std::to_string(off); }))
      << "the views are only read; case " << c.name;
}

// The bounds of factor 32767: -16777728 x 32767 >> 8 = -2147483646 fits, -16777729 passes; of factor -32768:
// -16777215 x -32768 >> 8 = 2147483520 fits, -16777216 gives 2^31 and passes.
const SlopeSatCase kSlopeSatCases[] = {
    // name, signed, bias, scale, factor, width, views
    {"sums near -2^30 times 4", false, -(1 << 30), 1, 1024, 32, Views::Halves},
    {"sums near -2^30 times 4 signed", true, -(1 << 30), 1, 1024, 32, Views::Halves},
    {"sums at INT32_MIN times -128", true, INT32_MIN + 128, 1, -32768, 32, Views::Halves},
    {"bound of factor 32767", true, -16777728, 1, 32767, 32, Views::Halves},
    {"bound of factor 32767, 8 lanes", true, -16777728, 1, 32767, 8, Views::Halves},
    {"bound of factor -32768", true, -16777216, 1, -32768, 32, Views::Halves},
    {"factor 256 keeps INT32_MIN", true, INT32_MIN + 128, 1, 256, 32, Views::Halves},
    {"factor 257 passes below INT32_MIN", true, INT32_MIN + 128, 1, 257, 32, Views::Halves},
    {"factor -256 keeps INT32_MIN + 1 at INT32_MAX", true, INT32_MIN + 129, 1, -256, 32, Views::Halves},
    {"sums up to INT32_MAX stay", true, INT32_MAX - 127, 1, -32768, 32, Views::Halves},
    {"large scale both signs", true, -(1 << 22), 32767, 32767, 32, Views::Halves},
    {"7 lanes", true, -(1 << 30), 1, 1024, 7, Views::Halves},
    {"8 lanes", true, -(1 << 30), 1, -1024, 8, Views::Halves},
    {"9 lanes", true, -(1 << 30), 1, 1024, 9, Views::Halves},
    {"16 lanes", false, -16777216, 1, -32768, 16, Views::Halves},
    {"17 lanes", false, -16777216, 1, -32768, 17, Views::Halves},
    {"24 lanes rewrite random words", true, -16777728, 1, 32767, 24, Views::Halves},
    {"separate views, bound of factor 32767", true, -16777728, 1, 32767, 32, Views::Separate},
    {"separate views, factor -32768", true, INT32_MIN + 128, 1, -32768, 9, Views::Separate},
    {"separate views of positive words, factor 32767", true, -16777728, 1, 32767, 32, Views::SeparateNegated},
    {"separate views of positive words, factor -32768", true, -16777216, 1, -32768, 16, Views::SeparateNegated},
};

// Factor 256 is x1, so INT32_MIN stays. Factor 257 pushes sums near INT32_MIN below it, to
// INT32_MIN. Factor -256 negates, so INT32_MIN + 1 becomes INT32_MAX.
INSTANTIATE_TEST_SUITE_P(Table, BnSlopeSaturation, ::testing::ValuesIn(kSlopeSatCases), zarn_test::CaseName());

// ---- Requantisation ----

struct RequantCase {
  std::string name;
  bool isSigned;
  int32_t width;
  int32_t height;
  int32_t accPitch;
  int32_t outPitch;
  int32_t roundBits;
  // The multiplier is an unsigned 16-bit value applied before the rounding shift.
  uint16_t multiplier;
  // The sums repeat cyclically over every word of the pitch, padding columns included.
  std::vector<int32_t> sums;  // repeated over the block; empty: random sums spread by `spread` bits
  int32_t spread;
  bool ownBounds = false;  // false: the bounds of the output type
  int32_t low = 0;
  int32_t high = 0;
};

class BnRequant : public ::testing::TestWithParam<RequantCase> {};

TEST_P(BnRequant, BytesAndStatisticsMatchPlainLoop) {
  const RequantCase &c = GetParam();
  // Unless the case names its own bounds, they are those of the output byte: -128 to 127 or 0 to
  // 255.
  const int32_t lo = c.ownBounds ? c.low : (c.isSigned ? -128 : 0);
  const int32_t hi = c.ownBounds ? c.high : (c.isSigned ? 127 : 255);
  std::mt19937 rng(99u + static_cast<uint32_t>(c.width * 7 + c.height));
  const int32_t rows = c.height > 0 ? c.height : 1;
  GuardedArea acc(static_cast<size_t>(c.accPitch) * 4 * rows);
  GuardedArea out(static_cast<size_t>(c.outPitch) * rows);
  GuardedArea stats(64);
  // Random output bytes show any byte written past the columns the kernel covers.
  zarn_test::fillRandom(out, rng);
  size_t k = 0;
  for (int32_t w = 0; w < c.accPitch * rows; w++) {
    int32_t v;
    if (c.sums.empty()) {
      // An arithmetic shift of a random word keeps spread signed bits: spread 8 gives -128 to 127,
      // and spread 32 gives the whole int32 range.
      v = static_cast<int32_t>(rng()) >> (32 - c.spread);
    } else {
      v = c.sums[k++ % c.sums.size()];
    }
    acc.setWord(4 * static_cast<size_t>(w), v);
  }
  // The channel routine's start values, then a few earlier extremes in the unsigned member's accumulation.
  for (int i = 0; i < 8; i++) {
    // The statistics block holds eight minimum words and then eight maximum words, one per lane.
    // Lane 3's minimum starts at -77777 and lane 5's maximum at 88888.
    stats.setWord(4 * static_cast<size_t>(i), i == 3 ? -77777 : -1);
    stats.setWord(32 + 4 * static_cast<size_t>(i), i == 5 ? 88888 : 0);
  }

  GuardedArea wantOut = out;
  GuardedArea wantStats = stats;
  int64_t laneMin[8], laneMax[8];
  for (int i = 0; i < 8; i++) {
    // The signed model ignores the prior statistics: lane minima start above any int32 and maxima
    // at 0, so all-negative sums leave maxima at 0.
    laneMin[i] = c.isSigned ? 4294967295LL : stats.word(4 * static_cast<size_t>(i));
    laneMax[i] = c.isSigned ? 0 : stats.word(32 + 4 * static_cast<size_t>(i));
  }
  // Only whole groups of 8 columns are requantised: width 12 gives 8 and width 7 gives none.
  const int32_t cols = 8 * (c.width / 8);
  for (int32_t r = 0; r < c.height; r++) {
    for (int32_t x = 0; x < cols; x++) {
      const int32_t s = acc.word(4 * static_cast<size_t>(r * c.accPitch + x));
      wantOut.data()[r * c.outPitch + x] = zarn_test::lowByte(plainRequant(s, c.multiplier, c.roundBits, lo, hi));
      // Column x feeds lane x mod 8, so columns 2 and 10 share lane 2.
      laneMin[x % 8] = s < laneMin[x % 8] ? s : laneMin[x % 8];
      laneMax[x % 8] = s > laneMax[x % 8] ? s : laneMax[x % 8];
    }
  }
  // In the signed model the sums block's first eight words take the lane minima and the next eight
  // the lane maxima, so those words are expected to change.
  GuardedArea wantAcc = acc;
  if (c.isSigned) {
    int64_t blockMin = 4294967295LL, blockMax = 0;
    for (int i = 0; i < 8; i++) {
      // A lane that saw no sums keeps its start value 4294967295, which low32 turns into -1; with
      // height 0 the words become -1 and 0.
      wantAcc.setWord(4 * static_cast<size_t>(i), low32(laneMin[i]));
      wantAcc.setWord(32 + 4 * static_cast<size_t>(i), low32(laneMax[i]));
      // The reduction reloads the words as signed 32-bit values.
      blockMin = low32(laneMin[i]) < blockMin ? low32(laneMin[i]) : blockMin;
      blockMax = low32(laneMax[i]) > blockMax ? low32(laneMax[i]) : blockMax;
    }
    // Every lane of the signed statistics gets the block's single minimum and maximum.
    for (int i = 0; i < 8; i++) {
      wantStats.setWord(4 * static_cast<size_t>(i), low32(blockMin));
      wantStats.setWord(32 + 4 * static_cast<size_t>(i), low32(blockMax));
    }
  } else {
    // The unsigned model carries each lane's extremes in the statistics block from one call to the
    // next and leaves the sums block alone.
    for (int i = 0; i < 8; i++) {
      wantStats.setWord(4 * static_cast<size_t>(i), low32(laneMin[i]));
      wantStats.setWord(32 + 4 * static_cast<size_t>(i), low32(laneMax[i]));
    }
  }

  zema::VPTR accPtr(acc.data());
  zema::VPTR hiPtr(acc.data() + 2);
  zema::VPTR outPtr(out.data());
  zema::VPTR statsPtr(stats.data());
  auto kernel = c.isSigned ? zema_bn_requant_s8 : zema_bn_requant_u8;
  // Here height comes before width, and the bounds go in as 16-bit patterns, so -128 becomes
  // 0xFF80.
  kernel(accPtr, accPtr, hiPtr, outPtr, statsPtr, static_cast<uint32_t>(c.height), static_cast<uint32_t>(c.width),
         static_cast<uint32_t>(c.accPitch), static_cast<uint32_t>(c.outPitch), static_cast<uint32_t>(c.roundBits),
         static_cast<uint32_t>(lo) & 0xFFFFu, static_cast<uint32_t>(hi) & 0xFFFFu, c.multiplier);

  EXPECT_TRUE(zarn_test::sameBytes(out, wantOut, [&](ptrdiff_t off) {
    return "line " + std::to_string(off / c.outPitch) + " column " + std::to_string(off % c.outPitch);
  })) << "case " << c.name;
  EXPECT_TRUE(zarn_test::sameWords(stats, wantStats, [](ptrdiff_t off) {
    return (off < 32 ? "minimum lane " : "maximum lane ") + std::to_string((off % 32) / 4);
  })) << "case " << c.name;
  EXPECT_TRUE(zarn_test::sameWords(acc, wantAcc, [&](ptrdiff_t off) { return whereWord(off, c.accPitch); }))
      << "case " << c.name;
}

// Multiplier 32768 with 16 round bits halves the sum, so odd sums are ties: 3 gives 1.5 and then
// 2, while -3 gives -1.5 and then -1.
const RequantCase kRequantCases[] = {
    // name, signed, width, height, accPitch, outPitch, roundBits, multiplier, sums, spread
    {"ties round upwards u8", false, 8, 1, 8, 8, 16, 32768, {3, 1, -3, 0, 5, -1, 7, 2}, 0},
    {"ties round upwards s8", true, 8, 1, 8, 8, 16, 32768, {3, 1, -3, 0, 5, -1, 7, 2}, 0},
    {"saturation at both bounds u8", false, 16, 2, 16, 16, 16, 65280, {-1000, 300, 255, 256, -1, 0}, 0},
    {"saturation at both bounds s8", true, 16, 2, 16, 16, 16, 65024, {-1000, 300, -129, 128, 127, -128}, 0},
    {"products past the lane saturate u8", false, 8, 1, 8, 8, 16, 32768,
     {16777216, -16777216, 2147483647, -2147483647 - 1, 16777215, -16777215, 1, -1}, 0},
    {"products past the lane saturate s8", true, 8, 1, 8, 8, 16, 32768,
     {16777216, -16777216, 2147483647, -2147483647 - 1, 16777215, -16777215, 1, -1}, 0},
    {"multiplier 65535 shift 24 random u8", false, 32, 32, 32, 32, 24, 65535, {}, 32},
    {"multiplier 65535 shift 24 random s8", true, 32, 32, 32, 32, 24, 65535, {}, 32},
    {"round bits 8 past the lane u8", false, 32, 4, 32, 32, 8, 65535, {}, 32},
    {"round bits 8 past the lane s8", true, 32, 4, 32, 32, 8, 65535, {}, 32},
    {"round bits 7 past the lane u8", false, 32, 4, 32, 32, 7, 65535, {}, 32},
    {"round bits 7 past the lane s8", true, 32, 4, 32, 32, 7, 65535, {}, 32},
    {"round bits 8 lane maximum", true, 8, 1, 8, 8, 8, 65535,
     {8388735, -8388736, 8388607, -8388608, 2147483647, -2147483647 - 1, 0, -1}, 0},
    {"typical block u8", false, 32, 32, 32, 32, 16, 1234, {}, 22},
    {"typical block s8", true, 32, 32, 32, 32, 16, 1234, {}, 22},
    {"round bits 0", true, 16, 2, 16, 16, 0, 3, {}, 8},
    {"multiplier 0", false, 16, 2, 16, 16, 16, 0, {}, 31},
    {"width 12 leaves 4 columns", false, 12, 3, 16, 16, 16, 999, {}, 20},
    {"width 12 leaves 4 columns s8", true, 12, 3, 16, 16, 16, 999, {}, 20},
    {"width 7 writes nothing u8", false, 7, 3, 16, 16, 16, 999, {}, 20},
    {"width 7 writes nothing s8", true, 7, 3, 16, 16, 16, 999, {}, 20},
    {"height 0 u8", false, 32, 0, 32, 32, 16, 999, {}, 20},
    {"height 0 s8", true, 32, 0, 32, 32, 16, 999, {}, 20},
    {"all negative s8 gives maxima 0", true, 16, 2, 16, 16, 16, 999, {-5, -9, -1, -100000}, 0},
    {"pitches wider than the block", true, 24, 5, 40, 33, 16, 4321, {}, 24},
    // Shifts and bounds around the product's hold at the 40-bit lane bounds (held or not, the same bytes), the
    // largest shifts and unordered bounds.
    {"shift 25 int16 bounds held s8", true, 16, 3, 16, 16, 25, 65535,
     {2147483647, -2147483647 - 1, 8388607, -8388608, 1 << 30, -(1 << 30), 0, -1}, 0, true, -32768, 32767},
    {"shift 24 int16 bounds s8", true, 16, 3, 16, 16, 24, 65535, {}, 32, true, -32768, 32767},
    {"shift 31 int16 bounds u8", false, 16, 3, 16, 16, 31, 65535,
     {2147483647, -2147483647 - 1, 16777216, -16777216, 1, -1, 0, 65536}, 0, true, -32768, 32767},
    {"shift 39 u8", false, 16, 2, 16, 16, 39, 65535,
     {2147483647, -2147483647 - 1, 16777216, -16777216, 1, -1, 0, 8388608}, 0, true, -2, 2},
    {"shift 40 s8", true, 16, 2, 16, 16, 40, 65535, {2147483647, -2147483647 - 1, 1, -1}, 0},
    {"shift 63 u8", false, 16, 2, 16, 16, 63, 65535, {2147483647, -2147483647 - 1, 1, -1}, 0},
    {"shift 1 bounds crossed", true, 16, 2, 16, 16, 1, 3, {}, 10, true, 100, 50},
    {"shift 2 tiny bounds", false, 16, 2, 16, 16, 2, 5, {}, 12, true, -3, 3},
    {"shift 16 multiplier 1 extremes", true, 8, 1, 8, 8, 16, 1,
     {2147483647, -2147483647 - 1, 32768, -32768, 32767, -32769, 98304, -98305}, 0},
    // Lines of 7, 8, 9, 15, 16 and 17 steps of 8 sums (odd widths leave their last columns), ties and both bounds.
    {"7 steps, width 61 u8", false, 61, 3, 64, 64, 16, 30000, {}, 21},
    {"8 steps s8", true, 64, 2, 64, 72, 16, 40000, {}, 20},
    {"9 steps, width 79 s8", true, 79, 2, 80, 80, 12, 3000, {}, 20},
    {"15 steps, width 127 u8", false, 127, 2, 128, 128, 16, 65280, {}, 22},
    {"16 steps held u8", false, 128, 2, 128, 128, 7, 65535, {}, 32},
    {"17 steps, width 143 ties s8", true, 143, 2, 144, 144, 1, 1, {}, 9},
};

INSTANTIATE_TEST_SUITE_P(Table, BnRequant, ::testing::ValuesIn(kRequantCases), zarn_test::CaseName());

// Hand-computed bytes of rounding cases (shift 16, multiplier 32768: halves).
TEST(BnRequantValues, HandComputed) {
  struct Row {
    bool isSigned;
    int32_t sum;
    int32_t want;
  };
  // Sum 16777216 x 32768 = 2^39, held at 2^39 - 1 and shifted to 2^23, which saturates to 127 or
  // 255. 600 halves to 300, giving 255; -300 halves to -150, giving -128.
  const Row rows[] = {{true, 3, 2},         {true, 1, 1},         {true, -3, -1},        {false, -3, 0},
                      {false, 3, 2},        {true, 16777216, 127}, {false, 16777216, 255}, {true, -16777216, -128},
                      {false, 600, 255},    {true, -300, -128}};
  for (const Row &row : rows) {
    GuardedArea acc(32);
    // All eight words hold the same sum, so one group of 8 is written and byte 0 stands for it.
    for (int i = 0; i < 8; i++) acc.setWord(4 * static_cast<size_t>(i), row.sum);
    GuardedArea out(8);
    GuardedArea stats(64);
    zema::VPTR accPtr(acc.data());
    zema::VPTR hiPtr(acc.data() + 2);
    zema::VPTR outPtr(out.data());
    zema::VPTR statsPtr(stats.data());
    if (row.isSigned) {
      // 0xFF80 is the 16-bit pattern of -128.
      zema_bn_requant_s8(accPtr, accPtr, hiPtr, outPtr, statsPtr, 1u, 8u, 8u, 8u, 16u, 0xFF80u, 127u, 32768u);
      EXPECT_EQ(static_cast<int8_t>(out.data()[0]), row.want) << "sum " << row.sum;
    } else {
      zema_bn_requant_u8(accPtr, accPtr, hiPtr, outPtr, statsPtr, 1u, 8u, 8u, 8u, 16u, 0u, 255u, 32768u);
      EXPECT_EQ(out.data()[0], row.want) << "sum " << row.sum;
    }
  }
}

// Two blocks through the unsigned member accumulate per lane from the channel routine's start values.
TEST(BnRequantStatistics, UnsignedAccumulatesOverBlocks) {
  GuardedArea stats(64);
  for (int i = 0; i < 8; i++) {
    stats.setWord(4 * static_cast<size_t>(i), -1);
    stats.setWord(32 + 4 * static_cast<size_t>(i), 0);
  }
  GuardedArea acc(4 * 16);
  GuardedArea out(16);
  zema::VPTR accPtr(acc.data());
  zema::VPTR hiPtr(acc.data() + 2);
  zema::VPTR outPtr(out.data());
  zema::VPTR statsPtr(stats.data());
  for (int i = 0; i < 16; i++) acc.setWord(4 * static_cast<size_t>(i), i == 2 ? -50 : (i == 11 ? 700 : 5));
  zema_bn_requant_u8(accPtr, accPtr, hiPtr, outPtr, statsPtr, 1u, 16u, 16u, 16u, 16u, 0u, 255u, 100u);
  for (int i = 0; i < 16; i++) acc.setWord(4 * static_cast<size_t>(i), i == 10 ? -60 : (i == 5 ? 900 : 6));
  zema_bn_requant_u8(accPtr, accPtr, hiPtr, outPtr, statsPtr, 1u, 16u, 16u, 16u, 16u, 0u, 255u, 100u);
  // Lanes 2, 3 and 5 each take two columns per block. Lane 2 sees -50, then -60, so its minimum is
  // -60. Lane 3 keeps 700 and lane 5 takes 900. The other minima stay at the start value -1
  // because every other sum is above it.
  const int32_t wantMin[8] = {-1, -1, -60, -1, -1, -1, -1, -1};
  const int32_t wantMax[8] = {6, 6, 6, 700, 6, 900, 6, 6};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(stats.word(4 * static_cast<size_t>(i)), wantMin[i]) << "minimum lane " << i;
    EXPECT_EQ(stats.word(32 + 4 * static_cast<size_t>(i)), wantMax[i]) << "maximum lane " << i;
  }
}

}  // namespace
