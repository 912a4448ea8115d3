// End-to-end rows of the inner-product layer: each row is a small network (a data layer feeding one inner
// product, its output read by a layer of another group so that it is written to the output file) run through
// orvel_bench, which must print the layer's PASSED verdict and no mismatch line. The output file is checked
// against plain dot products written here: every vector (a slice hands each to the output file; the first
// four of a longer batch), requantised in style 1 by the output scale's multiplier and in style 10 by the power
// of two of the range. orvel_bench_ref must print PASSED too and write the same bytes where it requantises with
// the same range (style 0, and one vector in the dynamic styles).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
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

struct IpRow {
  const char *name;
  int inputs;
  int outputs;
  int vectors;
  int style;     // 0, 1 or 10
  int relu;      // 1: unsigned output
  int inSigned;
  int wES;       // weight element size (2 only in style 1)
};

std::ostream &operator<<(std::ostream &os, const IpRow &r) {
  return os << r.name << " (inputs " << r.inputs << ", outputs " << r.outputs << ", vectors " << r.vectors
            << ", style " << r.style << ", relu " << r.relu << ", " << (r.inSigned ? "signed" : "unsigned")
            << " input, weights " << r.wES << " bytes)";
}

// Quantisation values of a row.
constexpr int kInQ0 = 5, kWeightsQ0 = 6, kOutQ0 = 3;  // style 0: shift 8
constexpr int kInQ10 = 3;                             // style 10: bias factor 8
constexpr int kInQ1 = 40, kWeightsQ1 = 24, kBiasQ1 = 5;  // style 1: bias factor 192
constexpr int kZero1 = 120, kZero1Wide = 700;

struct RowData {
  std::vector<uint8_t> input;   // vectors x inputs
  std::vector<int32_t> stored;  // outputs x inputs, as stored
  std::vector<int16_t> bias;
  std::vector<int64_t> sums;    // vectors x outputs: bias term plus products
};

int zeroOf(const IpRow &r) { return r.style != 1 ? 0 : (r.wES == 2 ? kZero1Wide : kZero1); }

RowData makeData(const IpRow &r) {
  RowData d;
  const uint32_t seed = 0x1b0000u + static_cast<uint32_t>(r.inputs * 31 + r.outputs * 7 + r.vectors + r.style);
  const size_t inCount = static_cast<size_t>(r.vectors) * r.inputs;
  if (r.inSigned) {
    for (int8_t v : patternS8(inCount, seed)) d.input.push_back(static_cast<uint8_t>(v));
  } else {
    d.input = patternU8(inCount, seed);
  }
  const size_t wCount = static_cast<size_t>(r.outputs) * r.inputs;
  const int zero = zeroOf(r);
  if (r.style == 1) {
    const int spread = r.wES == 2 ? 3000 : 100;
    for (int16_t v : patternS16(wCount, seed + 1, -spread, spread)) d.stored.push_back(zero + v);
  } else {
    for (int8_t v : patternS8(wCount, seed + 1, -40, 40)) d.stored.push_back(v);
  }
  d.bias = patternS16(static_cast<size_t>(r.outputs), seed + 2, -3000, 3000);
  int64_t factor = 1;
  if (r.style == 10) factor = int64_t{1} << kInQ10;
  if (r.style == 1) factor = int64_t{kInQ1} * kWeightsQ1 / kBiasQ1;
  for (int v = 0; v < r.vectors; v++) {
    for (int o = 0; o < r.outputs; o++) {
      int64_t s = r.style == 0 ? d.bias[o] : (d.bias[o] * factor + 128) >> 8;
      for (int i = 0; i < r.inputs; i++) {
        const uint8_t raw = d.input[static_cast<size_t>(v) * r.inputs + i];
        const int64_t x = r.inSigned ? static_cast<int8_t>(raw) : raw;
        int64_t w = d.stored[static_cast<size_t>(o) * r.inputs + i];
        if (r.style == 1) w -= zero;
        s += x * w;
      }
      d.sums.push_back(s);
    }
  }
  return d;
}

// Output range of the dynamic styles: the extremes of the sums (ReLU: clamped at 0), widened so that the
// output scale's multiplier stays within 16 bits.
void calibratedRange(const IpRow &r, const RowData &d, int32_t *minVal, int32_t *maxVal) {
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
    *minVal = static_cast<int32_t>(-mag);
    *maxVal = static_cast<int32_t>(mag);
  }
}

std::vector<uint8_t> expected(const IpRow &r, const RowData &d) {
  const int lo = r.relu ? 0 : -128, hi = r.relu ? 255 : 127;
  std::vector<uint8_t> out;
  int64_t m = 1;
  int shift = kWeightsQ0 + kInQ0 - kOutQ0;
  if (r.style == 10) {
    // The range's bits beyond the output's 8 (unsigned) or 7 (signed); the multiplier 1.
    int32_t minVal, maxVal;
    calibratedRange(r, d, &minVal, &maxVal);
    const int64_t range = r.relu ? maxVal : std::max<int64_t>(-int64_t{minVal}, maxVal);
    int bits = 0;
    while ((int64_t{1} << bits) < range) bits++;
    shift = std::max(0, bits - (r.relu ? 8 : 7));
  } else if (r.style != 0) {
    int32_t minVal, maxVal;
    calibratedRange(r, d, &minVal, &maxVal);
    int64_t range = r.relu ? maxVal : std::max<int64_t>(-int64_t{minVal}, maxVal);
    int shift8 = 0;
    if ((r.relu && range > 0x7FFFFE) || (!r.relu && range > 0x3FFFFE)) {
      range >>= 8;
      shift8 = 8;
    }
    const float full = r.relu ? 255.0f : 127.0f;
    m = static_cast<int32_t>(full / static_cast<float>(range) * 65536.0f + 0.5f);
    shift = shift8 + 16;
  }
  for (int64_t s : d.sums) {
    if (r.style != 0) {
      s = std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, s));
      if (r.relu) s = std::max<int64_t>(0, s);
      s *= m;
    }
    const int64_t v = shift > 0 ? (s + (int64_t{1} << (shift - 1))) >> shift : s;
    out.push_back(static_cast<uint8_t>(std::min<int64_t>(hi, std::max<int64_t>(lo, v))));
  }
  return out;
}

// Vectors the output file holds at most (the rest are covered by the verdict).
constexpr int kVectorsWritten = 4;

struct RowFiles {
  std::vector<uint8_t> net, weights, frame;
};

RowFiles makeFiles(const IpRow &r, const RowData &d) {
  Network net;
  net.quantStyle = r.style;
  net.weightsElemSize = r.wES;
  const int inQ = r.style == 0 ? kInQ0 : (r.style == 10 ? kInQ10 : kInQ1);
  Tensor in = tensor(0, 1, 1, r.inputs).type(r.inSigned).setQ(inQ).images(r.vectors);
  Tensor out = tensor(1, 1, 1, r.outputs).type(r.relu ? 0 : 1).setQ(kOutQ0).images(r.vectors);
  if (r.style != 0) {
    int32_t lo, hi;
    calibratedRange(r, d, &lo, &hi);
    out.range(lo, hi);
  }
  net.add(dataLayer(in));
  Layer ip;
  ip.type = kInnerProduct;
  ip.input(in).output(out);
  ip.word(9, r.inputs).word(10, r.outputs).word(17, r.relu);
  if (r.style == 0) {
    ip.word(11, kWeightsQ0).word(14, kInQ0).word(15, kOutQ0);
  } else if (r.style == 1) {
    ip.word(11, kWeightsQ1).word(12, zeroOf(r)).word(13, kBiasQ1);
  }
  ip.weightsElemBits = 8 * r.wES;
  net.add(ip);
  if (r.vectors > 1) {
    addImageSplit(net, out, 20, std::min(r.vectors, kVectorsWritten));
  } else {
    net.add(softmaxLayer(out, tensor(2, 1, 1, r.outputs).images(r.vectors)).group(2));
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

// Runs a row's files; `extra` adds parameter lines.
RunResult runRow(const BenchDir &dir, const RowFiles &f, const char *program, const std::string &extra = "") {
  return runOneFrameIn(dir, program, f.net, f.frame, f.weights, extra);
}

::testing::AssertionResult sameBytes(const IpRow &r, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                                     const char *what) {
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << r << ": " << what << " holds " << got.size() << " bytes, expected "
                                         << want.size();
  }
  for (size_t i = 0; i < want.size(); i++) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure() << r << ": vector " << i / r.outputs << ", output " << i % r.outputs
                                           << ": " << what << " " << int(got[i]) << ", expected " << int(want[i]);
    }
  }
  return ::testing::AssertionSuccess();
}

class IpEquivalence : public ::testing::TestWithParam<IpRow> {};

TEST_P(IpEquivalence, AcceleratorPathMatchesTheReferenceAndPlainDotProducts) {
  const IpRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  const RowData d = makeData(r);
  const RowFiles f = makeFiles(r, d);
  // The output file holds the first vectors. The verdict covers every vector.
  std::vector<uint8_t> want = expected(r, d);
  want.resize(static_cast<size_t>(r.outputs) * std::min(r.vectors, kVectorsWritten));

  BenchDir dir;
  const RunResult run = runRow(dir, f, orvelBenchPath());
  ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_InnerProductLayer,     PASSED "), 1u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "outputRef"), 0u) << r << "\n" << run.out;
  bool ok = false;
  const std::vector<uint8_t> accel = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no output file\n" << run.out;
  EXPECT_TRUE(sameBytes(r, accel, want, "orvel_bench wrote"));

  BenchDir refDir;
  const RunResult refRun = runRow(refDir, f, orvelBenchRefPath());
  ASSERT_EQ(refRun.signal, 0) << r << "\n" << refRun.out << refRun.err;
  EXPECT_EQ(countOccurrences(refRun.out, "ZARN_InnerProductLayer,     PASSED "), 1u) << r << "\n" << refRun.out;
  const std::vector<uint8_t> ref = refDir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no reference output file\n" << refRun.out;
  // Both programs write the same bytes in style 0 and for a single vector (the dynamic styles requantise by
  // each vector's own range in the reference build).
  if (r.style == 0 || r.vectors == 1) {
    EXPECT_TRUE(sameBytes(r, ref, want, "orvel_bench_ref wrote"));
  } else {
    EXPECT_EQ(ref.size(), accel.size()) << r;
  }
}

// name, inputs, outputs, vectors, style, relu, inSigned, wES
const IpRow kRows[] = {
    {"16 inputs, 10 outputs", 16, 10, 1, 0, 0, 0, 1},
    {"20 inputs, 13 outputs, relu", 20, 13, 1, 0, 1, 1, 1},
    {"256 inputs, 10 outputs", 256, 10, 1, 0, 0, 1, 1},
    {"256 inputs, 10 outputs, style 1", 256, 10, 1, 1, 0, 0, 1},
    {"256 inputs, 10 outputs, style 10", 256, 10, 1, 10, 1, 1, 1},
    {"20 inputs, 9 outputs, style 10, 3 vectors", 20, 9, 3, 10, 0, 0, 1},
    {"16 inputs, 10 outputs, 40 vectors", 16, 10, 40, 0, 0, 0, 1},
    {"17 inputs, 33 outputs, 40 vectors, style 1, relu", 17, 33, 40, 1, 1, 1, 1},
    {"1 input, 600 outputs, 30 vectors, style 10", 1, 600, 30, 10, 0, 1, 1},
    {"4096 inputs, 1000 outputs", 4096, 1000, 1, 0, 1, 0, 1},
    {"4096 inputs, 23 outputs, style 1, 16-bit weights", 4096, 23, 1, 1, 0, 1, 2},
    {"5000 inputs, 37 outputs (chunked)", 5000, 37, 1, 0, 0, 0, 1},
    {"5000 inputs, 37 outputs (chunked), relu, 2 vectors", 5000, 37, 2, 0, 1, 1, 1},
    {"5000 inputs, 15 outputs (chunked), style 1, 3 vectors", 5000, 15, 3, 1, 0, 0, 1},
    {"5000 inputs, 15 outputs (chunked), style 1, 16-bit weights, relu", 5000, 15, 1, 1, 1, 1, 2},
    {"5000 inputs, 9 outputs (chunked), style 10, relu", 5000, 9, 2, 10, 1, 0, 1},
    // Vectors longer than 32,767 inputs (the check takes up to 65,536).
    {"40000 inputs, 5 outputs (chunked)", 40000, 5, 1, 0, 0, 1, 1},
    {"40000 inputs, 3 outputs (chunked), style 10, 2 vectors", 40000, 3, 2, 10, 0, 0, 1},
    {"65536 inputs, 2 outputs (chunked), style 1, relu", 65536, 2, 1, 1, 1, 0, 1},
};

std::string rowName(const ::testing::TestParamInfo<IpRow> &info) {
  std::string s = info.param.name;
  for (char &c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Rows, IpEquivalence, ::testing::ValuesIn(kRows), rowName);

}  // namespace

namespace {

// The output read through its Q (v / 2^Q: style 0 the layer's output Q, style 10 the Q written with the frame)
// against the layer in double precision on the real values: input / 2^inQ, coefficients / 2^weightsQ, a style-0
// bias in the sums' units, a style-10 bias / 2^(weightsQ + 8). Errors are in output steps; saturated outputs
// are left out. orvel_bench is judged on every vector written, orvel_bench_ref on one.
class IpRealValues : public ::testing::TestWithParam<IpRow> {};

TEST_P(IpRealValues, OutputIsWithinOneStepOfTheRealComputation) {
  const IpRow &r = GetParam();
  const RowData d = makeData(r);
  const RowFiles f = makeFiles(r, d);
  const int written = std::min(r.vectors, kVectorsWritten);
  const int inQ = r.style == 0 ? kInQ0 : kInQ10;
  const int weightsQ = r.style == 0 ? kWeightsQ0 : 0;
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    const bool ref = program == orvelBenchRefPath();
    if (ref && r.vectors > 1 && r.style != 0) continue;
    BenchDir dir;
    const RunResult run = runRow(dir, f, program, "writeQ = 1\n");
    EXPECT_EQ(countOccurrences(run.out, "ZARN_InnerProductLayer,     PASSED "), 1u) << r << "\n" << run.out;
    bool ok = false;
    const std::vector<OutputFrame> frames = splitOutputFile(
        dir.readFile("out.bin", &ok), std::vector<size_t>(static_cast<size_t>(written), r.outputs), true);
    ASSERT_TRUE(ok && frames.size() == 1) << r << "\n" << run.out;
    const int32_t q = r.style == 0 ? kOutQ0 : frames[0].q[0];
    const int lo = r.relu ? 0 : -128, hi = r.relu ? 255 : 127;
    double largest = 0;
    for (int v = 0; v < written; v++) {
      for (int o = 0; o < r.outputs; o++) {
        double want = r.style == 0 ? std::ldexp(d.bias[o], -(inQ + weightsQ)) : std::ldexp(d.bias[o], -(weightsQ + 8));
        for (int i = 0; i < r.inputs; i++) {
          const uint8_t raw = d.input[static_cast<size_t>(v) * r.inputs + i];
          want += std::ldexp(r.inSigned ? static_cast<int8_t>(raw) : raw, -inQ) *
                  std::ldexp(d.stored[static_cast<size_t>(o) * r.inputs + i], -weightsQ);
        }
        if (r.relu) want = std::max(want, 0.0);
        const uint8_t b = frames[0].tensors[v][o];
        const int got = r.relu ? b : static_cast<int8_t>(b);
        if ((got == hi && want > std::ldexp(hi, -q)) || (got == lo && want < std::ldexp(lo, -q))) continue;
        largest = std::max(largest, std::fabs(std::ldexp(got, -q) - want) * std::ldexp(1.0, q));
      }
    }
    std::cout << "[ real value ] " << r.name << ", " << (ref ? "orvel_bench_ref" : "orvel_bench") << ": output Q " << q
              << ", largest error " << largest << " output steps\n";
    EXPECT_LE(largest, 1.0) << r << ": " << program;
  }
}

// name, inputs, outputs, vectors, style, relu, inSigned, wES
const IpRow kRealRows[] = {
    {"style 10, 64 inputs", 64, 12, 1, 10, 0, 1, 1},
    {"style 10, relu, 2 vectors", 40, 9, 2, 10, 1, 0, 1},
    {"style 10, 2 vectors", 300, 7, 2, 10, 0, 0, 1},
    {"style 0, 32 inputs", 32, 10, 1, 0, 0, 1, 1},
    {"style 0, relu, 2 vectors", 24, 6, 2, 0, 1, 0, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, IpRealValues, ::testing::ValuesIn(kRealRows), rowName);

// Layers whose coefficients, bias terms or sums the accelerator path cannot compute exactly. algInit refuses
// them with a line naming the layer and the value (refused); a Q that arrives only with the frame (runtimeQ not
// 0: the input comes from another group) ends in the line and FAILED in both programs instead.
struct IpRefusalRow {
  const char *name;
  int style;
  int wES;
  int fileQ;      // the input's Q in the network file
  int runtimeQ;   // when not 0: the Q the frame brings
  int16_t bias;   // every output's bias
  int weight;     // every coefficient (stored)
  int inputs;
  const char *line;
  const char *code; // the code's message for an algInit refusal, or ""
};

std::ostream &operator<<(std::ostream &os, const IpRefusalRow &r) { return os << r.name; }

class IpRefusal : public ::testing::TestWithParam<IpRefusalRow> {};

TEST_P(IpRefusal, NamesTheLayerAndTheValue) {
  const IpRefusalRow &r = GetParam();
  const int outputs = 3;
  Network net;
  net.quantStyle = r.style;
  net.weightsElemSize = r.wES;
  Tensor in = tensor(0, 1, 1, r.inputs).setQ(r.fileQ);
  if (r.runtimeQ != 0) {
    const Tensor source = tensor(9, 1, 1, r.inputs);
    net.add(dataLayer(source));
    net.add(softmaxLayer(source, in).group(0));
  } else {
    net.add(dataLayer(in));
  }
  Tensor out = tensor(1, 1, 1, outputs).type(1).range(-1000, 1000);
  Layer ip;
  ip.type = kInnerProduct;
  ip.input(in).output(out);
  ip.word(9, r.inputs).word(10, outputs);
  ip.weightsElemBits = 8 * r.wES;
  net.add(ip);
  net.add(softmaxLayer(out, tensor(2, 1, 1, outputs)).group(2));
  ByteWriter w;
  for (int k = 0; k < r.inputs * outputs; k++) {
    if (r.wES == 2) w.s16(static_cast<int16_t>(r.weight)); else w.u8(static_cast<uint8_t>(r.weight));
  }
  w.s16(std::vector<int16_t>(outputs, r.bias));
  std::vector<uint8_t> frame(static_cast<size_t>(r.inputs), 1);
  if (r.runtimeQ != 0) {
    ByteWriter q;
    q.s32(r.runtimeQ);
    frame.insert(frame.end(), q.bytes().begin(), q.bytes().end());
  }
  const RowFiles f{net.image(), w.bytes(), frame};
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    BenchDir dir;
    const RunResult run = runRow(dir, f, program, r.runtimeQ != 0 ? "readQ = 1\n" : "");
    ASSERT_EQ(run.signal, 0) << r << " " << program << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(r.line), std::string::npos) << r << " " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "PASSED"), 0u) << r << " " << program << "\n" << run.out;
    if (r.runtimeQ != 0) {
      EXPECT_EQ(countOccurrences(run.out, "ZARN_InnerProductLayer,     FAILED!!!!!! "), 1u)
          << r << " " << program << "\n" << run.out;
    } else {
      EXPECT_NE(run.out.find(r.code), std::string::npos) << r << " " << program << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out, "ZARN_InnerProductLayer,"), 0u) << r << " " << program << "\n" << run.out;
    }
  }
}

// name, style, wES, fileQ, runtimeQ, bias, weight, inputs, line, code
const IpRefusalRow kRefusalRows[] = {
    {"style 0 two-byte coefficients", 0, 2, 0, 0, 0, 300, 16,
     "inner product layer 1: two-byte coefficients in quantisation style 0", "Unsupported layer."},
    {"style 10 two-byte coefficients", 10, 2, 0, 0, 0, 300, 16,
     "inner product layer 1: two-byte coefficients in quantisation style 10", "Unsupported layer."},
    {"style 10 bias term 2^30", 10, 1, 26, 0, 16384, 1, 16,
     "Inner product layer 1: output 0: bias term 16384 x 2^(26 - 8) reaches 2^30",
     "Layer error, a value beyond what the layer's arithmetic or transfers hold exactly!"},
    {"style 1 sums past 2^30", 1, 2, 1, 0, 0, 32767, 129,
     "Inner product layer 1: output 0 can sum to 1077870465, beyond the 32-bit accumulators' range of 1073741824",
     "Layer error, a value beyond what the layer's arithmetic or transfers hold exactly!"},
    {"style 10 bias term at run time", 10, 1, 3, 40, 1, 1, 16,
     "Inner product layer 2: output 0: bias term 1 x 2^(40 - 8) reaches 2^30", ""},
    {"style 10 negative run-time Q", 10, 1, 3, -200, 1, 1, 16, "ZARN layer 2: output Q -200 + 0 - ", ""},
};

INSTANTIATE_TEST_SUITE_P(Rows, IpRefusal, ::testing::ValuesIn(kRefusalRows),
                         [](const ::testing::TestParamInfo<IpRefusalRow> &info) { return rowName(
                             ::testing::TestParamInfo<IpRow>(IpRow{info.param.name, 0, 0, 0, 0, 0, 0, 0}, info.index)); });

}  // namespace

namespace {

// Style 10, an output range of 0 (shift 0: the kernels requantise with shift 15 and multiplier 2^15): sums of
// about 2^24 times the multiplier pass the 40-bit lanes. Input Q 20, 16 bytes 10, coefficients 1, biases +5000
// and -5000 (terms 5000 x 2^12): the sums are 20,480,160 and -20,479,840, whose values at output Q 0 saturate
// to 127 and -128 in orvel_bench. orvel_bench_ref requantises by the frame's own range instead: 20,480,160
// takes 25 bits, 7 of them kept, so the shift is 18 and the bytes are 78 and -78.
TEST(IpStyle10SmallShift, LargeSumsSaturateInBothPrograms) {
  Network net;
  net.quantStyle = 10;
  net.weightsElemSize = 1;
  Tensor in = tensor(0, 1, 1, 16).type(0).setQ(20);
  Tensor out = tensor(1, 1, 1, 2).type(1).range(0, 0);
  net.add(dataLayer(in));
  Layer ip;
  ip.type = kInnerProduct;
  ip.input(in).output(out);
  ip.word(9, 16).word(10, 2).word(17, 0);
  ip.weightsElemBits = 8;
  net.add(ip);
  net.add(softmaxLayer(out, tensor(2, 1, 1, 2)).group(2));
  ByteWriter w;
  for (int k = 0; k < 32; k++) w.u8(1);
  w.s16(std::vector<int16_t>{5000, -5000});
  const std::vector<uint8_t> weights = w.bytes();
  const std::vector<uint8_t> frame(16, 10);
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    const std::vector<uint8_t> want =
        program == orvelBenchPath() ? std::vector<uint8_t>{0x7F, 0x80} : std::vector<uint8_t>{78, 0xB2};
    BenchDir dir;
    const RunResult run = runOneFrameIn(dir, program, net.image(), frame, weights);
    ASSERT_EQ(run.signal, 0) << program << "\n" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "ZARN_InnerProductLayer,     PASSED "), 1u) << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << program << "\n" << run.out;
    bool ok = false;
    const std::vector<uint8_t> got = dir.readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << program << ": no output file\n" << run.out;
    ASSERT_EQ(got.size(), want.size()) << program;
    EXPECT_EQ(got[0], want[0]) << program << ": output 0";
    EXPECT_EQ(got[1], want[1]) << program << ": output 1";
  }
}

}  // namespace
