// Slices of several images through both programs: a channel split gives each output its channels of every
// image; whole-image splits, views of the whole buffer and slices of one image keep their placement; a slice
// output handed to another group reaches the output file with its values, a flatten's too. Every expected
// byte is written out here from the input frame, never taken from the programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

using namespace zarn_ts;

namespace {

constexpr int32_t kSplitId = 40;  // first data id of the per-image tensors handed to group 2

const char *programName(bool ref) { return ref ? "orvel_bench_ref" : "orvel_bench"; }
const char *programPath(bool ref) { return ref ? orvelBenchRefPath() : orvelBenchPath(); }

// Where the output file first differs from the expected bytes: image, channel, line and column of a tensor of
// images of c x h x w bytes.
void expectBytes(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int32_t c, int32_t h, int32_t w,
                 const std::string &where) {
  ASSERT_EQ(got.size(), want.size()) << where;
  EXPECT_EQ(firstTensorDifference(got, want, c, h, w), "") << where;
}

// What every row checks of its run in `dir`: status 0, none of `absent` printed, and out.bin holding `want`
// (images of c x h x w bytes).
template <class Row>
void expectCleanRunWrote(const BenchDir &dir, const RunResult &r, const Row &row,
                         const std::vector<std::string> &absent, const std::vector<uint8_t> &want, int32_t c,
                         int32_t h, int32_t w) {
  std::ostringstream where;
  where << row << "\n" << r.out << r.err;
  ASSERT_EQ(r.exitCode, 0) << where.str();
  for (const std::string &text : absent) {
    EXPECT_EQ(countOccurrences(r.out, text), 0u) << text << " printed: " << where.str();
  }
  bool ok = false;
  const std::vector<uint8_t> out = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << where.str();
  expectBytes(out, want, c, h, w, where.str());
}

// ---- The 2 x 4 x 4 x 4 frame split into 2 + 2 channels, output 1 read by a pooling or a convolution ----

enum Consumer { kMaxPool2x2, kIdentityConv };

struct SplitReaderRow {
  Consumer consumer;
  bool ref;
};

std::ostream &operator<<(std::ostream &os, const SplitReaderRow &r) {
  return os << (r.consumer == kMaxPool2x2 ? "maxpool2x2" : "identity_conv1x1") << "_" << programName(r.ref);
}

class ChannelSplitOfTwoImages : public ::testing::TestWithParam<SplitReaderRow> {};

TEST_P(ChannelSplitOfTwoImages, OutputOneHoldsChannelsTwoAndThreeOfEachImage) {
  const SplitReaderRow &row = GetParam();
  // Values 1 to 128 in image, channel, line and column order.
  std::vector<uint8_t> frame(2 * 4 * 4 * 4);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i + 1);
  Network net;
  const Tensor data = tensor(0, 4, 4, 4).images(2);
  net.add(dataLayer(data));
  const Tensor low = tensor(1, 2, 4, 4).images(2);
  const Tensor high = tensor(2, 2, 4, 4).images(2);
  net.add(sliceLayer(data, {low, high}));
  ByteWriter weights;
  Tensor result;
  std::vector<uint8_t> want;
  if (row.consumer == kMaxPool2x2) {
    result = tensor(3, 2, 2, 2).images(2);
    Layer pool;
    pool.type = kPooling;
    pool.input(high).output(result);
    pool.word(0, 2).word(1, 0).word(2, 2).word(3, 2).word(4, 2).word(5, 2);
    net.add(pool);
    want = {38, 40, 46, 48, 54, 56, 62, 64, 102, 104, 110, 112, 118, 120, 126, 128};
  } else {
    ConvParams cp;
    cp.inC = cp.outC = 2;
    cp.enableBias = 0;
    cp.enableRelu = 1;
    result = tensor(3, 2, 4, 4).images(2).range(0, 255);
    net.add(convLayer(cp, high, result));
    weights.s8(std::vector<int8_t>{1, 0, 0, 1});
    // Channels 2 and 3 of image 0 (values 33 to 64), then of image 1 (97 to 128).
    for (int v = 33; v <= 64; v++) want.push_back(static_cast<uint8_t>(v));
    for (int v = 97; v <= 128; v++) want.push_back(static_cast<uint8_t>(v));
  }
  addImageSplit(net, result, kSplitId);

  BenchDir dir;
  const RunResult r = runOneFrameIn(dir, programPath(row.ref), net.image(), frame, weights.bytes());
  expectCleanRunWrote(dir, r, row, {"FAILED"}, want, result.c, result.h, result.w);
}

INSTANTIATE_TEST_SUITE_P(Rows, ChannelSplitOfTwoImages,
                         ::testing::Values(SplitReaderRow{kMaxPool2x2, false}, SplitReaderRow{kMaxPool2x2, true},
                                           SplitReaderRow{kIdentityConv, false}, SplitReaderRow{kIdentityConv, true}),
                         [](const ::testing::TestParamInfo<SplitReaderRow> &info) {
                           std::ostringstream os;
                           os << info.param;
                           return os.str();
                         });

// ---- Slices handed to another group: the output file holds the planes of the input frame they cover ----

// One output of the slice: its images and channels.
struct Part {
  int32_t n, c;
};

struct HandOverRow {
  const char *name;
  int32_t n, c;                 // the data tensor (H 3, W 5)
  std::vector<Part> parts;      // the slice's outputs
  size_t handed;                // the output read by group 2
  std::vector<size_t> planes;   // planes of the frame (image x C + channel) the file holds, in order
  bool ref;
};

std::ostream &operator<<(std::ostream &os, const HandOverRow &r) {
  return os << r.name << ", " << programName(r.ref);
}

class SliceHandedOver : public ::testing::TestWithParam<HandOverRow> {};

TEST_P(SliceHandedOver, FileHoldsTheOutputsPlanes) {
  const HandOverRow &row = GetParam();
  constexpr int32_t kH = 3, kW = 5;
  const size_t plane = static_cast<size_t>(kH) * kW;
  const std::vector<uint8_t> frame = patternU8(plane * row.n * row.c, 77);
  Network net;
  const Tensor data = tensor(0, row.c, kH, kW).images(row.n);
  net.add(dataLayer(data));
  std::vector<Tensor> outs;
  for (size_t m = 0; m < row.parts.size(); m++) {
    outs.push_back(tensor(1 + static_cast<int32_t>(m), row.parts[m].c, kH, kW).images(row.parts[m].n));
  }
  net.add(sliceLayer(data, outs));
  net.add(softmaxLayer(outs[row.handed], tensor(20, 1, kH, kW)).group(2));

  BenchDir dir;
  const RunResult r = runOneFrameIn(dir, programPath(row.ref), net.image(), frame);
  std::vector<uint8_t> want;
  for (size_t p : row.planes) want.insert(want.end(), frame.begin() + p * plane, frame.begin() + (p + 1) * plane);
  expectCleanRunWrote(dir, r, row, {"not copied"}, want, outs[row.handed].c, kH, kW);
}

std::vector<HandOverRow> handOverRows() {
  const std::vector<HandOverRow> base = {
      // Channel splits of several images: each output holds its channels of every image.
      {"2 images, 2 + 2 channels, second output", 2, 4, {{2, 2}, {2, 2}}, 1, {2, 3, 6, 7}, false},
      {"2 images, 1 + 3 channels, second output", 2, 4, {{2, 1}, {2, 3}}, 1, {1, 2, 3, 5, 6, 7}, false},
      {"3 images, 1 + 1 + 1 channels, third output", 3, 3, {{3, 1}, {3, 1}, {3, 1}}, 2, {2, 5, 8}, false},
      {"2 images, 1 + 1 of 3 channels, second output", 2, 3, {{2, 1}, {2, 1}}, 1, {1, 4}, false},
      // One image: both placements agree.
      {"1 image, 1 + 1 + 2 channels, third output", 1, 4, {{1, 1}, {1, 1}, {1, 2}}, 2, {2, 3}, false},
      // Whole images cut apart, and views of the whole buffer: output m after the N x C planes before it.
      {"2 images cut into 1 + 1, second", 2, 2, {{1, 2}, {1, 2}}, 1, {2, 3}, false},
      {"3 images cut into 1 + 2, second", 3, 2, {{1, 2}, {2, 2}}, 1, {2, 3, 4, 5}, false},
      {"2 images viewed as one of 4 channels", 2, 2, {{1, 4}}, 0, {0, 1, 2, 3}, false},
      {"2 images of 2 channels viewed as 4 of 1, third", 2, 2, {{2, 1}, {1, 1}, {1, 1}}, 2, {3}, false},
  };
  std::vector<HandOverRow> all;
  for (bool ref : {false, true}) {
    for (HandOverRow r : base) {
      r.ref = ref;
      all.push_back(r);
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Rows, SliceHandedOver, ::testing::ValuesIn(handOverRows()),
                         [](const ::testing::TestParamInfo<HandOverRow> &info) {
                           return "row" + std::to_string(info.index);
                         });

// ---- A slice of a flatten handed to another group: its values at flatten's own pitches ----

struct FlattenRow {
  bool channelSplit;  // 2 + 2 ... split of the flattened channels (else whole images cut apart)
  bool ref;
};

std::ostream &operator<<(std::ostream &os, const FlattenRow &r) {
  return os << (r.channelSplit ? "channel_split" : "image_split") << "_" << programName(r.ref);
}

class SliceOfFlattenHandedOver : public ::testing::TestWithParam<FlattenRow> {};

TEST_P(SliceOfFlattenHandedOver, FileHoldsTheFlattenedValues) {
  const FlattenRow &row = GetParam();
  // 2 images of 4 x 4 x 4 flattened into 2 channels of one line of 32 each.
  const std::vector<uint8_t> frame = patternU8(2 * 64, 91, 1, 255);
  Network net;
  const Tensor data = tensor(0, 4, 4, 4).images(2);
  net.add(dataLayer(data));
  const Tensor flat = tensor(1, 2, 1, 32).images(2);
  Layer flatten;
  flatten.type = kFlatten;
  flatten.input(data).output(flat);
  net.add(flatten);
  std::vector<uint8_t> want;
  Tensor handed;
  if (row.channelSplit) {
    // Channel 1 of each image: the image's elements 32 to 63.
    handed = tensor(3, 1, 1, 32).images(2);
    net.add(sliceLayer(flat, {tensor(2, 1, 1, 32).images(2), handed}));
    net.add(softmaxLayer(handed, tensor(20, 1, 1, 32).images(2)).group(2));
    for (size_t n = 0; n < 2; n++) want.insert(want.end(), frame.begin() + 64 * n + 32, frame.begin() + 64 * n + 64);
  } else {
    handed = tensor(kSplitId, 2, 1, 32);
    addImageSplit(net, flat, kSplitId);
    want = frame;
  }
  BenchDir dir;
  const RunResult r = runOneFrameIn(dir, programPath(row.ref), net.image(), frame);
  expectCleanRunWrote(dir, r, row, {"not copied", "FAILED"}, want, handed.c, 1, 32);
}

INSTANTIATE_TEST_SUITE_P(Rows, SliceOfFlattenHandedOver,
                         ::testing::Values(FlattenRow{true, false}, FlattenRow{true, true}, FlattenRow{false, false},
                                           FlattenRow{false, true}),
                         [](const ::testing::TestParamInfo<FlattenRow> &info) {
                           std::ostringstream os;
                           os << info.param;
                           return os.str();
                         });

// ---- Chains of slices, views and narrower input records: the planes each output takes from the frame ----

// One slice of a chain: which tensor it reads (-1 the data tensor, else output k of the chain's slices, counted
// in order), the images and channels its input record names ({0, 0}: all its producer writes), and its outputs.
struct ChainStep {
  int32_t from;
  Part record;
  std::vector<Part> outs;
};

struct ChainRow {
  const char *name;
  int32_t n, c;                // the data tensor (H 4, W 4, bytes 1, 2, 3, ... in order)
  bool throughConv;            // an identity 1x1 convolution of group 1 copies the data before the first slice
  std::vector<ChainStep> steps;
  int32_t handed;              // the output handed to group 2 (counted over every step's outputs)
  std::vector<size_t> planes;  // planes of the frame (image x C + channel) it holds, in order
  bool ref;
};

std::ostream &operator<<(std::ostream &os, const ChainRow &r) {
  return os << r.name << (r.throughConv ? ", after a convolution" : "") << ", " << programName(r.ref);
}

class SliceChainHandedOver : public ::testing::TestWithParam<ChainRow> {};

TEST_P(SliceChainHandedOver, FileHoldsThePlanesTheChainPicks) {
  const ChainRow &row = GetParam();
  constexpr int32_t kH = 4, kW = 4;
  const size_t plane = static_cast<size_t>(kH) * kW;
  std::vector<uint8_t> frame(plane * row.n * row.c);
  for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i + 1);
  Network net;
  ByteWriter weights;
  const Tensor data = tensor(0, row.c, kH, kW).images(row.n);
  net.add(dataLayer(data));
  Tensor first = data;
  if (row.throughConv) {
    ConvParams cp;
    cp.inC = cp.outC = row.c;
    cp.enableBias = 0;
    cp.enableRelu = 1;
    first = tensor(30, row.c, kH, kW).images(row.n).range(0, 255);
    net.add(convLayer(cp, data, first));
    std::vector<int8_t> identity(static_cast<size_t>(row.c) * row.c, 0);
    for (int32_t k = 0; k < row.c; k++) identity[static_cast<size_t>(k) * row.c + k] = 1;
    weights.s8(identity);
  }
  std::vector<Tensor> outs;
  for (const ChainStep &step : row.steps) {
    Tensor in = step.from < 0 ? first : outs[static_cast<size_t>(step.from)];
    if (step.record.n > 0) in.images(step.record.n);
    if (step.record.c > 0) in.c = step.record.c;
    std::vector<Tensor> mine;
    for (const Part &part : step.outs) {
      mine.push_back(tensor(1 + static_cast<int32_t>(outs.size() + mine.size()), part.c, kH, kW).images(part.n));
    }
    net.add(sliceLayer(in, mine));
    outs.insert(outs.end(), mine.begin(), mine.end());
  }
  const Tensor &handed = outs[static_cast<size_t>(row.handed)];
  net.add(softmaxLayer(handed, tensor(20, 1, kH, kW)).group(2));

  BenchDir dir;
  const RunResult r = runOneFrameIn(dir, programPath(row.ref), net.image(), frame, weights.bytes());
  std::vector<uint8_t> want;
  for (size_t p : row.planes) want.insert(want.end(), frame.begin() + p * plane, frame.begin() + (p + 1) * plane);
  expectCleanRunWrote(dir, r, row, {"not copied", "FAILED", "ZARN ERROR"}, want, handed.c, kH, kW);
}

std::vector<ChainRow> chainRows() {
  const std::vector<ChainRow> base = {
      // A split into images of a channel-split output: its images lie the input's image pitch apart.
      {"2 x 4: channels 2 + 2, then the second split into images, image 1", 2, 4, false,
       {{-1, {0, 0}, {{2, 2}, {2, 2}}}, {1, {0, 0}, {{1, 2}, {1, 2}}}}, 3, {6, 7}, false},
      {"2 x 4: channels 2 + 2, then the second split into images, image 0", 2, 4, false,
       {{-1, {0, 0}, {{2, 2}, {2, 2}}}, {1, {0, 0}, {{1, 2}, {1, 2}}}}, 2, {2, 3}, false},
      {"3 x 2: channels 1 + 1, then the second split into 1 + 2 images, images 1 and 2", 3, 2, false,
       {{-1, {0, 0}, {{3, 1}, {3, 1}}}, {1, {0, 0}, {{1, 1}, {2, 1}}}}, 3, {3, 5}, false},
      {"2 x 4: images 1 + 1, then channels 1 + 3 of image 1", 2, 4, false,
       {{-1, {0, 0}, {{1, 4}, {1, 4}}}, {1, {0, 0}, {{1, 1}, {1, 3}}}}, 3, {5, 6, 7}, false},
      {"2 x 4: channels 2 + 2, then channels 1 + 1 of the second", 2, 4, false,
       {{-1, {0, 0}, {{2, 2}, {2, 2}}}, {1, {0, 0}, {{2, 1}, {2, 1}}}}, 3, {3, 7}, false},
      // Views that regroup planes lying back to back: each output steps its images at its own C planes.
      {"1 x 8 viewed as 2 x 4", 1, 8, false, {{-1, {0, 0}, {{2, 4}}}}, 0, {0, 1, 2, 3, 4, 5, 6, 7}, false},
      {"1 x 8 viewed as 2 x 4", 1, 8, true, {{-1, {0, 0}, {{2, 4}}}}, 0, {0, 1, 2, 3, 4, 5, 6, 7}, false},
      {"1 x 8 viewed as 1 x 2 and 3 x 2, the second", 1, 8, false, {{-1, {0, 0}, {{1, 2}, {3, 2}}}}, 1,
       {2, 3, 4, 5, 6, 7}, false},
      {"2 x 4 viewed as 1 x 8", 2, 4, true, {{-1, {0, 0}, {{1, 8}}}}, 0, {0, 1, 2, 3, 4, 5, 6, 7}, false},
      {"1 x 8 viewed as 2 x 4 and back as 1 x 8", 1, 8, false, {{-1, {0, 0}, {{2, 4}}}, {0, {0, 0}, {{1, 8}}}}, 1,
       {0, 1, 2, 3, 4, 5, 6, 7}, false},
      {"1 x 8 viewed as 2 x 4, then channels 2 + 2, the second", 1, 8, false,
       {{-1, {0, 0}, {{2, 4}}}, {0, {0, 0}, {{2, 2}, {2, 2}}}}, 2, {2, 3, 6, 7}, false},
      {"2 x 4: image 1, viewed as 2 x 2", 2, 4, false, {{-1, {0, 0}, {{1, 4}, {1, 4}}}, {1, {0, 0}, {{2, 2}}}}, 2,
       {4, 5, 6, 7}, false},
      {"2 x 4: channels 2 + 2, the second's image 0 (its record) viewed as 2 x 1", 2, 4, false,
       {{-1, {0, 0}, {{2, 2}, {2, 2}}}, {1, {1, 2}, {{2, 1}}}}, 2, {2, 3}, false},
      // Input records naming fewer images or channels than their producer writes.
      {"3 x 4 read as 2 x 4: channels 2 + 2, the second", 3, 4, false, {{-1, {2, 4}, {{2, 2}, {2, 2}}}}, 1,
       {2, 3, 6, 7}, false},
      {"3 x 4 read as 2 x 4: channels 2 + 2, the first", 3, 4, false, {{-1, {2, 4}, {{2, 2}, {2, 2}}}}, 0,
       {0, 1, 4, 5}, false},
      {"2 x 4 read as 2 x 3: images 1 + 1, the second", 2, 4, false, {{-1, {2, 3}, {{1, 3}, {1, 3}}}}, 1,
       {4, 5, 6}, false},
      {"2 x 4 read as 2 x 3: images 1 + 1, the second", 2, 4, true, {{-1, {2, 3}, {{1, 3}, {1, 3}}}}, 1,
       {4, 5, 6}, false},
      // A record the outputs do not fit: the slice cuts up what its producer writes.
      {"1 x 8 read as 1 x 4: channels 4 + 4, the second", 1, 8, false, {{-1, {1, 4}, {{1, 4}, {1, 4}}}}, 1,
       {4, 5, 6, 7}, false},
  };
  std::vector<ChainRow> all;
  for (bool ref : {false, true}) {
    for (ChainRow r : base) {
      r.ref = ref;
      all.push_back(r);
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Rows, SliceChainHandedOver, ::testing::ValuesIn(chainRows()),
                         [](const ::testing::TestParamInfo<ChainRow> &info) {
                           return "row" + std::to_string(info.index);
                         });

}  // namespace
