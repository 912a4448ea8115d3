// Batch normalisation through both programs: each row is a data layer feeding one batch-normalisation layer.
// orvel_bench must print PASSED and write, for every image (a slice hands each to the output file), what a plain
// loop written here computes with the output's stored range; orvel_bench_ref must print PASSED and write what
// the same loop computes with each plane's own range. Style 1 requantises by the output scale's multiplier,
// style 10 by the power of two of the range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

// A test name from a row's name: every character other than a letter or digit becomes '_'.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row> &info) {
  std::string n = info.param.name;
  for (char &ch : n) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

using namespace zarn_ts;

// Words of the batch-normalisation record.
enum {
  kNumChannels = 8, kBiasQ = 9, kInDataQ = 10, kOutDataQ = 11, kWeightsQ = 12, kZeroWeight = 13, kEnableRelu = 14,
  kSlopeDivisor = 22, kZeroSlope = 23, kEnableSlope = 24
};

struct BnRow {
  const char *name;
  int c, h, w;
  int images;
  int style;     // 0, 1 or 10
  int inSigned;
  int relu;      // 1: unsigned output
  int slope;     // enableSlope
  int wES;       // bytes per scale and slope element
  int scaleFill; // -1: a pattern; otherwise every scale element holds this value
};

std::ostream &operator<<(std::ostream &os, const BnRow &r) {
  return os << r.name << " (" << r.images << " x " << r.c << " x " << r.h << " x " << r.w << ", style " << r.style
            << ", " << (r.inSigned ? "signed" : "unsigned") << " input, relu " << r.relu << ", slope " << r.slope
            << ", " << r.wES << "-byte scales)";
}

// Quantisation words of the rows.
constexpr int kInQ10 = 2;      // style 10: bias factor 4
constexpr int kInQ1 = 48;      // style 1: bias factor 48 x 16 / 3 = 256
constexpr int kWeightsQ1 = 16;
constexpr int kBiasQ1 = 3;
constexpr int kZeroWeight1 = 20;
constexpr int kZeroSlope1 = 100;
constexpr int kSlopeDivisor1 = 3;

struct BnData {
  std::vector<uint32_t> scales, slopes;
  std::vector<int16_t> biases;
  std::vector<uint8_t> input; // images x c x h x w
};

BnData makeData(const BnRow &r) {
  BnData d;
  const auto scales = patternU8(static_cast<size_t>(r.c), 11u + static_cast<uint32_t>(r.c));
  const auto slopes = patternU8(static_cast<size_t>(r.c), 23u + static_cast<uint32_t>(r.c));
  for (int c = 0; c < r.c; c++) {
    d.scales.push_back(r.scaleFill >= 0 ? static_cast<uint32_t>(r.scaleFill) : scales[static_cast<size_t>(c)]);
    // Slopes within the 16-bit factor: style 1 within 100 +- 127 of the zero point.
    d.slopes.push_back(r.style == 1 ? static_cast<uint32_t>(kZeroSlope1 - 60 + slopes[static_cast<size_t>(c)] % 120)
                                    : slopes[static_cast<size_t>(c)]);
  }
  d.biases = patternS16(static_cast<size_t>(r.c), 5u, -3000, 3000);
  d.input = patternU8(static_cast<size_t>(r.images) * r.c * r.h * r.w, 77u + static_cast<uint32_t>(r.w));
  return d;
}

// ---- The plain computation ----

int64_t scaleOf(const BnRow &r, uint32_t raw) {
  return r.style == 1 ? static_cast<int64_t>(raw) - kZeroWeight1 : static_cast<int8_t>(static_cast<uint8_t>(raw));
}
int64_t slopeOf(const BnRow &r, uint32_t raw) {
  if (r.style == 0) return static_cast<int8_t>(static_cast<uint8_t>(raw));
  const int64_t v = r.style == 1 ? static_cast<int64_t>(raw) - kZeroSlope1 : static_cast<int8_t>(static_cast<uint8_t>(raw));
  return v * 256 / kSlopeDivisor1;
}
int64_t biasOf(const BnRow &r, int16_t b) {
  if (r.style == 0) return b;
  const int64_t factor = r.style == 10 ? (int64_t{1} << kInQ10) : int64_t{kInQ1} * kWeightsQ1 / kBiasQ1;
  return (b * factor + 128) >> 8;
}

// Sums of image n (c x h x w) before requantisation, with the rectifier or the slope applied.
std::vector<int64_t> plainSums(const BnRow &r, const BnData &d, int n) {
  std::vector<int64_t> s(static_cast<size_t>(r.c) * r.h * r.w);
  for (int c = 0; c < r.c; c++) {
    for (int i = 0; i < r.h * r.w; i++) {
      const uint8_t raw = d.input[(static_cast<size_t>(n) * r.c + c) * r.h * r.w + i];
      const int64_t px = r.inSigned ? static_cast<int8_t>(raw) : raw;
      int64_t v = px * scaleOf(r, d.scales[c]) + biasOf(r, d.biases[c]);
      if (r.relu) {
        v = std::max<int64_t>(v, 0);
      } else if (r.slope && v <= 0) {
        v = (v * slopeOf(r, d.slopes[c])) >> 8;  // floor
      }
      s[static_cast<size_t>(c) * r.h * r.w + i] = v;
    }
  }
  return s;
}

// Requantised bytes of sums with the range [lo, hi] (the output-scale rule: margin 0, range floored at 256
// unsigned or 128 signed).
std::vector<uint8_t> requant(const BnRow &r, const std::vector<int64_t> &sums, int64_t lo, int64_t hi) {
  int64_t range = r.relu ? static_cast<uint32_t>(hi) : std::max(std::llabs(lo), std::llabs(hi));
  const int64_t floorRange = r.relu ? 256 : 128;
  range = std::max(range, floorRange);
  if (r.style == 10) {
    // The shift: the range's bits beyond the output's 8 (unsigned) or 7 (signed).
    int bits = 0;
    while ((int64_t{1} << bits) < range) bits++;
    const int c = std::max(0, bits - (r.relu ? 8 : 7));
    std::vector<uint8_t> out;
    for (int64_t s : sums) {
      const int64_t y = c > 0 ? (s + (int64_t{1} << (c - 1))) >> c : s;
      out.push_back(static_cast<uint8_t>(r.relu ? std::clamp<int64_t>(y, 0, 255) : std::clamp<int64_t>(y, -128, 127)));
    }
    return out;
  }
  const int shift8 = range > (r.relu ? 0x7FFFFE : 0x3FFFFE) ? 8 : 0;
  const float x = static_cast<float>(range >> shift8);
  const int64_t m = static_cast<int64_t>((r.relu ? 255.0f : 127.0f) / x * 65536.0f + 0.5f);
  const int shift = 16 + shift8;
  std::vector<uint8_t> out;
  for (int64_t s : sums) {
    const int64_t y = (m * s + (int64_t{1} << (shift - 1))) >> shift;
    out.push_back(static_cast<uint8_t>(r.relu ? std::clamp<int64_t>(y, 0, 255) : std::clamp<int64_t>(y, -128, 127)));
  }
  return out;
}

// Style 0: the sum, shifted right by weightsQ + inDataQ - outDataQ for a signed output, saturated to the
// output's range (0..255 with relu, -128..127 otherwise).
constexpr int kShift0 = 3;
std::vector<uint8_t> fixedBytes(const BnRow &r, const BnData &d, int n) {
  std::vector<uint8_t> out;
  for (int c = 0; c < r.c; c++) {
    for (int i = 0; i < r.h * r.w; i++) {
      const uint8_t raw = d.input[(static_cast<size_t>(n) * r.c + c) * r.h * r.w + i];
      const int64_t px = r.inSigned ? static_cast<int8_t>(raw) : raw;
      int64_t v = px * scaleOf(r, d.scales[c]) + d.biases[c];
      if (r.relu) {
        v = std::max<int64_t>(v, 0);
      } else if (r.slope && v <= 0) {
        v = (v * slopeOf(r, d.slopes[c])) >> 8;
      } else {
        v >>= kShift0;
      }
      out.push_back(static_cast<uint8_t>(r.relu ? std::clamp<int64_t>(v, 0, 255) : std::clamp<int64_t>(v, -128, 127)));
    }
  }
  return out;
}

// ---- Files ----

struct Files {
  Network net;
  std::vector<uint8_t> weights;
};

Files makeFiles(const BnRow &r, const BnData &d, int64_t storedMin, int64_t storedMax) {
  Files f;
  f.net.quantStyle = r.style;
  f.net.weightsElemSize = r.wES;
  f.net.slopeElemSize = r.wES;
  Tensor in = tensor(0, r.c, r.h, r.w).images(r.images).type(r.inSigned);
  in.q = r.style == 10 ? kInQ10 : (r.style == 1 ? kInQ1 : 0);
  f.net.add(dataLayer(in));
  Tensor out = tensor(1, r.c, r.h, r.w).images(r.images).type(r.relu ? 0 : 1);
  out.range(static_cast<int32_t>(storedMin), static_cast<int32_t>(storedMax));
  Layer bn;
  bn.type = kBatchNorm;
  bn.input(in).output(out);
  bn.word(kNumChannels, r.c).word(kEnableRelu, r.relu).word(kEnableSlope, r.slope);
  bn.word(kSlopeDivisor, r.style == 0 ? 0 : kSlopeDivisor1);
  if (r.style == 1) {
    bn.word(kWeightsQ, kWeightsQ1).word(kBiasQ, kBiasQ1).word(kZeroWeight, kZeroWeight1).word(kZeroSlope, kZeroSlope1);
  }
  if (r.style == 0) {
    bn.word(kWeightsQ, 5).word(kInDataQ, 2).word(kOutDataQ, 5 + 2 - kShift0);
  }
  f.net.add(bn);
  // A reader of the output in another group makes it an output buffer of the run, written to the output file;
  // a slice first hands each image to a tensor of its own.
  if (r.images > 1) {
    addImageSplit(f.net, out, 20);
  } else {
    f.net.add(softmaxLayer(out, tensor(2, r.c, r.h, r.w).images(r.images)).group(2));
  }
  ByteWriter w;
  for (uint32_t s : d.scales) {
    if (r.wES == 2) w.s16(static_cast<int16_t>(s)); else w.u8(static_cast<uint8_t>(s));
  }
  w.s16(d.biases);
  if (r.slope) {
    for (uint32_t s : d.slopes) {
      if (r.wES == 2) w.s16(static_cast<int16_t>(s)); else w.u8(static_cast<uint8_t>(s));
    }
  }
  f.weights = w.bytes();
  return f;
}

std::string runParams(const std::string &outName) {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", outName)
      .set("traceDumpBaseName", "t_")
      .set("numFrames", 1)
      .set("layersGroupId", 1)
      .set("writeOutput", 1)
      .set("randInput", 0)
      .set("runFullNet", 0)
      .text();
}

// Runs a row's files; `frame` replaces the input data when not empty, `extra` adds parameter lines.
RunResult runRow(const BnRow &r, const Files &f, const BnData &d, const char *program, BenchDir &dir,
                 const std::vector<uint8_t> &frame = {}, const std::string &extra = "") {
  dir.writeFile("net.bin", f.net.image());
  dir.writeFile("w.bin", f.weights);
  dir.writeFile("in.bin", frame.empty() ? d.input : frame);
  dir.writeFile("p.txt", runParams("out.bin") + extra);
  dir.writeFile("list.txt", configList({"p.txt"}));
  (void)r;
  return dir.run(program, {"list.txt"});
}

// The output file holds every image's planes.
std::string firstDifference(const BnRow &r, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i] != want[i]) {
      const size_t plane = i / (static_cast<size_t>(r.h) * r.w);
      const size_t y = (i / r.w) % r.h, x = i % r.w;
      return "image " + std::to_string(plane / r.c) + " channel " + std::to_string(plane % r.c) + " line " +
             std::to_string(y) + " column " + std::to_string(x) + ": got " + std::to_string(got[i]) + ", want " +
             std::to_string(want[i]);
    }
  }
  return "";
}

class BnPrograms : public ::testing::TestWithParam<BnRow> {};

TEST_P(BnPrograms, BothProgramsWriteThePlainResult) {
  const BnRow &r = GetParam();
  const BnData d = makeData(r);
  // A stored range about half the sums' own, so that some outputs saturate.
  int64_t lo = 0, hi = 0;
  for (int n = 0; n < r.images; n++) {
    for (int64_t s : plainSums(r, d, n)) {
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
  }
  const int64_t storedMin = lo / 2, storedMax = hi / 2;
  const Files f = makeFiles(r, d, storedMin, storedMax);
  std::vector<uint8_t> wantAccel, wantRef;
  for (int n = 0; n < r.images; n++) {
    const std::vector<int64_t> sums = plainSums(r, d, n);
    if (r.style == 0) {
      const std::vector<uint8_t> b = fixedBytes(r, d, n);
      wantRef.insert(wantRef.end(), b.begin(), b.end());
      continue;
    }
    const std::vector<uint8_t> a = requant(r, sums, storedMin, storedMax);
    wantAccel.insert(wantAccel.end(), a.begin(), a.end());
    int64_t pMin = INT64_MAX, pMax = INT64_MIN;
    for (int64_t s : sums) {
      pMin = std::min(pMin, s);
      pMax = std::max(pMax, s);
    }
    const std::vector<uint8_t> b = requant(r, sums, pMin, pMax);
    wantRef.insert(wantRef.end(), b.begin(), b.end());
  }

  BenchDir dir;
  const RunResult accel = runRow(r, f, d, orvelBenchPath(), dir);
  // Style 0 prints FAILED!!!!!!, which makes the exit status 1.
  EXPECT_EQ(accel.exitCode, r.style == 0 ? 1 : 0) << r << "\n" << accel.out;
  if (r.style == 0) {
    // No accelerator path: the message once per 32 x 32 block of every channel of every image.
    const size_t blocks = static_cast<size_t>((r.w + 31) / 32) * ((r.h + 31) / 32) * r.c * r.images;
    EXPECT_EQ(countOccurrences(accel.out, "BatchNorm is Not suported for ZARN_quantStyleFixed \n"), blocks) << r;
    EXPECT_EQ(countOccurrences(accel.out, "ZARN_BatchNormLayer  , FAILED!!!!!! "), 1u) << r << "\n" << accel.out;
  } else {
    EXPECT_EQ(countOccurrences(accel.out, "ZARN_BatchNormLayer  , PASSED "), 1u) << r << "\n" << accel.out;
    EXPECT_EQ(countOccurrences(accel.out, "FAILED"), 0u) << r << "\n" << accel.out;
    bool ok = false;
    const std::vector<uint8_t> got = dir.readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << r;
    EXPECT_EQ(firstDifference(r, got, wantAccel), "") << r;
  }

  BenchDir refDir;
  const RunResult ref = runRow(r, f, d, orvelBenchRefPath(), refDir);
  EXPECT_EQ(ref.exitCode, 0) << r << "\n" << ref.out;
  EXPECT_EQ(countOccurrences(ref.out, "ZARN_BatchNormLayer  , PASSED "), 1u) << r << "\n" << ref.out;
  bool ok = false;
  const std::vector<uint8_t> got = refDir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r;
  EXPECT_EQ(firstDifference(r, got, wantRef), "") << r;
}

const BnRow kRows[] = {
    // name, c, h, w, images, style, signed, relu, slope, wES, scaleFill
    {"style 10 unsigned relu", 3, 20, 40, 1, 10, 0, 1, 0, 1, -1},
    {"style 10 signed slope", 3, 20, 40, 1, 10, 1, 0, 1, 1, -1},
    {"style 10 signed no slope width 16", 2, 9, 16, 1, 10, 1, 0, 0, 1, -1},
    {"style 10 scale 200", 2, 33, 17, 1, 10, 0, 0, 0, 1, 200},
    {"style 10 scale 200 slope", 2, 8, 48, 1, 10, 1, 0, 1, 1, 200},
    {"style 10 two images", 2, 12, 35, 2, 10, 1, 0, 1, 1, -1},
    {"style 1 unsigned relu", 3, 31, 33, 1, 1, 0, 1, 0, 1, -1},
    {"style 1 signed slope", 4, 16, 64, 1, 1, 1, 0, 1, 1, -1},
    {"style 1 relu ignores the slope", 2, 7, 9, 1, 1, 1, 1, 1, 1, -1},
    {"style 1 16-bit scales", 2, 10, 30, 1, 1, 0, 0, 1, 2, -1},
    {"style 1 two images", 3, 5, 70, 2, 1, 0, 0, 0, 1, -1},
    {"style 10 one pixel", 1, 1, 1, 1, 10, 1, 0, 1, 1, -1},
    {"style 1 wide and short", 2, 2, 100, 1, 1, 1, 0, 1, 1, -1},
    {"style 0 signed slope", 2, 40, 40, 1, 0, 1, 0, 1, 1, -1},
    {"style 0 unsigned two images", 2, 8, 8, 2, 0, 0, 1, 0, 1, -1},
};

INSTANTIATE_TEST_SUITE_P(Rows, BnPrograms, ::testing::ValuesIn(kRows),
                         rowName<BnRow>);

// Style 10's output read through its Q (v / 2^Q) against the layer in double precision on the real values:
// input px / 2^inQ, scale / 2^weightsQ (weightsQ 0 here), bias / 2^(weightsQ + 8), slope factor / 256. The
// stored range is the sums' own, so nothing saturates; errors are in output steps (the bias term's rounding to
// the sums' fraction bits counts as the inputs' own rounding and is included). orvel_bench is judged on every
// image, orvel_bench_ref on one.
class BnRealValues : public ::testing::TestWithParam<BnRow> {};

TEST_P(BnRealValues, OutputIsWithinOneStepOfTheRealComputation) {
  const BnRow &r = GetParam();
  const BnData d = makeData(r);
  int64_t lo = 0, hi = 0;
  for (int n = 0; n < r.images; n++) {
    for (int64_t s : plainSums(r, d, n)) {
      lo = std::min(lo, s);
      hi = std::max(hi, s);
    }
  }
  const Files f = makeFiles(r, d, lo, hi);
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    const bool ref = program == orvelBenchRefPath();
    if (ref && r.images > 1) continue;
    BenchDir dir;
    const RunResult run = runRow(r, f, d, program, dir, {}, "writeQ = 1\n");
    EXPECT_EQ(countOccurrences(run.out, "ZARN_BatchNormLayer  , PASSED "), 1u) << r << "\n" << run.out;
    bool ok = false;
    const size_t image = static_cast<size_t>(r.c) * r.h * r.w;
    const std::vector<OutputFrame> frames =
        splitOutputFile(dir.readFile("out.bin", &ok), std::vector<size_t>(static_cast<size_t>(r.images), image), true);
    ASSERT_TRUE(ok && frames.size() == 1) << r << "\n" << run.out;
    const int32_t q = frames[0].q[0];
    double largest = 0;
    for (int n = 0; n < r.images; n++) {
      for (int c = 0; c < r.c; c++) {
        for (int i = 0; i < r.h * r.w; i++) {
          const uint8_t raw = d.input[(static_cast<size_t>(n) * r.c + c) * r.h * r.w + i];
          const double px = std::ldexp(r.inSigned ? static_cast<int8_t>(raw) : raw, -kInQ10);
          double want = px * static_cast<double>(scaleOf(r, d.scales[c])) + d.biases[c] / 256.0;
          if (r.relu) {
            want = std::max(want, 0.0);
          } else if (r.slope && want <= 0) {
            want *= static_cast<double>(slopeOf(r, d.slopes[c])) / 256.0;
          }
          const uint8_t b = frames[0].tensors[n][static_cast<size_t>(c) * r.h * r.w + i];
          const double got = std::ldexp(r.relu ? b : static_cast<int8_t>(b), -q);
          largest = std::max(largest, std::fabs(got - want) * std::ldexp(1.0, q));
        }
      }
    }
    std::cout << "[ real value ] " << r.name << ", " << (ref ? "orvel_bench_ref" : "orvel_bench") << ": output Q " << q
              << ", largest error " << largest << " output steps\n";
    EXPECT_LE(largest, 1.0) << r << ": " << program;
  }
}

const BnRow kRealRows[] = {
    // name, c, h, w, images, style, signed, relu, slope, wES, scaleFill
    {"style 10 unsigned relu", 3, 9, 20, 1, 10, 0, 1, 0, 1, -1},
    {"style 10 signed", 3, 9, 20, 1, 10, 1, 0, 0, 1, -1},
    {"style 10 signed slope", 3, 9, 20, 1, 10, 1, 0, 1, 1, -1},
    {"style 10 two images", 2, 7, 19, 2, 10, 1, 0, 0, 1, -1},
    {"style 10 two images relu", 2, 7, 19, 2, 10, 0, 1, 0, 1, -1},
};

INSTANTIATE_TEST_SUITE_P(Rows, BnRealValues, ::testing::ValuesIn(kRealRows),
                         rowName<BnRow>);

// Layers algInit refuses: the message, and no verdict, in both programs.
struct RefusalRow {
  const char *name;
  BnRow base;
  void (*spoil)(Files *f);
  const char *message;
};

Layer &bnOf(Files *f) { return f->net.layers[1]; }

class BnRefusals : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(BnRefusals, AlgInitRefusesTheLayer) {
  const RefusalRow &q = GetParam();
  const BnData d = makeData(q.base);
  Files f = makeFiles(q.base, d, -1000, 1000);
  q.spoil(&f);
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    BenchDir dir;
    const RunResult run = runRow(q.base, f, d, program, dir);
    EXPECT_EQ(countOccurrences(run.out, q.message), 1u) << q.name << " " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "ZARN_BatchNormLayer  ,"), 0u) << q.name << " " << program << "\n" << run.out;
  }
}

const BnRow kBase10 = {"base", 2, 8, 8, 1, 10, 1, 0, 1, 1, -1};
const BnRow kBase1 = {"base", 2, 8, 8, 1, 1, 1, 0, 1, 1, -1};
const BnRow kBase1Wide = {"base", 2, 8, 8, 1, 1, 0, 0, 0, 2, 60000};

const RefusalRow kRefusals[] = {
    {"relu 2", kBase10, [](Files *f) { bnOf(f).word(kEnableRelu, 2); }, "BatchNorm layer error, invalid enabling RELU!"},
    {"relu -1", kBase10, [](Files *f) { bnOf(f).word(kEnableRelu, -1); },
     "BatchNorm layer error, invalid enabling RELU!"},
    {"channels differ", kBase10, [](Files *f) { bnOf(f).in[0].c = 1; },
     "BatchNorm layer error, invalid number of channels!"},
    {"output narrower", kBase10,
     [](Files *f) {
       bnOf(f).out[0].w = 7;
       f->net.layers[2].in[0].w = 7;
       f->net.layers[2].out[0].w = 7;
     },
     "BatchNorm layer error, invalid output width!"},
    {"output shorter", kBase10,
     [](Files *f) {
       bnOf(f).out[0].h = 6;
       f->net.layers[2].in[0].h = 6;
       f->net.layers[2].out[0].h = 6;
     },
     "BatchNorm layer error, invalid output height!"},
    {"fewer output channels", kBase10,
     [](Files *f) {
       bnOf(f).out[0].c = 1;
       f->net.layers[2].in[0].c = 1;
       f->net.layers[2].out[0].c = 1;
     },
     "BatchNorm layer error, invalid number of channels!"},
    {"slope factor past 16 bits", kBase1, [](Files *f) { bnOf(f).word(kZeroSlope, -200).word(kSlopeDivisor, 1); },
     "does not fit 16 bits"},
    {"style 1 scale past 16 bits", kBase1Wide, [](Files *) {}, "scale 59980 does not fit 16 bits"},
    // The bench has no text for these: the code of the project's own follows the line naming the layer.
    {"slope factor past 16 bits, code", kBase1, [](Files *f) { bnOf(f).word(kZeroSlope, -200).word(kSlopeDivisor, 1); },
     "ZARN algInit returned with error -1121!"},
    {"style 1 scale past 16 bits, code", kBase1Wide, [](Files *) {}, "ZARN algInit returned with error -1121!"},
    // Input Q 40: every non-zero bias times 2^32 leaves the accumulator.
    {"style 10 bias term past 32 bits", kBase10,
     [](Files *f) {
       f->net.layers[0].out[0].q = 40;
       bnOf(f).in[0].q = 40;
     },
     "does not fit the 32-bit accumulator"},
    {"style 10 bias term past 32 bits, code", kBase10,
     [](Files *f) {
       f->net.layers[0].out[0].q = 40;
       bnOf(f).in[0].q = 40;
     },
     "ZARN algInit returned with error -1121!"},
};

// A Q that arrives only with the frame (the input comes from another group) and takes a bias term past the
// accumulator: both programs print the line naming the layer and the channel, and FAILED.
TEST(BnRunTimeBiasTerm, BothProgramsFail) {
  const BnData d = makeData(kBase10);
  Files f = makeFiles(kBase10, d, -1000, 1000);
  // The input becomes the output of a soft-max of group 0 reading a new data layer.
  Tensor source = f.net.layers[0].out[0];
  source.dataId = 9;
  Layer producer = softmaxLayer(source, f.net.layers[0].out[0]).group(0);
  f.net.layers[0] = dataLayer(source);
  f.net.layers.insert(f.net.layers.begin() + 1, producer);
  std::vector<uint8_t> frame = d.input;
  ByteWriter q;
  q.s32(40);
  frame.insert(frame.end(), q.bytes().begin(), q.bytes().end());
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    BenchDir dir;
    const RunResult run = runRow(kBase10, f, d, program, dir, frame, "readQ = 1\n");
    EXPECT_NE(run.out.find("BatchNorm layer 2: channel 0: bias term"), std::string::npos) << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "ZARN_BatchNormLayer  , FAILED!!!!!! "), 1u) << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "PASSED"), 0u) << program << "\n" << run.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BnRefusals, ::testing::ValuesIn(kRefusals),
                         rowName<RefusalRow>);

}  // namespace
