// Deconvolution parameter check: every code in its order, the conditions added after them (each reusing a
// code of the table), and the edges of every accepted kernel size.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "zarn_conv2d_check.h"
#include "zarn_deconv_check.h"

namespace {

using L = sZARN_Layer_t;
using P = sZARN_ConvParams_t;
using C = sZARN_CreateParams_t;

// edit changes the valid base through the create params, the layer and its convolution parameters.
// expected is the code ZARN_deconvCheckParams must return.
struct CheckCase {
  const char *name;
  std::function<void(C &, L &, P &)> edit;
  int32_t expected;
};

void setOutSize(L &l, int32_t w, int32_t h) {
  l.outData[0].dim[ZARN_DIM_W] = w;
  l.outData[0].dim[ZARN_DIM_H] = h;
}

// A valid 4x4, pad 1 layer: 6 channels of 10 x 7 to 20 x 14, style 0 with shift 5.
void makeBase(C &cp) {
  cp.network.numLayers = 1;
  cp.network.quantStyle = ZARN_quantStyleFixed;
  L &l = cp.network.layers[0];
  l.layerType = ZARN_Deconv2DLayer;
  l.numInBufs = 1;
  l.numOutBufs = 1;
  l.inData[0].dim[ZARN_DIM_N] = 1;
  l.inData[0].dim[ZARN_DIM_C] = 6;
  l.inData[0].dim[ZARN_DIM_H] = 7;
  l.inData[0].dim[ZARN_DIM_W] = 10;
  l.outData[0].dim[ZARN_DIM_N] = 1;
  l.outData[0].dim[ZARN_DIM_C] = 6;
  setOutSize(l, 20, 14);
  P &p = *ZARN_convParams(&l);
  // Channel counts and groups are all equal; any group count different from the channels gives
  // -1023.
  p.numInChannels = p.numOutChannels = p.numGroups = 6;
  p.kernelW = p.kernelH = 4;
  p.strideW = p.strideH = 2;
  p.dilationW = p.dilationH = 1;
  p.padW = p.padH = 1;
  p.weightsQ = 6;
  p.inDataQ = 4;
  p.outDataQ = 5;
}

// Sets channels and groups together, so only the value itself can fail the check.
void setChannels(L &l, P &p, int32_t c) {
  l.inData[0].dim[ZARN_DIM_C] = l.outData[0].dim[ZARN_DIM_C] = c;
  p.numInChannels = p.numOutChannels = p.numGroups = c;
}

// "input height 0 (before the output width)" also zeroes the output but still gets -1018, which
// pins the order. Kernel edges at pad 1: 3 to 5 pass, 2 and 6 fail. At pad 0, 1 passes and 3
// fails. At pad 3, 11 passes while 12 and 6 fail. In "kernel 3 with pad 1", the expected width is
// 9 × 2 − 2 + 3 = 19.
const CheckCase kCases[] = {
    {"valid", [](C &, L &, P &) {}, 0},
    // The table, in order.
    {"input width 0", [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_W] = 0; }, -1017},
    {"input height 0 (before the output width)",
     [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_H] = 0; setOutSize(l, 0, 0); }, -1018},
    {"output width 0", [](C &, L &l, P &) { setOutSize(l, 0, 0); }, -1019},
    {"output height 0", [](C &, L &l, P &) { setOutSize(l, 20, 0); }, -1020},
    {"input channels differ from numInChannels", [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_C] = 5; }, -1021},
    {"output channels differ from numOutChannels", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_C] = 5; }, -1022},
    {"input channels differ from output channels",
     [](C &, L &l, P &p) { l.outData[0].dim[ZARN_DIM_C] = p.numOutChannels = 3; }, -1021},
    {"channels differ from groups", [](C &, L &, P &p) { p.numGroups = 3; }, -1023},
    {"strideW 1", [](C &, L &, P &p) { p.strideW = 1; }, -1024},
    {"strideW 1 decides before the later conditions",
     [](C &, L &l, P &p) { p.strideW = 1; p.padW = 9; setOutSize(l, 1, 1); }, -1024},
    // Conditions after the table.
    {"output one column short", [](C &, L &l, P &) { setOutSize(l, 19, 14); }, -1019},
    {"output one line short", [](C &, L &l, P &) { setOutSize(l, 20, 13); }, -1020},
    {"larger output record", [](C &, L &l, P &) { setOutSize(l, 24, 16); }, 0},
    {"no channels and no groups", [](C &, L &l, P &p) { setChannels(l, p, 0); }, -1023},
    {"negative groups", [](C &, L &l, P &p) { setChannels(l, p, -2); }, -1023},
    {"strideH 1", [](C &, L &l, P &p) { p.strideH = 1; setOutSize(l, 20, 8); }, -1024},
    {"dilationW 2", [](C &, L &l, P &p) { p.dilationW = 2; setOutSize(l, 24, 14); }, -1024},
    {"dilationH 0", [](C &, L &, P &p) { p.dilationH = 0; }, -1024},
    {"padW 4", [](C &, L &l, P &p) { p.padW = 4; p.kernelW = 12; setOutSize(l, 22, 14); }, -1024},
    {"padH -1", [](C &, L &l, P &p) { p.padH = -1; p.kernelH = 1; setOutSize(l, 20, 15); }, -1024},
    {"style 0 shift -1", [](C &, L &, P &p) { p.outDataQ = 11; }, -1024},
    {"style 0 shift 31", [](C &, L &, P &p) { p.weightsQ = 30; p.inDataQ = 1; p.outDataQ = 0; }, 0},
    {"style 0 shift 32", [](C &, L &, P &p) { p.weightsQ = 31; p.inDataQ = 1; p.outDataQ = 0; }, -1024},
    {"style 10 ignores the shift", [](C &cp, L &, P &p) { cp.network.quantStyle = 10; p.outDataQ = 40; }, 0},
    {"kernel 2 with pad 1", [](C &, L &l, P &p) { p.kernelW = 2; setOutSize(l, 20, 14); }, -1024},
    {"kernel 6 with pad 1", [](C &, L &l, P &p) { p.kernelH = 6; setOutSize(l, 20, 16); }, -1024},
    {"kernel 3 with pad 1", [](C &, L &l, P &p) { p.kernelW = 3; setOutSize(l, 19, 14); }, 0},
    {"kernel 5 with pad 1", [](C &, L &l, P &p) { p.kernelH = 5; setOutSize(l, 20, 15); }, 0},
    {"kernel 1 with pad 0", [](C &, L &l, P &p) { p.kernelW = p.kernelH = 1; p.padW = p.padH = 0; setOutSize(l, 19, 13); }, 0},
    {"kernel 3 with pad 0", [](C &, L &l, P &p) { p.kernelW = 3; p.padW = 0; setOutSize(l, 21, 14); }, -1024},
    {"kernel 11 with pad 3", [](C &, L &l, P &p) { p.kernelW = 11; p.padW = 3; setOutSize(l, 23, 14); }, 0},
    {"kernel 12 with pad 3", [](C &, L &l, P &p) { p.kernelW = 12; p.padW = 3; setOutSize(l, 24, 14); }, -1024},
    {"kernel 6 with pad 3", [](C &, L &l, P &p) { p.kernelH = 6; p.padH = 3; setOutSize(l, 20, 12); }, -1024},
    // Found by fuzzing: an output of fewer images than the input received every image's rows.
    {"output of no images for one input image", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_N] = 0; }, -1022},
    {"output of one image for two input images",
     [](C &, L &l, P &) { l.inData[0].dim[ZARN_DIM_N] = 2; l.outData[0].dim[ZARN_DIM_N] = 1; }, -1022},
    {"output of more images than the input", [](C &, L &l, P &) { l.outData[0].dim[ZARN_DIM_N] = 2; }, 0},
};

class DeconvCheck : public ::testing::TestWithParam<CheckCase> {};

// The edit runs on a fresh base each time, so no row's change leaks into another.
TEST_P(DeconvCheck, ReturnsTheFirstFailingCode) {
  const CheckCase &c = GetParam();
  auto cp = std::make_unique<C>();
  makeBase(*cp);
  L &l = cp->network.layers[0];
  c.edit(*cp, l, *ZARN_convParams(&l));
  EXPECT_EQ(ZARN_deconvCheckParams(cp.get(), 0), c.expected) << c.name;
}

// Names are the row indices, and the failure message prints c.name.
INSTANTIATE_TEST_SUITE_P(Table, DeconvCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase> &info) { return std::to_string(info.index); });

// Each expectation matches (in − 1) × stride − 2 × pad + kernel. For example, (16 − 1) × 2 − 4 + 7
// = 33, and (10 − 1) × 2 + 1 = 19.
TEST(DeconvCheck, OutputSizeFollowsKernelPadAndStride) {
  EXPECT_EQ(ZARN_deconvOutSize(16, 2, 1, 4, 1), 32);
  EXPECT_EQ(ZARN_deconvOutSize(16, 2, 0, 2, 1), 32);
  EXPECT_EQ(ZARN_deconvOutSize(16, 2, 2, 7, 1), 33);
  EXPECT_EQ(ZARN_deconvOutSize(10, 2, 0, 1, 1), 19);
}

}  // namespace
