// Per-layer cost of the inner product's accelerator path (transfers, preparation, kernels, on the emulated
// accelerator) against the reference loops that recompute the same layer. Each benchmark builds one layer with
// random coefficients and input, runs both once as a warm-up (and checks that they agree), then times both in
// interleaved runs of CPU time (zarn_perf_ratio.h says what the counters give).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "zarn_perf_ratio.h"
#include "zarn_devmem.h"
#include "zarn_innerproduct.h"

namespace {

// Builds one data layer feeding an inner product with random coefficients and input, and adapts it
// to the shared timing loop. LayerShape gives the sizes and quantisation style. LayerRig lays out
// the tensors, registers the coefficients as device memory and points each scratch entry at its
// own local buffer. LayerTiming turns the accelerator call's status into the loop's flag. The
// accelerator run writes the block parameters and the first input and output pointers that the
// reference and the comparison then read, so it must run before either of them.
struct LayerShape {
  int32_t inputs;
  int32_t outputs;
  int32_t vectors;
  int32_t style;
};

// Linear congruential step; the result is the state's upper 16 bits (0 to 65535), so a fixed seed
// gives the same coefficients and input on every run.
uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

// A data layer feeding one inner product, its tensors, coefficients and local buffers.
class LayerRig {
public:
  explicit LayerRig(const LayerShape &s) : cp_(new sZARN_CreateParams_t()) {
    std::memset(cp_.get(), 0, sizeof(*cp_));
    sZARN_Network_t &net = cp_->network;
    net.numLayers = 2;
    net.weightsElemSize = 1;
    net.biasElemSize = 2;
    net.dataElemSize = 1;
    net.quantStyle = s.style;
    setTensor(&net.layers[0].outData[0], 0, s.inputs, s.vectors);
    net.layers[0].numOutBufs = 1;
    net.layers[0].outData[0].dataQ = s.style == 0 ? 4 : 3;
    sZARN_Layer_t &ip = net.layers[1];
    ip.layerType = ZARN_InnerProductLayer;
    ip.numInBufs = 1;
    ip.numOutBufs = 1;
    ip.inData[0] = net.layers[0].outData[0];
    setTensor(&ip.outData[0], 1, s.outputs, s.vectors);
    ip.outData[0].elemType = 1;
    ip.outData[0].minVal = -(1 << 16);
    ip.outData[0].maxVal = 1 << 16;
    sZARN_InnerProductParams_t *p = ZARN_innerProductParams(&ip);
    p->numInNodes = s.inputs;
    p->numOutNodes = s.outputs;
    p->weightsQ = 6;
    p->inDataQ = 4;
    p->outDataQ = 2;

    uint32_t seed = 2024;
    weights_.resize(static_cast<size_t>(s.inputs) * s.outputs);
    // nextRand % 61 - 30 spans -30 to 30; the cast keeps the two's-complement byte, so -1 is
    // stored as 255.
    for (auto &w : weights_) w = static_cast<uint8_t>(static_cast<int>(nextRand(&seed) % 61) - 30);
    bias_.resize(static_cast<size_t>(s.outputs));
    for (auto &b : bias_) b = static_cast<int16_t>(static_cast<int>(nextRand(&seed) % 2001) - 1000);
    ZARN_devMemClear();
    p->weights = ZARN_devMemRegister(weights_.data(), weights_.size());
    p->bias = ZARN_devMemRegister(bias_.data(), bias_.size() * sizeof(int16_t));
    // One image pitch per vector: for 1024 inputs that is 9504 bytes (see setTensor), so each
    // vector's bytes beyond its width are random too.
    in_.resize(static_cast<size_t>(net.layers[0].outData[0].pitch[ZARN_PITCH_IMAGE]) * s.vectors);
    for (auto &b : in_) b = static_cast<uint8_t>(nextRand(&seed));
    out_.assign(static_cast<size_t>(ip.outData[0].pitch[ZARN_PITCH_IMAGE]) * s.vectors, 0);
    local_.assign(ZARN_NUM_SCRATCH, std::vector<uint8_t>(ZARN_BLOCK_BUF_SIZE));
    for (int32_t e = 0; e < ZARN_NUM_SCRATCH; e++) {
      scratch_[e].base = local_[e].data();
      scratch_[e].size = ZARN_BLOCK_BUF_SIZE;
    }
    obj_.createParams = cp_.get();
    inPtrs_[0] = in_.data();
    outPtrs_[0] = out_.data();
  }

  // Writes bp_, firstIn_ and firstOut_, which runReference and matches depend on.
  int32_t runAccel() {
    return ZARN_innerProductAccelRun(&obj_, 0, layer(), inPtrs_, outPtrs_, scratch_, &bp_, &firstIn_, &firstOut_);
  }

  void runReference() {
    uint8_t *result = nullptr;
    ZARN_innerProductRefCompute(&obj_, layer(), &bp_, firstIn_, 0, nullptr, &result);
    benchmark::DoNotOptimize(result);
    std::free(result);
  }

  // True when the accelerator path's output equals the reference's.
  bool matches() {
    uint8_t *result = nullptr;
    if (ZARN_innerProductRefCompute(&obj_, layer(), &bp_, firstIn_, 0, nullptr, &result) != 0 || result == nullptr) {
      return false;
    }
    bool same = true;
    // The accelerator's rows lie outVecStep apart, while the reference packs them numOutputs
    // apart; once a row differs, the && skips the remaining memcmp calls.
    for (uint32_t v = 0; v < bp_.numVectors; v++) {
      same = same && std::memcmp(firstOut_ + v * bp_.outVecStep, result + v * bp_.numOutputs, bp_.numOutputs) == 0;
    }
    std::free(result);
    return same;
  }

private:
  static void setTensor(sZARN_DataParams_t *t, int32_t id, int32_t width, int32_t vectors) {
    t->dataId = id;
    t->dim[ZARN_DIM_N] = vectors;
    t->dim[ZARN_DIM_C] = 1;
    t->dim[ZARN_DIM_H] = 1;
    t->dim[ZARN_DIM_W] = width;
    // Width plus 8 bytes, rounded up to a multiple of 32: 1024 gives 1063 / 32 = 33, times 32 =
    // 1056; 10 gives 32. Channel and image pitch are both nine such lines.
    const int32_t line = (width + 8 + 31) / 32 * 32;
    t->pitch[ZARN_PITCH_LINE] = line;
    t->pitch[ZARN_PITCH_CHANNEL] = 9 * line;
    t->pitch[ZARN_PITCH_IMAGE] = 9 * line;
  }
  sZARN_Layer_t *layer() { return &cp_->network.layers[1]; }

  std::unique_ptr<sZARN_CreateParams_t> cp_;
  std::vector<uint8_t> weights_, in_, out_;
  std::vector<int16_t> bias_;
  std::vector<std::vector<uint8_t>> local_;
  zarnScratchMem_t scratch_[ZARN_NUM_SCRATCH] = {};
  zarnAlgObj_t obj_{};
  uint8_t *inPtrs_[ZARN_MAX_IN_BUFS] = {};
  uint8_t *outPtrs_[ZARN_MAX_OUT_BUFS] = {};
  zarnIpBlockParams_t bp_{};
  const uint8_t *firstIn_ = nullptr;
  uint8_t *firstOut_ = nullptr;
};

// The shared timing loop's view of the rig: runAccel gives 0 when the path ran.
struct LayerTiming {
  LayerRig &rig;
  bool ready() { return true; }
  // Maps status 0 to 1 and any other status to 0.
  int runAccel() { return rig.runAccel() == 0 ? 1 : 0; }
  void runReference() { rig.runReference(); }
  bool matches() { return rig.matches(); }
};

void BM_InnerProductLayer(benchmark::State &state, LayerShape shape) {
  LayerRig rig(shape);
  LayerTiming timing{rig};
  zarn_perf::timeAgainstReference(state, timing);
}

// inputs, outputs, vectors, quantisation style
BENCHMARK_CAPTURE(BM_InnerProductLayer, fc_1024to1000_style0, LayerShape{1024, 1000, 1, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InnerProductLayer, fc_4096to1000_style0, LayerShape{4096, 1000, 1, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InnerProductLayer, fc_256to10_64vectors_style0, LayerShape{256, 10, 64, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InnerProductLayer, fc_1024to1000_style10, LayerShape{1024, 1000, 1, 10})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InnerProductLayer, fc_256to10_64vectors_style10, LayerShape{256, 10, 64, 10})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

ZARN_PERF_MAIN();
