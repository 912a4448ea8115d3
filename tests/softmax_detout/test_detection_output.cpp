// Detection-output layer: overlap, sorting, suppression, work-buffer plan, output layout, the whole layer
// over plain buffers (printed lines and output floats against hand-computed values, sentinels around every
// buffer), and the process over a small instance.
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
const size_t kGuard = 64;
const float kHeld = 32767.0f / 32768.0f; // a probability of 1.0 held at the largest Q15 value
const char kHeader[] = "\nTarget: number label value xmin  ymin  xmax  ymax";

// ---- Intersection over union ----

struct IoUCase {
  const char *name;
  float a[4], b[4];
  float expected;
};

void PrintTo(const IoUCase &k, std::ostream *os) { *os << k.name; }

class DetectionIoUTest : public ::testing::TestWithParam<IoUCase> {};

TEST_P(DetectionIoUTest, Value) {
  const IoUCase &k = GetParam();
  EXPECT_EQ(ZARN_detectionIoU(k.a, k.b), k.expected) << k.name;
  EXPECT_EQ(ZARN_detectionIoU(k.b, k.a), k.expected) << k.name << " (swapped)";
}

const IoUCase kIoUCases[] = {
    {"disjoint_in_x", {0, 0, 1, 1}, {2, 0, 3, 1}, 0.0f},
    {"disjoint_in_y", {0, 0, 1, 1}, {0, 2, 1, 3}, 0.0f},
    {"touching_edges", {0, 0, 1, 1}, {1, 0, 2, 1}, 0.0f},
    {"identical", {0, 0, 1, 1}, {0, 0, 1, 1}, 1.0f},
    {"contained_quarter", {0, 0, 2, 2}, {0, 0, 1, 1}, 0.25f},
    {"half_of_the_union", {0, 0, 2, 1}, {1, 0, 2, 1}, 0.5f},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectionIoUTest, ::testing::ValuesIn(kIoUCases),
                         [](const ::testing::TestParamInfo<IoUCase> &info) { return std::string(info.param.name); });

// ---- Sort with top-k ----

struct SortCase {
  const char *name;
  std::vector<int32_t> words;
  int32_t k;
  std::vector<int32_t> expSorted;
  int32_t expResult;
};

void PrintTo(const SortCase &k, std::ostream *os) { *os << k.name; }

class DetectionSortTest : public ::testing::TestWithParam<SortCase> {};

TEST_P(DetectionSortTest, DescendingAndCount) {
  const SortCase &k = GetParam();
  std::vector<int32_t> w = k.words;
  w.push_back(0x5A5A5A5A); // must stay where it is
  EXPECT_EQ(ZARN_detectionSortTopK(w.data(), k.k, (int32_t)k.words.size()), k.expResult) << k.name;
  for (size_t i = 0; i < k.expSorted.size(); i++) {
    EXPECT_EQ(w[i], k.expSorted[i]) << k.name << ": position " << i;
  }
  EXPECT_EQ(w.back(), 0x5A5A5A5A) << k.name;
}

const SortCase kSortCases[] = {
    {"k_below_n", {3, 1, 2}, 2, {3, 2, 1}, 2},
    {"k_negative_all", {3, 1, 2}, -1, {3, 2, 1}, 3},
    {"k_above_n_all", {3, 1, 2}, 5, {3, 2, 1}, 3},
    {"k_equal_n_all", {3, 1, 2}, 3, {3, 2, 1}, 3},
    {"k_zero", {3, 1, 2}, 0, {3, 2, 1}, 0},
    {"signed_words", {-5, 0x40000001, 0x40000000, 7}, -1, {0x40000001, 0x40000000, 7, -5}, 4},
    {"empty", {}, 3, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectionSortTest, ::testing::ValuesIn(kSortCases),
                         [](const ::testing::TestParamInfo<SortCase> &info) { return std::string(info.param.name); });

// ---- Suppression of one class ----

struct NmsCase {
  const char *name;
  std::vector<std::vector<float>> boxes; // by box index
  std::vector<int32_t> candidates;       // words (probability << 16 | box index)
  float threshold, eta;
  int32_t topK;
  std::vector<int32_t> expKept;
};

void PrintTo(const NmsCase &k, std::ostream *os) { *os << k.name; }

class DetectionNmsTest : public ::testing::TestWithParam<NmsCase> {};

int32_t Word(int32_t q15, int32_t box) { return (int32_t)(((uint32_t)q15 << 16) | (uint32_t)box); }

TEST_P(DetectionNmsTest, Kept) {
  const NmsCase &k = GetParam();
  std::vector<float> decoded;
  for (const auto &b : k.boxes) {
    decoded.insert(decoded.end(), {b[0], b[1], b[2], b[3], -7.0f});
  }
  std::vector<int32_t> cand = k.candidates;
  std::vector<int32_t> kept(cand.size() + 1, 0x5A5A5A5A);
  const int32_t n = ZARN_detectionNms(decoded.data(), cand.data(), (int32_t)cand.size(), k.threshold, k.eta, k.topK,
                                      kept.data());
  ASSERT_EQ(n, (int32_t)k.expKept.size()) << k.name;
  for (int32_t i = 0; i < n; i++) {
    EXPECT_EQ(kept[(size_t)i], k.expKept[(size_t)i]) << k.name << ": kept " << i;
  }
  EXPECT_EQ(kept[(size_t)n], 0x5A5A5A5A) << k.name << ": written past the kept words";
}

// Boxes: A (0,0,1,1); B (0,0,1,0.5), IoU with A 0.5; C (2,2,3,3) apart; D (2,2,3,2.5), IoU with C 0.5.
const NmsCase kNmsCases[] = {
    {"overlap_equal_threshold_kept", {{0, 0, 1, 1}, {0, 0, 1, 0.5f}}, {Word(100, 1), Word(200, 0)}, 0.5f, 1.0f, -1,
     {Word(200, 0), Word(100, 1)}},
    {"overlap_above_threshold_suppressed", {{0, 0, 1, 1}, {0, 0, 1, 0.5f}}, {Word(100, 1), Word(200, 0)}, 0.45f,
     1.0f, -1, {Word(200, 0)}},
    {"eta_lowers_threshold_once", {{0, 0, 1, 1}, {0, 0, 1, 0.5f}, {2, 2, 3, 3}, {2, 2, 3, 2.5f}},
     {Word(400, 0), Word(300, 1), Word(200, 2), Word(100, 3)}, 0.7f, 0.5f, -1, {Word(400, 0), Word(200, 2)}},
    {"without_eta_threshold_stays", {{0, 0, 1, 1}, {0, 0, 1, 0.5f}, {2, 2, 3, 3}, {2, 2, 3, 2.5f}},
     {Word(400, 0), Word(300, 1), Word(200, 2), Word(100, 3)}, 0.7f, 1.0f, -1,
     {Word(400, 0), Word(300, 1), Word(200, 2), Word(100, 3)}},
    {"top_k_limits_candidates", {{0, 0, 1, 1}, {2, 2, 3, 3}, {4, 4, 5, 5}},
     {Word(100, 0), Word(300, 1), Word(200, 2)}, 0.5f, 1.0f, 2, {Word(300, 1), Word(200, 2)}},
    {"top_k_zero_keeps_nothing", {{0, 0, 1, 1}}, {Word(100, 0)}, 0.5f, 1.0f, 0, {}},
    {"no_candidates", {{0, 0, 1, 1}}, {}, 0.5f, 1.0f, -1, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectionNmsTest, ::testing::ValuesIn(kNmsCases),
                         [](const ::testing::TestParamInfo<NmsCase> &info) { return std::string(info.param.name); });

// ---- Threshold word ----

TEST(DetectionThresholdWord, Values) {
  EXPECT_EQ(ZARN_detectionThresholdWord(0.5f), 0x40000000);
  EXPECT_EQ(ZARN_detectionThresholdWord(0.0f), 0);
  EXPECT_EQ(ZARN_detectionThresholdWord(0.1f), 3276 << 16);
  EXPECT_EQ(ZARN_detectionThresholdWord(-1.0f), INT32_MIN);
  // A threshold of 1 or more lets nothing through, rather than wrapping to the lowest word.
  EXPECT_EQ(ZARN_detectionThresholdWord(1.0f), INT32_MAX);
  EXPECT_EQ(ZARN_detectionThresholdWord(std::numeric_limits<float>::infinity()), INT32_MAX);
}

// ---- Work-buffer plan ----

sZARN_Layer_t *NewDetectionLayer(int32_t numClasses, int32_t topK, int32_t keepTopK) {
  static sZARN_Layer_t layer;
  memset(&layer, 0, sizeof(layer));
  layer.layerType = ZARN_DetectionOutputLayer;
  sZARN_DetectOutputParams_t prm;
  memset(&prm, 0, sizeof(prm));
  prm.numClasses = numClasses;
  prm.topK = topK;
  prm.keepTopK = keepTopK;
  memcpy(layer.layerParams.bytes, &prm, sizeof(prm));
  return &layer;
}

struct PlanCase {
  const char *name;
  int32_t inDims[4];
  int32_t numClasses, topK;
  int32_t expStatus;
  int32_t expBoxes, expClasses, expTopK;
  uint32_t expBytes[ZARN_DETECT_NUM_WORK_BUFS]; // scratch, boxes, candidates, kept, gathered, counts, labels
};

void PrintTo(const PlanCase &k, std::ostream *os) { *os << k.name; }

class DetectionPlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(DetectionPlanTest, Sizes) {
  const PlanCase &k = GetParam();
  sZARN_Layer_t *layer = NewDetectionLayer(k.numClasses, k.topK, 0);
  memcpy(layer->inData[0].dim, k.inDims, sizeof(k.inDims));
  zarnDetectionPlan_t plan;
  testing::internal::CaptureStdout();
  const int32_t status = ZARN_detectionPlan(layer, 4, &plan);
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, k.expStatus) << k.name;
  if (status != 0) {
    EXPECT_NE(printed.find("Detection output layer 4"), std::string::npos) << k.name << ": " << printed;
    return;
  }
  EXPECT_EQ(plan.numBoxes, k.expBoxes) << k.name;
  EXPECT_EQ(plan.numClasses, k.expClasses) << k.name;
  EXPECT_EQ(plan.topK, k.expTopK) << k.name;
  uint32_t total = 0;
  for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
    EXPECT_EQ(plan.bytes[i], k.expBytes[i]) << k.name << ": work buffer " << i;
    total += k.expBytes[i];
  }
  EXPECT_EQ(plan.total, total) << k.name;
}

const PlanCase kPlanCases[] = {
    // q = 4, nc = 3: the priors of a box size (16 bytes a box) outgrow q x nc bytes.
    {"priors_need_16_bytes_a_box", {1, 1, 1, 16}, 3, 2, 0, 4, 3, 2, {128, 128, 128, 128, 128, 128, 128}},
    // q = 100, nc = 21, negative topK sized as the box count.
    {"negative_top_k_as_box_count",
     {1, 4, 5, 20},
     21,
     -1,
     0,
     100,
     21,
     100,
     {2176, 2048, 8448, 8448, 8448, 128, 8448}},
    {"top_k_above_box_count", {1, 1, 1, 8}, 2, 50, 0, 2, 2, 2, {128, 128, 128, 128, 128, 128, 128}},
    {"boxes_held_at_65536", {1, 1, 1, 4 * 70000}, 1, 1, 0, 65536, 1, 1, {1048576, 1310720, 262144, 262144, 128, 128, 128}},
    {"negative_classes_read_as_0", {1, 1, 1, 16}, -4, 1, 0, 4, 0, 1, {128, 128, 0, 0, 0, 0, 0}},
    {"element_count_rounds_down", {1, 1, 1, 7}, 1, 1, 0, 1, 1, 1, {128, 128, 128, 128, 128, 128, 128}},
    {"classes_beyond_a_record", {1, 1, 1, 4 * 65536}, 100000, 1, -1, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectionPlanTest, ::testing::ValuesIn(kPlanCases),
                         [](const ::testing::TestParamInfo<PlanCase> &info) { return std::string(info.param.name); });

// ---- Output layout ----

struct LayoutCase {
  const char *name;
  int32_t outDims[4];
  int32_t keepTopK;
  int32_t expSlots, expLinePitch, expChPitch;
  uint32_t expSize;
};

void PrintTo(const LayoutCase &k, std::ostream *os) { *os << k.name; }

class DetectionLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DetectionLayoutTest, PitchesAndSize) {
  const LayoutCase &k = GetParam();
  sZARN_Layer_t *layer = NewDetectionLayer(2, 1, k.keepTopK);
  memcpy(layer->outData[0].dim, k.outDims, sizeof(k.outDims));
  EXPECT_EQ(ZARN_detectionOutputSlots(layer), k.expSlots) << k.name;
  uint32_t size = 0;
  ASSERT_EQ(ZARN_detectionOutputLayout(layer, 0, 1, &size), 0) << k.name;
  EXPECT_EQ(layer->outData[0].pitch[ZARN_PITCH_LINE], k.expLinePitch) << k.name;
  EXPECT_EQ(layer->outData[0].pitch[ZARN_PITCH_CHANNEL], k.expChPitch) << k.name;
  EXPECT_EQ(size, k.expSize) << k.name;
  // Every slot fits after the border of 4 lines and 4 columns.
  EXPECT_GE((int64_t)size, 4 * (int64_t)k.expLinePitch + 4 + (int64_t)ZARN_DETECT_BYTES * k.expSlots) << k.name;
}

const LayoutCase kLayoutCases[] = {
    // (H + 4) x (W + 8) = 210 bytes cannot hold 4 lines, 4 columns and 10 x 28 bytes: grown to 23 lines.
    {"ten_slots", {1, 1, 10, 7}, 10, 10, 15, 345, 345},
    {"negative_keep_top_k_uses_dims", {1, 1, 3, 7}, -1, 3, 15, 150, 150},
    {"keep_top_k_above_dims", {1, 1, 1, 7}, 6, 6, 15, 240, 240},
    {"grows_with_dims", {1, 1, 40, 100}, 2, 571, 108, 16524, 16524},
    {"no_slots_keeps_pitch", {1, 1, 1, 6}, -1, 0, 14, 70, 70},
    {"two_images", {2, 1, 2, 7}, 1, 4, 15, 180, 360},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectionLayoutTest, ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase> &info) { return std::string(info.param.name); });

// ---- The whole layer over plain buffers ----

// One head, one box size (8 x 8) over a 1 x 1 map of a 16 x 16 image, step 8, offset 0.5, variances
// (0.5, 0.5, 0.25, 0.25): the prior box is (0, 0, 0.5, 0.5).
const std::vector<float> kOneBoxTable = {1, 1, 1, 1, 16, 16, 8, 8, 0.5f, 0.5f, 0.5f, 0.25f, 0.25f, 8, 8};
// One head, one box size (8 x 8) over a 2 x 1 map: priors (0, 0, 0.5, 0.5) and (0.5, 0, 1, 0.5).
const std::vector<float> kTwoBoxTable = {1, 1, 2, 1, 16, 16, 8, 8, 0.5f, 9, 9, 9, 9, 8, 8};
// One head, two box sizes (8 x 8 and 8 x 2) over a 1 x 1 map: (0, 0, 0.5, 0.5) and (0, 0.1875, 0.5, 0.3125),
// whose overlap is 0.25.
const std::vector<float> kTwoSizeTable = {1, 2, 1, 1, 16, 16, 8, 8, 0.5f, 9, 9, 9, 9, 8, 8, 8, 2};
// One head, two box sizes (8 x 8 each) over a 2 x 2 map: eight boxes.
const std::vector<float> kGridTable = {1, 2, 2, 2, 16, 16, 8, 8, 0.5f, 9, 9, 9, 9, 8, 8, 8, 8};
const float kNaN = std::numeric_limits<float>::quiet_NaN();

struct RunCase {
  const char *name;
  int32_t numClasses, bg, codeType;
  float conf, nms, eta;
  int32_t topK, keepTopK, varianceEncoded;
  std::vector<float> table;
  int32_t tableFloats; // -1: the whole table
  float offsetScale;
  std::vector<int8_t> offsets; // 4 x the box capacity
  std::vector<int8_t> scores;  // the score input's element count
  int32_t outSlots;
  std::vector<std::string> expLines; // after the header
  std::vector<std::vector<float>> expOut; // slots written (detections, then empty slots)
};

void PrintTo(const RunCase &k, std::ostream *os) { *os << k.name; }

class DetectionRunTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(DetectionRunTest, LinesAndOutput) {
  const RunCase &k = GetParam();
  const int32_t capacity = (int32_t)k.offsets.size() / 4;
  sZARN_Layer_t *layer = NewDetectionLayer(k.numClasses, k.topK, k.keepTopK);
  layer->inData[0].dim[0] = 1;
  layer->inData[0].dim[1] = 1;
  layer->inData[0].dim[2] = 1;
  layer->inData[0].dim[3] = 4 * capacity;
  sZARN_DetectOutputParams_t prm;
  memcpy(&prm, layer->layerParams.bytes, sizeof(prm));
  prm.backgroundLabelId = k.bg;
  prm.codeType = k.codeType;
  prm.confThreshold = k.conf;
  prm.nmsThreshold = k.nms;
  prm.eta = k.eta;
  prm.varianceEncoded = k.varianceEncoded;

  zarnDetectionPlan_t plan;
  ASSERT_EQ(ZARN_detectionPlan(layer, 0, &plan), 0) << k.name;

  // Every work buffer with guard bytes on both sides.
  std::vector<std::vector<uint8_t>> bufs(ZARN_DETECT_NUM_WORK_BUFS);
  uint8_t *ptr[ZARN_DETECT_NUM_WORK_BUFS];
  for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
    bufs[(size_t)i].assign(2 * kGuard + plan.bytes[i], kSentinel);
    ptr[i] = bufs[(size_t)i].data() + kGuard;
  }
  zarnDetectionWork_t work;
  work.scratch = (float *)ptr[ZARN_DETECT_BUF_SCRATCH];
  work.boxes = (float *)ptr[ZARN_DETECT_BUF_BOXES];
  work.candidates = (int32_t *)ptr[ZARN_DETECT_BUF_CANDIDATES];
  work.kept = (int32_t *)ptr[ZARN_DETECT_BUF_KEPT];
  work.gathered = (int32_t *)ptr[ZARN_DETECT_BUF_GATHERED];
  work.counts = (int32_t *)ptr[ZARN_DETECT_BUF_COUNTS];
  work.labels = (int32_t *)ptr[ZARN_DETECT_BUF_LABELS];

  std::vector<uint8_t> out(2 * kGuard + (size_t)k.outSlots * ZARN_DETECT_BYTES, kSentinel);
  // Inputs and table in exactly sized heap blocks, so that a read past them is caught by the sanitizer build.
  std::unique_ptr<int8_t[]> offsets(new int8_t[std::max<size_t>(k.offsets.size(), 1)]);
  std::unique_ptr<int8_t[]> scores(new int8_t[std::max<size_t>(k.scores.size(), 1)]);
  std::copy(k.offsets.begin(), k.offsets.end(), offsets.get());
  std::copy(k.scores.begin(), k.scores.end(), scores.get());
  const int32_t tableFloats = k.tableFloats < 0 ? (int32_t)k.table.size() : k.tableFloats;
  std::unique_ptr<float[]> table(new float[std::max<size_t>((size_t)tableFloats, 1)]);
  std::copy(k.table.begin(), k.table.begin() + tableFloats, table.get());

  testing::internal::CaptureStdout();
  const int32_t written =
      ZARN_detectionOutputRun(&prm, offsets.get(), k.offsetScale, scores.get(), 1.0f, (int32_t)k.scores.size(),
                              table.get(), tableFloats, &plan, &work, out.data() + kGuard, k.outSlots);
  const std::string printed = testing::internal::GetCapturedStdout();

  std::string expPrinted = kHeader;
  int32_t expWritten = 0;
  for (const std::string &l : k.expLines) {
    expPrinted += l;
    if (l.rfind("Target:", 0) == 0) {
      expWritten++;
    }
  }
  EXPECT_EQ(printed, expPrinted) << k.name;
  EXPECT_EQ(written, expWritten) << k.name;

  for (size_t s = 0; s < (size_t)k.outSlots; s++) {
    const uint8_t *slot = out.data() + kGuard + s * ZARN_DETECT_BYTES;
    if (s < k.expOut.size()) {
      float v[ZARN_DETECT_VALUES];
      memcpy(v, slot, sizeof(v));
      for (size_t i = 0; i < ZARN_DETECT_VALUES; i++) {
        EXPECT_EQ(v[i], k.expOut[s][i]) << k.name << ": slot " << s << " value " << i;
      }
    } else {
      for (size_t b = 0; b < ZARN_DETECT_BYTES; b++) {
        EXPECT_EQ(slot[b], kSentinel) << k.name << ": slot " << s << " byte " << b << " written";
      }
    }
  }
  for (size_t g = 0; g < kGuard; g++) {
    EXPECT_EQ(out[g], kSentinel) << k.name << ": before the output, byte " << g;
    EXPECT_EQ(out[out.size() - 1 - g], kSentinel) << k.name << ": after the output, byte " << g;
    for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
      EXPECT_EQ(bufs[(size_t)i][g], kSentinel) << k.name << ": before work buffer " << i << ", byte " << g;
      EXPECT_EQ(bufs[(size_t)i][bufs[(size_t)i].size() - 1 - g], kSentinel)
          << k.name << ": after work buffer " << i << ", byte " << g;
    }
  }
}

const std::vector<float> kEmpty = {-1, 0, 0, 0, 0, 0, 0};

const RunCase kRunCases[] = {
    // Corner offsets scaled by the prior's size: (0 + 0.5 x 1 x 0.5, 0, 0.5 + 0.25 x 2 x 0.5, 0.5 - 0.25 x 2 x 0.5);
    // two equal scores give 0.5; the second slot up to keepTopK is empty.
    {"one_box", 2, 0, 3, 0.25f, 0.45f, 1.0f, -1, 2, 0, kOneBoxTable, -1, 1.0f, {1, 0, 2, -2}, {0, 0}, 2,
     {"Target:  0.00  1.00  0.50  0.25  0.00  0.75  0.25\n"},
     {{0, 1, 0.5f, 0.25f, 0, 0.75f, 0.25f}, kEmpty}},
    // Centre and size: cx = 0.25 + 0.5 x 0.5 x 1, cy = 0.25 + 0.5 x 0.5 x (-1), width and height e^0 x 0.5.
    {"centre_size", 2, 0, 2, 0.25f, 0.45f, 1.0f, -1, 1, 0, kOneBoxTable, -1, 1.0f, {1, -1, 0, 0}, {0, 0}, 1,
     {"Target:  0.00  1.00  0.50  0.25 -0.25  0.75  0.25\n"},
     {{0, 1, 0.5f, 0.25f, -0.25f, 0.75f, 0.25f}}},
    // Corners with the offset scale 0.5: (0 + 0.5 x 2, 0 + 0.5 x (-2), 0.5 + 0.25 x 1, 0.5 + 0.25 x 4).
    {"corner_with_scale", 2, 0, 1, 0.25f, 0.45f, 1.0f, -1, 1, 0, kOneBoxTable, -1, 0.5f, {4, -4, 2, 8}, {0, 0}, 1,
     {"Target:  0.00  1.00  0.50  1.00 -1.00  0.75  1.50\n"},
     {{0, 1, 0.5f, 1.0f, -1.0f, 0.75f, 1.5f}}},
    {"variance_encoded_ignores_variances", 2, 0, 1, 0.25f, 0.45f, 1.0f, -1, 1, 1, kOneBoxTable, -1, 1.0f,
     {1, 2, 3, 4}, {0, 0}, 1,
     {"Target:  0.00  1.00  0.50  1.00  2.00  3.50  4.50\n"},
     {{0, 1, 0.5f, 1.0f, 2.0f, 3.5f, 4.5f}}},
    // A probability that rounds to 1.0 is held at 32767 / 32768 and kept.
    {"probability_reaches_one", 2, 0, 3, 0.5f, 0.45f, 1.0f, -1, 1, 0, kOneBoxTable, -1, 1.0f, {1, 0, 2, -2},
     {0, 100}, 1,
     {"Target:  0.00  1.00  1.00  0.25  0.00  0.75  0.25\n"},
     {{0, 1, kHeld, 0.25f, 0, 0.75f, 0.25f}}},
    // Three classes over two boxes, written by class.
    {"several_classes", 3, 0, 1, 0.1f, 0.45f, 1.0f, -1, -1, 1, kTwoBoxTable, -1, 1.0f, {0, 0, 0, 0, 0, 0, 0, 0},
     {0, 0, 100, 0, 0, 100}, 3,
     {"Target:  0.00  1.00  1.00  0.00  0.00  0.50  0.50\n", "Target:  1.00  2.00  1.00  0.50  0.00  1.00  0.50\n"},
     {{0, 1, kHeld, 0, 0, 0.5f, 0.5f}, {1, 2, kHeld, 0.5f, 0, 1, 0.5f}}},
    // keepTopK 1 below the two kept: the best word across classes is written.
    {"keep_top_k_reorders", 3, 0, 1, 0.2f, 0.45f, 1.0f, -1, 1, 1, kTwoBoxTable, -1, 1.0f, {0, 0, 0, 0, 0, 0, 0, 0},
     {0, 0, 2, 0, 0, 100}, 2,
     {"Target:  0.00  2.00  1.00  0.50  0.00  1.00  0.50\n"},
     {{0, 2, kHeld, 0.5f, 0, 1, 0.5f}}},
    {"keep_top_k_zero_writes_nothing", 2, 0, 1, 0.25f, 0.45f, 1.0f, -1, 0, 1, kOneBoxTable, -1, 1.0f, {0, 0, 0, 0},
     {0, 0}, 2, {}, {}},
    // Overlap 0.25: suppressed above a threshold of 0.2, kept at 0.25.
    {"nms_suppresses", 2, 0, 1, 0.25f, 0.2f, 1.0f, -1, -1, 1, kTwoSizeTable, -1, 1.0f, {0, 0, 0, 0, 0, 0, 0, 0},
     {0, 100, 0, 0}, 2,
     {"Target:  0.00  1.00  1.00  0.00  0.00  0.50  0.50\n"},
     {{0, 1, kHeld, 0, 0, 0.5f, 0.5f}}},
    {"nms_overlap_equal_threshold_kept", 2, 0, 1, 0.25f, 0.25f, 1.0f, -1, -1, 1, kTwoSizeTable, -1, 1.0f,
     {0, 0, 0, 0, 0, 0, 0, 0}, {0, 100, 0, 0}, 2,
     {"Target:  0.00  1.00  1.00  0.00  0.00  0.50  0.50\n", "Target:  1.00  1.00  0.50  0.00  0.19  0.50  0.31\n"},
     {{0, 1, kHeld, 0, 0, 0.5f, 0.5f}, {1, 1, 0.5f, 0, 0.1875f, 0.5f, 0.3125f}}},
    {"top_k_one", 2, 0, 1, 0.25f, 0.25f, 1.0f, 1, -1, 1, kTwoSizeTable, -1, 1.0f, {0, 0, 0, 0, 0, 0, 0, 0},
     {0, 100, 0, 0}, 2,
     {"Target:  0.00  1.00  1.00  0.00  0.00  0.50  0.50\n"},
     {{0, 1, kHeld, 0, 0, 0.5f, 0.5f}}},
    // A probability equal to the threshold passes only with a box index above 0.
    {"threshold_exact", 2, 0, 1, 0.5f, 0.45f, 1.0f, -1, -1, 1, kTwoBoxTable, -1, 1.0f, {0, 0, 0, 0, 0, 0, 0, 0},
     {0, 0, 0, 0}, 2,
     {"Target:  0.00  1.00  0.50  0.50  0.00  1.00  0.50\n"},
     {{0, 1, 0.5f, 0.5f, 0, 1, 0.5f}}},
    // No background class: every class is reported, and no count is written outside the class range.
    {"background_minus_one", 2, -1, 1, 0.25f, 0.45f, 1.0f, -1, -1, 1, kOneBoxTable, -1, 1.0f, {0, 0, 0, 0}, {0, 0},
     2,
     {"Target:  0.00  0.00  0.50  0.00  0.00  0.50  0.50\n", "Target:  1.00  1.00  0.50  0.00  0.00  0.50  0.50\n"},
     {{0, 0, 0.5f, 0, 0, 0.5f, 0.5f}, {1, 1, 0.5f, 0, 0, 0.5f, 0.5f}}},
    {"background_beyond_classes", 2, 5, 1, 0.25f, 0.45f, 1.0f, -1, -1, 1, kOneBoxTable, -1, 1.0f, {0, 0, 0, 0},
     {0, 0}, 2,
     {"Target:  0.00  0.00  0.50  0.00  0.00  0.50  0.50\n", "Target:  1.00  1.00  0.50  0.00  0.00  0.50  0.50\n"},
     {{0, 0, 0.5f, 0, 0, 0.5f, 0.5f}, {1, 1, 0.5f, 0, 0, 0.5f, 0.5f}}},
    {"no_classes_three_empty_slots", 0, 0, 1, 0.25f, 0.45f, 1.0f, -1, 3, 1, kOneBoxTable, -1, 1.0f, {0, 0, 0, 0}, {},
     3, {}, {kEmpty, kEmpty, kEmpty}},
    // Fewer slots than detections: the rest are reported, not written past the output.
    {"output_holds_one", 2, -1, 1, 0.25f, 0.45f, 1.0f, -1, -1, 1, kOneBoxTable, -1, 1.0f, {0, 0, 0, 0}, {0, 0}, 1,
     {"Target:  0.00  0.00  0.50  0.00  0.00  0.50  0.50\n",
      "Detection output: 2 detections, output 0 holds 1; the rest are not written\n"},
     {{0, 0, 0.5f, 0, 0, 0.5f, 0.5f}}},
    // Eight boxes in the table, room for five: the first box size (four boxes) only. Equal words rank by box
    // index, highest first.
    {"boxes_beyond_capacity_not_read", 2, 0, 1, 0.25f, 0.45f, 1.0f, -1, -1, 1, kGridTable, -1, 1.0f,
     std::vector<int8_t>(20, 0), std::vector<int8_t>(10, 0), 4,
     {"Target:  0.00  1.00  0.50  0.50  0.50  1.00  1.00\n", "Target:  1.00  1.00  0.50  0.00  0.50  0.50  1.00\n",
      "Target:  2.00  1.00  0.50  0.50  0.00  1.00  0.50\n", "Target:  3.00  1.00  0.50  0.00  0.00  0.50  0.50\n"},
     {{0, 1, 0.5f, 0.5f, 0.5f, 1, 1}, {1, 1, 0.5f, 0, 0.5f, 0.5f, 1}, {2, 1, 0.5f, 0.5f, 0, 1, 0.5f},
      {3, 1, 0.5f, 0, 0, 0.5f, 0.5f}}},
    // Tables that cannot be walked give no boxes.
    {"table_one_float_short", 2, 0, 1, 0.0f, 0.45f, 1.0f, -1, -1, 1, kOneBoxTable, 14, 1.0f, {0, 0, 0, 0}, {0, 0}, 1,
     {}, {}},
    {"table_empty", 2, 0, 1, 0.0f, 0.45f, 1.0f, -1, -1, 1, kOneBoxTable, 0, 1.0f, {0, 0, 0, 0}, {0, 0}, 1, {}, {}},
    {"table_head_count_nan", 2, 0, 1, 0.0f, 0.45f, 1.0f, -1, -1, 1, {kNaN, 1, 1, 1, 16, 16, 8, 8, 0.5f, 1, 1, 1, 1, 8, 8},
     -1, 1.0f, {0, 0, 0, 0}, {0, 0}, 1, {}, {}},
    {"table_head_count_huge", 2, 0, 1, 0.0f, 0.45f, 1.0f, -1, -1, 1, {1e30f, 1, 1, 1, 16, 16, 8, 8, 0.5f, 1, 1, 1, 1, 8, 8},
     -1, 1.0f, {0, 0, 0, 0}, {0, 0}, 1, {}, {}},
    {"table_sizes_beyond_table", 2, 0, 1, 0.0f, 0.45f, 1.0f, -1, -1, 1, {1, 1e9f, 1, 1, 16, 16, 8, 8, 0.5f, 1, 1, 1, 1, 8, 8},
     -1, 1.0f, {0, 0, 0, 0}, {0, 0}, 1, {}, {}},
    {"table_negative_map", 2, 0, 1, 0.0f, 0.45f, 1.0f, -1, -1, 1, {1, 1, -3, 1, 16, 16, 8, 8, 0.5f, 1, 1, 1, 1, 8, 8},
     -1, 1.0f, {0, 0, 0, 0}, {0, 0}, 1, {}, {}},
    {"table_map_too_large", 2, 0, 1, 0.0f, 0.45f, 1.0f, -1, -1, 1, {1, 1, 1e9f, 1e9f, 16, 16, 8, 8, 0.5f, 1, 1, 1, 1, 8, 8},
     -1, 1.0f, {0, 0, 0, 0}, {0, 0}, 1, {}, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectionRunTest, ::testing::ValuesIn(kRunCases),
                         [](const ::testing::TestParamInfo<RunCase> &info) { return std::string(info.param.name); });

} // namespace
