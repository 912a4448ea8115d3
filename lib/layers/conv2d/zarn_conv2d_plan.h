// Convolution layer: choice of compute path and block planning.
#ifndef ZARN_CONV2D_PLAN_H
#define ZARN_CONV2D_PLAN_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_records.h"

// Local-memory budgets of one block.
#define ZARN_CONV_L1_BUDGET (0x4000u)      // coefficient words, input block and output block
#define ZARN_CONV_ACC_BUDGET (0x8000u)     // 32-bit accumulators
#define ZARN_CONV_DENSE_COEF_BUDGET (0x3000u) // 16-bit dense coefficients of one pass
#define ZARN_CONV_SPARSE_MAX_ENTRIES (579u)   // sparse entries of one input chunk and one output chunk

// How a convolution layer is computed. Decided once from its parameters; the planner, the packing and the
// engine all follow it.
typedef enum {
  ZARN_conv2dPathSparse = 0,   // tiled engine, sparse coefficient form
  ZARN_conv2dPathDense = 1,    // tiled engine, dense coefficient form
  ZARN_conv2dPathDepthwise = 2 // one input and one output channel per group: depthwise path, dense form
} eZARN_Conv2dPath;

// The depthwise path takes one input and one output channel per group, no fused pooling and dilation 1.
// The tiled engine uses the dense form only where the dense kernels compute the shape (1x1; 3x3 with
// dilation 1; one column with dilation 1; all at stride 1); any other layer marked dense is sparse.
eZARN_Conv2dPath ZARN_conv2dSelectPath(const sZARN_ConvParams_t *convParams);

// 1 when the layer's coefficients are packed in the dense form (dense tiled layers and depthwise layers).
int32_t ZARN_conv2dDenseForm(const sZARN_ConvParams_t *convParams);

// Accumulator words of one output channel of a block, as the block compute lays them out.
uint32_t ZARN_conv2dAccPitch(const sZARN_ConvParams_t *convParams, const zarnConv2dBlockParams_t *blockParams);

// Local-memory bytes of the plan for a layer of horizontal stride strideW.
uint32_t ZARN_conv2dL1Size(const zarnConv2dBlockParams_t *blockParams, uint16_t strideW);

// Plans the blocks of a convolution layer whose first output is outWidth x outHeight. scratch2Size is the
// size of memory record 5 (scratch1Size and convBlockFactor are not used). Returns 0, or a negative code
// (one of the check's codes naming the field at fault) for a layer that cannot be planned; the plan is
// then all zero. Never divides by zero or loops without end, whatever the parameters.
int32_t ZARN_conv2dBlockProps(const sZARN_ConvParams_t *convParams, zarnConv2dBlockParams_t *blockParams,
                              uint16_t outHeight, uint16_t outWidth, uint32_t scratch1Size,
                              uint32_t scratch2Size, uint16_t convBlockFactor);

// The block-size searches of the planner as separate helpers: the first of start, start + 16, ... (at most
// 80 and at most width) that divides width, else start; the first of start, start - 2, ... (above 7 and at
// most height + 1) that divides height, else start.
uint16_t ZARN_conv2dFindBlockWidth(uint16_t width, uint16_t start);
uint16_t ZARN_conv2dFindBlockHeight(uint16_t height, uint16_t start);

#endif
