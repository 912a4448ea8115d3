// Arg-max layer: the capped channel check, and the reference's index rule on hand-computed pixels.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zarn_argmax.h"

namespace {

TEST(ArgMaxCheck, Counts) {
  struct Row {
    int32_t a, b, want;
  };
  const Row rows[] = {{3, 4, -1070}, {4, 3, -1070}, {1, 1, 0}, {14, 14, 0}, {15, 15, 0},
                     {16, 16, -1070}, {0, 0, 0},  {15, 14, -1070}};
  for (const Row &r : rows) {
    EXPECT_EQ(ZARN_argMaxCheckParams(r.a, r.b), r.want) << r.a << " and " << r.b;
  }
}

TEST(ArgMaxReference, HandComputedPixels) {
  struct Row {
    std::vector<uint8_t> channels;
    bool isSigned;
    uint8_t want;
  };
  const Row rows[] = {
      {{5, 9, 9}, false, 2},           // ties: the later channel
      {{9, 5, 5}, false, 0},
      {{0, 0, 0, 0}, false, 3},        // all at the type's minimum: the last channel
      {{0x80, 0x80, 0x80}, true, 2},
      {{0xFF, 0x01, 0x80}, true, 1},   // -1, 1, -128
      {{0xFF, 0x01, 0x80}, false, 0},  // 255, 1, 128
      {{7}, true, 0},
      {{}, false, 0},                  // no channel
  };
  for (const Row &r : rows) {
    // Channel k at byte 3 k: a pitch of 3 bytes.
    std::vector<uint8_t> buf(3 * r.channels.size() + 1, 0xA5);
    for (size_t k = 0; k < r.channels.size(); k++) buf[3 * k] = r.channels[k];
    EXPECT_EQ(ZARN_argMaxPixel(buf.data(), 3, static_cast<int32_t>(r.channels.size()), r.isSigned), r.want)
        << r.channels.size() << " channels, signed " << r.isSigned;
  }
}

}  // namespace
