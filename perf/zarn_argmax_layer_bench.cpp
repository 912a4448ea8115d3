// Per-layer cost of the arg-max's accelerator path (transfers, kernels and their set-up, on the emulated
// accelerator) against the reference loops that recompute the same layer. The layer is built through the library's
// interface (a data layer, the arg-max, a reader of its output in another group), both are run once as a warm-up
// and compared, then both are timed in interleaved runs of CPU time (zarn_perf_ratio.h says what the counters
// give).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_perf_ratio.h"
#include "zarn_alg.h"
#include "zarn_argmax.h"
#include "zarn_devmem.h"

namespace {

// The rig gives the producer's output a 4-byte border on every side of each plane; the pitches set
// after algInit use it.
constexpr int kBorder = 4;

struct ArgMaxShape {
  int C, H, W;
  // Passed straight through as the input element type, so 0 and 1 must be the values the library
  // uses for unsigned and signed bytes.
  int inSigned;
};

// A linear congruential step that returns the upper 16 bits of the new state; fixed seeds make
// each run see the same input.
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

// Builds the network, sizes and allocates its records, runs algInit, sets the producer's pitches
// and calls the arg-max set-up; a failure at any step leaves ready_ false.
class ArgMaxRig {
public:
  explicit ArgMaxRig(const ArgMaxShape &s) {
    cp_ = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
    cp_->size = sizeof(sZARN_CreateParams_t);
    sZARN_Network_t &net = cp_->network;
    // Three layers: the data layer in group 0, the arg-max in group 1 (the group run, see
    // runGroupId) and a pooling layer in group 2 that reads the arg-max output.
    net.numLayers = 3;
    net.weightsElemSize = 1;
    net.slopeElemSize = 1;
    net.biasElemSize = 2;
    net.dataElemSize = 1;
    net.convBlockFactor = 4;
    sZARN_Layer_t &data = net.layers[0];
    data.layerType = ZARN_DataLayer;
    data.numOutBufs = 1;
    data.layersGroupId = 0;
    setTensor(&data.outData[0], 0, s.C, s.H, s.W, s.inSigned);
    sZARN_Layer_t &am = net.layers[1];
    am.layerType = ZARN_ArgMaxLayer;
    am.numInBufs = 1;
    am.numOutBufs = 1;
    am.layersGroupId = 1;
    setTensor(&am.inData[0], 0, s.C, s.H, s.W, s.inSigned);
    // One unsigned byte per pixel: the output has a single channel of the input's height and
    // width.
    setTensor(&am.outData[0], 1, 1, s.H, s.W, ZARN_DT_UINT8);
    ZARN_argMaxParams(&am)->numChannels = s.C;
    sZARN_Layer_t &reader = net.layers[2];
    reader.layerType = ZARN_PoolingLayer;
    reader.numInBufs = 1;
    reader.numOutBufs = 1;
    reader.layersGroupId = 2;
    // The reader's input is a copy of the arg-max output descriptor, so both carry data id 1 and
    // the same shape.
    reader.inData[0] = am.outData[0];
    setTensor(&reader.outData[0], 2, 1, s.H, s.W, ZARN_DT_UINT8);
    cp_->runGroupId = 1;
    cp_->scratchSize0 = 20736;
    cp_->scratchSize1 = 8192;
    cp_->scratchSize2 = 327680;
    cp_->bufReuseMode = 1;
    ZARN_devMemClear();

    recs_.assign(static_cast<size_t>(ZARN_ALG_FXNS.algNumRecords()), sZARN_MemRec_t{});
    if (ZARN_ALG_FXNS.algAlloc(cp_, nullptr, recs_.data()) != 0) return;
    for (auto &r : recs_) {
      // Sizes are rounded up to a multiple of 128, as aligned_alloc needs for a 128-byte
      // alignment; a size of 200 gives 256, and a size of 0 or less becomes 1 and then 128.
      const size_t bytes = (static_cast<size_t>(r.size > 0 ? r.size : 1) + 127u) & ~static_cast<size_t>(127u);
      r.base = std::aligned_alloc(128, bytes);
      std::memset(r.base, 0, bytes);
    }
    zarnAlgObj_t *handle = nullptr;
    if (ZARN_ALG_FXNS.algInit(&handle, recs_.data(), nullptr, cp_) != 0) return;
    // The instance is the base of the object record; the handle that algInit fills is not used.
    obj_ = static_cast<zarnAlgObj_t *>(recs_[ZARN_REC_OBJ].base);
    sZARN_Network_t &own = obj_->createParams->network;
    sZARN_DataParams_t &producer = own.layers[0].outData[0];
    // For W = H = 128 with a border of 4: line pitch 136, channel pitch 136 × 136 = 18496, image
    // pitch 18496 × 14 = 258944.
    producer.pitch[ZARN_PITCH_LINE] = s.W + 2 * kBorder;
    producer.pitch[ZARN_PITCH_CHANNEL] = (s.W + 2 * kBorder) * (s.H + 2 * kBorder);
    producer.pitch[ZARN_PITCH_IMAGE] = producer.pitch[ZARN_PITCH_CHANNEL] * s.C;
    layer_ = &own.layers[1];
    uint32_t seed = 91;
    // The input fills every channel, border bytes included, with random bytes from seed 91.
    input_.assign(static_cast<size_t>(producer.pitch[ZARN_PITCH_CHANNEL]) * s.C, 0);
    for (auto &b : input_) b = static_cast<uint8_t>(nextRand(&seed));
    // The output gets one channel, sized by the channel pitch that algInit gave the arg-max
    // output, plus 64 spare bytes.
    output_.assign(static_cast<size_t>(layer_->outData[0].pitch[ZARN_PITCH_CHANNEL]) + 64, 0);
    for (auto &b : blockBufs_) b.assign(ZARN_BLOCK_BUF_SIZE, 0);
    // Scratch slots 0 to 2 point at the three scratch records, and slots 3 to 5 point at the rig's
    // own block buffers.
    for (int e = 0; e < 3; e++) {
      scratch_[e].base = recs_[ZARN_REC_SCRATCH0 + e].base;
      scratch_[e].size = recs_[ZARN_REC_SCRATCH0 + e].size;
      scratch_[3 + e].base = blockBufs_[e].data();
      scratch_[3 + e].size = ZARN_BLOCK_BUF_SIZE;
    }
    inPtrs_[0] = input_.data();
    outPtrs_[0] = output_.data();
    ready_ = ZARN_argMaxSetupCall(obj_, layer_, inPtrs_, outPtrs_, scratch_, &cfg_) == 0;
  }

  ~ArgMaxRig() {
    // Records stay zero-initialised when algAlloc fails, and free on their null base does nothing.
    for (auto &r : recs_) std::free(r.base);
    std::free(cp_);
  }

  bool ready() const { return ready_; }
  int32_t runAccel() { return ZARN_argMaxAccelRun(&cfg_, layer_, input_.data(), output_.data(), scratch_); }
  // The reference's own work: every index recomputed and compared.
  void runReference() { benchmark::DoNotOptimize(matches()); }
  bool matches() {
    // The comparison covers cfg_'s width and height for a batch of 1, takes the input element type
    // from the layer, and reports agreement as 1.
    return ZARN_argMaxCompareRef(obj_, layer_, &cfg_, input_.data(), output_.data(),
                                 static_cast<uint16_t>(cfg_.width), static_cast<uint16_t>(cfg_.height), 1,
                                 static_cast<int16_t>(layer_->inData[0].elemType)) == 1;
  }

private:
  sZARN_CreateParams_t *cp_ = nullptr;
  std::vector<sZARN_MemRec_t> recs_;
  zarnAlgObj_t *obj_ = nullptr;
  sZARN_Layer_t *layer_ = nullptr;
  std::vector<uint8_t> input_, output_;
  std::vector<uint8_t> blockBufs_[3];
  zarnScratchMem_t scratch_[ZARN_NUM_SCRATCH] = {};
  uint8_t *inPtrs_[ZARN_MAX_IN_BUFS] = {};
  uint8_t *outPtrs_[ZARN_MAX_OUT_BUFS] = {};
  zarnArgMaxBlockCfg_t cfg_ = {};
  bool ready_ = false;
};

// Each benchmark builds its own rig; timeAgainstReference runs, checks and times it.
void BM_ArgMaxLayer(benchmark::State &state, ArgMaxShape shape) {
  ArgMaxRig rig(shape);
  zarn_perf::timeAgainstReference(state, rig);
}

// C, H, W, signed input
BENCHMARK_CAPTURE(BM_ArgMaxLayer, u8_14ch_128x128, ArgMaxShape{14, 128, 128, 0})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
// The same shape as the previous case, with signed input bytes.
BENCHMARK_CAPTURE(BM_ArgMaxLayer, s8_14ch_128x128, ArgMaxShape{14, 128, 128, 1})
    ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

ZARN_PERF_MAIN();
