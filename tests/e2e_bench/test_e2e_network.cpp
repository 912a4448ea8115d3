// Network and weights files, the layer table and the per-test failures, through the real programs.
#include <gtest/gtest.h>

#include <string>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

// Skips the calling test when the program's path is the empty string; GTEST_SKIP returns from the
// enclosing function, so the macro must be used in a test body itself, and the do/while(0) makes
// it act as one statement after an if.
#define REQUIRE_PROGRAM(path)                                                                                  \
  do {                                                                                                         \
    if ((path)[0] == '\0') {                                                                                   \
      GTEST_SKIP() << "program not built";                                                                     \
    }                                                                                                          \
  } while (0)

// The line each failed test's output ends with; FailsThatTestOnly checks that the message of the
// bad file closes with it.
const std::string kUndefined = "Error code -1 is undefined!!\n";
// The last line of standard output once the list has been read to its end.
const std::string kEnd = "End of config list found !\n";
// Exit status once the list has run and a test of it failed.
constexpr int kNotRun = 2;

// Data layer and soft-max in group `group`: needs no weights.
Network softmaxNetwork(int32_t group) {
  // The group is set on the soft-max layer only; the data layer keeps its own, so the table below
  // shows group 0 for layer 0 and group 1 for layer 1.
  Network net;
  net.quantStyle = 1;
  net.add(dataLayer(tensor(0, 1, 1, 10).setQ(10)));
  net.add(softmaxLayer(tensor(0, 1, 1, 10), tensor(1, 1, 1, 10))).group(group);
  return net;
}

// The layer table printed for softmaxNetwork(1) right after a file is announced; the third column
// is the layer's group, as the strings of CalibrationRunsTheWholeNetwork compare it with 1 and 3.
const std::string kSoftmaxTable =
    "  0, ZARN_DataLayer                ,  0,   0 ,  1 ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  0 ,    0 ,    0 ,    0 ,    0 ,    1 ,    1 ,    1 ,   10 ,\n"
    "  1, ZARN_SoftMaxLayer             ,  1,   1 ,  1 ,  0 ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  1 ,    1 ,    1 ,    1 ,   10 ,    1 ,    1 ,    1 ,   10 ,\n";

// A network with one convolution: it needs a weights file.
Network convNetwork() {
  // Padding 1 with a 3 x 3 kernel keeps the 4 x 4 size, so input and output differ only in
  // channels (2 to 3).
  Network net;
  net.add(dataLayer(tensor(0, 2, 4, 4)));
  ConvParams cp;
  cp.inC = 2;
  cp.outC = 3;
  cp.kW = cp.kH = 3;
  cp.padW = cp.padH = 1;
  net.add(convLayer(cp, tensor(0, 2, 4, 4), tensor(1, 3, 4, 4)));
  return net;
}

// Each test appends lines to this text to add or restate settings, as RandomWeightsNeedNoFile and
// RewriteKeepsEveryOtherByte do.
std::string params(const std::string &net, const std::string &weights = "w.bin") {
  return ParamFile()
      .set("netBinFile", net)
      .set("paramsBinFile", weights)
      .set("inData", "in.bin")
      .set("outData", "out.bin")
      .set("traceDumpBaseName", "t_")
      .set("numFrames", 0)
      .text();
}

TEST(E2eNetwork, LayerTableOfEveryTest) {
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  dir.writeFile("net.bin", softmaxNetwork(1).image());
  dir.writeFile("p.txt", params("net.bin"));
  dir.writeFile("list.txt", configList({"p.txt"}));
  RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  // rfind from position 0 only matches at the start, so this checks that the output begins with
  // the announcement followed at once by the table.
  EXPECT_EQ(r.out.rfind("\nProcessing config file p.txt !\n" + kSoftmaxTable, 0), 0u) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// One bad network file: how it is spoiled and what the message must name.
struct BadNetCase {
  const char *name;
  // A byte offset into the network image, built from the off:: constants.
  size_t offset; // word to overwrite, or kResize to change the file size
  // The word written at offset, or for kResize the signed change of the file size in bytes.
  int32_t value;
  // Text the program's message must contain.
  const char *field;
};

// The largest size_t, which no real offset in the small image reaches.
constexpr size_t kResize = static_cast<size_t>(-1);

std::ostream &operator<<(std::ostream &os, const BadNetCase &c) { return os << c.name; }

// Uses plain TestWithParam and runs only orvel_bench.
class E2eBadNetwork : public ::testing::TestWithParam<BadNetCase> {};

// The bad file fails its own test with a clear message; the next test of the list still runs.
TEST_P(E2eBadNetwork, FailsThatTestOnly) {
  const BadNetCase &c = GetParam();
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  std::vector<uint8_t> img = softmaxNetwork(1).image();
  // With value -100 the image loses its last 100 bytes; with +4 resize appends four zero bytes,
  // making the file longer than the header says.
  if (c.offset == kResize) {
    img.resize(static_cast<size_t>(static_cast<int64_t>(img.size()) + c.value));
  } else {
    putWord(img, c.offset, c.value);
  }
  dir.writeFile("bad.bin", img);
  // An unspoiled copy, so the second test shows the list goes on after the bad one.
  dir.writeFile("good.bin", softmaxNetwork(1).image());
  dir.writeFile("p1.txt", params("bad.bin"));
  dir.writeFile("p2.txt", params("good.bin"));
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt"}));
  RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  const std::string first = "\nProcessing config file p1.txt !\n";
  const std::string second = "\nProcessing config file p2.txt !\n" + kSoftmaxTable;
  ASSERT_EQ(r.out.rfind(first, 0), 0u) << c << ": " << r.out;
  size_t secondAt = r.out.find(second);
  ASSERT_NE(secondAt, std::string::npos) << c << ": " << r.out;
  // The message is everything between the first announcement and the second announcement with its
  // table; the ASSERT above guarantees the second was found.
  std::string message = r.out.substr(first.size(), secondAt - first.size());
  EXPECT_NE(message.find("bad.bin"), std::string::npos) << c << ": " << message;
  EXPECT_NE(message.find(c.field), std::string::npos) << c << ": " << message;
  EXPECT_EQ(message.substr(message.size() - kUndefined.size()), kUndefined) << c << ": " << message;
  // The list ran to its end, so the failure stayed within its own test.
  EXPECT_EQ(r.out.substr(r.out.size() - kEnd.size()), kEnd) << c;
  // Exit status 2: a test failed but the list went on.
  EXPECT_EQ(r.exitCode, kNotRun) << c << "\n" << r.err;
  EXPECT_EQ(r.err, "") << c;
}

// The dimension words are 4 bytes apart: kDim + 4 is the one reported as dim[C], so kDim + 12 is
// the fourth, set to 0x40000000 to make the tensor too large for the data pool.
INSTANTIATE_TEST_SUITE_P(
    Cases, E2eBadNetwork,
    ::testing::Values(BadNetCase{"truncated", kResize, -100, "truncated"},
                      BadNetCase{"oversized", kResize, 4, "longer than"},
                      BadNetCase{"no layers", off::kNumLayers, 0, "numLayers = 0"},
                      BadNetCase{"too many layers", off::kNumLayers, 1000, "numLayers = 1000"},
                      BadNetCase{"unknown layer type", off::layer(1) + off::kLayerType, 99, "layer 1: layerType = 99"},
                      BadNetCase{"too many inputs", off::layer(1) + off::kNumInBufs, 40, "numInBufs = 40"},
                      BadNetCase{"too many outputs", off::layer(0) + off::kNumOutBufs, 17, "layer 0: numOutBufs"},
                      BadNetCase{"data id out of range", off::inData(1, 0) + off::kDataId, 4096, "dataId = 4096"},
                      BadNetCase{"negative channels", off::outData(1, 0) + off::kDim + 4, -2, "dim[C] = -2"},
                      BadNetCase{"tensor that overflows the pool", off::outData(0, 0) + off::kDim + 12, 0x40000000,
                                 "data pool"},
                      BadNetCase{"quantisation style", off::kQuantStyle, 5, "quantStyle = 5"},
                      BadNetCase{"data element size", off::kDataElemSize, 4, "dataElemSize = 4"}));

// The whole output is compared: the missing file is named with the system's error text, then the
// failed-test line, then the end of the list.
TEST(E2eNetwork, MissingNetworkFile) {
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  dir.writeFile("p.txt", params("none.bin"));
  dir.writeFile("list.txt", configList({"p.txt"}));
  RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  EXPECT_EQ(r.out, "\nProcessing config file p.txt !\nCould Not Open Files none.bin: No such file or directory\n" +
                       kUndefined + kEnd);
  EXPECT_EQ(r.exitCode, kNotRun);
}

struct WeightsCase {
  const char *name;
  // With -1 no w.bin is written at all; otherwise a file of that many bytes, each 1.
  long bytes; // size of the weights file, -1: none
  const char *message;
};

std::ostream &operator<<(std::ostream &os, const WeightsCase &c) { return os << c.name; }

class E2eWeights : public ::testing::TestWithParam<WeightsCase> {};

TEST_P(E2eWeights, MissingOrShortWeightsFailTheTest) {
  const WeightsCase &c = GetParam();
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  dir.writeFile("net.bin", convNetwork().image());
  // A 59-byte file holds the 54 weight bytes and 5 of the 6 bias bytes, so the message reports the
  // biases at offset 54 with 5 found.
  if (c.bytes >= 0) {
    dir.writeFile("w.bin", std::vector<uint8_t>(static_cast<size_t>(c.bytes), 1));
  }
  dir.writeFile("p.txt", params("net.bin"));
  dir.writeFile("list.txt", configList({"p.txt"}));
  RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  // Standard output must be exactly the announcement, the row's message, the failed-test line and
  // the end line.
  EXPECT_EQ(r.out, "\nProcessing config file p.txt !\n" + std::string(c.message) + kUndefined + kEnd) << c;
  EXPECT_EQ(r.exitCode, kNotRun) << c;
}

// The convolution needs 3 x 3 x 2 x 3 = 54 weight bytes and 6 bias bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, E2eWeights,
    ::testing::Values(WeightsCase{"missing", -1,
                                  "Could not open w.bin file for reading: No such file or directory\n"},
                      WeightsCase{"empty", 0,
                                  "Weights file w.bin is too short: layer 1 needs 54 bytes of weights at offset 0, 0 found.\n"},
                      WeightsCase{"biases cut", 59,
                                  "Weights file w.bin is too short: layer 1 needs 6 bytes of biases at offset 54, 5 found.\n"}));

// No w.bin is written and the output must not mention it, yet the convolution must appear in the
// layer table and the run succeed.
TEST(E2eNetwork, RandomWeightsNeedNoFile) {
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  dir.writeFile("net.bin", convNetwork().image());
  dir.writeFile("p.txt", params("net.bin") + "randInput = 1\n");
  dir.writeFile("list.txt", configList({"p.txt"}));
  RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  EXPECT_EQ(r.out.find("w.bin"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ZARN_ConvolutionLayer"), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, 0);
}

// Layer groups as each program prints them: orvel_bench_ref moves every non-data layer into the configured
// group unless a parameter file sets runFullNet to 0, and announces every test it runs.
TEST(E2eReference, CalibrationRunsTheWholeNetwork) {
  // bad.txt has no '=' in its line, so parsing it stops the whole list with exit status 255 and
  // the final p1.txt is never run.
  REQUIRE_PROGRAM(orvelBenchRefPath());
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  dir.writeFile("net.bin", softmaxNetwork(3).image());
  dir.writeFile("p1.txt", params("net.bin"));
  dir.writeFile("p2.txt", params("net.bin") + "runFullNet = 0\n");
  dir.writeFile("p3.txt", params("net.bin"));
  dir.writeFile("bad.txt", "numFrames 1\n");
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt", "p3.txt", "bad.txt", "p1.txt"}));
  // The soft-max moved into group 1 by orvel_bench_ref.
  const std::string regrouped = "  1, ZARN_SoftMaxLayer             ,  1,";
  // The soft-max kept in its own group 3.
  const std::string kept = "  1, ZARN_SoftMaxLayer             ,  3,";
  const std::string calibration = "\nRunning ZARN simulation for calibration. \n\n";

  RunResult ref = dir.run(orvelBenchRefPath(), {"list.txt"});
  EXPECT_EQ(ref.exitCode, 255) << ref.err;
  // Three announcements, one each for p1, p2 and p3; none for bad.txt.
  EXPECT_EQ(countOccurrences(ref.out, calibration), 3u) << ref.out;
  EXPECT_EQ(ref.out.rfind("\nProcessing config file p1.txt !\n" + calibration + "  0, ZARN_DataLayer", 0), 0u)
      << ref.out;
  size_t p2 = ref.out.find("config file p2.txt");
  size_t p3 = ref.out.find("config file p3.txt");
  size_t bad = ref.out.find("config file bad.txt");
  ASSERT_TRUE(p2 != std::string::npos && p3 != std::string::npos && bad != std::string::npos) << ref.out;
  EXPECT_NE(ref.out.substr(0, p2).find(regrouped), std::string::npos) << ref.out;
  // runFullNet = 0 in p2 keeps group 3, and p3 is regrouped again, so the setting does not carry
  // over to the next file.
  EXPECT_NE(ref.out.substr(p2, p3 - p2).find(kept), std::string::npos) << ref.out;
  EXPECT_NE(ref.out.substr(p3, bad - p3).find(regrouped), std::string::npos) << ref.out;
  std::string tail = ref.out.substr(bad);
  // The output ends with the parser message, with no newline and nothing after it, so nothing past
  // bad.txt ran.
  EXPECT_EQ(tail, "config file bad.txt !\n\nfile: '=' expected as the second token in each line.Parser Failed");

  RunResult bench = dir.run(orvelBenchPath(), {"list.txt"});
  EXPECT_EQ(bench.out.find("calibration"), std::string::npos) << bench.out;
  // orvel_bench never regroups: group 3 shows for all three tests that ran.
  EXPECT_EQ(countOccurrences(bench.out, kept), 3u) << bench.out;
  EXPECT_EQ(bench.exitCode, 255);
}

// Options outside the per-file defaults carry over to the next parameter file.
TEST(E2eParams, OptionsCarryOver) {
  // p2 sets neither numFrames nor a trace prefix, yet must process frame 0, which it can only do
  // with numFrames = 2 taken from p1.
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  dir.writeFile("net.bin", softmaxNetwork(1).image());
  dir.writeFile("in.bin", std::vector<uint8_t>(40, 1));
  std::string base = ParamFile().set("netBinFile", "net.bin").set("inData", "in.bin").set("outData", "out.bin").text();
  dir.writeFile("p1.txt", base + "numFrames = 2\ntraceDumpBaseName = a_\n");
  dir.writeFile("p2.txt", base);
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt"}));
  RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  size_t second = r.out.find("config file p2.txt");
  ASSERT_NE(second, std::string::npos) << r.out;
  // The search starts at p2's announcement, so p1's own frames do not count.
  EXPECT_NE(r.out.find("Processing Frame Number : 0", second), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, 0);
}

// orvel_bench writes a network file it read back byte for byte: the rewrite differs from the original only in
// the ranges of the group's outputs, which are those of the statistics file the run wrote.
TEST(E2eNetwork, RewriteKeepsEveryOtherByte) {
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  Network net = softmaxNetwork(1);
  std::vector<uint8_t> img = net.image();
  std::vector<uint8_t> noise = patternU8(img.size(), 21);
  // Every byte from the offset where a third layer record would begin to the end of the image
  // becomes noise, which the rewrite must copy unchanged.
  for (size_t o = off::layer(2); o < img.size(); o++) {
    img[o] = noise[o];
  }
  // An arbitrary value in the reserved header word, which must also survive the rewrite.
  putWord(img, off::kHeaderReserved, 0x2468ACE);
  dir.writeFile("net.bin", img);
  dir.writeFile("in.bin", patternU8(10, 22));
  dir.writeFile("p.txt", params("net.bin") + "updateNetWithStats = 1\noutputNetBinFile = net2.bin\nnumFrames = 1\n");
  dir.writeFile("list.txt", configList({"p.txt"}));
  RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  bool ok = false;
  std::vector<uint8_t> rewritten = dir.readFile("net2.bin", &ok);
  ASSERT_TRUE(ok) << r.out;
  // The statistics file is named from the trace prefix t_ that params sets; the group's one output
  // gives exactly one range.
  const std::vector<std::pair<int32_t, int32_t>> ranges = readMinMax(dir.path(minMaxFileName("t_")), &ok);
  ASSERT_TRUE(ok && ranges.size() == 1u) << r.out;
  std::vector<uint8_t> expected = img;
  // Only the min and max words of layer 1's output 0 may change, and they must equal the recorded
  // range.
  putWord(expected, off::outData(1, 0) + off::kMinVal, ranges[0].first);
  putWord(expected, off::outData(1, 0) + off::kMaxVal, ranges[0].second);
  ASSERT_EQ(rewritten.size(), expected.size());
  for (size_t o = 0; o < expected.size(); o++) {
    // ASSERT stops at the first differing byte and reports its index.
    ASSERT_EQ(rewritten[o], expected[o]) << "byte " << o;
  }
}

} // namespace
