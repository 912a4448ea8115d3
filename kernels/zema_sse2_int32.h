// Signed 32-bit lane minimum and maximum in SSE2 operations (the instruction set has them only from SSE4.1),
// shared by the kernels' SSE2 forms.
#ifndef ZEMA_SSE2_INT32_H
#define ZEMA_SSE2_INT32_H

#if defined(__SSE2__)
#include <emmintrin.h>

namespace zema {
namespace sse2 {

inline __m128i min_epi32(__m128i a, __m128i b) {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, b), _mm_andnot_si128(gt, a));
}
inline __m128i max_epi32(__m128i a, __m128i b) {
    const __m128i gt = _mm_cmpgt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

}  // namespace sse2
}  // namespace zema

#endif  // __SSE2__

#endif  // ZEMA_SSE2_INT32_H
