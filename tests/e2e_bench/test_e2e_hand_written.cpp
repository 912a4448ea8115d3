// Networks and parameter files as a new user writes them by hand, through both programs: real-size networks
// run, settings are never lost, and failures are never reported as success.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

const std::string kOutOfMemory = "\n===================== ZARN TEST BENCH ERROR! =======================\n"
                                 "ZARN test bench out of memory! Please reduce network size and retry.\n"
                                 "====================================================================\n";
const std::string kBanner = "\n============================= ZARN ERROR! ==============================\n";

// Data layer and soft-max in group 1: needs no weights, reads 10 bytes per frame.
Network tenByteSoftmax() { return softmaxNetwork(10, 10); }

// A data layer of C x H x W feeding a 3 x 3 convolution (padding 1) to outC channels.
Network convNetwork(int32_t c, int32_t h, int32_t w, int32_t outC) {
  Network net;
  net.add(dataLayer(tensor(0, c, h, w)));
  ConvParams cp;
  cp.inC = c;
  cp.outC = outC;
  cp.kW = cp.kH = 3;
  cp.padW = cp.padH = 1;
  net.add(convLayer(cp, tensor(0, c, h, w), tensor(1, outC, h, w)));
  return net;
}

// The parameters every first test starts from: one frame of net.bin with random weights and input.
ParamFile baseParams() {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", "out.bin")
      .set("traceDumpBaseName", "t_")
      .set("randInput", 1)
      .set("numFrames", 1);
}

// What a row writes into the folder besides the second, good test (p2.txt).
struct RowFiles {
  Network net;
  std::string params; // text of p1.txt
};

struct HandCase {
  const char *name;
  RowFiles (*setup)();
  std::vector<std::string> printed;    // found in this order in standard output
  std::vector<std::string> notPrinted; // found nowhere
  int exitCode;                        // 2: a test failed, the list went on; 255 for exit(-1)
  std::vector<std::string> written;    // files the run leaves in the folder
  std::vector<std::string> notWritten;
  bool listGoesOn;   // the second test runs after the first
  bool releaseOnly;  // too slow, or too large, for the sanitizer build
  long addressSpaceKb = 0; // address-space limit of the program (0: none); release build only
  void (*check)(const BenchDir &dir, const std::string &where) = nullptr; // further checks of the files
};

std::ostream &operator<<(std::ostream &os, const HandCase &c) { return os << c.name; }

#ifdef ZARN_SANITIZER_BUILD
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

class E2eHandWritten : public ProgramTest<HandCase> {};

TEST_P(E2eHandWritten, RunsAsDecided) {
  const HandCase &c = row();
  if ((c.releaseOnly || c.addressSpaceKb > 0) && kSanitizerBuild) {
    GTEST_SKIP() << "release build only";
  }
  const std::string where = this->where();
  BenchDir dir;
  const RowFiles s = c.setup();
  dir.writeFile("net.bin", s.net.image());
  dir.writeFile("p1.txt", s.params);
  dir.writeFile("good.bin", tenByteSoftmax().image());
  dir.writeFile("good_in.bin", patternU8(10, 5));
  dir.writeFile("p2.txt", ParamFile()
                              .set("netBinFile", "good.bin")
                              .set("inData", "good_in.bin")
                              .set("outData", "good_out.bin")
                              .set("traceDumpBaseName", "g_")
                              .set("numFrames", 1)
                              .text());
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt"}));
  const RunResult r = c.addressSpaceKb > 0
                          ? dir.run("/bin/sh", {"-c", "ulimit -v " + std::to_string(c.addressSpaceKb) +
                                                          " && exec \"$0\" list.txt",
                                                path()})
                          : dir.run(path(), {"list.txt"});

  const size_t second = r.out.find("\nProcessing config file p2.txt !\n");
  const std::string first = r.out.substr(0, second);
  ASSERT_TRUE(foundInOrder(first, c.printed)) << where;
  expectNoneFound(first, c.notPrinted, where);
  EXPECT_EQ(r.exitCode, c.exitCode) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.signal, 0) << where << "\n" << r.err;
  for (const std::string &name : c.written) {
    EXPECT_TRUE(dir.exists(name)) << where << ": " << name << " not written";
  }
  for (const std::string &name : c.notWritten) {
    EXPECT_FALSE(dir.exists(name)) << where << ": " << name << " written";
  }
  if (c.check != nullptr) {
    c.check(dir, where);
  }
  if (c.listGoesOn) {
    ASSERT_NE(second, std::string::npos) << where << ": the list stopped\n" << r.out;
    const std::string rest = r.out.substr(second);
    EXPECT_NE(rest.find("-------Max Index"), std::string::npos) << where << "\n" << rest;
    EXPECT_EQ(tailOf(rest, kEnd.size()), kEnd) << where << "\n" << rest;
  } else {
    EXPECT_EQ(second, std::string::npos) << where << ": the list went on\n" << r.out;
  }
}

// ---- The rows' set-ups ----

// The real size: 1 x 3 x 512 x 512 into 128 channels. Only the input crosses into the group (811,200 bytes
// with its borders); the 128-channel output lives in the library's heap arena.
RowFiles realSize() { return {convNetwork(3, 512, 512, 128), baseParams().text()}; }

// 3 x 2048 x 2048 into 64 channels: the 64-channel output needs about 270 MB of the heap arena, which a
// process limited to 200 MB of address space cannot have.
RowFiles arenaBeyondLimit() { return {convNetwork(3, 2048, 2048, 64), baseParams().text()}; }

// A tensor of a group that is not run is never allocated, however large.
RowFiles groupNotRun() {
  Network net = tenByteSoftmax();
  Layer pool;
  pool.type = kPooling;
  pool.input(tensor(1, 1, 1, 10)).output(tensor(2, 64, 1024, 1024));
  net.add(pool).group(2);
  return {net, baseParams().set("runFullNet", 0).text()};
}

// A tensor that crosses into the group gets a descriptor from the data pool: it must fit.
RowFiles crossingTooLarge() { return {convNetwork(64, 1024, 1024, 2), baseParams().text()}; }

RowFiles commentThenTrace() {
  return {tenByteSoftmax(), ParamFile()
                                .set("netBinFile", "net.bin")
                                .set("randInput", 1)
                                .set("outData", "c1_out.bin")
                                .raw("numFrames = 2 # two frames")
                                .set("traceDumpBaseName", "c1_tr_")
                                .text()};
}

RowFiles commentThenOutput() {
  return {tenByteSoftmax(), ParamFile()
                                .set("netBinFile", "net.bin")
                                .set("randInput", 1)
                                .set("outData", "first_out.bin")
                                .raw("numFrames = 1 # one frame")
                                .set("outData", "second_out.bin")
                                .set("traceDumpBaseName", "c2_")
                                .text()};
}

RowFiles commentThenGroup() {
  Network net = tenByteSoftmax();
  net.layers[1].group(2);
  return {net, ParamFile()
                   .set("netBinFile", "net.bin")
                   .set("randInput", 1)
                   .set("runFullNet", 0)
                   .set("outData", "c3_out.bin")
                   .raw("numFrames = 1 # one frame")
                   .set("layersGroupId", 2)
                   .set("traceDumpBaseName", "c3_")
                   .text()};
}

RowFiles slopeSizeUnused() {
  Network net = convNetwork(2, 8, 8, 4);
  net.slopeElemSize = 0;
  return {net, baseParams().text()};
}

RowFiles slopeSizeRead() {
  Network net = tenByteSoftmax();
  net.slopeElemSize = 0;
  Layer bn;
  bn.type = kBatchNorm;
  bn.input(tensor(1, 1, 1, 10)).output(tensor(2, 1, 1, 10)).word(8, 1);
  net.add(bn).group(2);
  return {net, baseParams().text()};
}

// 1024 x 1024 x 5 x 5 weights: 26,214,400 bytes, beyond the 25,165,824-byte data pool.
RowFiles weightsBeyondPool() {
  Network net;
  net.add(dataLayer(tensor(0, 1024, 1, 1)));
  ConvParams cp;
  cp.inC = 1024;
  cp.outC = 1024;
  cp.kW = cp.kH = 5;
  cp.padW = cp.padH = 2;
  net.add(convLayer(cp, tensor(0, 1024, 1, 1), tensor(1, 1024, 1, 1)));
  return {net, baseParams().text()};
}

RowFiles rewriteUnopenable() {
  return {tenByteSoftmax(),
          baseParams().set("updateNetWithStats", 1).set("outputNetBinFile", "no_such_folder/net_out.bin").text()};
}

RowFiles rewriteOpenable() {
  return {tenByteSoftmax(), baseParams().set("updateNetWithStats", 1).set("outputNetBinFile", "net_out.bin").text()};
}

// Two rows of input, one image of output.
RowFiles softmaxOutputTooSmall() {
  Network net;
  net.quantStyle = 1;
  net.add(dataLayer(tensor(0, 1, 1, 10).images(2)));
  net.add(softmaxLayer(tensor(0, 1, 1, 10).images(2), tensor(1, 1, 1, 10)));
  return {net, baseParams().text()};
}

RowFiles unresolvedInput() {
  Network net = tenByteSoftmax();
  net.layers[1].in[0].dataId = 7;
  return {net, baseParams().set("runFullNet", 0).text()};
}

// Random weights of 2-byte elements draw the same rand() stream as 1-byte ones: a 3 x 3 convolution of 2 to 3
// channels (in a group not run) takes one random byte per weight element, then one rand() per weight byte
// (sparsification), then two per bias; the soft-max's random input follows, and is recorded.
RowFiles randomTwoByteWeights() {
  Network net = tenByteSoftmax();
  net.weightsElemSize = 2;
  ConvParams cp;
  cp.inC = 2;
  cp.outC = 3;
  cp.kW = cp.kH = 3;
  net.add(convLayer(cp, tensor(0, 2, 1, 10), tensor(2, 3, 1, 10))).group(2);
  return {net, baseParams().set("runFullNet", 0).set("writeInput", 1).set("noZeroCoeffsPercentage", 50).text()};
}

// The recorded input, replayed from the unseeded generator (the state srand(1) sets).
void checkRandomStream(const BenchDir &dir, const std::string &where) {
  auto randS8 = [] {
    const int v = rand() & 0x7F;
    return (rand() & 1) ? v : -v;
  };
  srand(1);
  const int weightElements = 2 * 9 * 3;
  for (int i = 0; i < weightElements; i++) {
    randS8();
  }
  for (int i = 0; i < 2 * weightElements; i++) { // sparsification over the weights' 108 bytes
    rand();
  }
  for (int i = 0; i < 2 * 3; i++) { // three random int16 biases
    rand();
  }
  std::vector<uint8_t> expected;
  for (int i = 0; i < 10; i++) {
    const int v = rand();
    expected.push_back(static_cast<uint8_t>((rand() & 1) ? v : -v));
  }
  bool ok = false;
  const std::vector<uint8_t> recorded = dir.readFile("in.bin", &ok);
  ASSERT_TRUE(ok) << where << ": in.bin not written";
  EXPECT_EQ(recorded, expected) << where << ": the recorded input does not follow the random weights' stream";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eHandWritten,
    ::testing::Combine(
        ::testing::Values(
            HandCase{"real-size network runs", realSize,
                     {" Layer    1 :ZARN_ConvolutionLayer,", "PASSED"},
                     {"FAILED", "data pool", "out of memory", "ZARN ERROR"}, 0, {"t_1_512x512.y"}, {}, true, true},
            HandCase{"heap arena beyond the address space", arenaBeyondLimit,
                     {"Memory record 7 of ", " bytes (memory space 17) could not be allocated\n"
                      "The feature maps of layer group 1 need memory record 7 of ",
                      " bytes; the largest is output 0 of layer 1 (data id 1, 1 x 64 x 2048 x 2048).\n"
                      "\nZARN memory allocations had error!\n" + kUndefined},
                     {"PASSED"}, kNotRun, {}, {}, true, false, 200000},
            HandCase{"tensor of a group not run is not allocated", groupNotRun,
                     {"-------Max Index"}, {"data pool", "ZARN ERROR", "Error code"}, 0, {}, {}, true, false},
            HandCase{"tensor crossing into the group must fit the pool", crossingTooLarge,
                     {"Network file net.bin: layer 0: outData[0] of 1 x 64 x 1024 x 1024 crosses into layer group 1 "
                      "and needs 68161536 bytes with its borders, more than the data pool's 25165824.\n" +
                      kUndefined},
                     {}, kNotRun, {}, {}, true, false},
            HandCase{"comment does not swallow the trace prefix", commentThenTrace,
                     {"Processing Frame Number : 0", "Processing Frame Number : 1"}, {"Error code"}, 0,
                     {"c1_tr_0_10x1.y", "c1_tr_1_10x1.y", "c1_tr_LayersMinMax.bin"}, {"0_10x1.y", "1_10x1.y"}, true,
                     false},
            HandCase{"comment does not swallow the output file", commentThenOutput,
                     {"Processing Frame Number : 0"}, {"Processing Frame Number : 1", "Error code"}, 0,
                     {"second_out.bin", "c2_1_10x1.y"}, {"first_out.bin"}, true, false},
            HandCase{"comment does not swallow the group", commentThenGroup,
                     {"  1, ZARN_SoftMaxLayer             ,  2,", "-------Max Index"}, {"Error code"}, 0,
                     {"c3_1_10x1.y"}, {}, true, false},
            HandCase{"slope size unused by the network", slopeSizeUnused,
                     {" Layer    1 :ZARN_ConvolutionLayer,", "PASSED"}, {"slopeElemSize", "Error code"}, 0, {}, {},
                     true, false},
            HandCase{"slope size read by a batch normalisation", slopeSizeRead,
                     {"Network file net.bin: slopeElemSize = 0 is out of range (expected 1 or 2): layer 2 "
                      "(ZARN_BatchNormLayer) reads slopes.\n" + kUndefined},
                     {"Max Index"}, kNotRun, {}, {}, true, false},
            HandCase{"random 2-byte weights keep the stream", randomTwoByteWeights, {"-------Max Index"},
                     {"Error code"}, 0, {"in.bin"}, {}, true, false, 0, checkRandomStream},
            HandCase{"weights beyond the data pool end the process", weightsBeyondPool, {kOutOfMemory},
                     {"Error code"}, 255, {}, {}, false, false},
            HandCase{"unopenable rewrite fails the test", rewriteUnopenable, {"-------Max Index", kUndefined},
                     {"Could Not Open"}, kNotRun, {}, {"no_such_folder"}, true, false},
            HandCase{"rewrite written", rewriteOpenable, {"-------Max Index"}, {"Could Not Open", "Error code"}, 0,
                     {"net_out.bin"}, {}, true, false},
            HandCase{"soft-max output too small for its rows", softmaxOutputTooSmall,
                     {"Softmax layer 1: output 0 (data id 1) is too small for its rows: it has 1 images (dim[0]), "
                      "fewer than the 2 rows of input 0 (data id 0)\n",
                      "\nZARN algInit returned with error -1110!\n",
                      kBanner + "Softmax layer error, invalid number of channels!\n"},
                     {}, kNotRun, {}, {}, true, false},
            HandCase{"layer skipped for an unresolved input", unresolvedInput,
                     {" Layer    1 : ZARN algProcess: layer 1 (layer type 7) skipped: input 0 (data id 7) has no "
                      "buffer: no layer of the network writes data id 7\n",
                      "\nZARN algProcess returned with error!\n", kBanner + "Unsupported layer.\n"},
                     {"-------Max Index"}, kNotRun, {}, {}, true, false}),
        ::testing::Values(kBench, kRef)),
    RowName{"case"});

} // namespace
