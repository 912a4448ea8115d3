// Image helpers: colour conversions at their end points and through a round trip, and drawing into planes
// surrounded by sentinel bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "zarn_tb_image.h"

namespace {

// Fill byte for every position the code under test must leave alone, so any stray store shows.
constexpr uint8_t kSentinel = 0xA5;

struct YuvCase {
  const char *name;
  uint8_t y, u, v;
  uint8_t r, g, b;
};

std::ostream &operator<<(std::ostream &os, const YuvCase &c) { return os << c.name; }

class YuvToRgb : public ::testing::TestWithParam<YuvCase> {};

// A 4x2 image of one colour through both chroma layouts.
TEST_P(YuvToRgb, EndPointsAndHandValues) {
  const YuvCase &c = GetParam();
  // A 4x2 image in 4:2:0 has 2 x 1 chroma samples: two each for planar U and V, and four
  // interleaved U,V bytes for NV12.
  std::vector<uint8_t> y(8, c.y), u(2, c.u), v(2, c.v), uv(4);
  for (int i = 0; i < 2; i++) {
    uv[2 * i] = c.u;
    uv[2 * i + 1] = c.v;
  }
  for (int layout = 0; layout < 2; layout++) {
    // One spare byte past the eight pixels of each plane must stay the sentinel.
    std::vector<uint8_t> r(8 + 1, kSentinel), g(8 + 1, kSentinel), b(8 + 1, kSentinel);
    if (layout == 0) {
      tbYuv420ToRgb(y.data(), u.data(), v.data(), r.data(), g.data(), b.data(), 4, 2);
    } else {
      tbNv12ToRgb(y.data(), uv.data(), r.data(), g.data(), b.data(), 4, 2);
    }
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(r[i], c.r) << c << ", layout " << layout << ", pixel " << i;
      EXPECT_EQ(g[i], c.g) << c << ", layout " << layout << ", pixel " << i;
      EXPECT_EQ(b[i], c.b) << c << ", layout " << layout << ", pixel " << i;
    }
    EXPECT_EQ(r[8], kSentinel) << c;
    EXPECT_EQ(g[8], kSentinel) << c;
    EXPECT_EQ(b[8], kSentinel) << c;
  }
}

// c = 298 Y - 4768: Y 128 gives c = 33376, (33376 + 128) >> 8 = 130; U 0 pushes blue below 0 and green up:
// Y 128, U 0, V 128: G = (33376 + 12800 + 128) >> 8 = 180, B = (33376 - 66048 + 128) >> 8 < 0.
const YuvCase kYuvCases[] = {
    {"Y 16, neutral chroma: black", 16, 128, 128, 0, 0, 0},
    {"Y 235, neutral chroma: white", 235, 128, 128, 255, 255, 255},
    {"Y 0 clamps below", 0, 128, 128, 0, 0, 0},
    {"Y 255 clamps above", 255, 128, 128, 255, 255, 255},
    {"Y 128, neutral chroma", 128, 128, 128, 130, 130, 130},
    {"Y 128, U 0", 128, 0, 128, 130, 180, 0},
    {"Y 128, V 255", 128, 128, 255, 255, 27, 130},
};

// Y 16 gives c = 0, hence black, and Y 235 gives c = 65262, so (65262 + 128) >> 8 = 255. For Y
// 128, V 255: R = (33376 + 409 x 127 + 128) >> 8 = 333, clamped to 255, and G = (33376 - 208 x 127
// + 128) >> 8 = 27.
INSTANTIATE_TEST_SUITE_P(Table, YuvToRgb, ::testing::ValuesIn(kYuvCases));

struct RgbCase {
  const char *name;
  uint8_t r, g, b;
  uint8_t y, u, v;
};

class RgbToYuv : public ::testing::TestWithParam<RgbCase> {};

TEST_P(RgbToYuv, EndPointsAndHandValues) {
  const RgbCase &c = GetParam();
  // A 2x2 image has one chroma sample. So u and v hold one value plus a sentinel, and NV12's uv
  // holds a U,V pair plus a sentinel.
  std::vector<uint8_t> r(4, c.r), g(4, c.g), b(4, c.b);
  std::vector<uint8_t> y(4 + 1, kSentinel), u(1 + 1, kSentinel), v(1 + 1, kSentinel), uv(2 + 1, kSentinel);
  tbRgbToYuv420(r.data(), g.data(), b.data(), y.data(), u.data(), v.data(), 2, 2);
  for (int i = 0; i < 4; i++) EXPECT_EQ(y[i], c.y) << c.name << ", pixel " << i;
  EXPECT_EQ(u[0], c.u) << c.name;
  EXPECT_EQ(v[0], c.v) << c.name;
  EXPECT_EQ(y[4], kSentinel) << c.name;
  EXPECT_EQ(u[1], kSentinel) << c.name;
  EXPECT_EQ(v[1], kSentinel) << c.name;
  std::vector<uint8_t> y2(4 + 1, kSentinel);
  // NV12 must give the same luma and the same chroma pair, stored U first, then V.
  tbRgbToNv12(r.data(), g.data(), b.data(), y2.data(), uv.data(), 2, 2);
  for (int i = 0; i < 4; i++) EXPECT_EQ(y2[i], c.y) << c.name << ", NV12 pixel " << i;
  EXPECT_EQ(uv[0], c.u) << c.name;
  EXPECT_EQ(uv[1], c.v) << c.name;
  EXPECT_EQ(uv[2], kSentinel) << c.name;
}

// Red: Y = ((66 x 255 + 128) >> 8) + 16 = 82, U = ((-38 x 255 + 128) >> 8) + 128 = 90,
// V = ((112 x 255 + 128) >> 8) + 128 = 240.
const RgbCase kRgbCases[] = {
    {"white", 255, 255, 255, 235, 128, 128},
    {"black", 0, 0, 0, 16, 128, 128},
    {"red", 255, 0, 0, 82, 90, 240},
    {"blue", 0, 0, 255, 41, 240, 110},
};

// Blue: Y = ((25 x 255 + 128) >> 8) + 16 = 41. For V, -18 x 255 + 128 = -4462, and -4462 >> 8 must
// floor to -18 to reach the expected 110.
INSTANTIATE_TEST_SUITE_P(Table, RgbToYuv, ::testing::ValuesIn(kRgbCases));

// Colours in 2x2 blocks survive RGB -> YUV 4:2:0 -> RGB within the formulas' rounding, on an odd-sized
// image whose last chroma column and line cover one pixel.
TEST(ColourRoundTrip, WithinRounding) {
  const int w = 7, h = 5;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> r(w * h), g(w * h), b(w * h);
  for (int line = 0; line < h; line++) {
    for (int col = 0; col < w; col++) {
      // block is the chroma sample that covers the pixel. Every pixel under one sample shares one
      // colour, so only rounding separates it after the trip.
      const int block = (line / 2) * cw + col / 2;
      // Blocks run from 0 to 11. The cast wraps red for blocks 10 and 11, so 270 and 293 become 14
      // and 37, which are still valid bytes.
      r[line * w + col] = static_cast<uint8_t>(40 + 23 * block);
      g[line * w + col] = static_cast<uint8_t>(200 - 17 * block);
      b[line * w + col] = static_cast<uint8_t>(60 + 11 * block);
    }
  }
  std::vector<uint8_t> y(w * h), u(cw * ch), v(cw * ch), uv(2 * cw * ch);
  std::vector<uint8_t> r2(w * h), g2(w * h), b2(w * h);
  tbRgbToYuv420(r.data(), g.data(), b.data(), y.data(), u.data(), v.data(), w, h);
  tbYuv420ToRgb(y.data(), u.data(), v.data(), r2.data(), g2.data(), b2.data(), w, h);
  for (int i = 0; i < w * h; i++) {
    // Three levels of slack cover the rounding of both conversions.
    EXPECT_LE(std::abs(r[i] - r2[i]), 3) << "pixel " << i;
    EXPECT_LE(std::abs(g[i] - g2[i]), 3) << "pixel " << i;
    EXPECT_LE(std::abs(b[i] - b2[i]), 3) << "pixel " << i;
  }
  // NV12 carries the same samples interleaved.
  std::vector<uint8_t> y2(w * h);
  tbRgbToNv12(r.data(), g.data(), b.data(), y2.data(), uv.data(), w, h);
  // Luma is identical in both layouts.
  EXPECT_EQ(y2, y);
  for (int i = 0; i < cw * ch; i++) {
    EXPECT_EQ(uv[2 * i], u[i]) << "chroma sample " << i;
    EXPECT_EQ(uv[2 * i + 1], v[i]) << "chroma sample " << i;
  }
}

// ---- Drawing ----

constexpr int kPitch = 24;
constexpr int kLines = 20;
constexpr int kMargin = 2;  // sentinel lines and columns around the drawable area
// The colour splits by byte into R 0x12, G 0x34 and B 0x56, which drawn() checks on every changed
// pixel.
constexpr uint32_t kColour = 0x123456;

using Pixels = std::set<std::pair<int, int>>;  // (x, y)

// Three sentinel-filled planes of kPitch x kLines bytes that share one pitch. The drawing calls
// get pointers to (0, 0) of an inner area.
struct Canvas {
  std::vector<uint8_t> r, g, b;
  Canvas() : r(kPitch * kLines, kSentinel), g(kPitch * kLines, kSentinel), b(kPitch * kLines, kSentinel) {}
  // Planes start kMargin lines and columns in, so a stray store before or after a line shows.
  uint8_t *at(std::vector<uint8_t> &p) { return p.data() + kMargin * kPitch + kMargin; }
  // Collects every position that left the sentinel as (x, y) relative to the inner origin, so a
  // store in the margin shows as a negative or too-large coordinate. Each changed pixel must carry
  // kColour in all three planes.
  Pixels drawn() const {
    Pixels s;
    for (int line = 0; line < kLines; line++) {
      for (int col = 0; col < kPitch; col++) {
        const int i = line * kPitch + col;
        if (r[i] != kSentinel || g[i] != kSentinel || b[i] != kSentinel) {
          EXPECT_EQ(r[i], 0x12) << "line " << line << ", column " << col;
          EXPECT_EQ(g[i], 0x34) << "line " << line << ", column " << col;
          EXPECT_EQ(b[i], 0x56) << "line " << line << ", column " << col;
          s.insert({col - kMargin, line - kMargin});
        }
      }
    }
    return s;
  }
};

TEST(DrawBox, FourSidesAndNothingElse) {
  Canvas c;
  // Corners (3, 2) and (9, 6) are both inclusive, giving 7 + 7 + 3 + 3 = 20 outline pixels and an
  // untouched inside.
  tbDrawBox(c.at(c.r), c.at(c.g), c.at(c.b), kColour, kPitch, 3, 2, 9, 6);
  Pixels want;
  for (int x = 3; x <= 9; x++) {
    want.insert({x, 2});
    want.insert({x, 6});
  }
  for (int y = 2; y <= 6; y++) {
    want.insert({3, y});
    want.insert({9, y});
  }
  EXPECT_EQ(c.drawn(), want);
}

struct LineCase {
  const char *name;
  int x0, y0, x1, y1;
};

class DrawLine : public ::testing::TestWithParam<LineCase> {};

// Every octant: both ends drawn, one pixel per step of the longer axis, each within half a pixel of the
// ideal line across the shorter axis.
TEST_P(DrawLine, ConnectsTheEndsOnePixelPerStep) {
  const LineCase &lc = GetParam();
  Canvas c;
  // Coordinates go in as uint16_t. Every case stays within x 0..19 and y 0..15, inside the 22 x 18
  // area to the right of and below the origin.
  tbDrawLine(c.at(c.r), c.at(c.g), c.at(c.b), kColour, kPitch, static_cast<uint16_t>(lc.x0),
             static_cast<uint16_t>(lc.y0), static_cast<uint16_t>(lc.x1), static_cast<uint16_t>(lc.y1));
  const Pixels got = c.drawn();
  const int dx = lc.x1 - lc.x0, dy = lc.y1 - lc.y0;
  const int steps = std::max(std::abs(dx), std::abs(dy));
  // Exactly steps + 1 pixels, with both ends present, means one pixel at each position of the
  // longer axis.
  ASSERT_EQ(static_cast<int>(got.size()), steps + 1) << lc.name;
  EXPECT_TRUE(got.count({lc.x0, lc.y0})) << lc.name;
  EXPECT_TRUE(got.count({lc.x1, lc.y1})) << lc.name;
  for (const auto &p : got) {
    // A one-pixel line has dx = dy = 0, so the ideal-line division below would be by zero.
    if (steps == 0) break;
    if (std::abs(dx) >= std::abs(dy)) {
      // Gives the ideal y at this x. For "east, shallow" at x = 8 it is 3 + 5 x 7 / 14 = 5.5, so
      // both y 5 and y 6 pass.
      const double ideal = lc.y0 + static_cast<double>(dy) * (p.first - lc.x0) / dx;
      EXPECT_LE(std::fabs(p.second - ideal), 0.5 + 1e-9) << lc.name << " at (" << p.first << ", " << p.second << ")";
    } else {
      // The same check for steep lines, with the axes swapped.
      const double ideal = lc.x0 + static_cast<double>(dx) * (p.second - lc.y0) / dy;
      EXPECT_LE(std::fabs(p.first - ideal), 0.5 + 1e-9) << lc.name << " at (" << p.first << ", " << p.second << ")";
    }
  }
}

// The cases cover shallow and steep slopes in each direction, drawn from either end, plus
// horizontal, vertical, 45-degree and single-pixel lines.
const LineCase kLineCases[] = {
    {"east, shallow", 1, 3, 15, 8},  {"north-east, steep", 2, 14, 7, 1}, {"west, shallow", 18, 4, 0, 9},
    {"south-west, steep", 12, 0, 5, 15}, {"north-west, shallow", 17, 12, 2, 6}, {"south-east, steep", 3, 1, 9, 14},
    {"horizontal", 0, 5, 19, 5},     {"vertical", 6, 15, 6, 0},            {"diagonal", 0, 0, 15, 15},
    {"one pixel", 4, 4, 4, 4},
};

INSTANTIATE_TEST_SUITE_P(Octants, DrawLine, ::testing::ValuesIn(kLineCases));

// Half-pixel steps truncated to whole pixels put every point within half a pixel outside the radius.
TEST(DrawCircle, ExtremePointsAndRadius) {
  Canvas c;
  // Radius 6 about (9, 8) spans x 3..15 and y 2..14, inside the inner area.
  const int cx = 9, cy = 8, rad = 6;
  tbDrawCircle(c.at(c.r), c.at(c.g), c.at(c.b), kColour, kPitch, cx, cy, rad);
  const Pixels got = c.drawn();
  for (const auto &p : {std::make_pair(cx - rad, cy), std::make_pair(cx + rad, cy), std::make_pair(cx, cy - rad),
                        std::make_pair(cx, cy + rad)}) {
    EXPECT_TRUE(got.count(p)) << "extreme point (" << p.first << ", " << p.second << ")";
  }
  for (const auto &p : got) {
    const double d = std::hypot(p.first - cx, p.second - cy);
    // A pixel may lie up to 1.5 inside and 0.5 outside the radius, which here is a band from 4.5
    // to 6.5.
    EXPECT_GE(d, rad - 1.5) << "(" << p.first << ", " << p.second << ")";
    EXPECT_LE(d, rad + 0.5) << "(" << p.first << ", " << p.second << ")";
  }
  EXPECT_FALSE(got.count({cx, cy})) << "the centre is not on the outline";
}

}  // namespace
