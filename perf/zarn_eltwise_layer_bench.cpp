// Per-layer cost of the element-wise accelerator path (scatter-gather transfers and kernels on the emulated
// accelerator) against the reference loops that recompute the same layer. Each benchmark builds one layer (two
// data layers of 64 channels of 56 x 56 feeding it, its output read by another group) through the library's
// interface, runs both once as a warm-up and checks that they agree, then times both in interleaved runs of CPU
// time (zarn_perf_ratio.h says what the counters give).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_perf_ratio.h"
#include "zarn_alg.h"
#include "zarn_eltwise_process.h"
#include "zarn_eltwise_ref.h"
#include "zarn_eltwise_setup.h"
#include "zarn_quant.h"

namespace {

struct LayerShape {
  int32_t op; // 0 product, 1 sum, 2 maximum
  int32_t style;
  int32_t q0, q1; // style 0: the layer's Q words; dynamic styles: the producers' Qs
  int32_t outQ;
  int32_t C, H, W;
  int32_t range; // dynamic styles: the output's stored range, the largest value the layer forms
};

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

// The reference's output-Q update without its print.
int32_t quietUpdateQ(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t style, int32_t c, int32_t, int32_t,
                     int32_t, int32_t, int32_t) {
  const int32_t q = ZARN_outQByStyle(a, b, style, c);
  layer->outData[0].dataQ = q;
  return q;
}

void setTensor(sZARN_DataParams_t *t, int32_t id, const LayerShape &s) {
  t->dataId = id;
  t->dim[ZARN_DIM_N] = 1;
  t->dim[ZARN_DIM_C] = s.C;
  t->dim[ZARN_DIM_H] = s.H;
  t->dim[ZARN_DIM_W] = s.W;
}

class EltwiseRig {
public:
  explicit EltwiseRig(const LayerShape &s) : s_(s) {
    cp_ = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
    cp_->size = sizeof(sZARN_CreateParams_t);
    sZARN_Network_t &net = cp_->network;
    net.numLayers = 4;
    net.weightsElemSize = 1;
    net.slopeElemSize = 1;
    net.biasElemSize = 2;
    net.dataElemSize = 1;
    net.convBlockFactor = 4;
    net.quantStyle = s.style;
    for (int k = 0; k < 2; k++) {
      sZARN_Layer_t &data = net.layers[k];
      data.layerType = ZARN_DataLayer;
      data.numOutBufs = 1;
      setTensor(&data.outData[0], k, s);
      data.outData[0].dataQ = k == 0 ? s.q0 : s.q1;
    }
    sZARN_Layer_t &elt = net.layers[2];
    elt.layerType = ZARN_EltWiseLayer;
    elt.layersGroupId = 1;
    elt.numInBufs = 2;
    elt.numOutBufs = 1;
    elt.inData[0] = net.layers[0].outData[0];
    elt.inData[1] = net.layers[1].outData[0];
    setTensor(&elt.outData[0], 2, s);
    elt.outData[0].minVal = 0;
    elt.outData[0].maxVal = s.range;
    sZARN_EltWiseParams_t *p = ZARN_eltWiseParams(&elt);
    p->numChannels = s.C;
    p->eltWiseType = s.op;
    p->numInData = 2;
    p->inDataQ[0] = s.q0;
    p->inDataQ[1] = s.q1;
    p->outDataQ = s.outQ;
    p->outUnsigned = 1;
    sZARN_Layer_t &reader = net.layers[3];
    reader.layerType = ZARN_PoolingLayer;
    reader.layersGroupId = 2;
    reader.numInBufs = 1;
    reader.numOutBufs = 1;
    reader.inData[0] = elt.outData[0];
    setTensor(&reader.outData[0], 3, s);
    cp_->runGroupId = 1;
    cp_->scratchSize0 = 20736;
    cp_->scratchSize1 = 8192;
    cp_->scratchSize2 = 327680;
    cp_->qAvgPctFirst = 20;
    cp_->qAvgPctLater = 5;
    cp_->bufReuseMode = 1;
    ready_ = init();
  }

  ~EltwiseRig() {
    for (auto &r : recs_) std::free(r.base);
    std::free(cp_);
  }

  bool ready() const { return ready_; }

  int32_t runAccel() {
    int32_t lo, hi;
    return ZARN_eltWiseAccelRun(obj_, &ctx_, layer_, inPtrs_, outPtrs_, scratch_, &size_, &block_, &lo, &hi);
  }

  void runReference() {
    ZARN_eltWiseRefImage(obj_, layer_, inPtrs_, 0, &size_, &block_, 0, quietUpdateQ, sums_.data(), bytes_.data());
    benchmark::DoNotOptimize(bytes_.data());
  }

  // 1 when the accelerator path's output equals the reference's.
  bool matches() {
    runReference();
    const uint8_t *r = bytes_.data();
    for (int32_t c = 0; c < s_.C; c++) {
      for (int32_t y = 0; y < s_.H; y++, r += s_.W) {
        const uint8_t *o = output_.data() + static_cast<size_t>(c) * size_.outChPitch +
                           static_cast<size_t>(4 + y) * size_.outLinePitch + 4;
        if (std::memcmp(r, o, static_cast<size_t>(s_.W)) != 0) return false;
      }
    }
    return true;
  }

private:
  bool init() {
    recs_.assign(static_cast<size_t>(ZARN_ALG_FXNS.algNumRecords()), sZARN_MemRec_t{});
    if (ZARN_ALG_FXNS.algAlloc(cp_, nullptr, recs_.data()) != 0) return false;
    for (auto &r : recs_) {
      const size_t bytes = (static_cast<size_t>(r.size > 0 ? r.size : 1) + 127u) & ~static_cast<size_t>(127u);
      r.base = std::aligned_alloc(128, bytes);
      std::memset(r.base, 0, bytes);
    }
    zarnAlgObj_t *handle = nullptr;
    if (ZARN_ALG_FXNS.algInit(&handle, recs_.data(), nullptr, cp_) != 0) return false;
    obj_ = static_cast<zarnAlgObj_t *>(recs_[ZARN_REC_OBJ].base);
    sZARN_Network_t &own = obj_->createParams->network;
    layer_ = &own.layers[2];
    // The inputs come from the caller, with 4 bytes of border on every side.
    uint32_t seed = 2024;
    for (int k = 0; k < 2; k++) {
      sZARN_DataParams_t &producer = own.layers[k].outData[0];
      producer.pitch[ZARN_PITCH_LINE] = s_.W + 8;
      producer.pitch[ZARN_PITCH_CHANNEL] = (s_.W + 8) * (s_.H + 8);
      producer.pitch[ZARN_PITCH_IMAGE] = producer.pitch[ZARN_PITCH_CHANNEL] * s_.C;
      input_[k].resize(static_cast<size_t>(producer.pitch[ZARN_PITCH_IMAGE]));
      for (auto &b : input_[k]) b = static_cast<uint8_t>(nextRand(&seed));
      inPtrs_[k] = input_[k].data();
    }
    output_.assign(static_cast<size_t>(layer_->outData[0].pitch[ZARN_PITCH_CHANNEL]) * s_.C + 64, 0);
    outPtrs_[0] = output_.data();
    for (auto &b : blockBufs_) b.assign(ZARN_BLOCK_BUF_SIZE, 0);
    for (int e = 0; e < 3; e++) {
      scratch_[e].base = recs_[ZARN_REC_SCRATCH0 + e].base;
      scratch_[e].size = recs_[ZARN_REC_SCRATCH0 + e].size;
      scratch_[3 + e].base = blockBufs_[e].data();
      scratch_[3 + e].size = ZARN_BLOCK_BUF_SIZE;
    }
    std::memset(&ctx_, 0, sizeof(ctx_));
    ctx_.layerIndex = 2;
    if (ZARN_eltWiseSetupCall(obj_, &ctx_, layer_, inPtrs_, outPtrs_, &size_, &block_) != 0) return false;
    const uint64_t elems = ZARN_eltWiseRefImageBytes(&size_, &block_);
    bytes_.resize(elems);
    sums_.resize(elems);
    return true;
  }

  LayerShape s_;
  sZARN_CreateParams_t *cp_ = nullptr;
  std::vector<sZARN_MemRec_t> recs_;
  zarnAlgObj_t *obj_ = nullptr;
  sZARN_Layer_t *layer_ = nullptr;
  zarnLayerContext_t ctx_;
  std::vector<uint8_t> input_[2];
  std::vector<uint8_t> output_;
  std::vector<uint8_t> blockBufs_[3];
  std::vector<uint8_t> bytes_;
  std::vector<int32_t> sums_;
  uint8_t *inPtrs_[ZARN_MAX_IN_BUFS] = {};
  uint8_t *outPtrs_[ZARN_MAX_OUT_BUFS] = {};
  zarnScratchMem_t scratch_[ZARN_NUM_SCRATCH] = {};
  zarnEltWiseSize_t size_ = {};
  zarnEltWiseBlock_t block_ = {};
  bool ready_ = false;
};

void BM_EltwiseLayer(benchmark::State &state, LayerShape shape) {
  EltwiseRig rig(shape);
  zarn_perf::timeAgainstReference(state, rig);
}

// Calibrated layers: the output Q (style 0) or the output range (dynamic styles) holds the largest value the
// layer forms from full-range unsigned inputs, as a calibrated network's would.
// op, style, q0, q1, outQ, C, H, W, range
BENCHMARK_CAPTURE(BM_EltwiseLayer, sum_style0_64ch_56x56, LayerShape{1, 0, 5, 7, 4, 64, 56, 56, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EltwiseLayer, max_style0_64ch_56x56, LayerShape{2, 0, 5, 7, 5, 64, 56, 56, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EltwiseLayer, prod_style0_64ch_56x56, LayerShape{0, 0, 4, 4, 0, 64, 56, 56, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EltwiseLayer, sum_style10_64ch_56x56, LayerShape{1, 10, 3, 5, 0, 64, 56, 56, 1275})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EltwiseLayer, max_style10_64ch_56x56, LayerShape{2, 10, 3, 5, 0, 64, 56, 56, 1020})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EltwiseLayer, prod_style10_64ch_56x56, LayerShape{0, 10, 3, 5, 0, 64, 56, 56, 65025})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EltwiseLayer, sum_style1_64ch_56x56, LayerShape{1, 1, 64, 128, 0, 64, 56, 56, 195840})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

ZARN_PERF_MAIN();
