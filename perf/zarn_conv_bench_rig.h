// The rig of the per-layer convolution benchmarks: one convolution layer built through the library's
// interface (planning and coefficient packing in algInit) with seeded coefficients and input, the calls that
// run its accelerator path and its reference, and the timing loop that reports the first against the second.
#ifndef ZARN_CONV_BENCH_RIG_H
#define ZARN_CONV_BENCH_RIG_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "zarn_perf_ratio.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_engine.h"
#include "zarn_conv2d_ref.h"
#include "zarn_conv2d_setup.h"
#include "zarn_quant.h"
#include "zarn_ts_conv_layer.h"

namespace zarn_perf {

struct LayerShape {
  zarn_ts::ConvLayerShape geometry;
  int zeroEvery; // every zeroEvery-th weight is 0 (0: none)
  int weightsQ = 6, inDataQ = 4, outDataQ = 2;
  // Pitches the layer has in a network (0: the rig's own, a 4-byte border around each plane).
  int32_t inLinePitch = 0, inChPitch = 0, outLinePitch = 0, outChPitch = 0;
};

inline uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

// One convolution layer with random coefficients and input, and the calls the benchmark times.
class LayerRig {
public:
  explicit LayerRig(const LayerShape &s) : rig_(s.geometry) {
    const zarn_ts::ConvLayerShape &g = s.geometry;
    sZARN_ConvParams_t *p = rig_.convParams();
    p->weightsQ = s.weightsQ;
    p->inDataQ = s.inDataQ;
    p->outDataQ = s.outDataQ;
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
    rig_.setPitches(s.inLinePitch, s.inChPitch, s.outLinePitch, s.outChPitch);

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

// Times one layer: the accelerator path per iteration, the reference beside it (counter "ratio", "ref_ms"),
// and the multiply-accumulates per second of each when `macs` is given.
inline void runConvLayerBenchmark(benchmark::State &state, const LayerShape &shape, double macs = 0) {
  LayerRig rig(shape);
  timeAgainstReference(state, rig, macs);
}

}  // namespace zarn_perf

#endif
