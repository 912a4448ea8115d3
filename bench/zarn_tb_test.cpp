// The test routine: one complete test of the network library for the current parameter file.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "zarn_devmem.h"
#include "zarn_tb.h"
#include "zarn_tb_run.h"
#include "zarn_tb_streams.h"

sZARN_CreateParams_t tbCreateParams;

void tbSetFullNetGroup(sZARN_Network_t *network, uint8_t group) {
  for (int32_t i = 0; i < network->numLayers && i < ZARN_MAX_LAYERS; i++) {
    if (network->layers[i].layerType != ZARN_DataLayer) {
      network->layers[i].layersGroupId = group;
    }
  }
}

namespace {

// A calibration run's product is the calibrated network: without a file to write it to, or without a frame
// to observe ranges on, the test ends before it starts. Returns 0 or -1 after a message.
int32_t checkCalibration(const sTbConfigParams *params) {
  if (params->updateNetWithStats == 0) {
    return 0;
  }
  if (params->outputNetBinFile[0] == '\0') {
    printf("updateNetWithStats = %d needs outputNetBinFile, which no parameter file has set: no calibrated network "
           "is written.\n",
           static_cast<int>(params->updateNetWithStats));
    return -1;
  }
  if (params->numFrames == 0) {
    printf("updateNetWithStats = %d with numFrames = 0: no frame runs, so no calibrated network is written to "
           "%s.\n",
           static_cast<int>(params->updateNetWithStats), PrintableText(params->outputNetBinFile).c_str());
    return -1;
  }
  return 0;
}

// A group that holds no layer runs nothing and checks nothing. Returns 0, or -1 after a message naming the
// group and the groups the network's layers are in.
int32_t checkGroupHasLayers(const sZARN_Network_t *network, const sTbConfigParams *params) {
  std::set<int32_t> groups;
  for (int32_t i = 0; i < network->numLayers && i < ZARN_MAX_LAYERS; i++) {
    groups.insert(network->layers[i].layersGroupId);
  }
  if (groups.count(params->layersGroupId) != 0) {
    return 0;
  }
  std::string list;
  for (int32_t group : groups) {
    list += (list.empty() ? "" : ", ") + std::to_string(group);
  }
  printf("layersGroupId = %d: no layer of network file %s is in that group; its layers are in group%s %s.\n",
         static_cast<int>(params->layersGroupId), PrintableText(params->netBinFile).c_str(),
         groups.size() == 1 ? "" : "s", list.c_str());
  return -1;
}

} // namespace

int32_t test_qx_dl_ombrel(void) {
  sTbConfigParams *params = &tbConfigParams;
  sZARN_CreateParams_t *createParams = &tbCreateParams;

  // Pools and device-address map start empty: nothing of the previous test survives.
  tbCreatePools();
  ZARN_devMemClear();
  tbClearUnwritable();

  createParams->size = ZARN_CREATE_PARAMS_SIZE;
  createParams->reserved = 0;
  createParams->cfgGroupId = params->layersGroupId;
  createParams->runGroupId = params->layersGroupId;
  createParams->scratchSize0 = TB_SCRATCH_SIZE0;
  createParams->scratchSize1 = TB_SCRATCH_SIZE1;
  createParams->scratchSize2 = TB_SCRATCH_SIZE2;
  createParams->qAvgPctFirst = 20;
  createParams->qAvgPctLater = 5;
  createParams->qRangeMarginPct = 0;
  createParams->bufReuseMode = 1;

  if (checkCalibration(params) != 0) {
    tbResetPools();
    return -1;
  }

  // A network file that cannot be read or is not valid fails the test.
  sZARN_Network_t *network = &createParams->network;
  if (tbReadNetwork(network, params->netBinFile) != 0) {
    tbReportUnsetName(stdout, "netBinFile", params->netBinFile);
    tbResetPools();
    return -1;
  }
  network->convBlockFactor = 4;
  if (tbCheckLiteralDescriptors(params, network) != 0 || tbCheckOutputNames(params, network) != 0 ||
      tbCheckStatisticsNotHeld(params) != 0 || tbCheckNetworkOverItself(params) != 0) {
    tbResetPools();
    return -1;
  }

  tbAllocLayerParams(network);
  if (tbReadLayerParams(network, params) != 0) {
    tbResetPools();
    return -1;
  }

  if (params->runFullNet != 0) {
    tbSetFullNetGroup(network, params->layersGroupId);
  }
  if (tbCheckBoundaryTensors(network, params) != 0) {
    tbResetPools();
    return -1;
  }

  tbPrintLayerTable(network, params->layersGroupId);
  tbInitErrorTable();
  if (checkGroupHasLayers(network, params) != 0) {
    tbResetPools();
    return -1;
  }

  // Negotiation, frames, outputs, release and the rewrite with observed ranges.
  const int32_t status = tbRunInstance(createParams, params);
  tbResetPools();
  if (status == 0 && params->numFrames == 0) {
    printf("numFrames = 0: layer group %d was initialised and released; no frame was run, so nothing was "
           "checked.\n",
           static_cast<int>(params->layersGroupId));
  }
  return status;
}
