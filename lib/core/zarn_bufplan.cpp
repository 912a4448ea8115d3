// Output-buffer planning: padded pitches, arena reservation and placement, and output-buffer reuse.
//
// algAlloc and algInit run the same planning in the same order over the same static reuse table, so both reach
// the same plan. Sizes are computed in 64 bits; a size that does not fit a 32-bit memory record is refused
// with a message instead of wrapping.
#include "zarn_bufplan.h"

#include <cstring>

#include "zarn_arith.h"
#include "zarn_conv2d_plan.h"
#include "zarn_printf.h"

namespace {

zarnReuseTable_t g_reuseTable;

const uint64_t kMaxRecordSize = 0x7FFFFFFFu;

// Number of layer records that may be walked (the network holds 256).
int32_t walkCount(const sZARN_Network_t *net) {
  if (net->numLayers < 0) {
    return 0;
  }
  return net->numLayers > ZARN_MAX_LAYERS ? ZARN_MAX_LAYERS : net->numLayers;
}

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

bool tooManyLayers(const sZARN_Network_t *net) { return net->numLayers > 255; }

// Non-negative 64-bit view of a dimension or size word.
uint64_t dimU(int32_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

uint64_t dataElemSize(const sZARN_Network_t *net) { return dimU(net->dataElemSize); }

// Stores a 64-bit size into a 32-bit pitch word; refuses sizes that do not fit.
int32_t storePitch(int32_t *word, uint64_t value, int32_t layerIdx, const char *what) {
  if (value > kMaxRecordSize) {
    ZARN_printf("ZARN buffer planning: layer %d, %s of %llu bytes does not fit 32 bits\n", layerIdx, what,
                static_cast<unsigned long long>(value));
    return ZARN_STATUS_BAD_ARGS;
  }
  *word = static_cast<int32_t>(value);
  return 0;
}

int32_t toSize32(uint64_t value, uint32_t *size, int32_t layerIdx) {
  if (value > kMaxRecordSize) {
    ZARN_printf("ZARN buffer planning: layer %d, output size of %llu bytes does not fit a memory record\n",
                layerIdx, static_cast<unsigned long long>(value));
    return ZARN_STATUS_BAD_ARGS;
  }
  *size = static_cast<uint32_t>(value);
  return 0;
}

// Grows a memory record by `bytes`, refusing sizes beyond a 32-bit record.
int32_t growRecord(sZARN_MemRec_t *rec, uint64_t bytes, int32_t layerIdx) {
  const uint64_t grown = dimU(rec->size) + bytes;
  if (grown > kMaxRecordSize) {
    ZARN_printf("ZARN buffer planning: layer %d makes a memory record larger than %llu bytes\n", layerIdx,
                static_cast<unsigned long long>(kMaxRecordSize));
    return ZARN_STATUS_BAD_ARGS;
  }
  rec->size = static_cast<int32_t>(grown);
  return 0;
}

// Reuse (when on) and reservation of output 0's size.
int32_t reuseAndReserve(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[], uint64_t size64) {
  uint32_t size = 0;
  int32_t status = toSize32(size64, &size, layerIdx);
  if (status != 0) {
    return status;
  }
  if (cp->bufReuseMode != 0) {
    size = ZARN_reuseOutBuf(cp, layerIdx, size);
    g_reuseTable.sizes[layerIdx] = size;
  }
  return ZARN_reserveOutBuf(cp, layerIdx, memRecs, size);
}

// Padded extent: 40 up to 31, else rounded up to 32, plus 8.
uint64_t paddedExtent(int32_t extent) {
  const uint64_t e = dimU(extent);
  if (e <= 31) {
    return 40;
  }
  return ZARN_roundUp(e, 32) + 8;
}

int32_t carve(zarnLayerInitArgs_t *args, int32_t rec, uint32_t *offset, uint64_t bytes, uint8_t **out) {
  const sZARN_MemRec_t *memRec = &args->memRecs[rec];
  const uint64_t rounded = ZARN_roundUp(bytes, 128);
  if (static_cast<uint64_t>(*offset) + rounded > dimU(memRec->size)) {
    ZARN_printf("ZARN algInit: layer %d needs %llu bytes of memory record %d beyond its %d bytes\n",
                args->layerIdx, static_cast<unsigned long long>(rounded), rec, memRec->size);
    return ZARN_STATUS_BAD_ARGS;
  }
  *out = static_cast<uint8_t *>(memRec->base) + *offset;
  *offset += static_cast<uint32_t>(rounded);
  return 0;
}

// Batch items of a tensor, at least one: the convolution sizes its output for every image it writes.
uint64_t batchItems(const sZARN_DataParams_t *d) { return d->dim[ZARN_DIM_N] > 1 ? static_cast<uint64_t>(d->dim[ZARN_DIM_N]) : 1; }

} // namespace

zarnReuseTable_t *ZARN_getReuseTable(void) { return &g_reuseTable; }

void ZARN_clearReuseTable(void) { memset(&g_reuseTable, 0, sizeof(g_reuseTable)); }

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
  const int32_t n = walkCount(net);
  for (int32_t j = 0; j < n; j++) {
    const sZARN_Layer_t *layer = &net->layers[j];
    if (layer->layersGroupId == runGroupId) {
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

int32_t ZARN_reserveOutBuf(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[],
                           uint32_t size) {
  sZARN_Network_t *net = &createParams->network;
  sZARN_DataParams_t *out = &net->layers[layerIdx].outData[0];
  const uint64_t imagePitch = dimU(out->pitch[ZARN_PITCH_CHANNEL]) * dimU(out->dim[ZARN_DIM_C]) * dataElemSize(net);
  int32_t status = storePitch(&out->pitch[ZARN_PITCH_IMAGE], imagePitch, layerIdx, "image pitch");
  if (status != 0) {
    return status;
  }
  if (tooManyLayers(net) || ZARN_isReadByOtherGroup(net, createParams->runGroupId, out->dataId)) {
    return 0;
  }
  return growRecord(&memRecs[ZARN_REC_ARENA], static_cast<uint64_t>(size) + 128, layerIdx);
}

int32_t ZARN_placeOutBuf(const sZARN_CreateParams_t *createParams, int32_t layerIdx, uint32_t *arenaOffset,
                         const sZARN_MemRec_t memRecs[], uint8_t **bufEntry, uint32_t size) {
  const sZARN_Network_t *net = &createParams->network;
  const sZARN_DataParams_t *out = &net->layers[layerIdx].outData[0];
  if (tooManyLayers(net) || ZARN_isReadByOtherGroup(net, createParams->runGroupId, out->dataId) || size == 0) {
    *bufEntry = nullptr;
    return 0;
  }
  const sZARN_MemRec_t *arena = &memRecs[ZARN_REC_ARENA];
  const uint64_t rounded = ZARN_roundUp<uint64_t>(size, 128);
  if (static_cast<uint64_t>(*arenaOffset) + rounded > dimU(arena->size)) {
    ZARN_printf("ZARN algInit: layer %d output of %u bytes does not fit memory record 7 (%d bytes)\n", layerIdx,
                size, arena->size);
    *bufEntry = nullptr;
    return ZARN_STATUS_BAD_ARGS;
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
  if (tooManyLayers(net) || ZARN_isReadByOtherGroup(net, createParams->runGroupId, e)) {
    return size;
  }
  int32_t chosen = -1;
  uint16_t c = 0;
  for (int32_t j = layerIdx - 2; j >= 1; j--) {
    const uint32_t sizeJ = g_reuseTable.sizes[j];
    if (sizeJ == 0) {
      continue;
    }
    const sZARN_Layer_t *layerJ = &net->layers[j];
    const sZARN_DataParams_t *outJ = &layerJ->outData[0];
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
  for (int32_t m = layerIdx; m < numLayers; m++) {
    const int32_t numIn = inCount(&net->layers[m]);
    for (int32_t k = 0; k < numIn; k++) {
      if (g_reuseTable.inIds[m][k] == static_cast<uint16_t>(e)) {
        g_reuseTable.inIds[m][k] = c;
      }
    }
  }
  g_reuseTable.outIds[layerIdx][0] = c;
  return 0;
}

namespace {

// Gives output 0 planes of `lines` lines of `line` bytes (line and channel pitches) and reserves all its planes.
int32_t storePlanesAndReserve(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[], uint64_t line,
                              uint64_t lines) {
  sZARN_Network_t *net = &cp->network;
  sZARN_DataParams_t *out = &net->layers[layerIdx].outData[0];
  int32_t status = storePitch(&out->pitch[ZARN_PITCH_LINE], line, layerIdx, "line pitch");
  if (status == 0) {
    status = storePitch(&out->pitch[ZARN_PITCH_CHANNEL], lines * line, layerIdx, "channel pitch");
  }
  if (status != 0) {
    return status;
  }
  const uint64_t size = lines * line * dimU(out->dim[ZARN_DIM_N]) * dimU(out->dim[ZARN_DIM_C]) * dataElemSize(net);
  return reuseAndReserve(cp, layerIdx, memRecs, size);
}

} // namespace

int32_t ZARN_setPaddedPitches(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  const sZARN_DataParams_t *out = &createParams->network.layers[layerIdx].outData[0];
  return storePlanesAndReserve(createParams, layerIdx, memRecs, paddedExtent(out->dim[ZARN_DIM_W]),
                               paddedExtent(out->dim[ZARN_DIM_H]));
}

int32_t ZARN_allocInnerProduct(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  sZARN_DataParams_t *out = &cp->network.layers[layerIdx].outData[0];
  const uint64_t line = ZARN_roundUp(dimU(out->dim[ZARN_DIM_W]) + 8, 32);
  const uint64_t lines = dimU(out->dim[ZARN_DIM_H]) + 8;
  const int32_t status =
      storePitch(&out->pitch[ZARN_PITCH_IMAGE], line * lines * dimU(out->dim[ZARN_DIM_C]), layerIdx, "image pitch");
  if (status != 0) {
    return status;
  }
  return storePlanesAndReserve(cp, layerIdx, memRecs, line, lines);
}

int32_t ZARN_allocSoftmax(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  const sZARN_DataParams_t *out = &cp->network.layers[layerIdx].outData[0];
  return storePlanesAndReserve(cp, layerIdx, memRecs, dimU(out->dim[ZARN_DIM_W]) + 8, dimU(out->dim[ZARN_DIM_H]) + 8);
}

int32_t ZARN_allocConcat(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  const sZARN_DataParams_t *out = &cp->network.layers[layerIdx].outData[0];
  const uint64_t w = dimU(out->dim[ZARN_DIM_W]);
  const uint64_t h = dimU(out->dim[ZARN_DIM_H]);
  const uint64_t line = w > 31 ? ZARN_roundUp(w, 32) + 8 : 40;
  const uint64_t lines = h <= 1 ? h + 8 : (h <= 31 ? 40 : ZARN_roundUp(h, 32) + 8);
  return storePlanesAndReserve(cp, layerIdx, memRecs, line, lines);
}

int32_t ZARN_allocFlatten(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]) {
  sZARN_Network_t *net = &cp->network;
  sZARN_DataParams_t *out = &net->layers[layerIdx].outData[0];
  const uint64_t w = dimU(out->dim[ZARN_DIM_W]);
  const uint64_t h = dimU(out->dim[ZARN_DIM_H]);
  int32_t status = storePitch(&out->pitch[ZARN_PITCH_LINE], w + 8, layerIdx, "line pitch");
  if (status == 0) {
    status = storePitch(&out->pitch[ZARN_PITCH_CHANNEL], w * h, layerIdx, "channel pitch");
  }
  if (status != 0) {
    return status;
  }
  const uint64_t size = (w + 8) * (h + 8) * dimU(out->dim[ZARN_DIM_N]) * dimU(out->dim[ZARN_DIM_C]) * dataElemSize(net);
  return reuseAndReserve(cp, layerIdx, memRecs, size);
}

int32_t ZARN_allocNone(sZARN_CreateParams_t *, int32_t, sZARN_MemRec_t[]) { return 0; }

int32_t ZARN_allocConvWithPlan(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[],
                               const zarnConv2dBlockParams_t *plan) {
  sZARN_Network_t *net = &cp->network;
  sZARN_Layer_t *layer = &net->layers[layerIdx];
  sZARN_DataParams_t *out = &layer->outData[0];
  const int32_t *words = layer->layerParams.words;
  const int32_t groups = words[ZARN_CONV_W_NUM_GROUPS];
  if (groups <= 0 || groups > ZARN_CONV_MAX_GROUPS) {
    ZARN_printf("ZARN algAlloc: layer %d, numGroups %d is outside 1 to %d\n", layerIdx, groups,
                ZARN_CONV_MAX_GROUPS);
    return ZARN_STATUS_BAD_ARGS;
  }
  const uint64_t g = static_cast<uint64_t>(groups);
  const uint64_t outT = static_cast<uint64_t>(plan->numOutChs) * g;
  const uint64_t inT = static_cast<uint64_t>(plan->numInChs) * g;
  const uint64_t obw = plan->outBlkWidth;
  const uint64_t obh = plan->outBlkHeight;
  const uint64_t w = dimU(out->dim[ZARN_DIM_W]);
  const uint64_t h = dimU(out->dim[ZARN_DIM_H]);
  const uint64_t wr = (obw == 0 || w < obw) ? obw : ZARN_roundUp(w, obw);
  const uint64_t hr = (obh == 0 || h < obh) ? obh : ZARN_roundUp(h, obh);
  const uint64_t paddedLine = ZARN_roundUp(wr, 32) + 8;
  const uint64_t paddedLines = ZARN_roundUp(hr, 32) + 8;

  // Padded pitches unless every reader is an inner-product layer.
  bool paddedReader = false;
  const int32_t n = walkCount(net);
  for (int32_t j = 0; j < n && !paddedReader; j++) {
    const sZARN_Layer_t *reader = &net->layers[j];
    if (reader->layerType == ZARN_InnerProductLayer) {
      continue;
    }
    const int32_t numIn = inCount(reader);
    for (int32_t k = 0; k < numIn; k++) {
      if (reader->inData[k].dataId == out->dataId) {
        paddedReader = true;
        break;
      }
    }
  }
  const uint64_t line = paddedReader ? paddedLine : w;
  const uint64_t chan = paddedReader ? paddedLines * paddedLine : w * h;
  int32_t status = storePitch(&out->pitch[ZARN_PITCH_LINE], line, layerIdx, "line pitch");
  if (status == 0) {
    status = storePitch(&out->pitch[ZARN_PITCH_CHANNEL], chan, layerIdx, "channel pitch");
  }
  if (status != 0) {
    return status;
  }
  const uint64_t des = dataElemSize(net);
  // One image of the output; the layer writes every batch item, one image pitch apart.
  const uint64_t size = paddedLine * paddedLines * outT * des;

  const uint64_t kw = dimU(words[ZARN_CONV_W_KERNEL_W]);
  const uint64_t kh = dimU(words[ZARN_CONV_W_KERNEL_H]);
  const uint64_t wes = dimU(net->weightsElemSize);
  // Offsets only for the coefficient form the layer is really packed in (the routing of the convolution).
  const uint64_t x = ZARN_conv2dDenseForm(reinterpret_cast<const sZARN_ConvParams_t *>(words))
                         ? 8
                         : ZARN_roundUp(8 * kw * kh * outT * inT, 8192);
  const uint64_t params = 64 * g + 2 * outT * inT / g + 384 + 4 * wes * outT * inT * kw * kh / g + x / g;
  status = growRecord(&memRecs[ZARN_REC_PARAMS], params, layerIdx);
  if (status != 0) {
    return status;
  }
  uint64_t work = 128;
  if (plan->numProcItrs >= 2 && des != 0) {
    work = size * plan->numProcItrs / des * static_cast<uint64_t>(static_cast<uint16_t>(net->convBlockFactor));
  }
  status = growRecord(&memRecs[ZARN_REC_ARENA], work + 128, layerIdx);
  if (status != 0) {
    return status;
  }
  status = reuseAndReserve(cp, layerIdx, memRecs, size * batchItems(out));
  if (status != 0) {
    return status;
  }
  return storePitch(&out->pitch[ZARN_PITCH_IMAGE], outT * chan * des, layerIdx, "image pitch");
}

// ---- algInit set-up steps ----

int32_t ZARN_initSizeFlatten(zarnLayerInitArgs_t *args, uint32_t *size) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_DataParams_t *out = &net->layers[args->layerIdx].outData[0];
  const uint64_t bytes = dimU(out->dim[ZARN_DIM_N]) * dimU(out->dim[ZARN_DIM_C]) * dataElemSize(net) *
                         (dimU(out->dim[ZARN_DIM_H]) + 8) * (dimU(out->dim[ZARN_DIM_W]) + 8);
  return toSize32(bytes, size, args->layerIdx);
}

int32_t ZARN_initSizeConv(zarnLayerInitArgs_t *args, uint32_t *size) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const uint64_t outT = static_cast<uint64_t>(args->ctx->conv.blockParams.numOutChs) *
                        dimU(layer->layerParams.words[ZARN_CONV_W_NUM_GROUPS]);
  const uint64_t line = dimU(out->pitch[ZARN_PITCH_LINE]);
  const uint64_t chan = dimU(out->pitch[ZARN_PITCH_CHANNEL]);
  const uint64_t planes = outT * batchItems(out);
  uint64_t elems = chan * planes;
  // The layer writes every plane 4 lines and 4 columns in. Unpadded pitches (an output only inner-product
  // layers read, or none) leave no border for that, so the last plane runs past planes x channel pitch: the
  // buffer then ends where the last written element does.
  const uint64_t h = dimU(out->dim[ZARN_DIM_H]), w = dimU(out->dim[ZARN_DIM_W]);
  if (planes > 0 && h > 0 && w > 0) {
    const uint64_t written = ZARN_BUF_BORDER * line + ZARN_BUF_BORDER + (planes - 1) * chan + (h - 1) * line + w;
    elems = written > elems ? written : elems;
  }
  return toSize32(elems * dataElemSize(net), size, args->layerIdx);
}

namespace {

int32_t saturateCount(uint64_t value) { return value > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(value); }

void setCounts(zarnLayerInitArgs_t *args, uint64_t dense) {
  args->ctx->denseMacsPerPixel = saturateCount(dense);
  args->ctx->nonZeroMacsPerPixel = saturateCount(dense);
}

} // namespace

void ZARN_countsOutC(zarnLayerInitArgs_t *args) {
  const sZARN_Layer_t *layer = &args->createParams->network.layers[args->layerIdx];
  setCounts(args, dimU(layer->outData[0].dim[ZARN_DIM_C]));
}

void ZARN_countsEltWise(zarnLayerInitArgs_t *args) {
  const sZARN_Layer_t *layer = &args->createParams->network.layers[args->layerIdx];
  setCounts(args, dimU(layer->outData[0].dim[ZARN_DIM_C]) * dimU(layer->layerParams.words[ZARN_ELTWISE_W_NUM_INPUTS]));
}

void ZARN_countsInCxOutC(zarnLayerInitArgs_t *args) {
  const sZARN_Layer_t *layer = &args->createParams->network.layers[args->layerIdx];
  setCounts(args, dimU(layer->inData[0].dim[ZARN_DIM_C]) * dimU(layer->outData[0].dim[ZARN_DIM_C]));
}

void ZARN_countsZero(zarnLayerInitArgs_t *args) { setCounts(args, 0); }

int32_t ZARN_sliceSetup(zarnLayerInitArgs_t *args) {
  sZARN_Network_t *net = &args->createParamsCopy->network;
  sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  if (inCount(layer) < 1) {
    return 0;
  }
  const sZARN_DataParams_t *src = ZARN_getDataParams(net, layer->inData[0].dataId);
  if (src == nullptr) {
    return 0;
  }
  const int32_t numOut = outCount(layer);
  const uint64_t des = dataElemSize(net);
  // The outputs alias consecutive parts of the input's buffer: together they must lie within it.
  const uint64_t available = dimU(src->dim[ZARN_DIM_N]) * dimU(src->dim[ZARN_DIM_C]) * dimU(src->pitch[ZARN_PITCH_CHANNEL]) * des;
  uint64_t needed = 0;
  for (int32_t m = 0; m < numOut; m++) {
    sZARN_DataParams_t *out = &layer->outData[m];
    out->pitch[ZARN_PITCH_IMAGE] = src->pitch[ZARN_PITCH_IMAGE];
    out->pitch[ZARN_PITCH_CHANNEL] = src->pitch[ZARN_PITCH_CHANNEL];
    out->pitch[ZARN_PITCH_LINE] = src->pitch[ZARN_PITCH_LINE];
    needed += dimU(out->dim[ZARN_DIM_N]) * dimU(out->dim[ZARN_DIM_C]) * dimU(out->pitch[ZARN_PITCH_CHANNEL]) * des;
    // Each output keeps the input's lines: its planes can be no higher and no wider than the input's.
    if (out->dim[ZARN_DIM_H] > src->dim[ZARN_DIM_H] || out->dim[ZARN_DIM_W] > src->dim[ZARN_DIM_W]) {
      ZARN_printf("ZARN algInit: slice layer %d output %d (data id %d) of %d x %d (H x W) is larger than the %d x %d "
                  "of input data id %d\n",
                  args->layerIdx, m, out->dataId, out->dim[ZARN_DIM_H], out->dim[ZARN_DIM_W], src->dim[ZARN_DIM_H],
                  src->dim[ZARN_DIM_W], layer->inData[0].dataId);
      return ZARN_STATUS_BAD_ARGS;
    }
  }
  if (needed > available) {
    ZARN_printf("ZARN algInit: slice layer %d outputs need %llu bytes but input data id %d holds %llu\n",
                args->layerIdx, static_cast<unsigned long long>(needed), layer->inData[0].dataId,
                static_cast<unsigned long long>(available));
    return ZARN_STATUS_BAD_ARGS;
  }
  // A buffer known only at run time (the caller's, or a shared one) is resolved by the executive per frame.
  uint8_t *base = args->obj->bufTable[layer->inData[0].dataId & 0xFF];
  if (base == nullptr) {
    return 0;
  }
  for (int32_t m = 0; m < numOut; m++) {
    const sZARN_DataParams_t *out = &layer->outData[m];
    args->obj->bufTable[out->dataId & 0xFF] = base;
    base += dimU(out->dim[ZARN_DIM_N]) * dimU(out->dim[ZARN_DIM_C]) * dimU(out->pitch[ZARN_PITCH_CHANNEL]) * des;
  }
  return 0;
}

int32_t ZARN_convCarveParamBufs(zarnLayerInitArgs_t *args) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const int32_t *words = layer->layerParams.words;
  const int32_t groups = words[ZARN_CONV_W_NUM_GROUPS];
  if (groups <= 0 || groups > ZARN_CONV_MAX_GROUPS) {
    ZARN_printf("ZARN algInit: layer %d, numGroups %d is outside 1 to %d\n", args->layerIdx, groups,
                ZARN_CONV_MAX_GROUPS);
    return ZARN_STATUS_BAD_ARGS;
  }
  const zarnConv2dBlockParams_t *plan = &args->ctx->conv.blockParams;
  const uint64_t g = static_cast<uint64_t>(groups);
  const uint64_t outT = static_cast<uint64_t>(plan->numOutChs) * g;
  const uint64_t inT = static_cast<uint64_t>(plan->numInChs) * g;
  const uint64_t kw = dimU(words[ZARN_CONV_W_KERNEL_W]);
  const uint64_t kh = dimU(words[ZARN_CONV_W_KERNEL_H]);
  const uint64_t wes = dimU(net->weightsElemSize);
  // Offsets only for the coefficient form the layer is really packed in (the routing of the convolution).
  const uint64_t x = ZARN_conv2dDenseForm(reinterpret_cast<const sZARN_ConvParams_t *>(words))
                         ? 8
                         : ZARN_roundUp(8 * kw * kh * outT * inT, 8192);
  uint8_t *count = nullptr, *coeff = nullptr, *offset = nullptr;
  int32_t status = carve(args, ZARN_REC_PARAMS, args->paramsOffset, 64 * g + 2 * outT * inT / g, &count);
  if (status == 0) {
    status = carve(args, ZARN_REC_PARAMS, args->paramsOffset, 4 * wes * outT * inT * kw * kh / g, &coeff);
  }
  if (status == 0) {
    status = carve(args, ZARN_REC_PARAMS, args->paramsOffset, x / g, &offset);
  }
  if (status != 0) {
    return status;
  }
  args->ctx->conv.countBuf = reinterpret_cast<uint16_t *>(count);
  args->ctx->conv.coeffBuf = coeff;
  args->ctx->conv.offsetBuf = reinterpret_cast<uint16_t *>(offset);
  return 0;
}

int32_t ZARN_convReserveWorkBuf(zarnLayerInitArgs_t *args) {
  const sZARN_Network_t *net = &args->createParams->network;
  const sZARN_Layer_t *layer = &net->layers[args->layerIdx];
  const sZARN_DataParams_t *out = &layer->outData[0];
  const zarnConv2dBlockParams_t *plan = &args->ctx->conv.blockParams;
  uint64_t bytes = 128;
  if (plan->numProcItrs >= 2) {
    const uint64_t outT = static_cast<uint64_t>(plan->numOutChs) * dimU(layer->layerParams.words[ZARN_CONV_W_NUM_GROUPS]);
    bytes = plan->numProcItrs * outT * (dimU(out->dim[ZARN_DIM_W]) + 8) * (dimU(out->dim[ZARN_DIM_H]) + 8) *
            dimU(net->convBlockFactor);
  }
  return carve(args, ZARN_REC_ARENA, args->arenaOffset, bytes, &args->ctx->conv.workBuf);
}
