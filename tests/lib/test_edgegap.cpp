// Where reads past a plane's edges meet another line, channel or image of a tensor: the gaps its pitches leave,
// worked out by hand for packed (flatten) and bordered layouts.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>

#include "zarn_alg.h"

namespace {

struct EdgeGapCase {
  const char *name;
  int32_t pitch[3]; // image, channel, line
  int32_t dim[4];   // N, C, H, W
  zarnEdgeReach_t reach;
  int32_t kind;
  int64_t gap, needed;
};

std::ostream &operator<<(std::ostream &os, const EdgeGapCase &c) {
  return os << c.name << " (pitches " << c.pitch[0] << ", " << c.pitch[1] << ", " << c.pitch[2] << "; " << c.dim[0]
            << " x " << c.dim[1] << " x " << c.dim[2] << " x " << c.dim[3] << "; reach " << c.reach.left << ", "
            << c.reach.right << ", " << c.reach.top << ", " << c.reach.bottom << ")";
}

class EdgeGaps : public ::testing::TestWithParam<EdgeGapCase> {};

TEST_P(EdgeGaps, FirstNarrowGapWithItsBytes) {
  const EdgeGapCase &c = GetParam();
  const zarnEdgeGap_t got = ZARN_findEdgeGap(c.pitch, c.dim, &c.reach);
  EXPECT_EQ(got.kind, c.kind) << c;
  if (c.kind != ZARN_EDGE_GAP_OK) {
    EXPECT_EQ(got.gap, c.gap) << c;
    EXPECT_EQ(got.needed, c.needed) << c;
  }
}

// A flatten of 40 values per image: line pitch 48, channel and image pitch 40, so image 1's first value follows
// image 0's last at once (gap 40 - 40 = 0). A bordered 40 x 3 plane: lines of 72 (32 + 40 rounded + 8), 40 lines
// per channel (2,880 bytes); one plane spans 2 x 72 + 40 = 184 bytes, leaving 2,696 to the next.
INSTANTIATE_TEST_SUITE_P(
    Rows, EdgeGaps,
    ::testing::Values(
        EdgeGapCase{"flatten, two images, one column each side", {40, 40, 48}, {2, 1, 1, 40}, {1, 1, 0, 0},
                    ZARN_EDGE_GAP_IMAGES, 0, 1},
        // A line below reaches 48 bytes on, the column past it one more.
        EdgeGapCase{"flatten, two images, a line and a column", {40, 40, 48}, {2, 1, 1, 40}, {1, 1, 1, 1},
                    ZARN_EDGE_GAP_IMAGES, 0, 49},
        EdgeGapCase{"flatten, two images, no reach", {40, 40, 48}, {2, 1, 1, 40}, {0, 0, 0, 0}, ZARN_EDGE_GAP_OK, 0,
                    0},
        // Nothing follows the only image: the tail, which the caller accepts unless another output shares it.
        EdgeGapCase{"flatten, one image", {40, 40, 48}, {1, 1, 1, 40}, {1, 1, 0, 0}, ZARN_EDGE_GAP_END, 0, 1},
        // Images 41 bytes apart leave one byte: one column fits, two do not.
        EdgeGapCase{"one byte between images, one column", {41, 41, 48}, {2, 1, 1, 40}, {1, 1, 0, 0},
                    ZARN_EDGE_GAP_OK, 0, 0},
        EdgeGapCase{"one byte between images, two columns", {41, 41, 48}, {2, 1, 1, 40}, {2, 2, 0, 0},
                    ZARN_EDGE_GAP_IMAGES, 1, 2},
        // A flatten into channels: 3 channels of 5 values, 5 apart.
        EdgeGapCase{"flatten into channels", {15, 5, 13}, {1, 3, 1, 5}, {1, 1, 0, 0}, ZARN_EDGE_GAP_CHANNELS, 0, 1},
        // Lines of 10 values 12 apart: two columns fit beside them, three do not.
        EdgeGapCase{"two columns between lines", {200, 200, 12}, {1, 1, 3, 10}, {2, 2, 0, 0}, ZARN_EDGE_GAP_OK, 0, 0},
        EdgeGapCase{"three columns between lines", {200, 200, 12}, {1, 1, 3, 10}, {3, 0, 0, 0}, ZARN_EDGE_GAP_LINES,
                    2, 3},
        // Two lines of 4 values 8 apart, channels 24 apart (3 lines): a plane spans 12 bytes, 12 to the next.
        // One line below reaches 8 bytes; two lines reach 16, into the next channel's first line.
        EdgeGapCase{"one line below within the channel's third line", {48, 24, 8}, {1, 2, 2, 4}, {0, 0, 0, 1},
                    ZARN_EDGE_GAP_OK, 0, 0},
        EdgeGapCase{"two lines below reach the next channel", {48, 24, 8}, {1, 2, 2, 4}, {0, 0, 0, 2},
                    ZARN_EDGE_GAP_CHANNELS, 12, 16},
        // Bordered planes pass the widest padding: 4 x 72 + 4 = 292 bytes within 2,696.
        EdgeGapCase{"bordered planes, padding 4", {5760, 2880, 72}, {2, 2, 3, 40}, {4, 4, 4, 4}, ZARN_EDGE_GAP_OK, 0,
                    0},
        EdgeGapCase{"bordered plane, one image, padding 4", {2880, 2880, 72}, {1, 1, 1, 40}, {4, 4, 4, 4},
                    ZARN_EDGE_GAP_OK, 0, 0},
        // Reads that reach no byte meet nothing, whatever the pitches.
        EdgeGapCase{"no reach, overlapping pitches", {0, 0, 0}, {2, 2, 3, 40}, {0, 0, 0, -2}, ZARN_EDGE_GAP_OK, 0,
                    0}));

} // namespace
