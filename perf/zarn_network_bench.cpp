// Whole-network comparison of the two programs: orvel_bench (every layer on the emulated accelerator and
// recomputed by its reference) against orvel_bench_ref (every layer by its reference only), each run as a
// process on the same files. Reported: the time of orvel_bench, the counter "ratio" (orvel_bench over
// orvel_bench_ref) and the multiply-accumulates per second of each program.
//
// Environment, for comparing builds and profiling by hand:
//   ZARN_PERF_ORVEL_BENCH, ZARN_PERF_ORVEL_BENCH_REF  the two programs to run (default: this build's);
//   ZARN_PERF_WRITE_NETWORKS=<folder>                  writes each network's files into <folder>/<name> and exits.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "zarn_perf_networks.h"

namespace {

const char *programPath(const char *variable, const char *fallback) {
  const char *v = std::getenv(variable);
  return v != nullptr && v[0] != 0 ? v : fallback;
}
const char *benchProgram() { return programPath("ZARN_PERF_ORVEL_BENCH", zarn_ts::orvelBenchPath()); }
const char *refProgram() { return programPath("ZARN_PERF_ORVEL_BENCH_REF", zarn_ts::orvelBenchRefPath()); }

double runSeconds(const char *program, const zarn_ts::BenchDir &dir, bool *ok,
                  const std::vector<std::string> &args = {"list.txt"}, const std::string &folder = "") {
  const auto start = std::chrono::steady_clock::now();
  const zarn_ts::RunResult r = zarn_ts::runProgram(program, args, folder.empty() ? dir.path() : dir.path(folder));
  const auto stop = std::chrono::steady_clock::now();
  if (r.exitCode != 0 || r.out.find("FAILED") != std::string::npos) *ok = false;
  return std::chrono::duration<double>(stop - start).count();
}

void wholeNetwork(benchmark::State &state, zarn_perf::PerfNetwork (*make)()) {
  const zarn_perf::PerfNetwork net = make();
  zarn_ts::BenchDir dir;
  zarn_perf::writeNetworkFiles(dir, net);
  bool ok = true;
  double accel = 0, ref = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    const double a = runSeconds(benchProgram(), dir, &ok);
    const double r = runSeconds(refProgram(), dir, &ok);
    state.SetIterationTime(a);
    accel += a;
    ref += r;
    runs++;
  }
  if (!ok) state.SkipWithError("a program failed or a layer printed FAILED");
  state.counters["ratio"] = accel / ref;
  state.counters["GMAC/s_bench"] = net.macs * runs / accel / 1e9;
  state.counters["GMAC/s_ref"] = net.macs * runs / ref / 1e9;
}

// The bundled example as the README's first command runs it: the calibrated detector (four frames) and the
// small style-0 network (two frames), from a build folder beside the repository's testvecs/.
void bundledExample(benchmark::State &state) {
  zarn_ts::BenchDir dir;
  if (symlink((std::string(zarn_ts::sourceRootPath()) + "/testvecs").c_str(), dir.path("testvecs").c_str()) != 0) {
    state.SkipWithError("cannot link testvecs");
    return;
  }
  dir.makeDir("build");
  bool ok = true;
  double accel = 0, ref = 0;
  for (auto _ : state) {
    const double a = runSeconds(benchProgram(), dir, &ok, {}, "build");
    const double r = runSeconds(refProgram(), dir, &ok, {}, "build");
    state.SetIterationTime(a);
    accel += a;
    ref += r;
  }
  if (!ok) state.SkipWithError("a program failed or a layer printed FAILED");
  state.counters["ratio"] = accel / ref;
  state.counters["s_bench"] = accel / static_cast<double>(state.iterations());
  state.counters["s_ref"] = ref / static_cast<double>(state.iterations());
}

BENCHMARK(bundledExample)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeNetwork, mobilenet_like, zarn_perf::mobileNetLike)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeNetwork, vgg_like, zarn_perf::vggLike)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Copies a network's files out of a scratch folder into <root>/<name>.
bool writeNetworkCopy(const std::string &root, const zarn_perf::PerfNetwork &net) {
  zarn_ts::BenchDir dir;
  zarn_perf::writeNetworkFiles(dir, net);
  const std::string folder = root + "/" + net.name;
  mkdir(root.c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  for (const char *name : {"net.bin", "w.bin", "in.bin", "p.txt", "list.txt"}) {
    const std::vector<uint8_t> bytes = dir.readFile(name);
    std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      fprintf(stderr, "could not write %s/%s\n", folder.c_str(), name);
      return false;
    }
  }
  printf("wrote %s\n", folder.c_str());
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (const char *root = std::getenv("ZARN_PERF_WRITE_NETWORKS")) {
    const bool ok = writeNetworkCopy(root, zarn_perf::mobileNetLike()) && writeNetworkCopy(root, zarn_perf::vggLike());
    return ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
