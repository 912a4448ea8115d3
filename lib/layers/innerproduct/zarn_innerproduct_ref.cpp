// Inner-product layer: the reference loops, the reference result of a layer call and its comparison with the
// accelerator path's output.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "zarn_conv2d_ref_sums.h"
#include "zarn_devmem.h"
#include "zarn_innerproduct.h"
#include "zarn_printf.h"
#include "zarn_quant.h"

namespace {

int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Adds 2^(shift - 1) and shifts right arithmetically; a shift of 0 leaves the value.
int64_t roundShift(int64_t value, int32_t shift) {
  // Example: value 5 with shift 2 gives (5 + 2) >> 2 = 1, and -6 gives (-6 + 2) >> 2 = -1.
  if (shift <= 0) return value;
  // Above 62 the rounding term 2^(shift - 1) is not formed; the result is only -1 for negatives
  // and 0 otherwise.
  if (shift > 62) return value < 0 ? -1 : 0;
  return (value + (int64_t{1} << (shift - 1))) >> shift;
}

template <typename In, typename Coef>
int64_t dot(const In *in, const Coef *coef, int32_t a) {
  int64_t sum = 0;
  for (int32_t i = 0; i < a; i++) {
    // Each product is widened to 64 bits before it is added, so 8-bit inputs times 16-bit
    // coefficients cannot wrap the sum.
    sum += static_cast<int64_t>(in[i]) * static_cast<int64_t>(coef[i]);
  }
  return sum;
}


// Where the sums of output nodes [o0, o0 + count) of vectors [first, first + n) go.
struct NodeSink {
  // A non-null acc selects the 32-bit branch in sinkNodes; bytes is used only when acc is null.
  int32_t *acc;   // 32-bit outputs (styles 1 and 10), or
  uint8_t *bytes; // byte outputs (style 0)
  int64_t dstStep;
  bool relu;
  int32_t shift, lo, hi;
  const uint8_t *exact;  // per node: 1 when its 32-bit sum is its exact sum (the others are summed again)
};

// The callback of ZARN_refSums: node c's n sums lie at sums + c * pitch, and vector first + i
// lands at (first + i) * dstStep + j; the two unnamed ints are ignored.
void sinkNodes(void *ctx, int32_t o0, int32_t count, int64_t first, int32_t n, int32_t, int32_t, const int32_t *sums,
               int32_t pitch) {
  const NodeSink &k = *static_cast<const NodeSink *>(ctx);
  for (int32_t c = 0; c < count; c++) {
    const int32_t j = o0 + c;
    // Nodes that are not exact are skipped here, so that the caller's 64-bit loop is the only
    // writer of them.
    if (k.exact[j] == 0) continue;
    const int32_t *s = sums + static_cast<size_t>(c) * pitch;
    for (int32_t i = 0; i < n; i++) {
      const int64_t at = (first + i) * k.dstStep + j;
      if (k.acc != nullptr) {
        // The relu form stores 0 for negative sums and leaves the others unchanged.
        k.acc[at] = k.relu && s[i] < 0 ? 0 : s[i];
      } else {
        k.bytes[at] = static_cast<uint8_t>(clampTo(roundShift(s[i], k.shift), k.lo, k.hi));
      }
    }
  }
}

// Per thread, tlsStarts carries the start values in and tlsExact carries the exact flags out;
// refAcc and refFixed read tlsExact right after nodesBySums, and only when it returned true.
thread_local std::vector<int32_t> tlsStarts;
thread_local std::vector<uint8_t> tlsExact;

// Every node's sums by the blocked convolution sums (the vectors as the lines of a 1 x 1 layer of `a` input
// channels, each one column wide), each started at starts[j]. A node whose largest possible |sum| (|start|
// plus every |coefficient| times the largest input magnitude) reaches 2^31 is left to the caller, which sums
// it in 64 bits: its 32-bit sum may have wrapped. Returns false when nothing was written.
template <typename In, typename Coef>
bool nodesBySums(const In *in, const Coef *coef, int64_t inStep, int32_t N, int32_t a, int32_t numOut,
                 NodeSink *sink) {
  // Returning false here, before tlsExact is resized, makes the caller sum every node itself.
  if (inStep < 0 || inStep > INT32_MAX || N <= 0 || a <= 0 || numOut <= 0) return false;
  // Largest input magnitude: 128 for a signed byte type, 255 for an unsigned one.
  const int64_t maxIn = static_cast<In>(-1) < 0 ? 128 : 255;
  tlsExact.resize(static_cast<size_t>(numOut));
  for (int32_t j = 0; j < numOut; j++) {
    const Coef *w = coef + static_cast<int64_t>(j) * a;
    int64_t magnitude = 0;
    for (int32_t i = 0; i < a; i++) magnitude += w[i] < 0 ? -static_cast<int64_t>(w[i]) : w[i];
    const int64_t start = tlsStarts[j];
    // Example: 1024 coefficients of 32767 on signed input give 1024 x 32767 x 128 = 4294836224,
    // which is not below 2^31, so that node is marked 0 and summed again.
    tlsExact[j] = (start < 0 ? -start : start) + magnitude * maxIn < (int64_t{1} << 31) ? 1 : 0;
  }
  sink->exact = tlsExact.data();
  // inStep is narrowed to 32 bits here; the first check keeps it within INT32_MAX.
  const zarnRefSumsShape_t shape = {static_cast<int32_t>(inStep), 1, a, a, 1, 1, 1, 1, 1, 1, 1, N, numOut};
  // A nonzero status from ZARN_refSums makes this false, and the caller then recomputes every
  // node.
  return ZARN_refSums(in, coef, tlsStarts.data(), &shape, sinkNodes, sink) == 0;
}

// Each node starts from terms[j]. Nodes that the blocked sums could not give exactly (or all of
// them, when nodesBySums failed) are summed in 64 bits and saturated to int32. This function
// always returns 1.
template <typename In>
int32_t refAcc(const In *in, int32_t *dst, const int32_t *terms, const int16_t *coef, int64_t inStep, int64_t dstStep,
               int32_t N, int32_t a, int32_t numOut, bool relu) {
  bool done = false;
  try {
    // Both this assign and the resize inside nodesBySums may throw bad_alloc. Catching it leaves
    // done false, so every node falls back to the dot loop.
    tlsStarts.assign(terms, terms + (numOut > 0 ? numOut : 0));
    NodeSink sink{dst, nullptr, dstStep, relu, 0, 0, 0, nullptr};
    done = nodesBySums(in, coef, inStep, N, a, numOut, &sink);
  } catch (const std::bad_alloc &) {
    done = false;
  }
  for (int32_t j = 0; j < numOut; j++) {
    if (done && tlsExact[j] != 0) continue;
    for (int32_t v = 0; v < N; v++) {
      const int64_t sum = terms[j] + dot(in + v * inStep, coef + static_cast<int64_t>(j) * a, a);
      // Example: with relu, a sum of -5 stores 0. Without it, 3000000000 stores INT32_MAX.
      dst[v * dstStep + j] = static_cast<int32_t>(relu ? clampTo(sum, 0, INT32_MAX) : clampTo(sum, INT32_MIN, INT32_MAX));
    }
  }
  return 1;
}

// The same flow as refAcc, with int16 biases as the starts and int8 coefficients. Each sum is
// round-shifted and clamped to [lo, hi] and stored as a byte, so signed results keep their
// two's-complement byte pattern.
template <typename In>
int32_t refFixed(const In *in, uint8_t *dst, const int16_t *bias, const int8_t *coef, int64_t inStep, int64_t dstStep,
                 int32_t N, int32_t a, int32_t numOut, int32_t shift, int32_t lo, int32_t hi) {
  bool done = false;
  try {
    tlsStarts.assign(bias, bias + (numOut > 0 ? numOut : 0));
    NodeSink sink{nullptr, dst, dstStep, false, shift, lo, hi, nullptr};
    done = nodesBySums(in, coef, inStep, N, a, numOut, &sink);
  } catch (const std::bad_alloc &) {
    done = false;
  }
  for (int32_t j = 0; j < numOut; j++) {
    if (done && tlsExact[j] != 0) continue;
    for (int32_t v = 0; v < N; v++) {
      const int64_t sum = bias[j] + dot(in + v * inStep, coef + static_cast<int64_t>(j) * a, a);
      // Example: sum 1000 with shift 4 gives (1000 + 8) >> 4 = 63, then clamped to [lo, hi].
      dst[v * dstStep + j] = static_cast<uint8_t>(clampTo(roundShift(sum, shift), lo, hi));
    }
  }
  return 1;
}

}  // namespace

// Thin wrappers instantiate the templates for the input's signedness and for relu.
int32_t ZARN_refInnerProductAccS8(const int8_t *in, int32_t *dst, const int32_t *terms, const int16_t *coef,
                                  int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut) {
  return refAcc(in, dst, terms, coef, inStep, dstStep, N, a, numOut, false);
}
int32_t ZARN_refInnerProductAccU8(const uint8_t *in, int32_t *dst, const int32_t *terms, const int16_t *coef,
                                  int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut) {
  return refAcc(in, dst, terms, coef, inStep, dstStep, N, a, numOut, false);
}
int32_t ZARN_refInnerProductAccReluS8(const int8_t *in, int32_t *dst, const int32_t *terms, const int16_t *coef,
                                      int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut) {
  return refAcc(in, dst, terms, coef, inStep, dstStep, N, a, numOut, true);
}
int32_t ZARN_refInnerProductAccReluU8(const uint8_t *in, int32_t *dst, const int32_t *terms, const int16_t *coef,
                                      int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut) {
  return refAcc(in, dst, terms, coef, inStep, dstStep, N, a, numOut, true);
}
// The four Fixed wrappers differ only in input type. The output range comes solely from the lo and
// hi the caller passes.
int32_t ZARN_refInnerProductFixedS8ToU8(const int8_t *in, uint8_t *dst, const int16_t *bias, const int8_t *coef,
                                        int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut,
                                        int32_t shift, int32_t lo, int32_t hi) {
  return refFixed(in, dst, bias, coef, inStep, dstStep, N, a, numOut, shift, lo, hi);
}
int32_t ZARN_refInnerProductFixedU8ToU8(const uint8_t *in, uint8_t *dst, const int16_t *bias, const int8_t *coef,
                                        int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut,
                                        int32_t shift, int32_t lo, int32_t hi) {
  return refFixed(in, dst, bias, coef, inStep, dstStep, N, a, numOut, shift, lo, hi);
}
int32_t ZARN_refInnerProductFixedS8ToS8(const int8_t *in, uint8_t *dst, const int16_t *bias, const int8_t *coef,
                                        int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut,
                                        int32_t shift, int32_t lo, int32_t hi) {
  return refFixed(in, dst, bias, coef, inStep, dstStep, N, a, numOut, shift, lo, hi);
}
int32_t ZARN_refInnerProductFixedU8ToS8(const uint8_t *in, uint8_t *dst, const int16_t *bias, const int8_t *coef,
                                        int64_t inStep, int64_t dstStep, int32_t N, int32_t a, int32_t numOut,
                                        int32_t shift, int32_t lo, int32_t hi) {
  return refFixed(in, dst, bias, coef, inStep, dstStep, N, a, numOut, shift, lo, hi);
}

// In the fixed style, int8 coefficients and raw biases are used with shift + preShift, and results
// are clamped to [0, 255] under relu and to [-128, 127] otherwise. In the other styles, int16
// coefficients and scaled bias terms give 32-bit sums, and each vector is then requantised to
// bytes and may update outDataQ. On status 0, *result is a malloc'd N x numOut block (vector v at
// v * numOut) that the caller frees, or it is null when there is nothing to compute.
int32_t ZARN_innerProductRefCompute(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const zarnIpBlockParams_t *bp,
                                    const uint8_t *firstIn, int32_t observedRange, zarnIpUpdateQFxn updateQ,
                                    uint8_t **result) {
  *result = nullptr;
  sZARN_CreateParams_t *cp = algObj->createParams;
  const int32_t style = cp->network.quantStyle;
  sZARN_InnerProductParams_t *p = ZARN_innerProductParams(layer);
  const int32_t N = static_cast<int32_t>(bp->numVectors);
  const int32_t a = static_cast<int32_t>(bp->numInputs);
  const int32_t numOut = static_cast<int32_t>(bp->numOutputs);
  if (N <= 0 || numOut <= 0 || a <= 0) {
    return 0;  // nothing to compute, nothing to compare
  }
  const size_t coefCount = static_cast<size_t>(a) * static_cast<size_t>(numOut);
  const uint8_t *weights = static_cast<const uint8_t *>(ZARN_devMemResolve(p->weights));
  // The weight buffer must hold numOut x a coefficients of weightsElemSize bytes each.
  if (weights == nullptr || ZARN_devMemSize(p->weights) < coefCount * bp->weightsElemSize) {
    ZARN_printf("ZARN inner product reference: the coefficients of %zu outputs x inputs are missing\n", coefCount);
    return ZARN_STATUS_BAD_ARGS;
  }
  // Biases that are missing count as zero, as on the accelerator path.
  int16_t *bias = static_cast<int16_t *>(std::calloc(static_cast<size_t>(numOut), sizeof(int16_t)));
  uint8_t *bytes = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(N) * numOut, 1));
  const bool fixed = style == ZARN_quantStyleFixed;
  int16_t *coef16 = fixed ? nullptr : static_cast<int16_t *>(std::malloc(coefCount * sizeof(int16_t)));
  int8_t *coef8 = fixed ? static_cast<int8_t *>(std::malloc(coefCount)) : nullptr;
  int32_t *sums = fixed ? nullptr : static_cast<int32_t *>(std::malloc(static_cast<size_t>(N) * numOut * sizeof(int32_t)));
  // Allocation is all or nothing: every buffer is freed (free of a null pointer does nothing)
  // before the failure is reported.
  if (bias == nullptr || bytes == nullptr || (fixed ? coef8 == nullptr : (coef16 == nullptr || sums == nullptr))) {
    std::free(bias);
    std::free(bytes);
    std::free(coef16);
    std::free(coef8);
    std::free(sums);
    ZARN_printf("ZARN inner product reference: out of heap memory\n");
    return ZARN_STATUS_BAD_ARGS;
  }
  const void *biasBytes = ZARN_devMemResolve(p->bias);
  // A bias buffer shorter than numOut int16 values is ignored as well, leaving every bias zero.
  if (biasBytes != nullptr && ZARN_devMemSize(p->bias) >= static_cast<size_t>(numOut) * sizeof(int16_t)) {
    std::memcpy(bias, biasBytes, static_cast<size_t>(numOut) * sizeof(int16_t));
  }
  const bool relu = bp->relu == 1;
  const bool signedIn = ZARN_isSignedElem(static_cast<int32_t>(bp->inElemType));
  bool qValid = true;
  // The signed variants read the same input bytes through an int8 view.
  const int8_t *inS = reinterpret_cast<const int8_t *>(firstIn);

  if (fixed) {
    for (size_t k = 0; k < coefCount; k++) {
      coef8[k] = static_cast<int8_t>(ZARN_innerProductCoefValue(weights, k, bp->weightsElemSize, style, 0));
    }
    const int32_t shift = bp->shift + bp->preShift;
    if (relu) {
      if (signedIn) {
        // A destination step of numOut packs the vectors back to back in bytes.
        ZARN_refInnerProductFixedS8ToU8(inS, bytes, bias, coef8, bp->inVecStep, numOut, N, a, numOut, shift, 0, 255);
      } else {
        ZARN_refInnerProductFixedU8ToU8(firstIn, bytes, bias, coef8, bp->inVecStep, numOut, N, a, numOut, shift, 0, 255);
      }
    } else {
      if (signedIn) {
        ZARN_refInnerProductFixedS8ToS8(inS, bytes, bias, coef8, bp->inVecStep, numOut, N, a, numOut, shift, -128, 127);
      } else {
        ZARN_refInnerProductFixedU8ToS8(firstIn, bytes, bias, coef8, bp->inVecStep, numOut, N, a, numOut, shift, -128,
                                        127);
      }
    }
  } else {
    // Only the dynamic style subtracts a zero point from the coefficients; the other styles pass
    // 0.
    const int32_t zeroPoint = style == ZARN_quantStyleDynamic ? p->zeroWeightValue : 0;
    for (size_t k = 0; k < coefCount; k++) {
      coef16[k] = ZARN_innerProductCoefValue(weights, k, bp->weightsElemSize, style, zeroPoint);
    }
    // The set-up has checked every term with the input's Q.
    const int64_t factor = ZARN_innerProductBiasFactor(style, p->inDataQ, p->weightsQ, p->biasQ);
    std::vector<int32_t> termList(static_cast<size_t>(numOut));
    int32_t *terms = termList.data();
    for (int32_t j = 0; j < numOut; j++) {
      ZARN_innerProductBiasTerm(style, factor, p->inDataQ, bias[j], &terms[j]);
    }
    if (relu) {
      if (signedIn) {
        ZARN_refInnerProductAccReluS8(inS, sums, terms, coef16, bp->inVecStep, numOut, N, a, numOut);
      } else {
        ZARN_refInnerProductAccReluU8(firstIn, sums, terms, coef16, bp->inVecStep, numOut, N, a, numOut);
      }
    } else {
      if (signedIn) {
        ZARN_refInnerProductAccS8(inS, sums, terms, coef16, bp->inVecStep, numOut, N, a, numOut);
      } else {
        ZARN_refInnerProductAccU8(firstIn, sums, terms, coef16, bp->inVecStep, numOut, N, a, numOut);
      }
    }
    // Every vector is an image: requantised with the range held on entry (or its own observed range), and
    // its range folded into the output once.
    const sZARN_DataParams_t *outRec = &layer->outData[0];
    const int32_t entryMin = outRec->minVal;
    const int32_t entryMax = outRec->maxVal;
    const int32_t margin = cp->qRangeMarginPct;
    const uint16_t count = static_cast<uint16_t>(numOut);
    for (int32_t v = 0; v < N; v++) {
      const int32_t *vecSums = sums + static_cast<size_t>(v) * numOut;
      uint8_t *vecOut = bytes + static_cast<size_t>(v) * numOut;
      int32_t rangeMin;
      int32_t rangeMax;
      int32_t represented;
      // Under relu every sum is non-negative, so the unsigned min/max and the U8 requantiser are
      // used, and only a maximum bounds the scale.
      if (relu) {
        uint32_t minU = 0;
        uint32_t maxU = 0;
        ZARN_findMinMaxU32(vecSums, count, 1, 1, 0, 0, &minU, &maxU);
        rangeMin = static_cast<int32_t>(minU);
        rangeMax = static_cast<int32_t>(maxU);
        represented = ZARN_requantByStyleU8(style, vecSums, vecOut, count, 1, 1, 0, 0,
                                            observedRange ? maxU : static_cast<uint32_t>(entryMax), margin);
      } else {
        ZARN_findMinMaxS32(vecSums, count, 1, 1, 0, 0, &rangeMin, &rangeMax);
        represented = ZARN_requantByStyleS8(style, vecSums, reinterpret_cast<int8_t *>(vecOut), count, 1, 1, 0, 0,
                                            observedRange ? rangeMin : entryMin, observedRange ? rangeMax : entryMax,
                                            margin);
      }
      // Style 1: c is the range the scale represents; style 10: the shift, so the Q counts fraction bits.
      if (updateQ != nullptr) {
        // The update runs once per vector in order, so the Q after the loop comes from the last
        // vector (or the refused one).
        p->outDataQ = updateQ(layer, p->inDataQ, p->weightsQ, style, represented, algObj->procCount, rangeMin,
                              rangeMax, cp->qAvgPctFirst, cp->qAvgPctLater);
        // Only the P2 dynamic style treats an invalid Q as a failure. The loop stops, the bytes
        // are freed and ZARN_STATUS_BAD_ARGS is returned.
        if (style == ZARN_quantStyleP2Dynamic && p->outDataQ == ZARN_qInvalid) {
          ZARN_printOutQRefused(bp->layerIndex, p->inDataQ, p->weightsQ, represented);
          qValid = false;
          break;
        }
      }
    }
  }
  std::free(bias);
  std::free(coef16);
  std::free(coef8);
  std::free(sums);
  if (!qValid) {
    std::free(bytes);
    return ZARN_STATUS_BAD_ARGS;
  }
  *result = bytes;
  return 0;
}

int32_t ZARN_innerProductCompareRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_Layer_t *params,
                                    const zarnIpBlockParams_t *bp, const uint8_t *firstIn, const uint8_t *firstOut) {
  uint8_t *ref = nullptr;
  // observedRange 0 makes requantisation use the output range held on entry, with ZARN_updateOutQ
  // as the Q update.
  if (ZARN_innerProductRefCompute(algObj, params, bp, firstIn, 0, ZARN_updateOutQ, &ref) != 0) {
    // A compute failure counts as a mismatch.
    return 0;
  }
  (void)layer;
  int32_t match = 1;
  const int64_t N = bp->numVectors;
  const int64_t numOut = bp->numOutputs;
  // A null reference (nothing to compute) skips the loop and still returns 1.
  for (int64_t v = 0; v < N && match && ref != nullptr; v++) {
    const uint8_t *got = firstOut + ZARN_imageOffset(bp->outVecStep, v);
    const uint8_t *want = ref + v * numOut;
    for (int64_t j = 0; j < numOut; j++) {
      if (got[j] != want[j]) {
        // Only the first differing byte is printed, since the scan stops at the first mismatch.
        ZARN_printf("[%d][%d] - outData - %d\toutputRef - %d\n", static_cast<int32_t>(v), static_cast<int32_t>(j),
                    got[j], want[j]);
        match = 0;
        break;
      }
    }
  }
  std::free(ref);
  return match;
}
