// Error banner, error-table slots and the layer table.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "zarn_tb.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

// Every defined message is printed between these two fixed lines, followed by a blank line.
const char kBannerTop[] = "\n============================= ZARN ERROR! ==============================\n";
const char kBannerBottom[] = "Please check ZARN User's Guide for all constraints on network parameters.\n"
                             "========================================================================\n";

// Fills the error table before every print, so each test gets the same table whatever order gtest
// runs them in. Returns everything tbPrintError wrote to stdout.
std::string printError(int32_t status) {
  tbInitErrorTable();
  testing::internal::CaptureStdout();
  tbPrintError(status);
  return testing::internal::GetCapturedStdout();
}

struct ErrorCase {
  int32_t code;
  const char *message; // null: undefined
};

std::ostream &operator<<(std::ostream &os, const ErrorCase &c) { return os << "code " << c.code; }

class TbPrintError : public ::testing::TestWithParam<ErrorCase> {};

// Defined text is framed by the banner. Any other nonzero code prints a single "is undefined!!"
// line with the code in decimal.
TEST_P(TbPrintError, PrintsBannerOrUndefined) {
  const ErrorCase &c = GetParam();
  std::string expected;
  if (c.message != nullptr) {
    expected = std::string(kBannerTop) + c.message + "\n\n" + kBannerBottom;
  } else {
    expected = "Error code " + std::to_string(c.code) + " is undefined!!\n";
  }
  EXPECT_EQ(printError(c.code), expected) << c;
}

// A code maps to slot -1000 - code, so -1024 is slot 24 and defined, while -1025 is slot 25 and
// empty. The codes -999, -5, -1, 1, INT_MIN and INT_MAX are all expected to print as undefined.
INSTANTIATE_TEST_SUITE_P(
    Cases, TbPrintError,
    ::testing::Values(ErrorCase{-1000, "Convolution layer error, invalid input width!"},
                      ErrorCase{-1011, "Convolution layer error, output Q larger than sum of input Q and weights Q!"},
                      ErrorCase{-1016, "Convolution layer pooling error, invalid stride height!"},
                      ErrorCase{-1024, "Deconvolution layer error, invalid stride!"},
                      ErrorCase{-1025, nullptr}, ErrorCase{-1029, nullptr},
                      ErrorCase{-1036, "Eltwise layer error, invalid input type!"},
                      ErrorCase{-1050, "Pooling layer error, invalid input size!"},
                      ErrorCase{-1062, "Inner product layer error, output Q larger than sum of input Q and weights Q!"},
                      ErrorCase{-1070, "Argmax layer error, invalid number of channels!"},
                      ErrorCase{-1085, "BatchNorm layer error, invalid enabling RELU!"},
                      ErrorCase{-1095, "Crop layer error, invalid ooffset width!"},
                      ErrorCase{-1103, "Flatten layer error, invalid output height!"},
                      ErrorCase{-1110, "Softmax layer error, invalid number of channels!"},
                      ErrorCase{-1120, "Unsupported layer."},
                      ErrorCase{-1121, "Layer error, a value beyond what the layer's arithmetic or transfers hold "
                                       "exactly!"},
                      ErrorCase{-1122, "Layer error, invalid inputs or outputs (their number, data ids or dimensions)!"},
                      ErrorCase{-1123, "Layer error, buffers do not fit the memory records!"},
                      ErrorCase{-1124, "Network error, invalid number of layers or data element size!"},
                      ErrorCase{-1125, nullptr}, ErrorCase{-1130, nullptr}, ErrorCase{-1131, nullptr}, ErrorCase{-999, nullptr},
                      ErrorCase{-5, nullptr}, ErrorCase{-1, nullptr}, ErrorCase{1, nullptr},
                      ErrorCase{INT_MIN, nullptr}, ErrorCase{INT_MAX, nullptr}));

// Zero prints neither the banner nor the undefined line.
TEST(TbPrintErrorZero, PrintsNothing) { EXPECT_EQ(printError(0), ""); }

// The 67 messages of the layer checks and -1120, and the four of the library's own refusals (-1121 to -1124).
TEST(TbErrorTable, HoldsExactlyTheSeventyOneMessages) {
  tbInitErrorTable();
  tbInitErrorTable(); // idempotent
  // These are inclusive slot ranges that hold text. Their sizes, 25 + 7 + 11 + 3 + 1 + 7 + 7 + 4 +
  // 1 + 5, add up to 71.
  const int ranges[][2] = {{0, 24}, {30, 36}, {40, 50}, {60, 62}, {70, 70}, {80, 86},
                           {90, 96}, {100, 103}, {110, 110}, {120, 124}};
  int filled = 0;
  // Each slot is checked both ways, so text in a gap fails just as a missing message does.
  for (int slot = 0; slot < TB_NUM_ERROR_SLOTS; slot++) {
    bool expected = false;
    for (const auto &r : ranges) {
      expected = expected || (slot >= r[0] && slot <= r[1]);
    }
    EXPECT_EQ(tbErrorMessages[slot] != nullptr, expected) << "slot " << slot;
    filled += tbErrorMessages[slot] != nullptr;
  }
  EXPECT_EQ(filled, 71);
}

TEST(TbLayerTypeNames, ArePaddedAsPrinted) {
  // Bare names in layer-type order, indexed by the same enum values as tbLayerTypeNames.
  const char *const bare[ZARN_NumLayerTypes] = {
      "ZARN_DataLayer", "ZARN_ConvolutionLayer", "ZARN_PoolingLayer", "ZARN_ReLULayer", "ZARN_PReLULayer",
      "ZARN_EltWiseLayer", "ZARN_InnerProductLayer", "ZARN_SoftMaxLayer", "ZARN_BatchNormLayer", "ZARN_BiasLayer",
      "ZARN_ScaleLayer", "ZARN_Deconv2DLayer", "ZARN_ConcatLayer", "ZARN_SplitLayer", "ZARN_SliceLayer",
      "ZARN_CropLayer", "ZARN_FlattenLayer", "ZARN_DropOutLayer", "ZARN_ArgMaxLayer",
      "ZARN_DetectionOutputLayer", "ZARN_ReshapeLayer"};
  for (int t = 0; t < ZARN_NumLayerTypes; t++) {
    std::string name = tbLayerTypeNames[t];
    // Most names are padded to 25 characters. The test holds the two types named here to their own
    // lengths.
    size_t expectedLen = t == ZARN_FlattenLayer ? 24 : (t == ZARN_DetectionOutputLayer ? 26 : 25);
    EXPECT_EQ(name.size(), expectedLen) << bare[t];
    EXPECT_EQ(name.substr(0, std::string(bare[t]).size()), bare[t]);
    // Only spaces may follow the bare name.
    EXPECT_EQ(name.find_first_not_of(' ', std::string(bare[t]).size()), std::string::npos) << bare[t];
  }
}

// Builds a network file image by offsets and prints its layer table.
std::string layerTable(const Network &net) {
  // Only the first sizeof network bytes of this image reach the struct that tbPrintLayerTable is
  // given.
  std::vector<uint8_t> img = net.image();
  static sZARN_Network_t network;
  memcpy(&network, img.data(), sizeof network);
  testing::internal::CaptureStdout();
  tbPrintLayerTable(&network, 1);
  return testing::internal::GetCapturedStdout();
}

// The cases are a data layer, a layer with two inputs and 2 images on its output, a layer with
// nine inputs, and a layer with no inputs at all.
TEST(TbPrintLayerTable, PrintsOneLinePerLayer) {
  Network net;
  net.add(dataLayer(tensor(0, 3, 32, 64)));
  Tensor a = tensor(0, 3, 32, 64);
  Tensor b = tensor(5, 3, 32, 64);
  Layer elt;
  elt.type = kEltWise;
  elt.groupId = 2;
  // images(2) sets the first output dimension, which the table prints as 2 while both inputs keep
  // 1.
  elt.input(a).input(b).output(tensor(12, 3, 32, 64).images(2));
  net.add(elt);
  Layer wide;
  wide.type = kConcat;
  // Nine inputs are one more than the eight input-id columns that the other rows fill with x.
  for (int k = 0; k < 9; k++) {
    wide.input(tensor(20 + k, 1, 4, 4));
  }
  wide.output(tensor(100, 9, 4, 4));
  net.add(wide);
  Layer det;
  det.type = kDetectionOutput;
  det.output(tensor(7, 1, 1, 1));
  net.add(det);
  // Columns are: index, type name, group, input count, output count, input ids (x where unused),
  // output id, the first input's four dimensions (zeros when the layer has none), then the
  // output's four. Layers whose group was not set show 1.
  std::string expected =
      "  0, ZARN_DataLayer                ,  0,   0 ,  1 ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  0 ,    0 ,    0 ,    0 ,    0 ,    1 ,    3 ,   32 ,   64 ,\n"
      "  1, ZARN_EltWiseLayer             ,  2,   2 ,  1 ,  0 ,  5 ,  x ,  x ,  x ,  x ,  x ,  x , 12 ,    1 ,    3 ,   32 ,   64 ,    2 ,    3 ,   32 ,   64 ,\n"
      "  2, ZARN_ConcatLayer              ,  1,   9 ,  1 , 20 , 21 , 22 , 23 , 24 , 25 , 26 , 27 , 28 ,100 ,    1 ,    1 ,    4 ,    4 ,    1 ,    9 ,    4 ,    4 ,\n"
      "  3, ZARN_DetectionOutputLayer     ,  1,   0 ,  1 ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  7 ,    0 ,    0 ,    0 ,    0 ,    1 ,    1 ,    1 ,    1 ,\n";
  EXPECT_EQ(layerTable(net), expected);
}

} // namespace
