// Element types other than 0 and 1 read as unsigned in every layer: a 2 x 2 window over 200, 10, 20 and 30
// of element type 2 pools to 200 (maximum) and 65 (average) in both programs, as it does with type 0, and a
// 1 x 1 convolution of weight 1 passes 200 through; read as signed, 200 would be -56.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

struct ElemTypeRow {
  const char *name;
  int layerType;  // kPooling or kConvolution
  int poolType;   // pooling: 0 maximum, 1 average
  int elemType;
  int style;
  int expected;   // the one output byte
};

std::ostream &operator<<(std::ostream &os, const ElemTypeRow &r) {
  return os << r.name << " (element type " << r.elemType << ", style " << r.style << ")";
}

// A data layer of one 2 x 2 channel, the layer under test (group 1) with one output element, and a reader of
// that output in group 2, so that the output file holds it.
std::vector<uint8_t> networkImage(const ElemTypeRow &r) {
  Network net;
  net.quantStyle = r.style;
  const Tensor in = tensor(0, 1, 2, 2).type(r.elemType).setQ(r.style == 1 ? 64 : 3);
  // An unsigned output of the calibrated range a window sum x 4096 reaches.
  const Tensor out = tensor(1, 1, 1, 1).type(r.layerType == kPooling ? r.elemType : 0).setQ(3).range(0, 255 * 4096);
  net.add(dataLayer(in));
  if (r.layerType == kPooling) {
    Layer pool;
    pool.type = kPooling;
    pool.word(0, 1).word(1, r.poolType).word(2, 2).word(3, 2).word(4, 2).word(5, 2).word(8, 3).word(9, 3);
    pool.input(in).output(out);
    net.add(pool);
  } else {
    ConvParams cp;
    cp.kW = cp.kH = 1;
    cp.enableRelu = 1;
    cp.enableBias = 0;
    // A 1 x 1 kernel at stride 2 in both directions reads the first input element only.
    cp.strideW = 2;
    cp.strideH = 2;
    net.add(convLayer(cp, in, out));
  }
  net.add(softmaxLayer(out, tensor(2, 1, 1, 1)).group(2));
  return net.image();
}

class ElementTypes : public ::testing::TestWithParam<ElemTypeRow> {};

TEST_P(ElementTypes, EveryTypeButOneReadsUnsigned) {
  const ElemTypeRow &r = GetParam();
  const std::vector<uint8_t> frame = {200, 10, 20, 30};
  const std::vector<uint8_t> weights = r.layerType == kPooling ? std::vector<uint8_t>{} : std::vector<uint8_t>{1};
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "program not built";
    const OneFrameRun o = runOneFrame(program, networkImage(r), frame, weights);
    ASSERT_EQ(o.run.signal, 0) << r << " " << program << "\n" << o.run.out << o.run.err;
    EXPECT_EQ(countOccurrences(o.run.out, "PASSED"), 1u) << r << " " << program << "\n" << o.run.out;
    EXPECT_EQ(countOccurrences(o.run.out, "FAILED"), 0u) << r << " " << program << "\n" << o.run.out;
    ASSERT_TRUE(o.written) << r << " " << program << ": no output file\n" << o.run.out;
    ASSERT_EQ(o.out.size(), 1u) << r << " " << program;
    EXPECT_EQ(o.out[0], r.expected) << r << " " << program << ": wrote " << int{o.out[0]} << ", expected "
                                    << r.expected;
  }
}

// Average of the window: (200 + 10 + 20 + 30) x 1024 rounded by 12 bits = 65 in style 0.
const ElemTypeRow kRows[] = {
    {"pooling maximum, type 2", kPooling, 0, 2, 0, 200},
    {"pooling maximum, type 0", kPooling, 0, 0, 0, 200},
    {"pooling maximum, type 7, style 1", kPooling, 0, 7, 1, 200},
    {"pooling average, type 2", kPooling, 1, 2, 0, 65},
    {"convolution 1x1, type 2", kConvolution, 0, 2, 0, 200},
};

INSTANTIATE_TEST_SUITE_P(Rows, ElementTypes, ::testing::ValuesIn(kRows));

}  // namespace
