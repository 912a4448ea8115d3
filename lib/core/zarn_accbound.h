// The one rule for the sums of products a layer keeps in the accelerator's 32-bit accumulators: algInit
// refuses a layer where one output channel's sums could pass what those accumulators hold exactly, since the
// reference sums in 64 bits and the two paths would then differ (or both wrap to the same wrong value).
#ifndef ZARN_ACCBOUND_H
#define ZARN_ACCBOUND_H

#include <cstdint>

#include "zarn_records.h"

// The largest magnitude the products of one output channel may sum to: half the int32 range, the other half
// left to the channel's bias term.
constexpr int64_t ZARN_ACC_PRODUCTS_LIMIT = int64_t{1} << 30;

// Largest magnitude of an input element: 128 for a signed element type, 255 for any other.
inline int64_t ZARN_maxInputMagnitude(int32_t elemType) { return ZARN_isSignedElem(elemType) ? 128 : 255; }

// Checks one output channel: bound = the input's largest magnitude x the sum of the magnitudes of the
// coefficients that channel's sums take (as the kernels read them). Returns 0 when the bound stays below
// ZARN_ACC_PRODUCTS_LIMIT, else ZARN_STATUS_LAYER_RANGE after the line "<layerName> layer <layerIdx>: output
// channel <channel> can sum to <bound>, beyond the 32-bit accumulators' range of <limit>".
int32_t ZARN_checkProductSumBound(const char *layerName, int32_t layerIdx, int64_t channel, int64_t coefMagnitudeSum,
                                  int32_t inElemType);

#endif
