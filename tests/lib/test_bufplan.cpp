// Output-buffer planning: padded pitches, reuse plans of modes 1 and 2, slices and external outputs, the
// unpadded pitches of an output read only by inner-product layers, a reuse table that starts empty, and the
// largest dimensions each layer type takes.
#include <gtest/gtest.h>

#include "lib_test_util.h"
#include "zarn_bufplan.h"
#include "zarn_conv2d_init.h"

using namespace zarn_ts;

namespace {

// A chain: data layer (group 0, id 0) then layers 1 to 4 in group 1, layer i writing id i and reading id i-1.
// Layer 2's type and the shapes of the outputs are chosen per case.
struct ReuseCase {
  const char *name;
  int32_t mode;
  int32_t layer2Type;
  int32_t c[5], h[5], w[5]; // output shapes of layers 0 to 4
  bool layer1ReadByOtherGroup;
  uint16_t outIds[5];       // expected outIds[i][0]
  uint32_t sizes[5];        // expected sizes[i]
  uint16_t inIds[5];        // expected inIds[i][0]
};

class ReusePlan : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ReusePlan, SharesOnlyBuffersNobodyReadsAnyMore) {
  const ReuseCase &tc = GetParam();
  Network net;
  net.add(dataLayer(tensor(0, tc.c[0], tc.h[0], tc.w[0])));
  for (int32_t i = 1; i <= 4; i++) {
    Layer l = sliceLayer(tensor(i - 1, tc.c[i - 1], tc.h[i - 1], tc.w[i - 1]), {tensor(i, tc.c[i], tc.h[i], tc.w[i])});
    l.type = (i == 2) ? tc.layer2Type : kPooling;
    net.add(l);
  }
  if (tc.layer1ReadByOtherGroup) {
    Layer reader = sliceLayer(tensor(1, tc.c[1], tc.h[1], tc.w[1]), {tensor(50, 1, 1, 1)});
    reader.type = kPooling;
    reader.group(2);
    net.add(reader);
  }
  auto cp = makeCreateParams(net, tc.mode);
  sZARN_MemRec_t recs[ZARN_NUM_MEM_RECS] = {};
  ASSERT_EQ(ZARN_ALG_FXNS.algAlloc(cp.get(), nullptr, recs), 0) << tc.name;
  const zarnReuseTable_t *table = ZARN_getReuseTable();
  uint64_t arena = 256;
  for (int32_t i = 1; i <= 4; i++) {
    EXPECT_EQ(table->outIds[i][0], tc.outIds[i]) << tc.name << ": layer " << i;
    EXPECT_EQ(table->sizes[i], tc.sizes[i]) << tc.name << ": layer " << i;
    EXPECT_EQ(table->inIds[i][0], tc.inIds[i]) << tc.name << ": layer " << i;
    const bool external = tc.layer1ReadByOtherGroup && i == 1;
    if (!external && !(i == 2 && tc.layer2Type == kSlice)) {
      arena += tc.sizes[i] + 128;
    }
  }
  EXPECT_EQ(recs[ZARN_REC_ARENA].size, static_cast<int32_t>(arena)) << tc.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReusePlan,
    ::testing::Values(
        // 8 x 8 outputs of 2 channels: padded to 40 x 40, 3,200 bytes. Layer 3 takes layer 1's buffer once
        // nothing from layer 3 on reads id 1, layer 4 takes layer 2's.
        ReuseCase{"mode 1 chain", 1, kPooling, {2, 2, 2, 2, 2}, {8, 8, 8, 8, 8}, {8, 8, 8, 8, 8}, false,
                  {0, 0, 0, 1, 2}, {0, 3200, 3200, 0, 0}, {0, 0, 1, 2, 1}},
        // A slice before layer 3 reads layer 1's output: no sharing for layer 3, nor for layer 4 (the slice
        // has no size of its own, and layer 1's buffer stays aliased by it).
        ReuseCase{"slice reads the candidate", 1, kSlice, {2, 2, 2, 2, 2}, {8, 8, 8, 8, 8}, {8, 8, 8, 8, 8}, false,
                  {0, 0, 0, 0, 0}, {0, 3200, 0, 3200, 3200}, {0, 0, 1, 2, 3}},
        // Mode 1 refuses a different line pitch (40 wide pads to 72); mode 2 only needs the size.
        ReuseCase{"mode 1 needs equal pitches", 1, kPooling, {4, 4, 4, 1, 1}, {8, 8, 8, 8, 8}, {8, 8, 8, 40, 40}, false,
                  {0, 0, 0, 0, 0}, {0, 6400, 6400, 2880, 2880}, {0, 0, 1, 2, 3}},
        ReuseCase{"mode 2 needs the size only", 2, kPooling, {4, 4, 4, 1, 1}, {8, 8, 8, 8, 8}, {8, 8, 8, 40, 40}, false,
                  {0, 0, 0, 1, 2}, {0, 6400, 6400, 0, 0}, {0, 0, 1, 2, 1}},
        // The caller's buffer of an output handed to another group is never lent.
        ReuseCase{"external output is no candidate", 2, kPooling, {2, 2, 2, 2, 2}, {8, 8, 8, 8, 8}, {8, 8, 8, 8, 8}, true,
                  {0, 0, 0, 0, 2}, {0, 3200, 3200, 3200, 0}, {0, 0, 1, 2, 3}}),
    [](const ::testing::TestParamInfo<ReuseCase> &info) { return "row" + std::to_string(info.index); });

// A second plan in the same process never inherits ids from the first.
TEST(ReusePlan, TableStartsEmptyForEveryPlan) {
  Network first;
  first.add(dataLayer(tensor(0, 2, 8, 8)));
  for (int32_t i = 1; i <= 4; i++) {
    Layer l = sliceLayer(tensor(i - 1, 2, 8, 8), {tensor(i, 2, 8, 8)});
    l.type = kPooling;
    first.add(l);
  }
  auto cpFirst = makeCreateParams(first, 1);
  sZARN_MemRec_t recs[ZARN_NUM_MEM_RECS] = {};
  ASSERT_EQ(ZARN_ALG_FXNS.algAlloc(cpFirst.get(), nullptr, recs), 0);
  ASSERT_EQ(ZARN_getReuseTable()->outIds[3][0], 1);

  // Same shapes, but layer 1 belongs to another group: without a fresh table, layer 3 would find layer 1's
  // size of the first plan and share its id.
  Network second = first;
  second.layers[1].group(2);
  second.layers[2].in[0].dataId = 1;
  auto cpSecond = makeCreateParams(second, 1);
  ASSERT_EQ(ZARN_ALG_FXNS.algAlloc(cpSecond.get(), nullptr, recs), 0);
  EXPECT_EQ(ZARN_getReuseTable()->sizes[1], 0u);
  EXPECT_EQ(ZARN_getReuseTable()->outIds[3][0], 0);
  EXPECT_EQ(ZARN_getReuseTable()->sizes[3], 3200u);
}

// Convolution sizing: pitches padded for any reader but inner-product layers, buffer always padded and sized
// for the planned channels, image pitch recorded for the channels the layer writes.
struct ConvSizeCase {
  const char *name;
  int32_t readerType;
  int32_t linePitch, chanPitch, imagePitch;
  int32_t images;      // batch items of the output
  int32_t outC = 4;    // output channels of the layer
  int32_t planned = 4; // output channels of the block plan (outC rounded up to whole chunks)
};

class ConvSizing : public ::testing::TestWithParam<ConvSizeCase> {};

TEST_P(ConvSizing, PitchesByReader) {
  const ConvSizeCase &tc = GetParam();
  Network net;
  net.add(dataLayer(tensor(0, 2, 10, 20).images(tc.images)));
  ConvParams p;
  p.inC = 2;
  p.outC = tc.outC;
  net.add(convLayer(p, tensor(0, 2, 10, 20).images(tc.images), tensor(1, tc.outC, 10, 20).images(tc.images)));
  Layer reader = sliceLayer(tensor(1, tc.outC, 10, 20).images(tc.images), {tensor(2, tc.outC, 1, 1)});
  reader.type = tc.readerType;
  net.add(reader);
  auto cp = makeCreateParams(net, 0);
  zarnConv2dBlockParams_t plan{};
  plan.numOutChs = static_cast<uint16_t>(tc.planned);
  plan.numInChs = 2;
  plan.outBlkWidth = 16;
  plan.outBlkHeight = 8;
  plan.numProcItrs = 1;
  sZARN_MemRec_t recs[ZARN_NUM_MEM_RECS] = {};
  recs[ZARN_REC_PARAMS].size = 256;
  recs[ZARN_REC_ARENA].size = 256;
  ASSERT_EQ(ZARN_allocConvWithPlan(cp.get(), 1, recs, &plan), 0) << tc.name;
  const sZARN_DataParams_t *out = &cp->network.layers[1].outData[0];
  EXPECT_EQ(out->pitch[ZARN_PITCH_LINE], tc.linePitch) << tc.name;
  EXPECT_EQ(out->pitch[ZARN_PITCH_CHANNEL], tc.chanPitch) << tc.name;
  EXPECT_EQ(out->pitch[ZARN_PITCH_IMAGE], tc.imagePitch) << tc.name;
  // 20 x 10 in blocks of 16 x 8: 32 x 16, padded 40 x 40 for every planned channel, for every image the layer
  // writes; work block 128; two reservations.
  EXPECT_EQ(recs[ZARN_REC_ARENA].size, 256 + 1600 * tc.planned * tc.images + 128 + 128 + 128) << tc.name;
  // Record 6: 64 + 2 x planned x 2 + 384 + 4 x 1 x planned x 2 x 1 x 1 + 8 (dense).
  EXPECT_EQ(recs[ZARN_REC_PARAMS].size, 256 + 64 + 4 * tc.planned + 384 + 8 * tc.planned + 8) << tc.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ConvSizing,
                         ::testing::Values(ConvSizeCase{"inner product reads it", kInnerProduct, 20, 200, 800, 1},
                                           ConvSizeCase{"pooling reads it", kPooling, 40, 1600, 6400, 1},
                                           ConvSizeCase{"two images", kPooling, 40, 1600, 6400, 2},
                                           ConvSizeCase{"three images, inner product", kInnerProduct, 20, 200, 800, 3},
                                           // Image n is written 21 channel pitches after image n - 1.
                                           ConvSizeCase{"21 channels planned as 24", kPooling, 40, 1600, 21 * 1600, 2,
                                                        21, 24},
                                           ConvSizeCase{"21 channels planned as 24, inner product", kInnerProduct,
                                                        20, 200, 21 * 200, 2, 21, 24}));

// Dimensions: up to 32,767 for every layer type, up to 65,536 for inner products and flatten layers, whose
// outputs are then planned in full width (line and channel pitch of output 0).
struct DimCase {
  const char *name;
  int32_t type;
  int32_t inC, inH, inW;
  int32_t outW;
  int32_t status;
  int32_t linePitch, chanPitch; // expected when accepted
};

class DimensionLimit : public ::testing::TestWithParam<DimCase> {};

TEST_P(DimensionLimit, AcceptsWhatTheLayerTypeTakes) {
  const DimCase &tc = GetParam();
  Network net;
  const Tensor in = tensor(0, tc.inC, tc.inH, tc.inW);
  net.add(dataLayer(in));
  Layer layer = sliceLayer(in, {tensor(1, 1, 1, tc.outW)});
  layer.type = tc.type;
  net.add(layer);
  auto cp = makeCreateParams(net, 0);
  sZARN_MemRec_t recs[ZARN_NUM_MEM_RECS] = {};
  ASSERT_EQ(ZARN_ALG_FXNS.algAlloc(cp.get(), nullptr, recs), tc.status) << tc.name;
  if (tc.status == 0) {
    const sZARN_DataParams_t *out = &cp->network.layers[1].outData[0];
    EXPECT_EQ(out->pitch[ZARN_PITCH_LINE], tc.linePitch) << tc.name;
    EXPECT_EQ(out->pitch[ZARN_PITCH_CHANNEL], tc.chanPitch) << tc.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DimensionLimit,
    ::testing::Values(
        // Inner product: line pitch W + 8 rounded up to 32, channel pitch 9 lines of it.
        DimCase{"inner product of 40,000 inputs", kInnerProduct, 1, 1, 40000, 5, 0, 32, 288},
        DimCase{"inner product of 65,536 inputs", kInnerProduct, 1, 1, 65536, 16384, 0, 16416, 147744},
        DimCase{"inner product of 65,537 inputs", kInnerProduct, 1, 1, 65537, 5, ZARN_STATUS_LAYER_SHAPE, 0, 0},
        // Flatten: line pitch W + 8, channel pitch W x H.
        DimCase{"flatten of 49,152 values", kFlatten, 3, 128, 128, 49152, 0, 49160, 49152},
        DimCase{"flatten into 65,536 values", kFlatten, 1, 2, 32768, 65536, 0, 65544, 65536},
        DimCase{"flatten into 65,537 values", kFlatten, 1, 1, 65537, 65537, ZARN_STATUS_LAYER_SHAPE, 0, 0},
        // Padded pitches: 40 up to 31, else rounded up to 32, plus 8.
        DimCase{"pooling 32,767 wide", kPooling, 1, 1, 32767, 32767, 0, 32776, 40 * 32776},
        DimCase{"pooling 32,768 wide", kPooling, 1, 1, 32768, 32768, ZARN_STATUS_LAYER_SHAPE, 0, 0}),
    [](const ::testing::TestParamInfo<DimCase> &info) { return "row" + std::to_string(info.index); });

} // namespace
