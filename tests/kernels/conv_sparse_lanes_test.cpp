// The sparse entries in 32-bit lanes: the plain and the SSE2 form of an entry's steps, and the kernels as called,
// against the entry written with the generic vector operations and a plain computation, over entry lists
// where several entries add into the same channel, inputs overlap one another or the sums, and the products
// reach their extremes so that the sums wrap 32 bits.
#include <algorithm>
#include <ostream>
#include <string>

#include "kernel_test_support.h"
#include "zema_conv_kernels.h"
#include "zema_conv_mac_lanes.h"

namespace {

using namespace zarn_test;
using zema::mac_lanes::SPARSE_ENTRY;
using zema::mac_lanes::SPARSE_GEOMETRY;

// One entry's steps as the kernel is written with the generic operations.
template <bool kSigned>
void sparseEntryEmulated(const SPARSE_ENTRY& e, const SPARSE_GEOMETRY& g) {
  using zema::VACCESS;
  using zema::VREG;
  zema::VPTR inPtr[4] = {zema::VPTR(const_cast<uint8_t*>(e.in[0])), zema::VPTR(const_cast<uint8_t*>(e.in[1])),
                         zema::VPTR(const_cast<uint8_t*>(e.in[2])), zema::VPTR(const_cast<uint8_t*>(e.in[3]))};
  zema::VPTR evenPtr(e.even), oddPtr(e.odd);
  int32_t inOff = 0, accOff = 0;
  const VACCESS inAcc[4] = {{&inPtr[0], &inOff}, {&inPtr[1], &inOff}, {&inPtr[2], &inOff}, {&inPtr[3], &inOff}};
  const VACCESS evenAcc{&evenPtr, &accOff}, oddAcc{&oddPtr, &accOff};
  VREG coef[4], sumEven, sumOdd, pxEven[4], pxOdd[4];
  zema::VECTOR_EXPR px[4] = {
      {&pxEven[0], &pxOdd[0]}, {&pxEven[1], &pxOdd[1]}, {&pxEven[2], &pxOdd[2]}, {&pxEven[3], &pxOdd[3]}};
  for (int k = 0; k < 4; ++k) coef[k] = zema::vbroadcast(e.coef[k]);
  for (uint32_t y = 0; y < g.rows; ++y) {
    inOff = int32_t(y * g.inLinePitch);
    accOff = int32_t(y * g.accLine * 4u);
    for (uint32_t s = 0; s < g.steps; ++s) {
      zema::load_s32(evenAcc, sumEven);
      zema::load_s32(oddAcc, sumOdd);
      for (int k = 0; k < 4; ++k) zema::load_pixels<kSigned>(inAcc[k], px[k]);
      for (int k = 0; k < 4; ++k) {
        zema::vadd_assign(sumEven, zema::vmul(pxEven[k], coef[k]));
        zema::vadd_assign(sumOdd, zema::vmul(pxOdd[k], coef[k]));
      }
      zema::store_s32(evenAcc, sumEven);
      zema::store_s32(oddAcc, sumOdd);
      inOff += 16;
      accOff += 32;
    }
  }
}

enum class SparseFill { Random, LargestProducts };

struct SparseLanesCase {
  const char* name;
  bool isSigned;
  uint16_t rows;
  uint16_t width;
  uint16_t inLinePitch;
  uint16_t accLine;  // words
  uint16_t channels;
  uint16_t count;        // entries, given to channels in turn
  bool inputInSums;      // the input bytes lie in the sums' area
  SparseFill fill;
  bool wantFused = false;  // whether some run of consecutive entries of one channel holds its sums
};

std::ostream& operator<<(std::ostream& os, const SparseLanesCase& c) {
  return os << c.name << " (" << (c.isSigned ? "_s8" : "_u8") << ", rows " << c.rows << ", width " << c.width
            << ", in pitch " << c.inLinePitch << ", acc line " << c.accLine << ", channels " << c.channels
            << ", entries " << c.count << ")";
}

struct SparseSetup {
  GuardedArea area{4};  // the sums of every channel (and the input when laid out so)
  std::vector<uint8_t> input;
  std::vector<SPARSE_ENTRY> entries;
  size_t channelBytes = 0;
  size_t inAt = 0;
};

SparseSetup makeSparse(const SparseLanesCase& c) {
  SparseSetup t;
  const size_t steps = c.width / 16u;
  const size_t halfBytes = 4 * size_t(c.accLine) * c.rows;  // one half of a channel
  t.channelBytes = 2 * halfBytes + 8;
  const size_t inBytes = size_t(c.inLinePitch) * c.rows + 16 * steps + 64;
  t.inAt = c.inputInSums ? 4 * size_t(c.accLine) + 3 : 0;
  size_t areaBytes = std::max<size_t>(4, size_t(c.channels) * t.channelBytes);
  if (c.inputInSums) areaBytes = std::max(areaBytes, t.inAt + inBytes);
  t.area = GuardedArea(areaBytes);
  t.input.assign(inBytes, 0);
  std::mt19937 rng(c.rows * 11u + c.width * 5u + c.count * 3u + (c.inputInSums ? 1u : 0u));
  for (size_t w = 0; w + 4 <= areaBytes; w += 4) t.area.setWord(w, int32_t(rng()));
  if (c.fill == SparseFill::LargestProducts)
    std::fill(t.input.begin(), t.input.end(), c.isSigned ? 0x80 : 0xFF);
  else
    fillRandom(t.input, rng);
  if (c.inputInSums) std::copy(t.input.begin(), t.input.end(), t.area.data() + t.inAt);
  for (size_t n = 0; n < c.count; ++n) {
    SPARSE_ENTRY e;
    const size_t ch = c.channels ? n % c.channels : 0;
    for (int k = 0; k < 4; ++k) {
      const size_t off = size_t(rng()) % 48;  // taps that may share bytes
      e.in[k] = (c.inputInSums ? t.area.data() + t.inAt : t.input.data()) + off;
      e.coef[k] = c.fill == SparseFill::LargestProducts ? int16_t(-32768) : int16_t(rng());
    }
    e.even = t.area.data() + ch * t.channelBytes;
    e.odd = e.even + halfBytes;
    t.entries.push_back(e);
  }
  return t;
}

// Rebases a setup's entries from one area onto a copy of it.
std::vector<SPARSE_ENTRY> entriesOn(const SparseSetup& t, GuardedArea& a, const std::vector<uint8_t>& input,
                                    bool inputInSums) {
  std::vector<SPARSE_ENTRY> out = t.entries;
  for (SPARSE_ENTRY& e : out) {
    for (int k = 0; k < 4; ++k) {
      if (inputInSums)
        e.in[k] = a.data() + (e.in[k] - t.area.data());
      else
        e.in[k] = input.data() + (e.in[k] - t.input.data());
    }
    e.even = a.data() + (e.even - t.area.data());
    e.odd = a.data() + (e.odd - t.area.data());
  }
  return out;
}

// The plain computation: entry after entry, step after step, from the area as it stands.
void plainSparse(const SparseLanesCase& c, const std::vector<SPARSE_ENTRY>& entries) {
  const size_t steps = c.width / 16u;
  for (const SPARSE_ENTRY& e : entries)
    for (size_t y = 0; y < c.rows; ++y)
      for (size_t s = 0; s < steps; ++s) {
        const size_t accOff = 4 * y * c.accLine + 32 * s;
        const size_t inOff = y * c.inLinePitch + 16 * s;
        int64_t sums[16];
        int32_t w;
        for (size_t i = 0; i < 8; ++i) {
          std::memcpy(&w, e.even + accOff + 4 * i, 4);
          sums[2 * i] = w;
          std::memcpy(&w, e.odd + accOff + 4 * i, 4);
          sums[2 * i + 1] = w;
        }
        for (size_t q = 0; q < 16; ++q)
          for (int k = 0; k < 4; ++k) sums[q] += int64_t(pixel(e.in[k][inOff + q], c.isSigned)) * e.coef[k];
        for (size_t i = 0; i < 8; ++i) {
          w = wrap32(sums[2 * i]);
          std::memcpy(e.even + accOff + 4 * i, &w, 4);
        }
        for (size_t i = 0; i < 8; ++i) {
          w = wrap32(sums[2 * i + 1]);
          std::memcpy(e.odd + accOff + 4 * i, &w, 4);
        }
      }
}

// The kernel as a layer calls it, on lists of the entries' addresses and coefficients.
void runSparseKernel(const SparseLanesCase& c, const std::vector<SPARSE_ENTRY>& entries) {
  std::vector<uint8_t*> inList[4];
  std::vector<int8_t*> inListS[4];
  std::vector<int16_t> coefList[4];
  std::vector<int32_t*> evenList, oddList;
  for (const SPARSE_ENTRY& e : entries) {
    for (int k = 0; k < 4; ++k) {
      inList[k].push_back(const_cast<uint8_t*>(e.in[k]));
      inListS[k].push_back(reinterpret_cast<int8_t*>(const_cast<uint8_t*>(e.in[k])));
      coefList[k].push_back(e.coef[k]);
    }
    evenList.push_back(reinterpret_cast<int32_t*>(e.even));
    oddList.push_back(reinterpret_cast<int32_t*>(e.odd));
  }
  for (int k = 0; k < 4; ++k) {
    inList[k].push_back(nullptr);  // lists never empty
    inListS[k].push_back(nullptr);
    coefList[k].push_back(0);
  }
  evenList.push_back(nullptr);
  oddList.push_back(nullptr);
  const uint16_t count = uint16_t(entries.size());
  zema::VPTR_ARRAY<int32_t> ev(evenList.data()), od(oddList.data());
  if (c.isSigned) {
    zema::VPTR_ARRAY<int8_t> a0(inListS[0].data()), a1(inListS[1].data()), a2(inListS[2].data()),
        a3(inListS[3].data());
    zema_conv_sparse_mac_s8(a0, a1, a2, a3, ev, od, coefList[0].data(), coefList[1].data(), coefList[2].data(),
                            coefList[3].data(), c.rows, c.width, c.inLinePitch, c.accLine, 0, count);
  } else {
    zema::VPTR_ARRAY<uint8_t> a0(inList[0].data()), a1(inList[1].data()), a2(inList[2].data()),
        a3(inList[3].data());
    zema_conv_sparse_mac_u8(a0, a1, a2, a3, ev, od, coefList[0].data(), coefList[1].data(), coefList[2].data(),
                            coefList[3].data(), c.rows, c.width, c.inLinePitch, c.accLine, 0, count);
  }
}

class SparseLanesTest : public ::testing::TestWithParam<SparseLanesCase> {};

TEST_P(SparseLanesTest, EveryFormEqualsTheEmulatedEntriesAndThePlainSums) {
  const SparseLanesCase& c = GetParam();
  const SparseSetup t = makeSparse(c);
  const SPARSE_GEOMETRY g{c.rows, uint32_t(c.width / 16u), c.inLinePitch, c.accLine};
  auto where = [&](ptrdiff_t b) {
    const size_t ch = size_t(b) / t.channelBytes;
    return "channel " + std::to_string(ch) + " byte " + std::to_string(size_t(b) % t.channelBytes);
  };

  GuardedArea want = t.area;
  std::vector<uint8_t> wantIn = t.input;
  plainSparse(c, entriesOn(t, want, wantIn, c.inputInSums));

  GuardedArea emulated = t.area;
  std::vector<uint8_t> emuIn = t.input;
  for (const SPARSE_ENTRY& e : entriesOn(t, emulated, emuIn, c.inputInSums))
    c.isSigned ? sparseEntryEmulated<true>(e, g) : sparseEntryEmulated<false>(e, g);
  EXPECT_TRUE(sameWords(emulated, want, where)) << "emulated entries against the plain sums: " << c;

  struct Form {
    const char* name;
    void (*u8)(const SPARSE_ENTRY&, const SPARSE_GEOMETRY&);
    void (*s8)(const SPARSE_ENTRY&, const SPARSE_GEOMETRY&);
  };
  std::vector<Form> forms = {{"plain lanes", zema::mac_lanes::sparse_entry_plain<false>,
                              zema::mac_lanes::sparse_entry_plain<true>}};
#if defined(__SSE2__)
  forms.push_back({"sse2 lanes", zema::mac_lanes::sparse_entry_sse2<false>, zema::mac_lanes::sparse_entry_sse2<true>});
#endif
  for (const Form& f : forms) {
    GuardedArea got = t.area;
    std::vector<uint8_t> in = t.input;
    for (const SPARSE_ENTRY& e : entriesOn(t, got, in, c.inputInSums)) (c.isSigned ? f.s8 : f.u8)(e, g);
    EXPECT_TRUE(sameWords(got, emulated, where)) << f.name << ": " << c;
  }

  // The run forms: consecutive entries of one channel (at most kSparseRunMax) with held sums where the run is
  // fusable, else entry by entry with the same form.
  struct RunForm {
    const char* name;
    void (*u8)(const SPARSE_ENTRY*, uint32_t, const SPARSE_GEOMETRY&);
    void (*s8)(const SPARSE_ENTRY*, uint32_t, const SPARSE_GEOMETRY&);
  };
  std::vector<RunForm> runForms = {
      {"plain runs", zema::mac_lanes::sparse_run_plain<false>, zema::mac_lanes::sparse_run_plain<true>}};
#if defined(__SSE2__)
  runForms.push_back({"sse2 runs", zema::mac_lanes::sparse_run_sse2<false>, zema::mac_lanes::sparse_run_sse2<true>});
#endif
  for (const RunForm& f : runForms) {
    GuardedArea got = t.area;
    std::vector<uint8_t> in = t.input;
    const std::vector<SPARSE_ENTRY> list = entriesOn(t, got, in, c.inputInSums);
    const uint8_t* noCoefs[1] = {nullptr};
    size_t fused = 0;
    for (size_t n = 0; n < list.size();) {
      size_t len = 1;
      while (n + len < list.size() && len < zema::mac_lanes::kSparseRunMax && list[n + len].even == list[n].even &&
             list[n + len].odd == list[n].odd)
        ++len;
      if (zema::mac_lanes::sparse_run_fusable(&list[n], uint32_t(len), g, noCoefs, 0, 0)) {
        (c.isSigned ? f.s8 : f.u8)(&list[n], uint32_t(len), g);
        ++fused;
      } else {
        for (size_t m = n; m < n + len; ++m)
          c.isSigned ? zema::mac_lanes::sparse_entry_plain<true>(list[m], g)
                     : zema::mac_lanes::sparse_entry_plain<false>(list[m], g);
      }
      n += len;
    }
    EXPECT_TRUE(sameWords(got, emulated, where)) << f.name << ": " << c;
    EXPECT_EQ(fused > 0, c.wantFused) << f.name << ": " << c;
  }

  // The kernels as a layer calls them, with lists of addresses and coefficients.
  GuardedArea got = t.area;
  std::vector<uint8_t> in = t.input;
  runSparseKernel(c, entriesOn(t, got, in, c.inputInSums));
  EXPECT_TRUE(sameWords(got, emulated, where)) << "kernel: " << c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SparseLanesTest,
    ::testing::Values(
        SparseLanesCase{"one entry", false, 1, 16, 64, 8, 1, 1, false, SparseFill::Random},
        SparseLanesCase{"entries share channels", false, 3, 32, 80, 16, 2, 7, false, SparseFill::Random},
        SparseLanesCase{"signed entries", true, 4, 48, 96, 24, 3, 9, false, SparseFill::Random},
        SparseLanesCase{"width 15 has no step", false, 2, 15, 64, 8, 2, 3, false, SparseFill::Random},
        SparseLanesCase{"width 17 one step", true, 2, 17, 64, 9, 2, 3, false, SparseFill::Random},
        SparseLanesCase{"count 0", false, 2, 32, 64, 16, 2, 0, false, SparseFill::Random},
        SparseLanesCase{"rows 0", true, 0, 32, 64, 16, 2, 3, false, SparseFill::Random},
        SparseLanesCase{"largest products u8", false, 2, 32, 64, 16, 1, 17, false, SparseFill::LargestProducts, true},
        SparseLanesCase{"largest products s8", true, 2, 32, 64, 16, 1, 17, false, SparseFill::LargestProducts, true},
        SparseLanesCase{"input inside the sums", false, 3, 32, 64, 16, 2, 6, true, SparseFill::Random},
        // One channel: the entries form runs.
        SparseLanesCase{"one channel runs", false, 3, 32, 80, 16, 1, 7, false, SparseFill::Random, true},
        SparseLanesCase{"one channel signed runs", true, 2, 48, 96, 24, 1, 5, false, SparseFill::Random, true},
        SparseLanesCase{"runs longer than the longest", false, 2, 32, 64, 16, 1, 40, false, SparseFill::Random,
                        true},
        SparseLanesCase{"runs wrap the sums", true, 2, 32, 64, 16, 1, 33, false, SparseFill::LargestProducts, true},
        SparseLanesCase{"run lines overlap", false, 3, 48, 64, 16, 1, 6, false, SparseFill::Random, false},
        SparseLanesCase{"run input inside the sums", false, 3, 32, 64, 16, 1, 6, true, SparseFill::Random, false},
        SparseLanesCase{"run of one line", true, 1, 64, 64, 32, 1, 6, false, SparseFill::Random, true}),
    CaseName());

// A run is held only when its coefficient lists lie outside its sums (they are read before its steps), and
// never for a single entry or entries of different channels.
TEST(SparseRunFusable, CoefficientsInsideTheSumsOrMixedChannelsKeepEntryByEntry) {
  GuardedArea area(4096);
  std::vector<uint8_t> input(512, 1);
  const SPARSE_GEOMETRY g{2, 2, 64, 16};  // lines of 64 bytes, each half 128 bytes
  SPARSE_ENTRY e[3];
  for (SPARSE_ENTRY& x : e) {
    for (int k = 0; k < 4; ++k) {
      x.in[k] = input.data() + 8 * k;
      x.coef[k] = 1;
    }
    x.even = area.data();
    x.odd = area.data() + 256;
  }
  const uint8_t* apart[4] = {area.data() + 1024, area.data() + 1100, area.data() + 1200, area.data() + 1300};
  const uint8_t* inEven[4] = {area.data() + 1024, area.data() + 100, area.data() + 1200, area.data() + 1300};
  const uint8_t* inOdd[4] = {area.data() + 1024, area.data() + 1100, area.data() + 1200, area.data() + 380};
  EXPECT_TRUE(zema::mac_lanes::sparse_run_fusable(e, 3, g, apart, 6, 4));
  EXPECT_FALSE(zema::mac_lanes::sparse_run_fusable(e, 3, g, inEven, 6, 4));
  EXPECT_FALSE(zema::mac_lanes::sparse_run_fusable(e, 3, g, inOdd, 6, 4));
  EXPECT_TRUE(zema::mac_lanes::sparse_run_fusable(e, 3, g, inOdd, 4, 3));  // the fourth list not counted
  EXPECT_FALSE(zema::mac_lanes::sparse_run_fusable(e, 1, g, apart, 2, 4));
  e[2].odd = area.data() + 512;
  EXPECT_FALSE(zema::mac_lanes::sparse_run_fusable(e, 3, g, apart, 6, 4));
  EXPECT_TRUE(zema::mac_lanes::sparse_run_fusable(e, 2, g, apart, 4, 4));
}

// Groups of runs: the entries of several output channels that read the same or nearly the same inputs, as a
// layer's lists give them (the kept taps of each channel in turn, four to an entry, the last entry's spare
// slots on the first input with coefficient 0). Each group form on the first group, and the kernel on the
// whole list, against the emulated entries and the plain computation.
enum class GroupLayout {
  Shared,         // every channel keeps every tap
  DroppedTaps,    // every third channel drops a tap, so its later entries name other pairs
  Scattered,      // every channel its own taps: few channels' pairs fit a group
  AccsOverlap,    // the channels' sums overlap one another
  InputInSums,    // the input lies in the last channel's sums
  ZeroChannels,   // every other channel's coefficients are all 0
  ZeroHalves,     // in every other channel the first coefficient of each pair is 0, in the others the second
  SplitDropped,   // a 3 x 3 window over a stride-2 input split into even and odd columns (the middle column in the
                  // odd half), every third channel dropping its third tap
  RepeatedTap,    // every channel reads its first tap again as its fifth: no table over the group's taps, so
                  // the SSE2 form's blocks go over the group's pairs
};

struct SparseGroupCase {
  const char* name;
  bool isSigned;
  uint16_t rows;
  uint16_t width;
  uint16_t taps;      // kept taps of a channel
  uint16_t channels;
  GroupLayout layout;
  SparseFill fill;
  bool wantGroup;     // whether the first runs form a group that may share its pairs
};

std::ostream& operator<<(std::ostream& os, const SparseGroupCase& c) {
  return os << c.name << " (" << (c.isSigned ? "_s8" : "_u8") << ", rows " << c.rows << ", width " << c.width
            << ", taps " << c.taps << ", channels " << c.channels << ", layout " << int(c.layout) << ")";
}

class SparseGroupTest : public ::testing::TestWithParam<SparseGroupCase> {};

TEST_P(SparseGroupTest, EveryGroupFormAndTheKernelEqualTheEmulatedEntries) {
  const SparseGroupCase& gc = GetParam();
  const uint16_t inLinePitch = uint16_t(gc.width + 48);
  const uint16_t accLine = uint16_t(gc.width / 2 + 8);  // words
  SparseLanesCase c{gc.name, gc.isSigned, gc.rows, gc.width, inLinePitch, accLine, gc.channels, 0, false, gc.fill};
  const SPARSE_GEOMETRY g{c.rows, uint32_t(c.width / 16u), c.inLinePitch, c.accLine};

  SparseSetup t;
  const size_t halfBytes = 4 * size_t(accLine) * gc.rows;
  t.channelBytes = gc.layout == GroupLayout::AccsOverlap ? halfBytes + 64 : 2 * halfBytes + 8;
  std::vector<size_t> shared(gc.taps);
  for (size_t k = 0; k < gc.taps; ++k) shared[k] = ((k / 3) % 3) * inLinePitch + k % 3 + 16 * (k / 9);
  if (gc.layout == GroupLayout::SplitDropped) {
    // Columns 0 and 2 of the window are even columns 0 and 1, column 1 is odd column 0, half a line on.
    for (size_t k = 0; k < gc.taps; ++k)
      shared[k] = ((k / 3) % 3) * inLinePitch + (k % 3 == 1 ? inLinePitch / 2 : k % 3 / 2) + 16 * (k / 9);
  }
  const size_t tapSpan = std::max<size_t>(2 * size_t(inLinePitch) + 2 + 16 * (gc.taps / 9), 48);
  const size_t inBytes = tapSpan + size_t(inLinePitch) * gc.rows + 16 * g.steps;
  const size_t sumsBytes = size_t(gc.channels) * t.channelBytes + halfBytes;
  t.inAt = gc.layout == GroupLayout::InputInSums ? (gc.channels - 1) * t.channelBytes + 16 : 0;
  t.area = GuardedArea(std::max(sumsBytes, t.inAt + inBytes));
  t.input.assign(inBytes, 0);
  std::mt19937 rng(gc.rows * 7u + gc.taps * 5u + gc.channels * 3u + unsigned(gc.layout));
  for (size_t w = 0; w + 4 <= t.area.size(); w += 4) t.area.setWord(w, int32_t(rng()));
  if (gc.fill == SparseFill::LargestProducts)
    std::fill(t.input.begin(), t.input.end(), gc.isSigned ? 0x80 : 0xFF);
  else
    fillRandom(t.input, rng);
  const bool inSums = gc.layout == GroupLayout::InputInSums;
  if (inSums) std::copy(t.input.begin(), t.input.end(), t.area.data() + t.inAt);
  uint8_t* inBase = inSums ? t.area.data() + t.inAt : t.input.data();

  for (size_t ch = 0; ch < gc.channels; ++ch) {
    std::vector<size_t> taps = shared;
    if (gc.layout == GroupLayout::DroppedTaps && ch % 3 == 2) taps.erase(taps.begin() + 1);
    if (gc.layout == GroupLayout::SplitDropped && ch % 3 == 1) taps.erase(taps.begin() + 2);
    if (gc.layout == GroupLayout::RepeatedTap) taps[4] = taps[0];
    if (gc.layout == GroupLayout::Scattered)
      for (size_t& k : taps) k = size_t(rng()) % tapSpan;
    for (size_t first = 0; first < taps.size(); first += 4) {
      SPARSE_ENTRY e;
      for (size_t k = 0; k < 4; ++k) {
        const bool kept = first + k < taps.size();
        e.in[k] = inBase + (kept ? taps[first + k] : 0);
        int16_t coef = gc.fill == SparseFill::LargestProducts ? int16_t(-32768) : int16_t(rng());
        if (!kept || (gc.layout == GroupLayout::ZeroChannels && ch % 2 == 1)) coef = 0;
        if (gc.layout == GroupLayout::ZeroHalves && k % 2 == ch % 2) coef = 0;
        e.coef[k] = coef;
      }
      e.even = t.area.data() + ch * t.channelBytes;
      e.odd = e.even + halfBytes;
      t.entries.push_back(e);
    }
  }
  auto where = [&](ptrdiff_t b) {
    return "channel " + std::to_string(size_t(b) / t.channelBytes) + " byte " +
           std::to_string(size_t(b) % t.channelBytes);
  };

  GuardedArea want = t.area;
  std::vector<uint8_t> wantIn = t.input;
  plainSparse(c, entriesOn(t, want, wantIn, inSums));
  GuardedArea emulated = t.area;
  std::vector<uint8_t> emuIn = t.input;
  for (const SPARSE_ENTRY& e : entriesOn(t, emulated, emuIn, inSums))
    gc.isSigned ? sparseEntryEmulated<true>(e, g) : sparseEntryEmulated<false>(e, g);
  ASSERT_TRUE(sameWords(emulated, want, where)) << "emulated entries against the plain sums: " << gc;

  // The first group as the kernel gathers it: whole runs of consecutive channels while their pairs fit.
  auto firstGroup = [&](const std::vector<SPARSE_ENTRY>& list, zema::mac_lanes::SPARSE_GROUP& grp,
                        zema::mac_lanes::SPARSE_PAIRS& pairs) {
    grp.entries = list.data();
    grp.runs = 0;
    grp.runStart[0] = 0;
    pairs.count = 0;
    size_t n = 0;
    while (n < list.size() && grp.runs < zema::mac_lanes::kSparseGroupRuns) {
      size_t len = 1;
      while (n + len < list.size() && len < zema::mac_lanes::kSparseRunMax && list[n + len].even == list[n].even)
        ++len;
      if (!pairs.add_run(&list[n], uint32_t(len))) break;
      grp.runStart[++grp.runs] = uint32_t(n + len);
      n += len;
    }
  };
  {
    GuardedArea a = t.area;
    std::vector<uint8_t> in = t.input;
    const std::vector<SPARSE_ENTRY> list = entriesOn(t, a, in, inSums);
    zema::mac_lanes::SPARSE_GROUP grp;
    zema::mac_lanes::SPARSE_PAIRS pairs;
    firstGroup(list, grp, pairs);
    const uint8_t* noCoefs[1] = {nullptr};
    EXPECT_EQ(zema::mac_lanes::sparse_group_fusable(grp, g, noCoefs, 0, 0), gc.wantGroup) << gc;
  }
  if (gc.wantGroup) {
    using GroupFn = void (*)(const zema::mac_lanes::SPARSE_GROUP&, const zema::mac_lanes::SPARSE_PAIRS&,
                             const SPARSE_GEOMETRY&);
    struct GroupForm {
      const char* name;
      GroupFn u8;
      GroupFn s8;
    };
    std::vector<GroupForm> forms = {
        {"plain group",
         [](const zema::mac_lanes::SPARSE_GROUP& grp, const zema::mac_lanes::SPARSE_PAIRS&, const SPARSE_GEOMETRY& geo) {
           zema::mac_lanes::sparse_group_plain<false>(grp, geo);
         },
         [](const zema::mac_lanes::SPARSE_GROUP& grp, const zema::mac_lanes::SPARSE_PAIRS&, const SPARSE_GEOMETRY& geo) {
           zema::mac_lanes::sparse_group_plain<true>(grp, geo);
         }}};
#if defined(__SSE2__)
    forms.push_back({"sse2 group", zema::mac_lanes::sparse_group_sse2<false>, zema::mac_lanes::sparse_group_sse2<true>});
#endif
#if ZEMA_HAVE_AVX2_FORMS
    if (zema::avx2_available())
      forms.push_back({"avx2 group", zema::mac_lanes::sparse_group_avx2<false>, zema::mac_lanes::sparse_group_avx2<true>});
#endif
    for (const GroupForm& f : forms) {
      GuardedArea got = t.area;
      std::vector<uint8_t> in = t.input;
      const std::vector<SPARSE_ENTRY> list = entriesOn(t, got, in, inSums);
      zema::mac_lanes::SPARSE_GROUP grp;
      zema::mac_lanes::SPARSE_PAIRS pairs;
      firstGroup(list, grp, pairs);
      (gc.isSigned ? f.s8 : f.u8)(grp, pairs, g);
      // The rest entry by entry.
      for (size_t n = grp.runStart[grp.runs]; n < list.size(); ++n)
        gc.isSigned ? zema::mac_lanes::sparse_entry_plain<true>(list[n], g)
                    : zema::mac_lanes::sparse_entry_plain<false>(list[n], g);
      EXPECT_TRUE(sameWords(got, emulated, where)) << f.name << ": " << gc;
    }
  }

  // The kernel as this processor runs it, and with the 256-bit forms off where it has them.
  for (const bool avx2 : {true, false}) {
    if (!avx2 && !zema::avx2_available()) continue;
    GuardedArea got = t.area;
    std::vector<uint8_t> in = t.input;
    zema::set_avx2_allowed(avx2);
    runSparseKernel(c, entriesOn(t, got, in, inSums));
    zema::set_avx2_allowed(true);
    EXPECT_TRUE(sameWords(got, emulated, where)) << (avx2 ? "kernel: " : "kernel, 256-bit forms off: ") << gc;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SparseGroupTest,
    ::testing::Values(
        SparseGroupCase{"nine taps eight channels", false, 3, 32, 9, 8, GroupLayout::Shared, SparseFill::Random, true},
        SparseGroupCase{"nine taps signed", true, 2, 48, 9, 5, GroupLayout::Shared, SparseFill::Random, true},
        SparseGroupCase{"wrap the sums", true, 2, 32, 27, 4, GroupLayout::Shared, SparseFill::LargestProducts, true},
        SparseGroupCase{"wrap the sums u8", false, 2, 16, 16, 3, GroupLayout::Shared, SparseFill::LargestProducts,
                        true},
        SparseGroupCase{"dropped taps", false, 3, 32, 9, 9, GroupLayout::DroppedTaps, SparseFill::Random, true},
        SparseGroupCase{"more than a group of channels", true, 1, 32, 4, 70, GroupLayout::Shared, SparseFill::Random,
                        true},
        SparseGroupCase{"runs longer than the longest", false, 2, 16, 72, 3, GroupLayout::Shared, SparseFill::Random,
                        false},
        SparseGroupCase{"more pairs than a group holds", false, 2, 32, 20, 5, GroupLayout::Scattered,
                        SparseFill::Random, true},
        SparseGroupCase{"one run's pairs fill a group", true, 2, 32, 64, 3, GroupLayout::Scattered,
                        SparseFill::Random, false},
        SparseGroupCase{"sums overlap", false, 2, 32, 9, 4, GroupLayout::AccsOverlap, SparseFill::Random, false},
        SparseGroupCase{"input in the sums", true, 2, 32, 9, 4, GroupLayout::InputInSums, SparseFill::Random, false},
        SparseGroupCase{"channels of zeros", true, 2, 32, 9, 6, GroupLayout::ZeroChannels, SparseFill::Random, true},
        SparseGroupCase{"pairs with one zero", false, 2, 32, 10, 4, GroupLayout::ZeroHalves, SparseFill::Random, true},
        SparseGroupCase{"one channel", false, 2, 32, 9, 1, GroupLayout::Shared, SparseFill::Random, false},
        // The SSE2 form's blocks of four channels by eight pixels over the group's pairs: 4, 7 (a block and
        // three channels alone), 12 channels, and 16 whose dropped taps leave the table too sparse.
        SparseGroupCase{"a block of four", true, 1, 16, 9, 4, GroupLayout::Shared, SparseFill::LargestProducts, true},
        SparseGroupCase{"a block and three", false, 2, 48, 9, 7, GroupLayout::Shared, SparseFill::Random, true},
        SparseGroupCase{"three blocks wrap", false, 1, 32, 12, 12, GroupLayout::Shared, SparseFill::LargestProducts,
                        true},
        SparseGroupCase{"sixteen channels dropped taps", true, 2, 16, 8, 16, GroupLayout::DroppedTaps, SparseFill::Random,
                        true},
        // Channels whose dropped taps pair the rest otherwise, so the group forms' tables go over the group's
        // taps: a stride-2 3 x 3 window over three steps (odd) with 8 channels, 5 (a block and one channel
        // alone), 11 (two blocks and three alone), signed, and sums that wrap.
        SparseGroupCase{"split input eight channels", false, 3, 48, 9, 8, GroupLayout::SplitDropped,
                        SparseFill::Random, true},
        SparseGroupCase{"split input a block and one", true, 1, 48, 9, 5, GroupLayout::SplitDropped,
                        SparseFill::Random, true},
        SparseGroupCase{"split input two blocks and three", false, 2, 16, 9, 11, GroupLayout::SplitDropped,
                        SparseFill::Random, true},
        SparseGroupCase{"split input wrap the sums", true, 2, 32, 9, 8, GroupLayout::SplitDropped,
                        SparseFill::LargestProducts, true},
        SparseGroupCase{"a tap read twice, a block and two", false, 2, 32, 9, 6, GroupLayout::RepeatedTap,
                        SparseFill::Random, true},
        SparseGroupCase{"a tap read twice, two blocks wrap", true, 1, 48, 9, 8, GroupLayout::RepeatedTap,
                        SparseFill::LargestProducts, true}),
    CaseName());

#if defined(__SSE2__)
// When the group forms' tables may go over a group's taps: each channel's kept taps (addresses in an 80-byte input,
// coefficient 1 unless listed 0), four to an entry, the spare slots on byte 0 with coefficient 0.
struct TapTableCase {
  const char* name;
  std::vector<std::vector<int>> channels;  // per channel its taps; a negative tap is byte -t with coefficient 0
  bool want;
};

std::ostream& operator<<(std::ostream& os, const TapTableCase& c) { return os << c.name; }

class SparseTapTableTest : public ::testing::TestWithParam<TapTableCase> {};

TEST_P(SparseTapTableTest, BuildsWhereEveryRunReadsEachTapOnceAndTheTableIsMostlyFull) {
  const TapTableCase& tc = GetParam();
  uint8_t input[80] = {};
  uint8_t sums[64] = {};
  std::vector<SPARSE_ENTRY> list;
  zema::mac_lanes::SPARSE_GROUP grp;
  grp.runs = 0;
  grp.runStart[0] = 0;
  for (const std::vector<int>& taps : tc.channels) {
    for (size_t first = 0; first < taps.size(); first += 4) {
      SPARSE_ENTRY e;
      for (size_t k = 0; k < 4; ++k) {
        const int t = first + k < taps.size() ? taps[first + k] : 0;
        e.in[k] = input + (t < 0 ? -t : t);
        e.coef[k] = int16_t(first + k < taps.size() && t > 0 ? 1 : 0);
      }
      e.even = sums + grp.runs;
      e.odd = sums + 32 + grp.runs;
      list.push_back(e);
    }
    grp.runStart[++grp.runs] = uint32_t(list.size());
  }
  grp.entries = list.data();
  zema::mac_lanes::SPARSE_TAP_TABLE table;
  EXPECT_EQ(table.build(grp), tc.want) << tc;
}

std::vector<int> tapsFrom(int first, int count) {
  std::vector<int> taps(size_t(count), 0);
  for (int k = 0; k < count; ++k) taps[size_t(k)] = first + k;
  return taps;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SparseTapTableTest,
    ::testing::Values(
        TapTableCase{"four channels, one without tap 3",
                     {tapsFrom(1, 9), {1, 2, 4, 5, 6, 7, 8, 9}, tapsFrom(1, 9), tapsFrom(1, 9)}, true},
        TapTableCase{"an odd last tap alone", {tapsFrom(1, 5), tapsFrom(1, 5), tapsFrom(1, 5), tapsFrom(1, 5)}, true},
        TapTableCase{"a tap with coefficient 0 is left out",
                     {{1, 2, -3, 4}, {1, 2, -3, 4}, {1, 2, 4}, {1, 2, 4}}, true},
        TapTableCase{"three channels make no block", {tapsFrom(1, 9), tapsFrom(1, 9), tapsFrom(1, 9)}, false},
        TapTableCase{"a channel reads one input twice",
                     {tapsFrom(1, 8), {1, 2, 3, 4, 1, 6, 7, 8}, tapsFrom(1, 8), tapsFrom(1, 8)}, false},
        TapTableCase{"every channel its own taps", {tapsFrom(1, 8), tapsFrom(9, 8), tapsFrom(17, 8), tapsFrom(25, 8)},
                     false},
        TapTableCase{"more taps than the pairs hold",
                     {tapsFrom(1, 64), tapsFrom(1, 64), tapsFrom(1, 64), tapsFrom(1, 64), {65}}, false}),
    CaseName());
#endif  // __SSE2__

// Coefficient lists that lie in the sums of an earlier channel: each entry reads its coefficients when its steps
// start, so the second channel's entries must use the values the first channel's steps left there, even though
// the second channel's run is held on its own.
TEST(SparseCoefficients, ReadWhenTheirEntryRunsAfterEarlierEntriesWroteThem) {
  for (const bool isSigned : {false, true}) {
    const SPARSE_GEOMETRY g{1, 2, 64, 16};  // one line of two steps; each half 64 bytes
    GuardedArea start(512);
    std::mt19937 rng(isSigned ? 7u : 3u);
    for (size_t w = 0; w < 512; w += 4) start.setWord(w, int32_t(rng() % 2001) - 1000);
    std::vector<uint8_t> input(128);
    fillRandom(input, rng);
    // Channel 0's halves at 0 and 64, channel 1's at 256 and 320; list k's four coefficients at 8 k in channel
    // 0's even half. Entries 0 and 1 belong to channel 0, entries 2 and 3 to channel 1.
    auto entriesIn = [&](GuardedArea& a) {
      std::vector<SPARSE_ENTRY> list(4);
      for (size_t n = 0; n < 4; ++n) {
        for (int k = 0; k < 4; ++k) list[n].in[k] = input.data() + 3 * n + 11 * size_t(k);
        list[n].even = a.data() + (n < 2 ? 0 : 256);
        list[n].odd = list[n].even + 64;
      }
      return list;
    };
    auto coefOf = [](const GuardedArea& a, int k, size_t n) { return a.half(8 * size_t(k) + 2 * n); };

    // Entry by entry, each reading its coefficients just before its steps.
    GuardedArea emulated = start;
    std::vector<SPARSE_ENTRY> list = entriesIn(emulated);
    for (size_t n = 0; n < list.size(); ++n) {
      for (int k = 0; k < 4; ++k) list[n].coef[k] = coefOf(emulated, k, n);
      isSigned ? sparseEntryEmulated<true>(list[n], g) : sparseEntryEmulated<false>(list[n], g);
    }

    GuardedArea got = start;
    list = entriesIn(got);
    std::vector<uint8_t*> inList[4];
    std::vector<int32_t*> evenList, oddList;
    for (const SPARSE_ENTRY& e : list) {
      for (int k = 0; k < 4; ++k) inList[k].push_back(const_cast<uint8_t*>(e.in[k]));
      evenList.push_back(reinterpret_cast<int32_t*>(e.even));
      oddList.push_back(reinterpret_cast<int32_t*>(e.odd));
    }
    const int16_t* coefs[4];
    for (int k = 0; k < 4; ++k) coefs[k] = reinterpret_cast<const int16_t*>(got.data() + 8 * k);
    zema::VPTR_ARRAY<int32_t> ev(evenList.data()), od(oddList.data());
    if (isSigned) {
      std::vector<int8_t*> s[4];
      for (int k = 0; k < 4; ++k)
        for (uint8_t* p : inList[k]) s[k].push_back(reinterpret_cast<int8_t*>(p));
      zema::VPTR_ARRAY<int8_t> a0(s[0].data()), a1(s[1].data()), a2(s[2].data()), a3(s[3].data());
      zema_conv_sparse_mac_s8(a0, a1, a2, a3, ev, od, coefs[0], coefs[1], coefs[2], coefs[3], g.rows, 32,
                              g.inLinePitch, g.accLine, 0, 4);
    } else {
      zema::VPTR_ARRAY<uint8_t> a0(inList[0].data()), a1(inList[1].data()), a2(inList[2].data()),
          a3(inList[3].data());
      zema_conv_sparse_mac_u8(a0, a1, a2, a3, ev, od, coefs[0], coefs[1], coefs[2], coefs[3], g.rows, 32,
                              g.inLinePitch, g.accLine, 0, 4);
    }
    EXPECT_TRUE(sameWords(got, emulated, [](ptrdiff_t b) { return "byte " + std::to_string(b); }))
        << (isSigned ? "signed" : "unsigned");
  }
}

}  // namespace
