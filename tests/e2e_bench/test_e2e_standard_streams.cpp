// The files a run was started writing (standard output's log, standard error's file), through both programs:
// a file the test writes that opens one of them, however spelt (a link to /dev/stdout, /dev/./stdout, the
// log's own name...), is written through the descriptor among the printed text, the earlier bytes and the
// report kept; a calibration whose statistics file is one is refused; /dev/stdout and its kin naming a
// descriptor the run was not started writing (standard streams closed at the start) are refused and no file gets
// another's bytes; a report that cannot be written is said and fails the run; a report into a non-blocking pipe
// read slowly arrives whole, and one on a file system of 2 MiB blocks leaves the program in the C library's
// pieces. Rows run as nobody when the tests run as root, with the streams set up as a root shell
// sets them up (`>> history.log`, `2>> err.log`).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

// ---- Running a program with its streams set up as a shell would ----

struct Streams {
  std::string in = "/dev/null"; // standard input, open for reading only
  std::string out;              // standard output's file, in the test folder
  bool outAppend = true;        // `>>` (else `>`)
  bool outDeadPipe = false;     // standard output is a pipe whose reader has gone
  bool outSlowPipe = false;     // standard output is a pipe of 4,096 bytes left non-blocking, read 512 bytes at a
                                // time with a pause between reads; what it read is written to `out` at the end
  std::string err = "err.txt";  // standard error's file
  bool errAppend = false;       // `2>>` (else `2>`)
  bool ignorePipe = false;      // SIGPIPE ignored, as `trap '' PIPE` leaves it
  bool inClosed = false;        // `<&-`
  bool outClosed = false;       // `>&-`
  bool errClosed = false;       // `2>&-`
  int extraFd = -1;             // another descriptor the program starts with, on `extraFile`, open by `extraFlags`
  std::string extraFile;
  int extraFlags = O_RDONLY;
};

// The commands of `argv` start in `folder` with its standard streams set up as `s` says (the pipes' ends given);
// never returns.
[[noreturn]] void execWithStreams(const std::string &folder, const std::vector<std::string> &argv, const Streams &s,
                                  int pipeOut) {
  if (chdir(folder.c_str()) != 0) {
    _exit(127);
  }
  const int in = open(s.in.c_str(), O_RDONLY);
  const int out =
      pipeOut >= 0 ? pipeOut : open(s.out.c_str(), O_WRONLY | O_CREAT | (s.outAppend ? O_APPEND : O_TRUNC), 0644);
  const int err = open(s.err.c_str(), O_WRONLY | O_CREAT | (s.errAppend ? O_APPEND : O_TRUNC), 0644);
  if (in < 0 || out < 0 || err < 0) {
    _exit(127);
  }
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (int fd : {in, out, err}) {
    if (fd > 2) close(fd);
  }
  if (s.extraFd > 2) {
    const int extra = open(s.extraFile.c_str(), s.extraFlags | O_CREAT, 0644);
    if (extra < 0 || dup2(extra, s.extraFd) < 0) {
      _exit(127);
    }
    if (extra != s.extraFd) close(extra);
  }
  if (s.inClosed) close(0);
  if (s.outClosed) close(1);
  if (s.errClosed) close(2);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    signal(sig, SIG_DFL);
  }
  if (s.ignorePipe) {
    signal(SIGPIPE, SIG_IGN);
  }
  const struct rlimit noCore = {0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

// The exit status, or 128 + the signal that ended the program; -1 when it could not be started or was killed
// after four minutes.
int launch(const BenchDir &dir, const std::vector<std::string> &argv, const Streams &s) {
  int pipeEnds[2] = {-1, -1};
  if (s.outDeadPipe || s.outSlowPipe) {
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
      return -1;
    }
    if (s.outDeadPipe) {
      close(pipeEnds[0]);
      pipeEnds[0] = -1;
    } else if (fcntl(pipeEnds[1], F_SETPIPE_SZ, 4096) < 0 ||
               fcntl(pipeEnds[1], F_SETFL, fcntl(pipeEnds[1], F_GETFL) | O_NONBLOCK) != 0 ||
               fcntl(pipeEnds[0], F_SETFL, fcntl(pipeEnds[0], F_GETFL) | O_NONBLOCK) != 0) {
      close(pipeEnds[0]);
      close(pipeEnds[1]);
      return -1;
    }
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execWithStreams(dir.path(), argv, s, pipeEnds[1]);
  }
  if (pipeEnds[1] >= 0) {
    close(pipeEnds[1]);
  }
  if (pid < 0) {
    if (pipeEnds[0] >= 0) close(pipeEnds[0]);
    return -1;
  }
  int status = 0;
  bool ended = false;
  std::string piped;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  for (;;) {
    if (!ended) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      ended = done == pid;
      if (done < 0 && errno != EINTR) break;
    }
    bool pipeOpen = false;
    if (pipeEnds[0] >= 0) {
      char chunk[512];
      const ssize_t n = read(pipeEnds[0], chunk, sizeof chunk);
      if (n > 0) piped.append(chunk, static_cast<size_t>(n));
      pipeOpen = n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
    }
    if (ended && !pipeOpen) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ended = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ended ? 0 : 5));
  }
  if (pipeEnds[0] >= 0) {
    close(pipeEnds[0]);
    dir.writeFile(s.out, piped);
  }
  if (!ended) {
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `program list.txt` as an ordinary user, behind the commands of `wrapper` (prlimit...). *why is set when the
// program cannot run so (the build folder out of nobody's reach, for instance): a list that does not exist
// must end it with status 2.
std::vector<std::string> commandAs(const BenchDir &dir, const char *program, std::string *why,
                                   const std::vector<std::string> &wrapper = {}) {
  std::vector<std::string> argv;
  if (!ordinaryUser(&argv, why)) {
    return {};
  }
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.push_back(program);
  std::vector<std::string> probe = argv;
  probe.push_back("no-such-list.txt");
  Streams s;
  s.out = "probe.txt";
  s.err = "probe.txt";
  const int status = launch(dir, probe, s);
  unlink(dir.path("probe.txt").c_str());
  if (status != kNotRun) {
    *why = std::string("cannot run ") + program + " as an ordinary user (status " + std::to_string(status) + ")";
    return {};
  }
  argv.push_back("list.txt");
  return argv;
}

// "1\n2\n...\n1000\n", as `seq 1 1000` writes it: the earlier bytes of a log.
std::string seqText() {
  std::string text;
  for (int i = 1; i <= 1000; i++) text += std::to_string(i) + "\n";
  return text;
}

// A file any user may write, as a log an ordinary user's run may open by name.
void writeShared(const BenchDir &dir, const std::string &name, const std::string &bytes) {
  dir.writeFile(name, bytes);
  chmod(dir.path(name).c_str(), 0666);
}

// ---- The network: a 1 x 1 convolution of group 1 whose output a slice of group 2 reads, two frames ----

constexpr int32_t kFrames = 2;
constexpr size_t kConvOutBytes = static_cast<size_t>(kConvOutC) * kConvH * kConvW;

std::vector<uint8_t> frames() { return patternU8(kFrames * kConvInBytes, 81); }
std::vector<int8_t> weights() { return patternS8(static_cast<size_t>(kConvOutC) * kConvInC, 82, -4, 4); }
std::string inputOf(int frame) { return asText(frames()).substr(frame * kConvInBytes, kConvInBytes); }
std::string outputOf(int frame) {
  return asText(reluConvOutput(frames(), weights())).substr(frame * kConvOutBytes, kConvOutBytes);
}

// net.bin, w.bin, in.bin and tr/ in a folder any user may write.
void writeInputs(const BenchDir &dir) {
  dir.writeFile("net.bin", reluConvNetwork(1));
  dir.writeFile("w.bin", ByteWriter().s8(weights()).bytes());
  dir.writeFile("in.bin", frames());
  dir.makeDir("tr");
  chmod(dir.path().c_str(), 0777);
  chmod(dir.path("tr").c_str(), 0777);
}

ParamFile baseParams() {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", "/dev/null")
      .set("writeOutput", 1)
      .set("traceDumpBaseName", "tr/t_")
      .set("numFrames", kFrames)
      .set("layersGroupId", 1)
      .set("runFullNet", 0);
}

const char *const kFrame0 = "Processing Frame Number : 0 \n";
const char *const kFrame1 = "Processing Frame Number : 1 \n";

// ---- A written file that opens the log ----

// Which file the test writes reaches the log.
enum Reach {
  kOutData,      // outData
  kTraceIn,      // the trace of the convolution's input, tr/t_0_5x3.y
  kTraceOut,     // the trace of its output, tr/t_1_5x3.y
  kStatistics,   // tr/t_LayersMinMax.bin, one frame
  kRecorded,     // inData with randInput and writeInput
  kCalibrated    // outputNetBinFile
};

struct LogCase {
  const char *name;
  Reach reach;
  std::string spelling; // the parameter's value (outData, inData, outputNetBinFile); a trace's is its own name
  std::string link;     // when not empty, a symbolic link of that name (or the trace's) to this
  bool toError;         // the log is standard error's file (`2>> err.log`), else standard output's (`>>`)
};

std::ostream &operator<<(std::ostream &os, const LogCase &c) { return os << c.name; }

class E2eWrittenIntoTheLog : public ProgramTest<LogCase> {};

std::string traceNameOf(Reach reach) {
  return reach == kTraceIn ? "tr/t_0_5x3.y" : reach == kTraceOut ? "tr/t_1_5x3.y" : "tr/t_LayersMinMax.bin";
}
bool isTrace(Reach reach) { return reach == kTraceIn || reach == kTraceOut || reach == kStatistics; }

// The parameters with the written file named `name`.
ParamFile paramsReaching(Reach reach, const std::string &name) {
  ParamFile p = baseParams();
  switch (reach) {
  case kOutData:
    p.set("outData", name);
    break;
  case kStatistics:
    p.set("numFrames", 1);
    break;
  case kRecorded:
    p.set("randInput", 1).set("writeInput", 1).set("inData", name);
    break;
  case kCalibrated:
    p.set("updateNetWithStats", 1).set("outputNetBinFile", name);
    break;
  default:
    break;
  }
  return p;
}

// The file is written through the descriptor: the log holds its earlier bytes, then the report with each
// write of the file after the text printed before it; no other file is made, and the link stays a link.
TEST_P(E2eWrittenIntoTheLog, ThroughTheDescriptorAmongTheText) {
  const LogCase &c = row();
  const std::string where = this->where();

  // The same test writing a regular file: its text, and the bytes of a file whose values the plain model
  // does not give (recorded random frames, statistics, calibrated network).
  BenchDir plainDir;
  writeInputs(plainDir);
  plainDir.writeFile("p1.txt", paramsReaching(c.reach, "plain.bin").text());
  plainDir.writeFile("list.txt", configList({"p1.txt"}));
  std::string why;
  std::vector<std::string> argv = commandAs(plainDir, path(), &why);
  if (argv.empty()) {
    GTEST_SKIP() << where << ": " << why;
  }
  Streams plainStreams;
  plainStreams.out = "out.txt";
  plainStreams.outAppend = false;
  ASSERT_EQ(launch(plainDir, argv, plainStreams), kClean) << where << "\n" << asText(plainDir.readFile("out.txt"))
                                                          << asText(plainDir.readFile("err.txt"));
  const std::string plainOut = asText(plainDir.readFile("out.txt"));
  const std::string plainFile =
      asText(plainDir.readFile(isTrace(c.reach) ? traceNameOf(c.reach) : std::string("plain.bin")));

  BenchDir dir;
  writeInputs(dir);
  dir.writeFile("p1.txt", paramsReaching(c.reach, c.spelling).text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
  const std::string linkName = isTrace(c.reach) ? traceNameOf(c.reach) : c.spelling;
  if (!c.link.empty()) {
    ASSERT_EQ(symlink(c.link.c_str(), dir.path(linkName).c_str()), 0) << where;
  }
  const std::string earlier = seqText();
  writeShared(dir, "history.log", earlier);
  writeShared(dir, "err.log", earlier);
  Streams s;
  s.out = c.toError ? "out.txt" : "history.log";
  s.outAppend = !c.toError;
  s.err = c.toError ? "err.log" : "err.txt";
  s.errAppend = c.toError;
  const int status = launch(dir, argv, s);

  std::vector<std::pair<std::string, std::string>> marked;
  switch (c.reach) {
  case kOutData:
    marked = {{kFrame0, outputOf(0)}, {kFrame1, outputOf(1)}};
    break;
  case kTraceIn:
    marked = {{kFrame0, inputOf(0)}, {kFrame1, inputOf(1)}};
    break;
  case kTraceOut:
    marked = {{kFrame0, outputOf(0)}, {kFrame1, outputOf(1)}};
    break;
  case kStatistics:
    marked = {{kFrame0, plainFile}};
    break;
  case kRecorded:
    ASSERT_EQ(plainFile.size(), kFrames * kConvInBytes) << where;
    marked = {{kFrame0, plainFile.substr(0, kConvInBytes)}, {kFrame1, plainFile.substr(kConvInBytes)}};
    break;
  case kCalibrated:
    marked = {{kFrame1, plainFile}};
    break;
  }
  const std::string out = asText(dir.readFile(c.toError ? "out.txt" : "history.log"));
  const std::string err = asText(dir.readFile(c.toError ? "err.log" : "err.txt"));
  EXPECT_EQ(status, kClean) << where << "\n" << out << err;
  if (c.toError) {
    EXPECT_EQ(out, plainOut) << where;
    for (auto &m : marked) m.first = "";
    ASSERT_EQ(err.substr(0, earlier.size()), earlier) << where << ": the log's earlier bytes are not kept";
    expectFramesAmongText(err.substr(earlier.size()), "", marked, where, "a run writing regular files");
  } else {
    EXPECT_EQ(err, "") << where;
    ASSERT_EQ(out.substr(0, earlier.size()), earlier) << where << ": the log's earlier bytes are not kept";
    expectFramesAmongText(out.substr(earlier.size()), plainOut, marked, where, "a run writing regular files");
  }

  // Nothing else made or changed: the inputs, the link and the traces that are files.
  Folder expected = {{"net.bin", asText(reluConvNetwork(1))},
                     {"w.bin", asText(ByteWriter().s8(weights()).bytes())},
                     {"in.bin", asText(frames())},
                     {"tr", "<folder>"},
                     {"p1.txt", asText(dir.readFile("p1.txt"))},
                     {"list.txt", configList({"p1.txt"})},
                     {"history.log", c.toError ? earlier : out},
                     {"err.log", c.toError ? err : earlier},
                     {c.toError ? "out.txt" : "err.txt", c.toError ? out : err}};
  if (!c.link.empty() && !isTrace(c.reach)) {
    expected[linkName] = "-> " + c.link;
  }
  EXPECT_EQ(folderContents(dir.path()), expected) << where;
  std::set<std::string> traces = {"t_0_5x3.y", "t_1_5x3.y", "t_LayersMinMax.bin"};
  EXPECT_EQ(folderNames(dir.path("tr")), traces) << where;
  if (isTrace(c.reach)) {
    EXPECT_EQ(folderContents(dir.path("tr"))[linkName.substr(3)], "-> " + c.link) << where;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eWrittenIntoTheLog,
    ::testing::Combine(
        ::testing::Values(LogCase{"outData a link to /dev/stdout", kOutData, "lnk", "/dev/stdout", false},
                          LogCase{"outData /dev/./stdout", kOutData, "/dev/./stdout", "", false},
                          LogCase{"outData /dev//stdout", kOutData, "/dev//stdout", "", false},
                          LogCase{"outData /proc/thread-self/fd/1", kOutData, "/proc/thread-self/fd/1", "", false},
                          LogCase{"outData /dev/fd/./1", kOutData, "/dev/fd/./1", "", false},
                          LogCase{"outData the log's own name", kOutData, "history.log", "", false},
                          LogCase{"outData a link to the log", kOutData, "lnk", "history.log", false},
                          LogCase{"outData standard error's file", kOutData, "err.log", "", true},
                          LogCase{"outData a link to /dev/stderr", kOutData, "lnk", "/dev/stderr", true},
                          LogCase{"a trace of an input linked to /dev/stdout", kTraceIn, "", "/dev/stdout", false},
                          LogCase{"a trace of an output linked to the log", kTraceOut, "", "../history.log", false},
                          LogCase{"a trace linked to standard error's file", kTraceOut, "", "../err.log", true},
                          LogCase{"the statistics file linked to /dev/stdout", kStatistics, "", "/dev/stdout", false},
                          LogCase{"recorded frames into the log", kRecorded, "history.log", "", false},
                          LogCase{"recorded frames through a link to /dev/fd/1", kRecorded, "lnk", "/dev/fd/1",
                                  false},
                          LogCase{"the calibrated network into the log", kCalibrated, "history.log", "", false},
                          LogCase{"the calibrated network through /dev/./stdout", kCalibrated, "/dev/./stdout", "",
                                  false}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// ---- Refused, or not the log ----

struct NotLogCase {
  const char *name;
  std::function<void(const BenchDir &, ParamFile *)> setUp; // links and parameters of the row
  std::string stdinFile;                                    // standard input's file, or "" for /dev/null
  bool ordinaryOnly;                                        // only an ordinary user's run shows it
  int status;
  std::vector<std::string> lines; // on standard output, in order, after the log's earlier bytes
  std::string err;                // standard error, whole
  std::map<std::string, std::string> files; // files of the test folder afterwards (links as "-> target")
};

std::ostream &operator<<(std::ostream &os, const NotLogCase &c) { return os << c.name; }

class E2eLogNotWritten : public ProgramTest<NotLogCase> {};

// Every file kept as it was, the log holding its earlier bytes and then the report, and nothing else made.
TEST_P(E2eLogNotWritten, RefusedOrWrittenAsItsOwnFile) {
  const NotLogCase &c = row();
  const std::string where = this->where();
  BenchDir dir;
  writeInputs(dir);
  ParamFile p = baseParams();
  c.setUp(dir, &p);
  dir.writeFile("p1.txt", p.text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
  const std::string earlier = seqText();
  if (!dir.exists("history.log")) {
    writeShared(dir, "history.log", earlier);
  }
  std::string why;
  std::vector<std::string> argv = commandAs(dir, path(), &why);
  if (argv.empty()) {
    GTEST_SKIP() << where << ": " << why;
  }
  if (c.ordinaryOnly && geteuid() != 0) {
    GTEST_SKIP() << where << ": the tests do not run as root, so the log is the user's own";
  }
  Streams s;
  s.out = "history.log";
  if (!c.stdinFile.empty()) s.in = c.stdinFile;
  const int status = launch(dir, argv, s);
  const std::string log = asText(dir.readFile("history.log"));
  const std::string err = asText(dir.readFile("err.txt"));
  EXPECT_EQ(status, c.status) << where << "\n" << log << err;
  EXPECT_EQ(err, c.err) << where;
  ASSERT_EQ(log.substr(0, earlier.size()), earlier) << where << ": the log's earlier bytes are not kept";
  EXPECT_TRUE(foundInOrder(log.substr(earlier.size()), c.lines)) << where;

  Folder expected = {{"net.bin", asText(reluConvNetwork(1))},
                     {"w.bin", asText(ByteWriter().s8(weights()).bytes())},
                     {"in.bin", asText(frames())},
                     {"tr", "<folder>"},
                     {"p1.txt", p.text()},
                     {"list.txt", configList({"p1.txt"})},
                     {"history.log", log},
                     {"err.txt", err}};
  for (const auto &f : c.files) {
    expected[f.first] = f.second;
  }
  Folder got = folderContents(dir.path());
  got.erase("tr");
  expected.erase("tr");
  EXPECT_EQ(got, expected) << where;
}

void linkStatisticsToStdout(const BenchDir &dir, ParamFile *p) {
  ASSERT_EQ(symlink("/dev/stdout", dir.path("tr/t_LayersMinMax.bin").c_str()), 0);
  p->set("updateNetWithStats", 1).set("outputNetBinFile", "cal.bin");
}
void linkStatisticsToTheLog(const BenchDir &dir, ParamFile *p) {
  ASSERT_EQ(symlink("../history.log", dir.path("tr/t_LayersMinMax.bin").c_str()), 0);
  p->set("updateNetWithStats", 1).set("outputNetBinFile", "net.bin");
}
void outputAndTraceReachTheLog(const BenchDir &dir, ParamFile *p) {
  ASSERT_EQ(symlink("/dev/stdout", dir.path("lnk").c_str()), 0);
  ASSERT_EQ(symlink("../history.log", dir.path("tr/t_1_5x3.y").c_str()), 0);
  p->set("outData", "lnk");
}
// The log belongs to root, mode 0644: the ordinary user may not open it by name.
void logTheUserMayNotOpen(const BenchDir &dir, ParamFile *p) {
  dir.writeFile("history.log", seqText());
  chmod(dir.path("history.log").c_str(), 0644);
  ASSERT_EQ(symlink("/dev/stdout", dir.path("lnk").c_str()), 0);
  p->set("outData", "lnk");
}
void outputIsStandardInput(const BenchDir &dir, ParamFile *p) {
  writeShared(dir, "stdin.bin", asText(patternU8(100, 83)));
  p->set("outData", "stdin.bin");
}

const std::string kNotRunLine = "the test is not run.\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eLogNotWritten,
    ::testing::Combine(
        ::testing::Values(
            NotLogCase{"a calibration whose statistics file is a link to /dev/stdout", linkStatisticsToStdout, "",
                       false, kNotRun,
                       {"the statistics file tr/t_LayersMinMax.bin of traceDumpBaseName = tr/t_ is the file standard "
                        "output writes to: a calibration reads its statistics back by name and would take what is "
                        "written there as the ranges; the test is not run.\n",
                        kUndefined},
                       "",
                       {}},
            NotLogCase{"a calibration over its own network whose statistics file is a link to the log",
                       linkStatisticsToTheLog, "", false, kNotRun,
                       {"the statistics file tr/t_LayersMinMax.bin of traceDumpBaseName = tr/t_ is the file standard "
                        "output writes to: a calibration reads its statistics back by name and would take what is "
                        "written there as the ranges; the test is not run.\n",
                        kUndefined},
                       "",
                       {}},
            NotLogCase{"outData and a trace that reach the log clash", outputAndTraceReachTheLog, "", false, kNotRun,
                       {"outData = lnk names the same file as the trace file tr/t_1_5x3.y of traceDumpBaseName = "
                        "tr/t_: the output would be written over it; the test is not run.\n",
                        kUndefined},
                       "",
                       {{"lnk", "-> /dev/stdout"}}},
            NotLogCase{"a link to a log the user may not open is refused", logTheUserMayNotOpen, "", true, kNotRun,
                       {kFrame0, kUndefined},
                       "Could not open lnk file for writing: Permission denied\n",
                       {{"lnk", "-> /dev/stdout"}}},
            NotLogCase{"standard input's file is no log: replaced", outputIsStandardInput, "stdin.bin", false,
                       kClean,
                       {kFrame0, kFrame1, kEnd},
                       "",
                       {{"stdin.bin", outputOf(0) + outputOf(1)}}}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// ---- Descriptors the program was not started writing ----

struct ClosedCase {
  const char *name;
  std::function<void(const BenchDir &, ParamFile *, Streams *)> setUp; // parameters, streams and links of the row
  int status;
  std::vector<std::string> lines;           // on standard output (out.txt), in order, when it is open
  std::string err;                          // standard error, whole
  std::map<std::string, std::string> files; // files of the test folder afterwards (links as "-> target")
  size_t recordedBytes;                     // when not 0, rec.in holds that many bytes of recorded frames
};

std::ostream &operator<<(std::ostream &os, const ClosedCase &c) { return os << c.name; }

class E2eNotStartedWriting : public ProgramTest<ClosedCase> {};

// rec.in holds earlier bytes; a test that is refused keeps it, and no file ever receives another file's bytes:
// nothing but what the row names is made or changed.
TEST_P(E2eNotStartedWriting, RefusedOrWrittenAsItsOwnFile) {
  const ClosedCase &c = row();
  const std::string where = this->where();
  BenchDir dir;
  writeInputs(dir);
  const std::string earlier = seqText();
  writeShared(dir, "rec.in", earlier);
  ParamFile p = baseParams();
  Streams s;
  s.out = "out.txt";
  s.outAppend = false;
  c.setUp(dir, &p, &s);
  dir.writeFile("p1.txt", p.text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
  std::string why;
  std::vector<std::string> argv = commandAs(dir, path(), &why);
  if (argv.empty()) {
    GTEST_SKIP() << where << ": " << why;
  }
  const int status = launch(dir, argv, s);
  const std::string out = asText(dir.readFile("out.txt"));
  const std::string err = asText(dir.readFile("err.txt"));
  EXPECT_EQ(status, c.status) << where << "\n" << out << err;
  EXPECT_EQ(err, c.err) << where;
  EXPECT_TRUE(foundInOrder(out, c.lines)) << where;
  if (s.outClosed) {
    EXPECT_EQ(out, "") << where;
  }

  Folder expected = {{"net.bin", asText(reluConvNetwork(1))},
                     {"w.bin", asText(ByteWriter().s8(weights()).bytes())},
                     {"in.bin", asText(frames())},
                     {"p1.txt", p.text()},
                     {"list.txt", configList({"p1.txt"})},
                     {"rec.in", earlier},
                     {"out.txt", out},
                     {"err.txt", err}};
  for (const auto &f : c.files) {
    expected[f.first] = f.second;
  }
  Folder got = folderContents(dir.path());
  got.erase("tr");
  if (c.recordedBytes != 0) {
    EXPECT_EQ(got["rec.in"].size(), c.recordedBytes) << where << ": rec.in holds other bytes than the frames";
    expected.erase("rec.in");
    got.erase("rec.in");
  }
  EXPECT_EQ(got, expected) << where;
}

void recordToRecIn(ParamFile *p) { p->set("randInput", 1).set("writeInput", 1).set("inData", "rec.in"); }

// `<&- >&-`: frames recorded to rec.in, the output to `outData`.
std::function<void(const BenchDir &, ParamFile *, Streams *)> closedInOutRecording(const std::string &outData) {
  return [outData](const BenchDir &, ParamFile *p, Streams *s) {
    recordToRecIn(p);
    p->set("outData", outData);
    s->inClosed = true;
    s->outClosed = true;
  };
}

void recordedFramesToProcSelfFd1(const BenchDir &, ParamFile *p, Streams *s) {
  p->set("randInput", 1).set("writeInput", 1).set("inData", "/proc/self/fd/1").set("outData", "o.bin");
  s->outClosed = true;
}
void outputLinkedToClosedStdout(const BenchDir &dir, ParamFile *p, Streams *s) {
  ASSERT_EQ(symlink("/dev/stdout", dir.path("lnk").c_str()), 0);
  recordToRecIn(p);
  p->set("outData", "lnk");
  s->inClosed = true;
  s->outClosed = true;
}
void outputToClosedStderr(const BenchDir &, ParamFile *p, Streams *s) {
  p->set("outData", "/dev/stderr");
  s->errClosed = true;
}
void calibratedNetworkToClosedStderr(const BenchDir &, ParamFile *p, Streams *s) {
  p->set("updateNetWithStats", 1).set("outputNetBinFile", "/dev/stderr");
  s->errClosed = true;
}
void recordedFramesToClosedStdin(const BenchDir &, ParamFile *p, Streams *s) {
  p->set("randInput", 1).set("writeInput", 1).set("inData", "/dev/stdin");
  s->inClosed = true;
}
void outputToDescriptor7NotOpen(const BenchDir &, ParamFile *p, Streams *) { p->set("outData", "/dev/fd/7"); }
void outputToDescriptor7ForReading(const BenchDir &dir, ParamFile *p, Streams *s) {
  writeShared(dir, "d7.bin", "read only\n");
  p->set("outData", "/proc/self/fd/7");
  s->extraFd = 7;
  s->extraFile = "d7.bin";
  s->extraFlags = O_RDONLY;
}
void outputToDescriptor7ForWriting(const BenchDir &, ParamFile *p, Streams *s) {
  p->set("outData", "/dev/fd/7");
  s->extraFd = 7;
  s->extraFile = "d7.bin";
  s->extraFlags = O_WRONLY | O_TRUNC;
}
void outputToFileStdoutClosed(const BenchDir &, ParamFile *p, Streams *s) {
  p->set("outData", "o.bin");
  s->outClosed = true;
}

const std::string kBadDescriptor = "Could not write standard output: Bad file descriptor\n";
const std::string kNotOpenAtStart = ", which was not open for writing when the program started; the test is not "
                                    "run.\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eNotStartedWriting,
    ::testing::Combine(
        ::testing::Values(
            ClosedCase{"<&- >&-, frames recorded to rec.in, outData /dev/stdout", closedInOutRecording("/dev/stdout"),
                       kNotRun, {}, kBadDescriptor, {}, 0},
            ClosedCase{"<&- >&-, frames recorded to rec.in, outData /dev/fd/1", closedInOutRecording("/dev/fd/1"),
                       kNotRun, {}, kBadDescriptor, {}, 0},
            ClosedCase{">&-, recorded frames to /proc/self/fd/1", recordedFramesToProcSelfFd1, kNotRun, {},
                       kBadDescriptor, {}, 0},
            ClosedCase{"<&- >&-, frames recorded to rec.in, outData a link to /dev/stdout",
                       outputLinkedToClosedStdout, kNotRun, {},
                       "Could not open lnk file for writing: Is a directory\n" + kBadDescriptor,
                       {{"lnk", "-> /dev/stdout"}}, kFrames * kConvInBytes},
            ClosedCase{"2>&-, outData /dev/stderr", outputToClosedStderr, kNotRun,
                       {"outData = /dev/stderr names standard error" + kNotOpenAtStart, kUndefined, kEnd}, "", {}, 0},
            ClosedCase{"2>&-, the calibrated network to /dev/stderr", calibratedNetworkToClosedStderr, kNotRun,
                       {"outputNetBinFile = /dev/stderr names standard error" + kNotOpenAtStart, kUndefined, kEnd},
                       "", {}, 0},
            ClosedCase{"<&-, frames recorded to /dev/stdin, which opens the folder in its place",
                       recordedFramesToClosedStdin, kNotRun, {kFrame0, kUndefined, kEnd},
                       "Could not open /dev/stdin file for writing: Is a directory\n", {}, 0},
            ClosedCase{"outData /dev/fd/7, descriptor 7 not open", outputToDescriptor7NotOpen, kNotRun,
                       {"outData = /dev/fd/7 names descriptor 7" + kNotOpenAtStart, kUndefined, kEnd}, "", {}, 0},
            ClosedCase{"outData /proc/self/fd/7, descriptor 7 open for reading only", outputToDescriptor7ForReading,
                       kNotRun,
                       {"outData = /proc/self/fd/7 names descriptor 7" + kNotOpenAtStart, kUndefined, kEnd}, "",
                       {{"d7.bin", "read only\n"}}, 0},
            ClosedCase{"outData /dev/fd/7, descriptor 7 open for writing", outputToDescriptor7ForWriting, kClean,
                       {kFrame0, kFrame1, kEnd}, "", {{"d7.bin", outputOf(0) + outputOf(1)}}, 0},
            ClosedCase{">&-, outData o.bin", outputToFileStdoutClosed, kNotRun, {}, kBadDescriptor,
                       {{"o.bin", outputOf(0) + outputOf(1)}}, 0}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// ---- A report that cannot be written ----

// kSlowPipe: a pipe left non-blocking and read slowly (Streams::outSlowPipe). kHugeBlocks: the log on a tmpfs
// mounted huge=always, whose files report 2 MiB blocks (runWithLogOnHugeTmpfs).
enum Report { kFileLimit, kFull, kDeadPipe, kPlainFile, kSlowPipe, kHugeBlocks };

// The C library's buffer for standard output: BUFSIZ, or a file's block size where that is smaller.
constexpr size_t kCLibraryBuffer = 8192;

// The trace of the bundled small network's input, 12,288 bytes a frame.
const std::string kLateTrace = "late_trace_0_64x64.y";
constexpr size_t kLateTraceBytes = 64 * 64 * 3;

// A run whose log is on a tmpfs of its own, stopped partway by a trace written into a pipe.
struct PausedRun {
  std::string skip;       // why the run could not be made so, or ""
  int status = -1;        // as launch() returns it
  std::string logAtPause; // the log while the run waits for the pipe's reader
  std::string log;        // the log at the end
  std::string piped;      // what the trace pipe carried
};

// `argv` in `dir` with standard output on run.log in a tmpfs mounted huge=always over dir/mnt, in a mount
// namespace of a process of its own (which waits for the program, so that the log can be read through its
// /proc/<pid>/root); the trace `fifo` a named pipe of 4,096 bytes that is not read until it is full, so that the
// program waits in the write of a trace: what it printed before is then in the log, but for what its buffer holds.
PausedRun runWithLogOnHugeTmpfs(const BenchDir &dir, const std::vector<std::string> &argv, const std::string &fifo) {
  PausedRun run;
  char *real = realpath(dir.path().c_str(), nullptr);
  const std::string folder = real != nullptr ? real : dir.path();
  free(real);
  const std::string mountPoint = folder + "/mnt";
  dir.makeDir("mnt");
  if (mkfifo(dir.path(fifo).c_str(), 0666) != 0 || chmod(dir.path(fifo).c_str(), 0666) != 0) {
    run.skip = "cannot make a named pipe";
    return run;
  }
  const int reader = open(dir.path(fifo).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const int pipeSize = reader >= 0 ? fcntl(reader, F_SETPIPE_SZ, 4096) : -1;
  int report[2] = {-1, -1};
  if (pipeSize <= 0 || pipe2(report, O_CLOEXEC) != 0) {
    run.skip = "cannot open the named pipe's reading end";
    if (reader >= 0) close(reader);
    return run;
  }
  const pid_t holder = fork();
  if (holder == 0) {
    // {errno of the set-up, the log's block size}
    long long said[2] = {0, 0};
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "huge=always,size=64m") != 0) {
      said[0] = errno;
    }
    const int log = said[0] != 0 ? -1 : open((mountPoint + "/run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    struct stat st;
    if (said[0] == 0 && (log < 0 || fstat(log, &st) != 0)) {
      said[0] = errno;
    }
    said[1] = said[0] == 0 ? static_cast<long long>(st.st_blksize) : 0;
    if (write(report[1], said, sizeof said) != static_cast<ssize_t>(sizeof said) || said[0] != 0 ||
        said[1] <= static_cast<long long>(kCLibraryBuffer)) {
      _exit(127);
    }
    const pid_t program = fork();
    if (program == 0) {
      Streams s;
      execWithStreams(folder, argv, s, log);
    }
    close(log);
    int status = 0;
    while (program > 0 && waitpid(program, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(program < 0 ? 127 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  close(report[1]);
  long long said[2] = {-1, 0};
  const bool heard = holder > 0 && read(report[0], said, sizeof said) == static_cast<ssize_t>(sizeof said);
  close(report[0]);
  auto endHolder = [&]() {
    int status = 0;
    if (holder > 0 && waitpid(holder, &status, 0) == holder) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  };
  if (!heard || said[0] != 0 || said[1] <= static_cast<long long>(kCLibraryBuffer)) {
    run.skip = !heard ? "cannot start a process in a mount namespace of its own"
               : said[0] != 0
                   ? std::string("cannot mount a tmpfs with huge=always in a mount namespace of the test's own: ") +
                         strerror(static_cast<int>(said[0]))
                   : "the tmpfs mounted huge=always reports blocks of " + std::to_string(said[1]) +
                         " bytes, no larger than the C library's buffer";
    endHolder();
    close(reader);
    return run;
  }

  // Until the pipe is full, or the program has ended (it should not have).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  for (;;) {
    int queued = 0;
    if (ioctl(reader, FIONREAD, &queued) == 0 && queued >= pipeSize) break;
    int status = 0;
    if (waitpid(holder, &status, WNOHANG) == holder) {
      close(reader);
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return run;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int log = open(("/proc/" + std::to_string(holder) + "/root" + mountPoint + "/run.log").c_str(),
                       O_RDONLY | O_CLOEXEC);
  auto readAll = [](int fd, std::string *into, bool fromStart) {
    char chunk[4096];
    off_t at = 0;
    for (;;) {
      const ssize_t n = fromStart ? pread(fd, chunk, sizeof chunk, at) : read(fd, chunk, sizeof chunk);
      if (n > 0) {
        into->append(chunk, static_cast<size_t>(n));
        at += n;
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  };
  if (log >= 0) {
    readAll(log, &run.logAtPause, true);
  } else {
    run.skip = "cannot read the log through /proc/<pid>/root of the process that holds the mount";
  }
  fcntl(reader, F_SETFL, fcntl(reader, F_GETFL) & ~O_NONBLOCK);
  readAll(reader, &run.piped, false);
  close(reader);
  endHolder();
  if (log >= 0) {
    readAll(log, &run.log, true); // the tmpfs stays while its file is open
    close(log);
  }
  return run;
}

struct ReportCase {
  const char *name;
  std::function<void(const BenchDir &)> setUp; // writes list.txt and what it names
  Report report;
  int benchStatus, refStatus;
  std::string err; // standard error, whole
};

std::ostream &operator<<(std::ostream &os, const ReportCase &c) { return os << c.name; }

class E2eReportNotWritten : public ProgramTest<ReportCase> {};

// Three tests of the bundled small network, its files copied into the test folder.
void threeSmallTests(const BenchDir &dir) {
  const std::string root = std::string(sourceRootPath()) + "/testvecs/";
  dir.writeFile("small_net.bin", readFile(root + "network/small_net.bin"));
  dir.writeFile("small_params.bin", readFile(root + "network/small_params.bin"));
  dir.writeFile("small_in.bin", readFile(root + "input/small_in.bin"));
  dir.writeFile("small.txt", ParamFile()
                                 .set("netBinFile", "small_net.bin")
                                 .set("paramsBinFile", "small_params.bin")
                                 .set("inData", "small_in.bin")
                                 .set("outData", "small_out.bin")
                                 .set("traceDumpBaseName", "small_trace_")
                                 .set("numFrames", 2)
                                 .set("layersGroupId", 1)
                                 .set("writeOutput", 1)
                                 .text());
  dir.writeFile("list.txt", configList({"small.txt", "small.txt", "small.txt"}));
  chmod(dir.path().c_str(), 0777);
}

// A layer that FAILED in orvel_bench (PASSED in orvel_bench_ref).
void failedLayer(const BenchDir &dir) {
  writeStyle0BatchNorm(dir, "bn.txt");
  dir.writeFile("list.txt", configList({"bn.txt"}));
  chmod(dir.path().c_str(), 0777);
}

void parserFails(const BenchDir &dir) {
  dir.writeFile("list.txt", configList({"missing.txt"}));
  chmod(dir.path().c_str(), 0777);
}

// Two tests of the small network, then one that traces into late_trace_ (kLateTrace).
void threeSmallTestsTracingLate(const BenchDir &dir) {
  threeSmallTests(dir);
  dir.writeFile("late.txt", asText(dir.readFile("small.txt")) + "traceDumpBaseName = late_trace_\n");
  dir.writeFile("list.txt", configList({"small.txt", "small.txt", "late.txt"}));
}

// The run's files and report match a run whose report is written whole, as far as the report got; the status
// says the report was not written.
TEST_P(E2eReportNotWritten, SaidAndTheStatusFails) {
  const ReportCase &c = row();
  const std::string where = this->where();
  BenchDir plainDir, dir;
  c.setUp(plainDir);
  c.setUp(dir);
  std::string why;
  const std::vector<std::string> plainArgv = commandAs(plainDir, path(), &why);
  const std::vector<std::string> argv =
      commandAs(dir, path(), &why,
                c.report == kFileLimit ? std::vector<std::string>{"/usr/bin/prlimit", "--fsize=20000"}
                                       : std::vector<std::string>{});
  if (plainArgv.empty() || argv.empty()) {
    GTEST_SKIP() << where << ": " << why;
  }
  Streams plainStreams;
  plainStreams.out = "run.log";
  plainStreams.outAppend = false;
  const int plainStatus = launch(plainDir, plainArgv, plainStreams);
  const int expected = program() == kBench ? c.benchStatus : c.refStatus;

  Streams s;
  s.out = c.report == kFull ? "/dev/full" : "run.log";
  s.outAppend = false;
  s.outDeadPipe = c.report == kDeadPipe;
  s.outSlowPipe = c.report == kSlowPipe;
  s.ignorePipe = c.report == kDeadPipe;
  PausedRun paused;
  if (c.report == kHugeBlocks) {
    paused = runWithLogOnHugeTmpfs(dir, argv, kLateTrace);
    if (!paused.skip.empty()) {
      GTEST_SKIP() << where << ": " << paused.skip;
    }
  }
  const int status = c.report == kHugeBlocks ? paused.status : launch(dir, argv, s);
  EXPECT_EQ(status, expected) << where << "\n" << asText(dir.readFile("err.txt"));
  EXPECT_EQ(asText(dir.readFile("err.txt")), c.err) << where;

  // The files the tests wrote are those of the run whose report was written; the report is its first bytes.
  Folder plain = folderContents(plainDir.path()), got = folderContents(dir.path());
  const std::string report = plain["run.log"];
  if (c.report == kHugeBlocks) {
    // Stopped in the last test's first trace: what the two tests before it printed has left the program, but
    // for what one buffer of the C library's size holds.
    const size_t lastTest = report.find("\nProcessing config file late.txt !\n");
    ASSERT_NE(lastTest, std::string::npos) << where;
    EXPECT_GE(paused.logAtPause.size() + kCLibraryBuffer, lastTest)
        << where << ": while the run waited, the log held " << paused.logAtPause.size() << " bytes of the "
        << lastTest << " printed before the last test";
    EXPECT_TRUE(paused.logAtPause == report.substr(0, paused.logAtPause.size())) << where;
    EXPECT_TRUE(paused.log == report) << where << ": the log holds " << paused.log.size() << " bytes, not the "
                                      << report.size() << " of the report";
    ASSERT_EQ(paused.piped.size(), 2 * kLateTraceBytes) << where;
    EXPECT_TRUE(paused.piped.substr(kLateTraceBytes) == plain[kLateTrace]) << where;
    plain.erase(kLateTrace);
    got.erase(kLateTrace);
    got.erase("mnt");
  } else if (c.report == kFileLimit) {
    ASSERT_GT(report.size(), 20000u) << where << ": the whole report fits the limit";
    EXPECT_TRUE(got["run.log"] == report.substr(0, 20000)) << where << ": run.log holds " << got["run.log"].size()
                                                           << " bytes, not the report's first 20,000";
  } else if (c.report == kPlainFile || c.report == kSlowPipe) {
    EXPECT_EQ(plainStatus, expected) << where;
    EXPECT_TRUE(got["run.log"] == report) << where << ": run.log holds " << got["run.log"].size() << " bytes, not the "
                                          << report.size() << " of the report";
  }
  plain.erase("run.log");
  got.erase("run.log");
  plain.erase("err.txt");
  got.erase("err.txt");
  EXPECT_EQ(got, plain) << where;
}

const std::string kTooLarge = "Could not write standard output: File too large\n";
const std::string kNoSpace = "Could not write standard output: No space left on device\n";
const std::string kBrokenPipe = "Could not write standard output: Broken pipe\n";
const std::string kMissingParams = "Parameter file missing.txt: No such file or directory\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eReportNotWritten,
    ::testing::Combine(
        ::testing::Values(
            ReportCase{"three small tests whose report is written whole", threeSmallTests, kPlainFile, kClean, kClean,
                       ""},
            ReportCase{"three small tests into a non-blocking pipe of 4,096 bytes read slowly", threeSmallTests,
                       kSlowPipe, kClean, kClean, ""},
            ReportCase{"three small tests logged on a tmpfs of 2 MiB blocks, stopped in the last one's trace",
                       threeSmallTestsTracingLate, kHugeBlocks, kClean, kClean, ""},
            ReportCase{"three small tests under a 20,000-byte file-size limit", threeSmallTests, kFileLimit, kNotRun,
                       kNotRun, kTooLarge},
            ReportCase{"three small tests into /dev/full", threeSmallTests, kFull, kNotRun, kNotRun, kNoSpace},
            ReportCase{"three small tests into a pipe whose reader has gone, SIGPIPE ignored", threeSmallTests,
                       kDeadPipe, kNotRun, kNotRun, kBrokenPipe},
            ReportCase{"a FAILED layer into /dev/full", failedLayer, kFull, kLayerFailed | kNotRun, kNotRun,
                       kNoSpace},
            ReportCase{"a parameter file that ends the run, into /dev/full", parserFails, kFull, kEndedAtOnce,
                       kEndedAtOnce, kMissingParams + kNoSpace},
            ReportCase{"a parameter file that ends the run, into a pipe whose reader has gone", parserFails,
                       kDeadPipe, kEndedAtOnce, kEndedAtOnce, kMissingParams + kBrokenPipe}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

} // namespace
