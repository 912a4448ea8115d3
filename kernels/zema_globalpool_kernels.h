// Global pooling kernels: fold one block of a channel into a running cell (a 32-bit sum or an 8-bit maximum)
// that the caller clears before the channel's first block and reads after its last.
#ifndef ZEMA_GLOBALPOOL_KERNELS_H
#define ZEMA_GLOBALPOOL_KERNELS_H

#include "zema.h"
#include "zema_kernel_common.h"

// Adds every byte of blockHeight rows (pitch bytes apart) of 16 x ceil(blockWidth / 16) bytes to the sum in
// the cell's first int32; all eight cell words get the new sum (low 32 bits). The work area (8 int32) is
// overwritten.
void zema_pool_global_sum_u8(zema::VPTR in, zema::KARG_U16 blockWidth, zema::KARG_U16 blockHeight,
                             zema::KARG_U16 pitch, zema::VPTR work, zema::VPTR cell);
void zema_pool_global_sum_s8(zema::VPTR in, zema::KARG_U16 blockWidth, zema::KARG_U16 blockHeight,
                             zema::KARG_U16 pitch, zema::VPTR work, zema::VPTR cell);

// Folds the same bytes into the maximum in the cell's first byte; all eight cell bytes get the new maximum.
// The first 16 bytes of the block are overwritten with the per-position maxima of the block.
void zema_pool_global_max_u8(zema::VPTR in, zema::KARG_U16 blockWidth, zema::KARG_U16 blockHeight,
                             zema::KARG_U16 pitch, zema::VPTR cell);
void zema_pool_global_max_s8(zema::VPTR in, zema::KARG_U16 blockWidth, zema::KARG_U16 blockHeight,
                             zema::KARG_U16 pitch, zema::VPTR cell);

#endif
