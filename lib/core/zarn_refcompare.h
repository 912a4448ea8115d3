// The comparison of a layer's output with its reference image, shared by the layers that move or requantise
// bytes without arithmetic of their own (crop, flatten, concatenation), and the search for a line's first
// difference that every layer's comparison uses.
#ifndef ZARN_REFCOMPARE_H
#define ZARN_REFCOMPARE_H

#include <cstddef>
#include <cstdint>

#include "zarn_planes.h"

// The first index in [0, n) where the two byte runs differ, or -1 where they are the same (a line that matches
// is compared whole by memcmp).
int64_t ZARN_firstDifference(const uint8_t *ref, const uint8_t *out, int64_t n);

// Compares `channels` x `rows` x `cols` bytes of the output with the reference image, both walked with their
// own channel and line strides. At the first differing column of a row prints
// "Failing at %4d, %4d, %4d ref,out = %d,%d\n" (channel firstChannel + k, row, column, reference and output
// value, read signed when outSigned is not 0) and goes on with the next row. Returns 1 when every byte
// matches, else 0.
int32_t ZARN_compareWithRef(const uint8_t *ref, ptrdiff_t refChStride, ptrdiff_t refLineStride, const uint8_t *out,
                            ptrdiff_t outChStride, ptrdiff_t outLineStride, int32_t channels, int32_t rows,
                            int32_t cols, int32_t firstChannel, int32_t outSigned);

// Compares elements [0, count) of a run (zarn_planes.h), packed in `ref`, with where the run lays them out in the
// output image whose first valid element is `out`. Prints as ZARN_compareWithRef, with the channel (firstChannel
// + the run's channel), line and column of the first differing element of each line. Returns 1 when every byte
// matches, else 0.
int32_t ZARN_compareRunWithRef(const uint8_t *ref, const uint8_t *out, const zarnRunLayout_t &layout, int64_t count,
                               int32_t firstChannel, int32_t outSigned);

#endif
