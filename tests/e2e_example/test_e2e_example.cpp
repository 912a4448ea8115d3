// The bundled example (testvecs/): the committed files are what zarn_testvec_gen and the calibration run write;
// both programs, run from a build folder with no argument, print PASSED for every checked layer of every frame
// of every network; and they write the same bytes (every trace file) for the style-0 network.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zarn_testsupport.h"
#include "zarn_ts_example.h"

namespace {

using namespace zarn_ts;

// Every file of testvecs/ but the calibrated networks, which the calibration run writes.
const char *const kGeneratedFiles[] = {
    "config/config_list.txt",      "config/calibrate_list.txt",  "config/detector_params.txt",
    "config/small_params.txt",     "config/detector_calibrate.txt", "network/detector_raw_net.bin",
    "network/detector_params.bin", "network/small_net.bin",      "network/small_params.bin",
    "input/detector_in.bin",       "input/small_in.bin",         "config/detector10_params.txt",
    "config/detector10_calibrate.txt", "network/detector10_raw_net.bin", "network/detector10_params.bin"};

std::string committed(const std::string &name) { return std::string(sourceRootPath()) + "/testvecs/" + name; }

// A folder whose testvecs/ is the repository's (a link), with empty build folders for the programs to run in.
struct ExampleDir {
  BenchDir dir;
  ExampleDir() {
    EXPECT_EQ(symlink((std::string(sourceRootPath()) + "/testvecs").c_str(), dir.path("testvecs").c_str()), 0);
    dir.makeDir("accel");
    dir.makeDir("ref");
  }
};

// Layer types that print a verdict: every type but data, soft-max, slice and detection output.
std::vector<int> checkedLayers(const ExampleNetwork &ex) {
  std::vector<int> layers;
  for (size_t i = 0; i < ex.layerTypes.size(); i++) {
    const int32_t t = ex.layerTypes[i];
    if (t != kData && t != kSoftMax && t != kSlice && t != kDetectionOutput) layers.push_back(static_cast<int>(i));
  }
  return layers;
}

// The part of `text` from `start` up to the next occurrence of `end` (or the end of the text).
std::string section(const std::string &text, size_t start, const std::string &end) {
  const size_t stop = text.find(end, start + 1);
  return text.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
}

// Checks that every checked layer of every frame of one configuration's run printed PASSED.
void expectEveryLayerPassed(const std::string &out, const std::string &paramFile, const ExampleNetwork &ex,
                            int frames, const char *program) {
  const size_t cfg = out.find("Processing config file " + paramFile + " !");
  ASSERT_NE(cfg, std::string::npos) << program << "\n" << out;
  const std::string run = section(out, cfg, "Processing config file ");
  size_t pos = 0;
  for (int f = 0; f < frames; f++) {
    const std::string head = "Processing Frame Number : " + std::to_string(f) + " ";
    pos = run.find(head, pos);
    ASSERT_NE(pos, std::string::npos) << program << " " << ex.name << ": no frame " << f << "\n" << run;
    const std::string frame = section(run, pos, "Processing Frame Number");
    for (int layer : checkedLayers(ex)) {
      char tag[32];
      snprintf(tag, sizeof(tag), " Layer %4d :", layer);
      const size_t at = frame.find(tag);
      ASSERT_NE(at, std::string::npos) << program << " " << ex.name << " frame " << f << ": layer " << layer
                                       << " did not run\n" << frame;
      const std::string line = section(frame, at, " Layer ");
      EXPECT_NE(line.find("PASSED"), std::string::npos)
          << program << " " << ex.name << " frame " << f << " layer " << layer << ":" << line;
    }
  }
}

TEST(BundledExample, CommittedFilesAreTheGeneratorsAndTheCalibrationRunsOutput) {
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  BenchDir dir;
  RunResult gen = runProgram(ZARN_TESTVEC_GEN, {dir.path()}, dir.path());
  ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;
  for (const char *name : kGeneratedFiles) {
    bool okGen = false, okRepo = false;
    const std::vector<uint8_t> generated = readFile(dir.path("testvecs/") + name, &okGen);
    const std::vector<uint8_t> repo = readFile(committed(name), &okRepo);
    ASSERT_TRUE(okGen) << name;
    ASSERT_TRUE(okRepo) << name << ": run scripts/make-example.sh";
    EXPECT_TRUE(generated == repo) << name << " differs from the generator's output: run scripts/make-example.sh";
  }
  // The calibration flow of the README, from a build folder beside the generated testvecs/.
  dir.makeDir("build");
  RunResult cal = runProgram(orvelBenchRefPath(), {"../testvecs/config/calibrate_list.txt"}, dir.path("build"));
  ASSERT_EQ(cal.exitCode, 0) << cal.out << cal.err;
  EXPECT_EQ(cal.out.find("FAILED"), std::string::npos) << cal.out;
  for (const std::string name : {"network/detector_net.bin", "network/detector10_net.bin"}) {
    bool okCal = false, okRepo = false;
    const std::vector<uint8_t> calibrated = readFile(dir.path("testvecs/" + name), &okCal);
    const std::vector<uint8_t> repo = readFile(committed(name), &okRepo);
    ASSERT_TRUE(okCal) << name << "\n" << cal.out;
    ASSERT_TRUE(okRepo) << name;
    EXPECT_TRUE(calibrated == repo) << name << " differs from the calibration's: run scripts/make-example.sh";
  }
}

TEST(BundledExample, CalibrationGaveEveryRequantisedOutputARange) {
  for (const ExampleNetwork &ex : {exampleDetector(), exampleDetector10()}) {
    bool ok = false;
    const Network raw = Network::fromImage(readFile(committed("network/" + ex.name + "_raw_net.bin"), &ok));
    ASSERT_TRUE(ok) << ex.name;
    const Network cal = Network::fromImage(readFile(committed("network/" + ex.name + "_net.bin"), &ok));
    ASSERT_TRUE(ok) << ex.name;
    ASSERT_EQ(cal.layers.size(), ex.layerTypes.size()) << ex.name;
    ASSERT_EQ(raw.layers.size(), ex.layerTypes.size()) << ex.name;
    EXPECT_EQ(cal.quantStyle, ex.net.quantStyle) << ex.name;
    for (size_t i = 0; i < ex.layerTypes.size(); i++) {
      const int32_t t = ex.layerTypes[i];
      if (t != kConvolution && t != kDeconv2D && t != kBatchNorm && t != kInnerProduct) continue;
      const Tensor &r = raw.layers[i].out[0];
      const Tensor &c = cal.layers[i].out[0];
      EXPECT_EQ(r.maxVal - r.minVal, 0) << ex.name << " layer " << i << ": the raw network holds no range";
      EXPECT_GT(c.maxVal - c.minVal, 0) << ex.name << " layer " << i << ": no calibrated range";
    }
  }
}

TEST(BundledExample, BothProgramsPassEveryLayer) {
  ASSERT_NE(std::string(orvelBenchPath()), "") << "orvel_bench is not built";
  ASSERT_NE(std::string(orvelBenchRefPath()), "") << "orvel_bench_ref is not built";
  ExampleDir ed;
  const ExampleNetwork detector = exampleDetector();
  const ExampleNetwork detector10 = exampleDetector10();
  const ExampleNetwork small = exampleSmall();
  const struct {
    const char *name;
    const char *(*path)();
    const char *folder;
  } programs[] = {{"orvel_bench", orvelBenchPath, "accel"}, {"orvel_bench_ref", orvelBenchRefPath, "ref"}};
  for (const auto &p : programs) {
    const RunResult r = runProgram(p.path(), {}, ed.dir.path(p.folder));
    ASSERT_EQ(r.signal, 0) << p.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.exitCode, 0) << p.name << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("FAILED"), std::string::npos) << p.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << p.name << "\n" << r.out;
    EXPECT_NE(r.out.find("End of config list found !\n"), std::string::npos) << p.name << "\n" << r.out;
    expectEveryLayerPassed(r.out, "../testvecs/config/detector_params.txt", detector, detector.numFrames, p.name);
    expectEveryLayerPassed(r.out, "../testvecs/config/detector10_params.txt", detector10, detector10.numFrames,
                           p.name);
    expectEveryLayerPassed(r.out, "../testvecs/config/small_params.txt", small, small.numFrames, p.name);
  }

  // The style-0 network: every trace file and the range statistics are the same bytes in both programs.
  const Network net = small.net;
  std::vector<std::string> names = {minMaxFileName("small_trace_"), "small_out.bin"};
  for (const Layer &l : net.layers) {
    for (const Tensor &t : l.out) names.push_back(traceFileName("small_trace_", t.dataId, t.w, t.h));
  }
  size_t compared = 0;
  for (const std::string &name : names) {
    bool okA = false, okR = false;
    const std::vector<uint8_t> a = readFile(ed.dir.path("accel/" + name), &okA);
    const std::vector<uint8_t> r = readFile(ed.dir.path("ref/" + name), &okR);
    EXPECT_EQ(okA, okR) << name << ": written by one program only";
    if (!okA || !okR) continue;
    compared++;
    ASSERT_EQ(a.size(), r.size()) << name;
    for (size_t k = 0; k < a.size(); k++) {
      if (a[k] != r[k]) {
        ADD_FAILURE() << name << ": byte " << k << " is " << int(a[k]) << " in orvel_bench, " << int(r[k])
                      << " in orvel_bench_ref";
        break;
      }
    }
  }
  // Every layer's output but the slice's (its outputs are views of its input) is traced.
  EXPECT_GE(compared, net.layers.size());
}

} // namespace
