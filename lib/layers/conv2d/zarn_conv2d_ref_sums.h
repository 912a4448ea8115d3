// Convolution reference: the 32-bit sums of a whole call, blocked for speed. The input is first copied into
// pairs of 16-bit values (two input channels side by side, or, with one input channel, a line and the line
// one dilation below), so that one 32-bit lane takes two products at a time; a block of output channels then
// shares every load of those pairs, and a run of output columns keeps its sums in registers.
//
// Every product of an 8-bit input and a coefficient of up to 16 bits fits 24 bits, and a pair of them 25 bits,
// so a pair never overflows its lane. The sums are kept in 32 bits and wrap there: they equal the 64-bit sums
// whenever those fit 32 bits, and their low 32 bits otherwise (the caller decides which it needs).
#ifndef ZARN_CONV2D_REF_SUMS_H
#define ZARN_CONV2D_REF_SUMS_H

#include <cstdint>

// One call: input (first sample of the first input channel), pitches, input channels of the coefficient
// layout ((o x inChannels + c) x kH + ky) x kW + kx, channels per accumulation chunk (each chunk summed on
// its own), kernel, dilations (0 or more), strides (1 or more), output size and output channels.
typedef struct {
  int32_t inLinePitch;
  int32_t inChPitch;
  int32_t inChannels;
  int32_t chunk;
  int32_t kW;
  int32_t kH;
  int32_t dilationW;
  int32_t dilationH;
  int32_t strideW;
  int32_t strideH;
  int32_t outW;
  int32_t outH;
  int32_t outChannels;
} zarnRefSumsShape_t;

// Receives the sums of output channels [o0, o0 + count) for `n` output positions that follow one another in
// line order from position `first` (= line x outW + column), for accumulation chunk `chunkIdx` of `chunks`:
// sums[k x pitch + i] for channel o0 + k and position first + i. Chunk 0 starts from init[o], the others from 0.
typedef void (*zarnRefSumsEmitFxn)(void *ctx, int32_t o0, int32_t count, int64_t first, int32_t n, int32_t chunkIdx,
                                   int32_t chunks, const int32_t *sums, int32_t pitch);

// Computes every sum of the call and hands it to `emit`. Returns 0, or -1 when the workspace cannot be had
// (nothing is emitted then).
int32_t ZARN_refSumsU8(const uint8_t *in, const int8_t *coef, const int32_t *init, const zarnRefSumsShape_t *shape,
                       zarnRefSumsEmitFxn emit, void *ctx);
int32_t ZARN_refSumsS8(const int8_t *in, const int8_t *coef, const int32_t *init, const zarnRefSumsShape_t *shape,
                       zarnRefSumsEmitFxn emit, void *ctx);
int32_t ZARN_refSumsU8C16(const uint8_t *in, const int16_t *coef, const int32_t *init,
                          const zarnRefSumsShape_t *shape, zarnRefSumsEmitFxn emit, void *ctx);
int32_t ZARN_refSumsS8C16(const int8_t *in, const int16_t *coef, const int32_t *init,
                          const zarnRefSumsShape_t *shape, zarnRefSumsEmitFxn emit, void *ctx);

// Test hook: 1 runs the plain per-lane loops in place of the SSE2 ones (they give the same sums); 0 restores.
void ZARN_refSumsUsePlainLoops(int32_t on);

// Calls fn(line, column, i, len) for each piece of a run of n emitted positions from `first` (= line x outW +
// column) that lies on one output line.
template <typename Fn>
void ZARN_forEachLinePiece(int64_t first, int32_t n, int32_t outW, Fn fn) {
  int32_t i = 0;
  while (i < n) {
    const int64_t pos = first + i;
    const int32_t y = static_cast<int32_t>(pos / outW);
    const int32_t x = static_cast<int32_t>(pos % outW);
    const int32_t len = outW - x < n - i ? outW - x : n - i;
    fn(y, x, i, len);
    i += len;
  }
}

// The same four, chosen by the input type and the coefficient width.
inline int32_t ZARN_refSums(const uint8_t *in, const int8_t *coef, const int32_t *init,
                            const zarnRefSumsShape_t *shape, zarnRefSumsEmitFxn emit, void *ctx) {
  return ZARN_refSumsU8(in, coef, init, shape, emit, ctx);
}
inline int32_t ZARN_refSums(const int8_t *in, const int8_t *coef, const int32_t *init,
                            const zarnRefSumsShape_t *shape, zarnRefSumsEmitFxn emit, void *ctx) {
  return ZARN_refSumsS8(in, coef, init, shape, emit, ctx);
}
inline int32_t ZARN_refSums(const uint8_t *in, const int16_t *coef, const int32_t *init,
                            const zarnRefSumsShape_t *shape, zarnRefSumsEmitFxn emit, void *ctx) {
  return ZARN_refSumsU8C16(in, coef, init, shape, emit, ctx);
}
inline int32_t ZARN_refSums(const int8_t *in, const int16_t *coef, const int32_t *init,
                            const zarnRefSumsShape_t *shape, zarnRefSumsEmitFxn emit, void *ctx) {
  return ZARN_refSumsS8C16(in, coef, init, shape, emit, ctx);
}

#endif
