// Per-layer cost of the two measured networks: every convolution of the MobileNet-like and VGG-like networks
// built alone with its shape in the network (channels, kernel, stride, groups, frame size, Q values) and timed
// as the per-layer convolution benchmark times a layer (interleaved runs of CPU time, zarn_perf_ratio.h), with
// the multiply-accumulates per second of each path. Each layer reads and writes with the line and channel
// pitches it has in its network, as the network's sizing (algAlloc, the whole network in one group, as
// orvel_bench runs it) sets them; the layers with fused pooling in the VGG-like network run without it here.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zarn_conv_bench_rig.h"
#include "zarn_perf_networks.h"

namespace {

struct LayerPitches {
  int32_t inLine = 0, inCh = 0, outLine = 0, outCh = 0;
};

// The pitches of every convolution of the network (layer i + 1 of the file is step i) after algAlloc sizes
// the whole network as one group; none when the network cannot be sized.
std::vector<LayerPitches> networkPitches(const zarn_perf::PerfNetwork &p) {
  std::vector<LayerPitches> pitches;
  const std::vector<uint8_t> image = p.net.image();
  auto *cp = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
  if (cp == nullptr || image.size() != sizeof(sZARN_Network_t)) {
    std::free(cp);
    return pitches;
  }
  cp->size = sizeof(sZARN_CreateParams_t);
  std::memcpy(&cp->network, image.data(), image.size());
  sZARN_Network_t &net = cp->network;
  net.convBlockFactor = 4;
  for (int32_t i = 0; i < net.numLayers; i++) {
    if (net.layers[i].layerType != ZARN_DataLayer) net.layers[i].layersGroupId = 1;
  }
  cp->cfgGroupId = 1;
  cp->runGroupId = 1;
  cp->scratchSize0 = 20736;
  cp->scratchSize1 = 8192;
  cp->scratchSize2 = 327680;
  cp->bufReuseMode = 1;
  std::vector<sZARN_MemRec_t> recs(static_cast<size_t>(ZARN_ALG_FXNS.algNumRecords()), sZARN_MemRec_t{});
  if (ZARN_ALG_FXNS.algAlloc(cp, nullptr, recs.data()) == 0) {
    for (int32_t i = 1; i < net.numLayers; i++) {
      const sZARN_DataParams_t &in = net.layers[i - 1].outData[0];
      const sZARN_DataParams_t &out = net.layers[i].outData[0];
      pitches.push_back({in.pitch[ZARN_PITCH_LINE], in.pitch[ZARN_PITCH_CHANNEL], out.pitch[ZARN_PITCH_LINE],
                         out.pitch[ZARN_PITCH_CHANNEL]});
    }
  }
  std::free(cp);
  return pitches;
}

void registerNetwork(const std::string &name, const zarn_perf::NetworkSteps &n, const zarn_perf::PerfNetwork &net) {
  const std::vector<LayerPitches> pitches = networkPitches(net);
  if (pitches.size() != n.steps.size()) {
    std::fprintf(stderr, "%s: the network could not be sized; its layers run with the rig's own pitches\n",
                 name.c_str());
  }
  int32_t c = n.inC, s = n.size;
  for (size_t i = 0; i < n.steps.size(); i++) {
    const zarn_perf::ConvStep &st = n.steps[i];
    zarn_perf::LayerShape shape{{c, st.outC, st.groups, st.k, st.stride, st.k / 2, s, s, 1}, 0};
    shape.weightsQ = 7;
    shape.inDataQ = 4;
    shape.outDataQ = 4;
    if (pitches.size() == n.steps.size() && st.pool == 0) {
      shape.inLinePitch = pitches[i].inLine;
      shape.inChPitch = pitches[i].inCh;
      shape.outLinePitch = pitches[i].outLine;
      shape.outChPitch = pitches[i].outCh;
    }
    const int32_t convS = s / st.stride;
    const double macs = static_cast<double>(convS) * convS * st.outC * (c / st.groups) * st.k * st.k;
    const std::string kind = st.groups > 1 ? "depthwise" : (st.k == 1 ? "pointwise" : "dense");
    const std::string label = name + "/" + std::to_string(i) + "_" + kind + "_" + std::to_string(st.k) + "x" +
                              std::to_string(st.k) + "_s" + std::to_string(st.stride) + "_" + std::to_string(c) +
                              "to" + std::to_string(st.outC) + "_" + std::to_string(s) + "x" + std::to_string(s);
    benchmark::RegisterBenchmark(label.c_str(), [shape, macs](benchmark::State &state) {
      zarn_perf::runConvLayerBenchmark(state, shape, macs);
    })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    c = st.outC;
    s = st.pool != 0 ? convS / 2 : convS;
  }
}

}  // namespace

int main(int argc, char **argv) {
  zarn_perf::prepareRun();
  registerNetwork("mobilenet_like", zarn_perf::mobileNetSteps(), zarn_perf::mobileNetLike());
  registerNetwork("vgg_like", zarn_perf::vggSteps(), zarn_perf::vggLike());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
