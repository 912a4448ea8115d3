// The requantise product written as one lane loop, against the same steps made of the generic vector operations
// (vmax, vmin, vmul, vmul, vshift, vadd_assign), on lane values that reach past 17, 33 and 40 bits, for the
// clamp bounds a layer makes and for none.
#include <ostream>

#include "kernel_test_support.h"
#include "zema_requant_saturate.h"

namespace {

using namespace zarn_test;

// Shift, bounds and factor are passed to requant_consts, which derives the constants both sides
// use.
struct ProductLanesCase {
  const char* name;
  int32_t shift;
  int32_t lo;
  int32_t hi;
  int64_t factor;
};

class RequantProductLanesTest : public ::testing::TestWithParam<ProductLanesCase> {};

// The fused product must equal the explicit sequence in every lane. That sequence clamps high
// between k.highMin and k.highMax, multiplies it by k.factor, shifts by k.sixteen, and adds low
// times k.factor.
TEST_P(RequantProductLanesTest, EqualsTheGenericSteps) {
  const ProductLanesCase& c = GetParam();
  zema::REQUANT_CONSTS k;
  zema::requant_consts(k, c.shift, c.lo, c.hi, c.factor);
  // Besides the sign and width corners, the list takes the clamp bounds from k and one past the
  // upper bound, so clamping is tested at its edges.
  const int64_t corners[] = {0, 1, -1, 32767, -32768, 65535, 65536, -65537, (int64_t(1) << 32) - 1,
                             -(int64_t(1) << 32), (int64_t(1) << 39) + 7, -(int64_t(1) << 40) - 3,
                             INT64_MAX, INT64_MIN, k.highMin.lanes[0], k.highMax.lanes[0], k.highMax.lanes[0] + 1};
  const size_t n = sizeof(corners) / sizeof(corners[0]);
  // Seeded from the row, so every round repeats exactly.
  std::mt19937_64 rng(uint64_t(c.shift) * 77u + uint64_t(c.factor));
  for (int round = 0; round < 64; ++round) {
    zema::VREG high, low;
    for (int i = 0; i < 8; ++i) {
      // Odd rounds take random high values arithmetically shifted by 0..47 to spread their
      // magnitudes, and even rounds take corners. low is a random 16-bit value except in rounds
      // divisible by 3, so round 0 uses only corners.
      high.lanes[i] = round % 2 ? int64_t(rng()) >> (rng() % 48) : corners[rng() % n];
      low.lanes[i] = round % 3 ? int64_t(rng() % 65536) : corners[rng() % n];
    }
    const zema::VREG got = zema::requant_product_saturating(high, low, k);
    // vmax with the lower bound comes first and vmin with the upper bound last, and the fused
    // version must match this order.
    const zema::VREG clamped = zema::vmin(zema::vmax(high, k.highMin), k.highMax);
    zema::VREG ph = zema::vmul(clamped, k.factor);
    zema::VREG pl = zema::vmul(low, k.factor);
    zema::VREG want = zema::vshift(ph, k.sixteen);
    zema::vadd_assign(want, pl);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(got.lanes[i], want.lanes[i]) << c.name << ", round " << round << ", lane " << i << ": high "
                                             << high.lanes[i] << ", low " << low.lanes[i];
  }
}

// The rows cover both byte ranges, factor 0, reversed bounds, shift 40 and a factor wider than 16
// bits.
INSTANTIATE_TEST_SUITE_P(Table, RequantProductLanesTest,
                         ::testing::Values(ProductLanesCase{"u8 shift 12", 12, 0, 255, 3000},
                                           ProductLanesCase{"s8 shift 24", 24, -128, 127, 65535},
                                           ProductLanesCase{"factor 0 clamps nothing", 8, 0, 255, 0},
                                           ProductLanesCase{"reversed bounds clamp nothing", 8, 10, -10, 77},
                                           ProductLanesCase{"shift 40", 40, -128, 127, 65535},
                                           ProductLanesCase{"factor beyond 16 bits", 4, 0, 255, 70000}),
                         CaseName());

}  // namespace
