// Deconvolution layer: parameter check and its steps in algInit (the layer-type table entry both programs
// share).
#ifndef ZARN_DECONV_CHECK_H
#define ZARN_DECONV_CHECK_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_deconv_setup.h"
#include "zarn_records.h"

// Status codes of the deconvolution check (the bench's error table holds their texts).
enum {
  ZARN_DECONV_ERR_IN_WIDTH = -1017,
  ZARN_DECONV_ERR_IN_HEIGHT = -1018,
  ZARN_DECONV_ERR_OUT_WIDTH = -1019,
  ZARN_DECONV_ERR_OUT_HEIGHT = -1020,
  ZARN_DECONV_ERR_IN_CHANNELS = -1021,
  ZARN_DECONV_ERR_OUT_CHANNELS = -1022,
  ZARN_DECONV_ERR_GROUPS = -1023,
  ZARN_DECONV_ERR_STRIDE = -1024
};

// The largest pad the layer takes: the input blocks read their pad border from the tensor's 4-wide border.
constexpr int32_t ZARN_DECONV_MAX_PAD = 3;

// Checks deconvolution layer layerIndex of the create parameters. Returns 0, or the code of the first failing
// condition. Has no side effects.
int32_t ZARN_deconvCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex);

// algInit steps: the check, then the set-up, which refuses (with a line naming the layer and the value) a
// layer whose coefficient or bias buffer is short, or whose sizes or pitches pass the 16-bit transfer fields.
int32_t ZARN_deconvInitCheck(zarnLayerInitArgs_t *args);
int32_t ZARN_deconvInitSetup(zarnLayerInitArgs_t *args);

// Adds the check and the set-up to the deconvolution's entry of a layer-type table (sizing and counts are the
// plain placing steps).
void ZARN_setDeconvLayerEntry(zarnLayerTypeEntry_t *entry);

#endif
