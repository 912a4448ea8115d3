// The convolution's steps in algInit: the planner runs before the check, and a layer it cannot plan reports
// the check's code when the check refuses it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "zarn_conv2d_check.h"
#include "zarn_bufplan.h"
#include "zarn_conv2d_init.h"

namespace {

// One case: a name used as the test suffix and in failure messages, an edit applied to an
// otherwise plannable layer, and the status ZARN_convInitPlan must return, 0 for a planned layer
// and a negative check code otherwise.
struct InitCase {
  const char *name;
  std::function<void(sZARN_Layer_t &, sZARN_ConvParams_t &)> edit;
  int32_t expected;
};

// In zeroChannelsPerGroup, 8 input channels over 16 groups give 8 / 16 = 0 per group in integer
// division, which must be refused with the same code as zero groups; hugeKernel puts a 20 x 20
// kernel on a 16 x 16 input and expects -1006.
const InitCase kCases[] = {
    {"planned", [](sZARN_Layer_t &, sZARN_ConvParams_t &) {}, 0},
    {"zeroGroups", [](sZARN_Layer_t &, sZARN_ConvParams_t &p) { p.numGroups = 0; }, -1004},
    {"zeroOutputWidth", [](sZARN_Layer_t &l, sZARN_ConvParams_t &) { l.outData[0].dim[ZARN_DIM_W] = 0; }, -1002},
    {"zeroInputWidthFirst", [](sZARN_Layer_t &l, sZARN_ConvParams_t &) {
       // Zeroing both widths expects the input's code -1000 instead of the output's -1002, so the
       // check must test the input width before the output width.
       l.outData[0].dim[ZARN_DIM_W] = 0; l.inData[0].dim[ZARN_DIM_W] = 0; }, -1000},
    {"zeroChannelsPerGroup", [](sZARN_Layer_t &, sZARN_ConvParams_t &p) { p.numGroups = 16; }, -1004},
    {"hugeKernel", [](sZARN_Layer_t &, sZARN_ConvParams_t &p) { p.kernelW = p.kernelH = 20; }, -1006},
    {"zeroStride", [](sZARN_Layer_t &, sZARN_ConvParams_t &p) { p.strideH = 0; }, -1010},
};

class ConvInitPlan : public ::testing::TestWithParam<InitCase> {};

TEST_P(ConvInitPlan, ReportsTheCheckCodeOfALayerItCannotPlan) {
  // The create parameters are value-initialized and then reset to {}, so every field this test
  // does not set, every other layer included, is zero.
  auto cp = std::make_unique<sZARN_CreateParams_t>();
  *cp = sZARN_CreateParams_t{};
  cp->network.numLayers = 1;
  cp->network.weightsElemSize = 1;
  // The baseline layer plans: 8 channels of 16 x 16 in and out, one group, a 3 x 3 kernel, stride
  // 1 and pad 1, which keeps the size at (16 + 2 x 1 - 3) / 1 + 1 = 16.
  sZARN_Layer_t &layer = cp->network.layers[0];
  layer.layerType = ZARN_ConvolutionLayer;
  layer.inData[0].dim[ZARN_DIM_N] = 1;
  layer.inData[0].dim[ZARN_DIM_C] = 8;
  layer.inData[0].dim[ZARN_DIM_H] = layer.inData[0].dim[ZARN_DIM_W] = 16;
  layer.outData[0].dim[ZARN_DIM_N] = 1;
  layer.outData[0].dim[ZARN_DIM_C] = 8;
  layer.outData[0].dim[ZARN_DIM_H] = layer.outData[0].dim[ZARN_DIM_W] = 16;
  sZARN_ConvParams_t &p = *ZARN_convParams(&layer);
  p.numInChannels = p.numOutChannels = 8;
  p.numGroups = 1;
  p.kernelW = p.kernelH = 3;
  p.strideW = p.strideH = 1;
  p.dilationW = p.dilationH = 1;
  p.padW = p.padH = 1;
  p.weightsQ = 4;
  // The case's edit runs last, after every baseline field is set, so each case changes only the
  // fields it names.
  GetParam().edit(layer, p);

  // Only the two scratch records get sizes, 8192 - 128 and 0x20000 bytes; every other record stays
  // zero.
  sZARN_MemRec_t recs[ZARN_NUM_MEM_RECS] = {};
  recs[ZARN_REC_SCRATCH1].size = 8192 - 128;
  recs[ZARN_REC_SCRATCH2].size = 0x20000;
  auto ctx = std::make_unique<zarnLayerContext_t>();
  zarnLayerInitArgs_t args{};
  args.createParams = cp.get();
  args.memRecs = recs;
  args.layerIdx = 0;
  args.ctx = ctx.get();
  EXPECT_EQ(ZARN_convInitPlan(&args), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvInitPlan, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<InitCase> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The placed size of a convolution output covers every element the layer writes, 4 lines and 4 columns into
// each plane, also when the pitches leave no border (an output that only inner-product layers read, or none).
struct OutSizeCase {
  const char *name;
  int32_t images, channels, height, width;
  int32_t linePitch, chanPitch;
  uint32_t expected;
};

// The unpadded end is the offset of element (0, 0), 4 lines and 4 columns in, added past the last
// plane: for unpaddedOnePixel that is 1 plane x 1 + 4 x 1 + 4 = 9.
const OutSizeCase kOutSizeCases[] = {
    // Padded: planes x channel pitch already holds the border.
    {"padded", 1, 4, 10, 20, 40, 1600, 4 * 1600},
    {"paddedTwoImages", 2, 4, 10, 20, 40, 1600, 8 * 1600},
    // Unpadded: 4 x 20 + 4 bytes past the 4 x 200 bytes of the four planes.
    {"unpadded", 1, 4, 10, 20, 20, 200, 4 * 200 + 4 * 20 + 4},
    {"unpaddedTwoImages", 2, 4, 10, 20, 20, 200, 8 * 200 + 4 * 20 + 4},
    {"unpaddedOnePixel", 1, 1, 1, 1, 1, 1, 1 + 4 + 4},
};

class ConvInitOutSize : public ::testing::TestWithParam<OutSizeCase> {};

TEST_P(ConvInitOutSize, CoversWhatTheLayerWrites) {
  const OutSizeCase &tc = GetParam();
  auto cp = std::make_unique<sZARN_CreateParams_t>();
  *cp = sZARN_CreateParams_t{};
  cp->network.numLayers = 1;
  cp->network.dataElemSize = 1;
  sZARN_Layer_t &layer = cp->network.layers[0];
  layer.layerType = ZARN_ConvolutionLayer;
  // Of the convolution fields only the group count is set; the rest stay zero.
  ZARN_convParams(&layer)->numGroups = 1;
  sZARN_DataParams_t &out = layer.outData[0];
  out.dim[ZARN_DIM_N] = tc.images;
  out.dim[ZARN_DIM_C] = tc.channels;
  out.dim[ZARN_DIM_H] = tc.height;
  out.dim[ZARN_DIM_W] = tc.width;
  out.pitch[ZARN_PITCH_LINE] = tc.linePitch;
  out.pitch[ZARN_PITCH_CHANNEL] = tc.chanPitch;
  auto ctx = std::make_unique<zarnLayerContext_t>();
  // The context's planned output-channel count is set to the layer's channel count, so the
  // expected sizes count exactly tc.channels planes per image.
  ctx->conv.blockParams.numOutChs = tc.channels;
  zarnLayerInitArgs_t args{};
  args.createParams = cp.get();
  args.layerIdx = 0;
  args.ctx = ctx.get();
  uint32_t size = 0;
  // ASSERT ends the case on a nonzero status before the size is compared.
  ASSERT_EQ(ZARN_initSizeConv(&args, &size), 0) << tc.name;
  EXPECT_EQ(size, tc.expected) << tc.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvInitOutSize, ::testing::ValuesIn(kOutSizeCases),
                         [](const ::testing::TestParamInfo<OutSizeCase> &info) { return std::string(info.param.name); });

}  // namespace
