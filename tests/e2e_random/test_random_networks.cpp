// Both programs on 30 seeded random networks (tests/support/zarn_ts_random.h), the way
// scripts/compare-builds.sh --random runs them, without another build: the calibration in styles 1 and 10, then
// orvel_bench and orvel_bench_ref. No program may end by a signal or print a sanitizer report. A network that the
// checks accept (no "ZARN ERROR" in any run) must run clean: every verdict PASSED, status 0, every tensor handed
// to group 2 in the output file with its Q, the data tensor's trace equal to the frame the files hold, and a
// calibrated network that differs from the network only in ranges. Whether the generator's files say what it
// meant is checked against the network file read back by offsets: the weights file holds exactly the blocks the
// bench reads for its layers, and the frames file exactly the data tensor's frames. A network the checks refuse
// must name its code with a text; a probe (a layer built to be refused or to fail) only must not crash. The
// network then passes this build's own checks: hand-out (refused or not: a variant may run where the network is
// refused for reads past its input's edges, but no value may differ and no variant may be refused, fail or crash
// where the network runs: no hand-out-status), slice-planes, and image-n where the network takes it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zarn_testsupport.h"
#include "zarn_ts_random.h"

using namespace zarn_ts;

namespace {

constexpr uint32_t kSeed = 20261213;
constexpr int32_t kNetworks = 30;

// Bytes of the weights file that the bench reads for the network: one block per layer in layer order, by type.
size_t weightsFileBytes(const Network &net) {
  const size_t wes = net.weightsElemSize == 2 ? 2 : 1;
  const size_t bes = static_cast<size_t>(net.biasElemSize);
  const size_t ses = net.slopeElemSize == 2 ? 2 : 1;
  size_t total = 0;
  for (const Layer &l : net.layers) {
    const int32_t *w = l.words;
    switch (l.type) {
      case kConvolution:
      case kDeconv2D:
        total += static_cast<size_t>(w[12]) * w[13] * w[9] * w[10] / w[11] * wes;
        if (w[26] != 0) total += static_cast<size_t>(w[10]) * bes;
        break;
      case kInnerProduct: total += static_cast<size_t>(w[9]) * w[10] * wes + static_cast<size_t>(w[10]) * bes; break;
      case kBatchNorm:
        total += static_cast<size_t>(w[8]) * (wes + bes) + (w[24] == 1 ? static_cast<size_t>(w[8]) * ses : 0);
        break;
      case kBias: total += static_cast<size_t>(w[4]) * bes; break;
      case kDetectionOutput: total += static_cast<size_t>(w[4]) * 4; break;
      default: break;
    }
  }
  return total;
}

struct ProgramRun {
  std::string name;  // calibrate, bench or ref
  RunResult result;
};

class RandomNetworks : public ::testing::TestWithParam<int32_t> {};

TEST_P(RandomNetworks, BothProgramsRunWhatTheChecksAccept) {
  const RandomNetwork rn = randomNetwork(kSeed, GetParam());
  SCOPED_TRACE(rn.description);
  BenchDir dir;
  ASSERT_TRUE(writeRandomNetwork(dir.path(), rn));

  // The files say what the network file asks the bench to read.
  const Network back = Network::fromImage(dir.readFile("net.bin"));
  ASSERT_EQ(back.layers.size(), rn.net.layers.size());
  ASSERT_EQ(back.layers[0].type, kData);
  const Tensor &data = back.layers[0].out[0];
  EXPECT_EQ(dir.readFile("w.bin").size(), weightsFileBytes(back));
  const std::vector<uint8_t> frames = dir.readFile("in.bin");
  ASSERT_EQ(frames.size(), static_cast<size_t>(rn.numFrames) * data.validBytes());

  std::vector<ProgramRun> runs;
  if (rn.calibrate) runs.push_back({"calibrate", dir.run(orvelBenchRefPath(), {"list_calibrate.txt"})});
  runs.push_back({"bench", dir.run(orvelBenchPath(), {"list_bench.txt"})});
  runs.push_back({"ref", dir.run(orvelBenchRefPath(), {"list_ref.txt"})});
  bool refused = false;
  for (const ProgramRun &r : runs) {
    EXPECT_EQ(r.result.signal, 0) << r.name << "\n" << r.result.out << r.result.err;
    EXPECT_FALSE(sanitizerReport(r.result)) << r.name << "\n" << r.result.out << r.result.err;
    refused = refused || r.result.out.find("ZARN ERROR!") != std::string::npos;
  }
  if (!rn.probe.empty()) return;
  // The hand-out check: what the caller reads changes no value.
  std::map<std::string, RunResult> own;
  for (const ProgramRun &r : runs) own[r.name] = r.result;
  const HandOutCheck hc = runHandOutCheck(rn, orvelBenchPath(), orvelBenchRefPath(), dir.path(), own,
                                          dir.path("handout"));
  EXPECT_FALSE(hc.skipped);
  EXPECT_EQ(hc.runs.size(), hc.variants * runs.size());
  for (const RunResult &r : hc.runs) {
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_FALSE(sanitizerReport(r)) << r.out << r.err;
  }
  for (const std::string &line : hc.mismatches) ADD_FAILURE() << "hand-out: " << line;
  for (const std::string &line : hc.slicePlanes) ADD_FAILURE() << "slice-planes: " << line;
  for (const std::string &line : hc.endings) ADD_FAILURE() << "hand-out-status: " << line;
  for (const std::string &line : hc.refusals) {
    // Only a network refused (its calibration or its runs) where a variant, reading the caller's copies, runs.
    const bool variantRan = line.find(": ran, the network: status ") != std::string::npos;
    EXPECT_TRUE(refused && variantRan) << "hand-out-refusal: " << line;
  }
  if (refused) {
    // A refusal names its code, and the line after the banner is the code's text.
    for (const ProgramRun &r : runs) {
      const size_t banner = r.result.out.find("ZARN ERROR!");
      if (banner == std::string::npos) continue;
      EXPECT_NE(r.result.out.find("returned with error"), std::string::npos) << r.name << "\n" << r.result.out;
      const size_t line = r.result.out.find('\n', banner);
      ASSERT_NE(line, std::string::npos) << r.name;
      const std::string text = r.result.out.substr(line + 1, r.result.out.find('\n', line + 1) - line - 1);
      EXPECT_GT(text.size(), 10u) << r.name << "\n" << r.result.out;
      EXPECT_EQ(text.find("undefined"), std::string::npos) << r.name << "\n" << r.result.out;
    }
    return;
  }

  bool verdictLayer = false;
  for (int32_t t : rn.layerTypes) verdictLayer = verdictLayer || (t != kSlice && t != kSoftMax && t != kDetectionOutput);
  size_t outputFile = 0;
  for (size_t b : rn.outputBytes) outputFile += b + 4;  // each tensor's images, then its Q
  outputFile *= static_cast<size_t>(rn.numFrames);
  // The data tensor's trace: the last frame's first image, a signed tensor's bytes minus 128.
  const size_t frameBytes = data.validBytes();
  std::vector<uint8_t> dataTrace(frames.end() - static_cast<long>(frameBytes),
                                 frames.end() - static_cast<long>(frameBytes - data.imageBytes()));
  if (data.elemType != 0) {
    for (uint8_t &b : dataTrace) b = static_cast<uint8_t>(b - 128);
  }
  const std::string traceName = std::to_string(data.dataId) + "_" + std::to_string(data.w) + "x" + std::to_string(data.h) + ".y";
  for (const ProgramRun &r : runs) {
    EXPECT_EQ(r.result.exitCode, 0) << r.name << "\n" << r.result.out;
    EXPECT_EQ(countOccurrences(r.result.out, "FAILED"), 0u) << r.name << "\n" << r.result.out;
    if (verdictLayer) {
      EXPECT_GE(countOccurrences(r.result.out, "PASSED"), 1u) << r.name << "\n" << r.result.out;
    }
    const std::string prefix = r.name == "calibrate" ? "calib" : r.name;
    bool ok = false;
    EXPECT_EQ(dir.readFile(prefix + "_out.bin", &ok).size(), outputFile) << r.name;
    EXPECT_TRUE(ok) << r.name;
    EXPECT_EQ(dir.readFile(prefix + "_t_" + traceName, &ok), dataTrace) << r.name;
    EXPECT_TRUE(ok) << r.name << ": " << prefix + "_t_" + traceName;
  }
  if (rn.calibrate) {
    // The calibrated network is the network with the ranges of group 1's outputs rewritten.
    std::vector<uint8_t> net = dir.readFile("net.bin");
    std::vector<uint8_t> cal = dir.readFile("cal_net.bin");
    ASSERT_EQ(cal.size(), net.size());
    for (size_t i = 0; i < back.layers.size(); i++) {
      if (back.layers[i].groupId != 1) continue;
      for (size_t k = 0; k < back.layers[i].out.size(); k++) {
        for (size_t word : {off::kMinVal, off::kMaxVal}) {
          putWord(cal, off::outData(i, k) + word, getWord(net, off::outData(i, k) + word));
        }
      }
    }
    EXPECT_TRUE(cal == net) << "the calibrated network differs from the network beyond the ranges";
  }

  // This build's own checks (zarn_ts_random.h): every slice output in the output files holds the planes the
  // placement rule picks, and, where the network takes it, image n equals the network run on image n alone.
  for (const ProgramRun &r : runs) {
    if (r.name == "calibrate") continue;
    const std::vector<uint8_t> outFile = dir.readFile(r.name + "_out.bin");
    for (const std::string &line : slicePlaneMismatches(rn, outFile)) ADD_FAILURE() << r.name << ": " << line;
    if (!imageCheckApplies(rn)) continue;
    const ImageCheck ic = runImageCheck(rn, r.name == "bench" ? orvelBenchPath() : orvelBenchRefPath(),
                                        "list_" + r.name + ".txt", r.name + "_out.bin", outFile, dir.path("images"));
    EXPECT_FALSE(ic.images.empty()) << r.name;
    EXPECT_EQ(ic.runs.size(), ic.images.size()) << r.name;
    for (const RunResult &one : ic.runs) {
      EXPECT_EQ(one.signal, 0) << r.name << "\n" << one.out << one.err;
      EXPECT_FALSE(sanitizerReport(one)) << r.name << "\n" << one.out << one.err;
    }
    for (const std::string &line : ic.mismatches) ADD_FAILURE() << "image-n: " << line;
  }
}

// The seeded run holds networks that each check takes: image-n networks and slice outputs in the output file
// whose producer's bytes the slice-planes model can reach.
TEST(RandomNetworkChecks, TheSeededRunHoldsNetworksForEachCheck) {
  int32_t imageN = 0, slicesOut = 0, nested = 0, handOut = 0, smaller = 0;
  for (int32_t i = 0; i < kNetworks; i++) {
    const RandomNetwork rn = randomNetwork(kSeed, i);
    imageN += imageCheckApplies(rn) ? 1 : 0;
    nested += rn.nestedSlices;
    handOut += rn.probe.empty() && !handOutVariants(rn).empty() ? 1 : 0;
    smaller += rn.smallerWindows > 0 ? 1 : 0;
    for (const Tensor &t : outputFileTensors(rn.net)) {
      for (const Layer &l : rn.net.layers) {
        for (const Tensor &o : l.out) slicesOut += l.type == kSlice && l.groupId == 1 && o.dataId == t.dataId ? 1 : 0;
      }
    }
  }
  EXPECT_GE(imageN, 3);
  EXPECT_GE(slicesOut, 10);
  EXPECT_GE(nested, 1);
  EXPECT_GE(handOut, 8);
  EXPECT_GE(smaller, 2);
}

INSTANTIATE_TEST_SUITE_P(Seeded, RandomNetworks, ::testing::Range(0, kNetworks));

} // namespace
