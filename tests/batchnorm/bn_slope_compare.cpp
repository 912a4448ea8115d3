// Compares this build's orvel_bench and orvel_bench_ref with another build's on seeded random networks of one
// batch-normalisation layer (styles 0, 1 and 10, the slope on in most), fed by a data layer:
//   bn_slope_compare <folder with the other build's two programs> [networks, default 300] [seed, default 1]
// Each network runs through both programs of both builds in copies of one folder; a pair differs when the exit
// status, the printed text or any file the runs leave (output, traces) differs. A plain model here says whether
// some element's slope step, (sum x factor) >> 8, leaves the int32 range (where an older build wrapped it).
// Prints one line per differing pair and a summary; exit status 1 when a network whose slope stays within the
// range differs, else 0. Not part of the test suite: a check by hand that a change keeps every other result.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

using namespace zarn_ts;

namespace {

enum {
  kNumChannels = 8, kBiasQ = 9, kInDataQ = 10, kOutDataQ = 11, kWeightsQ = 12, kZeroWeight = 13, kEnableRelu = 14,
  kSlopeDivisor = 22, kZeroSlope = 23, kEnableSlope = 24
};

struct Case {
  int style, images, c, h, w, inSigned, relu, slope, wES, inQ, weightsQ, biasQ, zeroWeight, zeroSlope, divisor;
  int32_t storedMin, storedMax;
  std::vector<uint32_t> scales, slopes;
  std::vector<int16_t> biases;
  std::vector<uint8_t> input;
};

int pick(std::mt19937 &rng, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

Case randomCase(std::mt19937 &rng) {
  Case k{};
  const int styles[] = {0, 1, 10};
  k.style = styles[pick(rng, 0, 2)];
  k.images = pick(rng, 1, 3);
  k.c = pick(rng, 1, 4);
  k.h = pick(rng, 1, 40);
  k.w = pick(rng, 1, 70);
  k.inSigned = pick(rng, 0, 1);
  k.relu = pick(rng, 0, 5) == 0 ? 1 : 0;
  k.slope = pick(rng, 0, 7) == 0 ? 0 : 1;
  k.wES = k.style == 1 && pick(rng, 0, 3) == 0 ? 2 : 1;
  k.divisor = pick(rng, 0, 2) == 0 ? pick(rng, 1, 7) : 1;
  const bool large = pick(rng, 0, 1) == 1;  // terms near the accumulator's range
  if (k.style == 10) {
    k.inQ = large ? pick(rng, 16, 24) : pick(rng, 0, 12);
  } else if (k.style == 1) {
    k.inQ = large ? pick(rng, 100, 2000) : pick(rng, 1, 300);
    k.weightsQ = large ? pick(rng, 100, 2000) : pick(rng, 1, 300);
    k.biasQ = pick(rng, 1, large ? 2 : 60);
    k.zeroWeight = pick(rng, 0, 40);
    k.zeroSlope = pick(rng, 60, 140);
  } else {
    k.weightsQ = pick(rng, 0, 6);
    k.inQ = pick(rng, 0, 6);
  }
  for (int c = 0; c < k.c; c++) {
    k.scales.push_back(static_cast<uint32_t>(k.style == 1 ? pick(rng, 0, k.wES == 2 ? 3000 : 255) : pick(rng, 0, 255)));
    // Style 1: slopes within 120 of the zero point, inside the element's range.
    const int slopeLow = std::max(0, k.zeroSlope - 120), slopeHigh = std::min(255, k.zeroSlope + 120);
    k.slopes.push_back(static_cast<uint32_t>(k.style == 1 ? pick(rng, slopeLow, slopeHigh) : pick(rng, 0, 255)));
    k.biases.push_back(static_cast<int16_t>(large ? pick(rng, -32768, 32767) : pick(rng, -3000, 3000)));
  }
  const int span = pick(rng, 0, 3);
  const int32_t ranges[] = {1000, 1 << 20, 1 << 27, INT32_MAX};
  k.storedMax = pick(rng, 1, 1000) * (ranges[span] / 1000);
  k.storedMin = k.relu ? 0 : -k.storedMax;
  k.input.resize(static_cast<size_t>(k.images) * k.c * k.h * k.w);
  for (uint8_t &b : k.input) b = static_cast<uint8_t>(pick(rng, 0, 255));
  return k;
}

// Whether some element's slope step leaves the int32 range (styles other than 0; style 0's sums are small).
bool slopeLeavesRange(const Case &k) {
  if (k.style == 0 || !k.slope || k.relu) return false;
  for (int c = 0; c < k.c; c++) {
    int64_t scale, factor, term;
    if (k.style == 1) {
      scale = static_cast<int64_t>(k.scales[c]) - k.zeroWeight;
      factor = (static_cast<int64_t>(k.slopes[c]) - k.zeroSlope) * 256 / k.divisor;
      const int64_t biasFactor = static_cast<int64_t>(k.inQ) * k.weightsQ / k.biasQ;
      term = (k.biases[c] * biasFactor + 128) >> 8;
    } else {
      scale = static_cast<int8_t>(static_cast<uint8_t>(k.scales[c]));
      factor = static_cast<int8_t>(static_cast<uint8_t>(k.slopes[c])) * 256 / k.divisor;
      term = static_cast<int64_t>(std::llround(std::ldexp(k.biases[c], k.inQ - 8)));
    }
    for (int n = 0; n < k.images; n++) {
      for (int i = 0; i < k.h * k.w; i++) {
        const uint8_t raw = k.input[(static_cast<size_t>(n) * k.c + c) * k.h * k.w + i];
        const int64_t s = (k.inSigned ? static_cast<int8_t>(raw) : raw) * scale + term;
        if (s > INT32_MAX || s < INT32_MIN || s > 0) continue;  // refused, or no slope
        const int64_t v = (s * factor) >> 8;
        if (v > INT32_MAX || v < INT32_MIN) return true;
      }
    }
  }
  return false;
}

void writeCase(const Case &k, const BenchDir &dir) {
  Network net;
  net.quantStyle = k.style;
  net.weightsElemSize = k.wES;
  net.slopeElemSize = k.wES;
  Tensor in = tensor(0, k.c, k.h, k.w).images(k.images).type(k.inSigned);
  in.q = k.style == 0 ? 0 : k.inQ;
  net.add(dataLayer(in));
  Tensor out = tensor(1, k.c, k.h, k.w).images(k.images).type(k.relu ? 0 : 1);
  out.range(k.storedMin, k.storedMax);
  Layer bn;
  bn.type = kBatchNorm;
  bn.input(in).output(out);
  bn.word(kNumChannels, k.c).word(kEnableRelu, k.relu).word(kEnableSlope, k.slope).word(kSlopeDivisor, k.divisor);
  if (k.style == 1) {
    bn.word(kWeightsQ, k.weightsQ).word(kBiasQ, k.biasQ).word(kZeroWeight, k.zeroWeight).word(kZeroSlope, k.zeroSlope);
  } else if (k.style == 0) {
    bn.word(kWeightsQ, k.weightsQ).word(kInDataQ, k.inQ).word(kOutDataQ, 2);
  }
  net.add(bn);
  if (k.images > 1) {
    addImageSplit(net, out, 20);
  } else {
    net.add(softmaxLayer(out, tensor(2, k.c, k.h, k.w).images(k.images)).group(2));
  }
  ByteWriter w;
  for (uint32_t s : k.scales) {
    if (k.wES == 2) w.s16(static_cast<int16_t>(s)); else w.u8(static_cast<uint8_t>(s));
  }
  w.s16(k.biases);
  if (k.slope) {
    for (uint32_t s : k.slopes) {
      if (k.wES == 2) w.s16(static_cast<int16_t>(s)); else w.u8(static_cast<uint8_t>(s));
    }
  }
  writeOneFrameIn(dir, net.image(), k.input, w.bytes(), "writeQ = 1\n");
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s <folder with the other build's orvel_bench and orvel_bench_ref> [networks] [seed]\n",
                 argv[0]);
    return 2;
  }
  const std::string other = argv[1];
  const int count = argc > 2 ? std::atoi(argv[2]) : 300;
  const unsigned seed = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 1u;
  if (count < 1) {
    std::fprintf(stderr, "%s: the number of networks must be at least 1, not \"%s\"\n", argv[0], argv[2]);
    return 2;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::mt19937 rng(seed);
  int pairs = 0, same = 0, passedBoth = 0, wrapNetworks = 0, wrapDiffer = 0, unexpected = 0;
  int perStyle[11] = {0};
  for (int i = 0; i < count; i++) {
    const Case k = randomCase(rng);
    const bool wraps = slopeLeavesRange(k);
    wrapNetworks += wraps ? 1 : 0;
    perStyle[k.style]++;
    bool differs = false;
    for (const char *name : {"orvel_bench", "orvel_bench_ref"}) {
      const std::string mine = std::string(name) == "orvel_bench" ? orvelBenchPath() : orvelBenchRefPath();
      BenchDir a, b;
      writeCase(k, a);
      writeCase(k, b);
      const RunResult ra = a.run(mine, {"list.txt"});
      const RunResult rb = b.run(other + "/" + name, {"list.txt"});
      const std::string diff = "diff -r '" + a.path() + "' '" + b.path() + "' > /dev/null 2>&1";
      const bool filesSame = std::system(diff.c_str()) == 0;
      pairs++;
      const bool pairSame = filesSame && ra.exitCode == rb.exitCode && ra.out == rb.out;
      same += pairSame ? 1 : 0;
      passedBoth += (ra.out.find("PASSED") != std::string::npos && rb.out.find("PASSED") != std::string::npos) ? 1 : 0;
      if (wraps && pairSame) {
        std::printf("network %d (style %d) %s: the slope leaves the int32 range, both builds the same (%s)\n", i,
                    k.style, name, ra.out.find("PASSED") != std::string::npos ? "PASSED" : "not PASSED");
      }
      if (!pairSame) {
        differs = true;
        std::printf("network %d (style %d, %d x %d x %d x %d, slope %d, relu %d) %s: %s%s%s%s\n", i, k.style, k.images,
                    k.c, k.h, k.w, k.slope, k.relu, name, filesSame ? "" : "files differ ",
                    ra.exitCode != rb.exitCode ? "exit status differs " : "",
                    ra.out != rb.out ? "printed text differs " : "",
                    wraps ? "(the slope leaves the int32 range)" : "(UNEXPECTED: the slope stays within the range)");
      }
    }
    wrapDiffer += (differs && wraps) ? 1 : 0;
    unexpected += (differs && !wraps) ? 1 : 0;
  }
  std::printf("%d networks (style 0: %d, style 1: %d, style 10: %d), %d program pairs compared, %d the same, %d with "
              "PASSED from both builds; %d networks whose slope leaves the int32 range, %d of them differ; %d other "
              "networks differ\n",
              count, perStyle[0], perStyle[1], perStyle[10], pairs, same, passedBoth, wrapNetworks, wrapDiffer,
              unexpected);
  return unexpected == 0 ? 0 : 1;
}
