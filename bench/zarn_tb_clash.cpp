// Before a test writes anything: no file it writes may be a file it reads, nor another file it writes.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "zarn_tb.h"
#include "zarn_tb_run.h"

namespace {

// The files a test touches, each one role: a pair of files of one role is never a clash.
enum Role {
  kOutData,
  kCalibratedNetwork,
  kRecordedFrames,
  kStatistics,
  kTrace,
  kFrames,
  kNetwork,
  kWeights,
  kList,
  kParamFile
};

struct NamedFile {
  Role role;
  std::string shown; // how a message names it
  TbFileWhere where;
};

std::string keyed(const char *key, const std::string &path) {
  return std::string(key) + " = " + PrintableText(path.c_str());
}

std::string underPrefix(const char *kind, const std::string &path) {
  return std::string("the ") + kind + " file " + PrintableText(path.c_str()) + " of traceDumpBaseName = " +
         PrintableText(tbTraceName);
}

void add(std::vector<NamedFile> *files, Role role, const std::string &path, const std::string &shown) {
  if (!path.empty()) {
    files->push_back(NamedFile{role, shown, tbLocateFile(path.c_str())});
  }
}

// What a written file holds, for the line that refuses it.
const char *contentOf(Role role) {
  switch (role) {
  case kOutData:
    return "the output";
  case kCalibratedNetwork:
    return "the calibrated network";
  case kRecordedFrames:
    return "the recorded frames";
  case kStatistics:
    return "the statistics";
  default:
    return "the trace";
  }
}

// A pair that may name one file: the calibrated network replaces the network it was made from, which was read
// whole before.
bool allowed(Role written, Role other) { return written == kCalibratedNetwork && other == kNetwork; }

bool clash(const NamedFile &written, const NamedFile &other) {
  // Writing to a character device (/dev/null) destroys nothing, whatever else the test names it for.
  if (written.where.exists && S_ISCHR(written.where.mode)) {
    return false;
  }
  return written.role != other.role && !allowed(written.role, other.role) && tbSameFile(written.where, other.where);
}

} // namespace

int32_t tbCheckOutputNames(const sTbConfigParams *params, const sZARN_Network_t *network) {
  const bool framesRun = params->numFrames != 0;
  const bool calibrates = params->updateNetWithStats != 0;
  const bool recordsFrames = params->randInput != 0 && params->writeInput != 0;

  std::vector<NamedFile> written;
  if (params->writeOutput != 0) {
    add(&written, kOutData, params->outData, keyed("outData", params->outData));
  }
  if (calibrates) {
    add(&written, kCalibratedNetwork, params->outputNetBinFile, keyed("outputNetBinFile", params->outputNetBinFile));
  }
  if (recordsFrames) {
    add(&written, kRecordedFrames, params->inData, keyed("inData", params->inData));
  }
  const std::string statsName = tbStatsFileName();
  if (framesRun) {
    add(&written, kStatistics, statsName, underPrefix("statistics", statsName));
    for (const std::string &name : tbTraceFileNames(network, params)) {
      add(&written, kTrace, name, underPrefix("trace", name));
    }
  }

  std::vector<NamedFile> read;
  if (params->randInput == 0) {
    add(&read, kFrames, params->inData, keyed("inData", params->inData));
  }
  add(&read, kNetwork, params->netBinFile, keyed("netBinFile", params->netBinFile));
  if (params->randInput == 0 && tbWeightsFileSize(network) > 0) {
    add(&read, kWeights, params->paramsBinFile, keyed("paramsBinFile", params->paramsBinFile));
  }
  if (calibrates && framesRun) {
    add(&read, kStatistics, statsName, underPrefix("statistics", statsName));
  }
  add(&read, kList, tbListFiles.list, "the list " + PrintableText(tbListFiles.list.c_str()));
  add(&read, kParamFile, tbListFiles.paramFile, "the parameter file " + PrintableText(tbListFiles.paramFile.c_str()));
  for (const auto &later : tbListFiles.laterParamFiles) {
    add(&read, kParamFile, later.second,
        "the parameter file " + PrintableText(later.second.c_str()) + " of list line " + std::to_string(later.first));
  }

  // A file written over one the test reads, then over another one it writes.
  for (size_t a = 0; a < written.size(); a++) {
    const NamedFile &w = written[a];
    const NamedFile *other = nullptr;
    for (size_t r = 0; r < read.size() && other == nullptr; r++) {
      other = clash(w, read[r]) ? &read[r] : nullptr;
    }
    for (size_t b = a + 1; b < written.size() && other == nullptr; b++) {
      other = clash(w, written[b]) ? &written[b] : nullptr;
    }
    if (other != nullptr) {
      printf("%s names the same file as %s: %s would be written over it; the test is not run.\n", w.shown.c_str(),
             other->shown.c_str(), contentOf(w.role));
      return -1;
    }
  }
  return 0;
}
