// Layers that only move or select values keep the input's Q in quantisation style 10, where a Q counts
// fraction bits: crop, arg-max and maximum pooling, through the processes of both programs, with the output
// record holding another Q beforehand. (Flatten and slice take the input's Q in the executive, which both
// programs share.) In styles 0 and 1 crop and arg-max leave the output's Q as the network file gives it.
#include <gtest/gtest.h>

#include <string>

#include "zarn_argmax.h"
#include "zarn_argmax_refonly.h"
#include "zarn_crop.h"
#include "zarn_pool_process.h"
#include "zarn_pool_process_refonly.h"
#include "zarn_ts_layer_harness.h"

namespace {

using zarn_ts::HTensor;
using zarn_ts::LayerHarness;

struct KeepRow {
  const char *name;
  int32_t layerType;
  zarnLayerProcessFxn process;
  int32_t style;
  int32_t inQ;
  int32_t expectedQ;  // the output's Q after the call (it holds 99 before)
};

class SelectionKeepsQ : public ::testing::TestWithParam<KeepRow> {};

TEST_P(SelectionKeepsQ, OutputQAfterTheCall) {
  const KeepRow &r = GetParam();
  LayerHarness h(r.layerType);
  h.createParams()->network.quantStyle = r.style;
  h.addInput(HTensor{1, 3, 8, 8, 0, r.inQ});
  int32_t *w = h.words();
  if (r.layerType == ZARN_CropLayer) {
    h.setOutput(HTensor{1, 3, 6, 5, 0, 99});
    w[0] = 3;
    w[3] = 2;
    w[4] = 1;
  } else if (r.layerType == ZARN_ArgMaxLayer) {
    h.setOutput(HTensor{1, 1, 8, 8, 0, 99});
    w[0] = 3;
  } else {
    h.setOutput(HTensor{1, 3, 4, 4, 0, 99});
    w[0] = 3;
    w[1] = 0;
    w[2] = w[3] = w[4] = w[5] = 2;
  }
  for (int32_t c = 0; c < 3; c++)
    for (int32_t y = 0; y < 8; y++)
      for (int32_t x = 0; x < 8; x++) h.at(0, 0, c, y, x) = static_cast<uint8_t>(c * 64 + y * 8 + x);
  testing::internal::CaptureStdout();
  h.run(r.process);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("FAILED"), std::string::npos) << r.name << "\n" << printed;
  EXPECT_EQ(h.layer()->outData[0].dataQ, r.expectedQ) << r.name;
}

const KeepRow kRows[] = {
    {"crop_style10", ZARN_CropLayer, ZARN_cropProcess, 10, -3, -3},
    {"crop_style10_reference_build", ZARN_CropLayer, ZARN_cropProcessRef, 10, 21, 21},
    {"crop_style1_keeps_the_file_q", ZARN_CropLayer, ZARN_cropProcess, 1, 21, 99},
    {"argmax_style10", ZARN_ArgMaxLayer, ZARN_argMaxProcess, 10, 6, 6},
    {"argmax_style10_reference_build", ZARN_ArgMaxLayer, ZARN_argMaxProcessRef, 10, -7, -7},
    {"argmax_style0_keeps_the_file_q", ZARN_ArgMaxLayer, ZARN_argMaxProcessRef, 0, 6, 99},
    {"max_pool_style10", ZARN_PoolingLayer, ZARN_poolingProcess, 10, 13, 13},
    {"max_pool_style10_reference_build", ZARN_PoolingLayer, ZARN_poolingProcessRef, 10, -5, -5},
};

INSTANTIATE_TEST_SUITE_P(Rows, SelectionKeepsQ, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
