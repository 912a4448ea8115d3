// Deconvolution kernels: the four phase correlations of an input block (32-bit sums or rounded bytes), the
// interleaving of four byte phases into an output block, and the requantisation that interleaves four phases
// of sums into bytes while folding their range into the layer's statistics.
#include "zema_deconv_kernels.h"

#include <cstring>
#include <vector>

#include "zema_avx2.h"
#include "zema_requant_saturate.h"

using zema::KARG_S16;
using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

// 8 consecutive bytes, sign-extended for the signed member of a pair, zero-extended for the unsigned one.
template <bool kSigned>
inline void load_8_pixels(const VACCESS& acc, VREG& dst) {
    if (kSigned) {
        zema::load_s8(acc, dst);
    } else {
        zema::load_u8(acc, dst);
    }
}

// The phase correlations are written as the coprocessor's steps compute each lane: a lane's sum starts at 0 (or
// the bias) and adds pixel x coefficient for every tap, both operands held whole by the 17-bit multiplier. Two
// ways, the same bytes:
// - the 64-bit way follows the lane operations exactly (the 40-bit sum of wrapped operands, the 40-bit rounding
//   half up, the threshold saturation, the low bits stored), step by step, each step reading before it writes;
// - the 32-bit way is taken when the call's bound proves the wraps inert: |bias| + taps x 255 x 32768 (the
//   largest product) plus the rounding's half unit below 2^31, every offset below 2^31 and the written block
//   apart from the input (so a row read ahead of the writes reads what the steps would). It runs each output row
//   tap by tap over the whole row, loops the compiler turns into vector code.

constexpr int64_t kLargestProduct = int64_t{255} * 32768;

// Whether [a, a + aSpan) and [b, b + bSpan) share no byte and both spans stay below 2^31.
inline bool apartBelow31(const uint8_t* a, uint64_t aSpan, const uint8_t* b, uint64_t bSpan) {
    if (aSpan >= (uint64_t{1} << 31) || bSpan >= (uint64_t{1} << 31)) return false;
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x + aSpan <= y || y + bSpan <= x;
}

// Bytes of the input a phase call reads: rows y + r < height + tapsH - 1, columns up to the last step plus taps.
inline uint64_t phaseInSpan(uint32_t height, uint32_t tapsW, uint32_t tapsH, uint32_t inPitch, uint64_t rowElems) {
    return (uint64_t{height} + tapsH) * inPitch + rowElems + tapsW + 16u;
}

template <bool kSigned>
ZEMA_ALWAYS_INLINE int32_t pixelValue(uint8_t b) {
    return kSigned ? static_cast<int32_t>(static_cast<int8_t>(b)) : b;
}

// One output row of sums in 32 bits: sum[x] = start + sum over the taps of in(y + r, x + t) x coef(r, t).
template <bool kSigned>
void phaseRow32(const uint8_t* in, const int16_t* coef, int32_t* __restrict sum, uint32_t n, uint32_t y,
                uint32_t tapsW, uint32_t tapsH, uint32_t inPitch, int32_t start) {
    for (uint32_t x = 0; x < n; ++x) sum[x] = start;
    for (uint32_t r = 0; r < tapsH; ++r) {
        const uint8_t* row = in + (y + r) * inPitch;
        for (uint32_t t = 0; t < tapsW; ++t) {
            const int16_t c = coef[r * tapsW + t];
            const uint8_t* __restrict src = row + t;
            for (uint32_t x = 0; x < n; ++x) {
                sum[x] += static_cast<int32_t>(static_cast<int16_t>(pixelValue<kSigned>(src[x]))) * c;
            }
        }
    }
}

// The same row for a tap count fixed at compile time (the layer's phases have 1 x 1 or 2 x 2 taps): every pixel's
// sum is formed in one pass over the row, with no partial sums in memory between the taps.
template <bool kSigned, uint32_t kW, uint32_t kH>
void phaseRowTaps(const uint8_t* in, const int16_t* coef, int32_t* __restrict sum, uint32_t n, uint32_t y,
                  uint32_t inPitch, int32_t start) {
    const uint8_t* row[kH];
    int32_t c[kH * kW];
    for (uint32_t r = 0; r < kH; ++r) row[r] = in + (y + r) * inPitch;
    for (uint32_t k = 0; k < kH * kW; ++k) c[k] = coef[k];
    for (uint32_t x = 0; x < n; ++x) {
        int32_t v = start;
        for (uint32_t r = 0; r < kH; ++r) {
            for (uint32_t t = 0; t < kW; ++t) {
                v += static_cast<int32_t>(static_cast<int16_t>(pixelValue<kSigned>(row[r][x + t]))) * c[r * kW + t];
            }
        }
        sum[x] = v;
    }
}

template <bool kSigned>
inline void phaseRowAny(const uint8_t* in, const int16_t* coef, int32_t* sum, uint32_t n, uint32_t y,
                        uint32_t tapsW, uint32_t tapsH, uint32_t inPitch, int32_t start) {
    if (tapsW == 2 && tapsH == 2) {
        phaseRowTaps<kSigned, 2, 2>(in, coef, sum, n, y, inPitch, start);
    } else if (tapsW == 1 && tapsH == 1) {
        phaseRowTaps<kSigned, 1, 1>(in, coef, sum, n, y, inPitch, start);
    } else {
        phaseRow32<kSigned>(in, coef, sum, n, y, tapsW, tapsH, inPitch, start);
    }
}

// The same for the bytes of the fixed-point phases: each sum rounded half up by `down` (1 to 30, or 0 for
// none), saturated by the threshold rule and written as it is formed.
template <bool kSigned, uint32_t kW, uint32_t kH>
void phaseBytesTaps(const uint8_t* in, const int16_t* coef, uint8_t* __restrict dst, uint32_t n, uint32_t y,
                    uint32_t inPitch, int32_t start, int32_t down, int32_t lo, int32_t hi) {
    const uint8_t* row[kH];
    int32_t c[kH * kW];
    for (uint32_t r = 0; r < kH; ++r) row[r] = in + (y + r) * inPitch;
    for (uint32_t k = 0; k < kH * kW; ++k) c[k] = coef[k];
    const int32_t half = down > 0 ? int32_t{1} << (down - 1) : 0;
    for (uint32_t x = 0; x < n; ++x) {
        int32_t v = start;
        for (uint32_t r = 0; r < kH; ++r) {
            for (uint32_t t = 0; t < kW; ++t) {
                v += static_cast<int32_t>(static_cast<int16_t>(pixelValue<kSigned>(row[r][x + t]))) * c[r * kW + t];
            }
        }
        v = (v + half) >> down;
        dst[x] = static_cast<uint8_t>(v >= hi ? hi : (v < lo ? lo : v));
    }
}

#if ZEMA_HAVE_AVX2_FORMS
// phaseRowTaps for 2 x 2 taps in 256-bit lanes, 16 sums a step: each row's pixel pairs (x, x + 1) interleaved as
// int16 and multiplied by the row's coefficient pair with their products added (vpmaddwd: an 8-bit pixel times a
// 16-bit coefficient, two of them, stay far inside int32), the two rows' results added; exact integer sums, as
// the plain loop forms them. The last sums of a row that fill no whole step take the plain loop.
template <bool kSigned>
ZEMA_AVX2_INLINE __m256i pixels16(const uint8_t* p) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return kSigned ? _mm256_cvtepi8_epi16(b) : _mm256_cvtepu8_epi16(b);
}

template <bool kSigned>
ZEMA_AVX2 void phaseRow22Avx2(const uint8_t* in, const int16_t* coef, uint8_t* sumRow, uint32_t n, uint32_t y,
                              uint32_t inPitch) {
    const uint8_t* const row0 = in + y * inPitch;
    const uint8_t* const row1 = in + (y + 1) * inPitch;
    // A row's coefficient pair: the first tap's in the low 16 bits, the second's above.
    const auto pair = [](int16_t first, int16_t second) {
        return static_cast<int32_t>(static_cast<uint16_t>(first) |
                                    (static_cast<uint32_t>(static_cast<uint16_t>(second)) << 16));
    };
    const __m256i c0 = _mm256_set1_epi32(pair(coef[0], coef[1])), c1 = _mm256_set1_epi32(pair(coef[2], coef[3]));
    uint32_t x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m256i a0 = pixels16<kSigned>(row0 + x), b0 = pixels16<kSigned>(row0 + x + 1);
        const __m256i a1 = pixels16<kSigned>(row1 + x), b1 = pixels16<kSigned>(row1 + x + 1);
        // Sums 0-3 and 8-11, then 4-7 and 12-15.
        const __m256i low = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), c0),
                                             _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), c1));
        const __m256i high = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), c0),
                                              _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), c1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sumRow + 4u * x), _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(sumRow + 4u * x + 32u),
                            _mm256_permute2x128_si256(low, high, 0x31));
    }
    for (; x < n; ++x) {
        int32_t v = 0;
        for (uint32_t r = 0; r < 2; ++r) {
            for (uint32_t t = 0; t < 2; ++t) {
                v += static_cast<int32_t>(static_cast<int16_t>(pixelValue<kSigned>(in[(y + r) * inPitch + x + t]))) *
                     coef[2 * r + t];
            }
        }
        std::memcpy(sumRow + 4u * x, &v, 4);
    }
}
#endif  // ZEMA_HAVE_AVX2_FORMS

// Room for a call's coefficients and one row of sums: on the stack for the usual sizes, on the heap (once per
// call, never per step) for larger ones.
struct ROW_ROOM {
    int16_t coefStack[64];
    int32_t sumStack[256];
    std::vector<int16_t> coefHeap;
    std::vector<int32_t> sumHeap;
    int16_t* coefs;
    int32_t* sums;
    ROW_ROOM(uint32_t taps, uint32_t n) {
        if (taps > 64) coefHeap.resize(taps);
        if (n > 256) sumHeap.resize(n);
        coefs = taps > 64 ? coefHeap.data() : coefStack;
        sums = n > 256 ? sumHeap.data() : sumStack;
    }
};

// The taps' coefficients as the broadcast loads read them (int16 at byte 2 x (r x W + t)).
inline void readCoefs(const uint8_t* coef, uint32_t taps, int16_t* out) { std::memcpy(out, coef, 2u * taps); }

template <bool kSigned>
void deconv_phase_mac(VPTR in, VPTR coef, VPTR acc, uint32_t width, uint32_t height, uint32_t tapsW,
                      uint32_t tapsH, uint32_t inPitch, uint32_t accPitch) {
    const uint32_t steps = (width + 7u) / 8u;
    const uint32_t n = 8u * steps;
    const uint64_t taps = uint64_t{tapsW} * tapsH;
    uint8_t* const inBase = in.address();
    uint8_t* const accBase = acc.address();
    const uint8_t* const coefBase = coef.address();
    if (height == 0 || steps == 0) return;
    const bool narrow = taps * kLargestProduct < (int64_t{1} << 31) && taps <= 4096 &&
                        apartBelow31(inBase, phaseInSpan(height, tapsW, tapsH, inPitch, n), accBase,
                                     uint64_t{height} * accPitch + 4u * n) &&
                        apartBelow31(coefBase, 2u * taps, accBase, uint64_t{height} * accPitch + 4u * n);
    if (narrow) {
        ROW_ROOM room(static_cast<uint32_t>(taps), n);
        readCoefs(coefBase, static_cast<uint32_t>(taps), room.coefs);
#if ZEMA_HAVE_AVX2_FORMS
        // The block written lies apart from the input and the coefficients: each row straight into it.
        if (tapsW == 2 && tapsH == 2 && zema::avx2_available()) {
            for (uint32_t y = 0; y < height; ++y) {
                phaseRow22Avx2<kSigned>(inBase, room.coefs, accBase + y * accPitch, n, y, inPitch);
            }
            return;
        }
#endif
        for (uint32_t y = 0; y < height; ++y) {
            phaseRowAny<kSigned>(inBase, room.coefs, room.sums, n, y, tapsW, tapsH, inPitch, 0);
            std::memcpy(accBase + y * accPitch, room.sums, 4u * n);
        }
        return;
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t s = 0; s < steps; ++s) {
            int64_t sum[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (uint32_t r = 0; r < tapsH; ++r) {
                const uint32_t rowBase = (y + r) * inPitch + 8u * s;
                for (uint32_t t = 0; t < tapsW; ++t) {
                    uint8_t px[8];
                    std::memcpy(px, inBase + static_cast<int32_t>(rowBase + t), 8);
                    int16_t c;
                    std::memcpy(&c, coefBase + static_cast<int32_t>(2u * (r * tapsW + t)), 2);
                    for (int k = 0; k < 8; ++k) sum[k] = zema::wrap40(sum[k]) + zema::mul17(pixelValue<kSigned>(px[k]), c);
                }
            }
            uint32_t words[8];
            for (int k = 0; k < 8; ++k) words[k] = static_cast<uint32_t>(sum[k]);
            std::memcpy(accBase + static_cast<int32_t>(y * accPitch + 32u * s), words, sizeof(words));
        }
    }
}

template <bool kSigned>
void deconv_phase_direct(VPTR in, VPTR coef, VPTR plane, uint32_t width, uint32_t height, uint32_t tapsW,
                         uint32_t tapsH, uint32_t inPitch, uint32_t planePitch, int32_t shift, int32_t lo, int32_t hi,
                         int32_t bias) {
    const uint32_t steps = (width + 15u) / 16u;
    const uint32_t n = 16u * steps;
    const uint64_t taps = uint64_t{tapsW} * tapsH;
    uint8_t* const inBase = in.address();
    uint8_t* const planeBase = plane.address();
    const uint8_t* const coefBase = coef.address();
    if (height == 0 || steps == 0) return;
    const int64_t half = shift > 0 && shift <= 30 ? int64_t{1} << (shift - 1) : 0;
    const int64_t bound = (bias < 0 ? -int64_t{bias} : int64_t{bias}) + static_cast<int64_t>(taps) * kLargestProduct;
    const bool narrow = taps <= 4096 && shift <= 30 && bound + half < (int64_t{1} << 31) &&
                        apartBelow31(inBase, phaseInSpan(height, tapsW, tapsH, inPitch, n), planeBase,
                                     uint64_t{height} * planePitch + n) &&
                        apartBelow31(coefBase, 2u * taps, planeBase, uint64_t{height} * planePitch + n);
    if (narrow) {
        ROW_ROOM room(static_cast<uint32_t>(taps), n);
        readCoefs(coefBase, static_cast<uint32_t>(taps), room.coefs);
        int32_t* const sums = room.sums;
        int16_t* const coefs = room.coefs;
        const int32_t down = shift > 0 ? shift : 0;
        const int32_t half32 = static_cast<int32_t>(half);
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* dst = planeBase + y * planePitch;
            if (tapsW == 2 && tapsH == 2) {
                phaseBytesTaps<kSigned, 2, 2>(inBase, coefs, dst, n, y, inPitch, bias, down, lo, hi);
                continue;
            }
            if (tapsW == 1 && tapsH == 1) {
                phaseBytesTaps<kSigned, 1, 1>(inBase, coefs, dst, n, y, inPitch, bias, down, lo, hi);
                continue;
            }
            phaseRowAny<kSigned>(inBase, coefs, sums, n, y, tapsW, tapsH, inPitch, bias);
            for (uint32_t x = 0; x < n; ++x) {
                const int32_t v = (sums[x] + half32) >> down;
                dst[x] = static_cast<uint8_t>(v >= hi ? hi : (v < lo ? lo : v));
            }
        }
        return;
    }
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t s = 0; s < steps; ++s) {
            int64_t sum[16];
            for (int k = 0; k < 16; ++k) sum[k] = bias;
            for (uint32_t r = 0; r < tapsH; ++r) {
                const uint32_t rowBase = (y + r) * inPitch + 16u * s;
                for (uint32_t t = 0; t < tapsW; ++t) {
                    uint8_t px[16];
                    std::memcpy(px, inBase + static_cast<int32_t>(rowBase + t), 16);
                    int16_t c;
                    std::memcpy(&c, coefBase + static_cast<int32_t>(2u * (r * tapsW + t)), 2);
                    for (int k = 0; k < 16; ++k) {
                        sum[k] = zema::wrap40(sum[k]) + zema::mul17(pixelValue<kSigned>(px[k]), c);
                    }
                }
            }
            uint8_t out[16];
            for (int k = 0; k < 16; ++k) {
                const int64_t v = zema::round_half_up_40(sum[k], shift);
                out[k] = static_cast<uint8_t>(v >= hi ? hi : (v < lo ? lo : v));
            }
            std::memcpy(planeBase + static_cast<int32_t>(y * planePitch + 16u * s), out, sizeof(out));
        }
    }
}

// Upper bound of the signed upper half of a sum for which (upper x multiplier) << 16 stays within 40 bits.
// A sum beyond it lies far past every saturation bound, so limiting the half to it keeps the stored byte.
inline int64_t exact_upper_half(int64_t multiplier) {
    return multiplier > 0 ? ((int64_t{1} << 23) - 1) / multiplier : ((int64_t{1} << 23) - 1);
}

// Lane forms of the operations the requantisation uses, each as the vector operation computes one lane.
// Larger of a and b by the 33-bit difference test (b on a tie), taken as 33 bits.
inline int64_t laneMax(int64_t a, int64_t b) {
    const uint64_t t = static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
    const bool firstLarger = ((t >> 33) & 1) == 0 && (t & 0x1FFFFFFFFull) != 0;
    return zema::wrap33(firstLarger ? a : b);
}
// Smaller of a and b by the 33-bit difference test (b on a tie), taken as 33 bits.
inline int64_t laneMin(int64_t a, int64_t b) {
    const uint64_t t = static_cast<uint64_t>(a) - static_cast<uint64_t>(b);
    return zema::wrap33(((t >> 33) & 1) != 0 ? a : b);
}

// The requantisation's 32-bit form, the same bytes and statistics: taken where every offset stays below 2^31,
// the bounds are in order, the rounding shift lies in 1..31 and the integer requantise of the convolution
// (zema::requant_line_narrow) applies to the sums word + bias. Then:
// - a step whose sums all have upper halves inside the direct limit (the test of deconv_requant, here on the
//   words: word in [directLow, directHigh]) gives round(sum x m) exactly, which the clamped integer form gives
//   too: with the sum bounds low and high of requant_bounds, every sum below low gives lo and above high gives
//   hi, and for sum = clamp(word, low - bias, high - bias) + bias in [low, high] the byte is
//   base + ((D x F + rest) >> shift) with D = sum - low below 2^32; the word clamp is done within int32 (a bound
//   beyond int32 clamps nothing) and D formed modulo 2^32, exact as D lies in 0..high - low;
// - other steps go through the lane operations of deconv_requant, one by one;
// - the range: the 33-bit tests order the sums (each within 33 bits) plainly, so each lane's extreme is the
//   loaded value's or the extreme word's plus the bias; the words' extremes are folded over all steps and the
//   bias added once (at least one step runs).
struct DECONV_NARROW {
    int32_t clampLow, clampHigh;    // word bounds of the clamp, within int32
    uint32_t wordLow;               // low - bias modulo 2^32
    int32_t directLow, directHigh;  // word bounds of the direct steps, within int32
    uint32_t factor, rest;
    int32_t base, shift, lo, hi;
};

inline bool deconv_narrow(int32_t shift, int32_t lo, int32_t hi, int32_t bias, int64_t multiplier, int64_t directHalf,
                          DECONV_NARROW& k) {
    if (shift < 1 || shift > 31 || lo > hi) return false;
    // Bounds requant_bounds had to hold to int32 would not bound the sums past int32 that a bias makes.
    const zema::REQUANT_BOUNDS b = zema::requant_bounds(shift, lo, hi, multiplier);
    if (b.low <= INT32_MIN || b.high >= INT32_MAX) return false;
    zema::REQUANT_SCALARS q;
    q.highMin = 0;
    q.highMax = 0;
    q.factor = multiplier;
    q.shift = shift;
    q.half = uint64_t{1} << (shift - 1);
    q.lo = lo;
    q.hi = hi;
    zema::REQUANT_LINE line;
    zema::requant_line_narrow(q, line);
    if (!line.narrow) return false;
    const auto within32 = [](int64_t v) {
        return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
    };
    const int64_t wordLow = int64_t{line.sumLow} - bias, wordHigh = int64_t{line.sumHigh} - bias;
    if (wordLow > INT32_MAX || wordHigh < INT32_MIN) return false;
    const int64_t directLow = -directHalf * 65536 - bias, directHigh = (directHalf + 1) * 65536 - 1 - bias;
    if (directLow > INT32_MAX || directHigh < INT32_MIN) return false;
    k.clampLow = within32(wordLow);
    k.clampHigh = within32(wordHigh);
    k.wordLow = static_cast<uint32_t>(wordLow);
    k.directLow = within32(directLow);
    k.directHigh = within32(directHigh);
    k.factor = line.factor;
    k.rest = line.rest;
    k.base = line.base;
    k.shift = line.shift;
    k.lo = lo;
    k.hi = hi;
    return true;
}

// A sum of the requantisation: word + bias in the 40-bit lanes, saturated to the int32 range (what a channel's
// 32-bit accumulator keeps of a sum its bias term takes past that range).
inline int64_t biased_sum(int32_t word, int32_t bias) {
    const int64_t v = int64_t{word} + bias;
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : v);
}

// The lane operations on a step's sums (biased_sum; phase i, lane j), to its bytes: the steps outside the direct
// limit.
inline void lane_sums_bytes(const int64_t (&sums)[4][8], bool limitHalves, int64_t halfLimit, int64_t m,
                            int32_t shift, int32_t lo, int32_t hi, uint8_t (&bytes)[2][16]) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            const int64_t sum = sums[i][j];
            const int64_t low = sum & 0xFFFF;
            int64_t high = sum >> 16;
            if (limitHalves) high = laneMin(laneMax(high, -halfLimit), halfLimit);
            const int64_t shifted = zema::wrap40(zema::wrapping_shl(zema::mul17(high, m), 16));
            const int64_t v = zema::round_half_up_40(shifted + zema::mul17(low, m), shift);
            bytes[i >> 1][2 * j + (i & 1)] = static_cast<uint8_t>(v >= hi ? hi : (v < lo ? lo : v));
        }
    }
}

// The same from the step's words and the bias.
inline void lane_step_bytes(const int32_t (&words)[4][8], int32_t bias, bool limitHalves, int64_t halfLimit,
                            int64_t m, int32_t shift, int32_t lo, int32_t hi, uint8_t (&bytes)[2][16]) {
    int64_t sums[4][8];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) sums[i][j] = biased_sum(words[i][j], bias);
    }
    lane_sums_bytes(sums, limitHalves, halfLimit, m, shift, lo, hi, bytes);
}

struct DECONV_CALL {
    uint8_t* acc[4];
    uint8_t* out;
    uint32_t steps, height, accPitch, outPitch, accStep, outStep, reps;
    int32_t shift, lo, hi, bias;
    int64_t m, halfLimit;
    bool limitHalves;
};

#if defined(__SSE2__)
// The 32-bit way in SSE2: four words a vector; D x F modulo 2^32 from D's 16-bit halves (F below 2^16): the
// low products of both halves plus the high product of the low half shifted up by 16.
ZEMA_ALWAYS_INLINE __m128i narrow_sse2_4(__m128i w, const __m128i (&k)[8], __m128i shift) {
    using zema::sse2::max_epi32;
    using zema::sse2::min_epi32;
    const __m128i d = _mm_sub_epi32(min_epi32(max_epi32(w, k[0]), k[1]), k[2]);
    const __m128i product = _mm_add_epi32(_mm_mullo_epi16(d, k[3]), _mm_slli_epi32(_mm_mulhi_epu16(d, k[3]), 16));
    const __m128i r = _mm_add_epi32(_mm_srl_epi32(_mm_add_epi32(product, k[4]), shift), k[5]);
    return min_epi32(max_epi32(r, k[6]), k[7]);
}

inline void deconv_requant_narrow_sse2(const DECONV_CALL& c, const DECONV_NARROW& k, int32_t wordMin[8],
                                       int32_t wordMax[8]) {
    using zema::sse2::max_epi32;
    using zema::sse2::min_epi32;
    // clamp bounds, low word, factor (16-bit lanes), rest, base, lo, hi
    const __m128i kk[8] = {_mm_set1_epi32(k.clampLow),
                           _mm_set1_epi32(k.clampHigh),
                           _mm_set1_epi32(static_cast<int32_t>(k.wordLow)),
                           _mm_set1_epi16(static_cast<int16_t>(k.factor)),
                           _mm_set1_epi32(static_cast<int32_t>(k.rest)),
                           _mm_set1_epi32(k.base),
                           _mm_set1_epi32(k.lo),
                           _mm_set1_epi32(k.hi)};
    const __m128i shift = _mm_cvtsi32_si128(k.shift);
    const __m128i directLow = _mm_set1_epi32(k.directLow), directHigh = _mm_set1_epi32(k.directHigh);
    const __m128i byteMask = _mm_set1_epi16(0xFF);
    __m128i mn[2] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(wordMin)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(wordMin + 4))};
    __m128i mx[2] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(wordMax)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(wordMax + 4))};
    for (uint32_t r = 0; r < c.reps; ++r) {
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t s = 0; s < c.steps; ++s) {
                const uint32_t accOff = r * c.accStep + y * c.accPitch + 32u * s;
                __m128i w[4][2];
                __m128i outside = _mm_setzero_si128();
                for (int i = 0; i < 4; ++i) {
                    for (int h = 0; h < 2; ++h) {
                        w[i][h] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c.acc[i] + accOff + 16u * h));
                        mn[h] = min_epi32(mn[h], w[i][h]);
                        mx[h] = max_epi32(mx[h], w[i][h]);
                        outside = _mm_or_si128(outside, _mm_or_si128(_mm_cmpgt_epi32(directLow, w[i][h]),
                                                                     _mm_cmpgt_epi32(w[i][h], directHigh)));
                    }
                }
                uint8_t* const row = c.out + r * c.outStep + 2u * y * c.outPitch + 16u * s;
                if (_mm_movemask_epi8(outside) == 0) {
                    // The results lie in int16 range: packed without saturation, the odd phase's above the even's.
                    __m128i phase[4];
                    for (int i = 0; i < 4; ++i) {
                        phase[i] = _mm_packs_epi32(narrow_sse2_4(w[i][0], kk, shift), narrow_sse2_4(w[i][1], kk, shift));
                    }
                    const __m128i upper = _mm_or_si128(_mm_and_si128(phase[0], byteMask), _mm_slli_epi16(phase[1], 8));
                    const __m128i lower = _mm_or_si128(_mm_and_si128(phase[2], byteMask), _mm_slli_epi16(phase[3], 8));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), upper);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c.outPitch), lower);
                } else {
                    int32_t words[4][8];
                    for (int i = 0; i < 4; ++i) {
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(words[i]), w[i][0]);
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(words[i] + 4), w[i][1]);
                    }
                    uint8_t bytes[2][16];
                    lane_step_bytes(words, c.bias, c.limitHalves, c.halfLimit, c.m, c.shift, c.lo, c.hi, bytes);
                    std::memcpy(row, bytes[0], 16);
                    std::memcpy(row + c.outPitch, bytes[1], 16);
                }
            }
        }
    }
    for (int h = 0; h < 2; ++h) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wordMin + 4 * h), mn[h]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(wordMax + 4 * h), mx[h]);
    }
}
#endif  // __SSE2__

#if ZEMA_HAVE_AVX2_FORMS
// The 32-bit way in eight lanes: each phase's eight words one vector, the bytes of the even and odd phases
// interleaved as requant_line_avx2 interleaves the even and odd words.
ZEMA_AVX2 void deconv_requant_narrow_avx2(const DECONV_CALL& c, const DECONV_NARROW& k, int32_t wordMin[8],
                                          int32_t wordMax[8]) {
    const __m256i clampLow = _mm256_set1_epi32(k.clampLow), clampHigh = _mm256_set1_epi32(k.clampHigh);
    const __m256i wordLow = _mm256_set1_epi32(static_cast<int32_t>(k.wordLow));
    const __m256i directLow = _mm256_set1_epi32(k.directLow), directHigh = _mm256_set1_epi32(k.directHigh);
    const __m256i factor = _mm256_set1_epi32(static_cast<int32_t>(k.factor));
    const __m256i rest = _mm256_set1_epi32(static_cast<int32_t>(k.rest));
    const __m256i base = _mm256_set1_epi32(k.base);
    const __m256i lo = _mm256_set1_epi32(k.lo), hi = _mm256_set1_epi32(k.hi);
    const __m256i byteMask = _mm256_set1_epi32(0xFF);
    const __m128i shift = _mm_cvtsi32_si128(k.shift);
    const auto bytes8 = [&](__m256i w) ZEMA_AVX2_LAMBDA {
        const __m256i d = _mm256_sub_epi32(_mm256_min_epi32(_mm256_max_epi32(w, clampLow), clampHigh), wordLow);
        const __m256i n = _mm256_add_epi32(_mm256_mullo_epi32(d, factor), rest);
        const __m256i r = _mm256_add_epi32(_mm256_srl_epi32(n, shift), base);
        return _mm256_and_si256(_mm256_min_epi32(_mm256_max_epi32(r, lo), hi), byteMask);
    };
    __m256i mn = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wordMin));
    __m256i mx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wordMax));
    for (uint32_t r = 0; r < c.reps; ++r) {
        for (uint32_t y = 0; y < c.height; ++y) {
            for (uint32_t s = 0; s < c.steps; ++s) {
                const uint32_t accOff = r * c.accStep + y * c.accPitch + 32u * s;
                __m256i w[4];
                __m256i outside = _mm256_setzero_si256();
                for (int i = 0; i < 4; ++i) {
                    w[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.acc[i] + accOff));
                    mn = _mm256_min_epi32(mn, w[i]);
                    mx = _mm256_max_epi32(mx, w[i]);
                    outside = _mm256_or_si256(outside, _mm256_or_si256(_mm256_cmpgt_epi32(directLow, w[i]),
                                                                       _mm256_cmpgt_epi32(w[i], directHigh)));
                }
                uint8_t* const row = c.out + r * c.outStep + 2u * y * c.outPitch + 16u * s;
                if (_mm256_testz_si256(outside, outside)) {
                    const __m256i upper = _mm256_or_si256(bytes8(w[0]), _mm256_slli_epi32(bytes8(w[1]), 8));
                    const __m256i lower = _mm256_or_si256(bytes8(w[2]), _mm256_slli_epi32(bytes8(w[3]), 8));
                    // 16-bit lanes: upper 0-3, lower 0-3, upper 4-7, lower 4-7; reordered to the two rows.
                    const __m256i rows =
                        _mm256_permute4x64_epi64(_mm256_packus_epi32(upper, lower), _MM_SHUFFLE(3, 1, 2, 0));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm256_castsi256_si128(rows));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c.outPitch), _mm256_extracti128_si256(rows, 1));
                } else {
                    int32_t words[4][8];
                    for (int i = 0; i < 4; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(words[i]), w[i]);
                    uint8_t bytes[2][16];
                    lane_step_bytes(words, c.bias, c.limitHalves, c.halfLimit, c.m, c.shift, c.lo, c.hi, bytes);
                    std::memcpy(row, bytes[0], 16);
                    std::memcpy(row + c.outPitch, bytes[1], 16);
                }
            }
        }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(wordMin), mn);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(wordMax), mx);
}
#endif  // ZEMA_HAVE_AVX2_FORMS

// The requantisation written as its steps compute each lane, in plain loops over a step's lanes: the sums and
// the bias added in 40 bits, the range folded by the 33-bit tests, the halves split and limited, the product
// formed from them with the 17-bit operands and the 40-bit shift and add, then rounded half up in 40 bits,
// saturated by the threshold rule and written as the phases interleave. Every step reads its four sums before
// it writes its two rows, as the vector steps do.
template <bool kSigned>
void deconv_requant(VPTR acc0, VPTR acc1, VPTR acc2, VPTR acc3, VPTR out, VPTR stats, uint32_t width,
                    uint32_t height, uint32_t accPitch, uint32_t outPitch, uint32_t accStep, uint32_t outStep,
                    uint32_t reps, int32_t shift, int32_t lo, int32_t hi, int32_t bias, int64_t multiplier) {
    uint8_t* const accBase[4] = {acc0.address(), acc1.address(), acc2.address(), acc3.address()};
    uint8_t* const outBase = out.address();
    uint8_t* const statsBase = stats.address();
    int32_t loaded[16];
    std::memcpy(loaded, statsBase, sizeof(loaded));
    int64_t runMin[8], runMax[8];
    for (int j = 0; j < 8; ++j) {
        runMin[j] = loaded[j];
        runMax[j] = loaded[8 + j];
    }
    const int64_t m = multiplier;
    const int64_t halfLimit = exact_upper_half(multiplier);
    // A 32-bit sum plus the bias has an upper half of at most (2^31 + |bias|) >> 16: a limit at or above it
    // changes nothing (a multiplier of 255 or less with a 24-bit bias) and is left out.
    const int64_t largestHalf = ((int64_t{1} << 31) + (bias < 0 ? -int64_t{bias} : int64_t{bias})) >> 16;
    const bool limitHalves = halfLimit < largestHalf;
    const uint32_t steps = (width + 7u) / 8u;
    // The direct product: upper halves no larger than the limit (so limiting them changes nothing) and than the
    // 17-bit operand, and a rounding shift of at least 1.
    const bool direct = shift >= 1;
    const int64_t directHalf = halfLimit < 65535 ? halfLimit : 65535;
    const int32_t roundShift = shift > 63 ? 63 : (shift < 1 ? 1 : shift);
    const int64_t roundHalf = int64_t{1} << (roundShift - 1);

#if defined(__SSE2__)
    DECONV_NARROW narrow;
    const uint64_t accSpan = uint64_t{reps} * accStep + uint64_t{height} * accPitch + 32u * uint64_t{steps};
    const uint64_t outSpan = uint64_t{reps} * outStep + 2u * uint64_t{height} * outPitch + 16u * uint64_t{steps};
    if (reps > 0 && height > 0 && steps > 0 && accSpan < (uint64_t{1} << 31) && outSpan < (uint64_t{1} << 31) &&
        deconv_narrow(shift, lo, hi, bias, m, directHalf, narrow)) {
        const DECONV_CALL call{{accBase[0], accBase[1], accBase[2], accBase[3]}, outBase, steps, height, accPitch,
                               outPitch, accStep, outStep, reps, shift, lo, hi, bias, m, halfLimit, limitHalves};
        int32_t wordMin[8], wordMax[8];
        for (int j = 0; j < 8; ++j) {
            wordMin[j] = INT32_MAX;
            wordMax[j] = INT32_MIN;
        }
#if ZEMA_HAVE_AVX2_FORMS
        if (zema::avx2_available()) {
            deconv_requant_narrow_avx2(call, narrow, wordMin, wordMax);
        } else {
            deconv_requant_narrow_sse2(call, narrow, wordMin, wordMax);
        }
#else
        deconv_requant_narrow_sse2(call, narrow, wordMin, wordMax);
#endif
        int32_t stored[16];
        for (int j = 0; j < 8; ++j) {
            const int64_t low = biased_sum(wordMin[j], bias), high = biased_sum(wordMax[j], bias);
            stored[j] = static_cast<int32_t>(static_cast<uint32_t>(low < runMin[j] ? low : runMin[j]));
            stored[8 + j] = static_cast<int32_t>(static_cast<uint32_t>(high > runMax[j] ? high : runMax[j]));
        }
        std::memcpy(statsBase, stored, sizeof(stored));
        return;
    }
#endif

    for (uint32_t k = 0; k < reps; ++k) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t s = 0; s < steps; ++s) {
                const int32_t accOff = static_cast<int32_t>(k * accStep + y * accPitch + 32u * s);
                int64_t sums[4][8];
                for (int i = 0; i < 4; ++i) {
                    int32_t words[8];
                    std::memcpy(words, accBase[i] + accOff, sizeof(words));
                    for (int j = 0; j < 8; ++j) sums[i][j] = biased_sum(words[j], bias);
                }
                // The range folds phase after phase, as the steps fold it.
                int64_t highMin = 0, highMax = 0;
                for (int i = 0; i < 4; ++i) {
                    for (int j = 0; j < 8; ++j) {
                        runMin[j] = laneMin(sums[i][j], runMin[j]);
                        runMax[j] = laneMax(sums[i][j], runMax[j]);
                        const int64_t high = sums[i][j] >> 16;
                        highMin = high < highMin ? high : highMin;
                        highMax = high > highMax ? high : highMax;
                    }
                }
                uint8_t bytes[2][16];
                if (direct && highMax <= directHalf && -highMin <= directHalf) {
                    // Every upper half inside the limit and the 17-bit operand, |half x m| < 2^23: the product is
                    // sum x m exactly, below 2^39 + 2^32 in size, and a rounding shift of 1 or more brings it
                    // below 2^39, where the 40-bit wrap changes nothing.
                    for (int i = 0; i < 4; ++i) {
                        for (int j = 0; j < 8; ++j) {
                            const int64_t v = (sums[i][j] * m + roundHalf) >> roundShift;
                            bytes[i >> 1][2 * j + (i & 1)] = static_cast<uint8_t>(v >= hi ? hi : (v < lo ? lo : v));
                        }
                    }
                } else {
                    lane_sums_bytes(sums, limitHalves, halfLimit, m, shift, lo, hi, bytes);
                }
                for (uint32_t half = 0; half < 2; ++half) {
                    const int32_t outOff = static_cast<int32_t>(k * outStep + (2u * y + half) * outPitch + 16u * s);
                    std::memcpy(outBase + outOff, bytes[half], sizeof(bytes[half]));
                }
            }
        }
    }
    int32_t stored[16];
    for (int j = 0; j < 8; ++j) {
        stored[j] = static_cast<int32_t>(static_cast<uint32_t>(runMin[j]));
        stored[8 + j] = static_cast<int32_t>(static_cast<uint32_t>(runMax[j]));
    }
    std::memcpy(statsBase, stored, sizeof(stored));
}

}  // namespace

void zema_deconv_phase_mac_u8(VPTR in, VPTR coef, VPTR acc, KARG_U16 width, KARG_U16 height, KARG_U16 tapsW,
                              KARG_U16 tapsH, KARG_U16 inPitch, KARG_U16 accPitch, int32_t, KARG_S16, KARG_S16) {
    deconv_phase_mac<false>(in, coef, acc, width.value(), height.value(), tapsW.value(), tapsH.value(),
                            inPitch.value(), accPitch.value());
}

void zema_deconv_phase_mac_s8(VPTR in, VPTR coef, VPTR acc, KARG_U16 width, KARG_U16 height, KARG_U16 tapsW,
                              KARG_U16 tapsH, KARG_U16 inPitch, KARG_U16 accPitch, int32_t, KARG_S16, KARG_S16) {
    deconv_phase_mac<true>(in, coef, acc, width.value(), height.value(), tapsW.value(), tapsH.value(),
                           inPitch.value(), accPitch.value());
}

void zema_deconv_phase_direct_u8(VPTR in, VPTR coef, VPTR plane, KARG_U16 width, KARG_U16 height, KARG_U16 tapsW,
                                 KARG_U16 tapsH, KARG_U16 inPitch, KARG_U16 planePitch, int32_t shift,
                                 KARG_S16 lowBound, KARG_S16 highBound, int32_t bias) {
    deconv_phase_direct<false>(in, coef, plane, width.value(), height.value(), tapsW.value(), tapsH.value(),
                               inPitch.value(), planePitch.value(), shift, lowBound.value(), highBound.value(), bias);
}

void zema_deconv_phase_direct_s8(VPTR in, VPTR coef, VPTR plane, KARG_U16 width, KARG_U16 height, KARG_U16 tapsW,
                                 KARG_U16 tapsH, KARG_U16 inPitch, KARG_U16 planePitch, int32_t shift,
                                 KARG_S16 lowBound, KARG_S16 highBound, int32_t bias) {
    deconv_phase_direct<true>(in, coef, plane, width.value(), height.value(), tapsW.value(), tapsH.value(),
                              inPitch.value(), planePitch.value(), shift, lowBound.value(), highBound.value(), bias);
}

void zema_deconv_phase_merge(VPTR plane0, VPTR plane1, VPTR plane2, VPTR plane3, VPTR out, KARG_U16 width,
                             KARG_U16 height, KARG_U16 planePitch, KARG_U16 outPitch, KARG_U16 planeStep,
                             KARG_U16 outStep, KARG_U16 reps) {
    int32_t planeOff = 0;
    int32_t outOff = 0;
    const VACCESS planeAcc[4] = {{&plane0, &planeOff}, {&plane1, &planeOff}, {&plane2, &planeOff},
                                 {&plane3, &planeOff}};
    const VACCESS outAcc{&out, &outOff};
    VREG px[4];
    VECTOR_EXPR upper(&px[0], &px[1]);
    VECTOR_EXPR lower(&px[2], &px[3]);
    const uint32_t steps = (width.value() + 7u) / 8u;
    const uint32_t pitchIn = static_cast<uint32_t>(planePitch.value());
    const uint32_t pitchOut = static_cast<uint32_t>(outPitch.value());
    for (uint32_t k = 0; k < static_cast<uint32_t>(reps.value()); ++k) {
        for (uint32_t y = 0; y < static_cast<uint32_t>(height.value()); ++y) {
            for (uint32_t s = 0; s < steps; ++s) {
                planeOff = static_cast<int32_t>(k * planeStep.value() + y * pitchIn + 8u * s);
                for (int i = 0; i < 4; ++i) zema::load_u8(planeAcc[i], px[i]);
                outOff = static_cast<int32_t>(k * outStep.value() + 2u * y * pitchOut + 16u * s);
                zema::store_interleave_u8(outAcc, upper);
                outOff = static_cast<int32_t>(k * outStep.value() + (2u * y + 1u) * pitchOut + 16u * s);
                zema::store_interleave_u8(outAcc, lower);
            }
        }
    }
}

void zema_deconv_requant_u8(VPTR acc0, VPTR acc1, VPTR acc2, VPTR acc3, VPTR out, VPTR stats, KARG_U16 width,
                            KARG_U16 height, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 accStep,
                            KARG_U16 outStep, KARG_U16 reps, KARG_U16 shift, KARG_S16 lowBound,
                            KARG_S16 highBound, int32_t bias, KARG_U16 multiplier) {
    deconv_requant<false>(acc0, acc1, acc2, acc3, out, stats, width.value(), height.value(), accPitch.value(),
                          outPitch.value(), accStep.value(), outStep.value(), reps.value(), shift.value(),
                          lowBound.value(), highBound.value(), bias, multiplier.value());
}

void zema_deconv_requant_s8(VPTR acc0, VPTR acc1, VPTR acc2, VPTR acc3, VPTR out, VPTR stats, KARG_U16 width,
                            KARG_U16 height, KARG_U16 accPitch, KARG_U16 outPitch, KARG_U16 accStep,
                            KARG_U16 outStep, KARG_U16 reps, KARG_U16 shift, KARG_S16 lowBound,
                            KARG_S16 highBound, int32_t bias, KARG_U16 multiplier) {
    deconv_requant<true>(acc0, acc1, acc2, acc3, out, stats, width.value(), height.value(), accPitch.value(),
                         outPitch.value(), accStep.value(), outStep.value(), reps.value(), shift.value(),
                         lowBound.value(), highBound.value(), bias, multiplier.value());
}
