// The batch-normalisation first pass's forms (plain, SSE2, and the SSE2 one-pass form of the slope members)
// against plain 64-bit computations written here, over the wrap corners of the sums, factors and shift counts;
// the words around the block untouched.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernel_test_support.h"
#include "zema_batchnorm_steps.h"

using zarn_test::GuardedArea;

namespace {

namespace bn = zema::bn_steps;

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// The slope of one word: a negative word's exact product with the factor (128-bit), shifted by the signed
// 6-bit count -shift (arithmetic right for a negative count, left otherwise), saturated to the int32 range;
// other words stay.
int32_t modelSlope(int32_t w, int32_t factor, int32_t shift) {
  if (w >= 0) return w;
  const __int128 p = static_cast<__int128>(w) * factor;
  int64_t n = (-static_cast<int64_t>(shift)) & 0x3F;
  if (n >= 32) n -= 64;
  const __int128 v = n >= 0 ? p * (static_cast<__int128>(1) << n) : (p >> -n);
  return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
}

int32_t modelSum(uint8_t byte, bool isSigned, int32_t scale, int32_t bias) {
  return low32(static_cast<int64_t>(zarn_test::pixel(byte, isSigned)) * scale + bias);
}

std::string whereWord(ptrdiff_t off, uint32_t accPitch) {
  const ptrdiff_t w = off / 4;
  if (accPitch == 0) return "word " + std::to_string(w);
  return "line " + std::to_string(w / accPitch) + " column " + std::to_string(w % accPitch);
}

// Sums at the corners of the product's halves and of the 32-bit range.
const int32_t kCornerWords[] = {
    INT32_MIN, INT32_MIN + 1, -2147450880, -1073741824, -16777217, -16777216, -65537, -65536, -65535,
    -40000,    -32769,        -32768,      -32767,      -257,      -256,      -255,   -2,     -1,
    0,         1,             32767,       32768,       65535,     65536,     INT32_MAX - 1, INT32_MAX,
    -(1 << 23) - 0x8000, -0x12345678, -0x7FFF8000, -0x7FFF0001,
};

// ---- The slope of whole rows of words ----

enum class SlopeForm { Plain, Sse2 };

const char *slopeFormName(SlopeForm f) { return f == SlopeForm::Plain ? "plain" : "SSE2"; }

using SlopeBlockFn = void (*)(uint8_t *, uint32_t, uint32_t, uint32_t, const bn::SLOPE &);

SlopeBlockFn slopeBlock(SlopeForm f) {
#if defined(__SSE2__)
  if (f == SlopeForm::Sse2) return bn::slope_block_sse2;
#endif
  if (f == SlopeForm::Sse2) return nullptr;
  return bn::slope_block_plain;
}

struct SlopeCase {
  std::string name;
  int32_t factor;
  int32_t shift;  // the kernels' slopeShift: the count is its negation, as a signed 6-bit value
};

std::ostream &operator<<(std::ostream &os, const SlopeCase &c) {
  return os << c.name << " (factor " << c.factor << ", shift " << c.shift << ")";
}

class SlopeBlockTest : public ::testing::TestWithParam<std::tuple<SlopeCase, SlopeForm>> {};

TEST_P(SlopeBlockTest, WordsMatchThe64BitProduct) {
  const SlopeCase &c = std::get<0>(GetParam());
  const SlopeForm form = std::get<1>(GetParam());
  const SlopeBlockFn fn = slopeBlock(form);
  if (fn == nullptr) GTEST_SKIP() << "no SSE2 on this target";
  // Rows 41 words apart, the first 32 words of each sloped, the others kept.
  constexpr uint32_t kSloped = 32, kPitch = 41, kRows = 4;
  GuardedArea acc(4 * kPitch * kRows);
  std::mt19937 rng(static_cast<uint32_t>(c.factor * 7 + c.shift));
  size_t corner = 0;
  for (uint32_t w = 0; w < kPitch * kRows; w++) {
    // Every corner word in every lane position over the rows, random words between.
    const bool takeCorner = (w % 3) != 2;
    const int32_t v = takeCorner ? kCornerWords[corner++ % (sizeof(kCornerWords) / sizeof(kCornerWords[0]))]
                                 : static_cast<int32_t>(rng());
    acc.setWord(4 * w, v);
  }
  GuardedArea want = acc;
  for (uint32_t r = 0; r < kRows; r++) {
    for (uint32_t x = 0; x < kSloped; x++) {
      const size_t at = 4 * (r * kPitch + x);
      want.setWord(at, modelSlope(want.word(at), c.factor, c.shift));
    }
  }
  fn(acc.data(), kSloped, kRows, kPitch, bn::slope_of(c.factor, c.shift));
  EXPECT_TRUE(zarn_test::sameWords(acc, want, [&](ptrdiff_t off) { return whereWord(off, kPitch); }))
      << c << ", " << slopeFormName(form) << " form";
}

const SlopeCase kSlopeCases[] = {
    // name, factor, shift
    {"right 8 factor 26", 26, 8},
    {"right 8 factor -32768", -32768, 8},
    {"right 8 factor 32767", 32767, 8},
    {"right 1 factor -32768", -32768, 1},
    {"right 1 factor 32767", 32767, 1},
    {"right 7 factor -1", -1, 7},
    {"right 9 factor -32768", -32768, 9},
    {"right 9 factor 32767", 32767, 9},
    {"right 12 factor -300", -300, 12},
    {"right 15 factor 32767", 32767, 15},
    {"right 16 factor -32768", -32768, 16},
    {"right 17 factor 32767", 32767, 17},
    {"right 24 factor -32768", -32768, 24},
    {"right 31 factor 32767", 32767, 31},
    {"right 31 factor -32768", -32768, 31},
    {"right 32 factor -32768", -32768, 32},
    {"right 32 factor 1", 1, 32},
    {"left 0 factor 32767", 32767, 0},
    {"left 0 factor -32768", -32768, 0},
    {"left 1 factor -32768", -32768, -1},
    {"left 8 factor 77", 77, -8},
    {"left 31 factor 32767", 32767, -31},
    {"left 31 from shift 33", -32768, 33},
    {"right 8 from shift 72", 26, 72},
    {"right 32 from shift -32", -5, -32},
    {"left 0 from shift -32768", 32767, -32768},
    {"left 1 from shift 32767", -32768, 32767},
    {"right 9 from shift -55", 1000, -55},
    {"factor 0", 0, 8},
    {"factor 1 right 0", 1, 0},
    {"factor -1 right 16", -1, 16},
};

std::string testName(std::string n, const char *form, size_t index) {
  for (char &ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n + "_" + form + "_" + std::to_string(index);
}

INSTANTIATE_TEST_SUITE_P(Table, SlopeBlockTest,
                         ::testing::Combine(::testing::ValuesIn(kSlopeCases),
                                            ::testing::Values(SlopeForm::Plain, SlopeForm::Sse2)),
                         [](const ::testing::TestParamInfo<std::tuple<SlopeCase, SlopeForm>> &info) {
                           return testName(std::get<0>(info.param).name, slopeFormName(std::get<1>(info.param)),
                                           info.index);
                         });

// Hand-computed slopes: -300 x 128 >> 8 = -150; -301 x 128 >> 8 = -150.5 -> -151; INT32_MIN x -32768 >> 8 =
// 2^38, saturated to INT32_MAX; -1 x 32767 >> 32 = -1; -65536 x 32767 << 31, saturated to INT32_MIN;
// -3 x 3 << 1 = -18; INT32_MIN x -32767 >> 9 = 32767 x 2^22, saturated to INT32_MAX; -2^23 x 256 >> 8 = -2^23
// (the largest factor's own value); -8388609 x 256 >> 8 still fits; INT32_MIN x 256 >> 8 = INT32_MIN exactly;
// INT32_MIN x 257 >> 8 is just below it.
TEST(BnSlopeSteps, HandComputed) {
  struct Row {
    int32_t word, factor, shift, want;
  };
  const Row rows[] = {{-300, 128, 8, -150},       {-301, 128, 8, -151},       {INT32_MIN, -32768, 8, INT32_MAX},
                      {-1, 32767, 32, -1},        {-65536, 32767, -31, INT32_MIN}, {-3, 3, -1, -18},
                      {INT32_MIN, -32767, 9, INT32_MAX}, {5, -32768, 8, 5},  {-(1 << 23), 256, 8, -(1 << 23)},
                      {INT32_MIN, 256, 8, INT32_MIN}, {INT32_MIN, 257, 8, INT32_MIN},
                      {INT32_MIN + 1, -256, 8, INT32_MAX}, {-16777216, 32767, 8, -2147418112},
                      {-16777217, 32767, 8, -2147418240}};
  for (const Row &row : rows) {
    for (SlopeForm form : {SlopeForm::Plain, SlopeForm::Sse2}) {
      const SlopeBlockFn fn = slopeBlock(form);
      if (fn == nullptr) continue;
      GuardedArea acc(32);
      for (int i = 0; i < 8; i++) acc.setWord(4 * static_cast<size_t>(i), row.word);
      fn(acc.data(), 8, 1, 8, bn::slope_of(row.factor, row.shift));
      for (int i = 0; i < 8; i++) {
        EXPECT_EQ(acc.word(4 * static_cast<size_t>(i)), row.want)
            << "word " << row.word << " factor " << row.factor << " shift " << row.shift << ", "
            << slopeFormName(form) << " form, column " << i;
      }
    }
  }
}

// The bounds each call works out: the lowest negative word and the highest positive word whose slope (the exact
// product, 128-bit) fits the int32 range, for every factor and every count, checked on the bound and one past it.
TEST(BnSlopeSteps, BoundsOfEveryFactorAndCount) {
  const auto fits = [](int64_t w, int32_t factor, int32_t shift) {
    const __int128 p = static_cast<__int128>(w) * factor;
    int64_t n = (-static_cast<int64_t>(shift)) & 0x3F;
    if (n >= 32) n -= 64;
    const __int128 v = n >= 0 ? p * (static_cast<__int128>(1) << n) : (p >> -n);
    return v >= INT32_MIN && v <= INT32_MAX;
  };
  int wrong = 0;
  for (int32_t factor = -32768; factor <= 32767; factor++) {
    for (int32_t shift = -31; shift <= 32; shift++) {
      const bn::SLOPE s = bn::slope_of(factor, shift);
      const int32_t highest = bn::slope_highest(s.factor, s.kind, s.left, s.right);
      const bool lowRight =
          fits(s.lowest, factor, shift) && (s.lowest == INT32_MIN || !fits(int64_t{s.lowest} - 1, factor, shift));
      const bool highRight =
          fits(highest, factor, shift) && (highest == INT32_MAX || !fits(int64_t{highest} + 1, factor, shift));
      const bool right = lowRight && highRight && s.saturated == (factor < 0 ? INT32_MAX : INT32_MIN);
      if (!right && ++wrong <= 10) {
        ADD_FAILURE() << "factor " << factor << " shift " << shift << ": lowest " << s.lowest << ", highest "
                      << highest;
      }
    }
  }
  EXPECT_EQ(wrong, 0);
}

// ---- The first pass over a block: scale and bias, with and without the slope ----

enum class PassForm { Plain, Sse2, Sse2OnePass, Sse2OnePass32, Kernels };

const char *passFormName(PassForm f) {
  switch (f) {
  case PassForm::Plain: return "plain";
  case PassForm::Sse2: return "SSE2";
  case PassForm::Sse2OnePass: return "SSE2_one_pass";
  case PassForm::Sse2OnePass32: return "SSE2_one_pass_32_bit";
  case PassForm::Kernels: return "kernels";
  }
  return "?";
}

struct PassCase {
  std::string name;
  bool isSigned;
  bool slope;
  uint32_t width;
  uint32_t height;
  uint32_t inPitch;
  uint32_t accPitch;
  int32_t bias;
  int32_t scale;
  int32_t factor;
  int32_t shift;
  int64_t inAt;  // where the input lies, in bytes from the sums block; INT64_MIN: a separate area
};

std::ostream &operator<<(std::ostream &os, const PassCase &c) {
  return os << c.name << " (" << (c.isSigned ? "s8" : "u8") << (c.slope ? " slope" : "") << ", width " << c.width
            << ", height " << c.height << ", pitches " << c.inPitch << "/" << c.accPitch << ", bias " << c.bias
            << ", scale " << c.scale << ", factor " << c.factor << ", shift " << c.shift << ")";
}

constexpr int64_t kSeparate = INT64_MIN;

class FirstPassTest : public ::testing::TestWithParam<std::tuple<PassCase, PassForm>> {};

TEST_P(FirstPassTest, WordsMatchThePlainPasses) {
  const PassCase &c = std::get<0>(GetParam());
  const PassForm form = std::get<1>(GetParam());
#if !defined(__SSE2__)
  if (form != PassForm::Plain && form != PassForm::Kernels) GTEST_SKIP() << "no SSE2 on this target";
#endif
  const uint32_t n16 = c.width & ~15u, n8 = c.width & ~7u;
  const uint32_t rows = c.height > 0 ? c.height : 1;
  // One area holds the sums block at `base` and, where the case says so, the input around it.
  const size_t accBytes = 4 * (static_cast<size_t>(c.accPitch) * (rows - 1) + n8 + 8);
  const size_t inBytes = static_cast<size_t>(c.inPitch) * (rows - 1) + n16 + 16;
  const size_t base = c.inAt == kSeparate || c.inAt >= 0 ? 0 : static_cast<size_t>(-c.inAt);
  GuardedArea area(base + accBytes + (c.inAt == kSeparate ? 0 : inBytes));
  GuardedArea separate(c.inAt == kSeparate ? inBytes : 1);
  std::mt19937 rng(c.width * 131u + c.height * 7u + static_cast<uint32_t>(c.bias));
  zarn_test::fillRandom(area, rng);
  zarn_test::fillRandom(separate, rng);
  // A few input bytes at their extremes.
  uint8_t *in = c.inAt == kSeparate ? separate.data() : area.data() + base + c.inAt;
  uint8_t *acc = area.data() + base;
  for (size_t i = 0; i < inBytes; i += 5) in[i] = (i / 5) % 2 == 0 ? 0x80 : 0x7F;
  for (size_t i = 2; i < inBytes; i += 7) in[i] = (i / 7) % 2 == 0 ? 0x00 : 0xFF;

  // The plain passes in their order: every row's scale and bias, then every row's slope, on the area itself.
  GuardedArea wantArea = area;
  GuardedArea wantSeparate = separate;
  {
    uint8_t *wIn = c.inAt == kSeparate ? wantSeparate.data() : wantArea.data() + base + c.inAt;
    const size_t accOff = base;
    for (uint32_t r = 0; r < c.height; r++) {
      for (uint32_t x = 0; x < n16; x++) {
        wantArea.setWord(accOff + 4 * (static_cast<size_t>(r) * c.accPitch + x),
                         modelSum(wIn[static_cast<size_t>(r) * c.inPitch + x], c.isSigned, c.scale, c.bias));
      }
    }
    for (uint32_t r = 0; c.slope && r < c.height; r++) {
      for (uint32_t x = 0; x < n8; x++) {
        const size_t at = accOff + 4 * (static_cast<size_t>(r) * c.accPitch + x);
        wantArea.setWord(at, modelSlope(wantArea.word(at), c.factor, c.shift));
      }
    }
  }

  const bn::SLOPE s = bn::slope_of(c.factor, c.shift);
  switch (form) {
  case PassForm::Plain:
    if (c.isSigned) {
      bn::scale_bias_block_plain<true>(in, acc, c.width, c.height, c.inPitch, c.accPitch, c.bias, c.scale);
    } else {
      bn::scale_bias_block_plain<false>(in, acc, c.width, c.height, c.inPitch, c.accPitch, c.bias, c.scale);
    }
    if (c.slope) bn::slope_block_plain(acc, n8, c.height, c.accPitch, s);
    break;
#if defined(__SSE2__)
  case PassForm::Sse2:
    if (c.isSigned) {
      bn::scale_bias_block_sse2<true>(in, acc, c.width, c.height, c.inPitch, c.accPitch, c.bias, c.scale);
    } else {
      bn::scale_bias_block_sse2<false>(in, acc, c.width, c.height, c.inPitch, c.accPitch, c.bias, c.scale);
    }
    if (c.slope) bn::slope_block_sse2(acc, n8, c.height, c.accPitch, s);
    break;
  case PassForm::Sse2OnePass:
  case PassForm::Sse2OnePass32:
    // Only for blocks whose rows stand apart; the others are the kernels' rows below. The first form takes the
    // 16-bit lanes where the call's sums fit them, the second always the 32-bit lanes.
    if (!c.slope || !bn::rows_apart(in, acc, c.width, c.height, c.inPitch, c.accPitch)) {
      GTEST_SKIP() << "the one-pass form is not taken for this block";
    }
    bn::scale_bias_slope_block_sse2(in, acc, c.width, c.height, c.inPitch, c.accPitch, c.bias, c.scale, s,
                                    c.isSigned, form == PassForm::Sse2OnePass);
    break;
#endif
  case PassForm::Kernels:
    if (c.slope) {
      if (c.isSigned) {
        bn::scale_bias_slope_block<true>(in, acc, c.width, c.height, c.inPitch, c.accPitch, c.bias, c.scale, s);
      } else {
        bn::scale_bias_slope_block<false>(in, acc, c.width, c.height, c.inPitch, c.accPitch, c.bias, c.scale, s);
      }
    } else if (c.isSigned) {
      bn::scale_bias_block<true>(in, acc, c.width, c.height, c.inPitch, c.accPitch, c.bias, c.scale);
    } else {
      bn::scale_bias_block<false>(in, acc, c.width, c.height, c.inPitch, c.accPitch, c.bias, c.scale);
    }
    break;
  default: break;
  }
  EXPECT_TRUE(zarn_test::sameWords(area, wantArea, [&](ptrdiff_t off) {
    return whereWord(off - static_cast<ptrdiff_t>(base), c.accPitch);
  })) << c << ", " << passFormName(form) << " form";
  EXPECT_TRUE(zarn_test::sameBytes(separate, wantSeparate, [](ptrdiff_t off) {
    return "input byte " + std::to_string(off);
  })) << c << ", " << passFormName(form) << " form";
}

const PassCase kPassCases[] = {
    // name, signed, slope, width, height, inPitch, accPitch, bias, scale, factor, shift, input at
    {"block", false, false, 32, 32, 32, 32, -20000, 77, 0, 0, kSeparate},
    {"block", true, false, 32, 32, 32, 32, 1000, -300, 0, 0, kSeparate},
    {"block", true, true, 32, 32, 32, 32, -20000, 77, 26, 8, kSeparate},
    {"block", false, true, 32, 32, 32, 32, -20000, 77, 26, 8, kSeparate},
    {"bias near the top wraps", false, true, 32, 3, 32, 32, INT32_MAX - 100, 32767, -32768, 9, kSeparate},
    {"bias near the top wraps", true, true, 32, 3, 32, 32, INT32_MAX - 100, -32768, 32767, 1, kSeparate},
    {"bias near the bottom wraps", true, true, 32, 3, 32, 32, INT32_MIN + 100, 32767, -32768, 8, kSeparate},
    {"bias near the bottom wraps", false, true, 32, 3, 32, 32, INT32_MIN + 100, -32768, 32767, 31, kSeparate},
    {"bias INT32_MIN left 31", true, true, 32, 2, 32, 32, INT32_MIN, -32768, -32768, -31, kSeparate},
    {"bias INT32_MIN right 32", false, true, 32, 2, 32, 32, INT32_MIN, 32767, 32767, 32, kSeparate},
    {"shift 0", true, true, 32, 2, 32, 32, -999, 7, 300, 0, kSeparate},
    {"shift 16", true, true, 32, 2, 32, 32, -99999, 700, -300, 16, kSeparate},
    {"shift 17", false, true, 32, 2, 32, 32, -99999, 700, -300, 17, kSeparate},
    {"shift 33 is left 31", true, true, 32, 2, 32, 32, -999, 7, 300, 33, kSeparate},
    {"shift -3 shifts left", false, true, 32, 2, 32, 32, -999, 7, 300, -3, kSeparate},
    {"width 24 slopes columns 16 to 23 as they were", true, true, 24, 3, 32, 30, -50, 3, 77, 8, kSeparate},
    {"width 40 slopes columns 32 to 39 as they were", false, true, 40, 3, 40, 41, -5000, 3, -77, 12, kSeparate},
    {"width 8", false, true, 8, 3, 8, 8, -50, 3, 77, 8, kSeparate},
    {"width 9", true, true, 9, 3, 32, 32, -50, 3, 77, 8, kSeparate},
    {"width 16", true, true, 16, 3, 16, 16, -5000, 300, -77, 8, kSeparate},
    {"width 17", false, true, 17, 3, 17, 17, -5000, 300, -77, 8, kSeparate},
    {"width 17 sums of 16 bits", true, true, 17, 3, 17, 17, -50, 3, 77, 8, kSeparate},
    {"width 7 writes nothing", true, true, 7, 3, 32, 32, -50, 3, 77, 8, kSeparate},
    {"width 47", false, false, 47, 3, 47, 47, -50, 3, 0, 0, kSeparate},
    {"width 15 writes nothing", true, false, 15, 3, 32, 32, 5, 3, 0, 0, kSeparate},
    {"height 0", true, true, 32, 0, 32, 32, -50, 3, 77, 8, kSeparate},
    {"one row", false, true, 48, 1, 48, 48, -7000, 11, -5, 3, kSeparate},
    // Sums that fit 16 bits (the 16-bit lanes), at the ends of that range, and just beyond it or with counts
    // the 16-bit lanes do not take (the 32-bit lanes).
    {"sums from -32768, factor -32768 shift 0", true, true, 48, 3, 48, 48, 0, 256, -32768, 0, kSeparate},
    {"sums from -32768, factor 32767 shift 14", false, true, 48, 3, 48, 48, -128, -128, 32767, 14, kSeparate},
    {"sums up to 32767, factor -32768 shift 1", false, true, 48, 3, 48, 48, 127, 128, -32768, 1, kSeparate},
    {"sums up to 32767, all kept", true, true, 48, 3, 48, 48, 32640, 1, -32768, 1, kSeparate},
    {"sums of 16 bits, shift 9", true, true, 40, 3, 40, 40, -300, 200, -32768, 9, kSeparate},
    {"sums of 16 bits, shift 8 from 72", false, true, 40, 3, 40, 40, -20000, 77, 26, 72, kSeparate},
    {"sums of 16 bits, factor 0", true, true, 32, 2, 32, 32, -20000, 77, 0, 8, kSeparate},
    {"sums of 16 bits, factor 1 shift 0", false, true, 32, 2, 32, 32, -20000, 77, 1, 0, kSeparate},
    {"sums of 16 bits, shift 15", true, true, 32, 2, 32, 32, 0, 77, -32768, 15, kSeparate},
    {"sums of 16 bits, shift 32", true, true, 32, 2, 32, 32, -20000, 77, -32768, 32, kSeparate},
    {"sums of 16 bits, left 3", false, true, 32, 2, 32, 32, -20000, 77, -32768, -3, kSeparate},
    {"sums to 32768", false, true, 32, 2, 32, 32, 128, 128, -32768, 1, kSeparate},
    {"sums from -32769", true, true, 32, 2, 32, 32, -1, 256, 32767, 1, kSeparate},
    // Rows that share words: every row's slope applies to the words the rows have in common, in row order.
    {"rows on the same words", true, true, 32, 3, 32, 0, -20000, 77, 26, 8, kSeparate},
    {"rows overlapping by 24 words", false, true, 32, 4, 32, 8, -20000, 77, 26, 1, kSeparate},
    {"rows overlapping by one step", true, true, 24, 4, 32, 16, -20000, 77, -26, -2, kSeparate},
    // The input inside the sums' area: after the block, before it, and each row's input in the previous row's sums.
    {"input after the sums", true, true, 32, 4, 32, 32, -20000, 77, 26, 8, 4 * 32 * 4},
    {"input before the sums", false, true, 32, 4, 32, 32, -20000, 77, 26, 8, -4 * 32},
    {"input in the previous row's sums", true, true, 16, 4, 64, 16, -20000, 77, 26, 8, -64},
    {"input in the previous row's sums", false, true, 16, 4, 64, 16, -1000, -77, 26, 20, -64},
};

INSTANTIATE_TEST_SUITE_P(Table, FirstPassTest,
                         ::testing::Combine(::testing::ValuesIn(kPassCases),
                                            ::testing::Values(PassForm::Plain, PassForm::Sse2,
                                                              PassForm::Sse2OnePass, PassForm::Sse2OnePass32,
                                                              PassForm::Kernels)),
                         [](const ::testing::TestParamInfo<std::tuple<PassCase, PassForm>> &info) {
                           const PassCase &c = std::get<0>(info.param);
                           return testName(c.name + (c.isSigned ? "_s8" : "_u8") + (c.slope ? "_slope" : ""),
                                           passFormName(std::get<1>(info.param)), info.index);
                         });

// The one-pass form is taken only where the rows stand apart and the input is none of the sums.
TEST(BnFirstPassRows, ApartOnlyWithoutSharedWords) {
  std::vector<uint8_t> area(1 << 16);
  uint8_t *acc = area.data() + 4096;
  struct Row {
    const char *what;
    int64_t inAt;
    uint32_t width, height, inPitch, accPitch;
    bool apart;
  };
  const Row rows[] = {
      {"separate rows, input after", 4 * 32 * 32, 32, 32, 32, 32, true},
      {"separate rows, input before", -32 * 32, 32, 32, 32, 32, true},
      {"input ends where the sums start", -(31 * 32 + 32), 32, 32, 32, 32, true},
      {"input's last byte in the sums", -(31 * 32 + 31), 32, 32, 32, 32, false},
      {"input starts at the sums' last byte", 4 * 32 * 32 - 1, 32, 32, 32, 32, false},
      {"pitch below the sloped words", 4 * 32 * 32, 32, 2, 32, 31, false},
      {"pitch below the sloped words, one row", 4 * 32 * 32, 32, 1, 32, 0, true},
      {"width 24: 24 words a row", 4 * 32 * 32, 24, 3, 32, 24, true},
      {"width 24: 23-word pitch", 4 * 32 * 32, 24, 3, 32, 23, false},
      {"nothing written", -4, 7, 3, 32, 0, true},
      {"no row", -4, 32, 0, 32, 0, true},
      {"sums beyond 32-bit offsets", 4 * 32 * 32, 32, 40000, 32, 20000, false},
  };
  for (const Row &row : rows) {
    EXPECT_EQ(bn::rows_apart(acc + row.inAt, acc, row.width, row.height, row.inPitch, row.accPitch), row.apart)
        << row.what;
  }
}

}  // namespace
