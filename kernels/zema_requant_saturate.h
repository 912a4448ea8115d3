// The saturating requantise step shared by the convolution and depthwise requantise kernels: a 32-bit sum is
// clamped towards where the output bounds saturate before it is multiplied by the 16-bit factor, so the product
// (formed from the sum's 16-bit halves, see zema::requant_product) never wraps the 40-bit lanes and a sum far
// beyond the output range gives the saturated byte, as the plain computation does.
#ifndef ZEMA_REQUANT_SATURATE_H
#define ZEMA_REQUANT_SATURATE_H

#include <cstdint>

#include "zema.h"
#include "zema_kernel_common.h"

namespace zema {

// Sums outside [low, high] requantise to a saturation bound whatever their exact product with the factor:
// for the requantise step below, every S <= low gives round(S x F, shift) <= lo and every S >= high gives
// round(S x F, shift) >= hi. A sum clamped to these bounds before the product therefore gives the same byte,
// and its product stays near the bounds shifted up (far inside 40 bits for 8-bit outputs and shifts up to 24),
// so a sum far beyond the range saturates instead of wrapping. Worked out once per kernel call (scalar code);
// both bounds lie within the int32 range. A factor of 0, or bounds lo > hi, clamp nothing.
struct REQUANT_BOUNDS {
    int64_t low;
    int64_t high;
};
inline REQUANT_BOUNDS requant_bounds(int32_t shift, int32_t lo, int32_t hi, int64_t factor) {
    REQUANT_BOUNDS b{INT32_MIN, INT32_MAX};
    if (factor <= 0 || lo > hi) return b;
    const int s = shift <= 0 ? 0 : (shift > 63 ? 63 : shift);
    const __int128 half = s > 0 ? (static_cast<__int128>(1) << (s - 1)) : 0;
    const __int128 f = factor;
    // high = ceil((hi x 2^s - half) / F), low = floor((lo x 2^s - half) / F).
    const __int128 top = static_cast<__int128>(hi) * (static_cast<__int128>(1) << s) - half;
    const __int128 bottom = static_cast<__int128>(lo) * (static_cast<__int128>(1) << s) - half;
    __int128 high = top / f;
    if (high * f < top) high += 1;
    __int128 low = bottom / f;
    if (low * f > bottom) low -= 1;
    if (high < INT32_MIN) high = INT32_MIN;
    if (high > INT32_MAX) high = INT32_MAX;
    if (low < INT32_MIN) low = INT32_MIN;
    if (low > INT32_MAX) low = INT32_MAX;
    b.low = static_cast<int64_t>(low);
    b.high = static_cast<int64_t>(high);
    return b;
}

// The vectors a saturating requantise step works with: the bounds of the sums' high halves, the factor and
// the shift count of the high product.
struct REQUANT_CONSTS {
    VREG highMin;
    VREG highMax;
    VREG factor;
    VREG sixteen;
};
// The high half H of a sum S = H x 65536 + L (L in 0..65535) is clamped to [(low >> 16) - 1, (high >> 16) + 1]:
// every H above that range has S > high and every H below it S < low, before and after the clamp, so the byte is
// unchanged; the clamped high product stays far inside its 24 bits (for the layers' 8-bit bounds and shifts up
// to 24, |H x F| < 2^18), so nothing wraps. Without clamp bounds (INT32_MIN, INT32_MAX) the clamp changes nothing.
inline void requant_consts(REQUANT_CONSTS& k, int32_t shift, int32_t lo, int32_t hi, int64_t factor) {
    const REQUANT_BOUNDS b = requant_bounds(shift, lo, hi, factor);
    k.highMin = vbroadcast((b.low >> 16) - 1);
    k.highMax = vbroadcast((b.high >> 16) + 1);
    k.factor = vbroadcast(factor);
    k.sixteen = vbroadcast(16);
}

// S x F from the signed high and unsigned low 16-bit halves of S (as loaded through the kernels' half views),
// the high half first clamped to the bounds above (33-bit compares); see zema::requant_product.
inline VREG requant_product_saturating(const VREG& high, const VREG& low, const REQUANT_CONSTS& k) {
    return requant_product(vmin(vmax(high, k.highMin), k.highMax), low, k.factor, k.sixteen);
}

}  // namespace zema

#endif  // ZEMA_REQUANT_SATURATE_H
