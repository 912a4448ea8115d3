// Files a test reads and writes: opening a file for reading with the system's reason for a failure, one
// report per kind of file that cannot be written, and the writing of a file so that a failure or a stopped run
// never leaves a half-written file, or a temporary one, in place of an earlier file.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "zarn_tb_run.h"

namespace {

bool g_unwritable[TB_NUM_FILE_KINDS];

// What a stopped run must undo in a file being written: remove a temporary file, or cut a file written in
// place back to the length it had when the test started writing it. One slot for the output file, one for a
// file written whole (the statistics file, the calibrated network). Kept in fixed storage so that the signal
// handler touches nothing but these words and async-signal-safe calls.
enum { STOP_NOTHING = 0, STOP_REMOVE = 1, STOP_CUT = 2 };
struct StopSlot {
  volatile sig_atomic_t action;
  int fd;
  off_t length;
  char path[PATH_MAX];
};
StopSlot g_stopSlots[2];

int slotOf(eTbFileKind kind) { return kind == TB_FILE_OUTPUT ? 0 : 1; }

// SIGINT and SIGTERM held back while a slot and the file it names change together.
class StopSignalsHeld {
public:
  StopSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
  sigset_t saved_;
};

extern "C" void onStopSignal(int sig) {
  for (StopSlot &slot : g_stopSlots) {
    if (slot.action == STOP_REMOVE) {
      unlink(slot.path);
    } else if (slot.action == STOP_CUT) {
      if (ftruncate(slot.fd, slot.length) != 0) {
        // Nothing more can be done while the run ends.
      }
    }
  }
  // The handler was installed with SA_RESETHAND: the signal, delivered again, ends the process as it would
  // have without the handler, so the parent sees the run stopped by it.
  raise(sig);
}

void clearSlot(int slot) { g_stopSlots[slot].action = STOP_NOTHING; }

void armCut(int slot, int fd, off_t length) {
  StopSlot &s = g_stopSlots[slot];
  s.action = STOP_NOTHING;
  s.fd = fd;
  s.length = length;
  s.action = STOP_CUT;
}

// Pipes written by this process stay open for the whole run, so that a reader sees one stream.
struct OpenPipe {
  dev_t dev;
  ino_t ino;
  FILE *stream;
};
std::vector<OpenPipe> g_openPipes;

FILE *findOpenPipe(const struct stat &st) {
  for (const OpenPipe &pipe : g_openPipes) {
    if (pipe.dev == st.st_dev && pipe.ino == st.st_ino) {
      return pipe.stream;
    }
  }
  return nullptr;
}

bool isOpenPipe(const FILE *stream) {
  for (const OpenPipe &pipe : g_openPipes) {
    if (pipe.stream == stream) {
      return true;
    }
  }
  return false;
}

int errnoOr(int fallback) { return errno != 0 ? errno : fallback; }

std::string folderOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links at the end of `path` to the file they name. Returns 0 with the file's path in
// *resolved and its status in *st (*exists false when it does not exist yet), or an errno value.
int resolveLinks(const char *path, std::string *resolved, struct stat *st, bool *exists) {
  std::string current = path;
  for (int hops = 0; hops < 40; hops++) {
    if (lstat(current.c_str(), st) != 0) {
      if (errno != ENOENT) {
        return errnoOr(EIO);
      }
      *resolved = current;
      *exists = false;
      return 0;
    }
    if (!S_ISLNK(st->st_mode)) {
      *resolved = current;
      *exists = true;
      return 0;
    }
    std::vector<char> link(static_cast<size_t>(st->st_size > 0 ? st->st_size : PATH_MAX) + 1);
    const ssize_t len = readlink(current.c_str(), link.data(), link.size());
    if (len < 0) {
      return errnoOr(EIO);
    }
    if (static_cast<size_t>(len) >= link.size()) {
      return ENAMETOOLONG;
    }
    const std::string target(link.data(), static_cast<size_t>(len));
    if (target.empty()) {
      return ENOENT;
    }
    current = target[0] == '/' ? target : folderOf(current) + "/" + target;
  }
  return ELOOP;
}

// A name of its own beside `target`: "." and the file's name (cut to fit the folder's name limit), a dot and
// six letters or digits. Created with O_EXCL, so no file of that name is ever taken over, with the mode a
// new file gets. Returns the descriptor, or -1 with errno set.
int createTemp(const std::string &target, int slot) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t state = 0;
  if (state == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
            (static_cast<uint64_t>(getpid()) << 40) ^ 0x9E3779B97F4A7C15ull;
  }
  const std::string folder = folderOf(target);
  long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0 || nameMax > NAME_MAX) {
    nameMax = NAME_MAX;
  }
  std::string base = baseOf(target);
  const size_t keep = static_cast<size_t>(nameMax) - 8; // ".", the name, "." and six characters
  if (base.size() > keep) {
    base.resize(keep);
  }
  const std::string stem = (folder == "/" ? "" : folder) + "/." + base + ".";
  if (stem.size() + 6 >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  StopSlot &s = g_stopSlots[slot];
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name = stem;
    for (int i = 0; i < 6; i++) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      name += kLetters[(state >> 33) % (sizeof kLetters - 1)];
    }
    StopSignalsHeld held;
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      memcpy(s.path, name.c_str(), name.size() + 1);
      s.action = STOP_REMOVE;
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// In a folder with the sticky bit, only the owner of a file, the owner of the folder or root may rename
// over it.
bool stickyForbidsReplace(const std::string &folder, const struct stat &file) {
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) {
    return false;
  }
  const uid_t me = geteuid();
  return me != 0 && me != file.st_uid && me != dir.st_uid;
}

int openStream(TbFileWrite *w, int fd) {
  w->stream = fdopen(fd, "wb");
  if (w->stream == nullptr) {
    const int err = errnoOr(ENOMEM);
    close(fd);
    return err;
  }
  return 0;
}

} // namespace

void tbInstallStopHandlers(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction previous;
    // A signal the run was started with ignored stays ignored.
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(sig, &action, nullptr);
  }
}

void tbClearUnwritable(void) {
  for (bool &kind : g_unwritable) {
    kind = false;
  }
}

void tbReportUnwritable(eTbFileKind kind, const char *path, int err) {
  if (g_unwritable[kind]) {
    return;
  }
  g_unwritable[kind] = true;
  fflush(stdout); // the report follows what the test printed before it
  fprintf(stderr, "Could not open %s file for writing: %s\n", PrintableText(path).c_str(),
          strerror(err != 0 ? err : EIO));
}

int32_t tbUnwritable(eTbFileKind kind) {
  if (kind == TB_NUM_FILE_KINDS) {
    for (bool unwritable : g_unwritable) {
      if (unwritable) {
        return 1;
      }
    }
    return 0;
  }
  return g_unwritable[kind] ? 1 : 0;
}

FILE *tbOpenForReading(const char *path, int *err) {
  // A folder opens as a stream on this host but reads as nothing: it is refused like a missing file.
  struct stat st;
  if (stat(path, &st) != 0) {
    *err = errno != 0 ? errno : ENOENT;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  FILE *file = fopen(path, "rb");
  *err = file == nullptr ? (errno != 0 ? errno : EIO) : 0;
  return file;
}

int tbBeginWrite(const char *path, bool append, eTbFileKind kind, TbFileWrite *w) {
  *w = TbFileWrite();
  w->slot = slotOf(kind);
  if (path[0] == '\0') {
    return ENOENT;
  }
  struct stat st;
  bool exists = false;
  int err = resolveLinks(path, &w->target, &st, &exists);
  if (err != 0) {
    return err;
  }
  if (exists && S_ISDIR(st.st_mode)) {
    return EISDIR;
  }
  if (exists && S_ISFIFO(st.st_mode)) {
    w->inPlace = true;
    w->stream = findOpenPipe(st);
    if (w->stream != nullptr) {
      return 0;
    }
    // Waits for a reader, as any writer of a pipe does.
    const int fd = open(w->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      return errnoOr(EIO);
    }
    err = openStream(w, fd);
    if (err == 0) {
      g_openPipes.push_back(OpenPipe{st.st_dev, st.st_ino, w->stream});
    }
    return err;
  }

  // An existing file the user may not write is refused with the system's reason, and kept.
  int fd = -1;
  if (exists) {
    fd = open(w->target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      return errnoOr(EACCES);
    }
  }
  const bool regular = exists && S_ISREG(st.st_mode);
  // Only a regular file with no other link, or a new file, is replaced by renaming; a device or a file
  // other names share is written in place, and so is a file whose folder does not let it be replaced.
  bool inPlace = exists && (!regular || st.st_nlink != 1 || append || stickyForbidsReplace(folderOf(w->target), st));
  if (!inPlace) {
    const int temp = createTemp(w->target, w->slot);
    if (temp < 0) {
      err = errnoOr(EIO);
      if (!exists || (err != EACCES && err != EPERM && err != EROFS)) {
        if (fd >= 0) {
          close(fd);
        }
        return err;
      }
      inPlace = true;
    } else {
      if (fd >= 0) {
        close(fd);
      }
      fd = temp;
      w->temp = g_stopSlots[w->slot].path;
      if (exists) {
        // The replacement keeps the file's owner where allowed, and its mode.
        if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) != 0) {
          // Not allowed: the file gets this user's ownership, as a new file would.
        }
        fchmod(fd, st.st_mode & 07777);
      }
    }
  }
  if (inPlace) {
    w->inPlace = true;
    if (regular) {
      w->cutTo = append ? lseek(fd, 0, SEEK_END) : 0;
      if (w->cutTo < 0 || (!append && ftruncate(fd, 0) != 0)) {
        err = errnoOr(EIO);
        close(fd);
        return err;
      }
      w->cuttable = true;
      armCut(w->slot, fd, w->cutTo);
    } else if (append) {
      lseek(fd, 0, SEEK_END); // a device that cannot seek writes where it writes
    }
  }
  err = openStream(w, fd);
  if (err != 0) {
    clearSlot(w->slot);
    if (!w->temp.empty()) {
      unlink(w->temp.c_str());
    }
  }
  return err;
}

int tbEndWrite(TbFileWrite *w) {
  if (w->stream == nullptr) {
    return 0;
  }
  int err = fflush(w->stream) != 0 || ferror(w->stream) ? errnoOr(EIO) : 0;
  if (isOpenPipe(w->stream)) {
    w->stream = nullptr;
    return err;
  }
  if (err != 0) {
    tbAbandonWrite(w);
    return err;
  }
  if (w->temp.empty()) {
    clearSlot(w->slot); // complete: a stop from here on keeps what was written
  }
  if (fclose(w->stream) != 0) {
    err = errnoOr(EIO);
  }
  w->stream = nullptr;
  if (!w->temp.empty()) {
    // The temporary name stays the handler's to remove until it has become the file or is removed.
    StopSignalsHeld held;
    if (err == 0 && rename(w->temp.c_str(), w->target.c_str()) != 0) {
      err = errnoOr(EIO);
    }
    if (err != 0) {
      unlink(w->temp.c_str());
    }
    clearSlot(w->slot);
  }
  return err;
}

void tbAbandonWrite(TbFileWrite *w) {
  if (w->stream == nullptr) {
    return;
  }
  if (isOpenPipe(w->stream)) {
    fflush(w->stream);
    w->stream = nullptr;
    return;
  }
  if (w->temp.empty()) {
    fflush(w->stream);
    if (w->cuttable && ftruncate(fileno(w->stream), w->cutTo) != 0) {
      // The file keeps what this write added; nothing more can be done.
    }
    clearSlot(w->slot);
    fclose(w->stream);
  } else {
    fclose(w->stream);
    unlink(w->temp.c_str());
    clearSlot(w->slot);
  }
  w->stream = nullptr;
}

int32_t tbReplaceFile(const char *path, const void *data, size_t bytes, eTbFileKind kind) {
  TbFileWrite w;
  int err = tbBeginWrite(path, false, kind, &w);
  if (err == 0 && bytes != 0 && fwrite(data, 1, bytes, w.stream) != bytes) {
    err = errnoOr(EIO);
    tbAbandonWrite(&w);
  }
  if (err == 0) {
    err = tbEndWrite(&w);
  }
  if (err != 0) {
    tbReportUnwritable(kind, path, err);
    return -1;
  }
  return 0;
}

namespace {

std::string lexicalAbsolute(const std::string &path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    full = std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + full;
  }
  std::string out;
  size_t at = 0;
  while (at <= full.size()) {
    const size_t end = full.find('/', at) == std::string::npos ? full.size() : full.find('/', at);
    const std::string part = full.substr(at, end - at);
    if (!part.empty() && part != ".") {
      out += "/" + part;
    }
    at = end + 1;
  }
  return out.empty() ? "/" : out;
}

} // namespace

TbFileWhere tbLocateFile(const char *path) {
  TbFileWhere where;
  struct stat st;
  if (stat(path, &st) == 0) {
    where.exists = true;
    where.dev = st.st_dev;
    where.ino = st.st_ino;
    where.mode = st.st_mode;
    return where;
  }
  std::string resolved = path;
  bool exists = false;
  if (resolveLinks(path, &resolved, &st, &exists) != 0) {
    resolved = path;
  }
  char *folder = realpath(folderOf(resolved).c_str(), nullptr);
  if (folder != nullptr) {
    where.path = std::string(folder) + (std::string(folder) == "/" ? "" : "/") + baseOf(resolved);
    free(folder);
  } else {
    where.path = lexicalAbsolute(resolved);
  }
  return where;
}

bool tbSameFile(const TbFileWhere &a, const TbFileWhere &b) {
  if (a.exists != b.exists) {
    return false;
  }
  return a.exists ? a.dev == b.dev && a.ino == b.ino : a.path == b.path;
}
