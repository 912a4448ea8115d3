// Algorithm interface of the network library: memory records, instance object, buffer descriptors, argument
// records, the per-layer context, the layer process call and the per-layer-type table that algAlloc, algInit
// and the executive are driven by.
//
// These records live in memory only: they hold native pointers and their sizes come from sizeof.
#ifndef ZARN_ALG_H
#define ZARN_ALG_H

#include <cstddef>
#include <cstdint>

#include "zarn_records.h"

// Status codes the interface itself returns (layer checks have their own, -1000 to -1103). Every refusal of
// algAlloc and algInit ends with a code the bench's error table has a text for, after a line naming the layer
// and the value where the code alone does not say it.
#define ZARN_STATUS_OK (0)
#define ZARN_STATUS_SOFTMAX_CHANNELS (-1110)
#define ZARN_STATUS_UNSUPPORTED (-1120)
// A value of the layer that its arithmetic or its transfer fields cannot hold exactly.
#define ZARN_STATUS_LAYER_RANGE (-1121)
// A layer's inputs or outputs: their number, a data id, a dimension beyond the layer type's limit, a data id
// two outputs write, an input larger than the tensor its producer writes, a slice output larger than its input,
// reads past an input's edges that would meet values (another line's, channel's or image's, or the buffer's
// planes beyond a smaller input record) instead of border zeros.
#define ZARN_STATUS_LAYER_SHAPE (-1122)
// A layer's buffers: a pitch or size beyond a 32-bit memory record, or more than the granted record holds.
#define ZARN_STATUS_LAYER_MEMORY (-1123)
// The network as a whole: its number of layers or its data element size.
#define ZARN_STATUS_NETWORK (-1124)
// A call with null create parameters or memory records (no caller of the library's own passes these), and
// the failures of a layer's process, which the executive does not read: a message is printed where they are
// found.
#define ZARN_STATUS_BAD_ARGS (-1)

#define ZARN_NUM_MEM_RECS (9)
#define ZARN_MEM_REC_ALIGN (128)
#define ZARN_NUM_SCRATCH (6)
#define ZARN_BLOCK_BUF_SIZE (32768)

// Memory spaces and attributes of a memory record.
enum { ZARN_MEM_SPACE_L1_0 = 0, ZARN_MEM_SPACE_L1_1 = 1, ZARN_MEM_SPACE_L1_2 = 2, ZARN_MEM_SPACE_EXTERNAL = 17 };
enum { ZARN_MEM_ATTR_SCRATCH = 0, ZARN_MEM_ATTR_PERSIST = 1 };

// The nine memory records.
enum {
  ZARN_REC_OBJ = 0,           // persistent instance object
  ZARN_REC_ACTIVE_OBJ = 1,    // active copy of the instance object while a call runs
  ZARN_REC_CREATE_PARAMS = 2, // the library's copy of the create parameters
  ZARN_REC_SCRATCH0 = 3,      // on-chip scratch, entry 0 of the scratch table
  ZARN_REC_SCRATCH1 = 4,      // on-chip scratch, entry 1
  ZARN_REC_SCRATCH2 = 5,      // scratch entry 2
  ZARN_REC_PARAMS = 6,        // packed convolution coefficients, their offsets and counts
  ZARN_REC_ARENA = 7,         // activation arena: internal feature maps and layer work buffers
  ZARN_REC_CONTEXTS = 8       // id-remap tables, then one layer context per layer of the running group
};

// Memory record: size, alignment, space, attributes, base (filled in by the caller).
typedef struct {
  int32_t size;
  int32_t alignment;
  int32_t space;
  int32_t attrs;
  void *base;
} sZARN_MemRec_t;

// Buffer descriptor: one buffer handed to algProcess. The buffer holds (height / (N x C)) lines of `width`
// bytes per channel; the first valid element of the tensor lies at buf + width x roiY + roiX.
typedef struct {
  int32_t numPlanes; // 1
  uint8_t *buf;
  int32_t width;     // line pitch in bytes
  int32_t height;    // lines of the whole buffer (all channels of all images)
  int32_t roiX;
  int32_t roiY;
  int32_t roiWidth;
  int32_t roiHeight;
  int32_t reserved0[79];
  int32_t bufferId;  // data id of the tensor
  int32_t benchId;   // the bench stores the data id again; not read by the library
  int32_t reserved1;
} sZARN_BufDesc_t;

typedef struct {
  int32_t reserved;
  int32_t numBufs;
  sZARN_BufDesc_t **bufDesc; // table of up to 16 descriptor addresses
} sZARN_BufDescList_t;

#define ZARN_IN_ARGS_SIZE (76)
#define ZARN_OUT_ARGS_SIZE (320)

typedef struct {
  int32_t size; // 76
  int32_t reserved[2];
  int32_t inQ[ZARN_MAX_IN_BUFS];
} sZARN_InArgs_t;

typedef struct {
  int32_t size; // 320
  int32_t reserved[63];
  int32_t outQ[ZARN_MAX_OUT_BUFS];
} sZARN_OutArgs_t;

static_assert(sizeof(sZARN_InArgs_t) == ZARN_IN_ARGS_SIZE, "input arguments are 76 bytes");
static_assert(sizeof(sZARN_OutArgs_t) == ZARN_OUT_ARGS_SIZE, "output arguments are 320 bytes");

// Scratch-memory table entry: entries 0, 1, 2 are memory records 3, 4, 5; entries 3, 4, 5 the three static
// 32 KB block buffers.
typedef struct {
  void *base;
  int32_t size;
  int32_t reserved;
} zarnScratchMem_t;

// Block plan of one convolution layer, filled by the convolution planner.
typedef struct {
  uint16_t inBlkWidth;
  uint16_t inBlkHeight;
  uint16_t inBlkPitch;
  uint16_t outBlkWidth;
  uint16_t outBlkHeight;
  uint16_t outBlkPitch;
  uint16_t numInChs;
  uint16_t numOutChs;
  uint16_t numProcInChs;
  uint16_t numLoaclInChannels;
  uint16_t numLclOutChs;
  uint16_t numProcItrs;
  uint16_t numAccItrs;
  uint16_t numHorBlock;
  uint16_t numVerBlock;
  uint32_t inBlkChPitch;
  uint32_t outBlkChPitch;
  uint32_t alignOrNot;
  uint32_t wholeInputFits;
} zarnConv2dBlockParams_t;

// The convolution accepts 2,048 channels, and a depthwise layer has one group per channel.
#define ZARN_CONV_MAX_GROUPS (2048)
#define ZARN_DETECT_NUM_WORK_BUFS (7)

// Convolution fields of a layer context.
typedef struct {
  uint8_t *coeffBuf;   // packed coefficients of all groups
  uint16_t *offsetBuf; // one input offset per packed coefficient (sparse form)
  uint16_t *countBuf;  // count lists of the sparse form
  uint8_t *workBuf;    // the layer's block of record 7
  int32_t groupCoeffEnd[ZARN_CONV_MAX_GROUPS];
  int32_t groupNonZeroEnd[ZARN_CONV_MAX_GROUPS];
  zarnConv2dBlockParams_t blockParams;
} zarnConvContext_t;

// Detection-output fields of a layer context: seven work buffers carved from record 7.
typedef struct {
  uint8_t *workBuf[ZARN_DETECT_NUM_WORK_BUFS];
} zarnDetectContext_t;

// Layer context: one per layer of the running group, in record 8 after the id-remap tables.
typedef struct {
  union {
    zarnConvContext_t conv;
    zarnDetectContext_t detect;
  };
  int32_t denseMacsPerPixel;   // dense operations per output pixel
  int32_t nonZeroMacsPerPixel; // non-zero operations per output pixel
  int32_t layerIndex;          // index of the layer in the network
} zarnLayerContext_t;

// Each layer's share of record 8: its context rounded up to 128 bytes.
#define ZARN_LAYER_CTX_STRIDE ((sizeof(zarnLayerContext_t) + 127u) & ~static_cast<size_t>(127u))

// Id-remap tables of the output-buffer reuse: the first 17,408 bytes of record 8, and the static table that
// algAlloc and algInit plan in.
typedef struct {
  uint32_t sizes[ZARN_MAX_LAYERS];                     // byte size of output 0 (0: shares an earlier buffer)
  uint16_t inIds[ZARN_MAX_LAYERS][ZARN_MAX_IN_BUFS];   // data id whose buffer each input reads
  uint16_t outIds[ZARN_MAX_LAYERS][ZARN_MAX_OUT_BUFS]; // entry 0: data id whose buffer output 0 shares
} zarnReuseTable_t;

#define ZARN_REUSE_TABLE_SIZE (17408)
static_assert(sizeof(zarnReuseTable_t) == ZARN_REUSE_TABLE_SIZE, "id-remap tables are 17,408 bytes");

struct sZARN_AlgFxns;

// Instance object, kept in record 0 and copied to record 1 while a call runs.
typedef struct zarnAlgObj {
  const struct sZARN_AlgFxns *fxns;
  uint8_t active;
  int32_t numMemRecs;
  sZARN_MemRec_t memRec[ZARN_NUM_MEM_RECS];
  sZARN_CreateParams_t *createParams;     // record 2
  uint8_t *bufTable[ZARN_MAX_DATA_IDS];   // feature-map address of every data id
  zarnLayerContext_t *layerCtx;           // record 8 + 17,408
  int32_t procCount;                      // algProcess calls so far, held at 256
  zarnReuseTable_t *idRemap;              // record 8
} zarnAlgObj_t;

// Activation moves the object with one row of the two-dimensional copy, whose row length has 16 bits.
static_assert(sizeof(zarnAlgObj_t) < 65536, "the instance object must fit one 16-bit copy row");

// The on-chip pool of memory space 0 holds record 1 (rounded up to 128) and record 3 (19,200 bytes).
#define ZARN_SCRATCH0_REQUEST (20736)
#define ZARN_SCRATCH0_RECORD_SIZE (((ZARN_SCRATCH0_REQUEST - 1409) / 128) * 128)
#define ZARN_POOL_SPACE0_SIZE (((sizeof(zarnAlgObj_t) + 127u) / 128u) * 128u + ZARN_SCRATCH0_RECORD_SIZE + 128u)
static_assert(ZARN_SCRATCH0_RECORD_SIZE == 19200, "record 3 keeps its 19,200 bytes");
static_assert(ZARN_POOL_SPACE0_SIZE >= ((sizeof(zarnAlgObj_t) + 127u) / 128u) * 128u + 19200u + 128u,
              "the space-0 pool holds records 1 and 3");

// Layer process: (instance (the active copy), layer context, layer record (the library's copy), input
// addresses, output addresses, scratch table). Addresses point at the padded origin of each buffer.
// The verdict is ignored by the executive.
typedef int32_t (*zarnLayerProcessFxn)(zarnAlgObj_t *algHandle, zarnLayerContext_t *layerCtx,
                                       sZARN_Layer_t *layer, uint8_t *inPtrs[ZARN_MAX_IN_BUFS],
                                       uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                       zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]);

// Function table of the interface, eleven pointer-sized slots.
typedef struct sZARN_AlgFxns {
  void (*implementationId)(zarnAlgObj_t *handle); // the address of algActivateObj
  void (*algActivateObj)(zarnAlgObj_t *handle);
  int32_t (*algAlloc)(sZARN_CreateParams_t *createParams, void **parentFxns, sZARN_MemRec_t memRecs[]);
  void *algControl; // none
  void (*algDeactivateObj)(zarnAlgObj_t *handle);
  int32_t (*algRelease)(zarnAlgObj_t *handle, sZARN_MemRec_t memRecs[]);
  int32_t (*algInit)(zarnAlgObj_t **handle, const sZARN_MemRec_t memRecs[], void *parent,
                     const sZARN_CreateParams_t *createParams);
  void *algMoved; // none
  int32_t (*algNumRecords)(void);
  int32_t (*algProcess)(zarnAlgObj_t *handle, sZARN_BufDescList_t *inBufs, sZARN_BufDescList_t *outBufs,
                        sZARN_InArgs_t *inArgs, sZARN_OutArgs_t *outArgs);
  int32_t (*algCommand)(zarnAlgObj_t *handle, int32_t command, ...);
} sZARN_AlgFxns_t;

extern const sZARN_AlgFxns_t ZARN_ALG_FXNS;

// What algInit hands a layer type's set-up steps.
typedef struct {
  const sZARN_CreateParams_t *createParams; // the caller's create parameters (pitches as algAlloc set them)
  sZARN_CreateParams_t *createParamsCopy;   // record 2: the library's copy
  zarnAlgObj_t *obj;                        // the instance being built (record 0)
  const sZARN_MemRec_t *memRecs;            // the nine records as granted
  int32_t layerIdx;                         // the layer's index in the network
  int32_t blockIdx;                         // its index among the layers of the running group
  zarnLayerContext_t *ctx;                  // its context
  uint32_t *arenaOffset;                    // running offset into record 7
  uint32_t *paramsOffset;                   // running offset into record 6
  uint32_t outSize;                         // output 0's byte size after reuse (0: shares an earlier buffer)
} zarnLayerInitArgs_t;

// One entry per layer type. algAlloc calls `alloc`; algInit runs, in this order: `plan`, the output size
// (`outSize`, or N x C x dataElemSize x pitch[1] of output 0) with reuse, `check` (unless checkAfterPlace),
// placement of output 0 (when placesOutput), `counts`, `setup`, then `check` when checkAfterPlace; once every
// layer of the group is set up, `groupCheck` of each in layer order (checks that need the whole plan). The
// executive calls `process`; a type without `alloc` is not supported, a type without `process` yields -1120
// at run time. A null step is skipped. Entries are filled by ZARN_setCommonLayerEntries (sizing, checks and
// set-up, shared by both programs); each program's table then sets the process functions.
typedef struct {
  int32_t (*alloc)(sZARN_CreateParams_t *createParams, int32_t layerIdx, sZARN_MemRec_t memRecs[]);
  int32_t (*plan)(zarnLayerInitArgs_t *args);
  int32_t (*outSize)(zarnLayerInitArgs_t *args, uint32_t *size);
  int32_t (*check)(zarnLayerInitArgs_t *args);
  void (*counts)(zarnLayerInitArgs_t *args);
  int32_t (*setup)(zarnLayerInitArgs_t *args);
  int32_t (*groupCheck)(zarnLayerInitArgs_t *args); // needs every layer's pitches and buffer planned
  zarnLayerProcessFxn process;
  uint8_t placesOutput;    // output 0 is sized, reused and placed in the arena
  uint8_t checkAfterPlace; // the check runs after placement and counts (soft-max)
  uint8_t inExecutive;     // resolved by the executive itself (slice)
  uint8_t outQFromInput;   // after the process, output 0's q becomes input 0's producer's q (flatten)
  uint8_t refusedByInit;   // sized by algAlloc but refused by algInit with -1120 (bias)
  int32_t maxDim;          // largest N, C, H or W of its inputs and outputs; 0: ZARN_MAX_DIM_DEFAULT
} zarnLayerTypeEntry_t;

// The largest dimension of a layer's tensors unless its type's entry allows more (inner product and flatten,
// whose checks take vectors of up to 65,536 elements: ZARN_MAX_DIM_VECTOR).
#define ZARN_MAX_DIM_DEFAULT (32767)
#define ZARN_MAX_DIM_VECTOR (65536)

// The program's layer-type table: each program links exactly one definition (lib/tables/; tests may link
// their own). Returns null for a type without an entry.
const zarnLayerTypeEntry_t *ZARN_getLayerTypeEntry(int32_t layerType);

// The entry of a layer type in a table of ZARN_NumLayerTypes entries; null for a type outside the table or
// without a sizing step.
const zarnLayerTypeEntry_t *ZARN_findLayerTypeEntry(const zarnLayerTypeEntry_t table[ZARN_NumLayerTypes],
                                                    int32_t layerType);

// The first layer with an output carrying the id, and that output's index in *output; -1 when none.
int32_t ZARN_findWriter(const sZARN_Network_t *net, int32_t dataId, int32_t *output);

// The first output record, layers and outputs in order, whose data id matches; null when none does or
// numLayers is not within 1 to 255.
sZARN_DataParams_t *ZARN_getDataParams(sZARN_Network_t *net, int32_t dataId);
const sZARN_DataParams_t *ZARN_getDataParams(const sZARN_Network_t *net, int32_t dataId);

// Bytes from image n to image n + 1 of an input: the image pitch of the tensor its producer writes (the input
// record's own when no layer of the network writes the data id, as for a group input). Every layer steps its
// inputs' images by this, whatever channel count its own input record gives.
int64_t ZARN_inputImagePitch(const sZARN_Network_t *net, const sZARN_DataParams_t *in);

// Bytes from image n to image n + 1 of an output: the image pitch recorded for it, which is the pitch the layer
// writes its images at and the one its readers take through ZARN_inputImagePitch.
inline int64_t ZARN_outputImagePitch(const sZARN_DataParams_t *out) { return out->pitch[ZARN_PITCH_IMAGE]; }

// Byte offset of image n of a tensor whose images lie imagePitch bytes apart (the pitch from
// ZARN_inputImagePitch or ZARN_outputImagePitch): every layer steps its images by this.
inline ptrdiff_t ZARN_imageOffset(int64_t imagePitch, int64_t n) { return static_cast<ptrdiff_t>(n * imagePitch); }

// Checks that every input of a layer lies within the tensor its producer writes: each of N, C, H and W at
// most the producer's (detection output, which reads the producer's values in order: at most the producer's
// element count). Returns 0, or ZARN_STATUS_LAYER_SHAPE after a message naming the layer, the input and both
// shapes.
int32_t ZARN_checkInputsFitProducers(const sZARN_Network_t *net, int32_t layerIdx);

// How far a layer's reads reach past the edges of each plane of an input: columns left and right of its lines,
// lines above and below its first and last (the padding, or for pooling the windows' reach).
typedef struct {
  int32_t left;
  int32_t right;
  int32_t top;
  int32_t bottom;
} zarnEdgeReach_t;

// Where reads past a plane's edges would first meet bytes that are not zeros of a border.
typedef enum {
  ZARN_EDGE_GAP_OK = 0,       // within the gaps the layout leaves
  ZARN_EDGE_GAP_LINES = 1,    // the next or previous line of the plane
  ZARN_EDGE_GAP_CHANNELS = 2, // the next or previous channel of the image
  ZARN_EDGE_GAP_IMAGES = 3,   // the next or previous image
  ZARN_EDGE_GAP_END = 4       // past the last value, where the layout leaves less than the reach (the buffer's tail)
} eZARN_EdgeGapKind;

typedef struct {
  int32_t kind;   // eZARN_EdgeGapKind
  int64_t gap;    // bytes the layout leaves there between one value and the next
  int64_t needed; // bytes the reads reach into it
} zarnEdgeGap_t;

// The gaps a tensor of dims (N, C, H, W) at pitches (image, channel, line) leaves between its lines, channels and
// images, against reads reaching `reach` past each plane's edges: the first gap narrower than the reads, lines
// before channels before images; ZARN_EDGE_GAP_END when no value follows but the gap the pitches would leave
// after the last plane is too narrow all the same.
zarnEdgeGap_t ZARN_findEdgeGap(const int32_t pitch[3], const int32_t dim[4], const zarnEdgeReach_t *reach);

// Checks that a layer's reads past the edges of input k's planes (`reach`, measured from the input record's W
// and H) meet only border zeros, never a value of another line, channel or image, nor a value of the planes the
// record leaves out. `planned` is the library's copy once every layer of the group is set up. The buffer the
// layer reads holds whole planes of one tensor: a slice output that stays in the group aliases its input's
// buffer at the input's pitches (followed through slices to the first writer that is not one); a slice output
// handed to another group is read from the caller's copy of its own planes; a tensor of another group (the data
// layer's too) comes in the caller's buffer, which holds its producer's whole planes. Where the record is
// narrower or lower than those planes, reads right of or below it take the buffer's next columns or lines,
// which hold values: refused. Reads that stay inside the record or reach only the zeros around those planes
// pass. The caller's buffers have the 4-wide zero border; in a buffer the group plans, its writer's planned
// pitches (at the slices' offsets) must leave the reads within the gaps between lines, channels and images; past its last value the buffer is zero unless output-buffer reuse
// places another output there (the buffer's first owner or any output sharing it, before or after the layer):
// refused only where the reads reach one of that output's values. `layerName` names the layer type in the
// message, `what` the reads ("padding", "window"). Returns 0, or ZARN_STATUS_LAYER_SHAPE after a message naming
// the layer, the input, the sides the reads pass with their widths ("1 column right, 1 line below"), and the
// writer with the gap or the planes the reads meet.
int32_t ZARN_checkEdgeReadsFitGaps(const sZARN_CreateParams_t *planned, int32_t layerIdx, int32_t k,
                                   const char *layerName, const char *what, const zarnEdgeReach_t *reach);

// The type of the first layer (type 20 skipped) with an output carrying the id; 20 when none.
int32_t ZARN_getProducerLayerType(const sZARN_Network_t *net, int32_t dataId);

// The layer context of block b (the b-th layer of the running group).
zarnLayerContext_t *ZARN_getLayerContext(zarnAlgObj_t *obj, int32_t blockIdx);

// Activation and deactivation of an instance (also reached through the function table).
void ZARN_activateObj(zarnAlgObj_t *obj);
void ZARN_deactivateObj(zarnAlgObj_t *obj);

// Host functions the library calls back into (the bench provides them).
int32_t zarn_writeTraceDataBuf(uint8_t *buf, sZARN_Network_t *net, int32_t dataId);
int32_t zarn_writeLayersMinMax(sZARN_Network_t *net);

#endif
