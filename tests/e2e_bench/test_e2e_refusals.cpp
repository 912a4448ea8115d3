// Refusals through the real programs: every layer that algAlloc or algInit refuses prints a line naming the
// layer and the value, and the test ends with a code whose text the error banner prints; no refusal is
// printed as an undefined code. Both programs share the set-up, so each row runs through both.
//
// And a style-10 output Q outside its window: the layer prints no Q, the line that explains the FAILED, and
// FAILED, in both programs, for one image and for two.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

constexpr int kNotRun = 2;

const std::string kBannerTop = "\n============================= ZARN ERROR! ==============================\n";
const std::string kBannerBottom = "\n\nPlease check ZARN User's Guide for all constraints on network parameters.\n";

// What a row runs: a network, its weights and one frame of input.
struct RowFiles {
  std::vector<uint8_t> net;
  std::vector<uint8_t> weights;
  std::vector<uint8_t> frame;
};

// Pooling of group 1 over a data layer's C x H x W (N = 1): type, window, strides; its output read by group 2
// (or by nothing: then it lies in the library's arena).
RowFiles poolNetwork(int32_t c, int32_t h, int32_t w, int32_t type, int32_t k, int32_t stride, int32_t outH,
                     int32_t outW, int32_t outC = -1, bool readByGroup2 = true) {
  Network net;
  const Tensor in = tensor(0, c, h, w);
  const Tensor out = tensor(1, outC < 0 ? c : outC, outH, outW);
  net.add(dataLayer(in));
  Layer pool;
  pool.type = kPooling;
  pool.input(in).output(out);
  pool.word(0, out.c).word(1, type).word(2, k).word(3, k).word(4, stride).word(5, stride);
  net.add(pool);
  if (readByGroup2) {
    net.add(softmaxLayer(out, tensor(2, out.c, out.h, out.w)).group(2));
  }
  return {net.image(), {}, std::vector<uint8_t>(in.validBytes(), 7)};
}

// Data layer 1 x 1 x 20,025 twice, concatenated flat (style 1) into 40,050 columns: more than the 32,767 of a
// dimension that algAlloc plans.
RowFiles wideFlatConcat() {
  Network net;
  net.quantStyle = 1;
  Layer concat;
  concat.type = kConcat;
  concat.word(0, 1);
  for (int32_t id = 0; id < 2; id++) {
    const Tensor part = tensor(id, 1, 1, 20025).setQ(64);
    net.add(dataLayer(part));
    concat.input(part);
  }
  concat.output(tensor(2, 1, 1, 40050).setQ(64));
  net.add(concat);
  return {net.image(), {}, std::vector<uint8_t>(2 * 20025, 9)};
}

// A slice whose output is wider than its input.
RowFiles widerSlice() {
  Network net;
  const Tensor in = tensor(0, 2, 4, 4);
  net.add(dataLayer(in));
  net.add(sliceLayer(in, {tensor(1, 1, 4, 8)}));
  return {net.image(), {}, std::vector<uint8_t>(in.validBytes(), 3)};
}

// A slice that splits the channels of every image of a data layer's 4 x 4 x 4 into outputs of 3 + 2 channels.
RowFiles channelSplitBeyondInput(int32_t images) {
  Network net;
  const Tensor in = tensor(0, 4, 4, 4).images(images);
  net.add(dataLayer(in));
  net.add(sliceLayer(in, {tensor(1, 3, 4, 4).images(images), tensor(2, 2, 4, 4).images(images)}));
  return {net.image(), {}, std::vector<uint8_t>(in.validBytes(), 3)};
}
// The second half of the channels of two images, viewed as one image of four: its two images lie a whole
// input image apart, so its planes cannot be regrouped in place.
RowFiles viewOfChannelSplit() {
  Network net;
  const Tensor in = tensor(0, 4, 4, 4).images(2);
  net.add(dataLayer(in));
  const Tensor high = tensor(2, 2, 4, 4).images(2);
  net.add(sliceLayer(in, {tensor(1, 2, 4, 4).images(2), high}));
  net.add(sliceLayer(high, {tensor(3, 4, 4, 4)}));
  return {net.image(), {}, std::vector<uint8_t>(in.validBytes(), 3)};
}
RowFiles channelSplitBeyondTwoImages() { return channelSplitBeyondInput(2); }
RowFiles channelSplitBeyondOneImage() { return channelSplitBeyondInput(1); }

// A pooling layer whose input record is larger than the tensor its producer writes.
RowFiles inputLargerThanProducer() {
  RowFiles f = poolNetwork(2, 8, 8, 0, 2, 2, 4, 4);
  Network net = Network::fromImage(f.net);
  net.layers[0].out[0] = tensor(0, 2, 4, 4);
  f.net = net.image();
  f.frame.resize(2 * 4 * 4);
  return f;
}

// Output 0 of a pooling layer: 2 channels of 32,767 x 32,767, whose padded planes pass 2^31 bytes.
RowFiles poolOutputBeyondRecord() { return poolNetwork(2, 4, 4, 0, 2, 2, 32767, 32767, -1, false); }

// A style-1 convolution of two-byte weights 32,767 over 16 channels, 3 x 3: 144 x 32,767 x 255 = 1,203,204,240
// may be summed, beyond 2^30.
RowFiles convSumsPastAccumulator() {
  Network net;
  net.quantStyle = 1;
  net.weightsElemSize = 2;
  ConvParams cp;
  cp.inC = 16;
  cp.outC = 1;
  cp.kW = cp.kH = 3;
  cp.padW = cp.padH = 1;
  const Tensor in = tensor(0, 16, 4, 4).setQ(64);
  net.add(dataLayer(in));
  net.add(convLayer(cp, in, tensor(1, 1, 4, 4).setQ(64)));
  ByteWriter w;
  w.s16(std::vector<int16_t>(cp.weightCount(), 32767)).s16(std::vector<int16_t>(1, 0));
  return {net.image(), w.bytes(), std::vector<uint8_t>(in.validBytes(), 1)};
}

// A concatenation in quantisation style 0.
RowFiles style0Concat() {
  RowFiles f = wideFlatConcat();
  Network net = Network::fromImage(f.net);
  net.quantStyle = 0;
  for (int32_t id = 0; id < 2; id++) net.layers[id].out[0] = tensor(id, 1, 1, 8);
  net.layers[2].in = {tensor(0, 1, 1, 8), tensor(1, 1, 1, 8)};
  net.layers[2].out[0] = tensor(2, 1, 1, 16);
  f.net = net.image();
  f.frame.assign(16, 9);
  return f;
}

struct RefusalRow {
  const char *name;
  RowFiles (*files)();
  const char *line;      // the line naming the layer and the value
  bool inAlloc;          // refused by algAlloc (else algInit)
  int32_t code;
  const char *text;      // the banner's message
};

std::ostream &operator<<(std::ostream &os, const RefusalRow &r) { return os << r.name; }

class E2eRefusals : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(E2eRefusals, PrintTheLineAndTheCodesText) {
  const RefusalRow &r = GetParam();
  const RowFiles f = r.files();
  const std::string stage = r.inAlloc ? "\nZARN algAlloc returned with error!\n"
                                      : "\nZARN algInit returned with error " + std::to_string(r.code) + "!\n";
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    BenchDir dir;
    const RunResult run = runOneFrameIn(dir, program, f.net, f.frame, f.weights);
    const std::string where = std::string(r.name) + ", " + program + "\n" + run.out + run.err;
    ASSERT_EQ(run.signal, 0) << where;
    EXPECT_EQ(run.exitCode, kNotRun) << where;
    const size_t line = run.out.find(r.line);
    const size_t failed = run.out.find(stage);
    const size_t banner = run.out.find(kBannerTop + r.text + kBannerBottom);
    ASSERT_NE(line, std::string::npos) << where;
    ASSERT_NE(failed, std::string::npos) << where;
    ASSERT_NE(banner, std::string::npos) << where;
    EXPECT_LT(line, failed) << where;
    EXPECT_LT(failed, banner) << where;
    EXPECT_EQ(run.out.find("is undefined!!"), std::string::npos) << where;
    EXPECT_EQ(run.out.find("Processing Frame Number"), std::string::npos) << where;
  }
}

const char kShapeText[] = "Layer error, invalid inputs or outputs (their number, data ids or dimensions)!";

const RefusalRow kRefusalRows[] = {
    {"flat concatenation of 40,050 columns", wideFlatConcat,
     "ZARN: layer 2, output 0: dimensions 1 x 1 x 1 x 40050 are outside 0 to 32767\n", true, -1122, kShapeText},
    {"slice output wider than its input", widerSlice,
     "ZARN algInit: slice layer 1 output 0 (data id 1) of 4 x 8 (H x W) is larger than the 4 x 4 of input data "
     "id 0\n",
     false, -1122, kShapeText},
    {"channel split of two images into more channels than its input", channelSplitBeyondTwoImages,
     "ZARN algInit: slice layer 1 splits the 4 channels of input data id 0 into outputs of 5 channels in all\n",
     false, -1122, kShapeText},
    {"channel split of one image into more channels than its input", channelSplitBeyondOneImage,
     "ZARN algInit: slice layer 1 splits the 4 channels of input data id 0 into outputs of 5 channels in all\n",
     false, -1122, kShapeText},
    {"view regrouping planes that do not lie back to back", viewOfChannelSplit,
     "ZARN algInit: slice layer 2 regroups the planes of input data id 2 (2 x 2, N x C), whose images its producer "
     "writes 576 bytes apart where 2 channels take 288: its planes do not lie back to back\n",
     false, -1122, kShapeText},
    {"input larger than its producer's tensor", inputLargerThanProducer,
     "ZARN algInit: layer 1, input 0 (data id 0) of 1 x 2 x 8 x 8 (N x C x H x W) is larger than the 1 x 2 x 4 x 4 "
     "its producer writes\n",
     false, -1122, kShapeText},
    {"output beyond a memory record", poolOutputBeyondRecord,
     "ZARN buffer planning: layer 1, output size of 2148532352 bytes does not fit a memory record\n", true, -1123,
     "Layer error, buffers do not fit the memory records!"},
    {"sums of products beyond the accumulator", convSumsPastAccumulator,
     "Convolution layer 1: output channel 0 can sum to 1203204240, beyond the 32-bit accumulators' range of "
     "1073741824\n",
     false, -1121, "Layer error, a value beyond what the layer's arithmetic or transfers hold exactly!"},
    {"pooling wider than 4096 columns", [] { return poolNetwork(1, 2, 5000, 0, 2, 2, 1, 2500); },
     "ZARN algInit: pooling layer 1: input width 5000 is more than 4096 columns\n", false, -1040,
     "Pooling layer error, invalid input width!"},
    {"global maximum wider than 4096 columns", [] { return poolNetwork(3, 1, 4097, 0, 0, 1, 1, 3, 1); },
     "ZARN algInit: pooling layer 1: input width 4097 is more than 4096 columns\n", false, -1040,
     "Pooling layer error, invalid input width!"},
    {"pooling higher than 4096 lines", [] { return poolNetwork(1, 4100, 2, 0, 2, 2, 2050, 1); },
     "ZARN algInit: pooling layer 1: input height 4100 is more than 4096 lines\n", false, -1041,
     "Pooling layer error, invalid input height!"},
    {"global average of more than 4096 values", [] { return poolNetwork(2, 64, 65, 1, 0, 1, 1, 2, 1); },
     "ZARN algInit: pooling layer 1: average over an input of 65 x 64 = 4160 values; at most 4096", false, -1050,
     "Pooling layer error, invalid input size!"},
    {"concatenation in quantisation style 0", style0Concat,
     "ZARN algInit: concatenation layer 2: concatenation needs quantisation style 1 or 10 (the network's is 0)\n",
     false, -1120, "Unsupported layer."},
};

INSTANTIATE_TEST_SUITE_P(Rows, E2eRefusals, ::testing::ValuesIn(kRefusalRows), [](const auto &info) {
  std::string n = info.param.name;
  for (char &ch : n) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  }
  return n;
});

// A pooling layer of 4096 columns is taken: the limit is the width itself.
TEST(E2eRefusalLimits, PoolingOf4096ColumnsRuns) {
  const RowFiles f = poolNetwork(1, 2, 4096, 0, 2, 2, 1, 2048);
  BenchDir dir;
  const RunResult run = runOneFrameIn(dir, orvelBenchPath(), f.net, f.frame, f.weights);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_PoolingLayer,     PASSED "), 1u) << run.out;
  // Every window of 2 x 2 sevens.
  bool ok = false;
  const std::vector<uint8_t> out = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out, std::vector<uint8_t>(2048, 7));
}

// Style 10: input Q 127 and a 2 x 2 average (17 fraction bits more) of ones give an output Q beyond 127 (an
// all-zero plane keeps its input's Q).
class E2eStyle10QOutsideWindow : public ::testing::TestWithParam<int32_t> {};

TEST_P(E2eStyle10QOutsideWindow, PrintsNoQAndTheLineBesideFailed) {
  const int32_t images = GetParam();
  Network net;
  net.quantStyle = 10;
  const Tensor in = tensor(0, 1, 8, 8).setQ(127).images(images);
  const Tensor out = tensor(1, 1, 4, 4).images(images);
  net.add(dataLayer(in));
  Layer pool;
  pool.type = kPooling;
  pool.input(in).output(out);
  pool.word(0, 1).word(1, 1).word(2, 2).word(3, 2).word(4, 2).word(5, 2);
  net.add(pool);
  net.add(softmaxLayer(out, tensor(2, 1, 4, 4).images(images)).group(2));
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    BenchDir dir;
    const RunResult run = runOneFrameIn(dir, program, net.image(), std::vector<uint8_t>(in.validBytes(), 1));
    const std::string where = std::to_string(images) + " images, " + program + "\n" + run.out + run.err;
    ASSERT_EQ(run.signal, 0) << where;
    EXPECT_EQ(run.exitCode, 1) << where;
    EXPECT_EQ(run.out.find(" Out Q : "), std::string::npos) << where;
    EXPECT_EQ(run.out.find("-2147483648"), std::string::npos) << where;
    // The layer's progress line goes straight on with the line that explains the verdict.
    const size_t explained = run.out.find(" Layer    1 :\nZARN layer 1: output Q 127 + 17 - ");
    ASSERT_NE(explained, std::string::npos) << where;
    const size_t verdict = run.out.find("ZARN_PoolingLayer,     FAILED!!!!!! ", explained);
    EXPECT_NE(verdict, std::string::npos) << where;
    EXPECT_NE(run.out.find("lies outside -128..127", explained), std::string::npos) << where;
    EXPECT_EQ(run.out.find("PASSED"), std::string::npos) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(Images, E2eStyle10QOutsideWindow, ::testing::Values(1, 2));

}  // namespace
