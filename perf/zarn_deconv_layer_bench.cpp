// Per-layer cost of the deconvolution's accelerator path (transfers, kernels and their set-up, on the emulated
// accelerator) against the reference loops that recompute the same layer. Each benchmark builds one layer through
// the library's interface, runs both once as a warm-up (and checks that they agree), then times both in
// interleaved runs of CPU time (zarn_perf_ratio.h says what the counters give).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zarn_perf_ratio.h"
#include "zarn_conv2d_check.h"
#include "zarn_deconv.h"
#include "zarn_deconv_ref.h"
#include "zarn_deconv_setup.h"
#include "zarn_quant.h"
#include "zarn_ts_conv_layer.h"

namespace {

struct DeconvShape {
  int channels;
  int k, pad;
  int W, H;
  int quantStyle; // 0 or 10
};

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

// One deconvolution layer (the convolution rig's network with its middle layer made a deconvolution) with
// random coefficients and input, and the calls the benchmark times.
class DeconvRig {
public:
  explicit DeconvRig(const DeconvShape &s)
      : rig_(zarn_ts::ConvLayerShape{s.channels, s.channels, s.channels, s.k, 1, 0, s.W, s.H, 1}) {
    const int outW = 2 * (s.W - 1) - 2 * s.pad + s.k;
    const int outH = 2 * (s.H - 1) - 2 * s.pad + s.k;
    sZARN_CreateParams_t *cp = rig_.createParams();
    sZARN_Network_t &net = cp->network;
    net.quantStyle = s.quantStyle;
    sZARN_Layer_t &layer = net.layers[1];
    layer.layerType = ZARN_Deconv2DLayer;
    for (sZARN_DataParams_t *t : {&layer.outData[0], &net.layers[2].inData[0], &net.layers[2].outData[0]}) {
      t->dim[ZARN_DIM_W] = outW;
      t->dim[ZARN_DIM_H] = outH;
    }
    layer.outData[0].elemType = ZARN_DT_INT8;
    layer.outData[0].minVal = -40000;
    layer.outData[0].maxVal = 40000;
    sZARN_ConvParams_t *p = rig_.convParams();
    p->strideW = p->strideH = 2;
    p->padW = p->padH = s.pad;
    p->weightsQ = 6;
    p->inDataQ = 4;
    p->outDataQ = 3;
    cp->cfgGroupId = 1;
    cp->qAvgPctFirst = 20;
    cp->qAvgPctLater = 5;
    cp->qRangeMarginPct = 0;

    uint32_t seed = 2025;
    std::vector<int8_t> weights(static_cast<size_t>(s.k) * s.k * s.channels);
    for (auto &w : weights) w = static_cast<int8_t>(static_cast<int>(nextRand(&seed) % 31) - 15);
    std::vector<int16_t> bias(static_cast<size_t>(s.channels));
    for (auto &b : bias) b = static_cast<int16_t>(static_cast<int>(nextRand(&seed) % 1001) - 500);
    if (!rig_.init(weights, bias)) return;
    for (int c = 0; c < s.channels; c++)
      for (int y = 0; y < s.H; y++)
        for (int x = 0; x < s.W; x++) rig_.inputAt(c, y, x) = static_cast<uint8_t>(nextRand(&seed));
    output_.assign(rig_.outputBytes() + 64, 0);
    inPtrs_[0] = rig_.input();
    outPtrs_[0] = output_.data();
    ZARN_deconvSetupCall(rig_.obj(), rig_.layer(), outPtrs_, &sizes_);
    ready_ = true;
  }

  bool ready() const { return ready_; }

  int32_t runAccel() {
    int32_t lo = 0, hi = 0;
    return ZARN_deconvAccelRun(rig_.layer(), 1, inPtrs_, outPtrs_, rig_.scratch(), &sizes_, &lo, &hi);
  }

  void runReference() {
    uint8_t *ref = ZARN_deconvRefCompute(rig_.obj(), rig_.layer(), rig_.input(), &sizes_, 0, nullptr);
    benchmark::DoNotOptimize(ref);
    std::free(ref);
  }

  // 1 when the accelerator path's output equals the reference's.
  bool matches() {
    return ZARN_deconvCompareRef(rig_.obj(), rig_.obj()->layerCtx, rig_.layer(), ZARN_convParams(rig_.layer()),
                                 rig_.input(), output_.data(), sizes_.inElemType,
                                 static_cast<uint16_t>(sizes_.outElemType), sizes_.inW, sizes_.inH,
                                 static_cast<uint16_t>(sizes_.N), sizes_.inLinePitch, sizes_.outLinePitch,
                                 sizes_.inChPitch, sizes_.outChPitch) != 0;
  }

private:
  zarn_ts::ConvLayerRig rig_;
  std::vector<uint8_t> output_;
  uint8_t *inPtrs_[ZARN_MAX_IN_BUFS] = {};
  uint8_t *outPtrs_[ZARN_MAX_OUT_BUFS] = {};
  zarnDeconvSizes_t sizes_ = {};
  bool ready_ = false;
};

void BM_DeconvLayer(benchmark::State &state, DeconvShape shape) {
  DeconvRig rig(shape);
  zarn_perf::timeAgainstReference(state, rig);
}

// channels, kernel, pad, W, H, quantisation style
BENCHMARK_CAPTURE(BM_DeconvLayer, k4_pad1_64ch_56x56_style0, DeconvShape{64, 4, 1, 56, 56, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeconvLayer, k2_pad0_32ch_112x112_style0, DeconvShape{32, 2, 0, 112, 112, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeconvLayer, k4_pad1_64ch_56x56_style10, DeconvShape{64, 4, 1, 56, 56, 10})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DeconvLayer, k2_pad0_32ch_112x112_style10, DeconvShape{32, 2, 0, 112, 112, 10})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

ZARN_PERF_MAIN();
