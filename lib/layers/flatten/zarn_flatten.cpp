// Flatten layer: check, copy, reference and comparison.
#include "zarn_flatten.h"

#include <cstdlib>
#include <cstring>

#include "zarn_blockloop.h"
#include "zarn_planes.h"
#include "zarn_printf.h"
#include "zarn_refcompare.h"

namespace {

// The largest input width or height accepted, matching the 16-bit extents that the copies take.
constexpr int32_t kMaxExtent = 65535;

// The output image's geometry as a run (every image of the output has its own).
zarnRunLayout_t runLayout(const zarnFlattenSizes_t &s) {
  // Width, height, line pitch and channel pitch of the output, which ZARN_forEachRunPiece uses to
  // map run elements to byte offsets.
  return zarnRunLayout_t{s.outW, s.outH, s.outLinePitch, s.outChPitch};
}

// The output's image is one packed run: each channel's lines follow one another, and so do the channels.
bool isPackedRun(const zarnFlattenSizes_t &s) {
  // A 4 x 10 output with line pitch 10 and channel pitch 40 is packed; a single line or a single
  // channel needs no check of that pitch.
  const bool linesPacked = s.outH == 1 || s.outLinePitch == s.outW;
  const bool channelsPacked = s.outC == 1 || static_cast<int64_t>(s.outChPitch) == static_cast<int64_t>(s.outH) * s.outW;
  return linesPacked && channelsPacked;
}

// Writes `count` bytes of the run from element e on (src null: zeros) into the output image at imageBase.
void writeRun(const zarnFlattenSizes_t &s, uint8_t *imageBase, int64_t e, const uint8_t *src, int64_t count) {
  // Each piece gives an offset from imageBase and a count. src is captured by reference and
  // advanced as it is copied, so consecutive pieces take consecutive source bytes.
  ZARN_forEachRunPiece(runLayout(s), e, count, [&](const zarnRunPiece_t &p) {
    uint8_t *dst = imageBase + p.offset;
    if (src == nullptr) {
      std::memset(dst, 0, static_cast<size_t>(p.count));
      return;
    }
    // The copy's row holds at most 65,535 bytes.
    for (int64_t done = 0; done < p.count; done += 0xFFFF) {
      // A 140,000-byte piece is copied as 65,535, 65,535 and 8,930 bytes.
      const int64_t len = p.count - done < 0xFFFF ? p.count - done : 0xFFFF;
      XFER_memcpy2D(dst + done, src, static_cast<uint16_t>(len), 1, 0, 0);
      src += len;
    }
  });
}

// One input channel's W x H bytes to the run from element e on.
void copyChannel(const zarnFlattenSizes_t &s, uint8_t *imageBase, int64_t e, const uint8_t *src) {
  // With a packed output the channel's lines land back to back from imageBase + e. One 2D copy
  // with destination pitch inW does the whole channel when both pitches fit the copy's signed
  // 16-bit steps.
  if (isPackedRun(s)) {
    uint8_t *dst = imageBase + e;
    if (s.inLinePitch <= 32767 && s.inW <= 32767) {
      XFER_memcpy2D(dst, src, static_cast<uint16_t>(s.inW), static_cast<uint16_t>(s.inH),
                    static_cast<int16_t>(s.inW), static_cast<int16_t>(s.inLinePitch));
    } else {
      // The copy's row steps hold 16 signed bits: one row at a time.
      for (int32_t y = 0; y < s.inH; y++) {
        XFER_memcpy2D(dst + static_cast<ptrdiff_t>(y) * s.inW, src + static_cast<ptrdiff_t>(y) * s.inLinePitch,
                      static_cast<uint16_t>(s.inW), 1, 0, 0);
      }
    }
    return;
  }
  // Otherwise line y of the channel is element e + y x inW of the run and is placed piece by piece
  // through writeRun, which may split it across output lines or channels.
  for (int32_t y = 0; y < s.inH; y++) {
    writeRun(s, imageBase, e + static_cast<int64_t>(y) * s.inW, src + static_cast<ptrdiff_t>(y) * s.inLinePitch,
             s.inW);
  }
}

}  // namespace

// The checks run in a fixed order and the first failure's code is returned. Widths or heights
// under 1 return without a message, and the output codes are reused for the size and overlap
// failures.
int32_t ZARN_flattenCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex) {
  const sZARN_Layer_t *layer = &createParams->network.layers[layerIndex];
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t inW = in->dim[ZARN_DIM_W];
  const int32_t inH = in->dim[ZARN_DIM_H];
  if (inW < 1) return ZARN_FLATTEN_ERR_IN_WIDTH;
  if (inW > kMaxExtent) {
    ZARN_printf("Input Width of flatten layer should be less than 65535.\n");
    return ZARN_FLATTEN_ERR_IN_WIDTH;
  }
  if (inH > kMaxExtent) {
    ZARN_printf("Input height of flatten layer should be less than 65535.\n");
    return ZARN_FLATTEN_ERR_IN_HEIGHT;
  }
  if (inH < 1) return ZARN_FLATTEN_ERR_IN_HEIGHT;
  if (out->dim[ZARN_DIM_W] < 1) return ZARN_FLATTEN_ERR_OUT_WIDTH;
  if (out->dim[ZARN_DIM_H] < 1) return ZARN_FLATTEN_ERR_OUT_HEIGHT;

  // Every write inside the output.
  const int64_t inElems = static_cast<int64_t>(in->dim[ZARN_DIM_C]) * inH * inW;
  const int64_t outElems = static_cast<int64_t>(out->dim[ZARN_DIM_C]) * out->dim[ZARN_DIM_H] * out->dim[ZARN_DIM_W];
  // Each output image must hold every input element, and there must be at least as many output
  // images, so the copy and the zero tail stay inside the output.
  if (outElems < inElems || out->dim[ZARN_DIM_N] < in->dim[ZARN_DIM_N]) {
    ZARN_printf("ZARN algInit: flatten layer %d, an output of %d images of %lld bytes cannot hold %d images of %lld "
                "bytes\n",
                layerIndex, out->dim[ZARN_DIM_N], static_cast<long long>(outElems), in->dim[ZARN_DIM_N],
                static_cast<long long>(inElems));
    return ZARN_FLATTEN_ERR_OUT_WIDTH;
  }
  const int64_t chPitch = out->pitch[ZARN_PITCH_CHANNEL];
  const int64_t linePitch = out->pitch[ZARN_PITCH_LINE];
  // span is the bytes from a channel's first element to just past its last. An output of 4 lines
  // of 10 with line pitch 12 spans 46, so with more than one plane the channel pitch must be at
  // least 46.
  const int64_t span = (static_cast<int64_t>(out->dim[ZARN_DIM_H]) - 1) * linePitch + out->dim[ZARN_DIM_W];
  const bool manyChannels = static_cast<int64_t>(out->dim[ZARN_DIM_C]) * out->dim[ZARN_DIM_N] > 1;
  if ((out->dim[ZARN_DIM_H] > 1 && linePitch < out->dim[ZARN_DIM_W]) || (manyChannels && chPitch < span)) {
    ZARN_printf("ZARN algInit: flatten layer %d, output of %d x %d with line pitch %lld and channel pitch %lld: its "
                "lines or channels overlap\n",
                layerIndex, out->dim[ZARN_DIM_H], out->dim[ZARN_DIM_W], static_cast<long long>(linePitch),
                static_cast<long long>(chPitch));
    return ZARN_FLATTEN_ERR_OUT_HEIGHT;
  }
  return 0;
}

int32_t ZARN_flattenInitCheck(zarnLayerInitArgs_t *args) {
  return ZARN_flattenCheckParams(args->createParams, args->layerIdx);
}

// The input's pitches are taken from its producer's record, since the data sit in the producer's
// buffer; the output's come from its own record. Clearing first zeroes any field not set here.
void ZARN_flattenSizes(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, zarnFlattenSizes_t *sizes) {
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const sZARN_Network_t *net = &algObj->createParams->network;
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
  if (producer == nullptr) {
    producer = in;
  }
  std::memset(sizes, 0, sizeof(*sizes));
  sizes->images = in->dim[ZARN_DIM_N];
  sizes->inW = in->dim[ZARN_DIM_W];
  sizes->inH = in->dim[ZARN_DIM_H];
  sizes->inC = in->dim[ZARN_DIM_C];
  sizes->inLinePitch = producer->pitch[ZARN_PITCH_LINE];
  sizes->inChPitch = producer->pitch[ZARN_PITCH_CHANNEL];
  sizes->inImagePitch = ZARN_inputImagePitch(net, in);
  sizes->outW = out->dim[ZARN_DIM_W];
  sizes->outH = out->dim[ZARN_DIM_H];
  sizes->outC = out->dim[ZARN_DIM_C];
  sizes->outLinePitch = out->pitch[ZARN_PITCH_LINE];
  sizes->outChPitch = out->pitch[ZARN_PITCH_CHANNEL];
  sizes->outImagePitch = ZARN_outputImagePitch(out);
  sizes->inElems = static_cast<int64_t>(sizes->inC) * sizes->inH * sizes->inW;
  sizes->outElems = static_cast<int64_t>(sizes->outC) * sizes->outH * sizes->outW;
  sizes->outSigned = ZARN_isSignedElem(out->elemType) ? 1 : 0;
}

// The expected output: packed images of outElems bytes each, with input elements in channel, line,
// column order. calloc leaves the tail beyond the input's elements at zero. At least one byte is
// requested, so a null return means only failure; the caller frees the image.
uint8_t *ZARN_flattenRefImage(const zarnFlattenSizes_t *s, const uint8_t *in) {
  const size_t bytes = static_cast<size_t>(s->images > 0 ? s->images : 0) * static_cast<size_t>(s->outElems);
  uint8_t *image = static_cast<uint8_t *>(std::calloc(bytes > 0 ? bytes : 1, 1));
  if (image == nullptr) {
    ZARN_printf("ZARN flatten: no memory for a reference image of %zu bytes\n", bytes);
    return nullptr;
  }
  const ptrdiff_t origin = ZARN_firstValidOffset(s->inLinePitch);
  for (int32_t n = 0; n < s->images; n++) {
    uint8_t *dst = image + static_cast<ptrdiff_t>(n) * s->outElems;
    for (int32_t c = 0; c < s->inC; c++) {
      const uint8_t *src = in + ZARN_imageOffset(s->inImagePitch, n) + static_cast<ptrdiff_t>(c) * s->inChPitch + origin;
      for (int32_t y = 0; y < s->inH; y++) {
        std::memcpy(dst, src + static_cast<ptrdiff_t>(y) * s->inLinePitch, static_cast<size_t>(s->inW));
        dst += s->inW;
      }
    }
  }
  return image;
}

int32_t ZARN_flattenSetupDma(uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, uint16_t srcPitch,
                             XFER_AutoIncContext *context) {
  // Packed: the local line pitch is the width.
  return ZARN_inboundRegionSetup(context, src, dst, width, height, srcPitch, width);
}

// The inbound move used for a flatten channel, with the same packed destination as
// ZARN_flattenSetupDma.
int32_t ZARN_flattenChannel(uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height, uint16_t srcPitch,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  return ZARN_inboundRegionMove("flatten", src, dst, width, height, srcPitch, width, scratch);
}

// Copies every image, then rebuilds the expected output from the same input and compares. It
// returns 1 only when the reference could be built and every image matches; scratch is not used.
int32_t ZARN_flattenProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)scratch;
  zarnFlattenSizes_t s;
  ZARN_flattenSizes(algObj, layer, &s);
  const uint8_t *in = inPtrs[0];
  uint8_t *out = outPtrs[0];
  // With either buffer missing, nothing is written or compared.
  if (in == nullptr || out == nullptr) {
    ZARN_printf("Flatten layer %d: input or output buffer missing!\n", layerCtx->layerIndex);
    ZARN_printf("ZARN_FlattenLayer, FAILED!!!!!! ");
    return 0;
  }
  const ptrdiff_t inOrigin = ZARN_firstValidOffset(s.inLinePitch);
  const ptrdiff_t outOrigin = ZARN_firstValidOffset(s.outLinePitch);
  for (int32_t n = 0; n < s.images; n++) {
    uint8_t *imageBase = out + outOrigin + ZARN_imageOffset(s.outImagePitch, n);
    // e counts the output elements written so far in this image; each channel advances it by inH x
    // inW.
    int64_t e = 0;
    for (int32_t c = 0; c < s.inC; c++) {
      copyChannel(s, imageBase, e,
                  in + ZARN_imageOffset(s.inImagePitch, n) + static_cast<ptrdiff_t>(c) * s.inChPitch + inOrigin);
      e += static_cast<int64_t>(s.inH) * s.inW;
    }
    // An output image larger than the input's elements ends in zeros, as in the reference.
    writeRun(s, imageBase, e, nullptr, s.outElems - e);
  }

  int32_t result = 0;
  // A failed allocation leaves result at 0, so the layer reports failure even though the copy was
  // done.
  uint8_t *image = ZARN_flattenRefImage(&s, in);
  if (image != nullptr) {
    result = 1;
    // result is combined with &=, so every image is compared and reported even after a mismatch.
    for (int32_t n = 0; n < s.images; n++) {
      result &= ZARN_compareWithRef(image + static_cast<ptrdiff_t>(n) * s.outElems,
                                    static_cast<ptrdiff_t>(s.outH) * s.outW, s.outW,
                                    out + outOrigin + ZARN_imageOffset(s.outImagePitch, n),
                                    s.outChPitch, s.outLinePitch, s.outC, s.outH, s.outW, n * s.outC, s.outSigned);
    }
    std::free(image);
  }
  if (result == 0) {
    ZARN_printf("ZARN_FlattenLayer, FAILED!!!!!! ");
    return 0;
  }
  ZARN_printf("ZARN_FlattenLayer, PASSED ");
  return 1;
}
