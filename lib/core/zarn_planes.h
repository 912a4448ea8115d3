// Where a tensor's planes lie in a padded buffer, for the layers that move bytes plane by plane (crop, flatten,
// concatenation): the offset of a plane's first valid element, the range a line pitch must keep for a transfer's
// 16-bit field, and the clearing of output planes that no input reaches.
#ifndef ZARN_PLANES_H
#define ZARN_PLANES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zarn_records.h"

// Offset of a plane's first valid element: ZARN_BUF_BORDER lines and ZARN_BUF_BORDER columns in.
inline ptrdiff_t ZARN_firstValidOffset(int32_t linePitch) {
  return static_cast<ptrdiff_t>(ZARN_BUF_BORDER) * linePitch + ZARN_BUF_BORDER;
}

// A line pitch a transfer can step by: 1 to 65535.
inline bool ZARN_fitsTransferPitch(int32_t pitch) { return pitch >= 1 && pitch <= 0xFFFF; }

// Writes zeros over the rows x cols valid bytes of `planes` planes, the first at `firstValid`, planes
// planePitch apart and lines linePitch apart. Nothing else of the planes is written.
inline void ZARN_zeroPlanes(uint8_t *firstValid, ptrdiff_t planePitch, ptrdiff_t linePitch, int32_t planes,
                            int32_t rows, int32_t cols) {
  for (int32_t p = 0; p < planes; p++) {
    for (int32_t y = 0; y < rows; y++) {
      std::memset(firstValid + p * planePitch + y * linePitch, 0, static_cast<size_t>(cols));
    }
  }
}

// An output image's valid elements taken as one run, channel after channel and line after line, as flatten and
// flat concatenation lay out their results: element e lies in channel e / (H x W), line (e mod (H x W)) / W,
// column e mod W, each in the output's own pitches.
typedef struct {
  int32_t w, h;
  int64_t linePitch, chPitch;
} zarnRunLayout_t;

// The part of a run that lies in one line of the output.
typedef struct {
  int64_t offset;  // of its first byte from the image's first valid element
  int32_t channel, line, column;
  int64_t first;   // its first element in the run
  int64_t count;   // its elements (at most W)
} zarnRunPiece_t;

// Calls piece(const zarnRunPiece_t &) for each part of elements [first, first + count) of the run that lies in
// one line, in run order. Nothing is called for an output without lines or columns.
template <typename Piece>
void ZARN_forEachRunPiece(const zarnRunLayout_t &layout, int64_t first, int64_t count, Piece &&piece) {
  if (layout.w <= 0 || layout.h <= 0) {
    return;
  }
  const int64_t plane = static_cast<int64_t>(layout.h) * layout.w;
  while (count > 0) {
    zarnRunPiece_t p;
    const int64_t inPlane = first % plane;
    p.channel = static_cast<int32_t>(first / plane);
    p.line = static_cast<int32_t>(inPlane / layout.w);
    p.column = static_cast<int32_t>(inPlane % layout.w);
    p.offset = p.channel * layout.chPitch + p.line * layout.linePitch + p.column;
    p.first = first;
    p.count = count < layout.w - p.column ? count : layout.w - p.column;
    piece(static_cast<const zarnRunPiece_t &>(p));
    first += p.count;
    count -= p.count;
  }
}

#endif
