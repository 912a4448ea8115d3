// End-to-end runs of both programs on networks of soft-max and detection-output layers: the printed lines and
// the bytes each layer writes (read back from its trace file), which must not differ between the programs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

struct Program {
  const char *name;
  const char *(*path)();
};

const Program kPrograms[] = {{"orvel_bench", orvelBenchPath}, {"orvel_bench_ref", orvelBenchRefPath}};

std::string paramText(int randInput = 0) {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", "out.bin")
      .set("traceDumpBaseName", "t_")
      .set("numFrames", 1)
      .set("randInput", randInput)
      .text();
}

// ---- Soft-max ----

struct SoftmaxCase {
  const char *name;
  int32_t style;
  int32_t inDataQ;   // parameter word
  int32_t producerQ; // q of the data layer's output
  std::vector<uint8_t> scores;
  std::vector<uint8_t> expected;
  int32_t expMaxIndex;
};

void PrintTo(const SoftmaxCase &k, std::ostream *os) { *os << k.name; }

class SoftmaxPrograms : public ::testing::TestWithParam<std::tuple<Program, SoftmaxCase>> {};

TEST_P(SoftmaxPrograms, PrintsAndWrites) {
  const Program &prog = std::get<0>(GetParam());
  const SoftmaxCase &k = std::get<1>(GetParam());
  ASSERT_NE(std::string(prog.path()), "") << prog.name << " is not built";
  const int32_t w = static_cast<int32_t>(k.scores.size());
  Network net;
  net.quantStyle = k.style;
  net.add(dataLayer(tensor(1, 1, 1, w).setQ(k.producerQ)));
  net.add(softmaxLayer(tensor(1, 1, 1, w), tensor(2, 1, 1, w), k.inDataQ, 0));
  BenchDir dir;
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", k.scores);
  dir.writeFile("p.txt", paramText());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(prog.path(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << prog.name << " " << k.name << "\n" << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << prog.name << " " << k.name << "\n" << r.out;

  char line[96];
  snprintf(line, sizeof(line), " Layer    1 :-------Max Index %4d : %3d ------- #MMACs = ", k.expMaxIndex,
           static_cast<int>(k.expected[static_cast<size_t>(k.expMaxIndex)]));
  EXPECT_EQ(countOccurrences(r.out, line), 1u) << prog.name << " " << k.name << ": expects " << line << "\n" << r.out;

  bool ok = false;
  const std::vector<uint8_t> trace = dir.readFile(traceFileName("t_", 2, w, 1), &ok);
  ASSERT_TRUE(ok) << prog.name << " " << k.name << ": no trace of the output\n" << r.out;
  ASSERT_EQ(trace.size(), k.expected.size()) << prog.name << " " << k.name;
  for (size_t x = 0; x < trace.size(); x++) {
    EXPECT_EQ(static_cast<int>(trace[x]), static_cast<int>(k.expected[x]))
        << prog.name << " " << k.name << ": column " << x;
  }
}

// e^-2: 224 and 30 of 255; a step of 1/16 over 32 is e^-2 as well.
const SoftmaxCase kSoftmaxCases[] = {
    {"four_equal_scores", 0, 0, 0, {7, 7, 7, 7}, {63, 63, 63, 63}, 3},
    {"fixed_q4", 0, 4, 9, {32, 0}, {224, 30}, 0},
    {"p2_dynamic_producer_q4", 10, 0, 4, {32, 0}, {224, 30}, 0},
    {"dynamic_producer_q0", 1, 0, 0, {0, 9}, {0, 255}, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, SoftmaxPrograms,
                         ::testing::Combine(::testing::ValuesIn(kPrograms), ::testing::ValuesIn(kSoftmaxCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Program, SoftmaxCase>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// A slice of a two-channel tensor feeds a soft-max layer: the soft-max reads its rows through the slice's
// output record, in the second channel of the data layer's buffer.
class SliceSoftmaxPrograms : public ::testing::TestWithParam<Program> {};

TEST_P(SliceSoftmaxPrograms, SoftmaxOfTheSecondSlice) {
  const Program &prog = GetParam();
  ASSERT_NE(std::string(prog.path()), "") << prog.name << " is not built";
  Network net;
  net.add(dataLayer(tensor(1, 2, 1, 4)));
  net.add(sliceLayer(tensor(1, 2, 1, 4), {tensor(2, 1, 1, 4), tensor(3, 1, 1, 4)}));
  net.add(softmaxLayer(tensor(3, 1, 1, 4), tensor(4, 1, 1, 4)));
  BenchDir dir;
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", std::vector<uint8_t>{7, 7, 7, 7, 0, 2, 0, 0});
  dir.writeFile("p.txt", paramText());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(prog.path(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << prog.name << "\n" << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << prog.name << "\n" << r.out;
  EXPECT_EQ(countOccurrences(r.out, " Layer    1 : ZARN_SliceLayer \n"), 1u) << prog.name << "\n" << r.out;
  // 1 / (1 + 3 e^-2) = 0.711 (181 of 255), e^-2 of that 0.0963 (24).
  EXPECT_EQ(countOccurrences(r.out, " Layer    2 :-------Max Index    1 : 181 ------- #MMACs = "), 1u)
      << prog.name << "\n" << r.out;
  bool ok = false;
  const std::vector<uint8_t> trace = dir.readFile(traceFileName("t_", 4, 4, 1), &ok);
  ASSERT_TRUE(ok) << prog.name << ": no trace of the soft-max output\n" << r.out;
  EXPECT_EQ(trace, (std::vector<uint8_t>{24, 181, 24, 24})) << prog.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, SliceSoftmaxPrograms, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

// An input of two channels fails initialisation with the soft-max code and its message under the banner.
class SoftmaxRefused : public ::testing::TestWithParam<Program> {};

TEST_P(SoftmaxRefused, TwoChannels) {
  const Program &prog = GetParam();
  ASSERT_NE(std::string(prog.path()), "") << prog.name << " is not built";
  Network net;
  net.add(dataLayer(tensor(1, 2, 1, 4)));
  net.add(softmaxLayer(tensor(1, 2, 1, 4), tensor(2, 2, 1, 4)));
  BenchDir dir;
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", std::vector<uint8_t>(8, 7));
  dir.writeFile("p.txt", paramText());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(prog.path(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << prog.name << "\n" << r.out << r.err;
  EXPECT_NE(r.out.find("\n============================= ZARN ERROR! ==============================\n"
                       "Softmax layer error, invalid number of channels!\n\n"),
            std::string::npos)
      << prog.name << "\n" << r.out;
  EXPECT_EQ(countOccurrences(r.out, "Max Index"), 0u) << prog.name << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, SoftmaxRefused, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

// ---- Detection output ----

const float kHeld = 32767.0f / 32768.0f; // a probability of 1.0 held at the largest Q15 value

struct DetectionCase {
  const char *name;
  DetectionParams params;
  std::vector<PriorHead> heads;
  std::vector<int8_t> loc;  // 4 x boxes
  std::vector<int8_t> conf; // classes x boxes
  std::vector<std::string> expLines;
  std::vector<std::vector<float>> expSlots; // the first keepTopK slots
};

void PrintTo(const DetectionCase &k, std::ostream *os) { *os << k.name; }

DetectionParams detParams(int32_t numClasses, int32_t bg, int32_t codeType, float conf, float nms, int32_t topK,
                          int32_t keepTopK, int32_t varianceEncoded) {
  DetectionParams p;
  p.numClasses = numClasses;
  p.backgroundLabelId = bg;
  p.codeType = codeType;
  p.confThreshold = conf;
  p.nmsThreshold = nms;
  p.eta = 1.0f;
  p.topK = topK;
  p.keepTopK = keepTopK;
  p.varianceEncoded = varianceEncoded;
  return p;
}

PriorHead head(int32_t fw, int32_t fh, std::vector<std::pair<float, float>> sizes) {
  PriorHead h;
  h.featureW = fw;
  h.featureH = fh;
  h.imageW = 16;
  h.imageH = 16;
  h.stepX = 8;
  h.stepY = 8;
  h.offset = 0.5f;
  h.variance[0] = 0.5f;
  h.variance[1] = 0.5f;
  h.variance[2] = 0.25f;
  h.variance[3] = 0.25f;
  h.boxSizes = std::move(sizes);
  return h;
}

// Writes the detection network (quantisation style 0): data layers for the offsets (id 1) and scores (id 2),
// both with Q 0 (a value v means v / 2^0 = v) and all planes in one line (the layer reads them without gaps, as a flattened tensor), and
// the detection layer writing id 3, whose output is one line of keepTopK x 28 bytes.
void writeDetectionFiles(BenchDir &dir, const DetectionCase &k, int randInput) {
  const std::vector<float> table = priorTable(k.heads);
  DetectionParams p = k.params;
  p.priorFloats = static_cast<int32_t>(table.size());
  const int32_t boxes = static_cast<int32_t>(k.loc.size() / 4);
  const int32_t classes = p.numClasses > 0 ? p.numClasses : 1;
  const Tensor loc = tensor(1, 1, 1, 4 * boxes).s8().setQ(0);
  const Tensor conf = tensor(2, 1, 1, classes * boxes).s8().setQ(0);
  const int32_t slots = p.keepTopK > 0 ? p.keepTopK : 1;
  Network net;
  net.add(dataLayer(loc));
  net.add(dataLayer(conf));
  net.add(detectionOutputLayer(p, loc, conf, tensor(3, 1, 1, 28 * slots)));
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", ByteWriter().f32(table).bytes());
  std::vector<uint8_t> in;
  for (int8_t v : k.loc) in.push_back(static_cast<uint8_t>(v));
  for (int8_t v : k.conf) in.push_back(static_cast<uint8_t>(v));
  dir.writeFile("in.bin", in);
  dir.writeFile("p.txt", paramText(randInput));
  dir.writeFile("list.txt", configList({"p.txt"}));
}

class DetectionPrograms : public ::testing::TestWithParam<std::tuple<Program, DetectionCase>> {};

TEST_P(DetectionPrograms, PrintsAndWrites) {
  const Program &prog = std::get<0>(GetParam());
  const DetectionCase &k = std::get<1>(GetParam());
  ASSERT_NE(std::string(prog.path()), "") << prog.name << " is not built";
  BenchDir dir;
  writeDetectionFiles(dir, k, 0);
  const RunResult r = dir.run(prog.path(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << prog.name << " " << k.name << "\n" << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << prog.name << " " << k.name << "\n" << r.out;

  std::string expText = " Layer    2 :\nTarget: number label value xmin  ymin  xmax  ymax";
  for (const std::string &l : k.expLines) {
    expText += l;
  }
  expText += " #MMACs = ";
  EXPECT_EQ(countOccurrences(r.out, expText), 1u) << prog.name << " " << k.name << ": expects\n"
                                                   << expText << "\n-- in --\n" << r.out;

  // The output's one line: the detection slots as floats.
  const int32_t slots = k.params.keepTopK > 0 ? k.params.keepTopK : 1;
  bool ok = false;
  const std::vector<uint8_t> trace = dir.readFile(traceFileName("t_", 3, 28 * slots, 1), &ok);
  ASSERT_TRUE(ok) << prog.name << " " << k.name << ": no trace of the output\n" << r.out;
  ASSERT_EQ(trace.size(), static_cast<size_t>(28 * slots)) << prog.name << " " << k.name;
  for (size_t s = 0; s < k.expSlots.size(); s++) {
    for (size_t i = 0; i < 7; i++) {
      float v;
      memcpy(&v, trace.data() + 28 * s + 4 * i, 4);
      EXPECT_EQ(v, k.expSlots[s][i]) << prog.name << " " << k.name << ": slot " << s << " value " << i;
    }
  }
}

const std::vector<float> kEmpty = {-1, 0, 0, 0, 0, 0, 0};

const DetectionCase kDetectionCases[] = {
    // One prior (0, 0, 0.5, 0.5), corner offsets scaled by the prior's size; two equal scores give 0.5; the
    // second slot is empty.
    {"one_box", detParams(2, 0, 3, 0.25f, 0.45f, 10, 2, 0), {head(1, 1, {{8, 8}})}, {1, 0, 2, -2}, {0, 0},
     {"Target:  0.00  1.00  0.50  0.25  0.00  0.75  0.25\n"},
     {{0, 1, 0.5f, 0.25f, 0, 0.75f, 0.25f}, kEmpty}},
    // Two priors (0, 0, 0.5, 0.5) and (0.5, 0, 1, 0.5), three classes; each box certain of its class: the
    // probability of 1.0 is held at 32767 / 32768 and both are kept, by class.
    {"several_classes", detParams(3, 0, 1, 0.1f, 0.45f, 10, 3, 1), {head(2, 1, {{8, 8}})},
     {0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 100, 0, 0, 100},
     {"Target:  0.00  1.00  1.00  0.00  0.00  0.50  0.50\n", "Target:  1.00  2.00  1.00  0.50  0.00  1.00  0.50\n"},
     {{0, 1, kHeld, 0, 0, 0.5f, 0.5f}, {1, 2, kHeld, 0.5f, 0, 1, 0.5f}, kEmpty}},
    // Centre and size decoding, a negative topK (every candidate), no background class.
    {"centre_size_negative_top_k_no_background", detParams(2, -1, 2, 0.25f, 0.45f, -1, 2, 0),
     {head(1, 1, {{8, 8}})}, {1, -1, 0, 0}, {0, 0},
     {"Target:  0.00  0.00  0.50  0.25 -0.25  0.75  0.25\n", "Target:  1.00  1.00  0.50  0.25 -0.25  0.75  0.25\n"},
     {{0, 0, 0.5f, 0.25f, -0.25f, 0.75f, 0.25f}, {1, 1, 0.5f, 0.25f, -0.25f, 0.75f, 0.25f}}},
    // Two box sizes over one cell, overlapping by 0.25 (above the 0.2 threshold): the weaker is suppressed.
    {"suppression", detParams(2, 0, 1, 0.25f, 0.2f, 10, 2, 1), {head(1, 1, {{8, 8}, {8, 2}})},
     {0, 0, 0, 0, 0, 0, 0, 0}, {0, 100, 0, 0},
     {"Target:  0.00  1.00  1.00  0.00  0.00  0.50  0.50\n"},
     {{0, 1, kHeld, 0, 0, 0.5f, 0.5f}, kEmpty}},
};

INSTANTIATE_TEST_SUITE_P(Cases, DetectionPrograms,
                         ::testing::Combine(::testing::ValuesIn(kPrograms), ::testing::ValuesIn(kDetectionCases)),
                         [](const ::testing::TestParamInfo<std::tuple<Program, DetectionCase>> &info) {
                           return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

// Random input: random bit patterns in the prior-box table and random scores and offsets. Whatever the table
// says, the layer reads within its buffers (the sanitizer build checks that) and the run completes.
class DetectionRandomInput : public ::testing::TestWithParam<Program> {};

TEST_P(DetectionRandomInput, Completes) {
  const Program &prog = GetParam();
  ASSERT_NE(std::string(prog.path()), "") << prog.name << " is not built";
  DetectionCase k = kDetectionCases[1];
  k.heads = {head(4, 4, {{8, 8}, {4, 4}})};
  k.loc.assign(4 * 32, 0);
  k.conf.assign(3 * 32, 0);
  BenchDir dir;
  writeDetectionFiles(dir, k, 1);
  const RunResult r = dir.run(prog.path(), {"list.txt"});
  ASSERT_EQ(r.signal, 0) << prog.name << "\n" << r.out << r.err;
  EXPECT_EQ(r.exitCode, 0) << prog.name << "\n" << r.out << r.err;
  EXPECT_EQ(countOccurrences(r.out, "\nTarget: number label value xmin  ymin  xmax  ymax"), 1u) << r.out;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, DetectionRandomInput, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

} // namespace
