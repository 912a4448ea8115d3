// Input and output frames and their buffer descriptors: the buffers that cross the boundary of the layer
// group under test.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zarn_quant.h"
#include "zarn_tb.h"
#include "zarn_tb_run.h"
#include "zarn_tb_streams.h"

// Builds the buffer descriptors for the tensors that cross the boundary of the layer group under
// test, fills the input buffers for each frame and writes the output buffers to the test's output
// file. Every buffer holds N x C planes stacked one after another, each with a border of 4
// elements on every side, so a plane is w + 8 columns by h + 8 lines and comes zeroed from
// tbPoolData. forEachGroupInput fixes the order that ties input descriptors to tensors, and
// tbInitInBufDescs, tbReadInput and the short-file report all depend on that same order.
// tbWriteOutput starts the output file at a test's first frame and adds each frame to it.
// tbFinishOutput then ends or abandons the file and records its device and inode, which
// outputCompleted later hands to tbBeginWrite.
sZARN_BufDesc_t tbInBufDescs[TB_MAX_BUF_DESCS];
sZARN_BufDesc_t tbOutBufDescs[TB_MAX_BUF_DESCS];

namespace {

// Holds one packed frame as it is read from the frames file, before it is scattered into a padded
// buffer or preprocessed. readFrameBytes refuses any frame larger than TB_INPUT_STAGING_SIZE.
alignas(64) uint8_t g_inputStaging[TB_INPUT_STAGING_SIZE];

// Output files that tests of this process have completed, by device and inode: a later test whose outData
// names one of them, however spelt, appends to it.
struct FileId {
  dev_t dev;
  ino_t ino;
};
std::vector<FileId> g_outputFiles;

// The output file of the running test, started at its first frame and ended by tbFinishOutput.
struct PendingOutput {
  bool started = false;
  bool failed = false; // a write to it did not succeed
  std::string path;    // outData as the test names it
  TbFileWrite file;
};
PendingOutput g_pendingOutput;

// True only when the path exists and its device and inode match a recorded file. A path that
// cannot be stat'ed yet, such as a file not yet created, counts as new. A different relative
// spelling or a hard link of a recorded file still matches.
bool outputCompleted(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    return false;
  }
  for (const FileId &done : g_outputFiles) {
    if (done.dev == st.st_dev && done.ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

// Starts the running test's output file. Returns 0 or an errno value.
int startOutput(const char *path) {
  // Resetting first drops the failed flag and the file state left by the previous test.
  g_pendingOutput = PendingOutput();
  g_pendingOutput.started = true;
  g_pendingOutput.path = path;
  return tbBeginWrite(path, outputCompleted(path), TB_FILE_OUTPUT, &g_pendingOutput.file);
}

// Negative counts read from the network become 0, and counts past an array's size stop at that
// size, so the loops that use them never index past layers, inData or outData.
int32_t clampCount(int32_t n, int32_t max) { return n < 0 ? 0 : (n > max ? max : n); }

// 1 when a layer of `group` (inGroup) or of any other group (!inGroup) reads the data id.
int32_t isReadByLayers(const sZARN_Network_t *network, int32_t dataId, int32_t group, bool inGroup) {
  const int32_t numLayers = clampCount(network->numLayers, ZARN_MAX_LAYERS);
  for (int32_t i = 0; i < numLayers; i++) {
    const sZARN_Layer_t *layer = &network->layers[i];
    // Comparing the membership with inGroup lets one loop serve both cases: true keeps only the
    // group's layers and false keeps only the others.
    if ((layer->layersGroupId == group) != inGroup) {
      continue;
    }
    const int32_t numIn = clampCount(layer->numInBufs, ZARN_MAX_IN_BUFS);
    for (int32_t k = 0; k < numIn; k++) {
      if (layer->inData[k].dataId == dataId) {
        return 1;
      }
    }
  }
  return 0;
}

// A negative dimension counts as 0, so the byte products computed from it come out as 0 instead of
// huge unsigned values.
uint64_t dimU(int32_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// Product held at the largest 64-bit value instead of wrapping.
uint64_t mulSat(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }

bool inGroup(const sZARN_Layer_t *layer, const sTbConfigParams *params) {
  return layer->layersGroupId == static_cast<int32_t>(params->layersGroupId);
}

// Visits, in order, every output of a layer outside the group that a layer of the group reads: the tensors
// of the input descriptors.
template <typename Fn>
int32_t forEachGroupInput(const sZARN_Network_t *network, const sTbConfigParams *params, Fn fn) {
  // index counts only the tensors that are visited, so the i-th visited tensor belongs to
  // descriptor i. A non-zero status from fn stops the walk, and that status is returned.
  int32_t index = 0;
  const int32_t numLayers = clampCount(network->numLayers, ZARN_MAX_LAYERS);
  for (int32_t j = 0; j < numLayers; j++) {
    const sZARN_Layer_t *layer = &network->layers[j];
    if (inGroup(layer, params)) {
      continue;
    }
    const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
    for (int32_t k = 0; k < numOut; k++) {
      // The walk runs over producer outputs, so a tensor read by several layers of the group is
      // still visited only once.
      if (!tbIsReadInGroup(network, layer->outData[k].dataId, params->layersGroupId)) {
        continue;
      }
      const int32_t status = fn(index, j, k);
      if (status != 0) {
        return status;
      }
      index++;
    }
  }
  return 0;
}

// Fills a descriptor for a tensor of N images, C channels, H lines and W columns over a zeroed buffer of at
// least `minBytes` bytes from tbPoolData.
int32_t fillDesc(sZARN_BufDesc_t *desc, const sZARN_DataParams_t *tensor, uint64_t minBytes) {
  const uint64_t n = dimU(tensor->dim[ZARN_DIM_N]), c = dimU(tensor->dim[ZARN_DIM_C]);
  const uint64_t h = dimU(tensor->dim[ZARN_DIM_H]), w = dimU(tensor->dim[ZARN_DIM_W]);
  // Each of the n x c planes takes h + 8 lines. For example, n = 1, c = 3, h = 10 and w = 16 give
  // height 54, width 24 and 1296 bytes.
  const uint64_t height = (h + 8) * n * c;
  uint64_t bytes = tbBoundaryTensorBytes(tensor);
  if (minBytes > bytes) {
    bytes = minBytes;
  }
  // These limits keep height within int32 and bytes within uint32, as the casts below need.
  if (height > 0x7FFFFFFFu || bytes > 0xFFFFFFFFu) {
    printf("Buffer of data id %d (%llu x %llu x %llu x %llu) is too large\n", tensor->dataId,
           static_cast<unsigned long long>(n), static_cast<unsigned long long>(c), static_cast<unsigned long long>(h),
           static_cast<unsigned long long>(w));
    return -1;
  }
  memset(desc, 0, sizeof(*desc));
  uint8_t *buf = static_cast<uint8_t *>(tbGetMemoryChunkOrDie(&tbPoolData, static_cast<uint32_t>(bytes), 4));
  // Zeroing makes the border around each plane read as 0.
  memset(buf, 0, static_cast<size_t>(bytes));
  desc->numPlanes = 1;
  desc->buf = buf;
  desc->width = static_cast<int32_t>(w + 8);
  desc->height = static_cast<int32_t>(height);
  desc->roiX = 0;
  desc->roiY = 0;
  // The ROI is the size of a single plane, w x h, while height covers all planes with their
  // borders.
  desc->roiWidth = static_cast<int32_t>(w);
  desc->roiHeight = static_cast<int32_t>(h);
  // tbWriteOutput later finds the tensor of an output descriptor through bufferId.
  desc->bufferId = tensor->dataId;
  desc->benchId = tensor->dataId;
  return 0;
}

// First valid element of plane p (image x C + channel) of a descriptor's buffer.
uint8_t *planeOrigin(const sZARN_BufDesc_t *desc, uint64_t plane, uint64_t h) {
  const uint64_t width = static_cast<uint64_t>(desc->width);
  // This skips 4 border lines and 4 border columns, then whole padded planes. With width 24 and h
  // 10, plane 1 starts at byte 4*24 + 4 + 18*24 = 532.
  return desc->buf + 4 * width + 4 + plane * (h + 8) * width;
}

// Copies planes x h lines of w bytes from a packed frame into the valid regions.
void scatterFrame(const sZARN_BufDesc_t *desc, const uint8_t *packed, uint64_t planes, uint64_t h, uint64_t w) {
  for (uint64_t p = 0; p < planes; p++) {
    uint8_t *origin = planeOrigin(desc, p, h);
    for (uint64_t y = 0; y < h; y++) {
      // The source holds its planes back to back, each with h lines of w bytes and no padding.
      memcpy(origin + y * static_cast<uint64_t>(desc->width), packed + (p * h + y) * w, w);
    }
  }
}

// Reads `bytes` bytes of the frames file into the staging buffer. Returns false after a message; *ended is
// set when the file ended before them.
bool readFrameBytes(FILE *stream, uint64_t bytes, const sTbConfigParams *params, int32_t frame,
                    bool *ended = nullptr) {
  // The size check comes before the stream check, so a frame too large for the staging buffer is
  // reported even when there is no file.
  if (bytes > TB_INPUT_STAGING_SIZE) {
    printf("Input frame of %llu bytes is larger than the %d-byte staging buffer\n",
           static_cast<unsigned long long>(bytes), TB_INPUT_STAGING_SIZE);
    return false;
  }
  if (stream == nullptr) {
    printf("No input frames file %s to read frame %d from\n", PrintableText(params->inData).c_str(), frame);
    return false;
  }
  // A short read has already consumed what the file had left, and it marks *ended so that
  // tbReadInput can explain the short file.
  if (fread(g_inputStaging, 1, static_cast<size_t>(bytes), stream) != bytes) {
    printf("Input frames file %s ends before frame %d\n", PrintableText(params->inData).c_str(), frame);
    if (ended != nullptr) {
      *ended = true;
    }
    return false;
  }
  return true;
}

// After the frames file ended before frame 0: when the whole file is shorter than one frame, a line giving
// the bytes a frame needs (every input of the group, then its Q values with readQ) and the bytes the file has.
void reportShortFramesFile(FILE *stream, const sZARN_Network_t *network, const sTbConfigParams *params,
                           int32_t numDescs) {
  struct stat st;
  // Nothing is reported without a stream or when the file's size cannot be read.
  if (stream == nullptr || fstat(fileno(stream), &st) != 0) {
    return;
  }
  uint64_t frameBytes = 0;
  std::string parts;
  forEachGroupInput(network, params, [&](int32_t index, int32_t j, int32_t k) {
    if (index < numDescs) {
      const sZARN_DataParams_t *t = &network->layers[j].outData[k];
      // A frame stores each input unpadded, n*c*h*w bytes, just as the raw reading path reads it.
      frameBytes += mulSat(mulSat(dimU(t->dim[ZARN_DIM_N]), dimU(t->dim[ZARN_DIM_C])),
                           mulSat(dimU(t->dim[ZARN_DIM_H]), dimU(t->dim[ZARN_DIM_W])));
      parts += (parts.empty() ? "" : ", ") + std::string("data id ") + std::to_string(t->dataId) + ": " +
               std::to_string(t->dim[ZARN_DIM_N]) + " x " + std::to_string(t->dim[ZARN_DIM_C]) + " x " +
               std::to_string(t->dim[ZARN_DIM_H]) + " x " + std::to_string(t->dim[ZARN_DIM_W]) + " bytes";
    }
    return 0;
  });
  if (params->readQ != 0) {
    // There is one int32 Q value per input descriptor, as tbReadInput reads into inQ.
    const uint64_t qBytes = sizeof(int32_t) * static_cast<uint64_t>(numDescs);
    frameBytes += qBytes;
    parts += "; Q values: " + std::to_string(qBytes) + " bytes";
  }
  const uint64_t fileBytes = static_cast<uint64_t>(st.st_size);
  // When the file holds at least one whole frame, this prints nothing.
  if (fileBytes < frameBytes) {
    printf("Input frames file %s holds %llu bytes, less than one frame: a frame needs %llu (%s)\n",
           PrintableText(params->inData).c_str(), static_cast<unsigned long long>(fileBytes),
           static_cast<unsigned long long>(frameBytes), parts.c_str());
  }
}

} // namespace

int32_t tbIsReadOutsideGroup(const sZARN_Network_t *network, int32_t dataId, int32_t group) {
  // Answers 1 when a layer outside `group` reads dataId; the test only checks inputs, not whether
  // the tensor is produced in the group.
  return isReadByLayers(network, dataId, group, false);
}

int32_t tbIsReadInGroup(const sZARN_Network_t *network, int32_t dataId, int32_t group) {
  // Answers 1 when a layer of `group` reads dataId.
  return isReadByLayers(network, dataId, group, true);
}

uint64_t tbBoundaryTensorBytes(const sZARN_DataParams_t *t) {
  // The size includes the 4-element border on each side of every plane, and each step saturates
  // instead of wrapping. For example, 1 x 3 x 10 x 16 gives 3 * 18 * 24 = 1296 bytes.
  return mulSat(mulSat(dimU(t->dim[ZARN_DIM_N]), dimU(t->dim[ZARN_DIM_C])),
                mulSat(dimU(t->dim[ZARN_DIM_H]) + 8, dimU(t->dim[ZARN_DIM_W]) + 8));
}

// Checks every crossing tensor, in both directions, against the data pool before anything is
// allocated. Returns -1 at the first tensor that alone is larger than the pool; the sizes are not
// added together.
int32_t tbCheckBoundaryTensors(const sZARN_Network_t *network, const sTbConfigParams *params) {
  const int32_t numLayers = clampCount(network->numLayers, ZARN_MAX_LAYERS);
  for (int32_t j = 0; j < numLayers; j++) {
    const sZARN_Layer_t *layer = &network->layers[j];
    const bool producerInGroup = inGroup(layer, params);
    const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
    for (int32_t k = 0; k < numOut; k++) {
      const sZARN_DataParams_t *t = &layer->outData[k];
      // A tensor crosses when the group produces it and an outside layer reads it (an output), or
      // when an outside layer produces it and the group reads it (an input).
      const bool crosses = producerInGroup ? tbIsReadOutsideGroup(network, t->dataId, params->layersGroupId) != 0
                                           : tbIsReadInGroup(network, t->dataId, params->layersGroupId) != 0;
      if (!crosses) {
        continue;
      }
      const uint64_t bytes = tbBoundaryTensorBytes(t);
      if (bytes > TB_POOL_DATA_SIZE) {
        printf("Network file %s: layer %d: outData[%d] of %d x %d x %d x %d crosses %s layer group %d and needs "
               "%llu bytes with its borders, more than the data pool's %d.\n",
               PrintableText(params->netBinFile).c_str(), static_cast<int>(j), static_cast<int>(k),
               static_cast<int>(t->dim[ZARN_DIM_N]), static_cast<int>(t->dim[ZARN_DIM_C]),
               static_cast<int>(t->dim[ZARN_DIM_H]), static_cast<int>(t->dim[ZARN_DIM_W]),
               producerInGroup ? "out of" : "into",
               static_cast<int>(params->layersGroupId), static_cast<unsigned long long>(bytes), TB_POOL_DATA_SIZE);
        return -1;
      }
    }
  }
  return 0;
}

// Returns the number of descriptors filled, in forEachGroupInput order. It returns -1 when more
// than TB_MAX_BUF_DESCS inputs cross or when fillDesc refuses a size. Input buffers get only their
// padded size.
int32_t tbInitInBufDescs(const sZARN_Network_t *network, const sTbConfigParams *params, sZARN_BufDesc_t descs[]) {
  int32_t count = 0;
  const int32_t status = forEachGroupInput(network, params, [&](int32_t index, int32_t j, int32_t k) {
    if (index >= TB_MAX_BUF_DESCS) {
      printf("More than %d input buffers cross into layer group %d\n", TB_MAX_BUF_DESCS, params->layersGroupId);
      return -1;
    }
    count = index + 1;
    return fillDesc(&descs[index], &network->layers[j].outData[k], 0);
  });
  return status != 0 ? -1 : count;
}

// Fills a descriptor for each tensor that the group produces and an outside layer reads, in layer
// then output order. A group output that no outside layer reads gets no descriptor. Returns the
// count, or -1.
int32_t tbInitOutBufDescs(const sZARN_Network_t *network, const sTbConfigParams *params, sZARN_BufDesc_t descs[]) {
  int32_t count = 0;
  const int32_t numLayers = clampCount(network->numLayers, ZARN_MAX_LAYERS);
  for (int32_t j = 0; j < numLayers; j++) {
    const sZARN_Layer_t *layer = &network->layers[j];
    if (!inGroup(layer, params)) {
      continue;
    }
    const int32_t numOut = clampCount(layer->numOutBufs, ZARN_MAX_OUT_BUFS);
    for (int32_t k = 0; k < numOut; k++) {
      const sZARN_DataParams_t *tensor = &layer->outData[k];
      if (!tbIsReadOutsideGroup(network, tensor->dataId, params->layersGroupId)) {
        continue;
      }
      if (count >= TB_MAX_BUF_DESCS) {
        printf("More than %d output buffers cross out of layer group %d\n", TB_MAX_BUF_DESCS, params->layersGroupId);
        return -1;
      }
      // Large enough for N images at the pitches algAlloc set and for the pitches the executive derives
      // from the descriptor. algAlloc sets no pitches for slice outputs: their words still hold the file's
      // values, which size nothing.
      const uint64_t planned = layer->layerType == ZARN_SliceLayer
                                   ? 0
                                   : dimU(tensor->pitch[ZARN_PITCH_IMAGE]) * dimU(tensor->dim[ZARN_DIM_N]);
      // fillDesc takes the larger of this planned size and the padded size. For example, an image
      // pitch of 2000 with N = 2 asks for at least 4000 bytes.
      if (fillDesc(&descs[count], tensor, planned) != 0) {
        return -1;
      }
      count++;
    }
  }
  return count;
}

FILE *tbOpenInputFile(const sTbConfigParams *params) {
  FILE *stream = nullptr;
  // With random input the frames file is opened only to record the generated frames (writeInput).
  // Otherwise null is returned, and tbReadInput needs no file.
  if (params->randInput != 0) {
    if (params->writeInput != 0) {
      int err = 0;
      stream = tbOpenDirect(params->inData, &err);
      if (stream == nullptr) {
        tbReportUnwritable(TB_FILE_INPUT, params->inData, err);
        tbReportUnsetName(stderr, "inData", params->inData);
      }
    }
    return stream;
  }
  int err = 0;
  stream = tbOpenForReading(params->inData, &err);
  if (stream == nullptr) {
    printf("Could not open %s file for reading: %s\n", PrintableText(params->inData).c_str(), strerror(err));
    tbReportUnsetName(stdout, "inData", params->inData);
  }
  return stream;
}

int32_t tbWriteValidRegion(FILE *stream, const uint8_t *first, uint32_t channels, uint32_t width, uint32_t lines,
                           uint32_t linePitch, uint32_t channelPitch) {
  // malloc gets at least 1 byte, so a null result can only mean an allocation failure. That
  // failure returns 0, the same as a failed write.
  const size_t bytes = static_cast<size_t>(channels) * width * lines;
  uint8_t *block = static_cast<uint8_t *>(malloc(bytes == 0 ? 1 : bytes));
  if (block == nullptr) {
    return 0;
  }
  uint8_t *dst = block;
  for (uint32_t c = 0; c < channels; c++) {
    for (uint32_t y = 0; y < lines; y++) {
      // Channel c starts channelPitch bytes after the previous one and each line linePitch bytes
      // after the previous line. The output is packed channel by channel, then line by line.
      memcpy(dst, first + static_cast<size_t>(c) * channelPitch + static_cast<size_t>(y) * linePitch, width);
      dst += width;
    }
  }
  const size_t written = fwrite(block, 1, bytes, stream);
  free(block);
  // Returns 1 only when every byte of the block was written.
  return written == bytes ? 1 : 0;
}

// Reads n*c*h*w packed bytes and finds r, the largest of (255 - mean) * scale and mean * scale
// over the channels. With f = 127 / r, it multiplies params->inScale by f in place and stores
// round(inScale * (x - mean)) as a byte. It returns round(f * 255) as the Q value and sets *status
// to 0 only on success. For example, mean 128 and scale 1 give r = 128, f = 0.9921875, pixel 0
// becomes -127 (stored as byte 129), and Q is 253.
int32_t tbPreProcMeanScale(FILE *stream, uint8_t *first, uint32_t n, uint32_t c, uint32_t w, uint32_t h,
                           uint32_t linePitch, uint32_t channelPitch, sTbConfigParams *params, int32_t *status) {
  *status = -1;
  if (c > 3) {
    printf("Mean-and-scale preprocessing supports at most 3 channels (inMean, inScale), not %u\n", c);
    return 0;
  }
  const uint64_t bytes = static_cast<uint64_t>(n) * c * w * h;
  if (!readFrameBytes(stream, bytes, params, 0)) {
    return 0;
  }
  float r = 0.0f;
  for (uint32_t ch = 0; ch < c; ch++) {
    const float a = (255.0f - params->inMean[ch]) * params->inScale[ch];
    const float b = params->inMean[ch] * params->inScale[ch];
    r = a > r ? a : r;
    r = b > r ? b : r;
  }
  const float f = 127.0f / r;
  // r stays 0 when there are no channels or when every product is 0; f is then infinite and is
  // rejected here.
  if (r == 0.0f || !std::isfinite(r) || !std::isfinite(f)) {
    printf("Mean-and-scale preprocessing: inMean and inScale give a range of %f, no usable scale\n",
           static_cast<double>(r));
    return 0;
  }
  for (uint32_t ch = 0; ch < c; ch++) {
    params->inScale[ch] *= f;
  }
  for (uint64_t p = 0; p < static_cast<uint64_t>(n) * c; p++) {
    // p runs over all n*c planes, image by image, so the channel is p % c.
    const uint32_t ch = static_cast<uint32_t>(p % c);
    for (uint64_t y = 0; y < h; y++) {
      // The caller passes (h + 8) * width as channelPitch, the same plane spacing planeOrigin
      // uses, so planes of later images follow on without a gap.
      uint8_t *dst = first + p * channelPitch + y * linePitch;
      const uint8_t *src = g_inputStaging + (p * h + y) * w;
      for (uint64_t x = 0; x < w; x++) {
        const float v = roundf(params->inScale[ch] * (static_cast<float>(src[x]) - params->inMean[ch]));
        // Negative results keep their two's-complement low byte.
        dst[x] = static_cast<uint8_t>(static_cast<uint32_t>(ZARN_truncToInt32(v)));
      }
    }
  }
  *status = 0;
  return ZARN_truncToInt32(roundf(f * 255.0f));
}

int32_t tbReadImage(void) {
  // Always returns 0.
  printf("Image reading is Not Supported. OpenCV not Enabled\n");
  return 0;
}

// Fills each input descriptor, in forEachGroupInput order, by one of four modes chosen from
// params: random values, raw packed bytes (rawImage), mean-and-scale preprocessing (preProcType
// 256), or an image, which cannot be read and fails. After all inputs it reads the Q values when
// readQ is set. Returns -1 when any step fails or the file ends early.
int32_t tbReadInput(FILE *stream, sZARN_Network_t *network, sTbConfigParams *params, sZARN_BufDesc_t descs[],
                    int32_t numDescs, int32_t frame, int32_t inQ[]) {
  bool ended = false; // the frames file ended before the bytes of this frame
  const int32_t status = forEachGroupInput(network, params, [&](int32_t index, int32_t j, int32_t k) {
    if (index >= numDescs) {
      return 0;
    }
    const sZARN_BufDesc_t *desc = &descs[index];
    sZARN_Layer_t *producer = &network->layers[j];
    sZARN_DataParams_t *tensor = &producer->outData[k];
    const uint64_t n = dimU(tensor->dim[ZARN_DIM_N]), c = dimU(tensor->dim[ZARN_DIM_C]);
    const uint64_t h = dimU(tensor->dim[ZARN_DIM_H]), w = dimU(tensor->dim[ZARN_DIM_W]);
    const uint64_t width = static_cast<uint64_t>(desc->width);
    if (params->randInput != 0) {
      // The element type of the producer's first input decides the values. Any other type leaves
      // the zeroed buffer as it is and writes nothing.
      const int32_t elemType = producer->inData[0].elemType;
      if (elemType != 0 && elemType != 1) {
        return 0;
      }
      for (uint64_t p = 0; p < n * c; p++) {
        uint8_t *origin = planeOrigin(desc, p, h);
        for (uint64_t y = 0; y < h; y++) {
          for (uint64_t x = 0; x < w; x++) {
            int32_t v = 0;
            // Type 1 gives a magnitude from 0 to 127 with a random sign. Type 0 gives a full
            // rand() value with a random sign, and only its low byte is kept.
            if (elemType == 1) {
              v = rand() & 0x7F;
              if ((rand() & 1) == 0) {
                v = -v;
              }
            } else {
              v = rand();
              if ((rand() & 1) == 0) {
                v = -v;
              }
            }
            origin[y * width + x] = static_cast<uint8_t>(v);
          }
        }
      }
      // Writes c planes of h lines of w bytes, starting at plane 0, at the padded pitches.
      if (params->writeInput != 0 && stream != nullptr &&
          tbWriteValidRegion(stream, planeOrigin(desc, 0, h), static_cast<uint32_t>(c), static_cast<uint32_t>(w),
                             static_cast<uint32_t>(h), static_cast<uint32_t>(width),
                             static_cast<uint32_t>((h + 8) * width)) != 1) {
        // A failed write is reported, but the frame still counts as read.
        tbReportNotWritten(TB_FILE_INPUT, params->inData, errno);
      }
      return 0;
    }
    if (params->rawImage == 1) {
      // Each input takes its own n*c*h*w bytes in turn, so the inputs of a frame lie one after
      // another in the file.
      if (!readFrameBytes(stream, n * c * h * w, params, frame, &ended)) {
        return -1;
      }
      scatterFrame(desc, g_inputStaging, n * c, h, w);
      return 0;
    }
    if (params->preProcType == 256) {
      int32_t preStatus = 0;
      const int32_t q = tbPreProcMeanScale(stream, planeOrigin(desc, 0, h), static_cast<uint32_t>(n),
                                           static_cast<uint32_t>(c), static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                                           static_cast<uint32_t>(width), static_cast<uint32_t>((h + 8) * width), params,
                                           &preStatus);
      if (preStatus != 0) {
        return -1;
      }
      // The Q value of the preprocessing is stored on the producer's tensor.
      tensor->dataQ = q;
      return 0;
    }
    // Image files cannot be read: the frame has no input, and a test on it would check nothing.
    tbReadImage();
    return -1;
  });
  // The Q values are read only after every input was read, as numDescs int32 values into inQ.
  if (status == 0 && params->readQ != 0 &&
      (stream == nullptr ||
       fread(inQ, sizeof(int32_t), static_cast<size_t>(numDescs), stream) != static_cast<size_t>(numDescs))) {
    printf("Input frames file %s ends before the Q values of frame %d\n", PrintableText(params->inData).c_str(),
           frame);
    ended = stream != nullptr;
  }
  if (status != 0 || ended) {
    // The short-file explanation is given only for frame 0.
    if (ended && frame == 0) {
      reportShortFramesFile(stream, network, params, numDescs);
    }
    return -1;
  }
  return 0;
}

// Starts the test's output file at its first call. After any failure, every later call returns -1
// until tbFinishOutput. Each call writes each descriptor's images, then the Q values when writeQ
// is set, and then flushes the file.
int32_t tbWriteOutput(const sTbConfigParams *params, const sZARN_Network_t *network, const sZARN_BufDesc_t descs[],
                      uint16_t count, const int32_t outQ[]) {
  if (!g_pendingOutput.started) {
    const int err = startOutput(params->outData);
    if (err != 0) {
      g_pendingOutput.failed = true;
      tbReportUnwritable(TB_FILE_OUTPUT, params->outData, err);
      return -1;
    }
  }
  if (g_pendingOutput.failed) {
    return -1;
  }
  FILE *stream = g_pendingOutput.file.stream;
  if (g_pendingOutput.file.held) {
    fflush(stdout); // the frame follows what the test printed before it
  }
  int32_t status = 0;
  int err = 0;
  for (uint16_t d = 0; d < count && d < TB_MAX_BUF_DESCS; d++) {
    const sZARN_BufDesc_t *desc = &descs[d];
    // The tensor is found through the descriptor's bufferId, which fillDesc set to the data id.
    const sZARN_DataParams_t *tensor = tbFindDataParams(network, desc->bufferId);
    if (tensor == nullptr || desc->buf == nullptr) {
      printf("Output data id %d is carried by no layer output; not written\n", desc->bufferId);
      g_pendingOutput.failed = true;
      status = -1;
      continue;
    }
    // Image i at the image pitch and channel k at the channel pitch the executive takes from the descriptor.
    const uint32_t c = tensor->dim[ZARN_DIM_C] > 0 ? static_cast<uint32_t>(tensor->dim[ZARN_DIM_C]) : 0;
    // An N of 0 or less counts as 1 so the division below never divides by zero. A C of 0 or less
    // writes no channels.
    const uint64_t n = tensor->dim[ZARN_DIM_N] > 0 ? static_cast<uint64_t>(tensor->dim[ZARN_DIM_N]) : 1;
    // For a descriptor from fillDesc, this is (w + 8) * (h + 8) * c. For example, w 16, h 10, c 3
    // and n 2 give width 24, height 108, an image pitch of 1296 and a channel pitch of 432,
    // matching planeOrigin's spacing.
    const uint64_t imagePitch = static_cast<uint64_t>(desc->width) * static_cast<uint64_t>(desc->height) / n;
    const uint64_t chanPitch = c > 0 ? imagePitch / c : 0;
    // Skips the 4 border lines and 4 border columns to reach the first valid element.
    const uint8_t *first = desc->buf + 4 * static_cast<uint64_t>(desc->width) + 4;
    for (uint64_t image = 0; image < n; image++) {
      if (tbWriteValidRegion(stream, first + image * imagePitch, c, static_cast<uint32_t>(desc->roiWidth),
                             static_cast<uint32_t>(desc->roiHeight), static_cast<uint32_t>(desc->width),
                             static_cast<uint32_t>(chanPitch)) != 1) {
        // The loop keeps writing after a failure, and err keeps the last error.
        err = errno != 0 ? errno : EIO;
      }
    }
  }
  if (params->writeQ != 0 && fwrite(outQ, sizeof(int32_t), count, stream) != count) {
    err = errno != 0 ? errno : EIO;
  }
  // Each frame reaches the file (and a pipe's reader) when it is complete.
  if (fflush(stream) != 0 && err == 0) {
    err = errno != 0 ? errno : EIO;
  }
  // Setting failed makes later frames return -1 and makes tbFinishOutput abandon the file.
  if (err != 0) {
    g_pendingOutput.failed = true;
    tbReportNotWritten(TB_FILE_OUTPUT, params->outData, err);
    status = -1;
  }
  return status;
}

// Moves the state out and resets it first, so the next test starts fresh however this returns. A
// test that wrote nothing returns 0. An incomplete or failed file is abandoned, returning -1 only
// when it failed. A complete file is ended and, if stat succeeds, its device and inode are
// recorded once.
int32_t tbFinishOutput(bool complete) {
  PendingOutput pending = g_pendingOutput;
  g_pendingOutput = PendingOutput();
  if (!pending.started) {
    return 0;
  }
  if (!complete || pending.failed) {
    tbAbandonWrite(&pending.file);
    return pending.failed ? -1 : 0;
  }
  const int err = tbEndWrite(&pending.file);
  if (err != 0) {
    tbReportNotWritten(TB_FILE_OUTPUT, pending.path.c_str(), err);
    return -1;
  }
  struct stat st;
  if (stat(pending.path.c_str(), &st) == 0) {
    const FileId id = {st.st_dev, st.st_ino};
    bool known = false;
    for (const FileId &done : g_outputFiles) {
      known = known || (done.dev == id.dev && done.ino == id.ino);
    }
    if (!known) {
      g_outputFiles.push_back(id);
    }
  }
  return 0;
}
