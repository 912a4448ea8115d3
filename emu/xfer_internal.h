// Helpers shared by the transfer-utility sources (not part of the public interface).
#ifndef ZARN_EMU_XFER_INTERNAL_H
#define ZARN_EMU_XFER_INTERNAL_H

#include <cstdint>
#include <cstring>

#include "xfer.h"

// Index of a parameter set of the program-wide block, or -1 for any other pointer.
int32_t xfer_setIndex(const XFER_ParamSet *set);
// A request of n entries (n <= XFER_MAX_ENTRIES), every field of those entries 0. The users of a request read
// only its first n entries, so the rest is left as it is.
inline void xfer_clearRequest(XFER_AllocRequest &req, uint32_t n)
{
    req.n = static_cast<uint8_t>(n);
    for (uint32_t i = 0; i < n; ++i) {
        req.kind[i] = 0;
        req.numSets[i] = 0;
        req.queue[i] = 0;
        req.triggerWordIndex[i] = 0;
        req.channel[i] = 0;
        req.code[i] = 0;
        req.setAddress[i] = nullptr;
    }
}
// Store a native address in a set: the low 32 bits go to its word 1 (3), the full one beside it.
void xfer_setNativeSrc(XFER_ParamSet *set, uintptr_t addr);
void xfer_setNativeDst(XFER_ParamSet *set, uintptr_t addr);
// One row of n bytes moved as memmove does (every source byte read before any destination byte is written, so
// overlapping rows move whole). Rows of up to 64 bytes, the blocks' usual width, move in a few fixed-size loads
// and stores: two of them may cover the same bytes, which writes those bytes twice with the same value. Longer
// rows go to memmove.
inline void xfer_moveRow(uint8_t *dst, const uint8_t *src, uint32_t n)
{
    if (n >= 16) {
        if (n > 64) {
            std::memmove(dst, src, n);
            return;
        }
        unsigned char a[16], b[16], c[16], d[16];
        if (n <= 32) {
            std::memcpy(a, src, 16);
            std::memcpy(b, src + n - 16, 16);
            std::memcpy(dst, a, 16);
            std::memcpy(dst + n - 16, b, 16);
            return;
        }
        std::memcpy(a, src, 16);
        std::memcpy(b, src + 16, 16);
        std::memcpy(c, src + n - 32, 16);
        std::memcpy(d, src + n - 16, 16);
        std::memcpy(dst, a, 16);
        std::memcpy(dst + 16, b, 16);
        std::memcpy(dst + n - 32, c, 16);
        std::memcpy(dst + n - 16, d, 16);
        return;
    }
    if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
        return;
    }
    if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
        return;
    }
    if (n > 0) {
        const uint8_t first = src[0], middle = src[n / 2], last = src[n - 1];
        dst[0] = first;
        dst[n / 2] = middle;
        dst[n - 1] = last;
    }
}

// Copy bcnt rows of acnt bytes, advancing by unsigned row steps.
void xfer_copyRows(uintptr_t src, uintptr_t dst, uint32_t acnt, uint32_t bcnt, uint32_t srcStep,
                   uint32_t dstStep);

#endif  // ZARN_EMU_XFER_INTERNAL_H
