// Network files (read, validate, write) and the weight, bias, slope and prior-box buffers of the layers.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zarn_devmem.h"
#include "zarn_tb.h"
#include "zarn_tb_run.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

sZARN_Network_t g_net;

// A small valid network: data layer and one convolution.
Network smallNetwork() {
  Network net;
  net.add(dataLayer(tensor(0, 3, 8, 8)));
  ConvParams cp;
  cp.inC = 3;
  cp.outC = 4;
  cp.kW = cp.kH = 3;
  net.add(convLayer(cp, tensor(0, 3, 8, 8), tensor(1, 4, 8, 8)));
  return net;
}

int32_t readNetwork(const BenchDir &dir, const std::vector<uint8_t> &image, std::string *out) {
  dir.writeFile("net.bin", image);
  testing::internal::CaptureStdout();
  int32_t status = tbReadNetwork(&g_net, dir.path("net.bin").c_str());
  *out = testing::internal::GetCapturedStdout();
  return status;
}

TEST(TbNetworkFile, RoundTripsByteForByte) {
  BenchDir dir;
  std::vector<uint8_t> img = smallNetwork().image();
  // Fill every byte the bench does not check with a pattern, so nothing may be lost or reordered.
  std::vector<uint8_t> noise = patternU8(img.size(), 11);
  for (size_t o = off::layer(2); o < img.size(); o++) {
    img[o] = noise[o];
  }
  for (size_t o = off::inData(1, 1); o < off::layer(1) + off::kOutData; o++) {
    img[o] = noise[o];
  }
  putWord(img, off::kHeaderReserved, 0x12345678);
  putWord(img, off::layer(1) + off::kLayerReserved, -77);
  std::string out;
  ASSERT_EQ(readNetwork(dir, img, &out), 0) << out;
  EXPECT_EQ(out, "");
  testing::internal::CaptureStdout();
  ASSERT_EQ(tbWriteNetwork(&g_net, dir.path("copy.bin").c_str()), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(dir.readFile("copy.bin"), img);
}

TEST(TbNetworkFile, WriterOffsetsMatchTheRecords) {
  Network net = smallNetwork();
  net.quantStyle = 10;
  net.layers[1].in[0].setQ(3).range(-5, 9).pitches(100, 50, 10);
  net.layers[1].strideOffsetFlag = 1;
  net.layers[1].weightsElemBits = 8;
  std::vector<uint8_t> img = net.image();
  ASSERT_EQ(img.size(), sizeof(sZARN_Network_t));
  memcpy(&g_net, img.data(), sizeof g_net);
  EXPECT_EQ(g_net.numLayers, 2);
  EXPECT_EQ(g_net.quantStyle, 10);
  const sZARN_Layer_t &l = g_net.layers[1];
  EXPECT_EQ(l.layerType, ZARN_ConvolutionLayer);
  EXPECT_EQ(l.numInBufs, 1);
  EXPECT_EQ(l.layersGroupId, 1);
  EXPECT_EQ(l.strideOffsetFlag, 1);
  EXPECT_EQ(l.weightsElemBits, 8);
  EXPECT_EQ(l.inData[0].dataQ, 3);
  EXPECT_EQ(l.inData[0].minVal, -5);
  EXPECT_EQ(l.inData[0].maxVal, 9);
  EXPECT_EQ(l.inData[0].pitch[ZARN_PITCH_IMAGE], 100);
  EXPECT_EQ(l.inData[0].pitch[ZARN_PITCH_LINE], 10);
  EXPECT_EQ(l.outData[0].dataId, 1);
  EXPECT_EQ(l.outData[0].dim[ZARN_DIM_C], 4);
  EXPECT_EQ(l.layerParams.words[12], 3);
  EXPECT_EQ(Network::fromImage(img).image(), img);
}

struct SizeCase {
  const char *name;
  long delta; // bytes added to (or removed from) the exact size
  const char *message;
};

std::ostream &operator<<(std::ostream &os, const SizeCase &c) { return os << c.name; }

class TbNetworkFileSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(TbNetworkFileSize, RefusesWrongSizes) {
  const SizeCase &c = GetParam();
  BenchDir dir;
  std::vector<uint8_t> img = smallNetwork().image();
  img.resize(static_cast<size_t>(static_cast<long>(img.size()) + c.delta), 0);
  std::string out;
  EXPECT_EQ(readNetwork(dir, img, &out), -1) << c;
  EXPECT_NE(out.find(c.message), std::string::npos) << c << ": " << out;
  EXPECT_NE(out.find(dir.path("net.bin")), std::string::npos) << c << ": " << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, TbNetworkFileSize,
                         ::testing::Values(SizeCase{"empty", -484384, "truncated: 0 bytes"},
                                           SizeCase{"one byte short", -1, "truncated: 484383 bytes"},
                                           SizeCase{"one byte long", 1, "longer than 484384 bytes"}));

TEST(TbNetworkFile, UnopenableFiles) {
  BenchDir dir;
  dir.makeDir("folder");
  // The system's reason follows the file's name.
  for (const auto &row : {std::make_pair("missing.bin", "No such file or directory"),
                          std::make_pair("folder", "Is a directory")}) {
    std::string path = dir.path(row.first);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tbReadNetwork(&g_net, path.c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could Not Open Files " + path + ": " + row.second + "\n");
  }
  // A network file that cannot be written is reported on standard error with the reason, once per test.
  tbClearUnwritable();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::string bad = dir.path("no/such/folder/net.bin");
  EXPECT_EQ(tbWriteNetwork(&g_net, bad.c_str()), -1);
  EXPECT_EQ(tbWriteNetwork(&g_net, bad.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Could not open " + bad + " file for writing: No such file or directory\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(tbUnwritable(TB_FILE_NETWORK), 1);
  EXPECT_EQ(tbUnwritable(TB_FILE_OUTPUT), 0);
  tbClearUnwritable();
}

// Names in a folder, sorted ("." and ".." left out).
std::vector<std::string> folderNames(const std::string &path) {
  std::vector<std::string> names;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) {
    return names;
  }
  while (const struct dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// The file is written under a temporary name and renamed: when the write fails (here: past a file-size limit),
// the earlier file keeps every byte and no temporary file is left. A folder named like an old temporary file
// ("net.bin.tmp") is another file of the user's and is left alone.
TEST(TbNetworkFile, FailedWriteKeepsTheEarlierFile) {
  BenchDir dir;
  const std::string path = dir.path("net.bin");
  const std::vector<uint8_t> earlier = patternU8(100, 3);
  dir.writeFile("net.bin", earlier);
  dir.makeDir("net.bin.tmp");
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  // Ignored, as both programs ignore it, so that the write fails with EFBIG (the e2e rows run the programs
  // themselves under a limit).
  void (*savedXfsz)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  tbClearUnwritable();
  testing::internal::CaptureStderr();
  const int32_t status = tbWriteNetwork(&g_net, path.c_str());
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, savedXfsz);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not write " + path + " file: File too large\n");
  EXPECT_EQ(dir.readFile("net.bin"), earlier);
  EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"net.bin", "net.bin.tmp"}));
  tbClearUnwritable();
  ASSERT_EQ(tbWriteNetwork(&g_net, path.c_str()), 0);
  EXPECT_EQ(dir.readFile("net.bin").size(), static_cast<size_t>(ZARN_NETWORK_FILE_SIZE));
  EXPECT_EQ(folderNames(dir.path()), (std::vector<std::string>{"net.bin", "net.bin.tmp"}));
}

// One refusal of the validation: a change to the small network and the words the message must hold.
struct BadCase {
  const char *name;
  size_t offset;
  int32_t value;
  const char *field;
};

std::ostream &operator<<(std::ostream &os, const BadCase &c) { return os << c.name; }

class TbNetworkValidation : public ::testing::TestWithParam<BadCase> {};

TEST_P(TbNetworkValidation, RefusesWithFileLayerAndField) {
  const BadCase &c = GetParam();
  BenchDir dir;
  std::vector<uint8_t> img = smallNetwork().image();
  putWord(img, c.offset, c.value);
  std::string out;
  EXPECT_EQ(readNetwork(dir, img, &out), -1) << c;
  EXPECT_NE(out.find(dir.path("net.bin")), std::string::npos) << c << ": " << out;
  EXPECT_NE(out.find(c.field), std::string::npos) << c << ": " << out;
  if (c.offset >= off::layer(1)) {
    EXPECT_NE(out.find("layer 1"), std::string::npos) << c << ": " << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TbNetworkValidation,
    ::testing::Values(
        BadCase{"no layers", off::kNumLayers, 0, "numLayers = 0"},
        BadCase{"256 layers", off::kNumLayers, 256, "numLayers = 256"},
        BadCase{"negative layer count", off::kNumLayers, -1, "numLayers = -1"},
        BadCase{"3-byte weights", off::kWeightsElemSize, 3, "weightsElemSize = 3 is out of range (expected 1 or 2): layer 1 (ZARN_ConvolutionLayer) reads weights."},
        BadCase{"1-byte biases", off::kBiasElemSize, 1, "biasElemSize = 1"},
        BadCase{"2-byte data", off::kDataElemSize, 2, "dataElemSize = 2"},
        BadCase{"quantisation style 2", off::kQuantStyle, 2, "quantStyle = 2"},
        BadCase{"layer type 21", off::layer(1) + off::kLayerType, 21, "layerType = 21"},
        BadCase{"negative layer type", off::layer(1) + off::kLayerType, -1, "layerType = -1"},
        BadCase{"17 inputs", off::layer(1) + off::kNumInBufs, 17, "numInBufs = 17"},
        BadCase{"negative inputs", off::layer(1) + off::kNumInBufs, -2, "numInBufs = -2"},
        BadCase{"17 outputs", off::layer(1) + off::kNumOutBufs, 17, "numOutBufs = 17"},
        BadCase{"input id 256", off::inData(1, 0) + off::kDataId, 256, "inData[0].dataId = 256"},
        BadCase{"negative output id", off::outData(1, 0) + off::kDataId, -1, "outData[0].dataId = -1"},
        BadCase{"negative width", off::outData(1, 0) + off::kDim + 12, -8, "outData[0].dim[W] = -8"},
        BadCase{"negative images", off::inData(1, 0) + off::kDim, -1, "inData[0].dim[N] = -1"},
        BadCase{"zero groups", off::param(1, 11), 0, "numGroups"},
        BadCase{"negative input channels", off::param(1, 9), -3, "numInChannels"},
        BadCase{"negative kernel width", off::param(1, 12), -1, "kernelW"}));

TEST(TbNetworkValidation, LooksOnlyAtEntriesInUse) {
  BenchDir dir;
  Network net = smallNetwork();
  net.layers[1].word(11, 1);
  std::vector<uint8_t> img = net.image();
  // Garbage in the unused input records of layer 1 and in the unused layers.
  putWord(img, off::inData(1, 1) + off::kDataId, 9999);
  putWord(img, off::inData(1, 15) + off::kDim, -5);
  putWord(img, off::layer(2) + off::kLayerType, 77);
  putWord(img, off::layer(255) + off::kNumInBufs, 99);
  // Zero width and height are left to the layers' own checks.
  putWord(img, off::outData(1, 0) + off::kDim + 8, 0);
  putWord(img, off::outData(1, 0) + off::kDim + 12, 0);
  std::string out;
  EXPECT_EQ(readNetwork(dir, img, &out), 0) << out;
}

// Header element sizes are checked only when a layer of the network reads that kind of buffer.
struct ElemSizeCase {
  const char *name;
  int32_t readerType;  // the one layer after the data layer (its group: 1, or 5 when notRun)
  bool notRun;         // the reader lies in a group the test does not run
  size_t field;        // header offset
  int32_t value;
  const char *message; // "" when the file is accepted
};

std::ostream &operator<<(std::ostream &os, const ElemSizeCase &c) { return os << c.name; }

class TbHeaderElemSizes : public ::testing::TestWithParam<ElemSizeCase> {};

TEST_P(TbHeaderElemSizes, RefusedOnlyWhenALayerReadsThatBuffer) {
  const ElemSizeCase &c = GetParam();
  BenchDir dir;
  Network net;
  net.add(dataLayer(tensor(0, 4, 1, 1)));
  Layer layer;
  if (c.readerType == kConvolution || c.readerType == kDeconv2D) {
    ConvParams cp;
    cp.inC = 4;
    cp.outC = 2;
    layer = c.readerType == kConvolution ? convLayer(cp, tensor(0, 4, 1, 1), tensor(1, 2, 1, 1))
                                         : deconvLayer(cp, tensor(0, 4, 1, 1), tensor(1, 2, 1, 1));
  } else if (c.readerType == kSoftMax) {
    layer = softmaxLayer(tensor(0, 1, 1, 4), tensor(1, 1, 1, 4));
  } else {
    layer.type = c.readerType;
    layer.input(tensor(0, 4, 1, 1)).output(tensor(1, 4, 1, 1));
    layer.word(4, 4).word(8, 4).word(9, 4).word(10, 4).word(24, 1); // counts, channels, nodes, slope flag
  }
  net.add(layer).group(c.notRun ? 5 : 1);
  std::vector<uint8_t> img = net.image();
  putWord(img, c.field, c.value);
  std::string out;
  const int32_t status = readNetwork(dir, img, &out);
  if (c.message[0] == '\0') {
    EXPECT_EQ(status, 0) << c << ": " << out;
    EXPECT_EQ(out, "") << c;
  } else {
    EXPECT_EQ(status, -1) << c;
    EXPECT_EQ(out, "Network file " + dir.path("net.bin") + ": " + c.message + "\n") << c;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TbHeaderElemSizes,
    ::testing::Values(
        ElemSizeCase{"soft-max reads no weights", kSoftMax, false, off::kWeightsElemSize, 0, ""},
        ElemSizeCase{"soft-max reads no slopes", kSoftMax, false, off::kSlopeElemSize, 0, ""},
        ElemSizeCase{"soft-max reads no biases", kSoftMax, false, off::kBiasElemSize, 0, ""},
        ElemSizeCase{"convolution reads no slopes", kConvolution, false, off::kSlopeElemSize, 0, ""},
        ElemSizeCase{"convolution reads weights", kConvolution, false, off::kWeightsElemSize, 0,
                     "weightsElemSize = 0 is out of range (expected 1 or 2): layer 1 (ZARN_ConvolutionLayer) reads "
                     "weights."},
        ElemSizeCase{"convolution reads biases", kConvolution, false, off::kBiasElemSize, 1,
                     "biasElemSize = 1 is out of range (expected 2): layer 1 (ZARN_ConvolutionLayer) reads biases."},
        ElemSizeCase{"deconvolution reads no slopes", kDeconv2D, false, off::kSlopeElemSize, 7, ""},
        ElemSizeCase{"deconvolution reads weights", kDeconv2D, false, off::kWeightsElemSize, 3,
                     "weightsElemSize = 3 is out of range (expected 1 or 2): layer 1 (ZARN_Deconv2DLayer) reads "
                     "weights."},
        ElemSizeCase{"inner product reads no slopes", kInnerProduct, false, off::kSlopeElemSize, -1, ""},
        ElemSizeCase{"inner product reads biases", kInnerProduct, false, off::kBiasElemSize, 4,
                     "biasElemSize = 4 is out of range (expected 2): layer 1 (ZARN_InnerProductLayer) reads biases."},
        ElemSizeCase{"batch normalisation reads slopes", kBatchNorm, false, off::kSlopeElemSize, 0,
                     "slopeElemSize = 0 is out of range (expected 1 or 2): layer 1 (ZARN_BatchNormLayer) reads "
                     "slopes."},
        ElemSizeCase{"batch normalisation reads scales", kBatchNorm, false, off::kWeightsElemSize, 0,
                     "weightsElemSize = 0 is out of range (expected 1 or 2): layer 1 (ZARN_BatchNormLayer) reads "
                     "weights."},
        ElemSizeCase{"a group not run still has its buffers", kBatchNorm, true, off::kSlopeElemSize, 3,
                     "slopeElemSize = 3 is out of range (expected 1 or 2): layer 1 (ZARN_BatchNormLayer) reads "
                     "slopes."},
        ElemSizeCase{"bias layer reads no weights", kBias, false, off::kWeightsElemSize, 0, ""},
        ElemSizeCase{"bias layer reads biases", kBias, false, off::kBiasElemSize, 0,
                     "biasElemSize = 0 is out of range (expected 2): layer 1 (ZARN_BiasLayer) reads biases."},
        ElemSizeCase{"pooling reads nothing", kPooling, false, off::kBiasElemSize, 0, ""}));

// Sizes are no longer refused while the file is read: the buffers are taken from the data pool when the test
// places them, and a pool that cannot hold them ends the process like every other exhaustion of a pool.
TEST(TbNetworkValidation, TensorsAndParameterBuffersAreNotSizedAgainstThePool) {
  BenchDir dir;
  Network net = smallNetwork();
  net.layers[1].out[0].c = 100000;       // an internal tensor far beyond the pool
  net.layers[1].in[0].h = 0x7FFFFFFF;    // a size that wraps 32 bits
  net.layers[1].word(10, 0x7FFFFFFF);    // weights beyond the pool and beyond 32 bits
  std::string out;
  EXPECT_EQ(readNetwork(dir, net.image(), &out), 0) << out;
  EXPECT_EQ(out, "");
}

struct PoolCase {
  const char *name;
  int32_t innerProducts; // each takes 2048 x 2048 weights (4 MiB + its rounding)
  int32_t convOutChannels; // one more convolution of 3 x 3 x 2 x this many weights, 0 for none
  bool fits;
};

std::ostream &operator<<(std::ostream &os, const PoolCase &c) { return os << c.name; }

class TbParamBuffersPool : public ::testing::TestWithParam<PoolCase> {};

void allocParams() {
  tbCreatePools();
  ZARN_devMemClear();
  tbAllocLayerParams(&g_net);
  tbResetPools();
}

TEST_P(TbParamBuffersPool, OutOfMemoryEndsTheProcess) {
  const PoolCase &c = GetParam();
  BenchDir dir;
  Network net;
  net.add(dataLayer(tensor(0, 2, 1, 1)));
  for (int i = 0; i < c.innerProducts; i++) {
    Layer ip;
    ip.type = kInnerProduct;
    ip.input(tensor(i, 2048, 1, 1)).output(tensor(i + 1, 2048, 1, 1));
    ip.word(9, 2048).word(10, 2048);
    net.add(ip);
  }
  if (c.convOutChannels > 0) {
    ConvParams cp;
    cp.inC = 2;
    cp.outC = c.convOutChannels;
    cp.kW = cp.kH = 3;
    net.add(convLayer(cp, tensor(0, 2, 1, 1), tensor(99, 1, 1, 1)));
  }
  std::string out;
  ASSERT_EQ(readNetwork(dir, net.image(), &out), 0) << c << ": " << out;
  if (c.fits) {
    allocParams();
  } else {
    EXPECT_EXIT(allocParams(), ::testing::ExitedWithCode(255), "") << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TbParamBuffersPool,
                         ::testing::Values(PoolCase{"five inner products fit", 5, 0, true},
                                           PoolCase{"six inner products do not", 6, 0, false},
                                           PoolCase{"weights beyond 32 bits", 0, 0x7FFFFFFF, false}));

// ---------------------------------------------------------------------------------------------------------
// Layer buffers

// A network with one layer of every kind that owns buffers. Address words start with garbage from the file.
Network bufferNetwork(int32_t weightsElemSize, int32_t slopeElemSize) {
  Network net;
  net.weightsElemSize = weightsElemSize;
  net.slopeElemSize = slopeElemSize;
  net.add(dataLayer(tensor(0, 4, 6, 6)));
  ConvParams cp;
  cp.inC = 4;
  cp.outC = 6;
  cp.groups = 2;
  cp.kW = 3;
  cp.kH = 2;
  cp.zeroWeightValue = 3;
  net.add(convLayer(cp, tensor(0, 4, 6, 6), tensor(1, 6, 6, 6)));  // layer 1: bias on
  cp.enableBias = 0;
  cp.inC = 6;
  cp.outC = 2;
  cp.groups = 1;
  net.add(deconvLayer(cp, tensor(1, 6, 6, 6), tensor(2, 2, 12, 12))); // layer 2: bias off
  Layer ip;
  ip.type = kInnerProduct;
  ip.input(tensor(2, 5, 1, 1)).output(tensor(3, 7, 1, 1)).word(9, 5).word(10, 7);
  net.add(ip); // layer 3
  Layer bn;
  bn.type = kBatchNorm;
  bn.input(tensor(3, 7, 1, 1)).output(tensor(4, 7, 1, 1)).word(8, 7).word(24, 1);
  net.add(bn); // layer 4: slopes
  bn.word(24, 0).word(15, 0x7777).word(16, 0x7777);
  bn.in[0].dataId = 4;
  bn.out[0].dataId = 5;
  net.add(bn); // layer 5: no slopes
  Layer bias;
  bias.type = kBias;
  bias.input(tensor(5, 7, 1, 1)).output(tensor(6, 7, 1, 1)).word(4, 7);
  net.add(bias); // layer 6
  DetectionParams dp;
  dp.priorFloats = 14;
  net.add(detectionOutputLayer(dp, tensor(6, 1, 1, 8), tensor(6, 1, 1, 4), tensor(7, 1, 1, 7))); // layer 7
  Layer pool;
  pool.type = kPooling;
  pool.input(tensor(1, 6, 6, 6)).output(tensor(8, 6, 3, 3)).word(0, 0x7777).word(4, 0x7777);
  net.add(pool); // layer 8: owns nothing, its words stay
  // Address words hold garbage from the file; word 4 of the bias and detection layers is a count.
  for (Layer &l : net.layers) {
    if (l.type != kPooling && l.type != kData) {
      l.word(0, 0x6666);
    }
    if (l.type == kConvolution || l.type == kDeconv2D || l.type == kInnerProduct || l.type == kBatchNorm) {
      l.word(4, 0x6666);
    }
  }
  return net;
}

// Expected byte sizes of each layer's buffers in file order (weights or scales, biases, slopes), and the
// number of bytes each layer reads from the weights file.
struct LayerExpect {
  int layer;
  int addrWord;
  int sizeWord;
  size_t bytes;
  bool fromFile;
};

std::vector<LayerExpect> bufferExpectations(int32_t wES, int32_t sES) {
  return {
      {1, 0, 1, static_cast<size_t>(3 * 2 * 4 * 6 * wES / 2), true}, // conv weights
      {1, 4, 5, 12, true},                                           // conv biases
      {2, 0, 1, static_cast<size_t>(3 * 2 * 6 * 2 * wES), true},     // deconv weights
      {2, 4, 5, 4, false},                                           // deconv biases: cleared, not read
      {3, 0, 1, static_cast<size_t>(5 * 7 * wES), true},             // inner-product weights
      {3, 4, 5, 14, true},                                           // inner-product biases
      {4, 0, 1, static_cast<size_t>(7 * wES), true},                 // scales
      {4, 4, 5, 14, true},                                           // biases
      {4, 15, 16, static_cast<size_t>(7 * sES), true},               // slopes
      {5, 0, 1, static_cast<size_t>(7 * wES), true},
      {5, 4, 5, 14, true},
      {6, 0, 1, 14, true},                                           // bias layer
      {7, 0, 1, 56, true},                                           // prior boxes
  };
}

class TbLayerBuffers : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {};

TEST_P(TbLayerBuffers, ReadsEveryBlockIntoItsRegisteredBuffer) {
  const int32_t wES = GetParam().first;
  const int32_t sES = GetParam().second;
  BenchDir dir;
  std::vector<LayerExpect> expect = bufferExpectations(wES, sES);
  size_t fileSize = 0;
  for (const LayerExpect &e : expect) {
    fileSize += e.fromFile ? e.bytes : 0;
  }
  std::vector<uint8_t> weights = patternU8(fileSize, 5, 1, 255); // no zero byte
  dir.writeFile("w.bin", weights);

  std::string out;
  ASSERT_EQ(readNetwork(dir, bufferNetwork(wES, sES).image(), &out), 0) << out;
  EXPECT_EQ(tbWeightsFileSize(&g_net), fileSize);
  tbCreatePools();
  ZARN_devMemClear();
  ASSERT_EQ(tbAllocLayerParams(&g_net), 0);
  sTbConfigParams params = {};
  params.noZeroCoeffsPercentage = 100;
  snprintf(params.paramsBinFile, sizeof params.paramsBinFile, "%s", dir.path("w.bin").c_str());
  testing::internal::CaptureStdout();
  ASSERT_EQ(tbReadLayerParams(&g_net, &params), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  size_t pos = 0;
  for (const LayerExpect &e : expect) {
    const sZARN_Layer_t &l = g_net.layers[e.layer];
    uint32_t handle = static_cast<uint32_t>(l.layerParams.words[e.addrWord]);
    const uint8_t *buf = static_cast<const uint8_t *>(ZARN_devMemResolve(handle));
    ASSERT_NE(buf, nullptr) << "layer " << e.layer << " word " << e.addrWord;
    EXPECT_EQ(l.layerParams.words[e.sizeWord], static_cast<int32_t>(e.bytes)) << "layer " << e.layer;
    EXPECT_GE(ZARN_devMemSize(handle), e.bytes);
    for (size_t i = 0; i < e.bytes; i++) {
      uint8_t want = e.fromFile ? weights[pos + i] : 0;
      ASSERT_EQ(buf[i], want) << "layer " << e.layer << " word " << e.addrWord << " byte " << i;
    }
    pos += e.fromFile ? e.bytes : 0;
  }
  // Inner-product buffers are rounded up: biases to 128 bytes, weights (plus 16 per input) to 1,024.
  EXPECT_EQ(ZARN_devMemSize(static_cast<uint32_t>(g_net.layers[3].layerParams.words[4])), 128u);
  EXPECT_EQ(ZARN_devMemSize(static_cast<uint32_t>(g_net.layers[3].layerParams.words[0])), 1024u);
  // Batch norm without slopes: no slope buffer, its address word cleared, its size word still set.
  EXPECT_EQ(g_net.layers[5].layerParams.words[15], 0);
  EXPECT_EQ(g_net.layers[5].layerParams.words[16], 7 * sES);
  // A layer that owns no buffer keeps its words.
  EXPECT_EQ(g_net.layers[8].layerParams.words[0], 0x7777);
  EXPECT_EQ(g_net.layers[8].layerParams.words[4], 0x7777);
  tbResetPools();
}

INSTANTIATE_TEST_SUITE_P(ElemSizes, TbLayerBuffers,
                         ::testing::Values(std::make_pair(1, 1), std::make_pair(2, 2), std::make_pair(1, 2)));

struct WeightsFileCase {
  const char *name;
  long cut;             // bytes removed from the needed size (-1: no file)
  int32_t randInput;
  bool needsWeights;    // the network has layers with buffers
  int32_t status;
  const char *message;  // expected in the output ("" for none)
};

std::ostream &operator<<(std::ostream &os, const WeightsFileCase &c) { return os << c.name; }

class TbWeightsFile : public ::testing::TestWithParam<WeightsFileCase> {};

TEST_P(TbWeightsFile, MissingOrShortFiles) {
  const WeightsFileCase &c = GetParam();
  BenchDir dir;
  Network net;
  if (c.needsWeights) {
    net = bufferNetwork(1, 1);
  } else {
    net.add(dataLayer(tensor(0, 2, 4, 4)));
    Layer pool;
    pool.type = kPooling;
    pool.input(tensor(0, 2, 4, 4)).output(tensor(1, 2, 2, 2));
    net.add(pool);
  }
  std::string out;
  ASSERT_EQ(readNetwork(dir, net.image(), &out), 0) << out;
  size_t need = static_cast<size_t>(tbWeightsFileSize(&g_net));
  if (c.cut >= 0) {
    dir.writeFile("w.bin", std::vector<uint8_t>(need - static_cast<size_t>(c.cut), 1));
  }
  tbCreatePools();
  ZARN_devMemClear();
  tbAllocLayerParams(&g_net);
  sTbConfigParams params = {};
  params.randInput = c.randInput;
  params.noZeroCoeffsPercentage = 100;
  snprintf(params.paramsBinFile, sizeof params.paramsBinFile, "%s", dir.path("w.bin").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(tbReadLayerParams(&g_net, &params), c.status) << c;
  out = testing::internal::GetCapturedStdout();
  if (c.message[0] == '\0') {
    EXPECT_EQ(out, "") << c;
  } else {
    EXPECT_NE(out.find(c.message), std::string::npos) << c << ": " << out;
    EXPECT_NE(out.find(dir.path("w.bin")), std::string::npos) << c << ": " << out;
  }
  tbResetPools();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TbWeightsFile,
    ::testing::Values(WeightsFileCase{"exact file", 0, 0, true, 0, ""},
                      WeightsFileCase{"one byte short", 1, 0, true, -1, "too short: layer 7"},
                      WeightsFileCase{"missing file", -1, 0, true, -1, "Could not open "},
                      WeightsFileCase{"missing file, random weights", -1, 1, true, 0, ""},
                      WeightsFileCase{"missing file, no weights needed", -1, 0, false, 0, ""}));

TEST(TbWeightsFile, EmptyFileIsTooShort) {
  BenchDir dir;
  std::string out;
  ASSERT_EQ(readNetwork(dir, bufferNetwork(1, 1).image(), &out), 0) << out;
  dir.writeFile("w.bin", std::vector<uint8_t>());
  tbCreatePools();
  ZARN_devMemClear();
  tbAllocLayerParams(&g_net);
  sTbConfigParams params = {};
  params.noZeroCoeffsPercentage = 100;
  snprintf(params.paramsBinFile, sizeof params.paramsBinFile, "%s", dir.path("w.bin").c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(tbReadLayerParams(&g_net, &params), -1);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("too short: layer 1"), std::string::npos) << out;
  tbResetPools();
}

// Random fills write exactly the buffer they are given, at its element width.
TEST(TbRandomWeights, FillExactlyTheirBuffers) {
  for (int32_t wES : {1, 2}) {
    BenchDir dir;
    Network net = bufferNetwork(wES, wES);
    // An inner product whose 16-bit fill would not fit a 1-byte buffer: 4 x 512 weights.
    net.layers[3].word(9, 4).word(10, 512);
    net.layers[3].in[0].c = 4;
    net.layers[3].out[0].c = 512;
    std::string out;
    ASSERT_EQ(readNetwork(dir, net.image(), &out), 0) << out;
    tbCreatePools();
    ZARN_devMemClear();
    tbAllocLayerParams(&g_net);
    // Sentinel right after the last buffer.
    uint8_t *sentinel = static_cast<uint8_t *>(QX_GetMemoryChunk(&tbPoolData, 64, 1));
    ASSERT_NE(sentinel, nullptr);
    memset(sentinel, 0xA5, 64);
    sTbConfigParams params = {};
    params.randInput = 1;
    params.noZeroCoeffsPercentage = 100;
    ASSERT_EQ(tbReadLayerParams(&g_net, &params), 0);
    for (int i = 0; i < 64; i++) {
      ASSERT_EQ(sentinel[i], 0xA5) << "wES " << wES << " sentinel byte " << i;
    }
    // Every buffer is written up to its byte size (the last element is not left zero by a half fill) and
    // not beyond (the inner product's rounding stays zero).
    struct Probe {
      int layer, addrWord, sizeWord;
    };
    const Probe probes[] = {{1, 0, 1}, {2, 0, 1}, {3, 0, 1}, {4, 0, 1}, {4, 15, 16}, {7, 0, 1}};
    for (const Probe &p : probes) {
      const sZARN_Layer_t &l = g_net.layers[p.layer];
      uint32_t handle = static_cast<uint32_t>(l.layerParams.words[p.addrWord]);
      const uint8_t *buf = static_cast<const uint8_t *>(ZARN_devMemResolve(handle));
      size_t bytes = static_cast<size_t>(l.layerParams.words[p.sizeWord]);
      // Convolution weights take one random byte per element whatever the element size: 2-byte weights fill
      // the first half of their buffer.
      const bool conv = l.layerType == kConvolution || l.layerType == kDeconv2D;
      const size_t filled = conv && p.addrWord == 0 ? bytes / static_cast<size_t>(wES) : bytes;
      size_t nonZeroSecondHalf = 0;
      for (size_t i = filled / 2; i < filled; i++) {
        nonZeroSecondHalf += buf[i] != 0;
      }
      EXPECT_GT(nonZeroSecondHalf, 0u) << "wES " << wES << " layer " << p.layer << " word " << p.addrWord;
      for (size_t i = filled; i < ZARN_devMemSize(handle); i++) {
        ASSERT_EQ(buf[i], 0) << "wES " << wES << " layer " << p.layer << " byte " << i << " past " << filled;
      }
    }
    // The convolution without bias gets cleared biases.
    const uint8_t *deconvBias =
        static_cast<const uint8_t *>(ZARN_devMemResolve(static_cast<uint32_t>(g_net.layers[2].layerParams.words[4])));
    for (int i = 0; i < g_net.layers[2].layerParams.words[5]; i++) {
      EXPECT_EQ(deconvBias[i], 0);
    }
    tbResetPools();
  }
}

struct SparseCase {
  int32_t wES;
  int32_t percentage;
  double minShare; // share of elements replaced by the zero-weight value
  double maxShare;
};

std::ostream &operator<<(std::ostream &os, const SparseCase &c) {
  return os << "wES " << c.wES << ", percentage " << c.percentage;
}

class TbSparsify : public ::testing::TestWithParam<SparseCase> {};

TEST_P(TbSparsify, ReplacesTheExpectedShare) {
  const SparseCase &c = GetParam();
  BenchDir dir;
  Network net;
  net.weightsElemSize = c.wES;
  net.add(dataLayer(tensor(0, 16, 4, 4)));
  ConvParams cp;
  cp.inC = 16;
  cp.outC = 64;
  cp.kW = cp.kH = 3;
  cp.enableBias = 0;
  cp.zeroWeightValue = 0x1203;
  net.add(convLayer(cp, tensor(0, 16, 4, 4), tensor(1, 64, 4, 4)));
  size_t count = cp.weightCount();
  // Every weight 0x0505 (two bytes) or 0x05.
  dir.writeFile("w.bin", std::vector<uint8_t>(count * static_cast<size_t>(c.wES), 5));
  std::string out;
  ASSERT_EQ(readNetwork(dir, net.image(), &out), 0) << out;
  tbCreatePools();
  ZARN_devMemClear();
  tbAllocLayerParams(&g_net);
  sTbConfigParams params = {};
  params.noZeroCoeffsPercentage = c.percentage;
  snprintf(params.paramsBinFile, sizeof params.paramsBinFile, "%s", dir.path("w.bin").c_str());
  ASSERT_EQ(tbReadLayerParams(&g_net, &params), 0);
  const uint8_t *w =
      static_cast<const uint8_t *>(ZARN_devMemResolve(static_cast<uint32_t>(g_net.layers[1].layerParams.words[0])));
  size_t replaced = 0;
  for (size_t i = 0; i < count; i++) {
    if (c.wES == 2) {
      uint16_t v = static_cast<uint16_t>(w[2 * i] | (w[2 * i + 1] << 8));
      ASSERT_TRUE(v == 0x0505 || v == 0x1203) << c << " element " << i << " = " << v;
      replaced += v == 0x1203;
    } else {
      ASSERT_TRUE(w[i] == 0x05 || w[i] == 0x03) << c << " element " << i << " = " << int(w[i]);
      replaced += w[i] == 0x03;
    }
  }
  double share = static_cast<double>(replaced) / static_cast<double>(count);
  EXPECT_GE(share, c.minShare) << c;
  EXPECT_LE(share, c.maxShare) << c;
  tbResetPools();
}

INSTANTIATE_TEST_SUITE_P(Cases, TbSparsify,
                         ::testing::Values(SparseCase{1, 100, 0.0, 0.0}, SparseCase{2, 100, 0.0, 0.0},
                                           SparseCase{1, -1, 0.0, 0.0}, SparseCase{1, 0, 0.98, 1.0},
                                           SparseCase{2, 0, 0.98, 1.0}, SparseCase{1, 50, 0.40, 0.60},
                                           SparseCase{2, 50, 0.40, 0.60}, SparseCase{1, 99, 0.0, 0.03}));

TEST(TbSetFullNetGroup, MovesEveryNonDataLayer) {
  Network net = bufferNetwork(1, 1);
  net.layers[2].group(5);
  std::vector<uint8_t> img = net.image();
  memcpy(&g_net, img.data(), sizeof g_net);
  tbSetFullNetGroup(&g_net, 7);
  for (int i = 0; i < g_net.numLayers; i++) {
    EXPECT_EQ(g_net.layers[i].layersGroupId, i == 0 ? 0 : 7) << "layer " << i;
  }
}

TEST(TbFreeConvParams, ClearsConvolutionBufferWords) {
  Network net = bufferNetwork(1, 1);
  std::vector<uint8_t> img = net.image();
  memcpy(&g_net, img.data(), sizeof g_net);
  tbFreeConvParams(&g_net);
  for (int i : {1, 2}) {
    for (int w : {0, 1, 4, 5}) {
      EXPECT_EQ(g_net.layers[i].layerParams.words[w], 0) << "layer " << i << " word " << w;
    }
  }
  EXPECT_EQ(g_net.layers[3].layerParams.words[0], 0x6666);
}

} // namespace

namespace {

// Networks spoiled at random words of the in-use area: each is refused or loads, and a loaded one gets its
// buffers and random weights without touching memory outside them.
TEST(TbNetworkRobustness, SpoiledNetworksLoadOrAreRefused) {
  BenchDir dir;
  std::vector<uint8_t> base = bufferNetwork(1, 1).image();
  const int32_t values[] = {0, -1, 1, 2, 16, 17, 255, 256, 0x7FFFFFFF, static_cast<int32_t>(0x80000000), 100000, 3};
  uint32_t state = 99;
  auto next = [&state]() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  int loaded = 0;
  for (int iter = 0; iter < 300; iter++) {
    std::vector<uint8_t> img = base;
    int changes = 1 + static_cast<int>(next() % 3);
    for (int k = 0; k < changes; k++) {
      size_t word = next() % ((off::layer(9)) / 4);
      putWord(img, word * 4, values[next() % (sizeof values / sizeof values[0])]);
    }
    std::string out;
    int32_t status = readNetwork(dir, img, &out);
    ASSERT_TRUE(status == 0 || status == -1) << "iteration " << iter;
    if (status != 0) {
      EXPECT_NE(out.find(dir.path("net.bin")), std::string::npos) << "iteration " << iter << ": " << out;
      continue;
    }
    loaded++;
    tbCreatePools();
    ZARN_devMemClear();
    ASSERT_EQ(tbAllocLayerParams(&g_net), 0);
    sTbConfigParams params = {};
    params.randInput = 1;
    params.noZeroCoeffsPercentage = 50;
    ASSERT_EQ(tbReadLayerParams(&g_net, &params), 0) << "iteration " << iter;
    testing::internal::CaptureStdout();
    tbPrintLayerTable(&g_net, 1);
    testing::internal::GetCapturedStdout();
    tbResetPools();
  }
  EXPECT_GT(loaded, 0);
}

} // namespace
