// The files both programs write directly, without a temporary file: the recorded frames (randInput and
// writeInput) and the traces. A recorded-frames file that cannot be written to its end (a file-size limit, a
// full device) is said on standard error and fails the test, an existing one is started anew in place, and a
// named pipe as recorded frames or as a trace is said before it is waited on and then read as one stream over
// every frame. Every row checks the exit status, what is printed and the files' bytes afterwards; a run that
// hangs is killed and fails its row.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

// ---- The network: the 1 x 1 convolution of group 1 whose output a slice of group 2 reads, one image a frame.
// A frame traces the group input (tr/t_0_5x3.y) and the convolution's output (tr/t_1_5x3.y) ----

constexpr int32_t kFrames = 3;

std::vector<uint8_t> frames() { return patternU8(kFrames * kConvInBytes, 91); }
std::vector<int8_t> weights() { return patternS8(static_cast<size_t>(kConvOutC) * kConvInC, 92, -4, 4); }
std::string outputOf(const std::vector<uint8_t> &input) { return asText(reluConvOutput(input, weights())); }
std::string lastFrameOf(const std::string &bytes, size_t frameBytes) {
  return bytes.size() < frameBytes ? std::string() : bytes.substr(bytes.size() - frameBytes);
}

// net.bin, w.bin and in.bin, which anyone may read, and out/ and tr/, which anyone may write.
void writeInputs(const BenchDir &dir) {
  writeConvInputs(dir, frames(), weights());
  chmod(dir.path().c_str(), 0755);
  chmod(dir.path("out").c_str(), 0777);
  chmod(dir.path("tr").c_str(), 0777);
}

ParamFile params() { return convParams("out/o.bin", "tr/t_", kFrames); }

// Generated frames recorded to `inData`, `numFrames` of them (the output goes to the null device: it depends on
// the generated weights).
ParamFile recording(const std::string &inData, int32_t numFrames = kFrames) {
  return params().set("randInput", 1).set("writeInput", 1).set("inData", inData).set("outData", "/dev/null")
      .set("numFrames", numFrames);
}

void writeList(const BenchDir &dir, const ParamFile &p) {
  dir.writeFile("p1.txt", p.text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
}

// 64 bytes a frame of the soft-max network: 48 frames are 3,072 bytes, 2,048 of which fit under the limit.
constexpr int32_t kWideFrame = 64;
constexpr int32_t kWideFrames = 48;
constexpr size_t kFileSizeLimit = 2048;

// The inputs with the soft-max network of kWideFrame bytes a frame.
void wideInputs(const BenchDir &dir) {
  writeInputs(dir);
  dir.writeFile("net.bin", softmaxNetwork(kWideFrame, 8).image());
}

ParamFile wideRecording(const std::string &inData) { return recording(inData, kWideFrames); }

// A frame's bytes, the number of frames and the group input's trace of the convolution or (wide) the soft-max.
size_t frameBytesOf(bool wide) { return wide ? kWideFrame : kConvInBytes; }
int32_t framesOf(bool wide) { return wide ? kWideFrames : kFrames; }
std::string inputTraceOf(bool wide) { return wide ? "tr/t_0_64x1.y" : "tr/t_0_5x3.y"; }

// The recorded frames of a test, as a run that records them to the new regular file out/rec.bin writes them. The
// run itself is checked: status 0, the file numFrames x frameBytes long, its last frame the group input's trace.
std::string fullRecording(const char *program, bool wide, const std::string &where) {
  BenchDir ref;
  wide ? wideInputs(ref) : writeInputs(ref);
  writeList(ref, wide ? wideRecording("out/rec.bin") : recording("out/rec.bin"));
  const RunResult r = ref.run(program, {"list.txt"});
  EXPECT_EQ(r.exitCode, kClean) << where << ": the run recording to a regular file\n" << r.out << r.err;
  const std::string bytes = asText(ref.readFile("out/rec.bin"));
  EXPECT_EQ(bytes.size(), frameBytesOf(wide) * static_cast<size_t>(framesOf(wide))) << where << ": a regular recording";
  EXPECT_EQ(lastFrameOf(bytes, frameBytesOf(wide)), asText(ref.readFile(inputTraceOf(wide))))
      << where << ": the last recorded frame is not the group input traced";
  return bytes;
}

// ---- Runs that may hang ----

// A run started in the background: its standard output and error are read as it writes them, through pipes (a
// file-size limit the run has would cut files).
class Started {
public:
  ~Started() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (std::thread &t : readers_) {
      if (t.joinable()) t.join();
    }
  }
  pid_t pid() const { return pid_; }
  std::string out() const { return read(0); }
  std::string err() const { return read(1); }

  // Starts `command` (a program and its arguments) in `dir`, standard input on /dev/null, with the stop signals
  // and SIGXFSZ at their defaults.
  void start(const BenchDir &dir, const std::vector<std::string> &command) {
    int fds[2][2];
    if (pipe2(fds[0], O_CLOEXEC) != 0 || pipe2(fds[1], O_CLOEXEC) != 0) {
      return;
    }
    std::vector<char *> argv;
    for (const std::string &arg : command) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      if (chdir(dir.path().c_str()) != 0 || in < 0) {
        _exit(127);
      }
      dup2(in, 0);
      dup2(fds[0][1], 1);
      dup2(fds[1][1], 2);
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ}) {
        signal(sig, SIG_DFL);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 2; i++) {
      close(fds[i][1]);
      const int fd = fds[i][0];
      std::shared_ptr<Stream> stream = streams_[i];
      readers_.emplace_back([fd, stream]() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
          std::lock_guard<std::mutex> lock(stream->mutex);
          stream->text.append(buf, static_cast<size_t>(n));
        }
        close(fd);
      });
    }
  }

  // Waits for the run to end, at most kRunTimeLimit: a run still going then is killed (*hung). Returns its exit
  // status, or -1 (killed, or ended by a signal).
  int finish(bool *hung) {
    const auto deadline = std::chrono::steady_clock::now() + kRunTimeLimit;
    *hung = false;
    while (!ended_ && waitpid(pid_, &status_, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        *hung = true;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ended_ = true;
    for (std::thread &t : readers_) {
      if (t.joinable()) t.join();
    }
    return !*hung && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // The run has ended, before it was waited for.
  bool endedEarly() {
    ended_ = ended_ || waitpid(pid_, &status_, WNOHANG) == pid_;
    return ended_;
  }

  static constexpr auto kRunTimeLimit = std::chrono::seconds(60);

private:
  struct Stream {
    std::mutex mutex;
    std::string text;
  };
  std::string read(int i) const {
    std::lock_guard<std::mutex> lock(streams_[i]->mutex);
    return streams_[i]->text;
  }
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::shared_ptr<Stream> streams_[2] = {std::make_shared<Stream>(), std::make_shared<Stream>()};
  std::vector<std::thread> readers_;
};

// ---- Recorded frames that cannot be written to their end, and a recording started anew ----

struct RecordCase {
  const char *name;
  bool wide;             // the soft-max network, kWideFrames frames of kWideFrame bytes (else the convolution)
  const char *inData;    // where the frames are recorded
  size_t limit;          // a file-size limit (prlimit --fsize) the run has, or 0
  int exitStatus;        // both programs
  std::string reported;  // the whole of standard error
  size_t keptBytes;      // out/rec.bin holds this many bytes of the full recording afterwards
  bool earlier;          // out/rec.bin holds 200 earlier bytes, mode 0646, before the run
};

std::ostream &operator<<(std::ostream &os, const RecordCase &c) { return os << c.name; }

class E2eRecordedFrames : public ProgramTest<RecordCase> {};

// An ordinary user (nobody, as root) records generated frames: the recorded bytes are checked against those of a
// run recording the same test to a new regular file.
TEST_P(E2eRecordedFrames, CheckedToTheEndAndWrittenInPlace) {
  const RecordCase &c = row();
  const std::string where = this->where();
  std::vector<std::string> command;
  std::string why;
  if (!ordinaryUser(&command, &why)) {
    GTEST_SKIP() << where << ": needs an ordinary user; " << why;
  }
  if (c.limit != 0) {
    if (access("/usr/bin/prlimit", X_OK) != 0) {
      GTEST_SKIP() << where << ": prlimit is not installed to run the program under a file-size limit";
    }
    command.insert(command.end(), {"/usr/bin/prlimit", "--fsize=" + std::to_string(c.limit)});
  }
  const ParamFile p = c.wide ? wideRecording(c.inData) : recording(c.inData);
  const size_t frameBytes = frameBytesOf(c.wide);
  const std::string inputTrace = inputTraceOf(c.wide);
  const std::string full = fullRecording(path(), c.wide, where);

  BenchDir dir;
  c.wide ? wideInputs(dir) : writeInputs(dir);
  writeList(dir, p);
  struct stat before = {};
  if (c.earlier) {
    dir.writeFile("out/rec.bin", patternU8(200, 93));
    ASSERT_EQ(chmod(dir.path("out/rec.bin").c_str(), 0646), 0);
    ASSERT_EQ(stat(dir.path("out/rec.bin").c_str(), &before), 0);
  }
  command.push_back(path());
  command.push_back("list.txt");
  Started run;
  const mode_t savedMask = umask(027);
  run.start(dir, command);
  umask(savedMask);
  ASSERT_GT(run.pid(), 0);
  bool hung = false;
  const int status = run.finish(&hung);
  ASSERT_FALSE(hung) << where << ": the run did not end\n" << run.out() << run.err();
  if (status == 127 || run.err().find("setpriv") != std::string::npos) {
    GTEST_SKIP() << where << ": nobody cannot run " << path() << ": " << run.err();
  }

  EXPECT_EQ(status, c.exitStatus) << where << "\n" << run.out() << run.err();
  EXPECT_EQ(run.err(), c.reported) << where;
  if (c.exitStatus != kClean) {
    EXPECT_NE(run.out().find(kUndefined), std::string::npos) << where << "\n" << run.out();
  }
  EXPECT_EQ(tailOf(run.out(), kEnd.size()), kEnd) << where;
  const Folder out = folderContents(dir.path("out"));
  if (c.keptBytes == 0) {
    EXPECT_EQ(out.size(), 0u) << where << ": out/ holds " << out.size() << " names";
  } else {
    ASSERT_EQ(out.size(), 1u) << where << ": out/ holds " << out.size() << " names (a temporary file?)";
    ASSERT_EQ(out.count("rec.bin"), 1u) << where;
    const std::string &bytes = out.at("rec.bin");
    EXPECT_EQ(bytes.size(), c.keptBytes) << where;
    EXPECT_TRUE(bytes == full.substr(0, c.keptBytes)) << where << ": out/rec.bin is not the recording's first "
                                                      << c.keptBytes << " bytes";
    struct stat after;
    ASSERT_EQ(stat(dir.path("out/rec.bin").c_str(), &after), 0);
    if (c.earlier) {
      EXPECT_EQ(after.st_ino, before.st_ino) << where << ": the recorded frames were not written in place";
      EXPECT_EQ(after.st_mode & 07777, 0646u) << where;
    } else {
      EXPECT_EQ(after.st_mode & 07777, 0640u) << where << ": a new file's mode from the mask 027";
    }
  }
  EXPECT_EQ(asText(dir.readFile(inputTrace)), lastFrameOf(full, frameBytes)) << where << ": the input trace";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eRecordedFrames,
    ::testing::Combine(
        ::testing::Values(
            RecordCase{"3,072 bytes of frames under a 2,048-byte size limit", true, "out/rec.bin", kFileSizeLimit,
                       kNotRun, "Could not write out/rec.bin file: File too large\n", kFileSizeLimit, false},
            RecordCase{"frames recorded to the full device", false, "/dev/full", 0, kNotRun,
                       "Could not write /dev/full file: No space left on device\n", 0, false},
            RecordCase{"frames recorded over a longer earlier file start it anew, in place", false, "out/rec.bin",
                       0, kClean, "", kFrames * kConvInBytes, true}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// ---- A named pipe as the recorded frames or as a trace ----

struct PipeCase {
  const char *name;
  const char *pipe;    // the named pipe, under the test folder
  bool records;        // the test records generated frames to out/rec (else it reads in.bin)
  bool readerFirst;    // a reader waits on the pipe before the run starts (else the run says it waits)
};

std::ostream &operator<<(std::ostream &os, const PipeCase &c) { return os << c.name; }

class E2eDirectPipe : public ProgramTest<PipeCase> {};

// Everything written to a pipe, read as a reader such as cat reads it: one stream, to its end. The reader then
// opens the pipe again, so that a writer that reopened it for a frame shows up as a second stream.
class PipeReader {
public:
  explicit PipeReader(const std::string &pipe) {
    ref_ = open(pipe.c_str(), O_PATH | O_CLOEXEC);
    byRef_ = "/proc/self/fd/" + std::to_string(ref_);
  }
  ~PipeReader() {
    if (thread_.joinable()) thread_.detach();
    if (ref_ >= 0) close(ref_);
  }
  bool ok() const { return ref_ >= 0; }
  void start() {
    const auto reading = reading_;
    const std::string byRef = byRef_;
    thread_ = std::thread([reading, byRef]() {
      while (true) {
        const int fd = open(byRef.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        std::string stream;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) stream.append(buf, static_cast<size_t>(n));
        close(fd);
        if (!stream.empty()) reading->streams.push_back(stream);
        if (reading->runEnded) break;
      }
      reading->readerEnded = true;
    });
  }
  // After the run: the reader, waiting for a writer that will not come, is released by one that writes nothing.
  // Returns false when it cannot be released.
  bool stop() {
    reading_->runEnded = true;
    for (int tries = 0; !reading_->readerEnded && tries < 1000; tries++) {
      const int release = open(byRef_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (release >= 0) close(release);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!reading_->readerEnded) return false;
    thread_.join();
    return true;
  }
  const std::vector<std::string> &streams() const { return reading_->streams; }

private:
  struct Reading {
    std::vector<std::string> streams;
    std::atomic<bool> runEnded{false}, readerEnded{false};
  };
  int ref_ = -1;
  std::string byRef_;
  std::shared_ptr<Reading> reading_ = std::make_shared<Reading>();
  std::thread thread_;
};

// The run writes the pipe across every frame; its reader gets every byte in one stream, and a run with no
// reader yet says so on a line before it waits. The other files are checked byte for byte.
TEST_P(E2eDirectPipe, SaidThenReadAsOneStream) {
  const PipeCase &c = row();
  const std::string where = this->where();
  std::string expected; // what the reader must get
  if (c.records) {
    expected = fullRecording(path(), false, where);
  } else if (std::string(c.pipe) == "tr/t_0_5x3.y") {
    expected = asText(frames()); // the group input of every frame
  } else {
    expected = outputOf(frames()); // the convolution's output of every frame
  }
  BenchDir dir;
  writeInputs(dir);
  writeList(dir, c.records ? recording(c.pipe) : params());
  ASSERT_EQ(mkfifo(dir.path(c.pipe).c_str(), 0644), 0);
  PipeReader reader(dir.path(c.pipe));
  ASSERT_TRUE(reader.ok()) << where;
  if (c.readerFirst) {
    reader.start();
  }
  Started run;
  run.start(dir, {path(), "list.txt"});
  ASSERT_GT(run.pid(), 0);
  const std::string waiting = std::string(c.pipe) + " is a named pipe with no reader: waiting for one.\n";
  if (!c.readerFirst) {
    bool said = false, ended = false;
    const auto deadline = std::chrono::steady_clock::now() + Started::kRunTimeLimit;
    while (!said && !ended && std::chrono::steady_clock::now() < deadline) {
      said = run.out().find(waiting) != std::string::npos;
      ended = !said && run.endedEarly();
      if (!said && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!said) {
      bool hung = false;
      run.finish(&hung);
      FAIL() << where << ": the run did not say that it waits\n" << run.out() << run.err();
    }
    reader.start();
  }
  bool hung = false;
  const int status = run.finish(&hung);
  const bool released = reader.stop();
  ASSERT_FALSE(hung) << where << ": the run did not end\n" << run.out() << run.err();
  ASSERT_TRUE(released) << where << ": the reader could not be released";

  EXPECT_EQ(status, kClean) << where << "\n" << run.out() << run.err();
  EXPECT_EQ(run.err(), "") << where;
  EXPECT_EQ(countOccurrences(run.out(), waiting), c.readerFirst ? 0u : 1u) << where << "\n" << run.out();
  EXPECT_EQ(tailOf(run.out(), kEnd.size()), kEnd) << where;
  ASSERT_EQ(reader.streams().size(), 1u) << where << ": the reader saw " << reader.streams().size() << " streams";
  const std::string &stream = reader.streams()[0];
  EXPECT_EQ(stream.size(), expected.size()) << where;
  EXPECT_TRUE(stream == expected) << where << ": the stream differs from every frame's bytes";

  // The pipe is still a pipe, and the regular files are as a run writing them all to files leaves them.
  const Folder tr = folderContents(dir.path("tr")), out = folderContents(dir.path("out"));
  const std::string inTrace = c.records ? lastFrameOf(expected, kConvInBytes) : lastFrameOf(asText(frames()), kConvInBytes);
  const auto holds = [&](const Folder &folder, const std::string &sub, const std::string &name,
                         const std::string &bytes) {
    const std::string full = sub + "/" + name;
    ASSERT_EQ(folder.count(name), 1u) << where << ": no " << full;
    EXPECT_TRUE(folder.at(name) == (full == c.pipe ? "<pipe>" : bytes))
        << where << ": " << full << " holds " << folder.at(name).size() << " bytes";
  };
  EXPECT_EQ(tr.size(), 3u) << where << ": tr/ holds " << tr.size() << " names";
  holds(tr, "tr", "t_0_5x3.y", inTrace);
  if (!c.records) {
    holds(tr, "tr", "t_1_5x3.y", lastFrameOf(outputOf(frames()), static_cast<size_t>(kConvOutC) * kConvH * kConvW));
    EXPECT_EQ(out.size(), 1u) << where << ": out/ holds " << out.size() << " names";
    holds(out, "out", "o.bin", outputOf(frames()));
  } else {
    EXPECT_EQ(out.size(), 1u) << where << ": out/ holds " << out.size() << " names";
    holds(out, "out", "rec", "");
  }
  EXPECT_EQ(asText(dir.readFile("in.bin")), asText(frames())) << where << ": in.bin changed";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eDirectPipe,
    ::testing::Combine(::testing::Values(PipeCase{"recorded frames, no reader yet", "out/rec", true, false},
                                         PipeCase{"the group input's trace, no reader yet", "tr/t_0_5x3.y", false,
                                                  false},
                                         PipeCase{"the convolution's trace, read across three frames",
                                                  "tr/t_1_5x3.y", false, true}),
                       ::testing::Values(kBench, kRef)),
    RowName{"row"});

} // namespace
