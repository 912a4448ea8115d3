// orvel_bench's layer-type table: the shared steps, and the process functions that run each layer through
// the accelerator path and compare it with its reference.
#include "zarn_alg.h"
#include "zarn_layer_entries.h"
#include "zarn_concat.h"
#include "zarn_crop.h"
#include "zarn_argmax.h"
#include "zarn_batchnorm.h"
#include "zarn_detection_output.h"
#include "zarn_flatten.h"
#include "zarn_softmax.h"
#include "zarn_conv2d_engine.h"
#include "zarn_innerproduct.h"
#include "zarn_deconv.h"
#include "zarn_pool_process.h"
#include "zarn_eltwise_process.h"

namespace {

struct LayerTable {
  zarnLayerTypeEntry_t entries[ZARN_NumLayerTypes];

  LayerTable() {
    // ZARN_setCommonLayerEntries value-initialises every entry before filling the shared fields,
    // so it has to run first; the assignments below then set only the process pointers and leave
    // each alloc, counts and setup as the shared step left them.
    ZARN_setCommonLayerEntries(entries);
    // Twelve types get an accelerator-path process here; the slice and bias entries keep the null
    // process the shared step gave them.
    entries[ZARN_SoftMaxLayer].process = ZARN_softmaxProcess;
    entries[ZARN_DetectionOutputLayer].process = ZARN_detectionOutputProcess;
    entries[ZARN_ConvolutionLayer].process = ZARN_convProcess;
    entries[ZARN_CropLayer].process = ZARN_cropProcess;
    entries[ZARN_FlattenLayer].process = ZARN_flattenProcess;
    entries[ZARN_ConcatLayer].process = ZARN_concatProcess;
    entries[ZARN_InnerProductLayer].process = ZARN_innerProductProcess;
    entries[ZARN_Deconv2DLayer].process = ZARN_deconvProcess;
    entries[ZARN_PoolingLayer].process = ZARN_poolingProcess;
    entries[ZARN_BatchNormLayer].process = ZARN_batchNormProcess;
    entries[ZARN_ArgMaxLayer].process = ZARN_argMaxProcess;
    entries[ZARN_EltWiseLayer].process = ZARN_eltWiseProcess;
  }
};

} // namespace

const zarnLayerTypeEntry_t *ZARN_getLayerTypeEntry(int32_t layerType) {
  // A function-local static is built once, on the first call, and every later lookup reads the
  // same table.
  static const LayerTable table;
  // The result is null for an index outside the table and for any type whose shared entry has no
  // alloc.
  return ZARN_findLayerTypeEntry(table.entries, layerType);
}
