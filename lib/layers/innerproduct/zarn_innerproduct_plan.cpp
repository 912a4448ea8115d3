// Inner-product layer: the rules both paths share (bias factor, scaled biases, coefficient values, chunk
// length) and the block plan of one run.
#include <climits>
#include <cstring>

#include "zarn_arith.h"
#include "zarn_devmem.h"
#include "zarn_innerproduct.h"
#include "zarn_printf.h"
#include "zarn_quant.h"

namespace {

// Local layout of one plan: the output block's lines, the matrix after them, the rows of a plane.
uint32_t matrixPlaneBytes(uint32_t outsPerBlock) { return 16u * (64u * ((outsPerBlock + 15u) / 16u) + 4u); }
uint32_t outputBytes(uint32_t g, uint32_t m) {
  return ZARN_roundUp(g * ZARN_roundUp(m, 8u), 64u) + g * matrixPlaneBytes(m);
}

// Entry 5: statistics and lane offsets (304 bytes), 128 bytes of biases per 16 outputs, then the coefficients
// with room for the 16 positions the last dot product reads past them, in the widest form they take (stored
// elements, or the kernels' elements).
uint32_t coefBytes(uint32_t a, uint32_t m, int32_t quantStyle, uint32_t weightsElemSize) {
  const uint32_t kernelSize = quantStyle == ZARN_quantStyleFixed ? 1u : 2u;
  const uint32_t size = kernelSize > weightsElemSize ? kernelSize : weightsElemSize;
  return 304u + 128u * ((m + 15u) / 16u) + size * (a * m + 16u) + 32u;
}

}  // namespace

int64_t ZARN_innerProductBiasFactor(int32_t quantStyle, int32_t inQ, int32_t weightsQ, int32_t biasQ) {
  if (quantStyle == ZARN_quantStyleDynamic) {
    return static_cast<int64_t>(inQ) * weightsQ / ZARN_divisorOrOne(biasQ);
  }
  return 1;
}

int32_t ZARN_innerProductBiasTerm(int32_t quantStyle, int64_t biasFactor, int32_t inQ, int16_t bias, int32_t *term) {
  int32_t beyond = 0;
  if (quantStyle == ZARN_quantStyleFixed) {
    *term = bias;
  } else {
    const zarnBiasScale_t scale = {biasFactor, inQ, quantStyle == ZARN_quantStyleP2Dynamic ? 1 : 0};
    beyond = ZARN_biasTermScaled(&scale, bias, term);
  }
  if (beyond == 0 && (*term >= ZARN_IP_SUM_LIMIT || *term <= -ZARN_IP_SUM_LIMIT)) {
    beyond = 1;
  }
  if (beyond != 0) {
    *term = 0;
  }
  return beyond;
}

int32_t ZARN_innerProductCheckBiasTerms(int32_t layerIndex, const zarnIpBlockParams_t *bp, const int16_t *biases,
                                        uint32_t numOut) {
  for (uint32_t j = 0; biases != nullptr && j < numOut; j++) {
    int16_t bias;
    std::memcpy(&bias, biases + j, sizeof(bias));
    int32_t term = 0;
    if (ZARN_innerProductBiasTerm(bp->quantStyle, bp->biasFactor, bp->inQ, bias, &term) != 0) {
      if (bp->quantStyle == ZARN_quantStyleP2Dynamic) {
        ZARN_printf("Inner product layer %d: output %u: bias term %d x 2^(%d - 8) reaches 2^30, beyond what the "
                    "32-bit sums hold exactly\n",
                    layerIndex, j, bias, bp->inQ);
      } else {
        ZARN_printf("Inner product layer %d: output %u: bias term (%d x %lld + 128) >> 8 reaches 2^30, beyond what "
                    "the 32-bit sums hold exactly\n",
                    layerIndex, j, bias, static_cast<long long>(bp->biasFactor));
      }
      return 1;
    }
  }
  return 0;
}

const int16_t *ZARN_innerProductBiases(const sZARN_InnerProductParams_t *p, uint32_t numOut) {
  const int16_t *biases = static_cast<const int16_t *>(ZARN_devMemResolve(p->bias));
  return biases != nullptr && ZARN_devMemSize(p->bias) >= static_cast<size_t>(numOut) * sizeof(int16_t) ? biases
                                                                                                          : nullptr;
}

int16_t ZARN_innerProductCoefValue(const uint8_t *weights, size_t idx, uint32_t weightsElemSize, int32_t quantStyle,
                                   int32_t zeroPoint) {
  uint32_t raw;
  if (weightsElemSize == 2) {
    uint16_t half;
    std::memcpy(&half, weights + 2 * idx, sizeof(half));
    raw = half;
  } else {
    raw = weights[idx];
  }
  if (quantStyle == ZARN_quantStyleDynamic) {
    return static_cast<int16_t>(static_cast<uint16_t>(raw - static_cast<uint32_t>(zeroPoint)));
  }
  return static_cast<int16_t>(static_cast<int8_t>(static_cast<uint8_t>(raw)));
}

uint32_t ZARN_innerProductChunkInputs(int32_t quantStyle, uint32_t weightsElemSize, int32_t zeroPoint) {
  // The 8-bit family hands its 16 position sums over separately (each exact); the 16-bit family hands over
  // their total in one int32, so a chunk's sum of products must stay inside it: inputs x 255 x the largest
  // coefficient magnitude.
  if (quantStyle == ZARN_quantStyleFixed) {
    return ZARN_IP_MAX_RUN_INPUTS;
  }
  int64_t largest = 128;
  if (quantStyle == ZARN_quantStyleDynamic) {
    largest = 0;
    if (weightsElemSize == 2) {
      largest = 32768;
    } else {
      for (uint32_t b = 0; b < 256; b++) {
        const int64_t v = static_cast<int16_t>(static_cast<uint16_t>(b - static_cast<uint32_t>(zeroPoint)));
        const int64_t mag = v < 0 ? -v : v;
        largest = mag > largest ? mag : largest;
      }
    }
  }
  if (largest == 0) {
    return ZARN_IP_MAX_RUN_INPUTS;
  }
  int64_t inputs = INT32_MAX / (255 * largest);
  inputs -= inputs % 16;
  if (inputs < 16) inputs = 16;
  return inputs > ZARN_IP_MAX_RUN_INPUTS ? ZARN_IP_MAX_RUN_INPUTS : static_cast<uint32_t>(inputs);
}

uint32_t ZARN_innerProductInputBytes(const zarnIpBlockParams_t *bp) { return bp->vecsPerBlock * bp->inPitch; }

uint32_t ZARN_innerProductOutputBytes(const zarnIpBlockParams_t *bp) {
  return outputBytes(bp->vecsPerBlock, bp->outsPerBlock);
}

uint32_t ZARN_innerProductCoefBytes(const zarnIpBlockParams_t *bp) {
  return coefBytes(bp->numInputs, bp->outsPerBlock, bp->quantStyle, bp->weightsElemSize);
}

int32_t ZARN_innerProductBlockParams(zarnIpBlockParams_t *bp, const sZARN_Layer_t *layer, uint32_t a, uint32_t b,
                                     uint32_t c, int32_t inElemType, int32_t quantStyle, uint32_t weightsElemSize,
                                     uint32_t bufBytes) {
  if (a == 0 || a > ZARN_IP_MAX_RUN_INPUTS) {
    return ZARN_STATUS_BAD_ARGS;
  }
  const sZARN_InnerProductParams_t *p = ZARN_innerProductParams(layer);
  const uint32_t inPitch = ZARN_roundUp(a, 16u);

  // Outputs per block: 16 KB of 16-bit coefficients, capped so that one plane's output line and partial
  // sums fit entry 4 and the biases and coefficients fit entry 5.
  uint32_t m = 8192u / a;
  m = b < m ? b : m;
  while (m > 1 && (outputBytes(1, m) > bufBytes || coefBytes(a, m, quantStyle, weightsElemSize) > bufBytes)) {
    m--;
  }
  // Vectors per block: 16 KB of input, capped by entry 3 (padded lines) and entry 4 (lines and matrices).
  uint32_t g = 16384u / a;
  g = c < g ? c : g;
  if (g > bufBytes / inPitch) g = bufBytes / inPitch;
  const uint32_t perPlane = ZARN_roundUp(m, 8u) + matrixPlaneBytes(m);
  if (g > (bufBytes - 64u) / perPlane) g = (bufBytes - 64u) / perPlane;
  if (g == 0 && c > 0) g = 1;

  bp->inElemType = static_cast<uint32_t>(inElemType);
  bp->numInputs = a;
  bp->numOutputs = b;
  bp->numVectors = c;
  bp->outsPerBlock = m;
  bp->vecsPerBlock = g;
  bp->coefBlocks = m > 0 ? (b + m - 1u) / m : 0;
  bp->vecBlocks = g > 0 ? (c + g - 1u) / g : 0;
  bp->coefsPerBlock = a * m;
  bp->inPitch = inPitch;
  bp->outPitch = ZARN_roundUp(m, 8u);
  bp->quantStyle = quantStyle;
  bp->weightsElemSize = weightsElemSize;
  bp->relu = p->enableRelu == 1 ? 1 : 0;
  if (quantStyle == ZARN_quantStyleFixed) {
    // The check holds the fixed shift to 0..31. The pre-shift grows with the vector blocks; the two always
    // act as their sum.
    const uint16_t d = static_cast<uint16_t>(p->weightsQ + p->inDataQ - p->outDataQ);
    const uint32_t t = bp->vecBlocks;
    const uint16_t cap = t <= 1 ? 0 : (t == 2 ? 1 : (t <= 4 ? 2 : 3));
    const uint16_t r = d < cap ? d : cap;
    bp->preShift = r;
    bp->shift = static_cast<uint16_t>(d - r);
  } else {
    bp->preShift = 0;
  }
  return 0;
}
