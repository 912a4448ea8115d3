// Whole-network comparison of the two programs: orvel_bench (every layer on the emulated accelerator and
// recomputed by its reference) against orvel_bench_ref (every layer by its reference only), each run as a
// process on the same files, in CPU time (user and system) of the process. Each network runs in turn
// orvel_bench on its first frame, orvel_bench_ref on its first frame, then both on all kPerfFrames frames,
// kInterleavedRuns times (zarn_perf_ratio.h). Reported:
//   ratio, ratio_q1, ratio_q3              orvel_bench / orvel_bench_ref on the first frame (whole runs, with
//                                          the process start and the set-up): the median and the quartiles;
//   bench_ms, ref_ms                       the median CPU time of those runs;
//   warm_ratio, warm_ratio_q1, _q3         the same for each frame after the first (the difference between a
//                                          run of every frame and a run of the first, per further frame; the
//                                          ratio of the two medians, as single differences are noisy);
//   warm_bench_ms, warm_ref_ms             the median CPU time of such a frame;
//   GMAC/s_bench, GMAC/s_ref               multiply-accumulates per second of a warm frame.
// The networks: MobileNet-like and VGG-like (zarn_perf_networks.h) in quantisation style 0 and, calibrated,
// in style 1; and the bundled example as the README's first command runs it.
//
// Environment, for comparing builds and profiling by hand:
//   ZARN_PERF_ORVEL_BENCH, ZARN_PERF_ORVEL_BENCH_REF  the two programs to run (default: this build's; a build
//                                                      configured with ZARN_AVX2_FORMS=OFF runs them as an x86-64
//                                                      without AVX2 does);
//   ZARN_PERF_RUNS                                     more interleaved runs;
//   ZARN_PERF_WRITE_NETWORKS=<folder>                  writes each network's files (style 1 calibrated) into
//                                                      <folder>/<name> and exits.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "zarn_perf_networks.h"
#include "zarn_perf_ratio.h"

namespace {

const char *programPath(const char *variable, const char *fallback) {
  const char *v = std::getenv(variable);
  return v != nullptr && v[0] != 0 ? v : fallback;
}
const char *benchProgram() { return programPath("ZARN_PERF_ORVEL_BENCH", zarn_ts::orvelBenchPath()); }
const char *refProgram() { return programPath("ZARN_PERF_ORVEL_BENCH_REF", zarn_ts::orvelBenchRefPath()); }

// CPU seconds (user and system) of the children waited for so far.
double childrenCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  auto seconds = [](const timeval &t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// Runs a program and gives its CPU seconds; `ok` becomes false when it fails or a layer prints FAILED.
double runCpuSeconds(const char *program, const zarn_ts::BenchDir &dir, bool *ok, const std::vector<std::string> &args,
                     const std::string &folder = "") {
  const double before = childrenCpuSeconds();
  const zarn_ts::RunResult r = zarn_ts::runProgram(program, args, folder.empty() ? dir.path() : dir.path(folder));
  const double after = childrenCpuSeconds();
  if (r.exitCode != 0 || r.out.find("FAILED") != std::string::npos) *ok = false;
  return after - before;
}

void wholeNetwork(benchmark::State &state, zarn_perf::PerfNetwork (*make)(int32_t), int32_t style) {
  const zarn_perf::PerfNetwork net = make(style);
  zarn_ts::BenchDir dir;
  if (!zarn_perf::writeNetworkFiles(dir, net, refProgram())) {
    state.SkipWithError("the network could not be calibrated");
    return;
  }
  bool ok = true;
  zarn_perf::InterleavedTimes first, warm;
  warm.pairedMedian = false;
  const int runs = zarn_perf::interleavedRuns();
  for (auto _ : state) {
    for (int i = 0; i < runs && ok; i++) {
      const double a1 = runCpuSeconds(benchProgram(), dir, &ok, {"list.txt"});
      const double b1 = runCpuSeconds(refProgram(), dir, &ok, {"list.txt"});
      const double aAll = runCpuSeconds(benchProgram(), dir, &ok, {"list_all.txt"});
      const double bAll = runCpuSeconds(refProgram(), dir, &ok, {"list_all.txt"});
      first.a.push_back(a1);
      first.b.push_back(b1);
      warm.a.push_back((aAll - a1) / (zarn_perf::kPerfFrames - 1));
      warm.b.push_back((bAll - b1) / (zarn_perf::kPerfFrames - 1));
    }
    state.SetIterationTime(zarn_perf::quantile(first.a, 0.5));
  }
  if (!ok) {
    state.SkipWithError("a program failed or a layer printed FAILED");
    return;
  }
  first.report(state, "", "bench", "ref");
  warm.report(state, "warm_", "bench", "ref");
  const double a = zarn_perf::quantile(warm.a, 0.5), b = zarn_perf::quantile(warm.b, 0.5);
  if (a > 0 && b > 0) {
    state.counters["GMAC/s_bench"] = net.macs / a / 1e9;
    state.counters["GMAC/s_ref"] = net.macs / b / 1e9;
  }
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
  zarn_perf::InterleavedTimes t;
  zarn_perf::timeInterleaved(
      state, t, [&] { return runCpuSeconds(benchProgram(), dir, &ok, {}, "build") >= 0; },
      [&] { return runCpuSeconds(refProgram(), dir, &ok, {}, "build") >= 0; }, childrenCpuSeconds);
  if (!ok) {
    state.SkipWithError("a program failed or a layer printed FAILED");
    return;
  }
  t.report(state, "", "bench", "ref");
}

BENCHMARK(bundledExample)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeNetwork, mobilenet_like, zarn_perf::mobileNetLike, 0)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeNetwork, vgg_like, zarn_perf::vggLike, 0)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeNetwork, mobilenet_like_style1, zarn_perf::mobileNetLike, 1)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(wholeNetwork, vgg_like_style1, zarn_perf::vggLike, 1)
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Copies a network's files out of a scratch folder into <root>/<name>.
bool writeNetworkCopy(const std::string &root, const zarn_perf::PerfNetwork &net) {
  zarn_ts::BenchDir dir;
  if (!zarn_perf::writeNetworkFiles(dir, net, refProgram())) {
    fprintf(stderr, "could not calibrate %s\n", net.name.c_str());
    return false;
  }
  const std::string folder = root + "/" + net.name;
  mkdir(root.c_str(), 0755);
  mkdir(folder.c_str(), 0755);
  for (const char *name : {"net.bin", "w.bin", "in.bin", "p.txt", "list.txt", "p_all.txt", "list_all.txt"}) {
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
    bool ok = true;
    for (int32_t style : {0, 1}) {
      ok = ok && writeNetworkCopy(root, zarn_perf::mobileNetLike(style)) &&
           writeNetworkCopy(root, zarn_perf::vggLike(style));
    }
    return ok ? 0 : 1;
  }
  zarn_perf::prepareRun();
  benchmark::AddCustomContext("programs", std::string(benchProgram()) + ", " + refProgram());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
