// Fallback for programs that link no layer-type table: every type is unsupported. orvel_bench and
// orvel_bench_ref each link their own table, which takes the place of this one.
#include "zarn_alg.h"

__attribute__((weak)) const zarnLayerTypeEntry_t *ZARN_getLayerTypeEntry(int32_t) { return nullptr; }
