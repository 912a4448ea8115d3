// Convolution layer: coefficient packing (dense and sparse forms), the block-plan table, and the fills of
// the coefficient rings that the tiled engine streams through.
#ifndef ZARN_CONV2D_COEFFS_H
#define ZARN_CONV2D_COEFFS_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_conv2d_ctx.h"
#include "zarn_records.h"

// Bytes from one group's count list to the next: 2 x numInChs x numOutChs (the plan's rounded count) + 64.
uint32_t ZARN_conv2dCountListStride(const zarnConv2dBlockParams_t *plan);

// Counts in one group's count list: one per output channel of every chunk pair, then numLclOutChs zeros.
uint32_t ZARN_conv2dCountListLength(const zarnConv2dBlockParams_t *plan);

// Input offset of the coefficient of chunk channel j, kernel row ky and column kx, in 16-bit arithmetic
// (for horizontal stride 2 it addresses the even/odd split copy of the input block).
uint16_t ZARN_conv2dCoeffOffset(const zarnConv2dBlockParams_t *plan, const sZARN_ConvParams_t *convParams,
                                uint32_t j, uint32_t ky, uint32_t kx);

// Stored element idx as it lies: 16 bits little-endian for an element size of 2, else one byte.
inline uint32_t ZARN_conv2dCoeffRaw(const uint8_t *weights, uint32_t idx, int32_t weightsElemSize) {
  return weightsElemSize == 2
             ? static_cast<uint32_t>(weights[2u * idx]) | (static_cast<uint32_t>(weights[2u * idx + 1u]) << 8)
             : weights[idx];
}

// Value of stored coefficient idx as the layer computes with it: styles 0 and 10 take the element's low byte
// as signed 8-bit; style 1 the unsigned element (weightsElemSize bytes) minus zeroWeightValue, in 16 bits.
// Inline: the engine's sparse gathering and the set-up's sum check take it once per coefficient. Deconvolution's
// coefficients follow the same rule.
inline int16_t ZARN_conv2dCoeffValue(const uint8_t *weights, uint32_t idx, int32_t weightsElemSize,
                                     int32_t quantStyle, int32_t zeroWeightValue) {
  const uint32_t raw = ZARN_conv2dCoeffRaw(weights, idx, weightsElemSize);
  if (quantStyle == ZARN_quantStyleDynamic) {
    return static_cast<int16_t>(static_cast<uint16_t>(raw - static_cast<uint32_t>(zeroWeightValue)));
  }
  return static_cast<int16_t>(static_cast<int8_t>(static_cast<uint8_t>(raw)));
}
// The values of stored coefficients 0 to count - 1 by the same rule, into out.
void ZARN_conv2dCoeffValues(const uint8_t *weights, size_t count, int32_t weightsElemSize, int32_t quantStyle,
                            int32_t zeroWeightValue, int16_t *out);

// Prints one row of the block-plan table (the header first, once per process).
void ZARN_conv2dPrintBlockPlan(int32_t layerIndex, const zarnConv2dBlockParams_t *plan);

// Packs the layer's coefficients into the convolution fields of layerCtx (coeffBuf, offsetBuf and countBuf
// already carved, blockParams already planned) and fills groupCoeffEnd and groupNonZeroEnd. With storeCoeffs
// 0 (the reference program, which never reads them) the buffers are left untouched and only the two counts
// are filled, the same as when packing. Returns 0, or after a message a convolution check's code (weights of
// another element size, groups that cannot be packed, a weights buffer missing or too small) or
// ZARN_STATUS_LAYER_MEMORY (the coefficient buffers not carved).
int32_t ZARN_conv2dPackCoeffs(zarnLayerContext_t *layerCtx, const sZARN_ConvParams_t *convParams,
                              int32_t quantStyle, int32_t weightsElemSize, int32_t storeCoeffs = 1);

// Plans the layer into layerCtx's blockParams, prints the table row and packs every group. Returns 0, or the
// planner's or the packing's negative code.
int32_t ZARN_conv2dPrepareCoeffs(zarnLayerContext_t *layerCtx, const sZARN_ConvParams_t *convParams,
                                 uint16_t outHeight, uint16_t outWidth, uint32_t scratch1Size,
                                 uint32_t scratch2Size, int32_t quantStyle, uint16_t convBlockFactor,
                                 int32_t weightsElemSize, int32_t storeCoeffs = 1);

// Fills the count ring from countPos and, for the sparse form, the value and offset rings from coeffPos.
void ZARN_conv2dPrefetchCoeffs(zarnConv2dBlockCtx_t *blockCtx);

// After coeffPos moved to position and its bit 0x400 changed, refills the half of the value and offset rings
// just used up; upperHalf is bit 0x400 of position. Does nothing for the dense form.
void ZARN_conv2dReloadCoeffRing(zarnConv2dBlockCtx_t *blockCtx, uint32_t upperHalf, uint32_t position);

// After countPos moved to position and its bit 0x100 changed, refills the half of the count ring just used.
void ZARN_conv2dReloadCountRing(zarnConv2dBlockCtx_t *blockCtx, uint32_t position);

#endif
