// Deconvolution layer in algInit: a layer whose coefficient or bias buffer is shorter than the layer reads is
// refused with a line naming the layer, and a layer that fits is initialised.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "zarn_conv2d_check.h"
#include "zarn_ts_conv_layer.h"

namespace {

struct InitRow {
  const char *name;
  int weights;  // coefficients registered
  int biases;   // biases registered
  bool accepted;
};

std::ostream &operator<<(std::ostream &os, const InitRow &r) {
  return os << r.name << " (" << r.weights << " coefficients, " << r.biases << " biases)";
}

// 4 channels of 4 x 4 taps: 64 coefficients and 4 biases.
const InitRow kRows[] = {
    {"exact buffers", 64, 4, true},
    {"one coefficient short", 63, 4, false},
    {"one bias short", 64, 3, false},
};

class DeconvInit : public ::testing::TestWithParam<InitRow> {};

TEST_P(DeconvInit, RefusesShortCoefficientAndBiasBuffers) {
  const InitRow &r = GetParam();
  zarn_ts::ConvLayerRig rig(zarn_ts::ConvLayerShape{4, 4, 4, 4, 1, 0, 8, 6, 1});
  sZARN_Network_t &net = rig.createParams()->network;
  sZARN_Layer_t &layer = net.layers[1];
  layer.layerType = ZARN_Deconv2DLayer;
  for (sZARN_DataParams_t *t : {&layer.outData[0], &net.layers[2].inData[0], &net.layers[2].outData[0]}) {
    t->dim[ZARN_DIM_W] = 16;
    t->dim[ZARN_DIM_H] = 12;
  }
  sZARN_ConvParams_t *p = rig.convParams();
  p->strideW = p->strideH = 2;
  p->padW = p->padH = 1;
  p->weightsQ = 4;
  p->inDataQ = 2;
  p->outDataQ = 3;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  const bool ok = rig.init(std::vector<int8_t>(static_cast<size_t>(r.weights), 1),
                           std::vector<int16_t>(static_cast<size_t>(r.biases), 1));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ok, r.accepted) << r << "\n" << out;
  if (!r.accepted) {
    EXPECT_NE(out.find("deconvolution layer 1,"), std::string::npos) << r << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DeconvInit, ::testing::ValuesIn(kRows));

}  // namespace
