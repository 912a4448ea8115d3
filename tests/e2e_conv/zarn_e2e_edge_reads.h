// Shared by the end-to-end tables of layers reading the edges of their input: the Q formats of the rows, the
// fields of the plain convolution model and the copy convolution that puts a producer's values in the arena.
#ifndef ZARN_E2E_EDGE_READS_H
#define ZARN_E2E_EDGE_READS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zarn_testsupport.h"
#include "zarn_ts_conv_rows.h"

namespace zarn_e2e_edge {

using zarn_ts::ConvParams;
using zarn_ts::Layer;
using zarn_ts::Tensor;

constexpr int kInQ = 4, kWeightsQ = 6, kOutQ = 3; // style 0: a convolution's sums shifted right by 7

// The fields the plain convolution model reads (zarn_ts_conv_rows.h).
struct ConvGeometry {
  const char *name = "";
  int inC = 1, outC = 1, groups = 1, kW = 3, kH = 3, sW = 1, sH = 1, dW = 1, dH = 1, padW = 1, padH = 1;
  int inW = 1, inH = 1, kernelType = 1, relu = 1, pooling = 0, poolType = 0, inSigned = 0, strideOffset = 0;
};

// A 1 x 1 convolution that copies every channel (weight 64 at weightsQ 6, no bias); its weights are appended to
// `weights`.
inline Layer identityConv(const Tensor &in, const Tensor &out, std::vector<uint8_t> *weights) {
  ConvParams cp;
  cp.inC = cp.outC = in.c;
  cp.kernelType = 1;
  cp.enableRelu = 1;
  cp.weightsQ = kWeightsQ;
  cp.inDataQ = kInQ;
  cp.outDataQ = kInQ;
  std::vector<int32_t> stored;
  for (int o = 0; o < in.c; o++) {
    for (int c = 0; c < in.c; c++) stored.push_back(o == c ? 64 : 0);
  }
  const std::vector<uint8_t> file =
      zarn_ts::convWeightsFile(stored, std::vector<int16_t>(static_cast<size_t>(in.c), 0), 1);
  weights->insert(weights->end(), file.begin(), file.end());
  Layer l = zarn_ts::convLayer(cp, in, out);
  l.weightsElemBits = 8;
  return l;
}

// The sides a refusal line names, as algInit writes them: each reach above 0 with its width, columns (left,
// right) before lines (above, below), the unit said at the first side of each ("1 column right, 2 lines above,
// 1 below").
inline std::string sidesReadPast(int left, int right, int top, int bottom) {
  std::string text;
  auto add = [&text](int width, const char *unit, const char *side) {
    if (width <= 0) return;
    if (!text.empty()) text += ", ";
    text += std::to_string(width);
    if (unit != nullptr) text += std::string(" ") + unit + (width == 1 ? "" : "s");
    text += std::string(" ") + side;
  };
  add(left, "column", "left");
  add(right, left > 0 ? nullptr : "column", "right");
  add(top, "line", "above");
  add(bottom, top > 0 ? nullptr : "line", "below");
  return text;
}

// A run that algInit refused for its reads: exit status 2, `line` once, the -1122 banner, no verdict and no output
// file. `where` names the row and the program in a failure.
inline void expectEdgeReadRefusal(const zarn_ts::BenchDir &dir, const zarn_ts::RunResult &run, const std::string &line,
                                  const std::string &where) {
  EXPECT_EQ(run.exitCode, 2) << where << "\n" << run.out;
  EXPECT_EQ(zarn_ts::countOccurrences(run.out, line), 1u)
      << where << ": expected the line\n" << line << "\ngot\n" << run.out;
  EXPECT_EQ(zarn_ts::countOccurrences(run.out, "ZARN algInit returned with error -1122!"), 1u)
      << where << "\n" << run.out;
  EXPECT_EQ(zarn_ts::countOccurrences(run.out, "PASSED"), 0u) << where << "\n" << run.out;
  EXPECT_FALSE(dir.exists("out.bin")) << where;
}

// A run that went through: exit status 0, no algInit line, no FAILED, and `verdict` printed by orvel_bench.
inline void expectRanThrough(const zarn_ts::RunResult &run, const char *program, const char *verdict,
                             const std::string &where) {
  EXPECT_EQ(run.exitCode, 0) << where << "\n" << run.out;
  EXPECT_EQ(zarn_ts::countOccurrences(run.out, "ZARN algInit: "), 0u) << where << "\n" << run.out;
  EXPECT_EQ(zarn_ts::countOccurrences(run.out, "FAILED"), 0u) << where << "\n" << run.out;
  if (std::string(program) == zarn_ts::orvelBenchPath()) {
    EXPECT_GE(zarn_ts::countOccurrences(run.out, verdict), 1u) << where << "\n" << run.out;
  }
}

} // namespace zarn_e2e_edge

#endif
