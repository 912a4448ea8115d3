// Inner-product kernels against plain loops: the preparation kernels, and both dot-product families over
// blocks laid out as the layer lays them out (padded input lines, partial-sum matrix, lane-offset table).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_test_support.h"
#include "zema_innerproduct_kernels.h"

namespace {

using zarn_test::GuardedArea;
using zarn_test::kSentinel;

// Checks each inner-product kernel against reference arithmetic done here in 64- or 128-bit
// integers. The preparation tests fill a guarded buffer, run the kernel with source and
// destination overlapping, and compare every widened element. The dot-product tests build one
// block per case from DotLayout and call the chosen kernel through runDot. They then recompute
// each biased sum, rounding and clamping it per plane and output, and compare the partial-sum
// words and the running lane statistics. Guard bytes around each area and sentinel-filled padding
// columns catch writes outside the ranges a kernel may touch.
int64_t floorDiv(int64_t v, int64_t d) { return v >= 0 ? v / d : -((-v + d - 1) / d); }
// Serves two uses: saturating wide biased sums to the int32 range, and limiting rounded results to
// the output byte range.
int64_t clampTo(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

// ---- Preparation kernels ----

struct CoefCase {
  const char *name;
  // True selects the u8 kernel, with the byte source placed count bytes past the destination
  // start. False selects the 16-bit kernel, with source and destination at the same address.
  bool byteSource;
  // The test checks every element up to count rounded up to 16, so the kernel must process the
  // last group of 16 in full.
  uint16_t count;
  // Subtracted from each coefficient, with the result truncated to 16 bits; it may be negative or
  // wider than 16 bits.
  int32_t offset;
};

class IpCoefOffsetTest : public ::testing::TestWithParam<CoefCase> {};

TEST_P(IpCoefOffsetTest, WidensInPlaceMinusTheOffset) {
  const CoefCase &c = GetParam();
  // Rounds count up to a multiple of 16, for example 17 becomes 32 and 0 stays 0, which makes both
  // loops empty.
  const size_t padded = 16 * ((c.count + 15u) / 16u);
  // The destination halves span 2 * padded bytes, and the byte source ends at count + padded,
  // which is no more than 2 * padded. The extra 32 bytes are slack.
  GuardedArea block(2 * padded + 32);
  // Seeded from count, so each row always sees the same data.
  std::mt19937 rng(c.count * 7u + 1u);
  std::vector<uint32_t> src(padded);
  // A byte source at offset count overlaps the destination halves, so widening must not overwrite
  // source bytes before it has read them.
  const size_t srcStart = c.byteSource ? c.count : 0;
  for (size_t k = 0; k < padded; k++) {
    src[k] = c.byteSource ? rng() & 0xFFu : rng() & 0xFFFFu;
    if (c.byteSource) {
      block.data()[srcStart + k] = static_cast<uint8_t>(src[k]);
    } else {
      block.setHalf(2 * k, static_cast<int16_t>(static_cast<uint16_t>(src[k])));
    }
  }
  zema::VPTR srcPtr(block.data() + srcStart);
  zema::VPTR dstPtr(block.data());
  if (c.byteSource) {
    zema_ip_coef_offset_u8(srcPtr, dstPtr, c.count, c.offset);
  } else {
    zema_ip_coef_offset_16(srcPtr, dstPtr, c.count, c.offset);
  }
  for (size_t k = 0; k < padded; k++) {
    // The subtraction is done in unsigned 32 bits and then truncated, so wraparound is expected.
    // For example, byte 0 with offset 40000 gives 0 - 40000 + 65536 = 25536.
    const int16_t want = static_cast<int16_t>(static_cast<uint16_t>(src[k] - static_cast<uint32_t>(c.offset)));
    ASSERT_EQ(block.half(2 * k), want) << c.name << ": coefficient " << k;
  }
  // Only the leading guard is checked, because the destination starts at the block's first byte.
  for (size_t g = 0; g < zarn_test::kGuardBytes; g++) {
    ASSERT_EQ(block.raw()[g], kSentinel) << c.name << ": guard byte " << g << " before the block";
  }
}

// The rows cover an exact group, a one-element tail, counts 1 and 0, an offset beyond 16 bits, and
// the 16-bit kernel with a tail and a negative offset.
INSTANTIATE_TEST_SUITE_P(Rows, IpCoefOffsetTest,
                         ::testing::Values(CoefCase{"bytes, 16", true, 16, 128}, CoefCase{"bytes, 17", true, 17, 200},
                                           CoefCase{"bytes, 1", true, 1, 0}, CoefCase{"bytes, 0", true, 0, 5},
                                           CoefCase{"bytes, 100, far offset", true, 100, 40000},
                                           CoefCase{"halves, 33", false, 33, 1},
                                           CoefCase{"halves, 15, negative offset", false, 15, -300}));

TEST(IpCoefOffset, HandValues) {
  GuardedArea block(64);
  std::memset(block.data(), 0, 64);
  // Source bytes 0 and 255 sit at offset 16, inside the destination's second group of halves.
  block.data()[16] = 0;
  block.data()[17] = 255;
  zema_ip_coef_offset_u8(zema::VPTR(block.data() + 16), zema::VPTR(block.data()), 16, 200);
  // 0 - 200 = -200 and 255 - 200 = 55.
  EXPECT_EQ(block.half(0), -200);
  EXPECT_EQ(block.half(2), 55);
  GuardedArea halves(32);
  std::memset(halves.data(), 0, 32);
  halves.setHalf(0, static_cast<int16_t>(0x8000));
  halves.setHalf(2, 0);
  // Source and destination are the same pointer. 0x8000 - 1 wraps to 0x7FFF, and 0 - 1 gives -1.
  zema_ip_coef_offset_16(zema::VPTR(halves.data()), zema::VPTR(halves.data()), 2, 1);
  EXPECT_EQ(halves.half(0), 0x7FFF);
  EXPECT_EQ(halves.half(2), -1);
}

struct BiasCase {
  const char *name;
  // Read by the kernel as 16-bit halves.
  std::vector<int16_t> biases;
  int32_t factor;
  // The expected 32-bit results, one word per bias.
  std::vector<int32_t> want;
};

class IpBiasScaleTest : public ::testing::TestWithParam<BiasCase> {};

TEST_P(IpBiasScaleTest, ScalesRoundsAndWidensInPlace) {
  const BiasCase &c = GetParam();
  const size_t n = c.biases.size();
  // The output words are padded to a multiple of 8, for example 9 biases give 16.
  const size_t padded = 8 * ((n + 7) / 8);
  GuardedArea block(4 * padded);
  std::memset(block.data(), 0, block.size());
  // The biases go at byte 2n, inside the second half of the n output words, so the in-place
  // widening reads from behind its writes.
  for (size_t k = 0; k < n; k++) block.setHalf(2 * n + 2 * k, c.biases[k]);
  zema_ip_bias_scale(zema::VPTR(block.data() + 2 * n), zema::VPTR(block.data()), static_cast<uint16_t>(n), c.factor);
  for (size_t k = 0; k < n; k++) {
    EXPECT_EQ(block.word(4 * k), c.want[k]) << c.name << ": bias " << k;
  }
}

// Every row matches floor((bias * f + 128) / 256), where f is the factor's low 17 bits read as
// signed. For example, -128 gives floor(0 / 256) = 0 and -129 gives floor(-1 / 256) = -1. 65536
// has only bit 16 set, so it acts as -65536, and 131072 has no low bits, so it acts as 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, IpBiasScaleTest,
    ::testing::Values(BiasCase{"ties round up", {128, -128, -129, 383, 384}, 1, {1, 0, -1, 1, 2}},
                      BiasCase{"factor 256 keeps the bias", {3, -7, 32767, -32768}, 256, {3, -7, 32767, -32768}},
                      BiasCase{"17-bit factor", {1000, -1000, 2, 5, 6, 7, 8, 9, 10}, 65535,
                               {255996, -255996, 512, 1280, 1536, 1792, 2048, 2304, 2560}},
                      BiasCase{"65536 acts as -65536", {256}, 65536, {-65536}},
                      BiasCase{"131072 acts as 0", {256}, 131072, {0}}));

// ---- Dot products ----

struct DotCase {
  const char *name;
  bool wide;       // 16-bit coefficients (scale-factor family)
  // Selects whether input bytes are read as int8 or uint8.
  bool signedIn;
  // Selects the output clamp range, [0, 255] or [-128, 127].
  bool unsignedOut;
  // The number of input lines; each line yields one output line and one partial-sum plane.
  uint16_t planes;
  uint16_t inputs;
  uint16_t outputs;
  // The right shift applied with round-half-up; in the byte-coefficient family, 0 passes the sum
  // through unchanged.
  uint16_t roundBits;
  uint16_t multiplier;  // wide family only
  // The inclusive ranges that random coefficients and biases are drawn from.
  int coefLo;
  int coefHi;
  int biasLo;
  int biasHi;
};

// Lets failure messages name the exact kernel variant and shape.
std::ostream &operator<<(std::ostream &os, const DotCase &c) {
  return os << c.name << " (" << (c.wide ? "dot16" : "dot8") << (c.signedIn ? "_s8" : "_u8")
            << (c.unsignedOut ? "_u8" : "_s8") << ", planes " << c.planes << ", inputs " << c.inputs << ", outputs "
            << c.outputs << ", round " << c.roundBits << ", multiplier " << c.multiplier << ")";
}

// The layer's local layout of one block.
struct DotLayout {
  // These are byte pitches between input lines, output lines, partial-sum rows and planes, plus
  // the count of 16-output groups. For 17 inputs and 9 outputs they are 34, 21, 68 and 1088, with
  // one group. The odd extras make any kernel that assumes aligned pitches fail.
  uint32_t inPitch, outPitch, groups16, rowPitch, planePitch;
  explicit DotLayout(const DotCase &c)
      : inPitch(16u * ((c.inputs + 15u) / 16u) + (c.inputs % 3u)),  // padded, and not always a multiple of 16
        outPitch(8u * ((c.outputs + 7u) / 8u) + 5u),
        groups16((c.outputs + 15u) / 16u),
        rowPitch(64u * groups16 + 4u),
        planePitch(16u * rowPitch) {}
};

void runDot(const DotCase &c, const DotLayout &lay, GuardedArea &in, GuardedArea &out, GuardedArea &bias,
            GuardedArea &coef, GuardedArea &acc, GuardedArea &table, GuardedArea &stats) {
  // The clamp bounds are passed as the uint32 bit patterns of these ints, so -128 becomes
  // 0xFFFFFF80.
  const int32_t lo = c.unsignedOut ? 0 : -128;
  const int32_t hi = c.unsignedOut ? 255 : 127;
  zema::VPTR inP(in.data()), outP(out.data()), biasP(bias.data()), coefP(coef.data()), accP(acc.data());
  // The byte-coefficient kernels take no statistics or loP/hiP arguments; the wide family takes
  // both, pointed at the matrix base and base + 2.
  zema::VPTR loP(acc.data()), hiP(acc.data() + 2), tableP(table.data()), statsP(stats.data());
  const uint32_t lo32 = static_cast<uint32_t>(lo), hi32 = static_cast<uint32_t>(hi);
  if (!c.wide) {
    // Signed input and unsigned output together select one of four members in each family.
    auto fn = c.signedIn ? (c.unsignedOut ? zema_ip_dot8_s8_u8 : zema_ip_dot8_s8_s8)
                         : (c.unsignedOut ? zema_ip_dot8_u8_u8 : zema_ip_dot8_u8_s8);
    fn(inP, outP, biasP, coefP, accP, tableP, lay.rowPitch, lay.planePitch, lay.inPitch, lay.outPitch, c.planes,
       c.inputs, c.outputs, c.roundBits, lo32, hi32);
  } else {
    auto fn = c.signedIn ? (c.unsignedOut ? zema_ip_dot16_s8_u8 : zema_ip_dot16_s8_s8)
                         : (c.unsignedOut ? zema_ip_dot16_u8_u8 : zema_ip_dot16_u8_s8);
    fn(inP, outP, biasP, coefP, accP, loP, hiP, tableP, statsP, lay.rowPitch, lay.planePitch, lay.inPitch,
       lay.outPitch, c.planes, c.inputs, c.outputs, c.roundBits, lo32, hi32, c.multiplier);
  }
}

class IpDotTest : public ::testing::TestWithParam<DotCase> {};

TEST_P(IpDotTest, MatchesPlainDotProducts) {
  const DotCase &c = GetParam();
  const DotLayout lay(c);
  const uint32_t coefSize = c.wide ? 2 : 1;
  // Outputs rounded up to lanes of 8, for example 9 gives 2. Biases and reference checks cover all
  // 8 * groups8 lanes.
  const uint32_t groups8 = (c.outputs + 7u) / 8u;
  std::mt19937 rng(c.planes * 131u + c.inputs * 7u + c.outputs);
  // Inclusive pick via modulo, with the seed above taken from the case shape.
  auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)); };

  // Zero planes still allocate one line, so the area is never empty.
  GuardedArea in(lay.inPitch * (c.planes > 0 ? c.planes : 1));
  std::memset(in.data(), 0, in.size());
  for (uint32_t p = 0; p < c.planes; p++) {
    for (uint32_t i = 0; i < c.inputs; i++) {
      in.data()[p * lay.inPitch + i] = static_cast<uint8_t>(c.signedIn ? pick(-128, 127) : pick(0, 255));
    }
  }
  // Coefficients are stored output-major as coefs[o * inputs + i], followed by 16 zero elements of
  // slack.
  GuardedArea coef(coefSize * (c.outputs * c.inputs + 16u));
  std::memset(coef.data(), 0, coef.size());
  std::vector<int32_t> coefs(static_cast<size_t>(c.outputs) * c.inputs);
  for (size_t k = 0; k < coefs.size(); k++) {
    coefs[k] = pick(c.coefLo, c.coefHi);
    if (c.wide) {
      coef.setHalf(2 * k, static_cast<int16_t>(coefs[k]));
    } else {
      coef.data()[k] = static_cast<uint8_t>(coefs[k]);
    }
  }
  // One bias word for every lane of every 8-group, including lanes past outputs; the reference
  // ignores those.
  GuardedArea bias(32u * groups8);
  std::vector<int32_t> biases(8u * groups8);
  for (size_t o = 0; o < biases.size(); o++) {
    biases[o] = pick(c.biasLo, c.biasHi);
    bias.setWord(4 * o, biases[o]);
  }
  GuardedArea table(16);
  // The lane-offset table: half k holds k * rowPitch, the byte offset of partial-sum row k, for
  // example 0, 68, ..., 476.
  for (uint32_t k = 0; k < 8; k++) table.setHalf(2 * k, static_cast<int16_t>(k * lay.rowPitch));
  GuardedArea acc(lay.planePitch * (c.planes > 0 ? c.planes : 1));
  // Nonzero fill, so a kernel that accumulates without first initialising the matrix gives wrong
  // sums.
  std::memset(acc.data(), 0x5A, acc.size());
  GuardedArea out(lay.outPitch * (c.planes > 0 ? c.planes : 1));
  // Sentinel fill marks output columns the kernel must not write.
  std::memset(out.data(), kSentinel, out.size());
  GuardedArea stats(64);
  // Bytes 0..31 hold 8 lane minima seeded with INT32_MAX and bytes 32..63 hold 8 maxima seeded
  // with INT32_MIN, so the kernel's first observation replaces each seed.
  for (int k = 0; k < 8; k++) {
    stats.setWord(4 * k, INT32_MAX);
    stats.setWord(32 + 4 * k, INT32_MIN);
  }

  runDot(c, lay, in, out, bias, coef, acc, table, stats);

  const int64_t lo = c.unsignedOut ? 0 : -128;
  const int64_t hi = c.unsignedOut ? 255 : 127;
  std::vector<int64_t> laneMin(8, INT32_MAX), laneMax(8, INT32_MIN);
  for (uint32_t p = 0; p < c.planes; p++) {
    for (uint32_t o = 0; o < 8u * groups8; o++) {
      int64_t sum = 0;
      // Padded lanes past outputs keep sum 0.
      if (o < c.outputs) {
        sum = biases[o];
        for (uint32_t i = 0; i < c.inputs; i++) {
          const uint8_t b = in.data()[p * lay.inPitch + i];
          const int64_t x = c.signedIn ? static_cast<int8_t>(b) : b;
          sum += x * coefs[static_cast<size_t>(o) * c.inputs + i];
        }
      }
      int64_t value;
      if (!c.wide) {
        // floorDiv rounds toward minus infinity, for example floorDiv(-7, 4) = -((7 + 3) / 4) =
        // -2. Adding 2^(r-1) first gives round half up: sum -5 with r 1 gives floorDiv(-4, 2) =
        // -2.
        value = c.roundBits == 0 ? sum : floorDiv(sum + (int64_t{1} << (c.roundBits - 1)), int64_t{1} << c.roundBits);
      } else {
        // The wide family saturates the biased sum to int32 before scaling. With |sum| < 2^31 and
        // multiplier < 2^16, the product fits in 64 bits.
        sum = clampTo(sum, INT32_MIN, INT32_MAX);
        value = floorDiv(sum * c.multiplier + (int64_t{1} << (c.roundBits - 1)), int64_t{1} << c.roundBits);
        // The statistics follow lane o % 8 over every padded lane as well, so zero sums from
        // padding can set a lane's minimum or maximum.
        laneMin[o % 8] = std::min(laneMin[o % 8], sum);
        laneMax[o % 8] = std::max(laneMax[o % 8], sum);
      }
      const uint8_t want = static_cast<uint8_t>(clampTo(value, lo, hi));
      const uint8_t got = out.data()[p * lay.outPitch + o];
      // Byte-coefficient outputs are checked only for real outputs. Wide outputs are also checked
      // in padded lanes, where sum 0 rounds to 0.
      if (o < c.outputs || c.wide) {
        ASSERT_EQ(got, want) << c << ": plane " << p << ", output " << o << ", sum " << sum;
      }
      if (c.wide && o < c.outputs) {
        // The wide kernel must leave each saturated biased sum as a word in the first row of its
        // plane.
        ASSERT_EQ(acc.word(p * lay.planePitch + 4 * o), sum) << c << ": biased sum of plane " << p << ", output " << o;
      }
    }
    // Columns from 8 * groups8 up to the output pitch must still hold the sentinel.
    for (uint32_t x = 8u * groups8; x < lay.outPitch; x++) {
      ASSERT_EQ(out.data()[p * lay.outPitch + x], kSentinel) << c << ": plane " << p << ", column " << x << " written";
    }
  }
  for (size_t g = 0; g < zarn_test::kGuardBytes; g++) {
    ASSERT_EQ(out.raw()[g], kSentinel) << c << ": guard before the output";
    ASSERT_EQ(out.raw()[out.raw().size() - 1 - g], kSentinel) << c << ": guard after the output";
    ASSERT_EQ(acc.raw()[acc.raw().size() - 1 - g], kSentinel) << c << ": guard after the matrix";
  }
  // Only the wide family updates statistics.
  if (c.wide) {
    for (int k = 0; k < 8; k++) {
      ASSERT_EQ(stats.word(4 * k), laneMin[k]) << c << ": lane minimum " << k;
      ASSERT_EQ(stats.word(32 + 4 * k), laneMax[k]) << c << ": lane maximum " << k;
    }
  }
}

// The rows cover input and output tails, all four members, round 0, zero planes, zero inputs and
// 4096 inputs. With coefficients fixed at -128, 4096 unsigned inputs give at most 4096 * 255 *
// -128 = -133,693,440.
INSTANTIATE_TEST_SUITE_P(
    Dot8, IpDotTest,
    ::testing::Values(DotCase{"one plane, 16 inputs", false, false, false, 1, 16, 8, 4, 0, -128, 127, -300, 300},
                      DotCase{"17 inputs, 9 outputs", false, true, false, 2, 17, 9, 6, 0, -128, 127, -300, 300},
                      DotCase{"15 inputs, unsigned out", false, false, true, 3, 15, 7, 5, 0, -128, 127, -300, 300},
                      DotCase{"signed in, unsigned out", false, true, true, 2, 33, 17, 3, 0, -128, 127, -300, 300},
                      DotCase{"round 0", false, true, false, 1, 8, 1, 0, 0, -2, 2, -20, 20},
                      DotCase{"4096 inputs, extreme coefficients", false, false, false, 1, 4096, 3, 16, 0, -128, -128,
                              0, 0},
                      DotCase{"no planes", false, false, false, 0, 16, 8, 2, 0, -128, 127, 0, 0},
                      DotCase{"no inputs", false, false, false, 2, 0, 8, 1, 0, -128, 127, -300, 300},
                      DotCase{"many planes, one output", false, true, true, 9, 20, 1, 7, 0, -128, 127, -300, 300},
                      DotCase{"4096 signed inputs, extreme coefficients", false, true, false, 2, 4096, 5, 16, 0, -128,
                              -128, -300, 300}));

// Here 4096 * 255 * 32767 = 34,224,476,160 exceeds 2^31, so that row's sums saturate to INT32_MAX;
// 512 inputs with a bias of up to 100000 stay in range.
INSTANTIATE_TEST_SUITE_P(
    Dot16, IpDotTest,
    ::testing::Values(DotCase{"one plane, 16 inputs", true, false, false, 1, 16, 8, 16, 300, -500, 500, -3000, 3000},
                      DotCase{"20 inputs, 10 outputs", true, true, false, 2, 20, 10, 16, 65535, -32768, 32767, -9000,
                              9000},
                      DotCase{"unsigned out, 16 outputs", true, false, true, 3, 33, 16, 24, 40000, -32768, 32767,
                              -70000, 70000},
                      DotCase{"signed in, unsigned out", true, true, true, 2, 47, 15, 16, 1234, -255, 255, -100, 100},
                      DotCase{"sums past the int32 range saturate", true, false, false, 2, 4096, 2, 24, 65535, 32767,
                              32767, 0, 0},
                      DotCase{"large sums, shift 16", true, false, true, 1, 512, 3, 16, 65535, -32768, 32767, -100000,
                              100000},
                      DotCase{"multiplier 0", true, true, false, 1, 16, 5, 16, 0, -100, 100, -10, 10},
                      DotCase{"no planes", true, false, false, 0, 16, 8, 16, 1, -10, 10, 0, 0},
                      DotCase{"one output", true, false, false, 4, 300, 1, 16, 5000, -32768, 32767, -5, 5},
                      // Lane sums of 255 steps (the most that fit 32 bits) and of 256, at the largest products.
                      DotCase{"4080 inputs, extreme coefficients", true, false, false, 1, 4080, 2, 24, 65535, -32768,
                              -32768, 0, 0},
                      DotCase{"4081 inputs, extreme coefficients", true, false, true, 1, 4081, 2, 31, 65535, -32768,
                              -32768, 0, 0},
                      DotCase{"4096 signed inputs, extreme coefficients", true, true, false, 2, 4096, 3, 24, 65535,
                              -32768, -32768, -5, 5}));

TEST(IpDot16, RoundsHalfUpAndKeepsStatisticsAcrossCalls) {
  // One plane, 16 inputs of value 0 except input 0 = 1, coefficient of output 0 = s: the biased sum is s.
  auto run = [](int32_t s, uint16_t multiplier, GuardedArea &stats) {
    GuardedArea in(16), out(8), bias(32), coef(2 * 32), acc(16 * 68), table(16);
    std::memset(in.data(), 0, 16);
    in.data()[0] = 1;
    std::memset(coef.data(), 0, coef.size());
    std::memset(bias.data(), 0, 32);
    // Every coefficient is zero, so the biased sum is the bias s alone.
    bias.setWord(0, s);
    for (int k = 0; k < 8; k++) table.setHalf(2 * k, static_cast<int16_t>(k * 68));
    zema_ip_dot16_u8_s8(zema::VPTR(in.data()), zema::VPTR(out.data()), zema::VPTR(bias.data()),
                        zema::VPTR(coef.data()), zema::VPTR(acc.data()), zema::VPTR(acc.data()),
                        zema::VPTR(acc.data() + 2), zema::VPTR(table.data()), zema::VPTR(stats.data()), 68, 16 * 68, 16,
                        8, 1, 16, 1, 16, static_cast<uint32_t>(-128), 127, multiplier);
    return static_cast<int8_t>(out.data()[0]);
  };
  GuardedArea stats(64);
  for (int k = 0; k < 8; k++) {
    stats.setWord(4 * k, INT32_MAX);
    stats.setWord(32 + 4 * k, INT32_MIN);
  }
  // With shift 16: (1 * 32768 + 32768) >> 16 = 1, (-32768 + 32768) >> 16 = 0, (0 + 32768) >> 16 =
  // 0, and floor(32761 / 65536) = 0.
  EXPECT_EQ(run(1, 32768, stats), 1);
  EXPECT_EQ(run(-1, 32768, stats), 0);
  EXPECT_EQ(run(5, 0, stats), 0);
  EXPECT_EQ(run(-7, 1, stats), 0);
  // The same statistics area is shared by all four calls, so lane 0 keeps the smallest sum, -7,
  // and the largest, 5.
  EXPECT_EQ(stats.word(0), -7);
  EXPECT_EQ(stats.word(32), 5);
  EXPECT_EQ(stats.word(4), 0);  // lanes past the single output see the zero-filled columns
}

// Every shift the output scales can give (and those below), every member, sums at the largest magnitude the
// set-up accepts (products and bias term each below 2^30) with both signs: each byte is the exact
// clamp(floor((s x m + 2^(n - 1)) / 2^n)), whatever the size of s x m. The sums are bias + 255 or -128 times
// the coefficient of input 0 (the other inputs are 0).
struct ShiftRow {
  uint16_t roundBits;
};

std::ostream &operator<<(std::ostream &os, const ShiftRow &r) { return os << "shift " << r.roundBits; }

class IpDot16ShiftTest : public ::testing::TestWithParam<ShiftRow> {};

TEST_P(IpDot16ShiftTest, ExactForSumsAtTheBound) {
  const uint16_t n = GetParam().roundBits;
  // Product part (input 0 x coefficient) and bias of each of the 8 outputs.
  const int32_t kCoef[8] = {32767, -32768, 32767, -32768, 1, -1, 0, 100};
  // For example, 2^30 - 1 + 255 * 32767 = 1,082,097,408 stays below 2^31.
  const int32_t kBias[8] = {(1 << 30) - 1, -((1 << 30) - 1), -((1 << 30) - 1), (1 << 30) - 1,
                            20480000,      -20480000,       1 << 14,          -(1 << 14) - 1};
  const uint16_t kMultipliers[] = {1, 2, 128, 32768, 65535};
  // Bit 1 of member selects signed input and bit 0 unsigned output: 0 is u8_s8, 1 is u8_u8, 2 is
  // s8_s8 and 3 is s8_u8.
  for (int member = 0; member < 4; member++) {
    const bool signedIn = member >= 2;
    const bool unsignedOut = (member & 1) != 0;
    const int32_t lo = unsignedOut ? 0 : -128;
    const int32_t hi = unsignedOut ? 255 : 127;
    for (const uint16_t m : kMultipliers) {
      // The coefficients take 8 outputs of 16 halves each plus slack, and one plane of 16 rows of
      // 68 bytes holds the matrix.
      GuardedArea in(16), out(8), bias(32), coef(2 * (8 * 16 + 16)), acc(16 * 68), table(16), stats(64);
      std::memset(in.data(), 0, 16);
      // 0x80 read as int8 is -128 and 0xFF read as uint8 is 255, matching x.
      in.data()[0] = signedIn ? 0x80 : 0xFF;
      const int64_t x = signedIn ? -128 : 255;
      std::memset(coef.data(), 0, coef.size());
      for (int o = 0; o < 8; o++) {
        // Output o's coefficient for input 0 sits at half 16 * o; all its other coefficients stay
        // zero.
        coef.setHalf(2 * (16 * o), static_cast<int16_t>(kCoef[o]));
        bias.setWord(4 * o, kBias[o]);
      }
      for (int k = 0; k < 8; k++) {
        table.setHalf(2 * k, static_cast<int16_t>(k * 68));
        stats.setWord(4 * k, INT32_MAX);
        stats.setWord(32 + 4 * k, INT32_MIN);
      }
      zema::VPTR inP(in.data()), outP(out.data()), biasP(bias.data()), coefP(coef.data()), accP(acc.data());
      zema::VPTR loP(acc.data()), hiP(acc.data() + 2), tableP(table.data()), statsP(stats.data());
      auto fn = signedIn ? (unsignedOut ? zema_ip_dot16_s8_u8 : zema_ip_dot16_s8_s8)
                         : (unsignedOut ? zema_ip_dot16_u8_u8 : zema_ip_dot16_u8_s8);
      // The arguments are row pitch 68, plane pitch 1088, input pitch 16, output pitch 8, one
      // plane, 16 inputs, 8 outputs and shift n.
      fn(inP, outP, biasP, coefP, accP, loP, hiP, tableP, statsP, 68, 16 * 68, 16, 8, 1, 16, 8, n,
         static_cast<uint32_t>(lo), static_cast<uint32_t>(hi), m);
      for (int o = 0; o < 8; o++) {
        // 128-bit arithmetic keeps the product, the rounding term and divisors up to 2^33 exact.
        const __int128 s = int64_t{kBias[o]} + x * kCoef[o];
        // Shift 0 adds no rounding term and divides by 1.
        const __int128 half = n > 0 ? (static_cast<__int128>(1) << (n - 1)) : 0;
        const __int128 num = s * m + half;
        const __int128 d = static_cast<__int128>(1) << n;
        __int128 q = num / d;
        // Integer division truncates toward zero, so negative numerators step down one: num -3
        // with d 2 gives q -1, and -2 > -3, so q becomes -2.
        if (q * d > num) q -= 1;  // floor
        const int64_t want = q > hi ? hi : (q < lo ? lo : static_cast<int64_t>(q));
        const int64_t got = unsignedOut ? out.data()[o] : static_cast<int8_t>(out.data()[o]);
        ASSERT_EQ(got, want) << "member " << member << ", shift " << n << ", multiplier " << m << ", output " << o
                             << ", sum " << static_cast<int64_t>(s);
      }
      for (size_t g = 0; g < zarn_test::kGuardBytes; g++) {
        ASSERT_EQ(out.raw()[g], kSentinel) << "guard before the output";
        ASSERT_EQ(out.raw()[out.raw().size() - 1 - g], kSentinel) << "guard after the output";
      }
    }
  }
}

std::vector<ShiftRow> allShifts() {
  std::vector<ShiftRow> rows;
  // Shifts 0 through 33 inclusive, 34 rows in all.
  for (uint16_t n = 0; n <= 33; n++) rows.push_back(ShiftRow{n});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Shifts, IpDot16ShiftTest, ::testing::ValuesIn(allShifts()));

TEST(IpDot8, PartialSumsFollowThePositionRows) {
  // 16 ones against coefficients 1..16: row k holds 2k + 1, row 8 + k holds 2k + 2.
  GuardedArea in(16), out(8), bias(32), coef(32), acc(16 * 68), table(16);
  std::memset(in.data(), 1, 16);
  for (int i = 0; i < 16; i++) coef.data()[i] = static_cast<uint8_t>(i + 1);
  std::memset(bias.data(), 0, 32);
  for (int k = 0; k < 8; k++) table.setHalf(2 * k, static_cast<int16_t>(k * 68));
  // The arguments are one plane, 16 inputs, one output and shift 1, with output clamp [-128, 127].
  zema_ip_dot8_u8_s8(zema::VPTR(in.data()), zema::VPTR(out.data()), zema::VPTR(bias.data()), zema::VPTR(coef.data()),
                     zema::VPTR(acc.data()), zema::VPTR(table.data()), 68, 16 * 68, 16, 8, 1, 16, 1, 1,
                     static_cast<uint32_t>(-128), 127);
  for (int k = 0; k < 8; k++) {
    // Input 2k lands in row k and input 2k + 1 in row 8 + k; each row's first word is checked.
    EXPECT_EQ(acc.word(k * 68), 2 * k + 1) << "row " << k;
    EXPECT_EQ(acc.word((8 + k) * 68), 2 * k + 2) << "row " << 8 + k;
  }
  // The rows add up to 1 + ... + 16 = 136, and floor((136 + 1) / 2) = 68.
  EXPECT_EQ(static_cast<int8_t>(out.data()[0]), 68);  // 136 rounded by one bit
}

}  // namespace
