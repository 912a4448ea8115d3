// Lane arithmetic at its operand widths: 17-bit products, 40-bit sums, 33-bit comparisons, 6-bit shift counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zema.h"
#include "zema_test_util.h"

using zema_test::Counts;
using zema_test::P2;
using zema_test::fill;
using zema_test::lanes_str;
using zema_test::set;

namespace {

// Selects which zema call the parameterised test makes; kMulAssign and kAddAssign test the
// in-place forms, whose result is read back from their first operand.
enum Op { kMul, kAdd, kSub, kMax, kMin, kShift, kSelect, kCmpGt, kAnd, kMulAssign, kAddAssign };

// Maps an Op to the zema function name shown in failure messages; any value not listed, kAddAssign
// included, falls to "vadd_assign".
const char* op_name(Op op) {
    switch (op) {
        case kMul: return "vmul";
        case kAdd: return "vadd";
        case kSub: return "vsub";
        case kMax: return "vmax";
        case kMin: return "vmin";
        case kShift: return "vshift";
        case kSelect: return "vselect";
        case kCmpGt: return "vcmpgt";
        case kAnd: return "vand";
        case kMulAssign: return "vmul_assign";
        default: return "vadd_assign";
    }
}

// One lane's operands and the value that lane must hold; a and b are the two operands of every op
// but vselect, and want is compared exactly against the 64-bit lane.
struct ArithCase {
    Op op;
    int64_t a;  // vselect: the condition
    int64_t b;  // vselect: the first choice
    int64_t c;  // vselect: the second choice (unused elsewhere)
    int64_t want;
};

// Formats the op with all three operands, c included even where the op ignores it, so a failing
// case can be told apart from the others.
std::string describe(const ArithCase& c) {
    return std::string(op_name(c.op)) + "(" + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " +
           std::to_string(c.c) + ")";
}

class LaneArithmetic : public ::testing::TestWithParam<ArithCase> {};

// Each case runs in one lane; the other lanes hold different operands (0 and 1) so that a lane mix-up shows.
TEST_P(LaneArithmetic, GivesTheModelledResult) {
    const ArithCase& c = GetParam();
    // Taken before the loop and compared after it, so none of the calls in any lane may change
    // these counters.
    const Counts before;
    for (int lane = 0; lane < 8; ++lane) {
        // Fresh registers on each pass, so every lane's run starts from the same 1, 0, 0
        // background.
        zema::VREG a, b, x;
        fill(a, 1);
        fill(b, 0);
        fill(x, 0);
        a.lanes[lane] = c.a;
        b.lanes[lane] = c.b;
        x.lanes[lane] = c.c;
        zema::VREG r;
        switch (c.op) {
            case kMul: r = zema::vmul(a, b); break;
            case kAdd: r = zema::vadd(a, b); break;
            case kSub: r = zema::vsub(a, b); break;
            case kMax: r = zema::vmax(a, b); break;
            case kMin: r = zema::vmin(a, b); break;
            case kShift: r = zema::vshift(a, b); break;
            case kSelect: r = zema::vselect(a, b, x); break;
            case kCmpGt: r = zema::vcmpgt(a, b); break;
            case kAnd: r = zema::vand(a, b); break;
            // The in-place forms write into a; b is only read, and the result is copied out of a.
            case kMulAssign: zema::vmul_assign(a, b); r = a; break;
            default: zema::vadd_assign(a, b); r = a; break;
        }
        EXPECT_EQ(r.lanes[lane], c.want) << describe(c) << " in lane " << lane << ": " << lanes_str(r);
        // Every op must hand back a register with no rounding, saturation or predicate attached.
        EXPECT_EQ(r.rounding, nullptr);
        EXPECT_EQ(r.saturation, nullptr);
        EXPECT_EQ(r.predicate, nullptr);
    }
    const Counts after;
    EXPECT_EQ(after.roundNull, before.roundNull);
    EXPECT_EQ(after.satNull, before.satNull);
}

// The expectations read each operand as signed 17 bits: 0x10000 is -65536, so times 2 gives
// -131072, 0x30000 keeps its low 17 bits 0x10000, 0x20000 + 2 reads as 2 and P2(40) + 7 as 7. The
// product itself is not narrowed, so 0xFFFF x 0xFFFF stays 4294836225.
INSTANTIATE_TEST_SUITE_P(
    Multiply, LaneArithmetic,
    ::testing::Values(ArithCase{kMul, 0x10000, 2, 0, -131072}, ArithCase{kMul, 0x1FFFF, 5, 0, -5},
                      ArithCase{kMul, 0xFFFF, 0xFFFF, 0, 4294836225}, ArithCase{kMul, -65536, -65536, 0, P2(32)},
                      ArithCase{kMul, 0x30000, 1, 0, -65536}, ArithCase{kMul, 255, -32768, 0, -8355840},
                      ArithCase{kMul, P2(40) + 7, 3, 0, 21}, ArithCase{kMul, -128, 65535, 0, -8388480},
                      ArithCase{kMulAssign, 0x1FFFF, 7, 0, -7}, ArithCase{kMulAssign, 300, 0x20000 + 2, 0, 600}));

// Operands are read as signed 40 bits but the sum is not rewrapped: P2(39) - 1 plus 1 gives
// P2(39), while P2(39) plus 0 gives -P2(39). Also -P2(39) plus -P2(39) reaches -P2(40), and P2(40)
// + 10 minus 3 reads its first operand as 10.
INSTANTIATE_TEST_SUITE_P(
    AddSubtract, LaneArithmetic,
    ::testing::Values(ArithCase{kAddAssign, P2(39) - 1, 1, 0, P2(39)}, ArithCase{kAddAssign, P2(39), 0, 0, -P2(39)},
                      ArithCase{kAddAssign, P2(40) + 1, 0, 0, 1}, ArithCase{kAddAssign, 0, P2(39), 0, -P2(39)},
                      ArithCase{kAddAssign, -P2(39), -P2(39), 0, -P2(40)},
                      ArithCase{kAdd, P2(39) - 1, 1, 0, P2(39)}, ArithCase{kAdd, -P2(39), -P2(39), 0, -P2(40)},
                      ArithCase{kAdd, P2(40) + 3, 4, 0, 7}, ArithCase{kSub, 5, 7, 0, -2},
                      ArithCase{kSub, -P2(39), P2(39) - 1, 0, -P2(40) + 1}, ArithCase{kSub, P2(40) + 10, 3, 0, 7}));

// Worked case for the rule below: for P2(33) + 5 against 3 the difference 2^33 + 2 has bit 33 set,
// so vmax returns 3 and vmin returns a reduced to 33 bits, which is 5. The value 4294967295 stays
// positive and beats 7.
INSTANTIATE_TEST_SUITE_P(
    MaxMin, LaneArithmetic,
    ::testing::Values(ArithCase{kMax, -1, 0, 0, 0}, ArithCase{kMax, 0, -1, 0, 0}, ArithCase{kMax, 5, 5, 0, 5},
                      ArithCase{kMax, 4294967295, 7, 0, 4294967295},
                      ArithCase{kMax, -P2(31), P2(31) - 1, 0, P2(31) - 1},
                      // Bit 33 of the difference decides: a 33-bit-wrapped operand compares by its wrap.
                      ArithCase{kMax, P2(33) + 5, 3, 0, 3}, ArithCase{kMax, P2(32), 0, 0, -P2(32)},
                      ArithCase{kMin, -1, 0, 0, -1}, ArithCase{kMin, 0, -1, 0, -1}, ArithCase{kMin, 5, 5, 0, 5},
                      ArithCase{kMin, 4294967295, 7, 0, 7}, ArithCase{kMin, -P2(31), P2(31) - 1, 0, -P2(31)},
                      ArithCase{kMin, P2(33) + 5, 3, 0, 5}));

// The count reads as signed 6 bits, positive shifting left and negative shifting right with the
// sign kept. So 63 and -1 both take -3 to -2, 64 is a count of 0, and 32 is -32, turning P2(35)
// into 8. Values and results are 40-bit, so 512 << 31 = 2^40 gives 0 and P2(39) - 1 << 1 gives -2.
INSTANTIATE_TEST_SUITE_P(
    Shift, LaneArithmetic,
    ::testing::Values(ArithCase{kShift, -3, -1, 0, -2}, ArithCase{kShift, -3, 63, 0, -2},
                      ArithCase{kShift, 512, 31, 0, 0}, ArithCase{kShift, P2(35), 32, 0, 8},
                      ArithCase{kShift, 1, 64, 0, 1}, ArithCase{kShift, 5, 1, 0, 10},
                      ArithCase{kShift, -1, 31, 0, -P2(31)}, ArithCase{kShift, P2(39) - 1, 1, 0, -2},
                      ArithCase{kShift, -5, 32, 0, -1}, ArithCase{kShift, P2(40) + 4, 1, 0, 8},
                      ArithCase{kShift, P2(38), 1, 0, -P2(39)}, ArithCase{kShift, -P2(39), 31, 0, 0},
                      ArithCase{kShift, 0x12345678, -16, 0, 0x1234}, ArithCase{kShift, -65536, -16, 0, -1}));

// Any nonzero condition, -1 included, picks the first choice, while P2(40) reads as zero. The
// chosen value returns at 40 bits: P2(40) + 1 gives 1 and P2(39) gives -P2(39). vcmpgt yields 1 or
// 0 on 40-bit operands, so P2(39) is not above 0, and vand also drops the bits above 40.
INSTANTIATE_TEST_SUITE_P(
    SelectCompareAnd, LaneArithmetic,
    ::testing::Values(ArithCase{kSelect, P2(40), 11, 22, 22}, ArithCase{kSelect, 1, 11, 22, 11},
                      ArithCase{kSelect, -1, 11, 22, 11}, ArithCase{kSelect, 0, 11, 22, 22},
                      ArithCase{kSelect, 1, P2(40) + 1, 22, 1}, ArithCase{kSelect, 0, 11, P2(39), -P2(39)},
                      ArithCase{kCmpGt, 1, 0, 0, 1}, ArithCase{kCmpGt, 0, 0, 0, 0}, ArithCase{kCmpGt, -1, 0, 0, 0},
                      ArithCase{kCmpGt, P2(39), 0, 0, 0}, ArithCase{kCmpGt, P2(40) + 1, 0, 0, 1},
                      ArithCase{kCmpGt, 0, -4294967296, 0, 1}, ArithCase{kAnd, 0x12345, 0xFFFF, 0, 0x2345},
                      ArithCase{kAnd, -1, 0xFFFF, 0, 0xFFFF}, ArithCase{kAnd, -65536 + 5, 0xFFFF, 0, 5},
                      ArithCase{kAnd, P2(40) + 0xFF, 0xFFFF, 0, 0xFF}));

// ---------------------------------------------------------------------------------------------------------
// In-place operations with a pending rounding on the source
// ---------------------------------------------------------------------------------------------------------

struct RoundedSourceCase {
    const char* name;
    // True runs vmul_assign, false runs vadd_assign.
    bool multiply;
    // Rounding shift given to vreg_round on the source register.
    int32_t shift;
    int64_t d;
    int64_t s;
    int64_t want;
};

class RoundedSource : public ::testing::TestWithParam<RoundedSourceCase> {};

// The destination carries saturation to [-1, 1], and the source carries a rounding and saturation
// to [0, 255]. The expectations show that only the source's rounding is used: on the product when
// multiplying, and on the source before the sum when adding.
TEST_P(RoundedSource, AppliesTheSourceRoundingOnly) {
    const RoundedSourceCase& c = GetParam();
    const Counts before;
    {
        zema::VREG d0, s0;
        fill(s0, c.s);
        zema::VREG d = zema::vreg_saturate(d0, -1, 1);  // the destination's own policy is not applied
        // Filling after vreg_saturate sets d's lanes while d keeps the saturation that is checked
        // again afterwards.
        fill(d, c.d);
        zema::VREG s = zema::vreg_saturate(zema::vreg_round(s0, c.shift), 0, 255);  // nor the source's saturation
        // Saved so the test can show the in-place call neither clears nor replaces the source's
        // rounding.
        zema::ROUNDFN* keepRound = s.rounding;
        if (c.multiply) zema::vmul_assign(d, s); else zema::vadd_assign(d, s);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(d.lanes[i], c.want) << c.name << " lane " << i;
        // The result drops any rounding but keeps the destination's own saturation, with its high
        // value of 1.
        EXPECT_EQ(d.rounding, nullptr) << c.name;
        ASSERT_NE(d.saturation, nullptr) << c.name;
        EXPECT_EQ(d.saturation->highValue, 1) << c.name;
        EXPECT_EQ(s.rounding, keepRound) << c.name;
    }
    // Taken after the inner block, once d, s, d0 and s0 are gone, so the live counts must be back
    // where they started.
    const Counts after;
    EXPECT_EQ(after.roundLive, before.roundLive);
    EXPECT_EQ(after.satLive, before.satLive);
}

// 300 / 256 rounds to 1, and with shift 1 both 3 / 2 and -3 / 2 are ties that go up, to 2 and -1.
// 384 >> 8 is 1.5, which rounds to 2, giving 12. 1300 shows that neither clamp applied, and shift
// 0 still wraps P2(39) to -P2(39).
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundedSource,
    ::testing::Values(RoundedSourceCase{"3 x 100 >> 8", true, 8, 3, 100, 1},
                      RoundedSourceCase{"product tie rounds up", true, 1, 3, 1, 2},
                      RoundedSourceCase{"negative product", true, 1, -3, 1, -1},
                      RoundedSourceCase{"10 + (384 >> 8 rounded)", false, 8, 10, 384, 12},
                      RoundedSourceCase{"300 + unclamped source", false, 0, 300, 1000, 1300},
                      RoundedSourceCase{"rounding wraps the source first", false, 0, 0, P2(39), -P2(39)}));

// ---------------------------------------------------------------------------------------------------------
// Broadcast, max-with-flag and the in-place interleave
// ---------------------------------------------------------------------------------------------------------

TEST(Broadcast, FillsEveryLaneWithoutPolicies) {
    // Includes 4294967295 and -P2(39), so a broadcast must keep the full 64-bit value unaltered in
    // every lane.
    const int64_t values[] = {0, 16, 4294967295, -1, -P2(39), 0xFFFF};
    for (int64_t v : values) {
        zema::VREG r = zema::vbroadcast(v);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(r.lanes[i], v) << "value " << v << " lane " << i;
        EXPECT_EQ(r.rounding, nullptr);
        EXPECT_EQ(r.saturation, nullptr);
    }
}

// flag is 1 only where a is strictly greater than b.
struct MaxFlagCase {
    int64_t a;
    int64_t b;
    int64_t max;
    int64_t flag;
};

class MaxFlag : public ::testing::TestWithParam<MaxFlagCase> {};

TEST_P(MaxFlag, GivesTheMaximumAndStrictlyGreaterFlag) {
    const MaxFlagCase& c = GetParam();
    zema::VREG a, b;
    fill(a, 0);
    fill(b, 9);
    // Only lane 5 carries the case; lane 0 pairs 0 with 9, so it must give max 9 and flag 0.
    a.lanes[5] = c.a;
    b.lanes[5] = c.b;
    const zema::VMAX_FLAG_RESULT r = zema::vmax_flag(a, b);
    // These lanes are read before the second call, because that call overwrites the same storage r
    // points to.
    EXPECT_EQ(r.max->lanes[5], c.max) << "a " << c.a << " b " << c.b;
    EXPECT_EQ(r.flag->lanes[5], c.flag) << "a " << c.a << " b " << c.b;
    EXPECT_EQ(r.max->lanes[0], 9);
    EXPECT_EQ(r.flag->lanes[0], 0);
    // The results live in the same two program-wide values on every call.
    const zema::VMAX_FLAG_RESULT again = zema::vmax_flag(b, a);
    EXPECT_EQ(again.max, r.max);
    EXPECT_EQ(again.flag, r.flag);
    // These reads happen after the swapped call and so see its values.
    EXPECT_EQ(r.max->rounding, nullptr);
    EXPECT_EQ(r.flag->saturation, nullptr);
}

// Equal inputs, 5 with 5 and -128 with -128, give flag 0.
INSTANTIATE_TEST_SUITE_P(Cases, MaxFlag,
                         ::testing::Values(MaxFlagCase{5, 3, 5, 1}, MaxFlagCase{3, 5, 5, 0}, MaxFlagCase{5, 5, 5, 0},
                                           MaxFlagCase{-128, -128, -128, 0}, MaxFlagCase{-1, -128, -1, 1},
                                           MaxFlagCase{0, 255, 255, 0}));

// The first register gets lanes 0 to 3 of e and o in alternation, and the second gets lanes 4 to
// 7, written in place into the registers x points to.
TEST(ExprInterleave, ReordersThePairIntoElementOrder) {
    zema::VREG e, o;
    const int64_t ev[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    const int64_t ov[8] = {20, 21, 22, 23, 24, 25, 26, 27};
    set(e, ev);
    set(o, ov);
    zema::VECTOR_EXPR x(&e, &o);
    zema::expr_interleave(x);
    const int64_t wantFirst[8] = {10, 20, 11, 21, 12, 22, 13, 23};
    const int64_t wantSecond[8] = {14, 24, 15, 25, 16, 26, 17, 27};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(e.lanes[i], wantFirst[i]) << "first lane " << i << ": " << lanes_str(e);
        EXPECT_EQ(o.lanes[i], wantSecond[i]) << "second lane " << i << ": " << lanes_str(o);
    }
    // The expression must still point at the same two registers afterwards.
    EXPECT_EQ(x.first, &e);
    EXPECT_EQ(x.second, &o);
}

}  // namespace
