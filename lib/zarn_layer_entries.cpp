// The steps both programs share for every layer type: algAlloc sizing, algInit checks, placement, operation
// counts and extra set-up. Each program's table adds its process functions.
#include "zarn_alg.h"
#include "zarn_bufplan.h"
#include "zarn_conv2d_init.h"
#include "zarn_detection_output.h"
#include "zarn_softmax.h"

// Fills only the fields common to both programs; this function assigns no process pointer itself,
// so each program's table sets those afterwards.
void ZARN_setCommonLayerEntries(zarnLayerTypeEntry_t table[ZARN_NumLayerTypes]) {
  for (int32_t t = 0; t < ZARN_NumLayerTypes; t++) {
    // Value-initialisation clears every pointer and flag, so any type not filled below keeps a
    // null alloc and ZARN_findLayerTypeEntry reports it as unknown.
    table[t] = zarnLayerTypeEntry_t{};
  }

  // The convolution's fields come from ZARN_setConvLayerEntry; the reference table later replaces
  // its setup with a set-up that only counts.
  ZARN_setConvLayerEntry(&table[ZARN_ConvolutionLayer]);

  zarnLayerTypeEntry_t &pooling = table[ZARN_PoolingLayer];
  pooling.alloc = ZARN_setPaddedPitches;
  pooling.counts = ZARN_countsOutC;
  pooling.placesOutput = 1;

  zarnLayerTypeEntry_t &eltWise = table[ZARN_EltWiseLayer];
  eltWise.alloc = ZARN_setPaddedPitches;
  eltWise.counts = ZARN_countsEltWise;
  eltWise.placesOutput = 1;

  zarnLayerTypeEntry_t &innerProduct = table[ZARN_InnerProductLayer];
  innerProduct.alloc = ZARN_allocInnerProduct;
  innerProduct.counts = ZARN_countsInCxOutC;
  innerProduct.placesOutput = 1;

  zarnLayerTypeEntry_t &softmax = table[ZARN_SoftMaxLayer];
  softmax.alloc = ZARN_allocSoftmax;
  softmax.check = ZARN_softmaxInitCheck;
  softmax.counts = ZARN_countsOutC;
  softmax.placesOutput = 1;
  // Among the entries filled directly here, only the soft-max has a check, and it is flagged to
  // run after placement.
  softmax.checkAfterPlace = 1;

  zarnLayerTypeEntry_t &batchNorm = table[ZARN_BatchNormLayer];
  batchNorm.alloc = ZARN_setPaddedPitches;
  batchNorm.counts = ZARN_countsOutC;
  batchNorm.placesOutput = 1;

  // Sized by algAlloc, refused by algInit.
  zarnLayerTypeEntry_t &bias = table[ZARN_BiasLayer];
  bias.alloc = ZARN_setPaddedPitches;
  // The bias entry sets no counts and no placesOutput.
  bias.refusedByInit = 1;

  zarnLayerTypeEntry_t &deconv = table[ZARN_Deconv2DLayer];
  deconv.alloc = ZARN_setPaddedPitches;
  deconv.counts = ZARN_countsOutC;
  deconv.placesOutput = 1;

  zarnLayerTypeEntry_t &concat = table[ZARN_ConcatLayer];
  concat.alloc = ZARN_allocConcat;
  // Concatenation and slice report zero operations through ZARN_countsZero.
  concat.counts = ZARN_countsZero;
  concat.placesOutput = 1;

  zarnLayerTypeEntry_t &slice = table[ZARN_SliceLayer];
  slice.alloc = ZARN_allocNone;
  slice.counts = ZARN_countsZero;
  slice.setup = ZARN_sliceSetup;
  // The slice is the only entry here without placesOutput; it has its own setup and is flagged
  // inExecutive instead.
  slice.inExecutive = 1;

  zarnLayerTypeEntry_t &crop = table[ZARN_CropLayer];
  crop.alloc = ZARN_setPaddedPitches;
  crop.counts = ZARN_countsOutC;
  crop.placesOutput = 1;

  zarnLayerTypeEntry_t &flatten = table[ZARN_FlattenLayer];
  flatten.alloc = ZARN_allocFlatten;
  flatten.outSize = ZARN_initSizeFlatten;
  flatten.counts = ZARN_countsOutC;
  flatten.placesOutput = 1;
  // The flatten entry alone sets outSize and outQFromInput, so its output size and output Q come
  // from these rather than from the layer description.
  flatten.outQFromInput = 1;

  zarnLayerTypeEntry_t &argMax = table[ZARN_ArgMaxLayer];
  argMax.alloc = ZARN_setPaddedPitches;
  argMax.counts = ZARN_countsInCxOutC;
  argMax.placesOutput = 1;

  zarnLayerTypeEntry_t &detection = table[ZARN_DetectionOutputLayer];
  detection.alloc = ZARN_detectionOutputAlloc;
  detection.counts = ZARN_countsOutC;
  detection.setup = ZARN_detectionOutputSetup;
  detection.placesOutput = 1;
}

const zarnLayerTypeEntry_t *ZARN_findLayerTypeEntry(const zarnLayerTypeEntry_t table[ZARN_NumLayerTypes],
                                                    int32_t layerType) {
  // Rejecting negative and too-large types keeps the read of table[layerType] inside the array.
  if (layerType < 0 || layerType >= ZARN_NumLayerTypes) {
    return nullptr;
  }
  const zarnLayerTypeEntry_t *entry = &table[layerType];
  // An entry counts as present only when alloc is set, so an in-range type left cleared also
  // returns null.
  return entry->alloc != nullptr ? entry : nullptr;
}
