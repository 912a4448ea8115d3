// Two-dimensional row copy: needs no channel, parameter set or reset.
#include "xfer.h"

#include <cstring>

void *XFER_memcpy2D(void *dst, const void *src, uint16_t bytesPerRow, uint16_t rows, int16_t dstStep,
                    int16_t srcStep)
{
    if (bytesPerRow == 0 || rows == 0) {
        return nullptr;
    }
    uint8_t *d = static_cast<uint8_t *>(dst);
    const uint8_t *s = static_cast<const uint8_t *>(src);
    for (uint32_t r = 0; r < rows; ++r) {
        // Row offsets in pointer-sized arithmetic: a step times a row index never wraps.
        const ptrdiff_t dOff = static_cast<ptrdiff_t>(r) * dstStep;
        const ptrdiff_t sOff = static_cast<ptrdiff_t>(r) * srcStep;
        std::memmove(d + dOff, s + sOff, bytesPerRow);
    }
    return nullptr;
}
