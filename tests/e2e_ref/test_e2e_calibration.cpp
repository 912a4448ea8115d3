// End-to-end runs of orvel_bench_ref's entry: the calibration banner before each test of a parsed parameter
// file, runFullNet reset to 1 for every parameter file, and the running range of an output over frames with
// the fixed weights of the reference build.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

const char kBanner[] = "\nRunning ZARN simulation for calibration. \n\n";

// Data layer (id 1) -> soft-max A (group 1, id 2) -> soft-max B (group 2, id 3).
std::vector<uint8_t> twoGroupNetwork() {
  Network net;
  net.add(dataLayer(tensor(1, 1, 1, 4)));
  net.add(softmaxLayer(tensor(1, 1, 1, 4), tensor(2, 1, 1, 4)).group(1));
  net.add(softmaxLayer(tensor(2, 1, 1, 4), tensor(3, 1, 1, 4)).group(2));
  return net.image();
}

std::string paramText(const std::string &trace, int runFullNet) {
  ParamFile p;
  p.set("netBinFile", "net.bin").set("paramsBinFile", "w.bin").set("inData", "in.bin").set("outData", "out.bin");
  p.set("traceDumpBaseName", trace).set("numFrames", 1);
  if (runFullNet >= 0) {
    p.set("runFullNet", runFullNet);
  }
  return p.text();
}

void writeTwoGroupFiles(BenchDir &dir) {
  dir.writeFile("net.bin", twoGroupNetwork());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", std::vector<uint8_t>{7, 7, 7, 7});
  dir.writeFile("p_group.txt", paramText("a_", 0));
  dir.writeFile("p_default.txt", paramText("b_", -1));
}

TEST(CalibrationEntry, BannerPerParameterFileAndRunFullNetReset) {
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  BenchDir dir;
  writeTwoGroupFiles(dir);
  // The first file runs only group 1; the second, which does not set runFullNet, runs the whole network again.
  dir.writeFile("list.txt", configList({"p_group.txt", "p_default.txt"}));
  const RunResult r = dir.run(orvelBenchRefPath(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(countOccurrences(r.out, kBanner), 2u) << r.out;

  const size_t first = r.out.find("\nProcessing config file p_group.txt !\n");
  const size_t second = r.out.find("\nProcessing config file p_default.txt !\n");
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  const std::string test1 = r.out.substr(first, second - first);
  const std::string test2 = r.out.substr(second);

  // Each banner comes right after its file was parsed, before the test's own output.
  for (const std::string *t : {&test1, &test2}) {
    const size_t banner = t->find(kBanner);
    ASSERT_NE(banner, std::string::npos) << *t;
    const size_t layer = t->find(" Layer ");
    ASSERT_NE(layer, std::string::npos) << *t;
    EXPECT_LT(banner, layer) << *t;
    EXPECT_EQ(countOccurrences(*t, kBanner), 1u) << *t;
  }
  EXPECT_EQ(countOccurrences(test1, " Layer    1 :"), 1u) << test1;
  EXPECT_EQ(countOccurrences(test1, " Layer    2 :"), 0u) << test1;
  EXPECT_EQ(countOccurrences(test2, " Layer    1 :"), 1u) << test2;
  EXPECT_EQ(countOccurrences(test2, " Layer    2 :"), 1u) << test2;
  // Both soft-max layers see four equal scores (the second the 63s of the first).
  EXPECT_EQ(countOccurrences(test2, "-------Max Index    3 :  63 -------"), 2u) << test2;
}

TEST(CalibrationEntry, OrvelBenchHasNoBannerAndRunsOneGroup) {
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  BenchDir dir;
  writeTwoGroupFiles(dir);
  dir.writeFile("list.txt", configList({"p_default.txt"}));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(countOccurrences(r.out, "calibration"), 0u) << r.out;
  EXPECT_EQ(countOccurrences(r.out, " Layer    1 :"), 1u) << r.out;
  EXPECT_EQ(countOccurrences(r.out, " Layer    2 :"), 0u) << r.out;
}

TEST(CalibrationEntry, NoBannerForAFileThatFailsToParse) {
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  BenchDir dir;
  writeTwoGroupFiles(dir);
  dir.writeFile("list.txt", configList({"p_default.txt", "missing.txt", "p_group.txt"}));
  const RunResult r = dir.run(orvelBenchRefPath(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << r.out << r.err;
  // The parse failure ends the program: one test ran, one banner.
  EXPECT_NE(r.exitCode, 0) << r.out;
  EXPECT_EQ(countOccurrences(r.out, kBanner), 1u) << r.out;
  EXPECT_NE(r.out.find("Parser Failed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("p_group.txt"), std::string::npos) << r.out;
  EXPECT_LT(r.out.find(kBanner), r.out.find("missing.txt")) << r.out;
}

// ---- Running range over frames ----

// One 1x1 convolution of weight 10 (no bias) over a signed 4x4 plane, quantisation style 10. Its per-frame range
// is (10 x min, max(10 x max, 512)). Frame 0 holds -20 .. 60 (range -200, 600); every later frame -50 .. 100
// (range -500, 1000).
const int32_t kFrameAMin = -200, kFrameAMax = 600;
const int32_t kFrameBMin = -500, kFrameBMax = 1000;

std::vector<uint8_t> framePlane(int8_t lo, int8_t hi) {
  std::vector<uint8_t> f(16, 0);
  f[0] = static_cast<uint8_t>(lo);
  f[15] = static_cast<uint8_t>(hi);
  for (size_t i = 1; i < 15; i++) {
    f[i] = static_cast<uint8_t>(static_cast<int8_t>(i)); // 1 .. 14, inside both ranges
  }
  return f;
}

// The reference build's weights, independent of the code under test.
double weightOfFrame(int32_t frame) { return frame <= 9 ? 0.1 : (frame <= 49 ? 0.05 : 0.02); }

int32_t stepToward(int32_t cur, int32_t target, double w) {
  const double d = static_cast<double>(static_cast<int64_t>(target) - cur);
  return cur + static_cast<int32_t>(d * w);
}

struct RangeCase {
  const char *name;
  int32_t numFrames;
};

void PrintTo(const RangeCase &k, std::ostream *os) { *os << k.name; }

class CalibrationRange : public ::testing::TestWithParam<RangeCase> {};

TEST_P(CalibrationRange, FixedWeightsByFrame) {
  const RangeCase &k = GetParam();
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  Network net;
  net.quantStyle = 10;
  const Tensor in = tensor(1, 1, 4, 4).s8().setQ(3);
  // The stored range is replaced by frame 0's.
  const Tensor out = tensor(2, 1, 4, 4).s8().range(7777, -7777);
  net.add(dataLayer(in));
  ConvParams cp;
  cp.weightsQ = 5;
  cp.enableBias = 0;
  net.add(convLayer(cp, in, out));
  BenchDir dir;
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", ByteWriter().s8(10).bytes());
  std::vector<uint8_t> frames = framePlane(-20, 60);
  for (int f = 1; f < 51; f++) {
    const std::vector<uint8_t> b = framePlane(-50, 100);
    frames.insert(frames.end(), b.begin(), b.end());
  }
  dir.writeFile("in.bin", frames);
  dir.writeFile("p.txt", ParamFile()
                             .set("netBinFile", "net.bin")
                             .set("paramsBinFile", "w.bin")
                             .set("inData", "in.bin")
                             .set("outData", "out.bin")
                             .set("traceDumpBaseName", "t_")
                             .set("numFrames", k.numFrames)
                             .text());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(orvelBenchRefPath(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << k.name << "\n" << r.out << r.err;
  ASSERT_EQ(r.exitCode, 0) << k.name << "\n" << r.out;
  EXPECT_EQ(countOccurrences(r.out, "ZARN_ConvolutionLayer, PASSED "), static_cast<size_t>(k.numFrames)) << r.out;

  int32_t lo = kFrameAMin, hi = kFrameAMax;
  for (int32_t f = 1; f < k.numFrames; f++) {
    lo = stepToward(lo, kFrameBMin, weightOfFrame(f));
    hi = stepToward(hi, kFrameBMax, weightOfFrame(f));
  }
  bool ok = false;
  const auto pairs = readMinMax(dir.path(minMaxFileName("t_")), &ok);
  ASSERT_TRUE(ok) << k.name;
  ASSERT_EQ(pairs.size(), 1u) << k.name;
  EXPECT_EQ(pairs[0].first, lo) << k.name << ": minimum after " << k.numFrames << " frames";
  EXPECT_EQ(pairs[0].second, hi) << k.name << ": maximum after " << k.numFrames << " frames";
}

const RangeCase kRangeCases[] = {
    {"frame0_takes_the_observed_range", 1},
    {"frame1_moves_a_tenth", 2},
    {"frame10_moves_a_twentieth", 11},
    {"frame50_moves_a_fiftieth", 51},
};

INSTANTIATE_TEST_SUITE_P(Frames, CalibrationRange, ::testing::ValuesIn(kRangeCases),
                         [](const ::testing::TestParamInfo<RangeCase> &info) { return std::string(info.param.name); });

// Hand-computed check of the recurrence the test uses, at the frames the cases end on.
TEST(CalibrationRangeRecurrence, HandValues) {
  // Frame 1: -200 + t(-300 x 0.1) = -230, 600 + t(400 x 0.1) = 640.
  EXPECT_EQ(stepToward(-200, -500, weightOfFrame(1)), -230);
  EXPECT_EQ(stepToward(600, 1000, weightOfFrame(1)), 640);
  // A stored maximum of 1000 moving toward 500 at frames 1, 10 and 50.
  EXPECT_EQ(stepToward(1000, 500, weightOfFrame(1)), 950);
  EXPECT_EQ(stepToward(1000, 500, weightOfFrame(10)), 975);
  EXPECT_EQ(stepToward(1000, 500, weightOfFrame(50)), 990);
}

// ---- A black frame in a style-10 calibration ----

// Data layer (4 unsigned channels of 16 x 16, Q 6) -> global average (group 1) -> inner product of 3 outputs with
// biases up to 2000 (group 1) -> soft-max (group 2). The average's multiplier over 256 values is 2^23 / 256 =
// 2^15 exactly, so its 32-bit values are the plane sums times 32768, with 23 fraction bits more than the input.
// Frame 0 is all zeros; frame 1 nearly so (one pixel of 1 a channel); frames 2 and 3 hold a pattern.
constexpr int32_t kBlackC = 4, kBlackH = 16, kBlackW = 16, kBlackInQ = 6, kBlackOutputs = 3, kBlackFrames = 4;
constexpr int64_t kBlackMultiplier = 32768;
const int16_t kBlackBiases[kBlackOutputs] = {2000, -1500, 1024};
const int8_t kBlackWeights[kBlackC * kBlackOutputs] = {3, -2, 1, 5, -4, 2, 0, 1, 2, 2, -3, 1};

std::vector<uint8_t> blackFrameNetwork() {
  Network net;
  net.quantStyle = 10;
  const Tensor in = tensor(0, kBlackC, kBlackH, kBlackW).setQ(kBlackInQ);
  const Tensor pooled = tensor(1, 1, 1, kBlackC);
  const Tensor out = tensor(2, 1, 1, kBlackOutputs).s8();
  net.add(dataLayer(in));
  Layer pool;
  pool.type = kPooling;
  pool.word(0, kBlackC).word(1, 1);  // global (kernel 0 x 0) average
  pool.input(in).output(pooled);
  net.add(pool);
  Layer ip;
  ip.type = kInnerProduct;
  ip.word(9, kBlackC).word(10, kBlackOutputs);
  ip.weightsElemBits = 8;
  ip.input(pooled).output(out);
  net.add(ip);
  net.add(softmaxLayer(out, tensor(3, 1, 1, kBlackOutputs)).group(2));
  return net.image();
}

std::vector<uint8_t> blackFrames() {
  const size_t plane = static_cast<size_t>(kBlackH) * kBlackW;
  std::vector<uint8_t> frames(2 * kBlackC * plane, 0);
  for (int c = 0; c < kBlackC; c++) frames[(kBlackC + c) * plane + 17 * c] = 1;
  for (int f = 2; f < kBlackFrames; f++) {
    const std::vector<uint8_t> b = patternU8(static_cast<size_t>(kBlackC) * kBlackH * kBlackW, 0x5eedu + f);
    frames.insert(frames.end(), b.begin(), b.end());
  }
  return frames;
}

std::string blackParams(const std::string &net, const std::string &trace, bool calibrate) {
  ParamFile p;
  p.set("netBinFile", net).set("paramsBinFile", "w.bin").set("inData", "in.bin").set("outData", "out.bin");
  p.set("traceDumpBaseName", trace).set("numFrames", kBlackFrames).set("layersGroupId", 1).set("runFullNet", 0);
  p.set("randInput", 0).set("writeOutput", 1);
  if (calibrate) {
    p.set("updateNetWithStats", 1).set("outputNetBinFile", "calibrated.bin");
  }
  return p.text();
}

// ceil(log2(v)) for v >= 1.
int32_t ceilLog2(int64_t v) {
  int32_t bits = 0;
  while ((int64_t{1} << bits) < v) bits++;
  return bits;
}

// The Out Q lines printed, in order.
std::vector<int32_t> printedQs(const std::string &out) {
  std::vector<int32_t> qs;
  const std::string key = " Out Q : ";
  for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
    qs.push_back(std::atoi(out.c_str() + at + key.size()));
  }
  return qs;
}

TEST(CalibrationBlackFrame, EndsWithStatus0AndTheCalibratedNetworkPasses) {
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  BenchDir dir;
  dir.writeFile("net.bin", blackFrameNetwork());
  ByteWriter w;
  for (int8_t v : kBlackWeights) w.s8(v);
  for (int16_t b : kBlackBiases) w.s16(b);
  dir.writeFile("w.bin", w.bytes());
  const std::vector<uint8_t> frames = blackFrames();
  dir.writeFile("in.bin", frames);
  dir.writeFile("p.txt", blackParams("net.bin", "c_", true));
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(orvelBenchRefPath(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(countOccurrences(r.out, "ZARN_PoolingLayer,     PASSED "), static_cast<size_t>(kBlackFrames)) << r.out;
  EXPECT_EQ(countOccurrences(r.out, "ZARN_InnerProductLayer,     PASSED "), static_cast<size_t>(kBlackFrames))
      << r.out;
  EXPECT_EQ(countOccurrences(r.out, "FAILED"), 0u) << r.out;

  // Each frame's range of the average, worked out here: an all-zero frame takes the range of a full one,
  // 255 x 2^23; any other has its maximum raised to 512 at 12 fraction bits, 512 x 2^11 = 2^20 at the
  // multiplier's 23. Its Q: 6 + 23 less the power-of-two shift of the range (ceil(log2(maximum)) - 8, unsigned
  // output).
  std::vector<int64_t> lo(kBlackFrames), hi(kBlackFrames);
  for (int f = 0; f < kBlackFrames; f++) {
    lo[f] = INT64_MAX;
    hi[f] = INT64_MIN;
    for (int c = 0; c < kBlackC; c++) {
      int64_t sum = 0;
      for (int i = 0; i < kBlackH * kBlackW; i++) {
        sum += frames[(static_cast<size_t>(f) * kBlackC + c) * kBlackH * kBlackW + i];
      }
      lo[f] = std::min(lo[f], sum * kBlackMultiplier);
      hi[f] = std::max(hi[f], sum * kBlackMultiplier);
    }
    hi[f] = (lo[f] == 0 && hi[f] == 0) ? int64_t{255} << 23 : std::max<int64_t>(hi[f], int64_t{1} << 20);
  }
  const std::vector<int32_t> qs = printedQs(r.out);
  ASSERT_EQ(qs.size(), static_cast<size_t>(2 * kBlackFrames)) << r.out;
  for (int f = 0; f < kBlackFrames; f++) {
    const int32_t want = kBlackInQ + 23 - std::max(0, ceilLog2(hi[f]) - 8);
    EXPECT_EQ(qs[2 * f], want) << "frame " << f << ": the average's Q\n" << r.out;
  }
  // The black frame keeps the input's Q, as a full frame does; the nearly black one is 11 bits finer (2^20
  // needs 20 bits: shift 12), not 22 (the floor of 512 taken at 23 fraction bits: shift 1, Q 28).
  EXPECT_EQ(qs[0], kBlackInQ) << r.out;
  EXPECT_EQ(qs[2], 17) << r.out;
  for (int f = 2; f < kBlackFrames; f++) EXPECT_GE(qs[2 * f], qs[0]) << "frame " << f << "\n" << r.out;

  // The rewritten network holds the running range: frame 0's, then a tenth of the way to each later frame's.
  int64_t runLo = lo[0], runHi = hi[0];
  for (int f = 1; f < kBlackFrames; f++) {
    runLo = stepToward(static_cast<int32_t>(runLo), static_cast<int32_t>(lo[f]), weightOfFrame(f));
    runHi = stepToward(static_cast<int32_t>(runHi), static_cast<int32_t>(hi[f]), weightOfFrame(f));
  }
  bool ok = false;
  const std::vector<uint8_t> calibrated = dir.readFile("calibrated.bin", &ok);
  ASSERT_TRUE(ok) << "no calibrated network\n" << r.out;
  const Network cal = Network::fromImage(calibrated);
  ASSERT_EQ(cal.layers.size(), 4u);
  ASSERT_EQ(cal.layers[1].out.size(), 1u);
  EXPECT_EQ(cal.layers[1].out[0].minVal, runLo);
  EXPECT_EQ(cal.layers[1].out[0].maxVal, runHi);

  // The calibrated network runs through the accelerator path on the same frames: every layer PASSED.
  dir.writeFile("p2.txt", blackParams("calibrated.bin", "a_", false));
  dir.writeFile("list2.txt", configList({"p2.txt"}));
  const RunResult a = dir.run(orvelBenchPath(), {"list2.txt"});
  ASSERT_EQ(a.signal, 0) << a.out << a.err;
  EXPECT_EQ(a.exitCode, 0) << a.out;
  EXPECT_EQ(countOccurrences(a.out, "ZARN_PoolingLayer,     PASSED "), static_cast<size_t>(kBlackFrames)) << a.out;
  EXPECT_EQ(countOccurrences(a.out, "ZARN_InnerProductLayer,     PASSED "), static_cast<size_t>(kBlackFrames))
      << a.out;
  EXPECT_EQ(countOccurrences(a.out, "FAILED"), 0u) << a.out;
}

} // namespace
