// Byte streams, parameter files, configuration lists and the readers of the programs' outputs.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zarn_testsupport.h"

namespace zarn_ts {

// ByteWriter only ever appends to data_. Every multi-byte writer stores the low byte first
// (little-endian), whatever the host's byte order.
ByteWriter &ByteWriter::u8(uint8_t v) {
  data_.push_back(v);
  return *this;
}

ByteWriter &ByteWriter::s8(int8_t v) { return u8(static_cast<uint8_t>(v)); }

// The cast to uint16_t keeps the two's-complement bits, so -2 becomes 0xFFFE and is written as FE
// FF.
ByteWriter &ByteWriter::s16(int16_t v) {
  uint16_t u = static_cast<uint16_t>(v);
  data_.push_back(static_cast<uint8_t>(u));
  data_.push_back(static_cast<uint8_t>(u >> 8));
  return *this;
}

// Writes four bytes, lowest first: 0x01020304 is written as 04 03 02 01.
ByteWriter &ByteWriter::s32(int32_t v) {
  uint32_t u = static_cast<uint32_t>(v);
  for (int b = 0; b < 4; b++) {
    data_.push_back(static_cast<uint8_t>(u >> (8 * b)));
  }
  return *this;
}

// Writes the 32-bit word that floatBits gives for v, through the same little-endian path as s32.
ByteWriter &ByteWriter::f32(float v) { return s32(floatBits(v)); }

ByteWriter &ByteWriter::u8(const std::vector<uint8_t> &v) {
  data_.insert(data_.end(), v.begin(), v.end());
  return *this;
}

ByteWriter &ByteWriter::s8(const std::vector<int8_t> &v) {
  for (int8_t x : v) {
    s8(x);
  }
  return *this;
}

ByteWriter &ByteWriter::s16(const std::vector<int16_t> &v) {
  for (int16_t x : v) {
    s16(x);
  }
  return *this;
}

ByteWriter &ByteWriter::s32(const std::vector<int32_t> &v) {
  for (int32_t x : v) {
    s32(x);
  }
  return *this;
}

ByteWriter &ByteWriter::f32(const std::vector<float> &v) {
  for (float x : v) {
    f32(x);
  }
  return *this;
}

namespace {

// Values in [lo, hi] from a linear congruential generator.
template <typename T> std::vector<T> pattern(size_t n, uint32_t seed, int lo, int hi) {
  std::vector<T> v(n);
  // Seeds and steps the state exactly as the example scenes' Lcg does. Only bits 8 to 31 of each
  // state are used, which drops the low bits that have the shortest period.
  uint32_t state = seed * 2654435761u + 12345u;
  // The span counts both ends: lo -3 and hi 3 give 7, so each value is (state >> 8) % 7 - 3. When
  // lo equals hi, the span is 1 and every value is lo.
  uint32_t span = static_cast<uint32_t>(hi - lo + 1);
  for (size_t i = 0; i < n; i++) {
    state = state * 1664525u + 1013904223u;
    // The cast to T truncates, so lo and hi must fit T for the values to stay in [lo, hi].
    v[i] = static_cast<T>(lo + static_cast<int>((state >> 8) % span));
  }
  return v;
}

} // namespace

std::vector<int8_t> patternS8(size_t n, uint32_t seed, int lo, int hi) { return pattern<int8_t>(n, seed, lo, hi); }
std::vector<uint8_t> patternU8(size_t n, uint32_t seed, int lo, int hi) { return pattern<uint8_t>(n, seed, lo, hi); }
std::vector<int16_t> patternS16(size_t n, uint32_t seed, int lo, int hi) {
  return pattern<int16_t>(n, seed, lo, hi);
}

// Lines are kept as "key = value" in call order. text() joins them with a newline after each.
ParamFile &ParamFile::set(const std::string &key, const std::string &value) {
  lines_.push_back(key + " = " + value);
  return *this;
}

ParamFile &ParamFile::set(const std::string &key, long long value) { return set(key, std::to_string(value)); }

// Each value is written after a space with six decimals: {0.5, 2} gives "key = 0.500000 2.000000".
ParamFile &ParamFile::setList(const std::string &key, const std::vector<float> &values) {
  std::ostringstream os;
  os << key << " =";
  for (float v : values) {
    char text[64];
    snprintf(text, sizeof text, " %.6f", static_cast<double>(v));
    os << text;
  }
  lines_.push_back(os.str());
  return *this;
}

ParamFile &ParamFile::raw(const std::string &line) {
  lines_.push_back(line);
  return *this;
}

std::string ParamFile::text() const {
  std::string t;
  for (const std::string &l : lines_) {
    t += l + "\n";
  }
  return t;
}

// Each parameter file becomes a line "1 <name>". With endMarker, a final line "0" closes the list.
std::string configList(const std::vector<std::string> &paramFiles, bool endMarker) {
  std::string t;
  for (const std::string &p : paramFiles) {
    t += "1 " + p + "\n";
  }
  if (endMarker) {
    t += "0\n";
  }
  return t;
}

// A file that cannot be opened returns empty with *ok false. An empty file also returns empty, but
// with *ok true, so callers tell the two apart through ok.
std::vector<uint8_t> readFile(const std::string &path, bool *ok) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (ok != nullptr) {
      *ok = false;
    }
    return {};
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (ok != nullptr) {
    *ok = true;
  }
  return bytes;
}

// Only tells whether stat succeeds on the path, so a directory also counts as existing.
bool fileExists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// For example, prefix "t_", id 3, width 16 and height 8 give "t_3_16x8.y".
std::string traceFileName(const std::string &prefix, int32_t dataId, int32_t width, int32_t height) {
  return prefix + std::to_string(dataId) + "_" + std::to_string(width) + "x" + std::to_string(height) + ".y";
}

std::string minMaxFileName(const std::string &prefix) { return prefix + "LayersMinMax.bin"; }

// Reads 8-byte records of two words, taken by getWord at offsets o and o + 4. A trailing partial
// record is dropped and sets *ok false even though the read succeeded; the pairs before it are
// still returned.
std::vector<std::pair<int32_t, int32_t>> readMinMax(const std::string &path, bool *ok) {
  std::vector<uint8_t> bytes = readFile(path, ok);
  std::vector<std::pair<int32_t, int32_t>> pairs;
  for (size_t o = 0; o + 8 <= bytes.size(); o += 8) {
    pairs.emplace_back(getWord(bytes, o), getWord(bytes, o + 4));
  }
  if (ok != nullptr && bytes.size() % 8 != 0) {
    *ok = false;
  }
  return pairs;
}

// A frame is the tensors' bytes back to back, followed, when withQ, by one 4-byte word per tensor.
// Tensors of 10 and 6 bytes with Q give 24-byte frames, so a 50-byte file yields two frames and
// *rest 2.
std::vector<OutputFrame> splitOutputFile(const std::vector<uint8_t> &bytes, const std::vector<size_t> &tensorBytes,
                                         bool withQ, size_t *rest) {
  size_t frameSize = withQ ? 4 * tensorBytes.size() : 0;
  for (size_t s : tensorBytes) {
    frameSize += s;
  }
  std::vector<OutputFrame> frames;
  size_t pos = 0;
  // With no tensors, frameSize is 0 and stops the loop at once, so no frames are returned and
  // *rest is the whole file.
  while (frameSize > 0 && pos + frameSize <= bytes.size()) {
    OutputFrame f;
    for (size_t s : tensorBytes) {
      f.tensors.emplace_back(bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.begin() + static_cast<ptrdiff_t>(pos + s));
      pos += s;
    }
    if (withQ) {
      for (size_t k = 0; k < tensorBytes.size(); k++) {
        f.q.push_back(getWord(bytes, pos));
        pos += 4;
      }
    }
    frames.push_back(f);
  }
  if (rest != nullptr) {
    *rest = bytes.size() - pos;
  }
  return frames;
}

// Counts non-overlapping matches, because each search resumes past the previous match: "aaaa"
// holds "aa" twice. An empty needle counts 0.
size_t countOccurrences(const std::string &haystack, const std::string &needle) {
  if (needle.empty()) {
    return 0;
  }
  size_t count = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) {
    count++;
  }
  return count;
}

// Returns an empty string when the tensors are equal. Otherwise it describes the first differing
// byte, with its index decoded as image, channel, line and column of a c x h x w layout.
std::string firstTensorDifference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int32_t c,
                                  int32_t h, int32_t w) {
  std::ostringstream text;
  if (got.size() != want.size()) {
    text << "sizes differ: " << got.size() << " bytes, expected " << want.size();
    return text.str();
  }
  const size_t plane = static_cast<size_t>(h) * w;
  for (size_t i = 0; i < want.size(); i++) {
    if (got[i] != want[i]) {
      text << "image " << i / (plane * c) << ", channel " << (i / plane) % c << ", line " << (i % plane) / w
           << ", column " << i % w << ": wrote " << int(got[i]) << ", expected " << int(want[i]);
      return text.str();
    }
  }
  return "";
}

} // namespace zarn_ts
