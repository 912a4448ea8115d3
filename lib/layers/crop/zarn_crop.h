// Crop layer: a window of the output's size cut out of every input channel at a fixed offset, moved by
// auto-increment transfers straight from the input tensor into the output tensor.
#ifndef ZARN_CROP_H
#define ZARN_CROP_H

#include <cstddef>
#include <cstdint>

#include "xfer.h"
#include "zarn_alg.h"
#include "zarn_records.h"

// The crop parameters of a layer record (the start of its parameter union); other words are not read.
typedef struct {
  int32_t numChannels; // the input's channel count
  int32_t reserved0[2];
  int32_t offsetW;     // columns skipped on the left
  int32_t offsetH;     // rows skipped at the top
} sZARN_CropParams_t;

static_assert(sizeof(sZARN_CropParams_t) <= sizeof(uZARN_LayerParams_t), "crop record fits the union");
static_assert(offsetof(sZARN_CropParams_t, numChannels) == 0, "crop numChannels word");
static_assert(offsetof(sZARN_CropParams_t, offsetW) == 12, "crop offsetW word");
static_assert(offsetof(sZARN_CropParams_t, offsetH) == 16, "crop offsetH word");

inline sZARN_CropParams_t *ZARN_cropParams(sZARN_Layer_t *layer) {
  return reinterpret_cast<sZARN_CropParams_t *>(layer->layerParams.words);
}
inline const sZARN_CropParams_t *ZARN_cropParams(const sZARN_Layer_t *layer) {
  return reinterpret_cast<const sZARN_CropParams_t *>(layer->layerParams.words);
}

// Status codes of the crop check (the bench's error table holds their texts).
enum {
  ZARN_CROP_ERR_IN_WIDTH = -1090,
  ZARN_CROP_ERR_IN_HEIGHT = -1091,
  ZARN_CROP_ERR_OUT_WIDTH = -1092,
  ZARN_CROP_ERR_OUT_HEIGHT = -1093,
  ZARN_CROP_ERR_CHANNELS = -1094,
  ZARN_CROP_ERR_OFFSET_W = -1095,
  ZARN_CROP_ERR_OFFSET_H = -1096
};

// Checks crop layer layerIndex of the create parameters, in this order: input W and H at least 1, output W and
// H at least 1, input channels equal to numChannels, offsetW at most the input W, offsetH at most the input H;
// then what keeps every write inside the output and every read inside the input: the input's channels and
// images no more than the output's (-1094) and the window inside the input (-1095 across, -1096 down).
// Returns 0 or the code of the first failing condition; the added conditions print a line naming the layer.
int32_t ZARN_cropCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex);
// The check step of the layer-type table.
int32_t ZARN_cropInitCheck(zarnLayerInitArgs_t *args);

// One inbound transfer of a width x height region from src (line pitch srcPitch) into dst (line pitch
// dstPitch) in blocks of at most 32 x 32, the destination walked block by block in step with the source.
// Returns the configure result.
int32_t ZARN_cropSetupDma(uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, uint16_t srcPitch,
                          uint16_t dstPitch, XFER_AutoIncContext *context);

// Copies the width x height window at (offsetW, offsetH) of one source channel (its first valid element) to
// the destination channel's first valid element, with the context at the start of scratch entry 0. Returns 1,
// or 0 (with a line) when scratch entry 0 cannot hold the context.
int32_t ZARN_cropChannel(uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, uint16_t srcPitch,
                         uint16_t dstPitch, int32_t offsetW, int32_t offsetH,
                         zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// What both programs read of a crop layer for one call.
typedef struct {
  int32_t outW, outH, outC;
  int32_t inC, images;
  int32_t inLinePitch, inChPitch;   // the producer's
  int64_t inImagePitch;             // the producer's: image n of the input starts n image pitches in
  int32_t outLinePitch, outChPitch; // P and Q
  int64_t outImagePitch;            // the output's recorded: image n is written n image pitches in
  int32_t offsetW, offsetH;
  int32_t outSigned;
} zarnCropSizes_t;

// The sizes of a call (both programs); in quantisation style 10 output 0 also takes the input's Q.
void ZARN_cropSizes(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, zarnCropSizes_t *sizes);

// The reference image: images at the output's image pitch, outC x outChPitch bytes each, laid out like the
// output without its border offset, zero where no input channel lands. Null (with a line) when it cannot be allocated; freed with std::free.
uint8_t *ZARN_cropRefImage(const zarnCropSizes_t *sizes, const uint8_t *in);

// The accelerator path: every input channel's window moved as ZARN_cropChannel moves it, through one transfer
// configured for the whole call, and the output channels that no input channel reaches written as zeros.
// Returns 1, or 0 when a channel could not be moved.
int32_t ZARN_cropAccelRun(const zarnCropSizes_t *sizes, uint8_t *in, uint8_t *out,
                          zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// orvel_bench's process: transfers, reference, comparison and verdict. Returns 1 on a match, else 0.
int32_t ZARN_cropProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                         uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                         zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// orvel_bench_ref's process: writes the reference image into the output. Returns 1.
int32_t ZARN_cropProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
