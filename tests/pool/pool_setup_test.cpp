// The pooling layer's per-call set-up: what it writes into the layer record and the output buffer, and the
// scaling it hands the kernels and the reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zarn_pool_check.h"
#include "zarn_pool_process.h"
#include "zarn_pool_setup.h"
#include "zarn_quant.h"

namespace {

constexpr int32_t kLine = 40;
// 40 lines of 40 bytes per channel leave room for the 7 x 7 plane plus its borders. The pitch
// tests shrink these values to reach the refusal cases.
constexpr int32_t kChPitch = 40 * 40;

// Builds a two-layer network: layer 0 is a data layer that produces tensor 0, and layer 1 is the
// pooling layer that reads it. The output's dataQ, minVal and maxVal start at 0, so any nonzero
// value there was written by the set-up.
struct SetupRig {
  sZARN_CreateParams_t *cp;
  zarnAlgObj_t obj;
  sZARN_Layer_t *layer;
  std::vector<uint8_t> in, out;
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {};

  // In these tests a kernel of 0 selects the global case: the average then runs over the whole 7 x
  // 7 plane, giving the divisor 49.
  SetupRig(int32_t channels, int32_t kernel, int32_t type, int32_t style, int32_t elemType) {
    cp = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
    cp->network.numLayers = 2;
    cp->network.quantStyle = style;
    sZARN_Layer_t &data = cp->network.layers[0];
    data.layerType = ZARN_DataLayer;
    data.numOutBufs = 1;
    sZARN_DataParams_t &t = data.outData[0];
    t.dataId = 0;
    t.elemType = elemType;
    t.dataQ = 5;
    t.dim[ZARN_DIM_N] = 1;
    t.dim[ZARN_DIM_C] = channels;
    t.dim[ZARN_DIM_H] = 7;
    t.dim[ZARN_DIM_W] = 7;
    t.pitch[ZARN_PITCH_LINE] = kLine;
    t.pitch[ZARN_PITCH_CHANNEL] = kChPitch;
    layer = &cp->network.layers[1];
    layer->layerType = ZARN_PoolingLayer;
    layer->inData[0] = t;
    layer->inData[0].dataQ = 99;  // the producer's q is the one taken
    layer->outData[0] = t;
    layer->outData[0].dataId = 1;
    layer->outData[0].dataQ = 0;
    layer->outData[0].minVal = 0;
    layer->outData[0].maxVal = 0;
    sZARN_PoolingParams_t *p = ZARN_poolingParams(layer);
    // Set to 1 on purpose; the set-up overwrites it with the input's channel count.
    p->numChannels = 1;
    p->poolingType = type;
    p->kernelW = p->kernelH = kernel;
    p->strideW = p->strideH = 1;
    std::memset(&obj, 0, sizeof(obj));
    obj.createParams = cp;
    in.assign(static_cast<size_t>(channels) * kChPitch, 0);
    // Filled with 0xA5, so any byte the set-up clears or writes shows up as changed.
    out.assign(static_cast<size_t>(channels) * kChPitch, 0xA5);
    inPtrs[0] = in.data();
    outPtrs[0] = out.data();
  }
  ~SetupRig() { std::free(cp); }
};

// In buffer reuse mode 2, global pooling clears exactly one output byte per channel, 64 in all,
// before the kernels run.
TEST(PoolSetup, ReuseMode2ClearsOneByteAChannelForGlobalPooling) {
  SetupRig rig(64, 0, 1, ZARN_quantStyleFixed, 0);
  rig.cp->bufReuseMode = 2;
  zarnPoolingCall_t call;
  ASSERT_EQ(ZARN_poolingSetupCall(&rig.obj, rig.layer, rig.inPtrs, rig.outPtrs, &call), 0);
  for (int i = 0; i < 64; i++) EXPECT_EQ(rig.out[static_cast<size_t>(i)], 0) << "byte " << i;
  EXPECT_EQ(rig.out[64], 0xA5) << "the 65th byte is not cleared";
  EXPECT_EQ(ZARN_poolingParams(rig.layer)->numChannels, 64) << "numChannels follows the input";
  EXPECT_EQ(call.buf.outChPitch, 1);
  // A fixed-point global average takes the exact multiplier: round(2^20 / 49) = 21400, shift 20; the
  // reference keeps it.
  EXPECT_EQ(call.multiplier, 21400u);
  EXPECT_EQ(call.shift, 20);
  // Copies the call's multiplier and shift into the buffer parameters the reference reads, so both
  // paths scale alike.
  ZARN_poolingRefScaling(&call);
  EXPECT_EQ(call.buf.multiplier, 21400);
  EXPECT_EQ(call.buf.shift, 20);
}

TEST(PoolSetup, FixedPointWindowedAverageKeeps4096OverAreaAndShift12) {
  SetupRig rig(2, 3, 1, ZARN_quantStyleFixed, 0);
  zarnPoolingCall_t call;
  ASSERT_EQ(ZARN_poolingSetupCall(&rig.obj, rig.layer, rig.inPtrs, rig.outPtrs, &call), 0);
  // 4096 / 9 = 455, shift 12, on both paths.
  EXPECT_EQ(call.multiplier, 455u);
  EXPECT_EQ(call.shift, 12);
  ZARN_poolingRefScaling(&call);
  EXPECT_EQ(call.buf.multiplier, 455);
  EXPECT_EQ(call.buf.shift, 12);
}

// In dynamic style, max pooling passes the producer's q of 5 straight through rather than the
// layer's own 99. It sets the output range to the full unsigned 0..255 and uses a multiplier of 1.
TEST(PoolSetup, DynamicMaximumTakesTheInputQAndTheFullRange) {
  SetupRig rig(2, 3, 0, ZARN_quantStyleDynamic, 0);
  zarnPoolingCall_t call;
  ASSERT_EQ(ZARN_poolingSetupCall(&rig.obj, rig.layer, rig.inPtrs, rig.outPtrs, &call), 0);
  const sZARN_PoolingParams_t *p = ZARN_poolingParams(rig.layer);
  EXPECT_EQ(p->inDataQ, 5);
  EXPECT_EQ(p->outDataQ, 5);
  EXPECT_EQ(rig.layer->outData[0].dataQ, 5);
  EXPECT_EQ(rig.layer->outData[0].minVal, 0);
  EXPECT_EQ(rig.layer->outData[0].maxVal, 255);
  EXPECT_EQ(call.multiplier, 1u);
  EXPECT_EQ(rig.out[0], 0xA5) << "no clearing outside reuse mode 2";
}

// Whatever the output range, the multiplier must fit 16 bits and stay a whole multiple of 4096 /
// area: 4096, 1024, 455 or 50 for kernels 1, 2, 3 and 9.
TEST(PoolSetup, DynamicWindowedAverageFactorFits16Bits) {
  for (int32_t elemType : {0, 1}) {
    for (int32_t kernel : {1, 2, 3, 9}) {
      for (int32_t maxVal : {0, 300, 1000000}) {
        SetupRig rig(2, kernel, 1, ZARN_quantStyleDynamic, elemType);
        rig.layer->outData[0].minVal = -maxVal;
        rig.layer->outData[0].maxVal = maxVal;
        zarnPoolingCall_t call;
        ASSERT_EQ(ZARN_poolingSetupCall(&rig.obj, rig.layer, rig.inPtrs, rig.outPtrs, &call), 0);
        EXPECT_LE(call.multiplier, 0xFFFFu) << "type " << elemType << ", kernel " << kernel << ", range " << maxVal;
        // Integer division gives the same rounded-down factor the set-up uses. For 9 x 9 that is
        // 4096 / 81 = 50.
        EXPECT_EQ(call.multiplier % static_cast<uint32_t>(4096 / (kernel * kernel)), 0u);
      }
    }
  }
}

// The accelerator path refuses a scratch table that lacks one of its buffers, naming the entry that is missing.
struct ScratchRow {
  const char *name;
  int entry;         // the entry taken away
  int32_t entry0;    // bytes of entry 0
  const char *line;  // the start of the line printed
};

class PoolScratch : public ::testing::TestWithParam<ScratchRow> {};

// The set-up must succeed first. The accelerator run then gets entries 0 and 3 to 5 filled, with
// the one under test blanked. It must return the bad-arguments status, print a line starting with
// the row's text, and leave every output byte at 0xA5.
TEST_P(PoolScratch, NamesTheMissingEntry) {
  const ScratchRow &r = GetParam();
  SetupRig rig(2, 3, 0, ZARN_quantStyleFixed, 0);
  zarnPoolingCall_t call;
  ASSERT_EQ(ZARN_poolingSetupCall(&rig.obj, rig.layer, rig.inPtrs, rig.outPtrs, &call), 0);
  std::vector<uint8_t> entry0(static_cast<size_t>(r.entry0)), blocks(3 * ZARN_BLOCK_BUF_SIZE);
  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH] = {};
  scratch[0] = {entry0.data(), r.entry0, 0};
  // Entries 3, 4 and 5 each get their own ZARN_BLOCK_BUF_SIZE slice of one shared vector.
  for (int e = 3; e <= 5; e++) scratch[e] = {blocks.data() + (e - 3) * ZARN_BLOCK_BUF_SIZE, ZARN_BLOCK_BUF_SIZE, 0};
  scratch[r.entry].base = nullptr;
  // Flushing before the capture keeps earlier buffered output out of the captured text.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  const int32_t status = ZARN_poolingAccelRun(&rig.obj, rig.layer, &call, scratch);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, ZARN_STATUS_BAD_ARGS) << r.name;
  // rfind with a start position of 0 matches only at the front, so this is a prefix test. For
  // entry 0 the row checks only the start of its line.
  EXPECT_EQ(out.rfind(r.line, 0), 0u) << r.name << "\n" << out;
  for (uint8_t b : rig.out) ASSERT_EQ(b, 0xA5) << r.name << ": the output was written";
}

const ScratchRow kScratchRows[] = {
    {"input block", 3, 4096, "ZARN pooling layer: scratch entry 3 (the input block) has no memory\n"},
    {"output block", 4, 4096, "ZARN pooling layer: scratch entry 4 (the output block) has no memory\n"},
    {"work area", 5, 4096, "ZARN pooling layer: scratch entry 5 (the work area) has no memory\n"},
    {"transfer contexts", 0, 4096,
     "ZARN pooling layer: scratch entry 0 of 0 bytes cannot hold the "},
};

INSTANTIATE_TEST_SUITE_P(Rows, PoolScratch, ::testing::ValuesIn(kScratchRows));

// No layer produces tensor 7, so the set-up must fail and name that id in its message.
TEST(PoolSetup, MissingProducerIsRefused) {
  SetupRig rig(2, 3, 0, ZARN_quantStyleFixed, 0);
  rig.layer->inData[0].dataId = 7;
  zarnPoolingCall_t call;
  testing::internal::CaptureStdout();
  EXPECT_NE(ZARN_poolingSetupCall(&rig.obj, rig.layer, rig.inPtrs, rig.outPtrs, &call), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("data id 7"), std::string::npos);
}

}  // namespace

namespace {

// The input pitches are changed on the producer's output, layer 0, which is where the set-up reads
// them from. Every output line and channel needs 4 + 7 = 11 units, so 10 is refused.
TEST(PoolSetup, PitchesThatDoNotHoldTheChannelsAreRefused) {
  struct Row {
    const char *name;
    int32_t inLine, inCh, outLine, outCh, code;
  };
  const Row rows[] = {
      {"planned pitches", kLine, kChPitch, kLine, kChPitch, 0},
      {"input line without its right border", 14, kChPitch, kLine, kChPitch, ZARN_STATUS_BAD_ARGS},
      {"input channel without its lower border", kLine, 14 * kLine, kLine, kChPitch, ZARN_STATUS_BAD_ARGS},
      {"output line shorter than 4 + 7 results", kLine, kChPitch, 10, kChPitch, ZARN_STATUS_BAD_ARGS},
      {"output channel shorter than 4 + 7 lines", kLine, kChPitch, kLine, 10 * kLine, ZARN_STATUS_BAD_ARGS},
  };
  for (const Row &r : rows) {
    SetupRig rig(2, 3, 0, ZARN_quantStyleFixed, 0);
    rig.cp->network.layers[0].outData[0].pitch[ZARN_PITCH_LINE] = r.inLine;
    rig.cp->network.layers[0].outData[0].pitch[ZARN_PITCH_CHANNEL] = r.inCh;
    rig.layer->outData[0].pitch[ZARN_PITCH_LINE] = r.outLine;
    rig.layer->outData[0].pitch[ZARN_PITCH_CHANNEL] = r.outCh;
    zarnPoolingCall_t call;
    testing::internal::CaptureStdout();
    const int32_t status = ZARN_poolingSetupCall(&rig.obj, rig.layer, rig.inPtrs, rig.outPtrs, &call);
    // The printed text is read only to end the capture; the test checks the status alone.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, r.code) << r.name;
  }
}

}  // namespace
