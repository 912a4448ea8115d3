// Deconvolution layer: the per-call set-up shared by the accelerator path and the reference build, the
// coefficient and bias rules both paths compute with, and the four output phases of a kernel.
#ifndef ZARN_DECONV_SETUP_H
#define ZARN_DECONV_SETUP_H

#include <cstdint>

#include "zarn_alg.h"
#include "zarn_quant.h"
#include "zarn_records.h"

// What a call of the layer works with.
typedef struct {
  int32_t inW, inH, N;
  int32_t outW, outH;                // what the layer writes per channel
  int32_t inLinePitch, inChPitch;    // the producer's pitches
  int32_t outLinePitch, outChPitch;
  int64_t inImagePitch;              // the producer's: image n of the input starts n of these in
  int64_t outImagePitch;             // the output's recorded: image n is written n of these in
  int32_t inElemType, outElemType;   // 1 signed, anything else unsigned
  int32_t quantStyle;
  int32_t inQ;
  zarnBiasScale_t biasScale;         // dynamic styles: how a bias becomes its start value
  int32_t zeroPoint;                 // subtracted from every stored coefficient (style 1)
  int32_t coefElemSize;              // 1 or 2 bytes a stored coefficient
  int32_t outMultiplier, outShift;   // dynamic styles: the output scale of the range held on entry
  int32_t fixedShift;                // style 0: weightsQ + inDataQ - outDataQ
  int32_t entryMin, entryMax;        // the output's stored range on entry to the call
} zarnDeconvSizes_t;

// Output size of a transposed convolution: (in - 1) x stride - 2 pad + (kernel - 1) x dilation + 1, in 64 bits.
int64_t ZARN_deconvOutSize(int32_t inSize, int32_t stride, int32_t pad, int32_t kernel, int32_t dilation);

// Reads the layer's sizes and sets the quantisation up (in the dynamic styles inDataQ := the input's Q).
void ZARN_deconvReadSizes(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, zarnDeconvSizes_t *sizes);

// ZARN_deconvReadSizes, then clears numOutChannels channel pitches of the first output when bufReuseMode is 2.
void ZARN_deconvSetupCall(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                          zarnDeconvSizes_t *sizes);

// Stored coefficient idx as both paths compute with it: style 1 the unsigned element (1 or 2 bytes) minus the
// zero point in 16 bits, other styles the element's low byte as signed 8-bit.
int16_t ZARN_deconvCoeff(const uint8_t *weights, uint32_t idx, int32_t elemSize, int32_t quantStyle,
                         int32_t zeroPoint);

// Bias start value of the dynamic styles: the exact term of the scale (0 for a term beyond 32 bits, which
// ZARN_deconvBiasTermsFit refuses first).
int32_t ZARN_deconvBiasValue(int16_t bias, const zarnBiasScale_t *scale);

// Whether every bias term of the call fits the 32-bit sums (the Q it depends on arrives at run time); prints
// the line naming the layer, the channel and the term otherwise, after which the layer is FAILED. Returns 1
// when all fit.
int32_t ZARN_deconvBiasTermsFit(const sZARN_Layer_t *layer, const zarnDeconvSizes_t *sizes, int32_t layerIndex);

// The four output phases of a kernel (p = 2 x row parity + column parity). Phase p correlates the input
// block, from inOff[p], with tapsH[p] rows of tapsW[p] coefficients: entry (r, c) is the kernel's tap
// (firstRow[p] - 2r, firstCol[p] - 2c), so the kernel is flipped and every second tap taken. A block reads
// reachW columns and reachH rows of its input block (line pitch blockPitch = 2 padW + 17).
typedef struct {
  int32_t tapsW[4], tapsH[4];
  int32_t firstRow[4], firstCol[4];
  int32_t inOff[4];
  int32_t tableOff[4];   // offset of the phase's coefficients in the phase table (int16 entries)
  int32_t tableLen;      // entries of the whole table
  int32_t blockPitch, blockRows;
  int32_t reachW, reachH;
} zarnDeconvPhases_t;

void ZARN_deconvPhases(int32_t kernelW, int32_t kernelH, int32_t padW, int32_t padH, zarnDeconvPhases_t *phases);

// Appends the phases' coefficients of one channel's kernel (kernelW x kernelH stored coefficients from
// `weights`, element index `first`) to the table.
void ZARN_deconvFillPhaseTable(const zarnDeconvPhases_t *phases, const uint8_t *weights, uint32_t first,
                               int32_t kernelW, int32_t elemSize, int32_t quantStyle, int32_t zeroPoint,
                               int16_t *table);

#endif
