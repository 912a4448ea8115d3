// The pooling layer's parameter check: its conditions in order, then the conditions added after them (which
// reuse the same codes).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "zarn_pool_check.h"

namespace {

// Frees with std::free because baseNetwork allocates the create parameters with std::calloc, and
// the two must match.
struct CreateParamsDeleter {
  void operator()(sZARN_CreateParams_t *p) const { std::free(p); }
};
using CreateParamsPtr = std::unique_ptr<sZARN_CreateParams_t, CreateParamsDeleter>;

// Sets N, C, H and W, with pitches fixed for a 40 x 40 plane: 40 bytes a line, 1600 a channel and
// 1600 x c an image. setIn and setOut change only the sizes, so rows with larger sizes keep these
// pitches.
void setTensor(sZARN_DataParams_t *d, int32_t id, int32_t n, int32_t c, int32_t h, int32_t w) {
  d->dataId = id;
  d->dim[ZARN_DIM_N] = n;
  d->dim[ZARN_DIM_C] = c;
  d->dim[ZARN_DIM_H] = h;
  d->dim[ZARN_DIM_W] = w;
  d->pitch[ZARN_PITCH_LINE] = 40;
  d->pitch[ZARN_PITCH_CHANNEL] = 40 * 40;
  d->pitch[ZARN_PITCH_IMAGE] = 40 * 40 * c;
}

// A 3x3, stride-1, pad-1 maximum over 4 channels of 8 x 8 (layer 1; layer 0 produces its input).
CreateParamsPtr baseNetwork() {
  // calloc zeroes the whole block, so every field not set below starts at 0, among them
  // network.quantStyle and qRangeMarginPct.
  CreateParamsPtr cp(static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t))));
  sZARN_Network_t &net = cp->network;
  net.numLayers = 2;
  net.layers[0].layerType = ZARN_DataLayer;
  net.layers[0].numOutBufs = 1;
  // Layer 0 writes tensor 0, which layer 1 reads. Layer 1 writes tensor 1 of the same 4 x 8 x 8
  // shape, since stride 1 with pad 1 keeps the size.
  setTensor(&net.layers[0].outData[0], 0, 1, 4, 8, 8);
  sZARN_Layer_t &l = net.layers[1];
  l.layerType = ZARN_PoolingLayer;
  l.numInBufs = 1;
  l.numOutBufs = 1;
  setTensor(&l.inData[0], 0, 1, 4, 8, 8);
  setTensor(&l.outData[0], 1, 1, 4, 8, 8);
  sZARN_PoolingParams_t *p = ZARN_poolingParams(&l);
  p->numChannels = 4;
  p->poolingType = 0;
  p->kernelW = p->kernelH = 3;
  p->strideW = p->strideH = 1;
  p->padW = p->padH = 1;
  return cp;
}

// One case: change edits the valid base layer or its pooling parameters in place, and code is what
// ZARN_poolingCheckParams must return (0 for an accepted layer).
struct CheckRow {
  const char *name;
  std::function<void(sZARN_Layer_t &, sZARN_PoolingParams_t &)> change;
  int32_t code;
};

std::ostream &operator<<(std::ostream &os, const CheckRow &r) { return os << r.name << " (code " << r.code << ")"; }

void setIn(sZARN_Layer_t &l, int32_t c, int32_t h, int32_t w) {
  l.inData[0].dim[ZARN_DIM_C] = c;
  l.inData[0].dim[ZARN_DIM_H] = h;
  l.inData[0].dim[ZARN_DIM_W] = w;
}
void setOut(sZARN_Layer_t &l, int32_t c, int32_t h, int32_t w) {
  l.outData[0].dim[ZARN_DIM_C] = c;
  l.outData[0].dim[ZARN_DIM_H] = h;
  l.outData[0].dim[ZARN_DIM_W] = w;
}
// A 0 x 0 kernel selects global pooling. The rows show that the check then skips the windowed
// output sizes, channel count and strides, and instead needs one output value per input channel in
// each image.
void global(sZARN_PoolingParams_t &p) { p.kernelW = p.kernelH = 0; }

class PoolCheck : public ::testing::TestWithParam<CheckRow> {};

// Every row starts from a fresh base network, so no change leaks into the next row. The check is
// asked about layer index 1, the pooling layer.
TEST_P(PoolCheck, ReturnsTheFirstFailingCode) {
  const CheckRow &r = GetParam();
  CreateParamsPtr cp = baseNetwork();
  sZARN_Layer_t &l = cp->network.layers[1];
  r.change(l, *ZARN_poolingParams(&l));
  EXPECT_EQ(ZARN_poolingCheckParams(cp.get(), 1), r.code) << r;
}

using L = sZARN_Layer_t;
using P = sZARN_PoolingParams_t;

// A row that breaks two conditions expects the earlier one's code: width and height both -1 give
// -1040, and output width 0 with kernel width 10 gives -1042. Output sizes follow ceil(size /
// stride): W 9 at stride 2 needs 5 columns, so 4 fail, and H 9 at stride 4 needs 3 lines, which
// pass.
const CheckRow kRows[] = {
    {"valid layer", [](L &, P &) {}, 0},
    // The conditions in their documented order.
    {"input width 0", [](L &l, P &) { setIn(l, 4, 8, 0); }, -1040},
    {"input height 0", [](L &l, P &) { setIn(l, 4, 0, 8); }, -1041},
    {"width before height", [](L &l, P &) { setIn(l, 4, -1, -1); }, -1040},
    {"average over 65 x 64", [](L &l, P &p) { setIn(l, 4, 64, 65); p.poolingType = 1; global(p); }, -1050},
    {"average over 64 x 64 passes", [](L &l, P &p) { setIn(l, 4, 64, 64); p.poolingType = 1; global(p); }, 0},
    {"maximum over 65 x 64 passes", [](L &l, P &p) { setIn(l, 4, 64, 65); global(p); }, 0},
    {"global ignores output sizes, channels and strides",
     [](L &l, P &p) { global(p); setOut(l, 4, 0, 3); p.numChannels = 9; p.strideW = 7; p.strideH = 0; }, 0},
    {"output width 0", [](L &l, P &) { setOut(l, 4, 8, 0); }, -1042},
    {"output height 0", [](L &l, P &) { setOut(l, 4, 0, 8); }, -1043},
    {"pooling type 2", [](L &, P &p) { p.poolingType = 2; }, -1044},
    {"pooling type -1", [](L &, P &p) { p.poolingType = -1; }, -1044},
    {"numChannels differs from the output", [](L &, P &p) { p.numChannels = 3; }, -1045},
    {"kernel width 10", [](L &, P &p) { p.kernelW = 10; }, -1046},
    {"kernel width -1", [](L &, P &p) { p.kernelW = -1; }, -1046},
    {"kernel height 10", [](L &, P &p) { p.kernelH = 10; }, -1047},
    {"stride width 4", [](L &, P &p) { p.strideW = 4; }, -1048},
    {"stride width 0", [](L &, P &p) { p.strideW = 0; }, -1048},
    {"stride height 3", [](L &, P &p) { p.strideH = 3; }, -1049},
    {"stride height 4 passes", [](L &, P &p) { p.strideH = 4; }, 0},
    {"output width before kernel width", [](L &l, P &p) { setOut(l, 4, 8, 0); p.kernelW = 10; }, -1042},
    // Conditions added after them.
    {"kernel width 0 alone", [](L &, P &p) { p.kernelW = 0; }, -1046},
    {"kernel height 0 alone", [](L &, P &p) { p.kernelH = 0; }, -1047},
    {"pad width 5", [](L &, P &p) { p.padW = 5; }, -1046},
    {"pad width -1", [](L &, P &p) { p.padW = -1; }, -1046},
    {"pad height 5", [](L &, P &p) { p.padH = 5; }, -1047},
    {"input channels differ from output channels", [](L &l, P &) { setIn(l, 3, 8, 8); }, -1045},
    {"more input images than output images", [](L &l, P &) { l.inData[0].dim[ZARN_DIM_N] = 2; }, -1045},
    {"output narrower than ceil(W / strideW)", [](L &l, P &p) { p.strideW = 2; setIn(l, 4, 8, 9); setOut(l, 4, 8, 4); }, -1042},
    {"output shorter than ceil(H / strideH)", [](L &l, P &p) { p.strideH = 4; setIn(l, 4, 9, 8); setOut(l, 4, 2, 8); }, -1043},
    {"ceil(H / 4) lines pass", [](L &l, P &p) { p.strideH = 4; setIn(l, 4, 9, 8); setOut(l, 4, 3, 8); }, 0},
    {"9-wide window without pad leaves the border", [](L &, P &p) { p.kernelW = 9; p.kernelH = 9; p.padW = p.padH = 0; }, -1046},
    {"9-tall window without pad leaves the border", [](L &, P &p) { p.kernelH = 9; p.padH = 0; }, -1047},
    {"9x9 window with pad 4 stays in the border", [](L &, P &p) { p.kernelW = 9; p.kernelH = 9; p.padW = p.padH = 4; }, 0},
    {"2x2 stride 2 on odd sizes stays in the border",
     [](L &l, P &p) { p.kernelW = p.kernelH = 2; p.strideW = p.strideH = 2; p.padW = p.padH = 0; setIn(l, 4, 7, 7); setOut(l, 4, 4, 4); }, 0},
    {"input wider than 4096", [](L &l, P &) { setIn(l, 4, 8, 4097); setOut(l, 4, 8, 4097); }, -1040},
    {"global pooling type 2", [](L &, P &p) { global(p); p.poolingType = 2; }, -1044},
    {"global output too small",
     [](L &l, P &p) { global(p); setIn(l, 64, 8, 8); setOut(l, 1, 1, 1); l.outData[0].pitch[ZARN_PITCH_IMAGE] = 200; }, -1045},
    {"global output with fewer images than the input",
     [](L &l, P &p) { global(p); setIn(l, 64, 8, 8); l.inData[0].dim[ZARN_DIM_N] = 2; setOut(l, 1, 1, 64); }, -1045},
    {"global output of 1 x 1 x CH", [](L &l, P &p) { global(p); setIn(l, 64, 8, 8); setOut(l, 1, 1, 64); }, 0},
    {"global input taller than 4096", [](L &l, P &p) { global(p); setIn(l, 4, 4097, 8); }, -1041},
};

// Test names may hold only letters, digits and underscores, so every other character becomes '_'.
// Two rows whose names differ only in such characters would collide.
std::string rowName(const ::testing::TestParamInfo<CheckRow> &info) {
  std::string n = info.param.name;
  for (char &c : n) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
  }
  return n;
}

INSTANTIATE_TEST_SUITE_P(Table, PoolCheck, ::testing::ValuesIn(kRows), rowName);

// algInit's step adds one refusal the error table has no text for: a margin that leaves a windowed average in
// a dynamic style no output scale. Its code is the project's own, after a line naming the layer.
struct InitCheckRow {
  const char *name;
  int32_t poolingType;
  int32_t quantStyle;
  int32_t marginPct;
  // 0 when the init check accepts the layer; otherwise the status it must return after printing
  // the line naming the layer.
  int32_t code;
};

std::ostream &operator<<(std::ostream &os, const InitCheckRow &r) {
  return os << r.name << " (type " << r.poolingType << ", style " << r.quantStyle << ", margin " << r.marginPct
            << "%)";
}

class PoolInitCheck : public ::testing::TestWithParam<InitCheckRow> {};

TEST_P(PoolInitCheck, RefusesAnAverageWithoutAScale) {
  const InitCheckRow &r = GetParam();
  CreateParamsPtr cp = baseNetwork();
  // Style and margin go on the create parameters, which ZARN_poolingInitCheck reaches through
  // args.createParams together with layer index 1.
  cp->network.quantStyle = r.quantStyle;
  cp->qRangeMarginPct = r.marginPct;
  ZARN_poolingParams(&cp->network.layers[1])->poolingType = r.poolingType;
  zarnLayerInitArgs_t args{};
  args.createParams = cp.get();
  args.layerIdx = 1;
  // Flushes stdout before capture starts, so text buffered earlier is not taken into this row's
  // captured output.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZARN_poolingInitCheck(&args), r.code) << r;
  const std::string out = testing::internal::GetCapturedStdout();
  // Only a refusal prints the line. It must name layer 1 and the row's margin, e.g. "pooling layer
  // 1, qRangeMarginPct -100".
  if (r.code != 0) {
    EXPECT_NE(out.find("pooling layer 1, qRangeMarginPct " + std::to_string(r.marginPct)), std::string::npos)
        << r << "\n" << out;
  }
}

// A margin of -100% makes the margin factor 0: no range gives a style-1 scale. Style 10 shifts by a power of
// two taken from the floored range, which always exists.
const InitCheckRow kInitRows[] = {
    {"average, margin -100%", 1, 1, -100, ZARN_STATUS_LAYER_RANGE},
    {"average, style 10, margin -100%", 1, 10, -100, 0},
    {"average, margin 0", 1, 1, 0, 0},
    {"maximum, margin -100%", 0, 1, -100, 0},
    {"average, style 0, margin -100%", 1, 0, -100, 0},
};

INSTANTIATE_TEST_SUITE_P(Rows, PoolInitCheck, ::testing::ValuesIn(kInitRows));

}  // namespace
