// Crop and flatten layers called directly: their checks, the accelerator paths against plain copies written
// here (borders and guards must survive), the reference-build processes against the same bytes, and a few
// hand-computed results.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "zarn_crop.h"
#include "zarn_flatten.h"
#include "zarn_ts_layer_harness.h"

namespace {

using zarn_ts::HTensor;
using zarn_ts::LayerHarness;

// Turns a row's readable name into a test name that gtest accepts: every character that is not an
// ASCII letter or digit becomes '_', so "input width 0" becomes "input_width_0". Two rows whose
// names differ only in such characters would collide, so row names must stay distinct after this
// mapping.
std::string caseName(const char *name) {
  std::string n = name;
  for (char &ch : n) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) ch = '_';
  }
  return n;
}

// Gives each coordinate its own byte, wrapping modulo 256. For example, pattern(0, 1, 2, 3) = 31 +
// 14 + 9 + 1 = 55. The +1 makes the origin 1 rather than 0, so a zero written there instead of a
// copied value is caught.
uint8_t pattern(int32_t n, int32_t c, int32_t y, int32_t x) {
  return static_cast<uint8_t>(n * 97 + c * 31 + y * 7 + x * 3 + 1);
}

// Fills only input 0, over the dims of its own tensor. The expected outputs below are built from
// the same pattern, so both sides agree on every source value.
void fillInputs(LayerHarness &h) {
  const HTensor &t = h.input(0);
  for (int32_t n = 0; n < t.n; n++)
    for (int32_t c = 0; c < t.c; c++)
      for (int32_t y = 0; y < t.h; y++)
        for (int32_t x = 0; x < t.w; x++) h.at(0, n, c, y, x) = pattern(n, c, y, x);
}

// Every byte of the output area is `want` (kept: the sentinel), with the first difference reported.
::testing::AssertionResult sameArea(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want,
                                    const HTensor &o) {
  // A size mismatch is reported before any byte comparison, so the indexing below never reads past
  // either vector.
  if (got.size() != want.size()) return ::testing::AssertionFailure() << "areas differ in size";
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i] == want[i]) continue;
    // The compared area starts with kGuard guard bytes before the output. Subtracting them gives
    // the offset into the output, and an offset below 0 or at least o.bytes means a guard byte
    // changed.
    const long off = static_cast<long>(i) - static_cast<long>(LayerHarness::kGuard);
    std::ostringstream where;
    if (off < 0 || static_cast<size_t>(off) >= o.bytes) {
      where << "guard byte " << off;
    } else {
      // Splits the offset into a plane (counted across images and channels by chPitch), then a
      // line and a column inside that plane. kBorder is subtracted so that valid elements report
      // from 0, while border bytes show up as negative or oversized coordinates.
      const long ch = off / o.chPitch;
      const long r = off % o.chPitch;
      where << "plane " << ch << ", line " << r / o.linePitch - LayerHarness::kBorder << ", column "
            << r % o.linePitch - LayerHarness::kBorder;
    }
    // Only the first differing byte is reported, which keeps the message short when a whole region
    // is wrong.
    return ::testing::AssertionFailure() << where.str() << ": got " << int(got[i]) << ", want " << int(want[i]);
  }
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------------------
// Crop check

struct CropCheckCase {
  // Each row sets input and output dims, the three parameter words, and the code that
  // ZARN_cropCheckParams must return (0 means accepted).
  const char *name;
  int32_t inN, inC, inH, inW;
  int32_t outN, outC, outH, outW;
  // These values go into parameter words 0, 3 and 4: numChannels, then the window's column offset
  // and its line offset.
  int32_t numChannels, offsetW, offsetH;
  int32_t code;
};

// Printing only the name lets a failing expectation identify its row.
std::ostream &operator<<(std::ostream &os, const CropCheckCase &c) { return os << c.name; }

class CropCheckTest : public ::testing::TestWithParam<CropCheckCase> {};

TEST_P(CropCheckTest, ReturnsTheFirstFailingCode) {
  const CropCheckCase &c = GetParam();
  LayerHarness h(ZARN_CropLayer);
  h.addInput(HTensor{c.inN, c.inC, c.inH, c.inW});
  h.setOutput(HTensor{c.outN, c.outC, c.outH, c.outW});
  h.words()[0] = c.numChannels;
  h.words()[3] = c.offsetW;
  h.words()[4] = c.offsetH;
  // The dims are also written straight into the layer record, exactly as the row gives them,
  // including the zero widths and heights.
  sZARN_Layer_t *l = h.layer();
  l->inData[0].dim[ZARN_DIM_N] = c.inN;
  l->inData[0].dim[ZARN_DIM_C] = c.inC;
  l->inData[0].dim[ZARN_DIM_H] = c.inH;
  l->inData[0].dim[ZARN_DIM_W] = c.inW;
  l->outData[0].dim[ZARN_DIM_N] = c.outN;
  l->outData[0].dim[ZARN_DIM_C] = c.outC;
  l->outData[0].dim[ZARN_DIM_H] = c.outH;
  l->outData[0].dim[ZARN_DIM_W] = c.outW;
  EXPECT_EQ(ZARN_cropCheckParams(h.createParams(), 1), c.code) << c;
}

// Codes run from -1090 to -1096: input width, input height, output width, output height, channels
// or images, column window, line window. "window at the far corner" fits exactly: 7 + 3 = 10
// columns and 6 + 4 = 10 lines. "window past the right edge" needs 5 + 4 = 9 columns of 8, so it
// gets -1095. Fewer input channels than output channels are accepted. More input channels or more
// input images than the output holds both give -1094.
const CropCheckCase kCropChecks[] = {
    {"accepted", 1, 3, 70, 100, 1, 3, 64, 64, 3, 8, 2, 0},
    {"window at the far corner", 1, 2, 10, 10, 1, 2, 4, 3, 2, 7, 6, 0},
    {"fewer input channels than output", 1, 2, 8, 8, 1, 4, 8, 8, 2, 0, 0, 0},
    {"input width 0", 1, 1, 8, 0, 1, 1, 4, 4, 1, 0, 0, -1090},
    {"input height 0", 1, 1, 0, 8, 1, 1, 4, 4, 1, 0, 0, -1091},
    {"output width 0", 1, 1, 8, 8, 1, 1, 4, 0, 1, 0, 0, -1092},
    {"output height 0", 1, 1, 8, 8, 1, 1, 0, 4, 1, 0, 0, -1093},
    {"numChannels differs", 1, 3, 8, 8, 1, 3, 4, 4, 2, 0, 0, -1094},
    {"offsetW beyond the input", 1, 1, 8, 8, 1, 1, 4, 4, 1, 9, 0, -1095},
    {"offsetH beyond the input", 1, 1, 8, 8, 1, 1, 4, 4, 1, 0, 9, -1096},
    {"more input channels than output", 1, 4, 8, 8, 1, 3, 4, 4, 4, 0, 0, -1094},
    {"more input images than output", 2, 1, 8, 8, 1, 1, 4, 4, 1, 0, 0, -1094},
    {"window past the right edge", 1, 1, 8, 8, 1, 1, 4, 4, 1, 5, 0, -1095},
    {"negative offsetW", 1, 1, 8, 8, 1, 1, 4, 4, 1, -1, 0, -1095},
    {"window past the bottom edge", 1, 1, 8, 8, 1, 1, 4, 4, 1, 0, 5, -1096},
    {"negative offsetH", 1, 1, 8, 8, 1, 1, 4, 4, 1, 0, -2, -1096},
};

INSTANTIATE_TEST_SUITE_P(Table, CropCheckTest, ::testing::ValuesIn(kCropChecks),
                         [](const auto &info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Crop process

struct CropCase {
  // Input and output share the image count n. numChannels is always set to inC, so only the output
  // channel count can differ.
  const char *name;
  int32_t n, inC, inH, inW;
  int32_t outC, outH, outW;
  int32_t offsetW, offsetH;
  int32_t elemType;
};

std::ostream &operator<<(std::ostream &os, const CropCase &c) {
  return os << c.name << " (" << c.n << " x " << c.inC << " x " << c.inH << " x " << c.inW << " to " << c.outC << " x "
            << c.outH << " x " << c.outW << " at " << c.offsetW << "," << c.offsetH << ")";
}

class CropProcessTest : public ::testing::TestWithParam<CropCase> {};

// The accelerator path writes exactly the window (zeros in output channels no input reaches) and nothing
// else; the reference-build process writes the same bytes.
TEST_P(CropProcessTest, CopiesTheWindowAndNothingElse) {
  // Several rows use elemType 1 as well as 0, so the copy is checked for both element types the
  // tensors are built with.
  const CropCase &c = GetParam();
  LayerHarness h(ZARN_CropLayer);
  h.addInput(HTensor{c.n, c.inC, c.inH, c.inW, c.elemType});
  h.setOutput(HTensor{c.n, c.outC, c.outH, c.outW, c.elemType});
  // Word 0 must equal the input's channel count. The "numChannels differs" check row shows that
  // any other value is refused with -1094.
  h.words()[0] = c.inC;
  h.words()[3] = c.offsetW;
  h.words()[4] = c.offsetH;
  fillInputs(h);

  // The expected area is the output plus one guard on each side, all set to the sentinel. Only
  // valid elements are overwritten, so any write into borders, line padding or guards shows up as
  // a difference.
  std::vector<uint8_t> want(h.outBytes() + 2 * LayerHarness::kGuard, LayerHarness::kSentinel);
  // Each output element is taken from the input at the same image and channel, shifted by the
  // offsets. Output channels at or above inC must be 0.
  for (int32_t n = 0; n < c.n; n++)
    for (int32_t k = 0; k < c.outC; k++)
      for (int32_t y = 0; y < c.outH; y++)
        for (int32_t x = 0; x < c.outW; x++)
          want[LayerHarness::kGuard + h.outOffset(n, k, y, x)] =
              k < c.inC ? pattern(n, k, c.offsetH + y, c.offsetW + x) : 0;

  // Both processes must return 1 and leave the area equal to the same expected bytes.
  EXPECT_EQ(h.run(ZARN_cropProcess), 1) << c;
  EXPECT_TRUE(sameArea(h.area(), want, h.output())) << c;
  EXPECT_EQ(h.run(ZARN_cropProcessRef), 1) << c;
  EXPECT_TRUE(sameArea(h.area(), want, h.output())) << c << " (reference build)";
}

const CropCase kCrops[] = {
    {"3 channels 100x70 to 64x64 in 2x2 blocks", 1, 3, 70, 100, 3, 64, 64, 8, 2, 0},
    {"window at the left top edge", 1, 2, 40, 40, 2, 33, 31, 0, 0, 0},
    {"window at the right bottom edge", 1, 2, 40, 40, 2, 33, 31, 9, 7, 1},
    {"whole input", 1, 1, 17, 9, 1, 17, 9, 0, 0, 0},
    {"one element", 1, 1, 5, 5, 1, 1, 1, 4, 4, 0},
    {"two images", 2, 3, 20, 36, 3, 16, 33, 3, 4, 1},
    {"fewer input channels than output", 2, 2, 9, 9, 4, 5, 6, 1, 2, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, CropProcessTest, ::testing::ValuesIn(kCrops),
                         [](const auto &info) { return caseName(info.param.name); });

// Offsets (2, 1) of a 10 x 8 input cut to 6 x 5: input columns 2 to 7 and lines 1 to 5.
TEST(CropReference, HandComputedWindow) {
  LayerHarness h(ZARN_CropLayer);
  h.addInput(HTensor{1, 1, 8, 10});
  h.setOutput(HTensor{1, 1, 5, 6});
  h.words()[0] = 1;
  h.words()[3] = 2;
  h.words()[4] = 1;
  for (int32_t y = 0; y < 8; y++)
    for (int32_t x = 0; x < 10; x++) h.at(0, 0, 0, y, x) = static_cast<uint8_t>(16 * y + x);
  EXPECT_EQ(h.run(ZARN_cropProcessRef), 1);
  EXPECT_EQ(h.out()[h.outOffset(0, 0, 0, 0)], 0x12);
  EXPECT_EQ(h.out()[h.outOffset(0, 0, 0, 5)], 0x17);
  EXPECT_EQ(h.out()[h.outOffset(0, 0, 4, 0)], 0x52);
  EXPECT_EQ(h.out()[h.outOffset(0, 0, 4, 5)], 0x57);
}

// One channel through the crop's own transfer: the window lands at the destination and nothing else moves.
TEST(CropReference, ChannelCopyMovesTheWindowThroughTheContext) {
  // The destination starts as all sentinel so that any byte written outside the 35 × 33 window is
  // detected.
  std::vector<uint8_t> src(40 * 40), dst(40 * 40, LayerHarness::kSentinel);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 13 + 5);
  // Scratch entry 0 holds the transfer context, sized exactly to XFER_AutoIncContext.
  std::vector<uint8_t> ctx(sizeof(XFER_AutoIncContext));
  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH] = {};
  scratch[0] = {ctx.data(), static_cast<int32_t>(ctx.size()), 0};
  ASSERT_EQ(ZARN_cropChannel(src.data(), dst.data(), 35, 33, 40, 40, 3, 5, scratch), 1);
  for (int y = 0; y < 40; y++)
    for (int x = 0; x < 40; x++) {
      const uint8_t want = (y < 33 && x < 35) ? src[(y + 5) * 40 + x + 3] : LayerHarness::kSentinel;
      ASSERT_EQ(dst[y * 40 + x], want) << "line " << y << ", column " << x;
    }
  // Scratch entry 0 too small for the context: refused with 0, nothing written.
  scratch[0].size = 16;
  // A copy is taken before the refused call, so the comparison afterwards proves the call wrote no
  // byte at all.
  std::vector<uint8_t> untouched = dst;
  EXPECT_EQ(ZARN_cropChannel(src.data(), dst.data(), 35, 33, 40, 40, 3, 5, scratch), 0);
  EXPECT_EQ(dst, untouched);
}

// ---------------------------------------------------------------------------------------------------------
// Flatten check

struct FlattenCheckCase {
  // outLine and outCh are written into the output's line pitch and channel pitch, so the check's
  // overlap rules can be driven directly.
  const char *name;
  int32_t inN, inC, inH, inW;
  int32_t outN, outC, outH, outW;
  int32_t outLine, outCh;
  int32_t code;
};

std::ostream &operator<<(std::ostream &os, const FlattenCheckCase &c) { return os << c.name; }

class FlattenCheckTest : public ::testing::TestWithParam<FlattenCheckCase> {};

TEST_P(FlattenCheckTest, ReturnsTheFirstFailingCode) {
  const FlattenCheckCase &c = GetParam();
  LayerHarness h(ZARN_FlattenLayer);
  h.addInput(HTensor{1, 1, 1, 1});
  h.setOutput(HTensor{1, 1, 1, 1});
  // A process that does nothing and returns 0 runs first. The record edits come after it, so
  // whatever the run leaves in the layer record is replaced by the row's values before the check.
  h.run([](zarnAlgObj_t *, zarnLayerContext_t *, sZARN_Layer_t *, uint8_t **, uint8_t **, zarnScratchMem_t *) {
    return 0;
  });
  sZARN_Layer_t *l = h.layer();
  const int32_t in[4] = {c.inN, c.inC, c.inH, c.inW};
  const int32_t out[4] = {c.outN, c.outC, c.outH, c.outW};
  for (int d = 0; d < 4; d++) {
    l->inData[0].dim[d] = in[d];
    l->outData[0].dim[d] = out[d];
  }
  l->outData[0].pitch[ZARN_PITCH_LINE] = c.outLine;
  l->outData[0].pitch[ZARN_PITCH_CHANNEL] = c.outCh;
  EXPECT_EQ(ZARN_flattenCheckParams(h.createParams(), 1), c.code) << c;
}

// In "accepted", 2 × 2 × 3 = 12 elements fill a 12-wide line exactly, while an 11-wide line gives
// -1102. "lines overlap" has a line pitch of 3 below the width of 4. In "channels of several lines
// overlap", a channel pitch of 12 is below 3 lines × 12, and both get -1103. A single plane with
// padded lines is accepted whatever its channel pitch. A width or height of 70000 is refused.
const FlattenCheckCase kFlattenChecks[] = {
    {"accepted", 1, 2, 2, 3, 1, 1, 1, 12, 20, 12, 0},
    {"larger output", 2, 2, 2, 3, 2, 1, 1, 20, 28, 20, 0},
    {"channels of one row", 1, 4, 3, 3, 1, 36, 1, 1, 9, 1, 0},
    {"one channel of several packed lines", 1, 2, 3, 4, 1, 1, 3, 8, 8, 24, 0},
    {"one channel of several padded lines", 1, 2, 3, 4, 1, 1, 3, 8, 16, 24, 0},
    {"input width 0", 1, 1, 1, 0, 1, 1, 1, 1, 9, 1, -1100},
    {"input width 70000", 1, 1, 1, 70000, 1, 1, 1, 70000, 70008, 70000, -1100},
    {"input height 70000", 1, 1, 70000, 1, 1, 1, 1, 70000, 70008, 70000, -1101},
    {"input height 0", 1, 1, 0, 1, 1, 1, 1, 1, 9, 1, -1101},
    {"output width 0", 1, 1, 1, 1, 1, 1, 1, 0, 8, 0, -1102},
    {"output height 0", 1, 1, 1, 1, 1, 1, 0, 1, 9, 0, -1103},
    {"output image too small", 1, 2, 2, 3, 1, 1, 1, 11, 19, 11, -1102},
    {"fewer output images", 2, 1, 2, 3, 1, 1, 1, 6, 14, 6, -1102},
    {"channels of several lines overlap", 1, 2, 3, 4, 1, 2, 3, 4, 12, 12, -1103},
    {"images of several lines overlap", 2, 1, 3, 4, 2, 1, 3, 4, 12, 12, -1103},
    {"lines overlap", 1, 1, 3, 4, 1, 1, 3, 4, 3, 100, -1103},
};

INSTANTIATE_TEST_SUITE_P(Table, FlattenCheckTest, ::testing::ValuesIn(kFlattenChecks),
                         [](const auto &info) { return caseName(info.param.name); });

// ---------------------------------------------------------------------------------------------------------
// Flatten process

struct FlattenCase {
  const char *name;
  int32_t n, inC, inH, inW;
  int32_t outC, outH, outW;
  int32_t outLine, outCh; // the output's pitches (the planner's: W + 8 and W x H)
  int32_t elemType;
};

std::ostream &operator<<(std::ostream &os, const FlattenCase &c) {
  return os << c.name << " (" << c.n << " x " << c.inC << " x " << c.inH << " x " << c.inW << " to " << c.outC << " x "
            << c.outH << " x " << c.outW << ", pitches " << c.outLine << "/" << c.outCh << ")";
}

class FlattenProcessTest : public ::testing::TestWithParam<FlattenCase> {};

// Element e of an image's packed run lands on output channel e / (H x W), line and column in the output's
// pitches; elements past the input's are 0; nothing else is written. The reference build writes the same.
TEST_P(FlattenProcessTest, PacksEveryImageAndNothingElse) {
  const FlattenCase &c = GetParam();
  LayerHarness h(ZARN_FlattenLayer);
  h.addInput(HTensor{c.n, c.inC, c.inH, c.inW, c.elemType});
  // The fields after elemType are Q (0 here), then the line pitch and the channel pitch, so the
  // output gets the row's pitches rather than the harness's own.
  HTensor o{c.n, c.outC, c.outH, c.outW, c.elemType, 0, c.outLine, c.outCh};
  // For the first row this is 20 × (1 + 8) × 1 × 1 = 180 bytes, the same size the hand-computed
  // test sets.
  o.bytes = static_cast<size_t>(c.outLine) * (c.outH + 8) * c.outC * c.n;  // the planner's size
  h.setOutput(o);
  fillInputs(h);

  std::vector<uint8_t> want(h.outBytes() + 2 * LayerHarness::kGuard, LayerHarness::kSentinel);
  // Element counts are 64-bit so that the products cannot overflow int32.
  const int64_t inElems = static_cast<int64_t>(c.inC) * c.inH * c.inW;
  const int64_t outElems = static_cast<int64_t>(c.outC) * c.outH * c.outW;
  for (int32_t n = 0; n < c.n; n++) {
    for (int64_t e = 0; e < outElems; e++) {
      const int32_t k = static_cast<int32_t>(e / (c.outH * c.outW));
      const int32_t y = static_cast<int32_t>(e % (c.outH * c.outW) / c.outW);
      const int32_t x = static_cast<int32_t>(e % c.outW);
      uint8_t v = 0;
      // Elements past the input's count stay 0. In "output larger than the input", elements 18 to
      // 24 of each image are 0.
      if (e < inElems) {
        const int32_t ic = static_cast<int32_t>(e / (c.inH * c.inW));
        v = pattern(n, ic, static_cast<int32_t>(e % (c.inH * c.inW) / c.inW), static_cast<int32_t>(e % c.inW));
      }
      want[LayerHarness::kGuard + h.outOffset(n, k, y, x)] = v;
    }
  }
  EXPECT_EQ(h.run(ZARN_flattenProcess), 1) << c;
  EXPECT_TRUE(sameArea(h.area(), want, h.output())) << c;
  EXPECT_EQ(h.run(ZARN_flattenProcessRef), 1) << c;
  EXPECT_TRUE(sameArea(h.area(), want, h.output())) << c << " (reference build)";
}

// The pitch columns follow the planner: line pitch is width + 8, and channel pitch is width ×
// height, except in the "wider channel pitch" row, which uses 20 instead of 8. That row checks
// that planes are placed by the pitch, not packed.
const FlattenCase kFlattens[] = {
    {"2 channels of 3x2 into one row of 12", 1, 2, 2, 3, 1, 1, 12, 20, 12, 0},
    {"several channels into one row", 1, 5, 7, 9, 1, 1, 315, 323, 315, 1},
    {"two images", 2, 3, 4, 5, 1, 1, 60, 68, 60, 0},
    {"into channels of one element", 2, 2, 3, 3, 18, 1, 1, 9, 1, 0},
    {"into channels of one row", 1, 4, 2, 3, 3, 1, 8, 16, 8, 1},
    {"into channels of one row with a wider channel pitch", 2, 4, 2, 3, 3, 1, 8, 16, 20, 0},
    {"output larger than the input", 2, 2, 3, 3, 1, 1, 25, 33, 25, 0},
    {"one channel of padded lines", 1, 2, 3, 4, 1, 3, 8, 16, 24, 0},
    {"wide rows", 1, 2, 33, 70, 1, 1, 4620, 4628, 4620, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, FlattenProcessTest, ::testing::ValuesIn(kFlattens),
                         [](const auto &info) { return caseName(info.param.name); });

// 2 channels of 3 x 2 into 12 x 1: channel 0 line 0, channel 0 line 1, channel 1 line 0, channel 1 line 1.
TEST(FlattenReference, HandComputedRun) {
  // Each input value is 100 × channel + 10 × line + column, so each expected byte reads back as
  // its source coordinate.
  LayerHarness h(ZARN_FlattenLayer);
  h.addInput(HTensor{1, 2, 2, 3});
  HTensor o{1, 1, 1, 12, 0, 0, 20, 12};
  // This is the planner's size for line pitch 20 and one line: 20 × (1 + 8).
  o.bytes = 20 * 9;
  h.setOutput(o);
  for (int32_t c = 0; c < 2; c++)
    for (int32_t y = 0; y < 2; y++)
      for (int32_t x = 0; x < 3; x++) h.at(0, 0, c, y, x) = static_cast<uint8_t>(100 * c + 10 * y + x);
  EXPECT_EQ(h.run(ZARN_flattenProcessRef), 1);
  const uint8_t want[12] = {0, 1, 2, 10, 11, 12, 100, 101, 102, 110, 111, 112};
  for (int32_t x = 0; x < 12; x++) EXPECT_EQ(h.out()[h.outOffset(0, 0, 0, x)], want[x]) << "column " << x;
}

// The flatten's own block transfer packs a channel densely (local line pitch = width).
TEST(FlattenChannel, PacksOneChannelThroughTheTransfer) {
  // The shapes cover tiny planes, an exact 32 × 32, widths and heights that are not multiples of
  // 32, a single column, and 65 lines.
  struct Shape { uint16_t w, h; };
  const Shape shapes[] = {{3, 2}, {32, 32}, {33, 17}, {70, 40}, {1, 65}};
  for (const Shape &s : shapes) {
    // The source has 8 padding bytes after each line and 8 extra lines. Only the first w bytes of
    // each of the first h lines may be copied.
    const uint16_t pitch = static_cast<uint16_t>(s.w + 8);
    std::vector<uint8_t> src(static_cast<size_t>(pitch) * (s.h + 8));
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 29 + 3);
    std::vector<uint8_t> dst(static_cast<size_t>(s.w) * s.h + 64, LayerHarness::kSentinel);
    std::vector<uint8_t> ctx(sizeof(XFER_AutoIncContext));
    zarnScratchMem_t scratch[ZARN_NUM_SCRATCH] = {};
    scratch[0] = {ctx.data(), static_cast<int32_t>(ctx.size()), 0};
    ASSERT_EQ(ZARN_flattenChannel(src.data(), dst.data(), s.w, s.h, pitch, scratch), 1);
    for (size_t i = 0; i < dst.size(); i++) {
      const size_t y = i / s.w, x = i % s.w;
      const uint8_t want = i < static_cast<size_t>(s.w) * s.h ? src[y * pitch + x] : LayerHarness::kSentinel;
      ASSERT_EQ(dst[i], want) << s.w << " x " << s.h << ": byte " << i;
    }
  }
}

}  // namespace

namespace {

// With bufReuseMode 2 the crop clears output channels x channel pitch bytes from the buffer's start (the first
// image) before it writes; the flatten never clears. Both programs alike.
TEST(ReuseModeTwo, CropClearsTheFirstImageAndFlattenNothing) {
  for (zarnLayerProcessFxn process : {ZARN_cropProcess, ZARN_cropProcessRef}) {
    // The same setup runs for the accelerator process and then the reference-build process.
    LayerHarness h(ZARN_CropLayer);
    h.createParams()->bufReuseMode = 2;
    h.addInput(HTensor{2, 2, 6, 6});
    h.setOutput(HTensor{2, 2, 4, 4});
    h.words()[0] = 2;
    h.words()[3] = 1;
    h.words()[4] = 1;
    fillInputs(h);
    EXPECT_EQ(h.run(process), 1);
    // The cleared span is output channels (2) × channel pitch. It covers the first image's planes,
    // including their borders.
    const size_t firstImage = 2u * static_cast<size_t>(h.output().chPitch);
    for (size_t i = 0; i < h.outBytes(); i++) {
      const size_t ch = i / h.output().chPitch, r = i % h.output().chPitch;
      // The 4 removed here is the plane's border in lines and columns, so y and x count from the
      // first valid element.
      const long y = static_cast<long>(r / h.output().linePitch) - 4, x = static_cast<long>(r % h.output().linePitch) - 4;
      const bool valid = y >= 0 && y < 4 && x >= 0 && x < 4;
      // Valid elements are the window at offset (1, 1). Inside the buffer, plane ch is image ch /
      // 2 and channel ch % 2, because each image has 2 channels. Outside the window, bytes must be
      // 0 within the first image and the sentinel after it.
      const uint8_t want = valid ? pattern(static_cast<int32_t>(ch / 2), static_cast<int32_t>(ch % 2),
                                           static_cast<int32_t>(y) + 1, static_cast<int32_t>(x) + 1)
                                 : (i < firstImage ? 0 : LayerHarness::kSentinel);
      ASSERT_EQ(h.out()[i], want) << "byte " << i << " (plane " << ch << ", line " << y << ", column " << x << ")";
    }
    // The clear must not spread into the guards either.
    EXPECT_TRUE(h.guardsIntact());
  }
  for (zarnLayerProcessFxn process : {ZARN_flattenProcess, ZARN_flattenProcessRef}) {
    LayerHarness h(ZARN_FlattenLayer);
    h.createParams()->bufReuseMode = 2;
    h.addInput(HTensor{1, 2, 2, 3});
    HTensor o{1, 1, 1, 12, 0, 0, 20, 12};
    o.bytes = 20 * 9;
    h.setOutput(o);
    fillInputs(h);
    EXPECT_EQ(h.run(process), 1);
    // Only bytes outside the 12 written elements are checked here. All of them must still hold the
    // sentinel, which shows the flatten cleared nothing.
    for (size_t i = 0; i < h.outBytes(); i++) {
      const bool valid = i >= h.outOffset(0, 0, 0, 0) && i < h.outOffset(0, 0, 0, 0) + 12;
      if (!valid) {
        ASSERT_EQ(h.out()[i], LayerHarness::kSentinel) << "byte " << i;
      }
    }
  }
}

}  // namespace
