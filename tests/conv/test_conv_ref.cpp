// Convolution reference: the loops and 2x2 pooling references against hand-computed values, and the writer
// and comparison of a whole layer (valid region only, first mismatch reported once).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zarn_conv2d_process_refonly.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_ref.h"
#include "zarn_conv2d_setup.h"
#include "zarn_devmem.h"

namespace {

// Fill byte for every byte the code under test must not write; expectIntact and the layer tests
// compare against it one byte at a time.
constexpr uint8_t kSentinel = 0xA5;

// An output area of `lines` x `pitch` bytes per channel surrounded by sentinels; the result sits at (1, 1).
struct Guarded {
  int32_t pitch, lines, channels;
  std::vector<uint8_t> bytes;
  Guarded(int32_t p, int32_t l, int32_t c) : pitch(p), lines(l), channels(c), bytes(static_cast<size_t>(p) * l * c, kSentinel) {}
  uint8_t *at(int32_t ch, int32_t y, int32_t x) { return bytes.data() + (static_cast<size_t>(ch) * lines + y + 1) * pitch + x + 1; }
  // Passed as the output channel pitch, e.g. 5 x 5 = 25, so a second channel lands on its own
  // guarded plane.
  int32_t chPitch() const { return pitch * lines; }
  // Every byte outside the rows x cols regions at (1, 1) still holds the sentinel.
  void expectIntact(int32_t rows, int32_t cols) const {
    // ASSERT_EQ returns from this void method at the first stray byte, so only that one is
    // reported.
    for (int32_t ch = 0; ch < channels; ch++) {
      for (int32_t y = 0; y < lines; y++) {
        for (int32_t x = 0; x < pitch; x++) {
          const bool inside = y >= 1 && y <= rows && x >= 1 && x <= cols;
          if (!inside) {
            ASSERT_EQ(bytes[(static_cast<size_t>(ch) * lines + y) * pitch + x], kSentinel)
                << "written outside the result: channel " << ch << ", line " << y << ", column " << x;
          }
        }
      }
    }
  }
};

TEST(ConvRefLoops, FixedU8TwoChannelsTwoByTwo) {
  const uint8_t in[2 * 9] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  const int8_t coef[8] = {1, 0, 0, -1, 2, 0, 0, 0};
  const int16_t bias[1] = {10};
  Guarded out(5, 5, 1);
  ZARN_refConvFixedU8(in, coef, bias, out.at(0, 0, 0), 2, 2, 3, 9, 2, 2, 2, 2, 1, 1, 1, 1, 1, out.pitch, out.chPitch(), 0,
                      0, 0, 255);
  // Two 3 x 3 planes, a 2 x 2 kernel and stride 1 give a 2 x 2 output. At (0, 0), plane 0's window
  // 1, 2, 4, 5 with coefficients 1, 0, 0, -1 gives -4, and plane 1's window 9, 8, 6, 5 with 2, 0,
  // 0, 0 gives 18; bias 10 makes 24. At (0, 1) it is 2 - 6 + 16 + 10 = 22.
  const uint8_t expected[2][2] = {{24, 22}, {18, 16}};
  for (int y = 0; y < 2; y++)
    for (int x = 0; x < 2; x++) EXPECT_EQ(*out.at(0, y, x), expected[y][x]) << "line " << y << ", column " << x;
  out.expectIntact(2, 2);
}

TEST(ConvRefLoops, FixedS8RoundsAndClampsToTheSignedRange) {
  const int8_t in[4] = {-100, 50, 25, -3};
  const int8_t coef[1] = {3};
  const int16_t bias[1] = {-1};
  Guarded out(4, 4, 1);
  // (-301 + 2) >> 2 = -75, (149 + 2) >> 2 = 37, (74 + 2) >> 2 = 19, (-10 + 2) >> 2 = -2.
  ZARN_refConvFixedS8(in, coef, bias, out.at(0, 0, 0), 2, 2, 2, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, out.pitch, out.chPitch(),
                      0, 2, -128, 127);
  EXPECT_EQ(static_cast<int8_t>(*out.at(0, 0, 0)), -75);
  EXPECT_EQ(static_cast<int8_t>(*out.at(0, 0, 1)), 37);
  EXPECT_EQ(static_cast<int8_t>(*out.at(0, 1, 0)), 19);
  EXPECT_EQ(static_cast<int8_t>(*out.at(0, 1, 1)), -2);
  // Both saturation bounds: 127 x 3 and -100 x 3 without a shift.
  const int8_t big[4] = {127, -100, 42, -43};
  ZARN_refConvFixedS8(big, coef, bias, out.at(0, 0, 0), 2, 2, 2, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, out.pitch, out.chPitch(),
                      0, 0, -128, 127);
  EXPECT_EQ(static_cast<int8_t>(*out.at(0, 0, 0)), 127);
  EXPECT_EQ(static_cast<int8_t>(*out.at(0, 0, 1)), -128);
  EXPECT_EQ(static_cast<int8_t>(*out.at(0, 1, 0)), 125);
  EXPECT_EQ(static_cast<int8_t>(*out.at(0, 1, 1)), -128);
  out.expectIntact(2, 2);
}

TEST(ConvRefLoops, StrideAndDilationPickTheirTaps) {
  uint8_t in[25];
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 5; x++) in[y * 5 + x] = static_cast<uint8_t>(10 * y + x);
  const int8_t coef[4] = {1, 1, 1, 1};
  const int16_t bias[1] = {0};
  Guarded out(4, 4, 1);
  // 2x2 taps two apart, stride 2: output 2 x 2 (W = 4, H = 4).
  ZARN_refConvFixedU8(in, coef, bias, out.at(0, 0, 0), 4, 4, 5, 25, 1, 1, 2, 2, 2, 2, 2, 2, 1, out.pitch, out.chPitch(),
                      0, 0, 0, 255);
  // Each input byte is 10 x line + column, so the sums name their taps: dilation 2 takes lines and
  // columns 0 and 2, and stride 2 moves the next output's taps 2 columns on.
  EXPECT_EQ(*out.at(0, 0, 0), 0 + 2 + 20 + 22);
  EXPECT_EQ(*out.at(0, 0, 1), 2 + 4 + 22 + 24);
  EXPECT_EQ(*out.at(0, 1, 0), 20 + 22 + 40 + 42);
  EXPECT_EQ(*out.at(0, 1, 1), 22 + 24 + 42 + 44);
  out.expectIntact(2, 2);
}

TEST(ConvRefLoops, AccumulatorsWithScaledBias) {
  // ReLU: b = (3 x 128 + 128) >> 8 = 2; channel 1 goes negative and becomes 0.
  const uint8_t in[2] = {10, 0};
  const int16_t coef[2] = {1, -1};
  const int16_t bias[2] = {3, 3};
  int32_t out[2 * 2];
  const zarnBiasScale_t by128 = {128, 0, 0};
  const zarnBiasScale_t by256 = {256, 0, 0};
  // The output is channel-major with 2 values per channel. Channel 0 is 10 x 1 + 2 = 12 and 0 + 2
  // = 2; channel 1 is 10 x -1 + 2 = -8, which ReLU cuts to 0, and 0 + 2 = 2.
  ZARN_refConvAccReluU8(in, coef, bias, out, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, &by128);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 0);
  EXPECT_EQ(out[3], 2);
  // Without ReLU: b = (-5 x 256 + 128) >> 8 = -5 (arithmetic), sums stay signed.
  const int8_t sin[2] = {-2, 3};
  const int16_t coef4[1] = {4};
  const int16_t nbias[1] = {-5};
  int32_t sout[2];
  // -2 x 4 - 5 = -13 and 3 x 4 - 5 = 7.
  ZARN_refConvAccS8(sin, coef4, nbias, sout, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, &by256);
  EXPECT_EQ(sout[0], -13);
  EXPECT_EQ(sout[1], 7);
  // Signed ReLU member: -13 becomes 0.
  ZARN_refConvAccReluS8(sin, coef4, nbias, sout, 2, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, &by256);
  EXPECT_EQ(sout[0], 0);
  EXPECT_EQ(sout[1], 7);
}

struct PoolCase {
  const char *name;
  int kind;  // 0 max u8, 1 max s8, 2 avg u8, 3 avg s8
  int32_t v[4];
  int32_t shift;
  int32_t expected;
};

// The averages agree with summing the four values, adding half of 2^shift, shifting right and then
// clamping: (10 + 2) >> 2 = 3, (2 + 2) >> 2 = 1 for the tie, (-10 + 2) >> 2 = -2, and -512 shifted
// by 1 clamps to -128. The max cases check that u8 compares bytes as unsigned and s8 as signed.
const PoolCase kPoolCases[] = {
    {"avgU8Example", 2, {1, 2, 3, 4}, 2, 3},
    {"avgU8Saturates", 2, {255, 255, 255, 255}, 0, 255},
    {"avgU8TieRoundsUp", 2, {1, 1, 0, 0}, 2, 1},
    {"avgS8Negative", 3, {-1, -2, -3, -4}, 2, -2},
    {"avgS8LowBound", 3, {-128, -128, -128, -128}, 1, -128},
    {"avgS8HighBound", 3, {127, 127, 127, 127}, 0, 127},
    {"maxU8Unsigned", 0, {200, 3, 250, 7}, 0, 250},
    {"maxS8Signed", 1, {-5, -3, -7, -1}, 0, -1},
    {"maxS8Mixed", 1, {-128, 100, -1, 99}, 0, 100},
};

class ConvRefPooling : public ::testing::TestWithParam<PoolCase> {};

TEST_P(ConvRefPooling, PoolsTwoByTwo) {
  const PoolCase &c = GetParam();
  // A 5 x 3 input: only the 2 x 1 complete windows count; the fifth column and third line are ignored.
  uint8_t in[15];
  std::memset(in, 0, sizeof(in));
  in[0] = static_cast<uint8_t>(c.v[0]);
  in[1] = static_cast<uint8_t>(c.v[1]);
  in[5] = static_cast<uint8_t>(c.v[2]);
  in[6] = static_cast<uint8_t>(c.v[3]);
  for (int i : {2, 3, 7, 8}) in[i] = static_cast<uint8_t>(c.v[i % 2 == 0 ? 0 : 1]);
  Guarded out(5, 4, 1);
  uint8_t *o = out.at(0, 0, 0);
  switch (c.kind) {
    case 0: ZARN_refMaxPool2x2U8(in, 5, 3, 5, out.pitch, 15, out.chPitch(), 1, o); break;
    case 1: ZARN_refMaxPool2x2S8(reinterpret_cast<int8_t *>(in), 5, 3, 5, out.pitch, 15, out.chPitch(), 1, reinterpret_cast<int8_t *>(o)); break;
    case 2: ZARN_refAvgPool2x2U8(in, 5, 3, 5, out.pitch, 15, out.chPitch(), 1, o, c.shift); break;
    default: ZARN_refAvgPool2x2S8(reinterpret_cast<int8_t *>(in), 5, 3, 5, out.pitch, 15, out.chPitch(), 1, reinterpret_cast<int8_t *>(o), c.shift); break;
  }
  // The signed kinds reread the output byte as int8_t, so negative results compare as negative.
  const int32_t got = (c.kind == 1 || c.kind == 3) ? static_cast<int8_t>(o[0]) : o[0];
  EXPECT_EQ(got, c.expected) << c.name;
  out.expectIntact(1, 2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvRefPooling, ::testing::ValuesIn(kPoolCases),
                         [](const ::testing::TestParamInfo<PoolCase> &info) { return std::string(info.param.name); });

// ---- The whole layer: writer and comparison ----

// A data layer (id 0, 2 x 6 x 8, unsigned) and a 1x1 convolution to 4 channels, style 0, ReLU.
struct LayerFixture {
  std::unique_ptr<sZARN_CreateParams_t> cp = std::make_unique<sZARN_CreateParams_t>();
  zarnAlgObj_t obj{};
  std::vector<uint8_t> input;
  std::vector<int8_t> weights = {1, 2, -1, 3, 2, 0, 1, 1};
  std::vector<int16_t> bias = {5, -3, 0, 100};
  // Each plane is 16 x 14 = 224 bytes: the 8 x 6 data with a border of 4 on every side, which is
  // where the valid region checked below starts.
  static constexpr int32_t kLine = 16, kChan = 16 * 14;

  LayerFixture() {
    *cp = sZARN_CreateParams_t{};
    sZARN_Network_t &net = cp->network;
    net.numLayers = 2;
    net.weightsElemSize = 1;
    net.quantStyle = ZARN_quantStyleFixed;
    sZARN_Layer_t &data = net.layers[0];
    data.layerType = ZARN_DataLayer;
    data.numOutBufs = 1;
    data.outData[0].dataId = 0;
    data.outData[0].pitch[ZARN_PITCH_LINE] = kLine;
    data.outData[0].pitch[ZARN_PITCH_CHANNEL] = kChan;
    data.outData[0].dim[ZARN_DIM_N] = 1;
    data.outData[0].dim[ZARN_DIM_C] = 2;
    data.outData[0].dim[ZARN_DIM_H] = 6;
    data.outData[0].dim[ZARN_DIM_W] = 8;
    sZARN_Layer_t &conv = net.layers[1];
    conv.layerType = ZARN_ConvolutionLayer;
    conv.numInBufs = 1;
    conv.numOutBufs = 1;
    conv.weightsElemBits = 8;
    // The convolution's input descriptor is a copy of the data layer's output, so both share
    // dataId 0, the pitches and the dimensions.
    conv.inData[0] = data.outData[0];
    conv.outData[0].dataId = 1;
    conv.outData[0].pitch[ZARN_PITCH_LINE] = kLine;
    conv.outData[0].pitch[ZARN_PITCH_CHANNEL] = kChan;
    conv.outData[0].dim[ZARN_DIM_N] = 1;
    conv.outData[0].dim[ZARN_DIM_C] = 4;
    conv.outData[0].dim[ZARN_DIM_H] = 6;
    conv.outData[0].dim[ZARN_DIM_W] = 8;
    sZARN_ConvParams_t &p = *ZARN_convParams(&conv);
    p.numInChannels = 2;
    p.numOutChannels = 4;
    p.numGroups = 1;
    p.kernelW = p.kernelH = 1;
    p.strideW = p.strideH = 1;
    p.dilationW = p.dilationH = 1;
    p.weightsQ = 1;
    p.inDataQ = 0;
    p.outDataQ = 0;  // shift 1
    p.enableRelu = 1;
    p.kernelType = 0;
    // Device memory is cleared before the weights and bias are registered; the bias is registered
    // by its byte size, 4 x 2 = 8 bytes.
    ZARN_devMemClear();
    p.weights = ZARN_devMemRegister(weights.data(), weights.size());
    p.bias = ZARN_devMemRegister(bias.data(), bias.size() * sizeof(int16_t));
    // Channel c holds c x 50 + y x 8 + x at line y + 4, column x + 4, e.g. channel 1 at (5, 7)
    // holds 97; the border stays 0.
    input.assign(2 * kChan, 0);
    for (int c = 0; c < 2; c++)
      for (int y = 0; y < 6; y++)
        for (int x = 0; x < 8; x++) input[c * kChan + (y + 4) * kLine + x + 4] = static_cast<uint8_t>(c * 50 + y * 8 + x);
    obj.createParams = cp.get();
  }
  sZARN_Layer_t *layer() { return &cp->network.layers[1]; }
  // Hand formula of output channel o at (y, x): round((w0 x in0 + w1 x in1 + bias) / 2), clamped to 0..255.
  uint8_t expected(int o, int y, int x) const {
    const int in0 = y * 8 + x, in1 = 50 + y * 8 + x;
    const int s = weights[2 * o] * in0 + weights[2 * o + 1] * in1 + bias[o];
    // For channel 3 at (5, 7): weights 1 and 1, inputs 47 and 97 and bias 100 give 244, and (244 +
    // 1) >> 1 = 122, the value the mismatch test below flips.
    const int v = (s + 1) >> 1;
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
  }
};

TEST(ConvRefLayer, WriterFillsOnlyTheValidRegionAndComparisonFindsTheFirstMismatch) {
  LayerFixture f;
  std::vector<uint8_t> out(4 * LayerFixture::kChan, kSentinel);
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {f.input.data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {out.data()};
  zarnConvSizes_t sizes;
  // The setup fills sizes: an 8 x 6 result for a 1 x 1 kernel at stride 1, shift 1 and bias factor
  // 256.
  ASSERT_EQ(0, ZARN_convSetupCall(&f.obj, f.layer(), inPtrs, outPtrs, &sizes));
  EXPECT_EQ(sizes.convW, 8);
  EXPECT_EQ(sizes.convH, 6);
  EXPECT_EQ(sizes.shift, 1);
  EXPECT_EQ(sizes.biasScale.factor, 256);
  // The two trailing integers before the null select the element type and the number of planes;
  // the tests below show that type 2 cannot be computed and that 0 planes write nothing. The
  // writer returns 1 here.
  EXPECT_EQ(1, ZARN_convWriteRef(&f.obj, nullptr, f.layer(), ZARN_convParams(f.layer()), &sizes, f.input.data(), out.data(),
                                 0, 1, nullptr));
  for (int o = 0; o < 4; o++) {
    for (int y = 0; y < 14; y++) {
      for (int x = 0; x < LayerFixture::kLine; x++) {
        const uint8_t got = out[o * LayerFixture::kChan + y * LayerFixture::kLine + x];
        const bool valid = y >= 4 && y < 10 && x >= 4 && x < 12;
        const uint8_t want = valid ? f.expected(o, y - 4, x - 4) : kSentinel;
        ASSERT_EQ(got, want) << "channel " << o << ", line " << y << ", column " << x;
      }
    }
  }
  // Stdout is captured over both comparisons; since the capture must equal the one failure line,
  // the first, matching comparison must print nothing.
  testing::internal::CaptureStdout();
  EXPECT_EQ(1, ZARN_convCompareRef(&f.obj, nullptr, f.layer(), ZARN_convParams(f.layer()), &sizes, f.input.data(),
                                   out.data(), 0, 1, nullptr));
  out[3 * LayerFixture::kChan + (5 + 4) * LayerFixture::kLine + 7 + 4] ^= 0x10;
  EXPECT_EQ(0, ZARN_convCompareRef(&f.obj, nullptr, f.layer(), ZARN_convParams(f.layer()), &sizes, f.input.data(),
                                   out.data(), 0, 1, nullptr));
  const std::string printed = testing::internal::GetCapturedStdout();
  char line[96];
  const uint8_t ref = f.expected(3, 5, 7);
  std::snprintf(line, sizeof(line), "Failing at %4d, %4d, %4d, %4d ref,out = %d,%d\n", 0, 3, 5, 7, ref, ref ^ 0x10);
  EXPECT_EQ(printed, std::string(line));
}

TEST(ConvRefLayer, UncomputableElementTypeIsAMismatchNotAComparisonOfGarbage) {
  LayerFixture f;
  std::vector<uint8_t> out(4 * LayerFixture::kChan, 0);
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {f.input.data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {out.data()};
  zarnConvSizes_t sizes;
  ZARN_convSetupCall(&f.obj, f.layer(), inPtrs, outPtrs, &sizes);
  testing::internal::CaptureStdout();
  // Element type 2 makes the comparison return 0 and print a message instead of comparing values
  // it cannot compute.
  EXPECT_EQ(0, ZARN_convCompareRef(&f.obj, nullptr, f.layer(), ZARN_convParams(f.layer()), &sizes, f.input.data(),
                                   out.data(), 2, 1, nullptr));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("cannot be computed"), std::string::npos) << printed;
}

TEST(ConvRefLayer, ZeroPlanesWriteNothing) {
  LayerFixture f;
  std::vector<uint8_t> out(4 * LayerFixture::kChan, kSentinel);
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {f.input.data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {out.data()};
  zarnConvSizes_t sizes;
  ZARN_convSetupCall(&f.obj, f.layer(), inPtrs, outPtrs, &sizes);
  // A plane count of 0 still returns 1 and leaves every byte a sentinel.
  EXPECT_EQ(1, ZARN_convWriteRef(&f.obj, nullptr, f.layer(), ZARN_convParams(f.layer()), &sizes, f.input.data(), out.data(),
                                 0, 0, nullptr));
  for (uint8_t b : out) ASSERT_EQ(b, kSentinel);
}

TEST(ConvRefLayer, ClearsTheOutputWhenBuffersAreReusedFreely) {
  LayerFixture f;
  // With reuse mode 2 the setup itself zeroes the output: exactly 4 x 224 = 896 bytes, the four
  // planes, while the 16 bytes after them keep the sentinel.
  f.cp->bufReuseMode = 2;
  std::vector<uint8_t> out(4 * LayerFixture::kChan + 16, kSentinel);
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {f.input.data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {out.data()};
  zarnConvSizes_t sizes;
  ZARN_convSetupCall(&f.obj, f.layer(), inPtrs, outPtrs, &sizes);
  for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], i < 4u * LayerFixture::kChan ? 0 : kSentinel) << "byte " << i;
}

TEST(ConvRefLayer, DynamicStyleSetUp) {
  LayerFixture f;
  f.cp->network.quantStyle = ZARN_quantStyleDynamic;
  f.cp->network.layers[0].outData[0].dataQ = 64;
  sZARN_ConvParams_t *p = ZARN_convParams(f.layer());
  p->weightsQ = 32;
  p->biasQ = 16;
  p->zeroWeightValue = 7;
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {f.input.data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {nullptr};
  zarnConvSizes_t sizes;
  // In the dynamic style the setup copies the producer's dataQ into inDataQ, and zeroValue takes
  // the layer's zeroWeightValue.
  ZARN_convSetupCall(&f.obj, f.layer(), inPtrs, outPtrs, &sizes);
  EXPECT_EQ(sizes.biasScale.factor, 128);  // 64 x 32 / 16
  EXPECT_EQ(sizes.zeroValue, 7);
  EXPECT_EQ(p->inDataQ, 64);
  p->biasQ = 0;  // a zero divisor counts as 1
  ZARN_convSetupCall(&f.obj, f.layer(), inPtrs, outPtrs, &sizes);
  // With biasQ 0 counted as 1 the factor is 64 x 32 / 1 = 2048.
  EXPECT_EQ(sizes.biasScale.factor, 2048);
  f.cp->network.quantStyle = ZARN_quantStyleP2Dynamic;
  f.cp->network.layers[0].outData[0].dataQ = 3;
  // In the power-of-two style the bias scale is marked pow2 with inQ 3, and zeroValue is 0 even
  // though zeroWeightValue is still 7.
  ZARN_convSetupCall(&f.obj, f.layer(), inPtrs, outPtrs, &sizes);
  EXPECT_EQ(sizes.biasScale.pow2, 1);  // bias x 2^(3 - 8)
  EXPECT_EQ(sizes.biasScale.inQ, 3);
  EXPECT_EQ(sizes.zeroValue, 0);
}

}  // namespace

namespace {

// The ReLU6 cap of the observed range: 6 in the sums' scale. Style 10: 6 x 2^(inQ + weightsQ), rounded up
// below 2^0, no cap from 2^30 on (6 x 2^30 passes 32 bits); style 1: (weightsQ x inQ x 6 + 65535) >> 16.
TEST(ConvRelu6Cap, SixInTheSumsScale) {
  // Worked values: 6 x 2^(4 + 6) = 6144; 6 x 2^-1 = 3; 6 x 2^-2 = 1.5 rounds up to 2; 6 x 2^-3 =
  // 0.75 rounds up to 1, and so do both exponents at INT32_MIN, whose sum would not fit 32 bits.
  // 2^29 still gives 6 x 2^29, while 2^30 gives no cap (UINT64_MAX). Style 1: (64 x 64 x 6 +
  // 65535) >> 16 = 90111 >> 16 = 1, and (1024 x 1024 x 6 + 65535) >> 16 = 96.
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleP2Dynamic, 4, 6), 6144u);
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleP2Dynamic, 0, 0), 6u);
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleP2Dynamic, -1, 0), 3u);
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleP2Dynamic, 2, -4), 2u);  // 1.5 rounds up
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleP2Dynamic, -3, 0), 1u);
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleP2Dynamic, INT32_MIN, INT32_MIN), 1u);
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleP2Dynamic, 20, 9), 6ull << 29);
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleP2Dynamic, 20, 10), UINT64_MAX);
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleP2Dynamic, INT32_MAX, INT32_MAX), UINT64_MAX);
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleDynamic, 64, 64), 1u);
  EXPECT_EQ(ZARN_convRelu6Cap(ZARN_quantStyleDynamic, 1024, 1024), 96u);
}

}  // namespace
