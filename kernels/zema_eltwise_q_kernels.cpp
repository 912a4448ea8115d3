// Q-format element-wise kernels: sum, maximum and product of 8-bit blocks in one pass, with per-input shifts,
// rounding half up and saturation to the output bounds.
#include "zema_eltwise_kernels.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

enum class ELT_OP { SUM, MAX, PROD };

struct Q_SHAPE {
  uint32_t numInputs, width, height, inPitch, numPlanes, outPitch;
  int32_t roundBits, lo, hi;
};

Q_SHAPE qShape(KARG_U16 numInputs, KARG_U16 width, KARG_U16 height, KARG_U16 inPitch, KARG_U16 numPlanes,
               KARG_U16 outPitch, int32_t roundBits, KARG_S16 satLow, KARG_S16 satHigh) {
  return Q_SHAPE{static_cast<uint32_t>(numInputs.value()), static_cast<uint32_t>(width.value()),
                 static_cast<uint32_t>(height.value()),    static_cast<uint32_t>(inPitch.value()),
                 static_cast<uint32_t>(numPlanes.value()), static_cast<uint32_t>(outPitch.value()),
                 roundBits,                                satLow.value(),
                 satHigh.value()};
}

// Every lane of both running vectors := v.
inline void setLanes(VREG& even, VREG& odd, int64_t v) {
  for (int k = 0; k < 8; ++k) {
    even.lanes[k] = v;
    odd.lanes[k] = v;
  }
}

// Folds one loaded (even, odd) pair into the running pair: shifted by `shift` for sum and maximum.
template <ELT_OP kOp>
ZEMA_ALWAYS_INLINE void combine(VREG& accE, VREG& accO, VREG& even, VREG& odd, const VREG& shift) {
  if (kOp == ELT_OP::PROD) {
    zema::vmul_assign(accE, even);
    zema::vmul_assign(accO, odd);
    return;
  }
  zema::vreg_assign(even, zema::vshift(even, shift));
  zema::vreg_assign(odd, zema::vshift(odd, shift));
  if (kOp == ELT_OP::SUM) {
    zema::vadd_assign(accE, even);
    zema::vadd_assign(accO, odd);
  } else {
    zema::vreg_assign(accE, zema::vmax(even, accE));
    zema::vreg_assign(accO, zema::vmax(odd, accO));
  }
}

// The running pair with its pending rounding and saturation: made once per call, it refers to the two running
// vectors, so each step's store rounds, saturates and writes that step's values.
inline VECTOR_EXPR roundedPair(VREG& accE, VREG& accO, const Q_SHAPE& s) {
  VECTOR_EXPR pair(&accE, &accO);
  return zema::expr_saturate(zema::expr_round(pair, s.roundBits), s.lo, s.hi);
}

// All inputs of one signedness, read one after another from one block.
template <bool kSigned, ELT_OP kOp>
void qKernel(VPTR in, VPTR out, VPTR table, const Q_SHAPE& s) {
  int32_t inOff = 0, outOff = 0, tableOff = 0;
  const VACCESS inAcc{&in, &inOff};
  const VACCESS outAcc{&out, &outOff};
  const VACCESS tableAcc{&table, &tableOff};
  VREG even, odd, accE, accO, shift;
  VECTOR_EXPR px(&even, &odd);
  const VECTOR_EXPR result = roundedPair(accE, accO, s);
  // The layer's blocks have at most two inputs: their shifts are read once per call.
  VREG shifts[2];
  const bool heldShifts = kOp != ELT_OP::PROD && s.numInputs <= 2;
  for (uint32_t i = 0; heldShifts && i < s.numInputs; ++i) {
    tableOff = static_cast<int32_t>(4u * i);
    zema::load_broadcast_s32(tableAcc, shifts[i]);
  }
  const int64_t start = kOp == ELT_OP::PROD ? 1 : 0;
  const uint32_t steps = (s.width + 15u) / 16u;
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      for (uint32_t c = 0; c < steps; ++c) {
        setLanes(accE, accO, start);
        for (uint32_t i = 0; i < s.numInputs; ++i) {
          if (kOp != ELT_OP::PROD && !heldShifts) {
            tableOff = static_cast<int32_t>(4u * i);
            zema::load_broadcast_s32(tableAcc, shift);
          }
          inOff = static_cast<int32_t>(((p * s.numInputs + i) * s.height + r) * s.inPitch + 16u * c);
          zema::load_pixels<kSigned>(inAcc, px);
          combine<kOp>(accE, accO, even, odd, heldShifts ? shifts[i] : shift);
        }
        outOff = static_cast<int32_t>((p * s.height + r) * s.outPitch + 16u * c);
        zema::store_interleave_u8(outAcc, result);
      }
    }
  }
}

// One unsigned block (shift entry 0) and one signed block (shift entry 1) at the same offset.
template <ELT_OP kOp>
void qKernelMixed(VPTR inU, VPTR inS, VPTR out, VPTR table, const Q_SHAPE& s) {
  int32_t inOff = 0, outOff = 0, tableOff = 0;
  const VACCESS inUAcc{&inU, &inOff};
  const VACCESS inSAcc{&inS, &inOff};
  const VACCESS outAcc{&out, &outOff};
  const VACCESS tableAcc{&table, &tableOff};
  VREG even, odd, accE, accO, shiftU, shiftS;
  VECTOR_EXPR px(&even, &odd);
  if (kOp != ELT_OP::PROD) {
    zema::load_broadcast_s32(tableAcc, shiftU);
    tableOff = 4;
    zema::load_broadcast_s32(tableAcc, shiftS);
  }
  const VECTOR_EXPR result = roundedPair(accE, accO, s);
  const int64_t start = kOp == ELT_OP::PROD ? 1 : 0;
  const uint32_t steps = (s.width + 15u) / 16u;
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      for (uint32_t c = 0; c < steps; ++c) {
        setLanes(accE, accO, start);
        inOff = static_cast<int32_t>((p * s.numInputs * s.height + r) * s.inPitch + 16u * c);
        zema::load_deinterleave_u8(inUAcc, px);
        combine<kOp>(accE, accO, even, odd, shiftU);
        zema::load_deinterleave_s8(inSAcc, px);
        combine<kOp>(accE, accO, even, odd, shiftS);
        outOff = static_cast<int32_t>((p * s.height + r) * s.outPitch + 16u * c);
        zema::store_interleave_u8(outAcc, result);
      }
    }
  }
}

}  // namespace

#define ZEMA_ELTWISE_Q_SHAPE qShape(numInputs, width, height, inPitch, numPlanes, outPitch, roundBits, satLow, satHigh)

void zema_eltwise_q_sum_u8(ZEMA_ELTWISE_Q_ARGS) {
  qKernel<false, ELT_OP::SUM>(inBuf, outBuf, shiftTable, ZEMA_ELTWISE_Q_SHAPE);
}
void zema_eltwise_q_sum_s8(ZEMA_ELTWISE_Q_ARGS) {
  qKernel<true, ELT_OP::SUM>(inBuf, outBuf, shiftTable, ZEMA_ELTWISE_Q_SHAPE);
}
void zema_eltwise_q_max_u8(ZEMA_ELTWISE_Q_ARGS) {
  qKernel<false, ELT_OP::MAX>(inBuf, outBuf, shiftTable, ZEMA_ELTWISE_Q_SHAPE);
}
void zema_eltwise_q_max_s8(ZEMA_ELTWISE_Q_ARGS) {
  qKernel<true, ELT_OP::MAX>(inBuf, outBuf, shiftTable, ZEMA_ELTWISE_Q_SHAPE);
}
void zema_eltwise_q_prod_u8(ZEMA_ELTWISE_Q_ARGS) {
  qKernel<false, ELT_OP::PROD>(inBuf, outBuf, shiftTable, ZEMA_ELTWISE_Q_SHAPE);
}
void zema_eltwise_q_prod_s8(ZEMA_ELTWISE_Q_ARGS) {
  qKernel<true, ELT_OP::PROD>(inBuf, outBuf, shiftTable, ZEMA_ELTWISE_Q_SHAPE);
}

void zema_eltwise_q_sum_us(ZEMA_ELTWISE_Q_MIXED_ARGS) {
  qKernelMixed<ELT_OP::SUM>(inBufU, inBufS, outBuf, shiftTable, ZEMA_ELTWISE_Q_SHAPE);
}
void zema_eltwise_q_max_us(ZEMA_ELTWISE_Q_MIXED_ARGS) {
  qKernelMixed<ELT_OP::MAX>(inBufU, inBufS, outBuf, shiftTable, ZEMA_ELTWISE_Q_SHAPE);
}
void zema_eltwise_q_prod_us(ZEMA_ELTWISE_Q_MIXED_ARGS) {
  qKernelMixed<ELT_OP::PROD>(inBufU, inBufS, outBuf, shiftTable, ZEMA_ELTWISE_Q_SHAPE);
}
