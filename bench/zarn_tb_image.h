// Image helpers of the bench: drawing detection results into three 8-bit colour planes, and conversions
// between RGB planes and YUV 4:2:0 (three planes) or NV12 (a luma plane and an interleaved chroma plane).
//
// Every plane has a line pitch and no size: the helpers cannot clip. Coordinates, radii and image sizes
// that keep every plotted pixel inside the planes are the caller's contract.
//
// Chroma planes hold one sample per 2x2 block of pixels: (width + 1) / 2 samples a line (U and V planes of
// YUV 4:2:0), or that many U,V pairs a line (the NV12 chroma plane, U at even bytes, V at odd bytes), and
// (height + 1) / 2 lines.
#ifndef ZARN_TB_IMAGE_H
#define ZARN_TB_IMAGE_H

#include <cstdint>

// Rectangle outline from (x0, y0) to (x1, y1): the top line over x1 - x0 + 1 pixels, the sides at x0 and x1
// on lines y0 to y1 - 1, and the bottom line on line y1. colour is 0xRRGGBB; each plane gets its byte.
void tbDrawBox(uint8_t *r, uint8_t *g, uint8_t *b, uint32_t colour, uint16_t pitch, uint16_t x0, uint16_t y0,
               uint16_t x1, uint16_t y1);

// Circle outline: for d from -radius to +radius in steps of 0.5 plots (cx + d, cy +- s) and (cx +- s, cy + d)
// with s the integer part of sqrt(radius^2 - d^2); fractional coordinates are truncated.
void tbDrawCircle(uint8_t *r, uint8_t *g, uint8_t *b, uint32_t colour, uint16_t pitch, uint16_t cx, uint16_t cy,
                  uint16_t radius);

// Line from (x0, y0) to (x1, y1), both ends included, by the integer midpoint method stepping along the
// longer axis.
void tbDrawLine(uint8_t *r, uint8_t *g, uint8_t *b, uint32_t colour, uint16_t pitch, uint16_t x0, uint16_t y0,
                uint16_t x1, uint16_t y1);

// YUV 4:2:0 or NV12 to RGB, per pixel with c = 298 Y - 4768, d = U - 128, e = V - 128 of its 2x2 chroma
// sample: R = (c + 409 e + 128) >> 8, G = (c - 100 d - 208 e + 128) >> 8, B = (c + 516 d + 128) >> 8, each
// clamped to 0..255. Planes are width bytes a line (chroma as above).
void tbYuv420ToRgb(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *r, uint8_t *g, uint8_t *b,
                   uint16_t width, uint16_t height);
void tbNv12ToRgb(const uint8_t *y, const uint8_t *uv, uint8_t *r, uint8_t *g, uint8_t *b, uint16_t width,
                 uint16_t height);

// RGB to YUV 4:2:0 or NV12: Y = ((66 R + 129 G + 25 B + 128) >> 8) + 16 for every pixel; the pixel on an
// even line and an even column gives its block's U = ((-38 R - 74 G + 112 B + 128) >> 8) + 128 and
// V = ((112 R - 94 G - 18 B + 128) >> 8) + 128.
void tbRgbToYuv420(const uint8_t *r, const uint8_t *g, const uint8_t *b, uint8_t *y, uint8_t *u, uint8_t *v,
                   uint16_t width, uint16_t height);
void tbRgbToNv12(const uint8_t *r, const uint8_t *g, const uint8_t *b, uint8_t *y, uint8_t *uv, uint16_t width,
                 uint16_t height);

#endif
