// The bench's side of a run through the library: input and output frames and their buffer descriptors, the
// trace and range-statistics files, and the negotiation, frame loop and release of one test.
#ifndef ZARN_TB_RUN_H
#define ZARN_TB_RUN_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zarn_alg.h"
#include "zarn_records.h"
#include "zarn_tb.h"

// ---------------------------------------------------------------------------------------------------------
// Input and output frames and buffer descriptors

#define TB_MAX_BUF_DESCS (16)
#define TB_INPUT_STAGING_SIZE (2097152) // one raw frame of one input

extern sZARN_BufDesc_t tbInBufDescs[TB_MAX_BUF_DESCS];
extern sZARN_BufDesc_t tbOutBufDescs[TB_MAX_BUF_DESCS];

// Checks that every tensor crossing into or out of the group (the tensors that get a buffer descriptor) fits
// the data pool with its borders; the others come from the library's heap records or are never allocated.
// Returns 0, or -1 after a message naming the network file, the layer, the output and the size.
int32_t tbCheckBoundaryTensors(const sZARN_Network_t *network, const sTbConfigParams *params);

// Builds a descriptor for every tensor that a layer outside the group produces and a layer of the group reads.
// Returns the number of descriptors, or -1 (with a message) when there are more than 16 or a buffer size
// overflows.
int32_t tbInitInBufDescs(const sZARN_Network_t *network, const sTbConfigParams *params, sZARN_BufDesc_t descs[]);

// Builds a descriptor for every output of the group that a layer of another group reads; its buffer holds
// the larger of N images of output pitch[0] bytes and the descriptor's width x height. Returns the number of
// descriptors, or -1 (with a message).
int32_t tbInitOutBufDescs(const sZARN_Network_t *network, const sTbConfigParams *params, sZARN_BufDesc_t descs[]);

// Opens the input frames file for reading, or, with randInput and writeInput, for recording the generated frames
// (tbOpenDirect). Returns the stream or null.
FILE *tbOpenInputFile(const sTbConfigParams *params);

// Fills the input buffers of one frame and, with readQ, the input Q table. Returns 0, or -1 when the frame
// cannot be read or preprocessed.
int32_t tbReadInput(FILE *stream, sZARN_Network_t *network, sTbConfigParams *params, sZARN_BufDesc_t descs[],
                    int32_t numDescs, int32_t frame, int32_t inQ[]);

// Appends the output buffers of one frame (and, with writeQ, their Q values) to the running test's output
// file. The first test of a run that writes a file replaces it (tbBeginWrite); a later test that names the
// same file, however spelt, appends to it in place. Returns 0, or -1 when it cannot be written (later frames
// of the test write nothing).
int32_t tbWriteOutput(const sTbConfigParams *params, const sZARN_Network_t *network, const sZARN_BufDesc_t descs[],
                      uint16_t count, const int32_t outQ[]);

// Ends the running test's output file: when the test ran every frame and every other write of it succeeded
// (`complete`) and every write of the file did, the file is put in place; otherwise what the test wrote is
// dropped (the temporary file removed, or an appended file cut back to where the test started) and an earlier
// outData stays as it was.
// Returns 0, or -1 when a write failed or the file could not be put in place.
int32_t tbFinishOutput(bool complete);

// Writes channels x lines x width bytes gathered from a strided region. Returns 1, or 0 when nothing could be
// written.
int32_t tbWriteValidRegion(FILE *stream, const uint8_t *first, uint32_t channels, uint32_t width, uint32_t lines,
                           uint32_t linePitch, uint32_t channelPitch);

// Mean-and-scale preprocessing of one raw frame into the valid regions; returns the Q, or sets *status to -1
// (with a message) for more than three channels or scales that make a divisor zero or not finite.
int32_t tbPreProcMeanScale(FILE *stream, uint8_t *first, uint32_t n, uint32_t c, uint32_t w, uint32_t h,
                           uint32_t linePitch, uint32_t channelPitch, sTbConfigParams *params, int32_t *status);

// Prints that image files cannot be read; returns 0.
int32_t tbReadImage(void);

// 1 when a layer of another group (respectively of `group`) has an input carrying the id.
int32_t tbIsReadOutsideGroup(const sZARN_Network_t *network, int32_t dataId, int32_t group);
int32_t tbIsReadInGroup(const sZARN_Network_t *network, int32_t dataId, int32_t group);

// ---------------------------------------------------------------------------------------------------------
// Trace and range-statistics files

// Name being built from tbTraceName.
extern char tbTraceFileName[TB_TEXT_SIZE];

// Reads the statistics file back into the outputs of the group's layers (with runFullNet: every non-data
// layer's). Returns 0 or -1.
int32_t tbReadLayersMinMax(sZARN_Network_t *network, const sTbConfigParams *params);

// Ends the statistics file of the running test, which each frame rewrote: with `keep`, it replaces the earlier
// file; otherwise (a write of the test failed) the earlier file stays as it was. Returns 0, or -1 after a report
// when it could not be put in place.
int32_t tbFinishStats(bool keep);

// Reads netBinFile again, folds the statistics into it and writes it to outputNetBinFile. Returns 0 or -1.
int32_t tbUpdateNetWithStats(const sTbConfigParams *params);

// The calibrated network over the network file it is made from (outputNetBinFile naming netBinFile) is only
// ever replaced, never written in place. Before a calibration runs: refuses it, with a line naming the file,
// why and the way out, when that file cannot be replaced as it is (tbReplaceable). Returns 0 or -1.
int32_t tbCheckNetworkOverItself(const sTbConfigParams *params);

// Writes the calibrated network to outputNetBinFile; over the network file it was made from only by
// replacing it (tbReplaceFileOnly), with the same line where it cannot be. Returns 0 or -1.
int32_t tbWriteCalibratedNetwork(const sZARN_Network_t *network, const sTbConfigParams *params);

// Digits of a value (lower-case letters above 9); base 10 puts "-" before negative values. tbItoa writes no
// digit for 0, tbItoaZero writes "0" (trace names use it, so that data id 0 or a size of 0 shows as 0).
char *tbItoa(int32_t value, char *text, int32_t base);
char *tbItoaZero(int32_t value, char *text, int32_t base);
void tbReverseString(char *text, int32_t length);

// The first output record carrying the id, or null.
const sZARN_DataParams_t *tbFindDataParams(const sZARN_Network_t *network, int32_t dataId);

// What a tensor's trace-file name adds to the prefix: data id, "_", width, "x", height and ".y".
std::string tbTraceSuffix(int32_t dataId, int32_t width, int32_t height);

// The trace files every frame of the test writes, each named once, as the executive traces: each input of the
// group's layers that a layer of another group writes, and the first output of each layer of the group but a
// slice (with runFullNet every layer but a data layer is in the group). A name too long to be built is left
// out: it is never written.
std::vector<std::string> tbTraceFileNames(const sZARN_Network_t *network, const sTbConfigParams *params);

// The statistics file's name ("" when it is too long to be built).
std::string tbStatsFileName(void);

// ---------------------------------------------------------------------------------------------------------
// Files a test writes

// The kinds of file a test writes; a test that cannot write one of them ends with an error status.
typedef enum {
  TB_FILE_OUTPUT = 0,  // outData
  TB_FILE_TRACE = 1,   // the trace and range-statistics files, named from the trace prefix
  TB_FILE_NETWORK = 2, // outputNetBinFile
  TB_FILE_INPUT = 3,   // inData, when generated input is recorded
  TB_NUM_FILE_KINDS = 4
} eTbFileKind;

// Starts a test with no file reported.
void tbClearUnwritable(void);

// Reports a file of the current test that cannot be created or written, with the system's reason (`err`, an
// errno value) on standard error. Each kind is reported once per test.
void tbReportUnwritable(eTbFileKind kind, const char *path, int err);

// Reports a file of the current test that was opened but could not be written to its end (or put in place),
// with the system's reason on standard error; shares the once-per-kind rule of tbReportUnwritable.
void tbReportNotWritten(eTbFileKind kind, const char *path, int err);

// 1 when a file of the kind could not be written in this test (TB_NUM_FILE_KINDS: a file of any kind).
int32_t tbUnwritable(eTbFileKind kind);

// Opens a regular file for binary reading. Returns the stream, or null with the system's reason (an errno
// value) in *err; a folder is refused with EISDIR.
FILE *tbOpenForReading(const char *path, int *err);

// A file being written. /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N, and any name that opens a
// file the program was started writing (tbHeldDescriptorOf), are written through a copy of the descriptor this
// process holds, where it stands (nothing cut). Any other existing name is opened by
// the system, and what it opened decides: only a regular file with no other link is replaced, written under a
// temporary name of its own in the folder that holds it (that folder held open) and renamed over it at the
// end, its owner, group, mode and POSIX ACL kept; a device, a pipe, a file with other links, a file whose
// folder does not let it be replaced and a file whose owner, group, mode or ACL the replacement could not keep
// are written in place.
// A pipe stays open for the whole run, so its reader sees one stream. A name that does not exist yet is made
// in the folder its symbolic links at the end lead to, through a temporary name as well.
struct TbFileWrite {
  FILE *stream = nullptr;
  std::string name;      // a replaced file's name in its folder
  std::string temp;      // the temporary file's name in that folder, or "" when the file is written in place
  int folderFd = -1;     // the folder of a replaced file, or -1
  bool inPlace = false;  // written in place
  bool held = false;     // written through a descriptor the process holds (standard output, ...)
  bool cuttable = false; // a regular file written in place: cut back to cutTo when the write is abandoned
  long long cutTo = 0;
  int slot = 0;
};

// Starts writing `path`: its contents replaced, or (append) added at its end in place. An existing file that
// cannot be opened for writing is refused with the system's reason and kept. A run stopped by SIGINT, SIGTERM,
// SIGHUP, SIGQUIT or SIGPIPE removes the temporary file, or cuts a file written in place back to where this
// write started.
// Returns 0 with w->stream open, or an errno value (nothing changed).
int tbBeginWrite(const char *path, bool append, eTbFileKind kind, TbFileWrite *w);

// Ends a write: the temporary file replaces the file. Returns 0, or an errno value after the write was
// abandoned (the earlier file stays as it was).
int tbEndWrite(TbFileWrite *w);

// Drops what the write wrote: the temporary file is removed, or the file cut back to where the write started.
void tbAbandonWrite(TbFileWrite *w);

// Writes `bytes` bytes to `path` whole (tbBeginWrite, tbEndWrite), so that a failure never leaves a
// half-written file in place of an earlier one. Returns 0, or -1 after tbReportUnwritable (not opened) or
// tbReportNotWritten.
int32_t tbReplaceFile(const char *path, const void *data, size_t bytes, eTbFileKind kind);

// Whether the existing regular file `path` can be replaced keeping it as it is: no other hard link, a folder
// that lets the user replace it, and a new file given its owner, group, mode and ACL (tried, then removed).
// Returns false with the reason in *why; true as well when the file does not exist yet or cannot be opened for
// writing (its write then says so).
bool tbReplaceable(const char *path, eTbFileKind kind, std::string *why);

// As tbReplaceFile, but a file is never written in place: where it cannot be replaced as it is (or is not a
// regular file), nothing is written and -1 is returned with the reason in *why (nothing reported).
int32_t tbReplaceFileOnly(const char *path, const void *data, size_t bytes, eTbFileKind kind, std::string *why);

// Writes `bytes` bytes as the latest contents of `path`, a file the test rewrites whole at every frame, kept
// in `w` between calls. A file that is replaced stays its temporary file for the whole test, rewritten at each
// call, and replaces the file only when the test ends it (tbEndWrite; tbAbandonWrite keeps the earlier file); a
// file written in place is written and ended at each call, as tbReplaceFile does. Returns 0, or -1 after
// tbReportUnwritable or tbReportNotWritten (the write abandoned).
int32_t tbRewriteFile(TbFileWrite *w, const char *path, const void *data, size_t bytes, eTbFileKind kind);

// Opens a file written directly, without a temporary file (the recorded frames, the traces), write-only from
// its start: a file the program was started writing through that descriptor (tbOpenHeldStream); an existing name as tbBeginWrite opens one (a named pipe with no reader said on a line before the
// wait), a regular file then cut to 0 bytes; a name that does not exist yet is made with the mode the user's
// mask gives. A named pipe stays open for the whole run, so its reader sees one stream: a later open of it
// returns the same stream. Returns the stream, or null with an errno value in *err.
FILE *tbOpenDirect(const char *path, int *err);

// Ends a write of tbOpenDirect: a pipe kept open is flushed, any other file closed. Returns 0, or an errno
// value when a write, the flush or the close failed.
int tbCloseDirect(FILE *stream);

// Installs the programs' handlers of SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE: they undo the writes in
// progress (tbBeginWrite) and end the process by the same signal. A signal ignored when the program started
// stays ignored.
void tbInstallStopHandlers(void);

// Refuses a test, before it writes anything, when a file it writes names a file it reads or another file it
// writes, whatever the spelling (tbSameFile). Written: the trace files and the statistics file (when a frame
// runs), outData (writeOutput), outputNetBinFile (updateNetWithStats) and inData when generated frames are
// recorded. Read: inData, netBinFile, paramsBinFile (when the network needs weights from it), the statistics
// file of a calibration, and the configuration list's files (tbListFiles). The calibrated network may replace
// the network file it is made from (as tbCheckNetworkOverItself allows), and a character device may be
// written whatever else names it.
// Returns 0, or -1 after a line naming both files.
int32_t tbCheckOutputNames(const sTbConfigParams *params, const sZARN_Network_t *network);

// Where a file is, for telling whether two names name one file: its device and inode when it exists, else
// (its symbolic links at the end followed) the device and inode of the folder it would be made in and its
// name there, or, for a folder that does not exist, the absolute path with "." and empty parts dropped.
struct TbFileWhere {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  bool inFolder = false; // a file not made yet in a folder that exists: folderDev, folderIno and name
  dev_t folderDev = 0;
  ino_t folderIno = 0;
  std::string name;
  std::string path;
};
TbFileWhere tbLocateFile(const char *path);

// The same file: the same device and inode for files that exist; for files that do not yet, the same name in
// the same folder, or the same path where the folder does not exist either.
bool tbSameFile(const TbFileWhere &a, const TbFileWhere &b);

// ---------------------------------------------------------------------------------------------------------
// Negotiation, frames and release (the second half of the test routine)

// From algNumRecords to the record release, for the create parameters that the first half built.
// Returns 0 or the first failing status.
int32_t tbRunInstance(sZARN_CreateParams_t *createParams, sTbConfigParams *params);

#endif
