// The test bench: option record, entry loop, parameter files, pools, network and weights files, error table
// and the test routine.
#ifndef ZARN_TB_H
#define ZARN_TB_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "configparser.h"
#include "qx_mem_manager.h"
#include "zarn_alg.h"
#include "zarn_records.h"

// ---------------------------------------------------------------------------------------------------------
// Option record: one program-wide instance, filled by the per-file defaults and the parameter file.

#define TB_TEXT_SIZE (256)

typedef struct {
  int32_t randInput;              // random weights and input
  int32_t noZeroCoeffsPercentage; // share of convolution weights kept non-zero by random sparsification
  int32_t updateNetWithStats;     // rewrite the network file with the observed ranges
  int32_t rawImage;               // input frames are raw bytes
  int32_t writeInput;             // record generated input frames
  int32_t writeOutput;            // append the outputs to outData
  int32_t compareRef;             // read by nothing
  int32_t numFrames;              // frames per test
  int32_t preProcType;            // 256: mean-and-scale preprocessing
  int8_t performanceTestcase;     // read by nothing
  int8_t writeQ;                  // Q values after each frame's outputs
  int8_t readQ;                   // Q values after each frame's inputs
  uint8_t layersGroupId;          // group that the test runs
  int8_t runFullNet;              // put every non-data layer into the configured group
  char netBinFile[TB_TEXT_SIZE];
  char outputNetBinFile[TB_TEXT_SIZE];
  char paramsBinFile[TB_TEXT_SIZE];
  char inData[TB_TEXT_SIZE];
  char outData[TB_TEXT_SIZE];
  char testCaseName[TB_TEXT_SIZE];
  char traceDumpBaseName[TB_TEXT_SIZE];
  char testCaseDesc[TB_TEXT_SIZE];
  char configLine[TB_TEXT_SIZE]; // configuration-list line just read
  char configWord[TB_TEXT_SIZE]; // its first word
  float inMean[3];
  float inScale[3];
} sTbConfigParams;

extern sTbConfigParams tbConfigParams;

// Trace-file prefix of the current test, copied from traceDumpBaseName before each test.
extern char tbTraceName[TB_TEXT_SIZE];

// The 24 keys of a parameter file, closed by a null row.
#define TB_NUM_TOKENS (24)
extern sTokenMapping tbTokenTable[TB_NUM_TOKENS + 1];

// ---------------------------------------------------------------------------------------------------------
// Entry and configuration list

// What the two programs' entries differ in.
typedef struct {
  int8_t runFullNetDefault;  // per-file default of runFullNet
  const char *announcement;  // printed as a line before each test, or null
} sTbEntryVariant;

// Default configuration list, relative to the build folder the programs run in.
#define TB_DEFAULT_CONFIG_LIST "../testvecs/config/config_list.txt"

// Longest parameter-file path of a run line (characters, NUL not counted).
#define TB_MAX_PARAM_PATH (199)

// Exit status of both programs after the whole list has run: 0 when every test of the list ran to its end
// with status 0 and no layer printed FAILED!!!!!!; otherwise the sum of these codes. A parameter file that
// cannot be parsed ("Parser Failed"), a data pool that runs out and a wrong command line end the process at
// once with status -1 (255).
#define TB_EXIT_LAYER_FAILED (1) // a layer printed FAILED!!!!!!
#define TB_EXIT_NOT_RUN (2)      // a test ended with an error status, or the list (or a line of it) could not be
                                 // used: missing, unreadable, naming no test, a line that is no command

// The entry loop over the configuration list; returns the process status (above).
int tbRunConfigList(int argc, char **argv, const sTbEntryVariant *variant);

// The configuration list's files, which the running test must not write: the list, the test's parameter file
// and the parameter files of the list's later run lines (with their line numbers, counted from 0). The entry
// loop sets them before each test; empty names are not compared.
struct TbListFiles {
  std::string list;
  std::string paramFile;
  std::vector<std::pair<int, std::string>> laterParamFiles;
};
extern TbListFiles tbListFiles;

// Skips space characters (0x20 only).
const char *tbSkipWord(const char *text);

// Resets the ten per-file defaults; returns the record.
sTbConfigParams *tbSetDefaults(sTbConfigParams *params, int8_t runFullNetDefault);

// Loads a parameter file and parses it against `table`. Returns 0 or -1.
int32_t tbReadParamFile(const char *path, sTokenMapping *table);

// True once a parameter file of this run has given the field (an option of tbConfigParams) a value.
bool tbFieldIsSet(const void *field);

// After a file named by the text option `key` (its field `field`) could not be opened: when the name is empty,
// a line on `stream` saying that no parameter file has set it (or that one set it empty).
void tbReportUnsetName(FILE *stream, const char *key, const char *field);

// ---------------------------------------------------------------------------------------------------------
// Memory pools

#define TB_POOL_SPACE0_SIZE (0x5100)   // 20,736 bytes: memory records of space 0
#define TB_POOL_SPACE1_SIZE (0x2000)   // 8,192 bytes: memory records of space 1
#define TB_POOL_DATA_SIZE (0x1800000)  // 24 MiB: weights, biases, prior boxes, input and output buffers

extern QXMemHandle tbPoolSpace0;
extern QXMemHandle tbPoolSpace1;
extern QXMemHandle tbPoolData;

// Sets the three pools up over their static arrays; everything taken before is released.
void tbCreatePools(void);

// Releases everything taken from the three pools.
void tbResetPools(void);

// QX_GetMemoryChunk, or tbOutOfMemory when the pool cannot serve the request.
void *tbGetMemoryChunkOrDie(QXMemHandle *handle, uint32_t size, uint32_t alignment);

// Prints the out-of-memory banner and ends the process with status -1.
[[noreturn]] void tbOutOfMemory(void);

// Gives every memory record its memory: space 0 from tbPoolSpace0, space 1 from tbPoolSpace1 (with the
// record's size and alignment), any other space zeroed from the heap. Returns 0, or -1 at the first record
// that gets none.
int32_t tbAllocMemRecs(sZARN_MemRec_t memRecs[], int32_t count);
// A zeroed heap record of `size` bytes (one byte for 0), and its release; nullptr when there is no memory.
void *tbAllocHeapRecord(size_t size);
void tbFreeHeapRecord(void *base);

// Returns every record's memory (pools are reset, heap blocks freed, bases cleared). Returns 0, or -1 at the
// first record without a base.
int32_t tbFreeMemRecs(sZARN_MemRec_t memRecs[], int32_t count);

// ---------------------------------------------------------------------------------------------------------
// Test routine

// Create parameters of the current test (network read from netBinFile, then the nine settings).
extern sZARN_CreateParams_t tbCreateParams;

#define TB_SCRATCH_SIZE0 (0x5100)
#define TB_SCRATCH_SIZE1 (0x2000)
#define TB_SCRATCH_SIZE2 (0x50000)

// Runs one complete test for the current option record. Returns 0 or a negative status.
int32_t test_qx_dl_ombrel(void);

// Moves every layer whose type is not a data layer into `group`.
void tbSetFullNetGroup(sZARN_Network_t *network, uint8_t group);

// ---------------------------------------------------------------------------------------------------------
// Network and weights files

// Reads a network file whole and validates it. Returns 0, or -1 after a message naming the file (and the
// layer and field for a bad value).
int32_t tbReadNetwork(sZARN_Network_t *network, const char *path);

// Checks the header and the layers in use of a network description; an element size of the header is checked
// only when a layer of the network reads that kind of buffer. Sizes are not checked against the data pool here:
// the tensors that get a buffer descriptor are (tbCheckBoundaryTensors), and parameter buffers that the pool
// cannot hold end the process when they are placed. Returns 0, or -1 after a message.
int32_t tbValidateNetwork(const sZARN_Network_t *network, const char *path);

// Writes a network description to a file through a temporary name (an earlier file stays whole when the
// write fails). Returns 0, or -1 after a report of the file and the reason on standard error.
int32_t tbWriteNetwork(const sZARN_Network_t *network, const char *path);

// Takes the weight, bias, slope and prior-box buffers of every layer from tbPoolData, registers each in the
// device-address map and writes its handle into the layer's address word; address words not filled are
// zeroed. Returns 0; pool exhaustion ends the process.
int32_t tbAllocLayerParams(sZARN_Network_t *network);

// Fills the buffers of tbAllocLayerParams from paramsBinFile, or with random values when randInput is set
// (convolution weights optionally sparsified). Returns 0, or -1 when the weights file is needed and missing
// or too short.
int32_t tbReadLayerParams(sZARN_Network_t *network, const sTbConfigParams *params);

// Bytes tbAllocLayerParams takes from tbPoolData for `network` (every parameter buffer, aligned).
uint64_t tbLayerParamsPoolBytes(const sZARN_Network_t *network);

// Bytes of the data-pool buffer of a tensor that crosses into or out of the layer group: N x C planes of
// (H + 8) x (W + 8), saturated (an output's buffer may also need N image pitches, whichever is larger).
uint64_t tbBoundaryTensorBytes(const sZARN_DataParams_t *tensor);

// Number of bytes the weights file must hold for `network`.
uint64_t tbWeightsFileSize(const sZARN_Network_t *network);

// nA x nB x nC x nD random signed bytes; element (a, b, c, d) at a*stepB*nB + b*stepB + c*stepC + d.
void tbFillRandS8(int8_t *dst, uint32_t nA, uint32_t nB, uint32_t nD, uint32_t nC, uint32_t stepC,
                  uint32_t stepB);

// n random int16 values.
void tbFillRandS16(int16_t *dst, uint32_t n);

// Drops the weight and bias buffers of every convolution and deconvolution layer: their address and size
// words are cleared (the buffers live in tbPoolData and are released with it).
void tbFreeConvParams(sZARN_Network_t *network);

// ---------------------------------------------------------------------------------------------------------
// Error messages and layer table

// Error codes from -1000 (index 0) down to -1130 (index 130).
#define TB_ERROR_BASE (-1000)
#define TB_NUM_ERROR_SLOTS (131)

extern const char *tbErrorMessages[TB_NUM_ERROR_SLOTS];

// Layer-type names as the layer table prints them, padded with blanks.
extern const char *const tbLayerTypeNames[ZARN_NumLayerTypes];

// Fills the error-message table (idempotent).
void tbInitErrorTable(void);

// Prints a status under the error banner; nothing for 0.
void tbPrintError(int32_t status);

// Prints one line per layer of the network.
void tbPrintLayerTable(const sZARN_Network_t *network, uint8_t group);

#endif
