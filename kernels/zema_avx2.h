// Where the kernels' 256-bit forms can run: x86-64 builds with a compiler that takes per-function targets get
// them compiled beside the SSE2 ones, and a call takes them when the processor it runs on has AVX2 and they are
// allowed. Every 256-bit form computes the same words as its SSE2 and plain forms, and the tests run all of
// them. A build configured with ZARN_AVX2_FORMS=OFF compiles none of them (the programs then run as on an
// x86-64 without AVX2); inside one process, tests and benchmarks switch them off and on with
// set_avx2_allowed().
#ifndef ZEMA_AVX2_H
#define ZEMA_AVX2_H

#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(ZEMA_NO_AVX2_FORMS)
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

namespace detail {
inline bool avx2Allowed = true;  // one flag for the whole program
}  // namespace detail

// Whether the processor has AVX2 (asked once), whatever set_avx2_allowed() says.
inline bool avx2_in_processor() {
#if ZEMA_HAVE_AVX2_FORMS
    static const bool present = __builtin_cpu_supports("avx2") != 0;
    return present;
#else
    return false;
#endif
}

// Whether the kernels take their 256-bit forms: the processor has AVX2 and they are allowed.
inline bool avx2_available() {
    return detail::avx2Allowed && avx2_in_processor();
}

// Allows (the default) or forbids the 256-bit forms from the next kernel call on, so that tests and benchmarks
// run the SSE2 forms as a processor without AVX2 does. Not for use while another thread runs kernels.
inline void set_avx2_allowed(bool allowed) {
    detail::avx2Allowed = allowed;
}

}  // namespace zema

#endif  // ZEMA_AVX2_H
