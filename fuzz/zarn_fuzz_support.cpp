#include "zarn_fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zarn_records.h"
#include "zarn_tb.h"

namespace zarn_fuzz {

void enterWorkFolder() {
  const char *base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string templ = std::string(base) + "/zarn_fuzz_XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr || chdir(name.data()) != 0) {
    perror("zarn fuzz: working folder");
    abort();
  }
  if (getenv("ZARN_FUZZ_VERBOSE") == nullptr) {
    if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  }
}

void writeFile(const char *name, const uint8_t *data, size_t size) {
  FILE *f = fopen(name, "wb");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
}

uint8_t Split::u8() { return at_ < size_ ? data_[at_++] : 0; }

uint16_t Split::u16() {
  const uint16_t lo = u8();
  return static_cast<uint16_t>(lo | (u8() << 8));
}

const uint8_t *Split::piece(size_t limit, size_t *length) {
  size_t n = u16();
  if (n > limit) n = limit;
  if (n > size_ - at_) n = size_ - at_;
  const uint8_t *p = data_ + at_;
  at_ += n;
  *length = n;
  return p;
}

const uint8_t *Split::rest(size_t *length) {
  *length = size_ - at_;
  const uint8_t *p = data_ + at_;
  at_ = size_;
  return p;
}

namespace {

sZARN_Network_t g_network;

void imageFromPrefix(const uint8_t *prefix, size_t length) {
  memset(&g_network, 0, sizeof g_network);
  memcpy(&g_network, prefix, length < sizeof g_network ? length : sizeof g_network);
}

uint64_t dimsProduct(const sZARN_DataParams_t &d) {
  uint64_t p = 1;
  for (int i = 0; i < 4; i++) p *= static_cast<uint32_t>(d.dim[i] < 0 ? 0 : d.dim[i]);
  return p;
}

}  // namespace

bool networkFitsARun(const uint8_t *prefix, size_t length) {
  imageFromPrefix(prefix, length);
  if (tbWeightsFileSize(&g_network) > (uint64_t{4} << 20)) return false;
  // The parameter buffers come from the data pool, whose exhaustion ends the process by design.
  if (tbLayerParamsPoolBytes(&g_network) > (uint64_t{4} << 20)) return false;
  const int32_t layers = g_network.numLayers < 0 ? 0
                         : (g_network.numLayers > ZARN_MAX_LAYERS ? ZARN_MAX_LAYERS : g_network.numLayers);
  uint64_t total = 0;
  // The buffers of the tensors that cross into or out of the layer group come from the data pool too, beside the
  // parameter buffers: every output counted once as a group input and once as a group output, whatever the
  // group, so that together they stay well inside the pool.
  uint64_t boundary = 0;
  for (int32_t i = 0; i < layers; i++) {
    for (int32_t k = 0; k < ZARN_MAX_OUT_BUFS; k++) {
      const sZARN_DataParams_t &out = g_network.layers[i].outData[k];
      const uint64_t pitches = static_cast<uint64_t>(static_cast<uint32_t>(out.pitch[ZARN_PITCH_IMAGE])) *
                               static_cast<uint32_t>(out.dim[ZARN_DIM_N] < 0 ? 0 : out.dim[ZARN_DIM_N]);
      const uint64_t bytes = tbBoundaryTensorBytes(&out);
      const uint64_t larger = bytes > pitches ? bytes : pitches;
      if (larger > (uint64_t{8} << 20)) return false;
      boundary += 2 * larger;
      if (boundary > (uint64_t{16} << 20)) return false;
    }
  }
  for (int32_t i = 0; i < layers; i++) {
    const sZARN_Layer_t &layer = g_network.layers[i];
    uint64_t inBytes = 0;
    for (int32_t k = 0; k < ZARN_MAX_IN_BUFS; k++) {
      inBytes += dimsProduct(layer.inData[k]);
      const sZARN_DataParams_t &out = layer.outData[k];
      // Planes with their borders, as the buffers are laid out.
      const uint64_t planes = static_cast<uint32_t>(out.dim[0] < 0 ? 0 : out.dim[0]);
      const uint64_t pitch = static_cast<uint32_t>(out.pitch[0]);
      total += planes * (pitch > dimsProduct(out) ? pitch : dimsProduct(out));
      if (total > (uint64_t{4} << 20)) return false;
    }
    const int32_t outC = layer.outData[0].dim[1] < 1 ? 1 : layer.outData[0].dim[1];
    if (inBytes * static_cast<uint64_t>(outC) > (uint64_t{1} << 26)) return false;
  }
  return true;
}

void writeNetworkFile(const uint8_t *prefix, size_t length) {
  imageFromPrefix(prefix, length);
  writeFile("net.bin", reinterpret_cast<const uint8_t *>(&g_network), sizeof g_network);
}

int32_t runTest(int8_t runFullNetDefault, uint8_t control, int32_t frames, bool randomWeights) {
  sTbConfigParams *p = tbSetDefaults(&tbConfigParams, runFullNetDefault);
  strcpy(p->netBinFile, "net.bin");
  strcpy(p->paramsBinFile, "w.bin");
  strcpy(p->inData, "in.bin");
  strcpy(p->outData, "out.bin");
  strcpy(p->traceDumpBaseName, "t_");
  strcpy(tbTraceName, "t_");
  p->outputNetBinFile[0] = '\0';
  p->numFrames = frames;
  p->randInput = randomWeights ? 1 : 0;
  p->writeInput = 0;
  p->writeOutput = 1;
  p->rawImage = 1;
  p->preProcType = 0;
  // The control byte picks the group, whether every layer joins it, and the Q words around frames.
  p->layersGroupId = static_cast<uint8_t>(control & 0x3);
  p->runFullNet = static_cast<int8_t>((control >> 2) & 1);
  p->readQ = static_cast<int8_t>((control >> 3) & 1);
  p->writeQ = static_cast<int8_t>((control >> 4) & 1);
  srand(1);
  return test_qx_dl_ombrel();
}

}  // namespace zarn_fuzz
