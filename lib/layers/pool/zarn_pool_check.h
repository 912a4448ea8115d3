// Pooling layer: status codes and the parameter check (the record reader is the set-up's).
#ifndef ZARN_POOL_CHECK_H
#define ZARN_POOL_CHECK_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_pool_setup.h"
#include "zarn_records.h"

// Status codes of the pooling check (the bench's error table holds their texts).
enum {
  ZARN_POOL_ERR_IN_WIDTH = -1040,
  ZARN_POOL_ERR_IN_HEIGHT = -1041,
  ZARN_POOL_ERR_OUT_WIDTH = -1042,
  ZARN_POOL_ERR_OUT_HEIGHT = -1043,
  ZARN_POOL_ERR_TYPE = -1044,
  ZARN_POOL_ERR_CHANNELS = -1045,
  ZARN_POOL_ERR_KERNEL_W = -1046,
  ZARN_POOL_ERR_KERNEL_H = -1047,
  ZARN_POOL_ERR_STRIDE_W = -1048,
  ZARN_POOL_ERR_STRIDE_H = -1049,
  ZARN_POOL_ERR_IN_SIZE = -1050
};

// The largest input width and height the block walks take (their block counts stay within 16 bits).
constexpr int32_t ZARN_POOL_MAX_EXTENT = 4096;


// Checks pooling layer layerIndex of the create parameters (output pitches as algAlloc set them). Returns 0,
// or the code of the first failing condition. Has no side effects.
int32_t ZARN_poolingCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex);

// The check as algInit runs it: ZARN_poolingCheckParams, with a line naming the layer and the value for a
// global average beyond 4096 values and an input wider or higher than ZARN_POOL_MAX_EXTENT, then the
// conditions that need a message of their own (a windowed average whose output scale cannot be formed).
int32_t ZARN_poolingInitCheck(zarnLayerInitArgs_t *args);

// Once the whole group is planned: a windowed pooling's reads past the input's edges meet only border zeros
// (ZARN_checkEdgeReadsFitGaps). A global pooling reads no border.
int32_t ZARN_poolingInitEdgeCheck(zarnLayerInitArgs_t *args);

#endif
