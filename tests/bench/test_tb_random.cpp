// Random fills: the value rule, the element layout of the signed-byte fill, and the rand() stream of random
// convolution weights.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_devmem.h"
#include "zarn_tb.h"
#include "zarn_testsupport.h"

namespace {

// The rule written out: magnitude from one rand(), negative unless a second rand() is odd.
int expectedNext(int mask) {
  // The order matters: the magnitude is drawn before the sign, and a fill that drew them the other
  // way round would not match. With mask 0x7F the values lie in -127..127.
  int v = rand() & mask;
  return (rand() & 1) ? v : -v;
}

// The replay below loops a, b, ch, then d innermost, and writes at offset a*stepB*nB + b*stepB +
// ch*stepC + d.
struct LayoutCase {
  uint32_t nA, nB, nD, nC, stepC, stepB;
};

std::ostream &operator<<(std::ostream &os, const LayoutCase &c) {
  return os << "nA " << c.nA << " nB " << c.nB << " nD " << c.nD << " nC " << c.nC << " stepC " << c.stepC
            << " stepB " << c.stepB;
}

class TbFillRandS8 : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(TbFillRandS8, PlacesEveryElement) {
  const LayoutCase &c = GetParam();
  // The span runs 16 bytes past the last possible offset, and the vectors add 8 more. The
  // comparison covers every byte, so a write anywhere else changes a 0xA5 byte and fails.
  size_t span = static_cast<size_t>(c.nA) * c.stepB * c.nB + 16;
  std::vector<int8_t> got(span + 8, static_cast<int8_t>(0xA5));
  srand(7);
  tbFillRandS8(got.data(), c.nA, c.nB, c.nD, c.nC, c.stepC, c.stepB);
  std::vector<int8_t> want(span + 8, static_cast<int8_t>(0xA5));
  // The same seed gives the replay the same rand() stream, so the values and their draw order must
  // both match.
  srand(7);
  for (uint32_t a = 0; a < c.nA; a++) {
    for (uint32_t b = 0; b < c.nB; b++) {
      for (uint32_t ch = 0; ch < c.nC; ch++) {
        for (uint32_t d = 0; d < c.nD; d++) {
          // For {1, 3, 4, 9, 4, 36}, element b=1, ch=2, d=3 lands at 36 + 8 + 3 = 47.
          want[a * c.stepB * c.nB + b * c.stepB + ch * c.stepC + d] = static_cast<int8_t>(expectedNext(0x7F));
        }
      }
    }
  }
  for (size_t i = 0; i < want.size(); i++) {
    ASSERT_EQ(got[i], want[i]) << c << " byte " << i;
  }
}

// The convolution's layout: input channel, then tap, then output channel.
INSTANTIATE_TEST_SUITE_P(Cases, TbFillRandS8,
                         ::testing::Values(LayoutCase{1, 3, 4, 9, 4, 36}, LayoutCase{1, 1, 1, 1, 1, 1},
                                           LayoutCase{2, 2, 3, 2, 3, 6}, LayoutCase{1, 5, 17, 1, 17, 17}));

TEST(TbFillRandS16, FollowsTheRule) {
  std::vector<int16_t> got(70000 + 2, static_cast<int16_t>(0x5A5A));
  srand(3);
  // 70000 exceeds 65535, so a count cut to 16 bits would show here.
  tbFillRandS16(got.data(), 70000);
  srand(3);
  for (size_t i = 0; i < 70000; i++) {
    ASSERT_EQ(got[i], static_cast<int16_t>(expectedNext(0x7FFF))) << "element " << i;
  }
  // The two elements after the 70000 filled ones must keep 0x5A5A, so exactly 70000 elements are
  // written.
  EXPECT_EQ(got[70000], static_cast<int16_t>(0x5A5A)) << "a count above 16 bits is not cut, nor overrun";
  EXPECT_EQ(got[70001], static_cast<int16_t>(0x5A5A));
}

// Random convolution weights: one random signed byte per weight element (input channel, then tap, then output
// channel), then sparsification byte by byte over the weights' byte size, then one random int16 per bias,
// whatever the weights' element size. The expected bytes and the stream position are replayed here from that
// rule.
struct ConvStreamCase {
  const char *name;
  int32_t wES;
  int32_t percentage; // noZeroCoeffsPercentage (100: no sparsification)
  int32_t inC, outC, groups, kW, kH;
  int32_t enableBias;
};

std::ostream &operator<<(std::ostream &os, const ConvStreamCase &c) { return os << c.name; }

class TbRandomConvStream : public ::testing::TestWithParam<ConvStreamCase> {};

TEST_P(TbRandomConvStream, OneByteElementsThenByteSparsification) {
  using namespace zarn_ts;
  const ConvStreamCase &c = GetParam();
  Network net;
  net.weightsElemSize = c.wES;
  net.add(dataLayer(tensor(0, c.inC, 2, 2)));
  ConvParams cp;
  cp.inC = c.inC;
  cp.outC = c.outC;
  cp.groups = c.groups;
  cp.kW = c.kW;
  cp.kH = c.kH;
  cp.enableBias = c.enableBias;
  cp.zeroWeightValue = 0x1203;
  net.add(convLayer(cp, tensor(0, c.inC, 2, 2), tensor(1, c.outC, 2, 2)));
  static sZARN_Network_t network;
  const std::vector<uint8_t> image = net.image();
  // The built network image is copied into the library's network record, taking sizeof network
  // bytes.
  memcpy(&network, image.data(), sizeof network);
  tbCreatePools();
  ZARN_devMemClear();
  // Takes the layer's buffers from the pools. words[1] holds the weights' byte count, and words[0]
  // and words[4] hold device addresses, resolved below, of the weights and the biases.
  tbAllocLayerParams(&network);
  const size_t wBytes = static_cast<size_t>(network.layers[1].layerParams.words[1]);
  // For 3x3 kernels, 3 in and 4 out with 2-byte weights: 9*3*4/1*2 = 216; for the grouped case:
  // 6*4*6/2*2 = 144.
  ASSERT_EQ(wBytes, static_cast<size_t>(c.kW * c.kH * c.inC * c.outC / c.groups * c.wES)) << c;
  // Sentinel after the bias buffer, the last buffer taken.
  uint8_t *sentinel = static_cast<uint8_t *>(QX_GetMemoryChunk(&tbPoolData, 16, 1));
  ASSERT_NE(sentinel, nullptr);
  memset(sentinel, 0xA5, 16);

  sTbConfigParams params = {};
  params.randInput = 1;
  params.noZeroCoeffsPercentage = c.percentage;
  srand(11);
  ASSERT_EQ(tbReadLayerParams(&network, &params), 0) << c;
  // The next rand() value after the fill is compared below with the replay's, which proves the
  // fill made exactly the expected number of draws.
  const int nextAfterFill = rand();

  // Replay.
  srand(11);
  std::vector<uint8_t> weights(wBytes, 0);
  const int32_t inPerGroup = c.inC / c.groups, taps = c.kW * c.kH;
  // One byte per element even when wES is 2, so only the first wBytes/wES bytes get random values
  // and the rest stay zero before sparsification.
  for (int32_t b = 0; b < inPerGroup; b++) {
    for (int32_t t = 0; t < taps; t++) {
      for (int32_t o = 0; o < c.outC; o++) {
        weights[static_cast<size_t>((b * taps + t) * c.outC + o)] = static_cast<uint8_t>(expectedNext(0x7F));
      }
    }
  }
  // At 100 no rand() is drawn for sparsification. At 99 or below one rand() is drawn for each of
  // the wBytes bytes, including those the first pass left zero.
  if (c.percentage <= 99) {
    // 50*2.55 = 127.5 gives 127, 30 gives 76 and 0 gives 0. A byte is replaced whenever the low
    // byte of rand() exceeds the threshold, so at 0 only bytes that draw exactly 0 keep their
    // value.
    const int threshold = static_cast<uint8_t>(static_cast<int16_t>(c.percentage * 2.55));
    for (size_t i = 0; i < wBytes; i++) {
      if (threshold < (rand() & 0xFF)) {
        weights[i] = 0x03; // the zero-weight value taken as 8 bits
      }
    }
  }
  std::vector<int16_t> biases(static_cast<size_t>(c.outC), 0);
  // Without bias no rand() is drawn, and the outC values read from the bias buffer must all be
  // zero.
  if (c.enableBias != 0) {
    for (int16_t &v : biases) {
      v = static_cast<int16_t>(expectedNext(0x7FFF));
    }
  }
  EXPECT_EQ(nextAfterFill, rand()) << c << ": the stream after the layer's fill";

  const uint8_t *w = static_cast<const uint8_t *>(
      ZARN_devMemResolve(static_cast<uint32_t>(network.layers[1].layerParams.words[0])));
  for (size_t i = 0; i < wBytes; i++) {
    ASSERT_EQ(w[i], weights[i]) << c << " weight byte " << i;
  }
  const uint8_t *bias = static_cast<const uint8_t *>(
      ZARN_devMemResolve(static_cast<uint32_t>(network.layers[1].layerParams.words[4])));
  for (size_t i = 0; i < biases.size(); i++) {
    int16_t got;
    // memcpy reads each int16 without relying on the alignment of bias + 2*i.
    memcpy(&got, bias + 2 * i, sizeof got);
    ASSERT_EQ(got, biases[i]) << c << " bias " << i;
  }
  // The sentinel was taken after the layer's buffers, so any overrun past them would change these
  // bytes.
  for (int i = 0; i < 16; i++) {
    ASSERT_EQ(sentinel[i], 0xA5) << c << " sentinel byte " << i;
  }
  // Returns the pools to full, so the next case and later tests start from the same state.
  tbResetPools();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TbRandomConvStream,
    ::testing::Values(ConvStreamCase{"1-byte weights", 1, 100, 3, 4, 1, 3, 3, 1},
                      ConvStreamCase{"2-byte weights", 2, 100, 3, 4, 1, 3, 3, 1},
                      ConvStreamCase{"1-byte weights, sparsified", 1, 50, 3, 4, 1, 3, 3, 1},
                      ConvStreamCase{"2-byte weights, sparsified", 2, 50, 3, 4, 1, 3, 3, 1},
                      ConvStreamCase{"2-byte weights, groups, no bias", 2, 30, 4, 6, 2, 3, 2, 0},
                      ConvStreamCase{"2-byte weights, 1x1, all zeroed", 2, 0, 5, 7, 1, 1, 1, 1}));

} // namespace
