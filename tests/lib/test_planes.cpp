// Where the planes of a padded buffer lie: an output image's run cut into line pieces, its comparison with a
// packed reference, and the zeroing of planes, each checked against positions worked out by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zarn_planes.h"
#include "zarn_refcompare.h"

namespace {

struct RunCase {
  const char *name;
  int32_t w, h, linePitch, chPitch;
  int64_t first, count;
  std::vector<std::vector<int64_t>> pieces; // offset, channel, line, column, first, count
};

class RunPieces : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunPieces, CutsTheRunAtEveryLineEnd) {
  const RunCase &tc = GetParam();
  const zarnRunLayout_t layout{tc.w, tc.h, tc.linePitch, tc.chPitch};
  std::vector<std::vector<int64_t>> got;
  ZARN_forEachRunPiece(layout, tc.first, tc.count, [&](const zarnRunPiece_t &p) {
    got.push_back({p.offset, p.channel, p.line, p.column, p.first, p.count});
  });
  ASSERT_EQ(got.size(), tc.pieces.size()) << tc.name;
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i], tc.pieces[i]) << tc.name << ": piece " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RunPieces,
    ::testing::Values(
        RunCase{"inside one line", 10, 1, 18, 180, 2, 5, {{2, 0, 0, 2, 2, 5}}},
        // 6 columns, lines 14 apart, channels of 3 lines 100 apart: elements 4 to 19 cross two line ends and
        // a channel end.
        RunCase{"across lines and a channel", 6, 3, 14, 100, 4, 16,
                {{4, 0, 0, 4, 4, 2}, {14, 0, 1, 0, 6, 6}, {28, 0, 2, 0, 12, 6}, {100, 1, 0, 0, 18, 2}}},
        RunCase{"a whole channel", 3, 2, 11, 40, 6, 6, {{40, 1, 0, 0, 6, 3}, {51, 1, 1, 0, 9, 3}}},
        RunCase{"nothing", 4, 4, 12, 96, 3, 0, {}},
        RunCase{"an output without columns", 0, 4, 8, 96, 0, 5, {}}),
    [](const ::testing::TestParamInfo<RunCase> &info) { return "row" + std::to_string(info.index); });

// The comparison walks the run in the output's pitches; bytes outside the run are not read.
TEST(RunCompare, ComparesOnlyTheRunInTheOutputsPitches) {
  const zarnRunLayout_t layout{4, 2, 7, 20};
  std::vector<uint8_t> out(40, 0xA5);
  std::vector<uint8_t> ref(11);
  const int64_t offsets[11] = {0, 1, 2, 3, 7, 8, 9, 10, 20, 21, 22};
  for (int32_t e = 0; e < 11; e++) {
    ref[e] = static_cast<uint8_t>(30 + e);
    out[offsets[e]] = ref[e];
  }
  EXPECT_EQ(ZARN_compareRunWithRef(ref.data(), out.data(), layout, 11, 0, 0), 1);
  out[21] = 0;  // channel 1, line 0, column 1
  EXPECT_EQ(ZARN_compareRunWithRef(ref.data(), out.data(), layout, 11, 0, 0), 0);
  EXPECT_EQ(ZARN_compareRunWithRef(ref.data(), out.data(), layout, 9, 0, 0), 1);
}

TEST(ZeroPlanes, ClearsOnlyTheValidRegions) {
  // Two planes of 2 lines of 3 columns, lines 5 apart, planes 12 apart, from byte 1.
  std::vector<uint8_t> buf(30, 0xA5);
  ZARN_zeroPlanes(buf.data() + 1, 12, 5, 2, 2, 3);
  for (size_t i = 0; i < buf.size(); i++) {
    const size_t r = i >= 1 ? (i - 1) % 12 : 99;
    const bool valid = i >= 1 && i < 25 && (r % 5) < 3 && r / 5 < 2;
    EXPECT_EQ(buf[i], valid ? 0 : 0xA5) << "byte " << i;
  }
}

}  // namespace
