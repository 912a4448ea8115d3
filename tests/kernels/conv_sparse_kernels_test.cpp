// Bias-initialised accumulators and the sparse multiply-accumulate through pointer arrays.
#include <algorithm>
#include <ostream>

#include "kernel_test_support.h"
#include "zema_conv_kernels.h"

namespace {

using namespace zarn_test;

// (bias x multiplier + 128) >> 8, kept to 32 bits.
int32_t scaledBias(int16_t bias, uint16_t multiplier) {
  // An int16 bias times a uint16 multiplier stays below 2^31 in magnitude (32768 x 65535 =
  // 2147450880). After the shift by 8 the value fits in 24 bits, so the wrap to 32 bits leaves it
  // unchanged for every input these tests use.
  return wrap32(roundShift(int64_t(bias) * multiplier, 8));
}

// Returns at least one bias, so data() points at a real element even when a case has zero
// channels. The first six biases, or as many as there are, are overwritten with fixed values so
// every run covers both int16 ends, -1, zero and small values.
std::vector<int16_t> makeBiases(size_t channels, std::mt19937& rng) {
  std::vector<int16_t> b(std::max<size_t>(channels, 1));
  for (auto& v : b) v = int16_t(rng());
  const int16_t extremes[] = {-32768, 32767, -1, 3, 0, -128};
  for (size_t i = 0; i < b.size() && i < 6; ++i) b[i] = extremes[i];
  return b;
}

// ---------------------------------------------------------------------------------------------
// Whole-block bias initialisation

struct BiasCase {
  const char* name;
  // Words per channel. The whole-block kernel is expected to fill only the largest multiple of 8
  // not above this count.
  uint16_t count;
  uint16_t channels;
  uint16_t multiplier;
};

// Prints every field, so a failing parameter can be identified from the log alone.
std::ostream& operator<<(std::ostream& os, const BiasCase& c) {
  return os << c.name << " (count " << c.count << ", channels " << c.channels << ", multiplier "
            << c.multiplier << ")";
}

class AccInitBiasTest : public ::testing::TestWithParam<BiasCase> {};

TEST_P(AccInitBiasTest, FillsWholeGroupsOfEightWithTheScaledBias) {
  const BiasCase& c = GetParam();
  std::mt19937 rng(c.count * 11u + c.channels);
  std::vector<int16_t> biases = makeBiases(c.channels, rng);
  // Eight extra words after the last channel's block catch writes past count x channels.
  const size_t words = size_t(c.count) * c.channels + 8;
  GuardedArea acc(words * 4);
  // Each word starts at a distinct value derived from its index. A write to a word that should
  // stay, or to the wrong word, therefore shows up as a mismatch.
  for (size_t w = 0; w < words; ++w) acc.setWord(4 * w, int32_t(0x22220000 + w));
  GuardedArea want = acc;
  // Expected result: for count 20 only words 0..15 of each channel take the scaled bias, and words
  // 16..19 keep their start values. For count 7 or count 0 no word changes.
  for (size_t ch = 0; ch < c.channels; ++ch)
    for (size_t k = 0; k < 8u * (c.count / 8u); ++k)
      want.setWord(4 * (ch * c.count + k), scaledBias(biases[ch], c.multiplier));

  zema::VPTR accPtr(acc.data());
  zema::VPTR biasPtr(biases.data());
  zema_conv_acc_init_bias(accPtr, biasPtr, c.count, c.channels, c.multiplier);

  // Maps a byte offset back to a channel and word. With count 0 it reports the raw word index
  // instead of dividing by zero.
  auto where = [&](ptrdiff_t b) {
    size_t w = size_t(b) / 4;
    return "channel " + std::to_string(c.count ? w / c.count : 0) + " word " +
           std::to_string(c.count ? w % c.count : w);
  };
  EXPECT_TRUE(sameWords(acc, want, where)) << c;
}

// The cases cover a partial last group (count 20, count 7), empty blocks (count 0, channels 0),
// the multiplier ends 0 and 65535, and a block long enough for many vector steps.
INSTANTIATE_TEST_SUITE_P(
    Table, AccInitBiasTest,
    ::testing::Values(BiasCase{"count 20 leaves the last 4 words", 20, 3, 128},
                      BiasCase{"extreme biases and multiplier", 64, 8, 65535},
                      BiasCase{"multiplier 1 rounds", 16, 6, 1}, BiasCase{"multiplier 0", 16, 2, 0},
                      BiasCase{"count 7", 7, 3, 300}, BiasCase{"count 0", 0, 3, 300},
                      BiasCase{"channels 0", 32, 0, 300}, BiasCase{"large block", 1024, 4, 777}),
    CaseName());

TEST(AccInitBias, HandComputedValues) {
  // Bias 3 with multiplier 128: (384 + 128) >> 8 = 2 in words 0..15; words 16..19 stay.
  // Bias -1 with multiplier 128: (-128 + 128) >> 8 = 0.
  std::vector<int16_t> biases{3, -1};
  // Two channels of 20 words, each word preset to 99 so the untouched tail of each channel stays
  // visible.
  GuardedArea acc(40 * 4);
  for (int w = 0; w < 40; ++w) acc.setWord(4 * w, 99);
  zema::VPTR accPtr(acc.data());
  zema::VPTR biasPtr(biases.data());
  zema_conv_acc_init_bias(accPtr, biasPtr, 20, 2, 128);
  for (int w = 0; w < 40; ++w) {
    int k = w % 20;
    // In the first 16 words of each channel, channel 0 (words 0..19) expects 2 and channel 1
    // (words 20..39) expects 0. Words 16..19 of both channels keep 99.
    int want = k >= 16 ? 99 : (w < 20 ? 2 : 0);
    EXPECT_EQ(acc.word(4 * w), want) << "channel " << w / 20 << " word " << k;
  }
}

// ---------------------------------------------------------------------------------------------
// Rectangle bias initialisation

struct Bias2dCase {
  const char* name;
  // Words written per row of the rectangle.
  uint16_t columns;
  uint16_t rows;
  // Words between the starts of consecutive rows within a channel.
  uint16_t rowStep;
  // Words between the starts of consecutive channels. A rectangle may reach past this distance
  // into the next channel's words.
  uint16_t count;
  uint16_t channels;
  uint16_t multiplier;
};

std::ostream& operator<<(std::ostream& os, const Bias2dCase& c) {
  return os << c.name << " (columns " << c.columns << ", rows " << c.rows << ", row step "
            << c.rowStep << ", count " << c.count << ", channels " << c.channels << ", multiplier "
            << c.multiplier << ")";
}

class AccInitBias2dTest : public ::testing::TestWithParam<Bias2dCase> {};

TEST_P(AccInitBias2dTest, FillsOnlyTheRectangle) {
  const Bias2dCase& c = GetParam();
  std::mt19937 rng(c.columns * 5u + c.rows * 3u + c.channels);
  std::vector<int16_t> biases = makeBiases(c.channels, rng);
  size_t words = size_t(c.count) * c.channels + 8;
  // The area is grown to the end of the farthest rectangle plus eight guard words. In the overlap
  // case (count 10, row step 8, 3 rows of 20 columns, 4 channels), channel 3 ends at word 30 + 16
  // + 20 = 66, beyond the 40 words of count x channels.
  for (size_t ch = 0; ch < c.channels; ++ch)
    if (c.rows && c.columns)
      words = std::max(words, ch * c.count + (c.rows - 1u) * c.rowStep + c.columns + 8);
  GuardedArea acc(words * 4);
  for (size_t w = 0; w < words; ++w) acc.setWord(4 * w, 0);
  GuardedArea want = acc;
  // Expected values are stored channel by channel in increasing order. Where rectangles overlap,
  // the model therefore keeps the later channel's bias.
  for (size_t ch = 0; ch < c.channels; ++ch)
    for (size_t r = 0; r < c.rows; ++r)
      for (size_t i = 0; i < c.columns; ++i)
        want.setWord(4 * (ch * c.count + r * c.rowStep + i), scaledBias(biases[ch], c.multiplier));

  zema::VPTR accPtr(acc.data());
  zema::VPTR biasPtr(biases.data());
  zema_conv_acc_init_bias_2d(accPtr, biasPtr, c.columns, c.rows, c.rowStep, c.count, c.channels,
                             c.multiplier);

  // Decodes a byte offset into a channel, a row within the channel and a column within the row. It
  // guards against a count or row step of zero.
  auto where = [&](ptrdiff_t b) {
    size_t w = size_t(b) / 4;
    size_t ch = c.count ? w / c.count : 0;
    size_t in = c.count ? w % c.count : w;
    return "channel " + std::to_string(ch) + " line " +
           std::to_string(c.rowStep ? in / c.rowStep : 0) + " column " +
           std::to_string(c.rowStep ? in % c.rowStep : in);
  };
  EXPECT_TRUE(sameWords(acc, want, where)) << c;
}

// The cases include a single word and the overlapping layout. Zero columns, zero rows and zero
// channels must leave the area untouched.
INSTANTIATE_TEST_SUITE_P(Table, AccInitBias2dTest,
                         ::testing::Values(Bias2dCase{"3 columns 2 rows step 16", 3, 2, 16, 64, 2,
                                                      128},
                                           Bias2dCase{"edge block", 7, 5, 16, 96, 3, 1000},
                                           Bias2dCase{"whole half", 16, 4, 16, 128, 2, 65535},
                                           Bias2dCase{"one word", 1, 1, 8, 16, 4, 256},
                                           Bias2dCase{"columns 0", 0, 3, 16, 64, 2, 128},
                                           Bias2dCase{"rows 0", 5, 0, 16, 64, 2, 128},
                                           Bias2dCase{"channels 0", 5, 3, 16, 64, 0, 128},
                                           Bias2dCase{"rows and channels overlap", 20, 3, 8, 10, 4, 700}),
                         CaseName());

// ---------------------------------------------------------------------------------------------
// 32-bit start values (whole block, or a rectangle of one half)

struct StartCase {
  const char* name;
  bool rectangle;  // zema_conv_acc_init_s32_2d, else zema_conv_acc_init_s32
  uint16_t columns;
  uint16_t rows;
  uint16_t rowStep;
  uint16_t count;
  uint16_t channels;
};

std::ostream& operator<<(std::ostream& os, const StartCase& c) {
  return os << c.name << " (" << (c.rectangle ? "rectangle" : "whole block") << ", columns " << c.columns
            << ", rows " << c.rows << ", row step " << c.rowStep << ", count " << c.count << ", channels "
            << c.channels << ")";
}

class AccInitS32Test : public ::testing::TestWithParam<StartCase> {};

TEST_P(AccInitS32Test, WritesEachChannelsStartValue) {
  const StartCase& c = GetParam();
  std::mt19937 rng(c.columns * 7u + c.rows * 3u + c.count + c.channels);
  // Start values beyond 16 bits, both signs and both ends of the int32 range.
  std::vector<int32_t> starts(std::max<size_t>(c.channels, 1));
  for (auto& v : starts) v = int32_t(rng());
  // The first channels get both int32 ends plus values that need more than 16 bits on either sign.
  // Any narrowing of the start value would therefore change the stored words.
  const int32_t extremes[] = {INT32_MIN, INT32_MAX, -1, 65536 * 3, 0, -100000};
  for (size_t i = 0; i < starts.size() && i < 6; ++i) starts[i] = extremes[i];
  size_t words = size_t(c.count) * c.channels + 8;
  // As in the rectangle bias test, only the rectangle form can reach past count x channels, so
  // only it grows the area.
  for (size_t ch = 0; ch < c.channels; ++ch)
    if (c.rectangle && c.rows && c.columns)
      words = std::max(words, ch * c.count + (c.rows - 1u) * c.rowStep + c.columns + 8);
  GuardedArea acc(words * 4);
  for (size_t w = 0; w < words; ++w) acc.setWord(4 * w, int32_t(0x33330000 + w));
  GuardedArea want = acc;
  // The whole-block form is modelled like the bias one, with only 8 x (count / 8) words per
  // channel. The rectangle form writes every column of every row. Unlike the bias kernels, the
  // start value is stored unscaled.
  for (size_t ch = 0; ch < c.channels; ++ch) {
    if (c.rectangle) {
      for (size_t r = 0; r < c.rows; ++r)
        for (size_t i = 0; i < c.columns; ++i) want.setWord(4 * (ch * c.count + r * c.rowStep + i), starts[ch]);
    } else {
      for (size_t k = 0; k < 8u * (c.count / 8u); ++k) want.setWord(4 * (ch * c.count + k), starts[ch]);
    }
  }

  zema::VPTR accPtr(acc.data());
  zema::VPTR startPtr(starts.data());
  if (c.rectangle) {
    zema_conv_acc_init_s32_2d(accPtr, startPtr, c.columns, c.rows, c.rowStep, c.count, c.channels);
  } else {
    zema_conv_acc_init_s32(accPtr, startPtr, c.count, c.channels);
  }

  auto where = [&](ptrdiff_t b) {
    size_t w = size_t(b) / 4;
    return "channel " + std::to_string(c.count ? w / c.count : 0) + " word " +
           std::to_string(c.count ? w % c.count : w);
  };
  EXPECT_TRUE(sameWords(acc, want, where)) << c;
}

// "rectangle edge block" uses a row step of 17, so rows do not start on multiples of 8 words.
// "rectangle long rows" has rows of 70 words.
INSTANTIATE_TEST_SUITE_P(Table, AccInitS32Test,
                         ::testing::Values(StartCase{"whole block count 20", false, 0, 0, 0, 20, 6},
                                           StartCase{"whole block count 7", false, 0, 0, 0, 7, 3},
                                           StartCase{"whole block count 0", false, 0, 0, 0, 0, 3},
                                           StartCase{"whole block channels 0", false, 0, 0, 0, 32, 0},
                                           StartCase{"whole block large", false, 0, 0, 0, 1024, 8},
                                           StartCase{"rectangle 3 by 2", true, 3, 2, 16, 64, 6},
                                           StartCase{"rectangle edge block", true, 7, 5, 17, 96, 3},
                                           StartCase{"rectangle columns 0", true, 0, 3, 16, 64, 2},
                                           StartCase{"rectangle rows 0", true, 5, 0, 16, 64, 2},
                                           // Rows and channels overlapping: the later stores win.
                                           StartCase{"rectangle rows overlap", true, 20, 3, 8, 10, 4},
                                           StartCase{"rectangle long rows", true, 70, 2, 70, 140, 3}),
                         CaseName());

TEST(AccInitS32, StartValueOfAFactorAbove16Bits) {
  // Bias 3 with the style-10 factor 1 << 16 (input Q 16): (3 x 65536 + 128) >> 8 = 768, which the start
  // value carries whole (the low 16 bits of the factor alone would give 0).
  std::vector<int32_t> starts{(3 * 65536 + 128) >> 8, (-5 * 100000 + 128) >> 8};
  // -5 x 100000 + 128 = -499872, and the arithmetic right shift takes -1952.625 down to -1953.
  ASSERT_EQ(starts[0], 768);
  ASSERT_EQ(starts[1], -1953);
  GuardedArea acc(32 * 4);
  for (int w = 0; w < 32; ++w) acc.setWord(4 * w, 99);
  zema::VPTR accPtr(acc.data());
  zema::VPTR startPtr(starts.data());
  // Two channels of 16 words each, a whole number of groups of eight, so all 32 words are written.
  zema_conv_acc_init_s32(accPtr, startPtr, 16, 2);
  for (int w = 0; w < 32; ++w) EXPECT_EQ(acc.word(4 * w), w < 16 ? 768 : -1953) << "word " << w;
}

// ---------------------------------------------------------------------------------------------
// Sparse multiply-accumulate

struct SparseCase {
  const char* name;
  bool isSigned;
  uint16_t count;
  // Rows of input read and of accumulator written per entry.
  uint16_t rows;
  // Pixels per row. Only whole steps of 16 are modelled, so width 8 expects no change at all.
  uint16_t width;
  // Bytes between the starts of consecutive input rows.
  uint16_t inLinePitch;
  uint16_t channels;
  int fillers;  // entries with zero coefficients and every address at the block's first byte
};

std::ostream& operator<<(std::ostream& os, const SparseCase& c) {
  return os << c.name << " (" << (c.isSigned ? "_s8" : "_u8") << ", count " << c.count << ", rows "
            << c.rows << ", width " << c.width << ", input pitch " << c.inLinePitch << ", channels "
            << c.channels << ", fillers " << c.fillers << ")";
}

template <typename T>
void runSparse(const SparseCase& c, std::vector<T*> in[4], std::vector<int32_t*>& accEven,
               std::vector<int32_t*>& accOdd, std::vector<int16_t> coef[4], uint16_t accLine) {
  // Each of the four input arrays and the two accumulator arrays holds one pointer per entry. The
  // kernel is chosen at compile time from the pixel type.
  zema::VPTR_ARRAY<T> in0(in[0].data()), in1(in[1].data()), in2(in[2].data()), in3(in[3].data());
  zema::VPTR_ARRAY<int32_t> even(accEven.data()), odd(accOdd.data());
  if constexpr (std::is_same<T, int8_t>::value)
    zema_conv_sparse_mac_s8(in0, in1, in2, in3, even, odd, coef[0].data(), coef[1].data(),
                            coef[2].data(), coef[3].data(), c.rows, c.width, c.inLinePitch, accLine,
                            0, c.count);
  else
    zema_conv_sparse_mac_u8(in0, in1, in2, in3, even, odd, coef[0].data(), coef[1].data(),
                            coef[2].data(), coef[3].data(), c.rows, c.width, c.inLinePitch, accLine,
                            0, c.count);
}

template <typename T>
void checkSparse(const SparseCase& c) {
  // Whole 16-pixel steps per row. A remainder below 16 is not part of the model.
  const size_t steps = c.width / 16u;
  // Each step yields 8 even and 8 odd words, so an accumulator line in either half holds width / 2
  // words.
  const uint16_t accLine = uint16_t(c.width / 2);
  const size_t P = size_t(c.rows) * c.width;  // words per output channel
  // Bytes one entry reads from its start address: the start of the last row plus 16 bytes per
  // step. For rows 2, pitch 36 and width 32 that is 36 + 32 = 68. It is 1 when nothing is read,
  // which keeps the offset range below well formed.
  const size_t span = c.rows && steps ? (c.rows - 1u) * size_t(c.inLinePitch) + 16 * steps : 1;
  const size_t blockBytes = span + 40;  // entries start anywhere in the first 41 bytes
  std::mt19937 rng(c.count * 19u + c.rows * 3u + c.width);

  // The input block is exactly as long as the farthest entry reads.
  std::vector<uint8_t> block(blockBytes);
  fillRandom(block, rng);
  // At least one word is allocated, since rows 0 makes P zero.
  GuardedArea acc(std::max<size_t>(1, c.channels * P) * 4);
  // Two of every three accumulator words are shifted down by 8 bits to stay small. Every third
  // keeps all 32 random bits, so some sums run past the int32 ends and exercise the wrap.
  for (size_t w = 0; w < acc.size() / 4; ++w) acc.setWord(4 * w, int32_t(rng()) >> (w % 3 ? 8 : 0));

  std::vector<T*> in[4];
  std::vector<int16_t> coef[4];
  std::vector<int32_t*> accEven, accOdd;
  std::vector<size_t> inOff[4], channelOf;
  for (size_t n = 0; n < c.count; ++n) {
    // The last `fillers` entries are fillers. The subtraction is done in int, so fillers equal to
    // count marks every entry.
    bool filler = n >= size_t(c.count - c.fillers);
    // The channel count is raised to at least one, so the modulo never divides by zero.
    size_t ch = rng() % std::max<uint16_t>(c.channels, 1);
    for (int k = 0; k < 4; ++k) {
      // Entry 0's first input starts at the highest offset, blockBytes - span = 40, so its last
      // read ends on the block's last byte. All other offsets are uniform in 0..40.
      size_t off =
          filler ? 0 : (n == 0 && k == 0 ? blockBytes - span : rng() % (blockBytes - span + 1));
      inOff[k].push_back(off);
      in[k].push_back(reinterpret_cast<T*>(block.data() + off));
      int16_t v = filler ? 0 : int16_t(rng());
      // Entry 1 carries the int16 ends, alternating 32767 and -32768 across its four inputs.
      if (!filler && n == 1) v = k % 2 ? -32768 : 32767;
      coef[k].push_back(v);
    }
    channelOf.push_back(ch);
    // Each entry's even pointer is the start of its channel's block and its odd pointer is P / 2
    // words later. Entries sharing a channel therefore accumulate into the same words.
    accEven.push_back(reinterpret_cast<int32_t*>(acc.data() + 4 * ch * P));
    accOdd.push_back(reinterpret_cast<int32_t*>(acc.data() + 4 * (ch * P + P / 2)));
  }
  for (int k = 0; k < 4; ++k)
    if (coef[k].empty()) coef[k].push_back(0);  // the kernel must not read it (count 0)

  GuardedArea want = acc;
  // Model: for entry n, row y, step s and lane i, the even word adds the four coefficients times
  // the bytes at offset e of each input, and the odd word uses e + 1. For width 32, pitch 36, y 1,
  // s 1, i 3: e = 36 + 16 + 6 = 58 and w = 16 + 8 + 3 = 27.
  for (size_t n = 0; n < c.count; ++n)
    for (size_t y = 0; y < c.rows; ++y)
      for (size_t s = 0; s < steps; ++s)
        for (size_t i = 0; i < 8; ++i) {
          size_t e = y * c.inLinePitch + 16 * s + 2 * i;
          size_t w = y * accLine + 8 * s + i;
          int64_t sumEven = 0, sumOdd = 0;
          for (int k = 0; k < 4; ++k) {
            sumEven += int64_t(coef[k][n]) * pixel(block[inOff[k][n] + e], c.isSigned);
            sumOdd += int64_t(coef[k][n]) * pixel(block[inOff[k][n] + e + 1], c.isSigned);
          }
          size_t evenByte = 4 * (channelOf[n] * P + w);
          size_t oddByte = 4 * (channelOf[n] * P + P / 2 + w);
          // Each addition is wrapped to 32 bits, so the model matches accumulation modulo 2^32
          // whatever order the entries are added in.
          want.setWord(evenByte, wrap32(int64_t(want.word(evenByte)) + sumEven));
          want.setWord(oddByte, wrap32(int64_t(want.word(oddByte)) + sumOdd));
        }

  runSparse<T>(c, in, accEven, accOdd, coef, accLine);

  // Inverts the layout. Word k of a channel is odd if it lies in the second half, its line is k /
  // accLine, and its pixel column is twice its lane position, plus one for odd words.
  auto where = [&](ptrdiff_t b) {
    size_t w = size_t(b) / 4;
    size_t ch = P ? w / P : 0;
    size_t k = P ? w % P : w;
    bool odd = k >= P / 2;
    if (odd) k -= P / 2;
    size_t line = accLine ? k / accLine : 0;
    size_t col = 2 * (accLine ? k % accLine : k) + (odd ? 1 : 0);
    return "channel " + std::to_string(ch) + " line " + std::to_string(line) + " column " +
           std::to_string(col);
  };
  EXPECT_TRUE(sameWords(acc, want, where)) << c;
}

class SparseMacTest : public ::testing::TestWithParam<SparseCase> {};

// Signedness selects both the pointer type and the kernel.
TEST_P(SparseMacTest, AddsFourProductsPerEntry) {
  if (GetParam().isSigned)
    checkSparse<int8_t>(GetParam());
  else
    checkSparse<uint8_t>(GetParam());
}

// The table covers one and several steps per row, pitches wider than the row, entries sharing
// channels, and fillers both mixed with real entries and alone. It also covers count 0 and rows 0,
// and width 8, which processes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, SparseMacTest,
    ::testing::Values(SparseCase{"one entry", false, 1, 1, 16, 16, 1, 0},
                      SparseCase{"width 32 takes two steps", false, 3, 2, 32, 36, 2, 0},
                      SparseCase{"signed entries", true, 9, 4, 32, 34, 3, 0},
                      SparseCase{"many entries share channels", false, 40, 3, 48, 50, 4, 0},
                      SparseCase{"signed many entries", true, 33, 2, 64, 66, 5, 0},
                      SparseCase{"filler entries", false, 8, 2, 32, 34, 2, 4},
                      SparseCase{"only fillers", true, 5, 2, 32, 34, 2, 5},
                      SparseCase{"count 0", false, 0, 2, 32, 34, 2, 0},
                      SparseCase{"rows 0", true, 4, 0, 32, 34, 2, 0},
                      SparseCase{"width 8", false, 4, 2, 8, 34, 2, 0}),
    CaseName());

}  // namespace
