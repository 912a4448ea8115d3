// Seeded random networks (see zarn_ts_random.h).
#include "zarn_ts_random.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace zarn_ts {

namespace {

// A small generator of its own, so that a network depends on nothing but its seed and index.
class Rng {
public:
  Rng(uint32_t seed, int32_t index, uint32_t stream = 0)
      : state_(seed * 2654435761u ^ (static_cast<uint32_t>(index) * 40503u + 977u) ^ stream * 0x9e3779b9u) {
    for (int i = 0; i < 4; i++) next();
  }
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    uint32_t x = state_ ^ (state_ >> 15);
    x *= 0x2c1b3c6du;
    return x ^ (x >> 12);
  }
  // A value from lo to hi, both included.
  int32_t range(int32_t lo, int32_t hi) {
    return hi <= lo ? lo : lo + static_cast<int32_t>(next() % static_cast<uint32_t>(hi - lo + 1));
  }
  bool chance(int32_t percent) { return range(0, 99) < percent; }
  template <typename T> const T &pick(const std::vector<T> &v) { return v[static_cast<size_t>(range(0, static_cast<int32_t>(v.size()) - 1))]; }

private:
  uint32_t state_;
};

// Probes: one layer a network carries that a check refuses or that fails at run time.
enum Probe {
  kProbeNone, kProbeConvStride3, kProbeConvPad5, kProbePoolKernel10, kProbeSliceOverChannels, kProbeStyle0Layer,
  kProbePoolAfterFlatten, kProbeCropOffset, kProbeEltwiseType3, kProbeDeconvStride1, kProbeIpNodes
};

const char *probeName(Probe p) {
  switch (p) {
    case kProbeNone: return "";
    case kProbeConvStride3: return "conv stride 3";
    case kProbeConvPad5: return "conv pad 5";
    case kProbePoolKernel10: return "pool kernel 10";
    case kProbeSliceOverChannels: return "slice outputs hold more channels than the input";
    case kProbeStyle0Layer: return "batch norm or concatenation in style 0";
    case kProbePoolAfterFlatten: return "windowed pooling after a flatten";
    case kProbeCropOffset: return "crop offset beyond the input";
    case kProbeEltwiseType3: return "element-wise type 3";
    case kProbeDeconvStride1: return "deconvolution stride 1";
    case kProbeIpNodes: return "inner product input count differs";
  }
  return "";
}

// Limits that keep every network small (a run takes some milliseconds).
constexpr int32_t kMaxC = 24;
constexpr int32_t kMaxOutputs = 16;

class Generator {
public:
  Generator(uint32_t seed, int32_t index) : rng_(seed, index), edge_(seed, index, 1) {
    rn_.seed = seed;
    rn_.index = index;
  }

  RandomNetwork build() {
    const int32_t styles[] = {0, 1, 10};
    rn_.style = styles[rng_.range(0, 2)];
    rn_.net.quantStyle = rn_.style;
    rn_.calibrate = rn_.style != 0;
    const int32_t n = rng_.range(0, 99) < 40 ? 1 : (rng_.chance(55) ? 2 : 3);
    rn_.images = n;
    rn_.numFrames = rng_.chance(70) ? 1 : 2;
    if (rng_.chance(10)) probe_ = static_cast<Probe>(rng_.range(1, 10));
    if (probe_ == kProbeStyle0Layer && rn_.style != 0) probe_ = kProbeConvStride3;

    const int32_t c = rng_.pick(std::vector<int32_t>{1, 2, 3, 4, 4, 6, 8, 8, 12, 16});
    const int32_t h = rng_.range(3, 20);
    const int32_t w = rng_.range(3, 24);
    const bool signedInput = rng_.chance(30);
    Tensor data = tensor(nextId_++, c, h, w).images(n).type(signedInput ? 1 : 0).setQ(dataQ(signedInput));
    rn_.net.add(dataLayer(data));
    for (int32_t f = 0; f < rn_.numFrames; f++) {
      const uint32_t s = rng_.next();
      if (signedInput) {
        const std::vector<int8_t> v = patternS8(data.validBytes(), s);
        for (int8_t x : v) rn_.frames.push_back(static_cast<uint8_t>(x));
      } else {
        const std::vector<uint8_t> v = patternU8(data.validBytes(), s);
        rn_.frames.insert(rn_.frames.end(), v.begin(), v.end());
      }
    }

    cur_ = data;
    history_.push_back(data);
    const int32_t length = rng_.range(3, 6);
    probeStep_ = probe_ == kProbeNone ? -1 : rng_.range(0, length - 1);
    bool ended = false;
    for (step_ = 0; step_ < length && !ended; step_++) {
      ended = addStep();
      if (!ended && outputs_ < kMaxOutputs - 4 && rng_.chance(20)) sink(cur_);
    }
    if (!ended) {
      if (cur_.n > 1 && rng_.chance(75)) {
        imageSplitEnd(cur_);
      } else {
        sink(cur_);
      }
    }
    finishDescription();
    return rn_;
  }

private:
  bool dynamicScale() const { return rn_.style == 1; }
  int32_t dataQ(bool signedInput) const {
    if (rn_.style == 1) return 255 * 255;
    if (rn_.style == 10) return signedInput ? 7 : 8;
    return 0;
  }
  // Q of a produced tensor before calibration; style 0 keeps fraction bits as the network states them.
  int32_t producedQ() { return rn_.style == 0 ? 0 : 4; }
  int32_t weightsQ() const { return dynamicScale() ? 255 * 128 : 7; }
  int32_t zeroPoint() const { return dynamicScale() ? 128 : 0; }
  int32_t biasQ() const { return dynamicScale() ? 81280 : 0; }

  void append(const std::vector<uint8_t> &bytes) { rn_.weights.insert(rn_.weights.end(), bytes.begin(), bytes.end()); }
  void coefficients(size_t count, int32_t fanIn, bool sparse, Rng *from = nullptr) {
    Rng &r = from != nullptr ? *from : rng_;
    const int32_t a = std::max(2, std::min(127, static_cast<int32_t>(128.0 * std::sqrt(6.0 / std::max(1, fanIn)))));
    std::vector<int8_t> v = patternS8(count, r.next(), -a, a);
    if (sparse) {
      for (int8_t &x : v) {
        if (r.chance(50)) x = 0;
      }
    }
    ByteWriter bw;
    for (int8_t x : v) bw.u8(static_cast<uint8_t>(static_cast<int32_t>(x) + zeroPoint()));
    append(bw.bytes());
  }
  // Biases of small real values; style 10 stores them with `fractionBits` fraction bits (see the example).
  void biases(size_t count, int32_t lo, int32_t hi, int32_t fractionBits, Rng *from = nullptr) {
    std::vector<int16_t> b = patternS16(count, (from != nullptr ? *from : rng_).next(), lo, hi);
    if (rn_.style == 10) {
      for (int16_t &v : b) v = static_cast<int16_t>(std::lround(std::ldexp(v / 320.0, fractionBits)));
    }
    append(ByteWriter().s16(b).bytes());
  }

  Layer &add(const Layer &l, const std::string &text) {
    rn_.layerTypes.push_back(l.type);
    chain_.push_back(text);
    return rn_.net.add(l);
  }
  Tensor next(int32_t c, int32_t h, int32_t w, int32_t n, int32_t type, int32_t q) {
    return tensor(nextId_++, c, h, w).images(n).type(type).setQ(q);
  }
  void produced(const Tensor &t) {
    cur_ = t;
    history_.push_back(t);
  }
  bool isVector(const Tensor &t) const { return t.c == 1 && t.h == 1; }
  bool probeNow(Probe p) const { return probe_ == p && step_ == probeStep_; }

  // A layer of group 2 reads the tensor: it reaches the output file (once).
  void sink(const Tensor &t) {
    if (outputs_ >= kMaxOutputs || sunk_.count(t.dataId) != 0) return;
    sunk_.insert(t.dataId);
    Tensor out = tensor(nextId_++, 1, 1, t.w).images(t.n).setQ(8);
    rn_.net.add(softmaxLayer(t, out, t.q, 8).group(2));
    outputs_++;
  }
  // A slice's producer reaches the output file half of the time, unless the data layer writes it (the frames
  // hold its bytes) or it is a slice's output (whose planes follow from its own producer's). Handed out, it is
  // written into the caller's buffer; the other half it stays in the library's own, where a read past it can
  // show in a sanitizer build.
  void handOut(const Tensor &t) {
    if (t.dataId != history_.front().dataId && !isSliceOutput(t) && rng_.chance(50)) sink(t);
  }
  // The tensor's images reach the output file one by one through a whole-image split.
  void imageSplitEnd(const Tensor &t) {
    if (outputs_ + t.n + 1 > kMaxOutputs) {
      sink(t);
      return;
    }
    handOut(t);
    rn_.nestedSlices += isSliceOutput(t) ? 1 : 0;
    addImageSplit(rn_.net, t, nextId_);
    nextId_ += 2 * t.n;
    rn_.layerTypes.push_back(kSlice);
    rn_.sliceKinds.push_back(kSliceImages);
    chain_.push_back("slice(images " + std::to_string(t.n) + ", out)");
    outputs_ += t.n;
  }

  // One step of the chain; true when the chain has ended (a soft-max or a detection output).
  bool addStep() {
    // Now and then a padded or edge-crossing layer reads a record smaller in height or width than its producer.
    if (!isVector(cur_) && (cur_.h >= 2 || cur_.w >= 2) && edge_.chance(6)) {
      shrink(&cur_);
      rn_.smallerWindows++;
      edgeReader(true);
    }
    if (probe_ != kProbeNone && step_ == probeStep_) {
      probeApplied_ = true;
      // A windowed pooling needs planes; on a line of values the probe becomes an inner product's.
      if (probe_ == kProbePoolKernel10 && isVector(cur_)) probe_ = kProbeIpNodes;
      switch (probe_) {
        case kProbeConvStride3:
        case kProbeConvPad5: conv(); return false;
        case kProbePoolKernel10: pool(); return false;
        case kProbeSliceOverChannels: slice(); return false;
        case kProbeStyle0Layer:
          if (rng_.chance(50)) {
            batchNorm();
          } else {
            concat();
          }
          return false;
        case kProbePoolAfterFlatten:
          if (!isVector(cur_)) flatten();
          pool();
          return false;
        case kProbeCropOffset: crop(); return false;
        case kProbeEltwiseType3: eltwise(); return false;
        case kProbeDeconvStride1: deconv(); return false;
        case kProbeIpNodes: innerProduct(); return false;
        case kProbeNone: break;
      }
    }
    if (isVector(cur_)) {
      // A line of values (after a flatten, a global pooling or an inner product).
      const int32_t r = rng_.range(0, 99);
      if (r < 38) {
        innerProduct();
      } else if (r < 55) {
        softmax();
        return true;
      } else if (r < 63) {
        eltwise();
      } else if (r < 71 && rn_.style != 0) {
        batchNorm();
      } else if (r < 78) {
        slice();
      } else if (r < 90) {
        conv();
      } else if (r < 95) {
        globalPool();
      } else {
        innerProduct();
      }
      return false;
    }
    // Weights of each kind of layer: convolutions most, as in real networks.
    struct Choice { int32_t weight; int32_t kind; };
    std::vector<Choice> choices = {{26, 0}, {6, 1}, {12, 2}, {5, 3}, {8, 4}, {11, 5}, {6, 6}, {13, 7},
                                   {6, 8}, {7, 9}, {5, 10}, {4, 11}, {3, 12}};
    int32_t total = 0;
    for (const Choice &ch : choices) total += ch.weight;
    int32_t r = rng_.range(0, total - 1);
    int32_t kind = 0;
    for (const Choice &ch : choices) {
      if (r < ch.weight) {
        kind = ch.kind;
        break;
      }
      r -= ch.weight;
    }
    switch (kind) {
      case 0: conv(); break;
      case 1: if (cur_.h <= 12 && cur_.w <= 12) deconv(); else conv(); break;
      case 2: pool(); break;
      case 3: globalPool(); break;
      case 4: eltwise(); break;
      case 5: if (rn_.style != 0) batchNorm(); else conv(); break;
      case 6: if (rn_.style != 0) concat(); else eltwise(); break;
      case 7: slice(); break;
      case 8: if (cur_.h >= 2 || cur_.w >= 2) crop(); else pool(); break;
      case 9: flatten(); break;
      case 10: if (cur_.c >= 2 && cur_.c <= 15) argMax(); else conv(); break;
      case 11: if (cur_.h * cur_.w <= 100) { detectionOutput(); return true; } conv(); break;
      case 12: flatten(); break;
    }
    return false;
  }

  void conv() {
    const Tensor in = cur_;
    ConvParams cp;
    cp.inC = in.c;
    const int32_t form = rng_.range(0, 99);  // dense, depthwise or grouped
    const bool depthwise = form >= 55 && form < 80;
    const bool grouped = form >= 80 && in.c >= 2;
    if (depthwise) {
      cp.outC = cp.groups = in.c;
    } else if (grouped) {
      std::vector<int32_t> divisors;
      for (int32_t g = 2; g <= in.c; g++) {
        if (in.c % g == 0) divisors.push_back(g);
      }
      cp.groups = rng_.pick(divisors);
      cp.outC = cp.groups * rng_.range(1, std::max(1, kMaxC / cp.groups / 2));
    } else {
      cp.outC = rng_.range(1, 16);
    }
    const int32_t k = rng_.pick(std::vector<int32_t>{1, 1, 3, 3, 3, 5, 2, 7});
    cp.kW = k;
    cp.kH = rng_.chance(85) ? k : rng_.pick(std::vector<int32_t>{1, 3, 5});
    cp.dilationW = cp.dilationH = 1;
    if (rng_.chance(12) && (cp.kW - 1) * 2 + 1 <= 9 && (cp.kH - 1) * 2 + 1 <= 9) cp.dilationW = cp.dilationH = 2;
    const int32_t spanW = (cp.kW - 1) * cp.dilationW + 1, spanH = (cp.kH - 1) * cp.dilationH + 1;
    cp.padW = rng_.chance(65) ? std::min(4, spanW / 2) : rng_.range(0, std::min(4, spanW / 2));
    cp.padH = rng_.chance(80) ? std::min(4, spanH / 2) : rng_.range(0, std::min(4, spanH / 2));
    cp.strideW = rng_.chance(30) ? 2 : 1;
    cp.strideH = rng_.chance(80) ? cp.strideW : rng_.range(1, 4);
    if (probeNow(kProbeConvStride3)) cp.strideW = 3;
    if (probeNow(kProbeConvPad5)) cp.padW = cp.padH = 5;
    cp.kernelType = rng_.chance(25) ? 0 : 1;
    cp.enableBias = rng_.chance(80) ? 1 : 0;
    cp.enableRelu = rng_.chance(55) ? 1 : 0;
    cp.weightsQ = weightsQ();
    cp.zeroWeightValue = zeroPoint();
    cp.biasQ = biasQ();
    cp.inDataQ = in.q;
    const int32_t outQ = rn_.style == 0 ? std::max(0, in.q + rng_.range(-1, 1)) : producedQ();
    cp.outDataQ = outQ;
    cp.activationType = rng_.chance(10) ? 2 : 0;
    int32_t outW = convOutSize(in.w, cp.padW, spanW, cp.strideW);
    int32_t outH = convOutSize(in.h, cp.padH, spanH, cp.strideH);
    if (outW < 1 || outH < 1) {  // a kernel wider than the padded input: a 1 x 1 layer instead
      cp.kW = cp.kH = 1;
      cp.padW = cp.padH = 0;
      cp.dilationW = cp.dilationH = 1;
      outW = convOutSize(in.w, 0, 1, cp.strideW);
      outH = convOutSize(in.h, 0, 1, cp.strideH);
    }
    // Starting strideW - 1 columns and strideH - 1 lines later: only where the last window stays within the
    // input's 4-wide border.
    const bool offsetFits =
        (4 - cp.padW) + (cp.strideW - 1) + (outW - 1) * cp.strideW + (cp.kW - 1) * cp.dilationW < in.w + 8 &&
        (4 - cp.padH) + (cp.strideH - 1) + (outH - 1) * cp.strideH + (cp.kH - 1) * cp.dilationH < in.h + 8;
    const int32_t strideOffset = (cp.strideW > 1 || cp.strideH > 1) && offsetFits && rng_.chance(20) ? 1 : 0;
    std::string fusedText;
    if (rng_.chance(15) && outW >= 2 && outH >= 2) {
      cp.enablePooling = 1;
      cp.poolingType = rng_.range(0, 1);
      outW /= 2;
      outH /= 2;
      fusedText = cp.poolingType == 0 ? " +max2x2" : " +avg2x2";
    }
    Tensor out = next(cp.outC, outH, outW, in.n, cp.enableRelu ? 0 : 1, outQ);
    std::ostringstream text;
    text << "conv(" << (depthwise ? "dw " : grouped ? "g" + std::to_string(cp.groups) + " " : "") << cp.kW << "x"
         << cp.kH << (cp.dilationW > 1 ? " d2" : "") << " s" << cp.strideW << (cp.strideH != cp.strideW ? "," + std::to_string(cp.strideH) : "")
         << " p" << cp.padW << (cp.padH != cp.padW ? "," + std::to_string(cp.padH) : "") << " c" << cp.outC
         << (cp.kernelType == 0 ? " sparse" : "") << (strideOffset ? " soff" : "") << fusedText << ")";
    Layer &l = add(convLayer(cp, in, out), text.str());
    l.strideOffsetFlag = strideOffset;
    coefficients(cp.weightCount(), cp.kW * cp.kH * (in.c / cp.groups), cp.kernelType == 0);
    if (cp.enableBias) biases(static_cast<size_t>(cp.outC), -32, 32, 7 + 8);
    produced(out);
  }

  static int32_t convOutSize(int32_t in, int32_t pad, int32_t span, int32_t stride) {
    const int32_t s = in + 2 * pad - span;
    return s < 0 ? 0 : s / stride + 1;
  }

  // A window of the tensor smaller in height, width or both (by 1 or 2, down to 1); it must hold 2 lines or 2
  // columns.
  void shrink(Tensor *t) {
    const int32_t form = edge_.range(0, 2);  // lines, columns or both
    const bool lines = t->h >= 2 && (form != 1 || t->w < 2), columns = t->w >= 2 && (form != 0 || t->h < 2);
    if (lines) t->h -= edge_.range(1, std::min(2, t->h - 1));
    if (columns) t->w -= edge_.range(1, std::min(2, t->w - 1));
  }

  // A layer whose padding or last window reaches past the right and bottom edges of its input: a 3 x 3 padded
  // convolution (dense or depthwise), a 3 x 3 padded maximum or average pooling, or a 2 x 2 stride-2 pooling
  // (whose last window crosses the edge of an odd width or height). `record`: its input record is smaller than
  // the producer (the description says so).
  void edgeReader(bool record) {
    const Tensor in = cur_;
    const int32_t form = edge_.range(0, 3);
    std::ostringstream text;
    Tensor out;
    if (form <= 1) {
      ConvParams cp;
      cp.inC = in.c;
      cp.outC = form == 1 ? in.c : edge_.range(1, 8);
      cp.groups = form == 1 ? in.c : 1;
      cp.kW = cp.kH = 3;
      cp.padW = cp.padH = 1;
      cp.strideW = cp.strideH = edge_.chance(25) ? 2 : 1;
      cp.enableRelu = edge_.chance(50) ? 1 : 0;
      cp.weightsQ = weightsQ();
      cp.zeroWeightValue = zeroPoint();
      cp.biasQ = biasQ();
      cp.inDataQ = in.q;
      cp.outDataQ = rn_.style == 0 ? in.q : producedQ();
      out = next(cp.outC, convOutSize(in.h, 1, 3, cp.strideH), convOutSize(in.w, 1, 3, cp.strideW), in.n,
                 cp.enableRelu ? 0 : 1, cp.outDataQ);
      text << "conv(" << (form == 1 ? "dw " : "") << "3x3 s" << cp.strideW << " p1 c" << cp.outC;
      add(convLayer(cp, in, out), "");
      coefficients(cp.weightCount(), 9 * (in.c / cp.groups), false, &edge_);
      biases(static_cast<size_t>(cp.outC), -32, 32, 7 + 8, &edge_);
    } else {
      const int32_t type = edge_.range(0, 1);
      const int32_t k = form == 3 ? 2 : 3, stride = form == 3 ? 2 : edge_.range(1, 2), pad = form == 3 ? 0 : 1;
      out = next(in.c, (in.h + stride - 1) / stride, (in.w + stride - 1) / stride, in.n, in.elemType, in.q);
      Layer l;
      l.type = kPooling;
      l.input(in).output(out);
      l.word(0, in.c).word(1, type).word(2, k).word(3, k).word(4, stride).word(5, stride).word(6, pad).word(7, pad);
      l.word(8, in.q).word(9, in.q);
      text << "pool(" << (type == 0 ? "max " : "avg ") << k << "x" << k << " s" << stride << " p" << pad;
      add(l, "");
    }
    if (record) text << " of record " << in.h << "x" << in.w;
    chain_.back() = text.str() + ")";
    produced(out);
  }

  // Depthwise deconvolution of stride 2 (the only form the layer takes).
  void deconv() {
    const Tensor in = cur_;
    ConvParams cp;
    cp.inC = cp.outC = cp.groups = in.c;
    cp.padW = cp.padH = rng_.range(0, 2);
    const int32_t lo = 2 * cp.padW + 1, hi = std::min(3 * cp.padW + 2, 7);
    cp.kW = cp.kH = std::max(lo == 1 ? 2 : lo, rng_.range(lo, hi));
    cp.strideW = cp.strideH = probeNow(kProbeDeconvStride1) ? 1 : 2;
    cp.weightsQ = weightsQ();
    cp.zeroWeightValue = zeroPoint();
    cp.biasQ = biasQ();
    cp.inDataQ = in.q;
    cp.outDataQ = rn_.style == 0 ? in.q : producedQ();
    cp.enableBias = rng_.chance(70) ? 1 : 0;
    const int32_t outW = (in.w - 1) * 2 - 2 * cp.padW + cp.kW;
    const int32_t outH = (in.h - 1) * 2 - 2 * cp.padH + cp.kH;
    Tensor out = next(in.c, outH, outW, in.n, in.elemType, cp.outDataQ);
    add(deconvLayer(cp, in, out), "deconv(" + std::to_string(cp.kW) + "x" + std::to_string(cp.kH) + " p" +
                                      std::to_string(cp.padW) + ")");
    coefficients(cp.weightCount(), cp.kW * cp.kH, false);
    if (cp.enableBias) biases(static_cast<size_t>(in.c), -8, 8, 7 + 8);
    produced(out);
  }

  void pool() {
    const Tensor in = cur_;
    const int32_t type = rng_.range(0, 1);
    int32_t k = rng_.pick(std::vector<int32_t>{2, 2, 2, 3, 3, 1, 4});
    int32_t stride = rng_.chance(60) ? 2 : 1;
    int32_t strideH = rng_.chance(85) ? stride : (rng_.chance(50) ? 1 : (stride == 2 ? 4 : 2));
    int32_t pad = rng_.chance(60) ? 0 : rng_.range(0, std::min(1, k - 1) + (k >= 3 ? 1 : 0));
    if (probeNow(kProbePoolKernel10)) k = 10;
    const int32_t outW = (in.w + stride - 1) / stride;
    const int32_t outH = (in.h + strideH - 1) / strideH;
    Tensor out = next(in.c, outH, outW, in.n, in.elemType, in.q);
    Layer l;
    l.type = kPooling;
    l.input(in).output(out);
    l.word(0, in.c).word(1, type).word(2, k).word(3, k).word(4, stride).word(5, strideH).word(6, pad).word(7, pad);
    l.word(8, in.q).word(9, in.q);
    std::ostringstream text;
    text << "pool(" << (type == 0 ? "max " : "avg ") << k << "x" << k << " s" << stride
         << (strideH != stride ? "," + std::to_string(strideH) : "") << " p" << pad << ")";
    add(l, text.str());
    produced(out);
  }

  void globalPool() {
    const Tensor in = cur_;
    const int32_t type = rng_.range(0, 1);
    Tensor out = next(1, 1, in.c, in.n, in.elemType, in.q);
    Layer l;
    l.type = kPooling;
    l.input(in).output(out);
    l.word(0, in.c).word(1, type).word(2, 0).word(3, 0).word(4, 1).word(5, 1).word(8, in.q).word(9, in.q);
    add(l, type == 0 ? "pool(global max)" : "pool(global avg)");
    produced(out);
  }

  // A tensor of the history with the shape `like` asks (the current one when there is none).
  Tensor partner(bool sameChannels) {
    std::vector<Tensor> fits;
    for (const Tensor &t : history_) {
      if (t.dataId != cur_.dataId && t.n == cur_.n && t.h == cur_.h && t.w == cur_.w &&
          (!sameChannels || t.c == cur_.c)) {
        fits.push_back(t);
      }
    }
    if (fits.empty() || rng_.chance(30)) return cur_;
    return rng_.pick(fits);
  }

  void eltwise() {
    const Tensor a = cur_;
    const Tensor b = partner(true);
    int32_t type = rng_.pick(std::vector<int32_t>{1, 1, 2, 0});
    if (probeNow(kProbeEltwiseType3)) type = 3;
    const bool outUnsigned = rng_.chance(50);
    const int32_t outQ = rn_.style == 0 ? std::min(a.q, b.q) : producedQ();
    Tensor out = next(a.c, a.h, a.w, a.n, outUnsigned ? 0 : 1, outQ);
    Layer l;
    l.type = kEltWise;
    l.input(a).input(b).output(out);
    l.word(4, a.c).word(5, type).word(6, 2).word(25, outUnsigned ? 1 : 0);
    if (rn_.style == 0) l.word(8, a.q).word(9, b.q).word(24, outQ);
    const char *names[] = {"product", "sum", "max", "type3"};
    add(l, std::string("eltwise(") + names[type] + (b.dataId == a.dataId ? " self" : "") + ")");
    produced(out);
  }

  void batchNorm() {
    const Tensor in = cur_;
    const bool relu = rng_.chance(40);
    const bool slope = !relu && rng_.chance(60);
    Tensor out = next(in.c, in.h, in.w, in.n, relu ? 0 : 1, producedQ());
    Layer l;
    l.type = kBatchNorm;
    l.input(in).output(out);
    l.word(8, in.c).word(9, dynamicScale() ? biasQ() : 1).word(10, in.q).word(11, out.q);
    l.word(12, dynamicScale() ? 255 * 64 : 6).word(14, relu ? 1 : 0);
    int32_t divisor = 1;
    if (slope) {
      divisor = rng_.pick(std::vector<int32_t>{1, 2, 4, 8, 16});
      l.word(22, divisor).word(24, 1);
    }
    add(l, std::string("batchnorm(") + (relu ? "relu" : slope ? "slope/" + std::to_string(divisor) : "signed") + ")");
    append(ByteWriter().u8(patternU8(static_cast<size_t>(in.c), rng_.next(), 30, 100)).bytes());
    biases(static_cast<size_t>(in.c), -16, 16, 6 + 8);
    if (slope) append(ByteWriter().u8(patternU8(static_cast<size_t>(in.c), rng_.next(), 1, 100)).bytes());
    produced(out);
  }

  void concat() {
    const Tensor a = cur_;
    const Tensor b = partner(false);
    if (a.c + b.c > 2 * kMaxC) {
      conv();
      return;
    }
    Tensor out = next(a.c + b.c, a.h, a.w, a.n, a.elemType, producedQ());
    Layer l;
    l.type = kConcat;
    l.input(a).input(b).output(out);
    l.word(0, 0).word(1, out.q);
    add(l, std::string("concat(") + std::to_string(a.c) + "+" + std::to_string(b.c) + ")");
    produced(out);
  }

  // Image pitch of a tensor in its buffer, counted in channel pitches: C for a layer's own output (and the data
  // layer's), the producer's for the outputs of channel splits and splits into images, its own C for a view's.
  int32_t imagePlanes(const Tensor &t) const {
    const auto it = imagePlanes_.find(t.dataId);
    return it == imagePlanes_.end() ? t.c : it->second;
  }
  void sliceOutputs(const Layer &slice, const Tensor &producer) {
    const SlicePlacement place = placeSlice(slice, producer, imagePlanes(producer));
    for (const Tensor &t : slice.out) {
      imagePlanes_[t.dataId] = place.kind == SlicePlacement::kView ? t.c : imagePlanes(producer);
    }
  }
  bool isSliceOutput(const Tensor &t) const { return imagePlanes_.count(t.dataId) != 0; }

  // One slice of the current tensor: a channel split, a split into images, a view of the whole input or a view
  // that regroups its planes, now and then of an input record that names fewer images or channels than the
  // producer holds. The outputs reach the output file (see zarn_ts_random.h), with the producer; the chain goes
  // on from one of them, which is sometimes sliced again at once.
  void slice(int32_t depth = 0) {
    const Tensor prod = cur_;
    const bool probe = depth == 0 && probeNow(kProbeSliceOverChannels);
    // A producer, up to four outputs and the chain's last tensor must fit the output file's tensors.
    if (!probe && outputs_ + 6 > kMaxOutputs) {
      if (depth == 0) conv();
      return;
    }
    Tensor rec = prod;
    bool narrow = false;
    if (!probe && (prod.n >= 2 || prod.c >= 2) && rng_.chance(20)) {
      if (prod.n >= 2 && (prod.c < 2 || rng_.chance(50))) {
        rec.n = rng_.range(1, prod.n - 1);
      } else {
        rec.c = rng_.range(1, prod.c - 1);
      }
      narrow = true;
      // Now and then narrower in both.
      if (prod.n >= 2 && prod.c >= 2 && edge_.chance(30)) {
        if (rec.n == prod.n) {
          rec.n = edge_.range(1, prod.n - 1);
        } else {
          rec.c = edge_.range(1, prod.c - 1);
        }
      }
    }
    // The record's planes lie back to back in the producer's buffer: a view may regroup them.
    const bool backToBack = rec.n == 1 || (rec.c == prod.c && imagePlanes(prod) == prod.c);
    const int32_t planes = rec.n * rec.c;
    std::vector<int32_t> kinds;
    if (rec.c >= 2) kinds.insert(kinds.end(), {kSliceChannels, kSliceChannels, kSliceChannels});
    if (rec.n >= 2) kinds.insert(kinds.end(), {kSliceImages, kSliceImages});
    kinds.push_back(kSliceView);
    if (backToBack && planes >= 2 && planes <= 2 * kMaxC) kinds.insert(kinds.end(), {kSliceRegroup, kSliceRegroup});
    int32_t kind = rng_.pick(kinds);
    if (probe) kind = kSliceChannels;
    // Now and then the outputs are a window smaller in height or width than the input (the top-left lines and
    // columns of each plane, at the input's pitches), read on by a padded or edge-crossing layer.
    Tensor window = rec;
    const bool smaller = !probe && !isVector(rec) && (rec.h >= 2 || rec.w >= 2) && edge_.chance(20);
    if (smaller) shrink(&window);
    rn_.smallerWindows += smaller ? 1 : 0;
    smallerOutputs_ = smallerOutputs_ || smaller;
    std::vector<Tensor> outs;
    const auto output = [&](int32_t n, int32_t c) {
      outs.push_back(next(c, window.h, window.w, n, rec.elemType, rec.q));
    };
    std::ostringstream text;
    if (kind == kSliceChannels) {
      const int32_t parts = rec.c >= 3 && rng_.chance(35) ? 3 : 2;
      std::vector<int32_t> cuts;
      int32_t left = std::max(rec.c, parts);
      for (int32_t p = 0; p < parts; p++) {
        const int32_t c = p == parts - 1 ? left : rng_.range(1, left - (parts - 1 - p));
        cuts.push_back(c);
        left -= c;
      }
      if (probe) cuts.back() += 2;
      text << "slice(channels ";
      for (size_t p = 0; p < cuts.size(); p++) {
        output(rec.n, cuts[p]);
        text << (p ? "+" : "") << cuts[p];
      }
    } else if (kind == kSliceImages) {
      if (rec.n == 3 && rng_.chance(30)) {
        const int32_t first = rng_.range(1, 2);
        output(first, rec.c);
        output(3 - first, rec.c);
        text << "slice(images " << first << "+" << 3 - first;
      } else {
        const int32_t count = rng_.chance(70) ? rec.n : rng_.range(1, rec.n);
        for (int32_t i = 0; i < count; i++) output(1, rec.c);
        text << "slice(images " << count;
      }
    } else if (kind == kSliceView) {
      // A view of the whole input: the slice's outputs together must fit its input.
      output(rec.n, rec.c);
      text << "slice(view";
    } else {
      std::vector<int32_t> divisors;
      for (int32_t k = 2; k <= 4; k++) {
        if (rec.n == 1 && rec.c % k == 0) divisors.push_back(k);
      }
      const int32_t form = rng_.range(0, 2);
      text << "slice(regroup " << rec.n << "x" << rec.c << ">";
      if (form == 0 && !divisors.empty()) {
        const int32_t k = rng_.pick(divisors);
        output(k, rec.c / k);
      } else if (form <= 1 && rec.n >= 2) {
        output(1, planes);
      } else if (planes == 2) {
        output(rec.n == 1 ? 2 : 1, rec.n == 1 ? 1 : 2);
      } else {
        // One image of some planes, then two images of the rest; now and then the last plane is left out.
        const int32_t r = rng_.range(1, (planes - 1) / 2);
        const int32_t first = planes - 2 * r;
        output(1, first > 1 && rng_.chance(25) ? first - 1 : first);
        output(2, r);
      }
      for (size_t p = 0; p < outs.size(); p++) text << (p ? "+" : "") << outs[p].n << "x" << outs[p].c;
    }
    if (narrow) text << " of record " << rec.n << "x" << rec.c;
    if (smaller) text << " window " << window.h << "x" << window.w;
    text << ")";
    add(sliceLayer(rec, outs), text.str());
    rn_.sliceKinds.push_back(kind);
    rn_.narrowRecords += narrow ? 1 : 0;
    rn_.nestedSlices += isSliceOutput(prod) ? 1 : 0;
    sliceOutputs(rn_.net.layers.back(), prod);
    handOut(prod);
    const size_t go = static_cast<size_t>(rng_.range(0, static_cast<int32_t>(outs.size()) - 1));
    for (size_t i = 0; i < outs.size(); i++) {
      history_.push_back(outs[i]);
      if (i != go || rng_.chance(50)) sink(outs[i]);
    }
    produced(outs[go]);
    if (depth == 0 && !probe && rng_.chance(30)) slice(depth + 1);
    if (depth == 0 && smallerOutputs_) {
      smallerOutputs_ = false;
      if (!isVector(cur_) && edge_.chance(80)) edgeReader(false);
    }
  }

  void crop() {
    const Tensor in = cur_;
    int32_t offW = rng_.range(0, std::min(2, in.w - 1));
    int32_t offH = rng_.range(0, std::min(2, in.h - 1));
    const int32_t w = std::max(1, in.w - offW - rng_.range(0, 2));
    const int32_t h = std::max(1, in.h - offH - rng_.range(0, 2));
    if (probeNow(kProbeCropOffset)) offW = in.w + 1;
    Tensor out = next(in.c, h, w, in.n, in.elemType, in.q);
    Layer l;
    l.type = kCrop;
    l.input(in).output(out);
    l.word(0, in.c).word(3, offW).word(4, offH);
    add(l, "crop(" + std::to_string(h) + "x" + std::to_string(w) + " at " + std::to_string(offH) + "," +
               std::to_string(offW) + ")");
    produced(out);
  }

  void flatten() {
    const Tensor in = cur_;
    Tensor out = next(1, 1, in.c * in.h * in.w, in.n, in.elemType, in.q);
    Layer l;
    l.type = kFlatten;
    l.input(in).output(out);
    add(l, "flatten");
    produced(out);
  }

  void argMax() {
    const Tensor in = cur_;
    Tensor out = next(1, in.h, in.w, in.n, 0, 0);
    Layer l;
    l.type = kArgMax;
    l.input(in).output(out);
    l.word(0, in.c);
    add(l, "argmax(" + std::to_string(in.c) + ")");
    produced(out);
  }

  void innerProduct() {
    if (!isVector(cur_)) flatten();
    const Tensor in = cur_;
    const int32_t outputs = rng_.range(1, 24);
    const bool relu = rng_.chance(40);
    const int32_t outQ = rn_.style == 0 ? in.q : producedQ();
    Tensor out = next(1, 1, outputs, in.n, relu ? 0 : 1, outQ);
    const int32_t nodes = probeNow(kProbeIpNodes) ? in.w + 3 : in.w;
    Layer l;
    l.type = kInnerProduct;
    l.input(in).output(out);
    l.word(9, nodes).word(10, outputs).word(11, weightsQ()).word(12, zeroPoint()).word(13, dynamicScale() ? biasQ() : 1);
    l.word(14, in.q).word(15, outQ).word(17, relu ? 1 : 0);
    add(l, "innerproduct(" + std::to_string(in.w) + ">" + std::to_string(outputs) + (relu ? " relu" : "") + ")");
    coefficients(static_cast<size_t>(nodes) * outputs, nodes, false);
    biases(static_cast<size_t>(outputs), -64, 64, 7 + 8);
    produced(out);
  }

  void softmax() {
    const Tensor in = cur_;
    Tensor out = next(1, 1, in.w, in.n, 0, 8);
    add(softmaxLayer(in, out, in.q, 8), "softmax");
    produced(out);
    sink(out);
  }

  // A 1 x 1 head convolution of P x (4 + K) channels, a channel split into boxes and classes, a flatten of
  // each, and the detection output over one head of priors on the feature map.
  void detectionOutput() {
    const Tensor feat = cur_;
    const int32_t priors = rng_.range(1, 2);
    const int32_t classes = rng_.range(2, 3);
    ConvParams cp;
    cp.inC = feat.c;
    cp.outC = priors * (4 + classes);
    cp.weightsQ = weightsQ();
    cp.zeroWeightValue = zeroPoint();
    cp.biasQ = biasQ();
    cp.inDataQ = feat.q;
    cp.outDataQ = rn_.style == 0 ? feat.q : producedQ();
    Tensor head = next(cp.outC, feat.h, feat.w, feat.n, 1, cp.outDataQ);
    add(convLayer(cp, feat, head), "conv(1x1 c" + std::to_string(cp.outC) + ")");
    coefficients(cp.weightCount(), feat.c, false);
    biases(static_cast<size_t>(cp.outC), -32, 32, 7 + 8);
    Tensor loc = next(4 * priors, feat.h, feat.w, feat.n, 1, head.q);
    Tensor conf = next(classes * priors, feat.h, feat.w, feat.n, 1, head.q);
    add(sliceLayer(head, {loc, conf}), "slice(channels " + std::to_string(4 * priors) + "+" +
                                           std::to_string(classes * priors) + ")");
    rn_.sliceKinds.push_back(kSliceChannels);
    sliceOutputs(rn_.net.layers.back(), head);
    // The head, and now and then the split's outputs, reach the output file (the detection output's own
    // output keeps a place there).
    if (outputs_ + 4 <= kMaxOutputs) {
      handOut(head);
      if (rng_.chance(50)) sink(loc);
      if (rng_.chance(50)) sink(conf);
    }
    // Mostly flattened first, as networks do; else the slice's outputs are read as they lie.
    const bool flat = rng_.chance(70);
    Tensor locIn = loc, confIn = conf;
    if (flat) {
      cur_ = loc;
      flatten();
      locIn = cur_;
      cur_ = conf;
      flatten();
      confIn = cur_;
    }

    PriorHead ph;
    ph.featureW = feat.w;
    ph.featureH = feat.h;
    ph.imageW = ph.imageH = 64;
    ph.stepX = 64.0f / feat.w;
    ph.stepY = 64.0f / feat.h;
    for (int32_t p = 0; p < priors; p++) {
      const float s = static_cast<float>(rng_.range(8, 40));
      ph.boxSizes.emplace_back(s, p == 0 ? s : s * 2.0f);
    }
    const std::vector<float> table = priorTable({ph});
    DetectionParams dp;
    dp.priorFloats = static_cast<int32_t>(table.size());
    dp.numClasses = classes;
    dp.backgroundLabelId = 0;
    dp.codeType = rng_.range(1, 3);
    dp.confThreshold = 0.3f;
    dp.nmsThreshold = 0.45f;
    dp.topK = rng_.range(4, 20);
    dp.keepTopK = rng_.range(2, 10);
    dp.varianceEncoded = rng_.chance(20) ? 1 : 0;
    Tensor out = next(1, 1, 28 * dp.keepTopK, feat.n, 0, 0);
    add(detectionOutputLayer(dp, locIn, confIn, out), "detectionoutput(" + std::to_string(priors) + " priors " +
                                                          std::to_string(classes) + " classes" +
                                                          (flat ? "" : ", unflattened") + ")");
    append(ByteWriter().f32(table).bytes());
    produced(out);
    sink(out);
  }

  void finishDescription() {
    std::ostringstream d;
    d << "seed " << rn_.seed << " index " << rn_.index << ": style " << rn_.style << ", N " << rn_.images
      << ", frames " << rn_.numFrames << ", in " << rn_.net.layers[0].out[0].c << "x" << rn_.net.layers[0].out[0].h
      << "x" << rn_.net.layers[0].out[0].w << (rn_.net.layers[0].out[0].elemType ? " s8" : " u8") << ": ";
    for (size_t i = 0; i < chain_.size(); i++) d << (i ? " > " : "") << chain_[i];
    if (probeApplied_) {
      rn_.probe = probeName(probe_);
      d << " [probe: " << rn_.probe << "]";
    }
    rn_.description = d.str();
    for (const Tensor &t : outputFileTensors(rn_.net)) rn_.outputBytes.push_back(t.validBytes());
  }

  Rng rng_;
  // The draws of smaller windows and records, with their readers, take values of their own, so that the other
  // draws of a network stay as they were without them.
  Rng edge_;
  bool smallerOutputs_ = false;
  RandomNetwork rn_;
  Probe probe_ = kProbeNone;
  int32_t probeStep_ = -1;
  bool probeApplied_ = false;
  int32_t step_ = 0;
  int32_t nextId_ = 0;
  int32_t outputs_ = 0;
  std::set<int32_t> sunk_;                // data ids that a layer of group 2 reads
  std::map<int32_t, int32_t> imagePlanes_;  // slice outputs: their image pitch in channel pitches
  Tensor cur_;
  std::vector<Tensor> history_;
  std::vector<std::string> chain_;
};

bool writeBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool writeText(const std::string &path, const std::string &text) {
  return writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The parameter file of one run; `name` prefixes its output and trace files.
std::string runParams(const RandomNetwork &rn, const std::string &netFile, const std::string &name, bool calibrate) {
  ParamFile p;
  p.set("netBinFile", netFile)
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", name + "_out.bin")
      .set("traceDumpBaseName", name + "_t_")
      .set("numFrames", rn.numFrames)
      .set("layersGroupId", 1)
      .set("runFullNet", 0)
      .set("randInput", 0)
      .set("writeOutput", 1)
      .set("writeQ", 1);
  if (calibrate) p.set("updateNetWithStats", 1).set("outputNetBinFile", "cal_net.bin");
  return p.text();
}

} // namespace

RandomNetwork randomNetwork(uint32_t seed, int32_t index) { return Generator(seed, index).build(); }

std::vector<Tensor> outputFileTensors(const Network &net) {
  std::vector<Tensor> tensors;
  for (const Layer &l : net.layers) {
    if (l.groupId != 1) continue;
    for (const Tensor &t : l.out) {
      bool read = false;
      for (const Layer &r : net.layers) {
        if (r.groupId == 1 || r.type == kData) continue;
        for (const Tensor &i : r.in) read = read || i.dataId == t.dataId;
      }
      if (read) tensors.push_back(t);
    }
  }
  return tensors;
}

bool writeRandomNetwork(const std::string &folder, const RandomNetwork &rn) {
  const std::string f = folder + "/";
  const std::string runNet = rn.calibrate ? "cal_net.bin" : "net.bin";
  bool ok = writeBytes(f + "net.bin", rn.net.image()) && writeBytes(f + "w.bin", rn.weights) &&
            writeBytes(f + "in.bin", rn.frames) && writeText(f + "bench.txt", runParams(rn, runNet, "bench", false)) &&
            writeText(f + "list_bench.txt", configList({"bench.txt"})) &&
            writeText(f + "ref.txt", runParams(rn, runNet, "ref", false)) &&
            writeText(f + "list_ref.txt", configList({"ref.txt"})) && writeText(f + "desc.txt", rn.description + "\n");
  if (rn.calibrate) {
    ok = ok && writeText(f + "calibrate.txt", runParams(rn, "net.bin", "calib", true)) &&
         writeText(f + "list_calibrate.txt", configList({"calibrate.txt"}));
  }
  return ok;
}

const char *randomLayerName(int32_t type) {
  switch (type) {
    case kConvolution: return "conv";
    case kPooling: return "pool";
    case kEltWise: return "eltwise";
    case kInnerProduct: return "innerproduct";
    case kSoftMax: return "softmax";
    case kBatchNorm: return "batchnorm";
    case kDeconv2D: return "deconv";
    case kConcat: return "concat";
    case kSlice: return "slice";
    case kCrop: return "crop";
    case kFlatten: return "flatten";
    case kArgMax: return "argmax";
    case kDetectionOutput: return "detectionoutput";
    default: return "other";
  }
}

const char *randomSliceName(int32_t kind) {
  switch (kind) {
    case kSliceChannels: return "channels";
    case kSliceImages: return "images";
    case kSliceView: return "view";
    case kSliceRegroup: return "regroup";
    default: return "?";
  }
}

} // namespace zarn_ts
