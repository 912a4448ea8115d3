// ZEMA vector-coprocessor emulation: 8-lane vector values with 40-bit lanes, reference-counted rounding and
// saturation policies, lane arithmetic, address-generated loads and stores, scalar conversions and pointer
// arrays. Everything on the hot path is inline; policies come from per-type free lists and carry their own
// reference counts, so a vector operation never allocates or looks anything up.
#ifndef ZEMA_H
#define ZEMA_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <type_traits>
#include <vector>

// Forced inlining for the count updates of the hot path, and an out-of-line cold path for the rare work.
#if defined(__GNUC__)
#define ZEMA_ALWAYS_INLINE inline __attribute__((always_inline))
#define ZEMA_COLD __attribute__((noinline, cold))
#else
#define ZEMA_ALWAYS_INLINE inline
#define ZEMA_COLD
#endif

namespace zema {

class ROUNDFN;
class ROUND_BASIC;
struct SAT_BASIC;
struct VREG;
struct VECTOR_EXPR;

// ---------------------------------------------------------------------------------------------------------
// Lane helpers (two's-complement wraps computed in unsigned arithmetic)
// ---------------------------------------------------------------------------------------------------------

// Low `bits` bits of x, sign-extended from bit (bits - 1).
// Computed as ((x + 2^(bits-1)) mod 2^bits) - 2^(bits-1): adds and a mask, which vectorise where a 64-bit
// arithmetic shift does not.
template <int bits>
inline int64_t sext(int64_t x) {
    constexpr uint64_t half = uint64_t{1} << (bits - 1);
    constexpr uint64_t mask = (half << 1) - 1;
    return static_cast<int64_t>(((static_cast<uint64_t>(x) + half) & mask) - half);
}
inline int64_t wrap40(int64_t x) { return sext<40>(x); }
inline int64_t wrap33(int64_t x) { return sext<33>(x); }
inline int64_t wrap17(int64_t x) { return sext<17>(x); }
// Product of two 17-bit signed operands (34-bit result, exact in 64 bits).
inline int64_t mul17(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<int32_t>(wrap17(a))) * static_cast<int32_t>(wrap17(b));
}
inline int64_t wrapping_add(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapping_sub(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wrapping_shl(int64_t a, int n) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) << n);
}

// Round half up by `shift` fraction bits, then wrap to 40 bits. A shift of 0 or less only wraps; shifts above
// 63 act as 63. The addend is 64-bit, so every shift from 1 to 63 is defined.
ZEMA_ALWAYS_INLINE int64_t round_half_up_40(int64_t v, int32_t shift) {
    if (shift > 0) {
        const int s = shift > 63 ? 63 : shift;
        v = wrapping_add(v, static_cast<int64_t>(uint64_t{1} << (s - 1))) >> s;
    }
    return wrap40(v);
}

// ---------------------------------------------------------------------------------------------------------
// Policies and their registries
// ---------------------------------------------------------------------------------------------------------

// Program-wide reference counts of the rounding policies: the count of a live policy is held in the policy
// itself, the count of the null policy here. `live` is the number of policies allocated and not yet freed.
struct ROUND_REGISTRY {
    int32_t nullCount;
    int64_t live;
    int32_t count(const ROUNDFN* p) const;  // null included; p must be live
};
// The same for saturation policies.
struct SAT_REGISTRY {
    int32_t nullCount;
    int64_t live;
    int32_t count(const SAT_BASIC* p) const;
};
// Constant-initialised, never destroyed: usable from any static value's constructor or destructor.
extern ROUND_REGISTRY round_registry;
extern SAT_REGISTRY sat_registry;

// Abstract rounding policy: one operation, applied to a 64-bit lane value.
class ROUNDFN {
public:
    virtual int64_t apply(int64_t v) const = 0;
    virtual ~ROUNDFN() = default;

    int32_t refs = 0;                   // reference count while the policy is held
    const ROUND_BASIC* basic = nullptr; // set by ROUND_BASIC: lets stores round inline, without a virtual call

protected:
    ROUNDFN() = default;
    ROUNDFN(const ROUNDFN&) = delete;
    ROUNDFN& operator=(const ROUNDFN&) = delete;
};

// Round half up (towards plus infinity) by `shift`, then wrap to 40 bits.
class ROUND_BASIC final : public ROUNDFN {
public:
    explicit ROUND_BASIC(int32_t s) : shift(s) { basic = this; }
    int64_t apply(int64_t v) const override { return round_half_up_40(v, shift); }

    int32_t shift;

    // Policies are recycled through a free list: a builder does not reach the heap in steady state.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);
};

// Saturation policy: threshold rule (high test first), or a clamp to the destination type or to a bit count.
struct SAT_BASIC {
    int64_t lowThreshold = 0;
    int64_t lowValue = 0;
    int64_t highThreshold = 0;
    int64_t highValue = 0;
    int32_t bits = 0;
    int32_t reserved = 0;
    uint8_t clampToBits = 0;
    uint8_t clampToStoreType = 0;
    int32_t refs = 0;  // reference count while the policy is held

    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size);
};

// Free lists of the two policy kinds. Blocks are never returned to the heap: they stay reachable from the
// list for the whole program, and a builder in steady state reuses one instead of allocating. Inline, so a
// builder or a release costs a few loads and stores, never a call.
namespace detail {
struct FREE_BLOCK {
    FREE_BLOCK* next;
};
inline FREE_BLOCK* roundFree = nullptr;
inline FREE_BLOCK* satFree = nullptr;
inline void* pop_block(FREE_BLOCK*& head, std::size_t size) {
    if (head) {
        FREE_BLOCK* b = head;
        head = b->next;
        return b;
    }
    return ::operator new(size < sizeof(FREE_BLOCK) ? sizeof(FREE_BLOCK) : size);
}
inline void push_block(FREE_BLOCK*& head, void* p) {
    FREE_BLOCK* b = static_cast<FREE_BLOCK*>(p);
    b->next = head;
    head = b;
}
}  // namespace detail

inline void* ROUND_BASIC::operator new(std::size_t size) {
    ++round_registry.live;
    return detail::pop_block(detail::roundFree, size);
}
inline void ROUND_BASIC::operator delete(void* p, std::size_t) {
    if (!p) return;
    --round_registry.live;
    detail::push_block(detail::roundFree, p);
}
inline void* SAT_BASIC::operator new(std::size_t size) {
    ++sat_registry.live;
    return detail::pop_block(detail::satFree, size);
}
inline void SAT_BASIC::operator delete(void* p, std::size_t) {
    if (!p) return;
    --sat_registry.live;
    detail::push_block(detail::satFree, p);
}

// Acquire / release one policy word (null included). Release frees the policy when its count falls to zero:
// a basic rounding directly (its class is final), any other kind through its virtual destructor.
ZEMA_ALWAYS_INLINE void round_acquire(ROUNDFN* p) {
    if (p) ++p->refs; else ++round_registry.nullCount;
}
// The hot path keeps only the count updates inline (ZEMA_ALWAYS_INLINE); freeing a policy whose count fell to
// zero is a call (ZEMA_COLD), so the values' destructors stay small and inline everywhere.

// Frees a rounding policy whose count fell to zero.
ZEMA_COLD inline void free_round(ROUNDFN* p) {
    if (p->basic == p) {
        delete static_cast<ROUND_BASIC*>(p);
    } else {
        delete p;
    }
}
// Frees a saturation policy whose count fell to zero.
ZEMA_COLD inline void free_sat(SAT_BASIC* p) { delete p; }
ZEMA_ALWAYS_INLINE void round_release(ROUNDFN* p) {
    if (!p) { --round_registry.nullCount; return; }
    if (--p->refs == 0) free_round(p);
}
ZEMA_ALWAYS_INLINE void sat_acquire(SAT_BASIC* p) {
    if (p) ++p->refs; else ++sat_registry.nullCount;
}
ZEMA_ALWAYS_INLINE void sat_release(SAT_BASIC* p) {
    if (!p) { --sat_registry.nullCount; return; }
    if (--p->refs == 0) free_sat(p);
}

// Releases the rounding policy of a `rounding` word and leaves the word null (the null key acquired), so the
// word's holder can be destroyed later without releasing the policy twice.
void release_round(ROUNDFN** word);

// Saturation rule for a destination of `dstBits` bits, signed or not.
inline int64_t saturate_value(const SAT_BASIC& s, int64_t v, int dstBits, bool dstSigned) {
    if (s.clampToStoreType) {
        const int64_t lo = dstSigned ? -(int64_t{1} << (dstBits - 1)) : 0;
        const int64_t hi = dstSigned ? (int64_t{1} << (dstBits - 1)) - 1 : (int64_t{1} << dstBits) - 1;
        return v < lo ? lo : (v > hi ? hi : v);
    }
    if (s.clampToBits) {
        const int b = s.bits < 1 ? 1 : (s.bits > 63 ? 63 : s.bits);
        const int64_t lo = dstSigned ? -(int64_t{1} << (b - 1)) : 0;
        const int64_t hi = dstSigned ? (int64_t{1} << (b - 1)) - 1
                                     : static_cast<int64_t>((uint64_t{1} << b) - 1);
        return v < lo ? lo : (v > hi ? hi : v);
    }
    if (v >= static_cast<int32_t>(s.highThreshold)) return s.highValue;
    if (v < static_cast<int32_t>(s.lowThreshold)) return s.lowValue;
    return v;
}

// ---------------------------------------------------------------------------------------------------------
// Vector values
// ---------------------------------------------------------------------------------------------------------

// The three pending words every value and expression begins with; a "policy pair" is a pointer to one.
struct POLICY_PAIR {
    ROUNDFN* rounding = nullptr;
    SAT_BASIC* saturation = nullptr;
    VREG* predicate = nullptr;
};

// Eight 40-bit signed lanes in 64-bit slots, with pending rounding, saturation and predicate.
struct VREG : POLICY_PAIR {
    int64_t lanes[8];

    ZEMA_ALWAYS_INLINE VREG() : lanes{0, 0, 0, 0, 0, 0, 0, 0} {
        round_acquire(nullptr);
        sat_acquire(nullptr);
    }
    ZEMA_ALWAYS_INLINE VREG(const VREG& o) : POLICY_PAIR(o) {
        for (int i = 0; i < 8; ++i) lanes[i] = o.lanes[i];
        round_acquire(rounding);
        sat_acquire(saturation);
    }
    VREG& operator=(const VREG& o) {
        if (rounding == o.rounding && saturation == o.saturation) {
            // The same policies (the usual case: both null): acquiring and releasing them would cancel out.
            copy_from(o);
            return *this;
        }
        round_acquire(o.rounding);
        sat_acquire(o.saturation);
        sat_release(saturation);
        round_release(rounding);
        rounding = o.rounding;
        saturation = o.saturation;
        copy_from(o);
        return *this;
    }
    ZEMA_ALWAYS_INLINE ~VREG() {
        sat_release(saturation);
        round_release(rounding);
    }

private:
    void copy_from(const VREG& o) {
        predicate = o.predicate;
        for (int i = 0; i < 8; ++i) lanes[i] = o.lanes[i];
    }
};

// Sixteen elements as a pair of values: element 2k in lane k of `first`, element 2k + 1 in lane k of
// `second`. The two values belong to the caller; the expression only points to them.
struct VECTOR_EXPR : POLICY_PAIR {
    VREG* first = nullptr;
    VREG* second = nullptr;

    VECTOR_EXPR() {
        round_acquire(nullptr);
        sat_acquire(nullptr);
    }
    VECTOR_EXPR(VREG* f, VREG* s) : first(f), second(s) {
        round_acquire(nullptr);
        sat_acquire(nullptr);
    }
    VECTOR_EXPR(const VECTOR_EXPR& o) : POLICY_PAIR(o), first(o.first), second(o.second) {
        round_acquire(rounding);
        sat_acquire(saturation);
    }
    VECTOR_EXPR& operator=(const VECTOR_EXPR& o) {
        if (rounding == o.rounding && saturation == o.saturation) {
            // The same policies (the usual case: both null): acquiring and releasing them would cancel out.
            copy_from(o);
            return *this;
        }
        round_acquire(o.rounding);
        sat_acquire(o.saturation);
        sat_release(saturation);
        round_release(rounding);
        rounding = o.rounding;
        saturation = o.saturation;
        copy_from(o);
        return *this;
    }
    ZEMA_ALWAYS_INLINE ~VECTOR_EXPR() {
        sat_release(saturation);
        round_release(rounding);
    }

private:
    void copy_from(const VECTOR_EXPR& o) {
        predicate = o.predicate;
        first = o.first;
        second = o.second;
    }
};

// Pending rounding of a policy pair applied to one value (unchanged without a policy).
ZEMA_ALWAYS_INLINE int64_t apply_rounding(const ROUNDFN* r, int64_t v) {
    if (!r) return v;
    if (r->basic) return round_half_up_40(v, r->basic->shift);
    return r->apply(v);
}

// Pending rounding of r over the 8 lanes of `in` into `out` (the two may be the same array). A basic rounding
// is one loop of adds and shifts with its constants hoisted; another kind goes through its virtual operation.
ZEMA_ALWAYS_INLINE void round_lanes(const ROUNDFN* r, const int64_t* in, int64_t* out) {
    if (!r) {
        for (int i = 0; i < 8; ++i) out[i] = in[i];
        return;
    }
    if (!r->basic) {
        for (int i = 0; i < 8; ++i) out[i] = r->apply(in[i]);
        return;
    }
    const int32_t shift = r->basic->shift;
    if (shift <= 0) {
        for (int i = 0; i < 8; ++i) out[i] = wrap40(in[i]);
        return;
    }
    const int s = shift > 63 ? 63 : shift;
    const uint64_t half = uint64_t{1} << (s - 1);
    for (int i = 0; i < 8; ++i) out[i] = wrap40(static_cast<int64_t>(static_cast<uint64_t>(in[i]) + half) >> s);
}

// Saturation of s for a destination of `dstBits` bits over 8 lanes in place: the rule of saturate_value with
// its bounds computed once.
ZEMA_ALWAYS_INLINE void saturate_lanes(const SAT_BASIC& s, int64_t* v, int dstBits, bool dstSigned) {
    int64_t lo = 0;
    int64_t hi = 0;
    if (s.clampToStoreType) {
        lo = dstSigned ? -(int64_t{1} << (dstBits - 1)) : 0;
        hi = dstSigned ? (int64_t{1} << (dstBits - 1)) - 1 : (int64_t{1} << dstBits) - 1;
    } else if (s.clampToBits) {
        const int b = s.bits < 1 ? 1 : (s.bits > 63 ? 63 : s.bits);
        lo = dstSigned ? -(int64_t{1} << (b - 1)) : 0;
        hi = dstSigned ? (int64_t{1} << (b - 1)) - 1 : static_cast<int64_t>((uint64_t{1} << b) - 1);
    } else {
        const int64_t highThreshold = static_cast<int32_t>(s.highThreshold);
        const int64_t lowThreshold = static_cast<int32_t>(s.lowThreshold);
        const int64_t highValue = s.highValue;
        const int64_t lowValue = s.lowValue;
        for (int i = 0; i < 8; ++i) {
            const int64_t x = v[i];
            v[i] = x >= highThreshold ? highValue : (x < lowThreshold ? lowValue : x);
        }
        return;
    }
    for (int i = 0; i < 8; ++i) v[i] = v[i] < lo ? lo : (v[i] > hi ? hi : v[i]);
}

// Both pending policies of a pair over 8 lanes: rounding, then saturation for the destination type.
template <int dstBits, bool dstSigned>
ZEMA_ALWAYS_INLINE void round_saturate_lanes(const POLICY_PAIR* pair, const int64_t* in, int64_t* out) {
    round_lanes(pair->rounding, in, out);
    if (pair->saturation) saturate_lanes(*pair->saturation, out, dstBits, dstSigned);
}

// ---------------------------------------------------------------------------------------------------------
// Policy builders: each moves the source's policies out (the source ends with null words).
// ---------------------------------------------------------------------------------------------------------

namespace detail {
inline ROUNDFN* new_round(int32_t shift) {
    ROUND_BASIC* p = new ROUND_BASIC(shift);
    p->refs = 1;
    return p;
}
inline SAT_BASIC* new_sat(int32_t lo, int32_t hi) {
    SAT_BASIC* p = new SAT_BASIC;
    p->lowThreshold = lo;
    p->lowValue = lo;
    p->highThreshold = hi;
    p->highValue = hi;
    p->refs = 1;
    return p;
}
// Releases the source's words and leaves them null (null key acquired), predicate cleared.
inline void clear_source(POLICY_PAIR& src) {
    round_release(src.rounding);
    src.rounding = nullptr;
    round_acquire(nullptr);
    sat_release(src.saturation);
    src.saturation = nullptr;
    sat_acquire(nullptr);
    src.predicate = nullptr;
}
// Replaces dst's (null, freshly constructed) words: rounding `r` already counted, saturation acquired.
inline void fill_words(POLICY_PAIR& dst, ROUNDFN* r, bool rAcquire, SAT_BASIC* s, bool sAcquire, VREG* pred) {
    round_release(dst.rounding);
    sat_release(dst.saturation);
    if (rAcquire) round_acquire(r);
    if (sAcquire) sat_acquire(s);
    dst.rounding = r;
    dst.saturation = s;
    dst.predicate = pred;
}
}  // namespace detail

// New value carrying a new rounding of `shift`; saturation and predicate moved from the source.
inline VREG vreg_round(VREG& src, int32_t shift) {
    VREG out;
    detail::fill_words(out, detail::new_round(shift), false, src.saturation, true, src.predicate);
    for (int i = 0; i < 8; ++i) out.lanes[i] = src.lanes[i];
    detail::clear_source(src);
    return out;
}
inline VREG vreg_round(VREG&& src, int32_t shift) { return vreg_round(src, shift); }

// New value carrying a new saturation to [lo, hi]; rounding and predicate moved from the source.
inline VREG vreg_saturate(VREG& src, int32_t lo, int32_t hi) {
    VREG out;
    detail::fill_words(out, src.rounding, true, detail::new_sat(lo, hi), false, src.predicate);
    for (int i = 0; i < 8; ++i) out.lanes[i] = src.lanes[i];
    detail::clear_source(src);
    return out;
}
inline VREG vreg_saturate(VREG&& src, int32_t lo, int32_t hi) { return vreg_saturate(src, lo, hi); }

// New expression carrying a new rounding of `shift`; saturation, predicate and both values from the source.
inline VECTOR_EXPR expr_round(VECTOR_EXPR& src, int32_t shift) {
    VECTOR_EXPR out(src.first, src.second);
    detail::fill_words(out, detail::new_round(shift), false, src.saturation, true, src.predicate);
    detail::clear_source(src);
    return out;
}
inline VECTOR_EXPR expr_round(VECTOR_EXPR&& src, int32_t shift) { return expr_round(src, shift); }

// New expression carrying a new saturation to [lo, hi]; rounding, predicate and both values from the source.
inline VECTOR_EXPR expr_saturate(VECTOR_EXPR& src, int32_t lo, int32_t hi) {
    VECTOR_EXPR out(src.first, src.second);
    detail::fill_words(out, src.rounding, true, detail::new_sat(lo, hi), false, src.predicate);
    detail::clear_source(src);
    return out;
}
inline VECTOR_EXPR expr_saturate(VECTOR_EXPR&& src, int32_t lo, int32_t hi) { return expr_saturate(src, lo, hi); }

// ---------------------------------------------------------------------------------------------------------
// Lane arithmetic
// ---------------------------------------------------------------------------------------------------------

// Lanes of dst := source lanes through the source's pending rounding; dst's own words stay.
ZEMA_ALWAYS_INLINE void vreg_assign(VREG& dst, const VREG& src) {
    int64_t t[8];
    round_lanes(src.rounding, src.lanes, t);
    for (int i = 0; i < 8; ++i) dst.lanes[i] = t[i];
}

// Every lane := value (the caller extends it to 64 bits); no policies.
ZEMA_ALWAYS_INLINE VREG vbroadcast(int64_t value) {
    VREG out;
    for (int i = 0; i < 8; ++i) out.lanes[i] = value;
    return out;
}

// d := d40 + round(s)40, the 64-bit sum kept unwrapped (40-bit operands, up to 41-bit result).
ZEMA_ALWAYS_INLINE void vadd_assign(VREG& d, const VREG& s) {
    if (s.rounding) {
        int64_t t[8];
        round_lanes(s.rounding, s.lanes, t);
        for (int i = 0; i < 8; ++i) d.lanes[i] = wrap40(d.lanes[i]) + wrap40(t[i]);
    } else {
        for (int i = 0; i < 8; ++i) d.lanes[i] = wrap40(d.lanes[i]) + wrap40(s.lanes[i]);
    }
}

// d := round_s(d17 x s17): 17-bit signed operands, 34-bit product, then the source's pending rounding.
ZEMA_ALWAYS_INLINE void vmul_assign(VREG& d, const VREG& s) {
    if (s.rounding) {
        int64_t t[8];
        for (int i = 0; i < 8; ++i) t[i] = mul17(d.lanes[i], s.lanes[i]);
        round_lanes(s.rounding, t, d.lanes);
    } else {
        for (int i = 0; i < 8; ++i) d.lanes[i] = mul17(d.lanes[i], s.lanes[i]);
    }
}

// a17 x b17: 17-bit signed operands, 34-bit product, raw lanes.
ZEMA_ALWAYS_INLINE VREG vmul(const VREG& a, const VREG& b) {
    VREG out;
    for (int i = 0; i < 8; ++i) out.lanes[i] = mul17(a.lanes[i], b.lanes[i]);
    return out;
}

// a40 + b40, the 64-bit sum unwrapped.
ZEMA_ALWAYS_INLINE VREG vadd(const VREG& a, const VREG& b) {
    VREG out;
    for (int i = 0; i < 8; ++i) out.lanes[i] = wrap40(a.lanes[i]) + wrap40(b.lanes[i]);
    return out;
}

// a40 - b40, the 64-bit difference unwrapped.
ZEMA_ALWAYS_INLINE VREG vsub(const VREG& a, const VREG& b) {
    VREG out;
    for (int i = 0; i < 8; ++i) out.lanes[i] = wrap40(a.lanes[i]) - wrap40(b.lanes[i]);
    return out;
}

// The lane rules of vmax and vmin: the 33-bit difference test (b on a tie), result taken as 33 bits.
ZEMA_ALWAYS_INLINE int64_t lane_max33(int64_t a, int64_t b) {
    const uint64_t t = static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
    const bool firstLarger = ((t >> 33) & 1) == 0 && (t & 0x1FFFFFFFFull) != 0;
    return wrap33(firstLarger ? a : b);
}
ZEMA_ALWAYS_INLINE int64_t lane_min33(int64_t a, int64_t b) {
    const uint64_t t = static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
    const bool firstSmaller = ((t >> 33) & 1) != 0;
    return wrap33(firstSmaller ? a : b);
}

// Larger of a and b by the 33-bit difference test (b on a tie), result taken as 33 bits.
ZEMA_ALWAYS_INLINE VREG vmax(const VREG& a, const VREG& b) {
    VREG out;
    for (int i = 0; i < 8; ++i) out.lanes[i] = lane_max33(a.lanes[i], b.lanes[i]);
    return out;
}

// Smaller of a and b by the 33-bit difference test (b on a tie), result taken as 33 bits.
ZEMA_ALWAYS_INLINE VREG vmin(const VREG& a, const VREG& b) {
    VREG out;
    for (int i = 0; i < 8; ++i) out.lanes[i] = lane_min33(a.lanes[i], b.lanes[i]);
    return out;
}

// Results of vmax_flag: the larger values and 1 where a was strictly larger, in two program-wide values.
struct VMAX_FLAG_RESULT {
    VREG* max;
    VREG* flag;
};
// vmax of a and b plus its flags, written into the two program-wide result values of this operation (every
// call overwrites them; copy them with vreg_assign before the next call). Not re-entrant.
VMAX_FLAG_RESULT vmax_flag(const VREG& a, const VREG& b);

// 1 where a40 > b40, else 0.
ZEMA_ALWAYS_INLINE VREG vcmpgt(const VREG& a, const VREG& b) {
    VREG out;
    for (int i = 0; i < 8; ++i) out.lanes[i] = wrap40(a.lanes[i]) > wrap40(b.lanes[i]) ? 1 : 0;
    return out;
}

// a40 shifted by the signed 6-bit count in b (left 0..31, arithmetic right 1..32), wrapped to 40 bits.
ZEMA_ALWAYS_INLINE VREG vshift(const VREG& a, const VREG& b) {
    VREG out;
    for (int i = 0; i < 8; ++i) {
        const int n = static_cast<int>(sext<6>(b.lanes[i]));
        const int64_t v = wrap40(a.lanes[i]);
        out.lanes[i] = wrap40(n >= 0 ? wrapping_shl(v, n) : (v >> -n));
    }
    return out;
}

// a40 where c's low 40 bits are not all zero, else b40.
ZEMA_ALWAYS_INLINE VREG vselect(const VREG& c, const VREG& a, const VREG& b) {
    VREG out;
    for (int i = 0; i < 8; ++i) out.lanes[i] = wrap40(c.lanes[i]) != 0 ? wrap40(a.lanes[i]) : wrap40(b.lanes[i]);
    return out;
}

// Bitwise AND of 40-bit lanes (a40 & b40), for masking a lane with a constant such as 0xFFFF.
ZEMA_ALWAYS_INLINE VREG vand(const VREG& a, const VREG& b) {
    VREG out;
    for (int i = 0; i < 8; ++i) out.lanes[i] = wrap40(a.lanes[i]) & wrap40(b.lanes[i]);
    return out;
}

// Reorders a pair in place into element order: first := e0 o0 e1 o1 e2 o2 e3 o3, second := e4 o4 .. e7 o7.
inline void expr_interleave(VECTOR_EXPR& e) {
    int64_t even[8], odd[8];
    for (int i = 0; i < 8; ++i) {
        even[i] = e.first->lanes[i];
        odd[i] = e.second->lanes[i];
    }
    for (int k = 0; k < 4; ++k) {
        e.first->lanes[2 * k] = even[k];
        e.first->lanes[2 * k + 1] = odd[k];
        e.second->lanes[2 * k] = even[k + 4];
        e.second->lanes[2 * k + 1] = odd[k + 4];
    }
}

// ---------------------------------------------------------------------------------------------------------
// Kernel pointers and accesses
// ---------------------------------------------------------------------------------------------------------

// A pointer argument of a kernel. The object a layer builds points to itself (root); copies keep the root, so
// every copy resolves through the layer's object. Address = root->base + offset.
struct VPTR {
    VPTR* root;
    int32_t offset;
    uint8_t* base;
    int32_t reserved;

    VPTR() : root(this), offset(0), base(nullptr), reserved(0) {}
    explicit VPTR(void* buffer) : root(this), offset(0), base(static_cast<uint8_t*>(buffer)), reserved(0) {}
    VPTR(const VPTR&) = default;
    VPTR& operator=(const VPTR&) = default;

    // Effective address; the signed offset is sign-extended before it is added.
    uint8_t* address() const {
        return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(root->base) +
                                          static_cast<uintptr_t>(static_cast<intptr_t>(offset)));
    }
};

// A copy of p reaching `bytes` further into the same buffer (same root).
inline VPTR vptr_offset(const VPTR& p, int32_t bytes) {
    VPTR out(p);
    out.offset = static_cast<int32_t>(static_cast<uint32_t>(p.offset) + static_cast<uint32_t>(bytes));
    return out;
}

// One load or store: the kernel's pointer, its running byte offset, a circular-window code (0 none, c >= 1 a
// window of 512 << c bytes) and the lane count of a store (clamped to 0..8).
struct VACCESS {
    VPTR* pointer;
    int32_t* agen;
    int32_t circular = 0;
    int32_t lanes = 8;
};

// The scatter store's access: per-lane byte offsets (low 32 bits of each lane, signed) in `offsets`.
struct VACCESS_SCATTER {
    VPTR* pointer;
    int32_t* agen;
    int32_t circular = 0;
    VREG* offsets = nullptr;
};

// Start address of an access: pointer address plus generator, wrapped inside the aligned circular window.
inline uint8_t* access_address(const VPTR* p, const int32_t* agen, int32_t circular) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p->address());
    const uintptr_t g = static_cast<uintptr_t>(static_cast<intptr_t>(*agen));
    if (circular <= 0) return reinterpret_cast<uint8_t*>(a + g);
    const int c = circular > 54 ? 54 : circular;
    const uintptr_t mask = (uintptr_t{512} << c) - 1;
    return reinterpret_cast<uint8_t*>((a & ~mask) | ((a + g) & mask));
}
inline uint8_t* access_address(const VACCESS& acc) { return access_address(acc.pointer, acc.agen, acc.circular); }
inline uint8_t* access_address(const VACCESS_SCATTER& acc) {
    return access_address(acc.pointer, acc.agen, acc.circular);
}

// Unaligned little-endian element reads and writes (host order is little-endian).
template <typename T>
inline T read_elem(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T>
inline void write_elem(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(T));
}

// ---------------------------------------------------------------------------------------------------------
// Loads (only the destination's lanes are written)
// ---------------------------------------------------------------------------------------------------------

// 8 consecutive int32, sign-extended.
ZEMA_ALWAYS_INLINE void load_s32(const VACCESS& acc, VREG& dst) {
    const uint8_t* p = access_address(acc);
    for (int i = 0; i < 8; ++i) dst.lanes[i] = read_elem<int32_t>(p + 4 * i);
}
// 8 consecutive uint16, zero-extended.
inline void load_u16(const VACCESS& acc, VREG& dst) {
    const uint8_t* p = access_address(acc);
    for (int i = 0; i < 8; ++i) dst.lanes[i] = read_elem<uint16_t>(p + 2 * i);
}
// 8 consecutive int16, sign-extended.
inline void load_s16(const VACCESS& acc, VREG& dst) {
    const uint8_t* p = access_address(acc);
    for (int i = 0; i < 8; ++i) dst.lanes[i] = read_elem<int16_t>(p + 2 * i);
}
// 8 consecutive bytes, zero-extended.
inline void load_u8(const VACCESS& acc, VREG& dst) {
    const uint8_t* p = access_address(acc);
    for (int i = 0; i < 8; ++i) dst.lanes[i] = read_elem<uint8_t>(p + i);
}
// 8 consecutive bytes, sign-extended.
inline void load_s8(const VACCESS& acc, VREG& dst) {
    const uint8_t* p = access_address(acc);
    for (int i = 0; i < 8; ++i) dst.lanes[i] = read_elem<int8_t>(p + i);
}
// One element of type T in every lane, extended by its signedness.
template <typename T>
inline void load_broadcast_elem(const VACCESS& acc, VREG& dst) {
    const int64_t v = read_elem<T>(access_address(acc));
    for (int i = 0; i < 8; ++i) dst.lanes[i] = v;
}
// One int32 in every lane, sign-extended.
inline void load_broadcast_s32(const VACCESS& acc, VREG& dst) { load_broadcast_elem<int32_t>(acc, dst); }
// One int16 in every lane, sign-extended.
inline void load_broadcast_s16(const VACCESS& acc, VREG& dst) { load_broadcast_elem<int16_t>(acc, dst); }
// One byte in every lane, zero-extended.
inline void load_broadcast_u8(const VACCESS& acc, VREG& dst) { load_broadcast_elem<uint8_t>(acc, dst); }
// One byte in every lane, sign-extended.
inline void load_broadcast_s8(const VACCESS& acc, VREG& dst) { load_broadcast_elem<int8_t>(acc, dst); }
// The uint16 at address + 4i, zero-extended: low halves of 8 consecutive int32.
ZEMA_ALWAYS_INLINE void load_halves_u16(const VACCESS& acc, VREG& dst) {
    const uint8_t* p = access_address(acc);
    for (int i = 0; i < 8; ++i) dst.lanes[i] = read_elem<uint16_t>(p + 4 * i);
}
// The int16 at address + 4i, sign-extended: high halves of 8 consecutive int32 (address + 2).
ZEMA_ALWAYS_INLINE void load_halves_s16(const VACCESS& acc, VREG& dst) {
    const uint8_t* p = access_address(acc);
    for (int i = 0; i < 8; ++i) dst.lanes[i] = read_elem<int16_t>(p + 4 * i);
}
// The same two loads under the names the normalisation, element-wise and inner-product kernels use.
inline void load_u16_stride4(const VACCESS& acc, VREG& dst) { load_halves_u16(acc, dst); }
inline void load_s16_stride4(const VACCESS& acc, VREG& dst) { load_halves_s16(acc, dst); }

// 16 consecutive elements: element 2k to lane k of `first`, element 2k + 1 to lane k of `second`.
template <typename T>
ZEMA_ALWAYS_INLINE void load_deinterleave(const VACCESS& acc, VECTOR_EXPR& dst) {
    const uint8_t* p = access_address(acc);
    VREG& f = *dst.first;
    VREG& s = *dst.second;
    for (int k = 0; k < 8; ++k) {
        f.lanes[k] = read_elem<T>(p + (2 * k) * sizeof(T));
        s.lanes[k] = read_elem<T>(p + (2 * k + 1) * sizeof(T));
    }
}
inline void load_deinterleave_s8(const VACCESS& acc, VECTOR_EXPR& dst) { load_deinterleave<int8_t>(acc, dst); }
inline void load_deinterleave_u8(const VACCESS& acc, VECTOR_EXPR& dst) { load_deinterleave<uint8_t>(acc, dst); }
inline void load_deinterleave_s16(const VACCESS& acc, VECTOR_EXPR& dst) { load_deinterleave<int16_t>(acc, dst); }
inline void load_deinterleave_u16(const VACCESS& acc, VECTOR_EXPR& dst) { load_deinterleave<uint16_t>(acc, dst); }

// Every other byte of 32: byte 4k to lane k of `first`, byte 4k + 2 to lane k of `second` (the 16 pixels of a
// horizontal stride of 2, pixel p at byte 2p).
template <typename T>
inline void load_deinterleave_stride2(const VACCESS& acc, VECTOR_EXPR& dst) {
    const uint8_t* p = access_address(acc);
    VREG& f = *dst.first;
    VREG& s = *dst.second;
    for (int k = 0; k < 8; ++k) {
        f.lanes[k] = read_elem<T>(p + 4 * k);
        s.lanes[k] = read_elem<T>(p + 4 * k + 2);
    }
}
inline void load_deinterleave_stride2_u8(const VACCESS& acc, VECTOR_EXPR& dst) {
    load_deinterleave_stride2<uint8_t>(acc, dst);
}
inline void load_deinterleave_stride2_s8(const VACCESS& acc, VECTOR_EXPR& dst) {
    load_deinterleave_stride2<int8_t>(acc, dst);
}

// ---------------------------------------------------------------------------------------------------------
// Scalar conversions: pending rounding, then saturation for the destination type. The result is returned
// whole; the caller keeps the low bits its destination holds. The access and the unsigned flag are not read.
// ---------------------------------------------------------------------------------------------------------

template <int dstBits, bool dstSigned>
inline int64_t round_saturate(const POLICY_PAIR* pair, int64_t v) {
    v = apply_rounding(pair->rounding, v);
    if (pair->saturation) v = saturate_value(*pair->saturation, v, dstBits, dstSigned);
    return v;
}
inline int64_t round_saturate_s32(const VACCESS&, const POLICY_PAIR* pair, int64_t v, bool = false) {
    return round_saturate<32, true>(pair, v);
}
inline int64_t round_saturate_s16(const VACCESS&, const POLICY_PAIR* pair, int64_t v, bool = false) {
    return round_saturate<16, true>(pair, v);
}
inline int64_t round_saturate_u16(const VACCESS&, const POLICY_PAIR* pair, int64_t v, bool = false) {
    return round_saturate<16, false>(pair, v);
}
inline int64_t round_saturate_s8(const VACCESS&, const POLICY_PAIR* pair, int64_t v, bool = false) {
    return round_saturate<8, true>(pair, v);
}
inline int64_t round_saturate_u8(const VACCESS&, const POLICY_PAIR* pair, int64_t v, bool = false) {
    return round_saturate<8, false>(pair, v);
}

// ---------------------------------------------------------------------------------------------------------
// Stores: predicate (a zero predicate lane is skipped), pending rounding, saturation, then the low bits.
// ---------------------------------------------------------------------------------------------------------

inline int clamp_lanes(int32_t n) { return n < 0 ? 0 : (n > 8 ? 8 : n); }

// Lanes 0..n-1 of v written as elements of type T at address + i x sizeof(T).
template <typename T, int dstBits, bool dstSigned>
ZEMA_ALWAYS_INLINE void store_lanes(const VACCESS& acc, const VREG& v, int n) {
    uint8_t* p = access_address(acc);
    int64_t r[8];
    round_saturate_lanes<dstBits, dstSigned>(&v, v.lanes, r);
    for (int i = 0; i < n; ++i) {
        if (v.predicate && v.predicate->lanes[i] == 0) continue;
        write_elem<T>(p + i * sizeof(T), static_cast<T>(r[i]));
    }
}

// Lanes 0..n-1 (n = the access's lane count) as int32 at address + 4i.
ZEMA_ALWAYS_INLINE void store_s32(const VACCESS& acc, const VREG& v) {
    store_lanes<uint32_t, 32, true>(acc, v, clamp_lanes(acc.lanes));
}
// Lanes 0..n-1 as bytes at address + i (uint8 saturation).
ZEMA_ALWAYS_INLINE void store_u8(const VACCESS& acc, const VREG& v) { store_lanes<uint8_t, 8, false>(acc, v, clamp_lanes(acc.lanes)); }
// Lanes 0..n-1 as bytes at address + i (int8 saturation).
ZEMA_ALWAYS_INLINE void store_s8(const VACCESS& acc, const VREG& v) { store_lanes<uint8_t, 8, true>(acc, v, clamp_lanes(acc.lanes)); }
// Lanes 0..7 as uint16 at address + 2i.
ZEMA_ALWAYS_INLINE void store_u16(const VACCESS& acc, const VREG& v) { store_lanes<uint16_t, 16, false>(acc, v, 8); }
// Lanes 0..7 as int16 at address + 2i.
ZEMA_ALWAYS_INLINE void store_s16(const VACCESS& acc, const VREG& v) { store_lanes<uint16_t, 16, true>(acc, v, 8); }

// 16 elements at address + k x sizeof(T): element k from lane k/2 of `first` (k even) or `second` (k odd),
// each through the expression's pending policies; predicate lane k/2 governs element k.
template <typename T, int dstBits, bool dstSigned>
ZEMA_ALWAYS_INLINE void store_interleave(const VACCESS& acc, const VECTOR_EXPR& e) {
    uint8_t* p = access_address(acc);
    const VREG& f = *e.first;
    const VREG& s = *e.second;
    int64_t rf[8];
    int64_t rs[8];
    round_saturate_lanes<dstBits, dstSigned>(&e, f.lanes, rf);
    round_saturate_lanes<dstBits, dstSigned>(&e, s.lanes, rs);
    // Written element by element: a staged 16-element copy would wait on its own narrow stores.
    for (int k = 0; k < 8; ++k) {
        if (e.predicate && e.predicate->lanes[k] == 0) continue;
        write_elem<T>(p + (2 * k) * sizeof(T), static_cast<T>(rf[k]));
        write_elem<T>(p + (2 * k + 1) * sizeof(T), static_cast<T>(rs[k]));
    }
}
ZEMA_ALWAYS_INLINE void store_interleave_u8(const VACCESS& acc, const VECTOR_EXPR& e) { store_interleave<uint8_t, 8, false>(acc, e); }
ZEMA_ALWAYS_INLINE void store_interleave_s8(const VACCESS& acc, const VECTOR_EXPR& e) { store_interleave<uint8_t, 8, true>(acc, e); }
ZEMA_ALWAYS_INLINE void store_interleave_u16(const VACCESS& acc, const VECTOR_EXPR& e) { store_interleave<uint16_t, 16, false>(acc, e); }
ZEMA_ALWAYS_INLINE void store_interleave_s16(const VACCESS& acc, const VECTOR_EXPR& e) { store_interleave<uint16_t, 16, true>(acc, e); }

// Lanes 0..7 at address + the low 32 bits (signed) of the offsets' lane i; stops at the first lane whose
// predicate lane is zero.
template <typename T, int dstBits, bool dstSigned>
ZEMA_ALWAYS_INLINE void store_scatter(const VACCESS_SCATTER& acc, const VREG& v) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(access_address(acc));
    int64_t r[8];
    round_saturate_lanes<dstBits, dstSigned>(&v, v.lanes, r);
    for (int i = 0; i < 8; ++i) {
        if (v.predicate && v.predicate->lanes[i] == 0) break;
        const int32_t off = static_cast<int32_t>(static_cast<uint32_t>(acc.offsets->lanes[i]));
        uint8_t* p = reinterpret_cast<uint8_t*>(a + static_cast<uintptr_t>(static_cast<intptr_t>(off)));
        write_elem<T>(p, static_cast<T>(r[i]));
    }
}
ZEMA_ALWAYS_INLINE void store_scatter_s32(const VACCESS_SCATTER& acc, const VREG& v) { store_scatter<uint32_t, 32, true>(acc, v); }
ZEMA_ALWAYS_INLINE void store_scatter_u8(const VACCESS_SCATTER& acc, const VREG& v) { store_scatter<uint8_t, 8, false>(acc, v); }
ZEMA_ALWAYS_INLINE void store_scatter_s8(const VACCESS_SCATTER& acc, const VREG& v) { store_scatter<uint8_t, 8, true>(acc, v); }

// One value through round_saturate_s8 with the given pair, written as a byte at address + i.
inline void store_lane_s8(const VACCESS& acc, int32_t i, const POLICY_PAIR* pair, int64_t v) {
    uint8_t* p = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(access_address(acc)) +
                                            static_cast<uintptr_t>(static_cast<intptr_t>(i)));
    write_elem<uint8_t>(p, static_cast<uint8_t>(round_saturate<8, true>(pair, v)));
}

// ---------------------------------------------------------------------------------------------------------
// Pointer arrays
// ---------------------------------------------------------------------------------------------------------

// A table of buffer pointers over the caller's array of base addresses (element type T). Each index gets one
// heap pointer object, made on first use from the base address the array holds at that moment, and freed with
// the table. The objects of indices 0..65535 are carved from blocks of 64, so a table touching many indices
// reaches the heap once per 64 of them rather than once per index; objects never move once made.
template <typename T = uint8_t>
class VPTR_ARRAY {
public:
    explicit VPTR_ARRAY(T* const* bases) : bases_(bases) {}
    ~VPTR_ARRAY() {
        for (VPTR* b : blocks_) delete[] b;
        for (auto& kv : sparse_) delete kv.second;
    }
    VPTR_ARRAY(const VPTR_ARRAY&) = delete;
    VPTR_ARRAY& operator=(const VPTR_ARRAY&) = delete;

    // A copy of the pointer object of index i.
    VPTR at(int32_t i) {
        if (i >= 0 && i < kDense) {
            if (static_cast<size_t>(i) >= dense_.size()) dense_.resize(static_cast<size_t>(i) + 1, nullptr);
            VPTR*& slot = dense_[static_cast<size_t>(i)];
            if (!slot) slot = make(base_of(i));
            return *slot;
        }
        VPTR*& slot = sparse_[i];
        if (!slot) slot = new VPTR(base_of(i));
        return *slot;
    }

    // The address of index i: the made object's where at(i) has made it, else the base the array holds now,
    // which is where the object at(i) would make points (a new object's offset is 0). Nothing is made, so a
    // kernel that reaches each index once reads the same addresses as through at() without the heap.
    uint8_t* address(int32_t i) const {
        if (i >= 0 && i < kDense) {
            if (static_cast<size_t>(i) < dense_.size() && dense_[static_cast<size_t>(i)] != nullptr)
                return dense_[static_cast<size_t>(i)]->address();
        } else {
            const auto it = sparse_.find(i);
            if (it != sparse_.end() && it->second != nullptr) return it->second->address();
        }
        return static_cast<uint8_t*>(base_of(i));
    }

private:
    static constexpr int32_t kDense = 65536;  // indices 0..65535 cached by position, others in the ordered map
    static constexpr int32_t kBlock = 64;     // pointer objects per block
    void* base_of(int32_t i) const { return static_cast<void*>(const_cast<std::remove_const_t<T>*>(bases_[i])); }
    // The next unused object of the current block (a new block when it is used up), pointing to `base`.
    VPTR* make(void* base) {
        if (blocks_.empty() || used_ == kBlock) {
            blocks_.push_back(new VPTR[kBlock]);
            used_ = 0;
        }
        VPTR* p = blocks_.back() + used_++;
        p->root = p;
        p->offset = 0;
        p->base = static_cast<uint8_t*>(base);
        p->reserved = 0;
        return p;
    }
    std::vector<VPTR*> dense_;
    std::vector<VPTR*> blocks_;
    int32_t used_ = 0;
    std::map<int32_t, VPTR*> sparse_;
    T* const* bases_;
};

}  // namespace zema

#endif  // ZEMA_H
