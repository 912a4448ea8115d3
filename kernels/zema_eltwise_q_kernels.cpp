// Q-format element-wise kernels: sum, maximum and product of 8-bit blocks in one pass, with per-input shifts,
// rounding half up and saturation to the output bounds.
#include "zema_eltwise_kernels.h"

#include <cstring>
#include <type_traits>
#include <vector>

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VPTR;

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

// The kernels are written as the coprocessor's steps compute each element of a 16-element step; the lanes of a
// step are independent, so the steps are plain loops over the step's 16 elements. Every step reads its inputs'
// 16 bytes before it writes its 16 output bytes, and offsets are formed in 32 bits as the address generators
// form them. Two ways of computing, the same bytes:
// - the 64-bit way follows the lane operations exactly: the 6-bit shift of the 40-bit input, the 40-bit sum of
//   the wrapped operands, the 33-bit difference test of the maximum, the 17-bit operands of the product, the
//   40-bit rounding half up, the threshold saturation and the low byte;
// - the 32-bit way is taken when the call's bound B on every running value proves those wraps inert: with
//   |value| <= B <= 2^30 no 40-, 33- or 17-bit wrap changes a value (a product of at most two 8-bit inputs
//   is below 2^16), the 33-bit test orders such values as plain comparison does, and with roundBits <= 30
//   the rounded sum value + 2^(roundBits - 1) stays below 2^31.

using zema::eltwise_steps::kStep;
using zema::eltwise_steps::readStep;

// Shift count of a table entry: the low 6 bits, signed.
inline int32_t shiftCount(const uint8_t* table, uint32_t i) {
  int32_t entry;
  std::memcpy(&entry, table + 4u * i, 4);
  return static_cast<int32_t>(zema::sext<6>(entry));
}

// Folds one input into the 32-bit running values.
template <ELT_OP kOp>
ZEMA_ALWAYS_INLINE void fold32(int32_t* acc, const int32_t* x, int32_t n) {
  if (kOp == ELT_OP::PROD) {
    for (int k = 0; k < kStep; ++k) acc[k] *= x[k];
    return;
  }
  int32_t v[kStep];
  if (n >= 0) {
    const int32_t factor = int32_t{1} << n;
    for (int k = 0; k < kStep; ++k) v[k] = x[k] * factor;
  } else {
    const int32_t right = -n > 31 ? 31 : -n;  // an 8-bit value shifted right by 31 or 32 is 0 or -1 alike
    for (int k = 0; k < kStep; ++k) v[k] = x[k] >> right;
  }
  for (int k = 0; k < kStep; ++k) acc[k] = kOp == ELT_OP::SUM ? acc[k] + v[k] : (v[k] > acc[k] ? v[k] : acc[k]);
}

// Folds one input into the 64-bit running values, lane operation by lane operation.
template <ELT_OP kOp>
ZEMA_ALWAYS_INLINE void fold64(int64_t* acc, const int32_t* x, int32_t n) {
  for (int k = 0; k < kStep; ++k) {
    if (kOp == ELT_OP::PROD) {
      acc[k] = zema::mul17(acc[k], x[k]);
      continue;
    }
    const int64_t v = zema::wrap40(n >= 0 ? zema::wrapping_shl(x[k], n) : (int64_t{x[k]} >> -n));
    if (kOp == ELT_OP::SUM) {
      acc[k] = zema::wrap40(acc[k]) + v;
    } else {
      const uint64_t t = static_cast<uint64_t>(v) - static_cast<uint64_t>(acc[k]);
      const bool firstLarger = ((t >> 33) & 1) == 0 && (t & 0x1FFFFFFFFull) != 0;
      acc[k] = zema::wrap33(firstLarger ? v : acc[k]);
    }
  }
}

// Rounds, saturates by the threshold rule and writes the low bytes of one step.
ZEMA_ALWAYS_INLINE void store32(uint8_t* p, const int32_t* acc, const Q_SHAPE& s) {
  const int32_t shift = s.roundBits > 0 ? s.roundBits : 0;
  const int32_t half = shift > 0 ? int32_t{1} << (shift - 1) : 0;
  uint8_t b[kStep];
  for (int k = 0; k < kStep; ++k) {
    const int32_t v = (acc[k] + half) >> shift;
    b[k] = static_cast<uint8_t>(v >= s.hi ? s.hi : (v < s.lo ? s.lo : v));
  }
  std::memcpy(p, b, kStep);
}
ZEMA_ALWAYS_INLINE void store64(uint8_t* p, const int64_t* acc, const Q_SHAPE& s) {
  uint8_t b[kStep];
  for (int k = 0; k < kStep; ++k) {
    const int64_t v = zema::round_half_up_40(acc[k], s.roundBits);
    b[k] = static_cast<uint8_t>(v >= s.hi ? s.hi : (v < s.lo ? s.lo : v));
  }
  std::memcpy(p, b, kStep);
}

// Bound on every running value of the call (at most 2^31 when not proven smaller).
int64_t valueBound(ELT_OP op, uint32_t numInputs, const int32_t* shifts) {
  constexpr int64_t kUnbounded = int64_t{1} << 31;
  if (op == ELT_OP::PROD) return numInputs <= 2 ? 255 * 255 : kUnbounded;
  int64_t bound = 0;
  for (uint32_t i = 0; i < numInputs; ++i) {
    const int64_t b = shifts[i] >= 0 ? int64_t{255} << shifts[i] : 255;
    bound = op == ELT_OP::SUM ? bound + b : (b > bound ? b : bound);
    if (bound > kUnbounded) return kUnbounded;
  }
  return bound;
}

// The inputs of one call: kMixed reads an unsigned then a signed block at the same offset, otherwise
// numInputs blocks of one signedness one after another.
template <bool kMixed, bool kSigned, ELT_OP kOp, typename T>
void qSteps(uint8_t* in0, uint8_t* in1, uint8_t* out, const int32_t* shifts, const Q_SHAPE& s) {
  const T start = kOp == ELT_OP::PROD ? 1 : 0;
  const uint32_t steps = (s.width + 15u) / 16u;
  int32_t x[kStep];
  T acc[kStep];
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      for (uint32_t c = 0; c < steps; ++c) {
        for (int k = 0; k < kStep; ++k) acc[k] = start;
        if (kMixed) {
          const int32_t inOff = static_cast<int32_t>((p * s.numInputs * s.height + r) * s.inPitch + 16u * c);
          for (uint32_t i = 0; i < 2; ++i) {
            if (i == 0) {
              readStep<false>(in0 + inOff, x);
            } else {
              readStep<true>(in1 + inOff, x);
            }
            if constexpr (std::is_same<T, int32_t>::value) {
              fold32<kOp>(acc, x, shifts[i]);
            } else {
              fold64<kOp>(acc, x, shifts[i]);
            }
          }
        } else {
          for (uint32_t i = 0; i < s.numInputs; ++i) {
            const int32_t inOff = static_cast<int32_t>(((p * s.numInputs + i) * s.height + r) * s.inPitch + 16u * c);
            readStep<kSigned>(in0 + inOff, x);
            if constexpr (std::is_same<T, int32_t>::value) {
              fold32<kOp>(acc, x, shifts[i]);
            } else {
              fold64<kOp>(acc, x, shifts[i]);
            }
          }
        }
        const int32_t outOff = static_cast<int32_t>((p * s.height + r) * s.outPitch + 16u * c);
        if constexpr (std::is_same<T, int32_t>::value) {
          store32(out + outOff, acc, s);
        } else {
          store64(out + outOff, acc, s);
        }
      }
    }
  }
}

// The 32-bit way over whole rows, when every offset of the call is below 2^31 (so each row's steps lie one after
// another from the row's start) and the output bytes share none with the inputs (so reading a row ahead of
// writing it reads what the steps would): the same element operations in runs of up to kChunk elements,
// simple loops the compiler turns into vector code.
constexpr uint32_t kChunk = 256;

template <bool kSigned>
ZEMA_ALWAYS_INLINE void widenRun(const uint8_t* p, int32_t* x, uint32_t n) {
  for (uint32_t k = 0; k < n; ++k) x[k] = kSigned ? static_cast<int32_t>(static_cast<int8_t>(p[k])) : p[k];
}

template <ELT_OP kOp>
ZEMA_ALWAYS_INLINE void foldRun(int32_t* acc, const int32_t* x, uint32_t n, int32_t shift) {
  if (kOp == ELT_OP::PROD) {
    for (uint32_t k = 0; k < n; ++k) acc[k] *= x[k];
  } else if (shift >= 0) {
    // Shifted in unsigned arithmetic: the bound keeps the result inside int32.
    if (kOp == ELT_OP::SUM) {
      for (uint32_t k = 0; k < n; ++k) acc[k] += static_cast<int32_t>(static_cast<uint32_t>(x[k]) << shift);
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(x[k]) << shift);
        acc[k] = v > acc[k] ? v : acc[k];
      }
    }
  } else {
    const int32_t right = -shift > 31 ? 31 : -shift;
    if (kOp == ELT_OP::SUM) {
      for (uint32_t k = 0; k < n; ++k) acc[k] += x[k] >> right;
    } else {
      for (uint32_t k = 0; k < n; ++k) {
        const int32_t v = x[k] >> right;
        acc[k] = v > acc[k] ? v : acc[k];
      }
    }
  }
}

ZEMA_ALWAYS_INLINE void storeRun(uint8_t* p, const int32_t* acc, uint32_t n, const Q_SHAPE& s) {
  const int32_t shift = s.roundBits > 0 ? s.roundBits : 0;
  const int32_t half = shift > 0 ? int32_t{1} << (shift - 1) : 0;
  const int32_t lo = s.lo, hi = s.hi;
  for (uint32_t k = 0; k < n; ++k) {
    const int32_t v = (acc[k] + half) >> shift;
    p[k] = static_cast<uint8_t>(v >= hi ? hi : (v < lo ? lo : v));
  }
}

template <bool kMixed, bool kSigned, ELT_OP kOp>
void qRows(uint8_t* in0, uint8_t* in1, uint8_t* out, const int32_t* shifts, const Q_SHAPE& s) {
  const int32_t start = kOp == ELT_OP::PROD ? 1 : 0;
  const uint32_t rowBytes = 16u * ((s.width + 15u) / 16u);
  int32_t x[kChunk];
  int32_t acc[kChunk];
  for (uint32_t p = 0; p < s.numPlanes; ++p) {
    for (uint32_t r = 0; r < s.height; ++r) {
      for (uint32_t c0 = 0; c0 < rowBytes; c0 += kChunk) {
        const uint32_t n = rowBytes - c0 < kChunk ? rowBytes - c0 : kChunk;
        for (uint32_t k = 0; k < n; ++k) acc[k] = start;
        if (kMixed) {
          const uint32_t inOff = (p * s.numInputs * s.height + r) * s.inPitch + c0;
          widenRun<false>(in0 + inOff, x, n);
          foldRun<kOp>(acc, x, n, shifts[0]);
          widenRun<true>(in1 + inOff, x, n);
          foldRun<kOp>(acc, x, n, shifts[1]);
        } else {
          for (uint32_t i = 0; i < s.numInputs; ++i) {
            const uint32_t inOff = ((p * s.numInputs + i) * s.height + r) * s.inPitch + c0;
            widenRun<kSigned>(in0 + inOff, x, n);
            foldRun<kOp>(acc, x, n, shifts[i]);
          }
        }
        storeRun(out + (p * s.height + r) * s.outPitch + c0, acc, n, s);
      }
    }
  }
}

// Whether the call may take qRows: every offset below 2^31 and no output byte among the input bytes.
bool rowsApart(const uint8_t* in0, const uint8_t* in1, const uint8_t* out, bool mixed, const Q_SHAPE& s) {
  const uint64_t rowBytes = 16u * ((uint64_t{s.width} + 15u) / 16u);
  const uint64_t inSpan = uint64_t{s.numPlanes} * (s.numInputs > 0 ? s.numInputs : 1) * s.height * s.inPitch + rowBytes;
  const uint64_t outSpan = uint64_t{s.numPlanes} * s.height * s.outPitch + rowBytes;
  if (inSpan >= (uint64_t{1} << 31) || outSpan >= (uint64_t{1} << 31)) return false;
  const auto apart = [&](const uint8_t* in) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(in), b = reinterpret_cast<uintptr_t>(out);
    return a + inSpan <= b || b + outSpan <= a;
  };
  return apart(in0) && (!mixed || apart(in1));
}

template <bool kMixed, bool kSigned, ELT_OP kOp>
void qRun(VPTR in0, VPTR in1, VPTR out, VPTR table, const Q_SHAPE& s) {
  // Shift counts of the inputs (the product reads none).
  const uint32_t counted = kMixed ? 2u : s.numInputs;
  std::vector<int32_t> heap;
  int32_t held[2] = {0, 0};
  int32_t* shifts = held;
  if (counted > 2) {
    heap.assign(counted, 0);
    shifts = heap.data();
  }
  for (uint32_t i = 0; kOp != ELT_OP::PROD && i < counted; ++i) shifts[i] = shiftCount(table.address(), i);
  const int64_t bound = valueBound(kOp, counted, shifts);
  if (bound <= (int64_t{1} << 30) && s.roundBits <= 30) {
    if (rowsApart(in0.address(), in1.address(), out.address(), kMixed, s)) {
      qRows<kMixed, kSigned, kOp>(in0.address(), in1.address(), out.address(), shifts, s);
      return;
    }
    qSteps<kMixed, kSigned, kOp, int32_t>(in0.address(), in1.address(), out.address(), shifts, s);
  } else {
    qSteps<kMixed, kSigned, kOp, int64_t>(in0.address(), in1.address(), out.address(), shifts, s);
  }
}

template <bool kSigned, ELT_OP kOp>
void qKernel(VPTR in, VPTR out, VPTR table, const Q_SHAPE& s) {
  qRun<false, kSigned, kOp>(in, in, out, table, s);
}

template <ELT_OP kOp>
void qKernelMixed(VPTR inU, VPTR inS, VPTR out, VPTR table, const Q_SHAPE& s) {
  qRun<true, false, kOp>(inU, inS, out, table, s);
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
