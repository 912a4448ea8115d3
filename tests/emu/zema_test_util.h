// Small helpers shared by the emulation tests: lane set-up and readable failure output.
#ifndef ZEMA_TEST_UTIL_H
#define ZEMA_TEST_UTIL_H

#include <cstdint>
#include <string>

#include "zema.h"

namespace zema_test {

constexpr int64_t P2(int n) { return static_cast<int64_t>(uint64_t{1} << n); }

// A value whose lanes all hold v.
inline void fill(zema::VREG& r, int64_t v) {
    for (int i = 0; i < 8; ++i) r.lanes[i] = v;
}

// A value whose lanes hold the eight given numbers.
inline void set(zema::VREG& r, const int64_t (&v)[8]) {
    for (int i = 0; i < 8; ++i) r.lanes[i] = v[i];
}

inline std::string lanes_str(const zema::VREG& r) {
    std::string s = "{";
    for (int i = 0; i < 8; ++i) s += (i ? ", " : "") + std::to_string(r.lanes[i]);
    return s + "}";
}

// Counts observed around a block: the null keys of both registries and the live policies.
struct Counts {
    int32_t roundNull = zema::round_registry.nullCount;
    int32_t satNull = zema::sat_registry.nullCount;
    int64_t roundLive = zema::round_registry.live;
    int64_t satLive = zema::sat_registry.live;
};

}  // namespace zema_test

#endif  // ZEMA_TEST_UTIL_H
