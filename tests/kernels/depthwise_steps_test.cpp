// The depthwise kernels' fast-path steps: the plain form, the SSE2 form and (where this processor has AVX2) the
// 256-bit form of the 16-pixel multiply-accumulate step and of the 32-bit line requantise, each checked against a
// computation written here.
#include <algorithm>
#include <cctype>
#include <tuple>
#include <ostream>

#include "kernel_test_support.h"
#include "zema_avx2.h"
#include "zema_depthwise_steps.h"
#include "zema_requant_saturate.h"

namespace {

using namespace zarn_test;

// Selects which implementation of a step a test case runs; every test below takes its form as the
// second part of its parameter.
enum class Form { Plain, Sse2, Avx2 };

// Gives the form's label for failure messages and test names; any value other than Plain or Sse2
// is labelled AVX2.
const char* formName(Form f) { return f == Form::Plain ? "plain" : (f == Form::Sse2 ? "SSE2" : "AVX2"); }

// The forms this build and processor run: the 256-bit one only where the processor has AVX2.
std::vector<Form> formsHere() {
  // Plain and SSE2 are listed on every build; where SSE2 is not compiled in, the lookup functions
  // below return nullptr for it and the test skips.
  std::vector<Form> forms{Form::Plain, Form::Sse2};
#if ZEMA_HAVE_AVX2_FORMS
  // The compile-time guard only means the 256-bit code is built; the runtime check keeps it off
  // processors that cannot execute it.
  if (zema::avx2_available()) forms.push_back(Form::Avx2);
#endif
  return forms;
}

// ---------------------------------------------------------------------------------------------
// Multiply-accumulate step

// Largest: every pixel and coefficient at its largest magnitude; Extremes: pixels and coefficients drawn from
// the ends of their ranges and the values beside zero, so pair sums mix signs and byte halves.
enum class Values { Random, Largest, Extremes };

// One filter geometry for the multiply-accumulate step: kernelW by kernelH taps, inPitch bytes
// between input rows, and a bias that every one of the 16 sums starts from.
struct MacStepCase {
  const char* name;
  bool isSigned;
  int stride;  // 1 or 2
  // The step is passed the coefficients as kernelW by kernelH int16 values, row by row.
  uint32_t kernelW;
  uint32_t kernelH;
  // Bytes from one input row to the next; the reference reads row ky at ky * inPitch.
  uint32_t inPitch;
  int32_t bias;
  Values values;
};

// Lets a failing expectation print the whole case, as in the messages after each EXPECT below.
std::ostream& operator<<(std::ostream& os, const MacStepCase& c) {
  return os << c.name << " (" << (c.isSigned ? "s8" : "u8") << ", stride " << c.stride << ", kernel "
            << c.kernelW << "x" << c.kernelH << ", in pitch " << c.inPitch << ", bias " << c.bias << ")";
}

using MacStepFn = void (*)(const uint8_t*, size_t, const uint8_t*, uint32_t, uint32_t, int32_t, uint32_t*,
                           uint32_t*);

// Picks the template instance by signedness and stride; any stride other than 2 gets the stride-1
// instance. Returns nullptr when the asked form is not compiled in, so the test skips instead of
// running another form under that form's name.
MacStepFn macStep(Form f, bool isSigned, int stride) {
  using namespace zema::dwsteps;
#if defined(__SSE2__)
  if (f == Form::Sse2) {
    if (stride == 2) return isSigned ? mac_step_sse2<true, 2> : mac_step_sse2<false, 2>;
    return isSigned ? mac_step_sse2<true, 1> : mac_step_sse2<false, 1>;
  }
#endif
#if ZEMA_HAVE_AVX2_FORMS
  if (f == Form::Avx2) {
    if (stride == 2) return isSigned ? mac_step_avx2<true, 2> : mac_step_avx2<false, 2>;
    return isSigned ? mac_step_avx2<true, 1> : mac_step_avx2<false, 1>;
  }
#endif
  // Reached for Sse2 or Avx2 only when their blocks were compiled out; those get nullptr rather
  // than the plain step.
  if (f != Form::Plain) return nullptr;
  if (stride == 2) return isSigned ? mac_step_plain<true, 2> : mac_step_plain<false, 2>;
  return isSigned ? mac_step_plain<true, 1> : mac_step_plain<false, 1>;
}

class MacStepTest : public ::testing::TestWithParam<std::tuple<MacStepCase, Form>> {};

// Runs one form of the step over 16 output pixels and compares the even and odd pixel sums with a
// 64-bit reference wrapped to 32 bits.
TEST_P(MacStepTest, SumsEveryTapWrappedTo32Bits) {
  const MacStepCase& c = std::get<0>(GetParam());
  const Form form = std::get<1>(GetParam());
  const MacStepFn fn = macStep(form, c.isSigned, c.stride);
  if (fn == nullptr) GTEST_SKIP() << "no " << formName(form) << " form on this target";

  // The input ends exactly at the last byte the step may read, so a read past it leaves the buffer.
  const size_t extent = (c.kernelH - 1u) * size_t(c.inPitch) + size_t(c.stride) * 15u + c.kernelW;
  // The seed is taken from the geometry, so each case draws the same data on every run.
  std::mt19937 rng(c.kernelW * 7u + c.kernelH * 3u + c.inPitch + unsigned(c.stride));
  std::vector<uint8_t> in(extent);
  fillRandom(in, rng);
  std::vector<int16_t> coef(size_t(c.kernelW) * c.kernelH);
  // The truncation of each 32-bit draw to int16 spreads the coefficients over the whole int16
  // range.
  for (auto& v : coef) v = int16_t(rng());
  if (c.values == Values::Largest) {
    // 0x80 is -128 as s8 and 0xFF is 255 as u8; with every coefficient -32768, each signed tap
    // adds 4194304 and each unsigned tap adds -8355840. For 7x7 that is 205520896 above
    // INT32_MAX's bias and 409436160 below INT32_MIN's bias, so both sums must wrap.
    std::fill(in.begin(), in.end(), uint8_t(c.isSigned ? 0x80 : 0xFF));
    std::fill(coef.begin(), coef.end(), int16_t(-32768));
  }
  if (c.values == Values::Extremes) {
    // Zero, one, and the bytes around the signed boundary 0x7F/0x80, plus 0xFF, which reads as 255
    // or -1 depending on signedness.
    const uint8_t pixels[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFF};
    const int16_t coefs[] = {-32768, -32767, -1, 0, 1, 32767};
    for (auto& v : in) v = pixels[rng() % 6];
    for (auto& v : coef) v = coefs[rng() % 6];
  }

  // Eight 32-bit words each: pixels 0, 2, ..., 14 go to even and 1, 3, ..., 15 to odd.
  GuardedArea even(32), odd(32);
  // The expected areas start from the step's output areas and receive only the reference words, so
  // the comparison below covers every byte of both.
  GuardedArea wantEven = even, wantOdd = odd;
  // Pixel q starts at input column stride*q and lands in word q/2 of the area matching its parity;
  // q = 5 goes to odd at byte offset 8. Summing in int64 keeps every product and the bias exact
  // before wrap32 folds the result to 32 bits as the step must.
  for (size_t q = 0; q < 16; ++q) {
    int64_t sum = c.bias;
    for (size_t ky = 0; ky < c.kernelH; ++ky)
      for (size_t kx = 0; kx < c.kernelW; ++kx)
        sum += int64_t(coef[ky * c.kernelW + kx]) * pixel(in[ky * c.inPitch + c.stride * q + kx], c.isSigned);
    (q % 2 ? wantOdd : wantEven).setWord(4 * (q / 2), wrap32(sum));
  }

  // The int16 coefficients are handed over as their raw bytes, in the order the reference reads
  // them.
  fn(in.data(), c.inPitch, reinterpret_cast<const uint8_t*>(coef.data()), c.kernelW, c.kernelH, c.bias,
     reinterpret_cast<uint32_t*>(even.data()), reinterpret_cast<uint32_t*>(odd.data()));

  // Turns a differing byte offset into a pixel number for the message: offset 8 in the odd area is
  // word 2, pixel 2*2+1 = 5.
  auto where = [](bool isOdd) {
    return [isOdd](ptrdiff_t b) { return "pixel " + std::to_string(2 * (b / 4) + (isOdd ? 1 : 0)); };
  };
  EXPECT_TRUE(sameWords(even, wantEven, where(false))) << c << ", " << formName(form) << ", even pixels";
  EXPECT_TRUE(sameWords(odd, wantOdd, where(true))) << c << ", " << formName(form) << ", odd pixels";
}

// Filter widths 1..5 cover a lone last tap and whole pairs; 32 and 33 many of both.
const MacStepCase kMacStepCases[] = {
    {"1x1", false, 1, 1, 1, 16, 3, Values::Random},
    {"2x1", true, 1, 2, 1, 18, -3, Values::Random},
    {"3x3", false, 1, 3, 3, 20, 100, Values::Random},
    {"3x3 signed", true, 1, 3, 3, 24, -100, Values::Random},
    {"4x2", false, 1, 4, 2, 21, 0, Values::Random},
    {"5x5 signed", true, 1, 5, 5, 22, 7, Values::Random},
    {"33x1", false, 1, 33, 1, 48, 1, Values::Random},
    {"stride 2 1x1", false, 2, 1, 1, 31, 5, Values::Random},
    {"stride 2 2x2 signed", true, 2, 2, 2, 34, -5, Values::Random},
    {"stride 2 3x3", false, 2, 3, 3, 40, 9, Values::Random},
    {"stride 2 3x3 signed", true, 2, 3, 3, 33, -9, Values::Random},
    {"stride 2 4x1", false, 2, 4, 1, 35, 0, Values::Random},
    {"stride 2 32x1 signed", true, 2, 32, 1, 64, 11, Values::Random},
    {"largest unsigned wraps below", false, 1, 7, 7, 24, -2147483647 - 1, Values::Largest},
    {"largest signed wraps above", true, 1, 7, 7, 24, 2147483647, Values::Largest},
    {"stride 2 largest unsigned", false, 2, 7, 7, 40, -2147483647 - 1, Values::Largest},
    {"stride 2 largest signed", true, 2, 5, 7, 40, 2147483647, Values::Largest},
    {"1x3 signed", true, 1, 1, 3, 17, -1, Values::Random},
    {"stride 2 1x3 signed", true, 2, 1, 3, 31, 1, Values::Random},
    {"stride 2 5x3", false, 2, 5, 3, 36, 77, Values::Random},
    {"stride 2 7x2 signed", true, 2, 7, 2, 37, -77, Values::Random},
    {"6x1", false, 1, 6, 1, 21, 2, Values::Random},
    {"extremes 3x3 unsigned", false, 1, 3, 3, 18, 0, Values::Extremes},
    {"extremes 4x3 signed", true, 1, 4, 3, 19, 0, Values::Extremes},
    {"stride 2 extremes 3x3 unsigned", false, 2, 3, 3, 33, 0, Values::Extremes},
    {"stride 2 extremes 6x3 signed", true, 2, 6, 3, 36, 0, Values::Extremes},
    {"largest 1x1 signed", true, 1, 1, 1, 16, 2147483647, Values::Largest},
    {"stride 2 largest 1x1 unsigned", false, 2, 1, 1, 31, -2147483647 - 1, Values::Largest},
    // Filters that fill the 256-bit form's table of coefficient words, and that go beyond it.
    {"31x8 fills the word table", true, 1, 31, 8, 46, 3, Values::Random},
    {"31x9 beyond the word table", false, 1, 31, 9, 46, -3, Values::Random},
    {"stride 2 largest 41x7 beyond the word table", true, 2, 41, 7, 72, 2147483647, Values::Largest},
};

// Crosses every geometry with every form this processor runs.
INSTANTIATE_TEST_SUITE_P(Table, MacStepTest,
                         ::testing::Combine(::testing::ValuesIn(kMacStepCases),
                                            ::testing::ValuesIn(formsHere())),
                         [](const ::testing::TestParamInfo<std::tuple<MacStepCase, Form>>& info) {
                           // Test names may hold only letters, digits and underscores, so every
                           // other character of the case name becomes '_'.
                           std::string n = std::get<0>(info.param).name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           // The index keeps names unique when two case names reduce to the same
                           // identifier.
                           return n + "_" + formName(std::get<1>(info.param)) + "_" +
                                  std::to_string(info.index);
                         });

// ---------------------------------------------------------------------------------------------
// Line requantise

struct RequantLineCase {
  // Each step covers 16 output bytes, whose sums come from 8 words of the even area and 8 of the
  // odd one.
  const char* name;
  bool isSigned;  // output bounds -128..127, else 0..255
  // The line covers steps * 16 pixels.
  uint32_t steps;
  uint32_t validPixels;  // leading map bytes that are nonzero
  // Right shift of the product, rounded by adding half the divisor first; 0 means no shift.
  int shift;
  int32_t factor;
  // Sums are drawn from -2^sumBits to 2^sumBits and clamped to int32, so 31 also produces both
  // int32 ends.
  int sumBits;
  uint16_t offPixels;  // bit j set: the map byte of pixel j of every step is 0
  int32_t lo = 0;      // output bounds where lo <= hi, else those of the output type
  int32_t hi = -1;
};

// The bounds are printed only when the case sets its own, matching the rule on lo and hi.
std::ostream& operator<<(std::ostream& os, const RequantLineCase& c) {
  return os << c.name << " (" << (c.isSigned ? "s8" : "u8") << ", steps " << c.steps << ", valid "
            << c.validPixels << ", shift " << c.shift << ", factor " << c.factor << ", sums of "
            << c.sumBits << " bits, pixels off 0x" << std::hex << c.offPixels << std::dec;
  if (c.lo <= c.hi) os << ", bounds " << c.lo << ".." << c.hi;
  return os << ")";
}

using RequantLineFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint32_t,
                               const zema::dwsteps::REQUANT32&, int32_t*, int32_t*);

// Same lookup rule as macStep: nullptr for any form not compiled in.
RequantLineFn requantLine(Form f) {
#if defined(__SSE2__)
  if (f == Form::Sse2) return zema::dwsteps::requant_line_sse2;
#endif
#if ZEMA_HAVE_AVX2_FORMS
  if (f == Form::Avx2) return zema::dwsteps::requant_line_avx2;
#endif
  if (f != Form::Plain) return nullptr;
  return zema::dwsteps::requant_line_plain;
}

// The requantise of one sum for a factor beyond 16 bits, in 64-bit arithmetic.
int64_t requantWideFactor(int32_t sum, int64_t factor, int shift, int32_t lo, int32_t hi) {
  // The product of an int32 sum and a factor under 2^32 fits in int64.
  int64_t v = int64_t{sum} * factor;
  // Adding half before the arithmetic shift rounds ties toward positive infinity: sum 3, factor 1,
  // shift 1 gives (3+1)>>1 = 2, and sum -3 gives (-3+1)>>1 = -1.
  if (shift > 0) v = (v + (int64_t{1} << (shift - 1))) >> shift;
  // Clamps the rounded value to lo..hi; lo must not exceed hi for this to hold.
  return std::max<int64_t>(lo, std::min<int64_t>(hi, v));
}

class RequantLineTest : public ::testing::TestWithParam<std::tuple<RequantLineCase, Form>> {};

// Runs one form over steps * 16 pixels and checks each output byte against an exact reference,
// plus the eight per-lane minimum and maximum sums.
TEST_P(RequantLineTest, GivesTheExactBytesAndLaneExtremes) {
  const RequantLineCase& c = std::get<0>(GetParam());
  const Form form = std::get<1>(GetParam());
  const RequantLineFn fn = requantLine(form);
  if (fn == nullptr) GTEST_SKIP() << "no " << formName(form) << " form on this target";
  // The default lo 0 and hi -1 fail this test, which selects the output type's bounds.
  const bool ownBounds = c.lo <= c.hi;
  const int32_t lo = ownBounds ? c.lo : (c.isSigned ? -128 : 0);
  const int32_t hi = ownBounds ? c.hi : (c.isSigned ? 127 : 255);
  // b.low and b.high are the sums at which the output saturates; the test puts sums on and around
  // them below.
  const zema::REQUANT_BOUNDS b = zema::requant_bounds(c.shift, lo, hi, c.factor);
  // The rounding addend, as in requantWideFactor.
  const int64_t half = c.shift > 0 ? int64_t{1} << (c.shift - 1) : 0;
  // The largest threshold magnitude times the factor, plus half, must stay below 2^31 for the
  // 32-bit form to take the case; a case breaking this fails here instead of reporting wrong
  // bytes.
  ASSERT_LT(std::max(-b.low, b.high) * c.factor + half, int64_t{1} << 31) << c << ": outside the 32-bit form";
  // The field order matches the reference: thresholds, factor, rounding addend, shift, then output
  // bounds.
  const zema::dwsteps::REQUANT32 k{int32_t(b.low), int32_t(b.high), c.factor, int32_t(half), c.shift, lo, hi};

  std::mt19937 rng(c.steps * 17u + unsigned(c.shift) * 5u + unsigned(c.factor));
  // Per step: 32 bytes of even sums, 32 of odd sums and 16 output bytes.
  GuardedArea even(32 * c.steps), odd(32 * c.steps), out(16 * c.steps);
  std::uniform_int_distribution<int64_t> d(-(int64_t(1) << c.sumBits), int64_t(1) << c.sumBits);
  for (size_t w = 0; w < 32 * c.steps; w += 4) {
    // Each draw is clamped into int32, so a 31-bit range puts both int32 ends into the area.
    even.setWord(w, int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, d(rng)))));
    odd.setWord(w, int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, d(rng)))));
  }
  // Both ends of the int32 range, and sums on the saturation thresholds.
  even.setWord(0, INT32_MIN);
  // Pixel 0 gets INT32_MIN and pixel 1 INT32_MAX in every case.
  odd.setWord(0, INT32_MAX);
  // Offsets 32 to 48 lie in the second step's words, which exist only when there is more than one
  // step.
  if (c.steps > 1) {
    even.setWord(32, int32_t(b.low));
    odd.setWord(32, int32_t(b.high));
    // One inside each threshold, then (below) one beyond it, clamped so a threshold at an int32
    // end cannot overflow.
    even.setWord(36, int32_t(b.low) + 1);
    odd.setWord(36, int32_t(b.high) - 1);
    even.setWord(40, int32_t(std::max<int64_t>(INT32_MIN, b.low - 1)));
    odd.setWord(40, int32_t(std::min<int64_t>(INT32_MAX, b.high + 1)));
    // Sums whose upper 16 bits lie one and two beyond those of the thresholds, at both ends of their lower 16.
    auto word = [](int64_t upper, int64_t lower) {
      // Builds a sum from an upper 16-bit half and a lower 16-bit half, clamped to int32. With
      // b.high = 100000, b.high >> 16 is 1, so odd word 44 gets 2*65536 + 65535 = 196607.
      return int32_t(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, upper * 65536 + lower)));
    };
    even.setWord(44, word((b.low >> 16) - 1, 0));
    odd.setWord(44, word((b.high >> 16) + 1, 65535));
    even.setWord(48, word((b.low >> 16) - 2, 65535));
    odd.setWord(48, word((b.high >> 16) + 2, 0));
  }
  // The first validPixels bytes get 1..255, the rest stay 0; with 2 steps and 21 valid, pixels
  // 0..20 are on and 21..31 off.
  std::vector<uint8_t> map(16 * c.steps, 0);
  for (size_t q = 0; q < map.size() && q < c.validPixels; ++q) map[q] = uint8_t(1 + rng() % 255);
  // offPixels then clears pixel q%16 in every step: 0xAAAA turns off all odd pixels.
  for (size_t q = 0; q < map.size(); ++q)
    if ((c.offPixels >> (q % 16)) & 1u) map[q] = 0;

  GuardedArea wantOut = out;
  int32_t wantMin[8], wantMax[8], mins[8], maxs[8];
  // Both the expected and the tested extremes start from INT32_MAX and 0, so both fold the line's
  // sums into the same starting values.
  for (int i = 0; i < 8; ++i) {
    wantMin[i] = mins[i] = INT32_MAX;
    wantMax[i] = maxs[i] = 0;
  }
  // Pixel q of step q/16 reads word (q%16)/2 of that step's 8 words in the area of its parity: q =
  // 21 is step 1, in-step pixel 5, odd, byte offset 4*(8+2) = 40. A pixel whose map byte is 0
  // counts as sum 0, for its output byte and for the extremes.
  for (size_t q = 0; q < 16 * c.steps; ++q) {
    const size_t w = 4 * (8 * (q / 16) + (q % 16) / 2);
    const int32_t sum = map[q] != 0 ? (q % 2 ? odd : even).word(w) : 0;
    // Factors above 16 bits go to the 64-bit reference, the rest to requantExact. Only the low
    // byte of the bounded value is kept, so 300 under bounds -300..300 gives 0x2C.
    wantOut.data()[q] = lowByte(c.factor > 0xFFFF ? requantWideFactor(sum, c.factor, c.shift, lo, hi)
                                                   : requantExact(sum, uint16_t(c.factor), c.shift, lo, hi));
    // Pixels 2i and 2i+1 share lane i, so each lane gathers both pixels of a pair across all
    // steps.
    const size_t lane = (q % 16) / 2;
    wantMin[lane] = std::min(wantMin[lane], sum);
    wantMax[lane] = std::max(wantMax[lane], sum);
  }

  // The step reads all steps' sums and the whole map, writes steps * 16 bytes and updates mins and
  // maxs.
  fn(even.data(), odd.data(), map.data(), out.data(), c.steps, k, mins, maxs);

  EXPECT_TRUE(sameBytes(out, wantOut, [](ptrdiff_t b) { return "column " + std::to_string(b); }))
      << c << ", " << formName(form);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(mins[i], wantMin[i]) << c << ", " << formName(form) << ", minimum lane " << i;
    EXPECT_EQ(maxs[i], wantMax[i]) << c << ", " << formName(form) << ", maximum lane " << i;
  }
}

// Fields: name, signedness, steps, valid pixels, shift, factor, sum bits, pixels off, then
// optional bounds. "ties round up" uses shift 1 and factor 1, so every odd sum lands on a half.
const RequantLineCase kRequantLineCases[] = {
    {"one step all valid", false, 1, 16, 10, 2000, 20, 0},
    {"signed three steps", true, 3, 48, 12, 4000, 22, 0},
    {"masked tail", false, 2, 21, 8, 300, 16, 0},
    {"ties round up", true, 2, 32, 1, 1, 9, 0},
    {"shift 0", true, 1, 16, 0, 1, 8, 0},
    {"factor 0", false, 1, 16, 5, 0, 31, 0},
    {"full factor shift 23", true, 2, 32, 23, 65535, 31, 0},
    {"full factor shift 23 unsigned", false, 2, 30, 23, 65535, 31, 0},
    {"small factor shift 16", false, 3, 40, 16, 257, 31, 0},
    {"no valid pixel", true, 1, 0, 7, 999, 16, 0},
    {"odd pixels off", false, 2, 32, 9, 700, 20, 0xAAAA},
    {"even pixels off", true, 2, 32, 9, 700, 20, 0x5555},
    {"scattered pixels off", true, 3, 45, 14, 5000, 24, 0x9C31},
    {"one lane off", false, 2, 32, 23, 65535, 31, 0x0030},
    // Bounds other than a byte's: the output keeps the low byte of the bounded value.
    {"bounds -300..300", true, 2, 32, 6, 900, 20, 0, -300, 300},
    {"bounds 16..40", false, 2, 32, 4, 77, 12, 0x0101, 16, 40},
    {"int16 bounds, products beyond them", true, 3, 48, 2, 1000, 31, 0, -32768, 32767},
    {"bounds beyond int16", true, 3, 48, 8, 3, 31, 0x0800, -40000, 40000},
    // Factors and shifts at the edges of the integer forms: the high halves clamped (without and with the
    // quotient offset), the whole sums clamped, and factors beyond 16 bits.
    {"factor 1 shift 0", false, 2, 32, 0, 1, 31, 0x0F0F},
    {"factor 1 shift 0 signed, sums near the bounds", true, 2, 30, 0, 1, 9, 0},
    {"factor 65535 shift 0", false, 2, 32, 0, 65535, 31, 0x00F0},
    {"factor 65535 shift 0 signed, sums beside 0", true, 2, 32, 0, 65535, 2, 0x8001},
    {"factor 65535 bounds -3..3", true, 2, 32, 0, 65535, 3, 0, -3, 3},
    {"factor 40000 shift 20 bounds 16..40", false, 3, 48, 20, 40000, 12, 0x0420, 16, 40},
    {"products beyond int32 once the high halves are clamped", false, 3, 48, 23, 1000, 31, 0x1000},
    {"products beyond int32, bounds 0..127", false, 2, 32, 24, 5000, 22, 0, 0, 127},
    {"products beyond int32, bounds -1..63", true, 2, 32, 25, 1000, 31, 0x0003, -1, 63},
    {"shift 30 bounds 0..1", false, 2, 32, 30, 3, 31, 0, 0, 1},
    {"shift 24 factor 1", false, 2, 29, 24, 1, 31, 0, 0, 127},
    {"factor beyond 16 bits", false, 2, 32, 20, 70000, 16, 0x0202},
    {"factor beyond 16 bits bounds -5..5", true, 2, 32, 12, 100000, 4, 0, -5, 5},
};

// Same crossing and naming as the step tests.
INSTANTIATE_TEST_SUITE_P(Table, RequantLineTest,
                         ::testing::Combine(::testing::ValuesIn(kRequantLineCases),
                                            ::testing::ValuesIn(formsHere())),
                         [](const ::testing::TestParamInfo<std::tuple<RequantLineCase, Form>>& info) {
                           std::string n = std::get<0>(info.param).name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n + "_" + formName(std::get<1>(info.param)) + "_" +
                                  std::to_string(info.index);
                         });

// ---------------------------------------------------------------------------------------------
// Lines of planes in the SSE2 and the 256-bit forms, against the plain line form (checked above) line by line

#if defined(__SSE2__)
struct RequantLinesCase {
  // One block of planes, each of rows lines, each line being steps groups of 16 pixels; the
  // pitches are bytes between lines and the plane steps bytes between planes, for the sums and for
  // the output.
  const char* name;
  uint32_t planes, rows, steps;
  size_t accPitch, outPitch, accPlaneStep, outPlaneStep;
  int32_t lo, hi;
  int shift;
  int32_t factor;
};

std::ostream& operator<<(std::ostream& os, const RequantLinesCase& c) {
  return os << c.name << " (planes " << c.planes << ", rows " << c.rows << ", steps " << c.steps
            << ", pitches " << c.accPitch << "/" << c.outPitch << ", plane steps " << c.accPlaneStep << "/"
            << c.outPlaneStep << ", bounds " << c.lo << ".." << c.hi << ")";
}

using RequantLinesFn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, uint32_t, uint32_t,
                                uint32_t, size_t, size_t, size_t, size_t, const zema::dwsteps::REQUANT32&, int32_t*,
                                int32_t*);

// There is no plain lines form, so Plain, and any form not compiled in, gets nullptr.
RequantLinesFn requantLines(Form f) {
#if ZEMA_HAVE_AVX2_FORMS
  if (f == Form::Avx2) return zema::dwsteps::requant_lines_avx2;
#endif
  return f == Form::Sse2 ? zema::dwsteps::requant_lines_sse2 : nullptr;
}

// Plain is removed here so the suite has no case that would only skip.
std::vector<Form> vectorFormsHere() {
  std::vector<Form> forms = formsHere();
  forms.erase(std::remove(forms.begin(), forms.end(), Form::Plain), forms.end());
  return forms;
}

class RequantLinesTest : public ::testing::TestWithParam<std::tuple<RequantLinesCase, Form>> {};

// Checks a whole block of lines against the plain line form run line by line, with the same map on
// every line and the extremes gathered over all of them.
TEST_P(RequantLinesTest, EqualsThePlainFormLineByLine) {
  const RequantLinesCase& c = std::get<0>(GetParam());
  const Form form = std::get<1>(GetParam());
  const RequantLinesFn fn = requantLines(form);
  if (fn == nullptr) GTEST_SKIP() << "no " << formName(form) << " form on this target";
  const zema::REQUANT_BOUNDS b = zema::requant_bounds(c.shift, c.lo, c.hi, c.factor);
  const int64_t half = c.shift > 0 ? int64_t{1} << (c.shift - 1) : 0;
  ASSERT_LT(std::max(-b.low, b.high) * c.factor + half, int64_t{1} << 31) << c << ": outside the 32-bit form";
  const zema::dwsteps::REQUANT32 k{int32_t(b.low), int32_t(b.high), c.factor, int32_t(half), c.shift, c.lo, c.hi};

  // The last line starts at the last plane and row offsets and spans 32 bytes per step. For
  // "planes and rows": 2*192 + 64 + 64 = 512 bytes of sums and 2*80 + 32 + 32 = 224 output bytes.
  const size_t accBytes = (c.planes - 1) * c.accPlaneStep + (c.rows - 1) * c.accPitch + 32 * c.steps;
  const size_t outBytes = (c.planes - 1) * c.outPlaneStep + (c.rows - 1) * c.outPitch + 16 * c.steps;
  std::mt19937 rng(c.planes * 31u + c.rows * 7u + c.steps);
  GuardedArea even(accBytes), odd(accBytes), out(outBytes);
  // Sums on both sides of the saturation thresholds.
  std::uniform_int_distribution<int64_t> d(std::max<int64_t>(INT32_MIN, 2 * b.low),
                                           std::min<int64_t>(INT32_MAX, 2 * b.high));
  // Stops where a whole word no longer fits, so bytes between lines are filled as well.
  for (size_t w = 0; w + 4 <= accBytes; w += 4) {
    even.setWord(w, int32_t(d(rng)));
    odd.setWord(w, int32_t(d(rng)));
  }
  std::vector<uint8_t> map(16 * c.steps);
  // About one map byte in five is 0; the others draw a second value in 1..255.
  for (auto& m : map) m = (rng() % 5 == 0) ? 0 : uint8_t(1 + rng() % 255);

  GuardedArea wantOut = out;
  int32_t wantMin[8], wantMax[8], mins[8], maxs[8];
  // The starting extremes differ lane by lane and are given alike to the expected and the tested
  // run, so lanes swapped or reset by a form show up.
  for (int i = 0; i < 8; ++i) {
    wantMin[i] = mins[i] = INT32_MAX - i;
    wantMax[i] = maxs[i] = i;
  }
  // The expected output is built one line at a time by the plain line form, with the extremes
  // carried from each line to the next.
  for (uint32_t p = 0; p < c.planes; ++p)
    for (uint32_t r = 0; r < c.rows; ++r) {
      const size_t acc = p * c.accPlaneStep + r * c.accPitch;
      zema::dwsteps::requant_line_plain(even.data() + acc, odd.data() + acc, map.data(),
                                        wantOut.data() + p * c.outPlaneStep + r * c.outPitch, c.steps, k, wantMin,
                                        wantMax);
    }

  // The lines form takes the plane step before the pitch, for the sums and for the output alike.
  fn(even.data(), odd.data(), map.data(), out.data(), c.planes, c.rows, c.steps, c.accPlaneStep, c.accPitch,
     c.outPlaneStep, c.outPitch, k, mins, maxs);

  EXPECT_TRUE(sameBytes(out, wantOut, [](ptrdiff_t b) { return "byte " + std::to_string(b); }))
      << c << ", " << formName(form);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(mins[i], wantMin[i]) << c << ", " << formName(form) << ", minimum lane " << i;
    EXPECT_EQ(maxs[i], wantMax[i]) << c << ", " << formName(form) << ", maximum lane " << i;
  }
}

// Fields: name, planes, rows, steps, the two pitches, the two plane steps, bounds, shift and
// factor.
const RequantLinesCase kRequantLinesCases[] = {
    {"one line", 1, 1, 3, 96, 48, 0, 0, 0, 255, 9, 700},
    {"rows", 1, 4, 2, 80, 40, 0, 0, -128, 127, 12, 3000},
    {"planes and rows", 3, 2, 2, 64, 32, 192, 80, 0, 255, 7, 99},
    {"int16 bounds", 2, 3, 1, 32, 16, 96, 48, -32768, 32767, 2, 1000},
    {"bounds beyond int16", 2, 2, 2, 64, 32, 128, 64, -40000, 40000, 8, 3},
    {"one-step lines, factor 65535", 3, 5, 1, 32, 16, 160, 80, -128, 127, 23, 65535},
    {"products beyond int32 once the high halves are clamped", 2, 3, 2, 64, 32, 192, 96, 0, 255, 23, 1000},
    {"factor beyond 16 bits", 2, 2, 3, 96, 48, 192, 96, 16, 40, 20, 70000},
};

// Only the SSE2 and 256-bit forms take part, each where available.
INSTANTIATE_TEST_SUITE_P(Table, RequantLinesTest,
                         ::testing::Combine(::testing::ValuesIn(kRequantLinesCases),
                                            ::testing::ValuesIn(vectorFormsHere())),
                         [](const ::testing::TestParamInfo<std::tuple<RequantLinesCase, Form>>& info) {
                           std::string n = std::get<0>(info.param).name;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n + "_" + formName(std::get<1>(info.param)) + "_" +
                                  std::to_string(info.index);
                         });
#endif  // __SSE2__

}  // namespace
