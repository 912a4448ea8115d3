// The data-pool test of the tensors that cross into or out of the group under test: only they get a buffer
// descriptor from the data pool; every other tensor comes from the library's heap records or is never placed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zarn_tb.h"
#include "zarn_tb_run.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

struct BoundaryCase {
  const char *name;
  Tensor input;        // output of the data layer (group 0), read by layer 1
  Tensor middle;       // output of layer 1 (group 1), read by layer 2
  int32_t lastGroup;   // group of layer 2
  const char *message; // "" when every crossing tensor fits
};

std::ostream &operator<<(std::ostream &os, const BoundaryCase &c) { return os << c.name; }

class TbBoundaryTensors : public ::testing::TestWithParam<BoundaryCase> {};

// Each case builds a data layer feeding two pooling layers. The checker counts a crossing tensor
// as images x channels x (each of the last two dimensions + 8) bytes. For example, 1 x 1 x (6137 +
// 8) x (4088 + 8) = 25,169,920, which is 4,096 bytes over the pool.
TEST_P(TbBoundaryTensors, OnlyCrossingTensorsMustFitThePool) {
  const BoundaryCase &c = GetParam();
  Network net;
  net.add(dataLayer(c.input));
  Layer first;
  first.type = kPooling;
  first.input(c.input).output(c.middle);
  net.add(first).group(1);
  Layer last;
  last.type = kPooling;
  // The last output is 1 x 1 x 1 x 1, only 81 bytes with its borders, so it never decides a case.
  last.input(c.middle).output(tensor(9, 1, 1, 1));
  // With lastGroup 1 the middle tensor stays inside group 1. With 2 it is read outside the group
  // and crosses out of it.
  net.add(last).group(c.lastGroup);
  static sZARN_Network_t network;
  const std::vector<uint8_t> image = net.image();
  // memcpy takes exactly sizeof network bytes from the image, so the image must be at least that
  // long.
  memcpy(&network, image.data(), sizeof network);

  sTbConfigParams params = {};
  // Group 1 is the group under test. The data layer sits in group 0, so its output crosses in as
  // soon as layer 1 reads it.
  params.layersGroupId = 1;
  // The file name is the prefix of every failure line.
  snprintf(params.netBinFile, sizeof params.netBinFile, "%s", "n.bin");
  // Capturing stdout lets a passing case also prove that nothing was printed.
  testing::internal::CaptureStdout();
  const int32_t status = tbCheckBoundaryTensors(&network, &params);
  const std::string out = testing::internal::GetCapturedStdout();
  if (c.message[0] == '\0') {
    EXPECT_EQ(status, 0) << c << ": " << out;
    EXPECT_EQ(out, "") << c;
  } else {
    EXPECT_EQ(status, -1) << c;
    // The last two cases need more than 32 and 64 bits. 65536 x 65536 x 65536 = 2^48 is printed
    // whole. The 2147483647^4 case expects 18446744073709551615, the largest 64-bit unsigned
    // value, so the count stops there instead of wrapping.
    EXPECT_EQ(out, std::string("Network file n.bin: ") + c.message + "\n") << c;
  }
}

// The pool holds 25,165,824 bytes: (4,088 + 8) x (6,136 + 8) exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, TbBoundaryTensors,
    ::testing::Values(
        BoundaryCase{"internal tensor beyond the pool", tensor(0, 3, 8, 8), tensor(1, 128, 512, 512), 1, ""},
        BoundaryCase{"tensor of a group not run", tensor(0, 3, 8, 8), tensor(1, 3, 8, 8), 2, ""},
        BoundaryCase{"input that fills the pool exactly", tensor(0, 1, 6136, 4088), tensor(1, 1, 8, 8), 1, ""},
        BoundaryCase{"input one line beyond the pool", tensor(0, 1, 6137, 4088), tensor(1, 1, 8, 8), 1,
                     "layer 0: outData[0] of 1 x 1 x 6137 x 4088 crosses into layer group 1 and needs 25169920 "
                     "bytes with its borders, more than the data pool's 25165824."},
        BoundaryCase{"input of 1024 x 1024 x 64", tensor(0, 64, 1024, 1024).images(1), tensor(1, 1, 8, 8), 1,
                     "layer 0: outData[0] of 1 x 64 x 1024 x 1024 crosses into layer group 1 and needs 68161536 "
                     "bytes with its borders, more than the data pool's 25165824."},
        BoundaryCase{"output beyond the pool", tensor(0, 3, 8, 8), tensor(1, 2, 4096, 4096), 2,
                     "layer 1: outData[0] of 1 x 2 x 4096 x 4096 crosses out of layer group 1 and needs 33685632 "
                     "bytes with its borders, more than the data pool's 25165824."},
        BoundaryCase{"sizes beyond 32 bits do not wrap", tensor(0, 65536, 65528, 65528), tensor(1, 1, 8, 8), 1,
                     "layer 0: outData[0] of 1 x 65536 x 65528 x 65528 crosses into layer group 1 and needs "
                     "281474976710656 bytes with its borders, more than the data pool's 25165824."},
        BoundaryCase{"sizes beyond 64 bits are held", tensor(0, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF).images(0x7FFFFFFF),
                     tensor(1, 1, 8, 8), 1,
                     "layer 0: outData[0] of 2147483647 x 2147483647 x 2147483647 x 2147483647 crosses into layer "
                     "group 1 and needs 18446744073709551615 bytes with its borders, more than the data pool's "
                     "25165824."}));

} // namespace
