// Names of files a test writes that do not exist yet, compared by the folder they lead to and their last part,
// however the folder is reached: a bind mount of it, a symbolic link to it, `..` after a link, and, for an
// ordinary user, a folder whose full path it may not resolve (one of its parents closed to it). A folder that
// does not exist is compared by the text of the name. A clash is refused before the test writes anything, in
// both programs: exit status 2, a line naming both files, and every file kept; names that differ run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

// ---- The network: the 1 x 1 convolution of group 1 whose output a slice of group 2 reads. A frame traces the
// group input (<prefix>0_5x3.y) and the convolution's output (<prefix>1_5x3.y) and writes the statistics file
// <prefix>LayersMinMax.bin: one minimum and maximum, 8 bytes ----

constexpr int32_t kFrames = 2;

std::vector<uint8_t> frames() { return patternU8(kFrames * kConvInBytes, 101); }
std::vector<int8_t> weights() { return patternS8(static_cast<size_t>(kConvOutC) * kConvInC, 102, -4, 4); }
std::vector<uint8_t> weightsFile() { return ByteWriter().s8(weights()).bytes(); }

// The test runs in work/ of the test folder, which stays closed to other users (mode 0700): an ordinary user
// running there reaches its files by names relative to work/, but may not resolve work/'s full path.
constexpr const char *kWork = "work";

std::string at(const std::string &name) { return std::string(kWork) + "/" + name; }

// net.bin, w.bin and in.bin, which anyone may read, and the folders A/ and out/, which anyone may write.
void writeInputs(const BenchDir &dir) {
  dir.makeDir(kWork);
  chmod(dir.path(kWork).c_str(), 0777);
  dir.writeFile(at("net.bin"), reluConvNetwork(1));
  dir.writeFile(at("w.bin"), weightsFile());
  dir.writeFile(at("in.bin"), frames());
  for (const char *folder : {"A", "out"}) {
    dir.makeDir(at(folder));
    chmod(dir.path(at(folder)).c_str(), 0777);
  }
}

ParamFile params(const std::string &outData, const std::string &traces) {
  return convParams(outData, traces, kFrames);
}

ParamFile calibrating(const std::string &outData, const std::string &traces) {
  return params(outData, traces).set("updateNetWithStats", 1).set("outputNetBinFile", "out/cal.bin");
}

void writeList(const BenchDir &dir, const ParamFile &p) {
  dir.writeFile(at("p1.txt"), p.text());
  dir.writeFile(at("list.txt"), configList({"p1.txt"}));
}

// ---- The rows' set-ups: B/ is made for a bind mount of A/ (mounted for the run only) ----

void bindMounted(const BenchDir &dir, const ParamFile &p) {
  writeInputs(dir);
  dir.makeDir(at("B"));
  writeList(dir, p);
}

void bindMountStatistics(const BenchDir &dir) { bindMounted(dir, calibrating("A/LayersMinMax.bin", "B/")); }

void bindMountTrace(const BenchDir &dir) { bindMounted(dir, params("A/0_5x3.y", "B/")); }

void bindMountOtherNames(const BenchDir &dir) { bindMounted(dir, params("A/o.bin", "B/")); }

// lnk -> A.
void linkedFolder(const BenchDir &dir, const ParamFile &p) {
  writeInputs(dir);
  ASSERT_EQ(symlink("A", dir.path(at("lnk")).c_str()), 0);
  writeList(dir, p);
}

void linkStatistics(const BenchDir &dir) { linkedFolder(dir, calibrating("lnk/LayersMinMax.bin", "A/")); }

void linkTrace(const BenchDir &dir) { linkedFolder(dir, params("lnk/0_5x3.y", "A/")); }

// lnk -> deep/sub, so that lnk/../A is deep/A, not A.
void linkIntoDeep(const BenchDir &dir, const ParamFile &p) {
  writeInputs(dir);
  dir.makeDir(at("deep"));
  dir.makeDir(at("deep/sub"));
  dir.makeDir(at("deep/A"));
  chmod(dir.path(at("deep/A")).c_str(), 0777);
  ASSERT_EQ(symlink("deep/sub", dir.path(at("lnk")).c_str()), 0);
  writeList(dir, p);
}

void dotDotAfterLink(const BenchDir &dir) { linkIntoDeep(dir, calibrating("lnk/../A/LayersMinMax.bin", "deep/A/")); }

// The same last part after `..` through the link: lnk/../A is deep/A, a folder other than A.
void dotDotOtherFolder(const BenchDir &dir) { linkIntoDeep(dir, params("lnk/../A/0_5x3.y", "A/")); }

void missingFolder(const BenchDir &dir) {
  writeInputs(dir);
  writeList(dir, params("none/./0_5x3.y", "none/"));
}

// ---- Running: as root, in a private mount namespace for the bind mount; or as nobody ----

enum Runner { kPlain, kMounted, kNobody };

// The command that runs `program` on list.txt in work/, or "" in *why when it cannot be run so.
std::vector<std::string> commandFor(Runner runner, const char *program, const BenchDir &dir, std::string *why) {
  if (runner == kMounted) {
    const std::vector<std::string> prefix = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                             "mount --bind A B && exec \"$0\" list.txt"};
    // A probe in a scratch folder: mounting needs root and the right to make a mount namespace.
    BenchDir probe;
    probe.makeDir("A");
    probe.makeDir("B");
    const RunResult r = runProgram(prefix[0], {"-m", "--propagation", "private", "/bin/sh", "-c",
                                               "mount --bind A B"}, probe.path());
    if (access(prefix[0].c_str(), X_OK) != 0 || r.exitCode != 0) {
      *why = "needs the right to mount (unshare -m and mount --bind, as root): " + r.err;
      return {};
    }
    std::vector<std::string> command = prefix;
    command.push_back(program);
    return command;
  }
  if (runner == kNobody) {
    if (geteuid() != 0) {
      *why = "needs root, to close the test folder to the user nobody that runs the program";
      return {};
    }
    std::vector<std::string> command;
    if (!nobodyPrefix(&command, why)) {
      return {};
    }
    command.push_back(program);
    if (!startsThrough(dir.path(kWork), command, why)) {
      return {};
    }
    command.push_back("list.txt");
    return command;
  }
  return {program, "list.txt"};
}

// ---- What the folder holds afterwards ----

// Every name under work/ (folders followed, links not), with a file's bytes.
void collect(const std::string &root, const std::string &sub, Folder *all) {
  for (const auto &entry : folderContents(sub.empty() ? root : root + "/" + sub)) {
    const std::string name = sub.empty() ? entry.first : sub + "/" + entry.first;
    (*all)[name] = entry.second;
    if (entry.second == "<folder>") {
      collect(root, name, all);
    }
  }
}

// `after` holds exactly `before` and `made`: the names, then each file's bytes ("*" in `made`: any bytes of
// that size, given as the length of the text after the star).
void expectHolds(const Folder &before, const Folder &after, const Folder &made, const std::string &where) {
  Folder expected = before;
  for (const auto &entry : made) expected[entry.first] = entry.second;
  std::set<std::string> names, expectedNames;
  for (const auto &entry : after) names.insert(entry.first);
  for (const auto &entry : expected) expectedNames.insert(entry.first);
  EXPECT_EQ(names, expectedNames) << where << ": the names under work/";
  for (const auto &entry : expected) {
    const auto got = after.find(entry.first);
    if (got == after.end()) continue;
    if (!entry.second.empty() && entry.second[0] == '*') {
      EXPECT_EQ(got->second.size(), entry.second.size() - 1) << where << ": " << entry.first;
    } else {
      EXPECT_TRUE(got->second == entry.second) << where << ": " << entry.first << " holds " << got->second.size()
                                               << " bytes, expected " << entry.second.size();
    }
  }
}

// ---- The table ----

struct NameCase {
  const char *name;
  void (*setup)(const BenchDir &dir);
  Runner runner;
  std::string line;  // the refusal standard output holds; "" for a test that runs
  Folder made;       // the files a test that runs makes under work/
};

std::ostream &operator<<(std::ostream &os, const NameCase &c) { return os << c.name; }

class E2eNewNames : public ProgramTest<NameCase> {};

TEST_P(E2eNewNames, ComparedByFolderAndName) {
  const NameCase &c = row();
  const std::string where = this->where();
  BenchDir dir;
  c.setup(dir);
  std::string why;
  const std::vector<std::string> command = commandFor(c.runner, path(), dir, &why);
  if (command.empty()) {
    GTEST_SKIP() << where << ": " << why;
  }
  Folder before;
  collect(dir.path(kWork), "", &before);
  const RunResult r =
      runProgram(command[0], std::vector<std::string>(command.begin() + 1, command.end()), dir.path(kWork));

  EXPECT_EQ(r.signal, 0) << where;
  EXPECT_EQ(r.err, "") << where;
  EXPECT_EQ(tailOf(r.out, kEnd.size()), kEnd) << where << "\n" << r.out;
  if (c.line.empty()) {
    EXPECT_EQ(r.exitCode, kClean) << where << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.find("the test is not run"), std::string::npos) << where << "\n" << r.out;
  } else {
    EXPECT_EQ(r.exitCode, kNotRun) << where << "\n" << r.out << r.err;
    EXPECT_TRUE(foundInOrder(r.out, {"\nProcessing config file p1.txt !\n", c.line + "\n" + kUndefined})) << where;
    expectNoneFound(r.out, {"Processing Frame Number"}, where);
  }
  Folder after;
  collect(dir.path(kWork), "", &after);
  expectHolds(before, after, c.made, where);
}

const std::string kNotRunEnd = ": the output would be written over it; the test is not run.";

// What a test writing outData = A/o.bin and traces A/ (or B/, A/'s bind mount) leaves in A/: the output of both
// frames, the last frame's traces and the statistics.
Folder ranInA() {
  const std::vector<uint8_t> all = frames();
  const std::vector<uint8_t> output = reluConvOutput(all, weights());
  const size_t outBytes = static_cast<size_t>(kConvOutC) * kConvH * kConvW;
  return {{"A/o.bin", asText(output)},
          {"A/0_5x3.y", asText(std::vector<uint8_t>(all.end() - kConvInBytes, all.end()))},
          {"A/1_5x3.y", asText(std::vector<uint8_t>(output.end() - outBytes, output.end()))},
          {"A/LayersMinMax.bin", "*12345678"}};
}

// outData = lnk/../A/0_5x3.y is deep/A/0_5x3.y; the traces go to A/.
Folder ranInTwoFolders() {
  Folder made = ranInA();
  const std::vector<uint8_t> output = reluConvOutput(frames(), weights());
  made.erase("A/o.bin");
  made["deep/A/0_5x3.y"] = asText(output);
  return made;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eNewNames,
    ::testing::Combine(
        ::testing::Values(
            NameCase{"a bind mount: outData over the statistics file the calibration reads", bindMountStatistics,
                     kMounted,
                     "outData = A/LayersMinMax.bin names the same file as the statistics file B/LayersMinMax.bin of "
                     "traceDumpBaseName = B/" + kNotRunEnd,
                     {}},
            NameCase{"a bind mount: outData over a trace", bindMountTrace, kMounted,
                     "outData = A/0_5x3.y names the same file as the trace file B/0_5x3.y of traceDumpBaseName = B/" +
                         kNotRunEnd,
                     {}},
            NameCase{"a bind mount: other names in the one folder run", bindMountOtherNames, kMounted, "", ranInA()},
            NameCase{"a link to the folder, its path closed to the user: the statistics file", linkStatistics, kNobody,
                     "outData = lnk/LayersMinMax.bin names the same file as the statistics file A/LayersMinMax.bin of "
                     "traceDumpBaseName = A/" + kNotRunEnd,
                     {}},
            NameCase{"`..` after a link, its path closed to the user: the statistics file", dotDotAfterLink, kNobody,
                     "outData = lnk/../A/LayersMinMax.bin names the same file as the statistics file "
                     "deep/A/LayersMinMax.bin of traceDumpBaseName = deep/A/" + kNotRunEnd,
                     {}},
            NameCase{"`..` after a link leads to another folder: it runs", dotDotOtherFolder, kNobody, "",
                     ranInTwoFolders()},
            NameCase{"a link to the folder: a trace", linkTrace, kPlain,
                     "outData = lnk/0_5x3.y names the same file as the trace file A/0_5x3.y of traceDumpBaseName = A/" +
                         kNotRunEnd,
                     {}},
            NameCase{"a folder that does not exist: compared by the text", missingFolder, kPlain,
                     "outData = none/./0_5x3.y names the same file as the trace file none/0_5x3.y of "
                     "traceDumpBaseName = none/" + kNotRunEnd,
                     {}}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

} // namespace
