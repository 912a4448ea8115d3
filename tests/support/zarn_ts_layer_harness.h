// A layer under test called directly, without algInit: data layers that produce its inputs (padded feature
// maps with a 4-byte border on every side, their valid elements filled by the caller), the layer itself, an
// output buffer filled with sentinel bytes and guarded on both sides, and a scratch table of its own. The
// process functions of both programs can run on copies of the same output, so their results can be compared
// byte for byte.
//
//   zarn_ts::LayerHarness h(ZARN_CropLayer);
//   h.addInput(ts::HTensor{1, 3, 10, 8});          // N, C, H, W (unsigned, Q 0)
//   h.setOutput(ts::HTensor{1, 3, 5, 6});
//   h.at(0, n, c, y, x) = ...;                    // input valid elements
//   h.run(ZARN_cropProcess);                       // returns the verdict; h.out() is the output buffer
//
// Header-only: needs the library and no test framework.
#ifndef ZARN_TS_LAYER_HARNESS_H
#define ZARN_TS_LAYER_HARNESS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_alg.h"

namespace zarn_ts {

struct HTensor {
  int32_t n = 1, c = 1, h = 1, w = 1;
  int32_t elemType = 0;
  int32_t q = 0;
  int32_t linePitch = 0; // 0: w + 8
  int32_t chPitch = 0;   // 0: (h + 8) x line pitch
  size_t bytes = 0;      // buffer size; 0: n x c x channel pitch
  int32_t recordC = 0;   // inputs: channels the layer's input record names, fewer than c; 0: c
};

class LayerHarness {
public:
  static constexpr uint8_t kSentinel = 0xA5;
  static constexpr size_t kGuard = 64;
  static constexpr int32_t kBorder = 4;

  explicit LayerHarness(int32_t layerType) : layerType_(layerType) {
    cp_ = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
    cp_->size = sizeof(sZARN_CreateParams_t);
    cp_->network.dataElemSize = 1;
    cp_->network.weightsElemSize = 1;
    cp_->runGroupId = 1;
    cp_->qAvgPctFirst = 50;
    cp_->qAvgPctLater = 10;
    scratch0_.assign(19200, 0);
    block3_.assign(ZARN_BLOCK_BUF_SIZE, 0);
    block4_.assign(ZARN_BLOCK_BUF_SIZE, 0);
    block5_.assign(ZARN_BLOCK_BUF_SIZE, 0);
  }
  ~LayerHarness() { std::free(cp_); }
  LayerHarness(const LayerHarness &) = delete;
  LayerHarness &operator=(const LayerHarness &) = delete;

  sZARN_CreateParams_t *createParams() { return cp_; }
  sZARN_Layer_t *layer() { return &cp_->network.layers[inputs_.size()]; }
  int32_t *words() { return layer()->layerParams.words; }

  void addInput(const HTensor &t) {
    HTensor full = withPitches(t);
    inputs_.push_back(full);
    inBufs_.emplace_back(full.bytes, static_cast<uint8_t>(0x5A));
  }
  void setOutput(const HTensor &t) { out_ = withPitches(t); }

  uint8_t &at(size_t input, int32_t n, int32_t c, int32_t y, int32_t x) {
    const HTensor &t = inputs_[input];
    return inBufs_[input][static_cast<size_t>(n * t.c + c) * t.chPitch + static_cast<size_t>(y + kBorder) * t.linePitch +
                          x + kBorder];
  }
  const HTensor &input(size_t i) const { return inputs_[i]; }
  const HTensor &output() const { return out_; }

  // Output byte of (n, c, y, x) in the output's pitches, and its offset in out().
  size_t outOffset(int32_t n, int32_t c, int32_t y, int32_t x) const {
    return static_cast<size_t>(n * out_.c + c) * out_.chPitch + static_cast<size_t>(y + kBorder) * out_.linePitch +
           x + kBorder;
  }
  size_t outBytes() const { return out_.bytes; }
  // The output buffer of the last run (outBytes() bytes, sentinel-filled before the run).
  const uint8_t *out() const { return outArea_.data() + kGuard; }
  // 1 when both guards still hold the sentinel.
  bool guardsIntact() const {
    for (size_t i = 0; i < kGuard; i++) {
      if (outArea_[i] != kSentinel || outArea_[outArea_.size() - 1 - i] != kSentinel) return false;
    }
    return true;
  }

  // Builds the network (data layers 0..k-1 in group 0, the layer in group 1), a sentinel-filled output, the
  // buffer tables and the scratch table; the pointers below stay valid until the next prepare().
  void prepare(int32_t procCount = 0) {
    sZARN_Network_t &net = cp_->network;
    net.numLayers = static_cast<int32_t>(inputs_.size()) + 1;
    sZARN_Layer_t *l = layer();
    l->layerType = layerType_;
    l->layersGroupId = 1;
    l->numInBufs = static_cast<int32_t>(inputs_.size());
    l->numOutBufs = 1;
    for (size_t i = 0; i < inputs_.size(); i++) {
      sZARN_Layer_t &data = net.layers[i];
      data.layerType = ZARN_DataLayer;
      data.layersGroupId = 0;
      data.numOutBufs = 1;
      fill(&data.outData[0], static_cast<int32_t>(i), inputs_[i]);
      l->inData[i] = data.outData[0];
      if (inputs_[i].recordC > 0) l->inData[i].dim[ZARN_DIM_C] = inputs_[i].recordC;
    }
    fill(&l->outData[0], 200, out_);
    outArea_.assign(outBytes() + 2 * kGuard, kSentinel);

    std::memset(&obj_, 0, sizeof(obj_));
    obj_.createParams = cp_;
    obj_.procCount = procCount;
    std::memset(&ctx_, 0, sizeof(ctx_));
    ctx_.layerIndex = static_cast<int32_t>(inputs_.size());
    std::memset(inPtrs_, 0, sizeof(inPtrs_));
    std::memset(outPtrs_, 0, sizeof(outPtrs_));
    for (size_t i = 0; i < inputs_.size(); i++) inPtrs_[i] = inBufs_[i].data();
    outPtrs_[0] = outArea_.data() + kGuard;
    std::memset(scratch_, 0, sizeof(scratch_));
    scratch_[0] = {scratch0_.data(), static_cast<int32_t>(scratch0_.size()), 0};
    scratch_[3] = {block3_.data(), static_cast<int32_t>(block3_.size()), 0};
    scratch_[4] = {block4_.data(), static_cast<int32_t>(block4_.size()), 0};
    scratch_[5] = {block5_.data(), static_cast<int32_t>(block5_.size()), 0};
  }

  // prepare(), then the process on the sentinel-filled output. Returns the process's result.
  int32_t run(zarnLayerProcessFxn process, int32_t procCount = 0) {
    prepare(procCount);
    return process(&obj_, &ctx_, layer(), inPtrs_, outPtrs_, scratch_);
  }

  zarnAlgObj_t *obj() { return &obj_; }
  uint8_t **inPtrs() { return inPtrs_; }
  uint8_t **outPtrs() { return outPtrs_; }
  zarnScratchMem_t *scratch() { return scratch_; }

  // The whole output area of the last run, guards included.
  const std::vector<uint8_t> &area() const { return outArea_; }

private:
  static HTensor withPitches(HTensor t) {
    if (t.linePitch == 0) t.linePitch = t.w + 2 * kBorder;
    if (t.chPitch == 0) t.chPitch = (t.h + 2 * kBorder) * t.linePitch;
    if (t.bytes == 0) t.bytes = static_cast<size_t>(t.n) * t.c * t.chPitch;
    return t;
  }
  static void fill(sZARN_DataParams_t *d, int32_t id, const HTensor &t) {
    std::memset(d, 0, sizeof(*d));
    d->dataId = id;
    d->elemType = t.elemType;
    d->dataQ = t.q;
    d->pitch[ZARN_PITCH_LINE] = t.linePitch;
    d->pitch[ZARN_PITCH_CHANNEL] = t.chPitch;
    d->pitch[ZARN_PITCH_IMAGE] = t.chPitch * t.c;
    d->dim[ZARN_DIM_N] = t.n;
    d->dim[ZARN_DIM_C] = t.c;
    d->dim[ZARN_DIM_H] = t.h;
    d->dim[ZARN_DIM_W] = t.w;
  }

  int32_t layerType_;
  sZARN_CreateParams_t *cp_ = nullptr;
  zarnAlgObj_t obj_{};
  zarnLayerContext_t ctx_{};
  std::vector<HTensor> inputs_;
  std::vector<std::vector<uint8_t>> inBufs_;
  HTensor out_;
  std::vector<uint8_t> outArea_;
  std::vector<uint8_t> scratch0_, block3_, block4_, block5_;
  uint8_t *inPtrs_[ZARN_MAX_IN_BUFS] = {};
  uint8_t *outPtrs_[ZARN_MAX_OUT_BUFS] = {};
  zarnScratchMem_t scratch_[ZARN_NUM_SCRATCH] = {};
};

} // namespace zarn_ts

#endif
