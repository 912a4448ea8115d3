// End-to-end runs of orvel_bench_ref's entry: the calibration banner before each test of a parsed parameter
// file, runFullNet reset to 1 for every parameter file, and the running range of an output over frames with
// the fixed weights of the reference build.
#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace
