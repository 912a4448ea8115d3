// Cost of the convolution and depthwise kernels on real block shapes against plain integer loops that
// compute the same results: the dense 3x3 multiply-accumulate (16 input and 16 output channels, 32 output
// lines of pitch 48), the requantisation of that block, and one depthwise 3x3 channel block (32 x 32 outputs,
// multiply-accumulate and masked requantisation), the sparse multiply-accumulate of a strided block and the fused
// 2x2 maximum pooling. Each kernel benchmark reports its time against the plain
// loops as the counter "ratio" (one warm-up each, timed on the same data).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "zema_conv_kernels.h"
#include "zema_depthwise_kernels.h"

namespace {

// Channel count for both input and output of the dense block, so the coefficient array holds 16 x
// 9 x 16 values.
constexpr int kChannels = 16;
constexpr int kLinePitch = 48;
// Each output channel's 1536 words are split into an even half and an odd half of 768 words each.
constexpr int kPixels = 32 * kLinePitch;        // accumulator pitch of one output channel (words)
// 35 lines of 48 bytes: the plain loop's farthest read is position 1535 plus two lines and two
// columns, byte 1633, so the window never leaves its channel.
constexpr int kChannelPitch = 35 * kLinePitch;  // input bytes per channel
constexpr int kDwWidth = 32;                    // depthwise output block
constexpr int kDwInPitch = 48;
// 32 outputs split into 16 even and 16 odd words of 4 bytes give 64 bytes per row of each half.
constexpr int kDwAccPitch = 2 * 32;  // bytes per row of one accumulator half

// Linear congruential step on a 32-bit state that wraps modulo 2^32; it returns the state's upper
// 16 bits, 0..65535, and the fixed seeds give every block the same contents on each run.
uint32_t next_random(uint32_t& seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
}

// Dense block buffers. Coefficients are laid out by output channel, then input channel, then the
// 3x3 taps in row order. Accumulators are laid out per output channel in the split even/odd
// layout.
struct ConvBlock {
    std::vector<uint8_t> in = std::vector<uint8_t>(static_cast<size_t>(kChannels) * kChannelPitch);
    std::vector<int16_t> coef = std::vector<int16_t>(static_cast<size_t>(kChannels) * 9 * kChannels);
    std::vector<int32_t> acc = std::vector<int32_t>(static_cast<size_t>(kChannels) * kPixels);
    std::vector<uint8_t> out = std::vector<uint8_t>(static_cast<size_t>(kChannels) * kPixels);
    // Sixteen words: eight lows followed by eight highs, as the plain requantisation writes them.
    std::vector<int32_t> stats = std::vector<int32_t>(16);
    ConvBlock() {
        uint32_t seed = 7;
        for (auto& b : in)
            b = static_cast<uint8_t>(next_random(seed));
        for (auto& c : coef)
            c = static_cast<int16_t>(static_cast<int>(next_random(seed) % 512) - 256);
        for (auto& a : acc)
            a = static_cast<int32_t>(next_random(seed) % 200000) - 100000;
    }
};

// The even and odd pointers start the first output channel's two halves, the odd one kPixels/2 =
// 768 words in, the same split the plain loop uses for each channel.
void conv_mac_kernel(ConvBlock& b) {
    zema::VPTR in(b.in.data()), coef(b.coef.data()), even(b.acc.data()), odd(b.acc.data() + kPixels / 2);
    zema_conv_mac_3x3_u8(in, coef, even, odd, kPixels, kLinePitch, kChannelPitch, kPixels, 9 * kChannels, kChannels,
                         kChannels);
}

// For each output channel and position, sums the 3x3 window over all 16 input channels and adds it
// into the existing accumulator word, so repeated calls keep adding onto the same data.
void conv_mac_plain(ConvBlock& b) {
    for (int oc = 0; oc < kChannels; ++oc) {
        int32_t* acc = b.acc.data() + oc * kPixels;
        for (int q = 0; q < kPixels; ++q) {
            // Sums in uint32 so the accumulator, which grows on every call, wraps without signed
            // overflow.
            uint32_t s = 0;
            for (int ic = 0; ic < kChannels; ++ic) {
                const uint8_t* src = b.in.data() + ic * kChannelPitch + q;
                const int16_t* cf = b.coef.data() + oc * 9 * kChannels + 9 * ic;
                for (int r = 0; r < 3; ++r)
                    for (int t = 0; t < 3; ++t)
                        s += static_cast<uint32_t>(src[r * kLinePitch + t] * cf[3 * r + t]);
            }
            // Even positions go to the first half and odd ones to the second; q = 5 lands at 768 +
            // 2 = 770.
            int32_t& word = acc[(q % 2) * (kPixels / 2) + q / 2];
            word = static_cast<int32_t>(static_cast<uint32_t>(word) + s);
        }
    }
}

// The byte pointer lets arguments address parts of words: odd is 2 x 1536 bytes, the start of the
// odd half, and eh and oh start two bytes into the same words as el and ol.
void conv_requant_kernel(ConvBlock& b) {
    uint8_t* s = reinterpret_cast<uint8_t*>(b.acc.data());
    const int odd = 2 * kPixels;
    zema::VPTR e(s), o(s + odd), el(s), eh(s + 2), ol(s + odd), oh(s + odd + 2), out(b.out.data()), st(b.stats.data());
    zema_conv_requant_u8(e, o, el, eh, ol, oh, out, st, kChannels, 1, kPixels, kPixels, kPixels, 4 * kPixels, kPixels,
                         12, 0, 255, 3000);
}

// Each sum is scaled by 3000/4096 with rounding and clamped to 0..255; sum 100 gives (300000 +
// 2048) >> 12 = 73, and every sum from 349 up gives 255.
void conv_requant_plain(ConvBlock& b) {
    // hi starts at 0, so the recorded high is never negative.
    int32_t lo = 2147483647, hi = 0;
    for (int oc = 0; oc < kChannels; ++oc)
        for (int q = 0; q < kPixels; ++q) {
            const int32_t sum = b.acc[static_cast<size_t>(oc * kPixels + (q % 2) * (kPixels / 2) + q / 2)];
            // Uses a 64-bit product because a 32-bit sum times 3000 can overflow 32 bits; the
            // arithmetic shift floors, so -100 gives -73, which clamps to 0.
            int64_t v = (static_cast<int64_t>(sum) * 3000 + 2048) >> 12;
            b.out[static_cast<size_t>(oc * kPixels + q)] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            lo = sum < lo ? sum : lo;
            hi = sum > hi ? sum : hi;
        }
    // All eight lanes receive the same block-wide low and high.
    for (int i = 0; i < 8; ++i) {
        b.stats[static_cast<size_t>(i)] = lo;
        b.stats[static_cast<size_t>(8 + i)] = hi;
    }
}

// Single-channel buffers: 35 input rows for 32 output rows plus the window's two extra rows, nine
// coefficients, two accumulator halves of 32 rows x 16 words, and a 32-byte mask set to 255.
struct DwBlock {
    std::vector<uint8_t> in = std::vector<uint8_t>(static_cast<size_t>(35) * kDwInPitch);
    std::vector<int16_t> coef = std::vector<int16_t>(9);
    std::vector<int32_t> acc = std::vector<int32_t>(static_cast<size_t>(2) * 32 * 16);
    std::vector<uint8_t> out = std::vector<uint8_t>(static_cast<size_t>(32) * kDwWidth);
    std::vector<int32_t> stats = std::vector<int32_t>(16);
    std::vector<uint8_t> map = std::vector<uint8_t>(kDwWidth, 255);
    DwBlock() {
        uint32_t seed = 11;
        for (auto& b : in)
            b = static_cast<uint8_t>(next_random(seed));
        for (auto& c : coef)
            c = static_cast<int16_t>(static_cast<int>(next_random(seed) % 512) - 256);
    }
};

// odd = 32 rows x 64 bytes = 2048 bytes, the odd half's start; the multiply-accumulate fills both
// halves before the requantisation reads them back through the same pointers.
void dw_kernel(DwBlock& b) {
    uint8_t* s = reinterpret_cast<uint8_t*>(b.acc.data());
    const int odd = 32 * kDwAccPitch;
    zema::VPTR in(b.in.data()), coef(b.coef.data()), e(s), o(s + odd);
    zema_dwconv_mac_s1_u8(in, coef, e, o, kDwWidth, 32, 3, 3, 1, kDwInPitch, kDwAccPitch, 0, 100, 0, 255);
    zema::VPTR el(s), eh(s + 2), ol(s + odd), oh(s + odd + 2), out(b.out.data()), st(b.stats.data()), map(b.map.data());
    zema_dwconv_requant_u8(e, o, el, eh, ol, oh, out, st, map, 1, 32, kDwWidth, kDwAccPitch, kDwWidth, 0, 0, 10, 0, 255,
                           2000);
}

// Sums start at the bias 100, are stored into the split accumulator, then scaled by 2000/1024 with
// rounding and clamped; sum 100 gives (200000 + 512) >> 10 = 195.
void dw_plain(DwBlock& b) {
    int32_t lo = 0, hi = 0;
    for (int r = 0; r < 32; ++r)
        for (int q = 0; q < kDwWidth; ++q) {
            int32_t sum = 100;
            for (int ky = 0; ky < 3; ++ky)
                for (int kx = 0; kx < 3; ++kx)
                    sum += b.in[static_cast<size_t>((r + ky) * kDwInPitch + q + kx)] *
                           b.coef[static_cast<size_t>(3 * ky + kx)];
            // Each row of a half holds 16 words; q = 7, r = 3 goes to 512 + 48 + 3 = 563.
            b.acc[static_cast<size_t>((q % 2) * 32 * 16 + r * 16 + q / 2)] = sum;
            int64_t v = (static_cast<int64_t>(sum) * 2000 + 512) >> 10;
            b.out[static_cast<size_t>(r * kDwWidth + q)] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
            lo = sum < lo ? sum : lo;
            hi = sum > hi ? sum : hi;
        }
    for (int i = 0; i < 8; ++i) {
        // Lows keep the smaller of this call's low and the stored one, so across calls they only
        // decrease; highs are overwritten on every call.
        b.stats[static_cast<size_t>(i)] = lo < b.stats[static_cast<size_t>(i)] ? lo : b.stats[static_cast<size_t>(i)];
        b.stats[static_cast<size_t>(8 + i)] = hi;
    }
}

// The sparse multiply-accumulate of a strided 3x3 block: 64 entries (16 output channels, 4 entries each) over
// 16 output lines of 32 pixels, the entries' inputs in a split 16-channel block.
constexpr int kSpEntries = 64;
constexpr int kSpRows = 16;
constexpr int kSpWidth = 32;
constexpr int kSpInPitch = 48;
constexpr int kSpAccLine = kSpWidth / 2;  // words
// Each entry n has four coefficients and four input pointers, one per k, into this block's own
// input buffer, so the pointers hold only while the block stays where it was built.
struct SparseBlock {
    std::vector<uint8_t> in = std::vector<uint8_t>(static_cast<size_t>(16) * (kSpRows + 2) * kSpInPitch + 64);
    std::vector<int32_t> acc = std::vector<int32_t>(static_cast<size_t>(16) * kSpRows * kSpWidth);
    std::vector<int16_t> coef[4];
    std::vector<uint8_t*> inList[4];
    std::vector<int32_t*> evenList, oddList;
    SparseBlock() {
        uint32_t seed = 5;
        for (auto& b : in)
            b = static_cast<uint8_t>(next_random(seed));
        // Entries are grouped four per output channel (ch = n / 4), and those four share one
        // accumulator, so their sums land in the same words.
        for (int n = 0; n < kSpEntries; ++n) {
            const int ch = n / 4;
            for (int k = 0; k < 4; ++k) {
                coef[k].push_back(static_cast<int16_t>(static_cast<int>(next_random(seed) % 512) - 256));
                const size_t ic = next_random(seed) % 16, line = next_random(seed) % 3, col = next_random(seed) % 2;
                inList[k].push_back(in.data() + ic * (kSpRows + 2) * kSpInPitch + line * kSpInPitch + col);
            }
            int32_t* even = acc.data() + static_cast<size_t>(ch) * kSpRows * kSpWidth;
            evenList.push_back(even);
            // The odd half starts 16 lines x 16 words = 256 words after the even half.
            oddList.push_back(even + kSpRows * kSpAccLine);
        }
    }
};

void sparse_kernel(SparseBlock& b) {
    zema::VPTR_ARRAY<uint8_t> i0(b.inList[0].data()), i1(b.inList[1].data()), i2(b.inList[2].data()),
        i3(b.inList[3].data());
    zema::VPTR_ARRAY<int32_t> e(b.evenList.data()), o(b.oddList.data());
    zema_conv_sparse_mac_u8(i0, i1, i2, i3, e, o, b.coef[0].data(), b.coef[1].data(), b.coef[2].data(),
                            b.coef[3].data(), kSpRows, kSpWidth, kSpInPitch, kSpAccLine, 0, kSpEntries);
}

// For every entry, line and pixel, adds four products into the entry's even or odd word with
// unsigned wrap-around.
void sparse_plain(SparseBlock& b) {
    for (int n = 0; n < kSpEntries; ++n)
        for (int y = 0; y < kSpRows; ++y)
            for (int q = 0; q < kSpWidth; ++q) {
                uint32_t s = 0;
                for (int k = 0; k < 4; ++k)
                    s += static_cast<uint32_t>(b.inList[k][static_cast<size_t>(n)][y * kSpInPitch + q] *
                                               b.coef[k][static_cast<size_t>(n)]);
                int32_t& word = (q % 2 ? b.oddList : b.evenList)[static_cast<size_t>(n)][y * kSpAccLine + q / 2];
                word = static_cast<int32_t>(static_cast<uint32_t>(word) + s);
            }
}

// The fused 2x2 maximum pooling of a 16-channel 32 x 32 output block, in place as the engine runs it.
struct PoolBlock {
    std::vector<uint8_t> data = std::vector<uint8_t>(static_cast<size_t>(16) * 32 * 32);
    PoolBlock() {
        uint32_t seed = 3;
        for (auto& b : data)
            b = static_cast<uint8_t>(next_random(seed));
    }
};

// Input and output are the same buffer, so each call pools what the previous call left.
void pool_kernel(PoolBlock& b) {
    zema::VPTR in(b.data.data()), out(b.data.data());
    zema_pool_max2x2_u8(in, 32, 32, 32, 16, 16, out);
}

// Pooled plane p is written from p x 256 while it is read from p x 1024, so writes trail reads:
// plane 1 fills bytes 256..511 of the finished plane 0, and within plane 0 the write at 16y + x
// never passes a read still to come.
void pool_plain(PoolBlock& b) {
    uint8_t* d = b.data.data();
    for (int p = 0; p < 16; ++p)
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x) {
                const uint8_t* s = d + p * 32 * 32 + 2 * y * 32 + 2 * x;
                const uint8_t m0 = s[0] > s[1] ? s[0] : s[1];
                // Second row of the 2x2 window, 32 bytes below the first.
                const uint8_t m1 = s[32] > s[33] ? s[32] : s[33];
                d[p * 16 * 16 + y * 16 + x] = m0 > m1 ? m0 : m1;
            }
}

// Makes one untimed call, then times reps calls on the steady clock and returns the mean seconds
// per call.
template <typename Block>
double seconds_per_call(void (*fn)(Block&), Block& b, int reps) {
    fn(b);  // warm-up
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i)
        fn(b);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count() / reps;
}

// ClobberMemory keeps the writes from being dropped. Only the kernel benchmark then times both
// functions on the same, already-used block and reports kernel time over plain time, so a ratio
// below 1 means the kernel is faster.
template <typename Block>
void run_pair(benchmark::State& state, void (*kernel)(Block&), void (*plain)(Block&), bool isKernel) {
    Block b;
    for (auto _ : state) {
        (isKernel ? kernel : plain)(b);
        benchmark::ClobberMemory();
    }
    if (isKernel)
        state.counters["ratio"] = seconds_per_call(kernel, b, 5) / seconds_per_call(plain, b, 5);
}

// Each plain entry and its kernel entry share one function pair; only the kernel entry carries the
// ratio.
void BM_ConvMac3x3Plain(benchmark::State& s) {
    run_pair<ConvBlock>(s, conv_mac_kernel, conv_mac_plain, false);
}
void BM_ConvMac3x3Kernel(benchmark::State& s) {
    run_pair<ConvBlock>(s, conv_mac_kernel, conv_mac_plain, true);
}
void BM_ConvRequantPlain(benchmark::State& s) {
    run_pair<ConvBlock>(s, conv_requant_kernel, conv_requant_plain, false);
}
void BM_ConvRequantKernel(benchmark::State& s) {
    run_pair<ConvBlock>(s, conv_requant_kernel, conv_requant_plain, true);
}
void BM_DwConv3x3Plain(benchmark::State& s) {
    run_pair<DwBlock>(s, dw_kernel, dw_plain, false);
}
void BM_DwConv3x3Kernel(benchmark::State& s) {
    run_pair<DwBlock>(s, dw_kernel, dw_plain, true);
}

void BM_ConvSparseMacPlain(benchmark::State& s) {
    run_pair<SparseBlock>(s, sparse_kernel, sparse_plain, false);
}
void BM_ConvSparseMacKernel(benchmark::State& s) {
    run_pair<SparseBlock>(s, sparse_kernel, sparse_plain, true);
}
void BM_Pool2x2Plain(benchmark::State& s) {
    run_pair<PoolBlock>(s, pool_kernel, pool_plain, false);
}
void BM_Pool2x2Kernel(benchmark::State& s) {
    run_pair<PoolBlock>(s, pool_kernel, pool_plain, true);
}

BENCHMARK(BM_ConvMac3x3Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvMac3x3Kernel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvRequantPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvRequantKernel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DwConv3x3Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DwConv3x3Kernel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvSparseMacPlain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvSparseMacKernel)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pool2x2Plain)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Pool2x2Kernel)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
