// Files a test reads and writes: opening a file for reading with the system's reason for a failure, one
// report per kind of file that cannot be written, and the replacement of a file through a temporary name.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "zarn_tb_run.h"

namespace {

bool g_unwritable[TB_NUM_FILE_KINDS];

} // namespace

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
  fprintf(stderr, "Could not open %s file for writing: %s\n", path, strerror(err != 0 ? err : EIO));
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

std::string tbTempFileName(const char *path) { return std::string(path) + ".tmp"; }

int32_t tbCommitTempFile(const char *path, eTbFileKind kind) {
  const std::string temp = tbTempFileName(path);
  if (rename(temp.c_str(), path) != 0) {
    const int err = errno;
    remove(temp.c_str());
    tbReportUnwritable(kind, path, err);
    return -1;
  }
  return 0;
}

int32_t tbReplaceFile(const char *path, const void *data, size_t bytes, eTbFileKind kind) {
  const std::string temp = tbTempFileName(path);
  FILE *file = fopen(temp.c_str(), "wb");
  if (file == nullptr) {
    tbReportUnwritable(kind, path, errno);
    return -1;
  }
  int err = 0;
  if (bytes != 0 && fwrite(data, 1, bytes, file) != bytes) {
    err = errno != 0 ? errno : EIO;
  }
  if (fclose(file) != 0 && err == 0) {
    err = errno != 0 ? errno : EIO;
  }
  if (err != 0) {
    remove(temp.c_str());
    tbReportUnwritable(kind, path, err);
    return -1;
  }
  return tbCommitTempFile(path, kind);
}
