// Element-wise layer in orvel_bench: the accelerator path (scatter-gather transfers of 32-column blocks and
// the element-wise kernels), then the comparison with the reference and the verdict.
#ifndef ZARN_ELTWISE_PROCESS_H
#define ZARN_ELTWISE_PROCESS_H

#include <cstdint>

#include "xfer.h"
#include "zarn_alg.h"
#include "zarn_eltwise_setup.h"

// Block walk shared by the input and output pipelines: column blocks fastest, then row blocks, then channels.
// The last column and row blocks are clipped to the tensor, so no transfer reads or writes outside it.
typedef struct {
  uint16_t colBlock;
  uint16_t rowBlock;
  uint32_t channel;
  uint32_t count; // blocks moved so far
  uint16_t blockWidth;  // 32
  uint16_t blockHeight;
  uint32_t blockBytes;
  uint16_t blocksAcross;
  uint16_t blocksDown;
  uint32_t numChannels;
  uint32_t totalBlocks; // across x numChannels x down
  uint16_t width;       // the tensor's columns and lines, for the clipped last blocks
  uint16_t height;
  uint16_t acnt[ZARN_ELTWISE_MAX_INPUTS]; // bytes and lines of every transfer as last run
  uint16_t bcnt[ZARN_ELTWISE_MAX_INPUTS];
} zarnEltWiseWalk_t;

// Input pipeline: one transfer per input into the local input blocks (input k at k x 32 x block height).
typedef struct {
  uint8_t *block0[ZARN_ELTWISE_MAX_INPUTS]; // first valid element of the batch's first channel
  uint8_t *localIn;
  uint16_t numInputs;
  int32_t linePitch[ZARN_ELTWISE_MAX_INPUTS];
  uint32_t chPitch[ZARN_ELTWISE_MAX_INPUTS];
  zarnEltWiseWalk_t walk;
  int32_t pending;
  void *src[ZARN_ELTWISE_MAX_INPUTS];
  void *dst[ZARN_ELTWISE_MAX_INPUTS];
  uint16_t srcStep[ZARN_ELTWISE_MAX_INPUTS];
  uint16_t dstStep[ZARN_ELTWISE_MAX_INPUTS];
  XFER_ScatterGatherProps props;
  XFER_ScatterGatherContext ctx;
} zarnEltWiseInPipe_t;

// Output pipeline: one transfer from the local output block (pitch 32) to the output.
typedef struct {
  uint8_t *block0;
  uint8_t *localOut;
  int32_t linePitch;
  uint32_t chPitch;
  zarnEltWiseWalk_t walk;
  int32_t firstCall;
  int32_t pending;
  void *src[1];
  void *dst[1];
  uint16_t srcStep[1];
  uint16_t dstStep[1];
  XFER_ScatterGatherProps props;
  XFER_ScatterGatherContext ctx;
} zarnEltWiseOutPipe_t;

// What a kernel call needs: read by the fixed-point dispatch and by ZARN_eltWiseComputeStep.
typedef struct {
  uint16_t width;  // 32
  uint16_t height; // block height
  uint16_t pitch;  // 32
  uint16_t numInputs;
  uint16_t planes; // 1
  uint32_t blockElems;
  int32_t inScaleTable[ZARN_MAX_IN_BUFS]; // shifts or scale factors in input order
  int32_t outShift;                       // output shift, or the rounding shift in the fixed-point style
  int32_t inElemType[ZARN_MAX_IN_BUFS];
  int16_t satLow;
  int16_t satHigh;
  int32_t *minMax;   // zarnKernelMinMax_t after the intermediate values
  int32_t *interBuf; // 32 x block height int32
  uint8_t *localIn;
  uint8_t *localOut;
  uint16_t outMultiplier;
  int32_t quantStyle;
  int32_t runMax;
  int32_t runMin;
  int32_t eltWiseType;
  int32_t outUnsigned;
  int32_t blockTable[ZARN_ELTWISE_MAX_INPUTS]; // the table in the order the mixed kernels read their blocks
} zarnEltWiseCompute_t;

// The layer's work area in scratch entry 0.
typedef struct {
  zarnEltWiseInPipe_t in;
  zarnEltWiseOutPipe_t out;
  zarnEltWiseCompute_t compute;
} zarnEltWiseWork_t;

static_assert(sizeof(zarnEltWiseWork_t) <= 19200, "the work area fits memory record 3");

// Fetches the next block of every input; 0, or -1 once every block has been fetched.
int32_t ZARN_eltWiseFetchStep(zarnEltWiseInPipe_t *in);
// Writes the local output block to its place (the first call after set-up only clears the first-call flag);
// 0, or -1 after the last block.
int32_t ZARN_eltWiseStoreStep(zarnEltWiseOutPipe_t *out);
// Runs the scale-factor kernel the record selects (dynamic styles).
void ZARN_eltWiseComputeStep(zarnEltWiseCompute_t *compute);
// Runs the fixed-point kernel the record selects.
void ZARN_eltWiseComputeStepFixed(zarnEltWiseCompute_t *compute);

// The accelerator path over every image: transfers and kernels, the statistics folded into *minOut and
// *maxOut (from -1 and 0). Returns 1, or 0 after a line naming the layer when it cannot run (a buffer or the
// work area missing, a pitch beyond the transfers' 16 bits, factors the kernels cannot hold).
int32_t ZARN_eltWiseAccelRun(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                             uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                             zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], const zarnEltWiseSize_t *size,
                             zarnEltWiseBlock_t *block, int32_t *minOut, int32_t *maxOut);

// Layer process of orvel_bench: set-up, accelerator path, range hook, comparison, verdict. Returns 0.
int32_t ZARN_eltWiseProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

#endif
