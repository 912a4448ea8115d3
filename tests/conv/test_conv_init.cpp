// The convolution's steps in algInit: the planner runs before the check, and a layer it cannot plan reports
// the check's code when the check refuses it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "zarn_conv2d_check.h"
#include "zarn_conv2d_init.h"

namespace {

struct InitCase {
  const char *name;
  std::function<void(sZARN_Layer_t &, sZARN_ConvParams_t &)> edit;
  int32_t expected;
};

const InitCase kCases[] = {
    {"planned", [](sZARN_Layer_t &, sZARN_ConvParams_t &) {}, 0},
    {"zeroGroups", [](sZARN_Layer_t &, sZARN_ConvParams_t &p) { p.numGroups = 0; }, -1004},
    {"zeroOutputWidth", [](sZARN_Layer_t &l, sZARN_ConvParams_t &) { l.outData[0].dim[ZARN_DIM_W] = 0; }, -1002},
    {"zeroInputWidthFirst", [](sZARN_Layer_t &l, sZARN_ConvParams_t &) {
       l.outData[0].dim[ZARN_DIM_W] = 0; l.inData[0].dim[ZARN_DIM_W] = 0; }, -1000},
    {"zeroChannelsPerGroup", [](sZARN_Layer_t &, sZARN_ConvParams_t &p) { p.numGroups = 16; }, -1004},
    {"hugeKernel", [](sZARN_Layer_t &, sZARN_ConvParams_t &p) { p.kernelW = p.kernelH = 20; }, -1006},
    {"zeroStride", [](sZARN_Layer_t &, sZARN_ConvParams_t &p) { p.strideH = 0; }, -1010},
};

class ConvInitPlan : public ::testing::TestWithParam<InitCase> {};

TEST_P(ConvInitPlan, ReportsTheCheckCodeOfALayerItCannotPlan) {
  auto cp = std::make_unique<sZARN_CreateParams_t>();
  *cp = sZARN_CreateParams_t{};
  cp->network.numLayers = 1;
  cp->network.weightsElemSize = 1;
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
  GetParam().edit(layer, p);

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
