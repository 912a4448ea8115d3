// The bundled example networks (see zarn_ts_example.h).
#include "zarn_ts_example.h"

#include <algorithm>
#include <cmath>

namespace zarn_ts {

namespace {

// A small generator of its own, so that the scenes do not depend on the library's or the programs' rand().
class Lcg {
public:
  explicit Lcg(uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  int32_t range(int32_t lo, int32_t hi) { return lo + static_cast<int32_t>(next() % static_cast<uint32_t>(hi - lo + 1)); }

private:
  uint32_t state_;
};

// Builds a network layer by layer, with the weights file in the same order as the layers that own buffers.
class Builder {
public:
  Builder(int32_t style, uint32_t seed) : seed_(seed) { ex_.net.quantStyle = style; }

  Tensor data(int32_t c, int32_t h, int32_t w, int32_t q) {
    Tensor t = tensor(nextId_++, c, h, w).setQ(q);
    add(dataLayer(t));
    return t;
  }

  // Convolution with a k x k window, pad k / 2; relu gives an unsigned output, else signed.
  Tensor conv(const Tensor &in, int32_t outC, int32_t k, int32_t stride, int32_t groups, bool relu, int32_t outQ) {
    ConvParams cp;
    cp.inC = in.c;
    cp.outC = outC;
    cp.groups = groups;
    cp.kW = cp.kH = k;
    cp.strideW = cp.strideH = stride;
    cp.padW = cp.padH = k / 2;
    cp.weightsQ = weightsQ();
    cp.zeroWeightValue = zeroPoint();
    cp.biasQ = biasQ();
    cp.inDataQ = in.q;
    cp.outDataQ = outQ;
    cp.enableRelu = relu ? 1 : 0;
    cp.kernelType = 1;
    const int32_t outH = (in.h + 2 * cp.padH - k) / stride + 1;
    const int32_t outW = (in.w + 2 * cp.padW - k) / stride + 1;
    Tensor out = tensor(nextId_++, outC, outH, outW).type(relu ? 0 : 1).setQ(outQ);
    add(convLayer(cp, in, out));
    convWeights(cp.weightCount(), k * k * (in.c / groups), outC);
    return out;
  }

  // Depthwise 2x deconvolution (stride 2, pad 1) with a k x k kernel: (in - 1) x 2 - 2 + k per side.
  Tensor deconv(const Tensor &in, int32_t k, int32_t outQ) {
    ConvParams cp;
    cp.inC = cp.outC = cp.groups = in.c;
    cp.kW = cp.kH = k;
    cp.strideW = cp.strideH = 2;
    cp.padW = cp.padH = 1;
    cp.weightsQ = weightsQ();
    cp.zeroWeightValue = zeroPoint();
    cp.biasQ = biasQ();
    cp.inDataQ = in.q;
    cp.outDataQ = outQ;
    cp.kernelType = 1;
    Tensor out = tensor(nextId_++, in.c, (in.h - 1) * 2 - 2 + k, (in.w - 1) * 2 - 2 + k).type(in.elemType).setQ(outQ);
    add(deconvLayer(cp, in, out));
    // A bilinear-like kernel: positive taps whose four output phases each sum to about 1.0.
    int32_t side = 0;
    for (int32_t y = 0; y < k; y++) side += std::min(y + 1, k - y);
    std::vector<int8_t> w;
    for (int32_t c = 0; c < in.c; c++) {
      for (int32_t y = 0; y < k; y++) {
        for (int32_t x = 0; x < k; x++) {
          const int32_t fy = std::min(y + 1, k - y), fx = std::min(x + 1, k - x);
          w.push_back(static_cast<int8_t>(std::min(127, fy * fx * 128 * 4 / (side * side))));
        }
      }
    }
    coefficients(w);
    biases(static_cast<size_t>(in.c), -8, 8, kWeightsQ + 8);
    return out;
  }

  Tensor batchNorm(const Tensor &in, int32_t outQ) {
    Tensor out = tensor(nextId_++, in.c, in.h, in.w).u8().setQ(outQ);
    Layer l;
    l.type = kBatchNorm;
    l.input(in).output(out);
    l.word(8, in.c).word(9, dynamicScale() ? biasQ() : 1).word(10, in.q).word(11, outQ);
    l.word(12, dynamicScale() ? 255 * 64 : kBatchNormScaleQ);
    l.word(14, 1);
    add(l);
    // Scales about 1.0 (six fraction bits, or the scale 255 x 64 in style 1), small biases.
    std::vector<int8_t> scales = patternS8(static_cast<size_t>(in.c), seed_ + salt(), 40, 90);
    append(ByteWriter().s8(scales).bytes());
    biases(static_cast<size_t>(in.c), -16, 16, kBatchNormScaleQ + 8);
    return out;
  }

  // Pooling: maximum (type 0) or average (type 1); k 0 selects global pooling into one line of channels.
  Tensor pool(const Tensor &in, int32_t type, int32_t k, int32_t stride) {
    Tensor out = k == 0 ? tensor(nextId_++, 1, 1, in.c) : tensor(nextId_++, in.c, in.h / stride, in.w / stride);
    out.type(in.elemType).setQ(in.q);
    Layer l;
    l.type = kPooling;
    l.input(in).output(out);
    l.word(0, in.c).word(1, type).word(2, k).word(3, k).word(4, stride).word(5, stride);
    l.word(8, in.q).word(9, in.q);
    add(l);
    return out;
  }

  Tensor sum(const Tensor &a, const Tensor &b, int32_t outQ) {
    Tensor out = tensor(nextId_++, a.c, a.h, a.w).u8().setQ(outQ);
    Layer l;
    l.type = kEltWise;
    l.input(a).input(b).output(out);
    l.word(4, a.c).word(5, 1).word(6, 2).word(25, 1);
    if (ex_.net.quantStyle == 0) {
      l.word(8, a.q).word(9, b.q).word(24, outQ);
    }
    add(l);
    return out;
  }

  Tensor concat(const Tensor &a, const Tensor &b, int32_t outQ) {
    Tensor out = tensor(nextId_++, a.c + b.c, a.h, a.w).u8().setQ(outQ);
    Layer l;
    l.type = kConcat;
    l.input(a).input(b).output(out);
    l.word(0, 0).word(1, outQ);
    add(l);
    return out;
  }

  Tensor flatten(const Tensor &in) {
    Tensor out = tensor(nextId_++, 1, 1, in.c * in.h * in.w).type(in.elemType).setQ(in.q);
    Layer l;
    l.type = kFlatten;
    l.input(in).output(out);
    add(l);
    return out;
  }

  // Inner product of a line of inputs, signed output.
  Tensor innerProduct(const Tensor &in, int32_t outputs, int32_t outQ) {
    Tensor out = tensor(nextId_++, 1, 1, outputs).s8().setQ(outQ);
    Layer l;
    l.type = kInnerProduct;
    l.input(in).output(out);
    l.word(9, in.w).word(10, outputs).word(11, weightsQ()).word(12, zeroPoint()).word(13, dynamicScale() ? biasQ() : 1);
    l.word(14, in.q).word(15, outQ);
    add(l);
    // The weights file holds the coefficients (one row of inputs per output), then the biases, as the bench
    // reads an inner product's buffers.
    const std::vector<int16_t> b = biasValues(static_cast<size_t>(outputs), -64, 64, kWeightsQ + 8);
    convWeights(static_cast<size_t>(in.w) * outputs, in.w, -1);
    append(ByteWriter().s16(b).bytes());
    return out;
  }

  Tensor softmax(const Tensor &in) {
    Tensor out = tensor(nextId_++, 1, 1, in.w).setQ(8);
    add(softmaxLayer(in, out, in.q, 8));
    return out;
  }

  std::vector<Tensor> slice(const Tensor &in, const std::vector<int32_t> &channels) {
    std::vector<Tensor> outs;
    for (int32_t c : channels) {
      outs.push_back(tensor(nextId_++, c, in.h, in.w).type(in.elemType).setQ(in.q));
    }
    add(sliceLayer(in, outs));
    return outs;
  }

  Tensor crop(const Tensor &in, int32_t h, int32_t w, int32_t offH, int32_t offW) {
    Tensor out = tensor(nextId_++, in.c, h, w).type(in.elemType).setQ(in.q);
    Layer l;
    l.type = kCrop;
    l.input(in).output(out);
    l.word(0, in.c).word(3, offW).word(4, offH);
    add(l);
    return out;
  }

  Tensor argMax(const Tensor &in) {
    Tensor out = tensor(nextId_++, 1, in.h, in.w);
    Layer l;
    l.type = kArgMax;
    l.input(in).output(out);
    l.word(0, in.c);
    add(l);
    return out;
  }

  Tensor detectionOutput(const Tensor &loc, const Tensor &conf, int32_t classes, const std::vector<PriorHead> &heads,
                         int32_t keep, int32_t codeType) {
    const std::vector<float> table = priorTable(heads);
    DetectionParams p;
    p.priorFloats = static_cast<int32_t>(table.size());
    p.numClasses = classes;
    p.backgroundLabelId = 0;
    p.codeType = codeType;
    p.confThreshold = 0.35f;
    p.nmsThreshold = 0.45f;
    p.topK = 40;
    p.keepTopK = keep;
    Tensor out = tensor(nextId_++, 1, 1, 28 * keep);
    add(detectionOutputLayer(p, loc, conf, out));
    append(ByteWriter().f32(table).bytes());
    return out;
  }

  ExampleNetwork finish(const std::string &name, int32_t c, int32_t h, int32_t w, int32_t frames) {
    ex_.name = name;
    ex_.frameName = name;
    ex_.numFrames = frames;
    for (int32_t f = 0; f < frames; f++) {
      std::vector<uint8_t> scene = exampleScene(c, h, w, seed_ + 1000 + static_cast<uint32_t>(f));
      ex_.frames.insert(ex_.frames.end(), scene.begin(), scene.end());
    }
    return ex_;
  }

private:
  static constexpr int32_t kWeightsQ = 7;
  static constexpr int32_t kBatchNormScaleQ = 6;

  void add(const Layer &l) {
    ex_.net.add(l);
    ex_.layerTypes.push_back(l.type);
  }
  // Style 1 stores coefficients unsigned with a zero point of 128; a value v of scale Q stands for v x 255 / Q, so
  // the scale 255 x 128 gives the coefficients the seven fraction bits they have in the other styles, which
  // store them as signed bytes. The frames' scale 255 x 255 makes a pixel a value from 0 to 1, and the bias scale
  // a bias element of 32 about 0.1.
  bool dynamicScale() const { return ex_.net.quantStyle == 1; }
  int32_t weightsQ() const { return dynamicScale() ? 255 * 128 : kWeightsQ; }
  int32_t zeroPoint() const { return dynamicScale() ? 128 : 0; }
  int32_t biasQ() const { return dynamicScale() ? 81280 : 0; }
  void coefficients(const std::vector<int8_t> &values) {
    ByteWriter w;
    for (int8_t v : values) w.u8(static_cast<uint8_t>(static_cast<int32_t>(v) + zeroPoint()));
    append(w.bytes());
  }
  void append(const std::vector<uint8_t> &bytes) { ex_.weights.insert(ex_.weights.end(), bytes.begin(), bytes.end()); }
  // One bias per output, seeded values from lo to hi as styles 0 and 1 store them (in style 1 a bias b stands for
  // b x 255 x 255 / (81280 x 256) = b / 320). Style 10 stores the same real values with `fractionBits` fraction
  // bits (those of the products the bias is added to, plus 8): b x 2^fractionBits / 320, rounded.
  std::vector<int16_t> biasValues(size_t count, int32_t lo, int32_t hi, int32_t fractionBits) {
    std::vector<int16_t> b = patternS16(count, seed_ + salt(), lo, hi);
    if (ex_.net.quantStyle == 10) {
      for (int16_t &v : b) v = static_cast<int16_t>(std::lround(std::ldexp(v / 320.0, fractionBits)));
    }
    return b;
  }
  void biases(size_t count, int32_t lo, int32_t hi, int32_t fractionBits) {
    append(ByteWriter().s16(biasValues(count, lo, hi, fractionBits)).bytes());
  }
  uint32_t salt() { return ++salt_ * 7919u; }

  // Coefficients of fan-in `fanIn` with seven fraction bits, uniform with the variance 2 / fanIn that keeps the
  // activations' size through a rectifier; then one small bias per output (outputs >= 0).
  void convWeights(size_t count, int32_t fanIn, int32_t outputs) {
    const int32_t a = std::max(2, std::min(127, static_cast<int32_t>(128.0 * std::sqrt(6.0 / fanIn))));
    coefficients(patternS8(count, seed_ + salt(), -a, a));
    if (outputs >= 0) {
      biases(static_cast<size_t>(outputs), -32, 32, kWeightsQ + 8);
    }
  }

  ExampleNetwork ex_;
  int32_t nextId_ = 0;
  uint32_t seed_;
  uint32_t salt_ = 0;
};

PriorHead priorHead(int32_t fw, int32_t fh, int32_t imageSize, std::vector<std::pair<float, float>> sizes) {
  PriorHead h;
  h.featureW = fw;
  h.featureH = fh;
  h.imageW = imageSize;
  h.imageH = imageSize;
  h.stepX = static_cast<float>(imageSize) / fw;
  h.stepY = static_cast<float>(imageSize) / fh;
  h.boxSizes = std::move(sizes);
  return h;
}

} // namespace

std::vector<uint8_t> exampleScene(int32_t c, int32_t h, int32_t w, uint32_t seed) {
  Lcg rng(seed);
  std::vector<uint8_t> img(static_cast<size_t>(c) * h * w);
  // A shaded background: a diagonal ramp per channel.
  int32_t base[4], slopeX[4], slopeY[4];
  for (int32_t k = 0; k < c && k < 4; k++) {
    base[k] = rng.range(40, 120);
    slopeX[k] = rng.range(-60, 60);
    slopeY[k] = rng.range(-60, 60);
  }
  for (int32_t k = 0; k < c; k++) {
    for (int32_t y = 0; y < h; y++) {
      for (int32_t x = 0; x < w; x++) {
        const int32_t v = base[k % 4] + slopeX[k % 4] * x / w + slopeY[k % 4] * y / h;
        img[(static_cast<size_t>(k) * h + y) * w + x] = static_cast<uint8_t>(std::max(0, std::min(255, v)));
      }
    }
  }
  // A few objects: filled rectangles and discs of one colour each.
  const int32_t objects = rng.range(3, 5);
  for (int32_t o = 0; o < objects; o++) {
    const bool disc = (rng.next() & 1) != 0;
    const int32_t sw = rng.range(w / 8, w / 3), sh = rng.range(h / 8, h / 3);
    const int32_t x0 = rng.range(0, w - sw), y0 = rng.range(0, h - sh);
    int32_t colour[4];
    for (int32_t k = 0; k < 4; k++) colour[k] = rng.range(0, 255);
    for (int32_t y = y0; y < y0 + sh; y++) {
      for (int32_t x = x0; x < x0 + sw; x++) {
        if (disc) {
          const int64_t dx = 2 * (x - x0) - sw + 1, dy = 2 * (y - y0) - sh + 1;
          if (dx * dx * sh * sh + dy * dy * sw * sw > static_cast<int64_t>(sw) * sw * sh * sh) continue;
        }
        for (int32_t k = 0; k < c; k++) {
          img[(static_cast<size_t>(k) * h + y) * w + x] = static_cast<uint8_t>(colour[k % 4]);
        }
      }
    }
  }
  return img;
}

namespace {

// The detector in quantisation style 1 or 10, from the same seeds: the same coefficients and frames, biases of
// the same real values. A frame's pixel v means v / 255 (style 1: Q 255 x 255) or v / 256 (style 10: Q 8).
ExampleNetwork detector(int32_t style, const std::string &name) {
  const int32_t size = 160;
  Builder b(style, 2311);
  const Tensor frame = b.data(3, size, size, style == 10 ? 8 : 255 * 255);
  // Backbone.
  Tensor x = b.conv(frame, 16, 3, 2, 1, true, 4);        // 16 x 80 x 80
  x = b.conv(x, 16, 3, 1, 16, true, 4);                   // depthwise
  x = b.conv(x, 32, 1, 1, 1, false, 4);                   // pointwise, signed
  x = b.batchNorm(x, 4);
  const Tensor p1 = b.pool(x, 0, 2, 2);                   // 32 x 40 x 40
  x = b.conv(p1, 32, 3, 1, 32, true, 4);
  x = b.conv(x, 32, 1, 1, 1, true, 4);
  x = b.sum(p1, x, 4);                                    // residual
  const Tensor p2 = b.pool(x, 1, 2, 2);                   // 32 x 20 x 20
  x = b.conv(p2, 32, 3, 1, 32, true, 4);
  x = b.conv(x, 32, 1, 1, 1, true, 4);
  x = b.concat(p2, x, 4);                                 // 64 x 20 x 20
  const Tensor feat = b.conv(x, 64, 1, 1, 1, true, 4);
  // Classification head.
  x = b.pool(feat, 1, 0, 1);                              // 1 x 1 x 64
  x = b.flatten(x);
  x = b.innerProduct(x, 10, 4);
  b.softmax(x);
  // Detection head: 3 priors per cell of a 10 x 10 map, 3 classes (background included).
  x = b.conv(feat, 64, 3, 2, 1, true, 4);                 // 64 x 10 x 10
  const Tensor head = b.conv(x, 3 * 4 + 3 * 3, 1, 1, 1, false, 4);
  const std::vector<Tensor> parts = b.slice(head, {12, 9});
  const Tensor loc = b.flatten(parts[0]);
  const Tensor conf = b.flatten(parts[1]);
  b.detectionOutput(loc, conf, 3, {priorHead(10, 10, size, {{24, 24}, {48, 48}, {34, 68}})}, 16, 2);
  // Segmentation head: 6 classes at a quarter of the frame.
  x = b.conv(feat, 6, 1, 1, 1, false, 4);                 // 6 x 20 x 20
  x = b.deconv(x, 5, 4);                                  // 6 x 41 x 41
  x = b.crop(x, 40, 40, 1, 1);
  b.argMax(x);
  return b.finish(name, 3, size, size, 4);
}

} // namespace

ExampleNetwork exampleDetector() { return detector(1, "detector"); }

ExampleNetwork exampleDetector10() {
  ExampleNetwork ex = detector(10, "detector10");
  ex.frameName = "detector";
  return ex;
}

ExampleNetwork exampleSmall() {
  const int32_t size = 64;
  Builder b(0, 4099);
  const Tensor frame = b.data(3, size, size, 0);
  Tensor x = b.conv(frame, 16, 3, 2, 1, true, 0);         // 16 x 32 x 32
  x = b.conv(x, 16, 3, 1, 16, true, 0);
  x = b.conv(x, 16, 1, 1, 1, true, 0);
  const Tensor p1 = b.pool(x, 0, 2, 2);                   // 16 x 16 x 16
  x = b.conv(p1, 16, 3, 1, 16, true, 0);
  x = b.conv(x, 16, 1, 1, 1, true, 0);
  x = b.sum(p1, x, 0);
  const Tensor feat = b.pool(x, 1, 2, 2);                 // 16 x 8 x 8
  // Classification head.
  x = b.pool(feat, 1, 0, 1);
  x = b.flatten(x);
  x = b.innerProduct(x, 5, 2);
  b.softmax(x);
  // Detection head: 2 priors per cell of a 4 x 4 map, 2 classes.
  x = b.conv(feat, 16, 3, 2, 1, true, 0);                 // 16 x 4 x 4
  const Tensor head = b.conv(x, 2 * 4 + 2 * 2, 1, 1, 1, false, 2);
  const std::vector<Tensor> parts = b.slice(head, {8, 4});
  b.detectionOutput(b.flatten(parts[0]), b.flatten(parts[1]), 2,
                    {priorHead(4, 4, size, {{16, 16}, {24, 36}})}, 8, 1);
  // Segmentation head.
  x = b.conv(feat, 4, 1, 1, 1, false, 2);                 // 4 x 8 x 8
  x = b.deconv(x, 5, 2);                                  // 4 x 17 x 17
  x = b.crop(x, 16, 16, 1, 1);
  b.argMax(x);
  return b.finish("small", 3, size, size, 2);
}

} // namespace zarn_ts
