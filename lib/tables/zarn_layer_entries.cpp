// The steps both programs share for every layer type: algAlloc sizing, algInit checks, placement, operation
// counts and extra set-up. Each program's table adds its process functions.
#include "zarn_alg.h"
#include "zarn_layer_entries.h"
#include "zarn_argmax.h"
#include "zarn_batchnorm.h"
#include "zarn_bufplan.h"
#include "zarn_concat.h"
#include "zarn_conv2d_init.h"
#include "zarn_crop.h"
#include "zarn_deconv_check.h"
#include "zarn_detection_output.h"
#include "zarn_flatten.h"
#include "zarn_innerproduct.h"
#include "zarn_pool_check.h"
#include "zarn_eltwise_check.h"
#include "zarn_softmax.h"

namespace {

using AllocFxn = decltype(zarnLayerTypeEntry_t::alloc);
using CountsFxn = decltype(zarnLayerTypeEntry_t::counts);

// A layer type whose output 0 is sized, reused and placed in the arena: its sizing and its operation counts.
zarnLayerTypeEntry_t placingEntry(AllocFxn alloc, CountsFxn counts) {
  // Value-initialising leaves every field not set below null or 0, so check, setup, maxDim and the
  // other flags start empty.
  zarnLayerTypeEntry_t entry{};
  entry.alloc = alloc;
  entry.counts = counts;
  entry.placesOutput = 1;
  return entry;
}

}  // namespace

// Every one of the ZARN_NumLayerTypes entries is reset first, so any type not named below keeps a
// null alloc and is not found by ZARN_findLayerTypeEntry. Order matters: each placingEntry
// assignment replaces the whole entry, so a type's check, setup or limits must be set after it.
void ZARN_setCommonLayerEntries(zarnLayerTypeEntry_t table[ZARN_NumLayerTypes]) {
  for (int32_t t = 0; t < ZARN_NumLayerTypes; t++) {
    table[t] = zarnLayerTypeEntry_t{};
  }

  // Convolution's entry is filled only by its own helper, not by placingEntry.
  ZARN_setConvLayerEntry(&table[ZARN_ConvolutionLayer]);

  table[ZARN_PoolingLayer] = placingEntry(ZARN_setPaddedPitches, ZARN_countsOutC);
  table[ZARN_PoolingLayer].check = ZARN_poolingInitCheck;
  table[ZARN_PoolingLayer].groupCheck = ZARN_poolingInitEdgeCheck;
  table[ZARN_EltWiseLayer] = placingEntry(ZARN_setPaddedPitches, ZARN_countsEltWise);
  table[ZARN_EltWiseLayer].check = ZARN_eltWiseInitCheck;
  table[ZARN_InnerProductLayer] = placingEntry(ZARN_allocInnerProduct, ZARN_countsInCxOutC);
  table[ZARN_InnerProductLayer].check = ZARN_innerProductInitCheck;
  table[ZARN_InnerProductLayer].setup = ZARN_innerProductInitSetup;
  table[ZARN_InnerProductLayer].maxDim = ZARN_MAX_DIM_VECTOR;
  table[ZARN_BatchNormLayer] = placingEntry(ZARN_setPaddedPitches, ZARN_countsOutC);
  table[ZARN_BatchNormLayer].check = ZARN_batchNormInitCheck;
  table[ZARN_Deconv2DLayer] = placingEntry(ZARN_setPaddedPitches, ZARN_countsOutC);
  // This helper runs after placingEntry, so what it writes is not replaced by that reset of the
  // entry.
  ZARN_setDeconvLayerEntry(&table[ZARN_Deconv2DLayer]);
  table[ZARN_ConcatLayer] = placingEntry(ZARN_allocConcat, ZARN_countsZero);
  table[ZARN_ConcatLayer].check = ZARN_concatInitCheck;
  table[ZARN_CropLayer] = placingEntry(ZARN_setPaddedPitches, ZARN_countsOutC);
  table[ZARN_CropLayer].check = ZARN_cropInitCheck;
  table[ZARN_ArgMaxLayer] = placingEntry(ZARN_setPaddedPitches, ZARN_countsInCxOutC);
  table[ZARN_ArgMaxLayer].check = ZARN_argMaxInitCheck;

  // The reference lets the following lines fill the table entry in place.
  zarnLayerTypeEntry_t &softmax = table[ZARN_SoftMaxLayer];
  softmax = placingEntry(ZARN_allocSoftmax, ZARN_countsOutC);
  softmax.check = ZARN_softmaxInitCheck;
  // Soft-max's check compares output 0's images, width and channels with the input, so it is
  // flagged to run after the output is placed.
  softmax.checkAfterPlace = 1;

  // Sized by algAlloc, refused by algInit.
  zarnLayerTypeEntry_t &bias = table[ZARN_BiasLayer];
  // Bias gets no placingEntry: placesOutput stays 0, and its non-null alloc still lets the lookup
  // find it.
  bias.alloc = ZARN_setPaddedPitches;
  bias.refusedByInit = 1;

  // Slice is neither sized nor placed (ZARN_allocNone, placesOutput 0) and counts no operations.
  zarnLayerTypeEntry_t &slice = table[ZARN_SliceLayer];
  slice.alloc = ZARN_allocNone;
  slice.counts = ZARN_countsZero;
  slice.setup = ZARN_sliceSetup;
  slice.inExecutive = 1;

  zarnLayerTypeEntry_t &flatten = table[ZARN_FlattenLayer];
  flatten = placingEntry(ZARN_allocFlatten, ZARN_countsOutC);
  flatten.outSize = ZARN_initSizeFlatten;
  // Flatten takes its output Q from its input and has its own output sizing.
  flatten.outQFromInput = 1;
  flatten.check = ZARN_flattenInitCheck;
  flatten.maxDim = ZARN_MAX_DIM_VECTOR;

  zarnLayerTypeEntry_t &detection = table[ZARN_DetectionOutputLayer];
  detection = placingEntry(ZARN_detectionOutputAlloc, ZARN_countsOutC);
  detection.setup = ZARN_detectionOutputSetup;
}

// The lookup returns nullptr for a type outside [0, ZARN_NumLayerTypes) or for an entry with a
// null alloc. A non-null result therefore always has a sizing step.
const zarnLayerTypeEntry_t *ZARN_findLayerTypeEntry(const zarnLayerTypeEntry_t table[ZARN_NumLayerTypes],
                                                    int32_t layerType) {
  if (layerType < 0 || layerType >= ZARN_NumLayerTypes) {
    return nullptr;
  }
  const zarnLayerTypeEntry_t *entry = &table[layerType];
  return entry->alloc != nullptr ? entry : nullptr;
}
