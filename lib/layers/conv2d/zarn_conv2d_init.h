// Convolution layer: its steps in algAlloc and algInit (the layer-type table entry shared by both programs).
#ifndef ZARN_CONV2D_INIT_H
#define ZARN_CONV2D_INIT_H

#include <cstdint>

#include "zarn_alg.h"

// algAlloc: plans the blocks and sizes the output, record 6's share and record 7's work block. A layer that
// cannot be planned is sized from an empty plan; algInit then refuses it.
int32_t ZARN_convAlloc(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[]);

// algInit, in this order: plan (before the check; a layer that cannot be planned reports the check's code
// when the check refuses it), check, then set-up: carve record 6, pack the coefficients (printing the
// block-plan row), set the operation counts and reserve the layer's block of record 7.
int32_t ZARN_convInitPlan(zarnLayerInitArgs_t *args);
int32_t ZARN_convInitCheck(zarnLayerInitArgs_t *args);
int32_t ZARN_convInitSetup(zarnLayerInitArgs_t *args);
// Once the whole group is planned: the taps that the padding takes past the input's edges meet only border
// zeros (ZARN_checkEdgeReadsFitGaps).
int32_t ZARN_convInitEdgeCheck(zarnLayerInitArgs_t *args);
// The same set-up without writing the packed coefficients into record 6 (their counts are still set): the
// reference program's, whose process never reads them.
int32_t ZARN_convInitSetupCountsOnly(zarnLayerInitArgs_t *args);

// ---- Its sizing (zarn_conv2d_bufs.cpp) ----

// algAlloc once the block plan is known (ZARN_convAlloc plans, then calls this): pitches, record 6's share,
// record 7's work block, reuse, reservation and pitch[0].
int32_t ZARN_allocConvWithPlan(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[],
                               const zarnConv2dBlockParams_t *plan);
// algInit: pitch[1] x dataElemSize x (numOutChs x numGroups) from the plan in the context, for each of the
// output's images.
int32_t ZARN_initSizeConv(zarnLayerInitArgs_t *args, uint32_t *size);
// algInit: carves countBuf, coeffBuf and offsetBuf from record 6 (before packing).
int32_t ZARN_convCarveParamBufs(zarnLayerInitArgs_t *args);
// algInit: reserves the layer's block of record 7 (after packing).
int32_t ZARN_convReserveWorkBuf(zarnLayerInitArgs_t *args);

// Fills the convolution's entry of a layer-type table (without a process function: each program adds its own).
void ZARN_setConvLayerEntry(zarnLayerTypeEntry_t *entry);

#endif
