// The inner-product reference (its sums by the blocked convolution sums) against plain 64-bit dot products
// kept here as the oracle, on a table: one and two vectors (with a vector step wider than the inputs), input
// counts around the pair and block steps, output counts around the blocks of 1, 2 and 4, both input types,
// the 32-bit loops of styles 1 and 10 with and without ReLU (16-bit coefficients at their extremes, sums past
// 2^31 held to the int32 range) and the byte loops of style 0. Outputs are surrounded by sentinels.
#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "zarn_innerproduct.h"

namespace {

enum IpKind { kIpAcc, kIpFixed };

struct IpOracleCase {
  const char *name;
  IpKind kind;
  int32_t N, a, numOut, inStepExtra;
  bool signedIn, relu, wide;
  int32_t shift;  // style 0
};

uint32_t nextRand(uint32_t *seed) {
  *seed = *seed * 1103515245u + 12345u;
  return *seed >> 16;
}

class IpRefOracle : public ::testing::TestWithParam<IpOracleCase> {};

TEST_P(IpRefOracle, BlockedSumsEqualThePlainDotProducts) {
  const IpOracleCase &c = GetParam();
  const int64_t inStep = c.a + c.inStepExtra;
  const int64_t dstStep = c.numOut + 3;
  uint32_t seed = 901u + static_cast<uint32_t>(c.a * 5 + c.numOut);
  std::vector<uint8_t> in(static_cast<size_t>(inStep) * (c.N - 1) + c.a);  // exactly the bytes read
  for (auto &b : in) b = static_cast<uint8_t>(nextRand(&seed));
  if (c.wide) {
    for (auto &b : in) b = c.signedIn ? 0x80 : 0xFF;  // the largest magnitude
  }
  std::vector<int16_t> coef(static_cast<size_t>(c.a) * c.numOut);
  for (size_t i = 0; i < coef.size(); i++) {
    const uint32_t r = nextRand(&seed);
    if (c.kind == kIpFixed) {
      coef[i] = static_cast<int16_t>(i % 7 == 0 ? -128 : (i % 11 == 0 ? 127 : static_cast<int>(r % 61) - 30));
    } else if (c.wide) {
      // Node j of one sign (odd nodes negative) on even nodes' halves: some sums pass 2^31, some stay inside.
      const size_t j = i / static_cast<size_t>(c.a);
      const bool big = j % 4 < 2;
      coef[i] = static_cast<int16_t>(big ? (j % 2 == 1 ? -32768 : 32767) : static_cast<int>(r % 2001) - 1000);
    } else {
      coef[i] = static_cast<int16_t>(static_cast<int>(r % 601) - 300);
    }
  }
  std::vector<int8_t> coef8(coef.size());
  for (size_t i = 0; i < coef.size(); i++) coef8[i] = static_cast<int8_t>(coef[i]);
  std::vector<int32_t> terms(static_cast<size_t>(c.numOut));
  std::vector<int16_t> bias(static_cast<size_t>(c.numOut));
  for (int32_t j = 0; j < c.numOut; j++) {
    bias[j] = static_cast<int16_t>(static_cast<int>(nextRand(&seed) % 4001) - 2000);
    terms[j] = j % 3 == 0 ? INT32_MIN / 2 : static_cast<int32_t>(nextRand(&seed)) * 97 - 1000000;
  }
  auto dot = [&](int32_t v, int32_t j) {
    int64_t s = 0;
    for (int32_t i = 0; i < c.a; i++) {
      const uint8_t b = in[static_cast<size_t>(v * inStep + i)];
      s += (c.signedIn ? static_cast<int8_t>(b) : static_cast<int64_t>(b)) * coef[static_cast<size_t>(j) * c.a + i];
    }
    return s;
  };
  const size_t outCount = static_cast<size_t>(dstStep) * c.N + 8;
  const int8_t *inS = reinterpret_cast<const int8_t *>(in.data());
  if (c.kind == kIpAcc) {
    std::vector<int32_t> got(outCount, static_cast<int32_t>(0xA5A5A5A5u)), want = got;
    for (int32_t v = 0; v < c.N; v++) {
      for (int32_t j = 0; j < c.numOut; j++) {
        const int64_t s = terms[j] + dot(v, j);
        const int64_t lo = c.relu ? 0 : INT32_MIN;
        want[static_cast<size_t>(v * dstStep + j)] = static_cast<int32_t>(s < lo ? lo : (s > INT32_MAX ? INT32_MAX : s));
      }
    }
    if (c.relu) {
      if (c.signedIn) {
        ZARN_refInnerProductAccReluS8(inS, got.data(), terms.data(), coef.data(), inStep, dstStep, c.N, c.a, c.numOut);
      } else {
        ZARN_refInnerProductAccReluU8(in.data(), got.data(), terms.data(), coef.data(), inStep, dstStep, c.N, c.a,
                                      c.numOut);
      }
    } else if (c.signedIn) {
      ZARN_refInnerProductAccS8(inS, got.data(), terms.data(), coef.data(), inStep, dstStep, c.N, c.a, c.numOut);
    } else {
      ZARN_refInnerProductAccU8(in.data(), got.data(), terms.data(), coef.data(), inStep, dstStep, c.N, c.a, c.numOut);
    }
    for (size_t i = 0; i < outCount; i++) {
      ASSERT_EQ(got[i], want[i]) << c.name << ": vector " << i / dstStep << ", node " << i % dstStep;
    }
    return;
  }
  const int32_t lo = c.relu ? 0 : -128, hi = c.relu ? 255 : 127;
  std::vector<uint8_t> got(outCount, 0xA5), want = got;
  for (int32_t v = 0; v < c.N; v++) {
    for (int32_t j = 0; j < c.numOut; j++) {
      int64_t s = bias[j] + dot(v, j);
      if (c.shift > 0) s = (s + (int64_t{1} << (c.shift - 1))) >> c.shift;
      want[static_cast<size_t>(v * dstStep + j)] = static_cast<uint8_t>(s < lo ? lo : (s > hi ? hi : s));
    }
  }
  if (c.signedIn) {
    (c.relu ? ZARN_refInnerProductFixedS8ToU8 : ZARN_refInnerProductFixedS8ToS8)(
        inS, got.data(), bias.data(), coef8.data(), inStep, dstStep, c.N, c.a, c.numOut, c.shift, lo, hi);
  } else {
    (c.relu ? ZARN_refInnerProductFixedU8ToU8 : ZARN_refInnerProductFixedU8ToS8)(
        in.data(), got.data(), bias.data(), coef8.data(), inStep, dstStep, c.N, c.a, c.numOut, c.shift, lo, hi);
  }
  for (size_t i = 0; i < outCount; i++) {
    ASSERT_EQ(int(got[i]), int(want[i])) << c.name << ": vector " << i / dstStep << ", node " << i % dstStep;
  }
}

// name, kind, vectors, inputs, outputs, extra bytes per vector step, signed input, ReLU, 16-bit extremes, shift.
const IpOracleCase kIpCases[] = {
    {"acc one vector, u8", kIpAcc, 1, 37, 9, 0, false, false, false, 0},
    {"acc two vectors, s8, ReLU", kIpAcc, 2, 64, 17, 5, true, true, false, 0},
    {"acc one input, one node", kIpAcc, 1, 1, 1, 0, false, true, false, 0},
    {"acc two nodes, odd inputs", kIpAcc, 2, 15, 2, 1, true, false, false, 0},
    {"acc sums past 2^31 held, u8", kIpAcc, 1, 300, 8, 0, false, false, true, 0},
    {"acc sums past 2^31 held, s8 ReLU, two vectors", kIpAcc, 2, 520, 7, 3, true, true, true, 0},
    {"fixed one vector, u8 to s8", kIpFixed, 1, 33, 10, 0, false, false, false, 7},
    {"fixed two vectors, s8 to u8", kIpFixed, 2, 200, 5, 9, true, true, false, 4},
    {"fixed no shift", kIpFixed, 2, 3, 3, 0, false, true, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Shapes, IpRefOracle, ::testing::ValuesIn(kIpCases),
                         [](const ::testing::TestParamInfo<IpOracleCase> &info) {
                           std::string n = info.param.name;
                           for (auto &ch : n) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

}  // namespace
