// Shared kernel pieces: 16-bit scalar parameters read from their 4-byte slots, and the requantise step.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "zema.h"
#include "zema_kernel_common.h"
#include "zema_test_util.h"

using zema_test::Counts;
using zema_test::P2;
using zema_test::fill;
using zema_test::lanes_str;

namespace {

// slot is the raw 4-byte parameter slot; the other two fields are its low 16 bits read unsigned
// and sign-extended.
struct ScalarCase {
    uint32_t slot;
    int32_t asUnsigned;
    int32_t asSigned;
};

class KernelScalars : public ::testing::TestWithParam<ScalarCase> {};

// A kernel taking its scalars as typed parameters, as the kernels do.
int32_t sum_params(zema::KARG_U16 count, zema::KARG_S16 bound) { return count + bound; }

TEST_P(KernelScalars, ReadTheLowHalfOfTheSlot) {
    const ScalarCase& c = GetParam();
    const zema::KARG_U16 u(c.slot);
    const zema::KARG_S16 s(c.slot);
    EXPECT_EQ(static_cast<int32_t>(u), c.asUnsigned) << "slot 0x" << std::hex << c.slot;
    EXPECT_EQ(u.value(), c.asUnsigned);
    EXPECT_EQ(static_cast<int32_t>(s), c.asSigned) << "slot 0x" << std::hex << c.slot;
    EXPECT_EQ(s.value(), c.asSigned);
    // For 0x18000 the low half 0x8000 gives 32768 plus -32768, so the sum is 0.
    EXPECT_EQ(sum_params(c.slot, c.slot), c.asUnsigned + c.asSigned);
}

// Bits above the low 16 are ignored: 0x12345 reads as 0x2345, and 0xFFFFFF80 as 65408 unsigned or
// -128 signed.
INSTANTIATE_TEST_SUITE_P(Cases, KernelScalars,
                         ::testing::Values(ScalarCase{0, 0, 0}, ScalarCase{32, 32, 32},
                                           ScalarCase{0x12345, 0x2345, 0x2345},
                                           ScalarCase{0xFFFFFFFFu, 65535, -1}, ScalarCase{0xFFFF, 65535, -1},
                                           ScalarCase{0x18000, 32768, -32768}, ScalarCase{0x7FFF, 32767, 32767},
                                           ScalarCase{0xFFFFFF80u, 65408, -128}));

TEST(KernelScalars, WordsToBytes) {
    // Multiplies by 4 with the sign kept, so 65535 gives 262140 and -2 gives -8.
    EXPECT_EQ(zema::words_to_bytes(8), 32);
    EXPECT_EQ(zema::words_to_bytes(65535), 262140);
    EXPECT_EQ(zema::words_to_bytes(-2), -8);
}

struct ProductCase {
    const char* name;
    int64_t sum;    // a 32-bit sum
    int64_t factor; // 0..65535
    int64_t want;   // the lane value before rounding
};

class RequantProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(RequantProduct, FormsTheProductFromTheHalves) {
    const ProductCase& c = GetParam();
    const Counts before;
    {
        // The sums in memory, read as whole words, low halves and high halves as the kernels do.
        int32_t words[8];
        for (int i = 0; i < 8; ++i) words[i] = static_cast<int32_t>(c.sum);
        zema::VPTR lo(words);
        // Offset by 2 bytes into each word, so on a little-endian layout it sees the upper halves;
        // those are loaded signed into h, and the lower halves unsigned into l.
        zema::VPTR hi(reinterpret_cast<uint8_t*>(words) + 2);
        int32_t g = 0;
        zema::VACCESS loAcc{&lo, &g};
        zema::VACCESS hiAcc{&hi, &g};
        zema::VREG h, l;
        zema::load_halves_s16(hiAcc, h);
        zema::load_halves_u16(loAcc, l);
        const zema::VREG f = zema::vbroadcast(c.factor);
        // The shift that places the high-half product above the low-half product.
        const zema::VREG sixteen = zema::vbroadcast(16);
        const zema::VREG r = zema::requant_product(h, l, f, sixteen);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(r.lanes[i], c.want) << c.name << ": lane " << i << " " << lanes_str(r);
    }
    const Counts after;
    EXPECT_EQ(after.roundNull, before.roundNull);
    EXPECT_EQ(after.satNull, before.satNull);
}

// 2^23 splits into high half 128 and low half 0, and 128 x 2^15 = 2^22 shifted by 16 is exactly
// 2^38. In the wrap case the true product 140735340806145, less 128 x 2^40, leaves -2147549183.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequantProduct,
    ::testing::Values(ProductCase{"-1 x 2", -1, 2, -2}, ProductCase{"2^23 x 2^15 is exact", P2(23), P2(15), P2(38)},
                      ProductCase{"small positive", 1000, 3, 3000}, ProductCase{"small negative", -1000, 3, -3000},
                      ProductCase{"factor 0", 123456, 0, 0},
                      // H x F = 32767 x 65535 lies above 2^23: the shifted high product wraps to 40 bits.
                      ProductCase{"2^31 - 1 x 65535 wraps", P2(31) - 1, 65535, -2147549183},
                      ProductCase{"most negative sum x 1", -P2(31), 1, -P2(31)}));

struct RequantStoreCase {
    const char* name;
    bool signedStore;
    int32_t shift, lo, hi;
    int64_t even, odd;
    uint8_t wantEven, wantOdd;
};

class RequantStore : public ::testing::TestWithParam<RequantStoreCase> {};

TEST_P(RequantStore, RoundsSaturatesAndInterleaves) {
    const RequantStoreCase& c = GetParam();
    const Counts before;
    // The sentinel fill 0xA5 makes any write outside the 16 expected bytes show.
    uint8_t mem[20];
    std::memset(mem, 0xA5, sizeof mem);
    {
        zema::VPTR p(mem);
        // With g at 2, the expectation below has the stores begin at mem[2].
        int32_t g = 2;
        zema::VACCESS acc{&p, &g};
        zema::VREG e, o;
        fill(e, c.even);
        fill(o, c.odd);
        if (c.signedStore) zema::requant_store_s8(acc, e, o, c.shift, c.lo, c.hi);
        else zema::requant_store_u8(acc, e, o, c.shift, c.lo, c.hi);
        EXPECT_EQ(e.lanes[0], c.even) << c.name;  // the values keep their lanes
    }
    for (int k = 0; k < 20; ++k) {
        // Bytes 2 to 17 must alternate even-lane and odd-lane results, and bytes 0, 1, 18 and 19
        // must keep 0xA5.
        const int want = (k < 2 || k >= 18) ? 0xA5 : ((k - 2) % 2 ? c.wantOdd : c.wantEven);
        EXPECT_EQ(mem[k], want) << c.name << ": byte " << k;
    }
    const Counts after;
    EXPECT_EQ(after.roundLive, before.roundLive) << c.name;
    EXPECT_EQ(after.satLive, before.satLive) << c.name;
    EXPECT_EQ(after.roundNull, before.roundNull) << c.name;
    EXPECT_EQ(after.satNull, before.satNull) << c.name;
}

// 384 >> 8 = 1.5 rounds to 2, and 100000 >> 8 clamps to 255. -8 >> 4 = -0.5 rounds to 0 and 8 >> 4
// = 0.5 to 1. -3 >> 1 rounds to -1, stored as 0xFF. With shift 0 and bounds -128 to 127, even the
// u8 store writes -5 as 0xFB and clamps 200 to 127.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequantStore,
    ::testing::Values(RequantStoreCase{"u8 tie and clamp", false, 8, 0, 255, 384, 100000, 2, 255},
                      RequantStoreCase{"u8 negative", false, 4, 0, 255, -8, 8, 0, 1},
                      RequantStoreCase{"s8 bounds", true, 1, -128, 127, -1000, 1000, 0x80, 127},
                      RequantStoreCase{"s8 tie towards plus infinity", true, 1, -128, 127, -3, 3, 0xFF, 2},
                      RequantStoreCase{"shift 0 saturates only", false, 0, -128, 127, -5, 200, 0xFB, 127}));

TEST(MinMaxUpdate, FoldsLaneByLane) {
    // The minimum starts at 4294967295, above every input, and the maximum at 0. So lanes 1 and 4,
    // whose inputs never rise above 0, keep a maximum of 0.
    zema::VREG mn = zema::vbroadcast(4294967295);
    zema::VREG mx = zema::vbroadcast(0);
    zema::VREG v;
    const int64_t a[8] = {5, -5, 0, INT32_MAX, INT32_MIN, 7, -1, 1};
    zema_test::set(v, a);
    zema::minmax_update(mn, mx, v);
    const int64_t b[8] = {3, -9, 4, 0, 0, 8, -2, 1};
    zema_test::set(v, b);
    zema::minmax_update(mn, mx, v);
    // For example, lane 3 sees INT32_MAX then 0, leaving a minimum of 0 and a maximum of
    // INT32_MAX.
    const int64_t wantMin[8] = {3, -9, 0, 0, INT32_MIN, 7, -2, 1};
    const int64_t wantMax[8] = {5, 0, 4, INT32_MAX, 0, 8, 0, 1};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(mn.lanes[i], wantMin[i]) << "min lane " << i;
        EXPECT_EQ(mx.lanes[i], wantMax[i]) << "max lane " << i;
    }
}

}  // namespace
