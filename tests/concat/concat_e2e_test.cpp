// Concatenation end to end: small networks (data layers, the concatenation, a reader in another group) run
// through orvel_bench, which must print PASSED and no mismatch, and through orvel_bench_ref, which must write
// the same output file (the factors come from the inputs' Q values alone, so the styles agree byte for byte).
// Style 0 is refused by algInit in both programs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

// One input of the concatenation: channels, height, width, element type (1 is printed as signed,
// anything else as unsigned) and Q value.
struct In {
  int32_t c, h, w, elemType, q;
};

// A network to build and the output shape expected of it; along axis 0 the output channels are the
// inputs' channels added, as 3 + 2 = 5 in the first row.
struct Row {
  const char *name;
  int32_t style, axis, images;
  std::vector<In> in;
  int32_t outC, outH, outW, outElemType;
};

std::ostream &operator<<(std::ostream &os, const Row &r) {
  os << r.name << " (style " << r.style << ", axis " << r.axis << ", " << r.images << " images, inputs";
  for (const In &s : r.in) os << " " << s.c << "x" << s.h << "x" << s.w << (s.elemType == 1 ? "s" : "u") << "q" << s.q;
  return os << ", output " << r.outC << "x" << r.outH << "x" << r.outW << (r.outElemType == 1 ? "s" : "u") << ")";
}

using Outcome = OneFrameRun;

Outcome runProgramOn(const char *program, const std::vector<uint8_t> &net, const std::vector<uint8_t> &frame) {
  return runOneFrame(program, net, frame);
}

// Each input becomes a data layer with tensor id i and a source of the concatenation, whose word 0
// holds the axis; the frame carries the inputs' valid bytes back to back in input order, each from
// its own pattern seed (1000, 1017, 1034, ...).
void build(const Row &r, std::vector<uint8_t> *netImage, std::vector<uint8_t> *frame) {
  Network net;
  net.quantStyle = r.style;
  Layer layer;
  layer.type = kConcat;
  layer.word(0, r.axis);
  for (size_t i = 0; i < r.in.size(); i++) {
    const In &s = r.in[i];
    const Tensor t = tensor(static_cast<int32_t>(i), s.c, s.h, s.w).type(s.elemType).setQ(s.q).images(r.images);
    net.add(dataLayer(t));
    layer.input(t);
    const std::vector<uint8_t> bytes = patternU8(t.validBytes(), 1000u + static_cast<uint32_t>(i) * 17u);
    frame->insert(frame->end(), bytes.begin(), bytes.end());
  }
  // Tensor id 50 is the concatenation's output, with the same image count as the inputs.
  const Tensor out = tensor(50, r.outC, r.outH, r.outW).type(r.outElemType).images(r.images);
  layer.output(out);
  net.add(layer);
  // The softmax reads that output into tensor 51 and sits in group 2, so the output is read
  // outside the concatenation's layer.
  net.add(softmaxLayer(out, tensor(51, r.outC, r.outH, r.outW).images(r.images)).group(2));
  *netImage = net.image();
}

class ConcatPrograms : public ::testing::TestWithParam<Row> {};

TEST_P(ConcatPrograms, BothProgramsWriteTheSameRequantisedOutput) {
  const Row &r = GetParam();
  // An empty path stands for a program that was not built.
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  std::vector<uint8_t> net, frame;
  build(r, &net, &frame);

  const Outcome accel = runProgramOn(orvelBenchPath(), net, frame);
  // A signal makes the remaining checks meaningless, so it is asserted first, with both output
  // streams printed.
  ASSERT_EQ(accel.run.signal, 0) << r << "\n" << accel.run.out << accel.run.err;
  EXPECT_EQ(accel.run.exitCode, 0) << r << "\n" << accel.run.out;
  // The layer's PASSED line must appear exactly once.
  EXPECT_EQ(countOccurrences(accel.run.out, "ZARN_ConcatLayer, PASSED "), 1u) << r << "\n" << accel.run.out;
  EXPECT_EQ(countOccurrences(accel.run.out, "FAILED"), 0u) << r << "\n" << accel.run.out;
  EXPECT_EQ(countOccurrences(accel.run.out, "Failing at"), 0u) << r << "\n" << accel.run.out;
  ASSERT_TRUE(accel.written) << r << ": no output file\n" << accel.run.out;
  // One byte per output element over all images: 1 x 5 x 8 x 9 = 360 for the first row.
  EXPECT_EQ(accel.out.size(), static_cast<size_t>(r.images) * r.outC * r.outH * r.outW) << r; // every image

  const Outcome ref = runProgramOn(orvelBenchRefPath(), net, frame);
  ASSERT_EQ(ref.run.signal, 0) << r << "\n" << ref.run.out << ref.run.err;
  EXPECT_EQ(countOccurrences(ref.run.out, "ZARN_ConcatLayer, PASSED "), 1u) << r << "\n" << ref.run.out;
  // The reference run is checked for a clean signal and one PASSED line, then its file is compared
  // whole with the accelerated program's.
  EXPECT_EQ(ref.out, accel.out) << r << ": the two programs wrote other bytes";
}

// The flat row joins along axis 1, so widths 40 and 24 give 64; the others join channels.
const Row kRows[] = {
    {"two unsigned inputs style 1", 1, 0, 1, {{3, 8, 9, 0, 40}, {2, 8, 9, 0, 80}}, 5, 8, 9, 0},
    {"mixed signedness style 10", 10, 0, 1, {{2, 33, 35, 0, 6}, {1, 33, 35, 1, 4}, {3, 33, 35, 0, 5}}, 6, 33, 35, 1},
    {"four inputs two images", 1, 0, 2,
     {{1, 5, 6, 1, 30}, {2, 5, 6, 0, 60}, {1, 5, 6, 1, 45}, {2, 5, 6, 0, 90}}, 6, 5, 6, 1},
    {"flat vectors", 1, 1, 1, {{1, 1, 40, 0, 16}, {1, 1, 24, 1, 8}}, 1, 1, 64, 1},
};

// Characters other than letters and digits become underscores in test names, so "style 1" becomes
// "style_1".
INSTANTIATE_TEST_SUITE_P(Rows, ConcatPrograms, ::testing::ValuesIn(kRows), [](const auto &info) {
  std::string n = info.param.name;
  for (char &ch : n)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  return n;
});

// Style 0 would leave the output unwritten while the run looks clean: both programs refuse it in algInit.
TEST(ConcatRefusal, Style0IsRefusedByBothPrograms) {
  const Row r{"style 0", 0, 0, 1, {{1, 4, 4, 0, 3}, {1, 4, 4, 0, 3}}, 2, 4, 4, 0};
  std::vector<uint8_t> net, frame;
  build(r, &net, &frame);
  // Both programs run the same style-0 network and must each print the refusal message and an
  // error, with no PASSED line.
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    const Outcome o = runProgramOn(program, net, frame);
    ASSERT_EQ(o.run.signal, 0) << program << "\n" << o.run.out << o.run.err;
    EXPECT_NE(countOccurrences(o.run.out, "concatenation needs quantisation style 1 or 10"), 0u) << program << "\n"
                                                                                                   << o.run.out;
    EXPECT_NE(countOccurrences(o.run.out, "ZARN ERROR!"), 0u) << program << "\n" << o.run.out;
    EXPECT_EQ(countOccurrences(o.run.out, "ZARN_ConcatLayer, PASSED"), 0u) << program << "\n" << o.run.out;
  }
}

}  // namespace
