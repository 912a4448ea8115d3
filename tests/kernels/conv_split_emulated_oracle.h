// The even/odd split written step by step with the coprocessor's generic vector operations (a deinterleaving
// load of 16 samples, then the 8 even and the 8 odd lanes stored one by one): the model the kernel's fast form
// must equal byte for byte, whatever the layout.
#pragma once

#include <cstdint>

#include "zema.h"
#include "zema_kernel_common.h"

namespace zarn_test {

inline void splitEvenOddEmulated(zema::VPTR src, zema::VPTR dst, zema::KARG_U16 planes, zema::KARG_U16 length,
                                 zema::KARG_U16 lines, zema::KARG_U16 srcLinePitch, zema::KARG_U16 dstLinePitch,
                                 zema::KARG_U16 srcPlanePitch, zema::KARG_U16 halfOffset) {
  using zema::VACCESS;
  using zema::VECTOR_EXPR;
  using zema::VREG;
  auto off32 = [](uint32_t bytes) { return static_cast<int32_t>(bytes); };
  int32_t srcOff = 0;
  int32_t evenOff = 0;
  int32_t oddOff = 0;
  const VACCESS srcAcc{&src, &srcOff};
  const VACCESS evenAcc{&dst, &evenOff};
  const VACCESS oddAcc{&dst, &oddOff};

  VREG even, odd;
  VECTOR_EXPR px(&even, &odd);
  const uint32_t h = static_cast<uint32_t>(halfOffset.value());
  const uint32_t steps = (static_cast<uint32_t>(length.value()) + 15u) / 16u;
  const uint32_t nPlanes = static_cast<uint32_t>(planes.value());
  const uint32_t nLines = static_cast<uint32_t>(lines.value());
  const uint32_t sLine = static_cast<uint32_t>(srcLinePitch.value());
  const uint32_t dLine = static_cast<uint32_t>(dstLinePitch.value());
  const uint32_t sPlane = static_cast<uint32_t>(srcPlanePitch.value());

  for (uint32_t p = 0; p < nPlanes; ++p) {
    for (uint32_t y = 0; y < nLines; ++y) {
      for (uint32_t s = 0; s < steps; ++s) {
        srcOff = off32(p * sPlane + y * sLine + 16u * s);
        zema::load_deinterleave_s8(srcAcc, px);
        evenOff = off32(2u * h * p + y * dLine + 8u * s);
        oddOff = off32(static_cast<uint32_t>(evenOff) + h);
        // The samples are copied unchanged: the two vectors carry no policies.
        for (int32_t i = 0; i < 8; ++i)
          zema::store_lane_s8(evenAcc, i, &even, even.lanes[i]);
        for (int32_t i = 0; i < 8; ++i)
          zema::store_lane_s8(oddAcc, i, &odd, odd.lanes[i]);
      }
    }
  }
}

}  // namespace zarn_test
