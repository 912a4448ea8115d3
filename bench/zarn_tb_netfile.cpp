// Network and weights files: reading, validating and writing a network description, and the weight, bias,
// slope and prior-box buffers of its layers.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zarn_arith.h"
#include "zarn_devmem.h"
#include "zarn_tb.h"
#include "zarn_tb_run.h"

namespace {

// Parameter words of the layers that own buffers.
enum {
  // Indices into layerParams.words; the same index means different things for different layer
  // types, so word 9 is the input-channel count of a convolution and the input-node count of an
  // inner product, and word 4 is shared by the bias and detection-output layers.
  PW_CONV_IN_CHANNELS = 9,
  PW_CONV_OUT_CHANNELS = 10,
  PW_CONV_GROUPS = 11,
  PW_CONV_KERNEL_W = 12,
  PW_CONV_KERNEL_H = 13,
  PW_CONV_ZERO_WEIGHT = 21,
  PW_CONV_ENABLE_BIAS = 26,
  PW_IP_IN_NODES = 9,
  PW_IP_OUT_NODES = 10,
  PW_BN_CHANNELS = 8,
  PW_BN_ENABLE_SLOPE = 24,
  PW_COUNT = 4 // bias layer: element count; detection output: prior-table floats
};

// Sizes are computed in 64 bits and held at this cap once they pass it, so no product can wrap.
constexpr uint64_t kSizeCap = uint64_t(1) << 40;

// Checks b against kSizeCap / a before multiplying, so a * b is formed only when it cannot pass
// the cap; a zero a gives 0. For a = 2^20 and b = 2^21, b exceeds 2^40 / 2^20 = 2^20 and the
// result is the cap itself. A capped factor keeps every later product at the cap unless another
// factor is 0.
uint64_t mulCapped(uint64_t a, uint64_t b) {
  if (a != 0 && b > kSizeCap / a) {
    return kSizeCap;
  }
  uint64_t p = a * b;
  return p > kSizeCap ? kSizeCap : p;
}

// One buffer of a layer: the address and byte-size words it fills, the byte size written into the size word
// and the byte size of the buffer itself (larger for the rounded inner-product buffers).
struct ParamBuffer {
  int addrWord;
  int sizeWord;
  uint64_t bytes;
  uint64_t bufferBytes;
};

// Only the first count entries of buf are filled, and every caller loops only up to count.
struct LayerBuffers {
  int count;
  ParamBuffer buf[3];
  int clearWord;     // address word of a buffer that is not taken (batch norm without slopes), or -1
  int slopeSizeWord; // batch norm: w16 is written even without a slope buffer
  uint64_t slopeSize;
};

// The raw signed word, unlike factor, which is used wherever the value feeds a size.
int32_t word(const sZARN_Layer_t &layer, int w) { return layer.layerParams.words[w]; }

// Non-negative value of a parameter word, as a 64-bit size factor.
uint64_t factor(const sZARN_Layer_t &layer, int w) {
  int32_t v = word(layer, w);
  return v < 0 ? 0 : static_cast<uint64_t>(v);
}

// The buffers a layer owns, from its parameter words and the network's element sizes. Negative words count
// as 0 here; the validation refuses them before any buffer is taken.
LayerBuffers layerBuffers(const sZARN_Network_t &net, const sZARN_Layer_t &layer) {
  // Zero-initialised so that count, slopeSize and unused buffers are 0 for layer types that own
  // nothing; the two word markers start at -1 so callers skip them.
  LayerBuffers lb = {};
  lb.clearWord = -1;
  lb.slopeSizeWord = -1;
  // Negative element sizes count as 0, giving zero-byte buffers rather than wrapped sizes.
  uint64_t wES = net.weightsElemSize < 0 ? 0 : static_cast<uint64_t>(net.weightsElemSize);
  uint64_t bES = net.biasElemSize < 0 ? 0 : static_cast<uint64_t>(net.biasElemSize);
  uint64_t sES = net.slopeElemSize < 0 ? 0 : static_cast<uint64_t>(net.slopeElemSize);
  switch (layer.layerType) {
  case ZARN_ConvolutionLayer:
  case ZARN_Deconv2DLayer: {
    // Weights take kernelW * kernelH * inChannels * outChannels * weight element size, divided by
    // groups. With a 3x3 kernel, 16 in, 32 out, 1-byte weights and 2 groups: 9 * 512 = 4608,
    // halved to 2304 bytes; the bias buffer is 32 * biasElemSize bytes. A zero group count leaves
    // the product undivided.
    uint64_t groups = factor(layer, PW_CONV_GROUPS);
    uint64_t w = mulCapped(mulCapped(factor(layer, PW_CONV_KERNEL_W), factor(layer, PW_CONV_KERNEL_H)),
                           mulCapped(factor(layer, PW_CONV_IN_CHANNELS), factor(layer, PW_CONV_OUT_CHANNELS)));
    w = mulCapped(w, wES);
    w = groups == 0 ? w : w / groups;
    uint64_t b = mulCapped(factor(layer, PW_CONV_OUT_CHANNELS), bES);
    lb.count = 2;
    lb.buf[0] = {ZARN_PW_WEIGHTS_ADDR, ZARN_PW_WEIGHTS_SIZE, w, w};
    lb.buf[1] = {ZARN_PW_BIAS_ADDR, ZARN_PW_BIAS_SIZE, b, b};
    break;
  }
  // Bias comes first in buf here; tbReadLayerParams reads by address word, so weights are still
  // read from the file before biases. The bias buffer is rounded up to 128 bytes and the weights
  // buffer gets 16 bytes per input node before rounding to 1024: 100 inputs, 10 outputs and 1-byte
  // weights give a size word of 1000 and a buffer of 2600 rounded to 3072 bytes.
  case ZARN_InnerProductLayer: {
    uint64_t in = factor(layer, PW_IP_IN_NODES);
    uint64_t out = factor(layer, PW_IP_OUT_NODES);
    uint64_t b = mulCapped(out, bES);
    uint64_t w = mulCapped(mulCapped(in, out), wES);
    lb.count = 2;
    lb.buf[0] = {ZARN_PW_BIAS_ADDR, ZARN_PW_BIAS_SIZE, b, ZARN_roundUp(b, 128)};
    lb.buf[1] = {ZARN_PW_WEIGHTS_ADDR, ZARN_PW_WEIGHTS_SIZE, w, ZARN_roundUp(w + mulCapped(16, in), 1024)};
    break;
  }
  // Scales use the weights address and the weight element size. slopeSizeWord is set whatever the
  // slope flag, so the slope size word always receives channels * slopeElemSize; only word 24
  // equal to 1 adds the third buffer, and any other value has the slope address word cleared
  // instead.
  case ZARN_BatchNormLayer: {
    uint64_t c = factor(layer, PW_BN_CHANNELS);
    lb.count = 2;
    lb.buf[0] = {ZARN_PW_WEIGHTS_ADDR, ZARN_PW_WEIGHTS_SIZE, mulCapped(c, wES), mulCapped(c, wES)};
    lb.buf[1] = {ZARN_PW_BIAS_ADDR, ZARN_PW_BIAS_SIZE, mulCapped(c, bES), mulCapped(c, bES)};
    lb.slopeSizeWord = ZARN_PW_SLOPE_SIZE;
    lb.slopeSize = mulCapped(c, sES);
    if (word(layer, PW_BN_ENABLE_SLOPE) == 1) {
      lb.buf[2] = {ZARN_PW_SLOPE_ADDR, ZARN_PW_SLOPE_SIZE, lb.slopeSize, lb.slopeSize};
      lb.count = 3;
    } else {
      lb.clearWord = ZARN_PW_SLOPE_ADDR;
    }
    break;
  }
  // One buffer of count * biasElemSize bytes, held in the weights address and size words.
  case ZARN_BiasLayer: {
    uint64_t b = mulCapped(factor(layer, PW_COUNT), bES);
    lb.count = 1;
    lb.buf[0] = {ZARN_PW_WEIGHTS_ADDR, ZARN_PW_WEIGHTS_SIZE, b, b};
    break;
  }
  // Prior boxes are floats, 4 bytes each, whatever the header's element sizes.
  case ZARN_DetectionOutputLayer: {
    uint64_t p = mulCapped(factor(layer, PW_COUNT), 4);
    lb.count = 1;
    lb.buf[0] = {ZARN_PW_WEIGHTS_ADDR, ZARN_PW_WEIGHTS_SIZE, p, p};
    break;
  }
  default:
    break;
  }
  return lb;
}

// Inclusive at both ends.
bool inRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Both refusal helpers print and return -1, so a check can return their result directly.
int32_t refuseHeader(const char *path, const char *field, int32_t value, const char *expected) {
  printf("Network file %s: %s = %d is out of range (expected %s).\n", PrintableText(path).c_str(), field,
         static_cast<int>(value), expected);
  return -1;
}

int32_t refuseLayer(const char *path, int32_t layer, const char *field, int32_t value, const char *expected) {
  printf("Network file %s: layer %d: %s = %d is out of range (expected %s).\n", PrintableText(path).c_str(),
         static_cast<int>(layer), field, static_cast<int>(value), expected);
  return -1;
}

// Checks the data-params records in use of one side (inputs or outputs) of a layer.
int32_t validateTensors(const char *path, int32_t layer, const char *side, const sZARN_DataParams_t *data,
                        int32_t count) {
  // Names for the dim index in the message, in the order of dim[0] to dim[3].
  static const char *const dimNames[4] = {"N", "C", "H", "W"};
  char field[64];
  // Only the first count records are checked; records past numInBufs or numOutBufs are not looked
  // at.
  for (int32_t k = 0; k < count; k++) {
    const sZARN_DataParams_t &d = data[k];
    if (!inRange(d.dataId, 0, ZARN_MAX_DATA_IDS - 1)) {
      snprintf(field, sizeof field, "%s[%d].dataId", side, static_cast<int>(k));
      return refuseLayer(path, layer, field, d.dataId, "0 to 255");
    }
    for (int i = 0; i < 4; i++) {
      if (d.dim[i] < 0) {
        snprintf(field, sizeof field, "%s[%d].dim[%s]", side, static_cast<int>(k), dimNames[i]);
        return refuseLayer(path, layer, field, d.dim[i], "0 or more");
      }
    }
  }
  return 0;
}

// Checks the parameter words that size a layer's buffers.
int32_t validateLayerWords(const char *path, int32_t i, const sZARN_Layer_t &layer) {
  // One lower bound per parameter word; only the group count needs 1, since tbReadLayerParams
  // divides the input-channel count by it when making random weights.
  struct WordRule {
    int word;
    const char *name;
    int32_t min;
  };
  static const WordRule convRules[] = {{PW_CONV_IN_CHANNELS, "numInChannels", 0},
                                       {PW_CONV_OUT_CHANNELS, "numOutChannels", 0},
                                       {PW_CONV_GROUPS, "numGroups", 1},
                                       {PW_CONV_KERNEL_W, "kernelW", 0},
                                       {PW_CONV_KERNEL_H, "kernelH", 0}};
  static const WordRule ipRules[] = {{PW_IP_IN_NODES, "numInNodes", 0}, {PW_IP_OUT_NODES, "numOutNodes", 0}};
  static const WordRule bnRules[] = {{PW_BN_CHANNELS, "numChannels", 0}};
  static const WordRule biasRules[] = {{PW_COUNT, "bias count", 0}};
  static const WordRule priorRules[] = {{PW_COUNT, "prior table floats", 0}};

  // Layer types without a table have no rules and pass.
  const WordRule *rules = nullptr;
  size_t numRules = 0;
  switch (layer.layerType) {
  case ZARN_ConvolutionLayer:
  case ZARN_Deconv2DLayer:
    rules = convRules;
    numRules = sizeof convRules / sizeof convRules[0];
    break;
  case ZARN_InnerProductLayer:
    rules = ipRules;
    numRules = sizeof ipRules / sizeof ipRules[0];
    break;
  case ZARN_BatchNormLayer:
    rules = bnRules;
    numRules = 1;
    break;
  case ZARN_BiasLayer:
    rules = biasRules;
    numRules = 1;
    break;
  case ZARN_DetectionOutputLayer:
    rules = priorRules;
    numRules = 1;
    break;
  default:
    break;
  }
  // The first word below its minimum refuses the layer; the words after it are not checked.
  for (size_t r = 0; r < numRules; r++) {
    int32_t v = word(layer, rules[r].word);
    if (v < rules[r].min) {
      char field[64];
      snprintf(field, sizeof field, "parameter word %d (%s)", rules[r].word, rules[r].name);
      return refuseLayer(path, i, field, v, rules[r].min == 0 ? "0 or more" : "1 or more");
    }
  }
  return 0;
}

// The layer types that read parameter buffers whose element size the header gives, and which kinds each reads.
// A header size is checked only when a layer of the network reads that kind of buffer: a network without
// batch normalisation may leave slopeElemSize at 0.
struct ParamReader {
  int32_t layerType;
  bool weights; // weights, or batch-normalisation scales (weightsElemSize)
  bool biases;  // biasElemSize
  bool slopes;  // slopeElemSize
};

// Detection-output layers are absent: their prior table is sized in 4-byte floats, not by a header
// element size.
const ParamReader kParamReaders[] = {
    {ZARN_ConvolutionLayer, true, true, false}, {ZARN_Deconv2DLayer, true, true, false},
    {ZARN_InnerProductLayer, true, true, false}, {ZARN_BatchNormLayer, true, true, true},
    {ZARN_BiasLayer, false, true, false},
};

// Pointers to members let one loop serve every header size: size selects the header field to check
// and reads selects the ParamReader flag saying which layer types read that kind of buffer.
struct ElemSizeRule {
  const char *field;
  int32_t sZARN_Network_t::*size;
  int32_t lo, hi;
  const char *expected;
  const char *buffers;
  bool ParamReader::*reads;
};

const ElemSizeRule kElemSizeRules[] = {
    {"weightsElemSize", &sZARN_Network_t::weightsElemSize, 1, 2, "1 or 2", "weights", &ParamReader::weights},
    {"slopeElemSize", &sZARN_Network_t::slopeElemSize, 1, 2, "1 or 2", "slopes", &ParamReader::slopes},
    {"biasElemSize", &sZARN_Network_t::biasElemSize, 2, 2, "2", "biases", &ParamReader::biases},
};

// The first layer of the network that reads the rule's kind of buffer, or -1.
int32_t firstReader(const sZARN_Network_t &net, const ElemSizeRule &rule) {
  // Layers are scanned in order, so the layer named in the message is the lowest-numbered reader.
  for (int32_t i = 0; i < net.numLayers; i++) {
    for (const ParamReader &reader : kParamReaders) {
      if (net.layers[i].layerType == reader.layerType && reader.*rule.reads) {
        return i;
      }
    }
  }
  return -1;
}

int32_t validateElemSizes(const char *path, const sZARN_Network_t &net) {
  for (const ElemSizeRule &rule : kElemSizeRules) {
    const int32_t value = net.*rule.size;
    const int32_t reader = firstReader(net, rule);
    // A header size is refused only when some layer reads that kind; in a network of convolutions
    // alone slopeElemSize is never looked at. biasElemSize must be exactly 2.
    if (reader >= 0 && !inRange(value, rule.lo, rule.hi)) {
      // The table's names are padded with blanks.
      const char *name = tbLayerTypeNames[net.layers[reader].layerType];
      // strcspn stops at the first blank, so %.*s prints the name without its padding.
      const int nameLen = static_cast<int>(strcspn(name, " "));
      printf("Network file %s: %s = %d is out of range (expected %s): layer %d (%.*s) reads %s.\n",
             PrintableText(path).c_str(), rule.field, static_cast<int>(value), rule.expected, static_cast<int>(reader),
             nameLen, name, rule.buffers);
      return -1;
    }
  }
  return 0;
}

// Random signed byte: magnitude rand() & 0x7F, negative unless a second rand() is odd.
int8_t randS8() {
  // Magnitude 0 to 127, so results run from -127 to 127; each call takes two values from rand().
  int v = rand() & 0x7F;
  if ((rand() & 1) == 0) {
    v = -v;
  }
  return static_cast<int8_t>(v);
}

int16_t randS16() {
  // Magnitude 0 to 32767, so results run from -32767 to 32767, again from two rand() calls.
  int v = rand() & 0x7FFF;
  if ((rand() & 1) == 0) {
    v = -v;
  }
  return static_cast<int16_t>(v);
}

// n random elements of elemSize bytes (1: signed bytes, otherwise int16).
void fillRandom(void *dst, uint64_t n, int32_t elemSize) {
  // Any elemSize other than 2 is filled as single bytes.
  if (elemSize == 2) {
    int16_t *p = static_cast<int16_t *>(dst);
    for (uint64_t i = 0; i < n; i++) {
      int16_t v = randS16();
      memcpy(p + i, &v, sizeof v);
    }
  } else {
    int8_t *p = static_cast<int8_t *>(dst);
    for (uint64_t i = 0; i < n; i++) {
      p[i] = randS8();
    }
  }
}

// Replaces weights by the zero-weight value so that on average `percentage` of them stay.
void sparsify(void *weights, uint64_t byteSize, int32_t elemSize, int32_t percentage, int32_t zeroWeightValue) {
  // A negative percentage becomes a large unsigned value, so percentages outside 0 to 99,
  // including the default of 100, leave the weights untouched.
  if (static_cast<uint32_t>(percentage) > 99) {
    return;
  }
  // For 50: 50 * 2.55 = 127.5, truncated to 127; an element is replaced when a byte from rand() is
  // above 127, which is 128 of 256 values, so about half are replaced. For 0 the threshold is 0
  // and only r = 0 keeps an element.
  uint8_t threshold = static_cast<uint8_t>(static_cast<int16_t>(percentage * 2.55));
  if (elemSize == 2) {
    int16_t zero = static_cast<int16_t>(zeroWeightValue);
    uint8_t *p = static_cast<uint8_t *>(weights);
    // One rand() per two-byte element; with an odd byteSize the last byte is left as it is.
    for (uint64_t i = 0; i < byteSize / 2; i++) {
      int r = rand() & 0xFF;
      if (threshold < r) {
        memcpy(p + 2 * i, &zero, sizeof zero);
      }
    }
  } else {
    int8_t zero = static_cast<int8_t>(zeroWeightValue);
    int8_t *p = static_cast<int8_t *>(weights);
    for (uint64_t i = 0; i < byteSize; i++) {
      int r = rand() & 0xFF;
      if (threshold < r) {
        p[i] = zero;
      }
    }
  }
}

// Reads one block of the weights file; a short read refuses the file.
bool readBlock(FILE *file, const char *path, int32_t layer, const char *what, void *dst, uint64_t bytes) {
  // A zero-byte block returns before the file is touched; the weights file is opened only when the
  // weights file size is above 0, so a null file only ever reaches this early return.
  if (bytes == 0) {
    return true;
  }
  // The offset is taken before reading, so the message names where the short block began.
  long offset = ftell(file);
  size_t got = fread(dst, 1, static_cast<size_t>(bytes), file);
  if (got != bytes) {
    printf("Weights file %s is too short: layer %d needs %" PRIu64 " bytes of %s at offset %ld, %zu found.\n",
           PrintableText(path).c_str(), static_cast<int>(layer), bytes, what, offset, got);
    return false;
  }
  return true;
}

// The address word holds the value ZARN_devMemRegister returned in tbAllocLayerParams, so buffers
// must be allocated before they are resolved here.
void *slotBuffer(const sZARN_Layer_t &layer, int addrWord) {
  return ZARN_devMemResolve(static_cast<uint32_t>(word(layer, addrWord)));
}

} // namespace

int32_t tbValidateNetwork(const sZARN_Network_t *network, const char *path) {
  const sZARN_Network_t &net = *network;
  // Header checks come first, then each layer, then the element sizes, which index
  // tbLayerTypeNames by a layer type the loop has already range-checked.
  if (!inRange(net.numLayers, 1, ZARN_MAX_LAYERS - 1)) {
    return refuseHeader(path, "numLayers", net.numLayers, "1 to 255");
  }
  if (net.dataElemSize != 1) {
    return refuseHeader(path, "dataElemSize", net.dataElemSize, "1");
  }
  if (net.quantStyle != ZARN_quantStyleFixed && net.quantStyle != ZARN_quantStyleDynamic &&
      net.quantStyle != ZARN_quantStyleP2Dynamic) {
    return refuseHeader(path, "quantStyle", net.quantStyle, "0, 1 or 10");
  }

  for (int32_t i = 0; i < net.numLayers; i++) {
    const sZARN_Layer_t &layer = net.layers[i];
    if (!inRange(layer.layerType, 0, ZARN_NumLayerTypes - 1)) {
      return refuseLayer(path, i, "layerType", layer.layerType, "0 to 20");
    }
    if (!inRange(layer.numInBufs, 0, ZARN_MAX_IN_BUFS)) {
      return refuseLayer(path, i, "numInBufs", layer.numInBufs, "0 to 16");
    }
    if (!inRange(layer.numOutBufs, 0, ZARN_MAX_OUT_BUFS)) {
      return refuseLayer(path, i, "numOutBufs", layer.numOutBufs, "0 to 16");
    }
    // Tensor records are checked only up to the counts validated just above, so an out-of-range
    // count never reaches them.
    if (validateTensors(path, i, "inData", layer.inData, layer.numInBufs) != 0 ||
        validateTensors(path, i, "outData", layer.outData, layer.numOutBufs) != 0 ||
        validateLayerWords(path, i, layer) != 0) {
      return -1;
    }
  }
  return validateElemSizes(path, net);
}

// The file must be exactly ZARN_NETWORK_FILE_SIZE bytes: fread takes at most that many, and one
// more fgetc tells a longer file from an exact one. The file is closed before either check, and
// validation runs only on a record of the right size.
int32_t tbReadNetwork(sZARN_Network_t *network, const char *path) {
  int err = 0;
  FILE *file = tbOpenForReading(path, &err);
  if (file == nullptr) {
    printf("Could Not Open Files %s: %s\n", PrintableText(path).c_str(), strerror(err));
    return -1;
  }
  size_t got = fread(network, 1, ZARN_NETWORK_FILE_SIZE, file);
  int extra = fgetc(file);
  fclose(file);
  if (got != ZARN_NETWORK_FILE_SIZE) {
    printf("Network file %s is truncated: %zu bytes, expected %d.\n", PrintableText(path).c_str(), got,
           ZARN_NETWORK_FILE_SIZE);
    return -1;
  }
  if (extra != EOF) {
    printf("Network file %s is longer than %d bytes.\n", PrintableText(path).c_str(), ZARN_NETWORK_FILE_SIZE);
    return -1;
  }
  return tbValidateNetwork(network, path);
}

int32_t tbWriteNetwork(const sZARN_Network_t *network, const char *path) {
  return tbReplaceFile(path, network, ZARN_NETWORK_FILE_SIZE, TB_FILE_NETWORK);
}

// Counts the bytes the weights file must hold, from the size-word byte counts rather than the
// rounded buffer sizes; the layer count is clamped into 0 to ZARN_MAX_LAYERS, so an unchecked
// header cannot index past the layer array.
uint64_t tbWeightsFileSize(const sZARN_Network_t *network) {
  const sZARN_Network_t &net = *network;
  int32_t numLayers = net.numLayers < 0 ? 0 : (net.numLayers > ZARN_MAX_LAYERS ? ZARN_MAX_LAYERS : net.numLayers);
  uint64_t total = 0;
  for (int32_t i = 0; i < numLayers; i++) {
    const sZARN_Layer_t &layer = net.layers[i];
    LayerBuffers lb = layerBuffers(net, layer);
    switch (layer.layerType) {
    case ZARN_ConvolutionLayer:
    case ZARN_Deconv2DLayer:
      total += lb.buf[0].bytes;
      // Convolution biases are in the file only when the enable-bias word is nonzero;
      // tbReadLayerParams reads them under the same condition.
      if (word(layer, PW_CONV_ENABLE_BIAS) != 0) {
        total += lb.buf[1].bytes;
      }
      break;
    case ZARN_InnerProductLayer:
    case ZARN_BatchNormLayer:
    case ZARN_BiasLayer:
    case ZARN_DetectionOutputLayer:
      for (int b = 0; b < lb.count; b++) {
        total += lb.buf[b].bytes;
      }
      break;
    default:
      break;
    }
  }
  return total;
}

// Sums bufferBytes, not the size-word bytes, so the inner-product rounding is included in the pool
// size.
uint64_t tbLayerParamsPoolBytes(const sZARN_Network_t *network) {
  const sZARN_Network_t &net = *network;
  const int32_t numLayers = net.numLayers < 0 ? 0 : (net.numLayers > ZARN_MAX_LAYERS ? ZARN_MAX_LAYERS : net.numLayers);
  uint64_t total = 0;
  for (int32_t i = 0; i < numLayers; i++) {
    LayerBuffers lb = layerBuffers(net, net.layers[i]);
    // Each buffer's size rounds up to a multiple of 4: 2303 bytes count as 2304.
    for (int b = 0; b < lb.count; b++) {
      // Each buffer is taken with an alignment of 4.
      total += (static_cast<uint64_t>(lb.buf[b].bufferBytes) + 3u) & ~uint64_t{3};
    }
  }
  return total;
}

// Each buffer is taken from tbPoolData, zeroed, registered with the device memory, and its address
// and size words filled; the size word gets bytes, not the larger bufferBytes.
int32_t tbAllocLayerParams(sZARN_Network_t *network) {
  sZARN_Network_t &net = *network;
  for (int32_t i = 0; i < net.numLayers; i++) {
    sZARN_Layer_t &layer = net.layers[i];
    LayerBuffers lb = layerBuffers(net, layer);
    for (int b = 0; b < lb.count; b++) {
      const ParamBuffer &pb = lb.buf[b];
      // The size is compared with TB_POOL_DATA_SIZE before the 32-bit cast in the next call.
      if (pb.bufferBytes > TB_POOL_DATA_SIZE) {
        tbOutOfMemory();
      }
      void *buffer = tbGetMemoryChunkOrDie(&tbPoolData, static_cast<uint32_t>(pb.bufferBytes), 4);
      memset(buffer, 0, static_cast<size_t>(pb.bufferBytes));
      layer.layerParams.words[pb.addrWord] = static_cast<int32_t>(ZARN_devMemRegister(buffer, pb.bufferBytes));
      layer.layerParams.words[pb.sizeWord] = static_cast<int32_t>(pb.bytes);
    }
    // Batch normalisation's slope size word is written even without a slope buffer, and its slope
    // address word is then set to 0.
    if (lb.slopeSizeWord >= 0) {
      layer.layerParams.words[lb.slopeSizeWord] = static_cast<int32_t>(lb.slopeSize);
    }
    if (lb.clearWord >= 0) {
      layer.layerParams.words[lb.clearWord] = 0;
    }
  }
  return 0;
}

// Fills nA * nB * nC * nD bytes, element (a, b, c, d) at a * stepB * nB + b * stepB + c * stepC +
// d, with d innermost in rand() order. In tbReadLayerParams nA = 1, stepB = taps * outC and stepC
// = outC, so with a 3x3 kernel and 4 output channels, input channel 1, tap 2, output channel 3
// sits at 36 + 8 + 3 = 47.
void tbFillRandS8(int8_t *dst, uint32_t nA, uint32_t nB, uint32_t nD, uint32_t nC, uint32_t stepC,
                  uint32_t stepB) {
  for (uint32_t a = 0; a < nA; a++) {
    for (uint32_t b = 0; b < nB; b++) {
      for (uint32_t c = 0; c < nC; c++) {
        for (uint32_t d = 0; d < nD; d++) {
          dst[static_cast<size_t>(a) * stepB * nB + static_cast<size_t>(b) * stepB + static_cast<size_t>(c) * stepC +
              d] = randS8();
        }
      }
    }
  }
}

void tbFillRandS16(int16_t *dst, uint32_t n) { fillRandom(dst, n, 2); }

int32_t tbReadLayerParams(sZARN_Network_t *network, const sTbConfigParams *params) {
  sZARN_Network_t &net = *network;
  // Random mode makes every buffer from rand() and never opens the weights file.
  const bool random = params->randInput != 0;
  const char *path = params->paramsBinFile;

  // The weights file is opened only when the network needs bytes from it.
  FILE *file = nullptr;
  if (!random && tbWeightsFileSize(network) > 0) {
    int err = 0;
    file = tbOpenForReading(path, &err);
    if (file == nullptr) {
      printf("Could not open %s file for reading: %s\n", PrintableText(path).c_str(), strerror(err));
      tbReportUnsetName(stdout, "paramsBinFile", params->paramsBinFile);
      return -1;
    }
  }

  int32_t status = 0;
  // A failed read sets status, which ends this loop once the current layer's switch is left.
  for (int32_t i = 0; i < net.numLayers && status == 0; i++) {
    sZARN_Layer_t &layer = net.layers[i];
    LayerBuffers lb = layerBuffers(net, layer);
    switch (layer.layerType) {
    case ZARN_ConvolutionLayer:
    case ZARN_Deconv2DLayer: {
      void *weights = slotBuffer(layer, ZARN_PW_WEIGHTS_ADDR);
      void *bias = slotBuffer(layer, ZARN_PW_BIAS_ADDR);
      uint64_t wBytes = lb.buf[0].bytes;
      uint64_t bBytes = lb.buf[1].bytes;
      uint32_t outC = static_cast<uint32_t>(word(layer, PW_CONV_OUT_CHANNELS));
      if (random) {
        // One random signed byte per weight element, input channel, then tap, then output channel, whatever the
        // element size (the element count never exceeds the buffer's bytes), then sparsified byte by byte over
        // the whole buffer: the rand() stream, and every random weight and input after it, does not depend on
        // the element size.
        uint64_t inPerGroup = factor(layer, PW_CONV_IN_CHANNELS) / factor(layer, PW_CONV_GROUPS);
        // taps is kernelW * kernelH; the input-channel count is divided by groups, which
        // validation holds at 1 or more.
        uint64_t taps = mulCapped(factor(layer, PW_CONV_KERNEL_W), factor(layer, PW_CONV_KERNEL_H));
        tbFillRandS8(static_cast<int8_t *>(weights), 1, static_cast<uint32_t>(inPerGroup), outC,
                     static_cast<uint32_t>(taps), outC, static_cast<uint32_t>(taps) * outC);
        sparsify(weights, wBytes, 1, params->noZeroCoeffsPercentage, word(layer, PW_CONV_ZERO_WEIGHT));
      } else if (!readBlock(file, path, i, "weights", weights, wBytes)) {
        status = -1;
        break;
      } else {
        // Weights read from the file are sparsified with the network's element size, unlike the
        // byte-wise random path.
        sparsify(weights, wBytes, net.weightsElemSize, params->noZeroCoeffsPercentage,
                 word(layer, PW_CONV_ZERO_WEIGHT));
      }
      // A disabled bias is zeroed and nothing is read from the file for it, matching
      // tbWeightsFileSize.
      if (word(layer, PW_CONV_ENABLE_BIAS) == 0) {
        memset(bias, 0, bBytes);
      } else if (random) {
        // Random biases are int16 whatever biasElemSize: bBytes / 2 elements.
        fillRandom(bias, bBytes / 2, 2);
      } else if (!readBlock(file, path, i, "biases", bias, bBytes)) {
        status = -1;
      }
      break;
    }
    case ZARN_InnerProductLayer:
    case ZARN_BatchNormLayer:
    case ZARN_BiasLayer:
    case ZARN_DetectionOutputLayer: {
      // File order: weights (scales) first, then biases, then slopes.
      static const int order[3] = {ZARN_PW_WEIGHTS_ADDR, ZARN_PW_BIAS_ADDR, ZARN_PW_SLOPE_ADDR};
      // The outer loop walks the file order and the inner loop finds the buffer with that address
      // word, so an inner product, whose buf holds its bias first, still reads weights before
      // biases; a kind the layer lacks, such as slopes of batch normalisation without them, is
      // skipped.
      for (int o = 0; o < 3 && status == 0; o++) {
        for (int b = 0; b < lb.count; b++) {
          const ParamBuffer &pb = lb.buf[b];
          if (pb.addrWord != order[o]) {
            continue;
          }
          void *dst = slotBuffer(layer, pb.addrWord);
          if (random) {
            // Bias-layer and detection-output buffers, and every bias buffer, get 2-byte random
            // elements; inner-product and batch-normalisation weights and slopes use the header's
            // element sizes.
            int32_t elemSize = 2;
            if (layer.layerType == ZARN_InnerProductLayer || layer.layerType == ZARN_BatchNormLayer) {
              elemSize = pb.addrWord == ZARN_PW_WEIGHTS_ADDR ? net.weightsElemSize
                         : pb.addrWord == ZARN_PW_SLOPE_ADDR ? net.slopeElemSize
                                                             : 2;
            }
            fillRandom(dst, pb.bytes / static_cast<uint64_t>(elemSize), elemSize);
          } else if (!readBlock(file, path, i,
                                pb.addrWord == ZARN_PW_BIAS_ADDR    ? "biases"
                                : pb.addrWord == ZARN_PW_SLOPE_ADDR ? "slopes"
                                : layer.layerType == ZARN_DetectionOutputLayer ? "prior boxes"
                                : layer.layerType == ZARN_BiasLayer            ? "biases"
                                : layer.layerType == ZARN_BatchNormLayer       ? "scales"
                                                                               : "weights",
                                dst, pb.bytes)) {
            status = -1;
          }
        }
      }
      break;
    }
    default:
      break;
    }
  }
  // file stays null in random mode or when the network needs no bytes from it.
  if (file != nullptr) {
    fclose(file);
  }
  return status;
}

// Zeroes the weights and bias address and size words of convolution and deconvolution layers only;
// other layers keep theirs. The layer count is clamped as in tbWeightsFileSize.
void tbFreeConvParams(sZARN_Network_t *network) {
  sZARN_Network_t &net = *network;
  int32_t numLayers = net.numLayers < 0 ? 0 : (net.numLayers > ZARN_MAX_LAYERS ? ZARN_MAX_LAYERS : net.numLayers);
  for (int32_t i = 0; i < numLayers; i++) {
    sZARN_Layer_t &layer = net.layers[i];
    if (layer.layerType == ZARN_ConvolutionLayer || layer.layerType == ZARN_Deconv2DLayer) {
      layer.layerParams.words[ZARN_PW_WEIGHTS_ADDR] = 0;
      layer.layerParams.words[ZARN_PW_WEIGHTS_SIZE] = 0;
      layer.layerParams.words[ZARN_PW_BIAS_ADDR] = 0;
      layer.layerParams.words[ZARN_PW_BIAS_SIZE] = 0;
    }
  }
}
