// Depthwise convolution path: block planning, the two auto-increment transfers, and the per-channel kernels.
//
// Blocks are either whole planes of F channels (each channel's rows moved as one long row, F channels a
// transfer block) or blocks of rows of one channel. Block rows are configured one at a time, with the
// real number of rows of the last one, so that no transfer reads or writes beyond the tensors; channels are
// configured in groups whose transfer regions keep to 16-bit sizes.
#include <cstring>

#include "xfer.h"
#include "zarn_accbound.h"
#include "zarn_blockloop.h"
#include "zarn_conv2d_dw.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"
#include "zema_depthwise_kernels.h"

namespace {

constexpr uint32_t kLocalHalf = 16384;   // an input or output block
constexpr uint32_t kLocalWhole = 32768;  // a work area
constexpr uint32_t kStatsBytes = 256;    // statistics at the base of the work area
constexpr uint32_t kMax16 = 0xFFFFu;

uint32_t roundup16(uint32_t x) { return (x + 15u) & ~15u; }
uint32_t align64(uint32_t x) { return (x + 63u) & ~63u; }

// How the layer is cut into blocks.
struct DwPlan {
  uint32_t chPerBlock; // F
  uint32_t rows;       // output rows per block
};

struct DwGeometry {
  uint32_t G;
  uint32_t kW, kH, sW, sH, dW, dH, padW, padH;
  uint32_t inWidth, inHeight, outWidth, outH;
  uint32_t inLinePitch, outLinePitch;
  uint32_t inChPitch, outChPitch;
  uint32_t inBlkWidth; // local line pitch with one channel a block
  uint32_t P, Q;
};

uint32_t coefBytes(const DwGeometry &g, uint32_t channels) { return align64(2u * g.kW * g.kH * channels); }

// Input rows a block of r output rows reserves (one stride more than it reads, as the plan counts them).
uint32_t inRowsOf(const DwGeometry &g, uint32_t r) { return g.sH * r + g.dH * (g.kH - 1u); }

// Input rows a block of r output rows reads.
uint32_t inRowsRead(const DwGeometry &g, uint32_t r) { return r == 0 ? 0u : g.sH * (r - 1u) + g.dH * (g.kH - 1u) + 1u; }

// Output rows that J input lines give; at least one row, at most the plane.
uint32_t rowsForLines(const DwGeometry &g, uint32_t J) {
  const int64_t span = static_cast<int64_t>(J) + 2 * g.padH - static_cast<int64_t>(g.dH) * (g.kH - 1u) - 1;
  int64_t r = span < 0 ? 1 : span / g.sH + 1;
  if (r < 1) r = 1;
  if (r > g.outH) r = g.outH;
  return static_cast<uint32_t>(r);
}

// Whole planes of all channels first, then fewer channels a block, then one channel in row blocks whose
// height halves with the input lines, down to one row.
DwPlan planBlocks(const DwGeometry &g) {
  const uint64_t P = g.P, Q = g.Q, outH = g.outH;
  const bool testA = P + g.G + coefBytes(g, g.G) + 4u * P * outH <= kLocalWhole && P * outH <= kLocalHalf &&
                     static_cast<uint64_t>(inRowsOf(g, g.outH)) * g.inLinePitch <= kLocalHalf;
  uint32_t J = g.inHeight;
  uint32_t rows = g.outH;
  if (testA) {
    uint32_t F = g.G;
    while (F > 1 && (coefBytes(g, F) + F * P * outH > kLocalHalf ||
                     static_cast<uint64_t>(F) * inRowsOf(g, g.outH) * g.inLinePitch > kLocalHalf)) {
      F >>= 1;
    }
    if (4u * P * outH + P + F + coefBytes(g, F) <= kLocalWhole) return {F, g.outH};
    do {
      J >>= 1;
      rows = rowsForLines(g, J);
    } while (rows > 1 && coefBytes(g, 1) + P + 1u + 4u * P * rows > kLocalWhole);
    return {1, rows};
  }
  while (rows > 1 && (P * rows > kLocalHalf || static_cast<uint64_t>(inRowsOf(g, rows)) * g.inBlkWidth > kLocalHalf)) {
    J >>= 1;
    rows = rowsForLines(g, J);
  }
  while (rows > 1 && 4u * Q * rows + Q + coefBytes(g, 1) + 4u > kLocalWhole) {
    J >>= 1;
    rows = rowsForLines(g, J);
  }
  return {1, rows};
}

// Bytes a channel's input block takes locally, and the furthest byte the multiply-accumulate reads from it.
uint32_t localInChPitch(const DwGeometry &g, const DwPlan &pl) {
  return pl.chPerBlock >= 2 ? g.inLinePitch * inRowsOf(g, pl.rows) : g.inBlkWidth * inRowsOf(g, pl.rows);
}
uint64_t macReadExtent(const DwGeometry &g, const DwPlan &pl) {
  const uint64_t pitch = pl.chPerBlock >= 2 ? g.inLinePitch : g.inBlkWidth;
  const uint64_t steps = (g.outWidth + 15u) / 16u;
  const uint64_t stepBytes = g.sW == 2 ? 32u : 16u;
  return static_cast<uint64_t>(g.sH * (pl.rows - 1u) + g.dH * (g.kH - 1u)) * pitch + steps * stepBytes +
         g.dW * (g.kW - 1u) + 1u;
}

// Whether the plan's blocks fit the three local buffers (input, output and coefficients, work area).
bool planFits(const DwGeometry &g, const DwPlan &pl, const zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  const uint64_t F = pl.chPerBlock;
  const uint64_t n = F >= 2 ? g.P : g.Q;
  const uint64_t inBytes = (F - 1u) * localInChPitch(g, pl) + macReadExtent(g, pl);
  const uint64_t outBytes = F * n * pl.rows + F * 2u * g.kW * g.kH;
  const uint64_t biasTable = (4u * F + 124u) & ~127ull;
  const uint64_t workBytes = kStatsBytes + 4u * n * pl.rows + biasTable + n;
  return inBytes <= static_cast<uint64_t>(scratch[3].size) && outBytes <= static_cast<uint64_t>(scratch[4].size) &&
         workBytes <= static_cast<uint64_t>(scratch[5].size) && localInChPitch(g, pl) <= kMax16 &&
         n * pl.rows <= kMax16 && 2u * n <= kMax16;
}

void setTransferCommon(XFER_TransferProp &t, uint8_t *ext, uint8_t *local) {
  t.extAddress = ext;
  t.intAddress = local;
  t.queue = 0;
  t.roiOffset = 0;
  t.intBlockIncX = 0;
  t.intBlockIncY = 0;
}

// Lays out a transfer of `numChannels` channels of a tensor, each `rows` lines of `width` bytes at `linePitch`,
// channels `chPitch` apart. With two or more channels a block, each channel moves as one long row (its lines
// with the columns between them), `chPerBlock` channels a block, `localChStride` apart in local memory; with
// one, a block is one channel's lines, `localLineStride` apart in local memory.
void setChannelBlocks(XFER_TransferProp &t, uint16_t numChannels, uint16_t chPerBlock, uint32_t rows, uint32_t width,
                      uint16_t linePitch, uint32_t chPitch, uint32_t localChStride, uint16_t localLineStride) {
  if (chPerBlock >= 2) {
    const uint32_t lineRun = (rows - 1u) * linePitch + width;
    t.roiWidth = static_cast<uint16_t>(lineRun);
    t.blockWidth = static_cast<uint16_t>(lineRun);
    t.roiHeight = numChannels;
    t.blockHeight = numChannels < chPerBlock ? numChannels : chPerBlock;
    t.extBlockIncX = static_cast<uint16_t>(lineRun);
    t.extBlockIncY = chPerBlock;
    t.extStride = static_cast<uint16_t>(chPitch);
    t.intStride = static_cast<uint16_t>(localChStride);
  } else {
    const uint32_t linesPerCh = chPitch / linePitch;
    t.roiWidth = static_cast<uint16_t>(width);
    t.blockWidth = static_cast<uint16_t>(width);
    t.roiHeight = static_cast<uint16_t>(linesPerCh * (numChannels - 1u) + rows);
    t.blockHeight = static_cast<uint16_t>(rows);
    t.extBlockIncX = static_cast<uint16_t>(width);
    t.extBlockIncY = static_cast<uint16_t>(numChannels > 1 ? linesPerCh : 0u);
    t.extStride = linePitch;
    t.intStride = localLineStride;
  }
}

using MacFxn = void (*)(zema::VPTR, zema::VPTR, zema::VPTR, zema::VPTR, zema::KARG_U16, zema::KARG_U16,
                        zema::KARG_U16, zema::KARG_U16, zema::KARG_U16, zema::KARG_U16, zema::KARG_U16, int32_t,
                        int32_t, zema::KARG_S16, zema::KARG_S16);

MacFxn selectMac(uint32_t inElemType, uint32_t strideW) {
  const bool isSigned = ZARN_isSignedElem(static_cast<int32_t>(inElemType));
  if (strideW == 1) return isSigned ? zema_dwconv_mac_s1_s8 : zema_dwconv_mac_s1_u8;
  if (strideW == 2) return isSigned ? zema_dwconv_mac_s2_s8 : zema_dwconv_mac_s2_u8;
  return nullptr;
}

// Channels of one transfer configuration: the whole layer, unless a region of one channel a block would
// pass 16-bit row counts, or channel pitches are no whole number of lines.
uint32_t channelsPerConfig(const DwGeometry &g, const DwPlan &pl, uint32_t rowsInBlock) {
  if (pl.chPerBlock >= 2) return g.G;
  if (g.inChPitch % g.inLinePitch != 0 || g.outChPitch % g.outLinePitch != 0) return 1;
  const uint32_t inLines = g.inChPitch / g.inLinePitch;
  const uint32_t outLines = g.outChPitch / g.outLinePitch;
  const uint32_t inRows = inRowsRead(g, rowsInBlock);
  uint32_t byIn = inLines ? (kMax16 - inRows) / inLines + 1u : 1u;
  uint32_t byOut = outLines ? (kMax16 - rowsInBlock) / outLines + 1u : 1u;
  uint32_t c = byIn < byOut ? byIn : byOut;
  if (c > g.G) c = g.G;
  return c < 1 ? 1 : c;
}

// Geometry of a layer of convW result columns as far as a block of one channel depends on it.
DwGeometry oneChannelGeometry(const sZARN_ConvParams_t *p, uint32_t convW) {
  DwGeometry g;
  std::memset(&g, 0, sizeof(g));
  g.G = 1;
  g.kW = static_cast<uint32_t>(p->kernelW);
  g.kH = static_cast<uint32_t>(p->kernelH);
  g.sW = static_cast<uint32_t>(p->strideW);
  g.sH = static_cast<uint32_t>(p->strideH);
  g.dW = static_cast<uint32_t>(p->dilationW);
  g.dH = static_cast<uint32_t>(p->dilationH);
  g.outWidth = convW;
  g.outH = 1;
  g.inBlkWidth = g.sW * g.outWidth + g.dW * (g.kW - 1u);
  g.Q = roundup16(g.outWidth);
  return g;
}

}  // namespace

int32_t ZARN_conv2dDwRowFits(const sZARN_ConvParams_t *p, int32_t convW) {
  if (p->kernelW <= 0 || p->kernelH <= 0 || p->strideW <= 0 || p->strideH <= 0 || p->dilationW < 0 ||
      p->dilationH < 0 || convW <= 0 || convW > static_cast<int32_t>(kMax16)) {
    return 0;
  }
  const DwGeometry g = oneChannelGeometry(p, static_cast<uint32_t>(convW));
  if (g.inBlkWidth > kMax16) return 0;
  zarnScratchMem_t local[ZARN_NUM_SCRATCH];
  std::memset(local, 0, sizeof(local));
  local[3].size = ZARN_BLOCK_BUF_SIZE;
  local[4].size = ZARN_BLOCK_BUF_SIZE;
  local[5].size = ZARN_BLOCK_BUF_SIZE;
  return planFits(g, DwPlan{1u, 1u}, local) ? 1 : 0;
}

int32_t ZARN_conv2dDwTiledShape(const sZARN_ConvParams_t *p) {
  if (p->strideW != 1 || p->strideH != 1 || p->dilationW != 1 || p->dilationH != 1) return 0;
  const bool oneTap = p->kernelW == 1 && p->kernelH == 1;
  const bool threeByThree = p->kernelW == 3 && p->kernelH == 3;
  const bool column = p->kernelW == 1 && p->kernelH > 1;
  return (oneTap || threeByThree || column) ? 1 : 0;
}

int32_t ZARN_conv2dDwSetupInDma(const zarnDwBlockParams_t *rec, XFER_AutoIncContext *context, uint16_t numChannels,
                                uint16_t chPerBlock, uint16_t rows, uint8_t *start) {
  XFER_AutoIncInitParams params;
  std::memset(&params, 0, sizeof(params));
  params.transferType = XFER_TYPE_IN;
  params.inCount = 1;
  XFER_TransferProp &t = params.transfers[0];
  setTransferCommon(t, start, rec->inLocal);
  const uint32_t readRows = rows == 0 ? 0u : rec->strideH * (rows - 1u) + rec->dilationH * (rec->kernelH - 1u) + 1u;
  const uint32_t readWidth = rec->strideW * (rec->outWidth - 1u) + rec->dilationW * (rec->kernelW - 1u) + 1u;
  // A long row per channel runs from the block's first line, at the tensor's line pitch, to the last byte read.
  setChannelBlocks(t, numChannels, chPerBlock, readRows, readWidth, rec->inLinePitch, rec->inChPitch,
                   static_cast<uint32_t>(rec->inLinePitch) * rec->inBlkRows, rec->inBlkWidth);
  XFER_autoIncInit(context, &params);
  return XFER_autoIncConfigure(context, XFER_TYPE_IN);
}

int32_t ZARN_conv2dDwSetupOutDma(const zarnDwBlockParams_t *rec, XFER_AutoIncContext *context, uint16_t numChannels,
                                 uint16_t chPerBlock, uint16_t rows, uint8_t *start) {
  XFER_AutoIncInitParams params;
  std::memset(&params, 0, sizeof(params));
  params.transferType = XFER_TYPE_BOTH;
  params.inCount = 0;
  params.outCount = 1;
  XFER_TransferProp &t = params.transfers[0];
  setTransferCommon(t, start, rec->outLocal);
  // A long row per channel holds its rows with the border columns between them (written as 0).
  setChannelBlocks(t, numChannels, chPerBlock, rows, rec->outWidth, rec->outLinePitch, rec->outChPitch,
                   static_cast<uint32_t>(rec->outLinePitch) * rec->outRows, rec->outWidth);
  XFER_autoIncInit(context, &params);
  return XFER_autoIncConfigure(context, XFER_TYPE_BOTH);
}

int32_t ZARN_conv2dDepthwise(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                             uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                             zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], int32_t *minOut, int32_t *maxOut,
                             const zarnConvSizes_t *sizes) {
  (void)algObj;
  const sZARN_ConvParams_t *p = reinterpret_cast<const sZARN_ConvParams_t *>(layer->layerParams.words);
  const bool relu = p->enableRelu == 1;
  int32_t resultMax = 0;
  int32_t resultMin = relu ? 0 : -1;
  *minOut = resultMin;
  *maxOut = resultMax;

  DwGeometry g;
  g.G = static_cast<uint32_t>(p->numGroups);
  g.kW = static_cast<uint32_t>(p->kernelW);
  g.kH = static_cast<uint32_t>(p->kernelH);
  g.sW = static_cast<uint32_t>(p->strideW);
  g.sH = static_cast<uint32_t>(p->strideH);
  g.dW = static_cast<uint32_t>(p->dilationW);
  g.dH = static_cast<uint32_t>(p->dilationH);
  g.padW = static_cast<uint32_t>(p->padW);
  g.padH = static_cast<uint32_t>(p->padH);
  g.inWidth = static_cast<uint32_t>(sizes->inWidth);
  g.inHeight = static_cast<uint32_t>(sizes->inHeight);
  g.outWidth = static_cast<uint32_t>(sizes->convW);
  g.outH = static_cast<uint32_t>(sizes->convH);
  g.inLinePitch = static_cast<uint32_t>(sizes->inLinePitch);
  g.outLinePitch = static_cast<uint32_t>(sizes->outLinePitch);
  g.inChPitch = static_cast<uint32_t>(sizes->inChPitch);
  g.outChPitch = static_cast<uint32_t>(sizes->outChPitch);
  g.inBlkWidth = g.sW * g.outWidth + g.dW * (g.kW - 1u);
  g.P = roundup16(g.outLinePitch);
  g.Q = roundup16(g.outWidth);

  if (g.G == 0 || g.kW == 0 || g.kH == 0 || g.sW == 0 || g.sH == 0 || g.outWidth == 0 || g.outH == 0 ||
      g.inLinePitch == 0 || g.outLinePitch == 0 || g.inLinePitch > kMax16 || g.outLinePitch > kMax16 ||
      g.inBlkWidth > kMax16) {
    ZARN_printf("Depthwise convolution layer %d: sizes out of range!\n", layerCtx->layerIndex);
    return 0;
  }

  zarnXferCtxPair_t ctx;
  if (ZARN_xferCtxPairPlace(scratch[0], &ctx) == 0) {
    ZARN_printf("Required L1 memory : %5d !! \n", static_cast<int32_t>(ZARN_XFER_CTX_PAIR_BYTES));
    return 0;
  }
  DwPlan plan = planBlocks(g);
  // Whole planes move a channel a transfer row: its channel pitches must be 16-bit strides. A long row also
  // covers the columns between the result's lines, so an output record wider than the result (whose columns
  // past the result belong to no one here) takes one channel a block, whose rows hold only the result.
  const bool recordWider = layer->outData[0].dim[ZARN_DIM_W] > static_cast<int32_t>(g.outWidth);
  if (plan.chPerBlock >= 2 && (g.inChPitch > kMax16 || g.outChPitch > kMax16 || recordWider)) plan.chPerBlock = 1;
  // Blocks of one output row of one channel are the last resort (the halving of the plan may stop short of it).
  if (!planFits(g, plan, scratch)) plan = DwPlan{1u, 1u};
  if (!planFits(g, plan, scratch)) {
    ZARN_printf("Depthwise convolution layer %d: a block of one row does not fit the local buffers!\n",
                layerCtx->layerIndex);
    return 0;
  }
  const uint32_t F = plan.chPerBlock;
  const uint32_t rows = plan.rows;
  const uint32_t n = F >= 2 ? g.P : g.Q;
  const uint32_t numBlockRows = (g.outH + rows - 1u) / rows;

  uint8_t *inLocal = static_cast<uint8_t *>(scratch[3].base);
  uint8_t *outLocal = static_cast<uint8_t *>(scratch[4].base);
  uint8_t *coefLocal = outLocal + static_cast<size_t>(F) * n * rows;
  uint8_t *work = static_cast<uint8_t *>(scratch[5].base);
  int32_t *stats = reinterpret_cast<int32_t *>(work);
  int32_t *accEven = reinterpret_cast<int32_t *>(work + kStatsBytes);
  int32_t *accOdd = accEven + static_cast<size_t>(n / 2u) * rows;
  int32_t *biasTable = accEven + static_cast<size_t>(n) * rows;
  uint8_t *colMap = reinterpret_cast<uint8_t *>(biasTable) + ((4u * F + 124u) & ~127u);

  const uint32_t inLocalChPitch = localInChPitch(g, plan);
  const uint32_t outLocalChPitch = g.outLinePitch * rows;
  const uint32_t kernelInPitch = F >= 2 ? g.inLinePitch : g.inBlkWidth;
  const uint32_t kernelOutPitch = F >= 2 ? g.outLinePitch : g.outWidth;
  // Only the result's columns are requantised; the columns between a plane's lines, which the long rows of
  // whole planes carry out with them, stay as zeroed here once a call (the requantise kernel writes 0 for the
  // masked columns of its last step, and never reaches past them).
  const uint32_t requantCols = g.outWidth;
  const uint32_t taps = g.kW * g.kH;

  zarnDwBlockParams_t rec;
  std::memset(&rec, 0, sizeof(rec));
  rec.inLocal = inLocal;
  rec.outLocal = outLocal;
  rec.inWidth = static_cast<uint16_t>(g.inWidth);
  rec.inHeight = static_cast<uint16_t>(g.inHeight);
  rec.outWidth = static_cast<uint16_t>(g.outWidth);
  rec.outRows = static_cast<uint16_t>(rows);
  rec.inLinePitch = static_cast<uint16_t>(g.inLinePitch);
  rec.outLinePitch = static_cast<uint16_t>(g.outLinePitch);
  rec.inBlkWidth = static_cast<uint16_t>(g.inBlkWidth);
  rec.inBlkRows = static_cast<uint16_t>(inRowsOf(g, rows));
  rec.outBlkWidth = rec.outWidth;
  rec.outBlkRows = rec.outRows;
  rec.inElemType = static_cast<uint32_t>(sizes->inElemType);
  rec.outElemType = relu ? ZARN_DT_UINT8 : ZARN_DT_INT8;
  rec.inChPitch = g.inChPitch;
  rec.inChsPerGroup = 1;
  rec.one = 1;
  rec.kernelW = static_cast<uint16_t>(g.kW);
  rec.kernelH = static_cast<uint16_t>(g.kH);
  rec.dilationW = static_cast<uint16_t>(g.dW);
  rec.dilationH = static_cast<uint16_t>(g.dH);
  rec.strideW = static_cast<uint16_t>(g.sW);
  rec.strideH = static_cast<uint16_t>(g.sH);
  rec.padW = static_cast<uint16_t>(g.padW);
  rec.padH = static_cast<uint16_t>(g.padH);
  rec.outChsPerGroup = 1;
  rec.outChPitch = g.outChPitch;
  rec.roundBits = static_cast<uint16_t>(p->weightsQ + p->inDataQ - p->outDataQ);
  rec.outShift = static_cast<uint16_t>(sizes->shift);
  rec.outMultiplier = static_cast<uint16_t>(sizes->outScale);
  rec.quantStyle = sizes->quantStyle;
  rec.biasScale = sizes->biasScale;
  rec.zeroWeight = sizes->quantStyle == ZARN_quantStyleDynamic ? p->zeroWeightValue : 0;
  rec.blockMax = 0;
  rec.blockMin = relu ? 0 : -1;
  rec.prevMax = layer->outData[0].maxVal;
  rec.prevMin = layer->outData[0].minVal;

  const int16_t lo = relu ? 0 : -128;
  const int16_t hi = relu ? 255 : 127;
  const MacFxn mac = selectMac(rec.inElemType, g.sW);
  const int16_t *coeffs = reinterpret_cast<const int16_t *>(layerCtx->conv.coeffBuf);
  const int16_t *bias = static_cast<const int16_t *>(ZARN_devMemResolve(p->bias));
  const size_t biasCount = ZARN_devMemSize(p->bias) / sizeof(int16_t);
  const uint32_t batchCount = sizes->batchCount > 0 ? static_cast<uint32_t>(sizes->batchCount) : 0u;

  if (F >= 2) std::memset(outLocal, 0, static_cast<size_t>(F) * n * rows);

  for (uint32_t b = 0; b < batchCount; b++) {
    uint8_t *inStart = inPtrs[0] + ZARN_imageOffset(sizes->inImagePitch, b) +
                       static_cast<size_t>(ZARN_BUF_BORDER - g.padH) * g.inLinePitch + (ZARN_BUF_BORDER - g.padW);
    if (layer->strideOffsetFlag) inStart += static_cast<size_t>(g.sH - 1u) * g.inLinePitch + (g.sW - 1u);
    uint8_t *outStart = outPtrs[0] + ZARN_imageOffset(sizes->outImagePitch, b) +
                        static_cast<size_t>(ZARN_BUF_BORDER) * g.outLinePitch + ZARN_BUF_BORDER;
    rec.inStart = inStart;
    rec.outStart = outStart;
    for (uint32_t k = 0; k < 8; k++) {
      stats[k] = -1;
      stats[8 + k] = 0;
    }
    XFER_globalReset();
    std::memset(colMap, 0, n);
    std::memset(colMap, 255, g.outWidth);

    XFER_AutoIncContext *inCtx = ctx.in;
    XFER_AutoIncContext *outCtx = ctx.out;
    for (uint32_t br = 0; br < numBlockRows; br++) {
      const uint32_t rowsHere = (br + 1u == numBlockRows) ? g.outH - br * rows : rows;
      const uint32_t perConfig = channelsPerConfig(g, plan, rowsHere);
      for (uint32_t c0 = 0; c0 < g.G; c0 += perConfig) {
        const uint32_t chans = (g.G - c0) < perConfig ? (g.G - c0) : perConfig;
        uint8_t *inFrom = inStart + static_cast<size_t>(c0) * g.inChPitch +
                          static_cast<size_t>(br) * rows * g.sH * g.inLinePitch;
        uint8_t *outTo = outStart + static_cast<size_t>(c0) * g.outChPitch +
                         static_cast<size_t>(br) * rows * g.outLinePitch;
        const int32_t inStatus = ZARN_conv2dDwSetupInDma(&rec, inCtx, static_cast<uint16_t>(chans),
                                                         static_cast<uint16_t>(F), static_cast<uint16_t>(rowsHere),
                                                         inFrom);
        const int32_t outStatus = ZARN_conv2dDwSetupOutDma(&rec, outCtx, static_cast<uint16_t>(chans),
                                                           static_cast<uint16_t>(F), static_cast<uint16_t>(rowsHere),
                                                           outTo);
        if (inStatus != 0 || outStatus != 0) {
          ZARN_printf("Depthwise convolution layer %d: transfers could not be configured!\n", layerCtx->layerIndex);
          return 0;
        }
        // The outbound position starts one block before the first: this pair moves nothing.
        XFER_autoIncTriggerOut(outCtx);
        XFER_autoIncWaitOut(outCtx);

        const uint32_t blocks = (chans + F - 1u) / F;
        for (uint32_t blk = 0; blk < blocks; blk++) {
          XFER_autoIncTriggerIn(inCtx);
          XFER_autoIncWaitIn(inCtx);
          const uint32_t first = c0 + blk * F;
          const uint32_t inBlock = (chans - blk * F) < F ? (chans - blk * F) : F;
          for (uint32_t i = 0; i < inBlock; i++) {
            const uint32_t c = first + i;
            XFER_memcpy2D(coefLocal + static_cast<size_t>(i) * 2u * taps, coeffs + static_cast<size_t>(c) * taps,
                          static_cast<uint16_t>(2u * taps), 1, 0, 0);
            const int32_t raw = (bias != nullptr && c < biasCount) ? bias[c] : 0;
            ZARN_biasTermScaled(&rec.biasScale, raw, &biasTable[i]);
          }
          for (uint32_t i = 0; i < inBlock; i++) {
            zema::VPTR inPtr(inLocal + static_cast<size_t>(i) * (F >= 2 ? inLocalChPitch : 0u));
            zema::VPTR coefPtr(coefLocal + static_cast<size_t>(i) * 2u * taps);
            zema::VPTR evenPtr(accEven), oddPtr(accOdd);
            if (mac != nullptr) {
              mac(inPtr, coefPtr, evenPtr, oddPtr, g.outWidth, rowsHere, g.kW, g.kH, g.sH, kernelInPitch, 2u * n,
                  rec.roundBits, biasTable[i], static_cast<uint16_t>(lo), static_cast<uint16_t>(hi));
            }
            // Both halves (n x rows words from accEven): sums the bias term takes past int32 saturate.
            if (ZARN_accTermCanPass(biasTable[i])) {
              ZARN_accSaturateWords(accEven, static_cast<size_t>(n) * rows, biasTable[i]);
            }
            zema::VPTR sumEven(accEven), sumOdd(accOdd);
            zema::VPTR evenLow(accEven), evenHigh(reinterpret_cast<uint8_t *>(accEven) + 2);
            zema::VPTR oddLow(accOdd), oddHigh(reinterpret_cast<uint8_t *>(accOdd) + 2);
            zema::VPTR outPtr(outLocal + static_cast<size_t>(i) * (F >= 2 ? outLocalChPitch : 0u));
            zema::VPTR statsPtr(stats), mapPtr(colMap);
            if (relu) {
              zema_dwconv_requant_u8(sumEven, sumOdd, evenLow, evenHigh, oddLow, oddHigh, outPtr, statsPtr, mapPtr,
                                     1, rowsHere, requantCols, 2u * n, kernelOutPitch, 0, 0, rec.outShift,
                                     static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), rec.outMultiplier);
            } else {
              zema_dwconv_requant_s8(sumEven, sumOdd, evenLow, evenHigh, oddLow, oddHigh, outPtr, statsPtr, mapPtr,
                                     1, rowsHere, requantCols, 2u * n, kernelOutPitch, 0, 0, rec.outShift,
                                     static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), rec.outMultiplier);
            }
          }
          XFER_autoIncTriggerOut(outCtx);
          XFER_autoIncWaitOut(outCtx);
        }
        XFER_autoIncDeconfigure(inCtx, XFER_TYPE_IN);
        XFER_autoIncDeconfigure(outCtx, XFER_TYPE_BOTH);
      }
    }

    // Fold the lanes of the batch item's statistics.
    for (uint32_t k = 0; k < 8; k++) {
      if (stats[8 + k] > rec.blockMax) rec.blockMax = stats[8 + k];
      if (stats[k] < rec.blockMin) rec.blockMin = stats[k];
    }
    if (relu) rec.blockMin = 0;
    if (rec.blockMax > resultMax) resultMax = rec.blockMax;
    if (rec.blockMin < resultMin) resultMin = rec.blockMin;
  }
  *minOut = resultMin;
  *maxOut = resultMax;
  return 1;
}
