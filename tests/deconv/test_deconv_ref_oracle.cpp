// The deconvolution reference (its sums by the blocked convolution sums) against plain loops kept here as
// the oracle: every input sample spreads the kernel over the output, one input channel at a time, in 64 bits
// and then cut to the low 32 bits. A table of shapes: strides 1 to 3, dilation, pads, odd sizes, one input
// channel (a depthwise group) and several, output channels around the blocks of 1, 2 and 4, both input types,
// the 32-bit loops of styles 1 and 10 (bias by a factor or by a power of two; unsigned outputs clamp every
// channel's sum at 0, signed ones keep the wrapping sum) and the byte loops of style 0. Outputs are
// surrounded by sentinels.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zarn_deconv_ref.h"
#include "zarn_deconv_setup.h"

namespace {

constexpr int32_t kSentinelWord = static_cast<int32_t>(0xA5A5A5A5u);
constexpr uint8_t kSentinel = 0xA5;

enum Kind { kAcc, kFixed };

struct DeconvOracleCase {
  const char *name;
  Kind kind;
  int32_t inC, outC, inW, inH, k, stride, dilation, pad;
  bool signedIn, signedOut, pow2;
  int32_t scaleOrShift;  // bias factor (kAcc, pow2 false), input Q (kAcc, pow2 true) or shift (kFixed)
  bool wide;             // 16-bit coefficients at their extremes (kAcc)
};

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

int32_t outSize(int32_t in, const DeconvOracleCase &c) { return (c.k - 1) * c.dilation + c.stride * (in - 1) - 2 * c.pad + 1; }

// The exact bias term: (bias x factor + 128) >> 8, or bias x 2^(inQ - 8) rounded half up.
int64_t biasTerm(int32_t bias, const DeconvOracleCase &c) {
  if (!c.pow2) return (static_cast<int64_t>(bias) * c.scaleOrShift + 128) >> 8;
  const int32_t q = c.scaleOrShift;
  if (q >= 8) return static_cast<int64_t>(bias) * (int64_t{1} << (q - 8));
  return (static_cast<int64_t>(bias) + (int64_t{1} << (7 - q))) >> (8 - q);
}

class DeconvRefOracle : public ::testing::TestWithParam<DeconvOracleCase> {};

TEST_P(DeconvRefOracle, BlockedSumsEqualThePlainLoops) {
  const DeconvOracleCase &c = GetParam();
  const int32_t outW = outSize(c.inW, c), outH = outSize(c.inH, c);
  ASSERT_GT(outW, 0);
  ASSERT_GT(outH, 0);
  const int32_t inLinePitch = c.inW + 3, inChPitch = inLinePitch * (c.inH + 1);
  const int32_t outLinePitch = outW + 5, outChPitch = outLinePitch * (outH + 2);
  uint32_t seed = 501u + static_cast<uint32_t>(c.inC * 13 + c.outC * 7 + c.inW);
  std::vector<uint8_t> in(static_cast<size_t>(inChPitch) * c.inC);
  for (auto &b : in) b = static_cast<uint8_t>(nextRand(&seed));
  const int32_t taps = c.k * c.k;
  const size_t coefCount = static_cast<size_t>(c.outC) * c.inC * taps;
  std::vector<int16_t> coef(coefCount);
  for (size_t i = 0; i < coefCount; i++) {
    const uint32_t r = nextRand(&seed);
    if (c.kind == kFixed) {
      coef[i] = static_cast<int16_t>(i % 7 == 0 ? -128 : (i % 11 == 0 ? 127 : static_cast<int>(r % 41) - 20));
    } else if (c.wide) {
      coef[i] = static_cast<int16_t>(i % 3 == 0 ? -32768 : (i % 3 == 1 ? 32767 : static_cast<int>(r % 60001) - 30000));
    } else {
      coef[i] = static_cast<int16_t>(static_cast<int>(r % 301) - 150);
    }
  }
  std::vector<int8_t> coef8(coefCount);
  for (size_t i = 0; i < coefCount; i++) coef8[i] = static_cast<int8_t>(coef[i]);
  std::vector<int16_t> bias(static_cast<size_t>(c.outC));
  for (size_t i = 0; i < bias.size(); i++) bias[i] = static_cast<int16_t>(static_cast<int>(nextRand(&seed) % 4001) - 2000);

  zarnDeconvRefParams_t prm;
  std::memset(&prm, 0, sizeof(prm));
  prm.inW = static_cast<uint16_t>(c.inW);
  prm.inH = static_cast<uint16_t>(c.inH);
  prm.inLinePitch = static_cast<uint16_t>(inLinePitch);
  prm.outLinePitch = static_cast<uint16_t>(outLinePitch);
  prm.inChPitch = inChPitch;
  prm.inChPerGroup = static_cast<uint16_t>(c.inC);
  prm.chunkChannels = 1;
  prm.kernelW = prm.kernelH = static_cast<uint16_t>(c.k);
  prm.dilationW = prm.dilationH = static_cast<uint16_t>(c.dilation);
  prm.strideW = prm.strideH = static_cast<uint16_t>(c.stride);
  prm.padW = prm.padH = static_cast<uint16_t>(c.pad);
  prm.outChPerGroup = static_cast<uint16_t>(c.outC);
  prm.outChPitch = outChPitch;
  prm.shift = static_cast<int16_t>(c.kind == kFixed ? c.scaleOrShift : 0);

  // The plain loops: per output channel and input channel, the 64-bit sum of every product landing on (y, x).
  auto channelSum = [&](int32_t o, int32_t l, int32_t y, int32_t x) {
    int64_t s = 0;
    for (int32_t j = 0; j < c.inH; j++) {
      for (int32_t i = 0; i < c.inW; i++) {
        const int64_t v = c.signedIn ? static_cast<int8_t>(in[static_cast<size_t>(l) * inChPitch + j * inLinePitch + i])
                                     : in[static_cast<size_t>(l) * inChPitch + j * inLinePitch + i];
        for (int32_t m = 0; m < c.k; m++) {
          for (int32_t u = 0; u < c.k; u++) {
            if (j * c.stride + m * c.dilation == y + c.pad && i * c.stride + u * c.dilation == x + c.pad) {
              s += v * coef[(static_cast<size_t>(o) * c.inC + l) * taps + m * c.k + u];
            }
          }
        }
      }
    }
    return s;
  };
  const size_t outCount = static_cast<size_t>(outChPitch) * c.outC + 16;
  const ptrdiff_t first = outLinePitch + 2;
  auto where = [&](size_t i) {
    const ptrdiff_t rel = static_cast<ptrdiff_t>(i) - first;
    return "plane " + std::to_string(rel / outChPitch) + ", line " + std::to_string((rel % outChPitch) / outLinePitch) +
           ", column " + std::to_string((rel % outChPitch) % outLinePitch);
  };

  if (c.kind == kAcc) {
    const zarnBiasScale_t scale = {c.pow2 ? 0 : c.scaleOrShift, c.pow2 ? c.scaleOrShift : 0, c.pow2 ? 1 : 0};
    const int32_t lo = c.signedOut ? INT32_MIN : 0;
    std::vector<int32_t> got(outCount, kSentinelWord), want(outCount, kSentinelWord);
    for (int32_t o = 0; o < c.outC; o++) {
      for (int32_t y = 0; y < outH; y++) {
        for (int32_t x = 0; x < outW; x++) {
          uint32_t total = 0;
          for (int32_t l = 0; l < c.inC; l++) {
            const int64_t s64 = (l == 0 ? biasTerm(bias[o], c) : 0) + channelSum(o, l, y, x);
            int32_t s = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s64)));
            if (s < lo) s = lo;
            total += static_cast<uint32_t>(s);
          }
          want[first + static_cast<ptrdiff_t>(o) * outChPitch + y * outLinePitch + x] = static_cast<int32_t>(total);
        }
      }
    }
    if (c.signedIn) {
      ZARN_refDeconvAccS8(&prm, reinterpret_cast<const int8_t *>(in.data()), coef.data(), bias.data(),
                          got.data() + first, &scale, lo, INT32_MAX);
    } else {
      ZARN_refDeconvAccU8(&prm, in.data(), coef.data(), bias.data(), got.data() + first, &scale, lo, INT32_MAX);
    }
    for (size_t i = 0; i < outCount; i++) {
      ASSERT_EQ(got[i], want[i]) << c.name << ": word " << i << " (" << where(i) << ")";
    }
    return;
  }
  const int32_t lo = c.signedOut ? -128 : 0, hi = c.signedOut ? 127 : 255;
  std::vector<uint8_t> got(outCount, kSentinel), want(outCount, kSentinel);
  for (int32_t o = 0; o < c.outC; o++) {
    for (int32_t y = 0; y < outH; y++) {
      for (int32_t x = 0; x < outW; x++) {
        uint8_t total = 0;
        for (int32_t l = 0; l < c.inC; l++) {
          int64_t s = static_cast<int32_t>(static_cast<uint32_t>(
              static_cast<uint64_t>((l == 0 ? bias[o] : 0) + channelSum(o, l, y, x))));
          if (c.scaleOrShift > 0) s = (s + (int64_t{1} << (c.scaleOrShift - 1))) >> c.scaleOrShift;
          s = s < lo ? lo : (s > hi ? hi : s);
          total = static_cast<uint8_t>(total + static_cast<uint8_t>(s));
        }
        want[first + static_cast<ptrdiff_t>(o) * outChPitch + y * outLinePitch + x] = total;
      }
    }
  }
  const int8_t *inS = reinterpret_cast<const int8_t *>(in.data());
  if (c.signedIn && c.signedOut) {
    ZARN_refDeconvS8ToS8(&prm, inS, coef8.data(), bias.data(), got.data() + first, -128, 127);
  } else if (c.signedIn) {
    ZARN_refDeconvS8ToU8(&prm, inS, coef8.data(), bias.data(), got.data() + first, 0, 255);
  } else if (c.signedOut) {
    ZARN_refDeconvU8ToS8(&prm, in.data(), coef8.data(), bias.data(), got.data() + first, -128, 127);
  } else {
    ZARN_refDeconvU8ToU8(&prm, in.data(), coef8.data(), bias.data(), got.data() + first, 0, 255);
  }
  for (size_t i = 0; i < outCount; i++) {
    ASSERT_EQ(int(got[i]), int(want[i])) << c.name << ": byte " << i << " (" << where(i) << ")";
  }
}

// name, kind, inC, outC, inW, inH, kernel, stride, dilation, pad, signed input, signed output, power-of-two bias,
// factor / input Q / shift, 16-bit extremes.
const DeconvOracleCase kDeconvCases[] = {
    {"style 1, 4x4 stride 2 pad 1, u8 to u8", kAcc, 3, 5, 7, 5, 4, 2, 1, 1, false, false, false, 300, false},
    {"style 1, 3x3 stride 1, s8 to s8", kAcc, 4, 3, 9, 6, 3, 1, 1, 1, true, true, false, 77, false},
    {"style 1, 16-bit extremes wrap, u8 to s8", kAcc, 6, 2, 5, 4, 3, 2, 1, 0, false, true, false, 1, true},
    {"style 1, 16-bit extremes clamp per channel", kAcc, 5, 4, 6, 3, 3, 2, 1, 1, true, false, false, 1000, true},
    {"style 10, 2x2 stride 2, one input channel", kAcc, 1, 1, 11, 7, 2, 2, 1, 0, false, false, true, 12, false},
    {"style 10, 3x3 stride 3 dilation 2, s8", kAcc, 2, 9, 5, 5, 3, 3, 2, 2, true, true, true, 3, false},
    {"style 10, 5x5 dilation 2 stride 1, odd sizes", kAcc, 3, 7, 13, 3, 5, 1, 2, 3, false, true, true, 9, false},
    {"style 10, one pixel", kAcc, 2, 2, 1, 1, 3, 2, 1, 0, true, false, true, 8, false},
    {"style 0, 4x4 stride 2 pad 1, u8 to s8", kFixed, 3, 5, 7, 5, 4, 2, 1, 1, false, true, false, 6, false},
    {"style 0, 3x3 stride 1, s8 to u8", kFixed, 2, 4, 9, 4, 3, 1, 1, 1, true, false, false, 3, false},
    {"style 0, one input channel, no shift", kFixed, 1, 3, 6, 5, 3, 2, 1, 0, false, false, false, 0, false},
};

INSTANTIATE_TEST_SUITE_P(Shapes, DeconvRefOracle, ::testing::ValuesIn(kDeconvCases),
                         [](const ::testing::TestParamInfo<DeconvOracleCase> &info) {
                           std::string n = info.param.name;
                           for (auto &ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
