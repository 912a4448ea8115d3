// Deconvolution layer: reference loops, the layer's reference and its comparison with the accelerator output.
#include "zarn_deconv_ref.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "zarn_accbound.h"
#include "zarn_conv2d_ref_sums.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"
#include "zarn_quant.h"

namespace {

// Extent of the transposed convolution along one axis. For example, in 4, stride 2, pad 1, kernel
// 3, dilation 1 gives 2 + 6 - 2 + 1 = 7. The result is zero or negative when the pads exceed the
// uncut size, and callers treat that as empty.
int32_t outSizeOf(int32_t in, int32_t stride, int32_t pad, int32_t kernel, int32_t dilation) {
  return (kernel - 1) * dilation + stride * (in - 1) - 2 * pad + 1;
}

// The transposed convolution of one chunk of input channels into a work plane of int32 sums that starts at
// `start`; calls emit(y, x, sum) for every output position. Sums wrap in 32 bits.
template <typename TIn, typename TCoef, typename Emit>
void deconvChunk(const zarnDeconvRefParams_t *prm, const TIn *in, const TCoef *coef, int32_t chunkFirst,
                 int32_t start, uint32_t *work, int32_t workW, int32_t workH, Emit &&emit) {
  // Every position, including the pad strip that is cut later, begins at start: the bias term for
  // a channel's first chunk and 0 for later ones.
  for (int32_t i = 0; i < workW * workH; i++) work[i] = static_cast<uint32_t>(start);
  const int32_t taps = prm->kernelW * prm->kernelH;
  // The bound on inChPerGroup lets the last chunk be shorter than chunkChannels.
  for (int32_t l = chunkFirst; l < chunkFirst + prm->chunkChannels && l < prm->inChPerGroup; l++) {
    const TCoef *k = coef + static_cast<ptrdiff_t>(l) * taps;
    for (int32_t j = 0; j < prm->inH; j++) {
      const TIn *row = in + static_cast<ptrdiff_t>(l) * prm->inChPitch + static_cast<ptrdiff_t>(j) * prm->inLinePitch;
      for (int32_t kx = 0; kx < prm->inW; kx++) {
        const int32_t x = row[kx];
        for (int32_t m = 0; m < prm->kernelH; m++) {
          // Input sample (j, kx) is scattered to rows j * strideH + m * dilationH and columns kx *
          // strideW + u * dilationW of the uncut frame. That frame is outW + 2 * padW by outH + 2
          // * padH, which the plane covers.
          uint32_t *w = work + static_cast<ptrdiff_t>(j * prm->strideH + m * prm->dilationH) * workW + kx * prm->strideW;
          const TCoef *kr = k + m * prm->kernelW;
          for (int32_t u = 0; u < prm->kernelW; u++) {
            // The product is taken in int32 and added through uint32, so the sum wraps in 32 bits
            // instead of overflowing as a signed value.
            w[u * prm->dilationW] += static_cast<uint32_t>(x * static_cast<int32_t>(kr[u]));
          }
        }
      }
    }
  }
  const int32_t outW = outSizeOf(prm->inW, prm->strideW, prm->padW, prm->kernelW, prm->dilationW);
  const int32_t outH = outSizeOf(prm->inH, prm->strideH, prm->padH, prm->kernelH, prm->dilationH);
  for (int32_t y = 0; y < outH; y++) {
    // The pads are cut by starting each output line padH lines down and padW columns in, which
    // drops pad positions from each side.
    const uint32_t *w = work + static_cast<ptrdiff_t>(y + prm->padH) * workW + prm->padW;
    for (int32_t x = 0; x < outW; x++) emit(y, x, static_cast<int32_t>(w[x]));
  }
}

// Runs fn(o, chunkFirst, work, workW, workH) for every output channel and chunk with a work plane from the heap.
template <typename Fn>
void forEachChunk(const zarnDeconvRefParams_t *prm, Fn &&fn) {
  const int32_t outW = outSizeOf(prm->inW, prm->strideW, prm->padW, prm->kernelW, prm->dilationW);
  const int32_t outH = outSizeOf(prm->inH, prm->strideH, prm->padH, prm->kernelH, prm->dilationH);
  // Empty shapes return before fn is ever called, so the destination keeps whatever the caller put
  // there.
  if (outW <= 0 || outH <= 0 || prm->inChPerGroup == 0 || prm->chunkChannels == 0) return;
  const int32_t workW = outW + 4 * prm->padW;
  const int32_t workH = outH + 4 * prm->padH;
  // One plane serves every output channel and chunk, because deconvChunk refills it each time. If
  // the allocation fails, the line is printed and nothing is computed.
  uint32_t *work = static_cast<uint32_t *>(std::malloc(static_cast<size_t>(workW) * workH * sizeof(uint32_t)));
  if (work == nullptr) {
    ZARN_printf("ZARN deconvolution reference: out of heap memory\n");
    return;
  }
  for (int32_t o = 0; o < prm->outChPerGroup; o++) {
    // The chunk starting at 0 always runs first for each channel. The callers' lambdas rely on
    // this: they overwrite when s == 0 and add otherwise.
    for (int32_t s = 0; s < prm->inChPerGroup; s += prm->chunkChannels) fn(o, s, work, workW, workH);
  }
  std::free(work);
}


// Kept from call to call (a layer calls once per group and plane).
template <typename T>
std::vector<T> &spreadInput() {
  // Each thread and each element type gets its own buffer, so a call only reuses the capacity left
  // by the previous call of the same thread and type.
  thread_local std::vector<T> buffer;
  return buffer;
}
template <typename T>
std::vector<T> &flippedCoefs() {
  thread_local std::vector<T> buffer;
  return buffer;
}
// Start value (bias term) of each output channel of the group being computed, resized on every
// call.
thread_local std::vector<int32_t> tlsStarts;

// Where each chunk's sums go: called for the sums of output channels [o0, o0 + count) at `n` output positions
// from `first` (line x outW + column), chunk `chunkIdx`.
struct ChunkSink {
  // Sizes the plane offset of each output channel, and the lines and columns of the output lines.
  const zarnDeconvRefParams_t *prm;
  // Filled in by deconvBySums just before the sums run; the line pieces split positions by it.
  int32_t outW;
  void *dst;
  // Clamp bounds for every chunk's sum; shift is used only by sinkFixed.
  int32_t lo, hi, shift;
  // 32-bit outputs of one chunk holding every input channel: the bias terms whose sums saturate (else nullptr).
  const int32_t *terms;
};

// 32-bit outputs: each chunk's sum clamped to [lo, hi], the chunks added with the 32-bit wrap; with the terms,
// the one chunk's sum saturated to the int32 range first.
void sinkAcc(void *ctx, int32_t o0, int32_t count, int64_t first, int32_t n, int32_t chunkIdx, int32_t,
             const int32_t *sums, int32_t pitch) {
  // Positions first to first + n - 1 are split by ZARN_forEachLinePiece into pieces of one output
  // line. i is the piece's index into the sums, y and x its line and column.
  const ChunkSink &k = *static_cast<const ChunkSink *>(ctx);
  for (int32_t c = 0; c < count; c++) {
    const int32_t *s = sums + static_cast<size_t>(c) * pitch;
    int32_t *plane = static_cast<int32_t *>(k.dst) + static_cast<ptrdiff_t>(o0 + c) * k.prm->outChPitch;
    ZARN_forEachLinePiece(first, n, k.outW, [&](int32_t y, int32_t x, int32_t i, int32_t len) {
      int32_t *d = plane + static_cast<ptrdiff_t>(y) * k.prm->outLinePitch + x;
      for (int32_t t = 0; t < len; t++) {
        const int32_t sum = k.terms != nullptr ? ZARN_accSaturateWord(s[i + t], k.terms[o0 + c]) : s[i + t];
        const int32_t v = sum < k.lo ? k.lo : (sum > k.hi ? k.hi : sum);
        // Chunk 0 overwrites, so the destination needs no clearing. Each later chunk adds its own
        // clamped sum with a 32-bit wrap.
        d[t] = chunkIdx == 0 ? v : static_cast<int32_t>(static_cast<uint32_t>(d[t]) + static_cast<uint32_t>(v));
      }
    });
  }
}

// Byte outputs: each chunk's sum rounded half up by the shift, clamped to [lo, hi], the chunks' low bytes added.
void sinkFixed(void *ctx, int32_t o0, int32_t count, int64_t first, int32_t n, int32_t chunkIdx, int32_t,
               const int32_t *sums, int32_t pitch) {
  const ChunkSink &k = *static_cast<const ChunkSink *>(ctx);
  for (int32_t c = 0; c < count; c++) {
    const int32_t *s = sums + static_cast<size_t>(c) * pitch;
    uint8_t *plane = static_cast<uint8_t *>(k.dst) + static_cast<ptrdiff_t>(o0 + c) * k.prm->outChPitch;
    ZARN_forEachLinePiece(first, n, k.outW, [&](int32_t y, int32_t x, int32_t i, int32_t len) {
      uint8_t *d = plane + static_cast<ptrdiff_t>(y) * k.prm->outLinePitch + x;
      for (int32_t t = 0; t < len; t++) {
        int64_t v = s[i + t];
        // The addition is done in 64 bits, so it cannot overflow. Rounding is half up: with shift
        // 2, a sum of 6 gives (6 + 2) >> 2 = 2, and -6 gives (-6 + 2) >> 2 = -1.
        if (k.shift > 0) v = (v + (int64_t{1} << (k.shift - 1))) >> k.shift;
        v = v < k.lo ? k.lo : (v > k.hi ? k.hi : v);
        // Adding the chunks' bytes wraps modulo 256.
        d[t] = static_cast<uint8_t>(chunkIdx == 0 ? static_cast<uint8_t>(v)
                                                  : static_cast<uint8_t>(d[t] + static_cast<uint8_t>(v)));
      }
    });
  }
}

// The transposed convolution as a plain one, for the blocked sums: every input sample is placed at its
// position in the output's frame (stride - 1 zeros between samples, the pads cut, the kernel's reach added
// on the top and left), and the kernel is turned by 180 degrees; an output position then sums the kernel
// over the samples below and to the right of it, at stride 1 and the layer's dilation. The chunks stay
// apart (each chunk's sum is clamped on its own) unless the caller says they may be summed together.
// Returns false when the shape or the workspace does not allow it (nothing is written then).
template <typename TIn, typename TCoef>
bool deconvBySums(const zarnDeconvRefParams_t *prm, const TIn *in, const TCoef *coef, const int32_t *starts,
                  bool oneChunk, zarnRefSumsEmitFxn sink, ChunkSink *ctx) {
  const int32_t outW = outSizeOf(prm->inW, prm->strideW, prm->padW, prm->kernelW, prm->dilationW);
  const int32_t outH = outSizeOf(prm->inH, prm->strideH, prm->padH, prm->kernelH, prm->dilationH);
  const int32_t C = prm->inChPerGroup, kW = prm->kernelW, kH = prm->kernelH;
  // Any empty or degenerate shape, and a zero stride, is refused, so the caller falls back to the
  // direct loops.
  if (outW <= 0 || outH <= 0 || C <= 0 || kW <= 0 || kH <= 0 || prm->strideW == 0 || prm->strideH == 0 ||
      prm->outChPerGroup == 0 || prm->chunkChannels == 0) {
    return false;
  }
  // Kernel reach along each axis: (kernel - 1) * dilation.
  const int64_t reachW = static_cast<int64_t>(kW - 1) * prm->dilationW;
  const int64_t reachH = static_cast<int64_t>(kH - 1) * prm->dilationH;
  // The spread plane extends the output by the reach, so the last output position still finds its
  // full kernel below and to the right. For example, outW 7 with a 3-wide kernel at dilation 1
  // gives 9 columns.
  const int64_t spreadW = outW + reachW, spreadH = outH + reachH;
  const int64_t planeSize = spreadW * spreadH;
  // The spread planes of all channels together are capped at 2^30 elements; a larger shape is left
  // to the direct loops.
  if (planeSize * C > (int64_t{1} << 30)) return false;
  const int64_t taps = static_cast<int64_t>(kW) * kH;
  const size_t coefCount = static_cast<size_t>(prm->outChPerGroup) * C * taps;
  try {
    std::vector<TIn> &spread = spreadInput<TIn>();
    std::vector<TCoef> &flipped = flippedCoefs<TCoef>();
    // Filled with zeros, which supply the stride gaps and the positions no sample reaches.
    spread.assign(static_cast<size_t>(planeSize * C), 0);
    flipped.resize(coefCount);
    for (int32_t c = 0; c < C; c++) {
      TIn *plane = spread.data() + c * planeSize;
      for (int64_t j = 0; j < prm->inH; j++) {
        const int64_t line = j * prm->strideH - prm->padH + reachH;
        if (line < 0 || line >= spreadH) continue;
        const TIn *src = in + static_cast<ptrdiff_t>(c) * prm->inChPitch + static_cast<ptrdiff_t>(j) * prm->inLinePitch;
        for (int64_t i = 0; i < prm->inW; i++) {
          const int64_t col = i * prm->strideW - prm->padW + reachW;
          if (col >= 0 && col < spreadW) plane[line * spreadW + col] = src[i];
        }
      }
    }
    // k steps over one kernel (one output and input channel pair) at a time. Reversing its taps
    // turns rows and columns together, and output y then pairs spread line y + m * dilation with
    // original tap kH - 1 - m.
    for (size_t k = 0; k < coefCount; k += static_cast<size_t>(taps)) {
      for (int64_t t = 0; t < taps; t++) flipped[k + static_cast<size_t>(t)] = coef[k + static_cast<size_t>(taps - 1 - t)];
    }
    // With oneChunk the chunk size is C, so all input channels are summed into one chunk;
    // otherwise chunkChannels keeps them apart.
    const zarnRefSumsShape_t shape = {static_cast<int32_t>(spreadW), static_cast<int32_t>(planeSize), C,
                                      oneChunk ? C : prm->chunkChannels, kW, kH, prm->dilationW, prm->dilationH, 1, 1, outW, outH,
                                      prm->outChPerGroup};
    ctx->outW = outW;
    // A ZARN_refSums result of 0 counts as success; any other value returns false.
    return ZARN_refSums(spread.data(), flipped.data(), starts, &shape, sink, ctx) == 0;
  } catch (const std::bad_alloc &) {
    return false;
  }
}

// 32-bit outputs: tries the blocked sums first, then falls back to deconvChunk per output channel
// and chunk. In the fallback, each chunk is clamped and the chunks are added exactly as sinkAcc
// does.
template <typename TIn>
void refAcc(const zarnDeconvRefParams_t *prm, const TIn *in, const int16_t *coef, const int16_t *bias, int32_t *dst,
            const zarnBiasScale_t *scale, int32_t lo, int32_t hi) {
  const int32_t taps = prm->kernelW * prm->kernelH;
  bool done = false;
  try {
    tlsStarts.resize(prm->outChPerGroup);
    for (int32_t o = 0; o < prm->outChPerGroup; o++) tlsStarts[o] = ZARN_deconvBiasValue(bias[o], scale);
    // Without a clamp the chunks' wrapping sum is the wrapping sum of all their products. A sum the bias term
    // takes past the int32 range saturates (its products stay below 2^30), where one chunk holds it whole.
    const bool oneChunk = prm->chunkChannels >= prm->inChPerGroup;
    // With the chunkChannels of 1 that ZARN_deconvRefCompute sets, the terms are passed only when
    // a group has one input channel.
    ChunkSink sink{prm, 0, dst, lo, hi, 0, oneChunk ? tlsStarts.data() : nullptr};
    // Chunks are merged only when the clamp spans the whole int32 range. An unsigned output's
    // lower bound of 0 keeps each chunk clamped on its own.
    done = deconvBySums(prm, in, coef, tlsStarts.data(), lo == INT32_MIN && hi == INT32_MAX, sinkAcc, &sink);
  } catch (const std::bad_alloc &) {
    done = false;
  }
  // Reached when the blocked sums refused the shape or ran out of memory.
  if (done) return;
  const bool oneChunk = prm->chunkChannels >= prm->inChPerGroup;
  forEachChunk(prm, [&](int32_t o, int32_t s, uint32_t *work, int32_t workW, int32_t workH) {
    // Only the first chunk starts from the bias term, so the term is counted once per output
    // position.
    const int32_t start = s == 0 ? ZARN_deconvBiasValue(bias[o], scale) : 0;
    const int16_t *k = coef + static_cast<ptrdiff_t>(o) * prm->inChPerGroup * taps;
    int32_t *d = dst + static_cast<ptrdiff_t>(o) * prm->outChPitch;
    deconvChunk(prm, in, k, s, start, work, workW, workH, [&](int32_t y, int32_t x, int32_t v) {
      // Saturates only in the case where sinkAcc is also given the terms, so both paths give the
      // same values.
      if (oneChunk) v = ZARN_accSaturateWord(v, start);
      const int32_t c = v < lo ? lo : (v > hi ? hi : v);
      int32_t &e = d[static_cast<ptrdiff_t>(y) * prm->outLinePitch + x];
      e = s == 0 ? c : static_cast<int32_t>(static_cast<uint32_t>(e) + static_cast<uint32_t>(c));
    });
  });
}

// Byte outputs: the same two paths as refAcc. Here the chunks always stay apart, because each
// chunk's sum is rounded, shifted and clamped on its own.
template <typename TIn>
void refFixed(const zarnDeconvRefParams_t *prm, const TIn *in, const int8_t *coef, const int16_t *bias, uint8_t *dst,
              int16_t lo, int16_t hi) {
  const int32_t taps = prm->kernelW * prm->kernelH;
  // The shift is capped at 63 so that the 64-bit shifts in both paths stay defined.
  const int32_t shift = prm->shift > 63 ? 63 : prm->shift;
  bool done = false;
  try {
    tlsStarts.resize(prm->outChPerGroup);
    // Fixed outputs start from the raw bias, with no scale applied.
    for (int32_t o = 0; o < prm->outChPerGroup; o++) tlsStarts[o] = bias[o];
    ChunkSink sink{prm, 0, dst, lo, hi, shift, nullptr};
    done = deconvBySums(prm, in, coef, tlsStarts.data(), false, sinkFixed, &sink);
  } catch (const std::bad_alloc &) {
    done = false;
  }
  if (done) return;
  forEachChunk(prm, [&](int32_t o, int32_t s, uint32_t *work, int32_t workW, int32_t workH) {
    const int32_t start = s == 0 ? bias[o] : 0;
    const int8_t *k = coef + static_cast<ptrdiff_t>(o) * prm->inChPerGroup * taps;
    uint8_t *d = dst + static_cast<ptrdiff_t>(o) * prm->outChPitch;
    deconvChunk(prm, in, k, s, start, work, workW, workH, [&](int32_t y, int32_t x, int32_t sum) {
      int64_t v = sum;
      if (shift > 0) v = (v + (int64_t{1} << (shift - 1))) >> shift;
      v = v < lo ? lo : (v > hi ? hi : v);
      uint8_t &e = d[static_cast<ptrdiff_t>(y) * prm->outLinePitch + x];
      e = static_cast<uint8_t>(s == 0 ? static_cast<uint8_t>(v) : static_cast<uint8_t>(e + static_cast<uint8_t>(v)));
    });
  });
}

}  // namespace

// Entry points that fix the input type. The U8 and S8 output variants share one template and
// differ only in the lo and hi bounds their callers pass.
void ZARN_refDeconvAccU8(const zarnDeconvRefParams_t *prm, const uint8_t *in, const int16_t *coef,
                         const int16_t *bias, int32_t *dst, const zarnBiasScale_t *scale, int32_t lo, int32_t hi) {
  refAcc(prm, in, coef, bias, dst, scale, lo, hi);
}
void ZARN_refDeconvAccS8(const zarnDeconvRefParams_t *prm, const int8_t *in, const int16_t *coef,
                         const int16_t *bias, int32_t *dst, const zarnBiasScale_t *scale, int32_t lo, int32_t hi) {
  refAcc(prm, in, coef, bias, dst, scale, lo, hi);
}
void ZARN_refDeconvU8ToU8(const zarnDeconvRefParams_t *prm, const uint8_t *in, const int8_t *coef,
                          const int16_t *bias, uint8_t *dst, int16_t lo, int16_t hi) {
  refFixed(prm, in, coef, bias, dst, lo, hi);
}
void ZARN_refDeconvU8ToS8(const zarnDeconvRefParams_t *prm, const uint8_t *in, const int8_t *coef,
                          const int16_t *bias, uint8_t *dst, int16_t lo, int16_t hi) {
  refFixed(prm, in, coef, bias, dst, lo, hi);
}
void ZARN_refDeconvS8ToU8(const zarnDeconvRefParams_t *prm, const int8_t *in, const int8_t *coef,
                          const int16_t *bias, uint8_t *dst, int16_t lo, int16_t hi) {
  refFixed(prm, in, coef, bias, dst, lo, hi);
}
void ZARN_refDeconvS8ToS8(const zarnDeconvRefParams_t *prm, const int8_t *in, const int8_t *coef,
                          const int16_t *bias, uint8_t *dst, int16_t lo, int16_t hi) {
  refFixed(prm, in, coef, bias, dst, lo, hi);
}

// Takes the layer's recorded sizes, then overrides the element types (reduced to INT8 or UINT8 by
// sign), the image count (a negative N becomes 0), the output size from outSizeOf and the pitches.
void ZARN_deconvRefSizes(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, int32_t inElemType, int32_t outElemType,
                         int32_t inW, int32_t inH, int32_t N, int32_t inLinePitch, int32_t outLinePitch,
                         int32_t inChPitch, int32_t outChPitch, zarnDeconvSizes_t *sizes) {
  ZARN_deconvReadSizes(algObj, layer, sizes);
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  sizes->inElemType = ZARN_isSignedElem(inElemType) ? ZARN_DT_INT8 : ZARN_DT_UINT8;
  sizes->outElemType = ZARN_isSignedElem(outElemType) ? ZARN_DT_INT8 : ZARN_DT_UINT8;
  sizes->inW = inW;
  sizes->inH = inH;
  sizes->N = N > 0 ? N : 0;
  sizes->outW = outSizeOf(inW, p->strideW, p->padW, p->kernelW, p->dilationW);
  sizes->outH = outSizeOf(inH, p->strideH, p->padH, p->kernelH, p->dilationH);
  sizes->inLinePitch = inLinePitch;
  sizes->outLinePitch = outLinePitch;
  sizes->inChPitch = inChPitch;
  sizes->outChPitch = outChPitch;
}

// Returns a zeroed buffer laid out like the output, which the caller frees, or nullptr after a
// printed line. Each image is computed group by group; dynamic styles then requantise the whole
// image and update the output Q.
uint8_t *ZARN_deconvRefCompute(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const uint8_t *inBase,
                               const zarnDeconvSizes_t *sizes, int32_t observedRange, zarnDeconvUpdateQFxn updateQ,
                               int32_t *refusedShift) {
  if (refusedShift != nullptr) *refusedShift = -1;
  sZARN_CreateParams_t *cp = algObj->createParams;
  sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const int32_t style = sizes->quantStyle;
  // Every style except the fixed one accumulates 32-bit sums into acc and derives the bytes
  // afterwards.
  const bool dynamic = style != ZARN_quantStyleFixed;
  // A group count of 0 or less is treated as 1. Channel counts are divided by it with integer
  // division.
  const int32_t groups = p->numGroups > 0 ? p->numGroups : 1;
  const int32_t inPer = p->numInChannels / groups;
  const int32_t outPer = p->numOutChannels / groups;
  const int32_t numOut = groups * outPer;
  const int32_t taps = p->kernelW * p->kernelH;
  // For example, with N 2 the buffer ends one plane, numOut * outChPitch elements, past image 1's
  // offset.
  const size_t planeElems = static_cast<size_t>(numOut) * static_cast<size_t>(sizes->outChPitch > 0 ? sizes->outChPitch : 0);
  // Laid out like the output: image n at n output image pitches.
  const size_t total =
      sizes->N > 0 ? static_cast<size_t>(ZARN_imageOffset(sizes->outImagePitch, sizes->N - 1)) + planeElems : 0;

  // Zeroed, so that nothing uninitialised is ever compared or written.
  uint8_t *bytes = static_cast<uint8_t *>(std::calloc(total > 0 ? total : 1, 1));
  // calloc was asked for at least 1 byte, so a null result here always means the heap is
  // exhausted, even when total is 0.
  if (bytes == nullptr) {
    ZARN_printf("ZARN deconvolution reference: out of heap memory\n");
    return nullptr;
  }
  // With no images, no output area or no input, the zeroed buffer is returned as the reference.
  if (total == 0 || sizes->outW <= 0 || sizes->outH <= 0 || inBase == nullptr) return bytes;
  const uint8_t *weights = static_cast<const uint8_t *>(ZARN_devMemResolve(p->weights));
  const int16_t *bias = static_cast<const int16_t *>(ZARN_devMemResolve(p->bias));
  if (weights == nullptr || bias == nullptr) {
    ZARN_printf("ZARN deconvolution reference: the layer has no coefficients or biases\n");
    std::free(bytes);
    return nullptr;
  }

  const size_t coefCount = static_cast<size_t>(groups) * outPer * inPer * taps;
  // Every coefficient of every group, converted to int16 by ZARN_deconvCoeff with the layer's
  // element size, style and zero point.
  int16_t *coef16 = static_cast<int16_t *>(std::malloc((coefCount > 0 ? coefCount : 1) * sizeof(int16_t)));
  // acc uses the same element offsets as bytes, so total int32 elements are allocated.
  int32_t *acc = dynamic ? static_cast<int32_t *>(std::calloc(total, sizeof(int32_t))) : nullptr;
  if (coef16 == nullptr || (dynamic && acc == nullptr)) {
    ZARN_printf("ZARN deconvolution reference: out of heap memory\n");
    std::free(coef16);
    std::free(acc);
    std::free(bytes);
    return nullptr;
  }
  for (size_t i = 0; i < coefCount; i++) {
    coef16[i] = ZARN_deconvCoeff(weights, static_cast<uint32_t>(i), sizes->coefElemSize, style, sizes->zeroPoint);
  }
  // Packing in place works in order: byte i lies inside element i / 2, which the loop has already
  // read when it writes byte i.
  int8_t *coef8 = reinterpret_cast<int8_t *>(coef16);  // style 0: the same values as bytes, packed in place
  if (!dynamic) {
    for (size_t i = 0; i < coefCount; i++) coef8[i] = static_cast<int8_t>(coef16[i]);
  }

  zarnDeconvRefParams_t prm;
  std::memset(&prm, 0, sizeof(prm));
  // Sizes and pitches are narrowed to 16 bits; the channel pitches keep their full width.
  prm.inW = static_cast<uint16_t>(sizes->inW);
  prm.inH = static_cast<uint16_t>(sizes->inH);
  prm.inLinePitch = static_cast<uint16_t>(sizes->inLinePitch);
  prm.outLinePitch = static_cast<uint16_t>(sizes->outLinePitch);
  prm.inChPitch = sizes->inChPitch;
  prm.inChPerGroup = static_cast<uint16_t>(inPer);
  // Every input channel is its own chunk, so each channel's sum is clamped on its own before the
  // channels are added.
  prm.chunkChannels = inPer > 0 ? 1 : 0;
  prm.kernelW = static_cast<uint16_t>(p->kernelW);
  prm.kernelH = static_cast<uint16_t>(p->kernelH);
  prm.dilationW = static_cast<uint16_t>(p->dilationW);
  prm.dilationH = static_cast<uint16_t>(p->dilationH);
  prm.strideW = static_cast<uint16_t>(p->strideW);
  prm.strideH = static_cast<uint16_t>(p->strideH);
  prm.padW = static_cast<uint16_t>(p->padW);
  prm.padH = static_cast<uint16_t>(p->padH);
  prm.outChPerGroup = static_cast<uint16_t>(outPer);
  prm.outChPitch = sizes->outChPitch;
  prm.shift = static_cast<int16_t>(sizes->fixedShift);

  const bool inSigned = sizes->inElemType == ZARN_DT_INT8;
  const bool outSigned = sizes->outElemType == ZARN_DT_INT8;
  // Both pointers skip ZARN_BUF_BORDER lines and columns of the border, reaching the first element
  // the layer reads or writes.
  const ptrdiff_t firstElem = static_cast<ptrdiff_t>(ZARN_BUF_BORDER) * sizes->outLinePitch + ZARN_BUF_BORDER;
  const ptrdiff_t inFirst = static_cast<ptrdiff_t>(ZARN_BUF_BORDER) * sizes->inLinePitch + ZARN_BUF_BORDER;

  for (int32_t n = 0; n < sizes->N; n++) {
    for (int32_t g = 0; g < groups; g++) {
      // Image n's first input channel of group g, past the border.
      const uint8_t *src = inBase + inFirst + ZARN_imageOffset(sizes->inImagePitch, n) +
                           static_cast<ptrdiff_t>(g) * inPer * static_cast<ptrdiff_t>(sizes->inChPitch);
      const int16_t *groupBias = bias + static_cast<ptrdiff_t>(g) * outPer;
      const size_t coefOff = static_cast<size_t>(g) * outPer * inPer * taps;
      const ptrdiff_t dstOff = ZARN_imageOffset(sizes->outImagePitch, n) +
                               static_cast<ptrdiff_t>(g) * outPer * sizes->outChPitch + firstElem;
      if (dynamic) {
        // An unsigned output clamps the sums at 0 from below. The upper bound is always INT32_MAX.
        const int32_t lo = outSigned ? INT32_MIN : 0;
        if (inSigned) {
          ZARN_refDeconvAccS8(&prm, reinterpret_cast<const int8_t *>(src), coef16 + coefOff, groupBias, acc + dstOff,
                              &sizes->biasScale, lo, INT32_MAX);
        } else {
          ZARN_refDeconvAccU8(&prm, src, coef16 + coefOff, groupBias, acc + dstOff, &sizes->biasScale, lo, INT32_MAX);
        }
      } else {
        // The fixed style clamps directly to the byte range of the output's sign.
        const int16_t lo = outSigned ? -128 : 0;
        const int16_t hi = outSigned ? 127 : 255;
        const int8_t *k = coef8 + coefOff;
        uint8_t *d = bytes + dstOff;
        if (inSigned && outSigned) {
          ZARN_refDeconvS8ToS8(&prm, reinterpret_cast<const int8_t *>(src), k, groupBias, d, lo, hi);
        } else if (!inSigned && outSigned) {
          ZARN_refDeconvU8ToS8(&prm, src, k, groupBias, d, lo, hi);
        } else if (inSigned) {
          ZARN_refDeconvS8ToU8(&prm, reinterpret_cast<const int8_t *>(src), k, groupBias, d, lo, hi);
        } else {
          ZARN_refDeconvU8ToU8(&prm, src, k, groupBias, d, lo, hi);
        }
      }
    }
    // The fixed style's bytes are final, so no range is taken and Q is not updated.
    if (!dynamic) continue;

    // The plane's range over what the layer writes, its requantisation and the output-Q update.
    const ptrdiff_t planeFirst = ZARN_imageOffset(sizes->outImagePitch, n) + firstElem;
    const int32_t *first = acc + planeFirst;
    uint8_t *firstOut = bytes + planeFirst;
    const uint16_t w = static_cast<uint16_t>(sizes->outW);
    const uint16_t h = static_cast<uint16_t>(sizes->outH);
    const uint16_t chans = static_cast<uint16_t>(numOut);
    const uint16_t line = static_cast<uint16_t>(sizes->outLinePitch);
    int32_t range;
    int32_t rangeMin;
    int32_t rangeMax;
    // The minimum and maximum cover outW x outH of every output channel of this image.
    // observedRange chooses them over the entry's recorded range for the requantisation.
    if (outSigned) {
      int32_t minS = INT32_MAX, maxS = INT32_MIN;
      ZARN_findMinMaxS32(first, w, h, chans, line, sizes->outChPitch, &minS, &maxS);
      rangeMin = minS;
      rangeMax = maxS;
      range = ZARN_requantByStyleS8(style, first, reinterpret_cast<int8_t *>(firstOut), w, h, chans, line,
                                    sizes->outChPitch, observedRange ? minS : sizes->entryMin,
                                    observedRange ? maxS : sizes->entryMax, cp->qRangeMarginPct);
    } else {
      uint32_t minU = 0xFFFFFFFFu, maxU = 0;
      ZARN_findMinMaxU32(first, w, h, chans, line, sizes->outChPitch, &minU, &maxU);
      rangeMin = static_cast<int32_t>(minU);
      rangeMax = static_cast<int32_t>(maxU);
      range = ZARN_requantByStyleU8(style, first, firstOut, w, h, chans, line, sizes->outChPitch,
                                    observedRange ? maxU : static_cast<uint32_t>(sizes->entryMax),
                                    cp->qRangeMarginPct);
    }
    if (updateQ != nullptr) {
      // p->outDataQ is rewritten after every image, so the last image's update is the one that
      // stays.
      p->outDataQ = updateQ(layer, sizes->inQ, p->weightsQ, style, range, algObj->procCount, rangeMin, rangeMax,
                            cp->qAvgPctFirst, cp->qAvgPctLater);
      // Only the first refusal of style P2Dynamic is kept; later images do not overwrite it.
      if (style == ZARN_quantStyleP2Dynamic && p->outDataQ == ZARN_qInvalid && refusedShift != nullptr &&
          *refusedShift < 0) {
        *refusedShift = range;
      }
    }
  }
  // coef16 also held the packed bytes, and acc is null for the fixed style.
  std::free(coef16);
  std::free(acc);
  return bytes;
}

// Builds the reference with the entry's recorded range and ZARN_updateOutQ, then compares it byte
// by byte with the accelerator output over outW x outH of each output line. Returns 1 on a full
// match with a usable Q, else 0.
int32_t ZARN_deconvCompareRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              sZARN_ConvParams_t *convParams, const uint8_t *inBase, const uint8_t *outBase,
                              int32_t inElemType, uint16_t outElemType, int32_t inW, int32_t inH, uint16_t N,
                              int32_t inLinePitch, int32_t outLinePitch, int32_t inChPitch, int32_t outChPitch) {
  (void)convParams;
  zarnDeconvSizes_t sizes;
  ZARN_deconvRefSizes(algObj, layer, inElemType, outElemType, inW, inH, N, inLinePitch, outLinePitch, inChPitch,
                      outChPitch, &sizes);
  int32_t refusedShift = -1;
  uint8_t *ref = ZARN_deconvRefCompute(algObj, layer, inBase, &sizes, 0, ZARN_updateOutQ, &refusedShift);
  if (ref == nullptr) return 0;
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const bool outSigned = sizes.outElemType == ZARN_DT_INT8;
  // A missing output counts as a mismatch only when there is something to compare, that is, images
  // and output channels.
  int32_t match = (outBase == nullptr && sizes.N > 0 && ZARN_deconvOutChannels(p) > 0) ? 0 : 1;
  if (match != 0) {
    // Stops at the first difference.
    ZARN_deconvForEachOutLine(p, sizes, [&](int32_t c, int32_t y, ptrdiff_t row) {
      for (int32_t x = 0; x < sizes.outW; x++) {
        const uint8_t o = outBase[row + x];
        const uint8_t r = ref[row + x];
        if (o != r) {
          const int32_t outValue = outSigned ? static_cast<int8_t>(o) : o;
          const int32_t refValue = outSigned ? static_cast<int8_t>(r) : r;
          // Prints channel, line, column, the output value and the reference value. Both values
          // are read as signed bytes for a signed output.
          ZARN_printf("Faling at %4d, %4d, %4d, %4d, %4d\n", c, y, x, outValue, refValue);
          match = 0;
          return false;
        }
      }
      return true;
    });
  }
  std::free(ref);
  // A refused output Q fails the comparison even when every byte matched.
  return ZARN_deconvRefQUsable(refusedShift, layerCtx, &sizes, p) != 0 ? match : 0;
}

// Returns 1 when no refusal was recorded. Otherwise it prints the refusal with the layer index, or
// -1 without a context, and returns 0.
int32_t ZARN_deconvRefQUsable(int32_t refusedShift, const zarnLayerContext_t *layerCtx, const zarnDeconvSizes_t *sizes,
                              const sZARN_ConvParams_t *p) {
  if (refusedShift < 0) return 1;
  ZARN_printOutQRefused(layerCtx != nullptr ? layerCtx->layerIndex : -1, sizes->inQ, p->weightsQ, refusedShift);
  return 0;
}
