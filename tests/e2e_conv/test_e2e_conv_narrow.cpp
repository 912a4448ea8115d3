// End-to-end convolution on narrow planes, in every quantisation style with one and two images:
//  - after a flatten, whose output is one unpadded run (channel pitch W x H, no border), with two or more
//    output channels, dense and sparse, 1x1 and 3x1 kernels;
//  - dense coefficients with a fused 2x2 pooling whose pooled output is one column wide.
// Each row is a data layer, the optional flatten and the convolution, run through orvel_bench, which must print
// every layer's PASSED verdict and no mismatch; the output file (every image) is checked against a plain
// computation written here, and in style 0 orvel_bench_ref must write the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"
#include "zarn_ts_conv_rows.h"

namespace {

using namespace zarn_ts;

struct NarrowRow {
  const char *name;
  int flattened;   // 1: the convolution reads a flatten of the producer's prodC x prodH x prodW planes
  int prodC, prodH, prodW;
  int inC, inH, inW; // the convolution's input (the flatten's output when flattened)
  int outC;
  int kW, kH, padW, padH;
  int kernelType;  // 0 sparse, 1 dense
  int pooling, poolType;
  int relu, inSigned;
  int style = 0;   // 0, 1 or 10
  int images = 1;
  int groups = 1, sW = 1, sH = 1, dW = 1, dH = 1, strideOffset = 0;
};

std::ostream &operator<<(std::ostream &os, const NarrowRow &r) {
  os << r.name << " (";
  if (r.flattened) os << "flatten of " << r.prodC << "x" << r.prodH << "x" << r.prodW << ", ";
  return os << "in " << r.inC << "x" << r.inH << "x" << r.inW << ", out " << r.outC << ", kernel " << r.kW << "x"
            << r.kH << ", pad " << r.padW << "," << r.padH << ", " << (r.kernelType ? "dense" : "sparse")
            << ", pooling " << r.pooling << "/" << r.poolType << ", relu " << r.relu << ", "
            << (r.inSigned ? "signed" : "unsigned") << " input, style " << r.style << ", " << r.images
            << " images)";
}

// Quantisation values (as in the other convolution tables).
constexpr int kInQ0 = 4, kWeightsQ0 = 6, kOutQ0 = 3; // style 0: shift 7
constexpr int kInQ10 = 2;                            // style 10: bias factor 4
constexpr int kInQ1 = 64, kWeightsQ1 = 32, kBiasQ1 = 16, kZero1 = 128; // style 1: bias factor 128

struct NarrowData {
  int convW, convH, outW, outH;
  std::vector<uint8_t> frame;  // images x inC x inH x inW: a flatten keeps the packed bytes' order
  std::vector<int32_t> stored; // weights as stored
  std::vector<int16_t> bias;
  std::vector<int64_t> sums;   // images x outC x convH x convW
  std::vector<int64_t> biasOnly; // the same with every input 0
};

NarrowData makeData(const NarrowRow &r) {
  NarrowData d;
  const uint32_t seed = 0x3a11u + static_cast<uint32_t>(r.inC * 13 + r.inW * 5 + r.inH * 3 + r.outC + r.style);
  d.convW = convOut(r.inW, r.padW, r.kW, r.dW, r.sW);
  d.convH = convOut(r.inH, r.padH, r.kH, r.dH, r.sH);
  d.outW = r.pooling ? d.convW / 2 : d.convW;
  d.outH = r.pooling ? d.convH / 2 : d.convH;
  const size_t inCount = static_cast<size_t>(r.images) * r.inC * r.inH * r.inW;
  if (r.inSigned) {
    for (int8_t v : patternS8(inCount, seed)) d.frame.push_back(static_cast<uint8_t>(v));
  } else {
    d.frame = patternU8(inCount, seed);
  }
  const size_t wCount = static_cast<size_t>(r.kW) * r.kH * r.inC * r.outC;
  const int zero = r.style == 1 ? kZero1 : 0;
  for (int8_t v : patternS8(wCount, seed + 1, -9, 9)) d.stored.push_back(zero + v);
  d.bias = patternS16(static_cast<size_t>(r.outC), seed + 2, -600, 600);
  const int64_t factor = r.style == 10 ? (int64_t{1} << kInQ10) : int64_t{kInQ1} * kWeightsQ1 / kBiasQ1;
  const auto biasTerm = [&](int o) {
    return r.style == 0 ? int64_t{d.bias[o]} : (int64_t{d.bias[o]} * factor + 128) >> 8;
  };
  const std::vector<uint8_t> zeros(d.frame.size(), 0);
  for (int n = 0; n < r.images; n++) {
    const std::vector<int64_t> image = plainConvSums(r, n, d.frame, d.stored, biasTerm, zero);
    d.sums.insert(d.sums.end(), image.begin(), image.end());
    const std::vector<int64_t> bare = plainConvSums(r, n, zeros, d.stored, biasTerm, zero);
    d.biasOnly.insert(d.biasOnly.end(), bare.begin(), bare.end());
  }
  return d;
}

// The stored output range of the dynamic styles: the extremes of every image's sums (ReLU: clamped at 0),
// widened so that the style-1 multiplier stays within 16 bits.
void storedRange(const NarrowRow &r, const NarrowData &d, int32_t *minVal, int32_t *maxVal) {
  int64_t lo = 0, hi = 0;
  for (int64_t s : d.sums) {
    const int64_t v = r.relu ? std::max<int64_t>(0, s) : s;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (r.relu) {
    *minVal = 0;
    *maxVal = static_cast<int32_t>(std::max<int64_t>(hi, 256));
    return;
  }
  const int64_t mag = std::max<int64_t>(std::max(-lo, hi), 128);
  *minVal = static_cast<int32_t>(-mag);
  *maxVal = static_cast<int32_t>(mag);
}

// Every image's output bytes from its sums (d.sums, or d.biasOnly), with the stored range of d.sums: the sums
// requantised (style 0: rounded by the shift; style 10: by the power of two of the range; style 1: by the
// 16-bit multiplier of the range worked out in single precision), clamped to the output type, then pooled.
std::vector<uint8_t> expectedBytes(const NarrowRow &r, const NarrowData &d, const std::vector<int64_t> &sums) {
  const int lo = r.relu ? 0 : -128, hi = r.relu ? 255 : 127;
  std::vector<int> conv(sums.size());
  if (r.style == 0) {
    const int shift = kWeightsQ0 + kInQ0 - kOutQ0;
    for (size_t i = 0; i < sums.size(); i++) {
      const int64_t v = (sums[i] + (int64_t{1} << (shift - 1))) >> shift;
      conv[i] = static_cast<int>(std::min<int64_t>(hi, std::max<int64_t>(lo, v)));
    }
  } else {
    int32_t minVal, maxVal;
    storedRange(r, d, &minVal, &maxVal);
    const int64_t range = r.relu ? maxVal : std::max(std::llabs(minVal), std::llabs(maxVal));
    if (r.style == 10) {
      const int c = pow2ShiftOfRange(range, r.relu != 0);
      for (size_t i = 0; i < sums.size(); i++) {
        conv[i] = pow2Requant(r.relu ? std::max<int64_t>(0, sums[i]) : sums[i], c, r.relu != 0);
      }
    } else {
      const int64_t m = static_cast<int32_t>((r.relu ? 255.0f : 127.0f) / static_cast<float>(range) * 65536.0f + 0.5f);
      for (size_t i = 0; i < sums.size(); i++) {
        const int64_t s = r.relu ? std::max<int64_t>(0, sums[i]) : sums[i];
        const int64_t v = (s * m + (int64_t{1} << 15)) >> 16;
        conv[i] = static_cast<int>(std::min<int64_t>(hi, std::max<int64_t>(lo, v)));
      }
    }
  }
  std::vector<uint8_t> out;
  const size_t perImage = static_cast<size_t>(r.outC) * d.convW * d.convH;
  for (int n = 0; n < r.images; n++) {
    const std::vector<int> image(conv.begin() + static_cast<ptrdiff_t>(n * perImage),
                                 conv.begin() + static_cast<ptrdiff_t>((n + 1) * perImage));
    appendPooledPlanes(r, image, d.convW, d.convH, &out);
  }
  return out;
}

struct NarrowFiles {
  std::vector<uint8_t> net, weights;
};

NarrowFiles makeFiles(const NarrowRow &r, const NarrowData &d) {
  Network net;
  net.quantStyle = r.style;
  const int inQ = r.style == 0 ? kInQ0 : (r.style == 10 ? kInQ10 : kInQ1);
  Tensor in = tensor(0, r.inC, r.inH, r.inW).type(r.inSigned).setQ(inQ).images(r.images);
  if (r.flattened) {
    const Tensor produced = tensor(0, r.prodC, r.prodH, r.prodW).type(r.inSigned).setQ(inQ).images(r.images);
    net.add(dataLayer(produced));
    in.dataId = 5;
    Layer flatten;
    flatten.type = kFlatten;
    flatten.input(produced).output(in);
    net.add(flatten);
  } else {
    net.add(dataLayer(in));
  }
  Tensor out = tensor(1, r.outC, d.outH, d.outW).type(r.relu ? 0 : 1).setQ(kOutQ0).images(r.images);
  if (r.style != 0) {
    int32_t lo, hi;
    storedRange(r, d, &lo, &hi);
    out.range(lo, hi);
  }
  ConvParams cp = convParamsOfRow(r);
  if (r.style == 0) {
    cp.weightsQ = kWeightsQ0;
    cp.inDataQ = kInQ0;
    cp.outDataQ = kOutQ0;
  } else if (r.style == 1) {
    cp.weightsQ = kWeightsQ1;
    cp.biasQ = kBiasQ1;
    cp.zeroWeightValue = kZero1;
  }
  Layer &conv = net.add(convLayer(cp, in, out));
  conv.weightsElemBits = 8;
  // A reader in another group makes the output an output buffer of the run, written to the output file.
  net.add(softmaxLayer(out, tensor(2, r.outC, d.outH, d.outW).images(r.images)).group(2));
  NarrowFiles f;
  f.net = net.image();
  f.weights = convWeightsFile(d.stored, d.bias, 1);
  return f;
}

// Where `got` first differs from `want` (images x outC x outH x outW bytes), or "".
std::string firstDifference(const NarrowRow &r, const NarrowData &d, const std::vector<uint8_t> &got,
                            const std::vector<uint8_t> &want, const char *who) {
  if (got.size() != want.size()) {
    return std::string(who) + " wrote " + std::to_string(got.size()) + " bytes, expected " +
           std::to_string(want.size());
  }
  const size_t plane = static_cast<size_t>(d.outW) * d.outH;
  for (size_t i = 0; i < want.size(); i++) {
    if (got[i] == want[i]) continue;
    const size_t p = i / plane;
    return std::string(who) + ": image " + std::to_string(p / r.outC) + ", channel " + std::to_string(p % r.outC) +
           ", line " + std::to_string((i % plane) / d.outW) + ", column " + std::to_string(i % d.outW) +
           ": wrote " + std::to_string(got[i]) + ", expected " + std::to_string(want[i]);
  }
  return "";
}

class ConvNarrowPlanes : public ::testing::TestWithParam<NarrowRow> {};

TEST_P(ConvNarrowPlanes, BothPathsWriteThePlainResult) {
  const NarrowRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  const NarrowData d = makeData(r);
  const NarrowFiles f = makeFiles(r, d);
  const std::vector<uint8_t> want = expectedBytes(r, d, d.sums);
  // A result the biases alone give would not show that the input was read.
  ASSERT_NE(want, expectedBytes(r, d, d.biasOnly)) << r << ": the input changes no output byte";

  BenchDir dir;
  const RunResult run = runConvFiles(dir, f.net, f.weights, d.frame, orvelBenchPath());
  ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_ConvolutionLayer, PASSED "), 1u) << r << "\n" << run.out;
  if (r.flattened) {
    EXPECT_EQ(countOccurrences(run.out, "ZARN_FlattenLayer, PASSED "), 1u) << r << "\n" << run.out;
  }
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "Failing at"), 0u) << r << "\n" << run.out;
  bool ok = false;
  const std::vector<uint8_t> accel = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no output file\n" << run.out;
  EXPECT_EQ(firstDifference(r, d, accel, want, "orvel_bench"), "") << r;

  // The reference build keeps the layer's Qs in style 0 only (it calibrates the dynamic styles' ranges).
  if (r.style != 0) return;
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  BenchDir refDir;
  const RunResult refRun = runConvFiles(refDir, f.net, f.weights, d.frame, orvelBenchRefPath());
  ASSERT_EQ(refRun.signal, 0) << r << "\n" << refRun.out << refRun.err;
  EXPECT_EQ(refRun.exitCode, 0) << r << "\n" << refRun.out;
  const std::vector<uint8_t> ref = refDir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no reference output file\n" << refRun.out;
  EXPECT_EQ(firstDifference(r, d, ref, want, "orvel_bench_ref"), "") << r;
}

// name, flattened, prodC, prodH, prodW, inC, inH, inW, outC, kW, kH, padW, padH, kernelType, pooling, poolType,
// relu, inSigned
const NarrowRow kShapes[] = {
    // After a flatten: one line of every element, or one channel per element. No padding: the run has no
    // border of its own, so a padded tap would read the neighbouring image's elements.
    {"flatten dense 1x1", 1, 2, 3, 4, 1, 1, 24, 3, 1, 1, 0, 0, 1, 0, 0, 1, 0},
    {"flatten sparse 1x1", 1, 3, 2, 5, 1, 1, 30, 2, 1, 1, 0, 0, 0, 0, 0, 0, 1},
    {"flatten dense 3x1", 1, 2, 4, 5, 1, 1, 40, 4, 3, 1, 0, 0, 1, 0, 0, 0, 0},
    {"flatten sparse 3x1", 1, 4, 3, 3, 1, 1, 36, 2, 3, 1, 0, 0, 0, 0, 0, 1, 1},
    {"flatten wide dense 1x1", 1, 3, 17, 19, 1, 1, 969, 5, 1, 1, 0, 0, 1, 0, 0, 0, 0},
    {"flatten into channels dense 1x1", 1, 3, 3, 3, 27, 1, 1, 5, 1, 1, 0, 0, 1, 0, 0, 1, 0},
    {"flatten into channels sparse 1x1", 1, 2, 2, 3, 12, 1, 1, 3, 1, 1, 0, 0, 0, 0, 0, 0, 1},
    // Dense with a fused 2x2 pooling one column wide: 1-tap and column kernels pool runs of 2 or 3 pixels; a
    // 3x3 kernel's run of 4 is the narrowest pooled in place.
    {"pooled column 1x1 2x2 max", 0, 0, 0, 0, 3, 2, 2, 2, 1, 1, 0, 0, 1, 1, 0, 1, 0},
    {"pooled column 1x1 3x3 average", 0, 0, 0, 0, 2, 3, 3, 3, 1, 1, 0, 0, 1, 1, 1, 0, 1},
    {"pooled column 1x1 many channels max", 0, 0, 0, 0, 40, 5, 3, 9, 1, 1, 0, 0, 1, 1, 0, 0, 1},
    {"pooled column 1x3 4 lines max", 0, 0, 0, 0, 2, 4, 2, 1, 1, 3, 0, 1, 1, 1, 0, 0, 0},
    {"pooled column 1x3 16 lines average", 0, 0, 0, 0, 4, 16, 2, 2, 1, 3, 0, 1, 1, 1, 1, 1, 0},
    {"pooled column 3x3 2x2 max", 0, 0, 0, 0, 3, 2, 2, 2, 3, 3, 1, 1, 1, 1, 0, 1, 0},
};

// Every shape in styles 0, 1 and 10 with one and with two images.
std::vector<NarrowRow> allRows() {
  std::vector<NarrowRow> rows;
  for (const NarrowRow &shape : kShapes) {
    for (int style : {0, 1, 10}) {
      for (int images : {1, 2}) {
        NarrowRow r = shape;
        r.style = style;
        r.images = images;
        rows.push_back(r);
      }
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConvNarrowPlanes, ::testing::ValuesIn(allRows()), [](const auto &info) {
  return rowTestName(info.param) + "_style" + std::to_string(info.param.style) + "_n" +
         std::to_string(info.param.images);
});

}  // namespace
