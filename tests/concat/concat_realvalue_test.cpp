// Concatenation read as real values: inputs of different Qs (unsigned ones joined to a signed output among
// them) go through the accelerator path (orvel_bench's process) and the reference build's process, which must
// write the same bytes; every output element read through the Q the layer reports (v / 2^Q in style 10,
// v x 255 / Q in style 1) must lie within `allowedSteps` output steps of its input's real value. Style-10 rows
// allow one step (half a step of rounding, and the top of an unsigned input saturating into a signed output);
// the style-1 rows carry the figures its ratio of Qs gives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_concat.h"
#include "zarn_ts_layer_harness.h"

namespace {

using zarn_ts::HTensor;
using zarn_ts::LayerHarness;

struct RealInput {
  int32_t c;
  int32_t isSigned;
  int32_t q;
};

struct RealRow {
  const char *name;
  int32_t style;
  int32_t images, H, W;
  std::vector<RealInput> in;
  int32_t outSigned;
  double allowedSteps;
};

std::ostream &operator<<(std::ostream &os, const RealRow &r) {
  os << r.name << " (style " << r.style << ", " << r.images << " images of " << r.H << "x" << r.W << ", inputs";
  for (const RealInput &i : r.in) os << " " << i.c << (i.isSigned ? "s" : "u") << "q" << i.q;
  return os << ", output " << (r.outSigned ? "signed" : "unsigned") << ")";
}

double stepOf(int32_t style, int32_t q) { return style == 1 ? 255.0 / q : std::ldexp(1.0, -q); }

class ConcatRealValue : public ::testing::TestWithParam<RealRow> {};

TEST_P(ConcatRealValue, OutputReadThroughItsQIsTheInput) {
  const RealRow &r = GetParam();
  LayerHarness h(ZARN_ConcatLayer);
  h.createParams()->network.quantStyle = r.style;
  int32_t outC = 0;
  for (const RealInput &i : r.in) {
    h.addInput(HTensor{r.images, i.c, r.H, r.W, i.isSigned, i.q});
    outC += i.c;
  }
  h.setOutput(HTensor{r.images, outC, r.H, r.W, r.outSigned, 0});
  h.words()[0] = 0;
  // Every byte value in every input, the extremes included.
  for (size_t i = 0; i < r.in.size(); i++)
    for (int32_t n = 0; n < r.images; n++)
      for (int32_t c = 0; c < r.in[i].c; c++)
        for (int32_t y = 0; y < r.H; y++)
          for (int32_t x = 0; x < r.W; x++) {
            h.at(i, n, c, y, x) = static_cast<uint8_t>(((n * r.in[i].c + c) * r.H + y) * r.W + x + 37 * i);
          }

  testing::internal::CaptureStdout();
  EXPECT_EQ(h.run(ZARN_concatProcess), 1) << r;
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("PASSED"), std::string::npos) << r << "\n" << printed;
  EXPECT_TRUE(h.guardsIntact()) << r;
  const std::vector<uint8_t> accel = h.area();
  const int32_t outQ = h.layer()->outData[0].dataQ;
  char line[40];
  std::snprintf(line, sizeof(line), " Out Q : %8d , ", outQ);
  EXPECT_NE(printed.find(line), std::string::npos) << r << ": the printed Q is not " << outQ << "\n" << printed;
  EXPECT_EQ(h.words()[1], outQ) << r;

  testing::internal::CaptureStdout();
  h.run(ZARN_concatProcessRef);
  const std::string refPrinted = testing::internal::GetCapturedStdout();
  EXPECT_NE(refPrinted.find("PASSED"), std::string::npos) << r << "\n" << refPrinted;
  EXPECT_EQ(h.area(), accel) << r << ": orvel_bench_ref writes other bytes";
  EXPECT_EQ(h.layer()->outData[0].dataQ, outQ) << r;

  double worst = 0.0;
  std::string where;
  const double outStep = stepOf(r.style, outQ);
  for (int32_t n = 0; n < r.images; n++) {
    int32_t k = 0;
    for (size_t i = 0; i < r.in.size(); i++) {
      const double inStep = stepOf(r.style, r.in[i].q);
      for (int32_t c = 0; c < r.in[i].c; c++)
        for (int32_t y = 0; y < r.H; y++)
          for (int32_t x = 0; x < r.W; x++) {
            const uint8_t b = h.at(i, n, c, y, x);
            const double exact = (r.in[i].isSigned ? static_cast<int8_t>(b) : b) * inStep;
            const uint8_t o = accel[LayerHarness::kGuard + h.outOffset(n, k + c, y, x)];
            const double got = (r.outSigned ? static_cast<int8_t>(o) : o) * outStep;
            const double steps = std::fabs(got - exact) / outStep;
            if (steps > worst) {
              worst = steps;
              where = "image " + std::to_string(n) + ", input " + std::to_string(i) + ", byte " + std::to_string(b) +
                      " -> " + std::to_string(o);
            }
          }
      k += r.in[i].c;
    }
  }
  std::printf("[ real value ] concatenation, style %d, %d image(s): Q %d, largest error %.3f steps\n", r.style,
              r.images, outQ, worst);
  EXPECT_LE(worst, r.allowedSteps) << r << ": output Q " << outQ << ", " << where;
}

const RealRow kRows[] = {
    {"unsigned joined to signed", 10, 1, 8, 16, {{2, 0, 6}, {1, 1, 4}, {1, 0, 3}}, 1, 1.0},
    {"signed inputs two images", 10, 2, 8, 16, {{1, 1, 9}, {2, 1, -2}}, 1, 1.0},
    {"unsigned output", 10, 2, 8, 16, {{1, 0, 12}, {1, 0, 7}, {1, 0, 30}}, 0, 1.0},
    {"negative Qs, unsigned into signed", 10, 1, 16, 16, {{1, 0, -3}, {1, 1, -5}}, 1, 1.0},
    // Style 1 (Q a scale): the factors 255 / (Q / Q_min) quantised and scaled to the output range.
    {"style 1 unsigned joined to signed", 1, 1, 8, 16, {{2, 0, 600}, {1, 1, 400}, {1, 0, 300}}, 1, 1.2},
    {"style 1 two images", 1, 2, 8, 16, {{1, 0, 1200}, {1, 0, 700}}, 0, 1.2},
};

INSTANTIATE_TEST_SUITE_P(Rows, ConcatRealValue, ::testing::ValuesIn(kRows), [](const auto &info) {
  std::string n = info.param.name;
  for (char &ch : n) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  }
  return n;
});

// An input whose Q is not valid (a producer's Q outside its window) gives the output no valid Q: both programs
// print the line naming the layer and the verdict FAILED.
TEST(ConcatStyle10, InvalidInputQFailsInBothPrograms) {
  for (zarnLayerProcessFxn process : {ZARN_concatProcess, ZARN_concatProcessRef}) {
    LayerHarness h(ZARN_ConcatLayer);
    h.createParams()->network.quantStyle = 10;
    h.addInput(HTensor{1, 1, 4, 4, 0, 5});
    h.addInput(HTensor{1, 1, 4, 4, 0, INT32_MIN});
    h.setOutput(HTensor{1, 2, 4, 4, 0, 0});
    testing::internal::CaptureStdout();
    h.run(process);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("\nZARN layer 2: no output Q: a Q it is computed from lies outside -128..127: the "
                           "layer's values have no meaning\n"),
              std::string::npos)
        << printed;
    EXPECT_EQ(printed.find("2147483648"), std::string::npos) << printed;
    EXPECT_NE(printed.find("ZARN_ConcatLayer, FAILED!!!!!! "), std::string::npos) << printed;
    EXPECT_EQ(printed.find("PASSED"), std::string::npos) << printed;
  }
}

}  // namespace
