// The fast convolution reference against the plain loops it replaced (output, line, column, then channel and
// taps: the order that is easy to trust), kept here as the oracle, on a table of shapes: unit and larger
// strides, dilation, 1x1 and wide kernels, chunked channels, both input types, line pitches wider than the
// lines, output channel counts around the blocks of 1, 2 and 4 channels, one input channel (a depthwise
// group), 1x1 layers longer than one run of positions, planes taller than one band of lines, and the 32-bit
// sums of styles 1 and 10 with 16-bit coefficients at their extremes (including sums past 2^31, where ReLU
// needs the 64-bit sign). Every case runs with the SSE2 loops and with the plain per-lane loops. Outputs are
// surrounded by sentinels; the input buffer is exactly as large as the plain loops need.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_conv2d_ref.h"
#include "zarn_conv2d_ref_sums.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;
constexpr int32_t kSentinelWord = static_cast<int32_t>(0xA5A5A5A5u);

int64_t plainRoundShift(int64_t value, int32_t shift) {
  if (shift <= 0) return value;
  if (shift > 62) return value < 0 ? -1 : 0;
  return (value + (static_cast<int64_t>(1) << (shift - 1))) >> shift;
}

int64_t plainClamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct Geometry {
  int32_t W, H, inLinePitch, inChPitch, inC, chunk, kW, kH, dW, dH, sW, sH, outC, outLinePitch, outChPitch;
};

// The plain sum of output channel o at (x, y) over input channels [c0, c1), in 64 bits.
template <typename In, typename Coef>
int64_t plainSum(const In *in, const Coef *coef, const Geometry &g, int32_t o, int32_t x, int32_t y, int32_t c0,
                 int32_t c1) {
  int64_t s = 0;
  for (int32_t c = c0; c < c1; c++) {
    for (int32_t ky = 0; ky < g.kH; ky++) {
      for (int32_t kx = 0; kx < g.kW; kx++) {
        const int64_t v = in[static_cast<ptrdiff_t>(c) * g.inChPitch +
                             static_cast<ptrdiff_t>(y * g.sH + ky * g.dH) * g.inLinePitch + x * g.sW + kx * g.dW];
        s += v * coef[((static_cast<ptrdiff_t>(o) * g.inC + c) * g.kH + ky) * g.kW + kx];
      }
    }
  }
  return s;
}

// Style 0 by the plain loops: every output pixel sums its chunks, channels and taps in turn.
template <typename In>
void plainConvFixed(const In *in, const int8_t *coef, const int16_t *bias, uint8_t *out, const Geometry &g,
                    int32_t preShift, int32_t shift, int32_t lo, int32_t hi) {
  const int32_t chunk = g.chunk <= 0 ? g.inC : g.chunk;
  for (int32_t o = 0; o < g.outC; o++) {
    for (int32_t y = 0; y < g.H / g.sH; y++) {
      for (int32_t x = 0; x < g.W / g.sW; x++) {
        int64_t total = 0;
        for (int32_t c0 = 0; c0 < g.inC; c0 += chunk) {
          const int32_t c1 = c0 + chunk < g.inC ? c0 + chunk : g.inC;
          const int64_t s = (c0 == 0 ? bias[o] : 0) + plainSum(in, coef, g, o, x, y, c0, c1);
          total += plainClamp(plainRoundShift(s, shift), lo, hi);
        }
        out[static_cast<ptrdiff_t>(o) * g.outChPitch + static_cast<ptrdiff_t>(y) * g.outLinePitch + x] =
            static_cast<uint8_t>(plainClamp(plainRoundShift(total, preShift), lo, hi));
      }
    }
  }
}

// Styles 1 and 10 by the plain loops: b = (bias x multiplier + 128) >> 8 in 32 bits, plus the 64-bit sum of
// products; the low 32 bits kept, or 0 for a negative sum with ReLU.
template <typename In>
void plainConvAcc(const In *in, const int16_t *coef, const int16_t *bias, int32_t *out, const Geometry &g,
                  int32_t multiplier, bool relu) {
  for (int32_t o = 0; o < g.outC; o++) {
    // The exact term; the rows' terms fit 32 bits.
    const int32_t b = static_cast<int32_t>((static_cast<int64_t>(bias[o]) * multiplier + 128) >> 8);
    for (int32_t y = 0; y < g.H / g.sH; y++) {
      for (int32_t x = 0; x < g.W / g.sW; x++) {
        const int64_t s = b + plainSum(in, coef, g, o, x, y, 0, g.inC);
        const int32_t value = (relu && s < 0) ? 0 : static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
        out[static_cast<ptrdiff_t>(o) * g.outChPitch + static_cast<ptrdiff_t>(y) * g.outLinePitch + x] = value;
      }
    }
  }
}

enum Style { kFixed, kAcc };
enum Coefs { kNarrow, kWide, kWideSameSign };  // 8-bit values; 16-bit values; 16-bit values all of one sign

struct OracleCase {
  const char *name;
  Style style;
  int32_t inC, outC, kW, kH, sW, sH, dW, dH, W, H, pitchExtra, chunk, shift, preShift;
  bool signedIn, relu;
  Coefs coefs;
};

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

struct Param {
  OracleCase c;
  bool plainLoops;
};

void PrintTo(const Param &p, std::ostream *os) {
  *os << p.c.name << (p.plainLoops ? " (plain loops)" : " (vector loops)");
}

class ConvRefOracle : public ::testing::TestWithParam<Param> {
 protected:
  void TearDown() override { ZARN_refSumsUsePlainLoops(0); }
};

std::string where(ptrdiff_t rel, int32_t linePitch, int32_t chPitch) {
  return "plane " + std::to_string(rel / chPitch) + ", line " + std::to_string((rel % chPitch) / linePitch) +
         ", column " + std::to_string((rel % chPitch) % linePitch);
}

TEST_P(ConvRefOracle, FastLoopsEqualThePlainLoops) {
  const OracleCase &c = GetParam().c;
  ZARN_refSumsUsePlainLoops(GetParam().plainLoops ? 1 : 0);
  Geometry g;
  g.W = c.W, g.H = c.H, g.inC = c.inC, g.chunk = c.chunk, g.kW = c.kW, g.kH = c.kH, g.dW = c.dW, g.dH = c.dH;
  g.sW = c.sW, g.sH = c.sH, g.outC = c.outC;
  g.inLinePitch = c.W + (c.kW - 1) * c.dW + c.pitchExtra;
  const int32_t inLines = c.H + (c.kH - 1) * c.dH;
  g.inChPitch = g.inLinePitch * inLines;
  const int32_t outW = c.W / c.sW, outH = c.H / c.sH;
  g.outLinePitch = outW + 3;
  g.outChPitch = g.outLinePitch * (outH + 2);
  uint32_t seed = 77u + static_cast<uint32_t>(c.inC * 31 + c.kW * 7 + c.outC);
  // Exactly the bytes the plain loops read up to their last one, so any read past them is caught.
  const size_t lastRead = static_cast<size_t>(c.inC - 1) * g.inChPitch +
                          static_cast<size_t>((outH - 1) * c.sH + (c.kH - 1) * c.dH) * g.inLinePitch +
                          static_cast<size_t>((outW - 1) * c.sW + (c.kW - 1) * c.dW);
  std::vector<uint8_t> in(lastRead + 1);
  for (auto &b : in) b = static_cast<uint8_t>(nextRand(&seed));
  const size_t coefCount = static_cast<size_t>(c.outC) * c.inC * c.kW * c.kH;
  std::vector<int16_t> coef(coefCount);
  for (size_t i = 0; i < coefCount; i++) {
    // Extremes, zeros (skipped taps) and ordinary values.
    const uint32_t r = nextRand(&seed);
    if (c.coefs == kNarrow) {
      coef[i] = static_cast<int16_t>(i % 7 == 0 ? -128 : (i % 5 == 0 ? 0 : (i % 11 == 0 ? 127 : static_cast<int>(r % 61) - 30)));
    } else if (c.coefs == kWide) {
      coef[i] = static_cast<int16_t>(i % 7 == 0 ? -32768 : (i % 5 == 0 ? 0 : (i % 11 == 0 ? 32767 : static_cast<int>(r % 20001) - 10000)));
    } else {
      // One sign per output channel, at the extremes: the sums pass 2^31 on large inputs.
      const bool negative = (i / (coefCount / c.outC)) % 2 == 1;
      coef[i] = static_cast<int16_t>(negative ? -32768 : 32767);
    }
  }
  std::vector<int8_t> coef8(coefCount);
  for (size_t i = 0; i < coefCount; i++) coef8[i] = static_cast<int8_t>(coef[i]);
  std::vector<int16_t> bias(static_cast<size_t>(c.outC));
  for (size_t i = 0; i < bias.size(); i++) {
    bias[i] = static_cast<int16_t>(i % 3 == 0 ? -32768 : (i % 3 == 1 ? 32767 : static_cast<int>(nextRand(&seed) % 4001) - 2000));
  }
  const int32_t lo = c.relu ? 0 : -128, hi = c.relu ? 255 : 127;
  const ptrdiff_t first = g.outLinePitch + 1;
  const size_t outSize = static_cast<size_t>(g.outChPitch) * c.outC + 8;

  if (c.style == kFixed) {
    std::vector<uint8_t> fast(outSize, kSentinel);
    std::vector<uint8_t> plain(outSize, kSentinel);
    if (c.signedIn) {
      const int8_t *src = reinterpret_cast<const int8_t *>(in.data());
      ZARN_refConvFixedS8(src, coef8.data(), bias.data(), fast.data() + first, c.W, c.H, g.inLinePitch, g.inChPitch,
                          c.inC, c.chunk, c.kW, c.kH, c.dW, c.dH, c.sW, c.sH, c.outC, g.outLinePitch, g.outChPitch,
                          c.preShift, c.shift, lo, hi);
      plainConvFixed(src, coef8.data(), bias.data(), plain.data() + first, g, c.preShift, c.shift, lo, hi);
    } else {
      ZARN_refConvFixedU8(in.data(), coef8.data(), bias.data(), fast.data() + first, c.W, c.H, g.inLinePitch,
                          g.inChPitch, c.inC, c.chunk, c.kW, c.kH, c.dW, c.dH, c.sW, c.sH, c.outC, g.outLinePitch,
                          g.outChPitch, c.preShift, c.shift, lo, hi);
      plainConvFixed(in.data(), coef8.data(), bias.data(), plain.data() + first, g, c.preShift, c.shift, lo, hi);
    }
    for (size_t i = 0; i < fast.size(); i++) {
      if (fast[i] != plain[i]) {
        FAIL() << c.name << ": byte " << i << " (" << where(static_cast<ptrdiff_t>(i) - first, g.outLinePitch, g.outChPitch)
               << ") fast " << int(fast[i]) << ", plain " << int(plain[i]);
      }
    }
    return;
  }
  const int32_t multiplier = c.shift;  // the accumulating styles take a bias multiplier in its place
  const zarnBiasScale_t scale = {multiplier, 0, 0};
  std::vector<int32_t> fast(outSize, kSentinelWord);
  std::vector<int32_t> plain(outSize, kSentinelWord);
  if (c.signedIn) {
    const int8_t *src = reinterpret_cast<const int8_t *>(in.data());
    if (c.relu) {
      ZARN_refConvAccReluS8(src, coef.data(), bias.data(), fast.data() + first, c.W, c.H, g.inLinePitch, g.inChPitch,
                            c.inC, c.chunk, c.kW, c.kH, c.dW, c.dH, c.sW, c.sH, c.outC, g.outLinePitch, g.outChPitch,
                            &scale);
    } else {
      ZARN_refConvAccS8(src, coef.data(), bias.data(), fast.data() + first, c.W, c.H, g.inLinePitch, g.inChPitch,
                        c.inC, c.chunk, c.kW, c.kH, c.dW, c.dH, c.sW, c.sH, c.outC, g.outLinePitch, g.outChPitch,
                        &scale);
    }
    plainConvAcc(src, coef.data(), bias.data(), plain.data() + first, g, multiplier, c.relu);
  } else {
    if (c.relu) {
      ZARN_refConvAccReluU8(in.data(), coef.data(), bias.data(), fast.data() + first, c.W, c.H, g.inLinePitch,
                            g.inChPitch, c.inC, c.chunk, c.kW, c.kH, c.dW, c.dH, c.sW, c.sH, c.outC, g.outLinePitch,
                            g.outChPitch, &scale);
    } else {
      ZARN_refConvAccU8(in.data(), coef.data(), bias.data(), fast.data() + first, c.W, c.H, g.inLinePitch,
                        g.inChPitch, c.inC, c.chunk, c.kW, c.kH, c.dW, c.dH, c.sW, c.sH, c.outC, g.outLinePitch,
                        g.outChPitch, &scale);
    }
    plainConvAcc(in.data(), coef.data(), bias.data(), plain.data() + first, g, multiplier, c.relu);
  }
  for (size_t i = 0; i < fast.size(); i++) {
    if (fast[i] != plain[i]) {
      FAIL() << c.name << ": word " << i << " (" << where(static_cast<ptrdiff_t>(i) - first, g.outLinePitch, g.outChPitch)
             << ") fast " << fast[i] << ", plain " << plain[i];
    }
  }
}

// name, style, inC, outC, kW, kH, sW, sH, dW, dH, W, H, pitchExtra, chunk, shift (style 0) or bias multiplier,
// preShift, signed input, ReLU, coefficients.
const OracleCase kOracleCases[] = {
    {"3x3 stride 1, 8 to 5 channels, u8", kFixed, 8, 5, 3, 3, 1, 1, 1, 1, 19, 7, 4, 0, 6, 0, false, true, kNarrow},
    {"3x3 stride 1, s8, signed output", kFixed, 8, 5, 3, 3, 1, 1, 1, 1, 17, 6, 0, 0, 5, 0, true, false, kNarrow},
    {"3x3 stride 2, odd size", kFixed, 6, 4, 3, 3, 2, 2, 1, 1, 21, 13, 3, 0, 7, 0, false, true, kNarrow},
    {"1x1 stride 1, 64 channels", kFixed, 64, 3, 1, 1, 1, 1, 1, 1, 14, 14, 2, 0, 9, 0, false, true, kNarrow},
    {"1x1 stride 2", kFixed, 16, 3, 1, 1, 2, 2, 1, 1, 14, 10, 0, 0, 4, 0, true, false, kNarrow},
    {"5x5 dilation 2", kFixed, 3, 3, 5, 5, 1, 1, 2, 2, 12, 9, 1, 0, 6, 0, false, true, kNarrow},
    {"3x3 stride 3 dilation 2", kFixed, 4, 2, 3, 3, 3, 3, 2, 2, 15, 12, 0, 0, 6, 0, true, true, kNarrow},
    {"7x7 stride 2, 3 channels (a stem)", kFixed, 3, 8, 7, 7, 2, 2, 1, 1, 32, 16, 5, 0, 8, 0, false, true, kNarrow},
    {"chunks of 3 channels with a pre-shift", kFixed, 8, 3, 3, 3, 1, 1, 1, 1, 11, 5, 0, 3, 3, 1, false, false, kNarrow},
    {"chunks of 5 channels, s8", kFixed, 12, 2, 3, 3, 2, 2, 1, 1, 10, 8, 2, 5, 2, 2, true, true, kNarrow},
    {"no round shift, one pixel", kFixed, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, false, true, kNarrow},
    {"one line, many columns", kFixed, 2, 2, 3, 3, 1, 1, 1, 1, 70, 1, 0, 0, 5, 0, true, false, kNarrow},
    {"one column, many lines", kFixed, 2, 2, 3, 3, 1, 1, 1, 1, 1, 30, 1, 0, 5, 0, false, true, kNarrow},
    {"shift past 62", kFixed, 2, 2, 3, 3, 1, 1, 1, 1, 8, 4, 0, 0, 63, 0, true, false, kNarrow},
    // Output channels around the blocks, odd input channels (one alone in its pair).
    {"1 output channel", kFixed, 5, 1, 3, 3, 1, 1, 1, 1, 13, 5, 1, 0, 6, 0, false, true, kNarrow},
    {"2 output channels", kFixed, 3, 2, 3, 3, 1, 1, 1, 1, 17, 4, 0, 0, 6, 0, true, false, kNarrow},
    {"7 output channels", kFixed, 7, 7, 3, 3, 1, 1, 1, 1, 9, 6, 2, 0, 7, 0, false, true, kNarrow},
    {"9 output channels", kFixed, 9, 9, 3, 3, 1, 1, 1, 1, 15, 5, 0, 0, 7, 0, true, true, kNarrow},
    {"17 output channels, 1x1", kFixed, 17, 17, 1, 1, 1, 1, 1, 1, 11, 7, 3, 0, 7, 0, false, false, kNarrow},
    // One input channel (a depthwise group): a line and the line below paired.
    {"depthwise 3x3", kFixed, 1, 1, 3, 3, 1, 1, 1, 1, 23, 9, 2, 0, 5, 0, false, true, kNarrow},
    {"depthwise 3x3 stride 2", kFixed, 1, 1, 3, 3, 2, 2, 1, 1, 22, 14, 1, 0, 5, 0, true, false, kNarrow},
    {"depthwise 3x3 dilation 2", kFixed, 1, 1, 3, 3, 1, 1, 2, 2, 12, 8, 0, 0, 4, 0, false, true, kNarrow},
    {"depthwise 2x4, two outputs", kFixed, 1, 2, 2, 4, 1, 1, 1, 1, 9, 6, 0, 0, 4, 0, false, true, kNarrow},
    {"depthwise 1x1", kFixed, 1, 1, 1, 1, 1, 1, 1, 1, 9, 6, 0, 0, 2, 0, false, true, kNarrow},
    {"one input channel, 1x3", kFixed, 1, 3, 3, 1, 1, 1, 1, 1, 9, 6, 0, 0, 3, 0, true, true, kNarrow},
    // Uneven kernels, strides and dilations.
    {"3x1 stride 1x2", kFixed, 4, 4, 3, 1, 1, 2, 1, 1, 13, 10, 1, 0, 5, 0, false, true, kNarrow},
    {"1x3 stride 2x1 dilation 3x1", kFixed, 4, 4, 1, 3, 2, 1, 3, 1, 14, 7, 0, 0, 5, 0, true, false, kNarrow},
    {"dilation 0", kFixed, 3, 3, 3, 3, 1, 1, 0, 0, 10, 5, 0, 0, 5, 0, false, true, kNarrow},
    // A 1x1 layer of more positions than one run (the last one partial), and planes taller than a band.
    {"1x1 over several runs", kFixed, 6, 9, 1, 1, 1, 1, 1, 1, 15, 11, 2, 0, 6, 0, false, true, kNarrow},
    {"1x1 over several bands", kFixed, 64, 8, 1, 1, 1, 1, 1, 1, 41, 40, 0, 0, 9, 0, false, true, kNarrow},
    {"3x3 over several bands", kFixed, 64, 9, 3, 3, 1, 1, 1, 1, 40, 70, 1, 0, 9, 0, true, true, kNarrow},
    {"3x3 stride 2 over several bands", kFixed, 32, 3, 3, 3, 2, 2, 1, 1, 80, 90, 0, 0, 8, 0, false, false, kNarrow},
    {"chunks of 3 over several bands", kFixed, 63, 5, 3, 3, 1, 1, 1, 1, 40, 44, 0, 3, 4, 1, false, true, kNarrow},
    // The 32-bit sums of styles 1 and 10 (multiplier in the shift column).
    {"acc 3x3 u8 ReLU", kAcc, 8, 5, 3, 3, 1, 1, 1, 1, 19, 7, 4, 0, 128, 0, false, true, kNarrow},
    {"acc 3x3 s8", kAcc, 7, 9, 3, 3, 1, 1, 1, 1, 17, 6, 0, 0, 300, 0, true, false, kNarrow},
    {"acc 16-bit coefficients, stride 2", kAcc, 6, 3, 3, 3, 2, 2, 1, 1, 21, 13, 3, 0, 77, 0, false, false, kWide},
    {"acc 16-bit coefficients, ReLU, s8", kAcc, 5, 8, 3, 3, 1, 1, 2, 2, 12, 9, 1, 0, 256, 0, true, true, kWide},
    {"acc depthwise, 16-bit", kAcc, 1, 1, 3, 3, 2, 2, 1, 1, 22, 14, 1, 0, 1000, 0, false, true, kWide},
    {"acc 1x1 over several runs", kAcc, 9, 2, 1, 1, 1, 1, 1, 1, 15, 11, 2, 0, 65535, 0, true, false, kWide},
    {"acc sums past 2^31 wrap", kAcc, 64, 4, 3, 3, 1, 1, 1, 1, 9, 5, 0, 0, 1, 0, false, false, kWideSameSign},
    {"acc sums past 2^31 with ReLU", kAcc, 64, 4, 3, 3, 1, 1, 1, 1, 9, 5, 0, 0, 1, 0, false, true, kWideSameSign},
    {"acc s8 sums past 2^31 with ReLU", kAcc, 130, 3, 3, 3, 1, 1, 1, 1, 7, 4, 0, 0, 3, 0, true, true, kWideSameSign},
};

std::vector<Param> allParams() {
  std::vector<Param> v;
  for (const OracleCase &c : kOracleCases) {
    v.push_back({c, false});
    v.push_back({c, true});
  }
  return v;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConvRefOracle, ::testing::ValuesIn(allParams()),
                         [](const ::testing::TestParamInfo<Param> &info) {
                           std::string n = info.param.c.name;
                           for (auto &ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n + (info.param.plainLoops ? "_plain_loops" : "_vector_loops");
                         });

}  // namespace
