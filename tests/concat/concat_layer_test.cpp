// Concatenation layer called directly: the check, the scale factors (hand-computed values), one requantised
// element, the block copy, and the accelerator path against a plain computation written here (guards and
// borders must survive), with the reference-build process writing the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_concat.h"
#include "zarn_quant.h"
#include "concat_plain_model.h"
#include "zarn_ts_layer_harness.h"

namespace {

using zarn_ts::HTensor;
using zarn_ts::LayerHarness;

std::string caseName(const char *name) {
  std::string n = name;
  for (char &ch : n) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  }
  return n;
}

// ---------------------------------------------------------------------------------------------------------
// Scale factors

TEST(ConcatScale, HandComputedFactors) {
  const int32_t unsignedIn[2] = {0, 0};
  zarnConcatScale_t s;
  // Q 40 and 80: 40 / 40.001 lies just below 1, so s = (39, 79) and the factors (261, 129).
  const int32_t q1[2] = {40, 80};
  ZARN_concatScaleFactors(q1, unsignedIn, 2, 0, &s);
  EXPECT_EQ(s.minQ, 40);
  EXPECT_EQ(s.rawFactor[0], 261);
  EXPECT_EQ(s.rawFactor[1], 129);
  EXPECT_EQ(s.largestFactor, 261);
  EXPECT_EQ(s.range, 261 * 255);
  EXPECT_EQ(s.shift, 16);
  // Equal Q 8: s = (7, 7), factors (291, 291).
  const int32_t q2[2] = {8, 8};
  ZARN_concatScaleFactors(q2, unsignedIn, 2, 0, &s);
  EXPECT_EQ(s.rawFactor[0], 291);
  EXPECT_EQ(s.rawFactor[1], 291);
}

TEST(ConcatScale, FactorsTakeTheOutputMultiplierHalvedAndCapped) {
  zarnConcatScale_t s;
  // Q 1 and 100 into a signed output: the first factor is 255 / 0.001 = 255000 and caps at 0xFFFF; the
  // unsigned second input's factor is halved.
  const int32_t q[2] = {1, 100};
  const int32_t inSigned[2] = {1, 0};
  ZARN_concatScaleFactors(q, inSigned, 2, 1, &s);
  EXPECT_EQ(s.rawFactor[0], 255000);
  EXPECT_EQ(s.rawFactor[1], 2);
  EXPECT_EQ(s.range, 255000 * 127);
  EXPECT_EQ(s.shift, 24);  // a range above 2^22 takes the 8 extra bits of shift
  EXPECT_GT(s.multiplier, 0);
  EXPECT_EQ(s.factor[0], 0xFFFF);
  EXPECT_EQ(s.factor[1], (2 * s.multiplier) / 2);
  // The same inputs into an unsigned output: nothing is halved.
  ZARN_concatScaleFactors(q, inSigned, 2, 0, &s);
  EXPECT_EQ(s.factor[1], 2 * s.multiplier);
}

TEST(ConcatScale, NoInputsUseTheFlooredRange) {
  zarnConcatScale_t s;
  ZARN_concatScaleFactors(nullptr, nullptr, 0, 0, &s);
  EXPECT_EQ(s.minQ, INT32_MAX);
  EXPECT_EQ(s.largestFactor, 0);
  EXPECT_EQ(s.range, 0);
  EXPECT_GT(s.multiplier, 0);
  EXPECT_LE(s.multiplier, 0xFFFF);
}

TEST(ConcatScale, RequantisesOneElement) {
  EXPECT_EQ(ZARN_concatRequant(3, 32768, 16, 1), 2);     // a tie rounds up
  EXPECT_EQ(ZARN_concatRequant(-3, 32768, 16, 1), -1);
  EXPECT_EQ(ZARN_concatRequant(200, 1, 0, 1), 127);      // shift 0: no rounding, saturated
  EXPECT_EQ(ZARN_concatRequant(-5, 1000, 0, 0), 0);
  EXPECT_EQ(ZARN_concatRequant(255, 65535, 16, 0), 255);
  EXPECT_EQ(ZARN_concatRequant(-128, 65535, 16, 1), -128);
}

// ---------------------------------------------------------------------------------------------------------
// Check

struct InShape {
  int32_t c, h, w;
  int32_t elemType;
  int32_t q;
  int32_t producerC = 0;  // channels of the tensor the input reads (0: c); image n lies n of its images in
};

struct CheckCase {
  const char *name;
  int32_t style, axis;
  std::vector<InShape> in;
  int32_t outC, outH, outW;
  int32_t inN0, outN;
  int32_t code;
};

std::ostream &operator<<(std::ostream &os, const CheckCase &c) { return os << c.name; }

class ConcatCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ConcatCheckTest, RefusesWhatWouldWriteOutsideTheOutput) {
  const CheckCase &c = GetParam();
  LayerHarness h(ZARN_ConcatLayer);
  for (const InShape &s : c.in) h.addInput(HTensor{1, s.c, s.h, s.w});
  h.setOutput(HTensor{c.outN, c.outC, c.outH, c.outW});
  h.run([](zarnAlgObj_t *, zarnLayerContext_t *, sZARN_Layer_t *, uint8_t **, uint8_t **, zarnScratchMem_t *) {
    return 0;
  });
  h.createParams()->network.quantStyle = c.style;
  sZARN_Layer_t *l = h.layer();
  l->layerParams.words[0] = c.axis;
  l->inData[0].dim[ZARN_DIM_N] = c.inN0;
  const int32_t index = static_cast<int32_t>(c.in.size());
  EXPECT_EQ(ZARN_concatCheckParams(h.createParams(), index), c.code) << c;
}

const CheckCase kChecks[] = {
    {"channels accepted", 1, 0, {{3, 4, 5, 0, 8}, {5, 4, 5, 1, 8}}, 8, 4, 5, 1, 1, 0},
    {"fewer channels than the output accepted", 10, 0, {{3, 4, 5, 0, 8}}, 8, 4, 5, 1, 1, 0},
    {"style 0 refused", 0, 0, {{3, 4, 5, 0, 8}, {5, 4, 5, 0, 8}}, 8, 4, 5, 1, 1, -1120},
    {"style 2 refused", 2, 0, {{3, 4, 5, 0, 8}}, 3, 4, 5, 1, 1, -1120},
    {"width differs", 1, 0, {{3, 4, 5, 0, 8}, {5, 4, 6, 0, 8}}, 8, 4, 5, 1, 1, -1120},
    {"height differs", 1, 0, {{3, 4, 5, 0, 8}, {5, 3, 5, 0, 8}}, 8, 4, 5, 1, 1, -1120},
    {"output width differs", 1, 0, {{3, 4, 5, 0, 8}}, 3, 4, 6, 1, 1, -1120},
    {"channels sum past the output", 1, 0, {{3, 4, 5, 0, 8}, {5, 4, 5, 0, 8}}, 7, 4, 5, 1, 1, -1120},
    {"image counts differ", 1, 0, {{3, 4, 5, 0, 8}, {5, 4, 5, 0, 8}}, 8, 4, 5, 2, 2, -1120},
    {"more images than the output", 1, 0, {{3, 4, 5, 0, 8}}, 3, 4, 5, 2, 1, -1120},
    {"flat of any sizes accepted", 1, 1, {{2, 3, 4, 0, 8}, {1, 1, 7, 0, 8}}, 1, 1, 31, 1, 1, 0},
    {"flat past the output image", 1, 1, {{2, 3, 4, 0, 8}, {1, 1, 7, 0, 8}}, 1, 1, 30, 1, 1, -1120},
    {"no inputs accepted", 1, 0, {}, 3, 4, 5, 0, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, ConcatCheckTest, ::testing::ValuesIn(kChecks),
                         [](const auto &info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Process: the accelerator path against a plain computation, and the reference build against it

struct ProcessCase {
  const char *name;
  int32_t style, axis, images;
  std::vector<InShape> in;
  int32_t outC, outH, outW, outElemType;
};

std::ostream &operator<<(std::ostream &os, const ProcessCase &c) {
  os << c.name << " (style " << c.style << ", axis " << c.axis << ", " << c.images << " images, inputs";
  for (const InShape &s : c.in) os << " " << s.c << "x" << s.h << "x" << s.w << (s.elemType == 1 ? "s" : "u") << "q" << s.q;
  return os << ", output " << c.outC << "x" << c.outH << "x" << c.outW << (c.outElemType == 1 ? "s" : "u") << ")";
}

uint8_t inputPattern(size_t i, int32_t n, int32_t c, int32_t y, int32_t x) {
  return static_cast<uint8_t>(i * 61 + n * 97 + c * 31 + y * 7 + x * 3 + 11);
}

class ConcatProcessTest : public ::testing::TestWithParam<ProcessCase> {};

TEST_P(ConcatProcessTest, MatchesThePlainRequantisationAndTheReferenceBuild) {
  const ProcessCase &c = GetParam();
  LayerHarness h(ZARN_ConcatLayer);
  h.createParams()->network.quantStyle = c.style;
  for (const InShape &s : c.in) {
    HTensor t{c.images, s.producerC > 0 ? s.producerC : s.c, s.h, s.w, s.elemType, s.q};
    t.recordC = s.c;
    h.addInput(t);
  }
  h.setOutput(HTensor{c.images, c.outC, c.outH, c.outW, c.outElemType});
  h.words()[0] = c.axis;
  for (size_t i = 0; i < c.in.size(); i++)
    for (int32_t n = 0; n < c.images; n++)
      for (int32_t ch = 0; ch < h.input(i).c; ch++)
        for (int32_t y = 0; y < c.in[i].h; y++)
          for (int32_t x = 0; x < c.in[i].w; x++) h.at(i, n, ch, y, x) = inputPattern(i, n, ch, y, x);

  const int32_t outSigned = c.outElemType == 1;
  const PlainScale p = c.style == 10 ? plainPow2Scale(c.in, outSigned) : plainScale(c.in, outSigned);
  std::vector<uint8_t> want(h.outBytes() + 2 * LayerHarness::kGuard, LayerHarness::kSentinel);
  for (int32_t n = 0; n < c.images; n++) {
    int32_t k = 0;
    size_t b = 0;
    for (size_t i = 0; i < c.in.size(); i++) {
      for (int32_t ch = 0; ch < c.in[i].c; ch++)
        for (int32_t y = 0; y < c.in[i].h; y++)
          for (int32_t x = 0; x < c.in[i].w; x++) {
            const uint8_t v = plainRequant(inputPattern(i, n, ch, y, x), c.in[i].elemType == 1, p.factor[i], p.shifts[i],
                                           outSigned);
            // Flat: element e of the image's run lies in channel, line and column of the output, in that order.
            const size_t e = b + (size_t(ch) * c.in[i].h + y) * c.in[i].w + x;
            const size_t plane = size_t(c.outH) * c.outW;
            const size_t at = c.axis == 0 ? h.outOffset(n, k + ch, y, x)
                                          : h.outOffset(n, int32_t(e / plane), int32_t(e % plane / c.outW),
                                                        int32_t(e % c.outW));
            want[LayerHarness::kGuard + at] = v;
          }
      k += c.in[i].c;
      b += size_t(c.in[i].c) * c.in[i].h * c.in[i].w;
    }
    // Channels no input reaches are written as zeros (channel concatenation).
    if (c.axis == 0) {
      for (int32_t ch = k; ch < c.outC; ch++)
        for (int32_t y = 0; y < c.outH; y++)
          for (int32_t x = 0; x < c.outW; x++) want[LayerHarness::kGuard + h.outOffset(n, ch, y, x)] = 0;
    }
  }

  EXPECT_EQ(h.run(ZARN_concatProcess), 1) << c;
  EXPECT_TRUE(h.guardsIntact()) << c;
  const int32_t accelQ = h.words()[1];
  if (c.style == 10) {
    EXPECT_EQ(accelQ, p.outQ) << c << ": a style-10 output Q is the fraction bits the inputs are brought to";
  }
  const std::vector<uint8_t> accel = h.area();
  for (size_t i = 0; i < want.size(); i++) {
    if (accel[i] != want[i]) {
      ADD_FAILURE() << c << ": byte " << long(i) - long(LayerHarness::kGuard) << " got " << int(accel[i]) << ", want "
                    << int(want[i]);
      break;
    }
  }
  EXPECT_EQ(h.run(ZARN_concatProcessRef), 1) << c;
  EXPECT_EQ(h.area(), accel) << c << ": the reference build writes other bytes";
  EXPECT_EQ(h.words()[1], accelQ) << c << ": the reference build sets another Q";
}

const ProcessCase kProcesses[] = {
    {"two unsigned inputs", 1, 0, 1, {{3, 5, 7, 0, 40}, {2, 5, 7, 0, 80}}, 5, 5, 7, 0},
    {"mixed signedness into signed", 1, 0, 1, {{2, 9, 33, 0, 40}, {3, 9, 33, 1, 20}}, 5, 9, 33, 1},
    {"signed into unsigned", 10, 0, 1, {{1, 4, 4, 1, 6}, {2, 4, 4, 0, 5}}, 3, 4, 4, 0},
    {"four inputs style 10", 10, 0, 1,
     {{1, 40, 37, 0, 7}, {2, 40, 37, 1, 5}, {1, 40, 37, 0, 4}, {3, 40, 37, 1, 6}}, 7, 40, 37, 1},
    {"three inputs two images", 1, 0, 2, {{2, 6, 17, 1, 30}, {1, 6, 17, 0, 90}, {2, 6, 17, 1, 60}}, 5, 6, 17, 1},
    {"fewer channels than the output", 1, 0, 2, {{1, 5, 5, 0, 10}, {1, 5, 5, 0, 20}}, 4, 5, 5, 0},
    {"equal Q", 1, 0, 1, {{2, 3, 3, 0, 8}, {2, 3, 3, 0, 8}}, 4, 3, 3, 0},
    {"flat single rows", 1, 1, 1, {{1, 1, 40, 0, 16}, {1, 1, 9, 1, 8}}, 1, 1, 49, 1},
    {"flat several rows", 10, 1, 2, {{2, 3, 5, 0, 6}, {1, 4, 9, 1, 7}}, 1, 1, 66, 0},
    {"flat larger output", 1, 1, 1, {{2, 35, 3, 1, 12}, {1, 2, 2, 0, 24}}, 1, 1, 300, 1},
    // Image 1 of an input lies one image of the tensor it reads in, whatever channels the input names.
    {"two images of wider producers", 1, 0, 2, {{2, 5, 7, 0, 40, 3}, {1, 5, 7, 1, 20, 4}}, 4, 5, 7, 0},
    {"flat two images of a wider producer", 10, 1, 2, {{1, 2, 6, 0, 12, 3}, {2, 1, 5, 1, 8}}, 1, 2, 11, 1},
    // Flat runs laid out line by line of a multi-line output; what the run does not reach stays as it was.
    {"flat into several lines", 1, 1, 2, {{2, 3, 5, 0, 6}, {1, 4, 9, 1, 7}}, 1, 6, 11, 0},
    {"flat into channels of lines, the last partly", 10, 1, 1, {{1, 2, 13, 1, 9}, {2, 3, 4, 0, 5}}, 2, 3, 9, 1},
    // Style 10: an unsigned input joined to a signed output loses one fraction bit (Q 9 into 8; its top
    // rounds to 128 and saturates), the other input's Q 3 is the output's; negative Qs; Qs 120 apart (the
    // shift held at 24 leaves 0).
    {"style 10 unsigned joined to signed", 10, 0, 2, {{2, 5, 7, 0, 9}, {1, 5, 7, 1, 3}, {1, 5, 7, 0, 4}}, 4, 5, 7, 1},
    {"style 10 negative Qs", 10, 0, 1, {{1, 6, 6, 1, -3}, {2, 6, 6, 0, -7}}, 3, 6, 6, 0},
    {"style 10 Qs far apart", 10, 1, 1, {{1, 4, 4, 1, 100}, {1, 4, 4, 1, -20}}, 1, 1, 32, 1},
};

INSTANTIATE_TEST_SUITE_P(Table, ConcatProcessTest, ::testing::ValuesIn(kProcesses),
                         [](const auto &info) { return caseName(info.param.name); });

// Style 0 does nothing at all: no copy, no verdict, no change of the output (algInit refuses the layer).
TEST(ConcatProcess, Style0WritesNothing) {
  LayerHarness h(ZARN_ConcatLayer);
  h.addInput(HTensor{1, 2, 4, 4});
  h.setOutput(HTensor{1, 2, 4, 4});
  EXPECT_EQ(h.run(ZARN_concatProcess), 1);
  for (uint8_t b : h.area()) ASSERT_EQ(b, LayerHarness::kSentinel);
  EXPECT_EQ(h.run(ZARN_concatProcessRef), 1);
  for (uint8_t b : h.area()) ASSERT_EQ(b, LayerHarness::kSentinel);
}

// One region copied through the blocks: every element requantised, the destination's other bytes untouched.
TEST(ConcatCopyPlane, RequantisesARegionOfPartialBlocks) {
  struct Shape { uint16_t w, h, srcPitch, dstPitch; int32_t outSigned, inSigned; };
  const Shape shapes[] = {{45, 37, 50, 48, 0, 0}, {1, 1, 8, 8, 1, 0}, {64, 33, 64, 70, 1, 1}, {31, 65, 40, 31, 0, 1}};
  std::vector<uint8_t> ctx(4096), b3(ZARN_BLOCK_BUF_SIZE), b4(ZARN_BLOCK_BUF_SIZE);
  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH] = {};
  scratch[0] = {ctx.data(), static_cast<int32_t>(ctx.size()), 0};
  scratch[3] = {b3.data(), static_cast<int32_t>(b3.size()), 0};
  scratch[4] = {b4.data(), static_cast<int32_t>(b4.size()), 0};
  for (const Shape &s : shapes) {
    std::vector<uint8_t> src(size_t(s.srcPitch) * s.h);
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 37 + 1);
    std::vector<uint8_t> dst(size_t(s.dstPitch) * (s.h + 1), LayerHarness::kSentinel);
    ASSERT_EQ(ZARN_concatCopyPlane(src.data(), dst.data(), 40000, 16, s.w, s.h, s.srcPitch, s.dstPitch, s.outSigned,
                                   s.inSigned, scratch),
              1);
    for (size_t y = 0; y <= s.h; y++)
      for (size_t x = 0; x < s.dstPitch; x++) {
        const uint8_t want = (y < s.h && x < s.w)
                                 ? plainRequant(src[y * s.srcPitch + x], s.inSigned, 40000, 16, s.outSigned)
                                 : LayerHarness::kSentinel;
        ASSERT_EQ(dst[y * s.dstPitch + x], want) << s.w << " x " << s.h << ": line " << y << ", column " << x;
      }
  }
  // Scratch entries too small: refused, nothing written.
  scratch[0].size = 8;
  std::vector<uint8_t> src(64, 1), dst(64, LayerHarness::kSentinel);
  EXPECT_EQ(ZARN_concatCopyPlane(src.data(), dst.data(), 1, 0, 8, 8, 8, 8, 0, 0, scratch), 0);
  for (uint8_t b : dst) ASSERT_EQ(b, LayerHarness::kSentinel);
}

}  // namespace

namespace {

// With bufReuseMode 2 both programs clear output channels x channel pitch bytes from the buffer's start before
// they write: the first image's borders become 0, the second image's keep their bytes.
TEST(ConcatProcess, ReuseModeTwoClearsTheFirstImage) {
  std::vector<uint8_t> first;
  for (zarnLayerProcessFxn process : {ZARN_concatProcess, ZARN_concatProcessRef}) {
    LayerHarness h(ZARN_ConcatLayer);
    h.createParams()->network.quantStyle = 1;
    h.createParams()->bufReuseMode = 2;
    h.addInput(HTensor{2, 1, 3, 3, 0, 20});
    h.addInput(HTensor{2, 1, 3, 3, 0, 40});
    h.setOutput(HTensor{2, 2, 3, 3});
    for (size_t i = 0; i < 2; i++)
      for (int32_t n = 0; n < 2; n++)
        for (int32_t y = 0; y < 3; y++)
          for (int32_t x = 0; x < 3; x++) h.at(i, n, 0, y, x) = static_cast<uint8_t>(40 * i + 9 * n + 3 * y + x);
    EXPECT_EQ(h.run(process), 1);
    const size_t chPitch = static_cast<size_t>(h.output().chPitch);
    for (size_t i = 0; i < h.outBytes(); i++) {
      const size_t r = i % chPitch;
      const long y = static_cast<long>(r / h.output().linePitch) - 4, x = static_cast<long>(r % h.output().linePitch) - 4;
      const bool valid = y >= 0 && y < 3 && x >= 0 && x < 3;
      if (!valid) {
        ASSERT_EQ(h.out()[i], i < 2 * chPitch ? 0 : LayerHarness::kSentinel) << "byte " << i;
      }
    }
    EXPECT_TRUE(h.guardsIntact());
    if (first.empty()) {
      first = h.area();
    } else {
      EXPECT_EQ(h.area(), first) << "the two programs write other bytes";
    }
  }
}

}  // namespace
