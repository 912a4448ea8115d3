// Helpers of the end-to-end convolution tables: a row of such a table (any struct with the fields below)
// becomes a layer's parameters, and the layer's sums and fused pooling are recomputed by plain loops here,
// independently of the library.
//
// Row fields used: inC, outC, groups, kW, kH, sW, sH, dW, dH, padW, padH, inW, inH, kernelType, relu, pooling,
// poolType, inSigned, strideOffset; `name` for test names.
#ifndef ZARN_TS_CONV_ROWS_H
#define ZARN_TS_CONV_ROWS_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

namespace zarn_ts {

// Output size along one axis of a convolution with the given padding, kernel, dilation and stride.
inline int convOut(int in, int pad, int k, int d, int s) { return (in + 2 * pad - (k - 1) * d - 1) / s + 1; }

// The convolution's parameters for a row's geometry and options (no Q values).
template <class Row> ConvParams convParamsOfRow(const Row &r) {
  ConvParams cp;
  cp.inC = r.inC;
  cp.outC = r.outC;
  cp.groups = r.groups;
  cp.kW = r.kW;
  cp.kH = r.kH;
  cp.strideW = r.sW;
  cp.strideH = r.sH;
  cp.dilationW = r.dW;
  cp.dilationH = r.dH;
  cp.padW = r.padW;
  cp.padH = r.padH;
  cp.kernelType = r.kernelType;
  cp.enableRelu = r.relu;
  cp.enablePooling = r.pooling;
  cp.poolingType = r.poolType;
  return cp;
}

// The sums of image `n` (outC x convH x convW): biasTerm(o) plus, over the group's input channels and the
// taps inside the input (the border is zero), input x (stored weight - zero). The input holds images x inC x
// inH x inW bytes (signed when the row says so); the weights outC x (inC / groups) x kH x kW.
template <class Row, class BiasTerm>
std::vector<int64_t> plainConvSums(const Row &r, int n, const std::vector<uint8_t> &input,
                                   const std::vector<int32_t> &stored, BiasTerm biasTerm, int zero) {
  const int convW = convOut(r.inW, r.padW, r.kW, r.dW, r.sW);
  const int convH = convOut(r.inH, r.padH, r.kH, r.dH, r.sH);
  const int inPer = r.inC / r.groups, outPer = r.outC / r.groups;
  const int offW = r.strideOffset ? r.sW - 1 : 0, offH = r.strideOffset ? r.sH - 1 : 0;
  std::vector<int64_t> sums(static_cast<size_t>(r.outC) * convH * convW);
  for (int o = 0; o < r.outC; o++) {
    const int g = o / outPer;
    const int64_t b = biasTerm(o);
    for (int y = 0; y < convH; y++) {
      for (int x = 0; x < convW; x++) {
        int64_t s = b;
        for (int c = 0; c < inPer; c++) {
          const int ic = g * inPer + c;
          for (int ky = 0; ky < r.kH; ky++) {
            for (int kx = 0; kx < r.kW; kx++) {
              const int iy = y * r.sH + ky * r.dH + offH - r.padH;
              const int ix = x * r.sW + kx * r.dW + offW - r.padW;
              if (iy < 0 || iy >= r.inH || ix < 0 || ix >= r.inW) continue;  // the zero border
              const uint8_t raw = input[((static_cast<size_t>(n) * r.inC + ic) * r.inH + iy) * r.inW + ix];
              const int64_t px = r.inSigned ? static_cast<int8_t>(raw) : raw;
              const int32_t w = stored[((static_cast<size_t>(o) * inPer + c) * r.kH + ky) * r.kW + kx];
              s += px * (w - zero);
            }
          }
        }
        sums[(static_cast<size_t>(o) * convH + y) * convW + x] = s;
      }
    }
  }
  return sums;
}

// Appends the output bytes of one image from its 8-bit convolution planes (outC x convH x convW, values
// already clamped to the output type): the planes themselves, or their fused 2x2 pooling (maximum, or the
// rounded average clamped to the output type).
template <class Row>
void appendPooledPlanes(const Row &r, const std::vector<int> &conv, int convW, int convH, std::vector<uint8_t> *out) {
  const int lo = r.relu ? 0 : -128, hi = r.relu ? 255 : 127;
  const int outW = r.pooling ? convW / 2 : convW, outH = r.pooling ? convH / 2 : convH;
  for (int o = 0; o < r.outC; o++) {
    auto at = [&](int yy, int xx) { return conv[(static_cast<size_t>(o) * convH + yy) * convW + xx]; };
    for (int y = 0; y < outH; y++) {
      for (int x = 0; x < outW; x++) {
        int v;
        if (!r.pooling) {
          v = at(y, x);
        } else {
          const int a = at(2 * y, 2 * x), b = at(2 * y, 2 * x + 1), c = at(2 * y + 1, 2 * x),
                    e = at(2 * y + 1, 2 * x + 1);
          v = r.poolType == 0 ? std::max(std::max(a, b), std::max(c, e)) : std::clamp((a + b + c + e + 2) >> 2, lo, hi);
        }
        out->push_back(static_cast<uint8_t>(v));
      }
    }
  }
}

// Parameter file of a one-frame run of group 1 with net.bin, w.bin and in.bin, writing its output.
inline std::string convRunParams(const std::string &outName) {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", outName)
      .set("traceDumpBaseName", "t_")
      .set("numFrames", 1)
      .set("layersGroupId", 1)
      .set("writeOutput", 1)
      .set("randInput", 0)
      .set("runFullNet", 0)
      .text();
}

// Style-10 requantisation written plainly: the shift c is the smallest count, 0 or more, with range at most
// 2^(c + 8) for an unsigned output or 2^(c + 7) for a signed one; a sum becomes v / 2^c rounded half up,
// saturated to the output type.
inline int pow2ShiftOfRange(int64_t range, bool unsignedOut) {
  int c = 0;
  while ((int64_t{1} << (c + (unsignedOut ? 8 : 7))) < range) c++;
  return c;
}
inline int pow2Requant(int64_t v, int c, bool unsignedOut) {
  const int64_t y = c == 0 ? v : (v + (int64_t{1} << (c - 1))) >> c;
  return static_cast<int>(std::min<int64_t>(unsignedOut ? 255 : 127, std::max<int64_t>(unsignedOut ? 0 : -128, y)));
}

// The input of a row's images: `count` samples in [r.inLo, r.inHi] (both 0: the input type's whole range),
// signed bytes when r.inSigned.
template <class Row> std::vector<uint8_t> rowInput(const Row &r, size_t count, uint32_t seed) {
  const bool whole = r.inLo == 0 && r.inHi == 0;
  if (!r.inSigned) return patternU8(count, seed, whole ? 0 : r.inLo, whole ? 255 : r.inHi);
  std::vector<uint8_t> bytes;
  for (int8_t v : patternS8(count, seed, whole ? -128 : r.inLo, whole ? 127 : r.inHi)) {
    bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

// The weights file of a layer: the stored weights (two bytes each when wES is 2, else one), then the biases.
inline std::vector<uint8_t> convWeightsFile(const std::vector<int32_t> &stored, const std::vector<int16_t> &bias,
                                            int wES) {
  ByteWriter w;
  for (int32_t v : stored) {
    if (wES == 2) {
      w.s16(static_cast<int16_t>(v));
    } else {
      w.u8(static_cast<uint8_t>(v));
    }
  }
  w.s16(bias);
  return w.bytes();
}

// One frame of group 1 through `program` in dir: net.bin, w.bin, in.bin, writing out.bin.
inline RunResult runConvFiles(const BenchDir &dir, const std::vector<uint8_t> &net, const std::vector<uint8_t> &weights,
                              const std::vector<uint8_t> &frame, const char *program) {
  dir.writeFile("net.bin", net);
  dir.writeFile("w.bin", weights);
  dir.writeFile("in.bin", frame);
  dir.writeFile("p.txt", convRunParams("out.bin"));
  dir.writeFile("list.txt", configList({"p.txt"}));
  return dir.run(program, {"list.txt"});
}

// Test name of a row: its name with every character other than a letter or a digit made '_'.
template <class Row> std::string rowTestName(const Row &r) {
  std::string n = r.name;
  for (char &c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return n;
}

} // namespace zarn_ts

#endif
