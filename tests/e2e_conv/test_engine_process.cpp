// The convolution layer process with a scratch entry 0 smaller than a layer's transfer states, block context
// and rings need: the warning names the bytes required, the layer reports FAILED, and nothing is written
// past the entry. The layer is built in-process through the library's interface.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_conv2d_check.h"
#include "zarn_conv2d_engine.h"
#include "zarn_ts_conv_layer.h"

namespace {

struct Shape {
  const char *name;
  zarn_ts::ConvLayerShape g;
};

std::ostream &operator<<(std::ostream &os, const Shape &s) {
  const zarn_ts::ConvLayerShape &g = s.g;
  return os << s.name << " (" << g.inC << " to " << g.outC << " channels, groups " << g.groups << ", " << g.k << "x"
            << g.k << " stride " << g.stride << " pad " << g.pad << ", " << g.W << "x" << g.H << ", "
            << (g.kernelType ? "dense" : "sparse") << ")";
}

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kGuard = 256;

// The layer with a small pattern of coefficients and input; the test gives the process a scratch entry 0 of
// its own, with a guard area after it.
class Rig {
public:
  explicit Rig(const Shape &s) : rig_(s.g) {
    const zarn_ts::ConvLayerShape &g = s.g;
    sZARN_ConvParams_t *p = rig_.convParams();
    p->weightsQ = 4;
    p->inDataQ = 2;
    p->outDataQ = 1;
    std::vector<int8_t> weights(rig_.weightCount());
    for (size_t i = 0; i < weights.size(); i++) weights[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    if (!rig_.init(weights, std::vector<int16_t>(static_cast<size_t>(g.outC), 5))) return;
    for (int c = 0; c < g.inC; c++)
      for (int y = 0; y < g.H; y++)
        for (int x = 0; x < g.W; x++) rig_.inputAt(c, y, x) = static_cast<uint8_t>(c * 13 + y * 7 + x);
    output_.assign(rig_.outputBytes(), 0);
    entry0_.assign(ZARN_SCRATCH0_RECORD_SIZE + kGuard, kSentinel);
    rig_.scratch()[0].base = entry0_.data();
    ready_ = true;
  }
  bool ready() const { return ready_; }

  // Runs the layer process with `entry0Bytes` of scratch entry 0; returns what it printed.
  std::string process(size_t entry0Bytes) {
    std::fill(entry0_.begin(), entry0_.end(), kSentinel);
    std::fill(output_.begin(), output_.end(), 0);
    zarnScratchMem_t *scratch = rig_.scratch();
    scratch[0].size = static_cast<int32_t>(entry0Bytes);
    uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {rig_.input()};
    uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {output_.data()};
    testing::internal::CaptureStdout();
    ZARN_convProcess(rig_.obj(), rig_.obj()->layerCtx, rig_.layer(), inPtrs, outPtrs, scratch);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
  // First byte of scratch entry 0's guard area that the process changed, or -1.
  long firstChangedGuard(size_t entry0Bytes) const {
    for (size_t i = entry0Bytes; i < entry0_.size(); i++) {
      if (entry0_[i] != kSentinel) return static_cast<long>(i);
    }
    return -1;
  }

private:
  zarn_ts::ConvLayerRig rig_;
  std::vector<uint8_t> output_, entry0_;
  bool ready_ = false;
};

int requiredBytes(const std::string &printed) {
  const std::string key = "Required L1 memory : ";
  const size_t at = printed.find(key);
  if (at == std::string::npos) return -1;
  return std::atoi(printed.c_str() + at + key.size());
}

class ScratchEntry0 : public ::testing::TestWithParam<Shape> {};

TEST_P(ScratchEntry0, TooSmallAnEntryFailsTheLayerWithoutOverrunningIt) {
  const Shape &s = GetParam();
  Rig rig(s);
  ASSERT_TRUE(rig.ready()) << s;

  // A small entry: the warning, FAILED, and the bytes after the entry untouched.
  const size_t tiny = 512;
  const std::string small = rig.process(tiny);
  const int required = requiredBytes(small);
  EXPECT_GT(required, static_cast<int>(tiny)) << s << "\n" << small;
  EXPECT_NE(small.find("ZARN_ConvolutionLayer, FAILED!!!!!! "), std::string::npos) << s << "\n" << small;
  EXPECT_EQ(rig.firstChangedGuard(tiny), -1) << s << ": a byte past the entry was written";
  ASSERT_GT(required, 0) << s;
  ASSERT_LE(required, static_cast<int>(ZARN_SCRATCH0_RECORD_SIZE)) << s << ": the record the bench gives is smaller";

  // One byte short of the requirement still fails; the requirement itself passes.
  const std::string shortBy1 = rig.process(static_cast<size_t>(required) - 1);
  EXPECT_NE(shortBy1.find("FAILED!!!!!! "), std::string::npos) << s << "\n" << shortBy1;
  EXPECT_EQ(rig.firstChangedGuard(static_cast<size_t>(required) - 1), -1) << s;
  const std::string enough = rig.process(static_cast<size_t>(required));
  EXPECT_NE(enough.find("ZARN_ConvolutionLayer, PASSED "), std::string::npos) << s << "\n" << enough;
  EXPECT_EQ(enough.find("Required L1 memory"), std::string::npos) << s << "\n" << enough;
  EXPECT_EQ(rig.firstChangedGuard(static_cast<size_t>(required)), -1) << s;
}

INSTANTIATE_TEST_SUITE_P(Table, ScratchEntry0,
                         ::testing::Values(Shape{"dense engine", {8, 8, 1, 3, 1, 1, 16, 12, 1}},
                                           Shape{"sparse engine stride 2", {6, 10, 1, 3, 2, 1, 20, 14, 0}},
                                           Shape{"depthwise path", {8, 8, 8, 3, 1, 1, 18, 10, 1}}));

}  // namespace
