// Per-layer cost of the convolution's accelerator path (transfers, kernels and their set-up, on the emulated
// accelerator) against the reference loops that recompute the same layer. Each benchmark builds one layer through
// the library's interface (planning and coefficient packing in algInit), runs both once as a warm-up, then times
// both in interleaved runs of CPU time (zarn_perf_ratio.h says what the counters give).
#include <benchmark/benchmark.h>

#include "zarn_conv_bench_rig.h"

namespace {

using zarn_perf::LayerShape;

void BM_ConvLayer(benchmark::State &state, LayerShape shape) { zarn_perf::runConvLayerBenchmark(state, shape); }

// inC, outC, groups, kernel, stride, pad, W, H, kernelType, zeroEvery
BENCHMARK_CAPTURE(BM_ConvLayer, dense_3x3_32to32_56x56, LayerShape{{32, 32, 1, 3, 1, 1, 56, 56, 1}, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvLayer, sparse_3x3_stride2_32to32_56x56, LayerShape{{32, 32, 1, 3, 2, 1, 56, 56, 0}, 2})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvLayer, dense_1x1_64to64_56x56, LayerShape{{64, 64, 1, 1, 1, 0, 56, 56, 1}, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvLayer, depthwise_3x3_64ch_56x56, LayerShape{{64, 64, 64, 3, 1, 1, 56, 56, 1}, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

ZARN_PERF_MAIN();
