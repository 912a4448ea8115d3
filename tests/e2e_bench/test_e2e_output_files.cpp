// How both programs write the output file, the statistics file and the calibrated network: a regular file is
// replaced through a temporary file of its own, a device, a pipe or a linked file is written in place, a
// symbolic link (or a chain of them, or a link to the folder) keeps pointing at the file that gets the
// contents, a file the user may not write is refused and kept, later tests of a run append to the file however
// it is spelt and a failing one cuts it back, a test whose write failed keeps the earlier output, statistics
// and calibrated network, an output naming the test's own input is refused, a replaced file keeps its owner,
// group and mode (or is written in place), a write past a file-size limit is undone and the list goes on, a run
// stopped by a signal (or by the reader of its standard output leaving) leaves no temporary file, the
// descriptors the program holds are written where they stand among the printed text, and a named pipe with no
// reader is said before it is waited on. Every row checks the exit status, what is printed,
// and the folders' contents byte for byte afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

// ---- The network: the 1 x 1 convolution of group 1 whose output a slice of group 2 reads, one image a frame,
// so that each frame writes C x H x W output bytes ----

constexpr int32_t kFrames = 2;

std::vector<uint8_t> frames() { return patternU8(kFrames * kConvInBytes, 71); }
std::vector<int8_t> weights() { return patternS8(static_cast<size_t>(kConvOutC) * kConvInC, 72, -4, 4); }

// What `tests` complete tests of the frames file leave in one output file.
std::string outputOf(int tests) {
  const std::string oneTest = asText(reluConvOutput(frames(), weights()));
  std::string bytes;
  for (int t = 0; t < tests; t++) {
    bytes += oneTest;
  }
  return bytes;
}

// Bytes of an earlier output file that is replaced or must stay.
std::string earlierOutput() { return asText(patternU8(100, 73)); }

std::vector<uint8_t> networkImage() { return reluConvNetwork(1); }

// net.bin, w.bin, in.bin, an empty out/ and the trace folder tr/, all of which an ordinary user may read; tr/
// may be written by anyone.
void writeInputs(const BenchDir &dir) {
  writeConvInputs(dir, frames(), weights());
  chmod(dir.path().c_str(), 0755);
  chmod(dir.path("tr").c_str(), 0777);
}

ParamFile params(const std::string &outData) { return convParams(outData, "tr/t_", kFrames); }

// One parameter file per output name, p1.txt, p2.txt, ..., run in order.
void writeTests(const BenchDir &dir, const std::vector<std::string> &outputs) {
  std::vector<std::string> names;
  for (size_t i = 0; i < outputs.size(); i++) {
    names.push_back("p" + std::to_string(i + 1) + ".txt");
    dir.writeFile(names.back(), params(outputs[i]).text());
  }
  dir.writeFile("list.txt", configList(names));
}

// ---- What a folder holds ----

// The folder holds exactly `expected`: the names, then each file's bytes (the first byte that differs named).
void expectFolder(const BenchDir &dir, const std::string &sub, const Folder &expected, const std::string &where) {
  const Folder got = folderContents(sub.empty() ? dir.path() : dir.path(sub));
  std::vector<std::string> gotNames, expectedNames;
  for (const auto &entry : got) gotNames.push_back(entry.first);
  for (const auto &entry : expected) expectedNames.push_back(entry.first);
  ASSERT_EQ(gotNames, expectedNames) << where << ": the names in " << (sub.empty() ? "the test folder" : sub);
  for (const auto &entry : expected) {
    const std::string &bytes = got.at(entry.first);
    if (bytes == entry.second) {
      continue;
    }
    size_t at = 0;
    while (at < bytes.size() && at < entry.second.size() && bytes[at] == entry.second[at]) at++;
    ADD_FAILURE() << where << ": " << sub << "/" << entry.first << " holds " << bytes.size() << " bytes, expected "
                  << entry.second.size() << "; first difference at byte " << at;
  }
}

// The test folder after a run that changed nothing in it but the output folder and the traces: the inputs
// kept byte for byte, and no other name.
void expectInputsKept(const BenchDir &dir, const std::vector<std::string> &extra, const std::string &where,
                      bool calibrated = false) {
  Folder top = folderContents(dir.path());
  Folder expected;
  expected["net.bin"] = asText(networkImage());
  expected["w.bin"] = asText(ByteWriter().s8(weights()).bytes());
  expected["in.bin"] = asText(frames());
  expected["out"] = "<folder>";
  expected["tr"] = "<folder>";
  expected["list.txt"] = top.count("list.txt") != 0 ? top["list.txt"] : "";
  for (const auto &entry : top) {
    if (entry.first.size() > 4 && entry.first[0] == 'p' && entry.first.substr(entry.first.size() - 4) == ".txt") {
      expected[entry.first] = entry.second;
    }
  }
  for (const std::string &name : extra) {
    expected[name] = top.count(name) != 0 ? top[name] : "(missing)";
  }
  // A calibration over its own network file compares that file on its own.
  if (calibrated) {
    expected["net.bin"] = top.count("net.bin") != 0 ? top["net.bin"] : "(missing)";
  }
  expectFolder(dir, "", expected, where);
}

// The traces of the last frame and the statistics file, and nothing else (no temporary file).
void expectTraces(const BenchDir &dir, const std::string &where) {
  const Folder got = folderContents(dir.path("tr"));
  std::vector<std::string> names;
  for (const auto &entry : got) names.push_back(entry.first);
  EXPECT_EQ(names, (std::vector<std::string>{"t_0_5x3.y", "t_1_5x3.y", "t_LayersMinMax.bin"})) << where;
}

// ---- Running as an ordinary user ----

// Runs the program, as an ordinary user when asked (in the supplementary group `group` when it is not 0),
// through the commands of `wrapper` when it is not empty (prlimit and its options, for instance). *why is set
// when the program cannot run as one (the build folder out of nobody's reach, for instance).
RunResult runAs(const BenchDir &dir, const char *program, bool ordinary, std::string *why,
                const std::vector<std::string> &wrapper = {}, gid_t group = 0) {
  std::vector<std::string> prefix;
  if (ordinary && !ordinaryUser(&prefix, why, group)) {
    return RunResult();
  }
  prefix.insert(prefix.end(), wrapper.begin(), wrapper.end());
  return runListThrough(dir, prefix, program, why);
}

// ---- The rows' set-ups and checks ----

// The output is the null device: written in place, by an ordinary user too.
void nullDevice(const BenchDir &dir) {
  writeInputs(dir);
  writeTests(dir, {"/dev/null", "/dev/null"});
}

void checkNullDevice(const BenchDir &dir, const std::string &where) {
  struct stat st;
  EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode)) << where << ": /dev/null is no longer a device";
  for (const auto &entry : folderContents("/dev")) {
    EXPECT_NE(entry.first.rfind(".null.", 0), 0u) << where << ": /dev/" << entry.first << " left";
  }
  expectFolder(dir, "out", {}, where);
  expectInputsKept(dir, {}, where);
}

// out/link.bin points at real/o.bin, which holds an earlier output.
void symbolicLink(const BenchDir &dir) {
  writeInputs(dir);
  dir.makeDir("real");
  dir.writeFile("real/o.bin", earlierOutput());
  ASSERT_EQ(symlink("../real/o.bin", dir.path("out/link.bin").c_str()), 0);
  writeTests(dir, {"out/link.bin"});
}

void checkSymbolicLink(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"link.bin", "-> ../real/o.bin"}}, where);
  expectFolder(dir, "real", {{"o.bin", outputOf(1)}}, where);
  expectInputsKept(dir, {"real"}, where);
}

// A link to a file that does not exist yet: the file is made where the link points.
void danglingLink(const BenchDir &dir) {
  writeInputs(dir);
  ASSERT_EQ(symlink("new.bin", dir.path("out/link.bin").c_str()), 0);
  writeTests(dir, {"out/link.bin", "out/new.bin"});
}

void checkDanglingLink(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"link.bin", "-> new.bin"}, {"new.bin", outputOf(2)}}, where);
  expectInputsKept(dir, {}, where);
}

// out/a.bin -> b.bin -> ../real/o.bin, which holds an earlier output: the file at the end of the chain gets
// the contents, and the links stay.
void linkChain(const BenchDir &dir) {
  writeInputs(dir);
  dir.makeDir("real");
  dir.writeFile("real/o.bin", earlierOutput());
  ASSERT_EQ(symlink("b.bin", dir.path("out/a.bin").c_str()), 0);
  ASSERT_EQ(symlink("../real/o.bin", dir.path("out/b.bin").c_str()), 0);
  writeTests(dir, {"out/a.bin"});
}

void checkLinkChain(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"a.bin", "-> b.bin"}, {"b.bin", "-> ../real/o.bin"}}, where);
  expectFolder(dir, "real", {{"o.bin", outputOf(1)}}, where);
  expectInputsKept(dir, {"real"}, where);
}

// out/a.bin -> b.bin -> a.bin: refused with the system's reason, the links kept.
void linkLoop(const BenchDir &dir) {
  writeInputs(dir);
  ASSERT_EQ(symlink("b.bin", dir.path("out/a.bin").c_str()), 0);
  ASSERT_EQ(symlink("a.bin", dir.path("out/b.bin").c_str()), 0);
  writeTests(dir, {"out/a.bin"});
}

void checkLinkLoop(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"a.bin", "-> b.bin"}, {"b.bin", "-> a.bin"}}, where);
  expectInputsKept(dir, {}, where);
}

// lnk -> real, a folder holding an earlier out.bin written as lnk/o.bin: the file in real/ gets the contents.
void folderLink(const BenchDir &dir) {
  writeInputs(dir);
  dir.makeDir("real");
  dir.writeFile("real/o.bin", earlierOutput());
  ASSERT_EQ(symlink("real", dir.path("lnk").c_str()), 0);
  writeTests(dir, {"lnk/o.bin"});
}

void checkFolderLink(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "real", {{"o.bin", outputOf(1)}}, where);
  expectFolder(dir, "out", {}, where);
  expectInputsKept(dir, {"real", "lnk"}, where);
}

// A link in a world-writable sticky folder, owned by neither the folder's owner nor the user, to a file anyone
// may write: the system's link rule (fs.protected_symlinks) refuses it to the ordinary user.
constexpr uid_t kLinkOwner = 4243;

void protectedLink(const BenchDir &dir) {
  const std::vector<uint8_t> rule = readFile("/proc/sys/fs/protected_symlinks");
  if (rule.empty() || rule[0] != '1') {
    GTEST_SKIP() << "fs.protected_symlinks is not set on this host: the system follows every link";
  }
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the link another owner";
  }
  writeInputs(dir);
  dir.makeDir("real");
  dir.writeFile("real/o.bin", earlierOutput());
  chmod(dir.path("real/o.bin").c_str(), 0666);
  chmod(dir.path("out").c_str(), 01777);
  ASSERT_EQ(symlink("../real/o.bin", dir.path("out/link.bin").c_str()), 0);
  ASSERT_EQ(lchown(dir.path("out/link.bin").c_str(), kLinkOwner, kLinkOwner), 0);
  writeTests(dir, {"out/link.bin"});
}

void checkProtectedLink(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"link.bin", "-> ../real/o.bin"}}, where);
  expectFolder(dir, "real", {{"o.bin", earlierOutput()}}, where);
  expectInputsKept(dir, {"real"}, where);
}

// out/o.bin, root's, holds an earlier output with mode `fileMode` in out/ of mode `folderMode`; `tests` tests
// write it.
void earlierOutputIn(const BenchDir &dir, mode_t fileMode, mode_t folderMode, size_t tests) {
  writeInputs(dir);
  dir.writeFile("out/o.bin", earlierOutput());
  chmod(dir.path("out/o.bin").c_str(), fileMode);
  chmod(dir.path("out").c_str(), folderMode);
  writeTests(dir, std::vector<std::string>(tests, "out/o.bin"));
}

// A root-owned 0444 file in a folder anyone may write: the ordinary user may not write it.
void readOnlyFile(const BenchDir &dir) { earlierOutputIn(dir, 0444, 0777, 1); }

void checkReadOnlyFile(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"o.bin", earlierOutput()}}, where);
  struct stat st;
  ASSERT_EQ(stat(dir.path("out/o.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u) << where;
  EXPECT_EQ(st.st_uid, 0u) << where;
  expectInputsKept(dir, {}, where);
}

// Root's 0666 file in root's sticky folder: the ordinary user may write the file but not rename over it.
void stickyFolder(const BenchDir &dir) { earlierOutputIn(dir, 0666, 01777, 2); }

// Root's 0666 file in a folder the ordinary user may not write.
void closedFolder(const BenchDir &dir) { earlierOutputIn(dir, 0666, 0555, 2); }

void checkWrittenInPlaceByUser(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"o.bin", outputOf(2)}}, where);
  struct stat st;
  ASSERT_EQ(stat(dir.path("out/o.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << where << ": the file was replaced, not written";
  EXPECT_EQ(st.st_mode & 07777, 0666u) << where;
  expectInputsKept(dir, {}, where);
}

// out/o.bin and out/other.bin are one file.
void hardLink(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("out/o.bin", earlierOutput());
  ASSERT_EQ(link(dir.path("out/o.bin").c_str(), dir.path("out/other.bin").c_str()), 0);
  writeTests(dir, {"out/o.bin"});
}

void checkHardLink(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"o.bin", outputOf(1)}, {"other.bin", outputOf(1)}}, where);
  struct stat a, b;
  ASSERT_EQ(stat(dir.path("out/o.bin").c_str(), &a), 0);
  ASSERT_EQ(stat(dir.path("out/other.bin").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << where << ": the link was broken";
  expectInputsKept(dir, {}, where);
}

// Output names of 252 and 255 characters, the longest a name may have (and the longest value a parameter
// file holds, so the files lie in the test folder itself).
const std::string kName252(252, 'n');
const std::string kName255(255, 'm');

void longNames(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile(kName255, earlierOutput());
  writeTests(dir, {kName252, kName255});
}

void checkLongNames(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {}, where);
  expectInputsKept(dir, {kName252, kName255}, where);
  EXPECT_TRUE(asText(dir.readFile(kName252)) == outputOf(1)) << where << ": the 252-character name";
  EXPECT_TRUE(asText(dir.readFile(kName255)) == outputOf(1)) << where << ": the 255-character name";
}

// A new file gets the mode the user's mask gives (the rows run with mask 027); a replaced file keeps its own.
void fileModes(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("out/old.bin", earlierOutput());
  chmod(dir.path("out/old.bin").c_str(), 0604);
  writeTests(dir, {"out/new.bin", "out/old.bin"});
}

void checkFileModes(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"new.bin", outputOf(1)}, {"old.bin", outputOf(1)}}, where);
  struct stat st;
  ASSERT_EQ(stat(dir.path("out/new.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << where << ": new.bin";
  ASSERT_EQ(stat(dir.path("out/old.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u) << where << ": old.bin";
  expectInputsKept(dir, {}, where);
}

// One output file under four spellings: the first test replaces the earlier file, the others append.
void fourSpellings(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("out/o.bin", earlierOutput());
  ASSERT_EQ(symlink("out/o.bin", dir.path("ln.bin").c_str()), 0);
  writeTests(dir, {"out/o.bin", "out/./o.bin", dir.path("out/o.bin"), "ln.bin"});
}

void checkFourSpellings(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"o.bin", outputOf(4)}}, where);
  expectInputsKept(dir, {"ln.bin"}, where);
}

// The second test's frames file ends within its frame 1: the frame 0 it appended is cut off again.
void failingSecondTest(const BenchDir &dir) {
  writeInputs(dir);
  std::vector<uint8_t> partial = frames();
  partial.resize(kConvInBytes + kConvInBytes / 2);
  dir.writeFile("short.bin", partial);
  dir.writeFile("p1.txt", params("out/o.bin").text());
  dir.writeFile("p2.txt", params("out/./o.bin").set("inData", "short.bin").text());
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt"}));
}

void checkFailingSecondTest(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"o.bin", outputOf(1)}}, where);
  expectInputsKept(dir, {"short.bin"}, where);
}

// The traces go to a folder that does not exist: the test writes every frame's outputs, but a write of it
// failed, so the earlier out/o.bin stays. The same for a run of the whole network, whose output file is empty.
void missingTraceFolder(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("out/o.bin", earlierOutput());
  dir.writeFile("p1.txt", convParams("out/o.bin", "nodir/t_", kFrames).text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
}

void missingTraceFolderWholeNetwork(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("out/o.bin", earlierOutput());
  dir.writeFile("p1.txt", convParams("out/o.bin", "nodir/t_", kFrames).set("runFullNet", 1).text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
}

void checkEarlierOutputKept(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"o.bin", earlierOutput()}}, where);
  expectFolder(dir, "tr", {}, where);
  expectInputsKept(dir, {}, where);
}

// A calibration whose output file cannot be made (its folder does not exist): the earlier statistics file and
// calibrated network stay; the traces, written directly, hold the last frame.
void unwritableOutputCalibration(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("tr/t_LayersMinMax.bin", earlierOutput());
  dir.writeFile("out/cal.net", earlierOutput());
  dir.writeFile("p1.txt", params("nodir/o.bin").set("updateNetWithStats", 1).set("outputNetBinFile", "out/cal.net")
                              .text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
}

void checkEarlierStatisticsKept(const BenchDir &dir, const std::string &where) {
  const std::vector<uint8_t> all = frames();
  const std::vector<uint8_t> last(all.end() - kConvInBytes, all.end());
  expectFolder(dir, "out", {{"cal.net", earlierOutput()}}, where);
  expectFolder(dir, "tr",
               {{"t_0_5x3.y", asText(last)},
                {"t_1_5x3.y", asText(reluConvOutput(last, weights()))},
                {"t_LayersMinMax.bin", earlierOutput()}},
               where);
  expectInputsKept(dir, {}, where);
}

// outData names a file the test reads or writes under another spelling.
void outputOverFrames(const BenchDir &dir) {
  writeInputs(dir);
  writeTests(dir, {"./in.bin"});
}

void outputOverNetwork(const BenchDir &dir) {
  writeInputs(dir);
  writeTests(dir, {dir.path("net.bin")});
}

void outputOverWeights(const BenchDir &dir) {
  writeInputs(dir);
  writeTests(dir, {"out/../w.bin"});
}

void outputOverLinkedFrames(const BenchDir &dir) {
  writeInputs(dir);
  ASSERT_EQ(symlink("in.bin", dir.path("ln.bin").c_str()), 0);
  writeTests(dir, {"ln.bin"});
}

// Generated input recorded to a file that does not exist yet, named twice.
void outputOverRecordedInput(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("p1.txt", params("out/./rec.bin").set("randInput", 1).set("writeInput", 1).set("inData", "out/rec.bin")
                              .text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
}

void checkNothingWritten(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {}, where);
  expectFolder(dir, "tr", {}, where);
  std::vector<std::string> extra;
  if (dir.exists("ln.bin")) extra.push_back("ln.bin");
  expectInputsKept(dir, extra, where);
}

// The calibrated network written over the network it was made from, spelt otherwise: allowed.
void calibrateInPlace(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("p1.txt",
                params("out/o.bin").set("updateNetWithStats", 1).set("outputNetBinFile", "./net.bin").text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
}

// The rewritten network differs from the one written only in the minimum and maximum words of the outputs of
// group 1's layers (layer 1, output 0).
void checkCalibratedInPlace(const BenchDir &dir, const std::string &where) {
  expectFolder(dir, "out", {{"o.bin", outputOf(1)}}, where);
  expectInputsKept(dir, {}, where, true);
  std::vector<uint8_t> written = dir.readFile("net.bin");
  ASSERT_EQ(written.size(), off::kFileSize) << where;
  std::vector<uint8_t> original = networkImage();
  for (size_t word : {off::outData(1, 0) + off::kMinVal, off::outData(1, 0) + off::kMaxVal}) {
    putWord(written, word, 0);
    putWord(original, word, 0);
  }
  EXPECT_TRUE(written == original) << where << ": net.bin differs beyond the ranges of layer 1";
}

// ---- The table ----

struct FileCase {
  const char *name;
  void (*setup)(const BenchDir &dir);
  bool ordinary;        // run as an ordinary user (as root: through setpriv as nobody)
  int exitStatus;       // both programs
  std::string printed;  // found in standard output ("@DIR@" stands for the test folder), or ""
  std::string reported; // the whole of standard error
  void (*check)(const BenchDir &dir, const std::string &where);
};

std::ostream &operator<<(std::ostream &os, const FileCase &c) { return os << c.name; }

class E2eOutputFiles : public ProgramTest<FileCase> {};

TEST_P(E2eOutputFiles, WrittenAsTheFileRulesSay) {
  const FileCase &c = row();
  const std::string where = this->where();
  BenchDir dir;
  c.setup(dir);
  if (IsSkipped()) {
    return;
  }
  std::string why;
  const mode_t savedMask = umask(027);
  const RunResult r = runAs(dir, path(), c.ordinary, &why);
  umask(savedMask);
  if (!why.empty()) {
    GTEST_SKIP() << where << ": needs an ordinary user; " << why;
  }

  EXPECT_EQ(r.exitCode, c.exitStatus) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.signal, 0) << where;
  std::string printed = c.printed;
  const size_t at = printed.find("@DIR@");
  if (at != std::string::npos) {
    printed.replace(at, 5, dir.path());
  }
  if (!printed.empty()) {
    EXPECT_NE(r.out.find(printed), std::string::npos) << where << ": missing\n" << printed << "\nin\n" << r.out;
  }
  EXPECT_EQ(r.err, c.reported) << where;
  EXPECT_EQ(r.out.find("for writing"), std::string::npos) << where << "\n" << r.out;
  c.check(dir, where);
}

const std::string kSameFile = ": the output would be written over it; the test is not run.\n" + kUndefined;

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eOutputFiles,
    ::testing::Combine(
        ::testing::Values(
            FileCase{"the null device, by an ordinary user", nullDevice, true, kClean, "", "", checkNullDevice},
            FileCase{"a symbolic link keeps pointing at the file written", symbolicLink, false, kClean, "", "",
                     checkSymbolicLink},
            FileCase{"a link to a file not made yet", danglingLink, false, kClean, "", "", checkDanglingLink},
            FileCase{"a chain of links to an earlier file", linkChain, false, kClean, "", "", checkLinkChain},
            FileCase{"a loop of links is refused", linkLoop, false, kNotRun, kUndefined,
                     "Could not open out/a.bin file for writing: Too many levels of symbolic links\n",
                     checkLinkLoop},
            FileCase{"a file through a link to its folder", folderLink, false, kClean, "", "", checkFolderLink},
            FileCase{"a link the system's link rule refuses", protectedLink, true, kNotRun, kUndefined,
                     "Could not open out/link.bin file for writing: Permission denied\n", checkProtectedLink},
            FileCase{"a read-only file of another user is refused and kept", readOnlyFile, true, kNotRun,
                     kUndefined, "Could not open out/o.bin file for writing: Permission denied\n",
                     checkReadOnlyFile},
            FileCase{"a writable file in a sticky folder is written in place", stickyFolder, true, kClean, "", "",
                     checkWrittenInPlaceByUser},
            FileCase{"a writable file in a closed folder is written in place", closedFolder, true, kClean, "", "",
                     checkWrittenInPlaceByUser},
            FileCase{"a file with another link is written in place", hardLink, false, kClean, "", "",
                     checkHardLink},
            FileCase{"names of 252 and 255 characters", longNames, false, kClean, "", "", checkLongNames},
            FileCase{"a new file's mode from the mask, a replaced file's kept", fileModes, false, kClean, "", "",
                     checkFileModes},
            FileCase{"four spellings of one output append", fourSpellings, false, kClean, "", "",
                     checkFourSpellings},
            FileCase{"a failing later test cuts the file back", failingSecondTest, false, kNotRun,
                     "Input frames file short.bin ends before frame 1\n" + kUndefined, "", checkFailingSecondTest},
            FileCase{"a trace folder that does not exist keeps the earlier output", missingTraceFolder, false,
                     kNotRun, kUndefined,
                     "Could not open nodir/t_0_5x3.y file for writing: No such file or directory\n",
                     checkEarlierOutputKept},
            FileCase{"a run of the whole network with no trace folder keeps the earlier output",
                     missingTraceFolderWholeNetwork, false, kNotRun, kUndefined,
                     "Could not open nodir/t_0_5x3.y file for writing: No such file or directory\n",
                     checkEarlierOutputKept},
            FileCase{"an output that cannot be made keeps the earlier statistics and calibrated network",
                     unwritableOutputCalibration, false, kNotRun, kUndefined,
                     "Could not open nodir/o.bin file for writing: No such file or directory\n",
                     checkEarlierStatisticsKept},
            FileCase{"outData over the frames file", outputOverFrames, false, kNotRun,
                     "outData = ./in.bin names the same file as inData = in.bin" + kSameFile, "",
                     checkNothingWritten},
            FileCase{"outData over the network file", outputOverNetwork, false, kNotRun,
                     "outData = @DIR@/net.bin names the same file as netBinFile = net.bin" + kSameFile, "",
                     checkNothingWritten},
            FileCase{"outData over the weights file", outputOverWeights, false, kNotRun,
                     "outData = out/../w.bin names the same file as paramsBinFile = w.bin" + kSameFile, "",
                     checkNothingWritten},
            FileCase{"outData a link to the frames file", outputOverLinkedFrames, false, kNotRun,
                     "outData = ln.bin names the same file as inData = in.bin" + kSameFile, "",
                     checkNothingWritten},
            FileCase{"outData over recorded input not made yet", outputOverRecordedInput, false, kNotRun,
                     "outData = out/./rec.bin names the same file as inData = out/rec.bin" + kSameFile, "",
                     checkNothingWritten},
            FileCase{"the calibrated network over its own network file", calibrateInPlace, false, kClean, "", "",
                     checkCalibratedInPlace}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// ---- The owner, group and mode of a file an ordinary user writes ----

// The supplementary group the ordinary user runs in, and a group it is not in.
constexpr gid_t kTeamGroup = 4242;
constexpr gid_t kOtherGroup = 4243;

struct OwnerCase {
  const char *name;
  bool ownedByUser;  // out/o.bin is the ordinary user's (else root's)
  gid_t group;       // its group
  mode_t mode;       // its mode
  bool shortFrames;  // the test's frames file ends within frame 1, so the test fails after writing frame 0
  bool replaced;     // expected: a new file takes the name (else the file is written in place)
  int exitStatus;
  int tests;         // complete tests' frames the file holds afterwards
};

std::ostream &operator<<(std::ostream &os, const OwnerCase &c) { return os << c.name; }

class E2eOutputOwner : public ProgramTest<OwnerCase> {};

// The ordinary user in group 4242 writes out/o.bin in a folder it may write: the file keeps its owner, group
// and mode, replaced when the replacement can keep them, written in place otherwise.
TEST_P(E2eOutputOwner, KeepsOwnerGroupAndMode) {
  const OwnerCase &c = row();
  const std::string where = this->where();
  if (geteuid() != 0) {
    GTEST_SKIP() << where << ": needs root to make files of group " << kTeamGroup << " and run as nobody in it";
  }
  const struct passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr) {
    GTEST_SKIP() << where << ": there is no user nobody";
  }
  BenchDir dir;
  writeInputs(dir);
  chmod(dir.path("out").c_str(), 0777);
  const std::string file = dir.path("out/o.bin");
  dir.writeFile("out/o.bin", earlierOutput());
  ASSERT_EQ(chown(file.c_str(), c.ownedByUser ? nobody->pw_uid : 0, c.group), 0);
  ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);
  if (c.shortFrames) {
    std::vector<uint8_t> partial = frames();
    partial.resize(kConvInBytes + kConvInBytes / 2);
    dir.writeFile("short.bin", partial);
    dir.writeFile("p1.txt", params("out/o.bin").set("inData", "short.bin").text());
    dir.writeFile("list.txt", configList({"p1.txt"}));
  } else {
    writeTests(dir, {"out/o.bin"});
  }
  std::string why;
  const RunResult r = runAs(dir, path(), true, &why, {}, kTeamGroup);
  if (!why.empty()) {
    GTEST_SKIP() << where << ": needs an ordinary user; " << why;
  }

  EXPECT_EQ(r.exitCode, c.exitStatus) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.err, "") << where;
  expectFolder(dir, "out", {{"o.bin", outputOf(c.tests)}}, where);
  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid) << where << ": owner";
  EXPECT_EQ(after.st_gid, before.st_gid) << where << ": group";
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777) << where << ": mode";
  EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << where << ": inode " << before.st_ino << " before, "
                                                      << after.st_ino << " after";
  expectInputsKept(dir, c.shortFrames ? std::vector<std::string>{"short.bin"} : std::vector<std::string>{}, where);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eOutputOwner,
    ::testing::Combine(
        ::testing::Values(
            OwnerCase{"the user's file of the user's group is replaced", true, kTeamGroup, 0660, false, true, kClean,
                      1},
            OwnerCase{"root's file of the user's group is written in place", false, kTeamGroup, 0660, false, false,
                      kClean, 1},
            OwnerCase{"the user's file of another group is written in place", true, kOtherGroup, 0606, false, false,
                      kClean, 1},
            OwnerCase{"a file written in place is cut to 0 bytes when its first test fails", false, kTeamGroup, 0660,
                      true, false, kNotRun, 0}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// ---- A file-size limit ----

// The limit the rows run under, in bytes: more than the trace and statistics files and 8 frames of output
// (360 bytes), less than 16 frames (720) and the calibrated network.
constexpr size_t kSizeLimit = 512;
constexpr int32_t kLongFrames = 8;

// `count` frames for long.bin, and the output of kLongFrames of them.
std::vector<uint8_t> longFrames(int32_t count = kLongFrames) { return patternU8(count * kConvInBytes, 74); }
std::string longOutput() { return asText(reluConvOutput(longFrames(), weights())); }

// A test of kLongFrames frames of long.bin writing `outData`.
ParamFile longParams(const std::string &outData) {
  return params(outData).set("inData", "long.bin").set("numFrames", kLongFrames);
}

struct LimitCase {
  const char *name;
  void (*setup)(const BenchDir &dir);
  std::string reported; // the whole of standard error
  Folder out;           // what out/ holds afterwards
  const char *next;     // the parameter file of the test after the failing one
};

std::ostream &operator<<(std::ostream &os, const LimitCase &c) { return os << c.name; }

// out/o.bin holds an earlier output; the first test writes 16 frames to it (720 bytes), the second 2 frames to
// out/small.bin.
void firstTestOverLimit(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("long.bin", longFrames(2 * kLongFrames));
  dir.writeFile("out/o.bin", earlierOutput());
  dir.writeFile("p1.txt", longParams("out/o.bin").set("numFrames", 2 * kLongFrames).text());
  dir.writeFile("p2.txt", params("out/small.bin").text());
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt"}));
}

// The first test writes 8 frames to out/o.bin (360 bytes), the second appends 8 more under another spelling
// and crosses the limit; a third writes out/small.bin.
void appendOverLimit(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("long.bin", longFrames());
  dir.writeFile("p1.txt", longParams("out/o.bin").text());
  dir.writeFile("p2.txt", longParams("out/./o.bin").text());
  dir.writeFile("p3.txt", params("out/small.bin").text());
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt", "p3.txt"}));
}

// A calibration writes its network (far beyond the limit) over out/calib.net, which holds an earlier file;
// its output file is written whole before; then out/small.bin.
void calibrationOverLimit(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("long.bin", longFrames());
  dir.writeFile("out/calib.net", earlierOutput());
  dir.writeFile("p1.txt",
                params("out/o.bin").set("updateNetWithStats", 1).set("outputNetBinFile", "out/calib.net").text());
  dir.writeFile("p2.txt", params("out/small.bin").text());
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt"}));
}

class E2eSizeLimit : public ProgramTest<LimitCase> {};

// Both programs under a file-size limit (SIGXFSZ at its default, as a shell's ulimit -f leaves it): a write
// past it fails like any other, the file is undone, the list goes on and the run ends with status 2.
TEST_P(E2eSizeLimit, FailedWriteIsUndoneAndTheListGoesOn) {
  const LimitCase &c = row();
  const std::string where = this->where();
  if (access("/usr/bin/prlimit", X_OK) != 0) {
    GTEST_SKIP() << where << ": prlimit is not installed to run the program under a file-size limit";
  }
  BenchDir dir;
  c.setup(dir);
  // The programs inherit the disposition; the limit's signal must be at its default for the row to mean
  // anything.
  void (*saved)(int) = signal(SIGXFSZ, SIG_DFL);
  std::string why;
  const RunResult r =
      runAs(dir, path(), false, &why, {"/usr/bin/prlimit", "--fsize=" + std::to_string(kSizeLimit)});
  signal(SIGXFSZ, saved);
  if (!why.empty()) {
    GTEST_SKIP() << where << ": " << why;
  }

  EXPECT_EQ(r.signal, 0) << where;
  EXPECT_EQ(r.exitCode, kNotRun) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.err, c.reported) << where;
  EXPECT_TRUE(foundInOrder(r.out, {kUndefined, "\nProcessing config file " + std::string(c.next) + " !\n"}))
      << where;
  EXPECT_EQ(tailOf(r.out, kEnd.size()), kEnd) << where << "\n" << r.out;
  expectFolder(dir, "out", c.out, where);
  expectTraces(dir, where);
  expectInputsKept(dir, {"long.bin"}, where);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eSizeLimit,
    ::testing::Combine(
        ::testing::Values(
            LimitCase{"a first test's temporary file is removed", firstTestOverLimit,
                      "Could not write out/o.bin file: File too large\n",
                      {{"o.bin", earlierOutput()}, {"small.bin", outputOf(1)}}, "p2.txt"},
            LimitCase{"a later test's frames are cut off", appendOverLimit,
                      "Could not write out/./o.bin file: File too large\n",
                      {{"o.bin", longOutput()}, {"small.bin", outputOf(1)}}, "p3.txt"},
            LimitCase{"a calibrated network's temporary file is removed", calibrationOverLimit,
                      "Could not write out/calib.net file: File too large\n",
                      {{"calib.net", earlierOutput()}, {"o.bin", outputOf(1)}, {"small.bin", outputOf(1)}},
                      "p2.txt"}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// ---- A pipe as the output: its reader sees every frame of every test as one stream ----

class E2eOutputPipe : public ::testing::TestWithParam<Program> {};

TEST_P(E2eOutputPipe, ReaderSeesOneStream) {
  const char *path = programPath(GetParam());
  if (path[0] == '\0') {
    GTEST_SKIP() << "program not built";
  }
  const std::string where = std::string("pipe output") + programName(GetParam());
  BenchDir dir;
  writeInputs(dir);
  ASSERT_EQ(mkfifo(dir.path("out/pipe").c_str(), 0644), 0);
  writeTests(dir, {"out/pipe", "out/./pipe"});
  // The reader holds on to the pipe itself (a program that put a file in its place would be read from no more)
  // and reads as a reader such as cat does: one stream, to its end. It then opens the pipe again, so that a
  // writer that reopened it for each frame or test is served, and shows up as more than one stream.
  const int pipeRef = open(dir.path("out/pipe").c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(pipeRef, 0);
  const std::string pipeByRef = "/proc/self/fd/" + std::to_string(pipeRef);
  // Shared with the reader, which could outlive this test if it never got free.
  struct Reading {
    std::vector<std::string> streams;
    std::atomic<bool> runEnded{false}, readerEnded{false};
  };
  const auto reading = std::make_shared<Reading>();
  std::thread reader([reading, pipeByRef]() {
    while (true) {
      const int fd = open(pipeByRef.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        break;
      }
      std::string stream;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        stream.append(buf, static_cast<size_t>(n));
      }
      close(fd);
      if (!stream.empty()) {
        reading->streams.push_back(stream);
      }
      if (reading->runEnded) {
        break;
      }
    }
    reading->readerEnded = true;
  });
  const RunResult r = dir.run(path, {"list.txt"});
  // The reader, waiting for a writer that will not come, is released by one that writes nothing.
  reading->runEnded = true;
  for (int tries = 0; !reading->readerEnded && tries < 1000; tries++) {
    const int release = open(pipeByRef.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (release >= 0) {
      close(release);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!reading->readerEnded) {
    reader.detach();
    FAIL() << where << ": the reader could not be released";
  }
  reader.join();
  close(pipeRef);
  const std::vector<std::string> &streams = reading->streams;
  ASSERT_EQ(streams.size(), 1u) << where << ": the reader saw " << streams.size() << " streams";
  const std::string &stream = streams[0];
  EXPECT_EQ(r.exitCode, kClean) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.err, "") << where;
  EXPECT_EQ(stream.size(), outputOf(2).size()) << where;
  EXPECT_TRUE(stream == outputOf(2)) << where << ": the stream differs from two tests' frames";
  expectFolder(dir, "out", {{"pipe", "<pipe>"}}, where);
  expectInputsKept(dir, {}, where);
}

INSTANTIATE_TEST_SUITE_P(Programs, E2eOutputPipe, ::testing::Values(kBench, kRef));

// ---- A run stopped by a signal ----

// Starts the program in `dir`, its output and error streams going to files of `logs` (standard output to
// `stdoutFd` instead when it is not -1). Returns the process id.
pid_t startProgram(const char *program, const BenchDir &dir, const BenchDir &logs, int stdoutFd = -1) {
  const std::string out = logs.path("out.txt"), err = logs.path("err.txt");
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path().c_str()) != 0) {
      _exit(127);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int o = stdoutFd >= 0 ? stdoutFd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || o < 0 || e < 0) {
      _exit(127);
    }
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // The test process's own handling of the stop signals is not passed on.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
      signal(sig, SIG_DFL);
    }
    // A run ended by SIGQUIT leaves no core file in the test folder.
    const struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    execl(program, program, "list.txt", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

struct StopCase {
  const char *name;
  int signal;
  bool afterCompleteTest; // a complete test writes out/o.bin first; the stopped test appends to it
  bool readerLeaves;      // standard output is a pipe whose reader reads 2,000 bytes and closes it while the
                          // run writes (SIGPIPE); otherwise the signal is sent
};

std::ostream &operator<<(std::ostream &os, const StopCase &c) { return os << c.name; }

class E2eStoppedRun : public ProgramTest<StopCase> {};

// Frames enough that the run is still writing when the signal comes: random input, so no frames file bounds
// them.
ParamFile endlessParams() { return params("out/o.bin").set("randInput", 1).set("numFrames", 2000000000); }

TEST_P(E2eStoppedRun, LeavesNoTemporaryFileAndEndsByTheSignal) {
  const StopCase &c = row();
  const std::string where = this->where();
  BenchDir dir, logs;
  writeInputs(dir);
  dir.writeFile("p2.txt", endlessParams().text());
  if (c.afterCompleteTest) {
    dir.writeFile("p1.txt", params("out/o.bin").text());
    dir.writeFile("list.txt", configList({"p1.txt", "p2.txt"}));
  } else {
    dir.writeFile("out/o.bin", earlierOutput());
    dir.writeFile("list.txt", configList({"p2.txt"}));
  }
  const std::string kept = c.afterCompleteTest ? outputOf(1) : earlierOutput();

  int outPipe[2] = {-1, -1};
  if (c.readerLeaves) {
    ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  }
  const pid_t pid = startProgram(path(), dir, logs, outPipe[1]);
  ASSERT_GT(pid, 0);
  if (c.readerLeaves) {
    // As `orvel_bench list.txt | head -c 2000` reads.
    close(outPipe[1]);
    std::string head;
    char buf[2000];
    ssize_t n = 1;
    while (head.size() < sizeof buf && n > 0) {
      n = read(outPipe[0], buf, sizeof buf - head.size());
      if (n > 0) head.append(buf, static_cast<size_t>(n));
    }
  }
  // The signal comes once the stopped test has written frames: a temporary file beside out/o.bin, or
  // out/o.bin grown past the complete test's frames. The wait is bounded; a run that never gets there fails.
  bool writing = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    const Folder out = folderContents(dir.path("out"));
    if (c.afterCompleteTest) {
      writing = out.count("o.bin") != 0 && out.at("o.bin").size() > kept.size() + 4 * outputOf(1).size();
    } else {
      writing = out.size() > 1 && readFile(dir.path("out/o.bin")).size() == kept.size();
      for (const auto &entry : out) {
        writing = writing && (entry.first == "o.bin" || entry.second.size() > 4 * outputOf(1).size());
      }
    }
    if (!writing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (c.readerLeaves && writing) {
    close(outPipe[0]); // the program's next write to standard output raises SIGPIPE
  } else {
    kill(pid, writing ? c.signal : SIGKILL);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (c.readerLeaves && !writing) {
    close(outPipe[0]);
  }
  ASSERT_TRUE(writing) << where << ": the run never wrote its frames\n" << asText(logs.readFile("out.txt"))
                       << asText(logs.readFile("err.txt"));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
      << where << ": status " << status << "\n" << asText(logs.readFile("err.txt"));
  EXPECT_EQ(asText(logs.readFile("err.txt")), "") << where;
  expectFolder(dir, "out", {{"o.bin", kept}}, where);
  expectTraces(dir, where);
  expectInputsKept(dir, {}, where);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eStoppedRun,
    ::testing::Combine(
        ::testing::Values(StopCase{"SIGTERM while the output is a temporary file", SIGTERM, false, false},
                          StopCase{"SIGINT while a later test appends", SIGINT, true, false},
                          StopCase{"SIGHUP while the output is a temporary file", SIGHUP, false, false},
                          StopCase{"SIGHUP while a later test appends", SIGHUP, true, false},
                          StopCase{"SIGQUIT while the output is a temporary file", SIGQUIT, false, false},
                          StopCase{"SIGQUIT while a later test appends", SIGQUIT, true, false},
                          StopCase{"standard output's reader leaves while the output is a temporary file", SIGPIPE,
                                   false, true},
                          StopCase{"standard output's reader leaves while a later test appends", SIGPIPE, true,
                                   true}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// ---- Descriptors the program holds, and a named pipe with no reader ----

struct HeldCase {
  const char *name;
  const char *outData;
  bool toFile;   // standard output is a file (else a pipe)
  bool toError;  // the frames go to standard error (else to standard output)
};

std::ostream &operator<<(std::ostream &os, const HeldCase &c) { return os << c.name; }

class E2eHeldDescriptor : public ProgramTest<HeldCase> {};

// Two tests name the descriptor as outData: the frames of both are written through it where it stands, after
// what the tests printed before each frame, and the printed text is all kept (a file is neither cut nor
// replaced).
TEST_P(E2eHeldDescriptor, TextAndFramesKeptInOrder) {
  const HeldCase &c = row();
  const std::string where = this->where();
  BenchDir reference, dir, logs;
  writeInputs(reference);
  writeTests(reference, {"/dev/null", "/dev/null"});
  const RunResult plain = reference.run(path(), {"list.txt"});
  ASSERT_EQ(plain.exitCode, kClean) << where << "\n" << plain.out << plain.err;

  writeInputs(dir);
  writeTests(dir, {c.outData, c.outData});
  RunResult r;
  if (c.toFile) {
    const pid_t pid = startProgram(path(), dir, logs);
    ASSERT_GT(pid, 0);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = asText(logs.readFile("out.txt"));
    r.err = asText(logs.readFile("err.txt"));
  } else {
    r = dir.run(path(), {"list.txt"});
  }

  EXPECT_EQ(r.exitCode, kClean) << where << "\n" << r.out << r.err;
  const std::string test = outputOf(1), frame0 = test.substr(0, test.size() / 2), frame1 = test.substr(test.size() / 2);
  if (c.toError) {
    EXPECT_EQ(r.out, plain.out) << where;
    EXPECT_TRUE(r.err == outputOf(2)) << where << ": standard error holds " << r.err.size() << " bytes";
  } else {
    EXPECT_EQ(r.err, "") << where;
    expectFramesAmongText(r.out, plain.out,
                          {{"Processing Frame Number : 0 \n", frame0},
                           {"Processing Frame Number : 1 \n", frame1},
                           {"Processing config file p2.txt !\n", ""},
                           {"Processing Frame Number : 0 \n", frame0},
                           {"Processing Frame Number : 1 \n", frame1}},
                          where, "a run writing to /dev/null");
  }
  expectFolder(dir, "out", {}, where);
  expectTraces(dir, where);
  expectInputsKept(dir, {}, where);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eHeldDescriptor,
    ::testing::Combine(::testing::Values(HeldCase{"/dev/stdout on a pipe", "/dev/stdout", false, false},
                                         HeldCase{"/dev/fd/1 on a pipe", "/dev/fd/1", false, false},
                                         HeldCase{"/proc/self/fd/1 on a pipe", "/proc/self/fd/1", false, false},
                                         HeldCase{"/dev/stderr on a pipe", "/dev/stderr", false, true},
                                         HeldCase{"/dev/stdout on a file", "/dev/stdout", true, false},
                                         HeldCase{"/dev/fd/1 on a file", "/dev/fd/1", true, false},
                                         HeldCase{"/proc/self/fd/1 on a file", "/proc/self/fd/1", true, false},
                                         HeldCase{"/proc/thread-self/fd/1 on a pipe", "/proc/thread-self/fd/1", false,
                                                  false},
                                         HeldCase{"/dev/./stdout on a pipe", "/dev/./stdout", false, false},
                                         HeldCase{"/dev/fd/./2 on a pipe", "/dev/fd/./2", false, true}),
                       ::testing::Values(kBench, kRef)),
    RowName{"row"});

class E2eOutputPipeNoReader : public ::testing::TestWithParam<Program> {};

// A named pipe that no program reads yet is said on a line, then waited on; the reader that comes gets the
// frames.
TEST_P(E2eOutputPipeNoReader, SaysItWaitsThenWrites) {
  const char *path = programPath(GetParam());
  if (path[0] == '\0') {
    GTEST_SKIP() << "program not built";
  }
  const std::string where = std::string("pipe with no reader") + programName(GetParam());
  BenchDir dir, logs;
  writeInputs(dir);
  ASSERT_EQ(mkfifo(dir.path("out/pipe").c_str(), 0644), 0);
  writeTests(dir, {"out/pipe"});
  const std::string waiting = "out/pipe is a named pipe with no reader: waiting for one.\n";
  const pid_t pid = startProgram(path, dir, logs);
  ASSERT_GT(pid, 0);
  bool said = false;
  int status = 0;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!said && !ended && std::chrono::steady_clock::now() < deadline) {
    said = asText(logs.readFile("out.txt")).find(waiting) != std::string::npos;
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!said && !ended) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (!said || ended) {
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    FAIL() << where << ": the program did not say that it waits\n" << asText(logs.readFile("out.txt"))
           << asText(logs.readFile("err.txt"));
  }
  // The program printed the line and now opens the pipe: this open meets it.
  const int fd = open(dir.path("out/pipe").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string stream;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    stream.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string out = asText(logs.readFile("out.txt"));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kClean) << where << ": status " << status << "\n" << out;
  EXPECT_EQ(countOccurrences(out, waiting), 1u) << where << "\n" << out;
  EXPECT_EQ(asText(logs.readFile("err.txt")), "") << where;
  EXPECT_TRUE(stream == outputOf(1)) << where << ": the reader got " << stream.size() << " bytes";
  expectFolder(dir, "out", {{"pipe", "<pipe>"}}, where);
  expectInputsKept(dir, {}, where);
}

INSTANTIATE_TEST_SUITE_P(Programs, E2eOutputPipeNoReader, ::testing::Values(kBench, kRef));

} // namespace
