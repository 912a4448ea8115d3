// The networks the speed measurements run: a MobileNet-like one (3x224x224, a 3x3 stride-2 stem to 32
// channels, then depthwise and pointwise pairs up to 512 channels at 14x14; 333 M multiply-accumulates a
// frame) and a VGG-like one (3x3 convolutions of 64 and 128 channels at 112 and 56, two with fused 2x2
// pooling; 1,178 M). Quantisation style 0. Weights, biases and the frame are seeded patterns, so the files
// are the same on every machine.
#ifndef ZARN_PERF_NETWORKS_H
#define ZARN_PERF_NETWORKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace zarn_perf {

struct PerfNetwork {
  std::string name;
  zarn_ts::Network net;
  std::vector<uint8_t> weights;
  std::vector<uint8_t> frame;
  double macs = 0;  // multiply-accumulates of one frame
};

struct ConvStep {
  int32_t outC, k, stride, groups, pool;
};

inline PerfNetwork buildNetwork(const std::string &name, int32_t inC, int32_t size, const std::vector<ConvStep> &steps,
                                uint32_t seed) {
  using namespace zarn_ts;
  PerfNetwork p;
  p.name = name;
  p.net.add(dataLayer(tensor(0, inC, size, size)));
  ByteWriter weights;
  int32_t c = inC, s = size;
  for (size_t i = 0; i < steps.size(); i++) {
    const ConvStep &st = steps[i];
    ConvParams cp;
    cp.inC = c;
    cp.outC = st.outC;
    cp.groups = st.groups;
    cp.kW = cp.kH = st.k;
    cp.strideW = cp.strideH = st.stride;
    cp.padW = cp.padH = st.k / 2;
    cp.weightsQ = 7;
    cp.biasQ = 0;
    cp.inDataQ = 4;
    cp.outDataQ = 4;
    cp.enableRelu = 1;
    cp.kernelType = 1;
    cp.enablePooling = st.pool;
    const int32_t convS = s / st.stride;
    const int32_t outS = st.pool != 0 ? convS / 2 : convS;
    p.net.add(convLayer(cp, tensor(static_cast<int32_t>(i), c, s, s),
                        tensor(static_cast<int32_t>(i + 1), st.outC, outS, outS)));
    weights.s8(patternS8(cp.weightCount(), seed + static_cast<uint32_t>(i), -20, 20));
    weights.s16(patternS16(static_cast<size_t>(st.outC), seed + 100 + static_cast<uint32_t>(i), -300, 300));
    p.macs += static_cast<double>(convS) * convS * st.outC * (c / st.groups) * st.k * st.k;
    c = st.outC;
    s = outS;
  }
  p.weights = weights.bytes();
  p.frame = patternU8(static_cast<size_t>(inC) * size * size, seed + 1000, 0, 255);
  return p;
}

// The convolution steps of the two networks, with their input channels and frame size.
struct NetworkSteps {
  int32_t inC, size;
  std::vector<ConvStep> steps;
};

inline NetworkSteps mobileNetSteps() {
  NetworkSteps n{3, 224, {{32, 3, 2, 1, 0}}};
  const int32_t pairs[][2] = {{64, 1}, {128, 2}, {128, 1}, {256, 2}, {256, 1}, {512, 2}, {512, 1}, {512, 1}};
  int32_t c = 32;
  for (const auto &pr : pairs) {
    n.steps.push_back({c, 3, pr[1], c, 0});   // depthwise
    n.steps.push_back({pr[0], 1, 1, 1, 0});   // pointwise
    c = pr[0];
  }
  return n;
}

inline NetworkSteps vggSteps() {
  return {3, 112, {{64, 3, 1, 1, 0}, {64, 3, 1, 1, 1}, {128, 3, 1, 1, 0}, {128, 3, 1, 1, 1}}};
}

inline PerfNetwork mobileNetLike() {
  const NetworkSteps n = mobileNetSteps();
  return buildNetwork("mobilenet_like", n.inC, n.size, n.steps, 11);
}

inline PerfNetwork vggLike() {
  const NetworkSteps n = vggSteps();
  return buildNetwork("vgg_like", n.inC, n.size, n.steps, 23);
}

// Writes net.bin, w.bin, in.bin, the parameter file and the configuration list of a network into `dir`.
inline void writeNetworkFiles(const zarn_ts::BenchDir &dir, const PerfNetwork &p) {
  dir.writeFile("net.bin", p.net.image());
  dir.writeFile("w.bin", p.weights);
  dir.writeFile("in.bin", p.frame);
  dir.writeFile("p.txt", zarn_ts::ParamFile()
                             .set("netBinFile", "net.bin")
                             .set("paramsBinFile", "w.bin")
                             .set("inData", "in.bin")
                             .set("outData", "out.bin")
                             .set("traceDumpBaseName", "t_")
                             .set("numFrames", 1)
                             .set("layersGroupId", 1)
                             .set("runFullNet", 1)
                             .set("writeOutput", 1)
                             .text());
  dir.writeFile("list.txt", zarn_ts::configList({"p.txt"}));
}

}  // namespace zarn_perf

#endif
