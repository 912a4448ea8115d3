// Arg-max layer: check, set-up, accelerator path and comparison with the reference.
#include "zarn_argmax.h"

#include <cstdint>
#include <cstring>

#include "zarn_blockloop.h"
#include "zarn_planes.h"
#include "zarn_printf.h"
#include "zema_argmax_kernels.h"

namespace {

constexpr uint16_t kBlock = 32;
// Each channel's block takes kBlock x kBlock = 1024 bytes of the inbound local buffer, so channel
// j of a block starts at j x 1024 and uses a line pitch of kBlock.
constexpr int32_t kChannelBytes = kBlock * kBlock;
// After a reset the controller has one completion code fewer than it has codes; the outbound transfer takes
// one of them, every inbound channel transfer one more.
constexpr int32_t kContextChannels = static_cast<int32_t>(XFER_NUM_CODES) - 2;

// Describes one plane cut into blockWidth x blockHeight blocks, with the external image at ext and
// pitch extPitch and the local block at local with a line pitch of kBlock.
XFER_TransferProp planeRegion(const zarnArgMaxBlockCfg_t *cfg, uint8_t *ext, uint16_t extPitch, uint8_t *local) {
  return ZARN_blockRegion(static_cast<uint16_t>(cfg->width), static_cast<uint16_t>(cfg->height),
                          static_cast<uint16_t>(cfg->blockWidth), static_cast<uint16_t>(cfg->blockHeight), ext, extPitch,
                          local, kBlock);
}

}  // namespace

int32_t ZARN_argMaxCheckParams(int32_t a, int32_t b) {
  // Both counts must agree and stay at most 15, so (15, 15) gives 0 while (14, 15) and (16, 16)
  // give -1070.
  return (a != b || a > ZARN_ARGMAX_MAX_CHANNELS) ? ZARN_ARGMAX_ERR_CHANNELS : 0;
}

int32_t ZARN_argMaxInitCheck(zarnLayerInitArgs_t *args) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const int32_t channels = ZARN_argMaxParams(layer)->numChannels;
  const sZARN_DataParams_t *in = &layer->inData[0];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t inChannels = in->dim[ZARN_DIM_C];
  // One block of every channel must fit the local buffer and the controller's transfers.
  if (channels > ZARN_ARGMAX_MAX_CHANNELS || inChannels > ZARN_ARGMAX_MAX_CHANNELS) {
    return ZARN_ARGMAX_ERR_CHANNELS;
  }
  const int32_t status =
      ZARN_argMaxCheckParams(channels < ZARN_ARGMAX_MAX_CHANNELS ? channels : ZARN_ARGMAX_MAX_CHANNELS,
                             inChannels < ZARN_ARGMAX_MAX_CHANNELS ? inChannels : ZARN_ARGMAX_MAX_CHANNELS);
  if (status != 0) {
    return status;
  }
  // The output needs room for one index per input pixel: width, height and plane count at least
  // the input's, and at least one channel.
  if (out->dim[ZARN_DIM_W] < in->dim[ZARN_DIM_W] || out->dim[ZARN_DIM_H] < in->dim[ZARN_DIM_H] ||
      out->dim[ZARN_DIM_N] < in->dim[ZARN_DIM_N] || out->dim[ZARN_DIM_C] < 1) {
    ZARN_printf("ZARN algInit: layer %d, arg-max output of %d x %d x %d x %d (N x C x H x W) does not hold one index "
                "per input pixel (%d x %d x %d)\n",
                args->layerIdx, out->dim[ZARN_DIM_N], out->dim[ZARN_DIM_C], out->dim[ZARN_DIM_H], out->dim[ZARN_DIM_W],
                in->dim[ZARN_DIM_N], in->dim[ZARN_DIM_H], in->dim[ZARN_DIM_W]);
    return ZARN_ARGMAX_ERR_CHANNELS;
  }
  const sZARN_DataParams_t *producer = ZARN_getDataParams(net, in->dataId);
  // The pitch comes from the producing layer's params when the network records them, as in the
  // set-up, so both judge the same value.
  const int64_t inPitch = producer != nullptr ? producer->pitch[ZARN_PITCH_LINE] : in->pitch[ZARN_PITCH_LINE];
  const int64_t outPitch = out->pitch[ZARN_PITCH_LINE];
  // cfg keeps line pitches as uint16, so 65536 or more is refused here, before any call runs.
  if (inPitch > 65535 || outPitch > 65535) {
    ZARN_printf("ZARN algInit: layer %d, arg-max line pitches %lld (input) and %lld (output) do not fit 16 bits\n",
                args->layerIdx, static_cast<long long>(inPitch), static_cast<long long>(outPitch));
    return ZARN_STATUS_LAYER_RANGE;
  }
  return 0;
}

int32_t ZARN_argMaxSetupCall(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                             uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnScratchMem_t scratch[ZARN_NUM_SCRATCH],
                             zarnArgMaxBlockCfg_t *cfg) {
  // Zeroing first leaves inAddr and outAddr null until the accelerator run sets them per plane,
  // and gives every field a defined value on the early returns.
  std::memset(cfg, 0, sizeof(*cfg));
  if (inPtrs[0] == nullptr || outPtrs[0] == nullptr) {
    ZARN_printf("ArgMax layer: input or output buffer missing\n");
    return -1;
  }
  const sZARN_DataParams_t *producer = ZARN_getDataParams(&algObj->createParams->network, layer->inData[0].dataId);
  // in points at the producer's params when present, but width and height below still come from
  // the layer's own input record.
  const sZARN_DataParams_t *in = producer != nullptr ? producer : &layer->inData[0];
  // Style 10: the output keeps the input's Q, as every layer that only selects or moves values does.
  if (algObj->createParams->network.quantStyle == ZARN_quantStyleP2Dynamic) {
    layer->outData[0].dataQ = in->dataQ;
  }
  const sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t inLinePitch = in->pitch[ZARN_PITCH_LINE];
  const int32_t outLinePitch = out->pitch[ZARN_PITCH_LINE];
  // The lower bound rules out 0 and negative pitches and the upper bound the uint16 fields, so the
  // casts below keep the value.
  if (inLinePitch < 1 || inLinePitch > 65535 || outLinePitch < 1 || outLinePitch > 65535) {
    ZARN_printf("ArgMax layer: line pitches %d (input) and %d (output) must lie within 1 to 65535\n", inLinePitch,
                outLinePitch);
    return -1;
  }
  cfg->inBlockBuf = static_cast<uint8_t *>(scratch[3].base);
  cfg->outBlockBuf = static_cast<uint8_t *>(scratch[4].base);
  cfg->width = static_cast<int16_t>(layer->inData[0].dim[ZARN_DIM_W]);
  cfg->height = static_cast<int16_t>(layer->inData[0].dim[ZARN_DIM_H]);
  cfg->blockWidth = kBlock;
  cfg->blockHeight = kBlock;
  cfg->inLinePitch = static_cast<uint16_t>(inLinePitch);
  cfg->inChPitch = in->pitch[ZARN_PITCH_CHANNEL];
  cfg->outChPitch = out->pitch[ZARN_PITCH_CHANNEL];
  cfg->outLinePitch = static_cast<uint16_t>(outLinePitch);
  cfg->inImagePitch = ZARN_inputImagePitch(&algObj->createParams->network, &layer->inData[0]);
  cfg->outImagePitch = ZARN_outputImagePitch(out);
  cfg->numChannels = static_cast<uint16_t>(ZARN_argMaxParams(layer)->numChannels);
  if (algObj->createParams->bufReuseMode == 2) {
    std::memset(outPtrs[0], 0, static_cast<size_t>(cfg->outChPitch));
  }
  return 0;
}

int32_t ZARN_argMaxCompareRef(zarnAlgObj_t *, sZARN_Layer_t *layer, zarnArgMaxBlockCfg_t *cfg, const uint8_t *inAddr,
                              const uint8_t *outAddr, uint16_t width, uint16_t height, uint16_t planes,
                              int16_t inElemType) {
  const int32_t channels = ZARN_argMaxParams(layer)->numChannels;
  // The element type decides how bytes rank: 0x80 is above every value from 0x00 to 0x7F when
  // unsigned but is the smallest value when signed.
  const bool isSigned = ZARN_isSignedElem(inElemType);
  int32_t match = 1;
  for (int32_t n = 0; n < planes; n++) {
    const uint8_t *inPlane = inAddr + ZARN_imageOffset(cfg->inImagePitch, n);
    const uint8_t *outPlane = outAddr + ZARN_imageOffset(cfg->outImagePitch, n);
    for (int32_t y = 0; y < height; y++) {
      // The valid region starts ZARN_BUF_BORDER lines down and ZARN_BUF_BORDER columns in from
      // each plane's start, which is why callers pass the buffers' starts.
      const uint8_t *inRow = inPlane + static_cast<int64_t>(y + ZARN_BUF_BORDER) * cfg->inLinePitch + ZARN_BUF_BORDER;
      const uint8_t *outRow = outPlane + static_cast<int64_t>(y + ZARN_BUF_BORDER) * cfg->outLinePitch + ZARN_BUF_BORDER;
      for (int32_t x = 0; x < width; x++) {
        // Every pixel is checked without stopping or printing, and a single mismatch anywhere
        // makes the result 0.
        if (outRow[x] != ZARN_argMaxPixel(inRow + x, cfg->inChPitch, channels, isSigned)) {
          match = 0;
        }
      }
    }
  }
  return match;
}

int32_t ZARN_argMaxAccelRun(zarnArgMaxBlockCfg_t *cfg, sZARN_Layer_t *layer, uint8_t *inAddr, uint8_t *outAddr,
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnXferCtxPair_t ctx;
  // The inbound and outbound transfer contexts are placed in scratch entry 0; when they do not
  // fit, a message is printed and the run returns 0.
  if (ZARN_xferCtxPairPlaceOrSay("ArgMax layer", scratch[0], &ctx) == 0) {
    return 0;
  }
  const XFER_AutoIncContext *inCtx = ctx.in;
  const int32_t W = cfg->width;
  const int32_t H = cfg->height;
  const int32_t planes = layer->inData[0].dim[ZARN_DIM_N];
  const int32_t channels = cfg->numChannels;
  const ptrdiff_t firstIn = ZARN_firstValidOffset(cfg->inLinePitch);
  const ptrdiff_t firstOut = ZARN_firstValidOffset(cfg->outLinePitch);
  zema::VPTR inV(cfg->inBlockBuf);
  zema::VPTR outV(cfg->outBlockBuf);
  // The kernel is chosen from the input's element type, matching the signedness ZARN_argMaxPixel
  // uses in the reference.
  auto kernel = ZARN_isSignedElem(layer->inData[0].elemType) ? zema_argmax_s8 : zema_argmax_u8;

  // An empty image skips every plane, yet the run still returns 1.
  for (int32_t i = 0; i < planes && W > 0 && H > 0; i++) {
    cfg->inAddr = inAddr + firstIn + ZARN_imageOffset(cfg->inImagePitch, i);
    cfg->outAddr = outAddr + firstOut + ZARN_imageOffset(cfg->outImagePitch, i);
    if (channels == 0) {
      // No channel to search: every index is 0, as the kernel leaves it.
      for (int32_t y = 0; y < H; y++) {
        // cfg->outAddr already points at the first valid element, so each of the H lines has only
        // its W valid bytes cleared and the border stays as it was.
        std::memset(cfg->outAddr + static_cast<int64_t>(y) * cfg->outLinePitch, 0, static_cast<size_t>(W));
      }
      continue;
    }
    // Inbound: one transfer per channel the controller's completion codes allow beside the outbound one (the
    // channels past them move by the two-dimensional copy per block); outbound: the index plane.
    XFER_TransferProp inRecs[XFER_MAX_ENTRIES];
    // Channels 0 to moved - 1 go through the inbound context; any channels from kContextChannels
    // up are copied inside the block callback.
    const int32_t moved = channels < kContextChannels ? channels : kContextChannels;
    for (int32_t j = 0; j < moved; j++) {
      inRecs[j] = planeRegion(cfg, cfg->inAddr + static_cast<int64_t>(j) * cfg->inChPitch, cfg->inLinePitch,
                              cfg->inBlockBuf + j * kChannelBytes);
    }
    const XFER_TransferProp outRec = planeRegion(cfg, cfg->outAddr, cfg->outLinePitch, cfg->outBlockBuf);
    // inRecs[0] exists here because channels is at least 1, and every inbound record is built from
    // the same cfg sizes, so channel 0's block size holds for all.
    const uint16_t blockW = inRecs[0].blockWidth;
    const uint16_t blockH = inRecs[0].blockHeight;
    ZARN_runBlockSet(ctx, inRecs, moved, &outRec, 1, [&](const zarnBlockPos_t &pos) {
      // Channels past the inbound context's transfers: the same block by the two-dimensional copy.
      const uint16_t bw = pos.lastCol ? inCtx->lastBlockWidth[0] : blockW;
      const uint16_t bh = pos.lastRow ? inCtx->lastBlockHeight[0] : blockH;
      for (int32_t j = kContextChannels; j < channels; j++) {
        const uint8_t *src = cfg->inAddr + static_cast<int64_t>(j) * cfg->inChPitch +
                             static_cast<int64_t>(pos.blockRow) * kBlock * cfg->inLinePitch + pos.blockCol * kBlock;
        uint8_t *dst = cfg->inBlockBuf + j * kChannelBytes;
        for (int32_t r = 0; r < bh; r++) {
          // Each call copies one line of bw bytes into line r of the channel's slot, whose line
          // pitch is 32.
          XFER_memcpy2D(dst + r * kBlock, src + static_cast<int64_t>(r) * cfg->inLinePitch, bw, 1, 0, 0);
        }
      }
      // The kernel gets the inbound slots kChannelBytes apart, the channel count, and the outbound
      // block buffer that outRec was built on.
      kernel(inV, outV, kBlock, kBlock, kBlock, static_cast<uint32_t>(kChannelBytes), kBlock,
             static_cast<uint32_t>(channels));
    });
  }
  return 1;
}

int32_t ZARN_argMaxProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *, sZARN_Layer_t *layer,
                           uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                           zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnArgMaxBlockCfg_t cfg;
  // The || skips the accelerator when the set-up fails, so it never runs on a half-built cfg;
  // either failure returns 0 without comparing.
  if (ZARN_argMaxSetupCall(algObj, layer, inPtrs, outPtrs, scratch, &cfg) != 0 ||
      ZARN_argMaxAccelRun(&cfg, layer, inPtrs[0], outPtrs[0], scratch) == 0) {
    ZARN_printf("ZARN_ArgMaxLayer,      FAILED!!!!!! ");
    return 0;
  }
  // The reference is recomputed from the same input buffer, so a pass means every pixel of every
  // plane matches the plain-loop index.
  const int32_t r = ZARN_argMaxCompareRef(algObj, layer, &cfg, inPtrs[0], outPtrs[0], static_cast<uint16_t>(cfg.width),
                                          static_cast<uint16_t>(cfg.height),
                                          static_cast<uint16_t>(layer->inData[0].dim[ZARN_DIM_N]),
                                          static_cast<int16_t>(layer->inData[0].elemType));
  ZARN_printf(r == 1 ? "ZARN_ArgMaxLayer,      PASSED " : "ZARN_ArgMaxLayer,      FAILED!!!!!! ");
  return r;
}
