// Element-wise reference against hand-computed values (one element of every channel, the rest of the plane
// equal), the factors the set-up derives from the Q values, and the comparison's verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_eltwise_process.h"
#include "zarn_eltwise_ref.h"
#include "zarn_eltwise_setup.h"
#include "zarn_quant.h"

namespace {

// The shape of the hand-computed rows: N = 1, C = 3, 4 x 5, caller pitches (4 bytes of border each side).
struct Shape {
  int32_t C, H, W;
  int32_t line() const { return W + 8; }
  int32_t plane() const { return line() * (H + 8); }
};
constexpr Shape kSmall{3, 4, 5};

struct RefCase {
  const char *name;
  int32_t style;
  int32_t type;
  int32_t signed0, signed1;
  int32_t outUnsigned;
  int32_t q0, q1, outQ;
  int32_t x0, x1;
  int32_t expected; // the output element, as the output type reads it
};

std::ostream &operator<<(std::ostream &os, const RefCase &c) {
  return os << c.name << " (style " << c.style << ", type " << c.type << ", signed " << c.signed0 << "/" << c.signed1
            << ", unsigned out " << c.outUnsigned << ", Q " << c.q0 << "/" << c.q1 << " -> " << c.outQ << ")";
}

class EltwiseRefTest : public ::testing::TestWithParam<RefCase> {
protected:
  // Two data layers (ids 0 and 1) feeding the layer (output id 2), N = 1, caller pitches.
  void build(const RefCase &c, const Shape &shape = kSmall) {
    shape_ = shape;
    const int32_t kC = shape.C, kH = shape.H, kW = shape.W, kLine = shape.line(), kPlane = shape.plane();
    cp_ = std::make_unique<sZARN_CreateParams_t>();
    std::memset(cp_.get(), 0, sizeof(sZARN_CreateParams_t));
    sZARN_Network_t &net = cp_->network;
    net.numLayers = 3;
    net.dataElemSize = 1;
    net.quantStyle = c.style;
    const int32_t q[2] = {c.q0, c.q1};
    const int32_t sgn[2] = {c.signed0, c.signed1};
    for (int k = 0; k < 3; k++) {
      sZARN_DataParams_t *t = k < 2 ? &net.layers[k].outData[0] : &net.layers[2].outData[0];
      t->dataId = k;
      t->elemType = k < 2 ? sgn[k] : (c.outUnsigned ? 0 : 1);
      t->dataQ = k < 2 ? q[k] : 0;
      t->pitch[ZARN_PITCH_LINE] = kLine;
      t->pitch[ZARN_PITCH_CHANNEL] = kPlane;
      t->dim[ZARN_DIM_N] = 1;
      t->dim[ZARN_DIM_C] = kC;
      t->dim[ZARN_DIM_H] = kH;
      t->dim[ZARN_DIM_W] = kW;
      if (k < 2) {
        net.layers[k].numOutBufs = 1;
        net.layers[2].inData[k] = *t;
      }
    }
    sZARN_Layer_t &layer = net.layers[2];
    layer.layerType = ZARN_EltWiseLayer;
    layer.numInBufs = 2;
    layer.numOutBufs = 1;
    layer_ = &layer;
    sZARN_EltWiseParams_t *p = ZARN_eltWiseParams(&layer);
    p->numChannels = kC;
    p->eltWiseType = c.type;
    p->numInData = 2;
    p->inDataQ[0] = c.q0;
    p->inDataQ[1] = c.q1;
    p->outDataQ = c.outQ;
    p->outUnsigned = c.outUnsigned;
    // An unsigned range of 65,280 gives the multiplier 255 x 65536 / 65280 + 0.5 = 256 (shift 16).
    layer.outData[0].minVal = 0;
    layer.outData[0].maxVal = 65280;
    std::memset(&obj_, 0, sizeof(obj_));
    obj_.createParams = cp_.get();
    std::memset(&ctx_, 0, sizeof(ctx_));
    ctx_.layerIndex = 2;
    for (int k = 0; k < 2; k++) in_[k].assign(kPlane * kC, static_cast<uint8_t>(k == 0 ? c.x0 : c.x1));
    out_.assign(kPlane * kC, 0xA5);
  }

  uint8_t &outAt(int32_t c, int32_t y, int32_t x) {
    return out_[c * shape_.plane() + (4 + y) * shape_.line() + 4 + x];
  }

  Shape shape_ = kSmall;
  std::unique_ptr<sZARN_CreateParams_t> cp_;
  sZARN_Layer_t *layer_ = nullptr;
  zarnAlgObj_t obj_;
  zarnLayerContext_t ctx_;
  std::vector<uint8_t> in_[2];
  std::vector<uint8_t> out_;
};

TEST_P(EltwiseRefTest, ComputesTheHandValueAndComparesIt) {
  const RefCase &c = GetParam();
  build(c);
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {in_[0].data(), in_[1].data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {out_.data()};
  zarnEltWiseSize_t size;
  zarnEltWiseBlock_t block;
  ASSERT_EQ(ZARN_eltWiseSetupCall(&obj_, &ctx_, layer_, inPtrs, outPtrs, &size, &block), 0) << c.name;
  const int32_t kC = kSmall.C, kH = kSmall.H, kW = kSmall.W;
  std::vector<uint8_t> bytes(kC * kH * kW, 0xA5);
  std::vector<int32_t> sums(kC * kH * kW);
  testing::internal::CaptureStdout();
  ZARN_eltWiseRefImage(&obj_, layer_, inPtrs, 0, &size, &block, 0, ZARN_updateOutQ, sums.data(), bytes.data());
  testing::internal::GetCapturedStdout();
  for (size_t i = 0; i < bytes.size(); i++) {
    const int32_t got = c.outUnsigned ? bytes[i] : static_cast<int8_t>(bytes[i]);
    ASSERT_EQ(got, c.expected) << c.name << ": element " << i;
  }

  // The comparison accepts an output holding the values and refuses one that differs in one element.
  for (int32_t ch = 0; ch < kC; ch++)
    for (int32_t y = 0; y < kH; y++)
      for (int32_t x = 0; x < kW; x++) outAt(ch, y, x) = static_cast<uint8_t>(c.expected);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZARN_eltWiseCompareRef(&obj_, &ctx_, layer_, ZARN_eltWiseParams(layer_), inPtrs, out_.data(),
                                   block.inElemType, 1, &size, &block), 1) << c.name;
  outAt(2, 3, 4) ^= 1;
  EXPECT_EQ(ZARN_eltWiseCompareRef(&obj_, &ctx_, layer_, ZARN_eltWiseParams(layer_), inPtrs, out_.data(),
                                   block.inElemType, 1, &size, &block), 0) << c.name;
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Failing at    0,    2,    3,    4"), std::string::npos) << c.name << ": " << printed;
}

// name, style, type, signed0, signed1, outUnsigned, q0, q1, outQ, x0, x1, expected
INSTANTIATE_TEST_SUITE_P(
    Values, EltwiseRefTest,
    ::testing::Values(
        // Style 0: Q 5 and 7 into Q 6: shifts 2 and 0, rounding shift 1: (x0 x 4 + x1 + 1) >> 1.
        RefCase{"sum Q 5 and 7 into 6", 0, 1, 0, 0, 1, 5, 7, 6, 10, 3, 22},
        RefCase{"sum Q 5 and 7 into 6 saturates", 0, 1, 0, 0, 1, 5, 7, 6, 255, 255, 255},
        // Product of Q 4 and 4 into Q 6: (x0 x x1 + 2) >> 2.
        RefCase{"product Q 4 and 4 into 6", 0, 0, 0, 0, 1, 4, 4, 6, 7, 9, 16},
        RefCase{"output Q above the inputs: no rounding", 0, 1, 0, 0, 1, 1, 1, 3, 3, 4, 7},
        RefCase{"signed sum to signed output", 0, 1, 1, 1, 0, 0, 0, 0, -3, -5, -8},
        RefCase{"signed sum saturates low", 0, 1, 1, 1, 0, 0, 0, 0, -100, -100, -128},
        RefCase{"mixed sum keeps each signedness and shift", 0, 1, 0, 1, 0, 1, 0, 1, 10, -3, 4},
        RefCase{"mixed sum, signed first", 0, 1, 1, 0, 0, 0, 1, 1, -3, 10, 4},
        RefCase{"signed maximum floors at 0", 0, 2, 1, 1, 0, 2, 2, 2, -7, -9, 0},
        // Style 1: producer Q 2 and 4 give the factors 512 and 256: 64,000 x 256 rounded by 16 bits is 250.
        RefCase{"style 1 sum 512 and 256", 1, 1, 0, 0, 1, 2, 4, 0, 100, 50, 250},
        // Style 10: producer Q 3 and 5 give the factors 4 and 1: (400 x 256 + 32768) >> 16 = 2.
        RefCase{"style 10 maximum 4 and 1", 10, 2, 0, 0, 1, 3, 5, 0, 100, 50, 2}),
    [](const ::testing::TestParamInfo<RefCase> &info) {
      std::string n = info.param.name;
      for (char &ch : n) {
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
      }
      return n;
    });

// The accelerator path on outputs with caller pitches (W + 8): its clipped last column and row blocks write the
// valid region, equal to the reference, and no other byte (sentinels 0xA5 everywhere else).
class EltwiseAccelBorderTest : public EltwiseRefTest {};

TEST_P(EltwiseAccelBorderTest, WritesTheValidRegionOnly) {
  const RefCase &c = GetParam();
  const Shape shape{2, 37, 45}; // two block rows (32 + 5 lines) and two block columns (32 + 13)
  build(c, shape);
  uint32_t seed = 77;
  for (auto &plane : in_) {
    for (auto &b : plane) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
  }
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {in_[0].data(), in_[1].data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {out_.data()};
  zarnEltWiseSize_t size;
  zarnEltWiseBlock_t block;
  ASSERT_EQ(ZARN_eltWiseSetupCall(&obj_, &ctx_, layer_, inPtrs, outPtrs, &size, &block), 0) << c.name;
  std::vector<uint8_t> work(19200), local[3];
  for (auto &l : local) l.assign(ZARN_BLOCK_BUF_SIZE, 0);
  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH] = {};
  scratch[0].base = work.data();
  scratch[0].size = static_cast<int32_t>(work.size());
  for (int e = 0; e < 3; e++) {
    scratch[3 + e].base = local[e].data();
    scratch[3 + e].size = ZARN_BLOCK_BUF_SIZE;
  }
  int32_t lo = 0, hi = 0;
  ASSERT_EQ(ZARN_eltWiseAccelRun(&obj_, &ctx_, layer_, inPtrs, outPtrs, scratch, &size, &block, &lo, &hi), 1) << c.name;

  std::vector<uint8_t> bytes(static_cast<size_t>(shape.C) * shape.H * shape.W);
  std::vector<int32_t> sums(bytes.size());
  testing::internal::CaptureStdout();
  ZARN_eltWiseRefImage(&obj_, layer_, inPtrs, 0, &size, &block, 0, ZARN_updateOutQ, sums.data(), bytes.data());
  testing::internal::GetCapturedStdout();
  std::vector<uint8_t> want(out_.size(), 0xA5);
  for (int32_t ch = 0; ch < shape.C; ch++)
    for (int32_t y = 0; y < shape.H; y++)
      for (int32_t x = 0; x < shape.W; x++)
        want[ch * shape.plane() + (4 + y) * shape.line() + 4 + x] = bytes[(ch * shape.H + y) * shape.W + x];
  for (size_t i = 0; i < want.size(); i++) {
    if (out_[i] != want[i]) {
      const size_t ch = i / shape.plane(), line = i % shape.plane() / shape.line(), col = i % shape.line();
      FAIL() << c.name << ": channel " << ch << ", buffer line " << line << ", buffer column " << col << ": got "
             << int(out_[i]) << ", want " << int(want[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, EltwiseAccelBorderTest,
    ::testing::Values(RefCase{"fixed sum", 0, 1, 0, 0, 1, 5, 7, 6, 0, 0, 0},
                      RefCase{"fixed mixed maximum", 0, 2, 1, 0, 0, 2, 3, 2, 0, 0, 0},
                      RefCase{"fixed signed product", 0, 0, 1, 1, 0, 3, 3, 3, 0, 0, 0},
                      RefCase{"style 1 mixed sum", 1, 1, 0, 1, 0, 64, 100, 0, 0, 0, 0},
                      RefCase{"style 10 unsigned product", 10, 0, 0, 0, 1, 3, 5, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<RefCase> &info) {
      std::string n = info.param.name;
      for (char &ch : n) {
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
      }
      return n;
    });

// The factors and the combined Q of the dynamic styles, worked out by hand for small Qs.
TEST(EltwiseFactors, StyleOneAndTenFactors) {
  zarnEltWiseFactors_t f;
  const int32_t q1[2] = {2, 4};
  EXPECT_EQ(ZARN_eltWiseFactors(1, ZARN_ELTWISE_SUM, 2, q1, 0, &f), 1);
  EXPECT_EQ(f.table[0], 512);
  EXPECT_EQ(f.table[1], 256);
  EXPECT_EQ(f.qIn, 4);
  const int32_t q10[2] = {3, 5};
  EXPECT_EQ(ZARN_eltWiseFactors(10, ZARN_ELTWISE_MAX, 2, q10, 0, &f), 1);
  EXPECT_EQ(f.table[0], 4);
  EXPECT_EQ(f.table[1], 1);
  EXPECT_EQ(f.qIn, 5);
  EXPECT_EQ(ZARN_eltWiseFactors(10, ZARN_ELTWISE_PROD, 2, q10, 0, &f), 1);
  EXPECT_EQ(f.qIn, 8);
  const int32_t q0[2] = {5, 7};
  EXPECT_EQ(ZARN_eltWiseFactors(0, ZARN_ELTWISE_SUM, 2, q0, 6, &f), 1);
  EXPECT_EQ(f.table[0], 2);
  EXPECT_EQ(f.table[1], 0);
  EXPECT_EQ(f.roundBits, 1);
  const int32_t qNeg[2] = {1, 2};
  EXPECT_EQ(ZARN_eltWiseFactors(0, ZARN_ELTWISE_SUM, 2, qNeg, 9, &f), 1);
  EXPECT_EQ(f.roundBits, 0);
}

} // namespace
