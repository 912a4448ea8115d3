// Quantisation helpers. Scale computations are single precision, as the accelerator's library computes them;
// products and magnitudes that can leave 32 bits are computed in 64 bits.
#include "zarn_quant.h"

#include <cmath>

#include "zarn_devmem.h"
#include "zarn_printf.h"

namespace {

// Keeps the low 32 bits of a 64-bit value.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value))); }

int32_t clampShiftCount(int32_t count) { return count < 0 ? 0 : (count > 63 ? 63 : count); }

// Integer margin factor: (margin + 100) / 100 in single precision, truncated (never below 0).
int64_t marginFactor(int32_t marginPct) {
  const int32_t k = ZARN_truncToInt32(static_cast<float>(static_cast<int64_t>(marginPct) + 100) / 100.0f);
  return k < 0 ? 0 : k;
}

int64_t absWide(int32_t value) { return value < 0 ? -static_cast<int64_t>(value) : value; }

int64_t maxMagnitude(int32_t minVal, int32_t maxVal) {
  const int64_t a = absWide(minVal);
  const int64_t b = absWide(maxVal);
  return a > b ? a : b;
}

// (int)(256 x x / top + 0.5) << shift8, the shift kept in 32 bits.
int32_t representedRange(float x, float top, int32_t shift8) {
  return low32(static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(ZARN_truncToInt32(256.0f * x / top + 0.5f)))
                                    << shift8));
}

template <typename Fn>
void walkBlock(uint16_t count, uint16_t width, uint16_t height, uint16_t groupStep, int32_t rowStep, Fn fn) {
  for (int64_t r = 0; r < height; r++) {
    for (int64_t g = 0; g < width; g++) {
      const int64_t base = r * rowStep + g * groupStep;
      for (int64_t e = 0; e < count; e++) {
        fn(base + e);
      }
    }
  }
}

} // namespace

int32_t ZARN_truncToInt32(float value) {
  if (!std::isfinite(value) || value >= 2147483648.0f || value < -2147483648.0f) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

int32_t ZARN_truncToInt32(double value) {
  // Values in (-2^31 - 1, -2^31] truncate to -2^31 as well.
  if (!std::isfinite(value) || value >= 2147483648.0 || value <= -2147483649.0) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

int32_t ZARN_shiftLeftS32(int64_t value, int32_t count) {
  return low32(static_cast<int64_t>(static_cast<uint64_t>(value) << clampShiftCount(count)));
}

int32_t ZARN_shiftRightS32(int64_t value, int32_t count) { return low32(value >> clampShiftCount(count)); }

void ZARN_rangeHook(int32_t, int32_t) {}

int32_t ZARN_outQByStyle(int32_t a, int32_t b, int32_t quantStyle, int32_t c) {
  if (quantStyle == ZARN_quantStyleP2Dynamic) {
    const int64_t q = static_cast<int64_t>(a) + b - c;
    return q < ZARN_minQ || q > ZARN_maxQ ? ZARN_qInvalid : static_cast<int32_t>(q);
  }
  if (quantStyle != ZARN_quantStyleDynamic) {
    return 0;
  }
  if (c == 0) {
    return 1;
  }
  const int64_t value = (static_cast<int64_t>(a) * b + (c >> 1)) / c;
  return value <= 0 ? 1 : (value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value));
}

void ZARN_printOutQRefused(int32_t layerIndex, int32_t a, int32_t b, int32_t c) {
  ZARN_printf("\nZARN layer %d: output Q %d + %d - %d = %lld lies outside %d..%d: the layer's values have no "
              "meaning\n",
              layerIndex, a, b, c, static_cast<long long>(static_cast<int64_t>(a) + b - c), ZARN_minQ, ZARN_maxQ);
}

int32_t ZARN_updateOutQ(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                        int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst, int32_t pctLater) {
  const int32_t q = ZARN_outQByStyle(a, b, quantStyle, c);
  const float w = static_cast<float>(frameIndex <= 9 ? pctFirst : pctLater) / 100.0f;
  sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t minStep = ZARN_truncToInt32(w * static_cast<float>(static_cast<int64_t>(newMin) - out->minVal));
  const int32_t maxStep = ZARN_truncToInt32(w * static_cast<float>(static_cast<int64_t>(newMax) - out->maxVal));
  out->minVal = low32(static_cast<int64_t>(out->minVal) + minStep);
  out->maxVal = low32(static_cast<int64_t>(out->maxVal) + maxStep);
  out->dataQ = q;
  ZARN_printf(" Out Q : %8d , ", q);
  return q;
}

// The range a scale is computed from, after the margin factor, never lies below the floor: the multiplier
// then fits 16 bits (255 / 256 x 65536 = 65280, 127 / 128 x 65536 = 65024) and a range of 0, which an
// uncalibrated network holds, has a defined scale.
static int64_t floorRange(int64_t r, int32_t floor) { return r < floor ? floor : r; }

int32_t ZARN_outScaleU8(int32_t, uint32_t range, int32_t *multiplier, int32_t *shift, int32_t marginPct) {
  const int64_t r = floorRange(static_cast<int64_t>(range) * marginFactor(marginPct), ZARN_minScaleRangeU8);
  const int32_t shift8 = r > 0x7FFFFE ? 8 : 0;
  const float x = static_cast<float>(r >> shift8);
  *multiplier = ZARN_truncToInt32(255.0f / x * 65536.0f + 0.5f);
  *shift = shift8 + 16;
  return representedRange(x, 255.0f, shift8);
}

int32_t ZARN_outScaleS8(int32_t minVal, int32_t maxVal, int32_t *multiplier, int32_t *shift, int32_t marginPct) {
  const int64_t r = floorRange(marginFactor(marginPct) * maxMagnitude(minVal, maxVal), ZARN_minScaleRangeS8);
  const int32_t shift8 = r > 0x3FFFFE ? 8 : 0;
  const float x = static_cast<float>(r >> shift8);
  *multiplier = ZARN_truncToInt32(127.0f / x * 65536.0f + 0.5f);
  *shift = shift8 + 16;
  return representedRange(x, 127.0f, shift8);
}

void ZARN_findMinMaxU32(const int32_t *block, uint16_t count, uint16_t width, uint16_t height, uint16_t groupStep,
                        int32_t rowStep, uint32_t *minVal, uint32_t *maxVal) {
  uint32_t lo = 0xFFFFFFFFu, hi = 0;
  walkBlock(count, width, height, groupStep, rowStep, [&](int64_t i) {
    const uint32_t v = static_cast<uint32_t>(block[i]);
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  });
  *minVal = lo;
  *maxVal = hi;
}

void ZARN_findMinMaxS32(const int32_t *block, uint16_t count, uint16_t width, uint16_t height, uint16_t groupStep,
                        int32_t rowStep, int32_t *minVal, int32_t *maxVal) {
  int32_t lo = INT32_MAX, hi = INT32_MIN;
  walkBlock(count, width, height, groupStep, rowStep, [&](int64_t i) {
    const int32_t v = block[i];
    lo = v < lo ? v : lo;
    hi = v > hi ? v : hi;
  });
  *minVal = lo;
  *maxVal = hi;
}

int32_t ZARN_requantU8(const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width, uint16_t height,
                       uint16_t groupStep, int32_t rowStep, int32_t, uint32_t range, int32_t marginPct) {
  int64_t r = floorRange(static_cast<int64_t>(range) * marginFactor(marginPct), ZARN_minScaleRangeU8);
  int32_t shift8 = 0;
  if (r > 0x7FFFFE) {
    r >>= 8;
    shift8 = 8;
  }
  const float x = static_cast<float>(r);
  const int64_t m = ZARN_truncToInt32(255.0f / x * 65536.0f + 0.5f);
  const int32_t s = shift8 + 16;
  const int64_t half = int64_t{1} << (s - 1);
  walkBlock(count, width, height, groupStep, rowStep, [&](int64_t i) {
    const int64_t v = static_cast<uint32_t>(acc[i]);
    const int64_t y = (m * v + half) >> s;
    out[i] = static_cast<uint8_t>(y < 0 ? 0 : (y > 255 ? 255 : y));
  });
  return representedRange(x, 255.0f, shift8);
}

int32_t ZARN_requantS8(const int32_t *acc, int8_t *out, uint16_t count, uint16_t width, uint16_t height,
                       uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal, int32_t marginPct) {
  int64_t r = floorRange(marginFactor(marginPct) * maxMagnitude(minVal, maxVal), ZARN_minScaleRangeS8);
  int32_t shift8 = 0;
  if (r >= 0x3FFFFF) {
    r >>= 8;
    shift8 = 8;
  }
  const float x = static_cast<float>(r);
  const int64_t m = ZARN_truncToInt32(127.0f / x * 65536.0f + 0.5f);
  const int32_t s = shift8 + 16;
  const int64_t half = int64_t{1} << (s - 1);
  walkBlock(count, width, height, groupStep, rowStep, [&](int64_t i) {
    const int64_t y = (m * acc[i] + half) >> s;
    out[i] = static_cast<int8_t>(y < -128 ? -128 : (y > 127 ? 127 : y));
  });
  return representedRange(x, 127.0f, shift8);
}

namespace {

int64_t roundingShift(int64_t value, int32_t shift) {
  if (shift > 62) {
    return 0; // a 32-bit value by 2^63 or more rounds to 0
  }
  const int64_t half = shift > 0 ? (int64_t{1} << (shift - 1)) : 0;
  return (value + half) >> shift;
}

int32_t pow2ShiftOf(int64_t r, int32_t floor, int32_t bits) {
  const int32_t s = ZARN_ceilLog2(static_cast<uint64_t>(floorRange(r, floor))) - bits;
  return s < 0 ? 0 : s;
}

// The kernels' multiplier and shift for a power-of-two shift c (see ZARN_outScalePow2U8).
int32_t kernelScale(int32_t c, int32_t *multiplier, int32_t *shift) {
  const int32_t s = c < 15 ? 15 : (c > 33 ? 33 : c);
  *shift = s;
  *multiplier = s > c ? (1 << (s - c)) : 1;
  return c;
}

} // namespace

int32_t ZARN_ceilLog2(uint64_t value) {
  if (value <= 1) {
    return 0;
  }
  int32_t bits = 0;
  for (uint64_t v = value - 1; v != 0; v >>= 1) {
    bits++;
  }
  return bits;
}

int32_t ZARN_pow2Shift(int32_t, uint32_t range, int32_t marginPct) {
  return pow2ShiftOf(static_cast<int64_t>(range) * marginFactor(marginPct), ZARN_minScaleRangeU8, 8);
}

int32_t ZARN_pow2ShiftS8(int32_t minVal, int32_t maxVal, int32_t marginPct) {
  return pow2ShiftOf(marginFactor(marginPct) * maxMagnitude(minVal, maxVal), ZARN_minScaleRangeS8, 7);
}

int32_t ZARN_requantPow2U8(const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t, uint32_t range, int32_t marginPct) {
  const int32_t shift = ZARN_pow2Shift(0, range, marginPct);
  walkBlock(count, width, height, groupStep, rowStep, [&](int64_t i) {
    const int64_t y = roundingShift(static_cast<uint32_t>(acc[i]), shift);
    out[i] = static_cast<uint8_t>(y > 255 ? 255 : y);
  });
  return shift;
}

int32_t ZARN_requantPow2S8(const int32_t *acc, int8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal, int32_t marginPct) {
  const int32_t shift = ZARN_pow2ShiftS8(minVal, maxVal, marginPct);
  walkBlock(count, width, height, groupStep, rowStep, [&](int64_t i) {
    const int64_t y = roundingShift(acc[i], shift);
    out[i] = static_cast<int8_t>(y < -128 ? -128 : (y > 127 ? 127 : y));
  });
  return shift;
}

int32_t ZARN_outScalePow2U8(int32_t, uint32_t range, int32_t *multiplier, int32_t *shift, int32_t marginPct) {
  return kernelScale(ZARN_pow2Shift(0, range, marginPct), multiplier, shift);
}

int32_t ZARN_outScalePow2S8(int32_t minVal, int32_t maxVal, int32_t *multiplier, int32_t *shift, int32_t marginPct) {
  return kernelScale(ZARN_pow2ShiftS8(minVal, maxVal, marginPct), multiplier, shift);
}

int32_t ZARN_outScaleByStyleU8(int32_t quantStyle, uint32_t range, int32_t *multiplier, int32_t *shift,
                               int32_t marginPct) {
  return quantStyle == ZARN_quantStyleP2Dynamic ? ZARN_outScalePow2U8(0, range, multiplier, shift, marginPct)
                                                : ZARN_outScaleU8(0, range, multiplier, shift, marginPct);
}

int32_t ZARN_outScaleByStyleS8(int32_t quantStyle, int32_t minVal, int32_t maxVal, int32_t *multiplier,
                               int32_t *shift, int32_t marginPct) {
  return quantStyle == ZARN_quantStyleP2Dynamic ? ZARN_outScalePow2S8(minVal, maxVal, multiplier, shift, marginPct)
                                                : ZARN_outScaleS8(minVal, maxVal, multiplier, shift, marginPct);
}

int32_t ZARN_requantByStyleU8(int32_t quantStyle, const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width,
                              uint16_t height, uint16_t groupStep, int32_t rowStep, uint32_t range, int32_t marginPct) {
  return quantStyle == ZARN_quantStyleP2Dynamic
             ? ZARN_requantPow2U8(acc, out, count, width, height, groupStep, rowStep, 0, range, marginPct)
             : ZARN_requantU8(acc, out, count, width, height, groupStep, rowStep, 0, range, marginPct);
}

int32_t ZARN_requantByStyleS8(int32_t quantStyle, const int32_t *acc, int8_t *out, uint16_t count, uint16_t width,
                              uint16_t height, uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal,
                              int32_t marginPct) {
  return quantStyle == ZARN_quantStyleP2Dynamic
             ? ZARN_requantPow2S8(acc, out, count, width, height, groupStep, rowStep, minVal, maxVal, marginPct)
             : ZARN_requantS8(acc, out, count, width, height, groupStep, rowStep, minVal, maxVal, marginPct);
}

namespace {

int32_t termOrRefuse(__int128 value, int32_t *term) {
  if (value < INT32_MIN || value > INT32_MAX) {
    *term = 0;
    return 1;
  }
  *term = static_cast<int32_t>(value);
  return 0;
}

} // namespace

int32_t ZARN_biasTerm(int32_t bias, int64_t factor, int32_t *term) {
  // |bias x factor| < 2^94: exact in 128 bits; the arithmetic shift is the floor.
  return termOrRefuse((static_cast<__int128>(bias) * factor + 128) >> 8, term);
}

int32_t ZARN_biasTermPow2(int32_t bias, int32_t inQ, int32_t *term) {
  if (bias == 0) {
    *term = 0;
    return 0;
  }
  if (inQ >= 8) {
    // A non-zero bias times 2^32 or more never fits; below, the product is below 2^63.
    const int64_t up = static_cast<int64_t>(inQ) - 8;
    if (up >= 32) {
      *term = 0;
      return 1;
    }
    return termOrRefuse(static_cast<int64_t>(bias) * (int64_t{1} << up), term);
  }
  // 8 - inQ >= 32: bias + 2^(7 - inQ) lies in [0, 2^(8 - inQ)) for every int32 bias, so the term is 0.
  const int64_t down = 8 - static_cast<int64_t>(inQ);
  if (down >= 32) {
    *term = 0;
    return 0;
  }
  return termOrRefuse((static_cast<int64_t>(bias) + (int64_t{1} << (down - 1))) >> down, term);
}

int32_t ZARN_biasTermScaled(const zarnBiasScale_t *scale, int32_t bias, int32_t *term) {
  return scale->pow2 != 0 ? ZARN_biasTermPow2(bias, scale->inQ, term) : ZARN_biasTerm(bias, scale->factor, term);
}

int32_t ZARN_checkBiasTerms(const char *layerType, int32_t layerIndex, const zarnBiasScale_t *scale,
                            const int16_t *bias, int32_t count) {
  for (int32_t c = 0; bias != nullptr && c < count; c++) {
    int32_t term = 0;
    if (ZARN_biasTermScaled(scale, bias[c], &term) == 0) {
      continue;
    }
    if (scale->pow2 != 0) {
      ZARN_printf("\nZARN %s layer %d, channel %d: bias term %d x 2^(%d - 8) does not fit the 32-bit accumulator\n",
                  layerType, layerIndex, c, bias[c], scale->inQ);
    } else {
      ZARN_printf("\nZARN %s layer %d, channel %d: bias term (%d x %lld + 128) >> 8 does not fit the 32-bit "
                  "accumulator\n",
                  layerType, layerIndex, c, bias[c], static_cast<long long>(scale->factor));
    }
    return 1;
  }
  return 0;
}

int32_t ZARN_checkBiasBuffer(const char *layerType, int32_t layerIndex, const zarnBiasScale_t *scale,
                             uint32_t biasHandle, int32_t channels) {
  const size_t stored = ZARN_devMemSize(biasHandle) / sizeof(int16_t);
  const size_t wanted = channels > 0 ? static_cast<size_t>(channels) : 0;
  return ZARN_checkBiasTerms(layerType, layerIndex, scale, static_cast<const int16_t *>(ZARN_devMemResolve(biasHandle)),
                             static_cast<int32_t>(stored < wanted ? stored : wanted));
}
