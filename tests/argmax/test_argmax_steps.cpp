// The arg-max block loop's two forms (plain and SSE2) against a plain channel scan written here: every index
// byte of every step, the bytes around the output untouched and the input only read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>

#include "kernel_test_support.h"
#include "zema_argmax_steps.h"

using zarn_test::GuardedArea;

namespace {

enum class Form { Plain, Sse2 };

const char *formName(Form f) { return f == Form::Plain ? "plain" : "SSE2"; }

using RowsFn = void (*)(const zema::argmax_steps::BLOCK &);

RowsFn rowsOf(Form f, bool isSigned) {
#if defined(__SSE2__)
  if (f == Form::Sse2) return isSigned ? zema::argmax_steps::rows_sse2<true> : zema::argmax_steps::rows_sse2<false>;
#endif
  if (f == Form::Sse2) return nullptr;
  return isSigned ? zema::argmax_steps::rows_plain<true> : zema::argmax_steps::rows_plain<false>;
}

// How the input bytes are drawn.
enum Fill {
  kRandom,     // any byte
  kTwoValues,  // the type's largest and smallest values only: ties everywhere
  kOneValue,   // one random byte in every channel: every pixel a tie of all channels
  kExtremes,   // the type's extremes and their neighbours (0x00, 0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF)
  kRising,     // channel ch holds min(ch, 127): channels from 127 up tie, the last one's index wraps past 255
};

struct StepsCase {
  std::string name;
  bool isSigned;
  uint32_t width;
  uint32_t height;
  uint32_t inPitch;
  uint32_t inChPitch;
  uint32_t outPitch;
  uint32_t channels;
  Fill fill;
};

std::ostream &operator<<(std::ostream &os, const StepsCase &c) {
  return os << c.name << " (" << (c.isSigned ? "s8" : "u8") << ", width " << c.width << ", height " << c.height
            << ", " << c.channels << " channels)";
}

// Channels upwards, a value at least the best so far takes the pixel: the highest channel among equal maxima.
uint8_t scan(const uint8_t *in, size_t at, uint32_t chPitch, uint32_t channels, bool isSigned) {
  int32_t best = isSigned ? -128 : 0;
  uint32_t index = 0;
  for (uint32_t ch = 0; ch < channels; ch++) {
    const int32_t v = zarn_test::pixel(in[ch * chPitch + at], isSigned);
    if (v >= best) {
      best = v;
      index = ch;
    }
  }
  return static_cast<uint8_t>(index);
}

class ArgMaxStepsTest : public ::testing::TestWithParam<std::tuple<StepsCase, Form>> {};

TEST_P(ArgMaxStepsTest, IndexBytesMatchTheScan) {
  const StepsCase &c = std::get<0>(GetParam());
  const Form form = std::get<1>(GetParam());
  const RowsFn fn = rowsOf(form, c.isSigned);
  if (fn == nullptr) GTEST_SKIP() << "no SSE2 on this target";

  const uint32_t steps = (c.width + 15) / 16;
  const uint32_t rows = c.height > 0 ? c.height : 1;
  // Every step reads 16 bytes of every channel, the last partial step included.
  GuardedArea in(static_cast<size_t>(c.inChPitch) * (c.channels > 0 ? c.channels - 1 : 0) +
                 static_cast<size_t>(c.inPitch) * (rows - 1) + 16 * steps);
  std::mt19937 rng(11u + c.width * 7u + c.channels * 131u + (c.isSigned ? 1u : 0u));
  const uint8_t extremes[] = {0x00, 0x01, 0x7F, 0x80, 0x81, 0xFE, 0xFF};
  const uint8_t one = static_cast<uint8_t>(rng());
  for (size_t i = 0; i < in.size(); i++) {
    uint8_t &b = in.data()[i];
    switch (c.fill) {
    case kRandom: b = static_cast<uint8_t>(rng()); break;
    case kTwoValues: b = static_cast<uint8_t>(rng() % 2 == 0 ? (c.isSigned ? 0x7F : 0xFF) : (c.isSigned ? 0x80 : 0x00)); break;
    case kOneValue: b = one; break;
    case kExtremes: b = extremes[rng() % sizeof(extremes)]; break;
    case kRising: b = static_cast<uint8_t>(std::min<size_t>(i / c.inChPitch, 127)); break;
    }
  }
  GuardedArea out(static_cast<size_t>(c.outPitch) * (rows - 1) + 16 * steps);
  zarn_test::fillRandom(out, rng);
  GuardedArea want = out;
  for (uint32_t r = 0; r < c.height; r++) {
    for (uint32_t x = 0; x < 16 * steps; x++) {
      want.data()[r * c.outPitch + x] =
          scan(in.data(), static_cast<size_t>(r) * c.inPitch + x, c.inChPitch, c.channels, c.isSigned);
    }
  }
  const GuardedArea inBefore = in;

  fn(zema::argmax_steps::BLOCK{in.data(), out.data(), c.width, c.height, c.inPitch, c.inChPitch, c.outPitch,
                               c.channels});

  EXPECT_TRUE(zarn_test::sameBytes(out, want, [&](ptrdiff_t off) {
    return "line " + std::to_string(off / c.outPitch) + " column " + std::to_string(off % c.outPitch);
  })) << c << ", " << formName(form) << " form";
  EXPECT_TRUE(zarn_test::sameBytes(in, inBefore, [](ptrdiff_t off) { return "input byte " + std::to_string(off); }))
      << c << ", " << formName(form) << " form";
}

const StepsCase kCases[] = {
    // name, signed, width, height, inPitch, inChPitch, outPitch, channels, fill
    {"block", true, 32, 32, 32, 1024, 32, 14, kRandom},
    {"block", false, 32, 32, 32, 1024, 32, 14, kRandom},
    {"one channel", true, 32, 3, 32, 96, 32, 1, kRandom},
    {"one channel", false, 32, 3, 32, 96, 32, 1, kRandom},
    {"255 channels", true, 16, 2, 16, 32, 16, 255, kRandom},
    {"255 channels", false, 16, 2, 16, 32, 16, 255, kRandom},
    {"255 channels all tied", true, 16, 2, 16, 32, 16, 255, kOneValue},
    {"255 channels all tied", false, 16, 2, 16, 32, 16, 255, kOneValue},
    {"256 channels rising", false, 16, 1, 16, 16, 16, 256, kRising},
    {"300 channels rising wrap the index", true, 16, 1, 16, 16, 16, 300, kRising},
    {"no channel", false, 32, 2, 32, 64, 32, 0, kRandom},
    {"ties everywhere", true, 48, 6, 48, 300, 48, 9, kTwoValues},
    {"ties everywhere", false, 48, 6, 48, 300, 48, 9, kTwoValues},
    {"every pixel a tie", true, 32, 4, 32, 128, 32, 5, kOneValue},
    {"every pixel a tie", false, 32, 4, 32, 128, 32, 5, kOneValue},
    {"extremes and neighbours", true, 64, 5, 64, 320, 64, 17, kExtremes},
    {"extremes and neighbours", false, 64, 5, 64, 320, 64, 17, kExtremes},
    {"width 1", true, 1, 3, 16, 48, 16, 4, kRandom},
    {"width 7", true, 7, 2, 16, 32, 16, 3, kTwoValues},
    {"width 8", false, 8, 2, 16, 32, 16, 3, kRandom},
    {"width 9", true, 9, 2, 16, 32, 16, 2, kExtremes},
    {"width 15", false, 15, 3, 16, 48, 17, 6, kExtremes},
    {"width 16", true, 16, 3, 16, 48, 16, 16, kRandom},
    {"width 17", true, 17, 3, 48, 150, 40, 4, kRandom},
    {"width 31", false, 31, 2, 33, 70, 35, 3, kTwoValues},
    {"width 40 odd pitches", true, 40, 7, 51, 359, 49, 8, kExtremes},
    {"width 0 writes nothing", true, 0, 3, 32, 96, 32, 4, kRandom},
    {"height 0 writes nothing", false, 32, 0, 32, 96, 32, 4, kRandom},
};

INSTANTIATE_TEST_SUITE_P(Table, ArgMaxStepsTest,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(Form::Plain, Form::Sse2)),
                         [](const ::testing::TestParamInfo<std::tuple<StepsCase, Form>> &info) {
                           const StepsCase &c = std::get<0>(info.param);
                           std::string n = c.name + (c.isSigned ? "_s8" : "_u8");
                           for (char &ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n + "_" + formName(std::get<1>(info.param)) + "_" + std::to_string(info.index);
                         });

}  // namespace
