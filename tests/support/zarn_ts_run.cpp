// Running the real programs in a temporary folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "zarn_testsupport.h"

#ifndef ZARN_TS_ORVEL_BENCH
#define ZARN_TS_ORVEL_BENCH ""
#endif
#ifndef ZARN_TS_ORVEL_BENCH_REF
#define ZARN_TS_ORVEL_BENCH_REF ""
#endif
#ifndef ZARN_TS_SOURCE_ROOT
#define ZARN_TS_SOURCE_ROOT ""
#endif

namespace zarn_ts {

namespace {
// Longest run of one program (the sanitizer build included).
const int kRunTimeLimitSeconds = 300;
} // namespace

const char *orvelBenchPath() { return ZARN_TS_ORVEL_BENCH; }
const char *orvelBenchRefPath() { return ZARN_TS_ORVEL_BENCH_REF; }
const char *sourceRootPath() { return ZARN_TS_SOURCE_ROOT; }

namespace {

// argv[0] is `program`, or `argv0` when one is given.
RunResult runProgramOnce(const std::string &program, const std::vector<std::string> &args, const std::string &workDir,
                         const std::string &argv0 = "") {
  RunResult result;
  int outPipe[2];
  int errPipe[2];
  if (pipe(outPipe) != 0) {
    result.err = "pipe failed";
    return result;
  }
  if (pipe(errPipe) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    result.err = "pipe failed";
    return result;
  }
  std::vector<std::string> argStrings;
  argStrings.push_back(argv0.empty() ? program : argv0);
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &a : argStrings) {
    argv.push_back(&a[0]);
  }
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0); // its own process group, so that a kill at the time limit reaches anything it started
    int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) {
      dup2(devNull, 0);
      close(devNull);
    }
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(outPipe[1]);
    close(errPipe[0]);
    close(errPipe[1]);
    if (chdir(workDir.c_str()) != 0) {
      _exit(126);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (pid > 0) {
    setpgid(pid, pid); // as the child does, whichever runs first
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    result.err = "fork failed";
    return result;
  }

  // Read both streams until both close, so neither pipe can fill up and stall the program. A program that
  // runs past the time limit is killed, so a hang fails its test instead of stalling the whole run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRunTimeLimitSeconds);
  bool killed = false;
  struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(-pid, SIGKILL);
      killed = true;
      result.err += "\n[test support: program killed after " + std::to_string(kRunTimeLimitSeconds) + " s]\n";
    }
    const int ready = poll(fds, 2, killed ? -1 : static_cast<int>(left.count() > 0 ? left.count() : 0));
    if (ready < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (ready == 0) {
      continue;
    }
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
    }
  }
  for (int i = 0; i < 2; i++) {
    if (fds[i].fd >= 0) {
      close(fds[i].fd);
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.exitCode = -1;
  }
  return result;
}

void removeTree(const std::string &path);

// Build comparison, for checking by hand that a change keeps every result: with ZARN_TS_BASELINE_BIN set to a
// folder holding another build's orvel_bench and orvel_bench_ref, each run of either program is repeated with
// that build's program in a copy of the working folder taken before the run, and any difference in the exit
// code, the printed text or a file the runs leave is appended to the file ZARN_TS_BASELINE_LOG (standard error
// when unset). The test itself goes on with this build's run.
void compareWithBaseline(const std::string &program, const std::vector<std::string> &args, const std::string &workDir,
                         const std::string &snapshot, const RunResult &mine) {
  const char *bin = getenv("ZARN_TS_BASELINE_BIN");
  const std::string name = program.substr(program.find_last_of('/') + 1);
  const RunResult base = runProgramOnce(std::string(bin) + "/" + name, args, snapshot, program);
  std::string report;
  if (base.exitCode != mine.exitCode) {
    report += "  exit code " + std::to_string(mine.exitCode) + ", baseline " + std::to_string(base.exitCode) + "\n";
  }
  if (base.out != mine.out) {
    // The first line that differs, from both runs.
    size_t at = 0;
    while (at < base.out.size() && at < mine.out.size() && base.out[at] == mine.out[at]) at++;
    const size_t start = mine.out.rfind('\n', at == 0 ? 0 : at - 1);
    const size_t from = start == std::string::npos ? 0 : start + 1;
    const auto lineAt = [from](const std::string &text) {
      return from > text.size() ? std::string() : text.substr(from, text.find('\n', from) - from);
    };
    report += "  printed text differs: \"" + lineAt(mine.out) + "\", baseline \"" + lineAt(base.out) + "\"\n";
  }
  const std::string diff = "diff -rq '" + workDir + "' '" + snapshot + "' > '" + snapshot + ".diff' 2>&1";
  if (system(diff.c_str()) != 0) {
    std::ifstream in(snapshot + ".diff");
    std::string line;
    while (std::getline(in, line)) report += "  " + line + "\n";
  }
  std::remove((snapshot + ".diff").c_str());
  if (report.empty()) return;
  report = name + " in " + workDir + " differs from the baseline build:\n" + report;
  const char *log = getenv("ZARN_TS_BASELINE_LOG");
  if (log != nullptr && log[0] != '\0') {
    std::ofstream out(log, std::ios::app);
    out << report;
  } else {
    fputs(report.c_str(), stderr);
  }
}

} // namespace

RunResult runProgram(const std::string &program, const std::vector<std::string> &args, const std::string &workDir) {
  const char *bin = getenv("ZARN_TS_BASELINE_BIN");
  const std::string name = program.substr(program.find_last_of('/') + 1);
  if (bin == nullptr || bin[0] == '\0' || (name != "orvel_bench" && name != "orvel_bench_ref")) {
    return runProgramOnce(program, args, workDir);
  }
  // The copy sits beside the working folder, so relative paths that leave it still resolve.
  std::string dir = workDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const std::string snapshot = dir + "__baseline";
  removeTree(snapshot);
  const std::string copy = "cp -a '" + dir + "' '" + snapshot + "'";
  if (system(copy.c_str()) != 0) return runProgramOnce(program, args, workDir);
  const RunResult mine = runProgramOnce(program, args, workDir);
  compareWithBaseline(program, args, dir, snapshot, mine);
  removeTree(snapshot);
  return mine;
}

namespace {

void removeTree(const std::string &path) {
  std::string cmd = "rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) {
    // Nothing more to do: the folder stays behind in the temporary area.
  }
}

} // namespace

BenchDir::BenchDir() {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/zarn_test_XXXXXX";
  std::vector<char> name(templ.begin(), templ.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) {
    abort();
  }
  path_ = name.data();
}

BenchDir::~BenchDir() {
  if (getenv("ZARN_KEEP_TEST_DIRS") == nullptr) {
    removeTree(path_);
  }
}

void BenchDir::writeFile(const std::string &name, const std::vector<uint8_t> &bytes) const {
  std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void BenchDir::writeFile(const std::string &name, const std::string &text) const {
  std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::vector<uint8_t> BenchDir::readFile(const std::string &name, bool *ok) const {
  return zarn_ts::readFile(path(name), ok);
}

bool BenchDir::exists(const std::string &name) const { return fileExists(path(name)); }

void BenchDir::makeDir(const std::string &name) const { mkdir(path(name).c_str(), 0755); }

RunResult BenchDir::run(const std::string &program, const std::vector<std::string> &args) const {
  return runProgram(program, args, path_);
}


void writeOneFrameIn(const BenchDir &dir, const std::vector<uint8_t> &net, const std::vector<uint8_t> &frame,
                     const std::vector<uint8_t> &weights, const std::string &extraParams) {
  dir.writeFile("net.bin", net);
  dir.writeFile("w.bin", weights);
  dir.writeFile("in.bin", frame);
  dir.writeFile("p.txt", ParamFile()
                             .set("netBinFile", "net.bin")
                             .set("paramsBinFile", "w.bin")
                             .set("inData", "in.bin")
                             .set("outData", "out.bin")
                             .set("traceDumpBaseName", "t_")
                             .set("numFrames", 1)
                             .set("layersGroupId", 1)
                             .set("writeOutput", 1)
                             .set("randInput", 0)
                             .set("runFullNet", 0)
                             .text() +
                             extraParams);
  dir.writeFile("list.txt", configList({"p.txt"}));
}

RunResult runOneFrameIn(const BenchDir &dir, const char *program, const std::vector<uint8_t> &net,
                        const std::vector<uint8_t> &frame, const std::vector<uint8_t> &weights,
                        const std::string &extraParams) {
  writeOneFrameIn(dir, net, frame, weights, extraParams);
  return dir.run(program, {"list.txt"});
}

OneFrameRun runOneFrame(const char *program, const std::vector<uint8_t> &net, const std::vector<uint8_t> &frame,
                        const std::vector<uint8_t> &weights) {
  BenchDir dir;
  OneFrameRun o;
  o.run = runOneFrameIn(dir, program, net, frame, weights);
  o.out = dir.readFile("out.bin", &o.written);
  return o;
}

} // namespace zarn_ts
