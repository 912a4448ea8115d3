// Every kernel releases what it creates: after a call no rounding or saturation policy is left
// alive and the counts of the null policy are back where they were.
#include <functional>
#include <ostream>

#include "kernel_test_support.h"
#include "zema_conv_kernels.h"
#include "zema_depthwise_kernels.h"

namespace {

using namespace zarn_test;

// Buffers large enough for every call below (a few small blocks).
struct Buffers {
  // Nonzero fills give each kernel data to work on; each call below stays within these sizes.
  std::vector<uint8_t> in = std::vector<uint8_t>(4096, 3);
  std::vector<int16_t> coef = std::vector<int16_t>(256, 2);
  std::vector<int32_t> acc = std::vector<int32_t>(2048, 5);
  std::vector<uint8_t> out = std::vector<uint8_t>(4096, 0);
  std::vector<int32_t> stats = std::vector<int32_t>(16, 0);
  std::vector<uint8_t> map = std::vector<uint8_t>(64, 255);
};

// One named call of one or more kernels against a fresh set of buffers.
struct KernelCall {
  const char* name;
  std::function<void(Buffers&)> call;
};

// Names the call in failure messages.
std::ostream& operator<<(std::ostream& os, const KernelCall& k) { return os << k.name; }

class KernelPolicyLifetimeTest : public ::testing::TestWithParam<KernelCall> {};

// Takes the live and null-policy counts of both registries before the call and expects all four
// unchanged after it, so a policy created and not released, or a null-policy count left moved,
// fails the test.
TEST_P(KernelPolicyLifetimeTest, LeavesNoPolicyAlive) {
  // A fresh set of buffers for each call, so earlier calls leave no data behind.
  Buffers b;
  const int64_t roundLive = zema::round_registry.live;
  const int64_t satLive = zema::sat_registry.live;
  const int32_t roundNull = zema::round_registry.nullCount;
  const int32_t satNull = zema::sat_registry.nullCount;
  GetParam().call(b);
  EXPECT_EQ(zema::round_registry.live, roundLive) << GetParam();
  EXPECT_EQ(zema::sat_registry.live, satLive) << GetParam();
  EXPECT_EQ(zema::round_registry.nullCount, roundNull) << GetParam();
  EXPECT_EQ(zema::sat_registry.nullCount, satNull) << GetParam();
}

// The accumulator buffer, seen as bytes, holds the even sums at offset 0 and the odd ones at 256;
// the further pointers start 0 and 2 bytes into each.
void requant(Buffers& b, bool isSigned) {
  uint8_t* s = reinterpret_cast<uint8_t*>(b.acc.data());
  zema::VPTR e(s), o(s + 256), el(s), eh(s + 2), ol(s + 256), oh(s + 258), out(b.out.data()),
      st(b.stats.data());
  // Both kernels share one signature, so one call line serves either.
  auto fn = isSigned ? zema_conv_requant_s8 : zema_conv_requant_u8;
  fn(e, o, el, eh, ol, oh, out, st, 2, 1, 128, 128, 128, 512, 128, 8, 0, 255, 300);
}

// Same layout as requant, with the odd sums 1024 bytes in, within the 8192 bytes of the
// accumulator buffer.
void dwRequant(Buffers& b, bool isSigned) {
  uint8_t* s = reinterpret_cast<uint8_t*>(b.acc.data());
  zema::VPTR e(s), o(s + 1024), el(s), eh(s + 2), ol(s + 1024), oh(s + 1026), out(b.out.data()),
      st(b.stats.data()), map(b.map.data());
  auto fn = isSigned ? zema_dwconv_requant_s8 : zema_dwconv_requant_u8;
  fn(e, o, el, eh, ol, oh, out, st, map, 1, 4, 32, 64, 32, 0, 0, 8, 0, 255, 300);
}

template <typename T>
void sparse(Buffers& b) {
  // Four table entries all pointing to the one input buffer.
  std::vector<T*> in(4, reinterpret_cast<T*>(b.in.data()));
  // Even entries point to the start of the accumulator buffer, odd ones 64 words (256 bytes) in.
  std::vector<int32_t*> even(4, b.acc.data()), odd(4, b.acc.data() + 64);
  zema::VPTR_ARRAY<T> i0(in.data()), i1(in.data()), i2(in.data()), i3(in.data());
  zema::VPTR_ARRAY<int32_t> e(even.data()), o(odd.data());
  const int16_t* c = b.coef.data();
  // Chosen at compile time from the element type.
  if constexpr (std::is_same<T, int8_t>::value)
    zema_conv_sparse_mac_s8(i0, i1, i2, i3, e, o, c, c, c, c, 2, 32, 32, 16, 0, 4);
  else
    zema_conv_sparse_mac_u8(i0, i1, i2, i3, e, o, c, c, c, c, 2, 32, 32, 16, 0, 4);
}

// Each entry is one test; entries running a u8 and an s8 kernel check the counts only after both
// have run. CaseName() names each test.
INSTANTIATE_TEST_SUITE_P(
    AllKernels, KernelPolicyLifetimeTest,
    ::testing::Values(KernelCall{"acc_zero",
                                 [](Buffers& b) {
                                   zema::VPTR a(b.acc.data());
                                   zema_conv_acc_zero(a, 64, 4);
                                 }},
                      KernelCall{"split_even_odd",
                                 [](Buffers& b) {
                                   zema::VPTR s(b.in.data()), d(b.out.data());
                                   zema_conv_split_even_odd(s, d, 2, 32, 3, 32, 16, 128, 64);
                                 }},
                      KernelCall{"mac_1tap",
                                 [](Buffers& b) {
                                   zema::VPTR i(b.in.data()), c(b.coef.data()), e(b.acc.data()),
                                       o(b.acc.data() + 32);
                                   // Both signedness forms run on the same buffers, the second on
                                   // sums the first left.
                                   zema_conv_mac_1tap_u8(i, c, e, o, 64, 64, 64, 4, 4, 3);
                                   zema_conv_mac_1tap_s8(i, c, e, o, 64, 64, 64, 4, 4, 3);
                                 }},
                      KernelCall{"mac_3x3",
                                 [](Buffers& b) {
                                   zema::VPTR i(b.in.data()), c(b.coef.data()), e(b.acc.data()),
                                       o(b.acc.data() + 32);
                                   zema_conv_mac_3x3_u8(i, c, e, o, 64, 34, 204, 64, 18, 2, 3);
                                   zema_conv_mac_3x3_s8(i, c, e, o, 64, 34, 204, 64, 18, 2, 3);
                                 }},
                      KernelCall{"mac_col",
                                 [](Buffers& b) {
                                   zema::VPTR i(b.in.data()), c(b.coef.data()), e(b.acc.data()),
                                       o(b.acc.data() + 32);
                                   zema_conv_mac_col_u8(i, c, e, o, 3, 64, 34, 204, 64, 6, 2, 3);
                                   zema_conv_mac_col_s8(i, c, e, o, 3, 64, 34, 204, 64, 6, 2, 3);
                                 }},
                      KernelCall{"interleave_acc32",
                                 [](Buffers& b) {
                                   zema::VPTR a(b.acc.data()), c(b.acc.data() + 64),
                                       d(b.out.data());
                                   zema_conv_interleave_acc32(a, c, d, 2, 2, 64, 32, 1, 0, 0);
                                 }},
                      KernelCall{"requant_u8", [](Buffers& b) { requant(b, false); }},
                      KernelCall{"requant_s8", [](Buffers& b) { requant(b, true); }},
                      KernelCall{"pool_max2x2",
                                 [](Buffers& b) {
                                   zema::VPTR i(b.out.data());
                                   // The same buffer is passed as input and output.
                                   zema_pool_max2x2_u8(i, 32, 4, 32, 16, 2, i);
                                   zema_pool_max2x2_s8(i, 32, 4, 32, 16, 2, i);
                                 }},
                      KernelCall{"pool_avg2x2",
                                 [](Buffers& b) {
                                   zema::VPTR i(b.out.data());
                                   zema_pool_avg2x2_u8(i, 32, 4, 32, 16, 2, i, 2);
                                   zema_pool_avg2x2_s8(i, 32, 4, 32, 16, 2, i, 2);
                                 }},
                      KernelCall{"acc_init_bias",
                                 [](Buffers& b) {
                                   zema::VPTR a(b.acc.data()), c(b.coef.data());
                                   zema_conv_acc_init_bias(a, c, 64, 4, 300);
                                 }},
                      KernelCall{"acc_init_bias_2d",
                                 [](Buffers& b) {
                                   zema::VPTR a(b.acc.data()), c(b.coef.data());
                                   zema_conv_acc_init_bias_2d(a, c, 5, 3, 16, 64, 4, 300);
                                 }},
                      KernelCall{"sparse_mac_u8", [](Buffers& b) { sparse<uint8_t>(b); }},
                      KernelCall{"sparse_mac_s8", [](Buffers& b) { sparse<int8_t>(b); }},
                      KernelCall{
                          "dwconv_mac",
                          [](Buffers& b) {
                            // The odd sums start 256 words (1024 bytes) into the accumulator
                            // buffer.
                            zema::VPTR i(b.in.data()), c(b.coef.data()), e(b.acc.data()),
                                o(b.acc.data() + 256);
                            zema_dwconv_mac_s1_u8(i, c, e, o, 32, 4, 3, 3, 1, 40, 64, 0, 7, 0, 0);
                            zema_dwconv_mac_s1_s8(i, c, e, o, 32, 4, 3, 3, 1, 40, 64, 0, 7, 0, 0);
                            // The stride-2 calls pass 80 where the stride-1 calls pass 40, and 2
                            // where those pass 1.
                            zema_dwconv_mac_s2_u8(i, c, e, o, 32, 4, 3, 3, 2, 80, 64, 0, 7, 0, 0);
                            zema_dwconv_mac_s2_s8(i, c, e, o, 32, 4, 3, 3, 2, 80, 64, 0, 7, 0, 0);
                          }},
                      KernelCall{"dwconv_requant_u8", [](Buffers& b) { dwRequant(b, false); }},
                      KernelCall{"dwconv_requant_s8", [](Buffers& b) { dwRequant(b, true); }}),
    CaseName());

}  // namespace
