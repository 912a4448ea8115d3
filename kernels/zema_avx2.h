// Where the kernels' 256-bit forms can run: x86-64 builds with a compiler that takes per-function targets get
// them compiled beside the SSE2 ones, and a call takes them when the processor it runs on has AVX2. Every
// 256-bit form computes the same words as its SSE2 and plain forms, and the tests run all of them.
#ifndef ZEMA_AVX2_H
#define ZEMA_AVX2_H

#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define ZEMA_HAVE_AVX2_FORMS 1
#include <immintrin.h>
// A function compiled for AVX2 (its callers choose it only where avx2_available() holds).
#define ZEMA_AVX2 __attribute__((target("avx2")))
#define ZEMA_AVX2_INLINE inline __attribute__((always_inline, target("avx2")))
// A lambda's call operator compiled for AVX2 (written after its parameter list).
#define ZEMA_AVX2_LAMBDA __attribute__((always_inline, target("avx2")))
#else
#define ZEMA_HAVE_AVX2_FORMS 0
#endif

namespace zema {

// Whether this processor runs the 256-bit forms (asked once).
inline bool avx2_available() {
#if ZEMA_HAVE_AVX2_FORMS
    static const bool available = __builtin_cpu_supports("avx2") != 0;
    return available;
#else
    return false;
#endif
}

}  // namespace zema

#endif  // ZEMA_AVX2_H
