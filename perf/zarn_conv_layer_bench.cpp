// Per-layer cost of the convolution's accelerator path (transfers, kernels and their set-up, on the emulated
// accelerator) against the reference loops that recompute the same layer. Each benchmark builds one layer
// through the library's interface (planning and coefficient packing in algInit), runs both once as a warm-up,
// then times both per iteration; the reported time is the accelerator path's, and the counter "ratio" is its
// time over the reference's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_alg.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_engine.h"
#include "zarn_conv2d_ref.h"
#include "zarn_conv2d_setup.h"
#include "zarn_devmem.h"
#include "zarn_quant.h"

namespace {

struct LayerShape {
  int inC, outC, groups;
  int k, stride, pad;
  int W, H;
  int kernelType; // 0 sparse, 1 dense
  int zeroEvery;  // every zeroEvery-th weight is 0 (0: none)
};

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

// One convolution layer fed by a data layer, initialised through the library's interface, with its buffers
// and a scratch table of its own.
class LayerRig {
public:
  explicit LayerRig(const LayerShape &s) : shape_(s) {
    cp_ = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
    cp_->size = sizeof(sZARN_CreateParams_t);
    sZARN_Network_t &net = cp_->network;
    net.numLayers = 3;
    net.weightsElemSize = 1;
    net.slopeElemSize = 1;
    net.biasElemSize = 2;
    net.dataElemSize = 1;
    net.convBlockFactor = 4;
    net.quantStyle = ZARN_quantStyleFixed;
    const int convW = (s.W + 2 * s.pad - s.k) / s.stride + 1;
    const int convH = (s.H + 2 * s.pad - s.k) / s.stride + 1;

    sZARN_Layer_t &data = net.layers[0];
    data.layerType = ZARN_DataLayer;
    data.numOutBufs = 1;
    data.layersGroupId = 0;
    setTensor(&data.outData[0], 0, s.inC, s.H, s.W);

    sZARN_Layer_t &conv = net.layers[1];
    conv.layerType = ZARN_ConvolutionLayer;
    conv.numInBufs = 1;
    conv.numOutBufs = 1;
    conv.layersGroupId = 1;
    conv.weightsElemBits = 8;
    setTensor(&conv.inData[0], 0, s.inC, s.H, s.W);
    setTensor(&conv.outData[0], 1, s.outC, convH, convW);
    conv.outData[0].elemType = ZARN_DT_UINT8;
    // A reader in another group: the output is laid out as a padded feature map, like any other layer's.
    sZARN_Layer_t &reader = net.layers[2];
    reader.layerType = ZARN_PoolingLayer;
    reader.numInBufs = 1;
    reader.numOutBufs = 1;
    reader.layersGroupId = 2;
    reader.inData[0] = conv.outData[0];
    setTensor(&reader.outData[0], 2, s.outC, convH, convW);
    sZARN_ConvParams_t *p = ZARN_convParams(&conv);
    p->numInChannels = s.inC;
    p->numOutChannels = s.outC;
    p->numGroups = s.groups;
    p->kernelW = p->kernelH = s.k;
    p->strideW = p->strideH = s.stride;
    p->dilationW = p->dilationH = 1;
    p->padW = p->padH = s.pad;
    p->weightsQ = 6;
    p->inDataQ = 4;
    p->outDataQ = 2;
    p->enableBias = 1;
    p->enableRelu = 1;
    p->kernelType = s.kernelType;

    uint32_t seed = 2024;
    weights_.resize(static_cast<size_t>(s.k) * s.k * (s.inC / s.groups) * s.outC);
    for (size_t i = 0; i < weights_.size(); i++) {
      const bool zero = s.zeroEvery > 0 && i % static_cast<size_t>(s.zeroEvery) == 0;
      weights_[i] = zero ? 0 : static_cast<int8_t>(static_cast<int>(nextRand(&seed) % 31) - 15);
    }
    bias_.resize(static_cast<size_t>(s.outC));
    for (auto &b : bias_) b = static_cast<int16_t>(static_cast<int>(nextRand(&seed) % 1001) - 500);
    ZARN_devMemClear();
    p->weights = ZARN_devMemRegister(weights_.data(), weights_.size());
    p->weightsSize = static_cast<int32_t>(weights_.size());
    p->bias = ZARN_devMemRegister(bias_.data(), bias_.size() * sizeof(int16_t));
    p->biasSize = static_cast<int32_t>(bias_.size() * sizeof(int16_t));

    cp_->cfgGroupId = 1;
    cp_->runGroupId = 1;
    cp_->scratchSize0 = 20736;
    cp_->scratchSize1 = 8192;
    cp_->scratchSize2 = 327680;
    cp_->qAvgPctFirst = 20;
    cp_->qAvgPctLater = 5;
    cp_->qRangeMarginPct = 0;
    cp_->bufReuseMode = 1;

    const int32_t numRecs = ZARN_ALG_FXNS.algNumRecords();
    recs_.assign(static_cast<size_t>(numRecs), sZARN_MemRec_t{});
    const int32_t allocStatus = ZARN_ALG_FXNS.algAlloc(cp_, nullptr, recs_.data());
    if (allocStatus != 0) {
      std::printf("algAlloc returned %d\n", allocStatus);
      return;
    }
    for (auto &r : recs_) {
      const size_t bytes = (static_cast<size_t>(r.size > 0 ? r.size : 1) + 127u) & ~static_cast<size_t>(127u);
      r.base = std::aligned_alloc(128, bytes);
      std::memset(r.base, 0, bytes);
    }
    zarnAlgObj_t *handle = nullptr;
    const int32_t initStatus = ZARN_ALG_FXNS.algInit(&handle, recs_.data(), nullptr, cp_);
    if (initStatus != 0) {
      std::printf("algInit returned %d\n", initStatus);
      return;
    }
    obj_ = static_cast<zarnAlgObj_t *>(recs_[ZARN_REC_OBJ].base);

    // The input comes from another group: its pitches are those of a padded caller buffer.
    sZARN_Network_t &own = obj_->createParams->network;
    sZARN_DataParams_t &producer = own.layers[0].outData[0];
    producer.pitch[ZARN_PITCH_LINE] = s.W + 8;
    producer.pitch[ZARN_PITCH_CHANNEL] = (s.W + 8) * (s.H + 8);
    producer.pitch[ZARN_PITCH_IMAGE] = producer.pitch[ZARN_PITCH_CHANNEL] * s.inC;
    layer_ = &own.layers[1];
    input_.assign(static_cast<size_t>(producer.pitch[ZARN_PITCH_CHANNEL]) * s.inC, 0);
    for (int c = 0; c < s.inC; c++)
      for (int y = 0; y < s.H; y++)
        for (int x = 0; x < s.W; x++)
          input_[static_cast<size_t>(c) * producer.pitch[ZARN_PITCH_CHANNEL] + (y + 4) * (s.W + 8) + x + 4] =
              static_cast<uint8_t>(nextRand(&seed));
    output_.assign(static_cast<size_t>(layer_->outData[0].pitch[ZARN_PITCH_CHANNEL]) * s.outC + 64, 0);
    for (auto &b : blockBufs_) b.assign(ZARN_BLOCK_BUF_SIZE, 0);
    for (int e = 0; e < 3; e++) {
      scratch_[e].base = recs_[ZARN_REC_SCRATCH0 + e].base;
      scratch_[e].size = recs_[ZARN_REC_SCRATCH0 + e].size;
      scratch_[3 + e].base = blockBufs_[e].data();
      scratch_[3 + e].size = ZARN_BLOCK_BUF_SIZE;
    }
    inPtrs_[0] = input_.data();
    outPtrs_[0] = output_.data();
    ZARN_convSetupCall(obj_, layer_, inPtrs_, outPtrs_, &sizes_);
    ready_ = true;
  }

  ~LayerRig() {
    for (auto &r : recs_) std::free(r.base);
    std::free(cp_);
  }

  bool ready() const { return ready_; }

  int32_t runAccel() {
    return ZARN_convAccelRun(obj_, obj_->layerCtx, layer_, inPtrs_, outPtrs_, scratch_, &sizes_);
  }

  void runReference() {
    zarnConvRefResult_t result;
    ZARN_convRefCompute(obj_, layer_, &sizes_, input_.data(), sizes_.inElemType, sizes_.batchCount, 0,
                        ZARN_updateOutQ, &result);
    benchmark::DoNotOptimize(result.planes);
    ZARN_convRefFree(&result);
  }

  // 1 when the accelerator path's output equals the reference's.
  bool matches() {
    return ZARN_convCompareRef(obj_, obj_->layerCtx, layer_, ZARN_convParams(layer_), &sizes_, input_.data(),
                               output_.data(), sizes_.inElemType, static_cast<uint16_t>(sizes_.batchCount),
                               scratch_) != 0;
  }

private:
  static void setTensor(sZARN_DataParams_t *t, int id, int c, int h, int w) {
    t->dataId = id;
    t->elemType = ZARN_DT_UINT8;
    t->dim[ZARN_DIM_N] = 1;
    t->dim[ZARN_DIM_C] = c;
    t->dim[ZARN_DIM_H] = h;
    t->dim[ZARN_DIM_W] = w;
  }

  LayerShape shape_;
  sZARN_CreateParams_t *cp_ = nullptr;
  std::vector<sZARN_MemRec_t> recs_;
  zarnAlgObj_t *obj_ = nullptr;
  sZARN_Layer_t *layer_ = nullptr;
  std::vector<int8_t> weights_;
  std::vector<int16_t> bias_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
  std::vector<uint8_t> blockBufs_[3];
  zarnScratchMem_t scratch_[ZARN_NUM_SCRATCH] = {};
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
BENCHMARK_CAPTURE(BM_ConvLayer, dense_3x3_32to32_56x56, LayerShape{32, 32, 1, 3, 1, 1, 56, 56, 1, 0})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvLayer, sparse_3x3_stride2_32to32_56x56, LayerShape{32, 32, 1, 3, 2, 1, 56, 56, 0, 2})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvLayer, dense_1x1_64to64_56x56, LayerShape{64, 64, 1, 1, 1, 0, 56, 56, 1, 0})
    ->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ConvLayer, depthwise_3x3_64ch_56x56, LayerShape{64, 64, 64, 3, 1, 1, 56, 56, 1, 0})
    ->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
