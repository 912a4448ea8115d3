// Algorithm interface: number of memory records, their sizing (algAlloc), the instance object (algInit),
// activation, deactivation and release, and the lookups the layers share.
#include "zarn_alg.h"

#include <cstdio>
#include <cstring>

#include "xfer.h"
#include "zarn_bufplan.h"
#include "zarn_exec.h"
#include "zarn_planes.h"
#include "zarn_printf.h"

namespace {

int32_t groupLayerCount(const sZARN_CreateParams_t *cp) {
  const sZARN_Network_t *net = &cp->network;
  int32_t count = 0;
  for (int32_t i = 0; i < net->numLayers && i < ZARN_MAX_LAYERS; i++) {
    if (net->layers[i].layersGroupId == cp->runGroupId) {
      count++;
    }
  }
  return count;
}

// The largest dimension a layer of this type takes (its entry's, or the default).
int32_t maxDimOf(int32_t layerType) {
  const zarnLayerTypeEntry_t *entry = ZARN_getLayerTypeEntry(layerType);
  return (entry != nullptr && entry->maxDim > 0) ? entry->maxDim : ZARN_MAX_DIM_DEFAULT;
}

bool validDims(const sZARN_DataParams_t *d, int32_t maxDim) {
  for (int32_t k = 0; k < 4; k++) {
    if (d->dim[k] < 0 || d->dim[k] > maxDim) {
      return false;
    }
  }
  return true;
}

int32_t validateDataParams(int32_t layerIdx, const char *side, int32_t k, const sZARN_DataParams_t *d,
                           int32_t maxDim) {
  if (d->dataId < 0 || d->dataId >= ZARN_MAX_DATA_IDS) {
    ZARN_printf("ZARN: layer %d, %s %d: data id %d is outside 0 to 255\n", layerIdx, side, k, d->dataId);
    return ZARN_STATUS_LAYER_SHAPE;
  }
  if (!validDims(d, maxDim)) {
    ZARN_printf("ZARN: layer %d, %s %d: dimensions %d x %d x %d x %d are outside 0 to %d\n", layerIdx, side, k,
                d->dim[ZARN_DIM_N], d->dim[ZARN_DIM_C], d->dim[ZARN_DIM_H], d->dim[ZARN_DIM_W], maxDim);
    return ZARN_STATUS_LAYER_SHAPE;
  }
  return 0;
}

int32_t roundDown128(int64_t value) {
  if (value <= 0) {
    return 0;
  }
  return static_cast<int32_t>(value / 128 * 128);
}

int32_t nonNegative(int64_t value) { return value < 0 ? 0 : static_cast<int32_t>(value); }

void setRecord(sZARN_MemRec_t *rec, int32_t size, int32_t space, int32_t attrs) {
  rec->size = size;
  rec->alignment = ZARN_MEM_REC_ALIGN;
  rec->space = space;
  rec->attrs = attrs;
}

void copyObject(zarnAlgObj_t *dst, const zarnAlgObj_t *src, int32_t size) {
  XFER_memcpy2D(dst, src, static_cast<uint16_t>(size), 1, 0, 0);
}

// Outputs a layer owns a buffer for: its declared outputs, and output 0 of a layer of the running group even
// when it declares none (that one is sized and placed all the same).
int32_t writtenOutputs(const sZARN_Layer_t *layer, bool inRunGroup) {
  const int32_t n = layer->numOutBufs < 0 ? 0 : (layer->numOutBufs > ZARN_MAX_OUT_BUFS ? ZARN_MAX_OUT_BUFS : layer->numOutBufs);
  return (inRunGroup && n == 0) ? 1 : n;
}

// A data id written by a layer of the running group must be written by no other output of the network: the
// buffer placed for one writer would otherwise receive the other's tensor, of another size, and readers would
// take the shape of whichever writer comes first.
int32_t checkUniqueWriters(const sZARN_CreateParams_t *createParams) {
  const sZARN_Network_t *net = &createParams->network;
  int32_t writers[ZARN_MAX_DATA_IDS] = {};
  for (int32_t j = 0; j < net->numLayers; j++) {
    const sZARN_Layer_t *layer = &net->layers[j];
    const int32_t numOut = writtenOutputs(layer, layer->layersGroupId == createParams->runGroupId);
    for (int32_t n = 0; n < numOut; n++) {
      const int32_t id = layer->outData[n].dataId;
      if (id >= 0 && id < ZARN_MAX_DATA_IDS) {
        writers[id]++;
      }
    }
  }
  for (int32_t i = 0; i < net->numLayers; i++) {
    const sZARN_Layer_t *layer = &net->layers[i];
    if (layer->layersGroupId != createParams->runGroupId) {
      continue;
    }
    const int32_t numOut = writtenOutputs(layer, true);
    for (int32_t m = 0; m < numOut; m++) {
      const int32_t id = layer->outData[m].dataId;
      if (writers[id] < 2) {
        continue;
      }
      // Name the other writer.
      for (int32_t j = 0; j < net->numLayers; j++) {
        const sZARN_Layer_t *other = &net->layers[j];
        const int32_t otherOut = writtenOutputs(other, other->layersGroupId == createParams->runGroupId);
        for (int32_t n = 0; n < otherOut; n++) {
          if ((j != i || n != m) && other->outData[n].dataId == id) {
            ZARN_printf("ZARN: layer %d, output %d: data id %d is also written by layer %d, output %d\n", i, m, id, j,
                        n);
            return ZARN_STATUS_LAYER_SHAPE;
          }
        }
      }
    }
  }
  return 0;
}

} // namespace

// The first layer with an output carrying the id, and that output's index in *output; -1 when none.
int32_t ZARN_findWriter(const sZARN_Network_t *net, int32_t dataId, int32_t *output) {
  if (net->numLayers < 1 || net->numLayers > 255) {
    return -1;
  }
  for (int32_t i = 0; i < net->numLayers; i++) {
    const sZARN_Layer_t *layer = &net->layers[i];
    const int32_t numOut = layer->numOutBufs < 0 ? 0 : (layer->numOutBufs > 16 ? 16 : layer->numOutBufs);
    for (int32_t m = 0; m < numOut; m++) {
      if (layer->outData[m].dataId == dataId) {
        *output = m;
        return i;
      }
    }
  }
  return -1;
}

int32_t ZARN_validateNetwork(const sZARN_CreateParams_t *createParams) {
  const sZARN_Network_t *net = &createParams->network;
  if (net->numLayers < 1 || net->numLayers > 255) {
    ZARN_printf("ZARN: numLayers %d is outside 1 to 255\n", net->numLayers);
    return ZARN_STATUS_NETWORK;
  }
  if (net->dataElemSize < 1 || net->dataElemSize > 4) {
    ZARN_printf("ZARN: dataElemSize %d is outside 1 to 4\n", net->dataElemSize);
    return ZARN_STATUS_NETWORK;
  }
  for (int32_t i = 0; i < net->numLayers; i++) {
    const sZARN_Layer_t *layer = &net->layers[i];
    if (layer->layersGroupId != createParams->runGroupId) {
      continue;
    }
    if (layer->numInBufs < 0 || layer->numInBufs > ZARN_MAX_IN_BUFS || layer->numOutBufs < 0 ||
        layer->numOutBufs > ZARN_MAX_OUT_BUFS) {
      ZARN_printf("ZARN: layer %d has %d inputs and %d outputs, outside 0 to 16\n", i, layer->numInBufs,
                  layer->numOutBufs);
      return ZARN_STATUS_LAYER_SHAPE;
    }
    const int32_t maxDim = maxDimOf(layer->layerType);
    for (int32_t k = 0; k < layer->numInBufs; k++) {
      const int32_t status = validateDataParams(i, "input", k, &layer->inData[k], maxDim);
      if (status != 0) {
        return status;
      }
    }
    // Output 0 is sized and placed even when the layer declares no output.
    const int32_t numOut = layer->numOutBufs > 0 ? layer->numOutBufs : 1;
    for (int32_t m = 0; m < numOut; m++) {
      const int32_t status = validateDataParams(i, "output", m, &layer->outData[m], maxDim);
      if (status != 0) {
        return status;
      }
    }
  }
  return checkUniqueWriters(createParams);
}

int32_t ZARN_checkInputsFitProducers(const sZARN_Network_t *net, int32_t layerIdx) {
  if (layerIdx < 0 || layerIdx >= ZARN_MAX_LAYERS) {
    return ZARN_STATUS_BAD_ARGS;
  }
  const sZARN_Layer_t *layer = &net->layers[layerIdx];
  const int32_t numIn = layer->numInBufs < 0 ? 0 : (layer->numInBufs > 16 ? 16 : layer->numInBufs);
  for (int32_t k = 0; k < numIn; k++) {
    const sZARN_DataParams_t *in = &layer->inData[k];
    const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
    // Without a producer the input has no buffer at all, which the executive reports when it runs the layer.
    if (producer == nullptr || producer == in) {
      continue;
    }
    bool fits = true;
    if (layer->layerType == ZARN_DetectionOutputLayer) {
      int64_t inCount = 1, producerCount = 1;
      for (int32_t d = 0; d < 4; d++) {
        inCount *= in->dim[d] < 0 ? 0 : in->dim[d];
        producerCount *= producer->dim[d] < 0 ? 0 : producer->dim[d];
      }
      fits = inCount <= producerCount;
    } else {
      for (int32_t d = 0; d < 4; d++) {
        if (in->dim[d] > producer->dim[d]) {
          fits = false;
        }
      }
    }
    if (!fits) {
      ZARN_printf("ZARN algInit: layer %d, input %d (data id %d) of %d x %d x %d x %d (N x C x H x W) is larger than "
                  "the %d x %d x %d x %d its producer writes\n",
                  layerIdx, k, in->dataId, in->dim[ZARN_DIM_N], in->dim[ZARN_DIM_C], in->dim[ZARN_DIM_H],
                  in->dim[ZARN_DIM_W], producer->dim[ZARN_DIM_N], producer->dim[ZARN_DIM_C], producer->dim[ZARN_DIM_H],
                  producer->dim[ZARN_DIM_W]);
      return ZARN_STATUS_LAYER_SHAPE;
    }
  }
  return 0;
}

zarnEdgeGap_t ZARN_findEdgeGap(const int32_t pitch[3], const int32_t dim[4], const zarnEdgeReach_t *reach) {
  const int64_t line = pitch[ZARN_PITCH_LINE];
  const int64_t channel = pitch[ZARN_PITCH_CHANNEL];
  const int64_t image = pitch[ZARN_PITCH_IMAGE];
  const int64_t n = dim[ZARN_DIM_N], c = dim[ZARN_DIM_C] > 1 ? dim[ZARN_DIM_C] : 1;
  const int64_t h = dim[ZARN_DIM_H] > 1 ? dim[ZARN_DIM_H] : 1, w = dim[ZARN_DIM_W] > 0 ? dim[ZARN_DIM_W] : 0;
  const int64_t left = reach->left > 0 ? reach->left : 0, right = reach->right > 0 ? reach->right : 0;
  const int64_t top = reach->top > 0 ? reach->top : 0, bottom = reach->bottom > 0 ? reach->bottom : 0;
  // Reads that reach no byte past an edge meet nothing there, whatever the pitches. Beside a line: the columns
  // up to the next line's first value.
  const int64_t sideNeed = left > right ? left : right;
  if (h > 1 && sideNeed > 0 && sideNeed > line - w) {
    return zarnEdgeGap_t{ZARN_EDGE_GAP_LINES, line - w, sideNeed};
  }
  // Around a plane, whose values run from its first to past its last: the reads before it (top lines and left
  // columns) and after it (bottom lines and right columns) stay within the bytes up to the neighbour's values.
  const int64_t span = (h - 1) * line + w;
  const int64_t beforeNeed = top * line + left;
  const int64_t afterNeed = bottom * line + right;
  const int64_t planeNeed = beforeNeed > afterNeed ? beforeNeed : afterNeed;
  const int64_t channelGap = channel - span;
  if (c > 1 && planeNeed > 0 && planeNeed > channelGap) {
    return zarnEdgeGap_t{ZARN_EDGE_GAP_CHANNELS, channelGap, planeNeed};
  }
  const int64_t imageGap = image - (c - 1) * channel - span;
  if (n > 1 && planeNeed > 0 && planeNeed > imageGap) {
    return zarnEdgeGap_t{ZARN_EDGE_GAP_IMAGES, imageGap, planeNeed};
  }
  // After the last plane nothing follows; the pitches still say how far the layout's own border reaches there.
  if (n <= 1) {
    const int64_t endGap = (c > 1 || imageGap < channelGap) ? imageGap : channelGap;
    if (afterNeed > 0 && afterNeed > endGap) {
      return zarnEdgeGap_t{ZARN_EDGE_GAP_END, endGap, afterNeed};
    }
  }
  return zarnEdgeGap_t{ZARN_EDGE_GAP_OK, 0, 0};
}

namespace {

const char *edgeGapPlace(int32_t kind) {
  switch (kind) {
  case ZARN_EDGE_GAP_LINES:
    return "lines";
  case ZARN_EDGE_GAP_CHANNELS:
    return "channels";
  default:
    return "images";
  }
}

} // namespace

namespace {

// The bytes {first + i x image + j x channel + y x line + x} of a buffer for i below n, j below c, y from yLo to
// yHi and x from xLo to xHi: the values of a tensor (lines 0 to H - 1, columns 0 to W - 1), or what a layer's
// reads cover (their reach added on every side).
struct PlaneBytes {
  int64_t first, image, channel, line, n, c, yLo, yHi, xLo, xHi;
};

int64_t clampedDim(int32_t d) { return d > 1 ? d : 1; }

// The values of a tensor written at its own pitches, from the first valid offset of a bordered buffer on.
PlaneBytes valueBytes(const sZARN_DataParams_t *t, int64_t offset) {
  const int64_t line = t->pitch[ZARN_PITCH_LINE];
  return PlaneBytes{offset + ZARN_firstValidOffset(t->pitch[ZARN_PITCH_LINE]),
                    t->pitch[ZARN_PITCH_IMAGE],
                    t->pitch[ZARN_PITCH_CHANNEL],
                    line,
                    t->dim[ZARN_DIM_N] > 0 ? t->dim[ZARN_DIM_N] : 0,
                    t->dim[ZARN_DIM_C] > 0 ? t->dim[ZARN_DIM_C] : 0,
                    0,
                    static_cast<int64_t>(t->dim[ZARN_DIM_H]) - 1,
                    0,
                    static_cast<int64_t>(t->dim[ZARN_DIM_W]) - 1};
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// The lowest byte of `s` within [lo, hi], or -1 when none lies there.
int64_t lowestByteIn(const PlaneBytes &s, int64_t lo, int64_t hi) {
  int64_t best = -1;
  if (s.yHi < s.yLo || s.xHi < s.xLo || lo > hi) {
    return best;
  }
  for (int64_t i = 0; i < s.n; i++) {
    for (int64_t j = 0; j < s.c; j++) {
      const int64_t p = s.first + i * s.image + j * s.channel;
      if (s.line <= 0) {
        // Lines on top of one another: every line starts at p.
        if (p + s.xHi >= lo && p + s.xLo <= hi) {
          const int64_t at = p + s.xLo > lo ? p + s.xLo : lo;
          best = (best < 0 || at < best) ? at : best;
        }
        continue;
      }
      // Lines y whose bytes p + y x line + [xLo, xHi] meet [lo, hi].
      int64_t y0 = -floorDiv(-(lo - p - s.xHi), s.line);
      int64_t y1 = floorDiv(hi - p - s.xLo, s.line);
      y0 = y0 > s.yLo ? y0 : s.yLo;
      y1 = y1 < s.yHi ? y1 : s.yHi;
      if (y0 > y1) {
        continue;
      }
      const int64_t start = p + y0 * s.line + s.xLo;
      const int64_t at = start > lo ? start : lo;
      best = (best < 0 || at < best) ? at : best;
    }
  }
  return best;
}

// The buffer a data id is read from when the group runs, as the executive resolves it. A slice output that
// stays in the group aliases its input's buffer at the input's pitches, so the slice's input is followed (adding
// where the output starts in it); a slice output handed to another group is read from the caller's copy of its
// own planes, with the 4-wide border; a tensor of another group comes in the caller's buffer; any other writer
// of the group holds its own planes at its planned pitches.
struct ReadBuffer {
  int32_t holder = -1;  // the layer whose planes fill the buffer; -1: no layer writes the id, or slices loop
  int32_t output = 0;   // which of its outputs
  uint64_t offset = 0;  // bytes from that output's first value to the input's
  bool caller = false;  // the caller's buffer (the planes have the 4-wide border), not one the group planned
};

ReadBuffer readBuffer(const sZARN_CreateParams_t *planned, int32_t dataId) {
  const sZARN_Network_t *net = &planned->network;
  ReadBuffer buf;
  for (int32_t step = 0; step < ZARN_MAX_LAYERS; step++) {
    int32_t m = 0;
    const int32_t idx = ZARN_findWriter(net, dataId, &m);
    if (idx < 0) {
      return ReadBuffer{};
    }
    const sZARN_Layer_t *writer = &net->layers[idx];
    const zarnLayerTypeEntry_t *entry = ZARN_getLayerTypeEntry(writer->layerType);
    const bool slice = entry != nullptr && entry->inExecutive;
    const bool ofGroup = writer->layersGroupId == planned->runGroupId;
    if (!slice || !ofGroup || ZARN_isReadByOtherGroup(net, planned->runGroupId, dataId) != 0) {
      buf.holder = idx;
      buf.output = m;
      buf.caller = !ofGroup || slice;
      return buf;
    }
    if (writer->numInBufs < 1) {
      return ReadBuffer{};
    }
    int32_t srcOut = 0;
    const int32_t srcIdx = ZARN_findWriter(net, writer->inData[0].dataId, &srcOut);
    if (srcIdx < 0) {
      return ReadBuffer{};
    }
    buf.offset += ZARN_sliceOutputOffset(net, writer, &net->layers[srcIdx].outData[srcOut], m);
    dataId = writer->inData[0].dataId;
  }
  return ReadBuffer{};
}

// The sides a layer's reads pass, with their widths, columns before lines: "1 column left, 2 right, 1 line
// below". A side the reads do not pass (a reach of 0 or less) is left out.
void describeReach(const zarnEdgeReach_t *reach, char *text, size_t size) {
  const struct {
    int32_t width;
    int32_t axis; // 0: columns, 1: lines; the unit is named at the first side of each
    const char *side;
  } sides[] = {{reach->left, 0, "left"}, {reach->right, 0, "right"}, {reach->top, 1, "above"},
                {reach->bottom, 1, "below"}};
  static const char *const units[2][2] = {{"column", "columns"}, {"line", "lines"}};
  size_t used = 0;
  int32_t named = -1;
  text[0] = '\0';
  for (const auto &s : sides) {
    if (s.width <= 0 || used >= size) {
      continue;
    }
    const char *unit = named == s.axis ? "" : units[s.axis][s.width == 1 ? 0 : 1];
    const int n = std::snprintf(text + used, size - used, "%s%d %s%s%s", used > 0 ? ", " : "", s.width, unit,
                                unit[0] != '\0' ? " " : "", s.side);
    used = n < 0 ? size : used + static_cast<size_t>(n);
    named = s.axis;
  }
  if (used == 0) {
    std::snprintf(text, size, "no column or line past its edges");
  }
}

// Where a layer's reads past its producer's last value first meet a value of another output planned into the
// same buffer (output-buffer reuse: the buffer's first owner or any layer sharing it, before or after the
// reader, since a buffer keeps what it last held from frame to frame). Returns the lowest such byte, or -1.
int64_t firstSharedValueRead(const sZARN_CreateParams_t *planned, int32_t producerIdx, const PlaneBytes &reads,
                             int64_t producerLast) {
  const sZARN_Network_t *net = &planned->network;
  const zarnReuseTable_t *plan = ZARN_getReuseTable();
  const sZARN_Layer_t *producer = &net->layers[producerIdx];
  const bool shares = plan->sizes[producerIdx] == 0;
  const int32_t bufId = shares ? plan->outIds[producerIdx][0] : producer->outData[0].dataId;
  int64_t best = -1;
  for (int32_t j = 0; j < net->numLayers; j++) {
    const sZARN_Layer_t *other = &net->layers[j];
    const zarnLayerTypeEntry_t *entry = ZARN_getLayerTypeEntry(other->layerType);
    if (j == producerIdx || other->layersGroupId != planned->runGroupId || entry == nullptr ||
        !entry->placesOutput) {
      continue;
    }
    const bool owner = plan->sizes[j] != 0 && other->outData[0].dataId == bufId;
    const bool sharer = plan->sizes[j] == 0 && plan->outIds[j][0] == bufId;
    if (!owner && !sharer) {
      continue;
    }
    const PlaneBytes values = valueBytes(&other->outData[0], 0);
    // Each line the reads cover beyond the producer's last value.
    for (int64_t i = 0; i < reads.n; i++) {
      for (int64_t k = 0; k < reads.c; k++) {
        const int64_t p = reads.first + i * reads.image + k * reads.channel;
        if (p + reads.yHi * reads.line + reads.xHi <= producerLast) {
          continue;
        }
        for (int64_t y = reads.yLo; y <= reads.yHi; y++) {
          const int64_t hi = p + y * reads.line + reads.xHi;
          int64_t lo = p + y * reads.line + reads.xLo;
          if (hi <= producerLast) {
            continue;
          }
          lo = lo > producerLast ? lo : producerLast + 1;
          const int64_t at = lowestByteIn(values, lo, hi);
          best = (at >= 0 && (best < 0 || at < best)) ? at : best;
        }
      }
    }
  }
  return best;
}

// Reads past the edges of a producer of the group planned in the library's arena: within the gaps its layout
// leaves between lines, channels and images, and past its last value clear of another output sharing its buffer.
int32_t checkLayoutGaps(const sZARN_CreateParams_t *planned, int32_t layerIdx, int32_t k, const char *layerName,
                        const char *what, const zarnEdgeReach_t *reach, int32_t producerIdx, int32_t producerOut,
                        uint64_t sliceOffset) {
  const sZARN_Network_t *net = &planned->network;
  const sZARN_DataParams_t *in = &net->layers[layerIdx].inData[k];
  const sZARN_DataParams_t *producer = &net->layers[producerIdx].outData[producerOut];
  // The reads start at the producer's first value; past the input's last column and line they first cover
  // whatever of the producer's planes the input leaves out.
  zarnEdgeReach_t past = *reach;
  past.right = reach->right - (producer->dim[ZARN_DIM_W] - in->dim[ZARN_DIM_W]);
  past.bottom = reach->bottom - (producer->dim[ZARN_DIM_H] - in->dim[ZARN_DIM_H]);
  const zarnEdgeGap_t gap = ZARN_findEdgeGap(producer->pitch, producer->dim, &past);
  if (gap.kind != ZARN_EDGE_GAP_OK && gap.kind != ZARN_EDGE_GAP_END) {
    char sides[96];
    describeReach(reach, sides, sizeof(sides));
    ZARN_printf("ZARN algInit: %s layer %d: %s (%s) reads past its input's %s, which its producer (layer %d) "
                "writes %lld bytes apart; it needs %lld (input %d, data id %d)\n",
                layerName, layerIdx, what, sides, edgeGapPlace(gap.kind), producerIdx, static_cast<long long>(gap.gap),
                static_cast<long long>(gap.needed), k, in->dataId);
    return ZARN_STATUS_LAYER_SHAPE;
  }
  // Past the producer's last value lies the rest of its own buffer, zero from the start, unless output-buffer
  // reuse plans another output's values there.
  if (planned->bufReuseMode == 0 || producerOut != 0) {
    return 0;
  }
  const PlaneBytes own = valueBytes(producer, 0);
  if (own.n < 1 || own.c < 1 || own.yHi < 0 || own.xHi < 0) {
    return 0;
  }
  const int64_t producerLast = own.first + (own.n - 1) * own.image + (own.c - 1) * own.channel +
                               own.yHi * own.line + own.xHi;
  // The input's images and planes lie at the pitches its own record was planned with (a view of a slice steps
  // its images at its own pitch).
  const sZARN_DataParams_t *direct = ZARN_getDataParams(net, in->dataId);
  PlaneBytes reads = own;
  reads.first += static_cast<int64_t>(sliceOffset);
  reads.image = direct->pitch[ZARN_PITCH_IMAGE];
  reads.channel = direct->pitch[ZARN_PITCH_CHANNEL];
  reads.line = direct->pitch[ZARN_PITCH_LINE];
  reads.n = clampedDim(in->dim[ZARN_DIM_N]);
  reads.c = clampedDim(in->dim[ZARN_DIM_C]);
  reads.yLo = -static_cast<int64_t>(reach->top);
  reads.yHi = static_cast<int64_t>(in->dim[ZARN_DIM_H]) - 1 + reach->bottom;
  reads.xLo = -static_cast<int64_t>(reach->left);
  reads.xHi = static_cast<int64_t>(in->dim[ZARN_DIM_W]) - 1 + reach->right;
  const int64_t readEnd = reads.first + (reads.n - 1) * reads.image + (reads.c - 1) * reads.channel +
                          reads.yHi * reads.line + reads.xHi;
  const int64_t shared = firstSharedValueRead(planned, producerIdx, reads, producerLast);
  if (shared < 0) {
    return 0;
  }
  char sides[96];
  describeReach(reach, sides, sizeof(sides));
  ZARN_printf("ZARN algInit: %s layer %d: %s (%s) reads past its input's last value, where its producer (layer %d) "
              "leaves %lld bytes in a buffer it shares with another output; it needs %lld (input %d, data id %d)\n",
              layerName, layerIdx, what, sides, producerIdx,
              static_cast<long long>(shared - producerLast - 1), static_cast<long long>(readEnd - producerLast), k,
              in->dataId);
  return ZARN_STATUS_LAYER_SHAPE;
}

// Reads right of or below an input record smaller than the planes of the buffer it reads take that buffer's
// next columns or lines, which hold values, not border zeros.
int32_t checkReadsBeyondRecord(const sZARN_CreateParams_t *planned, int32_t layerIdx, int32_t k,
                               const char *layerName, const char *what, const zarnEdgeReach_t *reach,
                               const ReadBuffer &buf) {
  const sZARN_DataParams_t *in = &planned->network.layers[layerIdx].inData[k];
  const sZARN_DataParams_t *held = &planned->network.layers[buf.holder].outData[buf.output];
  if (in->dim[ZARN_DIM_W] < 1 || in->dim[ZARN_DIM_H] < 1) {
    return 0;
  }
  const bool right = reach->right > 0 && in->dim[ZARN_DIM_W] < held->dim[ZARN_DIM_W];
  const bool below = reach->bottom > 0 && in->dim[ZARN_DIM_H] < held->dim[ZARN_DIM_H];
  if (!right && !below) {
    return 0;
  }
  char sides[96];
  describeReach(reach, sides, sizeof(sides));
  ZARN_printf("ZARN algInit: %s layer %d: %s (%s) reads %s its input's %d x %d (H x W), where the buffer it reads "
              "holds values of the %d x %d that layer %d writes (input %d, data id %d)\n",
              layerName, layerIdx, what, sides, right ? (below ? "right of and below" : "right of") : "below",
              in->dim[ZARN_DIM_H], in->dim[ZARN_DIM_W], held->dim[ZARN_DIM_H], held->dim[ZARN_DIM_W], buf.holder, k,
              in->dataId);
  return ZARN_STATUS_LAYER_SHAPE;
}

} // namespace

int32_t ZARN_checkEdgeReadsFitGaps(const sZARN_CreateParams_t *planned, int32_t layerIdx, int32_t k,
                                   const char *layerName, const char *what, const zarnEdgeReach_t *reach) {
  const sZARN_Network_t *net = &planned->network;
  if (layerIdx < 0 || layerIdx >= ZARN_MAX_LAYERS || k < 0 || k >= ZARN_MAX_IN_BUFS) {
    return ZARN_STATUS_BAD_ARGS;
  }
  const ReadBuffer buf = readBuffer(planned, net->layers[layerIdx].inData[k].dataId);
  // Without a producer the input has no buffer at all, which the executive reports when it runs the layer.
  if (buf.holder < 0 || buf.holder == layerIdx) {
    return 0;
  }
  // The caller's buffer (a tensor of another group, or the copy of a slice output handed to one), whose pitches
  // the executive takes from its descriptor when the layer runs: its planes have the 4-wide border, so only the
  // record's own size matters.
  if (!buf.caller) {
    const int32_t status =
        checkLayoutGaps(planned, layerIdx, k, layerName, what, reach, buf.holder, buf.output, buf.offset);
    if (status != 0) {
      return status;
    }
  }
  return checkReadsBeyondRecord(planned, layerIdx, k, layerName, what, reach, buf);
}

sZARN_DataParams_t *ZARN_getDataParams(sZARN_Network_t *net, int32_t dataId) {
  int32_t output = 0;
  const int32_t layer = ZARN_findWriter(net, dataId, &output);
  return layer < 0 ? nullptr : &net->layers[layer].outData[output];
}

const sZARN_DataParams_t *ZARN_getDataParams(const sZARN_Network_t *net, int32_t dataId) {
  return ZARN_getDataParams(const_cast<sZARN_Network_t *>(net), dataId);
}

int64_t ZARN_inputImagePitch(const sZARN_Network_t *net, const sZARN_DataParams_t *in) {
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
  return (producer != nullptr ? producer : in)->pitch[ZARN_PITCH_IMAGE];
}

int32_t ZARN_getProducerLayerType(const sZARN_Network_t *net, int32_t dataId) {
  if (net->numLayers < 1 || net->numLayers > 255) {
    return ZARN_ReshapeLayer;
  }
  for (int32_t i = 0; i < net->numLayers; i++) {
    const sZARN_Layer_t *layer = &net->layers[i];
    if (layer->layerType == ZARN_ReshapeLayer) {
      continue;
    }
    const int32_t numOut = layer->numOutBufs < 0 ? 0 : (layer->numOutBufs > 16 ? 16 : layer->numOutBufs);
    for (int32_t m = 0; m < numOut; m++) {
      if (layer->outData[m].dataId == dataId) {
        return layer->layerType;
      }
    }
  }
  return ZARN_ReshapeLayer;
}

zarnLayerContext_t *ZARN_getLayerContext(zarnAlgObj_t *obj, int32_t blockIdx) {
  uint8_t *first = reinterpret_cast<uint8_t *>(obj->layerCtx);
  return reinterpret_cast<zarnLayerContext_t *>(first + static_cast<size_t>(blockIdx) * ZARN_LAYER_CTX_STRIDE);
}

void ZARN_activateObj(zarnAlgObj_t *obj) {
  if (obj->active) {
    return;
  }
  zarnAlgObj_t *active = static_cast<zarnAlgObj_t *>(obj->memRec[ZARN_REC_ACTIVE_OBJ].base);
  copyObject(active, obj, obj->memRec[ZARN_REC_ACTIVE_OBJ].size);
  obj->active = 1;
}

void ZARN_deactivateObj(zarnAlgObj_t *obj) {
  zarnAlgObj_t *active = static_cast<zarnAlgObj_t *>(obj->memRec[ZARN_REC_ACTIVE_OBJ].base);
  copyObject(obj, active, obj->memRec[ZARN_REC_ACTIVE_OBJ].size);
  obj->active = 0;
}

namespace {

int32_t algNumRecords(void) { return ZARN_NUM_MEM_RECS; }

int32_t algAlloc(sZARN_CreateParams_t *createParams, void **, sZARN_MemRec_t memRecs[]) {
  if (createParams == nullptr || memRecs == nullptr) {
    ZARN_printf("ZARN algAlloc: null create parameters or memory records\n");
    return ZARN_STATUS_BAD_ARGS;
  }
  // Every test starts from an empty reuse table, so no plan inherits another test's ids.
  ZARN_clearReuseTable();
  setRecord(&memRecs[ZARN_REC_OBJ], static_cast<int32_t>(sizeof(zarnAlgObj_t)), ZARN_MEM_SPACE_EXTERNAL,
            ZARN_MEM_ATTR_PERSIST);
  setRecord(&memRecs[ZARN_REC_ACTIVE_OBJ], static_cast<int32_t>(sizeof(zarnAlgObj_t)), ZARN_MEM_SPACE_L1_0,
            ZARN_MEM_ATTR_SCRATCH);
  setRecord(&memRecs[ZARN_REC_CREATE_PARAMS], ZARN_CREATE_PARAMS_SIZE, ZARN_MEM_SPACE_EXTERNAL,
            ZARN_MEM_ATTR_PERSIST);
  setRecord(&memRecs[ZARN_REC_SCRATCH0], roundDown128(static_cast<int64_t>(createParams->scratchSize0) - 1409),
            ZARN_MEM_SPACE_L1_0, ZARN_MEM_ATTR_SCRATCH);
  setRecord(&memRecs[ZARN_REC_SCRATCH1], nonNegative(static_cast<int64_t>(createParams->scratchSize1) - 128),
            ZARN_MEM_SPACE_L1_1, ZARN_MEM_ATTR_SCRATCH);
  setRecord(&memRecs[ZARN_REC_SCRATCH2], nonNegative(createParams->scratchSize2), ZARN_MEM_SPACE_L1_2,
            ZARN_MEM_ATTR_SCRATCH);
  setRecord(&memRecs[ZARN_REC_PARAMS], 256, ZARN_MEM_SPACE_EXTERNAL, ZARN_MEM_ATTR_PERSIST);
  setRecord(&memRecs[ZARN_REC_ARENA], 256, ZARN_MEM_SPACE_EXTERNAL, ZARN_MEM_ATTR_SCRATCH);
  setRecord(&memRecs[ZARN_REC_CONTEXTS], ZARN_REUSE_TABLE_SIZE, ZARN_MEM_SPACE_EXTERNAL, ZARN_MEM_ATTR_PERSIST);

  int32_t status = ZARN_validateNetwork(createParams);
  if (status != 0) {
    return status;
  }
  if (createParams->bufReuseMode != 0) {
    ZARN_fillReuseInIds(createParams);
  }
  const sZARN_Network_t *net = &createParams->network;
  int32_t result = 0;
  int64_t contexts = ZARN_REUSE_TABLE_SIZE;
  for (int32_t i = 0; i < net->numLayers; i++) {
    const sZARN_Layer_t *layer = &net->layers[i];
    if (layer->layersGroupId != createParams->runGroupId) {
      continue;
    }
    const zarnLayerTypeEntry_t *entry = ZARN_getLayerTypeEntry(layer->layerType);
    if (entry == nullptr || entry->alloc == nullptr) {
      result = ZARN_STATUS_UNSUPPORTED;
    } else {
      status = entry->alloc(createParams, i, memRecs);
      if (status != 0) {
        return status;
      }
    }
    contexts += static_cast<int64_t>(ZARN_LAYER_CTX_STRIDE);
  }
  memRecs[ZARN_REC_CONTEXTS].size = static_cast<int32_t>(contexts);
  return result;
}

int32_t checkRecords(const sZARN_MemRec_t memRecs[], const sZARN_CreateParams_t *createParams) {
  for (int32_t r = 0; r < ZARN_NUM_MEM_RECS; r++) {
    if (memRecs[r].base == nullptr && memRecs[r].size > 0) {
      ZARN_printf("ZARN algInit: memory record %d has no memory\n", r);
      return ZARN_STATUS_LAYER_MEMORY;
    }
  }
  const int64_t contexts = ZARN_REUSE_TABLE_SIZE +
                           static_cast<int64_t>(groupLayerCount(createParams)) * static_cast<int64_t>(ZARN_LAYER_CTX_STRIDE);
  const struct {
    int32_t rec;
    int64_t needed;
  } minimum[] = {{ZARN_REC_OBJ, static_cast<int64_t>(sizeof(zarnAlgObj_t))},
                 {ZARN_REC_ACTIVE_OBJ, static_cast<int64_t>(sizeof(zarnAlgObj_t))},
                 {ZARN_REC_CREATE_PARAMS, ZARN_CREATE_PARAMS_SIZE},
                 {ZARN_REC_CONTEXTS, contexts}};
  for (const auto &m : minimum) {
    if (memRecs[m.rec].base == nullptr || memRecs[m.rec].size < m.needed) {
      ZARN_printf("ZARN algInit: memory record %d holds %d bytes, %lld needed\n", m.rec, memRecs[m.rec].size,
                  static_cast<long long>(m.needed));
      return ZARN_STATUS_LAYER_MEMORY;
    }
  }
  return 0;
}

// One layer's set-up in algInit, by its table entry.
int32_t initLayer(const zarnLayerTypeEntry_t *entry, zarnLayerInitArgs_t *args) {
  const sZARN_CreateParams_t *cp = args->createParams;
  int32_t status = 0;
  if (entry->plan != nullptr) {
    status = entry->plan(args);
    if (status != 0) {
      return status;
    }
  }
  if (entry->placesOutput) {
    const sZARN_DataParams_t *out = &cp->network.layers[args->layerIdx].outData[0];
    uint32_t size = 0;
    if (entry->outSize != nullptr) {
      status = entry->outSize(args, &size);
    } else {
      const uint64_t bytes = static_cast<uint64_t>(out->dim[ZARN_DIM_N]) * static_cast<uint64_t>(out->dim[ZARN_DIM_C]) *
                             static_cast<uint64_t>(cp->network.dataElemSize) *
                             static_cast<uint64_t>(out->pitch[ZARN_PITCH_CHANNEL] < 0 ? 0 : out->pitch[ZARN_PITCH_CHANNEL]);
      if (bytes > 0x7FFFFFFFu) {
        ZARN_printf("ZARN algInit: layer %d output of %llu bytes does not fit a memory record\n", args->layerIdx,
                    static_cast<unsigned long long>(bytes));
        status = ZARN_STATUS_LAYER_MEMORY;
      }
      size = static_cast<uint32_t>(bytes);
    }
    if (status != 0) {
      return status;
    }
    if (cp->bufReuseMode != 0) {
      size = ZARN_reuseOutBuf(cp, args->layerIdx, size);
      ZARN_getReuseTable()->sizes[args->layerIdx] = size;
    }
    args->outSize = size;
  }
  if (entry->check != nullptr && !entry->checkAfterPlace) {
    status = entry->check(args);
    if (status != 0) {
      return status;
    }
  }
  if (entry->placesOutput) {
    const sZARN_DataParams_t *out = &cp->network.layers[args->layerIdx].outData[0];
    status = ZARN_placeOutBuf(cp, args->layerIdx, args->arenaOffset, args->memRecs,
                              &args->obj->bufTable[out->dataId], args->outSize);
    if (status != 0) {
      return status;
    }
  }
  if (entry->counts != nullptr) {
    entry->counts(args);
  }
  if (entry->setup != nullptr) {
    status = entry->setup(args);
    if (status != 0) {
      return status;
    }
  }
  if (entry->check != nullptr && entry->checkAfterPlace) {
    status = entry->check(args);
  }
  // After the layer's own check, so that every layer it refuses keeps its code.
  if (status == 0) {
    status = ZARN_checkInputsFitProducers(&cp->network, args->layerIdx);
  }
  return status;
}

// What the set-up steps of layer `layerIdx` (block `blockIdx` of the running group) are handed; outSize 0.
zarnLayerInitArgs_t layerInitArgs(const sZARN_CreateParams_t *createParams, sZARN_CreateParams_t *copy,
                                  zarnAlgObj_t *obj, const sZARN_MemRec_t memRecs[], int32_t layerIdx,
                                  int32_t blockIdx, zarnLayerContext_t *ctx, uint32_t *arenaOffset,
                                  uint32_t *paramsOffset) {
  zarnLayerInitArgs_t args;
  args.createParams = createParams;
  args.createParamsCopy = copy;
  args.obj = obj;
  args.memRecs = memRecs;
  args.layerIdx = layerIdx;
  args.blockIdx = blockIdx;
  args.ctx = ctx;
  args.arenaOffset = arenaOffset;
  args.paramsOffset = paramsOffset;
  args.outSize = 0;
  return args;
}

// The checks that need the whole group planned (every layer's pitches, slice outputs' places and the reuse
// plan), on the library's copy, layer by layer in order; the first refusal decides.
int32_t runGroupChecks(zarnAlgObj_t *obj, const sZARN_MemRec_t memRecs[], uint32_t *arenaOffset,
                       uint32_t *paramsOffset) {
  sZARN_CreateParams_t *planned = obj->createParams;
  const sZARN_Network_t *net = &planned->network;
  int32_t block = 0;
  for (int32_t i = 0; i < net->numLayers; i++) {
    if (net->layers[i].layersGroupId != planned->runGroupId) {
      continue;
    }
    const zarnLayerTypeEntry_t *entry = ZARN_getLayerTypeEntry(net->layers[i].layerType);
    if (entry != nullptr && entry->groupCheck != nullptr) {
      zarnLayerInitArgs_t args = layerInitArgs(planned, planned, obj, memRecs, i, block, ZARN_getLayerContext(obj, block),
                                               arenaOffset, paramsOffset);
      const int32_t status = entry->groupCheck(&args);
      if (status != 0) {
        return status;
      }
    }
    block++;
  }
  return 0;
}

int32_t algInit(zarnAlgObj_t **, const sZARN_MemRec_t memRecs[], void *, const sZARN_CreateParams_t *createParams) {
  if (createParams == nullptr || memRecs == nullptr) {
    ZARN_printf("ZARN algInit: null create parameters or memory records\n");
    return ZARN_STATUS_BAD_ARGS;
  }
  ZARN_clearReuseTable();
  int32_t status = ZARN_validateNetwork(createParams);
  if (status == 0) {
    status = checkRecords(memRecs, createParams);
  }
  if (status != 0) {
    return status;
  }

  zarnAlgObj_t *obj = static_cast<zarnAlgObj_t *>(memRecs[ZARN_REC_OBJ].base);
  memset(obj, 0, sizeof(*obj));
  sZARN_CreateParams_t *copy = static_cast<sZARN_CreateParams_t *>(memRecs[ZARN_REC_CREATE_PARAMS].base);
  memcpy(copy, createParams, sizeof(*copy));
  obj->createParams = copy;
  obj->fxns = &ZARN_ALG_FXNS;
  obj->idRemap = static_cast<zarnReuseTable_t *>(memRecs[ZARN_REC_CONTEXTS].base);
  obj->layerCtx = reinterpret_cast<zarnLayerContext_t *>(static_cast<uint8_t *>(memRecs[ZARN_REC_CONTEXTS].base) +
                                                         ZARN_REUSE_TABLE_SIZE);
  obj->numMemRecs = ZARN_NUM_MEM_RECS;
  for (int32_t r = 0; r < ZARN_NUM_MEM_RECS; r++) {
    obj->memRec[r] = memRecs[r];
  }
  copy->scratchSize0 = memRecs[ZARN_REC_SCRATCH0].size;
  copy->scratchSize1 = memRecs[ZARN_REC_SCRATCH1].size;
  copy->scratchSize2 = memRecs[ZARN_REC_SCRATCH2].size;

  if (createParams->bufReuseMode != 0) {
    ZARN_fillReuseInIds(createParams);
  }

  const sZARN_Network_t *net = &createParams->network;
  uint32_t arenaOffset = 0;
  uint32_t paramsOffset = 0;
  int32_t result = 0;
  int32_t block = 0;
  for (int32_t i = 0; i < net->numLayers && result == 0; i++) {
    const sZARN_Layer_t *layer = &net->layers[i];
    if (layer->layersGroupId != createParams->runGroupId) {
      continue;
    }
    zarnLayerContext_t *ctx = ZARN_getLayerContext(obj, block);
    memset(ctx, 0, sizeof(*ctx));
    ctx->layerIndex = i;
    copy->network.layers[i].weightsElemBits = ZARN_layerWeightsElemBits(net);

    const zarnLayerTypeEntry_t *entry = ZARN_getLayerTypeEntry(layer->layerType);
    if (entry == nullptr || entry->alloc == nullptr || entry->refusedByInit) {
      result = ZARN_STATUS_UNSUPPORTED;
    } else {
      zarnLayerInitArgs_t args =
          layerInitArgs(createParams, copy, obj, memRecs, i, block, ctx, &arenaOffset, &paramsOffset);
      result = initLayer(entry, &args);
    }
    block++;
  }
  if (result == 0) {
    result = runGroupChecks(obj, memRecs, &arenaOffset, &paramsOffset);
  }

  if (createParams->bufReuseMode != 0) {
    const zarnReuseTable_t *plan = ZARN_getReuseTable();
    zarnReuseTable_t *remap = obj->idRemap;
    for (int32_t i = 0; i < net->numLayers; i++) {
      const int32_t numIn = net->layers[i].numInBufs < 0 ? 0 : (net->layers[i].numInBufs > 16 ? 16 : net->layers[i].numInBufs);
      for (int32_t k = 0; k < numIn; k++) {
        remap->inIds[i][k] = plan->inIds[i][k];
      }
      remap->outIds[i][0] = plan->outIds[i][0];
    }
  }
  obj->procCount = 0;
  obj->active = 0;
  return result;
}

int32_t algRelease(zarnAlgObj_t *handle, sZARN_MemRec_t memRecs[]) {
  for (int32_t r = 0; r < ZARN_NUM_MEM_RECS; r++) {
    memRecs[r] = handle->memRec[r];
  }
  return 0;
}

int32_t algCommand(zarnAlgObj_t *, int32_t, ...) { return 0; }

} // namespace

const sZARN_AlgFxns_t ZARN_ALG_FXNS = {
    ZARN_activateObj, // implementation id
    ZARN_activateObj, algAlloc,      nullptr,       ZARN_deactivateObj, algRelease, algInit, nullptr,
    algNumRecords,    ZARN_algProcess, algCommand,
};
