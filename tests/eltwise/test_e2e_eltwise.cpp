// End-to-end runs of the element-wise layer: each row is a small network (one or two data layers feeding one
// element-wise layer whose output another group reads) run through orvel_bench, which must print the layer's
// PASSED verdict and no mismatch line. The output file is checked against a plain loop written here (in the
// dynamic styles with the multiplier of the row's output range), and in style 0 orvel_bench_ref must write the
// same bytes; in the dynamic styles it must print its PASSED verdict.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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
};

std::ostream &operator<<(std::ostream &os, const EltRow &r) {
  return os << r.name << " (op " << r.op << ", " << r.inputs << " inputs, " << r.images << "x" << r.C << "x" << r.H
            << "x" << r.W << ", signed " << r.signed0 << "/" << r.signed1 << ", unsigned out " << r.outUnsigned
            << ", style " << r.style << ", Q " << r.q0 << "/" << r.q1 << " -> " << r.outQ << ")";
}

int64_t valueOf(uint8_t b, int isSigned) { return isSigned ? static_cast<int8_t>(b) : b; }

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

int maxQOf(const EltRow &r) { return std::max({0, r.q0, r.inputs > 1 ? r.q1 : 0}); }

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
  const int q[2] = {r.q0, r.q1};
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

// (value x multiplier + half) >> shift, saturated, with the multiplier of the range worked out in single
// precision (margin 0).
std::vector<uint8_t> expectedDynamic(const EltRow &r, const std::vector<int64_t> &values, int32_t minVal,
                                     int32_t maxVal) {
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
  const int64_t lo = r.outUnsigned ? 0 : -128, hi = r.outUnsigned ? 255 : 127;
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
    net.add(dataLayer(t));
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
  net.add(softmaxLayer(out, tensor(6, r.C, r.H, r.W).images(r.images)).group(2));

  RowFiles f;
  f.net = net.image();
  for (const auto &v : in) f.frame.insert(f.frame.end(), v.begin(), v.end());
  return f;
}

std::string runParams() {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", "out.bin")
      .set("traceDumpBaseName", "t_")
      .set("numFrames", 1)
      .set("layersGroupId", 1)
      .set("writeOutput", 1)
      .set("randInput", 0)
      .set("runFullNet", 0)
      .text();
}

RunResult runRow(BenchDir &dir, const char *program, const RowFiles &f) {
  dir.writeFile("net.bin", f.net);
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", f.frame);
  dir.writeFile("p.txt", runParams());
  dir.writeFile("list.txt", configList({"p.txt"}));
  return dir.run(program, {"list.txt"});
}

// First difference between two byte planes, as channel, line and column.
void expectSameBytes(const EltRow &r, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                     const char *what) {
  ASSERT_EQ(got.size(), want.size()) << r << ": " << what;
  for (size_t i = 0; i < want.size(); i++) {
    if (got[i] != want[i]) {
      const size_t plane = static_cast<size_t>(r.W) * r.H;
      ADD_FAILURE() << r << ": " << what << ": image " << i / (plane * r.C) << ", channel " << (i / plane) % r.C
                    << ", line " << (i % plane) / r.W << ", column "
                    << i % r.W << ": got " << int(got[i]) << ", expected " << int(want[i]);
      return;
    }
  }
}

class EltwiseEquivalence : public ::testing::TestWithParam<EltRow> {};

TEST_P(EltwiseEquivalence, BothProgramsWriteTheLayer) {
  const EltRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  const std::vector<std::vector<uint8_t>> in = makeInputs(r);
  // The output file holds every image (orvel_bench requantises each with the range held on entry).
  const size_t imageCount = static_cast<size_t>(r.C) * r.H * r.W;
  const size_t allCount = imageCount * r.images;
  std::vector<uint8_t> want;
  int32_t minVal = 0, maxVal = 0;
  if (r.style == 0) {
    want = expectedStyle0(r, in, allCount);
  } else {
    const std::vector<int64_t> values = dynamicValues(r, in, allCount);
    calibratedRange(r, values, &minVal, &maxVal);
    want = expectedDynamic(r, values, minVal, maxVal);
  }
  const RowFiles f = makeFiles(r, in, minVal, maxVal);

  BenchDir dir;
  const RunResult run = runRow(dir, orvelBenchPath(), f);
  ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_EltWiseLayer,     PASSED "), 1u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "Failing at"), 0u) << r << "\n" << run.out;
  bool ok = false;
  const std::vector<uint8_t> accel = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no output file\n" << run.out;
  expectSameBytes(r, accel, want, "orvel_bench");

  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  BenchDir refDir;
  const RunResult refRun = runRow(refDir, orvelBenchRefPath(), f);
  ASSERT_EQ(refRun.signal, 0) << r << "\n" << refRun.out << refRun.err;
  EXPECT_EQ(countOccurrences(refRun.out, "ZARN_EltWiseLayer,     PASSED "), 1u) << r << "\n" << refRun.out;
  // Both programs write the same bytes in style 0 (the dynamic styles requantise with the range just found in
  // the reference build).
  if (r.style != 0) return;
  const std::vector<uint8_t> ref = refDir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no reference output file\n" << refRun.out;
  expectSameBytes(r, ref, accel, "orvel_bench_ref against orvel_bench");
}

// name, op, inputs, C, H, W, images, signed0, signed1, outUnsigned, style, q0, q1, outQ
const EltRow kRows[] = {
    // Style 0: shifts, rounding and saturation.
    {"sum unsigned different Qs", kSum, 2, 3, 7, 20, 1, 0, 0, 1, 0, 5, 7, 6},
    {"sum signed to signed", kSum, 2, 2, 9, 17, 1, 1, 1, 0, 0, 3, 3, 2},
    {"sum signed into unsigned output", kSum, 2, 2, 5, 16, 1, 1, 1, 1, 0, 4, 2, 4},
    {"sum mixed, unsigned first", kSum, 2, 3, 6, 33, 1, 0, 1, 0, 0, 4, 6, 5},
    {"sum mixed, signed first", kSum, 2, 3, 6, 33, 1, 1, 0, 1, 0, 6, 4, 5},
    {"sum output Q above inputs", kSum, 2, 2, 4, 12, 1, 0, 0, 1, 0, 2, 3, 6},
    {"sum two block rows and columns", kSum, 2, 2, 40, 45, 1, 0, 0, 1, 0, 5, 5, 4},
    {"sum wide, three block columns", kSum, 2, 1, 3, 70, 1, 1, 1, 0, 0, 2, 3, 3},
    {"sum two images", kSum, 2, 2, 5, 36, 2, 0, 0, 1, 0, 5, 7, 6},
    {"sum one input", kSum, 1, 2, 5, 21, 1, 0, 0, 1, 0, 3, 0, 2},
    {"max unsigned", kMax, 2, 2, 6, 19, 1, 0, 0, 1, 0, 3, 5, 4},
    {"max signed", kMax, 2, 2, 6, 40, 1, 1, 1, 0, 0, 3, 3, 3},
    {"max mixed", kMax, 2, 2, 35, 9, 1, 1, 0, 0, 0, 2, 4, 3},
    {"product unsigned", kProd, 2, 2, 6, 19, 1, 0, 0, 1, 0, 4, 4, 6},
    {"product signed", kProd, 2, 2, 6, 34, 1, 1, 1, 0, 0, 3, 3, 3},
    {"product mixed", kProd, 2, 2, 33, 8, 1, 0, 1, 0, 0, 2, 3, 2},
    {"product two images", kProd, 2, 1, 4, 8, 2, 1, 1, 0, 0, 1, 1, 0},
    // Style 1: scale factors from the producers' Qs.
    {"style 1 sum unsigned", kSum, 2, 2, 7, 20, 1, 0, 0, 1, 1, 64, 128, 0},
    {"style 1 sum mixed, signed first", kSum, 2, 2, 7, 37, 1, 1, 0, 0, 1, 100, 60, 0},
    {"style 1 max signed", kMax, 2, 2, 33, 9, 1, 1, 1, 0, 1, 40, 90, 0},
    {"style 1 product mixed", kProd, 2, 2, 6, 18, 1, 0, 1, 0, 1, 30, 50, 0},
    {"style 1 sum two images", kSum, 2, 2, 5, 40, 2, 0, 0, 0, 1, 64, 32, 0},
    {"style 1 one input", kSum, 1, 3, 5, 9, 1, 1, 0, 0, 1, 70, 0, 0},
    // Style 10: power-of-two factors.
    {"style 10 sum unsigned", kSum, 2, 2, 9, 45, 1, 0, 0, 1, 10, 3, 5, 0},
    {"style 10 max mixed", kMax, 2, 2, 9, 20, 1, 0, 1, 1, 10, 5, 3, 0},
    {"style 10 sum signed", kSum, 2, 2, 34, 8, 1, 1, 1, 0, 10, 2, 6, 0},
    {"style 10 product unsigned", kProd, 2, 3, 5, 16, 1, 0, 0, 1, 10, 2, 2, 0},
    {"style 10 max two images", kMax, 2, 2, 5, 33, 2, 1, 1, 0, 10, 4, 2, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, EltwiseEquivalence, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<EltRow> &info) {
                           std::string n = info.param.name;
                           for (char &c : n) {
                             if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
                           }
                           return n;
                         });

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
    {"style 10 factor 1 << 16", 1, 2, 10, 16, 0, "Eltwise layer error, invalid input type!",
     "Eltwise layer 3: input Qs 16 and 0"},
};

INSTANTIATE_TEST_SUITE_P(Rows, EltwiseRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalRow> &info) {
                           std::string n = info.param.name;
                           for (char &c : n) {
                             if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
                           }
                           return n;
                         });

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
    EXPECT_EQ(dir.readFile("out.bin", &ok), std::vector<uint8_t>(2 * 4 * 8, 0)) << program;
    EXPECT_TRUE(ok) << program;
  }
}

} // namespace
