// Inner-product layer in process: the check's codes, the block plan at the local-buffer limits, the reference
// loops against hand-computed values, and the accelerator path against the reference over a sweep of shapes
// (one and several vectors, every style, inputs around the 16-element steps, chunked inputs), with sentinel
// bytes around every vector's outputs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zarn_devmem.h"
#include "zarn_innerproduct.h"
#include "zarn_innerproduct_process_refonly.h"

namespace {

// Builds a small two-layer network in memory (a data layer feeding one inner-product layer) and
// drives the inner-product entry points against it. IpNet owns the zeroed create parameters and
// lays out both tensors. Table-driven suites then spoil one field at a time for the check, or vary
// the shape for the block planner. IpRun adds random weights and biases registered through the
// device-memory registry, random inputs, sentinel-filled outputs and one local buffer per scratch
// entry, then runs either build with stdout captured so the printed verdict can be searched.
// kSentinel is the byte every untouched output position must still hold afterwards.
constexpr uint8_t kSentinel = 0xA5;

// A network of a data layer (tensor 0: N vectors of `inputs`) and one inner product (tensor 1).
struct IpNet {
  // Owned on the heap and zeroed again by the constructor, so every field the constructor does not
  // set reads as 0.
  std::unique_ptr<sZARN_CreateParams_t> cp{new sZARN_CreateParams_t()};
  sZARN_Layer_t *layer() { return &cp->network.layers[1]; }
  sZARN_InnerProductParams_t *params() { return ZARN_innerProductParams(layer()); }

  // Uses 1-byte weights, 2-byte biases and 1-byte data. The inner product's input tensor is a copy
  // of the data layer's output taken at that moment, so later edits to one tensor must be repeated
  // on the other.
  IpNet(int32_t inputs, int32_t outputs, int32_t vectors, int32_t style) {
    std::memset(cp.get(), 0, sizeof(*cp));
    sZARN_Network_t &net = cp->network;
    net.numLayers = 2;
    net.weightsElemSize = 1;
    net.biasElemSize = 2;
    net.dataElemSize = 1;
    net.quantStyle = style;
    sZARN_Layer_t &data = net.layers[0];
    data.layerType = ZARN_DataLayer;
    data.numOutBufs = 1;
    setTensor(&data.outData[0], 0, inputs, vectors);
    sZARN_Layer_t &ip = net.layers[1];
    ip.layerType = ZARN_InnerProductLayer;
    ip.numInBufs = 1;
    ip.numOutBufs = 1;
    ip.layersGroupId = 1;
    ip.inData[0] = data.outData[0];
    setTensor(&ip.outData[0], 1, outputs, vectors);
    ip.outData[0].elemType = 1;
    params()->numInNodes = inputs;
    params()->numOutNodes = outputs;
    cp->qRangeMarginPct = 0;
    cp->qAvgPctFirst = 50;
    cp->qAvgPctLater = 10;
  }

  static void setTensor(sZARN_DataParams_t *t, int32_t id, int32_t width, int32_t vectors) {
    t->dataId = id;
    t->dim[ZARN_DIM_N] = vectors;
    t->dim[ZARN_DIM_C] = 1;
    t->dim[ZARN_DIM_H] = 1;
    t->dim[ZARN_DIM_W] = width;
    const int32_t line = (width + 8 + 31) / 32 * 32;
    t->pitch[ZARN_PITCH_LINE] = line;
    t->pitch[ZARN_PITCH_CHANNEL] = 9 * line;
    t->pitch[ZARN_PITCH_IMAGE] = 9 * line;
  }
};

// ---- Check ----

struct CheckCase {
  const char *name;
  // Mutates the accepted base network so that exactly one condition fails.
  std::function<void(IpNet &)> spoil;
  int32_t code;
};

class IpCheckTest : public ::testing::TestWithParam<CheckCase> {};

// The base layer has 256 inputs, 10 outputs, one vector and style 0. Its style-0 shift is weightsQ
// + inDataQ - outDataQ = 6 + 5 - 3 = 8, which the check accepts.
TEST_P(IpCheckTest, ReturnsTheCodeOfTheFirstFailingCondition) {
  const CheckCase &c = GetParam();
  IpNet n(256, 10, 1, 0);
  n.params()->weightsQ = 6;
  n.params()->inDataQ = 5;
  n.params()->outDataQ = 3;
  c.spoil(n);
  // Layer index 1 is the inner product. The data layer at index 0 is never checked.
  EXPECT_EQ(ZARN_innerProductCheckParams(n.cp.get(), 1), c.code) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, IpCheckTest,
    ::testing::Values(
        CheckCase{"accepted", [](IpNet &) {}, 0},
        CheckCase{"no inputs", [](IpNet &n) { n.layer()->inData[0].dim[ZARN_DIM_W] = 0; }, ZARN_IP_ERR_IN_NODES},
        CheckCase{"count differs from the tensor", [](IpNet &n) { n.params()->numInNodes = 255; }, ZARN_IP_ERR_IN_NODES},
        CheckCase{"65,536 inputs accepted",
                  [](IpNet &n) {
                    // Each size row changes the tensor width and the parameter count together, so
                    // only the size limit itself can fail.
                    n.layer()->inData[0].dim[ZARN_DIM_W] = 65536;
                    n.params()->numInNodes = 65536;
                  },
                  0},
        CheckCase{"65,537 inputs",
                  [](IpNet &n) {
                    n.layer()->inData[0].dim[ZARN_DIM_W] = 65537;
                    n.params()->numInNodes = 65537;
                  },
                  ZARN_IP_ERR_IN_NODES},
        CheckCase{"4,096 x 20,000 products (64-bit)",
                  [](IpNet &n) {
                    // 4,096 x 20,000 = 81,920,000 products are refused, reported under the
                    // input-node code.
                    n.layer()->inData[0].dim[ZARN_DIM_W] = 4096;
                    n.params()->numInNodes = 4096;
                    n.params()->numOutNodes = 20000;
                    n.layer()->outData[0].dim[ZARN_DIM_W] = 20000;
                  },
                  ZARN_IP_ERR_IN_NODES},
        CheckCase{"unsigned output counts twice",
                  [](IpNet &n) {
                    // 8,192 x 8,192 products with an unsigned output element type (0) are refused,
                    // while the base layer's signed type 1 is accepted.
                    n.layer()->inData[0].dim[ZARN_DIM_W] = 8192;
                    n.params()->numInNodes = 8192;
                    n.params()->numOutNodes = 8192;
                    n.layer()->outData[0].dim[ZARN_DIM_W] = 8192;
                    n.layer()->outData[0].elemType = 0;
                  },
                  ZARN_IP_ERR_IN_NODES},
        CheckCase{"two channels",
                  [](IpNet &n) {
                    // 2 channels x 128 columns still makes 256 values, matching numInNodes, yet
                    // the layer is refused: the input must have a single channel.
                    n.layer()->inData[0].dim[ZARN_DIM_C] = 2;
                    n.layer()->inData[0].dim[ZARN_DIM_W] = 128;
                  },
                  ZARN_IP_ERR_IN_NODES},
        CheckCase{"output width differs", [](IpNet &n) { n.layer()->outData[0].dim[ZARN_DIM_W] = 11; },
                  ZARN_IP_ERR_OUT_NODES},
        CheckCase{"16,385 outputs",
                  [](IpNet &n) {
                    n.params()->numOutNodes = 16385;
                    n.layer()->outData[0].dim[ZARN_DIM_W] = 16385;
                    // A single input keeps the product small, so only the output-count limit is
                    // exercised.
                    n.layer()->inData[0].dim[ZARN_DIM_W] = 1;
                    n.params()->numInNodes = 1;
                  },
                  ZARN_IP_ERR_OUT_NODES},
        CheckCase{"output Q too large", [](IpNet &n) { n.params()->outDataQ = 12; }, ZARN_IP_ERR_OUT_Q},
        CheckCase{"no outputs accepted",
                  [](IpNet &n) {
                    n.params()->numOutNodes = 0;
                    n.layer()->outData[0].dim[ZARN_DIM_W] = 0;
                  },
                  0},
        CheckCase{"no vectors accepted",
                  [](IpNet &n) {
                    n.layer()->inData[0].dim[ZARN_DIM_N] = 0;
                    n.layer()->outData[0].dim[ZARN_DIM_N] = 0;
                  },
                  0},
        CheckCase{"fewer output images than vectors", [](IpNet &n) { n.layer()->inData[0].dim[ZARN_DIM_N] = 2; },
                  ZARN_IP_ERR_OUT_NODES},
        CheckCase{"three-byte weights", [](IpNet &n) { n.cp->network.weightsElemSize = 3; }, ZARN_IP_ERR_IN_NODES},
        CheckCase{"style-0 shift of 32", [](IpNet &n) { n.params()->weightsQ = 30; }, ZARN_IP_ERR_OUT_Q},
        CheckCase{"shift of 32 in style 1 accepted",
                  [](IpNet &n) {
                    n.params()->weightsQ = 30;
                    n.cp->network.quantStyle = 1;
                  },
                  0}));

// ---- Block plan ----

struct PlanCase {
  // Passed as the input count, output count and vector count, both to the net and to the planner.
  uint32_t a, b, c;
  int32_t style;
  uint32_t wES;
  uint32_t m, g;  // expected outputs and vectors per block, 0: not pinned
};

class IpPlanTest : public ::testing::TestWithParam<PlanCase> {};

// Checks that each block's input, output and coefficient bytes fit one local buffer. It also
// checks that there is at least one output and one vector per block whenever the shape has any,
// that the blocks cover all outputs and vectors, and that the input pitch is a multiple of 16.
TEST_P(IpPlanTest, KeepsEveryBlockInsideItsLocalBuffer) {
  const PlanCase &c = GetParam();
  IpNet n(static_cast<int32_t>(c.a), static_cast<int32_t>(c.b), static_cast<int32_t>(c.c), c.style);
  zarnIpBlockParams_t bp{};
  ASSERT_EQ(ZARN_innerProductBlockParams(&bp, n.layer(), c.a, c.b, c.c, 0, c.style, c.wES, ZARN_BLOCK_BUF_SIZE), 0);
  const std::string where = "a " + std::to_string(c.a) + ", b " + std::to_string(c.b) + ", c " +
                            std::to_string(c.c) + ", style " + std::to_string(c.style) + ", wES " +
                            std::to_string(c.wES);
  EXPECT_LE(ZARN_innerProductInputBytes(&bp), ZARN_BLOCK_BUF_SIZE) << where;
  EXPECT_LE(ZARN_innerProductOutputBytes(&bp), ZARN_BLOCK_BUF_SIZE) << where;
  EXPECT_LE(ZARN_innerProductCoefBytes(&bp), ZARN_BLOCK_BUF_SIZE) << where;
  EXPECT_GE(bp.outsPerBlock, c.b > 0 ? 1u : 0u) << where;
  EXPECT_GE(bp.vecsPerBlock, c.c > 0 ? 1u : 0u) << where;
  EXPECT_GE(static_cast<uint64_t>(bp.outsPerBlock) * bp.coefBlocks, c.b) << where;
  // Bounds the block count from above: the blocks before the last never hold more than b outputs.
  // With b = 0 this still allows a single empty block.
  EXPECT_LT(static_cast<uint64_t>(bp.outsPerBlock) * (bp.coefBlocks > 0 ? bp.coefBlocks - 1 : 0), c.b + 1) << where;
  EXPECT_GE(static_cast<uint64_t>(bp.vecsPerBlock) * bp.vecBlocks, c.c) << where;
  EXPECT_EQ(bp.inPitch % 16, 0u) << where;
  if (c.m != 0) {
    EXPECT_EQ(bp.outsPerBlock, c.m) << where;
  }
  if (c.g != 0) {
    EXPECT_EQ(bp.vecsPerBlock, c.g) << where;
  }
}

// For example, 256 x 10 with one vector keeps all 10 outputs in one block, while 4,096 x 1,000
// pins 2 outputs per block in both styles 0 and 1. The last two rows have no outputs and no
// vectors respectively, so their lower bounds drop to 0.
INSTANTIATE_TEST_SUITE_P(Rows, IpPlanTest,
                         ::testing::Values(PlanCase{256, 10, 1, 0, 1, 10, 1}, PlanCase{4096, 1000, 1, 0, 1, 2, 1},
                                           PlanCase{4096, 1000, 1, 1, 2, 2, 1}, PlanCase{1024, 1000, 1, 10, 1, 8, 1},
                                           PlanCase{1, 16384, 1, 0, 1, 0, 0}, PlanCase{1, 16384, 16384, 1, 2, 0, 0},
                                           PlanCase{16, 8192, 65535, 10, 1, 0, 0}, PlanCase{17, 5000, 900, 1, 1, 0, 0},
                                           PlanCase{256, 10, 64, 0, 1, 10, 29}, PlanCase{4095, 3, 7, 1, 2, 2, 4},
                                           PlanCase{20, 0, 3, 0, 1, 0, 0}, PlanCase{20, 9, 0, 10, 1, 0, 0}));

// The first call plans a 256 x 10 x 1 shape on this layer. The whole shift 8 + 8 - 10 = 6 stays in
// shift and preShift is 0. With 200 vectors the plan needs at least 5 vector blocks, and 3 of the
// 6 bits move to preShift while the total stays 6.
TEST(IpPlan, StyleZeroSplitsItsShiftByVectorBlocks) {
  IpNet n(16, 4, 200, 0);
  n.params()->weightsQ = 8;
  n.params()->inDataQ = 8;
  n.params()->outDataQ = 10;
  zarnIpBlockParams_t bp{};
  ASSERT_EQ(ZARN_innerProductBlockParams(&bp, n.layer(), 256, 10, 1, 0, 0, 1, ZARN_BLOCK_BUF_SIZE), 0);
  EXPECT_EQ(bp.shift, 6);
  EXPECT_EQ(bp.preShift, 0);
  ASSERT_EQ(ZARN_innerProductBlockParams(&bp, n.layer(), 16, 4, 200, 0, 0, 1, ZARN_BLOCK_BUF_SIZE), 0);
  EXPECT_GE(bp.vecBlocks, 5u);
  EXPECT_EQ(bp.shift + bp.preShift, 6);
  EXPECT_EQ(bp.preShift, 3);
}

TEST(IpPlan, ChunksKeepSixteenBitSumsInsideInt32) {
  // With 1-byte weights and a third argument of 0 or 128, a chunk holds 4,096 inputs. With 2-byte
  // weights it holds 256.
  EXPECT_EQ(ZARN_innerProductChunkInputs(0, 1, 0), 4096u);
  EXPECT_EQ(ZARN_innerProductChunkInputs(10, 1, 0), 4096u);
  EXPECT_EQ(ZARN_innerProductChunkInputs(1, 1, 128), 4096u);
  EXPECT_EQ(ZARN_innerProductChunkInputs(1, 2, 0), 256u);
  // Stored bytes minus 40,000 keep low 16 bits of 25,536 to 25,791: 2^31 / (255 x 25,791) = 326, cut to 320.
  EXPECT_EQ(ZARN_innerProductChunkInputs(1, 1, 40000), 320u);
}

// ---- Reference loops ----

TEST(IpReference, HandValues) {
  const uint8_t zeros[16] = {};
  const int8_t coef8[16] = {};
  const int16_t coef16[16] = {};
  uint8_t out8[2] = {};
  int32_t out32[2] = {};
  const int16_t bias6[2] = {6, -6};
  ZARN_refInnerProductFixedU8ToS8(zeros, out8, bias6, coef8, 16, 2, 1, 8, 2, 2, -128, 127);
  EXPECT_EQ(static_cast<int8_t>(out8[0]), 2);
  EXPECT_EQ(static_cast<int8_t>(out8[1]), -1);
  ZARN_refInnerProductFixedU8ToS8(zeros, out8, bias6, coef8, 16, 2, 1, 8, 2, 0, -128, 127);
  EXPECT_EQ(static_cast<int8_t>(out8[0]), 6);
  EXPECT_EQ(static_cast<int8_t>(out8[1]), -6);
  const int16_t biasSat[2] = {300, -300};
  // (300 + 1) >> 1 = 150 is kept, and -150 is clamped to the lower limit 0.
  ZARN_refInnerProductFixedS8ToU8(reinterpret_cast<const int8_t *>(zeros), out8, biasSat, coef8, 16, 2, 1, 8, 2, 1, 0,
                                  255);
  EXPECT_EQ(out8[0], 150);
  EXPECT_EQ(out8[1], 0);

  const int32_t termAcc[2] = {3, -70000};
  // The 32-bit term passes through unchanged, including -70,000, which is beyond 16 bits. The
  // second call overwrites out32[0] rather than adding to it.
  ZARN_refInnerProductAccU8(zeros, out32, termAcc, coef16, 16, 2, 1, 8, 1);
  EXPECT_EQ(out32[0], 3);
  ZARN_refInnerProductAccU8(zeros, out32, termAcc + 1, coef16, 16, 2, 1, 8, 1);
  EXPECT_EQ(out32[0], -70000);

  // A sum of -1 and of 5 through the ReLU variant: input 1 times coefficient -1 or 5.
  const uint8_t one[16] = {1};
  const int16_t minusOne[16] = {-1};
  const int16_t five[16] = {5};
  const int32_t zeroTerm[1] = {0};
  // 1 x -1 = -1 is clamped to 0 by the ReLU, while 1 x 5 = 5 is kept.
  ZARN_refInnerProductAccReluU8(one, out32, zeroTerm, minusOne, 16, 1, 1, 16, 1);
  EXPECT_EQ(out32[0], 0);
  ZARN_refInnerProductAccReluU8(one, out32, zeroTerm, five, 16, 1, 1, 16, 1);
  EXPECT_EQ(out32[0], 5);
  // Several vectors: vector v at v x inStep, destination v at v x dstStep.
  uint8_t two[48] = {};
  two[0] = 3;
  two[32] = 7;
  int32_t outs[2] = {};
  // Only the first input of each vector is nonzero: 3 x 5 = 15 and 7 x 5 = 35.
  ZARN_refInnerProductAccS8(reinterpret_cast<const int8_t *>(two), outs, zeroTerm, five, 32, 1, 2, 16, 1);
  EXPECT_EQ(outs[0], 15);
  EXPECT_EQ(outs[1], 35);
}

TEST(IpReference, BiasFactorsAndScaledBiases) {
  EXPECT_EQ(ZARN_innerProductBiasFactor(10, 3, 0, 0), 1);  // style 10 scales by the power of two of its Q
  // In style 1 the factor is the product of the middle two arguments divided by the last: 40 x 24
  // / 5 = 192.
  EXPECT_EQ(ZARN_innerProductBiasFactor(1, 40, 24, 5), 192);
  EXPECT_EQ(ZARN_innerProductBiasFactor(1, 40, 24, 0), 960);  // a zero divisor counts as 1
  EXPECT_EQ(ZARN_innerProductBiasFactor(1, -7, 3, 2), -10);   // truncated toward zero
  EXPECT_EQ(ZARN_innerProductBiasFactor(1, INT32_MAX, INT32_MAX, 1), int64_t{INT32_MAX} * INT32_MAX);  // exact
  EXPECT_EQ(ZARN_innerProductBiasFactor(0, 9, 9, 9), 1);
  struct TermCase {
    int32_t style;
    int64_t factor;
    int32_t inQ;
    int16_t bias;
    int32_t term;  // 0 with refused set
    int32_t refused;
  };
  // Style 1 computes (bias x factor + 128) >> 8 and refuses magnitudes of 2^30 or more: 1,000 x
  // 2^20 gives 1,000 x 2^12, and 16,384 x 2^24 reaches 2^30. Style 10 scales the bias by 2 to the
  // power of Q - 8 with the same rounding: Q 20 shifts left by 12, Q 2 right by 6.
  const TermCase cases[] = {
      {1, 1, 0, 128, 1, 0},  {1, 1, 0, -128, 0, 0}, {1, 1, 0, -129, -1, 0},  // (bias x 1 + 128) >> 8, a floor
      {1, 1 << 20, 0, 1000, 1000 << 12, 0},
      {1, int64_t{INT32_MAX}, 0, 32767, 0, 1},  // beyond the accumulator: refused, never held
      {1, int64_t{1} << 24, 0, 63, 63 << 16, 0}, {1, int64_t{1} << 24, 0, 16384, 0, 1},  // 2^30 reached
      {0, 99, 99, -300, -300, 0},                                                      // style 0: the bias
      {10, 1, 20, 3000, 3000 << 12, 0},  // style 10: 3000 x 2^12 = 12,288,000, sign kept
      {10, 1, 2, 100, 2, 0},             // (100 + 32) >> 6
      {10, 1, 7, -3, -1, 0},             // (-3 + 1) >> 1, a floor
      {10, 1, -30, 32767, 0, 0},         // a negative Q: the term rounds to 0
      {10, 1, 40, 1, 0, 1},              // 2^32: beyond
      {10, 1, 38, 1, 0, 1}, {10, 1, 38, 0, 0, 0}, {10, 1, 37, 1, 1 << 29, 0}};
  for (const TermCase &c : cases) {
    // Preset to a nonzero value so that refused cases show the term was written as 0.
    int32_t term = 12345;
    EXPECT_EQ(ZARN_innerProductBiasTerm(c.style, c.factor, c.inQ, c.bias, &term) != 0, c.refused != 0)
        << "style " << c.style << ", factor " << c.factor << ", Q " << c.inQ << ", bias " << c.bias;
    EXPECT_EQ(term, c.term) << "style " << c.style << ", factor " << c.factor << ", Q " << c.inQ << ", bias "
                            << c.bias;
  }
}

// ---- Accelerator path against the reference, in process ----

struct SweepCase {
  const char *name;
  int32_t inputs, outputs, vectors, style, relu, inSigned, wES;
};

// Lets gtest print each sweep row and lets failure messages name the row.
std::ostream &operator<<(std::ostream &os, const SweepCase &c) {
  return os << c.name << " (inputs " << c.inputs << ", outputs " << c.outputs << ", vectors " << c.vectors
            << ", style " << c.style << ", relu " << c.relu << ", signed input " << c.inSigned << ", weights "
            << c.wES << " bytes)";
}

// Local block buffers and a process call on a generated layer.
struct IpRun {
  IpNet net;
  std::vector<uint8_t> weights, biasBytes, in, out;
  std::vector<std::vector<uint8_t>> local;
  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH] = {};
  zarnAlgObj_t obj{};

  explicit IpRun(const SweepCase &c) : net(c.inputs, c.outputs, c.vectors, c.style) {
    // The seed comes from the shape, so each row always draws the same weights, biases and inputs.
    std::mt19937 rng(static_cast<uint32_t>(c.inputs * 977 + c.outputs * 31 + c.vectors * 7 + c.style));
    sZARN_Network_t &n = net.cp->network;
    n.weightsElemSize = c.wES;
    sZARN_InnerProductParams_t *p = net.params();
    p->enableRelu = c.relu;
    net.layer()->inData[0].elemType = c.inSigned;
    n.layers[0].outData[0].elemType = c.inSigned;
    // Only the data layer's tensor receives this Q. The inner product's copy of it was taken in
    // the constructor.
    n.layers[0].outData[0].dataQ = c.style == 10 ? 4 : 50;
    if (c.style == 0) {
      p->weightsQ = 7;
      p->inDataQ = 4;
      p->outDataQ = 2;
    } else {
      p->weightsQ = 20;
      p->biasQ = 3;
      // Style 1 uses a zero-weight value of 1,500 with 2-byte weights and 128 with 1-byte weights.
      // Style 10 uses 0.
      p->zeroWeightValue = c.style == 1 ? (c.wES == 2 ? 1500 : 128) : 0;
      net.layer()->outData[0].minVal = -(1 << 18);
      net.layer()->outData[0].maxVal = 1 << 18;
    }
    // inputs x outputs coefficients of wES bytes each. The biases take 2 bytes per output.
    const size_t coefs = static_cast<size_t>(c.inputs) * c.outputs;
    weights.resize(coefs * c.wES);
    for (auto &b : weights) b = static_cast<uint8_t>(rng());
    biasBytes.resize(2 * static_cast<size_t>(c.outputs));
    for (auto &b : biasBytes) b = static_cast<uint8_t>(rng());
    // Clears earlier registrations so the handles stored in the parameters refer only to this
    // row's buffers.
    ZARN_devMemClear();
    p->weights = ZARN_devMemRegister(weights.data(), weights.size());
    p->bias = ZARN_devMemRegister(biasBytes.data(), biasBytes.size());
    const sZARN_DataParams_t &ti = n.layers[0].outData[0];
    const sZARN_DataParams_t &to = net.layer()->outData[0];
    // Keeps at least one image even with no vectors, so both buffers are never empty.
    in.resize(static_cast<size_t>(ti.pitch[ZARN_PITCH_IMAGE]) * (c.vectors > 0 ? c.vectors : 1));
    for (auto &b : in) b = static_cast<uint8_t>(rng());
    out.assign(static_cast<size_t>(to.pitch[ZARN_PITCH_IMAGE]) * (c.vectors > 0 ? c.vectors : 1), kSentinel);
    // One block-size buffer per scratch entry, matching the limit the planner works to.
    local.assign(ZARN_NUM_SCRATCH, std::vector<uint8_t>(ZARN_BLOCK_BUF_SIZE));
    for (int32_t e = 0; e < ZARN_NUM_SCRATCH; e++) {
      scratch[e].base = local[e].data();
      scratch[e].size = ZARN_BLOCK_BUF_SIZE;
    }
    obj.createParams = net.cp.get();
  }

  std::string process(bool refBuild) {
    // Only the first pointer is set, and the remaining entries are null.
    uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {in.data()};
    uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {out.data()};
    // The process call reports its verdict on stdout, and the captured text is returned for the
    // caller to search.
    testing::internal::CaptureStdout();
    if (refBuild) {
      ZARN_innerProductProcessRef(&obj, nullptr, net.layer(), inPtrs, outPtrs, scratch);
    } else {
      ZARN_innerProductProcess(&obj, nullptr, net.layer(), inPtrs, outPtrs, scratch);
    }
    return testing::internal::GetCapturedStdout();
  }
};

class IpSweepTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(IpSweepTest, AcceleratorPathEqualsTheReferenceAndWritesOnlyTheVectors) {
  const SweepCase &c = GetParam();
  IpRun run(c);
  const std::string printed = run.process(false);
  // The compare step prints "outputRef" on a difference, so its absence means no output differed.
  EXPECT_NE(printed.find("ZARN_InnerProductLayer,     PASSED "), std::string::npos) << c << "\n" << printed;
  EXPECT_EQ(printed.find("outputRef"), std::string::npos) << c << "\n" << printed;
  // Only the first valid line of each output image is written.
  const sZARN_DataParams_t &to = run.net.layer()->outData[0];
  const size_t line = static_cast<size_t>(to.pitch[ZARN_PITCH_LINE]);
  const size_t image = static_cast<size_t>(to.pitch[ZARN_PITCH_IMAGE]);
  auto onlyVectorsWritten = [&](const char *program) -> ::testing::AssertionResult {
    for (size_t k = 0; k < run.out.size(); k++) {
      const size_t v = k / image, r = k % image;
      const bool written = r >= 4 * line + 4 && r < 4 * line + 4 + static_cast<size_t>(c.outputs) &&
                           v < static_cast<size_t>(c.vectors);
      if (!written && run.out[k] != kSentinel) {
        return ::testing::AssertionFailure() << c << ": " << program << " wrote image " << v << ", line "
                                             << r / line << ", column " << r % line;
      }
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(onlyVectorsWritten("orvel_bench"));
  // The pipeline's transfers were scatter-gather chains, placed at the base of scratch entry 0 (tensor steps
  // within 16 bits).
  if (c.vectors > 0 && c.outputs > 0 && c.inputs <= 4096) {
    const auto *pipe = reinterpret_cast<const zarnIpPipeline_t *>(run.local[0].data());
    EXPECT_EQ(pipe->fetch.active, 1) << c;
    EXPECT_EQ(pipe->store.active, 1) << c;
  }
  // The reference build writes the same places (and, in style 0, the same bytes).
  const std::vector<uint8_t> accel = run.out;
  std::fill(run.out.begin(), run.out.end(), kSentinel);
  const std::string refPrinted = run.process(true);
  EXPECT_NE(refPrinted.find("ZARN_InnerProductLayer,     PASSED "), std::string::npos) << c;
  EXPECT_TRUE(onlyVectorsWritten("orvel_bench_ref"));
  // Bytes are compared only in style 0. For the other styles, only the written positions and the
  // printed verdict are checked.
  if (c.style == 0) {
    for (size_t k = 0; k < accel.size(); k++) {
      ASSERT_EQ(run.out[k], accel[k]) << c << ": image " << k / image << ", column " << (k % image) % line;
    }
  }
}

// Input counts sit around 8 and 16, plus chunked sizes. 65,536 one-byte inputs form 65,536 / 4,096
// = 16 chunks, and with 2-byte weights 65,536 / 256 = 256 chunks. The last two rows have no
// vectors and no outputs.
INSTANTIATE_TEST_SUITE_P(
    Rows, IpSweepTest,
    ::testing::Values(SweepCase{"one input", 1, 9, 1, 0, 0, 0, 1}, SweepCase{"7 inputs", 7, 17, 2, 1, 1, 1, 1},
                      SweepCase{"8 inputs", 8, 8, 3, 10, 0, 0, 1}, SweepCase{"9 inputs", 9, 15, 1, 0, 1, 1, 1},
                      SweepCase{"15 inputs", 15, 16, 2, 1, 0, 0, 2}, SweepCase{"16 inputs", 16, 1, 5, 10, 1, 1, 1},
                      SweepCase{"17 inputs", 17, 7, 3, 0, 0, 1, 1}, SweepCase{"33 inputs", 33, 31, 4, 1, 1, 0, 1},
                      SweepCase{"few inputs, many outputs", 2, 2000, 2, 10, 0, 1, 1},
                      SweepCase{"few inputs, many vectors", 3, 40, 100, 0, 1, 0, 1},
                      SweepCase{"style 0, 16-bit weights", 40, 12, 2, 0, 0, 1, 2},
                      SweepCase{"style 10, 16-bit weights", 40, 12, 2, 10, 1, 0, 2},
                      SweepCase{"4096 inputs, vectors", 4096, 5, 6, 1, 0, 1, 1},
                      SweepCase{"4097 inputs (chunked)", 4097, 3, 2, 0, 0, 0, 1},
                      SweepCase{"8193 inputs (chunked), style 1 wide", 8193, 3, 2, 1, 1, 0, 2},
                      SweepCase{"6000 inputs (chunked), style 10", 6000, 11, 3, 10, 0, 1, 1},
                      SweepCase{"65,536 inputs (16 chunks, lines past 16-bit steps)", 65536, 2, 2, 0, 1, 1, 1},
                      SweepCase{"65,536 inputs, style 1 wide (256 chunks)", 65536, 1, 1, 1, 0, 0, 2},
                      SweepCase{"no vectors", 32, 10, 0, 1, 0, 0, 1}, SweepCase{"no outputs", 32, 0, 2, 0, 0, 0, 1}));

TEST(IpSweep, BiasFactorBeyondSeventeenBitsMatchesTheReference) {
  // Style 1 with a bias factor of 5,000 x 200 / 3 = 333,333: the accelerator path scales the biases with the
  // whole factor, as the reference does.
  for (int32_t relu = 0; relu <= 1; relu++) {
    SweepCase c{"large bias factor", 40, 12, 3, 1, relu, 0, 1};
    IpRun run(c);
    run.net.params()->weightsQ = 200;
    run.net.cp->network.layers[0].outData[0].dataQ = 5000;
    const std::string printed = run.process(false);
    EXPECT_NE(printed.find("PASSED"), std::string::npos) << c << "\n" << printed;
    // 5,000 x 200 / 3 = 333,333.3, truncated to 333,333.
    EXPECT_EQ(ZARN_innerProductBiasFactor(1, 5000, 200, 3), 333333);
  }
}

// Flips the top bit of output 7 of vector 0 after a run. The plan and first pointers are rebuilt,
// and the reference comparison must return 0 and print only that place, the changed byte and the
// original.
TEST(IpCompare, FirstDifferencePrintsVectorOutputAndBothBytes) {
  SweepCase c{"mismatch", 16, 10, 2, 0, 0, 1, 1};
  IpRun run(c);
  run.process(false);
  const sZARN_DataParams_t &to = run.net.layer()->outData[0];
  uint8_t *first = run.out.data() + 4 * to.pitch[ZARN_PITCH_LINE] + 4;
  const uint8_t was = first[7];
  first[7] = static_cast<uint8_t>(was ^ 0x80);
  zarnIpBlockParams_t bp;
  const uint8_t *firstIn = nullptr;
  uint8_t *firstOut = nullptr;
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {run.in.data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {run.out.data()};
  // Fills bp and the first input and output pointers that the comparison reads.
  ZARN_innerProductSetup(&run.obj, run.net.layer(), inPtrs, outPtrs, &bp, &firstIn, &firstOut);
  testing::internal::CaptureStdout();
  const int32_t verdict = ZARN_innerProductCompareRef(&run.obj, run.net.layer(), run.net.layer(), &bp, firstIn, firstOut);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(verdict, 0);
  const std::string want = "[0][7] - outData - " + std::to_string(first[7]) + "\toutputRef - " + std::to_string(was) + "\n";
  EXPECT_EQ(printed, want);
}

TEST(IpInit, RefusesShortWeightsAndBiases) {
  // 64 inputs x 10 outputs need 640 one-byte weights and 10 x 2 = 20 bias bytes.
  IpNet n(64, 10, 1, 0);
  std::vector<uint8_t> w(640), b(20);
  ZARN_devMemClear();
  n.params()->weights = ZARN_devMemRegister(w.data(), 639);
  n.params()->bias = ZARN_devMemRegister(b.data(), b.size());
  zarnLayerInitArgs_t args{};
  args.createParams = n.cp.get();
  args.layerIdx = 1;
  testing::internal::CaptureStdout();
  // One byte short in either buffer is refused with the output-node code and a message naming the
  // layer and both sizes.
  EXPECT_EQ(ZARN_innerProductInitSetup(&args), ZARN_IP_ERR_OUT_NODES);
  n.params()->weights = ZARN_devMemRegister(w.data(), 640);
  n.params()->bias = ZARN_devMemRegister(b.data(), 19);
  EXPECT_EQ(ZARN_innerProductInitSetup(&args), ZARN_IP_ERR_OUT_NODES);
  n.params()->bias = ZARN_devMemRegister(b.data(), 20);
  // Full-size buffers are accepted.
  EXPECT_EQ(ZARN_innerProductInitSetup(&args), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("inner product layer 1, weights buffer holds 639 bytes, 640 needed"), std::string::npos) << printed;
  EXPECT_NE(printed.find("inner product layer 1, bias buffer holds 19 bytes, 20 needed"), std::string::npos) << printed;
}

}  // namespace
