// A NUL byte in a line of the configuration list, through both programs: a run line, a line of text or of
// blanks that holds one is not run, is named with its line and the NUL, and makes the exit status 2; a line
// whose first byte is 0 ends the list silently, text after 0 or 2 is ignored, and a line is measured by its
// bytes, NUL bytes among them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

struct NulCase {
  const char *name;
  std::string list;
  std::string printedFirst; // standard output before the good test (all of it when the good test does not run)
  bool goodRuns;            // the good test runs after the lines of the row
  int status;
  std::string err;          // standard error, whole
};

std::ostream &operator<<(std::ostream &os, const NulCase &c) { return os << c.name; }

class E2eListNulByte : public ProgramTest<NulCase> {};

// Two parameter files that would each write an output file of their own, `my` and `other`: a line that names
// either must not run it.
void writeDecoys(const BenchDir &dir) {
  dir.writeFile("my", goodParams("my").text());
  dir.writeFile("other", goodParams("other").text());
}

TEST_P(E2eListNulByte, NamedAndNotRun) {
  const NulCase &c = row();
  const std::string where = this->where();
  BenchDir dir;
  writeGoodTest(dir);
  writeDecoys(dir);
  dir.writeFile("list.txt", c.list);
  const RunResult r = dir.run(path(), {"list.txt"});
  EXPECT_EQ(r.exitCode, c.status) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.err, c.err) << where;
  if (c.goodRuns) {
    EXPECT_EQ(r.out.substr(0, c.printedFirst.size()), c.printedFirst) << where;
    EXPECT_EQ(goodTestStart(r.out), c.printedFirst.size()) << where << "\n" << r.out;
    expectGoodTestRanToEnd(r.out, c.printedFirst.size(), where);
    EXPECT_TRUE(dir.exists("good_out.bin")) << where;
  } else {
    EXPECT_EQ(r.out, c.printedFirst) << where;
  }
  expectNoneFound(r.out, {"Processing config file my", "Processing config file other"}, where);
  for (const char *name : {"my_out.bin", "other_out.bin"}) {
    EXPECT_FALSE(dir.exists(name)) << where << ": " << name << " was written";
  }
}

const std::string kGood = "1 good.txt\n0\n";
const std::string kNames = "Config list list.txt names no test to run\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eListNulByte,
    ::testing::Combine(
        ::testing::Values(
            NulCase{"a NUL byte inside the path", std::string("1 my\0params.txt\n", 16) + kGood,
                    "Config list line    0 holds a NUL byte (1 my\\x00params.txt): skipped.\n", true, kNotRun, ""},
            NulCase{"a NUL byte at the end of the path", std::string("1 my\0\n", 6) + kGood,
                    "Config list line    0 holds a NUL byte (1 my\\x00): skipped.\n", true, kNotRun, ""},
            NulCase{"a NUL byte after the command", std::string("1\0 my\n", 6) + kGood,
                    "Config list line    0 holds a NUL byte (1\\x00 my): skipped.\n", true, kNotRun, ""},
            NulCase{"a NUL byte among the words after the path", std::string("1 my x\0y\r\n", 10) + kGood,
                    "Config list line    0 holds a NUL byte (1 my x\\x00y\\r): skipped.\n", true, kNotRun, ""},
            NulCase{"a NUL byte in a line of text", std::string("run\0 my\n", 8) + kGood,
                    "Config list line    0 holds a NUL byte (run\\x00 my): skipped.\n", true, kNotRun, ""},
            NulCase{"a NUL byte in a line of blanks, counted after the lines before it",
                    std::string("2\n\n \0 \n", 7) + kGood,
                    "Config list line    1 has no command number: skipped.\n"
                    "Config list line    2 holds a NUL byte ( \\x00 ): skipped.\n",
                    true, kNotRun, ""},
            NulCase{"a line of 255 bytes with a NUL byte is measured whole",
                    std::string("1 my\0", 5) + std::string(250, 'x') + "1 other\n" + kGood,
                    "Config list line    0 is longer than 255 bytes: skipped.\n", true, kNotRun, ""},
            NulCase{"a line whose first byte is 0 ends the list", std::string("\0 1 my\n", 7) + kGood, "", false,
                    kNotRun, kNames},
            NulCase{"text after 2 is ignored", std::string("2 my\0x\n", 7) + kGood, "", true, kClean, ""},
            NulCase{"text after 0 is ignored", std::string("0 x\0y\n1 my\n", 11), kEnd, false, kNotRun, kNames}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

} // namespace
