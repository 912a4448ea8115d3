// End-to-end equivalence of the deconvolution layer: each row is a small network (a data layer feeding one
// deconvolution) run through orvel_bench, which must print the layer's PASSED verdict and no mismatch line.
// The output file is checked against a plain transposed convolution written here (in the dynamic styles with
// the multiplier of the row's calibrated output range); orvel_bench_ref must print its PASSED line and write,
// in style 0, the same bytes, and in the dynamic styles the plane requantised with its own observed range.
// Rows of two images cut the output into its images with a slice, so every image is checked by value.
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

struct DeconvRow {
  const char *name;
  int channels;  // one per group
  int kW, kH;
  int padW, padH;
  int inW, inH;
  int inSigned, outSigned;
  int style;     // 0, 1 or 10
  int wES;       // weight element size (2 only in style 1)
  int images;
  int flattened = 0; // 1: the deconvolution reads a flatten of the data layer, its images packed with no border
};

std::ostream &operator<<(std::ostream &os, const DeconvRow &r) {
  return os << r.name << " (" << r.channels << " channels, " << r.inW << "x" << r.inH << ", kernel " << r.kW << "x"
            << r.kH << ", pad " << r.padW << "," << r.padH << ", " << (r.inSigned ? "signed" : "unsigned")
            << " input, " << (r.outSigned ? "signed" : "unsigned") << " output, style " << r.style << ", weights "
            << r.wES << " bytes, " << r.images << " images)";
}

constexpr int kInQ0 = 3, kWeightsQ0 = 5, kOutQ0 = 2;  // style 0: shift 6
constexpr int kInQ10 = 3;                             // style 10: bias factor 8
constexpr int kInQ1 = 64, kWeightsQ1 = 32, kBiasQ1 = 16; // style 1: bias factor 128
constexpr int kZero1 = 100, kZero1Wide = 3000;

int outSize(int in, int pad, int k) { return 2 * (in - 1) - 2 * pad + k; }
int zeroOf(const DeconvRow &r) { return r.style != 1 ? 0 : (r.wES == 2 ? kZero1Wide : kZero1); }

struct RowData {
  int outW, outH;
  std::vector<uint8_t> input;    // images x C x inH x inW
  std::vector<int32_t> stored;   // C x kH x kW as stored
  std::vector<int16_t> bias;
  std::vector<int64_t> sums;     // images x C x outH x outW
};

RowData makeData(const DeconvRow &r, uint32_t seed) {
  RowData d;
  d.outW = outSize(r.inW, r.padW, r.kW);
  d.outH = outSize(r.inH, r.padH, r.kH);
  const size_t inCount = static_cast<size_t>(r.images) * r.channels * r.inH * r.inW;
  if (r.inSigned) {
    for (int8_t v : patternS8(inCount, seed)) d.input.push_back(static_cast<uint8_t>(v));
  } else {
    d.input = patternU8(inCount, seed);
  }
  const size_t wCount = static_cast<size_t>(r.channels) * r.kW * r.kH;
  const int zero = zeroOf(r);
  if (r.style == 1) {
    const int spread = r.wES == 2 ? 900 : 40;
    for (int16_t v : patternS16(wCount, seed + 1, -spread, spread)) d.stored.push_back(zero + v);
  } else {
    for (int8_t v : patternS8(wCount, seed + 1, -20, 20)) d.stored.push_back(v);
  }
  d.bias = patternS16(static_cast<size_t>(r.channels), seed + 2, -900, 900);
  int64_t factor = 1;
  if (r.style == 10) factor = int64_t{1} << kInQ10;
  if (r.style == 1) factor = int64_t{kInQ1} * kWeightsQ1 / kBiasQ1;
  for (int n = 0; n < r.images; n++) {
    for (int c = 0; c < r.channels; c++) {
      const int64_t b = r.style == 0 ? d.bias[c] : ((int64_t{d.bias[c]} * factor + 128) >> 8);
      for (int y = 0; y < d.outH; y++) {
        for (int x = 0; x < d.outW; x++) {
          int64_t s = b;
          // Input (j, k) with kernel tap (m, u) lands on (2j + m - padH, 2k + u - padW).
          for (int m = 0; m < r.kH; m++) {
            const int jj = y + r.padH - m;
            if (jj < 0 || jj % 2 != 0 || jj / 2 >= r.inH) continue;
            for (int u = 0; u < r.kW; u++) {
              const int kk = x + r.padW - u;
              if (kk < 0 || kk % 2 != 0 || kk / 2 >= r.inW) continue;
              const uint8_t raw = d.input[((static_cast<size_t>(n) * r.channels + c) * r.inH + jj / 2) * r.inW + kk / 2];
              const int64_t px = r.inSigned ? static_cast<int8_t>(raw) : raw;
              const int64_t w = r.style == 1 ? d.stored[(c * r.kH + m) * r.kW + u] - zero
                                             : d.stored[(c * r.kH + m) * r.kW + u];
              s += px * w;
            }
          }
          d.sums.push_back(s);
        }
      }
    }
  }
  return d;
}

// Bytes of image n (C x outH x outW) for style 0: round by the shift, clamp to the output type.
std::vector<uint8_t> expectedStyle0(const DeconvRow &r, const RowData &d, int n) {
  const int shift = kWeightsQ0 + kInQ0 - kOutQ0;
  const int lo = r.outSigned ? -128 : 0, hi = r.outSigned ? 127 : 255;
  const size_t plane = static_cast<size_t>(r.channels) * d.outW * d.outH;
  std::vector<uint8_t> out;
  for (size_t i = n * plane; i < (n + 1) * plane; i++) {
    const int64_t v = (d.sums[i] + (int64_t{1} << (shift - 1))) >> shift;
    out.push_back(static_cast<uint8_t>(std::min<int64_t>(hi, std::max<int64_t>(lo, v))));
  }
  return out;
}

// Bytes of image n for a dynamic style, the scale of [minVal, maxVal] (margin 0, floored at 128 signed and 256
// unsigned; style 1 worked out in single precision, style 10 by pow2Requant); an unsigned output takes a
// negative sum as 0.
std::vector<uint8_t> expectedDynamic(const DeconvRow &r, const RowData &d, int n, int64_t minVal, int64_t maxVal) {
  int64_t range = r.outSigned ? std::max(std::abs(minVal), std::abs(maxVal)) : static_cast<uint32_t>(maxVal);
  range = std::max<int64_t>(range, r.outSigned ? 128 : 256);
  const size_t plane = static_cast<size_t>(r.channels) * d.outW * d.outH;
  const int lo = r.outSigned ? -128 : 0, hi = r.outSigned ? 127 : 255;
  std::vector<uint8_t> out;
  if (r.style == 10) {
    const int c = pow2ShiftOfRange(range, !r.outSigned);
    for (size_t i = n * plane; i < (n + 1) * plane; i++) {
      out.push_back(static_cast<uint8_t>(pow2Requant(r.outSigned ? d.sums[i] : std::max<int64_t>(0, d.sums[i]), c, !r.outSigned)));
    }
    return out;
  }
  int shift8 = 0;
  if ((!r.outSigned && range > 0x7FFFFE) || (r.outSigned && range > 0x3FFFFE)) {
    range >>= 8;
    shift8 = 8;
  }
  const float full = r.outSigned ? 127.0f : 255.0f;
  const int64_t m = static_cast<int32_t>(full / static_cast<float>(range) * 65536.0f + 0.5f);
  const int shift = shift8 + 16;
  for (size_t i = n * plane; i < (n + 1) * plane; i++) {
    const int64_t s = r.outSigned ? d.sums[i] : std::max<int64_t>(0, d.sums[i]);
    const int64_t v = (s * m + (int64_t{1} << (shift - 1))) >> shift;
    out.push_back(static_cast<uint8_t>(std::min<int64_t>(hi, std::max<int64_t>(lo, v))));
  }
  return out;
}

// Extremes of image n's sums (unsigned output: of the sums clamped at 0).
void observedRange(const DeconvRow &r, const RowData &d, int n, int64_t *lo, int64_t *hi) {
  const size_t plane = static_cast<size_t>(r.channels) * d.outW * d.outH;
  *lo = INT64_MAX;
  *hi = INT64_MIN;
  for (size_t i = n * plane; i < (n + 1) * plane; i++) {
    const int64_t v = r.outSigned ? d.sums[i] : std::max<int64_t>(0, d.sums[i]);
    *lo = std::min(*lo, v);
    *hi = std::max(*hi, v);
  }
}

// The calibrated range of the network file: the extremes over every image, a little narrower than the sums
// of some rows so that saturation is exercised too.
void calibratedRange(const DeconvRow &r, const RowData &d, int32_t *minVal, int32_t *maxVal) {
  int64_t lo = 0, hi = 0;
  for (int n = 0; n < r.images; n++) {
    int64_t a, b;
    observedRange(r, d, n, &a, &b);
    lo = std::min(lo, a);
    hi = std::max(hi, b);
  }
  *minVal = static_cast<int32_t>(lo * 7 / 8);
  *maxVal = static_cast<int32_t>(hi * 7 / 8);
}

struct RowFiles {
  std::vector<uint8_t> net, weights, frame;
};

RowFiles makeFiles(const DeconvRow &r, const RowData &d) {
  Network net;
  net.quantStyle = r.style;
  net.weightsElemSize = r.wES;
  const int inQ = r.style == 0 ? kInQ0 : (r.style == 10 ? kInQ10 : kInQ1);
  Tensor in = tensor(0, r.channels, r.inH, r.inW).type(r.inSigned).setQ(inQ).images(r.images);
  Tensor out = tensor(1, r.channels, d.outH, d.outW).type(r.outSigned).setQ(kOutQ0).images(r.images);
  if (r.style != 0) {
    int32_t lo, hi;
    calibratedRange(r, d, &lo, &hi);
    out.range(lo, hi);
  }
  if (r.flattened) {
    // The same bytes through a flatten (one channel of one line): image 1's first value follows image 0's last.
    const Tensor produced = in;
    net.add(dataLayer(produced));
    in.dataId = 9; // past the ids of the image split's outputs
    Layer flatten;
    flatten.type = kFlatten;
    flatten.input(produced).output(in);
    net.add(flatten);
  } else {
    net.add(dataLayer(in));
  }
  ConvParams cp;
  cp.inC = cp.outC = cp.groups = r.channels;
  cp.kW = r.kW;
  cp.kH = r.kH;
  cp.strideW = cp.strideH = 2;
  cp.padW = r.padW;
  cp.padH = r.padH;
  if (r.style == 0) {
    cp.weightsQ = kWeightsQ0;
    cp.inDataQ = kInQ0;
    cp.outDataQ = kOutQ0;
  } else if (r.style == 1) {
    cp.weightsQ = kWeightsQ1;
    cp.biasQ = kBiasQ1;
    cp.zeroWeightValue = zeroOf(r);
  }
  Layer &layer = net.add(deconvLayer(cp, in, out));
  layer.weightsElemBits = 8 * r.wES;
  // A reader of the output in another group makes it an output buffer of the run, written to the output file.
  if (r.images > 1) {
    addImageSplit(net, out, 2);
  } else {
    net.add(softmaxLayer(out, tensor(2, r.channels, d.outH, d.outW)).group(2));
  }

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

RunResult runRow(const BenchDir &dir, const RowFiles &f, const char *program) {
  dir.writeFile("net.bin", f.net);
  dir.writeFile("w.bin", f.weights);
  dir.writeFile("in.bin", f.frame);
  dir.writeFile("p.txt", convRunParams("out.bin"));
  dir.writeFile("list.txt", configList({"p.txt"}));
  return dir.run(program, {"list.txt"});
}

// First difference of two byte images of N x C x outH x outW, or "" when they are equal.
std::string firstDifference(const DeconvRow &r, const RowData &d, const std::vector<uint8_t> &got,
                            const std::vector<uint8_t> &want, const char *what) {
  if (got.size() != want.size()) {
    return std::string(what) + ": " + std::to_string(got.size()) + " bytes, expected " + std::to_string(want.size());
  }
  for (size_t i = 0; i < want.size(); i++) {
    if (got[i] != want[i]) {
      const size_t plane = static_cast<size_t>(d.outW) * d.outH;
      const int sgn = r.outSigned;
      auto val = [sgn](uint8_t b) { return sgn ? static_cast<int>(static_cast<int8_t>(b)) : static_cast<int>(b); };
      return std::string(what) + ": image " + std::to_string(i / (plane * r.channels)) + ", channel " +
             std::to_string((i / plane) % r.channels) + ", line " +
             std::to_string((i % plane) / d.outW) + ", column " + std::to_string(i % d.outW) + ": wrote " +
             std::to_string(val(got[i])) + ", expected " + std::to_string(val(want[i]));
    }
  }
  return "";
}

class DeconvEquivalence : public ::testing::TestWithParam<DeconvRow> {};

TEST_P(DeconvEquivalence, BothProgramsWriteThePlainTransposedConvolution) {
  const DeconvRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  const RowData d = makeData(r, 0xdec0u + static_cast<uint32_t>(r.kW * 131 + r.kH * 17 + r.inW * 7 + r.inH + r.style));
  const RowFiles f = makeFiles(r, d);

  BenchDir dir;
  const RunResult run = runRow(dir, f, orvelBenchPath());
  ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_Deconv2DLayer,    PASSED "), 1u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "Faling at"), 0u) << r << "\n" << run.out;

  BenchDir refDir;
  const RunResult refRun = runRow(refDir, f, orvelBenchRefPath());
  ASSERT_EQ(refRun.signal, 0) << r << "\n" << refRun.out << refRun.err;
  EXPECT_EQ(countOccurrences(refRun.out, "ZARN_Deconv2DLayer,    PASSED "), 1u) << r << "\n" << refRun.out;

  // The output file holds every image's planes, one image after another.
  bool ok = false;
  const std::vector<uint8_t> accel = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no output file\n" << run.out;
  const std::vector<uint8_t> ref = refDir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no reference output file\n" << refRun.out;
  const size_t imageBytes = static_cast<size_t>(r.channels) * d.outW * d.outH;
  ASSERT_EQ(accel.size(), imageBytes * r.images) << r;
  ASSERT_EQ(ref.size(), imageBytes * r.images) << r;
  for (int n = 0; n < r.images; n++) {
    const std::string image = " image " + std::to_string(n);
    const std::vector<uint8_t> got(accel.begin() + n * imageBytes, accel.begin() + (n + 1) * imageBytes);
    const std::vector<uint8_t> refGot(ref.begin() + n * imageBytes, ref.begin() + (n + 1) * imageBytes);
    if (r.style == 0) {
      EXPECT_EQ(firstDifference(r, d, got, expectedStyle0(r, d, n), ("orvel_bench" + image).c_str()), "") << r;
      EXPECT_EQ(firstDifference(r, d, refGot, got, ("orvel_bench_ref against orvel_bench" + image).c_str()), "") << r;
      continue;
    }
    // orvel_bench requantises every image of the call with the range held on entry; orvel_bench_ref each image
    // with its own observed range.
    int32_t lo, hi;
    calibratedRange(r, d, &lo, &hi);
    EXPECT_EQ(firstDifference(r, d, got, expectedDynamic(r, d, n, lo, hi), ("orvel_bench" + image).c_str()), "")
        << r;
    int64_t obsLo, obsHi;
    observedRange(r, d, n, &obsLo, &obsHi);
    EXPECT_EQ(firstDifference(r, d, refGot, expectedDynamic(r, d, n, obsLo, obsHi), ("orvel_bench_ref" + image).c_str()),
              "")
        << r;
  }
}

// Every accepted kernel size with its pad (2 pad + 1 to 3 pad + 2) in styles 0, 1 and 10. Sizes alternate
// between multiples of 16 and odd sizes, the element types turn with the row, style 1 takes 16-bit
// coefficients every other row.
std::vector<DeconvRow> everyKernelRows() {
  static std::vector<std::string> names;
  std::vector<DeconvRow> rows;
  const int sizes[][2] = {{16, 16}, {17, 9}, {32, 15}, {13, 33}, {31, 16}, {16, 7}};
  int i = 0;
  for (int style : {0, 10, 1}) {
    for (int pad = 0; pad <= 3; pad++) {
      for (int k = 2 * pad + 1; k <= 3 * pad + 2; k++, i++) {
        names.push_back("style " + std::to_string(style) + " k" + std::to_string(k) + " p" + std::to_string(pad));
        const int *s = sizes[i % 6];
        rows.push_back({nullptr, 2 + i % 2, k, k, pad, pad, s[0], s[1], i % 2, (i / 2) % 2 == 0 ? 1 : 0, style,
                        style == 1 && i % 2 == 1 ? 2 : 1, 1});
      }
    }
  }
  for (size_t r = 0; r < rows.size(); r++) rows[r].name = names[r].c_str();
  return rows;
}

// name, channels, kW, kH, padW, padH, inW, inH, inSigned, outSigned, style, wES, images, flattened
const DeconvRow kSpecialRows[] = {
    {"k2 p0 odd", 2, 2, 2, 0, 0, 19, 13, 1, 1, 0, 1, 1},
    {"k4 p1 odd", 2, 4, 4, 1, 1, 21, 11, 1, 0, 0, 1, 1},
    {"k11 p3 odd", 1, 11, 11, 3, 3, 47, 17, 0, 1, 0, 1, 1},
    {"k4x2 p1,0", 2, 4, 2, 1, 0, 18, 10, 0, 1, 0, 1, 1},
    {"k3x8 p1,2", 2, 3, 8, 1, 2, 12, 16, 1, 0, 0, 1, 1},
    {"k11x1 p3,0", 2, 11, 1, 3, 0, 16, 5, 0, 1, 10, 1, 1},
    {"many groups", 9, 4, 4, 1, 1, 5, 6, 1, 1, 0, 1, 1},
    {"one pixel", 2, 4, 4, 1, 1, 1, 1, 0, 1, 0, 1, 1},
    {"two images style 0", 3, 4, 4, 1, 1, 17, 9, 0, 1, 0, 1, 2},
    {"style 10 k2 p0 unsigned out", 2, 2, 2, 0, 0, 23, 7, 1, 0, 10, 1, 1},
    {"style 10 two images", 3, 4, 4, 1, 1, 16, 9, 1, 1, 10, 1, 2},
    {"style 10 two images unsigned out", 2, 7, 7, 2, 2, 16, 16, 0, 0, 10, 1, 2},
    {"style 1 two images", 2, 2, 2, 0, 0, 16, 15, 0, 1, 1, 1, 2},
    {"style 1 16-bit two images", 2, 10, 10, 3, 3, 32, 16, 1, 1, 1, 2, 2},
    // After a flatten the pads' positions hold the neighbouring image's values, which no result may take.
    {"flattened two images k3 p1", 1, 3, 3, 1, 1, 20, 1, 0, 1, 0, 1, 2, 1},
    {"flattened two images k11 p3 style 10", 1, 11, 11, 3, 3, 17, 1, 1, 1, 10, 1, 2, 1},
};

INSTANTIATE_TEST_SUITE_P(EveryKernel, DeconvEquivalence, ::testing::ValuesIn(everyKernelRows()),
                         [](const ::testing::TestParamInfo<DeconvRow> &info) { return rowTestName(info.param); });
INSTANTIATE_TEST_SUITE_P(Rows, DeconvEquivalence, ::testing::ValuesIn(kSpecialRows),
                         [](const ::testing::TestParamInfo<DeconvRow> &info) { return rowTestName(info.param); });

}  // namespace
