// Per-layer cost of the concatenation's accelerator path (requantising block copies through the transfers and the
// copy kernels, on the emulated accelerator) against the reference that recomputes the same layer. Each benchmark
// builds one layer (two inputs with different Q values, a dynamic style), runs both once as a warm-up and checks
// that they agree, then times both in interleaved runs of CPU time (zarn_perf_ratio.h says what the counters
// give).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_concat.h"
#include "zarn_quant.h"
#include "zarn_perf_ratio.h"
#include "zarn_ts_layer_harness.h"

namespace {

struct ConcatShape {
  int32_t channels; // of each of the two inputs
  int32_t h, w;
  int32_t q0, q1;   // the inputs' Q values
  int32_t style;
  int32_t in1Signed, outSigned;
};

int32_t quietUpdate(sZARN_Layer_t *, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                    int32_t) {
  return 0;
}

void BM_ConcatLayer(benchmark::State &state, ConcatShape shape) {
  zarn_ts::LayerHarness h(ZARN_ConcatLayer);
  h.createParams()->network.quantStyle = shape.style;
  h.addInput(zarn_ts::HTensor{1, shape.channels, shape.h, shape.w, 0, shape.q0});
  h.addInput(zarn_ts::HTensor{1, shape.channels, shape.h, shape.w, shape.in1Signed, shape.q1});
  h.setOutput(zarn_ts::HTensor{1, 2 * shape.channels, shape.h, shape.w, shape.outSigned});
  uint32_t seed = 7;
  for (size_t i = 0; i < 2; i++)
    for (int32_t c = 0; c < shape.channels; c++)
      for (int32_t y = 0; y < shape.h; y++)
        for (int32_t x = 0; x < shape.w; x++) {
          seed = seed * 1103515245u + 12345u;
          h.at(i, 0, c, y, x) = static_cast<uint8_t>(seed >> 16);
        }
  h.prepare();
  zarnConcatSizes_t sizes;
  if (ZARN_concatPrepare(h.obj(), h.layer(), h.outPtrs(), quietUpdate, &sizes) == 0) {
    state.SkipWithError("the layer computes nothing in this style");
    return;
  }
  // Warm-up, and a check that the path being timed computes the layer.
  zarn_perf::InterleavedTimes times;
  double t0 = zarn_perf::threadCpuSeconds();
  const bool refused = ZARN_concatAccelRun(&sizes, h.inPtrs(), h.outPtrs()[0], h.scratch()) == 0;
  times.firstA = zarn_perf::threadCpuSeconds() - t0;
  if (refused) {
    state.SkipWithError("the accelerator path refused the layer");
    return;
  }
  t0 = zarn_perf::threadCpuSeconds();
  uint8_t *image = ZARN_concatRefImage(&sizes, h.inPtrs());
  times.firstB = zarn_perf::threadCpuSeconds() - t0;
  const uint8_t *out = h.out();
  for (int32_t c = 0; c < sizes.outC && image != nullptr; c++)
    for (int32_t y = 0; y < sizes.outH; y++)
      if (std::memcmp(out + h.outOffset(0, c, y, 0), image + (static_cast<size_t>(c) * sizes.outH + y) * sizes.outW,
                      static_cast<size_t>(sizes.outW)) != 0) {
        std::free(image);
        state.SkipWithError("the accelerator path does not match the reference");
        return;
      }
  std::free(image);

  zarn_perf::timeInterleaved(
      state, times, [&] { return ZARN_concatAccelRun(&sizes, h.inPtrs(), h.outPtrs()[0], h.scratch()) != 0; },
      [&] {
        uint8_t *ref = ZARN_concatRefImage(&sizes, h.inPtrs());
        benchmark::DoNotOptimize(ref);
        std::free(ref);
        return true;
      },
      zarn_perf::threadCpuSeconds);
  times.report(state);
}

// channels per input, H, W, Q of input 0 and 1, style, input 1 signed, output signed
BENCHMARK_CAPTURE(BM_ConcatLayer, two_64ch_56x56_style1, ConcatShape{64, 56, 56, 40, 80, 1, 0, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConcatLayer, two_64ch_56x56_style10_signed, ConcatShape{64, 56, 56, 5, 7, 10, 1, 1})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

ZARN_PERF_MAIN();
