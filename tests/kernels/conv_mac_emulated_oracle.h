// The dense multiply-accumulate written step by step with the coprocessor's generic vector operations (16
// pixels a step as an even and an odd vector of 40-bit lanes, a broadcast coefficient per tap): the model the
// kernels' 32-bit lane form must equal byte for byte, whatever the call's layout.
#pragma once

#include <cstdint>

#include "zema.h"
#include "zema_conv_mac_lanes.h"
#include "zema_kernel_common.h"

namespace zarn_test {

template <bool kSigned>
void denseMacEmulated(const zema::mac_lanes::DENSE_MAC_CALL& call) {
  using zema::VACCESS;
  using zema::VECTOR_EXPR;
  using zema::VREG;
  zema::VPTR in(const_cast<uint8_t*>(call.in));
  zema::VPTR coef(const_cast<uint8_t*>(call.coef));
  zema::VPTR accEven(call.accEven);
  zema::VPTR accOdd(call.accOdd);
  int32_t inOff = 0;
  int32_t coefOff = 0;
  int32_t accOff = 0;
  const VACCESS inAcc{&in, &inOff};
  const VACCESS coefAcc{&coef, &coefOff};
  const VACCESS evenAcc{&accEven, &accOff};
  const VACCESS oddAcc{&accOdd, &accOff};
  auto off32 = [](uint32_t bytes) { return static_cast<int32_t>(bytes); };

  VREG sumEven, sumOdd, pxEven, pxOdd, c;
  VECTOR_EXPR px(&pxEven, &pxOdd);
  const bool threeByThree = call.shape == zema::mac_lanes::DENSE_TAPS::THREE_BY_THREE;
  for (uint32_t oc = 0; oc < call.nOut; ++oc) {
    const uint32_t coefBase = oc * call.coefPitch;
    for (uint32_t j = 0; j < call.steps; ++j) {
      accOff = off32(oc * call.accPitch * 4u + 32u * j);
      zema::load_s32(evenAcc, sumEven);
      zema::load_s32(oddAcc, sumOdd);
      for (uint32_t ic = 0; ic < call.nIn; ++ic) {
        const uint32_t chBase = ic * call.inChPitch + 16u * j;
        const uint32_t coefCh = coefBase + call.taps * ic;
        for (uint32_t t = 0; t < call.taps; ++t) {
          const uint32_t tapOff =
              threeByThree ? (t / 3u) * call.inLinePitch + t % 3u : t * call.inLinePitch;
          inOff = off32(chBase + tapOff);
          zema::load_pixels<kSigned>(inAcc, px);
          coefOff = off32(2u * (coefCh + t));
          zema::load_broadcast_s16(coefAcc, c);
          zema::vadd_assign(sumEven, zema::vmul(pxEven, c));
          zema::vadd_assign(sumOdd, zema::vmul(pxOdd, c));
        }
      }
      zema::store_s32(evenAcc, sumEven);
      zema::store_s32(oddAcc, sumOdd);
    }
  }
}

}  // namespace zarn_test
