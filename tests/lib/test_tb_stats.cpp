// The rewrite of a network file with the ranges of a statistics file: only the minVal and maxVal words of
// the outputs of the group (or, with runFullNet, of every non-data layer) change.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "zarn_tb.h"
#include "zarn_tb_run.h"
#include "zarn_testsupport.h"

using namespace zarn_ts;

namespace {

struct StatsCase {
  const char *name;
  int8_t runFullNet;
  std::vector<int> rewritten; // layers whose outputs take the pairs, in order
};

class UpdateNetWithStats : public ::testing::TestWithParam<StatsCase> {};

// Layer 0 is the data layer, layer 1 (group 3, two outputs) and layer 2 (group 1, one output) are
// slices; with layersGroupId 1 only layer 2 belongs to the chosen group, so runFullNet decides
// whether layer 1 is rewritten too.
TEST_P(UpdateNetWithStats, OnlyTheRangesChange) {
  const StatsCase &tc = GetParam();
  BenchDir dir;
  Network net;
  // Every output starts with its own distinct range, so a pair written to the wrong output changes
  // bytes that the comparison below catches.
  net.add(dataLayer(tensor(0, 2, 4, 4).range(1, 2)));
  Layer a = sliceLayer(tensor(0, 2, 4, 4), {tensor(1, 1, 4, 4).range(3, 4), tensor(2, 1, 4, 4).range(5, 6)});
  a.group(3);
  net.add(a);
  Layer b = sliceLayer(tensor(1, 1, 4, 4), {tensor(3, 1, 4, 4).range(7, 8)});
  b.group(1);
  net.add(b);
  net.convBlockFactor = 9;
  const std::vector<uint8_t> image = net.image();
  dir.writeFile("net.bin", image);
  // Pairs for the outputs the reader expects, in order.
  ByteWriter stats;
  // Pair k is (-(100+10k), 100+10k). In the runFullNet row, layer 1 gets ±100 and ±110 and layer 2
  // gets ±120, for 3 pairs; in the group-only row, layer 2 gets ±100.
  int32_t value = 100;
  size_t pairs = 0;
  for (int layer : tc.rewritten) {
    for (size_t m = 0; m < net.layers[layer].out.size(); m++) {
      stats.s32(-value).s32(value);
      value += 10;
      pairs++;
    }
  }
  dir.writeFile("t_LayersMinMax.bin", stats.bytes());

  sTbConfigParams params{};
  snprintf(params.netBinFile, sizeof(params.netBinFile), "%s", dir.path("net.bin").c_str());
  snprintf(params.outputNetBinFile, sizeof(params.outputNetBinFile), "%s", dir.path("out.bin").c_str());
  params.layersGroupId = 1;
  params.runFullNet = tc.runFullNet;
  // The statistics file written above as t_LayersMinMax.bin sits under this prefix.
  snprintf(tbTraceName, sizeof(tbTraceName), "%s/t_", dir.path().c_str());
  testing::internal::CaptureStdout();
  const int32_t status = tbUpdateNetWithStats(&params);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(status, 0) << tc.name << "\n" << out;

  // The expected image is the input with only the minVal and maxVal words replaced, in the same
  // order the pairs were generated, so the offsets and the reading order must agree.
  std::vector<uint8_t> expected = image;
  value = 100;
  for (int layer : tc.rewritten) {
    for (size_t m = 0; m < net.layers[layer].out.size(); m++) {
      putWord(expected, off::outData(layer, m) + off::kMinVal, -value);
      putWord(expected, off::outData(layer, m) + off::kMaxVal, value);
      value += 10;
    }
  }
  const std::vector<uint8_t> written = dir.readFile("out.bin");
  ASSERT_EQ(written.size(), expected.size()) << tc.name;
  // The bytes are compared one at a time so that a failure reports the first differing offset.
  for (size_t i = 0; i < expected.size(); i++) {
    ASSERT_EQ(written[i], expected[i]) << tc.name << ": byte " << i << " (" << pairs << " pairs)";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, UpdateNetWithStats,
                         ::testing::Values(StatsCase{"group 1 only", 0, {2}},
                                           StatsCase{"every non-data layer with runFullNet", 1, {1, 2}}));

TEST(UpdateNetWithStats, ShortStatisticsFileWritesNothing) {
  BenchDir dir;
  Network net;
  net.add(dataLayer(tensor(0, 2, 4, 4)));
  net.add(sliceLayer(tensor(0, 2, 4, 4), {tensor(1, 1, 4, 4), tensor(2, 1, 4, 4)}));
  dir.writeFile("net.bin", net.image());
  // Layer 1 has two outputs and needs four words, but only three are given, so output 0 gets a
  // full pair and output 1 lacks its max.
  dir.writeFile("t_LayersMinMax.bin", ByteWriter().s32(1).s32(2).s32(3).bytes());
  sTbConfigParams params{};
  snprintf(params.netBinFile, sizeof(params.netBinFile), "%s", dir.path("net.bin").c_str());
  snprintf(params.outputNetBinFile, sizeof(params.outputNetBinFile), "%s", dir.path("out.bin").c_str());
  params.layersGroupId = 1;
  snprintf(tbTraceName, sizeof(tbTraceName), "%s/t_", dir.path().c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(tbUpdateNetWithStats(&params), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("ends before layer 1, output 1"), std::string::npos) << out;
  // A failed read must leave no partial output file.
  EXPECT_FALSE(dir.exists("out.bin"));
}

} // namespace
