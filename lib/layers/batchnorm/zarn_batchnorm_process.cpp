// Batch-normalisation layer in orvel_bench: every channel of every plane through the block loop and the two
// kernels, then the comparison with the reference.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zarn_batchnorm.h"
#include "zarn_blockloop.h"
#include "zarn_planes.h"
#include "zarn_printf.h"
#include "zarn_quant.h"
#include "zema_batchnorm_kernels.h"

namespace {

// Bytes from the start of scratch entry 5 to the 32 x 32 block of int32 sums (the statistics come first).
constexpr size_t kSumsOffset = 256;
// Side of every block in elements, and also the line pitch of the local block buffers that the
// transfers and kernels use.
constexpr uint16_t kBlock = 32;


// Describes one channel's width x height area as blockWidth x blockHeight transfers between ext
// (line pitch extPitch) and local (line pitch kBlock). The casts narrow cfg's sizes to 16 bits.
XFER_TransferProp channelRegion(const zarnBatchNormBlockCfg_t *cfg, uint8_t *ext, uint16_t extPitch, uint8_t *local) {
  return ZARN_blockRegion(static_cast<uint16_t>(cfg->width), static_cast<uint16_t>(cfg->height),
                          static_cast<uint16_t>(cfg->blockWidth), static_cast<uint16_t>(cfg->blockHeight), ext, extPitch,
                          local, kBlock);
}

}  // namespace

// Runs one channel block by block. The first kernel turns each input block into int32 sums in
// scratch entry 5, and the second requantises them into the output block while writing statistics
// at that entry's start. Those statistics are folded into cfg->observedMin and observedMax. It
// overwrites cfg's channel pointers, block buffers and block size, and returns 1.
int32_t ZARN_batchNormRunChannel(zarnBatchNormBlockCfg_t *cfg, uint8_t *inChannel, int32_t bias, int16_t scale,
                                 int16_t slopeFactor, int16_t slopeShift, uint8_t *outChannel,
                                 const zarnXferCtxPair_t &ctx, zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  uint8_t *statsBuf = static_cast<uint8_t *>(scratch[5].base);
  // The first eight words are read back as minima and the last eight as maxima. They are rewritten
  // to scratch before each channel.
  int32_t stats[16];
  for (int32_t i = 0; i < 8; i++) {
    stats[i] = -1;
    stats[8 + i] = 0;
  }
  std::memcpy(statsBuf, stats, sizeof(stats));
  cfg->inChannel = inChannel;
  cfg->outChannel = outChannel;
  // Scratch entries 3 and 4 each hold one 32 x 32 block; the transfers fill the input block and
  // drain the output block.
  cfg->inBlockBuf = static_cast<uint8_t *>(scratch[3].base);
  cfg->outBlockBuf = static_cast<uint8_t *>(scratch[4].base);
  cfg->blockWidth = kBlock;
  cfg->blockHeight = kBlock;

  const XFER_TransferProp inRec = channelRegion(cfg, inChannel, cfg->inLinePitch, cfg->inBlockBuf);
  const XFER_TransferProp outRec = channelRegion(cfg, outChannel, cfg->outLinePitch, cfg->outBlockBuf);

  zema::VPTR inV(cfg->inBlockBuf);
  zema::VPTR sumsV(statsBuf + kSumsOffset);
  zema::VPTR sumsHighV(statsBuf + kSumsOffset + 2);
  zema::VPTR outV(cfg->outBlockBuf);
  zema::VPTR statsV(statsBuf);
  const bool inSigned = ZARN_isSignedElem(cfg->inElemType);
  const bool slopeOn = cfg->enableSlope == 1 && cfg->enableRelu == 0;
  const bool outSigned = cfg->enableRelu == 0;
  // The values pass through uint16_t, so a negative value reaches the kernel as its 16-bit pattern
  // rather than sign-extended: -3 becomes 65533.
  const uint32_t scaleArg = static_cast<uint16_t>(scale);
  const uint32_t factorArg = static_cast<uint16_t>(slopeFactor);
  const uint32_t shiftArg = static_cast<uint16_t>(slopeShift);

  // Edge-block sizes are taken from the input context for both kernels.
  const XFER_AutoIncContext *inCtx = ctx.in;
  ZARN_runBlockSet(ctx, &inRec, 1, &outRec, 1, [&](const zarnBlockPos_t &pos) {
    if (cfg->quantStyle == ZARN_quantStyleFixed) {
      ZARN_printf("BatchNorm is Not suported for ZARN_quantStyleFixed \n");
    } else {
      // The kernels run over the rows the block holds and its width rounded up to their steps (16 elements in
      // the first pass, 8 in the second); what lies beyond is never moved out.
      const uint32_t rows = pos.lastRow ? inCtx->lastBlockHeight[0] : inRec.blockHeight;
      const uint32_t cols = pos.lastCol ? inCtx->lastBlockWidth[0] : inRec.blockWidth;
      // A last block 20 wide gives firstCols (20 + 15) & ~15 = 32 and secondCols (20 + 7) & ~7 =
      // 24.
      const uint32_t firstCols = (cols + 15u) & ~15u;
      const uint32_t secondCols = (cols + 7u) & ~7u;
      if (slopeOn) {
        (inSigned ? zema_bn_scale_bias_slope_s8 : zema_bn_scale_bias_slope_u8)(
            inV, sumsV, sumsV, sumsHighV, firstCols, rows, kBlock, kBlock, bias, scaleArg, factorArg, shiftArg);
      } else {
        (inSigned ? zema_bn_scale_bias_s8 : zema_bn_scale_bias_u8)(inV, sumsV, firstCols, rows, kBlock, kBlock, bias,
                                                                   scaleArg);
      }
      // Without ReLU the requantisation gets the bounds -128 and 127 (the low bound as a 16-bit
      // pattern); with ReLU it gets 0 and 255. Both use the set-up's shift and multiplier.
      if (outSigned) {
        zema_bn_requant_s8(sumsV, sumsV, sumsHighV, outV, statsV, rows, secondCols, kBlock, kBlock, cfg->shift,
                           static_cast<uint16_t>(-128), 127u, cfg->multiplier);
      } else {
        zema_bn_requant_u8(sumsV, sumsV, sumsHighV, outV, statsV, rows, secondCols, kBlock, kBlock, cfg->shift, 0u,
                           255u, cfg->multiplier);
      }
    }
    // After each block, statistics element 8 is folded into the running maximum and element 0 into
    // the running minimum.
    std::memcpy(stats, statsBuf, sizeof(stats));
    cfg->observedMax = stats[8] > cfg->observedMax ? stats[8] : cfg->observedMax;
    cfg->observedMin = stats[0] < cfg->observedMin ? stats[0] : cfg->observedMin;
  });

  // After the last block, all eight minima and all eight maxima are folded in.
  std::memcpy(stats, statsBuf, sizeof(stats));
  for (int32_t i = 0; i < 8; i++) {
    cfg->observedMin = stats[i] < cfg->observedMin ? stats[i] : cfg->observedMin;
    cfg->observedMax = stats[8 + i] > cfg->observedMax ? stats[8 + i] : cfg->observedMax;
  }
  return 1;
}

// Recomputes the layer with the reference code, each plane requantised with output 0's stored
// range, and compares it line by line with the output's valid area. Returns 1 on a full match, or
// 0 at the first differing line or when the reference cannot be computed.
int32_t ZARN_batchNormCompareRef(zarnAlgObj_t *algObj, zarnBatchNormBlockCfg_t *cfg, sZARN_Layer_t *layer,
                                 const uint8_t *inAddr, const uint8_t *outAddr, int32_t planes) {
  uint8_t *ref = nullptr;
  if (ZARN_batchNormRefCompute(algObj, cfg, layer, inAddr, planes, 0, ZARN_updateOutQ, &ref) != 0) {
    return 0;
  }
  const int32_t channels = ZARN_batchNormParams(layer)->numChannels;
  const int32_t W = cfg->width;
  const int32_t H = cfg->height;
  int32_t match = 1;
  // match is also the loops' exit condition, so comparison stops at the first differing line.
  for (int32_t n = 0; n < planes && match; n++) {
    for (int32_t c = 0; c < channels && match; c++) {
      const size_t plane = static_cast<size_t>(n) * channels + c;
      for (int32_t y = 0; y < H && match; y++) {
        // The address skips ZARN_BUF_BORDER lines and ZARN_BUF_BORDER bytes, so only the W valid
        // bytes of each line are compared.
        const uint8_t *got = outAddr + ZARN_imageOffset(cfg->outImagePitch, n) + static_cast<int64_t>(c) * cfg->outChPitch +
                             static_cast<int64_t>(y + ZARN_BUF_BORDER) * cfg->outLinePitch + ZARN_BUF_BORDER;
        // The reference is packed without border or pitch. With W 10 and H 4, plane 3 row 2 starts
        // at (3 x 4 + 2) x 10 = 140.
        const uint8_t *want = ref + (plane * H + y) * W;
        if (std::memcmp(got, want, static_cast<size_t>(W)) != 0) {
          match = 0;
        }
      }
    }
  }
  std::free(ref);
  return match;
}

// Runs every channel of every image through ZARN_batchNormRunChannel, with one transfer context
// pair placed in scratch entry 0. The per-channel values are narrowed to 16 bits, the range
// algInit checked. Returns 0 only when the context pair cannot be placed.
int32_t ZARN_batchNormAccelRun(zarnBatchNormBlockCfg_t *cfg, sZARN_Layer_t *layer, uint8_t *inAddr, uint8_t *outAddr,
                               zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnXferCtxPair_t ctx;
  if (ZARN_xferCtxPairPlaceOrSay("BatchNorm layer", scratch[0], &ctx) == 0) {
    return 0;
  }
  const sZARN_BatchNormParams_t *p = ZARN_batchNormParams(layer);
  const int32_t planes = layer->inData[0].dim[ZARN_DIM_N];
  // Offset of the first valid element past the border for each line pitch, added once to every
  // channel pointer.
  const ptrdiff_t firstIn = ZARN_firstValidOffset(cfg->inLinePitch);
  const ptrdiff_t firstOut = ZARN_firstValidOffset(cfg->outLinePitch);
  for (int32_t n = 0; n < planes; n++) {
    for (int32_t c = 0; c < p->numChannels; c++) {
      zarnBatchNormChannel_t v;
      ZARN_batchNormChannelValues(layer, cfg, c, &v);
      uint8_t *inChannel = inAddr + firstIn + ZARN_imageOffset(cfg->inImagePitch, n) + static_cast<int64_t>(c) * cfg->inChPitch;
      uint8_t *outChannel = outAddr + firstOut + ZARN_imageOffset(cfg->outImagePitch, n) + static_cast<int64_t>(c) * cfg->outChPitch;
      ZARN_batchNormRunChannel(cfg, inChannel, v.bias, static_cast<int16_t>(v.scale),
                               static_cast<int16_t>(v.slopeFactor), static_cast<int16_t>(v.slopeShift), outChannel,
                               ctx, scratch);
    }
  }
  return 1;
}

// Runs the set-up, the accelerated run and then the reference comparison, and prints PASSED or
// FAILED. Returns the comparison's result, or 0 when the set-up or the run refuses. Without a
// layer context the messages use layer index -1.
int32_t ZARN_batchNormProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                              uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                              zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnBatchNormBlockCfg_t cfg;
  if (ZARN_batchNormSetupCall(algObj, layerCtx != nullptr ? layerCtx->layerIndex : -1, layer, inPtrs, outPtrs, scratch, &cfg) != 0 ||
      ZARN_batchNormAccelRun(&cfg, layer, inPtrs[0], outPtrs[0], scratch) == 0) {
    ZARN_printf("ZARN_BatchNormLayer  , FAILED!!!!!! ");
    return 0;
  }
  // The observed range gathered over all channels and images is handed over before the comparison.
  ZARN_rangeHook(cfg.observedMin, cfg.observedMax);
  const int32_t r =
      ZARN_batchNormCompareRef(algObj, &cfg, layer, inPtrs[0], outPtrs[0], layer->inData[0].dim[ZARN_DIM_N]);
  ZARN_printf(r == 1 ? "ZARN_BatchNormLayer  , PASSED " : "ZARN_BatchNormLayer  , FAILED!!!!!! ");
  return r;
}
