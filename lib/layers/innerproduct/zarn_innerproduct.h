// Inner-product (fully connected) layer, type 6: parameter record, block plan, check, accelerator path and
// reference.
//
// Vector v of the layer is image v of its tensors: its inputs are the first valid line of input image v, its
// outputs the first valid line of output image v (both paths, both programs).
#ifndef ZARN_INNERPRODUCT_H
#define ZARN_INNERPRODUCT_H

#include <cstddef>
#include <cstdint>

#include "xfer.h"
#include "zarn_accbound.h"
#include "zarn_alg.h"
#include "zarn_records.h"

// Status codes of the inner-product check (the bench's error table holds their texts).
enum {
  ZARN_IP_ERR_IN_NODES = -1060,
  ZARN_IP_ERR_OUT_NODES = -1061,
  ZARN_IP_ERR_OUT_Q = -1062
};

// Parameter record: the start of the layer's parameter union.
typedef struct {
  uint32_t weights;        // device-address handle of the coefficients: numOutNodes rows of numInNodes
  int32_t weightsSize;     // byte size of the coefficients (not read by the library)
  int32_t reserved0[2];
  uint32_t bias;           // device-address handle of one int16 bias per output
  int32_t biasSize;        // byte size of the biases (not read by the library)
  int32_t reserved1[3];
  int32_t numInNodes;      // inputs per vector
  int32_t numOutNodes;     // outputs per vector
  int32_t weightsQ;        // coefficient Q (style 0) or scale (style 1)
  int32_t zeroWeightValue; // zero point of the stored coefficients (style 1)
  int32_t biasQ;           // bias scale (style 1); 0 counts as 1
  int32_t inDataQ;         // input Q; the input's Q in the styles other than 0
  int32_t outDataQ;        // output Q; rewritten by the reference in the styles other than 0
  int32_t reserved2;
  int32_t enableRelu;      // 1: unsigned output, negative results at 0; anything else: signed output
} sZARN_InnerProductParams_t;

static_assert(sizeof(sZARN_InnerProductParams_t) <= sizeof(uZARN_LayerParams_t), "inner-product record fits");
static_assert(offsetof(sZARN_InnerProductParams_t, weights) == 4 * ZARN_PW_WEIGHTS_ADDR, "weights word");
static_assert(offsetof(sZARN_InnerProductParams_t, bias) == 4 * ZARN_PW_BIAS_ADDR, "bias word");
static_assert(offsetof(sZARN_InnerProductParams_t, numInNodes) == 36, "numInNodes offset");
static_assert(offsetof(sZARN_InnerProductParams_t, numOutNodes) == 40, "numOutNodes offset");
static_assert(offsetof(sZARN_InnerProductParams_t, weightsQ) == 44, "weightsQ offset");
static_assert(offsetof(sZARN_InnerProductParams_t, zeroWeightValue) == 48, "zeroWeightValue offset");
static_assert(offsetof(sZARN_InnerProductParams_t, biasQ) == 52, "biasQ offset");
static_assert(offsetof(sZARN_InnerProductParams_t, inDataQ) == 56, "inDataQ offset");
static_assert(offsetof(sZARN_InnerProductParams_t, outDataQ) == 60, "outDataQ offset");
static_assert(offsetof(sZARN_InnerProductParams_t, enableRelu) == 68, "enableRelu offset");

inline sZARN_InnerProductParams_t *ZARN_innerProductParams(sZARN_Layer_t *layer) {
  return reinterpret_cast<sZARN_InnerProductParams_t *>(layer->layerParams.words);
}
inline const sZARN_InnerProductParams_t *ZARN_innerProductParams(const sZARN_Layer_t *layer) {
  return reinterpret_cast<const sZARN_InnerProductParams_t *>(layer->layerParams.words);
}

// Largest input count of one run of the kernels; longer vectors are cut into chunks.
#define ZARN_IP_MAX_RUN_INPUTS (4096u)

// Block plan and run parameters of one layer call (on the process's stack).
typedef struct {
  uint32_t inElemType;    // 1: signed input bytes, anything else unsigned
  uint32_t vecBlocks;     // t: blocks of vectors (the last one may be partial)
  uint32_t coefBlocks;    // o: blocks of outputs (the last one may be partial)
  uint32_t inPitch;       // local input line step: inputs rounded up to 16, the padding zero
  uint32_t vecsPerBlock;  // g
  uint32_t outsPerBlock;  // m
  uint32_t outPitch;      // local output line step
  uint32_t numInputs;     // a: inputs of the run (of the chunk)
  uint32_t numOutputs;    // b
  uint32_t numVectors;    // c
  uint16_t shift;         // style 0: fixed shift minus the pre-shift; other styles: the output scale's shift
  uint16_t preShift;      // style 0 only; every user takes shift + preShift
  uint16_t relu;          // 1: unsigned output
  uint32_t coefsPerBlock; // l = a x m
  uint16_t outMultiplier; // the output scale's multiplier (1 in style 0)
  int32_t quantStyle;
  int64_t biasFactor;     // style 1: multiplier of the int16 biases before their 8-bit rounding; other styles 1
  int32_t inQ;            // the input's Q (style 10: a bias term is bias x 2^(inQ - 8))
  int32_t layerIndex;
  int32_t zeroPoint;      // zeroWeightValue in style 1, else 0
  int32_t maxVal;         // largest biased sum seen by a run
  int32_t minVal;         // smallest biased sum seen by a run
  // Where the tensors and coefficients lie.
  int64_t inVecStep;      // bytes from vector v to v + 1 of the input (its image pitch)
  int64_t outVecStep;     // the same for the output
  int32_t inLinePitch;
  int32_t outLinePitch;
  uint32_t coefRowStep;   // coefficients from one output's row to the next (the layer's inputs)
  uint32_t weightsElemSize;
  // Chunked runs: the run adds every (vector, output) sum of products into chunkSums instead of storing bytes.
  int64_t *chunkSums;
  uint32_t chunkSumsPitch; // elements from one vector's sums to the next
} zarnIpBlockParams_t;

// ---- Check and set-up (algInit) ----

// Checks inner-product layer layerIndex of the create parameters. Returns 0, or the code of the first failing
// condition. Has no side effects.
int32_t ZARN_innerProductCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex);
// The layer-type table's steps: the check (then two-byte coefficients in styles 0 and 10, whose kernels and
// reference take signed bytes: ZARN_STATUS_UNSUPPORTED after a line naming the layer), and the set-up that
// refuses coefficient and bias buffers shorter than the layer reads and, in styles 1 and 10, a layer whose sums
// could leave the 32-bit accumulator (ZARN_STATUS_BAD_ARGS after a line naming the layer and the value).
int32_t ZARN_innerProductInitCheck(zarnLayerInitArgs_t *args);
int32_t ZARN_innerProductInitSetup(zarnLayerInitArgs_t *args);

// The accumulator rule of styles 1 and 10, which sum in 32 bits: each output's sum of products is below 2^30 in
// magnitude (the coefficients as the kernels read them times the largest input) and so is its bias term, so
// that every sum is exact. Sums of the fixed-point style are exact in any case.
constexpr int64_t ZARN_IP_SUM_LIMIT = ZARN_ACC_PRODUCTS_LIMIT;

// ---- Shared rules of both paths ----

// Bias factor of style 1: (inQ x weightsQ) / biasQ in 64 bits, truncated toward zero, biasQ 0 counting as 1;
// other styles: 1.
int64_t ZARN_innerProductBiasFactor(int32_t quantStyle, int32_t inQ, int32_t weightsQ, int32_t biasQ);
// The term a bias adds to its output's sum (the shared bias-term rule): style 0 the bias; style 1
// (bias x factor + 128) >> 8; style 10 bias x 2^(inQ - 8) rounded once. Returns 0, or non-zero with *term 0
// when the term reaches ZARN_IP_SUM_LIMIT in magnitude.
int32_t ZARN_innerProductBiasTerm(int32_t quantStyle, int64_t biasFactor, int32_t inQ, int16_t bias, int32_t *term);
// Every output's bias term with the Q the input carries (bp's style, factor and Q): 0, or non-zero after a line
// naming the layer, the output and the term.
int32_t ZARN_innerProductCheckBiasTerms(int32_t layerIndex, const zarnIpBlockParams_t *bp, const int16_t *biases,
                                        uint32_t numOut);
// Coefficient idx as both paths compute with it: style 1: the low 16 bits of (stored element - zero point);
// other styles: the stored element's low byte as a signed value. Elements are weightsElemSize bytes.
int16_t ZARN_innerProductCoefValue(const uint8_t *weights, size_t idx, uint32_t weightsElemSize, int32_t quantStyle,
                                   int32_t zeroPoint);
// Inputs of one chunk of a chunked run: 4,096, or fewer when 16-bit coefficients could carry a chunk's sum of
// products past the int32 range (a multiple of 16, at least 16).
uint32_t ZARN_innerProductChunkInputs(int32_t quantStyle, uint32_t weightsElemSize, int32_t zeroPoint);

// ---- Block plan ----

// Local buffer bytes a plan needs: entry 3 (input block), entry 4 (output block and partial sums), entry 5
// (statistics, lane offsets, biases, coefficients).
uint32_t ZARN_innerProductInputBytes(const zarnIpBlockParams_t *bp);
uint32_t ZARN_innerProductOutputBytes(const zarnIpBlockParams_t *bp);
uint32_t ZARN_innerProductCoefBytes(const zarnIpBlockParams_t *bp);

// Plans a run of a inputs, b outputs and c vectors into local buffers of bufBytes each: outputs per block
// m = min(b, 8192 / a) and vectors per block g = min(16384 / a, c), each capped so that every buffer holds what
// the run places there; t and o count the blocks (the last ones partial). Style 0 splits its shift into a shift
// and a pre-shift. Stores the plan and the run members of the layer into bp. Returns 0, or
// ZARN_STATUS_BAD_ARGS when a is 0 or above 4,096.
int32_t ZARN_innerProductBlockParams(zarnIpBlockParams_t *bp, const sZARN_Layer_t *layer, uint32_t a, uint32_t b,
                                     uint32_t c, int32_t inElemType, int32_t quantStyle, uint32_t weightsElemSize,
                                     uint32_t bufBytes);

// ---- Accelerator path ----

// Where one run's blocks lie in the three local buffers.
typedef struct {
  uint8_t *inBlock;     // entry 3: g lines at inPitch
  uint8_t *outBlock;    // entry 4: g lines at outPitch
  uint8_t *matrix;      // entry 4, after the output lines: g planes of 16 rows
  uint8_t *stats;       // entry 5, byte 0: eight lane minima, eight lane maxima
  uint8_t *offsetTable; // entry 5, byte 256: eight row offsets
  uint8_t *biasBlock;   // entry 5, byte 304: one int32 per output, 8 x ceil(m / 8) of them
  uint8_t *coefBlock;   // entry 5, after 128 bytes of biases per 16 outputs: the kernels' coefficients
  uint32_t rowPitch;    // P = 64 x ceil(m / 16) + 4
  uint32_t planePitch;  // 16 x P
} zarnIpLocal_t;

// One transfer of the pipeline (the input fetch or the output store): a scatter-gather chain of one transfer
// whose source or destination, counts and steps are updated per block. Inactive when a step of the tensor
// leaves the transfer's 16 bits; the lines then move one by one.
typedef struct {
  XFER_ScatterGatherProps props;
  XFER_ScatterGatherContext ctx;
  void *src[1];
  void *dst[1];
  uint16_t srcStep[1];
  uint16_t dstStep[1];
  uint16_t acnt[1];
  uint16_t bcnt[1];
  uint16_t active;
} zarnIpStep_t;

// The pipeline of one run: placed at the base of scratch entry 0 when it fits there.
typedef struct {
  zarnIpStep_t fetch;
  zarnIpStep_t store;
} zarnIpPipeline_t;

// One kernel call on the current blocks of `planes` vectors and `outputs` outputs.
void ZARN_innerProductComputeStep(const zarnIpBlockParams_t *bp, const zarnIpLocal_t *local, uint32_t planes,
                                  uint32_t outputs);
// Style 1: count fetched coefficients (one-byte elements at coefBlock + count, two-byte ones at coefBlock)
// become int16 values minus the zero point from coefBlock on.
void ZARN_innerProductPrepCoeffs(uint8_t *coefBlock, uint32_t count, int32_t zeroPoint, uint32_t elemSize);
// Style 1: count int16 biases fetched to biasBlock + 2 x count become int32 biases scaled by the factor's low 17
// bits and rounded by 8 bits, from biasBlock on.
void ZARN_innerProductPrepBias(uint8_t *biasBlock, uint32_t count, int32_t factor);
// The biases of a call as the kernels and the reference add them: null when there are none (zero terms).
const int16_t *ZARN_innerProductBiases(const sZARN_InnerProductParams_t *p, uint32_t numOut);

// Runs one planned run: firstIn is the first input of vector 0 (of the chunk), firstOut the first output of
// vector 0, coefs the first coefficient of output 0 (of the chunk), biases the int16 biases or null (zero
// biases). Writes the run's range to bp. Returns 0, or ZARN_STATUS_BAD_ARGS when a local buffer is too small.
int32_t ZARN_innerProductRunChunk(zarnIpBlockParams_t *bp, const uint8_t *firstIn, uint8_t *firstOut,
                                  const uint8_t *coefs, const int16_t *biases,
                                  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// The accelerator path of one call: the set-up, then a single run (at most 4,096 inputs) or chunked runs, and
// the range hook. Fills bp (the block plan of a single run) and the first valid input and output of vector 0.
// Returns 0, or ZARN_STATUS_BAD_ARGS (message printed) when the coefficients or a buffer are missing.
int32_t ZARN_innerProductAccelRun(zarnAlgObj_t *algObj, int32_t layerIndex, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                                  uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnScratchMem_t scratch[ZARN_NUM_SCRATCH],
                                  zarnIpBlockParams_t *bp, const uint8_t **firstIn, uint8_t **firstOut);

// The layer process of orvel_bench: accelerator path, then the comparison with the reference and the verdict.
int32_t ZARN_innerProductProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                                 uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                 zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// The set-up both programs' processes share: pitches and counts, the clearing of the output (bufReuseMode 2),
// the Q values, bias factor, zero point and output scale of the dynamic styles, and the whole-layer members of
// bp (no block plan). Sets the first valid input and output of vector 0.
void ZARN_innerProductSetup(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                            uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnIpBlockParams_t *bp, const uint8_t **firstIn,
                            uint8_t **firstOut);

// ---- Reference ----

// Reference loops. Arguments: first input of vector 0, destination, the bias terms (Acc: one int32 per output)
// or int16 biases (Fixed), coefficients (numOut rows of a), bytes from one input vector to the next, elements
// from one destination vector to the next, vectors, inputs, outputs, then (Fixed) the shift and bounds. Sums are
// exact (64 bits). Acc: the sum starts at the bias term and is held to the int32 range (the accumulator rule
// keeps it inside); AccRelu: 0 for a negative sum, else the sum held to the int32 maximum. Fixed: the sum starts at the bias, is rounded half up by shift (none for 0) and clamped
// to [lo, hi]; the low byte is stored. Each returns 1.
int32_t ZARN_refInnerProductAccS8(const int8_t *in, int32_t *dst, const int32_t *terms, const int16_t *coef,
                                  int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut);
int32_t ZARN_refInnerProductAccU8(const uint8_t *in, int32_t *dst, const int32_t *terms, const int16_t *coef,
                                  int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut);
int32_t ZARN_refInnerProductAccReluS8(const int8_t *in, int32_t *dst, const int32_t *terms, const int16_t *coef,
                                      int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut);
int32_t ZARN_refInnerProductAccReluU8(const uint8_t *in, int32_t *dst, const int32_t *terms, const int16_t *coef,
                                      int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut);
int32_t ZARN_refInnerProductFixedS8ToU8(const int8_t *in, uint8_t *dst, const int16_t *bias, const int8_t *coef,
                                        int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut,
                                        int32_t shift, int32_t lo, int32_t hi);
int32_t ZARN_refInnerProductFixedU8ToU8(const uint8_t *in, uint8_t *dst, const int16_t *bias, const int8_t *coef,
                                        int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut,
                                        int32_t shift, int32_t lo, int32_t hi);
int32_t ZARN_refInnerProductFixedS8ToS8(const int8_t *in, uint8_t *dst, const int16_t *bias, const int8_t *coef,
                                        int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut,
                                        int32_t shift, int32_t lo, int32_t hi);
int32_t ZARN_refInnerProductFixedU8ToS8(const uint8_t *in, uint8_t *dst, const int16_t *bias, const int8_t *coef,
                                        int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut,
                                        int32_t shift, int32_t lo, int32_t hi);

// Output-Q update of a reference run: ZARN_updateOutQ in orvel_bench, ZARN_updateOutQRef in orvel_bench_ref.
typedef int32_t (*zarnIpUpdateQFxn)(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                                    int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst,
                                    int32_t pctLater);

// The reference result of the whole layer: N x numOut bytes, vector after vector (null when nothing is
// computed). In the dynamic styles each vector is requantised with the output's range held on entry
// (observedRange 0, the comparison) or with the range of its own sums (observedRange 1, the reference build),
// and updateQ folds each vector's range into the output. Returns 0, or ZARN_STATUS_BAD_ARGS (message printed)
// when the coefficients are missing or a heap buffer cannot be had.
int32_t ZARN_innerProductRefCompute(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const zarnIpBlockParams_t *bp,
                                    const uint8_t *firstIn, int32_t observedRange, zarnIpUpdateQFxn updateQ,
                                    uint8_t **result);

// Recomputes the layer and compares every output of every vector; returns 1 when all are equal, else 0 after
// printing the first difference.
int32_t ZARN_innerProductCompareRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_Layer_t *params,
                                    const zarnIpBlockParams_t *bp, const uint8_t *firstIn, const uint8_t *firstOut);

#endif
