// Quantisation helpers. Scale computations are single precision, as the accelerator's library computes them;
// products and magnitudes that can leave 32 bits are computed in 64 bits.
#include "zarn_quant.h"

#include <cmath>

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
    return low32(static_cast<int64_t>(a) + b - c);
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

// ceil(log2(value)) as ceil(ln(value) / ln 2) in single precision; 0 for values of 0 and 1.
int64_t ceilLog2(int64_t value) {
  if (value <= 1) {
    return 0;
  }
  return ZARN_truncToInt32(std::ceil(std::log(static_cast<float>(value)) / std::log(2.0f)));
}

int64_t roundingShift(int64_t value, int32_t shift) {
  const int64_t half = shift > 0 ? (int64_t{1} << (shift - 1)) : 0;
  return (value + half) >> shift;
}

} // namespace

int32_t ZARN_pow2Shift(int32_t, uint32_t range) {
  const int64_t s = ceilLog2(range) - 8;
  return s < 0 ? 0 : static_cast<int32_t>(s);
}

int32_t ZARN_requantPow2U8(const int32_t *acc, uint8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t, uint32_t range) {
  const int32_t shift = ZARN_pow2Shift(0, range);
  walkBlock(count, width, height, groupStep, rowStep, [&](int64_t i) {
    const int64_t y = roundingShift(static_cast<uint32_t>(acc[i]), shift);
    out[i] = static_cast<uint8_t>(y > 255 ? 255 : y);
  });
  return shift;
}

int32_t ZARN_requantPow2S8(const int32_t *acc, int8_t *out, uint16_t count, uint16_t width, uint16_t height,
                           uint16_t groupStep, int32_t rowStep, int32_t minVal, int32_t maxVal) {
  const int64_t s = ceilLog2(maxMagnitude(minVal, maxVal)) - 7;
  const int32_t shift = s < 0 ? 0 : static_cast<int32_t>(s);
  walkBlock(count, width, height, groupStep, rowStep, [&](int64_t i) {
    out[i] = static_cast<int8_t>(static_cast<uint8_t>(roundingShift(acc[i], shift)));
  });
  return shift;
}
