// Arg-max through both programs: each row is a data layer feeding one arg-max layer. orvel_bench must print
// PASSED (its comparison covers every image) and both programs must write the indexes a plain scan written
// here finds, in every quantisation style and for every image (rows of two images cut the output into its
// images with a slice); refused layers must print their message and run nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

enum Fill { kPattern, kTies, kAllMin };

struct ArgMaxRow {
  const char *name;
  int c, h, w;
  int images;
  int inSigned;
  Fill fill;
  int style;
};

std::ostream &operator<<(std::ostream &os, const ArgMaxRow &r) {
  return os << r.name << " (" << r.images << " x " << r.c << " x " << r.h << " x " << r.w << ", "
            << (r.inSigned ? "signed" : "unsigned") << ", style " << r.style << ")";
}

std::vector<uint8_t> makeInput(const ArgMaxRow &r) {
  std::vector<uint8_t> in = patternU8(static_cast<size_t>(r.images) * r.c * r.h * r.w, 31u + static_cast<uint32_t>(r.w));
  for (size_t i = 0; i < in.size(); i++) {
    if (r.fill == kAllMin) {
      in[i] = r.inSigned ? 0x80 : 0x00;
    } else if (r.fill == kTies) {
      // Few distinct values: many pixels hold their maximum in several channels.
      in[i] = static_cast<uint8_t>((r.inSigned ? 0x7D : 0xFD) + in[i] % 3);
    }
  }
  return in;
}

// Image n's indexes by the layer's rule: channels upwards, at least the best so far wins.
std::vector<uint8_t> plainIndexes(const ArgMaxRow &r, const std::vector<uint8_t> &in, int n) {
  std::vector<uint8_t> out;
  for (int i = 0; i < r.h * r.w; i++) {
    int best = r.inSigned ? -128 : 0, index = 0;
    for (int c = 0; c < r.c; c++) {
      const uint8_t b = in[(static_cast<size_t>(n) * r.c + c) * r.h * r.w + i];
      const int v = r.inSigned ? static_cast<int8_t>(b) : b;
      if (v >= best) {
        best = v;
        index = c;
      }
    }
    out.push_back(static_cast<uint8_t>(index));
  }
  return out;
}

Network makeNet(const ArgMaxRow &r, int numChannelsWord, int outW, int outH) {
  Network net;
  net.quantStyle = r.style;
  Tensor in = tensor(0, r.c, r.h, r.w).images(r.images).type(r.inSigned);
  net.add(dataLayer(in));
  Tensor out = tensor(1, 1, outH, outW).images(r.images);
  Layer am;
  am.type = kArgMax;
  am.input(in).output(out).word(0, numChannelsWord);
  net.add(am);
  // A reader of the output in another group makes it an output buffer of the run, written to the output file.
  if (r.images > 1) {
    addImageSplit(net, out, 2);
  } else {
    net.add(softmaxLayer(out, tensor(2, 1, outH, outW)).group(2));
  }
  return net;
}

RunResult runIn(BenchDir &dir, const Network &net, const std::vector<uint8_t> &input, const char *program) {
  return runOneFrameIn(dir, program, net.image(), input);
}

std::string firstDifference(const ArgMaxRow &r, const std::vector<uint8_t> &got, const std::vector<uint8_t> &want) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i] != want[i]) {
      const size_t plane = static_cast<size_t>(r.w) * r.h;
      return "image " + std::to_string(i / plane) + " line " + std::to_string((i % plane) / r.w) + " column " +
             std::to_string(i % r.w) + ": got " +
             std::to_string(got[i]) + ", want " + std::to_string(want[i]);
    }
  }
  return "";
}

class ArgMaxPrograms : public ::testing::TestWithParam<ArgMaxRow> {};

TEST_P(ArgMaxPrograms, BothProgramsWriteThePlainIndexes) {
  const ArgMaxRow &r = GetParam();
  const std::vector<uint8_t> input = makeInput(r);
  const Network net = makeNet(r, r.c, r.w, r.h);
  // The output file holds every image's indexes, one image after another.
  std::vector<uint8_t> want;
  for (int n = 0; n < r.images; n++) {
    const std::vector<uint8_t> image = plainIndexes(r, input, n);
    want.insert(want.end(), image.begin(), image.end());
  }

  BenchDir dir;
  const RunResult accel = runIn(dir, net, input, orvelBenchPath());
  EXPECT_EQ(accel.exitCode, 0) << r << "\n" << accel.out;
  EXPECT_EQ(countOccurrences(accel.out, "ZARN_ArgMaxLayer,      PASSED "), 1u) << r << "\n" << accel.out;
  EXPECT_EQ(countOccurrences(accel.out, "FAILED"), 0u) << r << "\n" << accel.out;
  bool ok = false;
  EXPECT_EQ(firstDifference(r, dir.readFile("out.bin", &ok), want), "") << r;
  EXPECT_TRUE(ok) << r;

  BenchDir refDir;
  const RunResult ref = runIn(refDir, net, input, orvelBenchRefPath());
  EXPECT_EQ(ref.exitCode, 0) << r << "\n" << ref.out;
  EXPECT_EQ(countOccurrences(ref.out, "ZARN_ArgMaxLayer,      PASSED "), 1u) << r << "\n" << ref.out;
  EXPECT_EQ(firstDifference(r, refDir.readFile("out.bin", &ok), want), "") << r;
  EXPECT_TRUE(ok) << r;
}

const ArgMaxRow kRows[] = {
    // name, c, h, w, images, signed, fill, style
    {"one channel", 1, 40, 40, 1, 0, kPattern, 0},
    {"three channels narrow and short", 3, 9, 20, 1, 1, kPattern, 0},
    {"fourteen channels", 14, 70, 45, 1, 0, kPattern, 0},
    {"fourteen channels signed", 14, 33, 64, 1, 1, kPattern, 0},
    {"fifteen channels", 15, 40, 36, 1, 1, kPattern, 0},
    {"fifteen channels unsigned two images", 15, 20, 33, 2, 0, kPattern, 0},
    {"ties go to the later channel", 6, 32, 32, 1, 0, kTies, 0},
    {"ties signed", 6, 17, 50, 1, 1, kTies, 0},
    {"all minimum signed", 4, 8, 8, 1, 1, kAllMin, 0},
    {"all minimum unsigned", 4, 8, 40, 1, 0, kAllMin, 0},
    {"two images", 3, 35, 31, 2, 1, kPattern, 0},
    {"one pixel", 2, 1, 1, 1, 0, kPattern, 0},
    {"tall and narrow", 15, 100, 3, 1, 1, kPattern, 0},
    {"two images style 1", 5, 18, 21, 2, 0, kPattern, 1},
    {"two images style 10 signed ties", 4, 16, 19, 2, 1, kTies, 10},
    {"style 10", 7, 12, 40, 1, 1, kPattern, 10},
};

INSTANTIATE_TEST_SUITE_P(Rows, ArgMaxPrograms, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ArgMaxRow> &info) {
                           std::string n = info.param.name;
                           for (char &ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Layers algInit refuses: the message, no verdict.
struct RefusalRow {
  const char *name;
  int c;            // input channels
  int numChannels;  // the layer's word
  int outW, outH;   // output size (the input is 8 x 8)
  const char *message;
};

class ArgMaxRefusals : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(ArgMaxRefusals, AlgInitRefusesTheLayer) {
  const RefusalRow &q = GetParam();
  const ArgMaxRow r{q.name, q.c, 8, 8, 1, 0, kPattern, 0};
  const Network net = makeNet(r, q.numChannels, q.outW, q.outH);
  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    BenchDir dir;
    const RunResult run = runIn(dir, net, makeInput(r), program);
    EXPECT_EQ(countOccurrences(run.out, q.message), 1u) << q.name << " " << program << "\n" << run.out;
    EXPECT_EQ(countOccurrences(run.out, "algInit returned with error -1070!"), 1u) << q.name << " " << program;
    EXPECT_EQ(countOccurrences(run.out, "ZARN_ArgMaxLayer,"), 0u) << q.name << " " << program << "\n" << run.out;
  }
}

const RefusalRow kRefusals[] = {
    {"three channels of four", 4, 3, 8, 8, "Argmax layer error, invalid number of channels!"},
    {"sixteen channels", 16, 16, 8, 8, "Argmax layer error, invalid number of channels!"},
    {"twenty channels", 20, 20, 8, 8, "Argmax layer error, invalid number of channels!"},
    {"output narrower than the input", 2, 2, 7, 8, "does not hold one index per input pixel"},
    {"output shorter than the input", 2, 2, 8, 5, "does not hold one index per input pixel"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ArgMaxRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalRow> &info) {
                           std::string n = info.param.name;
                           for (char &ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
