// Requantising copies of the concatenation layer, checked against a plain per-element computation, and a few
// hand-computed values (ties, both saturation bounds, the 16-bit factor).
#include <ostream>
#include <string>

#include "kernel_test_support.h"
#include "zema_concat_kernels.h"
#include "zema_concat_steps.h"

namespace {

using namespace zarn_test;

// The five copies under test; the first pair of letters names the input type and the second the
// output type, and the bias member adds instead of multiplying.
enum class Member { U8U8, S8U8, S8S8, U8S8, AddBiasU8S8 };

// Names for failure messages; they match the kernel function names without the zema_concat_
// prefix.
const char* memberName(Member m) {
  switch (m) {
    case Member::U8U8: return "requant_u8_u8";
    case Member::S8U8: return "requant_s8_u8";
    case Member::S8S8: return "requant_s8_s8";
    case Member::U8S8: return "requant_u8_s8";
    case Member::AddBiasU8S8: return "add_bias_u8_s8";
  }
  return "?";
}

// Signedness of input and output bytes, which picks the sign extension and the saturation bounds
// in expectedElement.
bool inSigned(Member m) { return m == Member::S8U8 || m == Member::S8S8; }
bool outSigned(Member m) { return m == Member::S8S8 || m == Member::U8S8 || m == Member::AddBiasU8S8; }

// Wraps the raw pointers in zema::VPTR and forwards every other argument unchanged to the chosen
// kernel.
void callMember(Member m, uint8_t* in, uint8_t* out, uint32_t factorSlot, uint32_t height, uint32_t width,
                uint32_t inPitch, uint32_t outPitch, uint32_t roundBits) {
  zema::VPTR inPtr(in);
  zema::VPTR outPtr(out);
  switch (m) {
    case Member::U8U8:
      zema_concat_requant_u8_u8(inPtr, outPtr, factorSlot, height, width, inPitch, outPitch, roundBits);
      break;
    case Member::S8U8:
      zema_concat_requant_s8_u8(inPtr, outPtr, factorSlot, height, width, inPitch, outPitch, roundBits);
      break;
    case Member::S8S8:
      zema_concat_requant_s8_s8(inPtr, outPtr, factorSlot, height, width, inPitch, outPitch, roundBits);
      break;
    case Member::U8S8:
      zema_concat_requant_u8_s8(inPtr, outPtr, factorSlot, height, width, inPitch, outPitch, roundBits);
      break;
    case Member::AddBiasU8S8:
      zema_concat_add_bias_u8_s8(inPtr, outPtr, factorSlot, height, width, inPitch, outPitch, roundBits);
      break;
  }
}

// What one element becomes, computed plainly: the factor is the slot's low 16 bits (unsigned for the
// multiplying members, signed for the bias), rounding adds half and shifts right.
int32_t expectedElement(Member m, uint8_t byte, uint32_t factorSlot, uint32_t roundBits) {
  // A signed input byte is sign-extended, so 0xFD reads as -3.
  const int64_t x = inSigned(m) ? static_cast<int8_t>(byte) : byte;
  int64_t v;
  if (m == Member::AddBiasU8S8) {
    // The bias is the slot's low 16 bits read as signed: 0xFF80 gives -128 and 0x8000 gives
    // -32768.
    v = x + static_cast<int16_t>(static_cast<uint16_t>(factorSlot));
  } else {
    // The factor is read as unsigned, so 65537 gives 1 and 40000 stays positive.
    v = x * static_cast<int64_t>(static_cast<uint16_t>(factorSlot));
  }
  // Only the low 16 bits of the shift slot count, so 0x10008 shifts by 8.
  const uint32_t slot = roundBits & 0xFFFFu;
  const uint32_t s = slot > 63 ? 63 : slot;  // the lanes' rounding shift stops at 63
  // Adding half and shifting arithmetically rounds ties upward: with factor 32768 and shift 16, 3
  // gives (98304 + 32768) >> 16 = 2 and -3 gives (-98304 + 32768) >> 16 = -1.
  if (s > 0) v = (v + (int64_t{1} << (s - 1))) >> s;
  // Saturates to the output type's range.
  const int64_t lo = outSigned(m) ? -128 : 0;
  const int64_t hi = outSigned(m) ? 127 : 255;
  return static_cast<int32_t>(v < lo ? lo : (v > hi ? hi : v));
}

// One block call: the kernel, factor slot, block shape, row pitches in bytes and the shift slot.
struct BlockCase {
  const char* name;
  Member member;
  uint32_t factorSlot;
  uint16_t height;
  uint16_t width;
  uint16_t inPitch;
  uint16_t outPitch;
  uint32_t roundBits;  // the whole slot
};

std::ostream& operator<<(std::ostream& os, const BlockCase& c) {
  return os << c.name << " (" << memberName(c.member) << ", factor " << c.factorSlot << ", " << c.height << " x "
            << c.width << ", pitches " << c.inPitch << "/" << c.outPitch << ", shift " << c.roundBits << ")";
}

class ConcatBlockTest : public ::testing::TestWithParam<BlockCase> {};

// Every row's 16 x ceil(width / 16) bytes are written with the plain result; nothing else is touched.
TEST_P(ConcatBlockTest, MatchesPlainRequantisation) {
  const BlockCase& c = GetParam();
  // Rows are processed in whole 16-byte groups, so width 20 gives 2 groups and 32 bytes per row.
  const uint32_t groups = (c.width + 15u) / 16u;
  // The extra room lets the last row's whole groups, plus 16 more bytes, fit beyond height times
  // pitch.
  const size_t inBytes = size_t(c.height) * c.inPitch + 16u * groups + 16u;
  const size_t outBytes = size_t(c.height) * c.outPitch + 16u * groups + 16u;
  GuardedArea in(inBytes);
  // The seed varies with the block shape, so rows with different shapes see different data.
  std::mt19937 rng(1234u + c.width * 7u + c.height);
  fillRandom(in, rng);
  // A few fixed values at the start: both ends and zero.
  const uint8_t fixed[] = {0, 1, 127, 128, 255, 0x80, 0x7F, 0xFF};
  // The bound keeps the fixed values inside the buffer.
  for (size_t k = 0; k < sizeof(fixed) && k < inBytes; ++k) in.data()[k] = fixed[k];
  GuardedArea out(outBytes);
  GuardedArea want(outBytes);
  // The expected bytes cover every column of the whole groups, not just the width.
  for (uint32_t r = 0; r < c.height; ++r) {
    for (uint32_t e = 0; e < 16u * groups; ++e) {
      const uint8_t x = in.data()[r * c.inPitch + e];
      want.data()[r * c.outPitch + e] = lowByte(expectedElement(c.member, x, c.factorSlot, c.roundBits));
    }
  }
  callMember(c.member, in.data(), out.data(), c.factorSlot, c.height, c.width, c.inPitch, c.outPitch, c.roundBits);
  // Turns a differing byte offset into a line and column of the output pitch, avoiding division
  // when the pitch is 0.
  auto where = [&](ptrdiff_t b) {
    return "line " + std::to_string(c.outPitch ? b / c.outPitch : 0) + " column " +
           std::to_string(c.outPitch ? b % c.outPitch : b);
  };
  EXPECT_TRUE(sameBytes(out, want, where)) << c;
}

// With factor 65535, input 255 gives the largest product, 16711425, just under 2^24: shift 24 adds
// 2^23 and gives 1, shift 25 gives 0, and shifts 64 and 1000 are computed as 63.
INSTANTIATE_TEST_SUITE_P(
    Table, ConcatBlockTest,
    ::testing::Values(
        BlockCase{"layer block u8 u8", Member::U8U8, 40000, 32, 32, 32, 32, 16},
        BlockCase{"layer block s8 u8", Member::S8U8, 51234, 32, 32, 32, 32, 16},
        BlockCase{"layer block s8 s8", Member::S8S8, 65535, 32, 32, 32, 32, 16},
        BlockCase{"layer block u8 s8", Member::U8S8, 20000, 32, 32, 32, 32, 16},
        BlockCase{"shift 24", Member::U8U8, 65535, 32, 32, 32, 32, 24},
        BlockCase{"width 20 rewrites 32 per row", Member::S8S8, 33000, 3, 20, 40, 48, 16},
        BlockCase{"width 1", Member::U8S8, 300, 5, 1, 16, 16, 8},
        BlockCase{"width 15", Member::S8U8, 1000, 2, 15, 16, 16, 4},
        BlockCase{"width 17", Member::U8U8, 257, 2, 17, 33, 40, 8},
        BlockCase{"width 0 touches nothing", Member::U8U8, 1000, 4, 0, 16, 16, 8},
        BlockCase{"height 0 touches nothing", Member::S8S8, 1000, 0, 32, 32, 32, 8},
        BlockCase{"shift 0 saturates without rounding", Member::U8S8, 1, 2, 16, 16, 16, 0},
        BlockCase{"factor 0", Member::S8S8, 0, 2, 32, 32, 32, 16},
        BlockCase{"only low 16 bits of the factor", Member::U8U8, 65537, 2, 16, 16, 16, 0},
        BlockCase{"only low 16 bits of the shift", Member::U8U8, 300, 2, 16, 16, 16, 0x10008},
        BlockCase{"bias -128", Member::AddBiasU8S8, 0xFF80, 32, 32, 32, 32, 0},
        BlockCase{"bias 200 shift 1", Member::AddBiasU8S8, 200, 4, 32, 32, 32, 1},
        BlockCase{"bias -32768", Member::AddBiasU8S8, 0x8000, 2, 16, 16, 16, 0},
        // Rounding shifts around the largest product (below 2^24) and past the lanes' 63.
        BlockCase{"shift 23 s8 s8", Member::S8S8, 65535, 4, 32, 32, 32, 23},
        BlockCase{"shift 24 s8 u8", Member::S8U8, 65535, 4, 32, 32, 32, 24},
        BlockCase{"shift 25 s8 s8", Member::S8S8, 65535, 4, 32, 32, 32, 25},
        BlockCase{"shift 31 u8 u8", Member::U8U8, 65535, 4, 32, 32, 32, 31},
        BlockCase{"shift 63 s8 s8", Member::S8S8, 65535, 4, 32, 32, 32, 63},
        BlockCase{"shift 64 u8 s8", Member::U8S8, 65535, 4, 32, 32, 32, 64},
        BlockCase{"shift 1000 s8 s8", Member::S8S8, 65535, 4, 32, 32, 32, 1000},
        BlockCase{"bias -32768 shift 16", Member::AddBiasU8S8, 0x8000, 2, 16, 16, 16, 16},
        BlockCase{"bias -32768 shift 40", Member::AddBiasU8S8, 0x8000, 2, 16, 16, 16, 40}),
    CaseName());

// In place: the output starts inside the input, so a step's store changes bytes that later steps read. The
// expected bytes come from a plain walk of the steps in order, each reading its 16 bytes as the buffer holds
// them at that moment, then writing its 16.
struct InPlaceCase {
  const char* name;
  Member member;
  uint32_t factorSlot;
  uint16_t height, width, inPitch, outPitch;
  uint32_t roundBits;
  size_t outStart;  // byte offset of the output inside the input
};

std::ostream& operator<<(std::ostream& os, const InPlaceCase& c) {
  return os << c.name << " (" << memberName(c.member) << ", output at byte " << c.outStart << ")";
}

class ConcatInPlaceTest : public ::testing::TestWithParam<InPlaceCase> {};

TEST_P(ConcatInPlaceTest, StepsReadWhatEarlierStepsWrote) {
  const InPlaceCase& c = GetParam();
  const uint32_t groups = (c.width + 15u) / 16u;
  // Room for the output's offset and the wider of the two pitches over every row, plus the extra
  // for whole groups.
  const size_t bytes = c.outStart + size_t(c.height) * std::max(c.inPitch, c.outPitch) + 16u * groups + 16u;
  GuardedArea buf(bytes);
  std::mt19937 rng(99u + c.width);
  fillRandom(buf, rng);
  // The expectation starts as a copy of the random bytes, so bytes outside the output rows are
  // expected unchanged.
  GuardedArea want = buf;
  for (uint32_t r = 0; r < c.height; ++r) {
    for (uint32_t g = 0; g < groups; ++g) {
      uint8_t step[16];
      // A group's 16 results are all computed before any is stored, so a step never reads its own
      // writes.
      for (uint32_t e = 0; e < 16; ++e) {
        step[e] = lowByte(expectedElement(c.member, want.data()[r * c.inPitch + 16 * g + e], c.factorSlot, c.roundBits));
      }
      // With the output 16 bytes on and pitch 48, group 0 of a row writes bytes 16 to 31 of that
      // row, which group 1 then reads as its input.
      for (uint32_t e = 0; e < 16; ++e) want.data()[c.outStart + r * c.outPitch + 16 * g + e] = step[e];
    }
  }
  callMember(c.member, buf.data(), buf.data() + c.outStart, c.factorSlot, c.height, c.width, c.inPitch, c.outPitch,
             c.roundBits);
  // The whole buffer is compared, the input part included.
  EXPECT_TRUE(sameBytes(buf, want, [](ptrdiff_t b) { return "byte " + std::to_string(b); })) << c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConcatInPlaceTest,
    ::testing::Values(InPlaceCase{"over its own input", Member::U8U8, 40000, 4, 40, 48, 48, 16, 0},
                      InPlaceCase{"output 5 bytes on", Member::S8S8, 30000, 4, 40, 48, 48, 14, 5},
                      InPlaceCase{"output 16 bytes on", Member::S8U8, 65535, 3, 32, 48, 48, 16, 16},
                      InPlaceCase{"output a line on", Member::U8S8, 300, 4, 20, 32, 32, 8, 32},
                      InPlaceCase{"bias, output 3 bytes on", Member::AddBiasU8S8, 0xFF80, 3, 33, 48, 48, 0, 3}),
    [](const ::testing::TestParamInfo<InPlaceCase>& info) { return CaseName()(info); });

// One element value worked out by hand, with its shift slot and expected output.
struct ValueCase {
  const char* name;
  Member member;
  uint32_t factorSlot;
  uint16_t roundBits;
  uint8_t input;
  int32_t output;  // as the output type reads it
};

std::ostream& operator<<(std::ostream& os, const ValueCase& c) {
  return os << c.name << " (" << memberName(c.member) << ", input " << int(c.input) << ")";
}

class ConcatValueTest : public ::testing::TestWithParam<ValueCase> {};

// Hand-computed single elements, placed in a 16-element group of the same value.
TEST_P(ConcatValueTest, GivesTheHandComputedValue) {
  const ValueCase& c = GetParam();
  GuardedArea in(16);
  GuardedArea out(16);
  // All 16 input bytes hold the value, so exactly one group of one row is converted.
  for (int k = 0; k < 16; ++k) in.data()[k] = c.input;
  callMember(c.member, in.data(), out.data(), c.factorSlot, 1, 16, 16, 16, c.roundBits);
  for (int k = 0; k < 16; ++k) {
    // Signed outputs are read back through int8_t, so 0xFF compares as -1.
    const int32_t got = outSigned(c.member) ? int32_t(static_cast<int8_t>(out.data()[k])) : out.data()[k];
    ASSERT_EQ(got, c.output) << c << " column " << k;
  }
  // Sentinel bytes on both sides of the output show the kernel wrote nothing outside its 16 bytes.
  for (size_t i = 0; i < kGuardBytes; ++i) {
    ASSERT_EQ(out.raw()[i], kSentinel) << c << ": guard before the output";
    ASSERT_EQ(out.raw()[out.raw().size() - 1 - i], kSentinel) << c << ": guard after the output";
  }
}

// Worked values: 100 x 40000 = 4000000, plus 32768, shifted by 16 gives 61; 255 x 65535 rounds to
// 255, which a signed output saturates to 127; -128 x 65535 rounds to -128, clamped to 0 for an
// unsigned output; 255 - 32768 = -32513 saturates to -128.
INSTANTIATE_TEST_SUITE_P(
    Table, ConcatValueTest,
    ::testing::Values(ValueCase{"tie 3 rounds up", Member::S8S8, 32768, 16, 3, 2},
                      ValueCase{"tie -3 rounds up", Member::S8S8, 32768, 16, static_cast<uint8_t>(-3), -1},
                      ValueCase{"tie 1", Member::S8S8, 32768, 16, 1, 1},
                      ValueCase{"tie -1", Member::S8S8, 32768, 16, static_cast<uint8_t>(-1), 0},
                      ValueCase{"largest product unsigned", Member::U8U8, 65535, 16, 255, 255},
                      ValueCase{"largest product signed", Member::U8S8, 65535, 16, 255, 127},
                      ValueCase{"copy unchanged", Member::U8U8, 1, 0, 200, 200},
                      ValueCase{"above 127 to 127", Member::U8S8, 1, 0, 200, 127},
                      ValueCase{"negative to 0", Member::S8U8, 65535, 16, static_cast<uint8_t>(-128), 0},
                      ValueCase{"factor 40000 positive", Member::S8S8, 40000, 16, 100, 61},
                      ValueCase{"bias -128 maps 0", Member::AddBiasU8S8, 0xFF80, 0, 0, -128},
                      ValueCase{"bias -128 maps 128", Member::AddBiasU8S8, 0xFF80, 0, 128, 0},
                      ValueCase{"bias -128 maps 255", Member::AddBiasU8S8, 0xFF80, 0, 255, 127},
                      ValueCase{"bias 200", Member::AddBiasU8S8, 200, 0, 255, 127},
                      ValueCase{"bias -32768", Member::AddBiasU8S8, 0x8000, 0, 255, -128}),
    CaseName());

// The two row forms of the copies' fast path on every byte value: the table lookup (with a table of the plain
// results) and, where this processor has AVX2, the arithmetic in 32-bit lanes, for every member over factors
// and shifts from the smallest to the largest the lanes form take.
TEST(ConcatRowForms, EveryByteValueGivesThePlainResult) {
  const Member members[] = {Member::U8U8, Member::S8U8, Member::S8S8, Member::U8S8, Member::AddBiasU8S8};
  const uint32_t factors[] = {0, 1, 255, 40000, 65535, 0x8000, 0x7FFF};
  const uint32_t shifts[] = {0, 1, 8, 16, 23, 24};
  GuardedArea in(256);
  // Byte b holds value b, so a mismatch's position names the failing value.
  for (uint32_t b = 0; b < 256; ++b) in.data()[b] = uint8_t(b);
  for (const Member m : members) {
    for (const uint32_t factor : factors) {
      for (const uint32_t shift : shifts) {
        GuardedArea want(256);
        uint8_t table[256];
        for (uint32_t b = 0; b < 256; ++b) {
          // The table holds each byte value's plain result, and row_table must turn every input
          // byte into its table entry.
          table[b] = lowByte(expectedElement(m, uint8_t(b), factor, shift));
          want.data()[b] = table[b];
        }
        const std::string name = std::string(memberName(m)) + " factor " + std::to_string(factor) + " shift " +
                                 std::to_string(shift);
        auto where = [](ptrdiff_t b) { return "byte value " + std::to_string(b); };
        GuardedArea got(256);
        zema::concat_steps::row_table(in.data(), got.data(), 256, table);
        EXPECT_TRUE(sameBytes(got, want, where)) << "table: " << name;
#if ZEMA_HAVE_AVX2_FORMS
        // Without AVX2 on this processor the lanes form is skipped for this combination.
        if (!zema::avx2_available()) continue;
        const bool multiply = m != Member::AddBiasU8S8;
        // The lanes take the factor as unsigned 16 bits when multiplying and sign-extended for the
        // bias (0x8000 is 32768 or -32768), the rounding half (0 for shift 0), the shift and the
        // output bounds; shifts up to 24 keep the half within 32 bits.
        const zema::concat_steps::ARITH a{multiply ? int32_t(uint16_t(factor)) : int32_t(int16_t(uint16_t(factor))),
                                          shift > 0 ? int32_t(1) << (shift - 1) : 0, int32_t(shift),
                                          outSigned(m) ? -128 : 0, outSigned(m) ? 127 : 255};
        GuardedArea lanes(256);
        // The template arguments are chosen as input signed, then multiplying: the bias member
        // gets false/false, signed-input members true/true and unsigned-input multipliers
        // false/true.
        if (!multiply)
          zema::concat_steps::row_avx2<false, false>(in.data(), lanes.data(), 256, a);
        else if (inSigned(m))
          zema::concat_steps::row_avx2<true, true>(in.data(), lanes.data(), 256, a);
        else
          zema::concat_steps::row_avx2<false, true>(in.data(), lanes.data(), 256, a);
        EXPECT_TRUE(sameBytes(lanes, want, where)) << "avx2: " << name;
#endif
      }
    }
  }
}

}  // namespace
