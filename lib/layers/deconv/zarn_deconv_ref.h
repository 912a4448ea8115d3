// Deconvolution layer: the reference loops (general transposed convolutions over groups of channels), the
// reference of a whole layer, and the comparison of the accelerator output with it.
#ifndef ZARN_DECONV_REF_H
#define ZARN_DECONV_REF_H

#include <cstddef>
#include <cstdint>

#include "zarn_alg.h"
#include "zarn_deconv_setup.h"
#include "zarn_records.h"

// Parameters of one reference loop call.
typedef struct {
  uint16_t inW;
  uint16_t inH;
  uint16_t inLinePitch;   // bytes
  uint16_t outLinePitch;  // elements of the destination
  int32_t inChPitch;      // bytes
  uint16_t inChPerGroup;
  uint16_t chunkChannels; // input channels accumulated together: 1 (0 without input channels)
  uint16_t kernelW, kernelH;
  uint16_t dilationW, dilationH;
  uint16_t strideW, strideH;
  uint16_t padW, padH;
  uint16_t outChPerGroup;
  int32_t outChPitch;     // elements of the destination
  int16_t shift;          // weightsQ + inDataQ - outDataQ (the fixed-point loops)
} zarnDeconvRefParams_t;

// One group of one plane. Arguments after the parameters: input (first element of the group's first input
// channel), coefficients (the group's first; output channel, input channel, kernel row, kernel column),
// biases (the group's first output channel), destination (first element of the group's first output channel).
// 32-bit loops: every output starts at its bias's exact term by the scale, sums its products, is clamped to
// [lo, hi].
void ZARN_refDeconvAccU8(const zarnDeconvRefParams_t *prm, const uint8_t *in, const int16_t *coef,
                         const int16_t *bias, int32_t *dst, const zarnBiasScale_t *scale, int32_t lo, int32_t hi);
void ZARN_refDeconvAccS8(const zarnDeconvRefParams_t *prm, const int8_t *in, const int16_t *coef,
                         const int16_t *bias, int32_t *dst, const zarnBiasScale_t *scale, int32_t lo, int32_t hi);
// Fixed-point loops: every output starts at its bias, sums its products, is rounded half up by the shift,
// clamped to [lo, hi] and stored as its low byte.
void ZARN_refDeconvU8ToU8(const zarnDeconvRefParams_t *prm, const uint8_t *in, const int8_t *coef,
                          const int16_t *bias, uint8_t *dst, int16_t lo, int16_t hi);
void ZARN_refDeconvU8ToS8(const zarnDeconvRefParams_t *prm, const uint8_t *in, const int8_t *coef,
                          const int16_t *bias, uint8_t *dst, int16_t lo, int16_t hi);
void ZARN_refDeconvS8ToU8(const zarnDeconvRefParams_t *prm, const int8_t *in, const int8_t *coef,
                          const int16_t *bias, uint8_t *dst, int16_t lo, int16_t hi);
void ZARN_refDeconvS8ToS8(const zarnDeconvRefParams_t *prm, const int8_t *in, const int8_t *coef,
                          const int16_t *bias, uint8_t *dst, int16_t lo, int16_t hi);

// Output-Q update of a reference run: ZARN_updateOutQ in orvel_bench, ZARN_updateOutQRef in orvel_bench_ref.
typedef int32_t (*zarnDeconvUpdateQFxn)(sZARN_Layer_t *layer, int32_t a, int32_t b, int32_t quantStyle, int32_t c,
                                        int32_t frameIndex, int32_t newMin, int32_t newMax, int32_t pctFirst,
                                        int32_t pctLater);

// The layer's reference for N planes of input, in a zeroed byte buffer laid out like the output tensor (image n
// at n output image pitches, numOutChannels channel pitches each; first element 4 lines and 4 columns in); the
// valid region of a channel is outW x outH. In the dynamic styles every plane is requantised with the range held on entry to the call
// (observedRange 0, the comparison) or with the range just found (observedRange 1, the reference build), and
// updateQ folds the plane's range into the output; *refusedShift (when given) becomes the shift of the first
// plane whose style-10 output Q left its window, else -1. Returns the buffer (free it with std::free), or null
// after a message when it cannot be allocated or the sizes are unusable.
uint8_t *ZARN_deconvRefCompute(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, const uint8_t *inBase,
                               const zarnDeconvSizes_t *sizes, int32_t observedRange, zarnDeconvUpdateQFxn updateQ,
                               int32_t *refusedShift = nullptr);

// 1 for a refusedShift of -1; else prints the line naming the layer and the output Q's terms and returns 0
// (the layer is FAILED).
int32_t ZARN_deconvRefQUsable(int32_t refusedShift, const zarnLayerContext_t *layerCtx, const zarnDeconvSizes_t *sizes,
                              const sZARN_ConvParams_t *p);

// Output channels a call writes: numOutChannels in whole groups.
inline int32_t ZARN_deconvOutChannels(const sZARN_ConvParams_t *p) {
  const int32_t groups = p->numGroups > 0 ? p->numGroups : 1;
  return groups * (p->numOutChannels / groups);
}

// The output lines a call writes (outW bytes from each line's first valid element), in plane, channel and line
// order: line(channel, row, offset of the line from the buffer's start) until line returns false. The writer of
// the reference and the comparison walk the output with it.
template <typename Line>
void ZARN_deconvForEachOutLine(const sZARN_ConvParams_t *p, const zarnDeconvSizes_t &sizes, Line &&line) {
  const int32_t numOut = ZARN_deconvOutChannels(p);
  for (int32_t n = 0; n < sizes.N; n++) {
    for (int32_t c = 0; c < numOut; c++) {
      for (int32_t y = 0; y < sizes.outH; y++) {
        const ptrdiff_t row = ZARN_imageOffset(sizes.outImagePitch, n) + static_cast<ptrdiff_t>(c) * sizes.outChPitch +
                              static_cast<ptrdiff_t>(y + ZARN_BUF_BORDER) * sizes.outLinePitch + ZARN_BUF_BORDER;
        if (!line(c, y, row)) return;
      }
    }
  }
}

// Recomputes the layer and compares it with the output tensor over outW x outH of every channel. Returns 1
// when every compared byte is equal, else 0 after printing the first difference.
int32_t ZARN_deconvCompareRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              sZARN_ConvParams_t *convParams, const uint8_t *inBase, const uint8_t *outBase,
                              int32_t inElemType, uint16_t outElemType, int32_t inW, int32_t inH, uint16_t N,
                              int32_t inLinePitch, int32_t outLinePitch, int32_t inChPitch, int32_t outChPitch);

// The set-up record the comparison and the writer build from their arguments (the layer's own sizes with the
// caller's element types, sizes and pitches).
void ZARN_deconvRefSizes(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, int32_t inElemType, int32_t outElemType,
                         int32_t inW, int32_t inH, int32_t N, int32_t inLinePitch, int32_t outLinePitch,
                         int32_t inChPitch, int32_t outChPitch, zarnDeconvSizes_t *sizes);

#endif
