// End-to-end equivalence of the convolution layer: each row is a small network (a data layer feeding one
// convolution) run through orvel_bench, which must print the layer's PASSED verdict and no mismatch line.
// The output file is also checked against a plain loop written here (in the dynamic styles with the
// multiplier of the row's output range), and in quantisation style 0 orvel_bench_ref must write the same bytes. Rows in the dynamic styles carry output ranges worked out here
// from the layer's 32-bit sums (an uncalibrated range would ask for multipliers beyond 16 bits).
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

struct ConvRow {
  const char *name;
  int inC, outC, groups;
  int kW, kH;
  int sW, sH;
  int dW, dH;
  int padW, padH;
  int inW, inH;
  int kernelType;  // 0 sparse, 1 dense
  int relu;
  int pooling;     // 0 none, 1 fused 2x2 pooling
  int poolType;    // 0 maximum, 1 average
  int inSigned;
  int style;       // 0, 1 or 10
  int strideOffset;
  int wES;         // weight element size (1 or 2; 2 only in style 1)
  int zeroEvery;   // every zeroEvery-th weight is the zero value (0: none)
  int images;      // batch items of the input (0 or 1: one)
};

int imagesOf(const ConvRow &r) { return r.images > 1 ? r.images : 1; }

std::ostream &operator<<(std::ostream &os, const ConvRow &r) {
  return os << r.name << " (in " << r.inC << "x" << r.inH << "x" << r.inW << ", out " << r.outC << ", groups "
            << r.groups << ", kernel " << r.kW << "x" << r.kH << ", stride " << r.sW << "," << r.sH << ", dilation "
            << r.dW << "," << r.dH << ", pad " << r.padW << "," << r.padH << ", "
            << (r.kernelType ? "dense" : "sparse") << ", relu " << r.relu << ", pooling " << r.pooling << "/"
            << r.poolType << ", " << (r.inSigned ? "signed" : "unsigned") << " input, style " << r.style
            << ", stride offset " << r.strideOffset << ", weights " << r.wES << " bytes, " << imagesOf(r)
            << " images)";
}

// Quantisation values of a row.
constexpr int kInQStyle0 = 4;    // the conv's inDataQ word in style 0
constexpr int kWeightsQStyle0 = 6;
constexpr int kOutQStyle0 = 3;   // shift 7
constexpr int kInQDynamic10 = 2; // the producer's q in style 10: bias factor 4
constexpr int kInQDynamic1 = 64; // the producer's q in style 1
constexpr int kWeightsQ1 = 32;
constexpr int kBiasQ1 = 16;      // bias factor 64 x 32 / 16 = 128
constexpr int kZero1 = 128;      // zero point of the style-1 weights (8-bit)
constexpr int kZero1Wide = 1000; // the same with 16-bit weights

struct RowData {
  int convW, convH, outW, outH;
  std::vector<uint8_t> input;  // inC x inH x inW
  std::vector<int32_t> stored; // weights as stored (signed 8-bit, or unsigned 8/16-bit in style 1)
  std::vector<int16_t> bias;
  std::vector<int64_t> sums;   // outC x convH x convW: bias term plus products, as the layer defines them
};

int zeroValueOf(const ConvRow &r) {
  if (r.style != 1) return 0;
  return r.wES == 2 ? kZero1Wide : kZero1;
}

RowData makeData(const ConvRow &r, uint32_t seed) {
  RowData d;
  d.convW = convOut(r.inW, r.padW, r.kW, r.dW, r.sW);
  d.convH = convOut(r.inH, r.padH, r.kH, r.dH, r.sH);
  d.outW = r.pooling ? d.convW / 2 : d.convW;
  d.outH = r.pooling ? d.convH / 2 : d.convH;
  const size_t inCount = static_cast<size_t>(imagesOf(r)) * r.inC * r.inH * r.inW;
  if (r.inSigned) {
    for (int8_t v : patternS8(inCount, seed)) d.input.push_back(static_cast<uint8_t>(v));
  } else {
    d.input = patternU8(inCount, seed);
  }
  const int inPer = r.inC / r.groups;
  const size_t wCount = static_cast<size_t>(r.kW) * r.kH * inPer * r.outC;
  const int zero = zeroValueOf(r);
  if (r.style == 1) {
    const int spread = r.wES == 2 ? 200 : 12;
    for (int16_t v : patternS16(wCount, seed + 1, -spread, spread)) d.stored.push_back(zero + v);
  } else {
    for (int8_t v : patternS8(wCount, seed + 1, -9, 9)) d.stored.push_back(v);
  }
  if (r.zeroEvery > 0) {
    for (size_t i = 0; i < wCount; i += static_cast<size_t>(r.zeroEvery)) d.stored[i] = zero;
  }
  d.bias = patternS16(static_cast<size_t>(r.outC), seed + 2, -600, 600);

  // The sums: b + sum over the group's input channels and taps of input x coefficient.
  int64_t biasFactor = 1;
  if (r.style == 10) biasFactor = int64_t{1} << kInQDynamic10;
  if (r.style == 1) biasFactor = int64_t{kInQDynamic1} * kWeightsQ1 / kBiasQ1;
  for (int n = 0; n < imagesOf(r); n++) {
    const std::vector<int64_t> image = plainConvSums(
        r, n, d.input, d.stored,
        [&](int o) { return r.style == 0 ? int64_t{d.bias[o]} : ((int64_t{d.bias[o]} * biasFactor + 128) >> 8); },
        zero);
    d.sums.insert(d.sums.end(), image.begin(), image.end());
  }
  return d;
}

// The output file's bytes from the convolution's 8-bit planes (convW x convH, values already clamped to the
// output type): the planes themselves, or their fused 2x2 pooling.
std::vector<uint8_t> poolAndPack(const ConvRow &r, const RowData &d, const std::vector<int> &conv) {
  std::vector<uint8_t> out;
  appendPooledPlanes(r, conv, d.convW, d.convH, &out);
  return out;
}

// Style 0 output bytes: round the sum by the shift, clamp to the output type, pool.
std::vector<uint8_t> expectedStyle0(const ConvRow &r, const RowData &d) {
  const int shift = kWeightsQStyle0 + kInQStyle0 - kOutQStyle0;
  const int lo = r.relu ? 0 : -128, hi = r.relu ? 255 : 127;
  std::vector<int> conv(d.sums.size());
  for (size_t i = 0; i < d.sums.size(); i++) {
    const int64_t v = (d.sums[i] + (int64_t{1} << (shift - 1))) >> shift;
    conv[i] = static_cast<int>(std::min<int64_t>(hi, std::max<int64_t>(lo, v)));
  }
  return poolAndPack(r, d, conv);
}

// Dynamic-style output bytes for the output range in the network file (margin 0): style 10 by pow2Requant;
// style 1 the 16-bit multiplier of the range, worked out in single precision, then (sum x multiplier + half)
// >> shift, clamped to the output type; with ReLU a negative sum counts as 0.
std::vector<uint8_t> expectedDynamic(const ConvRow &r, const RowData &d, int32_t minVal, int32_t maxVal) {
  int64_t range = r.relu ? static_cast<uint32_t>(maxVal) : std::max<int64_t>(std::abs(int64_t{minVal}),
                                                                            std::abs(int64_t{maxVal}));
  if (r.style == 10) {
    const int c = pow2ShiftOfRange(range, r.relu != 0);
    std::vector<int> conv(d.sums.size());
    for (size_t i = 0; i < d.sums.size(); i++) {
      conv[i] = pow2Requant(r.relu ? std::max<int64_t>(0, d.sums[i]) : d.sums[i], c, r.relu != 0);
    }
    return poolAndPack(r, d, conv);
  }
  int shift8 = 0;
  if ((r.relu && range > 0x7FFFFE) || (!r.relu && range > 0x3FFFFE)) {
    range >>= 8;
    shift8 = 8;
  }
  const float x = static_cast<float>(range);
  const float full = r.relu ? 255.0f : 127.0f;
  const float scaled = full / x * 65536.0f + 0.5f;
  const int64_t m = static_cast<int32_t>(scaled);
  const int shift = shift8 + 16;
  const int lo = r.relu ? 0 : -128, hi = r.relu ? 255 : 127;
  std::vector<int> conv(d.sums.size());
  for (size_t i = 0; i < d.sums.size(); i++) {
    const int64_t s = r.relu ? std::max<int64_t>(0, d.sums[i]) : d.sums[i];
    const int64_t v = (s * m + (int64_t{1} << (shift - 1))) >> shift;
    conv[i] = static_cast<int>(std::min<int64_t>(hi, std::max<int64_t>(lo, v)));
  }
  return poolAndPack(r, d, conv);
}

// Output range of the dynamic styles: the extremes of the sums (ReLU: of the sums clamped at 0), widened so
// that the output scale's multiplier stays within 16 bits.
void calibratedRange(const ConvRow &r, const RowData &d, int32_t *minVal, int32_t *maxVal) {
  int64_t lo = 0, hi = 0;
  for (int64_t s : d.sums) {
    const int64_t v = r.relu ? std::max<int64_t>(0, s) : s;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (r.relu) {
    *minVal = 0;
    *maxVal = static_cast<int32_t>(std::max<int64_t>(hi, 256));
  } else {
    const int64_t mag = std::max<int64_t>(std::max(-lo, hi), 128);
    *minVal = static_cast<int32_t>(std::min<int64_t>(lo, -mag));
    *maxVal = static_cast<int32_t>(std::max<int64_t>(hi, mag));
  }
}

struct RowFiles {
  std::vector<uint8_t> net;
  std::vector<uint8_t> weights;
  std::vector<uint8_t> frame;
};

RowFiles makeFiles(const ConvRow &r, const RowData &d) {
  Network net;
  net.quantStyle = r.style;
  net.weightsElemSize = r.wES;
  const int inQ = r.style == 0 ? kInQStyle0 : (r.style == 10 ? kInQDynamic10 : kInQDynamic1);
  Tensor in = tensor(0, r.inC, r.inH, r.inW).type(r.inSigned).setQ(inQ).images(imagesOf(r));
  Tensor out = tensor(1, r.outC, d.outH, d.outW).type(r.relu ? 0 : 1).setQ(kOutQStyle0).images(imagesOf(r));
  if (r.style != 0) {
    int32_t lo, hi;
    calibratedRange(r, d, &lo, &hi);
    out.range(lo, hi);
  }
  net.add(dataLayer(in));
  ConvParams cp = convParamsOfRow(r);
  if (r.style == 0) {
    cp.weightsQ = kWeightsQStyle0;
    cp.inDataQ = kInQStyle0;
    cp.outDataQ = kOutQStyle0;
  } else if (r.style == 1) {
    cp.weightsQ = kWeightsQ1;
    cp.biasQ = kBiasQ1;
    cp.zeroWeightValue = zeroValueOf(r);
  }
  Layer &conv = net.add(convLayer(cp, in, out));
  conv.weightsElemBits = 8 * r.wES;
  conv.strideOffsetFlag = r.strideOffset;
  // A reader of the output in another group makes it an output buffer of the run, written to the output file.
  net.add(softmaxLayer(out, tensor(2, r.outC, d.outH, d.outW).images(imagesOf(r))).group(2));

  RowFiles f;
  f.net = net.image();
  ByteWriter w;
  for (int32_t v : d.stored) {
    if (r.wES == 2) {
      w.s16(static_cast<int16_t>(v));
    } else {
      w.u8(static_cast<uint8_t>(v));
    }
  }
  w.s16(d.bias);
  f.weights = w.bytes();
  f.frame = d.input;
  return f;
}

class ConvEquivalence : public ::testing::TestWithParam<ConvRow> {};

TEST_P(ConvEquivalence, AcceleratorPathMatchesTheReference) {
  const ConvRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  const RowData d = makeData(r, 0x5eed0000u + static_cast<uint32_t>(r.inC * 131 + r.outC * 17 + r.inW * 7 + r.inH));
  const RowFiles f = makeFiles(r, d);

  BenchDir dir;
  dir.writeFile("net.bin", f.net);
  dir.writeFile("w.bin", f.weights);
  dir.writeFile("in.bin", f.frame);
  dir.writeFile("p.txt", convRunParams("out.bin"));
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult run = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_ConvolutionLayer, PASSED "), 1u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "Failing at"), 0u) << r << "\n" << run.out;

  // The output file holds one image's planes: the byte checks take rows of one image.
  if (imagesOf(r) > 1) return;
  bool ok = false;
  const std::vector<uint8_t> accel = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no output file\n" << run.out;
  std::vector<uint8_t> want;
  if (r.style == 0) {
    want = expectedStyle0(r, d);
  } else {
    int32_t lo, hi;
    calibratedRange(r, d, &lo, &hi);
    want = expectedDynamic(r, d, lo, hi);
  }
  ASSERT_EQ(accel.size(), want.size()) << r;
  for (size_t i = 0; i < want.size(); i++) {
    if (accel[i] != want[i]) {
      const size_t plane = static_cast<size_t>(d.outW) * d.outH;
      ADD_FAILURE() << r << ": output channel " << i / plane << ", line " << (i % plane) / d.outW << ", column "
                    << i % d.outW << ": orvel_bench wrote " << int(accel[i]) << ", expected " << int(want[i]);
      break;
    }
  }

  // Both programs write the same bytes in style 0 (the dynamic styles move the range in the reference build).
  if (r.style != 0) return;
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  BenchDir refDir;
  refDir.writeFile("net.bin", f.net);
  refDir.writeFile("w.bin", f.weights);
  refDir.writeFile("in.bin", f.frame);
  refDir.writeFile("p.txt", convRunParams("out.bin"));
  refDir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult refRun = refDir.run(orvelBenchRefPath(), {"list.txt"});
  ASSERT_EQ(refRun.signal, 0) << r << "\n" << refRun.out << refRun.err;
  const std::vector<uint8_t> ref = refDir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no reference output file\n" << refRun.out;
  ASSERT_EQ(ref.size(), accel.size()) << r;
  for (size_t i = 0; i < ref.size(); i++) {
    if (ref[i] != accel[i]) {
      const size_t plane = static_cast<size_t>(d.outW) * d.outH;
      ADD_FAILURE() << r << ": output channel " << i / plane << ", line " << (i % plane) / d.outW << ", column "
                    << i % d.outW << ": orvel_bench " << int(accel[i]) << ", orvel_bench_ref " << int(ref[i]);
      break;
    }
  }
}

// name, inC, outC, groups, kW, kH, sW, sH, dW, dH, padW, padH, inW, inH, kernelType, relu, pooling, poolType,
// inSigned, style, strideOffset, wES, zeroEvery, images
const ConvRow kRows[] = {
    // Dense forms.
    {"dense 1x1", 8, 8, 1, 1, 1, 1, 1, 1, 1, 0, 0, 7, 5, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense 1x1 odd channels", 5, 7, 1, 1, 1, 1, 1, 1, 1, 0, 0, 9, 6, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"dense 3x3 odd sizes", 3, 5, 1, 3, 3, 1, 1, 1, 1, 1, 1, 9, 7, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense 3x3 even sizes", 4, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, 8, 8, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"dense 3x3 five inputs", 5, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 10, 6, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense 3x3 two block rows", 4, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 40, 40, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense column 1x3", 4, 4, 1, 1, 3, 1, 1, 1, 1, 0, 1, 6, 10, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense 3x3 no padding", 6, 3, 1, 3, 3, 1, 1, 1, 1, 0, 0, 11, 9, 1, 1, 0, 0, 1, 0, 0, 1, 0, 1},
    {"dense 3x3 odd pitch edge blocks", 4, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 33, 35, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"dense 1x1 channels rounded up", 4, 40, 1, 1, 1, 1, 1, 1, 1, 0, 0, 6, 6, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense 3x3 wide coefficient rows", 1824, 2, 1, 3, 3, 1, 1, 1, 1, 1, 1, 2, 2, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    // Sparse forms.
    {"sparse 3x3", 8, 8, 1, 3, 3, 1, 1, 1, 1, 1, 1, 10, 6, 0, 1, 0, 0, 0, 0, 0, 1, 3, 1},
    {"sparse 5x5", 3, 4, 1, 5, 5, 1, 1, 1, 1, 2, 2, 12, 9, 0, 0, 0, 0, 1, 0, 0, 1, 2, 1},
    {"sparse 3x3 channels rounded up", 6, 12, 1, 3, 3, 1, 1, 1, 1, 1, 1, 9, 5, 0, 1, 0, 0, 0, 0, 0, 1, 4, 1},
    {"sparse 3x3 three block columns", 8, 8, 1, 3, 3, 1, 1, 1, 1, 1, 1, 70, 12, 0, 1, 0, 0, 0, 0, 0, 1, 3, 1},
    {"sparse 1x1", 6, 5, 1, 1, 1, 1, 1, 1, 1, 0, 0, 17, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},
    {"sparse count ring wraps", 704, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, 4, 4, 0, 1, 0, 0, 0, 0, 0, 1, 3, 1},
    {"sparse all zero", 4, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 8, 8, 0, 1, 0, 0, 0, 0, 0, 1, 1, 1},
    // Strides and dilations.
    {"stride 2", 6, 8, 1, 3, 3, 2, 2, 1, 1, 1, 1, 15, 11, 0, 1, 0, 0, 0, 0, 0, 1, 3, 1},
    {"stride 2 dense marked", 4, 4, 1, 3, 3, 2, 2, 1, 1, 1, 1, 16, 16, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"stride 2 with stride offset", 4, 6, 1, 3, 3, 2, 2, 1, 1, 1, 1, 14, 12, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1},
    {"stride 1 by 2", 4, 4, 1, 3, 3, 1, 2, 1, 1, 1, 1, 12, 13, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"stride 2 by 1", 4, 4, 1, 3, 3, 2, 1, 1, 1, 1, 1, 13, 9, 0, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"stride 2 by 3", 3, 5, 1, 3, 3, 2, 3, 1, 1, 1, 1, 15, 17, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"stride 1 by 4", 3, 4, 1, 3, 3, 1, 4, 1, 1, 1, 1, 10, 18, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dilation 2", 4, 4, 1, 3, 3, 1, 1, 2, 2, 2, 2, 11, 9, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dilation 2 dense marked", 3, 4, 1, 3, 3, 1, 1, 2, 2, 2, 2, 9, 9, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    // Groups and depthwise.
    {"groups", 8, 8, 2, 3, 3, 1, 1, 1, 1, 1, 1, 9, 7, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"groups dense", 6, 4, 2, 1, 1, 1, 1, 1, 1, 0, 0, 8, 5, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"depthwise stride 1", 6, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 13, 9, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"depthwise stride 2", 5, 5, 5, 3, 3, 2, 2, 1, 1, 1, 1, 14, 10, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"depthwise 5x5 stride 2 by 1", 3, 3, 3, 5, 5, 2, 1, 1, 1, 2, 2, 11, 9, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"depthwise row blocks", 2, 2, 2, 3, 3, 1, 1, 1, 1, 1, 1, 130, 130, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"depthwise partial channel block", 37, 37, 37, 3, 3, 1, 1, 1, 1, 1, 1, 20, 16, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"depthwise channel groups of 16-bit regions", 60, 60, 60, 3, 3, 1, 1, 1, 1, 1, 1, 4, 1100, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    // Fused pooling.
    {"fused max pooling", 4, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 12, 8, 1, 1, 1, 0, 0, 0, 0, 1, 0, 1},
    {"fused average pooling signed", 4, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, 12, 10, 0, 0, 1, 1, 1, 0, 0, 1, 2, 1},
    {"fused max pooling sparse stride 2", 4, 4, 1, 3, 3, 2, 2, 1, 1, 1, 1, 20, 18, 0, 0, 1, 0, 0, 0, 0, 1, 3, 1},
    {"fused average pooling depthwise shape", 3, 3, 3, 3, 3, 1, 1, 1, 1, 1, 1, 10, 10, 1, 1, 1, 1, 0, 0, 0, 1, 0, 1},
    // Two batch items.
    {"two images sparse", 4, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, 9, 7, 0, 1, 0, 0, 0, 0, 0, 1, 3, 2},
    {"two images depthwise", 5, 5, 5, 3, 3, 2, 2, 1, 1, 1, 1, 11, 9, 1, 0, 0, 0, 1, 0, 0, 1, 0, 2},
    {"two images dense groups", 6, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1, 8, 6, 1, 1, 0, 0, 0, 0, 0, 1, 0, 2},
    // Dynamic styles.
    {"style 1 dense 3x3", 4, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, 9, 7, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1},
    {"style 1 sparse signed", 5, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 10, 8, 0, 0, 0, 0, 1, 1, 0, 1, 3, 1},
    {"style 1 16-bit weights stride 2", 4, 4, 1, 3, 3, 2, 2, 1, 1, 1, 1, 12, 10, 0, 1, 0, 0, 0, 1, 0, 2, 3, 1},
    {"style 1 depthwise", 4, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 11, 9, 1, 0, 0, 0, 0, 1, 0, 1, 0, 1},
    {"style 1 pooling", 4, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 12, 8, 1, 1, 1, 1, 0, 1, 0, 1, 0, 1},
    {"style 10 sparse", 6, 6, 1, 3, 3, 1, 1, 1, 1, 1, 1, 9, 9, 0, 0, 0, 0, 1, 10, 0, 1, 2, 1},
    {"style 10 dense 1x1", 8, 4, 1, 1, 1, 1, 1, 1, 1, 0, 0, 7, 7, 1, 1, 0, 0, 0, 10, 0, 1, 0, 1},
    {"style 10 depthwise stride 2", 4, 4, 4, 3, 3, 2, 2, 1, 1, 1, 1, 12, 12, 1, 1, 0, 0, 1, 10, 0, 1, 0, 1},
    {"style 10 max pooling", 4, 4, 1, 3, 3, 1, 1, 1, 1, 1, 1, 16, 8, 0, 0, 1, 0, 1, 10, 0, 1, 0, 1},
    {"style 10 groups dilation", 6, 6, 3, 3, 3, 1, 1, 2, 2, 2, 2, 10, 10, 0, 1, 0, 0, 0, 10, 0, 1, 0, 1},
    // Strided layers marked dense (horizontal strides 1 and 2, vertical ones up to 3), with other kernel sizes,
    // and two images.
    {"dense marked 3x3 stride 2 wide", 3, 8, 1, 3, 3, 2, 2, 1, 1, 1, 1, 37, 21, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense marked 5x5 stride 2 by 3", 4, 5, 1, 5, 5, 2, 3, 1, 1, 1, 1, 19, 17, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"dense marked 3x3 stride 2 by 1 wide", 3, 4, 1, 3, 3, 2, 1, 1, 1, 1, 1, 20, 9, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense marked 3x3 stride 1 by 3", 3, 4, 1, 3, 3, 1, 3, 1, 1, 1, 1, 11, 20, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"dense marked 3x3 stride 2 by 3", 5, 6, 1, 3, 3, 2, 3, 1, 1, 1, 1, 18, 19, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense marked 3x3 stride 2 no padding", 2, 7, 1, 3, 3, 2, 2, 1, 1, 0, 0, 23, 15, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"dense marked 1x1 stride 2", 6, 5, 1, 1, 1, 2, 2, 1, 1, 0, 0, 17, 12, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense marked 1x1 stride 1 by 3", 4, 4, 1, 1, 1, 1, 3, 1, 1, 0, 0, 16, 7, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"dense marked 5x5 stride 2", 3, 4, 1, 5, 5, 2, 2, 1, 1, 2, 2, 21, 19, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense marked 2x2 stride 2", 3, 6, 1, 2, 2, 2, 2, 1, 1, 0, 0, 16, 14, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"dense marked 1x3 column stride 2", 4, 4, 1, 1, 3, 2, 2, 1, 1, 0, 1, 15, 15, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"dense marked 7x3 stride 2 by 3", 3, 3, 1, 7, 3, 2, 3, 1, 1, 3, 1, 26, 13, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"two images dense marked stride 2", 3, 8, 1, 3, 3, 2, 2, 1, 1, 1, 1, 30, 18, 1, 1, 0, 0, 0, 0, 0, 1, 0, 2},
    {"two images dense marked stride 2 by 3 signed", 4, 4, 1, 3, 3, 2, 3, 1, 1, 1, 1, 20, 16, 1, 0, 0, 0, 1, 0, 0, 1, 0, 2},
    {"style 1 dense marked stride 2", 3, 6, 1, 3, 3, 2, 2, 1, 1, 1, 1, 21, 17, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1},
    {"style 10 dense marked stride 2 by 3", 3, 5, 1, 3, 3, 2, 3, 1, 1, 1, 1, 22, 16, 1, 0, 0, 0, 1, 10, 0, 1, 0, 1},
    // Depthwise planes whose width fills whole 16-pixel steps, spans several and leaves a short last step.
    {"depthwise width 16", 6, 6, 6, 3, 3, 1, 1, 1, 1, 1, 1, 16, 8, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"depthwise width 33 signed", 5, 5, 5, 3, 3, 1, 1, 1, 1, 1, 1, 33, 7, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1},
    {"depthwise stride 2 width 24", 7, 7, 7, 3, 3, 2, 2, 1, 1, 1, 1, 48, 12, 1, 1, 0, 0, 0, 0, 0, 1, 0, 1},
    {"two images depthwise width 14", 9, 9, 9, 3, 3, 1, 1, 1, 1, 1, 1, 14, 14, 1, 0, 0, 0, 1, 0, 0, 1, 0, 2},
    {"style 1 depthwise width 20", 4, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 20, 9, 1, 1, 0, 0, 0, 1, 0, 1, 0, 1},
    {"style 10 depthwise 5x5 width 18", 3, 3, 3, 5, 5, 1, 1, 1, 1, 2, 2, 18, 11, 1, 0, 0, 0, 1, 10, 0, 1, 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, ConvEquivalence, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ConvRow> &info) { return rowTestName(info.param); });

}  // namespace
