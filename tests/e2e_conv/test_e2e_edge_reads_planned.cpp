// End-to-end: padded layers whose input lies in a buffer that another layer planned. A padded convolution, a
// padded depthwise convolution and a 3x3 stride-1 maximum pooling with padding 1 on a slice output (channel
// splits of one, two and three images into two or three outputs, a whole-image split, a chain of two slices)
// read the bordered planes of the layer the slices cut and run in both programs; so does a padded convolution after a flatten whose buffer an
// earlier flatten of the same shape used. A global pooling after a flatten reads only the flatten's values.
// Every row's output is compared with a plain model of the layer on the bytes it should read, image 0 and
// image 1. Where a padding's reads would meet the values of another output planned into the same buffer, both
// programs still refuse the layer in algInit. A padded convolution on a slice output of a flatten reads the
// caller's bordered copy where the slice output is handed to group 2 (the zero-padded sums), and is refused where
// it reads the flatten's packed images: the slice kept in the group, or a whole-network run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_e2e_edge_reads.h"
#include "zarn_testsupport.h"
#include "zarn_ts_conv_rows.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e_edge;


// Output bytes of a convolution of every image of `x` (images x inC x inH x inW, unsigned): the sums rounded
// half up by the shift, clamped to 0..255 (ReLU); every position past an edge counts as 0.
std::vector<uint8_t> plainConv(const ConvGeometry &g, int images, const std::vector<uint8_t> &x,
                               const std::vector<int32_t> &stored, const std::vector<int16_t> &bias) {
  const int shift = kWeightsQ + kInQ - kOutQ;
  std::vector<uint8_t> want;
  for (int n = 0; n < images; n++) {
    for (int64_t s : plainConvSums(g, n, x, stored, [&](int o) { return int64_t{bias[o]}; }, 0)) {
      const int64_t v = (s + (int64_t{1} << (shift - 1))) >> shift;
      want.push_back(static_cast<uint8_t>(std::min<int64_t>(255, std::max<int64_t>(0, v))));
    }
  }
  return want;
}

// A 3x3 stride-1 maximum pooling with padding 1 of every plane of `x` (planes x h x w, unsigned).
std::vector<uint8_t> plainMaxPool3x3(int planes, int h, int w, const std::vector<uint8_t> &x) {
  std::vector<uint8_t> want;
  for (int p = 0; p < planes; p++) {
    for (int y = 0; y < h; y++) {
      for (int c = 0; c < w; c++) {
        uint8_t m = 0;
        for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); yy++) {
          for (int cc = std::max(0, c - 1); cc <= std::min(w - 1, c + 1); cc++) {
            m = std::max(m, x[(static_cast<size_t>(p) * h + yy) * w + cc]);
          }
        }
        want.push_back(m);
      }
    }
  }
  return want;
}

// Runs one frame through both programs; every row expects exit status 0, no refusal, no FAILED (the layer's
// verdict PASSED in orvel_bench) and the given bytes.
void expectRunsInBoth(const std::string &what, const std::vector<uint8_t> &net, const std::vector<uint8_t> &weights,
                      const std::vector<uint8_t> &frame, const std::vector<uint8_t> &want, int c, int h, int w,
                      const char *verdict) {
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "a program is not built";
    BenchDir dir;
    const RunResult run = runConvFiles(dir, net, weights, frame, program);
    ASSERT_EQ(run.signal, 0) << what << " " << program << "\n" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << what << " " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "reads past its input"), 0u) << what << " " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << what << " " << program << "\n" << run.out;
    if (program == orvelBenchPath()) {
      EXPECT_GE(countOccurrences(run.out, verdict), 1u) << what << "\n" << run.out;
    }
    bool ok = false;
    const std::vector<uint8_t> got = dir.readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << what << " " << program << ": no output file\n" << run.out;
    EXPECT_EQ(firstTensorDifference(got, want, c, h, w), "") << what << " " << program;
  }
}

// ---- Padded layers on a slice output ----

enum Consumer { kConv3x3, kDepthwise3x3, kMaxPool3x3 };
enum Split {
  kChannelSplit,   // 4 channels cut into 2 + 2 (every output has the input's N)
  kImageSplit,     // N images cut into N outputs of one image
  kChainOfSlices,  // 4 channels cut into 2 + 2, then the chosen output into 1 + 1
  kThreeWaySplit,  // 4 channels cut into 1 + 2 + 1 (every output has the input's N)
};

// Channels of each output of the three-way split.
constexpr int kThreeWayC[] = {1, 2, 1};

struct SliceRow {
  const char *name;
  Consumer consumer;
  Split split;
  int images;    // N of the data layer
  int pick;      // the output the consumer reads (of the last slice)
  bool fromData; // the slice cuts the data layer's tensor (another group's) rather than a layer of the group
};

std::ostream &operator<<(std::ostream &os, const SliceRow &r) { return os << r.name; }

constexpr int kC = 4, kH = 5, kW = 6;

// The channels (first, count) and images (first, count) of the data tensor the consumer reads.
struct Cut {
  int firstC, numC, firstN, numN;
};

Cut cutOf(const SliceRow &r) {
  switch (r.split) {
  case kChannelSplit:
    return Cut{2 * r.pick, 2, 0, r.images};
  case kImageSplit:
    return Cut{0, kC, r.pick, 1};
  case kThreeWaySplit: {
    int first = 0;
    for (int m = 0; m < r.pick; m++) first += kThreeWayC[m];
    return Cut{first, kThreeWayC[r.pick], 0, r.images};
  }
  default:
    return Cut{2 * r.pick + r.pick, 1, 0, r.images}; // output `pick` of output `pick`
  }
}

class PaddedAfterSlice : public ::testing::TestWithParam<SliceRow> {};

TEST_P(PaddedAfterSlice, ReadsTheCutChannelsOfEveryImageWithTheirBorder) {
  const SliceRow &r = GetParam();
  const Cut cut = cutOf(r);
  std::vector<uint8_t> frame = patternU8(static_cast<size_t>(r.images) * kC * kH * kW, 0x5e1u + r.images, 1, 255);
  // The bytes the consumer should read: image n of its input is data image firstN + n, channels firstC on.
  std::vector<uint8_t> x;
  for (int n = 0; n < cut.numN; n++) {
    for (int c = 0; c < cut.numC; c++) {
      const size_t plane = (static_cast<size_t>(cut.firstN + n) * kC + cut.firstC + c) * kH * kW;
      x.insert(x.end(), frame.begin() + plane, frame.begin() + plane + kH * kW);
    }
  }

  Network net;
  net.quantStyle = 0;
  std::vector<uint8_t> weights;
  const Tensor data = tensor(0, kC, kH, kW).type(0).setQ(kInQ).images(r.images);
  net.add(dataLayer(data));
  Tensor whole = data;
  if (!r.fromData) {
    whole = tensor(1, kC, kH, kW).type(0).setQ(kInQ).images(r.images);
    net.add(identityConv(data, whole, &weights));
  }
  auto part = [&](int id, int c, int n) { return tensor(id, c, kH, kW).type(0).setQ(kInQ).images(n); };
  Tensor in;
  if (r.split == kChannelSplit) {
    net.add(sliceLayer(whole, {part(10, 2, r.images), part(11, 2, r.images)}));
    in = part(10 + r.pick, 2, r.images);
  } else if (r.split == kImageSplit) {
    std::vector<Tensor> outs;
    for (int n = 0; n < r.images; n++) outs.push_back(part(10 + n, kC, 1));
    net.add(sliceLayer(whole, outs));
    in = part(10 + r.pick, kC, 1);
  } else if (r.split == kThreeWaySplit) {
    std::vector<Tensor> outs;
    for (int m = 0; m < 3; m++) outs.push_back(part(10 + m, kThreeWayC[m], r.images));
    net.add(sliceLayer(whole, outs));
    in = outs[static_cast<size_t>(r.pick)];
  } else {
    net.add(sliceLayer(whole, {part(10, 2, r.images), part(11, 2, r.images)}));
    net.add(sliceLayer(part(10 + r.pick, 2, r.images), {part(12, 1, r.images), part(13, 1, r.images)}));
    in = part(12 + r.pick, 1, r.images);
  }

  ConvGeometry g;
  g.inC = in.c;
  g.inW = kW;
  g.inH = kH;
  g.outC = r.consumer == kConv3x3 ? 2 : in.c;
  g.groups = r.consumer == kDepthwise3x3 ? in.c : 1;
  const int outC = r.consumer == kMaxPool3x3 ? in.c : g.outC;
  const Tensor out = tensor(20, outC, kH, kW).type(0).setQ(r.consumer == kMaxPool3x3 ? kInQ : kOutQ).images(in.n);
  std::vector<uint8_t> want;
  const char *verdict = "ZARN_ConvolutionLayer, PASSED ";
  if (r.consumer == kMaxPool3x3) {
    Layer pool;
    pool.type = kPooling;
    pool.word(0, in.c).word(1, 0).word(2, 3).word(3, 3).word(4, 1).word(5, 1);
    pool.word(6, 1).word(7, 1).word(8, kInQ).word(9, kInQ);
    net.add(pool.input(in).output(out));
    want = plainMaxPool3x3(in.n * in.c, kH, kW, x);
    verdict = "ZARN_PoolingLayer,     PASSED ";
  } else {
    ConvParams cp = convParamsOfRow(g);
    cp.weightsQ = kWeightsQ;
    cp.inDataQ = kInQ;
    cp.outDataQ = kOutQ;
    std::vector<int32_t> stored;
    for (int8_t v : patternS8(static_cast<size_t>(9) * g.inC / g.groups * g.outC, 0x77u + g.groups, -9, 9)) {
      stored.push_back(v);
    }
    const std::vector<int16_t> bias = patternS16(static_cast<size_t>(g.outC), 0x78u, -300, 300);
    const std::vector<uint8_t> file = convWeightsFile(stored, bias, 1);
    weights.insert(weights.end(), file.begin(), file.end());
    net.add(convLayer(cp, in, out)).weightsElemBits = 8;
    want = plainConv(g, in.n, x, stored, bias);
  }
  // Every image of the consumer's output handed out on its own: the output file holds image 0, image 1, ...
  addImageSplit(net, out, 30);
  expectRunsInBoth(r.name, net.image(), weights, frame, want, outC, kH, kW, verdict);
}

// name, consumer, split, images, pick, fromData.
const SliceRow kSliceRows[] = {
    {"conv after channel split N1 output 1", kConv3x3, kChannelSplit, 1, 1, false},
    {"depthwise after channel split N1 output 1", kDepthwise3x3, kChannelSplit, 1, 1, false},
    {"max pool after channel split N1 output 1", kMaxPool3x3, kChannelSplit, 1, 1, false},
    {"conv after channel split N2 output 0", kConv3x3, kChannelSplit, 2, 0, false},
    {"depthwise after channel split N2 output 0", kDepthwise3x3, kChannelSplit, 2, 0, false},
    {"max pool after channel split N2 output 0", kMaxPool3x3, kChannelSplit, 2, 0, false},
    {"conv after channel split N2 output 1", kConv3x3, kChannelSplit, 2, 1, false},
    {"depthwise after channel split N2 output 1", kDepthwise3x3, kChannelSplit, 2, 1, false},
    {"max pool after channel split N2 output 1", kMaxPool3x3, kChannelSplit, 2, 1, false},
    {"depthwise after three-way split N3 output 1", kDepthwise3x3, kThreeWaySplit, 3, 1, false},
    {"conv after three-way split N3 output 1", kConv3x3, kThreeWaySplit, 3, 1, false},
    {"max pool after three-way split N3 output 2", kMaxPool3x3, kThreeWaySplit, 3, 2, false},
    {"conv after image split output 1", kConv3x3, kImageSplit, 2, 1, false},
    {"depthwise after image split output 1", kDepthwise3x3, kImageSplit, 2, 1, false},
    {"max pool after image split output 1", kMaxPool3x3, kImageSplit, 2, 1, false},
    {"conv after two slices N1 output 1 of 1", kConv3x3, kChainOfSlices, 1, 1, false},
    {"depthwise after two slices N1 output 1 of 1", kDepthwise3x3, kChainOfSlices, 1, 1, false},
    {"max pool after two slices N1 output 1 of 1", kMaxPool3x3, kChainOfSlices, 1, 1, false},
    {"depthwise after two slices N2 output 0 of 0", kDepthwise3x3, kChainOfSlices, 2, 0, false},
    {"max pool after two slices N2 output 0 of 0", kMaxPool3x3, kChainOfSlices, 2, 0, false},
    {"conv after two slices N2 output 1 of 1", kConv3x3, kChainOfSlices, 2, 1, false},
    {"max pool after two slices N2 output 1 of 1", kMaxPool3x3, kChainOfSlices, 2, 1, false},
    {"depthwise after a split of the group input", kDepthwise3x3, kChannelSplit, 1, 1, true},
    {"depthwise after a split of the group input N2 output 1", kDepthwise3x3, kChannelSplit, 2, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, PaddedAfterSlice, ::testing::ValuesIn(kSliceRows),
                         [](const auto &info) { return rowTestName(info.param); });

// ---- Flattens sharing a buffer ----

constexpr int kFlatC = 2, kFlatH = 4, kFlatW = 5, kFlatLen = kFlatC * kFlatH * kFlatW; // 40 values an image

// Data layer (id 0), flatten A (id 5), a 1x1 copy of A (id 6), flatten B of that copy (id 7): B takes A's
// buffer once nothing reads A any more (output-buffer reuse), with A's images (`imagesA`) and B's
// (`imagesB`) from the start of the buffer. With `viaSlice`, a slice hands B on unchanged (id 8).
Tensor addSharedFlattens(Network *net, std::vector<uint8_t> *weights, int imagesA, int imagesB, bool viaSlice) {
  net->quantStyle = 0;
  const Tensor data = tensor(0, kFlatC, kFlatH, kFlatW).type(0).setQ(kInQ).images(imagesA);
  net->add(dataLayer(data));
  const Tensor flatA = tensor(5, 1, 1, kFlatLen).type(0).setQ(kInQ).images(imagesA);
  Layer a;
  a.type = kFlatten;
  net->add(a.input(data).output(flatA));
  const Tensor copy = tensor(6, 1, 1, kFlatLen).type(0).setQ(kInQ).images(imagesA);
  net->add(identityConv(flatA, copy, weights));
  const Tensor flatB = tensor(7, 1, 1, kFlatLen).type(0).setQ(kInQ).images(imagesB);
  Layer b;
  b.type = kFlatten;
  net->add(b.input(tensor(6, 1, 1, kFlatLen).type(0).setQ(kInQ).images(imagesB)).output(flatB));
  if (!viaSlice) return flatB;
  const Tensor view = tensor(8, 1, 1, kFlatLen).type(0).setQ(kInQ).images(imagesB);
  net->add(sliceLayer(flatB, {view}));
  return view;
}

struct ReusedFlattenRow {
  const char *name;
  int kH, padH;
};

std::ostream &operator<<(std::ostream &os, const ReusedFlattenRow &r) { return os << r.name; }

class PaddedAfterReusedFlatten : public ::testing::TestWithParam<ReusedFlattenRow> {};

// Flatten A of one image, then B of the same shape in A's buffer: past B's last value lies nothing of A's, so
// the padding reads zeros, as the plain model says.
TEST_P(PaddedAfterReusedFlatten, RunsWhereTheEarlierFlattenLeftNoValuePastTheLast) {
  const ReusedFlattenRow &r = GetParam();
  Network net;
  std::vector<uint8_t> weights;
  const Tensor in = addSharedFlattens(&net, &weights, 1, 1, false);
  ConvGeometry g;
  g.inC = 1;
  g.outC = 2;
  g.inW = kFlatLen;
  g.inH = 1;
  g.kW = 3;
  g.kH = r.kH;
  g.padW = 1;
  g.padH = r.padH;
  ConvParams cp = convParamsOfRow(g);
  cp.weightsQ = kWeightsQ;
  cp.inDataQ = kInQ;
  cp.outDataQ = kOutQ;
  std::vector<int32_t> stored;
  for (int8_t v : patternS8(static_cast<size_t>(3) * r.kH * 2, 0x91u + r.kH, -9, 9)) stored.push_back(v);
  const std::vector<int16_t> bias = {40, -40};
  const std::vector<uint8_t> file = convWeightsFile(stored, bias, 1);
  weights.insert(weights.end(), file.begin(), file.end());
  const Tensor out = tensor(1, 2, 1, kFlatLen).type(0).setQ(kOutQ);
  net.add(convLayer(cp, in, out)).weightsElemBits = 8;
  net.add(softmaxLayer(out, tensor(2, 2, 1, kFlatLen)).group(2));
  const std::vector<uint8_t> frame = patternU8(kFlatLen, 0x3au, 1, 255);
  // The flattened image is the data image's values in channel, line and column order: the frame itself.
  expectRunsInBoth(r.name, net.image(), weights, frame, plainConv(g, 1, frame, stored, bias), 2, 1, kFlatLen,
                   "ZARN_ConvolutionLayer, PASSED ");
}

const ReusedFlattenRow kReusedFlattenRows[] = {
    {"3x1 pad 1", 1, 0},
    {"3x3 pad 1", 3, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, PaddedAfterReusedFlatten, ::testing::ValuesIn(kReusedFlattenRows),
                         [](const auto &info) { return rowTestName(info.param); });

struct SharedRefusalRow {
  const char *name;
  bool viaSlice;
  int kH, padH;
  const char *line; // the line algInit prints
};

std::ostream &operator<<(std::ostream &os, const SharedRefusalRow &r) { return os << r.name; }

class PaddedAfterSharedValues : public ::testing::TestWithParam<SharedRefusalRow> {};

// Flatten A of two images, then B of one image in A's buffer: A's second image follows B's only image at once,
// where the padding reads (directly, or through a slice of B). Both programs refuse the layer in algInit.
TEST_P(PaddedAfterSharedValues, RefusedWhereThePaddingReadsAnotherOutputsValues) {
  const SharedRefusalRow &r = GetParam();
  Network net;
  std::vector<uint8_t> weights;
  const Tensor in = addSharedFlattens(&net, &weights, 2, 1, r.viaSlice);
  ConvParams cp;
  cp.inC = 1;
  cp.outC = 2;
  cp.kW = 3;
  cp.kH = r.kH;
  cp.padW = 1;
  cp.padH = r.padH;
  cp.kernelType = 1;
  cp.enableRelu = 1;
  cp.weightsQ = kWeightsQ;
  cp.inDataQ = kInQ;
  cp.outDataQ = kOutQ;
  std::vector<int32_t> stored(static_cast<size_t>(3) * r.kH * 2, 1);
  const std::vector<uint8_t> file = convWeightsFile(stored, {0, 0}, 1);
  weights.insert(weights.end(), file.begin(), file.end());
  const Tensor out = tensor(1, 2, 1, kFlatLen).type(0).setQ(kOutQ);
  net.add(convLayer(cp, in, out)).weightsElemBits = 8;
  net.add(softmaxLayer(out, tensor(2, 2, 1, kFlatLen)).group(2));
  const std::vector<uint8_t> frame = patternU8(2 * kFlatLen, 0x51u, 1, 255);
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "a program is not built";
    BenchDir dir;
    const RunResult run = runConvFiles(dir, net.image(), weights, frame, program);
    ASSERT_EQ(run.signal, 0) << r << " " << program << "\n" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 2) << r << " " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, r.line), 1u) << r << " " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "ZARN algInit returned with error -1122!"), 1u) << r << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "PASSED"), 0u) << r << " " << program << "\n" << run.out;
  }
}

// B's line pitch is 48: a 3x3 padding reads 48 + 1 bytes past its last value.
const SharedRefusalRow kSharedRefusalRows[] = {
    {"3x3 pad 1", false, 3, 1,
     "ZARN algInit: convolution layer 4: padding (1 column left, 1 right, 1 line above, 1 below) reads past its "
     "input's last value, where its producer (layer 3) leaves 0 bytes in a buffer it shares with another output; it "
     "needs 49 (input 0, data id 7)"},
    {"3x1 pad 1 through a slice", true, 1, 0,
     "ZARN algInit: convolution layer 5: padding (1 column left, 1 right) reads past its "
     "input's last value, where its producer (layer 3) leaves 0 bytes in a buffer it shares with another output; it "
     "needs 1 (input 0, data id 8)"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PaddedAfterSharedValues, ::testing::ValuesIn(kSharedRefusalRows),
                         [](const auto &info) { return rowTestName(info.param); });

// ---- A padded convolution on a slice of a flatten ----

struct FlattenSliceRow {
  const char *name;
  int kH, padH;
  bool handedOut; // the slice output is also read by group 2
  int runFullNet; // 1: the whole network runs as one group, which hands nothing out
  const char *line; // the line algInit prints; null: the layer runs
};

std::ostream &operator<<(std::ostream &os, const FlattenSliceRow &r) { return os << r.name; }

class PaddedAfterSliceOfFlatten : public ::testing::TestWithParam<FlattenSliceRow> {};

// Data 2 x 2 x 2 x 4 (bytes 1 .. 32), flattened to 2 x 1 x 1 x 16, a slice with one output of that shape, and a
// convolution of kernel 3 x kH (every weight 1, no shift) with padding 1 across and padH down. Kept in the group,
// the slice output aliases the flatten's packed planes, where the padding would read the other image's values:
// refused. Handed to group 2, it is copied into the caller's buffer with its border and the layer reads that
// copy: every image's zero-padded sums of three neighbours. A whole-network run hands nothing out: refused.
TEST_P(PaddedAfterSliceOfFlatten, ReadsTheCallersCopyOnlyWhereTheSliceOutputIsHandedOut) {
  const FlattenSliceRow &r = GetParam();
  constexpr int kImages = 2, kLen = 16;
  std::vector<uint8_t> frame;
  for (int i = 0; i < kImages * kLen; i++) frame.push_back(static_cast<uint8_t>(i + 1));
  Network net;
  net.quantStyle = 0;
  const Tensor data = tensor(0, 2, 2, 4).type(0).setQ(kInQ).images(kImages);
  net.add(dataLayer(data));
  const Tensor flat = tensor(5, 1, 1, kLen).type(0).setQ(kInQ).images(kImages);
  Layer flatten;
  flatten.type = kFlatten;
  net.add(flatten.input(data).output(flat));
  const Tensor view = tensor(8, 1, 1, kLen).type(0).setQ(kInQ).images(kImages);
  net.add(sliceLayer(flat, {view}));
  ConvParams cp;
  cp.kW = 3;
  cp.kH = r.kH;
  cp.padW = 1;
  cp.padH = r.padH;
  cp.kernelType = 1;
  cp.enableRelu = 1;
  cp.inDataQ = cp.outDataQ = kInQ;
  const Tensor out = tensor(20, 1, 1, kLen).type(0).setQ(kInQ).images(kImages);
  net.add(convLayer(cp, view, out)).weightsElemBits = 8;
  const std::vector<uint8_t> weights = convWeightsFile(std::vector<int32_t>(static_cast<size_t>(3) * r.kH, 1), {0}, 1);
  if (r.handedOut) net.add(softmaxLayer(view, tensor(58, 1, 1, kLen).images(kImages)).group(2));
  addImageSplit(net, out, 30);
  // The output file: the handed-out slice output (both images), then image 0 and image 1 of the convolution,
  // each value the sum of itself and its neighbours in its own image (0 past the ends).
  std::vector<uint8_t> want = r.handedOut ? frame : std::vector<uint8_t>{};
  for (int n = 0; n < kImages; n++) {
    for (int x = 0; x < kLen; x++) {
      int sum = 0;
      for (int dx = -1; dx <= 1; dx++) {
        if (x + dx >= 0 && x + dx < kLen) sum += frame[static_cast<size_t>(n) * kLen + x + dx];
      }
      want.push_back(static_cast<uint8_t>(sum));
    }
  }
  // The run's own parameter file holds runFullNet = 0; a whole-network row sets it again after.
  const std::string extra = r.runFullNet != 0 ? "runFullNet = " + std::to_string(r.runFullNet) + "\n" : "";
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "a program is not built";
    BenchDir dir;
    const RunResult run = runOneFrameIn(dir, program, net.image(), frame, weights, extra);
    ASSERT_EQ(run.signal, 0) << r << " " << program << "\n" << run.out << run.err;
    std::ostringstream where;
    where << r << " " << program;
    if (r.line != nullptr) {
      expectEdgeReadRefusal(dir, run, r.line, where.str());
      continue;
    }
    expectRanThrough(run, program, "ZARN_ConvolutionLayer, PASSED ", where.str());
    bool ok = false;
    const std::vector<uint8_t> got = dir.readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << r << " " << program << ": no output file\n" << run.out;
    EXPECT_EQ(firstTensorDifference(got, want, 1, 1, kLen), "") << r << " " << program;
  }
}

// The flatten's images lie 0 bytes apart; padding 1 across needs 1 byte between them, padding 1 down also a line
// (its line pitch is 24).
const FlattenSliceRow kFlattenSliceRows[] = {
    {"3x1 pad 1 handed out", 1, 0, true, 0, nullptr},
    {"3x3 pad 1 handed out", 3, 1, true, 0, nullptr},
    {"3x1 pad 1 kept in the group", 1, 0, false, 0,
     "ZARN algInit: convolution layer 3: padding (1 column left, 1 right) reads past its input's images, which its "
     "producer (layer 1) writes 0 bytes apart; it needs 1 (input 0, data id 8)"},
    {"3x3 pad 1 kept in the group", 3, 1, false, 0,
     "ZARN algInit: convolution layer 3: padding (1 column left, 1 right, 1 line above, 1 below) reads past its "
     "input's images, which its producer (layer 1) writes 0 bytes apart; it needs 25 (input 0, data id 8)"},
    {"3x1 pad 1 handed out whole network", 1, 0, true, 1,
     "ZARN algInit: convolution layer 3: padding (1 column left, 1 right) reads past its input's images, which its "
     "producer (layer 1) writes 0 bytes apart; it needs 1 (input 0, data id 8)"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PaddedAfterSliceOfFlatten, ::testing::ValuesIn(kFlattenSliceRows),
                         [](const auto &info) { return rowTestName(info.param); });

// ---- Global pooling after a flatten ----

struct GlobalRow {
  const char *name;
  int average; // 1: average, 0: maximum
  int images;
};

std::ostream &operator<<(std::ostream &os, const GlobalRow &r) { return os << r.name; }

class GlobalPoolingAfterFlatten : public ::testing::TestWithParam<GlobalRow> {};

// Data 2 x 4 x 4 an image, flattened into one line of 32 values, pooled to one byte: its mean (values chosen
// so that the mean is whole) or its maximum, image by image.
TEST_P(GlobalPoolingAfterFlatten, PoolsTheFlattenedValuesOfEveryImage) {
  const GlobalRow &r = GetParam();
  constexpr int kLen = 32;
  std::vector<uint8_t> frame = patternU8(static_cast<size_t>(r.images) * kLen, 0x6bu, 1, 60);
  std::vector<uint8_t> want;
  for (int n = 0; n < r.images; n++) {
    uint8_t *image = frame.data() + static_cast<size_t>(n) * kLen;
    int sum = 0;
    for (int i = 0; i < kLen - 1; i++) sum += image[i];
    // The last value (1 to 32) makes the sum a multiple of 32.
    image[kLen - 1] = static_cast<uint8_t>(kLen - sum % kLen);
    sum += image[kLen - 1];
    want.push_back(r.average ? static_cast<uint8_t>(sum / kLen) : *std::max_element(image, image + kLen));
  }

  Network net;
  net.quantStyle = 0;
  const Tensor data = tensor(0, 2, 4, 4).type(0).setQ(kInQ).images(r.images);
  net.add(dataLayer(data));
  const Tensor flat = tensor(5, 1, 1, kLen).type(0).setQ(kInQ).images(r.images);
  Layer flatten;
  flatten.type = kFlatten;
  net.add(flatten.input(data).output(flat));
  const Tensor out = tensor(1, 1, 1, 1).type(0).setQ(kInQ).images(r.images);
  Layer pool;
  pool.type = kPooling;
  pool.word(0, 1).word(1, r.average).word(2, 0).word(3, 0).word(4, 1).word(5, 1);
  pool.word(6, 0).word(7, 0).word(8, kInQ).word(9, kInQ);
  net.add(pool.input(flat).output(out));
  addImageSplit(net, out, 30);
  expectRunsInBoth(r.name, net.image(), {}, frame, want, 1, 1, 1, "ZARN_PoolingLayer,     PASSED ");
}

const GlobalRow kGlobalRows[] = {
    {"average one image", 1, 1},
    {"average two images", 1, 2},
    {"maximum one image", 0, 1},
    {"maximum two images", 0, 2},
};

INSTANTIATE_TEST_SUITE_P(Rows, GlobalPoolingAfterFlatten, ::testing::ValuesIn(kGlobalRows),
                         [](const auto &info) { return rowTestName(info.param); });

}  // namespace
