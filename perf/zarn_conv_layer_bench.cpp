// Per-layer cost of the convolution's accelerator path (transfers, kernels and their set-up, on the emulated
// accelerator) against the reference loops that recompute the same layer. Each benchmark builds one layer
// through the library's interface (planning and coefficient packing in algInit), runs both once as a warm-up,
// then times both per iteration; the reported time is the accelerator path's, and the counter "ratio" is its
// time over the reference's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "zarn_conv2d_check.h"
#include "zarn_conv2d_engine.h"
#include "zarn_conv2d_ref.h"
#include "zarn_conv2d_setup.h"
#include "zarn_quant.h"
#include "zarn_ts_conv_layer.h"

namespace {

struct LayerShape {
  zarn_ts::ConvLayerShape geometry;
  int zeroEvery; // every zeroEvery-th weight is 0 (0: none)
};

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

// One convolution layer with random coefficients and input, and the calls the benchmark times.
class LayerRig {
public:
  explicit LayerRig(const LayerShape &s) : rig_(s.geometry) {
    const zarn_ts::ConvLayerShape &g = s.geometry;
    sZARN_ConvParams_t *p = rig_.convParams();
    p->weightsQ = 6;
    p->inDataQ = 4;
    p->outDataQ = 2;
    sZARN_CreateParams_t *cp = rig_.createParams();
    cp->cfgGroupId = 1;
    cp->qAvgPctFirst = 20;
    cp->qAvgPctLater = 5;
    cp->qRangeMarginPct = 0;

    uint32_t seed = 2024;
    std::vector<int8_t> weights(rig_.weightCount());
    for (size_t i = 0; i < weights.size(); i++) {
      const bool zero = s.zeroEvery > 0 && i % static_cast<size_t>(s.zeroEvery) == 0;
      weights[i] = zero ? 0 : static_cast<int8_t>(static_cast<int>(nextRand(&seed) % 31) - 15);
    }
    std::vector<int16_t> bias(static_cast<size_t>(g.outC));
    for (auto &b : bias) b = static_cast<int16_t>(static_cast<int>(nextRand(&seed) % 1001) - 500);
    if (!rig_.init(weights, bias)) return;

    for (int c = 0; c < g.inC; c++)
      for (int y = 0; y < g.H; y++)
        for (int x = 0; x < g.W; x++) rig_.inputAt(c, y, x) = static_cast<uint8_t>(nextRand(&seed));
    output_.assign(rig_.outputBytes() + 64, 0);
    inPtrs_[0] = rig_.input();
    outPtrs_[0] = output_.data();
    ZARN_convSetupCall(rig_.obj(), rig_.layer(), inPtrs_, outPtrs_, &sizes_);
    ready_ = true;
  }

  bool ready() const { return ready_; }

  int32_t runAccel() {
    return ZARN_convAccelRun(rig_.obj(), rig_.obj()->layerCtx, rig_.layer(), inPtrs_, outPtrs_, rig_.scratch(),
                             &sizes_);
  }

  void runReference() {
    zarnConvRefResult_t result;
    ZARN_convRefCompute(rig_.obj(), rig_.layer(), &sizes_, rig_.input(), sizes_.inElemType, sizes_.batchCount, 0,
                        ZARN_updateOutQ, &result);
    benchmark::DoNotOptimize(result.planes);
    ZARN_convRefFree(&result);
  }

  // 1 when the accelerator path's output equals the reference's.
  bool matches() {
    return ZARN_convCompareRef(rig_.obj(), rig_.obj()->layerCtx, rig_.layer(), ZARN_convParams(rig_.layer()),
                               &sizes_, rig_.input(), output_.data(), sizes_.inElemType,
                               static_cast<uint16_t>(sizes_.batchCount), rig_.scratch()) != 0;
  }

private:
  zarn_ts::ConvLayerRig rig_;
  std::vector<uint8_t> output_;
  uint8_t *inPtrs_[ZARN_MAX_IN_BUFS] = {};
  uint8_t *outPtrs_[ZARN_MAX_OUT_BUFS] = {};
  zarnConvSizes_t sizes_ = {};
  bool ready_ = false;
};

void BM_ConvLayer(benchmark::State &state, LayerShape shape) {
  LayerRig rig(shape);
  if (!rig.ready()) {
    state.SkipWithError("the layer could not be initialised");
    return;
  }
  // Warm-up, and a check that the path being timed computes the layer.
  if (rig.runAccel() == 0) {
    state.SkipWithError("the accelerator path refused the layer");
    return;
  }
  rig.runReference();
  if (!rig.matches()) {
    state.SkipWithError("the accelerator path does not match the reference");
    return;
  }
  using Clock = std::chrono::steady_clock;
  double accelSeconds = 0, refSeconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rig.runAccel();
    const auto t1 = Clock::now();
    rig.runReference();
    const auto t2 = Clock::now();
    const double accel = std::chrono::duration<double>(t1 - t0).count();
    accelSeconds += accel;
    refSeconds += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(accel);
  }
  state.counters["ref_ms"] = benchmark::Counter(refSeconds * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(refSeconds > 0 ? accelSeconds / refSeconds : 0.0);
}

// inC, outC, groups, kernel, stride, pad, W, H, kernelType, zeroEvery
BENCHMARK_CAPTURE(BM_ConvLayer, dense_3x3_32to32_56x56, LayerShape{{32, 32, 1, 3, 1, 1, 56, 56, 1}, 0})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvLayer, sparse_3x3_stride2_32to32_56x56, LayerShape{{32, 32, 1, 3, 2, 1, 56, 56, 0}, 2})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvLayer, dense_1x1_64to64_56x56, LayerShape{{64, 64, 1, 1, 1, 0, 56, 56, 1}, 0})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvLayer, depthwise_3x3_64ch_56x56, LayerShape{{64, 64, 64, 3, 1, 1, 56, 56, 1}, 0})
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
