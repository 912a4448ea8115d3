// End-to-end runs of orvel_bench through the algorithm interface: a group of slice layers fed from a data
// layer, unsupported and missing buffers, two tests in one list, observed ranges written back, descriptors
// of two images, and the bench's own failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn_testsupport.h"

using namespace zarn_ts;

namespace {

const char *kBanner = "\n============================= ZARN ERROR! ==============================\n";
// Exit status once the list has run and a test of it failed.
constexpr int kNotRun = 2;

// The part of standard output that follows the layer table of the first test.
std::string afterLayerTable(const std::string &out) {
  const size_t pos = out.find("\nProcessing Frame Number");
  return pos == std::string::npos ? std::string() : out.substr(pos);
}

// Data layer (group 0) with a C x H x W output id 1, and a slice in group 1 cutting it into outputs of
// the given channel counts (ids 2, 3, ...). Output ids listed in `external` are read by a layer of group 2.
Network sliceNetwork(int32_t n, int32_t c, int32_t h, int32_t w, const std::vector<int32_t> &outChannels,
                     const std::vector<int32_t> &external) {
  Network net;
  net.add(dataLayer(tensor(1, c, h, w).images(n)));
  std::vector<Tensor> outs;
  for (size_t m = 0; m < outChannels.size(); m++) {
    outs.push_back(tensor(static_cast<int32_t>(2 + m), outChannels[m], h, w).images(n).range(-3 - static_cast<int32_t>(m), 9 + static_cast<int32_t>(m)).setQ(5));
  }
  net.add(sliceLayer(tensor(1, c, h, w).images(n), outs));
  for (int32_t id : external) {
    Layer reader = sliceLayer(tensor(id, 1, h, w), {tensor(100 + id, 1, h, w)});
    reader.group(2);
    net.add(reader);
  }
  return net;
}

ParamFile baseParams(const std::string &out = "out.bin") {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", out)
      .set("traceDumpBaseName", "t_")
      .set("numFrames", 1)
      .set("layersGroupId", 1);
}

} // namespace

TEST(ExecE2E, SliceGroupRunsAndTracesItsInput) {
  BenchDir dir;
  const Network net = sliceNetwork(1, 4, 6, 5, {1, 3}, {});
  const std::vector<uint8_t> frame0 = patternU8(4 * 6 * 5, 11);
  const std::vector<uint8_t> frame1 = patternU8(4 * 6 * 5, 12);
  std::vector<uint8_t> frames = frame0;
  frames.insert(frames.end(), frame1.begin(), frame1.end());
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", frames);
  dir.writeFile("p.txt", baseParams().set("numFrames", 2).text());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(afterLayerTable(r.out), "\nProcessing Frame Number : 0 \n\n"
                                    " Layer    1 : ZARN_SliceLayer \n"
                                    "\nProcessing Frame Number : 1 \n\n"
                                    " Layer    1 : ZARN_SliceLayer \n"
                                    "End of config list found !\n")
      << r.out;
  // The group input is traced per frame; the file holds the last frame. Slice outputs are not traced.
  bool ok = false;
  EXPECT_EQ(dir.readFile(traceFileName("t_", 1, 5, 6), &ok), frame1);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(dir.exists(traceFileName("t_", 2, 5, 6)));
  EXPECT_FALSE(dir.exists(traceFileName("t_", 3, 5, 6)));
  // Statistics: the ranges of the slice's two outputs, as the network file holds them.
  const auto pairs = readMinMax(dir.path(minMaxFileName("t_")), &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], std::make_pair(-3, 9));
  EXPECT_EQ(pairs[1], std::make_pair(-4, 10));
  // No output crosses out of the group: the output file holds nothing.
  EXPECT_EQ(dir.readFile("out.bin", &ok).size(), 0u);
}

// A slice output read by another group reaches the caller's buffer: the output file holds its channels.
struct SliceOutCase {
  const char *name;
  int32_t n, c, h, w;
  std::vector<int32_t> outChannels;
  int32_t externalId;
  std::vector<size_t> planes; // planes of the input frame (image x C + channel) the file holds, in order
};

class SliceToCaller : public ::testing::TestWithParam<SliceOutCase> {};

TEST_P(SliceToCaller, OutputFileHoldsTheAliasedChannels) {
  const SliceOutCase &tc = GetParam();
  BenchDir dir;
  const Network net = sliceNetwork(tc.n, tc.c, tc.h, tc.w, tc.outChannels, {tc.externalId});
  const size_t plane = static_cast<size_t>(tc.h) * tc.w;
  const std::vector<uint8_t> frame = patternU8(plane * tc.n * tc.c, 21);
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", frame);
  dir.writeFile("p.txt", baseParams().set("writeQ", 1).text());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, 0) << tc.name << "\n" << r.out;
  EXPECT_EQ(afterLayerTable(r.out), "\nProcessing Frame Number : 0 \n\n"
                                    " Layer    1 : ZARN_SliceLayer \n"
                                    "End of config list found !\n")
      << tc.name << "\n" << r.out;
  bool ok = false;
  const std::vector<uint8_t> out = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok);
  std::vector<uint8_t> expected;
  for (size_t p : tc.planes) {
    expected.insert(expected.end(), frame.begin() + p * plane, frame.begin() + (p + 1) * plane);
  }
  ASSERT_EQ(out.size(), expected.size() + 4) << tc.name;
  for (size_t i = 0; i < expected.size(); i++) {
    ASSERT_EQ(out[i], expected[i]) << tc.name << ": plane " << i / plane << ", line " << (i % plane) / tc.w
                                   << ", column " << i % tc.w;
  }
  // The Q written after the pixels is the slice input's (the data layer's, 0).
  EXPECT_EQ(getWord(out, expected.size()), 0) << tc.name;
  // The group input's trace holds its first image.
  EXPECT_EQ(dir.readFile(traceFileName("t_", 1, tc.w, tc.h)),
            std::vector<uint8_t>(frame.begin(), frame.begin() + plane * tc.c))
      << tc.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SliceToCaller,
    ::testing::Values(SliceOutCase{"one image, second output", 1, 4, 6, 5, {1, 3}, 3, {1, 2, 3}},
                      SliceOutCase{"one image, first output", 1, 3, 33, 7, {2, 1}, 2, {0, 1}},
                      // A channel split of two images: each output holds its channels of both images.
                      SliceOutCase{"two images, second output", 2, 2, 3, 4, {1, 1}, 3, {1, 3}},
                      SliceOutCase{"two images, first output", 2, 4, 2, 9, {2, 2}, 2, {0, 1, 4, 5}},
                      SliceOutCase{"two images, last of three outputs", 2, 5, 3, 4, {1, 2, 2}, 4, {3, 4, 8, 9}}),
    [](const ::testing::TestParamInfo<SliceOutCase> &info) { return "case" + std::to_string(info.index); });

// Pitch words of a slice output as the network file holds them size nothing: the caller's buffer is sized
// from the output's dimensions, whatever the file says.
TEST(ExecE2E, SliceOutputPitchesFromTheFileAreNotRead) {
  BenchDir dir;
  Network net = sliceNetwork(1, 2, 3, 4, {1, 1}, {2});
  net.layers[1].out[0].pitches(100000000, 50000000, 40000);
  const std::vector<uint8_t> frame = patternU8(2 * 3 * 4, 23);
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", frame);
  dir.writeFile("p.txt", baseParams().text());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(afterLayerTable(r.out), "\nProcessing Frame Number : 0 \n\n"
                                    " Layer    1 : ZARN_SliceLayer \n"
                                    "End of config list found !\n")
      << r.out;
  EXPECT_EQ(dir.readFile("out.bin"), std::vector<uint8_t>(frame.begin(), frame.begin() + 12));
}

// Networks whose group the library refuses or cannot fully run.
struct FailureCase {
  const char *name;
  int32_t groupLayerType; // the second layer's type, group 1
  bool readsUnproducedId; // the group layer reads a data id that no layer produces
  std::vector<std::string> expectedLines;
};

class ExecFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ExecFailures, PrintsTheMessageAndTheBanner) {
  const FailureCase &tc = GetParam();
  BenchDir dir;
  Network net;
  net.add(dataLayer(tensor(1, 2, 4, 4)));
  Layer layer = sliceLayer(tensor(tc.readsUnproducedId ? 9 : 1, 2, 4, 4), {tensor(2, 2, 4, 4)});
  layer.type = tc.groupLayerType;
  net.add(layer);
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", patternU8(2 * 4 * 4, 3));
  dir.writeFile("p.txt", baseParams().text());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, kNotRun) << tc.name << "\n" << r.out;
  for (const std::string &line : tc.expectedLines) {
    EXPECT_NE(r.out.find(line), std::string::npos) << tc.name << ": missing\n" << line << "\nin\n" << r.out;
  }
  EXPECT_NE(r.out.find(std::string(kBanner) + "Unsupported layer.\n\n"), std::string::npos) << tc.name << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExecFailures,
    ::testing::Values(
        FailureCase{"relu is not sized", 3, false, {"\nZARN algAlloc returned with error!\n"}},
        FailureCase{"bias is sized but refused", 9, false, {"\nZARN algInit returned with error -1120!\n"}},
        FailureCase{"slice input without a buffer",
                    14,
                    true,
                    {" Layer    1 : ZARN algProcess: layer 1 (layer type 14) skipped: input 0 (data id 9) has no "
                     "buffer: no layer of the network writes data id 9\n",
                     "\nZARN algProcess returned with error!\n"}}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return "case" + std::to_string(info.index); });

// Two tests in one list, each on its own network: both run, each writes its own output file and traces.
TEST(ExecE2E, TwoTestsWithDifferentNetworks) {
  BenchDir dir;
  const Network netA = sliceNetwork(1, 4, 6, 5, {1, 3}, {3});
  Network netB = sliceNetwork(1, 2, 8, 40, {1, 1}, {2});
  const std::vector<uint8_t> inA = patternU8(4 * 6 * 5, 31);
  const std::vector<uint8_t> inB = patternU8(2 * 8 * 40, 32);
  dir.writeFile("a.bin", netA.image());
  dir.writeFile("b.bin", netB.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("ina.bin", inA);
  dir.writeFile("inb.bin", inB);
  dir.writeFile("pa.txt", baseParams("outa.bin").set("netBinFile", "a.bin").set("inData", "ina.bin")
                              .set("traceDumpBaseName", "ta_").text());
  dir.writeFile("pb.txt", baseParams("outb.bin").set("netBinFile", "b.bin").set("inData", "inb.bin")
                              .set("traceDumpBaseName", "tb_").text());
  dir.writeFile("list.txt", configList({"pa.txt", "pb.txt"}));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(countOccurrences(r.out, " Layer    1 : ZARN_SliceLayer \n"), 2u) << r.out;
  EXPECT_EQ(r.out.find("ZARN ERROR"), std::string::npos) << r.out;
  EXPECT_EQ(dir.readFile("outa.bin"), std::vector<uint8_t>(inA.begin() + 30, inA.end()));
  EXPECT_EQ(dir.readFile("outb.bin"), std::vector<uint8_t>(inB.begin(), inB.begin() + 8 * 40));
  EXPECT_EQ(dir.readFile(traceFileName("ta_", 1, 5, 6)), inA);
  EXPECT_EQ(dir.readFile(traceFileName("tb_", 1, 40, 8)), inB);
}

// Each output path is truncated by the first write of the process, then appended to.
TEST(ExecE2E, OutputFilesTruncatedOncePerPath) {
  BenchDir dir;
  const Network net = sliceNetwork(1, 2, 3, 4, {1, 1}, {3});
  const std::vector<uint8_t> in = patternU8(2 * 3 * 4, 41);
  const std::vector<uint8_t> second(in.begin() + 12, in.end());
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", in);
  dir.writeFile("o2.bin", std::string("stale content of an earlier run"));
  dir.writeFile("p1.txt", baseParams("o1.bin").text());
  dir.writeFile("p2.txt", baseParams("o2.bin").text());
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt", "p1.txt"}));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::vector<uint8_t> twice = second;
  twice.insert(twice.end(), second.begin(), second.end());
  EXPECT_EQ(dir.readFile("o1.bin"), twice);
  EXPECT_EQ(dir.readFile("o2.bin"), second);
}

// However many output paths a list names, each is truncated by its first write only.
TEST(ExecE2E, ManyOutputPathsEachTruncatedOnce) {
  BenchDir dir;
  const Network net = sliceNetwork(1, 2, 3, 4, {1, 1}, {3});
  const std::vector<uint8_t> in = patternU8(2 * 3 * 4, 43);
  const std::vector<uint8_t> second(in.begin() + 12, in.end());
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", in);
  const int kPaths = 80;
  std::vector<std::string> lists;
  for (int i = 0; i < kPaths; i++) {
    const std::string name = "p" + std::to_string(i) + ".txt";
    dir.writeFile(name, baseParams("o" + std::to_string(i) + ".bin").text());
    lists.push_back(name);
  }
  lists.push_back("p" + std::to_string(kPaths - 1) + ".txt");
  dir.writeFile("list.txt", configList(lists));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::vector<uint8_t> twice = second;
  twice.insert(twice.end(), second.begin(), second.end());
  EXPECT_EQ(dir.readFile("o0.bin"), second);
  EXPECT_EQ(dir.readFile("o" + std::to_string(kPaths - 1) + ".bin"), twice);
}

// updateNetWithStats writes the network file back with the observed ranges and nothing else changed.
TEST(ExecE2E, UpdateNetWithStatsRewritesOnlyTheRanges) {
  BenchDir dir;
  Network net = sliceNetwork(1, 4, 6, 5, {1, 3}, {});
  net.convBlockFactor = 7; // the bench forces 4 in memory; the rewritten file keeps the file's value
  net.reserved = 1234;
  net.layers[0].reserved = 77;
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", patternU8(4 * 6 * 5, 51));
  dir.writeFile("p.txt", baseParams().set("updateNetWithStats", 1).set("outputNetBinFile", "net_out.bin").text());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  bool ok = false;
  const std::vector<uint8_t> written = dir.readFile("net_out.bin", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(written, net.image());
}

// The bench's own refusals fail the test with a message; the list goes on.
struct BenchFailureCase {
  const char *name;
  int32_t channels;
  std::vector<float> means;
  std::vector<float> scales;
  std::string traceName;
  std::string expected;
};

class BenchFailures : public ::testing::TestWithParam<BenchFailureCase> {};

TEST_P(BenchFailures, ReportsAndFails) {
  const BenchFailureCase &tc = GetParam();
  BenchDir dir;
  const Network net = sliceNetwork(1, tc.channels, 2, 3, {1}, {});
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", patternU8(static_cast<size_t>(tc.channels) * 2 * 3, 61));
  ParamFile p = baseParams().set("traceDumpBaseName", tc.traceName);
  if (!tc.means.empty()) {
    p.set("rawImage", 0).set("preProcType", 256).setList("inMean", tc.means).setList("inScale", tc.scales);
  }
  dir.writeFile("p.txt", p.text());
  dir.writeFile("list.txt", configList({"p.txt", "p.txt"}));
  const RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, kNotRun) << tc.name << "\n" << r.out;
  EXPECT_EQ(countOccurrences(r.out + r.err, tc.expected), 2u) << tc.name << "\n" << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BenchFailures,
    ::testing::Values(
        BenchFailureCase{"four channels", 4, {1, 2, 3}, {1, 1, 1}, "t_",
                         "Mean-and-scale preprocessing supports at most 3 channels (inMean, inScale), not 4\n"
                         "Error code -1 is undefined!!\n"},
        BenchFailureCase{"zero scales", 3, {0, 0, 0}, {0, 0, 0}, "t_",
                         "Mean-and-scale preprocessing: inMean and inScale give a range of 0.000000, no usable scale\n"
                         "Error code -1 is undefined!!\n"},
        BenchFailureCase{"trace name too long", 1, {}, {}, std::string(250, 'x'),
                         "Could not open " + std::string(250, 'x') + "1_3x2.y file for writing: File name too long\n"}),
    [](const ::testing::TestParamInfo<BenchFailureCase> &info) { return "case" + std::to_string(info.index); });

// The reference build runs the same executive: the same lines after its calibration announcement.
TEST(ExecE2E, ReferenceBuildRunsTheSliceGroup) {
  BenchDir dir;
  const Network net = sliceNetwork(1, 4, 6, 5, {1, 3}, {3});
  const std::vector<uint8_t> frame = patternU8(4 * 6 * 5, 71);
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", frame);
  // runFullNet 0: the reading layer of group 2 stays outside the group under test.
  dir.writeFile("p.txt", baseParams().set("runFullNet", 0).text());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(orvelBenchRefPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("\nRunning ZARN simulation for calibration. \n"), std::string::npos) << r.out;
  EXPECT_EQ(afterLayerTable(r.out), "\nProcessing Frame Number : 0 \n\n"
                                    " Layer    1 : ZARN_SliceLayer \n"
                                    "End of config list found !\n")
      << r.out;
  EXPECT_EQ(dir.readFile("out.bin"), std::vector<uint8_t>(frame.begin() + 30, frame.end()));
}
