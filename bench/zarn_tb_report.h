// The bench's report module for performance test cases: one cycle count logged per run with up to four size
// parameters (N, M, L, K), run lines, and a cycle formula fitted to the logged runs, all printed as
// "TEST_REPORT" lines on standard output.
//
// This host has no cycle counter: the hooks do nothing, and whoever has counts sets the counter through the
// accessors (tbProfCycleCounter with tbProfStore) before logging a run.
#ifndef ZARN_TB_REPORT_H
#define ZARN_TB_REPORT_H

#include <cstdint>

// Runs a report keeps; further runs are printed but not logged.
#define TB_PROF_MAX_RUNS (32)
// Logged parameters a run keeps at most (N, M, L, K), plus the constant term of the fit.
#define TB_PROF_MAX_PARAMS (4)

void tbReportAppletName(const char *name);
// "\nTEST_REPORT_TC_STATUS : FAILED" for a non-null failure, else "... PASSED", each with a line end.
void tbReportStatus(const void *failure);

// Clears the cycle counter.
void tbProfReset(void);

// Start and stop hooks of the profiler: nothing on this host.
void tbProfHookEnter(void);
void tbProfHookExit(void);
int32_t tbProfHookStart(void);
int32_t tbProfHookStop(void);

// Starts a report: logLevel is the number of logged parameters plus one (taken within 1 to 5). Clears the
// counter and the runs, prints the kernel-name banner.
void tbProfInit(int32_t logLevel, const char *kernelName);

// Prints the description (wrapped at blanks to lines of at most 60 characters, at most three lines), the
// logged parameters and the cycle count; logs them as the next run; clears the counter.
void tbProfLogRun(int32_t n, int32_t m, int32_t l, int32_t k, int32_t unused, const char *description);

// Prints the number of runs and, for mode 0 or 2, the least-squares fit of the cycle counts to the logged
// parameters (or "Equation could not be determined." when the runs do not determine it), then the minimum,
// average, maximum and median cycle count. Every line starts with prefix.
void tbReportPerfFormula(int32_t mode, const char *prefix);

// Accessors of the profiler state.
void tbProfSetSettings(int32_t first, int32_t second);
int32_t tbProfGetSetting(int32_t index);  // 0 or 1; 0 for any other index
int64_t *tbProfCycleCounter(void);
void tbProfStore(int64_t *where, int64_t value);
int64_t tbProfLoad(const int64_t *where);
int32_t tbProfSecond(int32_t first, int32_t second);

#endif
