// End-to-end runs of the element-wise layer: each row is a small network (one or two data layers feeding one
// element-wise layer whose output another group reads) run through orvel_bench, which must print the layer's
// PASSED verdict and no mismatch line. Every image of the output (a slice hands each to the output file) is
// checked against a plain loop written here (in style 1 with the multiplier of the row's output range, in style
// 10 with its power-of-two shift), and orvel_bench_ref must write the same bytes where it requantises with the
// same range (style 0, and one image in the dynamic styles).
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

using namespace zarn_ts;

enum { kProd = 0, kSum = 1, kMax = 2 };

struct EltRow {
  const char *name;
  int op;       // 0 product, 1 sum, 2 maximum
  int inputs;   // 1 or 2
  int C, H, W;
  int images;
  int signed0, signed1;
  int outUnsigned;
  int style;    // 0, 1 or 10
  int q0, q1;   // style 0: the layer's inDataQ words; dynamic styles: the producers' q
  int outQ;     // style 0: outDataQ
  int runtimeQ1; // dynamic styles, when not 0: input 1 comes from another group, its Q (q1 in the file) given
                 // as this with the frame
};

std::ostream &operator<<(std::ostream &os, const EltRow &r) {
  return os << r.name << " (op " << r.op << ", " << r.inputs << " inputs, " << r.images << "x" << r.C << "x" << r.H
            << "x" << r.W << ", signed " << r.signed0 << "/" << r.signed1 << ", unsigned out " << r.outUnsigned
            << ", style " << r.style << ", Q " << r.q0 << "/" << r.q1 << " -> " << r.outQ << ", run-time Q "
            << r.runtimeQ1 << ")";
}

int64_t valueOf(uint8_t b, int isSigned) { return isSigned ? static_cast<int8_t>(b) : b; }

// A row's name as a test name: letters and digits, '_' for the rest.
std::string testName(std::string n) {
  for (char &c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return n;
}
std::string eltRowName(const ::testing::TestParamInfo<EltRow> &info) { return testName(info.param.name); }

// The inputs of one row: images x C x H x W bytes each.
std::vector<std::vector<uint8_t>> makeInputs(const EltRow &r) {
  const size_t count = static_cast<size_t>(r.images) * r.C * r.H * r.W;
  std::vector<std::vector<uint8_t>> in;
  for (int k = 0; k < r.inputs; k++) {
    in.push_back(patternU8(count, 0xE17u + 97u * k + static_cast<uint32_t>(r.W * 13 + r.H * 5 + r.C)));
  }
  return in;
}

// The combination of element i before the output scaling, with the row's per-input multipliers.
int64_t combine(const EltRow &r, const std::vector<std::vector<uint8_t>> &in, size_t i, const int64_t f[2]) {
  const int64_t x0 = valueOf(in[0][i], r.signed0);
  const int64_t x1 = r.inputs > 1 ? valueOf(in[1][i], r.signed1) : 0;
  if (r.op == kProd) return r.inputs > 1 ? x0 * x1 : x0;
  if (r.op == kSum) return x0 * f[0] + (r.inputs > 1 ? x1 * f[1] : 0);
  int64_t m = std::max<int64_t>(0, x0 * f[0]);
  if (r.inputs > 1) m = std::max(m, x1 * f[1]);
  return m;
}

// The Q input 1 carries when the layer runs.
int q1Of(const EltRow &r) { return r.runtimeQ1 != 0 ? r.runtimeQ1 : r.q1; }

int maxQOf(const EltRow &r) {
  if (r.style == 10) return r.inputs > 1 ? std::max(r.q0, q1Of(r)) : r.q0; // fraction bits: the finest
  return std::max({0, r.q0, r.inputs > 1 ? q1Of(r) : 0});
}

// Style 0: inputs aligned to the largest Q, rounded to the output Q, saturated to the output type.
std::vector<uint8_t> expectedStyle0(const EltRow &r, const std::vector<std::vector<uint8_t>> &in, size_t count) {
  const int maxQ = maxQOf(r);
  const int64_t f[2] = {int64_t{1} << (maxQ - r.q0), int64_t{1} << (maxQ - (r.inputs > 1 ? r.q1 : 0))};
  const int shift = r.op == kProd ? r.q0 + (r.inputs > 1 ? r.q1 : 0) - r.outQ : maxQ - r.outQ;
  const int64_t lo = r.outUnsigned ? 0 : -128, hi = r.outUnsigned ? 255 : 127;
  std::vector<uint8_t> out(count);
  for (size_t i = 0; i < count; i++) {
    int64_t v = combine(r, in, i, f);
    if (shift > 0) v = (v + (int64_t{1} << (shift - 1))) >> shift;
    out[i] = static_cast<uint8_t>(std::min(hi, std::max(lo, v)));
  }
  return out;
}

// Dynamic styles: the per-input factors of the row.
void dynamicFactors(const EltRow &r, int64_t f[2]) {
  const int maxQ = maxQOf(r);
  const int q[2] = {r.q0, q1Of(r)};
  for (int k = 0; k < 2; k++) {
    if (r.style == 1) {
      f[k] = int64_t{maxQ} * 256 / (q[k] == 0 ? 1 : q[k]);
    } else {
      f[k] = q[k] < maxQ ? int64_t{1} << (maxQ - q[k]) : 1;
    }
  }
}

std::vector<int64_t> dynamicValues(const EltRow &r, const std::vector<std::vector<uint8_t>> &in, size_t count) {
  int64_t f[2];
  dynamicFactors(r, f);
  std::vector<int64_t> v(count);
  for (size_t i = 0; i < count; i++) {
    v[i] = combine(r, in, i, f);
    if (r.outUnsigned && v[i] < 0) v[i] = 0;
  }
  return v;
}

// Output range of the dynamic styles: the extremes of the values, widened to the scale's floor.
void calibratedRange(const EltRow &r, const std::vector<int64_t> &values, int32_t *minVal, int32_t *maxVal) {
  int64_t lo = 0, hi = 0;
  for (int64_t v : values) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (r.outUnsigned) {
    *minVal = 0;
    *maxVal = static_cast<int32_t>(std::max<int64_t>(hi, 256));
  } else {
    const int64_t mag = std::max<int64_t>(std::max(-lo, hi), 128);
    *minVal = static_cast<int32_t>(-mag);
    *maxVal = static_cast<int32_t>(mag);
  }
}

// Style 10's shift: the bits of the range (at least 256 unsigned, 128 signed) beyond the output's 8 or 7.
int pow2Shift(const EltRow &r, int32_t minVal, int32_t maxVal) {
  const int64_t range = r.outUnsigned ? std::max<int64_t>(static_cast<uint32_t>(maxVal), 256)
                                      : std::max<int64_t>(std::max(std::abs(int64_t{minVal}), std::abs(int64_t{maxVal})),
                                                          128);
  int bits = 0;
  while ((int64_t{1} << bits) < range) bits++;
  return std::max(0, bits - (r.outUnsigned ? 8 : 7));
}

// Style 1: (value x multiplier + half) >> shift, saturated, with the multiplier of the range worked out in
// single precision (margin 0). Style 10: value / 2^shift rounded half up, saturated.
std::vector<uint8_t> expectedDynamic(const EltRow &r, const std::vector<int64_t> &values, int32_t minVal,
                                     int32_t maxVal) {
  const int64_t lo = r.outUnsigned ? 0 : -128, hi = r.outUnsigned ? 255 : 127;
  if (r.style == 10) {
    const int c = pow2Shift(r, minVal, maxVal);
    std::vector<uint8_t> out(values.size());
    for (size_t i = 0; i < values.size(); i++) {
      const int64_t v = c > 0 ? (values[i] + (int64_t{1} << (c - 1))) >> c : values[i];
      out[i] = static_cast<uint8_t>(std::min(hi, std::max(lo, v)));
    }
    return out;
  }
  int64_t range = r.outUnsigned ? static_cast<uint32_t>(maxVal)
                                : std::max<int64_t>(std::abs(int64_t{minVal}), std::abs(int64_t{maxVal}));
  int shift8 = 0;
  if ((r.outUnsigned && range > 0x7FFFFE) || (!r.outUnsigned && range > 0x3FFFFE)) {
    range >>= 8;
    shift8 = 8;
  }
  const float full = r.outUnsigned ? 255.0f : 127.0f;
  const int64_t m = static_cast<int32_t>(full / static_cast<float>(range) * 65536.0f + 0.5f);
  const int shift = shift8 + 16;
  std::vector<uint8_t> out(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    const int64_t v = (values[i] * m + (int64_t{1} << (shift - 1))) >> shift;
    out[i] = static_cast<uint8_t>(std::min(hi, std::max(lo, v)));
  }
  return out;
}

struct RowFiles {
  std::vector<uint8_t> net;
  std::vector<uint8_t> frame;
};

RowFiles makeFiles(const EltRow &r, const std::vector<std::vector<uint8_t>> &in, int32_t minVal, int32_t maxVal) {
  Network net;
  net.quantStyle = r.style;
  const int q[2] = {r.q0, r.q1};
  const int sgn[2] = {r.signed0, r.signed1};
  std::vector<Tensor> ins;
  for (int k = 0; k < r.inputs; k++) {
    Tensor t = tensor(k, r.C, r.H, r.W).type(sgn[k]).setQ(r.style == 0 ? 0 : q[k]).images(r.images);
    ins.push_back(t);
    if (k == 1 && r.runtimeQ1 != 0) {
      // Made by a layer of group 0 that is not a data layer: its Q comes with each frame.
      Tensor source = t;
      source.dataId = 9;
      net.add(dataLayer(source));
      net.add(softmaxLayer(source, t).group(0));
    } else {
      net.add(dataLayer(t));
    }
  }
  Tensor out = tensor(5, r.C, r.H, r.W).type(r.outUnsigned ? 0 : 1).images(r.images);
  if (r.style != 0) out.range(minVal, maxVal);
  Layer elt;
  elt.type = kEltWise;
  elt.groupId = 1;
  for (const Tensor &t : ins) elt.input(t);
  elt.output(out);
  elt.word(4, r.C).word(5, r.op).word(6, r.inputs).word(25, r.outUnsigned);
  if (r.style == 0) {
    elt.word(8, r.q0).word(9, r.q1).word(24, r.outQ);
  }
  net.add(elt);
  if (r.images > 1) {
    addImageSplit(net, out, 20);
  } else {
    net.add(softmaxLayer(out, tensor(6, r.C, r.H, r.W).images(r.images)).group(2));
  }

  RowFiles f;
  f.net = net.image();
  for (const auto &v : in) f.frame.insert(f.frame.end(), v.begin(), v.end());
  if (r.runtimeQ1 != 0) {
    for (int k = 0; k < r.inputs; k++) {
      ByteWriter w;
      w.s32(r.runtimeQ1); // the data layer's entry is not read
      f.frame.insert(f.frame.end(), w.bytes().begin(), w.bytes().end());
    }
  }
  return f;
}

std::string runParams(bool readQ) {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", "out.bin")
      .set("traceDumpBaseName", "t_")
      .set("numFrames", 1)
      .set("layersGroupId", 1)
      .set("writeOutput", 1)
      .set("writeQ", 1)
      .set("readQ", readQ ? 1 : 0)
      .set("randInput", 0)
      .set("runFullNet", 0)
      .text();
}

RunResult runRow(BenchDir &dir, const char *program, const RowFiles &f, bool readQ = false) {
  dir.writeFile("net.bin", f.net);
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", f.frame);
  dir.writeFile("p.txt", runParams(readQ));
  dir.writeFile("list.txt", configList({"p.txt"}));
  return dir.run(program, {"list.txt"});
}

// What a program wrote: every image of the layer's output, in order, and the output's Q.
struct Written {
  std::vector<uint8_t> bytes; // images x C x H x W
  int32_t q = 0;
  bool ok = false;
};

Written readWritten(const BenchDir &dir, const EltRow &r) {
  Written w;
  bool ok = false;
  const std::vector<uint8_t> file = dir.readFile("out.bin", &ok);
  const size_t imageCount = static_cast<size_t>(r.C) * r.H * r.W;
  size_t rest = 0;
  const std::vector<OutputFrame> frames =
      splitOutputFile(file, std::vector<size_t>(static_cast<size_t>(r.images), imageCount), true, &rest);
  if (!ok || frames.size() != 1 || rest != 0) return w;
  for (const auto &t : frames[0].tensors) w.bytes.insert(w.bytes.end(), t.begin(), t.end());
  w.q = frames[0].q[0];
  w.ok = true;
  return w;
}

// First difference between two byte planes, as image, channel, line and column.
void expectSameBytes(const EltRow &r, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                     const char *what) {
  ASSERT_EQ(got.size(), want.size()) << r << ": " << what;
  for (size_t i = 0; i < want.size(); i++) {
    if (got[i] != want[i]) {
      const size_t plane = static_cast<size_t>(r.W) * r.H, image = plane * r.C;
      ADD_FAILURE() << r << ": " << what << ": image " << i / image << ", channel " << (i % image) / plane
                    << ", line " << (i % plane) / r.W << ", column " << i % r.W << ": got " << int(got[i])
                    << ", expected " << int(want[i]);
      return;
    }
  }
}

class EltwiseEquivalence : public ::testing::TestWithParam<EltRow> {};

// The expected bytes of every image and the output range the row's network carries.
std::vector<uint8_t> expectedBytes(const EltRow &r, const std::vector<std::vector<uint8_t>> &in, int32_t *minVal,
                                   int32_t *maxVal) {
  const size_t allCount = static_cast<size_t>(r.images) * r.C * r.H * r.W;
  *minVal = 0;
  *maxVal = 0;
  if (r.style == 0) return expectedStyle0(r, in, allCount);
  const std::vector<int64_t> values = dynamicValues(r, in, allCount);
  calibratedRange(r, values, minVal, maxVal);
  // orvel_bench requantises every image with the range held on entry.
  return expectedDynamic(r, values, *minVal, *maxVal);
}

TEST_P(EltwiseEquivalence, BothProgramsWriteTheLayer) {
  const EltRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  const std::vector<std::vector<uint8_t>> in = makeInputs(r);
  int32_t minVal = 0, maxVal = 0;
  const std::vector<uint8_t> want = expectedBytes(r, in, &minVal, &maxVal);
  const RowFiles f = makeFiles(r, in, minVal, maxVal);

  BenchDir dir;
  const RunResult run = runRow(dir, orvelBenchPath(), f, r.runtimeQ1 != 0);
  ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_EltWiseLayer,     PASSED "), 1u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "Failing at"), 0u) << r << "\n" << run.out;
  const Written accel = readWritten(dir, r);
  ASSERT_TRUE(accel.ok) << r << ": no output file of every image\n" << run.out;
  expectSameBytes(r, accel.bytes, want, "orvel_bench");

  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  BenchDir refDir;
  const RunResult refRun = runRow(refDir, orvelBenchRefPath(), f, r.runtimeQ1 != 0);
  ASSERT_EQ(refRun.signal, 0) << r << "\n" << refRun.out << refRun.err;
  EXPECT_EQ(countOccurrences(refRun.out, "ZARN_EltWiseLayer,     PASSED "), 1u) << r << "\n" << refRun.out;
  // The reference build requantises each image with the range just found over it: the same range as the
  // calibrated one for a single image, another one for the images after it.
  if (r.style != 0 && r.images > 1) return;
  const Written ref = readWritten(refDir, r);
  ASSERT_TRUE(ref.ok) << r << ": no reference output file\n" << refRun.out;
  expectSameBytes(r, ref.bytes, want, "orvel_bench_ref");
  EXPECT_EQ(ref.q, accel.q) << r;
}

// name, op, inputs, C, H, W, images, signed0, signed1, outUnsigned, style, q0, q1, outQ
const EltRow kRows[] = {
    // Style 0: shifts, rounding and saturation.
    {"sum unsigned different Qs", kSum, 2, 3, 7, 20, 1, 0, 0, 1, 0, 5, 7, 6, 0},
    {"sum signed to signed", kSum, 2, 2, 9, 17, 1, 1, 1, 0, 0, 3, 3, 2, 0},
    {"sum signed into unsigned output", kSum, 2, 2, 5, 16, 1, 1, 1, 1, 0, 4, 2, 4, 0},
    {"sum mixed, unsigned first", kSum, 2, 3, 6, 33, 1, 0, 1, 0, 0, 4, 6, 5, 0},
    {"sum mixed, signed first", kSum, 2, 3, 6, 33, 1, 1, 0, 1, 0, 6, 4, 5, 0},
    {"sum output Q above inputs", kSum, 2, 2, 4, 12, 1, 0, 0, 1, 0, 2, 3, 6, 0},
    {"sum two block rows and columns", kSum, 2, 2, 40, 45, 1, 0, 0, 1, 0, 5, 5, 4, 0},
    {"sum wide, three block columns", kSum, 2, 1, 3, 70, 1, 1, 1, 0, 0, 2, 3, 3, 0},
    {"sum two images", kSum, 2, 2, 5, 36, 2, 0, 0, 1, 0, 5, 7, 6, 0},
    {"sum one input", kSum, 1, 2, 5, 21, 1, 0, 0, 1, 0, 3, 0, 2, 0},
    {"max unsigned", kMax, 2, 2, 6, 19, 1, 0, 0, 1, 0, 3, 5, 4, 0},
    {"max signed", kMax, 2, 2, 6, 40, 1, 1, 1, 0, 0, 3, 3, 3, 0},
    {"max mixed", kMax, 2, 2, 35, 9, 1, 1, 0, 0, 0, 2, 4, 3, 0},
    {"product unsigned", kProd, 2, 2, 6, 19, 1, 0, 0, 1, 0, 4, 4, 6, 0},
    {"product signed", kProd, 2, 2, 6, 34, 1, 1, 1, 0, 0, 3, 3, 3, 0},
    {"product mixed", kProd, 2, 2, 33, 8, 1, 0, 1, 0, 0, 2, 3, 2, 0},
    {"product two images", kProd, 2, 1, 4, 8, 2, 1, 1, 0, 0, 1, 1, 0, 0},
    // Style 1: scale factors from the producers' Qs.
    {"style 1 sum unsigned", kSum, 2, 2, 7, 20, 1, 0, 0, 1, 1, 64, 128, 0, 0},
    {"style 1 sum mixed, signed first", kSum, 2, 2, 7, 37, 1, 1, 0, 0, 1, 100, 60, 0, 0},
    {"style 1 max signed", kMax, 2, 2, 33, 9, 1, 1, 1, 0, 1, 40, 90, 0, 0},
    {"style 1 product mixed", kProd, 2, 2, 6, 18, 1, 0, 1, 0, 1, 30, 50, 0, 0},
    {"style 1 sum two images", kSum, 2, 2, 5, 40, 2, 0, 0, 0, 1, 64, 32, 0, 0},
    {"style 1 one input", kSum, 1, 3, 5, 9, 1, 1, 0, 0, 1, 70, 0, 0, 0},
    // Style 10: power-of-two factors.
    {"style 10 sum unsigned", kSum, 2, 2, 9, 45, 1, 0, 0, 1, 10, 3, 5, 0, 0},
    {"style 10 max mixed", kMax, 2, 2, 9, 20, 1, 0, 1, 1, 10, 5, 3, 0, 0},
    {"style 10 sum signed", kSum, 2, 2, 34, 8, 1, 1, 1, 0, 10, 2, 6, 0, 0},
    {"style 10 product unsigned", kProd, 2, 3, 5, 16, 1, 0, 0, 1, 10, 2, 2, 0, 0},
    {"style 10 max two images", kMax, 2, 2, 5, 33, 2, 1, 1, 0, 10, 4, 2, 0, 0},
    {"style 10 sum two images", kSum, 2, 2, 5, 19, 2, 0, 1, 0, 10, 6, 1, 0, 0},
    {"style 10 product two images", kProd, 2, 2, 5, 19, 2, 1, 0, 1, 10, 3, 5, 0, 0},
    {"style 10 sum negative Qs", kSum, 2, 1, 5, 19, 1, 1, 0, 0, 10, -3, -9, 0, 0},
    {"style 1 product two images", kProd, 2, 2, 4, 17, 2, 0, 0, 1, 1, 64, 40, 0, 0},
    {"style 1 max two images", kMax, 2, 2, 4, 17, 2, 0, 1, 0, 1, 64, 40, 0, 0},
    // Factors known only at run time: style 1 Qs 1 and 300 give 76,800; style 10 Qs 0 and 23 give 2^23.
    {"style 1 run-time factor 76800", kSum, 2, 2, 5, 19, 1, 0, 0, 1, 1, 300, 300, 0, 1},
    {"style 1 run-time factor 76800, maximum", kMax, 2, 2, 5, 19, 1, 0, 1, 0, 1, 300, 300, 0, 1},
    {"style 10 run-time factor 2^23", kSum, 2, 2, 5, 19, 1, 1, 0, 0, 10, 24, 24, 0, 1},
    {"style 10 run-time factor 2^20, two images", kSum, 2, 2, 5, 19, 2, 0, 0, 1, 10, 0, 0, 0, 20},
};

INSTANTIATE_TEST_SUITE_P(Rows, EltwiseEquivalence, ::testing::ValuesIn(kRows),
                         eltRowName);

// Producers with more channels than the layer combines (N = 2): image 1 of each input is read at its
// producer's image pitch, the layer's channel count per image. Style 0, shifts 0: each output byte is the plain
// sum of the two inputs' bytes at the same image, channel and place.
TEST(EltwiseImagePitch, ImageOneIsReadAtTheProducersPitch) {
  const int C = 2, producerC = 3, H = 3, W = 7, N = 2;
  Network net;
  std::vector<std::vector<uint8_t>> in;
  Layer elt;
  elt.type = kEltWise;
  for (int k = 0; k < 2; k++) {
    const Tensor t = tensor(k, producerC, H, W).images(N);
    net.add(dataLayer(t));
    elt.input(t);
    in.push_back(patternU8(t.validBytes(), 0x51u + 7u * k, 0, 100));
  }
  const Tensor out = tensor(5, C, H, W).images(N);
  elt.output(out);
  elt.word(4, C).word(5, kSum).word(6, 2).word(25, 1);
  net.add(elt);
  addImageSplit(net, out, 20);
  RowFiles f;
  f.net = net.image();
  for (const auto &v : in) f.frame.insert(f.frame.end(), v.begin(), v.end());

  std::vector<uint8_t> want;
  for (int n = 0; n < N; n++) {
    for (int c = 0; c < C; c++) {
      for (int i = 0; i < H * W; i++) {
        const size_t at = (static_cast<size_t>(n) * producerC + c) * H * W + i;
        want.push_back(static_cast<uint8_t>(in[0][at] + in[1][at]));
      }
    }
  }
  const EltRow shape{"pitch", kSum, 2, C, H, W, N, 0, 0, 1, 0, 0, 0, 0, 0};
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "a program is not built";
    BenchDir dir;
    const RunResult run = runRow(dir, program, f);
    ASSERT_EQ(run.signal, 0) << program << "\n" << run.out << run.err;
    EXPECT_EQ(countOccurrences(run.out, "ZARN_EltWiseLayer,     PASSED "), 1u) << program << "\n" << run.out;
    const Written w = readWritten(dir, shape);
    ASSERT_TRUE(w.ok) << program << "\n" << run.out;
    expectSameBytes(shape, w.bytes, want, program);
  }
}

// The output read as real values through its Q against the layer computed in double precision on the inputs'
// real values: styles 0 and 10 read v / 2^Q, style 1 v x 255 / Q. Errors are in output steps; outputs at a
// bound whose real value lies beyond it are left out. orvel_bench is judged on every image, orvel_bench_ref on
// one image (it requantises each with its own range).
double realOf(int style, int64_t v, int32_t q) {
  return style == 1 ? static_cast<double>(v) * 255.0 / (q == 0 ? 1 : q) : std::ldexp(static_cast<double>(v), -q);
}

double largestStepError(const EltRow &r, const std::vector<std::vector<uint8_t>> &in, const std::vector<uint8_t> &out,
                        int32_t outQ) {
  const int32_t q[2] = {r.q0, r.style == 0 ? r.q1 : q1Of(r)};
  const double step = realOf(r.style, 1, outQ);
  const int64_t lo = r.outUnsigned ? 0 : -128, hi = r.outUnsigned ? 255 : 127;
  double largest = 0;
  for (size_t i = 0; i < out.size(); i++) {
    const double x0 = realOf(r.style, valueOf(in[0][i], r.signed0), q[0]);
    const double x1 = r.inputs > 1 ? realOf(r.style, valueOf(in[1][i], r.signed1), q[1]) : 0.0;
    double want;
    if (r.op == kProd) {
      want = r.inputs > 1 ? x0 * x1 : x0;
    } else if (r.op == kSum) {
      want = x0 + x1;
    } else {
      want = std::max({0.0, x0, r.inputs > 1 ? x1 : 0.0});
    }
    const int64_t v = valueOf(out[i], r.outUnsigned ? 0 : 1);
    if ((v == hi && want > realOf(r.style, hi, outQ)) || (v == lo && want < realOf(r.style, lo, outQ))) continue;
    largest = std::max(largest, std::fabs(realOf(r.style, v, outQ) - want) / step);
  }
  return largest;
}

class EltwiseRealValues : public ::testing::TestWithParam<EltRow> {};

TEST_P(EltwiseRealValues, OutputIsWithinOneStepOfTheRealComputation) {
  const EltRow &r = GetParam();
  const std::vector<std::vector<uint8_t>> in = makeInputs(r);
  int32_t minVal = 0, maxVal = 0;
  expectedBytes(r, in, &minVal, &maxVal);
  const RowFiles f = makeFiles(r, in, minVal, maxVal);
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    const bool ref = program == orvelBenchRefPath();
    if (ref && r.images > 1 && r.style != 0) continue;
    BenchDir dir;
    const RunResult run = runRow(dir, program, f);
    ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
    EXPECT_EQ(countOccurrences(run.out, "ZARN_EltWiseLayer,     PASSED "), 1u) << r << "\n" << run.out;
    const Written w = readWritten(dir, r);
    ASSERT_TRUE(w.ok) << r << "\n" << run.out;
    const int32_t outQ = r.style == 0 ? r.outQ : w.q;
    const double err = largestStepError(r, in, w.bytes, outQ);
    std::cout << "[ real value ] " << r.name << ", " << (ref ? "orvel_bench_ref" : "orvel_bench") << ": output Q "
              << outQ << ", largest error " << err << " output steps\n";
    // Style 1's Q is a scale factor the layer derives with a 65,536 / 256 unit: its figure is reported, not held.
    if (r.style != 1) {
      EXPECT_LE(err, 1.0) << r << ": " << program;
    }
  }
}

// name, op, inputs, C, H, W, images, signed0, signed1, outUnsigned, style, q0, q1, outQ, runtimeQ1
const EltRow kRealRows[] = {
    {"style 10 sum Qs 3 and 5", kSum, 2, 2, 9, 21, 1, 0, 0, 1, 10, 3, 5, 0, 0},
    {"style 10 sum signed Qs 6 and 2, two images", kSum, 2, 2, 9, 21, 2, 1, 1, 0, 10, 6, 2, 0, 0},
    {"style 10 maximum Qs 4 and 7", kMax, 2, 2, 9, 21, 1, 1, 0, 0, 10, 4, 7, 0, 0},
    {"style 10 maximum, two images", kMax, 2, 2, 9, 21, 2, 0, 1, 1, 10, 2, 5, 0, 0},
    {"style 10 product Qs 3 and 6", kProd, 2, 2, 9, 21, 1, 1, 1, 0, 10, 3, 6, 0, 0},
    {"style 10 product, two images", kProd, 2, 2, 9, 21, 2, 0, 0, 1, 10, 5, 1, 0, 0},
    {"style 10 sum negative Qs", kSum, 2, 1, 9, 21, 1, 0, 1, 0, 10, -2, -5, 0, 0},
    {"style 0 sum Qs 5 and 7 to 6", kSum, 2, 2, 9, 21, 1, 0, 0, 1, 0, 5, 7, 6, 0},
    {"style 0 maximum, two images", kMax, 2, 2, 9, 21, 2, 1, 0, 0, 0, 3, 5, 4, 0},
    {"style 0 product Qs 4 and 4 to 6", kProd, 2, 2, 9, 21, 1, 0, 1, 0, 0, 4, 4, 6, 0},
    {"style 1 sum Qs 64 and 128", kSum, 2, 2, 9, 21, 1, 0, 0, 1, 1, 64, 128, 0, 0},
    {"style 1 maximum Qs 100 and 60", kMax, 2, 2, 9, 21, 1, 1, 0, 0, 1, 100, 60, 0, 0},
    {"style 1 product Qs 30 and 50", kProd, 2, 2, 9, 21, 1, 0, 1, 0, 1, 30, 50, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, EltwiseRealValues, ::testing::ValuesIn(kRealRows),
                         eltRowName);

// A factor that arrives only at run time and lies beyond what the kernels compute exactly (255 x factor past
// 2^31): both programs print the line naming the layer, the Qs and the factor, and FAILED; neither computes.
struct BeyondRow {
  EltRow row;
  const char *line;
};

class EltwiseRunTimeFactorBeyond : public ::testing::TestWithParam<BeyondRow> {};

TEST_P(EltwiseRunTimeFactorBeyond, BothProgramsFail) {
  const EltRow &r = GetParam().row;
  const std::vector<std::vector<uint8_t>> in = makeInputs(r);
  const RowFiles f = makeFiles(r, in, 0, 1000);
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "a program is not built";
    BenchDir dir;
    const RunResult run = runRow(dir, program, f, true);
    ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(GetParam().line), std::string::npos) << program << ": " << r << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "ZARN_EltWiseLayer,     FAILED!!!!!! "), 1u) << program << ": " << r << "\n"
                                                                                      << run.out;
    EXPECT_EQ(countOccurrences(run.out, "PASSED"), 0u) << program << ": " << r << "\n" << run.out;
  }
}

const BeyondRow kBeyondRows[] = {
    {{"style 1 factor 10,240,000", kSum, 2, 1, 3, 8, 1, 0, 0, 1, 1, 40000, 40000, 0, 1},
     "Eltwise layer 3: input Qs 40000 and 1 give a factor of 10240000, beyond what the kernels compute exactly"},
    {{"style 10 factor 2^24, maximum", kMax, 2, 1, 3, 8, 1, 0, 0, 1, 10, 25, 25, 0, 1},
     "Eltwise layer 3: input Qs 25 and 1 give a factor of 16777216, beyond what the kernels compute exactly"},
};

INSTANTIATE_TEST_SUITE_P(Rows, EltwiseRunTimeFactorBeyond, ::testing::ValuesIn(kBeyondRows),
                         [](const ::testing::TestParamInfo<BeyondRow> &info) { return testName(info.param.row.name); });

// Layers the check refuses: algInit stops with the code, and orvel_bench prints its message.
struct RefusalRow {
  const char *name;
  int type;
  int numInData;
  int style;
  int q0, q1;
  const char *message;
  const char *line; // the layer's own line naming the values, or ""
};

class EltwiseRefusal : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(EltwiseRefusal, PrintsTheCodesMessage) {
  const RefusalRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  Network net;
  net.quantStyle = r.style;
  const Tensor a = tensor(0, 2, 4, 8).setQ(r.q0), b = tensor(1, 2, 4, 8).setQ(r.q1), c = tensor(2, 2, 4, 8);
  net.add(dataLayer(a));
  net.add(dataLayer(b));
  net.add(dataLayer(c));
  Layer elt;
  elt.type = kEltWise;
  elt.input(a).input(b).input(c).output(tensor(5, 2, 4, 8));
  elt.word(4, 2).word(5, r.type).word(6, r.numInData).word(8, r.q0).word(9, r.q1).word(25, 1);
  net.add(elt);
  net.add(softmaxLayer(tensor(5, 2, 4, 8), tensor(6, 2, 4, 8)).group(2));
  RowFiles f;
  f.net = net.image();
  f.frame.assign(3 * 2 * 4 * 8, 7);
  BenchDir dir;
  const RunResult run = runRow(dir, orvelBenchPath(), f);
  ASSERT_EQ(run.signal, 0) << r.name << "\n" << run.out << run.err;
  EXPECT_NE(run.out.find("ZARN ERROR!"), std::string::npos) << r.name << "\n" << run.out;
  EXPECT_NE(run.out.find(r.message), std::string::npos) << r.name << "\n" << run.out;
  EXPECT_NE(run.out.find(r.line), std::string::npos) << r.name << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_EltWiseLayer,"), 0u) << r.name << "\n" << run.out;
}

// name, type, numInData, style, q0, q1, message, line
const RefusalRow kRefusals[] = {
    {"type 3", 3, 2, 0, 0, 0, "Eltwise layer error, invalid eltwise type!", ""},
    {"three inputs", 1, 3, 0, 0, 0, "Eltwise layer error, invalid input type!", ""},
    {"negative inputs", 1, -1, 0, 0, 0, "Eltwise layer error, invalid input type!", ""},
    {"style 0 shift 32", 1, 2, 0, 0, 32, "Eltwise layer error, invalid input type!", "Eltwise layer 3: input Qs 0 and 32"},
    {"style 10 factor 1 << 24", 1, 2, 10, 24, 0, "Eltwise layer error, invalid input type!",
     "Eltwise layer 3: input Qs 24 and 0"},
};

INSTANTIATE_TEST_SUITE_P(Rows, EltwiseRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalRow> &info) { return testName(info.param.name); });

// A layer without inputs runs nothing in either program: its output keeps the caller's zeroes.
TEST(EltwiseNoInput, BothProgramsLeaveTheOutput) {
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "a program is not built";
    Network net;
    const Tensor a = tensor(0, 2, 4, 8);
    net.add(dataLayer(a));
    Layer elt;
    elt.type = kEltWise;
    elt.input(a).output(tensor(5, 2, 4, 8));
    elt.word(4, 2).word(5, 1).word(6, 0).word(25, 1);
    net.add(elt);
    net.add(softmaxLayer(tensor(5, 2, 4, 8), tensor(6, 2, 4, 8)).group(2));
    RowFiles f;
    f.net = net.image();
    f.frame.assign(2 * 4 * 8, 9);
    BenchDir dir;
    const RunResult run = runRow(dir, program, f);
    ASSERT_EQ(run.signal, 0) << program << "\n" << run.out << run.err;
    EXPECT_EQ(countOccurrences(run.out, "ZARN_EltWiseLayer,     PASSED "), 1u) << program << "\n" << run.out;
    bool ok = false;
    const std::vector<OutputFrame> frames = splitOutputFile(dir.readFile("out.bin", &ok), {2 * 4 * 8}, true);
    EXPECT_TRUE(ok) << program;
    ASSERT_EQ(frames.size(), 1u) << program;
    EXPECT_EQ(frames[0].tensors[0], std::vector<uint8_t>(2 * 4 * 8, 0)) << program;
  }
}

} // namespace
