// Test support: writers of every input file the programs read and readers of what they write, plus a fixture
// that runs a real program in a temporary folder.
//
// Network files are written BY EXPLICIT BYTE OFFSETS (namespace zarn_ts::off), never through the library's
// records, so that a layout error in the production headers shows up as a failing test.
//
// Typical end-to-end test:
//
//   using namespace zarn_ts;
//   Network net;                                         // header: 1-byte weights, 2-byte biases, style 0
//   net.add(dataLayer(tensor(0, 3, 8, 8)));              // data layer, group 0, output id 0
//   ConvParams cp;                                       // 1x1, dense, one group, bias enabled
//   cp.inC = 3; cp.outC = 4; cp.kW = cp.kH = 3; cp.padW = cp.padH = 1;
//   net.add(convLayer(cp, tensor(0, 3, 8, 8), tensor(1, 4, 8, 8)));   // group 1
//
//   BenchDir dir;                                        // temporary folder, removed at the end
//   dir.writeFile("net.bin", net.image());
//   dir.writeFile("w.bin", ByteWriter().s8(weights).s16(biases).bytes());
//   dir.writeFile("in.bin", frameBytes);
//   dir.writeFile("p.txt", ParamFile().set("netBinFile", "net.bin").set("paramsBinFile", "w.bin")
//                              .set("inData", "in.bin").set("outData", "out.bin")
//                              .set("traceDumpBaseName", "t_").set("numFrames", 1).text());
//   dir.writeFile("list.txt", configList({"p.txt"}));
//   RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
//   EXPECT_EQ(r.exitCode, 0) << r.out;
//
// Programs run with the temporary folder as their working folder, so every path above is relative to it.
#ifndef ZARN_TESTSUPPORT_H
#define ZARN_TESTSUPPORT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zarn_ts {

// ---------------------------------------------------------------------------------------------------------
// Byte offsets of the network file image (little-endian 32-bit words).
namespace off {
constexpr size_t kFileSize = 484384;
constexpr size_t kHeaderSize = 32;
constexpr size_t kLayerSize = 1892;
constexpr size_t kDataParamsSize = 52;
constexpr size_t kMaxLayers = 256;
constexpr size_t kMaxBufs = 16;
constexpr size_t kParamWords = 50;

// Header.
constexpr size_t kNumLayers = 0;
constexpr size_t kWeightsElemSize = 4;
constexpr size_t kSlopeElemSize = 8;
constexpr size_t kBiasElemSize = 12;
constexpr size_t kDataElemSize = 16;
constexpr size_t kConvBlockFactor = 20;
constexpr size_t kQuantStyle = 24;
constexpr size_t kHeaderReserved = 28;

// Within a layer record.
constexpr size_t kParams = 0; // word k at 4k
constexpr size_t kLayerType = 200;
constexpr size_t kNumInBufs = 204;
constexpr size_t kNumOutBufs = 208;
constexpr size_t kInData = 212;
constexpr size_t kOutData = 1044;
constexpr size_t kLayerReserved = 1876;
constexpr size_t kGroupId = 1880;
constexpr size_t kWeightsElemBits = 1884;
constexpr size_t kStrideOffsetFlag = 1888;

// Within a data-params record.
constexpr size_t kDataId = 0;
constexpr size_t kElemType = 4;
constexpr size_t kDataReserved = 8;
constexpr size_t kQ = 12;
constexpr size_t kMinVal = 16;
constexpr size_t kMaxVal = 20;
constexpr size_t kPitch = 24; // 3 words: image, channel, line
constexpr size_t kDim = 36;   // 4 words: N, C, H, W

// Absolute offsets.
constexpr size_t layer(size_t i) { return kHeaderSize + kLayerSize * i; }
constexpr size_t param(size_t i, size_t word) { return layer(i) + kParams + 4 * word; }
constexpr size_t inData(size_t i, size_t k) { return layer(i) + kInData + kDataParamsSize * k; }
constexpr size_t outData(size_t i, size_t k) { return layer(i) + kOutData + kDataParamsSize * k; }
} // namespace off

// Little-endian word access of a byte image (the image grows when a write lies past its end).
void putWord(std::vector<uint8_t> &image, size_t offset, int32_t value);
int32_t getWord(const std::vector<uint8_t> &image, size_t offset);
void putFloat(std::vector<uint8_t> &image, size_t offset, float value);
float getFloat(const std::vector<uint8_t> &image, size_t offset);

// Bit pattern of a float, for float words of a parameter record.
int32_t floatBits(float value);

// ---------------------------------------------------------------------------------------------------------
// Network model

// Layer types as numbered in the network file.
enum LayerType : int32_t {
  kData = 0, kConvolution = 1, kPooling = 2, kReLU = 3, kPReLU = 4, kEltWise = 5, kInnerProduct = 6,
  kSoftMax = 7, kBatchNorm = 8, kBias = 9, kScale = 10, kDeconv2D = 11, kConcat = 12, kSplit = 13, kSlice = 14,
  kCrop = 15, kFlatten = 16, kDropOut = 17, kArgMax = 18, kDetectionOutput = 19, kReshape = 20
};

// One data-params record (a tensor). Setters return the tensor, so they chain: tensor(3, 8, 16, 16).s8().q(5).
struct Tensor {
  int32_t dataId = 0;
  int32_t elemType = 0; // 0 unsigned 8-bit, 1 signed 8-bit
  int32_t reserved = 0;
  int32_t q = 0;
  int32_t minVal = 0;
  int32_t maxVal = 0;
  int32_t pitch[3] = {0, 0, 0};
  int32_t n = 1, c = 1, h = 1, w = 1;

  Tensor &type(int32_t t) { elemType = t; return *this; }
  Tensor &s8() { elemType = 1; return *this; }
  Tensor &u8() { elemType = 0; return *this; }
  Tensor &setQ(int32_t value) { q = value; return *this; }
  Tensor &range(int32_t lo, int32_t hi) { minVal = lo; maxVal = hi; return *this; }
  Tensor &images(int32_t value) { n = value; return *this; }
  Tensor &pitches(int32_t image, int32_t channel, int32_t line) {
    pitch[0] = image; pitch[1] = channel; pitch[2] = line; return *this;
  }
  size_t validBytes() const { return static_cast<size_t>(n) * c * h * w; }  // N x C x H x W
  size_t imageBytes() const { return static_cast<size_t>(c) * h * w; }      // C x H x W
};

// Tensor with id, channels, height and width (N = 1, unsigned).
Tensor tensor(int32_t dataId, int32_t c, int32_t h, int32_t w);

// One layer record.
struct Layer {
  int32_t type = kData;
  int32_t groupId = 1;
  int32_t words[off::kParamWords] = {};
  std::vector<Tensor> in;
  std::vector<Tensor> out;
  int32_t reserved = 0;
  int32_t weightsElemBits = 0;
  int32_t strideOffsetFlag = 0;
  // Written instead of in.size() / out.size() when not -1 (for refusal tests).
  int32_t numInBufsOverride = -1;
  int32_t numOutBufsOverride = -1;

  Layer &group(int32_t g) { groupId = g; return *this; }
  Layer &word(int k, int32_t value) { words[k] = value; return *this; }
  Layer &wordF(int k, float value) { words[k] = floatBits(value); return *this; }
  Layer &input(const Tensor &t) { in.push_back(t); return *this; }
  Layer &output(const Tensor &t) { out.push_back(t); return *this; }
};

// The whole network description. The header defaults are those of a plain 8-bit network.
struct Network {
  int32_t weightsElemSize = 1;
  int32_t slopeElemSize = 1;
  int32_t biasElemSize = 2;
  int32_t dataElemSize = 1;
  int32_t convBlockFactor = 4;
  int32_t quantStyle = 0;
  int32_t reserved = 0;
  int32_t numLayersOverride = -1; // written instead of layers.size() when not -1
  std::vector<Layer> layers;

  Layer &add(const Layer &layer) { layers.push_back(layer); return layers.back(); }

  // The 484,384-byte file image, written by explicit offsets.
  std::vector<uint8_t> image() const;

  // Reads an image back by explicit offsets: numLayers layers (at most 256) with their inputs and outputs
  // (counts clamped to 0..16). Unused records are not kept.
  static Network fromImage(const std::vector<uint8_t> &image);
};

// Data layer: no input, one output; group 0.
Layer dataLayer(const Tensor &out);

// Convolution (and deconvolution) parameter words.
struct ConvParams {
  int32_t inC = 1, outC = 1, groups = 1;
  int32_t kW = 1, kH = 1;
  int32_t strideW = 1, strideH = 1;
  int32_t dilationW = 1, dilationH = 1;
  int32_t padW = 0, padH = 0;
  int32_t weightsQ = 0, zeroWeightValue = 0, biasQ = 0, inDataQ = 0, outDataQ = 0;
  int32_t enableBias = 1;
  int32_t enablePooling = 0;
  int32_t enableRelu = 0;
  int32_t kernelType = 1; // 0 sparse, 1 dense
  int32_t poolingType = 0, poolKW = 2, poolKH = 2, poolStrideW = 2, poolStrideH = 2;
  int32_t activationType = 0;

  // Weight elements of the layer: kW x kH x inC x outC / groups.
  size_t weightCount() const { return static_cast<size_t>(kW) * kH * inC * outC / groups; }
};

// Word numbers of the convolution record.
namespace convw {
enum {
  kWeights = 0, kWeightsSize = 1, kBias = 4, kBiasSize = 5, kInC = 9, kOutC = 10, kGroups = 11, kKernelW = 12,
  kKernelH = 13, kStrideW = 14, kStrideH = 15, kDilationW = 16, kDilationH = 17, kPadW = 18, kPadH = 19,
  kWeightsQ = 20, kZeroWeight = 21, kBiasQ = 22, kInDataQ = 23, kOutDataQ = 24, kEnableBias = 26,
  kEnablePooling = 27, kEnableRelu = 28, kKernelType = 29, kPoolType = 31, kPoolKW = 32, kPoolKH = 33,
  kPoolStrideW = 34, kPoolStrideH = 35, kActivationType = 49
};
}

// Convolution layer (type 1, group 1) reading `in` and writing `out`.
Layer convLayer(const ConvParams &p, const Tensor &in, const Tensor &out);
// Deconvolution layer (type 11, group 1): the same record.
Layer deconvLayer(const ConvParams &p, const Tensor &in, const Tensor &out);

// Soft-max layer (type 7, group 1): word 1 inDataQ, word 2 outDataQ.
Layer softmaxLayer(const Tensor &in, const Tensor &out, int32_t inDataQ = 0, int32_t outDataQ = 0);

// Slice layer (type 14, group 1): one input, the outputs in order.
Layer sliceLayer(const Tensor &in, const std::vector<Tensor> &outs);
// After the layer of group 1 that writes `out` (N images): a slice of group 1 that hands image n (n below count,
// all N images when count is negative) to a tensor of its own (data id firstId + n, N = 1) and a soft-max of
// group 2 reading each (writing ids firstId + count + n). The programs write only the first image of a tensor
// they hand out; the output file then holds image 0, image 1, ... in order (at most 16 tensors a run).
void addImageSplit(Network &net, const Tensor &out, int32_t firstId, int32_t count = -1);

// Detection-output parameter words (floats stored by bit pattern).
struct DetectionParams {
  int32_t priorFloats = 0; // word 4: floats in the prior-box table (the weights file holds them)
  int32_t numClasses = 2;
  int32_t backgroundLabelId = 0;
  int32_t codeType = 2;
  float confThreshold = 0.5f;
  float nmsThreshold = 0.45f;
  float eta = 1.0f;
  int32_t topK = 10;
  int32_t keepTopK = 10;
  int32_t varianceEncoded = 0;
};

// Detection-output layer (type 19, group 1): input 0 box offsets, input 1 class scores.
Layer detectionOutputLayer(const DetectionParams &p, const Tensor &loc, const Tensor &conf, const Tensor &out);

// One head of the prior-box table.
struct PriorHead {
  int32_t featureW = 1, featureH = 1;
  int32_t imageW = 300, imageH = 300;
  float stepX = 1.0f, stepY = 1.0f;
  float offset = 0.5f;
  float variance[4] = {0.1f, 0.1f, 0.2f, 0.2f};
  std::vector<std::pair<float, float>> boxSizes; // (width, height) per box size
};

// The prior-box table: number of heads, then per head S, FW, FH, image W, image H, step x, step y, offset, four
// variances and S (width, height) pairs.
std::vector<float> priorTable(const std::vector<PriorHead> &heads);

// ---------------------------------------------------------------------------------------------------------
// Byte streams: weights files, input frames, Q values (little-endian).
class ByteWriter {
public:
  ByteWriter &u8(uint8_t v);
  ByteWriter &s8(int8_t v);
  ByteWriter &s16(int16_t v);
  ByteWriter &s32(int32_t v);
  ByteWriter &f32(float v);
  ByteWriter &u8(const std::vector<uint8_t> &v);
  ByteWriter &s8(const std::vector<int8_t> &v);
  ByteWriter &s16(const std::vector<int16_t> &v);
  ByteWriter &s32(const std::vector<int32_t> &v);
  ByteWriter &f32(const std::vector<float> &v);
  const std::vector<uint8_t> &bytes() const { return data_; }

private:
  std::vector<uint8_t> data_;
};

// Deterministic pseudo-random values for test data (a small linear congruential generator; independent of
// the programs' rand()).
std::vector<int8_t> patternS8(size_t n, uint32_t seed, int lo = -128, int hi = 127);
std::vector<uint8_t> patternU8(size_t n, uint32_t seed, int lo = 0, int hi = 255);
std::vector<int16_t> patternS16(size_t n, uint32_t seed, int lo = -32768, int hi = 32767);

// ---------------------------------------------------------------------------------------------------------
// Parameter files and configuration lists

// "key = value" lines in insertion order.
class ParamFile {
public:
  ParamFile &set(const std::string &key, const std::string &value); // written as given (quote it yourself)
  ParamFile &set(const std::string &key, const char *value) { return set(key, std::string(value)); }
  ParamFile &set(const std::string &key, long long value);
  ParamFile &set(const std::string &key, int value) { return set(key, static_cast<long long>(value)); }
  ParamFile &setList(const std::string &key, const std::vector<float> &values);
  ParamFile &raw(const std::string &line); // any line, a line end is added
  std::string text() const;

private:
  std::vector<std::string> lines_;
};

// "1 <path>" per parameter file, then "0" when endMarker is set.
std::string configList(const std::vector<std::string> &paramFiles, bool endMarker = true);

// ---------------------------------------------------------------------------------------------------------
// Readers of the programs' outputs

// Whole file, or an empty vector with ok = false when it cannot be read.
std::vector<uint8_t> readFile(const std::string &path, bool *ok = nullptr);
bool fileExists(const std::string &path);

// Trace file name: prefix, data id, "_", width, "x", height, ".y".
std::string traceFileName(const std::string &prefix, int32_t dataId, int32_t width, int32_t height);

// The range-statistics file (prefix + "LayersMinMax.bin"): (min, max) pairs in file order.
std::string minMaxFileName(const std::string &prefix);
std::vector<std::pair<int32_t, int32_t>> readMinMax(const std::string &path, bool *ok = nullptr);

// An output file cut into frames: per frame, the tensors' bytes in order, then one Q per tensor with withQ.
struct OutputFrame {
  std::vector<std::vector<uint8_t>> tensors;
  std::vector<int32_t> q;
};
// Returns the whole frames found; *rest receives the number of bytes left over (0 for a well-formed file).
std::vector<OutputFrame> splitOutputFile(const std::vector<uint8_t> &bytes, const std::vector<size_t> &tensorBytes,
                                         bool withQ, size_t *rest = nullptr);

// ---------------------------------------------------------------------------------------------------------
// Running the programs

// Paths of the programs in the build folder, or "" when they are not built.
const char *orvelBenchPath();
const char *orvelBenchRefPath();
// The repository's root folder (where testvecs/ lies).
const char *sourceRootPath();

struct RunResult {
  int exitCode = -1;     // the exit status (255 for exit(-1)); -1 when the program could not be started
  int signal = 0;        // the signal that ended it, or 0
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

// Runs `program args...` in `workDir` with no standard input; captures standard output and error. A program
// still running after 300 seconds is killed (signal 9), with a note in `err`.
RunResult runProgram(const std::string &program, const std::vector<std::string> &args, const std::string &workDir);

// A temporary folder, removed with its content when the object goes (unless ZARN_KEEP_TEST_DIRS is set).
class BenchDir {
public:
  BenchDir();
  ~BenchDir();
  BenchDir(const BenchDir &) = delete;
  BenchDir &operator=(const BenchDir &) = delete;

  const std::string &path() const { return path_; }
  std::string path(const std::string &name) const { return path_ + "/" + name; }
  void writeFile(const std::string &name, const std::vector<uint8_t> &bytes) const;
  void writeFile(const std::string &name, const std::string &text) const;
  std::vector<uint8_t> readFile(const std::string &name, bool *ok = nullptr) const;
  bool exists(const std::string &name) const;
  void makeDir(const std::string &name) const;
  // Runs a program with this folder as its working folder.
  RunResult run(const std::string &program, const std::vector<std::string> &args = {}) const;

private:
  std::string path_;
};

// One frame of group 1 through a program, in a fresh folder: net.bin, w.bin (the given weights) and in.bin,
// writing out.bin and traces t_*; the run and the output file as it was written.
struct OneFrameRun {
  RunResult run;
  std::vector<uint8_t> out;
  bool written = false; // out.bin could be read
};
OneFrameRun runOneFrame(const char *program, const std::vector<uint8_t> &net, const std::vector<uint8_t> &frame,
                        const std::vector<uint8_t> &weights = {});
// The files of that run written into `dir` (net.bin, w.bin, in.bin, p.txt and list.txt); extraParams (whole
// lines) follow the parameter file's own.
void writeOneFrameIn(const BenchDir &dir, const std::vector<uint8_t> &net, const std::vector<uint8_t> &frame,
                     const std::vector<uint8_t> &weights = {}, const std::string &extraParams = "");
// The same run in `dir` (writeOneFrameIn, then list.txt through `program`), whose traces and output file the
// caller then reads.
RunResult runOneFrameIn(const BenchDir &dir, const char *program, const std::vector<uint8_t> &net,
                        const std::vector<uint8_t> &frame, const std::vector<uint8_t> &weights = {},
                        const std::string &extraParams = "");

// Number of non-overlapping occurrences of `needle` in `haystack`.
size_t countOccurrences(const std::string &haystack, const std::string &needle);

// Where `got` first differs from `want`, both images of C x H x W bytes in image, channel, line and column
// order: "image n, channel c, line y, column x: wrote a, expected b"; "" when they are equal.
std::string firstTensorDifference(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int32_t c,
                                  int32_t h, int32_t w);

} // namespace zarn_ts

#endif
