// The comparison of a layer's output with its reference image.
#include "zarn_refcompare.h"

#include "zarn_printf.h"

int32_t ZARN_compareWithRef(const uint8_t *ref, ptrdiff_t refChStride, ptrdiff_t refLineStride, const uint8_t *out,
                            ptrdiff_t outChStride, ptrdiff_t outLineStride, int32_t channels, int32_t rows,
                            int32_t cols, int32_t firstChannel, int32_t outSigned) {
  int32_t result = 1;
  for (int32_t k = 0; k < channels; k++) {
    for (int32_t y = 0; y < rows; y++) {
      const uint8_t *refRow = ref + k * refChStride + y * refLineStride;
      const uint8_t *outRow = out + k * outChStride + y * outLineStride;
      for (int32_t x = 0; x < cols; x++) {
        if (refRow[x] != outRow[x]) {
          const int32_t refValue = outSigned ? static_cast<int8_t>(refRow[x]) : refRow[x];
          const int32_t outValue = outSigned ? static_cast<int8_t>(outRow[x]) : outRow[x];
          ZARN_printf("Failing at %4d, %4d, %4d ref,out = %d,%d\n", firstChannel + k, y, x, refValue, outValue);
          result = 0;
          break;
        }
      }
    }
  }
  return result;
}
