// Output-buffer planning: padded pitches, arena reservation and placement, and output-buffer reuse.
//
// algAlloc and algInit run the same planning in the same order over the same static reuse table, so both reach
// the same plan. Sizes are computed in 64 bits; a size that does not fit a 32-bit memory record is refused
// with a message instead of wrapping.
#include "zarn_bufplan.h"

#include <cstring>

#include "zarn_arith.h"
#include "zarn_printf.h"

namespace {

// Per-layer reuse state shared by algAlloc and algInit: the output sizes recorded in reuse mode,
// each layer's input ids (rewritten when an output is redirected), and redirected output ids. Both
// passes must see it cleared and filled in the same order.
zarnReuseTable_t g_reuseTable;

// The largest value an int32_t holds. Every size or pitch stored into a 32-bit word is checked
// against it.
const uint64_t kMaxRecordSize = 0x7FFFFFFFu;

// Number of layer records that may be walked (the network holds 256).
int32_t walkCount(const sZARN_Network_t *net) {
  if (net->numLayers < 0) {
    return 0;
  }
  return net->numLayers > ZARN_MAX_LAYERS ? ZARN_MAX_LAYERS : net->numLayers;
}

// The same clipping for input records: 0 for a negative count, at most ZARN_MAX_IN_BUFS.
int32_t inCount(const sZARN_Layer_t *layer) {
  if (layer->numInBufs < 0) {
    return 0;
  }
  return layer->numInBufs > ZARN_MAX_IN_BUFS ? ZARN_MAX_IN_BUFS : layer->numInBufs;
}

int32_t outCount(const sZARN_Layer_t *layer) {
  if (layer->numOutBufs < 0) {
    return 0;
  }
  return layer->numOutBufs > ZARN_MAX_OUT_BUFS ? ZARN_MAX_OUT_BUFS : layer->numOutBufs;
}

// With more than 255 layers, no output buffer is reserved, placed or reused.
bool tooManyLayers(const sZARN_Network_t *net) { return net->numLayers > 255; }

uint64_t dataElemSize(const sZARN_Network_t *net) { return ZARN_planDim(net->dataElemSize); }

// 1 when a layer that skip(layer) does not pass over has an input carrying the id.
template <typename Skip>
int32_t readByAny(const sZARN_Network_t *net, int32_t dataId, Skip skip) {
  const int32_t n = walkCount(net);
  for (int32_t j = 0; j < n; j++) {
    const sZARN_Layer_t *layer = &net->layers[j];
    if (skip(layer)) {
      continue;
    }
    const int32_t numIn = inCount(layer);
    for (int32_t k = 0; k < numIn; k++) {
      if (layer->inData[k].dataId == dataId) {
        return 1;
      }
    }
  }
  return 0;
}

// Padded extent: 40 up to 31, else rounded up to 32, plus 8.
uint64_t paddedExtent(int32_t extent) {
  // For example, 20 gives 40, 31 gives 40, 32 gives 32 + 8 = 40, and 33 gives 64 + 8 = 72.
  const uint64_t e = ZARN_planDim(extent);
  if (e <= 31) {
    return 40;
  }
  return ZARN_roundUp(e, 32) + 8;
}

} // namespace

int32_t ZARN_planStorePitch(int32_t *word, uint64_t value, int32_t layerIdx, const char *what) {
  // A value above kMaxRecordSize is refused with a message naming `what`, and nothing is written.
  // Otherwise it is stored narrowed to int32_t.
  if (value > kMaxRecordSize) {
    ZARN_printf("ZARN buffer planning: layer %d, %s of %llu bytes does not fit 32 bits\n", layerIdx, what,
                static_cast<unsigned long long>(value));
    return ZARN_STATUS_LAYER_MEMORY;
  }
  *word = static_cast<int32_t>(value);
  return 0;
}

int32_t ZARN_planSize32(uint64_t value, uint32_t *size, int32_t layerIdx) {
  // Same bound as ZARN_planStorePitch, for an output size held in a uint32_t.
  if (value > kMaxRecordSize) {
    ZARN_printf("ZARN buffer planning: layer %d, output size of %llu bytes does not fit a memory record\n",
                layerIdx, static_cast<unsigned long long>(value));
    return ZARN_STATUS_LAYER_MEMORY;
  }
  *size = static_cast<uint32_t>(value);
  return 0;
}

int32_t ZARN_planGrowRecord(sZARN_MemRec_t *rec, uint64_t bytes, int32_t layerIdx) {
  // The sum is formed in 64 bits from the record's current size, so two large additions cannot
  // wrap before the check. On refusal the record keeps its old size.
  const uint64_t grown = ZARN_planDim(rec->size) + bytes;
  if (grown > kMaxRecordSize) {
    ZARN_printf("ZARN buffer planning: layer %d makes a memory record larger than %llu bytes\n", layerIdx,
                static_cast<unsigned long long>(kMaxRecordSize));
    return ZARN_STATUS_LAYER_MEMORY;
  }
  rec->size = static_cast<int32_t>(grown);
  return 0;
}

int32_t ZARN_planReuseAndReserve(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[],
                                 uint64_t size64) {
  uint32_t size = 0;
  // The 64-bit size is narrowed first; an oversized output stops here before any reuse entry or
  // reservation changes.
  int32_t status = ZARN_planSize32(size64, &size, layerIdx);
  if (status != 0) {
    return status;
  }
  if (cp->bufReuseMode != 0) {
    // In reuse mode, the size becomes 0 when an earlier buffer is lent to this output. That value
    // is recorded for the layer, so a layer that borrowed is never itself lent later.
    size = ZARN_reuseOutBuf(cp, layerIdx, size);
    g_reuseTable.sizes[layerIdx] = size;
  }
  return ZARN_reserveOutBuf(cp, layerIdx, memRecs, size);
}

int32_t ZARN_planCarve(zarnLayerInitArgs_t *args, int32_t rec, uint32_t *offset, uint64_t bytes, uint8_t **out) {
  const sZARN_MemRec_t *memRec = &args->memRecs[rec];
  // Carving is in 128-byte steps. For example, at offset 256 a request of 130 bytes takes 256,
  // which needs 512 bytes of the record, and the next carve starts at 512.
  const uint64_t rounded = ZARN_roundUp(bytes, 128);
  if (static_cast<uint64_t>(*offset) + rounded > ZARN_planDim(memRec->size)) {
    ZARN_printf("ZARN algInit: layer %d needs %llu bytes of memory record %d beyond its %d bytes\n",
                args->layerIdx, static_cast<unsigned long long>(rounded), rec, memRec->size);
    return ZARN_STATUS_LAYER_MEMORY;
  }
  *out = static_cast<uint8_t *>(memRec->base) + *offset;
  *offset += static_cast<uint32_t>(rounded);
  return 0;
}

int32_t ZARN_planPaddedReader(const sZARN_Network_t *net, int32_t dataId) {
  // The result is 1 when some layer other than an inner-product layer reads the id; inner-product
  // readers are not counted.
  return readByAny(net, dataId,
                   [](const sZARN_Layer_t *reader) { return reader->layerType == ZARN_InnerProductLayer; });
}

zarnReuseTable_t *ZARN_getReuseTable(void) { return &g_reuseTable; }

void ZARN_clearReuseTable(void) { memset(&g_reuseTable, 0, sizeof(g_reuseTable)); }

// Input ids are stored truncated to 16 bits, as are all later comparisons against the table. Only
// the clipped layer and input counts are filled.
void ZARN_fillReuseInIds(const sZARN_CreateParams_t *createParams) {
  const sZARN_Network_t *net = &createParams->network;
  const int32_t n = walkCount(net);
  for (int32_t i = 0; i < n; i++) {
    const sZARN_Layer_t *layer = &net->layers[i];
    const int32_t numIn = inCount(layer);
    for (int32_t k = 0; k < numIn; k++) {
      g_reuseTable.inIds[i][k] = static_cast<uint16_t>(layer->inData[k].dataId);
    }
  }
}

int32_t ZARN_isReadByOtherGroup(const sZARN_Network_t *net, int32_t runGroupId, int32_t dataId) {
  // The result is 1 when a layer outside `runGroupId` reads the id. Readers in the running group
  // are skipped.
  return readByAny(net, dataId,
                   [runGroupId](const sZARN_Layer_t *layer) { return layer->layersGroupId == runGroupId; });
}

int32_t ZARN_reserveOutBuf(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[],
                           uint32_t size) {
  sZARN_Network_t *net = &createParams->network;
  sZARN_DataParams_t *out = &net->layers[layerIdx].outData[0];
  // The one place an output's image pitch is recorded: C channel pitches, the pitch every layer writes image n
  // of its output at.
  const uint64_t imagePitch = ZARN_planDim(out->pitch[ZARN_PITCH_CHANNEL]) * ZARN_planDim(out->dim[ZARN_DIM_C]) * dataElemSize(net);
  // The image pitch is stored even for outputs that get no arena space below, since readers need
  // it whatever buffer holds the data.
  int32_t status = ZARN_planStorePitch(&out->pitch[ZARN_PITCH_IMAGE], imagePitch, layerIdx, "image pitch");
  if (status != 0) {
    return status;
  }
  if (tooManyLayers(net) || ZARN_isReadByOtherGroup(net, createParams->runGroupId, out->dataId)) {
    return 0;
  }
  // 128 bytes beyond `size` are reserved. ZARN_placeOutBuf rounds each output up to 128, which
  // adds at most 127, so the reservation always covers the placement. A size of 0 still grows the
  // arena by 128.
  return ZARN_planGrowRecord(&memRecs[ZARN_REC_ARENA], static_cast<uint64_t>(size) + 128, layerIdx);
}

int32_t ZARN_placeOutBuf(const sZARN_CreateParams_t *createParams, int32_t layerIdx, uint32_t *arenaOffset,
                         const sZARN_MemRec_t memRecs[], uint8_t **bufEntry, uint32_t size) {
  const sZARN_Network_t *net = &createParams->network;
  const sZARN_DataParams_t *out = &net->layers[layerIdx].outData[0];
  // These conditions repeat ZARN_reserveOutBuf's so that both passes skip the same outputs. A size
  // of 0 marks an output that borrows an earlier buffer, so nothing is placed for it.
  if (tooManyLayers(net) || ZARN_isReadByOtherGroup(net, createParams->runGroupId, out->dataId) || size == 0) {
    *bufEntry = nullptr;
    return 0;
  }
  const sZARN_MemRec_t *arena = &memRecs[ZARN_REC_ARENA];
  const uint64_t rounded = ZARN_roundUp<uint64_t>(size, 128);
  // Placements follow layer order with the same 128-byte rounding as the reservation. Overrunning
  // the arena therefore means the two passes differ, and the entry is left null.
  if (static_cast<uint64_t>(*arenaOffset) + rounded > ZARN_planDim(arena->size)) {
    ZARN_printf("ZARN algInit: layer %d output of %u bytes does not fit memory record 7 (%d bytes)\n", layerIdx,
                size, arena->size);
    *bufEntry = nullptr;
    return ZARN_STATUS_LAYER_MEMORY;
  }
  *bufEntry = static_cast<uint8_t *>(arena->base) + *arenaOffset;
  *arenaOffset += static_cast<uint32_t>(rounded);
  return 0;
}

uint32_t ZARN_reuseOutBuf(const sZARN_CreateParams_t *createParams, int32_t layerIdx, uint32_t size) {
  const sZARN_Network_t *net = &createParams->network;
  const int32_t numLayers = walkCount(net);
  const sZARN_Layer_t *layerA = &net->layers[layerIdx];
  const sZARN_DataParams_t *outA = &layerA->outData[0];
  const int32_t e = outA->dataId;
  // Outputs handed to another group, or networks over 255 layers, never borrow; the full size is
  // returned.
  if (tooManyLayers(net) || ZARN_isReadByOtherGroup(net, createParams->runGroupId, e)) {
    return size;
  }
  int32_t chosen = -1;
  uint16_t c = 0;
  // Layers are searched from layerIdx - 2 down to 1, nearest first. The previous layer and layer 0
  // are never lenders, and neither is any layer whose recorded size is 0.
  for (int32_t j = layerIdx - 2; j >= 1; j--) {
    const uint32_t sizeJ = g_reuseTable.sizes[j];
    if (sizeJ == 0) {
      continue;
    }
    const sZARN_Layer_t *layerJ = &net->layers[j];
    const sZARN_DataParams_t *outJ = &layerJ->outData[0];
    // Mode 2 accepts any lender at least as large. Any other mode also needs the same W, H, line
    // and channel pitch, the same layer type, and at least as many channels.
    if (createParams->bufReuseMode == 2) {
      if (sizeJ < size) {
        continue;
      }
    } else {
      if (outJ->dim[ZARN_DIM_W] != outA->dim[ZARN_DIM_W] || outJ->dim[ZARN_DIM_H] != outA->dim[ZARN_DIM_H] ||
          outJ->pitch[ZARN_PITCH_LINE] != outA->pitch[ZARN_PITCH_LINE] ||
          outJ->pitch[ZARN_PITCH_CHANNEL] != outA->pitch[ZARN_PITCH_CHANNEL] ||
          layerJ->layerType != layerA->layerType || outJ->dim[ZARN_DIM_C] < outA->dim[ZARN_DIM_C] ||
          sizeJ < size) {
        continue;
      }
    }
    // The caller's buffer of an output handed over to another group is never lent to a later layer.
    if (ZARN_isReadByOtherGroup(net, createParams->runGroupId, outJ->dataId)) {
      continue;
    }
    const uint16_t candidate = static_cast<uint16_t>(outJ->dataId);
    bool refused = false;
    // A lender is refused when a layer from this one onward still reads its id in the table, which
    // already includes earlier redirections.
    for (int32_t m = layerIdx; m < numLayers && !refused; m++) {
      const int32_t numIn = inCount(&net->layers[m]);
      for (int32_t k = 0; k < numIn; k++) {
        if (g_reuseTable.inIds[m][k] == candidate) {
          refused = true;
          break;
        }
      }
    }
    if (!refused) {
      chosen = j;
      c = candidate;
      break;
    }
  }
  if (chosen < 0) {
    return size;
  }
  // A slice before this layer aliases the candidate's buffer: it stays in use.
  for (int32_t m = 0; m < layerIdx; m++) {
    const sZARN_Layer_t *layerM = &net->layers[m];
    if (layerM->layerType != ZARN_SliceLayer) {
      continue;
    }
    const int32_t numIn = inCount(layerM);
    for (int32_t k = 0; k < numIn; k++) {
      if (g_reuseTable.inIds[m][k] == c) {
        return size;
      }
    }
  }
  // From this layer on, readers of this output's id are redirected to the lender's id. Later
  // searches and placements then see this output as living in the lender's buffer.
  for (int32_t m = layerIdx; m < numLayers; m++) {
    const int32_t numIn = inCount(&net->layers[m]);
    for (int32_t k = 0; k < numIn; k++) {
      if (g_reuseTable.inIds[m][k] == static_cast<uint16_t>(e)) {
        g_reuseTable.inIds[m][k] = c;
      }
    }
  }
  g_reuseTable.outIds[layerIdx][0] = c;
  // 0 tells the caller that this output needs no buffer of its own.
  return 0;
}

namespace {

// Gives output 0 planes of `lines` lines of `line` bytes (line and channel pitches) and reserves all its planes.
int32_t storePlanesAndReserve(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[], uint64_t line,
                              uint64_t lines) {
  sZARN_Network_t *net = &cp->network;
  sZARN_DataParams_t *out = &net->layers[layerIdx].outData[0];
  // The channel pitch is only stored when the line pitch fitted. Either refusal returns before
  // anything is reserved.
  int32_t status = ZARN_planStorePitch(&out->pitch[ZARN_PITCH_LINE], line, layerIdx, "line pitch");
  if (status == 0) {
    status = ZARN_planStorePitch(&out->pitch[ZARN_PITCH_CHANNEL], lines * line, layerIdx, "channel pitch");
  }
  if (status != 0) {
    return status;
  }
  // Line and channel pitches count elements, so the byte size is lines x line x N x C x element
  // size, all in 64 bits.
  const uint64_t size = lines * line * ZARN_planDim(out->dim[ZARN_DIM_N]) * ZARN_planDim(out->dim[ZARN_DIM_C]) * dataElemSize(net);
  return ZARN_planReuseAndReserve(cp, layerIdx, memRecs, size);
}

} // namespace

int32_t ZARN_setPaddedPitches(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  const sZARN_DataParams_t *out = &createParams->network.layers[layerIdx].outData[0];
  // Both axes are padded with paddedExtent. For example, W 20 and H 50 give a line pitch of 40, 72
  // lines and a channel pitch of 2880.
  return storePlanesAndReserve(createParams, layerIdx, memRecs, paddedExtent(out->dim[ZARN_DIM_W]),
                               paddedExtent(out->dim[ZARN_DIM_H]));
}

int32_t ZARN_allocInnerProduct(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  sZARN_DataParams_t *out = &cp->network.layers[layerIdx].outData[0];
  // The line is W + 8 rounded up to 32 and the height is H + 8. For example, W 1 and H 1 give a
  // line of 32, 9 lines and a channel pitch of 288.
  const uint64_t line = ZARN_roundUp(ZARN_planDim(out->dim[ZARN_DIM_W]) + 8, 32);
  const uint64_t lines = ZARN_planDim(out->dim[ZARN_DIM_H]) + 8;
  return storePlanesAndReserve(cp, layerIdx, memRecs, line, lines);
}

int32_t ZARN_allocSoftmax(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  const sZARN_DataParams_t *out = &cp->network.layers[layerIdx].outData[0];
  // Softmax planes add 8 to both axes with no rounding: W 10 and H 1 give a line of 18 and 9
  // lines.
  return storePlanesAndReserve(cp, layerIdx, memRecs, ZARN_planDim(out->dim[ZARN_DIM_W]) + 8, ZARN_planDim(out->dim[ZARN_DIM_H]) + 8);
}

int32_t ZARN_allocConcat(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  const sZARN_DataParams_t *out = &cp->network.layers[layerIdx].outData[0];
  const uint64_t w = ZARN_planDim(out->dim[ZARN_DIM_W]);
  const uint64_t h = ZARN_planDim(out->dim[ZARN_DIM_H]);
  // The line follows paddedExtent. The height differs only for H of 0 or 1, which gets H + 8
  // lines: 1 gives 9 instead of 40.
  const uint64_t line = w > 31 ? ZARN_roundUp(w, 32) + 8 : 40;
  const uint64_t lines = h <= 1 ? h + 8 : (h <= 31 ? 40 : ZARN_roundUp(h, 32) + 8);
  return storePlanesAndReserve(cp, layerIdx, memRecs, line, lines);
}

int32_t ZARN_allocFlatten(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  sZARN_Network_t *net = &cp->network;
  sZARN_DataParams_t *out = &net->layers[layerIdx].outData[0];
  const uint64_t w = ZARN_planDim(out->dim[ZARN_DIM_W]);
  const uint64_t h = ZARN_planDim(out->dim[ZARN_DIM_H]);
  // The line pitch is padded (W + 8), while the channel pitch is the bare W x H. The bytes
  // reserved still cover (W + 8) x (H + 8) per plane.
  int32_t status = ZARN_planStorePitch(&out->pitch[ZARN_PITCH_LINE], w + 8, layerIdx, "line pitch");
  if (status == 0) {
    status = ZARN_planStorePitch(&out->pitch[ZARN_PITCH_CHANNEL], w * h, layerIdx, "channel pitch");
  }
  if (status != 0) {
    return status;
  }
  const uint64_t size = (w + 8) * (h + 8) * ZARN_planDim(out->dim[ZARN_DIM_N]) * ZARN_planDim(out->dim[ZARN_DIM_C]) * dataElemSize(net);
  return ZARN_planReuseAndReserve(cp, layerIdx, memRecs, size);
}

// Layer types planned by this entry get no output pitches and no reservation.
int32_t ZARN_allocNone(sZARN_CreateParams_t *, int32_t, sZARN_MemRec_t[]) { return 0; }

// ---- algInit set-up steps ----

int32_t ZARN_initSizeFlatten(zarnLayerInitArgs_t *args, uint32_t *size) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_DataParams_t *out = &net->layers[args->layerIdx].outData[0];
  // Computes the same byte count as ZARN_allocFlatten reserves, with the same 32-bit refusal, so
  // algInit's size matches algAlloc's.
  const uint64_t bytes = ZARN_planDim(out->dim[ZARN_DIM_N]) * ZARN_planDim(out->dim[ZARN_DIM_C]) * dataElemSize(net) *
                         (ZARN_planDim(out->dim[ZARN_DIM_H]) + 8) * (ZARN_planDim(out->dim[ZARN_DIM_W]) + 8);
  return ZARN_planSize32(bytes, size, args->layerIdx);
}

namespace {

// Counts above the int32_t range are clamped to its largest value instead of wrapping.
int32_t saturateCount(uint64_t value) { return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(value); }

void setCounts(zarnLayerInitArgs_t *args, uint64_t dense) {
  // The dense and non-zero counts are both set to the dense count.
  args->ctx->denseMacsPerPixel = saturateCount(dense);
  args->ctx->nonZeroMacsPerPixel = saturateCount(dense);
}

} // namespace

void ZARN_countsOutC(zarnLayerInitArgs_t *args) {
  const sZARN_Layer_t *layer = &args->createParams->network.layers[args->layerIdx];
  setCounts(args, ZARN_planDim(layer->outData[0].dim[ZARN_DIM_C]));
}

void ZARN_countsEltWise(zarnLayerInitArgs_t *args) {
  const sZARN_Layer_t *layer = &args->createParams->network.layers[args->layerIdx];
  // The per-pixel count is output channels times the number of inputs stored in the layer's
  // parameter words.
  setCounts(args, ZARN_planDim(layer->outData[0].dim[ZARN_DIM_C]) * ZARN_planDim(layer->layerParams.words[ZARN_ELTWISE_W_NUM_INPUTS]));
}

void ZARN_countsInCxOutC(zarnLayerInitArgs_t *args) {
  const sZARN_Layer_t *layer = &args->createParams->network.layers[args->layerIdx];
  setCounts(args, ZARN_planDim(layer->inData[0].dim[ZARN_DIM_C]) * ZARN_planDim(layer->outData[0].dim[ZARN_DIM_C]));
}

void ZARN_countsZero(zarnLayerInitArgs_t *args) { setCounts(args, 0); }

namespace {

uint64_t sliceImages(const sZARN_DataParams_t *d) { return ZARN_planBatchItems(d); }

int64_t farEnd(uint64_t n, int64_t imagePitch, uint64_t c, uint64_t planeBytes) {
  // The byte just past the last plane of the last image: (n - 1) image pitches plus c planes. For
  // example, n 2, pitch 5000, c 3 and 1600-byte planes give 9800. When n is 0, only the c planes
  // are counted.
  const int64_t images = n > 0 ? static_cast<int64_t>(n - 1) * imagePitch : 0;
  return images + static_cast<int64_t>(c * planeBytes);
}

} // namespace

zarnSlicePlan_t ZARN_slicePlanAt(const sZARN_Network_t *net, const sZARN_Layer_t *slice,
                                 const sZARN_DataParams_t *src, const int64_t pitch[3]) {
  zarnSlicePlan_t plan{};
  const int32_t numOut = outCount(slice);
  const sZARN_DataParams_t *record = &slice->inData[0];
  const uint64_t producerN = sliceImages(src), producerC = ZARN_planDim(src->dim[ZARN_DIM_C]);
  const uint64_t recordN = sliceImages(record), recordC = ZARN_planDim(record->dim[ZARN_DIM_C]);
  uint64_t planes = 0;
  for (int32_t m = 0; m < numOut; m++) {
    planes += sliceImages(&slice->outData[m]) * ZARN_planDim(slice->outData[m].dim[ZARN_DIM_C]);
  }
  // The record names the part of the producer's tensor the slice cuts up, where the outputs fit in it.
  const bool byRecord = recordN <= producerN && recordC <= producerC && planes <= recordN * recordC;
  plan.n = byRecord ? recordN : producerN;
  plan.c = byRecord ? recordC : producerC;
  plan.imagePitch = pitch[ZARN_PITCH_IMAGE];
  plan.channelPitch = pitch[ZARN_PITCH_CHANNEL];
  plan.linePitch = pitch[ZARN_PITCH_LINE];
  // The channel pitch counts elements, so a plane's bytes are that pitch times the element size. A
  // negative pitch gives 0-byte planes.
  plan.planeBytes = (pitch[ZARN_PITCH_CHANNEL] > 0 ? static_cast<uint64_t>(pitch[ZARN_PITCH_CHANNEL]) : 0) *
                    dataElemSize(net);
  // The input's extent always uses the producer's N and C, even when the record chose smaller
  // ones.
  const int64_t reach = farEnd(producerN, plan.imagePitch, producerC, plan.planeBytes);
  plan.inputBytes = reach > 0 ? static_cast<uint64_t>(reach) : 0;

  // With no outputs, both flags start false, so the choice falls through to the view or apart
  // case.
  bool sameImages = numOut > 0, sameChannels = numOut > 0;
  uint64_t images = 0;
  for (int32_t m = 0; m < numOut; m++) {
    const sZARN_DataParams_t *out = &slice->outData[m];
    sameImages = sameImages && sliceImages(out) == plan.n;
    sameChannels = sameChannels && ZARN_planDim(out->dim[ZARN_DIM_C]) == plan.c;
    plan.channelsInAll += ZARN_planDim(out->dim[ZARN_DIM_C]);
    images += sliceImages(out);
  }
  // The cases are tested in order. For example, an input of 1 x 10 (N x C) with outputs of 1 x 4
  // and 1 x 6 splits channels. Two outputs of 1 x 10 fail the first two tests (20 channels, 2
  // images) and are too wide.
  if (sameImages && plan.channelsInAll <= plan.c) {
    plan.kind = ZARN_SLICE_CHANNELS;
  } else if (sameChannels && images <= plan.n) {
    plan.kind = ZARN_SLICE_IMAGES;
  } else if (sameImages) {
    plan.kind = ZARN_SLICE_TOO_WIDE;
  } else {
    // Planes lie back to back when there is one image, or when an image pitch is exactly c planes.
    // A negative image pitch always counts as apart.
    const bool backToBack = plan.n == 1 || static_cast<uint64_t>(plan.imagePitch) == plan.c * plan.planeBytes;
    plan.kind = backToBack && plan.imagePitch >= 0 ? ZARN_SLICE_VIEW : ZARN_SLICE_APART;
  }
  return plan;
}

zarnSliceOutPlace_t ZARN_slicePlaceOutput(const sZARN_Layer_t *slice, const zarnSlicePlan_t *plan, int32_t m) {
  zarnSliceOutPlace_t place{};
  place.pitch[ZARN_PITCH_IMAGE] = plan->imagePitch;
  place.pitch[ZARN_PITCH_CHANNEL] = plan->channelPitch;
  place.pitch[ZARN_PITCH_LINE] = plan->linePitch;
  // The default placement is offset 0 and end 0 with the input's pitches. It is used for an
  // out-of-range output index or a plan that ZARN_slicePlanPlaces rejects.
  if (m < 0 || m >= outCount(slice) || !ZARN_slicePlanPlaces(plan)) {
    return place;
  }
  const uint64_t imageBytes = plan->imagePitch > 0 ? static_cast<uint64_t>(plan->imagePitch) : 0;
  uint64_t before = 0;
  // Output m starts after the bytes of outputs 0 to m - 1. For example, a channel split with
  // 1600-byte planes and outputs of 4 and 6 channels puts output 1 at 6400.
  for (int32_t j = 0; j < m; j++) {
    const sZARN_DataParams_t *out = &slice->outData[j];
    switch (plan->kind) {
    case ZARN_SLICE_CHANNELS:
      before += ZARN_planDim(out->dim[ZARN_DIM_C]) * plan->planeBytes;
      break;
    case ZARN_SLICE_IMAGES:
      before += sliceImages(out) * imageBytes;
      break;
    default:
      before += sliceImages(out) * ZARN_planDim(out->dim[ZARN_DIM_C]) * plan->planeBytes;
      break;
    }
  }
  const sZARN_DataParams_t *out = &slice->outData[m];
  const uint64_t c = ZARN_planDim(out->dim[ZARN_DIM_C]);
  if (plan->kind == ZARN_SLICE_VIEW) {
    // A view packs its own images: its image pitch becomes C_m planes, not the input's image
    // pitch.
    place.pitch[ZARN_PITCH_IMAGE] = static_cast<int64_t>(c * plan->planeBytes);
  }
  place.offset = before;
  const int64_t end = farEnd(sliceImages(out), place.pitch[ZARN_PITCH_IMAGE], c, plan->planeBytes);
  // The end is measured with the output's own image pitch, so a view's end reflects its packed
  // images.
  place.end = before + (end > 0 ? static_cast<uint64_t>(end) : 0);
  return place;
}

zarnSlicePlan_t ZARN_slicePlan(const sZARN_Network_t *net, const sZARN_Layer_t *slice, const sZARN_DataParams_t *src) {
  // The pitches come from the source's recorded words, widened to 64 bits.
  const int64_t pitch[3] = {src->pitch[0], src->pitch[1], src->pitch[2]};
  return ZARN_slicePlanAt(net, slice, src, pitch);
}

uint64_t ZARN_sliceOutputOffset(const sZARN_Network_t *net, const sZARN_Layer_t *slice,
                                const sZARN_DataParams_t *src, int32_t m) {
  const zarnSlicePlan_t plan = ZARN_slicePlan(net, slice, src);
  return ZARN_slicePlaceOutput(slice, &plan, m).offset;
}

namespace {

// The pitches data id `dataId` has when the group runs, as far as algInit can tell: a tensor of another group
// comes in the caller's buffer, laid out as a descriptor is (planes of W + 8 columns and H + 8 lines, C planes
// to an image); a slice output lies where its slice places it over its own input; any other tensor at the
// pitches planned for it. False when no layer writes the id (or slices loop).
bool slicePitchesAtInit(const sZARN_CreateParams_t *cp, int32_t dataId, int64_t pitch[3], int32_t depth) {
  const sZARN_Network_t *net = &cp->network;
  int32_t m = 0;
  const int32_t idx = ZARN_findWriter(net, dataId, &m);
  // Recursion stops after ZARN_MAX_LAYERS levels, so a chain of writers that loops ends as
  // "unknown".
  if (idx < 0 || depth > ZARN_MAX_LAYERS) {
    return false;
  }
  const sZARN_Layer_t *writer = &net->layers[idx];
  const sZARN_DataParams_t *t = &writer->outData[m];
  if (writer->layersGroupId != cp->runGroupId) {
    // A tensor from another group is assumed to carry a border of ZARN_BUF_BORDER on each side of
    // every axis. The image pitch is C planes in bytes.
    const int64_t line = static_cast<int64_t>(ZARN_planDim(t->dim[ZARN_DIM_W])) + 2 * ZARN_BUF_BORDER;
    const int64_t channel = line * (static_cast<int64_t>(ZARN_planDim(t->dim[ZARN_DIM_H])) + 2 * ZARN_BUF_BORDER);
    pitch[ZARN_PITCH_LINE] = line;
    pitch[ZARN_PITCH_CHANNEL] = channel;
    pitch[ZARN_PITCH_IMAGE] = channel * static_cast<int64_t>(dataElemSize(net) * ZARN_planDim(t->dim[ZARN_DIM_C]));
    return true;
  }
  const zarnLayerTypeEntry_t *entry = ZARN_getLayerTypeEntry(writer->layerType);
  // A writer flagged for the executive, with at least one input, gets its output pitches by
  // planning it as a slice over its own input's run-time pitches, found recursively.
  if (entry != nullptr && entry->inExecutive && inCount(writer) > 0) {
    int64_t in[3];
    const sZARN_DataParams_t *src = ZARN_getDataParams(net, writer->inData[0].dataId);
    if (src == nullptr || !slicePitchesAtInit(cp, writer->inData[0].dataId, in, depth + 1)) {
      return false;
    }
    const zarnSlicePlan_t plan = ZARN_slicePlanAt(net, writer, src, in);
    const zarnSliceOutPlace_t place = ZARN_slicePlaceOutput(writer, &plan, m);
    for (int32_t p = 0; p < 3; p++) {
      pitch[p] = place.pitch[p];
    }
    return true;
  }
  // Any other tensor keeps the pitches the planning pass stored in its record.
  for (int32_t p = 0; p < 3; p++) {
    pitch[p] = t->pitch[p];
  }
  return true;
}

} // namespace

int32_t ZARN_sliceSetup(zarnLayerInitArgs_t *args) {
  // Works on the copy of the create parameters, and writes the output pitches there.
  sZARN_Network_t *net = &args->createParamsCopy->network;
  sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  // A layer with no input, or whose input cannot be traced, is left untouched and reports success.
  if (inCount(layer) < 1) {
    return 0;
  }
  const int32_t inId = layer->inData[0].dataId;
  const sZARN_DataParams_t *src = ZARN_getDataParams(net, inId);
  int64_t pitch[3];
  if (src == nullptr || !slicePitchesAtInit(args->createParamsCopy, inId, pitch, 0)) {
    return 0;
  }
  // The rule is decided on the layout the input has when the group runs; a tensor whose buffer only the run
  // knows (the caller's, and slices of it) keeps its recorded pitches until then, when the executive places the
  // outputs over its real ones.
  const zarnSlicePlan_t plan = ZARN_slicePlanAt(net, layer, src, pitch);
  // The stored plan keeps the recorded pitches and offsets but takes its kind from the run-time
  // plan, so both describe the same split.
  zarnSlicePlan_t stored = ZARN_slicePlan(net, layer, src);
  stored.kind = plan.kind;
  // Only a run-time layout that is too wide or apart is refused; every other kind goes on to
  // placement.
  if (plan.kind == ZARN_SLICE_TOO_WIDE) {
    ZARN_printf("ZARN algInit: slice layer %d splits the %llu channels of input data id %d into outputs of %llu "
                "channels in all\n",
                args->layerIdx, static_cast<unsigned long long>(plan.c), inId,
                static_cast<unsigned long long>(plan.channelsInAll));
    return ZARN_STATUS_LAYER_SHAPE;
  }
  if (plan.kind == ZARN_SLICE_APART) {
    ZARN_printf("ZARN algInit: slice layer %d regroups the planes of input data id %d (%llu x %llu, N x C), whose "
                "images its producer writes %lld bytes apart where %llu channels take %llu: its planes do not lie "
                "back to back\n",
                args->layerIdx, inId, static_cast<unsigned long long>(plan.n), static_cast<unsigned long long>(plan.c),
                static_cast<long long>(plan.imagePitch), static_cast<unsigned long long>(plan.c),
                static_cast<unsigned long long>(plan.c * plan.planeBytes));
    return ZARN_STATUS_LAYER_SHAPE;
  }
  // The outputs alias parts of the input's buffer: each must lie within it.
  const int32_t numOut = outCount(layer);
  uint64_t needed = 0;
  for (int32_t m = 0; m < numOut; m++) {
    sZARN_DataParams_t *out = &layer->outData[m];
    const zarnSliceOutPlace_t place = ZARN_slicePlaceOutput(layer, &plan, m);
    const zarnSliceOutPlace_t kept = ZARN_slicePlaceOutput(layer, &stored, m);
    // A view's own image pitch is C_m channel pitches: refused where that passes a 32-bit pitch word. The others
    // are the input's own words.
    for (int32_t p = 0; p < 3; p++) {
      // The pitches written are the stored plan's. The first one past the 32-bit range stops the
      // layer through ZARN_planStorePitch, which prints the message and returns its status.
      const int64_t value = kept.pitch[p];
      if (value > static_cast<int64_t>(kMaxRecordSize)) {
        return ZARN_planStorePitch(&out->pitch[p], static_cast<uint64_t>(value), args->layerIdx, "slice output pitch");
      }
      out->pitch[p] = static_cast<int32_t>(value);
    }
    // Placement bounds come from the run-time plan, since that is where the outputs will lie.
    needed = place.end > needed ? place.end : needed;
    // Each output keeps the input's lines: its planes can be no higher and no wider than the input's.
    if (out->dim[ZARN_DIM_H] > src->dim[ZARN_DIM_H] || out->dim[ZARN_DIM_W] > src->dim[ZARN_DIM_W]) {
      ZARN_printf("ZARN algInit: slice layer %d output %d (data id %d) of %d x %d (H x W) is larger than the %d x %d "
                  "of input data id %d\n",
                  args->layerIdx, m, out->dataId, out->dim[ZARN_DIM_H], out->dim[ZARN_DIM_W], src->dim[ZARN_DIM_H],
                  src->dim[ZARN_DIM_W], inId);
      return ZARN_STATUS_LAYER_SHAPE;
    }
  }
  // The furthest output end must not pass the input's extent, as computed from the producer's N
  // and C.
  if (needed > plan.inputBytes) {
    ZARN_printf("ZARN algInit: slice layer %d outputs need %llu bytes but input data id %d holds %llu\n",
                args->layerIdx, static_cast<unsigned long long>(needed), inId,
                static_cast<unsigned long long>(plan.inputBytes));
    return ZARN_STATUS_LAYER_SHAPE;
  }
  // A buffer known only at run time (the caller's, or a shared one) is resolved by the executive per frame.
  uint8_t *base = args->obj->bufTable[inId & 0xFF];
  if (base == nullptr) {
    return 0;
  }
  for (int32_t m = 0; m < numOut; m++) {
    // Each output's entry becomes the input's buffer plus its stored-plan offset, so outputs alias
    // the input instead of getting buffers of their own.
    args->obj->bufTable[layer->outData[m].dataId & 0xFF] = base + ZARN_slicePlaceOutput(layer, &stored, m).offset;
  }
  return 0;
}
