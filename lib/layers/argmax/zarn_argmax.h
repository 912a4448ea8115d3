// Arg-max layer (type 18): for every pixel of every plane, the index of the channel holding the largest input
// value (the highest such channel on ties), one unsigned byte per pixel in a single-channel output. The
// accelerator path moves every channel's block of up to 32 x 32 pixels into the local buffer and runs one
// kernel per block; the reference recomputes the indexes in plain loops.
#ifndef ZARN_ARGMAX_H
#define ZARN_ARGMAX_H

#include <cstddef>
#include <cstdint>

#include "xfer.h"
#include "zarn_alg.h"
#include "zarn_records.h"

// Status code of the arg-max check (the bench's error table holds its text).
enum { ZARN_ARGMAX_ERR_CHANNELS = -1070 };

// The most channels one block of the local buffer takes and the kernel walks.
constexpr int32_t ZARN_ARGMAX_MAX_CHANNELS = 15;

typedef struct {
  int32_t numChannels; // channels searched, at most 15
} sZARN_ArgMaxParams_t;

static_assert(sizeof(sZARN_ArgMaxParams_t) <= sizeof(uZARN_LayerParams_t), "arg-max record fits the union");

inline sZARN_ArgMaxParams_t *ZARN_argMaxParams(sZARN_Layer_t *layer) {
  return reinterpret_cast<sZARN_ArgMaxParams_t *>(layer->layerParams.words);
}
inline const sZARN_ArgMaxParams_t *ZARN_argMaxParams(const sZARN_Layer_t *layer) {
  return reinterpret_cast<const sZARN_ArgMaxParams_t *>(layer->layerParams.words);
}

// Per-call configuration, built by the process on its stack.
typedef struct {
  uint8_t *inAddr;      // first valid element of the current plane's channel 0
  uint8_t *outAddr;     // first valid element of the current plane's output
  uint8_t *inBlockBuf;  // scratch entry 3: channel j of a block at j x 1024
  uint8_t *outBlockBuf; // scratch entry 4
  int16_t width;        // input W
  int16_t height;       // input H
  uint16_t blockWidth;  // 32
  uint16_t blockHeight; // 32
  uint16_t inLinePitch; // of the input tensor's own data params
  int32_t inChPitch;
  int32_t outChPitch;
  int64_t inImagePitch;  // the producer's: image n of the input starts n of these in
  int64_t outImagePitch; // the output's recorded: image n's indices are written n of these in
  uint16_t outLinePitch;
  uint16_t numChannels;
} zarnArgMaxBlockCfg_t;

// -1070 when a differs from b or a exceeds 15, else 0.
int32_t ZARN_argMaxCheckParams(int32_t a, int32_t b);

// algInit's check: channel counts above 15 are refused (-1070) before the capped check runs; then the check
// with both counts capped at 15; then the output must hold the input (width, height, planes, one channel:
// -1070 after a line naming the field), and the line pitches must fit the transfers' 16 bits.
int32_t ZARN_argMaxInitCheck(zarnLayerInitArgs_t *args);

// The set-up both programs share: input tensor params, the configuration and the clearing of the output when
// bufReuseMode is 2. Returns 0, or -1 after a message when a buffer is missing or a pitch does not fit.
int32_t ZARN_argMaxSetupCall(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                             uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnScratchMem_t scratch[ZARN_NUM_SCRATCH],
                             zarnArgMaxBlockCfg_t *cfg);

// The index of one pixel: channels upwards from 0, a value at least the best so far (which starts at the
// type's minimum) takes the pixel; 0 with no channel.
inline uint8_t ZARN_argMaxPixel(const uint8_t *pixel, int64_t chPitch, int32_t numChannels, bool isSigned) {
  int32_t best = isSigned ? -128 : 0;
  int32_t index = 0;
  for (int32_t k = 0; k < numChannels; k++) {
    const uint8_t b = pixel[k * chPitch];
    const int32_t v = isSigned ? static_cast<int8_t>(b) : b;
    if (v >= best) {
      index = k;
      best = v;
    }
  }
  return static_cast<uint8_t>(index);
}

// Every plane through the block loop and the kernel (inAddr and outAddr are the buffers' starts). Returns 1,
// or 0 after a message when scratch entry 0 cannot hold the two transfer contexts.
int32_t ZARN_argMaxAccelRun(zarnArgMaxBlockCfg_t *cfg, sZARN_Layer_t *layer, uint8_t *inAddr, uint8_t *outAddr,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

int32_t ZARN_argMaxProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                           uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                           zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// 1 when every output index equals the reference, else 0. inAddr and outAddr are the buffers' starts.
int32_t ZARN_argMaxCompareRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, zarnArgMaxBlockCfg_t *cfg,
                              const uint8_t *inAddr, const uint8_t *outAddr, uint16_t width, uint16_t height,
                              uint16_t planes, int16_t inElemType);

#endif
