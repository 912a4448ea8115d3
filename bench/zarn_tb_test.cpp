// The test routine: one complete test of the network library for the current parameter file.
#include <cstdio>
#include <cstring>

#include "zarn_devmem.h"
#include "zarn_tb.h"
#include "zarn_tb_run.h"

sZARN_CreateParams_t tbCreateParams;

void tbSetFullNetGroup(sZARN_Network_t *network, uint8_t group) {
  for (int32_t i = 0; i < network->numLayers && i < ZARN_MAX_LAYERS; i++) {
    if (network->layers[i].layerType != ZARN_DataLayer) {
      network->layers[i].layersGroupId = group;
    }
  }
}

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

  // A network file that cannot be read or is not valid fails the test.
  sZARN_Network_t *network = &createParams->network;
  if (tbReadNetwork(network, params->netBinFile) != 0) {
    tbResetPools();
    return -1;
  }
  network->convBlockFactor = 4;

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

  // Negotiation, frames, outputs, release and the rewrite with observed ranges.
  const int32_t status = tbRunInstance(createParams, params);
  tbResetPools();
  return status;
}
