// The one rule for the sums a layer keeps in the accelerator's 32-bit accumulators: algInit refuses a layer
// where one output channel's sums of products could pass what those accumulators hold exactly, since the
// reference sums in 64 bits and the two paths would then differ (or both wrap to the same wrong value); the
// bias term added to them is taken exactly and the whole sum saturated to the int32 range in both paths, and a
// factor that scales the sum further (a rectifier's slope) is applied to the exact sum and saturated the same way.
#ifndef ZARN_ACCBOUND_H
#define ZARN_ACCBOUND_H

#include <climits>
#include <cstddef>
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

// ---- The bias term ----
//
// A channel's accumulator holds its bias term (any int32 value) plus its sums of products (below
// ZARN_ACC_PRODUCTS_LIMIT in magnitude, by the check above), so the whole can pass the int32 range, by less than
// 2^30 either way. Both paths keep the exact sum saturated to the int32 range: the accumulator's word is the
// exact sum where it fits, INT32_MAX above, INT32_MIN below. The accelerator's 32-bit words and the reference's
// wrapping sums hold its low 32 bits, from which ZARN_accSaturateWord recovers it.

// Whether a channel with this bias term can have sums beyond the int32 range (|term| + products reaches 2^31
// only for |term| above 2^31 - ZARN_ACC_PRODUCTS_LIMIT).
inline bool ZARN_accTermCanPass(int32_t term) {
  return term >= (int64_t{1} << 31) - ZARN_ACC_PRODUCTS_LIMIT || term <= ZARN_ACC_PRODUCTS_LIMIT - (int64_t{1} << 31);
}

// The largest magnitude one channel's whole sum can take: its products' bound plus its bias term's magnitude.
// A layer whose sums are not saturated this way (one that carries partial sums from one call to the next, or
// scales them further) compares it with what it keeps exactly and refuses beyond.
inline int64_t ZARN_accSumBound(int64_t productsBound, int64_t term) {
  return productsBound + (term < 0 ? -term : term);
}

// An exact sum saturated to the int32 range.
inline int32_t ZARN_accSaturate(int64_t sum) {
  return sum > INT32_MAX ? INT32_MAX : (sum < INT32_MIN ? INT32_MIN : static_cast<int32_t>(sum));
}

// A sum scaled by a fixed-point factor, as a rectifier's slope scales a non-positive sum: (sum x factor) >> shift
// (shift 0 to 31) on the exact 64-bit product, floored, saturated to the int32 range like the sum itself. The
// accelerator's slope kernels give the same value.
inline int32_t ZARN_accScaleSaturate(int32_t sum, int32_t factor, int32_t shift) {
  return ZARN_accSaturate((static_cast<int64_t>(sum) * factor) >> shift);
}

// The saturated sum from the low 32 bits of term + products (|products| < 2^30). With term >= 0 the sum lies in
// (-2^30, 2^31 + 2^30): a word of -2^30 or less is a sum of 2^31 or more. With term < 0 it lies in
// (-2^31 - 2^30, 2^30): a word of 2^30 or more is a sum below -2^31. Any other word is the sum itself.
inline int32_t ZARN_accSaturateWord(int32_t word, int32_t term) {
  if (term >= 0) {
    return word <= -ZARN_ACC_PRODUCTS_LIMIT ? INT32_MAX : word;
  }
  return word >= ZARN_ACC_PRODUCTS_LIMIT ? INT32_MIN : word;
}

// The same over `count` words of one channel, in place.
void ZARN_accSaturateWords(int32_t *words, size_t count, int32_t term);

#endif
