// Inner-product kernels: coefficient and bias preparation, and the dot products of one block of planes with
// one block of outputs (8-bit coefficients with a rounding shift, 16-bit coefficients with an output multiplier
// and range statistics).
#include "zema_innerproduct_kernels.h"

#include <climits>
#include <cstring>

#include "zema_requant_saturate.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VACCESS_SCATTER;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

// Byte offsets are formed in 32 bits, as the coprocessor's address generators do.
inline int32_t off32(uint32_t bytes) { return static_cast<int32_t>(bytes); }

// ---- Preparation ----

template <bool kByteSource>
void coef_offset(VPTR srcBuf, VPTR coefBuf, uint32_t numCoefs, int32_t coefOffset) {
  int32_t srcOff = 0;
  int32_t dstOff = 0;
  const VACCESS srcAcc{&srcBuf, &srcOff};
  const VACCESS dstAcc{&coefBuf, &dstOff};
  const VREG offset = zema::vbroadcast(coefOffset);
  VREG even, odd;
  VECTOR_EXPR pair(&even, &odd);
  const uint32_t steps = (numCoefs + 15u) / 16u;
  for (uint32_t s = 0; s < steps; ++s) {
    srcOff = off32(kByteSource ? 16u * s : 32u * s);
    dstOff = off32(32u * s);
    if (kByteSource) {
      zema::load_deinterleave_u8(srcAcc, pair);
    } else {
      zema::load_deinterleave_u16(srcAcc, pair);
    }
    zema::vreg_assign(even, zema::vsub(even, offset));
    zema::vreg_assign(odd, zema::vsub(odd, offset));
    // No policy on the pair: the low 16 bits of every difference are written.
    zema::store_interleave_s16(dstAcc, pair);
  }
}

// ---- Dot products ----

// The scalar frame both dot-product families share.
struct DotFrame {
  uint32_t accRowPitch;
  uint32_t accPlanePitch;
  uint32_t inPitch;
  uint32_t outPitch;
  uint32_t numPlanes;
  uint32_t numInputs;
  uint32_t numOutputs;
};

// Pass 1: for every plane and output, the 16 position sums (row k: positions 2k mod 16, row 8 + k: 2k + 1)
// scattered into column o of the plane's matrix. Coefficients are bytes (kWideCoef false) or int16.
//
// Written as the coprocessor's steps compute each lane, in plain loops over a step's 16 positions: the lane of
// position e accumulates in(e) x coef(e) over the steps. Exact by construction: both operands fit the 17-bit
// multiplier whole, a product is below 2^15 in size with byte coefficients and below 2^23 with int16 ones, so
// no sum of at most 4096 steps reaches the 40-bit wrap; the sums are held in int32 where they provably fit
// (byte coefficients always, int16 ones up to 255 steps: 255 x 2^23 < 2^31), otherwise in int64. Outputs are
// taken in tiles of four, all of a tile's reads before its stores, as the vector steps order them; the stores
// write the low 32 bits of each lane at the row offsets the lane-offset table gives.
template <typename T, bool kSignedIn, bool kWideCoef>
void partial_sums_plain(VPTR& inBuf, VPTR& coefBuf, VPTR& accBuf, const VREG& rowOffsets, const DotFrame& f) {
  constexpr uint32_t kTile = 4;
  uint8_t* const inBase = inBuf.address();
  uint8_t* const coefBase = coefBuf.address();
  uint8_t* const accBase = accBuf.address();
  const uint32_t steps = (f.numInputs + 15u) / 16u;
  const uint32_t coefSize = kWideCoef ? 2u : 1u;
  int32_t laneOffset[8];
  for (int k = 0; k < 8; ++k) laneOffset[k] = static_cast<int32_t>(static_cast<uint32_t>(rowOffsets.lanes[k]));
  T sums[kTile][16];
  for (uint32_t p = 0; p < f.numPlanes; ++p) {
    for (uint32_t o0 = 0; o0 < f.numOutputs; o0 += kTile) {
      const uint32_t tile = f.numOutputs - o0 < kTile ? f.numOutputs - o0 : kTile;
      for (uint32_t t = 0; t < tile; ++t) {
        for (int e = 0; e < 16; ++e) sums[t][e] = 0;
      }
      for (uint32_t st = 0; st < steps; ++st) {
        int16_t x[16];
        {
          uint8_t b[16];
          std::memcpy(b, inBase + off32(p * f.inPitch + 16u * st), 16);
          for (int e = 0; e < 16; ++e) x[e] = kSignedIn ? static_cast<int16_t>(static_cast<int8_t>(b[e])) : b[e];
        }
        for (uint32_t t = 0; t < tile; ++t) {
          const uint8_t* c = coefBase + off32(coefSize * ((o0 + t) * f.numInputs + 16u * st));
          T* acc = sums[t];
          if (kWideCoef) {
            int16_t w[16];
            std::memcpy(w, c, sizeof(w));
            for (int e = 0; e < 16; ++e) acc[e] += static_cast<T>(int32_t{x[e]} * w[e]);
          } else {
            int8_t w[16];
            std::memcpy(w, c, sizeof(w));
            for (int e = 0; e < 16; ++e) acc[e] += static_cast<T>(int16_t(x[e] * w[e]));
          }
        }
      }
      for (uint32_t t = 0; t < tile; ++t) {
        const uint32_t even = p * f.accPlanePitch + 4u * (o0 + t);
        const uint32_t odd = even + 8u * f.accRowPitch;
        for (int k = 0; k < 8; ++k) {
          const uint32_t e = static_cast<uint32_t>(sums[t][2 * k]);
          std::memcpy(accBase + off32(even) + laneOffset[k], &e, 4);
        }
        for (int k = 0; k < 8; ++k) {
          const uint32_t o = static_cast<uint32_t>(sums[t][2 * k + 1]);
          std::memcpy(accBase + off32(odd) + laneOffset[k], &o, 4);
        }
      }
    }
  }
}

template <bool kSignedIn, bool kWideCoef>
void partial_sums(VPTR& inBuf, VPTR& coefBuf, VPTR& accBuf, const VREG& rowOffsets, const DotFrame& f) {
  const uint32_t steps = (f.numInputs + 15u) / 16u;
  if (!kWideCoef || steps <= 255) {
    partial_sums_plain<int32_t, kSignedIn, kWideCoef>(inBuf, coefBuf, accBuf, rowOffsets, f);
  } else {
    partial_sums_plain<int64_t, kSignedIn, kWideCoef>(inBuf, coefBuf, accBuf, rowOffsets, f);
  }
}

// Bias of outputs 8g..8g + 7 plus the 16 rows of those columns of plane p: exact in the 40-bit lanes (17 terms
// of at most 2^31 each).
inline void biased_sums(const VACCESS& biasAcc, int32_t& biasOff, const VACCESS& accAcc, int32_t& accOff,
                        uint32_t p, uint32_t g, const DotFrame& f, VREG& sum) {
  VREG row;
  biasOff = off32(32u * g);
  zema::load_s32(biasAcc, sum);
  for (uint32_t r = 0; r < 16; ++r) {
    accOff = off32(p * f.accPlanePitch + r * f.accRowPitch + 32u * g);
    zema::load_s32(accAcc, row);
    zema::vadd_assign(sum, row);
  }
}

template <bool kSignedIn, bool kSignedOut>
void dot8(VPTR inBuf, VPTR outBuf, VPTR biasBuf, VPTR coefBuf, VPTR accBuf, VPTR offsetTable, const DotFrame& f,
          int32_t roundBits, int32_t satLow, int32_t satHigh) {
  int32_t tableOff = 0;
  const VACCESS tableAcc{&offsetTable, &tableOff};
  VREG rowOffsets;
  zema::load_u16(tableAcc, rowOffsets);
  if (f.numPlanes == 0) return;

  partial_sums<kSignedIn, false>(inBuf, coefBuf, accBuf, rowOffsets, f);

  int32_t biasOff = 0;
  int32_t accOff = 0;
  int32_t outOff = 0;
  const VACCESS biasAcc{&biasBuf, &biasOff};
  const VACCESS accAcc{&accBuf, &accOff};
  const VACCESS outAcc{&outBuf, &outOff};
  const uint32_t groups = (f.numOutputs + 7u) / 8u;
  VREG sum;
  for (uint32_t p = 0; p < f.numPlanes; ++p) {
    for (uint32_t g = 0; g < groups; ++g) {
      biased_sums(biasAcc, biasOff, accAcc, accOff, p, g, f, sum);
      outOff = off32(p * f.outPitch + 8u * g);
      const VREG result = zema::vreg_saturate(zema::vreg_round(sum, roundBits), satLow, satHigh);
      if (kSignedOut) {
        zema::store_s8(outAcc, result);
      } else {
        zema::store_u8(outAcc, result);
      }
    }
  }
}

template <bool kSignedIn, bool kSignedOut>
void dot16(VPTR inBuf, VPTR outBuf, VPTR biasBuf, VPTR coefBuf, VPTR accBuf, VPTR accLoBuf, VPTR accHiBuf,
           VPTR offsetTable, VPTR minMaxBuf, const DotFrame& f, int32_t roundBits, int32_t satLow, int32_t satHigh,
           int32_t outMultiplier) {
  int32_t tableOff = 0;
  const VACCESS tableAcc{&offsetTable, &tableOff};
  VREG rowOffsets;
  zema::load_u16(tableAcc, rowOffsets);

  if (f.numPlanes > 0) {
    partial_sums<kSignedIn, true>(inBuf, coefBuf, accBuf, rowOffsets, f);
  }

  int32_t biasOff = 0;
  int32_t accOff = 0;
  int32_t outOff = 0;
  int32_t statsOff = 0;
  const VACCESS biasAcc{&biasBuf, &biasOff};
  const VACCESS accAcc{&accBuf, &accOff};
  const VACCESS loAcc{&accLoBuf, &accOff};
  const VACCESS hiAcc{&accHiBuf, &accOff};
  const VACCESS outAcc{&outBuf, &outOff};
  const VACCESS statsAcc{&minMaxBuf, &statsOff};
  const uint32_t groups = (f.numOutputs + 7u) / 8u;

  // Pass 2: biased sums, saturated to the int32 range, into row 0.
  VREG sum;
  for (uint32_t p = 0; p < f.numPlanes; ++p) {
    for (uint32_t g = 0; g < groups; ++g) {
      biased_sums(biasAcc, biasOff, accAcc, accOff, p, g, f, sum);
      accOff = off32(p * f.accPlanePitch + 32u * g);
      zema::store_s32(accAcc, zema::vreg_saturate(sum, INT32_MIN, INT32_MAX));
    }
  }
  // Zero-fill: the columns after the last output read as 0 in pass 3.
  const VREG zero = zema::vbroadcast(0);
  for (uint32_t p = 0; p < f.numPlanes; ++p) {
    accOff = off32(p * f.accPlanePitch + 4u * f.numOutputs);
    zema::store_s32(accAcc, zero);
  }

  // Pass 3: requantise s x m by roundBits from the halves of s, and fold s into the statistics.
  VREG minima, maxima;
  statsOff = 0;
  zema::load_s32(statsAcc, minima);
  statsOff = 32;
  zema::load_s32(statsAcc, maxima);
  const VREG multiplier = zema::vbroadcast(outMultiplier);
  const bool exact = roundBits >= 16;
  // Short shifts: the high halves clamped towards where the output bounds saturate (as the convolution's
  // requantise step does), so the high product shifted by 16 stays inside the 40-bit lanes for every sum.
  zema::REQUANT_CONSTS clampConsts;
  zema::requant_consts(clampConsts, roundBits, satLow, satHigh, outMultiplier);
  const int32_t lowShift = roundBits > 39 ? 39 : roundBits;
  const VREG halfUnit = zema::vbroadcast(exact ? (int64_t{1} << (lowShift - 1)) : 0);
  const VREG downSixteen = zema::vbroadcast(-16);
  const VREG downRest = zema::vbroadcast(-(lowShift - 16));
  VREG sums, high, low;
  for (uint32_t p = 0; p < f.numPlanes; ++p) {
    for (uint32_t g = 0; g < groups; ++g) {
      accOff = off32(p * f.accPlanePitch + 32u * g);
      zema::load_s32(accAcc, sums);
      zema::load_s16_stride4(hiAcc, high);
      zema::load_u16_stride4(loAcc, low);
      zema::vreg_assign(minima, zema::vmin(sums, minima));
      zema::vreg_assign(maxima, zema::vmax(sums, maxima));
      VREG scaled;
      if (exact) {
        // floor((hi x m x 2^16 + lo x m + 2^(n-1)) / 2^n) = floor((hi x m + floor((lo x m + 2^(n-1)) / 2^16))
        // / 2^(n-16)): every intermediate stays well inside 40 bits.
        VREG carry = zema::vshift(zema::vadd(zema::vmul(low, multiplier), halfUnit), downSixteen);
        scaled = zema::vadd(zema::vmul(high, multiplier), carry);
        if (lowShift > 16) scaled = zema::vshift(scaled, downRest);
      } else {
        // Short shifts: clamped hi x m shifted left by 16 plus lo x m, rounded half up by roundBits.
        scaled = zema::vreg_round(zema::requant_product_saturating(high, low, clampConsts), roundBits);
      }
      const VREG result = zema::vreg_saturate(scaled, satLow, satHigh);
      outOff = off32(p * f.outPitch + 8u * g);
      if (kSignedOut) {
        zema::store_s8(outAcc, result);
      } else {
        zema::store_u8(outAcc, result);
      }
    }
  }
  statsOff = 0;
  zema::store_s32(statsAcc, minima);
  statsOff = 32;
  zema::store_s32(statsAcc, maxima);
}

DotFrame frame(int32_t accRowPitch, int32_t accPlanePitch, int32_t inPitch, int32_t outPitch, int32_t numPlanes,
               int32_t numInputs, int32_t numOutputs) {
  return DotFrame{static_cast<uint32_t>(accRowPitch), static_cast<uint32_t>(accPlanePitch),
                  static_cast<uint32_t>(inPitch),     static_cast<uint32_t>(outPitch),
                  static_cast<uint32_t>(numPlanes),   static_cast<uint32_t>(numInputs),
                  static_cast<uint32_t>(numOutputs)};
}

}  // namespace

void zema_ip_coef_offset_u8(VPTR srcBuf, VPTR coefBuf, KARG_U16 numCoefs, int32_t coefOffset) {
  coef_offset<true>(srcBuf, coefBuf, static_cast<uint32_t>(numCoefs.value()), coefOffset);
}

void zema_ip_coef_offset_16(VPTR srcBuf, VPTR coefBuf, KARG_U16 numCoefs, int32_t coefOffset) {
  coef_offset<false>(srcBuf, coefBuf, static_cast<uint32_t>(numCoefs.value()), coefOffset);
}

void zema_ip_bias_scale(VPTR srcBuf, VPTR biasBuf, KARG_U16 numBiases, int32_t biasFactor) {
  int32_t srcOff = 0;
  int32_t dstOff = 0;
  const VACCESS srcAcc{&srcBuf, &srcOff};
  const VACCESS dstAcc{&biasBuf, &dstOff};
  const VREG factor = zema::vbroadcast(biasFactor);
  VREG values;
  const uint32_t groups = (static_cast<uint32_t>(numBiases.value()) + 7u) / 8u;
  for (uint32_t g = 0; g < groups; ++g) {
    srcOff = off32(16u * g);
    dstOff = off32(32u * g);
    zema::load_s16(srcAcc, values);
    // 16-bit bias x the low 17 bits of the factor (exact), rounded by 8 bits, low 32 bits stored.
    zema::vreg_assign(values, zema::vmul(values, factor));
    zema::store_s32(dstAcc, zema::vreg_round(values, 8));
  }
}

#define ZEMA_IP_DOT8_FORWARD(name, kSignedIn, kSignedOut)                                                      \
  void name(ZEMA_IP_DOT8_ARGS) {                                                                              \
    dot8<kSignedIn, kSignedOut>(inBuf, outBuf, biasBuf, coefBuf, accBuf, offsetTable,                          \
                                frame(accRowPitch, accPlanePitch, inPitch, outPitch, numPlanes, numInputs,     \
                                      numOutputs),                                                             \
                                roundBits, satLow, satHigh);                                                   \
  }

ZEMA_IP_DOT8_FORWARD(zema_ip_dot8_u8_s8, false, true)
ZEMA_IP_DOT8_FORWARD(zema_ip_dot8_u8_u8, false, false)
ZEMA_IP_DOT8_FORWARD(zema_ip_dot8_s8_s8, true, true)
ZEMA_IP_DOT8_FORWARD(zema_ip_dot8_s8_u8, true, false)

#define ZEMA_IP_DOT16_FORWARD(name, kSignedIn, kSignedOut)                                                      \
  void name(ZEMA_IP_DOT16_ARGS) {                                                                               \
    dot16<kSignedIn, kSignedOut>(inBuf, outBuf, biasBuf, coefBuf, accBuf, accLoBuf, accHiBuf, offsetTable,     \
                                 minMaxBuf,                                                                     \
                                 frame(accRowPitch, accPlanePitch, inPitch, outPitch, numPlanes, numInputs,     \
                                       numOutputs),                                                             \
                                 roundBits, satLow, satHigh, outMultiplier);                                    \
  }

ZEMA_IP_DOT16_FORWARD(zema_ip_dot16_u8_s8, false, true)
ZEMA_IP_DOT16_FORWARD(zema_ip_dot16_u8_u8, false, false)
ZEMA_IP_DOT16_FORWARD(zema_ip_dot16_s8_u8, true, false)
ZEMA_IP_DOT16_FORWARD(zema_ip_dot16_s8_s8, true, true)
