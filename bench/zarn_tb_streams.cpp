// The descriptors a run was started with, the files the test writes through them, and the watch over
// standard output's writes.
#include "zarn_tb_streams.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zarn_tb_run.h"

namespace {

// A descriptor the program was started with, open for writing, and the file it writes.
struct StartDescriptor {
  int fd;
  dev_t dev;
  ino_t ino;
};
// Standard output first, then standard error, then the others by number.
std::vector<StartDescriptor> g_startDescriptors;
bool g_stdoutOpenAtStart = true;

// Standard output's first failed write, as an errno value (0: none yet).
int g_stdoutError = 0;
// Descriptor 1 has been closed at the end: nothing is written to that number any more.
bool g_stdoutClosed = false;

// The descriptor numbers open now, by number.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  DIR *dir = opendir("/proc/self/fd");
  if (dir != nullptr) {
    const int own = dirfd(dir);
    while (const struct dirent *entry = readdir(dir)) {
      char *end = nullptr;
      const long fd = strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd >= 0 && fd <= INT_MAX && fd != own) {
        fds.push_back(static_cast<int>(fd));
      }
    }
    closedir(dir);
  } else {
    // Without /proc, the low numbers a caller gives.
    for (int fd = 0; fd < 1024; fd++) {
      if (fcntl(fd, F_GETFD) != -1) {
        fds.push_back(fd);
      }
    }
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

int searchOrder(int fd) { return fd == STDOUT_FILENO ? -2 : (fd == STDERR_FILENO ? -1 : fd); }

// The descriptor that /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name in this process, or -1 for
// any other spelling.
int literalDescriptorOf(const char *path) {
  if (strcmp(path, "/dev/stdout") == 0) {
    return STDOUT_FILENO;
  }
  if (strcmp(path, "/dev/stderr") == 0) {
    return STDERR_FILENO;
  }
  for (const char *prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t len = strlen(prefix);
    if (strncmp(path, prefix, len) != 0 || path[len] == '\0') {
      continue;
    }
    long fd = 0;
    for (const char *digit = path + len; *digit != '\0'; digit++) {
      if (*digit < '0' || *digit > '9' || fd > INT_MAX / 10) {
        return -1;
      }
      fd = fd * 10 + (*digit - '0');
    }
    return fd <= INT_MAX ? static_cast<int>(fd) : -1;
  }
  return -1;
}

// Writes all of `size` bytes to `fd`. A descriptor left non-blocking by the caller (a shared pipe or terminal
// that is full) is waited on until it takes more. Returns the bytes written; fewer with errno set when a write
// fails.
size_t writeAll(int fd, const char *buf, size_t size) {
  size_t done = 0;
  bool hungUp = false; // the last wait ended with an error or hang-up, not with room
  while (done < size) {
    const ssize_t n = write(fd, buf + done, size - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      hungUp = false;
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || hungUp) {
      break;
    }
    struct pollfd ready = {fd, POLLOUT, 0};
    int polled = 0;
    do {
      polled = poll(&ready, 1, -1);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) {
      break;
    }
    // An error or hang-up: the next write says why, or fails as it did.
    hungUp = (ready.revents & POLLOUT) == 0;
  }
  return done;
}

ssize_t writeStandardOutput(void *, const char *buf, size_t size) {
  size_t done = 0;
  if (g_stdoutOpenAtStart && !g_stdoutClosed) {
    done = writeAll(STDOUT_FILENO, buf, size);
  } else {
    errno = EBADF;
  }
  if (done < size) {
    if (g_stdoutError == 0) {
      g_stdoutError = errno != 0 ? errno : EIO;
    }
    return done > 0 ? static_cast<ssize_t>(done) : -1;
  }
  return static_cast<ssize_t>(done);
}

// A stream through a copy of a held descriptor: each write goes after what standard output holds.
ssize_t writeHeld(void *cookie, const char *buf, size_t size) {
  fflush(stdout);
  const size_t done = writeAll(static_cast<int>(reinterpret_cast<intptr_t>(cookie)), buf, size);
  return done > 0 || size == 0 ? static_cast<ssize_t>(done) : -1;
}

int closeHeld(void *cookie) { return close(static_cast<int>(reinterpret_cast<intptr_t>(cookie))); }

// Whether the program was started with `fd` open for writing.
bool startedWriting(int fd) {
  for (const StartDescriptor &held : g_startDescriptors) {
    if (held.fd == fd) {
      return true;
    }
  }
  return false;
}

// Standard input, output or error closed when the program started gets a folder in its place, so that no file
// the run opens takes that number: /dev/stdout and its kin, opened by name, would otherwise reach that file. A
// folder is neither read nor written as a file.
void holdClosedStandardNumbers(void) {
  int placeholder = -1;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    if (placeholder < 0) {
      placeholder = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (placeholder < 0) {
        return;
      }
    }
    if (placeholder != fd) {
      dup3(placeholder, fd, O_CLOEXEC);
    }
  }
  if (placeholder > STDERR_FILENO) {
    close(placeholder);
  }
}

} // namespace

void tbRecordStartDescriptors(void) {
  g_startDescriptors.clear();
  g_stdoutOpenAtStart = fcntl(STDOUT_FILENO, F_GETFD) != -1;
  std::vector<int> fds = openDescriptors();
  std::stable_sort(fds.begin(), fds.end(), [](int a, int b) { return searchOrder(a) < searchOrder(b); });
  for (int fd : fds) {
    // A descriptor open only for reading (standard input on /dev/null) writes nothing; nor does an O_PATH one.
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
      continue;
    }
    struct stat st;
    if (fstat(fd, &st) == 0) {
      g_startDescriptors.push_back(StartDescriptor{fd, st.st_dev, st.st_ino});
    }
  }
  holdClosedStandardNumbers();
}

size_t tbStandardOutputBufferSize(long long blockSize) {
  return blockSize > 0 && blockSize < BUFSIZ ? static_cast<size_t>(blockSize) : static_cast<size_t>(BUFSIZ);
}

void tbWatchStandardOutput(void) {
  cookie_io_functions_t functions;
  memset(&functions, 0, sizeof functions);
  functions.write = writeStandardOutput;
  FILE *watched = fopencookie(nullptr, "w", functions);
  if (watched == nullptr) {
    return; // standard output stays as it was; tbEndStandardOutput still checks its flush
  }
  // The buffering the C library would have given standard output: by line on a terminal, else by blocks.
  struct stat st;
  const size_t size = tbStandardOutputBufferSize(
      g_stdoutOpenAtStart && fstat(STDOUT_FILENO, &st) == 0 ? static_cast<long long>(st.st_blksize) : 0);
  // Kept for the whole process: the C library flushes standard output after static objects are gone.
  static char *buffer = nullptr;
  buffer = new char[size];
  const int mode = g_stdoutOpenAtStart && isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF;
  if (setvbuf(watched, buffer, mode, size) != 0) {
    fclose(watched);
    return;
  }
  fflush(stdout);
  stdout = watched;
}

int tbEndStandardOutput(int status) {
  if (fflush(stdout) != 0 && g_stdoutError == 0) {
    g_stdoutError = errno != 0 ? errno : EIO;
  }
  if (ferror(stdout) && g_stdoutError == 0) {
    g_stdoutError = EIO;
  }
  // Some file systems say that a write failed only when the file is closed (a quota on a network file system):
  // descriptor 1 is closed here, and nothing is written to it after. Standard output closed at the start holds
  // the folder put in its place, which is not ours to close.
  if (g_stdoutOpenAtStart && !g_stdoutClosed) {
    g_stdoutClosed = true;
    if (close(STDOUT_FILENO) != 0 && g_stdoutError == 0) {
      g_stdoutError = errno != 0 ? errno : EIO;
    }
  }
  if (g_stdoutError == 0) {
    return status;
  }
  fprintf(stderr, "Could not write standard output: %s\n", strerror(g_stdoutError));
  return status == -1 ? status : (status | TB_EXIT_NOT_RUN);
}

int tbStartDescriptorOfFile(const struct stat &st) {
  for (const StartDescriptor &held : g_startDescriptors) {
    if (held.dev == st.st_dev && held.ino == st.st_ino) {
      return held.fd;
    }
  }
  return -1;
}

int tbHeldDescriptorOf(const char *path) {
  const int literal = literalDescriptorOf(path);
  if (literal >= 0) {
    return startedWriting(literal) ? literal : TB_NOT_HELD_AT_START;
  }
  struct stat st;
  if (g_startDescriptors.empty() || stat(path, &st) != 0 || tbStartDescriptorOfFile(st) < 0) {
    return -1;
  }
  // What the system opens for writing decides: a name the user may not open is refused as any other is.
  const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  const int held = fstat(fd, &st) == 0 ? tbStartDescriptorOfFile(st) : -1;
  close(fd);
  return held;
}

std::string tbDescriptorName(int fd) {
  if (fd == STDIN_FILENO) {
    return "standard input";
  }
  if (fd == STDOUT_FILENO) {
    return "standard output";
  }
  if (fd == STDERR_FILENO) {
    return "standard error";
  }
  return "descriptor " + std::to_string(fd);
}

bool tbOpenHeldStream(const char *path, FILE **stream) {
  *stream = nullptr;
  const int held = tbHeldDescriptorOf(path);
  if (held == TB_NOT_HELD_AT_START) {
    errno = EBADF;
    return true;
  }
  if (held < 0) {
    return false;
  }
  const int fd = fcntl(held, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return true;
  }
  cookie_io_functions_t functions;
  memset(&functions, 0, sizeof functions);
  functions.write = writeHeld;
  functions.close = closeHeld;
  *stream = fopencookie(reinterpret_cast<void *>(static_cast<intptr_t>(fd)), "w", functions);
  if (*stream == nullptr) {
    const int err = errno != 0 ? errno : ENOMEM;
    close(fd);
    errno = err;
    return true;
  }
  setvbuf(*stream, nullptr, _IONBF, 0);
  return true;
}

int32_t tbCheckStatisticsNotHeld(const sTbConfigParams *params) {
  if (params->updateNetWithStats == 0 || params->numFrames == 0) {
    return 0;
  }
  const std::string stats = tbStatsFileName();
  const int held = stats.empty() ? -1 : tbHeldDescriptorOf(stats.c_str());
  if (held < 0) {
    return 0;
  }
  printf("the statistics file %s of traceDumpBaseName = %s is the file %s writes to: a calibration reads its "
         "statistics back by name and would take what is written there as the ranges; the test is not run.\n",
         PrintableText(stats.c_str()).c_str(), PrintableText(tbTraceName).c_str(), tbDescriptorName(held).c_str());
  return -1;
}

namespace {

// The line refusing a written file spelt as a descriptor the program was not started writing, or "".
std::string unheldLiteral(const std::string &path, const std::string &shown) {
  const int fd = literalDescriptorOf(path.c_str());
  if (path.empty() || fd < 0 || startedWriting(fd)) {
    return "";
  }
  return shown + " names " + tbDescriptorName(fd) +
         ", which was not open for writing when the program started; the test is not run.";
}

std::string keyed(const char *key, const char *path) { return std::string(key) + " = " + PrintableText(path); }

std::string underPrefix(const char *kind, const std::string &path) {
  return std::string("the ") + kind + " file " + PrintableText(path.c_str()) + " of traceDumpBaseName = " +
         PrintableText(tbTraceName);
}

} // namespace

int32_t tbCheckLiteralDescriptors(const sTbConfigParams *params, const sZARN_Network_t *network) {
  std::vector<std::string> lines;
  if (params->writeOutput != 0) {
    lines.push_back(unheldLiteral(params->outData, keyed("outData", params->outData)));
  }
  if (params->updateNetWithStats != 0) {
    lines.push_back(
        unheldLiteral(params->outputNetBinFile, keyed("outputNetBinFile", params->outputNetBinFile)));
  }
  if (params->randInput != 0 && params->writeInput != 0) {
    lines.push_back(unheldLiteral(params->inData, keyed("inData", params->inData)));
  }
  if (params->numFrames != 0) {
    const std::string stats = tbStatsFileName();
    lines.push_back(unheldLiteral(stats, underPrefix("statistics", stats)));
    for (const std::string &name : tbTraceFileNames(network, params)) {
      lines.push_back(unheldLiteral(name, underPrefix("trace", name)));
    }
  }
  for (const std::string &line : lines) {
    if (!line.empty()) {
      printf("%s\n", line.c_str());
      return -1;
    }
  }
  return 0;
}
