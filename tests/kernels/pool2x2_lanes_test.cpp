// The fused 2x2 pooling computed on the bytes (the plain and the SSE2 form, and the kernels as called), against the kernel written with the generic vector operations
// (deinterleaved loads, vmax, adds, a store through a new rounding and saturation), in place and apart, for both
// members, shifts from 0 past 63 and widths around the 16-pixel step.
#include <functional>
#include <ostream>

#include "kernel_test_support.h"
#include "zema_conv_kernels.h"
#include "zema_pool2x2_lanes.h"

namespace {

using namespace zarn_test;

// Reference for the fused kernel, built from the generic vector steps with the same plane, line
// and step order as the kernel call. Max takes the vmax of the four registers. Avg adds them, then
// applies vreg_round by shift and vreg_saturate.
template <bool kSigned, bool kMax>
void pool2x2Emulated(uint8_t* in, uint32_t width, uint32_t height, uint32_t inPitch, uint32_t outPitch,
                     uint32_t planes, uint8_t* out, int32_t shift) {
  using zema::VREG;
  zema::VPTR inPtr(in), outPtr(out);
  // inAcc and outAcc are given the addresses of inOff and outOff, which are set before each load
  // and store below.
  int32_t inOff = 0, outOff = 0;
  const zema::VACCESS inAcc{&inPtr, &inOff}, outAcc{&outPtr, &outOff};
  VREG even0, odd0, even1, odd1;
  zema::VECTOR_EXPR upper(&even0, &odd0), lower(&even1, &odd1);
  // Saturation bounds for the average: -128..127 signed, 0..255 unsigned.
  const int32_t lo = kSigned ? -128 : 0, hi = kSigned ? 127 : 255;
  for (uint32_t p = 0; p < planes; ++p)
    for (uint32_t y = 0; y < height / 2u; ++y)
      for (uint32_t s = 0; s < (width + 15u) / 16u; ++s) {
        // Byte offset of the upper line of step s in line pair y of plane p, with the same layout
        // the kernels take.
        const uint32_t x = p * height * inPitch + 2u * y * inPitch + 16u * s;
        inOff = int32_t(x);
        zema::load_pixels<kSigned>(inAcc, upper);
        // The lower line of the pair starts one input pitch further on.
        inOff = int32_t(x + inPitch);
        zema::load_pixels<kSigned>(inAcc, lower);
        // Eight output bytes per step, laid out in output lines of outPitch bytes.
        outOff = int32_t(p * (height / 2u) * outPitch + y * outPitch + 8u * s);
        VREG r;
        if (kMax) {
          // Max is taken across both loaded registers of each line, then across the two lines.
          r = zema::vmax(zema::vmax(even0, odd0), zema::vmax(even1, odd1));
        } else {
          // Sum of the four registers; only this sum is rounded and saturated.
          VREG a = even0;
          zema::vadd_assign(a, odd0);
          VREG a1 = even1;
          zema::vadd_assign(a1, odd1);
          zema::vadd_assign(a, a1);
          r = zema::vreg_saturate(zema::vreg_round(a, shift), lo, hi);
        }
        // The store follows the member, so the signed and unsigned forms write the same register
        // differently.
        if (kSigned)
          zema::store_s8(outAcc, r);
        else
          zema::store_u8(outAcc, r);
      }
}

// No pitch fields: the test derives the pitches from the width.
struct PoolLanesCase {
  const char* name;
  bool isSigned;
  bool isMax;
  uint16_t width;
  uint16_t height;
  uint16_t planes;
  uint16_t shift;
  bool inPlace;
};

std::ostream& operator<<(std::ostream& os, const PoolLanesCase& c) {
  return os << c.name << " (" << (c.isMax ? "max" : "avg") << (c.isSigned ? "_s8" : "_u8") << ", width "
            << c.width << ", height " << c.height << ", planes " << c.planes << ", shift " << c.shift
            << (c.inPlace ? ", in place" : "") << ")";
}

class Pool2x2LanesTest : public ::testing::TestWithParam<PoolLanesCase> {};

TEST_P(Pool2x2LanesTest, EqualsTheEmulatedKernel) {
  const PoolLanesCase& c = GetParam();
  // Width 17 gives pitch 32 and two steps; width 0 gives pitch 0 and no input bytes.
  const uint32_t pitch = (c.width + 15u) / 16u * 16u;  // every step's bytes lie inside the plane
  const size_t inBytes = size_t(c.planes) * c.height * pitch;
  std::mt19937 rng(c.width * 3u + c.height * 5u + c.shift);
  // Both areas get 16 spare bytes past the computed size; the output area is sized from half the
  // input.
  GuardedArea in(inBytes + 16), out(inBytes / 2 + 16);
  fillRandom(in, rng);
  // Even offsets get 0x7F and odd ones 0x80, so byte 0 is 0x7F and byte 7 is 0x80.
  for (size_t i = 0; i + 1 < in.size(); i += 7) in.data()[i] = (i % 2) ? 0x80 : 0x7F;  // the extremes
  // The output area is random as well, so a stray or missing write changes a byte that would
  // otherwise match.
  fillRandom(out, rng);
  // Each form later starts from its own copies of these same initial areas.
  GuardedArea wantIn = in, wantOut = out;

  // In place, the reference writes into its input area and wantOut must stay untouched.
  uint8_t* wantDst = c.inPlace ? wantIn.data() : wantOut.data();
  // Each 16-pixel step yields 8 output bytes, so the output pitch is half the input pitch.
  const uint32_t outPitch = pitch / 2u;
  if (c.isSigned) {
    // Max takes no shift, and the reference gets 0.
    if (c.isMax) pool2x2Emulated<true, true>(wantIn.data(), c.width, c.height, pitch, outPitch, c.planes, wantDst, 0);
    else pool2x2Emulated<true, false>(wantIn.data(), c.width, c.height, pitch, outPitch, c.planes, wantDst, c.shift);
  } else {
    if (c.isMax) pool2x2Emulated<false, true>(wantIn.data(), c.width, c.height, pitch, outPitch, c.planes, wantDst, 0);
    else pool2x2Emulated<false, false>(wantIn.data(), c.width, c.height, pitch, outPitch, c.planes, wantDst, c.shift);
  }

  // Gives the offset and a plane number derived from the output plane size.
  auto where = [&](ptrdiff_t b) {
    const size_t plane = size_t(b) / (size_t(outPitch) * (c.height / 2u) + 1);
    return "byte " + std::to_string(b) + " (plane " + std::to_string(plane) + ")";
  };
  using Call = zema::pool_lanes::POOL2X2_CALL;
  // One implementation to check, run on fresh copies of the areas.
  struct Form {
    const char* name;
    std::function<void(uint8_t*, uint8_t*)> run;
  };
  // Wraps four instantiations of a lanes form into one runner. It picks the instantiation by isMax
  // and isSigned and packs the geometry into a POOL2X2_CALL, with shift 0 for max.
  auto lanes = [&](void (*u8max)(const Call&), void (*s8max)(const Call&), void (*u8avg)(const Call&),
                   void (*s8avg)(const Call&)) {
    return [=](uint8_t* src, uint8_t* dstArea) {
      const Call call{src, dstArea, c.width, c.height, pitch, outPitch, c.planes, c.isMax ? 0 : c.shift};
      (c.isMax ? (c.isSigned ? s8max : u8max) : (c.isSigned ? s8avg : u8avg))(call);
    };
  };
  std::vector<Form> forms;
  // The kernels as called, with the same pitches the reference used.
  forms.push_back({"kernel", [&](uint8_t* src, uint8_t* dstArea) {
                     zema::VPTR inPtr(src), outPtr(dstArea);
                     if (c.isMax) {
                       if (c.isSigned) zema_pool_max2x2_s8(inPtr, c.width, c.height, pitch, outPitch, c.planes, outPtr);
                       else zema_pool_max2x2_u8(inPtr, c.width, c.height, pitch, outPitch, c.planes, outPtr);
                     } else {
                       if (c.isSigned)
                         zema_pool_avg2x2_s8(inPtr, c.width, c.height, pitch, outPitch, c.planes, outPtr, c.shift);
                       else
                         zema_pool_avg2x2_u8(inPtr, c.width, c.height, pitch, outPitch, c.planes, outPtr, c.shift);
                     }
                   }});
  forms.push_back({"plain lanes", lanes(zema::pool_lanes::pool2x2_plain<false, true>,
                                        zema::pool_lanes::pool2x2_plain<true, true>,
                                        zema::pool_lanes::pool2x2_plain<false, false>,
                                        zema::pool_lanes::pool2x2_plain<true, false>)});
#if defined(__SSE2__)
  // Added only when the build targets SSE2.
  forms.push_back({"sse2 lanes", lanes(zema::pool_lanes::pool2x2_sse2<false, true>,
                                       zema::pool_lanes::pool2x2_sse2<true, true>,
                                       zema::pool_lanes::pool2x2_sse2<false, false>,
                                       zema::pool_lanes::pool2x2_sse2<true, false>)});
#endif
  // Both areas are compared for every form. A write into the input area when apart, or into the
  // output area when in place, fails like a wrong value.
  for (const Form& f : forms) {
    GuardedArea gotIn = in, gotOut = out;
    f.run(gotIn.data(), c.inPlace ? gotIn.data() : gotOut.data());
    EXPECT_TRUE(sameBytes(gotIn, wantIn, where)) << f.name << ", input area: " << c;
    EXPECT_TRUE(sameBytes(gotOut, wantOut, where)) << f.name << ", output area: " << c;
  }
}

// Shifts 63, 64 and 65535 reach and pass the width of a 64-bit shift. Their expected bytes come
// only from vreg_round in the reference.
INSTANTIATE_TEST_SUITE_P(
    Table, Pool2x2LanesTest,
    ::testing::Values(PoolLanesCase{"max u8", false, true, 32, 6, 3, 0, false},
                      PoolLanesCase{"max s8 in place", true, true, 48, 8, 2, 0, true},
                      PoolLanesCase{"max width 17", false, true, 17, 4, 2, 0, true},
                      PoolLanesCase{"avg u8 shift 2", false, false, 32, 6, 2, 2, false},
                      PoolLanesCase{"avg s8 shift 2 in place", true, false, 64, 4, 3, 2, true},
                      PoolLanesCase{"avg shift 0 saturates", false, false, 16, 2, 1, 0, false},
                      PoolLanesCase{"avg s8 shift 0 saturates", true, false, 16, 2, 2, 0, true},
                      PoolLanesCase{"avg shift 1 ties", true, false, 32, 2, 1, 1, false},
                      PoolLanesCase{"avg shift 63", true, false, 32, 2, 1, 63, false},
                      PoolLanesCase{"avg shift 64", false, false, 32, 2, 1, 64, true},
                      PoolLanesCase{"avg shift 65535", true, false, 16, 2, 1, 65535, false},
                      PoolLanesCase{"height 1 writes nothing", false, false, 32, 1, 2, 2, false},
                      PoolLanesCase{"width 0", false, true, 0, 4, 2, 0, false}),
    CaseName());

}  // namespace
