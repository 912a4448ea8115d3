// Convolution layer: the block context of the tiled engine and the coefficient rings it streams through.
#ifndef ZARN_CONV2D_CTX_H
#define ZARN_CONV2D_CTX_H

#include <cstddef>
#include <cstdint>

#include "zarn_alg.h"
#include "zarn_conv2d_setup.h"
#include "zarn_records.h"

// Coefficient rings in local memory: values and offsets of 2,048 entries, counts of 512.
#define ZARN_CONV_RING_ENTRIES (2048u)
#define ZARN_CONV_RING_HALF (1024u)
#define ZARN_CONV_COUNT_RING_ENTRIES (512u)
#define ZARN_CONV_COUNT_RING_HALF (256u)

// State of the tiled engine for one channel group of one batch item.
typedef struct {
  uint32_t coeffPos;      // next coefficient entry of the group's streams
  uint32_t countPos;      // next count
  uint32_t savedCoeffPos; // positions the streams are rewound to after every spatial block
  uint32_t savedCountPos;
  int32_t passIdx;     // pass within the current output chunk (block compute)
  int32_t procPassIdx; // the same count (layer process)
  int16_t allBlocksFull; // convW and convH are multiples of the block sizes
  int16_t lastColWidth;  // (convW - 1) mod outBlkWidth + 1
  int16_t lastRowHeight; // (convH - 1) mod outBlkHeight + 1
  uint16_t numHorBlock;
  uint16_t numVerBlock;
  uint16_t blockCol;
  uint16_t blockRow;
  int32_t spatialBlockIdx;
  uint32_t outChPos;
  uint32_t numAccItrs;
  int32_t numSpatialBlocks;
  uint16_t outBlkWidth;
  uint16_t outBlkHeight;
  uint16_t strideW;
  uint16_t strideH;
  uint16_t inBlkPitch;
  uint16_t inBlkChPitch; // low 16 bits of the plan's
  uint16_t numOutChs;
  uint16_t numLclInChs;
  uint16_t numLclOutChs;
  uint32_t outBlkChPitch;
  uint16_t shift;      // requantise shift is shift + extraShift
  uint16_t extraShift;
  uint16_t poolShift;  // rounding shift of the fused average pooling
  int16_t satMin;      // output saturation bounds
  int16_t satMax;
  int16_t splitInput;  // split the input block into even and odd columns before the first pass
  uint16_t alignOrNot;
  int16_t biasInit;    // the first pass starts the accumulators at the bias
  uint8_t inputSigned; // 1: signed 8-bit input
  uint8_t enablePooling;
  uint8_t enableRelu;
  uint8_t kernelW;
  uint8_t kernelH;
  int16_t poolingType;
  uint16_t outScale;   // requantise multiplier
  uint8_t quantStyle;
  zarnBiasScale_t biasScale; // how the int16 biases become the sums' start values
  uint32_t zeroWeightValue;
  uint8_t denseCoeffs;
  int8_t bytesPerWeight;
  // The group's streams and their lengths; ring fills never read past them (the rest is zero-filled).
  const uint16_t *countSrc;
  const uint8_t *coeffSrc;
  const uint16_t *offsetSrc;
  uint32_t countLen; // counts in the group's count list
  uint32_t coeffLen; // entries of the group's coefficient stream
  // Local buffers.
  int32_t *accBuf;
  void *statsBuf;
  uint8_t *inputBuf;
  uint8_t *biasBuf;
  uint8_t *outputBuf;
  uint8_t *gatherBuf;
  uint8_t *valueRing;   // ZARN_CONV_RING_ENTRIES elements of bytesPerWeight bytes
  uint16_t *offsetRing; // ZARN_CONV_RING_ENTRIES offsets
  uint16_t *countRing;  // ZARN_CONV_COUNT_RING_ENTRIES counts
} zarnConv2dBlockCtx_t;

// Bytes the block context and its three rings take in scratch entry 0 (each part from a 16-byte boundary).
constexpr size_t ZARN_conv2dAlign16(size_t bytes) { return (bytes + 15u) & ~static_cast<size_t>(15u); }
constexpr size_t ZARN_conv2dRingBytes(size_t bytesPerWeight) {
  return ZARN_conv2dAlign16(ZARN_CONV_RING_ENTRIES * bytesPerWeight) +
         ZARN_conv2dAlign16(ZARN_CONV_RING_ENTRIES * sizeof(uint16_t)) +
         ZARN_conv2dAlign16(ZARN_CONV_COUNT_RING_ENTRIES * sizeof(uint16_t));
}
constexpr size_t ZARN_conv2dCtxAndRingBytes(size_t bytesPerWeight) {
  return ZARN_conv2dAlign16(sizeof(zarnConv2dBlockCtx_t)) + ZARN_conv2dRingBytes(bytesPerWeight);
}

// The context and its rings (of 16-bit coefficients, the larger case) take well under scratch entry 0
// (record 3), leaving room for the engine's transfer states in front of them.
static_assert(ZARN_conv2dCtxAndRingBytes(2) + 4096u <= ZARN_SCRATCH0_RECORD_SIZE,
              "block context and rings fit scratch entry 0 with the transfer states");

// Places the block context at base (16-byte aligned) and its rings right after it; returns the context, or
// null when the context and rings for bytesPerWeight do not fit the available bytes.
zarnConv2dBlockCtx_t *ZARN_conv2dPlaceBlockCtx(uint8_t *base, size_t available, int32_t bytesPerWeight);

// Fills the fields of the block context that come from the plan, the layer and the call's set-up, with all
// positions and counters at 0 and biasInit at 1. Pointers, streams and rings are the caller's to set.
void ZARN_conv2dInitBlockCtx(zarnConv2dBlockCtx_t *ctx, const zarnConv2dBlockParams_t *plan,
                             const sZARN_ConvParams_t *convParams, const sZARN_Layer_t *layer,
                             const zarnConvSizes_t *sizes);

#endif
