// The trace files a test will write, as the bench works them out before the first frame (tbTraceFileNames),
// are exactly the trace files each program writes: the bundled example's networks and seeded random networks
// (every layer type the executive runs, slices of every kind, tensors read by group 2), each with runFullNet 0
// and 1, through orvel_bench and orvel_bench_ref.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zarn_tb.h"
#include "zarn_tb_run.h"
#include "zarn_testsupport.h"
#include "zarn_ts_random.h"

namespace {

using namespace zarn_ts;

constexpr uint32_t kSeed = 20270114;
constexpr int32_t kRandomNetworks = 16;

// The trace files (names ending in ".y") in `dir` that begin with `prefix`.
std::set<std::string> tracesWritten(const BenchDir &dir, const std::string &prefix) {
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() > 2 && name.substr(name.size() - 2) == ".y") {
      names.insert(name);
    }
  }
  return names;
}

std::string listed(const std::set<std::string> &names) {
  std::string text;
  for (const std::string &name : names) {
    text += " " + name;
  }
  return text.empty() ? " (none)" : text;
}

// Runs one frame of the network `net` (weights `weights`, frames `frames`, relative to `dir`) through both
// programs with runFullNet 0 and 1, and compares the traces each run wrote with tbTraceFileNames. A run that
// the library refuses or that skips a layer is not compared. Returns the number of runs compared.
int compareRuns(const BenchDir &dir, const std::string &net, const std::string &weights, const std::string &frames,
                const std::string &what) {
  auto network = std::make_unique<sZARN_Network_t>();
  if (tbReadNetwork(network.get(), dir.path(net).c_str()) != 0) {
    ADD_FAILURE() << what << ": the network cannot be read";
    return 0;
  }
  int compared = 0;
  for (int ref = 0; ref < 2; ref++) {
    const char *program = ref == 0 ? orvelBenchPath() : orvelBenchRefPath();
    if (program[0] == '\0') {
      continue;
    }
    for (int runFullNet : {0, 1}) {
      const std::string prefix = std::string(ref == 0 ? "bench" : "ref") + std::to_string(runFullNet) + "_t_";
      dir.writeFile("p.txt", ParamFile()
                                 .set("netBinFile", net)
                                 .set("paramsBinFile", weights)
                                 .set("inData", frames)
                                 .set("outData", prefix + "out.bin")
                                 .set("traceDumpBaseName", prefix)
                                 .set("numFrames", 1)
                                 .set("layersGroupId", 1)
                                 .set("runFullNet", runFullNet)
                                 .text());
      dir.writeFile("list.txt", configList({"p.txt"}));
      const RunResult r = dir.run(program, {"list.txt"});
      const std::string where = what + ", " + program + ", runFullNet " + std::to_string(runFullNet);
      EXPECT_EQ(r.signal, 0) << where << "\n" << r.out << r.err;
      if (r.out.find("Processing Frame Number : 0") == std::string::npos ||
          r.out.find("ZARN ERROR") != std::string::npos || r.out.find("returned with error") != std::string::npos ||
          r.out.find("skipped") != std::string::npos) {
        continue;
      }
      sTbConfigParams params = {};
      params.layersGroupId = 1;
      params.runFullNet = static_cast<int8_t>(runFullNet);
      snprintf(tbTraceName, sizeof tbTraceName, "%s", prefix.c_str());
      const std::vector<std::string> names = tbTraceFileNames(network.get(), &params);
      const std::set<std::string> expected(names.begin(), names.end());
      EXPECT_EQ(names.size(), expected.size()) << where << ": a name given twice";
      const std::set<std::string> written = tracesWritten(dir, prefix);
      EXPECT_EQ(written, expected) << where << "\nwritten:" << listed(written) << "\nexpected:" << listed(expected);
      compared++;
    }
  }
  return compared;
}

TEST(TraceFileNames, AreTheTracesOfTheBundledNetworks) {
  const std::string root = sourceRootPath();
  int compared = 0;
  for (const char *name : {"detector", "detector10", "small"}) {
    BenchDir dir;
    const std::string base = name;
    dir.writeFile(base + "_net.bin", readFile(root + "/testvecs/network/" + base + "_net.bin"));
    dir.writeFile(base + "_w.bin", readFile(root + "/testvecs/network/" + base + "_params.bin"));
    const std::string frames = base == "small" ? "small_in.bin" : "detector_in.bin";
    dir.writeFile(base + "_in.bin", readFile(root + "/testvecs/input/" + frames));
    compared += compareRuns(dir, base + "_net.bin", base + "_w.bin", base + "_in.bin", base);
  }
  EXPECT_EQ(compared, 12) << "every run of the bundled networks runs its frame";
}

TEST(TraceFileNames, AreTheTracesOfRandomNetworks) {
  int compared = 0;
  for (int32_t index = 0; index < kRandomNetworks; index++) {
    const RandomNetwork rn = randomNetwork(kSeed, index);
    BenchDir dir;
    ASSERT_TRUE(writeRandomNetwork(dir.path(), rn));
    compared += compareRuns(dir, "net.bin", "w.bin", "in.bin", rn.description);
  }
  // Most networks run their frame; a few are refused or carry a probe.
  EXPECT_GE(compared, 2 * kRandomNetworks) << "too few runs compared";
}

} // namespace
