// Concatenation layer: up to 16 inputs joined along the channel axis (or as one flat run of bytes per image),
// each input requantised to the output's scale block by block through the requantising copy kernels.
#ifndef ZARN_CONCAT_H
#define ZARN_CONCAT_H

#include <cstddef>
#include <cstdint>

#include "zarn_alg.h"
#include "zarn_planes.h"
#include "zarn_records.h"

// The concatenation parameters of a layer record (the start of its parameter union); other words are not read.
typedef struct {
  int32_t axis;     // 0: channel concatenation; any other value: flat concatenation
  int32_t outDataQ; // Q of the output, written by the layer
} sZARN_ConcatParams_t;

static_assert(sizeof(sZARN_ConcatParams_t) <= sizeof(uZARN_LayerParams_t), "concatenation record fits the union");
static_assert(offsetof(sZARN_ConcatParams_t, axis) == 0, "concatenation axis word");
static_assert(offsetof(sZARN_ConcatParams_t, outDataQ) == 4, "concatenation outDataQ word");

inline sZARN_ConcatParams_t *ZARN_concatParams(sZARN_Layer_t *layer) {
  return reinterpret_cast<sZARN_ConcatParams_t *>(layer->layerParams.words);
}

// Refuses, with a line naming the layer and the problem and ZARN_STATUS_UNSUPPORTED: a quantisation style
// other than 1 or 10; inputs with other image counts than input 0's, or more images than the output; for
// channel concatenation inputs whose width or height differs from input 0's, an input 0 whose width or height
// differs from the output's, and channels that sum to more than the output has; for flat concatenation inputs
// whose bytes sum to more than an output image holds (C x H x W). Returns 0 otherwise.
int32_t ZARN_concatCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex);
// The check step of the layer-type table.
int32_t ZARN_concatInitCheck(zarnLayerInitArgs_t *args);

// Scale factors of the inputs: from the inputs' Q values (already halved for an unsigned input into a signed
// output) the output scale and each input's 16-bit multiplier.
typedef struct {
  int32_t minQ;           // the smallest Q (the int32 maximum without inputs)
  int32_t rawFactor[ZARN_MAX_IN_BUFS]; // each input's factor before the output multiplier
  int32_t largestFactor;  // the largest raw factor, at least 0
  int32_t range;          // largest factor x 127 (signed output) or x 255
  int32_t scaleRange;     // the range the output scale represents
  int32_t multiplier;     // output scale multiplier
  int32_t shift;          // and its shift
  int32_t factor[ZARN_MAX_IN_BUFS]; // each input's multiplier, 0 to 65535
  int32_t inShift[ZARN_MAX_IN_BUFS]; // each input's rounding shift (style 1: the output scale's shift)
} zarnConcatScale_t;

void ZARN_concatScaleFactors(const int32_t q[], const int32_t inSigned[], int32_t numIn, int32_t outSigned,
                             zarnConcatScale_t *scale);

// Quantisation style 10, where a Q counts fraction bits: the output takes the smallest of the inputs' Qs, an
// unsigned input joined to a signed output counting one bit fewer (0..255 needs one more bit than -128..127
// holds), in minQ (0 without inputs). Each input is brought to it by its factor 1 and a rounding shift of its
// Q less the output's, held at 24 (from 9 on every byte gives 0 already), so that no value wraps or is scaled
// up: the copy saturates at most the rounded top of an unsigned input. range is the output type's top.
void ZARN_concatPow2Shifts(const int32_t q[], const int32_t inSigned[], int32_t numIn, int32_t outSigned,
                           zarnConcatScale_t *scale);

// What both programs read and derive of a concatenation layer for one call.
typedef struct {
  int32_t numIn;
  int32_t axis;
  int32_t images;         // N of input 0
  int32_t width, height;  // W and H of input 0
  int32_t outC, outW, outH, outLinePitch, outChPitch, outSigned;
  int64_t outImagePitch;  // the output's recorded: image n is written n image pitches in
  int32_t quantStyle;
  int32_t inC[ZARN_MAX_IN_BUFS], inW[ZARN_MAX_IN_BUFS], inH[ZARN_MAX_IN_BUFS];
  int32_t inLinePitch[ZARN_MAX_IN_BUFS], inChPitch[ZARN_MAX_IN_BUFS]; // the producers'
  int64_t inImagePitch[ZARN_MAX_IN_BUFS]; // the producers': image n of an input starts n image pitches in
  int32_t inSigned[ZARN_MAX_IN_BUFS];
  int32_t inQ[ZARN_MAX_IN_BUFS];  // the producers' Qs (style 1: halved for an unsigned input into a signed output)
  int64_t flatElems;      // elements of all inputs of one image (flat concatenation)
  int32_t qRefused;       // 1: the style-10 output Q left its window (the verdict is FAILED in both programs)
  zarnConcatScale_t scale;
} zarnConcatSizes_t;

// Output-Q update of a call: ZARN_updateOutQ in orvel_bench, ZARN_updateOutQRef in orvel_bench_ref.
typedef int32_t (*zarnConcatUpdateQFxn)(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                                        int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst,
                                        int32_t pctLater);

// The preparation both programs share: reads the sizes, clears output 0 when bufReuseMode is 2, and in the
// dynamic styles derives the scale factors and folds the output's Q and range once per image (once when there
// is no image). Returns 1 when the layer is to be computed, 0 in style 0 (nothing else done).
int32_t ZARN_concatPrepare(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                           zarnConcatUpdateQFxn updateQ, zarnConcatSizes_t *sizes);

// One element requantised: value x factor, rounded half up by shift (not rounded for 0) in 64 bits, saturated
// to the output type.
int32_t ZARN_concatRequant(int32_t value, int32_t factor, int32_t shift, int32_t outSigned);

// Flat concatenation lays each image's run out in the output's channels, lines and columns (zarn_planes.h).
zarnRunLayout_t ZARN_concatRunLayout(const zarnConcatSizes_t *sizes);

// The reference image: images x outC x outH x outW bytes, zero where no input lands. Channel concatenation:
// plane n, output channel, line, column; flat concatenation: image n at n x flatElems, the inputs' elements in
// input, channel, line, column order. Null (with a line) when it cannot be allocated; freed with std::free.
uint8_t *ZARN_concatRefImage(const zarnConcatSizes_t *sizes, uint8_t *const inPtrs[ZARN_MAX_IN_BUFS]);

// Requantising copy of one width x height region through the local block buffers (scratch entries 3 and 4),
// the two transfer contexts at the start of scratch entry 0. Returns 1, or 0 (with a line) when the scratch
// entries are too small.
int32_t ZARN_concatCopyPlane(uint8_t *src, uint8_t *dst, uint16_t multiplier, uint16_t shift, uint16_t width,
                             uint16_t height, uint16_t srcPitch, uint16_t dstPitch, int32_t outSigned,
                             int32_t inSigned, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// The accelerator path: every input channel requantised into its place as ZARN_concatCopyPlane copies it, the
// copies of one geometry sharing one transfer configuration (flat concatenation: into its part of the image's
// run, line by line of the output), and (channel concatenation) the
// output channels that no input reaches written as zeros. Returns 1, or 0 when a copy could
// not run.
int32_t ZARN_concatAccelRun(const zarnConcatSizes_t *sizes, uint8_t *const inPtrs[ZARN_MAX_IN_BUFS], uint8_t *out,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// orvel_bench's process: copies, reference, comparison and verdict. Returns 1 on a match, else 0.
int32_t ZARN_concatProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                           uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                           zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// orvel_bench_ref's process: writes the reference image into the output. Returns 1.
int32_t ZARN_concatProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
