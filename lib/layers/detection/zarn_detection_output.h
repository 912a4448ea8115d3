// Detection-output layer (type 19): turns the 8-bit box-offset and class-score maps of a single-shot detector
// into a list of detections, on the host in single precision: prior boxes from a table, box decoding, a
// per-box soft-max over the classes, thresholding, per-class non-maximum suppression, an optional overall
// top-k, then seven floats per detection written to output 0 and printed.
#ifndef ZARN_DETECTION_OUTPUT_H
#define ZARN_DETECTION_OUTPUT_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_records.h"

// The box index of a candidate word has 16 bits.
#define ZARN_DETECT_MAX_BOXES (65536)
// One detection in the output: index, label, score, xmin, ymin, xmax, ymax.
#define ZARN_DETECT_VALUES (7)
#define ZARN_DETECT_BYTES (ZARN_DETECT_VALUES * 4)
// Floats per decoded box (xmin, ymin, xmax, ymax, a word not written) and per prior box.
#define ZARN_DETECT_BOX_WORDS (5)
#define ZARN_DETECT_PRIOR_WORDS (4)

// The seven work buffers of the layer context, in context-word order.
enum {
  ZARN_DETECT_BUF_SCRATCH = 0,    // prior boxes of one box size, then the soft-max terms of one box
  ZARN_DETECT_BUF_BOXES = 1,      // decoded boxes
  ZARN_DETECT_BUF_CANDIDATES = 2, // per-class candidate lists, numBoxes entries per class
  ZARN_DETECT_BUF_KEPT = 3,       // suppression results of all classes, one after the other
  ZARN_DETECT_BUF_GATHERED = 4,   // gathered detections
  ZARN_DETECT_BUF_COUNTS = 5,     // per-class counts
  ZARN_DETECT_BUF_LABELS = 6      // labels of the gathered detections
};

// Capacities and work-buffer sizes of one detection-output layer. algAlloc sizes record 7 with `total`,
// algInit carves the buffers with `bytes`, and the process bounds every write with the capacities.
typedef struct {
  int32_t numBoxes;   // boxes the buffers hold: element count of input 0 / 4, at most 65,536
  int32_t numClasses; // numClasses (a negative count reads as 0)
  int32_t topK;       // suppression results per class: topK, or numBoxes when negative or larger
  uint32_t bytes[ZARN_DETECT_NUM_WORK_BUFS]; // per context word, each a multiple of 128
  uint32_t total;     // sum of bytes
} zarnDetectionPlan_t;

// Order in which the work buffers are carved from record 7.
extern const int32_t ZARN_detectionCarveOrder[ZARN_DETECT_NUM_WORK_BUFS];

// Fills the plan of a detection-output layer. Returns 0, or -1 after a message when the work space would
// not fit a memory record.
int32_t ZARN_detectionPlan(const sZARN_Layer_t *layer, int32_t layerIdx, zarnDetectionPlan_t *plan);

// Detections output 0 can hold: keepTopK (when not negative) or N x C x H x W / 7 floats' worth, the larger.
int32_t ZARN_detectionOutputSlots(const sZARN_Layer_t *layer);

// Pitches of output 0 (line pitch W + 8; channel pitch (H + 4) x (W + 8), grown in whole lines until one
// channel holds every detection slot after the 4-line, 4-column border) and its byte size N x C x
// dataElemSize x channel pitch. Returns 0 and sets the pitches, or after a message ZARN_STATUS_LAYER_SHAPE for
// a negative dimension and ZARN_STATUS_LAYER_MEMORY when a size overflows.
int32_t ZARN_detectionOutputLayout(sZARN_Layer_t *layer, int32_t layerIdx, int32_t dataElemSize,
                                   uint32_t *size);

// algAlloc step of the layer type: output pitches and size (ZARN_detectionOutputLayout), reuse and
// reservation, then record 7 grows by the work space. Returns 0 or a negative status.
int32_t ZARN_detectionOutputAlloc(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[]);

// algInit step of the layer type: refuses a prior-box table that resolves to no buffer (-1120), then carves
// the seven work buffers from record 7 into the layer context, in ZARN_detectionCarveOrder.
int32_t ZARN_detectionOutputSetup(zarnLayerInitArgs_t *args);

// Work buffers as the process sees them.
typedef struct {
  float *scratch;       // ZARN_DETECT_BUF_SCRATCH
  float *boxes;         // ZARN_DETECT_BUF_BOXES
  int32_t *candidates;  // ZARN_DETECT_BUF_CANDIDATES
  int32_t *kept;        // ZARN_DETECT_BUF_KEPT
  int32_t *gathered;    // ZARN_DETECT_BUF_GATHERED
  int32_t *counts;      // ZARN_DETECT_BUF_COUNTS
  int32_t *labels;      // ZARN_DETECT_BUF_LABELS
} zarnDetectionWork_t;

// Builds the prior boxes of one box size over an FW x FH feature map, lines outer: four floats per box.
void ZARN_detectionPriorBoxes(float boxWidth, float boxHeight, int32_t fw, int32_t fh, float offset,
                              float stepX, float stepY, float invImageWidth, float invImageHeight, float *boxes);

// Decodes numPriors boxes from four offset planes of numPriors values each, appending them to the decoded
// boxes at *boxIndex (advanced by numPriors).
void ZARN_detectionDecodeBoxes(const int8_t *offsets, int32_t numPriors, float scale, const float *priors,
                               float vx, float vy, float vw, float vh, float *decoded, int32_t codeType,
                               int32_t *boxIndex);

// Decodes every head and box size of the prior table (tableFloats floats) that fits in maxBoxes boxes; the
// walk stops at the first head or box size that does not fit. Returns the number of boxes decoded.
int32_t ZARN_detectionDecodeHeads(const int8_t *offsets, float scale, int32_t codeType, const float *table,
                                  int32_t tableFloats, float *decoded, float *priorScratch, int32_t maxBoxes,
                                  int32_t varianceEncoded);

// Class probabilities of the first numBoxes boxes of the table's walk; appends each candidate word above the
// threshold word to its class's list (class c at candidates + c x listStride), skipping the background class.
void ZARN_detectionSoftmax(const int8_t *scores, int32_t numBoxes, int32_t numClasses, int32_t *candidates,
                           int32_t listStride, int32_t *counts, int32_t thresholdWord, float *scratch,
                           float scoreScale, const float *table, int32_t tableFloats, int32_t backgroundLabelId);

// The real value of one step of an input whose producer has Q q: 255 / q in quantisation style 1 (a q of 0 or
// less counting as 1), 2^-q otherwise (q counts fraction bits), formed from q itself and held to [-127, 150]
// so that the step is finite: below, no non-zero 8-bit value has a finite real value in single precision;
// above, every value reads as 0, as at 150.
float ZARN_detectionInputScale(int32_t quantStyle, int32_t q);

// The threshold word of a confidence threshold: trunc(threshold x 32768) << 16, held within the word range.
int32_t ZARN_detectionThresholdWord(float confThreshold);

// Sorts n words in descending order; returns k when 0 <= k < n, else n.
int32_t ZARN_detectionSortTopK(int32_t *words, int32_t k, int32_t n);

// Intersection over union of two boxes (xmin, ymin, xmax, ymax).
float ZARN_detectionIoU(const float *a, const float *b);

// Non-maximum suppression of one class's candidate list; returns the number of kept words.
int32_t ZARN_detectionNms(const float *decoded, int32_t *candidates, int32_t count, float threshold, float eta,
                          int32_t topK, int32_t *kept);

// The whole layer over plain buffers: offsets and scores at their first valid element, the prior table,
// the work buffers of `plan`, and an output of outSlots detections at its first valid element (null: nothing
// is written). Returns the number of detections written.
int32_t ZARN_detectionOutputRun(const sZARN_DetectOutputParams_t *prm, const int8_t *offsets, float offsetScale,
                                const int8_t *scores, float scoreScale, int32_t scoreCount, const float *table,
                                int32_t tableFloats, const zarnDetectionPlan_t *plan,
                                const zarnDetectionWork_t *work, uint8_t *out, int32_t outSlots);

// Layer process (common process call shape); returns 1.
int32_t ZARN_detectionOutputProcess(zarnAlgObj_t *algHandle, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                                    uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                    zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
