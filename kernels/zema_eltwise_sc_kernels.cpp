// Scale-factor element-wise kernels: pass 1 combines the inputs (sum or maximum of each input times its
// scale, or the unscaled product) into int32 values in a scratch block; pass 2 folds them into per-lane
// statistics and requantises them to bytes with the output multiplier, a rounding shift and saturation.
#include "zema_eltwise_kernels.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

enum class ELT_OP { SUM, MAX, PROD };
enum class PAIRING { UU, SS, US };

struct SC_SHAPE {
  uint32_t numInputs, width, height, inPitch, numPlanes, outPitch;
  int32_t roundBits, lo, hi;
  int64_t multiplier;
};

inline void setLanes(VREG& even, VREG& odd, int64_t v) {
  for (int k = 0; k < 8; ++k) {
    even.lanes[k] = v;
    odd.lanes[k] = v;
  }
}

// Folds one loaded (even, odd) pair into the running pair: times `scale` for sum and maximum (17-bit
// operands), multiplied in unscaled for the product.
template <ELT_OP kOp>
inline void combine(VREG& accE, VREG& accO, VREG& even, VREG& odd, const VREG& scale) {
  if (kOp == ELT_OP::PROD) {
    zema::vmul_assign(accE, even);
    zema::vmul_assign(accO, odd);
    return;
  }
  zema::vreg_assign(even, zema::vmul(even, scale));
  zema::vreg_assign(odd, zema::vmul(odd, scale));
  if (kOp == ELT_OP::SUM) {
    zema::vadd_assign(accE, even);
    zema::vadd_assign(accO, odd);
  } else {
    zema::vreg_assign(accE, zema::vmax(even, accE));
    zema::vreg_assign(accO, zema::vmax(odd, accO));
  }
}

// Pass 1 over the whole block: one int32 per element at the group's scratch place.
template <PAIRING kPair, ELT_OP kOp>
void passOne(VPTR in1, VPTR in2, VPTR table, VPTR acc, const SC_SHAPE& s) {
  int32_t inOff = 0, accOff = 0, tableOff = 0;
  const VACCESS in1Acc{&in1, &inOff};
  const VACCESS in2Acc{&in2, &inOff};
  const VACCESS accAcc{&acc, &accOff};
  const VACCESS tableAcc{&table, &tableOff};
  VREG even, odd, accE, accO, scale, scale1;
  VECTOR_EXPR px(&even, &odd);
  if (kPair == PAIRING::US && kOp != ELT_OP::PROD) {
    zema::load_broadcast_s32(tableAcc, scale);
    tableOff = 4;
    zema::load_broadcast_s32(tableAcc, scale1);
  }
  // The layer's blocks have at most two inputs: their scales are read once per call.
  VREG scales[2];
  const bool heldScales = kPair != PAIRING::US && kOp != ELT_OP::PROD && s.numInputs <= 2;
  for (uint32_t k = 0; heldScales && k < s.numInputs; ++k) {
    tableOff = static_cast<int32_t>(4u * k);
    zema::load_broadcast_s32(tableAcc, scales[k]);
  }
  const int64_t start = kOp == ELT_OP::PROD ? 1 : 0;
  const uint32_t groups = (s.width + 15u) / 16u;
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      const uint32_t rowIn = (p * s.numInputs * s.height + r) * s.inPitch;
      const uint32_t rowAcc = 4u * ((p * s.height + r) * s.outPitch);
      for (uint32_t g = 0; g < groups; ++g) {
        setLanes(accE, accO, start);
        if (kPair == PAIRING::US) {
          inOff = static_cast<int32_t>(rowIn + 16u * g);
          zema::load_deinterleave_u8(in1Acc, px);
          combine<kOp>(accE, accO, even, odd, scale);
          zema::load_deinterleave_s8(in2Acc, px);
          combine<kOp>(accE, accO, even, odd, scale1);
        } else {
          for (uint32_t k = 0; k < s.numInputs; ++k) {
            if (kOp != ELT_OP::PROD && !heldScales) {
              tableOff = static_cast<int32_t>(4u * k);
              zema::load_broadcast_s32(tableAcc, scale);
            }
            inOff = static_cast<int32_t>(rowIn + k * s.height * s.inPitch + 16u * g);
            zema::load_pixels<kPair == PAIRING::SS>(in1Acc, px);
            combine<kOp>(accE, accO, even, odd, heldScales ? scales[k] : scale);
          }
        }
        accOff = static_cast<int32_t>(rowAcc + 64u * g);
        zema::store_s32(accAcc, accE);
        accOff += 32;
        zema::store_s32(accAcc, accO);
      }
    }
  }
}

// Pass 2 over the whole block: statistics, then value x multiplier rounded, saturated and stored.
template <bool kSignedOut>
void passTwo(VPTR out, VPTR acc, VPTR accLo, VPTR accHi, VPTR minMax, const SC_SHAPE& s) {
  int32_t accOff = 0, outOff = 0, statsOff = 0;
  const VACCESS accAcc{&acc, &accOff};
  const VACCESS accLoAcc{&accLo, &accOff};
  const VACCESS accHiAcc{&accHi, &accOff};
  const VACCESS outAcc{&out, &outOff};
  const VACCESS statsAcc{&minMax, &statsOff};

  VREG runMin, runMax;
  zema::load_s32(statsAcc, runMin);
  statsOff = 32;
  zema::load_s32(statsAcc, runMax);
  const VREG sixteen = zema::vbroadcast(16);
  const VREG multiplier = zema::vbroadcast(s.multiplier);

  VREG sumE, sumO, hiE, loE, hiO, loO, even, odd;
  // The scaled pair with its pending rounding and saturation, made once: it refers to `even` and `odd`.
  VECTOR_EXPR pair(&even, &odd);
  const VECTOR_EXPR result = zema::expr_saturate(zema::expr_round(pair, s.roundBits), s.lo, s.hi);
  const uint32_t groups = (s.width + 15u) / 16u;
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      const uint32_t rowAcc = 4u * ((p * s.height + r) * s.outPitch);
      const uint32_t rowOut = (p * s.height + r) * s.outPitch;
      for (uint32_t g = 0; g < groups; ++g) {
        accOff = static_cast<int32_t>(rowAcc + 64u * g);
        zema::load_s32(accAcc, sumE);
        zema::load_s16_stride4(accHiAcc, hiE);
        zema::load_u16_stride4(accLoAcc, loE);
        accOff += 32;
        zema::load_s32(accAcc, sumO);
        zema::load_s16_stride4(accHiAcc, hiO);
        zema::load_u16_stride4(accLoAcc, loO);

        zema::vreg_assign(even, zema::requant_product(hiE, loE, multiplier, sixteen));
        zema::vreg_assign(odd, zema::requant_product(hiO, loO, multiplier, sixteen));
        zema::vreg_assign(runMin, zema::vmin(sumE, runMin));
        zema::vreg_assign(runMax, zema::vmax(sumE, runMax));
        zema::vreg_assign(runMin, zema::vmin(sumO, runMin));
        zema::vreg_assign(runMax, zema::vmax(sumO, runMax));

        outOff = static_cast<int32_t>(rowOut + 16u * g);
        if (kSignedOut) {
          zema::store_interleave_s8(outAcc, result);
        } else {
          zema::store_interleave_u8(outAcc, result);
        }
      }
    }
  }
  statsOff = 0;
  zema::store_s32(statsAcc, runMin);
  statsOff = 32;
  zema::store_s32(statsAcc, runMax);
}

template <PAIRING kPair, ELT_OP kOp, bool kSignedOut>
void scKernel(VPTR in1, VPTR in2, VPTR out, VPTR table, VPTR acc, VPTR accLo, VPTR accHi, VPTR minMax,
              KARG_U16 numInputs, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 numPlanes,
              KARG_U16 outPitch, int32_t roundBits, KARG_S16 satLow, KARG_S16 satHigh, KARG_U16 outMultiplier) {
  const SC_SHAPE s{static_cast<uint32_t>(numInputs.value()), static_cast<uint32_t>(width.value()),
                   static_cast<uint32_t>(height.value()),    static_cast<uint32_t>(inPitch.value()),
                   static_cast<uint32_t>(numPlanes.value()), static_cast<uint32_t>(outPitch.value()),
                   roundBits,                                satLow.value(),
                   satHigh.value(),                          outMultiplier.value()};
  passOne<kPair, kOp>(in1, in2, table, acc, s);
  passTwo<kSignedOut>(out, acc, accLo, accHi, minMax, s);
}

}  // namespace

#define ZEMA_ELTWISE_SC_PASS                                                                                 \
  outBuf, scaleTable, accBuf, accLoBuf, accHiBuf, minMaxBuf, numInputs, width, height, inPitch, numPlanes, \
      outPitch, roundBits, satLow, satHigh, outMultiplier

#define ZEMA_ELTWISE_SC_MEMBERS(op, OP)                                                                      \
  void zema_eltwise_sc_##op##_uu_u8(ZEMA_ELTWISE_SC_ARGS) {                                                 \
    scKernel<PAIRING::UU, ELT_OP::OP, false>(inBuf, inBuf, ZEMA_ELTWISE_SC_PASS);                           \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_uu_s8(ZEMA_ELTWISE_SC_ARGS) {                                                 \
    scKernel<PAIRING::UU, ELT_OP::OP, true>(inBuf, inBuf, ZEMA_ELTWISE_SC_PASS);                            \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_ss_u8(ZEMA_ELTWISE_SC_ARGS) {                                                 \
    scKernel<PAIRING::SS, ELT_OP::OP, false>(inBuf, inBuf, ZEMA_ELTWISE_SC_PASS);                           \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_ss_s8(ZEMA_ELTWISE_SC_ARGS) {                                                 \
    scKernel<PAIRING::SS, ELT_OP::OP, true>(inBuf, inBuf, ZEMA_ELTWISE_SC_PASS);                            \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_us_u8(ZEMA_ELTWISE_SC_MIXED_ARGS) {                                           \
    scKernel<PAIRING::US, ELT_OP::OP, false>(inBuf1, inBuf2, ZEMA_ELTWISE_SC_PASS);                         \
  }                                                                                                         \
  void zema_eltwise_sc_##op##_us_s8(ZEMA_ELTWISE_SC_MIXED_ARGS) {                                           \
    scKernel<PAIRING::US, ELT_OP::OP, true>(inBuf1, inBuf2, ZEMA_ELTWISE_SC_PASS);                          \
  }

ZEMA_ELTWISE_SC_MEMBERS(sum, SUM)
ZEMA_ELTWISE_SC_MEMBERS(max, MAX)
ZEMA_ELTWISE_SC_MEMBERS(prod, PROD)
