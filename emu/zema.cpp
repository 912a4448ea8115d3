// Program-wide state of the ZEMA emulation: the two policy registries, the policy free lists and the result
// values of the max-with-flag operation.
#include "zema.h"

namespace zema {

ROUND_REGISTRY round_registry = {0, 0};
SAT_REGISTRY sat_registry = {0, 0};

int32_t ROUND_REGISTRY::count(const ROUNDFN* p) const { return p ? p->refs : nullCount; }
int32_t SAT_REGISTRY::count(const SAT_BASIC* p) const { return p ? p->refs : nullCount; }

namespace {

// A free list of equally sized policy blocks. Blocks are never returned to the heap: they stay reachable from
// the list for the whole program, and a builder in steady state reuses one instead of allocating.
struct FreeBlock {
    FreeBlock* next;
};

void* pop_block(FreeBlock*& head, std::size_t size) {
    if (head) {
        FreeBlock* b = head;
        head = b->next;
        return b;
    }
    return ::operator new(size < sizeof(FreeBlock) ? sizeof(FreeBlock) : size);
}

void push_block(FreeBlock*& head, void* p) {
    FreeBlock* b = static_cast<FreeBlock*>(p);
    b->next = head;
    head = b;
}

FreeBlock* g_roundFree = nullptr;
FreeBlock* g_satFree = nullptr;

}  // namespace

void* ROUND_BASIC::operator new(std::size_t size) {
    ++round_registry.live;
    return pop_block(g_roundFree, size);
}

void ROUND_BASIC::operator delete(void* p, std::size_t) {
    if (!p) return;
    --round_registry.live;
    push_block(g_roundFree, p);
}

void* SAT_BASIC::operator new(std::size_t size) {
    ++sat_registry.live;
    return pop_block(g_satFree, size);
}

void SAT_BASIC::operator delete(void* p, std::size_t) {
    if (!p) return;
    --sat_registry.live;
    push_block(g_satFree, p);
}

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
