// End-to-end equivalence of the convolution layer in the dynamic quantisation styles, on the inputs where the
// accelerator path and the reference are easiest to pull apart: several images in one call, bias factors
// above 16 bits, stored output ranges below the scale floor (0 for an uncalibrated network), sums far above
// the stored range, an output record larger than the result, and a depthwise layer too wide for the depthwise
// path's blocks. Each row is a data layer feeding one convolution, run through orvel_bench, which must print
// PASSED; the output file is checked against a plain computation written here, and the range the run leaves
// in the statistics file against the same computation folded once per image.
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

struct QuantRow {
  const char *name;
  int style;          // 1 or 10
  int images;         // batch items in the call
  int depthwise;      // 1: one input and one output channel per group (groups = channels)
  int inC, outC;
  int inW, inH;
  int relu;           // 1: unsigned output, else signed
  int inSigned;
  int inQ;            // the producer's Q
  int weightsQ, biasQ; // style 1
  int zero;           // style-1 zero weight
  int wES;            // weight element size in bytes
  int wLo, wHi;       // stored weights lie in [wLo, wHi]
  int calibrated;     // 1: the stored range is worked out from the sums; 0: minVal and maxVal below
  int32_t minVal, maxVal;
  int outW, outH;     // output record size (0: the result's size)
  // The geometry the conversion helpers of the shared row header expect.
  int groups = 1, kW = 3, kH = 3, sW = 1, sH = 1, dW = 1, dH = 1, padW = 1, padH = 1;
  int kernelType = 1, pooling = 0, poolType = 0, strideOffset = 0;
  int inLo = 0, inHi = 0; // input samples lie in [inLo, inHi] (both 0: the input type's whole range)
};

// A row with horizontal stride sW.
QuantRow strideW(QuantRow r, int sW) {
  r.sW = sW;
  return r;
}

// A row whose input samples lie in [lo, hi], to drive its sums towards one end.
QuantRow inputIn(QuantRow r, int lo, int hi) {
  r.inLo = lo;
  r.inHi = hi;
  return r;
}

QuantRow row(const char *name, int style, int images, int depthwise, int inC, int outC, int inW, int inH, int relu,
             int inSigned, int inQ, int weightsQ, int biasQ, int zero, int wES, int wLo, int wHi, int calibrated,
             int32_t minVal, int32_t maxVal, int outW = 0, int outH = 0) {
  QuantRow r{name, style, images, depthwise, inC, outC, inW, inH, relu, inSigned, inQ, weightsQ, biasQ, zero, wES,
             wLo, wHi, calibrated, minVal, maxVal, outW, outH};
  r.groups = depthwise ? inC : 1;
  return r;
}

std::ostream &operator<<(std::ostream &os, const QuantRow &r) {
  return os << r.name << " (style " << r.style << ", " << r.images << " images, "
            << (r.depthwise ? "depthwise" : "tiled") << ", " << r.inC << " to " << r.outC << " channels, " << r.inW
            << "x" << r.inH << ", relu " << r.relu << ", " << (r.inSigned ? "signed" : "unsigned") << " input, Qs "
            << r.inQ << "/" << r.weightsQ << "/" << r.biasQ << ", zero " << r.zero << ", weights " << r.wES
            << " bytes in " << r.wLo << ".." << r.wHi << ", range "
            << (r.calibrated ? std::string("calibrated")
                             : std::to_string(r.minVal) + ".." + std::to_string(r.maxVal))
            << ", output record " << r.outW << "x" << r.outH << ")";
}

constexpr int kPctFirst = 20; // the bench's running-range weight for the first frames

int64_t biasFactorOf(const QuantRow &r) {
  if (r.style == 10) return int64_t{1} << r.inQ;
  return int64_t{r.inQ} * r.weightsQ / (r.biasQ == 0 ? 1 : r.biasQ);
}

struct QuantData {
  int convW, convH;
  std::vector<uint8_t> input;  // images x inC x inH x inW
  std::vector<int32_t> stored; // as stored in the weights file
  std::vector<int16_t> bias;
  std::vector<int64_t> sums;   // images x outC x convH x convW
};

QuantData makeQuantData(const QuantRow &r) {
  QuantData d;
  const uint32_t seed = 0x51u + static_cast<uint32_t>(r.inC * 7 + r.inW * 3 + r.images + r.style);
  d.convW = convOut(r.inW, r.padW, r.kW, r.dW, r.sW);
  d.convH = convOut(r.inH, r.padH, r.kH, r.dH, r.sH);
  d.input = rowInput(r, static_cast<size_t>(r.images) * r.inC * r.inH * r.inW, seed);
  const size_t wCount = static_cast<size_t>(r.kW) * r.kH * (r.inC / r.groups) * r.outC;
  for (int16_t v : patternS16(wCount, seed + 1, r.wLo, r.wHi)) d.stored.push_back(v);
  d.bias = patternS16(static_cast<size_t>(r.outC), seed + 2, -600, 600);
  // The bias term: (bias x factor + 128) >> 8, exact (style 10: the factor 2^inQ, so bias x 2^(inQ - 8)
  // rounded half up; every row's inQ is 0 or more).
  const int64_t factor = biasFactorOf(r);
  const int zero = r.style == 1 ? r.zero : 0;
  for (int n = 0; n < r.images; n++) {
    const std::vector<int64_t> image = plainConvSums(
        r, n, d.input, d.stored, [&](int o) { return (static_cast<int64_t>(d.bias[o]) * factor + 128) >> 8; },
        zero);
    d.sums.insert(d.sums.end(), image.begin(), image.end());
  }
  return d;
}

size_t planeSize(const QuantData &d) { return static_cast<size_t>(d.convW) * d.convH; }

// The stored range of a row: given, or the extremes of all the sums (ReLU: clamped at 0) with the floor.
void storedRange(const QuantRow &r, const QuantData &d, int32_t *minVal, int32_t *maxVal) {
  if (!r.calibrated) {
    *minVal = r.minVal;
    *maxVal = r.maxVal;
    return;
  }
  int64_t lo = 0, hi = 0;
  for (int64_t s : d.sums) {
    const int64_t v = r.relu ? std::max<int64_t>(0, s) : s;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  *minVal = static_cast<int32_t>(r.relu ? 0 : std::min(lo, -hi));
  *maxVal = static_cast<int32_t>(r.relu ? hi : std::max(hi, -lo));
}

// Output bytes of every image, requantised with the stored range (margin 0): the range floored at 256
// (unsigned) or 128 (signed); style 1: the 16-bit multiplier worked out in single precision, (sum x m + half)
// >> shift in 64 bits; style 10: pow2Requant; saturated to the output type.
std::vector<uint8_t> expectedBytes(const QuantRow &r, const QuantData &d, int32_t minVal, int32_t maxVal) {
  int64_t range = r.relu ? static_cast<int64_t>(static_cast<uint32_t>(maxVal))
                         : std::max(std::llabs(int64_t{minVal}), std::llabs(int64_t{maxVal}));
  range = std::max<int64_t>(range, r.relu ? 256 : 128);
  const int lo = r.relu ? 0 : -128, hi = r.relu ? 255 : 127;
  std::vector<uint8_t> out;
  if (r.style == 10) {
    const int c = pow2ShiftOfRange(range, r.relu != 0);
    for (int64_t s : d.sums) out.push_back(static_cast<uint8_t>(pow2Requant(r.relu ? std::max<int64_t>(0, s) : s, c, r.relu != 0)));
    return out;
  }
  int shift8 = 0;
  if (range > (r.relu ? 0x7FFFFE : 0x3FFFFE)) {
    range >>= 8;
    shift8 = 8;
  }
  const float x = static_cast<float>(range);
  const int64_t m = static_cast<int32_t>((r.relu ? 255.0f : 127.0f) / x * 65536.0f + 0.5f);
  EXPECT_LE(m, 65535) << r;
  const int shift = shift8 + 16;
  for (int64_t s : d.sums) {
    const int64_t v = r.relu ? std::max<int64_t>(0, s) : s;
    const int64_t y = (v * m + (int64_t{1} << (shift - 1))) >> shift;
    out.push_back(static_cast<uint8_t>(std::min<int64_t>(hi, std::max<int64_t>(lo, y))));
  }
  return out;
}

// The running range after the call: per image the observed extremes of its sums (ReLU: unsigned, at least
// 256; otherwise signed, the maximum at least 512), folded into the stored range by 20 percent in single
// precision, truncated toward zero.
void foldedRange(const QuantRow &r, const QuantData &d, int32_t minVal, int32_t maxVal, int32_t *outMin,
                 int32_t *outMax) {
  const size_t perImage = static_cast<size_t>(r.outC) * planeSize(d);
  const float w = static_cast<float>(kPctFirst) / 100.0f;
  for (int n = 0; n < r.images; n++) {
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (size_t i = 0; i < perImage; i++) {
      const int64_t s = d.sums[static_cast<size_t>(n) * perImage + i];
      const int64_t v = r.relu ? std::max<int64_t>(0, s) : s;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    hi = std::max<int64_t>(hi, r.relu ? 256 : 512);
    minVal += static_cast<int32_t>(w * static_cast<float>(lo - minVal));
    maxVal += static_cast<int32_t>(w * static_cast<float>(hi - maxVal));
  }
  *outMin = minVal;
  *outMax = maxVal;
}

struct QuantFiles {
  std::vector<uint8_t> net, weights, frame;
  int outW, outH; // output record
};

QuantFiles makeQuantFiles(const QuantRow &r, const QuantData &d) {
  QuantFiles f;
  f.outW = r.outW > 0 ? r.outW : d.convW;
  f.outH = r.outH > 0 ? r.outH : d.convH;
  int32_t lo, hi;
  storedRange(r, d, &lo, &hi);
  Network net;
  net.quantStyle = r.style;
  net.weightsElemSize = r.wES;
  Tensor in = tensor(0, r.inC, r.inH, r.inW).type(r.inSigned).setQ(r.inQ).images(r.images);
  Tensor out = tensor(1, r.outC, f.outH, f.outW).type(r.relu ? 0 : 1).setQ(3).images(r.images).range(lo, hi);
  net.add(dataLayer(in));
  ConvParams cp = convParamsOfRow(r);
  cp.weightsQ = r.weightsQ;
  cp.biasQ = r.biasQ;
  cp.zeroWeightValue = r.style == 1 ? r.zero : 0;
  Layer &conv = net.add(convLayer(cp, in, out));
  conv.weightsElemBits = 8 * r.wES;
  net.add(softmaxLayer(out, tensor(2, r.outC, f.outH, f.outW).images(r.images)).group(2));
  f.net = net.image();
  f.weights = convWeightsFile(d.stored, d.bias, r.wES);
  f.frame = d.input;
  return f;
}

RunResult runRow(const BenchDir &dir, const QuantFiles &f, const char *program) {
  return runConvFiles(dir, f.net, f.weights, f.frame, program);
}

class ConvQuantEquivalence : public ::testing::TestWithParam<QuantRow> {};

TEST_P(ConvQuantEquivalence, AcceleratorPathMatchesTheReferenceAndThePlainComputation) {
  const QuantRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  const QuantData d = makeQuantData(r);
  const QuantFiles f = makeQuantFiles(r, d);
  int32_t lo, hi;
  storedRange(r, d, &lo, &hi);

  BenchDir dir;
  const RunResult run = runRow(dir, f, orvelBenchPath());
  ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_ConvolutionLayer, PASSED "), 1u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "Failing at"), 0u) << r << "\n" << run.out;

  // The output file holds every image's output record, image after image, channel by channel.
  bool ok = false;
  const std::vector<uint8_t> accel = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no output file\n" << run.out;
  ASSERT_EQ(accel.size(), static_cast<size_t>(r.images) * r.outC * f.outW * f.outH) << r;
  const std::vector<uint8_t> want = expectedBytes(r, d, lo, hi);
  bool first = true;
  for (int p = 0; p < r.images * r.outC && first; p++) {
    for (int y = 0; y < d.convH && first; y++) {
      for (int x = 0; x < d.convW; x++) {
        const uint8_t got = accel[(static_cast<size_t>(p) * f.outH + y) * f.outW + x];
        const uint8_t exp = want[(static_cast<size_t>(p) * d.convH + y) * d.convW + x];
        if (got != exp) {
          ADD_FAILURE() << r << ": image " << p / r.outC << ", channel " << p % r.outC << ", line " << y
                        << ", column " << x << ": orvel_bench wrote " << int(got) << ", expected " << int(exp);
          first = false;
          break;
        }
      }
    }
  }

  // The range folds once per image, from that image's own sums.
  const std::vector<std::pair<int32_t, int32_t>> ranges = readMinMax(dir.path(minMaxFileName("t_")), &ok);
  ASSERT_TRUE(ok && !ranges.empty()) << r << ": no range statistics\n" << run.out;
  int32_t wantMin, wantMax;
  foldedRange(r, d, lo, hi, &wantMin, &wantMax);
  EXPECT_EQ(ranges.back().first, wantMin) << r;
  EXPECT_EQ(ranges.back().second, wantMax) << r;

  // Outside the result the record holds what it held: the same bytes as orvel_bench_ref's, which writes only
  // the result's region.
  if (f.outW == d.convW && f.outH == d.convH) return;
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  BenchDir refDir;
  const RunResult refRun = runRow(refDir, f, orvelBenchRefPath());
  ASSERT_EQ(refRun.signal, 0) << r << "\n" << refRun.out << refRun.err;
  const std::vector<uint8_t> ref = refDir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no reference output file\n" << refRun.out;
  ASSERT_EQ(ref.size(), accel.size()) << r;
  size_t outside = 0;
  for (int k = 0; k < r.images * r.outC; k++) {
    for (int y = 0; y < f.outH; y++) {
      for (int x = 0; x < f.outW; x++) {
        if (x < d.convW && y < d.convH) continue;
        const size_t i = (static_cast<size_t>(k) * f.outH + y) * f.outW + x;
        outside++;
        if (accel[i] != ref[i] || accel[i] != 0) {
          ADD_FAILURE() << r << ": image " << k / r.outC << ", channel " << k % r.outC << ", line " << y
                        << ", column " << x
                        << " lies outside the result: orvel_bench " << int(accel[i]) << ", orvel_bench_ref "
                        << int(ref[i]) << ", both should have left 0";
          return;
        }
      }
    }
  }
  EXPECT_GT(outside, 0u) << r;
}

// name, style, images, depthwise, inC, outC, inW, inH, relu, inSigned, inQ, weightsQ, biasQ, zero, wES, wLo, wHi,
// calibrated, minVal, maxVal[, outW, outH]
const QuantRow kQuantRows[] = {
    // Several images: every image requantised with the range held on entry.
    row("style 1 two images tiled", 1, 2, 0, 8, 8, 16, 16, 1, 0, 64, 64, 16, 128, 1, 100, 156, 0, 0, 20000),
    row("style 1 three images tiled", 1, 3, 0, 8, 8, 16, 16, 1, 0, 64, 64, 16, 128, 1, 100, 156, 0, 0, 20000),
    row("style 10 two images tiled", 10, 2, 0, 8, 8, 16, 16, 1, 0, 4, 0, 0, 0, 1, -20, 20, 0, 0, 9000),
    row("style 10 three images tiled signed", 10, 3, 0, 8, 8, 16, 16, 0, 1, 4, 0, 0, 0, 1, -20, 20, 0, -3000, 3000),
    row("style 1 two images depthwise", 1, 2, 1, 8, 8, 16, 16, 1, 0, 64, 64, 16, 128, 1, 100, 156, 0, 0, 5000),
    row("style 1 three images depthwise signed", 1, 3, 1, 8, 8, 16, 16, 0, 1, 64, 64, 16, 128, 1, 100, 156, 0, -2000,
        2000),
    row("style 10 two images depthwise", 10, 2, 1, 8, 8, 16, 16, 1, 0, 4, 0, 0, 0, 1, -20, 20, 0, 0, 3000),
    row("style 10 three images depthwise", 10, 3, 1, 8, 8, 16, 16, 1, 1, 4, 0, 0, 0, 1, -20, 20, 0, 0, 2500),
    // Bias factors above 16 bits.
    row("bias factor 65536 tiled", 10, 1, 0, 8, 8, 16, 16, 1, 0, 16, 0, 0, 0, 1, -20, 20, 1, 0, 0),
    row("bias factor 65536 depthwise", 10, 1, 1, 8, 8, 16, 16, 0, 0, 16, 0, 0, 0, 1, -20, 20, 1, 0, 0),
    row("bias factor 100000 tiled", 1, 1, 0, 8, 8, 16, 16, 0, 0, 1000, 1000, 10, 128, 1, 110, 146, 1, 0, 0),
    row("bias factor 100000 depthwise", 1, 1, 1, 8, 8, 16, 16, 1, 0, 1000, 1000, 10, 128, 1, 110, 146, 1, 0, 0),
    // Style 1 factor 2^24: a bias of 128 or more gives a product past 32 bits (the exact term is bias x 2^16).
    row("style 1 bias product past 32 bits", 1, 1, 0, 8, 8, 16, 16, 0, 0, 4096, 4096, 1, 128, 1, 110, 146, 1, 0, 0),
    row("style 1 bias product past 32 bits depthwise", 1, 1, 1, 8, 8, 16, 16, 1, 0, 4096, 4096, 1, 128, 1, 110, 146,
        1, 0, 0),
    // Stored ranges below the floor, down to an uncalibrated 0.
    row("range 0 unsigned", 10, 1, 0, 8, 8, 16, 16, 1, 0, 0, 0, 0, 0, 1, -3, 3, 0, 0, 0),
    row("range 100 unsigned", 10, 1, 0, 8, 8, 16, 16, 1, 0, 0, 0, 0, 0, 1, -3, 3, 0, 0, 100),
    row("range 200 unsigned depthwise", 10, 1, 1, 8, 8, 16, 16, 1, 0, 0, 0, 0, 0, 1, -3, 3, 0, 0, 200),
    row("range 0 signed depthwise", 1, 1, 1, 8, 8, 16, 16, 0, 1, 64, 64, 16, 128, 1, 126, 130, 0, 0, 0),
    row("range 100 signed", 1, 1, 0, 8, 8, 16, 16, 0, 1, 64, 64, 16, 128, 1, 126, 130, 0, -100, 100),
    row("range 200 signed", 10, 1, 0, 8, 8, 16, 16, 0, 1, 0, 0, 0, 0, 1, -3, 3, 0, -200, 50),
    // Sums far above the stored range saturate.
    row("saturating range 300 tiled", 1, 1, 0, 64, 8, 16, 16, 1, 0, 64, 64, 16, 0, 1, 200, 255, 0, 0, 300),
    inputIn(row("saturating range 256 depthwise 16-bit weights", 1, 1, 1, 8, 8, 16, 16, 1, 0, 64, 64, 16, 0, 2, 4000,
                6000, 0, 0, 256),
            120, 255),
    inputIn(row("saturating signed range 128 tiled", 10, 1, 0, 128, 8, 16, 16, 0, 1, 0, 0, 0, 0, 1, 120, 127, 0,
                -128, 128),
            100, 127),
    inputIn(row("saturating signed range 128 tiled negative", 10, 1, 0, 128, 8, 16, 16, 0, 1, 0, 0, 0, 0, 1, -128,
                -120, 0, -128, 128),
            100, 127),
    // An output record larger than the result: only the result's region is written.
    row("result 16x16 in a 300x100 record", 10, 1, 0, 8, 8, 16, 16, 1, 0, 4, 0, 0, 0, 1, -20, 20, 1, 0, 0, 300, 100),
    row("depthwise result 16x16 in a 40x20 record", 1, 1, 1, 8, 8, 16, 16, 0, 1, 64, 64, 16, 128, 1, 100, 156, 1, 0,
        0, 40, 20),
    // A depthwise layer too wide for the depthwise path's blocks goes to the tiled engine.
    row("depthwise 9000 columns", 10, 1, 1, 2, 2, 9000, 3, 1, 0, 4, 0, 0, 0, 1, -20, 20, 1, 0, 0),
    // The widest depthwise layers the depthwise path still takes, in blocks of one row.
    row("depthwise 6400 columns", 1, 1, 1, 2, 2, 6400, 3, 0, 1, 64, 64, 16, 128, 1, 100, 156, 1, 0, 0),
    strideW(row("depthwise stride 2 5000 columns", 10, 1, 1, 2, 2, 10000, 3, 1, 0, 4, 0, 0, 0, 1, -20, 20, 1, 0, 0),
            2),
};

INSTANTIATE_TEST_SUITE_P(Rows, ConvQuantEquivalence, ::testing::ValuesIn(kQuantRows),
                         [](const ::testing::TestParamInfo<QuantRow> &info) { return rowTestName(info.param); });

} // namespace
