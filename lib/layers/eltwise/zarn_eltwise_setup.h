// Element-wise layer (type 5): its parameter record, the per-input shifts or scale factors, and the per-call
// set-up shared by the accelerator path, the comparison and the reference build (sizes, quantisation values
// and the block record handed to the reference).
#ifndef ZARN_ELTWISE_SETUP_H
#define ZARN_ELTWISE_SETUP_H

#include <cstddef>
#include <cstdint>

#include "zarn_alg.h"
#include "zarn_records.h"

// The layer's parameter record: the start of its parameter union. Words 0 to 3 and 7 are not read.
typedef struct {
  int32_t reserved0[4];
  int32_t numChannels; // channels of each input and of the output
  int32_t eltWiseType; // 0 product, 1 sum, 2 maximum (any value other than 0 and 2 sums)
  int32_t numInData;   // number of inputs, 0 to 2
  int32_t reserved1;
  int32_t inDataQ[ZARN_MAX_IN_BUFS]; // Q of each input (fixed-point style)
  int32_t outDataQ;    // Q of the output (fixed-point style); the updated output Q in the dynamic styles
  int32_t outUnsigned; // 1: unsigned 8-bit output; any other value: signed
} sZARN_EltWiseParams_t;

static_assert(sizeof(sZARN_EltWiseParams_t) <= sizeof(uZARN_LayerParams_t), "element-wise record fits the union");
static_assert(offsetof(sZARN_EltWiseParams_t, numChannels) == 16, "numChannels is word 4");
static_assert(offsetof(sZARN_EltWiseParams_t, eltWiseType) == 20, "eltWiseType is word 5");
static_assert(offsetof(sZARN_EltWiseParams_t, numInData) == 24, "numInData is word 6");
static_assert(offsetof(sZARN_EltWiseParams_t, inDataQ) == 32, "inDataQ starts at word 8");
static_assert(offsetof(sZARN_EltWiseParams_t, outDataQ) == 96, "outDataQ is word 24");
static_assert(offsetof(sZARN_EltWiseParams_t, outUnsigned) == 100, "outUnsigned is word 25");

inline sZARN_EltWiseParams_t *ZARN_eltWiseParams(sZARN_Layer_t *layer) {
  return reinterpret_cast<sZARN_EltWiseParams_t *>(layer->layerParams.words);
}
inline const sZARN_EltWiseParams_t *ZARN_eltWiseParams(const sZARN_Layer_t *layer) {
  return reinterpret_cast<const sZARN_EltWiseParams_t *>(layer->layerParams.words);
}

enum { ZARN_ELTWISE_PROD = 0, ZARN_ELTWISE_SUM = 1, ZARN_ELTWISE_MAX = 2 };
#define ZARN_ELTWISE_MAX_INPUTS (2)
#define ZARN_ELTWISE_BLOCK_W (32)
#define ZARN_ELTWISE_MAX_PITCH (65535)

// The operation a type word selects: 0 product, 2 maximum, any other value sum.
inline int32_t ZARN_eltWiseOp(int32_t eltWiseType) {
  return eltWiseType == 0 ? ZARN_ELTWISE_PROD : (eltWiseType == 2 ? ZARN_ELTWISE_MAX : ZARN_ELTWISE_SUM);
}
// Number of inputs the layer combines: numInData held to 0..2.
inline int32_t ZARN_eltWiseInputs(const sZARN_EltWiseParams_t *p) {
  return p->numInData < 0 ? 0 : (p->numInData > ZARN_ELTWISE_MAX_INPUTS ? ZARN_ELTWISE_MAX_INPUTS : p->numInData);
}

// Per-input shifts (fixed-point style) or scale factors (dynamic styles), in input order, and what follows
// from them. Both paths take them from ZARN_eltWiseFactors, so they can never differ.
typedef struct {
  int32_t numInputs;
  int32_t table[ZARN_ELTWISE_MAX_INPUTS]; // shift (style 0, sum and maximum) or scale factor (dynamic styles)
  int32_t inQ[ZARN_ELTWISE_MAX_INPUTS];   // the Q each entry was made from
  int32_t qIn;       // combined input Q of the dynamic styles (the largest Q, or their sum for a product)
  int32_t roundBits; // fixed-point style: the output rounding shift, held to 0..63 (0 or less rounds nothing)
  int32_t fits;      // 1 when every value the kernels form is exact in their lanes
  int64_t largest;   // the largest shift or factor in size, as computed in 64 bits (saturated)
  int32_t shifts;    // 1 when the table holds shifts (fixed-point style)
} zarnEltWiseFactors_t;

// Fills the factors for the style, the operation and the inputs' Q values (outQ: the output Q of the
// fixed-point style). Fixed-point sum and maximum: shift k = maxQ - Q_k with maxQ the largest of 0 and the
// Qs; rounding shift maxQ - outQ (product: the sum of the Qs - outQ). Style 1: factor k = maxQ x 256 / Q_k
// (a Q of 0 counts as 1) with maxQ the largest of 0 and the Qs; style 10: 1 << (maxQ - Q_k) with maxQ the
// largest Q (Qs count fraction bits, so the inputs are aligned to the finest of them). Every factor and
// difference is formed in 64 bits. `fits` is 0 when a shifted input could leave the 40-bit lanes (sum) or
// the 33-bit comparison (maximum) of the fixed-point kernels, or when a scaled combination could leave the
// 32 bits its value is kept in (a factor above 2^31 / 255 in size never fits). Returns `fits`.
int32_t ZARN_eltWiseFactors(int32_t quantStyle, int32_t op, int32_t numInputs, const int32_t inQ[], int32_t outQ,
                            zarnEltWiseFactors_t *factors);

// 1 when the factors fit; else 0 after a line naming the layer, the input Qs and the factor (or shift) that
// cannot be computed exactly. Both programs call it before computing the layer.
int32_t ZARN_eltWiseFactorsUsable(int32_t layerIndex, const zarnEltWiseFactors_t *factors);

// Sizes handed to the reference.
typedef struct {
  uint16_t width;  // of input 0
  uint16_t height;
  int32_t inLinePitch[ZARN_ELTWISE_MAX_INPUTS];
  int32_t outLinePitch;
  uint32_t inChPitch[ZARN_ELTWISE_MAX_INPUTS];
  uint64_t inImagePitch[ZARN_ELTWISE_MAX_INPUTS]; // the producer's: image n of input k starts n of these in
  uint32_t outChPitch;
  uint64_t outImagePitch; // the output's recorded: image n is written n of these in
  int32_t outShift;    // dynamic styles: the output shift; fixed-point style: outDataQ, then the rounding shift
  int32_t eltWiseType;
  int32_t layerIndex;
  int32_t outUnsigned;
} zarnEltWiseSize_t;

// Block plan and quantisation values of one call, also handed to the reference.
typedef struct {
  uint16_t blockWidth;  // 32
  uint16_t blockHeight; // min(height, 32)
  uint16_t blockPitch;  // 32
  uint16_t numInputs;
  uint16_t numChannels;
  uint16_t planesPerBlock; // 1
  uint16_t blocksAcross;
  uint16_t blocksDown;
  uint32_t blockBytes;
  uint16_t outMultiplier;
  int32_t quantStyle;
  int32_t inQ[ZARN_MAX_IN_BUFS];
  int32_t entryMin; // the output's stored range on entry to the call: every image is requantised with it
  int32_t entryMax;
  int32_t inElemType[ZARN_ELTWISE_MAX_INPUTS]; // 0 unsigned, 1 signed (any other value read as unsigned)
  zarnEltWiseFactors_t factors;
} zarnEltWiseBlock_t;

// The per-call set-up: the producers' pitches, the output cleared when bufReuseMode is 2, the dynamic styles'
// input Qs, output multiplier and shift (from the output's stored range: style 1 its scale, style 10 the
// power of two), the factors and the block plan.
// Returns 0, or ZARN_STATUS_BAD_ARGS (after a line naming the layer) when an input or output buffer is
// missing.
int32_t ZARN_eltWiseSetupCall(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnEltWiseSize_t *size, zarnEltWiseBlock_t *block);

// Batch count of a call: N of input 0, at least 0.
inline int32_t ZARN_eltWiseBatchCount(const sZARN_Layer_t *layer) {
  return layer->inData[0].dim[ZARN_DIM_N] > 0 ? layer->inData[0].dim[ZARN_DIM_N] : 0;
}

#endif
