// Pieces every kernel family shares: the typed scalar parameters of the kernel call form, and the requantise
// step (32-bit sums times a 16-bit factor from their 16-bit halves, then round, saturate and store as bytes).
#ifndef ZEMA_KERNEL_COMMON_H
#define ZEMA_KERNEL_COMMON_H

#include <cstdint>
#include <cstring>

#include "zema.h"

namespace zema {

// A scalar parameter occupies a 4-byte slot. A 16-bit parameter reads only the low 16 bits of its slot:
// zero-extended for counts, widths, heights, pitches and steps (KARG_U16), sign-extended for saturation
// bounds and other signed 16-bit values (KARG_S16). 32-bit parameters (shifts, biases, factors) are plain
// int32_t. Both convert to int32_t, so offsets derived from them are computed in 32 bits.
struct KARG_U16 {
    uint32_t slot;
    KARG_U16(uint32_t v = 0) : slot(v) {}  // NOLINT: implicit, a caller passes the slot's value
    operator int32_t() const { return static_cast<int32_t>(static_cast<uint16_t>(slot)); }
    int32_t value() const { return static_cast<int32_t>(static_cast<uint16_t>(slot)); }
};

struct KARG_S16 {
    uint32_t slot;
    KARG_S16(uint32_t v = 0) : slot(v) {}  // NOLINT: implicit, a caller passes the slot's value
    operator int32_t() const { return static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(slot))); }
    int32_t value() const { return static_cast<int32_t>(static_cast<int16_t>(static_cast<uint16_t>(slot))); }
};

// Byte offset of a 32-bit element count (pitches of 32-bit blocks count words), computed in 32 bits.
inline int32_t words_to_bytes(int32_t words) {
    return static_cast<int32_t>(static_cast<uint32_t>(words) * 4u);
}

// S x F from the halves of S: hi = signed upper 16 bits, lo = unsigned lower 16 bits, factor = F (0..65535)
// in every lane, sixteen = 16 in every lane. Returns wrap40((hi x F) << 16) + lo x F, unwrapped: exactly
// S x F while -2^23 <= hi x F < 2^23.
// One lane of it: vmul, vmul, vshift and vadd_assign in turn, each with its own wraps.
ZEMA_ALWAYS_INLINE int64_t requant_product_lane(int64_t hi, int64_t lo, int64_t factor, int64_t sixteen) {
    const int64_t ph = mul17(hi, factor);
    const int64_t pl = mul17(lo, factor);
    const int n = static_cast<int>(sext<6>(sixteen));
    const int64_t v = wrap40(ph);
    const int64_t shifted = wrap40(n >= 0 ? wrapping_shl(v, n) : (v >> -n));
    return wrap40(shifted) + wrap40(pl);
}
ZEMA_ALWAYS_INLINE VREG requant_product(const VREG& hi, const VREG& lo, const VREG& factor, const VREG& sixteen) {
    VREG out;
    for (int i = 0; i < 8; ++i)
        out.lanes[i] = requant_product_lane(hi.lanes[i], lo.lanes[i], factor.lanes[i], sixteen.lanes[i]);
    return out;
}


// The even and odd results of one 16-pixel step rounded half up by `shift`, saturated to [lo, hi] and written
// as 16 bytes in pixel order. The two variants write the same bytes under these bounds.
//
// This is the store of the pair through a new rounding of `shift` and a new threshold saturation to [lo, hi]
// (an expression's store applies the expression's policies, not the values' own), computed directly on the
// lanes: the same rounding and threshold rule, without making and freeing the two policies every step.
inline void requant_store_bytes(const VACCESS& acc, const VREG& even, const VREG& odd, int32_t shift, int32_t lo,
                                int32_t hi) {
    const int s = shift <= 0 ? 0 : (shift > 63 ? 63 : shift);
    const uint64_t half = s > 0 ? uint64_t{1} << (s - 1) : 0;
    uint8_t bytes[16];
    for (int k = 0; k < 8; ++k) {
        const int64_t e = wrap40(static_cast<int64_t>(static_cast<uint64_t>(even.lanes[k]) + half) >> s);
        const int64_t o = wrap40(static_cast<int64_t>(static_cast<uint64_t>(odd.lanes[k]) + half) >> s);
        bytes[2 * k] = static_cast<uint8_t>(e >= hi ? hi : (e < lo ? lo : e));
        bytes[2 * k + 1] = static_cast<uint8_t>(o >= hi ? hi : (o < lo ? lo : o));
    }
    std::memcpy(access_address(acc), bytes, sizeof(bytes));
}
inline void requant_store_u8(const VACCESS& acc, VREG& even, VREG& odd, int32_t shift, int32_t lo, int32_t hi) {
    requant_store_bytes(acc, even, odd, shift, lo, hi);
}
inline void requant_store_s8(const VACCESS& acc, VREG& even, VREG& odd, int32_t shift, int32_t lo, int32_t hi) {
    requant_store_bytes(acc, even, odd, shift, lo, hi);
}

// 16 pixels of 8-bit data deinterleaved (pixel 2k to lane k of `first`, 2k + 1 to lane k of `second`):
// sign-extended for the signed member of a kernel pair, zero-extended for the unsigned one.
template <bool kSigned>
inline void load_pixels(const VACCESS& acc, VECTOR_EXPR& px) {
    if (kSigned) {
        load_deinterleave_s8(acc, px);
    } else {
        load_deinterleave_u8(acc, px);
    }
}

// Start of a requantise kernel's running minimum: above every 32-bit sum (a positive 40-bit value).
constexpr int64_t kRunMinStart = 4294967295;

// Folds one vector of sums into the per-lane running minimum and maximum (33-bit comparisons).
inline void minmax_update(VREG& runMin, VREG& runMax, const VREG& v) {
    runMin = vmin(v, runMin);
    runMax = vmax(v, runMax);
}

}  // namespace zema

#endif  // ZEMA_KERNEL_COMMON_H
