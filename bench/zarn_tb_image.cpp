// Drawing helpers and colour conversions of the bench.
#include "zarn_tb_image.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "zarn_quant.h"

namespace {

// Writes one pixel at y * pitch + x into three separate planes from colour 0xRRGGBB: bits 16-23 go
// to red, bits 8-15 to green and bits 0-7 to blue. Nothing is bounds-checked, so x and y must lie
// inside the planes.
void plot(uint8_t *r, uint8_t *g, uint8_t *b, uint32_t colour, uint16_t pitch, int32_t x, int32_t y) {
  const size_t at = static_cast<size_t>(y) * pitch + static_cast<size_t>(x);
  r[at] = static_cast<uint8_t>(colour >> 16);
  g[at] = static_cast<uint8_t>(colour >> 8);
  b[at] = static_cast<uint8_t>(colour);
}

uint8_t clampByte(int32_t value) { return static_cast<uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value)); }

// Chroma has one sample per two columns, rounded up: a width of 5 gives 3.
int32_t chromaPitch(uint16_t width) { return (static_cast<int32_t>(width) + 1) / 2; }

// One pixel from its luma and its block's chroma.
void yuvToRgb(int32_t luma, int32_t cb, int32_t cr, uint8_t *r, uint8_t *g, uint8_t *b) {
  // 298 * luma - 4768 equals 298 * (luma - 16). With luma 16 and both chroma values 128, each
  // channel is (0 + 128) >> 8 = 0. With luma 235, c = 65262, so each channel gives 255.
  const int32_t c = 298 * luma - 4768;
  const int32_t d = cb - 128;
  const int32_t e = cr - 128;
  *r = clampByte((c + 409 * e + 128) >> 8);
  *g = clampByte((c - 100 * d - 208 * e + 128) >> 8);
  *b = clampByte((c + 516 * d + 128) >> 8);
}

// For example, r = g = b = 255 gives (220 * 255 + 128) >> 8 = 219, plus 16 = 235. Each chroma
// result is 128 for grey.
uint8_t lumaOf(int32_t r, int32_t g, int32_t b) { return clampByte(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16); }
uint8_t blueDiffOf(int32_t r, int32_t g, int32_t b) {
  return clampByte(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
uint8_t redDiffOf(int32_t r, int32_t g, int32_t b) {
  return clampByte(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace

// Rows y0 and y1 are drawn from x0 to x1 inclusive, and the sides run from y0 to y1 - 1. This
// expects x0 <= x1 and y0 <= y1; otherwise those loops draw nothing.
void tbDrawBox(uint8_t *r, uint8_t *g, uint8_t *b, uint32_t colour, uint16_t pitch, uint16_t x0, uint16_t y0,
               uint16_t x1, uint16_t y1) {
  for (int32_t x = x0; x <= x1; x++) plot(r, g, b, colour, pitch, x, y0);
  for (int32_t y = y0; y < y1; y++) {
    plot(r, g, b, colour, pitch, x0, y);
    plot(r, g, b, colour, pitch, x1, y);
  }
  for (int32_t x = x0; x <= x1; x++) plot(r, g, b, colour, pitch, x, y1);
}

void tbDrawCircle(uint8_t *r, uint8_t *g, uint8_t *b, uint32_t colour, uint16_t pitch, uint16_t cx, uint16_t cy,
                  uint16_t radius) {
  const float rad = static_cast<float>(radius);
  // 4 radius + 1 steps of 0.5, counted in integers so no step is lost to float rounding.
  const int32_t steps = 4 * static_cast<int32_t>(radius);
  for (int32_t i = 0; i <= steps; i++) {
    // d runs from -rad to +rad in steps of 0.5, and s is the half chord at offset d. Each step
    // plots four points mirrored across both axes. For radius 2 there are 9 steps, and d = 0 gives
    // s = 2.
    const float d = -rad + 0.5f * static_cast<float>(i);
    const int32_t s = ZARN_truncToInt32(std::sqrt(rad * rad - d * d));
    // plot checks nothing, so cy - s or cx - s must not fall outside the planes: the whole circle
    // must fit.
    plot(r, g, b, colour, pitch, ZARN_truncToInt32(static_cast<float>(cx) + d), cy + s);
    plot(r, g, b, colour, pitch, ZARN_truncToInt32(static_cast<float>(cx) + d), cy - s);
    plot(r, g, b, colour, pitch, cx + s, ZARN_truncToInt32(static_cast<float>(cy) + d));
    plot(r, g, b, colour, pitch, cx - s, ZARN_truncToInt32(static_cast<float>(cy) + d));
  }
}

void tbDrawLine(uint8_t *r, uint8_t *g, uint8_t *b, uint32_t colour, uint16_t pitch, uint16_t x0, uint16_t y0,
                uint16_t x1, uint16_t y1) {
  const int32_t dx = std::abs(static_cast<int32_t>(x1) - x0);
  const int32_t dy = std::abs(static_cast<int32_t>(y1) - y0);
  const int32_t sx = x1 >= x0 ? 1 : -1;
  const int32_t sy = y1 >= y0 ? 1 : -1;
  int32_t x = x0;
  int32_t y = y0;
  if (dx >= dy) {
    // Along x: the error term decides when y moves by one.
    int32_t err = 2 * dy - dx;
    for (int32_t i = 0; i <= dx; i++) {
      plot(r, g, b, colour, pitch, x, y);
      if (err > 0) {
        y += sy;
        err -= 2 * dx;
      }
      err += 2 * dy;
      x += sx;
    }
  } else {
    // The mirror of the case above: here y steps on every point and x moves when err > 0.
    int32_t err = 2 * dx - dy;
    for (int32_t i = 0; i <= dy; i++) {
      plot(r, g, b, colour, pitch, x, y);
      if (err > 0) {
        x += sx;
        err -= 2 * dy;
      }
      err += 2 * dx;
      y += sy;
    }
  }
}

void tbYuv420ToRgb(const uint8_t *y, const uint8_t *u, const uint8_t *v, uint8_t *r, uint8_t *g, uint8_t *b,
                   uint16_t width, uint16_t height) {
  const int32_t cp = chromaPitch(width);
  for (int32_t line = 0; line < height; line++) {
    for (int32_t col = 0; col < width; col++) {
      const size_t at = static_cast<size_t>(line) * width + static_cast<size_t>(col);
      const size_t c = static_cast<size_t>(line / 2) * cp + static_cast<size_t>(col / 2);
      yuvToRgb(y[at], u[c], v[c], &r[at], &g[at], &b[at]);
    }
  }
}

void tbNv12ToRgb(const uint8_t *y, const uint8_t *uv, uint8_t *r, uint8_t *g, uint8_t *b, uint16_t width,
                 uint16_t height) {
  // NV12 interleaves cb and cr in one plane, so a chroma line has two bytes per sample: cb at an
  // even offset and cr right after it.
  const int32_t cp = 2 * chromaPitch(width);
  for (int32_t line = 0; line < height; line++) {
    for (int32_t col = 0; col < width; col++) {
      const size_t at = static_cast<size_t>(line) * width + static_cast<size_t>(col);
      const size_t c = static_cast<size_t>(line / 2) * cp + 2u * static_cast<size_t>(col / 2);
      yuvToRgb(y[at], uv[c], uv[c + 1], &r[at], &g[at], &b[at]);
    }
  }
}

void tbRgbToYuv420(const uint8_t *r, const uint8_t *g, const uint8_t *b, uint8_t *y, uint8_t *u, uint8_t *v,
                   uint16_t width, uint16_t height) {
  const int32_t cp = chromaPitch(width);
  for (int32_t line = 0; line < height; line++) {
    for (int32_t col = 0; col < width; col++) {
      const size_t at = static_cast<size_t>(line) * width + static_cast<size_t>(col);
      y[at] = lumaOf(r[at], g[at], b[at]);
      // Chroma is taken from the top-left pixel of each 2 x 2 block only, not averaged over the
      // block.
      if (line % 2 == 0 && col % 2 == 0) {
        const size_t c = static_cast<size_t>(line / 2) * cp + static_cast<size_t>(col / 2);
        u[c] = blueDiffOf(r[at], g[at], b[at]);
        v[c] = redDiffOf(r[at], g[at], b[at]);
      }
    }
  }
}

void tbRgbToNv12(const uint8_t *r, const uint8_t *g, const uint8_t *b, uint8_t *y, uint8_t *uv, uint16_t width,
                 uint16_t height) {
  const int32_t cp = 2 * chromaPitch(width);
  for (int32_t line = 0; line < height; line++) {
    for (int32_t col = 0; col < width; col++) {
      const size_t at = static_cast<size_t>(line) * width + static_cast<size_t>(col);
      y[at] = lumaOf(r[at], g[at], b[at]);
      // As in tbRgbToYuv420, only the top-left pixel of each block sets the interleaved cb and cr
      // pair.
      if (line % 2 == 0 && col % 2 == 0) {
        const size_t c = static_cast<size_t>(line / 2) * cp + 2u * static_cast<size_t>(col / 2);
        uv[c] = blueDiffOf(r[at], g[at], b[at]);
        uv[c + 1] = redDiffOf(r[at], g[at], b[at]);
      }
    }
  }
}
