// Vector kernels of the element-wise layer: the sum, maximum and product of 8-bit blocks.
//
// Two sets:
// - Q-format kernels (fixed-point style): one pass; every input is shifted left by its entry of a per-input
//   shift table (sum, maximum), the inputs are combined, the result is rounded half up by `roundBits`,
//   saturated to [satLow, satHigh] and its low byte stored. No statistics.
// - Scale-factor kernels (dynamic styles): pass 1 combines the inputs, each multiplied by its entry of a
//   per-input scale table (sum, maximum; 64-bit lanes) or unscaled (product), into one int32 per element (the
//   low 32 bits) in a scratch block; pass 2 folds those values into per-lane statistics, multiplies them by
//   `outMultiplier` (from the 16-bit halves of each value, exactly in a 64-bit lane), rounds by `roundBits`,
//   saturates and stores bytes.
//
// Conventions shared by every kernel here:
// - buffers are zema::VPTR values passed by value; scalars occupy 4-byte slots, 16-bit ones read only the low
//   16 bits of their slot (counts and pitches zero-extended, bounds sign-extended); roundBits is an int32;
// - 16 elements a step (ceil(width / 16) steps a row): the last step of a row reads and writes whole groups;
// - input i of plane p starts at byte ((p x numInputs + i) x height) x inPitch of `inBuf`;
// - the mixed members (`_us`) read an unsigned block through their first pointer and a signed block through
//   their second, both at the offset (p x numInputs x height + r) x inPitch + 16 g; table entry 0 belongs to
//   the first block, entry 1 to the second;
// - a scale entry is a whole 32-bit signed operand; only the low 6 bits of a shift entry count (signed:
//   0..31 left, -32..-1 right);
// - a roundBits of 0 or less rounds nothing.
#ifndef ZEMA_ELTWISE_KERNELS_H
#define ZEMA_ELTWISE_KERNELS_H

#include <cstdint>
#include <cstring>

#include "zema.h"
#include "zema_kernel_common.h"

// What the element-wise kernels' fast forms share: a step of 16 elements, and one input's 16 bytes of a step
// read as int32 (zero- or sign-extended).
namespace zema {
namespace eltwise_steps {
constexpr int kStep = 16;
template <bool kSigned>
ZEMA_ALWAYS_INLINE void readStep(const uint8_t* p, int32_t* x) {
  uint8_t b[kStep];
  std::memcpy(b, p, kStep);
  for (int k = 0; k < kStep; ++k) x[k] = kSigned ? static_cast<int32_t>(static_cast<int8_t>(b[k])) : b[k];
}
}  // namespace eltwise_steps
}  // namespace zema

// ---------------------------------------------------------------------------------------------------------
// Q-format kernels: (inBuf, outBuf, shiftTable, numInputs, width, height, inPitch, numPlanes, outPitch,
// roundBits, satLow, satHigh). Output byte of plane p, row r, column x at (p x height + r) x outPitch + x.
// ---------------------------------------------------------------------------------------------------------

#define ZEMA_ELTWISE_Q_ARGS                                                                                   \
  zema::VPTR inBuf, zema::VPTR outBuf, zema::VPTR shiftTable, zema::KARG_U16 numInputs, zema::KARG_U16 width, \
      zema::KARG_U16 height, zema::KARG_U16 inPitch, zema::KARG_U16 numPlanes, zema::KARG_U16 outPitch,      \
      int32_t roundBits, zema::KARG_S16 satLow, zema::KARG_S16 satHigh

// Sum of the inputs, each shifted by its table entry.
void zema_eltwise_q_sum_u8(ZEMA_ELTWISE_Q_ARGS);
void zema_eltwise_q_sum_s8(ZEMA_ELTWISE_Q_ARGS);
// Largest of 0 and the inputs, each shifted by its table entry.
void zema_eltwise_q_max_u8(ZEMA_ELTWISE_Q_ARGS);
void zema_eltwise_q_max_s8(ZEMA_ELTWISE_Q_ARGS);
// Product of the inputs (17-bit operands); the table is not read.
void zema_eltwise_q_prod_u8(ZEMA_ELTWISE_Q_ARGS);
void zema_eltwise_q_prod_s8(ZEMA_ELTWISE_Q_ARGS);

// Mixed pairs: an unsigned block (inBufU, shift entry 0) and a signed block (inBufS, shift entry 1), each
// read with its own signedness and shifted by its own entry; then the arguments of the members above from
// outBuf on. numInputs only sets the distance between planes.
#define ZEMA_ELTWISE_Q_MIXED_ARGS                                                                            \
  zema::VPTR inBufU, zema::VPTR inBufS, zema::VPTR outBuf, zema::VPTR shiftTable, zema::KARG_U16 numInputs, \
      zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 inPitch, zema::KARG_U16 numPlanes,      \
      zema::KARG_U16 outPitch, int32_t roundBits, zema::KARG_S16 satLow, zema::KARG_S16 satHigh

void zema_eltwise_q_sum_us(ZEMA_ELTWISE_Q_MIXED_ARGS);
void zema_eltwise_q_max_us(ZEMA_ELTWISE_Q_MIXED_ARGS);
void zema_eltwise_q_prod_us(ZEMA_ELTWISE_Q_MIXED_ARGS);

// ---------------------------------------------------------------------------------------------------------
// Scale-factor kernels: (inBuf, outBuf, scaleTable, accBuf, accLoBuf, accHiBuf, minMaxBuf, numInputs, width,
// height, inPitch, numPlanes, outPitch, roundBits, satLow, satHigh, outMultiplier). The mixed (us) members
// take (inBuf1 unsigned, inBuf2 signed) in place of inBuf.
//
// Scratch (accBuf): row r of plane p at word (p x height + r) x outPitch; group g of a row at word 16 g: the
// eight even-column values, then the eight odd-column ones. accLoBuf is the same address, accHiBuf 2 bytes
// further. Statistics (minMaxBuf): 8 int32 lane minima, then 8 lane maxima; lane j covers columns 16 g + 2 j
// and 16 g + 2 j + 1; loaded before pass 2 and stored after it, so they accumulate over calls.
// The _u8 and _s8 members differ only in the store; the output range comes from the bounds.
// ---------------------------------------------------------------------------------------------------------

#define ZEMA_ELTWISE_SC_TAIL_ARGS                                                                            \
  zema::VPTR outBuf, zema::VPTR scaleTable, zema::VPTR accBuf, zema::VPTR accLoBuf, zema::VPTR accHiBuf,    \
      zema::VPTR minMaxBuf, zema::KARG_U16 numInputs, zema::KARG_U16 width, zema::KARG_U16 height,          \
      zema::KARG_U16 inPitch, zema::KARG_U16 numPlanes, zema::KARG_U16 outPitch, int32_t roundBits,         \
      zema::KARG_S16 satLow, zema::KARG_S16 satHigh, zema::KARG_U16 outMultiplier
#define ZEMA_ELTWISE_SC_ARGS zema::VPTR inBuf, ZEMA_ELTWISE_SC_TAIL_ARGS
#define ZEMA_ELTWISE_SC_MIXED_ARGS zema::VPTR inBuf1, zema::VPTR inBuf2, ZEMA_ELTWISE_SC_TAIL_ARGS

// Pass-1 value: the sum of each input times its scale.
void zema_eltwise_sc_sum_uu_u8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_sum_uu_s8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_sum_ss_u8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_sum_ss_s8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_sum_us_u8(ZEMA_ELTWISE_SC_MIXED_ARGS);
void zema_eltwise_sc_sum_us_s8(ZEMA_ELTWISE_SC_MIXED_ARGS);
// Pass-1 value: the largest of 0 and each input times its scale.
void zema_eltwise_sc_max_uu_u8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_max_uu_s8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_max_ss_u8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_max_ss_s8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_max_us_u8(ZEMA_ELTWISE_SC_MIXED_ARGS);
void zema_eltwise_sc_max_us_s8(ZEMA_ELTWISE_SC_MIXED_ARGS);
// Pass-1 value: the product of the inputs (running product from 1, 17-bit operands); scales not read.
void zema_eltwise_sc_prod_uu_u8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_prod_uu_s8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_prod_ss_u8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_prod_ss_s8(ZEMA_ELTWISE_SC_ARGS);
void zema_eltwise_sc_prod_us_u8(ZEMA_ELTWISE_SC_MIXED_ARGS);
void zema_eltwise_sc_prod_us_s8(ZEMA_ELTWISE_SC_MIXED_ARGS);

#endif  // ZEMA_ELTWISE_KERNELS_H
