// Batch-normalisation layer: the check's codes in their order, and the reference against hand-computed values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_batchnorm.h"
#include "zarn_devmem.h"

namespace {

// A valid layer: 4 channels of 16 x 16, one image.
void makeBase(sZARN_CreateParams_t &cp) {
  cp.network.numLayers = 1;
  cp.network.weightsElemSize = 1;
  cp.network.quantStyle = ZARN_quantStyleP2Dynamic;
  sZARN_Layer_t &layer = cp.network.layers[0];
  layer.layerType = ZARN_BatchNormLayer;
  layer.numInBufs = 1;
  layer.numOutBufs = 1;
  for (sZARN_DataParams_t *d : {&layer.inData[0], &layer.outData[0]}) {
    d->dim[ZARN_DIM_N] = 1;
    d->dim[ZARN_DIM_C] = 4;
    d->dim[ZARN_DIM_H] = 16;
    d->dim[ZARN_DIM_W] = 16;
  }
  ZARN_batchNormParams(&layer)->numChannels = 4;
}

struct CheckCase {
  const char *name;
  std::function<void(sZARN_Layer_t &, sZARN_BatchNormParams_t &)> edit;
  int32_t expected;
};

class BnCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(BnCheck, ReturnsTheFirstFailingCode) {
  const CheckCase &c = GetParam();
  auto cp = std::make_unique<sZARN_CreateParams_t>();
  std::memset(cp.get(), 0, sizeof(*cp));
  makeBase(*cp);
  sZARN_Layer_t &layer = cp->network.layers[0];
  c.edit(layer, *ZARN_batchNormParams(&layer));
  EXPECT_EQ(ZARN_batchNormCheckParams(cp.get(), 0), c.expected) << c.name;
}

const CheckCase kCases[] = {
    {"valid", [](sZARN_Layer_t &, sZARN_BatchNormParams_t &) {}, 0},
    {"input width 0", [](sZARN_Layer_t &l, sZARN_BatchNormParams_t &) { l.inData[0].dim[ZARN_DIM_W] = 0; }, -1080},
    {"input height 0 and relu 2",
     [](sZARN_Layer_t &l, sZARN_BatchNormParams_t &p) {
       l.inData[0].dim[ZARN_DIM_H] = 0;
       p.enableRelu = 2;
     },
     -1081},
    {"output width 0", [](sZARN_Layer_t &l, sZARN_BatchNormParams_t &) { l.outData[0].dim[ZARN_DIM_W] = 0; }, -1082},
    {"output height 0", [](sZARN_Layer_t &l, sZARN_BatchNormParams_t &) { l.outData[0].dim[ZARN_DIM_H] = 0; }, -1083},
    {"channels differ", [](sZARN_Layer_t &, sZARN_BatchNormParams_t &p) { p.numChannels = 3; }, -1084},
    {"relu 2", [](sZARN_Layer_t &, sZARN_BatchNormParams_t &p) { p.enableRelu = 2; }, -1085},
    {"relu -1", [](sZARN_Layer_t &, sZARN_BatchNormParams_t &p) { p.enableRelu = -1; }, -1085},
    {"relu 1", [](sZARN_Layer_t &, sZARN_BatchNormParams_t &p) { p.enableRelu = 1; }, 0},
    // After the layer's own conditions: the output must hold the input.
    {"output narrower", [](sZARN_Layer_t &l, sZARN_BatchNormParams_t &) { l.outData[0].dim[ZARN_DIM_W] = 15; }, -1082},
    {"output shorter", [](sZARN_Layer_t &l, sZARN_BatchNormParams_t &) { l.outData[0].dim[ZARN_DIM_H] = 15; }, -1083},
    {"fewer output channels", [](sZARN_Layer_t &l, sZARN_BatchNormParams_t &) { l.outData[0].dim[ZARN_DIM_C] = 3; },
     -1084},
    {"fewer output planes",
     [](sZARN_Layer_t &l, sZARN_BatchNormParams_t &) { l.inData[0].dim[ZARN_DIM_N] = 2; }, -1084},
    {"relu 2 before a narrow output",
     [](sZARN_Layer_t &l, sZARN_BatchNormParams_t &p) {
       p.enableRelu = 2;
       l.outData[0].dim[ZARN_DIM_W] = 15;
     },
     -1085},
};

INSTANTIATE_TEST_SUITE_P(Table, BnCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase> &info) {
                           std::string n = info.param.name;
                           for (char &ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// algInit's buffer sizes follow the scale element the process reads, one byte or two as the header's
// weightsElemSize says, whatever the layer record's own weightsElemBits held before algInit rewrote it; a
// buffer that does not hold every channel's value is refused with the channel code.
struct BufferCase {
  const char *name;
  int32_t headerElemSize;
  int32_t layerElemBits;
  size_t scaleBytes;
  int32_t expected;
};

std::ostream &operator<<(std::ostream &os, const BufferCase &c) {
  return os << c.name << " (header " << c.headerElemSize << " bytes, layer " << c.layerElemBits << " bits, scale buffer "
            << c.scaleBytes << " bytes)";
}

class BnInitBuffers : public ::testing::TestWithParam<BufferCase> {};

TEST_P(BnInitBuffers, SizedByTheElementTheProcessReads) {
  const BufferCase &c = GetParam();
  auto cp = std::make_unique<sZARN_CreateParams_t>();
  std::memset(cp.get(), 0, sizeof(*cp));
  makeBase(*cp);
  cp->network.weightsElemSize = c.headerElemSize;
  sZARN_Layer_t &layer = cp->network.layers[0];
  layer.weightsElemBits = c.layerElemBits;
  // Scales of 1 (either element size), biases of 0.
  std::vector<uint8_t> scales(c.scaleBytes, 0);
  for (size_t i = 0; i < scales.size(); i += static_cast<size_t>(c.headerElemSize)) scales[i] = 1;
  std::vector<int16_t> biases(4, 0);
  ZARN_devMemClear();
  sZARN_BatchNormParams_t *p = ZARN_batchNormParams(&layer);
  p->scale = ZARN_devMemRegister(scales.data(), scales.size());
  p->bias = ZARN_devMemRegister(biases.data(), biases.size() * sizeof(int16_t));
  zarnLayerInitArgs_t args{};
  args.createParams = cp.get();
  args.layerIdx = 0;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  const int32_t status = ZARN_batchNormInitCheck(&args);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, c.expected) << c << "\n" << out;
  if (c.expected != 0) {
    EXPECT_NE(out.find("layer 0, batch-norm scale buffer holds " + std::to_string(c.scaleBytes)), std::string::npos)
        << c << "\n" << out;
  }
}

const BufferCase kBufferCases[] = {
    {"one-byte scales", 1, 8, 4, 0},
    {"layer record says 16 bits, header one byte", 1, 16, 4, 0},
    {"layer record says 8 bits, header two bytes", 2, 8, 4, -1084},
    {"two-byte scales", 2, 16, 8, 0},
    {"two-byte scales one byte short", 2, 16, 7, -1084},
};

INSTANTIATE_TEST_SUITE_P(Table, BnInitBuffers, ::testing::ValuesIn(kBufferCases));

// ---- The reference on hand-computed values ----

// One channel of 2 x 1 pixels (line pitch 10, border 4) through ZARN_batchNormRefCompute.
struct RefFixture {
  std::unique_ptr<sZARN_CreateParams_t> cp{new sZARN_CreateParams_t()};
  zarnAlgObj_t obj{};
  std::vector<uint8_t> scales, slopes, input;
  std::vector<int16_t> biases;
  zarnBatchNormBlockCfg_t cfg{};

  sZARN_Layer_t &layer() { return cp->network.layers[0]; }

  void build(int32_t style, uint8_t scale, int16_t bias, uint8_t slope, uint8_t px0, uint8_t px1) {
    std::memset(cp.get(), 0, sizeof(*cp));
    makeBase(*cp);
    cp->network.quantStyle = style;
    sZARN_Layer_t &l = layer();
    l.weightsElemBits = 8;
    sZARN_BatchNormParams_t *p = ZARN_batchNormParams(&l);
    p->numChannels = 1;
    scales = {scale};
    slopes = {slope};
    biases = {bias};
    input.assign(10 * 9, 0);
    input[4 * 10 + 4] = px0;
    input[4 * 10 + 5] = px1;
    ZARN_devMemClear();
    p->scale = ZARN_devMemRegister(scales.data(), scales.size());
    p->slope = ZARN_devMemRegister(slopes.data(), slopes.size());
    p->bias = ZARN_devMemRegister(biases.data(), biases.size() * sizeof(int16_t));
    obj.createParams = cp.get();
    cfg.width = 2;
    cfg.height = 1;
    cfg.inLinePitch = 10;
    cfg.inChPitch = 90;
    cfg.outLinePitch = 10;
    cfg.outChPitch = 90;
    cfg.quantStyle = style;
  }
};

int32_t noUpdate(sZARN_Layer_t *, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
  return 0;
}

struct RefCase {
  const char *name;
  int32_t style;
  uint8_t scale;
  int16_t bias;
  uint8_t slope;
  int32_t enableRelu, enableSlope;
  int32_t biasFactor;
  int32_t storedMin, storedMax;
  int32_t observedRange;
  uint8_t px0, px1;
  uint8_t want0, want1;
  int16_t inElemType;
};

class BnReference : public ::testing::TestWithParam<RefCase> {};

TEST_P(BnReference, HandComputedBytes) {
  const RefCase &c = GetParam();
  RefFixture f;
  f.build(c.style, c.scale, c.bias, c.slope, c.px0, c.px1);
  sZARN_BatchNormParams_t *p = ZARN_batchNormParams(&f.layer());
  p->enableRelu = c.enableRelu;
  p->enableSlope = c.enableSlope;
  p->slopeDivisor = 1;
  p->zeroWeightValue = 20;
  p->weightsQ = 5;
  p->inDataQ = 2;
  p->outDataQ = 4;  // style 0: shift 5 + 2 - 4 = 3
  f.cfg.enableRelu = c.enableRelu;
  f.cfg.enableSlope = c.enableSlope;
  f.cfg.biasFactor = c.biasFactor;
  f.cfg.inQ = p->inDataQ;
  f.cfg.inElemType = c.inElemType;
  f.layer().outData[0].minVal = c.storedMin;
  f.layer().outData[0].maxVal = c.storedMax;
  uint8_t *result = nullptr;
  ASSERT_EQ(ZARN_batchNormRefCompute(&f.obj, &f.cfg, &f.layer(), f.input.data(), 1, c.observedRange, noUpdate,
                                     &result),
            0);
  EXPECT_EQ(result[0], c.want0) << c.name << ": column 0";
  EXPECT_EQ(result[1], c.want1) << c.name << ": column 1";
  std::free(result);
}

const RefCase kRefCases[] = {
    // Style 10: scale 200 reads -56, bias 100 x 2^(2 - 8) rounded = (100 + 32) >> 6 = 2; sums -166 and -558;
    // slope 26 x 256 / 1 = 6656 gives -4316 and -14508. Range 12700 needs 14 bits, shift 14 - 7 = 7:
    // (-4316 + 64) >> 7 = -34 and (-14508 + 64) >> 7 = -113.
    {"style 10 slope, stored range", 10, 200, 100, 26, 0, 1, 4, -12700, 12700, 0, 3, 10, 0xDE, 0x8F, 0},
    // Its own range (-14508, -4316) needs 14 bits as well; a stored range of 100 (shift 0) saturates both.
    {"style 10 slope, observed range", 10, 200, 100, 26, 0, 1, 4, -100, 100, 1, 3, 10, 0xDE, 0x8F, 0},
    {"style 10 slope, small stored range saturates", 10, 200, 100, 26, 0, 1, 4, -100, 100, 0, 3, 10, 0x80, 0x80, 0},
    // Style 1: scale 30 - 20 = 10, bias (-50 x 256 + 128) >> 8 = -50; sums -30 (0 after the rectifier) and 40.
    // Range 1000: multiplier 16712, bytes 0 and 10.
    {"style 1 relu", 1, 30, -50, 0, 1, 0, 256, 0, 1000, 0, 2, 9, 0, 10, 0},
    // Style 0, signed input: scale 3, bias 7: sums 37 and -5; signed output without slope: 37 >> 3 = 4, -5 >> 3 = -1.
    {"style 0 signed", 0, 3, 7, 0, 0, 0, 1, 0, 0, 0, 10, 0xFC, 4, 0xFF, 1},
    // With the slope 64: -5 x 64 >> 8 = -2 for the non-positive sum; the positive one keeps its shift.
    {"style 0 slope", 0, 3, 7, 64, 0, 1, 1, 0, 0, 0, 10, 0xFC, 4, 0xFE, 1},
    // An element type other than 1 reads unsigned: 252 x 3 + 7 = 763, 763 >> 3 = 95.
    {"style 0 element type 2 reads unsigned", 0, 3, 7, 0, 0, 0, 1, 0, 0, 0, 10, 0xFC, 4, 95, 2},
    // Saturation at both bounds, signed output: scale 100, bias 7; 127 x 100 + 7 = 12707, >> 3 = 1588 -> 127
    // (its low 8 bits would be 52); -128 x 100 + 7 = -12793, >> 3 = -1600 -> -128 (low 8 bits 0xC0).
    {"style 0 signed saturates at both bounds", 0, 100, 7, 0, 0, 0, 1, 0, 0, 0, 0x7F, 0x80, 0x7F, 0x80, 1},
    // The slope's product saturates too: -12793 x 127 >> 8 = -6347 -> -128; the positive sum 1588 -> 127.
    {"style 0 slope saturates at both bounds", 0, 100, 7, 127, 0, 1, 1, 0, 0, 0, 0x80, 0x7F, 0x80, 0x7F, 1},
    // Unsigned output (relu): 0 x 100 - 50 = -50 -> 0; 200 x 100 - 50 = 19950 -> 255 (low 8 bits 238).
    {"style 0 relu saturates at both bounds", 0, 100, -50, 0, 1, 0, 1, 0, 0, 0, 0, 200, 0, 255, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, BnReference, ::testing::ValuesIn(kRefCases),
                         [](const ::testing::TestParamInfo<RefCase> &info) {
                           std::string n = info.param.name;
                           for (char &ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// The bias term of styles 1 and 10 by the shared exact rule, and the channel's bound: input Q 20 and bias 3000
// give +12,288,000 (a 32-bit product would wrap it to -4,489,216); terms beyond 32 bits, or that the channel's
// products could carry past it, are refused.
TEST(BnBiasTerm, ExactOrRefused) {
  struct Case {
    int32_t style;
    int16_t bias;
    int64_t factor;
    int32_t inQ;
    int64_t scale;
    int32_t term;
    int32_t refused;
  };
  const Case cases[] = {
      {10, 3000, 1, 20, 1, 12288000, 0},
      {10, 3000, 1, 2, -56, 47, 0},            // (3000 + 32) >> 6
      {10, -3000, 1, -4, 100, -1, 0},          // (-3000 + 2048) >> 12 = floor(-952 / 4096)
      {10, 1, 1, 40, 1, 0, 1},                 // 2^32
      {10, 32767, 1, 24, 1, 32767 << 16, 0},   // 2^31 - 2^16 plus 255: fits
      {10, 32767, 1, 24, 300, 0, 1},           // plus 255 x 300 passes 2^31
      {1, 100, int64_t{1} << 40, 0, 1, 0, 1},  // the factor alone: beyond
      {1, -50, 256, 0, 10, -50, 0},
  };
  for (const Case &c : cases) {
    int32_t term = 7;
    testing::internal::CaptureStdout();
    const int32_t refused = ZARN_batchNormBiasTerm(4, 2, c.style, c.bias, c.factor, c.inQ, c.scale, &term);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused != 0, c.refused != 0) << "style " << c.style << ", bias " << c.bias << ", Q " << c.inQ;
    if (c.refused == 0) {
      EXPECT_EQ(term, c.term) << "style " << c.style << ", bias " << c.bias << ", Q " << c.inQ;
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("BatchNorm layer 4: channel 2: bias term"), std::string::npos) << out;
    }
  }
}

}  // namespace
