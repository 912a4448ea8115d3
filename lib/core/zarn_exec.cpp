// Network executive: runs one frame through the layers of the running group.
//
// Buffers are resolved per layer and per frame: group inputs and outputs from the caller's descriptors, all
// others from the instance's buffer table. Slice layers are resolved here: their outputs alias parts of their
// input's buffer where the slice rule places them (ZARN_slicePlan), taken from the input's address in this
// frame.
#include <cstring>

#include "zarn_alg.h"
#include "zarn_bufplan.h"
#include "zarn_exec.h"
#include "zarn_planes.h"
#include "zarn_printf.h"

namespace {

// The three program-wide local block buffers of scratch entries 3, 4 and 5.
alignas(64) uint8_t g_blockBufs[3][ZARN_BLOCK_BUF_SIZE];

int32_t clampCount(int32_t n, int32_t max) { return n < 0 ? 0 : (n > max ? max : n); }

uint64_t dimU(int32_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// 1 when a layer of another group has an output carrying the id.
bool producedByOtherGroup(const sZARN_Network_t *net, int32_t runGroupId, int32_t dataId) {
  for (int32_t j = 0; j < net->numLayers; j++) {
    const sZARN_Layer_t *layer = &net->layers[j];
    if (layer->layersGroupId == runGroupId) {
      continue;
    }
    const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
    for (int32_t m = 0; m < numOut; m++) {
      if (layer->outData[m].dataId == dataId) {
        return true;
      }
    }
  }
  return false;
}

sZARN_BufDesc_t *findDesc(const sZARN_BufDescList_t *list, int32_t dataId) {
  if (list == nullptr || list->bufDesc == nullptr) {
    return nullptr;
  }
  const int32_t n = clampCount(list->numBufs, ZARN_MAX_IN_BUFS);
  for (int32_t k = 0; k < n; k++) {
    sZARN_BufDesc_t *desc = list->bufDesc[k];
    if (desc != nullptr && desc->bufferId == dataId) {
      return desc;
    }
  }
  return nullptr;
}

// First valid element of a descriptor's buffer: buf + width x roiY + roiX.
uint8_t *descAddress(const sZARN_BufDesc_t *desc) {
  if (desc == nullptr || desc->buf == nullptr || desc->width < 0 || desc->roiX < 0 || desc->roiY < 0) {
    return nullptr;
  }
  return desc->buf + static_cast<size_t>(desc->width) * static_cast<size_t>(desc->roiY) + static_cast<size_t>(desc->roiX);
}

// Pitches of a tensor handed over in a descriptor: the line pitch is the width, the image pitch is
// width x height / N and the channel pitch is the image pitch / C.
void setPitchesFromDesc(sZARN_DataParams_t *params, const sZARN_BufDesc_t *desc) {
  const int64_t n = params->dim[ZARN_DIM_N] > 0 ? params->dim[ZARN_DIM_N] : 1;
  const int64_t c = params->dim[ZARN_DIM_C] > 0 ? params->dim[ZARN_DIM_C] : 1;
  const int64_t image = static_cast<int64_t>(desc->width) * static_cast<int64_t>(desc->height) / n;
  params->pitch[ZARN_PITCH_LINE] = desc->width;
  params->pitch[ZARN_PITCH_IMAGE] = static_cast<int32_t>(image);
  params->pitch[ZARN_PITCH_CHANNEL] = static_cast<int32_t>(image / c);
}

// Copies the valid region of every channel of every image of a slice output into the caller's buffer. The
// output starts at `src` in its input's buffer and lies at the pitches the slice rule gives it (`place`),
// whatever layout its producer writes (flatten's too); the caller's buffer has the pitches its descriptor gave
// `out`. Returns false, after a message, when the output does not fit it.
bool copySliceToCaller(const uint8_t *src, const zarnSliceOutPlace_t &place, const sZARN_DataParams_t *out,
                       uint8_t *dst, int32_t layerIdx) {
  const uint64_t n = dimU(out->dim[ZARN_DIM_N]), c = dimU(out->dim[ZARN_DIM_C]);
  const uint64_t h = dimU(out->dim[ZARN_DIM_H]), w = dimU(out->dim[ZARN_DIM_W]);
  const int64_t sImage = place.pitch[ZARN_PITCH_IMAGE], sChan = place.pitch[ZARN_PITCH_CHANNEL];
  const int64_t sLine = place.pitch[ZARN_PITCH_LINE];
  const uint64_t dLine = dimU(out->pitch[ZARN_PITCH_LINE]), dChan = dimU(out->pitch[ZARN_PITCH_CHANNEL]);
  const uint64_t dImage = dimU(out->pitch[ZARN_PITCH_IMAGE]);
  if (w + 8 > dLine || (h + 8) * dLine > dChan || c * dChan > dImage) {
    ZARN_printf("ZARN_SliceLayer %d: output data id %d (%llu x %llu x %llu x %llu) does not fit the caller's buffer "
                "of line pitch %llu; not copied\n",
                layerIdx, out->dataId, static_cast<unsigned long long>(n), static_cast<unsigned long long>(c),
                static_cast<unsigned long long>(h), static_cast<unsigned long long>(w),
                static_cast<unsigned long long>(dLine));
    return false;
  }
  const ptrdiff_t srcOrigin = ZARN_firstValidOffset(static_cast<int32_t>(sLine));
  const ptrdiff_t dstOrigin = ZARN_firstValidOffset(out->pitch[ZARN_PITCH_LINE]);
  for (uint64_t i = 0; i < n; i++) {
    const uint8_t *srcImage = src + ZARN_imageOffset(sImage, static_cast<int64_t>(i)) + srcOrigin;
    uint8_t *dstImage = dst + i * dImage + dstOrigin;
    for (uint64_t ch = 0; ch < c; ch++) {
      for (uint64_t y = 0; y < h; y++) {
        memcpy(dstImage + ch * dChan + y * dLine,
               srcImage + static_cast<ptrdiff_t>(ch) * sChan + static_cast<ptrdiff_t>(y) * sLine, w);
      }
    }
  }
  return true;
}

// The first buffer of a layer that could not be resolved, and why.
struct MissingBuffer {
  bool found = false;      // some buffer could not be resolved
  bool output = false;     // it is an output (else an input)
  int32_t index = 0;       // its index among the layer's inputs or outputs
  int32_t dataId = 0;      // the tensor's own data id
  bool fromCaller = false; // the buffer was to come from the caller's descriptors

  void note(bool isOutput, int32_t k, int32_t id, bool caller) {
    if (!found) {
      found = true;
      output = isOutput;
      index = k;
      dataId = id;
      fromCaller = caller;
    }
  }
};

// The index of the first layer with an output carrying the id, or -1.
int32_t producerIndex(const sZARN_Network_t *net, int32_t dataId) {
  const int32_t numLayers = clampCount(net->numLayers, 255);
  for (int32_t j = 0; j < numLayers; j++) {
    const int32_t numOut = clampCount(net->layers[j].numOutBufs, ZARN_MAX_OUT_BUFS);
    for (int32_t m = 0; m < numOut; m++) {
      if (net->layers[j].outData[m].dataId == dataId) {
        return j;
      }
    }
  }
  return -1;
}

// Names the layer, the tensor and what is wrong before the layer is skipped.
void printSkipped(const sZARN_Network_t *net, int32_t layerIdx, const MissingBuffer &missing) {
  ZARN_printf(" ZARN algProcess: layer %d (layer type %d) skipped: %s %d (data id %d) has no buffer: ", layerIdx,
              net->layers[layerIdx].layerType, missing.output ? "output" : "input", missing.index, missing.dataId);
  const int32_t producer = producerIndex(net, missing.dataId);
  if (missing.fromCaller) {
    ZARN_printf("the caller passed no buffer descriptor for data id %d\n", missing.dataId);
  } else if (missing.output) {
    ZARN_printf("no buffer was placed for it (its size is 0)\n");
  } else if (producer < 0) {
    ZARN_printf("no layer of the network writes data id %d\n", missing.dataId);
  } else if (producer >= layerIdx) {
    ZARN_printf("it is written by layer %d, which runs later\n", producer);
  } else {
    ZARN_printf("layer %d writes it but holds no buffer for it\n", producer);
  }
}

struct FrameState {
  zarnAlgObj_t *obj;             // the active copy
  sZARN_Network_t *net;          // the library's network copy
  const sZARN_CreateParams_t *cp;
  sZARN_BufDescList_t *inBufs;
  sZARN_BufDescList_t *outBufs;
};

// Slice: the outputs alias parts of input 0's buffer as resolved in this frame, each where the slice rule
// places it over the input's pitches of this frame (a group input's come from its descriptor). Returns 0, or
// ZARN_STATUS_UNSUPPORTED after a message when an output handed to the caller cannot be placed, lies beyond the
// input or does not fit the caller's buffer.
int32_t runSlice(FrameState *fs, int32_t layerIdx, sZARN_Layer_t *layer, uint8_t *inPtrs[]) {
  sZARN_Network_t *net = fs->net;
  const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
  const sZARN_DataParams_t *src = ZARN_getDataParams(net, layer->inData[0].dataId);
  if (src != nullptr) {
    for (int32_t m = 0; m < numOut; m++) {
      layer->outData[m].dataQ = src->dataQ;
    }
  }
  if (src == nullptr || inPtrs[0] == nullptr) {
    return 0;
  }
  const zarnSlicePlan_t plan = ZARN_slicePlan(net, layer, src);
  int32_t status = 0;
  for (int32_t m = 0; m < numOut; m++) {
    sZARN_DataParams_t *out = &layer->outData[m];
    const zarnSliceOutPlace_t place = ZARN_slicePlaceOutput(layer, &plan, m);
    for (int32_t p = 0; p < 3; p++) {
      out->pitch[p] = static_cast<int32_t>(place.pitch[p]);
    }
    const bool toCaller = ZARN_isReadByOtherGroup(net, fs->cp->runGroupId, out->dataId) != 0;
    // An output the rule cannot place, or beyond its input, has no buffer: a reader of the group is then
    // skipped, and the caller, who would get no values, is told by the status.
    if (!ZARN_slicePlanPlaces(&plan) || place.end > plan.inputBytes) {
      ZARN_printf("ZARN_SliceLayer %d: output data id %d %s input data id %d\n", layerIdx, out->dataId,
                  ZARN_slicePlanPlaces(&plan) ? "lies beyond" : "cannot be placed in the planes of",
                  layer->inData[0].dataId);
      fs->obj->bufTable[out->dataId] = nullptr;
      if (toCaller) {
        status = ZARN_STATUS_UNSUPPORTED;
      }
      continue;
    }
    uint8_t *alias = inPtrs[0] + place.offset;
    if (toCaller) {
      sZARN_BufDesc_t *desc = findDesc(fs->outBufs, out->dataId);
      uint8_t *dst = descAddress(desc);
      if (dst != nullptr) {
        setPitchesFromDesc(out, desc);
        if (!copySliceToCaller(alias, place, out, dst, layerIdx)) {
          status = ZARN_STATUS_UNSUPPORTED;
        }
      }
      fs->obj->bufTable[out->dataId] = dst;
    } else {
      fs->obj->bufTable[out->dataId] = alias;
    }
  }
  return status;
}

} // namespace

int32_t ZARN_algProcess(zarnAlgObj_t *handle, sZARN_BufDescList_t *inBufs, sZARN_BufDescList_t *outBufs,
                        sZARN_InArgs_t *inArgs, sZARN_OutArgs_t *outArgs) {
  ZARN_activateObj(handle);
  zarnAlgObj_t *obj = static_cast<zarnAlgObj_t *>(handle->memRec[ZARN_REC_ACTIVE_OBJ].base);
  sZARN_CreateParams_t *cp = obj->createParams;
  sZARN_Network_t *net = &cp->network;
  const zarnReuseTable_t *remap = obj->idRemap;
  const bool reuse = cp->bufReuseMode != 0;
  FrameState fs{obj, net, cp, inBufs, outBufs};

  zarnScratchMem_t scratch[ZARN_NUM_SCRATCH];
  for (int32_t s = 0; s < 3; s++) {
    scratch[s].base = obj->memRec[ZARN_REC_SCRATCH0 + s].base;
    scratch[s].size = obj->memRec[ZARN_REC_SCRATCH0 + s].size;
    scratch[s].reserved = 0;
    scratch[3 + s].base = g_blockBufs[s];
    scratch[3 + s].size = ZARN_BLOCK_BUF_SIZE;
    scratch[3 + s].reserved = 0;
  }

  // Q values of the caller's inputs, unless a data layer produces them.
  if (inBufs != nullptr && inBufs->bufDesc != nullptr && inArgs != nullptr) {
    const int32_t numIn = clampCount(inBufs->numBufs, ZARN_MAX_IN_BUFS);
    for (int32_t d = 0; d < numIn; d++) {
      const sZARN_BufDesc_t *desc = inBufs->bufDesc[d];
      if (desc == nullptr) {
        continue;
      }
      const int32_t producerType = ZARN_getProducerLayerType(net, desc->bufferId);
      sZARN_DataParams_t *params = ZARN_getDataParams(net, desc->bufferId);
      if (producerType != ZARN_DataLayer && params != nullptr) {
        params->dataQ = inArgs->inQ[d];
      }
    }
  }

  int32_t result = 0;
  int32_t block = 0;
  const int32_t numLayers = clampCount(net->numLayers, 255);
  for (int32_t i = 0; i < numLayers; i++) {
    sZARN_Layer_t *layer = &net->layers[i];
    if (layer->layersGroupId != cp->runGroupId) {
      continue;
    }
    zarnLayerContext_t *ctx = ZARN_getLayerContext(obj, block);
    uint8_t *inPtrs[ZARN_MAX_IN_BUFS] = {};
    uint8_t *outPtrs[ZARN_MAX_OUT_BUFS] = {};
    const int32_t numIn = clampCount(layer->numInBufs, ZARN_MAX_IN_BUFS);
    const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
    MissingBuffer missing;

    for (int32_t k = 0; k < numIn; k++) {
      const int32_t ownId = layer->inData[k].dataId;
      const int32_t id = reuse ? remap->inIds[i][k] : ownId;
      const bool fromCaller = producedByOtherGroup(net, cp->runGroupId, ownId);
      if (fromCaller) {
        sZARN_BufDesc_t *desc = findDesc(inBufs, id);
        uint8_t *addr = descAddress(desc);
        sZARN_DataParams_t *params = ZARN_getDataParams(net, id);
        if (addr != nullptr && params != nullptr) {
          setPitchesFromDesc(params, desc);
        }
        inPtrs[k] = addr;
        zarn_writeTraceDataBuf(addr, net, id);
      } else {
        inPtrs[k] = obj->bufTable[id & 0xFF];
      }
      if (inPtrs[k] == nullptr) {
        missing.note(false, k, ownId, fromCaller);
      }
    }

    const zarnLayerTypeEntry_t *entry = ZARN_getLayerTypeEntry(layer->layerType);
    const bool isSlice = entry != nullptr && entry->inExecutive;
    if (!isSlice) {
      for (int32_t m = 0; m < numOut; m++) {
        const int32_t d = layer->outData[m].dataId;
        const bool toCaller = ZARN_isReadByOtherGroup(net, cp->runGroupId, d) != 0;
        if (toCaller) {
          sZARN_BufDesc_t *desc = findDesc(outBufs, d);
          uint8_t *addr = descAddress(desc);
          if (addr != nullptr) {
            setPitchesFromDesc(&layer->outData[m], desc);
          }
          outPtrs[m] = addr;
          obj->bufTable[d] = addr;
        } else {
          uint8_t *addr = obj->bufTable[d];
          // An output that shares an earlier buffer is resolved at its first use.
          if (addr == nullptr && reuse && m == 0) {
            addr = obj->bufTable[remap->outIds[i][0] & 0xFF];
            obj->bufTable[d] = addr;
          }
          outPtrs[m] = addr;
        }
        if (outPtrs[m] == nullptr) {
          missing.note(true, m, d, toCaller);
        }
      }
    }

    ZARN_printf(" Layer %4d :", i);
    if (missing.found) {
      printSkipped(net, i, missing);
      result = ZARN_STATUS_UNSUPPORTED;
      block++;
      continue;
    }

    // Every layer a process runs writes its output 0 and, but for concatenation (which may join nothing),
    // reads its input 0: a layer that declares none of them is not run.
    if (!isSlice && entry != nullptr && entry->process != nullptr &&
        (numOut == 0 || (numIn == 0 && layer->layerType != ZARN_ConcatLayer))) {
      ZARN_printf(" layer %d (type %d) declares no %s buffer: skipped\n", i, layer->layerType,
                  numOut == 0 ? "output" : "input");
      result = ZARN_STATUS_UNSUPPORTED;
      block++;
      continue;
    }

    if (isSlice) {
      const int32_t sliceStatus = runSlice(&fs, i, layer, inPtrs);
      if (sliceStatus != 0) {
        result = sliceStatus;
      }
      ZARN_printf(" ZARN_SliceLayer \n");
      block++;
      continue;
    }
    if (entry != nullptr && entry->process != nullptr) {
      entry->process(obj, ctx, layer, inPtrs, outPtrs, scratch);
      if (entry->outQFromInput && numIn > 0) {
        const sZARN_DataParams_t *src = ZARN_getDataParams(net, layer->inData[0].dataId);
        if (src != nullptr) {
          layer->outData[0].dataQ = src->dataQ;
        }
      }
    } else {
      result = ZARN_STATUS_UNSUPPORTED;
    }

    const sZARN_DataParams_t *out0 = &layer->outData[0];
    double pixels = static_cast<double>(out0->dim[ZARN_DIM_H]) * static_cast<double>(out0->dim[ZARN_DIM_W]);
    if (layer->layerType == ZARN_ConvolutionLayer && layer->layerParams.words[ZARN_CONV_W_ENABLE_POOLING] == 1) {
      pixels *= 4;
    }
    const double dense = ctx->denseMacsPerPixel;
    const double nonZero = ctx->nonZeroMacsPerPixel;
    ZARN_printf(" #MMACs = %8.2f, %8.2f, Sparsity : %6.2f", dense * pixels / 1000000.0, nonZero * pixels / 1000000.0,
                100.0 - 100.0 * nonZero / dense);
    ZARN_printf("\n");
    zarn_writeTraceDataBuf(outPtrs[0], net, out0->dataId);
    block++;
  }

  if (outBufs != nullptr && outBufs->bufDesc != nullptr && outArgs != nullptr) {
    const int32_t numOutDescs = clampCount(outBufs->numBufs, ZARN_MAX_OUT_BUFS);
    for (int32_t d = 0; d < numOutDescs; d++) {
      const sZARN_BufDesc_t *desc = outBufs->bufDesc[d];
      const sZARN_DataParams_t *params = desc != nullptr ? ZARN_getDataParams(net, desc->bufferId) : nullptr;
      if (params != nullptr) {
        outArgs->outQ[d] = params->dataQ;
      }
    }
  }
  zarn_writeLayersMinMax(net);
  if (obj->procCount <= 255) {
    obj->procCount++;
  }
  ZARN_deactivateObj(handle);
  return result;
}
