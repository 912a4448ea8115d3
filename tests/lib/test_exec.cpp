// The interface and the executive with the test table: records, group resolution, a type without a process
// function, slices over shared buffers, descriptors of two images, the call counter and the trace writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib_test_layer_table.h"
#include "lib_test_util.h"
#include "zarn_tb.h"
#include "zarn_bufplan.h"
#include "zarn_tb_run.h"

using namespace zarn_ts;

namespace {

// One caller's buffer of N x C planes of H x W, with sentinel bytes around it.
struct CallerBuffer {
  std::vector<uint8_t> bytes;
  sZARN_BufDesc_t desc{};
  size_t guard = 64;

  CallerBuffer(int32_t id, int32_t n, int32_t c, int32_t h, int32_t w, uint8_t fill) {
    const size_t size = static_cast<size_t>(w + 8) * (h + 8) * n * c;
    bytes.assign(size + 2 * guard, 0xA5);
    memset(bytes.data() + guard, fill, size);
    desc.numPlanes = 1;
    desc.buf = bytes.data() + guard;
    desc.width = w + 8;
    desc.height = (h + 8) * n * c;
    desc.roiWidth = w;
    desc.roiHeight = h;
    desc.bufferId = id;
    desc.benchId = id;
  }
  bool guardsIntact() const {
    for (size_t i = 0; i < guard; i++) {
      if (bytes[i] != 0xA5 || bytes[bytes.size() - 1 - i] != 0xA5) {
        return false;
      }
    }
    return true;
  }
};

struct Frame {
  sZARN_BufDesc_t *inPtrs[16] = {};
  sZARN_BufDesc_t *outPtrs[16] = {};
  sZARN_BufDescList_t inList{};
  sZARN_BufDescList_t outList{};
  sZARN_InArgs_t inArgs{};
  sZARN_OutArgs_t outArgs{};

  explicit Frame(std::vector<sZARN_BufDesc_t *> in, std::vector<sZARN_BufDesc_t *> out = {}) {
    for (size_t i = 0; i < in.size(); i++) {
      inPtrs[i] = in[i];
    }
    for (size_t i = 0; i < out.size(); i++) {
      outPtrs[i] = out[i];
    }
    inList.numBufs = static_cast<int32_t>(in.size());
    inList.bufDesc = inPtrs;
    outList.numBufs = static_cast<int32_t>(out.size());
    outList.bufDesc = outPtrs;
    inArgs.size = ZARN_IN_ARGS_SIZE;
    outArgs.size = ZARN_OUT_ARGS_SIZE;
  }
  int32_t process(zarnAlgObj_t *handle) { return handle->fxns->algProcess(handle, &inList, &outList, &inArgs, &outArgs); }
};

// Trace and statistics files go to a temporary folder.
class ExecTest : public ::testing::Test {
protected:
  void SetUp() override {
    snprintf(tbTraceName, sizeof(tbTraceName), "%s/t_", dir.path().c_str());
    tbConfigParams.layersGroupId = 1;
    fakeCalls().clear();
  }
  // The statistics file is put in place when the bench ends a test; these tests end none.
  void TearDown() override { tbFinishStats(false); }
  BenchDir dir;
};

Layer layerOf(int32_t type, const Tensor &in, const Tensor &out) {
  Layer l = sliceLayer(in, {out});
  l.type = type;
  return l;
}

TEST_F(ExecTest, RecordsAsRequested) {
  Network net;
  net.add(dataLayer(tensor(0, 2, 4, 4)));
  net.add(layerOf(kPooling, tensor(0, 2, 4, 4), tensor(1, 2, 4, 4)));
  net.add(layerOf(kPooling, tensor(1, 2, 4, 4), tensor(2, 2, 4, 4)));
  auto cp = makeCreateParams(net, 0);
  EXPECT_EQ(ZARN_ALG_FXNS.algNumRecords(), 9);
  sZARN_MemRec_t recs[ZARN_NUM_MEM_RECS] = {};
  ASSERT_EQ(ZARN_ALG_FXNS.algAlloc(cp.get(), nullptr, recs), 0);
  const int32_t sizes[9] = {static_cast<int32_t>(sizeof(zarnAlgObj_t)), static_cast<int32_t>(sizeof(zarnAlgObj_t)),
                            484428, 19200, 8064, 327680, 256, 256 + 2 * (3200 + 128),
                            17408 + 2 * static_cast<int32_t>(ZARN_LAYER_CTX_STRIDE)};
  const int32_t spaces[9] = {17, 0, 17, 0, 1, 2, 17, 17, 17};
  const int32_t attrs[9] = {1, 0, 1, 0, 0, 0, 1, 0, 1};
  for (int r = 0; r < 9; r++) {
    EXPECT_EQ(recs[r].size, sizes[r]) << "record " << r;
    EXPECT_EQ(recs[r].space, spaces[r]) << "record " << r;
    EXPECT_EQ(recs[r].attrs, attrs[r]) << "record " << r;
    EXPECT_EQ(recs[r].alignment, 128) << "record " << r;
  }
  EXPECT_EQ(ZARN_LAYER_CTX_STRIDE % 128, 0u);
  EXPECT_GE(ZARN_LAYER_CTX_STRIDE, sizeof(zarnLayerContext_t));
  // Records 1 and 3 fit the bench's space-0 pool with their alignment.
  EXPECT_LE((sizeof(zarnAlgObj_t) + 127) / 128 * 128 + 19200 + 127, ZARN_POOL_SPACE0_SIZE);
}

struct RefusalCase {
  const char *name;
  int32_t numLayers;   // -1: as built
  int32_t inputId;     // data id of the group layer's input
  int32_t groupType;   // type of the group layer (or -1: the group holds only a data layer)
  int32_t status;
};

class AllocRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AllocRefusals, Status) {
  const RefusalCase &tc = GetParam();
  Network net;
  net.add(dataLayer(tensor(0, 2, 4, 4))).group(tc.groupType < 0 ? 1 : 0);
  if (tc.groupType >= 0) {
    net.add(layerOf(tc.groupType, tensor(tc.inputId, 2, 4, 4), tensor(1, 2, 4, 4)));
  }
  net.numLayersOverride = tc.numLayers;
  auto cp = makeCreateParams(net, 1);
  sZARN_MemRec_t recs[ZARN_NUM_MEM_RECS] = {};
  testing::internal::CaptureStdout();
  const int32_t status = ZARN_ALG_FXNS.algAlloc(cp.get(), nullptr, recs);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, tc.status) << tc.name << "\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Rows, AllocRefusals,
                         ::testing::Values(RefusalCase{"group of a data layer only", -1, 0, -1, -1120},
                                           RefusalCase{"relu", -1, 0, kReLU, -1120},
                                           RefusalCase{"pooling", -1, 0, kPooling, 0},
                                           RefusalCase{"data id 256", -1, 256, kPooling, ZARN_STATUS_LAYER_SHAPE},
                                           RefusalCase{"data id -1", -1, -1, kPooling, ZARN_STATUS_LAYER_SHAPE},
                                           RefusalCase{"no layers", 0, 0, kPooling, ZARN_STATUS_NETWORK},
                                           RefusalCase{"256 layers", 256, 0, kPooling, ZARN_STATUS_NETWORK}));

// A type without a process function yields -1120 while the other layers still run.
TEST_F(ExecTest, TypeWithoutProcessYields1120AndOthersRun) {
  Network net;
  net.add(dataLayer(tensor(0, 2, 4, 4)));
  net.add(layerOf(kPooling, tensor(0, 2, 4, 4), tensor(1, 2, 4, 4)));
  net.add(layerOf(kEltWise, tensor(1, 2, 4, 4), tensor(2, 2, 4, 4))).word(4, 2).word(6, 1);
  net.add(layerOf(kPooling, tensor(2, 2, 4, 4), tensor(3, 2, 4, 4)));
  auto cp = makeCreateParams(net, 0);
  Instance inst(cp.get());
  ASSERT_EQ(inst.allocStatus, 0);
  ASSERT_EQ(inst.initStatus, 0);
  CallerBuffer input(0, 1, 2, 4, 4, 7);
  Frame frame({&input.desc});
  testing::internal::CaptureStdout();
  const int32_t status = frame.process(inst.handle);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, -1120);
  EXPECT_EQ(out, " Layer    1 : #MMACs =     0.00,     0.00, Sparsity :   0.00\n"
                 " Layer    2 : #MMACs =     0.00,     0.00, Sparsity :   0.00\n"
                 " Layer    3 : #MMACs =     0.00,     0.00, Sparsity :   0.00\n");
  ASSERT_EQ(fakeCalls().size(), 2u);
  EXPECT_EQ(fakeCalls()[0].layerIndex, 1);
  EXPECT_EQ(fakeCalls()[0].in0, input.desc.buf);
  EXPECT_EQ(fakeCalls()[1].layerIndex, 3);
  EXPECT_TRUE(input.guardsIntact());
  // Traces: the group input as given, layer 3's output as written by it, layer 2's untouched arena buffer.
  EXPECT_EQ(dir.readFile(traceFileName("t_", 0, 4, 4)), std::vector<uint8_t>(32, 7));
  EXPECT_EQ(dir.readFile(traceFileName("t_", 3, 4, 4)), std::vector<uint8_t>(32, 3));
  EXPECT_EQ(dir.readFile(traceFileName("t_", 2, 4, 4)), std::vector<uint8_t>(32, 0));
  // The statistics file takes its place when the test ends, as the bench ends one whose writes all succeeded.
  ASSERT_EQ(tbFinishStats(true), 0);
  EXPECT_EQ(readMinMax(dir.path(minMaxFileName("t_"))).size(), 3u);
}

// A slice whose input shares an earlier buffer takes its outputs from that buffer as resolved in the frame.
TEST_F(ExecTest, SliceOverASharedBuffer) {
  Network net;
  net.add(dataLayer(tensor(0, 2, 8, 8)));
  net.add(layerOf(kPooling, tensor(0, 2, 8, 8), tensor(1, 2, 8, 8)));
  net.add(layerOf(kPooling, tensor(1, 2, 8, 8), tensor(2, 2, 8, 8)));
  net.add(layerOf(kPooling, tensor(2, 2, 8, 8), tensor(3, 2, 8, 8)));
  net.add(sliceLayer(tensor(3, 2, 8, 8), {tensor(4, 1, 8, 8), tensor(5, 1, 8, 8)}));
  net.add(layerOf(kPooling, tensor(5, 1, 8, 8), tensor(6, 1, 8, 8)));
  auto cp = makeCreateParams(net, 1);
  Instance inst(cp.get());
  ASSERT_EQ(inst.initStatus, 0);
  ASSERT_EQ(ZARN_getReuseTable()->outIds[3][0], 1); // layer 3 shares layer 1's buffer
  CallerBuffer input(0, 1, 2, 8, 8, 1);
  Frame frame({&input.desc});
  testing::internal::CaptureStdout();
  EXPECT_EQ(frame.process(inst.handle), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" Layer    4 : ZARN_SliceLayer \n"), std::string::npos) << out;
  ASSERT_EQ(fakeCalls().size(), 4u);
  const FakeCall &layer1 = fakeCalls()[0];
  const FakeCall &layer3 = fakeCalls()[2];
  const FakeCall &layer5 = fakeCalls()[3];
  ASSERT_EQ(layer5.layerIndex, 5);
  EXPECT_EQ(layer3.out0, layer1.out0);
  EXPECT_EQ(layer5.in0, layer3.out0 + 1600); // second slice output: one 40 x 40 channel further
  // The slice input's trace was not written; layer 5's input holds layer 3's second channel.
  EXPECT_EQ(layer5.in0[4 * 40 + 4], 3);
}

// Descriptors of two images: the channel pitch is the image pitch (width x height / N) divided by C.
TEST_F(ExecTest, TwoImageDescriptorPitches) {
  Network net;
  net.add(dataLayer(tensor(0, 3, 4, 5).images(2)));
  net.add(layerOf(kPooling, tensor(0, 3, 4, 5).images(2), tensor(1, 3, 4, 5).images(2)));
  net.add(layerOf(kPooling, tensor(1, 3, 4, 5).images(2), tensor(2, 3, 4, 5).images(2)));
  net.add(layerOf(kPooling, tensor(2, 3, 4, 5).images(2), tensor(3, 1, 1, 1))).group(2);
  auto cp = makeCreateParams(net, 0);
  Instance inst(cp.get());
  ASSERT_EQ(inst.initStatus, 0);
  CallerBuffer input(0, 2, 3, 4, 5, 9);
  CallerBuffer output(2, 2, 3, 4, 5, 0);
  Frame frame({&input.desc}, {&output.desc});
  testing::internal::CaptureStdout();
  EXPECT_EQ(frame.process(inst.handle), 0);
  testing::internal::GetCapturedStdout();
  const sZARN_Network_t *copy = &inst.handle->createParams->network;
  for (const sZARN_DataParams_t *p : {&copy->layers[0].outData[0], &copy->layers[2].outData[0]}) {
    EXPECT_EQ(p->pitch[ZARN_PITCH_LINE], 13) << "data id " << p->dataId;
    EXPECT_EQ(p->pitch[ZARN_PITCH_IMAGE], 13 * 72 / 2) << "data id " << p->dataId;
    EXPECT_EQ(p->pitch[ZARN_PITCH_CHANNEL], 13 * 72 / 2 / 3) << "data id " << p->dataId;
  }
  // Layer 2 wrote all six planes of the caller's output, and nothing outside it.
  EXPECT_TRUE(output.guardsIntact());
  EXPECT_TRUE(input.guardsIntact());
  for (int p = 0; p < 6; p++) {
    for (int y = 0; y < 4; y++) {
      for (int x = 0; x < 5; x++) {
        ASSERT_EQ(output.desc.buf[(4 + y) * 13 + 4 + x + p * 12 * 13], 2) << "plane " << p << ", line " << y << ", column " << x;
      }
    }
  }
}

// A slice output handed to the caller in a buffer whose lines are too short for it is not copied: the call ends
// with -1120 after a line naming the slice and the output, and the caller's buffer is left as it was.
TEST_F(ExecTest, SliceOutputThatDoesNotFitTheCallersBufferFailsTheCall) {
  Network net;
  net.add(dataLayer(tensor(0, 2, 4, 4).images(2)));
  net.add(sliceLayer(tensor(0, 2, 4, 4).images(2), {tensor(1, 1, 4, 4).images(2), tensor(2, 1, 4, 4).images(2)}));
  net.add(layerOf(kPooling, tensor(2, 1, 4, 4).images(2), tensor(3, 1, 1, 1))).group(2);
  auto cp = makeCreateParams(net, 0);
  Instance inst(cp.get());
  ASSERT_EQ(inst.initStatus, 0);
  CallerBuffer input(0, 2, 2, 4, 4, 9);
  CallerBuffer output(2, 2, 1, 4, 4, 0);
  output.desc.width = 10;  // lines of 10 bytes: the 4 columns and their borders need 12
  Frame frame({&input.desc}, {&output.desc});
  testing::internal::CaptureStdout();
  EXPECT_EQ(frame.process(inst.handle), ZARN_STATUS_UNSUPPORTED);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ZARN_SliceLayer 1: output data id 2 (2 x 1 x 4 x 4) does not fit the caller's buffer of line "
                     "pitch 10; not copied\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(output.guardsIntact());
  for (size_t i = output.guard; i < output.bytes.size() - output.guard; i++) {
    ASSERT_EQ(output.bytes[i], 0) << "byte " << i - output.guard;
  }
}

TEST_F(ExecTest, CallCounterHoldsAt256) {
  Network net;
  net.add(dataLayer(tensor(0, 2, 1, 1)));
  net.add(sliceLayer(tensor(0, 2, 1, 1), {tensor(1, 1, 1, 1), tensor(2, 1, 1, 1)}));
  auto cp = makeCreateParams(net, 0);
  Instance inst(cp.get());
  ASSERT_EQ(inst.initStatus, 0);
  CallerBuffer input(0, 1, 2, 1, 1, 0);
  Frame frame({&input.desc});
  testing::internal::CaptureStdout();
  for (int i = 0; i < 257; i++) {
    frame.process(inst.handle);
    if (i == 254) {
      EXPECT_EQ(inst.handle->procCount, 255);
    }
  }
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(inst.handle->procCount, 256);
  EXPECT_EQ(inst.handle->active, 0);
}

TEST_F(ExecTest, TraceWriterRefusesANullBuffer) {
  Network net;
  net.add(dataLayer(tensor(1, 2, 3, 4)));
  auto cp = makeCreateParams(net, 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(zarn_writeTraceDataBuf(nullptr, &cp->network, 1), -1);
  EXPECT_EQ(zarn_writeTraceDataBuf(nullptr, &cp->network, 7), 0); // no record carries id 7: nothing to do
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Trace of data id 1 not written: no buffer\n");
  EXPECT_FALSE(dir.exists(traceFileName("t_", 1, 4, 3)));
}

// Signed tensors (element type 1 only) trace as value - 128; a name carries the data id, width and height.
TEST_F(ExecTest, TraceShiftsOnlySignedTensors) {
  for (const int32_t elemType : {0, 1, 2}) {
    Network net;
    net.add(dataLayer(tensor(0, 3, 2, 5).type(elemType).pitches(0, 12 * 13, 13)));
    auto cp = makeCreateParams(net, 0);
    std::vector<uint8_t> buf(3 * 12 * 13, 0xA5);
    for (int c = 0; c < 3; c++) {
      for (int y = 0; y < 2; y++) {
        for (int x = 0; x < 5; x++) {
          buf[c * 156 + (4 + y) * 13 + 4 + x] = static_cast<uint8_t>(c * 100 + y * 10 + x + 120);
        }
      }
    }
    ASSERT_EQ(zarn_writeTraceDataBuf(buf.data(), &cp->network, 0), 0) << "element type " << elemType;
    const std::vector<uint8_t> trace = dir.readFile(traceFileName("t_", 0, 5, 2));
    ASSERT_EQ(trace.size(), 30u) << "element type " << elemType;
    const int offset = elemType == 1 ? 128 : 0;
    for (int i = 0; i < 30; i++) {
      const int c = i / 10, y = (i / 5) % 2, x = i % 5;
      EXPECT_EQ(trace[i], static_cast<uint8_t>(c * 100 + y * 10 + x + 120 - offset))
          << "element type " << elemType << ", channel " << c << ", line " << y << ", column " << x;
    }
  }
}

} // namespace
