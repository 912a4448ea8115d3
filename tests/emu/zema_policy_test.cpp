// Vector values, the rounding and saturation policies, their builders and their reference counts.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "zema.h"
#include "zema_test_util.h"

using zema_test::Counts;
using zema_test::P2;
using zema_test::fill;
using zema_test::lanes_str;

namespace {

// Extremes of the 64-bit slot, used below to show the rounding addend wrapping and the 40-bit wrap
// at both ends of the range.
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// ---------------------------------------------------------------------------------------------------------
// Rounding: add 2^(s-1), shift right arithmetically, wrap to 40 bits.
// ---------------------------------------------------------------------------------------------------------

struct RoundCase {
    const char* name;
    // Bits dropped by the rounding; the cases show that zero and negative shifts only wrap, and
    // that shifts above 63 act as 63.
    int32_t shift;
    int64_t in;
    int64_t out;
};

class RoundBasic : public ::testing::TestWithParam<RoundCase> {};

// Worked ties at shift 8: 128 + 128 = 256, >> 8 = 1; -128 + 128 = 0, >> 8 = 0; -129 + 128 = -1,
// and the arithmetic shift keeps -1. So ties always go toward plus infinity.
TEST_P(RoundBasic, AppliesHalfUpThenWrapsTo40Bits) {
    const RoundCase& c = GetParam();
    zema::ROUND_BASIC r(c.shift);
    EXPECT_EQ(r.apply(c.in), c.out) << c.name << ": shift " << c.shift << ", value " << c.in;
    // The same rounding reached through the base class.
    const zema::ROUNDFN& base = r;
    EXPECT_EQ(base.apply(c.in), c.out) << c.name;
}

// Traces: "result wraps after the shift" gives P2(43) + 8 + 8 = P2(43) + 16, >> 4 = P2(39) + 1,
// which is one past the 40-bit top and becomes -P2(39) + 1. For "addend wraps at the top", kMax64
// + 1 wraps to kMin64, >> 1 = -P2(62), and the 40-bit wrap of that is 0. For "shift 31 large",
// 5·P2(31) + P2(30) + P2(30) = 6·P2(31), >> 31 = 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoundBasic,
    ::testing::Values(
        RoundCase{"tie up", 8, 128, 1}, RoundCase{"below tie", 8, 127, 0},
        RoundCase{"negative tie goes up", 8, -128, 0}, RoundCase{"below negative tie", 8, -129, -1},
        RoundCase{"shift 1, 3", 1, 3, 2}, RoundCase{"shift 1, -3", 1, -3, -1},
        RoundCase{"shift 1, -1", 1, -1, 0}, RoundCase{"shift 1, -2", 1, -2, -1},
        RoundCase{"shift 0 only wraps", 0, P2(39), -P2(39)},
        RoundCase{"shift 0 keeps 40-bit", 0, P2(39) - 1, P2(39) - 1},
        RoundCase{"shift 0 drops bit 40", 0, P2(40) + 5, 5},
        RoundCase{"shift 31 tie", 31, P2(30), 1}, RoundCase{"shift 31 below tie", 31, P2(30) - 1, 0},
        RoundCase{"shift 31 negative tie", 31, -P2(30), 0},
        RoundCase{"shift 31 below negative tie", 31, -P2(30) - 1, -1},
        RoundCase{"shift 31 large", 31, 5 * P2(31) + P2(30), 6},
        RoundCase{"negative shift only wraps", -3, 100, 100},
        RoundCase{"negative shift wraps", -1, P2(39), -P2(39)},
        RoundCase{"shift 32 tie", 32, P2(31), 1}, RoundCase{"shift 32 below tie", 32, P2(31) - 1, 0},
        RoundCase{"shift 40", 40, P2(39), 1}, RoundCase{"shift 62", 62, P2(61), 1},
        RoundCase{"shift 62 negative", 62, -P2(61) - 1, -1},
        RoundCase{"result wraps after the shift", 4, P2(43) + 8, -P2(39) + 1},
        RoundCase{"addend wraps at the top", 1, kMax64, 0},
        RoundCase{"most negative slot", 8, kMin64, 0},
        RoundCase{"shift above 63 acts as 63", 200, 5, 0}));

// ---------------------------------------------------------------------------------------------------------
// Saturation: threshold rule, high test first; clamp modes per destination.
// ---------------------------------------------------------------------------------------------------------

struct SatCase {
    const char* name;
    // Passed to vreg_saturate as both the low threshold and the low value; hi likewise, so a value
    // past a bound is replaced by that bound.
    int32_t lo;
    int32_t hi;
    int64_t in;
    int64_t out;
};

class SatThreshold : public ::testing::TestWithParam<SatCase> {};

// Reversed bounds show the order of the tests. With (100, 50) and value 60, the high test (60 >=
// 50) fires first, so the result is 50 even though 60 < 100. With value 40 only the low test
// fires, so the result is 100.
TEST_P(SatThreshold, HighTestFirstThenLow) {
    const SatCase& c = GetParam();
    // Snapshot of the registries, so the test can show that the saturation policy built inside the
    // block is released when s goes out of scope.
    const Counts before;
    {
        zema::VREG v;
        // The builder takes v's policies, which are null here, and attaches a fresh saturation
        // policy whose thresholds equal its values.
        zema::VREG s = zema::vreg_saturate(v, c.lo, c.hi);
        ASSERT_NE(s.saturation, nullptr);
        EXPECT_EQ(s.saturation->lowThreshold, c.lo);
        EXPECT_EQ(s.saturation->lowValue, c.lo);
        EXPECT_EQ(s.saturation->highThreshold, c.hi);
        EXPECT_EQ(s.saturation->highValue, c.hi);
        // Both clamp flags start at zero, so only the threshold rule decides the results checked
        // below.
        EXPECT_EQ(s.saturation->clampToBits, 0);
        EXPECT_EQ(s.saturation->clampToStoreType, 0);
        int32_t g = 0;
        zema::VPTR p;
        zema::VACCESS acc{&p, &g};
        // "slot outside 40 bits" expects 255 for P2(40) + 3. If the value were wrapped to 40 bits
        // first it would be 3 and lie inside the range, so the thresholds compare the full slot.
        EXPECT_EQ(zema::round_saturate_s32(acc, &s, c.in, false), c.out)
            << c.name << ": bounds (" << c.lo << ", " << c.hi << "), value " << c.in;
    }
    const Counts after;
    // Both VREGs are destroyed by now, so the live saturation count must be back at the snapshot.
    EXPECT_EQ(after.satLive, before.satLive);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SatThreshold,
    ::testing::Values(SatCase{"upper bound itself", 0, 255, 255, 255}, SatCase{"above upper", 0, 255, 256, 255},
                      SatCase{"below lower", 0, 255, -1, 0}, SatCase{"lower bound itself", 0, 255, 0, 0},
                      SatCase{"inside", 0, 255, 254, 254}, SatCase{"signed low", -128, 127, -129, -128},
                      SatCase{"signed high", -128, 127, 40000, 127},
                      SatCase{"reversed: at or above high wins", 100, 50, 60, 50},
                      SatCase{"reversed: below low", 100, 50, 40, 100},
                      SatCase{"reversed: far above", 100, 50, 200, 50},
                      SatCase{"slot outside 40 bits", 0, 255, P2(40) + 3, 255},
                      SatCase{"negative slot outside 40 bits", 0, 255, -P2(41), 0},
                      SatCase{"int32 bounds, above", INT32_MIN, INT32_MAX, P2(31), INT32_MAX},
                      SatCase{"int32 bounds, below", INT32_MIN, INT32_MAX, -P2(31) - 1, INT32_MIN},
                      SatCase{"int32 bounds, far above", INT32_MIN, INT32_MAX, P2(35), INT32_MAX}));

struct ClampCase {
    const char* name;
    // Exactly one of the two clamp flags is set from this field; the test then writes bits into
    // the policy as well.
    bool storeType;  // else bit count
    int32_t bits;
    int dst;  // 0 s32, 1 s16, 2 u16, 3 s8, 4 u8
    int64_t in;
    int64_t out;
};

class SatClampModes : public ::testing::TestWithParam<ClampCase> {};

// Ranges traced from the cases: for a 4-bit clamp into a signed destination the range is -8..7, so
// 9 → 7 and -9 → -8. Into an unsigned destination it is 0..15, so 16 → 15 and -1 → 0. The
// signedness comes from the destination function, not from bits.
TEST_P(SatClampModes, ClampToTheDestination) {
    const ClampCase& c = GetParam();
    zema::VREG v;
    // Thresholds 0 and 0 would send 11 to 0, yet "bits 4 inside" expects 11. So once a clamp flag
    // is set, these thresholds take no part in the result.
    zema::VREG s = zema::vreg_saturate(v, 0, 0);
    s.saturation->clampToStoreType = c.storeType ? 1 : 0;
    s.saturation->clampToBits = c.storeType ? 0 : 1;
    s.saturation->bits = c.bits;
    int32_t g = 0;
    zema::VPTR p;
    zema::VACCESS acc{&p, &g};
    int64_t got = 0;
    switch (c.dst) {
        case 0: got = zema::round_saturate_s32(acc, &s, c.in); break;
        case 1: got = zema::round_saturate_s16(acc, &s, c.in); break;
        case 2: got = zema::round_saturate_u16(acc, &s, c.in); break;
        case 3: got = zema::round_saturate_s8(acc, &s, c.in); break;
        default: got = zema::round_saturate_u8(acc, &s, c.in); break;
    }
    EXPECT_EQ(got, c.out) << c.name << ": value " << c.in;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SatClampModes,
    ::testing::Values(ClampCase{"type s8 high", true, 0, 3, 200, 127}, ClampCase{"type s8 low", true, 0, 3, -200, -128},
                      ClampCase{"type u8 low", true, 0, 4, -5, 0}, ClampCase{"type u8 high", true, 0, 4, 300, 255},
                      ClampCase{"type u16 high", true, 0, 2, 70000, 65535},
                      ClampCase{"type s16 low", true, 0, 1, -40000, -32768},
                      ClampCase{"type s32 high", true, 0, 0, P2(33), INT32_MAX},
                      ClampCase{"bits 4 signed high", false, 4, 3, 9, 7},
                      ClampCase{"bits 4 signed low", false, 4, 1, -9, -8},
                      ClampCase{"bits 4 unsigned high", false, 4, 4, 16, 15},
                      ClampCase{"bits 4 unsigned negative", false, 4, 2, -1, 0},
                      ClampCase{"bits 4 inside", false, 4, 4, 11, 11}));

// ---------------------------------------------------------------------------------------------------------
// Reference counts and builders
// ---------------------------------------------------------------------------------------------------------

TEST(PolicyCounts, NullValueConstructionIsBalanced) {
    const Counts before;
    {
        zema::VREG a;
        zema::VECTOR_EXPR e(&a, &a);
        // One VREG and one VECTOR_EXPR each count as a holder of the null key in both registries,
        // so each null-key count rises by exactly 2.
        EXPECT_EQ(zema::round_registry.count(nullptr), before.roundNull + 2);
        EXPECT_EQ(zema::sat_registry.count(nullptr), before.satNull + 2);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(a.lanes[i], 0) << "lane " << i;
        EXPECT_EQ(a.rounding, nullptr);
        EXPECT_EQ(a.saturation, nullptr);
        EXPECT_EQ(a.predicate, nullptr);
    }
    const Counts after;
    // Destroying both values must hand back every null-key share they took, or the counts would
    // drift from test to test.
    EXPECT_EQ(after.roundNull, before.roundNull);
    EXPECT_EQ(after.satNull, before.satNull);
    EXPECT_EQ(after.roundLive, before.roundLive);
    EXPECT_EQ(after.satLive, before.satLive);
}

TEST(PolicyCounts, SharedPolicyFreedBySecondHolder) {
    const Counts before;
    {
        zema::VREG src;
        zema::VREG* copy = nullptr;
        {
            // A fresh rounding policy starts with a reference count of 1, held by a alone.
            zema::VREG a = zema::vreg_round(src, 4);
            zema::ROUNDFN* r = a.rounding;
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(zema::round_registry.count(r), 1);
            // The copy is made on the heap so that it outlives a, which lets the test watch the
            // count fall to 1 and not to 0.
            copy = new zema::VREG(a);
            EXPECT_EQ(copy->rounding, r);
            EXPECT_EQ(zema::round_registry.count(r), 2);
        }
        // The first holder is gone: the policy lives on in the copy.
        EXPECT_EQ(zema::round_registry.live, before.roundLive + 1);
        EXPECT_EQ(zema::round_registry.count(copy->rounding), 1);
        delete copy;
        // Deleting the last holder frees the policy, so the live count returns to the snapshot.
        EXPECT_EQ(zema::round_registry.live, before.roundLive);
    }
    const Counts after;
    EXPECT_EQ(after.roundNull, before.roundNull);
    EXPECT_EQ(after.satNull, before.satNull);
}

TEST(PolicyCounts, RoundingTwiceKeepsOnlyTheNewPolicy) {
    const Counts before;
    {
        zema::VREG v;
        fill(v, 77);
        zema::VREG a = zema::vreg_round(v, 3);
        zema::ROUNDFN* first = a.rounding;
        // The builder moves the policies out of its source, leaving a.rounding null. Because a was
        // the only holder of first, that policy is freed here, and only b's policy stays live.
        zema::VREG b = zema::vreg_round(a, 5);  // a was the last holder of `first`: freed
        EXPECT_EQ(zema::round_registry.live, before.roundLive + 1);
        ASSERT_NE(b.rounding, nullptr);
        ASSERT_NE(b.rounding->basic, nullptr);
        EXPECT_EQ(b.rounding->basic->shift, 5);
        EXPECT_EQ(a.rounding, nullptr);
        (void)first;

        // With a second holder the old policy survives the builder.
        zema::VREG keep(b);
        // keep shares b's policy, giving it a count of 2. When the builder empties b, keep is left
        // as the sole holder (count 1), and c's new policy makes two live.
        zema::ROUNDFN* old = b.rounding;
        zema::VREG c = zema::vreg_round(b, 7);
        EXPECT_EQ(zema::round_registry.live, before.roundLive + 2);
        EXPECT_EQ(zema::round_registry.count(old), 1);
        EXPECT_EQ(keep.rounding, old);
        // The lanes travel unchanged from v through a and b to c; only the policy words are
        // replaced.
        EXPECT_EQ(c.lanes[0], 77);
    }
    const Counts after;
    EXPECT_EQ(after.roundLive, before.roundLive);
    EXPECT_EQ(after.roundNull, before.roundNull);
    EXPECT_EQ(after.satNull, before.satNull);
}

struct BuilderCase {
    const char* name;
    // Even kinds are rounding builders and odd kinds are saturation builders, which is why rounds
    // is computed from kind % 2.
    int kind;  // 0 vreg_round, 1 vreg_saturate, 2 expr_round, 3 expr_saturate
};

class Builders : public ::testing::TestWithParam<BuilderCase> {};

TEST_P(Builders, MoveThePoliciesOutOfTheSource) {
    const BuilderCase& c = GetParam();
    const Counts before;
    {
        zema::VREG pred;
        zema::VREG e, o;
        // A source holding both policies and a predicate.
        zema::VREG v0;
        fill(v0, 1234);
        zema::VREG v1 = zema::vreg_round(v0, 2);
        zema::VREG v = zema::vreg_saturate(v1, -7, 9);
        // The predicate is a plain pointer to pred with no registry count, and the builder still
        // moves it into the result.
        v.predicate = &pred;
        zema::VECTOR_EXPR x0(&e, &o);
        zema::VECTOR_EXPR x1 = zema::expr_round(x0, 2);
        zema::VECTOR_EXPR x = zema::expr_saturate(x1, -7, 9);
        x.predicate = &pred;

        // VREG and VECTOR_EXPR both derive from POLICY_PAIR, so the checks below read the policy
        // words of either source through one pointer.
        zema::POLICY_PAIR* src = (c.kind < 2) ? static_cast<zema::POLICY_PAIR*>(&v) : &x;
        zema::ROUNDFN* oldRound = src->rounding;
        zema::SAT_BASIC* oldSat = src->saturation;
        const int64_t roundLive = zema::round_registry.live;
        // The builder frees one policy and makes one, so the live counts taken here must match the
        // counts afterwards.
        const int64_t satLive = zema::sat_registry.live;

        zema::VREG rv;
        zema::VECTOR_EXPR rx;
        zema::POLICY_PAIR* res = nullptr;
        switch (c.kind) {
            case 0: rv = zema::vreg_round(v, 6); res = &rv; break;
            case 1: rv = zema::vreg_saturate(v, 0, 255); res = &rv; break;
            case 2: rx = zema::expr_round(x, 6); res = &rx; break;
            default: rx = zema::expr_saturate(x, 0, 255); res = &rx; break;
        }
        const bool rounds = (c.kind % 2) == 0;
        // The source is emptied; its lanes and vector pointers stay.
        EXPECT_EQ(src->rounding, nullptr) << c.name;
        EXPECT_EQ(src->saturation, nullptr) << c.name;
        EXPECT_EQ(src->predicate, nullptr) << c.name;
        if (c.kind < 2) {
            EXPECT_EQ(v.lanes[3], 1234) << c.name;
            EXPECT_EQ(rv.lanes[3], 1234) << c.name;
        } else {
            EXPECT_EQ(x.first, &e) << c.name;
            EXPECT_EQ(x.second, &o) << c.name;
            EXPECT_EQ(rx.first, &e) << c.name;
            EXPECT_EQ(rx.second, &o) << c.name;
        }
        EXPECT_EQ(res->predicate, &pred) << c.name;
        if (rounds) {
            // New rounding, the old one freed; saturation carried.
            ASSERT_NE(res->rounding, nullptr);
            EXPECT_EQ(res->rounding->basic->shift, 6) << c.name;
            EXPECT_EQ(res->saturation, oldSat) << c.name;
            // A count of 1 shows that the carried policy was moved, not shared with the emptied
            // source.
            EXPECT_EQ(zema::sat_registry.count(oldSat), 1) << c.name;
            EXPECT_EQ(zema::round_registry.live, roundLive) << c.name;
            EXPECT_EQ(zema::sat_registry.live, satLive) << c.name;
        } else {
            ASSERT_NE(res->saturation, nullptr);
            EXPECT_EQ(res->saturation->highValue, 255) << c.name;
            EXPECT_EQ(res->rounding, oldRound) << c.name;
            EXPECT_EQ(zema::round_registry.count(oldRound), 1) << c.name;
            EXPECT_EQ(zema::round_registry.live, roundLive) << c.name;
            EXPECT_EQ(zema::sat_registry.live, satLive) << c.name;
        }
    }
    const Counts after;
    EXPECT_EQ(after.roundLive, before.roundLive) << c.name;
    EXPECT_EQ(after.satLive, before.satLive) << c.name;
    EXPECT_EQ(after.roundNull, before.roundNull) << c.name;
    EXPECT_EQ(after.satNull, before.satNull) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, Builders,
                         ::testing::Values(BuilderCase{"vreg_round", 0}, BuilderCase{"vreg_saturate", 1},
                                           BuilderCase{"expr_round", 2}, BuilderCase{"expr_saturate", 3}));

TEST(PolicyCounts, CopiesAndAssignmentsKeepCountsRight) {
    const Counts before;
    {
        zema::VREG v;
        // The inner vreg_round result is a temporary whose policies are moved into a, so a ends up
        // as the only holder of both policies.
        zema::VREG a = zema::vreg_saturate(zema::vreg_round(v, 3), 0, 9);
        zema::VREG b;
        b = a;  // shares both
        EXPECT_EQ(zema::round_registry.count(a.rounding), 2);
        EXPECT_EQ(zema::sat_registry.count(a.saturation), 2);
        b = b;  // self-assignment changes nothing
        EXPECT_EQ(zema::round_registry.count(a.rounding), 2);
        // Assigning a value with null words releases a's shares, leaving b as the last holder of
        // each policy.
        a = zema::VREG();  // a drops its share
        EXPECT_EQ(zema::round_registry.count(b.rounding), 1);
        EXPECT_EQ(zema::sat_registry.count(b.saturation), 1);
        // a now holds only null words, so this assignment drops b's last shares and frees both
        // policies.
        b = a;  // the last holder drops them: freed
        EXPECT_EQ(zema::round_registry.live, before.roundLive);
        EXPECT_EQ(zema::sat_registry.live, before.satLive);

        zema::VREG e, o;
        zema::VECTOR_EXPR x(&e, &o);
        zema::VECTOR_EXPR y = zema::expr_round(x, 1);
        zema::VECTOR_EXPR z(y);
        EXPECT_EQ(zema::round_registry.count(y.rounding), 2);
        // x holds a null rounding word, so z gives up its share of y's policy.
        z = x;
        EXPECT_EQ(zema::round_registry.count(y.rounding), 1);
        // y takes z's null word, which releases the last share and frees the policy.
        y = z;
        EXPECT_EQ(zema::round_registry.live, before.roundLive);
    }
    const Counts after;
    EXPECT_EQ(after.roundNull, before.roundNull);
    EXPECT_EQ(after.satNull, before.satNull);
    EXPECT_EQ(after.roundLive, before.roundLive);
    EXPECT_EQ(after.satLive, before.satLive);
}

TEST(PolicyCounts, ReleaseRoundClearsTheWord) {
    const Counts before;
    {
        zema::VREG v;
        zema::VREG a = zema::vreg_round(v, 3);
        // release_round takes the address of the word, drops the share (freeing the policy when it
        // is the last one) and leaves the word null.
        zema::release_round(&a.rounding);
        EXPECT_EQ(a.rounding, nullptr);
        EXPECT_EQ(zema::round_registry.live, before.roundLive);
    }
    const Counts after;
    // The null-key count must also end where it began once the released word and the value are
    // destroyed.
    EXPECT_EQ(after.roundNull, before.roundNull);
}

TEST(PolicyCounts, NoLivePolicyAfterKernelStyleStoreChains) {
    const Counts before;
    // The 64 bytes written from out + 1 over four steps of 16 have one guard byte on each side.
    // Both guards keep the fill pattern if no store strays outside.
    uint8_t out[16 * 4 + 2];
    for (auto& b : out) b = 0xA5;
    {
        zema::VPTR p(out + 1);
        int32_t g = 0;
        zema::VREG e, o;
        fill(e, 1000);
        fill(o, -1000);
        for (int step = 0; step < 4; ++step) {
            g = 16 * step;
            zema::VACCESS acc{&p, &g};
            zema::VECTOR_EXPR pair(&e, &o);
            // Every policy built on the temporaries of this full expression must be released by
            // its end, or the live count would grow by each step.
            zema::store_interleave_u8(acc, zema::expr_saturate(zema::expr_round(pair, 2), 0, 255));
            zema::VREG r = zema::vreg_saturate(zema::vreg_round(e, 3), -128, 127);
            zema::store_s8(acc, r);
            zema::VREG t = zema::vreg_round(o, 1);
            // e changes between steps, so each step stores different lanes.
            zema::vadd_assign(e, t);
        }
        // e and o are still alive here but hold no policies, so any live policy would be one left
        // over from a loop step.
        EXPECT_EQ(zema::round_registry.live, before.roundLive);
        EXPECT_EQ(zema::sat_registry.live, before.satLive);
    }
    EXPECT_EQ(out[0], 0xA5);
    EXPECT_EQ(out[65], 0xA5);
    const Counts after;
    EXPECT_EQ(after.roundNull, before.roundNull);
    EXPECT_EQ(after.satNull, before.satNull);
}

TEST(VregAssign, WritesRoundedUnsaturatedLanesAndKeepsTheDestinationWords) {
    const Counts before;
    {
        zema::VREG src0;
        const int64_t in[8] = {1000, 100000, 128, 127, -128, -129, P2(39) * 256, 0};
        zema_test::set(src0, in);
        zema::VREG src = zema::vreg_saturate(zema::vreg_round(src0, 8), 0, 255);
        zema::VREG d0;
        zema::VREG dst = zema::vreg_saturate(d0, -1, 1);
        zema::SAT_BASIC* own = dst.saturation;
        // vreg_assign writes the rounded lanes but applies neither policy of src. Lane 1 gives
        // (100000 + 128) >> 8 = 391, above src's 255, and lane 6 gives P2(47) + 128 >> 8 = P2(39),
        // which wraps to -P2(39).
        zema::vreg_assign(dst, src);
        // (v + 128) >> 8, wrapped to 40 bits, never saturated.
        const int64_t want[8] = {4, 391, 1, 0, 0, -1, -P2(39), 0};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.lanes[i], want[i]) << "lane " << i << " of " << lanes_str(dst);
        EXPECT_EQ(dst.saturation, own);
        // The source's rounding does not travel with the lanes, and dst's own saturation word
        // stays unchanged.
        EXPECT_EQ(dst.rounding, nullptr);
    }
    const Counts after;
    EXPECT_EQ(after.roundLive, before.roundLive);
    EXPECT_EQ(after.satLive, before.satLive);
}

// A rounding policy of another kind, attached by hand: the stores reach it through its virtual operation, and
// its last holder deletes it through the base pointer.
class RoundTowardZeroBy4 : public zema::ROUNDFN {
public:
    explicit RoundTowardZeroBy4(int* destroyed) : destroyed_(destroyed) {}
    // The override keyword compiles only because ROUNDFN's destructor is virtual. The counter lets
    // the test see the deletion made through the base pointer.
    ~RoundTowardZeroBy4() override { ++*destroyed_; }
    // C++ division truncates toward zero: -33 / 16 = -2 and -15 / 16 = 0.
    int64_t apply(int64_t v) const override { return v / 16; }

private:
    int* destroyed_;
};

TEST(PolicyCounts, OtherRoundingKindsAreAppliedAndDeletedThroughTheBase) {
    int destroyed = 0;
    const Counts before;
    {
        zema::VREG v;
        const int64_t in[8] = {33, -33, 15, -15, 16, -16, 0, 1000};
        zema_test::set(v, in);
        zema::release_round(&v.rounding);  // leaves the word null, counts balanced
        v.rounding = new RoundTowardZeroBy4(&destroyed);
        // A hand-attached policy starts with v as its single holder, so the copy below raises the
        // count to 2.
        v.rounding->refs = 1;
        --zema::round_registry.nullCount;  // the word no longer holds the null key
        zema::VREG copy(v);
        uint8_t out[8];
        zema::VPTR p(out);
        int32_t g = 0;
        zema::VACCESS acc{&p, &g};
        zema::store_s8(acc, copy);
        // The expected bytes are the quotients as 8-bit two's complement: 33 → 2, -33 → -2 (0xFE),
        // ±15 → 0, 16 → 1, -16 → -1 (0xFF), 1000 → 62.
        const uint8_t want[8] = {2, 0xFE, 0, 0, 1, 0xFF, 0, 62};
        for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], want[i]) << "byte " << i;
        // Two holders are still alive, so the policy must not be deleted yet.
        EXPECT_EQ(destroyed, 0);
    }
    // Deleted exactly once, by whichever holder was destroyed last.
    EXPECT_EQ(destroyed, 1);
    const Counts after;
    EXPECT_EQ(after.roundNull, before.roundNull);
    EXPECT_EQ(after.roundLive, before.roundLive);
}

TEST(PolicyCounts, BuildersReuseFreedPolicies) {
    zema::VREG v;
    const void* first = nullptr;
    {
        zema::VREG a = zema::vreg_saturate(zema::vreg_round(v, 1), 0, 1);
        // a holds the only share of this rounding policy, so it is freed when the block ends.
        first = a.rounding;
    }
    // The freed block comes back from the free list: steady-state builders do not reach the heap.
    zema::VREG b = zema::vreg_round(v, 2);
    // The addresses are compared as untyped pointers only; the freed block is never read through
    // first.
    EXPECT_EQ(static_cast<const void*>(b.rounding), first);
}

}  // namespace
