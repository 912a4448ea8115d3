// The bundled example networks, built from seeded values so that every file is the same on every machine:
//
//   - "detector": a small single-shot detector with a segmentation head, quantisation style 1, on 3x160x160
//     frames. A stride-2 stem, depthwise and pointwise pairs, batch normalisation, maximum pooling, a residual
//     element-wise sum, average pooling, a channel concatenation; then three heads: global average pooling,
//     flatten, inner product and soft-max (classification); a fused box and class convolution sliced in two,
//     flattened and decoded by detection output with its prior table (detection); a 2x deconvolution with a
//     crop and an arg-max over the class planes (segmentation). Every layer type the executive runs.
//   - "detector10": the same detector in quantisation style 10 (Q counts fraction bits), from the same seeds:
//     the same coefficients, biases of the same real values, and the detector's frames.
//   - "small": the same idea in quantisation style 0 on 3x64x64 frames, without the two layer types that have no
//     style-0 path (batch normalisation and concatenation).
//
// Frames are synthetic scenes (a shaded background with a few filled rectangles and discs), seeded as well.
#ifndef ZARN_TS_EXAMPLE_H
#define ZARN_TS_EXAMPLE_H

#include <cstdint>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace zarn_ts {

struct ExampleNetwork {
  std::string name;               // file stem: <name>_net.bin, <name>_params.bin, <frameName>_in.bin
  std::string frameName;          // stem of the frames file: the name, or another network's whose frames it runs
  Network net;
  std::vector<uint8_t> weights;   // the weights file
  std::vector<uint8_t> frames;    // numFrames raw C x H x W frames
  int32_t numFrames = 0;
  std::vector<int32_t> layerTypes; // type of every layer, in order
};

ExampleNetwork exampleDetector();
ExampleNetwork exampleDetector10();
ExampleNetwork exampleSmall();

// One frame of the synthetic scenes: c x h x w bytes.
std::vector<uint8_t> exampleScene(int32_t c, int32_t h, int32_t w, uint32_t seed);

} // namespace zarn_ts

#endif
