// Two images through a producer and a consumer of every kind: image n of a tensor lies one image pitch after
// image n - 1, and that pitch is the one its producer writes at, whatever channel count the reader's input
// record names. Both programs run each network; both images of the consumer's output reach the output file,
// and each is checked against a plain model of the two layers written here, so an image 1 read from inside
// image 0, or written where its reader does not look, shows as wrong values in image 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

using namespace zarn_ts;

namespace {

constexpr int32_t kImages = 2;
constexpr int32_t kC = 4, kH = 6, kW = 8;  // the data tensor
constexpr int32_t kDataId = 0, kProducerId = 1, kConsumerId = 2, kSplitId = 40;

// A tensor of the model: N x C x H x W values, image, channel, line and column order.
struct Planes {
  int32_t n = 0, c = 0, h = 0, w = 0;
  std::vector<int32_t> v;
  Planes() = default;
  Planes(int32_t n_, int32_t c_, int32_t h_, int32_t w_)
      : n(n_), c(c_), h(h_), w(w_), v(static_cast<size_t>(n_) * c_ * h_ * w_, 0) {}
  int32_t &at(int32_t i, int32_t ch, int32_t y, int32_t x) {
    return v[((static_cast<size_t>(i) * c + ch) * h + y) * w + x];
  }
  int32_t at(int32_t i, int32_t ch, int32_t y, int32_t x) const {
    return v[((static_cast<size_t>(i) * c + ch) * h + y) * w + x];
  }
};

// The network under construction: its layers, its weights file and the model of the last tensor.
struct Build {
  Network net;
  ByteWriter weights;
  int32_t style = 0;
  int32_t q = 0;  // Q of every tensor (selection layers keep it)
};

// 1x1 convolution whose output channel o copies input channel o mod C (weight 1, Q 0, no bias, ReLU). The
// sparse form plans output channels in chunks of 8: 21 channels are planned as 24.
Planes addChannelCopy(Build &b, const Tensor &in, const Planes &x, int32_t outC, int32_t kernelType, int32_t outId,
                      Tensor *out) {
  ConvParams cp;
  cp.kernelType = kernelType;
  cp.inC = in.c;
  cp.outC = outC;
  cp.enableBias = 0;
  cp.enableRelu = 1;
  cp.inDataQ = cp.outDataQ = b.q;
  *out = tensor(outId, outC, in.h, in.w).images(in.n).setQ(b.q).range(0, 255);
  b.net.add(convLayer(cp, in, *out));
  std::vector<int8_t> w(static_cast<size_t>(outC) * in.c, 0);
  for (int32_t o = 0; o < outC; o++) w[static_cast<size_t>(o) * in.c + o % in.c] = 1;
  b.weights.s8(w);
  Planes y(x.n, outC, x.h, x.w);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t o = 0; o < outC; o++)
      for (int32_t r = 0; r < x.h; r++)
        for (int32_t col = 0; col < x.w; col++) y.at(i, o, r, col) = x.at(i, o % in.c, r, col);
  return y;
}

// 3x3 depthwise convolution with the centre tap 1 and padding `pad`: with padding 1 every channel copied, with
// none every channel's inner lines and columns.
Planes addDepthwiseCentre(Build &b, const Tensor &in, const Planes &x, int32_t outId, Tensor *out, int32_t pad) {
  const int32_t border = 1 - pad;
  ConvParams cp;
  cp.inC = cp.outC = cp.groups = in.c;
  cp.kW = cp.kH = 3;
  cp.padW = cp.padH = pad;
  cp.enableBias = 0;
  cp.enableRelu = 1;
  cp.inDataQ = cp.outDataQ = b.q;
  *out = tensor(outId, in.c, in.h - 2 * border, in.w - 2 * border).images(in.n).setQ(b.q).range(0, 255);
  b.net.add(convLayer(cp, in, *out));
  std::vector<int8_t> w(static_cast<size_t>(in.c) * 9, 0);
  for (int32_t c = 0; c < in.c; c++) w[static_cast<size_t>(c) * 9 + 4] = 1;
  b.weights.s8(w);
  Planes y(x.n, in.c, x.h - 2 * border, x.w - 2 * border);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t c = 0; c < in.c; c++)
      for (int32_t r = 0; r < y.h; r++)
        for (int32_t col = 0; col < y.w; col++) y.at(i, c, r, col) = x.at(i, c, r + border, col + border);
  return y;
}

// Depthwise 2x2 deconvolution of stride 2 with every tap 1: each input value fills a 2 x 2 square.
Planes addDeconvUpsample(Build &b, const Tensor &in, const Planes &x, int32_t outId, Tensor *out) {
  ConvParams cp;
  cp.inC = cp.outC = cp.groups = in.c;
  cp.kW = cp.kH = 2;
  cp.strideW = cp.strideH = 2;
  cp.enableBias = 1;
  cp.inDataQ = cp.outDataQ = b.q;
  *out = tensor(outId, in.c, 2 * in.h, 2 * in.w).images(in.n).setQ(b.q).range(0, 255);
  b.net.add(deconvLayer(cp, in, *out));
  b.weights.s8(std::vector<int8_t>(static_cast<size_t>(in.c) * 4, 1));
  b.weights.s16(std::vector<int16_t>(static_cast<size_t>(in.c), 0));
  Planes y(x.n, in.c, 2 * x.h, 2 * x.w);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t c = 0; c < in.c; c++)
      for (int32_t r = 0; r < y.h; r++)
        for (int32_t col = 0; col < y.w; col++) y.at(i, c, r, col) = x.at(i, c, r / 2, col / 2);
  return y;
}

// Pooling: the largest of each 2 x 2 window (stride 2), or of the whole plane (global: one line of channels).
Planes addMaxPool(Build &b, const Tensor &in, const Planes &x, bool global, int32_t outId, Tensor *out) {
  const int32_t k = global ? 0 : 2;
  *out = global ? tensor(outId, 1, 1, in.c) : tensor(outId, in.c, in.h / 2, in.w / 2);
  out->images(in.n).setQ(b.q);
  Layer l;
  l.type = kPooling;
  l.input(in).output(*out);
  l.word(0, in.c).word(1, 0).word(2, k).word(3, k).word(4, 2).word(5, 2).word(8, b.q).word(9, b.q);
  b.net.add(l);
  Planes y(x.n, out->c, out->h, out->w);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t c = 0; c < in.c; c++) {
      if (global) {
        int32_t m = 0;
        for (int32_t r = 0; r < in.h; r++)
          for (int32_t col = 0; col < in.w; col++) m = std::max(m, x.at(i, c, r, col));
        y.at(i, 0, 0, c) = m;
        continue;
      }
      for (int32_t r = 0; r < y.h; r++)
        for (int32_t col = 0; col < y.w; col++)
          y.at(i, c, r, col) = std::max({x.at(i, c, 2 * r, 2 * col), x.at(i, c, 2 * r, 2 * col + 1),
                                         x.at(i, c, 2 * r + 1, 2 * col), x.at(i, c, 2 * r + 1, 2 * col + 1)});
    }
  return y;
}

// Average pooling of each 2 x 2 window (stride 2): the sum of four values divided by 4, rounded half up.
Planes addAvgPool(Build &b, const Tensor &in, const Planes &x, int32_t outId, Tensor *out) {
  *out = tensor(outId, in.c, in.h / 2, in.w / 2).images(in.n).setQ(b.q);
  Layer l;
  l.type = kPooling;
  l.input(in).output(*out);
  l.word(0, in.c).word(1, 1).word(2, 2).word(3, 2).word(4, 2).word(5, 2).word(8, b.q).word(9, b.q);
  b.net.add(l);
  Planes y(x.n, in.c, in.h / 2, in.w / 2);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t c = 0; c < in.c; c++)
      for (int32_t r = 0; r < y.h; r++)
        for (int32_t col = 0; col < y.w; col++)
          y.at(i, c, r, col) = (x.at(i, c, 2 * r, 2 * col) + x.at(i, c, 2 * r, 2 * col + 1) +
                                x.at(i, c, 2 * r + 1, 2 * col) + x.at(i, c, 2 * r + 1, 2 * col + 1) + 2) / 4;
  return y;
}

// A slice that splits the channels of every image into outputs of the given channel counts (data ids outId + 60
// + m, but for the output taken on, which gets outId): output m holds channels C_0 + ... + C_(m-1) on of every
// image.
Planes addChannelSplit(Build &b, const Tensor &in, const Planes &x, const std::vector<int32_t> &counts, size_t take,
                       int32_t outId, Tensor *out) {
  std::vector<Tensor> outs;
  int32_t first = 0;
  for (size_t m = 0; m < counts.size(); m++) {
    if (m < take) first += counts[m];
    Tensor t = in;
    t.dataId = m == take ? outId : outId + 60 + static_cast<int32_t>(m);
    t.c = counts[m];
    outs.push_back(t);
  }
  b.net.add(sliceLayer(in, outs));
  *out = outs[take];
  Planes y(x.n, out->c, x.h, x.w);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t c = 0; c < out->c; c++)
      for (int32_t r = 0; r < x.h; r++)
        for (int32_t col = 0; col < x.w; col++) y.at(i, c, r, col) = x.at(i, first + c, r, col);
  return y;
}

// A slice reading `in` through a record of recordN x recordC (0: as written) into outputs of `parts` ({N, C}
// each); output `take` becomes data id outId (the others outId + 60 + m). The caller models the planes it picks.
void addSliceOf(Build &b, const Tensor &in, int32_t recordN, int32_t recordC,
                const std::vector<std::pair<int32_t, int32_t>> &parts, size_t take, int32_t outId, Tensor *out) {
  Tensor record = in;
  if (recordN > 0) record.images(recordN);
  if (recordC > 0) record.c = recordC;
  std::vector<Tensor> outs;
  for (size_t m = 0; m < parts.size(); m++) {
    Tensor t = in;
    t.dataId = m == take ? outId : outId + 60 + static_cast<int32_t>(m);
    t.images(parts[m].first);
    t.c = parts[m].second;
    outs.push_back(t);
  }
  b.net.add(sliceLayer(record, outs));
  *out = outs[take];
}

// Images first .. first + count - 1 of x.
Planes imagesOf(const Planes &x, int32_t first, int32_t count) {
  Planes y(count, x.c, x.h, x.w);
  const size_t image = static_cast<size_t>(x.c) * x.h * x.w;
  std::copy(x.v.begin() + first * image, x.v.begin() + (first + count) * image, y.v.begin());
  return y;
}

// Channels first .. first + count - 1 of every image of x.
Planes channelsOf(const Planes &x, int32_t first, int32_t count) {
  Planes y(x.n, count, x.h, x.w);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t c = 0; c < count; c++)
      for (int32_t r = 0; r < x.h; r++)
        for (int32_t col = 0; col < x.w; col++) y.at(i, c, r, col) = x.at(i, first + c, r, col);
  return y;
}

// The planes of x taken in order as n images of c channels.
Planes regrouped(const Planes &x, int32_t n, int32_t c) {
  Planes y(n, c, x.h, x.w);
  std::copy(x.v.begin(), x.v.begin() + y.v.size(), y.v.begin());
  return y;
}

// Batch normalisation with every scale 1 and bias 0 (Q 0, ReLU): every value copied.
Planes addBatchNormCopy(Build &b, const Tensor &in, const Planes &x, int32_t outId, Tensor *out) {
  *out = tensor(outId, in.c, in.h, in.w).images(in.n).setQ(b.q).range(0, 255);
  Layer l;
  l.type = kBatchNorm;
  l.input(in).output(*out);
  l.word(8, in.c).word(9, 1).word(10, b.q).word(11, b.q).word(12, b.style == 1 ? 255 * 64 : 0).word(14, 1);
  b.net.add(l);
  b.weights.u8(std::vector<uint8_t>(static_cast<size_t>(in.c), 1));
  b.weights.s16(std::vector<int16_t>(static_cast<size_t>(in.c), 0));
  return x;
}

// Element-wise sum of the tensor with itself (all Qs alike).
Planes addSelfSum(Build &b, const Tensor &in, const Planes &x, int32_t outId, Tensor *out) {
  *out = tensor(outId, in.c, in.h, in.w).images(in.n).setQ(b.q).range(0, 255);
  Layer l;
  l.type = kEltWise;
  l.input(in).input(in).output(*out);
  l.word(4, in.c).word(5, 1).word(6, 2).word(25, 1);
  if (b.style == 0) l.word(8, b.q).word(9, b.q).word(24, b.q);
  b.net.add(l);
  Planes y = x;
  y.c = in.c;
  y.v.resize(static_cast<size_t>(x.n) * in.c * x.h * x.w);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t c = 0; c < in.c; c++)
      for (int32_t r = 0; r < x.h; r++)
        for (int32_t col = 0; col < x.w; col++) y.at(i, c, r, col) = 2 * x.at(i, c, r, col);
  return y;
}

// Channel concatenation of the tensor with itself.
Planes addSelfConcat(Build &b, const Tensor &in, const Planes &x, int32_t outId, Tensor *out) {
  *out = tensor(outId, 2 * in.c, in.h, in.w).images(in.n).setQ(b.q);
  Layer l;
  l.type = kConcat;
  l.input(in).input(in).output(*out);
  l.word(0, 0).word(1, b.q);
  b.net.add(l);
  Planes y(x.n, 2 * in.c, x.h, x.w);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t c = 0; c < 2 * in.c; c++)
      for (int32_t r = 0; r < x.h; r++)
        for (int32_t col = 0; col < x.w; col++) y.at(i, c, r, col) = x.at(i, c % in.c, r, col);
  return y;
}

// Crop of one line and one column off each side.
Planes addCrop(Build &b, const Tensor &in, const Planes &x, int32_t outId, Tensor *out) {
  *out = tensor(outId, in.c, in.h - 2, in.w - 2).images(in.n).setQ(b.q);
  Layer l;
  l.type = kCrop;
  l.input(in).output(*out);
  l.word(0, in.c).word(3, 1).word(4, 1);
  b.net.add(l);
  Planes y(x.n, in.c, in.h - 2, in.w - 2);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t c = 0; c < in.c; c++)
      for (int32_t r = 0; r < y.h; r++)
        for (int32_t col = 0; col < y.w; col++) y.at(i, c, r, col) = x.at(i, c, r + 1, col + 1);
  return y;
}

// Flatten into one line per image: channel after channel, line after line.
Planes addFlatten(Build &b, const Tensor &in, const Planes &x, int32_t outId, Tensor *out) {
  *out = tensor(outId, 1, 1, in.c * in.h * in.w).images(in.n).setQ(b.q);
  Layer l;
  l.type = kFlatten;
  l.input(in).output(*out);
  b.net.add(l);
  Planes y(x.n, 1, 1, in.c * in.h * in.w);
  for (int32_t i = 0; i < x.n; i++) {
    int32_t e = 0;
    for (int32_t c = 0; c < in.c; c++)
      for (int32_t r = 0; r < in.h; r++)
        for (int32_t col = 0; col < in.w; col++) y.at(i, 0, 0, e++) = x.at(i, c, r, col);
  }
  return y;
}

// Inner product whose output j takes element 3 j + 1 of its input vector (weight 1, Q 0, bias 0, signed
// output). An input that is not a vector is flattened first (the inner product reads vectors only).
Planes addPick(Build &b, const Tensor &inTensor, const Planes &xIn, int32_t outId, Tensor *out) {
  Tensor in = inTensor;
  Planes x = xIn;
  if (in.c != 1 || in.h != 1) {
    x = addFlatten(b, inTensor, xIn, outId + 100, &in);
  }
  const int32_t inputs = in.w;
  const int32_t outputs = std::min(64, (inputs - 2) / 3 + 1);
  *out = tensor(outId, 1, 1, outputs).images(in.n).s8().setQ(b.q);
  Layer l;
  l.type = kInnerProduct;
  l.input(in).output(*out);
  l.word(9, inputs).word(10, outputs).word(11, 0).word(12, 0).word(13, 1).word(14, b.q).word(15, b.q);
  b.net.add(l);
  std::vector<int8_t> w(static_cast<size_t>(inputs) * outputs, 0);
  for (int32_t j = 0; j < outputs; j++) w[static_cast<size_t>(j) * inputs + 3 * j + 1] = 1;
  b.weights.s8(w);
  b.weights.s16(std::vector<int16_t>(static_cast<size_t>(outputs), 0));
  Planes y(x.n, 1, 1, outputs);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t j = 0; j < outputs; j++) y.at(i, 0, 0, j) = x.at(i, 0, 0, 3 * j + 1);
  return y;
}

// Arg-max over the channels: the index of the largest value (the last of equal ones).
Planes addArgMax(Build &b, const Tensor &in, const Planes &x, int32_t outId, Tensor *out) {
  *out = tensor(outId, 1, in.h, in.w).images(in.n);
  Layer l;
  l.type = kArgMax;
  l.input(in).output(*out);
  l.word(0, in.c);
  b.net.add(l);
  Planes y(x.n, 1, in.h, in.w);
  for (int32_t i = 0; i < x.n; i++)
    for (int32_t r = 0; r < in.h; r++)
      for (int32_t col = 0; col < in.w; col++) {
        int32_t best = 0;
        for (int32_t c = 1; c < in.c; c++)
          if (x.at(i, c, r, col) >= x.at(i, best, r, col)) best = c;
        y.at(i, 0, r, col) = best;
      }
  return y;
}

enum Kind {
  kNone, kConv21, kConvCopy, kDepthwise, kDeconvUp, kPoolMax, kPoolGlobal, kBnCopy, kSum, kCat, kCropK, kFlat,
  kIpPick, kArg, kSoft, kPoolAvg, kDepthwiseInner, kSplit22, kSplit112, kSplit13, kConvSplit22, kFlatSplit11,
  kConv21Split, kSplit22Image0, kSplit22Image1, kImage1View, kConvView, kNarrowImage1, kConv21View
};

const char *kindName(Kind k) {
  switch (k) {
    case kNone: return "data";
    case kConv21: return "conv21";
    case kConvCopy: return "conv";
    case kDepthwise: return "depthwise";
    case kDeconvUp: return "deconv";
    case kPoolMax: return "pool";
    case kPoolGlobal: return "globalpool";
    case kBnCopy: return "batchnorm";
    case kSum: return "eltwise";
    case kCat: return "concat";
    case kCropK: return "crop";
    case kFlat: return "flatten_innerproduct";
    case kIpPick: return "innerproduct";
    case kArg: return "argmax";
    case kSoft: return "softmax";
    case kPoolAvg: return "avgpool";
    case kDepthwiseInner: return "depthwise_nopad";
    case kSplit22: return "split2and2_second";
    case kSplit112: return "split1and1and2_third";
    case kSplit13: return "split1and3_second";
    case kConvSplit22: return "conv_split2and2_second";
    case kFlatSplit11: return "flatten_split1and1_second";
    case kConv21Split: return "conv21_split10and11_second";
    case kSplit22Image0: return "split2and2_second_image0";
    case kSplit22Image1: return "split2and2_second_image1";
    case kImage1View: return "image1_viewed_2x2";
    case kConvView: return "conv_viewed_4x2";
    case kNarrowImage1: return "read2x3_image1";
    case kConv21View: return "conv21_image1_viewed_7x3";
  }
  return "?";
}

// One layer of the given kind reading `in` (model x), writing data id outId.
Planes addLayer(Build &b, Kind k, const Tensor &in, const Planes &x, int32_t outId, Tensor *out) {
  switch (k) {
    case kConv21: return addChannelCopy(b, in, x, 21, 0, outId, out);
    case kConvCopy: return addChannelCopy(b, in, x, in.c, 1, outId, out);
    case kDepthwise: return addDepthwiseCentre(b, in, x, outId, out, 1);
    case kDeconvUp: return addDeconvUpsample(b, in, x, outId, out);
    case kPoolMax: return addMaxPool(b, in, x, false, outId, out);
    case kPoolGlobal: return addMaxPool(b, in, x, true, outId, out);
    case kBnCopy: return addBatchNormCopy(b, in, x, outId, out);
    case kSum: return addSelfSum(b, in, x, outId, out);
    case kCat: return addSelfConcat(b, in, x, outId, out);
    case kCropK: return addCrop(b, in, x, outId, out);
    case kFlat: {
      // The flattened images reach the file through an inner product of their elements.
      Tensor flat;
      const Planes f = addFlatten(b, in, x, outId + 200, &flat);
      return addPick(b, flat, f, outId, out);
    }
    case kIpPick: return addPick(b, in, x, outId, out);
    case kArg: return addArgMax(b, in, x, outId, out);
    case kPoolAvg: return addAvgPool(b, in, x, outId, out);
    case kDepthwiseInner: return addDepthwiseCentre(b, in, x, outId, out, 0);
    case kSplit22: return addChannelSplit(b, in, x, {2, 2}, 1, outId, out);
    case kSplit112: return addChannelSplit(b, in, x, {1, 1, 2}, 2, outId, out);
    case kSplit13: return addChannelSplit(b, in, x, {1, 3}, 1, outId, out);
    case kConvSplit22: {
      // The split's input lies in the library's own buffer at the convolution's padded pitches.
      Tensor copied;
      const Planes c = addChannelCopy(b, in, x, in.c, 1, outId + 200, &copied);
      return addChannelSplit(b, copied, c, {2, 2}, 1, outId, out);
    }
    case kConv21Split: {
      // A convolution of 21 channels, planned as 24, then its channels split 10 + 11: the split's images lie
      // the convolution's recorded 21 channel pitches apart.
      Tensor copied;
      const Planes c = addChannelCopy(b, in, x, 21, 0, outId + 200, &copied);
      return addChannelSplit(b, copied, c, {10, 11}, 1, outId, out);
    }
    case kFlatSplit11: {
      // Each image flattened into two channels of one line, then its second channel taken: a vector at
      // flatten's pitches.
      Tensor flat;
      Planes f = addFlatten(b, in, x, outId + 200, &flat);
      const int32_t half = flat.w / 2;
      b.net.layers.back().out[0].c = 2;
      b.net.layers.back().out[0].w = half;
      flat.c = 2;
      flat.w = half;
      f.c = 2;
      f.w = half;
      return addChannelSplit(b, flat, f, {1, 1}, 1, outId, out);
    }
    case kSplit22Image0:
    case kSplit22Image1: {
      // The second half of the channels, then its images cut apart: they lie the input's image pitch apart.
      Tensor half;
      addSliceOf(b, in, 0, 0, {{in.n, 2}, {in.n, in.c - 2}}, 1, outId + 120, &half);
      const int32_t image = k == kSplit22Image1 ? 1 : 0;
      addSliceOf(b, half, 0, 0, {{1, half.c}, {1, half.c}}, static_cast<size_t>(image), outId, out);
      return imagesOf(channelsOf(x, 2, in.c - 2), image, 1);
    }
    case kImage1View: {
      // Image 1 cut out, then its planes regrouped as two images of half the channels.
      Tensor image1;
      addSliceOf(b, in, 0, 0, {{1, in.c}, {1, in.c}}, 1, outId + 120, &image1);
      addSliceOf(b, image1, 0, 0, {{2, in.c / 2}}, 0, outId, out);
      return regrouped(imagesOf(x, 1, 1), 2, in.c / 2);
    }
    case kConvView: {
      // A convolution's images lie back to back: its planes regrouped as twice the images of half the channels.
      Tensor copied;
      const Planes c = addChannelCopy(b, in, x, in.c, 1, outId + 120, &copied);
      addSliceOf(b, copied, 0, 0, {{2 * in.n, in.c / 2}}, 0, outId, out);
      return regrouped(c, 2 * in.n, in.c / 2);
    }
    case kConv21View: {
      // A convolution of 21 channels planned as 24, then image 1 regrouped as 7 x 3.
      Tensor copied;
      const Planes c = addChannelCopy(b, in, x, 21, 0, outId + 120, &copied);
      Tensor image1;
      addSliceOf(b, copied, 0, 0, {{1, 21}, {1, 21}}, 1, outId + 140, &image1);
      addSliceOf(b, image1, 0, 0, {{7, 3}}, 0, outId, out);
      return regrouped(imagesOf(c, 1, 1), 7, 3);
    }
    case kNarrowImage1: {
      // The input record names 3 of the channels: the images cut apart hold those of each image.
      addSliceOf(b, in, 0, in.c - 1, {{1, in.c - 1}, {1, in.c - 1}}, 1, outId, out);
      return imagesOf(channelsOf(x, 0, in.c - 1), 1, 1);
    }
    case kNone:
    case kSoft: break;
  }
  *out = in;
  return x;
}

struct PitchRow {
  Kind producer;
  Kind consumer;
  int32_t consumerC;  // channels the consumer's input record names; 0: all the producer writes
  int32_t style;
  bool refBuild;
  // The frame's two images are alike and image 1 of the result must equal image 0 (layers whose style-1 and
  // style-10 scales the plain model does not follow): image 1 read from anywhere else than image 1 of the
  // producer's tensor gives other values, as the channels of an image differ.
  bool sameImages = false;
};

std::string rowName(const PitchRow &r) {
  std::ostringstream os;
  os << kindName(r.producer) << "_to_" << kindName(r.consumer);
  if (r.consumerC > 0) os << "_reads" << r.consumerC;
  os << "_style" << r.style << (r.sameImages ? "_alike" : "") << (r.refBuild ? "_ref" : "_bench");
  return os.str();
}

std::ostream &operator<<(std::ostream &os, const PitchRow &r) { return os << rowName(r); }

// Printed "Max Index" of a soft-max row: the last of the largest scores.
int32_t lastLargest(const Planes &y, int32_t image) {
  int32_t best = 0;
  for (int32_t j = 0; j < y.w; j++)
    if (y.at(image, 0, 0, j) >= y.at(image, 0, 0, best)) best = j;
  return best;
}

class ImagePitch : public ::testing::TestWithParam<PitchRow> {};

TEST_P(ImagePitch, ImageOneOfTheConsumerIsImageOneOfTheModel) {
  const PitchRow &row = GetParam();
  Build b;
  b.style = row.style;
  b.q = row.style == 0 ? 0 : (row.style == 1 ? 128 : 4);
  b.net.quantStyle = row.style;

  // The input: two images that differ in every channel, values 0 to 60 (two sums in a row stay below 256).
  Planes x(kImages, kC, kH, kW);
  std::vector<uint8_t> frame = patternU8(x.v.size(), 4242, 0, 60);
  if (row.sameImages) std::copy(frame.begin(), frame.begin() + frame.size() / 2, frame.begin() + frame.size() / 2);
  for (size_t i = 0; i < frame.size(); i++) x.v[i] = frame[i];
  const Tensor data = tensor(kDataId, kC, kH, kW).images(kImages).setQ(b.q);
  b.net.add(dataLayer(data));

  Tensor produced;
  Planes y = addLayer(b, row.producer, data, x, kProducerId, &produced);

  // The consumer's input record: the producer's tensor, or its first consumerC channels.
  Tensor in = produced;
  Planes yIn = y;
  if (row.consumerC > 0) {
    in.c = row.consumerC;
    yIn = Planes(y.n, row.consumerC, y.h, y.w);
    for (int32_t i = 0; i < y.n; i++)
      for (int32_t c = 0; c < row.consumerC; c++)
        for (int32_t r = 0; r < y.h; r++)
          for (int32_t col = 0; col < y.w; col++) yIn.at(i, c, r, col) = y.at(i, c, r, col);
  }

  Tensor consumed;
  Planes z;
  if (row.consumer == kSoft) {
    consumed = tensor(kConsumerId, 1, 1, in.w).images(in.n).setQ(8);
    b.net.add(softmaxLayer(in, consumed, b.q, 8));
  } else {
    z = addLayer(b, row.consumer, in, yIn, kConsumerId, &consumed);
  }
  addImageSplit(b.net, consumed, kSplitId);

  BenchDir dir;
  const RunResult r = runOneFrameIn(dir, row.refBuild ? orvelBenchRefPath() : orvelBenchPath(), b.net.image(), frame,
                                    b.weights.bytes(), "writeOutput = 1\nrandInput = 0\n");
  ASSERT_EQ(r.exitCode, 0) << row << "\n" << r.out << r.err;
  EXPECT_EQ(countOccurrences(r.out, "FAILED"), 0u) << row << "\n" << r.out;
  EXPECT_GE(countOccurrences(r.out, "PASSED"), 1u) << row << "\n" << r.out;

  if (row.sameImages) {
    // Both images of the consumer's output alike, and not one value throughout.
    if (row.consumer == kSoft) {
      const size_t first = r.out.find("-------Max Index");
      ASSERT_NE(first, std::string::npos) << row << "\n" << r.out;
      const size_t second = r.out.find("-------Max Index", first + 1);
      ASSERT_NE(second, std::string::npos) << row << "\n" << r.out;
      EXPECT_EQ(r.out.substr(first, 27), r.out.substr(second, 27)) << row << "\n" << r.out;
      return;
    }
    bool ok = false;
    const std::vector<uint8_t> out = dir.readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << row << "\n" << r.out;
    ASSERT_EQ(out.size(), z.v.size()) << row << "\n" << r.out;
    const size_t imageBytes = out.size() / kImages;
    const size_t plane = static_cast<size_t>(z.h) * z.w;
    EXPECT_NE(std::count(out.begin(), out.begin() + imageBytes, out[0]), static_cast<long>(imageBytes)) << row;
    for (size_t i = 0; i < imageBytes; i++) {
      ASSERT_EQ(out[imageBytes + i], out[i]) << row << ": image 1 against image 0, channel " << i / plane << ", line "
                                             << (i % plane) / z.w << ", column " << i % z.w;
    }
    return;
  }

  if (row.consumer == kSoft) {
    // Each row's largest probability is that of its largest score.
    for (int32_t i = 0; i < kImages; i++) {
      char line[64];
      std::snprintf(line, sizeof(line), "-------Max Index %4d :", lastLargest(yIn, i));
      const size_t first = r.out.find("-------Max Index");
      ASSERT_NE(first, std::string::npos) << row << "\n" << r.out;
      size_t at = first;
      for (int32_t skip = 0; skip < i; skip++) at = r.out.find("-------Max Index", at + 1);
      ASSERT_NE(at, std::string::npos) << row << "\n" << r.out;
      EXPECT_EQ(r.out.compare(at, std::strlen(line), line), 0) << row << ", image " << i << "\n" << r.out;
    }
    return;
  }

  bool ok = false;
  const std::vector<uint8_t> out = dir.readFile("out.bin", &ok);
  ASSERT_TRUE(ok) << row << "\n" << r.out;
  ASSERT_EQ(out.size(), z.v.size()) << row << "\n" << r.out;
  const size_t imageBytes = z.v.size() / static_cast<size_t>(z.n);
  const size_t plane = static_cast<size_t>(z.h) * z.w;
  for (size_t i = 0; i < out.size(); i++) {
    const int32_t want = z.v[i] & 0xFF;
    ASSERT_EQ(static_cast<int32_t>(out[i]), want)
        << row << ": image " << i / imageBytes << ", channel " << (i % imageBytes) / plane << ", line "
        << (i % plane) / z.w << ", column " << i % z.w;
  }
}

std::vector<PitchRow> rows() {
  std::vector<PitchRow> all;
  for (bool ref : {false, true}) {
    // Style 0: every producer of images by every consumer of images.
    const Kind producers[] = {kNone, kConv21, kDepthwise, kDeconvUp, kPoolMax, kSum, kCropK};
    const Kind consumers[] = {kConvCopy, kDepthwise, kDeconvUp, kPoolMax, kPoolGlobal, kArg, kSum, kCropK, kFlat};
    for (Kind p : producers) {
      for (Kind c : consumers) {
        const bool oddPool = p == kPoolMax && (c == kPoolMax);           // 3 x 4 planes
        const bool wideArgMax = p == kConv21 && c == kArg;                 // arg-max takes 15 channels
        if (!oddPool && !wideArgMax) all.push_back(PitchRow{p, c, 0, 0, ref});
      }
    }
    // Readers of the first two channels of a wider producer.
    for (Kind p : {kNone, kConv21, kDepthwise, kSum}) {
      for (Kind c : consumers) all.push_back(PitchRow{p, c, 2, 0, ref});
    }
    // Vectors: an inner product's images, read by the layers that take vectors.
    for (Kind c : {kIpPick, kSoft, kSum, kFlat}) all.push_back(PitchRow{kIpPick, c, 0, 0, ref});
    // Styles 1 and 10: concatenation, and the layers that select or move values, keep them.
    for (int32_t style : {1, 10}) {
      for (Kind p : {kNone, kCropK, kPoolMax, kCat}) {
        for (Kind c : {kCropK, kFlat, kPoolMax, kPoolGlobal, kArg, kCat}) {
          const bool oddPool = p == kPoolMax && c == kPoolMax;
          if (!oddPool) all.push_back(PitchRow{p, c, 0, style, ref});
        }
        all.push_back(PitchRow{p, kCropK, 2, style, ref});
        all.push_back(PitchRow{p, kCat, 2, style, ref});
      }
      // Layers that compute: two alike images give alike results.
      for (Kind p : {kNone, kConv21, kDepthwise, kDeconvUp, kBnCopy, kSum}) {
        for (Kind c : {kConvCopy, kDepthwise, kDeconvUp, kBnCopy, kSum, kCropK, kIpPick}) {
          // (A style-1 inner product of a sum, and a sum of one, give one value throughout.)
          if (style == 1 && p == kSum && c == kIpPick) continue;
          all.push_back(PitchRow{p, c, 0, style, ref, true});
          if (p == kNone || p == kConv21) all.push_back(PitchRow{p, c, 2, style, ref, true});
        }
      }
      for (Kind c : {kIpPick, kSoft, kSum}) {
        if (!(style == 1 && c == kSum)) all.push_back(PitchRow{kIpPick, c, 0, style, ref, true});
      }
    }
    // A slice that splits the channels of both images: image n of each output holds image n's channels, read
    // by every consumer of images, from the caller's buffer and from the library's own. The padded depthwise
    // convolution reads a border around the output's planes, which lie inside the input's buffer.
    for (Kind p : {kSplit22, kSplit112, kSplit13, kConvSplit22, kConv21Split}) {
      for (Kind c : {kConvCopy, kDepthwise, kDepthwiseInner, kDeconvUp, kPoolMax, kPoolAvg, kPoolGlobal, kArg, kSum,
                     kCropK, kFlat, kIpPick}) {
        all.push_back(PitchRow{p, c, 0, 0, ref});
      }
      // Concatenation keeps its values in style 10; batch normalisation computes (two alike images).
      all.push_back(PitchRow{p, kCat, 0, 10, ref});
      all.push_back(PitchRow{p, kBnCopy, 0, 10, ref, true});
    }
    // The same after a rounded convolution, read through input records of 2 of the output's 11 channels.
    for (Kind c : {kConvCopy, kDepthwise, kPoolMax, kCropK, kCat}) {
      all.push_back(PitchRow{kConv21Split, c, 2, c == kCat ? 10 : 0, ref});
    }
    all.push_back(PitchRow{kNone, kPoolAvg, 0, 0, ref});
    // Slices of slices, views that regroup planes and a record naming fewer channels than its producer: each
    // output holds the planes of the one placement rule, one image (image 0 or 1 of the input) or several.
    for (Kind p : {kSplit22Image0, kSplit22Image1, kImage1View, kConvView, kNarrowImage1, kConv21View}) {
      for (Kind c : {kConvCopy, kDepthwise, kDepthwiseInner, kPoolMax, kPoolAvg, kPoolGlobal, kArg, kSum, kCropK,
                     kFlat}) {
        all.push_back(PitchRow{p, c, 0, 0, ref});
      }
      all.push_back(PitchRow{p, kCat, 0, 10, ref});
      // Styles 1 and 10: the layers that select or move values keep them, image by image.
      for (int32_t style : {1, 10}) {
        for (Kind c : {kCropK, kPoolMax, kFlat}) all.push_back(PitchRow{p, c, 0, style, ref});
      }
    }
    // A channel split of a flatten's two-channel vectors, read by the layers that take vectors.
    for (Kind c : {kIpPick, kSoft, kSum, kFlat}) all.push_back(PitchRow{kFlatSplit11, c, 0, 0, ref});
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(ProducerByConsumer, ImagePitch, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<PitchRow> &info) { return rowName(info.param); });

}  // namespace
