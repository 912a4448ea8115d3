// Deconvolution layer: the accelerator path. Each group's channel moves through the local input buffer in
// blocks of 16 x 16 input positions with their pad borders; the four output phases of a block are computed by
// the deconvolution kernels and interleaved into a 32 x 32 output block, which moves back out. The input walk
// takes as many blocks as the output walk, so a kernel longer than 2 pad + 2 (whose output reaches past twice
// the input) also gets its last output block. Local input positions outside the input tensor's data are
// cleared before the kernels run, so no result depends on what its border holds.
#include "zarn_deconv.h"

#include <cstring>

#include "xfer.h"
#include "zarn_arith.h"
#include "zarn_blockloop.h"
#include "zarn_deconv_ref.h"
#include "zarn_deconv_setup.h"
#include "zarn_devmem.h"
#include "zarn_printf.h"
#include "zarn_quant.h"
#include "zema_deconv_kernels.h"

namespace {

// Scratch entry 5, the work area: statistics, four phase buffers, the phase coefficient table.
constexpr uint32_t kPhaseBase = 256;
// Each accumulator phase is 16 rows at a 64-byte pitch (16 int32 per row), so the four phases
// occupy 256 + 4 x 1024 = 4352 bytes, which is exactly kTableBase.
constexpr uint32_t kAccPhaseBytes = 1024;  // 16 rows of 16 int32
constexpr uint32_t kAccPitch = 64;
// The byte phases of the fixed-point path reuse the start of the same area: four buffers of 16 x
// 16 bytes fill 256..1280.
constexpr uint32_t kBytePhaseBytes = 256;  // 16 rows of 16 bytes
constexpr uint32_t kBytePitch = 16;
constexpr uint32_t kTableBase = 4352;
// 64 bytes at offset 0 of the work area, below kPhaseBase, so the statistics and the phase buffers
// never overlap.
constexpr uint32_t kStatsBytes = 16 * sizeof(int32_t);  // 8 lane minima, then 8 lane maxima
static_assert(kPhaseBase >= kStatsBytes, "the statistics lie below the phase buffers");
static_assert(kPhaseBase + 4 * kAccPhaseBytes <= kTableBase, "the phase buffers lie below the coefficient table");

// With stride 2, the 16 input positions a block advances produce 32 output positions, so input and
// output walks move block for block.
constexpr int32_t kInStep = 16;   // input positions a block advances
constexpr int32_t kOutBlock = 32; // output positions a block holds each way

using MacFxn = void (*)(zema::VPTR, zema::VPTR, zema::VPTR, zema::KARG_U16, zema::KARG_U16, zema::KARG_U16,
                        zema::KARG_U16, zema::KARG_U16, zema::KARG_U16, int32_t, zema::KARG_S16, zema::KARG_S16);
using DirectFxn = void (*)(zema::VPTR, zema::VPTR, zema::VPTR, zema::KARG_U16, zema::KARG_U16, zema::KARG_U16,
                           zema::KARG_U16, zema::KARG_U16, zema::KARG_U16, int32_t, zema::KARG_S16, zema::KARG_S16,
                           int32_t);
using RequantFxn = void (*)(zema::VPTR, zema::VPTR, zema::VPTR, zema::VPTR, zema::VPTR, zema::VPTR, zema::KARG_U16,
                            zema::KARG_U16, zema::KARG_U16, zema::KARG_U16, zema::KARG_U16, zema::KARG_U16,
                            zema::KARG_U16, zema::KARG_U16, zema::KARG_S16, zema::KARG_S16, int32_t, zema::KARG_U16);

int32_t maxOf(int32_t a, int32_t b) { return a > b ? a : b; }

// Region an input walk of `blocks` blocks covers from its first pad position: all of the data, and long
// enough for the walk to take that many blocks of `reach` positions 16 apart.
int32_t inputRegion(int32_t inSize, int32_t pad, int32_t blocks, int32_t reach) {
  // For two or more blocks the region ends one position past the end of block blocks - 2 (which
  // starts at 16 (blocks - 2) and spans reach), so the walk needs one block more; e.g. blocks 3,
  // reach 20 gives 16 + 20 + 1 = 37. With one block only the data and pad count.
  const int32_t forCount = blocks >= 2 ? kInStep * (blocks - 2) + reach + 1 : 0;
  return maxOf(inSize + pad, forCount);
}

// The record is cleared first so fields not set here are zero; every size and pitch is narrowed to
// 16 bits, and the ROI sizes are compared with 0xFFFF before this is called.
void setTransfer(XFER_TransferProp &t, int32_t roiW, int32_t roiH, int32_t blockW, int32_t blockH, int32_t inc,
                 uint8_t *ext, uint8_t *local, int32_t extStride, int32_t intStride) {
  std::memset(&t, 0, sizeof(t));
  t.roiWidth = static_cast<uint16_t>(roiW);
  t.roiHeight = static_cast<uint16_t>(roiH);
  t.blockWidth = static_cast<uint16_t>(blockW);
  t.blockHeight = static_cast<uint16_t>(blockH);
  t.extBlockIncX = static_cast<uint16_t>(inc);
  t.extBlockIncY = static_cast<uint16_t>(inc);
  t.extAddress = ext;
  t.intAddress = local;
  t.extStride = static_cast<uint16_t>(extStride);
  t.intStride = static_cast<uint16_t>(intStride);
}

// The layer's geometry for one call.
struct Walk {
  // Phase geometry from kernel and pad: reach, taps, offsets into the local block and into the
  // coefficient table for each of the four phases.
  zarnDeconvPhases_t ph;
  int32_t roiW, roiH;     // input region from the first pad position
  int32_t blockW, blockH; // input block
};

}  // namespace

// Every channel is one group: for each image and group the two transfers are configured, the block
// loop runs, and the transfers are deconfigured again, so each channel starts from a fresh
// configuration.
int32_t ZARN_deconvAccelRun(sZARN_Layer_t *layer, int32_t layerIndex, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                            uint8_t *outPtrs[ZARN_MAX_OUT_BUFS], zarnScratchMem_t scratch[ZARN_NUM_SCRATCH],
                            const zarnDeconvSizes_t *sizes, int32_t *minOut, int32_t *maxOut) {
  const sZARN_ConvParams_t *p = ZARN_convParams(layer);
  const zarnDeconvSizes_t &s = *sizes;
  // Every style except the fixed one goes through accumulate-then-requantise; the fixed style uses
  // the direct kernels with fixedShift.
  const bool dynamic = s.quantStyle != ZARN_quantStyleFixed;
  const bool inSigned = s.inElemType == ZARN_DT_INT8;
  const bool outSigned = s.outElemType == ZARN_DT_INT8;
  // Clamp bounds passed to every kernel, the full range of the output element type.
  const int16_t lo = outSigned ? -128 : 0;
  const int16_t hi = outSigned ? 127 : 255;
  // A group count of 0 or below is treated as a single group.
  const int32_t groups = p->numGroups > 0 ? p->numGroups : 1;

  Walk wk;
  ZARN_deconvPhases(p->kernelW, p->kernelH, p->padW, p->padH, &wk.ph);
  // Output blocks each way, e.g. outW 70 gives 3 blocks of 32, the last one 6 wide.
  const int32_t blocksX = ZARN_ceilDiv(s.outW, kOutBlock);
  const int32_t blocksY = ZARN_ceilDiv(s.outH, kOutBlock);
  wk.roiW = inputRegion(s.inW, p->padW, blocksX, wk.ph.reachW);
  wk.roiH = inputRegion(s.inH, p->padH, blocksY, wk.ph.reachH);
  // A region shorter than the reach (a single block) shrinks the input block to the region.
  wk.blockW = ZARN_minOf(wk.ph.reachW, wk.roiW);
  wk.blockH = ZARN_minOf(wk.ph.reachH, wk.roiH);

  int32_t runMin = -1;
  int32_t runMax = 0;
  // What the blocks need: the contexts, the local buffers, and a walk that stays in the tensors' borders.
  const size_t tableBytes = static_cast<size_t>(wk.ph.tableLen) * sizeof(int16_t);
  // With no images nothing is checked or written, and the function still returns 1.
  bool ready = s.N > 0;
  zarnXferCtxPair_t ctx;
  // Entry 0 holds both transfer contexts, entry 3 one input block (pitch x rows), entry 4 one 32 x
  // 32 output block, and entry 5 the work area up to the end of the coefficient table.
  if (ready && (ZARN_xferCtxPairPlace(scratch[0], &ctx) == 0 ||
                scratch[3].base == nullptr ||
                static_cast<size_t>(scratch[3].size) < static_cast<size_t>(wk.ph.blockPitch) * wk.ph.blockRows ||
                scratch[4].base == nullptr || scratch[4].size < kOutBlock * kOutBlock || scratch[5].base == nullptr ||
                static_cast<size_t>(scratch[5].size) < kTableBase + tableBytes)) {
    ZARN_printf("Deconvolution layer %d: the local buffers cannot hold its blocks!\n", layerIndex);
    ready = false;
  }
  // The walk starts pad positions before the data, so it reaches roi - pad positions past the
  // first valid element; that must stay inside the data plus its border, and the ROI must fit the
  // 16-bit fields.
  if (ready && (s.outW < 1 || s.outH < 1 || wk.roiW - p->padW > s.inW + ZARN_BUF_BORDER ||
                wk.roiH - p->padH > s.inH + ZARN_BUF_BORDER || wk.roiW > 0xFFFF || wk.roiH > 0xFFFF)) {
    ZARN_printf("Deconvolution layer %d: its blocks would pass the input's border!\n", layerIndex);
    ready = false;
  }

  if (ready) {
    uint8_t *inLocal = static_cast<uint8_t *>(scratch[3].base);
    uint8_t *outLocal = static_cast<uint8_t *>(scratch[4].base);
    uint8_t *work = static_cast<uint8_t *>(scratch[5].base);
    int32_t *stats = reinterpret_cast<int32_t *>(work);
    int16_t *table = reinterpret_cast<int16_t *>(work + kTableBase);
    XFER_AutoIncContext *inCtx = ctx.in;
    XFER_AutoIncContext *outCtx = ctx.out;
    const uint8_t *weights = static_cast<const uint8_t *>(ZARN_devMemResolve(p->weights));
    const int16_t *bias = static_cast<const int16_t *>(ZARN_devMemResolve(p->bias));
    const int32_t taps = p->kernelW * p->kernelH;
    const MacFxn mac = inSigned ? zema_deconv_phase_mac_s8 : zema_deconv_phase_mac_u8;
    const DirectFxn direct = inSigned ? zema_deconv_phase_direct_s8 : zema_deconv_phase_direct_u8;
    const RequantFxn requant = outSigned ? zema_deconv_requant_s8 : zema_deconv_requant_u8;
    const int32_t P = wk.ph.blockPitch;

    // Both loops test ready, so the first failed configuration stops all remaining channels and
    // images.
    for (int32_t n = 0; n < s.N && ready; n++) {
      for (int32_t g = 0; g < groups && ready; g++) {
        // In dynamic styles the int16 bias is rescaled by the bias scale; in the fixed style it is
        // used as stored.
        const int32_t biasValue = dynamic ? ZARN_deconvBiasValue(bias[g], &s.biasScale) : bias[g];
        // Lane minima start at -1 and maxima at 0 for each channel, before requant records into
        // them.
        for (int32_t k = 0; k < 8; k++) {
          stats[k] = -1;
          stats[8 + k] = 0;
        }
        // Coefficients of channel g start g x kernelW x kernelH elements into the weights.
        ZARN_deconvFillPhaseTable(&wk.ph, weights, static_cast<uint32_t>(g * taps), p->kernelW, s.coefElemSize,
                                  s.quantStyle, s.zeroPoint, table);

        // The source starts padH lines and padW columns before the first valid element of channel
        // g of image n, inside the tensor's border.
        uint8_t *src = inPtrs[0] + static_cast<ptrdiff_t>(ZARN_BUF_BORDER - p->padH) * s.inLinePitch +
                       (ZARN_BUF_BORDER - p->padW) + ZARN_imageOffset(s.inImagePitch, n) +
                       static_cast<ptrdiff_t>(g) * s.inChPitch;
        uint8_t *dst = outPtrs[0] + static_cast<ptrdiff_t>(ZARN_BUF_BORDER) * s.outLinePitch + ZARN_BUF_BORDER +
                       ZARN_imageOffset(s.outImagePitch, n) + static_cast<ptrdiff_t>(g) * s.outChPitch;
        XFER_TransferProp inRec, outRec;
        setTransfer(inRec, wk.roiW, wk.roiH, wk.blockW, wk.blockH, kInStep, src, inLocal, s.inLinePitch, P);
        setTransfer(outRec, s.outW, s.outH, ZARN_minOf(kOutBlock, s.outW), ZARN_minOf(kOutBlock, s.outH), kOutBlock,
                    dst, outLocal, s.outLinePitch, kOutBlock);
        // Each input block must pair with exactly one output block, so the two walks must agree on
        // blocks per row and block rows.
        if (ZARN_blockSetSetup(ctx, &inRec, 1, &outRec, 1) != 0 || inCtx->blocksPerRow != outCtx->blocksPerRow ||
            inCtx->blockRows != outCtx->blockRows) {
          ZARN_printf("Deconvolution layer %d: transfers could not be configured!\n", layerIndex);
          ready = false;
          break;
        }

        ZARN_runBlockLoop(inCtx, outCtx, [&](const zarnBlockPos_t &pos) {
          // Input positions outside the data count as 0.
          const int32_t col0 = kInStep * pos.blockCol - p->padW;
          const int32_t row0 = kInStep * pos.blockRow - p->padH;
          const int32_t left = ZARN_minOf(maxOf(0, -col0), wk.ph.reachW);
          const int32_t right = ZARN_minOf(maxOf(0, s.inW - col0), wk.ph.reachW);
          for (int32_t i = 0; i < wk.ph.reachH; i++) {
            uint8_t *line = inLocal + static_cast<ptrdiff_t>(i) * P;
            const int32_t row = row0 + i;
            // Rows above or below the data are cleared across the whole reach.
            if (row < 0 || row >= s.inH) {
              std::memset(line, 0, static_cast<size_t>(wk.ph.reachW));
              continue;
            }
            if (left > 0) std::memset(line, 0, static_cast<size_t>(left));
            if (right < wk.ph.reachW) std::memset(line + right, 0, static_cast<size_t>(wk.ph.reachW - right));
          }

          // The phases of a partial last block stop at the rows and columns the output transfer writes.
          const uint32_t phaseW =
              static_cast<uint32_t>(ZARN_minOf(kOutBlock, s.outW - kOutBlock * pos.blockCol) + 1) / 2;
          const uint32_t phaseH =
              static_cast<uint32_t>(ZARN_minOf(kOutBlock, s.outH - kOutBlock * pos.blockRow) + 1) / 2;
          zema::VPTR outPtr(outLocal);
          if (dynamic) {
            // Each phase accumulates its own taps into int32 sums; requant then scales, adds bias,
            // clamps, interleaves the four phases into the 32-wide output block and updates the
            // lane statistics.
            for (int32_t ph = 0; ph < 4; ph++) {
              zema::VPTR inPtr(inLocal + wk.ph.inOff[ph]);
              zema::VPTR coefPtr(table + wk.ph.tableOff[ph]);
              zema::VPTR accPtr(work + kPhaseBase + ph * kAccPhaseBytes);
              mac(inPtr, coefPtr, accPtr, phaseW, phaseH, static_cast<uint32_t>(wk.ph.tapsW[ph]),
                  static_cast<uint32_t>(wk.ph.tapsH[ph]), static_cast<uint32_t>(P), kAccPitch, s.outShift,
                  static_cast<uint16_t>(lo), static_cast<uint16_t>(hi));
            }
            zema::VPTR a0(work + kPhaseBase), a1(work + kPhaseBase + kAccPhaseBytes);
            zema::VPTR a2(work + kPhaseBase + 2 * kAccPhaseBytes), a3(work + kPhaseBase + 3 * kAccPhaseBytes);
            zema::VPTR statsPtr(stats);
            requant(a0, a1, a2, a3, outPtr, statsPtr, phaseW, phaseH, kAccPitch, kOutBlock, kAccPhaseBytes,
                    kOutBlock * kOutBlock, 1, static_cast<uint32_t>(s.outShift), static_cast<uint16_t>(lo),
                    static_cast<uint16_t>(hi), biasValue, static_cast<uint32_t>(s.outMultiplier));
          } else {
            // Each phase is computed straight to clamped bytes with bias and fixedShift, and the
            // merge interleaves the four byte planes into the output block.
            for (int32_t ph = 0; ph < 4; ph++) {
              zema::VPTR inPtr(inLocal + wk.ph.inOff[ph]);
              zema::VPTR coefPtr(table + wk.ph.tableOff[ph]);
              zema::VPTR planePtr(work + kPhaseBase + ph * kBytePhaseBytes);
              direct(inPtr, coefPtr, planePtr, phaseW, phaseH, static_cast<uint32_t>(wk.ph.tapsW[ph]),
                     static_cast<uint32_t>(wk.ph.tapsH[ph]), static_cast<uint32_t>(P), kBytePitch, s.fixedShift,
                     static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), biasValue);
            }
            zema::VPTR q0(work + kPhaseBase), q1(work + kPhaseBase + kBytePhaseBytes);
            zema::VPTR q2(work + kPhaseBase + 2 * kBytePhaseBytes), q3(work + kPhaseBase + 3 * kBytePhaseBytes);
            zema_deconv_phase_merge(q0, q1, q2, q3, outPtr, phaseW, phaseH, kBytePitch, kOutBlock, kBytePhaseBytes,
                                    kOutBlock * kOutBlock, 1);
          }
        });
        // The input context is deconfigured for its inbound side only and the output context for
        // both sides, before the next channel configures them again.
        XFER_autoIncDeconfigure(inCtx, XFER_TYPE_IN);
        XFER_autoIncDeconfigure(outCtx, XFER_TYPE_BOTH);

        // Only channels whose blocks ran are folded, so the range covers the channels written so
        // far.
        for (int32_t k = 0; k < 8; k++) {
          runMin = stats[k] < runMin ? stats[k] : runMin;
          runMax = stats[8 + k] > runMax ? stats[8 + k] : runMax;
        }
      }
    }
  }
  *minOut = runMin;
  *maxOut = runMax;
  // 0 only when images existed and a check or configuration failed.
  return ready || s.N == 0 ? 1 : 0;
}

int32_t ZARN_deconvProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                           uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                           zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  sZARN_ConvParams_t *p = ZARN_convParams(layer);
  zarnDeconvSizes_t s;
  ZARN_deconvSetupCall(algObj, layer, outPtrs, &s);
  // A layer whose bias terms do not fit fails before any transfer and is not compared.
  if (ZARN_deconvBiasTermsFit(layer, &s, layerCtx->layerIndex) == 0) {
    ZARN_printf("ZARN_Deconv2DLayer,    FAILED!!!!!! ");
    return 0;
  }
  int32_t runMin = -1;
  int32_t runMax = 0;
  // The verdict comes from the comparison alone; this call's return value is not used.
  ZARN_deconvAccelRun(layer, layerCtx->layerIndex, inPtrs, outPtrs, scratch, &s, &runMin, &runMax);
  // The range hook receives the folded range only in the dynamic styles, where requant recorded
  // statistics.
  if (s.quantStyle != ZARN_quantStyleFixed) ZARN_rangeHook(runMin, runMax);

  // The reference is compared against the output the accelerator path just wrote, using the same
  // pitches and image count.
  const int32_t verdict = ZARN_deconvCompareRef(algObj, layerCtx, layer, p, inPtrs[0], outPtrs[0], s.inElemType,
                                                static_cast<uint16_t>(s.outElemType), s.inW, s.inH,
                                                static_cast<uint16_t>(s.N), s.inLinePitch, s.outLinePitch,
                                                s.inChPitch, s.outChPitch);
  if (verdict == 1) {
    ZARN_printf("ZARN_Deconv2DLayer,    PASSED ");
  } else {
    ZARN_printf("ZARN_Deconv2DLayer,    FAILED!!!!!! ");
  }
  return verdict;
}
