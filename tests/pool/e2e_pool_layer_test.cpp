// End-to-end rows of the pooling layer: each row is a small network (a data layer feeding one pooling layer,
// whose output another group reads) run through orvel_bench, which must print the layer's PASSED verdict and
// no mismatch line; orvel_bench_ref runs every row too. In quantisation style 0 the output file is also
// checked against a plain loop written here, and orvel_bench_ref must write the same bytes; in the dynamic
// styles a maximum must report the range 0..255.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

struct PoolRow {
  const char *name;
  int type;  // 0 maximum, 1 average
  int kW, kH, sW, sH, padW, padH;  // kW = kH = 0: global
  int C, H, W;
  int isSigned;
  int style;       // 0, 1 or 10
  int images;      // N
  int calibrated;  // dynamic styles: 1 a range worked out here, 0 the range 0..0 of an uncalibrated network
};

bool isGlobal(const PoolRow &r) { return r.kW == 0 && r.kH == 0; }
int outW(const PoolRow &r) { return isGlobal(r) ? r.C : (r.W + r.sW - 1) / r.sW; }
int outH(const PoolRow &r) { return isGlobal(r) ? 1 : (r.H + r.sH - 1) / r.sH; }
int outC(const PoolRow &r) { return isGlobal(r) ? 1 : r.C; }

std::ostream &operator<<(std::ostream &os, const PoolRow &r) {
  os << r.name << " (" << (r.type ? "average" : "maximum") << ", ";
  if (isGlobal(r)) {
    os << "global";
  } else {
    os << "kernel " << r.kW << "x" << r.kH << ", stride " << r.sW << "," << r.sH << ", pad " << r.padW << ","
       << r.padH;
  }
  return os << ", in " << r.images << "x" << r.C << "x" << r.H << "x" << r.W << ", "
            << (r.isSigned ? "signed" : "unsigned") << ", style " << r.style << ", "
            << (r.calibrated ? "calibrated" : "uncalibrated") << ")";
}

int pix(uint8_t b, bool isSigned) { return isSigned ? static_cast<int8_t>(b) : b; }

// Style-0 result of one image, as the layer defines it: windows from the padded origin (the border reads as
// 0), averages scaled by 4096 / area and rounded by 12 bits.
std::vector<uint8_t> expectedStyle0(const PoolRow &r, const std::vector<uint8_t> &in) {
  const bool s = r.isSigned != 0;
  auto at = [&](int c, int y, int x) -> int {
    if (y < 0 || y >= r.H || x < 0 || x >= r.W) return 0;
    return pix(in[(static_cast<size_t>(c) * r.H + y) * r.W + x], s);
  };
  auto finish = [&](int64_t sum, int area, int m) -> uint8_t {
    if (r.type == 0) return static_cast<uint8_t>(m);
    int64_t v = (sum * (4096 / area) + 2048) >> 12;
    v = std::min<int64_t>(std::max<int64_t>(v, s ? -128 : 0), s ? 127 : 255);
    return static_cast<uint8_t>(v);
  };
  std::vector<uint8_t> out;
  if (isGlobal(r)) {
    for (int c = 0; c < r.C; c++) {
      int64_t sum = 0;
      int m = s ? -128 : 0;
      for (int y = 0; y < r.H; y++)
        for (int x = 0; x < r.W; x++) {
          sum += at(c, y, x);
          m = std::max(m, at(c, y, x));
        }
      out.push_back(finish(sum, r.W * r.H, m));
    }
    return out;
  }
  for (int c = 0; c < r.C; c++) {
    for (int oy = 0; oy < outH(r); oy++) {
      for (int ox = 0; ox < outW(r); ox++) {
        int64_t sum = 0;
        int m = s ? -128 : 0;
        for (int ky = 0; ky < r.kH; ky++)
          for (int kx = 0; kx < r.kW; kx++) {
            const int v = at(c, oy * r.sH + ky - r.padH, ox * r.sW + kx - r.padW);
            sum += v;
            m = std::max(m, v);
          }
        out.push_back(finish(sum, r.kW * r.kH, m));
      }
    }
  }
  return out;
}

std::vector<uint8_t> networkImage(const PoolRow &r) {
  Network net;
  net.quantStyle = r.style;
  Tensor in = tensor(0, r.C, r.H, r.W).type(r.isSigned).setQ(r.style == 1 ? 64 : 3).images(r.images);
  Tensor out = tensor(1, outC(r), outH(r), outW(r)).type(r.isSigned).setQ(3).images(r.images);
  if (r.style != 0 && r.calibrated) {
    // The average's 32-bit values are window sums times 4096 / area: at most 255 x 4096 (or 128 x 4096).
    out.range(r.isSigned ? -128 * 4096 : 0, r.isSigned ? 127 * 4096 : 255 * 4096);
  }
  net.add(dataLayer(in));
  Layer pool;
  pool.type = kPooling;
  pool.groupId = 1;
  pool.word(0, r.C).word(1, r.type).word(2, r.kW).word(3, r.kH).word(4, r.sW).word(5, r.sH);
  pool.word(6, r.padW).word(7, r.padH).word(8, 3).word(9, 3);
  pool.input(in).output(out);
  net.add(pool);
  net.add(softmaxLayer(out, tensor(2, outC(r), outH(r), outW(r)).images(r.images)).group(2));
  return net.image();
}

std::string runParams() {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", "out.bin")
      .set("traceDumpBaseName", "t_")
      .set("numFrames", 1)
      .set("layersGroupId", 1)
      .set("writeOutput", 1)
      .set("randInput", 0)
      .set("runFullNet", 0)
      .text();
}

RunResult runRow(const BenchDir &dir, const char *program, const PoolRow &r, const std::vector<uint8_t> &frame) {
  dir.writeFile("net.bin", networkImage(r));
  dir.writeFile("w.bin", std::vector<uint8_t>());
  dir.writeFile("in.bin", frame);
  dir.writeFile("p.txt", runParams());
  dir.writeFile("list.txt", configList({"p.txt"}));
  return dir.run(program, {"list.txt"});
}

class PoolEquivalence : public ::testing::TestWithParam<PoolRow> {};

TEST_P(PoolEquivalence, AcceleratorPathMatchesTheReference) {
  const PoolRow &r = GetParam();
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  const size_t imageBytes = static_cast<size_t>(r.C) * r.H * r.W;
  const std::vector<uint8_t> frame =
      patternU8(imageBytes * r.images, 0x9001u + static_cast<uint32_t>(r.C * 131 + r.H * 17 + r.W + r.kW * 7));

  BenchDir dir;
  const RunResult run = runRow(dir, orvelBenchPath(), r, frame);
  ASSERT_EQ(run.signal, 0) << r << "\n" << run.out << run.err;
  EXPECT_EQ(run.exitCode, 0) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "ZARN_PoolingLayer,     PASSED "), 1u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "FAILED"), 0u) << r << "\n" << run.out;
  EXPECT_EQ(countOccurrences(run.out, "outputRef"), 0u) << r << "\n" << run.out;
  if (r.style != 0 && r.type == 0) {
    // A maximum in the dynamic styles keeps the input's Q and reports the range 0..255.
    bool found = false;
    const auto ranges = readMinMax(dir.path(minMaxFileName("t_")), &found);
    ASSERT_TRUE(found && !ranges.empty()) << r << ": no range-statistics file";
    EXPECT_EQ(ranges[0], std::make_pair(0, 255)) << r;
  }

  // The reference build runs every row and reports the layer as passed.
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  BenchDir refDir;
  const RunResult refRun = runRow(refDir, orvelBenchRefPath(), r, frame);
  ASSERT_EQ(refRun.signal, 0) << r << "\n" << refRun.out << refRun.err;
  EXPECT_EQ(refRun.exitCode, 0) << r << "\n" << refRun.out;
  EXPECT_EQ(countOccurrences(refRun.out, "ZARN_PoolingLayer,     PASSED "), 1u) << r << "\n" << refRun.out;
  if (r.style != 0 || r.images > 1) return;

  bool ok = false;
  const std::vector<uint8_t> accel = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no output file\n" << run.out;
  const std::vector<uint8_t> want = expectedStyle0(r, frame);
  ASSERT_EQ(accel.size(), want.size()) << r;
  const size_t plane = static_cast<size_t>(outW(r)) * outH(r);
  for (size_t i = 0; i < want.size(); i++) {
    if (accel[i] != want[i]) {
      ADD_FAILURE() << r << ": output channel " << i / plane << ", line " << (i % plane) / outW(r) << ", column "
                    << i % outW(r) << ": orvel_bench wrote " << pix(accel[i], r.isSigned) << ", expected "
                    << pix(want[i], r.isSigned);
      break;
    }
  }

  // Both programs write the same bytes in style 0.
  const std::vector<uint8_t> ref = refDir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << r << ": no reference output file\n" << refRun.out;
  ASSERT_EQ(ref.size(), accel.size()) << r;
  for (size_t i = 0; i < ref.size(); i++) {
    if (ref[i] != accel[i]) {
      ADD_FAILURE() << r << ": output channel " << i / plane << ", line " << (i % plane) / outW(r) << ", column "
                    << i % outW(r) << ": orvel_bench " << pix(accel[i], r.isSigned) << ", orvel_bench_ref "
                    << pix(ref[i], r.isSigned);
      break;
    }
  }
}

// name, type, kW, kH, sW, sH, padW, padH, C, H, W, signed, style, images, calibrated
const PoolRow kRows[] = {
    // Windowed maximum.
    {"max 2x2 s2", 0, 2, 2, 2, 2, 0, 0, 3, 8, 8, 0, 0, 1, 1},
    {"max 2x2 s2 odd sizes", 0, 2, 2, 2, 2, 0, 0, 2, 5, 7, 1, 0, 1, 1},
    {"max 3x3 s1 pad 1 tall", 0, 3, 3, 1, 1, 1, 1, 2, 45, 20, 0, 0, 1, 1},
    {"max 3x3 s2 pad 1 wide", 0, 3, 3, 2, 2, 1, 1, 2, 9, 70, 1, 0, 1, 1},
    {"max 1x1 s1", 0, 1, 1, 1, 1, 0, 0, 2, 6, 6, 0, 0, 1, 1},
    {"max 9x9 s1 pad 4", 0, 9, 9, 1, 1, 4, 4, 2, 12, 11, 1, 0, 1, 1},
    {"max 5x4 s2 v4 pad 2", 0, 5, 4, 2, 4, 2, 2, 2, 37, 19, 0, 0, 1, 1},
    {"max 2x2 v4 height 34", 0, 2, 2, 1, 4, 0, 0, 2, 34, 9, 1, 0, 1, 1},
    {"max 7x7 s2 pad 3 heights above 32", 0, 7, 7, 2, 2, 3, 3, 2, 66, 40, 0, 0, 1, 1},
    {"max 3x3 s2 two images", 0, 3, 3, 2, 2, 1, 1, 3, 10, 10, 1, 0, 2, 1},
    {"max 2x2 s2 style 1", 0, 2, 2, 2, 2, 0, 0, 2, 8, 8, 0, 1, 1, 1},
    {"max 3x3 s1 style 10 signed", 0, 3, 3, 1, 1, 1, 1, 2, 9, 9, 1, 10, 1, 1},
    // Windowed average.
    {"avg 2x2 s2", 1, 2, 2, 2, 2, 0, 0, 3, 8, 8, 0, 0, 1, 1},
    {"avg 3x3 s1 pad 1", 1, 3, 3, 1, 1, 1, 1, 2, 12, 12, 0, 0, 1, 1},
    {"avg 3x3 s1 pad 1 wide and tall", 1, 3, 3, 1, 1, 1, 1, 2, 40, 50, 1, 0, 1, 1},
    {"avg 3x3 s2 pad 1 signed", 1, 3, 3, 2, 2, 1, 1, 2, 11, 13, 1, 0, 1, 1},
    {"avg 9x9 s1 pad 4", 1, 9, 9, 1, 1, 4, 4, 1, 10, 10, 0, 0, 1, 1},
    {"avg 1x1 s1", 1, 1, 1, 1, 1, 0, 0, 1, 5, 9, 1, 0, 1, 1},
    {"avg 4x2 s2 v4 pad 1", 1, 4, 2, 2, 4, 1, 1, 2, 35, 18, 0, 0, 1, 1},
    {"avg 5x5 s1 v2 pad 0 width 16", 1, 5, 5, 1, 2, 2, 2, 2, 9, 16, 0, 0, 1, 1},
    {"avg 3x3 s1 two images", 1, 3, 3, 1, 1, 1, 1, 2, 8, 8, 1, 0, 2, 1},
    {"avg 3x3 s1 style 1 calibrated", 1, 3, 3, 1, 1, 1, 1, 2, 8, 8, 0, 1, 1, 1},
    {"avg 2x2 s2 style 1 uncalibrated", 1, 2, 2, 2, 2, 0, 0, 2, 8, 8, 0, 1, 1, 0},
    {"avg 3x3 s2 style 10 signed", 1, 3, 3, 2, 2, 1, 1, 2, 9, 9, 1, 10, 1, 1},
    {"avg 1x1 s1 style 1 uncalibrated signed", 1, 1, 1, 1, 1, 0, 0, 2, 6, 6, 1, 1, 1, 0},
    {"avg 3x3 s1 style 1 two images", 1, 3, 3, 1, 1, 1, 1, 2, 8, 8, 0, 1, 2, 1},
    // Global.
    {"global max", 0, 0, 0, 1, 1, 0, 0, 4, 7, 7, 0, 0, 1, 1},
    {"global max 38x38 signed", 0, 0, 0, 1, 1, 0, 0, 2, 38, 38, 1, 0, 1, 1},
    {"global avg 7x7", 1, 0, 0, 1, 1, 0, 0, 16, 7, 7, 0, 0, 1, 1},
    {"global avg 38x38 pads ignored", 1, 0, 0, 1, 1, 2, 2, 3, 38, 38, 0, 0, 1, 1},
    {"global avg 64x64", 1, 0, 0, 1, 1, 0, 0, 2, 64, 64, 1, 0, 1, 1},
    {"global avg 20x45 signed", 1, 0, 0, 1, 1, 0, 0, 2, 45, 20, 1, 0, 1, 1},
    {"global avg two images", 1, 0, 0, 1, 1, 0, 0, 5, 6, 6, 0, 0, 2, 1},
    {"global avg style 1", 1, 0, 0, 1, 1, 0, 0, 4, 14, 14, 0, 1, 1, 1},
    {"global avg style 10 signed uncalibrated", 1, 0, 0, 1, 1, 0, 0, 4, 9, 9, 1, 10, 1, 0},
    {"global max style 1 two images", 0, 0, 0, 1, 1, 0, 0, 3, 33, 35, 0, 1, 2, 1},
};

std::string rowName(const ::testing::TestParamInfo<PoolRow> &info) {
  std::string n = info.param.name;
  for (char &c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Rows, PoolEquivalence, ::testing::ValuesIn(kRows), rowName);

}  // namespace
