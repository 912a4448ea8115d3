// The pooling reference against hand-computed values, its comparison messages, the reference build's writers,
// and the scale rule of the windowed average.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zarn_pool_check.h"
#include "zarn_pool_process_refonly.h"
#include "zarn_pool_ref.h"
#include "zarn_pool_setup.h"
#include "zarn_quant.h"

namespace {

constexpr int32_t kLine = 24;        // line pitch of the test buffers
constexpr int32_t kChPitch = 24 * 20;  // 20 lines per channel
// The first valid element sits past a border of 4 lines and 4 columns, so it is 4 x 24 + 4 = 100
// bytes into each channel. The checks below read the output at the same offset.
constexpr int32_t kOrigin = 4 * kLine + 4;

// An instance with create parameters, a layer record and a buffer pair.
struct Rig {
  // Allocated with calloc in the constructor and freed in the destructor, so every create
  // parameter the test does not set stays zero.
  sZARN_CreateParams_t *cp;
  zarnAlgObj_t obj;
  sZARN_Layer_t layer;
  zarnPoolingBufParams_t bp;
  std::vector<uint8_t> in, out;

  Rig(int32_t channels, int32_t planes, int32_t w, int32_t h, int32_t elemType, int32_t style) {
    cp = static_cast<sZARN_CreateParams_t *>(std::calloc(1, sizeof(sZARN_CreateParams_t)));
    cp->network.quantStyle = style;
    cp->qAvgPctFirst = 100;
    cp->qAvgPctLater = 100;
    std::memset(&obj, 0, sizeof(obj));
    obj.createParams = cp;
    std::memset(&layer, 0, sizeof(layer));
    ZARN_poolingParams(&layer)->numChannels = channels;
    std::memset(&bp, 0, sizeof(bp));
    bp.width = static_cast<uint16_t>(w);
    bp.height = static_cast<uint16_t>(h);
    bp.inLinePitch = kLine;
    bp.outLinePitch = kLine;
    bp.inChPitch = kChPitch;
    bp.outChPitch = kChPitch;
    // The image pitch is exactly channels x channel pitch, so the channels of the next plane
    // follow straight on. Plane p, channel c is therefore channel block p x channels + c.
    bp.inImagePitch = static_cast<int64_t>(channels) * kChPitch;
    bp.outImagePitch = static_cast<int64_t>(channels) * kChPitch;
    bp.elemType = static_cast<uint16_t>(elemType);
    // The input holds channels x planes zeroed channel blocks, so the border lines and columns
    // read by the windows are 0 unless a test sets them.
    in.assign(static_cast<size_t>(channels) * planes * kChPitch, 0);
    // The output starts as 0xA5 with 64 extra bytes. Any byte still 0xA5 after a run was not
    // written, and a write a little past the planes still lands inside the vector.
    out.assign(in.size() + 64, 0xA5);
  }
  ~Rig() { std::free(cp); }
  sZARN_PoolingParams_t *params() { return ZARN_poolingParams(&layer); }
  // Here i counts channel blocks across planes, not channels within one plane; the comparison test
  // writes i = 0..5 for 3 channels over 2 planes.
  uint8_t &inAt(int32_t i, int32_t y, int32_t x) { return in[static_cast<size_t>(i) * kChPitch + kOrigin + y * kLine + x]; }
};

TEST(PoolReference, GlobalAverageOf49Pixels255Gives253) {
  Rig rig(1, 1, 7, 7, 0, ZARN_quantStyleFixed);
  rig.params()->poolingType = 1;
  for (int y = 0; y < 7; y++)
    for (int x = 0; x < 7; x++) rig.inAt(0, y, x) = 255;
  // Because 83 is 4096 / 49 rounded down, the full average of 255 comes out at 253 rather than
  // 255.
  rig.bp.multiplier = 83;  // 4096 / 49
  rig.bp.shift = 12;
  // With a pitch of 1 the per-channel results of global pooling sit in adjacent bytes. The check
  // at kOrigin + 1 then shows that a single channel writes exactly one byte.
  rig.bp.outChPitch = 1;
  EXPECT_EQ(ZARN_poolingGlobalWriteRef(&rig.obj, &rig.layer, rig.params(), rig.in.data(), rig.out.data(), &rig.bp, 1), 1);
  EXPECT_EQ(rig.out[kOrigin], 253);  // (12495 x 83 + 2048) >> 12
  EXPECT_EQ(rig.out[kOrigin + 1], 0xA5) << "one byte per channel";
  EXPECT_EQ(rig.out[kOrigin - 1], 0xA5);
}

// The element type is 1, so the bytes are signed. Channel 1 holds only -128, and its maximum of
// -128 shows the search does not start from 0. The second rig checks that an all-zero unsigned
// plane gives 0.
TEST(PoolReference, GlobalMaximumStartsAtTheTypeMinimum) {
  Rig rig(2, 1, 4, 3, 1, ZARN_quantStyleFixed);
  rig.bp.outChPitch = 1;
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 4; x++) {
      // Casting -7 to uint8_t stores its two's-complement byte, 249, which the signed type reads
      // back as -7.
      rig.inAt(0, y, x) = static_cast<uint8_t>(-7);
      rig.inAt(1, y, x) = static_cast<uint8_t>(-128);
    }
  rig.inAt(0, 2, 3) = static_cast<uint8_t>(-3);
  ZARN_poolingGlobalWriteRef(&rig.obj, &rig.layer, rig.params(), rig.in.data(), rig.out.data(), &rig.bp, 1);
  EXPECT_EQ(static_cast<int8_t>(rig.out[kOrigin]), -3);
  EXPECT_EQ(static_cast<int8_t>(rig.out[kOrigin + 1]), -128);

  Rig zeros(1, 1, 5, 5, 0, ZARN_quantStyleFixed);
  zeros.bp.outChPitch = 1;
  ZARN_poolingGlobalWriteRef(&zeros.obj, &zeros.layer, zeros.params(), zeros.in.data(), zeros.out.data(), &zeros.bp, 1);
  EXPECT_EQ(zeros.out[kOrigin], 0);
}

// A 2 x 2 window with stride 2 over 5 columns gives 3 results. The third window spans columns 4
// and 5, reaching into the border, so the bottom-right window sees 44, 201, 200 and 0, and its
// maximum is 201.
TEST(PoolReference, Window2x2Stride2Over5x5ReadsTheBorder) {
  Rig rig(1, 1, 5, 5, 0, ZARN_quantStyleFixed);
  sZARN_PoolingParams_t *p = rig.params();
  p->kernelW = p->kernelH = 2;
  p->strideW = p->strideH = 2;
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 5; x++) rig.inAt(0, y, x) = static_cast<uint8_t>(10 * y + x);
  rig.inAt(0, 5, 4) = 200;  // the border line below the last valid line
  rig.inAt(0, 4, 5) = 201;  // the border column right of the last valid column
  ZARN_poolingWindowWriteRef(&rig.obj, &rig.layer, p, rig.in.data(), rig.out.data(), &rig.bp, 1);
  const int want[3][3] = {{11, 13, 14}, {31, 33, 34}, {41, 43, 201}};
  for (int r = 0; r < 3; r++)
    for (int x = 0; x < 3; x++) EXPECT_EQ(rig.out[kOrigin + r * kLine + x], want[r][x]) << "line " << r << ", column " << x;
  EXPECT_EQ(rig.out[kOrigin + 3], 0xA5) << "nothing right of the 3 results";
  EXPECT_EQ(rig.out[kOrigin + 3 * kLine], 0xA5) << "nothing below the 3 lines";

  // Average of the same windows, multiplier 1024 and shift 12: (sum x 1024 + 2048) >> 12.
  p->poolingType = 1;
  rig.bp.multiplier = 1024;
  rig.bp.shift = 12;
  ZARN_poolingWindowWriteRef(&rig.obj, &rig.layer, p, rig.in.data(), rig.out.data(), &rig.bp, 1);
  EXPECT_EQ(rig.out[kOrigin], 6);                   // 0 + 1 + 10 + 11 = 22 -> 5.5 -> 6
  EXPECT_EQ(rig.out[kOrigin + 2 * kLine + 2], 111);  // 44 + 201 + 200 + 0 = 445 -> 111.75 -> 111
}

// Plane 0 holds 100, 101 and 102 and plane 1 holds 103 to 105. The output bytes are zeroed, so
// channel 2 of plane 0 and all of plane 1 mismatch. Only the first mismatch is printed, and the
// call then returns 0.
TEST(PoolReference, FirstDifferenceIsPrintedOnceAndEndsTheComparison) {
  Rig rig(3, 2, 4, 4, 0, ZARN_quantStyleFixed);
  rig.bp.outChPitch = 1;
  for (int i = 0; i < 6; i++) rig.inAt(i, 0, 0) = static_cast<uint8_t>(100 + i);
  // The accelerator's bytes: channel 2 of plane 0 is 200 against 102; plane 1 is left wrong too.
  rig.out.assign(rig.out.size(), 0);
  rig.out[kOrigin + 0] = 100;
  rig.out[kOrigin + 1] = 101;
  rig.out[kOrigin + 2] = 200;
  ::testing::internal::CaptureStdout();
  const int32_t result =
      ZARN_poolingGlobalCompareRef(&rig.obj, &rig.layer, rig.params(), rig.in.data(), rig.out.data(), &rig.bp, 2);
  // Output still sitting in the stdio buffer would be missed by the capture, so the stream is
  // flushed before the capture is read.
  fflush(stdout);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(printed, "[2] - outData - 200\toutputRef - 102\n");

  // Signed values print as signed; the windowed form names channel, line and column.
  Rig s(1, 1, 2, 2, 1, ZARN_quantStyleFixed);
  sZARN_PoolingParams_t *p = s.params();
  p->kernelW = p->kernelH = 1;
  p->strideW = p->strideH = 1;
  s.inAt(0, 1, 1) = static_cast<uint8_t>(-57);
  s.out.assign(s.out.size(), 0);
  s.out[kOrigin + kLine + 1] = static_cast<uint8_t>(-56);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ZARN_poolingWindowCompareRef(&s.obj, &s.layer, p, s.in.data(), s.out.data(), &s.bp, 1), 0);
  fflush(stdout);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[0][1][1] - outData - -56\toutputRef - -57\n");
}

// The range a dynamic-style average hands the output-Q update.
int32_t g_seenMax = 0;
// Stands in for the output-Q update: it keeps the range maximum it is handed and returns 7. The
// test then expects 7 to appear as the layer's outDataQ.
int32_t recordUpdate(sZARN_Layer_t *, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t newMax, int32_t,
                     int32_t) {
  g_seenMax = newMax;
  return 7;
}

// Only one pixel is nonzero, so the largest average product is 75 x 4 = 300. The dynamic path
// raises that maximum to 512 before handing it on.
TEST(PoolReference, DynamicAverageRaisesASmallMaximumTo512) {
  Rig rig(1, 1, 2, 2, 0, ZARN_quantStyleDynamic);
  sZARN_PoolingParams_t *p = rig.params();
  p->poolingType = 1;
  p->kernelW = p->kernelH = 1;
  p->strideW = p->strideH = 1;
  rig.inAt(0, 0, 0) = 75;  // 75 x 4 = 300 is the largest 32-bit value
  rig.bp.multiplier = 4;
  rig.bp.shift = 12;
  const zarnPoolRefMode_t mode = {1, 1, recordUpdate};
  ZARN_poolingRefRun(&rig.obj, &rig.layer, p, rig.in.data(), rig.out.data(), &rig.bp, 1, 0, &mode);
  EXPECT_EQ(g_seenMax, 512);
  EXPECT_EQ(p->outDataQ, 7);
}

// The observed range of a plane of averages, worked out by hand: 512 in units of 4096 / area; at k fraction
// bits (style 10) 512 x 2^(k - 12), and an all-zero plane takes a full plane's range.
TEST(PoolAvgObservedRange, HandValues) {
  // Each case gives the element type, the fraction bits k, the observed lo..hi, and the range
  // expected back. Only hi is ever raised, and lo is returned as given. A plane counts as empty
  // only when lo and hi are both 0, so -3..0 is not empty.
  struct Case { int32_t elemType, fractionBits, lo, hi, wantLo, wantHi; };
  const Case cases[] = {
      {0, 0, 0, 300, 0, 512},                  // style 1: raised to 512
      {0, 0, 0, 0, 0, 512},                    // style 1: an empty plane too
      {1, 0, -5, 1000, -5, 1000},              // style 1: kept
      {0, 23, 0, 0, 0, 2139095040},            // 255 x 2^23
      {0, 23, 0, 32768, 0, 1048576},           // 512 x 2^11
      {0, 23, 32768, 2000000, 32768, 2000000}, // kept
      {1, 17, 0, 0, 0, 16646144},              // 127 x 2^17
      {1, 17, -100, -3, -100, 16384},          // 512 x 2^5; not empty
      {1, 17, -3, 0, -3, 16384},               // not empty either
      {0, 15, 0, 4095, 0, 4096},               // 512 x 2^3
      {0, 15, 0, 4097, 0, 4097},
  };
  for (const Case &c : cases) {
    int32_t lo = c.lo, hi = c.hi;
    // Both lo and hi are updated in place, which is why the loop copies them out of the const case
    // first.
    ZARN_poolingAvgObservedRange(c.elemType, c.fractionBits, &lo, &hi);
    EXPECT_EQ(lo, c.wantLo) << "type " << c.elemType << ", k " << c.fractionBits << ", range " << c.lo << ".." << c.hi;
    EXPECT_EQ(hi, c.wantHi) << "type " << c.elemType << ", k " << c.fractionBits << ", range " << c.lo << ".." << c.hi;
  }
}

// With zero planes there is nothing to compare and no mismatch, so the call returns 1, the same
// value as a match.
TEST(PoolReference, NoPlanesComparesNothing) {
  Rig rig(1, 1, 2, 2, 0, ZARN_quantStyleFixed);
  EXPECT_EQ(ZARN_poolingGlobalCompareRef(&rig.obj, &rig.layer, rig.params(), rig.in.data(), rig.out.data(), &rig.bp, 0), 1);
}

// ---- The scale rule of the windowed average ----

uint64_t kernelFactor(int32_t elemType, int32_t lo, int32_t hi, uint32_t areaFactor, int32_t margin) {
  int32_t m = 0, s = 0;
  ZARN_poolingOutScale(elemType, lo, hi, margin, &m, &s);
  // Going through uint32_t into uint64_t keeps the product of multiplier and area factor from
  // overflowing 32 bits. It also makes a negative multiplier compare as large.
  return static_cast<uint64_t>(static_cast<uint32_t>(m)) * areaFactor;
}

// The area factors are 4096 / area for windows of 1, 4, 9, 16, 25 and 81 elements. For every
// combination the widened range must bring the product to 0xFFFF or less. A range that already
// fits must come back unchanged, and a raised hi must be minimal: hi - 1 would still overflow.
TEST(PoolAvgScaleRange, KeepsTheProductWithin16BitsWithTheSmallestRaise) {
  const uint32_t areaFactors[] = {4096, 1024, 455, 256, 163, 50};
  const int32_t ranges[] = {0, 1, 255, 300, 1000, 100000, 255 * 4096, 0x7FFFFE, 0x800000, 0x7FFFFFFF};
  for (int32_t elemType : {0, 1}) {
    for (int32_t margin : {0, 20, 100}) {
      for (uint32_t f : areaFactors) {
        for (int32_t range : ranges) {
          int32_t lo = 0, hi = 0;
          // Signed types start at -range / 2, so the unchanged-range check also covers a negative
          // lo.
          const int32_t minVal = elemType ? -range / 2 : 0;
          ASSERT_EQ(ZARN_poolingAvgScaleRange(elemType, minVal, range, f, margin, &lo, &hi), 0);
          const uint64_t product = kernelFactor(elemType, lo, hi, f, margin);
          EXPECT_LE(product, 0xFFFFu) << "type " << elemType << ", margin " << margin << ", factor " << f
                                      << ", range " << range << " -> " << hi;
          if (kernelFactor(elemType, minVal, range, f, margin) <= 0xFFFFu) {
            EXPECT_EQ(hi, range) << "a range that already fits is kept";
            EXPECT_EQ(lo, minVal);
          } else {
            EXPECT_GT(kernelFactor(elemType, 0, hi - 1, f, margin), 0xFFFFu) << "the raise is the smallest";
          }
        }
      }
    }
  }
}

// A negative margin yields -1 from the scale-range call, with no range to use.
TEST(PoolAvgScaleRange, ANegativeMarginLeavesNoScale) {
  int32_t lo = 0, hi = 0;
  EXPECT_EQ(ZARN_poolingAvgScaleRange(0, 0, 1000, 455, -1, &lo, &hi), -1);
}

}  // namespace
