// Two batch items through a layer that computes: a group input of two images from the caller runs through a
// convolution, and a slice hands each image of the result to another group. Both images are checked against
// a plain loop, so a channel pitch that spans both images shows as wrong values in the second image.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

using namespace zarn_ts;

namespace {

struct TwoImageCase {
  const char *name;
  int32_t inC, outC, h, w;
  int32_t k;        // square kernel, padding k / 2
  int32_t kernelType; // 0 sparse, 1 dense
  bool refBuild;    // orvel_bench_ref instead of orvel_bench
  bool convOutToCaller; // another group reads the convolution's output too: it lies in the caller's buffer
};

std::ostream &operator<<(std::ostream &os, const TwoImageCase &c) {
  return os << c.name << " (in " << c.inC << ", out " << c.outC << ", " << c.h << "x" << c.w << ", kernel " << c.k
            << (c.kernelType ? " dense" : " sparse") << (c.refBuild ? ", orvel_bench_ref" : ", orvel_bench")
            << (c.convOutToCaller ? ", output in the caller's buffer" : "") << ")";
}

class TwoImages : public ::testing::TestWithParam<TwoImageCase> {};

TEST_P(TwoImages, EachImageOfTheConvolutionReachesTheCaller) {
  const TwoImageCase &tc = GetParam();
  const int32_t images = 2;
  const int32_t pad = tc.k / 2;
  const std::vector<uint8_t> input = patternU8(static_cast<size_t>(images) * tc.inC * tc.h * tc.w, 97);
  const std::vector<int8_t> weights =
      patternS8(static_cast<size_t>(tc.outC) * tc.inC * tc.k * tc.k, 98, -4, 4);

  // Style 0, weights Q 1, input and output Q 0: each output is (sum + 1) >> 1, held within 0..255 (ReLU).
  std::vector<uint8_t> expected(static_cast<size_t>(images) * tc.outC * tc.h * tc.w);
  for (int32_t n = 0; n < images; n++) {
    for (int32_t o = 0; o < tc.outC; o++) {
      for (int32_t y = 0; y < tc.h; y++) {
        for (int32_t x = 0; x < tc.w; x++) {
          int64_t s = 0;
          for (int32_t c = 0; c < tc.inC; c++) {
            for (int32_t ky = 0; ky < tc.k; ky++) {
              for (int32_t kx = 0; kx < tc.k; kx++) {
                const int32_t iy = y + ky - pad, ix = x + kx - pad;
                if (iy < 0 || iy >= tc.h || ix < 0 || ix >= tc.w) continue;
                s += int64_t{input[((static_cast<size_t>(n) * tc.inC + c) * tc.h + iy) * tc.w + ix]} *
                     weights[((static_cast<size_t>(o) * tc.inC + c) * tc.k + ky) * tc.k + kx];
              }
            }
          }
          const int64_t v = (s + 1) >> 1;
          expected[((static_cast<size_t>(n) * tc.outC + o) * tc.h + y) * tc.w + x] =
              static_cast<uint8_t>(std::min<int64_t>(255, std::max<int64_t>(0, v)));
        }
      }
    }
  }

  Network net;
  net.add(dataLayer(tensor(0, tc.inC, tc.h, tc.w).images(images)));
  ConvParams cp;
  cp.inC = tc.inC;
  cp.outC = tc.outC;
  cp.kW = cp.kH = tc.k;
  cp.padW = cp.padH = pad;
  cp.kernelType = tc.kernelType;
  cp.enableRelu = 1;
  cp.enableBias = 0;
  cp.weightsQ = 1;
  net.add(convLayer(cp, tensor(0, tc.inC, tc.h, tc.w).images(images), tensor(1, tc.outC, tc.h, tc.w).images(images)));
  // The slice cuts the two images apart: output 1 starts one image (C channel pitches) into the buffer.
  net.add(sliceLayer(tensor(1, tc.outC, tc.h, tc.w).images(images),
                     {tensor(2, tc.outC, tc.h, tc.w), tensor(3, tc.outC, tc.h, tc.w)}));
  net.add(sliceLayer(tensor(2, tc.outC, tc.h, tc.w), {tensor(12, tc.outC, tc.h, tc.w)}).group(2));
  net.add(sliceLayer(tensor(3, tc.outC, tc.h, tc.w), {tensor(13, tc.outC, tc.h, tc.w)}).group(2));
  if (tc.convOutToCaller) {
    net.add(sliceLayer(tensor(1, tc.outC, tc.h, tc.w).images(images), {tensor(11, tc.outC, tc.h, tc.w)}).group(2));
  }

  BenchDir dir;
  dir.writeFile("net.bin", net.image());
  dir.writeFile("w.bin", ByteWriter().s8(weights).bytes());
  dir.writeFile("in.bin", input);
  dir.writeFile("p.txt", ParamFile()
                             .set("netBinFile", "net.bin")
                             .set("paramsBinFile", "w.bin")
                             .set("inData", "in.bin")
                             .set("outData", "out.bin")
                             .set("traceDumpBaseName", "t_")
                             .set("numFrames", 1)
                             .set("layersGroupId", 1)
                             .set("runFullNet", 0)
                             .text());
  dir.writeFile("list.txt", configList({"p.txt"}));
  const RunResult r = dir.run(tc.refBuild ? orvelBenchRefPath() : orvelBenchPath(), {"list.txt"});
  ASSERT_EQ(r.exitCode, 0) << tc << "\n" << r.out << r.err;
  EXPECT_EQ(countOccurrences(r.out, "PASSED"), 1u) << tc << "\n" << r.out;
  EXPECT_EQ(countOccurrences(r.out, "FAILED"), 0u) << tc << "\n" << r.out;
  EXPECT_EQ(r.out.find("ZARN ERROR"), std::string::npos) << tc << "\n" << r.out;

  // The output file: both images of the convolution when the caller holds its output, then each image as
  // the slice hands it over.
  const size_t plane = static_cast<size_t>(tc.h) * tc.w;
  const size_t imageBytes = plane * tc.outC;
  std::vector<uint8_t> fileBytes;
  if (tc.convOutToCaller) {
    fileBytes = expected;
  }
  fileBytes.insert(fileBytes.end(), expected.begin(), expected.end());
  bool ok = false;
  const std::vector<uint8_t> out = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << tc << "\n" << r.out;
  ASSERT_EQ(out.size(), fileBytes.size()) << tc;
  const size_t skip = fileBytes.size() - expected.size();
  for (size_t i = 0; i < fileBytes.size(); i++) {
    const size_t at = i < skip ? i : i - skip; // position within the two images
    ASSERT_EQ(out[i], fileBytes[i]) << tc << ": file byte " << i << ", image " << at / imageBytes
                                    << ", channel " << (at / plane) % tc.outC << ", line " << (at % plane) / tc.w
                                    << ", column " << at % tc.w;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoImages,
                         ::testing::Values(TwoImageCase{"dense 3x3", 3, 4, 5, 6, 3, 1, false, false},
                                           TwoImageCase{"dense 3x3", 3, 4, 5, 6, 3, 1, true, false},
                                           TwoImageCase{"sparse 3x3", 2, 3, 9, 11, 3, 0, false, false},
                                           TwoImageCase{"dense 1x1 wide", 2, 2, 3, 37, 1, 1, false, false},
                                           TwoImageCase{"dense 3x3", 3, 4, 5, 6, 3, 1, false, true},
                                           TwoImageCase{"dense 3x3", 3, 4, 5, 6, 3, 1, true, true}),
                         [](const ::testing::TestParamInfo<TwoImageCase> &info) {
                           return "case" + std::to_string(info.index);
                         });

} // namespace
