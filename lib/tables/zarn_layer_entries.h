// The layer-type steps both programs share, above the core and the layers: each program's table (and a test's
// own) starts from these and adds its process functions.
#ifndef ZARN_LAYER_ENTRIES_H
#define ZARN_LAYER_ENTRIES_H

#include "zarn_alg.h"

// Fills the steps both programs share (sizing, checks, set-up) into a table of ZARN_NumLayerTypes entries.
void ZARN_setCommonLayerEntries(zarnLayerTypeEntry_t table[ZARN_NumLayerTypes]);

#endif
