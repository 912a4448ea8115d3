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
// Written as one loop over the lanes: the same operations in the same order (vmax, vmin, the two products, the
// shift and the add, each with its own wraps) without the intermediate values.
inline VREG requant_product_saturating(const VREG& high, const VREG& low, const REQUANT_CONSTS& k) {
    VREG out;
    for (int i = 0; i < 8; ++i) {
        const int64_t h = lane_min33(lane_max33(high.lanes[i], k.highMin.lanes[i]), k.highMax.lanes[i]);
        out.lanes[i] = requant_product_lane(h, low.lanes[i], k.factor.lanes[i], k.sixteen.lanes[i]);
    }
    return out;
}

// The same step on one sum, in scalar arithmetic that gives the lanes' value exactly when the clamped high half
// times the factor stays below 2^22 in magnitude (requant_lanes_exact): then the shifted high product is
// H x F x 65536 without a 40-bit wrap, the lanes hold (H x 65536 + L) x F (below 2^38 + 2^32), and the rounded
// value is below 2^39 as well, so no wrap happens before or after the rounding, for any shift.
struct REQUANT_SCALARS {
    int64_t highMin;
    int64_t highMax;
    int64_t factor;
    uint64_t half;  // the rounding addend of the shift (0 for no shift)
    int shift;      // 0..63
    int32_t lo;
    int32_t hi;
};
inline REQUANT_SCALARS requant_scalars(const REQUANT_CONSTS& k, int32_t shift, int32_t lo, int32_t hi) {
    REQUANT_SCALARS q;
    q.highMin = k.highMin.lanes[0];
    q.highMax = k.highMax.lanes[0];
    q.factor = k.factor.lanes[0];
    q.shift = shift <= 0 ? 0 : (shift > 63 ? 63 : shift);
    q.half = q.shift > 0 ? uint64_t{1} << (q.shift - 1) : 0;
    q.lo = lo;
    q.hi = hi;
    return q;
}
// True when every 16-bit high half, once clamped, gives |H x F| < 2^22 (and the factor is a 17-bit operand
// taken as it is): the condition under which requant_byte equals the lanes' result.
inline bool requant_lanes_exact(const REQUANT_SCALARS& q) {
    if (q.factor < 0 || q.factor > 65535) return false;
    // The clamp is max then min: H in -32768..32767 ends in [hLow, hHigh].
    const int64_t maxed0 = q.highMin > -32768 ? q.highMin : -32768;
    const int64_t maxed1 = q.highMin > 32767 ? q.highMin : 32767;
    const int64_t hLow = maxed0 < q.highMax ? maxed0 : q.highMax;
    const int64_t hHigh = maxed1 < q.highMax ? maxed1 : q.highMax;
    const int64_t m = (hLow < 0 ? -hLow : hLow) > (hHigh < 0 ? -hHigh : hHigh) ? (hLow < 0 ? -hLow : hLow)
                                                                                 : (hHigh < 0 ? -hHigh : hHigh);
    return m * q.factor < (int64_t{1} << 22);
}
// The byte of one sum from its high half (signed) and low half (unsigned).
ZEMA_ALWAYS_INLINE uint8_t requant_byte(int32_t high, int32_t low, const REQUANT_SCALARS& q) {
    int64_t h = high > q.highMin ? high : q.highMin;
    h = h < q.highMax ? h : q.highMax;
    const int64_t v = (h * 65536 + low) * q.factor;
    const int64_t r = static_cast<int64_t>(static_cast<uint64_t>(v) + q.half) >> q.shift;
    return static_cast<uint8_t>(r >= q.hi ? q.hi : (r < q.lo ? q.lo : r));
}

}  // namespace zema

#endif  // ZEMA_REQUANT_SATURATE_H
