// The networks the speed measurements run: a MobileNet-like one (3x224x224, a 3x3 stride-2 stem to 32
// channels, then depthwise and pointwise pairs up to 512 channels at 14x14; 333 M multiply-accumulates a
// frame) and a VGG-like one (3x3 convolutions of 64 and 128 channels at 112 and 56, two with fused 2x2
// pooling; 1,178 M), each in quantisation style 0 and in style 1. Weights, biases and the frames are seeded
// patterns, so the files are the same on every machine. A style-1 network is written uncalibrated
// (raw_net.bin, coefficients stored with a zero point of 128, frames of scale 255 x 255) and calibrated on its
// frames by orvel_bench_ref, as the bundled example is (calibrateNetwork).
#ifndef ZARN_PERF_NETWORKS_H
#define ZARN_PERF_NETWORKS_H

#include <cstdint>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace zarn_perf {

// Frames in every network's input file: the runs take the first frame alone or all of them.
constexpr int32_t kPerfFrames = 3;

struct PerfNetwork {
  std::string name;
  zarn_ts::Network net;
  std::vector<uint8_t> weights;
  std::vector<uint8_t> frames;  // kPerfFrames frames
  double macs = 0;  // multiply-accumulates of one frame
};

struct ConvStep {
  int32_t outC, k, stride, groups, pool;
};

inline PerfNetwork buildNetwork(const std::string &name, int32_t inC, int32_t size, const std::vector<ConvStep> &steps,
                                uint32_t seed, int32_t style) {
  using namespace zarn_ts;
  const bool scaled = style == 1;
  PerfNetwork p;
  p.name = name;
  p.net.quantStyle = style;
  p.net.add(dataLayer(scaled ? tensor(0, inC, size, size).setQ(255 * 255) : tensor(0, inC, size, size)));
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
    cp.weightsQ = scaled ? 255 * 128 : 7;
    cp.zeroWeightValue = scaled ? 128 : 0;
    cp.biasQ = scaled ? 81280 : 0;
    cp.inDataQ = scaled && i == 0 ? 255 * 255 : 4;
    cp.outDataQ = 4;
    cp.enableRelu = 1;
    cp.kernelType = 1;
    cp.enablePooling = st.pool;
    const int32_t convS = s / st.stride;
    const int32_t outS = st.pool != 0 ? convS / 2 : convS;
    Tensor in = tensor(static_cast<int32_t>(i), c, s, s);
    Tensor out = tensor(static_cast<int32_t>(i + 1), st.outC, outS, outS);
    if (scaled) {
      in.setQ(i == 0 ? 255 * 255 : 4);
      out.setQ(4);
    }
    p.net.add(convLayer(cp, in, out));
    std::vector<int8_t> coefs = patternS8(cp.weightCount(), seed + static_cast<uint32_t>(i), -20, 20);
    if (scaled) {
      for (int8_t &v : coefs) v = static_cast<int8_t>(static_cast<uint8_t>(v + 128));
    }
    weights.s8(coefs);
    weights.s16(patternS16(static_cast<size_t>(st.outC), seed + 100 + static_cast<uint32_t>(i), -300, 300));
    p.macs += static_cast<double>(convS) * convS * st.outC * (c / st.groups) * st.k * st.k;
    c = st.outC;
    s = outS;
  }
  p.weights = weights.bytes();
  for (int32_t f = 0; f < kPerfFrames; f++) {
    const std::vector<uint8_t> frame =
        patternU8(static_cast<size_t>(inC) * size * size, seed + 1000 + static_cast<uint32_t>(f), 0, 255);
    p.frames.insert(p.frames.end(), frame.begin(), frame.end());
  }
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

inline PerfNetwork mobileNetLike(int32_t style = 0) {
  const NetworkSteps n = mobileNetSteps();
  return buildNetwork(style == 0 ? "mobilenet_like" : "mobilenet_like_style1", n.inC, n.size, n.steps, 11, style);
}

inline PerfNetwork vggLike(int32_t style = 0) {
  const NetworkSteps n = vggSteps();
  return buildNetwork(style == 0 ? "vgg_like" : "vgg_like_style1", n.inC, n.size, n.steps, 23, style);
}


// The parameter file of a run of `frames` frames on `netFile` (with `extra` lines, such as a calibration's).
inline std::string perfParams(const std::string &netFile, int32_t frames, const std::string &extra = "") {
  return zarn_ts::ParamFile()
             .set("netBinFile", netFile)
             .set("paramsBinFile", "w.bin")
             .set("inData", "in.bin")
             .set("outData", "out.bin")
             .set("traceDumpBaseName", "t_")
             .set("numFrames", frames)
             .set("layersGroupId", 1)
             .set("runFullNet", 1)
             .set("writeOutput", 1)
             .text() +
         extra;
}

// Writes net.bin, w.bin, in.bin, the parameter files and the configuration lists of a network into `dir`:
// list.txt runs the first frame (p.txt), list_all.txt every frame (p_all.txt). A style-1 network's net.bin is
// the calibrated one (calibrateNetwork); false when the calibration fails.
inline bool writeNetworkFiles(const zarn_ts::BenchDir &dir, const PerfNetwork &p, const char *refProgram) {
  dir.writeFile("w.bin", p.weights);
  dir.writeFile("in.bin", p.frames);
  dir.writeFile("p.txt", perfParams("net.bin", 1));
  dir.writeFile("p_all.txt", perfParams("net.bin", kPerfFrames));
  dir.writeFile("list.txt", zarn_ts::configList({"p.txt"}));
  dir.writeFile("list_all.txt", zarn_ts::configList({"p_all.txt"}));
  if (p.net.quantStyle != 1) {
    dir.writeFile("net.bin", p.net.image());
    return true;
  }
  // orvel_bench_ref on every frame of the raw network writes the calibrated net.bin.
  dir.writeFile("raw_net.bin", p.net.image());
  dir.writeFile("p_cal.txt",
                perfParams("raw_net.bin", kPerfFrames, "updateNetWithStats = 1\noutputNetBinFile = net.bin\n"));
  dir.writeFile("list_cal.txt", zarn_ts::configList({"p_cal.txt"}));
  const zarn_ts::RunResult r = zarn_ts::runProgram(refProgram, {"list_cal.txt"}, dir.path());
  return r.exitCode == 0 && dir.readFile("net.bin").size() == p.net.image().size();
}

}  // namespace zarn_perf

#endif
