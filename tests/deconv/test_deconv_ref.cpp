// Deconvolution reference loops against values worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zarn_deconv_ref.h"
#include "zarn_deconv_setup.h"

namespace {

zarnDeconvRefParams_t params(int inW, int inH, int k, int pad, int outLinePitch, int shift) {
  zarnDeconvRefParams_t prm;
  std::memset(&prm, 0, sizeof(prm));
  prm.inW = static_cast<uint16_t>(inW);
  prm.inH = static_cast<uint16_t>(inH);
  prm.inLinePitch = static_cast<uint16_t>(inW);
  prm.outLinePitch = static_cast<uint16_t>(outLinePitch);
  prm.inChPitch = inW * inH;
  prm.inChPerGroup = 1;
  prm.chunkChannels = 1;
  prm.kernelW = prm.kernelH = static_cast<uint16_t>(k);
  prm.dilationW = prm.dilationH = 1;
  prm.strideW = prm.strideH = 2;
  prm.padW = prm.padH = static_cast<uint16_t>(pad);
  prm.outChPerGroup = 1;
  prm.outChPitch = outLinePitch * 8;
  prm.shift = static_cast<int16_t>(shift);
  return prm;
}

// 2 x 2 input [1 2; 3 4], kernel [1 -1; 2 0], no pad: each input spreads the kernel over its own 2 x 2 cell.
TEST(DeconvReference, TwoByTwoKernelWithoutPadFillsEachCell) {
  const int8_t in[4] = {1, 2, 3, 4};
  const int8_t k[4] = {1, -1, 2, 0};
  const int16_t bias = 10;
  std::vector<uint8_t> out(6 * 8, 0xA5);
  const zarnDeconvRefParams_t prm = params(2, 2, 2, 0, 6, 0);
  ZARN_refDeconvS8ToS8(&prm, in, k, &bias, out.data(), -128, 127);
  const int want[4][4] = {{11, 9, 12, 8}, {12, 10, 14, 10}, {13, 7, 14, 6}, {16, 10, 18, 10}};
  for (int y = 0; y < 4; y++) {
    for (int x = 0; x < 4; x++) EXPECT_EQ(static_cast<int8_t>(out[y * 6 + x]), want[y][x]) << y << "," << x;
    EXPECT_EQ(out[y * 6 + 4], 0xA5) << "line " << y << " written past its end";
  }
  EXPECT_EQ(out[4 * 6], 0xA5);
}

// 2 x 1 input [3 5], 3 x 3 kernel of ones, pad 1: output 3 x 1 (rows 1 of the kernel only), columns
// x = 0: 3 (tap 1), x = 1: 3 + 5 (taps 2 and 0), x = 2: 5; shift 1 rounds 3 / 2 to 2 and 8 / 2 to 4.
TEST(DeconvReference, PadCutsTheBorderAndTheShiftRoundsHalfUp) {
  const uint8_t in[2] = {3, 5};
  const int8_t k[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  const int16_t bias = 0;
  zarnDeconvRefParams_t prm = params(2, 1, 3, 1, 4, 1);
  std::vector<uint8_t> out(4 * 8, 0xA5);
  ZARN_refDeconvU8ToU8(&prm, in, k, &bias, out.data(), 0, 255);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(out[3], 0xA5);
  EXPECT_EQ(out[4], 0xA5);  // outH is 1
}

// 32-bit loop: the start value is (bias x factor + 128) >> 8, the result clamped to [lo, hi].
TEST(DeconvReference, AccumulatorLoopStartsAtTheScaledBiasAndClamps) {
  const int8_t in[1] = {-7};
  const int16_t k[4] = {100, -100, 3, 0};
  const int16_t bias = 5;
  zarnDeconvRefParams_t prm = params(1, 1, 2, 0, 2, 0);
  std::vector<int32_t> out(2 * 8, 0);
  const zarnBiasScale_t scale = {1000, 0, 0};
  ZARN_refDeconvAccS8(&prm, in, k, &bias, out.data(), &scale, 0, 2147483647);
  // start = (5000 + 128) >> 8 = 20.
  EXPECT_EQ(out[0], 0);         // 20 - 700, clamped at 0
  EXPECT_EQ(out[1], 720);       // 20 + 700
  EXPECT_EQ(out[2], 0);         // 20 - 21, clamped at 0
  EXPECT_EQ(out[3], 20);
}

TEST(DeconvReference, BiasValueIsTheExactTermRoundedHalfUp) {
  const zarnBiasScale_t by1000 = {1000, 0, 0};
  const zarnBiasScale_t by256 = {256, 0, 0};
  const zarnBiasScale_t by2p20 = {1 << 20, 0, 0};
  const zarnBiasScale_t pow2q20 = {0, 20, 1};
  const zarnBiasScale_t pow2qm3 = {0, -3, 1};
  EXPECT_EQ(ZARN_deconvBiasValue(5, &by1000), 20);
  EXPECT_EQ(ZARN_deconvBiasValue(-5, &by1000), -20);  // -4872 >> 8 rounds toward minus infinity
  EXPECT_EQ(ZARN_deconvBiasValue(1, &by256), 1);
  // 32767 x 2^20 passes 32 bits (the 32-bit product gave -4096); the exact term is 32767 x 4096.
  EXPECT_EQ(ZARN_deconvBiasValue(32767, &by2p20), 134213632);
  EXPECT_EQ(ZARN_deconvBiasValue(3000, &pow2q20), 12288000);
  EXPECT_EQ(ZARN_deconvBiasValue(-5 * 1024, &pow2qm3), -2);  // -2.5 rounds up
}

}  // namespace
