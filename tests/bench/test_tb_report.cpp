// Report module: the exact banner, status and run lines, and the cycle formula fitted to logged runs.
#include <gtest/gtest.h>

#include <string>

#include "zarn_tb_report.h"

namespace {

// Rule of 141 dashes that tbProfInit prints above and below the kernel name and
// tbReportPerfFormula prints before its run count.
const std::string kDashes(141, '-');
// Empty column cells printed before each description line; only the description text after them
// wraps.
const std::string kDescPrefix = "|    |        |         |              |                 |        |                  | ";

// Runs `body` with standard output captured and returns what it printed; a lambda without captures
// converts to the function pointer this takes.
std::string capture(void (*body)()) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// Puts `cycles` in the cycle counter, then logs a run whose line prints the counter's value, so
// each test picks its cycle count without timing anything.
void logRun(int64_t cycles, int32_t n, int32_t m, int32_t l, int32_t k, const char *desc) {
  tbProfStore(tbProfCycleCounter(), cycles);
  tbProfLogRun(n, m, l, k, 0, desc);
}

TEST(Report, AppletNameStatusAndKernelBanner) {
  EXPECT_EQ(capture([] { tbReportAppletName("conv"); }), "\n\nTEST_REPORT_APPLET_NAME : conv Test application\n");
  testing::internal::CaptureStdout();
  // A status pointing at a nonzero value reports FAILED; a null status reports PASSED.
  int failure = 1;
  tbReportStatus(&failure);
  tbReportStatus(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nTEST_REPORT_TC_STATUS : FAILED\n\nTEST_REPORT_TC_STATUS : PASSED\n");
  // At log level 2, tbProfInit prints the kernel name between two rules of dashes.
  EXPECT_EQ(capture([] { tbProfInit(2, "zema_pool_max_u8"); }),
            "\n" + kDashes + "\nTEST_REPORT_KERNEL_NAME : zema_pool_max_u8\n" + kDashes + "\n");
}

struct RunLineCase {
  const char *name;
  int32_t logLevel;
  const char *expected;
};

class RunLine : public ::testing::TestWithParam<RunLineCase> {};

// The parameters printed follow the log level; the counter is printed and then cleared.
TEST_P(RunLine, PrintsTheLoggedParameters) {
  const RunLineCase &c = GetParam();
  capture([] {});
  // tbProfInit's banner is captured and dropped so that only the run line is compared.
  testing::internal::CaptureStdout();
  tbProfInit(c.logLevel, "k");
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  logRun(1234, 1, 2, 3, 4, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.name;
  // Logging a run clears the counter, so the next run starts from 0.
  EXPECT_EQ(tbProfLoad(tbProfCycleCounter()), 0) << c.name;
}

// Levels 1 and 2 print only N; each level above adds the next of M, L and K. Every line ends with
// CYC and is followed by a blank line.
const RunLineCase kRunLines[] = {
    {"level 1", 1, "N:     1,  CYC:   1234\n\n"},
    {"level 2", 2, "N:     1,  CYC:   1234\n\n"},
    {"level 3", 3, "N:     1,  M:     2,  CYC:   1234\n\n"},
    {"level 4", 4, "N:     1,  M:     2,  L:     3,  CYC:   1234\n\n"},
    {"level 5", 5, "N:     1,  M:     2,  L:     3,  K:     4,  CYC:   1234\n\n"},
};

INSTANTIATE_TEST_SUITE_P(Levels, RunLine, ::testing::ValuesIn(kRunLines));

TEST(Report, DescriptionWrapsAtBlanksToThreeLines) {
  testing::internal::CaptureStdout();
  tbProfInit(2, "k");
  testing::internal::GetCapturedStdout();
  // 59 characters, then a word that does not fit, then more than two further lines of text.
  const std::string first = std::string(28, 'a') + " " + std::string(30, 'b');
  // The second line is 40 + 1 + 19 = 60 characters and the third 60, and both print whole, so a
  // line holds at least 60; the word "dropped" would start a fourth line and is not printed.
  const std::string second = std::string(40, 'c') + " " + std::string(19, 'd');
  const std::string third = std::string(60, 'e');
  const std::string desc = first + " " + second + " " + third + " dropped";
  testing::internal::CaptureStdout();
  // No cycles are stored before this run, so CYC prints 0; the description lines come before the
  // run line.
  tbProfLogRun(7, 0, 0, 0, 0, desc.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kDescPrefix + first + "\n" + kDescPrefix + second + "\n" +
                                                        kDescPrefix + third + "\n" + "N:     7,  CYC:      0\n\n");
}

// Cycles = 40 N + 7 M + 100, logged exactly: the fit recovers the formula.
TEST(Report, FitRecoversALinearFormula) {
  testing::internal::CaptureStdout();
  tbProfInit(3, "k");
  // Cycles per run: (1,1) 147, (2,5) 215, (8,3) 441, (16,9) 803, (3,3) 241. Their sum, 1847, over
  // 5 gives the mean 369.40; sorted, the middle value is 241.
  const int32_t runs[][2] = {{1, 1}, {2, 5}, {8, 3}, {16, 9}, {3, 3}};
  for (const auto &r : runs) logRun(40 * r[0] + 7 * r[1] + 100, r[0], r[1], 0, 0, nullptr);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  // The prefix "# " begins each report line after the dashes, and also comes right after the
  // TEST_REPORT_PERF_FORMULA tag.
  tbReportPerfFormula(0, "# ");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string want = kDashes + "\n# Test vectors run: 5\n" + "\nTEST_REPORT_PERF_FORMULA : # Formula:\n# " +
                           "  Cycles:  40.000000 x N + 7.000000 x M + 100.000000\n" + "#   Where:   N, M\n" +
                           "# Range:\n" + "#   Min:       147.00 cycles            Avg:       369.40 cycles\n" +
                           "#   Max:       803.00 cycles            Med:       241.00 cycles\n";
  EXPECT_EQ(out, want);
}

struct UndeterminedCase {
  const char *name;
  int32_t runs;
  bool sameParams;
};

class Undetermined : public ::testing::TestWithParam<UndeterminedCase> {};

// Fewer runs than unknowns, or runs that all log the same parameters (singular normal equations).
TEST_P(Undetermined, SaysSoAndStillGivesTheRange) {
  const UndeterminedCase &c = GetParam();
  testing::internal::CaptureStdout();
  tbProfInit(3, "k");
  // With sameParams every run logs N 4 and M 2; otherwise run i logs N i and M 2i. Cycles rise by
  // 10 per run from 100.
  for (int32_t i = 0; i < c.runs; i++) logRun(100 + 10 * i, c.sameParams ? 4 : i, c.sameParams ? 2 : 2 * i, 0, 0, nullptr);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  tbReportPerfFormula(2, "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("TEST_REPORT_PERF_FORMULA :   Equation could not be determined.\n"), std::string::npos)
      << c.name << "\n" << out;
  // Even without a formula, the report still prints the cycle range.
  EXPECT_NE(out.find("  Min: "), std::string::npos) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, Undetermined,
                         ::testing::Values(UndeterminedCase{"no runs", 0, false}, UndeterminedCase{"two runs", 2, false},
                                           UndeterminedCase{"same parameters", 6, true}));

// Even counts take the mean of the two middle counts; runs past the log are printed but not kept.
TEST(Report, MedianOfAnEvenCountAndRunsPastTheLog) {
  testing::internal::CaptureStdout();
  tbProfInit(2, "k");
  // Min 10, max 40, mean 100 / 4 = 25; sorted as 10, 20, 30, 40, the median is (20 + 30) / 2 = 25.
  const int64_t cycles[] = {10, 40, 20, 30};
  for (int64_t c : cycles) logRun(c, 1, 0, 0, 0, nullptr);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  tbReportPerfFormula(1, "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            kDashes + "\nTest vectors run: 4\n\nTEST_REPORT_PERF_FORMULA : " +
                "  Min:        10.00 cycles            Avg:        25.00 cycles\n" +
                "  Max:        40.00 cycles            Med:        25.00 cycles\n");

  testing::internal::CaptureStdout();
  tbProfInit(2, "k");
  // This capture holds the init banner, every run line and the report together; only the count
  // line is checked.
  for (int32_t i = 0; i < TB_PROF_MAX_RUNS + 5; i++) logRun(5, i, 0, 0, 0, nullptr);
  tbReportPerfFormula(1, "");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Test vectors run: 32\n"), std::string::npos);
}

TEST(Report, AccessorsAndHooks) {
  // Two settings are kept, at indexes 0 and 1; index 2 reads back as 0.
  tbProfSetSettings(3, 9);
  EXPECT_EQ(tbProfGetSetting(0), 3);
  EXPECT_EQ(tbProfGetSetting(1), 9);
  EXPECT_EQ(tbProfGetSetting(2), 0);
  // tbProfSecond returns its second argument.
  EXPECT_EQ(tbProfSecond(1, 2), 2);
  int64_t slot = 0;
  tbProfStore(&slot, 77);
  EXPECT_EQ(tbProfLoad(&slot), 77);
  tbProfStore(tbProfCycleCounter(), 5);
  // tbProfReset clears the cycle counter stored just before.
  tbProfReset();
  EXPECT_EQ(tbProfLoad(tbProfCycleCounter()), 0);
  // The start and stop hooks return 0; the enter and exit hooks are only called, with no result to
  // check.
  EXPECT_EQ(tbProfHookStart(), 0);
  EXPECT_EQ(tbProfHookStop(), 0);
  tbProfHookEnter();
  tbProfHookExit();
}

}  // namespace
