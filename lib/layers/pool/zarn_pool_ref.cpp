// Pooling layer: the plain reference loops, one plane at a time, compared with the accelerator path's output
// or written in its place.
#include "zarn_pool_ref.h"

#include <cstdlib>
#include <cstring>

#include "zarn_arith.h"
#include "zarn_pool_setup.h"
#include "zarn_printf.h"
#include "zarn_quant.h"

namespace {

// Sign-extends the byte through int8_t for signed element types, so 0xFF reads as -1 signed and as
// 255 unsigned.
int32_t readPixel(const uint8_t *p, bool isSigned) {
  return isSigned ? static_cast<int32_t>(static_cast<int8_t>(*p)) : static_cast<int32_t>(*p);
}

// Copies the byte to a local so a single output byte can be printed with the same sign rule as the
// pixels.
int32_t printedValue(uint8_t b, bool isSigned) { return readPixel(&b, isSigned); }

// Rounds v by shift (half up, 64-bit arithmetic shift) and saturates to the element type's range.
uint8_t roundSaturate(int64_t v, int32_t shift, bool isSigned) {
  // A shift of zero or less leaves v unchanged before saturation. With shift 2, 301 becomes
  // (301+2)>>2 = 75 and -5 becomes (-5+2)>>2 = -1, so halves round towards plus infinity.
  if (shift > 0) {
    v = (v + (int64_t{1} << (shift - 1))) >> shift;
  }
  return ZARN_saturateToByte(v, isSigned);
}

// The shape of one plane's result.
struct PlaneShape {
  // Row count of the result: ceil(H / strideH) for windowed pooling, e.g. H 7 and stride 2 give 4
  // rows.
  int32_t rows;      // R (1 for global)
  int32_t cols;      // X (1 for global)
  int32_t channels;  // CH
  // Byte distance between result rows, taken from the output buffer so that offsets in the
  // temporary plane match the output's.
  int32_t linePitch;
  // Byte distance between channels; it is 1 for global pooling, so each channel's single result
  // sits next to the previous one on a line.
  int32_t chPitch;
};

}  // namespace

int32_t ZARN_poolingRefRun(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                           const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bp, int32_t planes,
                           int32_t global, const zarnPoolRefMode_t *mode) {
  // No planes, no channels or a non-positive channel pitch means nothing is computed, and the run
  // counts as matching.
  if (planes < 1) {
    return 1;
  }
  sZARN_CreateParams_t *cp = algObj->createParams;
  const int32_t quantStyle = cp->network.quantStyle;
  const bool isSigned = ZARN_isSignedElem(bp->elemType);
  const bool average = params->poolingType == 1;
  const bool requantised = average && quantStyle != ZARN_quantStyleFixed;
  const int32_t channels = params->numChannels;
  const int32_t W = bp->width;
  const int32_t H = bp->height;
  PlaneShape shape;
  shape.channels = channels;
  shape.linePitch = bp->outLinePitch;
  shape.chPitch = global ? 1 : bp->outChPitch;
  shape.rows = global ? 1 : ZARN_ceilDiv(H, params->strideH);
  shape.cols = global ? 1 : ZARN_ceilDiv(W, params->strideW);
  if (channels <= 0 || shape.chPitch <= 0) {
    return 1;
  }
  // Only the low 16 bits of the multiplier are used, read as unsigned.
  const uint32_t multiplier = static_cast<uint16_t>(bp->multiplier);
  const int64_t inLine = bp->inLinePitch;
  // The temporary plane has the output's layout, so row gaps of linePitch minus cols stay zero
  // because calloc clears them.
  const size_t planeBytes = static_cast<size_t>(channels) * static_cast<size_t>(shape.chPitch);
  // A windowed origin sits padH rows and padW columns inside the border, so the first window also
  // covers the padding. A global origin sits at the border corner.
  const uint8_t *inOrigin = global ? inBuf + ZARN_BUF_BORDER * inLine + ZARN_BUF_BORDER
                                   : inBuf + (ZARN_BUF_BORDER - params->padH) * inLine + (ZARN_BUF_BORDER - params->padW);
  uint8_t *outOrigin = outBuf + ZARN_BUF_BORDER * static_cast<ptrdiff_t>(bp->outLinePitch) + ZARN_BUF_BORDER;

  uint8_t *ref = static_cast<uint8_t *>(std::calloc(planeBytes, 1));
  int32_t *work = requantised ? static_cast<int32_t *>(std::calloc(planeBytes, sizeof(int32_t))) : nullptr;
  if (ref == nullptr || (requantised && work == nullptr)) {
    ZARN_printf("ZARN pooling reference: cannot take %zu bytes of temporary buffers\n",
                planeBytes * (requantised ? 5 : 1));
    std::free(ref);
    std::free(work);
    // Running out of memory is not a failure when writing, but it fails a comparison.
    return mode->write ? 1 : 0;
  }

  // The output range held on entry: every plane of a compared call is requantised with it.
  const int32_t entryMin = layer->outData[0].minVal;
  // These values are read once before any plane, so every plane uses the same range even if the
  // updates below change the layer.
  const int32_t entryMax = layer->outData[0].maxVal;

  int32_t result = 1;
  bool qRefused = false;  // a style-10 output Q outside its window: FAILED in both programs
  // The loop stops at the first plane whose comparison failed.
  for (int32_t n = 0; n < planes && result == 1; n++) {
    // Reference of every channel of plane n.
    for (int32_t c = 0; c < channels; c++) {
      const uint8_t *src = inOrigin + ZARN_imageOffset(bp->inImagePitch, n) + c * static_cast<int64_t>(bp->inChPitch);
      for (int32_t r = 0; r < shape.rows; r++) {
        for (int32_t x = 0; x < shape.cols; x++) {
          const int32_t y0 = global ? 0 : r * params->strideH;
          const int32_t x0 = global ? 0 : x * params->strideW;
          const int32_t wh = global ? H : params->kernelH;
          const int32_t ww = global ? W : params->kernelW;
          // The running maximum starts at the smallest value of the element type.
          int32_t m = isSigned ? -128 : 0;
          int64_t s = 0;
          for (int32_t ky = 0; ky < wh; ky++) {
            const uint8_t *line = src + (y0 + ky) * inLine + x0;
            for (int32_t kx = 0; kx < ww; kx++) {
              const int32_t v = readPixel(line + kx, isSigned);
              m = v > m ? v : m;
              s += v;
            }
          }
          // The index in the temporary plane is c*chPitch + r*linePitch + x, the same layout the
          // output uses.
          const size_t at = static_cast<size_t>(c) * shape.chPitch + static_cast<size_t>(r) * shape.linePitch + x;
          if (!average) {
            ref[at] = static_cast<uint8_t>(m);
            continue;
          }
          // A window sum is kept to 16 bits; a global sum is the plain 32-bit sum.
          const int64_t sum = global ? s : (isSigned ? static_cast<int16_t>(s) : static_cast<uint16_t>(s));
          const int64_t v = sum * multiplier;
          if (requantised) {
            work[at] = static_cast<int32_t>(v);
          } else {
            // Fixed style: one rounding shift and saturation give the final byte directly.
            ref[at] = roundSaturate(v, bp->shift, isSigned);
          }
        }
      }
    }
    if (requantised) {
      int32_t lo = 0, hi = 0;
      if (isSigned) {
        // The range is taken over the valid cols x rows x channels of the plane only, not the
        // zeroed gaps.
        ZARN_findMinMaxS32(work, static_cast<uint16_t>(shape.cols), static_cast<uint16_t>(shape.rows),
                           static_cast<uint16_t>(channels), static_cast<uint16_t>(shape.linePitch), shape.chPitch,
                           &lo, &hi);
      } else {
        uint32_t ulo = 0, uhi = 0;
        ZARN_findMinMaxU32(work, static_cast<uint16_t>(shape.cols), static_cast<uint16_t>(shape.rows),
                           static_cast<uint16_t>(channels), static_cast<uint16_t>(shape.linePitch), shape.chPitch,
                           &ulo, &uhi);
        lo = static_cast<int32_t>(ulo);
        hi = static_cast<int32_t>(uhi);
      }
      // Style 10: the sums times the multiplier carry its fraction bits more than the input, and the range's
      // power-of-two shift takes them to 8 bits, as the accelerator path's kernels do.
      const bool pow2 = quantStyle == ZARN_quantStyleP2Dynamic;
      int32_t fractionBits = 0;
      // Takes the fraction bits for the window area: W*H for global pooling, kernelW*kernelH
      // otherwise.
      ZARN_poolingPow2Multiplier(global ? W * H : params->kernelW * params->kernelH, &fractionBits);
      ZARN_poolingAvgObservedRange(bp->elemType, pow2 ? fractionBits : 0, &lo, &hi);
      int32_t scaleMin = mode->observedRange ? lo : entryMin;
      int32_t scaleMax = mode->observedRange ? hi : entryMax;
      // Compare mode scales with the range held on entry and write mode with the range just found;
      // the dynamic windowed case then narrows it.
      if (!global && quantStyle == ZARN_quantStyleDynamic) {
        // The windowed average takes its scale by the rule the accelerator path's 16-bit factor needs.
        ZARN_poolingAvgScaleRange(bp->elemType, scaleMin, scaleMax, 4096u / static_cast<uint32_t>(
                                      params->kernelW * params->kernelH > 0 ? params->kernelW * params->kernelH : 1),
                                  cp->qRangeMarginPct, &scaleMin, &scaleMax);
      }
      int32_t represented = 0;
      if (pow2) {
        represented = ZARN_poolingPow2Shift(bp->elemType, scaleMin, scaleMax, cp->qRangeMarginPct);
        // Every byte of the plane is shifted, gaps included; unsigned work values are widened as
        // uint32 so none turn negative.
        for (size_t at = 0; at < planeBytes; at++) {
          const int64_t v = isSigned ? static_cast<int64_t>(work[at]) : static_cast<int64_t>(static_cast<uint32_t>(work[at]));
          ref[at] = roundSaturate(v, represented, isSigned);
        }
      } else if (isSigned) {
        represented = ZARN_requantS8(work, reinterpret_cast<int8_t *>(ref), static_cast<uint16_t>(shape.cols),
                                     static_cast<uint16_t>(shape.rows), static_cast<uint16_t>(channels),
                                     static_cast<uint16_t>(shape.linePitch), shape.chPitch, scaleMin, scaleMax,
                                     cp->qRangeMarginPct);
      } else {
        represented = ZARN_requantU8(work, ref, static_cast<uint16_t>(shape.cols), static_cast<uint16_t>(shape.rows),
                                     static_cast<uint16_t>(channels), static_cast<uint16_t>(shape.linePitch),
                                     shape.chPitch, scaleMin, static_cast<uint32_t>(scaleMax), cp->qRangeMarginPct);
      }
      // The updateQ function is called once per requantised plane, so outDataQ ends up holding the
      // last plane's update.
      const int32_t b = pow2 ? fractionBits : 1048576;
      params->outDataQ = mode->updateQ(layer, params->inDataQ, b, quantStyle, represented, algObj->procCount, lo, hi,
                                       cp->qAvgPctFirst, cp->qAvgPctLater);
      if (pow2 && params->outDataQ == ZARN_qInvalid) {
        // The layer index is found by pointer difference from the start of the network's layer
        // table. A refusal does not stop the loop; it only forces the final return to 0.
        ZARN_printOutQRefused(static_cast<int32_t>(layer - cp->network.layers), params->inDataQ, b, represented);
        qRefused = true;
      }
    }

    // Compare with, or write into, the output.
    for (int32_t c = 0; c < channels && result == 1; c++) {
      // Channels are stepped by shape.chPitch, so a global result puts channel c at byte c of the
      // output's first valid line.
      uint8_t *dst = outOrigin + ZARN_imageOffset(bp->outImagePitch, n) + c * static_cast<int64_t>(shape.chPitch);
      for (int32_t r = 0; r < shape.rows && result == 1; r++) {
        for (int32_t x = 0; x < shape.cols; x++) {
          const uint8_t want = ref[static_cast<size_t>(c) * shape.chPitch + static_cast<size_t>(r) * shape.linePitch + x];
          uint8_t *got = dst + static_cast<ptrdiff_t>(r) * bp->outLinePitch + x;
          // Write mode stores every valid byte and never changes result.
          if (mode->write) {
            *got = want;
          } else if (*got != want) {
            if (global) {
              ZARN_printf("[%d] - outData - %d\toutputRef - %d\n", c, printedValue(*got, isSigned),
                          printedValue(want, isSigned));
            } else {
              ZARN_printf("[%d][%d][%d] - outData - %d\toutputRef - %d\n", c, r, x, printedValue(*got, isSigned),
                          printedValue(want, isSigned));
            }
            result = 0;
            // This break leaves only the column loop; the row and channel loops stop because they
            // test result.
            break;
          }
        }
      }
    }
  }
  std::free(work);
  std::free(ref);
  // A refused style-10 Q returns 0 even when every byte matched or was written.
  return qRefused ? 0 : result;
}

int32_t ZARN_poolingGlobalCompareRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                     const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                     int32_t planes) {
  // Compare mode uses the range held on entry and ZARN_updateOutQ.
  const zarnPoolRefMode_t mode = {0, 0, ZARN_updateOutQ};
  return ZARN_poolingRefRun(algObj, layer, params, inBuf, outBuf, bufParams, planes, 1, &mode);
}

int32_t ZARN_poolingWindowCompareRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_PoolingParams_t *params,
                                     const uint8_t *inBuf, uint8_t *outBuf, const zarnPoolingBufParams_t *bufParams,
                                     int32_t planes) {
  const zarnPoolRefMode_t mode = {0, 0, ZARN_updateOutQ};
  // Same mode as the global comparison, with the windowed walk selected.
  return ZARN_poolingRefRun(algObj, layer, params, inBuf, outBuf, bufParams, planes, 0, &mode);
}
