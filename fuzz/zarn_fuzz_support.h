// What the fuzz targets share: a private working folder, quiet standard output, files written from the
// fuzzer's bytes, and the structured split of a whole-run input.
#ifndef ZARN_FUZZ_SUPPORT_H
#define ZARN_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn_fuzz {

// Creates a private working folder (under /dev/shm when it exists) and enters it; sends standard output to
// /dev/null unless ZARN_FUZZ_VERBOSE is set. Call once, from LLVMFuzzerInitialize.
void enterWorkFolder();

// Writes bytes to a file of the working folder (created or truncated).
void writeFile(const char *name, const uint8_t *data, size_t size);

// Reader of the fuzzer's bytes: fixed-size fields and length-prefixed pieces; past the end it yields zeros
// and empty pieces, so every input splits.
class Split {
 public:
  Split(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  uint8_t u8();
  uint16_t u16();
  // A piece of at most `limit` bytes, its length given by a 16-bit prefix.
  const uint8_t *piece(size_t limit, size_t *length);
  // Everything not read yet.
  const uint8_t *rest(size_t *length);

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// The network image of a file from its first `length` bytes (the rest zero). Returns false when the
// description would make a run too large for a fuzzing iteration: weights or parameter buffers above 4 MiB
// (the data pool's exhaustion ends the process, by design), tensors above 4 MiB in
// all, or a layer whose input bytes times output channels pass 2^26 (a bound on its multiply-accumulates).
bool networkFitsARun(const uint8_t *prefix, size_t length);

// Writes net.bin from a prefix of a network image, zero-filled to the file size.
void writeNetworkFile(const uint8_t *prefix, size_t length);

// Runs one test of the bench with the files of the working folder (net.bin, w.bin, in.bin); frames 0 or 1.
// runFullNetDefault is the program's own default.
int32_t runTest(int8_t runFullNetDefault, uint8_t control, int32_t frames, bool randomWeights);

}  // namespace zarn_fuzz

#endif
