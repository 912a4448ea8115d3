// Convolution layer: parameter check.
#ifndef ZARN_CONV2D_CHECK_H
#define ZARN_CONV2D_CHECK_H

#include <cstdint>

#include "zarn_records.h"

// Status codes of the convolution check (the bench's error table holds their texts).
enum {
  ZARN_CONV_ERR_IN_WIDTH = -1000,
  ZARN_CONV_ERR_IN_HEIGHT = -1001,
  ZARN_CONV_ERR_OUT_WIDTH = -1002,
  ZARN_CONV_ERR_OUT_HEIGHT = -1003,
  ZARN_CONV_ERR_IN_CHANNELS = -1004,
  ZARN_CONV_ERR_OUT_CHANNELS = -1005,
  ZARN_CONV_ERR_KERNEL_W = -1006,
  ZARN_CONV_ERR_KERNEL_H = -1007,
  ZARN_CONV_ERR_KERNEL_TYPE = -1008,
  ZARN_CONV_ERR_STRIDE_W = -1009,
  ZARN_CONV_ERR_STRIDE_H = -1010,
  ZARN_CONV_ERR_OUT_Q = -1011,
  ZARN_CONV_ERR_POOL_TYPE = -1012,
  ZARN_CONV_ERR_POOL_KERNEL_W = -1013,
  ZARN_CONV_ERR_POOL_KERNEL_H = -1014,
  ZARN_CONV_ERR_POOL_STRIDE_W = -1015,
  ZARN_CONV_ERR_POOL_STRIDE_H = -1016
};

// Convolution output size by the layer's formula: (in + 2 pad - (k - 1) x dilation - 1) / stride + 1.
// Returns 0 or less when the kernel does not fit the padded input (or the stride is not positive).
int32_t ZARN_convOutSize(int32_t inSize, int32_t pad, int32_t kernel, int32_t dilation, int32_t stride);

// Checks convolution layer layerIndex of the create parameters. Returns 0, or the code of the first failing
// condition. Has no side effects.
int32_t ZARN_convCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex);

#endif
