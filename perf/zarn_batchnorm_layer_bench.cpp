// Per-layer cost of the batch normalisation's accelerator path (transfers, kernels and their set-up, on the
// emulated accelerator) against the reference loops that recompute the same layer. The layer is built through the
// library's interface (a data layer, the batch normalisation, a reader of its output in another group), both are
// run once as a warm-up and compared, then both are timed in interleaved runs of CPU time (zarn_perf_ratio.h says
// what the counters give).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_perf_ratio.h"
#include "zarn_alg.h"
#include "zarn_batchnorm.h"
#include "zarn_devmem.h"
#include "zarn_quant.h"

namespace {

constexpr int kBorder = 4;

// The slope flag also picks the activation: 0 enables ReLU, and 1 enables the slope with signed
// output.
struct BnShape {
  int C, H, W;
  int slope;  // 1: signed output with the slope; 0: unsigned output
};

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

void setTensor(sZARN_DataParams_t *t, int id, int c, int h, int w, int elemType) {
  t->dataId = id;
  t->elemType = elemType;
  t->dim[ZARN_DIM_N] = 1;
  t->dim[ZARN_DIM_C] = c;
  t->dim[ZARN_DIM_H] = h;
  t->dim[ZARN_DIM_W] = w;
}

class BnRig {
public:
  // The network is built as in the arg-max rig, with two additions: a dynamic power-of-two
  // quantisation style, and per-channel scale, bias and slope registered as device memory.
  explicit BnRig(const BnShape &s) : s_(s) {
    cp_ = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
    cp_->size = sizeof(sZARN_CreateParams_t);
    sZARN_Network_t &net = cp_->network;
    net.numLayers = 3;
    net.weightsElemSize = 1;
    net.slopeElemSize = 1;
    net.biasElemSize = 2;
    net.dataElemSize = 1;
    net.convBlockFactor = 4;
    net.quantStyle = ZARN_quantStyleP2Dynamic;
    sZARN_Layer_t &data = net.layers[0];
    data.layerType = ZARN_DataLayer;
    data.numOutBufs = 1;
    data.layersGroupId = 0;
    setTensor(&data.outData[0], 0, s.C, s.H, s.W, ZARN_DT_INT8);
    // The input's Q value is 2.
    data.outData[0].dataQ = 2;
    sZARN_Layer_t &bn = net.layers[1];
    bn.layerType = ZARN_BatchNormLayer;
    bn.numInBufs = 1;
    bn.numOutBufs = 1;
    bn.layersGroupId = 1;
    setTensor(&bn.inData[0], 0, s.C, s.H, s.W, ZARN_DT_INT8);
    setTensor(&bn.outData[0], 1, s.C, s.H, s.W, s.slope ? ZARN_DT_INT8 : ZARN_DT_UINT8);
    // The output's recorded range is −20000 to 20000.
    bn.outData[0].minVal = -20000;
    bn.outData[0].maxVal = 20000;
    sZARN_Layer_t &reader = net.layers[2];
    reader.layerType = ZARN_PoolingLayer;
    reader.numInBufs = 1;
    reader.numOutBufs = 1;
    reader.layersGroupId = 2;
    reader.inData[0] = bn.outData[0];
    setTensor(&reader.outData[0], 2, s.C, s.H, s.W, ZARN_DT_UINT8);

    sZARN_BatchNormParams_t *p = ZARN_batchNormParams(&bn);
    p->numChannels = s.C;
    p->enableRelu = s.slope ? 0 : 1;
    p->enableSlope = s.slope;
    p->slopeDivisor = 1;
    // The coefficients use three draws per channel, and the input fill later continues from this
    // same seed, so the input bytes depend on C.
    uint32_t seed = 77;
    scales_.resize(static_cast<size_t>(s.C));
    slopes_.resize(static_cast<size_t>(s.C));
    bias_.resize(static_cast<size_t>(s.C));
    for (int c = 0; c < s.C; c++) {
      // Scales fall in 0 to 119 and slopes in 0 to 99; biases are nextRand % 4001 (0 to 4000)
      // minus 2000, so they fall in −2000 to 2000.
      scales_[c] = static_cast<uint8_t>(nextRand(&seed) % 120);
      slopes_[c] = static_cast<uint8_t>(nextRand(&seed) % 100);
      bias_[c] = static_cast<int16_t>(static_cast<int>(nextRand(&seed) % 4001) - 2000);
    }
    // The registry is cleared before registering, so these three arrays are the ones registered;
    // the vectors are members and live as long as the rig.
    ZARN_devMemClear();
    p->scale = ZARN_devMemRegister(scales_.data(), scales_.size());
    p->bias = ZARN_devMemRegister(bias_.data(), bias_.size() * sizeof(int16_t));
    p->slope = ZARN_devMemRegister(slopes_.data(), slopes_.size());
    cp_->runGroupId = 1;
    cp_->scratchSize0 = 20736;
    cp_->scratchSize1 = 8192;
    cp_->scratchSize2 = 327680;
    cp_->bufReuseMode = 1;

    recs_.assign(static_cast<size_t>(ZARN_ALG_FXNS.algNumRecords()), sZARN_MemRec_t{});
    if (ZARN_ALG_FXNS.algAlloc(cp_, nullptr, recs_.data()) != 0) return;
    for (auto &r : recs_) {
      const size_t bytes = (static_cast<size_t>(r.size > 0 ? r.size : 1) + 127u) & ~static_cast<size_t>(127u);
      r.base = std::aligned_alloc(128, bytes);
      std::memset(r.base, 0, bytes);
    }
    zarnAlgObj_t *handle = nullptr;
    if (ZARN_ALG_FXNS.algInit(&handle, recs_.data(), nullptr, cp_) != 0) return;
    obj_ = static_cast<zarnAlgObj_t *>(recs_[ZARN_REC_OBJ].base);
    sZARN_Network_t &own = obj_->createParams->network;
    sZARN_DataParams_t &producer = own.layers[0].outData[0];
    producer.pitch[ZARN_PITCH_LINE] = s.W + 2 * kBorder;
    // For W = H = 56: line pitch 64, channel pitch 64 × 64 = 4096, image pitch 4096 × 64 = 262144.
    producer.pitch[ZARN_PITCH_CHANNEL] = (s.W + 2 * kBorder) * (s.H + 2 * kBorder);
    producer.pitch[ZARN_PITCH_IMAGE] = producer.pitch[ZARN_PITCH_CHANNEL] * s.C;
    layer_ = &own.layers[1];
    input_.assign(static_cast<size_t>(producer.pitch[ZARN_PITCH_CHANNEL]) * s.C, 0);
    for (auto &b : input_) b = static_cast<uint8_t>(nextRand(&seed));
    // Unlike the arg-max output, this one holds all C channels at the channel pitch algInit gave,
    // plus 64 spare bytes.
    output_.assign(static_cast<size_t>(layer_->outData[0].pitch[ZARN_PITCH_CHANNEL]) * s.C + 64, 0);
    for (auto &b : blockBufs_) b.assign(ZARN_BLOCK_BUF_SIZE, 0);
    for (int e = 0; e < 3; e++) {
      scratch_[e].base = recs_[ZARN_REC_SCRATCH0 + e].base;
      scratch_[e].size = recs_[ZARN_REC_SCRATCH0 + e].size;
      scratch_[3 + e].base = blockBufs_[e].data();
      scratch_[3 + e].size = ZARN_BLOCK_BUF_SIZE;
    }
    inPtrs_[0] = input_.data();
    outPtrs_[0] = output_.data();
    // The set-up fills cfg_; the rig is ready only when it returns 0.
    ready_ = ZARN_batchNormSetupCall(obj_, 0, layer_, inPtrs_, outPtrs_, scratch_, &cfg_) == 0;
  }

  ~BnRig() {
    for (auto &r : recs_) std::free(r.base);
    std::free(cp_);
  }

  bool ready() const { return ready_; }
  int32_t runAccel() { return ZARN_batchNormAccelRun(&cfg_, layer_, input_.data(), output_.data(), scratch_); }
  void runReference() {
    uint8_t *result = nullptr;
    // Each timed reference allocates its result and frees it; noUpdate keeps the layer's output Q
    // and range unchanged between runs.
    ZARN_batchNormRefCompute(obj_, &cfg_, layer_, input_.data(), 1, 0, noUpdate, &result);
    benchmark::DoNotOptimize(result);
    std::free(result);
  }
  // 1 when the accelerator path's output equals the reference (computed without touching the output Q).
  bool matches() {
    uint8_t *ref = nullptr;
    // A failing reference counts as a mismatch.
    if (ZARN_batchNormRefCompute(obj_, &cfg_, layer_, input_.data(), 1, 0, noUpdate, &ref) != 0) return false;
    bool same = true;
    for (int c = 0; c < s_.C && same; c++) {
      for (int y = 0; y < s_.H && same; y++) {
        // The accelerator output is read past its 4-byte border at cfg_'s pitches, while the
        // reference is packed C × H × W; for c = 1, y = 0 the reference row starts at 56 × 56 =
        // 3136.
        const uint8_t *got = output_.data() + static_cast<size_t>(c) * cfg_.outChPitch +
                             static_cast<size_t>(y + kBorder) * cfg_.outLinePitch + kBorder;
        same = std::memcmp(got, ref + (static_cast<size_t>(c) * s_.H + y) * s_.W, static_cast<size_t>(s_.W)) == 0;
      }
    }
    std::free(ref);
    return same;
  }

private:
  // The timed reference leaves the output Q and range alone.
  static int32_t noUpdate(sZARN_Layer_t *, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                          int32_t) {
    return 0;
  }

  // The shape is kept for the loop bounds in matches.
  BnShape s_;
  sZARN_CreateParams_t *cp_ = nullptr;
  std::vector<sZARN_MemRec_t> recs_;
  zarnAlgObj_t *obj_ = nullptr;
  sZARN_Layer_t *layer_ = nullptr;
  std::vector<uint8_t> scales_, slopes_, input_, output_;
  std::vector<int16_t> bias_;
  std::vector<uint8_t> blockBufs_[3];
  zarnScratchMem_t scratch_[ZARN_NUM_SCRATCH] = {};
  uint8_t *inPtrs_[ZARN_MAX_IN_BUFS] = {};
  uint8_t *outPtrs_[ZARN_MAX_OUT_BUFS] = {};
  zarnBatchNormBlockCfg_t cfg_ = {};
  bool ready_ = false;
};

void BM_BatchNormLayer(benchmark::State &state, BnShape shape) {
  BnRig rig(shape);
  zarn_perf::timeAgainstReference(state, rig);
}

// C, H, W, slope
BENCHMARK_CAPTURE(BM_BatchNormLayer, slope_64ch_56x56, BnShape{64, 56, 56, 1})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// The same shape as the previous case, with ReLU and unsigned output.
BENCHMARK_CAPTURE(BM_BatchNormLayer, relu_64ch_56x56, BnShape{64, 56, 56, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The timing helper header supplies the program's entry point.
ZARN_PERF_MAIN();
