// Integer helpers of block and buffer planning: quotient rounded up, value rounded up to a multiple, the smaller
// of two values. Each computes in the type of its first argument; the second is converted to it.
#ifndef ZARN_ARITH_H
#define ZARN_ARITH_H

template <typename T>
struct zarnSameType {
  using type = T;
};

// a / b rounded up (a >= 0, b > 0).
template <typename T>
constexpr T ZARN_ceilDiv(T a, typename zarnSameType<T>::type b) {
  return (a + b - 1) / b;
}

// v rounded up to a multiple of m (v >= 0, m > 0).
template <typename T>
constexpr T ZARN_roundUp(T v, typename zarnSameType<T>::type m) {
  return (v + m - 1) / m * m;
}

template <typename T>
constexpr T ZARN_minOf(T a, typename zarnSameType<T>::type b) {
  return a < b ? a : b;
}

#endif
