// The configuration list and the parameter files, through the real programs.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

// Skips the calling test when the program's path is empty, which is how an unbuilt program is
// reported; GTEST_SKIP returns from the test body, and the do-while(0) keeps the macro one
// statement, even after an unbraced if.
#define REQUIRE_PROGRAM(path)                                                                                  \
  do {                                                                                                         \
    if ((path)[0] == '\0') {                                                                                   \
      GTEST_SKIP() << "program not built";                                                                     \
    }                                                                                                          \
  } while (0)

// One run of orvel_bench on a list file, judged by its exact standard output and its exit status.
struct ListCase {
  const char *name;
  std::string list;
  // Extra files, by name and contents, written next to the list before the run, such as the
  // parameter files the list names.
  std::map<std::string, std::string> files;
  std::string expected; // the whole standard output
  // Expected exit status: kNotRun, or 255 when a parameter file stops the run.
  int exitCode;
};

// Lets failure messages, and the printing of parameters, show a case by its name alone.
std::ostream &operator<<(std::ostream &os, const ListCase &c) { return os << c.name; }

class ConfigList : public ::testing::TestWithParam<ListCase> {};

TEST_P(ConfigList, PrintsAndEndsAsExpected) {
  const ListCase &c = GetParam();
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  dir.writeFile("list.txt", c.list);
  // The list is written before these files, so a case can rely on list.txt being present even when
  // a file name is empty.
  for (const auto &f : c.files) {
    dir.writeFile(f.first, f.second);
  }
  RunResult r = dir.run(orvelBenchPath(), {"list.txt"});
  // A whole-string comparison, so any extra, missing or reordered line, or missing final newline,
  // fails the case.
  EXPECT_EQ(r.out, c.expected) << c;
  // Standard error is shown only here, to explain an unexpected status.
  EXPECT_EQ(r.exitCode, c.exitCode) << c << "\n" << r.err;
}

// Printed when command 0 is read; cases that reach it end their expected output with it.
const std::string kEnd = "End of config list found !\n";

// Exit status of a list that runs no test, or holds a line that is no command, after the whole list; 255 when
// a parameter file ends the list at once.
constexpr int kNotRun = 2;

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigList,
    ::testing::Values(
        ListCase{"empty list", "", {}, "", kNotRun},
        ListCase{"end command", "0\n1 p.txt\n", {}, kEnd, kNotRun},
        ListCase{"end command with text", "0 anything here\n", {}, kEnd, kNotRun},
        ListCase{"unsupported command on the first line", "7 x\n0\n", {},
                 "Unsupported config list command parameter at line num :    0 !\n" + kEnd, kNotRun},
        ListCase{"skip lines", "2 p.txt\n2\n0\n", {}, kEnd, kNotRun},
        ListCase{"every line counts", "2\n2\n9\n", {},
                 "Unsupported config list command parameter at line num :    2 !\n", kNotRun},
        ListCase{"command beyond the int range", "99999999999999999999 x\n0\n", {},
                 "Unsupported config list command parameter at line num :    0 !\n" + kEnd, kNotRun},
        ListCase{"negative command", "-1 x\n0\n", {},
                 "Unsupported config list command parameter at line num :    0 !\n" + kEnd, kNotRun},
        ListCase{"empty line is skipped", "\n0\n", {},
                 "Config list line    0 has no command number: skipped.\n" + kEnd, kNotRun},
        ListCase{"word without a number is skipped", "2\nrun p.txt\n0\n", {},
                 "Config list line    1 holds text but no command number: skipped (2 at the start of a line skips "
                 "it).\n" + kEnd,
                 kNotRun},
        ListCase{"line without a number does not repeat the previous run", "1 missing.txt\n\n", {},
                 "\nProcessing config file missing.txt !\nCouldn't open Parameter Config file missing.txt.\n"
                 "Parser Failed",
                 255},
        ListCase{"leading blanks make the number the path", "  1 p.txt\n0\n", {{"p.txt", "numFrames = 0\n"}},
                 "\nProcessing config file 1 !\nCouldn't open Parameter Config file 1.\nParser Failed", 255},
        ListCase{"parameter file that does not parse ends the list", "1 bad.txt\n0\n",
                 {{"bad.txt", "numFrames 3\n"}},
                 "\nProcessing config file bad.txt !\n\nfile: '=' expected as the second token in each line."
                 "Parser Failed",
                 255},
        ListCase{"first byte 0xFF ends the list", "\xff\n7\n", {}, "", kNotRun},
        ListCase{"line of 256 bytes is skipped", "2 " + std::string(253, 'x') + "\n7\n", {},
                 "Config list line    0 is longer than 255 bytes: skipped.\n"
                 "Unsupported config list command parameter at line num :    1 !\n",
                 kNotRun},
        ListCase{"line of 255 bytes is read", "7 " + std::string(252, 'x') + "\n0\n", {},
                 "Unsupported config list command parameter at line num :    0 !\n" + kEnd, kNotRun},
        ListCase{"very long line is skipped whole", "7" + std::string(1000, ' ') + "\n0\n", {},
                 "Config list line    0 is longer than 255 bytes: skipped.\n" + kEnd, kNotRun},
        ListCase{"path of 200 characters is refused", "1 " + std::string(200, 'a') + "\n0\n", {},
                 "Config list line    0: parameter file path longer than 199 characters: skipped.\n" + kEnd, kNotRun},
        ListCase{"path of 199 characters is tried", "1 " + std::string(199, 'a') + "\n0\n", {},
                 "\nProcessing config file " + std::string(199, 'a') + " !\nCouldn't open Parameter Config file " +
                     std::string(199, 'a') + ".\nParser Failed",
                 255}));

// With no argument the program opens ../testvecs/config/config_list.txt relative to where it
// starts. It is started inside build, first before that file exists and then after it does.
TEST(ConfigListEntry, DefaultListIsFoundFromTheBuildFolder) {
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  dir.makeDir("build");
  RunResult r = runProgram(orvelBenchPath(), {}, dir.path("build"));
  EXPECT_EQ(r.out, "Could not open config list file : ../testvecs/config/config_list.txt  \n");
  EXPECT_EQ(r.exitCode, kNotRun);
  dir.makeDir("testvecs");
  dir.makeDir("testvecs/config");
  // A list made only of the end command: the run prints kEnd and still exits with kNotRun, since
  // no test ran.
  dir.writeFile("testvecs/config/config_list.txt", "0\n");
  r = runProgram(orvelBenchPath(), {}, dir.path("build"));
  EXPECT_EQ(r.out, "End of config list found !\n");
  EXPECT_EQ(r.exitCode, kNotRun);
}

TEST(ConfigListEntry, MissingListNamedOnTheCommandLine) {
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  // A list named on the command line that cannot be opened is reported by that name, with the same
  // status as a missing default list.
  RunResult r = dir.run(orvelBenchPath(), {"nolist.txt"});
  EXPECT_EQ(r.out, "Could not open config list file : nolist.txt  \n");
  EXPECT_EQ(r.exitCode, kNotRun);
}

TEST(ConfigListEntry, TwoArgumentsAreRefused) {
  REQUIRE_PROGRAM(orvelBenchPath());
  BenchDir dir;
  dir.writeFile("list.txt", "0\n");
  // The list exists and would end at once, so the checks below show that a second argument stops
  // the program before the list is read.
  RunResult r = dir.run(orvelBenchPath(), {"list.txt", "more"});
  EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("End of config list"), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, 255);
}

} // namespace
