// Deconvolution layer in algInit: a layer whose coefficient or bias buffer is shorter than the layer reads is
// refused with the output-channel code and a line naming the layer, and a layer that fits is initialised. The
// coefficients are sized by the element size the process reads (the header's), not by the layer record's
// own weightsElemBits, which algInit replaces.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_conv2d_check.h"
#include "zarn_deconv_check.h"
#include "zarn_ts_conv_layer.h"

namespace {

struct InitRow {
  const char *name;
  int weights;  // coefficients registered
  int biases;   // biases registered
  int headerElemSize;  // the header's weightsElemSize
  int layerElemBits;   // the layer record's weightsElemBits as the file holds it
  int status;          // algInit's result
};

std::ostream &operator<<(std::ostream &os, const InitRow &r) {
  return os << r.name << " (" << r.weights << " coefficient bytes, " << r.biases << " biases, header element size "
            << r.headerElemSize << ", layer weightsElemBits " << r.layerElemBits << ")";
}

// 4 channels of 4 x 4 taps: 64 coefficients and 4 biases.
const InitRow kRows[] = {
    {"exact buffers", 64, 4, 1, 8, 0},
    {"one coefficient short", 63, 4, 1, 8, ZARN_DECONV_ERR_OUT_CHANNELS},
    {"one bias short", 64, 3, 1, 8, ZARN_DECONV_ERR_OUT_CHANNELS},
    {"layer record says 16 bits, header one byte", 64, 4, 1, 16, 0},
    {"layer record says 8 bits, header two bytes", 64, 4, 2, 8, ZARN_DECONV_ERR_OUT_CHANNELS},
    {"two-byte coefficients that fit", 128, 4, 2, 8, 0},
};

class DeconvInit : public ::testing::TestWithParam<InitRow> {};

TEST_P(DeconvInit, RefusesShortCoefficientAndBiasBuffers) {
  const InitRow &r = GetParam();
  zarn_ts::ConvLayerRig rig(zarn_ts::ConvLayerShape{4, 4, 4, 4, 1, 0, 8, 6, 1});
  sZARN_Network_t &net = rig.createParams()->network;
  sZARN_Layer_t &layer = net.layers[1];
  layer.layerType = ZARN_Deconv2DLayer;
  net.weightsElemSize = r.headerElemSize;
  layer.weightsElemBits = r.layerElemBits;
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
  EXPECT_EQ(ok, r.status == 0) << r << "\n" << out;
  if (r.status != 0) {
    EXPECT_NE(out.find("deconvolution layer 1,"), std::string::npos) << r << "\n" << out;
    EXPECT_NE(out.find("algInit returned " + std::to_string(r.status) + "\n"), std::string::npos) << r << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DeconvInit, ::testing::ValuesIn(kRows));

}  // namespace
