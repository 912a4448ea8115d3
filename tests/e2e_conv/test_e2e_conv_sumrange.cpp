// Convolution layers whose sums of products could pass what the accelerator's 32-bit accumulators hold (the
// reference sums in 64 bits) are refused by algInit in both programs with a line naming the layer, the output
// channel and the bound; one just inside the bound runs and passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

struct SumRangeRow {
  const char *name;
  int style;
  int inC;
  int inSigned;
  int16_t weight;  // every stored weight (2-byte weights)
  bool refused;
};

std::ostream &operator<<(std::ostream &os, const SumRangeRow &r) {
  return os << r.name << " (style " << r.style << ", " << r.inC << " channels, weight " << r.weight << ")";
}

class ConvSumRange : public ::testing::TestWithParam<SumRangeRow> {};

TEST_P(ConvSumRange, RefusedWhereTheAccumulatorsCouldOverflow) {
  const SumRangeRow &r = GetParam();
  Network net;
  net.weightsElemSize = 2;
  net.quantStyle = r.style;
  Tensor in = tensor(0, r.inC, 8, 8).type(r.inSigned).setQ(4);
  net.add(dataLayer(in));
  ConvParams cp;
  cp.inC = r.inC;
  cp.outC = 2;
  cp.kW = cp.kH = 3;
  cp.padW = cp.padH = 1;
  cp.weightsQ = 8;
  cp.biasQ = 8;
  cp.inDataQ = 4;
  cp.outDataQ = 4;
  cp.enableRelu = 1;
  net.add(convLayer(cp, in, tensor(1, 2, 8, 8).range(0, 1 << 20)));

  BenchDir dir;
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", ByteWriter()
                             .s16(std::vector<int16_t>(cp.weightCount(), r.weight))
                             .s16(std::vector<int16_t>(2, 0))
                             .bytes());
  dir.writeFile("in.bin", patternU8(static_cast<size_t>(r.inC) * 64, 5));
  dir.writeFile("p.txt", ParamFile()
                             .set("netBinFile", "net.bin")
                             .set("paramsBinFile", "w.bin")
                             .set("inData", "in.bin")
                             .set("outData", "out.bin")
                             .set("traceDumpBaseName", "t_")
                             .set("numFrames", 1)
                             .set("layersGroupId", 1)
                             .text());
  dir.writeFile("list.txt", configList({"p.txt"}));
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    const RunResult run = dir.run(program, {"list.txt"});
    // A refused layer fails its test: exit status 2 once the list has run.
    ASSERT_EQ(run.exitCode, r.refused ? 2 : 0) << r << "\n" << run.out;
    if (r.refused) {
      EXPECT_NE(run.out.find("Convolution layer 1: output channel 0 can sum to"), std::string::npos)
          << r << " " << program << "\n" << run.out;
      EXPECT_NE(run.out.find("ZARN algInit returned with error -1121!"), std::string::npos) << r << "\n" << run.out;
      EXPECT_EQ(run.out.find("PASSED"), std::string::npos) << r << "\n" << run.out;
    } else {
      EXPECT_EQ(run.out.find("can sum to"), std::string::npos) << r << "\n" << run.out;
      EXPECT_NE(run.out.find("ZARN_ConvolutionLayer"), std::string::npos) << r << "\n" << run.out;
      EXPECT_NE(run.out.find("PASSED"), std::string::npos) << r << "\n" << run.out;
      EXPECT_EQ(run.out.find("FAILED"), std::string::npos) << r << "\n" << run.out;
    }
  }
}

// 2^30 = 1073741824. 64 channels x 9 taps x 30000 x 255 = 4.4e9 (refused); 32 x 9 x 14000 x 255 = 1.03e9
// (runs); signed input halves the bound's input factor: 32 x 9 x 30000 x 128 = 1.1e9 (refused).
const SumRangeRow kRows[] = {
    {"style 1, far beyond", 1, 64, 0, 30000, true},
    {"style 1, just inside", 1, 32, 0, 14000, false},
    {"style 1, signed input beyond", 1, 32, 1, 30000, true},
    {"style 1, negative weights beyond", 1, 64, 0, -30000, true},
};

INSTANTIATE_TEST_SUITE_P(Rows, ConvSumRange, ::testing::ValuesIn(kRows));

}  // namespace
