// Windowed pooling kernels: maximum and scaled-sum average over a kernelW x kernelH window of one block,
// computed separably (down the columns, then along the rows).
#ifndef ZEMA_POOL_KERNELS_H
#define ZEMA_POOL_KERNELS_H

#include "zema.h"
#include "zema_kernel_common.h"

// Maximum. Output byte (r, x), r < blockHeight / strideH and x < blockWidth / strideW, lands at
// out + r x outPitch + x: the maximum of the input bytes at rows r x strideH .. + kernelH - 1 and columns
// x x strideW .. + kernelW - 1 (rows inPitch apart). The vertical maxima go through the transposed scratch
// (input column c at c x tPitch); the lane-offset table holds j x 2 tPitch (entries 0..7) and
// j x 2 outPitch (entries 8..15). Output rows up to the next multiple of 16 are written from whatever the
// scratch holds. The outWidth argument is not read.
// The pooling layer takes its maximum with the row kernels below; no layer calls these two.
void zema_pool_max_u8(zema::VPTR in, zema::KARG_U16 blockWidth, zema::KARG_U16 blockHeight, zema::KARG_U16 inPitch,
                      zema::KARG_U16 outWidth, zema::KARG_U16 kernelW, zema::KARG_U16 kernelH,
                      zema::KARG_U16 strideW, zema::KARG_U16 strideH, zema::KARG_U16 tPitch,
                      zema::KARG_U16 outPitch, zema::VPTR scratch, zema::VPTR offsets, zema::VPTR out);
void zema_pool_max_s8(zema::VPTR in, zema::KARG_U16 blockWidth, zema::KARG_U16 blockHeight, zema::KARG_U16 inPitch,
                      zema::KARG_U16 outWidth, zema::KARG_U16 kernelW, zema::KARG_U16 kernelH,
                      zema::KARG_U16 strideW, zema::KARG_U16 strideH, zema::KARG_U16 tPitch,
                      zema::KARG_U16 outPitch, zema::VPTR scratch, zema::VPTR offsets, zema::VPTR out);

// Maximum by output rows, without the transposing scratch: output byte (r, x), r < outRows and x < outCols,
// lands at out + r x outPitch + x: the maximum of the input bytes at rows r x strideH .. + kernelH - 1 and
// columns x x strideW .. + kernelW - 1 (rows inPitch apart). Every window column is read straight from the
// input rows: with strideW 2 one deinterleaving load gives two window columns of 8 outputs (8 outputs a step),
// with strideW 1 it gives one window column of 16 outputs (even and odd, 16 a step). Each step writes its whole
// 8 or 16 bytes, so a row's bytes from outCols up to the next step are written too (from the columns read
// there). A strideW other than 1 or 2 writes nothing.
void zema_pool_max_rows_u8(zema::VPTR in, zema::KARG_U16 outCols, zema::KARG_U16 outRows, zema::KARG_U16 inPitch,
                           zema::KARG_U16 kernelW, zema::KARG_U16 kernelH, zema::KARG_U16 strideW,
                           zema::KARG_U16 strideH, zema::KARG_U16 outPitch, zema::VPTR out);
void zema_pool_max_rows_s8(zema::VPTR in, zema::KARG_U16 outCols, zema::KARG_U16 outRows, zema::KARG_U16 inPitch,
                           zema::KARG_U16 kernelW, zema::KARG_U16 kernelH, zema::KARG_U16 strideW,
                           zema::KARG_U16 strideH, zema::KARG_U16 outPitch, zema::VPTR out);

// Average, horizontal step 2. Output byte (r, x), r < blockHeight / strideH and x < 16 x G with
// G = ((blockWidth / 2) + 15) / 16, lands at out + r x outPitch + x:
// saturate(round(round(S, preShift) x multiplier, shift)) where S is the 16-bit sum of the input bytes at rows
// r x strideH .. + kernelH - 1 and columns 2x .. 2x + kernelW - 1. The 16-bit intermediate rows lie
// (inPitch rounded down to even) bytes apart; that pitch must be at least 32 x G so that a row's store does not
// reach the next row. Each output row is written 16 bytes a step.
void zema_pool_avg_u8(zema::VPTR in, zema::KARG_U16 blockWidth, zema::KARG_U16 blockHeight, zema::KARG_U16 inPitch,
                      zema::KARG_U16 outPitch, zema::KARG_U16 kernelW, zema::KARG_U16 kernelH,
                      zema::KARG_U16 strideH, zema::VPTR inter, zema::VPTR out, zema::KARG_U16 multiplier,
                      zema::KARG_U16 preShift, zema::KARG_U16 shift);
void zema_pool_avg_s8(zema::VPTR in, zema::KARG_U16 blockWidth, zema::KARG_U16 blockHeight, zema::KARG_U16 inPitch,
                      zema::KARG_U16 outPitch, zema::KARG_U16 kernelW, zema::KARG_U16 kernelH,
                      zema::KARG_U16 strideH, zema::VPTR inter, zema::VPTR out, zema::KARG_U16 multiplier,
                      zema::KARG_U16 preShift, zema::KARG_U16 shift);

// Merges two byte blocks column by column: for row r < height and column j < 8 x ceil(pairs / 8),
// out[r x outPitch + 2j] = even[r x inPitch + j] and out[r x outPitch + 2j + 1] = odd[r x inPitch + j].
// Puts together the two passes of an average with a horizontal stride of 1 (one pass a column to the right of
// the other). Bytes are copied as they are, so one member serves both element types.
void zema_pool_merge_u8(zema::VPTR even, zema::VPTR odd, zema::KARG_U16 pairs, zema::KARG_U16 height,
                        zema::KARG_U16 inPitch, zema::KARG_U16 outPitch, zema::VPTR out);

#endif
