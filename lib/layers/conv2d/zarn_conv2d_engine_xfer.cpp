// Convolution engine: the block transfers. Two step functions keep the input and output positions of the
// rounds and say what has to move; two set-ups configure the auto-increment transfers of the staging area.
#include <cstring>

#include "zarn_conv2d_engine.h"

namespace {

// The smaller of the two values, cut to 16 bits.
uint16_t minU16(uint32_t a, uint32_t b) { return static_cast<uint16_t>(a < b ? a : b); }

// Rows of one gathered channel that can be read without leaving [inLow, inLimit): whole rows through the
// chain, and the bytes of a row that straddles the limit through the tail copy.
void clipGatherRows(const zarnConv2dInXfer_t *in, const uint8_t *src, uint16_t *bcnt, uint16_t *tail) {
  const uintptr_t s = reinterpret_cast<uintptr_t>(src);
  const uintptr_t lo = reinterpret_cast<uintptr_t>(in->inLow);
  const uintptr_t hi = reinterpret_cast<uintptr_t>(in->inLimit);
  *tail = 0;
  // A source outside [inLow, inLimit) gets no rows and no tail, so nothing is read for that
  // channel.
  if (s < lo || s >= hi) {
    *bcnt = 0;
    return;
  }
  const uintptr_t avail = hi - s;
  const uintptr_t pitch = in->inLinePitch;
  // Bytes from src to the end of the last row. For example, 4 lines at pitch 100 with 64-byte rows
  // need 3 x 100 + 64 = 364 bytes.
  const uintptr_t need = (in->lines == 0) ? 0 : (in->lines - 1u) * pitch + in->lineBytes;
  if (need <= avail) {
    *bcnt = in->lines;
    return;
  }
  // Whole rows r with r x pitch + lineBytes <= avail.
  uintptr_t rows = 0;
  // Continuing the example with avail = 250: (250 - 64) / 100 + 1 = 2 whole rows, since row 2
  // would end at 264. A zero pitch lays every row over the same bytes, so all rows fit once one
  // row fits.
  if (avail >= in->lineBytes) rows = (pitch == 0) ? in->lines : (avail - in->lineBytes) / pitch + 1u;
  if (rows > in->lines) rows = in->lines;
  *bcnt = static_cast<uint16_t>(rows);
  if (rows < in->lines && pitch != 0) {
    const uintptr_t rowStart = rows * pitch;
    // The readable head of the first row that does not fit: 250 - 2 x 100 = 50 bytes in the
    // example. It is always shorter than lineBytes, because a full row there would have been
    // counted in rows.
    if (rowStart < avail) *tail = static_cast<uint16_t>(avail - rowStart);
  }
}

}  // namespace

int32_t ZARN_conv2dSetupInDma(zarnConv2dInXfer_t *in) {
  const uint32_t lcl = in->numLclInChs;
  // Chunks of lcl channels that cover the processing group, rounded up; for example, 10 channels
  // with lcl 4 give 3. A zero lcl gives zero chunks instead of dividing by zero.
  const uint32_t chunks = lcl ? (in->numProcInChs + lcl - 1u) / lcl : 0u;
  const uint32_t blockWidth = lcl * in->lineBytes;
  const uint32_t roiWidth = lcl * chunks * in->lineBytes;
  const uint32_t outChunksAfterFirst =
      in->numLclOutChs ? (static_cast<uint32_t>(in->numOutChs) - in->numLclOutChs) / in->numLclOutChs : 0u;
  // The staged area's height: one block of lines for each output chunk after the first. For
  // example, 16 output channels in chunks of 8 give one extra block of lines.
  const uint32_t roiHeight = in->lines * outChunksAfterFirst;

  XFER_AutoIncInitParams params;
  std::memset(&params, 0, sizeof(params));
  params.transferType = XFER_TYPE_IN;
  params.inCount = 1;
  XFER_TransferProp &t = params.transfers[0];
  t.blockWidth = static_cast<uint16_t>(blockWidth);
  // Both region sizes are held at least one block, so a zero chunk or output count still describes
  // one block.
  t.roiWidth = static_cast<uint16_t>(roiWidth > blockWidth ? roiWidth : blockWidth);
  t.blockHeight = in->lines;
  t.roiHeight = static_cast<uint16_t>(roiHeight > in->lines ? roiHeight : in->lines);
  // The external side steps one block across and its lines are a whole region width apart; the
  // internal buffer holds one block with lines blockWidth apart.
  t.extBlockIncX = static_cast<uint16_t>(blockWidth);
  t.extAddress = in->stagingBase;
  t.intAddress = in->inputBuf;
  t.extStride = static_cast<uint16_t>(roiWidth);
  t.intStride = static_cast<uint16_t>(blockWidth);
  t.queue = 1;
  XFER_autoIncInit(&in->stagedInCtx, &params);
  // The configure status is the result; the init call's outcome is not checked.
  return XFER_autoIncConfigure(&in->stagedInCtx, XFER_TYPE_IN);
}

int32_t ZARN_conv2dSetupOutDma(zarnConv2dOutXfer_t *out) {
  const uint32_t lcl = out->numLclInChs;
  const uint32_t chunks = lcl ? (out->numProcInChs + lcl - 1u) / lcl : 0u;
  const uint32_t blockWidth = lcl * out->inBlkPitch;
  // The region is one row of blocks, chunks blocks wide. Its height below is one block of
  // inBlkLines.
  const uint32_t roiWidth = blockWidth * chunks;

  XFER_AutoIncInitParams params;
  std::memset(&params, 0, sizeof(params));
  params.transferType = XFER_TYPE_BOTH;
  params.inCount = 0;
  params.outCount = 1;
  XFER_TransferProp &t = params.transfers[0];
  t.blockWidth = static_cast<uint16_t>(blockWidth);
  t.roiWidth = static_cast<uint16_t>(roiWidth > blockWidth ? roiWidth : blockWidth);
  t.blockHeight = out->inBlkLines;
  t.roiHeight = out->inBlkLines;
  t.extBlockIncX = static_cast<uint16_t>(blockWidth);
  t.extAddress = out->stagingBase;
  t.intAddress = out->inputBuf;
  t.extStride = static_cast<uint16_t>(roiWidth);
  t.intStride = static_cast<uint16_t>(blockWidth);
  t.queue = 1;
  XFER_autoIncInit(&out->stagingOutCtx, &params);
  // The status is kept and returned only after the priming pair, so the pair runs even when
  // configuration fails.
  const int32_t status = XFER_autoIncConfigure(&out->stagingOutCtx, XFER_TYPE_BOTH);
  // The outbound position starts before the first block: this pair moves nothing and brings it there.
  XFER_autoIncTriggerOut(&out->stagingOutCtx);
  XFER_autoIncWaitOut(&out->stagingOutCtx);
  return status;
}

// Returns the step count after this call in the upper 32 bits and 0, or -1 once every step has
// been issued, in the lower 32 bits. For example, stepIdx 4 gives 0x0000000500000000, and past the
// end 0x00000005FFFFFFFF.
int64_t ZARN_conv2dInBlockStep(zarnConv2dInXfer_t *in) {
  int32_t low = 0;
  // Past the last step, nothing more is flagged, but stepIdx still counts up.
  if (in->stepIdx >= in->totalSteps) {
    in->done = -1;
    in->gatherActive = 0;
    low = -1;
  } else {
    // Channels left in the current processing group. For example, with 20 input channels, groups
    // of 16 and procPos 16, this is min(16, 4) = 4.
    const uint16_t end = minU16(in->numProcInChs, static_cast<uint32_t>(in->numInChs) - in->procPos);
    if (in->gatherActive) {
      // The block's first byte: blockRow x rowStep lines down and blockCol x colStep bytes across.
      const uint8_t *blockStart = in->inStart +
                                  static_cast<size_t>(in->blockRow) * in->rowStep * in->inLinePitch +
                                  static_cast<size_t>(in->blockCol) * in->colStep;
      for (uint32_t k = 0; k < in->numLclInChs && k < ZARN_CONV_MAX_LCL_CHS; k++) {
        if (static_cast<uint32_t>(in->inChPos) + k < end) {
          const uint8_t *src =
              blockStart + static_cast<size_t>(static_cast<uint32_t>(in->procPos) + in->inChPos + k) * in->inChPitch;
          in->gatherSrc[k] = const_cast<uint8_t *>(src);
          clipGatherRows(in, src, &in->gatherBcnt[k], &in->gatherTail[k]);
        } else {
          // Beyond the group's channels (the last chunk of a group whose chunk size does not divide it).
          in->gatherBcnt[k] = 0;
          in->gatherTail[k] = 0;
        }
      }
      in->gatherPending = 1;
    } else {
      // Without a gather, the staged copy is flagged only when the whole spatial block's input
      // fits the staging area.
      in->stagedPending = in->wholeInputFits ? 1 : 0;
    }
    // The bias is flagged once for each output chunk of each block: at its first input chunk of
    // the first processing group.
    if (in->inChPos == 0 && in->procPos == 0) in->biasPending = 1;

    // The order of advance is input chunk, then output chunk, then block column, then block row,
    // then processing group.
    in->inChPos = static_cast<uint16_t>(in->inChPos + in->numLclInChs);
    if (in->inChPos >= end) {
      in->inChPos = 0;
      in->outChPos = static_cast<uint16_t>(in->outChPos + in->numLclOutChs);
      // With the whole input staged, later output chunks of the same block take the staged path.
      // The gather comes back only on a new block.
      if (in->wholeInputFits == 1) in->gatherActive = 0;
      if (in->outChPos >= in->numOutChs) {
        in->gatherActive = 1;
        in->outChPos = 0;
        in->blockCol++;
        if (in->blockCol >= in->numHorBlock) {
          in->blockCol = 0;
          in->blockRow++;
          if (in->blockRow >= in->numVerBlock) {
            in->blockRow = 0;
            in->procPos = static_cast<uint16_t>(in->procPos + in->numProcInChs);
          }
        }
      }
    }
  }
  in->stepIdx++;
  return static_cast<int64_t>((static_cast<uint64_t>(in->stepIdx) << 32) | static_cast<uint32_t>(low));
}

int32_t ZARN_conv2dOutBlockStep(zarnConv2dOutXfer_t *out) {
  const bool pooled = out->pooled != 0;
  // Fused pooling halves the result, so the block steps are halved and the pooled pitches are
  // used.
  const uint32_t colStep = pooled ? out->colStep / 2u : out->colStep;
  const uint32_t rowStep = pooled ? out->rowStep / 2u : out->rowStep;
  const uint32_t chPitch = pooled ? out->pooledChPitch : out->outChPitchBytes;
  const uint32_t linePitch = pooled ? out->pooledLinePitch : out->linePitchBytes;
  uint16_t width = out->lastCol ? out->lastColWidth : out->fullWidth;
  uint16_t height = out->lastRow ? out->lastRowHeight : out->fullHeight;
  // The blocks are planned over the output record, which may be larger than the result: only the part of a
  // block inside the result is written, so the tensor's other bytes keep what they held.
  {
    const uint64_t x0 = static_cast<uint64_t>(out->blockCol) * colStep;
    const uint64_t y0 = static_cast<uint64_t>(out->blockRow) * rowStep;
    // Example: a result width of 100 and colStep 32 give x0 = 96 at blockCol 3, so a block is
    // clipped to 4 columns.
    const uint64_t wLeft = x0 < out->resultWidth ? out->resultWidth - x0 : 0u;
    const uint64_t hLeft = y0 < out->resultHeight ? out->resultHeight - y0 : 0u;
    if (width > wLeft) width = static_cast<uint16_t>(wLeft);
    if (height > hLeft) height = static_cast<uint16_t>(hLeft);
  }

  // The first call only clears the flag and returns 0, advancing nothing.
  if (out->skipFirst) {
    out->skipFirst = 0;
    return 0;
  }
  const uint16_t end = minU16(out->numProcInChs, static_cast<uint32_t>(out->numInChs) - out->procPos);
  if (out->stagingActive) out->stagePending = out->wholeInputFits ? 1 : 0;
  // Until the last input chunk of the group is accumulated there is nothing to write, so -1 is
  // returned. With end 10 and chunks of 4, the calls at inChPos 0 and 4 return -1, and the call at
  // 8 scatters.
  if (static_cast<uint32_t>(out->inChPos) + out->numLclInChs < end) {
    out->inChPos = static_cast<uint16_t>(out->inChPos + out->numLclInChs);
    return -1;
  }
  out->inChPos = 0;
  // Scatters are flagged only while steps remain and the output chunk is not empty.
  if (out->stepIdx < out->totalSteps && out->numLclOutChs > 0) {
    uint8_t *blockStart = out->outStart + static_cast<size_t>(out->blockCol) * colStep +
                          static_cast<size_t>(out->blockRow) * rowStep * linePitch;
    for (uint32_t k = 0; k < out->numLclOutChs && k < ZARN_CONV_MAX_LCL_CHS; k++) {
      // The output channel across groups: procIdx whole padded groups of numOutChs, plus the
      // position in this group.
      const uint32_t ch = static_cast<uint32_t>(out->numOutChs) * static_cast<uint32_t>(out->procIdx) +
                          out->outChPos + k;
      if (static_cast<uint32_t>(out->outChPos) + k < out->numRealOutChs) {
        out->scatterDst[k] = blockStart + static_cast<size_t>(ch) * chPitch;
        out->scatterAcnt[k] = width;
        out->scatterBcnt[k] = height;
      } else {
        // A channel added by rounding the group's count up to whole chunks: nothing is written.
        out->scatterDst[k] = out->outStart;
        out->scatterAcnt[k] = 0;
        out->scatterBcnt[k] = 0;
      }
      out->scatterDstStep[k] = static_cast<uint16_t>(linePitch);
    }
    out->scatterPending = 1;
  }

  // The stage flag is raised again only when the block is finished.
  out->stagingActive = 0;
  if (static_cast<uint32_t>(out->outChPos) + out->numLclOutChs < out->numOutChs) {
    out->outChPos = static_cast<uint16_t>(out->outChPos + out->numLclOutChs);
  } else {
    out->blockDone = 1;
    out->outChPos = 0;
    out->stagingActive = 1;
    out->blockCol++;
    if (out->blockCol >= out->numHorBlock) {
      out->blockCol = 0;
      out->blockRow++;
      if (out->blockRow >= out->numVerBlock) {
        out->procIdx++;
        out->blockRow = 0;
        out->procPos = static_cast<uint16_t>(out->procPos + out->numProcInChs);
        // Reset for the next group's first block; a finishing call returns before these are
        // recomputed.
        out->lastCol = (out->numHorBlock <= 1) ? 1 : 0;
        out->lastRow = (out->numVerBlock <= 1) ? 1 : 0;
        if (out->procPos >= out->numInChs) {
          // The end of the last group returns -1 without counting a step, like the mid-chunk
          // return; done tells the two apart.
          out->done = -1;
          return -1;
        }
      }
    }
    // The flags mark the block now current, so the next call clips it with lastColWidth or
    // lastRowHeight.
    out->lastCol = (static_cast<uint32_t>(out->blockCol) + 1u == out->numHorBlock) ? 1 : 0;
    out->lastRow = (static_cast<uint32_t>(out->blockRow) + 1u == out->numVerBlock) ? 1 : 0;
  }
  out->stepIdx++;
  return 0;
}
