// Per-layer cost of the pooling layer's accelerator path (transfers, kernels and their set-up, on the emulated
// accelerator) against the reference loops that recompute and compare the same layer. Each benchmark builds one
// layer (a producer record and the pooling record, padded feature maps, the scratch table), runs both once as a
// warm-up, then times both in interleaved runs of CPU time (zarn_perf_ratio.h says what the counters give).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_perf_ratio.h"
#include "zarn_pool_check.h"
#include "zarn_pool_process.h"
#include "zarn_pool_ref.h"
#include "zarn_pool_setup.h"

namespace {

struct PoolShape {
  int type;  // 0 maximum, 1 average
  int k;     // kernel (0: global)
  int stride, pad;
  int C, H, W;
};

constexpr int kBorder = 4;

int padded(int extent) { return extent <= 31 ? 40 : ((extent + 31) & ~31) + 8; }

void setTensor(sZARN_DataParams_t *d, int32_t id, int32_t c, int32_t h, int32_t w) {
  d->dataId = id;
  d->dim[ZARN_DIM_N] = 1;
  d->dim[ZARN_DIM_C] = c;
  d->dim[ZARN_DIM_H] = h;
  d->dim[ZARN_DIM_W] = w;
  d->pitch[ZARN_PITCH_LINE] = padded(w);
  d->pitch[ZARN_PITCH_CHANNEL] = padded(w) * padded(h);
  d->pitch[ZARN_PITCH_IMAGE] = padded(w) * padded(h) * c;
}

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

class PoolRig {
public:
  explicit PoolRig(const PoolShape &s) {
    cp_ = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
    cp_->size = sizeof(sZARN_CreateParams_t);
    cp_->network.numLayers = 2;
    cp_->network.dataElemSize = 1;
    cp_->network.quantStyle = ZARN_quantStyleFixed;
    sZARN_Layer_t &data = cp_->network.layers[0];
    data.layerType = ZARN_DataLayer;
    data.numOutBufs = 1;
    setTensor(&data.outData[0], 0, s.C, s.H, s.W);
    layer_ = &cp_->network.layers[1];
    layer_->layerType = ZARN_PoolingLayer;
    layer_->numInBufs = 1;
    layer_->numOutBufs = 1;
    layer_->inData[0] = data.outData[0];
    const bool global = s.k == 0;
    if (global) {
      setTensor(&layer_->outData[0], 1, 1, 1, s.C);
    } else {
      setTensor(&layer_->outData[0], 1, s.C, (s.H + s.stride - 1) / s.stride, (s.W + s.stride - 1) / s.stride);
    }
    sZARN_PoolingParams_t *p = ZARN_poolingParams(layer_);
    p->numChannels = s.C;
    p->poolingType = s.type;
    p->kernelW = p->kernelH = s.k;
    p->strideW = p->strideH = s.stride;
    p->padW = p->padH = s.pad;
    if (ZARN_poolingCheckParams(cp_, 1) != 0) return;

    std::memset(&obj_, 0, sizeof(obj_));
    obj_.createParams = cp_;
    const sZARN_DataParams_t &in = layer_->inData[0];
    input_.assign(static_cast<size_t>(in.pitch[ZARN_PITCH_IMAGE]), 0);
    uint32_t seed = 77;
    for (int c = 0; c < s.C; c++)
      for (int y = 0; y < s.H; y++)
        for (int x = 0; x < s.W; x++)
          input_[static_cast<size_t>(c) * in.pitch[ZARN_PITCH_CHANNEL] + (y + kBorder) * in.pitch[ZARN_PITCH_LINE] +
                 x + kBorder] = static_cast<uint8_t>(nextRand(&seed));
    output_.assign(static_cast<size_t>(layer_->outData[0].pitch[ZARN_PITCH_IMAGE]), 0);
    for (int e = 0; e < 6; e++) {
      blocks_[e].assign(32768, 0);
      scratch_[e].base = blocks_[e].data();
      scratch_[e].size = 32768;
    }
    inPtrs_[0] = input_.data();
    outPtrs_[0] = output_.data();
    if (ZARN_poolingSetupCall(&obj_, layer_, inPtrs_, outPtrs_, &call_) != 0) return;
    refBuf_ = call_.buf;
    if (s.type == 1) {
      zarnPoolingCall_t scaled = call_;
      ZARN_poolingRefScaling(&scaled);
      refBuf_ = scaled.buf;
    }
    ready_ = true;
  }
  ~PoolRig() { std::free(cp_); }

  bool ready() const { return ready_; }
  int32_t runAccel() { return ZARN_poolingAccelRun(&obj_, layer_, &call_, scratch_); }
  // The reference recomputes the layer and compares it with the output; 1 when they match.
  int32_t runReference() {
    const zarnPoolRefMode_t mode = {0, 0, nullptr};
    return ZARN_poolingRefRun(&obj_, layer_, ZARN_poolingParams(layer_), input_.data(), output_.data(), &refBuf_,
                              call_.planes, call_.global, &mode);
  }

private:
  sZARN_CreateParams_t *cp_ = nullptr;
  sZARN_Layer_t *layer_ = nullptr;
  zarnAlgObj_t obj_ = {};
  std::vector<uint8_t> input_, output_;
  std::vector<uint8_t> blocks_[6];
  zarnScratchMem_t scratch_[ZARN_NUM_SCRATCH] = {};
  uint8_t *inPtrs_[ZARN_MAX_IN_BUFS] = {};
  uint8_t *outPtrs_[ZARN_MAX_OUT_BUFS] = {};
  zarnPoolingCall_t call_ = {};
  zarnPoolingBufParams_t refBuf_ = {};
  bool ready_ = false;
};

// The shared timing loop's view of the rig: runAccel gives 0 when the path ran, runReference 1 when the
// result matched.
struct PoolTiming {
  PoolRig &rig;
  bool matched = false;
  bool ready() { return rig.ready(); }
  int runAccel() { return rig.runAccel() == 0 ? 1 : 0; }
  void runReference() { matched = rig.runReference() == 1; }
  bool matches() const { return matched; }
};

void BM_PoolLayer(benchmark::State &state, PoolShape shape) {
  PoolRig rig(shape);
  PoolTiming timing{rig};
  zarn_perf::timeAgainstReference(state, timing);
}

// type, kernel, stride, pad, C, H, W
BENCHMARK_CAPTURE(BM_PoolLayer, max_2x2_stride2_64ch_112x112, PoolShape{0, 2, 2, 0, 64, 112, 112})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PoolLayer, avg_3x3_stride1_pad1_64ch_56x56, PoolShape{1, 3, 1, 1, 64, 56, 56})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PoolLayer, global_avg_256ch_14x14, PoolShape{1, 0, 1, 0, 256, 14, 14})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

ZARN_PERF_MAIN();
