// Crop and flatten end to end: small networks (a data layer, the layer, a slice handing each image of its output
// to another group) run through orvel_bench, which must print the layer's PASSED verdict and no mismatch, and
// through orvel_bench_ref; both output files, every image of them, are checked against a plain copy written
// here. The data layer may write more channels than the layer's input record reads: image n then starts n of
// the producer's images in.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

struct Row {
  const char *name;
  int32_t type;  // kCrop or kFlatten
  int32_t n, inC, inH, inW;
  int32_t outC, outH, outW;
  int32_t offsetW, offsetH;  // crop only
  int32_t elemType;
  int32_t style = 0;
  int32_t producerC = 0;  // channels the data layer writes (0: inC)
};

std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << r.name << " (" << (r.type == kCrop ? "crop" : "flatten") << ", " << r.n << " x " << r.inC << " x "
            << r.inH << " x " << r.inW << " to " << r.outC << " x " << r.outH << " x " << r.outW << ")";
}

using Outcome = OneFrameRun;

Outcome runProgramOn(const char *program, const std::vector<uint8_t> &net, const std::vector<uint8_t> &frame) {
  return runOneFrame(program, net, frame);
}

// The plain result: every image's valid output elements, channel by channel, read from the packed frame.
std::vector<uint8_t> plainResult(const Row &r, const std::vector<uint8_t> &frame) {
  const int32_t producerC = r.producerC > 0 ? r.producerC : r.inC;
  const size_t inPlane = static_cast<size_t>(r.inH) * r.inW;
  std::vector<uint8_t> want;
  for (int32_t n = 0; n < r.n; n++) {
    const uint8_t *image = frame.data() + static_cast<size_t>(n) * producerC * inPlane;
    for (int32_t c = 0; c < r.outC; c++) {
      for (int32_t y = 0; y < r.outH; y++) {
        for (int32_t x = 0; x < r.outW; x++) {
          if (r.type == kCrop) {
            want.push_back(c < r.inC ? image[c * inPlane + static_cast<size_t>(y + r.offsetH) * r.inW + x + r.offsetW]
                                     : 0);
          } else {
            const size_t e = (static_cast<size_t>(c) * r.outH + y) * r.outW + x;
            want.push_back(e < inPlane * r.inC ? image[e] : 0);
          }
        }
      }
    }
  }
  return want;
}

// The layer's output goes to the caller one image at a time: a slice of group 1 cuts it into its images, each
// read by a layer of group 2, so the output file holds image 0, then image 1, and so on. A single image is read
// by group 2 directly. A slice hands over only padded planes: a flatten's output first goes through a crop that
// keeps every element (checked by the crop rows).
void handImagesOver(Network &net, Tensor out) {
  if (out.n == 1) {
    net.add(sliceLayer(out, {tensor(20, out.c, out.h, out.w)}).group(2));
    return;
  }
  if (net.layers.back().type == kFlatten) {
    Tensor padded = out;
    padded.dataId = 30;
    Layer copy;
    copy.type = kCrop;
    copy.input(out).output(padded).word(0, out.c);
    net.add(copy);
    out = padded;
  }
  std::vector<Tensor> images;
  for (int32_t n = 0; n < out.n; n++) images.push_back(tensor(10 + n, out.c, out.h, out.w).type(out.elemType));
  net.add(sliceLayer(out, images));
  for (int32_t n = 0; n < out.n; n++) net.add(sliceLayer(images[n], {tensor(20 + n, out.c, out.h, out.w)}).group(2));
}

class CropFlattenPrograms : public ::testing::TestWithParam<Row> {};

TEST_P(CropFlattenPrograms, BothProgramsWriteThePlainResult) {
  const Row &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  Network net;
  net.quantStyle = r.style;
  const int32_t producerC = r.producerC > 0 ? r.producerC : r.inC;
  const Tensor produced = tensor(0, producerC, r.inH, r.inW).type(r.elemType).images(r.n).setQ(5);
  const Tensor in = tensor(0, r.inC, r.inH, r.inW).type(r.elemType).images(r.n).setQ(5);
  const Tensor out = tensor(1, r.outC, r.outH, r.outW).type(r.elemType).images(r.n).setQ(5);
  net.add(dataLayer(produced));
  Layer layer;
  layer.type = r.type;
  layer.input(in).output(out);
  if (r.type == kCrop) layer.word(0, r.inC).word(3, r.offsetW).word(4, r.offsetH);
  net.add(layer);
  handImagesOver(net, out);
  const std::vector<uint8_t> frame = patternU8(produced.validBytes(), 77u + r.inW);
  const std::vector<uint8_t> want = plainResult(r, frame);
  const std::string verdict = r.type == kCrop ? "ZARN_CropLayer, PASSED " : "ZARN_FlattenLayer, PASSED ";

  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    const Outcome o = runProgramOn(program, net.image(), frame);
    ASSERT_EQ(o.run.signal, 0) << r << ", " << program << "\n" << o.run.out << o.run.err;
    EXPECT_EQ(o.run.exitCode, 0) << r << ", " << program << "\n" << o.run.out;
    EXPECT_EQ(countOccurrences(o.run.out, verdict), 1u) << r << ", " << program << "\n" << o.run.out;
    EXPECT_EQ(countOccurrences(o.run.out, "FAILED"), 0u) << r << ", " << program << "\n" << o.run.out;
    EXPECT_EQ(countOccurrences(o.run.out, "Failing at"), 0u) << r << ", " << program << "\n" << o.run.out;
    ASSERT_TRUE(o.written) << r << ", " << program << ": no output file\n" << o.run.out;
    EXPECT_EQ(firstTensorDifference(o.out, want, r.outC, r.outH, r.outW), "") << r << ", " << program;
  }
}

const Row kRows[] = {
    {"crop 3 channels 100x70 to 64x64", kCrop, 1, 3, 70, 100, 3, 64, 64, 8, 2, 0},
    {"crop at the right bottom edge", kCrop, 1, 2, 20, 30, 2, 7, 9, 21, 13, 1},
    {"crop two images", kCrop, 2, 2, 12, 12, 2, 5, 6, 3, 4, 0},
    {"crop into more channels style 1", kCrop, 2, 2, 9, 11, 3, 5, 6, 1, 2, 1, 1},
    {"crop two images of a wider producer", kCrop, 2, 2, 12, 12, 2, 5, 6, 3, 4, 0, 0, 3},
    {"crop two images of a wider producer style 10", kCrop, 2, 1, 40, 37, 2, 33, 35, 2, 5, 1, 10, 4},
    {"flatten 2 channels of 3x2", kFlatten, 1, 2, 2, 3, 1, 1, 12, 0, 0, 0},
    {"flatten two images", kFlatten, 2, 4, 5, 6, 1, 1, 120, 0, 0, 1},
    {"flatten into channels of one element", kFlatten, 1, 3, 3, 3, 27, 1, 1, 0, 0, 0},
    {"flatten two images style 1", kFlatten, 2, 3, 4, 5, 1, 1, 60, 0, 0, 0, 1},
    {"flatten two images of a wider producer", kFlatten, 2, 2, 3, 4, 1, 1, 24, 0, 0, 0, 0, 5},
    {"flatten two images of a wider producer style 10", kFlatten, 2, 1, 6, 7, 42, 1, 1, 0, 0, 1, 10, 2},
    // Outputs wider than 32,767 columns.
    {"flatten of 49152 values", kFlatten, 1, 3, 128, 128, 1, 1, 49152, 0, 0, 0},
    {"flatten of 49152 values style 1", kFlatten, 1, 3, 128, 128, 1, 1, 49152, 0, 0, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Rows, CropFlattenPrograms, ::testing::ValuesIn(kRows), [](const auto &info) {
  std::string n = info.param.name;
  for (char &ch : n)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  return n;
});

// A crop window past the input is refused by algInit with the crop's code.
TEST(CropFlattenRefusal, WindowPastTheInputIsRefused) {
  Network net;
  const Tensor in = tensor(0, 1, 8, 8);
  const Tensor out = tensor(1, 1, 4, 4);
  net.add(dataLayer(in));
  Layer layer;
  layer.type = kCrop;
  layer.input(in).output(out).word(0, 1).word(3, 5).word(4, 0);
  net.add(layer);
  net.add(softmaxLayer(out, tensor(2, 1, 4, 4)).group(2));
  const Outcome o = runProgramOn(orvelBenchPath(), net.image(), patternU8(64, 3));
  EXPECT_NE(countOccurrences(o.run.out, "window of width 4 at column 5 runs past the input width 8"), 0u) << o.run.out;
  EXPECT_NE(countOccurrences(o.run.out, "Crop layer error, invalid ooffset width!"), 0u) << o.run.out;
  EXPECT_EQ(countOccurrences(o.run.out, "ZARN_CropLayer, PASSED"), 0u) << o.run.out;
}

}  // namespace
