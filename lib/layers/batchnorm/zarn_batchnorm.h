// Batch-normalisation layer (type 8): out = requantise(in x scale + bias) per channel, with negative results at
// 0 for an unsigned output (enableRelu 1) or, for a signed output, an optional per-channel slope on
// non-positive results. The accelerator path runs two kernels per 32 x 32 block of every channel; the
// reference recomputes the layer in plain loops.
//
// One reading of every value on both paths:
//   - the output is signed exactly when enableRelu is 0; the slope applies only then (enableSlope 1);
//   - scale, bias and slope entries are indexed by channel alone: every plane uses the same numChannels
//     entries;
//   - style 1 reads scales (and slopes) as unsigned elements (bytes when the weights are at most 8 bits wide,
//     else 16-bit) less their zero points; other styles read the low byte of each element as a signed byte;
//   - a slope factor or a style-1 scale that does not fit 16 bits is refused in algInit.
#ifndef ZARN_BATCHNORM_H
#define ZARN_BATCHNORM_H

#include <cstddef>
#include <cstdint>

#include "zarn_alg.h"
#include "xfer.h"
#include "zarn_blockloop.h"
#include "zarn_records.h"

// Status codes of the batch-normalisation check (the bench's error table holds their texts).
enum {
  ZARN_BN_ERR_IN_WIDTH = -1080,
  ZARN_BN_ERR_IN_HEIGHT = -1081,
  ZARN_BN_ERR_OUT_WIDTH = -1082,
  ZARN_BN_ERR_OUT_HEIGHT = -1083,
  ZARN_BN_ERR_CHANNELS = -1084,
  ZARN_BN_ERR_RELU = -1085
};

// The layer's words of the parameter union (other words are not read). Address words hold device-address
// handles (zarn_devmem.h).
typedef struct {
  uint32_t scale;        // scale values: uint8 each when weightsElemBits <= 8, else uint16
  int32_t scaleSize;     // byte size (bench only)
  int32_t reserved0[2];
  uint32_t bias;         // int16 bias values
  int32_t biasSize;      // byte size (bench only)
  int32_t reserved1[2];
  int32_t numChannels;   // channels per plane
  int32_t biasQ;         // divisor of the style-1 bias factor (0 counts as 1)
  int32_t inDataQ;       // written by the layer: the Q of its input (styles other than 0)
  int32_t outDataQ;      // written by the reference: the new output Q
  int32_t weightsQ;      // multiplier of the style-1 bias factor; second operand of the output-Q update
  int32_t zeroWeightValue; // subtracted from every scale value (style 1)
  int32_t enableRelu;    // 1: unsigned output, negatives at 0; 0: signed output
  uint32_t slope;        // slope values, as the scales
  int32_t slopeSize;     // byte size (bench only)
  int32_t reserved2[5];
  int32_t slopeDivisor;  // divisor of the slope factor (0 counts as 1)
  int32_t zeroSlopeValue; // low 16 bits, signed: subtracted from every slope value (style 1)
  int32_t enableSlope;   // 1: the slope applies to non-positive sums of a signed output
} sZARN_BatchNormParams_t;

static_assert(sizeof(sZARN_BatchNormParams_t) <= sizeof(uZARN_LayerParams_t), "batch-norm record fits the union");
static_assert(offsetof(sZARN_BatchNormParams_t, scale) == 4 * ZARN_PW_WEIGHTS_ADDR, "scale word");
static_assert(offsetof(sZARN_BatchNormParams_t, bias) == 4 * ZARN_PW_BIAS_ADDR, "bias word");
static_assert(offsetof(sZARN_BatchNormParams_t, numChannels) == 32, "numChannels word");
static_assert(offsetof(sZARN_BatchNormParams_t, biasQ) == 36, "biasQ word");
static_assert(offsetof(sZARN_BatchNormParams_t, inDataQ) == 40, "inDataQ word");
static_assert(offsetof(sZARN_BatchNormParams_t, outDataQ) == 44, "outDataQ word");
static_assert(offsetof(sZARN_BatchNormParams_t, weightsQ) == 48, "weightsQ word");
static_assert(offsetof(sZARN_BatchNormParams_t, zeroWeightValue) == 52, "zeroWeightValue word");
static_assert(offsetof(sZARN_BatchNormParams_t, enableRelu) == 56, "enableRelu word");
static_assert(offsetof(sZARN_BatchNormParams_t, slope) == 4 * ZARN_PW_SLOPE_ADDR, "slope word");
static_assert(offsetof(sZARN_BatchNormParams_t, slopeDivisor) == 88, "slopeDivisor word");
static_assert(offsetof(sZARN_BatchNormParams_t, zeroSlopeValue) == 92, "zeroSlopeValue word");
static_assert(offsetof(sZARN_BatchNormParams_t, enableSlope) == 96, "enableSlope word");

inline sZARN_BatchNormParams_t *ZARN_batchNormParams(sZARN_Layer_t *layer) {
  return reinterpret_cast<sZARN_BatchNormParams_t *>(layer->layerParams.words);
}
inline const sZARN_BatchNormParams_t *ZARN_batchNormParams(const sZARN_Layer_t *layer) {
  return reinterpret_cast<const sZARN_BatchNormParams_t *>(layer->layerParams.words);
}

// Per-call configuration, built by the process on its stack and handed to the channel routine and the
// reference.
typedef struct {
  uint8_t *inChannel;    // first valid element of the channel being run
  uint8_t *outChannel;
  uint8_t *inBlockBuf;   // scratch entry 3
  uint8_t *outBlockBuf;  // scratch entry 4
  int16_t width;         // input W
  int16_t height;        // input H
  uint16_t blockWidth;   // 32
  uint16_t blockHeight;  // 32
  uint16_t inLinePitch;  // of the input tensor's own data params
  int32_t inChPitch;
  uint16_t outLinePitch;
  int32_t outChPitch;
  int64_t inImagePitch;  // the producer's: image n of the input starts n of these in
  int64_t outImagePitch; // the output's recorded: image n is written n of these in
  int32_t enableRelu;
  uint16_t shift;        // output requantise shift
  uint16_t multiplier;   // output requantise multiplier
  int32_t quantStyle;
  int64_t biasFactor;    // style 1: inQ x weightsQ / biasQ (exact); other styles 1
  int32_t inQ;           // the input's Q (style 10: the bias term is bias x 2^(inQ - 8))
  int32_t layerIndex;
  int32_t scaleZero;     // zero point of the scales (style 1), else 0
  int32_t enableSlope;
  int32_t observedMax;   // starts at INT32_MIN
  int32_t observedMin;   // starts at INT32_MAX
  int32_t reserved[2];   // not set by any routine
  int16_t inElemType;
  int16_t outElemType;
} zarnBatchNormBlockCfg_t;

// The values one channel's kernels are called with.
typedef struct {
  int32_t bias;        // style 0: the bias element; style 1: (bias x factor + 128) >> 8; style 10: bias x
                       // 2^(inQ - 8) rounded once (the shared bias-term rule, exact)
  int32_t scale;       // the scale as read for the style
  int32_t slopeFactor; // style 0: the slope as a signed byte; other styles: slope x 256 / divisor
  int32_t slopeShift;  // 8 with the slope on, else 0
} zarnBatchNormChannel_t;

// The output-Q and running-range update a reference calls once per plane (ZARN_updateOutQ in orvel_bench).
typedef int32_t (*zarnUpdateOutQFxn)(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                                     int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst,
                                     int32_t pctLater);

// ---- Check and algInit ----

// Checks batch-normalisation layer layerIndex of the create parameters: the codes above in order, then that
// the output holds the input (width -1082, height -1083, planes and channels -1084). Has no side effects.
int32_t ZARN_batchNormCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex);

// algInit's check: the check above, then the parameter buffers (scales, biases and, where used, slopes hold
// numChannels entries), the pitches the transfers take (16 bits), and every style-1 scale and used slope
// factor within 16 bits; each refusal past the check prints a line naming the layer and the value.
int32_t ZARN_batchNormInitCheck(zarnLayerInitArgs_t *args);

// ---- Per call (both programs) ----

// The slope applies: enableSlope 1 on a signed output (enableRelu 0).
inline bool ZARN_batchNormSlopeOn(const sZARN_BatchNormParams_t *p) { return p->enableSlope == 1 && p->enableRelu == 0; }

// The process's set-up: the input tensor's params, the quantisation set-up (styles other than 0: inDataQ and
// outDataQ := the input's Q, bias factor, scale zero point, multiplier and shift from output 0's stored
// range: style 1 its scale, style 10 its power of two), the configuration, and the clearing of output 0 when
// bufReuseMode is 2. Returns 0, or -1 after a message when a buffer is missing, a pitch does not fit the
// transfers or a channel's bias term (with the Q the input carries now) cannot be added exactly.
int32_t ZARN_batchNormSetupCall(zarnAlgObj_t *algObj, int32_t layerIndex, sZARN_Layer_t *layer,
                                uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], zarnBatchNormBlockCfg_t *cfg);

// The bias term of a bias element in styles 1 and 10 (through the shared bias-term rule) and whether the
// channel's sums stay exact in 32 bits: 0 when |term| + 255 x |scale| fits int32, else non-zero after a line
// naming the layer, the channel and the term (or its factors when the term itself leaves 64 bits).
int32_t ZARN_batchNormBiasTerm(int32_t layerIndex, int32_t channel, int32_t quantStyle, int16_t bias,
                               int64_t biasFactor, int32_t inQ, int64_t scale, int32_t *term);

// Bytes of one scale or slope element: 1 when the weights are at most 8 bits wide, else 2.
inline int32_t ZARN_batchNormElementBytes(int32_t weightsElemBits) { return weightsElemBits <= 8 ? 1 : 2; }

// Element `index` of a scale or slope buffer (little-endian for 2-byte elements).
inline uint32_t ZARN_batchNormElement(const uint8_t *values, int32_t index, int32_t elemBytes) {
  if (elemBytes == 1) {
    return values[index];
  }
  return static_cast<uint32_t>(values[2 * index]) | (static_cast<uint32_t>(values[2 * index + 1]) << 8);
}

// A scale element as the style reads it: style 1 the element less zeroWeightValue, other styles its low byte
// as a signed byte.
int64_t ZARN_batchNormScaleValue(const sZARN_BatchNormParams_t *p, int32_t quantStyle, uint32_t element);

// The slope factor of a slope element (styles other than 0): style 1 (element - zeroSlopeValue) x 256 /
// slopeDivisor, other styles (the low byte as a signed byte) x 256 / slopeDivisor; 64-bit, truncated toward 0.
int64_t ZARN_batchNormSlopeFactor(const sZARN_BatchNormParams_t *p, int32_t quantStyle, uint32_t element);

// The kernel values of channel c (the set-up has checked its bias term).
void ZARN_batchNormChannelValues(const sZARN_Layer_t *layer, const zarnBatchNormBlockCfg_t *cfg, int32_t c,
                                 zarnBatchNormChannel_t *values);

// The reference of every plane: result receives planes x numChannels x H x W bytes (plane, channel, line,
// column; heap, freed by the caller with free). Each plane of styles other than 0 is requantised with its own
// observed range when observedRange is 1, else with output 0's range as it stood on entry; the output Q and
// range are then updated through updateQ. Returns 0, or -1 after a message when memory runs out.
int32_t ZARN_batchNormRefCompute(zarnAlgObj_t *algObj, const zarnBatchNormBlockCfg_t *cfg, sZARN_Layer_t *layer,
                                 const uint8_t *inAddr, int32_t planes, int32_t observedRange,
                                 zarnUpdateOutQFxn updateQ, uint8_t **result);

// ---- orvel_bench ----

int32_t ZARN_batchNormProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// Every channel of every plane through the block loop (inAddr and outAddr are the buffers' starts). Returns 1,
// or 0 after a message when scratch entry 0 cannot hold the two transfer contexts.
int32_t ZARN_batchNormAccelRun(zarnBatchNormBlockCfg_t *cfg, sZARN_Layer_t *layer, uint8_t *inAddr, uint8_t *outAddr,
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// One channel of one plane through the block loop. Returns 1.
int32_t ZARN_batchNormRunChannel(zarnBatchNormBlockCfg_t *cfg, uint8_t *inChannel, int32_t bias, int16_t scale,
                                 int16_t slopeFactor, int16_t slopeShift, uint8_t *outChannel,
                                 const zarnXferCtxPair_t &ctx, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// 1 when every output element equals the reference (requantised with the range held on entry), else 0.
int32_t ZARN_batchNormCompareRef(zarnAlgObj_t *algObj, zarnBatchNormBlockCfg_t *cfg, sZARN_Layer_t *layer,
                                 const uint8_t *inAddr, const uint8_t *outAddr, int32_t planes);

#endif
