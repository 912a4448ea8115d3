// Fused 2x2 pooling: maximum and rounded average, in separate buffers and in place.
#include <algorithm>
#include <ostream>

#include "kernel_test_support.h"
#include "zema_conv_kernels.h"

namespace {

using namespace zarn_test;

// Chooses both which pair of kernel entry points runPool calls and which reference formula pool4
// applies.
enum class PoolOp { Max, Avg };

// One table row. Width and height are in input pixels, and the pitches are bytes from one line to
// the next. Input planes follow each other every height * inPitch bytes and output planes every
// (height / 2) * outPitch bytes. Shift is passed only to the average kernels.
struct PoolCase {
  const char* name;
  PoolOp op;
  bool isSigned;
  uint16_t width;
  uint16_t height;
  uint16_t inPitch;
  uint16_t outPitch;
  uint16_t planes;
  uint16_t shift;
  bool inPlace;
};

// gtest prints this after a failed expectation, so a failure names the whole row.
std::ostream& operator<<(std::ostream& os, const PoolCase& c) {
  return os << c.name << " (" << (c.op == PoolOp::Max ? "max" : "avg")
            << (c.isSigned ? "_s8" : "_u8") << ", width " << c.width << ", height " << c.height
            << ", in pitch " << c.inPitch << ", out pitch " << c.outPitch << ", planes " << c.planes
            << ", shift " << c.shift << (c.inPlace ? ", in place" : "") << ")";
}

// Dispatches on op and signedness; the max kernels take no shift argument.
void runPool(const PoolCase& c, uint8_t* in, uint8_t* out) {
  zema::VPTR inPtr(in);
  zema::VPTR outPtr(out);
  if (c.op == PoolOp::Max) {
    if (c.isSigned)
      zema_pool_max2x2_s8(inPtr, c.width, c.height, c.inPitch, c.outPitch, c.planes, outPtr);
    else
      zema_pool_max2x2_u8(inPtr, c.width, c.height, c.inPitch, c.outPitch, c.planes, outPtr);
  } else {
    if (c.isSigned)
      zema_pool_avg2x2_s8(inPtr, c.width, c.height, c.inPitch, c.outPitch, c.planes, outPtr,
                          c.shift);
    else
      zema_pool_avg2x2_u8(inPtr, c.width, c.height, c.inPitch, c.outPitch, c.planes, outPtr,
                          c.shift);
  }
}

// One output pixel from its four input pixels.
int32_t pool4(const PoolCase& c, int32_t a, int32_t b, int32_t d, int32_t e) {
  // Max compares the values as read by pixel(), so 0xFF is 255 unsigned but -1 signed. Avg adds
  // the four in 64 bits, rounds half up, then saturates. Example: unsigned 255 * 4 = 1020 gives
  // (1020 + 2) >> 2 = 255 at shift 2, and saturates to 255 at shift 0; signed -1 - 2 - 1 - 2 = -6
  // gives (-6 + 2) >> 2 = -1 at shift 2.
  if (c.op == PoolOp::Max) return std::max({a, b, d, e});
  return int32_t(saturate(roundShift(int64_t(a) + b + d + e, c.shift), c.isSigned ? -128 : 0,
                          c.isSigned ? 127 : 255));
}

class Pool2x2Test : public ::testing::TestWithParam<PoolCase> {};

// Builds the expected area by hand, runs the kernel and compares every byte, guards included.
TEST_P(Pool2x2Test, PoolsEveryTwoByTwoGroup) {
  const PoolCase& c = GetParam();
  // Each step takes 16 input columns and yields 8 output bytes, and the expected values cover
  // whole steps. Width 20 therefore gives 2 steps, reading columns 0..31 and writing 16 bytes.
  const size_t steps = (c.width + 15u) / 16u;
  // An odd height drops its last line, and height 1 gives no output lines at all.
  const size_t outLines = c.height / 2u;
  // Starting at 1 keeps both buffers non-empty in the rows that produce no group (height 1, planes
  // 0, width 0).
  size_t inExtent = 1, outExtent = 1;
  for (size_t p = 0; p < c.planes; ++p)
    for (size_t y = 0; y < outLines; ++y)
      for (size_t s = 0; s < steps; ++s) {
        // This is one past the last byte a step reads, on the lower line of its pair. For the
        // first row (16, 2, pitch 16): 0 + 16 + 0 + 16 = 32.
        inExtent =
            std::max(inExtent, p * c.height * c.inPitch + (2 * y + 1) * c.inPitch + 16 * s + 16);
        // Each step writes 8 bytes, so the first row needs 8 output bytes.
        outExtent = std::max(outExtent, p * outLines * c.outPitch + y * c.outPitch + 8 * s + 8);
      }
  // The seed depends only on the row, so a failing row repeats with the same data.
  std::mt19937 rng(c.width * 3u + c.height * 5u + c.planes + unsigned(c.op));

  // Separate buffers: the input is exactly as long as the kernel may read.
  std::vector<uint8_t> input(c.inPlace ? std::max(inExtent, outExtent) : inExtent);
  fillRandom(input, rng);
  // Signed extremes 0x7F and 0x80 at every 7th byte, then 0xFF and 0x00 at every 11th byte from
  // byte 3. The second loop wins where both hit: byte 14 becomes 0xFF.
  for (size_t k = 0; k < input.size(); k += 7) input[k] = (k / 7) % 2 ? 0x80 : 0x7F;  // extremes
  for (size_t k = 3; k < input.size(); k += 11) input[k] = (k / 11) % 2 ? 0xFF : 0x00;
  // A fresh area is all sentinel bytes. Apart, output bytes the kernel must not write, such as
  // pitch gaps, have to stay 0xA5. In place, the area starts as a copy of the input.
  GuardedArea area(c.inPlace ? input.size() : outExtent);
  if (c.inPlace) std::copy(input.begin(), input.end(), area.data());
  // The copy is taken before any expected byte is set, so every byte the loop below leaves alone
  // must come back unchanged.
  GuardedArea want = area;

  for (size_t p = 0; p < c.planes; ++p)
    for (size_t y = 0; y < outLines; ++y)
      for (size_t s = 0; s < steps; ++s)
        for (size_t i = 0; i < 8; ++i) {
          // Top-left input byte of output pixel i in step s. The values come from the untouched
          // vector input, so in place the kernel must give each group the result of its original
          // pixels.
          size_t X = p * c.height * c.inPitch + 2 * y * c.inPitch + 16 * s + 2 * i;
          int32_t v = pool4(c, pixel(input[X], c.isSigned), pixel(input[X + 1], c.isSigned),
                            pixel(input[X + c.inPitch], c.isSigned),
                            pixel(input[X + c.inPitch + 1], c.isSigned));
          // A signed result such as -1 is stored as byte 0xFF.
          want.data()[p * outLines * c.outPitch + y * c.outPitch + 8 * s + i] = lowByte(v);
        }

  // In place, the same pointer is both source and destination.
  runPool(c, c.inPlace ? area.data() : input.data(), area.data());

  // Turns an output offset into plane, line and column. The guards avoid dividing by zero when
  // outLines or outPitch is 0.
  auto where = [&](ptrdiff_t b) {
    size_t planeBytes = outLines * c.outPitch;
    size_t p = planeBytes ? size_t(b) / planeBytes : 0;
    size_t in = size_t(b) - p * planeBytes;
    return "plane " + std::to_string(p) + " line " +
           std::to_string(c.outPitch ? in / c.outPitch : 0) + " column " +
           std::to_string(c.outPitch ? in % c.outPitch : in);
  };
  // A stray write anywhere in the area or its guards fails the row.
  EXPECT_TRUE(sameBytes(area, want, where)) << c;
}

// Each row's out pitch is half its in pitch. The last three rows make no group, so their areas
// must stay exactly as initialised.
INSTANTIATE_TEST_SUITE_P(
    Table, Pool2x2Test,
    ::testing::Values(
        PoolCase{"max one step", PoolOp::Max, false, 16, 2, 16, 8, 1, 0, false},
        PoolCase{"max signed planes", PoolOp::Max, true, 32, 4, 32, 16, 3, 0, false},
        PoolCase{"max height 5 skips the last line", PoolOp::Max, false, 32, 5, 32, 16, 1, 0,
                 false},
        PoolCase{"max width 20", PoolOp::Max, true, 20, 4, 32, 16, 2, 0, false},
        PoolCase{"avg shift 2", PoolOp::Avg, false, 32, 4, 32, 16, 2, 2, false},
        PoolCase{"avg signed shift 2", PoolOp::Avg, true, 48, 6, 48, 24, 2, 2, false},
        PoolCase{"avg shift 0 saturates", PoolOp::Avg, false, 16, 2, 16, 8, 1, 0, false},
        PoolCase{"avg signed shift 1", PoolOp::Avg, true, 16, 4, 16, 8, 2, 1, false},
        PoolCase{"avg height 5 skips the last line", PoolOp::Avg, true, 32, 5, 32, 16, 2, 2, false},
        PoolCase{"max in place", PoolOp::Max, false, 32, 4, 32, 16, 2, 0, true},
        PoolCase{"max signed in place", PoolOp::Max, true, 64, 6, 64, 32, 3, 0, true},
        PoolCase{"avg in place", PoolOp::Avg, false, 32, 4, 32, 16, 2, 2, true},
        PoolCase{"avg signed in place", PoolOp::Avg, true, 48, 8, 48, 24, 2, 2, true},
        PoolCase{"height 1", PoolOp::Max, false, 16, 1, 16, 8, 2, 0, false},
        PoolCase{"planes 0", PoolOp::Avg, false, 16, 2, 16, 8, 0, 2, false},
        PoolCase{"width 0", PoolOp::Avg, true, 0, 2, 16, 8, 2, 2, false}),
    CaseName());

// Hand-computed groups: every 2x2 group of a 16 x 2 block holds a, b (upper line) and c, d (lower
// line).
struct PoolValueCase {
  // Each case fills every group with the same four pixels a, b, c and d, so all eight outputs
  // equal expected.
  const char* name;
  PoolOp op;
  bool isSigned;
  int a, b, c, d;
  uint16_t shift;
  int expected;
};

// Prints the four pixels and the shift, which decide the expected value.
std::ostream& operator<<(std::ostream& os, const PoolValueCase& v) {
  return os << v.name << " (" << (v.op == PoolOp::Max ? "max" : "avg")
            << (v.isSigned ? "_s8" : "_u8") << ", pixels " << v.a << " " << v.b << " " << v.c << " "
            << v.d << ", shift " << v.shift << ")";
}

class Pool2x2ValueTest : public ::testing::TestWithParam<PoolValueCase> {};

// Uses the fixed geometry of one 16-pixel step, height 2, pitch 16, one plane.
TEST_P(Pool2x2ValueTest, GivesTheHandComputedValue) {
  const PoolValueCase& v = GetParam();
  // Two lines of 16 bytes: bytes 0..15 are the upper line and bytes 16..31 the lower line.
  std::vector<uint8_t> in(32);
  for (int i = 0; i < 8; ++i) {
    in[2 * i] = uint8_t(v.a);
    in[2 * i + 1] = uint8_t(v.b);
    in[16 + 2 * i] = uint8_t(v.c);
    in[16 + 2 * i + 1] = uint8_t(v.d);
  }
  // Eight guarded bytes, exactly one step of output; a wider write shows in the guards only
  // through out's own sentinels.
  GuardedArea out(8);
  // Builds a PoolCase with this geometry so runPool picks the kernel as the table test does.
  PoolCase c{v.name, v.op, v.isSigned, 16, 2, 16, 8, 1, v.shift, false};
  runPool(c, in.data(), out.data());
  // Compares the raw byte: signed -3 is expected as 0xFD.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out.data()[i], uint8_t(v.expected)) << v << " column " << i;
}

// Example "avg rounds": 1 + 2 + 2 + 2 = 7, and (7 + 2) >> 2 = 2.
INSTANTIATE_TEST_SUITE_P(
    Hand, Pool2x2ValueTest,
    ::testing::Values(
        PoolValueCase{"avg rounds", PoolOp::Avg, false, 1, 2, 2, 2, 2, 2},
        PoolValueCase{"avg of 255", PoolOp::Avg, false, 255, 255, 255, 255, 2, 255},
        PoolValueCase{"avg of 255 shift 0 saturates", PoolOp::Avg, false, 255, 255, 255, 255, 0,
                      255},
        PoolValueCase{"avg of -128", PoolOp::Avg, true, -128, -128, -128, -128, 2, -128},
        PoolValueCase{"avg of -128 shift 1 saturates", PoolOp::Avg, true, -128, -128, -128, -128, 1,
                      -128},
        PoolValueCase{"avg negative tie", PoolOp::Avg, true, -1, -2, -1, -2, 2, -1},
        PoolValueCase{"max", PoolOp::Max, false, 3, 9, 4, 1, 0, 9},
        PoolValueCase{"max signed", PoolOp::Max, true, -5, -3, -9, -7, 0, -3},
        PoolValueCase{"max unsigned FF wins", PoolOp::Max, false, 0xFF, 0, 0, 0, 0, 255},
        PoolValueCase{"max signed FF loses to 0", PoolOp::Max, true, -1, 0, -1, -1, 0, 0}),
    CaseName());

}  // namespace
