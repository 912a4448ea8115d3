// Concatenation layer: check, scale factors, requantising copies, reference and comparison.
#include "zarn_concat.h"

#include <cstdlib>
#include <cstring>

#include "xfer.h"
#include "zarn_blockloop.h"
#include "zarn_planes.h"
#include "zema_concat_kernels.h"
#include "zarn_printf.h"
#include "zarn_quant.h"
#include "zarn_refcompare.h"

namespace {

// Side of the square blocks the copy kernels work on; each staging buffer in scratch entries 3 and
// 4 must hold kBlockBytes, 32 x 32 = 1024 bytes.
constexpr int32_t kBlock = 32;
constexpr int32_t kBlockBytes = kBlock * kBlock;

// Prints the layer index, the problem and its two numbers a and b in that order, then returns the
// status that makes the check fail.
int32_t refuse(int32_t layerIndex, const char *problem, int32_t a, int32_t b) {
  ZARN_printf("ZARN algInit: concatenation layer %d: %s (%d, %d)\n", layerIndex, problem, a, b);
  return ZARN_STATUS_UNSUPPORTED;
}

// Narrows a 64-bit sum to int32 by saturating at either end, so an oversized channel or element
// total is still printed or stored as a bounded value.
int32_t clampInt32(int64_t v) { return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v)); }

using CopyKernel = void (*)(zema::VPTR, zema::VPTR, zema::KARG_U16, zema::KARG_U16, zema::KARG_U16, zema::KARG_U16,
                            zema::KARG_U16, zema::KARG_U16);

// Picks one of four requantising kernels by the two signedness flags: for example outSigned 1 and
// inSigned 0 selects zema_concat_requant_u8_s8, and both 0 selects zema_concat_requant_u8_u8.
CopyKernel selectKernel(int32_t outSigned, int32_t inSigned) {
  if (outSigned != 0) {
    return inSigned != 0 ? zema_concat_requant_s8_s8 : zema_concat_requant_u8_s8;
  }
  return inSigned != 0 ? zema_concat_requant_s8_u8 : zema_concat_requant_u8_u8;
}

}  // namespace

// Reads layerParams word 0 as the axis, where 0 means channel concatenation; checks the
// quantisation style first, then image counts, then the per-axis shape rules.
int32_t ZARN_concatCheckParams(const sZARN_CreateParams_t *createParams, int32_t layerIndex) {
  const sZARN_Network_t *net = &createParams->network;
  const sZARN_Layer_t *layer = &net->layers[layerIndex];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const sZARN_DataParams_t *in0 = &layer->inData[0];
  const int32_t axis = layer->layerParams.words[0];
  if (net->quantStyle != ZARN_quantStyleDynamic && net->quantStyle != ZARN_quantStyleP2Dynamic) {
    ZARN_printf("ZARN algInit: concatenation layer %d: concatenation needs quantisation style 1 or 10 (the network's "
                "is %d)\n",
                layerIndex, net->quantStyle);
    return ZARN_STATUS_UNSUPPORTED;
  }
  // numInBufs is clamped to 0..ZARN_MAX_IN_BUFS so a negative or oversized count never indexes
  // past inData; with no inputs, only the style check and the size sums, both 0, apply.
  const int32_t numIn = layer->numInBufs < 0 ? 0 : (layer->numInBufs > ZARN_MAX_IN_BUFS ? ZARN_MAX_IN_BUFS : layer->numInBufs);
  if (numIn > 0 && in0->dim[ZARN_DIM_N] > out->dim[ZARN_DIM_N]) {
    return refuse(layerIndex, "input 0 has more images than the output (input, output)", in0->dim[ZARN_DIM_N],
                  out->dim[ZARN_DIM_N]);
  }
  int64_t channels = 0;
  int64_t elems = 0;
  for (int32_t i = 0; i < numIn; i++) {
    const sZARN_DataParams_t *in = &layer->inData[i];
    if (in->dim[ZARN_DIM_N] != in0->dim[ZARN_DIM_N]) {
      return refuse(layerIndex, "an input's image count differs from input 0's (input, images)", i, in->dim[ZARN_DIM_N]);
    }
    // Width and height must match input 0 only for channel concatenation; flat concatenation
    // accepts inputs of any H and W.
    if (axis == 0 && in->dim[ZARN_DIM_W] != in0->dim[ZARN_DIM_W]) {
      return refuse(layerIndex, "an input's width differs from input 0's (input, width)", i, in->dim[ZARN_DIM_W]);
    }
    if (axis == 0 && in->dim[ZARN_DIM_H] != in0->dim[ZARN_DIM_H]) {
      return refuse(layerIndex, "an input's height differs from input 0's (input, height)", i, in->dim[ZARN_DIM_H]);
    }
    channels += in->dim[ZARN_DIM_C];
    // The product is formed in 64 bits so that three int32 dimensions cannot overflow before being
    // compared with the output image size.
    elems += static_cast<int64_t>(in->dim[ZARN_DIM_C]) * in->dim[ZARN_DIM_H] * in->dim[ZARN_DIM_W];
  }
  if (axis == 0) {
    if (numIn > 0 && (in0->dim[ZARN_DIM_W] != out->dim[ZARN_DIM_W] || in0->dim[ZARN_DIM_H] != out->dim[ZARN_DIM_H])) {
      return refuse(layerIndex, "input 0's width and height differ from the output's (output width, height)",
                    out->dim[ZARN_DIM_W], out->dim[ZARN_DIM_H]);
    }
    // Fewer channels than the output is allowed; the unreached output channels are zeroed later by
    // ZARN_concatAccelRun.
    if (channels > out->dim[ZARN_DIM_C]) {
      return refuse(layerIndex, "the inputs' channels sum to more than the output has (sum, output channels)",
                    clampInt32(channels), out->dim[ZARN_DIM_C]);
    }
  } else {
    // For flat concatenation, one output image holds C x H x W bytes, and all inputs of one image
    // must fit in it.
    const int64_t image = static_cast<int64_t>(out->dim[ZARN_DIM_C]) * out->dim[ZARN_DIM_H] * out->dim[ZARN_DIM_W];
    if (elems > image) {
      return refuse(layerIndex, "the inputs' bytes sum to more than an output image holds (sum, image)",
                    clampInt32(elems), clampInt32(image));
    }
  }
  return 0;
}

// Adapter that unpacks the init arguments into createParams and the layer index.
int32_t ZARN_concatInitCheck(zarnLayerInitArgs_t *args) {
  return ZARN_concatCheckParams(args->createParams, args->layerIdx);
}

void ZARN_concatScaleFactors(const int32_t q[], const int32_t inSigned[], int32_t numIn, int32_t outSigned,
                             zarnConcatScale_t *scale) {
  // Clearing the whole struct leaves unused input slots, and every field on an empty input list,
  // at 0.
  std::memset(scale, 0, sizeof(*scale));
  int32_t m = INT32_MAX;
  for (int32_t i = 0; i < numIn; i++) {
    // Takes the smallest Q; with numIn 0 it stays INT32_MAX.
    m = q[i] < m ? q[i] : m;
  }
  scale->minQ = m;
  // The steps, in this order: d = the smallest Q in single precision, widened, plus 0.001;
  // ratio = q / d rounded to single precision, at most 255; s = truncation of ratio x Q_min in single precision;
  // factor = truncation of 255 / ((s / d rounded to single precision) + 0.001), the quotient rounded to single
  // precision.
  const double d = static_cast<double>(static_cast<float>(m)) + 0.001;
  int32_t largest = 0;
  for (int32_t i = 0; i < numIn; i++) {
    // Worked example with q {8, 16}: m 8, d 8.001; input 0 gives ratio 0.99988, s trunc(7.999) =
    // 7, t 0.87489, f 255 / 0.87589 = 291.1, so raw 291; input 1 gives ratio 1.99975, s 15, t
    // 1.87477, raw 135.
    float ratio = static_cast<float>(static_cast<double>(q[i]) / d);
    // Caps the ratio at 255 so an input Q far above the smallest cannot produce an unbounded s.
    if (ratio > 255.0f) {
      ratio = 255.0f;
    }
    const int32_t s = ZARN_truncToInt32(ratio * static_cast<float>(m));
    const float t = static_cast<float>(static_cast<double>(s) / d);
    const float f = static_cast<float>(255.0 / (static_cast<double>(t) + 0.001));
    scale->rawFactor[i] = ZARN_truncToInt32(f);
    largest = scale->rawFactor[i] > largest ? scale->rawFactor[i] : largest;
  }
  scale->largestFactor = largest;
  // With the example's largest factor 291, range is 291 x 127 = 36957 for a signed output or 291 x
  // 255 = 74205 for an unsigned one.
  scale->range = clampInt32(static_cast<int64_t>(largest) * (outSigned != 0 ? 127 : 255));
  if (outSigned != 0) {
    // The output scale helpers fill multiplier and shift and return the range that scale
    // represents, which is stored as scaleRange and later passed to the Q update.
    scale->scaleRange = ZARN_outScaleS8(0, scale->range, &scale->multiplier, &scale->shift, 0);
  } else {
    scale->scaleRange = ZARN_outScaleU8(0, static_cast<uint32_t>(scale->range), &scale->multiplier, &scale->shift, 0);
  }
  for (int32_t i = 0; i < numIn; i++) {
    // Each input's kernel multiplier is its raw factor times the output multiplier, formed in 64
    // bits, halved for an unsigned input into a signed output, then clamped to the kernels' 16-bit
    // 0..65535.
    int64_t f = static_cast<int64_t>(scale->rawFactor[i]) * scale->multiplier;
    if (inSigned[i] == 0 && outSigned != 0) {
      f /= 2;
    }
    scale->factor[i] = f > 0xFFFF ? 0xFFFF : (f < 0 ? 0 : static_cast<int32_t>(f));
    // Style 1 uses one shift for every input: the output scale's.
    scale->inShift[i] = scale->shift;
  }
}

void ZARN_concatPow2Shifts(const int32_t q[], const int32_t inSigned[], int32_t numIn, int32_t outSigned,
                           zarnConcatScale_t *scale) {
  std::memset(scale, 0, sizeof(*scale));
  // Starts at INT64_MAX so the first input's bit count always wins; with no inputs it is 0.
  int64_t outQ = numIn > 0 ? INT64_MAX : 0;
  for (int32_t i = 0; i < numIn; i++) {
    // Example with q {7, 5}, inSigned {0, 1}, outSigned 1: bit counts 6 and 5, so outQ is 5.
    const int64_t bits = static_cast<int64_t>(q[i]) - ((inSigned[i] == 0 && outSigned != 0) ? 1 : 0);
    outQ = bits < outQ ? bits : outQ;
  }
  scale->minQ = clampInt32(outQ);
  scale->range = outSigned != 0 ? 127 : 255;
  for (int32_t i = 0; i < numIn; i++) {
    // The shift uses the input's own Q, not its reduced bit count: in the example, shifts are 7 -
    // 5 = 2 and 5 - 5 = 0.
    const int64_t shift = static_cast<int64_t>(q[i]) - outQ;
    scale->factor[i] = 1;
    scale->inShift[i] = shift > 24 ? 24 : static_cast<int32_t>(shift);
  }
}

int32_t ZARN_concatPrepare(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                           zarnConcatUpdateQFxn updateQ, zarnConcatSizes_t *s) {
  sZARN_CreateParams_t *cp = algObj->createParams;
  sZARN_Network_t *net = &cp->network;
  const sZARN_DataParams_t *out = &layer->outData[0];
  std::memset(s, 0, sizeof(*s));
  // Same 0..ZARN_MAX_IN_BUFS clamp as in the check, so both agree on how many inputs exist.
  s->numIn = layer->numInBufs < 0 ? 0 : (layer->numInBufs > ZARN_MAX_IN_BUFS ? ZARN_MAX_IN_BUFS : layer->numInBufs);
  s->axis = ZARN_concatParams(layer)->axis;
  // Images, width and height come from input 0, which the check requires to match every input and,
  // for channel concatenation, the output.
  s->images = layer->inData[0].dim[ZARN_DIM_N];
  s->width = layer->inData[0].dim[ZARN_DIM_W];
  s->height = layer->inData[0].dim[ZARN_DIM_H];
  s->outC = out->dim[ZARN_DIM_C];
  s->outW = out->dim[ZARN_DIM_W];
  s->outH = out->dim[ZARN_DIM_H];
  s->outLinePitch = out->pitch[ZARN_PITCH_LINE];
  s->outChPitch = out->pitch[ZARN_PITCH_CHANNEL];
  s->outImagePitch = ZARN_outputImagePitch(out);
  s->outSigned = ZARN_isSignedElem(out->elemType) ? 1 : 0;
  s->quantStyle = net->quantStyle;
  // Buffer reuse mode 2 zeroes outC channel pitches of output 0 before anything is written.
  if (cp->bufReuseMode == 2 && outPtrs[0] != nullptr) {
    std::memset(outPtrs[0], 0, static_cast<size_t>(s->outC) * static_cast<size_t>(s->outChPitch));
  }
  // The fixed style returns before any input is read, leaving every per-input field and the scale
  // at 0; the caller then computes nothing.
  if (net->quantStyle == ZARN_quantStyleFixed) {
    return 0;
  }
  for (int32_t i = 0; i < s->numIn; i++) {
    const sZARN_DataParams_t *in = &layer->inData[i];
    const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
    // When the network has no record for the input's dataId, the input's own parameters stand in
    // for the producer's pitches and Q.
    if (producer == nullptr) {
      producer = in;
    }
    s->inImagePitch[i] = ZARN_inputImagePitch(net, in);
    s->inC[i] = in->dim[ZARN_DIM_C];
    s->inW[i] = in->dim[ZARN_DIM_W];
    s->inH[i] = in->dim[ZARN_DIM_H];
    s->inLinePitch[i] = producer->pitch[ZARN_PITCH_LINE];
    s->inChPitch[i] = producer->pitch[ZARN_PITCH_CHANNEL];
    s->inSigned[i] = ZARN_isSignedElem(in->elemType) ? 1 : 0;
    // Halving applies only in style 1; style 10 accounts for the missing bit in
    // ZARN_concatPow2Shifts instead.
    const bool halved = net->quantStyle == ZARN_quantStyleDynamic && s->inSigned[i] == 0 && s->outSigned != 0;
    // Integer division, so an odd Q rounds toward zero, for example 7 becomes 3.
    s->inQ[i] = halved ? producer->dataQ / 2 : producer->dataQ;
    s->flatElems += static_cast<int64_t>(s->inC[i]) * s->inH[i] * s->inW[i];
  }
  // The output Q's terms: style 10 the output's fraction bits alone; style 1 the scale of the smallest Q,
  // Q x 255 wrapping in 32 bits as the hardware's multiply would (the Q is the int32 maximum without inputs).
  int32_t a = 0, b = 0, c = 0;
  if (net->quantStyle == ZARN_quantStyleP2Dynamic) {
    ZARN_concatPow2Shifts(s->inQ, s->inSigned, s->numIn, s->outSigned, &s->scale);
    a = s->scale.minQ;
  } else {
    ZARN_concatScaleFactors(s->inQ, s->inSigned, s->numIn, s->outSigned, &s->scale);
    // The product is formed unsigned so that overflow wraps instead of being undefined, for
    // example INT32_MAX x 255 wraps to a negative int32 when there are no inputs.
    a = static_cast<int32_t>(static_cast<uint32_t>(s->scale.minQ) * 255u);
    b = 256;
    c = s->scale.scaleRange;
  }
  ZARN_rangeHook(0, s->scale.range);
  // updateQ runs once per image, at least once, each time with the same terms; outDataQ keeps the
  // last call's result.
  const int32_t folds = s->images > 1 ? s->images : 1;
  for (int32_t n = 0; n < folds; n++) {
    ZARN_concatParams(layer)->outDataQ = updateQ(layer, a, b, net->quantStyle, c, algObj->procCount, 0,
                                                 s->scale.range, cp->qAvgPctFirst, cp->qAvgPctLater);
  }
  // Only style 10 can refuse: qRefused then forces the verdict to FAILED even when the copies
  // match the reference.
  if (net->quantStyle == ZARN_quantStyleP2Dynamic && ZARN_concatParams(layer)->outDataQ == ZARN_qInvalid) {
    // The layer's index is its offset within the network's layer array.
    ZARN_printOutQRefused(static_cast<int32_t>(layer - net->layers), a, b, c);
    s->qRefused = 1;
  }
  return 1;
}

int32_t ZARN_concatRequant(int32_t value, int32_t factor, int32_t shift, int32_t outSigned) {
  // The product is taken in 32-bit unsigned arithmetic and read back as int32, so a product past
  // the int32 range wraps before the 64-bit rounding; only the rounding add and shift work in 64
  // bits.
  int64_t v = static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(value) * static_cast<uint32_t>(factor)));
  if (shift != 0) {
    // A nonzero shift is held to 1..62: a negative shift is treated as 1, and the cap keeps the
    // rounding bit 1 << (s - 1) inside int64.
    const int32_t s = shift < 1 ? 1 : (shift > 62 ? 62 : shift);
    // Adds half before shifting; for example value 100, factor 300, shift 8 gives (30000 + 128) >>
    // 8 = 117.
    v = (v + (int64_t{1} << (s - 1))) >> s;
  }
  const int64_t lo = outSigned != 0 ? -128 : 0;
  const int64_t hi = outSigned != 0 ? 127 : 255;
  return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

uint8_t *ZARN_concatRefImage(const zarnConcatSizes_t *s, uint8_t *const inPtrs[ZARN_MAX_IN_BUFS]) {
  const size_t planeElems = static_cast<size_t>(s->outC) * static_cast<size_t>(s->outH) * static_cast<size_t>(s->outW);
  // A non-positive image count gives 0 bytes, and calloc is then asked for 1 byte so a non-null
  // buffer still comes back.
  const size_t bytes = static_cast<size_t>(s->images > 0 ? s->images : 0) * planeElems;
  uint8_t *image = static_cast<uint8_t *>(std::calloc(bytes > 0 ? bytes : 1, 1));
  if (image == nullptr) {
    ZARN_printf("ZARN concatenation: no memory for a reference image of %zu bytes\n", bytes);
    return nullptr;
  }
  for (int32_t n = 0; n < s->images; n++) {
    int64_t k = 0;       // first output channel of the input (channel concatenation)
    int64_t b = 0;       // first element of the input in the image's run (flat concatenation)
    for (int32_t i = 0; i < s->numIn; i++) {
      const uint8_t *in = inPtrs[i];
      // Channel concatenation copies input 0's H x W, which the check requires to equal the
      // output's; flat concatenation uses each input's own size.
      const int32_t rows = s->axis == 0 ? s->height : s->inH[i];
      const int32_t cols = s->axis == 0 ? s->width : s->inW[i];
      const int32_t factor = s->scale.factor[i];
      const int32_t shift = s->scale.inShift[i];
      for (int32_t c = 0; c < s->inC[i]; c++) {
        // Skips to image n of the input by its producer's image pitch, to channel c, then to the
        // first valid element of the line layout.
        const uint8_t *src = in + ZARN_imageOffset(s->inImagePitch[i], n) + static_cast<ptrdiff_t>(c) * s->inChPitch[i] +
                             ZARN_firstValidOffset(s->inLinePitch[i]);
        // Channel planes sit packed at (n x outC + k + c) x H x W; flat runs sit at n x flatElems
        // plus the running offset b.
        uint8_t *dst = s->axis == 0
                           ? image + ((static_cast<ptrdiff_t>(n) * s->outC + k + c) * s->height) * s->width
                           : image + static_cast<ptrdiff_t>(n) * s->flatElems + b;
        for (int32_t y = 0; y < rows; y++) {
          const uint8_t *line = src + static_cast<ptrdiff_t>(y) * s->inLinePitch[i];
          for (int32_t x = 0; x < cols; x++) {
            // Signed inputs are sign-extended from the byte, so 0xFF reads as -1 rather than 255.
            const int32_t v = s->inSigned[i] != 0 ? static_cast<int8_t>(line[x]) : line[x];
            dst[static_cast<ptrdiff_t>(y) * cols + x] = static_cast<uint8_t>(ZARN_concatRequant(v, factor, shift, s->outSigned));
          }
        }
        // b advances for both axes but is read only by flat concatenation.
        b += static_cast<int64_t>(rows) * cols;
      }
      k += s->inC[i];
    }
  }
  return image;
}

namespace {

// The two transfers of the plane copies, configured for one geometry and re-pointed from plane to plane: the
// first copy, and a copy of another size or pitches, resets the transfers and configures both afresh. The blocks
// moved are those of separate ZARN_concatCopyPlane calls, byte for byte and in the same order.
struct PlaneCopier {
  XFER_AutoIncContext *inCtx;  // null while nothing is configured
  XFER_AutoIncContext *outCtx;
  // The geometry the two transfers were configured for; copyPlane compares it to decide whether a
  // new region can reuse the setup.
  uint16_t width, height, srcPitch, dstPitch;
};

void finishCopier(PlaneCopier &copier) {
  // Deconfigures only when something is configured, so a second call, or a call on a fresh copier,
  // does nothing.
  if (copier.inCtx != nullptr) {
    XFER_autoIncDeconfigure(copier.inCtx, XFER_TYPE_IN);
    XFER_autoIncDeconfigure(copier.outCtx, XFER_TYPE_BOTH);
    copier.inCtx = nullptr;
    copier.outCtx = nullptr;
  }
}

// Configures both transfers for a region; false (with a line) when the scratch entries are too small.
bool configureCopier(PlaneCopier &copier, uint8_t *src, uint8_t *dst, uint16_t width, uint16_t height,
                     uint16_t srcPitch, uint16_t dstPitch, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  // The previous transfers are released first, because the new context pair is placed at the start
  // of the same scratch entry 0.
  finishCopier(copier);
  zarnXferCtxPair_t ctx;
  // Entry 0 must hold the context pair, and entries 3 and 4 must each hold one 32 x 32 staging
  // block.
  if (ZARN_xferCtxPairPlace(scratch[0], &ctx) == 0 || scratch[3].base == nullptr || scratch[3].size < kBlockBytes ||
      scratch[4].base == nullptr || scratch[4].size < kBlockBytes) {
    ZARN_printf("ZARN concatenation: scratch entries 0, 3 and 4 hold %d, %d and %d bytes; %zu, %d and %d needed\n",
                scratch[0].size, scratch[3].size, scratch[4].size, ZARN_XFER_CTX_PAIR_BYTES, kBlockBytes,
                kBlockBytes);
    return false;
  }
  // Both regions are tiled into 32 x 32 blocks: input blocks land in scratch entry 3, output
  // blocks are taken from scratch entry 4, both at a pitch of 32.
  const XFER_TransferProp inRec =
      ZARN_blockRegion(width, height, kBlock, kBlock, src, srcPitch, scratch[3].base, kBlock);
  const XFER_TransferProp outRec =
      ZARN_blockRegion(width, height, kBlock, kBlock, dst, dstPitch, scratch[4].base, kBlock);
  ZARN_blockSetSetup(ctx, &inRec, 1, &outRec, 1);
  copier = PlaneCopier{ctx.in, ctx.out, width, height, srcPitch, dstPitch};
  return true;
}

int32_t copyPlane(PlaneCopier &copier, uint8_t *src, uint8_t *dst, uint16_t multiplier, uint16_t shift,
                  uint16_t width, uint16_t height, uint16_t srcPitch, uint16_t dstPitch, int32_t outSigned,
                  int32_t inSigned, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  // With the same size and pitches, only the source and destination addresses are re-pointed,
  // saving a full reconfiguration.
  if (copier.inCtx != nullptr && copier.width == width && copier.height == height && copier.srcPitch == srcPitch &&
      copier.dstPitch == dstPitch) {
    XFER_autoIncRepoint(copier.inCtx, 0, src, scratch[3].base);
    XFER_autoIncRepoint(copier.outCtx, 0, dst, scratch[4].base);
  } else if (!configureCopier(copier, src, dst, width, height, srcPitch, dstPitch, scratch)) {
    return 0;
  }
  const CopyKernel kernel = selectKernel(outSigned, inSigned);
  zema::VPTR inBlock(scratch[3].base);
  zema::VPTR outBlock(scratch[4].base);
  // The block position is not needed: the transfers fill entry 3 and drain entry 4 around each
  // call, and the kernel always processes one full 32 x 32 staged block.
  ZARN_runBlockLoop(copier.inCtx, copier.outCtx, [&](const zarnBlockPos_t &) {
    kernel(inBlock, outBlock, multiplier, kBlock, kBlock, kBlock, kBlock, shift);
  });
  return 1;
}

}  // namespace

int32_t ZARN_concatCopyPlane(uint8_t *src, uint8_t *dst, uint16_t multiplier, uint16_t shift, uint16_t width,
                             uint16_t height, uint16_t srcPitch, uint16_t dstPitch, int32_t outSigned,
                             int32_t inSigned, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  // A fresh copier per call, so each plane copy configures its transfers and releases them before
  // returning.
  PlaneCopier copier{};
  const int32_t copied =
      copyPlane(copier, src, dst, multiplier, shift, width, height, srcPitch, dstPitch, outSigned, inSigned, scratch);
  finishCopier(copier);
  return copied;
}

zarnRunLayout_t ZARN_concatRunLayout(const zarnConcatSizes_t *s) {
  // The output's width, height, line pitch and channel pitch, which map run positions to output
  // addresses.
  return zarnRunLayout_t{s->outW, s->outH, s->outLinePitch, s->outChPitch};
}

namespace {

// Flat concatenation: one input channel (rows x cols at srcPitch) requantised to elements [first, first +
// rows x cols) of the output image's run. A run inside one output line is one copy of the whole channel, its
// lines packed one after the other; any other run goes line piece by line piece.
int32_t copyToRun(PlaneCopier &copier, const zarnConcatSizes_t &s, uint8_t *src, uint8_t *image, int64_t first,
                  int32_t input, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  const uint16_t factor = static_cast<uint16_t>(s.scale.factor[input]);
  const uint16_t shift = static_cast<uint16_t>(s.scale.inShift[input]);
  const int32_t rows = s.inH[input];
  const int32_t cols = s.inW[input];
  const int64_t count = static_cast<int64_t>(rows) * cols;
  int32_t pieces = 0;
  zarnRunPiece_t whole{};
  // First pass only counts the pieces the run splits into, remembering the last piece.
  ZARN_forEachRunPiece(ZARN_concatRunLayout(&s), first, count, [&](const zarnRunPiece_t &p) {
    whole = p;
    pieces++;
  });
  if (pieces == 1) {
    // A single piece means the whole channel lands contiguously, so it is copied as cols x rows
    // with destination pitch cols, packing the lines back to back.
    return copyPlane(copier, src, image + whole.offset, factor, shift, static_cast<uint16_t>(cols),
                     static_cast<uint16_t>(rows), static_cast<uint16_t>(s.inLinePitch[input]),
                     static_cast<uint16_t>(cols), s.outSigned, s.inSigned[input], scratch);
  }
  int32_t result = 1;
  for (int32_t y = 0; y < rows; y++) {
    // Each source line occupies run elements [first + y x cols, first + y x cols + cols), which
    // may themselves split at output line ends.
    const int64_t lineStart = first + static_cast<int64_t>(y) * cols;
    uint8_t *line = src + static_cast<ptrdiff_t>(y) * s.inLinePitch[input];
    ZARN_forEachRunPiece(ZARN_concatRunLayout(&s), lineStart, cols, [&](const zarnRunPiece_t &p) {
      // The piece's offset within the line selects its source bytes; each piece is a one-line
      // copy, and a failed piece clears result while the remaining pieces still run.
      result &= copyPlane(copier, line + (p.first - lineStart), image + p.offset, factor, shift,
                          static_cast<uint16_t>(p.count), 1, static_cast<uint16_t>(s.inLinePitch[input]),
                          static_cast<uint16_t>(s.outLinePitch), s.outSigned, s.inSigned[input], scratch);
    });
  }
  return result;
}

}  // namespace

int32_t ZARN_concatAccelRun(const zarnConcatSizes_t *sizes, uint8_t *const inPtrs[ZARN_MAX_IN_BUFS], uint8_t *out,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  const zarnConcatSizes_t &s = *sizes;
  int32_t result = 1;
  // The first valid element of the output's line layout, added to every output address.
  const ptrdiff_t outOrigin = ZARN_firstValidOffset(s.outLinePitch);
  // Planes of one geometry share one transfer configuration.
  PlaneCopier copier{};
  for (int32_t n = 0; n < s.images; n++) {
    // k is the output channel where the next input starts and b the run offset, both reset for
    // each image.
    int32_t k = 0;
    int64_t b = 0;
    for (int32_t i = 0; i < s.numIn; i++) {
      const uint16_t factor = static_cast<uint16_t>(s.scale.factor[i]);
      const uint16_t shift = static_cast<uint16_t>(s.scale.inShift[i]);
      for (int32_t c = 0; c < s.inC[i]; c++) {
        uint8_t *src = inPtrs[i] + ZARN_imageOffset(s.inImagePitch[i], n) + static_cast<ptrdiff_t>(c) * s.inChPitch[i] +
                       ZARN_firstValidOffset(s.inLinePitch[i]);
        if (s.axis == 0) {
          uint8_t *dst = out + ZARN_imageOffset(s.outImagePitch, n) + static_cast<ptrdiff_t>(k + c) * s.outChPitch +
                         outOrigin;
          // Empty planes are skipped, since no transfer is configured for a zero-sized region.
          if (s.width > 0 && s.height > 0) {
            result &= copyPlane(copier, src, dst, factor, shift, static_cast<uint16_t>(s.width),
                                static_cast<uint16_t>(s.height), static_cast<uint16_t>(s.inLinePitch[i]),
                                static_cast<uint16_t>(s.outLinePitch), s.outSigned, s.inSigned[i], scratch);
          }
        } else {
          // The input's elements, line by line at its own line pitch, continue the image's run.
          if (s.inW[i] > 0 && s.inH[i] > 0) {
            result &= copyToRun(copier, s, src, out + outOrigin + ZARN_imageOffset(s.outImagePitch, n), b, i, scratch);
          }
          // b advances even when the input is empty, which adds 0.
          b += static_cast<int64_t>(s.inH[i]) * s.inW[i];
        }
      }
      k += s.inC[i];
    }
    // Output channels that no input reaches hold zeros, as in the reference.
    if (s.axis == 0 && k < s.outC) {
      // Zeroes the outC - k trailing planes of this image at the output's channel and line
      // pitches.
      ZARN_zeroPlanes(out + ZARN_imageOffset(s.outImagePitch, n) + static_cast<ptrdiff_t>(k) * s.outChPitch + outOrigin,
                      s.outChPitch,
                      s.outLinePitch, s.outC - k, s.outH, s.outW);
    }
  }
  // Releases the shared configuration once, after every image and input is done.
  finishCopier(copier);
  return result;
}

int32_t ZARN_concatProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                           uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                           zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnConcatSizes_t s;
  // A 0 from the preparation, in the fixed style, counts as success with no copy, comparison or
  // verdict printed.
  if (ZARN_concatPrepare(algObj, layer, outPtrs, ZARN_updateOutQ, &s) == 0) {
    return 1;
  }
  uint8_t *out = outPtrs[0];
  // Every line pitch is passed to the copies as 16 bits, so any pitch that does not fit the
  // transfer range rejects the whole layer.
  bool usable = out != nullptr && ZARN_fitsTransferPitch(s.outLinePitch);
  for (int32_t i = 0; i < s.numIn; i++) {
    usable = usable && inPtrs[i] != nullptr && ZARN_fitsTransferPitch(s.inLinePitch[i]);
  }
  if (!usable) {
    ZARN_printf("Concatenation layer %d: a buffer is missing, or a line pitch lies outside 1 to 65535\n",
                layerCtx->layerIndex);
    ZARN_printf("ZARN_ConcatLayer, FAILED!!!!!! ");
    return 0;
  }

  // A refused style-10 Q fails the layer, but the copies still run and the output is still
  // compared.
  int32_t result = ZARN_concatAccelRun(&s, inPtrs, out, scratch) & (s.qRefused == 0 ? 1 : 0);
  const ptrdiff_t outOrigin = ZARN_firstValidOffset(s.outLinePitch);
  // The reference is built from the same inputs and scale afterwards, independent of the
  // accelerator's output.
  uint8_t *image = ZARN_concatRefImage(&s, inPtrs);
  if (image == nullptr) {
    result = 0;
  } else {
    const ptrdiff_t planeElems = static_cast<ptrdiff_t>(s.outC) * s.outH * s.outW;
    for (int32_t n = 0; n < s.images; n++) {
      const uint8_t *outPlane = out + outOrigin + ZARN_imageOffset(s.outImagePitch, n);
      if (s.axis == 0) {
        // Each image's reference plane block is compared channel by channel against the output; n
        // x outC is passed as the first channel number of the image.
        result &= ZARN_compareWithRef(image + n * planeElems, static_cast<ptrdiff_t>(s.outH) * s.outW, s.outW,
                                      outPlane, s.outChPitch, s.outLinePitch, s.outC, s.outH, s.outW, n * s.outC,
                                      s.outSigned);
      } else {
        // Flat concatenation compares flatElems run elements, mapped through the output layout.
        result &= ZARN_compareRunWithRef(image + n * s.flatElems, outPlane, ZARN_concatRunLayout(&s), s.flatElems,
                                         n * s.outC, s.outSigned);
      }
    }
    // The reference is freed on every path that allocated it, before the verdict.
    std::free(image);
  }
  if (result == 0) {
    ZARN_printf("ZARN_ConcatLayer, FAILED!!!!!! ");
    return 0;
  }
  ZARN_printf("ZARN_ConcatLayer, PASSED ");
  return 1;
}
