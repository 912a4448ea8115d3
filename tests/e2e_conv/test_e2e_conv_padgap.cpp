// End-to-end: a padded layer (convolution, pooling) reading a flatten's output, whose images (and channels)
// follow one another with no border between them. Where the padding would reach a neighbouring image's values,
// both programs refuse the layer in algInit with a line naming the layer, its padding and the gap, and the
// code's text (exit status 2, no verdict); where nothing lies past the input's only line, or the layer reads
// no padding, a convolution runs in both and writes the plain result computed here (zeros for every position
// past the edges).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"
#include "zarn_ts_conv_rows.h"

namespace {

using namespace zarn_ts;

struct PadGapRow {
  const char *name;
  int pool;              // 0: convolution (dense, 2 output channels, ReLU); 1: maximum pooling
  int prodC, prodH, prodW; // the data layer's planes, which the flatten packs into one line per image
  int images;
  int kW, kH, padW, padH;
  const char *refusal;   // "": runs; else the line algInit prints
  // Fields the plain convolution reads.
  int inC = 1, inH = 1, inW = 0, outC = 2, groups = 1, sW = 1, sH = 1, dW = 1, dH = 1, strideOffset = 0;
  int kernelType = 1, relu = 1, pooling = 0, poolType = 0, inSigned = 0;
};

std::ostream &operator<<(std::ostream &os, const PadGapRow &r) {
  return os << r.name << " (" << (r.pool ? "max pooling" : "convolution") << " after a flatten of " << r.prodC << "x"
            << r.prodH << "x" << r.prodW << ", " << r.images << " images, kernel " << r.kW << "x" << r.kH << ", pad "
            << r.padW << "," << r.padH << ")";
}

// The row with the convolution's input: one line of every element of an image.
PadGapRow complete(PadGapRow r) {
  r.inW = r.prodC * r.prodH * r.prodW;
  return r;
}

constexpr int kInQ = 4, kWeightsQ = 6, kOutQ = 3; // style 0: a shift of 7
constexpr int kFlattenId = 5;

int outWidth(const PadGapRow &r) { return r.pool ? r.inW : convOut(r.inW, r.padW, r.kW, r.dW, r.sW); }
int outHeight(const PadGapRow &r) { return r.pool ? r.inH : convOut(r.inH, r.padH, r.kH, r.dH, r.sH); }
int outChannels(const PadGapRow &r) { return r.pool ? r.inC : r.outC; }

struct PadGapData {
  std::vector<uint8_t> frame; // images x prodC x prodH x prodW, unsigned
  std::vector<int32_t> stored;
  std::vector<int16_t> bias;
  std::vector<uint8_t> want;  // images x outC x outH x outW
};

// The expected bytes of a convolution: every position past an edge of the image's line counts as 0; the sums
// are rounded half up by the shift and clamped to 0..255 (ReLU).
PadGapData makeData(const PadGapRow &r) {
  PadGapData d;
  const uint32_t seed = 0x9a17u + static_cast<uint32_t>(r.inW * 7 + r.images * 3 + r.padW + r.pool);
  d.frame = patternU8(static_cast<size_t>(r.images) * r.inW, seed, 1, 255);
  // A pooling after a flatten is a refused row here: it has no bytes to expect.
  if (r.pool) return d;
  for (int8_t v : patternS8(static_cast<size_t>(r.kW) * r.kH * r.inC * r.outC, seed + 1, -9, 9)) d.stored.push_back(v);
  d.bias = patternS16(static_cast<size_t>(r.outC), seed + 2, -300, 300);
  const int shift = kWeightsQ + kInQ - kOutQ;
  for (int n = 0; n < r.images; n++) {
    const std::vector<int64_t> sums =
        plainConvSums(r, n, d.frame, d.stored, [&](int o) { return int64_t{d.bias[o]}; }, 0);
    for (int64_t s : sums) {
      const int64_t v = (s + (int64_t{1} << (shift - 1))) >> shift;
      d.want.push_back(static_cast<uint8_t>(std::min<int64_t>(255, std::max<int64_t>(0, v))));
    }
  }
  return d;
}

// Data layer, flatten (data id 5, one line per image), the padded layer, and a reader in another group that
// makes the layer's output an output of the run.
std::vector<uint8_t> networkImage(const PadGapRow &r) {
  Network net;
  net.quantStyle = 0;
  const Tensor produced = tensor(0, r.prodC, r.prodH, r.prodW).type(0).setQ(kInQ).images(r.images);
  net.add(dataLayer(produced));
  Tensor in = tensor(kFlattenId, r.inC, r.inH, r.inW).type(0).setQ(kInQ).images(r.images);
  Layer flatten;
  flatten.type = kFlatten;
  flatten.input(produced).output(in);
  net.add(flatten);
  const Tensor out = tensor(1, outChannels(r), outHeight(r), outWidth(r)).type(0).setQ(kOutQ).images(r.images);
  if (r.pool) {
    Layer pool;
    pool.type = kPooling;
    pool.groupId = 1;
    pool.word(0, r.inC).word(1, 0).word(2, r.kW).word(3, r.kH).word(4, r.sW).word(5, r.sH);
    pool.word(6, r.padW).word(7, r.padH).word(8, kInQ).word(9, kInQ);
    pool.input(in).output(out);
    net.add(pool);
  } else {
    ConvParams cp = convParamsOfRow(r);
    cp.weightsQ = kWeightsQ;
    cp.inDataQ = kInQ;
    cp.outDataQ = kOutQ;
    Layer &conv = net.add(convLayer(cp, in, out));
    conv.weightsElemBits = 8;
  }
  net.add(softmaxLayer(out, tensor(2, outChannels(r), outHeight(r), outWidth(r)).images(r.images)).group(2));
  return net.image();
}

class PadGapAfterFlatten : public ::testing::TestWithParam<PadGapRow> {};

TEST_P(PadGapAfterFlatten, RefusedWherePaddingMeetsAnotherImageElsePlainResult) {
  const PadGapRow r = complete(GetParam());
  const PadGapData d = makeData(r);
  const std::vector<uint8_t> net = networkImage(r);
  const std::vector<uint8_t> weights = r.pool ? std::vector<uint8_t>{} : convWeightsFile(d.stored, d.bias, 1);
  const char *verdict = r.pool ? "ZARN_PoolingLayer,     PASSED " : "ZARN_ConvolutionLayer, PASSED ";
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "a program is not built";
    BenchDir dir;
    const RunResult run = runConvFiles(dir, net, weights, d.frame, program);
    ASSERT_EQ(run.signal, 0) << r << " " << program << "\n" << run.out << run.err;
    if (*r.refusal != '\0') {
      // A refused layer fails its test: exit status 2 once the list has run.
      EXPECT_EQ(run.exitCode, 2) << r << " " << program << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out, r.refusal), 1u) << r << " " << program << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out, "ZARN algInit returned with error -1122!"), 1u) << r << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out,
                                 "Layer error, invalid inputs or outputs (their number, data ids or dimensions)!"),
                1u)
          << r << " " << program << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out, "is undefined!!"), 0u) << r << " " << program << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out, "PASSED"), 0u) << r << " " << program << "\n" << run.out;
      continue;
    }
    EXPECT_EQ(run.exitCode, 0) << r << " " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "reads past its input"), 0u) << r << " " << program << "\n" << run.out;
    if (program == orvelBenchPath()) {
      EXPECT_EQ(countOccurrences(run.out, verdict), 1u) << r << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << "\n" << run.out;
    }
    bool ok = false;
    const std::vector<uint8_t> got = dir.readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << r << " " << program << ": no output file\n" << run.out;
    EXPECT_EQ(firstTensorDifference(got, d.want, outChannels(r), outHeight(r), outWidth(r)), "")
        << r << " " << program;
  }
}

// name, pool, prodC, prodH, prodW, images, kW, kH, padW, padH, refusal. A flatten of 40 values per image: its
// images lie 40 bytes apart, so image 0's last value is followed at once by image 1's first.
const PadGapRow kRows[] = {
    {"3x1 pad 1 two images", 0, 2, 4, 5, 2, 3, 1, 1, 0,
     "ZARN algInit: convolution layer 2: padding (1 column left, 1 right) reads past its "
     "input's images, which its producer (layer 1) writes 0 bytes apart; it needs 1 (input 0, data id 5)"},
    {"3x3 pad 1 two images", 0, 2, 4, 5, 2, 3, 3, 1, 1,
     "ZARN algInit: convolution layer 2: padding (1 column left, 1 right, 1 line above, 1 below) reads past its "
     "input's images, which its producer (layer 1) writes 0 bytes apart; it needs 49 (input 0, data id 5)"},
    {"3x1 pad 1 one image", 0, 2, 4, 5, 1, 3, 1, 1, 0, ""},
    {"3x3 pad 1 one image", 0, 2, 4, 5, 1, 3, 3, 1, 1, ""},
    {"3x1 pad 0 two images", 0, 2, 4, 5, 2, 3, 1, 0, 0, ""},
    {"5x1 pad 2 two images", 0, 2, 4, 5, 2, 5, 1, 2, 0,
     "ZARN algInit: convolution layer 2: padding (2 columns left, 2 right) reads past its input's images, which its "
     "producer (layer 1) writes 0 bytes apart; it needs 2 (input 0, data id 5)"},
    {"max 3x1 pad 1 two images", 1, 2, 4, 5, 2, 3, 1, 1, 0,
     "ZARN algInit: pooling layer 2: window (1 column left, 1 right) reads past its "
     "input's images, which its producer (layer 1) writes 0 bytes apart; it needs 1 (input 0, data id 5)"},
};

INSTANTIATE_TEST_SUITE_P(Rows, PadGapAfterFlatten, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return rowTestName(info.param); });

}  // namespace

namespace {

// One image of 40 values after a flatten whose buffer is an earlier flatten's (the bench plans with output-buffer
// reuse): that flatten's second image lies right after this one's only image, where the padding reads. Data
// layer (2 images of 2 x 4 x 5), flatten A (data id 5), a 1x1 convolution of both images (data id 6), flatten B
// of image 0 only (data id 7, sharing A's buffer), then the 3x1 convolution with padding 1.
TEST(PadGapAfterSharedFlatten, RefusedWherePaddingReadsAnotherOutputsValues) {
  Network net;
  net.quantStyle = 0;
  const Tensor produced = tensor(0, 2, 4, 5).type(0).setQ(kInQ).images(2);
  net.add(dataLayer(produced));
  const Tensor flatA = tensor(5, 1, 1, 40).type(0).setQ(kInQ).images(2);
  Layer a;
  a.type = kFlatten;
  a.input(produced).output(flatA);
  net.add(a);
  const Tensor mid = tensor(6, 1, 1, 40).type(0).setQ(kInQ).images(2);
  ConvParams one;
  one.inC = one.outC = 1;
  one.kernelType = 1;
  one.enableRelu = 1;
  one.weightsQ = kWeightsQ;
  one.inDataQ = kInQ;
  one.outDataQ = kInQ;
  net.add(convLayer(one, flatA, mid)).weightsElemBits = 8;
  Layer b;
  b.type = kFlatten;
  b.input(tensor(6, 1, 1, 40).type(0).setQ(kInQ)).output(tensor(7, 1, 1, 40).type(0).setQ(kInQ));
  net.add(b);
  ConvParams padded = one;
  padded.outC = 2;
  padded.kW = 3;
  padded.padW = 1;
  padded.outDataQ = kOutQ;
  const Tensor out = tensor(1, 2, 1, 40).type(0).setQ(kOutQ);
  net.add(convLayer(padded, tensor(7, 1, 1, 40).type(0).setQ(kInQ), out)).weightsElemBits = 8;
  net.add(softmaxLayer(out, tensor(2, 2, 1, 40)).group(2));

  std::vector<uint8_t> weights = convWeightsFile({64}, {0}, 1);
  const std::vector<uint8_t> second = convWeightsFile({1, 2, 3, -1, 2, 1}, {5, -5}, 1);
  weights.insert(weights.end(), second.begin(), second.end());
  const std::vector<uint8_t> frame = patternU8(2 * 40, 0x51u, 1, 255);
  const char *line = "ZARN algInit: convolution layer 4: padding (1 column left, 1 right) "
                     "reads past its input's last value, where its producer (layer 3) leaves 0 bytes in a buffer it "
                     "shares with another output; it needs 1 (input 0, data id 7)";
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "a program is not built";
    BenchDir dir;
    const RunResult run = runConvFiles(dir, net.image(), weights, frame, program);
    ASSERT_EQ(run.signal, 0) << program << "\n" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 2) << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, line), 1u) << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "ZARN algInit returned with error -1122!"), 1u) << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "is undefined!!"), 0u) << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "PASSED"), 0u) << program << "\n" << run.out;
  }
}

}  // namespace

namespace {

// A pooling reads its input within a 4-wide border that a flatten's output does not have. With one image no
// algInit rule sees another value in reach, and the pooling's call refuses the pitches when it runs: both
// programs then print the line and FAILED (exit status 1), never a PASSED for a layer that wrote nothing.
TEST(PoolingAfterFlatten, CallRefusedIsFailedInBothPrograms) {
  for (const int padW : {0, 1}) {
    PadGapRow r{"max 3x1 one image", 1, 2, 4, 5, 1, 3, 1, padW, 0, ""};
    r = complete(r);
    const std::vector<uint8_t> frame = patternU8(static_cast<size_t>(r.prodC * r.prodH * r.prodW), 0x33u, 1, 255);
    for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
      ASSERT_NE(std::string(program), "") << "a program is not built";
      BenchDir dir;
      const RunResult run = runConvFiles(dir, networkImage(r), {}, frame, program);
      ASSERT_EQ(run.signal, 0) << r << " " << program << "\n" << run.out << run.err;
      EXPECT_EQ(run.exitCode, 1) << r << " " << program << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out, "ZARN pooling layer: pitches "), 1u) << r << " " << program << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out, "ZARN_PoolingLayer,     FAILED!!!!!! "), 1u)
          << r << " " << program << "\n" << run.out;
      EXPECT_EQ(countOccurrences(run.out, "ZARN_PoolingLayer,     PASSED "), 0u) << r << " " << program << "\n" << run.out;
    }
  }
}

}  // namespace
