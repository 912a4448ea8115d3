// The second half of the test routine: negotiation with the library through its function table, record
// allocation, the frames, the output file, release, and the rewrite of the network with observed ranges.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zarn_tb.h"
#include "zarn_tb_run.h"

namespace {

// The memory-record table, taken from the heap once and kept until the process ends.
sZARN_MemRec_t *g_memRecs = nullptr;
int32_t g_numMemRecs = 0;

sZARN_BufDesc_t *g_inDescPtrs[TB_MAX_BUF_DESCS];
sZARN_BufDesc_t *g_outDescPtrs[TB_MAX_BUF_DESCS];
sZARN_BufDescList_t g_inList;
sZARN_BufDescList_t g_outList;
sZARN_InArgs_t g_inArgs;
sZARN_OutArgs_t g_outArgs;

sZARN_MemRec_t *memRecTable(int32_t count) {
  if (count > g_numMemRecs) {
    sZARN_MemRec_t *grown = static_cast<sZARN_MemRec_t *>(realloc(g_memRecs, sizeof(sZARN_MemRec_t) * count));
    if (grown == nullptr) {
      return nullptr;
    }
    g_memRecs = grown;
    g_numMemRecs = count;
  }
  memset(g_memRecs, 0, sizeof(sZARN_MemRec_t) * count);
  return g_memRecs;
}

// Frees the heap records that have memory (the pools are reset with the test).
void dropHeapRecords(sZARN_MemRec_t memRecs[], int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    if (memRecs[i].base != nullptr && memRecs[i].space != ZARN_MEM_SPACE_L1_0 && memRecs[i].space != ZARN_MEM_SPACE_L1_1) {
      tbFreeHeapRecord(memRecs[i].base);
    }
    memRecs[i].base = nullptr;
  }
}

// After the activation arena (record 7) could not be allocated: names the layer of the group with the largest
// output the arena holds, and that output's shape.
void printArenaShare(const sZARN_CreateParams_t *createParams, const sZARN_MemRec_t memRecs[], int32_t count,
                     const sTbConfigParams *params) {
  // The walk stops at the first record without memory.
  int32_t failed = 0;
  while (failed < count && memRecs[failed].base != nullptr) {
    failed++;
  }
  if (failed != ZARN_REC_ARENA) {
    return;
  }
  const sZARN_Network_t *network = &createParams->network;
  int32_t largest = -1;
  uint64_t largestElements = 0;
  for (int32_t i = 0; i < network->numLayers && i < ZARN_MAX_LAYERS; i++) {
    const sZARN_Layer_t *layer = &network->layers[i];
    const sZARN_DataParams_t *out = &layer->outData[0];
    if (layer->layersGroupId != createParams->runGroupId ||
        tbIsReadOutsideGroup(network, out->dataId, createParams->runGroupId)) {
      continue;
    }
    uint64_t elements = 1;
    for (int32_t d = 0; d < 4; d++) {
      elements *= static_cast<uint64_t>(out->dim[d] < 0 ? 0 : out->dim[d]);
    }
    if (largest < 0 || elements > largestElements) {
      largest = i;
      largestElements = elements;
    }
  }
  if (largest >= 0) {
    const sZARN_DataParams_t *out = &network->layers[largest].outData[0];
    printf("The feature maps of layer group %d need memory record %d of %d bytes; the largest is output 0 of layer "
           "%d (data id %d, %d x %d x %d x %d).\n",
           static_cast<int>(params->layersGroupId), ZARN_REC_ARENA, static_cast<int>(memRecs[ZARN_REC_ARENA].size),
           static_cast<int>(largest), static_cast<int>(out->dataId), static_cast<int>(out->dim[ZARN_DIM_N]),
           static_cast<int>(out->dim[ZARN_DIM_C]), static_cast<int>(out->dim[ZARN_DIM_H]),
           static_cast<int>(out->dim[ZARN_DIM_W]));
  }
}

// After algAlloc refused the group: names the data layers the group holds, which no group can run.
void printDataLayersInGroup(const sZARN_Network_t *network, const sTbConfigParams *params) {
  std::string layers;
  int32_t count = 0;
  for (int32_t i = 0; i < network->numLayers && i < ZARN_MAX_LAYERS; i++) {
    if (network->layers[i].layerType == ZARN_DataLayer && network->layers[i].layersGroupId == params->layersGroupId) {
      layers += (layers.empty() ? "" : ", ") + std::to_string(i);
      count++;
    }
  }
  if (count != 0) {
    printf("layersGroupId = %d: %s %s of network file %s %s (ZARN_DataLayer) in that group; a data layer stands "
           "for the input frames and the library runs none, so a group that holds one cannot run.\n",
           static_cast<int>(params->layersGroupId), count == 1 ? "layer" : "layers", layers.c_str(),
           PrintableText(params->netBinFile).c_str(), count == 1 ? "is a data layer" : "are data layers");
  }
}

void printErrorLine(int32_t line) {
  printf("Error at line: %5d : in file %22s, of                             function : %s \n", line, "src/zarn_tb.c",
         "test_qx_dl_ombrel");
}

// Closes the frames file. Recorded frames are checked to the end: their last bytes reach the file only with the
// close (or a pipe's flush).
void closeInputFile(FILE *input, const sTbConfigParams *params) {
  if (input == nullptr) {
    return;
  }
  if (params->randInput == 0 || params->writeInput == 0) {
    fclose(input);
    return;
  }
  const int err = tbCloseDirect(input);
  if (err != 0) {
    tbReportNotWritten(TB_FILE_INPUT, params->inData, err);
  }
}

} // namespace

int32_t tbRunInstance(sZARN_CreateParams_t *createParams, sTbConfigParams *params) {
  const sZARN_AlgFxns_t *fxns = &ZARN_ALG_FXNS;
  const int32_t numRecs = fxns->algNumRecords();
  sZARN_MemRec_t *memRecs = memRecTable(numRecs);
  if (memRecs == nullptr) {
    printf("\nZARN memory allocations had error!\n");
    return -1;
  }
  int32_t status = fxns->algAlloc(createParams, nullptr, memRecs);
  if (status != 0) {
    printf("\nZARN algAlloc returned with error!\n");
    printDataLayersInGroup(&createParams->network, params);
    return status;
  }
  status = tbAllocMemRecs(memRecs, numRecs);
  if (status != 0) {
    printArenaShare(createParams, memRecs, numRecs, params);
    printf("\nZARN memory allocations had error!\n");
    dropHeapRecords(memRecs, numRecs);
    return status;
  }
  zarnAlgObj_t *handleVar = nullptr;
  status = fxns->algInit(&handleVar, memRecs, nullptr, createParams);
  zarnAlgObj_t *handle = static_cast<zarnAlgObj_t *>(memRecs[ZARN_REC_OBJ].base);
  if (status != 0) {
    printf("\nZARN algInit returned with error %d!\n", status);
    dropHeapRecords(memRecs, numRecs);
    return status;
  }

  sZARN_Network_t *network = &createParams->network;
  const int32_t numIn = tbInitInBufDescs(network, params, tbInBufDescs);
  const int32_t numOut = tbInitOutBufDescs(network, params, tbOutBufDescs);
  if (numIn < 0 || numOut < 0) {
    dropHeapRecords(memRecs, numRecs);
    return -1;
  }
  for (int32_t i = 0; i < TB_MAX_BUF_DESCS; i++) {
    g_inDescPtrs[i] = &tbInBufDescs[i];
    g_outDescPtrs[i] = &tbOutBufDescs[i];
  }
  g_inList.numBufs = numIn;
  g_inList.bufDesc = g_inDescPtrs;
  g_outList.numBufs = numOut;
  g_outList.bufDesc = g_outDescPtrs;
  g_inArgs.size = ZARN_IN_ARGS_SIZE;
  g_inArgs.reserved[0] = 0;
  g_outArgs.size = ZARN_OUT_ARGS_SIZE;

  FILE *input = tbOpenInputFile(params);
  int32_t writeStatus = 0; // -1 once a write of the test failed
  for (uint32_t frame = 0; frame < static_cast<uint32_t>(params->numFrames); frame++) {
    printf("\nProcessing Frame Number : %d \n\n", static_cast<int32_t>(frame));
    if (tbReadInput(input, network, params, tbInBufDescs, numIn, static_cast<int32_t>(frame), g_inArgs.inQ) != 0) {
      status = -1;
      break;
    }
    status = handle->fxns->algProcess(handle, &g_inList, &g_outList, &g_inArgs, &g_outArgs);
    if (status != 0) {
      printf("\nZARN algProcess returned with error!\n");
      break;
    }
    // An output file that could not be written is not tried again in this test.
    if (params->writeOutput != 0 && !tbUnwritable(TB_FILE_OUTPUT) &&
        tbWriteOutput(params, network, tbOutBufDescs, static_cast<uint16_t>(numOut), g_outArgs.outQ) != 0) {
      writeStatus = -1;
      if (tbUnwritable(TB_FILE_OUTPUT)) {
        tbReportUnsetName(stderr, "outData", params->outData);
      }
    }
  }
  closeInputFile(input, params);
  // Every write of the test has been tried: a test any of whose writes failed (a trace, the statistics file,
  // the recorded frames, a frame's outputs) leaves the files it would replace as they were. The statistics
  // file replaces an earlier one when every write succeeded, the output file when besides every frame ran.
  if (writeStatus != 0 || tbUnwritable(TB_NUM_FILE_KINDS) || tbFinishStats(true) != 0) {
    tbFinishStats(false);
    writeStatus = -1;
  }
  if (tbFinishOutput(status == 0 && writeStatus == 0) != 0) {
    writeStatus = -1;
  }
  if (status != 0) {
    dropHeapRecords(memRecs, numRecs);
    return status;
  }

  if (handle->fxns->algRelease(handle, memRecs) != 0) {
    printErrorLine(1723);
  }
  // For a calibration run the rewritten network is the product: a rewrite that fails fails the test. Without
  // this test's statistics file the rewrite would take an earlier one, and a test whose write failed replaces
  // nothing: it is not made.
  if (params->updateNetWithStats != 0 && (writeStatus != 0 || tbUpdateNetWithStats(params) != 0)) {
    status = -1;
  }
  // A file the test could not write fails it.
  if (writeStatus != 0 || tbUnwritable(TB_NUM_FILE_KINDS)) {
    status = -1;
  }
  if (tbFreeMemRecs(memRecs, numRecs) != 0) {
    printErrorLine(1735);
    return -1;
  }
  return status;
}
