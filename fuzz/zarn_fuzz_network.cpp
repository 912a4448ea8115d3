// Fuzz target: a network description (the first bytes of its file, the rest zero) through the reader and
// validator, then algAlloc and algInit with random weights: the layers' checks and the buffer planning.
#include <cstdint>

#include "zarn_fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zarn_fuzz::enterWorkFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  if (!zarn_fuzz::networkFitsARun(data + 1, size - 1)) return -1;
  zarn_fuzz::writeNetworkFile(data + 1, size - 1);
  zarn_fuzz::runTest(0, control, 0, true);
  return 0;
}
