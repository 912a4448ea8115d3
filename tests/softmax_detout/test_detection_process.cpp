// Detection-output layer through its table steps and process: algAlloc sizing, algInit carving and the
// refusal of a missing prior-box table, the process over a small instance (producers or the layer's own input
// records, Q of 0 or less, a prior-box table bounded by its registered size), and tables of random bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "zarn_detection_output.h"
#include "zarn_devmem.h"

namespace {

const uint8_t kSentinel = 0xA5;
const size_t kGuard = 256;
const char kHeader[] = "\nTarget: number label value xmin  ymin  xmax  ymax";

// One head, one box size (8 x 8) over a 1 x 1 map of a 16 x 16 image: the prior box is (0, 0, 0.5, 0.5).
const std::vector<float> kOneBoxTable = {1, 1, 1, 1, 16, 16, 8, 8, 0.5f, 0.5f, 0.5f, 0.25f, 0.25f, 8, 8};

struct ProcessCase {
  const char *name;
  bool withProducers;    // data layers produce the inputs (otherwise the layer's own input records stand in)
  int32_t locQ, confQ;   // Q of the records that describe the inputs
  int32_t tableFloats;   // word 4
  int32_t registeredFloats;
  std::vector<int8_t> loc;
  std::vector<int8_t> conf;
  std::vector<std::string> expLines;
  std::vector<std::vector<float>> expSlots; // the keepTopK (2) slots
  int32_t style = 1;     // quantisation style: 1 reads v x 255 / q, 0 and 10 read v / 2^q
};

void PrintTo(const ProcessCase &k, std::ostream *os) { *os << k.name; }

class DetectionProcessTest : public ::testing::TestWithParam<ProcessCase> {};

void setDims(sZARN_DataParams_t *d, int32_t n, int32_t c, int32_t h, int32_t w) {
  d->dim[0] = n;
  d->dim[1] = c;
  d->dim[2] = h;
  d->dim[3] = w;
}

TEST_P(DetectionProcessTest, AllocInitProcess) {
  const ProcessCase &k = GetParam();
  const int32_t keepTopK = 2;
  const int32_t locLp = 20, confLp = 12;
  ZARN_devMemClear();
  std::vector<float> table(kOneBoxTable);
  const uint32_t handle = ZARN_devMemRegister(table.data(), sizeof(float) * (size_t)k.registeredFloats);
  ASSERT_NE(handle, 0u);

  std::unique_ptr<sZARN_CreateParams_t> cp(new sZARN_CreateParams_t());
  memset(cp.get(), 0, sizeof(*cp));
  cp->runGroupId = 1;
  sZARN_Network_t &net = cp->network;
  net.dataElemSize = 1;
  net.quantStyle = k.style;
  int32_t idx = 0;
  if (k.withProducers) {
    net.layers[0].layerType = ZARN_DataLayer;
    net.layers[0].numOutBufs = 1;
    net.layers[0].outData[0].dataId = 1;
    net.layers[0].outData[0].dataQ = k.locQ;
    net.layers[0].outData[0].pitch[ZARN_PITCH_LINE] = locLp;
    net.layers[1].layerType = ZARN_DataLayer;
    net.layers[1].numOutBufs = 1;
    net.layers[1].outData[0].dataId = 2;
    net.layers[1].outData[0].dataQ = k.confQ;
    net.layers[1].outData[0].pitch[ZARN_PITCH_LINE] = confLp;
    idx = 2;
  }
  net.numLayers = idx + 1;
  sZARN_Layer_t *layer = &net.layers[idx];
  layer->layerType = ZARN_DetectionOutputLayer;
  layer->layersGroupId = 1;
  layer->numInBufs = 2;
  layer->numOutBufs = 1;
  layer->inData[0].dataId = 1;
  layer->inData[1].dataId = 2;
  setDims(&layer->inData[0], 1, 1, 1, 4);
  setDims(&layer->inData[1], 1, 1, 1, 2);
  // With producers, the layer's own records hold values that must not be used.
  layer->inData[0].pitch[ZARN_PITCH_LINE] = k.withProducers ? 1000 : locLp;
  layer->inData[1].pitch[ZARN_PITCH_LINE] = k.withProducers ? 1000 : confLp;
  layer->inData[0].dataQ = k.withProducers ? 1 : k.locQ;
  layer->inData[1].dataQ = k.withProducers ? 1 : k.confQ;
  layer->outData[0].dataId = 3;
  setDims(&layer->outData[0], 1, 1, 1, 28 * keepTopK);
  sZARN_DetectOutputParams_t prm;
  memset(&prm, 0, sizeof(prm));
  prm.priorTable = handle;
  prm.priorTableFloats = k.tableFloats;
  prm.numClasses = 2;
  prm.backgroundLabelId = 0;
  prm.codeType = 1;
  prm.confThreshold = 0.25f;
  prm.nmsThreshold = 0.45f;
  prm.eta = 1.0f;
  prm.topK = -1;
  prm.keepTopK = keepTopK;
  prm.varianceEncoded = 1;
  memcpy(layer->layerParams.bytes, &prm, sizeof(prm));

  // algAlloc: output pitches and size, record 7 grows by the output (+128) and the work space.
  sZARN_MemRec_t memRecs[ZARN_NUM_MEM_RECS];
  memset(memRecs, 0, sizeof(memRecs));
  ASSERT_EQ(ZARN_detectionOutputAlloc(cp.get(), idx, memRecs), 0) << k.name;
  const sZARN_DataParams_t *out0 = &layer->outData[0];
  const int32_t lp = out0->pitch[ZARN_PITCH_LINE];
  EXPECT_EQ(lp, 28 * keepTopK + 8) << k.name;
  const uint32_t outSize = (uint32_t)out0->pitch[ZARN_PITCH_CHANNEL];
  EXPECT_GE(outSize, (uint32_t)(4 * lp + 4 + 28 * ZARN_detectionOutputSlots(layer))) << k.name;
  EXPECT_EQ(out0->pitch[ZARN_PITCH_IMAGE], (int32_t)outSize) << k.name;
  zarnDetectionPlan_t plan;
  ASSERT_EQ(ZARN_detectionPlan(layer, idx, &plan), 0);
  EXPECT_EQ((uint32_t)memRecs[ZARN_REC_ARENA].size, outSize + 128 + plan.total) << k.name;

  // algInit: the output at the start of record 7, then the work buffers carved after it.
  std::vector<uint8_t> arena(kGuard + (size_t)memRecs[ZARN_REC_ARENA].size + kGuard, kSentinel);
  memRecs[ZARN_REC_ARENA].base = arena.data() + kGuard;
  zarnLayerContext_t ctx;
  memset(&ctx, 0, sizeof(ctx));
  ctx.layerIndex = idx;
  uint32_t offset = (outSize + 127u) & ~127u;
  zarnLayerInitArgs_t args;
  memset(&args, 0, sizeof(args));
  args.createParams = cp.get();
  args.createParamsCopy = cp.get();
  args.memRecs = memRecs;
  args.layerIdx = idx;
  args.ctx = &ctx;
  args.arenaOffset = &offset;
  ASSERT_EQ(ZARN_detectionOutputSetup(&args), 0) << k.name;
  EXPECT_LE(offset, (uint32_t)memRecs[ZARN_REC_ARENA].size) << k.name;
  for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
    ASSERT_NE(ctx.detect.workBuf[i], nullptr) << k.name << ": work buffer " << i;
    EXPECT_GE(ctx.detect.workBuf[i], arena.data() + kGuard + outSize) << k.name << ": work buffer " << i;
  }

  std::vector<uint8_t> locBuf((size_t)(4 * locLp + 4) + k.loc.size(), 0x33);
  std::vector<uint8_t> confBuf((size_t)(4 * confLp + 4) + k.conf.size(), 0x33);
  memcpy(locBuf.data() + 4 * locLp + 4, k.loc.data(), k.loc.size());
  memcpy(confBuf.data() + 4 * confLp + 4, k.conf.data(), k.conf.size());
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {locBuf.data(), confBuf.data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {arena.data() + kGuard};
  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH] = {};
  std::unique_ptr<zarnAlgObj_t> obj(new zarnAlgObj_t());
  memset(obj.get(), 0, sizeof(*obj));
  obj->createParams = cp.get();

  testing::internal::CaptureStdout();
  EXPECT_EQ(ZARN_detectionOutputProcess(obj.get(), &ctx, layer, inPtrs, outPtrs, scratch), 1);
  const std::string printed = testing::internal::GetCapturedStdout();

  std::string expPrinted = kHeader;
  for (const std::string &l : k.expLines) {
    expPrinted += l;
  }
  EXPECT_EQ(printed, expPrinted) << k.name;
  const uint8_t *outStart = arena.data() + kGuard;
  const size_t first = (size_t)(4 * lp + 4);
  for (size_t s = 0; s < k.expSlots.size(); s++) {
    float v[7];
    memcpy(v, outStart + first + 28 * s, sizeof(v));
    for (size_t i = 0; i < 7; i++) {
      EXPECT_EQ(v[i], k.expSlots[s][i]) << k.name << ": slot " << s << " value " << i;
    }
  }
  // Nothing else of the output is written.
  for (size_t b = 0; b < outSize; b++) {
    if (b >= first && b < first + 28 * k.expSlots.size()) {
      continue;
    }
    EXPECT_EQ(outStart[b], kSentinel) << k.name << ": output line " << b / (size_t)lp << " column " << b % (size_t)lp;
  }
  for (size_t g = 0; g < kGuard; g++) {
    EXPECT_EQ(arena[g], kSentinel) << k.name << ": before record 7, byte " << g;
    EXPECT_EQ(arena[arena.size() - 1 - g], kSentinel) << k.name << ": after record 7, byte " << g;
  }
  ZARN_devMemClear();
}

const std::vector<float> kEmpty = {-1, 0, 0, 0, 0, 0, 0};

const ProcessCase kProcessCases[] = {
    {"producers_give_pitch_and_q", true, 255, 255, 15, 15, {1, 2, 3, 4}, {0, 0},
     {"Target:  0.00  1.00  0.50  1.00  2.00  3.50  4.50\n"},
     {{0, 1, 0.5f, 1, 2, 3.5f, 4.5f}, kEmpty}},
    {"own_input_records_without_producers", false, 255, 255, 15, 15, {1, 2, 3, 4}, {0, 0},
     {"Target:  0.00  1.00  0.50  1.00  2.00  3.50  4.50\n"},
     {{0, 1, 0.5f, 1, 2, 3.5f, 4.5f}, kEmpty}},
    // A Q of 0 or less counts as 1: a value v means 255 v.
    {"q_zero_and_negative_count_as_1", true, 0, -3, 15, 15, {1, 0, 0, 0}, {0, 0},
     {"Target:  0.00  1.00  0.50 255.00  0.00  0.50  0.50\n"},
     {{0, 1, 0.5f, 255, 0, 0.5f, 0.5f}, kEmpty}},
    // Styles 0 and 10 read a value v as v / 2^q: the same real offsets (1, 2, 3, 4) give the same box.
    {"style_0_reads_fraction_bits", true, 2, 3, 15, 15, {4, 8, 12, 16}, {0, 0},
     {"Target:  0.00  1.00  0.50  1.00  2.00  3.50  4.50\n"},
     {{0, 1, 0.5f, 1, 2, 3.5f, 4.5f}, kEmpty}, 0},
    {"style_10_reads_fraction_bits", true, 1, 6, 15, 15, {2, 4, 6, 8}, {0, 0},
     {"Target:  0.00  1.00  0.50  1.00  2.00  3.50  4.50\n"},
     {{0, 1, 0.5f, 1, 2, 3.5f, 4.5f}, kEmpty}, 10},
    // A negative style-10 Q: a step of 2 (offsets 0, 2, 2, 4); the class scores a step of 2^20 apart, so
    // class 1 is certain (Q15 held at 32767).
    {"style_10_negative_q", true, -1, -20, 15, 15, {0, 1, 1, 2}, {0, 1},
     {"Target:  0.00  1.00  1.00  0.00  2.00  2.50  4.50\n"},
     {{0, 1, 32767.0f / 32768.0f, 0, 2, 2.5f, 4.5f}, kEmpty}, 10},
    // A Q of 140: the class scores read as about 0 however far apart, the classes are equally likely.
    {"style_10_large_q", true, 140, 140, 15, 15, {0, 0, 0, 0}, {-128, 127},
     {"Target:  0.00  1.00  0.50  0.00  0.00  0.50  0.50\n"},
     {{0, 1, 0.5f, 0, 0, 0.5f, 0.5f}, kEmpty}, 10},
    // The table claims 15 floats but only 14 are registered: the head does not fit, no box.
    {"table_bounded_by_registered_size", true, 255, 255, 15, 14, {1, 2, 3, 4}, {0, 0}, {}, {kEmpty, kEmpty}},
    {"table_bounded_by_float_count", true, 255, 255, 14, 15, {1, 2, 3, 4}, {0, 0}, {}, {kEmpty, kEmpty}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectionProcessTest, ::testing::ValuesIn(kProcessCases),
                         [](const ::testing::TestParamInfo<ProcessCase> &info) { return std::string(info.param.name); });

// A prior-box table that resolves to no buffer is refused by algInit; an empty table needs none.
TEST(DetectionSetup, MissingPriorTable) {
  ZARN_devMemClear();
  std::unique_ptr<sZARN_CreateParams_t> cp(new sZARN_CreateParams_t());
  memset(cp.get(), 0, sizeof(*cp));
  sZARN_Layer_t *layer = &cp->network.layers[0];
  cp->network.numLayers = 1;
  setDims(&layer->inData[0], 1, 1, 1, 4);
  sZARN_DetectOutputParams_t prm;
  memset(&prm, 0, sizeof(prm));
  prm.priorTable = 7; // never registered
  prm.priorTableFloats = 15;
  prm.numClasses = 2;
  memcpy(layer->layerParams.bytes, &prm, sizeof(prm));
  sZARN_MemRec_t memRecs[ZARN_NUM_MEM_RECS];
  memset(memRecs, 0, sizeof(memRecs));
  std::vector<uint8_t> arena(4096);
  memRecs[ZARN_REC_ARENA].base = arena.data();
  memRecs[ZARN_REC_ARENA].size = (int32_t)arena.size();
  zarnLayerContext_t ctx;
  memset(&ctx, 0, sizeof(ctx));
  uint32_t offset = 0;
  zarnLayerInitArgs_t args;
  memset(&args, 0, sizeof(args));
  args.createParams = cp.get();
  args.memRecs = memRecs;
  args.ctx = &ctx;
  args.arenaOffset = &offset;

  testing::internal::CaptureStdout();
  EXPECT_EQ(ZARN_detectionOutputSetup(&args), -1120);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("prior-box table"), std::string::npos) << printed;

  prm.priorTableFloats = 0;
  memcpy(layer->layerParams.bytes, &prm, sizeof(prm));
  EXPECT_EQ(ZARN_detectionOutputSetup(&args), 0);

  // Record 7 too small for the work buffers: refused, nothing carved past its end.
  memRecs[ZARN_REC_ARENA].size = 256;
  offset = 0;
  testing::internal::CaptureStdout();
  EXPECT_NE(ZARN_detectionOutputSetup(&args), 0);
  testing::internal::GetCapturedStdout();
}

// Tables of random bits, random counts and values beyond every range: the layer stays within its buffers
// (the sanitizer build checks the reads; the guards check the writes) and writes at most its slots.
TEST(DetectionRandomTables, StayWithinBuffers) {
  uint32_t state = 12345;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const float specials[] = {0.0f, 1.0f, 2.0f, 3.0f, 4.0f, -1.0f, 1e9f, -1e9f, 16.0f, 0.5f,
                            std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
  int32_t roundsWithDetections = 0;
  for (int32_t round = 0; round < 300; round++) {
    const int32_t numBoxes = 1 + (int32_t)(next() % 24);
    const int32_t nc = (int32_t)(next() % 5);
    const int32_t slots = (int32_t)(next() % 6);
    sZARN_Layer_t layer;
    memset(&layer, 0, sizeof(layer));
    setDims(&layer.inData[0], 1, 1, 1, 4 * numBoxes);
    sZARN_DetectOutputParams_t prm;
    memset(&prm, 0, sizeof(prm));
    prm.numClasses = nc;
    prm.backgroundLabelId = (int32_t)(next() % 7) - 2;
    prm.codeType = (int32_t)(next() % 4);
    prm.confThreshold = (float)(next() % 100) / 100.0f;
    prm.nmsThreshold = (float)(next() % 100) / 100.0f;
    prm.eta = (next() % 2) ? 1.0f : 0.7f;
    prm.topK = (int32_t)(next() % 6) - 1;
    prm.keepTopK = (int32_t)(next() % 8) - 1;
    prm.varianceEncoded = (int32_t)(next() % 2);
    memcpy(layer.layerParams.bytes, &prm, sizeof(prm));
    zarnDetectionPlan_t plan;
    ASSERT_EQ(ZARN_detectionPlan(&layer, 0, &plan), 0);

    // A well-formed table of one or two heads, then some of its floats replaced by random bits or values
    // beyond every range, and sometimes cut short.
    std::vector<float> t;
    const uint32_t heads = 1 + next() % 2;
    t.push_back((float)heads);
    for (uint32_t h = 0; h < heads; h++) {
      const uint32_t sizes = next() % 3;
      t.insert(t.end(), {(float)sizes, (float)(1 + next() % 3), (float)(1 + next() % 3), 16, 16, 8, 8, 0.5f, 0.1f,
                         0.1f, 0.2f, 0.2f});
      for (uint32_t z = 0; z < sizes; z++) {
        t.push_back((float)(4 + next() % 12));
        t.push_back((float)(4 + next() % 12));
      }
    }
    for (float &v : t) {
      const uint32_t pick = next() % 16;
      if (pick == 0) {
        const uint32_t bits = (next() << 16) ^ next();
        memcpy(&v, &bits, sizeof(bits));
      } else if (pick == 1) {
        v = specials[next() % (sizeof(specials) / sizeof(specials[0]))];
      }
    }
    const size_t tableFloats = (next() % 4 == 0) ? next() % (t.size() + 1) : t.size();
    std::unique_ptr<float[]> table(new float[tableFloats + 1]);
    std::copy(t.begin(), t.begin() + (ptrdiff_t)tableFloats, table.get());
    std::unique_ptr<int8_t[]> offsets(new int8_t[(size_t)(4 * numBoxes)]);
    for (int32_t i = 0; i < 4 * numBoxes; i++) {
      offsets[(size_t)i] = (int8_t)(next() & 0xFF);
    }
    const int32_t scoreCount = nc * numBoxes - (int32_t)(next() % 3); // sometimes short of the boxes
    std::unique_ptr<int8_t[]> scores(new int8_t[(size_t)std::max(scoreCount, 1)]);
    for (int32_t i = 0; i < scoreCount; i++) {
      scores[(size_t)i] = (int8_t)(next() & 0xFF);
    }

    std::vector<std::vector<uint8_t>> bufs(ZARN_DETECT_NUM_WORK_BUFS);
    uint8_t *ptr[ZARN_DETECT_NUM_WORK_BUFS];
    for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
      bufs[(size_t)i].assign(2 * kGuard + plan.bytes[i], kSentinel);
      ptr[i] = bufs[(size_t)i].data() + kGuard;
    }
    zarnDetectionWork_t work = {(float *)ptr[0],   (float *)ptr[1],   (int32_t *)ptr[2], (int32_t *)ptr[3],
                                (int32_t *)ptr[4], (int32_t *)ptr[5], (int32_t *)ptr[6]};
    std::vector<uint8_t> out(2 * kGuard + (size_t)slots * ZARN_DETECT_BYTES, kSentinel);

    testing::internal::CaptureStdout();
    const int32_t written =
        ZARN_detectionOutputRun(&prm, offsets.get(), 1.0f, scores.get(), 1.0f, std::max(scoreCount, 0), table.get(),
                                (int32_t)tableFloats, &plan, &work, out.data() + kGuard, slots);
    testing::internal::GetCapturedStdout();
    EXPECT_LE(written, slots) << "round " << round;
    roundsWithDetections += written > 0 ? 1 : 0;
    for (size_t g = 0; g < kGuard; g++) {
      ASSERT_EQ(out[g], kSentinel) << "round " << round << ": before the output";
      ASSERT_EQ(out[out.size() - 1 - g], kSentinel) << "round " << round << ": after the output";
      for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
        ASSERT_EQ(bufs[(size_t)i][g], kSentinel) << "round " << round << ": before work buffer " << i;
        ASSERT_EQ(bufs[(size_t)i][bufs[(size_t)i].size() - 1 - g], kSentinel)
            << "round " << round << ": after work buffer " << i;
      }
    }
  }
  // The rounds must reach the decoding and suppression, not only the table walk's refusals.
  EXPECT_GT(roundsWithDetections, 10);
}

} // namespace
