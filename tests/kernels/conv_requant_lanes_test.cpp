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
                     int32_t hi, int64_t scale, uint32_t middle = 1, uint32_t sumStepMiddle = 0,
                     uint32_t outStepMiddle = 0) {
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
    for (uint32_t m = 0; m < middle; ++m)
    for (uint32_t s = 0; s < (pixels + 15u) / 16u; ++s) {
      sumOff = int32_t(o * sumStepOuter + m * sumStepMiddle + 32u * s);
      outOff = int32_t(o * outStepOuter + m * outStepMiddle + 16u * s);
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

// ---------------------------------------------------------------------------------------------------------------
// The line form (whole-word sums in double arithmetic, SSE2 and plain) against the plain computation, the
// scalar form and the generic-operation step.

// floor((sum x factor + half) / 2^shift) in 128-bit arithmetic, saturated as the store does: a result at or
// above hi gives hi, else one below lo gives lo.
uint8_t plainByte(int32_t sum, int32_t shift, int32_t lo, int32_t hi, int64_t factor) {
  const int s = shift <= 0 ? 0 : (shift > 63 ? 63 : shift);
  const __int128 one = 1;
  const __int128 v = __int128(sum) * factor + (s > 0 ? one << (s - 1) : 0);
  const __int128 d = one << s;
  __int128 r = v / d;
  if (r * d > v) r -= 1;  // division truncates towards zero: step down to the floor
  const __int128 out = r >= hi ? hi : (r < lo ? lo : r);
  return uint8_t(int64_t(out));
}

// Sums that probe a call: the saturation edges (the clamp bounds of the high half and the sums just inside and
// outside them), rounding ties for power-of-two factors, both int32 extremes and random words.
std::vector<int32_t> probeSums(int32_t shift, int32_t lo, int32_t hi, int64_t factor, size_t count, uint32_t seed) {
  std::vector<int32_t> v;
  const zema::REQUANT_BOUNDS b = zema::requant_bounds(shift, lo, hi, factor);
  for (int64_t edge : {b.low, b.high, int64_t(0)})
    for (int64_t d : {-(int64_t(1) << 17) - 1, -int64_t(65537), -int64_t(65536), -int64_t(1), int64_t(0),
                      int64_t(1), int64_t(65535), int64_t(65536), (int64_t(1) << 17) + 1}) {
      const int64_t x = edge + d;
      if (x >= INT32_MIN && x <= INT32_MAX) v.push_back(int32_t(x));
    }
  const int s = shift <= 0 ? 0 : (shift > 63 ? 63 : shift);
  if (factor > 0 && (factor & (factor - 1)) == 0 && s > 0 && s < 31) {
    // factor 2^j: sum x factor = k x 2^s + 2^(s-1) exactly where sum = (k x 2^s + 2^(s-1)) / 2^j.
    int j = 0;
    while ((int64_t(1) << j) < factor) ++j;
    for (int64_t k : {int64_t(-3), int64_t(-1), int64_t(0), int64_t(1), int64_t(lo) - 1, int64_t(lo), int64_t(hi) - 1,
                      int64_t(hi)}) {
      if (j >= s) continue;
      const int64_t x = (k * (int64_t(1) << s) + (int64_t(1) << (s - 1))) / (int64_t(1) << j);
      if (x >= INT32_MIN && x <= INT32_MAX) v.push_back(int32_t(x));
    }
  }
  v.push_back(INT32_MIN);
  v.push_back(INT32_MAX);
  v.push_back(INT32_MIN + 1);
  std::mt19937 rng(seed);
  while (v.size() < count) {
    const uint32_t r = rng();
    // Half random words, half words near the edges.
    v.push_back(r & 1 ? int32_t(r) : int32_t(uint32_t(v[rng() % 27 % v.size()]) + (rng() % 513) - 256));
  }
  std::shuffle(v.begin(), v.end(), rng);
  v.resize(count);
  return v;
}

struct LineRow {
  std::string name;
  int32_t shift;
  int16_t lo;
  int16_t hi;
  uint16_t scale;
  uint32_t pixels;
  bool isSigned;
};

std::ostream& operator<<(std::ostream& os, const LineRow& c) {
  return os << c.name << " (shift " << c.shift << ", bounds " << c.lo << ".." << c.hi << ", scale " << c.scale
            << ", " << c.pixels << " pixels, " << (c.isSigned ? "_s8" : "_u8") << ")";
}

// Every shift of interest times the factors 0, 1, 3000 and 65535 times unsigned, signed, 16-bit and reversed
// bounds; the pixel counts rotate over values that are and are not multiples of 16.
std::vector<LineRow> lineRows() {
  struct Bounds {
    const char* name;
    int16_t lo, hi;
    bool isSigned;
  };
  const Bounds bounds[] = {{"u8", 0, 255, false}, {"s8", -128, 127, true}, {"s16", -32768, 32767, true},
                           {"reversed", 100, -100, true}};
  const int32_t shifts[] = {0, 1, 15, 16, 17, 24, 31, 40, 63};
  const uint16_t scales[] = {0, 1, 3000, 65535};
  const uint32_t pixels[] = {40, 23, 16, 1, 100, 33};
  std::vector<LineRow> rows;
  for (const Bounds& b : bounds)
    for (int32_t sh : shifts)
      for (uint16_t sc : scales) {
        const uint32_t p = pixels[rows.size() % 6];
        rows.push_back(LineRow{std::string(b.name) + " shift " + std::to_string(sh) + " scale " + std::to_string(sc),
                               sh, b.lo, b.hi, sc, p, b.isSigned});
      }
  return rows;
}

bool lineFormApplies(int32_t shift, int32_t lo, int32_t hi, int64_t scale) {
  zema::REQUANT_CONSTS k;
  zema::requant_consts(k, shift, lo, hi, scale);
  zema::REQUANT_LINE line;
  return zema::requant_line_consts(zema::requant_scalars(k, shift, lo, hi), line);
}

class ConvRequantLineKernelTest : public ::testing::TestWithParam<LineRow> {};

// The kernel on several lines of several channels (gaps between lines and between output rows) against the
// generic-operation step, against its own scalar form (the same sums read through halves of a copy, which the
// line form does not take) and, where the lanes cannot wrap, against the plain computation.
TEST_P(ConvRequantLineKernelTest, EqualsTheEmulatedStepTheScalarFormAndThePlainComputation) {
  const LineRow& c = GetParam();
  const uint32_t outer = 2, middle = 3, steps = (c.pixels + 15) / 16;
  const uint32_t oddOffset = 32 * steps, sumStepMiddle = 64 * steps + 32, sumStepOuter = middle * sumStepMiddle;
  const uint32_t outStepMiddle = 16 * steps + 16, outStepOuter = middle * outStepMiddle;
  const size_t sumBytes = size_t(outer) * sumStepOuter, outBytes = size_t(outer) * outStepOuter;
  const std::vector<int32_t> words =
      probeSums(c.shift, c.lo, c.hi, c.scale, sumBytes / 4, uint32_t(c.shift) * 131u + c.scale + c.pixels);
  GuardedArea sums(sumBytes);
  for (size_t w = 0; w < words.size(); ++w) sums.setWord(4 * w, words[w]);
  GuardedArea out(outBytes), stats(64);
  GuardedArea wantSums = sums, wantOut = out, wantStats = stats;
  GuardedArea copy = sums, scalarSums = sums, scalarOut = out, scalarStats = stats;
  requantEmulated(wantSums.data(), oddOffset, wantOut.data(), wantStats.data(), outer, c.pixels, sumStepOuter,
                  outStepOuter, c.shift, c.lo, c.hi, c.scale, middle, sumStepMiddle, outStepMiddle);

  auto call = [&](GuardedArea& whole, uint8_t* halves, GuardedArea& o, GuardedArea& st) {
    zema::VPTR even(whole.data()), odd(whole.data() + oddOffset), evenLow(halves), evenHigh(halves + 2),
        oddLow(halves + oddOffset), oddHigh(halves + oddOffset + 2), outPtr(o.data()), statsPtr(st.data());
    auto fn = c.isSigned ? zema_conv_requant_s8 : zema_conv_requant_u8;
    fn(even, odd, evenLow, evenHigh, oddLow, oddHigh, outPtr, statsPtr, outer, middle, c.pixels, sumStepMiddle,
       outStepMiddle, sumStepOuter, outStepOuter, uint16_t(c.shift), uint16_t(c.lo), uint16_t(c.hi), c.scale);
  };
  call(sums, sums.data(), out, stats);
  call(scalarSums, copy.data(), scalarOut, scalarStats);

  auto outWhere = [&](ptrdiff_t b) {
    return "channel " + std::to_string(b / outStepOuter) + " line " + std::to_string(b % outStepOuter / outStepMiddle) +
           " pixel " + std::to_string(b % outStepOuter % outStepMiddle);
  };
  auto wordWhere = [](ptrdiff_t b) { return "word " + std::to_string(b / 4); };
  EXPECT_TRUE(sameBytes(out, wantOut, outWhere)) << c;
  EXPECT_TRUE(sameWords(sums, wantSums, wordWhere)) << "extremes left in the sums: " << c;
  EXPECT_TRUE(sameWords(stats, wantStats, wordWhere)) << "statistics: " << c;
  EXPECT_TRUE(sameBytes(out, scalarOut, outWhere)) << "against the scalar form: " << c;
  EXPECT_TRUE(sameWords(stats, scalarStats, wordWhere)) << "statistics against the scalar form: " << c;

  zema::REQUANT_CONSTS k;
  zema::requant_consts(k, c.shift, c.lo, c.hi, c.scale);
  if (!zema::requant_lanes_exact(zema::requant_scalars(k, c.shift, c.lo, c.hi))) return;
  int bad = 0;
  for (uint32_t o = 0; o < outer && bad < 5; ++o)
    for (uint32_t m = 0; m < middle && bad < 5; ++m)
      for (uint32_t q = 0; q < 16 * steps && bad < 5; ++q) {
        // The step of 16 pixels q / 16 holds its even sums at words 8 (q / 16) + i of the even half.
        const size_t w = (o * sumStepOuter + m * sumStepMiddle + (q % 2) * oddOffset) / 4 + 8 * (q / 16) + q % 16 / 2;
        const uint8_t want = plainByte(words[w], c.shift, c.lo, c.hi, c.scale);
        const uint8_t got = out.data()[o * outStepOuter + m * outStepMiddle + q];
        if (got != want) {
          ++bad;
          ADD_FAILURE() << "channel " << o << " line " << m << " pixel " << q << " sum " << words[w] << ": got "
                        << int(got) << " want " << int(want) << " " << c;
        }
      }
}

INSTANTIATE_TEST_SUITE_P(Table, ConvRequantLineKernelTest, ::testing::ValuesIn(lineRows()), CaseName());

// The table above reaches the line form on the rows a layer uses and on the corners where it still holds, and
// leaves it on the rows where the lanes may wrap or the bounds are reversed.
TEST(ConvRequantLineKernelTest, TheTableReachesTheLineForm) {
  struct Expect {
    int32_t shift;
    int16_t lo, hi;
    uint16_t scale;
    bool applies;
  };
  const Expect rows[] = {{12, 0, 255, 3000, true},    {24, -128, 127, 65535, true}, {16, 0, 255, 65535, true},
                         {63, -128, 127, 1, true},    {40, 0, 255, 1, true},        {0, -128, 127, 0, true},
                         {31, 0, 255, 65535, false},  {40, 0, 255, 65535, false},   {6, 100, -100, 1, false},
                         {1, -32768, 32767, 1, true}, {0, 0, 255, 65535, true}};
  for (const Expect& e : rows)
    EXPECT_EQ(lineFormApplies(e.shift, e.lo, e.hi, e.scale), e.applies)
        << "shift " << e.shift << " bounds " << e.lo << ".." << e.hi << " scale " << e.scale;
  size_t applying = 0;
  for (const LineRow& r : lineRows()) applying += lineFormApplies(r.shift, r.lo, r.hi, r.scale) ? 1 : 0;
  EXPECT_GE(applying, size_t(60));
}

// The two forms of the line function, called directly, against the scalar byte and the plain computation, and
// their extremes against a plain minimum and maximum.
struct LineFormRow {
  const char* name;
  int32_t shift;
  int32_t lo;
  int32_t hi;
  uint16_t scale;
};

class RequantLineFormTest : public ::testing::TestWithParam<LineFormRow> {};

// The forms take the step size in bytes; the convolution's lines are 32 bytes a step.
using LineFn = void (*)(const uint8_t*, const uint8_t*, uint8_t*, uint32_t, const zema::REQUANT_LINE&, int32_t*,
                        int32_t*, uint32_t);

void checkLineForm(const LineFormRow& c, LineFn fn, const char* form) {
  zema::REQUANT_CONSTS k;
  zema::requant_consts(k, c.shift, c.lo, c.hi, c.scale);
  const zema::REQUANT_SCALARS q = zema::requant_scalars(k, c.shift, c.lo, c.hi);
  zema::REQUANT_LINE line;
  ASSERT_TRUE(zema::requant_line_consts(q, line)) << c.name;
  const uint32_t steps = 9;
  const std::vector<int32_t> words = probeSums(c.shift, c.lo, c.hi, c.scale, 16 * steps, uint32_t(c.shift) + c.scale);
  GuardedArea even(32 * steps), odd(32 * steps), out(16 * steps);
  for (uint32_t i = 0; i < 8 * steps; ++i) {
    even.setWord(4 * i, words[2 * i]);
    odd.setWord(4 * i, words[2 * i + 1]);
  }
  int32_t mins[8], maxs[8], wantMin[8], wantMax[8];
  for (int i = 0; i < 8; ++i) {
    mins[i] = wantMin[i] = INT32_MAX;
    maxs[i] = wantMax[i] = 0;
  }
  fn(even.data(), odd.data(), out.data(), steps, line, mins, maxs, 32);
  GuardedArea want(16 * steps);
  for (uint32_t p = 0; p < 16 * steps; ++p) {
    const int32_t sum = words[p];  // pixel p: word p / 2 of the even (p even) or odd half
    const int lane = int(p % 16 / 2);
    wantMin[lane] = std::min(wantMin[lane], sum);
    wantMax[lane] = std::max(wantMax[lane], sum);
    const uint8_t plain = plainByte(sum, c.shift, c.lo, c.hi, c.scale);
    const uint8_t scalar = zema::requant_byte(int32_t(int16_t(uint32_t(sum) >> 16)), int32_t(uint32_t(sum) & 0xFFFFu), q);
    ASSERT_EQ(scalar, plain) << "oracles disagree at sum " << sum << " " << c.name;
    want.data()[p] = plain;
    if (out.data()[p] != plain)
      ADD_FAILURE() << form << " pixel " << p << " sum " << sum << ": got " << int(out.data()[p]) << " want "
                    << int(plain) << " " << c.name;
  }
  EXPECT_TRUE(sameBytes(out, want, [](ptrdiff_t b) { return "pixel " + std::to_string(b); })) << form << " " << c.name;
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(mins[i], wantMin[i]) << form << " lane " << i << " " << c.name;
    EXPECT_EQ(maxs[i], wantMax[i]) << form << " lane " << i << " " << c.name;
  }
}

TEST_P(RequantLineFormTest, PlainFormEqualsThePlainComputation) { checkLineForm(GetParam(), zema::requant_line_plain, "plain"); }

#if defined(__SSE2__)
TEST_P(RequantLineFormTest, Sse2FormEqualsThePlainComputation) { checkLineForm(GetParam(), zema::requant_line_sse2, "sse2"); }
#endif

// The 256-bit form goes in 32-bit integers where every clamped sum's product fits them, else in doubles: the
// table's rows take both ways.
TEST(RequantLineNarrowForm, TakenOnlyWhereTheProductsFit) {
  struct Row {
    int32_t shift, lo, hi;
    uint16_t scale;
    bool narrow;
  };
  for (const Row& r : {Row{12, 0, 255, 3000, true}, Row{0, 0, 255, 1, true}, Row{16, -128, 127, 65535, true},
                       Row{24, -128, 127, 65535, false}, Row{40, -128, 127, 1, false}}) {
    zema::REQUANT_CONSTS k;
    zema::requant_consts(k, r.shift, r.lo, r.hi, r.scale);
    zema::REQUANT_LINE line;
    ASSERT_TRUE(zema::requant_line_consts(zema::requant_scalars(k, r.shift, r.lo, r.hi), line)) << r.shift;
    EXPECT_EQ(line.narrow, r.narrow) << "shift " << r.shift << " factor " << r.scale;
  }
}

// The integer form with the high halves clamped is taken where one quotient offset keeps every clamped word's
// numerator C x F + half inside int32: the layers' u8 row at shift 7 (C in -2 x 65536 .. 2 x 65536 - 1, no
// offset), shift 24 with factor 1 (C up to INT32_MAX: offset floor((2^31 - 65536) / 2^24) = 127), and shift 14
// with factor 16384 (numerators from -2^31 + 2^13 to 2^31 - 2^13); not where the numerators span more than 32 bits
// (shift 15 with factor 16384, the full factor at shift 16), the shift passes 31 or the bounds leave int16.
TEST(RequantLineHalvesForm, TakenWhereOneOffsetHoldsTheNumerators) {
  struct Row {
    int32_t shift, lo, hi;
    uint16_t scale;
    bool halves;
    int32_t offset;
  };
  for (const Row& r : {Row{7, 0, 255, 1, true, 0}, Row{24, 0, 255, 1, true, 127}, Row{14, 0, 255, 16384, true, 0},
                       Row{1, -32768, 32767, 1, true, 0}, Row{15, 0, 255, 16384, false, 0},
                       Row{16, 0, 255, 65535, false, 0}, Row{40, -128, 127, 1, false, 0}}) {
    zema::REQUANT_CONSTS k;
    zema::requant_consts(k, r.shift, r.lo, r.hi, r.scale);
    zema::REQUANT_LINE line;
    ASSERT_TRUE(zema::requant_line_consts(zema::requant_scalars(k, r.shift, r.lo, r.hi), line)) << r.shift;
    EXPECT_EQ(line.halves, r.halves) << "shift " << r.shift << " factor " << r.scale;
    if (r.halves) {
      EXPECT_EQ(line.halvesOffset, r.offset) << "shift " << r.shift << " factor " << r.scale;
    }
  }
}

#if ZEMA_HAVE_AVX2_FORMS
TEST_P(RequantLineFormTest, Avx2FormEqualsThePlainComputation) {
  if (!zema::avx2_available()) GTEST_SKIP() << "this processor has no AVX2";
  checkLineForm(GetParam(), zema::requant_line_avx2, "avx2");
}
#endif

INSTANTIATE_TEST_SUITE_P(
    Table, RequantLineFormTest,
    ::testing::Values(LineFormRow{"u8 layer-like", 12, 0, 255, 3000}, LineFormRow{"s8 shift 24 full factor", 24, -128, 127, 65535},
                      LineFormRow{"u8 shift 16 full factor", 16, 0, 255, 65535},
                      LineFormRow{"u8 shift 17 full factor", 17, 0, 255, 65535},
                      LineFormRow{"s8 shift 15 factor 8 ties", 15, -128, 127, 8},
                      LineFormRow{"s8 shift 1 ties", 1, -128, 127, 1}, LineFormRow{"u8 shift 0", 0, 0, 255, 1},
                      LineFormRow{"s8 shift 0 factor 0", 0, -128, 127, 0},
                      LineFormRow{"u8 shift 31 factor 1 ties", 31, 0, 255, 1},
                      LineFormRow{"s8 shift 31 factor 64", 31, -128, 127, 64},
                      LineFormRow{"s8 shift 40", 40, -128, 127, 1}, LineFormRow{"u8 shift 63", 63, 0, 255, 100},
                      LineFormRow{"s8 shift 38 factor 127 floors below 0", 38, -128, 127, 127},
                      LineFormRow{"s16 bounds shift 1", 1, -32768, 32767, 1},
                      LineFormRow{"s16 bounds shift 24", 24, -32768, 32767, 1},
                      LineFormRow{"equal bounds", 8, 7, 7, 300}, LineFormRow{"negative bounds", 10, -200, -3, 1024},
                      // Integer form: products whose low halves carry into the high ones.
                      LineFormRow{"u8 shift 20 factor 40961", 20, 0, 255, 40961},
                      LineFormRow{"s8 shift 9 factor 255", 9, -128, 127, 255},
                      // High halves clamped: a quotient offset, numerators at the ends of int32.
                      LineFormRow{"u8 shift 24 factor 1 quotient offset", 24, 0, 255, 1},
                      LineFormRow{"u8 shift 14 factor 16384 numerators fill int32", 14, 0, 255, 16384},
                      LineFormRow{"u8 shift 7 factor 1 layer rounding", 7, 0, 255, 1},
                      // Whole words clamped, with the signed byte pack and with bounds of its own.
                      LineFormRow{"s8 shift 17 full factor", 17, -128, 127, 65535},
                      LineFormRow{"bounds -1000..1000 shift 16 full factor", 16, -1000, 1000, 65535}),
    CaseName());

}  // namespace
