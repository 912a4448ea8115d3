// Batch-normalisation kernels: scale and bias (with the optional slope on negative sums), then the requantise
// pass with the block's range statistics.
#include "zema_batchnorm_kernels.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zema_avx2.h"
#include "zema_batchnorm_steps.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

// Offsets are 32-bit values that wrap, as the address generator's do.
inline int32_t offset32(uint32_t value) { return static_cast<int32_t>(value); }

// The 40-bit lane bounds a requantise product saturates to.
constexpr int64_t kLaneMax = (int64_t{1} << 39) - 1;
constexpr int64_t kLaneMin = -(int64_t{1} << 39);

// First pass: sums(r, c) = x(r, c) x scale + bias for c below 16 x floor(width / 16) (see zema_batchnorm_steps.h).
template <bool kSigned>
void scale_bias_pass(VPTR &inBuf, VPTR &accBuf, uint32_t width, uint32_t height, uint32_t inPitch,
                     uint32_t accPitch, int32_t bias, int32_t scale) {
    zema::bn_steps::scale_bias_block<kSigned>(inBuf.address(), accBuf.address(), width, height, inPitch, accPitch,
                                              bias, scale);
}

// Second step of the slope members: every negative word w of the 8 x floor(width / 8) first columns becomes
// its slope saturated to int32 (zema_batchnorm_steps.h), on whole words when the two 16-bit views are the
// words' halves.
void slope_pass_words(uint8_t *sums, uint32_t width, uint32_t height, uint32_t accPitch, int32_t slopeFactor,
                      int32_t slopeShift) {
    zema::bn_steps::slope_block(sums, 8u * (width >> 3), height, accPitch,
                                zema::bn_steps::slope_of(slopeFactor, slopeShift));
}

// The slope through the two 16-bit views as the vector unit runs it: each lane's word W = high x 2^16 + low
// (exact in 33 bits) is held to the range of words whose slope fits int32 before its halves are multiplied, so
// the value the lane forms fits int32 and its 40-bit arithmetic gives it exactly (the partial products are
// shifted toward the result's scale before they are added); the lanes whose word lay beyond take the saturated
// value. Negative whole words take
// the result, the others stay.
void slope_pass(VPTR &accBuf, VPTR &accLoBuf, VPTR &accHiBuf, uint32_t width, uint32_t height, uint32_t accPitch,
                int32_t slopeFactor, int32_t slopeShift) {
    if (accLoBuf.address() == accBuf.address() && accHiBuf.address() == accBuf.address() + 2) {
        slope_pass_words(accBuf.address(), width, height, accPitch, slopeFactor, slopeShift);
        return;
    }
    namespace bn = zema::bn_steps;
    const bn::SLOPE s = bn::slope_of(slopeFactor, slopeShift);
    const int32_t highest = bn::slope_highest(s.factor, s.kind, s.left, s.right);
    int32_t off = 0;
    const VACCESS wholeAcc{&accBuf, &off};
    const VACCESS loAcc{&accLoBuf, &off};
    const VACCESS hiAcc{&accHiBuf, &off};
    const VREG factor = zema::vbroadcast(slopeFactor);
    const VREG sixteen = zema::vbroadcast(16);
    const VREG down16 = zema::vbroadcast(-16);
    const VREG lowMask = zema::vbroadcast(0xFFFF);
    const VREG zero = zema::vbroadcast(0);
    const VREG lowestV = zema::vbroadcast(s.lowest);
    const VREG highestV = zema::vbroadcast(highest);
    // A word below the range passes on the factor's side, one above it on the other.
    const VREG belowV = zema::vbroadcast(s.saturated);
    const VREG aboveV = zema::vbroadcast(slopeFactor < 0 ? INT32_MIN : INT32_MAX);
    // Shift counts of the two partial products: high x f x 2^16 and low x f, brought to 2^-right (or 2^left).
    const bool left = s.kind == bn::SLOPE_KIND::kLeft;
    const int right = s.right;
    const VREG highCount = zema::vbroadcast(left ? 16 : (right <= 16 ? 16 - right : 0));
    const VREG lowCount = zema::vbroadcast(left ? 0 : -(right <= 16 ? right : 16));
    const VREG sumCount = zema::vbroadcast(left ? s.left : -(right <= 16 ? 0 : right - 16));
    VREG hi, lo, whole;
    const uint32_t steps = width >> 3;
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t j = 0; j < steps; ++j) {
            off = offset32(4u * r * accPitch + 32u * j);
            zema::load_s16_stride4(hiAcc, hi);
            zema::load_u16_stride4(loAcc, lo);
            zema::load_s32(wholeAcc, whole);
            const VREG word = zema::vadd(zema::vshift(hi, sixteen), lo);
            const VREG held = zema::vmin(zema::vmax(word, lowestV), highestV);
            const VREG heldHigh = zema::vmul(zema::vshift(held, down16), factor);
            const VREG heldLow = zema::vmul(zema::vand(held, lowMask), factor);
            VREG value = zema::vshift(zema::vadd(zema::vshift(heldHigh, highCount), zema::vshift(heldLow, lowCount)),
                                      sumCount);
            zema::vreg_assign(value, zema::vselect(zema::vcmpgt(lowestV, word), belowV, value));
            zema::vreg_assign(value, zema::vselect(zema::vcmpgt(word, highestV), aboveV, value));
            zema::store_s32(wholeAcc, zema::vselect(zema::vcmpgt(zero, whole), value, whole));
        }
    }
}

// The slope members' first pass: the scale and bias, then the slope, in one pass over each row where the words
// allow it (see zema::bn_steps::scale_bias_slope_block).
template <bool kSigned>
void scale_bias_slope_pass(VPTR &inBuf, VPTR &accBuf, VPTR &accLoBuf, VPTR &accHiBuf, uint32_t width,
                           uint32_t height, uint32_t inPitch, uint32_t accPitch, int32_t bias, int32_t scale,
                           int32_t slopeFactor, int32_t slopeShift) {
    if (accLoBuf.address() == accBuf.address() && accHiBuf.address() == accBuf.address() + 2) {
        zema::bn_steps::scale_bias_slope_block<kSigned>(inBuf.address(), accBuf.address(), width, height, inPitch,
                                                        accPitch, bias, scale,
                                                        zema::bn_steps::slope_of(slopeFactor, slopeShift));
        return;
    }
    scale_bias_pass<kSigned>(inBuf, accBuf, width, height, inPitch, accPitch, bias, scale);
    slope_pass(accBuf, accLoBuf, accHiBuf, width, height, accPitch, slopeFactor, slopeShift);
}

// Largest sum whose product with `multiplier` stays at or below the lane maximum, and smallest whose product
// stays at or above the lane minimum.
void product_limits(int64_t multiplier, int64_t *above, int64_t *below) {
    if (multiplier == 0) {
        *above = kLaneMax;
        *below = kLaneMin;
        return;
    }
    *above = kLaneMax / multiplier;
    *below = -((int64_t{1} << 39) / multiplier);
}

// Exact fast path of the requantise loop, taken when the two 16-bit views are the halves of the sums words
// (low halves at the words, high halves 2 bytes further), the bounds are ordered and the rounding shift is at
// most 39. Each byte is then clamp(floor((clamp40(s x multiplier) + half) / 2^shift), low, high): the lanes'
// product of the two halves is s x multiplier wrapped to 40 bits, held at the lane bounds where it leaves them
// (the selects above), the rounding adds half = 2^(shift - 1) and shifts (no wrap: the held product plus half
// stays inside 40 bits), and both the lane clamp of vmax / vmin and the saturation policy give `high` from
// v >= high and `low` below `low`. In doubles every step is exact: |s x multiplier| < 2^47, the held product
// plus half stays below 2^40, and the scaling by 2^-shift only moves the exponent; clamping the real quotient to
// [low, high] and truncating its distance from `low` is the floor of the clamped value. The statistics are
// the per-lane 33-bit comparisons of 32-bit sums: plain int32 minima and maxima. The compiler vectorises
// both loops with SSE2.
struct RequantFast {
    double multiplier, half, scale, low, high;
    int32_t lowByte;
};

bool requant_fast_ok(const VPTR &accBuf, const VPTR &accLoBuf, const VPTR &accHiBuf, int32_t roundBits,
                     int32_t satLow, int32_t satHigh) {
    return accLoBuf.address() == accBuf.address() && accHiBuf.address() == accBuf.address() + 2 &&
           satLow <= satHigh && roundBits >= 0 && roundBits <= 39;
}

// One row of n sums: bytes out, per-lane statistics (lane = column mod 8, n a multiple of 8). kHold: the lane
// bounds can change a byte, so the product is held to them.
template <bool kHold>
void requant_row_fast(const RequantFast &q, const uint8_t *__restrict sumsRow, uint8_t *__restrict outRow, size_t n,
                      int32_t *__restrict laneMin, int32_t *__restrict laneMax) {
    constexpr double kHeld = static_cast<double>(int64_t{1} << 39);
    const double multiplier = q.multiplier, half = q.half, scale = q.scale, low = q.low, high = q.high;
    const int32_t lowByte = q.lowByte;
    for (size_t x = 0; x < n; ++x) {
        int32_t s;
        std::memcpy(&s, sumsRow + 4 * x, 4);
        double p = static_cast<double>(s) * multiplier;
        if (kHold) {
            p = -kHeld > p ? -kHeld : p;
            p = kHeld - 1.0 < p ? kHeld - 1.0 : p;
        }
        double v = (p + half) * scale;
        v = low > v ? low : v;
        v = high < v ? high : v;
        outRow[x] = static_cast<uint8_t>(static_cast<int32_t>(v - low) + lowByte);
    }
    int32_t mn[8], mx[8];
    for (uint32_t i = 0; i < 8; ++i) {
        mn[i] = laneMin[i];
        mx[i] = laneMax[i];
    }
    for (size_t x = 0; x < n; x += 8) {
        int32_t s[8];
        std::memcpy(s, sumsRow + 4 * x, sizeof(s));
        for (uint32_t i = 0; i < 8; ++i) {
            mn[i] = s[i] < mn[i] ? s[i] : mn[i];
            mx[i] = s[i] > mx[i] ? s[i] : mx[i];
        }
    }
    for (uint32_t i = 0; i < 8; ++i) {
        laneMin[i] = mn[i];
        laneMax[i] = mx[i];
    }
}

#if ZEMA_HAVE_AVX2_FORMS
// requant_row_fast in four-double and eight-int32 lanes: the same double operations on each sum (products,
// adds, the min / max clamps and the truncation give the same values in any lane width), eight sums a step,
// whose lanes are the statistics' lanes.
template <bool kHold>
ZEMA_AVX2 void requant_row_avx2(const RequantFast &q, const uint8_t *__restrict sumsRow, uint8_t *__restrict outRow,
                                size_t n, int32_t *__restrict laneMin, int32_t *__restrict laneMax) {
    const __m256d multiplier = _mm256_set1_pd(q.multiplier), half = _mm256_set1_pd(q.half);
    const __m256d scale = _mm256_set1_pd(q.scale), low = _mm256_set1_pd(q.low), high = _mm256_set1_pd(q.high);
    const __m256d heldLow = _mm256_set1_pd(-static_cast<double>(int64_t{1} << 39));
    const __m256d heldHigh = _mm256_set1_pd(static_cast<double>(int64_t{1} << 39) - 1.0);
    const __m128i lowByte = _mm_set1_epi32(q.lowByte), byteMask = _mm_set1_epi32(0xFF);
    const auto bytes4 = [&](__m128i s) ZEMA_AVX2_LAMBDA {
        __m256d p = _mm256_mul_pd(_mm256_cvtepi32_pd(s), multiplier);
        if (kHold) p = _mm256_min_pd(_mm256_max_pd(p, heldLow), heldHigh);
        __m256d v = _mm256_mul_pd(_mm256_add_pd(p, half), scale);
        v = _mm256_min_pd(_mm256_max_pd(v, low), high);
        return _mm_and_si128(_mm_add_epi32(_mm256_cvttpd_epi32(_mm256_sub_pd(v, low)), lowByte), byteMask);
    };
    __m256i mn = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(laneMin));
    __m256i mx = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(laneMax));
    for (size_t x = 0; x < n; x += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sumsRow + 4 * x));
        mn = _mm256_min_epi32(mn, s);
        mx = _mm256_max_epi32(mx, s);
        const __m128i words = _mm_packus_epi32(bytes4(_mm256_castsi256_si128(s)), bytes4(_mm256_extracti128_si256(s, 1)));
        _mm_storel_epi64(reinterpret_cast<__m128i *>(outRow + x), _mm_packus_epi16(words, words));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(laneMin), mn);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(laneMax), mx);
}
#endif  // ZEMA_HAVE_AVX2_FORMS

// The row form the call runs.
template <bool kHold>
void requant_row(const RequantFast &q, const uint8_t *sumsRow, uint8_t *outRow, size_t n, int32_t *laneMin,
                 int32_t *laneMax) {
#if ZEMA_HAVE_AVX2_FORMS
    if (zema::avx2_available()) {
        requant_row_avx2<kHold>(q, sumsRow, outRow, n, laneMin, laneMax);
        return;
    }
#endif
    requant_row_fast<kHold>(q, sumsRow, outRow, n, laneMin, laneMax);
}

template <bool kSigned>
void requant_pass(VPTR &accBuf, VPTR &accLoBuf, VPTR &accHiBuf, VPTR &outBuf, VPTR &minMaxBuf, uint32_t height,
                  uint32_t width, uint32_t accPitch, uint32_t outPitch, int32_t roundBits, int32_t satLow,
                  int32_t satHigh, int64_t multiplier) {
    int32_t accOff = 0;
    int32_t outOff = 0;
    int32_t statsOff = 0;
    const VACCESS wholeAcc{&accBuf, &accOff};
    const VACCESS loAcc{&accLoBuf, &accOff};
    const VACCESS hiAcc{&accHiBuf, &accOff};
    const VACCESS outAcc{&outBuf, &outOff};
    const VACCESS statsAcc{&minMaxBuf, &statsOff};

    const VREG factor = zema::vbroadcast(multiplier);
    const VREG sixteen = zema::vbroadcast(16);
    int64_t above = 0;
    int64_t below = 0;
    product_limits(multiplier, &above, &below);
    const VREG aboveV = zema::vbroadcast(above);
    const VREG belowV = zema::vbroadcast(below);
    const VREG laneMax = zema::vbroadcast(kLaneMax);
    const VREG laneMin = zema::vbroadcast(kLaneMin);

    VREG runMin, runMax;
    if (kSigned) {
        runMin = zema::vbroadcast(zema::kRunMinStart);
        runMax = zema::vbroadcast(0);
    } else {
        zema::load_s32(statsAcc, runMin);
        statsOff = 32;
        zema::load_s32(statsAcc, runMax);
    }

    const uint32_t steps = width >> 3;
    if (requant_fast_ok(accBuf, accLoBuf, accHiBuf, roundBits, satLow, satHigh)) {
        RequantFast q;
        q.multiplier = static_cast<double>(multiplier);
        q.half = roundBits > 0 ? static_cast<double>(int64_t{1} << (roundBits - 1)) : 0.0;
        q.scale = 1.0 / static_cast<double>(int64_t{1} << roundBits);
        q.low = satLow;
        q.high = satHigh;
        q.lowByte = satLow;
        // A lane that sees no sum keeps its start; every start but the signed member's minimum is an int32.
        int32_t laneMin[8], laneMax[8];
        for (int i = 0; i < 8; ++i) {
            laneMin[i] = kSigned ? INT32_MAX : static_cast<int32_t>(runMin.lanes[i]);
            laneMax[i] = static_cast<int32_t>(runMax.lanes[i]);
        }
        const uint8_t *sums = accBuf.address();
        uint8_t *outBytes = outBuf.address();
        // Held products give the bytes of the bounds' sides whenever the held extremes already round beyond
        // the bounds; then holding changes no byte and the rows skip it.
        const int64_t halfWord = roundBits > 0 ? int64_t{1} << (roundBits - 1) : 0;
        const bool hold = ((kLaneMax + halfWord) >> roundBits) < satHigh || ((kLaneMin + halfWord) >> roundBits) >= satLow;
        for (uint32_t r = 0; r < height && steps > 0; ++r) {
            const uint8_t *sumsRow = sums + static_cast<ptrdiff_t>(offset32(4u * r * accPitch));
            uint8_t *outRow = outBytes + static_cast<ptrdiff_t>(offset32(r * outPitch));
            if (hold) {
                requant_row<true>(q, sumsRow, outRow, 8u * steps, laneMin, laneMax);
            } else {
                requant_row<false>(q, sumsRow, outRow, 8u * steps, laneMin, laneMax);
            }
        }
        const bool seen = height > 0 && steps > 0;
        for (int i = 0; i < 8; ++i) {
            runMin.lanes[i] = (kSigned && !seen) ? zema::kRunMinStart : laneMin[i];
            runMax.lanes[i] = laneMax[i];
        }
    } else {
        // The rounding policy is attached once to the value every step's product is rounded through. When the
        // rounded values fit the 33-bit comparisons (a roundBits of 8 or more leaves at most 32 bits of a product
        // held to the 40-bit lane) and the bounds are ordered, the bounds are applied with vmax and vmin and the
        // bytes stored plainly: the same bytes as the saturation policy gives. Otherwise the saturation policy is
        // attached as well and the store applies both.
        const bool clampInLanes = roundBits >= 8 && satLow <= satHigh;
        VREG rounding = zema::vreg_round(zema::vbroadcast(0), roundBits);
        VREG result = clampInLanes ? zema::vbroadcast(0) : zema::vreg_saturate(rounding, satLow, satHigh);
        const VREG lowBound = zema::vbroadcast(satLow);
        const VREG highBound = zema::vbroadcast(satHigh);
        VREG hi, lo, whole;
        for (uint32_t r = 0; r < height; ++r) {
            for (uint32_t j = 0; j < steps; ++j) {
                accOff = offset32(4u * (r * accPitch + 8u * j));
                outOff = offset32(r * outPitch + 8u * j);
                zema::load_s16_stride4(hiAcc, hi);
                zema::load_u16_stride4(loAcc, lo);
                zema::load_s32(wholeAcc, whole);
                zema::vmul_assign(hi, factor);
                zema::vmul_assign(lo, factor);
                VREG product = zema::vshift(hi, sixteen);
                zema::vadd_assign(product, lo);
                // A product past the lane saturates instead of wrapping.
                zema::vreg_assign(product, zema::vselect(zema::vcmpgt(whole, aboveV), laneMax, product));
                zema::vreg_assign(product, zema::vselect(zema::vcmpgt(belowV, whole), laneMin, product));
                // Raw sums into the per-lane statistics (the values' policies stay null: lanes only).
                zema::vreg_assign(runMin, zema::vmin(whole, runMin));
                zema::vreg_assign(runMax, zema::vmax(whole, runMax));
                if (clampInLanes) {
                    zema::vreg_assign(rounding, product);
                    zema::vreg_assign(result, rounding);
                    zema::vreg_assign(result, zema::vmin(zema::vmax(result, lowBound), highBound));
                } else {
                    zema::vreg_assign(result, product);
                }
                if (kSigned) {
                    zema::store_s8(outAcc, result);
                } else {
                    zema::store_u8(outAcc, result);
                }
            }
        }
    }

    if (!kSigned) {
        statsOff = 0;
        zema::store_s32(statsAcc, runMin);
        statsOff = 32;
        zema::store_s32(statsAcc, runMax);
        return;
    }
    // The block's extremes over all lanes, through the first 16 sums words, into every statistics word.
    accOff = 0;
    zema::store_s32(wholeAcc, runMin);
    accOff = 32;
    zema::store_s32(wholeAcc, runMax);
    runMin = zema::vbroadcast(zema::kRunMinStart);
    runMax = zema::vbroadcast(0);
    VREG lane;
    for (int32_t k = 0; k < 8; ++k) {
        accOff = 4 * k;
        zema::load_broadcast_s32(wholeAcc, lane);
        runMin = zema::vmin(lane, runMin);
        accOff = 32 + 4 * k;
        zema::load_broadcast_s32(wholeAcc, lane);
        runMax = zema::vmax(lane, runMax);
    }
    statsOff = 0;
    zema::store_s32(statsAcc, runMin);
    statsOff = 32;
    zema::store_s32(statsAcc, runMax);
}

}  // namespace

void zema_bn_scale_bias_u8(VPTR inBuf, VPTR accBuf, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch,
                           KARG_U16 accPitch, int32_t bias, KARG_S16 scale) {
    scale_bias_pass<false>(inBuf, accBuf, width.value(), height.value(), inPitch.value(), accPitch.value(), bias,
                           scale.value());
}

void zema_bn_scale_bias_s8(VPTR inBuf, VPTR accBuf, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch,
                           KARG_U16 accPitch, int32_t bias, KARG_S16 scale) {
    scale_bias_pass<true>(inBuf, accBuf, width.value(), height.value(), inPitch.value(), accPitch.value(), bias,
                          scale.value());
}

void zema_bn_scale_bias_slope_u8(VPTR inBuf, VPTR accBuf, VPTR accLoBuf, VPTR accHiBuf, KARG_U16 width,
                                 KARG_U16 height, KARG_U16 inPitch, KARG_U16 accPitch, int32_t bias, KARG_S16 scale,
                                 KARG_S16 slopeFactor, KARG_S16 slopeShift) {
    scale_bias_slope_pass<false>(inBuf, accBuf, accLoBuf, accHiBuf, width.value(), height.value(), inPitch.value(),
                                 accPitch.value(), bias, scale.value(), slopeFactor.value(), slopeShift.value());
}

void zema_bn_scale_bias_slope_s8(VPTR inBuf, VPTR accBuf, VPTR accLoBuf, VPTR accHiBuf, KARG_U16 width,
                                 KARG_U16 height, KARG_U16 inPitch, KARG_U16 accPitch, int32_t bias, KARG_S16 scale,
                                 KARG_S16 slopeFactor, KARG_S16 slopeShift) {
    scale_bias_slope_pass<true>(inBuf, accBuf, accLoBuf, accHiBuf, width.value(), height.value(), inPitch.value(),
                                accPitch.value(), bias, scale.value(), slopeFactor.value(), slopeShift.value());
}

void zema_bn_requant_u8(VPTR accBuf, VPTR accLoBuf, VPTR accHiBuf, VPTR outBuf, VPTR minMaxBuf, KARG_U16 height,
                        KARG_U16 width, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 roundBits, KARG_S16 satLow,
                        KARG_S16 satHigh, KARG_U16 outMultiplier) {
    requant_pass<false>(accBuf, accLoBuf, accHiBuf, outBuf, minMaxBuf, height.value(), width.value(),
                        accPitch.value(), outPitch.value(), roundBits.value(), satLow.value(), satHigh.value(),
                        outMultiplier.value());
}

void zema_bn_requant_s8(VPTR accBuf, VPTR accLoBuf, VPTR accHiBuf, VPTR outBuf, VPTR minMaxBuf, KARG_U16 height,
                        KARG_U16 width, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 roundBits, KARG_S16 satLow,
                        KARG_S16 satHigh, KARG_U16 outMultiplier) {
    requant_pass<true>(accBuf, accLoBuf, accHiBuf, outBuf, minMaxBuf, height.value(), width.value(),
                       accPitch.value(), outPitch.value(), roundBits.value(), satLow.value(), satHigh.value(),
                       outMultiplier.value());
}
