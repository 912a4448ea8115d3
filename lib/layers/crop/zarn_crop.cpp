// Crop layer: check, transfers, reference and comparison.
#include "zarn_crop.h"

#include <cstdlib>
#include <cstring>

#include "zarn_blockloop.h"
#include "zarn_planes.h"
#include "zarn_printf.h"
#include "zarn_refcompare.h"

int32_t ZARN_cropCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex) {
  const sZARN_Layer_t *layer = &createParams->network.layers[layerIndex];
  const sZARN_CropParams_t *p = ZARN_cropParams(layer);
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  // Each check returns its own code at the first failure. The offset checks here let an offset
  // equal the input size, and the window checks below also take the output size into account.
  if (in->dim[ZARN_DIM_W] < 1) return ZARN_CROP_ERR_IN_WIDTH;
  if (in->dim[ZARN_DIM_H] < 1) return ZARN_CROP_ERR_IN_HEIGHT;
  if (out->dim[ZARN_DIM_W] < 1) return ZARN_CROP_ERR_OUT_WIDTH;
  if (out->dim[ZARN_DIM_H] < 1) return ZARN_CROP_ERR_OUT_HEIGHT;
  if (in->dim[ZARN_DIM_C] != p->numChannels) return ZARN_CROP_ERR_CHANNELS;
  if (in->dim[ZARN_DIM_W] < p->offsetW) return ZARN_CROP_ERR_OFFSET_W;
  if (in->dim[ZARN_DIM_H] < p->offsetH) return ZARN_CROP_ERR_OFFSET_H;

  // Every write inside the output, every read inside the input.
  if (in->dim[ZARN_DIM_C] > out->dim[ZARN_DIM_C] || in->dim[ZARN_DIM_N] > out->dim[ZARN_DIM_N]) {
    // Reached only when the input has more channels or images than the output. Fewer is accepted:
    // the run fills the output channels that no input channel reaches with zeros.
    ZARN_printf("ZARN algInit: crop layer %d, input of %d images of %d channels does not fit an output of %d images "
                "of %d channels\n",
                layerIndex, in->dim[ZARN_DIM_N], in->dim[ZARN_DIM_C], out->dim[ZARN_DIM_N], out->dim[ZARN_DIM_C]);
    return ZARN_CROP_ERR_CHANNELS;
  }
  // The window covers columns [offsetW, offsetW + outW) and must end inside the input. The 64-bit
  // sum keeps a large offset from wrapping. Example: inW 10, offsetW 3, outW 7 gives 10, which
  // passes; outW 8 gives 11, which fails.
  if (p->offsetW < 0 || static_cast<int64_t>(p->offsetW) + out->dim[ZARN_DIM_W] > in->dim[ZARN_DIM_W]) {
    ZARN_printf("ZARN algInit: crop layer %d, window of width %d at column %d runs past the input width %d\n",
                layerIndex, out->dim[ZARN_DIM_W], p->offsetW, in->dim[ZARN_DIM_W]);
    return ZARN_CROP_ERR_OFFSET_W;
  }
  if (p->offsetH < 0 || static_cast<int64_t>(p->offsetH) + out->dim[ZARN_DIM_H] > in->dim[ZARN_DIM_H]) {
    ZARN_printf("ZARN algInit: crop layer %d, window of height %d at row %d runs past the input height %d\n",
                layerIndex, out->dim[ZARN_DIM_H], p->offsetH, in->dim[ZARN_DIM_H]);
    return ZARN_CROP_ERR_OFFSET_H;
  }
  return 0;
}

int32_t ZARN_cropInitCheck(zarnLayerInitArgs_t *args) {
  return ZARN_cropCheckParams(args->createParams, args->layerIdx);
}

// Forwards its arguments unchanged and returns the region set-up's result.
int32_t ZARN_cropSetupDma(uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, uint16_t srcPitch,
                          uint16_t dstPitch, XFER_AutoIncContext *context) {
  // The local side is the output tensor itself, walked in step with the source.
  return ZARN_inboundRegionSetup(context, src, dst, width, height, srcPitch, dstPitch);
}

// The window starts offsetH lines and offsetW columns into the channel. Example: offsetH 2,
// offsetW 3, srcPitch 64 gives a start 131 bytes past src.
int32_t ZARN_cropChannel(uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, uint16_t srcPitch,
                         uint16_t dstPitch, int32_t offsetW, int32_t offsetH,
                         zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  uint8_t *window = src + static_cast<ptrdiff_t>(offsetH) * srcPitch + offsetW;
  return ZARN_inboundRegionMove("crop", window, dst, width, height, srcPitch, dstPitch, scratch);
}

// Must run before the reference and the accelerated copy, since both read these sizes. In style 10
// it also writes the output record's Q. The memset leaves every field it does not assign at zero.
void ZARN_cropSizes(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, zarnCropSizes_t *sizes) {
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  // The input's pitches are its producer's; a tensor without a producer keeps its own record.
  const sZARN_Network_t *net = &algObj->createParams->network;
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
  if (producer == nullptr) {
    producer = in;
  }
  // A style-10 Q counts fraction bits, which a copy keeps: the output takes the input's Q.
  if (algObj->createParams->network.quantStyle == ZARN_quantStyleP2Dynamic) {
    layer->outData[0].dataQ = producer->dataQ;
  }
  const sZARN_CropParams_t *p = ZARN_cropParams(layer);
  std::memset(sizes, 0, sizeof(*sizes));
  sizes->outW = out->dim[ZARN_DIM_W];
  sizes->outH = out->dim[ZARN_DIM_H];
  sizes->outC = out->dim[ZARN_DIM_C];
  sizes->inC = in->dim[ZARN_DIM_C];
  sizes->images = in->dim[ZARN_DIM_N];
  sizes->inLinePitch = producer->pitch[ZARN_PITCH_LINE];
  sizes->inChPitch = producer->pitch[ZARN_PITCH_CHANNEL];
  sizes->inImagePitch = ZARN_inputImagePitch(net, in);
  sizes->outLinePitch = out->pitch[ZARN_PITCH_LINE];
  sizes->outChPitch = out->pitch[ZARN_PITCH_CHANNEL];
  sizes->outImagePitch = ZARN_outputImagePitch(out);
  sizes->offsetW = p->offsetW;
  sizes->offsetH = p->offsetH;
  sizes->outSigned = ZARN_isSignedElem(out->elemType) ? 1 : 0;
}

// Builds the expected output in a calloc'd buffer shaped like the output tensor (image and channel
// pitches), starting at plane origins with no border offset. Channels from inC to outC stay zero
// from calloc. Asking for at least 1 byte keeps zero images from requesting an empty block. The
// caller frees the result; nullptr means no memory.
uint8_t *ZARN_cropRefImage(const zarnCropSizes_t *s, const uint8_t *in) {
  const size_t bytes = s->images > 0 ? static_cast<size_t>(ZARN_imageOffset(s->outImagePitch, s->images - 1)) +
                                           static_cast<size_t>(s->outC) * static_cast<size_t>(s->outChPitch)
                                     : 0;
  uint8_t *image = static_cast<uint8_t *>(std::calloc(bytes > 0 ? bytes : 1, 1));
  if (image == nullptr) {
    ZARN_printf("ZARN crop: no memory for a reference image of %zu bytes\n", bytes);
    return nullptr;
  }
  for (int32_t n = 0; n < s->images; n++) {
    for (int32_t c = 0; c < s->inC; c++) {
      // The input's first valid element lies ZARN_BUF_BORDER lines and columns into each plane.
      // The crop offset is added on top of that, and each line copies outW bytes.
      const uint8_t *src = in + ZARN_imageOffset(s->inImagePitch, n) + static_cast<ptrdiff_t>(c) * s->inChPitch +
                           static_cast<ptrdiff_t>(ZARN_BUF_BORDER + s->offsetH) * s->inLinePitch + ZARN_BUF_BORDER +
                           s->offsetW;
      uint8_t *dst = image + ZARN_imageOffset(s->outImagePitch, n) + static_cast<ptrdiff_t>(c) * s->outChPitch;
      for (int32_t y = 0; y < s->outH; y++) {
        std::memcpy(dst + static_cast<ptrdiff_t>(y) * s->outLinePitch, src + static_cast<ptrdiff_t>(y) * s->inLinePitch,
                    static_cast<size_t>(s->outW));
      }
    }
  }
  return image;
}

// moved starts at 1 and is ANDed with every channel's move result, so a single failed move makes
// the whole run return 0.
int32_t ZARN_cropAccelRun(const zarnCropSizes_t *sizes, uint8_t *in, uint8_t *out,
                          zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  const zarnCropSizes_t &s = *sizes;
  int32_t moved = 1;
  const ptrdiff_t inOrigin = ZARN_firstValidOffset(s.inLinePitch);
  const ptrdiff_t outOrigin = ZARN_firstValidOffset(s.outLinePitch);
  // This offset is measured in input lines and is the same for every channel and image. That is
  // why one mover configuration serves all of them.
  const ptrdiff_t window = static_cast<ptrdiff_t>(s.offsetH) * s.inLinePitch + s.offsetW;
  // Every channel's window has one geometry: the transfer is configured at the first and re-pointed for the rest.
  zarnRegionMover_t mover;
  // The mover is started once before all images and finished once after them. Each run call only
  // re-points it at a new source and destination.
  ZARN_regionMoverStart(&mover);
  for (int32_t n = 0; n < s.images; n++) {
    for (int32_t c = 0; c < s.inC; c++) {
      uint8_t *src = in + ZARN_imageOffset(s.inImagePitch, n) + static_cast<ptrdiff_t>(c) * s.inChPitch + inOrigin;
      uint8_t *dst = out + ZARN_imageOffset(s.outImagePitch, n) + static_cast<ptrdiff_t>(c) * s.outChPitch + outOrigin;
      moved &= ZARN_regionMoverRun(&mover, "crop", src + window, dst, static_cast<uint16_t>(s.outW),
                                   static_cast<uint16_t>(s.outH), static_cast<uint16_t>(s.inLinePitch),
                                   static_cast<uint16_t>(s.outLinePitch), scratch);
    }
    // Output channels that no input channel reaches hold zeros, as in the reference.
    if (s.inC < s.outC) {
      // Zeros channels inC to outC - 1 of image n, starting from their first valid element.
      ZARN_zeroPlanes(out + ZARN_imageOffset(s.outImagePitch, n) + static_cast<ptrdiff_t>(s.inC) * s.outChPitch +
                          outOrigin,
                      s.outChPitch,
                      s.outLinePitch, s.outC - s.inC, s.outH, s.outW);
    }
  }
  ZARN_regionMoverFinish(&mover);
  return moved;
}

// Steps in order: build the sizes, validate the buffers and pitches, optionally clear the output,
// run the transfers, build the reference, then compare each image. Returns 1 on PASSED and 0 on
// FAILED.
int32_t ZARN_cropProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                         uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                         zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnCropSizes_t s;
  ZARN_cropSizes(algObj, layer, &s);
  uint8_t *in = inPtrs[0];
  uint8_t *out = outPtrs[0];
  // The pitches are later narrowed to uint16_t for the transfer, so any pitch the transfer cannot
  // take is refused here before any copy.
  if (in == nullptr || out == nullptr || !ZARN_fitsTransferPitch(s.inLinePitch) ||
      !ZARN_fitsTransferPitch(s.outLinePitch)) {
    ZARN_printf("Crop layer %d: missing buffer, or line pitches %d and %d outside 1 to 65535\n",
                layerCtx->layerIndex, s.inLinePitch, s.outLinePitch);
    ZARN_printf("ZARN_CropLayer, FAILED!!!!!! ");
    return 0;
  }
  // The clear spans outC channel pitches from the start of the output buffer.
  if (algObj->createParams->bufReuseMode == 2) {
    std::memset(out, 0, static_cast<size_t>(s.outC) * static_cast<size_t>(s.outChPitch));
  }

  const int32_t moved = ZARN_cropAccelRun(&s, in, out, scratch);
  const ptrdiff_t outOrigin = ZARN_firstValidOffset(s.outLinePitch);
  // result stays 0 when the reference cannot be allocated, so a missing reference counts as a
  // failure.
  int32_t result = 0;
  uint8_t *image = ZARN_cropRefImage(&s, in);
  if (image != nullptr) {
    // Seeding with moved makes a failed transfer fail the layer even when the bytes compare equal.
    result = moved;
    for (int32_t n = 0; n < s.images; n++) {
      const ptrdiff_t plane = ZARN_imageOffset(s.outImagePitch, n);
      // The reference plane begins at its image offset, while the output plane begins after
      // outOrigin. Channel numbers in reports run across images as n x outC + c.
      result &= ZARN_compareWithRef(image + plane, s.outChPitch, s.outLinePitch, out + plane + outOrigin,
                                    s.outChPitch, s.outLinePitch, s.outC, s.outH, s.outW, n * s.outC, s.outSigned);
    }
    std::free(image);
  }
  if (result == 0) {
    ZARN_printf("ZARN_CropLayer, FAILED!!!!!! ");
    return 0;
  }
  ZARN_printf("ZARN_CropLayer, PASSED ");
  return 1;
}
