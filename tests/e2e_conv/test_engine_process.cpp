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

#include "zarn_alg.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_engine.h"
#include "zarn_devmem.h"

namespace {

struct Shape {
  const char *name;
  int inC, outC, groups, k, stride, pad, W, H, kernelType;
};

std::ostream &operator<<(std::ostream &os, const Shape &s) {
  return os << s.name << " (" << s.inC << " to " << s.outC << " channels, groups " << s.groups << ", " << s.k << "x"
            << s.k << " stride " << s.stride << " pad " << s.pad << ", " << s.W << "x" << s.H << ", "
            << (s.kernelType ? "dense" : "sparse") << ")";
}

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kGuard = 256;

void setTensor(sZARN_DataParams_t *t, int id, int c, int h, int w) {
  t->dataId = id;
  t->elemType = ZARN_DT_UINT8;
  t->dim[ZARN_DIM_N] = 1;
  t->dim[ZARN_DIM_C] = c;
  t->dim[ZARN_DIM_H] = h;
  t->dim[ZARN_DIM_W] = w;
}

// A data layer, the convolution (group 1) and a reader of its output in group 2, initialised through the
// interface; the test gives the process its own scratch table.
class Rig {
public:
  explicit Rig(const Shape &s) {
    cp_ = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
    cp_->size = sizeof(sZARN_CreateParams_t);
    sZARN_Network_t &net = cp_->network;
    net.numLayers = 3;
    net.weightsElemSize = 1;
    net.slopeElemSize = 1;
    net.biasElemSize = 2;
    net.dataElemSize = 1;
    net.convBlockFactor = 4;
    const int convW = (s.W + 2 * s.pad - s.k) / s.stride + 1;
    const int convH = (s.H + 2 * s.pad - s.k) / s.stride + 1;
    net.layers[0].layerType = ZARN_DataLayer;
    net.layers[0].numOutBufs = 1;
    setTensor(&net.layers[0].outData[0], 0, s.inC, s.H, s.W);
    sZARN_Layer_t &conv = net.layers[1];
    conv.layerType = ZARN_ConvolutionLayer;
    conv.numInBufs = 1;
    conv.numOutBufs = 1;
    conv.layersGroupId = 1;
    conv.weightsElemBits = 8;
    setTensor(&conv.inData[0], 0, s.inC, s.H, s.W);
    setTensor(&conv.outData[0], 1, s.outC, convH, convW);
    sZARN_Layer_t &reader = net.layers[2];
    reader.layerType = ZARN_PoolingLayer;
    reader.numInBufs = 1;
    reader.numOutBufs = 1;
    reader.layersGroupId = 2;
    reader.inData[0] = conv.outData[0];
    setTensor(&reader.outData[0], 2, s.outC, convH, convW);
    sZARN_ConvParams_t *p = ZARN_convParams(&conv);
    p->numInChannels = s.inC;
    p->numOutChannels = s.outC;
    p->numGroups = s.groups;
    p->kernelW = p->kernelH = s.k;
    p->strideW = p->strideH = s.stride;
    p->dilationW = p->dilationH = 1;
    p->padW = p->padH = s.pad;
    p->weightsQ = 4;
    p->inDataQ = 2;
    p->outDataQ = 1;
    p->enableBias = 1;
    p->enableRelu = 1;
    p->kernelType = s.kernelType;
    weights_.resize(static_cast<size_t>(s.k) * s.k * (s.inC / s.groups) * s.outC);
    for (size_t i = 0; i < weights_.size(); i++) weights_[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    bias_.assign(static_cast<size_t>(s.outC), 5);
    ZARN_devMemClear();
    p->weights = ZARN_devMemRegister(weights_.data(), weights_.size());
    p->bias = ZARN_devMemRegister(bias_.data(), bias_.size() * sizeof(int16_t));
    cp_->runGroupId = 1;
    cp_->scratchSize0 = 20736;
    cp_->scratchSize1 = 8192;
    cp_->scratchSize2 = 327680;
    cp_->bufReuseMode = 1;
    recs_.assign(static_cast<size_t>(ZARN_ALG_FXNS.algNumRecords()), sZARN_MemRec_t{});
    if (ZARN_ALG_FXNS.algAlloc(cp_, nullptr, recs_.data()) != 0) return;
    for (auto &r : recs_) {
      const size_t bytes = (static_cast<size_t>(r.size > 0 ? r.size : 1) + 127u) & ~static_cast<size_t>(127u);
      r.base = std::aligned_alloc(128, bytes);
      std::memset(r.base, 0, bytes);
    }
    zarnAlgObj_t *handle = nullptr;
    if (ZARN_ALG_FXNS.algInit(&handle, recs_.data(), nullptr, cp_) != 0) return;
    obj_ = static_cast<zarnAlgObj_t *>(recs_[ZARN_REC_OBJ].base);
    sZARN_Network_t &own = obj_->createParams->network;
    sZARN_DataParams_t &producer = own.layers[0].outData[0];
    producer.pitch[ZARN_PITCH_LINE] = s.W + 8;
    producer.pitch[ZARN_PITCH_CHANNEL] = (s.W + 8) * (s.H + 8);
    layer_ = &own.layers[1];
    input_.assign(static_cast<size_t>(producer.pitch[ZARN_PITCH_CHANNEL]) * s.inC, 0);
    for (int c = 0; c < s.inC; c++)
      for (int y = 0; y < s.H; y++)
        for (int x = 0; x < s.W; x++)
          input_[static_cast<size_t>(c) * producer.pitch[ZARN_PITCH_CHANNEL] + (y + 4) * (s.W + 8) + x + 4] =
              static_cast<uint8_t>(c * 13 + y * 7 + x);
    output_.assign(static_cast<size_t>(layer_->outData[0].pitch[ZARN_PITCH_CHANNEL]) * s.outC, 0);
    entry0_.assign(ZARN_SCRATCH0_RECORD_SIZE + kGuard, kSentinel);
    for (auto &b : blockBufs_) b.assign(ZARN_BLOCK_BUF_SIZE, 0);
    scratch_[0].base = entry0_.data();
    for (int e = 1; e < 3; e++) {
      scratch_[e].base = recs_[ZARN_REC_SCRATCH0 + e].base;
      scratch_[e].size = recs_[ZARN_REC_SCRATCH0 + e].size;
    }
    for (int e = 0; e < 3; e++) {
      scratch_[3 + e].base = blockBufs_[e].data();
      scratch_[3 + e].size = ZARN_BLOCK_BUF_SIZE;
    }
    ready_ = true;
  }
  ~Rig() {
    for (auto &r : recs_) std::free(r.base);
    std::free(cp_);
  }
  bool ready() const { return ready_; }

  // Runs the layer process with `entry0Bytes` of scratch entry 0; returns what it printed.
  std::string process(size_t entry0Bytes) {
    std::fill(entry0_.begin(), entry0_.end(), kSentinel);
    std::fill(output_.begin(), output_.end(), 0);
    scratch_[0].size = static_cast<int32_t>(entry0Bytes);
    uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {input_.data()};
    uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {output_.data()};
    testing::internal::CaptureStdout();
    ZARN_convProcess(obj_, obj_->layerCtx, layer_, inPtrs, outPtrs, scratch_);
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
  sZARN_CreateParams_t *cp_ = nullptr;
  std::vector<sZARN_MemRec_t> recs_;
  zarnAlgObj_t *obj_ = nullptr;
  sZARN_Layer_t *layer_ = nullptr;
  std::vector<int8_t> weights_;
  std::vector<int16_t> bias_;
  std::vector<uint8_t> input_, output_, entry0_;
  std::vector<uint8_t> blockBufs_[3];
  zarnScratchMem_t scratch_[ZARN_NUM_SCRATCH] = {};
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
                         ::testing::Values(Shape{"dense engine", 8, 8, 1, 3, 1, 1, 16, 12, 1},
                                           Shape{"sparse engine stride 2", 6, 10, 1, 3, 2, 1, 20, 14, 0},
                                           Shape{"depthwise path", 8, 8, 8, 3, 1, 1, 18, 10, 1}));

}  // namespace
