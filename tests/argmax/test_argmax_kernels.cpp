// Arg-max kernels against a plain channel scan written here.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "kernel_test_support.h"
#include "zema_argmax_kernels.h"

using zarn_test::GuardedArea;

namespace {

// kTies makes about half the bytes the type's maximum; kAllMin makes every byte the minimum;
// kSmallRange keeps three adjacent values at the top of the range.
enum Fill { kRandom, kTies, kAllMin, kSmallRange };

// Pitches are in bytes; inChPitch is the distance from one channel's plane to the next.
struct ArgMaxKernelCase {
  std::string name;
  bool isSigned;
  int32_t width;
  int32_t height;
  int32_t inPitch;
  int32_t inChPitch;
  int32_t outPitch;
  int32_t channels;
  Fill fill;
};

// The layer's rule: channels upwards, a value at least the best so far takes the pixel.
uint8_t plainArgMax(const uint8_t *in, int32_t at, int32_t chPitch, int32_t channels, bool isSigned) {
  // Starting at the type's minimum and using >= lets channel 0 always take the pixel first, so
  // later equal values win: zero channels give 0, and all-minimum input gives the last channel.
  int32_t best = isSigned ? -128 : 0;
  int32_t index = 0;
  for (int32_t ch = 0; ch < channels; ch++) {
    const int32_t v = zarn_test::pixel(in[ch * chPitch + at], isSigned);
    if (v >= best) {
      index = ch;
      best = v;
    }
  }
  return static_cast<uint8_t>(index);
}

class ArgMaxKernel : public ::testing::TestWithParam<ArgMaxKernelCase> {};

TEST_P(ArgMaxKernel, IndexesMatchPlainScan) {
  const ArgMaxKernelCase &c = GetParam();
  // The seed depends on channels and width, so cases differ while each rerun repeats.
  std::mt19937 rng(7u + static_cast<uint32_t>(c.channels * 131 + c.width));
  // Width rounds up to whole 16-byte steps: width 20 gives 2 steps (32 columns), width 0 gives
  // none.
  const int32_t steps = (c.width + 15) / 16;
  // Every row has 16 x steps readable bytes, as the kernel's caller guarantees.
  GuardedArea in(static_cast<size_t>(c.inChPitch) * (c.channels > 0 ? c.channels : 1) + 16 * steps);
  // The input area holds at least one channel's span, so even zero channels get a filled area.
  zarn_test::fillRandom(in, rng);
  for (size_t i = 0; i < in.size(); i++) {
    uint8_t &b = in.data()[i];
    switch (c.fill) {
    // rng() is drawn per byte, so ties land at random pixels and channels.
    case kTies: b = static_cast<uint8_t>(rng() % 2 == 0 ? (c.isSigned ? 0x7F : 0xFF) : b); break;
    case kAllMin: b = c.isSigned ? 0x80 : 0x00; break;
    case kSmallRange: b = static_cast<uint8_t>((c.isSigned ? 0x7E : 0xFE) + rng() % 3); break;
    default: break;
    }
  }
  // Height 0 is treated as one row so that outRows - 1 cannot wrap the size.
  const size_t outRows = c.height > 0 ? static_cast<size_t>(c.height) : 1;
  GuardedArea out(static_cast<size_t>(c.outPitch) * (outRows - 1) + 16 * steps);
  // Output starts random and want copies it, so a byte the kernel must leave alone keeps the same
  // value in both; with width 17 and outPitch 40, bytes 32 to 39 of each row must stay.
  zarn_test::fillRandom(out, rng);
  GuardedArea want = out;
  for (int32_t r = 0; r < c.height; r++) {
    // The kernel is expected to write all 16 * steps columns per row, past the width.
    for (int32_t x = 0; x < 16 * steps; x++) {
      want.data()[r * c.outPitch + x] = plainArgMax(in.data(), r * c.inPitch + x, c.inChPitch, c.channels, c.isSigned);
    }
  }
  // Kept to check that the kernel does not write its input.
  const GuardedArea inBefore = in;
  zema::VPTR inPtr(in.data());
  zema::VPTR outPtr(out.data());
  auto kernel = c.isSigned ? zema_argmax_s8 : zema_argmax_u8;
  kernel(inPtr, outPtr, static_cast<uint32_t>(c.width), static_cast<uint32_t>(c.height),
         static_cast<uint32_t>(c.inPitch), static_cast<uint32_t>(c.inChPitch), static_cast<uint32_t>(c.outPitch),
         static_cast<uint32_t>(c.channels));
  // Turns the offset of the first differing byte into line and column for the failure message.
  EXPECT_TRUE(zarn_test::sameBytes(out, want, [&](ptrdiff_t off) {
    return "line " + std::to_string(off / c.outPitch) + " column " + std::to_string(off % c.outPitch);
  })) << "case " << c.name;
  EXPECT_TRUE(zarn_test::sameBytes(in, inBefore, [](ptrdiff_t off) { return "input byte " + std::to_string(off); }))
      << "case " << c.name;
}

// The 300-channel row stores index 299 as a byte, 299 - 256 = 43; kAllMin makes the last channel
// win.
const ArgMaxKernelCase kCases[] = {
    // name, signed, width, height, inPitch, inChPitch, outPitch, channels, fill
    {"block 14 channels s8", true, 32, 32, 32, 1024, 32, 14, kRandom},
    {"block 14 channels u8", false, 32, 32, 32, 1024, 32, 14, kRandom},
    {"block 15 channels s8", true, 32, 32, 32, 1024, 32, 15, kRandom},
    {"block 15 channels u8", false, 32, 32, 32, 1024, 32, 15, kRandom},
    {"one channel gives 0", true, 32, 4, 32, 1024, 32, 1, kRandom},
    {"three channels", false, 32, 32, 32, 1024, 32, 3, kRandom},
    {"no channel gives 0", false, 32, 4, 32, 1024, 32, 0, kRandom},
    {"ties go to the higher channel s8", true, 32, 32, 32, 1024, 32, 9, kTies},
    {"ties go to the higher channel u8", false, 32, 32, 32, 1024, 32, 9, kTies},
    {"close values s8", true, 32, 8, 32, 1024, 32, 15, kSmallRange},
    {"close values u8", false, 32, 8, 32, 1024, 32, 15, kSmallRange},
    {"all -128 gives the last channel", true, 32, 4, 32, 1024, 32, 7, kAllMin},
    {"all 0 gives the last channel", false, 32, 4, 32, 1024, 32, 7, kAllMin},
    {"width 20 rounds up to 32", true, 20, 5, 32, 1024, 32, 5, kRandom},
    {"width 1 writes 16", false, 1, 3, 32, 1024, 32, 4, kRandom},
    {"width 17", true, 17, 3, 48, 2048, 40, 4, kRandom},
    {"width 0 writes nothing", true, 0, 3, 32, 1024, 32, 4, kRandom},
    {"height 0 writes nothing", true, 32, 0, 32, 1024, 32, 4, kRandom},
    {"300 channels wrap the index", false, 16, 1, 16, 16, 16, 300, kAllMin},
    {"40 channels past the 16 cached candidates s8", true, 16, 2, 16, 32, 16, 40, kRandom},
    {"260 channels, close values u8", false, 16, 1, 16, 16, 16, 260, kSmallRange},
};

INSTANTIATE_TEST_SUITE_P(Table, ArgMaxKernel, ::testing::ValuesIn(kCases), zarn_test::CaseName());

// A tie: channels holding 5, 9, 9 at a pixel give index 2, the later channel.
TEST(ArgMaxKernelValues, HandComputed) {
  // Three channels of 16 bytes each, channel pitch 16, all zero.
  GuardedArea in(3 * 16);
  std::memset(in.data(), 0, in.size());
  in.data()[0] = 5;
  in.data()[16] = 9;
  in.data()[32] = 9;
  // Pixel 1: only channel 0 is non-zero.
  in.data()[1] = 200;  // pixel 1: channel 0 alone is largest
  in.data()[2 + 16] = 1;  // pixel 2: channel 1 alone is largest
  GuardedArea out(16);
  zema::VPTR inPtr(in.data());
  zema::VPTR outPtr(out.data());
  // Width 16, height 1, every pitch 16, three channels.
  zema_argmax_u8(inPtr, outPtr, 16u, 1u, 16u, 16u, 16u, 3u);
  EXPECT_EQ(out.data()[0], 2);
  EXPECT_EQ(out.data()[1], 0);
  EXPECT_EQ(out.data()[2], 1);
  // Pixel 3 is 0 in every channel, so the >= rule gives channel 2.
  EXPECT_EQ(out.data()[3], 2);  // all 0: the last channel
}

}  // namespace
