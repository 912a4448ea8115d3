// Cost of the depthwise kernels on the channel blocks of the MobileNet-like network's depthwise layers against
// plain integer loops that compute the same results: for each shape, the multiply-accumulate of one channel
// (3x3, stride 1 or 2) and its masked requantisation, over a block of channels. Each kernel benchmark reports
// its time against the plain loops as the counter "ratio" (one warm-up each, timed on the same data).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "zema_depthwise_kernels.h"

namespace {

struct DwShape {
    const char* name;
    int strideW;
    int width;     // output pixels of a row
    int rows;      // output rows of a channel
    int inPitch;   // input bytes from one row to the next
    int channels;  // channels of the block
};

// Whole planes of the 112, 56, 28 and 14 wide layers (line pitches padded as the layers' records are).
const DwShape kShapes[] = {
    {"s1_w112_rows9", 1, 112, 9, 146, 4},
    {"s2_w56_rows18", 2, 56, 18, 146, 4},
    {"s1_w28_plane", 1, 28, 28, 62, 16},
    {"s2_w14_plane", 2, 14, 14, 62, 16},
    {"s1_w14_plane", 1, 14, 14, 48, 16},
};

uint32_t next_random(uint32_t& seed) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
}

struct DwBlock {
    DwShape shape;
    int steps, accPitch, inRows;
    std::vector<uint8_t> in;
    std::vector<int16_t> coef;
    std::vector<int32_t> acc;
    std::vector<uint8_t> out;
    std::vector<int32_t> stats = std::vector<int32_t>(16);
    std::vector<uint8_t> map;
    explicit DwBlock(const DwShape& s)
        : shape(s), steps((s.width + 15) / 16), accPitch(32 * steps), inRows(s.strideW * s.rows + 2),
          in(static_cast<size_t>(s.channels) * inRows * s.inPitch + 64),
          coef(static_cast<size_t>(s.channels) * 9),
          acc(static_cast<size_t>(2) * s.rows * 8 * steps),
          out(static_cast<size_t>(s.channels) * s.rows * s.width + 16),
          map(static_cast<size_t>(16) * steps, 0) {
        uint32_t seed = 11;
        for (auto& b : in)
            b = static_cast<uint8_t>(next_random(seed));
        for (auto& c : coef)
            c = static_cast<int16_t>(static_cast<int>(next_random(seed) % 512) - 256);
        for (int q = 0; q < s.width; ++q)
            map[static_cast<size_t>(q)] = 255;
    }
};

void dw_kernel(DwBlock& b) {
    const DwShape& s = b.shape;
    uint8_t* a = reinterpret_cast<uint8_t*>(b.acc.data());
    const int odd = s.rows * b.accPitch;
    auto mac = s.strideW == 2 ? zema_dwconv_mac_s2_u8 : zema_dwconv_mac_s1_u8;
    for (int c = 0; c < s.channels; ++c) {
        zema::VPTR in(b.in.data() + static_cast<size_t>(c) * b.inRows * s.inPitch), coef(b.coef.data() + 9 * c),
            e(a), o(a + odd);
        mac(in, coef, e, o, s.width, s.rows, 3, 3, s.strideW, s.inPitch, b.accPitch, 0, 100, 0, 255);
        zema::VPTR el(a), eh(a + 2), ol(a + odd), oh(a + odd + 2),
            out(b.out.data() + static_cast<size_t>(c) * s.rows * s.width), st(b.stats.data()), map(b.map.data());
        zema_dwconv_requant_u8(e, o, el, eh, ol, oh, out, st, map, 1, s.rows, s.width, b.accPitch, s.width, 0, 0,
                               10, 0, 255, 2000);
    }
}

void dw_plain(DwBlock& b) {
    const DwShape& s = b.shape;
    for (int c = 0; c < s.channels; ++c) {
        const uint8_t* in = b.in.data() + static_cast<size_t>(c) * b.inRows * s.inPitch;
        const int16_t* coef = b.coef.data() + 9 * c;
        uint8_t* out = b.out.data() + static_cast<size_t>(c) * s.rows * s.width;
        int32_t lo = 0, hi = 0;
        for (int r = 0; r < s.rows; ++r)
            for (int q = 0; q < s.width; ++q) {
                int32_t sum = 100;
                for (int ky = 0; ky < 3; ++ky)
                    for (int kx = 0; kx < 3; ++kx)
                        sum += in[(r * s.strideW + ky) * s.inPitch + q * s.strideW + kx] * coef[3 * ky + kx];
                const int64_t v = (static_cast<int64_t>(sum) * 2000 + 512) >> 10;
                out[r * s.width + q] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
                lo = sum < lo ? sum : lo;
                hi = sum > hi ? sum : hi;
            }
        for (int i = 0; i < 8; ++i) {
            b.stats[static_cast<size_t>(i)] = lo < b.stats[static_cast<size_t>(i)] ? lo : b.stats[static_cast<size_t>(i)];
            b.stats[static_cast<size_t>(8 + i)] = hi;
        }
    }
}

double seconds_per_call(void (*fn)(DwBlock&), DwBlock& b, int reps) {
    fn(b);  // warm-up
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; ++i)
        fn(b);
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count() / reps;
}

void run_pair(benchmark::State& state, const DwShape& shape, bool isKernel) {
    DwBlock b(shape);
    for (auto _ : state) {
        (isKernel ? dw_kernel : dw_plain)(b);
        benchmark::ClobberMemory();
    }
    if (isKernel)
        state.counters["ratio"] = seconds_per_call(dw_kernel, b, 20) / seconds_per_call(dw_plain, b, 20);
}

void register_all() {
    for (const DwShape& s : kShapes) {
        benchmark::RegisterBenchmark((std::string("BM_Dw3x3Plain/") + s.name).c_str(),
                                     [s](benchmark::State& st) { run_pair(st, s, false); })
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_Dw3x3Kernel/") + s.name).c_str(),
                                     [s](benchmark::State& st) { run_pair(st, s, true); })
            ->Unit(benchmark::kMicrosecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
