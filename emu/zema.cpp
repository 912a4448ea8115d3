// Program-wide state of the ZEMA emulation: the two policy registries and the result values of the
// max-with-flag operation (the policy free lists are inline in the header).
#include "zema.h"

namespace zema {

ROUND_REGISTRY round_registry = {0, 0};
SAT_REGISTRY sat_registry = {0, 0};

int32_t ROUND_REGISTRY::count(const ROUNDFN* p) const { return p ? p->refs : nullCount; }
int32_t SAT_REGISTRY::count(const SAT_BASIC* p) const { return p ? p->refs : nullCount; }

void release_round(ROUNDFN** word) {
    round_release(*word);
    *word = nullptr;
    round_acquire(nullptr);
}

VMAX_FLAG_RESULT vmax_flag(const VREG& a, const VREG& b) {
    // Made on first use (lanes 0, no policies), destroyed at program exit.
    static VREG maxOut;
    static VREG flagOut;
    for (int i = 0; i < 8; ++i) {
        const uint64_t t = static_cast<uint64_t>(a.lanes[i]) - static_cast<uint64_t>(b.lanes[i]);
        const bool firstLarger = ((t >> 33) & 1) == 0 && (t & 0x1FFFFFFFFull) != 0;
        maxOut.lanes[i] = wrap33(firstLarger ? a.lanes[i] : b.lanes[i]);
        flagOut.lanes[i] = firstLarger ? 1 : 0;
    }
    return VMAX_FLAG_RESULT{&maxOut, &flagOut};
}

}  // namespace zema
