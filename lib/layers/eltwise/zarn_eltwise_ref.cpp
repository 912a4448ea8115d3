// Element-wise layer: the reference computation and the comparison of the accelerator path's output with it.
#include "zarn_eltwise_ref.h"

#include <cstdlib>

#include "zarn_printf.h"
#include "zarn_quant.h"
#include "zarn_refcompare.h"

namespace {

// Keeps the low 32 bits as a two's-complement int32: 2^32 + 5 becomes 5 and -1 stays -1.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Value of every byte as input k reads it.
struct ByteValues {
  int32_t v[256];
  explicit ByteValues(int32_t isSigned) {
    for (int32_t i = 0; i < 256; i++) {
      // A signed input reads byte 200 as -56; an unsigned input reads it as 200. Any nonzero type
      // counts as signed here.
      v[i] = isSigned != 0 ? static_cast<int32_t>(static_cast<int8_t>(static_cast<uint8_t>(i))) : i;
    }
  }
};

// One row of input k: the first valid element of line y of channel c of image b (images at the producer's
// image pitch).
const uint8_t *inputRow(const uint8_t *base, const zarnEltWiseSize_t *size, int32_t k, int32_t b, int32_t c,
                        int32_t y) {
  // Input k's address for (b, c, y): image offset for b, then c channel pitches, then border lines
  // and border columns. The line term uses signed 64-bit arithmetic.
  return base + ZARN_imageOffset(static_cast<int64_t>(size->inImagePitch[k]), b) +
         static_cast<uint64_t>(c) * size->inChPitch[k] +
         static_cast<int64_t>(ZARN_BUF_BORDER + y) * size->inLinePitch[k] + ZARN_BUF_BORDER;
}

// Walks every element of image b and hands sink(index, e) the 64-bit combination: the sum or the largest of 0
// and x_k x f_k, or the product of the x_k.
template <int32_t kOp, int32_t kN, typename Sink>
void combineImage(uint8_t *const inPtrs[], int32_t b, const zarnEltWiseSize_t *size, const zarnEltWiseBlock_t *block,
                  const int64_t f[2], Sink sink) {
  const ByteValues v0(block->inElemType[0]);
  // With one input, v1 is built as unsigned and never read.
  const ByteValues v1(kN > 1 ? block->inElemType[1] : 0);
  const int32_t M = block->numChannels, H = size->height, W = size->width;
  // index runs channel by channel and row by row with no gaps. This is the packed layout of sums
  // and bytes that writeImage and compareImage walk.
  uint64_t index = 0;
  for (int32_t c = 0; c < M; c++) {
    for (int32_t y = 0; y < H; y++) {
      const uint8_t *a = inputRow(inPtrs[0], size, 0, b, c, y);
      // With one input, s aliases a and is never read.
      const uint8_t *s = kN > 1 ? inputRow(inPtrs[1], size, 1, b, c, y) : a;
      for (int32_t x = 0; x < W; x++, index++) {
        const int64_t x0 = v0.v[a[x]];
        const int64_t x1 = kN > 1 ? v1.v[s[x]] : 0;
        int64_t e;
        // kOp and kN are template constants, so each instantiation takes one fixed branch. The
        // product ignores the factors.
        if (kOp == ZARN_ELTWISE_PROD) {
          e = kN > 1 ? x0 * x1 : x0;
        } else if (kOp == ZARN_ELTWISE_SUM) {
          // Example: x0 = 3, f0 = 2, x1 = -1 and f1 = 5 give 6 - 5 = 1.
          e = x0 * f[0] + (kN > 1 ? x1 * f[1] : 0);
        } else {
          // Only the first term has a floor of 0. Example: x0 = -3, f0 = 2 give m0 = 0, and x1 =
          // 5, f1 = 3 give m1 = 15, so e = 15. A single input yields max(0, x0 x f0), never
          // negative.
          const int64_t m0 = x0 * f[0] > 0 ? x0 * f[0] : 0;
          const int64_t m1 = kN > 1 ? x1 * f[1] : 0;
          e = m1 > m0 ? m1 : m0;
        }
        sink(index, e);
      }
    }
  }
}

template <typename Sink>
void combineImageFor(int32_t op, int32_t n, uint8_t *const inPtrs[], int32_t b, const zarnEltWiseSize_t *size,
                     const zarnEltWiseBlock_t *block, const int64_t f[2], Sink sink) {
  // Maps the run-time op and input count onto one of six instantiations. Any op other than product
  // or maximum runs as the sum.
  if (op == ZARN_ELTWISE_PROD) {
    n > 1 ? combineImage<ZARN_ELTWISE_PROD, 2>(inPtrs, b, size, block, f, sink)
          : combineImage<ZARN_ELTWISE_PROD, 1>(inPtrs, b, size, block, f, sink);
  } else if (op == ZARN_ELTWISE_MAX) {
    n > 1 ? combineImage<ZARN_ELTWISE_MAX, 2>(inPtrs, b, size, block, f, sink)
          : combineImage<ZARN_ELTWISE_MAX, 1>(inPtrs, b, size, block, f, sink);
  } else {
    n > 1 ? combineImage<ZARN_ELTWISE_SUM, 2>(inPtrs, b, size, block, f, sink)
          : combineImage<ZARN_ELTWISE_SUM, 1>(inPtrs, b, size, block, f, sink);
  }
}

int64_t shiftFactor(int32_t shift) {
  // Clamps the shift to 0..62 so it stays defined in 64 bits: -3 gives 1 and 70 gives 2^62.
  const int32_t s = shift < 0 ? 0 : (shift > 62 ? 62 : shift);
  return int64_t{1} << s;
}

} // namespace

uint64_t ZARN_eltWiseRefImageBytes(const zarnEltWiseSize_t *size, const zarnEltWiseBlock_t *block) {
  // One image in the packed layout: the size of the byte buffer, and a quarter of the sum buffer's
  // size in bytes.
  return static_cast<uint64_t>(block->numChannels) * size->height * size->width;
}

int32_t ZARN_eltWiseRefImage(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *const inPtrs[ZARN_MAX_IN_BUFS],
                             int32_t b, zarnEltWiseSize_t *size, const zarnEltWiseBlock_t *block,
                             int32_t observedRange, zarnEltWiseUpdateQFxn updateQ, int32_t *sums, uint8_t *bytes) {
  const zarnEltWiseFactors_t *f = &block->factors;
  const int32_t n = f->numInputs;
  // With no inputs nothing is computed and bytes keeps its contents, yet 1 is returned.
  if (n == 0) {
    return 1;
  }
  const int32_t op = ZARN_eltWiseOp(size->eltWiseType);
  const bool unsignedOut = size->outUnsigned == 1;
  const int32_t style = block->quantStyle;

  // Fixed-point style: the factors are powers of two taken from the table. Each combination is
  // rounded half up by roundBits and clamped, and no range search or Q update follows.
  if (style == ZARN_quantStyleFixed) {
    const int64_t factors[2] = {shiftFactor(f->table[0]), shiftFactor(f->table[1])};
    const int32_t r = f->roundBits;
    // Written into size for the caller, which receives size as non-const.
    size->outShift = r;
    const int64_t lo = unsignedOut ? 0 : -128, hi = unsignedOut ? 255 : 127;
    combineImageFor(op, n, inPtrs, b, size, block, factors, [&](uint64_t i, int64_t e) {
      if (r > 0) {
        // Example with r = 3: e = 21 gives (21 + 4) >> 3 = 3, and e = -5 gives (-5 + 4) >> 3 = -1
        // under an arithmetic right shift.
        e = (e + (int64_t{1} << (r - 1))) >> r;
      }
      bytes[i] = static_cast<uint8_t>(e < lo ? lo : (e > hi ? hi : e));
    });
    return 1;
  }

  const int64_t factors[2] = {f->table[0], f->table[1]};
  combineImageFor(op, n, inPtrs, b, size, block, factors, [&](uint64_t i, int64_t e) {
    // The dynamic styles keep 32-bit sums. For an unsigned output, negatives become 0 before
    // truncation.
    sums[i] = low32(unsignedOut && e < 0 ? 0 : e);
  });

  // The range of the image's values, channel by channel.
  const int32_t M = block->numChannels, H = size->height, W = size->width;
  const uint64_t plane = static_cast<uint64_t>(H) * W;
  bool bothUnsigned = true;
  // bothUnsigned stays true only when no input has type 1. The sums are then scanned as unsigned
  // 32-bit values.
  for (int32_t k = 0; k < n; k++) {
    bothUnsigned = bothUnsigned && block->inElemType[k] != 1;
  }
  int32_t foundMin = 0, foundMax = 0;
  if (bothUnsigned) {
    // The starting values are the type's extremes, so the first channel's results replace them.
    uint32_t lo = 0xFFFFFFFFu, hi = 0;
    for (int32_t c = 0; c < M; c++) {
      uint32_t cmin, cmax;
      ZARN_findMinMaxU32(sums + c * plane, static_cast<uint16_t>(W), static_cast<uint16_t>(H), 1,
                         static_cast<uint16_t>(W), 0, &cmin, &cmax);
      lo = cmin < lo ? cmin : lo;
      hi = cmax > hi ? cmax : hi;
    }
    foundMin = static_cast<int32_t>(lo);
    foundMax = static_cast<int32_t>(hi);
  } else {
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (int32_t c = 0; c < M; c++) {
      int32_t cmin, cmax;
      ZARN_findMinMaxS32(sums + c * plane, static_cast<uint16_t>(W), static_cast<uint16_t>(H), 1,
                         static_cast<uint16_t>(W), 0, &cmin, &cmax);
      lo = cmin < lo ? cmin : lo;
      hi = cmax > hi ? cmax : hi;
    }
    foundMin = lo;
    foundMax = hi;
  }

  // Requantise with the entry range (comparison) or with the range just found (reference build).
  const sZARN_CreateParams_t *cp = algObj->createParams;
  // The comparison passes 0 and requantises with the entry range; the reference writer passes 1
  // and uses the range just found.
  const int32_t rangeMin = observedRange != 0 ? foundMin : block->entryMin;
  const int32_t rangeMax = observedRange != 0 ? foundMax : block->entryMax;
  // c of the output Q: the range the scale represents (style 1) or the power-of-two shift (style 10).
  int32_t c = 0;
  // Every channel is requantised separately with the same range; c keeps the value returned for
  // the last channel.
  for (int32_t ch = 0; ch < M; ch++) {
    if (unsignedOut) {
      c = ZARN_requantByStyleU8(style, sums + ch * plane, bytes + ch * plane, static_cast<uint16_t>(W),
                                static_cast<uint16_t>(H), 1, static_cast<uint16_t>(W), 0,
                                static_cast<uint32_t>(rangeMax), cp->qRangeMarginPct);
    } else {
      c = ZARN_requantByStyleS8(style, sums + ch * plane, reinterpret_cast<int8_t *>(bytes + ch * plane),
                                static_cast<uint16_t>(W), static_cast<uint16_t>(H), 1, static_cast<uint16_t>(W), 0,
                                rangeMin, rangeMax, cp->qRangeMarginPct);
    }
  }
  // Style 1: b = 65536, the unit of the scale factors; style 10: the sums carry qIn fraction bits, b = 0.
  const int32_t qb = style == ZARN_quantStyleP2Dynamic ? 0 : 65536;
  // updateQ receives the input Q, the unit, the style, c, the process count and the found
  // extremes, even when the entry range was used above.
  const int32_t q = updateQ(layer, f->qIn, qb, style, c, algObj->procCount, foundMin, foundMax, cp->qAvgPctFirst,
                            cp->qAvgPctLater);
  // The new Q is stored in the layer's parameters before the validity check, so an invalid Q is
  // stored too.
  ZARN_eltWiseParams(layer)->outDataQ = q;
  // Only the power-of-two style can refuse. The printed line names the layer, and returning 0
  // stops the image loop.
  if (style == ZARN_quantStyleP2Dynamic && q == ZARN_qInvalid) {
    ZARN_printOutQRefused(size->layerIndex, f->qIn, qb, c);
    return 0;
  }
  return 1;
}

int32_t ZARN_eltWiseRefImages(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                              uint8_t *outBuf, uint16_t batchCount, zarnEltWiseSize_t *size,
                              const zarnEltWiseBlock_t *block, int32_t observedRange, zarnEltWiseUpdateQFxn updateQ,
                              zarnEltWiseImageFxn visit) {
  // No inputs or no images: nothing is allocated and 1 is returned.
  if (block->factors.numInputs == 0 || batchCount == 0) {
    return 1;
  }
  const uint64_t elems = ZARN_eltWiseRefImageBytes(size, block);
  // Requests at least 1 byte and 4 bytes, so an empty image never calls malloc with 0.
  uint8_t *bytes = static_cast<uint8_t *>(std::malloc(elems == 0 ? 1 : elems));
  int32_t *sums = static_cast<int32_t *>(std::malloc(elems == 0 ? 4 : elems * sizeof(int32_t)));
  int32_t done = 0;
  // A missing output buffer gets the same message as failed allocations, and the call returns 0.
  if (bytes == nullptr || sums == nullptr || outBuf == nullptr) {
    ZARN_printf("Eltwise reference: no memory for %llu elements\n", static_cast<unsigned long long>(elems));
  } else {
    done = 1;
    // Images are handled in order; the loop stops at the first image whose computation or visit
    // returns 0.
    for (int32_t b = 0; b < batchCount && done != 0; b++) {
      done = ZARN_eltWiseRefImage(algObj, layer, inPtrs, b, size, block, observedRange, updateQ, sums, bytes);
      // visit is writeImage in the reference build and compareImage in the comparison; it runs
      // only after the image was computed.
      done = done != 0 ? visit(b, bytes, outBuf, size, block) : 0;
    }
  }
  // Both buffers are freed on every path; freeing a null pointer does nothing.
  std::free(bytes);
  std::free(sums);
  return done;
}

namespace {

// Compares image b of the reference with the output; 0 after printing the first mismatch.
int32_t compareImage(int32_t b, const uint8_t *bytes, uint8_t *outBuf, const zarnEltWiseSize_t *size,
                     const zarnEltWiseBlock_t *block) {
  const bool unsignedOut = size->outUnsigned == 1;
  const int32_t M = block->numChannels, H = size->height, W = size->width;
  const uint8_t *r = bytes;
  for (int32_t c = 0; c < M; c++) {
    for (int32_t y = 0; y < H; y++, r += W) {
      const uint8_t *o = ZARN_eltWiseOutRow(outBuf, size, block, b, c, y);
      // A negative result is taken as equal rows; otherwise x is the first differing column.
      const int64_t x = ZARN_firstDifference(r, o, W);
      if (x >= 0) {
        // For a signed output the bytes print as signed values: 200 prints as -56.
        const int32_t refValue = unsignedOut ? r[x] : static_cast<int8_t>(r[x]);
        const int32_t outValue = unsignedOut ? o[x] : static_cast<int8_t>(o[x]);
        ZARN_printf("Failing at %4d, %4d, %4d, %4d ref,out = %d,%d\n", b, c, y, static_cast<int32_t>(x), refValue,
                    outValue);
        // Stops at the first mismatch. ZARN_eltWiseRefImages then skips the remaining images, so
        // at most one line is printed.
        return 0;
      }
    }
  }
  return 1;
}

} // namespace

int32_t ZARN_eltWiseCompareRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               sZARN_EltWiseParams_t *params, uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outBuf,
                               const int32_t *elemTypes, uint16_t batchCount, zarnEltWiseSize_t *size,
                               zarnEltWiseBlock_t *block) {
  (void)layerCtx;
  (void)params;
  (void)elemTypes;
  // observedRange 0 requantises with the entry range, and ZARN_updateOutQ moves the output Q.
  return ZARN_eltWiseRefImages(algObj, layer, inPtrs, outBuf, batchCount, size, block, 0, ZARN_updateOutQ,
                               compareImage);
}
