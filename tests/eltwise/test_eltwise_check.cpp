// Element-wise parameter check: every code in its order, the conditions added after them, and the refusal of
// Q values whose shifts or scale factors the kernels cannot hold.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "zarn_eltwise_check.h"
#include "zarn_eltwise_setup.h"

namespace {

using L = sZARN_Layer_t;
using P = sZARN_EltWiseParams_t;
using C = sZARN_CreateParams_t;

// One row of the parameter check table: the edit to apply to the valid base built by makeBase, and
// the code ZARN_eltWiseCheckParams must then return.
struct CheckCase {
  const char *name;
  // Takes the create params, the element-wise layer and that layer's params. The edit runs after
  // makeBase, so an empty edit leaves the base untouched and expects 0.
  std::function<void(C &, L &, P &)> edit;
  int32_t expected;
};

// Always sets the image count to 1. Rows that need more images change dim[ZARN_DIM_N] afterwards
// in their edit.
void setTensor(sZARN_DataParams_t *t, int32_t id, int32_t c, int32_t h, int32_t w) {
  t->dataId = id;
  t->dim[ZARN_DIM_N] = 1;
  t->dim[ZARN_DIM_C] = c;
  t->dim[ZARN_DIM_H] = h;
  t->dim[ZARN_DIM_W] = w;
}

// A valid sum of two 4 x 16 x 20 inputs (produced by two data layers) in style 0.
void makeBase(C &cp) {
  // The network has two data layers at indices 0 and 1 and the element-wise layer at index 2. Both
  // tests pass index 2 to the functions they call.
  cp.network.numLayers = 3;
  cp.network.dataElemSize = 1;
  cp.network.quantStyle = ZARN_quantStyleFixed;
  for (int k = 0; k < 2; k++) {
    L &data = cp.network.layers[k];
    data.layerType = ZARN_DataLayer;
    data.numOutBufs = 1;
    // Data layer k writes dataId k, the same id that inData[k] of the element-wise layer carries
    // below.
    setTensor(&data.outData[0], k, 4, 16, 20);
  }
  L &layer = cp.network.layers[2];
  layer.layerType = ZARN_EltWiseLayer;
  layer.layersGroupId = 1;
  layer.numInBufs = 2;
  layer.numOutBufs = 1;
  setTensor(&layer.inData[0], 0, 4, 16, 20);
  setTensor(&layer.inData[1], 1, 4, 16, 20);
  setTensor(&layer.outData[0], 2, 4, 16, 20);
  // The params are reached through ZARN_eltWiseParams on the layer. The tests reach them the same
  // way, so an edit changes the same fields the check reads.
  P &p = *ZARN_eltWiseParams(&layer);
  p.numChannels = 4;
  p.eltWiseType = 1;
  p.numInData = 2;
  p.inDataQ[0] = 5;
  p.inDataQ[1] = 7;
  p.outDataQ = 6;
  p.outUnsigned = 1;
}

// Several rows break two conditions at once, such as inWidth0BeatsInHeight or typeBeatsChannels;
// their expected code pins which condition is checked first. In typeNegativeIsLargeUnsigned, -1 is
// refused with the same code as 3. In secondInputFewerImages, a difference in image count is
// reported with the channel code -1035.
const CheckCase kCases[] = {
    {"valid", [](C &, L &, P &) {}, 0},
    // The documented conditions, in order.
    {"inWidth0", [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_W] = 0; }, -1030},
    {"inWidth0BeatsInHeight", [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_W] = 0; l.inData[0].dim[ZARN_DIM_H] = 0; }, -1030},
    {"inHeightNegative", [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_H] = -1; }, -1031},
    {"outWidth0", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_W] = 0; }, -1032},
    {"outHeight0", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_H] = 0; }, -1033},
    {"outHeight0BeatsType", [](C &, L &l, P &p) { l.outData[0].dim[ZARN_DIM_H] = 0; p.eltWiseType = 3; }, -1033},
    {"product", [](C &, L &, P &p) { p.eltWiseType = 0; }, 0},
    {"maximum", [](C &, L &, P &p) { p.eltWiseType = 2; }, 0},
    {"type3", [](C &, L &, P &p) { p.eltWiseType = 3; }, -1034},
    {"typeNegativeIsLargeUnsigned", [](C &, L &, P &p) { p.eltWiseType = -1; }, -1034},
    {"typeBeatsChannels", [](C &, L &, P &p) { p.eltWiseType = 3; p.numChannels = 3; }, -1034},
    {"channelsDiffer", [](C &, L &, P &p) { p.numChannels = 3; }, -1035},
    {"channelsBeatInputs", [](C &, L &, P &p) { p.numChannels = 3; p.numInData = 3; }, -1035},
    {"threeInputs", [](C &, L &l, P &p) { p.numInData = 3; l.numInBufs = 3; }, -1036},
    // Conditions added after the documented ones, with their codes.
    {"negativeInputs", [](C &, L &, P &p) { p.numInData = -1; }, -1036},
    {"moreInputsThanBuffers", [](C &, L &l, P &) { l.numInBufs = 1; }, -1036},
    {"oneInput", [](C &, L &l, P &p) { p.numInData = 1; l.numInBufs = 1; }, 0},
    {"noInput", [](C &, L &, P &p) { p.numInData = 0; }, 0},
    {"secondInputNarrower", [](C &, L &l, P &) { l.inData[1].dim[ZARN_DIM_W] = 19; }, -1030},
    {"secondInputShorter", [](C &, L &l, P &) { l.inData[1].dim[ZARN_DIM_H] = 15; }, -1031},
    {"secondInputFewerChannels", [](C &, L &l, P &) { l.inData[1].dim[ZARN_DIM_C] = 3; }, -1035},
    {"secondInputFewerImages", [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_N] = 2; l.outData[0].dim[ZARN_DIM_N] = 2; }, -1035},
    {"secondInputUnreadWhenOneInput", [](C &, L &l, P &p) { p.numInData = 1; l.inData[1].dim[ZARN_DIM_W] = 3; }, 0},
    {"outputNarrower", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_W] = 19; }, -1032},
    {"outputShorter", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_H] = 15; }, -1033},
    {"outputFewerImages", [](C &, L &l, P &) {
       // Here the inputs have two images and the output keeps one. This is refused with -1035, the
       // same code as a mismatch in image count between the inputs.
       l.inData[0].dim[ZARN_DIM_N] = 2; l.inData[1].dim[ZARN_DIM_N] = 2; }, -1035},
    {"widthBeyondTransfers", [](C &, L &l, P &) {
       // A width of 65505 on every tensor is refused with the output-width code -1032, while the
       // next row shows 65504 is accepted.
       for (auto *t : {&l.inData[0], &l.inData[1], &l.outData[0]}) t->dim[ZARN_DIM_W] = 65505; }, -1032},
    {"widest", [](C &, L &l, P &) {
       for (auto *t : {&l.inData[0], &l.inData[1], &l.outData[0]}) t->dim[ZARN_DIM_W] = 65504; }, 0},
};

class EltwiseCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(EltwiseCheckTest, ReturnsTheFirstFailingCode) {
  const CheckCase &c = GetParam();
  // The create params are zeroed before makeBase. Every field it does not set, such as each dataQ,
  // therefore starts at 0.
  auto cp = std::make_unique<C>();
  std::memset(cp.get(), 0, sizeof(C));
  makeBase(*cp);
  L &layer = cp->network.layers[2];
  // The edit changes layer 2 in place, and the check is then run on that same index.
  c.edit(*cp, layer, *ZARN_eltWiseParams(&layer));
  EXPECT_EQ(ZARN_eltWiseCheckParams(cp.get(), 2), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, EltwiseCheckTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

// algInit's check: Q values the kernels cannot hold are refused with -1036 and a line naming the layer.
struct QCase {
  const char *name;
  int32_t style;
  int32_t type;
  int32_t q0, q1, outQ; // style 0: the layer's words; dynamic styles: the producers' q
  int32_t expected;
};

class EltwiseQCheckTest : public ::testing::TestWithParam<QCase> {};

TEST_P(EltwiseQCheckTest, RefusesValuesTheKernelsCannotHold) {
  const QCase &c = GetParam();
  auto cp = std::make_unique<C>();
  std::memset(cp.get(), 0, sizeof(C));
  makeBase(*cp);
  // Replaces the fixed style set by makeBase with the row's style (0, 1 or 10).
  cp->network.quantStyle = c.style;
  L &layer = cp->network.layers[2];
  P &p = *ZARN_eltWiseParams(&layer);
  p.eltWiseType = c.type;
  p.inDataQ[0] = c.q0;
  p.inDataQ[1] = c.q1;
  p.outDataQ = c.outQ;
  // Q is written both into the layer's inDataQ words and into the producers' dataQ. Which of the
  // two the check reads depends on the style, so one row serves every style.
  cp->network.layers[0].outData[0].dataQ = c.q0;
  cp->network.layers[1].outData[0].dataQ = c.q1;
  zarnLayerInitArgs_t args;
  std::memset(&args, 0, sizeof(args));
  args.createParams = cp.get();
  args.layerIdx = 2;
  // Stdout is captured so the test can check that a refused row names the layer. The message reads
  // "layer 2" because that is the index passed in args.
  testing::internal::CaptureStdout();
  const int32_t status = ZARN_eltWiseInitCheck(&args);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, c.expected) << c.name;
  // An accepted row must print nothing at all. A refused row must print the line naming layer 2
  // and its input Qs.
  if (c.expected != 0) {
    EXPECT_NE(out.find("Eltwise layer 2: input Qs"), std::string::npos) << c.name << ": " << out;
  } else {
    EXPECT_EQ(out, "") << c.name;
  }
}

// In the style 1 rows the factor is the largest Q x 256 / q. For example, q 2 and 4 give 512 and
// 256, and q 1 and 256 give 65536 and 256. With q 1 and 32896 the factors are 8421376 and 256, so
// a sum reaches 255 x 8421632 = 2147516160, just above 2^31 = 2147483648. The maximum reaches only
// 255 x 8421376 = 2147450880, so it fits. In the fixed rows the shift is the largest Q minus the
// input Q: 31 passes and 32 fails for a sum, and 24 passes and 25 fails for a maximum.
INSTANTIATE_TEST_SUITE_P(
    Table, EltwiseQCheckTest,
    ::testing::Values(QCase{"fixed sum shift 2", 0, 1, 5, 7, 6, 0},
                      QCase{"fixed sum shift 31", 0, 1, 0, 31, 0, 0},
                      QCase{"fixed sum shift 32", 0, 1, 0, 32, 0, -1036},
                      QCase{"fixed sum both shifted past 40 bits", 0, 1, -31, -30, 0, -1036},
                      QCase{"fixed maximum shift 24", 0, 2, 0, 24, 0, 0},
                      QCase{"fixed maximum shift 25", 0, 2, 0, 25, 0, -1036},
                      QCase{"fixed product ignores shifts", 0, 0, 0, 40, 0, 0},
                      QCase{"fixed output Q far above", 0, 1, 1, 2, 1000, 0},
                      QCase{"style 1 factors 512 and 256", 1, 1, 2, 4, 0, 0},
                      QCase{"style 1 factor 65536", 1, 1, 1, 256, 0, 0},
                      QCase{"style 1 factor 76800", 1, 1, 1, 300, 0, 0},
                      QCase{"style 1 sum of 255 x factors just past 2^31", 1, 1, 1, 32896, 0, -1036},
                      QCase{"style 1 maximum of the same factors fits", 1, 2, 1, 32896, 0, 0},
                      QCase{"style 1 factor beyond 2^31 / 255", 1, 2, 1, 40000, 0, -1036},
                      QCase{"style 1 Q of 0 counts as 1", 1, 1, 0, 40000, 0, -1036},
                      QCase{"style 1 product ignores factors", 1, 0, 1, 10000, 0, 0},
                      QCase{"style 10 shift 14 sum", 10, 1, 0, 14, 0, 0},
                      QCase{"style 10 shift 15 sum", 10, 1, 0, 15, 0, 0},
                      QCase{"style 10 shift 23 sum", 10, 1, 0, 23, 0, 0},
                      QCase{"style 10 shift 24 sum", 10, 1, 0, 24, 0, -1036},
                      QCase{"style 10 shift 23 maximum", 10, 2, 0, 23, 0, 0},
                      QCase{"style 10 shift 24 maximum", 10, 2, 0, 24, 0, -1036},
                      QCase{"style 10 negative Qs align to the largest", 10, 1, -30, -8, 0, 0},
                      QCase{"style 10 shift 31", 10, 2, 0, 31, 0, -1036},
                      QCase{"style 10 shift 40", 10, 1, 40, 0, 0, -1036}),
    [](const ::testing::TestParamInfo<QCase> &info) {
      // Every character other than a letter or digit becomes '_', because gtest accepts only such
      // characters in parameter names.
      std::string n = info.param.name;
      for (char &ch : n) {
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
      }
      return n;
    });

} // namespace
