// Trace and range-statistics files: the library's two callbacks into the bench, and the rewrite of a network
// file with the observed ranges.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zarn_tb.h"
#include "zarn_tb_run.h"
#include "zarn_tb_streams.h"

char tbTraceFileName[TB_TEXT_SIZE];

namespace {

int32_t clampCount(int32_t n, int32_t max) { return n < 0 ? 0 : (n > max ? max : n); }

// What the statistics file's name adds to the prefix.
const char kStatsSuffix[] = "LayersMinMax.bin";

// The statistics file of the running test while it is replaced: its temporary file, rewritten at every frame,
// and its name, until tbFinishStats ends it.
TbFileWrite g_pendingStats;
std::string g_pendingStatsPath;

// Builds "<tbTraceName><suffix>" into tbTraceFileName; a name that does not fit is reported as a file that
// cannot be written, never cut.
bool buildName(const char *suffix) {
  const int written = snprintf(tbTraceFileName, sizeof(tbTraceFileName), "%s%s", tbTraceName, suffix);
  if (written < 0 || static_cast<size_t>(written) >= sizeof(tbTraceFileName)) {
    const std::string name = std::string(tbTraceName) + suffix;
    tbReportUnwritable(TB_FILE_TRACE, name.c_str(), ENAMETOOLONG);
    tbTraceFileName[0] = '\0';
    return false;
  }
  return true;
}

bool inStatsGroup(const sZARN_Layer_t *layer, const sTbConfigParams *params, bool fullNet) {
  if (fullNet && params->runFullNet != 0) {
    return layer->layerType != ZARN_DataLayer;
  }
  return layer->layersGroupId == static_cast<int32_t>(params->layersGroupId);
}

// The block a trace is gathered in, kept from trace to trace: a fresh block for every layer cost a page fault
// per 4 KB each time. It grows at once to the network's largest output, so it is taken only once. nullptr
// when it cannot grow.
uint8_t *traceBlock(size_t bytes, const sZARN_Network_t *net) {
  static uint8_t *block = nullptr;
  static size_t capacity = 0;
  if (bytes > capacity) {
    const size_t need = bytes;
    const int32_t numLayers = clampCount(net->numLayers, ZARN_MAX_LAYERS);
    for (int32_t i = 0; i < numLayers; i++) {
      const sZARN_Layer_t *layer = &net->layers[i];
      const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
      for (int32_t m = 0; m < numOut; m++) {
        const int32_t *dim = layer->outData[m].dim;
        if (dim[ZARN_DIM_C] > 0 && dim[ZARN_DIM_H] > 0 && dim[ZARN_DIM_W] > 0) {
          const size_t planes = static_cast<size_t>(dim[ZARN_DIM_C]) * static_cast<size_t>(dim[ZARN_DIM_H]) *
                                static_cast<size_t>(dim[ZARN_DIM_W]);
          // Only a size a trace could need; an absurd record does not make the block absurd.
          if (planes > bytes && planes <= (static_cast<size_t>(1) << 28)) bytes = planes;
        }
      }
    }
    uint8_t *grown = static_cast<uint8_t *>(realloc(block, bytes));
    if (grown == nullptr && bytes > need) {
      bytes = need;
      grown = static_cast<uint8_t *>(realloc(block, bytes));
    }
    if (grown == nullptr) {
      return nullptr;
    }
    block = grown;
    capacity = bytes;
  }
  return block;
}

} // namespace

void tbReverseString(char *text, int32_t length) {
  for (int32_t i = 0, j = length - 1; i < j; i++, j--) {
    const char t = text[i];
    text[i] = text[j];
    text[j] = t;
  }
}

char *tbItoa(int32_t value, char *text, int32_t base) {
  if (base < 2 || base > 36) {
    text[0] = '\0';
    return text;
  }
  const bool negative = value < 0 && base == 10;
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  int32_t length = 0;
  while (magnitude != 0) {
    const uint32_t digit = magnitude % static_cast<uint32_t>(base);
    text[length++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
    magnitude /= static_cast<uint32_t>(base);
  }
  if (negative) {
    text[length++] = '-';
  }
  text[length] = '\0';
  tbReverseString(text, length);
  return text;
}

char *tbItoaZero(int32_t value, char *text, int32_t base) {
  if (value == 0) {
    text[0] = '0';
    text[1] = '\0';
    return text;
  }
  return tbItoa(value, text, base);
}

const sZARN_DataParams_t *tbFindDataParams(const sZARN_Network_t *network, int32_t dataId) {
  const int32_t numLayers = clampCount(network->numLayers, ZARN_MAX_LAYERS);
  for (int32_t i = 0; i < numLayers; i++) {
    const sZARN_Layer_t *layer = &network->layers[i];
    const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
    for (int32_t m = 0; m < numOut; m++) {
      if (layer->outData[m].dataId == dataId) {
        return &layer->outData[m];
      }
    }
  }
  return nullptr;
}

std::string tbTraceSuffix(int32_t dataId, int32_t width, int32_t height) {
  char idText[16], wText[16], hText[16];
  return std::string(tbItoaZero(dataId, idText, 10)) + "_" + tbItoaZero(width, wText, 10) + "x" +
         tbItoaZero(height, hText, 10) + ".y";
}

namespace {

// A name the writers can build from the prefix (one that does not fit is never written), or "".
std::string fullName(const std::string &suffix) {
  const std::string name = std::string(tbTraceName) + suffix;
  return name.size() < sizeof(tbTraceFileName) ? name : std::string();
}

// The layer runs in the test's group: its own group, or with runFullNet the group every layer but a data layer
// is moved into before the test runs.
bool runsInGroup(const sZARN_Layer_t *layer, const sTbConfigParams *params) {
  return layer->layersGroupId == static_cast<int32_t>(params->layersGroupId) ||
         (params->runFullNet != 0 && layer->layerType != ZARN_DataLayer);
}

} // namespace

std::vector<std::string> tbTraceFileNames(const sZARN_Network_t *network, const sTbConfigParams *params) {
  std::vector<std::string> names;
  const auto add = [&](int32_t dataId) {
    const sZARN_DataParams_t *tensor = tbFindDataParams(network, dataId);
    // A tensor of negative dimensions is not traced (its pitches are the library's, which plans only sound ones).
    if (tensor == nullptr || tensor->dim[ZARN_DIM_C] < 0 || tensor->dim[ZARN_DIM_H] < 0 ||
        tensor->dim[ZARN_DIM_W] < 0) {
      return;
    }
    const std::string name = fullName(tbTraceSuffix(dataId, tensor->dim[ZARN_DIM_W], tensor->dim[ZARN_DIM_H]));
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
  };
  const int32_t numLayers = clampCount(network->numLayers, ZARN_MAX_LAYERS);
  const auto producedOutside = [&](int32_t dataId) {
    for (int32_t j = 0; j < numLayers; j++) {
      const sZARN_Layer_t *producer = &network->layers[j];
      if (runsInGroup(producer, params)) {
        continue;
      }
      const int32_t numOut = clampCount(producer->numOutBufs, ZARN_MAX_OUT_BUFS);
      for (int32_t m = 0; m < numOut; m++) {
        if (producer->outData[m].dataId == dataId) {
          return true;
        }
      }
    }
    return false;
  };
  // As the executive traces them: each input that the caller hands over, then the layer's first output.
  for (int32_t i = 0; i < numLayers; i++) {
    const sZARN_Layer_t *layer = &network->layers[i];
    if (!runsInGroup(layer, params)) {
      continue;
    }
    const int32_t numIn = clampCount(layer->numInBufs, ZARN_MAX_IN_BUFS);
    for (int32_t k = 0; k < numIn; k++) {
      if (producedOutside(layer->inData[k].dataId)) {
        add(layer->inData[k].dataId);
      }
    }
    if (layer->layerType != ZARN_SliceLayer && layer->numOutBufs > 0) {
      add(layer->outData[0].dataId);
    }
  }
  return names;
}

std::string tbStatsFileName(void) { return fullName(kStatsSuffix); }

int32_t zarn_writeTraceDataBuf(uint8_t *buf, sZARN_Network_t *net, int32_t dataId) {
  const sZARN_DataParams_t *params = tbFindDataParams(net, dataId);
  if (params == nullptr) {
    return 0;
  }
  if (buf == nullptr) {
    printf("Trace of data id %d not written: no buffer\n", dataId);
    return -1;
  }
  const int32_t c = params->dim[ZARN_DIM_C], h = params->dim[ZARN_DIM_H], w = params->dim[ZARN_DIM_W];
  const int32_t linePitch = params->pitch[ZARN_PITCH_LINE], chanPitch = params->pitch[ZARN_PITCH_CHANNEL];
  if (c < 0 || h < 0 || w < 0 || linePitch < 0 || chanPitch < 0) {
    printf("Trace of data id %d not written: dimensions %d x %d x %d or pitches %d, %d are negative\n", dataId, c,
           h, w, chanPitch, linePitch);
    return -1;
  }
  const size_t bytes = static_cast<size_t>(c) * static_cast<size_t>(h) * static_cast<size_t>(w);
  uint8_t *block = traceBlock(bytes == 0 ? 1 : bytes, net);
  if (block == nullptr) {
    printf("Error at line: %5d : in file %22s, of                             function : %s \n", 832,
           "src/zarn_tb.c", "zarn_writeTraceDataBuf");
    return -1;
  }
  const bool isSigned = ZARN_isSignedElem(params->elemType);
  uint8_t *dst = block;
  const uint8_t *first = buf + 4 * static_cast<size_t>(linePitch) + 4;
  for (int32_t ch = 0; ch < c; ch++) {
    for (int32_t y = 0; y < h; y++) {
      const uint8_t *src = first + static_cast<size_t>(ch) * chanPitch + static_cast<size_t>(y) * linePitch;
      for (int32_t x = 0; x < w; x++) {
        *dst++ = isSigned ? static_cast<uint8_t>(src[x] - 128) : src[x];
      }
    }
  }
  if (!buildName(tbTraceSuffix(dataId, w, h).c_str())) {
    return -1;
  }
  // Each frame rewrites a trace file from its start; a trace that is a pipe stays open, and its reader sees
  // every frame's trace in one stream.
  int err = 0;
  FILE *file = tbOpenDirect(tbTraceFileName, &err);
  if (file == nullptr) {
    tbReportUnwritable(TB_FILE_TRACE, tbTraceFileName, err);
    return -1;
  }
  err = fwrite(block, 1, bytes, file) == bytes ? 0 : (errno != 0 ? errno : EIO);
  const int closed = tbCloseDirect(file);
  if (err == 0) {
    err = closed;
  }
  if (err != 0) {
    tbReportNotWritten(TB_FILE_TRACE, tbTraceFileName, err);
    return -1;
  }
  return 0;
}

int32_t zarn_writeLayersMinMax(sZARN_Network_t *net) {
  if (!buildName(kStatsSuffix)) {
    return -1;
  }
  std::vector<int32_t> pairs;
  const int32_t numLayers = clampCount(net->numLayers, ZARN_MAX_LAYERS);
  for (int32_t i = 0; i < numLayers; i++) {
    const sZARN_Layer_t *layer = &net->layers[i];
    if (!inStatsGroup(layer, &tbConfigParams, false)) {
      continue;
    }
    const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
    for (int32_t m = 0; m < numOut; m++) {
      pairs.push_back(layer->outData[m].minVal);
      pairs.push_back(layer->outData[m].maxVal);
    }
  }
  // A statistics file left pending under another name (a caller that ran frames without ending its test) is
  // ended first, as a test that ran through would end it.
  if (g_pendingStats.stream != nullptr && g_pendingStatsPath != tbTraceFileName) {
    tbFinishStats(true);
  }
  if (g_pendingStats.stream == nullptr) {
    g_pendingStatsPath = tbTraceFileName;
  }
  return tbRewriteFile(&g_pendingStats, tbTraceFileName, pairs.data(), pairs.size() * sizeof(int32_t),
                       TB_FILE_TRACE);
}

int32_t tbFinishStats(bool keep) {
  if (g_pendingStats.stream == nullptr) {
    return 0;
  }
  if (!keep) {
    tbAbandonWrite(&g_pendingStats);
    return 0;
  }
  const int err = tbEndWrite(&g_pendingStats);
  if (err != 0) {
    tbReportNotWritten(TB_FILE_TRACE, g_pendingStatsPath.c_str(), err);
    return -1;
  }
  return 0;
}

int32_t tbReadLayersMinMax(sZARN_Network_t *network, const sTbConfigParams *params) {
  if (!buildName(kStatsSuffix)) {
    return -1;
  }
  int err = 0;
  FILE *file = tbOpenForReading(tbTraceFileName, &err);
  if (file == nullptr) {
    printf("Could Not Open Files %s: %s\n", PrintableText(tbTraceFileName).c_str(), strerror(err));
    return -1;
  }
  int32_t status = 0;
  const int32_t numLayers = clampCount(network->numLayers, ZARN_MAX_LAYERS);
  for (int32_t i = 0; i < numLayers && status == 0; i++) {
    sZARN_Layer_t *layer = &network->layers[i];
    if (!inStatsGroup(layer, params, true)) {
      continue;
    }
    const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
    for (int32_t m = 0; m < numOut; m++) {
      int32_t pair[2];
      if (fread(pair, sizeof(int32_t), 2, file) != 2) {
        printf("Statistics file %s ends before layer %d, output %d\n", PrintableText(tbTraceFileName).c_str(), i,
               m);
        status = -1;
        break;
      }
      layer->outData[m].minVal = pair[0];
      layer->outData[m].maxVal = pair[1];
    }
  }
  fclose(file);
  return status;
}

int32_t tbUpdateNetWithStats(const sTbConfigParams *params) {
  sZARN_Network_t *network = &tbCreateParams.network;
  // A network or statistics file that cannot be read leaves outputNetBinFile as it is.
  if (tbReadNetwork(network, params->netBinFile) != 0) {
    return -1;
  }
  if (tbReadLayersMinMax(network, params) != 0) {
    return -1;
  }
  return tbWriteCalibratedNetwork(network, params);
}
