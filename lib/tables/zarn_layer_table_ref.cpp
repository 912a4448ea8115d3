// orvel_bench_ref's layer-type table: the shared steps (the convolution set-up without writing packed
// coefficients, which its process never reads), and the reference-only process functions that write
// each layer's reference result (soft-max, detection output and slice as in orvel_bench).
#include "zarn_alg.h"
#include "zarn_layer_entries.h"
#include "zarn_concat.h"
#include "zarn_argmax_refonly.h"
#include "zarn_batchnorm_refonly.h"
#include "zarn_conv2d_init.h"
#include "zarn_conv2d_process_refonly.h"
#include "zarn_crop.h"
#include "zarn_deconv_process_refonly.h"
#include "zarn_detection_output.h"
#include "zarn_flatten.h"
#include "zarn_innerproduct_process_refonly.h"
#include "zarn_pool_process_refonly.h"
#include "zarn_eltwise_process_refonly.h"
#include "zarn_softmax.h"

namespace {

struct LayerTable {
  zarnLayerTypeEntry_t entries[ZARN_NumLayerTypes];

  LayerTable() {
    ZARN_setCommonLayerEntries(entries);
    entries[ZARN_ConvolutionLayer].process = ZARN_convProcessRef;
    entries[ZARN_ConvolutionLayer].setup = ZARN_convInitSetupCountsOnly;
    entries[ZARN_Deconv2DLayer].process = ZARN_deconvProcessRef;
    entries[ZARN_PoolingLayer].process = ZARN_poolingProcessRef;
    entries[ZARN_BatchNormLayer].process = ZARN_batchNormProcessRef;
    entries[ZARN_ArgMaxLayer].process = ZARN_argMaxProcessRef;
    entries[ZARN_SoftMaxLayer].process = ZARN_softmaxProcess;
    entries[ZARN_DetectionOutputLayer].process = ZARN_detectionOutputProcess;
    entries[ZARN_CropLayer].process = ZARN_cropProcessRef;
    entries[ZARN_FlattenLayer].process = ZARN_flattenProcessRef;
    entries[ZARN_ConcatLayer].process = ZARN_concatProcessRef;
    entries[ZARN_InnerProductLayer].process = ZARN_innerProductProcessRef;
    entries[ZARN_EltWiseLayer].process = ZARN_eltWiseProcessRef;
  }
};

} // namespace

const zarnLayerTypeEntry_t *ZARN_getLayerTypeEntry(int32_t layerType) {
  static const LayerTable table;
  return ZARN_findLayerTypeEntry(table.entries, layerType);
}
