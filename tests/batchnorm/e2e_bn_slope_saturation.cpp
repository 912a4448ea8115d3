// Batch normalisation whose slope takes a sum past the 32-bit accumulator, through both programs: a data layer
// feeds one style-10 batch-normalisation layer with a signed output and the slope on. Each output byte is read
// back through the Q the program writes and compared with the layer computed in double precision on the real
// values (input x / 2^inQ, scale as is, bias / 2^8, slope factor slope x 256 / divisor / 256). Where the real
// value lies at or beyond the byte range the byte must be the bound itself; elsewhere within one output step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

// Words of the batch-normalisation record.
enum { kNumChannels = 8, kEnableRelu = 14, kSlopeDivisor = 22, kEnableSlope = 24 };

struct SatRow {
  const char *name;
  int c, h, w;
  int images;
  int inQ;
  int inSigned;
  std::vector<int> scales;   // per channel, signed bytes
  std::vector<int> biases;   // per channel, int16
  std::vector<int> slopes;   // per channel, signed bytes
  int slopeDivisor;
  int firstByte;             // input byte i of the frame is firstByte + i (mod 256)
  int bound;                 // the byte every element must hold (-128 or 127), or 0: the bound where reached
};

std::ostream &operator<<(std::ostream &os, const SatRow &r) {
  return os << r.name << " (" << r.images << " x " << r.c << " x " << r.h << " x " << r.w << ", input Q " << r.inQ
            << ", " << (r.inSigned ? "signed" : "unsigned") << " input, slope divisor " << r.slopeDivisor << ")";
}

std::vector<uint8_t> inputOf(const SatRow &r) {
  std::vector<uint8_t> in(static_cast<size_t>(r.images) * r.c * r.h * r.w);
  for (size_t i = 0; i < in.size(); i++) in[i] = static_cast<uint8_t>(r.firstByte + static_cast<int>(i));
  return in;
}

// The real value of element i of image n, channel c.
double realValue(const SatRow &r, const std::vector<uint8_t> &in, int n, int c, int i) {
  const uint8_t raw = in[(static_cast<size_t>(n) * r.c + c) * r.h * r.w + i];
  const double x = std::ldexp(r.inSigned ? static_cast<int8_t>(raw) : raw, -r.inQ);
  double v = x * r.scales[c] + r.biases[c] / 256.0;
  if (v <= 0) {
    // The slope factor in units of 1/256, truncated toward zero as the layer takes it.
    v *= std::trunc(r.slopes[c] * 256.0 / r.slopeDivisor) / 256.0;
  }
  return v;
}

Network makeNet(const SatRow &r) {
  Network net;
  net.quantStyle = 10;
  net.weightsElemSize = 1;
  net.slopeElemSize = 1;
  Tensor in = tensor(0, r.c, r.h, r.w).images(r.images).type(r.inSigned);
  in.q = r.inQ;
  net.add(dataLayer(in));
  Tensor out = tensor(1, r.c, r.h, r.w).images(r.images).type(1);
  // The widest stored range: orvel_bench requantises every plane with it.
  out.range(INT32_MIN + 1, INT32_MAX);
  Layer bn;
  bn.type = kBatchNorm;
  bn.input(in).output(out);
  bn.word(kNumChannels, r.c).word(kEnableRelu, 0).word(kEnableSlope, 1).word(kSlopeDivisor, r.slopeDivisor);
  net.add(bn);
  // A reader in another group makes the output a buffer of the run; a slice hands each image to a tensor.
  if (r.images > 1) {
    addImageSplit(net, out, 20);
  } else {
    net.add(softmaxLayer(out, tensor(2, r.c, r.h, r.w).images(r.images)).group(2));
  }
  return net;
}

std::vector<uint8_t> makeWeights(const SatRow &r) {
  ByteWriter w;
  for (int s : r.scales) w.u8(static_cast<uint8_t>(s));
  for (int b : r.biases) w.s16(static_cast<int16_t>(b));
  for (int s : r.slopes) w.u8(static_cast<uint8_t>(s));
  return w.bytes();
}

class BnSlopeSaturates : public ::testing::TestWithParam<SatRow> {};

TEST_P(BnSlopeSaturates, BothProgramsWriteTheBoundWhereTheRealValuePassesIt) {
  const SatRow &r = GetParam();
  const std::vector<uint8_t> input = inputOf(r);
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    BenchDir dir;
    const RunResult run = runOneFrameIn(dir, program, makeNet(r).image(), input, makeWeights(r), "writeQ = 1\n");
    EXPECT_EQ(run.exitCode, 0) << r << ", " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "ZARN_BatchNormLayer  , PASSED "), 1u)
        << r << ", " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << ", " << program << "\n" << run.out;
    bool ok = false;
    const size_t image = static_cast<size_t>(r.c) * r.h * r.w;
    const std::vector<OutputFrame> frames =
        splitOutputFile(dir.readFile("out.bin", &ok), std::vector<size_t>(static_cast<size_t>(r.images), image), true);
    ASSERT_TRUE(ok && frames.size() == 1 && frames[0].tensors.size() == static_cast<size_t>(r.images))
        << r << ", " << program << "\n" << run.out;
    int checked = 0;
    for (int n = 0; n < r.images; n++) {
      const int32_t q = frames[0].q[static_cast<size_t>(n)];
      for (int c = 0; c < r.c; c++) {
        for (int i = 0; i < r.h * r.w; i++) {
          const double want = std::ldexp(realValue(r, input, n, c, i), q);  // in output steps
          const std::vector<uint8_t> &bytes = frames[0].tensors[static_cast<size_t>(n)];
          const int got = static_cast<int8_t>(bytes[static_cast<size_t>(c) * r.h * r.w + i]);
          const std::string where = std::string(program) + " image " + std::to_string(n) + " channel " +
                                    std::to_string(c) + " line " + std::to_string(i / r.w) + " column " +
                                    std::to_string(i % r.w) + ", output Q " + std::to_string(q);
          if (want <= -128.0 || want >= 127.0) {
            EXPECT_EQ(got, want <= -128.0 ? -128 : 127) << r << ": " << where << ", real value x 2^Q " << want;
          } else {
            EXPECT_LE(std::fabs(got - want), 1.0) << r << ": " << where << ", got " << got;
          }
          if (r.bound != 0) {
            EXPECT_EQ(got, r.bound) << r << ": " << where;
          }
          checked++;
        }
      }
    }
    EXPECT_EQ(checked, r.images * r.c * r.h * r.w) << r;
  }
}

const SatRow kRows[] = {
    // name, c, h, w, images, inQ, signed, scales, biases, slopes, divisor, first byte, bound
    // Bias term -16384 x 2^16 = -2^30; the slope 4 takes every sum near -2^32 (real value about -256).
    {"slope 4 past the bottom", 1, 2, 8, 1, 24, 0, {1}, {-16384}, {4}, 1, 0, -128},
    // The slope -4 takes them near +2^32 (real value about +256).
    {"slope -4 past the top", 1, 2, 8, 1, 24, 0, {1}, {-16384}, {-4}, 1, 0, 127},
    // Both bounds, one channel each, in both images (signed input around 0).
    {"both bounds two images", 2, 2, 8, 2, 24, 1, {1, 1}, {-16384, -16384}, {4, -4}, 1, 120, 0},
    // Bias term -2^29 and slope 4: sums from -2^29 + 0 fit (x 4 = -2^31 exactly), those below pass.
    {"slope 4 at the edge", 1, 2, 16, 1, 23, 1, {1}, {-16384}, {4}, 1, 248, -128},
    // Slope 9 over divisor 2 (factor 1152, 4.5): channel 0's sums, -29127 x 2^14 - 127 x, straddle
    // -2^31 / 4.5, so some pass and some fit; channel 1's stay well inside (real values about +158).
    {"slope 9 over 2, some pass", 2, 3, 8, 2, 22, 1, {-127, 5}, {-29127, -9000}, {9, -9}, 2, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, BnSlopeSaturates, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<SatRow> &info) {
                           std::string n = info.param.name;
                           for (char &ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
