// Flatten layer: every input channel's valid W x H bytes, row after row and channel after channel, packed into
// one run per image at the output's first valid element (the executive then gives the output the input's Q).
#ifndef ZARN_FLATTEN_H
#define ZARN_FLATTEN_H

#include <cstddef>
#include <cstdint>

#include "xfer.h"
#include "zarn_alg.h"
#include "zarn_records.h"

// Status codes of the flatten check (the bench's error table holds their texts).
enum {
  ZARN_FLATTEN_ERR_IN_WIDTH = -1100,
  ZARN_FLATTEN_ERR_IN_HEIGHT = -1101,
  ZARN_FLATTEN_ERR_OUT_WIDTH = -1102,
  ZARN_FLATTEN_ERR_OUT_HEIGHT = -1103
};

// Checks flatten layer layerIndex of the create parameters, in this order: input W from 1 to 65535 (-1100,
// printing a line above 65535), input H from 1 to 65535 (-1101, likewise), output W and H at least 1; then
// what keeps every write inside the output: an output image of at least C x H x W bytes of the input and at
// least the input's images (-1102), and output channels and images that do not overlap in the output's
// pitches (-1103). Returns 0 or the code of the first failing condition; the added conditions print a line
// naming the layer.
int32_t ZARN_flattenCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex);
// The check step of the layer-type table.
int32_t ZARN_flattenInitCheck(zarnLayerInitArgs_t *args);

// What both programs read of a flatten layer for one call.
typedef struct {
  int32_t images;
  int32_t inW, inH, inC;
  int32_t inLinePitch, inChPitch;   // the producer's
  int64_t inImagePitch;             // the producer's: image n of the input starts n image pitches in
  int32_t outW, outH, outC;
  int32_t outLinePitch, outChPitch; // P and Q
  int64_t outImagePitch;            // the output's recorded: image n is written n image pitches in
  int64_t inElems;                  // C x H x W of an input image
  int64_t outElems;                 // C x H x W of an output image (T)
  int32_t outSigned;
} zarnFlattenSizes_t;

void ZARN_flattenSizes(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, zarnFlattenSizes_t *sizes);

// The reference image: images x T bytes, each image the input's valid elements packed channel by channel, line
// by line, followed by zeros up to T. Null (with a line) when it cannot be allocated; freed with std::free.
uint8_t *ZARN_flattenRefImage(const zarnFlattenSizes_t *sizes, const uint8_t *in);

// One inbound transfer of a width x height channel from src (line pitch srcPitch) into dst packed densely
// (local line pitch width), in blocks of at most 32 x 32. Returns the configure result.
int32_t ZARN_flattenSetupDma(uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, uint16_t srcPitch,
                             XFER_AutoIncContext *context);
// Packs one channel densely through that transfer, the context at the start of scratch entry 0. Returns 1, or 0
// (with a line) when scratch entry 0 cannot hold the context.
int32_t ZARN_flattenChannel(uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, uint16_t srcPitch,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// orvel_bench's process: the copy, reference, comparison and verdict. Returns 1 on a match, else 0.
int32_t ZARN_flattenProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// orvel_bench_ref's process: writes the reference image into the output. Returns 1.
int32_t ZARN_flattenProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                               uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
