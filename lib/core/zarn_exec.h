// Library-internal entry points of the algorithm interface.
#ifndef ZARN_EXEC_H
#define ZARN_EXEC_H

#include <cstdint>

#include "zarn_alg.h"

// Runs one frame through the layers of the running group (the interface's algProcess).
int32_t ZARN_algProcess(zarnAlgObj_t *handle, sZARN_BufDescList_t *inBufs, sZARN_BufDescList_t *outBufs,
                        sZARN_InArgs_t *inArgs, sZARN_OutArgs_t *outArgs);

// Checks what the library indexes with: numLayers 1 to 255, dataElemSize, and for every layer of the running
// group its buffer counts, data ids (0 to 255) and dimensions. Prints the fault and returns
// ZARN_STATUS_BAD_ARGS, or 0.
int32_t ZARN_validateNetwork(const sZARN_CreateParams_t *createParams);

#endif
