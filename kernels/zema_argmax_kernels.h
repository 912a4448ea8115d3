// Vector kernels of the arg-max layer: for every pixel of a block, the index of the channel holding the
// largest value, the highest such channel on ties, written as one byte per pixel (the index's low 8 bits).
//
// Channel ch, row r, pixel x of the input lies at byte ch x inChPitch + r x inPitch + x; the index of row r,
// pixel x goes to byte r x outPitch + x. Rows are walked 16 pixels a step: every step reads and writes 16
// bytes, so a width that is not a multiple of 16 reads and writes up to 15 bytes beyond it. A pixel whose
// channels all hold the type's smallest value (-128 signed, 0 unsigned) gets numChannels - 1; with no
// channels every index is 0. The kernels share the program-wide results of zema::vmax_flag and are not
// re-entrant.
#ifndef ZEMA_ARGMAX_KERNELS_H
#define ZEMA_ARGMAX_KERNELS_H

#include <cstdint>

#include "zema.h"
#include "zema_kernel_common.h"

void zema_argmax_s8(zema::VPTR inBuf, zema::VPTR outBuf, zema::KARG_U16 width, zema::KARG_U16 height,
                    zema::KARG_U16 inPitch, zema::KARG_U16 inChPitch, zema::KARG_U16 outPitch,
                    zema::KARG_U16 numChannels);
void zema_argmax_u8(zema::VPTR inBuf, zema::VPTR outBuf, zema::KARG_U16 width, zema::KARG_U16 height,
                    zema::KARG_U16 inPitch, zema::KARG_U16 inChPitch, zema::KARG_U16 outPitch,
                    zema::KARG_U16 numChannels);

#endif  // ZEMA_ARGMAX_KERNELS_H
