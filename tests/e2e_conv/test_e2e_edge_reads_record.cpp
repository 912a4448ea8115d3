// End-to-end: layers whose input record is smaller in height or width than the planes of the buffer they read.
// A slice output keeps its input's pitches (a 3 x 3 output of a 4 x 4 input is the top-left 3 x 3 of each
// plane), and a record naming 3 x 3 of a 4 x 4 producer reads the same window: right of and below that window
// lie the producer's own values, not border zeros. A layer whose padding or last window reaches there is
// refused by algInit in both programs (status 2, a line naming the layer and only the sides its reads pass:
// an unpadded convolution with a stride offset reads one column right and one line below); a layer whose
// reads stay inside the window or reach only zeros (a slice output handed to group 2 is read from the caller's
// copy of its own planes) runs, and its output equals the same layer's on a data layer holding the window's
// bytes, and a plain model of the layer where the test has one. Producers: the data layer (the caller's
// buffer) and a 1 x 1 copy convolution of group 1 (the library's arena); one or two images; slices of one
// output, channel splits, splits into images and views.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "zarn_e2e_edge_reads.h"
#include "zarn_testsupport.h"
#include "zarn_ts_conv_rows.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e_edge;

constexpr int kProducerId = 1, kReadId = 10, kReaderOutId = 20, kSplitId = 30;

enum Reader {
  kConvPad,     // 3 x 3 convolution, padding 1, two output channels
  kDepthwise,   // 3 x 3 depthwise convolution, padding 1
  kMaxPool3,    // 3 x 3 maximum pooling, stride 1, padding 1
  kAvgPool3,    // 3 x 3 average pooling, stride 1, padding 1
  kMaxPool2,    // 2 x 2 maximum pooling, stride 2
  kAvgPool2,    // 2 x 2 average pooling, stride 2
  kConv1x1,     // 1 x 1 convolution, two output channels
  kConv3Pad0,   // 3 x 3 convolution, no padding
  kDeconv,      // depthwise 4 x 4 deconvolution, stride 2, padding 1
  kGlobalMax,   // global maximum pooling
  kCropSides,   // crop of one line and one column off each side
  kConvS2Off,   // 3 x 3 convolution, stride 2, no padding, starting one column and one line later
  kConv2x3S2,   // 2 x 3 (W x H) convolution, stride 2, padding 0 across and 1 down
};

enum Source {
  kSliceOne,     // a slice with one output of the producer's N and C
  kChannels,     // a channel split into two outputs of one channel; the reader reads the second
  kImages,       // a split into two outputs of one image; the reader reads the second
  kView,         // one image of two channels viewed as two images of one channel
  kRecord,       // no slice: the reader's own input record names the smaller planes
};

struct RecordRow {
  const char *name;
  Reader reader;
  Source source;
  int n, c, ph, pw; // the producer's tensor
  int rh, rw;       // the planes the reader reads (its record's H x W)
  bool afterConv;   // the producer is a copy convolution of group 1, else the data layer
  bool handedOut;   // the slice output the reader reads is also read by group 2
  bool refused;
};

std::ostream &operator<<(std::ostream &os, const RecordRow &r) { return os << r.name; }

// The reader's input as taken from the producer: images x channels of rh x rw planes.
struct Taken {
  int n, c;
};

Taken takenOf(const RecordRow &r) {
  switch (r.source) {
  case kChannels: return Taken{r.n, 1};
  case kImages: return Taken{1, r.c};
  case kView: return Taken{r.c, 1};
  default: return Taken{r.n, r.c};
  }
}

// The window the reader reads, image, channel, line and column order, from the producer's values.
std::vector<uint8_t> windowOf(const RecordRow &r, const std::vector<uint8_t> &x) {
  std::vector<uint8_t> out;
  auto plane = [&](int n, int c) {
    for (int y = 0; y < r.rh; y++) {
      for (int col = 0; col < r.rw; col++) {
        out.push_back(x[((static_cast<size_t>(n) * r.c + c) * r.ph + y) * r.pw + col]);
      }
    }
  };
  for (int n = 0; n < r.n; n++) {
    for (int c = 0; c < r.c; c++) {
      const bool picked = r.source == kChannels ? c == 1 : (r.source == kImages ? n == 1 : true);
      if (picked) plane(n, c);
    }
  }
  return out;
}

bool isConv(Reader k) {
  return k == kConvPad || k == kDepthwise || k == kConv1x1 || k == kConv3Pad0 || k == kConvS2Off || k == kConv2x3S2;
}
bool isPool(Reader k) { return k == kMaxPool3 || k == kAvgPool3 || k == kMaxPool2 || k == kAvgPool2 || k == kGlobalMax; }

ConvGeometry geometryOf(Reader k, const Tensor &in) {
  ConvGeometry g;
  g.inC = in.c;
  g.inH = in.h;
  g.inW = in.w;
  g.outC = k == kDepthwise ? in.c : 2;
  g.groups = k == kDepthwise ? in.c : 1;
  g.kW = g.kH = k == kConv1x1 ? 1 : 3;
  g.padW = g.padH = (k == kConvPad || k == kDepthwise) ? 1 : 0;
  if (k == kConvS2Off || k == kConv2x3S2) {
    g.sW = g.sH = 2;
    g.strideOffset = k == kConvS2Off ? 1 : 0;
    g.kW = k == kConvS2Off ? 3 : 2;
    g.padH = k == kConvS2Off ? 0 : 1;
  }
  return g;
}

// The reader of `in` (data id kReadId or the producer's), writing kReaderOutId; its weights appended.
Tensor addReader(Network &net, std::vector<uint8_t> *weights, Reader k, const Tensor &in) {
  const int n = in.n;
  if (isConv(k)) {
    const ConvGeometry g = geometryOf(k, in);
    const Tensor out =
        tensor(kReaderOutId, g.outC, convOut(in.h, g.padH, g.kH, 1, g.sH), convOut(in.w, g.padW, g.kW, 1, g.sW))
            .type(0).setQ(kOutQ).images(n);
    ConvParams cp = convParamsOfRow(g);
    cp.weightsQ = kWeightsQ;
    cp.inDataQ = kInQ;
    cp.outDataQ = kOutQ;
    std::vector<int32_t> stored;
    for (int8_t v : patternS8(static_cast<size_t>(g.kW) * g.kH * g.inC / g.groups * g.outC, 0x3du + k, -9, 9)) {
      stored.push_back(v);
    }
    const std::vector<uint8_t> file = convWeightsFile(stored, patternS16(static_cast<size_t>(g.outC), 0x3eu, -300, 300), 1);
    weights->insert(weights->end(), file.begin(), file.end());
    Layer &conv = net.add(convLayer(cp, in, out));
    conv.weightsElemBits = 8;
    conv.strideOffsetFlag = g.strideOffset;
    return out;
  }
  if (k == kDeconv) {
    ConvParams cp;
    cp.inC = cp.outC = cp.groups = in.c;
    cp.kW = cp.kH = 4;
    cp.strideW = cp.strideH = 2;
    cp.padW = cp.padH = 1;
    cp.enableBias = 1;
    cp.weightsQ = kWeightsQ;
    cp.inDataQ = kInQ;
    cp.outDataQ = kOutQ;
    const Tensor out = tensor(kReaderOutId, in.c, 2 * in.h, 2 * in.w).type(0).setQ(kOutQ).images(n);
    std::vector<int32_t> stored;
    for (int8_t v : patternS8(static_cast<size_t>(16) * in.c, 0x4fu, -9, 9)) stored.push_back(v);
    const std::vector<uint8_t> file = convWeightsFile(stored, patternS16(static_cast<size_t>(in.c), 0x50u, -300, 300), 1);
    weights->insert(weights->end(), file.begin(), file.end());
    net.add(deconvLayer(cp, in, out)).weightsElemBits = 8;
    return out;
  }
  if (k == kCropSides) {
    const Tensor out = tensor(kReaderOutId, in.c, in.h - 2, in.w - 2).type(0).setQ(kInQ).images(n);
    Layer l;
    l.type = kCrop;
    l.word(0, in.c).word(3, 1).word(4, 1);
    net.add(l.input(in).output(out));
    return out;
  }
  Layer pool;
  pool.type = kPooling;
  Tensor out;
  if (k == kGlobalMax) {
    out = tensor(kReaderOutId, 1, 1, in.c).type(0).setQ(kInQ).images(n);
    pool.word(0, in.c).word(1, 0).word(2, 0).word(3, 0).word(4, 1).word(5, 1);
  } else {
    const bool three = k == kMaxPool3 || k == kAvgPool3;
    const int s = three ? 1 : 2, kk = three ? 3 : 2, pad = three ? 1 : 0;
    out = tensor(kReaderOutId, in.c, (in.h + s - 1) / s, (in.w + s - 1) / s).type(0).setQ(kInQ).images(n);
    pool.word(0, in.c).word(1, (k == kAvgPool3 || k == kAvgPool2) ? 1 : 0).word(2, kk).word(3, kk);
    pool.word(4, s).word(5, s).word(6, pad).word(7, pad);
  }
  pool.word(8, kInQ).word(9, kInQ);
  net.add(pool.input(in).output(out));
  return out;
}

// A plain model of the reader's output bytes where the test has one (empty otherwise): every position past
// the window's edges counts as 0.
std::vector<uint8_t> plainReader(Reader k, const Tensor &in, const std::vector<uint8_t> &x) {
  std::vector<uint8_t> want;
  const int planes = in.n * in.c;
  auto at = [&](int p, int y, int col) -> int {
    if (y < 0 || y >= in.h || col < 0 || col >= in.w) return 0;
    return x[(static_cast<size_t>(p) * in.h + y) * in.w + col];
  };
  if (isConv(k)) {
    const ConvGeometry g = geometryOf(k, in);
    std::vector<int32_t> stored;
    for (int8_t v : patternS8(static_cast<size_t>(g.kW) * g.kH * g.inC / g.groups * g.outC, 0x3du + k, -9, 9)) {
      stored.push_back(v);
    }
    const std::vector<int16_t> bias = patternS16(static_cast<size_t>(g.outC), 0x3eu, -300, 300);
    const int shift = kWeightsQ + kInQ - kOutQ;
    for (int n = 0; n < in.n; n++) {
      for (int64_t s : plainConvSums(g, n, x, stored, [&](int o) { return int64_t{bias[o]}; }, 0)) {
        const int64_t v = (s + (int64_t{1} << (shift - 1))) >> shift;
        want.push_back(static_cast<uint8_t>(std::min<int64_t>(255, std::max<int64_t>(0, v))));
      }
    }
    return want;
  }
  if (k == kMaxPool3 || k == kMaxPool2) {
    const int kk = k == kMaxPool3 ? 3 : 2, s = k == kMaxPool3 ? 1 : 2, pad = k == kMaxPool3 ? 1 : 0;
    for (int p = 0; p < planes; p++) {
      for (int y = 0; y < (in.h + s - 1) / s; y++) {
        for (int col = 0; col < (in.w + s - 1) / s; col++) {
          int m = 0;
          for (int dy = 0; dy < kk; dy++) {
            for (int dx = 0; dx < kk; dx++) m = std::max(m, at(p, y * s + dy - pad, col * s + dx - pad));
          }
          want.push_back(static_cast<uint8_t>(m));
        }
      }
    }
    return want;
  }
  if (k == kGlobalMax) {
    for (int n = 0; n < in.n; n++) {
      for (int c = 0; c < in.c; c++) {
        int m = 0;
        for (int y = 0; y < in.h; y++) {
          for (int col = 0; col < in.w; col++) m = std::max(m, at(n * in.c + c, y, col));
        }
        want.push_back(static_cast<uint8_t>(m));
      }
    }
    return want;
  }
  if (k == kCropSides) {
    for (int p = 0; p < planes; p++) {
      for (int y = 1; y < in.h - 1; y++) {
        for (int col = 1; col < in.w - 1; col++) want.push_back(static_cast<uint8_t>(at(p, y, col)));
      }
    }
  }
  return want;
}

struct Built {
  Network net;
  std::vector<uint8_t> weights;
  Tensor read;           // the reader's input record
  Tensor out;            // the reader's output
  int readerLayer = 0;   // the reader's index
  int holderLayer = 0;   // the layer whose planes fill the buffer the reader reads
};

// The row's network: data layer, the copy convolution (afterConv), the slice (or none), the reader, and every
// image of the reader's output handed to group 2 on its own.
Built buildRow(const RecordRow &r) {
  Built b;
  b.net.quantStyle = 0;
  const Tensor data = tensor(0, r.c, r.ph, r.pw).type(0).setQ(kInQ).images(r.n);
  b.net.add(dataLayer(data));
  Tensor producer = data;
  if (r.afterConv) {
    producer = tensor(kProducerId, r.c, r.ph, r.pw).type(0).setQ(kInQ).images(r.n);
    b.net.add(identityConv(data, producer, &b.weights));
    b.holderLayer = 1;
  }
  const Taken t = takenOf(r);
  auto part = [&](int id, int n, int c) { return tensor(id, c, r.rh, r.rw).type(0).setQ(kInQ).images(n); };
  if (r.source == kRecord) {
    b.read = producer;
    b.read.h = r.rh;
    b.read.w = r.rw;
  } else {
    std::vector<Tensor> outs;
    if (r.source == kChannels) outs = {part(kReadId + 1, r.n, 1), part(kReadId, r.n, 1)};
    if (r.source == kImages) outs = {part(kReadId + 1, 1, r.c), part(kReadId, 1, r.c)};
    if (r.source == kSliceOne || r.source == kView) outs = {part(kReadId, t.n, t.c)};
    b.net.add(sliceLayer(producer, outs));
    b.read = part(kReadId, t.n, t.c);
    if (r.handedOut) {
      b.net.add(softmaxLayer(b.read, tensor(kReadId + 50, t.c, r.rh, r.rw)).group(2));
    }
  }
  b.readerLayer = static_cast<int>(b.net.layers.size());
  b.out = addReader(b.net, &b.weights, r.reader, b.read);
  addImageSplit(b.net, b.out, kSplitId);
  return b;
}

// The same reader on a data layer holding the window's bytes.
Built buildBaseline(const RecordRow &r) {
  Built b;
  b.net.quantStyle = 0;
  const Taken t = takenOf(r);
  b.read = tensor(kReadId, t.c, r.rh, r.rw).type(0).setQ(kInQ).images(t.n);
  b.net.add(dataLayer(b.read));
  b.readerLayer = 1;
  b.out = addReader(b.net, &b.weights, r.reader, b.read);
  addImageSplit(b.net, b.out, kSplitId);
  return b;
}

// How far the reader's reads reach past each edge of its input (columns left and right, lines above and below),
// from its window's geometry: the first tap's start before the edge and the last window's end past it.
struct Reach {
  int left, right, top, bottom;
};

Reach reachOf(Reader k, int rh, int rw) {
  if (k == kMaxPool2 || k == kAvgPool2) return Reach{0, rw % 2, 0, rh % 2};
  if (!isConv(k)) return Reach{1, 1, 1, 1};
  const ConvGeometry g = geometryOf(k, tensor(0, 1, rh, rw));
  const int firstCol = -g.padW + (g.strideOffset ? g.sW - 1 : 0), firstLine = -g.padH + (g.strideOffset ? g.sH - 1 : 0);
  const int lastCol = firstCol + (convOut(rw, g.padW, g.kW, 1, g.sW) - 1) * g.sW + g.kW - 1;
  const int lastLine = firstLine + (convOut(rh, g.padH, g.kH, 1, g.sH) - 1) * g.sH + g.kH - 1;
  return Reach{-firstCol, lastCol - (rw - 1), -firstLine, lastLine - (rh - 1)};
}

// The line algInit prints for a refused row.
std::string refusalLine(const RecordRow &r, const Built &b) {
  const bool pool = isPool(r.reader);
  const Reach reach = reachOf(r.reader, r.rh, r.rw);
  const bool toRight = reach.right > 0 && r.rw < r.pw, toBelow = reach.bottom > 0 && r.rh < r.ph;
  char line[512];
  std::snprintf(line, sizeof(line),
                "ZARN algInit: %s layer %d: %s (%s) reads %s its input's %d x %d (H x W), where the buffer it reads "
                "holds values of the %d x %d that layer %d writes (input 0, data id %d)\n",
                pool ? "pooling" : "convolution", b.readerLayer, pool ? "window" : "padding",
                sidesReadPast(reach.left, reach.right, reach.top, reach.bottom).c_str(),
                toRight ? (toBelow ? "right of and below" : "right of") : "below", r.rh, r.rw, r.ph, r.pw,
                b.holderLayer, b.read.dataId);
  return line;
}

const char *verdictOf(Reader k) {
  if (isConv(k)) return "ZARN_ConvolutionLayer, PASSED ";
  if (k == kDeconv) return "PASSED";
  if (k == kCropSides) return "PASSED";
  return "ZARN_PoolingLayer,     PASSED ";
}

class SmallerRecord : public ::testing::TestWithParam<RecordRow> {};

TEST_P(SmallerRecord, RefusedWhereTheReadsMeetTheProducersValuesElseRight) {
  const RecordRow &r = GetParam();
  std::vector<uint8_t> frame = patternU8(static_cast<size_t>(r.n) * r.c * r.ph * r.pw, 0x7a1u + r.n * 7 + r.c, 1, 255);
  if (r.n == 1 && r.c == 1) {
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i + 1); // 1, 2, 3, ...
  }
  const Built b = buildRow(r);
  const std::vector<uint8_t> window = windowOf(r, frame);
  const Built base = buildBaseline(r);
  const std::vector<uint8_t> model = plainReader(r.reader, base.read, window);
  // The output file: the handed-out slice output first (every image of it), then image 0, 1, ... of the
  // reader's output.
  const size_t handedBytes = r.handedOut ? window.size() : 0;

  for (const char *program : {orvelBenchPath(), orvelBenchRefPath()}) {
    ASSERT_NE(std::string(program), "") << "a program is not built";
    BenchDir dir;
    const RunResult run = runConvFiles(dir, b.net.image(), b.weights, frame, program);
    ASSERT_EQ(run.signal, 0) << r << " " << program << "\n" << run.out << run.err;
    std::ostringstream where;
    where << r << " " << program;
    if (r.refused) {
      expectEdgeReadRefusal(dir, run, refusalLine(r, b), where.str());
      continue;
    }
    expectRanThrough(run, program, verdictOf(r.reader), where.str());
    bool ok = false;
    const std::vector<uint8_t> got = dir.readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << r << " " << program << ": no output file\n" << run.out;

    // The same layer on a data layer holding the window's bytes.
    BenchDir baseDir;
    const RunResult baseRun = runConvFiles(baseDir, base.net.image(), base.weights, window, program);
    ASSERT_EQ(baseRun.exitCode, 0) << r << " " << program << ": the data-layer run\n" << baseRun.out;
    const std::vector<uint8_t> want = baseDir.readFile("out.bin", &ok);
    ASSERT_TRUE(ok) << r << " " << program << ": no output file of the data-layer run\n" << baseRun.out;
    if (!model.empty()) {
      EXPECT_EQ(firstTensorDifference(want, model, b.out.c, b.out.h, b.out.w), "")
          << r << " " << program << ": the data-layer run against the plain model";
    }
    ASSERT_EQ(got.size(), handedBytes + want.size()) << r << " " << program << "\n" << run.out;
    if (r.handedOut) {
      const std::vector<uint8_t> handed(got.begin(), got.begin() + static_cast<ptrdiff_t>(handedBytes));
      EXPECT_EQ(firstTensorDifference(handed, window, b.read.c, r.rh, r.rw), "")
          << r << " " << program << ": the handed-out slice output";
    }
    const std::vector<uint8_t> read(got.begin() + static_cast<ptrdiff_t>(handedBytes), got.end());
    EXPECT_EQ(firstTensorDifference(read, want, b.out.c, b.out.h, b.out.w), "")
        << r << " " << program << ": against the same layer on a data layer";
  }
}

// name, reader, source, N, C, H, W (producer), H, W (read), afterConv, handedOut, refused.
const RecordRow kRows[] = {
    // The report's network: 1 .. 16 in a 4 x 4 plane, its top-left 3 x 3 pooled 3 x 3 with padding 1.
    {"max pool 3 slice of data", kMaxPool3, kSliceOne, 1, 1, 4, 4, 3, 3, false, false, true},
    {"max pool 3 slice of data handed out", kMaxPool3, kSliceOne, 1, 1, 4, 4, 3, 3, false, true, false},
    {"max pool 3 slice of conv", kMaxPool3, kSliceOne, 1, 1, 4, 4, 3, 3, true, false, true},
    {"max pool 3 slice of conv handed out", kMaxPool3, kSliceOne, 1, 1, 4, 4, 3, 3, true, true, false},
    {"max pool 3 record of data", kMaxPool3, kRecord, 1, 1, 4, 4, 3, 3, false, false, true},
    {"max pool 3 record of conv", kMaxPool3, kRecord, 1, 1, 4, 4, 3, 3, true, false, true},
    // Every padded reader, after either producer, of one and two images, through every kind of slice.
    {"conv pad slice of data N2", kConvPad, kSliceOne, 2, 2, 5, 6, 4, 5, false, false, true},
    {"conv pad slice of conv N2", kConvPad, kSliceOne, 2, 2, 5, 6, 4, 5, true, false, true},
    {"conv pad slice of conv N2 handed out", kConvPad, kSliceOne, 2, 2, 5, 6, 4, 5, true, true, false},
    {"conv pad channel split of conv", kConvPad, kChannels, 1, 2, 5, 6, 5, 4, true, false, true},
    {"conv pad channel split of data N2", kConvPad, kChannels, 2, 2, 5, 6, 4, 6, false, false, true},
    {"conv pad record of conv N2", kConvPad, kRecord, 2, 2, 5, 6, 4, 6, true, false, true},
    {"depthwise channel split of conv N2", kDepthwise, kChannels, 2, 2, 5, 6, 4, 5, true, false, true},
    {"depthwise channel split of conv N2 handed out", kDepthwise, kChannels, 2, 2, 5, 6, 4, 5, true, true, false},
    {"depthwise image split of data", kDepthwise, kImages, 2, 2, 5, 6, 4, 5, false, false, true},
    {"depthwise image split of conv", kDepthwise, kImages, 2, 2, 5, 6, 4, 5, true, false, true},
    {"depthwise image split of conv handed out", kDepthwise, kImages, 2, 2, 5, 6, 4, 5, true, true, false},
    {"depthwise view of conv", kDepthwise, kView, 1, 2, 5, 6, 5, 5, true, false, true},
    {"depthwise record of data", kDepthwise, kRecord, 1, 2, 5, 6, 5, 5, false, false, true},
    {"avg pool 3 slice of conv", kAvgPool3, kSliceOne, 1, 2, 5, 6, 4, 5, true, false, true},
    {"avg pool 3 slice of data N2", kAvgPool3, kSliceOne, 2, 1, 5, 6, 4, 5, false, false, true},
    {"avg pool 3 slice of conv handed out", kAvgPool3, kSliceOne, 1, 2, 5, 6, 4, 5, true, true, false},
    {"avg pool 3 view of data", kAvgPool3, kView, 1, 2, 5, 6, 4, 5, false, false, true},
    {"avg pool 3 record of conv N2", kAvgPool3, kRecord, 2, 2, 5, 6, 5, 4, true, false, true},
    {"max pool 3 image split of conv", kMaxPool3, kImages, 2, 1, 5, 6, 4, 5, true, false, true},
    {"max pool 3 view of conv handed out", kMaxPool3, kView, 1, 2, 5, 6, 4, 5, true, true, false},
    {"max pool 2 over 3 x 3 slice of data", kMaxPool2, kSliceOne, 1, 1, 4, 4, 3, 3, false, false, true},
    {"max pool 2 over 3 x 3 channel split of conv N2", kMaxPool2, kChannels, 2, 2, 4, 4, 3, 3, true, false, true},
    {"avg pool 2 over 3 x 4 record of conv", kAvgPool2, kRecord, 1, 2, 4, 4, 3, 4, true, false, true},
    {"avg pool 2 over 4 x 3 image split of data", kAvgPool2, kImages, 2, 2, 4, 4, 4, 3, false, false, true},
    {"max pool 2 over 3 x 3 slice of conv handed out", kMaxPool2, kSliceOne, 1, 1, 4, 4, 3, 3, true, true, false},
    // Readers whose reads stay inside the window or reach only zeros: they run.
    {"max pool 2 over 4 x 4 slice of conv", kMaxPool2, kSliceOne, 1, 1, 5, 5, 4, 4, true, false, false},
    {"avg pool 2 over 4 x 4 record of data N2", kAvgPool2, kRecord, 2, 2, 5, 5, 4, 4, false, false, false},
    {"max pool 2 over 4 x 2 channel split of conv N2", kMaxPool2, kChannels, 2, 2, 5, 6, 4, 2, true, false, false},
    {"conv 1x1 slice of conv N2", kConv1x1, kSliceOne, 2, 2, 5, 6, 4, 5, true, false, false},
    {"conv 1x1 record of data", kConv1x1, kRecord, 1, 2, 5, 6, 3, 3, false, false, false},
    {"conv 3x3 pad 0 slice of conv", kConv3Pad0, kSliceOne, 1, 2, 5, 6, 4, 5, true, false, false},
    {"conv 3x3 pad 0 view of data", kConv3Pad0, kView, 1, 2, 5, 6, 4, 5, false, false, false},
    {"conv 3x3 pad 0 record of conv N2", kConv3Pad0, kRecord, 2, 2, 5, 6, 3, 4, true, false, false},
    {"deconv slice of conv", kDeconv, kSliceOne, 1, 2, 5, 6, 4, 5, true, false, false},
    {"deconv image split of data", kDeconv, kImages, 2, 1, 5, 6, 3, 4, false, false, false},
    {"deconv record of conv", kDeconv, kRecord, 1, 1, 4, 4, 3, 3, true, false, false},
    {"global max slice of conv N2", kGlobalMax, kSliceOne, 2, 2, 5, 6, 4, 5, true, false, false},
    {"global max record of data", kGlobalMax, kRecord, 1, 2, 5, 6, 3, 3, false, false, false},
    {"crop channel split of conv", kCropSides, kChannels, 1, 2, 5, 6, 4, 5, true, false, false},
    {"crop record of data N2", kCropSides, kRecord, 2, 1, 5, 6, 4, 4, false, false, false},
    // A window of the producer's own height and width: nothing changes.
    {"max pool 3 full slice of conv", kMaxPool3, kSliceOne, 1, 1, 4, 4, 4, 4, true, false, false},
    {"conv pad full channel split of data N2", kConvPad, kChannels, 2, 2, 5, 6, 5, 6, false, false, false},
    // Unpadded, yet reading past the window: a stride offset's last window ends at column and line 5 of a 5 x 5
    // window of a 6 x 6 producer (reaching -1 left and above, which the line leaves out); a 2 x 3 kernel of
    // stride 2 reads one line below and stops a column short of the right edge (-1 right).
    {"conv stride 2 offset over 5 x 5 slice of conv", kConvS2Off, kSliceOne, 1, 1, 6, 6, 5, 5, true, false, true},
    {"conv stride 2 offset over 5 x 5 record of data", kConvS2Off, kRecord, 1, 2, 6, 6, 5, 5, false, false, true},
    {"conv stride 2 offset over 5 x 5 slice of conv handed out", kConvS2Off, kSliceOne, 1, 1, 6, 6, 5, 5, true, true,
     false},
    {"conv 2x3 stride 2 over 5 x 5 channel split of conv", kConv2x3S2, kChannels, 1, 2, 6, 6, 5, 5, true, false, true},
    {"conv 2x3 stride 2 over 6 x 5 record of conv", kConv2x3S2, kRecord, 1, 1, 6, 6, 6, 5, true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Rows, SmallerRecord, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return rowTestName(info.param); });

} // namespace
