// Convolution block planning: the worked examples, failures on layers the check refuses, and the plan's
// invariants over a sweep of shapes.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_conv2d_plan.h"

namespace {

constexpr uint32_t kScratch2 = 0x20000;  // record 5 of the bench

// One convolution to plan, in the order the brace rows below use: input and output channels,
// groups, kernel width and height, strides, dilations, the fused-pooling flag, the kernel type,
// the output width and height, and the second scratch size that some tests pass to the planner.
struct Shape {
  int32_t inC, outC, groups, kW, kH, strideW, strideH, dilW, dilH, pooling, kernelType;
  uint16_t outW, outH;
  uint32_t scratch2;
};

// Copies a Shape into convolution parameters; every other field, padding included, stays zero from
// value-initialization. Pooling is always 2 x 2 with stride 2, which is why pooled plans below
// cover twice the output.
sZARN_ConvParams_t params(const Shape &s) {
  sZARN_ConvParams_t p{};
  p.numInChannels = s.inC;
  p.numOutChannels = s.outC;
  p.numGroups = s.groups;
  p.kernelW = s.kW;
  p.kernelH = s.kH;
  p.strideW = s.strideW;
  p.strideH = s.strideH;
  p.dilationW = s.dilW;
  p.dilationH = s.dilH;
  p.enablePooling = s.pooling;
  p.kernelType = s.kernelType;
  p.poolParams.kernelW = p.poolParams.kernelH = 2;
  p.poolParams.strideW = p.poolParams.strideH = 2;
  return p;
}

std::string describe(const Shape &s) {
  std::ostringstream os;
  os << "in " << s.inC << " out " << s.outC << " groups " << s.groups << " kernel " << s.kW << "x" << s.kH
     << " stride " << s.strideW << "x" << s.strideH << " dilation " << s.dilW << "x" << s.dilH << " pooling "
     << s.pooling << " kernelType " << s.kernelType << " output " << s.outW << "x" << s.outH;
  return os.str();
}

// ---- Worked examples ----

struct ExampleCase {
  const char *name;
  Shape shape;
  uint16_t outBlkWidth, outBlkHeight, numLclInChs, numLclOutChs, numAccItrs;
};

// For nineByNine, l = 4 and m = 1 give the sparse coefficient bound the sweep checks as ((81 x 4 +
// 3) & ~3) x 1 = 324 <= 579, and 16 / 4 = 4 passes; for threeInChannels, chunks of one need (3 + 1
// - 1) / 1 = 3 passes.
const ExampleCase kExamples[] = {
    // 32 divides 224: blocks of 32 x 32.
    {"w224", {4, 8, 1, 3, 3, 1, 1, 1, 1, 0, 0, 224, 224, kScratch2}, 32, 32, 2, 8, 2},
    // 32, 48 and 64 do not divide 80, 80 does; 12 divides 60.
    {"w80h60", {4, 8, 1, 3, 3, 1, 1, 1, 1, 0, 0, 80, 60, kScratch2}, 80, 12, 2, 8, 2},
    // 20 is narrower than 48: 32, then 20 rounded up to 16 is 32.
    {"w20", {4, 8, 1, 3, 3, 1, 1, 1, 1, 0, 0, 20, 20, kScratch2}, 32, 20, 2, 8, 2},
    // One input channel per group: one chunk, one pass.
    {"oneInChannel", {1, 8, 1, 3, 3, 1, 1, 1, 1, 0, 0, 32, 32, kScratch2}, 32, 32, 1, 8, 1},
    // Three input channels: chunks of one, three passes.
    {"threeInChannels", {3, 8, 1, 3, 3, 1, 1, 1, 1, 0, 0, 32, 32, kScratch2}, 32, 32, 1, 8, 3},
    // 9 x 9 over 16 input channels: the coefficient limit takes m to 1 and l to 4.
    {"nineByNine", {16, 16, 1, 9, 9, 1, 1, 1, 1, 0, 0, 16, 16, kScratch2}, 16, 16, 4, 1, 4},
};

class ConvPlanExample : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(ConvPlanExample, MatchesTheWorkedExample) {
  const ExampleCase &c = GetParam();
  const sZARN_ConvParams_t p = params(c.shape);
  zarnConv2dBlockParams_t bp;
  // The planner takes the output height before the width, then the scratch size; a status of 0
  // means a plan was made.
  ASSERT_EQ(0, ZARN_conv2dBlockProps(&p, &bp, c.shape.outH, c.shape.outW, 0, c.shape.scratch2, 4));
  EXPECT_EQ(bp.outBlkWidth, c.outBlkWidth) << c.name;
  EXPECT_EQ(bp.outBlkHeight, c.outBlkHeight) << c.name;
  EXPECT_EQ(bp.numLoaclInChannels, c.numLclInChs) << c.name;
  EXPECT_EQ(bp.numLclOutChs, c.numLclOutChs) << c.name;
  EXPECT_EQ(bp.numAccItrs, c.numAccItrs) << c.name;
  // Every example passes the full scratch size, so the whole input fits for staging in all of
  // them.
  EXPECT_EQ(bp.wholeInputFits, 1u) << c.name;
  EXPECT_EQ(bp.alignOrNot, 1u);
  EXPECT_EQ(bp.numProcItrs, 1);
}

INSTANTIATE_TEST_SUITE_P(Examples, ConvPlanExample, ::testing::ValuesIn(kExamples),
                         [](const ::testing::TestParamInfo<ExampleCase> &info) { return std::string(info.param.name); });

// A 56 x 56 pooled output is planned as the 112 x 112 convolution output before pooling; the
// blocks must reach 112 in each direction and one block fewer must fall short, so no block is
// spare.
TEST(ConvPlan, FusedPoolingPlansTheDoubledOutput) {
  const Shape s{8, 8, 1, 3, 3, 1, 1, 1, 1, 1, 0, 56, 56, kScratch2};
  const sZARN_ConvParams_t p = params(s);
  zarnConv2dBlockParams_t bp;
  ASSERT_EQ(0, ZARN_conv2dBlockProps(&p, &bp, 56, 56, 0, kScratch2, 4));
  EXPECT_GE(bp.numHorBlock * bp.outBlkWidth, 112);
  EXPECT_LT((bp.numHorBlock - 1) * bp.outBlkWidth, 112);
  EXPECT_GE(bp.numVerBlock * bp.outBlkHeight, 112);
  EXPECT_LT((bp.numVerBlock - 1) * bp.outBlkHeight, 112);
}

TEST(ConvPlan, DenseOneByOneAccumulatorsFitWithTheRealPitch) {
  // 32 -> 32 channels on 17 x 15: the accumulator pitch is 15 x 18 rounded up to 272 words.
  const Shape s{32, 32, 1, 1, 1, 1, 1, 1, 1, 0, 1, 17, 15, kScratch2};
  const sZARN_ConvParams_t p = params(s);
  zarnConv2dBlockParams_t bp;
  ASSERT_EQ(0, ZARN_conv2dBlockProps(&p, &bp, 15, 17, 0, kScratch2, 4));
  const uint32_t pitch = ZARN_conv2dAccPitch(&p, &bp);
  EXPECT_EQ(pitch, 272u);
  // 16 local output channels take 16 x 272 x 4 = 17408 bytes of the 0x8000 (32768) budget; 32
  // would take 34816 and not fit.
  EXPECT_LE(bp.numLclOutChs * pitch * 4u, 0x8000u);
  EXPECT_EQ(bp.numLclOutChs, 16);
}

TEST(ConvPlan, WholeInputCountsTheStagedChannels) {
  // 5 input channels in chunks of 2 stage 3 chunks (6 channels' worth): a record 5 that holds 5 channels'
  // input but not 6 must not be used for staging.
  const Shape s{5, 8, 1, 3, 3, 1, 1, 1, 1, 0, 0, 32, 32, 0};
  const sZARN_ConvParams_t p = params(s);
  zarnConv2dBlockParams_t bp;
  ASSERT_EQ(0, ZARN_conv2dBlockProps(&p, &bp, 32, 32, 0, kScratch2, 4));
  ASSERT_EQ(bp.numLoaclInChannels, 2);
  ASSERT_EQ(bp.numAccItrs, 3);
  // inBlkChPitch is taken as the bytes one staged channel needs. 5 x channelBytes + 1 holds five
  // channels but not the six that three chunks of two stage, so wholeInputFits must be 0 while the
  // block height stays the same; 6 x channelBytes + 1 is just above 2 x 3 x channelBytes, the
  // strict bound the sweep checks.
  const uint32_t channelBytes = bp.inBlkChPitch;
  zarnConv2dBlockParams_t tight;
  ASSERT_EQ(0, ZARN_conv2dBlockProps(&p, &tight, 32, 32, 0, 5 * channelBytes + 1, 4));
  EXPECT_EQ(tight.outBlkHeight, bp.outBlkHeight);
  EXPECT_EQ(tight.wholeInputFits, 0u);
  zarnConv2dBlockParams_t roomy;
  ASSERT_EQ(0, ZARN_conv2dBlockProps(&p, &roomy, 32, 32, 0, 6 * channelBytes + 1, 4));
  EXPECT_EQ(roomy.wholeInputFits, 1u);
}

// ---- Layers the check refuses: a negative code, never a crash or an endless loop ----

struct RefusedCase {
  const char *name;
  Shape shape;
};

// zeroInPerGroup and zeroOutPerGroup split 2 channels over 4 groups, which is 2 / 4 = 0 per group.
const RefusedCase kRefused[] = {
    {"zeroGroups", {8, 8, 0, 3, 3, 1, 1, 1, 1, 0, 0, 16, 16, kScratch2}},
    {"negativeGroups", {8, 8, -1, 3, 3, 1, 1, 1, 1, 0, 0, 16, 16, kScratch2}},
    {"zeroInPerGroup", {2, 8, 4, 3, 3, 1, 1, 1, 1, 0, 0, 16, 16, kScratch2}},
    {"zeroOutPerGroup", {8, 2, 4, 3, 3, 1, 1, 1, 1, 0, 0, 16, 16, kScratch2}},
    {"zeroOutputWidth", {8, 8, 1, 3, 3, 1, 1, 1, 1, 0, 0, 0, 16, kScratch2}},
    {"zeroOutputHeight", {8, 8, 1, 3, 3, 1, 1, 1, 1, 0, 0, 16, 0, kScratch2}},
    {"zeroKernel", {8, 8, 1, 0, 3, 1, 1, 1, 1, 0, 0, 16, 16, kScratch2}},
    {"zeroStride", {8, 8, 1, 3, 3, 0, 1, 1, 1, 0, 0, 16, 16, kScratch2}},
    {"negativeDilation", {8, 8, 1, 3, 3, 1, 1, -1, 1, 0, 0, 16, 16, kScratch2}},
    {"coefficientLimit", {16, 16, 1, 20, 20, 1, 1, 1, 1, 0, 0, 16, 16, kScratch2}},
    {"noBlockFits", {64, 8, 1, 60, 60, 16, 16, 60, 60, 0, 0, 16, 16, kScratch2}},
};

class ConvPlanRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ConvPlanRefused, ReturnsANegativeCodeAndAnEmptyPlan) {
  const RefusedCase &c = GetParam();
  const sZARN_ConvParams_t p = params(c.shape);
  zarnConv2dBlockParams_t bp;
  // The plan is prefilled with 0x5A bytes so the comparison with zeros below proves a refused plan
  // is cleared, not left as it was; the status must fall between -1016 and -1000.
  std::memset(&bp, 0x5A, sizeof(bp));
  const int32_t status = ZARN_conv2dBlockProps(&p, &bp, c.shape.outH, c.shape.outW, 0, c.shape.scratch2, 4);
  EXPECT_LE(status, -1000) << c.name;
  EXPECT_GE(status, -1016) << c.name;
  zarnConv2dBlockParams_t zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, std::memcmp(&zero, &bp, sizeof(bp))) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Refused, ConvPlanRefused, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase> &info) { return std::string(info.param.name); });

// ---- Invariants over a sweep of shapes ----

std::vector<Shape> sweep() {
  // The full cross product: 10 output sizes, 7 kernel rows (width, height, dilation width,
  // dilation height), 7 channel rows (in, out, groups), 4 stride pairs and both pooling and
  // kernel-type values, 10 x 7 x 7 x 4 x 2 x 2 = 7840 shapes. Shapes with exactly one of pooling
  // and kernel type set get the small 0x2000 scratch.
  std::vector<Shape> shapes;
  const uint16_t sizes[][2] = {{1, 1}, {7, 5}, {15, 17}, {16, 16}, {20, 13}, {33, 31}, {56, 56}, {80, 60}, {224, 3}, {300, 9}};
  const int32_t kernels[][4] = {{1, 1, 1, 1}, {3, 3, 1, 1}, {1, 5, 1, 1}, {5, 5, 1, 1}, {3, 3, 2, 2}, {9, 9, 1, 1}, {3, 1, 4, 1}};
  const int32_t channels[][3] = {{1, 1, 1}, {3, 8, 1}, {16, 16, 1}, {32, 64, 1}, {33, 17, 1}, {64, 64, 64}, {48, 96, 3}};
  const int32_t strides[][2] = {{1, 1}, {2, 2}, {1, 3}, {2, 4}};
  for (const auto &sz : sizes) {
    for (const auto &k : kernels) {
      for (const auto &ch : channels) {
        for (const auto &st : strides) {
          for (int32_t pooling = 0; pooling <= 1; pooling++) {
            for (int32_t kernelType = 0; kernelType <= 1; kernelType++) {
              shapes.push_back({ch[0], ch[1], ch[2], k[0], k[1], st[0], st[1], k[2], k[3], pooling, kernelType, sz[0],
                                sz[1], (pooling + kernelType) % 2 ? 0x2000u : kScratch2});
            }
          }
        }
      }
    }
  }
  return shapes;
}

TEST(ConvPlanSweep, PlansKeepEveryBudgetAndCoverTheOutput) {
  for (const Shape &s : sweep()) {
    const sZARN_ConvParams_t p = params(s);
    zarnConv2dBlockParams_t bp;
    const int32_t status = ZARN_conv2dBlockProps(&p, &bp, s.outH, s.outW, 0, s.scratch2, 4);
    ASSERT_EQ(status, 0) << describe(s);
    const bool dense = ZARN_conv2dDenseForm(&p) != 0;
    // With fused pooling the blocks must cover the convolution output before pooling, twice the
    // output in each direction.
    const uint32_t W = s.outW * (s.pooling ? 2u : 1u);
    const uint32_t H = s.outH * (s.pooling ? 2u : 1u);
    const uint32_t l = bp.numLoaclInChannels;
    const uint32_t m = bp.numLclOutChs;
    const uint32_t inPerGroup = static_cast<uint32_t>(s.inC / s.groups);
    const uint32_t outPerGroup = static_cast<uint32_t>(s.outC / s.groups);
    EXPECT_GE(l, 1u) << describe(s);
    EXPECT_GE(m, 1u) << describe(s);
    EXPECT_LE(l, inPerGroup) << describe(s);
    // The budgets every plan keeps: ZARN_conv2dL1Size at most 0x4000 bytes, m accumulator planes
    // of the planned pitch at 4 bytes a word at most 0x8000, and the coefficients, counted as
    // 2-byte values in the dense form, or rounded up to a multiple of 4 and at most 579 in the
    // sparse form, where blocks must also be a multiple of 16 wide.
    EXPECT_LE(ZARN_conv2dL1Size(&bp, static_cast<uint16_t>(s.strideW)), 0x4000u) << describe(s);
    EXPECT_LE(m * ZARN_conv2dAccPitch(&p, &bp) * 4u, 0x8000u) << describe(s);
    if (dense) {
      EXPECT_LE(static_cast<uint32_t>(s.kW) * l * s.kH * 2u * m, 0x3000u) << describe(s);
    } else {
      EXPECT_LE(((s.kW * s.kH * l + 3u) & ~3u) * m, 579u) << describe(s);
      EXPECT_EQ(bp.outBlkWidth % 16, 0) << describe(s);
    }
    // Input channels take ceil(inPerGroup / l) passes, e.g. 33 channels in chunks of 2 need 17;
    // output channels are rounded up to a multiple of m, so numOutChs lies in [outPerGroup,
    // outPerGroup + m).
    EXPECT_EQ(bp.numAccItrs, (inPerGroup + l - 1u) / l) << describe(s);
    EXPECT_EQ(bp.numOutChs % m, 0u) << describe(s);
    EXPECT_GE(bp.numOutChs, outPerGroup) << describe(s);
    EXPECT_LT(bp.numOutChs - outPerGroup, m) << describe(s);
    // The block counts cover the width and height, and one block fewer would not, so only the last
    // block in each direction can be partly used.
    EXPECT_GE(static_cast<uint32_t>(bp.numHorBlock) * bp.outBlkWidth, W) << describe(s);
    EXPECT_LT(static_cast<uint32_t>(bp.numHorBlock - 1) * bp.outBlkWidth, W) << describe(s);
    EXPECT_GE(static_cast<uint32_t>(bp.numVerBlock) * bp.outBlkHeight, H) << describe(s);
    EXPECT_LT(static_cast<uint32_t>(bp.numVerBlock - 1) * bp.outBlkHeight, H) << describe(s);
    EXPECT_EQ(bp.inBlkChPitch, static_cast<uint32_t>(bp.inBlkWidth) * bp.inBlkHeight) << describe(s);
    EXPECT_EQ(bp.outBlkChPitch, static_cast<uint32_t>(bp.outBlkWidth) * bp.outBlkHeight) << describe(s);
    if (s.pooling) {
      EXPECT_EQ(bp.outBlkWidth % 2, 0) << describe(s);
      EXPECT_EQ(bp.outBlkHeight % 2, 0) << describe(s);
    }
    // When the whole input is staged, all numAccItrs chunks of l channels must fit strictly inside
    // the second scratch size.
    if (bp.wholeInputFits) {
      EXPECT_LT(static_cast<uint64_t>(l) * bp.numAccItrs * bp.inBlkChPitch, s.scratch2) << describe(s);
    }
    // Planning the same shape again into an uninitialized struct must give identical bytes, so the
    // planner has to write every byte of the plan, padding included, and depend only on its
    // arguments.
    zarnConv2dBlockParams_t again;
    ZARN_conv2dBlockProps(&p, &again, s.outH, s.outW, 0, s.scratch2, 4);
    EXPECT_EQ(0, std::memcmp(&bp, &again, sizeof(bp))) << "plans differ: " << describe(s);
  }
}

// Only the parameters decide the path. Among these rows, an ungrouped layer is dense only with
// kernel type 1, stride 1, dilation 1 and a 1 x 1, 3 x 3 or 1 x 5 kernel. 8 groups over 8 channels
// go depthwise without pooling or dilation, even at stride 2. With pooling they go sparse for
// kernel type 0 and dense for type 1, and dilation 2 goes sparse.
TEST(ConvPath, RoutesEachShapeOnce) {
  struct Row {
    Shape shape;
    eZARN_Conv2dPath path;
  };
  const Row rows[] = {
      {{8, 8, 8, 3, 3, 1, 1, 1, 1, 0, 0, 8, 8, 0}, ZARN_conv2dPathDepthwise},
      {{8, 8, 8, 3, 3, 2, 2, 1, 1, 0, 1, 8, 8, 0}, ZARN_conv2dPathDepthwise},
      {{8, 8, 8, 3, 3, 1, 1, 1, 1, 1, 0, 8, 8, 0}, ZARN_conv2dPathSparse},    // fused pooling
      {{8, 8, 8, 3, 3, 1, 1, 2, 2, 0, 1, 8, 8, 0}, ZARN_conv2dPathSparse},    // dilation 2
      {{8, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 8, 8, 0}, ZARN_conv2dPathDense},     // pooled 3x3, dense
      {{8, 16, 1, 1, 1, 1, 1, 1, 1, 0, 1, 8, 8, 0}, ZARN_conv2dPathDense},
      {{8, 16, 1, 3, 3, 1, 1, 1, 1, 0, 1, 8, 8, 0}, ZARN_conv2dPathDense},
      {{8, 16, 1, 1, 5, 1, 1, 1, 1, 0, 1, 8, 8, 0}, ZARN_conv2dPathDense},
      {{8, 16, 1, 3, 3, 1, 1, 2, 2, 0, 1, 8, 8, 0}, ZARN_conv2dPathSparse},
      {{8, 16, 1, 5, 5, 1, 1, 1, 1, 0, 1, 8, 8, 0}, ZARN_conv2dPathSparse},
      {{8, 16, 1, 3, 1, 1, 1, 1, 1, 0, 1, 8, 8, 0}, ZARN_conv2dPathSparse},
      {{8, 16, 1, 1, 1, 2, 2, 1, 1, 0, 1, 8, 8, 0}, ZARN_conv2dPathSparse},
      {{8, 16, 1, 1, 5, 1, 1, 1, 2, 0, 1, 8, 8, 0}, ZARN_conv2dPathSparse},
      {{8, 16, 1, 3, 3, 1, 1, 1, 1, 0, 0, 8, 8, 0}, ZARN_conv2dPathSparse},
  };
  for (const Row &row : rows) {
    const sZARN_ConvParams_t p = params(row.shape);
    EXPECT_EQ(ZARN_conv2dSelectPath(&p), row.path) << describe(row.shape);
  }
}

// The expected values match the worked examples: a width of 80 keeps 80, as in w80h60, and a
// height of 60 with 12 gives 12; 28 with 16 gives 14, which divides 28.
TEST(ConvPlan, SearchHelpers) {
  EXPECT_EQ(ZARN_conv2dFindBlockWidth(80, 32), 80);
  EXPECT_EQ(ZARN_conv2dFindBlockWidth(96, 32), 32);
  EXPECT_EQ(ZARN_conv2dFindBlockWidth(20, 32), 32);
  EXPECT_EQ(ZARN_conv2dFindBlockHeight(60, 12), 12);
  EXPECT_EQ(ZARN_conv2dFindBlockHeight(30, 32), 32);
  EXPECT_EQ(ZARN_conv2dFindBlockHeight(28, 16), 14);
}

}  // namespace
