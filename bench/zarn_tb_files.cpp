// Files a test writes: one report per kind of file that cannot be written, and the replacement of a whole
// file through a temporary name.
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

int32_t tbReplaceFile(const char *path, const void *data, size_t bytes, eTbFileKind kind) {
  const std::string temp = std::string(path) + ".tmp";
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
  if (err == 0 && rename(temp.c_str(), path) != 0) {
    err = errno;
  }
  if (err != 0) {
    remove(temp.c_str());
    tbReportUnwritable(kind, path, err);
    return -1;
  }
  return 0;
}
