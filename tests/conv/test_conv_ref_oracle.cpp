// The fast convolution reference against the plain loops it replaced (output, line, column, then channel and
// taps: the order that is easy to trust), kept here as the oracle, on a table of shapes: unit and larger
// strides, dilation, 1x1 and wide kernels, chunked channels, both input types and line pitches wider than the
// lines. Outputs are surrounded by sentinel bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "zarn_conv2d_ref.h"

namespace {

constexpr uint8_t kSentinel = 0xA5;

int64_t plainRoundShift(int64_t value, int32_t shift) {
  if (shift <= 0) return value;
  if (shift > 62) return value < 0 ? -1 : 0;
  return (value + (static_cast<int64_t>(1) << (shift - 1))) >> shift;
}

int64_t plainClamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The plain loops: every output pixel sums its channels and taps in turn.
template <typename In>
void plainConvFixed(const In *in, const int8_t *coef, const int16_t *bias, uint8_t *out, int32_t W, int32_t H,
                    int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk, int32_t kW, int32_t kH,
                    int32_t dilationW, int32_t dilationH, int32_t strideW, int32_t strideH, int32_t outChannels,
                    int32_t outLinePitch, int32_t outChPitch, int32_t preShift, int32_t shift, int32_t lo, int32_t hi) {
  if (chunk <= 0) chunk = inChannels;
  for (int32_t o = 0; o < outChannels; o++) {
    for (int32_t y = 0; y < H / strideH; y++) {
      for (int32_t x = 0; x < W / strideW; x++) {
        int64_t total = 0;
        for (int32_t c0 = 0; c0 < inChannels; c0 += chunk) {
          const int32_t c1 = c0 + chunk < inChannels ? c0 + chunk : inChannels;
          int64_t s = (c0 == 0) ? bias[o] : 0;
          for (int32_t c = c0; c < c1; c++) {
            for (int32_t ky = 0; ky < kH; ky++) {
              for (int32_t kx = 0; kx < kW; kx++) {
                const int64_t v = in[static_cast<ptrdiff_t>(c) * inChPitch +
                                     static_cast<ptrdiff_t>(y * strideH + ky * dilationH) * inLinePitch +
                                     x * strideW + kx * dilationW];
                s += v * coef[((static_cast<ptrdiff_t>(o) * inChannels + c) * kH + ky) * kW + kx];
              }
            }
          }
          total += plainClamp(plainRoundShift(s, shift), lo, hi);
        }
        out[static_cast<ptrdiff_t>(o) * outChPitch + static_cast<ptrdiff_t>(y) * outLinePitch + x] =
            static_cast<uint8_t>(plainClamp(plainRoundShift(total, preShift), lo, hi));
      }
    }
  }
}

struct OracleCase {
  const char *name;
  int32_t inC, outC, k, stride, dilation, W, H, pitchExtra, chunk, shift, preShift;
  bool signedIn, relu;
};

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

class ConvRefOracle : public ::testing::TestWithParam<OracleCase> {};

TEST_P(ConvRefOracle, FastLoopsEqualThePlainLoops) {
  const OracleCase &c = GetParam();
  const int32_t reach = (c.k - 1) * c.dilation;
  const int32_t inLinePitch = c.W + reach + c.pitchExtra;
  const int32_t inLines = c.H + reach;
  const int32_t inChPitch = inLinePitch * inLines;
  const int32_t outW = c.W / c.stride, outH = c.H / c.stride;
  const int32_t outLinePitch = outW + 3;
  const int32_t outChPitch = outLinePitch * (outH + 2);
  uint32_t seed = 77u + static_cast<uint32_t>(c.inC * 31 + c.k);
  std::vector<uint8_t> in(static_cast<size_t>(inChPitch) * c.inC);
  for (auto &b : in) b = static_cast<uint8_t>(nextRand(&seed));
  std::vector<int8_t> coef(static_cast<size_t>(c.outC) * c.inC * c.k * c.k);
  for (size_t i = 0; i < coef.size(); i++) {
    // Extremes, zeros (skipped taps) and ordinary values.
    const uint32_t r = nextRand(&seed);
    coef[i] = static_cast<int8_t>(i % 7 == 0 ? -128 : (i % 5 == 0 ? 0 : (i % 11 == 0 ? 127 : static_cast<int>(r % 61) - 30)));
  }
  std::vector<int16_t> bias(static_cast<size_t>(c.outC));
  for (size_t i = 0; i < bias.size(); i++) bias[i] = static_cast<int16_t>(i % 3 == 0 ? -32768 : static_cast<int>(nextRand(&seed) % 4001) - 2000);
  const int32_t lo = c.relu ? 0 : -128, hi = c.relu ? 255 : 127;

  // Output planes at offset outLinePitch + 1 of each channel, sentinels elsewhere.
  std::vector<uint8_t> fast(static_cast<size_t>(outChPitch) * c.outC + 8, kSentinel);
  std::vector<uint8_t> plain(fast.size(), kSentinel);
  const ptrdiff_t first = outLinePitch + 1;
  if (c.signedIn) {
    const int8_t *src = reinterpret_cast<const int8_t *>(in.data());
    ZARN_refConvFixedS8(src, coef.data(), bias.data(), fast.data() + first, c.W, c.H, inLinePitch, inChPitch, c.inC,
                        c.chunk, c.k, c.k, c.dilation, c.dilation, c.stride, c.stride, c.outC, outLinePitch,
                        outChPitch, c.preShift, c.shift, lo, hi);
    plainConvFixed(src, coef.data(), bias.data(), plain.data() + first, c.W, c.H, inLinePitch, inChPitch, c.inC,
                   c.chunk, c.k, c.k, c.dilation, c.dilation, c.stride, c.stride, c.outC, outLinePitch, outChPitch,
                   c.preShift, c.shift, lo, hi);
  } else {
    ZARN_refConvFixedU8(in.data(), coef.data(), bias.data(), fast.data() + first, c.W, c.H, inLinePitch, inChPitch,
                        c.inC, c.chunk, c.k, c.k, c.dilation, c.dilation, c.stride, c.stride, c.outC, outLinePitch,
                        outChPitch, c.preShift, c.shift, lo, hi);
    plainConvFixed(in.data(), coef.data(), bias.data(), plain.data() + first, c.W, c.H, inLinePitch, inChPitch, c.inC,
                   c.chunk, c.k, c.k, c.dilation, c.dilation, c.stride, c.stride, c.outC, outLinePitch, outChPitch,
                   c.preShift, c.shift, lo, hi);
  }
  for (size_t i = 0; i < fast.size(); i++) {
    if (fast[i] != plain[i]) {
      const ptrdiff_t rel = static_cast<ptrdiff_t>(i) - first;
      FAIL() << c.name << ": byte " << i << " (plane " << rel / outChPitch << ", line "
             << (rel % outChPitch) / outLinePitch << ", column " << (rel % outChPitch) % outLinePitch << ") fast "
             << int(fast[i]) << ", plain " << int(plain[i]);
    }
  }
}

const OracleCase kOracleCases[] = {
    {"3x3 stride 1, 8 to 5 channels, u8", 8, 5, 3, 1, 1, 19, 7, 4, 0, 6, 0, false, true},
    {"3x3 stride 1, s8, signed output", 8, 5, 3, 1, 1, 17, 6, 0, 0, 5, 0, true, false},
    {"3x3 stride 2, odd size", 6, 4, 3, 2, 1, 21, 13, 3, 0, 7, 0, false, true},
    {"1x1 stride 1, 64 channels", 64, 3, 1, 1, 1, 14, 14, 2, 0, 9, 0, false, true},
    {"1x1 stride 2", 16, 3, 1, 2, 1, 14, 10, 0, 0, 4, 0, true, false},
    {"5x5 dilation 2", 3, 3, 5, 1, 2, 12, 9, 1, 0, 6, 0, false, true},
    {"3x3 stride 3 dilation 2", 4, 2, 3, 3, 2, 15, 12, 0, 0, 6, 0, true, true},
    {"7x7 stride 2, 3 channels (a stem)", 3, 8, 7, 2, 1, 32, 16, 5, 0, 8, 0, false, true},
    {"chunks of 3 channels with a pre-shift", 8, 3, 3, 1, 1, 11, 5, 0, 3, 3, 1, false, false},
    {"chunks of 5 channels, s8", 12, 2, 3, 2, 1, 10, 8, 2, 5, 2, 2, true, true},
    {"no round shift, one pixel", 4, 2, 3, 1, 1, 1, 1, 0, 0, 0, 0, false, true},
    {"one line, many columns", 2, 2, 3, 1, 1, 70, 1, 0, 0, 5, 0, true, false},
    {"one column, many lines", 2, 2, 3, 1, 1, 1, 30, 1, 0, 5, 0, false, true},
    {"shift past 62", 2, 2, 3, 1, 1, 8, 4, 0, 0, 63, 0, true, false},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ConvRefOracle, ::testing::ValuesIn(kOracleCases),
                         [](const ::testing::TestParamInfo<OracleCase> &info) {
                           std::string n = info.param.name;
                           for (auto &ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
