// The dense multiply-accumulate in 32-bit lanes: each form (the plain 16-lane loops, the SSE2 one, the 256-bit
// one where this processor has AVX2, and the kernels as called) against the kernel written with the generic
// vector operations and against a plain computation, over a table of shapes, layouts where accumulators and
// inputs overlap, and the corners where the sums wrap 32 bits.
#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

#include "conv_mac_emulated_oracle.h"
#include "kernel_test_support.h"
#include "zema_conv_kernels.h"
#include "zema_conv_mac_lanes.h"

namespace {

using namespace zarn_test;
using zema::mac_lanes::DENSE_MAC_CALL;
using zema::mac_lanes::DENSE_TAPS;

// Where the accumulator halves and the input lie.
enum class Layout {
  Apart,            // even half, then odd half, a channel per pitch; input and coefficients elsewhere
  OddFirst,         // the odd half before the even half
  ChannelsOverlap,  // the pitch is shorter than a channel's run: later channels read earlier results
  InputInAcc,       // the input bytes lie inside the accumulator words
  HalvesMeet,       // the odd half starts inside the even half's run
};

// Values the buffers are filled with.
enum class Fill {
  Random,
  LargestProducts,  // every pixel at its extreme (0xFF unsigned, 0x80 signed), coefficients -32768
  MixedExtremes,    // pixels 0x7F / 0x80 / 0xFF / 0x00 in turn, coefficients 32767 / -32768 in turn
};

struct LanesCase {
  const char* name;
  DENSE_TAPS shape;
  bool isSigned;
  uint16_t taps;  // coefficients per input channel (9 for 3x3)
  uint16_t pixels;
  uint16_t linePitch;
  uint16_t chPitch;
  uint16_t accPitch;
  uint16_t coefExtra;
  uint16_t nIn;
  uint16_t nOut;
  int sumBits;  // initial words uniform in [-2^sumBits, 2^sumBits]; 31: any int32
  Layout layout;
  Fill fill;
};

std::ostream& operator<<(std::ostream& os, const LanesCase& c) {
  return os << c.name << " (" << (c.shape == DENSE_TAPS::THREE_BY_THREE ? "3x3" : "column")
            << (c.isSigned ? "_s8" : "_u8") << ", taps " << c.taps << ", pixels " << c.pixels
            << ", line pitch " << c.linePitch << ", channel pitch " << c.chPitch << ", acc pitch "
            << c.accPitch << ", nIn " << c.nIn << ", nOut " << c.nOut << ", layout "
            << int(c.layout) << ", fill " << int(c.fill) << ")";
}

uint32_t tapOffset(const LanesCase& c, uint32_t k) {
  return c.shape == DENSE_TAPS::THREE_BY_THREE ? (k / 3u) * c.linePitch + k % 3u : k * c.linePitch;
}

// The buffers of one case: the arena holds the accumulators (and, laid out so, the input).
struct Buffers {
  GuardedArea arena{4};
  std::vector<uint8_t> input;
  std::vector<int16_t> coef;
  size_t evenAt = 0;  // byte offsets in the arena
  size_t oddAt = 0;
  size_t inAt = 0;  // InputInAcc only
  size_t inExtent = 1;

  DENSE_MAC_CALL call(const LanesCase& c, GuardedArea& a) const {
    DENSE_MAC_CALL k;
    k.in = c.layout == Layout::InputInAcc ? a.data() + inAt : input.data();
    k.coef = reinterpret_cast<const uint8_t*>(coef.data());
    k.accEven = a.data() + evenAt;
    k.accOdd = a.data() + oddAt;
    k.steps = c.pixels / 16u;
    k.accPitch = c.accPitch;
    k.coefPitch = uint32_t(c.taps) * c.nIn + c.coefExtra;
    k.nIn = c.nIn;
    k.nOut = c.nOut;
    k.inChPitch = c.chPitch;
    k.inLinePitch = c.linePitch;
    k.taps = c.taps;
    k.shape = c.shape;
    return k;
  }
};

Buffers makeBuffers(const LanesCase& c) {
  Buffers b;
  const size_t steps = c.pixels / 16u;
  const size_t halfWords = c.layout == Layout::HalvesMeet ? 4 : c.accPitch / 2u;
  if (c.layout == Layout::OddFirst) {
    b.evenAt = 4 * halfWords;
  } else {
    b.oddAt = 4 * halfWords;
  }
  for (size_t ic = 0; ic < c.nIn; ++ic)
    for (size_t k = 0; k < c.taps; ++k)
      if (steps > 0) b.inExtent = std::max(b.inExtent, ic * c.chPitch + tapOffset(c, uint32_t(k)) + 16 * steps);
  size_t accExtent = std::max(b.evenAt, b.oddAt) + 32;
  if (c.nOut > 0 && steps > 0)
    accExtent = std::max(b.evenAt, b.oddAt) + 4 * size_t(c.accPitch) * (c.nOut - 1) + 32 * steps;
  size_t arenaBytes = accExtent;
  if (c.layout == Layout::InputInAcc) {
    b.inAt = 4 * size_t(c.accPitch) + 6;  // overlaps the second channel's words, off the word grid
    arenaBytes = std::max(arenaBytes, b.inAt + b.inExtent);
  }
  b.arena = GuardedArea(arenaBytes);
  b.input.assign(b.inExtent, 0);
  b.coef.assign(std::max<size_t>(1, size_t(c.nOut) * (size_t(c.taps) * c.nIn + c.coefExtra)), 0);

  std::mt19937 rng(c.pixels * 7u + c.nIn * 13u + c.nOut * 17u + c.taps * 19u + unsigned(c.layout) * 23u);
  for (size_t w = 0; w + 4 <= arenaBytes; w += 4) {
    int64_t v;
    if (c.sumBits >= 31) {
      v = int32_t(rng());
    } else {
      std::uniform_int_distribution<int64_t> d(-(int64_t(1) << c.sumBits), int64_t(1) << c.sumBits);
      v = d(rng);
    }
    b.arena.setWord(w, int32_t(v));
  }
  switch (c.fill) {
    case Fill::Random:
      fillRandom(b.input, rng);
      for (auto& v : b.coef) v = int16_t(rng());
      break;
    case Fill::LargestProducts:
      std::fill(b.input.begin(), b.input.end(), c.isSigned ? 0x80 : 0xFF);
      std::fill(b.coef.begin(), b.coef.end(), int16_t(-32768));
      break;
    case Fill::MixedExtremes: {
      const uint8_t px[4] = {0x7F, 0x80, 0xFF, 0x00};
      for (size_t i = 0; i < b.input.size(); ++i) b.input[i] = px[i % 4];
      for (size_t i = 0; i < b.coef.size(); ++i) b.coef[i] = (i % 2) ? int16_t(-32768) : int16_t(32767);
      break;
    }
  }
  if (c.layout == Layout::InputInAcc)
    std::copy(b.input.begin(), b.input.end(), b.arena.data() + b.inAt);
  return b;
}

// The plain computation, step after step in the kernel's order, on the arena `a` (so that layouts where the
// words overlap the input or each other give what the kernel's order gives).
void plainDenseMac(const LanesCase& c, const Buffers& b, GuardedArea& a) {
  const size_t steps = c.pixels / 16u;
  const size_t coefPitch = size_t(c.taps) * c.nIn + c.coefExtra;
  auto inByte = [&](size_t off) {
    return c.layout == Layout::InputInAcc ? a.data()[b.inAt + off] : b.input[off];
  };
  for (size_t oc = 0; oc < c.nOut; ++oc)
    for (size_t j = 0; j < steps; ++j) {
      const size_t base = oc * 4 * c.accPitch + 32 * j;
      int64_t sums[16];
      for (size_t i = 0; i < 8; ++i) {
        sums[2 * i] = a.word(b.evenAt + base + 4 * i);
        sums[2 * i + 1] = a.word(b.oddAt + base + 4 * i);
      }
      for (size_t q = 0; q < 16; ++q)
        for (size_t ic = 0; ic < c.nIn; ++ic)
          for (size_t k = 0; k < c.taps; ++k) {
            const size_t off = ic * c.chPitch + tapOffset(c, uint32_t(k)) + 16 * j + q;
            sums[q] += int64_t(pixel(inByte(off), c.isSigned)) * b.coef[oc * coefPitch + c.taps * ic + k];
          }
      for (size_t i = 0; i < 8; ++i) a.setWord(b.evenAt + base + 4 * i, wrap32(sums[2 * i]));
      for (size_t i = 0; i < 8; ++i) a.setWord(b.oddAt + base + 4 * i, wrap32(sums[2 * i + 1]));
    }
}

// The kernels as a layer calls them.
void runKernel(const LanesCase& c, const DENSE_MAC_CALL& k) {
  zema::VPTR in(const_cast<uint8_t*>(k.in)), coef(const_cast<uint8_t*>(k.coef)), even(k.accEven), odd(k.accOdd);
  const uint16_t coefPitch = uint16_t(k.coefPitch);
  if (c.shape == DENSE_TAPS::THREE_BY_THREE) {
    if (c.isSigned)
      zema_conv_mac_3x3_s8(in, coef, even, odd, c.pixels, c.linePitch, c.chPitch, c.accPitch, coefPitch, c.nIn, c.nOut);
    else
      zema_conv_mac_3x3_u8(in, coef, even, odd, c.pixels, c.linePitch, c.chPitch, c.accPitch, coefPitch, c.nIn, c.nOut);
  } else if (c.taps == 1 && c.linePitch == 0) {
    if (c.isSigned)
      zema_conv_mac_1tap_s8(in, coef, even, odd, c.pixels, c.chPitch, c.accPitch, coefPitch, c.nIn, c.nOut);
    else
      zema_conv_mac_1tap_u8(in, coef, even, odd, c.pixels, c.chPitch, c.accPitch, coefPitch, c.nIn, c.nOut);
  } else {
    if (c.isSigned)
      zema_conv_mac_col_s8(in, coef, even, odd, c.taps, c.pixels, c.linePitch, c.chPitch, c.accPitch, coefPitch,
                           c.nIn, c.nOut);
    else
      zema_conv_mac_col_u8(in, coef, even, odd, c.taps, c.pixels, c.linePitch, c.chPitch, c.accPitch, coefPitch,
                           c.nIn, c.nOut);
  }
}

struct Form {
  const char* name;
  std::function<void(const LanesCase&, const DENSE_MAC_CALL&)> run;
};

std::vector<Form> forms() {
  std::vector<Form> f;
  f.push_back({"plain lanes", [](const LanesCase& c, const DENSE_MAC_CALL& k) {
                 c.isSigned ? zema::mac_lanes::dense_mac_plain<true>(k) : zema::mac_lanes::dense_mac_plain<false>(k);
               }});
#if defined(__SSE2__)
  f.push_back({"sse2 lanes", [](const LanesCase& c, const DENSE_MAC_CALL& k) {
                 c.isSigned ? zema::mac_lanes::dense_mac_sse2<true>(k) : zema::mac_lanes::dense_mac_sse2<false>(k);
               }});
#endif
#if ZEMA_HAVE_AVX2_FORMS
  if (zema::avx2_available()) {
    f.push_back({"avx2 lanes", [](const LanesCase& c, const DENSE_MAC_CALL& k) {
                   c.isSigned ? zema::mac_lanes::dense_mac_avx2<true>(k) : zema::mac_lanes::dense_mac_avx2<false>(k);
                 }});
  }
#endif
  f.push_back({"kernel", runKernel});
#if ZEMA_HAVE_AVX2_FORMS
  // The kernels as a processor without AVX2 runs them.
  if (zema::avx2_available()) {
    f.push_back({"kernel, 256-bit forms off", [](const LanesCase& c, const DENSE_MAC_CALL& k) {
                   zema::set_avx2_allowed(false);
                   runKernel(c, k);
                   zema::set_avx2_allowed(true);
                 }});
  }
#endif
  return f;
}

class DenseMacLanesTest : public ::testing::TestWithParam<LanesCase> {};

TEST_P(DenseMacLanesTest, EveryFormEqualsTheEmulatedKernelAndThePlainSums) {
  const LanesCase& c = GetParam();
  const Buffers start = makeBuffers(c);
  GuardedArea want = start.arena;
  plainDenseMac(c, start, want);

  // The emulated kernel's result, which every other form must equal.
  Buffers oracle = start;
  {
    const DENSE_MAC_CALL k = oracle.call(c, oracle.arena);
    c.isSigned ? denseMacEmulated<true>(k) : denseMacEmulated<false>(k);
  }
  const GuardedArea& emulated = oracle.arena;
  auto where = [&](ptrdiff_t byte) {
    const size_t pitch = 4 * size_t(c.accPitch ? c.accPitch : 1);
    return "arena byte " + std::to_string(byte) + " (output channel " + std::to_string(size_t(byte) / pitch) +
           ", word " + std::to_string((size_t(byte) % pitch) / 4) + ")";
  };
  EXPECT_TRUE(sameWords(emulated, want, where)) << "emulated kernel against the plain sums: " << c;

  for (const Form& f : forms()) {
    Buffers b = start;
    const DENSE_MAC_CALL k = b.call(c, b.arena);
    f.run(c, k);
    EXPECT_TRUE(sameWords(b.arena, want, where)) << f.name << " against the plain sums: " << c;
    EXPECT_TRUE(sameWords(b.arena, emulated, where)) << f.name << " against the emulated kernel: " << c;
  }
}

constexpr DENSE_TAPS k3 = DENSE_TAPS::THREE_BY_THREE;
constexpr DENSE_TAPS kCol = DENSE_TAPS::COLUMN;

INSTANTIATE_TEST_SUITE_P(
    Table, DenseMacLanesTest,
    ::testing::Values(
        // Shapes and counts around the pairing of taps and of output channels.
        LanesCase{"one tap one step", kCol, false, 1, 16, 0, 16, 16, 0, 1, 1, 20, Layout::Apart, Fill::Random},
        LanesCase{"one tap nIn 7 nOut 5", kCol, false, 1, 48, 0, 52, 48, 3, 7, 5, 20, Layout::Apart, Fill::Random},
        LanesCase{"one tap nIn 8 nOut 9 signed", kCol, true, 1, 64, 0, 64, 64, 0, 8, 9, 20, Layout::Apart,
                  Fill::Random},
        LanesCase{"one tap nIn 17", kCol, false, 1, 32, 0, 33, 32, 0, 17, 2, 31, Layout::Apart, Fill::Random},
        LanesCase{"3x3 nIn 1", k3, false, 9, 32, 34, 34 * 4, 32, 0, 1, 1, 20, Layout::Apart, Fill::Random},
        LanesCase{"3x3 nIn 3 nOut 4", k3, false, 9, 144, 36, 36 * 6, 144, 0, 3, 4, 20, Layout::Apart, Fill::Random},
        LanesCase{"3x3 nIn 4 nOut 3 signed", k3, true, 9, 128, 34, 34 * 6, 128, 2, 4, 3, 20, Layout::Apart,
                  Fill::Random},
        LanesCase{"3x3 pitch above pixels", k3, true, 9, 48, 20, 80, 64, 0, 2, 3, 31, Layout::Apart, Fill::Random},
        LanesCase{"column N 1", kCol, false, 1, 32, 16, 48, 32, 0, 2, 2, 20, Layout::Apart, Fill::Random},
        LanesCase{"column N 4", kCol, true, 4, 64, 20, 100, 64, 1, 3, 3, 20, Layout::Apart, Fill::Random},
        LanesCase{"column N 7", kCol, false, 7, 32, 16, 160, 32, 0, 3, 2, 31, Layout::Apart, Fill::Random},
        LanesCase{"column N 0", kCol, false, 0, 32, 16, 48, 32, 0, 2, 2, 20, Layout::Apart, Fill::Random},
        LanesCase{"nIn 0", k3, true, 9, 48, 20, 80, 48, 0, 0, 3, 20, Layout::Apart, Fill::Random},
        LanesCase{"nOut 0", k3, false, 9, 48, 20, 80, 48, 0, 2, 0, 20, Layout::Apart, Fill::Random},
        LanesCase{"pixels 15", kCol, false, 1, 15, 0, 16, 16, 0, 3, 3, 20, Layout::Apart, Fill::Random},
        LanesCase{"pixels 17", kCol, true, 1, 17, 0, 32, 18, 0, 3, 3, 20, Layout::Apart, Fill::Random},
        // Sums that wrap 32 bits and products at their extremes.
        LanesCase{"largest products wrap u8", k3, false, 9, 32, 34, 34 * 3, 32, 0, 64, 2, 31, Layout::Apart,
                  Fill::LargestProducts},
        LanesCase{"largest products wrap s8", k3, true, 9, 32, 34, 34 * 3, 32, 0, 64, 3, 31, Layout::Apart,
                  Fill::LargestProducts},
        LanesCase{"mixed extremes u8", kCol, false, 1, 64, 0, 64, 64, 1, 33, 3, 31, Layout::Apart,
                  Fill::MixedExtremes},
        LanesCase{"mixed extremes s8", k3, true, 9, 32, 33, 33 * 3, 32, 0, 5, 3, 31, Layout::Apart,
                  Fill::MixedExtremes},
        // Calls of 47 to 49 tap pairs, odd output channel counts.
        LanesCase{"3x3 nIn 3 nOut 5 wrap", k3, false, 9, 48, 34, 34 * 4, 48, 1, 3, 5, 31, Layout::Apart,
                  Fill::LargestProducts},
        LanesCase{"one tap 47 pairs", kCol, true, 1, 32, 0, 32, 32, 0, 94, 3, 31, Layout::Apart, Fill::MixedExtremes},
        LanesCase{"one tap 48 pairs", kCol, false, 1, 32, 0, 32, 32, 0, 96, 3, 31, Layout::Apart, Fill::LargestProducts},
        LanesCase{"one tap 49 pairs", kCol, true, 1, 32, 0, 32, 32, 2, 97, 2, 31, Layout::Apart, Fill::Random},
        LanesCase{"column N 5 nIn 9", kCol, false, 5, 32, 16, 96, 32, 0, 9, 3, 31, Layout::Apart, Fill::MixedExtremes},
        // Pixel pairs unpacked for a block of steps at a time and shared by blocks of four output channels:
        // 48 pairs fill the SSE2 buffer in 21 steps (the 256-bit one in 10), so 25 steps take two or three
        // blocks; 5 and 9 output channels leave channels after the blocks of four.
        LanesCase{"48 pairs 25 steps", kCol, true, 1, 400, 0, 400, 400, 0, 96, 5, 31, Layout::Apart, Fill::Random},
        LanesCase{"3x3 25 steps nOut 9", k3, false, 9, 400, 402, 402 * 4, 400, 1, 3, 9, 31, Layout::Apart,
                  Fill::MixedExtremes},
        LanesCase{"3x3 signed 21 steps nOut 4", k3, true, 9, 336, 340, 340 * 4, 336, 0, 1, 4, 31, Layout::Apart,
                  Fill::LargestProducts},
        // The SSE2 form's blocks of four output channels by eight pixels: counts of channels around the blocks
        // (4, 7, 8, 9, 16, 17), 1 and 2 steps (each step's two halves), sums that wrap.
        LanesCase{"one tap nOut 4 one step", kCol, false, 1, 16, 0, 16, 16, 0, 8, 4, 31, Layout::Apart,
                  Fill::LargestProducts},
        LanesCase{"3x3 nOut 7 signed", k3, true, 9, 32, 34, 34 * 4, 32, 3, 5, 7, 31, Layout::Apart, Fill::Random},
        LanesCase{"one tap nOut 8 odd half first", kCol, true, 1, 32, 0, 32, 32, 0, 15, 8, 31, Layout::OddFirst,
                  Fill::MixedExtremes},
        LanesCase{"3x3 nOut 9 nIn 16", k3, false, 9, 32, 34, 34 * 3, 32, 0, 16, 9, 31, Layout::Apart,
                  Fill::MixedExtremes},
        LanesCase{"one tap nOut 16 nIn 17", kCol, false, 1, 48, 0, 48, 48, 1, 17, 16, 20, Layout::Apart,
                  Fill::Random},
        LanesCase{"column N 3 nOut 17 signed", kCol, true, 3, 32, 16, 64, 32, 0, 7, 17, 31, Layout::Apart,
                  Fill::LargestProducts},
        // Calls of many pairs: the SSE2 form's buffer holds 7 steps of 144 pairs (15 steps take three blocks,
        // the last partial) and 3 steps of 315 pairs (4 steps take two blocks), the 256-bit form's 7 and 3;
        // 320 pairs are the most either lists, and 324 go channel by channel.
        LanesCase{"3x3 nIn 32 15 steps", k3, false, 9, 240, 242, 242 * 3, 240, 0, 32, 6, 31, Layout::Apart,
                  Fill::Random},
        // 58 channels of 144 pairs are more coefficient words than a call forms at once: each block of four
        // channels (and each of the two left) forms its own for every block of steps.
        LanesCase{"3x3 nIn 32 15 steps nOut 58", k3, true, 9, 240, 242, 242 * 3, 240, 0, 32, 58, 31, Layout::Apart,
                  Fill::MixedExtremes},
        LanesCase{"one tap 320 pairs", kCol, true, 1, 48, 0, 48, 48, 0, 638, 5, 31, Layout::Apart,
                  Fill::MixedExtremes},
        LanesCase{"3x3 315 pairs 4 steps nOut 9", k3, false, 9, 64, 66, 66 * 3, 64, 0, 70, 9, 31, Layout::Apart,
                  Fill::Random},
        LanesCase{"3x3 nIn 32 8 steps nOut 4 signed", k3, true, 9, 128, 130, 130 * 3, 128, 0, 32, 4, 31,
                  Layout::Apart, Fill::MixedExtremes},
        LanesCase{"3x3 324 pairs", k3, true, 9, 32, 34, 34 * 3, 32, 0, 72, 3, 31, Layout::Apart, Fill::LargestProducts},
        // Neighbouring taps of a line and a tap alone, whose pixel pairs come from the bytes as they lie: a 3x3
        // channel alone (two taps of a line paired, one pair across lines, the last tap alone, its last step
        // ending at the input's last byte) over many steps, one output channel, a column of taps a byte apart
        // after pairs of channels, and the same channel where the input lies inside the sums.
        LanesCase{"3x3 one channel 63 steps nOut 4", k3, false, 9, 1008, 1010, 1010 * 3, 1008, 0, 1, 4, 31,
                  Layout::Apart, Fill::MixedExtremes},
        LanesCase{"3x3 one channel 63 steps nOut 4 signed", k3, true, 9, 1008, 1010, 1010 * 3, 1008, 0, 1, 4, 31,
                  Layout::Apart, Fill::Random},
        LanesCase{"3x3 one channel nOut 1 signed", k3, true, 9, 144, 146, 146 * 3, 144, 1, 1, 1, 31, Layout::Apart,
                  Fill::LargestProducts},
        LanesCase{"column a byte apart nIn 3 signed", kCol, true, 5, 64, 1, 80, 64, 0, 3, 5, 31, Layout::Apart,
                  Fill::MixedExtremes},
        LanesCase{"column a byte apart nOut 8", kCol, false, 4, 48, 1, 64, 48, 0, 1, 8, 31, Layout::Apart,
                  Fill::Random},
        LanesCase{"3x3 one channel input inside the sums", k3, true, 9, 64, 66, 66 * 3, 64, 0, 1, 4, 20,
                  Layout::InputInAcc, Fill::Random},
        // Pointwise calls as the measured layers make them: 16 or 32 channels into 8 over 14 steps, and where
        // the halves meet.
        LanesCase{"one tap nIn 16 nOut 8 14 steps", kCol, false, 1, 224, 0, 224, 224, 0, 16, 8, 31, Layout::Apart,
                  Fill::Random},
        LanesCase{"one tap nIn 32 nOut 8 signed", kCol, true, 1, 224, 0, 224, 224, 0, 32, 8, 31, Layout::Apart,
                  Fill::MixedExtremes},
        LanesCase{"one tap nIn 16 nOut 8 halves meet", kCol, false, 1, 64, 0, 64, 64, 0, 16, 8, 20, Layout::HalvesMeet,
                  Fill::Random},
        // Layouts where the order of the kernel's loads and stores decides the result.
        LanesCase{"odd half first", k3, false, 9, 64, 34, 34 * 4, 64, 0, 3, 4, 20, Layout::OddFirst, Fill::Random},
        LanesCase{"channels overlap", kCol, true, 1, 64, 0, 64, 32, 0, 5, 4, 20, Layout::ChannelsOverlap,
                  Fill::Random},
        LanesCase{"input inside the sums", k3, false, 9, 32, 34, 34 * 3, 32, 0, 2, 4, 20, Layout::InputInAcc,
                  Fill::Random},
        LanesCase{"halves meet", kCol, false, 2, 32, 20, 60, 32, 0, 3, 3, 20, Layout::HalvesMeet, Fill::Random}),
    CaseName());

// Which calls may run two output channels side by side: only where no word written meets another or an input.
struct IndependenceCase {
  const char* name;
  Layout layout;
  uint16_t accPitch;
  uint16_t nOut;
  bool want;
};

class ChannelsIndependentTest : public ::testing::TestWithParam<IndependenceCase> {};

TEST_P(ChannelsIndependentTest, HoldsOnlyForSeparateRuns) {
  const IndependenceCase& ic = GetParam();
  const LanesCase c{ic.name, k3, false, 9, 32, 34, 34 * 3, ic.accPitch, 0, 2, ic.nOut, 20, ic.layout, Fill::Random};
  Buffers b = makeBuffers(c);
  EXPECT_EQ(zema::mac_lanes::channels_independent(b.call(c, b.arena)), ic.want) << ic.name;
}

INSTANTIATE_TEST_SUITE_P(Table, ChannelsIndependentTest,
                         ::testing::Values(IndependenceCase{"apart", Layout::Apart, 32, 3, true},
                                           IndependenceCase{"odd half first", Layout::OddFirst, 32, 3, true},
                                           IndependenceCase{"one channel", Layout::Apart, 32, 1, false},
                                           IndependenceCase{"channels overlap", Layout::ChannelsOverlap, 16, 3,
                                                            false},
                                           IndependenceCase{"input inside", Layout::InputInAcc, 32, 3, false},
                                           IndependenceCase{"halves meet", Layout::HalvesMeet, 32, 3, false}),
                         [](const ::testing::TestParamInfo<IndependenceCase>& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

}  // namespace
