// The timing every per-layer benchmark shares, and what each benchmark program says about the machine.
//
// A layer's accelerator path and its reference are each run once after set-up (the first frame: cold caches,
// first touch of the layer's buffers, the check that the two paths agree), then at least kInterleavedRuns
// times each, alternating (accelerator, reference, accelerator, ...), every call timed in CPU time of the
// calling thread, so that other programs on the machine take nothing from the figures. Reported:
//   ratio, ratio_q1, ratio_q3  the median and the quartiles of the warm runs' accelerator / reference ratios,
//                              each run against the reference run that follows it (the spread is q3 - q1);
//   accel_ms, ref_ms           the median warm CPU time of each path;
//   first_ratio, first_accel_ms, first_ref_ms  the first frame's;
//   runs                       the warm runs of each path.
// The time Google Benchmark prints is the accelerator path's warm CPU time per run.
#ifndef ZARN_PERF_RATIO_H
#define ZARN_PERF_RATIO_H

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zema_avx2.h"

namespace zarn_perf {

constexpr int kInterleavedRuns = 15;

// CPU seconds this thread has used.
inline double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The warm runs of each path: ZARN_PERF_RUNS when set (at least kInterleavedRuns), else kInterleavedRuns.
inline int interleavedRuns() {
  const char *v = std::getenv("ZARN_PERF_RUNS");
  const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
  return n > kInterleavedRuns && n <= 100000 ? static_cast<int>(n) : kInterleavedRuns;
}

// The value at fraction q (0..1) of the sorted values, interpolated between neighbours.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(at);
  const size_t hi = lo + 1 < v.size() ? lo + 1 : lo;
  return v[lo] + (v[hi] - v[lo]) * (at - static_cast<double>(lo));
}

// Interleaved CPU times of two paths and the counters above. `a` is the accelerator path (or orvel_bench),
// `b` its reference (or orvel_bench_ref); run i of `a` ran just before run i of `b`.
struct InterleavedTimes {
  double firstA = 0, firstB = 0;
  std::vector<double> a, b;
  bool pairedMedian = true;

  // The counters, each name after `prefix`; `unit` scales seconds to the unit named `unitName`.
  void report(benchmark::State &state, const std::string &prefix = "", const char *aName = "accel",
              const char *bName = "ref", double unit = 1e3, const char *unitName = "ms") const {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
      if (b[i] > 0) ratios.push_back(a[i] / b[i]);
    }
    auto set = [&state, &prefix](const std::string &name, double v) {
      state.counters[prefix + name] = benchmark::Counter(v);
    };
    // Paired runs give the median of their ratios; differences of runs (`pairedMedian` false) are too noisy
    // one by one, and give the ratio of the two medians.
    set("ratio", pairedMedian ? quantile(ratios, 0.5) : quantile(a, 0.5) / quantile(b, 0.5));
    set("ratio_q1", quantile(ratios, 0.25));
    set("ratio_q3", quantile(ratios, 0.75));
    set(std::string(aName) + "_" + unitName, quantile(a, 0.5) * unit);
    set(std::string(bName) + "_" + unitName, quantile(b, 0.5) * unit);
    if (firstA > 0 && firstB > 0) {
      set("first_ratio", firstA / firstB);
      set(std::string("first_") + aName + "_" + unitName, firstA * unit);
      set(std::string("first_") + bName + "_" + unitName, firstB * unit);
    }
    if (prefix.empty()) set("runs", static_cast<double>(a.size()));
  }
};

// Runs `runA` and `runB` alternately, `interleavedRuns()` times each, timing each call with `clock`
// (seconds). One Google Benchmark iteration (register with Iterations(1)); its manual time is the median of
// `runA`. Returns false (the state skipped with `failure`) when a call reports a failure.
template <typename RunA, typename RunB, typename Clock>
bool timeInterleaved(benchmark::State &state, InterleavedTimes &t, RunA &&runA, RunB &&runB, Clock &&clock) {
  const int runs = interleavedRuns();
  bool ok = true;
  for (auto _ : state) {
    for (int i = 0; i < runs && ok; i++) {
      const double t0 = clock();
      ok = runA() && ok;
      const double t1 = clock();
      ok = runB() && ok;
      const double t2 = clock();
      t.a.push_back(t1 - t0);
      t.b.push_back(t2 - t1);
    }
    state.SetIterationTime(quantile(t.a, 0.5));
  }
  return ok;
}

// rig: ready() (the layer could be initialised), runAccel() (non-zero when the path ran), runReference(),
// matches() (the two results are equal). With `macs`, the multiply-accumulates of one run, the counters also
// give each path's multiply-accumulates per second (from the median times).
template <typename Rig>
void timeAgainstReference(benchmark::State &state, Rig &rig, double macs = 0) {
  if (!rig.ready()) {
    state.SkipWithError("the layer could not be initialised");
    return;
  }
  InterleavedTimes t;
  double t0 = threadCpuSeconds();
  if (rig.runAccel() == 0) {
    state.SkipWithError("the accelerator path refused the layer");
    return;
  }
  t.firstA = threadCpuSeconds() - t0;
  t0 = threadCpuSeconds();
  rig.runReference();
  t.firstB = threadCpuSeconds() - t0;
  if (!rig.matches()) {
    state.SkipWithError("the accelerator path does not match the reference");
    return;
  }
  timeInterleaved(
      state, t, [&rig] { return rig.runAccel() != 0; },
      [&rig] {
        rig.runReference();
        return true;
      },
      threadCpuSeconds);
  t.report(state);
  if (macs > 0) {
    const double a = quantile(t.a, 0.5), b = quantile(t.b, 0.5);
    if (a > 0 && b > 0) {
      state.counters["GMAC/s_accel"] = benchmark::Counter(macs / a / 1e9);
      state.counters["GMAC/s_ref"] = benchmark::Counter(macs / b / 1e9);
    }
  }
}

// The processor's vector instruction sets (from /proc/cpuinfo) and whether the kernels' 256-bit forms run.
inline std::string instructionSet() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, flags, model;
  while (std::getline(cpuinfo, line) && (flags.empty() || model.empty())) {
    if (flags.empty() && line.compare(0, 5, "flags") == 0) flags = line.substr(line.find(':') + 1) + " ";
    if (model.empty() && line.compare(0, 10, "model name") == 0) model = line.substr(line.find(':') + 2);
  }
  std::string have;
  for (const char *f : {"sse2", "ssse3", "sse4_1", "sse4_2", "avx", "avx2", "avx512f", "avx512bw", "avx512_vnni"}) {
    if (flags.find(std::string(" ") + f + " ") != std::string::npos) have += std::string(have.empty() ? "" : " ") + f;
  }
  return (model.empty() ? std::string("unknown processor") : model) + "; " + (have.empty() ? "no flags read" : have) +
         "; 256-bit forms " + (zema::avx2_available() ? "on" : "off");
}

// The load averages over 1, 5 and 15 minutes and the number of processors online.
inline std::string machineLoad() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  std::ostringstream s;
  s << one << " " << five << " " << fifteen << " on " << sysconf(_SC_NPROCESSORS_ONLN) << " processors";
  return s.str();
}

// What every benchmark program does before it runs: ZARN_PERF_AVX2=off switches the kernels' 256-bit forms
// off (the SSE2 forms run as on an x86-64 without AVX2); the instruction set and the load at the start go
// into the report's context.
inline void prepareRun() {
  const char *avx2 = std::getenv("ZARN_PERF_AVX2");
  if (avx2 != nullptr && std::strcmp(avx2, "off") == 0) zema::set_avx2_allowed(false);
  benchmark::AddCustomContext("instruction_set", instructionSet());
  benchmark::AddCustomContext("load_at_start", machineLoad());
}

}  // namespace zarn_perf

// BENCHMARK_MAIN with prepareRun() first.
#define ZARN_PERF_MAIN()                                                   \
  int main(int argc, char **argv) {                                        \
    zarn_perf::prepareRun();                                               \
    benchmark::Initialize(&argc, argv);                                    \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;      \
    benchmark::RunSpecifiedBenchmarks();                                   \
    benchmark::Shutdown();                                                 \
    return 0;                                                              \
  }                                                                        \
  int main(int, char **)

#endif
