// Concatenation end to end: small networks (data layers, the concatenation, a slice handing each image of its
// output to another group) run through orvel_bench, which must print PASSED and no mismatch, and through
// orvel_bench_ref; both output files, every image of them, are checked against the plain requantisation (the
// factors come from the inputs' Q values alone, so the styles agree byte for byte). A data layer may write more
// channels than the input record reads: image n then starts n of the producer's images in. Style 0 is refused
// by algInit in both programs.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "concat_plain_model.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

struct In {
  int32_t c, h, w, elemType, q;
  int32_t producerC = 0;  // channels the data layer writes (0: c)
};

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

// The network of a row and its frame (each data layer's images, one data layer after the other); with `want`,
// the plain result: every image of the output's valid elements, channel, line and column in order.
void build(const Row &r, std::vector<uint8_t> *netImage, std::vector<uint8_t> *frame,
           std::vector<uint8_t> *want = nullptr) {
  Network net;
  net.quantStyle = r.style;
  Layer layer;
  layer.type = kConcat;
  layer.word(0, r.axis);
  std::vector<std::vector<uint8_t>> inputs;
  for (size_t i = 0; i < r.in.size(); i++) {
    const In &s = r.in[i];
    const int32_t id = static_cast<int32_t>(i);
    const Tensor produced =
        tensor(id, s.producerC > 0 ? s.producerC : s.c, s.h, s.w).type(s.elemType).setQ(s.q).images(r.images);
    net.add(dataLayer(produced));
    layer.input(tensor(id, s.c, s.h, s.w).type(s.elemType).setQ(s.q).images(r.images));
    inputs.push_back(patternU8(produced.validBytes(), 1000u + static_cast<uint32_t>(i) * 17u));
    frame->insert(frame->end(), inputs.back().begin(), inputs.back().end());
  }
  const Tensor out = tensor(50, r.outC, r.outH, r.outW).type(r.outElemType).images(r.images);
  layer.output(out);
  net.add(layer);
  // The output goes to the caller image by image: a slice of group 1 cuts it, group 2 reads each image.
  std::vector<Tensor> images;
  for (int32_t n = 0; n < r.images; n++) images.push_back(tensor(60 + n, r.outC, r.outH, r.outW).type(r.outElemType));
  net.add(sliceLayer(out, images));
  for (int32_t n = 0; n < r.images; n++) {
    net.add(sliceLayer(images[n], {tensor(70 + n, r.outC, r.outH, r.outW)}).group(2));
  }
  *netImage = net.image();
  if (want == nullptr) return;

  const int32_t outSigned = r.outElemType == 1;
  const PlainScale p = r.style == 10 ? plainPow2Scale(r.in, outSigned) : plainScale(r.in, outSigned);
  const size_t image = static_cast<size_t>(r.outC) * r.outH * r.outW;
  want->assign(image * r.images, 0);
  for (int32_t n = 0; n < r.images; n++) {
    size_t at = n * image;  // channel concatenation: the input's first output channel; flat: its run position
    for (size_t i = 0; i < r.in.size(); i++) {
      const In &s = r.in[i];
      const size_t plane = static_cast<size_t>(s.h) * s.w;
      const uint8_t *src = inputs[i].data() + static_cast<size_t>(n) * (s.producerC > 0 ? s.producerC : s.c) * plane;
      for (size_t e = 0; e < s.c * plane; e++) {
        (*want)[at + e] = plainRequant(src[e], s.elemType == 1, p.factor[i], p.shifts[i], r.outElemType == 1);
      }
      at += s.c * plane;
    }
  }
}

class ConcatPrograms : public ::testing::TestWithParam<Row> {};

TEST_P(ConcatPrograms, BothProgramsWriteTheSameRequantisedOutput) {
  const Row &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  std::vector<uint8_t> net, frame, want;
  build(r, &net, &frame, &want);

  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    const Outcome o = runProgramOn(program, net, frame);
    ASSERT_EQ(o.run.signal, 0) << r << ", " << program << "\n" << o.run.out << o.run.err;
    EXPECT_EQ(o.run.exitCode, 0) << r << ", " << program << "\n" << o.run.out;
    EXPECT_EQ(countOccurrences(o.run.out, "ZARN_ConcatLayer, PASSED "), 1u) << r << ", " << program << "\n"
                                                                              << o.run.out;
    EXPECT_EQ(countOccurrences(o.run.out, "FAILED"), 0u) << r << ", " << program << "\n" << o.run.out;
    EXPECT_EQ(countOccurrences(o.run.out, "Failing at"), 0u) << r << ", " << program << "\n" << o.run.out;
    ASSERT_TRUE(o.written) << r << ", " << program << ": no output file\n" << o.run.out;
    EXPECT_EQ(firstTensorDifference(o.out, want, r.outC, r.outH, r.outW), "") << r << ", " << program;
  }
}

const Row kRows[] = {
    {"two unsigned inputs style 1", 1, 0, 1, {{3, 8, 9, 0, 40}, {2, 8, 9, 0, 80}}, 5, 8, 9, 0},
    {"mixed signedness style 10", 10, 0, 1, {{2, 33, 35, 0, 6}, {1, 33, 35, 1, 4}, {3, 33, 35, 0, 5}}, 6, 33, 35, 1},
    {"four inputs two images", 1, 0, 2,
     {{1, 5, 6, 1, 30}, {2, 5, 6, 0, 60}, {1, 5, 6, 1, 45}, {2, 5, 6, 0, 90}}, 6, 5, 6, 1},
    {"flat vectors", 1, 1, 1, {{1, 1, 40, 0, 16}, {1, 1, 24, 1, 8}}, 1, 1, 64, 1},
    {"two images of wider producers style 1", 1, 0, 2, {{2, 5, 7, 0, 40, 3}, {1, 5, 7, 1, 20, 4}}, 3, 5, 7, 0},
    {"two images of a wider producer style 10", 10, 0, 2, {{1, 6, 9, 1, 6, 2}, {2, 6, 9, 0, 5}}, 4, 6, 9, 1},
    {"flat into several lines style 10", 10, 1, 1, {{2, 3, 5, 0, 6}, {1, 4, 9, 1, 7}}, 1, 6, 11, 0},
    {"flat into channels of lines two images of a wider producer", 1, 1, 2, {{1, 2, 6, 0, 12, 3}, {2, 2, 5, 1, 8}},
     2, 4, 4, 1},
};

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
