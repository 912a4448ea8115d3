// Depthwise convolution path: layers whose every channel group has one input and one output channel. Each
// channel is filtered with its own coefficients, block by block in the local buffers, by one multiply-
// accumulate kernel and one requantise kernel.
#ifndef ZARN_CONV2D_DW_H
#define ZARN_CONV2D_DW_H

#include <cstdint>

#include "xfer.h"
#include "zarn_alg.h"
#include "zarn_conv2d_setup.h"
#include "zarn_records.h"

// Block record of the depthwise path: built for each batch item and read by the two transfer set-ups.
typedef struct {
  uint8_t *inStart;  // external address of the first input block
  uint8_t *outStart; // external address of the first output block
  uint8_t *inLocal;  // input block in local memory (scratch entry 3)
  uint8_t *outLocal; // output block in local memory (scratch entry 4)
  uint16_t inWidth;
  uint16_t inHeight;
  uint16_t outWidth;     // computed output width
  uint16_t outRows;      // output rows per block
  uint16_t inLinePitch;  // producer's line pitch
  uint16_t outLinePitch; // output line pitch
  uint16_t inBlkWidth;   // input bytes that one output row needs (local line pitch with one channel a block)
  uint16_t inBlkRows;    // input rows that one block needs
  uint16_t outBlkWidth;
  uint16_t outBlkRows;
  uint32_t inElemType;
  uint32_t outElemType; // follows enableRelu: 0 unsigned with ReLU, 1 signed without
  uint32_t inChPitch;
  uint16_t inChsPerGroup;
  uint16_t one;
  uint16_t kernelW;
  uint16_t kernelH;
  uint16_t dilationW;
  uint16_t dilationH;
  uint16_t strideW;
  uint16_t strideH;
  uint16_t padW;
  uint16_t padH;
  uint16_t outChsPerGroup;
  uint32_t outChPitch;
  uint16_t roundBits;
  uint16_t outShift;
  uint16_t outMultiplier;
  int32_t quantStyle;
  zarnBiasScale_t biasScale;
  int32_t zeroWeight;
  int32_t blockMax;
  int32_t blockMin;
  int32_t prevMax;
  int32_t prevMin;
} zarnDwBlockParams_t;

// Configures the inbound transfer of numChannels channels, chPerBlock a block, from start. With two or more
// channels a block, a block is a stack of whole channel blocks (each channel's rows as one long row); with
// one, a block is the rows of one channel. `rows` is the number of output rows of the block row.
// Returns the result of XFER_autoIncConfigure.
int32_t ZARN_conv2dDwSetupInDma(const zarnDwBlockParams_t *record, XFER_AutoIncContext *context,
                                uint16_t numChannels, uint16_t chPerBlock, uint16_t rows, uint8_t *start);

// The same for the outbound transfer.
int32_t ZARN_conv2dDwSetupOutDma(const zarnDwBlockParams_t *record, XFER_AutoIncContext *context,
                                 uint16_t numChannels, uint16_t chPerBlock, uint16_t rows, uint8_t *start);

// 1 when a block of one output row of one channel of a depthwise layer with convW result columns fits the
// local buffers, so that the depthwise path can compute the layer; 0 for wider layers (about 6,500 columns
// and more), which the tiled engine computes instead.
int32_t ZARN_conv2dDwRowFits(const sZARN_ConvParams_t *convParams, int32_t convW);

// 1 when the tiled engine's dense kernels compute a depthwise layer's shape with the depthwise layer's
// (dense) coefficient form: strides 1 and dilations 1, with a 1x1, 3x3 or one-column kernel.
int32_t ZARN_conv2dDwTiledShape(const sZARN_ConvParams_t *convParams);

// Computes the depthwise layer into its first output tensor, with the quantisation of the call's set-up.
// *minOut and *maxOut receive the smallest and the largest 32-bit sum seen (folded as the statistics are).
// Returns 1, or 0 when the layer cannot be computed (a message names what is wrong; the output is not
// written).
int32_t ZARN_conv2dDepthwise(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                             uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                             zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], int32_t *minOut, int32_t *maxOut,
                             const zarnConvSizes_t *sizes);

#endif
