// End-to-end runs of orvel_bench_ref on networks of one convolution layer: every supported kind of layer
// writes exactly the output a plain loop written here computes, prints its PASSED verdict (and, in the
// dynamic styles, the output Q of each plane) and reports the plane's range as the output's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"
#include "zarn_ts_conv_rows.h"

namespace {

using namespace zarn_ts;

// One single-layer network; the same fields feed plainConvSums, convParamsOfRow and rowTestName.
struct Row {
  const char *name;
  int inC, outC, groups;
  int kW, kH, sW, sH, dW, dH, padW, padH;
  int inW, inH, images;
  // style 0 uses fixed Q formats; styles 10 and 1 derive each image's output scale from its own
  // range.
  int kernelType, relu, pooling, poolType, inSigned, style, strideOffset;
};

std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << r.name << " (in " << r.images << "x" << r.inC << "x" << r.inH << "x" << r.inW << ", out " << r.outC
            << ", groups " << r.groups << ", kernel " << r.kW << "x" << r.kH << ", stride " << r.sW << "," << r.sH
            << ", dilation " << r.dW << "," << r.dH << ", pad " << r.padW << "," << r.padH << ", kernelType "
            << r.kernelType << ", relu " << r.relu << ", pooling " << r.pooling << "/" << r.poolType << ", signed "
            << r.inSigned << ", style " << r.style << ", stride offset " << r.strideOffset << ")";
}

// Style 0 shifts sums right by 6 + 4 - 3 = 7.
constexpr int kWeightsQ0 = 6, kInQ0 = 4, kOutQ0 = 3;  // style 0: shift 7
// Style 10 multiplies bias by 1 << 3 = 8 before the >> 8 rounding.
constexpr int kInQ10 = 3, kWeightsQ10 = 5;            // style 10: bias factor 8
// Style 1 multiplies bias by 48 * 40 / 16 = 120; kZero1 is the stored weight value that means
// zero.
constexpr int kInQ1 = 48, kWeightsQ1 = 40, kBiasQ1 = 16, kZero1 = 100;  // style 1: bias factor 120

// The expected output file plus, in the dynamic styles, each image's Q and the last image's range.
struct Expected {
  int outW = 0, outH = 0;
  std::vector<uint8_t> bytes;  // per image, per channel, outH x outW
  std::vector<int32_t> q;      // dynamic styles: the Q printed for each image
  int32_t lastMin = 0, lastMax = 0;
};

struct Data {
  std::vector<uint8_t> input;   // images x inC x inH x inW
  std::vector<int32_t> stored;  // weights as stored
  std::vector<int16_t> bias;
};

// Rounds halves up: roundShift(5, 1) = 3 and roundShift(-5, 1) = -2.
int64_t roundShift(int64_t v, int s) { return s == 0 ? v : (v + (int64_t{1} << (s - 1))) >> s; }

// Requantisation with a range, as the quantisation helpers define it (margin 0).
struct Scale {
  int32_t m, s, represented;
};
// Multiplier and shift mapping [0, range] onto 255. Ranges above 0x7FFFFE are cut by 8 bits first,
// and those 8 bits are added back to the shift and to the represented value. Range 256 gives m =
// 65280, s = 16, represented 257.
Scale scaleU8(uint32_t range) {
  uint32_t r = range;
  int shift8 = 0;
  if (r > 0x7FFFFEu) { r >>= 8; shift8 = 8; }
  const float x = static_cast<float>(r);
  const float mf = 255.0f / x * 65536.0f + 0.5f;
  const float rep = 256.0f * x / 255.0f + 0.5f;
  return {static_cast<int32_t>(mf), shift8 + 16, static_cast<int32_t>(rep) << shift8};
}
// Same for a signed range: the larger of |lo| and |hi| is mapped onto 127. Range 512 gives m =
// 16256 and represented 1032.
Scale scaleS8(int32_t lo, int32_t hi) {
  int64_t r = std::max<int64_t>(-static_cast<int64_t>(lo), hi);
  r = std::max<int64_t>(r, -static_cast<int64_t>(hi));
  r = std::max<int64_t>(r, lo);
  int shift8 = 0;
  if (r >= 0x3FFFFF) { r >>= 8; shift8 = 8; }
  const float x = static_cast<float>(r);
  const float mf = 127.0f / x * 65536.0f + 0.5f;
  const float rep = 256.0f * x / 127.0f + 0.5f;
  return {static_cast<int32_t>(mf), shift8 + 16, static_cast<int32_t>(rep) << shift8};
}

// Computes every image's bytes, and in the dynamic styles its Q and range, from the same inputs
// the bench reads.
Expected expect(const Row &r, const Data &d) {
  Expected e;
  const int convW = convOut(r.inW, r.padW, r.kW, r.dW, r.sW);
  const int convH = convOut(r.inH, r.padH, r.kH, r.dH, r.sH);
  e.outW = r.pooling ? convW / 2 : convW;
  e.outH = r.pooling ? convH / 2 : convH;
  int64_t factor = 1;
  if (r.style == 10) factor = int64_t{1} << kInQ10;
  if (r.style == 1) factor = int64_t{kInQ1} * kWeightsQ1 / kBiasQ1;
  // Relu output is unsigned (0 to 255); otherwise it is signed (-128 to 127).
  const int lo = r.relu ? 0 : -128, hi = r.relu ? 255 : 127;
  const auto biasTerm = [&](int o) -> int64_t {
    return r.style == 0 ? d.bias[o] : (d.bias[o] * factor + 128) >> 8;  // exact
  };
  for (int n = 0; n < r.images; n++) {
    // Style 1 passes the weight zero value, so sums are taken from weights relative to 100.
    const std::vector<int64_t> sums = plainConvSums(r, n, d.input, d.stored, biasTerm, r.style == 1 ? kZero1 : 0);
    // Per-pixel 8-bit value before pooling.
    std::vector<int> conv(sums.size());
    if (r.style == 0) {
      for (size_t i = 0; i < sums.size(); i++) {
        conv[i] = static_cast<int>(std::clamp<int64_t>(roundShift(sums[i], kWeightsQ0 + kInQ0 - kOutQ0), lo, hi));
      }
    } else {
      std::vector<int32_t> acc(sums.size());
      for (size_t i = 0; i < sums.size(); i++) {
        // With relu, negative sums become 0 before the range is measured.
        acc[i] = r.relu ? (sums[i] < 0 ? 0 : static_cast<int32_t>(sums[i])) : static_cast<int32_t>(sums[i]);
      }
      int32_t rangeMin, rangeMax;
      Scale sc;
      if (r.relu) {
        uint32_t mn = 0xFFFFFFFFu, mx = 0;
        for (int32_t v : acc) { mn = std::min(mn, static_cast<uint32_t>(v)); mx = std::max(mx, static_cast<uint32_t>(v)); }
        // The range is at least 256 here and at least 512 in the signed case below, so tiny ranges
        // are raised to these floors.
        mx = std::max<uint32_t>(mx, 256);
        rangeMin = static_cast<int32_t>(mn);
        rangeMax = static_cast<int32_t>(mx);
        sc = scaleU8(mx);
      } else {
        int32_t mn = INT32_MAX, mx = INT32_MIN;
        for (int32_t v : acc) { mn = std::min(mn, v); mx = std::max(mx, v); }
        mx = std::max(mx, 512);
        rangeMin = mn;
        rangeMax = mx;
        sc = scaleS8(mn, mx);
      }
      // Style 10: the power-of-two shift of the plane's own range; Q = inQ + weightsQ - shift.
      const int c = pow2ShiftOfRange(r.relu ? static_cast<int64_t>(static_cast<uint32_t>(rangeMax))
                                            : std::max(std::llabs(int64_t{rangeMin}), std::llabs(int64_t{rangeMax})),
                                     r.relu != 0);
      for (size_t i = 0; i < acc.size(); i++) {
        const int64_t v = r.relu ? static_cast<int64_t>(static_cast<uint32_t>(acc[i])) : acc[i];
        // Style 10 requantises by that power-of-two shift; style 1 uses the multiplier with a
        // rounding shift, then clamps.
        conv[i] = r.style == 10 ? pow2Requant(v, c, r.relu != 0)
                                : static_cast<int>(std::clamp<int64_t>((sc.m * v + (int64_t{1} << (sc.s - 1))) >> sc.s, lo, hi));
      }
      int32_t q;
      // Style 10: Q = 3 + 5 - shift. Style 1: Q = 48 * 40 / represented, rounded and at least 1;
      // represented 257 gives (1920 + 128) / 257 = 7.
      if (r.style == 10) {
        q = kInQ10 + kWeightsQ10 - c;
      } else {
        const int64_t c = sc.represented;
        q = c == 0 ? 1 : static_cast<int32_t>((int64_t{kInQ1} * kWeightsQ1 + c / 2) / c);
        if (q <= 0) q = 1;
      }
      e.q.push_back(q);
      // Overwritten for every image, so only the last image's range is kept for the min/max file
      // check.
      e.lastMin = rangeMin;
      e.lastMax = rangeMax;
    }
    // Pooling, when on, is applied to the 8-bit plane and then appended image by image.
    appendPooledPlanes(r, conv, convW, convH, &e.bytes);
  }
  return e;
}

// Deterministic patterns seeded from the row, so each failure can be reproduced.
Data makeData(const Row &r, uint32_t seed) {
  Data d;
  const size_t inCount = static_cast<size_t>(r.images) * r.inC * r.inH * r.inW;
  if (r.inSigned) {
    for (int8_t v : patternS8(inCount, seed)) d.input.push_back(static_cast<uint8_t>(v));
  } else {
    d.input = patternU8(inCount, seed);
  }
  const size_t wCount = static_cast<size_t>(r.kW) * r.kH * (r.inC / r.groups) * r.outC;
  if (r.style == 1) {
    // Style 1 weights lie within 15 of the zero value 100, and every third one is exactly 100;
    // other styles zero every fourth weight.
    for (int16_t v : patternS16(wCount, seed + 1, -15, 15)) d.stored.push_back(kZero1 + v);
    for (size_t i = 0; i < wCount; i += 3) d.stored[i] = kZero1;
  } else {
    for (int8_t v : patternS8(wCount, seed + 1, -9, 9)) d.stored.push_back(v);
    for (size_t i = 0; i < wCount; i += 4) d.stored[i] = 0;
  }
  // Biases within +-700, one per output channel.
  d.bias = patternS16(static_cast<size_t>(r.outC), seed + 2, -700, 700);
  return d;
}

// Writes the network, weights, input, run parameters and config list the bench reads.
void writeRun(BenchDir &dir, const Row &r, const Data &d, const Expected &e) {
  Network net;
  net.quantStyle = r.style;
  const int inQ = r.style == 0 ? kInQ0 : (r.style == 10 ? kInQ10 : kInQ1);
  const Tensor in = tensor(0, r.inC, r.inH, r.inW).type(r.inSigned).setQ(inQ).images(r.images);
  // The output type is unsigned with relu and signed without it, matching the clamp bounds in
  // expect.
  const Tensor out = tensor(1, r.outC, e.outH, e.outW).type(r.relu ? 0 : 1).setQ(kOutQ0).images(r.images);
  net.add(dataLayer(in));
  ConvParams cp = convParamsOfRow(r);
  if (r.style == 0) {
    cp.weightsQ = kWeightsQ0;
    cp.inDataQ = kInQ0;
    cp.outDataQ = kOutQ0;
  } else if (r.style == 10) {
    cp.weightsQ = kWeightsQ10;
  } else {
    cp.weightsQ = kWeightsQ1;
    cp.biasQ = kBiasQ1;
    cp.zeroWeightValue = kZero1;
  }
  Layer &conv = net.add(convLayer(cp, in, out));
  conv.strideOffsetFlag = r.strideOffset;
  // A reader in another group makes the output a buffer of the caller, written to the output file.
  net.add(softmaxLayer(out, tensor(2, r.outC, e.outH, e.outW)).group(2));
  ByteWriter w;
  // Weights first, one byte each, then the 16-bit biases.
  for (int32_t v : d.stored) w.u8(static_cast<uint8_t>(v));
  w.s16(d.bias);
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", w.bytes());
  dir.writeFile("in.bin", d.input);
  dir.writeFile("p.txt", convRunParams("out.bin"));
  dir.writeFile("list.txt", configList({"p.txt"}));
}

class ConvRefProgram : public ::testing::TestWithParam<Row> {};

TEST_P(ConvRefProgram, WritesTheReferenceOutput) {
  const Row &r = GetParam();
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  // The seed depends on the row's shape, so rows get different data.
  const Data d = makeData(r, 0x7e57u + static_cast<uint32_t>(r.inC * 131 + r.outC * 17 + r.inW * 7 + r.inH));
  const Expected e = expect(r, d);
  BenchDir dir;
  writeRun(dir, r, d, e);
  const RunResult run = dir.run(orvelBenchRefPath(), {"list.txt"});
  ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_ConvolutionLayer, PASSED "), 1u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "cannot be computed"), 0u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "Layer ID    ,inBlkWidth  ,"), 1u) << r << "\n" << run.out;
  // The Q line of every plane, in the dynamic styles, before the verdict.
  for (size_t n = 0; n < e.q.size(); n++) {
    char line[64];
    std::snprintf(line, sizeof(line), " Out Q : %8d , ", e.q[n]);
    EXPECT_NE(run.out.find(line), std::string::npos) << r << ": plane " << n << " expects" << line << "\n" << run.out;
  }
  // Exactly one Q line per image; style 0 prints none.
  EXPECT_EQ(countOccurrences(run.out, " Out Q : "), e.q.size()) << r << "\n" << run.out;

  bool ok = false;
  const std::vector<uint8_t> got = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no output file\n" << run.out;
  // The output file holds every image's channels, image after image.
  const std::vector<uint8_t> &want = e.bytes;
  ASSERT_EQ(got.size(), want.size()) << r;

  const size_t plane = static_cast<size_t>(e.outW) * e.outH;
  // Reports only the first differing byte, decoded into image, channel, line and column.
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i] != want[i]) {
      ADD_FAILURE() << r << ": image " << i / (plane * r.outC) << ", channel " << (i / plane) % r.outC << ", line "
                    << (i % plane) / e.outW << ", column "
                    << i % e.outW << ": written " << int(got[i]) << ", expected " << int(want[i]);
      break;
    }
  }
  if (r.style != 0) {
    // Frame 0: the output's range is the last plane's observed range.
    const auto pairs = readMinMax(dir.path(minMaxFileName("t_")), &ok);
    ASSERT_TRUE(ok) << r;
    ASSERT_EQ(pairs.size(), 1u) << r;
    EXPECT_EQ(pairs[0], std::make_pair(e.lastMin, e.lastMax)) << r;
  }
}

// name, inC, outC, groups, kW, kH, sW, sH, dW, dH, padW, padH, inW, inH, images, kernelType, relu, pooling,
// poolType, inSigned, style, strideOffset
const Row kRows[] = {
    {"dense 1x1", 8, 6, 1, 1, 1, 1, 1, 1, 1, 0, 0, 7, 5, 1, 1, 1, 0, 0, 0, 0, 0},
    {"dense 3x3 signed no relu", 5, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 9, 7, 1, 1, 0, 0, 0, 1, 0, 0},
    {"sparse 5x5", 3, 5, 1, 5, 5, 1, 1, 1, 1, 2, 2, 12, 9, 1, 0, 1, 0, 0, 0, 0, 0},
    {"stride 2 by 3 with stride offset", 4, 4, 1, 3, 3, 2, 3, 1, 1, 1, 1, 15, 17, 1, 0, 0, 0, 0, 1, 0, 1},
    {"dilation 2", 4, 3, 1, 3, 3, 1, 1, 2, 2, 2, 2, 11, 9, 1, 1, 1, 0, 0, 0, 0, 0},
    {"groups", 8, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 9, 7, 1, 0, 1, 0, 0, 1, 0, 0},
    {"depthwise stride 2", 5, 5, 5, 3, 3, 2, 2, 1, 1, 1, 1, 14, 10, 1, 1, 0, 0, 0, 1, 0, 0},
    {"depthwise multiplier 2", 3, 6, 3, 3, 3, 1, 1, 1, 1, 1, 1, 8, 8, 1, 0, 1, 0, 0, 0, 0, 0},
    {"fused max pooling odd size", 4, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 13, 9, 1, 1, 1, 1, 0, 0, 0, 0},
    {"fused average pooling signed", 4, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, 12, 10, 1, 0, 0, 1, 1, 1, 0, 0},
    {"two images", 3, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 8, 6, 2, 0, 1, 0, 0, 0, 0, 0},
    {"style 10 relu", 4, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, 9, 7, 1, 1, 1, 0, 0, 0, 10, 0},
    {"style 10 signed pooled", 4, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 12, 8, 1, 0, 0, 1, 0, 1, 10, 0},
    {"style 10 depthwise two images", 4, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 10, 8, 2, 1, 1, 0, 0, 0, 10, 0},
    {"style 1 relu", 5, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 10, 8, 1, 0, 1, 0, 0, 0, 1, 0},
    {"style 1 signed stride 2", 4, 4, 1, 3, 3, 2, 2, 1, 1, 1, 1, 12, 10, 1, 0, 0, 0, 0, 1, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, ConvRefProgram, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row> &info) { return rowTestName(info.param); });

TEST(ConvRefProgramRefusal, ACheckFailureStopsTheTestWithItsMessage) {
  // 4 groups do not divide 6 input channels, so the bench must refuse with its message.
  const Row r{"groups not dividing", 6, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 8, 8, 1, 0, 1, 0, 0, 0, 0, 0};
  Data d;
  d.input = patternU8(6 * 8 * 8, 3);
  // 3 * 3 * 6 * 4 / 4 = 54 weights, enough for the bench to get as far as its check.
  d.stored.assign(3 * 3 * 6 * 4 / 4, 1);  // the bench reads kW x kH x inC x outC / groups weights
  d.bias.assign(4, 0);
  Expected e;
  // Padding 1 with a 3 x 3 kernel at stride 1 keeps the 8 x 8 size for the tensors writeRun
  // declares.
  e.outW = 8;
  e.outH = 8;
  BenchDir dir;
  writeRun(dir, r, d, e);
  const RunResult run = dir.run(orvelBenchRefPath(), {"list.txt"});
  ASSERT_EQ(run.signal, 0) << run.out;
  EXPECT_NE(run.out.find("Convolution layer error, invalid number of input channels!"), std::string::npos) << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_ConvolutionLayer, PASSED "), 0u) << run.out;
}

}  // namespace

namespace {

// Runs the same layer twice in one process: the plan header must print once and the verdict twice.
TEST(ConvRefProgramPlanTable, HeaderOncePerProcessRowPerLayer) {
  const Row r{"table", 3, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 8, 6, 1, 0, 1, 0, 0, 0, 0, 0};
  const Data d = makeData(r, 99);
  const Expected e = expect(r, d);
  BenchDir dir;
  writeRun(dir, r, d, e);
  // Replaces the one-entry list written by writeRun with two copies of the same parameters.
  dir.writeFile("list.txt", configList({"p.txt", "p.txt"}));
  const RunResult run = dir.run(orvelBenchRefPath(), {"list.txt"});
  ASSERT_EQ(run.signal, 0) << run.out;
  EXPECT_EQ(countOccurrences(run.out, "Layer ID    ,inBlkWidth  ,"), 1u) << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_ConvolutionLayer, PASSED "), 2u) << run.out;
  // One row per test: layer 1; an input block of 24 x 8 (16 + 2 rounded up to 8, 6 + 2 lines) for an output
  // block 16 wide (8 rounded up to 16) and 6 high; 3 input channels in chunks of 1, 4 output channels.
  EXPECT_EQ(countOccurrences(run.out, "      1           24            8           24           16            6       "
                                      "    16            3            4            3            1            4       "
                                      "     1            3            1            1          192           96       "
                                      "     1    \n"),
            2u)
      << run.out;
}

}  // namespace
