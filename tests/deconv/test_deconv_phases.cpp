// Phase geometry of the deconvolution: the documented table rows (4x4 with pad
// 1, 2x2 without pad, 7x7 with pad 2), and a single input pixel through the
// four direct phase kernels and the merge, which must give the kernel itself,
// cut by the pad, for every accepted kernel size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "zarn_deconv_setup.h"
#include "zema_deconv_kernels.h"

namespace {

TEST(DeconvPhases, FourByFourWithPadOneTakesTwoByTwoTapsAPhase) {
  zarnDeconvPhases_t ph;
  ZARN_deconvPhases(4, 4, 1, 1, &ph);
  const int P = 19;
  EXPECT_EQ(ph.blockPitch, P);
  const int firstIndex[4] = {15, 14, 11, 10}; // kW kH - 1, kW kH - 2, kW kH - kW - 1, kW kH - kW - 2
  const int inOff[4] = {0, 1, P, P + 1};
  for (int p = 0; p < 4; p++) {
    EXPECT_EQ(ph.tapsW[p], 2) << "phase " << p;
    EXPECT_EQ(ph.tapsH[p], 2) << "phase " << p;
    EXPECT_EQ(ph.firstRow[p] * 4 + ph.firstCol[p], firstIndex[p]) << "phase " << p;
    EXPECT_EQ(ph.inOff[p], inOff[p]) << "phase " << p;
    EXPECT_EQ(ph.tableOff[p], 4 * p) << "phase " << p;
  }
}

TEST(DeconvPhases, TwoByTwoWithoutPadTakesOneUnflippedTapAPhase) {
  zarnDeconvPhases_t ph;
  ZARN_deconvPhases(2, 2, 0, 0, &ph);
  for (int p = 0; p < 4; p++) {
    EXPECT_EQ(ph.tapsW[p], 1) << "phase " << p;
    EXPECT_EQ(ph.tapsH[p], 1) << "phase " << p;
    EXPECT_EQ(ph.firstRow[p] * 2 + ph.firstCol[p], p) << "phase " << p;
    EXPECT_EQ(ph.inOff[p], 0) << "phase " << p;
  }
}

TEST(DeconvPhases, SevenBySevenWithPadTwoSplitsOddRowsAndColumns) {
  zarnDeconvPhases_t ph;
  ZARN_deconvPhases(7, 7, 2, 2, &ph);
  const int P = 21;
  const int tapsW[4] = {4, 3, 4, 3}, tapsH[4] = {4, 4, 3, 3};
  const int firstIndex[4] = {48, 47, 41, 40};
  const int inOff[4] = {0, 1, P, P + 1};
  for (int p = 0; p < 4; p++) {
    EXPECT_EQ(ph.tapsW[p], tapsW[p]) << "phase " << p;
    EXPECT_EQ(ph.tapsH[p], tapsH[p]) << "phase " << p;
    EXPECT_EQ(ph.firstRow[p] * 7 + ph.firstCol[p], firstIndex[p]) << "phase " << p;
    EXPECT_EQ(ph.inOff[p], inOff[p]) << "phase " << p;
  }
  EXPECT_EQ(ph.tableLen, 16 + 12 + 12 + 9);
}

struct ImpulseRow {
  int k, pad;
};

std::ostream &operator<<(std::ostream &os, const ImpulseRow &r) {
  return os << "kernel " << r.k << "x" << r.k << ", pad " << r.pad;
}

std::vector<ImpulseRow> acceptedKernels() {
  std::vector<ImpulseRow> rows;
  for (int pad = 0; pad <= 3; pad++) {
    for (int k = 2 * pad + 1; k <= 3 * pad + 2; k++)
      rows.push_back({k, pad});
  }
  return rows;
}

class DeconvImpulse : public ::testing::TestWithParam<ImpulseRow> {};

// Input pixel (j, j) of value 1 lands the kernel at output (2j - pad, 2j -
// pad): output (y, x) holds kernel tap (y + pad - 2j, x + pad - 2j), or 0
// outside the kernel; pixel (0, 0) loses the kernel's first pad rows and
// columns.
TEST_P(DeconvImpulse, OnePixelGivesTheKernelCutByThePad) {
  const ImpulseRow &r = GetParam();
  zarnDeconvPhases_t ph;
  ZARN_deconvPhases(r.k, r.k, r.pad, r.pad, &ph);
  std::vector<uint8_t> weights(static_cast<size_t>(r.k) * r.k);
  for (size_t i = 0; i < weights.size(); i++)
    weights[i] = static_cast<uint8_t>(i + 1);
  std::vector<int16_t> table(static_cast<size_t>(ph.tableLen) + 1);
  ZARN_deconvFillPhaseTable(&ph, weights.data(), 0, r.k, 1, 0, 0, table.data());

  const int P = ph.blockPitch;
  for (int j = 0; j < 2; j++) {
    std::vector<uint8_t> block(static_cast<size_t>(P) * ph.blockRows + 32, 0);
    block[static_cast<size_t>(j + r.pad) * P + j + r.pad] = 1; // input (j, j) behind the pad border
    std::vector<uint8_t> planes(4 * 256, 0xA5);
    std::vector<uint8_t> out(32 * 32, 0xA5);
    for (int p = 0; p < 4; p++) {
      zema::VPTR in(block.data() + ph.inOff[p]), coef(table.data() + ph.tableOff[p]), plane(planes.data() + 256 * p);
      zema_deconv_phase_direct_u8(in, coef, plane, 16, 16, ph.tapsW[p], ph.tapsH[p], P, 16, 0, 0, 255, 0);
    }
    zema::VPTR q0(planes.data()), q1(planes.data() + 256), q2(planes.data() + 512), q3(planes.data() + 768),
        o(out.data());
    zema_deconv_phase_merge(q0, q1, q2, q3, o, 16, 16, 16, 32, 256, 1024, 1);
    for (int y = 0; y < 32; y++) {
      for (int x = 0; x < 32; x++) {
        const int m = y + r.pad - 2 * j, u = x + r.pad - 2 * j;
        const int want = (m >= 0 && m < r.k && u >= 0 && u < r.k) ? weights[m * r.k + u] : 0;
        ASSERT_EQ(out[y * 32 + x], want) << r << ", input pixel " << j << ": line " << y << ", column " << x;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Accepted, DeconvImpulse, ::testing::ValuesIn(acceptedKernels()));

} // namespace
