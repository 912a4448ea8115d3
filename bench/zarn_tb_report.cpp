// Report module: run logs, run lines and the fitted cycle formula.
#include "zarn_tb_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Five unknowns at most: one coefficient for each of N, M, L and K, plus the constant term.
constexpr int32_t kUnknownsMax = TB_PROF_MAX_PARAMS + 1;
constexpr int32_t kWrapColumns = 60;
constexpr int32_t kWrapLines = 3;
const char *const kParamNames[TB_PROF_MAX_PARAMS] = {"N", "M", "L", "K"};

// cycles is the one counter every run reads. runIndex counts logged runs and stops growing at
// TB_PROF_MAX_RUNS. logLevel is the number of unknowns of the fit.
struct ProfState {
  int64_t cycles;
  int32_t logLevel;
  int32_t runIndex;
  int32_t runLogs[TB_PROF_MAX_RUNS][kUnknownsMax];  // logged parameters, then 1 for the constant term
  int64_t runCycles[TB_PROF_MAX_RUNS];
  int32_t settings[2];
};

// A logLevel of 2 before tbProfInit logs N alone, plus the constant term.
ProfState prof = {0, 2, 0, {}, {}, {0, 0}};

void printDashes() {
  for (int32_t i = 0; i < 141; i++) putchar('-');
}

// Ranges from 0 to 4, since tbProfInit keeps logLevel within 1 to 5.
int32_t loggedParams() { return prof.logLevel - 1; }

// Prints one wrapped line of the description.
void printDescriptionLine(const char *text, size_t length) {
  // The description is printed in the last column, after the table's blank columns.
  printf("|    |        |         |              |                 |        |                  | %.*s\n",
         static_cast<int>(length), text);
}

void printDescription(const char *description) {
  if (description == nullptr) return;
  const char *p = description;
  // Each pass skips leading blanks and prints at most 60 characters; text left after the third
  // line is dropped.
  for (int32_t line = 0; line < kWrapLines && *p != '\0'; line++) {
    while (*p == ' ') p++;
    const size_t left = strlen(p);
    if (left == 0) break;
    size_t length = left;
    if (left > static_cast<size_t>(kWrapColumns)) {
      // Break at the last blank within the width; a word longer than the width is cut.
      length = kWrapColumns;
      // The search starts at p[60], which exists because more than 60 characters are left. A blank
      // there lets a full 60 characters print. p[0] is never a blank, because leading blanks were
      // skipped.
      for (size_t i = kWrapColumns; i > 0; i--) {
        if (p[i] == ' ') {
          length = i;
          break;
        }
      }
    }
    printDescriptionLine(p, length);
    p += length;
  }
}

// Solves a x = y for n unknowns by Gaussian elimination with partial pivoting; false when singular.
bool solve(double a[kUnknownsMax][kUnknownsMax], double y[kUnknownsMax], int32_t n, double x[kUnknownsMax]) {
  for (int32_t col = 0; col < n; col++) {
    int32_t pivot = col;
    for (int32_t row = col + 1; row < n; row++) {
      if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
    }
    double scale = 0.0;
    for (int32_t j = 0; j < n; j++) scale = std::max(scale, std::fabs(a[pivot][j]));
    // The test is relative to the pivot row's largest entry. With a row maximum of 1e6, a pivot of
    // 1e-7 (at most 1e-6) counts as singular.
    if (scale == 0.0 || std::fabs(a[pivot][col]) <= 1e-12 * scale) return false;
    if (pivot != col) {
      for (int32_t j = 0; j < n; j++) std::swap(a[pivot][j], a[col][j]);
      std::swap(y[pivot], y[col]);
    }
    for (int32_t row = col + 1; row < n; row++) {
      const double f = a[row][col] / a[col][col];
      for (int32_t j = col; j < n; j++) a[row][j] -= f * a[col][j];
      y[row] -= f * y[col];
    }
  }
  // Back substitution runs from the last row, so every x[j] with j > row is already set.
  for (int32_t row = n - 1; row >= 0; row--) {
    double sum = y[row];
    for (int32_t j = row + 1; j < n; j++) sum -= a[row][j] * x[j];
    x[row] = sum / a[row][row];
  }
  return true;
}

// Least squares over the logged runs through the normal equations; false when they have no single solution.
bool fitFormula(double coeffs[kUnknownsMax]) {
  const int32_t n = prof.logLevel;
  const int32_t runs = prof.runIndex;
  // Fewer runs than unknowns cannot determine the fit.
  if (runs < n) return false;
  double ata[kUnknownsMax][kUnknownsMax] = {};
  double aty[kUnknownsMax] = {};
  // Each row of A is a run's logged parameters followed by 1. Example with logLevel 2: runs (N=10,
  // 100 cycles) and (N=20, 180) give ata [[500,30],[30,2]] and aty [4600,280]. Solving gives 8 x N
  // + 20.
  for (int32_t r = 0; r < runs; r++) {
    for (int32_t i = 0; i < n; i++) {
      const double ai = prof.runLogs[r][i];
      aty[i] += ai * static_cast<double>(prof.runCycles[r]);
      for (int32_t j = 0; j < n; j++) ata[i][j] += ai * prof.runLogs[r][j];
    }
  }
  return solve(ata, aty, n, coeffs);
}

// The first term prints with its own sign; later ones print " + " or " - " followed by the
// magnitude.
void printTerm(bool first, double value, const char *name) {
  if (first) {
    printf("%f", value);
  } else if (value < 0.0) {
    printf(" - %f", -value);
  } else {
    printf(" + %f", value);
  }
  if (name != nullptr) printf(" x %s", name);
}

}  // namespace

void tbReportAppletName(const char *name) { printf("\n\nTEST_REPORT_APPLET_NAME : %s Test application\n", name); }

void tbReportStatus(const void *failure) {
  printf(failure != nullptr ? "\nTEST_REPORT_TC_STATUS : FAILED\n" : "\nTEST_REPORT_TC_STATUS : PASSED\n");
}

void tbProfReset(void) { prof.cycles = 0; }

void tbProfHookEnter(void) {}
void tbProfHookExit(void) {}
int32_t tbProfHookStart(void) { return 0; }
int32_t tbProfHookStop(void) { return 0; }

void tbProfInit(int32_t logLevel, const char *kernelName) {
  // A logLevel of 0 becomes 1 (constant term only), and 9 becomes 5.
  prof.logLevel = std::min(std::max(logLevel, 1), kUnknownsMax);
  prof.cycles = 0;
  prof.runIndex = 0;
  memset(prof.runLogs, 0, sizeof(prof.runLogs));
  memset(prof.runCycles, 0, sizeof(prof.runCycles));
  printf("\n");
  printDashes();
  printf("\nTEST_REPORT_KERNEL_NAME : %s\n", kernelName != nullptr ? kernelName : "");
  printDashes();
  printf("\n");
}

void tbProfLogRun(int32_t n, int32_t m, int32_t l, int32_t k, int32_t, const char *description) {
  printDescription(description);
  printf("N: %5d,  ", n);
  if (prof.logLevel > 2) printf("M: %5d,  ", m);
  if (prof.logLevel > 3) printf("L: %5d,  ", l);
  if (prof.logLevel > 4) printf("K: %5d,  ", k);
  printf("CYC: %6lld\n\n", static_cast<long long>(prof.cycles));

  // Past TB_PROF_MAX_RUNS a run is still printed and its counter cleared, but it is not part of
  // the fit or the statistics.
  if (prof.runIndex < TB_PROF_MAX_RUNS) {
    const int32_t params[TB_PROF_MAX_PARAMS] = {n, m, l, k};
    int32_t *log = prof.runLogs[prof.runIndex];
    for (int32_t i = 0; i < loggedParams(); i++) log[i] = params[i];
    // The constant term's column. Columns past it stay zero from tbProfInit's memset.
    log[loggedParams()] = 1;
    prof.runCycles[prof.runIndex] = prof.cycles;
    prof.runIndex++;
  }
  // Clearing here gives the next run's count a fresh start.
  prof.cycles = 0;
}

void tbReportPerfFormula(int32_t mode, const char *prefix) {
  const char *pre = prefix != nullptr ? prefix : "";
  const int32_t runs = prof.runIndex;
  printDashes();
  printf("\n%sTest vectors run: %d\n", pre, runs);
  printf("\nTEST_REPORT_PERF_FORMULA : ");
  // Other modes skip the formula, but the run statistics below print for every mode.
  if (mode == 0 || mode == 2) {
    double coeffs[kUnknownsMax] = {};
    if (fitFormula(coeffs)) {
      printf("%sFormula:\n%s", pre, pre);
      printf("  Cycles:  ");
      for (int32_t i = 0; i < loggedParams(); i++) printTerm(i == 0, coeffs[i], kParamNames[i]);
      // The constant term prints first only when no parameter is logged.
      printTerm(loggedParams() == 0, coeffs[loggedParams()], nullptr);
      printf("\n");
      // The longest list, "N, M, L, K", is 10 characters and fits with its terminator.
      char names[32] = "";
      for (int32_t i = 0; i < loggedParams(); i++) {
        strcat(names, i == 0 ? "" : ", ");
        strcat(names, kParamNames[i]);
      }
      printf("%s  Where:   %s\n", pre, names);
      printf("%sRange:\n", pre);
    } else {
      printf("%s  Equation could not be determined.\n", pre);
    }
  }
  double minC = 0.0, maxC = 0.0, avg = 0.0, med = 0.0;
  // With no logged runs all four values print as 0.
  if (runs > 0) {
    int64_t sorted[TB_PROF_MAX_RUNS];
    std::copy(prof.runCycles, prof.runCycles + runs, sorted);
    std::sort(sorted, sorted + runs);
    double sum = 0.0;
    for (int32_t r = 0; r < runs; r++) sum += static_cast<double>(sorted[r]);
    minC = static_cast<double>(sorted[0]);
    maxC = static_cast<double>(sorted[runs - 1]);
    avg = sum / runs;
    // An even count takes the mean of the two middle counts.
    med = (runs % 2 != 0) ? static_cast<double>(sorted[runs / 2])
                          : (static_cast<double>(sorted[runs / 2 - 1]) + static_cast<double>(sorted[runs / 2])) / 2.0;
  }
  printf("%s  Min: %12.2f cycles            Avg: %12.2f cycles\n", pre, minC, avg);
  printf("%s  Max: %12.2f cycles            Med: %12.2f cycles\n", pre, maxC, med);
}

void tbProfSetSettings(int32_t first, int32_t second) {
  prof.settings[0] = first;
  prof.settings[1] = second;
}

// Any other index reads nothing and gives 0.
int32_t tbProfGetSetting(int32_t index) { return (index == 0 || index == 1) ? prof.settings[index] : 0; }

// A count is written through this pointer before tbProfLogRun, which logs it and then clears it.
int64_t *tbProfCycleCounter(void) { return &prof.cycles; }

void tbProfStore(int64_t *where, int64_t value) {
  if (where != nullptr) *where = value;
}

int64_t tbProfLoad(const int64_t *where) { return where != nullptr ? *where : 0; }

// Ignores its first argument.
int32_t tbProfSecond(int32_t, int32_t second) { return second; }
