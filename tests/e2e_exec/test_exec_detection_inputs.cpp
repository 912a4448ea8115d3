// Detection output whose inputs are not one run of values in their buffers: a convolution's output (bordered
// planes), and a channel split of two images (each image's channels lie one image pitch apart). The layer
// reads the tensor's values, so it prints and writes what the same layer prints and writes when data layers
// hand it exactly those values as one line. Both programs run both networks.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

using namespace zarn_ts;

namespace {

constexpr int32_t kQ = 3;       // every tensor's Q: a value v means v / 8
constexpr int32_t kSlots = 8;   // detection slots written

// The offsets and scores of 4 boxes: one head of 2 x 2 cells and one box size.
const std::vector<float> &table() {
  static const std::vector<float> t = [] {
    PriorHead h;
    h.featureW = h.featureH = 2;
    h.imageW = h.imageH = 16;
    h.stepX = h.stepY = 8;
    h.boxSizes = {{8, 8}};
    return priorTable({h});
  }();
  return t;
}

DetectionParams params() {
  DetectionParams p;
  p.priorFloats = static_cast<int32_t>(table().size());
  p.numClasses = 2;
  p.backgroundLabelId = 0;
  p.codeType = 1;
  p.confThreshold = 0.05f;
  p.nmsThreshold = 0.99f;
  p.topK = 10;
  p.keepTopK = kSlots;
  return p;
}

const Tensor kOut = tensor(9, 1, 1, 28 * kSlots);

// Detection over two data layers holding the offsets (16 values) and the scores (8 values) as one line each:
// the plain model of every row.
Network flatNetwork() {
  Network net;
  const Tensor loc = tensor(1, 1, 1, 16).s8().setQ(kQ);
  const Tensor conf = tensor(2, 1, 1, 8).s8().setQ(kQ);
  net.add(dataLayer(loc));
  net.add(dataLayer(conf));
  net.add(detectionOutputLayer(params(), loc, conf, kOut));
  net.add(sliceLayer(kOut, {tensor(10, 1, 1, 28 * kSlots)}).group(2));
  return net;
}

enum Source { kConvOffsets, kSplitOffsets, kSplitScores };

const char *sourceName(Source s) {
  switch (s) {
    case kConvOffsets: return "offsets_from_convolution";
    case kSplitOffsets: return "offsets_from_channel_split_of_two_images";
    case kSplitScores: return "scores_from_channel_split_of_two_images";
  }
  return "?";
}

struct DetRow {
  Source source;
  bool ref;
};

std::ostream &operator<<(std::ostream &os, const DetRow &r) {
  return os << sourceName(r.source) << (r.ref ? "_ref" : "_bench");
}

// The network of a row, its input frame, and the 16 offsets and 8 scores the detection must read.
struct RowNet {
  Network net;
  std::vector<uint8_t> weights;
  std::vector<uint8_t> frame;
  std::vector<uint8_t> loc, conf;
};

RowNet rowNetwork(Source source) {
  RowNet r;
  ByteWriter w;  // the layers' records in network order: the convolution's weights, then the prior table
  const std::vector<uint8_t> locValues = patternU8(32, 501, 0, 255);
  const std::vector<uint8_t> confValues = patternU8(16, 502, 0, 255);
  // Offsets within -8 .. 8 (a shift of up to one prior), scores within -24 .. 24.
  std::vector<uint8_t> locBytes, confBytes;
  for (uint8_t v : locValues) locBytes.push_back(static_cast<uint8_t>(static_cast<int8_t>(v % 17 - 8)));
  for (uint8_t v : confValues) confBytes.push_back(static_cast<uint8_t>(static_cast<int8_t>(v % 49 - 24)));
  Tensor loc, conf;
  if (source == kConvOffsets) {
    // 1 x 4 x 2 x 2 offsets through a 1 x 1 identity convolution: its output has bordered planes.
    const Tensor data = tensor(1, 4, 2, 2).s8().setQ(kQ);
    conf = tensor(2, 1, 1, 8).s8().setQ(kQ);
    r.net.add(dataLayer(data));
    r.net.add(dataLayer(conf));
    ConvParams cp;
    cp.inC = cp.outC = 4;
    cp.enableBias = 0;
    cp.inDataQ = cp.outDataQ = kQ;
    loc = tensor(3, 4, 2, 2).s8().setQ(kQ).range(-128, 127);
    r.net.add(convLayer(cp, data, loc));
    std::vector<int8_t> identity(16, 0);
    for (int32_t c = 0; c < 4; c++) identity[static_cast<size_t>(c) * 4 + c] = 1;
    w.s8(identity);
    r.loc.assign(locBytes.begin(), locBytes.begin() + 16);
    r.conf.assign(confBytes.begin(), confBytes.begin() + 8);
    r.frame = r.loc;
    r.frame.insert(r.frame.end(), r.conf.begin(), r.conf.end());
  } else if (source == kSplitOffsets) {
    // 2 x 4 x 2 x 2 cut into 2 + 2 channels: output 1 holds channels 2 and 3 of image 0, then of image 1.
    const Tensor data = tensor(1, 4, 2, 2).images(2).s8().setQ(kQ);
    conf = tensor(2, 1, 1, 8).s8().setQ(kQ);
    r.net.add(dataLayer(data));
    r.net.add(dataLayer(conf));
    loc = tensor(3, 2, 2, 2).images(2).s8().setQ(kQ);
    r.net.add(sliceLayer(data, {tensor(4, 2, 2, 2).images(2).s8().setQ(kQ), loc}));
    r.frame = locBytes;
    r.loc.assign(locBytes.begin() + 8, locBytes.begin() + 16);
    r.loc.insert(r.loc.end(), locBytes.begin() + 24, locBytes.begin() + 32);
    r.conf.assign(confBytes.begin(), confBytes.begin() + 8);
    r.frame.insert(r.frame.end(), r.conf.begin(), r.conf.end());
  } else {
    // 2 x 2 x 2 x 2 scores cut into 1 + 1 channels: output 1 holds channel 1 of image 0, then of image 1.
    loc = tensor(1, 1, 1, 16).s8().setQ(kQ);
    const Tensor data = tensor(2, 2, 2, 2).images(2).s8().setQ(kQ);
    r.net.add(dataLayer(loc));
    r.net.add(dataLayer(data));
    conf = tensor(3, 1, 2, 2).images(2).s8().setQ(kQ);
    r.net.add(sliceLayer(data, {tensor(4, 1, 2, 2).images(2).s8().setQ(kQ), conf}));
    r.loc.assign(locBytes.begin(), locBytes.begin() + 16);
    r.conf.assign(confBytes.begin() + 4, confBytes.begin() + 8);
    r.conf.insert(r.conf.end(), confBytes.begin() + 12, confBytes.begin() + 16);
    r.frame = r.loc;
    r.frame.insert(r.frame.end(), confBytes.begin(), confBytes.begin() + 16);
  }
  r.net.add(detectionOutputLayer(params(), loc, conf, kOut));
  r.net.add(sliceLayer(kOut, {tensor(10, 1, 1, 28 * kSlots)}).group(2));
  w.f32(table());
  r.weights = w.bytes();
  return r;
}

// The detection lines a run prints: from the header to the line before the counts.
std::string detectionLines(const std::string &out) {
  const size_t first = out.find("Target: number label");
  if (first == std::string::npos) return std::string();
  const size_t end = out.find(" #MMACs", first);
  return out.substr(first, end == std::string::npos ? std::string::npos : end - first);
}

class DetectionInputs : public ::testing::TestWithParam<DetRow> {};

TEST_P(DetectionInputs, ReadTheTensorsValues) {
  const DetRow &row = GetParam();
  const char *program = row.ref ? orvelBenchRefPath() : orvelBenchPath();
  const RowNet r = rowNetwork(row.source);

  BenchDir plainDir;
  std::vector<uint8_t> plainFrame = r.loc;
  plainFrame.insert(plainFrame.end(), r.conf.begin(), r.conf.end());
  const RunResult plain =
      runOneFrameIn(plainDir, program, flatNetwork().image(), plainFrame, ByteWriter().f32(table()).bytes());
  ASSERT_EQ(plain.exitCode, 0) << row << "\n" << plain.out << plain.err;
  const std::string want = detectionLines(plain.out);
  // The model finds several detections, so values read from elsewhere show.
  ASSERT_GE(countOccurrences(want, "\nTarget: "), 3u) << row << "\n" << plain.out;

  BenchDir dir;
  const RunResult run = runOneFrameIn(dir, program, r.net.image(), r.frame, r.weights);
  ASSERT_EQ(run.exitCode, 0) << row << "\n" << run.out << run.err;
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << row << "\n" << run.out;
  EXPECT_EQ(detectionLines(run.out), want) << row << "\n" << run.out;
  bool okPlain = false, ok = false;
  const std::vector<uint8_t> plainFile = plainDir.readFile("out.bin", &okPlain);
  const std::vector<uint8_t> file = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(okPlain && ok) << row;
  ASSERT_EQ(file.size(), static_cast<size_t>(28 * kSlots)) << row;
  EXPECT_EQ(file, plainFile) << row;
}

INSTANTIATE_TEST_SUITE_P(Rows, DetectionInputs,
                         ::testing::Values(DetRow{kConvOffsets, false}, DetRow{kConvOffsets, true},
                                           DetRow{kSplitOffsets, false}, DetRow{kSplitOffsets, true},
                                           DetRow{kSplitScores, false}, DetRow{kSplitScores, true}),
                         [](const ::testing::TestParamInfo<DetRow> &info) {
                           return std::string(sourceName(info.param.source)) + (info.param.ref ? "_ref" : "_bench");
                         });

}  // namespace
