// Files a test reads and writes: opening a file for reading with the system's reason for a failure, one
// report per kind of file that cannot be written, the writing of a file so that a failure or a stopped run
// never leaves a half-written file, or a temporary one, in place of an earlier file, and the files written
// directly.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "zarn_tb_run.h"
#include "zarn_tb_streams.h"

namespace {

bool g_unwritable[TB_NUM_FILE_KINDS];

// The signals that stop a run: an interrupt, a termination, a closed terminal, a quit key, and a pipe whose
// reader has gone (standard output piped into a program that ends early).
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

void addStopSignals(sigset_t *set) {
  for (int sig : kStopSignals) {
    sigaddset(set, sig);
  }
}

// What a stopped run must undo in a file being written: remove a temporary file, or cut a file written in
// place back to the length it had when the test started writing it. A file the test rewrites at every frame
// (the statistics file) is put in place instead, as it stood after the last frame, while no write of the test
// has failed. One slot for the output file, one for a file written whole (the statistics file, the calibrated
// network). Kept in fixed storage so that the signal handler touches nothing but these words and
// async-signal-safe calls.
enum { STOP_NOTHING = 0, STOP_REMOVE = 1, STOP_CUT = 2, STOP_RENAME = 3 };
struct StopSlot {
  volatile sig_atomic_t action;
  int fd;                    // STOP_CUT: the file
  off_t length;              // STOP_CUT: its length before the write
  int folderFd;              // STOP_REMOVE, STOP_RENAME: the folder of the temporary file
  char name[NAME_MAX + 1];   // STOP_REMOVE, STOP_RENAME: its name in that folder
  char target[NAME_MAX + 1]; // STOP_RENAME: the name it is renamed to
};
StopSlot g_stopSlots[2];

int slotOf(eTbFileKind kind) { return kind == TB_FILE_OUTPUT ? 0 : 1; }

// The stop signals held back while a slot and the file it names change together.
class StopSignalsHeld {
public:
  StopSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    addStopSignals(&held);
    sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  ~StopSignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
  sigset_t saved_;
};

extern "C" void onStopSignal(int sig) {
  for (StopSlot &slot : g_stopSlots) {
    if (slot.action == STOP_REMOVE) {
      unlinkat(slot.folderFd, slot.name, 0);
    } else if (slot.action == STOP_RENAME) {
      if (renameat(slot.folderFd, slot.name, slot.folderFd, slot.target) != 0) {
        unlinkat(slot.folderFd, slot.name, 0);
      }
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

// Opens an existing file for writing as the system resolves its name. A named pipe that no program reads
// yet is said on a line before the wait for a reader. Returns the descriptor (blocking), or -1 with errno set.
int openExisting(const char *path) {
  int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0 && errno == ENXIO) {
    struct stat st;
    if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
      printf("%s is a named pipe with no reader: waiting for one.\n", PrintableText(path).c_str());
      fflush(stdout);
      return open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY);
    }
    errno = ENXIO;
  }
  if (fd >= 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
      const int err = errnoOr(EIO);
      close(fd);
      errno = err;
      return -1;
    }
  }
  return fd;
}

// Opens `folder` (as a handle for the calls relative to it) when the name `name` in it is the file `file`.
// Returns the folder's descriptor, or -1.
int openFolderHolding(const std::string &folder, const std::string &name, const struct stat &file) {
  const int folderFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folderFd < 0) {
    return -1;
  }
  struct stat there;
  if (name.empty() || name == "." || name == ".." ||
      fstatat(folderFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_dev != file.st_dev ||
      there.st_ino != file.st_ino) {
    close(folderFd);
    return -1;
  }
  return folderFd;
}

// The folder of the file open as `fd` (status `st`), held open, and the file's name in it: the folder the
// name written leads to when its last part is the file itself, otherwise the one the system gives for the
// descriptor. Returns the folder's descriptor, or -1 when no name of the file can be found.
int folderOfOpenFile(const char *path, int fd, const struct stat &st, std::string *name) {
  *name = baseOf(path);
  int folderFd = openFolderHolding(folderOf(path), *name, st);
  if (folderFd >= 0) {
    return folderFd;
  }
  char link[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = readlink(self.c_str(), link, sizeof link);
  if (len <= 0 || static_cast<size_t>(len) >= sizeof link || link[0] != '/') {
    return -1;
  }
  const std::string opened(link, static_cast<size_t>(len));
  *name = baseOf(opened);
  return openFolderHolding(folderOf(opened), *name, st);
}

// A name of its own in the folder `folderFd` beside the file `name`: "." and the file's name (cut to fit the
// folder's name limit), a dot and six letters or digits. Created with O_EXCL, so no file of that name is ever
// taken over, with the mode a new file gets. Returns the descriptor with the name in *temp, or -1 with errno
// set.
int createTemp(int folderFd, const std::string &name, int slot, std::string *temp) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static uint64_t state = 0;
  if (state == 0) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
            (static_cast<uint64_t>(getpid()) << 40) ^ 0x9E3779B97F4A7C15ull;
  }
  long nameMax = fpathconf(folderFd, _PC_NAME_MAX);
  if (nameMax <= 0 || nameMax > NAME_MAX) {
    nameMax = NAME_MAX;
  }
  std::string base = name;
  const size_t keep = static_cast<size_t>(nameMax) - 8; // ".", the name, "." and six characters
  if (base.size() > keep) {
    base.resize(keep);
  }
  StopSlot &s = g_stopSlots[slot];
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string candidate = "." + base + ".";
    for (int i = 0; i < 6; i++) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      candidate += kLetters[(state >> 33) % (sizeof kLetters - 1)];
    }
    StopSignalsHeld held;
    const int fd = openat(folderFd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      memcpy(s.name, candidate.c_str(), candidate.size() + 1);
      s.folderFd = folderFd;
      s.action = STOP_REMOVE;
      *temp = candidate;
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  errno = EEXIST;
  return -1;
}

// Removes the temporary file of a write that does not go on.
void dropTemp(TbFileWrite *w) {
  StopSignalsHeld held;
  unlinkat(w->folderFd, w->temp.c_str(), 0);
  clearSlot(w->slot);
  w->temp.clear();
}

void closeFolder(TbFileWrite *w) {
  if (w->folderFd >= 0) {
    close(w->folderFd);
    w->folderFd = -1;
  }
}

// In a folder with the sticky bit, only the owner of a file, the owner of the folder or root may rename
// over it.
bool stickyForbidsReplace(int folderFd, const struct stat &file) {
  struct stat dir;
  if (fstat(folderFd, &dir) != 0 || (dir.st_mode & S_ISVTX) == 0) {
    return false;
  }
  const uid_t me = geteuid();
  return me != 0 && me != file.st_uid && me != dir.st_uid;
}

// Gives the replacement `temp` the owner and group of the file it replaces. The group is set on its own, so
// that a user who may not give a file away still keeps a group of theirs. Returns "", or why the owner or the
// group cannot be kept.
std::string keepOwnership(int temp, const struct stat &file) {
  struct stat mine;
  if (fstat(temp, &mine) != 0) {
    return std::string("the new file cannot be examined: ") + strerror(errnoOr(EIO));
  }
  if (mine.st_uid != file.st_uid && fchown(temp, file.st_uid, static_cast<gid_t>(-1)) != 0) {
    return "its owner (user " + std::to_string(file.st_uid) + ") cannot be given to a new file: " +
           strerror(errnoOr(EPERM));
  }
  if (mine.st_gid != file.st_gid && fchown(temp, static_cast<uid_t>(-1), file.st_gid) != 0) {
    return "its group (group " + std::to_string(file.st_gid) + ") cannot be given to a new file: " +
           strerror(errnoOr(EPERM));
  }
  return "";
}

const char kAccessAcl[] = "system.posix_acl_access";

// The access ACL of the file open as `fd`, as the system stores it, in *acl: empty when the file has none or
// its file system has no ACLs. Returns 0 or an errno value.
int readAcl(int fd, std::vector<char> *acl) {
  acl->clear();
  for (int attempt = 0; attempt < 4; attempt++) {
    const ssize_t size = fgetxattr(fd, kAccessAcl, nullptr, 0);
    if (size < 0) {
      return errno == ENODATA || errno == EOPNOTSUPP ? 0 : errnoOr(EIO);
    }
    acl->resize(static_cast<size_t>(size));
    const ssize_t got = size == 0 ? 0 : fgetxattr(fd, kAccessAcl, acl->data(), acl->size());
    if (got >= 0) {
      acl->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) { // ERANGE: the ACL grew since its size was asked
      return errnoOr(EIO);
    }
  }
  return ERANGE;
}

// Gives the replacement `temp` exactly the ACL of the file open as `fd`: a copy of it, or none where the file
// has none (a folder's default ACL gives a new file one). Then the mode, whose group bits are the ACL's mask
// where there is one, and a check that both came out as the file's. Returns "", or why they cannot be kept.
std::string keepAclAndMode(int temp, int fd, const struct stat &file) {
  std::vector<char> acl;
  int err = readAcl(fd, &acl);
  if (err != 0) {
    return std::string("its ACL cannot be read: ") + strerror(err);
  }
  if (!acl.empty()) {
    if (fsetxattr(temp, kAccessAcl, acl.data(), acl.size(), 0) != 0) {
      return std::string("its ACL cannot be given to a new file: ") + strerror(errnoOr(EIO));
    }
  } else {
    std::vector<char> inherited;
    err = readAcl(temp, &inherited);
    if (err == 0 && !inherited.empty() && fremovexattr(temp, kAccessAcl) != 0) {
      err = errnoOr(EIO);
    }
    if (err != 0) {
      return std::string("the ACL its folder gives a new file cannot be removed: ") + strerror(err);
    }
  }
  if (fchmod(temp, file.st_mode & 07777) != 0) {
    return std::string("its mode cannot be given to a new file: ") + strerror(errnoOr(EPERM));
  }
  struct stat made;
  std::vector<char> madeAcl;
  if (fstat(temp, &made) != 0 || (made.st_mode & 07777) != (file.st_mode & 07777) || readAcl(temp, &madeAcl) != 0 ||
      madeAcl != acl) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.st_mode & 07777));
    return std::string("a new file does not keep its mode ") + mode + (acl.empty() ? "" : " and its ACL");
  }
  return "";
}

// The mount id the system gives the open file `fd` (/proc/self/fdinfo), or -1 where it gives none.
long long mountIdOf(int fd) {
  const std::string info = "/proc/self/fdinfo/" + std::to_string(fd);
  FILE *file = fopen(info.c_str(), "re");
  if (file == nullptr) {
    return -1;
  }
  long long id = -1;
  char line[128];
  while (fgets(line, sizeof line, file) != nullptr) {
    if (sscanf(line, "mnt_id: %lld", &id) == 1) {
      break;
    }
  }
  fclose(file);
  return id;
}

// The file open as `fd` (status `st`) is a mount point: a file mounted over its name, as a single-file bind
// mount (a container's volume of one file) is. No file can be renamed over it (EBUSY), and the system says so
// only at the rename, after the test has run. Known by the attribute the system gives the root of a mount; on a
// kernel that gives none, by a mount id that differs from its folder's (`folderFd`), and failing that by another
// device than its folder's.
bool isMountPoint(int fd, int folderFd, const struct stat &st) {
#if defined(STATX_ATTR_MOUNT_ROOT)
  struct statx file;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &file) == 0 && (file.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (file.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  const long long fileMount = mountIdOf(fd);
  const long long folderMount = mountIdOf(folderFd);
  if (fileMount >= 0 && folderMount >= 0) {
    return fileMount != folderMount;
  }
  struct stat folder;
  return fstat(folderFd, &folder) == 0 && folder.st_dev != st.st_dev;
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

// Starts the replacement of a file that does not exist yet: the name, its symbolic links at the end followed,
// is made in its folder when the write ends.
int beginNewFile(const char *path, TbFileWrite *w) {
  std::string resolved;
  struct stat st;
  bool exists = false;
  int err = resolveLinks(path, &resolved, &st, &exists);
  if (err != 0) {
    return err;
  }
  w->folderFd = open(folderOf(resolved).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (w->folderFd < 0) {
    return errnoOr(ENOENT);
  }
  w->name = baseOf(resolved);
  const int fd = createTemp(w->folderFd, w->name, w->slot, &w->temp);
  if (fd < 0) {
    err = errnoOr(EIO);
    closeFolder(w);
    return err;
  }
  err = openStream(w, fd);
  if (err != 0) {
    dropTemp(w);
    closeFolder(w);
  }
  return err;
}

// Starts replacing the regular file open as `fd` (status `st`), named `path`: a temporary file in the folder
// that holds it, given the file's owner, group, mode and ACL, and renamed over it when the write ends. A file
// other names share, that is a mount point, in a folder that does not let it be replaced, or whose owner,
// group, mode or ACL a new file could not keep, is not replaced: *why says why, and nothing is made. Returns 0
// (w->stream open on the temporary file when it is replaced), or an errno value for a failure that refuses the
// write.
int beginReplacement(const char *path, int fd, const struct stat &st, TbFileWrite *w, std::string *why) {
  if (st.st_nlink != 1) {
    *why = "it has " + std::to_string(st.st_nlink) + " hard links, which a new file would part";
    return 0;
  }
  w->folderFd = folderOfOpenFile(path, fd, st, &w->name);
  if (w->folderFd < 0) {
    *why = "the folder that holds it cannot be found";
    return 0;
  }
  if (isMountPoint(fd, w->folderFd, st)) {
    *why = "it is a mount point (a file mounted over its name), which no file can be renamed over";
    closeFolder(w);
    return 0;
  }
  if (stickyForbidsReplace(w->folderFd, st)) {
    *why = "it is another user's file in a sticky folder, where only its owner may replace it";
    closeFolder(w);
    return 0;
  }
  const int temp = createTemp(w->folderFd, w->name, w->slot, &w->temp);
  if (temp < 0) {
    const int err = errnoOr(EIO);
    closeFolder(w);
    if (err != EACCES && err != EPERM && err != EROFS) {
      return err;
    }
    *why = std::string("no file can be made in its folder: ") + strerror(err);
    return 0;
  }
  *why = keepOwnership(temp, st);
  if (why->empty()) {
    *why = keepAclAndMode(temp, fd, st);
  }
  if (!why->empty()) {
    close(temp);
    dropTemp(w);
    closeFolder(w);
    return 0;
  }
  w->inPlace = false;
  const int err = openStream(w, temp);
  if (err != 0) {
    dropTemp(w);
    closeFolder(w);
  }
  return err;
}

} // namespace

void tbInstallStopHandlers(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  addStopSignals(&action.sa_mask);
  for (int sig : kStopSignals) {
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

namespace {

void reportOnce(eTbFileKind kind, const char *format, const char *path, int err) {
  // A test whose write failed replaces nothing, even when it is stopped.
  for (StopSlot &slot : g_stopSlots) {
    if (slot.action == STOP_RENAME) {
      slot.action = STOP_REMOVE;
    }
  }
  if (g_unwritable[kind]) {
    return;
  }
  g_unwritable[kind] = true;
  fflush(stdout); // the report follows what the test printed before it
  fprintf(stderr, format, PrintableText(path).c_str(), strerror(err != 0 ? err : EIO));
}

} // namespace

void tbReportUnwritable(eTbFileKind kind, const char *path, int err) {
  reportOnce(kind, "Could not open %s file for writing: %s\n", path, err);
}

void tbReportNotWritten(eTbFileKind kind, const char *path, int err) {
  reportOnce(kind, "Could not write %s file: %s\n", path, err);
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
  // A descriptor of this process named through /dev or /proc, or a name that opens the file of one the program
  // was started writing: written through a copy of it, where it stands.
  const int heldFd = tbHeldDescriptorOf(path);
  if (heldFd == TB_NOT_HELD_AT_START) {
    return EBADF; // its number may hold another file of the run
  }
  if (heldFd >= 0) {
    const int fd = fcntl(heldFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      return errnoOr(EBADF);
    }
    w->inPlace = true;
    w->held = true;
    return openStream(w, fd);
  }
  struct stat st;
  if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
    w->stream = findOpenPipe(st);
    if (w->stream != nullptr) {
      w->inPlace = true;
      return 0;
    }
  }

  // An existing file the user may not write is refused with the system's reason, and kept.
  int fd = openExisting(path);
  if (fd < 0) {
    const int err = errnoOr(EIO);
    return err == ENOENT ? beginNewFile(path, w) : err;
  }
  if (fstat(fd, &st) != 0) {
    const int err = errnoOr(EIO);
    close(fd);
    return err;
  }
  w->inPlace = true;
  if (S_ISFIFO(st.st_mode)) {
    const int err = openStream(w, fd);
    if (err == 0) {
      g_openPipes.push_back(OpenPipe{st.st_dev, st.st_ino, w->stream});
    }
    return err;
  }
  const bool regular = S_ISREG(st.st_mode);
  // Only a regular file is replaced; a device, and a file that a replacement could not keep as it was, are
  // written in place.
  if (regular && !append) {
    std::string why;
    const int err = beginReplacement(path, fd, st, w, &why);
    if (err != 0 || w->stream != nullptr) {
      close(fd);
      return err;
    }
  }
  if (regular) {
    w->cutTo = append ? lseek(fd, 0, SEEK_END) : 0;
    if (w->cutTo < 0 || (!append && ftruncate(fd, 0) != 0)) {
      const int err = errnoOr(EIO);
      close(fd);
      return err;
    }
    w->cuttable = true;
    armCut(w->slot, fd, w->cutTo);
  } else if (append) {
    lseek(fd, 0, SEEK_END); // a device that cannot seek writes where it writes
  }
  const int err = openStream(w, fd);
  if (err != 0) {
    clearSlot(w->slot);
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
    if (err == 0 && renameat(w->folderFd, w->temp.c_str(), w->folderFd, w->name.c_str()) != 0) {
      err = errnoOr(EIO);
    }
    if (err != 0) {
      unlinkat(w->folderFd, w->temp.c_str(), 0);
    }
    clearSlot(w->slot);
    w->temp.clear();
  }
  closeFolder(w);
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
    g_stopSlots[w->slot].action = STOP_REMOVE; // dropped, even by a stop
    fclose(w->stream);
    dropTemp(w);
  }
  closeFolder(w);
  w->stream = nullptr;
}

namespace {

// Writes `bytes` bytes through the write begun as `w`, and ends it. Returns 0, or -1 after tbReportNotWritten.
int32_t writeWhole(TbFileWrite *w, const char *path, const void *data, size_t bytes, eTbFileKind kind) {
  if (w->held) {
    fflush(stdout); // the file follows what the test printed before it
  }
  int err = 0;
  if (bytes != 0 && fwrite(data, 1, bytes, w->stream) != bytes) {
    err = errnoOr(EIO);
    tbAbandonWrite(w);
  }
  if (err == 0) {
    err = tbEndWrite(w);
  }
  if (err != 0) {
    tbReportNotWritten(kind, path, err);
    return -1;
  }
  return 0;
}

// Starts writing `path` as tbBeginWrite does, but an existing file is only ever replaced: where it cannot be
// replaced as it is (beginReplacement), or is not a regular file, or is a descriptor the process holds, *why
// says so and nothing is opened. Returns 0 (w->stream open unless *why is set) or an errno value.
int beginReplacementOnly(const char *path, eTbFileKind kind, TbFileWrite *w, std::string *why) {
  *w = TbFileWrite();
  w->slot = slotOf(kind);
  why->clear();
  if (path[0] == '\0') {
    return ENOENT;
  }
  const int heldFd = tbHeldDescriptorOf(path);
  if (heldFd == TB_NOT_HELD_AT_START) {
    return EBADF; // its number may hold another file of the run
  }
  if (heldFd >= 0) {
    *why = "it names a descriptor the program holds, which is written where it stands";
    return 0;
  }
  const int fd = openExisting(path);
  if (fd < 0) {
    const int err = errnoOr(EIO);
    return err == ENOENT ? beginNewFile(path, w) : err;
  }
  struct stat st;
  int err = fstat(fd, &st) != 0 ? errnoOr(EIO) : 0;
  if (err == 0 && !S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
  } else if (err == 0) {
    err = beginReplacement(path, fd, st, w, why);
  }
  close(fd);
  return err;
}

} // namespace

int32_t tbReplaceFile(const char *path, const void *data, size_t bytes, eTbFileKind kind) {
  TbFileWrite w;
  const int err = tbBeginWrite(path, false, kind, &w);
  if (err != 0) {
    tbReportUnwritable(kind, path, err);
    return -1;
  }
  return writeWhole(&w, path, data, bytes, kind);
}

bool tbReplaceable(const char *path, eTbFileKind kind, std::string *why) {
  TbFileWrite w;
  const int err = beginReplacementOnly(path, kind, &w, why);
  tbAbandonWrite(&w); // the trial's temporary file is removed
  return err != 0 || why->empty();
}

int32_t tbReplaceFileOnly(const char *path, const void *data, size_t bytes, eTbFileKind kind, std::string *why) {
  TbFileWrite w;
  const int err = beginReplacementOnly(path, kind, &w, why);
  if (err != 0) {
    tbReportUnwritable(kind, path, err);
    return -1;
  }
  if (w.stream == nullptr) {
    return -1;
  }
  return writeWhole(&w, path, data, bytes, kind);
}

int32_t tbRewriteFile(TbFileWrite *w, const char *path, const void *data, size_t bytes, eTbFileKind kind) {
  int err = 0;
  if (w->stream == nullptr) {
    err = tbBeginWrite(path, false, kind, w);
    if (err != 0) {
      tbReportUnwritable(kind, path, err);
      return -1;
    }
    if (w->temp.empty()) {
      return writeWhole(w, path, data, bytes, kind); // written in place: ended now, as at every call
    }
  } else {
    // A stop while the contents change removes the temporary file.
    g_stopSlots[w->slot].action = STOP_REMOVE;
    if (fflush(w->stream) != 0 || ftruncate(fileno(w->stream), 0) != 0 || fseeko(w->stream, 0, SEEK_SET) != 0) {
      err = errnoOr(EIO);
    }
  }
  if (err == 0 && bytes != 0 && fwrite(data, 1, bytes, w->stream) != bytes) {
    err = errnoOr(EIO);
  }
  if (err == 0 && fflush(w->stream) != 0) {
    err = errnoOr(EIO);
  }
  if (err != 0) {
    tbAbandonWrite(w);
    tbReportNotWritten(kind, path, err);
    return -1;
  }
  // Complete: a stop from here on puts these contents in place, as a file rewritten whole at this frame would
  // have stood, unless a write of the test has failed.
  if (tbUnwritable(TB_NUM_FILE_KINDS) == 0 && w->name.size() < sizeof(g_stopSlots[w->slot].target)) {
    StopSlot &slot = g_stopSlots[w->slot];
    memcpy(slot.target, w->name.c_str(), w->name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst); // the name is whole before the handler may read it
    slot.action = STOP_RENAME;
  }
  return 0;
}

// ---- Files written directly: the recorded frames and the traces ----

FILE *tbOpenDirect(const char *path, int *err) {
  *err = 0;
  if (path[0] == '\0') {
    *err = ENOENT;
    return nullptr;
  }
  // A file the program was started writing (the log it prints to) is written through that descriptor, where it
  // stands, never cut.
  FILE *held = nullptr;
  if (tbOpenHeldStream(path, &held)) {
    if (held == nullptr) {
      *err = errnoOr(EIO);
    }
    return held;
  }
  struct stat st;
  if (stat(path, &st) == 0 && S_ISFIFO(st.st_mode)) {
    FILE *open = findOpenPipe(st);
    if (open != nullptr) {
      return open;
    }
  }
  // An existing name is opened as the other written files are, so that the kernel's rules on following links
  // and on files in sticky folders apply alike; only a name that does not exist yet is made.
  int fd = openExisting(path);
  if (fd < 0 && errno == ENOENT) {
    fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  }
  if (fd < 0) {
    *err = errnoOr(EIO);
    return nullptr;
  }
  if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
    *err = errnoOr(EIO);
    close(fd);
    return nullptr;
  }
  FILE *stream = fdopen(fd, "wb");
  if (stream == nullptr) {
    *err = errnoOr(ENOMEM);
    close(fd);
    return nullptr;
  }
  if (S_ISFIFO(st.st_mode)) {
    g_openPipes.push_back(OpenPipe{st.st_dev, st.st_ino, stream});
  }
  return stream;
}

int tbCloseDirect(FILE *stream) {
  errno = 0;
  if (isOpenPipe(stream)) {
    return fflush(stream) != 0 || ferror(stream) ? errnoOr(EIO) : 0;
  }
  const bool failed = ferror(stream) != 0;
  if (fclose(stream) != 0 || failed) {
    return errnoOr(EIO);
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
  // The folder, however it is reached (a bind mount of it, a link to it, a path the resolution below cannot
  // follow), is known by its device and inode.
  struct stat folderSt;
  if (stat(folderOf(resolved).c_str(), &folderSt) == 0 && S_ISDIR(folderSt.st_mode)) {
    where.inFolder = true;
    where.folderDev = folderSt.st_dev;
    where.folderIno = folderSt.st_ino;
    where.name = baseOf(resolved);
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
  if (a.exists) {
    return a.dev == b.dev && a.ino == b.ino;
  }
  if (a.inFolder && b.inFolder) {
    return a.folderDev == b.folderDev && a.folderIno == b.folderIno && a.name == b.name;
  }
  return a.path == b.path;
}
