// Convolution engine on the accelerator: the transfer states and their step functions (what comes into the
// local buffers and what goes out in each round), the block compute of one round, and the layer process.
//
// A round is one pass of one input chunk (numLclInChs channels) over one output chunk (numLclOutChs
// channels) of one spatial block. Rounds run spatial block by spatial block (row by row, left to right),
// inside a block output chunk by output chunk, inside a chunk input chunk by input chunk.
#ifndef ZARN_CONV2D_ENGINE_H
#define ZARN_CONV2D_ENGINE_H

#include <cstdint>

#include "xfer.h"
#include "zarn_alg.h"
#include "zarn_conv2d_ctx.h"
#include "zarn_conv2d_setup.h"
#include "zarn_records.h"

// Most channels of one local chunk (input or output): the lengths of the gather and scatter lists.
#define ZARN_CONV_MAX_LCL_CHS (32)

// Input transfer state: at the base of scratch entry 0.
typedef struct {
  uint8_t *inStart;       // first input sample of the group (padding and stride offset applied)
  const uint8_t *biasSrc; // the group's first bias (a zero-padded copy of numOutChs values)
  uint8_t *gatherDst;     // landing area of the gather (base of scratch entry 3)
  uint8_t *stagingBase;   // staging area (base of scratch entry 2)
  uint8_t *inputBuf;      // input block read by the multiply-accumulate
  uint8_t *biasBuf;       // bias block
  const uint8_t *inLow;   // first byte of the input buffer: no gather reads before it
  const uint8_t *inLimit; // one past the input buffer's last byte: no gather reads from here on
  uint16_t inLinePitch;
  uint32_t inChPitch;
  uint16_t colStep;   // input bytes between block columns
  uint16_t rowStep;   // input lines between block rows
  uint16_t lineBytes; // bytes per gathered line
  uint16_t lines;     // gathered lines per channel
  uint32_t inBlkChPitch;
  uint16_t numInChs;
  uint16_t numOutChs;
  uint16_t numProcInChs;
  uint16_t numLclInChs;
  uint16_t numLclOutChs;
  uint16_t numHorBlock;
  uint16_t numVerBlock;
  uint16_t blockCol; // position of the next round
  uint16_t blockRow;
  uint16_t inChPos;
  uint16_t procPos;
  uint16_t outChPos;
  uint32_t totalSteps;
  uint32_t stepIdx;
  int16_t gatherPending; // set by the step for the caller, cleared by the caller
  int16_t stagedPending;
  uint8_t gatherActive;   // 1: the input comes from the tensor; 0: from the staging area
  uint8_t biasPending;    // the biases of a new output chunk are due
  uint8_t wholeInputFits; // a spatial block's whole input is staged after the first output chunk
  int32_t done;           // -1 after the last round
  // Gather lists, one linked transfer per local input channel. A channel that does not take part in the
  // round (beyond the group's channels) moves 0 rows; a channel whose last row would read past the input
  // buffer moves its whole rows through the chain; `gatherTail` holds the bytes of the first row that straddles
  // the buffer's end (0: none), and the layer process then copies the part inside the buffer of that row and
  // of every later one (gathered rows longer than the line pitch can straddle several at once).
  void *gatherSrc[ZARN_CONV_MAX_LCL_CHS];
  void *gatherDstList[ZARN_CONV_MAX_LCL_CHS];
  uint16_t gatherSrcStep[ZARN_CONV_MAX_LCL_CHS];
  uint16_t gatherDstStep[ZARN_CONV_MAX_LCL_CHS];
  uint16_t gatherAcnt[ZARN_CONV_MAX_LCL_CHS];
  uint16_t gatherBcnt[ZARN_CONV_MAX_LCL_CHS];
  uint16_t gatherTail[ZARN_CONV_MAX_LCL_CHS];
  XFER_ScatterGatherContext gatherCtx;
  XFER_AutoIncContext stagedInCtx; // staging row -> input block
  XFER_AutoIncContext biasCtx;     // biases of the next output chunk
} zarnConv2dInXfer_t;

// Output transfer state: after the input state in scratch entry 0.
typedef struct {
  uint8_t *outStart;  // first output sample of the group
  uint8_t *outputBuf; // output block in local memory
  uint8_t *stagingBase;
  uint8_t *inputBuf;
  uint16_t colStep;       // output bytes between block columns (before pooling)
  uint16_t rowStep;       // output lines between block rows (before pooling)
  uint16_t lastColWidth;  // bytes of the last block column's lines
  uint16_t lastRowHeight; // lines of the last block row
  uint16_t fullWidth;
  uint16_t fullHeight;
  uint16_t inBlkPitch;
  uint16_t inBlkLines;
  uint32_t inBlkChPitch;
  uint16_t numInChs;
  uint16_t numOutChs;
  uint16_t numProcInChs;
  uint16_t numLclInChs;
  uint16_t numLclOutChs;
  uint16_t numHorBlock;
  uint16_t numVerBlock;
  uint16_t blockCol;
  uint16_t blockRow;
  uint16_t inChPos;
  uint16_t procPos;
  uint16_t outChPos;
  uint32_t totalSteps;
  uint32_t stepIdx;
  int32_t procIdx;
  uint32_t outChPitchBytes;
  uint32_t pooledChPitch;
  uint16_t linePitchBytes;
  uint16_t pooledLinePitch;
  int16_t skipFirst;
  int16_t scatterPending;
  int16_t stagePending;
  int16_t blockDone;
  uint8_t stagingActive;
  uint8_t wholeInputFits;
  int32_t done;
  uint8_t pooled;
  int16_t lastCol;
  int16_t lastRow;
  uint16_t numRealOutChs; // output channels the group really has: only these are scattered
  uint32_t resultWidth;   // columns and lines of the layer's result (pooled when pooling is fused): a block
  uint32_t resultHeight;  // writes only its part inside them, whatever the output record's size
  // Scatter lists, one linked transfer per local output channel.
  void *scatterSrc[ZARN_CONV_MAX_LCL_CHS];
  void *scatterDst[ZARN_CONV_MAX_LCL_CHS];
  uint16_t scatterSrcStep[ZARN_CONV_MAX_LCL_CHS];
  uint16_t scatterDstStep[ZARN_CONV_MAX_LCL_CHS];
  uint16_t scatterAcnt[ZARN_CONV_MAX_LCL_CHS];
  uint16_t scatterBcnt[ZARN_CONV_MAX_LCL_CHS];
  XFER_ScatterGatherContext scatterCtx;
  XFER_AutoIncContext stagingOutCtx; // input block -> staging row
} zarnConv2dOutXfer_t;

// The bias block of an output chunk: the chunk's int16 biases as the bias transfer brings them, then (from the
// next 16-byte boundary) their 32-bit start values, the exact bias terms of the block's bias scale, which the
// block compute works out on the chunk's first pass.
inline size_t ZARN_conv2dBiasWordsOffset(uint32_t numLclOutChs) {
  return (2u * static_cast<size_t>(numLclOutChs) + 15u) & ~static_cast<size_t>(15u);
}
inline size_t ZARN_conv2dBiasBlockBytes(uint32_t numLclOutChs) {
  return ZARN_conv2dBiasWordsOffset(numLclOutChs) + 4u * static_cast<size_t>(numLclOutChs);
}

// Configures the staged-input transfer (each trigger copies the next input chunk of the staging row into the
// input block). Returns the result of XFER_autoIncConfigure (0 or -1).
int32_t ZARN_conv2dSetupInDma(zarnConv2dInXfer_t *inXfer);

// Configures the staging-output transfer and primes it (each later trigger copies the input block to the next
// column of the staging row). Returns the result of XFER_autoIncConfigure.
int32_t ZARN_conv2dSetupOutDma(zarnConv2dOutXfer_t *outXfer);

// Advances the input position by one round and sets the pending flags. Low word: -1 when no round is left
// (this call made none), else 0; high word: the new stepIdx.
int64_t ZARN_conv2dInBlockStep(zarnConv2dInXfer_t *inXfer);

// Advances the output position by one round; when an output chunk has become complete, fills the scatter
// lists. Returns 0 when it programmed an output or on the first call, -1 otherwise.
int32_t ZARN_conv2dOutBlockStep(zarnConv2dOutXfer_t *outXfer);

// One round of the engine on the local buffers: splits a gathered input (horizontal stride 2), starts the
// output chunk's accumulators on its first pass, adds the pass's input chunk, and on the last pass
// requantises (and pools) the chunk into the output block. counts points at the count-ring slot of countPos
// (read modulo the ring's size). Returns the new coefficient position.
uint32_t ZARN_conv2dBlockCompute(zarnConv2dBlockCtx_t *blockCtx, const zarnConv2dInXfer_t *inXfer,
                                 const zarnConv2dOutXfer_t *outXfer, const uint16_t *counts);

// Accumulator words of one output channel of a block, and the pixels from one line of the block's
// accumulators (and 8-bit output) to the next, as the block compute lays them out.
uint32_t ZARN_conv2dAccPitchOfBlock(const zarnConv2dBlockCtx_t *blockCtx);
uint32_t ZARN_conv2dRunPitchOfBlock(const zarnConv2dBlockCtx_t *blockCtx);

// Called once per group just before the first coefficient prefetch; does nothing.
void ZARN_conv2dBlockHook(zarnConv2dBlockCtx_t *blockCtx);

// The accelerator path of one call (after the call's set-up): the depthwise path or the tiled engine over every
// batch item and channel group. Returns 1, or 0 when the layer cannot be computed in the local buffers (a
// message says why; the output is then incomplete).
int32_t ZARN_convAccelRun(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                          uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                          zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], const zarnConvSizes_t *sizes);

// Process function of the convolution layer (type 1) on the accelerator path: the depthwise path or the
// tiled engine, then the comparison with the reference and the verdict. Returns 0 whatever the verdict.
int32_t ZARN_convProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                         uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                         zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
