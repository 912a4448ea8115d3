// Transfer utilities: a host model of the block-transfer controller and the copies built on it.
// On this host every transfer is performed by the call that starts it, as a plain memory copy.
#ifndef ZARN_EMU_XFER_H
#define ZARN_EMU_XFER_H

#include <cstddef>
#include <cstdint>

// Synchronous copy of `rows` rows of `bytesPerRow` bytes between two pitched buffers. The steps are
// signed, so a copy may run bottom-up. Counts are 16-bit: larger lengths are taken modulo 65536.
// Rows may overlap (each row is moved as by memmove). Always returns a null pointer.
void *XFER_memcpy2D(void *dst, const void *src, uint16_t bytesPerRow, uint16_t rows, int16_t dstStep,
                    int16_t srcStep);

#endif  // ZARN_EMU_XFER_H
