// Seeded random networks for comparing two builds and for a short run of both programs in the tests.
//
// randomNetwork(seed, index) builds one small network from the pair (seed, index) alone, so any network of a
// run can be built again on its own: a data layer of N = 1 to 3 images, then a chain of 3 to 6 layers of group 1
// over every layer type the executive runs (convolution: dense, sparse, depthwise, grouped, padded, strided,
// dilated, with fused pooling; windowed and global pooling; element-wise sum, maximum and product; inner
// product; soft-max; batch normalisation with and without slope; deconvolution; concatenation; slice: channel
// splits, whole-image splits and views; crop; flatten; arg-max; detection output), in quantisation style 0, 1 or
// 10. Some tensors of the chain are read by a layer of group 2, so they reach the output file; a chain of
// several images mostly ends in a whole-image split whose outputs reach it one by one. Weights and frames are seeded values.
// Shapes are varied within what each layer's check accepts; about one network in ten carries one layer built
// to be refused or to fail (a probe), named in its description.
//
// writeRandomNetwork puts the files of one network into a folder:
//   net.bin, w.bin, in.bin       network (uncalibrated in styles 1 and 10), weights, frames
//   calibrate.txt, list_calibrate.txt   styles 1 and 10: orvel_bench_ref with updateNetWithStats = 1, writing
//                                the calibrated network cal_net.bin (output calib_out.bin, traces calib_t_*)
//   bench.txt, list_bench.txt    the run of orvel_bench (output bench_out.bin, traces bench_t_*)
//   ref.txt, list_ref.txt        the run of orvel_bench_ref (output ref_out.bin, traces ref_t_*)
//   desc.txt                     the description line
// The runs read cal_net.bin in styles 1 and 10 and net.bin in style 0; every output file holds the Qs
// (writeQ = 1).
#ifndef ZARN_TS_RANDOM_H
#define ZARN_TS_RANDOM_H

#include <cstdint>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace zarn_ts {

// Slice kinds, as counted in the descriptions.
enum RandomSliceKind : int32_t { kSliceChannels = 0, kSliceImages = 1, kSliceView = 2, kSliceKinds = 3 };

struct RandomNetwork {
  uint32_t seed = 0;
  int32_t index = 0;
  Network net;
  std::vector<uint8_t> weights;     // the weights file
  std::vector<uint8_t> frames;      // numFrames frames of N x C x H x W bytes
  int32_t numFrames = 1;
  int32_t style = 0;
  int32_t images = 1;               // N of the data tensor
  bool calibrate = false;           // styles 1 and 10: calibrated by orvel_bench_ref before the runs
  std::string probe;                // "" or what the probe layer carries
  std::vector<int32_t> layerTypes;  // type of every layer of group 1, in order
  std::vector<int32_t> sliceKinds;  // kind of every slice of group 1, in order
  std::vector<size_t> outputBytes;  // N x C x H x W of every tensor that reaches the output file, in file order
  std::string description;          // one line: style, N, frames, the chain, probe
};

RandomNetwork randomNetwork(uint32_t seed, int32_t index);

// Writes the files listed above into `folder` (which must exist); false when a file cannot be written.
bool writeRandomNetwork(const std::string &folder, const RandomNetwork &rn);

// The name of a layer type as the descriptions write it ("conv", "pool", ...).
const char *randomLayerName(int32_t type);
const char *randomSliceName(int32_t kind);

} // namespace zarn_ts

#endif
