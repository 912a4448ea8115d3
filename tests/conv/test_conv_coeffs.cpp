// Coefficient packing (dense and sparse forms decoded back to the stored taps), the packing's edge
// cases, the block-plan table, and the coefficient rings against their streams over several refills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "zarn_conv2d_check.h"
#include "zarn_conv2d_coeffs.h"
#include "zarn_conv2d_plan.h"
#include "zarn_devmem.h"

namespace {

// Describes one layer to pack and the output size used to plan its blocks. Columns in kPackCases
// follow this field order, from inC through zeroEvery.
struct PackCase {
  const char *name;
  int32_t inC, outC, groups, kW, kH, strideW, strideH, dilW, dilH, kernelType;
  int32_t quantStyle, weightsElemSize, zeroWeightValue;
  uint16_t outW, outH;
  int32_t zeroEvery;  // every zeroEvery-th weight is the zero value (0: none)
};

// The rows mix both quantisation styles, byte and 16-bit weights (sparseStyle1Words uses zero
// point 300, above a byte), grouped, depthwise and dilated layers, and group counts above 1024.
// Whether a row packs dense is decided by ZARN_conv2dDenseForm, not by the kernelType column.
const PackCase kPackCases[] = {
    {"sparse3x3", 6, 5, 1, 3, 3, 1, 1, 1, 1, 0, 0, 1, 0, 24, 20, 3},
    {"sparseStride2", 4, 9, 1, 3, 3, 2, 2, 1, 1, 0, 10, 1, 0, 16, 16, 2},
    {"sparseDilated", 3, 4, 1, 3, 3, 1, 1, 2, 3, 0, 0, 1, 0, 16, 16, 5},
    {"sparseGrouped", 8, 12, 2, 3, 3, 1, 1, 1, 1, 0, 0, 1, 0, 16, 16, 4},
    {"sparseStyle1Bytes", 5, 3, 1, 3, 3, 1, 1, 1, 1, 0, 1, 1, 128, 16, 16, 3},
    {"sparseStyle1Words", 5, 3, 1, 5, 5, 1, 1, 1, 1, 0, 1, 2, 300, 16, 16, 3},
    {"sparseManyChunks", 40, 20, 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 32, 8, 7},
    {"denseOneByOne", 6, 10, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 0, 16, 16, 3},
    {"denseThreeByThreeGrouped", 8, 6, 2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 128, 16, 16, 3},
    {"denseMarkedButSparse", 4, 4, 1, 5, 5, 1, 1, 1, 1, 1, 0, 1, 0, 16, 16, 2},
    {"depthwise", 6, 6, 6, 3, 3, 2, 2, 1, 1, 0, 10, 1, 0, 16, 16, 4},
    {"depthwiseBeyond1024Groups", 1500, 1500, 1500, 3, 3, 1, 1, 1, 1, 0, 0, 1, 0, 8, 8, 5},
    {"groupedBeyond1024Groups", 2048, 4096, 2048, 1, 1, 1, 1, 1, 1, 0, 0, 1, 0, 4, 4, 3},
};

// ctx's coefficient, offset and count pointers are set into these vectors by pack. A Packed must
// therefore outlive every use of ctx, and the vectors must not be resized after pack.
struct Packed {
  std::vector<uint8_t> weights;
  std::vector<uint8_t> coeff, offset, count;
  std::unique_ptr<zarnLayerContext_t> ctx;
  sZARN_ConvParams_t p{};
  uint32_t handle = 0;
};

// Packs the case's layer into buffers sized as record 6 carves them.
void pack(const PackCase &c, Packed &out) {
  // Only the fields packing reads are set; the rest of p stays zero from its default initialiser.
  sZARN_ConvParams_t &p = out.p;
  p.numInChannels = c.inC;
  p.numOutChannels = c.outC;
  p.numGroups = c.groups;
  p.kernelW = c.kW;
  p.kernelH = c.kH;
  p.strideW = c.strideW;
  p.strideH = c.strideH;
  p.dilationW = c.dilW;
  p.dilationH = c.dilH;
  p.kernelType = c.kernelType;
  p.zeroWeightValue = c.zeroWeightValue;
  // Weights per group are taken per input channel of the group, e.g. sparse3x3 gives 6 * 5 * 3 * 3
  // = 270 weights.
  const size_t count = static_cast<size_t>(c.inC / c.groups) * c.outC * c.kW * c.kH;
  out.weights.assign(count * c.weightsElemSize, 0);
  for (size_t i = 0; i < count; i++) {
    // Generated byte values run from 1 to 251, so under style 0 only the forced taps are zero.
    // Under style 1 a generated byte can equal the zero point 128, which is why the checks compare
    // raw values against the zero value rather than against the forced positions.
    uint32_t v = static_cast<uint32_t>((i * 37u + 11u) % 251u) + 1u;
    // 16-bit values become 203 to 953, so the high byte is used.
    if (c.weightsElemSize == 2) v = v * 3u + 200u;
    // A forced tap is the style's zero value: the zero point under style 1, 0 otherwise. zeroEvery
    // 1 makes every tap zero.
    if (c.zeroEvery != 0 && i % c.zeroEvery == 0) v = c.quantStyle == 1 ? static_cast<uint32_t>(c.zeroWeightValue) : 0u;
    // Weights are stored little-endian, low byte first, matching how stored() reads them back.
    out.weights[i * c.weightsElemSize] = static_cast<uint8_t>(v);
    if (c.weightsElemSize == 2) out.weights[i * 2 + 1] = static_cast<uint8_t>(v >> 8);
  }
  // The registry is cleared first, then the weights are registered, and packing reaches them only
  // through the handle kept in p.weights.
  ZARN_devMemClear();
  out.handle = ZARN_devMemRegister(out.weights.data(), out.weights.size());
  p.weights = out.handle;

  // Zeroing the whole context leaves the per-group end counters and every other field at 0 before
  // planning and packing.
  out.ctx = std::make_unique<zarnLayerContext_t>();
  std::memset(out.ctx.get(), 0, sizeof(zarnLayerContext_t));
  zarnConvContext_t &cc = out.ctx->conv;
  // The block plan must succeed first, since every buffer below is sized from its per-group
  // channel counts.
  ASSERT_EQ(0, ZARN_conv2dBlockProps(&p, &cc.blockParams, c.outH, c.outW, 0, 0x20000, 4));
  const zarnConv2dBlockParams_t &bp = cc.blockParams;
  const uint64_t g = static_cast<uint64_t>(c.groups);
  // Per-group chunk channel counts multiplied by the group count give totals over all groups.
  const uint64_t outT = bp.numOutChs * g, inT = bp.numInChs * g, taps = static_cast<uint64_t>(c.kW) * c.kH;
  const bool dense = ZARN_conv2dDenseForm(&p) != 0;
  // Every buffer is pre-filled with 0xA5 so the tests can tell bytes packing never wrote. Counts
  // get 64 bytes per group plus 2 bytes per output and input channel pair of a group.
  out.count.assign(64 * g + 2 * outT * inT / g, 0xA5);
  out.coeff.assign(4 * c.weightsElemSize * outT * inT * taps / g, 0xA5);
  // Dense packing needs only a token 8-byte offset area. Sparse offsets are sized from all taps
  // and rounded up to a multiple of 8192.
  const uint64_t x = dense ? 8 : ((8 * taps * outT * inT + 8191) / 8192) * 8192;
  out.offset.assign(x / g + 2, 0xA5);
  cc.countBuf = reinterpret_cast<uint16_t *>(out.count.data());
  cc.coeffBuf = out.coeff.data();
  cc.offsetBuf = reinterpret_cast<uint16_t *>(out.offset.data());
  // Four-argument packing writes the buffers. The test further down passes a fifth argument 0 to
  // get counts only.
  ASSERT_EQ(0, ZARN_conv2dPackCoeffs(out.ctx.get(), &p, c.quantStyle, c.weightsElemSize));
}

// Reads weight idx little-endian from the test's own copy, not from packed output.
uint32_t stored(const Packed &pk, const PackCase &c, size_t idx) {
  if (c.weightsElemSize == 2) return pk.weights[2 * idx] | (pk.weights[2 * idx + 1] << 8);
  return pk.weights[idx];
}

// Reads the idx-th 16-bit little-endian value, i.e. bytes 2*idx and 2*idx+1.
uint16_t u16(const std::vector<uint8_t> &buf, size_t idx) { return static_cast<uint16_t>(buf[2 * idx] | (buf[2 * idx + 1] << 8)); }

class ConvPacking : public ::testing::TestWithParam<PackCase> {};

// Walks the packed output group by group with one running entry index u and one running kept
// count, so the per-group ends compared at each group's close are cumulative totals.
TEST_P(ConvPacking, DecodesBackToTheStoredTaps) {
  const PackCase &c = GetParam();
  Packed pk;
  pack(c, pk);
  if (HasFatalFailure()) return;
  const zarnConvContext_t &cc = pk.ctx->conv;
  const zarnConv2dBlockParams_t &bp = cc.blockParams;
  const int32_t inPG = c.inC / c.groups, outPG = c.outC / c.groups, taps = c.kW * c.kH;
  const bool dense = ZARN_conv2dDenseForm(&pk.p) != 0;
  const bool style1 = c.quantStyle == 1;
  uint32_t u = 0, nonZero = 0;
  for (int32_t g = 0; g < c.groups; g++) {
    const size_t base = static_cast<size_t>(g) * inPG * outPG * taps;
    // Dense form: for each of the block's numOutChs rows, inPG channels of taps as 16-bit values.
    // Rows past the group's real outputs must be zero.
    if (dense) {
      for (uint32_t o = 0; o < bp.numOutChs; o++) {
        for (int32_t ch = 0; ch < inPG; ch++) {
          for (int32_t t = 0; t < taps; t++) {
            int16_t expected = 0;
            if (static_cast<int32_t>(o) < outPG) {
              const uint32_t raw = stored(pk, c, base + (o * inPG + ch) * taps + t);
              // Under style 1 the stored value minus the zero point is expected; otherwise the low
              // byte read as signed 8-bit.
              expected = style1 ? static_cast<int16_t>(raw - c.zeroWeightValue) : static_cast<int8_t>(raw & 0xFF);
            }
            const int16_t got = static_cast<int16_t>(u16(pk.coeff, u));
            ASSERT_EQ(got, expected) << c.name << " group " << g << " out " << o << " in " << ch << " tap " << t;
            u++;
          }
        }
      }
    } else {
      // Offset of (chunk channel j, row ky, column kx) by the split layout, written out here.
      std::map<uint16_t, std::tuple<int32_t, int32_t, int32_t>> where;
      // Builds the reverse map from offset to (chunk channel, row, column). The uniqueness
      // assertion matters because the decoding below could not otherwise tell taps apart.
      const uint32_t pitch = bp.inBlkPitch, chPitch = bp.inBlkChPitch;
      for (int32_t j = 0; j < bp.numLoaclInChannels; j++) {
        for (int32_t ky = 0; ky < c.kH; ky++) {
          for (int32_t kx = 0; kx < c.kW; kx++) {
            const uint32_t x = kx * c.dilW;
            // With stride s, column x falls in line x / s and in phase x % s, each phase chPitch /
            // s further in, with lines pitch / s apart.
            // ConvPackingEdge.OffsetOfChannelOneRowTwoColumnOne traces one case.
            const uint32_t off = j * chPitch + ky * c.dilH * (pitch / c.strideW) + x / c.strideW + (x % c.strideW) * (chPitch / c.strideW);
            ASSERT_TRUE(where.emplace(static_cast<uint16_t>(off), std::make_tuple(j, ky, kx)).second) << "ambiguous case";
          }
        }
      }
      // Each group's count list starts 2 * numInChs * numOutChs + 64 bytes after the previous one.
      const uint8_t *counts = pk.count.data() + g * (2u * bp.numInChs * bp.numOutChs + 64u);
      uint32_t n = 0;
      std::map<std::tuple<int32_t, int32_t, int32_t>, uint32_t> decoded;  // (o, c, tap) -> raw
      // Count order: for each output chunk, for each input chunk, one count per local output
      // channel. That count's entries follow consecutively in the coefficient and offset streams.
      for (uint32_t oc0 = 0; oc0 < bp.numOutChs; oc0 += bp.numLclOutChs) {
        for (uint32_t ic0 = 0; ic0 < bp.numInChs; ic0 += bp.numLoaclInChannels) {
          for (uint32_t k = 0; k < bp.numLclOutChs; k++) {
            const uint16_t cnt = static_cast<uint16_t>(counts[2 * n] | (counts[2 * n + 1] << 8));
            n++;
            // Each count is a multiple of 4. Fillers (zero value with offset 0) may only trail the
            // kept entries, and there are fewer than four of them, e.g. five kept taps give 8
            // entries with 3 fillers.
            ASSERT_EQ(cnt % 4, 0) << c.name;
            uint32_t fillers = 0;
            for (uint32_t e = 0; e < cnt; e++, u++) {
              const uint32_t raw = c.weightsElemSize == 2 ? u16(pk.coeff, u) : pk.coeff[u];
              const uint16_t off = u16(pk.offset, u);
              const bool isZero = raw == (style1 ? static_cast<uint32_t>(c.zeroWeightValue) : 0u);
              if (isZero) {
                ASSERT_EQ(off, 0) << "filler with an offset";
                fillers++;
                continue;
              }
              ASSERT_EQ(fillers, 0u) << "kept entry after a filler";
              auto it = where.find(off);
              ASSERT_NE(it, where.end()) << c.name << " unknown offset " << off;
              const auto [j, ky, kx] = it->second;
              const int32_t channel = static_cast<int32_t>(ic0) + j;
              ASSERT_LT(channel, inPG);
              // Output channel oc0 + k may lie past outPG. Such a key is never looked up below, so
              // the final size check fails if a padding row kept any entry.
              const auto key = std::make_tuple(static_cast<int32_t>(oc0 + k), channel, ky * c.kW + kx);
              ASSERT_TRUE(decoded.emplace(key, raw).second) << "duplicate tap";
              nonZero++;
            }
            ASSERT_LT(fillers, 4u);
          }
        }
      }
      // After the last chunk, numLclOutChs zero counts close the list, and the total read must
      // equal ZARN_conv2dCountListLength.
      for (uint32_t k = 0; k < bp.numLclOutChs; k++, n++) {
        ASSERT_EQ(counts[2 * n] | (counts[2 * n + 1] << 8), 0) << "closing count";
      }
      ASSERT_EQ(n, ZARN_conv2dCountListLength(&bp));
      // Every non-zero stored tap appears exactly once, with its value.
      size_t expectedTaps = 0;
      // Reverse direction: every stored non-zero tap must have been decoded with its exact raw
      // value. Together with the size check, this proves the packing holds no extra entries.
      for (int32_t o = 0; o < outPG; o++) {
        for (int32_t ch = 0; ch < inPG; ch++) {
          for (int32_t t = 0; t < taps; t++) {
            const uint32_t raw = stored(pk, c, base + (o * inPG + ch) * taps + t);
            if (raw == (style1 ? static_cast<uint32_t>(c.zeroWeightValue) : 0u)) continue;
            expectedTaps++;
            auto it = decoded.find(std::make_tuple(o, ch, t));
            ASSERT_NE(it, decoded.end()) << c.name << " missing tap out " << o << " in " << ch << " tap " << t;
            ASSERT_EQ(it->second, raw);
          }
        }
      }
      ASSERT_EQ(decoded.size(), expectedTaps);
    }
    // u and nonZero keep counting across groups, so each end is the running total through group g.
    EXPECT_EQ(cc.groupCoeffEnd[g], static_cast<int32_t>(u)) << c.name << " group " << g;
    EXPECT_EQ(cc.groupNonZeroEnd[g], static_cast<int32_t>(nonZero)) << c.name << " group " << g;
  }
  // Nothing was written past what the packing reports.
  const size_t coeffBytes = static_cast<size_t>(u) * (dense ? 2 : c.weightsElemSize);
  for (size_t i = coeffBytes; i < pk.coeff.size(); i++) ASSERT_EQ(pk.coeff[i], 0xA5) << "coefficient byte " << i;
  if (!dense) {
    for (size_t i = 2 * static_cast<size_t>(u); i < pk.offset.size(); i++) ASSERT_EQ(pk.offset[i], 0xA5);
  } else {
    // Dense packing must leave the offset and count buffers entirely untouched.
    for (uint8_t b : pk.offset) ASSERT_EQ(b, 0xA5);
    for (uint8_t b : pk.count) ASSERT_EQ(b, 0xA5);
  }
}

// The reference program's set-up: the same counts as packing, and not one byte of the buffers written.
TEST_P(ConvPacking, CountsOnlyEqualThePackedCountsAndWriteNothing) {
  // Packs twice so the counts-only run has its own buffers but the same plan. It then refills
  // those buffers with 0xA5 and resets the ends to -7.
  const PackCase &c = GetParam();
  Packed pk;
  pack(c, pk);
  if (HasFatalFailure()) return;
  Packed counted;
  pack(c, counted);  // the same layer and buffers, packed a second time
  if (HasFatalFailure()) return;
  zarnConvContext_t &cc = counted.ctx->conv;
  std::fill(counted.coeff.begin(), counted.coeff.end(), 0xA5);
  std::fill(counted.offset.begin(), counted.offset.end(), 0xA5);
  std::fill(counted.count.begin(), counted.count.end(), 0xA5);
  // -7 is a value no real end takes, so an end the counting run fails to write is caught.
  for (int32_t g = 0; g < c.groups; g++) cc.groupCoeffEnd[g] = cc.groupNonZeroEnd[g] = -7;
  // With the fifth argument 0, packing must report the same per-group ends as the full pack and
  // write no buffer byte.
  ASSERT_EQ(0, ZARN_conv2dPackCoeffs(counted.ctx.get(), &counted.p, c.quantStyle, c.weightsElemSize, 0));
  for (int32_t g = 0; g < c.groups; g++) {
    ASSERT_EQ(cc.groupCoeffEnd[g], pk.ctx->conv.groupCoeffEnd[g]) << c.name << " group " << g;
    ASSERT_EQ(cc.groupNonZeroEnd[g], pk.ctx->conv.groupNonZeroEnd[g]) << c.name << " group " << g;
  }
  for (size_t i = 0; i < counted.coeff.size(); i++) ASSERT_EQ(counted.coeff[i], 0xA5) << c.name << " coefficient byte " << i;
  for (size_t i = 0; i < counted.offset.size(); i++) ASSERT_EQ(counted.offset[i], 0xA5) << c.name << " offset byte " << i;
  for (size_t i = 0; i < counted.count.size(); i++) ASSERT_EQ(counted.count[i], 0xA5) << c.name << " count byte " << i;
}

// Every PackCase runs through both packing tests, named by its name field.
INSTANTIATE_TEST_SUITE_P(Cases, ConvPacking, ::testing::ValuesIn(kPackCases),
                         [](const ::testing::TestParamInfo<PackCase> &info) { return std::string(info.param.name); });

// zeroEvery 1 makes every tap zero. The list then holds one zero count per output channel and
// accumulation pass, plus the closing counts, and no coefficient is written.
TEST(ConvPackingEdge, AllZeroLayerHasOneZeroCountPerChannelAndChunk) {
  PackCase c{"allZero", 4, 3, 1, 3, 3, 1, 1, 1, 1, 0, 0, 1, 0, 16, 16, 1};
  Packed pk;
  pack(c, pk);
  if (HasFatalFailure()) return;
  const zarnConv2dBlockParams_t &bp = pk.ctx->conv.blockParams;
  const uint32_t n = ZARN_conv2dCountListLength(&bp);
  EXPECT_EQ(n, static_cast<uint32_t>(bp.numOutChs) * bp.numAccItrs + bp.numLclOutChs);
  for (uint32_t i = 0; i < n; i++) EXPECT_EQ(u16(pk.count, i), 0) << "count " << i;
  EXPECT_EQ(pk.ctx->conv.groupCoeffEnd[0], 0);
  EXPECT_EQ(pk.ctx->conv.groupNonZeroEnd[0], 0);
  EXPECT_EQ(pk.coeff[0], 0xA5);
}

// The layer is packed once to lay out buffers and the plan, then its weights are replaced in the
// vector. The second pack is expected to read the new taps through the same handle.
TEST(ConvPackingEdge, FiveKeptCoefficientsBecomeEightEntries) {
  // One input and one output channel, 3x3 with taps 0..3 zero: five kept.
  PackCase c{"five", 1, 2, 1, 3, 3, 1, 1, 1, 1, 0, 0, 1, 0, 16, 16, 0};
  Packed pk;
  pk.p.numInChannels = 1;
  // Build by hand: weights 0,0,0,0,5,6,7,8,9 for output 0, all zero for output 1.
  pack(c, pk);
  if (HasFatalFailure()) return;
  const uint8_t taps[9] = {0, 0, 0, 0, 5, 6, 7, 8, 9};
  std::memcpy(pk.weights.data(), taps, 9);
  std::memset(pk.weights.data() + 9, 0, 9);
  std::fill(pk.coeff.begin(), pk.coeff.end(), 0xA5);
  ASSERT_EQ(0, ZARN_conv2dPackCoeffs(pk.ctx.get(), &pk.p, 0, 1));
  // Five kept taps round up to 8 entries; output 1 has only zeros and gets count 0.
  EXPECT_EQ(u16(pk.count, 0), 8);
  EXPECT_EQ(u16(pk.count, 1), 0);
  EXPECT_EQ(pk.ctx->conv.groupCoeffEnd[0], 8);
  EXPECT_EQ(pk.ctx->conv.groupNonZeroEnd[0], 5);
  const uint8_t expected[8] = {5, 6, 7, 8, 9, 0, 0, 0};
  const uint16_t pitch = pk.ctx->conv.blockParams.inBlkPitch;
  // Taps 4 to 8 are (row 1, column 1), (1,2), (2,0), (2,1) and (2,2), at channel 0 with stride 1,
  // hence pitch + 1 through 2 * pitch + 2. The three fillers take offset 0.
  const uint16_t offsets[8] = {static_cast<uint16_t>(pitch + 1), static_cast<uint16_t>(pitch + 2),
                               static_cast<uint16_t>(2 * pitch), static_cast<uint16_t>(2 * pitch + 1),
                               static_cast<uint16_t>(2 * pitch + 2), 0, 0, 0};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(pk.coeff[i], expected[i]) << "entry " << i;
    EXPECT_EQ(u16(pk.offset, i), offsets[i]) << "entry " << i;
  }
}

TEST(ConvPackingEdge, Style1ZeroPointInBothForms) {
  // The second argument of ZARN_conv2dCoeffValue is the weight index and the fourth the style:
  // under style 1, 128 - 128 = 0 and 130 - 128 = 2, while under style 0 the byte 130 reads as
  // signed -126.
  uint8_t w[2] = {128, 130};
  ZARN_devMemClear();
  const uint32_t h = ZARN_devMemRegister(w, sizeof(w));
  (void)h;
  EXPECT_EQ(ZARN_conv2dCoeffValue(w, 0, 1, 1, 128), 0);
  EXPECT_EQ(ZARN_conv2dCoeffValue(w, 1, 1, 1, 128), 2);
  EXPECT_EQ(ZARN_conv2dCoeffValue(w, 1, 1, 0, 128), -126);  // styles 0 and 10: signed 8-bit as stored
  // Sparse: 128 is dropped, 130 kept as stored.
  PackCase c{"zp", 1, 2, 1, 1, 2, 1, 1, 1, 1, 0, 1, 1, 128, 16, 16, 0};
  Packed pk;
  pack(c, pk);
  if (HasFatalFailure()) return;
  // With kW 1 and kH 2, each output has two taps. Output 0 keeps only 130 and pads to 4 entries
  // with fillers that hold 128, not 0.
  const uint8_t stored[4] = {128, 130, 128, 128};  // output 0: taps 128, 130; output 1: all at the zero point
  std::memcpy(pk.weights.data(), stored, sizeof(stored));
  std::fill(pk.coeff.begin(), pk.coeff.end(), 0xA5);
  ASSERT_EQ(0, ZARN_conv2dPackCoeffs(pk.ctx.get(), &pk.p, 1, 1));
  EXPECT_EQ(u16(pk.count, 0), 4);
  EXPECT_EQ(pk.coeff[0], 130);
  EXPECT_EQ(pk.coeff[1], 128);  // fillers carry the zero point
  EXPECT_EQ(u16(pk.count, 1), 0);
  EXPECT_EQ(pk.ctx->conv.groupNonZeroEnd[0], 1);
}

TEST(ConvPackingEdge, OffsetOfChannelOneRowTwoColumnOne) {
  zarnConv2dBlockParams_t bp{};
  bp.inBlkPitch = 40;
  bp.inBlkChPitch = 1600;
  sZARN_ConvParams_t p{};
  p.strideW = p.strideH = 1;
  p.dilationW = p.dilationH = 1;
  EXPECT_EQ(ZARN_conv2dCoeffOffset(&bp, &p, 1, 2, 1), 1681);
  p.strideW = 2;  // even/odd split copy: odd column 1 lies half a channel pitch in, lines of half the pitch
  EXPECT_EQ(ZARN_conv2dCoeffOffset(&bp, &p, 1, 2, 1), 1600 + 40 + 0 + 800);
}

// A weights buffer that does not hold every output channel's coefficients is refused with the output-channel
// code of the check, after a line naming the layer.
TEST(ConvPackingEdge, MissingOrShortWeightsAreRefused) {
  // The first pack uses a full buffer. Afterwards the weights are re-registered one byte short,
  // then the handle is set to 0, and both calls are expected to return the output-channel code.
  PackCase c{"short", 4, 4, 1, 3, 3, 1, 1, 1, 1, 0, 0, 1, 0, 16, 16, 0};
  Packed pk;
  pack(c, pk);
  if (HasFatalFailure()) return;
  ZARN_devMemClear();
  pk.p.weights = ZARN_devMemRegister(pk.weights.data(), pk.weights.size() - 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ZARN_conv2dPackCoeffs(pk.ctx.get(), &pk.p, 0, 1), ZARN_CONV_ERR_OUT_CHANNELS);
  pk.p.weights = 0;
  EXPECT_EQ(ZARN_conv2dPackCoeffs(pk.ctx.get(), &pk.p, 0, 1), ZARN_CONV_ERR_OUT_CHANNELS);
  const std::string out = testing::internal::GetCapturedStdout();
  // Only the start of the message is matched, since the rest reports sizes.
  EXPECT_NE(out.find("convolution layer 0, weights buffer holds"), std::string::npos) << out;
}

// Two calls are expected to give exactly three lines: the header once at the very start of the
// capture, then one row per call.
TEST(ConvBlockPlanTable, HeaderOnceThenRows) {
  zarnConv2dBlockParams_t bp{};
  bp.inBlkWidth = 40;
  bp.inBlkHeight = 34;
  bp.inBlkChPitch = 1360;
  bp.outBlkChPitch = 1024;
  bp.alignOrNot = 1;
  testing::internal::CaptureStdout();
  ZARN_conv2dPrintBlockPlan(3, &bp);
  ZARN_conv2dPrintBlockPlan(4, &bp);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string header =
      "Layer ID    ,inBlkWidth  ,inBlkHeight ,inBlkPitch  ,outBlkWidth ,outBlkHeight,outBlkPitch ,numInChs    ,"
      "numOutChs   ,numProcInChs,numLclInChs ,numLclOutChs,numProcItrs ,numAccItrs  ,numHorBlock ,numVerBlock ,"
      "inBlkChPitch,outBlkChPitc,alignOrNot \n";
  EXPECT_EQ(out.find(header), 0u) << out;
  EXPECT_EQ(out.find(header, 1), std::string::npos) << "header printed twice";
  EXPECT_NE(out.find("      3      "), std::string::npos);
  // The row's last three columns: inBlkChPitch, outBlkChPitch and alignOrNot.
  EXPECT_NE(out.find("   1360         1024            1    \n"), std::string::npos) << out;
  size_t lines = 0;
  for (char ch : out) lines += ch == '\n';
  EXPECT_EQ(lines, 3u);
}

// ---- Rings ----

struct RingFixture {
  // Each source stream gets a distinct pattern (values i * 7 + 1, offsets i * 3 + 5, counts i +
  // 1000), so a misplaced ring slot shows up as a wrong value.
  std::vector<uint8_t> values;
  std::vector<uint16_t> offsets;
  std::vector<uint16_t> counts;
  std::vector<uint8_t> scratch;
  zarnConv2dBlockCtx_t *ctx = nullptr;

  RingFixture(uint32_t entries, uint32_t numCounts, int32_t bpw) {
    values.resize(static_cast<size_t>(entries) * bpw);
    for (size_t i = 0; i < values.size(); i++) values[i] = static_cast<uint8_t>(i * 7 + 1);
    offsets.resize(entries);
    for (uint32_t i = 0; i < entries; i++) offsets[i] = static_cast<uint16_t>(i * 3 + 5);
    counts.resize(numCounts);
    for (uint32_t i = 0; i < numCounts; i++) counts[i] = static_cast<uint16_t>(i + 1000);
    // 64 spare bytes cover the up to 15 bytes skipped to reach 16-byte alignment.
    scratch.assign(ZARN_conv2dCtxAndRingBytes(bpw) + 64, 0xA5);
    // E.g. an address ending in 9 skips (16 - 9) % 16 = 7 bytes, and an aligned one skips 0.
    uint8_t *base = scratch.data() + ((16 - reinterpret_cast<uintptr_t>(scratch.data()) % 16) % 16);
    ctx = ZARN_conv2dPlaceBlockCtx(base, ZARN_conv2dCtxAndRingBytes(bpw), bpw);
    ctx->coeffSrc = values.data();
    ctx->offsetSrc = offsets.data();
    ctx->countSrc = counts.data();
    // Lengths in entries and counts. Ring slots past these ends are expected to read 0.
    ctx->coeffLen = entries;
    ctx->countLen = numCounts;
  }

  // Slot q mod ring size holds stream entry q (zero past the stream), for q in [from, from + span).
  void expectValues(uint32_t from, uint32_t span) {
    // Each stream entry q has bytesPerWeight value bytes in slot q mod the ring size.
    const uint32_t bpw = static_cast<uint32_t>(ctx->bytesPerWeight);
    const uint32_t entries = static_cast<uint32_t>(offsets.size());
    for (uint32_t q = from; q < from + span; q++) {
      const uint32_t slot = q % ZARN_CONV_RING_ENTRIES;
      for (uint32_t b = 0; b < bpw; b++) {
        const uint8_t expected = q < entries ? values[q * bpw + b] : 0;
        ASSERT_EQ(ctx->valueRing[slot * bpw + b], expected) << "value of entry " << q << " from " << from;
      }
      const uint16_t expectedOffset = q < entries ? offsets[q] : 0;
      ASSERT_EQ(ctx->offsetRing[slot], expectedOffset) << "offset of entry " << q << " from " << from;
    }
  }
  // Count ring counterpart, with zero past the end of the count stream.
  void expectCounts(uint32_t from, uint32_t span) {
    for (uint32_t q = from; q < from + span; q++) {
      const uint16_t expected = q < counts.size() ? counts[q] : 0;
      ASSERT_EQ(ctx->countRing[q % ZARN_CONV_COUNT_RING_ENTRIES], expected) << "count " << q << " from " << from;
    }
  }
};

class ConvRings : public ::testing::TestWithParam<int32_t> {};

TEST_P(ConvRings, FollowTheirStreamsOverSeveralRefills) {
  // Streams of 5000 entries and 1300 counts are walked to 7000 and 1800, so refills past each
  // stream's end are exercised too.
  const int32_t bpw = GetParam();
  RingFixture f(5000, 1300, bpw);
  ASSERT_NE(f.ctx, nullptr);
  ZARN_conv2dPrefetchCoeffs(f.ctx);
  f.expectValues(0, ZARN_CONV_RING_ENTRIES);
  f.expectCounts(0, ZARN_CONV_COUNT_RING_ENTRIES);
  // Advance as the block compute does, four entries at a time, reloading when bit 0x400 changes.
  uint32_t pos = 0;
  while (pos < 7000) {
    const uint32_t next = pos + 4;
    // Bit 0x400 flips every 1024 entries. The half index follows that bit, e.g. 1020 to 1024
    // reloads half 1 starting at 1024.
    if ((next ^ pos) & 0x400u) {
      ZARN_conv2dReloadCoeffRing(f.ctx, (next & 0x400u) ? 1u : 0u, next);
      f.expectValues(next, ZARN_CONV_RING_HALF);
      if (HasFatalFailure()) return;
    }
    pos = next;
  }
  // Counts advance by a chunk of channels, the count ring half by half.
  uint32_t cpos = 0;
  while (cpos < 1800) {
    const uint32_t next = cpos + 6;
    // next lies up to five past a 256-count boundary, since it steps by 6, so checking HALF - 6
    // counts from it stays inside the half just reloaded.
    if ((next ^ cpos) & 0x100u) {
      ZARN_conv2dReloadCountRing(f.ctx, next);
      f.expectCounts(next, ZARN_CONV_COUNT_RING_HALF - 6);
      if (HasFatalFailure()) return;
    }
    cpos = next;
  }
}

TEST_P(ConvRings, PrefetchFromARewoundPosition) {
  const int32_t bpw = GetParam();
  RingFixture f(3000, 700, bpw);
  // From 1124 the prefetch is expected to fill the ring from 1024, the start of that position's
  // half.
  f.ctx->coeffPos = 1024 + 100;  // upper half
  f.ctx->countPos = 256 + 10;
  ZARN_conv2dPrefetchCoeffs(f.ctx);
  f.expectValues(1024, ZARN_CONV_RING_ENTRIES);
  f.expectCounts(256, ZARN_CONV_COUNT_RING_ENTRIES);
  // From 2058 the fill starts at 2048, and entries past the 3000-entry stream read as zero.
  f.ctx->coeffPos = 2048 + 10;  // lower half, near the stream's end
  f.ctx->countPos = 512;
  ZARN_conv2dPrefetchCoeffs(f.ctx);
  f.expectValues(2048, ZARN_CONV_RING_ENTRIES);
  f.expectCounts(512, ZARN_CONV_COUNT_RING_ENTRIES);
}

// Runs the ring tests with 1-byte and 2-byte weights.
INSTANTIATE_TEST_SUITE_P(BytesPerWeight, ConvRings, ::testing::Values(1, 2));

TEST(ConvRingsDense, OnlyTheCountsAreFetched) {
  RingFixture f(100, 100, 1);
  // With denseCoeffs set, neither prefetch nor reload may touch the value ring (the 0x33 pattern
  // must survive), yet counts are still fetched.
  f.ctx->denseCoeffs = 1;
  std::memset(f.ctx->valueRing, 0x33, ZARN_CONV_RING_ENTRIES);
  ZARN_conv2dPrefetchCoeffs(f.ctx);
  ZARN_conv2dReloadCoeffRing(f.ctx, 1, 1024);
  f.expectCounts(0, ZARN_CONV_COUNT_RING_ENTRIES);
  for (uint32_t i = 0; i < ZARN_CONV_RING_ENTRIES; i++) ASSERT_EQ(f.ctx->valueRing[i], 0x33);
}

TEST(ConvBlockCtxPlacement, RefusesTooSmallOrUnalignedRoom) {
  // Placement needs ZARN_conv2dCtxAndRingBytes(bpw) bytes at a 16-byte-aligned address. One byte
  // too few, or an address 8 bytes in, returns nullptr.
  alignas(16) static uint8_t room[16384];
  EXPECT_NE(ZARN_conv2dPlaceBlockCtx(room, sizeof(room), 2), nullptr);
  EXPECT_EQ(ZARN_conv2dPlaceBlockCtx(room, ZARN_conv2dCtxAndRingBytes(2) - 1, 2), nullptr);
  EXPECT_EQ(ZARN_conv2dPlaceBlockCtx(room + 8, sizeof(room) - 8, 1), nullptr);
  // ZARN_conv2dCtxAndRingBytes is usable at compile time, and this assertion keeps it under 19200.
  static_assert(ZARN_conv2dCtxAndRingBytes(2) < 19200, "context and rings fit scratch entry 0");
}

}  // namespace
