// The accumulators' one rule: an output channel whose sums of products could reach 2^30 in magnitude (the
// largest input magnitude of the element type times the sum of its coefficient magnitudes) is refused with
// the layer's own code and a line naming the layer, the channel and the bound; one just below runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>

#include "zarn_accbound.h"
#include "zarn_alg.h"

namespace {

struct BoundRow {
  const char *name;
  int64_t coefMagnitudeSum;
  int32_t elemType;
  int32_t status;
  const char *line;  // printed line, "" for none
};

std::ostream &operator<<(std::ostream &os, const BoundRow &r) {
  return os << r.name << " (coefficient magnitudes " << r.coefMagnitudeSum << ", element type " << r.elemType << ")";
}

class AccumulatorBound : public ::testing::TestWithParam<BoundRow> {};

TEST_P(AccumulatorBound, RefusesChannelsWhoseSumsCouldReachTwoToThe30) {
  const BoundRow &r = GetParam();
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  const int32_t status = ZARN_checkProductSumBound("Deconvolution", 3, 7, r.coefMagnitudeSum, r.elemType);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, r.status) << r;
  EXPECT_EQ(out, r.line) << r;
}

// 2^30 = 1,073,741,824 = 255 x 4,210,752.25 = 128 x 8,388,608.
const BoundRow kRows[] = {
    {"zero coefficients", 0, 0, 0, ""},
    {"unsigned just below", 4210752, 0, 0, ""},
    {"unsigned at the bound", 4210753, 0, ZARN_STATUS_LAYER_RANGE,
     "Deconvolution layer 3: output channel 7 can sum to 1073742015, beyond the 32-bit accumulators' range of "
     "1073741824\n"},
    {"signed just below", 8388607, 1, 0, ""},
    {"signed at the bound", 8388608, 1, ZARN_STATUS_LAYER_RANGE,
     "Deconvolution layer 3: output channel 7 can sum to 1073741824, beyond the 32-bit accumulators' range of "
     "1073741824\n"},
    // Element type 2 reads as unsigned: 255 per input, so the signed bound does not hold it.
    {"type 2 as unsigned", 8388607, 2, ZARN_STATUS_LAYER_RANGE,
     "Deconvolution layer 3: output channel 7 can sum to 2139094785, beyond the 32-bit accumulators' range of "
     "1073741824\n"},
};

INSTANTIATE_TEST_SUITE_P(Rows, AccumulatorBound, ::testing::ValuesIn(kRows));

}  // namespace
