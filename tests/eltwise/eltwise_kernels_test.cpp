// Element-wise kernels (Q-format and scale-factor sets) against plain computations written here: output bytes
// with sentinels around every buffer, the scratch values and the statistics accumulating over calls.
#include <algorithm>
#include <ostream>

#include "kernel_test_support.h"
#include "zema_eltwise_kernels.h"

namespace {
// Sum times a 16-bit scale as the element-wise requantise forms it from the two 16-bit halves of the sum, in
// a 64-bit lane: the high product shifted by 16 plus the low product, the whole product exactly.
inline int64_t scaleByHalves(int32_t sum, uint16_t scale) {
  // The top 16 bits of the sum are read as a signed half, so a negative sum gives a negative high
  // part: sum -1 gives high -1.
  int64_t high = static_cast<int16_t>(static_cast<uint32_t>(sum) >> 16);
  // The low half is unsigned and runs from 0 to 65535; for sum -1 it is 65535.
  int64_t low = static_cast<uint32_t>(sum) & 0xFFFFu;
  // For sum -1 and scale 2 this gives -1*2*65536 + 65535*2 = -2, the same as -1*2. The high
  // product can pass 40 bits, for example a high half of 32767 times 65535, and int64_t still
  // holds it exactly.
  return high * scale * 65536 + low * scale;
}
}  // namespace

namespace {

using namespace zarn_test;

// The order Sum, Max, Prod is also the row index into the tables in scMember and scMixedMember,
// because they index with int(op). Reordering the enumerators would select the wrong kernels.
enum class Op { Sum, Max, Prod };
// Input signedness: all unsigned, all signed, or an unsigned block then a signed block (mixed members).
enum class Kind { U, S, US };

const char* opName(Op op) { return op == Op::Sum ? "sum" : (op == Op::Max ? "max" : "prod"); }
const char* kindName(Kind k) { return k == Kind::U ? "u" : (k == Kind::S ? "s" : "us"); }

// Block geometry and arithmetic shared by both sets.
struct Geometry {
  // numInputs, width, height and numPlanes may each be 0 in the case tables. The pitches are byte
  // strides between rows. Width is rounded up to whole 16-column steps by the reference loops.
  uint16_t numInputs, width, height, inPitch, numPlanes, outPitch;
};

// Keeps the low 17 bits of v and sign-extends from bit 16, so each product step is cut to 17 bits.
// Example: 255*255*255 = 16581375, whose low 17 bits are 66303; bit 16 is set, so the result is
// 66303 - 131072 = -64769. 255*255 = 65025 has bit 16 clear and is kept as is.
int64_t sext17(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) & 0x1FFFFu;
  if (u & 0x10000u) u |= ~uint64_t{0x1FFFF};
  return static_cast<int64_t>(u);
}

// Signed 6-bit shift count: 0..31 left, -32..-1 arithmetic right, then 40 bits.
int64_t shift6(int64_t v, int32_t entry) {
  // Only the low six bits of the table word count, so an entry of 64 acts as 0 and 99 acts as 35.
  int n = entry & 0x3F;
  // Bit 5 makes the count negative: 33 becomes -31 (right by 31) and 63 becomes -1 (right by 1),
  // as the value cases expect.
  if (n & 0x20) n -= 64;
  // The left shift goes through uint64_t so that shifting a negative pixel is well defined. The
  // right shift keeps the sign, so a negative pixel stays negative or ends at -1.
  return wrap40(n >= 0 ? static_cast<int64_t>(static_cast<uint64_t>(v) << n) : (v >> -n));
}

// Byte offset of input block i (plane p, row r, column x) and signedness of that block.
size_t inOffset(const Geometry& g, Kind kind, int i, int p, int r, int x) {
  // The layout is plane-major: within each plane, each input's block of height rows of inPitch
  // bytes follows the previous block. The mixed members reach their signed block through a second
  // pointer, so both of their inputs use block 0 and the caller adds the second block's base.
  const int block = kind == Kind::US ? 0 : i;  // mixed members read both blocks at the same offset
  // Example with numInputs 2, height 2 and inPitch 32: input 1, plane 0, row 1, column 3 lies at
  // ((0*2+1)*2+1)*32+3 = 99.
  return ((size_t(p) * g.numInputs + block) * g.height + r) * g.inPitch + x;
}
// In the mixed set only input 1 is signed; input 0 is read unsigned.
bool inSigned(Kind kind, int i) { return kind == Kind::S || (kind == Kind::US && i == 1); }
// Mixed members always combine exactly two inputs, whatever numInputs holds.
int inputsRead(const Geometry& g, Kind kind) { return kind == Kind::US ? 2 : g.numInputs; }

// Gives the size of the input area the reference may read, before the caller adds room for a
// second block.
size_t inBytes(const Geometry& g, Kind kind) {
  const size_t blocks = kind == Kind::US ? 1 : g.numInputs;
  // The first term covers every plane's blocks and counts at least one input, so numInputs 0 still
  // sizes one block per plane. The second term keeps a full block set when numPlanes is 0. The 16
  // extra bytes leave room past the last row.
  return std::max<size_t>(size_t(g.numPlanes) * std::max<size_t>(g.numInputs, 1) * g.height * g.inPitch,
                          blocks * g.height * g.inPitch) + 16;
}

std::string whereOut(const Geometry& g, ptrdiff_t b) {
  const size_t row = size_t(b) / g.outPitch;
  return "plane " + std::to_string(row / std::max<size_t>(g.height, 1)) + " line " +
         std::to_string(row % std::max<size_t>(g.height, 1)) + " column " + std::to_string(size_t(b) % g.outPitch);
}

// ---------------------------------------------------------------------------------------------------------
// Q-format kernels
// ---------------------------------------------------------------------------------------------------------

struct QCase {
  const char* name;
  Op op;
  Kind kind;
  Geometry g;
  // These are table words for inputs 0 and 1. Only the first numInputs entries are read, and
  // product cases ignore both.
  int32_t shifts[2];
  // The value goes unchanged both to the kernel and to roundShift in the model. Negative and large
  // values appear in the tables.
  int32_t roundBits;
  // The saturation bounds are given as signed values; runQ passes them as 16-bit patterns.
  int16_t lo, hi;
};

// Prints the whole case after a failed expectation so the failing parameters can be read off.
std::ostream& operator<<(std::ostream& os, const QCase& c) {
  return os << c.name << " (" << opName(c.op) << "_" << kindName(c.kind) << ", inputs " << c.g.numInputs << ", "
            << c.g.width << "x" << c.g.height << ", pitches " << c.g.inPitch << "/" << c.g.outPitch << ", planes "
            << c.g.numPlanes << ", shifts " << c.shifts[0] << "/" << c.shifts[1] << ", round " << c.roundBits
            << ", bounds " << c.lo << ".." << c.hi << ")";
}

// Selects the Q-format kernel for the case's op and input kind and calls it with the case's
// geometry. The mixed members take an extra pointer to their signed block.
void runQ(const QCase& c, uint8_t* in, uint8_t* out, uint8_t* table) {
  zema::VPTR inP(in), inS(in + 0), outP(out), tableP(table);
  const Geometry& g = c.g;
  // The bounds reach the kernels as 16-bit two's-complement patterns widened with zeros: -128
  // becomes 65408 and 127 stays 127.
  const uint32_t lo = uint16_t(c.lo), hi = uint16_t(c.hi);
  if (c.kind == Kind::US) {
    // The signed block starts one block, height x inPitch bytes, after the unsigned one. This
    // matches where the test's model reads it.
    zema::VPTR secondP(in + size_t(g.height) * g.inPitch);
    auto fn = c.op == Op::Sum ? zema_eltwise_q_sum_us : (c.op == Op::Max ? zema_eltwise_q_max_us : zema_eltwise_q_prod_us);
    fn(inP, secondP, outP, tableP, g.numInputs, g.width, g.height, g.inPitch, g.numPlanes, g.outPitch, c.roundBits,
       lo, hi);
    return;
  }
  // Only S and U reach this point; U selects the _u8 members.
  const bool s = c.kind == Kind::S;
  auto fn = c.op == Op::Sum ? (s ? zema_eltwise_q_sum_s8 : zema_eltwise_q_sum_u8)
                            : (c.op == Op::Max ? (s ? zema_eltwise_q_max_s8 : zema_eltwise_q_max_u8)
                                               : (s ? zema_eltwise_q_prod_s8 : zema_eltwise_q_prod_u8));
  fn(inP, outP, tableP, g.numInputs, g.width, g.height, g.inPitch, g.numPlanes, g.outPitch, c.roundBits, lo, hi);
}

class EltwiseQKernelTest : public ::testing::TestWithParam<QCase> {};

// Compares the whole output area with a byte-by-byte model built from the same random inputs.
TEST_P(EltwiseQKernelTest, WritesTheRoundedSaturatedCombination) {
  const QCase& c = GetParam();
  const Geometry& g = c.g;
  // The seed is built from the case's fields, so each case gets a repeatable input pattern and
  // different cases get different ones.
  std::mt19937 rng(g.width * 131u + g.height * 7u + g.numInputs + unsigned(c.op) * 3u + unsigned(c.kind));
  // The mixed members' second block starts height x inPitch bytes after the first.
  const size_t inSize = inBytes(g, c.kind) + size_t(g.height) * g.inPitch;
  GuardedArea in(inSize);
  fillRandom(in, rng);
  // The shift table is two 32-bit words: input 0's at byte 0 and input 1's at byte 4.
  GuardedArea table(8);
  table.setWord(0, c.shifts[0]);
  table.setWord(4, c.shifts[1]);
  GuardedArea out(size_t(g.numPlanes) * g.height * g.outPitch + 16);
  // want starts as a copy of out, so every byte the model does not set must keep the contents it
  // started with.
  GuardedArea want = out;

  // Work is done in whole 16-column steps. Width 17 gives 2 steps, and columns 17..31 are expected
  // to be written as well. Width 0 gives no steps and leaves the output untouched.
  const int groups = (g.width + 15) / 16;
  const uint8_t* second = in.data() + size_t(g.height) * g.inPitch;
  for (int p = 0; p < g.numPlanes; ++p)
    for (int r = 0; r < g.height; ++r)
      for (int x = 0; x < 16 * groups; ++x) {
        // Sum and max start from 0 and product starts from 1. So with no inputs a sum is 0 and a
        // product is 1, and a max whose terms are all negative is 0.
        int64_t v = c.op == Op::Prod ? 1 : 0;
        for (int i = 0; i < inputsRead(g, c.kind); ++i) {
          const size_t off = inOffset(g, c.kind, i, p, r, x);
          // For the mixed kind, input 1 comes from the second block at the same offset as input 0.
          const uint8_t byte = (c.kind == Kind::US && i == 1) ? second[off] : in.data()[off];
          const int64_t xi = pixel(byte, inSigned(c.kind, i));
          if (c.op == Op::Prod) {
            // Products ignore the shift table. Both the running product and each pixel are cut to
            // 17 bits before multiplying, so three inputs can wrap (see sext17).
            v = sext17(v) * sext17(xi);
          } else {
            // Each term is shifted and cut to 40 bits by shift6 before it is added or compared.
            // The running sum is not cut again before rounding.
            const int64_t shifted = shift6(xi, c.shifts[i]);
            v = c.op == Op::Sum ? v + shifted : std::max(v, shifted);
          }
        }
        // The combination is rounded by roundBits, saturated to lo..hi and stored as its low byte.
        // The rows are outPitch bytes apart and grouped plane by plane.
        want.data()[(size_t(p) * g.height + r) * g.outPitch + x] = lowByte(saturate(roundShift(v, c.roundBits), c.lo, c.hi));
      }

  // The kernel runs only after the model is complete. The model never changes the inputs, so both
  // see the same bytes.
  runQ(c, in.data(), out.data(), table.data());
  // sameBytes compares the whole guarded areas, using whereOut to describe any differing byte.
  EXPECT_TRUE(sameBytes(out, want, [&](ptrdiff_t b) { return whereOut(g, b); })) << c;
}

// Geometry: numInputs, width, height, inPitch, numPlanes, outPitch.
INSTANTIATE_TEST_SUITE_P(
    Table, EltwiseQKernelTest,
    ::testing::Values(
        QCase{"sum one step", Op::Sum, Kind::U, {2, 16, 3, 32, 1, 32}, {2, 0}, 1, 0, 255},
        QCase{"sum layer block", Op::Sum, Kind::U, {2, 32, 32, 32, 1, 32}, {0, 3}, 2, 0, 255},
        QCase{"sum signed out", Op::Sum, Kind::S, {2, 32, 5, 32, 1, 32}, {1, 0}, 1, -128, 127},
        QCase{"sum signed into unsigned bounds", Op::Sum, Kind::S, {2, 32, 4, 32, 1, 32}, {0, 0}, 0, 0, 255},
        QCase{"sum width 1", Op::Sum, Kind::U, {2, 1, 2, 16, 1, 16}, {0, 0}, 0, 0, 255},
        QCase{"sum width 7", Op::Sum, Kind::S, {2, 7, 2, 16, 1, 16}, {0, 1}, 1, -128, 127},
        QCase{"sum width 9", Op::Sum, Kind::U, {2, 9, 2, 16, 1, 24}, {4, 0}, 3, 0, 255},
        QCase{"sum width 17", Op::Sum, Kind::U, {2, 17, 3, 32, 1, 40}, {0, 5}, 4, 0, 255},
        QCase{"sum width 20, two planes", Op::Sum, Kind::S, {2, 20, 3, 32, 2, 32}, {0, 2}, 2, -128, 127},
        QCase{"sum one input", Op::Sum, Kind::U, {1, 32, 4, 32, 1, 32}, {3, 99}, 3, 0, 255},
        QCase{"sum no input", Op::Sum, Kind::U, {0, 32, 2, 32, 1, 32}, {0, 0}, 0, 0, 255},
        QCase{"sum shift 31", Op::Sum, Kind::U, {2, 16, 2, 16, 1, 16}, {31, 0}, 30, 0, 255},
        QCase{"sum right shifts 33 and 63", Op::Sum, Kind::S, {2, 16, 2, 16, 1, 16}, {33, 63}, 0, -128, 127},
        QCase{"sum negative round", Op::Sum, Kind::U, {2, 16, 2, 16, 1, 16}, {0, 0}, -3, 0, 255},
        QCase{"max unsigned", Op::Max, Kind::U, {2, 32, 6, 32, 1, 32}, {1, 0}, 1, 0, 255},
        QCase{"max signed, zero floor", Op::Max, Kind::S, {2, 32, 6, 32, 1, 32}, {0, 0}, 0, -128, 127},
        QCase{"max width 15", Op::Max, Kind::S, {2, 15, 3, 16, 1, 16}, {2, 0}, 2, -128, 127},
        QCase{"max shift 24", Op::Max, Kind::U, {2, 16, 2, 16, 1, 16}, {24, 0}, 24, 0, 255},
        QCase{"prod unsigned", Op::Prod, Kind::U, {2, 32, 4, 32, 1, 32}, {0, 0}, 8, 0, 255},
        QCase{"prod signed", Op::Prod, Kind::S, {2, 32, 4, 32, 1, 32}, {5, 5}, 7, -128, 127},
        QCase{"prod no input", Op::Prod, Kind::U, {0, 16, 2, 16, 1, 16}, {0, 0}, 1, 0, 255},
        QCase{"prod no input round 2", Op::Prod, Kind::U, {0, 16, 2, 16, 1, 16}, {0, 0}, 2, 0, 255},
        QCase{"mixed sum", Op::Sum, Kind::US, {2, 32, 5, 32, 1, 32}, {0, 2}, 1, -128, 127},
        QCase{"mixed sum unsigned out", Op::Sum, Kind::US, {2, 20, 5, 32, 1, 32}, {3, 0}, 2, 0, 255},
        QCase{"mixed max", Op::Max, Kind::US, {2, 32, 4, 32, 1, 32}, {1, 1}, 0, -128, 127},
        QCase{"mixed prod", Op::Prod, Kind::US, {2, 17, 4, 32, 1, 32}, {0, 0}, 6, -128, 127},
        QCase{"height 0", Op::Sum, Kind::U, {2, 32, 0, 32, 1, 32}, {0, 0}, 0, 0, 255},
        // Around the largest values the 32-bit way holds, and past them into the 40-bit wrap.
        QCase{"sum shifts 21, round 29", Op::Sum, Kind::U, {2, 32, 3, 32, 1, 32}, {21, 21}, 29, 0, 255},
        QCase{"sum shifts 21, round 30", Op::Sum, Kind::S, {2, 32, 3, 32, 1, 32}, {21, 21}, 30, -128, 127},
        QCase{"sum shifts 22, round 30", Op::Sum, Kind::U, {2, 32, 3, 32, 1, 32}, {22, 22}, 30, 0, 255},
        QCase{"sum shifts 21, round 31", Op::Sum, Kind::U, {2, 32, 3, 32, 1, 32}, {21, 20}, 31, 0, 255},
        QCase{"sum shifts 31 wrap 40 bits", Op::Sum, Kind::U, {2, 32, 3, 32, 1, 32}, {31, 31}, 0, 0, 255},
        QCase{"sum shifts 31, round 38", Op::Sum, Kind::U, {2, 32, 3, 32, 1, 32}, {31, 31}, 38, 0, 255},
        QCase{"mixed sum shifts 31 and 30", Op::Sum, Kind::US, {2, 32, 3, 32, 1, 32}, {31, 30}, 33, -128, 127},
        QCase{"max shift 23 (64-bit way)", Op::Max, Kind::S, {2, 32, 3, 32, 1, 32}, {23, 1}, 24, -128, 127},
        QCase{"prod three inputs (17-bit wrap)", Op::Prod, Kind::U, {3, 32, 3, 32, 1, 32}, {0, 0}, 9, 0, 255},
        QCase{"prod three signed inputs", Op::Prod, Kind::S, {3, 17, 3, 32, 2, 32}, {0, 0}, 4, -128, 127},
        QCase{"planes 0", Op::Max, Kind::S, {2, 32, 3, 32, 0, 32}, {0, 0}, 0, -128, 127}),
    CaseName());

// In place: the output block starts inside the input block, so a step's store changes bytes later steps read.
// The expected bytes come from a plain walk of the steps in order, each reading its inputs as the buffer holds
// them at that moment and then writing its 16 bytes.
struct QInPlaceCase {
  const char* name;
  Op op;
  Kind kind;
  Geometry g;
  int32_t shifts[2];
  int32_t roundBits;
  int16_t lo, hi;
  // The offset lets the output overlap the input blocks, or the mixed second block, at any byte.
  size_t outStart;  // byte offset of the output inside the input block
};

std::ostream& operator<<(std::ostream& os, const QInPlaceCase& c) {
  return os << c.name << " (" << opName(c.op) << "_" << kindName(c.kind) << ", output at byte " << c.outStart << ")";
}

class EltwiseQInPlaceTest : public ::testing::TestWithParam<QInPlaceCase> {};

// Runs a kernel whose output overlaps its inputs, then compares the whole shared buffer with a
// model that applies the steps one at a time.
TEST_P(EltwiseQInPlaceTest, StepsReadWhatEarlierStepsWrote) {
  const QInPlaceCase& c = GetParam();
  const Geometry& g = c.g;
  // Each case's seed depends only on outStart.
  std::mt19937 rng(77u + unsigned(c.outStart));
  // The area holds the inputs, the mixed second block and one more output layout, so an output
  // placed inside the inputs stays within the area.
  const size_t inSize = inBytes(g, c.kind) + size_t(g.height) * g.inPitch + size_t(g.numPlanes) * g.height * g.outPitch;
  GuardedArea in(inSize);
  fillRandom(in, rng);
  GuardedArea table(8);
  table.setWord(0, c.shifts[0]);
  table.setWord(4, c.shifts[1]);
  // The model works on a copy of the whole area, and the whole area is compared. Input bytes never
  // overwritten must therefore come through unchanged.
  GuardedArea want = in;
  const size_t secondStart = size_t(g.height) * g.inPitch;
  const int groups = (g.width + 15) / 16;
  // Steps are taken in order of plane, then row, then step within the row. The expected bytes hold
  // only if the kernel's stores land in this same order.
  for (int p = 0; p < g.numPlanes; ++p)
    for (int r = 0; r < g.height; ++r)
      for (int step = 0; step < groups; ++step) {
        // All 16 bytes of a step are computed before any is stored. So reads within one step see
        // the buffer as it stood before that step.
        uint8_t bytes[16];
        for (int k = 0; k < 16; ++k) {
          const int x = 16 * step + k;
          int64_t v = c.op == Op::Prod ? 1 : 0;
          for (int i = 0; i < inputsRead(g, c.kind); ++i) {
            // In this single buffer, the mixed second block is reached by adding secondStart to
            // the offset.
            const size_t off = inOffset(g, c.kind, i, p, r, x) + ((c.kind == Kind::US && i == 1) ? secondStart : 0);
            // Reading from want means each read sees every store made by earlier steps.
            const int64_t xi = pixel(want.data()[off], inSigned(c.kind, i));
            if (c.op == Op::Prod) {
              v = sext17(v) * sext17(xi);
            } else {
              const int64_t shifted = shift6(xi, c.shifts[i]);
              v = c.op == Op::Sum ? v + shifted : std::max(v, shifted);
            }
          }
          bytes[k] = lowByte(saturate(roundShift(v, c.roundBits), c.lo, c.hi));
        }
        // Example "sum output into input 2": input 1 starts at byte 64, and outStart is 70. The
        // first step stores bytes 70..85, which are input 1's row-0 columns 6..21. Step 1 then
        // reads bytes 80..95, and the first six of those already hold step 0's results.
        for (int k = 0; k < 16; ++k)
          want.data()[c.outStart + (size_t(p) * g.height + r) * g.outPitch + 16 * step + k] = bytes[k];
      }

  // The kernel gets one buffer for both roles: the output pointer is outStart bytes into the input
  // pointer.
  zema::VPTR inP(in.data()), outP(in.data() + c.outStart), tableP(table.data());
  // The bounds are passed as 16-bit patterns, as in runQ.
  const uint32_t lo = uint16_t(c.lo), hi = uint16_t(c.hi);
  if (c.kind == Kind::US) {
    zema::VPTR secondP(in.data() + secondStart);
    auto fn = c.op == Op::Sum ? zema_eltwise_q_sum_us : (c.op == Op::Max ? zema_eltwise_q_max_us : zema_eltwise_q_prod_us);
    fn(inP, secondP, outP, tableP, g.numInputs, g.width, g.height, g.inPitch, g.numPlanes, g.outPitch, c.roundBits,
       lo, hi);
  } else {
    const bool sgn = c.kind == Kind::S;
    auto fn = c.op == Op::Sum ? (sgn ? zema_eltwise_q_sum_s8 : zema_eltwise_q_sum_u8)
                              : (c.op == Op::Max ? (sgn ? zema_eltwise_q_max_s8 : zema_eltwise_q_max_u8)
                                                 : (sgn ? zema_eltwise_q_prod_s8 : zema_eltwise_q_prod_u8));
    fn(inP, outP, tableP, g.numInputs, g.width, g.height, g.inPitch, g.numPlanes, g.outPitch, c.roundBits, lo, hi);
  }
  // The whole area, inputs and output together, is compared byte by byte.
  EXPECT_TRUE(sameBytes(in, want, [&](ptrdiff_t b) { return "byte " + std::to_string(b); })) << c;
}

// Geometry: numInputs, width, height, inPitch, numPlanes, outPitch.
INSTANTIATE_TEST_SUITE_P(
    Table, EltwiseQInPlaceTest,
    ::testing::Values(
        QInPlaceCase{"sum over its own input", Op::Sum, Kind::U, {2, 48, 3, 48, 1, 48}, {1, 0}, 1, 0, 255, 0},
        QInPlaceCase{"sum output 8 bytes on", Op::Sum, Kind::S, {2, 40, 3, 48, 1, 48}, {0, 2}, 2, -128, 127, 8},
        QInPlaceCase{"sum output into input 2", Op::Sum, Kind::U, {2, 32, 2, 32, 1, 32}, {0, 0}, 0, 0, 255, 70},
        QInPlaceCase{"max output 16 bytes on", Op::Max, Kind::S, {2, 48, 2, 48, 1, 48}, {1, 1}, 1, -128, 127, 16},
        QInPlaceCase{"prod output 3 bytes on", Op::Prod, Kind::U, {2, 33, 2, 48, 1, 48}, {0, 0}, 7, 0, 255, 3},
        QInPlaceCase{"mixed sum over the second block", Op::Sum, Kind::US, {2, 32, 2, 32, 1, 32}, {1, 0}, 1, -128,
                     127, 64},
        QInPlaceCase{"sum 64-bit way, output 5 bytes on", Op::Sum, Kind::U, {2, 32, 2, 32, 1, 32}, {31, 3}, 33, 0,
                     255, 5}),
    [](const ::testing::TestParamInfo<QInPlaceCase>& info) { return CaseName()(info); });

// Hand-computed values from the kernels' own examples: 16 equal pixels per input.
struct QValueCase {
  const char* name;
  Op op;
  // Only the plain signed and unsigned sets are covered here; the mixed members are not.
  bool isSigned;
  int32_t x0, x1;
  int32_t shift0, shift1;
  int32_t roundBits;
  int16_t lo, hi;
  // Every one of the 16 columns must hold this byte. It is written as a number, so -1 appears as
  // 0xFF.
  int expected;
};

class EltwiseQValueTest : public ::testing::TestWithParam<QValueCase> {};

// Checks one hand-computed byte with two inputs, one row and one 16-column step.
TEST_P(EltwiseQValueTest, WritesTheHandComputedByte) {
  const QValueCase& v = GetParam();
  // With geometry {2,16,1,16,1,16}, inOffset places input 1 at ((0*2+1)*1+0)*16 = 16, so 32 bytes
  // hold both inputs.
  GuardedArea in(32);
  for (int x = 0; x < 16; ++x) {
    // Values are stored as their low bytes: -3 is stored as 253 and read back as -3 by the signed
    // members.
    in.data()[x] = uint8_t(v.x0);
    in.data()[16 + x] = uint8_t(v.x1);
  }
  GuardedArea table(8);
  table.setWord(0, v.shift0);
  table.setWord(4, v.shift1);
  GuardedArea out(16);
  // A full QCase is built so the kernel is chosen and called through runQ, the same way as in the
  // table test.
  QCase c{v.name, v.op, v.isSigned ? Kind::S : Kind::U, {2, 16, 1, 16, 1, 16}, {v.shift0, v.shift1},
          v.roundBits, v.lo, v.hi};
  runQ(c, in.data(), out.data(), table.data());
  for (int x = 0; x < 16; ++x) EXPECT_EQ(out.data()[x], uint8_t(v.expected)) << v.name << " column " << x;
}

// Worked examples follow. "x0 x 4 + x1 rounded": 10 shifted left by 2 is 40, plus 3 is 43, and
// rounding by 1 bit gives 22. "-3 rounds to -1": -1.5 rounds up to -1. "255 + 255 signed bounds"
// reads its inputs unsigned, so 510 saturates to 127. "shift 63 is right 1": 200 halves to 100.
// "product rounded": 63 rounded by 2 bits, which is 15.75, gives 16.
INSTANTIATE_TEST_SUITE_P(
    Values, EltwiseQValueTest,
    ::testing::Values(QValueCase{"255 + 255 unsigned", Op::Sum, false, 255, 255, 0, 0, 0, 0, 255, 255},
                      QValueCase{"255 + 255 signed bounds", Op::Sum, false, 255, 255, 0, 0, 0, -128, 127, 127},
                      QValueCase{"3 rounds to 2", Op::Sum, false, 3, 0, 0, 0, 1, 0, 255, 2},
                      QValueCase{"-3 rounds to -1", Op::Sum, true, -3, 0, 0, 0, 1, -128, 127, -1},
                      QValueCase{"-1 written as 0xFF", Op::Sum, true, -1, 0, 0, 0, 0, -128, 127, 0xFF},
                      QValueCase{"x0 x 4 + x1 rounded", Op::Sum, false, 10, 3, 2, 0, 1, 0, 255, 22},
                      QValueCase{"all negative max is 0", Op::Max, true, -5, -7, 0, 0, 0, -128, 127, 0},
                      QValueCase{"shift 33 is right 31", Op::Sum, false, 255, 0, 33, 0, 0, 0, 255, 0},
                      QValueCase{"shift 63 is right 1", Op::Sum, false, 200, 0, 63, 0, 0, 0, 255, 100},
                      QValueCase{"shift 64 is none", Op::Sum, false, 20, 0, 64, 0, 0, 0, 255, 20},
                      QValueCase{"product rounded", Op::Prod, false, 7, 9, 0, 0, 2, 0, 255, 16}),
    [](const ::testing::TestParamInfo<QValueCase>& info) { return CaseName()(info); });

// ---------------------------------------------------------------------------------------------------------
// Scale-factor kernels
// ---------------------------------------------------------------------------------------------------------

struct ScCase {
  const char* name;
  Op op;
  Kind kind;
  // Selects both the _s8 or _u8 member and the bounds, -128..127 or 0..255.
  bool signedOut;
  Geometry g;
  // These are 32-bit per-input factors used by sum and max; product ignores them. Values past 16
  // bits and past 32-bit products are covered by the table.
  int32_t scales[2];
  int32_t roundBits;
  // The 16-bit output multiplier. scaleByHalves applies it to the combined value before rounding.
  uint16_t multiplier;
  int calls;  // the statistics accumulate over this many calls with fresh inputs
};

std::ostream& operator<<(std::ostream& os, const ScCase& c) {
  return os << c.name << " (" << opName(c.op) << "_" << kindName(c.kind) << (c.signedOut ? "_s8" : "_u8")
            << ", inputs " << c.g.numInputs << ", " << c.g.width << "x" << c.g.height << ", pitches " << c.g.inPitch
            << "/" << c.g.outPitch << ", planes " << c.g.numPlanes << ", scales " << c.scales[0] << "/"
            << c.scales[1] << ", round " << c.roundBits << ", multiplier " << c.multiplier << ", calls " << c.calls
            << ")";
}

using ScFn = void (*)(ZEMA_ELTWISE_SC_ARGS);
using ScMixedFn = void (*)(ZEMA_ELTWISE_SC_MIXED_ARGS);

// The table is indexed by op row, then input signedness, then output signedness; false indexes 0.
// The rows depend on the Op order.
ScFn scMember(Op op, bool isSigned, bool signedOut) {
  static const ScFn table[3][2][2] = {
      {{zema_eltwise_sc_sum_uu_u8, zema_eltwise_sc_sum_uu_s8}, {zema_eltwise_sc_sum_ss_u8, zema_eltwise_sc_sum_ss_s8}},
      {{zema_eltwise_sc_max_uu_u8, zema_eltwise_sc_max_uu_s8}, {zema_eltwise_sc_max_ss_u8, zema_eltwise_sc_max_ss_s8}},
      {{zema_eltwise_sc_prod_uu_u8, zema_eltwise_sc_prod_uu_s8},
       {zema_eltwise_sc_prod_ss_u8, zema_eltwise_sc_prod_ss_s8}}};
  return table[int(op)][isSigned][signedOut];
}
// The mixed table is indexed only by op and output signedness, since the input signedness is
// fixed.
ScMixedFn scMixedMember(Op op, bool signedOut) {
  static const ScMixedFn table[3][2] = {{zema_eltwise_sc_sum_us_u8, zema_eltwise_sc_sum_us_s8},
                                        {zema_eltwise_sc_max_us_u8, zema_eltwise_sc_max_us_s8},
                                        {zema_eltwise_sc_prod_us_u8, zema_eltwise_sc_prod_us_s8}};
  return table[int(op)][signedOut];
}

// Calls the scale-factor member. acc receives scratch words, and stats holds the running per-lane
// minimum and maximum words that persist between calls.
void runSc(const ScCase& c, uint8_t* in, uint8_t* out, uint8_t* table, uint8_t* acc, uint8_t* stats) {
  const Geometry& g = c.g;
  // accLoP has the same address as accP, and accHiP points 2 bytes further into the scratch area.
  zema::VPTR inP(in), outP(out), tableP(table), accP(acc), accLoP(acc), accHiP(acc + 2), statsP(stats);
  // The bounds come from signedOut and are passed as 16-bit patterns, as in runQ.
  const uint32_t lo = uint16_t(c.signedOut ? -128 : 0), hi = uint16_t(c.signedOut ? 127 : 255);
  if (c.kind == Kind::US) {
    // As in runQ, the signed block starts height x inPitch bytes after the unsigned one.
    zema::VPTR secondP(in + size_t(g.height) * g.inPitch);
    scMixedMember(c.op, c.signedOut)(inP, secondP, outP, tableP, accP, accLoP, accHiP, statsP, g.numInputs, g.width,
                                     g.height, g.inPitch, g.numPlanes, g.outPitch, c.roundBits, lo, hi,
                                     c.multiplier);
    return;
  }
  scMember(c.op, c.kind == Kind::S, c.signedOut)(inP, outP, tableP, accP, accLoP, accHiP, statsP, g.numInputs,
                                                 g.width, g.height, g.inPitch, g.numPlanes, g.outPitch, c.roundBits,
                                                 lo, hi, c.multiplier);
}

class EltwiseScKernelTest : public ::testing::TestWithParam<ScCase> {};

// Runs the kernel `calls` times with fresh inputs each time. After each call it checks the output
// bytes and scratch words; the shared statistics are checked once at the end.
TEST_P(EltwiseScKernelTest, WritesValuesBytesAndAccumulatedStatistics) {
  const ScCase& c = GetParam();
  const Geometry& g = c.g;
  std::mt19937 rng(g.width * 17u + g.height * 5u + g.numInputs + unsigned(c.op) * 11u + unsigned(c.kind) +
                   c.multiplier);
  const int groups = (g.width + 15) / 16;
  const size_t rows = size_t(g.numPlanes) * g.height;
  GuardedArea table(8);
  table.setWord(0, c.scales[0]);
  table.setWord(4, c.scales[1]);
  // Eight minimum words sit at bytes 0..31 and start at -1; eight maximum words sit at bytes
  // 32..63 and start at 0. So the expected minimum never rises above -1 and the maximum never
  // falls below 0, even with height 0.
  GuardedArea stats(64);
  for (int l = 0; l < 8; ++l) {
    stats.setWord(4 * l, -1);
    stats.setWord(32 + 4 * l, 0);
  }
  // wantStats is carried across every call and never reset, so the final check covers the
  // accumulation over all calls.
  GuardedArea wantStats = stats;
  const int32_t lo = c.signedOut ? -128 : 0, hi = c.signedOut ? 127 : 255;

  // Inputs, output and scratch are fresh for each call, while the stats area is shared by all
  // calls.
  for (int call = 0; call < c.calls; ++call) {
    GuardedArea in(inBytes(g, c.kind) + size_t(g.height) * g.inPitch);
    fillRandom(in, rng);
    // The scratch area holds 4 bytes per output byte, because it stores one 32-bit word per
    // column, plus 64 spare bytes.
    GuardedArea out(rows * g.outPitch + 16), acc(rows * g.outPitch * 4 + 64);
    GuardedArea wantOut = out, wantAcc = acc;
    const uint8_t* second = in.data() + size_t(g.height) * g.inPitch;
    for (int p = 0; p < g.numPlanes; ++p)
      for (int r = 0; r < g.height; ++r)
        for (int x = 0; x < 16 * groups; ++x) {
          int64_t v = c.op == Op::Prod ? 1 : 0;
          for (int i = 0; i < inputsRead(g, c.kind); ++i) {
            const size_t off = inOffset(g, c.kind, i, p, r, x);
            const uint8_t byte = (c.kind == Kind::US && i == 1) ? second[off] : in.data()[off];
            const int64_t xi = pixel(byte, inSigned(c.kind, i));
            // The product keeps the 17-bit chain of the Q set and ignores the scales. Sum adds xi
            // times the scale in 64 bits. Max compares each scaled term with the running value,
            // which starts at 0.
            if (c.op == Op::Prod) v = sext17(v) * sext17(xi);
            else if (c.op == Op::Sum) v += xi * c.scales[i];
            else v = std::max(v, xi * int64_t{c.scales[i]});
          }
          // The combination is cut to 32 bits before both the byte and the statistics are formed.
          // "sum past 32 bits keeps the low word" depends on this.
          const int32_t value = wrap32(v);
          const size_t row = size_t(p) * g.height + r;
          const int g16 = x / 16, j = x % 16;
          // Within each 16-column step, even columns fill words 0..7 and odd columns fill words
          // 8..15, each at position j/2. Column 5 of a step lands in word 10. Rows are outPitch
          // words apart.
          const size_t word = row * g.outPitch + 16 * g16 + (j % 2 ? 8 : 0) + j / 2;
          wantAcc.setWord(4 * word, value);
          // The cut value is scaled by the multiplier through its 16-bit halves, then rounded by
          // roundBits, saturated and stored as its low byte.
          wantOut.data()[row * g.outPitch + x] =
              lowByte(saturate(roundShift(scaleByHalves(value, c.multiplier), c.roundBits), lo, hi));
          // Columns 2l and 2l+1 of every step, row and plane share statistics lane l; column 5
          // updates lane 2.
          const int lane = j / 2;
          wantStats.setWord(4 * lane, std::min(wantStats.word(4 * lane), value));
          wantStats.setWord(32 + 4 * lane, std::max(wantStats.word(32 + 4 * lane), value));
        }

    runSc(c, in.data(), out.data(), table.data(), acc.data(), stats.data());
    // The output is compared after every call; the call index in the message shows which call
    // differed.
    EXPECT_TRUE(sameBytes(out, wantOut, [&](ptrdiff_t b) { return whereOut(g, b); })) << c << " call " << call;
    // Scratch contents are compared word by word and reported by word index.
    EXPECT_TRUE(sameWords(acc, wantAcc, [&](ptrdiff_t b) { return "scratch word " + std::to_string(b / 4); }))
        << c << " call " << call;
  }
  // Compared once after all calls. Byte offsets below 32 are the minimum words, and b/4%8 gives
  // the lane.
  EXPECT_TRUE(sameWords(stats, wantStats, [](ptrdiff_t b) {
    return std::string(b < 32 ? "minimum" : "maximum") + " lane " + std::to_string(b / 4 % 8);
  })) << c;
}

// Geometry: numInputs, width, height, inPitch, numPlanes, outPitch. Multipliers and shifts as the layer's
// output scale gives them (shift 16 or 24, multiplier below 65536).
INSTANTIATE_TEST_SUITE_P(
    Table, EltwiseScKernelTest,
    ::testing::Values(
        ScCase{"sum uu layer block", Op::Sum, Kind::U, false, {2, 32, 32, 32, 1, 32}, {512, 256}, 16, 255, 1},
        ScCase{"sum uu signed out", Op::Sum, Kind::U, true, {2, 32, 7, 32, 1, 32}, {256, 1024}, 16, 127, 2},
        ScCase{"sum ss", Op::Sum, Kind::S, true, {2, 32, 9, 32, 1, 32}, {4, 1}, 16, 40000, 3},
        ScCase{"sum ss unsigned out", Op::Sum, Kind::S, false, {2, 20, 9, 32, 1, 32}, {1, 2}, 16, 65280, 1},
        ScCase{"sum us", Op::Sum, Kind::US, true, {2, 32, 8, 32, 1, 32}, {2, 1}, 16, 30000, 2},
        ScCase{"sum us unsigned out", Op::Sum, Kind::US, false, {2, 17, 8, 32, 1, 32}, {256, 512}, 16, 300, 1},
        ScCase{"sum width 1", Op::Sum, Kind::U, false, {2, 1, 3, 16, 1, 16}, {1, 1}, 16, 65000, 1},
        ScCase{"sum width 9, two planes", Op::Sum, Kind::S, true, {2, 9, 3, 16, 2, 24}, {3, 5}, 16, 12000, 1},
        ScCase{"sum one input", Op::Sum, Kind::U, false, {1, 32, 4, 32, 1, 32}, {7, 99}, 16, 9000, 1},
        ScCase{"sum no input", Op::Sum, Kind::U, true, {0, 32, 2, 32, 1, 32}, {1, 1}, 16, 100, 1},
        ScCase{"sum scale 65536", Op::Sum, Kind::U, true, {2, 16, 2, 16, 1, 16}, {65536, 1}, 24, 200, 1},
        // 32-bit scales: past 17 bits, up to the largest the layer accepts, and past 32 bits (the low word kept).
        ScCase{"sum scale 76800", Op::Sum, Kind::U, false, {2, 32, 3, 32, 1, 32}, {76800, 256}, 24, 3000, 1},
        ScCase{"sum scale 2^31 / 255", Op::Sum, Kind::S, true, {2, 32, 3, 32, 1, 32}, {-8421504, 8421504}, 31, 65535,
               2},
        ScCase{"max scale 2^23", Op::Max, Kind::US, false, {2, 20, 3, 32, 1, 32}, {8388608, 3}, 24, 40, 1},
        ScCase{"sum past 32 bits keeps the low word", Op::Sum, Kind::U, true, {2, 32, 2, 32, 1, 32}, {1 << 30, 3}, 16,
               7, 1},
        ScCase{"sum large values shift 24", Op::Sum, Kind::U, false, {2, 32, 4, 32, 1, 32}, {16000, 16000}, 24, 65000, 1},
        ScCase{"max uu", Op::Max, Kind::U, false, {2, 32, 6, 32, 1, 32}, {256, 512}, 16, 127, 2},
        ScCase{"max ss all scaled", Op::Max, Kind::S, true, {2, 32, 6, 32, 1, 32}, {3, 5}, 16, 20000, 1},
        ScCase{"max us", Op::Max, Kind::US, true, {2, 20, 6, 32, 1, 32}, {2, 4}, 16, 9000, 1},
        ScCase{"max ss unsigned out", Op::Max, Kind::S, false, {2, 15, 6, 16, 1, 16}, {1, 1}, 16, 65280, 1},
        ScCase{"prod uu", Op::Prod, Kind::U, false, {2, 32, 5, 32, 1, 32}, {9, 9}, 16, 200, 2},
        ScCase{"prod ss", Op::Prod, Kind::S, true, {2, 32, 5, 32, 1, 32}, {9, 9}, 16, 500, 1},
        ScCase{"prod us", Op::Prod, Kind::US, true, {2, 32, 5, 32, 1, 32}, {0, 0}, 16, 600, 1},
        ScCase{"prod us unsigned out", Op::Prod, Kind::US, false, {2, 7, 5, 16, 1, 16}, {0, 0}, 16, 700, 1},
        ScCase{"prod no input", Op::Prod, Kind::S, false, {0, 16, 2, 16, 1, 16}, {0, 0}, 0, 1, 1},
        ScCase{"height 0 keeps statistics", Op::Sum, Kind::U, false, {2, 32, 0, 32, 1, 32}, {1, 1}, 16, 1, 2},
        // Upper halves whose product with the multiplier passes 40 bits (exact in the 64-bit lane), and rounding
        // shifts of 0 and 1.
        ScCase{"sum high product past 40 bits", Op::Sum, Kind::U, false, {2, 32, 4, 32, 1, 32}, {65535, 65535}, 24,
               65535, 1},
        ScCase{"sum high product past 40 bits, signed", Op::Sum, Kind::S, true, {2, 32, 4, 32, 1, 32}, {-65536, 65535},
               16, 65535, 2},
        ScCase{"max high product past 40 bits", Op::Max, Kind::U, true, {2, 32, 4, 32, 1, 32}, {65535, 40000}, 31,
               65535, 1},
        ScCase{"sum round 0", Op::Sum, Kind::U, false, {2, 32, 3, 32, 1, 32}, {2, 3}, 0, 1, 1},
        ScCase{"sum round 1", Op::Sum, Kind::S, true, {2, 32, 3, 32, 1, 32}, {2, 3}, 1, 1, 1},
        ScCase{"prod three inputs (17-bit wrap)", Op::Prod, Kind::U, false, {3, 32, 3, 32, 1, 32}, {0, 0}, 24, 3000, 1},
        ScCase{"prod three signed inputs", Op::Prod, Kind::S, true, {3, 17, 3, 32, 2, 32}, {0, 0}, 16, 9, 1},
        // Rows of 0, 1, 7, 8, 9, 15, 16 and 17 steps (whole and partial last steps, odd widths).
        ScCase{"sum width 0", Op::Sum, Kind::U, false, {2, 0, 3, 16, 1, 16}, {256, 512}, 16, 255, 1},
        ScCase{"sum width 8", Op::Sum, Kind::U, false, {2, 8, 3, 16, 2, 16}, {256, 512}, 16, 255, 1},
        ScCase{"sum 7 steps", Op::Sum, Kind::S, true, {2, 109, 3, 112, 1, 112}, {300, -200}, 16, 9000, 1},
        ScCase{"max 8 steps", Op::Max, Kind::U, false, {2, 128, 2, 128, 2, 136}, {700, 300}, 16, 4000, 2},
        ScCase{"sum 9 steps", Op::Sum, Kind::US, true, {2, 143, 2, 160, 1, 144}, {500, 900}, 16, 3000, 1},
        ScCase{"prod 15 steps", Op::Prod, Kind::US, false, {2, 239, 2, 240, 1, 240}, {0, 0}, 16, 300, 1},
        ScCase{"prod 16 steps", Op::Prod, Kind::S, true, {2, 256, 2, 256, 1, 256}, {0, 0}, 10, 1, 1},
        ScCase{"sum 17 steps", Op::Sum, Kind::U, false, {2, 263, 2, 272, 2, 272}, {1000, 3000}, 16, 6000, 1},
        // Ties of the rounding (every odd value with shift 1, every value of 2 mod 4 with shift 2), both
        // saturation bounds, and shifts past 31 (rounded in doubles).
        ScCase{"sum ties shift 2", Op::Sum, Kind::S, true, {2, 33, 3, 48, 1, 48}, {3, 1}, 2, 1, 1},
        ScCase{"sum ties shift 1, unsigned", Op::Sum, Kind::U, false, {2, 31, 3, 32, 1, 32}, {1, 0}, 1, 1, 1},
        ScCase{"sum both bounds signed", Op::Sum, Kind::S, true, {2, 47, 4, 48, 1, 48}, {-3000, 2000}, 16, 65535, 1},
        ScCase{"max saturating unsigned", Op::Max, Kind::S, false, {2, 47, 4, 48, 1, 48}, {-300, 400}, 10, 20, 1},
        ScCase{"sum shift 34", Op::Sum, Kind::U, false, {2, 40, 3, 48, 1, 48}, {65536, 65536}, 34, 65535, 1},
        ScCase{"prod one input", Op::Prod, Kind::S, true, {1, 21, 3, 32, 1, 32}, {0, 0}, 2, 3, 1},
        ScCase{"sum scales at the 16-bit ends", Op::Sum, Kind::S, true, {2, 33, 3, 48, 1, 48}, {-32768, 32767}, 16, 300,
               1},
        ScCase{"max scales just past 16 bits", Op::Max, Kind::US, false, {2, 33, 3, 48, 1, 48}, {32768, -32769}, 16,
               300, 1},
        ScCase{"sum shift 45", Op::Sum, Kind::S, true, {2, 40, 3, 48, 1, 48}, {-8421504, 8421504}, 45, 65535, 1}),
    CaseName());

// Hand-computed values: 16 equal pixels per input, output byte and the value folded into the statistics.
struct ScValueCase {
  const char* name;
  Op op;
  Kind kind;
  bool signedOut;
  // kind may be US here, so hand-computed mixed cases are covered too.
  int32_t x0, x1, scale0, scale1, roundBits;
  uint16_t multiplier;
  int expectedByte;
  // This is the value cut to 32 bits, expected in scratch word 0 and folded into lane 0 of the
  // statistics.
  int32_t expectedValue;
};

class EltwiseScValueTest : public ::testing::TestWithParam<ScValueCase> {};

// Checks one hand-computed case in a single step: every column gets the same byte, and column 0's
// scratch word and lane 0's statistics are checked.
TEST_P(EltwiseScValueTest, WritesTheHandComputedByteAndValue) {
  const ScValueCase& v = GetParam();
  GuardedArea in(32), out(16), acc(64), table(8), stats(64);
  for (int x = 0; x < 16; ++x) {
    // x1 starts at byte 16. For US that is also where the signed block starts (height 1 x inPitch
    // 16).
    in.data()[x] = uint8_t(v.x0);
    in.data()[16 + x] = uint8_t(v.x1);
  }
  table.setWord(0, v.scale0);
  table.setWord(4, v.scale1);
  // The statistics start from -1 minimums and 0 maximums, as in the table test.
  for (int l = 0; l < 8; ++l) {
    stats.setWord(4 * l, -1);
    stats.setWord(32 + 4 * l, 0);
  }
  // One call with geometry {2,16,1,16,1,16}, so all of the work is one 16-column step.
  ScCase c{v.name, v.op, v.kind, v.signedOut, {2, 16, 1, 16, 1, 16}, {v.scale0, v.scale1}, v.roundBits,
           v.multiplier, 1};
  runSc(c, in.data(), out.data(), table.data(), acc.data(), stats.data());
  for (int x = 0; x < 16; ++x) EXPECT_EQ(out.data()[x], uint8_t(v.expectedByte)) << v.name << " column " << x;
  // Column 0 is an even column at index 0, so its value is in the first scratch word.
  EXPECT_EQ(acc.word(0), v.expectedValue) << v.name;
  // Every column holds the same value, so lane 0 ends at the start value folded with the expected
  // value.
  EXPECT_EQ(stats.word(0), std::min(-1, v.expectedValue)) << v.name;
  EXPECT_EQ(stats.word(32), std::max(0, v.expectedValue)) << v.name;
}

// Worked examples follow. "255x256 + 255x256" is 130560; times 1 and rounded by 8 bits it is 510,
// which saturates to 255. "255 x 255 product" is 65025, about 254.004 after 8 bits, giving 254.
// "-128 x 127" is -16256, exactly -127 after 7 bits. "half way goes up" is 3 x 32768 = 98304, or
// 1.5 after 16 bits, giving 2; its negative twin, -1.5, gives -1. "255 x 76800" is 19584000, about
// 149.4 after 17 bits, giving 149.
INSTANTIATE_TEST_SUITE_P(
    Values, EltwiseScValueTest,
    ::testing::Values(
        ScValueCase{"255x256 + 255x256", Op::Sum, Kind::U, false, 255, 255, 256, 256, 8, 1, 255, 130560},
        ScValueCase{"255 x 255 product", Op::Prod, Kind::U, false, 255, 255, 0, 0, 8, 1, 254, 65025},
        ScValueCase{"-128 x 127 product", Op::Prod, Kind::S, true, -128, 127, 0, 0, 7, 1, -127, -16256},
        ScValueCase{"product above bound, round 0", Op::Prod, Kind::U, true, 255, 255, 0, 0, 0, 1, 127, 65025},
        ScValueCase{"negative product to unsigned out", Op::Prod, Kind::US, false, 200, -3, 0, 0, 0, 1, 0, -600},
        ScValueCase{"half way goes up", Op::Sum, Kind::U, true, 3, 0, 1, 0, 16, 32768, 2, 3},
        ScValueCase{"negative half way goes up", Op::Sum, Kind::S, true, -3, 0, 1, 0, 16, 32768, -1, -3},
        ScValueCase{"max of negatives is 0", Op::Max, Kind::S, true, -5, -9, 4, 1, 16, 65000, 0, 0},
        ScValueCase{"255 x 76800", Op::Sum, Kind::U, false, 255, 0, 76800, 1, 17, 1, 149, 19584000},
        ScValueCase{"255 x 8421504 times 65535, 47 bits", Op::Sum, Kind::U, false, 255, 0, 8421504, 1, 40, 65535, 128,
                    2147483520}),
    [](const ::testing::TestParamInfo<ScValueCase>& info) { return CaseName()(info); });

}  // namespace
