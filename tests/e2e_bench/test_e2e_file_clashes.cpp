// No file a test writes may be a file it reads, nor another file it writes: the trace files, the statistics
// file, the output file, the calibrated network and recorded frames against the frames, network and weights
// files, the statistics file a calibration reads, the list and the parameter files. A clash is refused before
// the test writes anything, in both programs: exit status 2, a line naming both files, and every file of the
// folder kept as it was (bytes, inode and time of last change). A character device may be written twice, and a
// test that runs no frame writes no trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

// ---- The network: the 1 x 1 convolution of group 1 whose output a slice of group 2 reads. A frame traces the
// group input (tr/t_0_5x3.y) and the convolution's output (tr/t_1_5x3.y) and writes tr/t_LayersMinMax.bin ----

constexpr int32_t kFrames = 2;

std::vector<uint8_t> frames() { return patternU8(kFrames * kConvInBytes, 81); }
std::vector<int8_t> weights() { return patternS8(static_cast<size_t>(kConvOutC) * kConvInC, 82, -4, 4); }

// net.bin, w.bin, in.bin and the empty folders out/ and tr/.
void writeInputs(const BenchDir &dir) {
  writeConvInputs(dir, frames(), weights());
}

ParamFile params() {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", "out/o.bin")
      .set("traceDumpBaseName", "tr/t_")
      .set("numFrames", kFrames)
      .set("runFullNet", 0);
}

// The inputs, and p1.txt holding `p` as the list's only test.
void writeTest(const BenchDir &dir, const ParamFile &p) {
  writeInputs(dir);
  dir.writeFile("p1.txt", p.text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
}

ParamFile calibrating(const std::string &outputNet) {
  return params().set("updateNetWithStats", 1).set("outputNetBinFile", outputNet);
}

// ---- The rows' set-ups ----

void calibratedOverWeights(const BenchDir &dir) { writeTest(dir, calibrating("./w.bin")); }

void calibratedOverFrames(const BenchDir &dir) { writeTest(dir, calibrating("out/../in.bin")); }

// An earlier output file that both name.
void calibratedOverOutput(const BenchDir &dir) {
  writeTest(dir, calibrating("out/./o.bin"));
  dir.writeFile("out/o.bin", patternU8(40, 83));
}

// The frames file lies where the statistics file is written.
void statisticsOverFrames(const BenchDir &dir) {
  writeTest(dir, params().set("inData", "tr/t_LayersMinMax.bin"));
  dir.writeFile("tr/t_LayersMinMax.bin", frames());
}

void recordedOverNetwork(const BenchDir &dir) {
  writeTest(dir, params().set("randInput", 1).set("writeInput", 1).set("inData", "./net.bin"));
}

void outputOverList(const BenchDir &dir) { writeTest(dir, params().set("outData", "list.txt")); }

void outputOverParamFile(const BenchDir &dir) { writeTest(dir, params().set("outData", "./p1.txt")); }

// p2.txt, the list's next test, sets up and releases its group without a frame: it writes nothing.
void outputOverLaterParamFile(const BenchDir &dir) {
  writeTest(dir, params().set("outData", "p2.txt"));
  dir.writeFile("p2.txt", params().set("numFrames", 0).text());
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt"}));
}

// An earlier statistics file, which the calibration would read the output frames from.
void outputOverCalibrationStatistics(const BenchDir &dir) {
  writeTest(dir, calibrating("out/cal.bin").set("outData", "tr/t_LayersMinMax.bin"));
  dir.writeFile("tr/t_LayersMinMax.bin", ByteWriter().s32({-3, 90}).bytes());
}

void outputOverTrace(const BenchDir &dir) { writeTest(dir, params().set("outData", "tr/t_0_5x3.y")); }

void traceOverFrames(const BenchDir &dir) {
  writeTest(dir, params().set("inData", "tr/t_0_5x3.y"));
  dir.writeFile("tr/t_0_5x3.y", frames());
}

// The convolution output's trace name is a link to the weights file.
void traceLinkToWeights(const BenchDir &dir) {
  writeTest(dir, params());
  ASSERT_EQ(symlink("../w.bin", dir.path("tr/t_1_5x3.y").c_str()), 0);
}

// The list itself is named like the group input's trace (the row's list).
void traceOverList(const BenchDir &dir) { writeTest(dir, params()); }

// No frame runs, so no trace is written over the frames file named like one.
void noFrameNoTrace(const BenchDir &dir) {
  writeTest(dir, params().set("inData", "tr/t_0_5x3.y").set("numFrames", 0));
  dir.writeFile("tr/t_0_5x3.y", frames());
}

void nullDeviceTwice(const BenchDir &dir) {
  writeTest(dir, calibrating("/dev/null").set("outData", "/dev/null"));
}

// ---- What the folder holds: every name under it (one level of folders), with each file's bytes, inode and
// time of last change (a folder's changes when a name in it is made or removed); a link as its target ----

struct Entry {
  std::string bytes;
  ino_t ino = 0;
  long long changed = 0; // nanoseconds
  bool operator==(const Entry &o) const { return bytes == o.bytes && ino == o.ino && changed == o.changed; }
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const BenchDir &dir) {
  Snapshot all;
  for (const std::string &sub : {std::string(), std::string("out"), std::string("tr")}) {
    const std::string folder = sub.empty() ? dir.path() : dir.path(sub);
    for (const auto &entry : folderContents(folder)) {
      const std::string name = sub.empty() ? entry.first : sub + "/" + entry.first;
      struct stat st;
      Entry e;
      e.bytes = entry.second;
      if (lstat(dir.path(name).c_str(), &st) == 0) {
        e.ino = st.st_ino;
        e.changed = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
      }
      all[name] = e;
    }
  }
  return all;
}

void expectUnchanged(const Snapshot &before, const Snapshot &after, const std::string &where) {
  for (const auto &entry : after) {
    const auto was = before.find(entry.first);
    if (was == before.end()) {
      ADD_FAILURE() << where << ": " << entry.first << " was made (" << entry.second.bytes.size() << " bytes)";
    } else if (!(was->second == entry.second)) {
      ADD_FAILURE() << where << ": " << entry.first << " changed: " << was->second.bytes.size() << " bytes, inode "
                    << was->second.ino << " before; " << entry.second.bytes.size() << " bytes, inode "
                    << entry.second.ino << " after";
    }
  }
  for (const auto &entry : before) {
    EXPECT_NE(after.count(entry.first), 0u) << where << ": " << entry.first << " was removed";
  }
}

// The run wrote the traces and the statistics file, and changed nothing else.
void checkTracesOnly(const Snapshot &before, const Snapshot &after, const std::string &where) {
  Snapshot rest = after;
  for (const char *name : {"tr/t_0_5x3.y", "tr/t_1_5x3.y", "tr/t_LayersMinMax.bin"}) {
    EXPECT_NE(rest.count(name), 0u) << where << ": " << name << " not written";
    rest.erase(name);
  }
  // The group input's trace holds the last frame.
  const std::vector<uint8_t> all = frames();
  EXPECT_EQ(after.count("tr/t_0_5x3.y") != 0 ? after.at("tr/t_0_5x3.y").bytes : "",
            asText(std::vector<uint8_t>(all.end() - kConvInBytes, all.end())))
      << where;
  // tr/ itself changed when the traces were made in it.
  Snapshot earlier = before;
  earlier.erase("tr");
  rest.erase("tr");
  expectUnchanged(earlier, rest, where);
}

// ---- The table ----

struct ClashCase {
  const char *name;
  void (*setup)(const BenchDir &dir);
  std::string line; // the refusal standard output holds; "" for a test that runs
  int exitStatus;   // both programs
  void (*check)(const Snapshot &before, const Snapshot &after, const std::string &where) = expectUnchanged;
  std::string list = "list.txt";
};

std::ostream &operator<<(std::ostream &os, const ClashCase &c) { return os << c.name; }

class E2eFileClashes : public ProgramTest<ClashCase> {};

TEST_P(E2eFileClashes, RefusedBeforeAnythingIsWritten) {
  const ClashCase &c = row();
  const std::string where = this->where();
  BenchDir dir;
  c.setup(dir);
  if (c.list != "list.txt") {
    ASSERT_EQ(rename(dir.path("list.txt").c_str(), dir.path(c.list).c_str()), 0);
  }
  const Snapshot before = snapshot(dir);
  const RunResult r = dir.run(path(), {c.list});

  EXPECT_EQ(r.exitCode, c.exitStatus) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.signal, 0) << where;
  EXPECT_EQ(r.err, "") << where;
  if (c.line.empty()) {
    EXPECT_EQ(r.out.find("the test is not run"), std::string::npos) << where << "\n" << r.out;
  } else {
    EXPECT_TRUE(foundInOrder(r.out, {"\nProcessing config file p1.txt !\n", c.line + "\n" + kUndefined})) << where;
    const std::string test = r.out.substr(0, r.out.find(kUndefined));
    expectNoneFound(test, {"ZARN_ConvolutionLayer", "Processing Frame Number"}, where);
  }
  c.check(before, snapshot(dir), where);
}

const std::string kNotRunEnd = "; the test is not run.";

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eFileClashes,
    ::testing::Combine(
        ::testing::Values(
            ClashCase{"outputNetBinFile over the weights file", calibratedOverWeights,
                      "outputNetBinFile = ./w.bin names the same file as paramsBinFile = w.bin: the calibrated "
                      "network would be written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"outputNetBinFile over the frames file", calibratedOverFrames,
                      "outputNetBinFile = out/../in.bin names the same file as inData = in.bin: the calibrated "
                      "network would be written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"outputNetBinFile over outData", calibratedOverOutput,
                      "outData = out/o.bin names the same file as outputNetBinFile = out/./o.bin: the output would "
                      "be written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"the statistics file over the frames file", statisticsOverFrames,
                      "the statistics file tr/t_LayersMinMax.bin of traceDumpBaseName = tr/t_ names the same file "
                      "as inData = tr/t_LayersMinMax.bin: the statistics would be written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"recorded frames over the network file", recordedOverNetwork,
                      "inData = ./net.bin names the same file as netBinFile = net.bin: the recorded frames would be "
                      "written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"outData over the list", outputOverList,
                      "outData = list.txt names the same file as the list list.txt: the output would be written "
                      "over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"outData over the parameter file", outputOverParamFile,
                      "outData = ./p1.txt names the same file as the parameter file p1.txt: the output would be "
                      "written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"outData over the parameter file of a later line", outputOverLaterParamFile,
                      "outData = p2.txt names the same file as the parameter file p2.txt of list line 1: the output "
                      "would be written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"outData over the statistics file of a calibration", outputOverCalibrationStatistics,
                      "outData = tr/t_LayersMinMax.bin names the same file as the statistics file "
                      "tr/t_LayersMinMax.bin of traceDumpBaseName = tr/t_: the output would be written over it" +
                          kNotRunEnd,
                      kNotRun},
            ClashCase{"outData over a trace file", outputOverTrace,
                      "outData = tr/t_0_5x3.y names the same file as the trace file tr/t_0_5x3.y of "
                      "traceDumpBaseName = tr/t_: the output would be written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"the group input's trace over the frames file", traceOverFrames,
                      "the trace file tr/t_0_5x3.y of traceDumpBaseName = tr/t_ names the same file as inData = "
                      "tr/t_0_5x3.y: the trace would be written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"the output's trace, a link to the weights file", traceLinkToWeights,
                      "the trace file tr/t_1_5x3.y of traceDumpBaseName = tr/t_ names the same file as "
                      "paramsBinFile = w.bin: the trace would be written over it" + kNotRunEnd,
                      kNotRun},
            ClashCase{"a trace file over the list", traceOverList,
                      "the trace file tr/t_0_5x3.y of traceDumpBaseName = tr/t_ names the same file as the list "
                      "tr/t_0_5x3.y: the trace would be written over it" + kNotRunEnd,
                      kNotRun, expectUnchanged, "tr/t_0_5x3.y"},
            ClashCase{"no frame, no trace over the frames file", noFrameNoTrace, "", kClean},
            ClashCase{"the null device as outData and outputNetBinFile", nullDeviceTwice, "", kClean,
                      checkTracesOnly}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// The same through a list read from a pipe: it is read whole before its first test, so its later lines are known.
class E2eFileClashesPipedList : public ::testing::TestWithParam<Program> {};

TEST_P(E2eFileClashesPipedList, LaterParamFileKept) {
  const char *program = programPath(GetParam());
  if (program[0] == '\0') {
    GTEST_SKIP() << "program not built";
  }
  const std::string where = std::string("a list read from a pipe") + programName(GetParam());
  BenchDir dir;
  outputOverLaterParamFile(dir);
  const Snapshot before = snapshot(dir);
  const RunResult r = dir.run("/bin/sh", {"-c", "cat list.txt | \"$0\" /dev/stdin", program});
  EXPECT_EQ(r.exitCode, kNotRun) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.err, "") << where;
  EXPECT_TRUE(foundInOrder(r.out, {"\nProcessing config file p1.txt !\n",
                                   "outData = p2.txt names the same file as the parameter file p2.txt of list line 1: "
                                   "the output would be written over it" + kNotRunEnd + "\n" + kUndefined,
                                   "\nProcessing config file p2.txt !\n", kEnd}))
      << where;
  expectUnchanged(before, snapshot(dir), where);
}

INSTANTIATE_TEST_SUITE_P(Programs, E2eFileClashesPipedList, ::testing::Values(kBench, kRef));

} // namespace
