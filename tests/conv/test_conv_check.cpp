// Convolution parameter check: every code in its order, and the edge cases of each condition.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <cstring>

#include "zarn_conv2d_check.h"

namespace {

// One table row. name labels the generated test and its failure messages, edit changes the valid
// base layer in place, and expected is the code ZARN_convCheckParams must return for the edited
// record.
struct CheckCase {
  const char *name;
  // The lambda receives the whole create-params record, layer 0 of it, and that layer's
  // convolution params, so a case can change network-wide fields such as quantStyle as well as
  // per-layer ones.
  std::function<void(sZARN_CreateParams_t &, sZARN_Layer_t &, sZARN_ConvParams_t &)> edit;
  int32_t expected;
};

// A valid 3x3 layer: 8 -> 16 channels on 16 x 16, pad 1, style 0 with shift 5.
void makeBase(sZARN_CreateParams_t &cp) {
  // The base is built to pass (the "valid" row expects 0). With pad 1 and stride 1 the output
  // width is (16 + 2*1 - 3) / 1 + 1 = 16, which matches the output record, and the style-0
  // rescaling shift is weightsQ 6 + inDataQ 4 - outDataQ 5 = 5.
  cp.network.numLayers = 1;
  cp.network.weightsElemSize = 1;
  cp.network.quantStyle = ZARN_quantStyleFixed;
  sZARN_Layer_t &layer = cp.network.layers[0];
  layer.layerType = ZARN_ConvolutionLayer;
  layer.numInBufs = 1;
  layer.numOutBufs = 1;
  layer.inData[0].dim[ZARN_DIM_N] = 1;
  layer.inData[0].dim[ZARN_DIM_C] = 8;
  layer.inData[0].dim[ZARN_DIM_H] = 16;
  layer.inData[0].dim[ZARN_DIM_W] = 16;
  layer.outData[0].dim[ZARN_DIM_N] = 1;
  layer.outData[0].dim[ZARN_DIM_C] = 16;
  layer.outData[0].dim[ZARN_DIM_H] = 16;
  layer.outData[0].dim[ZARN_DIM_W] = 16;
  // Every parameter below is written through the pointer ZARN_convParams returns for this layer,
  // the same pointer the test body hands to each edit.
  sZARN_ConvParams_t &p = *ZARN_convParams(&layer);
  p.numInChannels = 8;
  p.numOutChannels = 16;
  p.numGroups = 1;
  p.kernelW = p.kernelH = 3;
  p.strideW = p.strideH = 1;
  p.dilationW = p.dilationH = 1;
  p.padW = p.padH = 1;
  p.weightsQ = 6;
  p.inDataQ = 4;
  p.outDataQ = 5;
  p.enableRelu = 1;
  p.kernelType = 0;
  // Pool kernel 2 and stride 2 are set even though pooling stays off. This lets a row switch
  // pooling on with one field and still pass, as poolingValid does, or fail on exactly one pool
  // field.
  p.poolParams.poolingType = 0;
  p.poolParams.kernelW = p.poolParams.kernelH = 2;
  p.poolParams.strideW = p.poolParams.strideH = 2;
}

using L = sZARN_Layer_t;
using P = sZARN_ConvParams_t;
using C = sZARN_CreateParams_t;

// Keeps the record's channel dimension and numInChannels equal. Changing only one of them is
// itself refused with -1004, as inChannelsMismatch shows.
void setInC(L &l, P &p, int32_t c) {
  l.inData[0].dim[ZARN_DIM_C] = c;
  p.numInChannels = c;
}
// Same pairing for output channels: a mismatch alone gives -1005.
void setOutC(L &l, P &p, int32_t c) {
  l.outData[0].dim[ZARN_DIM_C] = c;
  p.numOutChannels = c;
}

// Depthwise: 8 channels in 8 groups, inW wide, the output record outW wide.
void setDepthwise(L &l, P &p, int32_t inW, int32_t outW) {
  // Eight output channels over the base's eight inputs and eight groups give one channel per
  // group. The output width is passed in so it can match the stride, e.g. 13000 wide at stride 2
  // with pad 1 gives (13000 + 2 - 3) / 2 + 1 = 6500.
  setOutC(l, p, 8);
  p.numGroups = 8;
  l.inData[0].dim[ZARN_DIM_W] = inW;
  l.outData[0].dim[ZARN_DIM_W] = outW;
}

// Rows are grouped by the condition they hit. A row that breaks two conditions shows which code
// wins: inWidth0BeatsInHeight expects -1000 rather than -1001, and kernelType2BeatsOutChannels
// expects -1008 ahead of -1005, so the order is not the numeric order of the codes.
const CheckCase kCases[] = {
    {"valid", [](C &, L &, P &) {}, 0},
    // The documented conditions, in order.
    {"inWidth0", [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_W] = 0; }, -1000},
    {"inWidth0BeatsInHeight", [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_W] = 0; l.inData[0].dim[ZARN_DIM_H] = 0; }, -1000},
    {"inHeightNegative", [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_H] = -1; }, -1001},
    {"outWidth0", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_W] = 0; }, -1002},
    {"outHeight0", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_H] = 0; }, -1003},
    {"inChannels2048Pass", [](C &, L &l, P &p) { setInC(l, p, 2048); }, 0},
    {"inChannels2049", [](C &, L &l, P &p) { setInC(l, p, 2049); }, -1004},
    {"inChannelsMismatch", [](C &, L &l, P &p) { p.numInChannels = 7; (void)l; }, -1004},
    {"kernelType2", [](C &, L &, P &p) { p.kernelType = 2; }, -1008},
    {"kernelTypeNegative", [](C &, L &, P &p) { p.kernelType = -1; }, -1008},
    {"kernelType2BeatsOutChannels", [](C &, L &, P &p) { p.kernelType = 2; p.numOutChannels = 15; }, -1008},
    {"outChannelsMismatch", [](C &, L &, P &p) { p.numOutChannels = 15; }, -1005},
    {"outChannels2049", [](C &, L &l, P &p) { setOutC(l, p, 2049); }, -1005},
    {"kernelW0", [](C &, L &, P &p) { p.kernelW = 0; }, -1006},
    {"kernelW3Dilation4Spans9", [](C &, L &, P &p) { p.kernelW = 3; p.dilationW = 4; }, 0},
    {"kernelW3Dilation5Spans11", [](C &, L &, P &p) { p.kernelW = 3; p.dilationW = 5; }, -1006},
    {"kernelW10", [](C &, L &, P &p) { p.kernelW = 10; }, -1006},
    {"kernelH0", [](C &, L &, P &p) { p.kernelH = 0; }, -1007},
    {"kernelH3Dilation5", [](C &, L &, P &p) { p.dilationH = 5; }, -1007},
    {"strideW3", [](C &, L &, P &p) { p.strideW = 3; }, -1009},
    {"strideW0", [](C &, L &, P &p) { p.strideW = 0; }, -1009},
    {"strideH4Pass", [](C &, L &, P &p) { p.strideH = 4; }, 0},
    {"strideH5", [](C &, L &, P &p) { p.strideH = 5; }, -1010},
    {"style0OutQTooLarge", [](C &, L &, P &p) { p.outDataQ = 11; }, -1011},
    {"style1OutQLargerPasses", [](C &c, L &, P &p) { c.network.quantStyle = 1; p.outDataQ = 11; }, 0},
    {"poolType2", [](C &, L &, P &p) { p.enablePooling = 1; p.poolParams.poolingType = 2; }, -1012},
    {"poolKernelW3", [](C &, L &, P &p) { p.enablePooling = 1; p.poolParams.kernelW = 3; }, -1013},
    {"poolKernelW3WithoutPooling", [](C &, L &, P &p) { p.enablePooling = 0; p.poolParams.kernelW = 3; }, 0},
    {"poolKernelW3PoolingFlag2", [](C &, L &, P &p) { p.enablePooling = 2; p.poolParams.kernelW = 3; }, 0},
    {"poolKernelH3", [](C &, L &, P &p) { p.enablePooling = 1; p.poolParams.kernelH = 3; }, -1014},
    {"poolStrideW1", [](C &, L &, P &p) { p.enablePooling = 1; p.poolParams.strideW = 1; }, -1015},
    {"poolStrideH1", [](C &, L &, P &p) { p.enablePooling = 1; p.poolParams.strideH = 1; }, -1016},
    {"poolingValid", [](C &, L &, P &p) { p.enablePooling = 1; }, 0},
    // Conditions after the documented ones.
    {"groups0", [](C &, L &, P &p) { p.numGroups = 0; }, -1004},
    {"groupsNegative", [](C &, L &, P &p) { p.numGroups = -2; }, -1004},
    {"groupsNotDividingIn", [](C &, L &, P &p) { p.numGroups = 3; }, -1004},
    {"groupsNotDividingOut", [](C &, L &l, P &p) { p.numGroups = 4; setOutC(l, p, 18); }, -1005},
    {"groupsDepthwise", [](C &, L &l, P &p) { p.numGroups = 8; setOutC(l, p, 8); }, 0},
    {"zeroInChannels", [](C &, L &l, P &p) { setInC(l, p, 0); }, -1004},
    {"zeroOutChannels", [](C &, L &l, P &p) { setOutC(l, p, 0); }, -1005},
    {"padW5", [](C &, L &, P &p) { p.padW = 5; }, -1006},
    {"padWNegative", [](C &, L &, P &p) { p.padW = -1; }, -1006},
    {"padW4Pass", [](C &, L &l, P &p) { p.padW = 4; l.outData[0].dim[ZARN_DIM_W] = 22; }, 0},
    {"padH5", [](C &, L &, P &p) { p.padH = 5; }, -1007},
    {"negativeDilationW", [](C &, L &, P &p) { p.kernelW = 2; p.dilationW = -1; }, -1006},
    {"negativeDilationH", [](C &, L &, P &p) { p.kernelH = 2; p.dilationH = -1; }, -1007},
    {"outWidthSmallerThanWritten", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_W] = 15; }, -1002},
    {"outHeightSmallerThanWritten", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_H] = 15; }, -1003},
    {"outWidthLargerAccepted", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_W] = 17; }, 0},
    {"pooledOutWidth7", [](C &, L &l, P &p) { p.enablePooling = 1; l.outData[0].dim[ZARN_DIM_W] = 7; }, -1002},
    {"pooledOutWidth8", [](C &, L &l, P &p) { p.enablePooling = 1; l.outData[0].dim[ZARN_DIM_W] = 8; }, 0},
    {"pooledOddConvRoundsDown", [](C &, L &l, P &p) {
       // Without padding the convolution gives 16 - 3 + 1 = 14 columns, and 2x2 pooling with
       // stride 2 halves that to 7, so an output width of 7 is accepted here, while with pad 1
       // (pooledOutWidth7) it is refused.
       p.enablePooling = 1; p.padW = 0; l.outData[0].dim[ZARN_DIM_W] = 7; }, 0},  // conv 14 -> 7
    {"kernelWiderThanInput", [](C &, L &l, P &p) {
       // A kernel span of 9 is accepted on its own (kernelW3Dilation4Spans9). On a 4-wide input
       // with no padding it yields no output column, and the table expects the output-width code
       // for that.
       l.inData[0].dim[ZARN_DIM_W] = 4; p.kernelW = 9; p.padW = 0; }, -1002},
    {"strideOffsetPastBorderW", [](C &, L &l, P &p) {
       // Pad 4 alone passes (padW4Pass). It is the stride-offset flag together with a 2-wide
       // kernel at stride 2 that the table expects to be refused with the stride-width code.
       l.strideOffsetFlag = 1; p.kernelW = 2; p.padW = 4; p.strideW = 2; }, -1009},
    {"strideOffsetWithinBorder", [](C &, L &l, P &p) { l.strideOffsetFlag = 1; p.strideW = 2; p.strideH = 2; }, 0},
    {"strideOffsetPastBorderH", [](C &, L &l, P &p) {
       // Height counterpart of the row above, expected to be refused with the stride-height code
       // -1010.
       l.strideOffsetFlag = 1; p.kernelH = 2; p.padH = 4; p.strideH = 2; }, -1010},
    {"style0Shift31", [](C &, L &, P &p) { p.weightsQ = 20; p.inDataQ = 11; p.outDataQ = 0; }, 0},
    {"style0Shift32", [](C &, L &, P &p) { p.weightsQ = 20; p.inDataQ = 12; p.outDataQ = 0; }, -1011},
    {"style10ShiftNotChecked", [](C &c, L &, P &p) {
       // These Q values give a shift of 20 + 12 - 0 = 32, which style 0 refuses (style0Shift32).
       // Under quantStyle 10 the same values are expected to pass.
       c.network.quantStyle = 10; p.weightsQ = 20; p.inDataQ = 12; p.outDataQ = 0; }, 0},
    // Depthwise layers too wide for a block of one row: the tiled engine takes the shapes its dense kernels
    // compute; the others are refused with the input-width code.
    {"depthwiseWide3x3Passes", [](C &, L &l, P &p) { setDepthwise(l, p, 9000, 9000); }, 0},
    {"depthwiseWide1x1Passes", [](C &, L &l, P &p) {
       // A 1x1 kernel with no padding on a 9000-wide depthwise layer is expected to pass.
       setDepthwise(l, p, 9000, 9000); p.kernelW = p.kernelH = 1; p.padW = p.padH = 0; }, 0},
    {"depthwiseWideColumnPasses", [](C &, L &l, P &p) {
       // Kernel 1 wide and 3 high (kernelH and padH keep their base values) on the same 9000-wide
       // depthwise layer is expected to pass.
       setDepthwise(l, p, 9000, 9000); p.kernelW = 1; p.padW = 0; }, 0},
    {"depthwiseWideStride2", [](C &, L &l, P &p) {
       // 13000 columns at stride 2 are refused with the input-width code -1000, while 10000
       // columns at stride 2 (depthwiseStride2Fits) pass.
       setDepthwise(l, p, 13000, 6500); p.strideW = 2; }, -1000},
    {"depthwiseWide5x5", [](C &, L &l, P &p) {
       // A 5x5 depthwise kernel at 7000 columns is refused with -1000, while the same kernel at
       // 6000 columns passes in the row below.
       setDepthwise(l, p, 7000, 7000); p.kernelW = p.kernelH = 5; p.padW = p.padH = 2; }, -1000},
    {"depthwiseStride2Fits", [](C &, L &l, P &p) { setDepthwise(l, p, 10000, 5000); p.strideW = 2; }, 0},
    {"depthwise5x5JustFits", [](C &, L &l, P &p) {
       setDepthwise(l, p, 6000, 6000); p.kernelW = p.kernelH = 5; p.padW = p.padH = 2; }, 0},
    {"groupedWideNotDepthwisePasses", [](C &, L &l, P &p) {
       // Four groups over eight channels put two channels in each group, so the layer is not
       // depthwise. At 9000 wide with stride 2 the output is (9000 + 2 - 3) / 2 + 1 = 4500, which
       // is accepted.
       setDepthwise(l, p, 9000, 4500); p.numGroups = 4; p.strideW = 2; }, 0},
};

// The fixture carries no state; each run gets its CheckCase through GetParam.
class ConvCheck : public ::testing::TestWithParam<CheckCase> {};

// Each case starts from a fresh base layer and applies its edit. It then checks two things: the
// check returns the expected code, and the check does not write to the network record.
TEST_P(ConvCheck, ReturnsTheFirstFailingCode) {
  // The record is value-initialised before makeBase fills it, so fields makeBase leaves alone,
  // such as enablePooling and strideOffsetFlag, start at zero unless an edit sets them.
  auto cp = std::make_unique<sZARN_CreateParams_t>();
  *cp = sZARN_CreateParams_t{};
  makeBase(*cp);
  sZARN_Layer_t &layer = cp->network.layers[0];
  // The edit gets layer 0 and its params, the same layer the check is asked about below.
  GetParam().edit(*cp, layer, *ZARN_convParams(&layer));
  // The copy is taken after the edit, so the comparison below can only see writes made by
  // ZARN_convCheckParams itself.
  const sZARN_Network_t before = cp->network;
  // The second argument 0 selects layers[0], the layer the base and the edit set up.
  EXPECT_EQ(ZARN_convCheckParams(cp.get(), 0), GetParam().expected) << GetParam().name;
  EXPECT_EQ(0, std::memcmp(&before, &cp->network, sizeof(before))) << "the check changed the record";
}

// gtest requires generated test names to be unique and made only of letters, digits and
// underscores, so each name in kCases must follow that rule.
INSTANTIATE_TEST_SUITE_P(Table, ConvCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

// The refusals added to the check say why, naming the layer and the values at fault.
TEST(ConvCheckMessages, RefusalsNameTheLayerAndTheValues) {
  // Like CheckCase, with the exact text the check must print to stdout for that refusal.
  struct Row {
    const char *name;
    std::function<void(sZARN_CreateParams_t &, sZARN_Layer_t &, sZARN_ConvParams_t &)> edit;
    int32_t expected;
    const char *line;
  };
  // Shift examples: 20 + 12 - 0 = 32 and 30 + 12 - 2 = 40, both over 31. The last row's base Q
  // values give 6 + 4 - 11 = -1, which is refused with -1011 but prints nothing.
  const Row rows[] = {
      {"style-0 shift 32", [](C &, L &, P &p) { p.weightsQ = 20; p.inDataQ = 12; p.outDataQ = 0; }, -1011,
       "Convolution layer 0: weightsQ 20 + inDataQ 12 - outDataQ 0 gives a rescaling shift of 32, more than 31 "
       "bits\n"},
      {"style-0 shift 40", [](C &, L &, P &p) { p.weightsQ = 30; p.inDataQ = 12; p.outDataQ = 2; }, -1011,
       "Convolution layer 0: weightsQ 30 + inDataQ 12 - outDataQ 2 gives a rescaling shift of 40, more than 31 "
       "bits\n"},
      {"too wide depthwise", [](C &, L &l, P &p) { setDepthwise(l, p, 13000, 6500); p.strideW = 2; }, -1000,
       "Convolution layer 0: depthwise layer of 6500 result columns is too wide for the local buffers with a 3x3 "
       "kernel and strides 2, 1\n"},
      {"negative shift keeps its code alone", [](C &, L &, P &p) { p.outDataQ = 11; }, -1011, ""},
  };
  // Each row rebuilds the base layer, so edits never carry over from one row to the next.
  for (const Row &row : rows) {
    auto cp = std::make_unique<sZARN_CreateParams_t>();
    *cp = sZARN_CreateParams_t{};
    makeBase(*cp);
    sZARN_Layer_t &layer = cp->network.layers[0];
    row.edit(*cp, layer, *ZARN_convParams(&layer));
    ::testing::internal::CaptureStdout();
    // Capture wraps only this call, so the compared text is exactly what the check prints.
    const int32_t code = ZARN_convCheckParams(cp.get(), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, row.expected) << row.name;
    // The comparison is exact, trailing newline included. An empty line field means the refusal
    // must print nothing at all.
    EXPECT_EQ(out, row.line) << row.name;
  }
}

}  // namespace
