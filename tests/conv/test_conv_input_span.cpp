// The bytes a convolution call's input covers from the input pointer: hand-worked ends for padded producers
// (the planes reach further than any read) and for a flatten's output (one run 4 lines and 4 columns into a
// buffer whose channel pitch is W x H, so the reads reach past the planes).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "zarn_conv2d_setup.h"

namespace {

struct SpanRow {
  const char *name;
  int32_t inW, inH, linePitch, chPitch;
  int32_t kW, kH, padW, padH, strideW, strideH;
  int32_t strideOffset;
  int64_t images, channels, imagePitch;
  int64_t first, end; // worked out by hand
};

std::ostream &operator<<(std::ostream &os, const SpanRow &r) {
  return os << r.name << " (" << r.images << " images of " << r.channels << " planes of " << r.inW << " x " << r.inH << ", pitches " << r.linePitch
            << " / " << r.chPitch << ", kernel " << r.kW << "x" << r.kH << ", pad " << r.padW << "," << r.padH
            << ", stride " << r.strideW << "," << r.strideH << ", image pitch " << r.imagePitch << ")";
}

class ConvInputSpan : public ::testing::TestWithParam<SpanRow> {};

TEST_P(ConvInputSpan, EndsAtThePlanesOrTheLastByteRead) {
  const SpanRow &r = GetParam();
  sZARN_Layer_t layer;
  std::memset(&layer, 0, sizeof(layer));
  layer.strideOffsetFlag = r.strideOffset;
  sZARN_ConvParams_t *p = ZARN_convParams(&layer);
  p->kernelW = r.kW;
  p->kernelH = r.kH;
  p->padW = r.padW;
  p->padH = r.padH;
  p->strideW = r.strideW;
  p->strideH = r.strideH;
  p->dilationW = p->dilationH = 1;
  zarnConvSizes_t sizes;
  std::memset(&sizes, 0, sizeof(sizes));
  sizes.inLinePitch = r.linePitch;
  sizes.inChPitch = r.chPitch;
  sizes.inImagePitch = r.imagePitch;
  sizes.convW = (r.inW + 2 * r.padW - r.kW) / r.strideW + 1;
  sizes.convH = (r.inH + 2 * r.padH - r.kH) / r.strideH + 1;
  int64_t first = -1, end = -1;
  ZARN_convInputSpan(&layer, &sizes, r.images, r.channels, &first, &end);
  EXPECT_EQ(first, r.first) << r;
  EXPECT_EQ(end, r.end) << r;
}

// name, inW, inH, linePitch, chPitch, kW, kH, padW, padH, strideW, strideH, strideOffset, images, channels,
// imagePitch, first, end
const SpanRow kRows[] = {
    // Padded planes (line pitch W + 8, H + 8 lines): the planes end after every read.
    {"padded 3x3", 16, 16, 24, 24 * 24, 3, 3, 1, 1, 1, 1, 0, 1, 8, 8 * 576, 0, 8 * 576},
    // Two images of 2 planes read from a producer of 4: image 1 starts 4 planes in and its 2 planes end the span.
    {"padded two of four channels", 16, 16, 24, 24 * 24, 3, 3, 1, 1, 1, 1, 0, 2, 2, 4 * 576, 0, 6 * 576},
    {"padded stride 2 with offset", 15, 11, 23, 23 * 19, 3, 3, 1, 1, 2, 2, 1, 1, 2, 2 * 437, 0, 2 * 437},
    // A flatten of 24 values: line pitch 32, channel pitch 24. The one line is read from 4 x 32 + 4 = 132 to
    // 155; a 3x1 kernel without padding reads the same bytes.
    {"flatten 1x1", 24, 1, 32, 24, 1, 1, 0, 0, 1, 1, 0, 1, 1, 24, 0, 156},
    {"flatten 3x1", 24, 1, 32, 24, 3, 1, 0, 0, 1, 1, 0, 1, 1, 24, 0, 156},
    // Two images of it: the second run follows the first, 24 bytes on (156 + 24).
    {"flatten two images", 24, 1, 32, 24, 1, 1, 0, 0, 1, 1, 0, 2, 1, 24, 0, 180},
    // A flatten into 27 channels of one element: line pitch 9, channel pitch 1; channel 26 is read at
    // 26 + 4 x 9 + 4 = 66.
    {"flatten into channels", 1, 1, 9, 1, 1, 1, 0, 0, 1, 1, 0, 1, 27, 27, 0, 67},
};

INSTANTIATE_TEST_SUITE_P(Rows, ConvInputSpan, ::testing::ValuesIn(kRows), [](const auto &info) {
  std::string n = info.param.name;
  for (char &ch : n)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  return n;
});

}  // namespace
