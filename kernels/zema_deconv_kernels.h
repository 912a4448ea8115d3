// Vector kernels of the deconvolution layer. An output block of 32 x 32 bytes is made of four 16 x 16 phases:
// phase p holds output rows 2y + (p >> 1) and columns 2x + (p & 1). A phase is the correlation of the input
// block with the phase's coefficient list (H rows of W int16 values, row after row):
//   phase[y][x] = sum over r < H, c < W of in[(y + r) x inPitch + x + c] x coef[r x W + c]
// In the dynamic styles the phase kernels store these sums as int32 and the requantise kernels add the bias,
// fold the range, requantise and interleave the four phases; in style 0 the direct phase kernels start from
// the bias, round and saturate to bytes themselves and the merge kernel only interleaves.
// Scalars occupy 4-byte slots; 16-bit ones read only the low 16 bits. The _u8 members read (or write)
// unsigned bytes, the _s8 members signed ones.
#ifndef ZEMA_DECONV_KERNELS_H
#define ZEMA_DECONV_KERNELS_H

#include <cstdint>

#include "zema.h"
#include "zema_kernel_common.h"

// Rows y < height, pixels x < 8 x ceil(width / 8): the int32 sum of the phase at byte y x accPitch + 4 x of
// acc. With W or H of 0 the sums are 0. shift, lowBound and highBound are not read.
void zema_deconv_phase_mac_u8(zema::VPTR in, zema::VPTR coef, zema::VPTR acc, zema::KARG_U16 width,
                              zema::KARG_U16 height, zema::KARG_U16 tapsW, zema::KARG_U16 tapsH,
                              zema::KARG_U16 inPitch, zema::KARG_U16 accPitch, int32_t shift,
                              zema::KARG_S16 lowBound, zema::KARG_S16 highBound);
void zema_deconv_phase_mac_s8(zema::VPTR in, zema::VPTR coef, zema::VPTR acc, zema::KARG_U16 width,
                              zema::KARG_U16 height, zema::KARG_U16 tapsW, zema::KARG_U16 tapsH,
                              zema::KARG_U16 inPitch, zema::KARG_U16 accPitch, int32_t shift,
                              zema::KARG_S16 lowBound, zema::KARG_S16 highBound);

// Rows y < height, pixels x < 16 x ceil(width / 16): saturate(round(bias + phase sum, shift), lowBound,
// highBound), its low byte at y x planePitch + x of plane. A bias of 0 gives the plain phase.
void zema_deconv_phase_direct_u8(zema::VPTR in, zema::VPTR coef, zema::VPTR plane, zema::KARG_U16 width,
                                 zema::KARG_U16 height, zema::KARG_U16 tapsW, zema::KARG_U16 tapsH,
                                 zema::KARG_U16 inPitch, zema::KARG_U16 planePitch, int32_t shift,
                                 zema::KARG_S16 lowBound, zema::KARG_S16 highBound, int32_t bias);
void zema_deconv_phase_direct_s8(zema::VPTR in, zema::VPTR coef, zema::VPTR plane, zema::KARG_U16 width,
                                 zema::KARG_U16 height, zema::KARG_U16 tapsW, zema::KARG_U16 tapsH,
                                 zema::KARG_U16 inPitch, zema::KARG_U16 planePitch, int32_t shift,
                                 zema::KARG_S16 lowBound, zema::KARG_S16 highBound, int32_t bias);

// For repetition k < reps, row y < height, pixel x < 8 x ceil(width / 8): the bytes of planes 0 and 1 at
// k planeStep + y planePitch + x go to output row 2y (plane 0 to even, plane 1 to odd columns), those of
// planes 2 and 3 to output row 2y + 1, at k outStep + row x outPitch + 2x. A byte copy.
void zema_deconv_phase_merge(zema::VPTR plane0, zema::VPTR plane1, zema::VPTR plane2, zema::VPTR plane3,
                             zema::VPTR out, zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 planePitch,
                             zema::KARG_U16 outPitch, zema::KARG_U16 planeStep, zema::KARG_U16 outStep,
                             zema::KARG_U16 reps);

// For repetition k < reps, row y < height, pixel x < 8 x ceil(width / 8): A_i = bias + the int32 sum of phase
// i at k accStep + y accPitch + 4x, saturated to the int32 range; saturate(round(A_i x multiplier, shift),
// lowBound, highBound) goes to the output as the phases interleave (k outStep + 2y outPitch + 2x for phases 0
// and 1, the next row for 2 and 3).
// The statistics (8 int32 minima, then 8 maxima) fold in every A_i and keep their previous extremes.
// A sum whose product would leave the exact 40-bit window saturates as the exact product does.
void zema_deconv_requant_u8(zema::VPTR acc0, zema::VPTR acc1, zema::VPTR acc2, zema::VPTR acc3, zema::VPTR out,
                            zema::VPTR stats, zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 accPitch,
                            zema::KARG_U16 outPitch, zema::KARG_U16 accStep, zema::KARG_U16 outStep,
                            zema::KARG_U16 reps, zema::KARG_U16 shift, zema::KARG_S16 lowBound,
                            zema::KARG_S16 highBound, int32_t bias, zema::KARG_U16 multiplier);
void zema_deconv_requant_s8(zema::VPTR acc0, zema::VPTR acc1, zema::VPTR acc2, zema::VPTR acc3, zema::VPTR out,
                            zema::VPTR stats, zema::KARG_U16 width, zema::KARG_U16 height, zema::KARG_U16 accPitch,
                            zema::KARG_U16 outPitch, zema::KARG_U16 accStep, zema::KARG_U16 outStep,
                            zema::KARG_U16 reps, zema::KARG_U16 shift, zema::KARG_S16 lowBound,
                            zema::KARG_S16 highBound, int32_t bias, zema::KARG_U16 multiplier);

#endif  // ZEMA_DECONV_KERNELS_H
