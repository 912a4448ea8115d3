// Per-layer cost of the two measured networks: every convolution of the MobileNet-like and VGG-like networks
// built alone with its shape in the network (channels, kernel, stride, groups, frame size, Q values) and timed
// as the per-layer convolution benchmark times a layer: the accelerator path per iteration, the counter
// "ratio" its time over the reference's, and the multiply-accumulates per second of each. The rig gives every
// input plane a border of 4 bytes; the layers with fused pooling in the VGG-like network run without it here.
#include <benchmark/benchmark.h>

#include <string>

#include "zarn_conv_bench_rig.h"
#include "zarn_perf_networks.h"

namespace {

void registerNetwork(const std::string &name, const zarn_perf::NetworkSteps &n) {
  int32_t c = n.inC, s = n.size;
  for (size_t i = 0; i < n.steps.size(); i++) {
    const zarn_perf::ConvStep &st = n.steps[i];
    zarn_perf::LayerShape shape{{c, st.outC, st.groups, st.k, st.stride, st.k / 2, s, s, 1}, 0};
    shape.weightsQ = 7;
    shape.inDataQ = 4;
    shape.outDataQ = 4;
    const int32_t convS = s / st.stride;
    const double macs = static_cast<double>(convS) * convS * st.outC * (c / st.groups) * st.k * st.k;
    const std::string kind = st.groups > 1 ? "depthwise" : (st.k == 1 ? "pointwise" : "dense");
    const std::string label = name + "/" + std::to_string(i) + "_" + kind + "_" + std::to_string(st.k) + "x" +
                              std::to_string(st.k) + "_s" + std::to_string(st.stride) + "_" + std::to_string(c) +
                              "to" + std::to_string(st.outC) + "_" + std::to_string(s) + "x" + std::to_string(s);
    benchmark::RegisterBenchmark(label.c_str(), [shape, macs](benchmark::State &state) {
      zarn_perf::runConvLayerBenchmark(state, shape, macs);
    })->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
    c = st.outC;
    s = st.pool != 0 ? convS / 2 : convS;
  }
}

}  // namespace

int main(int argc, char **argv) {
  registerNetwork("mobilenet_like", zarn_perf::mobileNetSteps());
  registerNetwork("vgg_like", zarn_perf::vggSteps());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
