// The comparison of a layer's output with its reference image.
#include "zarn_refcompare.h"

#include <cstring>

#include "zarn_printf.h"

namespace {

// Compares one row; at the first differing column prints it (column firstColumn + x) and returns 0.
int32_t compareRow(const uint8_t *refRow, const uint8_t *outRow, int64_t cols, int32_t channel, int32_t row,
                   int32_t firstColumn, int32_t outSigned) {
  // x is -1 when the row matches or cols is 0 or less, and such a row returns 1 without printing
  // anything.
  const int64_t x = ZARN_firstDifference(refRow, outRow, cols);
  if (x < 0) return 1;
  // Both bytes are read with the same signedness, so 0xFF prints as -1 when outSigned is set and
  // as 255 otherwise.
  const int32_t refValue = outSigned ? static_cast<int8_t>(refRow[x]) : refRow[x];
  const int32_t outValue = outSigned ? static_cast<int8_t>(outRow[x]) : outRow[x];
  ZARN_printf("Failing at %4d, %4d, %4d ref,out = %d,%d\n", channel, row, firstColumn + static_cast<int32_t>(x),
              refValue, outValue);
  return 0;
}

}  // namespace

int64_t ZARN_firstDifference(const uint8_t *ref, const uint8_t *out, int64_t n) {
  // memcmp settles a matching run in one call; only a run already known to differ is scanned byte
  // by byte for its index.
  if (n <= 0 || std::memcmp(ref, out, static_cast<size_t>(n)) == 0) return -1;
  for (int64_t x = 0; x < n; x++) {
    if (ref[x] != out[x]) return x;
  }
  return -1;
}

int32_t ZARN_compareWithRef(const uint8_t *ref, ptrdiff_t refChStride, ptrdiff_t refLineStride, const uint8_t *out,
                            ptrdiff_t outChStride, ptrdiff_t outLineStride, int32_t channels, int32_t rows,
                            int32_t cols, int32_t firstChannel, int32_t outSigned) {
  int32_t result = 1;
  for (int32_t k = 0; k < channels; k++) {
    for (int32_t y = 0; y < rows; y++) {
      // &= never stops early, so every row is compared and each differing row prints its own line.
      result &= compareRow(ref + k * refChStride + y * refLineStride, out + k * outChStride + y * outLineStride, cols,
                           firstChannel + k, y, 0, outSigned);
    }
  }
  return result;
}

int32_t ZARN_compareRunWithRef(const uint8_t *ref, const uint8_t *out, const zarnRunLayout_t &layout, int64_t count,
                               int32_t firstChannel, int32_t outSigned) {
  int32_t result = 1;
  ZARN_forEachRunPiece(layout, 0, count, [&](const zarnRunPiece_t &p) {
    // ref walks the packed run by p.first and out walks the laid-out image by p.offset, while
    // p.column turns the index within a piece into an image column.
    result &= compareRow(ref + p.first, out + p.offset, p.count, firstChannel + p.channel, p.line, p.column,
                         outSigned);
  });
  return result;
}
