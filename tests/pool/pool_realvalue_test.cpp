// Average and global pooling read as real values: each row pools a pattern through the accelerator path
// (orvel_bench's process, every image requantised with the range held on entry, here the range of the whole
// call) and the reference build's process (each image with its own observed range), then reads the output
// through the Q the layer reports: v / 2^Q in quantisation styles 0 and 10, v x 255 / Q in style 1. The result
// must lie within `allowedSteps` output steps of the average computed in double precision on the inputs' real
// values. The accelerator path must pass its own comparison, and with one image both processes must write the
// same bytes. Style-10 rows and style-0 global rows (the exact multiplier of style 10) allow one step; style-0
// windowed rows and style-1 rows carry the figure their truncated 4096 / area multiplier gives (their bytes are
// kept as they are).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_pool_process.h"
#include "zarn_pool_process_refonly.h"
#include "zarn_pool_setup.h"
#include "zarn_ts_layer_harness.h"

namespace {

using zarn_ts::HTensor;
using zarn_ts::LayerHarness;

struct RealRow {
  const char *name;
  int32_t style;                    // 0, 1 or 10
  int32_t kW, kH, sW, sH, pad;      // kW = kH = 0: global
  int32_t images, C, H, W;
  int32_t isSigned;
  int32_t inQ;                      // fraction bits (styles 0, 10) or scale (style 1)
  double allowedSteps;
};

std::ostream &operator<<(std::ostream &os, const RealRow &r) {
  os << r.name << " (style " << r.style << ", ";
  if (r.kW == 0) {
    os << "global";
  } else {
    os << "kernel " << r.kW << "x" << r.kH << " stride " << r.sW << "," << r.sH << " pad " << r.pad;
  }
  return os << ", " << r.images << "x" << r.C << "x" << r.H << "x" << r.W << (r.isSigned ? " signed" : " unsigned")
            << ", input Q " << r.inQ << ")";
}

bool global(const RealRow &r) { return r.kW == 0; }
int32_t outRows(const RealRow &r) { return global(r) ? 1 : (r.H + r.sH - 1) / r.sH; }
int32_t outCols(const RealRow &r) { return global(r) ? 1 : (r.W + r.sW - 1) / r.sW; }
int32_t area(const RealRow &r) { return global(r) ? r.H * r.W : r.kW * r.kH; }

// Real value of one input step, and of one output step for an output Q.
double stepOf(int32_t style, int32_t q) { return style == 1 ? 255.0 / q : std::ldexp(1.0, -q); }

class PoolRealValue : public ::testing::TestWithParam<RealRow> {
protected:
  // The harness with the layer, its input filled with a pattern (the border read by padded windows holds 0).
  void build(LayerHarness &h, const RealRow &r) {
    h.createParams()->network.quantStyle = r.style;
    h.addInput(HTensor{r.images, r.C, r.H, r.W, r.isSigned, r.inQ});
    if (global(r)) {
      h.setOutput(HTensor{r.images, 1, 1, r.C, r.isSigned, 0});
    } else {
      h.setOutput(HTensor{r.images, r.C, outRows(r), outCols(r), r.isSigned, 0});
    }
    int32_t *w = h.words();
    w[0] = r.C;
    w[1] = 1;
    w[2] = r.kW;
    w[3] = r.kH;
    w[4] = r.sW;
    w[5] = r.sH;
    w[6] = r.pad;
    w[7] = r.pad;
    w[8] = r.inQ;
    w[9] = r.inQ;
    uint32_t seed = 0x2545F491u + static_cast<uint32_t>(r.C * 7 + r.H * 131 + r.kW);
    for (int32_t n = 0; n < r.images; n++)
      for (int32_t c = 0; c < r.C; c++)
        for (int32_t y = -LayerHarness::kBorder; y < r.H + LayerHarness::kBorder; y++)
          for (int32_t x = -LayerHarness::kBorder; x < r.W + LayerHarness::kBorder; x++) {
            seed = seed * 1664525u + 1013904223u;
            const bool valid = y >= 0 && y < r.H && x >= 0 && x < r.W;
            h.at(0, n, c, y, x) = valid ? static_cast<uint8_t>(seed >> 24) : 0;
          }
  }

  static int32_t value(const RealRow &r, uint8_t b) { return r.isSigned ? static_cast<int8_t>(b) : b; }

  // Window (or plane) sums of every output of image n, in output order.
  static std::vector<int64_t> sums(LayerHarness &h, const RealRow &r, int32_t n) {
    std::vector<int64_t> s;
    for (int32_t c = 0; c < r.C; c++)
      for (int32_t oy = 0; oy < outRows(r); oy++)
        for (int32_t ox = 0; ox < outCols(r); ox++) {
          int64_t sum = 0;
          const int32_t wh = global(r) ? r.H : r.kH, ww = global(r) ? r.W : r.kW;
          for (int32_t ky = 0; ky < wh; ky++)
            for (int32_t kx = 0; kx < ww; kx++) {
              const int32_t y = global(r) ? ky : oy * r.sH + ky - r.pad;
              const int32_t x = global(r) ? kx : ox * r.sW + kx - r.pad;
              sum += value(r, h.at(0, n, c, y, x));
            }
          s.push_back(sum);
        }
    return s;
  }

  static size_t outAt(const LayerHarness &h, const RealRow &r, int32_t n, size_t k) {
    if (global(r)) {
      return h.outOffset(n, 0, 0, 0) + k;  // image n's channels side by side on its first valid line
    }
    const size_t plane = static_cast<size_t>(outRows(r)) * outCols(r);
    const int32_t c = static_cast<int32_t>(k / plane);
    return h.outOffset(n, c, static_cast<int32_t>(k % plane / outCols(r)), static_cast<int32_t>(k % outCols(r)));
  }

  // Largest distance, in output steps, between the output read through outQ and the exact average.
  static double worstSteps(const LayerHarness &h, const RealRow &r, int32_t outQ, const std::vector<uint8_t> &area_,
                           int32_t images, std::vector<std::vector<int64_t>> &allSums, std::string *where) {
    double worst = 0.0;
    const double inStep = stepOf(r.style, r.inQ), outStep = stepOf(r.style, outQ);
    for (int32_t n = 0; n < images; n++) {
      for (size_t k = 0; k < allSums[n].size(); k++) {
        const double exact = static_cast<double>(allSums[n][k]) / area(r) * inStep;
        const int32_t got = value(r, area_[LayerHarness::kGuard + outAt(h, r, n, k)]);
        const double steps = std::fabs(got * outStep - exact) / outStep;
        if (steps > worst) {
          worst = steps;
          char text[160];
          std::snprintf(text, sizeof(text), "image %d output %zu: %d x %.9g, exact %.9g", n, k, got, outStep, exact);
          *where = text;
        }
      }
    }
    return worst;
  }
};

TEST_P(PoolRealValue, OutputReadThroughItsQIsTheAverage) {
  const RealRow &r = GetParam();
  LayerHarness h(ZARN_PoolingLayer);
  build(h, r);
  std::vector<std::vector<int64_t>> allSums;
  for (int32_t n = 0; n < r.images; n++) allSums.push_back(sums(h, r, n));

  // The range held on entry covers the 32-bit values of every image (sums times the layer's multiplier).
  int64_t multiplier = 4096 / area(r);
  if (r.style == 10) {
    int32_t bits = 0;
    multiplier = ZARN_poolingPow2Multiplier(area(r), &bits);
  }
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const auto &s : allSums)
    for (int64_t v : s) {
      lo = std::min(lo, v * multiplier);
      hi = std::max(hi, v * multiplier);
    }

  // orvel_bench's process.
  h.prepare();
  h.layer()->outData[0].minVal = static_cast<int32_t>(lo);
  h.layer()->outData[0].maxVal = static_cast<int32_t>(hi);
  zarnLayerContext_t ctx;
  std::memset(&ctx, 0, sizeof(ctx));
  testing::internal::CaptureStdout();
  const int32_t verdict = ZARN_poolingProcess(h.obj(), &ctx, h.layer(), h.inPtrs(), h.outPtrs(), h.scratch());
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(verdict, 1) << r << "\n" << printed;
  EXPECT_NE(printed.find("PASSED"), std::string::npos) << r << "\n" << printed;
  EXPECT_TRUE(h.guardsIntact()) << r;
  const std::vector<uint8_t> accel = h.area();
  // The Q the layer reports: the printed one in the dynamic styles, the input's in style 0.
  const int32_t accelQ = r.style == 0 ? r.inQ : h.layer()->outData[0].dataQ;
  if (r.style != 0) {
    char line[40];
    std::snprintf(line, sizeof(line), " Out Q : %8d , ", accelQ);
    EXPECT_NE(printed.find(line), std::string::npos) << r << ": the printed Q is not " << accelQ << "\n" << printed;
  }
  if (r.style == 10) {
    EXPECT_GE(accelQ, -128) << r;
    EXPECT_LE(accelQ, 127) << r;
  }
  std::string where;
  const double accelSteps = worstSteps(h, r, accelQ, accel, r.images, allSums, &where);
  std::printf("[ real value ] pooling %s, style %d, %d image(s), orvel_bench: Q %d, largest error %.3f steps\n",
              global(r) ? "global" : "windowed", r.style, r.images, accelQ, accelSteps);
  EXPECT_LE(accelSteps, r.allowedSteps) << r << ": orvel_bench, output Q " << accelQ << ", " << where;
  if (r.images != 1) return;

  // The reference build, each image with its own observed range: the same range here, so the same bytes.
  testing::internal::CaptureStdout();
  h.run(ZARN_poolingProcessRef);
  const std::string refPrinted = testing::internal::GetCapturedStdout();
  EXPECT_NE(refPrinted.find("PASSED"), std::string::npos) << r << "\n" << refPrinted;
  const int32_t refQ = r.style == 0 ? r.inQ : h.layer()->outData[0].dataQ;
  EXPECT_EQ(refQ, accelQ) << r;
  EXPECT_EQ(h.area(), accel) << r << ": orvel_bench_ref writes other bytes";
  const double refSteps = worstSteps(h, r, refQ, h.area(), 1, allSums, &where);
  EXPECT_LE(refSteps, r.allowedSteps) << r << ": orvel_bench_ref, output Q " << refQ << ", " << where;
}

// The style-0 windowed and style-1 rows allow the figures measured on their patterns (rounded up to 0.1 step): their
// truncated 4096 / area multiplier reads up to (1 - area x floor(4096 / area) / 4096) x the value low (0.5 %
// for a 5 x 5 window, 2.3 % for 10 x 10 values: 6 steps at the top of the range), and style 1 adds the
// rounding of its integer Q.
const RealRow kRows[] = {
    {"window 3x3 stride 1 unsigned", 10, 3, 3, 1, 1, 1, 1, 3, 13, 21, 0, 8, 1.0},
    {"window 2x2 stride 2 signed", 10, 2, 2, 2, 2, 0, 2, 2, 16, 18, 1, 5, 1.0},
    {"window 5x5 stride 2 two images", 10, 5, 5, 2, 2, 2, 2, 2, 12, 17, 0, 0, 1.0},
    {"window 7x7 negative Q", 10, 7, 7, 1, 1, 3, 1, 2, 9, 11, 1, -4, 1.0},
    {"window 9x9 stride 4 down", 10, 9, 9, 2, 4, 4, 2, 1, 17, 16, 0, 11, 1.0},
    {"global 10x10 unsigned", 10, 0, 0, 0, 0, 0, 1, 5, 10, 10, 0, 7, 1.0},
    {"global 20x20 signed two images", 10, 0, 0, 0, 0, 0, 2, 3, 20, 20, 1, 2, 1.0},
    {"global 64x64", 10, 0, 0, 0, 0, 0, 1, 2, 64, 64, 0, 30, 1.0},
    {"global 7x3 two images", 10, 0, 0, 0, 0, 0, 2, 4, 3, 7, 1, -9, 1.0},
    // Style 0: the output keeps the input's Q.
    {"style 0 window 5x5", 0, 5, 5, 2, 2, 2, 1, 2, 12, 17, 0, 4, 1.2},
    {"style 0 global 10x10", 0, 0, 0, 0, 0, 0, 1, 5, 10, 10, 1, 6, 0.6},
    {"style 0 global 41x56", 0, 0, 0, 0, 0, 0, 1, 3, 41, 56, 0, 4, 1.0},
    {"style 0 global 56x41 signed two images", 0, 0, 0, 0, 0, 0, 2, 2, 56, 41, 1, 7, 1.0},
    {"style 0 global 64x64", 0, 0, 0, 0, 0, 0, 1, 2, 64, 64, 0, 2, 1.0},
    {"style 0 window 2x2 two images", 0, 2, 2, 2, 2, 0, 2, 2, 8, 8, 1, 3, 0.5},
    // Style 1: Q is a scale (v x 255 / Q).
    {"style 1 window 3x3", 1, 3, 3, 1, 1, 1, 1, 3, 13, 21, 0, 200, 2.3},
    {"style 1 global 10x10 two images", 1, 0, 0, 0, 0, 0, 2, 5, 10, 10, 0, 255, 6.4},
    {"style 1 window 9x9 signed", 1, 9, 9, 2, 4, 4, 1, 1, 17, 16, 1, 90, 1.7},
};

INSTANTIATE_TEST_SUITE_P(Rows, PoolRealValue, ::testing::ValuesIn(kRows), [](const auto &info) {
  std::string n = info.param.name;
  for (char &ch : n) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  }
  return n;
});

// A style-10 output Q beyond 127 (input Q 127, a 2 x 2 average of ones: 17 fraction bits more, a shift of 0
// from the stored range 0..0, or 9 from the reference build's observed maximum 4 x 32768 = 2^17) is never
// reported as valid: both programs print the line naming the layer and the Q and the verdict FAILED.
TEST(PoolStyle10, OutputQOutsideItsWindowFailsInBothPrograms) {
  for (zarnLayerProcessFxn process : {ZARN_poolingProcess, ZARN_poolingProcessRef}) {
    LayerHarness h(ZARN_PoolingLayer);
    h.createParams()->network.quantStyle = 10;
    h.addInput(HTensor{1, 1, 8, 8, 0, 127});
    h.setOutput(HTensor{1, 1, 4, 4, 0, 0});
    int32_t *w = h.words();
    w[0] = 1;
    w[1] = 1;
    w[2] = w[3] = w[4] = w[5] = 2;
    for (int32_t y = 0; y < 8; y++)
      for (int32_t x = 0; x < 8; x++) h.at(0, 0, 0, y, x) = 1;
    testing::internal::CaptureStdout();
    h.run(process);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("ZARN layer 1: output Q 127 + 17 - "), std::string::npos) << printed;
    EXPECT_NE(printed.find("lies outside -128..127"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ZARN_PoolingLayer,     FAILED!!!!!! "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("PASSED"), std::string::npos) << printed;
  }
}

// The style-10 multiplier: round(2^k / area) with k = min(23, 15 + floor(log2(area))), worked out by hand.
TEST(PoolPow2Multiplier, HandComputedValues) {
  struct Case { int32_t area; uint32_t multiplier; int32_t bits; };
  const Case cases[] = {{1, 32768, 15}, {2, 32768, 16}, {3, 21845, 16}, {4, 32768, 17}, {9, 29127, 18},
                        {49, 21400, 20}, {81, 25891, 21}, {256, 32768, 23}, {400, 20972, 23}, {4096, 2048, 23},
                        {0, 32768, 15}, {-5, 32768, 15}};
  for (const Case &c : cases) {
    int32_t bits = -1;
    EXPECT_EQ(ZARN_poolingPow2Multiplier(c.area, &bits), c.multiplier) << "area " << c.area;
    EXPECT_EQ(bits, c.bits) << "area " << c.area;
  }
}

}  // namespace
