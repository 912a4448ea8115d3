// The bound on one output channel's sums of products (see the header).
#include "zarn_accbound.h"

#include "zarn_alg.h"
#include "zarn_printf.h"

int32_t ZARN_checkProductSumBound(const char *layerName, int32_t layerIdx, int64_t channel, int64_t coefMagnitudeSum,
                                  int32_t inElemType) {
  // For example, a coefficient magnitude sum of 4,210,752 on an unsigned input gives 4,210,752 x
  // 255 = 1,073,741,760, just under 2^30 = 1,073,741,824, so the layer passes.
  const int64_t bound = coefMagnitudeSum * ZARN_maxInputMagnitude(inElemType);
  // The test is strict, so a bound of exactly 2^30 is refused.
  if (bound < ZARN_ACC_PRODUCTS_LIMIT) {
    return 0;
  }
  ZARN_printf("%s layer %d: output channel %lld can sum to %lld, beyond the 32-bit accumulators' range of %lld\n",
              layerName, layerIdx, static_cast<long long>(channel), static_cast<long long>(bound),
              static_cast<long long>(ZARN_ACC_PRODUCTS_LIMIT));
  return ZARN_STATUS_LAYER_RANGE;
}

void ZARN_accSaturateWords(int32_t *words, size_t count, int32_t term) {
  // Every word is recovered with the same channel term; a count of 0 leaves the words untouched.
  for (size_t i = 0; i < count; i++) {
    words[i] = ZARN_accSaturateWord(words[i], term);
  }
}
