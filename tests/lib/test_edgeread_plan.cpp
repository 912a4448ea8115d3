// The edge-read check against the whole reuse plan: a windowed pooling whose window reads past its producer's
// last value is refused only where another output planned into the same buffer (here one planned after the
// pooling) holds values there, worked out by hand for 8 x 8 planes padded to 40 x 40.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>

#include "lib_test_util.h"

using namespace zarn_ts;

namespace {

struct SharedTailCase {
  const char *name;
  int32_t mode;     // output-buffer reuse mode
  int32_t laterH;   // height of the output planned after the window (8 x laterH)
  int32_t status;
  const char *line; // "" when no line is printed
};

std::ostream &operator<<(std::ostream &os, const SharedTailCase &c) { return os << c.name; }

// Pooling with a kernel of k x k, stride 1, padding pad, of one channel.
Layer pooling(const Tensor &in, const Tensor &out, int32_t k, int32_t pad) {
  Layer l = sliceLayer(in, {out});
  l.type = kPooling;
  l.word(0, 1).word(1, 0).word(2, k).word(3, k).word(4, 1).word(5, 1).word(6, pad).word(7, pad);
  return l;
}

class SharedTail : public ::testing::TestWithParam<SharedTailCase> {};

// Layer 1 writes id 1 (8 x 8: lines of 40 bytes, first value at 4 x 40 + 4 = 164, last at 164 + 7 x 40 + 7 =
// 451); layer 2's 3 x 3 window with padding 1 reads it up to line 8, column 8 (byte 492); layer 3 writes id 3
// of 8 x laterH, in id 1's buffer when the plan lets it. Its line 8 (bytes 484 to 491) lies in the window's
// reach: 32 bytes after the last value, 41 needed.
TEST_P(SharedTail, RefusedOnlyWhereAnOutputInTheBufferHoldsValuesInReach) {
  const SharedTailCase &c = GetParam();
  Network net;
  net.add(dataLayer(tensor(0, 1, 8, 8)));
  net.add(pooling(tensor(0, 1, 8, 8), tensor(1, 1, 8, 8), 1, 0));
  net.add(pooling(tensor(1, 1, 8, 8), tensor(2, 1, 8, 8), 3, 1));
  net.add(pooling(tensor(2, 1, 8, 8), tensor(3, 1, c.laterH, 8), 1, 0));
  auto cp = makeCreateParams(net, c.mode);
  testing::internal::CaptureStdout();
  Instance inst(cp.get());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(inst.allocStatus, 0) << c << "\n" << out;
  EXPECT_EQ(inst.initStatus, c.status) << c << "\n" << out;
  if (*c.line != '\0') {
    EXPECT_NE(out.find(c.line), std::string::npos) << c << "\n" << out;
  } else {
    EXPECT_EQ(out.find("reads past"), std::string::npos) << c << "\n" << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SharedTail,
    ::testing::Values(
        SharedTailCase{"later output with a ninth line in the buffer", 2, 9, ZARN_STATUS_LAYER_SHAPE,
                       "ZARN algInit: pooling layer 2: window (1 column left, 1 right, 1 line above, 1 below) reads "
                       "past its input's last value, where its producer (layer 1) leaves 32 bytes in a buffer it "
                       "shares with another output; it needs 41 (input 0, data id 1)\n"},
        // The same planes as the producer's: nothing of it lies past the last value.
        SharedTailCase{"later output of the same shape in the buffer", 2, 8, 0, ""},
        // Mode 1 lends the buffer only to an output of the same height: the ninth line lies elsewhere.
        SharedTailCase{"mode 1 keeps the taller output apart", 1, 9, 0, ""},
        SharedTailCase{"no reuse", 0, 9, 0, ""}),
    [](const ::testing::TestParamInfo<SharedTailCase> &info) { return "row" + std::to_string(info.index); });

} // namespace
