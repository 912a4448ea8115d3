// Fuzz target: one whole run of a program (its layer-type table is linked in): a network, its weights and
// one input frame from the fuzzer's bytes, split as
//   control byte, u16 length + network prefix, u16 length + weights, the rest as the input frame.
#include <cstdint>

#include "zarn_fuzz_support.h"

#ifndef ZARN_FUZZ_RUN_FULL_NET_DEFAULT
#define ZARN_FUZZ_RUN_FULL_NET_DEFAULT 0
#endif

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zarn_fuzz::enterWorkFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  zarn_fuzz::Split split(data, size);
  const uint8_t control = split.u8();
  size_t netLength = 0, weightsLength = 0, frameLength = 0;
  const uint8_t *net = split.piece(65535, &netLength);
  const uint8_t *weights = split.piece(65535, &weightsLength);
  const uint8_t *frame = split.rest(&frameLength);
  if (!zarn_fuzz::networkFitsARun(net, netLength)) return -1;
  zarn_fuzz::writeNetworkFile(net, netLength);
  zarn_fuzz::writeFile("w.bin", weights, weightsLength);
  zarn_fuzz::writeFile("in.bin", frame, frameLength);
  zarn_fuzz::runTest(ZARN_FUZZ_RUN_FULL_NET_DEFAULT, control, 1, false);
  return 0;
}
