// Shared helpers of the kernel tests: guarded buffers, plain fixed-point arithmetic for the
// expected values, and a comparison that reports where two buffers differ.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace zarn_test {

constexpr uint8_t kSentinel = 0xA5;
constexpr size_t kGuardBytes = 64;

// A byte area with sentinel bytes on both sides; the code under test only sees data().
class GuardedArea {
 public:
  explicit GuardedArea(size_t bytes) : raw_(bytes + 2 * kGuardBytes, kSentinel), size_(bytes) {}

  uint8_t* data() { return raw_.data() + kGuardBytes; }
  const uint8_t* data() const { return raw_.data() + kGuardBytes; }
  size_t size() const { return size_; }
  const std::vector<uint8_t>& raw() const { return raw_; }

  int32_t word(size_t byteOffset) const {
    int32_t v;
    std::memcpy(&v, data() + byteOffset, 4);
    return v;
  }
  void setWord(size_t byteOffset, int32_t v) { std::memcpy(data() + byteOffset, &v, 4); }
  int16_t half(size_t byteOffset) const {
    int16_t v;
    std::memcpy(&v, data() + byteOffset, 2);
    return v;
  }
  void setHalf(size_t byteOffset, int16_t v) { std::memcpy(data() + byteOffset, &v, 2); }

 private:
  std::vector<uint8_t> raw_;
  size_t size_;
};

// Describes a byte offset (relative to data(); negative or past the end inside the guards) for
// failure messages, for instance as "plane 1 line 2 column 5".
using WhereFn = std::function<std::string(ptrdiff_t)>;

// Compares two guarded areas byte for byte, guards included, and reports the first few mismatches.
inline ::testing::AssertionResult sameBytes(const GuardedArea& got, const GuardedArea& want,
                                            const WhereFn& where) {
  if (got.raw().size() != want.raw().size()) {
    return ::testing::AssertionFailure() << "areas differ in size";
  }
  std::ostringstream msg;
  int shown = 0;
  size_t mismatches = 0;
  for (size_t i = 0; i < got.raw().size(); ++i) {
    if (got.raw()[i] == want.raw()[i]) continue;
    ++mismatches;
    if (shown < 8) {
      ptrdiff_t off = static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(kGuardBytes);
      msg << "\n  byte " << off;
      if (off < 0 || static_cast<size_t>(off) >= got.size()) {
        msg << " (sentinel guard)";
      } else {
        msg << " (" << where(off) << ")";
      }
      msg << ": got " << int(got.raw()[i]) << ", want " << int(want.raw()[i]);
      ++shown;
    }
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " byte(s) differ:" << msg.str();
}

// Compares two guarded areas holding int32 words (guards compared byte by byte).
inline ::testing::AssertionResult sameWords(const GuardedArea& got, const GuardedArea& want,
                                            const WhereFn& where) {
  if (got.raw().size() != want.raw().size()) {
    return ::testing::AssertionFailure() << "areas differ in size";
  }
  std::ostringstream msg;
  int shown = 0;
  size_t mismatches = 0;
  for (size_t i = 0; i < got.raw().size(); ++i) {
    if (got.raw()[i] == want.raw()[i]) continue;
    ptrdiff_t off = static_cast<ptrdiff_t>(i) - static_cast<ptrdiff_t>(kGuardBytes);
    bool inside = off >= 0 && static_cast<size_t>(off) + 4 <= got.size();
    ptrdiff_t wordOff = off - (off % 4 + 4) % 4;
    ++mismatches;
    if (shown < 8) {
      if (!inside) {
        msg << "\n  byte " << off << " (sentinel guard): got " << int(got.raw()[i]) << ", want "
            << int(want.raw()[i]);
      } else {
        msg << "\n  word at byte " << wordOff << " (" << where(wordOff) << "): got "
            << got.word(static_cast<size_t>(wordOff)) << ", want "
            << want.word(static_cast<size_t>(wordOff));
      }
      ++shown;
    }
    if (inside) i = static_cast<size_t>(wordOff) + kGuardBytes + 3;  // one report per word
  }
  if (mismatches == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << mismatches << " difference(s):" << msg.str();
}

// Plain fixed-point arithmetic of the modelled coprocessor, written independently of it.

// Low 40 bits, sign-extended from bit 39.
inline int64_t wrap40(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v) & ((uint64_t{1} << 40) - 1);
  if (u & (uint64_t{1} << 39)) u |= ~((uint64_t{1} << 40) - 1);
  return static_cast<int64_t>(u);
}

// Low 32 bits as a signed word.
inline int32_t wrap32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }

// Round half up by a right shift, then keep 40 bits (shift 0: only the wrap).
inline int64_t roundShift(int64_t v, int shift) {
  if (shift > 0) v = (v + (int64_t{1} << (shift - 1))) >> shift;
  return wrap40(v);
}

// Threshold saturation: the upper bound is tested first.
inline int64_t saturate(int64_t v, int32_t lo, int32_t hi) {
  if (v >= hi) return hi;
  if (v < lo) return lo;
  return v;
}

// The byte a saturating requantisation writes for a 32-bit sum and a 16-bit scale: the exact product, rounded
// half up by the shift and saturated to [lo, hi] (the upper bound tested first), computed in 64 bits without
// any lane wrap.
inline int64_t requantExact(int32_t sum, uint16_t scale, int shift, int32_t lo, int32_t hi) {
  int64_t v = static_cast<int64_t>(sum) * scale;
  if (shift > 0) v = (v + (int64_t{1} << (shift - 1))) >> shift;
  return saturate(v, lo, hi);
}

inline uint8_t lowByte(int64_t v) { return static_cast<uint8_t>(static_cast<uint64_t>(v)); }

// Byte read as the kernel member reads it.
inline int32_t pixel(uint8_t b, bool isSigned) {
  return isSigned ? static_cast<int32_t>(static_cast<int8_t>(b)) : static_cast<int32_t>(b);
}

// Test name of a table row: its `name` field with every character other than a letter or digit made
// '_'.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    std::string n = info.param.name;
    for (char& ch : n)
      if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')))
        ch = '_';
    return n + "_" + std::to_string(info.index);
  }
};

inline void fillRandom(std::vector<uint8_t>& v, std::mt19937& rng) {
  for (auto& b : v) b = static_cast<uint8_t>(rng());
}

inline void fillRandom(GuardedArea& a, std::mt19937& rng) {
  for (size_t i = 0; i < a.size(); ++i) a.data()[i] = static_cast<uint8_t>(rng());
}

}  // namespace zarn_test
