// File-image records of the network description and the create parameters.
//
// These records are byte images of the network file (and, for the create parameters, of the record handed to
// the library), so every field is a fixed-width integer and every size and key offset is checked at compile
// time. Address words of the parameter union are 32-bit handles of the device-address map (zarn_devmem.h),
// never pointers.
#ifndef ZARN_RECORDS_H
#define ZARN_RECORDS_H

#include <cstddef>
#include <cstdint>

#define ZARN_MAX_LAYERS (256)
#define ZARN_MAX_IN_BUFS (16)
#define ZARN_MAX_OUT_BUFS (16)
#define ZARN_MAX_DATA_IDS (256)
#define ZARN_LAYER_PARAM_WORDS (50)
#define ZARN_BUF_BORDER (4)

// Layer types, numbered as in the network file.
typedef enum {
  ZARN_DataLayer = 0,
  ZARN_ConvolutionLayer = 1,
  ZARN_PoolingLayer = 2,
  ZARN_ReLULayer = 3,
  ZARN_PReLULayer = 4,
  ZARN_EltWiseLayer = 5,
  ZARN_InnerProductLayer = 6,
  ZARN_SoftMaxLayer = 7,
  ZARN_BatchNormLayer = 8,
  ZARN_BiasLayer = 9,
  ZARN_ScaleLayer = 10,
  ZARN_Deconv2DLayer = 11,
  ZARN_ConcatLayer = 12,
  ZARN_SplitLayer = 13,
  ZARN_SliceLayer = 14,
  ZARN_CropLayer = 15,
  ZARN_FlattenLayer = 16,
  ZARN_DropOutLayer = 17,
  ZARN_ArgMaxLayer = 18,
  ZARN_DetectionOutputLayer = 19,
  ZARN_ReshapeLayer = 20,
  ZARN_NumLayerTypes = 21
} eZARN_LayerType;

// Network-wide quantisation styles.
typedef enum {
  ZARN_quantStyleFixed = 0,
  ZARN_quantStyleDynamic = 1,
  ZARN_quantStyleP2Dynamic = 10
} eZARN_QuantStyle;

// Element types of a tensor.
typedef enum { ZARN_DT_UINT8 = 0, ZARN_DT_INT8 = 1 } eZARN_ElemType;

// The one rule for reading an element type from a file: signed only when the type is 1, every other value reads
// as unsigned 8-bit.
inline bool ZARN_isSignedElem(int32_t elemType) { return elemType == ZARN_DT_INT8; }

// Indexes of the pitch and dim arrays.
enum { ZARN_PITCH_IMAGE = 0, ZARN_PITCH_CHANNEL = 1, ZARN_PITCH_LINE = 2 };
enum { ZARN_DIM_N = 0, ZARN_DIM_C = 1, ZARN_DIM_H = 2, ZARN_DIM_W = 3 };

// Tensor descriptor: 13 words.
typedef struct {
  int32_t dataId;    // 0 to 255: index of the instance's buffer table
  int32_t elemType;  // eZARN_ElemType
  int32_t reserved0; // not read by the library
  int32_t dataQ;     // fraction bits (styles 0 and 10) or scale factor (style 1)
  int32_t minVal;    // running minimum of the observed range
  int32_t maxVal;    // running maximum
  int32_t pitch[3];  // image, channel and line pitches in bytes
  int32_t dim[4];    // N, C, H, W
} sZARN_DataParams_t;

static_assert(sizeof(sZARN_DataParams_t) == 52, "data-params record is 52 bytes");
static_assert(offsetof(sZARN_DataParams_t, dataId) == 0, "dataId offset");
static_assert(offsetof(sZARN_DataParams_t, elemType) == 4, "elemType offset");
static_assert(offsetof(sZARN_DataParams_t, dataQ) == 12, "q offset");
static_assert(offsetof(sZARN_DataParams_t, minVal) == 16, "minVal offset");
static_assert(offsetof(sZARN_DataParams_t, maxVal) == 20, "maxVal offset");
static_assert(offsetof(sZARN_DataParams_t, pitch) == 24, "pitch offset");
static_assert(offsetof(sZARN_DataParams_t, dim) == 36, "dim offset");

// Parameter union: 50 words, interpreted by the layer type. Per-layer records overlay it from word 0.
typedef union {
  int32_t words[ZARN_LAYER_PARAM_WORDS];
  uint8_t bytes[ZARN_LAYER_PARAM_WORDS * 4];
} uZARN_LayerParams_t;

static_assert(sizeof(uZARN_LayerParams_t) == 200, "parameter union is 200 bytes");

// Layer record: 1,892 bytes.
typedef struct {
  uZARN_LayerParams_t layerParams;
  int32_t layerType;  // eZARN_LayerType
  int32_t numInBufs;  // 0 to 16
  int32_t numOutBufs; // 0 to 16
  sZARN_DataParams_t inData[ZARN_MAX_IN_BUFS];
  sZARN_DataParams_t outData[ZARN_MAX_OUT_BUFS];
  int32_t reserved0; // not read by the library
  int32_t layersGroupId;
  int32_t weightsElemBits;
  int32_t strideOffsetFlag;
} sZARN_Layer_t;

static_assert(sizeof(sZARN_Layer_t) == 1892, "layer record is 1,892 bytes");
static_assert(offsetof(sZARN_Layer_t, layerType) == 200, "layerType offset");
static_assert(offsetof(sZARN_Layer_t, numInBufs) == 204, "numInBufs offset");
static_assert(offsetof(sZARN_Layer_t, numOutBufs) == 208, "numOutBufs offset");
static_assert(offsetof(sZARN_Layer_t, inData) == 212, "inData offset");
static_assert(offsetof(sZARN_Layer_t, outData) == 1044, "outData offset");
static_assert(offsetof(sZARN_Layer_t, reserved0) == 1876, "reserved word offset");
static_assert(offsetof(sZARN_Layer_t, layersGroupId) == 1880, "layersGroupId offset");
static_assert(offsetof(sZARN_Layer_t, weightsElemBits) == 1884, "weightsElemBits offset");
static_assert(offsetof(sZARN_Layer_t, strideOffsetFlag) == 1888, "strideOffsetFlag offset");

// Network description: the exact content of a network file, 484,384 bytes.
typedef struct {
  int32_t numLayers;       // 1 to 255
  int32_t weightsElemSize; // 1 or 2
  int32_t slopeElemSize;
  int32_t biasElemSize;
  int32_t dataElemSize;    // 1
  int32_t convBlockFactor; // forced to 4 by the bench
  int32_t quantStyle;      // eZARN_QuantStyle
  int32_t reserved0;       // not read by the library
  sZARN_Layer_t layers[ZARN_MAX_LAYERS];
} sZARN_Network_t;

#define ZARN_NETWORK_FILE_SIZE (484384)
static_assert(sizeof(sZARN_Network_t) == ZARN_NETWORK_FILE_SIZE, "network description is 484,384 bytes");
static_assert(offsetof(sZARN_Network_t, weightsElemSize) == 4, "weightsElemSize offset");
static_assert(offsetof(sZARN_Network_t, convBlockFactor) == 20, "convBlockFactor offset");
static_assert(offsetof(sZARN_Network_t, quantStyle) == 24, "quantStyle offset");
static_assert(offsetof(sZARN_Network_t, layers) == 32, "first layer offset");

// The weightsElemBits algInit gives every layer of the running group (8 x the header's weightsElemSize, in
// unsigned arithmetic): what the layer processes read, so what every check sizes buffers from, whatever the
// layer record holds before algInit rewrites it.
inline int32_t ZARN_layerWeightsElemBits(const sZARN_Network_t *net) {
  return static_cast<int32_t>(8u * static_cast<uint32_t>(net->weightsElemSize));
}

// Create parameters: in memory only, 484,428 bytes.
typedef struct {
  int32_t size;     // 484,428
  int32_t reserved; // 0
  sZARN_Network_t network;
  int32_t cfgGroupId;      // not read by the library
  int32_t runGroupId;      // group whose layers this instance runs
  int32_t scratchSize0;    // requested size of scratch record 3's space; the library's copy gets the grant
  int32_t scratchSize1;
  int32_t scratchSize2;
  int32_t qAvgPctFirst;    // weight in percent of a new range, frames 0 to 9
  int32_t qAvgPctLater;    // the same from frame 10 on
  int32_t qRangeMarginPct; // margin on accumulator ranges before an output scale is chosen
  int32_t bufReuseMode;    // 0 none, 1 equal shape, 2 any large enough (2 also clears outputs)
} sZARN_CreateParams_t;

#define ZARN_CREATE_PARAMS_SIZE (484428)
static_assert(sizeof(sZARN_CreateParams_t) == ZARN_CREATE_PARAMS_SIZE, "create parameters are 484,428 bytes");
static_assert(offsetof(sZARN_CreateParams_t, network) == 8, "network offset");
static_assert(offsetof(sZARN_CreateParams_t, cfgGroupId) == 484392, "cfgGroupId offset");
static_assert(offsetof(sZARN_CreateParams_t, runGroupId) == 484396, "runGroupId offset");
static_assert(offsetof(sZARN_CreateParams_t, scratchSize0) == 484400, "scratchSize0 offset");
static_assert(offsetof(sZARN_CreateParams_t, bufReuseMode) == 484424, "bufReuseMode offset");

// Address/byte-size word pairs of the parameter union that the bench fills after loading a network.
// Each address word holds a device-address handle (zarn_devmem.h).
enum {
  ZARN_PW_WEIGHTS_ADDR = 0, // conv, deconv, inner product (batch norm: scale; detection output: prior boxes)
  ZARN_PW_WEIGHTS_SIZE = 1,
  ZARN_PW_BIAS_ADDR = 4,    // conv, deconv, inner product, batch norm
  ZARN_PW_BIAS_SIZE = 5,
  ZARN_PW_SLOPE_ADDR = 15,  // batch norm
  ZARN_PW_SLOPE_SIZE = 16,
  ZARN_PW_BIASLAYER_COUNT = 4,  // bias layer: element count
  ZARN_PW_PRIORBOX_COUNT = 4    // detection output: float count of the prior-box table
};

// Per-layer parameter records that overlay the union are declared below by each layer.

// Pooling parameters: ten words at the start of a pooling layer's union; also the fused pooling of a
// convolution (words 30 to 39 of its record).
typedef struct {
  int32_t numChannels;
  int32_t poolingType; // 0 maximum, 1 average
  int32_t kernelW;     // window width and height; both 0 select global pooling
  int32_t kernelH;
  int32_t strideW;
  int32_t strideH;
  int32_t padW;
  int32_t padH;
  int32_t inDataQ;
  int32_t outDataQ;
} sZARN_PoolingParams_t;

static_assert(sizeof(sZARN_PoolingParams_t) == 40, "pooling parameters are 10 words");
static_assert(offsetof(sZARN_PoolingParams_t, poolingType) == 4, "poolingType offset");
static_assert(offsetof(sZARN_PoolingParams_t, strideH) == 20, "pooling strideH offset");
static_assert(offsetof(sZARN_PoolingParams_t, outDataQ) == 36, "pooling outDataQ offset");

// Convolution parameters (also read, in part, by deconvolution): the start of the layer's union.
typedef struct {
  uint32_t weights;       // device-address handle of the coefficients
  int32_t weightsSize;    // byte size of the coefficients (not read by the library)
  int32_t reserved0[2];
  uint32_t bias;          // device-address handle of the int16 biases, one per output channel
  int32_t biasSize;       // byte size of the biases (not read by the library)
  int32_t reserved1[3];
  int32_t numInChannels;  // all groups
  int32_t numOutChannels; // all groups
  int32_t numGroups;
  int32_t kernelW;
  int32_t kernelH;
  int32_t strideW;
  int32_t strideH;
  int32_t dilationW;
  int32_t dilationH;
  int32_t padW;
  int32_t padH;
  int32_t weightsQ;        // fraction bits (style 0) or coefficient scale (style 1)
  int32_t zeroWeightValue; // zero point of the stored coefficients in style 1 (read as 16 bits)
  int32_t biasQ;
  int32_t inDataQ;
  int32_t outDataQ;
  int32_t reserved2;
  int32_t enableBias;      // read by the bench only
  int32_t enablePooling;   // 1: a fused 2x2, stride-2 pooling follows
  int32_t enableRelu;      // 1: unsigned output with negative results at 0
  int32_t kernelType;      // 0 sparse, 1 dense
  sZARN_PoolingParams_t poolParams;
  int32_t reserved3[9];
  int32_t activationType;  // 2: the observed maximum is capped at six in the dynamic styles
} sZARN_ConvParams_t;

static_assert(sizeof(sZARN_ConvParams_t) == sizeof(uZARN_LayerParams_t), "convolution record fills the union");
static_assert(offsetof(sZARN_ConvParams_t, bias) == 16, "bias offset");
static_assert(offsetof(sZARN_ConvParams_t, numInChannels) == 36, "numInChannels offset");
static_assert(offsetof(sZARN_ConvParams_t, numGroups) == 44, "numGroups offset");
static_assert(offsetof(sZARN_ConvParams_t, padH) == 76, "padH offset");
static_assert(offsetof(sZARN_ConvParams_t, weightsQ) == 80, "weightsQ offset");
static_assert(offsetof(sZARN_ConvParams_t, outDataQ) == 96, "outDataQ offset");
static_assert(offsetof(sZARN_ConvParams_t, enableBias) == 104, "enableBias offset");
static_assert(offsetof(sZARN_ConvParams_t, enablePooling) == 108, "enablePooling offset");
static_assert(offsetof(sZARN_ConvParams_t, kernelType) == 116, "kernelType offset");
static_assert(offsetof(sZARN_ConvParams_t, poolParams) == 120, "poolParams offset");
static_assert(offsetof(sZARN_ConvParams_t, activationType) == 196, "activationType offset");

// The convolution record of a layer (the start of its parameter union): the convolution's and the
// deconvolution's.
inline sZARN_ConvParams_t *ZARN_convParams(sZARN_Layer_t *layer) {
  return reinterpret_cast<sZARN_ConvParams_t *>(layer->layerParams.words);
}
inline const sZARN_ConvParams_t *ZARN_convParams(const sZARN_Layer_t *layer) {
  return reinterpret_cast<const sZARN_ConvParams_t *>(layer->layerParams.words);
}

// Soft-max layer (type 7).
typedef struct {
  int32_t reserved0; // not read
  int32_t inDataQ;   // Q of the input; rewritten by the layer in the dynamic styles
  int32_t outDataQ;  // Q of the output; set by the layer
} sZARN_SoftMaxParams_t;

static_assert(sizeof(sZARN_SoftMaxParams_t) <= sizeof(uZARN_LayerParams_t), "soft-max record fits the union");
static_assert(offsetof(sZARN_SoftMaxParams_t, inDataQ) == 4, "soft-max inDataQ offset");
static_assert(offsetof(sZARN_SoftMaxParams_t, outDataQ) == 8, "soft-max outDataQ offset");

// Detection-output layer (type 19).
typedef struct {
  uint32_t priorTable;       // device-address handle of the prior-box table (floats), filled by the bench
  int32_t priorTableSize;    // its byte size
  int32_t reserved0[2];      // not read
  int32_t priorTableFloats;  // number of floats in the table
  int32_t numClasses;        // classes per box, background included
  int32_t backgroundLabelId; // class that is never reported
  int32_t codeType;          // 1 corner, 2 centre and size, other: corner scaled by the prior's size
  float confThreshold;       // minimum class probability
  float nmsThreshold;        // overlap above which a box is suppressed
  float eta;                 // adaptive factor of the overlap threshold
  int32_t topK;              // candidates per class considered by the suppression (negative: all)
  int32_t keepTopK;          // detections kept in all (negative: all)
  int32_t reserved1;         // not read
  int32_t varianceEncoded;   // non-zero: the four variances are taken as 1
} sZARN_DetectOutputParams_t;

static_assert(sizeof(float) == 4, "parameter words hold 32-bit floats");
static_assert(sizeof(sZARN_DetectOutputParams_t) == 60, "detection-output record is 15 words");
static_assert(sizeof(sZARN_DetectOutputParams_t) <= sizeof(uZARN_LayerParams_t), "detection record fits the union");
static_assert(offsetof(sZARN_DetectOutputParams_t, priorTable) == 4 * ZARN_PW_WEIGHTS_ADDR, "prior table word");
static_assert(offsetof(sZARN_DetectOutputParams_t, priorTableSize) == 4 * ZARN_PW_WEIGHTS_SIZE, "prior size word");
static_assert(offsetof(sZARN_DetectOutputParams_t, priorTableFloats) == 4 * ZARN_PW_PRIORBOX_COUNT, "prior count");
static_assert(offsetof(sZARN_DetectOutputParams_t, numClasses) == 20, "numClasses offset");
static_assert(offsetof(sZARN_DetectOutputParams_t, backgroundLabelId) == 24, "backgroundLabelId offset");
static_assert(offsetof(sZARN_DetectOutputParams_t, codeType) == 28, "codeType offset");
static_assert(offsetof(sZARN_DetectOutputParams_t, confThreshold) == 32, "confThreshold offset");
static_assert(offsetof(sZARN_DetectOutputParams_t, nmsThreshold) == 36, "nmsThreshold offset");
static_assert(offsetof(sZARN_DetectOutputParams_t, eta) == 40, "eta offset");
static_assert(offsetof(sZARN_DetectOutputParams_t, topK) == 44, "topK offset");
static_assert(offsetof(sZARN_DetectOutputParams_t, keepTopK) == 48, "keepTopK offset");
static_assert(offsetof(sZARN_DetectOutputParams_t, varianceEncoded) == 56, "varianceEncoded offset");

#endif
