// Parameter files: the option record, its 24 keys, the per-file defaults and the file loader.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <type_traits>
#include <vector>

#include "zarn_tb.h"

sTbConfigParams tbConfigParams;
char tbTraceName[TB_TEXT_SIZE];

// An integer row takes its field's signedness from the field's declared type, so the parser refuses exactly
// the values the field cannot hold.
#define TB_FIELD_IS_UNSIGNED(key) std::is_unsigned<decltype(tbConfigParams.key)>::value
#define TB_TOKEN(key, kind) {#key, &tbConfigParams.key, kind, 0, 1, 0, TB_FIELD_IS_UNSIGNED(key)}
#define TB_TOKEN_LIST(key, kind, n) {#key, tbConfigParams.key, kind, 1, n}
// A count or size: a negative value refuses the file.
#define TB_TOKEN_COUNT(key, kind) {#key, &tbConfigParams.key, kind, 0, 1, 1, TB_FIELD_IS_UNSIGNED(key)}

sTokenMapping tbTokenTable[TB_NUM_TOKENS + 1] = {
    TB_TOKEN_COUNT(noZeroCoeffsPercentage, TOKEN_TYPE_INT32),
    TB_TOKEN(updateNetWithStats, TOKEN_TYPE_INT32),
    TB_TOKEN(rawImage, TOKEN_TYPE_INT32),
    TB_TOKEN(randInput, TOKEN_TYPE_INT32),
    TB_TOKEN(writeInput, TOKEN_TYPE_INT32),
    TB_TOKEN(writeOutput, TOKEN_TYPE_INT32),
    TB_TOKEN(compareRef, TOKEN_TYPE_INT32),
    TB_TOKEN_COUNT(numFrames, TOKEN_TYPE_INT32),
    TB_TOKEN(preProcType, TOKEN_TYPE_INT32),
    {"netBinFile", tbConfigParams.netBinFile, TOKEN_TYPE_STRING, 0, 1},
    {"outputNetBinFile", tbConfigParams.outputNetBinFile, TOKEN_TYPE_STRING, 0, 1},
    {"paramsBinFile", tbConfigParams.paramsBinFile, TOKEN_TYPE_STRING, 0, 1},
    {"inData", tbConfigParams.inData, TOKEN_TYPE_STRING, 0, 1},
    {"outData", tbConfigParams.outData, TOKEN_TYPE_STRING, 0, 1},
    {"traceDumpBaseName", tbConfigParams.traceDumpBaseName, TOKEN_TYPE_STRING, 0, 1},
    {"testCaseName", tbConfigParams.testCaseName, TOKEN_TYPE_STRING, 0, 1},
    {"testCaseDesc", tbConfigParams.testCaseDesc, TOKEN_TYPE_STRING, 0, 1},
    TB_TOKEN(performanceTestcase, TOKEN_TYPE_INT8),
    TB_TOKEN(layersGroupId, TOKEN_TYPE_INT8),
    TB_TOKEN(writeQ, TOKEN_TYPE_INT8),
    TB_TOKEN(readQ, TOKEN_TYPE_INT8),
    TB_TOKEN(runFullNet, TOKEN_TYPE_INT8),
    TB_TOKEN_LIST(inMean, TOKEN_TYPE_FLOAT, 3),
    TB_TOKEN_LIST(inScale, TOKEN_TYPE_FLOAT, 3),
    {nullptr, nullptr, 0, 0, 0},
};

sTbConfigParams *tbSetDefaults(sTbConfigParams *params, int8_t runFullNetDefault) {
  params->updateNetWithStats = 0;
  params->rawImage = 1;
  params->noZeroCoeffsPercentage = 100;
  params->randInput = 0;
  params->writeOutput = 1;
  params->preProcType = 0;
  params->writeQ = 0;
  params->readQ = 0;
  params->layersGroupId = 1;
  params->runFullNet = runFullNetDefault;
  return params;
}

namespace {

// The fields that a parameter file of this run has given a value.
std::set<const void *> g_setFields;

// A parameter file that cannot be opened or read: the message on standard output, then the file and the
// system's reason on standard error.
void reportUnreadable(const char *path, const char *reason) {
  printf("Couldn't open Parameter Config file %s.\n", PrintableText(path).c_str());
  fflush(stdout); // after what was printed before it, when both streams go to one place
  fprintf(stderr, "Parameter file %s: %s\n", PrintableText(path).c_str(), reason);
}

} // namespace

int32_t tbReadParamFile(const char *path, sTokenMapping *table) {
  // Only a regular file is read: a folder opens as a stream on this host but has no content.
  struct stat st;
  FILE *file = nullptr;
  if (stat(path, &st) != 0) {
    reportUnreadable(path, strerror(errno));
    return -1;
  }
  if (S_ISDIR(st.st_mode)) {
    reportUnreadable(path, strerror(EISDIR));
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    reportUnreadable(path, "not a regular file");
    return -1;
  }
  file = fopen(path, "r");
  if (file == nullptr) {
    reportUnreadable(path, strerror(errno));
    return -1;
  }
  long size = -1;
  errno = 0;
  if (fseek(file, 0, SEEK_END) == 0) {
    size = ftell(file);
  }
  if (size < 0 || static_cast<unsigned long>(size) > 0xFFFFFFF0UL || fseek(file, 0, SEEK_SET) != 0) {
    reportUnreadable(path, errno != 0 ? strerror(errno) : "too large");
    fclose(file);
    return -1;
  }
  char *buffer = static_cast<char *>(calloc(static_cast<size_t>(size) + 2, 1));
  if (buffer == nullptr) {
    fwrite("No Enough memory for Config Buffer", 1, 34, stdout);
    fclose(file);
    return -1;
  }
  errno = 0;
  size_t length = fread(buffer, 1, static_cast<size_t>(size), file);
  const int readError = ferror(file) ? (errno != 0 ? errno : EIO) : 0;
  fclose(file);
  if (readError != 0) {
    reportUnreadable(path, strerror(readError));
    free(buffer);
    return -1;
  }
  // An empty file gets its line end like any other file whose last line lacks one.
  if (length == 0 || buffer[length - 1] != '\n') {
    buffer[length++] = '\n';
  }
  buffer[length] = '\0';
  size_t rows = 0;
  while (table[rows].name != nullptr) {
    rows++;
  }
  std::vector<uint8_t> assigned(rows + 1, 0);
  int32_t status = ParseFileContent(buffer, static_cast<uint32_t>(length), table, path, assigned.data());
  free(buffer);
  // A refused file ends the run, so only a parsed file's settings count.
  for (size_t r = 0; r < rows && status == 0; r++) {
    if (assigned[r] != 0) {
      g_setFields.insert(table[r].place);
    }
  }
  return status;
}

bool tbFieldIsSet(const void *field) { return g_setFields.count(field) != 0; }

void tbReportUnsetName(FILE *stream, const char *key, const char *field) {
  if (field[0] != '\0') {
    return;
  }
  if (stream == stderr) {
    fflush(stdout); // after what was printed before it, when both streams go to one place
  }
  fprintf(stream, tbFieldIsSet(field) ? "%s is set to an empty name\n" : "%s is not set by any parameter file\n", key);
}
