// Convolution layer: the reference loops, the fused 2x2 pooling references, and the comparison of the
// engine's output with the reference.
#ifndef ZARN_CONV2D_REF_H
#define ZARN_CONV2D_REF_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_conv2d_setup.h"
#include "zarn_records.h"

// Reference convolution loops. Common arguments: input (first sample of the group's first input channel,
// padding offset applied), coefficients ((o x inChannels + c) x kH + ky) x kW + kx), biases (int16 per
// output channel), output, W (= convW x strideW), H (= convH x strideH), input line and channel pitches,
// input channels, chunk (input channels per accumulation chunk), kernel size, dilations, strides, output
// channels, output line and channel pitches (in elements of the output).
//
// Fixed point: per chunk (bias on the first) the products are summed in 64 bits, rounded by shift, clamped
// to [lo, hi]; the chunk values are summed, rounded by preShift and clamped to [lo, hi] again; one byte.
void ZARN_refConvFixedS8(const int8_t *in, const int8_t *coef, const int16_t *bias, uint8_t *out, int32_t W,
                         int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                         int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW,
                         int32_t strideH, int32_t outChannels, int32_t outLinePitch, int32_t outChPitch,
                         int32_t preShift, int32_t shift, int32_t lo, int32_t hi);
void ZARN_refConvFixedU8(const uint8_t *in, const int8_t *coef, const int16_t *bias, uint8_t *out, int32_t W,
                         int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                         int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW,
                         int32_t strideH, int32_t outChannels, int32_t outLinePitch, int32_t outChPitch,
                         int32_t preShift, int32_t shift, int32_t lo, int32_t hi);
// 32-bit sums: b = the bias's exact term by the scale (0 for a term beyond 32 bits), then b + products. The ReLU members give 0 for a
// negative 64-bit sum and its low 32 bits otherwise; the others wrap in 32 bits.
void ZARN_refConvAccReluS8(const int8_t *in, const int16_t *coef, const int16_t *bias, int32_t *out, int32_t W,
                           int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                           int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW,
                           int32_t strideH, int32_t outChannels, int32_t outLinePitch, int32_t outChPitch,
                           const zarnBiasScale_t *biasScale);
void ZARN_refConvAccReluU8(const uint8_t *in, const int16_t *coef, const int16_t *bias, int32_t *out, int32_t W,
                           int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                           int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW,
                           int32_t strideH, int32_t outChannels, int32_t outLinePitch, int32_t outChPitch,
                           const zarnBiasScale_t *biasScale);
void ZARN_refConvAccS8(const int8_t *in, const int16_t *coef, const int16_t *bias, int32_t *out, int32_t W,
                       int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                       int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW,
                       int32_t strideH, int32_t outChannels, int32_t outLinePitch, int32_t outChPitch,
                       const zarnBiasScale_t *biasScale);
void ZARN_refConvAccU8(const uint8_t *in, const int16_t *coef, const int16_t *bias, int32_t *out, int32_t W,
                       int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                       int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW,
                       int32_t strideH, int32_t outChannels, int32_t outLinePitch, int32_t outChPitch,
                       const zarnBiasScale_t *biasScale);

// 2x2, stride-2 pooling references over width x height inputs (output (width / 2) x (height / 2)).
void ZARN_refMaxPool2x2U8(const uint8_t *in, int32_t width, int32_t height, int32_t inLinePitch,
                          int32_t outLinePitch, int32_t inChPitch, int32_t outChPitch, int32_t channels,
                          uint8_t *out);
void ZARN_refMaxPool2x2S8(const int8_t *in, int32_t width, int32_t height, int32_t inLinePitch,
                          int32_t outLinePitch, int32_t inChPitch, int32_t outChPitch, int32_t channels,
                          int8_t *out);
void ZARN_refAvgPool2x2U8(const uint8_t *in, int32_t width, int32_t height, int32_t inLinePitch,
                          int32_t outLinePitch, int32_t inChPitch, int32_t outChPitch, int32_t channels,
                          uint8_t *out, int32_t shift);
void ZARN_refAvgPool2x2S8(const int8_t *in, int32_t width, int32_t height, int32_t inLinePitch,
                          int32_t outLinePitch, int32_t inChPitch, int32_t outChPitch, int32_t channels,
                          int8_t *out, int32_t shift);
// Unsigned average over channels that follow one another directly.
void ZARN_refAvgPool2x2U8Alt(const uint8_t *in, int32_t width, int32_t height, int32_t inLinePitch,
                             int32_t outLinePitch, int32_t channels, uint8_t *out, int32_t shift);

// Output-Q update used by a reference run: ZARN_updateOutQ in orvel_bench, ZARN_updateOutQRef in
// orvel_bench_ref.
typedef int32_t (*zarnConvUpdateQFxn)(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                                      int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst,
                                      int32_t pctLater);

// The reference result of a whole layer: 8-bit planes (pooled ones with fused pooling), one per output
// channel of every batch item, each with a 4-wide border around the `lines` x `cols` valid region.
typedef struct {
  uint8_t *planes;
  int32_t linePitch;
  int32_t chPitch;
  int32_t lines;
  int32_t cols;
  int32_t channels; // per batch item
  int32_t batchCount;
  int64_t imagePitch; // bytes from one batch item's first plane to the next one's
  int32_t computed; // 0: the element type or the style cannot be computed (the planes stay zero)
  int32_t inPlace;  // 1: the planes are the output given to ZARN_convRefComputeInto, already written
  int32_t refusedShift; // style 10: the shift of the first image whose output Q left the window, else -1
  void *heap[3];
} zarnConvRefResult_t;

// Computes the layer's reference for batchCount planes of input from inBase (the first input buffer).
// In the dynamic styles every plane is requantised with the range the output holds on entry to the call
// (observedRange 0, the comparison: the same range for every image, as the accelerator path uses) or with
// the range just found (observedRange 1, the reference build), and updateQ folds each image's range into the
// output. Returns 0, or ZARN_STATUS_BAD_ARGS when a buffer cannot be allocated.
int32_t ZARN_convRefCompute(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const zarnConvSizes_t *sizes,
                            const uint8_t *inBase, int32_t inElemType, int32_t batchCount, int32_t observedRange,
                            zarnConvUpdateQFxn updateQ, zarnConvRefResult_t *result);
// The same, writing the result straight into the output at outBase (the output's pitches, valid regions only)
// where that is safe (style 0, a computable layer, an output that overlaps neither itself nor the input):
// result->inPlace is then 1. Otherwise, or with outBase nullptr, as ZARN_convRefCompute.
int32_t ZARN_convRefComputeInto(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const zarnConvSizes_t *sizes,
                                const uint8_t *inBase, int32_t inElemType, int32_t batchCount, int32_t observedRange,
                                zarnConvUpdateQFxn updateQ, uint8_t *outBase, zarnConvRefResult_t *result);
void ZARN_convRefFree(zarnConvRefResult_t *result);

// The largest sum a ReLU6 output can show, which caps its observed range: 6 in the sums' scale (style 10:
// 6 x 2^(inQ + weightsQ), rounded up, no cap above 32 bits; style 1: (weightsQ x inQ x 6 + 65535) >> 16).
uint64_t ZARN_convRelu6Cap(int32_t quantStyle, int32_t inQ, int32_t weightsQ);

// The verdict line of a reference result whose style-10 output Q left the window: prints the line naming the
// layer and the Q's terms, and returns 0 (the layer is FAILED); returns 1 for every other result.
int32_t ZARN_convRefQUsable(const zarnConvRefResult_t *result, int32_t layerIndex, const zarnConvSizes_t *sizes,
                            const sZARN_ConvParams_t *p);

// Recomputes the layer and compares it with the output from outBase; returns 1 when every compared byte
// matches, else 0 after printing the first mismatch.
int32_t ZARN_convCompareRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            sZARN_ConvParams_t *convParams, const zarnConvSizes_t *sizes, const uint8_t *inBase,
                            const uint8_t *outBase, int32_t inElemType, uint16_t batchCount,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
