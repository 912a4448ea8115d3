// Real values through the output Q: a convolution (tiled or depthwise) or a deconvolution fed by a data layer
// is run through orvel_bench (and, for one image, orvel_bench_ref); each output byte read through the Q the
// run printed (styles 10: v / 2^Q with the printed Q; style 0: v / 2^Q with the layer's output Q) must lie
// within one output step of the layer computed here in double precision on the inputs' real values (input
// v / 2^inQ, weight w / 2^weightsQ, bias b / 2^(weightsQ + 8) in style 10 and b / 2^(inQ + weightsQ) in style
// 0). The inputs are exact in their Q, so no input rounding adds to the step. With two images orvel_bench
// requantises both by one shift: the printed Qs must agree, and image 1 is read by value from a second run
// with the images swapped (the output file holds image 0). Style-1 rows print how far the bytes read as
// v / q lie from the real values; they check only the verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"
#include "zarn_ts_conv_rows.h"

namespace {

using namespace zarn_ts;

enum Kind { kTiled, kDepthwise, kDeconv };

struct RealRow {
  const char *name;
  Kind kind;
  int style;
  int images;
  int relu;      // 1: unsigned output
  int inSigned;
  int inQ, weightsQ;
  int outQ;      // style 0: the layer's output Q
  int inLo, inHi;
  int wLo, wHi;
  int biasLo, biasHi;
  int biasQ, zero; // style 1
  // Geometry (deconvolution: stride 2, kernel kW x kH, pad padW x padH).
  int inC = 4, outC = 4, inW = 13, inH = 9, kW = 3, kH = 3, padW = 1, padH = 1;
  int groups = 1, sW = 1, sH = 1, dW = 1, dH = 1, kernelType = 1, pooling = 0, poolType = 0, strideOffset = 0;
};

std::ostream &operator<<(std::ostream &os, const RealRow &r) {
  static const char *kinds[] = {"tiled", "depthwise", "deconvolution"};
  return os << r.name << " (" << kinds[r.kind] << ", style " << r.style << ", " << r.images << " images, relu "
            << r.relu << ", " << (r.inSigned ? "signed" : "unsigned") << " input, inQ " << r.inQ << ", weightsQ "
            << r.weightsQ << ")";
}

RealRow realRow(const char *name, Kind kind, int style, int images, int relu, int inSigned, int inQ, int weightsQ,
                int outQ = 0) {
  RealRow r{name, kind, style, images, relu, inSigned, inQ, weightsQ, outQ, 0, 0, -20, 20, -600, 600, 0, 0};
  if (kind != kTiled) r.groups = r.inC;
  if (kind == kDeconv) {
    r.kW = r.kH = 4;
    r.inW = 9;
    r.inH = 7;
  }
  return r;
}

RealRow inputs(RealRow r, int lo, int hi, int wLo, int wHi) {
  r.inLo = lo;
  r.inHi = hi;
  r.wLo = wLo;
  r.wHi = wHi;
  return r;
}

RealRow biases(RealRow r, int lo, int hi) {
  r.biasLo = lo;
  r.biasHi = hi;
  return r;
}

RealRow style1(RealRow r, int biasQ, int zero) {
  r.biasQ = biasQ;
  r.zero = zero;
  return r;
}

int outW(const RealRow &r) {
  return r.kind == kDeconv ? 2 * (r.inW - 1) - 2 * r.padW + r.kW : convOut(r.inW, r.padW, r.kW, r.dW, r.sW);
}
int outH(const RealRow &r) {
  return r.kind == kDeconv ? 2 * (r.inH - 1) - 2 * r.padH + r.kH : convOut(r.inH, r.padH, r.kH, r.dH, r.sH);
}

struct RealData {
  std::vector<uint8_t> input; // images x inC x inH x inW
  std::vector<int32_t> stored;
  std::vector<int16_t> bias;
};

RealData makeData(const RealRow &r) {
  RealData d;
  const uint32_t seed = 0x7e1u + static_cast<uint32_t>(r.kind * 31 + r.style * 7 + r.images + r.inQ);
  d.input = rowInput(r, static_cast<size_t>(r.images) * r.inC * r.inH * r.inW, seed);
  const size_t wCount = static_cast<size_t>(r.kW) * r.kH * (r.inC / r.groups) * r.outC;
  for (int16_t v : patternS16(wCount, seed + 1, r.wLo, r.wHi)) d.stored.push_back(r.zero + v);
  d.bias = patternS16(static_cast<size_t>(r.outC), seed + 2, r.biasLo, r.biasHi);
  return d;
}

double inputReal(const RealRow &r, uint8_t raw) {
  const double v = r.inSigned ? static_cast<int8_t>(raw) : raw;
  return r.style == 1 ? v / r.inQ : std::ldexp(v, -r.inQ);
}
double weightReal(const RealRow &r, int32_t stored) {
  return r.style == 1 ? static_cast<double>(stored - r.zero) / r.weightsQ : std::ldexp(stored, -r.weightsQ);
}
double biasReal(const RealRow &r, int16_t bias) {
  if (r.style == 1) return static_cast<double>(bias) / (256.0 * (r.biasQ == 0 ? 1 : r.biasQ));
  return std::ldexp(bias, r.style == 10 ? -(r.weightsQ + 8) : -(r.inQ + r.weightsQ));
}

// The layer on real values, image n: outC x outH x outW, an unsigned output clamped at 0.
std::vector<double> realOutput(const RealRow &r, const RealData &d, int n) {
  const int W = outW(r), H = outH(r);
  const int inPer = r.inC / r.groups, outPer = r.outC / r.groups;
  std::vector<double> out;
  for (int o = 0; o < r.outC; o++) {
    const int g = o / outPer;
    for (int y = 0; y < H; y++) {
      for (int x = 0; x < W; x++) {
        double s = biasReal(r, d.bias[o]);
        for (int c = 0; c < inPer; c++) {
          const int ic = g * inPer + c;
          for (int ky = 0; ky < r.kH; ky++) {
            for (int kx = 0; kx < r.kW; kx++) {
              int iy, ix;
              if (r.kind == kDeconv) {
                // Input (j, k) with tap (m, u) lands on (2j + m - padH, 2k + u - padW).
                const int jj = y + r.padH - ky, kk = x + r.padW - kx;
                if (jj < 0 || kk < 0 || jj % 2 != 0 || kk % 2 != 0) continue;
                iy = jj / 2;
                ix = kk / 2;
              } else {
                iy = y * r.sH + ky * r.dH - r.padH;
                ix = x * r.sW + kx * r.dW - r.padW;
              }
              if (iy < 0 || iy >= r.inH || ix < 0 || ix >= r.inW) continue;
              const uint8_t raw = d.input[((static_cast<size_t>(n) * r.inC + ic) * r.inH + iy) * r.inW + ix];
              const int32_t w = d.stored[((static_cast<size_t>(o) * inPer + c) * r.kH + ky) * r.kW + kx];
              s += inputReal(r, raw) * weightReal(r, w);
            }
          }
        }
        out.push_back(r.relu ? std::max(0.0, s) : s);
      }
    }
  }
  return out;
}

// The stored output range: the extremes of every image's sums in the sums' own units (so that nothing
// saturates), the sums' unit 2^-(inQ + weightsQ) in styles 0 and 10, 1 / (inQ x weightsQ) in style 1.
void storedRange(const RealRow &r, const RealData &d, int32_t *lo, int32_t *hi) {
  const double unit = r.style == 1 ? 1.0 / (static_cast<double>(r.inQ) * r.weightsQ) : std::ldexp(1.0, -(r.inQ + r.weightsQ));
  double a = 0, b = 0;
  for (int n = 0; n < r.images; n++) {
    for (double v : realOutput(r, d, n)) {
      a = std::min(a, v);
      b = std::max(b, v);
    }
  }
  // Held within +-(2^31 - 1) (the refusal rows' sums pass 32 bits; they are never requantised).
  const double top = 2147483647.0;
  a = std::max(-top, std::floor(a / unit));
  b = std::min(top, std::ceil(b / unit));
  if (!r.relu) {
    b = std::max(-a, b);
    a = -b;
  }
  *lo = static_cast<int32_t>(a);
  *hi = static_cast<int32_t>(b);
}

std::vector<uint8_t> networkFile(const RealRow &r, const RealData &d) {
  int32_t lo, hi;
  storedRange(r, d, &lo, &hi);
  Network net;
  net.quantStyle = r.style;
  net.weightsElemSize = r.style == 1 ? 2 : 1;
  Tensor in = tensor(0, r.inC, r.inH, r.inW).type(r.inSigned).setQ(r.inQ).images(r.images);
  Tensor out = tensor(1, r.outC, outH(r), outW(r)).type(r.relu ? 0 : 1).setQ(r.outQ).images(r.images).range(lo, hi);
  net.add(dataLayer(in));
  ConvParams cp = convParamsOfRow(r);
  cp.weightsQ = r.weightsQ;
  cp.biasQ = r.biasQ;
  cp.zeroWeightValue = r.zero;
  cp.inDataQ = r.inQ;
  cp.outDataQ = r.outQ;
  if (r.kind == kDeconv) {
    cp.strideW = cp.strideH = 2;
    cp.enableRelu = 0; // the output's element type decides
  }
  Layer &layer = net.add(r.kind == kDeconv ? deconvLayer(cp, in, out) : convLayer(cp, in, out));
  layer.weightsElemBits = r.style == 1 ? 16 : 8;
  net.add(softmaxLayer(out, tensor(2, r.outC, outH(r), outW(r)).images(r.images)).group(2));
  return net.image();
}

RunResult runOnce(const BenchDir &dir, const RealRow &r, const RealData &d, const char *program) {
  return runConvFiles(dir, networkFile(r, d), convWeightsFile(d.stored, d.bias, r.style == 1 ? 2 : 1), d.input, program);
}

// The Qs a run printed (" Out Q : %8d , "), in order.
std::vector<int> printedQs(const std::string &out) {
  std::vector<int> qs;
  const std::string key = " Out Q : ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    qs.push_back(std::atoi(out.c_str() + at + key.size()));
  }
  return qs;
}

// The largest distance, in output steps, of image 0's bytes read through q from the real values of `want`.
double largestError(const RealRow &r, const std::vector<uint8_t> &bytes, const std::vector<double> &want, int q,
                    std::string *where) {
  double worst = 0;
  for (size_t i = 0; i < want.size() && i < bytes.size(); i++) {
    const int v = r.relu ? bytes[i] : static_cast<int8_t>(bytes[i]);
    const double step = r.style == 1 ? 1.0 / q : std::ldexp(1.0, -q);
    const double err = std::fabs(v * step - want[i]) / step;
    if (err > worst) {
      worst = err;
      char text[160];
      std::snprintf(text, sizeof(text), "element %zu: byte %d, real %.6f, step %.3g", i, v, want[i], step);
      *where = text;
    }
  }
  return worst;
}

// Runs the row, checks the verdict, and returns image 0's bytes and the printed Qs.
std::vector<uint8_t> runAndRead(const RealRow &r, const RealData &d, const char *program, std::vector<int> *qs) {
  BenchDir dir;
  const RunResult run = runOnce(dir, r, d, program);
  EXPECT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  const char *verdict = r.kind == kDeconv ? "ZARN_Deconv2DLayer,    PASSED " : "ZARN_ConvolutionLayer, PASSED ";
  EXPECT_EQ(countOccurrences(run.out, verdict), 1u) << r << ": " << program << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << ": " << program << "\n" << run.out;
  *qs = printedQs(run.out);
  bool ok = false;
  std::vector<uint8_t> bytes = dir.readFile("out.bin", &ok);
  EXPECT_TRUE(ok) << r << ": no output file\n" << run.out;
  return bytes;
}

class ConvRealValues : public ::testing::TestWithParam<RealRow> {};

TEST_P(ConvRealValues, OutputReadThroughItsQIsTheRealResultWithinAStep) {
  const RealRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  const RealData d = makeData(r);
  const size_t perImage = static_cast<size_t>(r.outC) * outH(r) * outW(r);

  // orvel_bench: the output file holds every image of the call, one after the other.
  std::vector<int> qs;
  const std::vector<uint8_t> all = runAndRead(r, d, orvelBenchPath(), &qs);
  ASSERT_EQ(all.size(), perImage * static_cast<size_t>(r.images)) << r;
  int q = r.outQ;
  if (r.style != 0) {
    ASSERT_EQ(qs.size(), static_cast<size_t>(r.images)) << r << ": printed Qs";
    for (int v : qs) EXPECT_EQ(v, qs[0]) << r << ": the images of a call share one Q";
    q = qs[0];
  }
  double worst = 0;
  for (int n = 0; n < r.images; n++) {
    const std::vector<uint8_t> bytes(all.begin() + static_cast<ptrdiff_t>(perImage * n),
                                     all.begin() + static_cast<ptrdiff_t>(perImage * (n + 1)));
    std::string where;
    const double err = largestError(r, bytes, realOutput(r, d, n), q, &where);
    worst = std::max(worst, err);
    if (r.style != 1) {
      EXPECT_LE(err, 1.0 + 1e-9) << r << ": orvel_bench image " << n << ", Q " << q << ", " << where;
    }
  }
  std::printf("real-value error (orvel_bench): %s: %.3f output steps\n", r.name, worst);

  if (r.images != 1) return;
  const std::vector<uint8_t> bytes = runAndRead(r, d, orvelBenchRefPath(), &qs);
  ASSERT_EQ(bytes.size(), perImage) << r;
  q = r.style == 0 ? r.outQ : (qs.empty() ? 0 : qs[0]);
  std::string where;
  const double err = largestError(r, bytes, realOutput(r, d, 0), q, &where);
  std::printf("real-value error (orvel_bench_ref): %s: %.3f output steps\n", r.name, err);
  if (r.style != 1) {
    EXPECT_LE(err, 1.0 + 1e-9) << r << ": orvel_bench_ref, Q " << q << ", " << where;
  }
}

const RealRow kRealRows[] = {
    realRow("style 10 tiled relu", kTiled, 10, 1, 1, 0, 4, 6),
    realRow("style 10 tiled signed", kTiled, 10, 1, 0, 1, 7, 5),
    realRow("style 10 tiled two images", kTiled, 10, 2, 1, 1, 4, 6),
    realRow("style 10 depthwise relu", kDepthwise, 10, 1, 1, 0, 4, 6),
    realRow("style 10 depthwise signed two images", kDepthwise, 10, 2, 0, 1, 3, 7),
    realRow("style 10 deconvolution signed", kDeconv, 10, 1, 0, 1, 5, 6),
    realRow("style 10 deconvolution unsigned two images", kDeconv, 10, 2, 1, 0, 4, 6),
    // A negative input Q: the bias term is bias / 2^11 rounded half up.
    biases(realRow("style 10 negative input Q", kTiled, 10, 1, 0, 1, -3, 4), -30000, 30000),
    biases(realRow("style 10 negative input Q deconvolution", kDeconv, 10, 1, 0, 0, -3, 4), -30000, 30000),
    // An input Q of 36: the bias term is bias x 2^28, which fits for |bias| <= 7.
    biases(realRow("style 10 input Q 36", kTiled, 10, 1, 1, 0, 36, 2), -7, 7),
    biases(realRow("style 10 input Q 36 depthwise", kDepthwise, 10, 1, 0, 1, 36, 2), -7, 7),
    // Style 0: Q is the layer's own output Q (shift weightsQ + inQ - outQ = 7).
    inputs(realRow("style 0 tiled", kTiled, 0, 1, 1, 0, 4, 6, 3), 0, 15, -8, 8),
    inputs(realRow("style 0 depthwise signed", kDepthwise, 0, 1, 0, 1, 4, 6, 3), -15, 15, -8, 8),
    inputs(realRow("style 0 deconvolution", kDeconv, 0, 1, 0, 1, 4, 6, 3), -15, 15, -8, 8),
    // Style 1: read as v / q; the figure is printed, only the verdicts are checked.
    style1(realRow("style 1 tiled", kTiled, 1, 1, 1, 0, 64, 64), 16, 128),
    style1(realRow("style 1 depthwise", kDepthwise, 1, 1, 0, 1, 64, 64), 16, 128),
    style1(realRow("style 1 deconvolution", kDeconv, 1, 1, 0, 1, 64, 32), 16, 100),
};

INSTANTIATE_TEST_SUITE_P(Rows, ConvRealValues, ::testing::ValuesIn(kRealRows),
                         [](const ::testing::TestParamInfo<RealRow> &info) { return rowTestName(info.param); });


// A bias term beyond the 32-bit sums, or a style-10 output Q outside -128..127, depends on Qs known only at
// run time: both programs print a line naming the layer and the value, and the verdict FAILED.
struct RefusalRow {
  RealRow row;
  const char *line; // the start of the line both programs print
};

std::ostream &operator<<(std::ostream &os, const RefusalRow &r) { return os << r.row; }

class ConvRunTimeRefusal : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(ConvRunTimeRefusal, BothProgramsNameTheLayerAndFail) {
  const RefusalRow &c = GetParam();
  const RealRow &r = c.row;
  const RealData d = makeData(r);
  const char *failed = r.kind == kDeconv ? "ZARN_Deconv2DLayer,    FAILED!!!!!! " : "ZARN_ConvolutionLayer, FAILED!!!!!! ";
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "program not built";
    BenchDir dir;
    const RunResult run = runOnce(dir, r, d, program);
    EXPECT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
    EXPECT_EQ(countOccurrences(run.out, failed), 1u) << r << ": " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "PASSED"), 0u) << r << ": " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, c.line), 1u) << r << ": " << program << " should print \"" << c.line << "\"\n"
                                                     << run.out;
  }
}

const RefusalRow kRefusalRows[] = {
    // bias x 2^(40 - 8): beyond 32 bits for every non-zero bias.
    {biases(realRow("style 10 input Q 40", kTiled, 10, 1, 1, 0, 40, 2), 1, 1),
     "ZARN convolution layer 1, channel 0: bias term 1 x 2^(40 - 8) does not fit the 32-bit accumulator"},
    {biases(realRow("style 10 input Q 40 depthwise", kDepthwise, 10, 1, 0, 1, 40, 2), -1, -1),
     "ZARN convolution layer 1, channel 0: bias term -1 x 2^(40 - 8) does not fit"},
    {biases(realRow("style 10 input Q 33 deconvolution", kDeconv, 10, 1, 0, 1, 33, 2), 64, 64),
     "ZARN deconvolution layer 1, channel 0: bias term 64 x 2^(33 - 8) does not fit"},
    // Style 1: factor 2^20 x 2^20 / 1; 600 x 2^40 / 256 passes 32 bits.
    {style1(biases(realRow("style 1 factor 2^40", kTiled, 1, 1, 1, 0, 1 << 20, 1 << 20), 600, 600), 1, 128),
     "ZARN convolution layer 1, channel 0: bias term (600 x 1099511627776 + 128) >> 8 does not fit"},
    // Output Q 120 + 20 - c with c at most 12 here: above 127.
    {biases(inputs(realRow("style 10 output Q above the window", kTiled, 10, 1, 1, 0, 120, 20), 0, 15, -8, 8), 0, 0),
     "ZARN layer 1: output Q 120 + 20 - "},
    {biases(inputs(realRow("style 10 output Q above the window deconvolution", kDeconv, 10, 1, 0, 1, 120, 20), -15,
                   15, -8, 8),
            0, 0),
     "ZARN layer 1: output Q 120 + 20 - "},
};

INSTANTIATE_TEST_SUITE_P(Rows, ConvRunTimeRefusal, ::testing::ValuesIn(kRefusalRows),
                         [](const ::testing::TestParamInfo<RefusalRow> &info) { return rowTestName(info.param.row); });

} // namespace
