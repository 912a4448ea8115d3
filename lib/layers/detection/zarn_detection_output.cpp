// Detection-output layer: prior boxes, box decoding, class probabilities, suppression and the detection list.
#include "zarn_detection_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "zarn_bufplan.h"
#include "zarn_devmem.h"
#include "zarn_planes.h"
#include "zarn_printf.h"
#include "zarn_quant.h"

// Order in which set-up carves the work buffers out of the arena; the plan and the context index
// buffers by their ZARN_DETECT_BUF_* word, not by this position.
const int32_t ZARN_detectionCarveOrder[ZARN_DETECT_NUM_WORK_BUFS] = {
    ZARN_DETECT_BUF_SCRATCH,  ZARN_DETECT_BUF_BOXES,  ZARN_DETECT_BUF_CANDIDATES, ZARN_DETECT_BUF_GATHERED,
    ZARN_DETECT_BUF_COUNTS,   ZARN_DETECT_BUF_LABELS, ZARN_DETECT_BUF_KEPT};

// Work space and buffer sizes must stay within a memory record's int32 size.
static const uint64_t ZARN_DETECT_MAX_BYTES = 0x7FFFFFFFu;

// Rounds up to a multiple of 128: 130 becomes 256, 128 stays, 0 stays 0.
static uint64_t ZARN_detectionRound128(uint64_t n) {
  return (n + 127u) & ~(uint64_t)127u;
}

// Product of the four dimensions; any dimension of 0 or less gives 0 elements.
static int64_t ZARN_detectionElemCount(const sZARN_DataParams_t *d) {
  int64_t n = 1;
  for (int32_t i = 0; i < 4; i++) {
    if (d->dim[i] <= 0) {
      return 0;
    }
    n *= d->dim[i];
    if (n > ((int64_t)1 << 40)) {
      return (int64_t)1 << 40; // far beyond any buffer; keeps the products below in range
    }
  }
  return n;
}

static void ZARN_detectionReadParams(const sZARN_Layer_t *layer, sZARN_DetectOutputParams_t *prm) {
  // The layer's parameter bytes are copied as they are into the parameter record.
  memcpy(prm, layer->layerParams.bytes, sizeof(*prm));
}

// Sizes every work buffer of the layer from its first input and its parameters; prints and returns
// -1 when the total is more than a memory record holds, else 0 with the plan filled.
int32_t ZARN_detectionPlan(const sZARN_Layer_t *layer, int32_t layerIdx, zarnDetectionPlan_t *plan) {
  sZARN_DetectOutputParams_t prm;
  ZARN_detectionReadParams(layer, &prm);
  memset(plan, 0, sizeof(*plan));

  // Four offsets per box, so boxes are the first input's elements over 4, capped at
  // ZARN_DETECT_MAX_BOXES.
  int64_t q = ZARN_detectionElemCount(&layer->inData[0]) / 4;
  if (q > ZARN_DETECT_MAX_BOXES) {
    q = ZARN_DETECT_MAX_BOXES;
  }
  const int64_t nc = prm.numClasses > 0 ? prm.numClasses : 0;
  // A negative topK or one above the box count means every box.
  const int64_t topK = (prm.topK < 0 || prm.topK > q) ? q : prm.topK;

  uint64_t want[ZARN_DETECT_NUM_WORK_BUFS];
  // Prior boxes of one box size (four floats each, never more boxes than q) and later the soft-max terms of
  // one box (nc floats) share the first buffer.
  want[ZARN_DETECT_BUF_SCRATCH] = std::max<uint64_t>({(uint64_t)(q * nc), (uint64_t)(16 * q), (uint64_t)(4 * nc)});
  want[ZARN_DETECT_BUF_BOXES] = (uint64_t)(4 * ZARN_DETECT_BOX_WORDS * q);
  // One list of q candidate words per class; the run uses q as the list stride.
  want[ZARN_DETECT_BUF_CANDIDATES] = (uint64_t)(4 * nc * q);
  want[ZARN_DETECT_BUF_KEPT] = (uint64_t)(4 * q * nc);
  want[ZARN_DETECT_BUF_GATHERED] = (uint64_t)(4 * topK * nc);
  want[ZARN_DETECT_BUF_COUNTS] = (uint64_t)(4 * nc);
  want[ZARN_DETECT_BUF_LABELS] = (uint64_t)(4 * topK * nc);

  // Every size is already a multiple of 128, so each buffer carved after another starts
  // 128-aligned relative to the first.
  uint64_t total = 0;
  for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
    want[i] = ZARN_detectionRound128(want[i]);
    total += want[i];
  }
  if (total > ZARN_DETECT_MAX_BYTES) {
    printf("Detection output layer %d: %lld boxes and numClasses %d need %llu bytes of work space, more than a "
           "memory record holds\n",
           layerIdx, (long long)q, prm.numClasses, (unsigned long long)total);
    return -1;
  }
  plan->numBoxes = (int32_t)q;
  plan->numClasses = (int32_t)nc;
  plan->topK = (int32_t)topK;
  for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
    plan->bytes[i] = (uint32_t)want[i];
  }
  plan->total = (uint32_t)total;
  return 0;
}

int32_t ZARN_detectionOutputSlots(const sZARN_Layer_t *layer) {
  sZARN_DetectOutputParams_t prm;
  ZARN_detectionReadParams(layer, &prm);
  // Slots the output tensor holds, raised to keepTopK when that asks for more and capped so the
  // slots stay within the byte limit.
  int64_t slots = ZARN_detectionElemCount(&layer->outData[0]) / ZARN_DETECT_VALUES;
  if (prm.keepTopK > slots) {
    slots = prm.keepTopK;
  }
  const int64_t maxSlots = (int64_t)(ZARN_DETECT_MAX_BYTES / ZARN_DETECT_BYTES);
  return (int32_t)std::min(slots, maxSlots);
}

int32_t ZARN_detectionOutputLayout(sZARN_Layer_t *layer, int32_t layerIdx, int32_t dataElemSize,
                                   uint32_t *size) {
  // Lays output 0 out with a 4-column border on each side of a line and 4 lines above, stores its
  // pitches in the record and returns its byte size through size.
  sZARN_DataParams_t *out0 = &layer->outData[0];
  const int64_t w = out0->dim[ZARN_DIM_W];
  const int64_t h = out0->dim[ZARN_DIM_H];
  const int64_t n = out0->dim[ZARN_DIM_N];
  const int64_t c = out0->dim[ZARN_DIM_C];
  if (w < 0 || h < 0 || n < 0 || c < 0 || dataElemSize < 0) {
    printf("Detection output layer %d: output 0 has a negative dimension (%lld x %lld x %lld x %lld)\n", layerIdx,
           (long long)n, (long long)c, (long long)h, (long long)w);
    return ZARN_STATUS_LAYER_SHAPE;
  }
  const int64_t linePitch = w + 8;
  int64_t chPitch = (h + 4) * linePitch;
  // The detections are written as one run of floats from 4 lines and 4 columns into the buffer.
  const int64_t needed = 4 * linePitch + 4 + (int64_t)ZARN_DETECT_BYTES * ZARN_detectionOutputSlots(layer);
  // The channel pitch grows to whole lines that hold the run; for example a need of 1000 bytes
  // with a line pitch of 15 gives 67 lines, 1005 bytes.
  if (chPitch < needed) {
    chPitch = ((needed + linePitch - 1) / linePitch) * linePitch;
  }
  const int64_t bytes = n * c * (int64_t)dataElemSize * chPitch;
  // The line pitch, one image's channels and the whole buffer must each stay within the byte
  // limit.
  if (linePitch > (int64_t)ZARN_DETECT_MAX_BYTES || chPitch * c * std::max<int64_t>(dataElemSize, 1) >
                                                        (int64_t)ZARN_DETECT_MAX_BYTES ||
      bytes > (int64_t)ZARN_DETECT_MAX_BYTES) {
    printf("Detection output layer %d: output 0 (%lld x %lld x %lld x %lld) needs more than %llu bytes\n",
           layerIdx, (long long)n, (long long)c, (long long)h, (long long)w,
           (unsigned long long)ZARN_DETECT_MAX_BYTES);
    return ZARN_STATUS_LAYER_MEMORY;
  }
  // The pitches are written into the layer's output record, which later layers and the run read.
  out0->pitch[ZARN_PITCH_LINE] = (int32_t)linePitch;
  out0->pitch[ZARN_PITCH_CHANNEL] = (int32_t)chPitch;
  *size = (uint32_t)bytes;
  return 0;
}

// ---- Prior table walk ----

// One head of the prior table.
typedef struct {
  // Table floats 0 to 11 of a head, in field order, are followed by numSizes pairs.
  int32_t numSizes;
  // Columns of the head's prior grid.
  int32_t fw;
  // Rows of the head's prior grid.
  int32_t fh;
  // Divides every box coordinate to normalise it across the image.
  int32_t imageWidth;
  int32_t imageHeight;
  float stepX;
  float stepY;
  // Added to each grid index before scaling by the step; for example 0.5 centres a box in its
  // cell.
  float offset;
  // Scales of the four decoded offsets, unless the layer says the variances are already encoded.
  float var[4];
  const float *sizes; // numSizes pairs (box width, box height)
} zarnDetectionHead_t;

// Counts in the table are floats truncated to integers; a value that is not finite, out of range or negative
// reads as 0.
static int32_t ZARN_detectionCount(float v) {
  const int32_t n = ZARN_truncToInt32(v);
  return n < 0 ? 0 : n;
}

// Reads the head at *pos; returns 1 and moves *pos past it when the whole head lies within the table.
static int32_t ZARN_detectionReadHead(const float *table, int32_t tableFloats, int32_t *pos,
                                      zarnDetectionHead_t *head) {
  const int64_t start = *pos;
  // A head needs 12 floats, then 2 more per box size; the count is checked before its pairs are
  // trusted.
  if (start + 12 > tableFloats) {
    return 0;
  }
  const float *t = table + start;
  head->numSizes = ZARN_detectionCount(t[0]);
  // Summed in 64 bits so a huge size count cannot wrap past the check.
  if (start + 12 + 2 * (int64_t)head->numSizes > tableFloats) {
    return 0;
  }
  head->fw = ZARN_detectionCount(t[1]);
  head->fh = ZARN_detectionCount(t[2]);
  head->imageWidth = ZARN_truncToInt32(t[3]);
  head->imageHeight = ZARN_truncToInt32(t[4]);
  head->stepX = t[5];
  head->stepY = t[6];
  head->offset = t[7];
  head->var[0] = t[8];
  head->var[1] = t[9];
  head->var[2] = t[10];
  head->var[3] = t[11];
  head->sizes = t + 12;
  *pos = (int32_t)(start + 12 + 2 * (int64_t)head->numSizes);
  return 1;
}

static int32_t ZARN_detectionNumHeads(const float *table, int32_t tableFloats) {
  // Float 0 of the table is the head count; heads begin at float 1.
  return (table != nullptr && tableFloats >= 1) ? ZARN_detectionCount(table[0]) : 0;
}

static inline float ZARN_detectionExp(float x) {
  // Evaluated in double and rounded back to float.
  return (float)std::exp((double)x);
}

void ZARN_detectionPriorBoxes(float boxWidth, float boxHeight, int32_t fw, int32_t fh, float offset,
                              float stepX, float stepY, float invImageWidth, float invImageHeight, float *boxes) {
  const float halfW = boxWidth / 2.0f;
  const float halfH = boxHeight / 2.0f;
  // For example stepX 8, offset 0.5, column 2 gives cx 20; a box 16 wide spans 12 to 28, which an
  // image 300 wide normalises to 0.04 and about 0.093.
  for (int32_t i = 0; i < fh; i++) {
    const float cy = stepY * (offset + (float)i);
    for (int32_t j = 0; j < fw; j++) {
      const float cx = stepX * (offset + (float)j);
      // Priors are stored row by row, ZARN_DETECT_PRIOR_WORDS floats each.
      float *b = boxes + ((size_t)i * (size_t)fw + (size_t)j) * ZARN_DETECT_PRIOR_WORDS;
      b[0] = (cx - halfW) * invImageWidth;
      b[1] = (cy - halfH) * invImageHeight;
      b[2] = (cx + halfW) * invImageWidth;
      b[3] = (cy + halfH) * invImageHeight;
    }
  }
}

void ZARN_detectionDecodeBoxes(const int8_t *offsets, int32_t numPriors, float scale, const float *priors,
                               float vx, float vy, float vw, float vh, float *decoded, int32_t codeType,
                               int32_t *boxIndex) {
  // The offsets of the call are four planes of numPriors values, one per box coordinate.
  const int8_t *p0 = offsets;
  const int8_t *p1 = offsets + numPriors;
  const int8_t *p2 = offsets + 2 * (size_t)numPriors;
  const int8_t *p3 = offsets + 3 * (size_t)numPriors;
  for (int32_t k = 0; k < numPriors; k++) {
    const float *pr = priors + (size_t)k * ZARN_DETECT_PRIOR_WORDS;
    const float x1 = pr[0], y1 = pr[1], x2 = pr[2], y2 = pr[3];
    const float pw = x2 - x1;
    const float ph = y2 - y1;
    // Stored int8 offsets become real values by the input's scale.
    const float a0 = scale * (float)p0[k];
    const float a1 = scale * (float)p1[k];
    const float a2 = scale * (float)p2[k];
    const float a3 = scale * (float)p3[k];
    // boxIndex carries on across calls, so consecutive calls append their boxes to decoded.
    float *box = decoded + (size_t)(*boxIndex) * ZARN_DETECT_BOX_WORDS;
    // Centre-size coding: for a prior from 0 to 0.2 with a0 0.5 and vx 0.1, cx = 0.1 + 0.2 x 0.1 x
    // 0.5 = 0.11.
    if (codeType == 2) {
      const float cx = (x1 + x2) / 2.0f + pw * vx * a0;
      const float cy = (y1 + y2) / 2.0f + ph * vy * a1;
      const float bw = pw * ZARN_detectionExp(vw * a2);
      const float bh = ph * ZARN_detectionExp(vh * a3);
      box[0] = cx - bw / 2.0f;
      box[1] = cy - bh / 2.0f;
      box[2] = cx + bw / 2.0f;
      box[3] = cy + bh / 2.0f;
    } else if (codeType == 1) {
      box[0] = x1 + vx * a0;
      box[1] = y1 + vy * a1;
      box[2] = x2 + vw * a2;
      box[3] = y2 + vh * a3;
    } else {
      box[0] = x1 + vx * a0 * pw;
      box[1] = y1 + vy * a1 * ph;
      box[2] = x2 + vw * a2 * pw;
      box[3] = y2 + vh * a3 * ph;
    }
    (*boxIndex)++;
  }
}

int32_t ZARN_detectionDecodeHeads(const int8_t *offsets, float scale, int32_t codeType, const float *table,
                                  int32_t tableFloats, float *decoded, float *priorScratch, int32_t maxBoxes,
                                  int32_t varianceEncoded) {
  // Walks every box size of every head, generates that plane's fw x fh priors into the scratch
  // buffer and decodes them; returns the number of boxes decoded.
  const int32_t numHeads = ZARN_detectionNumHeads(table, tableFloats);
  // Heads start after the count at float 0.
  int32_t pos = 1;
  int32_t boxIndex = 0;
  for (int32_t h = 0; h < numHeads; h++) {
    zarnDetectionHead_t head;
    // A head running past the table's end stops the walk; the boxes decoded so far stand.
    if (!ZARN_detectionReadHead(table, tableFloats, &pos, &head)) {
      break;
    }
    const int64_t plane = (int64_t)head.fw * (int64_t)head.fh;
    const float invW = 1.0f / (float)head.imageWidth;
    const float invH = 1.0f / (float)head.imageHeight;
    // With encoded variances every offset is used unscaled.
    const float vx = varianceEncoded ? 1.0f : head.var[0];
    const float vy = varianceEncoded ? 1.0f : head.var[1];
    const float vw = varianceEncoded ? 1.0f : head.var[2];
    const float vh = varianceEncoded ? 1.0f : head.var[3];
    for (int32_t s = 0; s < head.numSizes; s++) {
      // A plane is decoded whole or not at all, so the boxes stop at the last plane that fits.
      if (boxIndex + plane > maxBoxes) {
        return boxIndex; // the buffers hold no more boxes
      }
      ZARN_detectionPriorBoxes(head.sizes[2 * s], head.sizes[2 * s + 1], head.fw, head.fh, head.offset,
                               head.stepX, head.stepY, invW, invH, priorScratch);
      // Each plane's four offset planes follow the previous plane's, starting at 4 values per box
      // decoded so far.
      ZARN_detectionDecodeBoxes(offsets + 4 * (size_t)boxIndex, (int32_t)plane, scale, priorScratch, vx, vy, vw,
                                vh, decoded, codeType, &boxIndex);
    }
  }
  return boxIndex;
}

float ZARN_detectionInputScale(int32_t quantStyle, int32_t q) {
  if (quantStyle == ZARN_quantStyleDynamic) {
    // Dynamic style: 255 over the Q, with a Q of 0 or less read as 1; for example Q 51 gives 5.
    return 255.0f / (float)(q > 0 ? q : 1);
  }
  // Other styles: 2 to the power -Q, the exponent held to [-127, 150] so the result stays a float;
  // for example Q 7 gives 1/128.
  const int32_t e = q < -127 ? -127 : (q > 150 ? 150 : q);
  return ldexpf(1.0f, -e);
}

int32_t ZARN_detectionThresholdWord(float confThreshold) {
  // The threshold goes to Q15 in the upper half, the same place the candidate words hold their
  // probability.
  const float t = confThreshold * 32768.0f;
  if (t >= 32768.0f) {
    return INT32_MAX; // no probability lies above it
  }
  int32_t q = ZARN_truncToInt32(t);
  // A very negative threshold becomes the smallest word, so every probability clears it.
  if (q < -32768) {
    q = -32768;
  }
  // Shifted as unsigned; for example 0.5 gives 16384 << 16.
  return (int32_t)((uint32_t)q << 16);
}

// Candidate word of a probability: Q15 probability (held at 32,767 so that a certain box keeps the sign bit
// clear and ranks first) in the upper half, box index in the lower.
static inline int32_t ZARN_detectionWord(float p, int32_t boxIndex) {
  // For example p 0.75 gives 24576; only the low 16 bits of the box index survive in the word.
  int32_t q15 = ZARN_truncToInt32(p * 32768.0f);
  if (q15 < 0) {
    q15 = 0;
  } else if (q15 > 32767) {
    q15 = 32767;
  }
  return (int32_t)(((uint32_t)q15 << 16) | ((uint32_t)boxIndex & 0xFFFFu));
}

// Probability of every class for every box by a soft-max over its int8 scores; words above the
// threshold are appended per class, lists listStride apart, with counts[c] holding each list's
// length.
void ZARN_detectionSoftmax(const int8_t *scores, int32_t numBoxes, int32_t numClasses, int32_t *candidates,
                           int32_t listStride, int32_t *counts, int32_t thresholdWord, float *scratch,
                           float scoreScale, const float *table, int32_t tableFloats, int32_t backgroundLabelId) {
  for (int32_t c = 0; c < numClasses; c++) {
    counts[c] = 0;
  }
  if (numClasses <= 0) {
    return;
  }
  const int32_t numHeads = ZARN_detectionNumHeads(table, tableFloats);
  int32_t pos = 1;
  int32_t boxBase = 0;
  for (int32_t h = 0; h < numHeads; h++) {
    zarnDetectionHead_t head;
    if (!ZARN_detectionReadHead(table, tableFloats, &pos, &head)) {
      return;
    }
    const int64_t plane = (int64_t)head.fw * (int64_t)head.fh;
    for (int32_t s = 0; s < head.numSizes; s++) {
      // The score walk follows the same heads and stops where the decoded boxes ended.
      if (boxBase + plane > numBoxes) {
        return;
      }
      // numClasses planes of this box size, one after the other.
      const int8_t *sp = scores + (size_t)numClasses * (size_t)boxBase;
      for (int64_t k = 0; k < plane; k++) {
        // -128 is the smallest int8, so the maximum over the classes is found from any scores.
        int32_t m = -128;
        for (int32_t c = 0; c < numClasses; c++) {
          m = std::max<int32_t>(m, sp[(size_t)c * (size_t)plane + (size_t)k]);
        }
        float sum = 0.0f;
        for (int32_t c = 0; c < numClasses; c++) {
          const int32_t v = sp[(size_t)c * (size_t)plane + (size_t)k];
          // Subtracting the maximum keeps every exponent at 0 or below; the largest term is 1, so
          // the sum is at least 1.
          scratch[c] = ZARN_detectionExp(scoreScale * (float)(v - m));
          sum += scratch[c];
        }
        const float inv = 1.0f / sum;
        const int32_t box = boxBase + (int32_t)k;
        for (int32_t c = 0; c < numClasses; c++) {
          // The background class gets no candidates, so its list stays empty.
          if (c == backgroundLabelId) {
            continue;
          }
          const int32_t word = ZARN_detectionWord(scratch[c] * inv, box);
          if (word > thresholdWord) {
            // Within a class, candidates are appended in box order.
            candidates[(size_t)c * (size_t)listStride + (size_t)counts[c]] = word;
            counts[c]++;
          }
        }
      }
      boxBase += (int32_t)plane;
    }
  }
}

// Sorts the words in descending order, best probability first, and returns how many to keep: k, or
// all n when k is negative or at least n.
int32_t ZARN_detectionSortTopK(int32_t *words, int32_t k, int32_t n) {
  if (n <= 0) {
    return 0;
  }
  // Equal words are equal values, so the order of the result does not depend on the sort's stability.
  std::sort(words, words + n, [](int32_t a, int32_t b) { return a > b; });
  return (k >= 0 && k < n) ? k : n;
}

float ZARN_detectionIoU(const float *a, const float *b) {
  // Boxes are (xmin, ymin, xmax, ymax); boxes apart on either axis overlap by 0.
  if (b[0] > a[2] || b[2] < a[0] || b[1] > a[3] || b[3] < a[1]) {
    return 0.0f;
  }
  const float iw = std::min(a[2], b[2]) - std::max(a[0], b[0]);
  const float ih = std::min(a[3], b[3]) - std::max(a[1], b[1]);
  // Boxes that only touch have no area in common, and a NaN width or height also gives 0.
  if (!(iw > 0.0f && ih > 0.0f)) {
    return 0.0f;
  }
  const float inter = iw * ih;
  const float areaA = (a[2] - a[0]) * (a[3] - a[1]);
  const float areaB = (b[2] - b[0]) * (b[3] - b[1]);
  // For example (0, 0, 2, 2) and (1, 1, 3, 3) meet in 1 over a union of 7, about 0.143.
  return inter / (areaA + areaB - inter);
}

int32_t ZARN_detectionNms(const float *decoded, int32_t *candidates, int32_t count, float threshold, float eta,
                          int32_t topK, int32_t *kept) {
  const int32_t n = ZARN_detectionSortTopK(candidates, topK, count);
  float t = threshold;
  int32_t numKept = 0;
  for (int32_t i = 0; i < n; i++) {
    const int32_t word = candidates[i];
    // The low 16 bits of a word give its box.
    const float *box = decoded + (size_t)(word & 0xFFFF) * ZARN_DETECT_BOX_WORDS;
    bool keep = true;
    for (int32_t j = 0; j < numKept && keep; j++) {
      const float *other = decoded + (size_t)(kept[j] & 0xFFFF) * ZARN_DETECT_BOX_WORDS;
      if (ZARN_detectionIoU(box, other) > t) {
        keep = false;
      }
    }
    if (keep) {
      kept[numKept++] = word;
      // Adaptive suppression: each keep multiplies the threshold by eta while it is above 0.5; for
      // example 0.6 with eta 0.9 goes to 0.54, then 0.486, then stays there.
      if (eta < 1.0f && t > 0.5f) {
        t *= eta;
      }
    }
  }
  return numKept;
}

static void ZARN_detectionWriteSlot(uint8_t *out, int32_t slot, const float values[ZARN_DETECT_VALUES]) {
  // Slot k starts k x ZARN_DETECT_BYTES bytes in.
  memcpy(out + (size_t)slot * ZARN_DETECT_BYTES, values, ZARN_DETECT_BYTES);
}

int32_t ZARN_detectionOutputRun(const sZARN_DetectOutputParams_t *prm, const int8_t *offsets, float offsetScale,
                                const int8_t *scores, float scoreScale, int32_t scoreCount, const float *table,
                                int32_t tableFloats, const zarnDetectionPlan_t *plan,
                                const zarnDetectionWork_t *work, uint8_t *out, int32_t outSlots) {
  // Decodes the boxes, scores the classes, suppresses per class, gathers the kept words with
  // labels, optionally keeps the best keepTopK, then writes and fills the output slots; returns
  // the detections written.
  const int32_t nc = plan->numClasses;
  const int32_t q = plan->numBoxes;
  const int32_t bg = prm->backgroundLabelId;

  // Boxes the work buffers and the score input both hold.
  int32_t maxBoxes = q;
  // Boxes are also limited to those whose scores are all present.
  if (nc > 0 && scoreCount / nc < maxBoxes) {
    maxBoxes = scoreCount / nc;
  }

  const int32_t numBoxes = ZARN_detectionDecodeHeads(offsets, offsetScale, prm->codeType, table, tableFloats,
                                                     work->boxes, work->scratch, maxBoxes, prm->varianceEncoded);
  // The candidate list stride q matches the per-class lists the plan sized.
  ZARN_detectionSoftmax(scores, numBoxes, nc, work->candidates, q, work->counts,
                        ZARN_detectionThresholdWord(prm->confThreshold), work->scratch, scoreScale, table,
                        tableFloats, bg);

  // Suppression per class; the kept words of all classes one after the other, counts in place.
  const int32_t topK = (prm->topK < 0) ? -1 : std::min(prm->topK, plan->topK);
  int32_t keptTotal = 0;
  for (int32_t c = 0; c < nc; c++) {
    if (c == bg) {
      work->counts[c] = 0;
      continue;
    }
    work->counts[c] = ZARN_detectionNms(work->boxes, work->candidates + (size_t)c * (size_t)q, work->counts[c],
                                        prm->nmsThreshold, prm->eta, topK, work->kept + keptTotal);
    keptTotal += work->counts[c];
  }

  // Gather with labels, classes ascending.
  int32_t numGathered = 0;
  int32_t keptPos = 0;
  // Gathered words run by class ascending, then by score within a class.
  for (int32_t c = 0; c < nc; c++) {
    for (int32_t i = 0; i < work->counts[c]; i++) {
      work->gathered[numGathered] = work->kept[keptPos + i];
      work->labels[numGathered] = c;
      numGathered++;
    }
    keptPos += work->counts[c];
  }

  printf("\n");
  printf("Target: number label value xmin  ymin  xmax  ymax");

  int32_t numToWrite = numGathered;
  // Reordering happens only when keepTopK cuts the list.
  if (prm->keepTopK >= 0 && prm->keepTopK < numGathered) {
    // Best words first; equal words keep their order, labels move along.
    std::vector<int64_t> order((size_t)numGathered);
    for (int32_t i = 0; i < numGathered; i++) {
      order[(size_t)i] = i;
    }
    // Sorting indices stably keeps the class order among equal words.
    std::stable_sort(order.begin(), order.end(),
                     [&](int64_t a, int64_t b) { return work->gathered[a] > work->gathered[b]; });
    std::vector<int32_t> words((size_t)numGathered);
    std::vector<int32_t> labels((size_t)numGathered);
    for (int32_t i = 0; i < numGathered; i++) {
      words[(size_t)i] = work->gathered[order[(size_t)i]];
      labels[(size_t)i] = work->labels[order[(size_t)i]];
    }
    std::copy(words.begin(), words.end(), work->gathered);
    std::copy(labels.begin(), labels.end(), work->labels);
    numToWrite = prm->keepTopK;
  }

  // Without an output buffer there are no slots, so nothing is written or filled.
  const int32_t slots = (out != nullptr) ? std::max(outSlots, 0) : 0;
  int32_t written = std::min(numToWrite, slots);
  for (int32_t k = 0; k < written; k++) {
    const int32_t word = work->gathered[k];
    const float *box = work->boxes + (size_t)(word & 0xFFFF) * ZARN_DETECT_BOX_WORDS;
    // Index, label, the Q15 probability back as a float (upper half 24576 gives 0.75), then the
    // box corners.
    const float values[ZARN_DETECT_VALUES] = {(float)k,
                                             (float)work->labels[k],
                                             (float)(word >> 16) * (1.0f / 32768.0f),
                                             box[0],
                                             box[1],
                                             box[2],
                                             box[3]};
    ZARN_detectionWriteSlot(out, k, values);
    printf("Target: %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f %5.2f\n", values[0], values[1], values[2], values[3],
           values[4], values[5], values[6]);
  }
  if (numToWrite > written) {
    printf("Detection output: %d detections, output 0 holds %d; the rest are not written\n", numToWrite, slots);
  }
  // Slots left up to keepTopK, within the buffer, get a row marked -1.
  if (prm->keepTopK > written) {
    const float empty[ZARN_DETECT_VALUES] = {-1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    const int32_t fillTo = std::min(prm->keepTopK, slots);
    for (int32_t k = written; k < fillTo; k++) {
      ZARN_detectionWriteSlot(out, k, empty);
    }
  }
  return written;
}

// The first `count` values of the tensor its producer writes (record `producer`, images `imagePitch` apart), in
// image, channel, line and column order from the first value at buf + 4 lines + 4. A tensor whose values lie
// there as one run (a vector, a flatten's output) is read in place; any other (bordered planes, a channel split
// of several images) is gathered into `packed` at its pitches.
static const int8_t *ZARN_detectionInputValues(const sZARN_DataParams_t *producer, int64_t imagePitch,
                                               const uint8_t *buf, int64_t count, std::vector<int8_t> *packed) {
  const int64_t line = producer->pitch[ZARN_PITCH_LINE];
  const int64_t chan = producer->pitch[ZARN_PITCH_CHANNEL];
  // Missing dimensions read as 1, a missing width as 0.
  const int64_t n = std::max(producer->dim[ZARN_DIM_N], 1);
  const int64_t c = std::max(producer->dim[ZARN_DIM_C], 1);
  const int64_t h = std::max(producer->dim[ZARN_DIM_H], 1);
  const int64_t w = std::max(producer->dim[ZARN_DIM_W], 0);
  const uint8_t *first = buf + ZARN_firstValidOffset(producer->pitch[ZARN_PITCH_LINE]);
  // One run when each line, channel and image follows the previous one with no gap; for example 10
  // columns at a line pitch of 10.
  const bool oneRun = (h == 1 || line == w) && (c == 1 || chan == h * w) && (n == 1 || imagePitch == c * h * w);
  if (oneRun || w == 0) {
    return (const int8_t *)first;
  }
  // At most count values are copied, and never more than the tensor has.
  const int64_t take = std::min(count, n * c * h * w);
  // At least one element, so the returned pointer is a real buffer even for no values.
  packed->resize((size_t)std::max<int64_t>(take, 1));
  int64_t e = 0;
  for (int64_t i = 0; i < n && e < take; i++) {
    for (int64_t ch = 0; ch < c && e < take; ch++) {
      for (int64_t y = 0; y < h && e < take; y++) {
        // The last line copied may be cut short to stop at count.
        const int64_t len = std::min(w, take - e);
        memcpy(packed->data() + e, first + ZARN_imageOffset(imagePitch, i) + ch * chan + y * line, (size_t)len);
        e += len;
      }
    }
  }
  return packed->data();
}

int32_t ZARN_detectionOutputProcess(zarnAlgObj_t *algHandle, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                                    uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                    zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)scratch;
  // Checks the plan, the work buffers and both inputs, reads the inputs at their producers'
  // layout, resolves the prior table and the output slots, then runs the detection.
  sZARN_Network_t *net = &algHandle->createParams->network;
  sZARN_DetectOutputParams_t prm;
  ZARN_detectionReadParams(layer, &prm);

  zarnDetectionPlan_t plan;
  if (ZARN_detectionPlan(layer, layerCtx->layerIndex, &plan) != 0) {
    return 1;
  }
  for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
    // Any buffer the plan gives a size must have been carved by set-up.
    if (plan.bytes[i] != 0 && layerCtx->detect.workBuf[i] == nullptr) {
      printf("Detection output layer %d: work buffer %d was not set up\n", layerCtx->layerIndex, i);
      return 1;
    }
  }
  if (layer->numInBufs < 2 || inPtrs[0] == nullptr || inPtrs[1] == nullptr) {
    printf("Detection output layer %d: the box offsets (input 0) and class scores (input 1) need buffers\n",
           layerCtx->layerIndex);
    return 1;
  }

  // Inputs are the values of the tensors their producers write, read at the producers' pitches; without a
  // producer the layer's own input record stands in.
  const sZARN_DataParams_t *prod0 = ZARN_getDataParams(net, layer->inData[0].dataId);
  const sZARN_DataParams_t *prod1 = ZARN_getDataParams(net, layer->inData[1].dataId);
  if (prod0 == nullptr) {
    prod0 = &layer->inData[0];
  }
  if (prod1 == nullptr) {
    prod1 = &layer->inData[1];
  }
  // The score count comes from the layer's own input record, not the producer's.
  const int64_t scoreCount64 = ZARN_detectionElemCount(&layer->inData[1]);
  const int32_t scoreCount = (int32_t)std::min<int64_t>(scoreCount64, INT32_MAX);
  std::vector<int8_t> packedOffsets, packedScores;
  // Offsets are read as four values per planned box.
  const int8_t *offsets = ZARN_detectionInputValues(prod0, ZARN_inputImagePitch(net, &layer->inData[0]), inPtrs[0],
                                                    4 * (int64_t)plan.numBoxes, &packedOffsets);
  const int8_t *scores = ZARN_detectionInputValues(prod1, ZARN_inputImagePitch(net, &layer->inData[1]), inPtrs[1],
                                                   scoreCount64, &packedScores);
  const float offsetScale = ZARN_detectionInputScale(net->quantStyle, prod0->dataQ);
  const float scoreScale = ZARN_detectionInputScale(net->quantStyle, prod1->dataQ);

  // The table is read only up to its float count and its registered size.
  const float *table = (const float *)ZARN_devMemResolve(prm.priorTable);
  int64_t tableFloats = prm.priorTableFloats > 0 ? prm.priorTableFloats : 0;
  // A table larger than its registered buffer is read only as far as the buffer goes.
  tableFloats = std::min<int64_t>(tableFloats, (int64_t)(ZARN_devMemSize(prm.priorTable) / sizeof(float)));
  // Without a table there are no heads, so no boxes are decoded.
  if (table == nullptr) {
    tableFloats = 0;
  }

  zarnDetectionWork_t work;
  work.scratch = (float *)layerCtx->detect.workBuf[ZARN_DETECT_BUF_SCRATCH];
  work.boxes = (float *)layerCtx->detect.workBuf[ZARN_DETECT_BUF_BOXES];
  work.candidates = (int32_t *)layerCtx->detect.workBuf[ZARN_DETECT_BUF_CANDIDATES];
  work.kept = (int32_t *)layerCtx->detect.workBuf[ZARN_DETECT_BUF_KEPT];
  work.gathered = (int32_t *)layerCtx->detect.workBuf[ZARN_DETECT_BUF_GATHERED];
  work.counts = (int32_t *)layerCtx->detect.workBuf[ZARN_DETECT_BUF_COUNTS];
  work.labels = (int32_t *)layerCtx->detect.workBuf[ZARN_DETECT_BUF_LABELS];

  // Output 0 holds its detection slots after a border of 4 lines and 4 columns, within the buffer's images.
  const sZARN_DataParams_t *out0 = &layer->outData[0];
  uint8_t *out = nullptr;
  int32_t outSlots = 0;
  if (outPtrs[0] != nullptr) {
    // Slots start after 4 lines and 4 columns; those that fit in the images' bytes after that
    // border limit the count.
    const int64_t border = 4 * (int64_t)out0->pitch[ZARN_PITCH_LINE] + 4;
    const int64_t bufBytes = (int64_t)std::max(out0->dim[ZARN_DIM_N], 1) * (int64_t)out0->pitch[ZARN_PITCH_IMAGE];
    const int64_t fit = bufBytes > border ? (bufBytes - border) / ZARN_DETECT_BYTES : 0;
    outSlots = (int32_t)std::min<int64_t>(ZARN_detectionOutputSlots(layer), fit);
    out = outPtrs[0] + border;
  }

  ZARN_detectionOutputRun(&prm, offsets, offsetScale, scores, scoreScale, scoreCount, table, (int32_t)tableFloats,
                          &plan, &work, out, outSlots);
  return 1;
}

// Lays out output 0, checks the plan, takes the output buffer (through reuse when enabled) and
// grows the arena record by the plan's total work space.
int32_t ZARN_detectionOutputAlloc(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  sZARN_Layer_t *layer = &createParams->network.layers[layerIdx];
  uint32_t size = 0;
  const int32_t layout = ZARN_detectionOutputLayout(layer, layerIdx, createParams->network.dataElemSize, &size);
  if (layout != 0) {
    return layout;
  }
  zarnDetectionPlan_t plan;
  if (ZARN_detectionPlan(layer, layerIdx, &plan) != 0) {
    return ZARN_STATUS_LAYER_MEMORY;
  }
  if (createParams->bufReuseMode != 0) {
    // In reuse mode the size the reuse step returns replaces the layout's and is recorded for the
    // layer.
    size = ZARN_reuseOutBuf(createParams, layerIdx, size);
    ZARN_getReuseTable()->sizes[layerIdx] = size;
  }
  const int32_t status = ZARN_reserveOutBuf(createParams, layerIdx, memRecs, size);
  if (status != 0) {
    return status;
  }
  sZARN_MemRec_t *arena = &memRecs[ZARN_REC_ARENA];
  // A negative arena size counts as 0; the sum is in 64 bits so the check cannot wrap.
  const uint64_t grown = (uint64_t)(arena->size < 0 ? 0 : arena->size) + plan.total;
  if (grown > ZARN_DETECT_MAX_BYTES) {
    ZARN_printf("ZARN algAlloc: detection output layer %d makes memory record 7 larger than %llu bytes\n", layerIdx,
                (unsigned long long)ZARN_DETECT_MAX_BYTES);
    return ZARN_STATUS_LAYER_MEMORY;
  }
  arena->size = (int32_t)grown;
  return 0;
}

int32_t ZARN_detectionOutputSetup(zarnLayerInitArgs_t *args) {
  const sZARN_Layer_t *layer = &args->createParams->network.layers[args->layerIdx];
  sZARN_DetectOutputParams_t prm;
  ZARN_detectionReadParams(layer, &prm);
  // A table with floats but no buffer is refused before anything is carved.
  if (prm.priorTableFloats > 0 && ZARN_devMemResolve(prm.priorTable) == nullptr) {
    ZARN_printf("ZARN algInit: detection output layer %d, the prior-box table (word 0, handle %u) has no buffer\n",
                args->layerIdx, prm.priorTable);
    return ZARN_STATUS_UNSUPPORTED;
  }
  zarnDetectionPlan_t plan;
  if (ZARN_detectionPlan(layer, args->layerIdx, &plan) != 0) {
    return ZARN_STATUS_LAYER_MEMORY;
  }
  const sZARN_MemRec_t *arena = &args->memRecs[ZARN_REC_ARENA];
  // Carves each work buffer in carve order from the arena at *arenaOffset, failing when one would
  // end past the arena.
  for (int32_t i = 0; i < ZARN_DETECT_NUM_WORK_BUFS; i++) {
    const int32_t word = ZARN_detectionCarveOrder[i];
    const uint64_t end = (uint64_t)*args->arenaOffset + plan.bytes[word];
    if (end > (uint64_t)(arena->size < 0 ? 0 : arena->size)) {
      ZARN_printf("ZARN algInit: detection output layer %d needs %u bytes of memory record 7 beyond its %d bytes\n",
                  args->layerIdx, plan.bytes[word], arena->size);
      return ZARN_STATUS_LAYER_MEMORY;
    }
    // The context gets the buffer's address, and the offset moves past it so the next buffer or
    // layer carves after it.
    args->ctx->detect.workBuf[word] = (uint8_t *)arena->base + *args->arenaOffset;
    *args->arenaOffset = (uint32_t)end;
  }
  return 0;
}
