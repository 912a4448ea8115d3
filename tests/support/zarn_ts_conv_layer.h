// One convolution layer built in-process through the library's interface, for tests and benchmarks that call
// the layer's functions directly: a data layer (group 0), the convolution (group 1) and a reader of its output
// in group 2, so the output is laid out as a padded feature map like any other layer's. The input comes from
// another group, with the pitches of a caller buffer that has 4 bytes of border on every side.
//
//   zarn_ts::ConvLayerRig rig(shape);
//   rig.convParams()->weightsQ = 4; ...          // Q values and create parameters the caller cares about
//   if (!rig.init(weights, bias)) ...            // allocation, algInit, the input buffer, the scratch table
//   rig.inputAt(c, y, x) = ...;
//
// Header-only: it needs the library (and, for algInit, a layer-type table) but no test framework.
#ifndef ZARN_TS_CONV_LAYER_H
#define ZARN_TS_CONV_LAYER_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_alg.h"
#include "zarn_conv2d_engine.h"
#include "zarn_devmem.h"

namespace zarn_ts {

struct ConvLayerShape {
  int inC, outC, groups;
  int k, stride, pad;
  int W, H;
  int kernelType; // 0 sparse, 1 dense
};

class ConvLayerRig {
public:
  static constexpr int kBorder = 4; // bytes of border around each input plane

  // Fills the three layers and the convolution's geometry; the caller adds Q values and create parameters.
  explicit ConvLayerRig(const ConvLayerShape &s) : shape_(s) {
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
    p->enableBias = 1;
    p->enableRelu = 1;
    p->kernelType = s.kernelType;

    cp_->runGroupId = 1;
    cp_->scratchSize0 = 20736;
    cp_->scratchSize1 = 8192;
    cp_->scratchSize2 = 327680;
    cp_->bufReuseMode = 1;
  }

  ~ConvLayerRig() {
    for (auto &r : recs_) std::free(r.base);
    std::free(cp_);
  }

  ConvLayerRig(const ConvLayerRig &) = delete;
  ConvLayerRig &operator=(const ConvLayerRig &) = delete;

  // Number of weights the shape takes (kernel x kernel x input channels per group x output channels).
  size_t weightCount() const {
    return static_cast<size_t>(shape_.k) * shape_.k * (shape_.inC / shape_.groups) * shape_.outC;
  }

  sZARN_CreateParams_t *createParams() { return cp_; }
  sZARN_ConvParams_t *convParams() { return ZARN_convParams(&cp_->network.layers[1]); }

  // Registers the coefficients, allocates the memory records and initialises the network; then lays out the
  // input buffer (zeroed) and a scratch table with the records' entries and block buffers of its own. False
  // (with a line on stdout) when allocation or initialisation refuses the layer.
  bool init(const std::vector<int8_t> &weights, const std::vector<int16_t> &bias) {
    weights_ = weights;
    bias_ = bias;
    sZARN_ConvParams_t *p = convParams();
    ZARN_devMemClear();
    p->weights = ZARN_devMemRegister(weights_.data(), weights_.size());
    p->weightsSize = static_cast<int32_t>(weights_.size());
    p->bias = ZARN_devMemRegister(bias_.data(), bias_.size() * sizeof(int16_t));
    p->biasSize = static_cast<int32_t>(bias_.size() * sizeof(int16_t));

    recs_.assign(static_cast<size_t>(ZARN_ALG_FXNS.algNumRecords()), sZARN_MemRec_t{});
    const int32_t allocStatus = ZARN_ALG_FXNS.algAlloc(cp_, nullptr, recs_.data());
    if (allocStatus != 0) {
      std::printf("algAlloc returned %d\n", allocStatus);
      return false;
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
      return false;
    }
    obj_ = static_cast<zarnAlgObj_t *>(recs_[ZARN_REC_OBJ].base);

    const ConvLayerShape &s = shape_;
    sZARN_Network_t &own = obj_->createParams->network;
    sZARN_DataParams_t &producer = own.layers[0].outData[0];
    producer.pitch[ZARN_PITCH_LINE] = s.W + 2 * kBorder;
    producer.pitch[ZARN_PITCH_CHANNEL] = (s.W + 2 * kBorder) * (s.H + 2 * kBorder);
    producer.pitch[ZARN_PITCH_IMAGE] = producer.pitch[ZARN_PITCH_CHANNEL] * s.inC;
    layer_ = &own.layers[1];
    inLinePitch_ = producer.pitch[ZARN_PITCH_LINE];
    inChPitch_ = producer.pitch[ZARN_PITCH_CHANNEL];
    input_.assign(static_cast<size_t>(producer.pitch[ZARN_PITCH_CHANNEL]) * s.inC, 0);

    for (auto &b : blockBufs_) b.assign(ZARN_BLOCK_BUF_SIZE, 0);
    for (int e = 0; e < 3; e++) {
      scratch_[e].base = recs_[ZARN_REC_SCRATCH0 + e].base;
      scratch_[e].size = recs_[ZARN_REC_SCRATCH0 + e].size;
      scratch_[3 + e].base = blockBufs_[e].data();
      scratch_[3 + e].size = ZARN_BLOCK_BUF_SIZE;
    }
    return true;
  }

  zarnAlgObj_t *obj() { return obj_; }
  sZARN_Layer_t *layer() { return layer_; }
  zarnScratchMem_t *scratch() { return scratch_; }
  uint8_t *input() { return input_.data(); }

  // Input pixel (c, y, x) of the valid area, inside the border.
  uint8_t &inputAt(int c, int y, int x) {
    const size_t line = static_cast<size_t>(inLinePitch_);
    const size_t plane = static_cast<size_t>(inChPitch_);
    return input_[static_cast<size_t>(c) * plane + (y + kBorder) * line + x + kBorder];
  }

  // After init: lays the input out with the given pitches (zeroed again) and gives the output the given ones,
  // as a layer of a larger network has them; pitches below the rig's own are kept. Call before filling the
  // input and before the layer's per-call set-up.
  void setPitches(int32_t inLinePitch, int32_t inChPitch, int32_t outLinePitch, int32_t outChPitch) {
    sZARN_Network_t &own = obj_->createParams->network;
    sZARN_DataParams_t &producer = own.layers[0].outData[0];
    if (inLinePitch > inLinePitch_) inLinePitch_ = inLinePitch;
    if (inChPitch > inChPitch_) inChPitch_ = inChPitch;
    if (inChPitch_ < inLinePitch_ * (shape_.H + 2 * kBorder)) inChPitch_ = inLinePitch_ * (shape_.H + 2 * kBorder);
    producer.pitch[ZARN_PITCH_LINE] = inLinePitch_;
    producer.pitch[ZARN_PITCH_CHANNEL] = inChPitch_;
    producer.pitch[ZARN_PITCH_IMAGE] = inChPitch_ * shape_.inC;
    input_.assign(static_cast<size_t>(inChPitch_) * shape_.inC, 0);
    sZARN_DataParams_t &out = layer_->outData[0];
    if (outLinePitch > out.pitch[ZARN_PITCH_LINE]) out.pitch[ZARN_PITCH_LINE] = outLinePitch;
    if (outChPitch > out.pitch[ZARN_PITCH_CHANNEL]) out.pitch[ZARN_PITCH_CHANNEL] = outChPitch;
    out.pitch[ZARN_PITCH_IMAGE] = out.pitch[ZARN_PITCH_CHANNEL] * shape_.outC;
  }

  // Bytes the layer's output buffer takes (its channel pitch times the output channels).
  size_t outputBytes() const {
    return static_cast<size_t>(layer_->outData[0].pitch[ZARN_PITCH_CHANNEL]) * shape_.outC;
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

  ConvLayerShape shape_;
  sZARN_CreateParams_t *cp_ = nullptr;
  std::vector<sZARN_MemRec_t> recs_;
  zarnAlgObj_t *obj_ = nullptr;
  sZARN_Layer_t *layer_ = nullptr;
  std::vector<int8_t> weights_;
  std::vector<int16_t> bias_;
  std::vector<uint8_t> input_;
  int32_t inLinePitch_ = 0;
  int32_t inChPitch_ = 0;
  std::vector<uint8_t> blockBufs_[3];
  zarnScratchMem_t scratch_[ZARN_NUM_SCRATCH] = {};
};

} // namespace zarn_ts

#endif
