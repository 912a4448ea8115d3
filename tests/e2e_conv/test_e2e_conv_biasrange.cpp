// Convolution and deconvolution layers whose bias term takes the sums past the int32 range: style 10, an input
// of 3 channels of 4 x 8 bytes 255 at Q 24, so a bias b adds b x 2^16 (32767 gives 2,147,418,112 and -32768
// gives -2^31). Both programs keep such a sum saturated to the int32 range and print PASSED with the bytes the
// real value gives; a sum just inside the range runs as it is.
//
// The output ranges are the widest a record holds (0..2^31 - 1 unsigned, +-(2^31 - 1) signed), so the output
// shift is 31 - 8 = 23 unsigned and 31 - 7 = 24 signed, and orvel_bench_ref, which takes the range the frame
// shows, finds the same shift (its sums reach 2^30 and more). Every byte of these rows then saturates:
// - unsigned, a sum of 2^31 or more: its value v / 2^23 is 256 or more, byte 255;
// - signed, a sum of 2^31 or more: v / 2^24 >= 128, byte 127; a sum below -2^31: byte -128;
// - just inside: the sum 2,147,418,112 + p (p below 65,536) rounds v / 2^24 to 128, byte 127.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

enum class Kind { kDense, kSparse, kDepthwise, kDeconv };

struct BiasRangeRow {
  const char *name;
  Kind kind;
  int8_t weight;   // every stored weight
  int16_t bias;    // every bias
  bool unsignedOut;
  uint8_t want;    // every output byte
};

std::ostream &operator<<(std::ostream &os, const BiasRangeRow &r) {
  static const char *const kKinds[] = {"dense convolution", "sparse convolution", "depthwise convolution",
                                       "deconvolution"};
  return os << r.name << " (" << kKinds[static_cast<int>(r.kind)] << ", weight " << int(r.weight) << ", bias "
            << r.bias << ", " << (r.unsignedOut ? "unsigned" : "signed") << " output)";
}

constexpr int kC = 3, kH = 4, kW = 8;

class BiasRange : public ::testing::TestWithParam<BiasRangeRow> {};

TEST_P(BiasRange, SumsPastTheInt32RangeSaturateInBothPrograms) {
  const BiasRangeRow &r = GetParam();
  const bool deconv = r.kind == Kind::kDeconv;
  Network net;
  net.quantStyle = 10;
  net.weightsElemSize = 1;
  Tensor in = tensor(0, kC, kH, kW).type(0).setQ(24);
  net.add(dataLayer(in));
  ConvParams cp;
  cp.inC = kC;
  int outC = 1, outH = kH, outW = kW;
  if (r.kind == Kind::kDense || r.kind == Kind::kSparse) {
    // 1 x 1, 3 channels to 1: every sum is b x 2^16 + 3 x 255 x w.
    cp.outC = 1;
    cp.kernelType = r.kind == Kind::kSparse ? 0 : 1;
  } else if (r.kind == Kind::kDepthwise) {
    // 3 x 3 per channel, padded: 4 to 9 taps, each 255 x w.
    cp.outC = cp.groups = outC = kC;
    cp.kW = cp.kH = 3;
    cp.padW = cp.padH = 1;
  } else {
    // 4 x 4, stride 2, pad 1, per channel: 1 to 4 taps, each 255 x w; the output doubles.
    cp.outC = cp.groups = outC = kC;
    cp.kW = cp.kH = 4;
    cp.strideW = cp.strideH = 2;
    cp.padW = cp.padH = 1;
    outH = 2 * kH;
    outW = 2 * kW;
  }
  cp.enableRelu = !deconv && r.unsignedOut ? 1 : 0;
  Tensor out = tensor(1, outC, outH, outW).type(r.unsignedOut ? 0 : 1);
  if (r.unsignedOut) {
    out.range(0, INT32_MAX);
  } else {
    out.range(-INT32_MAX, INT32_MAX);
  }
  net.add(deconv ? deconvLayer(cp, in, out) : convLayer(cp, in, out));
  net.add(softmaxLayer(out, tensor(2, outC, outH, outW)).group(2));

  ByteWriter w;
  for (size_t k = 0; k < cp.weightCount(); k++) w.u8(static_cast<uint8_t>(r.weight));
  w.s16(std::vector<int16_t>(static_cast<size_t>(outC), r.bias));
  const std::vector<uint8_t> weights = w.bytes();
  const std::vector<uint8_t> frame(static_cast<size_t>(kC) * kH * kW, 255);
  const char *verdict = deconv ? "ZARN_Deconv2DLayer," : "ZARN_ConvolutionLayer,";
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    BenchDir dir;
    const RunResult run = runOneFrameIn(dir, program, net.image(), frame, weights);
    ASSERT_EQ(run.signal, 0) << r << " " << program << "\n" << run.out << run.err;
    EXPECT_EQ(run.exitCode, 0) << r << " " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << " " << program << "\n" << run.out;
    EXPECT_NE(run.out.find(verdict), std::string::npos) << r << " " << program << "\n" << run.out;
    EXPECT_NE(run.out.find("PASSED"), std::string::npos) << r << " " << program << "\n" << run.out;
    bool ok = false;
    const std::vector<uint8_t> got = dir.readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << r << " " << program << ": no output file\n" << run.out;
    const std::vector<uint8_t> want(static_cast<size_t>(outC) * outH * outW, r.want);
    EXPECT_EQ(firstTensorDifference(got, want, outC, outH, outW), "") << r << " " << program;
  }
}

// Sums with weight 127: 1 x 1, 3 x 255 x 127 = 97,155; depthwise and deconvolution, 32,385 a tap.
const BiasRangeRow kRows[] = {
    {"unsigned output, sums past 2^31", Kind::kDense, 127, 32767, true, 255},
    {"signed output, sums past 2^31", Kind::kDense, 127, 32767, false, 127},
    {"signed output, sums below -2^31", Kind::kDense, -127, -32768, false, 0x80},
    // 2,147,418,112 + 3 x 255 x 85 = 2,147,483,137 fits.
    {"signed output, sums just inside", Kind::kDense, 85, 32767, false, 127},
    {"sparse, unsigned output, sums past 2^31", Kind::kSparse, 127, 32767, true, 255},
    {"sparse, signed output, sums below -2^31", Kind::kSparse, -127, -32768, false, 0x80},
    {"depthwise, unsigned output, sums past 2^31", Kind::kDepthwise, 127, 32767, true, 255},
    {"depthwise, signed output, sums past 2^31", Kind::kDepthwise, 127, 32767, false, 127},
    {"depthwise, signed output, sums below -2^31", Kind::kDepthwise, -127, -32768, false, 0x80},
    {"deconvolution, unsigned output, sums past 2^31", Kind::kDeconv, 127, 32767, true, 255},
    {"deconvolution, signed output, sums past 2^31", Kind::kDeconv, 127, 32767, false, 127},
    {"deconvolution, signed output, sums below -2^31", Kind::kDeconv, -127, -32768, false, 0x80},
    // At most 4 taps: 2,147,418,112 + 4 x 255 x 64 = 2,147,483,392 fits.
    {"deconvolution, signed output, sums just inside", Kind::kDeconv, 64, 32767, false, 127},
};

std::string rowName(const ::testing::TestParamInfo<BiasRangeRow> &info) {
  std::string s = info.param.name;
  for (char &c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return s;
}

INSTANTIATE_TEST_SUITE_P(Rows, BiasRange, ::testing::ValuesIn(kRows), rowName);

}  // namespace
