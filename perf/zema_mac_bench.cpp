// Cost of the vector emulation on the hot loop of the convolution: a 3x3 multiply-accumulate over a 32 x 32
// output block with 16 input and 16 output channels, once through the zema types (the kernel's way: 16 pixels
// a step as an even and an odd vector, a broadcast coefficient per tap, 40-bit lanes) and once as plain
// integer loops computing the same sums. The emulated run reports its time against the plain run as the
// counter "ratio".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zema.h"

namespace {

constexpr int kChannels = 16;                        // input and output channels
constexpr int kOutLines = 32;                        // output lines of the block
constexpr int kLinePitch = 48;                       // input line pitch: 32 columns and the border
constexpr int kPixels = kOutLines * kLinePitch;      // flat run of output pixels per channel (1536)
constexpr int kChannelPitch = 35 * kLinePitch;       // input bytes per channel: 32 + 2 lines and a spare line
constexpr int kCoefPitch = 9 * kChannels;            // coefficients per output channel

struct Block {
    std::vector<uint8_t> in;
    std::vector<int16_t> coef;
    std::vector<int32_t> accEmu;    // per output channel: even half then odd half
    std::vector<int32_t> accPlain;  // per output channel: pixels in order

    Block()
        : in(static_cast<size_t>(kChannels) * kChannelPitch),
          coef(static_cast<size_t>(kChannels) * kCoefPitch),
          accEmu(static_cast<size_t>(kChannels) * kPixels),
          accPlain(static_cast<size_t>(kChannels) * kPixels) {
        uint32_t seed = 12345;
        auto next = [&seed]() {
            seed = seed * 1103515245u + 12345u;
            return seed >> 16;
        };
        for (auto& b : in) b = static_cast<uint8_t>(next());
        for (auto& c : coef) c = static_cast<int16_t>(static_cast<int>(next() % 2048) - 1024);
    }
};

// The emulated 3x3 multiply-accumulate of one block, written as a kernel writes it.
void mac3x3_emulated(Block& b) {
    zema::VPTR inPtr(b.in.data());
    zema::VPTR coefPtr(b.coef.data());
    zema::VPTR evenPtr(b.accEmu.data());
    zema::VPTR oddPtr(b.accEmu.data() + kPixels / 2);
    int32_t inOff = 0;
    int32_t coefOff = 0;
    int32_t accOff = 0;
    const zema::VACCESS inAcc{&inPtr, &inOff};
    const zema::VACCESS coefAcc{&coefPtr, &coefOff};
    const zema::VACCESS evenAcc{&evenPtr, &accOff};
    const zema::VACCESS oddAcc{&oddPtr, &accOff};
    zema::VREG even, odd, pixE, pixO, c;
    zema::VECTOR_EXPR pixels(&pixE, &pixO);
    for (int oc = 0; oc < kChannels; ++oc) {
        for (int j = 0; j < kPixels / 16; ++j) {
            accOff = oc * kPixels * 4 + 32 * j;
            zema::load_s32(evenAcc, even);
            zema::load_s32(oddAcc, odd);
            for (int ic = 0; ic < kChannels; ++ic) {
                for (int r = 0; r < 3; ++r) {
                    const int32_t x = ic * kChannelPitch + r * kLinePitch + 16 * j;
                    for (int t = 0; t < 3; ++t) {
                        inOff = x + t;
                        zema::load_deinterleave_u8(inAcc, pixels);
                        coefOff = 2 * (oc * kCoefPitch + 9 * ic + 3 * r + t);
                        zema::load_broadcast_s16(coefAcc, c);
                        zema::vadd_assign(even, zema::vmul(pixE, c));
                        zema::vadd_assign(odd, zema::vmul(pixO, c));
                    }
                }
            }
            zema::store_s32(evenAcc, even);
            zema::store_s32(oddAcc, odd);
        }
    }
}

// The same sums as plain integer loops (32-bit sums that wrap, as the stored words do).
void mac3x3_plain(Block& b) {
    const uint8_t* in = b.in.data();
    const int16_t* coef = b.coef.data();
    for (int oc = 0; oc < kChannels; ++oc) {
        int32_t* acc = b.accPlain.data() + oc * kPixels;
        for (int q = 0; q < kPixels; ++q) {
            uint32_t s = static_cast<uint32_t>(acc[q]);
            for (int ic = 0; ic < kChannels; ++ic) {
                const uint8_t* src = in + ic * kChannelPitch + q;
                const int16_t* cf = coef + oc * kCoefPitch + 9 * ic;
                for (int r = 0; r < 3; ++r)
                    for (int t = 0; t < 3; ++t) s += static_cast<uint32_t>(src[r * kLinePitch + t] * cf[3 * r + t]);
            }
            acc[q] = static_cast<int32_t>(s);
        }
    }
}

// Both paths must give the same sums, or the ratio means nothing.
bool same_sums(const Block& b) {
    for (int oc = 0; oc < kChannels; ++oc)
        for (int q = 0; q < kPixels; ++q) {
            const int32_t emu = b.accEmu[static_cast<size_t>(oc * kPixels + (q % 16) / 2 + 8 * (q / 16) +
                                                             (q % 2) * (kPixels / 2))];
            if (emu != b.accPlain[static_cast<size_t>(oc * kPixels + q)]) {
                std::fprintf(stderr, "sums differ at channel %d pixel %d\n", oc, q);
                return false;
            }
        }
    return true;
}

double seconds_per_block(void (*fn)(Block&), Block& b, int reps) {
    fn(b);  // warm-up
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i) fn(b);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count() / reps;
}

void BM_Mac3x3Plain(benchmark::State& state) {
    Block b;
    for (auto _ : state) {
        mac3x3_plain(b);
        benchmark::DoNotOptimize(b.accPlain.data());
        benchmark::ClobberMemory();
    }
    state.counters["MACs"] = benchmark::Counter(static_cast<double>(kChannels) * kChannels * 9 * kPixels,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Mac3x3Emulated(benchmark::State& state) {
    Block b;
    {
        Block check;
        mac3x3_emulated(check);
        mac3x3_plain(check);
        if (!same_sums(check)) {
            state.SkipWithError("the emulated sums differ from the plain sums");
            return;
        }
    }
    const int64_t roundLive = zema::round_registry.live;
    for (auto _ : state) {
        mac3x3_emulated(b);
        benchmark::DoNotOptimize(b.accEmu.data());
        benchmark::ClobberMemory();
    }
    // Ratio against the plain loops, timed here on the same block with one warm-up each.
    const double emu = seconds_per_block(mac3x3_emulated, b, 5);
    const double plain = seconds_per_block(mac3x3_plain, b, 5);
    state.counters["ratio"] = emu / plain;
    state.counters["MACs"] = benchmark::Counter(static_cast<double>(kChannels) * kChannels * 9 * kPixels,
                                                benchmark::Counter::kIsIterationInvariantRate);
    if (zema::round_registry.live != roundLive) state.SkipWithError("a rounding policy outlived the loop");
}

BENCHMARK(BM_Mac3x3Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mac3x3Emulated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
