// Error messages of the library's status codes and the layer table printed at the start of each test.
#include <cstdio>

#include "zarn_tb.h"

// Indexed by TB_ERROR_BASE minus the status code, so -1000 lands in slot 0 and -1120 in slot 120.
// Slots no message fills stay null as static storage, and tbPrintError reports a null slot as an
// undefined code. Every slot is null until tbInitErrorTable has run.
const char *tbErrorMessages[TB_NUM_ERROR_SLOTS];

// Indexed by a layer's layerType in tbPrintLayerTable, so the order of the names must follow the
// layer-type values. Each name is printed in a 30-character field, so the padding is widened to
// that width anyway.
const char *const tbLayerTypeNames[ZARN_NumLayerTypes] = {
    "ZARN_DataLayer           ",
    "ZARN_ConvolutionLayer    ",
    "ZARN_PoolingLayer        ",
    "ZARN_ReLULayer           ",
    "ZARN_PReLULayer          ",
    "ZARN_EltWiseLayer        ",
    "ZARN_InnerProductLayer   ",
    "ZARN_SoftMaxLayer        ",
    "ZARN_BatchNormLayer      ",
    "ZARN_BiasLayer           ",
    "ZARN_ScaleLayer          ",
    "ZARN_Deconv2DLayer       ",
    "ZARN_ConcatLayer         ",
    "ZARN_SplitLayer          ",
    "ZARN_SliceLayer          ",
    "ZARN_CropLayer           ",
    "ZARN_FlattenLayer       ",
    "ZARN_DropOutLayer        ",
    "ZARN_ArgMaxLayer         ",
    "ZARN_DetectionOutputLayer ",
    "ZARN_ReshapeLayer        ",
};

namespace {

// One status code and its message; the codes need not be consecutive.
struct ErrorText {
  int32_t code;
  const char *text;
};

// Codes leave gaps, for example -1025 to -1029, and those slots keep no message. Every code here
// must lie between -1000 and -1130, or tbInitErrorTable would write outside tbErrorMessages.
const ErrorText g_errorTexts[] = {
    {-1000, "Convolution layer error, invalid input width!"},
    {-1001, "Convolution layer error, invalid input height!"},
    {-1002, "Convolution layer error, invalid output width!"},
    {-1003, "Convolution layer error, invalid output height!"},
    {-1004, "Convolution layer error, invalid number of input channels!"},
    {-1005, "Convolution layer error, invalid number of output channels!"},
    {-1006, "Convolution layer error, invalid kernel width!"},
    {-1007, "Convolution layer error, invalid kernel height!"},
    {-1008, "Convolution layer error, invalid kernel type!"},
    {-1009, "Convolution layer error, invalid stride width!"},
    {-1010, "Convolution layer error, invalid stride height!"},
    {-1011, "Convolution layer error, output Q larger than sum of input Q and weights Q!"},
    {-1012, "Convolution layer pooling error, invalid pooling type!"},
    {-1013, "Convolution layer pooling error, invalid kernel width!"},
    {-1014, "Convolution layer pooling error, invalid kernel height!"},
    {-1015, "Convolution layer pooling error, invalid stride width!"},
    {-1016, "Convolution layer pooling error, invalid stride height!"},
    {-1017, "Deconvolution layer error, invalid input width!"},
    {-1018, "Deconvolution layer error, invalid input height!"},
    {-1019, "Deconvolution layer error, invalid output width!"},
    {-1020, "Deconvolution layer error, invalid output height!"},
    {-1021, "Deconvolution layer error, invalid number of input channels!"},
    {-1022, "Deconvolution layer error, invalid number of output channels!"},
    {-1023, "Deconvolution layer error, invalid number of groups!"},
    {-1024, "Deconvolution layer error, invalid stride!"},
    {-1030, "Eltwise layer error, invalid input width!"},
    {-1031, "Eltwise layer error, invalid input height!"},
    {-1032, "Eltwise layer error, invalid output width!"},
    {-1033, "Eltwise layer error, invalid output height!"},
    {-1034, "Eltwise layer error, invalid eltwise type!"},
    {-1035, "Eltwise layer error, invalid number of channels!"},
    {-1036, "Eltwise layer error, invalid input type!"},
    {-1040, "Pooling layer error, invalid input width!"},
    {-1041, "Pooling layer error, invalid input height!"},
    {-1042, "Pooling layer error, invalid output width!"},
    {-1043, "Pooling layer error, invalid output height!"},
    {-1044, "Pooling layer error, invalid pooling type!"},
    {-1045, "Pooling layer error, invalid number of channels!"},
    {-1046, "Pooling layer error, invalid kernel width!"},
    {-1047, "Pooling layer error, invalid kernel height!"},
    {-1048, "Pooling layer error, invalid stride width!"},
    {-1049, "Pooling layer error, invalid stride height!"},
    {-1050, "Pooling layer error, invalid input size!"},
    {-1060, "Inner product layer error, invalid number of input nodes!"},
    {-1061, "Inner product layer error, invalid number of output nodes!"},
    {-1062, "Inner product layer error, output Q larger than sum of input Q and weights Q!"},
    {-1070, "Argmax layer error, invalid number of channels!"},
    {-1080, "BatchNorm layer error, invalid input width!"},
    {-1081, "BatchNorm layer error, invalid input height!"},
    {-1082, "BatchNorm layer error, invalid output width!"},
    {-1083, "BatchNorm layer error, invalid output height!"},
    {-1084, "BatchNorm layer error, invalid number of channels!"},
    {-1085, "BatchNorm layer error, invalid enabling RELU!"},
    {-1086, "BatchNorm layer error, output Q larger than sum of input Q and weights Q!"},
    {-1090, "Crop layer error, invalid input width!"},
    {-1091, "Crop layer error, invalid input height!"},
    {-1092, "Crop layer error, invalid output width!"},
    {-1093, "Crop layer error, invalid output height!"},
    {-1094, "Crop layer error, invalid number of channels!"},
    {-1095, "Crop layer error, invalid ooffset width!"},
    {-1096, "Crop layer error, invalid offset height!"},
    {-1100, "Flatten layer error, invalid input width!"},
    {-1101, "Flatten layer error, invalid input height!"},
    {-1102, "Flatten layer error, invalid output width!"},
    {-1103, "Flatten layer error, invalid output height!"},
    {-1110, "Softmax layer error, invalid number of channels!"},
    {-1120, "Unsupported layer."},
    // The library's refusals in algAlloc and algInit that no layer check's code names.
    {ZARN_STATUS_LAYER_RANGE, "Layer error, a value beyond what the layer's arithmetic or transfers hold exactly!"},
    {ZARN_STATUS_LAYER_SHAPE, "Layer error, invalid inputs or outputs (their number, data ids or dimensions)!"},
    {ZARN_STATUS_LAYER_MEMORY, "Layer error, buffers do not fit the memory records!"},
    {ZARN_STATUS_NETWORK, "Network error, invalid number of layers or data element size!"},
};

// Adding or removing a message breaks the build until this count is changed with it.
static_assert(sizeof(g_errorTexts) / sizeof(g_errorTexts[0]) == 71, "the table holds 71 messages");
// Checks only that ZARN_STATUS_NETWORK has a slot; the other ZARN_STATUS_ codes are not checked
// here.
static_assert(TB_ERROR_BASE - ZARN_STATUS_NETWORK < TB_NUM_ERROR_SLOTS, "every library code has a slot");

} // namespace

// Repeated calls write the same text into the same slots. If two entries shared a code, the later
// one in the table would win.
void tbInitErrorTable(void) {
  for (const ErrorText &e : g_errorTexts) {
    tbErrorMessages[TB_ERROR_BASE - e.code] = e.text;
  }
}

// Statuses outside the table print a one-line notice instead of the banner.
void tbPrintError(int32_t status) {
  if (status == 0) {
    return;
  }
  // Computed in 64 bits: the most negative status must not overflow the index.
  int64_t index = static_cast<int64_t>(TB_ERROR_BASE) - status;
  // Example: status -1005 gives index 5, the message about output channels. Status -1 gives index
  // -999, which fails the first test and is reported as undefined. A status above -1000 always
  // gives a negative index, and one below -1130 gives an index past the table.
  if (index >= 0 && index < TB_NUM_ERROR_SLOTS && tbErrorMessages[index] != nullptr) {
    printf("\n============================= ZARN ERROR! ==============================\n");
    printf("%s\n\n", tbErrorMessages[index]);
    printf("Please check ZARN User's Guide for all constraints on network parameters.\n");
    printf("========================================================================\n");
    return;
  }
  printf("Error code %d is undefined!!\n", static_cast<int>(status));
}

// group is unused. Each row holds the layer index, type name, group id, input and output counts,
// up to eight input data ids, the first output's data id, then the four dims of the first input
// and of the first output.
void tbPrintLayerTable(const sZARN_Network_t *network, uint8_t group) {
  (void)group;
  int32_t numLayers = network->numLayers;
  // The count comes from the network description, so it is capped to keep the loop inside the
  // layers array.
  if (numLayers > ZARN_MAX_LAYERS) {
    numLayers = ZARN_MAX_LAYERS;
  }
  for (int32_t i = 0; i < numLayers; i++) {
    const sZARN_Layer_t &layer = network->layers[i];
    // A type outside the name table prints a placeholder rather than indexing past it.
    const char *name = (layer.layerType >= 0 && layer.layerType < ZARN_NumLayerTypes)
                           ? tbLayerTypeNames[layer.layerType]
                           : "(unknown layer type)";
    printf("%3d, %-30s,", static_cast<int>(i), name);
    printf("%3d, %3d ,%3d ,", static_cast<int>(layer.layersGroupId), static_cast<int>(layer.numInBufs),
           static_cast<int>(layer.numOutBufs));
    // A negative input count prints as no inputs, and a count above ZARN_MAX_IN_BUFS is capped so
    // inData is not read past its end.
    int32_t numIn = layer.numInBufs < 0 ? 0 : layer.numInBufs;
    if (numIn > ZARN_MAX_IN_BUFS) {
      numIn = ZARN_MAX_IN_BUFS;
    }
    for (int32_t k = 0; k < numIn; k++) {
      printf("%3d ,", static_cast<int>(layer.inData[k].dataId));
    }
    // Fills the input-id columns up to eight with "x" so rows line up. When numIn is eight or
    // more, nothing is added.
    for (int32_t k = numIn; k < 8; k++) {
      printf("  x ,");
    }
    // Only the first output's id is printed, whatever numOutBufs holds, including zero.
    printf("%3d ,", static_cast<int>(layer.outData[0].dataId));
    // Dims come from inData[0] and outData[0] even for a layer with no inputs, so such a row shows
    // whatever those entries hold.
    for (int d = 0; d < 4; d++) {
      printf("%5d ,", static_cast<int>(layer.inData[0].dim[d]));
    }
    for (int d = 0; d < 4; d++) {
      printf("%5d ,", static_cast<int>(layer.outData[0].dim[d]));
    }
    printf("\n");
  }
}
