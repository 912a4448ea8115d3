/*
 * Serves the library tests' layer-type lookup from a table built once from the common entries. In
 * that table the pooling entry's process is replaced by a fake. The fake appends each call to the
 * shared fakeCalls list, then fills the valid region of output 0 with the low byte of the layer
 * index, so tests can check both the call order and where each layer wrote.
 */
#include "lib_test_layer_table.h"

#include <cstring>

#include "zarn_layer_entries.h"

// A function-local static, so every test shares one list that lasts until the program ends.
std::vector<FakeCall> &fakeCalls() {
  static std::vector<FakeCall> calls;
  return calls;
}

namespace {

// Writes the layer index into every valid element of output 0 (N x C planes at the output's pitches).
int32_t fakeProcess(zarnAlgObj_t *, zarnLayerContext_t *ctx, sZARN_Layer_t *layer, uint8_t *inPtrs[],
                    uint8_t *outPtrs[], zarnScratchMem_t[]) {
  const sZARN_DataParams_t *out = &layer->outData[0];
  // Records the first input and output pointers and the output pitches, so tests can check the
  // buffers and layouts the library passed.
  fakeCalls().push_back({ctx->layerIndex, inPtrs[0], outPtrs[0], out->pitch[ZARN_PITCH_LINE], out->pitch[ZARN_PITCH_CHANNEL]});
  const int32_t planes = out->dim[ZARN_DIM_N] * out->dim[ZARN_DIM_C];
  for (int32_t p = 0; p < planes; p++) {
    for (int32_t y = 0; y < out->dim[ZARN_DIM_H]; y++) {
      // The valid region starts 4 lines and 4 bytes into each plane. With a line pitch of 40,
      // plane 0's first row starts at byte 164.
      uint8_t *row = outPtrs[0] + 4 * out->pitch[ZARN_PITCH_LINE] + 4 + static_cast<size_t>(p) * out->pitch[ZARN_PITCH_CHANNEL] +
                     static_cast<size_t>(y) * out->pitch[ZARN_PITCH_LINE];
      // Only the low byte of layerIndex is written, over W bytes per line.
      memset(row, ctx->layerIndex, out->dim[ZARN_DIM_W]);
    }
  }
  return 1;
}

struct TestTable {
  zarnLayerTypeEntry_t entries[ZARN_NumLayerTypes];
  TestTable() {
    ZARN_setCommonLayerEntries(entries);
    entries[ZARN_PoolingLayer].process = fakeProcess;
  }
};

} // namespace

const zarnLayerTypeEntry_t *ZARN_getLayerTypeEntry(int32_t layerType) {
  // Built on the first lookup and reused afterwards.
  static const TestTable table;
  return ZARN_findLayerTypeEntry(table.entries, layerType);
}
