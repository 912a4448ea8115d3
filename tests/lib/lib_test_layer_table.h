// The layer-type table of the library tests: the shared steps, with a fake process function for pooling
// layers that records its calls and writes the layer index into the valid region of its output.
#ifndef LIB_TEST_LAYER_TABLE_H
#define LIB_TEST_LAYER_TABLE_H

#include <cstdint>
#include <vector>

#include "zarn_alg.h"

struct FakeCall {
  int32_t layerIndex;
  uint8_t *in0;
  uint8_t *out0;
  int32_t outLinePitch;
  int32_t outChanPitch;
};

// Calls of the fake process since the last clear.
std::vector<FakeCall> &fakeCalls();

#endif
