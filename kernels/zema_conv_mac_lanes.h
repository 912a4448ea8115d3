// The dense multiply-accumulate of the convolution engine computed in 32-bit wrapping lanes.
//
// What the kernel stores is exact by construction: every product of a pixel (8-bit, read as 17 bits) and a
// coefficient (16-bit) is exact in the coprocessor's 34-bit product, the 40-bit lanes add them up, and the
// int32 store keeps the low 32 bits. Since 2^32 divides 2^40, the stored word is the old word plus the sum of
// all the step's products, wrapped to 32 bits, whatever the 40-bit lanes held between. So a step can be
// computed in 32-bit wrapping lanes, 16 pixels at a time, its sums held across every tap and input channel and
// added in any order. The bytes read and written, and the order of a step's accumulator loads, input reads
// and accumulator stores, are the kernel's own.
//
// Two forms of the same loop nest: a plain one of 16-lane loops that the compiler vectorises, and one written
// with SSE2 operations that multiplies two taps at once (pairs of 16-bit pixels times a pair of coefficients,
// summed into a 32-bit lane: each pair sum stays below 2^24, so it never wraps) and, where the accumulators of
// different output channels and the inputs cannot overlap, runs two output channels over the same pixels.
#ifndef ZEMA_CONV_MAC_LANES_H
#define ZEMA_CONV_MAC_LANES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zema.h"
#include "zema_avx2.h"

namespace zema {
namespace mac_lanes {

// Where a channel's taps lie: three lines of three neighbouring taps, or a column of taps one line apart (one
// tap is a column of 1).
enum class DENSE_TAPS { THREE_BY_THREE, COLUMN };

// One call of a dense kernel: the resolved buffer addresses and its scalar parameters.
struct DENSE_MAC_CALL {
    const uint8_t* in;
    const uint8_t* coef;
    uint8_t* accEven;
    uint8_t* accOdd;
    uint32_t steps;        // 16-pixel steps
    uint32_t accPitch;     // words per output channel
    uint32_t coefPitch;    // coefficients per output channel
    uint32_t nIn;
    uint32_t nOut;
    uint32_t inChPitch;    // bytes between input channels
    uint32_t inLinePitch;  // bytes between input lines
    uint32_t taps;         // coefficients per input channel
    DENSE_TAPS shape;
};

// base + the 32-bit byte offset taken as signed, as the address generators form it.
template <typename T>
ZEMA_ALWAYS_INLINE T* at_offset(T* base, uint32_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(base) +
                                static_cast<uintptr_t>(static_cast<intptr_t>(static_cast<int32_t>(offset))));
}

// Offset of tap k inside its input channel (32-bit wrapping, as the kernel forms it).
struct TAP_OFFSETS {
    uint32_t threeByThree[9];
    uint32_t linePitch;
    bool isThreeByThree;

    explicit TAP_OFFSETS(const DENSE_MAC_CALL& c) : threeByThree{}, linePitch(c.inLinePitch),
                                                    isThreeByThree(c.shape == DENSE_TAPS::THREE_BY_THREE) {
        for (uint32_t k = 0; k < 9; ++k) threeByThree[k] = (k / 3u) * c.inLinePitch + k % 3u;
    }
    ZEMA_ALWAYS_INLINE uint32_t operator()(uint32_t k) const {
        return isThreeByThree ? threeByThree[k] : k * linePitch;
    }
};

ZEMA_ALWAYS_INLINE int32_t coef_at(const DENSE_MAC_CALL& c, uint32_t index) {
    return read_elem<int16_t>(at_offset(c.coef, 2u * index));
}

// ---------------------------------------------------------------------------------------------------------
// Plain form
// ---------------------------------------------------------------------------------------------------------

// A pixel as a 16-bit value: zero-extended for the unsigned member, sign-extended for the signed one.
template <bool kSigned>
ZEMA_ALWAYS_INLINE int16_t pixel16(uint8_t b) {
    return kSigned ? static_cast<int16_t>(static_cast<int8_t>(b)) : static_cast<int16_t>(b);
}

// sums[i] += pixel i x coefficient for 16 pixels, in 32-bit wrapping lanes (16-bit by 16-bit products).
template <bool kSigned>
ZEMA_ALWAYS_INLINE void mac16_plain(uint32_t* sums, const uint8_t* px, int16_t coef) {
    for (int i = 0; i < 16; ++i)
        sums[i] += static_cast<uint32_t>(static_cast<int32_t>(pixel16<kSigned>(px[i])) * static_cast<int32_t>(coef));
}

// One step of the plain form: the step's 8 even and 8 odd words loaded as 16 sums in pixel order, `add(sums)`
// adds the step's products, and the even then the odd words stored.
template <typename Add>
ZEMA_ALWAYS_INLINE void plain_step(uint8_t* even, uint8_t* odd, Add&& add) {
    uint32_t sums[16];
    for (int i = 0; i < 8; ++i) {
        sums[2 * i] = read_elem<uint32_t>(even + 4 * i);
        sums[2 * i + 1] = read_elem<uint32_t>(odd + 4 * i);
    }
    add(sums);
    for (int i = 0; i < 8; ++i) write_elem<uint32_t>(even + 4 * i, sums[2 * i]);
    for (int i = 0; i < 8; ++i) write_elem<uint32_t>(odd + 4 * i, sums[2 * i + 1]);
}

template <bool kSigned>
void dense_mac_plain(const DENSE_MAC_CALL& c) {
    const TAP_OFFSETS tap(c);
    for (uint32_t oc = 0; oc < c.nOut; ++oc) {
        const uint32_t coefBase = oc * c.coefPitch;
        for (uint32_t j = 0; j < c.steps; ++j) {
            const uint32_t accOff = oc * c.accPitch * 4u + 32u * j;
            plain_step(at_offset(c.accEven, accOff), at_offset(c.accOdd, accOff), [&](uint32_t* sums) {
                for (uint32_t ic = 0; ic < c.nIn; ++ic) {
                    const uint32_t chBase = ic * c.inChPitch + 16u * j;
                    const uint32_t coefCh = coefBase + c.taps * ic;
                    for (uint32_t k = 0; k < c.taps; ++k) {
                        mac16_plain<kSigned>(sums, at_offset(c.in, chBase + tap(k)),
                                             static_cast<int16_t>(coef_at(c, coefCh + k)));
                    }
                }
            });
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Pairs of taps
// ---------------------------------------------------------------------------------------------------------

// Calls fn(inA, inB, coefA, coefB) for the taps of one step two at a time: tap k of channels ic and ic + 1,
// then the last channel of an odd count two taps at a time, and its last tap of an odd count alone (as a pair
// with itself whose second coefficient is `kNoTap`). Input offsets are relative to the step's first pixel,
// coefficient indices relative to the output channel's row.
constexpr uint32_t kNoTap = 0xFFFFFFFFu;
template <typename Fn>
ZEMA_ALWAYS_INLINE void for_tap_pairs(const DENSE_MAC_CALL& c, const TAP_OFFSETS& tap, Fn&& fn) {
    const uint32_t T = c.taps;
    uint32_t ic = 0;
    if (T == 1u) {
        // One tap a channel (the pointwise layers): channel pairs only, the tap offset 0.
        uint32_t ch = 0;
        for (; ic + 2u <= c.nIn; ic += 2u, ch += 2u * c.inChPitch) fn(ch, ch + c.inChPitch, ic, ic + 1u);
        if (ic < c.nIn) fn(ch, ch, ic, kNoTap);
        return;
    }
    if (tap.isThreeByThree && T == 9u) {
        // Nine taps a channel, their offsets known: the same pairs in a loop the compiler unrolls.
        for (; ic + 2u <= c.nIn; ic += 2u) {
            const uint32_t chA = ic * c.inChPitch;
            const uint32_t chB = chA + c.inChPitch;
            const uint32_t kA = 9u * ic;
            for (uint32_t k = 0; k < 9u; ++k)
                fn(chA + tap.threeByThree[k], chB + tap.threeByThree[k], kA + k, kA + 9u + k);
        }
        if (ic < c.nIn) {
            const uint32_t ch = ic * c.inChPitch;
            const uint32_t kc = 9u * ic;
            for (uint32_t k = 0; k < 8u; k += 2u)
                fn(ch + tap.threeByThree[k], ch + tap.threeByThree[k + 1u], kc + k, kc + k + 1u);
            fn(ch + tap.threeByThree[8], ch + tap.threeByThree[8], kc + 8u, kNoTap);
        }
        return;
    }
    for (; ic + 2u <= c.nIn; ic += 2u) {
        const uint32_t chA = ic * c.inChPitch;
        const uint32_t chB = chA + c.inChPitch;
        const uint32_t kA = T * ic;
        const uint32_t kB = kA + T;
        for (uint32_t k = 0; k < T; ++k) {
            const uint32_t t = tap(k);
            fn(chA + t, chB + t, kA + k, kB + k);
        }
    }
    if (ic < c.nIn) {
        const uint32_t ch = ic * c.inChPitch;
        const uint32_t kc = T * ic;
        uint32_t k = 0;
        for (; k + 2u <= T; k += 2u) fn(ch + tap(k), ch + tap(k + 1u), kc + k, kc + k + 1u);
        if (k < T) fn(ch + tap(k), ch + tap(k), kc + k, kNoTap);
    }
}

// True when the words the call writes cannot meet each other or anything it reads: every offset the call
// forms stays below 2^31, each channel's even run lies before its odd run (or the odd before the even) within
// one accumulator pitch, and the accumulators lie apart from the input and coefficient bytes. Then the steps
// of different output channels may run side by side and give the same bytes.
inline bool channels_independent(const DENSE_MAC_CALL& c) {
    if (c.nOut < 2 || c.steps == 0) return false;
    const int64_t stride = int64_t{4} * c.accPitch;
    const int64_t run = int64_t{32} * c.steps;
    const int64_t accSpan = (int64_t{c.nOut} - 1) * stride + run;
    if (accSpan > INT32_MAX) return false;
    const intptr_t even = reinterpret_cast<intptr_t>(c.accEven);
    const intptr_t odd = reinterpret_cast<intptr_t>(c.accOdd);
    const int64_t gap = static_cast<int64_t>(odd - even);
    const int64_t dist = gap < 0 ? -gap : gap;
    if (dist < run || dist + run > stride) return false;
    const intptr_t accLo = gap < 0 ? odd : even;
    const intptr_t accHi = accLo + static_cast<intptr_t>(accSpan + dist);

    int64_t inSpan = 0;
    if (c.nIn > 0 && c.taps > 0) {
        const int64_t lastTap = c.shape == DENSE_TAPS::THREE_BY_THREE ? int64_t{2} * c.inLinePitch + 2
                                                                      : (int64_t{c.taps} - 1) * c.inLinePitch;
        inSpan = (int64_t{c.nIn} - 1) * c.inChPitch + lastTap + 16 * int64_t{c.steps};
        if (inSpan > INT32_MAX) return false;
    }
    const int64_t coefSpan = 2 * ((int64_t{c.nOut} - 1) * c.coefPitch + int64_t{c.nIn} * c.taps);
    if (coefSpan > INT32_MAX) return false;
    auto apart = [accLo, accHi](const uint8_t* p, int64_t span) {
        if (span <= 0) return true;
        const intptr_t lo = reinterpret_cast<intptr_t>(p);
        const intptr_t hi = lo + static_cast<intptr_t>(span);
        return hi <= accLo || lo >= accHi;
    };
    return apart(c.in, inSpan) && apart(c.coef, coefSpan);
}

// The 32-bit word of a pair of 16-bit coefficients: a in the low half, b in the high half.
ZEMA_ALWAYS_INLINE uint32_t coef_word(int32_t a, int32_t b) {
    return static_cast<uint32_t>(static_cast<uint16_t>(a)) | (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16);
}

#if defined(__SSE2__)
// ---------------------------------------------------------------------------------------------------------
// SSE2 form
// ---------------------------------------------------------------------------------------------------------

// Two 16-bit coefficients in every 32-bit lane: a in the low half, b in the high half.
ZEMA_ALWAYS_INLINE __m128i coef_pair(int32_t a, int32_t b) {
    return _mm_set1_epi32(static_cast<int32_t>(coef_word(a, b)));
}

// The 16 pixels at a and at b as pairs of 16-bit values (a_i, b_i) for pixels 0-3, 4-7, 8-11 and 12-15.
template <bool kSigned>
ZEMA_ALWAYS_INLINE void pixel_pairs(const uint8_t* a, const uint8_t* b, __m128i (&pairs)[4]) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i lo = _mm_unpacklo_epi8(va, vb);
    const __m128i hi = _mm_unpackhi_epi8(va, vb);
    const __m128i zero = _mm_setzero_si128();
    const __m128i loExt = kSigned ? _mm_cmpgt_epi8(zero, lo) : zero;
    const __m128i hiExt = kSigned ? _mm_cmpgt_epi8(zero, hi) : zero;
    pairs[0] = _mm_unpacklo_epi8(lo, loExt);
    pairs[1] = _mm_unpackhi_epi8(lo, loExt);
    pairs[2] = _mm_unpacklo_epi8(hi, hiExt);
    pairs[3] = _mm_unpackhi_epi8(hi, hiExt);
}

// The 8 even and 8 odd words of a step as four vectors of sums in pixel order.
ZEMA_ALWAYS_INLINE void load_sums(const uint8_t* even, const uint8_t* odd, __m128i (&sums)[4]) {
    const __m128i e0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even));
    const __m128i e1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(even + 16));
    const __m128i o0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd));
    const __m128i o1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(odd + 16));
    sums[0] = _mm_unpacklo_epi32(e0, o0);
    sums[1] = _mm_unpackhi_epi32(e0, o0);
    sums[2] = _mm_unpacklo_epi32(e1, o1);
    sums[3] = _mm_unpackhi_epi32(e1, o1);
}

// Back into 8 even words, then 8 odd words.
ZEMA_ALWAYS_INLINE void store_sums(uint8_t* even, uint8_t* odd, const __m128i (&sums)[4]) {
    const __m128i a = _mm_shuffle_epi32(sums[0], _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i b = _mm_shuffle_epi32(sums[1], _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i c = _mm_shuffle_epi32(sums[2], _MM_SHUFFLE(3, 1, 2, 0));
    const __m128i d = _mm_shuffle_epi32(sums[3], _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even), _mm_unpacklo_epi64(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(even + 16), _mm_unpacklo_epi64(c, d));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd), _mm_unpackhi_epi64(a, b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(odd + 16), _mm_unpackhi_epi64(c, d));
}

// kBlock output channels (from oc) over the same pixels, step by step.
template <bool kSigned, int kBlock>
ZEMA_ALWAYS_INLINE void dense_mac_sse2_channels(const DENSE_MAC_CALL& c, const TAP_OFFSETS& tap, uint32_t oc) {
    uint32_t coefBase[kBlock];
    for (int b = 0; b < kBlock; ++b) coefBase[b] = (oc + static_cast<uint32_t>(b)) * c.coefPitch;
    for (uint32_t j = 0; j < c.steps; ++j) {
        uint8_t* even[kBlock];
        uint8_t* odd[kBlock];
        __m128i sums[kBlock][4];
        for (int b = 0; b < kBlock; ++b) {
            const uint32_t accOff = (oc + static_cast<uint32_t>(b)) * c.accPitch * 4u + 32u * j;
            even[b] = at_offset(c.accEven, accOff);
            odd[b] = at_offset(c.accOdd, accOff);
            load_sums(even[b], odd[b], sums[b]);
        }
        const uint32_t stepBase = 16u * j;
        for_tap_pairs(c, tap, [&](uint32_t inA, uint32_t inB, uint32_t kA, uint32_t kB) {
            __m128i px[4];
            pixel_pairs<kSigned>(at_offset(c.in, stepBase + inA), at_offset(c.in, stepBase + inB), px);
            for (int b = 0; b < kBlock; ++b) {
                const int32_t ca = coef_at(c, coefBase[b] + kA);
                const int32_t cb = kB == kNoTap ? 0 : coef_at(c, coefBase[b] + kB);
                const __m128i cc = coef_pair(ca, cb);
                for (int q = 0; q < 4; ++q) sums[b][q] = _mm_add_epi32(sums[b][q], _mm_madd_epi16(px[q], cc));
            }
        });
        for (int b = 0; b < kBlock; ++b) store_sums(even[b], odd[b], sums[b]);
    }
}

// The tap pairs of a call, listed once: input offsets and coefficient indices. Used only where the words the
// call writes lie apart from its coefficients (channels_independent), so a coefficient read before the first
// step equals the one the step would read. Both vector forms list calls of up to kMaxListedPairs pairs.
constexpr uint32_t kMaxListedPairs = 320;
struct TAP_PAIR_LIST {
    uint32_t count = 0;
    uint32_t inA[kMaxListedPairs];
    uint32_t inB[kMaxListedPairs];
    uint32_t kA[kMaxListedPairs];
    uint32_t kB[kMaxListedPairs];
};

// The pairs of the call in for_tap_pairs order; false (and a partial list) when there are more than `limit`
// (at most kMaxListedPairs).
inline bool list_tap_pairs(const DENSE_MAC_CALL& c, const TAP_OFFSETS& tap, TAP_PAIR_LIST& list, uint32_t limit) {
    const uint64_t pairs = (uint64_t{c.nIn} * c.taps + 1u) / 2u + 1u;
    if (pairs > limit) return false;
    list.count = 0;
    bool fits = true;
    for_tap_pairs(c, tap, [&](uint32_t inA, uint32_t inB, uint32_t kA, uint32_t kB) {
        if (list.count == limit) {
            fits = false;
            return;
        }
        list.inA[list.count] = inA;
        list.inB[list.count] = inB;
        list.kA[list.count] = kA;
        list.kB[list.count] = kB;
        ++list.count;
    });
    return fits;
}

// The coefficient words of kBlock output channels from oc for every listed pair: words[kBlock p + b] for
// channel oc + b. A pair of neighbouring coefficients (the two channels of a one-tap pair, two taps of a row)
// is one 32-bit word of the table as it lies.
template <int kBlock>
ZEMA_ALWAYS_INLINE void listed_coef_words(const DENSE_MAC_CALL& c, const TAP_PAIR_LIST& list, uint32_t oc,
                                          int32_t* words) {
    for (uint32_t p = 0; p < list.count; ++p) {
        const uint32_t kA = list.kA[p];
        const uint32_t kB = list.kB[p];
        for (int b = 0; b < kBlock; ++b) {
            const uint32_t coefBase = (oc + static_cast<uint32_t>(b)) * c.coefPitch;
            uint32_t word;
            if (kB == kA + 1u) {
                word = read_elem<uint32_t>(at_offset(c.coef, 2u * (coefBase + kA)));
            } else {
                const int32_t ca = coef_at(c, coefBase + kA);
                const int32_t cb = kB == kNoTap ? 0 : coef_at(c, coefBase + kB);
                word = coef_word(ca, cb);
            }
            words[static_cast<uint32_t>(kBlock) * p + static_cast<uint32_t>(b)] = static_cast<int32_t>(word);
        }
    }
}

// A listed call with its pixel pairs unpacked once for every output channel: the steps go in blocks whose
// pairs fit a buffer of kPairVectors vectors (blocks of equal length), and the output channels then run over
// the unpacked pairs in register blocks of four channels by eight pixels: eight vectors of sums held across
// every pair, each pair's two vectors of pixel pairs times the four channels' coefficient words (one load,
// spread by shuffles). The channels left over go one at a time over all sixteen pixels. The coefficient words
// of every channel are formed once per call where they fit kMaxCallWords. Only the order in which the
// independent output channels and the halves of a step visit the words changes, which channels_independent
// allows.
constexpr uint32_t kPairVectors = 4096;   // 64 KB
constexpr uint32_t kMaxCallWords = 8192;  // 32 KB

// The 16 pixels at a and at b as pairs of 16-bit values (a_i, b_i) in the order of the accumulator halves:
// even pixels 0-6, odd pixels 1-7, even pixels 8-14, odd pixels 9-15, so that each vector of products adds
// straight into four words of a half as they lie.
template <bool kSigned>
ZEMA_ALWAYS_INLINE void pixel_pairs_even_odd(const uint8_t* a, const uint8_t* b, __m128i (&pairs)[4]) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    __m128i ae, ao, be, bo;
    if (kSigned) {
        ae = _mm_srai_epi16(_mm_slli_epi16(va, 8), 8);
        be = _mm_srai_epi16(_mm_slli_epi16(vb, 8), 8);
        ao = _mm_srai_epi16(va, 8);
        bo = _mm_srai_epi16(vb, 8);
    } else {
        const __m128i low = _mm_set1_epi16(0x00FF);
        ae = _mm_and_si128(va, low);
        be = _mm_and_si128(vb, low);
        ao = _mm_srli_epi16(va, 8);
        bo = _mm_srli_epi16(vb, 8);
    }
    pairs[0] = _mm_unpacklo_epi16(ae, be);
    pairs[1] = _mm_unpacklo_epi16(ao, bo);
    pairs[2] = _mm_unpackhi_epi16(ae, be);
    pairs[3] = _mm_unpackhi_epi16(ao, bo);
}

ZEMA_ALWAYS_INLINE __m128i load4(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
ZEMA_ALWAYS_INLINE void store4(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Bytes 0-7 (lo) or 8-15 (hi) of v as 16-bit values: zero-extended for the unsigned member, sign-extended for
// the signed one.
template <bool kSigned>
ZEMA_ALWAYS_INLINE __m128i widen_lo(__m128i v) {
    return _mm_unpacklo_epi8(v, kSigned ? _mm_cmpgt_epi8(_mm_setzero_si128(), v) : _mm_setzero_si128());
}
template <bool kSigned>
ZEMA_ALWAYS_INLINE __m128i widen_hi(__m128i v) {
    return _mm_unpackhi_epi8(v, kSigned ? _mm_cmpgt_epi8(_mm_setzero_si128(), v) : _mm_setzero_si128());
}

// The pairs of two taps side by side on a line (at a and a + 1) in the order of the accumulator halves: the
// pair of pixel i is (a_i, a_(i+1)), so the even pixels' pairs are the bytes at a as they lie, the odd pixels'
// the bytes at a + 1, each widened to 16 bits.
template <bool kSigned>
ZEMA_ALWAYS_INLINE void pixel_pairs_side_by_side(const uint8_t* a, __m128i* pairs) {
    const __m128i va = load4(a);
    const __m128i vb = load4(a + 1);
    pairs[0] = widen_lo<kSigned>(va);
    pairs[1] = widen_lo<kSigned>(vb);
    pairs[2] = widen_hi<kSigned>(va);
    pairs[3] = widen_hi<kSigned>(vb);
}

// The pairs of a tap alone, whose second coefficient is 0: the pair of pixel i is (a_i, a_(i+1)) as for taps
// side by side, and (a_15, 0) for pixel 15, the bytes at a + 1 taken from the bytes at a shifted down, so no
// byte past the tap's own is read. The second value of each pair is multiplied by 0.
template <bool kSigned>
ZEMA_ALWAYS_INLINE void pixel_pairs_alone(const uint8_t* a, __m128i* pairs) {
    const __m128i va = load4(a);
    const __m128i vb = _mm_srli_si128(va, 1);
    pairs[0] = widen_lo<kSigned>(va);
    pairs[1] = widen_lo<kSigned>(vb);
    pairs[2] = widen_hi<kSigned>(va);
    pairs[3] = widen_hi<kSigned>(vb);
}

// sums[0] += x0 . w and sums[1] += x1 . w for the coefficient word in lane kLane of cv: the spread word is the
// operand each product overwrites, so the pixel pairs stay in their registers.
template <int kLane>
ZEMA_ALWAYS_INLINE void mac_two(__m128i (&sums)[2], __m128i x0, __m128i x1, __m128i cv) {
    constexpr int kSpread = kLane * 0x55;
    sums[0] = _mm_add_epi32(sums[0], _mm_madd_epi16(_mm_shuffle_epi32(cv, kSpread), x0));
    sums[1] = _mm_add_epi32(sums[1], _mm_madd_epi16(_mm_shuffle_epi32(cv, kSpread), x1));
}

// Four output channels by eight pixels, the two halves of each step in turn: channel b's words of the first
// step lie at even + b stride and odd + b stride. Each pair's four coefficient words are one load, spread by
// shuffles.
ZEMA_ALWAYS_INLINE void dense_mac_sse2_four(uint32_t pairs, const int32_t* words, const __m128i* px, uint32_t steps,
                                            uint8_t* even, uint8_t* odd, size_t stride) {
    uint8_t* even3 = even + 3u * stride;
    uint8_t* odd3 = odd + 3u * stride;
    // The half whose words lie `off` bytes into the step, its pixel pairs the two vectors from x of each pair.
    auto half = [&](size_t off, const __m128i* x) {
        __m128i s0[2] = {load4(even + off), load4(odd + off)};
        __m128i s1[2] = {load4(even + stride + off), load4(odd + stride + off)};
        __m128i s2[2] = {load4(even + 2u * stride + off), load4(odd + 2u * stride + off)};
        __m128i s3[2] = {load4(even3 + off), load4(odd3 + off)};
        const __m128i* w = reinterpret_cast<const __m128i*>(words);
        for (uint32_t p = 0; p < pairs; ++p, x += 4, ++w) {
            const __m128i x0 = _mm_load_si128(x);
            const __m128i x1 = _mm_load_si128(x + 1);
            const __m128i cv = _mm_load_si128(w);
            mac_two<0>(s0, x0, x1, cv);
            mac_two<1>(s1, x0, x1, cv);
            mac_two<2>(s2, x0, x1, cv);
            mac_two<3>(s3, x0, x1, cv);
        }
        store4(even + off, s0[0]);
        store4(odd + off, s0[1]);
        store4(even + stride + off, s1[0]);
        store4(odd + stride + off, s1[1]);
        store4(even + 2u * stride + off, s2[0]);
        store4(odd + 2u * stride + off, s2[1]);
        store4(even3 + off, s3[0]);
        store4(odd3 + off, s3[1]);
    };
    for (uint32_t j = 0; j < steps; ++j, px += 4u * pairs, even += 32, odd += 32, even3 += 32, odd3 += 32) {
        half(0, px);
        half(16, px + 2);
    }
}

// One output channel by the sixteen pixels of each step: even and odd are the channel's words of the first step.
ZEMA_ALWAYS_INLINE void dense_mac_sse2_one(uint32_t pairs, const int32_t* words, const __m128i* px, uint32_t steps,
                                           uint8_t* even, uint8_t* odd) {
    for (uint32_t j = 0; j < steps; ++j, even += 32, odd += 32) {
        __m128i sums[4] = {load4(even), load4(odd), load4(even + 16), load4(odd + 16)};
        const __m128i* x = px + 4u * pairs * j;
        for (uint32_t p = 0; p < pairs; ++p, x += 4) {
            const __m128i cc = _mm_set1_epi32(words[p]);
            for (int q = 0; q < 4; ++q) sums[q] = _mm_add_epi32(sums[q], _mm_madd_epi16(_mm_load_si128(x + q), cc));
        }
        store4(even, sums[0]);
        store4(odd, sums[1]);
        store4(even + 16, sums[2]);
        store4(odd + 16, sums[3]);
    }
}

template <bool kSigned>
void dense_mac_sse2_unpacked(const DENSE_MAC_CALL& c, const TAP_PAIR_LIST& list) {
    alignas(16) __m128i px[kPairVectors];
    alignas(16) int32_t words[kMaxCallWords];
    const uint32_t perStep = 4u * list.count;
    // All the steps at once where the buffer holds their pairs, else blocks of equal length.
    uint32_t block = c.steps;
    if (uint64_t{perStep} * c.steps > kPairVectors) {
        const uint32_t most = kPairVectors / perStep;  // at least 3: a call lists at most kMaxListedPairs pairs
        const uint32_t blocks = (c.steps + most - 1u) / most;
        block = (c.steps + blocks - 1u) / blocks;
    }
    // Every channel's words formed once, in blocks of four then one at a time, where they fit.
    const bool wordsOnce = uint64_t{c.nOut} * list.count <= kMaxCallWords;
    const uint32_t fours = c.nOut / 4u;
    auto channelWords = [&](uint32_t oc, bool four) -> const int32_t* {
        if (!wordsOnce) {
            four ? listed_coef_words<4>(c, list, oc, words) : listed_coef_words<1>(c, list, oc, words);
            return words;
        }
        return words + oc * list.count;
    };
    if (wordsOnce) {
        for (uint32_t f = 0; f < fours; ++f) listed_coef_words<4>(c, list, 4u * f, words + 4u * f * list.count);
        for (uint32_t oc = 4u * fours; oc < c.nOut; ++oc) listed_coef_words<1>(c, list, oc, words + oc * list.count);
    }
    // Every offset the call forms lies below 2^31 (channels_independent), so the addresses are plain sums.
    const size_t stride = size_t{4} * c.accPitch;
    for (uint32_t j0 = 0; j0 < c.steps; j0 += block) {
        const uint32_t steps = c.steps - j0 < block ? c.steps - j0 : block;
        // Pair by pair over the block's steps, each pair's bytes unpacked the cheapest way its taps allow.
        for (uint32_t p = 0; p < list.count; ++p) {
            const uint8_t* a = c.in + 16u * j0 + list.inA[p];
            const uint8_t* b = c.in + 16u * j0 + list.inB[p];
            __m128i* pairs = px + 4u * p;
            if (list.kB[p] == kNoTap) {
                for (uint32_t j = 0; j < steps; ++j, a += 16, pairs += perStep) pixel_pairs_alone<kSigned>(a, pairs);
            } else if (list.inB[p] == list.inA[p] + 1u) {
                for (uint32_t j = 0; j < steps; ++j, a += 16, pairs += perStep) {
                    pixel_pairs_side_by_side<kSigned>(a, pairs);
                }
            } else {
                for (uint32_t j = 0; j < steps; ++j, a += 16, b += 16, pairs += perStep) {
                    pixel_pairs_even_odd<kSigned>(a, b, *reinterpret_cast<__m128i(*)[4]>(pairs));
                }
            }
        }
        uint8_t* even = c.accEven + 32u * j0;
        uint8_t* odd = c.accOdd + 32u * j0;
        for (uint32_t f = 0; f < fours; ++f, even += 4u * stride, odd += 4u * stride) {
            dense_mac_sse2_four(list.count, channelWords(4u * f, true), px, steps, even, odd, stride);
        }
        for (uint32_t oc = 4u * fours; oc < c.nOut; ++oc, even += stride, odd += stride) {
            dense_mac_sse2_one(list.count, channelWords(oc, false), px, steps, even, odd);
        }
    }
}

// Every output channel step by step: two at a time where the channels are independent (channels_independent).
template <bool kSigned>
void dense_mac_sse2_by_channels(const DENSE_MAC_CALL& c, const TAP_OFFSETS& tap, bool independent) {
    uint32_t oc = 0;
    if (independent) {
        for (; oc + 2u <= c.nOut; oc += 2u) dense_mac_sse2_channels<kSigned, 2>(c, tap, oc);
    }
    for (; oc < c.nOut; ++oc) dense_mac_sse2_channels<kSigned, 1>(c, tap, oc);
}

template <bool kSigned>
void dense_mac_sse2(const DENSE_MAC_CALL& c) {
    const TAP_OFFSETS tap(c);
    const bool independent = channels_independent(c);
    TAP_PAIR_LIST list;
    if (independent && list_tap_pairs(c, tap, list, kMaxListedPairs)) {
        dense_mac_sse2_unpacked<kSigned>(c, list);
        return;
    }
    dense_mac_sse2_by_channels<kSigned>(c, tap, independent);
}
#endif  // __SSE2__

#if ZEMA_HAVE_AVX2_FORMS
// ---------------------------------------------------------------------------------------------------------
// 256-bit form
// ---------------------------------------------------------------------------------------------------------
// The same pairs of taps and the same 32-bit lanes, eight lanes to a vector, with a step's sums kept in the
// order of the accumulator halves: one vector of the eight even pixels' sums and one of the eight odd ones, so
// they are loaded and stored as they lie.
namespace avx2 {

// The 16 pixels at a and at b as pairs of 16-bit values (a_i, b_i): in `even` lane i holds pixel 2i, in `odd`
// pixel 2i + 1.
template <bool kSigned>
ZEMA_AVX2_INLINE void pixel_pairs(const uint8_t* a, const uint8_t* b, __m256i& even, __m256i& odd) {
    __m128i pairs[4];
    pixel_pairs_even_odd<kSigned>(a, b, pairs);
    even = _mm256_inserti128_si256(_mm256_castsi128_si256(pairs[0]), pairs[2], 1);
    odd = _mm256_inserti128_si256(_mm256_castsi128_si256(pairs[1]), pairs[3], 1);
}

ZEMA_AVX2_INLINE __m256i load8(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
ZEMA_AVX2_INLINE void store8(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
ZEMA_AVX2_INLINE __m256i mac(__m256i sums, __m256i pairs, __m256i coefs) {
    return _mm256_add_epi32(sums, _mm256_madd_epi16(pairs, coefs));
}

// kBlock output channels from oc over the unpacked pairs of `steps` steps from firstStep, with the channels'
// coefficient words as listed_coef_words<kBlock> forms them.
template <bool kSigned, int kBlock>
ZEMA_AVX2_INLINE void dense_unpacked_channels(const DENSE_MAC_CALL& c, uint32_t pairs, const int32_t* words,
                                              const __m256i* px, uint32_t firstStep, uint32_t steps, uint32_t oc) {
    for (uint32_t j = 0; j < steps; ++j) {
        uint8_t* even[kBlock];
        uint8_t* odd[kBlock];
        __m256i sumE[kBlock], sumO[kBlock];
        for (int b = 0; b < kBlock; ++b) {
            const uint32_t accOff = (oc + static_cast<uint32_t>(b)) * c.accPitch * 4u + 32u * (firstStep + j);
            even[b] = at_offset(c.accEven, accOff);
            odd[b] = at_offset(c.accOdd, accOff);
            sumE[b] = load8(even[b]);
            sumO[b] = load8(odd[b]);
        }
        const __m256i* stepPairs = px + 2u * pairs * j;
        for (uint32_t p = 0; p < pairs; ++p) {
            const __m256i pe = stepPairs[2u * p];
            const __m256i po = stepPairs[2u * p + 1u];
            for (int b = 0; b < kBlock; ++b) {
                const __m256i cc = _mm256_set1_epi32(words[static_cast<uint32_t>(kBlock) * p + static_cast<uint32_t>(b)]);
                sumE[b] = mac(sumE[b], pe, cc);
                sumO[b] = mac(sumO[b], po, cc);
            }
        }
        for (int b = 0; b < kBlock; ++b) {
            store8(even[b], sumE[b]);
            store8(odd[b], sumO[b]);
        }
    }
}

// dense_mac_sse2_unpacked in 256-bit vectors: every channel's coefficient words formed once per call where they
// fit kMaxCallWords (else once per block of steps), the steps in blocks whose pairs fit 64 KB.
template <bool kSigned>
ZEMA_AVX2 void dense_mac_unpacked(const DENSE_MAC_CALL& c, const TAP_PAIR_LIST& list) {
    constexpr uint32_t kVectors = kPairVectors / 2u;  // 64 KB
    alignas(32) __m256i px[kVectors];
    alignas(32) int32_t words[kMaxCallWords];
    const uint32_t perStep = 2u * list.count;
    const uint32_t block = perStep == 0 ? c.steps : kVectors / perStep;
    const bool wordsOnce = uint64_t{c.nOut} * list.count <= kMaxCallWords;
    const uint32_t fours = c.nOut / 4u;
    if (wordsOnce) {
        for (uint32_t f = 0; f < fours; ++f) listed_coef_words<4>(c, list, 4u * f, words + 4u * f * list.count);
        for (uint32_t oc = 4u * fours; oc < c.nOut; ++oc) listed_coef_words<1>(c, list, oc, words + oc * list.count);
    }
    for (uint32_t j0 = 0; j0 < c.steps; j0 += block) {
        const uint32_t steps = c.steps - j0 < block ? c.steps - j0 : block;
        for (uint32_t j = 0; j < steps; ++j) {
            const uint32_t stepBase = 16u * (j0 + j);
            for (uint32_t p = 0; p < list.count; ++p) {
                __m256i* pair = px + perStep * j + 2u * p;
                pixel_pairs<kSigned>(at_offset(c.in, stepBase + list.inA[p]), at_offset(c.in, stepBase + list.inB[p]),
                                     pair[0], pair[1]);
            }
        }
        for (uint32_t f = 0; f < fours; ++f) {
            const uint32_t oc = 4u * f;
            if (!wordsOnce) listed_coef_words<4>(c, list, oc, words);
            dense_unpacked_channels<kSigned, 4>(c, list.count, wordsOnce ? words + oc * list.count : words, px, j0,
                                                steps, oc);
        }
        for (uint32_t oc = 4u * fours; oc < c.nOut; ++oc) {
            if (!wordsOnce) listed_coef_words<1>(c, list, oc, words);
            dense_unpacked_channels<kSigned, 1>(c, list.count, wordsOnce ? words + oc * list.count : words, px, j0,
                                                steps, oc);
        }
    }
}

}  // namespace avx2

// The SSE2 form with its listed calls in 256-bit vectors.
template <bool kSigned>
void dense_mac_avx2(const DENSE_MAC_CALL& c) {
    const TAP_OFFSETS tap(c);
    const bool independent = channels_independent(c);
    TAP_PAIR_LIST list;
    if (independent && list_tap_pairs(c, tap, list, kMaxListedPairs)) {
        avx2::dense_mac_unpacked<kSigned>(c, list);
        return;
    }
    dense_mac_sse2_by_channels<kSigned>(c, tap, independent);
}
#endif  // ZEMA_HAVE_AVX2_FORMS

// The form this build runs: the 256-bit one where the processor has it, else SSE2 where the target has it,
// else the plain loops.
template <bool kSigned>
inline void dense_mac(const DENSE_MAC_CALL& c) {
#if ZEMA_HAVE_AVX2_FORMS
    if (avx2_available()) {
        dense_mac_avx2<kSigned>(c);
        return;
    }
#endif
#if defined(__SSE2__)
    dense_mac_sse2<kSigned>(c);
#else
    dense_mac_plain<kSigned>(c);
#endif
}

// ---------------------------------------------------------------------------------------------------------
// Sparse entries
// ---------------------------------------------------------------------------------------------------------

// One entry of the sparse multiply-accumulate: four kept coefficients of an output channel, the input each
// multiplies and the two accumulator halves of the channel (resolved addresses).
struct SPARSE_ENTRY {
    const uint8_t* in[4];
    int16_t coef[4];
    uint8_t* even;
    uint8_t* odd;
};

// Where an entry's steps lie: `rows` lines of `steps` 16-pixel steps, input lines `inLinePitch` bytes apart and
// accumulator lines `accLine` words apart.
struct SPARSE_GEOMETRY {
    uint32_t rows;
    uint32_t steps;
    uint32_t inLinePitch;
    uint32_t accLine;
};

// Every step of one entry: the 16 sums += the four coefficients times their pixels (the same exactness as the
// dense steps: the stored word is the old word plus the products, wrapped to 32 bits). Each step loads its
// words, reads the four inputs and stores the even then the odd words, as the kernel does.
template <bool kSigned>
void sparse_entry_plain(const SPARSE_ENTRY& e, const SPARSE_GEOMETRY& g) {
    for (uint32_t y = 0; y < g.rows; ++y) {
        for (uint32_t s = 0; s < g.steps; ++s) {
            const uint32_t inOff = y * g.inLinePitch + 16u * s;
            const uint32_t accOff = y * g.accLine * 4u + 32u * s;
            plain_step(at_offset(e.even, accOff), at_offset(e.odd, accOff), [&](uint32_t* sums) {
                for (int k = 0; k < 4; ++k) mac16_plain<kSigned>(sums, at_offset(e.in[k], inOff), e.coef[k]);
            });
        }
    }
}

#if defined(__SSE2__)
template <bool kSigned>
void sparse_entry_sse2(const SPARSE_ENTRY& e, const SPARSE_GEOMETRY& g) {
    const __m128i c01 = coef_pair(e.coef[0], e.coef[1]);
    const __m128i c23 = coef_pair(e.coef[2], e.coef[3]);
    for (uint32_t y = 0; y < g.rows; ++y) {
        for (uint32_t s = 0; s < g.steps; ++s) {
            const uint32_t inOff = y * g.inLinePitch + 16u * s;
            const uint32_t accOff = y * g.accLine * 4u + 32u * s;
            uint8_t* even = at_offset(e.even, accOff);
            uint8_t* odd = at_offset(e.odd, accOff);
            __m128i sums[4];
            load_sums(even, odd, sums);
            __m128i px[4];
            pixel_pairs<kSigned>(at_offset(e.in[0], inOff), at_offset(e.in[1], inOff), px);
            for (int q = 0; q < 4; ++q) sums[q] = _mm_add_epi32(sums[q], _mm_madd_epi16(px[q], c01));
            pixel_pairs<kSigned>(at_offset(e.in[2], inOff), at_offset(e.in[3], inOff), px);
            for (int q = 0; q < 4; ++q) sums[q] = _mm_add_epi32(sums[q], _mm_madd_epi16(px[q], c23));
            store_sums(even, odd, sums);
        }
    }
}
#endif  // __SSE2__

template <bool kSigned>
inline void sparse_entry(const SPARSE_ENTRY& e, const SPARSE_GEOMETRY& g) {
#if defined(__SSE2__)
    sparse_entry_sse2<kSigned>(e, g);
#else
    sparse_entry_plain<kSigned>(e, g);
#endif
}

// Runs of entries: consecutive entries that add into the same accumulator halves (the entries of one output
// channel), each step's sums held across all of them and stored once. The words stored are the same: each is the
// old word plus every product of the run, wrapped to 32 bits, whatever the order of the adds. The bytes left
// are the same where nothing the run reads is written by it between: the accumulator halves (every line and
// step of each) lie apart from each other and from every input the run reads, the lines of a half lie apart
// from one another (so a step's words are loaded once and not again by another line), the offsets of the lines
// and steps stay below 2^31 (the addresses are then plain sums), and the coefficients of the run (read before
// its steps, the caller says where they lie) lie outside the halves. Otherwise each entry goes on its own.
constexpr uint32_t kSparseRunMax = 16;

inline bool sparse_apart(const uint8_t* a, uint64_t aLen, const uint8_t* b, uint64_t bLen) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a);
    const uintptr_t y = reinterpret_cast<uintptr_t>(b);
    return x + aLen <= y || y + bLen <= x;
}

// The bytes of one accumulator half an entry's steps cover.
inline uint64_t sparse_acc_span(const SPARSE_GEOMETRY& g) {
    return uint64_t{g.rows - 1} * g.accLine * 4u + 32u * uint64_t{g.steps};
}

// Whether `count` entries (1..kSparseRunMax) of one channel may hold their sums across entries; `coefs` and
// `coefBytes` give the bytes of the coefficient lists the entries are read from (up to four ranges).
inline bool sparse_run_apart(const SPARSE_ENTRY* e, uint32_t count, const SPARSE_GEOMETRY& g,
                             const uint8_t* const* coefs, uint64_t coefBytes, int coefLists) {
    if (count < 1 || count > kSparseRunMax || g.rows == 0 || g.steps == 0) return false;
    const uint64_t accSpan = sparse_acc_span(g);
    const uint64_t inSpan = uint64_t{g.rows - 1} * g.inLinePitch + 16u * uint64_t{g.steps};
    if (accSpan > INT32_MAX || inSpan > INT32_MAX) return false;
    if (g.rows > 1 && uint64_t{g.accLine} * 4u < 32u * uint64_t{g.steps}) return false;
    if (!sparse_apart(e[0].even, accSpan, e[0].odd, accSpan)) return false;
    for (uint32_t n = 0; n < count; ++n) {
        if (e[n].even != e[0].even || e[n].odd != e[0].odd) return false;
        for (int k = 0; k < 4; ++k) {
            if (!sparse_apart(e[n].in[k], inSpan, e[0].even, accSpan) ||
                !sparse_apart(e[n].in[k], inSpan, e[0].odd, accSpan)) {
                return false;
            }
        }
    }
    for (int k = 0; k < coefLists; ++k) {
        if (!sparse_apart(coefs[k], coefBytes, e[0].even, accSpan) ||
            !sparse_apart(coefs[k], coefBytes, e[0].odd, accSpan)) {
            return false;
        }
    }
    return true;
}

// Whether the run of `count` entries may hold its sums: a run of two or more whose entries lie apart as above.
inline bool sparse_run_fusable(const SPARSE_ENTRY* e, uint32_t count, const SPARSE_GEOMETRY& g,
                               const uint8_t* const* coefs, uint64_t coefBytes, int coefLists) {
    return count >= 2 && sparse_run_apart(e, count, g, coefs, coefBytes, coefLists);
}

// The held-sums form of a fusable run.
template <bool kSigned>
void sparse_run_plain(const SPARSE_ENTRY* e, uint32_t count, const SPARSE_GEOMETRY& g) {
    for (uint32_t y = 0; y < g.rows; ++y) {
        for (uint32_t s = 0; s < g.steps; ++s) {
            const uint32_t inOff = y * g.inLinePitch + 16u * s;
            const uint32_t accOff = y * g.accLine * 4u + 32u * s;
            plain_step(e[0].even + accOff, e[0].odd + accOff, [&](uint32_t* sums) {
                for (uint32_t n = 0; n < count; ++n) {
                    for (int k = 0; k < 4; ++k) mac16_plain<kSigned>(sums, e[n].in[k] + inOff, e[n].coef[k]);
                }
            });
        }
    }
}

#if defined(__SSE2__)
template <bool kSigned>
void sparse_run_sse2(const SPARSE_ENTRY* e, uint32_t count, const SPARSE_GEOMETRY& g) {
    __m128i c01[kSparseRunMax], c23[kSparseRunMax];
    for (uint32_t n = 0; n < count; ++n) {
        c01[n] = coef_pair(e[n].coef[0], e[n].coef[1]);
        c23[n] = coef_pair(e[n].coef[2], e[n].coef[3]);
    }
    for (uint32_t y = 0; y < g.rows; ++y) {
        for (uint32_t s = 0; s < g.steps; ++s) {
            const uint32_t inOff = y * g.inLinePitch + 16u * s;
            const uint32_t accOff = y * g.accLine * 4u + 32u * s;
            uint8_t* even = e[0].even + accOff;
            uint8_t* odd = e[0].odd + accOff;
            __m128i sums[4];
            load_sums(even, odd, sums);
            for (uint32_t n = 0; n < count; ++n) {
                __m128i px[4];
                pixel_pairs<kSigned>(e[n].in[0] + inOff, e[n].in[1] + inOff, px);
                for (int q = 0; q < 4; ++q) sums[q] = _mm_add_epi32(sums[q], _mm_madd_epi16(px[q], c01[n]));
                pixel_pairs<kSigned>(e[n].in[2] + inOff, e[n].in[3] + inOff, px);
                for (int q = 0; q < 4; ++q) sums[q] = _mm_add_epi32(sums[q], _mm_madd_epi16(px[q], c23[n]));
            }
            store_sums(even, odd, sums);
        }
    }
}
#endif  // __SSE2__

// A run of entries (1..kSparseRunMax, in list order) with held sums where the run is fusable; false (nothing
// done) where it is not, and the caller goes entry by entry.
template <bool kSigned>
inline bool sparse_run(const SPARSE_ENTRY* e, uint32_t count, const SPARSE_GEOMETRY& g,
                       const uint8_t* const* coefs, uint64_t coefBytes, int coefLists) {
    if (!sparse_run_fusable(e, count, g, coefs, coefBytes, coefLists)) return false;
#if defined(__SSE2__)
    sparse_run_sse2<kSigned>(e, count, g);
#else
    sparse_run_plain<kSigned>(e, count, g);
#endif
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// Groups of runs
// ---------------------------------------------------------------------------------------------------------

// Consecutive runs (the runs of several output channels) whose entries read few distinct pairs of inputs: each
// step's pixel pairs are formed once for the group and every run adds its own coefficients times the pairs its
// entries name into its own sums. The words stored are those the runs store one after the other when nothing
// a run writes is read or written by another: each run lies apart as a held run does (with the group's
// coefficient bytes, all read before the first step), and the runs' accumulator areas follow one another
// without meeting. A pair whose two coefficients are 0 adds nothing to a sum and is left out of its run.
constexpr uint32_t kSparseGroupRuns = 32;
constexpr uint32_t kSparseGroupPairs = 32;
constexpr uint32_t kSparseGroupEntries = kSparseGroupRuns * kSparseRunMax;

struct SPARSE_GROUP {
    const SPARSE_ENTRY* entries;
    uint32_t runs;
    uint32_t runStart[kSparseGroupRuns + 1];  // run r holds entries runStart[r] up to runStart[r + 1]
};

// The distinct input pairs (in[0], in[1]) and (in[2], in[3]) of a group's entries.
struct SPARSE_PAIRS {
    const uint8_t* a[kSparseGroupPairs];
    const uint8_t* b[kSparseGroupPairs];
    uint32_t count = 0;

    // The index of the pair, or `count` when it is not held.
    uint32_t find(const uint8_t* x, const uint8_t* y) const {
        uint32_t i = 0;
        while (i < count && (a[i] != x || b[i] != y)) ++i;
        return i;
    }
    // Adds the pairs of a run's entries; false (and nothing added) when they do not all fit.
    bool add_run(const SPARSE_ENTRY* run, uint32_t length) {
        const uint32_t held = count;
        for (uint32_t n = 0; n < length; ++n) {
            for (int k = 0; k < 4; k += 2) {
                if (find(run[n].in[k], run[n].in[k + 1]) < count) continue;
                if (count == kSparseGroupPairs) {
                    count = held;
                    return false;
                }
                a[count] = run[n].in[k];
                b[count] = run[n].in[k + 1];
                ++count;
            }
        }
        return true;
    }
};

inline bool sparse_group_fusable(const SPARSE_GROUP& grp, const SPARSE_GEOMETRY& g, const uint8_t* const* coefs,
                                 uint64_t coefBytes, int coefLists) {
    if (grp.runs < 2 || grp.runs > kSparseGroupRuns) return false;
    const uint64_t accSpan = sparse_acc_span(g);
    uintptr_t lastEnd = 0;
    for (uint32_t r = 0; r < grp.runs; ++r) {
        const SPARSE_ENTRY* run = grp.entries + grp.runStart[r];
        if (!sparse_run_apart(run, grp.runStart[r + 1] - grp.runStart[r], g, coefs, coefBytes, coefLists)) {
            return false;
        }
        const uintptr_t even = reinterpret_cast<uintptr_t>(run[0].even);
        const uintptr_t odd = reinterpret_cast<uintptr_t>(run[0].odd);
        const uintptr_t start = even < odd ? even : odd;
        const uintptr_t end = (even < odd ? odd : even) + static_cast<uintptr_t>(accSpan);
        if (r > 0 && start < lastEnd) return false;
        lastEnd = end;
    }
    return true;
}

template <bool kSigned>
void sparse_group_plain(const SPARSE_GROUP& grp, const SPARSE_GEOMETRY& g) {
    for (uint32_t y = 0; y < g.rows; ++y) {
        for (uint32_t s = 0; s < g.steps; ++s) {
            const uint32_t inOff = y * g.inLinePitch + 16u * s;
            const uint32_t accOff = y * g.accLine * 4u + 32u * s;
            for (uint32_t r = 0; r < grp.runs; ++r) {
                const SPARSE_ENTRY* e = grp.entries + grp.runStart[r];
                plain_step(e[0].even + accOff, e[0].odd + accOff, [&](uint32_t* sums) {
                    for (uint32_t n = 0; n < grp.runStart[r + 1] - grp.runStart[r]; ++n) {
                        for (int k = 0; k < 4; ++k) mac16_plain<kSigned>(sums, e[n].in[k] + inOff, e[n].coef[k]);
                    }
                });
            }
        }
    }
}

// What a group's steps do: per run, the pairs its entries name with a coefficient that is not 0 (their index
// among the group's pairs and their coefficient word), and the pairs some run uses.
struct SPARSE_GROUP_PLAN {
    static constexpr uint32_t kRunPairs = 2 * kSparseRunMax;
    uint8_t pairOf[kSparseGroupRuns][kRunPairs];
    uint32_t word[kSparseGroupRuns][kRunPairs];
    uint32_t runPairs[kSparseGroupRuns];
    uint8_t active[kSparseGroupPairs];
    uint8_t rankOf[kSparseGroupPairs];  // of an active pair: its place among the active ones
    uint32_t actives;

    // `pairs` holds every pair of the group's entries.
    SPARSE_GROUP_PLAN(const SPARSE_GROUP& grp, const SPARSE_PAIRS& pairs) : actives(0) {
        bool used[kSparseGroupPairs] = {};
        for (uint32_t r = 0; r < grp.runs; ++r) {
            uint32_t m = 0;
            for (uint32_t n = grp.runStart[r]; n < grp.runStart[r + 1]; ++n) {
                const SPARSE_ENTRY& e = grp.entries[n];
                for (int k = 0; k < 4; k += 2) {
                    if (e.coef[k] == 0 && e.coef[k + 1] == 0) continue;
                    const uint32_t i = pairs.find(e.in[k], e.in[k + 1]);
                    used[i] = true;
                    pairOf[r][m] = static_cast<uint8_t>(i);
                    word[r][m] = coef_word(e.coef[k], e.coef[k + 1]);
                    ++m;
                }
            }
            runPairs[r] = m;
        }
        for (uint32_t i = 0; i < pairs.count; ++i) {
            if (!used[i]) continue;
            rankOf[i] = static_cast<uint8_t>(actives);
            active[actives++] = static_cast<uint8_t>(i);
        }
    }
};

#if defined(__SSE2__)
// The runs of a group in blocks of four, each block over the pairs some run of the group uses: where no run
// names a pair twice, the coefficient words of a block form a table of four words a pair (0 where the run does
// not use the pair, which adds nothing), and four runs by eight pixels go as the dense form's blocks do.
// Worth it where most runs use most pairs (the table is at least three quarters full).
struct SPARSE_BLOCK_TABLE {
    alignas(16) int32_t words[kSparseGroupRuns / 4][kSparseGroupPairs][4];
    uint32_t blocks = 0;

    // False (and no table) where a run names a pair twice or the table would be mostly zeros.
    bool build(const SPARSE_GROUP& grp, const SPARSE_GROUP_PLAN& plan) {
        blocks = grp.runs / 4u;
        if (blocks == 0) return false;
        uint32_t used = 0;
        std::memset(words, 0, sizeof words);
        for (uint32_t r = 0; r < 4u * blocks; ++r) {
            for (uint32_t m = 0; m < plan.runPairs[r]; ++m) {
                int32_t& w = words[r / 4u][plan.rankOf[plan.pairOf[r][m]]][r % 4u];
                for (uint32_t n = 0; n < m; ++n) {
                    if (plan.pairOf[r][n] == plan.pairOf[r][m]) return false;
                }
                w = static_cast<int32_t>(plan.word[r][m]);
                ++used;
            }
        }
        return 4u * used >= 3u * 4u * blocks * plan.actives;
    }
};

// The same table over the group's taps instead of its pairs, for runs that pair their inputs differently (a
// channel whose list leaves out a tap pairs the rest otherwise): the distinct inputs the runs read with a
// coefficient that is not 0, in order of first use, go two by two into pairs (an odd last one with itself), and
// each run's coefficient of a tap it does not read is 0. Every product a run adds is then added once and the
// others are products by 0, so the words stored are the same. The runs after the last block of four go one at a
// time over the pairs whose word is not 0.
struct SPARSE_TAP_TABLE {
    static constexpr uint32_t kTaps = 2 * kSparseGroupPairs;
    const uint8_t* a[kSparseGroupPairs];
    const uint8_t* b[kSparseGroupPairs];
    uint32_t pairs = 0;
    alignas(16) int32_t words[kSparseGroupRuns / 4][kSparseGroupPairs][4];
    uint32_t blocks = 0;
    uint8_t pairOf[kSparseGroupRuns][kSparseGroupPairs];  // of a run after the blocks: its pairs with a word
    uint32_t word[kSparseGroupRuns][kSparseGroupPairs];
    uint32_t runPairs[kSparseGroupRuns];

    // False (and no table) where a run reads one input twice with coefficients that are not 0, the group has
    // more taps than the pairs hold, or the table would be mostly zeros.
    bool build(const SPARSE_GROUP& grp) {
        blocks = grp.runs / 4u;
        if (blocks == 0) return false;
        const uint8_t* taps[kTaps];
        uint32_t nTaps = 0;
        int16_t coef[kSparseGroupRuns][kTaps];
        std::memset(coef, 0, grp.runs * sizeof coef[0]);
        for (uint32_t r = 0; r < grp.runs; ++r) {
            for (uint32_t n = grp.runStart[r]; n < grp.runStart[r + 1]; ++n) {
                const SPARSE_ENTRY& e = grp.entries[n];
                for (int k = 0; k < 4; ++k) {
                    if (e.coef[k] == 0) continue;
                    uint32_t t = 0;
                    while (t < nTaps && taps[t] != e.in[k]) ++t;
                    if (t == nTaps) {
                        if (nTaps == kTaps) return false;
                        taps[nTaps++] = e.in[k];
                    }
                    if (coef[r][t] != 0) return false;
                    coef[r][t] = e.coef[k];
                }
            }
        }
        pairs = (nTaps + 1u) / 2u;
        for (uint32_t i = 0; i < pairs; ++i) {
            a[i] = taps[2u * i];
            b[i] = 2u * i + 1u < nTaps ? taps[2u * i + 1u] : taps[2u * i];
        }
        uint32_t used = 0;
        for (uint32_t r = 0; r < grp.runs; ++r) {
            uint32_t m = 0;
            for (uint32_t i = 0; i < pairs; ++i) {
                const int16_t second = 2u * i + 1u < nTaps ? coef[r][2u * i + 1u] : int16_t{0};
                const uint32_t w = coef_word(coef[r][2u * i], second);
                if (r < 4u * blocks) {
                    words[r / 4u][i][r % 4u] = static_cast<int32_t>(w);
                    used += w != 0 ? 1u : 0u;
                } else if (w != 0) {
                    pairOf[r][m] = static_cast<uint8_t>(i);
                    word[r][m] = w;
                    ++m;
                }
            }
            runPairs[r] = m;
        }
        return 4u * used >= 3u * 4u * blocks * pairs;
    }
};

// The steps of a group over `count` pixel pairs (inputs a[p], b[p]): runs below blockedRuns by blocks of four
// with the coefficient words of `words` (four a pair), the others one at a time over their listed pairs.
template <bool kSigned>
ZEMA_ALWAYS_INLINE void sparse_group_sse2_steps(const SPARSE_GROUP& grp, const SPARSE_GEOMETRY& g,
                                                const uint8_t* const* a, const uint8_t* const* b, uint32_t count,
                                                const int32_t (*words)[kSparseGroupPairs][4], uint32_t blockedRuns,
                                                const uint8_t (*pairOf)[kSparseGroupPairs],
                                                const uint32_t (*word)[kSparseGroupPairs],
                                                const uint32_t* runPairs) {
    alignas(16) __m128i px[kSparseGroupPairs][4];  // in the order of the accumulator halves
    for (uint32_t y = 0; y < g.rows; ++y) {
        for (uint32_t s = 0; s < g.steps; ++s) {
            const uint32_t inOff = y * g.inLinePitch + 16u * s;
            const uint32_t accOff = y * g.accLine * 4u + 32u * s;
            for (uint32_t p = 0; p < count; ++p) pixel_pairs_even_odd<kSigned>(a[p] + inOff, b[p] + inOff, px[p]);
            for (uint32_t blk = 0; 4u * blk < blockedRuns; ++blk) {
                for (uint32_t half = 0; half < 2u; ++half) {
                    uint8_t* even[4];
                    uint8_t* odd[4];
                    __m128i s0[2], s1[2], s2[2], s3[2];
                    __m128i* const sums[4] = {s0, s1, s2, s3};
                    for (uint32_t q = 0; q < 4u; ++q) {
                        const SPARSE_ENTRY& e = grp.entries[grp.runStart[4u * blk + q]];
                        even[q] = e.even + accOff + 16u * half;
                        odd[q] = e.odd + accOff + 16u * half;
                        sums[q][0] = load4(even[q]);
                        sums[q][1] = load4(odd[q]);
                    }
                    for (uint32_t p = 0; p < count; ++p) {
                        const __m128i x0 = _mm_load_si128(&px[p][2u * half]);
                        const __m128i x1 = _mm_load_si128(&px[p][2u * half + 1u]);
                        const __m128i cv = _mm_load_si128(reinterpret_cast<const __m128i*>(words[blk][p]));
                        mac_two<0>(s0, x0, x1, cv);
                        mac_two<1>(s1, x0, x1, cv);
                        mac_two<2>(s2, x0, x1, cv);
                        mac_two<3>(s3, x0, x1, cv);
                    }
                    for (uint32_t q = 0; q < 4u; ++q) {
                        store4(even[q], sums[q][0]);
                        store4(odd[q], sums[q][1]);
                    }
                }
            }
            for (uint32_t r = blockedRuns; r < grp.runs; ++r) {
                const SPARSE_ENTRY& e = grp.entries[grp.runStart[r]];
                uint8_t* even = e.even + accOff;
                uint8_t* odd = e.odd + accOff;
                __m128i sums[4] = {load4(even), load4(odd), load4(even + 16), load4(odd + 16)};
                for (uint32_t m = 0; m < runPairs[r]; ++m) {
                    const __m128i* x = px[pairOf[r][m]];
                    const __m128i cc = _mm_set1_epi32(static_cast<int32_t>(word[r][m]));
                    for (int q = 0; q < 4; ++q) sums[q] = _mm_add_epi32(sums[q], _mm_madd_epi16(x[q], cc));
                }
                store4(even, sums[0]);
                store4(odd, sums[1]);
                store4(even + 16, sums[2]);
                store4(odd + 16, sums[3]);
            }
        }
    }
}

template <bool kSigned>
void sparse_group_sse2(const SPARSE_GROUP& grp, const SPARSE_PAIRS& pairs, const SPARSE_GEOMETRY& g) {
    static_assert(SPARSE_GROUP_PLAN::kRunPairs == kSparseGroupPairs, "a run's listed pairs fit the group's");
    // The table over the group's taps first (as the 256-bit form does): it holds every run whose taps are read
    // once, however the runs pair them, and is built without the plan of the group's pairs.
    {
        SPARSE_TAP_TABLE taps;
        if (taps.build(grp)) {
            sparse_group_sse2_steps<kSigned>(grp, g, taps.a, taps.b, taps.pairs, taps.words, 4u * taps.blocks,
                                             taps.pairOf, taps.word, taps.runPairs);
            return;
        }
    }
    const SPARSE_GROUP_PLAN plan(grp, pairs);
    SPARSE_BLOCK_TABLE table;
    if (!table.build(grp, plan)) table.blocks = 0;
    // The pairs by their place among the active ones, and each run's pairs by that place.
    const uint8_t* a[kSparseGroupPairs];
    const uint8_t* b[kSparseGroupPairs];
    for (uint32_t p = 0; p < plan.actives; ++p) {
        a[p] = pairs.a[plan.active[p]];
        b[p] = pairs.b[plan.active[p]];
    }
    uint8_t pairOf[kSparseGroupRuns][kSparseGroupPairs];
    for (uint32_t r = 4u * table.blocks; r < grp.runs; ++r) {
        for (uint32_t m = 0; m < plan.runPairs[r]; ++m) pairOf[r][m] = plan.rankOf[plan.pairOf[r][m]];
    }
    sparse_group_sse2_steps<kSigned>(grp, g, a, b, plan.actives, table.words, 4u * table.blocks, pairOf, plan.word,
                                     plan.runPairs);
}
#endif  // __SSE2__

#if ZEMA_HAVE_AVX2_FORMS
// One run's listed pairs (pairOf[m] with the coefficient word word[m], m < count) added into its accumulator
// halves at accOff, the sums held across them.
ZEMA_AVX2_INLINE void sparse_run_avx2(const SPARSE_ENTRY& e, uint32_t accOff, const __m256i (*px)[2],
                                      const uint8_t* pairOf, const uint32_t* word, uint32_t count) {
    uint8_t* even = e.even + accOff;
    uint8_t* odd = e.odd + accOff;
    __m256i sumE = avx2::load8(even);
    __m256i sumO = avx2::load8(odd);
    for (uint32_t m = 0; m < count; ++m) {
        const __m256i cc = _mm256_set1_epi32(static_cast<int32_t>(word[m]));
        const __m256i* x = px[pairOf[m]];
        sumE = avx2::mac(sumE, x[0], cc);
        sumO = avx2::mac(sumO, x[1], cc);
    }
    avx2::store8(even, sumE);
    avx2::store8(odd, sumO);
}

// The group over the table of its taps (SPARSE_TAP_TABLE): four runs by sixteen pixels, each pair's pixels
// loaded once for the four, the runs after the last block one at a time.
template <bool kSigned>
ZEMA_AVX2 void sparse_group_avx2_taps(const SPARSE_GROUP& grp, const SPARSE_TAP_TABLE& t, const SPARSE_GEOMETRY& g) {
    __m256i px[kSparseGroupPairs][2];
    const uint32_t blockedRuns = 4u * t.blocks;
    for (uint32_t y = 0; y < g.rows; ++y) {
        for (uint32_t s = 0; s < g.steps; ++s) {
            const uint32_t inOff = y * g.inLinePitch + 16u * s;
            const uint32_t accOff = y * g.accLine * 4u + 32u * s;
            for (uint32_t p = 0; p < t.pairs; ++p) {
                avx2::pixel_pairs<kSigned>(t.a[p] + inOff, t.b[p] + inOff, px[p][0], px[p][1]);
            }
            for (uint32_t blk = 0; 4u * blk < blockedRuns; ++blk) {
                uint8_t* even[4];
                uint8_t* odd[4];
                __m256i sumE[4], sumO[4];
                for (uint32_t q = 0; q < 4u; ++q) {
                    const SPARSE_ENTRY& e = grp.entries[grp.runStart[4u * blk + q]];
                    even[q] = e.even + accOff;
                    odd[q] = e.odd + accOff;
                    sumE[q] = avx2::load8(even[q]);
                    sumO[q] = avx2::load8(odd[q]);
                }
                for (uint32_t p = 0; p < t.pairs; ++p) {
                    const __m256i x0 = px[p][0];
                    const __m256i x1 = px[p][1];
                    for (uint32_t q = 0; q < 4u; ++q) {
                        const __m256i cc = _mm256_set1_epi32(t.words[blk][p][q]);
                        sumE[q] = avx2::mac(sumE[q], x0, cc);
                        sumO[q] = avx2::mac(sumO[q], x1, cc);
                    }
                }
                for (uint32_t q = 0; q < 4u; ++q) {
                    avx2::store8(even[q], sumE[q]);
                    avx2::store8(odd[q], sumO[q]);
                }
            }
            for (uint32_t r = blockedRuns; r < grp.runs; ++r) {
                sparse_run_avx2(grp.entries[grp.runStart[r]], accOff, px, t.pairOf[r], t.word[r], t.runPairs[r]);
            }
        }
    }
}

template <bool kSigned>
ZEMA_AVX2 void sparse_group_avx2(const SPARSE_GROUP& grp, const SPARSE_PAIRS& pairs, const SPARSE_GEOMETRY& g) {
    {
        SPARSE_TAP_TABLE taps;
        if (taps.build(grp)) {
            sparse_group_avx2_taps<kSigned>(grp, taps, g);
            return;
        }
    }
    const SPARSE_GROUP_PLAN plan(grp, pairs);
    __m256i px[kSparseGroupPairs][2];
    for (uint32_t y = 0; y < g.rows; ++y) {
        for (uint32_t s = 0; s < g.steps; ++s) {
            const uint32_t inOff = y * g.inLinePitch + 16u * s;
            const uint32_t accOff = y * g.accLine * 4u + 32u * s;
            for (uint32_t p = 0; p < plan.actives; ++p) {
                const uint32_t i = plan.active[p];
                avx2::pixel_pairs<kSigned>(pairs.a[i] + inOff, pairs.b[i] + inOff, px[i][0], px[i][1]);
            }
            for (uint32_t r = 0; r < grp.runs; ++r) {
                sparse_run_avx2(grp.entries[grp.runStart[r]], accOff, px, plan.pairOf[r], plan.word[r],
                                plan.runPairs[r]);
            }
        }
    }
}
#endif  // ZEMA_HAVE_AVX2_FORMS

// A group of runs with shared pixel pairs where the group is fusable; false (nothing done) where it is not.
// `pairs` holds every pair of the group's entries.
template <bool kSigned>
inline bool sparse_group(const SPARSE_GROUP& grp, const SPARSE_PAIRS& pairs, const SPARSE_GEOMETRY& g,
                         const uint8_t* const* coefs, uint64_t coefBytes, int coefLists) {
    if (!sparse_group_fusable(grp, g, coefs, coefBytes, coefLists)) return false;
#if ZEMA_HAVE_AVX2_FORMS
    if (avx2_available()) {
        sparse_group_avx2<kSigned>(grp, pairs, g);
        return true;
    }
#endif
#if defined(__SSE2__)
    sparse_group_sse2<kSigned>(grp, pairs, g);
#else
    (void)pairs;
    sparse_group_plain<kSigned>(grp, g);
#endif
    return true;
}

}  // namespace mac_lanes
}  // namespace zema

#endif  // ZEMA_CONV_MAC_LANES_H
