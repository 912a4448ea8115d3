// Small valid test set-ups that the hardening tests spoil: a network, its weights file, its input frames and
// the parameter-file settings that run it. Each runs cleanly in both programs as it stands.
#ifndef ZARN_HARDENING_BASES_H
#define ZARN_HARDENING_BASES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zarn_testsupport.h"

namespace zarn_hardening {

using namespace zarn_ts;

struct BaseSetup {
  std::string name;
  Network net;
  std::vector<uint8_t> weights;
  std::vector<uint8_t> input;
  std::vector<std::pair<std::string, long long>> settings; // numeric keys beyond the common ones
  std::string runMark; // text a clean run of the set-up prints
};

// The parameter file of a set-up: the common keys, then the set-up's own. The network, weights and input file
// names take `prefix` in front.
inline ParamFile baseParams(const BaseSetup &b, const std::string &prefix = "") {
  ParamFile p;
  p.set("netBinFile", prefix + "net.bin")
      .set("paramsBinFile", prefix + "w.bin")
      .set("inData", prefix + "in.bin")
      .set("outData", "out.bin")
      .set("traceDumpBaseName", "t_")
      .set("numFrames", 1)
      .set("writeOutput", 1);
  for (const auto &kv : b.settings) {
    p.set(kv.first, kv.second);
  }
  return p;
}

// Weights of a convolution layer in file order: weights (1 or 2 bytes each), then one int16 bias per output
// channel when biases are enabled.
inline std::vector<uint8_t> convWeights(const ConvParams &cp, int32_t weightsElemSize, uint32_t seed) {
  ByteWriter w;
  const size_t n = cp.weightCount();
  if (weightsElemSize == 2) {
    w.s16(patternS16(n, seed, -300, 300));
  } else {
    w.s8(patternS8(n, seed, -20, 20));
  }
  if (cp.enableBias != 0) {
    w.s16(patternS16(static_cast<size_t>(cp.outC), seed + 1, -200, 200));
  }
  return w.bytes();
}

inline ConvParams convParams(int32_t inC, int32_t outC, int32_t k, int32_t pad) {
  ConvParams cp;
  cp.inC = inC;
  cp.outC = outC;
  cp.kW = cp.kH = k;
  cp.padW = cp.padH = pad;
  cp.weightsQ = 6;
  cp.inDataQ = 4;
  cp.outDataQ = 4;
  return cp;
}

// Dense 3x3 convolution whose output is read by a layer of another group (so it crosses to the bench).
inline BaseSetup convDense() {
  BaseSetup b;
  b.name = "conv_dense";
  b.runMark = "ZARN_ConvolutionLayer, PASSED ";
  ConvParams cp = convParams(3, 4, 3, 1);
  const Tensor in = tensor(0, 3, 8, 8).setQ(4);
  const Tensor out = tensor(1, 4, 8, 8).s8().setQ(4);
  b.net.add(dataLayer(in));
  b.net.add(convLayer(cp, in, out));
  b.net.add(softmaxLayer(out, tensor(2, 4, 8, 8)).group(2));
  b.weights = convWeights(cp, 1, 11);
  b.input = patternU8(in.validBytes(), 12);
  b.settings = {{"runFullNet", 0}};
  return b;
}

// 3x3 convolution with fused 2x2 pooling and ReLU.
inline BaseSetup convPooling() {
  BaseSetup b;
  b.name = "conv_pooling";
  b.runMark = "ZARN_ConvolutionLayer, PASSED ";
  ConvParams cp = convParams(2, 4, 3, 1);
  cp.enablePooling = 1;
  cp.enableRelu = 1;
  const Tensor in = tensor(0, 2, 8, 8).setQ(4);
  const Tensor out = tensor(1, 4, 4, 4).setQ(4);
  b.net.add(dataLayer(in));
  b.net.add(convLayer(cp, in, out));
  b.weights = convWeights(cp, 1, 21);
  b.input = patternU8(in.validBytes(), 22);
  return b;
}

// Depthwise 3x3 convolution: one input and one output channel per group.
inline BaseSetup convDepthwise() {
  BaseSetup b;
  b.name = "conv_depthwise";
  b.runMark = "ZARN_ConvolutionLayer, PASSED ";
  ConvParams cp = convParams(4, 4, 3, 1);
  cp.groups = 4;
  const Tensor in = tensor(0, 4, 8, 8).s8().setQ(4);
  const Tensor out = tensor(1, 4, 8, 8).s8().setQ(4);
  b.net.add(dataLayer(in));
  b.net.add(convLayer(cp, in, out));
  b.weights = convWeights(cp, 1, 31);
  b.input = patternU8(in.validBytes(), 32);
  return b;
}

// Sparse convolution at stride 2 with 16-bit weights, in the dynamic quantisation style, two frames.
inline BaseSetup convSparse() {
  BaseSetup b;
  b.name = "conv_sparse";
  b.runMark = "ZARN_ConvolutionLayer, PASSED ";
  b.net.weightsElemSize = 2;
  b.net.quantStyle = 1;
  ConvParams cp = convParams(2, 3, 3, 0);
  cp.kernelType = 0;
  cp.strideW = cp.strideH = 2;
  cp.weightsQ = 100;
  cp.biasQ = 100;
  const Tensor in = tensor(0, 2, 9, 9).setQ(3);
  const Tensor out = tensor(1, 3, 4, 4).s8().setQ(5).range(-3000, 3000);
  b.net.add(dataLayer(in));
  Layer &conv = b.net.add(convLayer(cp, in, out));
  conv.weightsElemBits = 16;
  b.weights = convWeights(cp, 2, 41);
  b.input = patternU8(2 * in.validBytes(), 42);
  b.settings = {{"numFrames", 2}};
  return b;
}

// Two convolutions in a chain, the first a 1x1, in the power-of-two dynamic style.
inline BaseSetup convChain() {
  BaseSetup b;
  b.name = "conv_chain";
  b.runMark = "ZARN_ConvolutionLayer, PASSED ";
  b.net.quantStyle = 10;
  ConvParams c1 = convParams(3, 8, 1, 0);
  ConvParams c2 = convParams(8, 2, 3, 1);
  const Tensor in = tensor(0, 3, 6, 10).setQ(4);
  const Tensor mid = tensor(1, 8, 6, 10).s8().setQ(4).range(-500, 500);
  const Tensor out = tensor(2, 2, 6, 10).s8().setQ(4).range(-500, 500);
  b.net.add(dataLayer(in));
  b.net.add(convLayer(c1, in, mid));
  b.net.add(convLayer(c2, mid, out));
  std::vector<uint8_t> w = convWeights(c1, 1, 51);
  const std::vector<uint8_t> w2 = convWeights(c2, 1, 52);
  w.insert(w.end(), w2.begin(), w2.end());
  b.weights = w;
  b.input = patternU8(in.validBytes(), 53);
  return b;
}

// A slice of a two-channel tensor feeding a soft-max layer.
inline BaseSetup sliceSoftmax() {
  BaseSetup b;
  b.name = "slice_softmax";
  b.runMark = "-------Max Index    1 : 181 -------";
  b.net.add(dataLayer(tensor(1, 2, 1, 4)));
  b.net.add(sliceLayer(tensor(1, 2, 1, 4), {tensor(2, 1, 1, 4), tensor(3, 1, 1, 4)}));
  b.net.add(softmaxLayer(tensor(3, 1, 1, 4), tensor(4, 1, 1, 4)));
  b.input = {7, 7, 7, 7, 0, 2, 0, 0};
  return b;
}

// Soft-max over one line of scores, in the fixed style with an input Q.
inline BaseSetup softmax() {
  BaseSetup b;
  b.name = "softmax";
  b.runMark = "-------Max Index    4 : 254 -------";
  b.net.add(dataLayer(tensor(1, 1, 1, 8).setQ(4)));
  b.net.add(softmaxLayer(tensor(1, 1, 1, 8), tensor(2, 1, 1, 8), 4, 0));
  b.input = {32, 0, 5, 9, 200, 3, 1, 77};
  return b;
}

// Detection output over two priors and three classes.
inline BaseSetup detectionOutput() {
  BaseSetup b;
  b.name = "detection_output";
  b.runMark = "Target:  0.00  1.00  1.00  0.00  0.00  0.50  0.50\n";
  PriorHead h;
  h.featureW = 2;
  h.featureH = 1;
  h.imageW = 16;
  h.imageH = 16;
  h.stepX = 8;
  h.stepY = 8;
  h.boxSizes = {{8, 8}};
  const std::vector<float> table = priorTable({h});
  DetectionParams p;
  p.priorFloats = static_cast<int32_t>(table.size());
  p.numClasses = 3;
  p.codeType = 1;
  p.confThreshold = 0.1f;
  p.topK = 10;
  p.keepTopK = 3;
  p.varianceEncoded = 1;
  // Style 0 reads a value v as v / 2^Q: Q 0 makes it v.
  const Tensor loc = tensor(1, 1, 1, 8).s8().setQ(0);
  const Tensor conf = tensor(2, 1, 1, 6).s8().setQ(0);
  b.net.add(dataLayer(loc));
  b.net.add(dataLayer(conf));
  b.net.add(detectionOutputLayer(p, loc, conf, tensor(3, 1, 1, 28 * 3)));
  b.weights = ByteWriter().f32(table).bytes();
  b.input = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 100};
  return b;
}

inline std::vector<BaseSetup> allBases() {
  return {convDense(), convPooling(), convDepthwise(), convSparse(), convChain(), sliceSoftmax(), softmax(),
          detectionOutput()};
}

} // namespace zarn_hardening

#endif
