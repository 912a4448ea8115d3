// Parameter files: the option record, its 24 keys, the per-file defaults and the file loader.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zarn_tb.h"

sTbConfigParams tbConfigParams;
char tbTraceName[TB_TEXT_SIZE];

#define TB_TOKEN(key, kind) {#key, &tbConfigParams.key, kind, 0, 1}
#define TB_TOKEN_LIST(key, kind, n) {#key, tbConfigParams.key, kind, 1, n}
// A count or size: a negative value refuses the file.
#define TB_TOKEN_COUNT(key, kind) {#key, &tbConfigParams.key, kind, 0, 1, 1}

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

int32_t tbReadParamFile(const char *path, sTokenMapping *table) {
  // Only a regular file is read: a folder opens as a stream on this host but has no content.
  struct stat st;
  FILE *file = nullptr;
  if (stat(path, &st) == 0 && S_ISREG(st.st_mode)) {
    file = fopen(path, "r");
  }
  if (file == nullptr) {
    printf("Couldn't open Parameter Config file %s.\n", path);
    return -1;
  }
  long size = -1;
  if (fseek(file, 0, SEEK_END) == 0) {
    size = ftell(file);
  }
  if (size < 0 || static_cast<unsigned long>(size) > 0xFFFFFFF0UL || fseek(file, 0, SEEK_SET) != 0) {
    printf("Couldn't open Parameter Config file %s.\n", path);
    fclose(file);
    return -1;
  }
  char *buffer = static_cast<char *>(calloc(static_cast<size_t>(size) + 2, 1));
  if (buffer == nullptr) {
    fwrite("No Enough memory for Config Buffer", 1, 34, stdout);
    fclose(file);
    return -1;
  }
  size_t length = fread(buffer, 1, static_cast<size_t>(size), file);
  fclose(file);
  // An empty file gets its line end like any other file whose last line lacks one.
  if (length == 0 || buffer[length - 1] != '\n') {
    buffer[length++] = '\n';
  }
  buffer[length] = '\0';
  int32_t status = ParseFileContent(buffer, static_cast<uint32_t>(length), table, path);
  free(buffer);
  return status;
}
