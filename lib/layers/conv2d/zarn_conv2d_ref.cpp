// Convolution layer: reference loops, 2x2 pooling references and the comparison with the engine's output.
#include "zarn_conv2d_ref.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "zarn_accbound.h"
#include "zarn_conv2d_check.h"
#include "zarn_conv2d_coeffs.h"
#include "zarn_conv2d_ref_sums.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"
#include "zarn_quant.h"
#include "zarn_refcompare.h"

namespace {

// Adds 2^(shift - 1) and shifts right arithmetically; a shift of 0 leaves the value.
int64_t roundShift(int64_t value, int32_t shift) {
  // Example: roundShift(5, 1) = (5 + 1) >> 1 = 3 and roundShift(-5, 1) = (-5 + 1) >> 1 = -2, so
  // halves round upward.
  if (shift <= 0) return value;
  // Past 62 the rounding term itself would not fit, so the result is just the sign fill of a full
  // arithmetic shift.
  if (shift > 62) return value < 0 ? -1 : 0;
  return (value + (static_cast<int64_t>(1) << (shift - 1))) >> shift;
}

int64_t clampTo(int64_t value, int64_t lo, int64_t hi) { return value < lo ? lo : (value > hi ? hi : value); }

// Sum of the products of output channel o at output pixel (x, y) over input channels [c0, c1).
template <typename In, typename Coef>
int64_t products(const In *in, const Coef *coef, int32_t o, int32_t x, int32_t y, int32_t c0, int32_t c1,
                 int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t kW, int32_t kH,
                 int32_t dilationW, int32_t dilationH, int32_t strideW, int32_t strideH) {
  int64_t sum = 0;
  for (int32_t c = c0; c < c1; c++) {
    const In *plane = in + static_cast<ptrdiff_t>(c) * inChPitch;
    const Coef *taps = coef + (static_cast<ptrdiff_t>(o) * inChannels + c) * kH * kW;
    for (int32_t ky = 0; ky < kH; ky++) {
      const In *line = plane + static_cast<ptrdiff_t>(y * strideH + ky * dilationH) * inLinePitch + x * strideW;
      for (int32_t kx = 0; kx < kW; kx++) {
        sum += static_cast<int64_t>(line[kx * dilationW]) * static_cast<int64_t>(taps[ky * kW + kx]);
      }
    }
  }
  return sum;
}

// Writer of style-0 sums: each chunk's sum rounded by shift and clamped, the chunks' values summed, rounded by
// preShift and clamped again, one byte per output.
struct FixedWriter {
  // First output element of channel 0 of the call, past the border.
  uint8_t *out;
  int32_t outLinePitch, outChPitch, outW;
  // lo and hi clamp both roundings; preShift is applied to the sum of the chunk values.
  int32_t shift, preShift, lo, hi;
  bool sums32;  // a sum plus the rounding term fits 32 bits: the rounding is done in 32 bits
  // Grows only; indexed by channel of the block and position in the run, not by the run's start.
  std::vector<int64_t> totals;  // several chunks: [channel of the block][position of the run]
};

// Callback of ZARN_refSums for one run of n outputs starting at linear output index first, for
// channels o0..o0+count-1 and chunk chunkIdx of chunks. ZARN_forEachLinePiece hands over the
// pieces that fall on one output line: line y, column x, offset i into the sums, and length len.
void writeFixed(void *ctx, int32_t o0, int32_t count, int64_t first, int32_t n, int32_t chunkIdx, int32_t chunks,
                const int32_t *sums, int32_t pitch) {
  FixedWriter &f = *static_cast<FixedWriter *>(ctx);
  if (chunks == 1) {
    for (int32_t k = 0; k < count; k++) {
      const int32_t *s = sums + static_cast<size_t>(k) * pitch;
      uint8_t *plane = f.out + static_cast<ptrdiff_t>(o0 + k) * f.outChPitch;
      ZARN_forEachLinePiece(first, n, f.outW, [&](int32_t y, int32_t x, int32_t i, int32_t len) {
        uint8_t *dst = plane + static_cast<ptrdiff_t>(y) * f.outLinePitch + x;
        const int32_t *src = s + i;
        // With preShift 0 the second rounding and clamp leave the clamped value as it is, so one
        // 32-bit round and clamp give the same bytes. Example: shift 4, sum 100 gives (100 + 8) >>
        // 4 = 6.
        if (f.sums32 && f.preShift == 0) {
          const int32_t half = f.shift > 0 ? static_cast<int32_t>(1) << (f.shift - 1) : 0;
          const int32_t sh = f.shift, lo = f.lo, hi = f.hi;
          for (int32_t t = 0; t < len; t++) {
            int32_t v = (src[t] + half) >> sh;
            v = v < lo ? lo : (v > hi ? hi : v);
            dst[t] = static_cast<uint8_t>(v);
          }
        } else {
          // 64-bit path, for sums that could overflow 32 bits with the rounding term or for a
          // non-zero preShift.
          for (int32_t t = 0; t < len; t++) {
            const int64_t total = clampTo(roundShift(src[t], f.shift), f.lo, f.hi);
            dst[t] = static_cast<uint8_t>(clampTo(roundShift(total, f.preShift), f.lo, f.hi));
          }
        }
      });
    }
    return;
  }
  // Several chunks: totals only grows, and it is indexed without first. All chunks of one run must
  // therefore arrive one after another, chunk 0 first.
  if (f.totals.size() < static_cast<size_t>(count) * pitch) f.totals.resize(static_cast<size_t>(count) * pitch);
  for (int32_t k = 0; k < count; k++) {
    const int32_t *s = sums + static_cast<size_t>(k) * pitch;
    int64_t *t = f.totals.data() + static_cast<size_t>(k) * pitch;
    for (int32_t i = 0; i < n; i++) {
      const int64_t v = clampTo(roundShift(s[i], f.shift), f.lo, f.hi);
      // Chunk 0 overwrites what an earlier run left; later chunks add their rounded and clamped
      // values.
      t[i] = chunkIdx == 0 ? v : t[i] + v;
    }
    // Bytes are written only once the last chunk of the run has been added.
    if (chunkIdx != chunks - 1) continue;
    uint8_t *plane = f.out + static_cast<ptrdiff_t>(o0 + k) * f.outChPitch;
    ZARN_forEachLinePiece(first, n, f.outW, [&](int32_t y, int32_t x, int32_t i, int32_t len) {
      uint8_t *dst = plane + static_cast<ptrdiff_t>(y) * f.outLinePitch + x;
      for (int32_t j = 0; j < len; j++) {
        dst[j] = static_cast<uint8_t>(clampTo(roundShift(t[i + j], f.preShift), f.lo, f.hi));
      }
    });
  }
}

// The reference of style 0 by the plain loops: each output on its own, the sums in 64 bits.
template <typename In>
void plainConvFixed(const In *in, const int8_t *coef, const int16_t *bias, uint8_t *out, int32_t outW, int32_t outH,
                    int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk, int32_t kW, int32_t kH,
                    int32_t dilationW, int32_t dilationH, int32_t strideW, int32_t strideH, int32_t outChannels,
                    int32_t outLinePitch, int32_t outChPitch, int32_t preShift, int32_t shift, int32_t lo, int32_t hi) {
  // Fallback of refConvFixed, with the same rounding: per chunk round by shift and clamp, sum,
  // then round by preShift and clamp. The bias joins the first chunk only.
  for (int32_t o = 0; o < outChannels; o++) {
    for (int32_t y = 0; y < outH; y++) {
      for (int32_t x = 0; x < outW; x++) {
        int64_t total = 0;
        for (int32_t c0 = 0; c0 < inChannels; c0 += chunk) {
          // The last chunk may be short. Example: 10 channels with chunk 4 give chunks [0,4),
          // [4,8) and [8,10).
          const int32_t c1 = c0 + chunk < inChannels ? c0 + chunk : inChannels;
          int64_t sum = (c0 == 0) ? bias[o] : 0;
          sum += products(in, coef, o, x, y, c0, c1, inLinePitch, inChPitch, inChannels, kW, kH, dilationW, dilationH,
                          strideW, strideH);
          total += clampTo(roundShift(sum, shift), lo, hi);
        }
        out[static_cast<ptrdiff_t>(o) * outChPitch + static_cast<ptrdiff_t>(y) * outLinePitch + x] =
            static_cast<uint8_t>(clampTo(roundShift(total, preShift), lo, hi));
      }
    }
  }
}


// Per-call starting values, kept from call to call (a depthwise layer calls once per group).
thread_local std::vector<int32_t> tlsInit;

// Style-0 reference: W and H are the strided input extent, so outW = W / strideW. It tries the
// fast sums first and falls back to plainConvFixed when they are refused or the preconditions
// fail. A stride below 1 or an empty output writes nothing.
template <typename In>
void refConvFixed(const In *in, const int8_t *coef, const int16_t *bias, uint8_t *out, int32_t W, int32_t H,
                  int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk, int32_t kW, int32_t kH,
                  int32_t dilationW, int32_t dilationH, int32_t strideW, int32_t strideH, int32_t outChannels,
                  int32_t outLinePitch, int32_t outChPitch, int32_t preShift, int32_t shift, int32_t lo,
                  int32_t hi) {
  if (strideW <= 0 || strideH <= 0) return;
  // A chunk of 0 or below means one chunk over all input channels.
  if (chunk <= 0) chunk = inChannels;
  const int32_t outW = W / strideW;
  const int32_t outH = H / strideH;
  if (outW <= 0 || outH <= 0 || outChannels <= 0) return;
  // A chunk's sum is at most its taps times 128 x 255 plus a 16-bit bias: held in 32 bits up to 65,000 taps.
  const int64_t chunkTaps = static_cast<int64_t>(chunk < inChannels ? chunk : inChannels) * kW * kH;
  bool done = false;
  // 65,000 taps at 128 x 255 each plus 32768 stays under 2^31 (2,121,632,768). Over that, a
  // negative dilation or an empty kernel, the plain loops are used.
  if (chunkTaps <= 65000 && dilationW >= 0 && dilationH >= 0 && inChannels > 0 && kW > 0 && kH > 0) {
    // The starting value of each output channel is its bias; refConvAcc reuses the same buffer for
    // its scaled terms.
    tlsInit.resize(static_cast<size_t>(outChannels));
    for (int32_t o = 0; o < outChannels; o++) tlsInit[o] = bias[o];
    FixedWriter writer{out, outLinePitch, outChPitch, outW, shift, preShift, lo, hi, false, {}};
    // The rounding in 32 bits needs |sum| + 2^(shift - 1) below 2^31.
    const int64_t bound = chunkTaps * 128 * 255 + 32768;
    // Example: 64 channels of 3x3 taps make 576 taps, a bound of 576 x 32640 + 32768 = 18,833,408,
    // so any shift up to 30 leaves room for the rounding term.
    writer.sums32 = shift <= 30 && bound + ((static_cast<int64_t>(1) << (shift > 0 ? shift : 0)) >> 1) <
                                       (static_cast<int64_t>(1) << 31);
    const zarnRefSumsShape_t shape = {inLinePitch, inChPitch, inChannels, chunk, kW, kH, dilationW, dilationH,
                                      strideW, strideH, outW, outH, outChannels};
    // A non-zero return from ZARN_refSums leaves done false, and the plain loops then write every
    // output again.
    done = ZARN_refSums(in, coef, tlsInit.data(), &shape, writeFixed, &writer) == 0;
  }
  if (!done) {
    plainConvFixed(in, coef, bias, out, outW, outH, inLinePitch, inChPitch, inChannels, chunk, kW, kH, dilationW,
                   dilationH, strideW, strideH, outChannels, outLinePitch, outChPitch, preShift, shift, lo, hi);
  }
}

// Writer of the 32-bit sums of styles 1 and 10: the sum's low 32 bits, or 0 for a negative sum with ReLU.
struct AccWriter {
  // First output sum of channel 0 of the call, with the plane pitches in int32 words.
  int32_t *out;
  int32_t outLinePitch, outChPitch, outW;
  bool relu;
};

// Both chunk arguments are ignored, since refConvAcc always asks for a single chunk of all input
// channels.
void writeAcc(void *ctx, int32_t o0, int32_t count, int64_t first, int32_t n, int32_t, int32_t, const int32_t *sums,
              int32_t pitch) {
  const AccWriter &w = *static_cast<const AccWriter *>(ctx);
  for (int32_t k = 0; k < count; k++) {
    const int32_t *s = sums + static_cast<size_t>(k) * pitch;
    int32_t *plane = w.out + static_cast<ptrdiff_t>(o0 + k) * w.outChPitch;
    ZARN_forEachLinePiece(first, n, w.outW, [&](int32_t y, int32_t x, int32_t i, int32_t len) {
      int32_t *dst = plane + static_cast<ptrdiff_t>(y) * w.outLinePitch + x;
      if (w.relu) {
        // ReLU tests the 32-bit sum; refConvAcc recomputes any channel whose 64-bit sign could
        // differ.
        for (int32_t t = 0; t < len; t++) dst[t] = s[i + t] < 0 ? 0 : s[i + t];
      } else {
        for (int32_t t = 0; t < len; t++) dst[t] = s[i + t];
      }
    });
  }
}

// One output channel of styles 1 and 10 by the plain loops, the sum in 64 bits.
template <typename In>
void plainConvAccChannel(const In *in, const int16_t *coef, int32_t b, int32_t o, int32_t *out, int32_t outW,
                         int32_t outH, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t kW,
                         int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW, int32_t strideH,
                         int32_t outLinePitch, int32_t outChPitch, bool relu) {
  // A bias term that can take the sums past int32 saturates them; otherwise the low 32 bits are kept, as the
  // wrapping sums keep them.
  const bool saturate = ZARN_accTermCanPass(b);
  // b is the already scaled bias term, not the raw bias. The whole channel is written again,
  // overwriting what the fast sums left.
  for (int32_t y = 0; y < outH; y++) {
    for (int32_t x = 0; x < outW; x++) {
      const int64_t s = b + products(in, coef, o, x, y, 0, inChannels, inLinePitch, inChPitch, inChannels, kW, kH,
                                     dilationW, dilationH, strideW, strideH);
      // Truncates through uint64 and uint32, which keeps the low 32 bits without signed overflow.
      // Example: a sum of 2^31 + 5 keeps -2^31 + 5.
      const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
      // ReLU goes by the sign of the full 64-bit sum, before any truncation or saturation.
      const int32_t value = relu && s < 0 ? 0 : (saturate ? ZARN_accSaturate(s) : low);
      out[static_cast<ptrdiff_t>(o) * outChPitch + static_cast<ptrdiff_t>(y) * outLinePitch + x] = value;
    }
  }
}

// Styles 1 and 10. The kept word is the 64-bit sum's low 32 bits, which the 32-bit wrapping sums give exactly,
// saturated to the int32 range where the bias term can take the sums past it (their products below 2^30). Such
// a channel, and with ReLU one whose largest possible |sum| (|b| plus every |coefficient| times the largest
// input magnitude) reaches 2^31 (the sign of the 64-bit sum decides), is summed again in 64 bits.
template <typename In>
void refConvAcc(const In *in, const int16_t *coef, const int16_t *bias, int32_t *out, int32_t W, int32_t H,
                int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t kW, int32_t kH, int32_t dilationW,
                int32_t dilationH, int32_t strideW, int32_t strideH, int32_t outChannels, int32_t outLinePitch,
                int32_t outChPitch, const zarnBiasScale_t *biasScale, bool relu) {
  // Styles 1 and 10 have no chunking: one sum over all input channels, with no rounding or
  // clamping.
  if (strideW <= 0 || strideH <= 0) return;
  const int32_t outW = W / strideW;
  const int32_t outH = H / strideH;
  if (outW <= 0 || outH <= 0 || outChannels <= 0) return;
  // Resized before the fast sums read it as their starting values; the plain loops below take the
  // same terms.
  tlsInit.resize(static_cast<size_t>(outChannels));
  for (int32_t o = 0; o < outChannels; o++) {
    // The exact term (the caller has refused a call whose terms do not fit; such a term counts as 0 here).
    ZARN_biasTermScaled(biasScale, bias[o], &tlsInit[o]);
  }
  bool done = false;
  if (dilationW >= 0 && dilationH >= 0 && inChannels > 0 && kW > 0 && kH > 0) {
    AccWriter writer{out, outLinePitch, outChPitch, outW, relu};
    const zarnRefSumsShape_t shape = {inLinePitch, inChPitch, inChannels, inChannels, kW, kH, dilationW, dilationH,
                                      strideW, strideH, outW, outH, outChannels};
    done = ZARN_refSums(in, coef, tlsInit.data(), &shape, writeAcc, &writer) == 0;
  }
  // Largest input magnitude: 128 for a signed element (-128) and 255 for an unsigned one.
  const int64_t maxIn = static_cast<In>(-1) < 0 ? 128 : 255;
  const int64_t taps = static_cast<int64_t>(inChannels) * kW * kH;
  for (int32_t o = 0; o < outChannels; o++) {
    // If the fast sums did not run, every channel goes through the plain loops; a saturating term
    // also forces it.
    bool again = !done || ZARN_accTermCanPass(tlsInit[o]);
    if (!again && relu) {
      int64_t bound = tlsInit[o] < 0 ? -static_cast<int64_t>(tlsInit[o]) : tlsInit[o];
      const int16_t *w = coef + static_cast<ptrdiff_t>(o) * taps;
      // Example: |b| = 1000 and 9 unsigned taps, each |w| = 1000, give 1000 + 9 x 1000 x 255 =
      // 2,296,000, below 2^31, so the fast result stands.
      for (int64_t t = 0; t < taps; t++) bound += (w[t] < 0 ? -static_cast<int64_t>(w[t]) : w[t]) * maxIn;
      again = bound >= (static_cast<int64_t>(1) << 31);
    }
    if (again) {
      plainConvAccChannel(in, coef, tlsInit[o], o, out, outW, outH, inLinePitch, inChPitch, inChannels, kW, kH,
                          dilationW, dilationH, strideW, strideH, outLinePitch, outChPitch, relu);
    }
  }
}

// 2x2 pooling with stride 2; an odd last column or line is dropped. Max ignores shift, lo and hi.
// Average rounds the sum of four by shift and clamps it, so shift 2 is the rounded mean. Example:
// 10+11+12+13 = 46 gives (46 + 2) >> 2 = 12.
template <typename T, bool isMax>
void refPool2x2(const T *in, int32_t width, int32_t height, int32_t inLinePitch, int32_t outLinePitch,
                int32_t inChPitch, int32_t outChPitch, int32_t channels, T *out, int32_t shift, int32_t lo, int32_t hi) {
  for (int32_t ch = 0; ch < channels; ch++) {
    const T *src = in + static_cast<ptrdiff_t>(ch) * inChPitch;
    T *dst = out + static_cast<ptrdiff_t>(ch) * outChPitch;
    for (int32_t j = 0; j < height / 2; j++) {
      const T *l0 = src + static_cast<ptrdiff_t>(2 * j) * inLinePitch;
      const T *l1 = l0 + inLinePitch;
      for (int32_t k = 0; k < width / 2; k++) {
        const int32_t a = l0[2 * k], b = l0[2 * k + 1], c = l1[2 * k], d = l1[2 * k + 1];
        int32_t value;
        if (isMax) {
          value = a;
          if (b > value) value = b;
          if (c > value) value = c;
          if (d > value) value = d;
        } else {
          value = static_cast<int32_t>(clampTo(roundShift(a + b + c + d, shift), lo, hi));
        }
        dst[static_cast<ptrdiff_t>(j) * outLinePitch + k] = static_cast<T>(value);
      }
    }
  }
}

// The coefficients and biases of a call as the layer computes with them, kept from call to call: a fresh
// block for every layer cost a page fault per 4 KB each time. nullptr when the buffer cannot grow.
thread_local std::vector<int16_t> tlsCoef16;
// Biases of the call, zeroed for numOut entries on each call before they are filled.
thread_local std::vector<int16_t> tlsBias16;
// Sums of styles 1 and 10, planeCount x planeSize words. What an earlier call left stays unless
// the block is zeroed.
thread_local std::vector<int32_t> tlsAcc;

// Grows the buffer to at least count elements and never shrinks it. A failed growth returns
// nullptr and leaves the buffer as it was; a returned pointer holds only until the buffer next
// grows.
int16_t *callBuffer(std::vector<int16_t> &buffer, size_t count) {
  try {
    if (buffer.size() < count) buffer.resize(count);
    return buffer.data();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

}  // namespace

// Style-0 wrappers for signed and unsigned input bytes.
void ZARN_refConvFixedS8(const int8_t *in, const int8_t *coef, const int16_t *bias, uint8_t *out, int32_t W, int32_t H,
                         int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk, int32_t kW,
                         int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW, int32_t strideH,
                         int32_t outChannels, int32_t outLinePitch, int32_t outChPitch, int32_t preShift,
                         int32_t shift, int32_t lo, int32_t hi) {
  refConvFixed(in, coef, bias, out, W, H, inLinePitch, inChPitch, inChannels, chunk, kW, kH, dilationW, dilationH,
               strideW, strideH, outChannels, outLinePitch, outChPitch, preShift, shift, lo, hi);
}

void ZARN_refConvFixedU8(const uint8_t *in, const int8_t *coef, const int16_t *bias, uint8_t *out, int32_t W,
                         int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                         int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW,
                         int32_t strideH, int32_t outChannels, int32_t outLinePitch, int32_t outChPitch,
                         int32_t preShift, int32_t shift, int32_t lo, int32_t hi) {
  refConvFixed(in, coef, bias, out, W, H, inLinePitch, inChPitch, inChannels, chunk, kW, kH, dilationW, dilationH,
               strideW, strideH, outChannels, outLinePitch, outChPitch, preShift, shift, lo, hi);
}

// The chunk argument is unused by the four 32-bit wrappers; the ReLU pair zeroes negative sums.
void ZARN_refConvAccReluS8(const int8_t *in, const int16_t *coef, const int16_t *bias, int32_t *out, int32_t W,
                           int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                           int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW,
                           int32_t strideH, int32_t outChannels, int32_t outLinePitch, int32_t outChPitch,
                           const zarnBiasScale_t *biasScale) {
  (void)chunk;
  refConvAcc(in, coef, bias, out, W, H, inLinePitch, inChPitch, inChannels, kW, kH, dilationW, dilationH, strideW,
             strideH, outChannels, outLinePitch, outChPitch, biasScale, true);
}

void ZARN_refConvAccReluU8(const uint8_t *in, const int16_t *coef, const int16_t *bias, int32_t *out, int32_t W,
                           int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                           int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW,
                           int32_t strideH, int32_t outChannels, int32_t outLinePitch, int32_t outChPitch,
                           const zarnBiasScale_t *biasScale) {
  (void)chunk;
  refConvAcc(in, coef, bias, out, W, H, inLinePitch, inChPitch, inChannels, kW, kH, dilationW, dilationH, strideW,
             strideH, outChannels, outLinePitch, outChPitch, biasScale, true);
}

void ZARN_refConvAccS8(const int8_t *in, const int16_t *coef, const int16_t *bias, int32_t *out, int32_t W, int32_t H,
                       int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk, int32_t kW,
                       int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW, int32_t strideH,
                       int32_t outChannels, int32_t outLinePitch, int32_t outChPitch, const zarnBiasScale_t *biasScale) {
  (void)chunk;
  refConvAcc(in, coef, bias, out, W, H, inLinePitch, inChPitch, inChannels, kW, kH, dilationW, dilationH, strideW,
             strideH, outChannels, outLinePitch, outChPitch, biasScale, false);
}

void ZARN_refConvAccU8(const uint8_t *in, const int16_t *coef, const int16_t *bias, int32_t *out, int32_t W,
                       int32_t H, int32_t inLinePitch, int32_t inChPitch, int32_t inChannels, int32_t chunk,
                       int32_t kW, int32_t kH, int32_t dilationW, int32_t dilationH, int32_t strideW, int32_t strideH,
                       int32_t outChannels, int32_t outLinePitch, int32_t outChPitch, const zarnBiasScale_t *biasScale) {
  (void)chunk;
  refConvAcc(in, coef, bias, out, W, H, inLinePitch, inChPitch, inChannels, kW, kH, dilationW, dilationH, strideW,
             strideH, outChannels, outLinePitch, outChPitch, biasScale, false);
}

// Max pooling clamps nothing: lo, hi and shift are passed only to fill the shared signature.
void ZARN_refMaxPool2x2U8(const uint8_t *in, int32_t width, int32_t height, int32_t inLinePitch, int32_t outLinePitch,
                          int32_t inChPitch, int32_t outChPitch, int32_t channels, uint8_t *out) {
  refPool2x2<uint8_t, true>(in, width, height, inLinePitch, outLinePitch, inChPitch, outChPitch, channels, out, 0, 0,
                            255);
}

void ZARN_refMaxPool2x2S8(const int8_t *in, int32_t width, int32_t height, int32_t inLinePitch, int32_t outLinePitch,
                          int32_t inChPitch, int32_t outChPitch, int32_t channels, int8_t *out) {
  refPool2x2<int8_t, true>(in, width, height, inLinePitch, outLinePitch, inChPitch, outChPitch, channels, out, 0,
                           -128, 127);
}

// Average pooling clamps to the element's range, 0..255 here and -128..127 for the signed form.
void ZARN_refAvgPool2x2U8(const uint8_t *in, int32_t width, int32_t height, int32_t inLinePitch, int32_t outLinePitch,
                          int32_t inChPitch, int32_t outChPitch, int32_t channels, uint8_t *out, int32_t shift) {
  refPool2x2<uint8_t, false>(in, width, height, inLinePitch, outLinePitch, inChPitch, outChPitch, channels, out,
                             shift, 0, 255);
}

void ZARN_refAvgPool2x2S8(const int8_t *in, int32_t width, int32_t height, int32_t inLinePitch, int32_t outLinePitch,
                          int32_t inChPitch, int32_t outChPitch, int32_t channels, int8_t *out, int32_t shift) {
  refPool2x2<int8_t, false>(in, width, height, inLinePitch, outLinePitch, inChPitch, outChPitch, channels, out,
                            shift, -128, 127);
}

// Planes packed without gaps: the channel pitches come from the line pitches. Example: inLinePitch
// 40 and height 20 give 800 bytes per input plane and outLinePitch x 10 per output plane.
void ZARN_refAvgPool2x2U8Alt(const uint8_t *in, int32_t width, int32_t height, int32_t inLinePitch,
                             int32_t outLinePitch, int32_t channels, uint8_t *out, int32_t shift) {
  refPool2x2<uint8_t, false>(in, width, height, inLinePitch, outLinePitch, inLinePitch * height,
                             outLinePitch * (height / 2), channels, out, shift, 0, 255);
}

// Frees each heap block and nulls it, so a second call frees nothing more; the thread-local
// buffers are kept for later calls.
void ZARN_convRefFree(zarnConvRefResult_t *result) {
  for (void *&block : result->heap) {
    std::free(block);
    block = nullptr;
  }
  result->planes = nullptr;
}

// Same as ZARN_convRefComputeInto without an output, so the result always lives in its own planes.
int32_t ZARN_convRefCompute(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const zarnConvSizes_t *sizes,
                            const uint8_t *inBase, int32_t inElemType, int32_t batchCount, int32_t observedRange,
                            zarnConvUpdateQFxn updateQ, zarnConvRefResult_t *result) {
  return ZARN_convRefComputeInto(algObj, layer, sizes, inBase, inElemType, batchCount, observedRange, updateQ, nullptr,
                                 result);
}

// Computes the layer's reference for every batch item and group into bordered planes, or straight
// into outBase for style 0 when that is allowed. Dynamic styles requantise each image and update
// the output Q, and pooling then runs on the full-size planes. Returns ZARN_STATUS_BAD_ARGS with
// everything freed when memory runs out, otherwise 0. computed tells whether the planes hold a
// result, and the caller frees the result.
int32_t ZARN_convRefComputeInto(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const zarnConvSizes_t *sizes,
                                const uint8_t *inBase, int32_t inElemType, int32_t batchCount, int32_t observedRange,
                                zarnConvUpdateQFxn updateQ, uint8_t *outBase, zarnConvRefResult_t *result) {
  // refusedShift -1 means no output Q was refused.
  std::memset(result, 0, sizeof(*result));
  result->refusedShift = -1;
  sZARN_CreateParams_t *cp = algObj->createParams;
  const sZARN_Network_t *net = &cp->network;
  sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const int32_t style = net->quantStyle;
  const bool pooling = (p->enablePooling == 1);
  const bool relu = (p->enableRelu == 1);
  // A group count of 0 counts as 1. Channels past groups x perGroup are left out: 10 output
  // channels in 3 groups give 3 per group and numOut 9.
  const int32_t groups = p->numGroups > 0 ? p->numGroups : 1;
  const int32_t inPerGroup = p->numInChannels / groups;
  const int32_t outPerGroup = p->numOutChannels / groups;
  const int32_t numOut = groups * outPerGroup;
  // Negative sizes count as 0, which leads to the uncomputable path below.
  const int32_t convW = sizes->convW > 0 ? sizes->convW : 0;
  const int32_t convH = sizes->convH > 0 ? sizes->convH : 0;
  const int32_t batches = batchCount > 0 ? batchCount : 0;
  const int32_t taps = p->kernelW * p->kernelH;

  // Planes with a 4-wide border around the convW x convH result.
  const int32_t planeLine = convW + 2 * ZARN_BUF_BORDER;
  // Example with the 4-wide border: convW 16 and convH 8 give planeLine 24 and planeSize 24 x 16 =
  // 384.
  const int32_t planeSize = planeLine * (convH + 2 * ZARN_BUF_BORDER);
  const size_t planeCount = static_cast<size_t>(batches) * static_cast<size_t>(numOut);
  const bool dynamic = (style == ZARN_quantStyleDynamic || style == ZARN_quantStyleP2Dynamic);

  result->channels = numOut;
  result->batchCount = batches;
  // Example: convW 16 gives minPitch 8 + 8 = 16, so an output line pitch of 12 is widened to 16.
  if (pooling) {
    // The output's line pitch, or wider when that could not hold a bordered line.
    const int32_t minPitch = convW / 2 + 2 * ZARN_BUF_BORDER;
    result->linePitch = sizes->pooledLinePitch > minPitch ? sizes->pooledLinePitch : minPitch;
    result->chPitch = result->linePitch * (convH / 2 + 2 * ZARN_BUF_BORDER);
    result->lines = convH / 2;
    result->cols = convW / 2;
  } else {
    result->linePitch = planeLine;
    result->chPitch = planeSize;
    result->lines = convH;
    result->cols = convW;
  }
  result->imagePitch = static_cast<int64_t>(numOut) * result->chPitch;
  // Nothing to compute counts as computed, with no blocks taken.
  if (planeCount == 0) {
    result->computed = 1;
    return 0;
  }
  // Style 0 may write its result straight into the output (outBase, with the output's pitches): when the
  // output's valid regions cannot overlap one another or the input, and the layer can be computed. The
  // pooled layers still compute their full-size planes first.
  const size_t coefNeeded = static_cast<size_t>(groups) * outPerGroup * inPerGroup * (taps > 0 ? taps : 0) *
                            static_cast<size_t>(sizes->bytesPerWeight == 2 ? 2 : 1);
  // Direct writing also needs weights large enough, output pitches that hold bordered lines and
  // planes, positive strides and kernel sizes, and non-negative input pitches.
  bool direct = false;
  if (outBase != nullptr && style == ZARN_quantStyleFixed &&
      inBase != nullptr && convW > 0 && convH > 0 && ZARN_devMemResolve(p->weights) != nullptr &&
      ZARN_devMemSize(p->weights) >= coefNeeded && sizes->outLinePitch >= result->cols + 2 * ZARN_BUF_BORDER &&
      static_cast<int64_t>(sizes->outChPitch) >=
          static_cast<int64_t>(sizes->outLinePitch) * (result->lines + 2 * ZARN_BUF_BORDER) &&
      p->dilationW >= 0 && p->dilationH >= 0 && p->kernelW > 0 && p->kernelH > 0 && p->strideW > 0 &&
      p->strideH > 0 && sizes->inChPitch >= 0 && sizes->inLinePitch >= 0) {
    const uintptr_t outFirst = reinterpret_cast<uintptr_t>(outBase);
    // One past the last output plane of the last image.
    const uintptr_t outEnd = outFirst + static_cast<size_t>(ZARN_imageOffset(sizes->outImagePitch, batches - 1)) +
                             static_cast<size_t>(numOut) * static_cast<size_t>(sizes->outChPitch);
    // The input's planes, and every byte the loops read (the padding and stride offsets may reach before the
    // first plane or past the last).
    int64_t spanFirst = 0, spanEnd = 0;
    ZARN_convInputSpan(layer, sizes, batches, static_cast<int64_t>(groups) * inPerGroup, &spanFirst, &spanEnd);
    const uintptr_t inBaseAddr = reinterpret_cast<uintptr_t>(inBase);
    // When spanFirst reaches back past address 0 the span starts at 0. For spanFirst 0 or above,
    // the unsigned wrap gives inBase + spanFirst.
    const uintptr_t inFirst = spanFirst < 0 && static_cast<uintptr_t>(-spanFirst) > inBaseAddr
                                  ? 0
                                  : inBaseAddr - static_cast<uintptr_t>(-spanFirst);
    const uintptr_t inEnd = inBaseAddr + static_cast<uintptr_t>(spanEnd > 0 ? spanEnd : 0);
    // Direct only when the whole output span lies entirely before or entirely after the input
    // span.
    direct = outEnd <= inFirst || inEnd <= outFirst;
  }
  // Zeroed planes, so that nothing uninitialised is ever compared or written.
  uint8_t *bytes = nullptr;
  // Pooled direct layers still need the full-size planes, since the pooling reads them.
  if (!(direct && !pooling)) {
    bytes = static_cast<uint8_t *>(std::calloc(planeCount, static_cast<size_t>(planeSize)));
  }
  result->heap[0] = bytes;
  // The 32-bit sums of styles 1 and 10 in a block kept from call to call: a fresh block for every layer cost a
  // page fault per 4 KB.
  int32_t *acc = nullptr;
  // Example: 2 images of 9 channels with planeSize 384 take 6912 words.
  if (dynamic) {
    const size_t accCount = planeCount * static_cast<size_t>(planeSize);
    try {
      if (tlsAcc.size() < accCount) tlsAcc.resize(accCount);
      acc = tlsAcc.data();
      // Every sum the passes below read is written by the convolution sums, which write nothing for a stride
      // below 1: only then is the block zeroed.
      if (p->strideW <= 0 || p->strideH <= 0) std::memset(acc, 0, accCount * sizeof(int32_t));
    } catch (const std::bad_alloc &) {
      acc = nullptr;
    }
  }
  uint8_t *pooled = nullptr;
  // The pooled planes use the result's pitches; a channel pitch of 0 still asks for one byte each.
  if (pooling && !direct) {
    pooled = static_cast<uint8_t *>(std::calloc(planeCount, static_cast<size_t>(result->chPitch > 0 ? result->chPitch : 1)));
    result->heap[2] = pooled;
  }
  // The pitches switch to the output's, and inPlace tells the writers that nothing is left to
  // copy.
  if (direct) {
    // The result is the output itself.
    pooled = pooling ? outBase : nullptr;
    result->linePitch = sizes->outLinePitch;
    result->chPitch = sizes->outChPitch;
    result->imagePitch = sizes->outImagePitch;
    result->inPlace = 1;
  }
  const size_t coefCount = static_cast<size_t>(groups) * outPerGroup * inPerGroup * (taps > 0 ? taps : 0);
  // Style 0 with one-byte weights computes with the weight bytes themselves, read as signed bytes (the rule of
  // ZARN_conv2dCoeffValue for them); every other case converts them into coef16 first.
  const int32_t wES = sizes->bytesPerWeight == 2 ? 2 : 1;
  const bool weightBytes = style == ZARN_quantStyleFixed && wES == 1;
  // Coefficient and bias buffers ask for at least one element, so that an empty layer still gets a
  // non-null buffer.
  int16_t *coef16 = weightBytes ? nullptr : callBuffer(tlsCoef16, coefCount > 0 ? coefCount : 1);
  int16_t *bias16 = callBuffer(tlsBias16, static_cast<size_t>(numOut > 0 ? numOut : 1));
  // Zeroed first, so a missing or short bias buffer computes with bias 0.
  if (bias16 != nullptr) std::fill(bias16, bias16 + (numOut > 0 ? numOut : 1), static_cast<int16_t>(0));
  // Any failed block frees all heap blocks, and the result then holds no planes.
  if ((bytes == nullptr && !(direct && !pooling)) || (dynamic && acc == nullptr) || (pooling && pooled == nullptr) ||
      (!weightBytes && coef16 == nullptr) || bias16 == nullptr) {
    ZARN_convRefFree(result);
    ZARN_printf("ZARN convolution reference: out of heap memory\n");
    return ZARN_STATUS_BAD_ARGS;
  }
  result->planes = pooling ? pooled : (direct ? outBase : bytes);

  // Coefficients and biases as the layer computes with them; a missing or short buffer computes nothing.
  const uint8_t *weights = static_cast<const uint8_t *>(ZARN_devMemResolve(p->weights));
  const bool weightsOk = weights != nullptr && ZARN_devMemSize(p->weights) >= coefCount * static_cast<size_t>(wES);
  // The dynamic style converts with its own rule; every other style, P2 dynamic included, uses the
  // fixed rule.
  const int32_t coefStyle = style == ZARN_quantStyleDynamic ? style : ZARN_quantStyleFixed;
  if (weightsOk && !weightBytes) {
    ZARN_conv2dCoeffValues(weights, coefCount, wES, coefStyle, p->zeroWeightValue, coef16);
  }
  const uint8_t *biasBytes = static_cast<const uint8_t *>(ZARN_devMemResolve(p->bias));
  if (biasBytes != nullptr && ZARN_devMemSize(p->bias) >= static_cast<size_t>(numOut) * sizeof(int16_t)) {
    std::memcpy(bias16, biasBytes, static_cast<size_t>(numOut) * sizeof(int16_t));
  }
  const bool knownStyle = (style == ZARN_quantStyleFixed || dynamic);
  // An uncomputable layer returns 0 with zeroed planes and computed 0; an unknown style lands here
  // too.
  const bool computable = weightsOk && knownStyle && inBase != nullptr &&
                          convW > 0 && convH > 0;
  result->computed = computable ? 1 : 0;
  if (!computable) {
    return 0;
  }
  // Style 0: the weight bytes, or the converted values packed as bytes in place.
  const int8_t *coef8 = reinterpret_cast<const int8_t *>(weights);
  // packed[i] lands in byte i, inside coef16[i/2], which has already been read because i/2 <= i.
  // The in-place narrowing never overwrites a value still to be read.
  if (style == ZARN_quantStyleFixed && !weightBytes) {
    int8_t *packed = reinterpret_cast<int8_t *>(coef16);
    for (size_t i = 0; i < coefCount; i++) packed[i] = static_cast<int8_t>(coef16[i]);
    coef8 = packed;
  }

  // Input start of a group: the padding offset, and the stride offset when the layer asks for it.
  ptrdiff_t startOffset = (ZARN_BUF_BORDER - p->padW) + static_cast<ptrdiff_t>(ZARN_BUF_BORDER - p->padH) * sizes->inLinePitch;
  if (layer->strideOffsetFlag != 0) {
    startOffset += (p->strideW - 1) + static_cast<ptrdiff_t>(p->strideH - 1) * sizes->inLinePitch;
  }
  // Strided extents, so that W / strideW in the references gives convW back.
  const int32_t W = convW * p->strideW;
  const int32_t H = convH * p->strideH;
  // With ReLU the output bytes are read as unsigned 0..255, otherwise as signed -128..127.
  const int32_t lo = relu ? 0 : -128;
  const int32_t hi = relu ? 255 : 127;
  const int32_t firstElem = ZARN_BUF_BORDER * planeLine + ZARN_BUF_BORDER;
  const sZARN_DataParams_t *outRec = &layer->outData[0];
  // The comparison requantises every image of the call with the range the output holds on entry, as the
  // accelerator path does (the running range still folds once per image below).
  const int32_t entryMin = outRec->minVal;
  const int32_t entryMax = outRec->maxVal;

  for (int32_t b = 0; b < batches; b++) {
    for (int32_t g = 0; g < groups; g++) {
      // Group g reads the next inPerGroup input planes and the next outPerGroup coefficient and
      // bias blocks.
      const uint8_t *inStart = inBase + ZARN_imageOffset(sizes->inImagePitch, b) +
                               static_cast<ptrdiff_t>(g) * inPerGroup * static_cast<ptrdiff_t>(sizes->inChPitch) +
                               startOffset;
      const size_t coefOffset = static_cast<size_t>(g) * outPerGroup * inPerGroup * taps;
      const int16_t *groupBias = bias16 + g * outPerGroup;
      const size_t firstPlane = static_cast<size_t>(b) * numOut + static_cast<size_t>(g) * outPerGroup;
      if (style == ZARN_quantStyleFixed) {
        // Written straight into the output, or into the zeroed planes (no planes are made when written
        // straight).
        uint8_t *out = nullptr;
        int32_t convLinePitch = planeLine;
        int32_t convChPitch = planeSize;
        if (direct && !pooling) {
          convLinePitch = sizes->outLinePitch;
          convChPitch = sizes->outChPitch;
          out = outBase + ZARN_imageOffset(sizes->outImagePitch, b) +
                static_cast<size_t>(g) * outPerGroup * static_cast<size_t>(convChPitch) +
                static_cast<ptrdiff_t>(ZARN_BUF_BORDER) * convLinePitch + ZARN_BUF_BORDER;
        } else {
          out = bytes + firstPlane * planeSize + firstElem;
        }
        // One chunk of all the group's channels and preShift 0, so the 32-bit fast write is taken
        // whenever the bound allows it.
        if (ZARN_isSignedElem(inElemType)) {
          ZARN_refConvFixedS8(reinterpret_cast<const int8_t *>(inStart), coef8 + coefOffset, groupBias, out, W, H,
                              sizes->inLinePitch, sizes->inChPitch, inPerGroup, inPerGroup, p->kernelW, p->kernelH,
                              p->dilationW, p->dilationH, p->strideW, p->strideH, outPerGroup, convLinePitch,
                              convChPitch, 0, sizes->shift, lo, hi);
        } else {
          ZARN_refConvFixedU8(inStart, coef8 + coefOffset, groupBias, out, W, H, sizes->inLinePitch, sizes->inChPitch,
                              inPerGroup, inPerGroup, p->kernelW, p->kernelH, p->dilationW, p->dilationH, p->strideW,
                              p->strideH, outPerGroup, convLinePitch, convChPitch, 0, sizes->shift, lo, hi);
        }
      } else {
        // The 32-bit sums always use the plane pitches, never the output's.
        int32_t *out = acc + firstPlane * planeSize + firstElem;
        const int32_t chunk = inPerGroup;
        if (ZARN_isSignedElem(inElemType)) {
          const int8_t *src = reinterpret_cast<const int8_t *>(inStart);
          if (relu) {
            ZARN_refConvAccReluS8(src, coef16 + coefOffset, groupBias, out, W, H, sizes->inLinePitch, sizes->inChPitch,
                                  inPerGroup, chunk, p->kernelW, p->kernelH, p->dilationW, p->dilationH, p->strideW,
                                  p->strideH, outPerGroup, planeLine, planeSize, &sizes->biasScale);
          } else {
            ZARN_refConvAccS8(src, coef16 + coefOffset, groupBias, out, W, H, sizes->inLinePitch, sizes->inChPitch,
                              inPerGroup, chunk, p->kernelW, p->kernelH, p->dilationW, p->dilationH, p->strideW,
                              p->strideH, outPerGroup, planeLine, planeSize, &sizes->biasScale);
          }
        } else {
          if (relu) {
            ZARN_refConvAccReluU8(inStart, coef16 + coefOffset, groupBias, out, W, H, sizes->inLinePitch,
                                  sizes->inChPitch, inPerGroup, chunk, p->kernelW, p->kernelH, p->dilationW,
                                  p->dilationH, p->strideW, p->strideH, outPerGroup, planeLine, planeSize,
                                  &sizes->biasScale);
          } else {
            ZARN_refConvAccU8(inStart, coef16 + coefOffset, groupBias, out, W, H, sizes->inLinePitch, sizes->inChPitch,
                              inPerGroup, chunk, p->kernelW, p->kernelH, p->dilationW, p->dilationH, p->strideW,
                              p->strideH, outPerGroup, planeLine, planeSize, &sizes->biasScale);
          }
        }
      }
    }

    // Direct writing needs style 0, so bytes exists here for the requantised planes.
    if (dynamic) {
      // Range of the batch item's sums, requantisation of its planes and the output-Q update.
      const int32_t *first = acc + static_cast<size_t>(b) * numOut * planeSize + firstElem;
      uint8_t *firstOut = bytes + static_cast<size_t>(b) * numOut * planeSize + firstElem;
      const int32_t margin = cp->qRangeMarginPct;
      int32_t requantRange;
      int32_t rangeMin;
      int32_t rangeMax;
      if (relu) {
        uint32_t minU = 0xFFFFFFFFu;
        uint32_t maxU = 0;
        // Minimum and maximum are taken over all numOut planes of the image together, not per
        // channel.
        ZARN_findMinMaxU32(first, static_cast<uint16_t>(convW), static_cast<uint16_t>(convH),
                           static_cast<uint16_t>(numOut), static_cast<uint16_t>(planeLine), planeSize, &minU, &maxU);
        // Activation type 2 caps the maximum at ZARN_convRelu6Cap.
        if (p->activationType == 2) {
          const uint64_t cap = ZARN_convRelu6Cap(style, sizes->inQ, p->weightsQ);
          if (maxU > cap) maxU = static_cast<uint32_t>(cap);
        }
        if (maxU < 256u) maxU = 256u;
        rangeMin = static_cast<int32_t>(minU);
        rangeMax = static_cast<int32_t>(maxU);
        // The comparison (observedRange 0) requantises with the range the output held on entry;
        // the writer uses the observed maximum.
        const uint32_t range = observedRange ? maxU : static_cast<uint32_t>(entryMax);
        requantRange = ZARN_requantByStyleU8(style, first, firstOut, static_cast<uint16_t>(convW),
                                             static_cast<uint16_t>(convH), static_cast<uint16_t>(numOut),
                                             static_cast<uint16_t>(planeLine), planeSize, range, margin);
      } else {
        int32_t minS = INT32_MAX;
        int32_t maxS = INT32_MIN;
        ZARN_findMinMaxS32(first, static_cast<uint16_t>(convW), static_cast<uint16_t>(convH),
                           static_cast<uint16_t>(numOut), static_cast<uint16_t>(planeLine), planeSize, &minS, &maxS);
        if (maxS < 512) maxS = 512;
        rangeMin = minS;
        rangeMax = maxS;
        requantRange = ZARN_requantByStyleS8(style, first, reinterpret_cast<int8_t *>(firstOut),
                                             static_cast<uint16_t>(convW), static_cast<uint16_t>(convH),
                                             static_cast<uint16_t>(numOut), static_cast<uint16_t>(planeLine), planeSize,
                                             observedRange ? rangeMin : entryMin, observedRange ? rangeMax : entryMax,
                                             margin);
      }
      // Only the first refused image of the call is recorded, with its requantisation range, for
      // ZARN_convRefQUsable.
      if (updateQ != nullptr) {
        p->outDataQ = updateQ(layer, sizes->inQ, p->weightsQ, style, requantRange, algObj->procCount, rangeMin,
                              rangeMax, cp->qAvgPctFirst, cp->qAvgPctLater);
        if (style == ZARN_quantStyleP2Dynamic && p->outDataQ == ZARN_qInvalid && result->refusedShift < 0) {
          result->refusedShift = requantRange;
        }
      }
    }

    // Pooling reads the full-size planes in bytes with the plane pitches and writes past the
    // border of the result. A pooling type other than 0 or 1 leaves the target as it was.
    if (pooling) {
      const uint8_t *src = bytes + static_cast<size_t>(b) * numOut * planeSize + firstElem;
      uint8_t *dst = pooled + ZARN_imageOffset(result->imagePitch, b) +
                     ZARN_BUF_BORDER * static_cast<ptrdiff_t>(result->linePitch) + ZARN_BUF_BORDER;
      const int32_t type = p->poolParams.poolingType;
      if (relu) {
        if (type == 0) {
          ZARN_refMaxPool2x2U8(src, convW, convH, planeLine, result->linePitch, planeSize, result->chPitch, numOut, dst);
        } else if (type == 1) {
          ZARN_refAvgPool2x2U8(src, convW, convH, planeLine, result->linePitch, planeSize, result->chPitch, numOut, dst,
                               2);
        }
      } else {
        const int8_t *ssrc = reinterpret_cast<const int8_t *>(src);
        int8_t *sdst = reinterpret_cast<int8_t *>(dst);
        if (type == 0) {
          ZARN_refMaxPool2x2S8(ssrc, convW, convH, planeLine, result->linePitch, planeSize, result->chPitch, numOut,
                               sdst);
        } else if (type == 1) {
          ZARN_refAvgPool2x2S8(ssrc, convW, convH, planeLine, result->linePitch, planeSize, result->chPitch, numOut,
                               sdst, 2);
        }
      }
    }
  }
  return 0;
}

// P2 dynamic: 6 << (inQ + weightsQ), with no cap from 30 bits on. Below 0 it is 6 divided by
// 2^-bits, rounded up: bits -1 give 3, -2 give 2, and -3 or below give 1. Other styles: weightsQ x
// inQ x 6 over 65536, rounded up. Example: 256 x 256 x 6 = 393216 gives 6.
uint64_t ZARN_convRelu6Cap(int32_t quantStyle, int32_t inQ, int32_t weightsQ) {
  if (quantStyle == ZARN_quantStyleP2Dynamic) {
    const int64_t bits = static_cast<int64_t>(inQ) + weightsQ;
    if (bits >= 30) return UINT64_MAX;
    if (bits >= 0) return uint64_t{6} << bits;
    return bits <= -3 ? 1 : (uint64_t{6} + (uint64_t{1} << -bits) - 1) >> -bits;
  }
  return (static_cast<uint64_t>(static_cast<int64_t>(weightsQ) * inQ * 6) + 0xFFFFu) >> 16;
}

// A refused output Q is printed once with its shift, and the verdict is then 0.
int32_t ZARN_convRefQUsable(const zarnConvRefResult_t *result, int32_t layerIndex, const zarnConvSizes_t *sizes,
                            const sZARN_ConvParams_t *p) {
  if (result->refusedShift < 0) return 1;
  ZARN_printOutQRefused(layerIndex, sizes->inQ, p->weightsQ, result->refusedShift);
  return 0;
}

// Recomputes with the entry range and ZARN_updateOutQ, never into the output, and compares the
// valid regions byte by byte. Returns 1 on a full match, and 0 on the first differing byte, an
// uncomputable layer, failed memory or a refused Q.
int32_t ZARN_convCompareRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            sZARN_ConvParams_t *convParams, const zarnConvSizes_t *sizes, const uint8_t *inBase,
                            const uint8_t *outBase, int32_t inElemType, uint16_t batchCount,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)scratch;
  zarnConvRefResult_t ref;
  if (ZARN_convRefCompute(algObj, layer, sizes, inBase, inElemType, batchCount, 0, ZARN_updateOutQ, &ref) != 0) {
    return 0;
  }
  if (!ref.computed) {
    ZARN_printf("ZARN convolution reference: layer cannot be computed (input element type %d, style %d)\n",
                inElemType, algObj->createParams->network.quantStyle);
    ZARN_convRefFree(&ref);
    return 0;
  }
  int32_t match = 1;
  const bool relu = (convParams->enableRelu == 1);
  // No output buffer with something to compare is a mismatch.
  if (outBase == nullptr && ref.batchCount > 0 && ref.channels > 0) match = 0;
  for (int32_t b = 0; b < ref.batchCount && match; b++) {
    for (int32_t k = 0; k < ref.channels && match; k++) {
      for (int32_t i = 0; i < ref.lines && match; i++) {
        const uint8_t *r = ref.planes + ZARN_imageOffset(ref.imagePitch, b) + static_cast<ptrdiff_t>(k) * ref.chPitch +
                           static_cast<ptrdiff_t>(i + ZARN_BUF_BORDER) * ref.linePitch + ZARN_BUF_BORDER;
        const uint8_t *o = outBase + ZARN_imageOffset(sizes->outImagePitch, b) +
                           static_cast<ptrdiff_t>(k) * sizes->outChPitch +
                           static_cast<ptrdiff_t>(i + ZARN_BUF_BORDER) * sizes->outLinePitch + ZARN_BUF_BORDER;
        // The first differing byte of the line stops every loop. Its image, channel, line and
        // column are printed, signed unless ReLU.
        const int64_t j = ZARN_firstDifference(r, o, ref.cols);
        if (j >= 0) {
          const int32_t refValue = relu ? r[j] : static_cast<int8_t>(r[j]);
          const int32_t outValue = relu ? o[j] : static_cast<int8_t>(o[j]);
          ZARN_printf("Failing at %4d, %4d, %4d, %4d ref,out = %d,%d\n", b, k, i, static_cast<int32_t>(j), refValue,
                      outValue);
          match = 0;
        }
      }
    }
  }
  // A refused output Q fails the layer even when every byte matches.
  if (ZARN_convRefQUsable(&ref, layerCtx != nullptr ? layerCtx->layerIndex : -1, sizes, convParams) == 0) match = 0;
  ZARN_convRefFree(&ref);
  return match;
}
