// The streams a run was started with: the descriptors it holds open for writing when it starts (standard
// output, standard error, any other one its caller gave it), which a file the test writes may lead to, and
// standard output itself, whose failed writes the exit status says.
#ifndef ZARN_TB_STREAMS_H
#define ZARN_TB_STREAMS_H

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "zarn_tb.h"

// Records the descriptors open for writing and the file each one writes. Called first thing in main, before the
// bench opens anything, so that a file it opens later is never taken for one of them.
void tbRecordStartDescriptors(void);

// Puts standard output behind a stream of the same buffering that notes the first write that fails (its errno
// value), for tbEndStandardOutput. Standard output that was not open when the program started writes nothing:
// a file the bench opens on its descriptor number is never written as the report.
void tbWatchStandardOutput(void);

// The size of the buffer behind standard output, as the C library chooses it for a file whose preferred block
// size is `blockSize` (0 when unknown): that size where it is smaller than BUFSIZ, else BUFSIZ.
size_t tbStandardOutputBufferSize(long long blockSize);

// Flushes standard output, closes descriptor 1 (where it was open when the program started) and returns the
// process status: `status` as it is when every write of the report and the close succeeded; otherwise, after
// `Could not write standard output: <reason>` on standard error, `status` with TB_EXIT_NOT_RUN added (-1 stays
// -1). Nothing is written to standard output after it.
int tbEndStandardOutput(int status);

// What tbHeldDescriptorOf returns for /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N naming a descriptor
// the program was not started with open for writing: such a name is never written.
#define TB_NOT_HELD_AT_START (-2)

// The descriptor a file the test writes is written through, or -1 when the name is written as its own file:
// for /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N the descriptor they name where the program was
// started with it open for writing (the name is not opened), else TB_NOT_HELD_AT_START; for any other existing
// name that the system opens for writing, a descriptor the program was started with open for writing on the
// very file it opens (same device and inode; standard output first, then standard error, then the others by
// number).
int tbHeldDescriptorOf(const char *path);

// The descriptor the program was started with open for writing on the file of status `st`, or -1.
int tbStartDescriptorOfFile(const struct stat &st);

// How a message names a descriptor: "standard input", "standard output", "standard error" or "descriptor N".
std::string tbDescriptorName(int fd);

// When `path` leads to a held descriptor (tbHeldDescriptorOf): opens in *stream an unbuffered stream writing
// through a copy of it, each write after what standard output holds so far, and returns true (*stream null,
// errno set, when no copy can be had, and EBADF for a descriptor the program was not started writing). Returns
// false for a name that is written as its own file.
bool tbOpenHeldStream(const char *path, FILE **stream);

// Refuses a calibration whose statistics file is a file the program was started writing: the statistics are
// read back by name, and would be read from that file. Returns 0, or -1 after a line saying why.
int32_t tbCheckStatisticsNotHeld(const sTbConfigParams *params);

// Refuses a test, before it writes anything, when a file it writes (the files tbCheckOutputNames names) is spelt
// /dev/stdout, /dev/stderr, /dev/fd/N or /proc/self/fd/N and the program was not started with that descriptor
// open for writing: the number may then hold a file the run opened itself. Returns 0, or -1 after a line naming
// the key, the spelling and why.
int32_t tbCheckLiteralDescriptors(const sTbConfigParams *params, const sZARN_Network_t *network);

#endif
