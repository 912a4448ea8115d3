// Per-layer cost of the concatenation's accelerator path (requantising block copies through the transfers and
// the copy kernels, on the emulated accelerator) against the reference that recomputes the same layer. Each
// benchmark builds one layer (two inputs with different Q values, a dynamic style), runs both once as a warm-up
// and checks that they agree, then times both per iteration; the reported time is the accelerator path's, and
// the counter "ratio" is its time over the reference's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_concat.h"
#include "zarn_quant.h"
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
  if (ZARN_concatAccelRun(&sizes, h.inPtrs(), h.outPtrs()[0], h.scratch()) == 0) {
    state.SkipWithError("the accelerator path refused the layer");
    return;
  }
  uint8_t *image = ZARN_concatRefImage(&sizes, h.inPtrs());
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

  using Clock = std::chrono::steady_clock;
  double accelSeconds = 0, refSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ZARN_concatAccelRun(&sizes, h.inPtrs(), h.outPtrs()[0], h.scratch());
    const auto t1 = Clock::now();
    uint8_t *ref = ZARN_concatRefImage(&sizes, h.inPtrs());
    benchmark::DoNotOptimize(ref);
    std::free(ref);
    const auto t2 = Clock::now();
    const double accel = std::chrono::duration<double>(t1 - t0).count();
    accelSeconds += accel;
    refSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(accel);
  }
  state.counters["ref_ms"] = benchmark::Counter(refSeconds * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(refSeconds > 0 ? accelSeconds / refSeconds : 0.0);
}

// channels per input, H, W, Q of input 0 and 1, style, input 1 signed, output signed
BENCHMARK_CAPTURE(BM_ConcatLayer, two_64ch_56x56_style1, ConcatShape{64, 56, 56, 40, 80, 1, 0, 0})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConcatLayer, two_64ch_56x56_style10_signed, ConcatShape{64, 56, 56, 5, 7, 10, 1, 1})
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
