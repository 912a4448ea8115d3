// The requantise kernels' scalar form (used where it equals the lanes) and the direct byte store, against the
// step written with the generic vector operations (halves, clamped product, a store through a new rounding and
// a new saturation), over a table of shifts, bounds and factors that includes the 40-bit wrap, both saturation
// bounds, reversed bounds and the shifts at and beyond 63.
#include <algorithm>
#include <ostream>

#include "kernel_test_support.h"
#include "zema_conv_kernels.h"
#include "zema_requant_saturate.h"

namespace {

using namespace zarn_test;

// One call's requantise loop and extremes, as the kernel is written with the generic operations.
void requantEmulated(uint8_t* sums, uint32_t oddOffset, uint8_t* out, uint8_t* stats, uint32_t outer,
                     uint32_t pixels, uint32_t sumStepOuter, uint32_t outStepOuter, int32_t shift, int32_t lo,
                     int32_t hi, int64_t scale) {
  using zema::VACCESS;
  using zema::VREG;
  zema::VPTR sumEven(sums), sumOdd(sums + oddOffset), evenLow(sums), evenHigh(sums + 2), oddLow(sums + oddOffset),
      oddHigh(sums + oddOffset + 2), outPtr(out), statsPtr(stats);
  int32_t sumOff = 0, outOff = 0, statsOff = 0;
  const VACCESS sumEvenAcc{&sumEven, &sumOff}, sumOddAcc{&sumOdd, &sumOff}, evenLowAcc{&evenLow, &sumOff},
      evenHighAcc{&evenHigh, &sumOff}, oddLowAcc{&oddLow, &sumOff}, oddHighAcc{&oddHigh, &sumOff},
      outAcc{&outPtr, &outOff}, statsAcc{&statsPtr, &statsOff};
  zema::REQUANT_CONSTS k;
  zema::requant_consts(k, shift, lo, hi, scale);
  VREG runMin = zema::vbroadcast(zema::kRunMinStart);
  VREG runMax = zema::vbroadcast(0);
  VREG highEven, lowEven, highOdd, lowOdd, wholeEven, wholeOdd;
  for (uint32_t o = 0; o < outer; ++o)
    for (uint32_t s = 0; s < (pixels + 15u) / 16u; ++s) {
      sumOff = int32_t(o * sumStepOuter + 32u * s);
      outOff = int32_t(o * outStepOuter + 16u * s);
      zema::load_halves_s16(evenHighAcc, highEven);
      zema::load_halves_u16(evenLowAcc, lowEven);
      zema::load_halves_s16(oddHighAcc, highOdd);
      zema::load_halves_u16(oddLowAcc, lowOdd);
      zema::load_s32(sumEvenAcc, wholeEven);
      zema::load_s32(sumOddAcc, wholeOdd);
      VREG even = zema::requant_product_saturating(highEven, lowEven, k);
      VREG odd = zema::requant_product_saturating(highOdd, lowOdd, k);
      zema::minmax_update(runMin, runMax, wholeEven);
      zema::minmax_update(runMin, runMax, wholeOdd);
      zema::VECTOR_EXPR pair(&even, &odd);
      zema::store_interleave_u8(outAcc, zema::expr_saturate(zema::expr_round(pair, shift), lo, hi));
    }
  sumOff = 0;
  zema::store_s32(sumEvenAcc, runMin);
  zema::store_s32(sumOddAcc, runMax);
  runMin = zema::vbroadcast(zema::kRunMinStart);
  runMax = zema::vbroadcast(0);
  VREG lane;
  for (int32_t i = 0; i < 8; ++i) {
    sumOff = 4 * i;
    zema::load_broadcast_s32(sumEvenAcc, lane);
    runMin = zema::vmin(lane, runMin);
    zema::load_broadcast_s32(sumOddAcc, lane);
    runMax = zema::vmax(lane, runMax);
  }
  statsOff = 0;
  zema::store_s32(statsAcc, runMin);
  statsOff = 32;
  zema::store_s32(statsAcc, runMax);
}

struct LanesRequantCase {
  const char* name;
  bool isSigned;
  uint16_t shift;
  int16_t lo;
  int16_t hi;
  uint16_t scale;
  int sumBits;      // sums in [-2^sumBits, 2^sumBits]; 31: any int32, with both extremes
  bool wantScalar;  // whether the call may take the scalar form
};

std::ostream& operator<<(std::ostream& os, const LanesRequantCase& c) {
  return os << c.name << " (" << (c.isSigned ? "_s8" : "_u8") << ", shift " << c.shift << ", bounds " << c.lo
            << ".." << c.hi << ", scale " << c.scale << ", sums of " << c.sumBits << " bits)";
}

class ConvRequantLanesTest : public ::testing::TestWithParam<LanesRequantCase> {};

TEST_P(ConvRequantLanesTest, EqualsTheEmulatedStep) {
  const LanesRequantCase& c = GetParam();
  const uint32_t outer = 3, pixels = 40, accPitch = 48;  // three steps a channel, the last one partly padding
  const uint32_t oddOffset = 2 * accPitch;              // bytes
  std::mt19937 rng(c.shift * 31u + uint32_t(c.scale) * 7u + uint32_t(c.sumBits));
  GuardedArea sums(size_t(outer) * 4 * accPitch);
  for (size_t w = 0; w + 4 <= sums.size(); w += 4) {
    int64_t v;
    if (c.sumBits >= 31) {
      v = int32_t(rng());
    } else {
      std::uniform_int_distribution<int64_t> d(-(int64_t(1) << c.sumBits), int64_t(1) << c.sumBits);
      v = d(rng);
    }
    sums.setWord(w, int32_t(v));
  }
  if (c.sumBits >= 31) {
    sums.setWord(4, INT32_MIN);
    sums.setWord(8, INT32_MAX);
    sums.setWord(oddOffset + 12, INT32_MIN + 1);
  }
  GuardedArea out(size_t(outer) * 64), stats(64);
  GuardedArea wantSums = sums, wantOut = out, wantStats = stats;

  requantEmulated(wantSums.data(), oddOffset, wantOut.data(), wantStats.data(), outer, pixels, 4 * accPitch, 64,
                  c.shift, c.lo, c.hi, c.scale);

  zema::VPTR even(sums.data()), odd(sums.data() + oddOffset), evenLow(sums.data()), evenHigh(sums.data() + 2),
      oddLow(sums.data() + oddOffset), oddHigh(sums.data() + oddOffset + 2), outPtr(out.data()),
      statsPtr(stats.data());
  if (c.isSigned)
    zema_conv_requant_s8(even, odd, evenLow, evenHigh, oddLow, oddHigh, outPtr, statsPtr, outer, 1, pixels, 0, 0,
                         4 * accPitch, 64, c.shift, uint16_t(c.lo), uint16_t(c.hi), c.scale);
  else
    zema_conv_requant_u8(even, odd, evenLow, evenHigh, oddLow, oddHigh, outPtr, statsPtr, outer, 1, pixels, 0, 0,
                         4 * accPitch, 64, c.shift, uint16_t(c.lo), uint16_t(c.hi), c.scale);

  auto outWhere = [](ptrdiff_t b) {
    return "channel " + std::to_string(b / 64) + " pixel " + std::to_string(b % 64);
  };
  auto wordWhere = [](ptrdiff_t b) { return "word " + std::to_string(b / 4); };
  EXPECT_TRUE(sameBytes(out, wantOut, outWhere)) << c;
  EXPECT_TRUE(sameWords(sums, wantSums, wordWhere)) << "extremes left in the sums: " << c;
  EXPECT_TRUE(sameWords(stats, wantStats, wordWhere)) << "statistics: " << c;

  zema::REQUANT_CONSTS k;
  zema::requant_consts(k, c.shift, c.lo, c.hi, c.scale);
  EXPECT_EQ(zema::requant_lanes_exact(zema::requant_scalars(k, c.shift, c.lo, c.hi)), c.wantScalar) << c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConvRequantLanesTest,
    ::testing::Values(
        LanesRequantCase{"layer-like u8", false, 12, 0, 255, 3000, 20, true},
        LanesRequantCase{"layer-like s8", true, 14, -128, 127, 40000, 24, true},
        LanesRequantCase{"full-range sums saturate", false, 10, 0, 255, 65535, 31, true},
        LanesRequantCase{"full-range sums s8 shift 24", true, 24, -128, 127, 1, 31, true},
        LanesRequantCase{"shift 0", true, 0, -128, 127, 2, 31, true},
        LanesRequantCase{"shift 1 ties", false, 1, 0, 255, 1, 9, true},
        LanesRequantCase{"scale 0", false, 8, 0, 255, 0, 31, true},
        LanesRequantCase{"reversed bounds clamp nothing", true, 6, 100, -100, 500, 16, false},
        LanesRequantCase{"16-bit bounds", true, 4, -32768, 32767, 300, 31, true},
        // Shifts where the clamp cannot bound the high half: the lanes wrap, the call keeps the vector form.
        LanesRequantCase{"shift 40 wraps the lanes", false, 40, 0, 255, 65535, 31, false},
        LanesRequantCase{"shift 63", true, 63, -128, 127, 65535, 31, false},
        LanesRequantCase{"shift 64 acts as 63", true, 64, -1, 0, 65535, 31, false},
        LanesRequantCase{"shift 65535", false, 65535, 0, 255, 12345, 31, false},
        LanesRequantCase{"shift 30 small factor", false, 30, 0, 255, 3, 31, true},
        LanesRequantCase{"shift 31", true, 31, -128, 127, 65535, 31, false}),
    CaseName());

// The direct byte store against the store through an expression carrying a new rounding and a new saturation,
// on lanes that reach past 40 bits and values that carry their own pending policies (which the store ignores).
struct StoreBytesCase {
  const char* name;
  int32_t shift;
  int32_t lo;
  int32_t hi;
};

class RequantStoreBytesTest : public ::testing::TestWithParam<StoreBytesCase> {};

TEST_P(RequantStoreBytesTest, EqualsTheExpressionStore) {
  const StoreBytesCase& c = GetParam();
  const int64_t values[] = {0,
                            1,
                            -1,
                            127,
                            128,
                            255,
                            256,
                            -128,
                            -129,
                            (int64_t(1) << 39) - 1,
                            -(int64_t(1) << 39),
                            (int64_t(1) << 40) + 300,
                            (int64_t(1) << 41) - 1,
                            -(int64_t(1) << 40) - 5,
                            int64_t(c.hi) * (int64_t(1) << (c.shift > 0 && c.shift < 40 ? c.shift : 0)),
                            int64_t(c.lo) * (int64_t(1) << (c.shift > 0 && c.shift < 40 ? c.shift : 0)) - 1};
  const int n = int(sizeof(values) / sizeof(values[0]));
  std::mt19937 rng(uint32_t(c.shift) * 3u + 1u);
  for (int round = 0; round < 8; ++round) {
    zema::VREG even, odd;
    for (int i = 0; i < 8; ++i) {
      even.lanes[i] = values[size_t(rng()) % n];
      odd.lanes[i] = values[size_t(rng()) % n];
    }
    if (round % 2) even = zema::vreg_saturate(zema::vreg_round(even, 3), -5, 5);  // own policies, not applied
    GuardedArea got(16), want(16);
    {
      zema::VPTR p(got.data());
      int32_t g = 0;
      zema::requant_store_u8(zema::VACCESS{&p, &g}, even, odd, c.shift, c.lo, c.hi);
    }
    {
      zema::VPTR p(want.data());
      int32_t g = 0;
      zema::VECTOR_EXPR pair(&even, &odd);
      zema::store_interleave_u8(zema::VACCESS{&p, &g}, zema::expr_saturate(zema::expr_round(pair, c.shift), c.lo, c.hi));
    }
    auto where = [&](ptrdiff_t b) {
      const zema::VREG& v = b % 2 ? odd : even;
      return "byte " + std::to_string(b) + " from lane value " + std::to_string(v.lanes[b / 2]);
    };
    EXPECT_TRUE(sameBytes(got, want, where)) << c.name << " round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RequantStoreBytesTest,
                         ::testing::Values(StoreBytesCase{"u8 shift 8", 8, 0, 255},
                                           StoreBytesCase{"s8 shift 1", 1, -128, 127},
                                           StoreBytesCase{"shift 0", 0, -128, 127},
                                           StoreBytesCase{"negative shift", -3, 0, 255},
                                           StoreBytesCase{"shift 39", 39, -128, 127},
                                           StoreBytesCase{"shift 63", 63, -1, 0},
                                           StoreBytesCase{"shift 64", 64, 0, 255},
                                           StoreBytesCase{"reversed bounds", 4, 50, -50},
                                           StoreBytesCase{"16-bit bounds", 2, -32768, 32767}),
                         CaseName());

}  // namespace
