// Whole-network comparison of the two programs: orvel_bench (every layer on the emulated accelerator and
// recomputed by its reference) against orvel_bench_ref (every layer by its reference only), each run as a
// process on the same files. Reported: the time of orvel_bench, the counter "ratio" (orvel_bench over
// orvel_bench_ref) and the multiply-accumulates per second of each program.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "zarn_perf_networks.h"

namespace {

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
    const double a = runSeconds(zarn_ts::orvelBenchPath(), dir, &ok);
    const double r = runSeconds(zarn_ts::orvelBenchRefPath(), dir, &ok);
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
    const double a = runSeconds(zarn_ts::orvelBenchPath(), dir, &ok, {}, "build");
    const double r = runSeconds(zarn_ts::orvelBenchRefPath(), dir, &ok, {}, "build");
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

}  // namespace

BENCHMARK_MAIN();
