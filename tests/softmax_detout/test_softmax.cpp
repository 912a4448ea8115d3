// Soft-max layer: probabilities of hand-computed rows, the printed maximum, the scale by quantisation style,
// the check, and the process over a small instance (producer lookup, fallbacks, clearing).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "zarn_softmax.h"

namespace {

// Guard value that fills the bytes around each output and the gaps between rows; any byte the code
// under test must not write still holds it afterwards.
const uint8_t kSentinel = 0xA5;

// One case for ZARN_softmaxRows: each score is multiplied by scale before the exponent, and a
// nonzero inSigned makes bytes read as signed (0xFF is -1 and 0x01 is 1, so the second position
// wins).
struct RowsCase {
  const char *name;
  int32_t inSigned;
  float scale;
  std::vector<std::vector<uint8_t>> rows; // all of one width
  // Expected probability bytes, row by row, out of 255; equal scores share 255 evenly, rounded
  // down, so four equal scores give 63 each.
  std::vector<std::vector<uint8_t>> expected;
  // Position printed for each row; on equal scores the cases expect the last position, e.g. 3 of
  // four sevens.
  std::vector<int32_t> maxIndex;
};

// Lets gtest print a failing case by its name instead of dumping its vectors.
void PrintTo(const RowsCase &k, std::ostream *os) { *os << k.name; }

class SoftmaxRowsTest : public ::testing::TestWithParam<RowsCase> {};

// Input rows are inPitch apart and output rows pitch apart, with 8 guard bytes before and after
// the output, so the test catches reads past width, writes past width and writes outside the
// buffer.
TEST_P(SoftmaxRowsTest, ProbabilitiesAndMaxIndex) {
  const RowsCase &k = GetParam();
  const int32_t numRows = (int32_t)k.rows.size();
  // Width comes from the first row, so every row of a case must have that many scores.
  const int32_t width = (int32_t)k.rows[0].size();
  const int32_t pitch = width + 5; // rows of the output one pitch apart, gaps must survive
  const int32_t inPitch = width + 3; // rows of the input one pitch apart; the gaps hold larger scores
  std::vector<uint8_t> in;
  for (const auto &r : k.rows) {
    in.insert(in.end(), r.begin(), r.end());
    // The gap holds the largest score the byte reading allows, so any read past width would change
    // the expected probabilities.
    in.insert(in.end(), 3, static_cast<uint8_t>(k.inSigned ? 0x7F : 0xFF));
  }
  // For example, two rows of width 2 give pitch 7 and 8 + 14 + 8 = 30 bytes.
  std::vector<uint8_t> out((size_t)(8 + numRows * pitch + 8), kSentinel);

  // The function prints one max-index line per row, which is captured and compared below.
  testing::internal::CaptureStdout();
  ZARN_softmaxRows(in.data(), inPitch, k.inSigned, numRows, width, k.scale, out.data() + 8, pitch);
  const std::string printed = testing::internal::GetCapturedStdout();

  std::string expPrinted;
  for (int32_t r = 0; r < numRows; r++) {
    for (int32_t x = 0; x < pitch; x++) {
      const uint8_t got = out[(size_t)(8 + r * pitch + x)];
      if (x < width) {
        EXPECT_EQ((int)got, (int)k.expected[(size_t)r][(size_t)x])
            << k.name << ": row " << r << " column " << x << " scale " << k.scale;
      } else {
        EXPECT_EQ(got, kSentinel) << k.name << ": gap after row " << r << " column " << x << " overwritten";
      }
    }
    // The expected text uses the same format for each row, joined with no separator, and shows the
    // expected probability at the reported position.
    char line[64];
    snprintf(line, sizeof(line), "-------Max Index %4d : %3d -------", k.maxIndex[(size_t)r],
             (int)k.expected[(size_t)r][(size_t)k.maxIndex[(size_t)r]]);
    expPrinted += line;
  }
  for (int32_t x = 0; x < 8; x++) {
    EXPECT_EQ(out[(size_t)x], kSentinel) << k.name << ": sentinel before the output, byte " << x;
    EXPECT_EQ(out[out.size() - 1 - (size_t)x], kSentinel) << k.name << ": sentinel after the output, byte " << x;
  }
  EXPECT_EQ(printed, expPrinted) << k.name;
}

// e^-2 = 0.135335: 1 / 1.135335 = 0.880797 (x 255 = 224.6), 0.119203 (x 255 = 30.4).
const RowsCase kRowsCases[] = {
    {"four_equal_scores_last_wins", 0, 1.0f, {{7, 7, 7, 7}}, {{63, 63, 63, 63}}, {3}},
    {"three_equal_scores", 0, 1.0f, {{200, 200, 200}}, {{85, 85, 85}}, {2}},
    {"one_position", 0, 1.0f, {{9}}, {{255}}, {0}},
    {"dominant_score", 0, 1.0f, {{0, 100, 0}}, {{0, 255, 0}}, {1}},
    {"unsigned_bytes", 0, 1.0f, {{0xFF, 0x01}}, {{255, 0}}, {0}},
    {"signed_bytes", 1, 1.0f, {{0xFF, 0x01}}, {{30, 224}}, {1}},
    {"signed_equal_negative", 1, 1.0f, {{0x80, 0x80}}, {{127, 127}}, {1}},
    {"scale_sixteenth_equalises_small_steps", 0, 1.0f / 16.0f, {{32, 0}}, {{224, 30}}, {0}},
    {"two_rows", 0, 1.0f, {{1, 3}, {3, 1}}, {{30, 224}, {224, 30}}, {1, 0}},
    {"eight_equal", 0, 1.0f, {{5, 5, 5, 5, 5, 5, 5, 5}}, {{31, 31, 31, 31, 31, 31, 31, 31}}, {7}},
};

// Case names become test names, so each must be unique and usable as a gtest name.
INSTANTIATE_TEST_SUITE_P(Cases, SoftmaxRowsTest, ::testing::ValuesIn(kRowsCases),
                         [](const ::testing::TestParamInfo<RowsCase> &info) { return std::string(info.param.name); });

// ---- Scale by quantisation style ----

struct ScaleCase {
  const char *name;
  int32_t style;
  int32_t inDataQ;   // in the parameter record before the call
  // Q passed as the third argument, in the place of the producing record's Q.
  int32_t producerQ;
  float expScale;
  // Parameter words expected after the call; styles 0 and 10 write 8 to outDataQ, and the other
  // cases write the producer Q to it.
  int32_t expInDataQ, expOutDataQ;
  bool setsOutput; // output 0's q := producer Q, range 0 to 255
};

void PrintTo(const ScaleCase &k, std::ostream *os) { *os << k.name; }

class SoftmaxScaleTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(SoftmaxScaleTest, ScaleAndQWords) {
  const ScaleCase &k = GetParam();
  // The layer is cleared with memset on every run, so no state carries from one case to the next.
  static sZARN_Layer_t layer;
  memset(&layer, 0, sizeof(layer));
  // reserved0 and the starting outDataQ of -7 are chosen so the test sees that reserved0 is kept
  // and that outDataQ is overwritten.
  sZARN_SoftMaxParams_t prm = {0x1234, k.inDataQ, -7};
  memcpy(layer.layerParams.bytes, &prm, sizeof(prm));
  // These preset values differ from the producer Q and the range 0 to 255, so the test can tell
  // whether the function wrote output 0.
  layer.outData[0].dataQ = 99;
  layer.outData[0].minVal = -3;
  layer.outData[0].maxVal = 3;

  const float scale = ZARN_softmaxScale(&layer, k.style, k.producerQ);
  memcpy(&prm, layer.layerParams.bytes, sizeof(prm));

  // An exact float comparison works here because each expected scale is a power of two or a whole
  // number.
  EXPECT_EQ(scale, k.expScale) << k.name << " style " << k.style << " producer Q " << k.producerQ;
  EXPECT_EQ(prm.reserved0, 0x1234) << k.name;
  EXPECT_EQ(prm.inDataQ, k.expInDataQ) << k.name;
  EXPECT_EQ(prm.outDataQ, k.expOutDataQ) << k.name;
  if (k.setsOutput) {
    EXPECT_EQ(layer.outData[0].dataQ, k.producerQ) << k.name;
    EXPECT_EQ(layer.outData[0].minVal, 0) << k.name;
    EXPECT_EQ(layer.outData[0].maxVal, 255) << k.name;
  } else {
    EXPECT_EQ(layer.outData[0].dataQ, 99) << k.name;
    EXPECT_EQ(layer.outData[0].minVal, -3) << k.name;
    EXPECT_EQ(layer.outData[0].maxVal, 3) << k.name;
  }
}

// Traces: style 0 with inDataQ 4 gives 2^-4; style 1 divides 255 by the producer Q, so Q 51 gives
// 5 and Q 0 is treated as 1, giving 255; style 10 with Q -2 gives 2^2 = 4.
const ScaleCase kScaleCases[] = {
    {"fixed_q4", 0, 4, 11, 1.0f / 16.0f, 4, 8, false},
    {"fixed_q0", 0, 0, 11, 1.0f, 0, 8, false},
    {"fixed_q_huge_counts_as_1", 0, 300, 11, 1.0f, 300, 8, false},
    {"fixed_q_very_negative_counts_as_1", 0, -300, 11, 1.0f, -300, 8, false},
    {"p2_dynamic_q4", 10, 0, 4, 1.0f / 16.0f, 4, 8, true},
    // A style-10 Q counts fraction bits: the step is 2^-Q for every Q (held to [-127, 150], where it stays
    // finite and the rows come out the same).
    {"p2_dynamic_q_huge_step_0", 10, 0, 200, 0.0f, 200, 8, true},
    {"p2_dynamic_q130_denormal_step", 10, 0, 130, 0x1p-130f, 130, 8, true},
    {"p2_dynamic_q_minus_30", 10, 0, -30, 0x1p30f, -30, 8, true},
    {"p2_dynamic_q_very_negative_held_at_2_pow_127", 10, 0, -140, 0x1p127f, -140, 8, true},
    {"p2_dynamic_q_negative", 10, 0, -2, 4.0f, -2, 8, true},
    {"dynamic_q51", 1, 0, 51, 5.0f, 51, 51, true},
    {"dynamic_q0_counts_as_1", 1, 0, 0, 255.0f, 0, 0, true},
    {"other_style", 7, 0, 13, 1.0f, 13, 13, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, SoftmaxScaleTest, ::testing::ValuesIn(kScaleCases),
                         [](const ::testing::TestParamInfo<ScaleCase> &info) { return std::string(info.param.name); });

// ---- Check ----

struct CheckCase {
  const char *name;
  // Dimensions as the cases use them: rows, channels, height, width.
  int32_t inDims[4];
  int32_t outDims[4];
  // 0 when the check accepts the dimensions, otherwise -1110; each rejected case changes one
  // thing: two channels, height two, fewer output rows or a narrower output.
  int32_t expStatus;
};

void PrintTo(const CheckCase &k, std::ostream *os) { *os << k.name; }

class SoftmaxCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(SoftmaxCheckTest, Status) {
  const CheckCase &k = GetParam();
  // Only the two dimension arrays are set; every other field of the layer stays zero.
  static sZARN_Layer_t layer;
  memset(&layer, 0, sizeof(layer));
  memcpy(layer.inData[0].dim, k.inDims, sizeof(k.inDims));
  memcpy(layer.outData[0].dim, k.outDims, sizeof(k.outDims));
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZARN_softmaxCheck(&layer, 3), k.expStatus) << k.name;
  // The check's printed text is captured and discarded, so it does not clutter the test log.
  testing::internal::GetCapturedStdout();
}

const CheckCase kCheckCases[] = {
    {"one_row", {1, 1, 1, 10}, {1, 1, 1, 10}, 0},
    {"several_rows", {3, 1, 1, 10}, {3, 1, 1, 10}, 0},
    {"two_channels", {1, 2, 1, 10}, {1, 2, 1, 10}, -1110},
    {"height_two", {1, 1, 2, 10}, {1, 1, 2, 10}, -1110},
    {"output_fewer_rows", {3, 1, 1, 10}, {2, 1, 1, 10}, -1110},
    {"output_narrower", {1, 1, 1, 10}, {1, 1, 1, 9}, -1110},
};

INSTANTIATE_TEST_SUITE_P(Cases, SoftmaxCheckTest, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

// ---- Process over a small instance ----

struct ProcessCase {
  const char *name;
  int32_t style;
  int32_t inDataQ;       // parameter word
  bool withProducer;     // a data layer produces input 0 (otherwise the layer's own input record stands in)
  int32_t producerQ;     // q of the producing record (or of the layer's own input record)
  int32_t inLinePitch;   // line pitch of the producing record (or of the layer's own input record)
  // 2 makes the process clear the whole output buffer before writing, as checked below; the other
  // cases use 0.
  int32_t bufReuseMode;
  std::vector<uint8_t> scores;
  std::vector<uint8_t> expected;
  // Traces: in style 1 with Q 255 the step is 1, so scores 0 and 2 differ by 2 and give 30 and
  // 224; with Q 0 the divisor is 1, the step is 255, and scores 0 and 9 make the later position
  // certain.
  int32_t expMaxIndex;
};

void PrintTo(const ProcessCase &k, std::ostream *os) { *os << k.name; }

class SoftmaxProcessTest : public ::testing::TestWithParam<ProcessCase> {};

// Builds a network in the create parameters where the soft-max input is found through dataId 5,
// either on a data layer's output or, with no producer, on the layer's own input record.
TEST_P(SoftmaxProcessTest, OneRow) {
  const ProcessCase &k = GetParam();
  const int32_t w = (int32_t)k.scores.size();
  std::unique_ptr<sZARN_CreateParams_t> cp(new sZARN_CreateParams_t());
  memset(cp.get(), 0, sizeof(*cp));
  cp->bufReuseMode = k.bufReuseMode;
  sZARN_Network_t &net = cp->network;
  net.quantStyle = k.style;
  // With a producer, the data layer is layer 0 and the soft-max layer is layer 1; without one, the
  // soft-max layer is alone at index 0.
  sZARN_Layer_t *sm = &net.layers[k.withProducer ? 1 : 0];
  net.numLayers = k.withProducer ? 2 : 1;
  if (k.withProducer) {
    sZARN_Layer_t &data = net.layers[0];
    data.layerType = ZARN_DataLayer;
    data.numOutBufs = 1;
    // This id matches the soft-max layer's input id, which is how the producing record is looked
    // up.
    data.outData[0].dataId = 5;
    data.outData[0].dataQ = k.producerQ;
    data.outData[0].pitch[ZARN_PITCH_LINE] = k.inLinePitch;
  }
  sm->layerType = ZARN_SoftMaxLayer;
  sm->numInBufs = 1;
  sm->numOutBufs = 1;
  sm->inData[0].dataId = 5;
  sm->inData[0].dim[0] = 1;
  sm->inData[0].dim[1] = 1;
  sm->inData[0].dim[2] = 1;
  sm->inData[0].dim[3] = w;
  // Without a producer the layer's own input record gives the pitch and Q; with one, it must not be read.
  sm->inData[0].pitch[ZARN_PITCH_LINE] = k.withProducer ? 1000 : k.inLinePitch;
  sm->inData[0].dataQ = k.withProducer ? 1000 : k.producerQ;
  sm->outData[0].dataId = 6;
  memcpy(sm->outData[0].dim, sm->inData[0].dim, sizeof(sm->inData[0].dim));
  // Each output line is w + 8 bytes, and the channel and image pitches span 9 lines, which is the
  // size of the output buffer.
  const int32_t outLp = w + 8;
  sm->outData[0].pitch[ZARN_PITCH_LINE] = outLp;
  sm->outData[0].pitch[ZARN_PITCH_CHANNEL] = 9 * outLp;
  sm->outData[0].pitch[ZARN_PITCH_IMAGE] = 9 * outLp;
  // In fixed_q4 the producer Q of 9 is ignored; inDataQ 4 gives the step 1/16, so scores 32 and 0
  // differ by 2 and give 224 and 30.
  sZARN_SoftMaxParams_t prm = {0, k.inDataQ, 0};
  memcpy(sm->layerParams.bytes, &prm, sizeof(prm));

  std::unique_ptr<zarnAlgObj_t> obj(new zarnAlgObj_t());
  memset(obj.get(), 0, sizeof(*obj));
  // The algorithm object reaches the network only through this pointer, so cp must outlive the
  // call.
  obj->createParams = cp.get();
  zarnLayerContext_t ctx;
  memset(&ctx, 0, sizeof(ctx));

  // The scores sit 4 lines and 4 columns into the input, all else 0x11; with line pitch 20 they
  // start at byte 84.
  std::vector<uint8_t> in((size_t)(4 * k.inLinePitch + 4 + w), 0x11);
  memcpy(in.data() + 4 * k.inLinePitch + 4, k.scores.data(), (size_t)w);
  const size_t outSize = (size_t)(9 * outLp);
  std::vector<uint8_t> out(outSize + 16, kSentinel);
  uint8_t *outBuf = out.data() + 8;
  // Only the first input and output pointers are set; the rest are null.
  uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {in.data()};
  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {outBuf};
  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH] = {};

  testing::internal::CaptureStdout();
  // The process is expected to return 1 for every case.
  EXPECT_EQ(ZARN_softmaxProcess(obj.get(), &ctx, sm, inPtrs, outPtrs, scratch), 1);
  const std::string printed = testing::internal::GetCapturedStdout();

  // The output is written at the same offset of 4 lines and 4 columns; for w = 2, outLp is 10 and
  // the origin is byte 44.
  const size_t origin = (size_t)(4 * outLp + 4);
  for (size_t x = 0; x < outSize; x++) {
    uint8_t want;
    if (x >= origin && x < origin + (size_t)w) {
      want = k.expected[x - origin];
    } else {
      want = (k.bufReuseMode == 2) ? 0 : kSentinel; // mode 2 clears the whole output first
    }
    EXPECT_EQ((int)outBuf[x], (int)want) << k.name << ": output line " << x / (size_t)outLp << " column "
                                         << x % (size_t)outLp;
  }
  for (size_t x = 0; x < 8; x++) {
    EXPECT_EQ(out[x], kSentinel) << k.name << ": sentinel before, byte " << x;
    EXPECT_EQ(out[out.size() - 1 - x], kSentinel) << k.name << ": sentinel after, byte " << x;
  }
  // One row gives exactly one max-index line.
  char line[64];
  snprintf(line, sizeof(line), "-------Max Index %4d : %3d -------", k.expMaxIndex,
           (int)k.expected[(size_t)k.expMaxIndex]);
  EXPECT_EQ(printed, std::string(line)) << k.name;
}

// Scores 32 and 0 one sixteenth apart per step: e^-2 again (224 and 30).
const ProcessCase kProcessCases[] = {
    {"fixed_q4", 0, 4, true, 9, 20, 0, {32, 0}, {224, 30}, 0},
    {"p2_dynamic_producer_q4", 10, 0, true, 4, 20, 0, {32, 0}, {224, 30}, 0},
    {"p2_dynamic_no_producer_uses_own_input", 10, 0, false, 4, 20, 0, {32, 0}, {224, 30}, 0},
    // A style-10 Q of any size: a large one reads every score as about 0 (equal probabilities, the later
    // position reported); a negative one makes the largest score certain, also beyond the step's hold at 2^127.
    {"p2_dynamic_large_q_uniform", 10, 0, true, 200, 20, 0, {200, 0, 50}, {85, 85, 85}, 2},
    {"p2_dynamic_q40_uniform", 10, 0, true, 40, 20, 0, {255, 0}, {127, 127}, 1},
    {"p2_dynamic_negative_q_certain", 10, 0, true, -20, 20, 0, {3, 4, 1}, {0, 255, 0}, 1},
    {"p2_dynamic_very_negative_q_certain", 10, 0, true, -3000, 20, 0, {3, 4, 1}, {0, 255, 0}, 1},
    {"dynamic_producer_q255", 1, 0, true, 255, 12, 0, {0, 2}, {30, 224}, 1},
    {"dynamic_producer_q0_divisor_1", 1, 0, true, 0, 12, 0, {0, 9}, {0, 255}, 1},
    {"clears_output_in_reuse_mode_2", 0, 0, true, 9, 12, 2, {7, 7, 7, 7}, {63, 63, 63, 63}, 3},
};

// As with the other suites, each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Cases, SoftmaxProcessTest, ::testing::ValuesIn(kProcessCases),
                         [](const ::testing::TestParamInfo<ProcessCase> &info) {
                           return std::string(info.param.name);
                         });

} // namespace
