// Writes the bundled example into <repository root>/testvecs: a configuration list, its parameter file, a
// small network (a data layer feeding one 3x3 convolution), its weights and one input frame. The list's
// paths are relative to the build folder the programs run in.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "zarn_testsupport.h"

using namespace zarn_ts;

namespace {

bool writeBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    fprintf(stderr, "could not write %s\n", path.c_str());
    return false;
  }
  printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());
  return true;
}

bool writeText(const std::string &path, const std::string &text) {
  return writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <repository root>\n", argv[0]);
    return 2;
  }
  const std::string root = std::string(argv[1]) + "/testvecs";
  for (const char *sub : {"", "/config", "/network", "/input"}) {
    mkdir((root + sub).c_str(), 0755);
  }

  // Network: data layer (group 0) -> 3x3 convolution with bias and ReLU (group 1).
  const int32_t inC = 3, outC = 8, height = 16, width = 16;
  Network net;
  net.add(dataLayer(tensor(0, inC, height, width)));
  ConvParams cp;
  cp.inC = inC;
  cp.outC = outC;
  cp.kW = cp.kH = 3;
  cp.padW = cp.padH = 1;
  cp.weightsQ = 6;
  cp.inDataQ = 0;
  cp.outDataQ = 2;
  cp.enableRelu = 1;
  cp.kernelType = 1;
  net.add(convLayer(cp, tensor(0, inC, height, width), tensor(1, outC, height, width)));

  // Weights file: the convolution's weights, then its biases.
  ByteWriter weights;
  weights.s8(patternS8(cp.weightCount(), 1, -32, 31));
  weights.s16(patternS16(static_cast<size_t>(outC), 2, -256, 255));

  // One raw input frame: C x H x W bytes.
  std::vector<uint8_t> frame = patternU8(static_cast<size_t>(inC) * height * width, 3);

  ParamFile params;
  params.raw("# Bundled example: a data layer feeding one 3x3 convolution (group 1).")
      .set("netBinFile", "../testvecs/network/example_net.bin")
      .set("paramsBinFile", "../testvecs/network/example_params.bin")
      .set("inData", "../testvecs/input/example_in.bin")
      .set("outData", "example_out.bin")
      .set("traceDumpBaseName", "example_trace_")
      .set("numFrames", 1)
      .set("layersGroupId", 1)
      .set("randInput", 0)
      .set("writeOutput", 1);

  bool ok = writeBytes(root + "/network/example_net.bin", net.image()) &&
            writeBytes(root + "/network/example_params.bin", weights.bytes()) &&
            writeBytes(root + "/input/example_in.bin", frame) &&
            writeText(root + "/config/example_params.txt", params.text()) &&
            writeText(root + "/config/config_list.txt", configList({"../testvecs/config/example_params.txt"}));
  return ok ? 0 : 1;
}
