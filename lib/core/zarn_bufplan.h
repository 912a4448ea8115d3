// Output-buffer planning: padded pitches, arena reservation and placement, output-buffer reuse, the steps a
// layer's own sizing is built from, and the generic sizing and set-up steps that the layer-type tables name.
#ifndef ZARN_BUFPLAN_H
#define ZARN_BUFPLAN_H

#include <cstdint>

#include "zarn_alg.h"

// ---- Planning functions ----

// Generic padded pitches and size of output 0, then reuse and reservation (the sizing step of the layer types
// with generic pitches). Returns 0.
int32_t ZARN_setPaddedPitches(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[]);

// Sets output 0's pitch[0] to pitch[1] x C x dataElemSize; unless numLayers exceeds 255 or the output is
// external, adds size + 128 to record 7. Returns 0, or ZARN_STATUS_LAYER_MEMORY when record 7 would overflow.
int32_t ZARN_reserveOutBuf(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[],
                           uint32_t size);

// Places output 0 at the running arena offset: *bufEntry becomes record 7's base + offset (null when numLayers
// exceeds 255, the output is external or size is 0), and the offset grows by size rounded up to 128.
// Returns 0, or ZARN_STATUS_LAYER_MEMORY when the slice would not fit the granted record 7.
int32_t ZARN_placeOutBuf(const sZARN_CreateParams_t *createParams, int32_t layerIdx, uint32_t *arenaOffset,
                         const sZARN_MemRec_t memRecs[], uint8_t **bufEntry, uint32_t size);

// 0 when output 0 of the layer now shares an earlier output's buffer, otherwise size unchanged.
uint32_t ZARN_reuseOutBuf(const sZARN_CreateParams_t *createParams, int32_t layerIdx, uint32_t size);

// ---- Steps of a layer's own sizing ----

// Non-negative 64-bit view of a dimension or size word.
inline uint64_t ZARN_planDim(int32_t value) { return value < 0 ? 0 : static_cast<uint64_t>(value); }

// Batch items of a tensor, at least one: a layer that writes every image sizes its output for each.
inline uint64_t ZARN_planBatchItems(const sZARN_DataParams_t *d) {
  return d->dim[ZARN_DIM_N] > 1 ? static_cast<uint64_t>(d->dim[ZARN_DIM_N]) : 1;
}

// Stores a 64-bit size into a 32-bit pitch word (`what` names it in the message); refuses sizes that do not fit.
// Returns 0, or ZARN_STATUS_LAYER_MEMORY after a message.
int32_t ZARN_planStorePitch(int32_t *word, uint64_t value, int32_t layerIdx, const char *what);

// A 64-bit output size as a memory record's 32 bits. Returns 0, or ZARN_STATUS_LAYER_MEMORY after a message.
int32_t ZARN_planSize32(uint64_t value, uint32_t *size, int32_t layerIdx);

// Grows a memory record by `bytes`, refusing sizes beyond a 32-bit record. Returns 0, or ZARN_STATUS_LAYER_MEMORY
// after a message.
int32_t ZARN_planGrowRecord(sZARN_MemRec_t *rec, uint64_t bytes, int32_t layerIdx);

// Reuse (when on) and reservation of output 0's size. Returns 0, or ZARN_STATUS_LAYER_MEMORY after a message.
int32_t ZARN_planReuseAndReserve(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[],
                                 uint64_t size64);

// algInit: takes `bytes` (rounded up to 128) of memory record `rec` at *offset, which then moves past them.
// Returns 0, or ZARN_STATUS_LAYER_MEMORY after a message when the record is too small.
int32_t ZARN_planCarve(zarnLayerInitArgs_t *args, int32_t rec, uint32_t *offset, uint64_t bytes, uint8_t **out);

// 1 when a layer other than an inner-product layer reads the data id (its writer then takes padded pitches).
int32_t ZARN_planPaddedReader(const sZARN_Network_t *net, int32_t dataId);

// ---- The static reuse table ----

zarnReuseTable_t *ZARN_getReuseTable(void);
// Clears the whole table (done at the start of algAlloc and algInit, so no test inherits another's ids).
void ZARN_clearReuseTable(void);
// Fills every layer's input-id row with its inputs' data ids.
void ZARN_fillReuseInIds(const sZARN_CreateParams_t *createParams);

// 1 when a layer whose group differs from runGroupId has an input carrying the id.
int32_t ZARN_isReadByOtherGroup(const sZARN_Network_t *net, int32_t runGroupId, int32_t dataId);

// ---- algAlloc sizing steps by layer type ----

int32_t ZARN_allocInnerProduct(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]);
int32_t ZARN_allocSoftmax(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]);
int32_t ZARN_allocConcat(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]);
int32_t ZARN_allocFlatten(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]);
int32_t ZARN_allocNone(sZARN_CreateParams_t *cp, int32_t layerIdx, sZARN_MemRec_t memRecs[]);

// ---- algInit set-up steps ----

// Output sizes other than N x C x dataElemSize x pitch[1].
int32_t ZARN_initSizeFlatten(zarnLayerInitArgs_t *args, uint32_t *size);

// Operation counts (dense and non-zero) per output pixel.
void ZARN_countsOutC(zarnLayerInitArgs_t *args);       // C of output 0
void ZARN_countsEltWise(zarnLayerInitArgs_t *args);    // C x the number of inputs of its record (word 6)
void ZARN_countsInCxOutC(zarnLayerInitArgs_t *args);   // input C x output C
void ZARN_countsZero(zarnLayerInitArgs_t *args);

// ---- Slices ----
//
// A slice's outputs alias its input's buffer; one rule says where each lies and at which pitches. The input is
// taken as the slice's input record names it (N_r images, C_r channels) where the outputs stay within it
// (N_0 x C_0 + ... <= N_r x C_r), else as its producer holds it; its pitches are the producer's.
//  - A channel split (every output has N_r images and C_0 + ... <= C_r): output m starts C_0 + ... + C_(m-1)
//    channel pitches in and keeps the producer's three pitches, so image n of every output is image n's channels.
//  - A split into images (every output has C_r channels and N_0 + ... <= N_r): output m starts N_0 + ... +
//    N_(m-1) image pitches in and keeps the producer's three pitches.
//  - Any other slice regroups planes (a view): only planes that lie back to back can be regrouped (N_r = 1, or
//    an image pitch of C_r channel pitches). Output m starts N_0 x C_0 + ... + N_(m-1) x C_(m-1) channel pitches
//    in, with the producer's channel and line pitches and an image pitch of its own C_m channel pitches.
enum zarnSliceKind_t : int32_t {
  ZARN_SLICE_CHANNELS = 0,
  ZARN_SLICE_IMAGES = 1,
  ZARN_SLICE_VIEW = 2,
  ZARN_SLICE_APART = 3,       // a view of planes that do not lie back to back: refused
  ZARN_SLICE_TOO_WIDE = 4     // every output has the input's images, but more channels in all than it: refused
};

struct zarnSlicePlan_t {
  int32_t kind;            // zarnSliceKind_t
  uint64_t n, c;           // the input as taken (images at least 1)
  int64_t imagePitch;      // the producer's pitches: image (bytes), channel and line
  int64_t channelPitch;
  int64_t linePitch;
  uint64_t planeBytes;     // channel pitch x element size
  uint64_t channelsInAll;  // C_0 + ... (what a too-wide channel split asks for)
  uint64_t inputBytes;     // bytes of the input buffer its producer's values reach
};

// Where output m lies: its byte offset in the input's buffer, the end of its last plane, and its pitches.
struct zarnSliceOutPlace_t {
  uint64_t offset;
  uint64_t end;
  int64_t pitch[3];
};

// The plan of a slice whose input's producer writes `src`, whose planes lie at `pitch` (image, channel, line).
zarnSlicePlan_t ZARN_slicePlanAt(const sZARN_Network_t *net, const sZARN_Layer_t *slice,
                                 const sZARN_DataParams_t *src, const int64_t pitch[3]);

// The same at the pitches `src` records.
zarnSlicePlan_t ZARN_slicePlan(const sZARN_Network_t *net, const sZARN_Layer_t *slice, const sZARN_DataParams_t *src);

// Output m's place under the plan (a refused plan places every output at 0, at the producer's pitches).
zarnSliceOutPlace_t ZARN_slicePlaceOutput(const sZARN_Layer_t *slice, const zarnSlicePlan_t *plan, int32_t m);

// True when the plan places its outputs (kinds channels, images and view).
inline bool ZARN_slicePlanPlaces(const zarnSlicePlan_t *plan) { return plan->kind <= ZARN_SLICE_VIEW; }

// Byte offset of slice output m in its input's buffer (0 for a refused plan), at the pitches `src` records.
uint64_t ZARN_sliceOutputOffset(const sZARN_Network_t *net, const sZARN_Layer_t *slice,
                                const sZARN_DataParams_t *src, int32_t m);

// Slice set-up in algInit: gives every output its pitches and its place in the input's buffer. Returns 0, or
// ZARN_STATUS_LAYER_SHAPE after a message naming the slice when the rule cannot place it (a view of planes that
// do not lie back to back, a channel split wider than its input) or an output does not lie within the input.
int32_t ZARN_sliceSetup(zarnLayerInitArgs_t *args);

// Words of the convolution record that the planning reads.
enum {
  ZARN_CONV_W_NUM_IN_CHANNELS = 9,
  ZARN_CONV_W_NUM_OUT_CHANNELS = 10,
  ZARN_CONV_W_NUM_GROUPS = 11,
  ZARN_CONV_W_KERNEL_W = 12,
  ZARN_CONV_W_KERNEL_H = 13,
  ZARN_CONV_W_ENABLE_POOLING = 27,
  ZARN_CONV_W_KERNEL_TYPE = 29
};
enum { ZARN_ELTWISE_W_NUM_INPUTS = 6 };

#endif
