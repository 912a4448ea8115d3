// The bundled detector in quantisation style 10 beside its style-1 twin (same coefficients, biases of the same
// real values, the same frames): in both programs every layer that reports an output Q reports one within
// -8 .. 31 (fraction bits an 8-bit value can carry meaningfully), and orvel_bench's soft-max and detection
// output give the classes and boxes of the style-1 detector within quantisation error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zarn_testsupport.h"
#include "zarn_ts_example.h"

namespace {

using namespace zarn_ts;

// What one frame of a detector printed.
struct FrameResult {
  std::vector<int> outQ;          // every " Out Q : " printed, in order
  int softmaxIndex = -1;          // "-------Max Index %4d : %3d -------"
  int softmaxValue = -1;
  std::vector<std::vector<float>> targets;  // "Target: " lines of seven values
};

// The frames of one configuration's run, in order.
std::vector<FrameResult> frames(const std::string &out, const std::string &paramFile) {
  std::vector<FrameResult> result;
  const size_t cfg = out.find("Processing config file " + paramFile + " !");
  if (cfg == std::string::npos) return result;
  const size_t cfgEnd = out.find("Processing config file ", cfg + 1);
  const std::string run = out.substr(cfg, cfgEnd == std::string::npos ? std::string::npos : cfgEnd - cfg);
  size_t pos = run.find("Processing Frame Number : ");
  while (pos != std::string::npos) {
    const size_t next = run.find("Processing Frame Number : ", pos + 1);
    const std::string frame = run.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    FrameResult f;
    for (size_t q = frame.find(" Out Q : "); q != std::string::npos; q = frame.find(" Out Q : ", q + 1)) {
      f.outQ.push_back(std::atoi(frame.c_str() + q + 9));
    }
    const size_t sm = frame.find("-------Max Index ");
    if (sm != std::string::npos) {
      std::sscanf(frame.c_str() + sm, "-------Max Index %d : %d", &f.softmaxIndex, &f.softmaxValue);
    }
    for (size_t t = frame.find("Target: "); t != std::string::npos; t = frame.find("Target: ", t + 1)) {
      std::vector<float> v(7);
      if (std::sscanf(frame.c_str() + t, "Target: %f %f %f %f %f %f %f", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                      &v[6]) == 7) {
        f.targets.push_back(v);
      }
    }
    result.push_back(f);
    pos = next;
  }
  return result;
}

float iou(const std::vector<float> &a, const std::vector<float> &b) {
  const float iw = std::fmin(a[5], b[5]) - std::fmax(a[3], b[3]);
  const float ih = std::fmin(a[6], b[6]) - std::fmax(a[4], b[4]);
  if (iw <= 0 || ih <= 0) return 0;
  const float areaA = (a[5] - a[3]) * (a[6] - a[4]), areaB = (b[5] - b[3]) * (b[6] - b[4]);
  return iw * ih / (areaA + areaB - iw * ih);
}

// The example's configuration lists run from a build folder beside the repository's testvecs/.
struct ExampleDir {
  BenchDir dir;
  ExampleDir() {
    EXPECT_EQ(symlink((std::string(sourceRootPath()) + "/testvecs").c_str(), dir.path("testvecs").c_str()), 0);
    dir.makeDir("build");
  }
};

const char kDetector1[] = "../testvecs/config/detector_params.txt";
// The scores of the two detectors may differ by this much: each quantises every layer its own way (0.04 seen
// on these frames), and the scores are printed to two decimals.
const float kScoreError = 0.05f;
const char kDetector10[] = "../testvecs/config/detector10_params.txt";

TEST(BundledExampleStyle10, EveryOutputQLiesWithinMinus8To31InBothPrograms) {
  ExampleDir ed;
  ed.dir.writeFile("build/list.txt", configList({kDetector10}));
  const ExampleNetwork ex = exampleDetector10();
  for (const char *(*path)() : {orvelBenchPath, orvelBenchRefPath}) {
    ASSERT_NE(std::string(path()), "");
    const RunResult r = runProgram(path(), {"list.txt"}, ed.dir.path("build"));
    ASSERT_EQ(r.exitCode, 0) << path() << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << path() << "\n" << r.out;
    const std::vector<FrameResult> fs = frames(r.out, kDetector10);
    ASSERT_EQ(fs.size(), static_cast<size_t>(ex.numFrames)) << path() << "\n" << r.out;
    for (size_t f = 0; f < fs.size(); f++) {
      EXPECT_GE(fs[f].outQ.size(), 15u) << path() << " frame " << f;
      for (size_t k = 0; k < fs[f].outQ.size(); k++) {
        EXPECT_GE(fs[f].outQ[k], -8) << path() << " frame " << f << ", Q " << k;
        EXPECT_LE(fs[f].outQ[k], 31) << path() << " frame " << f << ", Q " << k;
      }
    }
  }
}

TEST(BundledExampleStyle10, SameClassesAndBoxesAsTheStyle1Detector) {
  ASSERT_NE(std::string(orvelBenchPath()), "");
  ExampleDir ed;
  ed.dir.writeFile("build/list.txt", configList({kDetector1, kDetector10}));
  const RunResult r = runProgram(orvelBenchPath(), {"list.txt"}, ed.dir.path("build"));
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::vector<FrameResult> one = frames(r.out, kDetector1);
  const std::vector<FrameResult> ten = frames(r.out, kDetector10);
  ASSERT_EQ(one.size(), ten.size()) << r.out;
  ASSERT_FALSE(one.empty()) << r.out;
  for (size_t f = 0; f < one.size(); f++) {
    // The classification head: the same class, with about the same probability (of 255).
    EXPECT_EQ(ten[f].softmaxIndex, one[f].softmaxIndex) << "frame " << f;
    EXPECT_NEAR(ten[f].softmaxValue, one[f].softmaxValue, 16) << "frame " << f;
    // The detection head: every style-1 detection clearly above the rest (its score beyond the kept list's
    // last by the quantisation error) has a style-10 one of its label over nearly the same box and score.
    ASSERT_FALSE(one[f].targets.empty()) << "frame " << f;
    ASSERT_EQ(ten[f].targets.size(), one[f].targets.size()) << "frame " << f;
    const float last = one[f].targets.back()[2];
    for (const std::vector<float> &t : one[f].targets) {
      if (t[2] < last + kScoreError) continue;
      bool found = false;
      for (const std::vector<float> &u : ten[f].targets) {
        found = found || (u[1] == t[1] && iou(t, u) >= 0.8f && std::fabs(u[2] - t[2]) <= kScoreError);
      }
      EXPECT_TRUE(found) << "frame " << f << ": style-1 detection " << t[0] << " (label " << t[1] << ", score "
                         << t[2] << ", box " << t[3] << " " << t[4] << " " << t[5] << " " << t[6]
                         << ") has no style-10 match";
    }
  }
}

}  // namespace
