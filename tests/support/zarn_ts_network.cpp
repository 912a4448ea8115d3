// Network files by explicit byte offsets, and the layer builders.
#include <cstring>

#include "zarn_testsupport.h"

namespace zarn_ts {

// Stores the word little-endian, lowest byte first, so -2 becomes FE FF FF FF. Writing past the
// end first grows the image with zero bytes, so fields can be written in any order and a gap
// between them reads as 0.
void putWord(std::vector<uint8_t> &image, size_t offset, int32_t value) {
  if (image.size() < offset + 4) {
    image.resize(offset + 4, 0);
  }
  uint32_t u = static_cast<uint32_t>(value);
  for (int b = 0; b < 4; b++) {
    image[offset + b] = static_cast<uint8_t>(u >> (8 * b));
  }
}

// A word that would reach past the end of the image reads as 0 instead of being read out of
// bounds, so a short or truncated image decodes as zeros.
int32_t getWord(const std::vector<uint8_t> &image, size_t offset) {
  if (image.size() < offset + 4) {
    return 0;
  }
  uint32_t u = 0;
  for (int b = 0; b < 4; b++) {
    u |= static_cast<uint32_t>(image[offset + b]) << (8 * b);
  }
  return static_cast<int32_t>(u);
}

// memcpy copies the float's bit pattern into the integer without converting the value. On IEEE 754
// floats, 1.0f gives 0x3F800000, which putWord then stores like any other word.
int32_t floatBits(float value) {
  int32_t bits;
  memcpy(&bits, &value, sizeof bits);
  return bits;
}

void putFloat(std::vector<uint8_t> &image, size_t offset, float value) { putWord(image, offset, floatBits(value)); }

// Reverses putFloat through getWord. A word past the end of the image reads as bits 0 and so gives
// 0.0f.
float getFloat(const std::vector<uint8_t> &image, size_t offset) {
  int32_t bits = getWord(image, offset);
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

Tensor tensor(int32_t dataId, int32_t c, int32_t h, int32_t w) {
  Tensor t;
  t.dataId = dataId;
  t.c = c;
  t.h = h;
  t.w = w;
  return t;
}

namespace {

// Writes one data record at `base`. The three pitches are consecutive words from kPitch, and the
// dimensions are N, C, H, W at kDim plus 0, 4, 8 and 12. getTensor below reads the same slots, so
// the two must change together.
void putTensor(std::vector<uint8_t> &image, size_t base, const Tensor &t) {
  putWord(image, base + off::kDataId, t.dataId);
  putWord(image, base + off::kElemType, t.elemType);
  putWord(image, base + off::kDataReserved, t.reserved);
  putWord(image, base + off::kQ, t.q);
  putWord(image, base + off::kMinVal, t.minVal);
  putWord(image, base + off::kMaxVal, t.maxVal);
  for (int i = 0; i < 3; i++) {
    putWord(image, base + off::kPitch + 4 * i, t.pitch[i]);
  }
  putWord(image, base + off::kDim + 0, t.n);
  putWord(image, base + off::kDim + 4, t.c);
  putWord(image, base + off::kDim + 8, t.h);
  putWord(image, base + off::kDim + 12, t.w);
}

Tensor getTensor(const std::vector<uint8_t> &image, size_t base) {
  Tensor t;
  t.dataId = getWord(image, base + off::kDataId);
  t.elemType = getWord(image, base + off::kElemType);
  t.reserved = getWord(image, base + off::kDataReserved);
  t.q = getWord(image, base + off::kQ);
  t.minVal = getWord(image, base + off::kMinVal);
  t.maxVal = getWord(image, base + off::kMaxVal);
  for (int i = 0; i < 3; i++) {
    t.pitch[i] = getWord(image, base + off::kPitch + 4 * i);
  }
  t.n = getWord(image, base + off::kDim + 0);
  t.c = getWord(image, base + off::kDim + 4);
  t.h = getWord(image, base + off::kDim + 8);
  t.w = getWord(image, base + off::kDim + 12);
  return t;
}

// Clamps a count read from a file to 0..hi. For example, -3 becomes 0 and 99 with hi 16 becomes
// 16, so a corrupt count cannot make the loops below index past the record tables.
int32_t clampCount(int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); }

} // namespace

// The file always has the fixed size off::kFileSize. A numLayersOverride other than -1 is written
// as it stands, so the header may name more or fewer layers than the records written.
std::vector<uint8_t> Network::image() const {
  std::vector<uint8_t> img(off::kFileSize, 0);
  int32_t numLayers = numLayersOverride != -1 ? numLayersOverride : static_cast<int32_t>(layers.size());
  putWord(img, off::kNumLayers, numLayers);
  putWord(img, off::kWeightsElemSize, weightsElemSize);
  putWord(img, off::kSlopeElemSize, slopeElemSize);
  putWord(img, off::kBiasElemSize, biasElemSize);
  putWord(img, off::kDataElemSize, dataElemSize);
  putWord(img, off::kConvBlockFactor, convBlockFactor);
  putWord(img, off::kQuantStyle, quantStyle);
  putWord(img, off::kHeaderReserved, reserved);
  // Layers past off::kMaxLayers, and buffers past off::kMaxBufs in the inner loops, are not
  // written.
  for (size_t i = 0; i < layers.size() && i < off::kMaxLayers; i++) {
    const Layer &l = layers[i];
    for (size_t k = 0; k < off::kParamWords; k++) {
      putWord(img, off::param(i, k), l.words[k]);
    }
    putWord(img, off::layer(i) + off::kLayerType, l.type);
    putWord(img, off::layer(i) + off::kNumInBufs,
            l.numInBufsOverride != -1 ? l.numInBufsOverride : static_cast<int32_t>(l.in.size()));
    putWord(img, off::layer(i) + off::kNumOutBufs,
            l.numOutBufsOverride != -1 ? l.numOutBufsOverride : static_cast<int32_t>(l.out.size()));
    for (size_t k = 0; k < l.in.size() && k < off::kMaxBufs; k++) {
      putTensor(img, off::inData(i, k), l.in[k]);
    }
    for (size_t k = 0; k < l.out.size() && k < off::kMaxBufs; k++) {
      putTensor(img, off::outData(i, k), l.out[k]);
    }
    putWord(img, off::layer(i) + off::kLayerReserved, l.reserved);
    putWord(img, off::layer(i) + off::kGroupId, l.groupId);
    putWord(img, off::layer(i) + off::kWeightsElemBits, l.weightsElemBits);
    putWord(img, off::layer(i) + off::kStrideOffsetFlag, l.strideOffsetFlag);
  }
  return img;
}

// Reads a network back with the offsets image() uses. The header's layer count and each layer's
// buffer counts are clamped, and after clamping they decide how many records are read. The layer
// and buffer counts end up as the sizes of the vectors filled here.
Network Network::fromImage(const std::vector<uint8_t> &img) {
  Network net;
  net.weightsElemSize = getWord(img, off::kWeightsElemSize);
  net.slopeElemSize = getWord(img, off::kSlopeElemSize);
  net.biasElemSize = getWord(img, off::kBiasElemSize);
  net.dataElemSize = getWord(img, off::kDataElemSize);
  net.convBlockFactor = getWord(img, off::kConvBlockFactor);
  net.quantStyle = getWord(img, off::kQuantStyle);
  net.reserved = getWord(img, off::kHeaderReserved);
  int32_t numLayers = clampCount(getWord(img, off::kNumLayers), static_cast<int32_t>(off::kMaxLayers));
  for (int32_t i = 0; i < numLayers; i++) {
    Layer l;
    for (size_t k = 0; k < off::kParamWords; k++) {
      l.words[k] = getWord(img, off::param(i, k));
    }
    l.type = getWord(img, off::layer(i) + off::kLayerType);
    int32_t numIn = clampCount(getWord(img, off::layer(i) + off::kNumInBufs), off::kMaxBufs);
    int32_t numOut = clampCount(getWord(img, off::layer(i) + off::kNumOutBufs), off::kMaxBufs);
    for (int32_t k = 0; k < numIn; k++) {
      l.in.push_back(getTensor(img, off::inData(i, k)));
    }
    for (int32_t k = 0; k < numOut; k++) {
      l.out.push_back(getTensor(img, off::outData(i, k)));
    }
    l.reserved = getWord(img, off::layer(i) + off::kLayerReserved);
    l.groupId = getWord(img, off::layer(i) + off::kGroupId);
    l.weightsElemBits = getWord(img, off::layer(i) + off::kWeightsElemBits);
    l.strideOffsetFlag = getWord(img, off::layer(i) + off::kStrideOffsetFlag);
    net.layers.push_back(l);
  }
  return net;
}

// A data layer has no inputs and sits in group 0, the group the harness and the generator keep for
// layers that produce inputs.
Layer dataLayer(const Tensor &out) {
  Layer l;
  l.type = kData;
  l.groupId = 0;
  l.out.push_back(out);
  return l;
}

namespace {

// Shared by the convolution and deconvolution builders, which differ only in the type word. Each
// ConvParams field goes to its convw slot. word() returns the layer, which lets the calls chain.
Layer convRecord(int32_t type, const ConvParams &p, const Tensor &in, const Tensor &out) {
  Layer l;
  l.type = type;
  l.groupId = 1;
  l.in.push_back(in);
  l.out.push_back(out);
  l.word(convw::kInC, p.inC).word(convw::kOutC, p.outC).word(convw::kGroups, p.groups);
  l.word(convw::kKernelW, p.kW).word(convw::kKernelH, p.kH);
  l.word(convw::kStrideW, p.strideW).word(convw::kStrideH, p.strideH);
  l.word(convw::kDilationW, p.dilationW).word(convw::kDilationH, p.dilationH);
  l.word(convw::kPadW, p.padW).word(convw::kPadH, p.padH);
  l.word(convw::kWeightsQ, p.weightsQ).word(convw::kZeroWeight, p.zeroWeightValue).word(convw::kBiasQ, p.biasQ);
  l.word(convw::kInDataQ, p.inDataQ).word(convw::kOutDataQ, p.outDataQ);
  l.word(convw::kEnableBias, p.enableBias).word(convw::kEnablePooling, p.enablePooling);
  l.word(convw::kEnableRelu, p.enableRelu).word(convw::kKernelType, p.kernelType);
  l.word(convw::kPoolType, p.poolingType).word(convw::kPoolKW, p.poolKW).word(convw::kPoolKH, p.poolKH);
  l.word(convw::kPoolStrideW, p.poolStrideW).word(convw::kPoolStrideH, p.poolStrideH);
  l.word(convw::kActivationType, p.activationType);
  return l;
}

} // namespace

Layer convLayer(const ConvParams &p, const Tensor &in, const Tensor &out) {
  return convRecord(kConvolution, p, in, out);
}

Layer deconvLayer(const ConvParams &p, const Tensor &in, const Tensor &out) {
  return convRecord(kDeconv2D, p, in, out);
}

// Parameter words 1 and 2 hold the input and output Q. The layer's group is left as Layer sets it.
Layer softmaxLayer(const Tensor &in, const Tensor &out, int32_t inDataQ, int32_t outDataQ) {
  Layer l;
  l.type = kSoftMax;
  l.in.push_back(in);
  l.out.push_back(out);
  l.word(1, inDataQ).word(2, outDataQ);
  return l;
}

Layer sliceLayer(const Tensor &in, const std::vector<Tensor> &outs) {
  Layer l;
  l.type = kSlice;
  l.in.push_back(in);
  l.out = outs;
  return l;
}

// A negative count, or one above out.n, splits every image. With out.n 3, firstId 10 and count -1,
// the slice gives ids 10, 11 and 12, each with N 1. Three group-2 soft-max layers then read them
// and write ids 13, 14 and 15. The generator therefore reserves 2 x n ids.
void addImageSplit(Network &net, const Tensor &out, int32_t firstId, int32_t count) {
  std::vector<Tensor> images;
  const int32_t split = count < 0 || count > out.n ? out.n : count;
  for (int32_t n = 0; n < split; n++) {
    Tensor t = out;
    t.dataId = firstId + n;
    t.n = 1;
    images.push_back(t);
  }
  net.add(sliceLayer(out, images));
  for (const Tensor &t : images) {
    Tensor sink = t;
    // Equals firstId + split + k for the k-th image, so the sink ids follow straight after the
    // slice outputs.
    sink.dataId = firstId + split + t.dataId - firstId;
    net.add(softmaxLayer(t, sink).group(2));
  }
}

// The inputs are read in the order locations, then confidences. The thresholds and eta are stored
// as float bit patterns in words 8 to 10, and word 13 is not set.
Layer detectionOutputLayer(const DetectionParams &p, const Tensor &loc, const Tensor &conf, const Tensor &out) {
  Layer l;
  l.type = kDetectionOutput;
  l.in.push_back(loc);
  l.in.push_back(conf);
  l.out.push_back(out);
  l.word(4, p.priorFloats).word(5, p.numClasses).word(6, p.backgroundLabelId).word(7, p.codeType);
  l.wordF(8, p.confThreshold).wordF(9, p.nmsThreshold).wordF(10, p.eta);
  l.word(11, p.topK).word(12, p.keepTopK).word(14, p.varianceEncoded);
  return l;
}

// Builds the prior table as floats: the head count, then for each head its box count, feature W
// and H, image W and H, step X and Y, and offset. Its variance values follow, then a width and
// height pair per box. One head with v variance values and b boxes gives 1 + 8 + v + 2b floats.
std::vector<float> priorTable(const std::vector<PriorHead> &heads) {
  std::vector<float> t;
  t.push_back(static_cast<float>(heads.size()));
  for (const PriorHead &h : heads) {
    t.push_back(static_cast<float>(h.boxSizes.size()));
    t.push_back(static_cast<float>(h.featureW));
    t.push_back(static_cast<float>(h.featureH));
    t.push_back(static_cast<float>(h.imageW));
    t.push_back(static_cast<float>(h.imageH));
    t.push_back(h.stepX);
    t.push_back(h.stepY);
    t.push_back(h.offset);
    for (float v : h.variance) {
      t.push_back(v);
    }
    for (const auto &s : h.boxSizes) {
      t.push_back(s.first);
      t.push_back(s.second);
    }
  }
  return t;
}

} // namespace zarn_ts
