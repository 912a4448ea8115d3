// Convolution layer: the per-call set-up shared by the engine, the depthwise path and the reference build
// (output clearing, quantisation set-up, and the sizes handed to the reference).
#ifndef ZARN_CONV2D_SETUP_H
#define ZARN_CONV2D_SETUP_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_quant.h"
#include "zarn_records.h"

// Sizes and quantisation values of one call of a convolution layer.
typedef struct {
  // Sizes handed to the reference, in this order.
  int32_t inWidth;
  int32_t inHeight;
  int32_t inLinePitch;     // the producer's line pitch
  int32_t convW;           // convolution output width (before any fused pooling)
  int32_t convH;
  int32_t outLinePitch;    // output tensor line pitch
  int32_t pooledLinePitch; // line pitch of the pooled output (the output tensor's)
  int32_t inChPitch;       // the producer's channel pitch
  int32_t outChPitch;      // output tensor channel pitch
  int32_t pooledChPitch;
  int32_t inElemType;      // first input's element type (0 unsigned, 1 signed)
  int64_t inImagePitch;    // the producer's: image n of the input starts n of these in
  int64_t outImagePitch;   // the output's recorded: image n is written n of these in
  // Quantisation set-up.
  int32_t quantStyle;
  int32_t inQ;            // Q of the input (the producer's in the dynamic styles)
  int32_t shift;          // requantise shift
  int32_t outScale;       // requantise multiplier (16 bits)
  zarnBiasScale_t biasScale; // how the int16 biases become the sums' start values
  int32_t zeroValue;      // zero point of the coefficients (style 1), else 0
  int32_t batchCount;     // planes of the first input
  int32_t bytesPerWeight; // (weightsElemBits + 7) / 8
  int32_t packedSize;     // bytes of one packed coefficient: 2 for the dense form, else bytesPerWeight
  int32_t path;           // eZARN_Conv2dPath
} zarnConvSizes_t;

// Steps 1 and 2 of every call of a convolution layer: clears the first output when bufReuseMode is 2, sets
// up the quantisation (in the dynamic styles the layer's inDataQ becomes the producer's Q) and fills sizes.
// The style-0 bias factor is 256, so that the engine's rounding shift of 8 leaves the bias whole, as the
// reference adds it; style 10 scales a bias by 2^(inQ - 8) and requantises by a power of two. Returns 0.
int32_t ZARN_convSetupCall(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                           uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnConvSizes_t *sizes);

// The bytes of a call's input, as offsets from the input pointer over `images` images of `channels` input
// planes each (images one producer image pitch apart): *first is the first byte the convolution reads (the
// padding may reach before the first plane), *end one past the last byte of the last image's planes or the last
// byte read, whichever lies further. A producer without borders of its own
// (a flatten's channel pitch is W x H) has its first valid element 4 lines and 4 columns into a buffer
// longer than its planes: the reads reach past planes x channel pitch.
void ZARN_convInputSpan(const sZARN_Layer_t *layer, const zarnConvSizes_t *sizes, int64_t images, int64_t channels,
                        int64_t *first, int64_t *end);

// Whether every bias term of the call fits the 32-bit sums (the Q it depends on arrives at run time); prints
// the line naming the layer, the channel and the term otherwise, after which the layer is FAILED. Returns 1
// when all fit.
int32_t ZARN_convBiasTermsFit(const sZARN_Layer_t *layer, const zarnConvSizes_t *sizes, int32_t layerIndex);

#endif
