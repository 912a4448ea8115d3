// The transfer property the auto-increment and ping-pong tests describe their regions with.
#ifndef XFER_TEST_PROP_H
#define XFER_TEST_PROP_H

#include <cstdint>
#include <cstring>

#include "xfer.h"

// A region of roiW x roiH bytes moved in blocks of bw x bh, incX bytes and incY rows apart outside, between
// `ext` (line pitch extStride) and `loc` (line pitch intStride); every other field 0.
inline XFER_TransferProp transferProp(uint16_t roiW, uint16_t roiH, uint16_t bw, uint16_t bh, uint16_t incX,
                                      uint16_t incY, void *ext, uint16_t extStride, void *loc, uint16_t intStride)
{
    XFER_TransferProp p;
    std::memset(&p, 0, sizeof(p));
    p.roiWidth = roiW;
    p.roiHeight = roiH;
    p.blockWidth = bw;
    p.blockHeight = bh;
    p.extBlockIncX = incX;
    p.extBlockIncY = incY;
    p.extAddress = ext;
    p.intAddress = loc;
    p.extStride = extStride;
    p.intStride = intStride;
    return p;
}

#endif
