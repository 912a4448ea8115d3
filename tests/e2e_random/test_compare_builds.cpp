// scripts/compare-builds.sh --random run for real on single seeded networks: this build against itself ends 0,
// with what is expected by design listed apart (a probe that prints FAILED in both builds; a network whose
// calibration is refused for reads past a smaller window while its hand-out variant, reading the caller's copy,
// runs), and against another build whose programs print one line otherwise or write one output byte otherwise it
// ends 1, naming the category (even on a network that is also listed by design). The other build is this one's
// two programs behind a wrapper that changes what they print or write, so no second build is needed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "zarn_testsupport.h"

using namespace zarn_ts;

namespace {

enum class Other {
  kThisBuild,     // the same programs
  kPrintedLine,   // standard output's last line gets " (another build)"
  kOutputByte,    // the last byte of every *_out.bin written goes up by one (mod 256)
};

struct ScriptRow {
  const char *name;
  uint32_t seed;          // network 0 of the seed (with this build's generator)
  Other other;
  int status;
  std::vector<std::string> printed;  // lines (or their ends) the script prints, in this order
};

const std::vector<ScriptRow> kScriptRows = {
    {"this build, a probe that fails in both builds", 106, Other::kThisBuild, 0,
     {"expected by design (no fault):", "[probe: windowed pooling after a flatten] | by design: FAILED-this FAILED-other",
      "summary: 1 networks, 1 listed (0 that point at a fault, 1 expected by design), 0 alike",
      "  FAILED-this: 1 by design", "  FAILED-other: 1 by design"}},
    {"this build, a calibration refused for a window whose hand-out variant runs", 214, Other::kThisBuild, 0,
     {"expected by design (no fault):", "conv(3x3 s1 p1 c4) > ", " | by design: hand-out-refusal",
      "summary: 1 networks, 1 listed (0 that point at a fault, 1 expected by design), 0 alike",
      "  hand-out-refusal: 1 by design"}},
    {"another build printing one line otherwise, on a probe that fails in both", 106, Other::kPrintedLine, 1,
     {"[probe: windowed pooling after a flatten] | text | by design: FAILED-this FAILED-other",
      "summary: 1 networks, 1 listed (1 that point at a fault, 0 expected by design), 0 alike", "  text: 1",
      "  FAILED-this: 1 by design", "  FAILED-other: 1 by design"}},
    {"another build writing one output byte otherwise", 3, Other::kOutputByte, 1,
     {"seed 3 index 0: style 0, N 1, frames 2, in 4x14x9 u8: ", " | output\n",
      "summary: 1 networks, 1 listed (1 that point at a fault, 0 expected by design), 0 alike", "  output: 1\n"}},
};

// A wrapper for `program` that passes its status on and changes what it prints or writes as `other` says.
std::string wrapper(const std::string &program, Other other) {
  std::string s = "#!/bin/sh\n";
  if (other == Other::kPrintedLine) {
    return s + "t=$(mktemp) || exit 70\n\"" + program + "\" \"$@\" > \"$t\"\ns=$?\n" +
           "sed '$s/$/ (another build)/' \"$t\"\nrm -f \"$t\"\nexit $s\n";
  }
  s += "\"" + program + "\" \"$@\"\ns=$?\n";
  if (other == Other::kOutputByte) {
    s += "for f in *_out.bin; do\n"
         "  [ -s \"$f\" ] || continue\n"
         "  n=$(wc -c < \"$f\")\n"
         "  v=$(tail -c 1 \"$f\" | od -An -tu1 | tr -d ' ')\n"
         "  printf \"\\\\$(printf %03o $(( (v + 1) % 256 )))\" | dd of=\"$f\" bs=1 seek=$((n - 1)) conv=notrunc "
         "2>/dev/null\n"
         "done\n";
  }
  return s + "exit $s\n";
}

std::string folderOf(const std::string &path) { return path.substr(0, path.rfind('/')); }

class CompareBuildsScript : public ::testing::TestWithParam<ScriptRow> {};

TEST_P(CompareBuildsScript, EndsOneOnlyForWhatPointsAtAFault) {
  const ScriptRow &row = GetParam();
  const std::string self = folderOf(orvelBenchPath());
  ASSERT_EQ(folderOf(orvelBenchRefPath()), self);
  BenchDir dir;
  std::string other = self;
  if (row.other != Other::kThisBuild) {
    other = dir.path("other");
    ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
    for (const char *name : {"orvel_bench", "orvel_bench_ref"}) {
      const std::string path = other + "/" + name;
      dir.writeFile(std::string("other/") + name, wrapper(self + "/" + name, row.other));
      ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;
    }
  }
  const std::string script = std::string(sourceRootPath()) + "/scripts/compare-builds.sh";
  const RunResult r = dir.run("/bin/sh", {script, "--random", "1", "--seed", std::to_string(row.seed), "--jobs", "1",
                                          "--generator", ZARN_RANDOM_NETWORKS, other, self});
  const std::string shown = r.out + r.err;
  EXPECT_EQ(r.signal, 0) << row.name << "\n" << shown;
  EXPECT_EQ(r.exitCode, row.status) << row.name << "\n" << shown;
  size_t at = 0;
  for (const std::string &part : row.printed) {
    const size_t found = shown.find(part, at);
    EXPECT_NE(found, std::string::npos) << row.name << ": \"" << part << "\" (in this order)\n" << shown;
    if (found != std::string::npos) at = found + part.size();
  }
  // No check of this build finds anything, and nothing crashes.
  for (const char *count : {"  image-n: ", "  slice-planes: ", "  hand-out: ", "  hand-out-status: ", "  sanitizer: ",
                            "  crash-this: ", "  crash-other: "}) {
    EXPECT_EQ(shown.find(count), std::string::npos) << row.name << ": " << count << "\n" << shown;
  }
  EXPECT_NE(shown.find("files of the listed networks: " + dir.path() + "/compare-random-seed"), std::string::npos)
      << row.name << "\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(Rows, CompareBuildsScript, ::testing::ValuesIn(kScriptRows),
                         [](const ::testing::TestParamInfo<ScriptRow> &info) {
                           std::string s;
                           for (const char *p = info.param.name; *p != '\0'; p++) s += isalnum(*p) ? *p : '_';
                           return s;
                         });

} // namespace
