// Mutation driver: spoils small valid test set-ups one word, file length or line at a time, runs both
// programs on each spoiled set-up (under a timeout) and flags every crash, sanitizer report, hang or exit
// status other than the programs' own (0, or 255 for exit(-1)).
//
//   zarn_hardening_fuzz [--iterations N] [--seed S] [--base NAME] [--kind KIND] [--keep DIR] [--verbose]
//                       [--print-output] [--poke OFFSET=VALUE ...]
//
// Kinds: net (one or two network words), shape (a layer larger than its producer), ids
// (tensors rewired), weights, input, params, list, all (default), none (the set-up as
// it stands). Each iteration picks
// a set-up and a mutation from the seed, so a flagged case is repeated by its seed and iteration number.
// Flagged set-ups are copied into DIR (default: hardening_findings) with a note of what was changed.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hardening_bases.h"
#include "zarn_testsupport.h"

using namespace zarn_ts;
using namespace zarn_hardening;

namespace {

// Small deterministic generator (xorshift), independent of the programs' rand().
struct Rng {
  // xorshift state, advanced in place by next(); each Rng is seeded once per iteration in main, so
  // a run repeats exactly from the same seed.
  uint64_t s;
  // The +1 keeps seed 0 from giving an all-zero state, which xorshift would never leave.
  explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Returns 32 bits taken from bits 11 to 42 of the 64-bit state after the three shifts.
    return static_cast<uint32_t>(s >> 11);
  }
  // Yields 0 for n == 0, so callers that pass an empty count get index 0 rather than a division by
  // zero.
  uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
  // True with about the given percentage, e.g. chance(25) holds when below(100) falls in 0..24.
  bool chance(uint32_t percent) { return below(100) < percent; }
};

// Edge values for network words: small counts, powers of two and their neighbours, sign extremes
// and a few round numbers.
const int32_t kInteresting[] = {0,     1,     -1,     2,      3,      4,      5,     7,     8,          9,
                                15,    16,    17,     31,     32,     33,     63,    64,    127,        128,
                                255,   256,   1023,   1024,   2047,   2048,   2049,  4096,  32767,      32768,
                                65535, 65536, 100000, -2,     -128,   -256,   -32768, 0x7FFFFFFF, INT32_MIN,
                                0x40000000, 0x1000000, 10,   20,   1000};

// Picks among six cases with equal odds, so cases 0 to 3 each come up one time in six and the
// table two times in six.
int32_t interestingValue(Rng &rng, int32_t original) {
  switch (rng.below(6)) {
  case 0:
    return original + 1;
  case 1:
    return original - 1;
  case 2:
    // Doubling goes through uint32_t so that it wraps instead of overflowing a signed int, e.g.
    // 0x40000000 becomes INT32_MIN.
    return static_cast<int32_t>(static_cast<uint32_t>(original) * 2u);
  case 3:
    return static_cast<int32_t>(rng.next());
  default:
    // The element count comes from sizeof, so values added to the table are picked up without
    // other changes.
    return kInteresting[rng.below(sizeof kInteresting / sizeof kInteresting[0])];
  }
}

// Bit patterns written as whole words over float data by mutateBytes case 3.
const int32_t kInterestingFloatBits[] = {
    0x7FC00000, /* NaN */ 0x7F800000, /* +inf */ static_cast<int32_t>(0xFF800000), /* -inf */
    0x00000000, static_cast<int32_t>(0x80000000), 0x4F000000, /* 2^31 */ 0x5F000000, /* 2^63 */
    static_cast<int32_t>(0xCF000000), /* -2^31 */ 0x3F800000, /* 1 */ static_cast<int32_t>(0xBF800000),
    0x00000001, /* denormal */ 0x461C4000, /* 10000 */ 0x47C35000 /* 100000 */};

// Names of the words of one layer record, for the notes.
std::string layerWordName(size_t rel) {
  // Only the snprintf branches fill buf; every named word returns its literal at once.
  char buf[96];
  // rel is a byte offset inside one layer record; everything before the type word is parameters,
  // four bytes per word.
  if (rel < off::kLayerType) {
    snprintf(buf, sizeof buf, "param word %zu", rel / 4);
  } else if (rel == off::kLayerType) {
    return "layerType";
  } else if (rel == off::kNumInBufs) {
    return "numInBufs";
  } else if (rel == off::kNumOutBufs) {
    return "numOutBufs";
  } else if (rel >= off::kInData && rel < off::kOutData) {
    // Which data record holds the word, e.g. rel = kInData + kDataParamsSize + 8 gives "inData[1]
    // word 2".
    size_t k = (rel - off::kInData) / off::kDataParamsSize;
    snprintf(buf, sizeof buf, "inData[%zu] word %zu", k, (rel - off::kInData) % off::kDataParamsSize / 4);
  } else if (rel >= off::kOutData && rel < off::kLayerReserved) {
    size_t k = (rel - off::kOutData) / off::kDataParamsSize;
    snprintf(buf, sizeof buf, "outData[%zu] word %zu", k, (rel - off::kOutData) % off::kDataParamsSize / 4);
  } else if (rel == off::kLayerReserved) {
    return "reserved";
  } else if (rel == off::kGroupId) {
    return "layersGroupId";
  } else if (rel == off::kWeightsElemBits) {
    return "weightsElemBits";
  } else {
    // Also the name for any offset that none of the branches above match.
    return "strideOffsetFlag";
  }
  return buf;
}

// Offsets worth spoiling in a network image: the header, every word of the layers in use that the library
// reads (parameters, type, counts, the tensors in use, group, bits, flag), and the first tensors of the
// record after the last layer (a larger numLayers or count brings them in).
std::vector<std::pair<size_t, std::string>> targetOffsets(const Network &net) {
  // Pairs of absolute byte offset in the network image and a readable name for the note.
  std::vector<std::pair<size_t, std::string>> t;
  static const char *const header[] = {"numLayers",       "weightsElemSize", "slopeElemSize", "biasElemSize",
                                       "dataElemSize",    "convBlockFactor", "quantStyle",    "header reserved"};
  for (size_t w = 0; w < 8; w++) {
    // The eight header words sit at bytes 0, 4, ... 28.
    t.push_back({4 * w, header[w]});
  }
  const size_t numLayers = net.layers.size();
  // Goes one record past the last layer in use (unless the table is full), so that a larger
  // numLayers reads words that were also spoiled.
  for (size_t i = 0; i <= numLayers && i < off::kMaxLayers; i++) {
    const size_t base = off::layer(i);
    const bool inUse = i < numLayers;
    // One data record beyond those in use, so a raised count has spoiled words to read; a layer
    // with 2 inputs and 1 output gives 3 input and 2 output records.
    const size_t numIn = inUse ? net.layers[i].in.size() + 1 : 1;
    const size_t numOut = inUse ? net.layers[i].out.size() + 1 : 1;
    std::vector<size_t> rels;
    for (size_t w = 0; w < off::kParamWords; w++) {
      rels.push_back(4 * w);
    }
    rels.push_back(off::kLayerType);
    rels.push_back(off::kNumInBufs);
    rels.push_back(off::kNumOutBufs);
    for (size_t k = 0; k < numIn && k < off::kMaxBufs; k++) {
      // Only the first 13 words of each data record are listed as targets.
      for (size_t w = 0; w < 13; w++) {
        rels.push_back(off::kInData + off::kDataParamsSize * k + 4 * w);
      }
    }
    for (size_t k = 0; k < numOut && k < off::kMaxBufs; k++) {
      for (size_t w = 0; w < 13; w++) {
        rels.push_back(off::kOutData + off::kDataParamsSize * k + 4 * w);
      }
    }
    rels.push_back(off::kGroupId);
    rels.push_back(off::kWeightsElemBits);
    rels.push_back(off::kStrideOffsetFlag);
    // Every relative offset is turned into an absolute one and named, e.g. "layer 2 numInBufs".
    for (size_t rel : rels) {
      t.push_back({base + rel, "layer " + std::to_string(i) + " " + layerWordName(rel)});
    }
  }
  return t;
}

// The five files of one iteration as they will be written, plus a note of every change made, saved
// with a finding.
struct Mutated {
  std::vector<uint8_t> net;
  std::vector<uint8_t> weights;
  std::vector<uint8_t> input;
  std::string params;
  std::string list;
  std::string note;
};

void mutateNetwork(Rng &rng, const BaseSetup &b, Mutated &m) {
  const std::vector<std::pair<size_t, std::string>> targets = targetOffsets(b.net);
  // One word in four iterations, two words otherwise not; both picks may hit the same offset.
  const int count = rng.chance(25) ? 2 : 1;
  for (int c = 0; c < count; c++) {
    const auto &target = targets[rng.below(static_cast<uint32_t>(targets.size()))];
    // Read from the working image, so pokes and a first change on the same word are what the
    // second change starts from.
    const int32_t original = getWord(m.net, target.first);
    const int32_t value = interestingValue(rng, original);
    putWord(m.net, target.first, value);
    m.note += "net " + target.second + ": " + std::to_string(original) + " -> " + std::to_string(value) + "; ";
  }
}

// A layer made larger than what feeds it: one dimension of one of its inputs and of its first output (and, for
// a convolution, the matching channel word) grow together, so that the layer's own check still agrees.
void mutateShape(Rng &rng, const BaseSetup &b, Mutated &m) {
  // Only layers that take an input can be grown relative to their producer.
  std::vector<size_t> consumers;
  for (size_t i = 0; i < b.net.layers.size(); i++) {
    if (!b.net.layers[i].in.empty()) consumers.push_back(i);
  }
  // With no such layer nothing is changed and no note is added, so the iteration runs the set-up
  // as it stands.
  if (consumers.empty()) return;
  const size_t i = consumers[rng.below(static_cast<uint32_t>(consumers.size()))];
  const Layer &l = b.net.layers[i];
  const size_t k = rng.below(static_cast<uint32_t>(l.in.size()));
  // d selects one of the first four dimension words of the tensor record.
  const size_t d = rng.below(4);
  static const int32_t grow[] = {2, 3, 4, 8, 16, 64, 1000};
  const int32_t factor = grow[rng.below(7)];
  const size_t inAt = off::inData(i, k) + off::kDim + 4 * d;
  // Grows by the factor plus 0 to 2, e.g. 16 with factor 3 and extra 1 becomes 49.
  const int32_t value = getWord(m.net, inAt) * factor + static_cast<int32_t>(rng.below(3));
  putWord(m.net, inAt, value);
  // In one case in five the output keeps its old size, so the layer's own check sees a mismatch as
  // well.
  if (rng.chance(80)) {
    putWord(m.net, off::outData(i, 0) + off::kDim + 4 * d, value);
  }
  if (l.type == kConvolution && d == 1 && rng.chance(70)) {
    putWord(m.net, off::param(i, convw::kInC), value);
    if (rng.chance(50)) {
      putWord(m.net, off::param(i, convw::kOutC), value);
      putWord(m.net, off::outData(i, 0) + off::kDim + 4, value);
    }
  }
  m.note += "shape: layer " + std::to_string(i) + " input " + std::to_string(k) + " dim " + std::to_string(d) +
            " := " + std::to_string(value) + "; ";
}

// Tensors wired differently: a data id of an input or output (or the counts that bring more records in)
// replaced by another id the network uses, so that layers share, swap or lose their tensors.
void mutateIds(Rng &rng, const BaseSetup &b, Mutated &m) {
  // Id pool: 0, 200 and every id in use; ids used more than once are picked more often.
  std::vector<int32_t> ids = {0, 200};
  for (const Layer &l : b.net.layers) {
    for (const Tensor &t : l.in) ids.push_back(t.dataId);
    for (const Tensor &t : l.out) ids.push_back(t.dataId);
  }
  const int count = 1 + static_cast<int>(rng.below(2));
  for (int c = 0; c < count; c++) {
    const size_t i = rng.below(static_cast<uint32_t>(b.net.layers.size()));
    const Layer &l = b.net.layers[i];
    const bool input = rng.chance(50);
    const size_t have = input ? l.in.size() : l.out.size();
    // k == have means one record beyond those in use, which is added below before the id is
    // written.
    const size_t k = rng.below(static_cast<uint32_t>(have + 1));
    const int32_t id = ids[rng.below(static_cast<uint32_t>(ids.size()))];
    if (k >= have) {
      // One more record of a copy of the last one, carrying the id.
      const size_t countAt = off::layer(i) + (input ? off::kNumInBufs : off::kNumOutBufs);
      // The count is raised first, so the layer now reads the record at index have.
      putWord(m.net, countAt, static_cast<int32_t>(have + 1));
      // Copying the previous record gives the added one plausible dimensions; with no previous
      // record it keeps whatever the image already holds there.
      if (have > 0) {
        const size_t from = input ? off::inData(i, have - 1) : off::outData(i, have - 1);
        const size_t to = input ? off::inData(i, have) : off::outData(i, have);
        for (size_t w = 0; w < off::kDataParamsSize; w += 4) putWord(m.net, to + w, getWord(m.net, from + w));
      }
    }
    const size_t at = (input ? off::inData(i, k) : off::outData(i, k)) + off::kDataId;
    putWord(m.net, at, id);
    m.note += "ids: layer " + std::to_string(i) + (input ? " input " : " output ") + std::to_string(k) + " id := " +
              std::to_string(id) + "; ";
  }
}

void mutateBytes(Rng &rng, std::vector<uint8_t> &bytes, const char *what, std::string &note) {
  const size_t size = bytes.size();
  switch (rng.below(5)) {
  case 0: { // truncate
    // Always shorter than before: keep lies in 0..size-1, and an empty file stays empty.
    const size_t keep = size == 0 ? 0 : rng.below(static_cast<uint32_t>(size));
    bytes.resize(keep);
    note += std::string(what) + " truncated to " + std::to_string(keep) + " of " + std::to_string(size) + "; ";
    break;
  }
  case 1: { // extend
    const size_t extra = 1 + rng.below(64);
    for (size_t i = 0; i < extra; i++) {
      bytes.push_back(static_cast<uint8_t>(rng.next()));
    }
    note += std::string(what) + " extended by " + std::to_string(extra) + "; ";
    break;
  }
  case 2: // empty
    bytes.clear();
    note += std::string(what) + " emptied; ";
    break;
  case 3: { // one word replaced by an interesting float pattern (prior tables are floats)
    // Skipped for files under 4 bytes; the offset is a multiple of 4, so the word lies fully
    // inside the file.
    if (size >= 4) {
      const size_t at = 4 * rng.below(static_cast<uint32_t>(size / 4));
      const int32_t v = kInterestingFloatBits[rng.below(sizeof kInterestingFloatBits / 4)];
      putWord(bytes, at, v);
      note += std::string(what) + " word at " + std::to_string(at) + " := " + std::to_string(v) + "; ";
    }
    break;
  }
  default: { // random bytes
    const size_t n = 1 + rng.below(8);
    // On an empty file no byte is changed, though the note still counts n.
    for (size_t i = 0; i < n && size > 0; i++) {
      const size_t at = rng.below(static_cast<uint32_t>(size));
      bytes[at] = static_cast<uint8_t>(rng.next());
    }
    note += std::string(what) + " " + std::to_string(n) + " random bytes; ";
    break;
  }
  }
}

std::string randomText(Rng &rng, size_t n, bool printable) {
  std::string s;
  for (size_t i = 0; i < n; i++) {
    // Printable here means the characters '!' through '~' (33 to 126), so the text never holds a
    // space.
    s.push_back(printable ? static_cast<char>(33 + rng.below(94)) : static_cast<char>(rng.below(256)));
  }
  return s;
}

const char *const kNumericKeys[] = {"noZeroCoeffsPercentage", "updateNetWithStats", "rawImage",  "randInput",
                                    "writeInput",             "writeOutput",        "compareRef", "numFrames",
                                    "preProcType",            "performanceTestcase", "layersGroupId", "writeQ",
                                    "readQ",                  "runFullNet"};
const char *const kTextKeys[] = {"netBinFile", "outputNetBinFile", "paramsBinFile", "inData",
                                 "outData",    "traceDumpBaseName", "testCaseName", "testCaseDesc"};

std::string mutateParams(Rng &rng, const BaseSetup &b, std::string &note) {
  // Every case starts from the set-up's own parameters and changes or adds lines.
  ParamFile p = baseParams(b);
  switch (rng.below(9)) {
  case 0: { // a numeric key with an interesting value
    const char *key = kNumericKeys[rng.below(sizeof kNumericKeys / sizeof kNumericKeys[0])];
    // Values are drawn around 1, so flags also see 0, 2 and the table's extremes.
    const int32_t v = interestingValue(rng, 1);
    p.set(key, v);
    note += std::string("param ") + key + " = " + std::to_string(v) + "; ";
    break;
  }
  case 1: { // a text key with a long, empty, folder or missing value
    const char *key = kTextKeys[rng.below(sizeof kTextKeys / sizeof kTextKeys[0])];
    std::string v;
    switch (rng.below(5)) {
    case 0: v = randomText(rng, 200 + rng.below(200), true); break;
    // A quoted empty string, as opposed to the key having no value at all.
    case 1: v = "\"\""; break;
    case 2: v = "."; break;
    case 3: v = "missing.bin"; break;
    default: v = "\"" + randomText(rng, 250 + rng.below(30), true) + "\""; break;
    }
    p.set(key, v);
    note += std::string("param ") + key + " = <" + std::to_string(v.size()) + " chars> " + v.substr(0, 20) + "; ";
    break;
  }
  case 2: { // preprocessing with odd means and scales
    // Preprocessing is switched on so that the means and scales below are read.
    p.set("rawImage", 0).set("preProcType", 256);
    std::vector<float> means, scales;
    const size_t n = rng.below(6);
    static const float odd[] = {0.0f, 1.0f, 128.0f, 255.0f, -1.0f, 1e30f, -1e30f, 1e-30f, 300.0f};
    for (size_t i = 0; i < n; i++) {
      means.push_back(odd[rng.below(9)]);
      scales.push_back(odd[rng.below(9)]);
    }
    // With n == 0 no list is set, leaving the base preprocessing values.
    if (!means.empty()) {
      p.setList("inMean", means).setList("inScale", scales);
    }
    if (rng.chance(30)) {
      p.raw("inScale = nan inf -inf");
    }
    note += "param preprocessing, " + std::to_string(n) + " means and scales; ";
    break;
  }
  case 3: { // random input, optionally recorded, Q values read and written
    p.set("randInput", 1).set("writeInput", static_cast<int>(rng.below(2)));
    p.set("readQ", static_cast<int>(rng.below(2))).set("writeQ", static_cast<int>(rng.below(2)));
    // 0 to 119, so values past 100 are included.
    p.set("noZeroCoeffsPercentage", static_cast<int>(rng.below(120)));
    note += "param random input with Q flags; ";
    break;
  }
  case 4: { // full-net and group changes, statistics rewrite
    p.set("runFullNet", static_cast<int>(rng.below(2)));
    p.set("layersGroupId", static_cast<int>(rng.below(4)));
    p.set("updateNetWithStats", 1).set("outputNetBinFile", rng.chance(50) ? "net_out.bin" : "nodir/x.bin");
    note += "param full net / group / statistics rewrite; ";
    break;
  }
  case 5: { // many items
    std::string line = "inMean =";
    // Between 100 and 699 values on one line.
    const size_t n = 100 + rng.below(600);
    for (size_t i = 0; i < n; i++) {
      line += " 1";
    }
    p.raw(line);
    note += "param " + std::to_string(n) + " items on one line; ";
    break;
  }
  case 6: { // a key without "=" or a value
    switch (rng.below(4)) {
    case 0: p.raw("numFrames"); break;
    case 1: p.raw("numFrames ="); break;
    case 2: p.raw("numFrames = "); break;
    default: p.raw("numFrames=3"); break;
    }
    note += "param key without value; ";
    break;
  }
  case 7: { // quoting and comment oddities
    static const char *const lines[] = {"netBinFile = \"net.bin", "\"", "# only a comment", "inData = \"in.bin\"#x",
                                        "=", "= = =", "numFrames = 2 # two", "readQ = 1\r", "\t\t"};
    // Index range matches the nine entries in lines.
    p.raw(lines[rng.below(9)]);
    note += "param quoting or comment line; ";
    break;
  }
  default: { // random bytes
    // Corrupts the rendered text directly and returns it, bypassing the p.text() at the end.
    std::string text = p.text();
    const size_t n = 1 + rng.below(6);
    for (size_t i = 0; i < n && !text.empty(); i++) {
      text[rng.below(static_cast<uint32_t>(text.size()))] = static_cast<char>(rng.next());
    }
    note += "param " + std::to_string(n) + " random bytes; ";
    return text;
  }
  }
  return p.text();
}

std::string mutateList(Rng &rng, std::string &note) {
  // Each entry ends in a newline, so lines can be joined in any order.
  static const char *const lines[] = {
      "7 p.txt\n", "1\n", "1 \n", "  1 p.txt\n", "\n", "abc\n", "-1 p.txt\n", "99999999999999999999 p.txt\n",
      "1 missing.txt\n", "1 .\n", "2 p.txt\n", "\xFF\n", "1 p.txt extra words\n", "0\n", "1\tp.txt\n"};
  std::string text;
  // One to four lines, each either an over-long file name, an over-long number or an entry from
  // the table (half of the picks).
  const size_t n = 1 + rng.below(4);
  for (size_t i = 0; i < n; i++) {
    switch (rng.below(4)) {
    case 0:
      text += "1 " + std::string(190 + rng.below(120), 'a') + "\n";
      break;
    case 1:
      text += std::string(240 + rng.below(40), '2') + "\n";
      break;
    default:
      text += lines[rng.below(sizeof lines / sizeof lines[0])];
      break;
    }
  }
  // Half the time a well-formed entry and a final "0" line follow the odd ones.
  if (rng.chance(50)) {
    text += "1 p.txt\n0\n";
  }
  note += "list of " + std::to_string(n) + " odd lines; ";
  return text;
}

// Defaults used when the flag is absent; kind "all" picks a kind per iteration.
struct Options {
  int iterations = 200;
  uint64_t seed = 1;
  std::string base;
  std::string kind = "all";
  std::string keep = "hardening_findings";
  bool verbose = false;
  bool printOutput = false;
  std::vector<std::pair<size_t, int32_t>> pokes; // --poke OFFSET=VALUE: network words set on every iteration
};

bool flagged(const RunResult &r, std::string *why) {
  // 124 is the status timeout(1) reports when it kills the program, so it is checked before the
  // signal test.
  if (r.exitCode == 124) {
    *why = "timeout";
    return true;
  }
  // A negative exit code is also treated as a death by signal.
  if (r.signal != 0 || r.exitCode < 0) {
    *why = "signal " + std::to_string(r.signal);
    return true;
  }
  static const char *const reports[] = {"AddressSanitizer", "LeakSanitizer", "runtime error", "Assertion",
                                        "UndefinedBehaviorSanitizer"};
  for (const char *rep : reports) {
    // Sanitizer and assertion text is searched in both streams, since some reports go to stdout.
    if (r.err.find(rep) != std::string::npos || r.out.find(rep) != std::string::npos) {
      *why = rep;
      return true;
    }
  }
  // The documented statuses: 0 clean, 1 a layer FAILED, 2 a test or the list could not run, 3 both, 255 the
  // run ended at once.
  if (r.exitCode > 3 && r.exitCode != 255) {
    *why = "exit status " + std::to_string(r.exitCode);
    return true;
  }
  return false;
}

// Text up to the given newline, or all of it when there are fewer lines; e.g. "a\nb\nc" with 2
// lines gives "a\nb".
std::string firstLines(const std::string &text, size_t lines) {
  size_t pos = 0;
  for (size_t i = 0; i < lines && pos != std::string::npos; i++) {
    pos = text.find('\n', pos == 0 ? 0 : pos + 1);
  }
  return pos == std::string::npos ? text : text.substr(0, pos);
}

} // namespace

int main(int argc, char **argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Consumes the next argument and advances i; a flag given last gets an empty value.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--iterations") o.iterations = atoi(value().c_str());
    else if (a == "--seed") o.seed = strtoull(value().c_str(), nullptr, 10);
    else if (a == "--base") o.base = value();
    else if (a == "--kind") o.kind = value();
    else if (a == "--keep") o.keep = value();
    else if (a == "--verbose") o.verbose = true;
    else if (a == "--print-output") o.printOutput = true;
    else if (a == "--poke") {
      const std::string v = value();
      const size_t eq = v.find('=');
      if (eq == std::string::npos) {
        fprintf(stderr, "--poke takes OFFSET=VALUE\n");
        return 2;
      }
      // Base 0 accepts decimal, hex or octal, e.g. --poke 0x20=-1 sets the word at byte 32 to -1.
      o.pokes.push_back({strtoull(v.substr(0, eq).c_str(), nullptr, 0),
                         static_cast<int32_t>(strtoll(v.substr(eq + 1).c_str(), nullptr, 0))});
    }
    else {
      fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // An empty path means that program is not built; it is skipped at each run.
  const char *programs[2] = {orvelBenchPath(), orvelBenchRefPath()};
  std::vector<BaseSetup> bases;
  for (BaseSetup &b : allBases()) {
    // With no --base every set-up is a candidate.
    if (o.base.empty() || o.base == b.name) bases.push_back(b);
  }
  if (bases.empty()) {
    fprintf(stderr, "no set-up named %s\n", o.base.c_str());
    return 2;
  }
  // net appears twice, so it is picked with odds 2 in 8 while every other kind gets 1 in 8.
  static const char *const kinds[] = {"net", "net", "shape", "ids", "weights", "input", "params", "list"};
  int findings = 0;
  BenchDir dir;
  for (int it = 0; it < o.iterations; it++) {
    // Seeded from seed and iteration alone, so any one iteration can be repeated without running
    // those before it.
    Rng rng(o.seed * 1000003ull + static_cast<uint64_t>(it));
    const BaseSetup &b = bases[rng.below(static_cast<uint32_t>(bases.size()))];
    const std::string kind = o.kind == "all" ? kinds[rng.below(8)] : o.kind;
    Mutated m;
    // Each iteration starts again from the unchanged set-up.
    m.net = b.net.image();
    m.weights = b.weights;
    m.input = b.input;
    m.params = baseParams(b).text();
    m.list = configList({"p.txt"});
    m.note = b.name + ": ";
    // Pokes are applied before the mutation, on every iteration and for every kind.
    for (const auto &p : o.pokes) {
      putWord(m.net, p.first, p.second);
      m.note += "poke " + std::to_string(p.first) + " = " + std::to_string(p.second) + "; ";
    }
    // A kind matching none of these, such as none, leaves the set-up unmutated.
    if (kind == "net") mutateNetwork(rng, b, m);
    else if (kind == "shape") mutateShape(rng, b, m);
    else if (kind == "ids") mutateIds(rng, b, m);
    else if (kind == "weights") mutateBytes(rng, m.weights, "weights", m.note);
    else if (kind == "input") mutateBytes(rng, m.input, "input", m.note);
    else if (kind == "params") m.params = mutateParams(rng, b, m.note);
    else if (kind == "list") m.list = mutateList(rng, m.note);

    // The same directory is reused, so every file is rewritten each iteration.
    dir.writeFile("net.bin", m.net);
    dir.writeFile("w.bin", m.weights);
    dir.writeFile("in.bin", m.input);
    dir.writeFile("p.txt", m.params);
    dir.writeFile("list.txt", m.list);
    for (const char *prog : programs) {
      if (prog[0] == '\0') continue;
      // Output files of an earlier run must not hide a failure to write them.
      remove(dir.path("out.bin").c_str());
      // Each program gets 20 seconds before timeout kills it.
      const RunResult r = runProgram("/usr/bin/timeout", {"20", prog, "list.txt"}, dir.path());
      std::string why;
      // Bare program name, used in the note and in the saved file names.
      const char *progName = strrchr(prog, '/') != nullptr ? strrchr(prog, '/') + 1 : prog;
      if (o.verbose) {
        printf("[%d] %s %s exit %d\n", it, progName, m.note.c_str(), r.exitCode);
      }
      if (o.printOutput) {
        printf("%s%s\n", r.out.c_str(), r.err.c_str());
      }
      // Runs that are not flagged are only printed, when asked for.
      if (!flagged(r, &why)) continue;
      findings++;
      // Named by seed and iteration, so a finding is repeated with --seed and as many iterations.
      const std::string keepDir = o.keep + "/seed" + std::to_string(o.seed) + "_it" + std::to_string(it);
      // mkdir fails harmlessly when the directory already exists.
      mkdir(o.keep.c_str(), 0755);
      mkdir(keepDir.c_str(), 0755);
      auto save = [&](const std::string &name, const std::string &text) {
        // Saving is best effort: a file that cannot be opened is skipped.
        FILE *f = fopen((keepDir + "/" + name).c_str(), "wb");
        if (f != nullptr) {
          fwrite(text.data(), 1, text.size(), f);
          fclose(f);
        }
      };
      save("net.bin", std::string(m.net.begin(), m.net.end()));
      save("w.bin", std::string(m.weights.begin(), m.weights.end()));
      save("in.bin", std::string(m.input.begin(), m.input.end()));
      save("p.txt", m.params);
      save("list.txt", m.list);
      save("note.txt", m.note + "\n" + progName + ": " + why + "\n");
      save(std::string(progName) + ".out", r.out);
      save(std::string(progName) + ".err", r.err);
      // The first lines of stderr usually hold the sanitizer's report or the signal's cause.
      printf("FINDING [seed %llu it %d] %s: %s\n  %s\n  %s\n", static_cast<unsigned long long>(o.seed), it, progName,
             why.c_str(), m.note.c_str(), firstLines(r.err, 6).c_str());
      fflush(stdout);
    }
  }
  printf("%d iterations, %d findings\n", o.iterations, findings);
  // A non-zero status when anything was flagged, so scripts can fail on findings.
  return findings == 0 ? 0 : 1;
}
