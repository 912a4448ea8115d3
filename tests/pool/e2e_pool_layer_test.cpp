// End-to-end rows of the pooling layer: each row is a small network (a data layer feeding one pooling layer,
// whose output another group reads) run through orvel_bench, which must print the layer's PASSED verdict and
// no mismatch line; orvel_bench_ref runs every row too. Both programs' output files are checked against plain
// loops written here: maxima keep the input's bytes in every style; averages are rounded by 12 bits in style
// 0 (a global average by the exact multiplier of its area and its fraction bits) and requantised in style 1 with the scale of the range held on entry (orvel_bench) or of each image's own
// observed range (orvel_bench_ref). Rows of two images cut the output into its images with a slice, so the
// second image is checked by value too. In the dynamic styles a maximum must report the range 0..255.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

bool signedRow(const PoolRow &r) { return r.isSigned == 1; }  // any other element type reads unsigned
int pix(uint8_t b, bool isSigned) { return isSigned ? static_cast<int8_t>(b) : b; }
int area(const PoolRow &r) { return isGlobal(r) ? r.W * r.H : r.kW * r.kH; }

// One output element before scaling: the window's sum and maximum.
struct Window {
  int64_t sum;
  int max;
};

// The windows of image n, as the layer defines them: from the padded origin (the border reads as 0).
std::vector<Window> windows(const PoolRow &r, const std::vector<uint8_t> &frame, int n) {
  const bool s = signedRow(r);
  const size_t image = static_cast<size_t>(n) * r.C * r.H * r.W;
  auto at = [&](int c, int y, int x) -> int {
    if (y < 0 || y >= r.H || x < 0 || x >= r.W) return 0;
    return pix(frame[image + (static_cast<size_t>(c) * r.H + y) * r.W + x], s);
  };
  std::vector<Window> out;
  for (int c = 0; c < r.C; c++) {
    for (int oy = 0; oy < (isGlobal(r) ? 1 : outH(r)); oy++) {
      for (int ox = 0; ox < (isGlobal(r) ? 1 : outW(r)); ox++) {
        Window w{0, s ? -128 : 0};
        const int wh = isGlobal(r) ? r.H : r.kH, ww = isGlobal(r) ? r.W : r.kW;
        for (int ky = 0; ky < wh; ky++)
          for (int kx = 0; kx < ww; kx++) {
            const int v = isGlobal(r) ? at(c, ky, kx) : at(c, oy * r.sH + ky - r.padH, ox * r.sW + kx - r.padW);
            w.sum += v;
            w.max = std::max(w.max, v);
          }
        out.push_back(w);
      }
    }
  }
  return out;
}

uint8_t saturate(const PoolRow &r, int64_t v) {
  return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(v, signedRow(r) ? -128 : 0), signedRow(r) ? 127 : 255));
}

// Multiplier and shift of the output scale of a range (margin 0): the range floored at 256 (unsigned) or 128
// (signed), 8 bits coarser beyond 0x7FFFFE (0x3FFFFE signed); 255 (127) / range in 16 fraction bits, worked out
// in single precision.
void outScale(const PoolRow &r, int64_t range, int64_t *m, int *shift) {
  const bool s = signedRow(r);
  range = std::max<int64_t>(range, s ? 128 : 256);
  int coarse = 0;
  if (range > (s ? 0x3FFFFE : 0x7FFFFE)) {
    range >>= 8;
    coarse = 8;
  }
  *m = static_cast<int32_t>((s ? 127.0f : 255.0f) / static_cast<float>(range) * 65536.0f + 0.5f);
  *shift = coarse + 16;
}

// The range of [lo, hi] a windowed average takes its scale from: the smallest at least the stored one whose
// multiplier times 4096 / area still fits 16 bits (the accelerator applies both in one factor).
int64_t averageRange(const PoolRow &r, int64_t lo, int64_t hi) {
  int64_t range = signedRow(r) ? std::max(std::abs(lo), std::abs(hi)) : static_cast<uint32_t>(hi);
  if (isGlobal(r)) return range;
  const int64_t factor = 4096 / area(r);
  auto fits = [&](int64_t candidate) {
    int64_t m;
    int shift;
    outScale(r, candidate, &m, &shift);
    return m * factor <= 0xFFFF;
  };
  if (fits(range)) return range;
  int64_t bad = range, good = signedRow(r) ? 0x3FFFFE : 0x7FFFFE;
  while (good - bad > 1) {
    const int64_t mid = bad + (good - bad) / 2;
    (fits(mid) ? good : bad) = mid;
  }
  return good;
}

// A style-0 global average's scale: k = 15 + floor(log2(area)) fraction bits, at most 23, and the multiplier
// 2^k / area rounded to nearest (half up).
void exactAverageScale(int64_t area, int64_t *m, int *k) {
  *k = 15;
  for (int64_t a = area; a >= 2 && *k < 23; a /= 2) ++*k;
  *m = ((int64_t{1} << *k) * 2 + area) / (2 * area);
}

// Expected bytes of image n (C x outH x outW, or C for global pooling). Dynamic averages: window sums times
// 4096 / area, requantised with the scale of [lo, hi]; observed: [lo, hi] is the image's own (hi at least 512).
std::vector<uint8_t> expectedImage(const PoolRow &r, const std::vector<uint8_t> &frame, int n, bool observed) {
  const std::vector<Window> ws = windows(r, frame, n);
  const int64_t factor = 4096 / area(r);
  std::vector<uint8_t> out;
  if (r.type == 0 || r.style == 0) {
    // Style 0: windows scale by 4096 / area and 12 bits, planes by the exact multiplier of their area.
    int64_t m = factor;
    int k = 12;
    if (isGlobal(r)) exactAverageScale(area(r), &m, &k);
    for (const Window &w : ws) {
      out.push_back(r.type == 0 ? static_cast<uint8_t>(w.max)
                                : saturate(r, (w.sum * m + (int64_t{1} << (k - 1))) >> k));
    }
    return out;
  }
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const Window &w : ws) {
    lo = std::min(lo, w.sum * factor);
    hi = std::max(hi, w.sum * factor);
  }
  if (!observed) {
    lo = r.calibrated ? (signedRow(r) ? -128 * 4096 : 0) : 0;
    hi = r.calibrated ? (signedRow(r) ? 127 * 4096 : 255 * 4096) : 0;
  } else {
    hi = std::max<int64_t>(hi, 512);
  }
  int64_t m;
  int shift;
  outScale(r, averageRange(r, lo, hi), &m, &shift);
  for (const Window &w : ws) {
    out.push_back(saturate(r, (w.sum * factor * m + (int64_t{1} << (shift - 1))) >> shift));
  }
  return out;
}

// Whether the output file's image n is checked by value: every image, except style-10 averages, which take
// their scale by their own rule and are checked by verdict only.
bool imageChecked(const PoolRow &r, int) { return !(r.style == 10 && r.type == 1); }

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
  if (r.images > 1 && !isGlobal(r)) {
    addImageSplit(net, out, 2);
  } else {
    net.add(softmaxLayer(out, tensor(2, outC(r), outH(r), outW(r)).images(r.images)).group(2));
  }
  return net.image();
}

RunResult runRow(const BenchDir &dir, const char *program, const PoolRow &r, const std::vector<uint8_t> &frame) {
  return runOneFrameIn(dir, program, networkImage(r), frame);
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

  // Both output files against the plain loops, image by image.
  for (const auto &prog : {std::make_pair("orvel_bench", &dir), std::make_pair("orvel_bench_ref", &refDir)}) {
    bool ok = false;
    const std::vector<uint8_t> got = prog.second->readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << r << ": " << prog.first << " wrote no output file";
    const int imagesInFile = r.images;
    const size_t imageBytes = static_cast<size_t>(outC(r)) * outH(r) * outW(r);
    ASSERT_EQ(got.size(), imageBytes * imagesInFile) << r << ": " << prog.first;
    const bool observed = prog.second == &refDir;
    for (int n = 0; n < imagesInFile; n++) {
      if (!imageChecked(r, n)) continue;
      const std::vector<uint8_t> want = expectedImage(r, frame, n, observed);
      const size_t plane = static_cast<size_t>(outW(r)) * outH(r);
      for (size_t i = 0; i < want.size(); i++) {
        const uint8_t g = got[n * imageBytes + i];
        if (g != want[i]) {
          ADD_FAILURE() << r << ": " << prog.first << ", image " << n << ", output channel " << i / plane << ", line "
                        << (i % plane) / outW(r) << ", column " << i % outW(r) << ": wrote " << pix(g, signedRow(r))
                        << ", expected " << pix(want[i], signedRow(r));
          break;
        }
      }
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
    {"avg 3x3 s2 style 1 two images signed uncalibrated", 1, 3, 3, 2, 2, 1, 1, 2, 9, 11, 1, 1, 2, 0},
    {"avg 3x3 s1 pad 1 element type 2", 1, 3, 3, 1, 1, 1, 1, 2, 9, 9, 2, 0, 1, 1},
    {"max 3x3 s2 style 10 two images signed", 0, 3, 3, 2, 2, 1, 1, 2, 9, 9, 1, 10, 2, 1},
    // Global.
    {"global max", 0, 0, 0, 1, 1, 0, 0, 4, 7, 7, 0, 0, 1, 1},
    {"global max 38x38 signed", 0, 0, 0, 1, 1, 0, 0, 2, 38, 38, 1, 0, 1, 1},
    {"global avg 7x7", 1, 0, 0, 1, 1, 0, 0, 16, 7, 7, 0, 0, 1, 1},
    {"global avg 38x38 pads ignored", 1, 0, 0, 1, 1, 2, 2, 3, 38, 38, 0, 0, 1, 1},
    {"global avg 64x64", 1, 0, 0, 1, 1, 0, 0, 2, 64, 64, 1, 0, 1, 1},
    {"global avg 20x45 signed", 1, 0, 0, 1, 1, 0, 0, 2, 45, 20, 1, 0, 1, 1},
    {"global avg two images", 1, 0, 0, 1, 1, 0, 0, 5, 6, 6, 0, 0, 2, 1},
    {"global avg 41x56", 1, 0, 0, 1, 1, 0, 0, 3, 41, 56, 0, 0, 1, 1},
    {"global avg 56x41 signed two images", 1, 0, 0, 1, 1, 0, 0, 2, 56, 41, 1, 0, 2, 1},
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

// The model's exact scale against values worked out by hand.
TEST(PoolExactAverageScale, HandValues) {
  struct Case { int64_t area, m; int k; };
  // 2^20 / 49 = 21399.51; 2^23 / 2296 = 3653.57 (41 x 56, k held at 23); 2^15 / 1; 2^17 / 5 = 26214.4;
  // 2^23 / 4096 = 2048.
  const Case cases[] = {{49, 21400, 20}, {2296, 3654, 23}, {1, 32768, 15}, {5, 26214, 17}, {4096, 2048, 23}};
  for (const Case &c : cases) {
    int64_t m = 0;
    int k = 0;
    exactAverageScale(c.area, &m, &k);
    EXPECT_EQ(m, c.m) << "area " << c.area;
    EXPECT_EQ(k, c.k) << "area " << c.area;
  }
}

}  // namespace
