// Element-wise layer: parameter check, run once per layer by algInit.
#ifndef ZARN_ELTWISE_CHECK_H
#define ZARN_ELTWISE_CHECK_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_records.h"

// Status codes of the element-wise check (the bench's error table holds their texts).
enum {
  ZARN_ELTWISE_ERR_IN_WIDTH = -1030,
  ZARN_ELTWISE_ERR_IN_HEIGHT = -1031,
  ZARN_ELTWISE_ERR_OUT_WIDTH = -1032,
  ZARN_ELTWISE_ERR_OUT_HEIGHT = -1033,
  ZARN_ELTWISE_ERR_TYPE = -1034,
  ZARN_ELTWISE_ERR_CHANNELS = -1035,
  ZARN_ELTWISE_ERR_INPUTS = -1036
};

// Checks element-wise layer layerIndex of the create parameters. Returns 0, or the code of the first failing
// condition. Has no side effects.
int32_t ZARN_eltWiseCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex);

// algInit's check: ZARN_eltWiseCheckParams, then the shifts or scale factors the layer's Q values give (in the
// dynamic styles, the producers' Qs as the network holds them): a layer whose values the kernels cannot hold
// exactly is refused with ZARN_ELTWISE_ERR_INPUTS after a line naming the layer and the Qs.
int32_t ZARN_eltWiseInitCheck(zarnLayerInitArgs_t *args);

#endif
