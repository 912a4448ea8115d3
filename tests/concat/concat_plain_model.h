// The concatenation worked out plainly from the steps of the layer (not through the library's functions but the
// output scale): the inputs' scale factors and one requantised element. Shared by the layer and end-to-end tests.
#ifndef CONCAT_PLAIN_MODEL_H
#define CONCAT_PLAIN_MODEL_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "zarn_quant.h"

struct PlainScale {
  std::vector<int32_t> factor;
  int32_t shift = 16;
  std::vector<int32_t> shifts;  // each input's
  int32_t outQ = 0;             // style 10
};

// Style 10: the output has the fewest fraction bits of the inputs (one fewer for an unsigned input into a
// signed output); every input is shifted down to it, rounded, with factor 1.
template <typename In>
PlainScale plainPow2Scale(const std::vector<In> &in, int32_t outSigned) {
  PlainScale p;
  int64_t outQ = INT64_MAX;
  for (const In &s : in) outQ = std::min<int64_t>(outQ, int64_t(s.q) - ((s.elemType != 1 && outSigned) ? 1 : 0));
  p.outQ = int32_t(outQ);
  for (const In &s : in) {
    p.factor.push_back(1);
    p.shifts.push_back(int32_t(std::min<int64_t>(int64_t(s.q) - outQ, 24)));
  }
  return p;
}

// The factors of inputs with the given element types and Q values (any struct with elemType and q members).
template <typename In>
PlainScale plainScale(const std::vector<In> &in, int32_t outSigned) {
  std::vector<int32_t> q;
  int32_t m = INT32_MAX;
  for (const In &s : in) {
    const int32_t v = (s.elemType != 1 && outSigned) ? s.q / 2 : s.q;
    q.push_back(v);
    m = std::min(m, v);
  }
  const double d = double(float(m)) + 0.001;
  std::vector<int32_t> raw;
  int32_t largest = 0;
  for (int32_t v : q) {
    const float ratio = std::min(float(v / d), 255.0f);
    const int32_t s = int32_t(ratio * float(m));
    const int32_t f = int32_t(float(255.0 / (double(float(s / d)) + 0.001)));
    raw.push_back(f);
    largest = std::max(largest, f);
  }
  PlainScale p;
  int32_t mult = 0;
  if (outSigned) {
    ZARN_outScaleS8(0, largest * 127, &mult, &p.shift, 0);
  } else {
    ZARN_outScaleU8(0, static_cast<uint32_t>(largest * 255), &mult, &p.shift, 0);
  }
  for (size_t i = 0; i < raw.size(); i++) {
    int64_t f = int64_t(raw[i]) * mult;
    if (in[i].elemType != 1 && outSigned) f /= 2;
    p.factor.push_back(int32_t(std::min<int64_t>(std::max<int64_t>(f, 0), 0xFFFF)));
    p.shifts.push_back(p.shift);
  }
  return p;
}

inline uint8_t plainRequant(uint8_t byte, int32_t inSigned, int32_t factor, int32_t shift, int32_t outSigned) {
  const int64_t x = inSigned ? int64_t(int8_t(byte)) : int64_t(byte);
  int64_t v = x * factor;
  if (shift > 0) v = (v + (int64_t(1) << (shift - 1))) >> shift;
  const int64_t lo = outSigned ? -128 : 0, hi = outSigned ? 127 : 255;
  return static_cast<uint8_t>(v < lo ? lo : (v > hi ? hi : v));
}

#endif
