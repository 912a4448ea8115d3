// Deconvolution kernels against plain computations written here: the phase correlations (32-bit sums and
// rounded bytes, with and without a bias), the interleaving of four byte phases, and the requantisation with
// statistics that accumulate across calls. Every output buffer is surrounded by 0xA5 sentinel bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "zema_avx2.h"
#include "zema_deconv_kernels.h"

namespace {

// Every Guarded byte starts as this value, so a test can tell a byte the kernel wrote from a guard
// byte or an interior byte it had to skip.
constexpr uint8_t kSentinel = 0xA5;
// Bytes of guard on each side of a Guarded buffer, so a store that runs up to this many bytes past
// either end lands in a guard.
constexpr size_t kGuard = 64;

// A buffer with guard bytes on both sides; data() points past the front guard.
struct Guarded {
  std::vector<uint8_t> bytes;
  // The interior is filled with the sentinel as well, not zeroed, so expected tables can use
  // kSentinel for bytes that must stay untouched.
  explicit Guarded(size_t n) : bytes(n + 2 * kGuard, kSentinel) {}
  uint8_t *data() { return bytes.data() + kGuard; }
  // The first damaged guard byte, or -1.
  long damagedGuard() const {
    // Each pass checks front byte i and back byte i together. A front hit is reported as a
    // negative offset from data() (i - 64). A back hit is reported as n + i, for example 256 for
    // the first back byte of a 256-byte buffer.
    for (size_t i = 0; i < kGuard; i++) {
      if (bytes[i] != kSentinel) return static_cast<long>(i) - static_cast<long>(kGuard);
      if (bytes[bytes.size() - kGuard + i] != kSentinel) return static_cast<long>(bytes.size() - 2 * kGuard + i);
    }
    return -1;
  }
};

// Advances the caller's seed in place, so successive calls on one seed continue a single sequence.
// Returns the top 24 bits of the new state.
uint32_t lcg(uint32_t &s) {
  s = s * 1664525u + 1013904223u;
  return s >> 8;
}

std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto &b : v) b = static_cast<uint8_t>(lcg(seed));
  return v;
}

std::vector<int16_t> randomCoefs(size_t n, uint32_t seed, int spread) {
  std::vector<int16_t> v(n);
  // Draws from 0..2 spread and subtracts spread, giving values in [-spread, spread]. Spread 32767
  // gives 65535 values, all within int16.
  for (auto &c : v) c = static_cast<int16_t>(static_cast<int>(lcg(seed) % (2 * spread + 1)) - spread);
  return v;
}

// Plain phase sum at (y, x): sum over r < H, t < W of in[(y + r) pitch + x + t] x coef[r W + t].
int64_t plainPhase(const std::vector<uint8_t> &in, bool isSigned, int pitch, const std::vector<int16_t> &coef,
                   int W, int H, int y, int x) {
  // The sum is kept in 64 bits, so the expected value stays exact even where a 32-bit sum would
  // wrap.
  int64_t s = 0;
  for (int r = 0; r < H; r++) {
    for (int t = 0; t < W; t++) {
      const uint8_t b = in[(y + r) * pitch + x + t];
      // For signed inputs the byte is read as int8, so 0xFF counts as -1, not 255.
      s += (isSigned ? static_cast<int8_t>(b) : b) * static_cast<int64_t>(coef[r * W + t]);
    }
  }
  return s;
}

struct PhaseRow {
  const char *name;
  int W, H;
  int isSigned;
  int pitch;
  int spread;
};

std::ostream &operator<<(std::ostream &os, const PhaseRow &r) {
  return os << r.name << " (" << r.W << "x" << r.H << " taps, " << (r.isSigned ? "signed" : "unsigned")
            << ", pitch " << r.pitch << ")";
}

// Each pitch is at least W + 15, so the 16 output columns and their taps stay inside one input
// line (257 + 15 = 272 ≤ 280). In rows with W or H of 0, every expected sum is 0, because
// plainPhase adds nothing.
const PhaseRow kPhaseRows[] = {
    {"one tap", 1, 1, 0, 17, 300},          {"one tap signed", 1, 1, 1, 17, 300},
    {"two by two", 2, 2, 0, 19, 32767},     {"two by two signed", 2, 2, 1, 19, 32767},
    {"three by two", 3, 2, 1, 21, 128},     {"six by six", 6, 6, 0, 23, 32767},
    {"five by six signed", 5, 6, 1, 23, 20000}, {"no columns", 0, 3, 0, 17, 100},
    {"no rows", 2, 0, 1, 17, 100},
    // Around the most taps whose sums provably fit 32 bits at the largest products (256), and past them.
    {"sixteen by sixteen", 16, 16, 0, 40, 32767}, {"sixteen by sixteen signed", 16, 16, 1, 40, 32767},
    {"257 by 1", 257, 1, 0, 280, 32767},       {"seventeen by sixteen signed", 17, 16, 1, 40, 32767},
};

class PhaseMac : public ::testing::TestWithParam<PhaseRow> {};

TEST_P(PhaseMac, StoresTheCorrelationOfTheBlockWithThePhaseCoefficients) {
  const PhaseRow &r = GetParam();
  // Output line y reads input lines y..y+H-1, so 16 lines need 15 + H lines. max(H, 1) keeps at
  // least 17 lines when H is 0.
  const int rows = 16 + std::max(r.H, 1);
  // Leaves 32 spare bytes after the last line. The seed mixes W and H, so each row draws different
  // inputs.
  const std::vector<uint8_t> in = randomBytes(static_cast<size_t>(r.pitch) * rows + 32, 11u + r.W * 7 + r.H);
  // At least one coefficient is allocated, so the pointer refers to storage even for zero-tap
  // rows.
  const std::vector<int16_t> coef = randomCoefs(static_cast<size_t>(std::max(r.W * r.H, 1)), 5u + r.W, r.spread);
  // Holds 16 lines of 16 int32 sums each, 64 bytes apart, matching the accumulator pitch of 64
  // passed below.
  Guarded acc(16 * 64);
  zema::VPTR inPtr(const_cast<uint8_t *>(in.data())), coefPtr(const_cast<int16_t *>(coef.data())), accPtr(acc.data());
  if (r.isSigned) {
    zema_deconv_phase_mac_s8(inPtr, coefPtr, accPtr, 16, 16, r.W, r.H, r.pitch, 64, 0, 0, 0);
  } else {
    zema_deconv_phase_mac_u8(inPtr, coefPtr, accPtr, 16, 16, r.W, r.H, r.pitch, 64, 0, 0, 0);
  }
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < 16; x++) {
      int32_t got;
      // memcpy reads the 32-bit word out of the byte buffer without any alignment or aliasing
      // concern.
      std::memcpy(&got, acc.data() + y * 64 + 4 * x, 4);
      const int64_t want = plainPhase(in, r.isSigned, r.pitch, coef, r.W, r.H, y, x);
      // The int32 result is widened for the comparison, so a wrapped 32-bit sum fails whenever the
      // exact sum lies outside int32.
      ASSERT_EQ(got, want) << r << ": line " << y << ", column " << x;
    }
  }
  // Any store past the 16 x 64-byte area damages a guard.
  EXPECT_EQ(acc.damagedGuard(), -1) << r;
}

INSTANTIATE_TEST_SUITE_P(Rows, PhaseMac, ::testing::ValuesIn(kPhaseRows));

// Lines of 1 to 17 steps of 8 sums (odd widths, a last part of a 16-sum step), with and without the 256-bit
// forms; the words past each line's last step keep their values.
struct PhaseLineRow {
  const char *name;
  int width;
  int W, H;
  int isSigned;
};

std::ostream &operator<<(std::ostream &os, const PhaseLineRow &r) {
  return os << r.name << " (width " << r.width << ", " << r.W << "x" << r.H << " taps, "
            << (r.isSigned ? "signed" : "unsigned") << ")";
}

const PhaseLineRow kPhaseLineRows[] = {
    {"1 step, width 5", 5, 2, 2, 0},     {"7 steps, width 53", 53, 2, 2, 1}, {"8 steps", 64, 2, 2, 0},
    {"9 steps, width 71", 71, 2, 2, 1},  {"15 steps", 120, 2, 2, 0},        {"16 steps, width 127", 127, 2, 2, 1},
    {"17 steps, width 135", 135, 2, 2, 0}, {"9 steps, one tap", 72, 1, 1, 1},
};

class PhaseMacLine : public ::testing::TestWithParam<PhaseLineRow> {};

TEST_P(PhaseMacLine, StoresEverySumOfEveryLine) {
  const PhaseLineRow &r = GetParam();
  // Width is rounded up to whole steps of 8 sums. For example, width 53 gives 7 steps, or 56 sums.
  const int steps = (r.width + 7) / 8, height = 3;
  // The input pitch leaves room for 8 x steps columns plus the W - 1 extra bytes the taps read.
  // accPitch adds one spare step of 8 words after the last step, and that step must keep the
  // sentinel.
  const int pitch = 8 * steps + 5, accPitch = 32 * steps + 32;
  const std::vector<uint8_t> in = randomBytes(static_cast<size_t>(pitch) * (height + r.H), 3u + r.width);
  const std::vector<int16_t> coef = randomCoefs(static_cast<size_t>(r.W * r.H), 9u + r.width, 32767);
  // The same input runs once with the 256-bit forms allowed and once with them disallowed. After
  // the loop the setting is put back to allowed.
  for (const bool wide : {true, false}) {
    zema::set_avx2_allowed(wide);
    // Each pass gets a fresh buffer, so the second pass cannot succeed on words left by the first.
    Guarded acc(static_cast<size_t>(accPitch) * height);
    zema::VPTR inPtr(const_cast<uint8_t *>(in.data())), coefPtr(const_cast<int16_t *>(coef.data())),
        accPtr(acc.data());
    if (r.isSigned) {
      zema_deconv_phase_mac_s8(inPtr, coefPtr, accPtr, r.width, height, r.W, r.H, pitch, accPitch, 0, 0, 0);
    } else {
      zema_deconv_phase_mac_u8(inPtr, coefPtr, accPtr, r.width, height, r.W, r.H, pitch, accPitch, 0, 0, 0);
    }
    for (int y = 0; y < height; y++) {
      // Checks every word up to accPitch, the spare step included.
      for (int x = 0; x < accPitch / 4; x++) {
        int32_t got;
        std::memcpy(&got, acc.data() + y * accPitch + 4 * x, 4);
        // Sums are expected for whole steps even past width, for example columns 53 to 55 when
        // width is 53. Every later word must still read as four sentinel bytes.
        const int64_t want = x < 8 * steps ? plainPhase(in, r.isSigned, pitch, coef, r.W, r.H, y, x)
                                           : static_cast<int32_t>(0xA5A5A5A5u);
        ASSERT_EQ(got, want) << r << (wide ? ", 256-bit forms" : ", no 256-bit forms") << ": line " << y
                             << ", column " << x;
      }
    }
    EXPECT_EQ(acc.damagedGuard(), -1) << r;
  }
  zema::set_avx2_allowed(true);
}

INSTANTIATE_TEST_SUITE_P(Rows, PhaseMacLine, ::testing::ValuesIn(kPhaseLineRows));

// The model below stores clamp(round((bias + sum) / 2^shift), lo, hi) as one byte. isSigned
// selects how the input bytes are read, and lo/hi select the output range.
struct DirectRow {
  const char *name;
  int W, H;
  int isSigned;
  int shift;
  int lo, hi;
  int bias;
};

std::ostream &operator<<(std::ostream &os, const DirectRow &r) {
  return os << r.name << " (" << r.W << "x" << r.H << " taps, " << (r.isSigned ? "signed" : "unsigned")
            << ", shift " << r.shift << ", bounds " << r.lo << ".." << r.hi << ", bias " << r.bias << ")";
}

// For "no taps gives the rounded bias", (77 + 2) >> 2 = 19. For "bias near the int32 limit",
// (2147000000 + sum + 128) >> 8 is about 8.39 million, which clamps to 127.
const DirectRow kDirectRows[] = {
    {"one tap copies", 1, 1, 0, 0, 0, 255, 0},
    {"one tap copies signed", 1, 1, 1, 0, -128, 127, 0},
    {"two by two shift 6 signed out", 2, 2, 0, 6, -128, 127, 0},
    {"two by two with bias", 2, 2, 1, 6, -128, 127, 300},
    {"six by six negative bias unsigned out", 6, 6, 0, 9, 0, 255, -900},
    {"three by two shift 1", 3, 2, 1, 1, -128, 127, -5},
    {"no taps gives the rounded bias", 0, 4, 0, 2, -128, 127, 77},
    {"shift 31", 4, 4, 1, 31, -128, 127, 32767},
    {"shift 30", 3, 3, 1, 30, -128, 127, -40000},
    {"bias near the int32 limit", 2, 2, 0, 8, -128, 127, 2147000000},
    {"bias near the int32 floor, unsigned out", 2, 2, 1, 20, 0, 255, -2147000000},
};

class PhaseDirect : public ::testing::TestWithParam<DirectRow> {};

TEST_P(PhaseDirect, StoresTheRoundedSaturatedSumFromTheBias) {
  const DirectRow &r = GetParam();
  const int pitch = 23;
  // Pitch 23 and 24 lines cover 16 columns and 16 lines plus up to 6 taps each way (21 of each).
  const std::vector<uint8_t> in = randomBytes(static_cast<size_t>(pitch) * 24 + 32, 3u + r.W * 5 + r.shift);
  const std::vector<int16_t> coef = randomCoefs(static_cast<size_t>(std::max(r.W * r.H, 1)), 9u + r.H, 40);
  // The plane is 16 x 16 bytes, written with plane pitch 16, so its lines leave no gaps.
  Guarded plane(16 * 16);
  zema::VPTR inPtr(const_cast<uint8_t *>(in.data())), coefPtr(const_cast<int16_t *>(coef.data())),
      planePtr(plane.data());
  if (r.isSigned) {
    // The bounds are passed as uint16_t, so -128 goes in as 0xFF80. The bias goes in as a full
    // int.
    zema_deconv_phase_direct_s8(inPtr, coefPtr, planePtr, 16, 16, r.W, r.H, pitch, 16, r.shift,
                                static_cast<uint16_t>(r.lo), static_cast<uint16_t>(r.hi), r.bias);
  } else {
    zema_deconv_phase_direct_u8(inPtr, coefPtr, planePtr, 16, 16, r.W, r.H, pitch, 16, r.shift,
                                static_cast<uint16_t>(r.lo), static_cast<uint16_t>(r.hi), r.bias);
  }
  for (int y = 0; y < 16; y++) {
    for (int x = 0; x < 16; x++) {
      // The model adds the bias to the exact sum, adds half of 2^shift and shifts right, so halves
      // round upward. For example, -3 with shift 1 gives (-3 + 1) >> 1 = -1.
      int64_t v = r.bias + plainPhase(in, r.isSigned, pitch, coef, r.W, r.H, y, x);
      if (r.shift > 0) v = (v + (int64_t{1} << (r.shift - 1))) >> r.shift;
      v = std::min<int64_t>(r.hi, std::max<int64_t>(r.lo, v));
      // Casting to uint8_t gives the stored byte of a signed result, so -5 becomes 0xFB.
      ASSERT_EQ(plane.data()[y * 16 + x], static_cast<uint8_t>(v)) << r << ": line " << y << ", column " << x;
    }
  }
  EXPECT_EQ(plane.damagedGuard(), -1) << r;
}

INSTANTIATE_TEST_SUITE_P(Rows, PhaseDirect, ::testing::ValuesIn(kDirectRows));

// In place: the plane starts inside the input block, so a step's store changes pixels that later steps read. The
// expected bytes come from a plain walk of the steps in order (16 pixels each, reading as the buffer holds them
// at that moment, then writing).
struct InPlaceRow {
  const char *name;
  int W, H;
  int isSigned;
  int planeStart;  // byte offset of the plane inside the input block
};

std::ostream &operator<<(std::ostream &os, const InPlaceRow &r) {
  return os << r.name << " (" << r.W << "x" << r.H << " taps, plane at byte " << r.planeStart << ")";
}

class PhaseDirectInPlace : public ::testing::TestWithParam<InPlaceRow> {};

TEST_P(PhaseDirectInPlace, StepsReadWhatEarlierStepsWrote) {
  const InPlaceRow &r = GetParam();
  // The input and plane pitches are equal, so plane line y sits on input line y, shifted by
  // planeStart bytes.
  const int pitch = 40, planePitch = 40, shift = 4, lo = -128, hi = 127, bias = 9;
  std::vector<uint8_t> buf = randomBytes(static_cast<size_t>(pitch) * 40 + 64, 21u + r.planeStart);
  const std::vector<int16_t> coef = randomCoefs(static_cast<size_t>(r.W * r.H), 4u + r.W, 60);
  // The model works on its own copy and reads that copy while writing into it, which reproduces
  // the in-place order.
  std::vector<uint8_t> want(buf);
  for (int y = 0; y < 16; y++) {
    // Width 32 gives two steps per line. Steps run left to right and lines top to bottom, and the
    // kernel's results must match this order.
    for (int s = 0; s < 2; s++) {
      // All 16 pixels of a step are computed before any is stored, so within a step every read
      // sees the bytes from before it. With planeStart 3 and one tap, step 0 writes bytes 3 to 18
      // and step 1 reads bytes 16 to 31, so step 1's first three pixels read step 0's results.
      uint8_t step[16];
      for (int k = 0; k < 16; k++) {
        int64_t v = bias + plainPhase(want, r.isSigned, pitch, coef, r.W, r.H, y, 16 * s + k);
        v = (v + (1 << (shift - 1))) >> shift;
        step[k] = static_cast<uint8_t>(std::min<int64_t>(hi, std::max<int64_t>(lo, v)));
      }
      for (int k = 0; k < 16; k++) want[r.planeStart + y * planePitch + 16 * s + k] = step[k];
    }
  }
  zema::VPTR inPtr(buf.data()), coefPtr(const_cast<int16_t *>(coef.data())), planePtr(buf.data() + r.planeStart);
  if (r.isSigned) {
    zema_deconv_phase_direct_s8(inPtr, coefPtr, planePtr, 32, 16, r.W, r.H, pitch, planePitch, shift,
                                static_cast<uint16_t>(lo), hi, bias);
  } else {
    zema_deconv_phase_direct_u8(inPtr, coefPtr, planePtr, 32, 16, r.W, r.H, pitch, planePitch, shift,
                                static_cast<uint16_t>(lo), hi, bias);
  }
  // The whole buffer is compared, so bytes outside the plane, the input included, must also match
  // the walk.
  for (size_t i = 0; i < buf.size(); i++) ASSERT_EQ(buf[i], want[i]) << r << ": byte " << i;
}

const InPlaceRow kInPlaceRows[] = {
    {"two by two over its own input", 2, 2, 0, 0},
    {"two by two, plane a line on", 2, 2, 1, 40},
    {"one tap, plane 3 bytes on", 1, 1, 0, 3},
    {"three by three, plane 17 bytes on", 3, 3, 1, 17},
};

INSTANTIATE_TEST_SUITE_P(Rows, PhaseDirectInPlace, ::testing::ValuesIn(kInPlaceRows));

TEST(PhaseDirect, RoundsHalfUpByTheShift) {
  // One tap of coefficient 1 over inputs 3 and -3 (signed), shift 1: 3 / 2 rounds to 2, -3 / 2 to -1.
  std::vector<uint8_t> in(32 * 17, 0);
  in[0] = 3;
  in[1] = static_cast<uint8_t>(-3);
  const int16_t one = 1;
  Guarded plane(256);
  zema::VPTR inPtr(in.data()), coefPtr(const_cast<int16_t *>(&one)), planePtr(plane.data());
  // Uses input pitch 32, plane pitch 16, shift 1, bounds -128..127 and bias 0. Every other input
  // byte is 0, so every other plane byte is 0 too.
  zema_deconv_phase_direct_s8(inPtr, coefPtr, planePtr, 16, 16, 1, 1, 32, 16, 1, static_cast<uint16_t>(-128), 127, 0);
  EXPECT_EQ(static_cast<int8_t>(plane.data()[0]), 2);
  EXPECT_EQ(static_cast<int8_t>(plane.data()[1]), -1);
  EXPECT_EQ(plane.damagedGuard(), -1);
}

TEST(PhaseMerge, InterleavesTheFourPhasesByteForByte) {
  // Four 16 x 16 planes, each 256 bytes after the last.
  const std::vector<uint8_t> planes = randomBytes(4 * 256, 77u);
  Guarded out(32 * 32);
  std::vector<uint8_t> copy(planes);
  // Plane 0 byte 5 is phase 0 at (0, 5), which lands at output (0, 10).
  copy[5] = 0xFF;  // -1 stays the byte 0xFF
  zema::VPTR p0(copy.data()), p1(copy.data() + 256), p2(copy.data() + 512), p3(copy.data() + 768), o(out.data());
  zema_deconv_phase_merge(p0, p1, p2, p3, o, 16, 16, 16, 32, 256, 1024, 1);
  for (int y = 0; y < 32; y++) {
    for (int x = 0; x < 32; x++) {
      // Even output lines alternate phases 0 and 1, and odd lines alternate phases 2 and 3. For
      // example, output (3, 4) is phase 2 at plane position (1, 2), which is copy[512 + 18].
      const int phase = 2 * (y & 1) + (x & 1);
      ASSERT_EQ(out.data()[y * 32 + x], copy[phase * 256 + (y / 2) * 16 + x / 2]) << "line " << y << ", column " << x;
    }
  }
  EXPECT_EQ(out.data()[10], 0xFF);
  EXPECT_EQ(out.damagedGuard(), -1);
}

struct RequantRow {
  const char *name;
  int isSigned;
  int shift;
  int multiplier;
  int bias;
  int32_t sumLo, sumHi;  // sums drawn from this range (biased, they stay 32-bit values, as the layer's do)
};

std::ostream &operator<<(std::ostream &os, const RequantRow &r) {
  return os << r.name << " (" << (r.isSigned ? "signed" : "unsigned") << ", shift " << r.shift << ", multiplier "
            << r.multiplier << ", bias " << r.bias << ", sums " << r.sumLo << ".." << r.sumHi << ")";
}

// In the last three rows the bias moves one end of the sum range exactly onto an int32 bound. For
// example, 2139483647 + 8000000 = 2147483647 and -2139483648 - 8000000 = -2147483648.
const RequantRow kRequantRows[] = {
    {"multiplier 1 shift 0", 1, 0, 1, 5, -200, 200},
    {"multiplier 1 shift 0 unsigned", 0, 0, 1, -3, -100, 400},
    {"typical signed", 1, 16, 9000, 120, -3000, 3000},
    {"typical unsigned", 0, 16, 20000, -40, -500, 1500},
    {"largest multiplier, sums past the exact window", 1, 16, 65024, 0, -1000000000, 1000000000},
    {"largest unsigned multiplier, large sums", 0, 16, 65280, 7, -300000000, 300000000},
    {"shift 24, large sums", 1, 24, 2000, -100000, -2000000000, 2000000000},
    {"small multiplier, biased sums at the 32-bit bounds", 1, 24, 255, 8000000, -2147483647, 2139483647},
    {"small multiplier unsigned, biased sums at the 32-bit bounds", 0, 16, 255, -8000000, -2139483648, 2147483647},
    {"multiplier 256, biased sums at the 32-bit bounds", 1, 24, 256, 8388607, -2147483647, 2139095040},
};

class DeconvRequant : public ::testing::TestWithParam<RequantRow> {};

TEST_P(DeconvRequant, InterleavesRequantisedPhasesAndFoldsTheirRange) {
  const RequantRow &r = GetParam();
  uint32_t seed = 1234u + static_cast<uint32_t>(r.shift * 3 + r.multiplier);
  std::vector<int32_t> acc(4 * 256);
  // The span is computed in 64 bits, because a range such as -2000000000..2000000000 has more
  // values than int32 can hold.
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(r.sumHi) - r.sumLo) + 1;
  for (auto &a : acc) {
    // Two 24-bit draws are joined into 48 bits before the modulo, so spans wider than 2^24 are
    // still fully covered.
    const uint64_t pick = (static_cast<uint64_t>(lcg(seed)) << 24 | lcg(seed)) % span;
    a = static_cast<int32_t>(r.sumLo + static_cast<int64_t>(pick));
  }
  // Both ends of the range are placed in the data. acc[0] is phase 0 at output (0, 0). acc[300] is
  // phase 1 at plane position (2, 12), which is output (4, 25).
  acc[0] = r.sumLo;
  acc[300] = r.sumHi;
  const int lo = r.isSigned ? -128 : 0, hi = r.isSigned ? 127 : 255;
  // Statistics given by the caller: the first call folds into them, the second into the first's result.
  int32_t stats[16];
  // stats holds 8 lane minima followed by 8 lane maxima. These starting values are folded together
  // with the sums, not overwritten.
  for (int k = 0; k < 8; k++) {
    stats[k] = 50 - k;
    stats[8 + k] = -50 + k;
  }
  int64_t wantMin[8], wantMax[8];
  for (int k = 0; k < 8; k++) {
    wantMin[k] = stats[k];
    wantMax[k] = stats[8 + k];
  }
  // The second call sees the same sums plus the first call's stats, so the folded stats must not
  // change. That is why the expected extremes are updated only on call 0.
  for (int call = 0; call < 2; call++) {
    Guarded out(32 * 32);
    zema::VPTR a0(acc.data()), a1(acc.data() + 256), a2(acc.data() + 512), a3(acc.data() + 768), o(out.data()),
        st(stats);
    if (r.isSigned) {
      // The arguments after the pointers are width 16, height 16, accumulator pitch 64, output
      // pitch 32, block steps of 1024 bytes for each, one block, then shift, bounds, bias and
      // multiplier.
      zema_deconv_requant_s8(a0, a1, a2, a3, o, st, 16, 16, 64, 32, 1024, 1024, 1, r.shift,
                             static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), r.bias,
                             static_cast<uint32_t>(r.multiplier));
    } else {
      zema_deconv_requant_u8(a0, a1, a2, a3, o, st, 16, 16, 64, 32, 1024, 1024, 1, r.shift,
                             static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), r.bias,
                             static_cast<uint32_t>(r.multiplier));
    }
    for (int y = 0; y < 32; y++) {
      for (int x = 0; x < 32; x++) {
        const int phase = 2 * (y & 1) + (x & 1);
        // The biased sum as the accumulator keeps it: saturated to the int32 range.
        const int64_t a = std::min<int64_t>(
            INT32_MAX, std::max<int64_t>(INT32_MIN, static_cast<int64_t>(acc[phase * 256 + (y / 2) * 16 + x / 2]) + r.bias));
        // Even INT32_MAX times 65280 is about 1.4e14, well within int64, so the model's product is
        // exact.
        int64_t v = a * r.multiplier;
        if (r.shift > 0) v = (v + (int64_t{1} << (r.shift - 1))) >> r.shift;
        v = std::min<int64_t>(hi, std::max<int64_t>(lo, v));
        ASSERT_EQ(out.data()[y * 32 + x], static_cast<uint8_t>(v))
            << r << ": call " << call << ", line " << y << ", column " << x << ", sum " << a;
        if (call == 0) {
          // The lane is the plane column modulo 8, shared by all four phases. For example, output
          // column 25 is plane column 12, which is lane 4.
          const int lane = (x / 2) & 7;
          wantMin[lane] = std::min(wantMin[lane], a);
          wantMax[lane] = std::max(wantMax[lane], a);
        }
      }
    }
    EXPECT_EQ(out.damagedGuard(), -1) << r;
    for (int k = 0; k < 8; k++) {
      EXPECT_EQ(stats[k], wantMin[k]) << r << ": call " << call << ", minimum lane " << k;
      EXPECT_EQ(stats[8 + k], wantMax[k]) << r << ": call " << call << ", maximum lane " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, DeconvRequant, ::testing::ValuesIn(kRequantRows));

// Blocks of every size of a line (0 to 17 steps, partial last steps), repeated blocks, rounding ties and both
// saturation bounds, with and without the 256-bit forms; every byte between the rows and blocks keeps its value.
struct RequantBlockRow {
  const char *name;
  int isSigned;
  int width, height, reps;
  int shift;
  int multiplier;
  int bias;
  int32_t sumLo, sumHi;
};

std::ostream &operator<<(std::ostream &os, const RequantBlockRow &r) {
  return os << r.name << " (" << (r.isSigned ? "signed" : "unsigned") << ", " << r.width << "x" << r.height << " x "
            << r.reps << ", shift " << r.shift << ", multiplier " << r.multiplier << ", bias " << r.bias << ", sums "
            << r.sumLo << ".." << r.sumHi << ")";
}

// "width 0" has no steps, so every byte keeps the sentinel and the stats keep their starting
// values. The tie rows use multiplier 1 with shift 1, and multiplier 2 with shift 2, so every odd
// sum lands exactly on a half before the shift.
const RequantBlockRow kRequantBlockRows[] = {
    {"width 0", 1, 0, 3, 1, 16, 9000, 120, -3000, 3000},
    {"1 step, width 5", 1, 5, 3, 2, 16, 9000, 120, -3000, 3000},
    {"7 steps, width 53", 0, 53, 2, 1, 16, 20000, -40, -500, 1500},
    {"8 steps", 1, 64, 2, 2, 12, 3000, 7, -20000, 20000},
    {"9 steps, width 71", 0, 71, 2, 1, 20, 65535, 1000, -30000, 30000},
    {"15 steps, width 117", 1, 117, 2, 1, 16, 40000, -5, -2000, 2000},
    {"16 steps", 0, 128, 1, 3, 8, 255, 0, -2000, 20000},
    {"17 steps, width 135", 1, 135, 2, 1, 24, 65024, 300, -30000000, 30000000},
    {"ties at shift 1", 1, 33, 3, 1, 1, 1, 1, -300, 300},
    {"ties at shift 2", 0, 33, 3, 1, 2, 2, 0, -300, 600},
    {"both bounds, steps past the exact window", 1, 47, 3, 1, 16, 65535, -7, -400000000, 400000000},
    {"shift 31", 1, 40, 2, 1, 31, 65535, 0, -2147483647, 2147483647},
    {"shift 31 unsigned, biased sums past 32 bits", 0, 40, 2, 1, 31, 65535, 2000000000, -2147483647, 2147483647},
    {"shift 24 signed, biased sums past 32 bits both ways", 1, 40, 2, 1, 24, 1, -2000000000, -2147483647, 2147483647},
};

class DeconvRequantBlock : public ::testing::TestWithParam<RequantBlockRow> {};

TEST_P(DeconvRequantBlock, WritesEveryStepOfEveryLineAndFoldsTheRange) {
  const RequantBlockRow &r = GetParam();
  const uint32_t steps = static_cast<uint32_t>(r.width + 7) / 8;
  // Each accumulator line holds 8 words per step plus one spare step, and each block ends 64 bytes
  // after its last line. For example, width 5 with 3 lines gives accPitch 64 and accStep 256.
  const uint32_t accPitch = 32 * steps + 32, accStep = accPitch * r.height + 64;
  // Each step gives 16 output bytes per line, the 8 sums of two phases interleaved, and each line
  // has 16 spare bytes. Each block holds 2 output lines per accumulator line, followed by a
  // 16-byte gap.
  const uint32_t outPitch = 16 * steps + 16, outStep = 2 * outPitch * r.height + 16;
  // Enough words for every block plus 8 spare. Each phase gets its own vector of this size.
  const size_t accWords = (static_cast<size_t>(r.reps) * accStep) / 4 + 8;
  uint32_t seed = 99u + static_cast<uint32_t>(r.width * 7 + r.shift);
  std::vector<int32_t> acc[4];
  const uint64_t span = static_cast<uint64_t>(static_cast<int64_t>(r.sumHi) - r.sumLo) + 1;
  for (auto &phase : acc) {
    phase.resize(accWords);
    for (auto &a : phase) {
      const uint64_t pick = (static_cast<uint64_t>(lcg(seed)) << 24 | lcg(seed)) % span;
      a = static_cast<int32_t>(r.sumLo + static_cast<int64_t>(pick));
    }
  }
  // Forces both ends of the range into the data: word 0 of phase 1 and word 1 of phase 2.
  acc[1][0] = r.sumLo;
  acc[2][1] = r.sumHi;
  const int lo = r.isSigned ? -128 : 0, hi = r.isSigned ? 127 : 255;
  const size_t outBytes = static_cast<size_t>(r.reps) * outStep;
  // The expected block: untouched bytes keep the sentinel.
  std::vector<uint8_t> want(outBytes, kSentinel);
  int64_t wantMin[8], wantMax[8];
  for (int k = 0; k < 8; k++) {
    wantMin[k] = 10 * k - 35;
    wantMax[k] = 20 - 3 * k;
  }
  for (int rep = 0; rep < r.reps; rep++) {
    for (int y = 0; y < r.height; y++) {
      for (uint32_t st = 0; st < steps; st++) {
        for (int i = 0; i < 4; i++) {
          for (int j = 0; j < 8; j++) {
            // Points at word j of step st, in line y of block rep. j is also the stats lane.
            const size_t word = (static_cast<size_t>(rep) * accStep + y * accPitch + 32 * st) / 4 + j;
            // The biased sum as the accumulator keeps it: saturated to the int32 range.
            const int64_t a =
                std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, static_cast<int64_t>(acc[i][word]) + r.bias));
            int64_t v = a * r.multiplier;
            if (r.shift > 0) v = (v + (int64_t{1} << (r.shift - 1))) >> r.shift;
            v = std::min<int64_t>(hi, std::max<int64_t>(lo, v));
            want[static_cast<size_t>(rep) * outStep + (2 * y + i / 2) * outPitch + 16 * st + 2 * j + i % 2] =
                static_cast<uint8_t>(v);
            // All 8 words of every step are folded, including the words past width in a partial
            // last step, so the kernel's stats must include them as well.
            wantMin[j] = std::min(wantMin[j], a);
            wantMax[j] = std::max(wantMax[j], a);
          }
        }
      }
    }
  }
  for (const bool wide : {true, false}) {
    zema::set_avx2_allowed(wide);
    // Each pass starts from fresh stats, so both passes fold from the same starting values.
    int32_t stats[16];
    for (int k = 0; k < 8; k++) {
      stats[k] = 10 * k - 35;
      stats[8 + k] = 20 - 3 * k;
    }
    Guarded out(outBytes);
    zema::VPTR a0(acc[0].data()), a1(acc[1].data()), a2(acc[2].data()), a3(acc[3].data()), o(out.data()), s(stats);
    if (r.isSigned) {
      zema_deconv_requant_s8(a0, a1, a2, a3, o, s, r.width, r.height, accPitch, outPitch, accStep, outStep, r.reps,
                             r.shift, static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), r.bias,
                             static_cast<uint32_t>(r.multiplier));
    } else {
      zema_deconv_requant_u8(a0, a1, a2, a3, o, s, r.width, r.height, accPitch, outPitch, accStep, outStep, r.reps,
                             r.shift, static_cast<uint16_t>(lo), static_cast<uint16_t>(hi), r.bias,
                             static_cast<uint32_t>(r.multiplier));
    }
    // Every byte of every block is compared, so the gaps between steps, lines and blocks must keep
    // the sentinel.
    for (size_t b = 0; b < outBytes; b++) {
      ASSERT_EQ(out.data()[b], want[b]) << r << (wide ? ", 256-bit forms" : ", no 256-bit forms") << ": block "
                                        << b / outStep << ", line " << b % outStep / outPitch << ", column "
                                        << b % outPitch;
    }
    EXPECT_EQ(out.damagedGuard(), -1) << r;
    for (int k = 0; k < 8; k++) {
      EXPECT_EQ(stats[k], static_cast<int32_t>(static_cast<uint32_t>(wantMin[k]))) << r << ": minimum lane " << k;
      EXPECT_EQ(stats[8 + k], static_cast<int32_t>(static_cast<uint32_t>(wantMax[k]))) << r << ": maximum lane " << k;
    }
  }
  zema::set_avx2_allowed(true);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeconvRequantBlock, ::testing::ValuesIn(kRequantBlockRows));

}  // namespace
