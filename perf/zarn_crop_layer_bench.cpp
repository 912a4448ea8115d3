// Per-layer cost of the crop's accelerator path (the window of every channel moved by auto-increment transfers on
// the emulated controller) against the reference that rebuilds the same output. Runs both once as a warm-up and
// checks that they agree, then times both in interleaved runs of CPU time (zarn_perf_ratio.h says what the
// counters give).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_crop.h"
#include "zarn_perf_ratio.h"
#include "zarn_ts_layer_harness.h"

namespace {

struct CropShape {
  int32_t channels, inH, inW, outH, outW, offsetW, offsetH;
};

void BM_CropLayer(benchmark::State &state, CropShape shape) {
  zarn_ts::LayerHarness h(ZARN_CropLayer);
  h.addInput(zarn_ts::HTensor{1, shape.channels, shape.inH, shape.inW});
  h.setOutput(zarn_ts::HTensor{1, shape.channels, shape.outH, shape.outW});
  h.words()[0] = shape.channels;
  h.words()[3] = shape.offsetW;
  h.words()[4] = shape.offsetH;
  for (int32_t c = 0; c < shape.channels; c++)
    for (int32_t y = 0; y < shape.inH; y++)
      for (int32_t x = 0; x < shape.inW; x++) h.at(0, 0, c, y, x) = static_cast<uint8_t>(c * 31 + y * 7 + x);
  h.prepare();
  zarnCropSizes_t sizes;
  ZARN_cropSizes(h.obj(), h.layer(), &sizes);
  zarn_perf::InterleavedTimes times;
  double t0 = zarn_perf::threadCpuSeconds();
  const bool refused = ZARN_cropAccelRun(&sizes, h.inPtrs()[0], h.outPtrs()[0], h.scratch()) == 0;
  times.firstA = zarn_perf::threadCpuSeconds() - t0;
  if (refused) {
    state.SkipWithError("the accelerator path refused the layer");
    return;
  }
  t0 = zarn_perf::threadCpuSeconds();
  uint8_t *image = ZARN_cropRefImage(&sizes, h.inPtrs()[0]);
  times.firstB = zarn_perf::threadCpuSeconds() - t0;
  for (int32_t c = 0; c < sizes.outC && image != nullptr; c++)
    for (int32_t y = 0; y < sizes.outH; y++)
      if (std::memcmp(h.out() + h.outOffset(0, c, y, 0),
                      image + static_cast<size_t>(c) * sizes.outChPitch + static_cast<size_t>(y) * sizes.outLinePitch,
                      static_cast<size_t>(sizes.outW)) != 0) {
        std::free(image);
        state.SkipWithError("the accelerator path does not match the reference");
        return;
      }
  std::free(image);

  zarn_perf::timeInterleaved(
      state, times, [&] { return ZARN_cropAccelRun(&sizes, h.inPtrs()[0], h.outPtrs()[0], h.scratch()) != 0; },
      [&] {
        uint8_t *ref = ZARN_cropRefImage(&sizes, h.inPtrs()[0]);
        benchmark::DoNotOptimize(ref);
        std::free(ref);
        return true;
      },
      zarn_perf::threadCpuSeconds);
  times.report(state);
}

// channels, input H and W, output H and W, offsets W and H
BENCHMARK_CAPTURE(BM_CropLayer, crop_64ch_60x60_to_56x56, CropShape{64, 60, 60, 56, 56, 2, 2})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CropLayer, crop_3ch_100x70_to_64x64, CropShape{3, 70, 100, 64, 64, 8, 2})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

ZARN_PERF_MAIN();
