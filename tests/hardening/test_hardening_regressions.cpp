// Regression rows of bad input: each row spoils a small valid set-up in one way, runs both programs on it and
// checks that the run fails cleanly: the expected message, the expected exit status, no signal and no
// sanitizer report (under the sanitizer build a leak alone ends the program with status 23). The same list
// then runs the untouched set-up, which must still run cleanly.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hardening_bases.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_hardening;

struct Poke {
  size_t offset;
  int32_t value;
};

// Exit status once the list has run and a test of it failed.
constexpr int kNotRun = 2;

struct BadInputCase {
  const char *name;
  BaseSetup (*base)();
  std::vector<Poke> pokes;        // network words written over the set-up's image
  std::vector<std::string> lines; // extra parameter-file lines
  const char *expected;           // text both programs print
  int exitCode;                   // 2: the list goes on after the failed test (0 when nothing fails); 255: the
                                  // process ends
  const char *notExpected;        // text neither program may print (the spoiled layer must not run), or null
};

void PrintTo(const BadInputCase &k, std::ostream *os) { *os << k.name; }

size_t inDim(size_t layer, size_t k, size_t d) { return off::inData(layer, k) + off::kDim + 4 * d; }
size_t outDim(size_t layer, size_t k, size_t d) { return off::outData(layer, k) + off::kDim + 4 * d; }

const char *const kSanitizerReports[] = {"AddressSanitizer", "LeakSanitizer", "runtime error",
                                         "UndefinedBehaviorSanitizer"};

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, FailsCleanly) {
  const BadInputCase &k = GetParam();
  const BaseSetup b = k.base();
  std::vector<uint8_t> net = b.net.image();
  for (const Poke &p : k.pokes) {
    putWord(net, p.offset, p.value);
  }
  ParamFile params = baseParams(b);
  for (const std::string &line : k.lines) {
    params.raw(line);
  }
  // The spoiled test, then the set-up as it stands: a failed test leaves nothing behind that the next one sees.
  BenchDir dir;
  dir.writeFile("net.bin", net);
  dir.writeFile("w.bin", b.weights);
  dir.writeFile("in.bin", b.input);
  dir.writeFile("p.txt", params.text());
  dir.writeFile("good_net.bin", b.net.image());
  dir.writeFile("good_w.bin", b.weights);
  dir.writeFile("good_in.bin", b.input);
  dir.writeFile("good.txt", baseParams(b, "good_").text());
  dir.writeFile("list.txt", configList({"p.txt", "good.txt"}));
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "program not built";
    const RunResult r = dir.run(program, {"list.txt"});
    const std::string where = std::string(k.name) + " (" + b.name + ") in " + program;
    ASSERT_EQ(r.signal, 0) << where << "\n" << r.out << r.err;
    EXPECT_EQ(r.exitCode, k.exitCode) << where << "\n" << r.out << r.err;
    for (const char *report : kSanitizerReports) {
      EXPECT_EQ(r.err.find(report), std::string::npos) << where << "\n" << r.err;
    }
    EXPECT_NE(r.out.find(k.expected), std::string::npos) << where << ": expects\n" << k.expected << "\n-- in --\n"
                                                        << r.out;
    const size_t goodAt = r.out.find("\nProcessing config file good.txt !\n");
    const std::string bad = r.out.substr(0, goodAt);
    if (k.notExpected != nullptr) {
      EXPECT_EQ(bad.find(k.notExpected), std::string::npos) << where << "\n" << r.out;
    }
    if (k.exitCode != 255) {
      ASSERT_NE(goodAt, std::string::npos) << where << ": the test after the spoiled one did not run\n" << r.out;
      const std::string good = r.out.substr(goodAt);
      EXPECT_NE(good.find(b.runMark), std::string::npos) << where << ": the test after the spoiled one expects\n"
                                                          << b.runMark << "\n-- in --\n" << good;
      EXPECT_EQ(good.find("ZARN ERROR"), std::string::npos) << where << "\n" << good;
    }
  }
}

const BadInputCase kCases[] = {
    // A layer whose input record is larger than the tensor its producer writes would read past the producer's
    // buffer: refused in algInit, after the layer's own check.
    {"softmax_input_wider_than_producer", softmax, {{inDim(1, 0, 3), 8000}, {outDim(1, 0, 3), 8000}}, {},
     "ZARN algInit: layer 1, input 0 (data id 1) of 1 x 1 x 1 x 8000 (N x C x H x W) is larger than the "
     "1 x 1 x 1 x 8 its producer writes\n",
     kNotRun, "Max Index"},
    {"conv_input_higher_than_producer", convDense, {{inDim(1, 0, 2), 33}, {outDim(1, 0, 2), 33}}, {},
     "ZARN algInit: layer 1, input 0 (data id 0) of 1 x 3 x 33 x 8 (N x C x H x W) is larger than the "
     "1 x 3 x 8 x 8 its producer writes\n",
     kNotRun, "ZARN_ConvolutionLayer, PASSED"},
    {"conv_more_images_than_producer", convDense, {{inDim(1, 0, 0), 17}, {outDim(1, 0, 0), 17}}, {},
     "ZARN algInit: layer 1, input 0 (data id 0) of 17 x 3 x 8 x 8 (N x C x H x W) is larger than the "
     "1 x 3 x 8 x 8 its producer writes\n",
     kNotRun, "ZARN_ConvolutionLayer, PASSED"},
    {"depthwise_input_wider_than_producer", convDepthwise, {{inDim(1, 0, 3), 24}, {outDim(1, 0, 3), 24}}, {},
     "ZARN algInit: layer 1, input 0 (data id 0) of 1 x 4 x 8 x 24 (N x C x H x W) is larger than the "
     "1 x 4 x 8 x 8 its producer writes\n",
     kNotRun, "ZARN_ConvolutionLayer, PASSED"},
    {"softmax_reads_slice_output_wider_than_slice", sliceSoftmax, {{inDim(2, 0, 3), 64}, {outDim(2, 0, 3), 64}}, {},
     "ZARN algInit: layer 2, input 0 (data id 3) of 1 x 1 x 1 x 64 (N x C x H x W) is larger than the "
     "1 x 1 x 1 x 4 its producer writes\n",
     kNotRun, "Max Index"},
    // Detection output reads its inputs as flat runs: at most as many elements as the producer writes.
    {"detection_offsets_beyond_producer", detectionOutput, {{inDim(2, 0, 3), 800}}, {},
     "ZARN algInit: layer 2, input 0 (data id 1) of 1 x 1 x 1 x 800 (N x C x H x W) is larger than the "
     "1 x 1 x 1 x 8 its producer writes\n",
     kNotRun, "Target:"},
    // A slice output keeps its input's lines, so it can be no wider than the input.
    {"slice_output_wider_than_input",
     sliceSoftmax,
     {{outDim(1, 1, 3), 64}, {inDim(2, 0, 3), 64}, {outDim(2, 0, 3), 64}},
     {},
     "ZARN algInit: slice layer 1 output 1 (data id 3) of 1 x 64 (H x W) is larger than the 1 x 4 of input data "
     "id 1\n",
     kNotRun, "Max Index"},
    // Two outputs writing one data id: the buffer placed for the later one would receive the earlier layer's
    // larger tensor.
    {"two_convolutions_write_one_id", convChain, {{off::outData(2, 0) + off::kDataId, 1}}, {},
     "ZARN: layer 1, output 0: data id 1 is also written by layer 2, output 0\n", kNotRun, "PASSED"},
    // A layer that declares no output still has output 0 placed, over the id of an earlier layer's output.
    {"layer_without_outputs_places_an_earlier_id",
     convChain,
     {{off::layer(2) + off::kNumOutBufs, 0}, {off::outData(2, 0) + off::kDataId, 1}},
     {},
     "ZARN: layer 1, output 0: data id 1 is also written by layer 2, output 0\n",
     kNotRun,
     "PASSED"},
    // A layer of the group writing the id of a data layer's output.
    {"softmax_writes_the_data_layer_id", softmax, {{off::outData(1, 0) + off::kDataId, 1}}, {},
     "ZARN: layer 1, output 0: data id 1 is also written by layer 0, output 0\n", kNotRun, "Max Index"},
    // Found by fuzzing: a weights element size that no layer of the network reads is accepted, and its bit
    // count (eight times the size) must not overflow; the network runs.
    // Found by fuzzing: a layer that declares no input or no output buffer is not run (its process would
    // meet a null buffer).
    {"convolution_without_inputs_is_skipped", convDense, {{off::layer(1) + off::kNumInBufs, 0}}, {},
     " layer 1 (type 1) declares no input buffer: skipped\n", kNotRun, "ZARN_ConvolutionLayer, PASSED"},
    {"convolution_without_outputs_is_skipped", convDense, {{off::layer(1) + off::kNumOutBufs, 0}}, {},
     " layer 1 (type 1) declares no output buffer: skipped\n", kNotRun, "ZARN_ConvolutionLayer, PASSED"},
    {"unread_weights_element_size_runs", softmax, {{off::kWeightsElemSize, 285212672}}, {}, "Max Index", 0,
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rows, BadInput, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<BadInputCase> &info) { return std::string(info.param.name); });

} // namespace
