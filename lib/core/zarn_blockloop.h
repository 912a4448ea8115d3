// The block loop the layers share: one inbound and one outbound auto-increment context, already
// initialised and configured, walked block by block.
//
// Per block: move the previous block's result out, move the current block in, compute it, wait in, wait
// out. The loop ends after the block whose outbound trigger reports the end of the walk; one more trigger
// and wait then move the last result out. With T blocks the computation runs T times (at least once).
#ifndef ZARN_BLOCKLOOP_H
#define ZARN_BLOCKLOOP_H

#include <cstdint>

#include "xfer.h"

// Where the block being computed lies in the walk: its column and row of blocks, and its index in walk
// order. The widths and heights of the last column and row are the contexts' lastBlockWidth and
// lastBlockHeight.
typedef struct {
  int32_t blockCol;
  int32_t blockRow;
  int32_t blockIndex;
  int32_t lastCol;  // 1 when this is the last block of its row
  int32_t lastRow;  // 1 when this block lies in the last block row
} zarnBlockPos_t;

// Runs the loop, calling compute(pos) once per block between the inbound and the outbound move. Returns
// the number of blocks computed. compute is any callable taking a const zarnBlockPos_t &.
template <typename Compute>
int32_t ZARN_runBlockLoop(XFER_AutoIncContext *inCtx, XFER_AutoIncContext *outCtx, Compute &&compute) {
  int32_t blocks = 0;
  int32_t done = 0;
  while (done == 0) {
    done = XFER_autoIncTriggerOut(outCtx);
    zarnBlockPos_t pos;
    pos.blockCol = inCtx->inBlockCol;
    pos.blockRow = inCtx->inBlockRow;
    pos.blockIndex = blocks;
    pos.lastCol = (pos.blockCol + 1 >= static_cast<int32_t>(inCtx->blocksPerRow)) ? 1 : 0;
    pos.lastRow = (pos.blockRow + 1 >= static_cast<int32_t>(inCtx->blockRows)) ? 1 : 0;
    XFER_autoIncTriggerIn(inCtx);
    compute(static_cast<const zarnBlockPos_t &>(pos));
    XFER_autoIncWaitIn(inCtx);
    XFER_autoIncWaitOut(outCtx);
    blocks++;
  }
  XFER_autoIncTriggerOut(outCtx);
  XFER_autoIncWaitOut(outCtx);
  return blocks;
}

#endif
