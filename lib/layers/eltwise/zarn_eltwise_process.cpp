// Element-wise layer in orvel_bench: the block pipeline of scatter-gather transfers and element-wise kernels,
// the comparison with the reference and the verdict.
#include "zarn_eltwise_process.h"

#include <cstring>

#include "zarn_eltwise_ref.h"
#include "zarn_printf.h"
#include "zarn_quant.h"
#include "zema_eltwise_kernels.h"

namespace {

// Takes the smaller of the two values and narrows it to 16 bits. Callers always pass a block
// dimension as the first value, so the result never exceeds the block width or height.
uint16_t minU16(uint32_t a, uint32_t b) { return static_cast<uint16_t>(a < b ? a : b); }

// Copies the block geometry into a walk and zeroes its position and count. Both pipelines
// therefore start at column block 0, row block 0 and channel 0.
void walkInit(zarnEltWiseWalk_t *walk, const zarnEltWiseSize_t *size, const zarnEltWiseBlock_t *block) {
  std::memset(walk, 0, sizeof(*walk));
  walk->blockWidth = block->blockWidth;
  walk->blockHeight = block->blockHeight;
  walk->blockBytes = block->blockBytes;
  walk->blocksAcross = block->blocksAcross;
  walk->blocksDown = block->blocksDown;
  walk->numChannels = block->numChannels;
  // Example: 3 blocks across, 4 channels and 2 blocks down give 3 x 4 x 2 = 24 blocks, the count
  // that ends the fetch and store steps.
  walk->totalBlocks = static_cast<uint32_t>(block->blocksAcross) * block->numChannels * block->blocksDown;
  walk->width = size->width;
  walk->height = size->height;
  // Fills every ZARN_ELTWISE_MAX_INPUTS entry with the full block, not only the inputs in use.
  // These are the sizes the chain is first configured with, and runChain compares new sizes
  // against entry 0.
  for (int32_t k = 0; k < ZARN_ELTWISE_MAX_INPUTS; k++) {
    walk->acnt[k] = block->blockWidth;
    walk->bcnt[k] = block->blockHeight;
  }
}

// Byte offset of the walk's current block inside image plane 0 of a tensor with the given pitches.
uint64_t walkOffset(const zarnEltWiseWalk_t *walk, uint32_t chPitch, int32_t linePitch) {
  // Example: channel 1, row block 2, column block 3, block height 8, block width 32, channel pitch
  // 10000 and line pitch 200 give 10000 + 2 x 8 x 200 + 3 x 32 = 13296. The sum is formed in 64
  // bits.
  return static_cast<uint64_t>(walk->channel) * chPitch +
         static_cast<uint64_t>(walk->rowBlock) * walk->blockHeight * static_cast<uint32_t>(linePitch) +
         static_cast<uint64_t>(walk->colBlock) * walk->blockWidth;
}

// Columns and lines of the current block within the tensor.
uint16_t walkCols(const zarnEltWiseWalk_t *walk) {
  // Clips the last column block to the tensor. A width of 70 with 32-column blocks gives 32, 32,
  // then 70 - 64 = 6 columns for column block 2.
  return minU16(walk->blockWidth, static_cast<uint32_t>(walk->width) - static_cast<uint32_t>(walk->colBlock) * walk->blockWidth);
}
// Clips the last row block the same way. A height that is a multiple of the block height never
// clips.
uint16_t walkLines(const zarnEltWiseWalk_t *walk) {
  return minU16(walk->blockHeight,
                static_cast<uint32_t>(walk->height) - static_cast<uint32_t>(walk->rowBlock) * walk->blockHeight);
}

// Column blocks fastest, then row blocks, then channels; 1 once past the last channel.
int32_t walkAdvance(zarnEltWiseWalk_t *walk) {
  // Example with 3 blocks across and 2 down, as (column, row, channel): (2,0,0) becomes (0,1,0),
  // and (2,1,0) becomes (0,0,1). The position still moves past the last channel, which is what
  // turns the return value to 1.
  if (++walk->colBlock >= walk->blocksAcross) {
    walk->colBlock = 0;
    if (++walk->rowBlock >= walk->blocksDown) {
      walk->rowBlock = 0;
      walk->channel++;
    }
  }
  // Returns 1 only on the step that leaves the last channel. The store step uses this; the fetch
  // step goes by the count instead.
  return walk->channel >= walk->numChannels ? 1 : 0;
}

// Runs a chain with new addresses; with new sizes too when the block's clipped extent changes.
void runChain(XFER_ScatterGatherContext *ctx, XFER_ScatterGatherProps *props, zarnEltWiseWalk_t *walk, uint32_t count,
              void *const *addr, uint8_t addrMask) {
  // Entry 0 stands for every transfer, since all of them are set to the same clipped extent.
  const uint16_t cols = walkCols(walk);
  const uint16_t lines = walkLines(walk);
  // When the extent matches what was last run, only the moving addresses are updated. With width
  // 70, the third block of a row has 6 columns and forces a full update. The next row's first
  // block, back at 32 columns, forces another.
  if (cols == walk->acnt[0] && lines == walk->bcnt[0]) {
    // addrMask tells which side moves. The input pipe moves its sources and the output pipe its
    // destinations; the other side stays on the local blocks.
    if (addrMask == XFER_SG_SRC) {
      XFER_scatterGatherUpdateSrc(ctx, addr);
    } else {
      XFER_scatterGatherUpdateDst(ctx, addr);
    }
    return;
  }
  // Only the first count entries are rewritten. props->acnt and props->bcnt point at these arrays,
  // so the full update reads the new sizes through them.
  for (uint32_t k = 0; k < count; k++) {
    walk->acnt[k] = cols;
    walk->bcnt[k] = lines;
  }
  // One update call carries the new sizes and the new addresses together.
  props->updateMask = static_cast<uint8_t>(XFER_SG_ACNT | XFER_SG_BCNT | addrMask);
  XFER_scatterGatherUpdate(ctx, props);
}

// Clears the properties and points them at the pipe's own arrays. Later writes to src, dst, acnt
// and bcnt reach the transfers through these same pointers when the chain is updated.
void setProps(XFER_ScatterGatherProps *props, uint8_t queue, void *const *src, void *const *dst,
              const uint16_t *srcStep, const uint16_t *dstStep, zarnEltWiseWalk_t *walk) {
  std::memset(props, 0, sizeof(*props));
  props->queue = queue;
  props->srcAddr = src;
  props->dstAddr = dst;
  props->srcStep = srcStep;
  props->dstStep = dstStep;
  props->acnt = walk->acnt;
  props->bcnt = walk->bcnt;
}

using ScFn = void (*)(ZEMA_ELTWISE_SC_ARGS);
using ScMixedFn = void (*)(ZEMA_ELTWISE_SC_MIXED_ARGS);
using QFn = void (*)(ZEMA_ELTWISE_Q_ARGS);
using QMixedFn = void (*)(ZEMA_ELTWISE_Q_MIXED_ARGS);

// Kernel tables indexed by operation (product, sum, maximum).
const ScFn kScUU[3][2] = {{zema_eltwise_sc_prod_uu_u8, zema_eltwise_sc_prod_uu_s8},
                          {zema_eltwise_sc_sum_uu_u8, zema_eltwise_sc_sum_uu_s8},
                          {zema_eltwise_sc_max_uu_u8, zema_eltwise_sc_max_uu_s8}};
// Same layout as kScUU, for two signed inputs. The second index is ComputeStep's signedOut: 1 for
// a signed output.
const ScFn kScSS[3][2] = {{zema_eltwise_sc_prod_ss_u8, zema_eltwise_sc_prod_ss_s8},
                          {zema_eltwise_sc_sum_ss_u8, zema_eltwise_sc_sum_ss_s8},
                          {zema_eltwise_sc_max_ss_u8, zema_eltwise_sc_max_ss_s8}};
// The mixed kernels take the unsigned block and the signed block as separate pointers, hence their
// own signature.
const ScMixedFn kScUS[3][2] = {{zema_eltwise_sc_prod_us_u8, zema_eltwise_sc_prod_us_s8},
                               {zema_eltwise_sc_sum_us_u8, zema_eltwise_sc_sum_us_s8},
                               {zema_eltwise_sc_max_us_u8, zema_eltwise_sc_max_us_s8}};
// Here the second index is the input pairing (0 unsigned, 1 signed), not the output's signedness.
const QFn kQ[3][2] = {{zema_eltwise_q_prod_u8, zema_eltwise_q_prod_s8},
                      {zema_eltwise_q_sum_u8, zema_eltwise_q_sum_s8},
                      {zema_eltwise_q_max_u8, zema_eltwise_q_max_s8}};
// Only one mixed fixed-point kernel per operation.
const QMixedFn kQUS[3] = {zema_eltwise_q_prod_us, zema_eltwise_q_sum_us, zema_eltwise_q_max_us};

// Pairing of a call: 0 both unsigned, 1 both signed, 2 mixed. One input is never paired.
int32_t pairing(const zarnEltWiseCompute_t *c) {
  // An element type of 1 counts as signed; any other value counts as unsigned.
  const int32_t e0 = c->inElemType[0] == 1 ? 1 : 0;
  // With one input, e1 copies e0, so the result is 0 or 1. Example: types {1, 0} give e0 = 1, e1 =
  // 0 and pairing 2.
  const int32_t e1 = c->numInputs > 1 ? (c->inElemType[1] == 1 ? 1 : 0) : e0;
  return e0 == e1 ? e0 : 2;
}

// The two local blocks of a mixed pair: the unsigned input's first.
void mixedBlocks(const zarnEltWiseCompute_t *c, uint8_t **unsignedBlock, uint8_t **signedBlock) {
  // Input 1's local block starts pitch x height bytes after input 0's; with pitch 32 and height 8
  // that is 256 bytes on.
  uint8_t *first = c->localIn;
  uint8_t *second = c->localIn + static_cast<uint32_t>(c->pitch) * c->height;
  // Which input is unsigned decides the order. This matches the swap of blockTable in
  // ZARN_eltWiseAccelRun, so each block stays paired with its own table entry.
  const bool inputZeroUnsigned = c->inElemType[0] != 1;
  *unsignedBlock = inputZeroUnsigned ? first : second;
  *signedBlock = inputZeroUnsigned ? second : first;
}

// Prints which check failed and returns 0, the value ZARN_eltWiseAccelRun hands back when it did
// not run.
int32_t refuse(int32_t layerIdx, const char *what) {
  ZARN_printf("Eltwise layer %d: %s; the accelerator path does not run\n", layerIdx, what);
  return 0;
}

} // namespace

int32_t ZARN_eltWiseFetchStep(zarnEltWiseInPipe_t *in) {
  zarnEltWiseWalk_t *walk = &in->walk;
  // The check comes before any transfer, so a call after the last block starts nothing and leaves
  // pending unchanged.
  if (walk->count >= walk->totalBlocks) {
    return -1;
  }
  for (uint32_t k = 0; k < in->numInputs; k++) {
    // Each input has its own channel and line pitch, so the same block position maps to a
    // different byte offset in every input.
    in->src[k] = in->block0[k] + walkOffset(walk, in->chPitch[k], in->linePitch[k]);
  }
  // Set before the chain runs, so the caller knows a wait is owed on the input context.
  in->pending = 1;
  runChain(&in->ctx, &in->props, walk, in->numInputs, in->src, XFER_SG_SRC);
  // The advance result is ignored here; the count against totalBlocks decides when fetching ends.
  walkAdvance(walk);
  walk->count++;
  return 0;
}

int32_t ZARN_eltWiseStoreStep(zarnEltWiseOutPipe_t *out) {
  // On the first call after set-up no block has been computed yet. Nothing is written and the walk
  // stays on block 0.
  if (out->firstCall != 0) {
    out->firstCall = 0;
    return 0;
  }
  zarnEltWiseWalk_t *walk = &out->walk;
  if (walk->count >= walk->totalBlocks) {
    return -1;
  }
  // The destination comes from the walk before it advances, so block i of the output walk goes
  // where block i of the input walk was read from.
  out->dst[0] = out->block0 + walkOffset(walk, out->chPitch, out->linePitch);
  out->pending = 1;
  runChain(&out->ctx, &out->props, walk, 1, out->dst, XFER_SG_DST);
  const int32_t past = walkAdvance(walk);
  walk->count++;
  // Returns -1 on the call that writes the last block, because that advance leaves the last
  // channel; the block is still written.
  return past != 0 ? -1 : 0;
}

void ZARN_eltWiseComputeStep(zarnEltWiseCompute_t *c) {
  // op selects the table row (product, sum or maximum). signedOut selects the column and is 1
  // unless the output is unsigned.
  const int32_t op = ZARN_eltWiseOp(c->eltWiseType);
  const int32_t signedOut = c->outUnsigned == 1 ? 0 : 1;
  // The bounds pass through 16 bits unsigned: -128 becomes 65408 and 127 stays 127.
  const uint32_t lo = static_cast<uint16_t>(c->satLow), hi = static_cast<uint16_t>(c->satHigh);
  // accLo and acc both start at the intermediate buffer.
  zema::VPTR out(c->localOut), acc(c->interBuf), accLo(c->interBuf);
  // accHi starts 2 bytes into the same intermediate buffer. stats points at the statistics area
  // after the intermediates.
  zema::VPTR accHi(reinterpret_cast<uint8_t *>(c->interBuf) + 2), stats(c->minMax);
  const int32_t pair = pairing(c);
  // A mixed pair needs the mixed kernels, the blocks in unsigned-first order and the reordered
  // blockTable.
  if (pair == 2) {
    uint8_t *u, *s;
    mixedBlocks(c, &u, &s);
    zema::VPTR in1(u), in2(s), table(c->blockTable);
    // The block pitch goes into both pitch positions. The local input and output blocks are both
    // laid out with blockPitch.
    kScUS[op][signedOut](in1, in2, out, table, acc, accLo, accHi, stats, c->numInputs, c->width, c->height, c->pitch,
                         c->planes, c->pitch, c->outShift, lo, hi, c->outMultiplier);
    return;
  }
  // Inputs of the same signedness are read from the start of the local input area, with the table
  // in input order.
  zema::VPTR in(c->localIn), table(c->inScaleTable);
  (pair == 1 ? kScSS : kScUU)[op][signedOut](in, out, table, acc, accLo, accHi, stats, c->numInputs, c->width,
                                            c->height, c->pitch, c->planes, c->pitch, c->outShift, lo, hi,
                                            c->outMultiplier);
}

void ZARN_eltWiseComputeStepFixed(zarnEltWiseCompute_t *c) {
  // Uses the same record as ComputeStep but passes no intermediate buffer, statistics or output
  // multiplier. The rounding shift arrives as outShift.
  const int32_t op = ZARN_eltWiseOp(c->eltWiseType);
  const uint32_t lo = static_cast<uint16_t>(c->satLow), hi = static_cast<uint16_t>(c->satHigh);
  zema::VPTR out(c->localOut);
  const int32_t pair = pairing(c);
  if (pair == 2) {
    uint8_t *u, *s;
    mixedBlocks(c, &u, &s);
    zema::VPTR inU(u), inS(s), table(c->blockTable);
    kQUS[op](inU, inS, out, table, c->numInputs, c->width, c->height, c->pitch, c->planes, c->pitch, c->outShift, lo,
             hi);
    return;
  }
  zema::VPTR in(c->localIn), table(c->inScaleTable);
  // pair is 0 or 1 here and picks the column. The output's signedness reaches the kernel only
  // through lo and hi.
  kQ[op][pair](in, out, table, c->numInputs, c->width, c->height, c->pitch, c->planes, c->pitch, c->outShift, lo, hi);
}

int32_t ZARN_eltWiseAccelRun(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                             uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                             zarnScratchMem_t scratch[ZARN_NUM_SCRATCH], const zarnEltWiseSize_t *size,
                             zarnEltWiseBlock_t *block, int32_t *minOut, int32_t *maxOut) {
  (void)algObj;
  *minOut = -1;
  *maxOut = 0;
  const int32_t layerIdx = layerCtx->layerIndex;
  const zarnEltWiseFactors_t *f = &block->factors;
  const int32_t n = f->numInputs;
  const int32_t batchCount = ZARN_eltWiseBatchCount(layer);
  // With no inputs or no images there is nothing to move. The function returns 1 with *minOut and
  // *maxOut left at -1 and 0.
  if (n == 0 || batchCount == 0) {
    return 1;
  }
  const uint32_t bh = block->blockHeight;
  // Required sizes, with block height bh: scratch entry 3 holds n blocks of 32 x bh bytes and
  // entry 4 holds one. Entry 5 holds 32 x bh int32 intermediates plus 64 bytes (16 int32) of
  // statistics. Example: n = 2 and bh = 8 need 512, 256 and 1088 bytes.
  if (scratch[0].base == nullptr || static_cast<uint64_t>(scratch[0].size) < sizeof(zarnEltWiseWork_t) ||
      scratch[3].base == nullptr || scratch[3].size < n * 32 * static_cast<int32_t>(bh) || scratch[4].base == nullptr ||
      scratch[4].size < 32 * static_cast<int32_t>(bh) || scratch[5].base == nullptr ||
      scratch[5].size < 4 * 32 * static_cast<int32_t>(bh) + 64) {
    return refuse(layerIdx, "the work area or a local block buffer is too small");
  }
  for (int32_t k = 0; k < n; k++) {
    // Line pitches become the 16-bit transfer steps srcStep and dstStep. A pitch that is not
    // positive or exceeds ZARN_ELTWISE_MAX_PITCH is refused before any transfer is set up.
    if (inPtrs[k] == nullptr || size->inLinePitch[k] <= 0 || size->inLinePitch[k] > ZARN_ELTWISE_MAX_PITCH) {
      return refuse(layerIdx, "an input buffer is missing or its line pitch does not fit 16 bits");
    }
  }
  if (outPtrs[0] == nullptr || size->outLinePitch <= 0 || size->outLinePitch > ZARN_ELTWISE_MAX_PITCH) {
    return refuse(layerIdx, "the output buffer is missing or its line pitch does not fit 16 bits");
  }
  if (ZARN_eltWiseFactorsUsable(layerIdx, f) == 0) {
    return refuse(layerIdx, "scale factors out of the kernels' range");
  }

  // The pipes and the compute record live in scratch entry 0, whose size was checked against
  // zarnEltWiseWork_t above.
  zarnEltWiseWork_t *work = static_cast<zarnEltWiseWork_t *>(scratch[0].base);
  zarnEltWiseInPipe_t *in = &work->in;
  zarnEltWiseOutPipe_t *out = &work->out;
  zarnEltWiseCompute_t *c = &work->compute;
  uint8_t *localIn = static_cast<uint8_t *>(scratch[3].base);
  uint8_t *localOut = static_cast<uint8_t *>(scratch[4].base);
  int32_t *inter = static_cast<int32_t *>(scratch[5].base);
  // The style holds for the whole call. It picks the compute step used in the pipeline and the
  // shift written into the record.
  const bool fixedPoint = block->quantStyle == ZARN_quantStyleFixed;

  // Each image is a separate pass: the transfers are reset and both pipes and the compute record
  // are rebuilt. Only *minOut and *maxOut carry over from image to image.
  for (int32_t b = 0; b < batchCount; b++) {
    XFER_globalReset();

    // Input pipeline: one transfer per input, on queue 1.
    std::memset(in, 0, sizeof(*in));
    in->localIn = localIn;
    in->numInputs = static_cast<uint16_t>(n);
    walkInit(&in->walk, size, block);
    for (int32_t k = 0; k < n; k++) {
      in->linePitch[k] = size->inLinePitch[k];
      in->chPitch[k] = size->inChPitch[k];
      // block0 skips image b's offset, then ZARN_BUF_BORDER lines and ZARN_BUF_BORDER columns.
      // Walk offset 0 is therefore the first valid element.
      in->block0[k] = inPtrs[k] + ZARN_imageOffset(static_cast<int64_t>(size->inImagePitch[k]), b) +
                      static_cast<uint64_t>(ZARN_BUF_BORDER) * static_cast<uint32_t>(size->inLinePitch[k]) +
                      ZARN_BUF_BORDER;
      in->src[k] = in->block0[k];
      // Input k lands k x blockBytes into the local input area.
      in->dst[k] = localIn + static_cast<uint32_t>(k) * block->blockBytes;
      in->srcStep[k] = static_cast<uint16_t>(size->inLinePitch[k]);
      in->dstStep[k] = block->blockPitch;
    }
    setProps(&in->props, 1, in->src, in->dst, in->srcStep, in->dstStep, &in->walk);
    // One chain of n transfers is configured per image with block 0's addresses and full sizes.
    // Every later block only updates it.
    XFER_scatterGatherConfigure(&in->ctx, &in->props, static_cast<uint32_t>(n));

    // Compute record.
    std::memset(c, 0, sizeof(*c));
    c->width = block->blockWidth;
    c->height = block->blockHeight;
    c->pitch = block->blockPitch;
    c->numInputs = static_cast<uint16_t>(n);
    c->planes = 1;
    c->blockElems = block->blockBytes;
    for (int32_t k = 0; k < n; k++) {
      c->inScaleTable[k] = f->table[k];
      c->inElemType[k] = block->inElemType[k];
    }
    // The mixed kernels read the unsigned input's block first, with its entry first.
    const bool swapped = n > 1 && c->inElemType[0] == 1 && c->inElemType[1] != 1;
    c->blockTable[0] = swapped ? f->table[1] : f->table[0];
    c->blockTable[1] = swapped ? f->table[0] : f->table[1];
    // The fixed-point style uses the factors' rounding bits as the shift; the other styles use the
    // size record's output shift.
    c->outShift = fixedPoint ? f->roundBits : size->outShift;
    // Output range: 0..255 for an unsigned output, -128..127 otherwise.
    c->satLow = static_cast<int16_t>(size->outUnsigned == 1 ? 0 : -128);
    c->satHigh = static_cast<int16_t>(size->outUnsigned == 1 ? 255 : 127);
    c->interBuf = inter;
    // The statistics start right after the 32 x bh intermediates, inside the 64 extra bytes
    // checked above.
    c->minMax = inter + 32 * bh;
    c->localIn = localIn;
    c->localOut = localOut;
    c->outMultiplier = block->outMultiplier;
    c->quantStyle = block->quantStyle;
    // runMax and runMin start at 0 and -1, the same values *maxOut and *minOut start from.
    c->runMax = 0;
    c->runMin = -1;
    c->eltWiseType = size->eltWiseType;
    c->outUnsigned = size->outUnsigned;
    // Eight lanes: entries 0..7 start at -1 for the minima and entries 8..15 start at 0 for the
    // maxima.
    for (int32_t l = 0; l < 8; l++) {
      c->minMax[l] = -1;
      c->minMax[8 + l] = 0;
    }

    // Output pipeline: one transfer on queue 0.
    std::memset(out, 0, sizeof(*out));
    out->localOut = localOut;
    out->linePitch = size->outLinePitch;
    out->chPitch = size->outChPitch;
    // The output walk starts from the same geometry as the input walk and follows it one block
    // behind.
    walkInit(&out->walk, size, block);
    out->block0 = outPtrs[0] + ZARN_imageOffset(static_cast<int64_t>(size->outImagePitch), b) +
                  static_cast<uint64_t>(ZARN_BUF_BORDER) * static_cast<uint32_t>(size->outLinePitch) + ZARN_BUF_BORDER;
    // The source stays at localOut for every block; only the destination moves.
    out->src[0] = localOut;
    out->dst[0] = out->block0;
    out->srcStep[0] = block->blockPitch;
    out->dstStep[0] = static_cast<uint16_t>(size->outLinePitch);
    setProps(&out->props, 0, out->src, out->dst, out->srcStep, out->dstStep, &out->walk);
    XFER_scatterGatherConfigure(&out->ctx, &out->props, 1);
    // firstCall makes the first store step a no-op, because no block has been computed when the
    // pipeline starts.
    out->firstCall = 1;

    // Pipeline: move the previous result out and the next block in, compute, wait.
    auto compute = [&]() {
      if (fixedPoint) {
        ZARN_eltWiseComputeStepFixed(c);
      } else {
        ZARN_eltWiseComputeStep(c);
      }
    };
    // First round: the store is skipped, block 0's fetch starts and a compute step runs. The input
    // wait then completes block 0's fetch.
    ZARN_eltWiseStoreStep(out);
    int32_t fetched = ZARN_eltWiseFetchStep(in);
    if (fetched == 0) {
      compute();
    }
    if (in->pending != 0) {
      XFER_scatterGatherWait(&in->ctx);
      in->pending = 0;
    }
    // Each round writes the previous result, starts the next fetch, computes, then waits on both
    // queues. Trace with 3 blocks: the first round fetches block 0, and the loop rounds write
    // blocks 0, 1 and 2 and fetch blocks 1 and 2. The fetch that returns -1 then ends the loop, so
    // each block is fetched once and written once.
    while (fetched != -1) {
      ZARN_eltWiseStoreStep(out);
      fetched = ZARN_eltWiseFetchStep(in);
      if (fetched == 0) {
        compute();
      }
      // The output wait comes before the input wait, so the write of this round has finished
      // before the next round starts.
      if (out->pending != 0) {
        XFER_scatterGatherWait(&out->ctx);
        out->pending = 0;
      }
      if (in->pending != 0) {
        XFER_scatterGatherWait(&in->ctx);
        in->pending = 0;
      }
    }

    // The batch's extremes of the pass-1 values.
    for (int32_t l = 0; l < 8; l++) {
      // Folds the eight lanes with signed comparisons into the image's extremes, which are then
      // folded into the call's extremes across images.
      c->runMax = c->minMax[8 + l] > c->runMax ? c->minMax[8 + l] : c->runMax;
      c->runMin = c->minMax[l] < c->runMin ? c->minMax[l] : c->runMin;
    }
    *maxOut = c->runMax > *maxOut ? c->runMax : *maxOut;
    *minOut = c->runMin < *minOut ? c->runMin : *minOut;
  }
  // Reaching here means every image ran; refusals return 0 earlier.
  return 1;
}

int32_t ZARN_eltWiseProcess(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                            uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                            zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  zarnEltWiseSize_t size;
  zarnEltWiseBlock_t block;
  // match stays 0 unless set-up returns 0 and the factors are usable, so a failed gate prints
  // FAILED.
  int32_t match = 0;
  if (ZARN_eltWiseSetupCall(algObj, layerCtx, layer, inPtrs, outPtrs, &size, &block) == 0 &&
      ZARN_eltWiseFactorsUsable(layerCtx->layerIndex, &block.factors) != 0) {
    int32_t minOut = -1, maxOut = 0;
    const int32_t computed =
        ZARN_eltWiseAccelRun(algObj, layerCtx, layer, inPtrs, outPtrs, scratch, &size, &block, &minOut, &maxOut);
    // Only the dynamic styles hand the folded extremes to the range hook. The fixed-point kernels
    // get no statistics pointer.
    if (block.quantStyle != ZARN_quantStyleFixed) {
      ZARN_rangeHook(minOut, maxOut);
    }
    const int32_t batchCount = ZARN_eltWiseBatchCount(layer);
    // Recomputes the reference with the entry range and compares every valid element, stopping at
    // the first mismatch.
    match = ZARN_eltWiseCompareRef(algObj, layerCtx, layer, ZARN_eltWiseParams(layer), inPtrs, outPtrs[0],
                                   block.inElemType, static_cast<uint16_t>(batchCount), &size, &block);
    // A pass needs both a match and a completed run, so a refused run fails even if the output
    // buffer happened to match.
    match = match != 0 && computed != 0;
  }
  if (match != 0) {
    ZARN_printf("ZARN_EltWiseLayer,     PASSED ");
  } else {
    ZARN_printf("ZARN_EltWiseLayer,     FAILED!!!!!! ");
  }
  // Returns 0 whatever the verdict; the outcome shows only in the printed line.
  return 0;
}
