// Kernel memory access: loads and stores of every width with their conversions, circular windows, scatter
// stores, pointer offsets and pointer arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zema.h"
#include "zema_test_util.h"

using zema_test::Counts;
using zema_test::P2;
using zema_test::fill;
using zema_test::lanes_str;
using zema_test::set;

namespace {

// Untouched bytes are pre-filled with this value, and every check below compares them against it,
// so a write outside the expected range shows up as a mismatch.
constexpr uint8_t kSentinel = 0xA5;

// ---------------------------------------------------------------------------------------------------------
// Loads
// ---------------------------------------------------------------------------------------------------------

enum LoadOp {
    // The switch in the load test gives each op its own case except kStride4S16, which takes the
    // default branch; a new op needs its own case, or it would run that load.
    kLoadS32, kLoadU16, kLoadS16, kLoadU8, kLoadS8, kBcastS32, kBcastS16, kBcastU8, kBcastS8,
    kHalvesU16, kHalvesS16, kStride4U16, kStride4S16
};

// One load check: the raw bytes placed at the access address and the eight lane values the load
// must produce from them.
struct LoadCase {
    const char* name;
    LoadOp op;
    std::vector<uint8_t> bytes;  // memory at the access address (placed one byte off alignment)
    // Expected lanes as int64, so the same table covers sign- and zero-extended results of every
    // width.
    int64_t want[8];
};

class VectorLoads : public ::testing::TestWithParam<LoadCase> {};

// Checks both the lane values and that the load leaves the register's rounding and saturation
// policy pointers as they were.
TEST_P(VectorLoads, FillTheLanesOnly) {
    const LoadCase& c = GetParam();
    // Eight spare sentinel bytes: the data sits at offset 3, which leaves five bytes after it.
    std::vector<uint8_t> mem(c.bytes.size() + 8, kSentinel);
    // The data goes at offset 3 to match the generator value g = 3 below, because the access
    // address is the pointer's base plus *g.
    std::memcpy(mem.data() + 3, c.bytes.data(), c.bytes.size());
    zema::VPTR p(mem.data());
    int32_t g = 3;  // unaligned: the loads go through byte copies
    zema::VACCESS acc{&p, &g};
    zema::VREG v0;
    // The register carries a rounding shift of 2 and bounds 0..1 before the load. Wanted lanes
    // such as 70000 would be clamped to 1 if a load applied them, so these cases show that loads
    // ignore the policy.
    zema::VREG v = zema::vreg_saturate(zema::vreg_round(v0, 2), 0, 1);
    // The policy pointers are recorded so the checks at the end can tell whether the load replaced
    // them.
    zema::ROUNDFN* r = v.rounding;
    zema::SAT_BASIC* s = v.saturation;
    switch (c.op) {
        case kLoadS32: zema::load_s32(acc, v); break;
        case kLoadU16: zema::load_u16(acc, v); break;
        case kLoadS16: zema::load_s16(acc, v); break;
        case kLoadU8: zema::load_u8(acc, v); break;
        case kLoadS8: zema::load_s8(acc, v); break;
        case kBcastS32: zema::load_broadcast_s32(acc, v); break;
        case kBcastS16: zema::load_broadcast_s16(acc, v); break;
        case kBcastU8: zema::load_broadcast_u8(acc, v); break;
        case kBcastS8: zema::load_broadcast_s8(acc, v); break;
        case kHalvesU16: zema::load_halves_u16(acc, v); break;
        case kHalvesS16: zema::load_halves_s16(acc, v); break;
        case kStride4U16: zema::load_u16_stride4(acc, v); break;
        default: zema::load_s16_stride4(acc, v); break;
    }
    // lanes_str prints the whole register, so one failing lane shows its neighbours too.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v.lanes[i], c.want[i]) << c.name << ": lane " << i << " of " << lanes_str(v);
    EXPECT_EQ(v.rounding, r) << c.name;
    EXPECT_EQ(v.saturation, s) << c.name;
}

// Little-endian bytes of the low 32 bits of each value: -1 gives FF FF FF FF, and 70000 = 0x11170
// gives 70 11 01 00.
std::vector<uint8_t> le32(std::initializer_list<int64_t> words) {
    std::vector<uint8_t> out;
    for (int64_t w : words)
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(w) >> (8 * k)));
    return out;
}

// Same as le32 but keeps the low 16 bits of each value, as two little-endian bytes.
std::vector<uint8_t> le16(std::initializer_list<int64_t> halves) {
    std::vector<uint8_t> out;
    for (int64_t h : halves)
        for (int k = 0; k < 2; ++k) out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(h) >> (8 * k)));
    return out;
}

// The int32 words -1, 70000, INT32_MIN, INT32_MAX, 5, -70000, 65536, 0 as bytes, and the same shifted by 2.
std::vector<uint8_t> words() { return le32({-1, 70000, INT32_MIN, INT32_MAX, 5, -70000, 65536, 0}); }
// Drops the first two bytes and pads two zeros at the end. Each 4-byte group then starts with the
// high half of word k and ends with the low half of word k + 1, and the last group is word 7's
// high half followed by the zero pad.
std::vector<uint8_t> words_plus2() {
    std::vector<uint8_t> w = words();
    // The two pad bytes keep the result at 32 bytes after the first two are cut.
    w.push_back(0);
    w.push_back(0);
    return std::vector<uint8_t>(w.begin() + 2, w.end());
}

// The halves loads keep the first 16 bits of each 4-byte group. From words(), 70000 = 0x00011170
// gives 0x1170 = 4464, and -70000 = 0xFFFEEE90 gives 0xEE90 = 61072. From words_plus2() the same
// slots hold the high halves, read as signed: 1, and 0xFFFE = -2. The stride-4 ops must give the
// same lanes as the halves ops from the same bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorLoads,
    ::testing::Values(
        LoadCase{"s32", kLoadS32, words(), {-1, 70000, INT32_MIN, INT32_MAX, 5, -70000, 65536, 0}},
        LoadCase{"u16", kLoadU16, le16({0xFFFF, 0x8000, 1, 0, 0x7FFF, 2, 3, 0x1234}),
                 {65535, 32768, 1, 0, 32767, 2, 3, 0x1234}},
        LoadCase{"s16", kLoadS16, le16({0xFFFF, 0x8000, 1, 0, 0x7FFF, 2, 3, 0x1234}),
                 {-1, -32768, 1, 0, 32767, 2, 3, 0x1234}},
        LoadCase{"u8", kLoadU8, {0xFF, 0x80, 0x7F, 0, 1, 2, 3, 0xFE}, {255, 128, 127, 0, 1, 2, 3, 254}},
        LoadCase{"s8", kLoadS8, {0xFF, 0x80, 0x7F, 0, 1, 2, 3, 0xFE}, {-1, -128, 127, 0, 1, 2, 3, -2}},
        LoadCase{"broadcast s32 of all ones", kBcastS32, {0xFF, 0xFF, 0xFF, 0xFF}, {-1, -1, -1, -1, -1, -1, -1, -1}},
        LoadCase{"broadcast s16 of all ones", kBcastS16, {0xFF, 0xFF}, {-1, -1, -1, -1, -1, -1, -1, -1}},
        LoadCase{"broadcast u8", kBcastU8, {0xFF}, {255, 255, 255, 255, 255, 255, 255, 255}},
        LoadCase{"broadcast s8", kBcastS8, {0xFF}, {-1, -1, -1, -1, -1, -1, -1, -1}},
        LoadCase{"low halves", kHalvesU16, words(), {65535, 4464, 0, 65535, 5, 61072, 0, 0}},
        LoadCase{"high halves", kHalvesS16, words_plus2(), {-1, 1, -32768, 32767, 0, -2, 1, 0}},
        LoadCase{"low halves, stride-4 name", kStride4U16, words(), {65535, 4464, 0, 65535, 5, 61072, 0, 0}},
        LoadCase{"high halves, stride-4 name", kStride4S16, words_plus2(), {-1, 1, -32768, 32767, 0, -2, 1, 0}}));

// One de-interleaving load: the source bytes and the two registers' expected lanes.
struct PairLoadCase {
    const char* name;
    int op;  // 0 u8, 1 s8, 2 u16, 3 s16, 4 stride-2 u8, 5 stride-2 s8
    std::vector<uint8_t> bytes;
    // For ops 0 to 3, the even-indexed elements 0, 2, 4, and so on; for the stride-2 ops, elements
    // 0, 4, 8, and so on.
    int64_t first[8];
    // For ops 0 to 3, the odd-indexed elements; for the stride-2 ops, elements 2, 6, 10, and so
    // on. Those ops skip the odd positions and consume 32 bytes.
    int64_t second[8];
};

class PairLoads : public ::testing::TestWithParam<PairLoadCase> {};

TEST_P(PairLoads, SplitEvenAndOddElements) {
    const PairLoadCase& c = GetParam();
    // Data sits at offset 1, with one sentinel byte on each side.
    std::vector<uint8_t> mem(c.bytes.size() + 2, kSentinel);
    std::memcpy(mem.data() + 1, c.bytes.data(), c.bytes.size());
    zema::VPTR p(mem.data());
    int32_t g = 1;
    zema::VACCESS acc{&p, &g};
    zema::VREG e, o;
    // The expression binds the two registers, so the pair load writes the first register through e
    // and the second through o.
    zema::VECTOR_EXPR x(&e, &o);
    switch (c.op) {
        case 0: zema::load_deinterleave_u8(acc, x); break;
        case 1: zema::load_deinterleave_s8(acc, x); break;
        case 2: zema::load_deinterleave_u16(acc, x); break;
        case 3: zema::load_deinterleave_s16(acc, x); break;
        case 4: zema::load_deinterleave_stride2_u8(acc, x); break;
        default: zema::load_deinterleave_stride2_s8(acc, x); break;
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(e.lanes[i], c.first[i]) << c.name << ": first lane " << i << " of " << lanes_str(e);
        EXPECT_EQ(o.lanes[i], c.second[i]) << c.name << ": second lane " << i << " of " << lanes_str(o);
    }
}

// Consecutive byte values that wrap modulo 256: ramp(16, 0xF8) runs F8 to FF and then 00 to 07,
// which exercises the sign boundary in the s8 cases.
std::vector<uint8_t> ramp(int n, int start) {
    std::vector<uint8_t> v;
    for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(start + i));
    return v;
}

// In the u16 case the elements are 0xFFFF, 1, 0x8000, 2, 3, and so on. The first register takes
// 65535, 32768, 3, 5, and so on, and the second takes 1, 2, 4, and so on. The s16 case reads the
// same bits as -1 and -32768.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairLoads,
    ::testing::Values(
        PairLoadCase{"u8 0..15", 0, ramp(16, 0), {0, 2, 4, 6, 8, 10, 12, 14}, {1, 3, 5, 7, 9, 11, 13, 15}},
        PairLoadCase{"u8 0xF8..0x07", 0, ramp(16, 0xF8), {248, 250, 252, 254, 0, 2, 4, 6},
                     {249, 251, 253, 255, 1, 3, 5, 7}},
        PairLoadCase{"s8 0xF8..0x07", 1, ramp(16, 0xF8), {-8, -6, -4, -2, 0, 2, 4, 6}, {-7, -5, -3, -1, 1, 3, 5, 7}},
        PairLoadCase{"u16", 2,
                     le16({0xFFFF, 1, 0x8000, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x7FFF, 0xFFFE}),
                     {65535, 32768, 3, 5, 7, 9, 11, 32767}, {1, 2, 4, 6, 8, 10, 12, 65534}},
        PairLoadCase{"s16", 3,
                     le16({0xFFFF, 1, 0x8000, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x7FFF, 0xFFFE}),
                     {-1, -32768, 3, 5, 7, 9, 11, 32767}, {1, 2, 4, 6, 8, 10, 12, -2}},
        PairLoadCase{"stride-2 u8", 4, ramp(32, 0xF0), {240, 244, 248, 252, 0, 4, 8, 12},
                     {242, 246, 250, 254, 2, 6, 10, 14}},
        PairLoadCase{"stride-2 s8", 5, ramp(32, 0xF0), {-16, -12, -8, -4, 0, 4, 8, 12},
                     {-14, -10, -6, -2, 2, 6, 10, 14}}));

// ---------------------------------------------------------------------------------------------------------
// Stores of one value
// ---------------------------------------------------------------------------------------------------------

enum StoreOp { kStoreS32, kStoreU8, kStoreS8, kStoreU16, kStoreS16 };

struct StoreCase {
    const char* name;
    StoreOp op;
    int32_t lanes;      // the access's lane count
    int32_t shift;      // < 0: no rounding policy
    // Only when set are lo and hi applied, through vreg_saturate.
    bool saturate;
    int32_t lo, hi;
    // Lane values as int64, wider than any stored type, so the cases can show truncation and
    // saturation.
    int64_t in[8];
    std::vector<uint8_t> want;  // bytes written from the access address; every other byte stays 0xA5
};

class VectorStores : public ::testing::TestWithParam<StoreCase> {};

// Beyond checking the bytes, the counts of live rounding and saturation objects taken before and
// after the inner scope must match. Every policy object attached to v must therefore be released
// when v leaves the scope.
TEST_P(VectorStores, WriteConvertedLanesAndNothingElse) {
    const StoreCase& c = GetParam();
    const Counts before;
    {
        // A 64-byte sentinel buffer holds the largest store (eight 32-bit lanes, 32 bytes) at
        // offset 5, with sentinels on both sides.
        std::vector<uint8_t> mem(64, kSentinel);
        zema::VPTR p(mem.data());
        int32_t g = 5;
        // Fields in order: the pointer, the generator, a window code of 0, and the lane count
        // under test.
        zema::VACCESS acc{&p, &g, 0, c.lanes};
        zema::VREG v;
        set(v, c.in);
        // Rounding goes on first and saturation second, the order the conversion cases below show:
        // round, then clamp.
        if (c.shift >= 0) v = zema::vreg_round(v, c.shift);
        if (c.saturate) v = zema::vreg_saturate(v, c.lo, c.hi);
        switch (c.op) {
            case kStoreS32: zema::store_s32(acc, v); break;
            case kStoreU8: zema::store_u8(acc, v); break;
            case kStoreS8: zema::store_s8(acc, v); break;
            case kStoreU16: zema::store_u16(acc, v); break;
            default: zema::store_s16(acc, v); break;
        }
        // Bytes 5 through 5 + want.size() - 1 must equal want, and every other byte must still be
        // the sentinel. An empty want therefore means the store wrote nothing.
        for (size_t k = 0; k < mem.size(); ++k) {
            const bool written = k >= 5 && k - 5 < c.want.size();
            const int want = written ? c.want[k - 5] : kSentinel;
            EXPECT_EQ(mem[k], want) << c.name << ": byte " << k << " (" << (written ? "written" : "sentinel")
                                    << "), lanes " << lanes_str(v);
        }
    }
    const Counts after;
    EXPECT_EQ(after.roundLive, before.roundLive);
    EXPECT_EQ(after.satLive, before.satLive);
}

// Worked values. Lane 2 of the first case, 2^32 + 2, keeps its low 32 bits, which is 2. 2000
// rounded by 4 is (2000 + 8) >> 4 = 125, clamped to 100. Rounding by 2 adds 2 and shifts
// arithmetically: -6 becomes -1 (0xFF), -7 becomes -2 (0xFE), and -2 becomes 0. Without a policy,
// 300 = 0x12C stores 0x2C, and -40000 keeps the low half 0x63C0, stored as C0 63. Rounding by 1
// turns 70001 into 35001, which clamps to 32767 (FF 7F).
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorStores,
    ::testing::Values(
        StoreCase{"s32 three lanes", kStoreS32, 3, -1, false, 0, 0, {1, -1, P2(32) + 2, 9, 9, 9, 9, 9},
                  {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0}},
        StoreCase{"s32 zero lanes", kStoreS32, 0, -1, false, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
        StoreCase{"s32 negative lanes", kStoreS32, -2, -1, false, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}, {}},
        StoreCase{"s32 nine lanes clamp to eight", kStoreS32, 9, -1, false, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8},
                  {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0}},
        StoreCase{"s32 one lane, rounded and saturated", kStoreS32, 1, 4, true, -100, 100, {2000, 0, 0, 0, 0, 0, 0, 0},
                  {100, 0, 0, 0}},
        StoreCase{"s32 saturated to int32 bounds", kStoreS32, 2, -1, true, INT32_MIN, INT32_MAX,
                  {P2(35), -P2(35), 0, 0, 0, 0, 0, 0}, {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80}},
        StoreCase{"u8 saturated", kStoreU8, 8, -1, true, 0, 255, {300, -1, 255, 256, 0, 1, 128, 40000},
                  {255, 0, 255, 255, 0, 1, 128, 255}},
        StoreCase{"u8 without policy keeps the low byte", kStoreU8, 8, -1, false, 0, 0,
                  {300, -1, 255, 256, 0, 1, 128, 40000}, {0x2C, 0xFF, 0xFF, 0x00, 0, 1, 0x80, 0x40}},
        StoreCase{"s8 rounded and saturated", kStoreS8, 8, 2, true, -128, 127, {1000, -1000, 5, 6, -6, -7, 2, -2},
                  {127, 0x80, 1, 2, 0xFF, 0xFE, 1, 0}},
        StoreCase{"u16 saturated", kStoreU16, 8, -1, true, 0, 65535, {70000, -3, 65535, 1, 2, 3, 4, 5},
                  {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0}},
        StoreCase{"s16 without policy keeps the low half", kStoreS16, 8, -1, false, 0, 0,
                  {-40000, 40000, -1, 0, 1, 2, 3, P2(40) + 7},
                  {0xC0, 0x63, 0x40, 0x9C, 0xFF, 0xFF, 0, 0, 1, 0, 2, 0, 3, 0, 7, 0}},
        StoreCase{"s16 rounded and saturated", kStoreS16, 8, 1, true, -32768, 32767,
                  {70001, -70001, 3, -3, 0, 0, 0, 0},
                  {0xFF, 0x7F, 0x00, 0x80, 2, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}}));

// ---------------------------------------------------------------------------------------------------------
// Interleaving stores of a pair
// ---------------------------------------------------------------------------------------------------------

struct PairStoreCase {
    const char* name;
    // Selects the store: 0 u8, 1 s8, 2 u16, 3 s16.
    int op;  // 0 u8, 1 s8, 2 u16, 3 s16
    int32_t shift;  // < 0: none
    bool saturate;
    int32_t lo, hi;
    // First-register lane i goes to element 2i of the output.
    int64_t first[8];
    // Second-register lane i goes to element 2i + 1 of the output.
    int64_t second[8];
    std::vector<uint8_t> want;
};

// Checks interleaved pair stores byte by byte and, as the single-value store test does, that no
// policy object outlives its scope.
class PairStores : public ::testing::TestWithParam<PairStoreCase> {};

TEST_P(PairStores, WriteElementsInOrder) {
    const PairStoreCase& c = GetParam();
    const Counts before;
    {
        // 48 bytes hold the 32-byte u16 and s16 outputs at offset 7, with sentinels on both sides.
        std::vector<uint8_t> mem(48, kSentinel);
        zema::VPTR p(mem.data());
        int32_t g = 7;
        // No lane count is given here, and every case's expected bytes cover all sixteen elements.
        zema::VACCESS acc{&p, &g};
        zema::VREG e, o;
        set(e, c.first);
        set(o, c.second);
        zema::VECTOR_EXPR x(&e, &o);
        // Rounding and saturation are set on the pair expression rather than on each register, and
        // apply to both halves.
        if (c.shift >= 0) x = zema::expr_round(x, c.shift);
        if (c.saturate) x = zema::expr_saturate(x, c.lo, c.hi);
        switch (c.op) {
            case 0: zema::store_interleave_u8(acc, x); break;
            case 1: zema::store_interleave_s8(acc, x); break;
            case 2: zema::store_interleave_u16(acc, x); break;
            default: zema::store_interleave_s16(acc, x); break;
        }
        // Bytes 7 through 7 + want.size() - 1 must match want, and all others must keep the
        // sentinel.
        for (size_t k = 0; k < mem.size(); ++k) {
            const bool written = k >= 7 && k - 7 < c.want.size();
            const int want = written ? c.want[k - 7] : kSentinel;
            EXPECT_EQ(mem[k], want) << c.name << ": byte " << k << " (" << (written ? "written" : "sentinel") << ")";
        }
    }
    const Counts after;
    EXPECT_EQ(after.roundLive, before.roundLive);
    EXPECT_EQ(after.satLive, before.satLive);
}

// Worked values. Rounding by 8 turns 40000 into (40000 + 128) >> 8 = 156, which clamps to 127;
// -40000 becomes -156 and clamps to -128 (0x80). The u8 store under signed bounds writes the low
// byte of the clamped value: -256 rounds by 1 to -128, stored as 0x80, and -3 rounds to -1, stored
// as 0xFF. In the s16 case, 65537 rounds to 32769, which no bounds clamp, and its low half 0x8001
// is stored as 01 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, PairStores,
    ::testing::Values(
        PairStoreCase{"u8 saturated", 0, -1, true, 0, 255, {300, 1, 2, 3, 4, 5, 6, 7}, {-5, 8, 9, 10, 11, 12, 13, 14},
                      {255, 0, 1, 8, 2, 9, 3, 10, 4, 11, 5, 12, 6, 13, 7, 14}},
        PairStoreCase{"u8 without policy", 0, -1, false, 0, 0, {300, 1, 2, 3, 4, 5, 6, 7},
                      {-5, 8, 9, 10, 11, 12, 13, 14},
                      {0x2C, 0xFB, 1, 8, 2, 9, 3, 10, 4, 11, 5, 12, 6, 13, 7, 14}},
        PairStoreCase{"s8 rounded by 8 and saturated", 1, 8, true, -128, 127, {40000, 0, 0, 0, 0, 0, 0, 0},
                      {-40000, 0, 0, 0, 0, 0, 0, 0}, {127, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        PairStoreCase{"u8 same bytes as s8 under signed bounds", 0, 1, true, -128, 127,
                      {3, -3, 255, -256, 0, 0, 0, 0}, {1, -1, 2, -2, 0, 0, 0, 0},
                      {2, 1, 0xFF, 0, 127, 1, 0x80, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
        PairStoreCase{"u16 saturated", 2, -1, true, 0, 65535, {70000, 1, 0, 0, 0, 0, 0, 0}, {-1, 2, 0, 0, 0, 0, 0, 0},
                      {0xFF, 0xFF, 0, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        PairStoreCase{"s16 rounded by 1", 3, 1, false, 0, 0, {5, -5, 0, 0, 0, 0, 0, 0}, {65537, 0, 0, 0, 0, 0, 0, 7},
                      {3, 0, 1, 0x80, 0xFE, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0}}));

// ---------------------------------------------------------------------------------------------------------
// Scalar conversions and the single-byte store
// ---------------------------------------------------------------------------------------------------------

struct ConvCase {
    const char* name;
    // Selects the conversion function; the numbers map to destinations as listed.
    int dst;  // 0 s32, 1 s16, 2 u16, 3 s8, 4 u8
    // The rounding shift; below 0 it means no rounding policy is attached.
    int32_t shift;
    bool saturate;
    int32_t lo, hi;
    int64_t in;
    int64_t out;
};

class Conversions : public ::testing::TestWithParam<ConvCase> {};

// Each round_saturate function takes the access, the register whose policy applies, the value and
// a false flag, and returns the converted value.
TEST_P(Conversions, RoundThenSaturate) {
    const ConvCase& c = GetParam();
    zema::VREG v;
    if (c.shift >= 0) v = zema::vreg_round(v, c.shift);
    if (c.saturate) v = zema::vreg_saturate(v, c.lo, c.hi);
    // The access is built over a default VPTR, since these calls only return a value and the test
    // reads no memory.
    int32_t g = 0;
    zema::VPTR p;
    zema::VACCESS acc{&p, &g};
    int64_t got = 0;
    switch (c.dst) {
        case 0: got = zema::round_saturate_s32(acc, &v, c.in, false); break;
        case 1: got = zema::round_saturate_s16(acc, &v, c.in, false); break;
        case 2: got = zema::round_saturate_u16(acc, &v, c.in, false); break;
        case 3: got = zema::round_saturate_s8(acc, &v, c.in, false); break;
        default: got = zema::round_saturate_u8(acc, &v, c.in, false); break;
    }
    EXPECT_EQ(got, c.out) << c.name << ": value " << c.in;
}

// Worked values. 24 rounded by 4 is (24 + 8) >> 4 = 2. With shift 0, 2^40 + 9 comes back as 9, so
// the result keeps only the low 40 bits. 511 rounded by 1 is 256, which clamps to 255. 1017
// rounded by 2 is 1019 >> 2 = 254. Without any policy, the s8 call returns 200 unchanged, so
// narrowing is left to the store.
INSTANTIATE_TEST_SUITE_P(
    Cases, Conversions,
    ::testing::Values(ConvCase{"s8 without policy returns the value", 3, -1, false, 0, 0, 200, 200},
                      ConvCase{"s32 without policy keeps the whole slot", 0, -1, false, 0, 0, P2(45), P2(45)},
                      ConvCase{"rounding only", 1, 4, false, 0, 0, 24, 2},
                      ConvCase{"rounding wraps 40 bits", 2, 0, false, 0, 0, P2(40) + 9, 9},
                      ConvCase{"round then saturate", 4, 1, true, 0, 255, 511, 255},
                      ConvCase{"saturation sees the rounded value", 4, 1, true, 0, 255, 510, 255},
                      ConvCase{"saturation below", 3, 0, true, -128, 127, -129, -128},
                      ConvCase{"inside bounds", 4, 2, true, 0, 255, 1021, 255},
                      ConvCase{"rounded inside bounds", 4, 2, true, 0, 255, 1017, 254}));

// Writes one byte at the access address plus a lane index; the conversion follows the policy of
// the register or expression passed in.
TEST(StoreLane, WritesOneConvertedByte) {
    uint8_t mem[16];
    std::memset(mem, kSentinel, sizeof mem);
    // With g = 4 the access address is mem + 4, which lets lane index -1 reach byte 3.
    zema::VPTR p(mem);
    int32_t g = 4;
    zema::VACCESS acc{&p, &g};
    // This register has no rounding or saturation, so -2 is stored as its low byte, 0xFE.
    zema::VREG none;
    zema::store_lane_s8(acc, 3, &none, -2);  // byte at 4 + 3
    zema::VREG sat = zema::vreg_saturate(zema::vreg_round(none, 1), -128, 127);
    zema::store_lane_s8(acc, 0, &sat, 1000);  // (1000 + 1) >> 1 = 500 -> 127
    // A default expression also leaves the value unconverted, so 0x1FF keeps its low byte 0xFF.
    zema::VECTOR_EXPR x;
    zema::store_lane_s8(acc, -1, &x, 0x1FF);  // negative index reaches back one byte
    // The expected bytes are 0xFE at 7, 127 at 4, 0xFF at 3, and the sentinel everywhere else.
    for (int k = 0; k < 16; ++k) {
        const int want = k == 7 ? 0xFE : (k == 4 ? 127 : (k == 3 ? 0xFF : kSentinel));
        EXPECT_EQ(mem[k], want) << "byte " << k;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Scatter stores
// ---------------------------------------------------------------------------------------------------------

struct ScatterCase {
    const char* name;
    // Selects the scatter store: 0 s32, 1 u8, 2 s8.
    int op;  // 0 s32, 1 u8, 2 s8
    // When set, the lanes are clamped to 0..255 before the store.
    bool saturate;
    int64_t in[8];
    // Per-lane byte offsets from the access address; they may be negative.
    int64_t offsets[8];
    std::vector<std::pair<int, uint8_t>> want;  // (byte index from the access address, value)
};

class ScatterStores : public ::testing::TestWithParam<ScatterCase> {};

TEST_P(ScatterStores, WriteEachLaneAtItsOffset) {
    const ScatterCase& c = GetParam();
    std::vector<uint8_t> mem(96, kSentinel);
    const int origin = 40;  // the access address; offsets may be negative
    // The base is mem + 8 and the generator is 32, so the access address is mem + 40. Offsets from
    // -40 to +55 then stay inside the 96-byte buffer.
    zema::VPTR p(mem.data() + 8);
    int32_t g = origin - 8;
    zema::VREG offs;
    set(offs, c.offsets);
    // Fields in order: the pointer, the generator, a window code of 0, and the register holding
    // each lane's offset.
    zema::VACCESS_SCATTER acc{&p, &g, 0, &offs};
    zema::VREG v;
    set(v, c.in);
    if (c.saturate) v = zema::vreg_saturate(v, 0, 255);
    switch (c.op) {
        case 0: zema::store_scatter_s32(acc, v); break;
        case 1: zema::store_scatter_u8(acc, v); break;
        default: zema::store_scatter_s8(acc, v); break;
    }
    // The expected buffer is all sentinel except the listed (offset, value) pairs, placed relative
    // to origin.
    std::vector<int> want(mem.size(), kSentinel);
    for (const auto& w : c.want) want[static_cast<size_t>(origin + w.first)] = w.second;
    for (size_t k = 0; k < mem.size(); ++k) EXPECT_EQ(mem[k], want[k]) << c.name << ": byte " << k;
}

// An offset of 2^32 + 3 lands at +3, so only the low 32 bits of each offset count, read as signed;
// -8 reaches back eight bytes. Each s32 lane writes four little-endian bytes at its offset:
// 0x01020304 at 8 gives 04 03 02 01, and -4 at -8 gives FC FF FF FF.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScatterStores,
    ::testing::Values(
        ScatterCase{"u8 with negative and high-bit offsets", 1, false, {1, 2, 3, 300, 5, 6, 7, -1},
                    {0, -1, 10, P2(32) + 3, -40, 50, 20, -8},
                    {{0, 1}, {-1, 2}, {10, 3}, {3, 0x2C}, {-40, 5}, {50, 6}, {20, 7}, {-8, 0xFF}}},
        ScatterCase{"u8 saturated", 1, true, {-1, 256, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7},
                    {{0, 0}, {1, 255}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}}},
        ScatterCase{"s8", 2, false, {-128, 127, -1, 0, 1, 2, 3, 4}, {7, 6, 5, 4, 3, 2, 1, 0},
                    {{7, 0x80}, {6, 0x7F}, {5, 0xFF}, {4, 0}, {3, 1}, {2, 2}, {1, 3}, {0, 4}}},
        ScatterCase{"s32 rows of a transpose", 0, false, {1, -2, 3, -4, 0x01020304, 6, 7, 8},
                    {0, 4, -4, -8, 8, 12, 16, 20},
                    {{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0xFE}, {5, 0xFF}, {6, 0xFF}, {7, 0xFF},
                     {-4, 3}, {-3, 0}, {-2, 0}, {-1, 0}, {-8, 0xFC}, {-7, 0xFF}, {-6, 0xFF}, {-5, 0xFF},
                     {8, 4}, {9, 3}, {10, 2}, {11, 1}, {12, 6}, {13, 0}, {14, 0}, {15, 0},
                     {16, 7}, {17, 0}, {18, 0}, {19, 0}, {20, 8}, {21, 0}, {22, 0}, {23, 0}}}));

// ---------------------------------------------------------------------------------------------------------
// Lane predicates (no kernel sets one; a store honours it)
// ---------------------------------------------------------------------------------------------------------

TEST(Predicate, StoresSkipLanesWhosePredicateIsZero) {
    zema::VREG mask;
    // Lanes 1, 3 and 6 are off.
    const int64_t m[8] = {1, 0, 1, 0, 1, 1, 0, 1};
    set(mask, m);
    zema::VREG v;
    const int64_t in[8] = {10, 11, 12, 13, 14, 15, 16, 17};
    set(v, in);
    // The predicate hangs off the register by pointer; the stores read it from there.
    v.predicate = &mask;

    uint8_t bytes[8];
    std::memset(bytes, kSentinel, sizeof bytes);
    zema::VPTR p(bytes);
    int32_t g = 0;
    zema::VACCESS acc{&p, &g};
    zema::store_u8(acc, v);
    // The skipped lanes keep the sentinel rather than being zeroed.
    const int wantBytes[8] = {10, kSentinel, 12, kSentinel, 14, 15, kSentinel, 17};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], wantBytes[i]) << "store_u8 byte " << i;

    // Interleaved: elements 2k and 2k + 1 follow predicate lane k.
    zema::VREG o;
    fill(o, 99);
    zema::VECTOR_EXPR x(&v, &o);
    // For the interleaved store the predicate is taken from the expression, and it gates both
    // elements of each pair.
    x.predicate = &mask;
    uint8_t pairBytes[16];
    std::memset(pairBytes, kSentinel, sizeof pairBytes);
    zema::VPTR pp(pairBytes);
    zema::VACCESS pacc{&pp, &g};
    zema::store_interleave_u8(pacc, x);
    for (int k = 0; k < 16; ++k) {
        const int want = m[k / 2] ? (k % 2 ? 99 : static_cast<int>(in[k / 2])) : kSentinel;
        EXPECT_EQ(pairBytes[k], want) << "store_interleave_u8 byte " << k;
    }

    // Scatter: stops at the first lane whose predicate is zero.
    uint8_t sc[8];
    std::memset(sc, kSentinel, sizeof sc);
    zema::VPTR sp(sc);
    zema::VREG offs;
    // With offsets 0 to 7 the scatter would fill all eight bytes if no lane were skipped.
    const int64_t o8[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    set(offs, o8);
    zema::VACCESS_SCATTER sacc{&sp, &g, 0, &offs};
    zema::store_scatter_u8(sacc, v);
    // Lane 1's predicate is zero, so only lane 0's byte is written: the scatter stops at that
    // lane, even though later lanes such as 2 are on.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(sc[i], i == 0 ? 10 : kSentinel) << "store_scatter_u8 byte " << i;
    v.predicate = nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Addresses: circular windows, offset copies, negative offsets
// ---------------------------------------------------------------------------------------------------------

struct CircularCase {
    const char* name;
    // The window code: 0 means no window, 1 a 1 KB window and 2 a 2 KB window, going by the cases.
    int32_t code;
    int32_t start;  // A's distance from a 4 KB boundary
    // The generator value added to A.
    int32_t agen;
    int32_t firstWord;  // where the first int32 lands, from the boundary
};

class CircularWindow : public ::testing::TestWithParam<CircularCase> {};

// The window is the window-sized block containing A. A + g is wrapped into that block, while the
// following lane bytes run on past the window's end: with a 1 KB window and g = 1020, the three
// words occupy bytes 1020 to 1031, across 1024.
TEST_P(CircularWindow, WrapsOnlyTheStartAddress) {
    const CircularCase& c = GetParam();
    constexpr size_t kSize = 8192;
    // Aligning to 4096 puts boundary on a 4 KB line. The 1 KB and 2 KB windows then line up with
    // it, and the start values are offsets inside one window.
    uint8_t* mem = static_cast<uint8_t*>(std::aligned_alloc(4096, kSize));
    ASSERT_NE(mem, nullptr);
    std::memset(mem, kSentinel, kSize);
    // The boundary sits in the middle of the 8 KB buffer, so wrapped or negative addresses up to
    // 4096 bytes back stay inside the allocation.
    uint8_t* boundary = mem + 4096;
    zema::VPTR p(boundary + c.start);
    int32_t g = c.agen;
    // Three lanes, so exactly 12 bytes are written.
    zema::VACCESS acc{&p, &g, c.code, 3};
    zema::VREG v;
    const int64_t in[8] = {0x11, 0x22, 0x33, 0, 0, 0, 0, 0};
    set(v, in);
    zema::store_s32(acc, v);
    for (int k = -4096; k < 4096; ++k) {
        const int rel = k - c.firstWord;
        int want = kSentinel;
        // Each of the three words is its small value in the low byte followed by three zero bytes.
        if (rel >= 0 && rel < 12) want = rel % 4 == 0 ? static_cast<int>(in[rel / 4]) : 0;
        if (boundary[k] != want) {
            ADD_FAILURE() << c.name << ": byte " << k << " from the boundary is " << int(boundary[k]) << ", want "
                          << want;
            // The scan stops at the first bad byte so that a misplaced store does not report
            // thousands of failures.
            break;
        }
    }
    // A load through the same access reads back what was written.
    zema::VREG back;
    // Loading through the same access wraps the same start address, so it finds the stored words.
    zema::load_s32(acc, back);
    EXPECT_EQ(back.lanes[0], 0x11) << c.name;
    EXPECT_EQ(back.lanes[2], 0x33) << c.name;
    std::free(mem);
}

// Worked values. With a 1 KB window and A at 0x100, the window is 0x000 to 0x3FF. Then 0x100 +
// 0x380 = 0x480 wraps to 0x080, and 0x100 - 0x200 = -0x100 wraps to 0x300. With a 2 KB window and
// A at 0x500, 0x500 + 0x400 = 0x900 wraps to 0x100.
INSTANTIATE_TEST_SUITE_P(
    Cases, CircularWindow,
    ::testing::Values(CircularCase{"no window", 0, 0x100, 1020, 0x100 + 1020},
                      CircularCase{"1 KB, generator 1020", 1, 0, 1020, 1020},
                      CircularCase{"1 KB, generator 1024 wraps to A", 1, 0, 1024, 0},
                      CircularCase{"1 KB, A inside the window", 1, 0x100, 0x380, 0x080},
                      CircularCase{"1 KB, negative generator", 1, 0x100, -0x200, 0x300},
                      CircularCase{"2 KB window", 2, 0x100, 0x780, 0x080},
                      CircularCase{"2 KB, A in the upper half", 2, 0x500, 0x400, 0x100}));

TEST(VptrOffsets, CopiesResolveThroughTheRoot) {
    uint8_t buf[64];
    for (int i = 0; i < 64; ++i) buf[i] = static_cast<uint8_t>(i);
    zema::VPTR root(buf + 32);
    // A freshly built VPTR is its own root, with offset 0.
    EXPECT_EQ(root.root, &root);
    EXPECT_EQ(root.offset, 0);
    // A copy keeps pointing at the original as its root instead of becoming a root itself.
    zema::VPTR copy = root;
    EXPECT_EQ(copy.root, &root);
    // vptr_offset returns a pointer with the same root and a shifted offset, and its address is
    // the root's base plus that offset: buf + 32 + 16 = buf + 48.
    zema::VPTR further = zema::vptr_offset(copy, 16);
    zema::VPTR back = zema::vptr_offset(copy, -20);
    EXPECT_EQ(further.address(), buf + 48);
    EXPECT_EQ(back.address(), buf + 12);
    EXPECT_EQ(further.root, &root);
    // The root's base moves: every copy follows it.
    root.base = buf;
    // The offset stays 16 while the root's base is now buf, so the address becomes buf + 16.
    EXPECT_EQ(further.address(), buf + 16);

    // The access address is buf + 16 - 4 = buf + 12, so the lanes read 12 through 19.
    int32_t g = -4;
    zema::VACCESS acc{&further, &g};
    zema::VREG v;
    zema::load_u8(acc, v);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(v.lanes[i], 12 + i) << "lane " << i;
}

// ---------------------------------------------------------------------------------------------------------
// Pointer arrays
// ---------------------------------------------------------------------------------------------------------

TEST(PointerArray, CachesOnePointerObjectPerIndex) {
    int32_t acc[4][8] = {};
    int32_t* bases[3] = {acc[0], acc[1], acc[2]};
    // The array reads its entries from the bases table on the first at() of each index.
    zema::VPTR_ARRAY<int32_t> arr(bases);
    zema::VPTR a = arr.at(1);
    bases[1] = acc[3];  // changed after the first use: the cached object keeps the old base
    zema::VPTR b = arr.at(1);
    // Both calls for index 1 share one cached root object.
    EXPECT_EQ(a.root, b.root);
    // The cached object is its own root, like a freshly built VPTR.
    EXPECT_EQ(a.root->root, a.root);
    EXPECT_EQ(a.offset, 0);
    // Because index 1 was cached before the change, it still resolves to acc[1].
    EXPECT_EQ(b.address(), reinterpret_cast<uint8_t*>(acc[1]));
    // An index first used after the change sees the new entry.
    bases[2] = acc[3];
    EXPECT_EQ(arr.at(2).address(), reinterpret_cast<uint8_t*>(acc[3]));
    // Each index gets its own cached object.
    EXPECT_NE(arr.at(2).root, a.root);

    // A store through a pointer from the array.
    zema::VPTR p = arr.at(0);
    int32_t g = 4;
    // A generator of 4 skips one int32, so the two lanes land in acc[0][1] and acc[0][2], and
    // their neighbours stay 0.
    zema::VACCESS sacc{&p, &g, 0, 2};
    zema::VREG v;
    fill(v, -7);
    zema::store_s32(sacc, v);
    EXPECT_EQ(acc[0][0], 0);
    EXPECT_EQ(acc[0][1], -7);
    EXPECT_EQ(acc[0][2], -7);
    EXPECT_EQ(acc[0][3], 0);
}

// The table starts one entry early, so index -1 is a valid entry. Index 70000 shows that large
// indices also resolve through the caller's table.
TEST(PointerArray, NegativeAndLargeIndices) {
    std::vector<uint8_t> data(16);
    std::vector<uint8_t*> table(70002, nullptr);
    table[0] = &data[0];
    table[1] = &data[1];
    table[70001] = &data[2];
    {
        // A pointer into the middle of the table is passed, so at(-1) reads table[0].
        zema::VPTR_ARRAY<uint8_t> arr(table.data() + 1);
        EXPECT_EQ(arr.at(-1).address(), &data[0]);
        EXPECT_EQ(arr.at(0).address(), &data[1]);
        EXPECT_EQ(arr.at(70000).address(), &data[2]);
        // Repeated calls for a negative index also return the same cached object.
        EXPECT_EQ(arr.at(-1).root, arr.at(-1).root);
    }
    int8_t s8[4] = {};
    int8_t* sb[1] = {s8};
    // The element type changes nothing: the address is the raw byte address of the base.
    zema::VPTR_ARRAY<int8_t> sarr(sb);
    EXPECT_EQ(sarr.at(0).address(), reinterpret_cast<uint8_t*>(s8));
}


// address(i) resolves an index without caching it. It gives the cached base if at(i) already ran,
// and otherwise reads the table as it is at that moment.
TEST(PointerArray, AddressWithoutMakingTheObject) {
    struct Row {
        const char* name;
        int32_t index;
        bool madeFirst;     // at(index) called before the base changes
        int newBaseAt;      // the base index takes before address() is asked
        int wantAt;         // the buffer address() gives
    };
    uint8_t data[4][8] = {};
    std::vector<uint8_t*> table(70003, nullptr);
    uint8_t** bases = table.data() + 1;  // indices -1 .. 70001
    // In "dense index made", at(6) caches data[0], so after the table changes to data[3],
    // address() still gives data[0]. In "dense index not made", index 5 was never cached, so
    // address() sees the new base, data[2].
    const Row rows[] = {
        {"dense index not made", 5, false, 2, 2},
        {"dense index made", 6, true, 3, 0},
        {"index 0 made", 0, true, 1, 0},
        {"negative index not made", -1, false, 3, 3},
        {"negative index made", -1, true, 2, 0},
        {"large index not made", 70000, false, 1, 1},
        {"large index made", 70001, true, 3, 0},
    };
    for (const Row& r : rows) {
        // The table is cleared for each row, so one row's entries cannot leak into another.
        for (auto& b : table) b = nullptr;
        bases[r.index] = data[0];
        // A fresh array for each row starts with nothing cached.
        zema::VPTR_ARRAY<uint8_t> arr(bases);
        if (r.madeFirst) {
            EXPECT_EQ(arr.at(r.index).address(), data[0]) << r.name;
        }
        // The table entry changes before address() is called, which separates cached results from
        // fresh reads.
        bases[r.index] = data[r.newBaseAt];
        EXPECT_EQ(arr.address(r.index), data[r.wantAt]) << r.name;
        // address() makes nothing: a first at() afterwards still takes the base of that moment.
        EXPECT_EQ(arr.at(r.index).address(), data[r.wantAt]) << r.name;
        // Once at() has cached the index, address() and at() agree.
        EXPECT_EQ(arr.address(r.index), arr.at(r.index).address()) << r.name;
    }
}

}  // namespace
