// Crop and flatten end to end: small networks (a data layer, the layer, a reader in another group) run through
// orvel_bench, which must print the layer's PASSED verdict and no mismatch, and through orvel_bench_ref, which
// must write the same output file; the file is also checked against a plain copy written here.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

// One table row: inH/inW and outH/outW are lines and columns (so "100x70" means inW 100, inH 70),
// and elemType goes to both tensors' type.
struct Row {
  const char *name;
  int32_t type;  // kCrop or kFlatten
  int32_t n, inC, inH, inW;
  int32_t outC, outH, outW;
  int32_t offsetW, offsetH;  // crop only
  int32_t elemType;
};

// Prints a row as its name, kind and shapes; the test's failure messages use it.
std::ostream &operator<<(std::ostream &os, const Row &r) {
  return os << r.name << " (" << (r.type == kCrop ? "crop" : "flatten") << ", " << r.n << " x " << r.inC << " x "
            << r.inH << " x " << r.inW << " to " << r.outC << " x " << r.outH << " x " << r.outW << ")";
}

using Outcome = OneFrameRun;

Outcome runProgramOn(const char *program, const std::vector<uint8_t> &net, const std::vector<uint8_t> &frame) {
  return runOneFrame(program, net, frame);
}

class CropFlattenPrograms : public ::testing::TestWithParam<Row> {};

// Both programs get the same three-layer network and frame: data layer on tensor 0, the layer
// writing tensor 1, and a softmax reader of tensor 1 in group 2. orvel_bench's file is checked
// against a copy built here, then orvel_bench_ref's file against orvel_bench's.
TEST_P(CropFlattenPrograms, BothProgramsWriteThePlainResult) {
  const Row &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  Network net;
  const Tensor in = tensor(0, r.inC, r.inH, r.inW).type(r.elemType).images(r.n).setQ(5);
  const Tensor out = tensor(1, r.outC, r.outH, r.outW).type(r.elemType).images(r.n).setQ(5);
  net.add(dataLayer(in));
  Layer layer;
  layer.type = r.type;
  layer.input(in).output(out);
  // Only crop takes words: word 0 the input channel count, words 3 and 4 the column and line
  // offsets of the window.
  if (r.type == kCrop) layer.word(0, r.inC).word(3, r.offsetW).word(4, r.offsetH);
  net.add(layer);
  net.add(softmaxLayer(out, tensor(2, r.outC, r.outH, r.outW).images(r.n)).group(2));
  // One byte per input element over all images, so the plain copy can index the frame directly.
  const std::vector<uint8_t> frame = patternU8(static_cast<size_t>(r.n) * r.inC * r.inH * r.inW, 77u + r.inW);

  const Outcome accel = runProgramOn(orvelBenchPath(), net.image(), frame);
  ASSERT_EQ(accel.run.signal, 0) << r << "\n" << accel.run.out << accel.run.err;
  EXPECT_EQ(accel.run.exitCode, 0) << r << "\n" << accel.run.out;
  // The verdict, trailing space included, must appear exactly once, so a second run of the layer
  // would also fail.
  const std::string verdict = r.type == kCrop ? "ZARN_CropLayer, PASSED " : "ZARN_FlattenLayer, PASSED ";
  EXPECT_EQ(countOccurrences(accel.run.out, verdict), 1u) << r << "\n" << accel.run.out;
  EXPECT_EQ(countOccurrences(accel.run.out, "FAILED"), 0u) << r << "\n" << accel.run.out;
  EXPECT_EQ(countOccurrences(accel.run.out, "Failing at"), 0u) << r << "\n" << accel.run.out;
  ASSERT_TRUE(accel.written) << r << ": no output file\n" << accel.run.out;

  // The output file holds every image's valid region, image after image, channel by channel.
  std::vector<uint8_t> want;
  const size_t inPlane = static_cast<size_t>(r.inH) * r.inW;
  for (int32_t n = 0; n < r.n; n++) {
    const uint8_t *image = frame.data() + static_cast<size_t>(n) * r.inC * inPlane;
    for (int32_t c = 0; c < r.outC; c++) {
      for (int32_t y = 0; y < r.outH; y++) {
        for (int32_t x = 0; x < r.outW; x++) {
          if (r.type == kCrop) {
            want.push_back(image[c * inPlane + static_cast<size_t>(y + r.offsetH) * r.inW + x + r.offsetW]);
          } else {
            // Flatten keeps element order: e is the output element's index within its image, read
            // straight from the input image. Elements past the input count would be expected as 0;
            // the table's rows keep counts equal, e.g. 2x2x3 into 1x1x12.
            const size_t e = (static_cast<size_t>(c) * r.outH + y) * r.outW + x;
            want.push_back(e < inPlane * r.inC ? image[e] : 0);
          }
        }
      }
    }
  }
  // The sizes must match first, or the loop below could read past accel.out.
  ASSERT_EQ(accel.out.size(), want.size()) << r;
  for (size_t i = 0; i < want.size(); i++) {
    if (accel.out[i] != want[i]) {
      const size_t plane = static_cast<size_t>(r.outH) * r.outW;
      // Only the first differing byte is reported, decoded into image, channel, line and column of
      // the output.
      ADD_FAILURE() << r << ": image " << i / (plane * r.outC) << ", channel " << (i / plane) % r.outC << ", line "
                    << (i % plane) / r.outW << ", column "
                    << i % r.outW << ": orvel_bench wrote " << int(accel.out[i]) << ", expected " << int(want[i]);
      break;
    }
  }

  // The ref run's exit code and file flag are not checked here; a missing file shows up as bytes
  // unlike orvel_bench's.
  const Outcome ref = runProgramOn(orvelBenchRefPath(), net.image(), frame);
  ASSERT_EQ(ref.run.signal, 0) << r << "\n" << ref.run.out << ref.run.err;
  EXPECT_EQ(countOccurrences(ref.run.out, verdict), 1u) << r << "\n" << ref.run.out;
  EXPECT_EQ(ref.out, accel.out) << r << ": the two programs wrote other bytes";
}

const Row kRows[] = {
    {"crop 3 channels 100x70 to 64x64", kCrop, 1, 3, 70, 100, 3, 64, 64, 8, 2, 0},
    {"crop at the right bottom edge", kCrop, 1, 2, 20, 30, 2, 7, 9, 21, 13, 1},
    {"crop two images", kCrop, 2, 2, 12, 12, 2, 5, 6, 3, 4, 0},
    {"flatten 2 channels of 3x2", kFlatten, 1, 2, 2, 3, 1, 1, 12, 0, 0, 0},
    {"flatten two images", kFlatten, 2, 4, 5, 6, 1, 1, 120, 0, 0, 1},
    {"flatten into channels of one element", kFlatten, 1, 3, 3, 3, 27, 1, 1, 0, 0, 0},
};

// gtest test names allow only letters, digits and underscores, so every other character becomes
// '_'.
INSTANTIATE_TEST_SUITE_P(Rows, CropFlattenPrograms, ::testing::ValuesIn(kRows), [](const auto &info) {
  std::string n = info.param.name;
  for (char &ch : n)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  return n;
});

// A crop window past the input is refused by algInit with the crop's code.
TEST(CropFlattenRefusal, WindowPastTheInputIsRefused) {
  // Column offset 5 plus width 4 ends at 9, past the 8-column input; both refusal messages must
  // appear and no PASSED verdict.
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
