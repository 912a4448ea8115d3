// Writes seeded random networks (zarn_ts_random.h) for scripts/compare-builds.sh --random.
//
//   zarn_random_networks --seed S --first I --count K --out FOLDER   writes FOLDER/<index>/ for I .. I + K - 1
//                                                                  and prints one description line each
//   zarn_random_networks --seed S --first I --count K --describe     prints the descriptions only
//   zarn_random_networks --seed S --first I --count K --coverage     counts layer types, styles, N and slice
//                                                                  kinds over the networks
//   zarn_random_networks --seed S --first I --count K --compare OTHER THIS --work FOLDER
//       runs every network through the programs of both build folders (the calibration in styles 1 and 10,
//       then orvel_bench and orvel_bench_ref) and prints one line for each network whose runs differ, or where a
//       program crashes or orvel_bench prints FAILED: its description, "|" and the categories that point at a
//       fault, then "| by design:" and those expected by design (only "| by design: ..." when none points at a
//       fault; see scripts/compare-builds.sh and zarn_ts_random.h). The files of a listed network stay in
//       FOLDER/<index>/ (generated/, this/, other/, with each run's printed text in <run>_printed.txt); the
//       others are removed, with a line "# alike: " or, when both builds refuse the network alike,
//       "# refused by both: " and the description. It also runs this build's own checks (zarn_ts_random.h) and
//       lists what they find as image-n, slice-planes, hand-out, hand-out-status, hand-out-refusal and
//       sanitizer: the one-image runs lie in FOLDER/<index>/this-images/image<n>/, the hand-out variants' runs in
//       FOLDER/<index>/this-handout/variant<v>/ and what differs is told in FOLDER/<index>/checks.txt. Before
//       each network's line, a line "#checked image-n <0 or 1> slice-planes <slice outputs compared> hand-out
//       <variants run, -1 skipped>" says what the checks took.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "zarn_ts_random.h"

using namespace zarn_ts;

namespace {

int usage(const char *program) {
  fprintf(stderr,
          "usage: %s --seed S [--first I] [--count K] (--out FOLDER | --describe | --coverage |\n"
          "           --compare OTHER_BUILD THIS_BUILD --work FOLDER)\n"
          "  writes, describes, counts or compares the seeded random networks I .. I + K - 1 (default 0 and 1)\n",
          program);
  return 2;
}

bool parseNumber(const char *text, long long lo, long long hi, long long *value) {
  char *end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  *value = v;
  return true;
}

void printCoverage(uint32_t seed, int32_t first, int32_t count) {
  // (type, style, N) -> networks that hold the type; (kind, style, N) -> networks that hold a slice of the kind.
  std::map<std::tuple<std::string, int32_t, int32_t>, int32_t> layers;
  std::map<std::tuple<std::string, int32_t, int32_t>, int32_t> slices;
  std::set<std::string> typeNames;
  int32_t probes = 0, nested = 0, narrow = 0, smaller = 0, imageN = 0, sliceChecked = 0, handOut = 0, skipped = 0;
  for (int32_t i = first; i < first + count; i++) {
    const RandomNetwork rn = randomNetwork(seed, i);
    probes += rn.probe.empty() ? 0 : 1;
    nested += rn.nestedSlices > 0 ? 1 : 0;
    narrow += rn.narrowRecords > 0 ? 1 : 0;
    smaller += rn.smallerWindows > 0 ? 1 : 0;
    bool full = false;
    handOut += rn.probe.empty() && !handOutVariants(rn, &full).empty() ? 1 : 0;
    skipped += rn.probe.empty() && full ? 1 : 0;
    imageN += imageCheckApplies(rn) ? 1 : 0;
    bool handed = false;
    for (const Layer &l : rn.net.layers) {
      if (l.type != kSlice || l.groupId != 1) continue;
      for (const Tensor &o : l.out) {
        for (const Tensor &t : outputFileTensors(rn.net)) handed = handed || t.dataId == o.dataId;
      }
    }
    sliceChecked += handed && rn.probe.empty() ? 1 : 0;
    std::set<std::string> seen;
    for (int32_t t : rn.layerTypes) seen.insert(randomLayerName(t));
    for (const std::string &s : seen) {
      layers[std::make_tuple(s, rn.style, rn.images)]++;
      typeNames.insert(s);
    }
    std::set<std::string> kinds;
    for (int32_t k : rn.sliceKinds) kinds.insert(randomSliceName(k));
    for (const std::string &k : kinds) slices[std::make_tuple(k, rn.style, rn.images)]++;
  }
  const int32_t styles[] = {0, 1, 10};
  printf("networks %d (seed %u, first %d), probes %d\n", count, seed, first, probes);
  printf("networks holding each layer type, by style and N:\n%-16s", "");
  for (int32_t s : styles)
    for (int32_t n = 1; n <= 3; n++) printf(" s%-2d N%d", s, n);
  printf("\n");
  for (const std::string &t : typeNames) {
    printf("%-16s", t.c_str());
    for (int32_t s : styles)
      for (int32_t n = 1; n <= 3; n++) printf(" %6d", layers[std::make_tuple(t, s, n)]);
    printf("\n");
  }
  printf("networks holding each slice kind, by style and N:\n");
  for (int32_t k = 0; k < kSliceKinds; k++) {
    printf("%-16s", randomSliceName(k));
    for (int32_t s : styles)
      for (int32_t n = 1; n <= 3; n++) printf(" %6d", slices[std::make_tuple(std::string(randomSliceName(k)), s, n)]);
    printf("\n");
  }
  printf("networks holding a slice of a slice output %d, a narrower input record %d, a window or record smaller in "
         "height or width %d\n", nested, narrow, smaller);
  printf("networks the image-n check takes %d, networks with a slice output in the output file %d, networks the "
         "hand-out check takes %d (skipped: %d)\n", imageN, sliceChecked, handOut, skipped);
}

// ---- Comparing two builds ----

void removeTree(const std::string &path) {
  DIR *d = opendir(path.c_str());
  if (d != nullptr) {
    while (const dirent *e = readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      removeTree(path + "/" + name);
    }
    closedir(d);
    rmdir(path.c_str());
  } else {
    remove(path.c_str());
  }
}

std::set<std::string> filesIn(const std::string &path) {
  std::set<std::string> names;
  DIR *d = opendir(path.c_str());
  if (d == nullptr) return names;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

// The words that follow every occurrence of `mark` up to the next blank after them: "ZARN_PoolingLayer,     PASSED"
// gives the layer and its verdict; " Out Q :      128" the Q.
std::vector<std::string> verdicts(const std::string &text) {
  std::vector<std::string> v;
  for (const char *word : {"PASSED", "FAILED"}) {
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
      size_t start = text.rfind("Layer,", at);
      start = start == std::string::npos ? at : text.rfind(' ', start) + 1;
      v.push_back(std::to_string(at) + " " + text.substr(start, at + 6 - start));
    }
  }
  std::sort(v.begin(), v.end(), [](const std::string &a, const std::string &b) { return std::stoul(a) < std::stoul(b); });
  for (std::string &x : v) x = x.substr(x.find(' ') + 1);
  return v;
}

std::vector<std::string> outQs(const std::string &text) {
  std::vector<std::string> v;
  const std::string mark = "Out Q :";
  for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    size_t from = at + mark.size();
    while (from < text.size() && text[from] == ' ') from++;
    size_t to = from;
    while (to < text.size() && (isdigit(static_cast<unsigned char>(text[to])) || text[to] == '-')) to++;
    v.push_back(text.substr(from, to - from));
  }
  return v;
}

bool crashed(const RunResult &r) {
  return r.signal != 0 || r.exitCode < 0 || r.err.find("program killed") != std::string::npos ||
         r.out.find("Sanitizer") != std::string::npos || r.err.find("Sanitizer") != std::string::npos ||
         r.out.find("runtime error:") != std::string::npos || r.err.find("runtime error:") != std::string::npos;
}

std::string fileKind(const std::string &name) {
  if (name.size() > 16 && name.compare(name.size() - 16, 16, "LayersMinMax.bin") == 0) return "stats";
  if (name.find("_t_") != std::string::npos) return "trace";
  if (name.size() > 8 && name.compare(name.size() - 8, 8, "_out.bin") == 0) return "output";
  if (name == "cal_net.bin") return "calnet";
  return "files";
}

// Runs network `index` in both builds and returns its line.
std::string compareOne(uint32_t seed, int32_t index, const std::string &other, const std::string &self,
                       const std::string &work) {
  const RandomNetwork rn = randomNetwork(seed, index);
  const std::string root = work + "/" + std::to_string(index);
  removeTree(root);
  mkdir(root.c_str(), 0755);
  const std::string sides[2] = {root + "/this", root + "/other"};
  const std::string bins[2] = {self, other};
  std::vector<std::string> cats;
  const auto add = [&cats](const std::string &c) {
    if (std::find(cats.begin(), cats.end(), c) == cats.end()) cats.push_back(c);
  };
  RunResult runs[2][3];
  const char *names[3] = {"calibrate", "bench", "ref"};
  const char *programs[3] = {"orvel_bench_ref", "orvel_bench", "orvel_bench_ref"};
  for (int s = 0; s < 2; s++) {
    mkdir(sides[s].c_str(), 0755);
    if (!writeRandomNetwork(sides[s], rn)) return rn.description + " | files";
    for (int k = rn.calibrate ? 0 : 1; k < 3; k++) {
      runs[s][k] = runProgram(bins[s] + "/" + programs[k], {std::string("list_") + names[k] + ".txt"}, sides[s]);
      std::ofstream(sides[s] + "/" + names[k] + "_printed.txt", std::ios::binary) << runs[s][k].out << runs[s][k].err;
    }
  }
  for (int k = rn.calibrate ? 0 : 1; k < 3; k++) {
    const RunResult &t = runs[0][k], &o = runs[1][k];
    if (t.exitCode != o.exitCode || t.signal != o.signal) add("status");
    if (verdicts(t.out) != verdicts(o.out)) add("verdicts");
    if (outQs(t.out) != outQs(o.out)) add("qs");
    const bool rt = t.out.find("ZARN ERROR") != std::string::npos, ro = o.out.find("ZARN ERROR") != std::string::npos;
    const bool ft = t.out.find("FAILED") != std::string::npos, fo = o.out.find("FAILED") != std::string::npos;
    if (rt && !ro) add("refuses-this");
    if (ro && !rt) add("refuses-other");
    if (ft && !fo) add("fails-this");
    if (fo && !ft) add("fails-other");
    if (crashed(t)) add("crash-this");
    if (crashed(o)) add("crash-other");
    if (t.out != o.out || t.err != o.err) add("text");
  }
  if (runs[0][1].out.find("FAILED") != std::string::npos) add("FAILED-this");
  if (runs[1][1].out.find("FAILED") != std::string::npos) add("FAILED-other");
  for (int k = rn.calibrate ? 0 : 1; k < 3; k++) {
    if (sanitizerReport(runs[0][k])) add("sanitizer");
  }
  // This build's own checks, on what its two programs wrote (a network refused or ended abnormally has none).
  std::vector<std::string> notes;
  int32_t imageChecked = 0, slicesChecked = 0;
  bool clean = rn.probe.empty();
  for (int k = rn.calibrate ? 0 : 1; k < 3; k++) {
    clean = clean && runs[0][k].exitCode == 0 && runs[0][k].signal == 0 &&
            runs[0][k].out.find("ZARN ERROR") == std::string::npos;
  }
  if (clean) {
    for (int k = 1; k < 3; k++) {
      const std::string outName = std::string(names[k]) + "_out.bin";
      const std::vector<uint8_t> outFile = readFile(sides[0] + "/" + outName);
      int32_t checked = 0;
      for (const std::string &line : slicePlaneMismatches(rn, outFile, &checked)) {
        add("slice-planes");
        notes.push_back(std::string("slice-planes ") + programs[k] + ": " + line);
      }
      slicesChecked = checked;
      if (!imageCheckApplies(rn)) continue;
      imageChecked = 1;
      const ImageCheck ic = runImageCheck(rn, self + "/" + programs[k], std::string("list_") + names[k] + ".txt",
                                          outName, outFile, root + "/this-images");
      for (const RunResult &r : ic.runs) {
        if (sanitizerReport(r)) add("sanitizer");
      }
      for (const std::string &line : ic.mismatches) {
        add("image-n");
        notes.push_back("image-n " + line);
      }
    }
  }
  // The hand-out check runs on a refused network too (a variant that runs is a refusal line); not on a probe,
  // nor where a run ended abnormally.
  int32_t handOut = 0;
  bool abnormal = false;
  for (int k = rn.calibrate ? 0 : 1; k < 3; k++) abnormal = abnormal || crashed(runs[0][k]);
  if (rn.probe.empty() && !abnormal) {
    std::map<std::string, RunResult> own;
    for (int k = rn.calibrate ? 0 : 1; k < 3; k++) own[names[k]] = runs[0][k];
    const HandOutCheck hc = runHandOutCheck(rn, self + "/orvel_bench", self + "/orvel_bench_ref", sides[0], own,
                                            root + "/this-handout");
    handOut = hc.skipped ? -1 : hc.variants;
    for (const RunResult &r : hc.runs) {
      if (sanitizerReport(r)) add("sanitizer");
      if (crashed(r)) add("crash-this");
    }
    for (const std::string &line : hc.mismatches) {
      add("hand-out");
      notes.push_back("hand-out " + line);
    }
    for (const std::string &line : hc.endings) {
      add("hand-out-status");
      notes.push_back("hand-out-status " + line);
    }
    for (const std::string &line : hc.refusals) {
      add("hand-out-refusal");
      notes.push_back("hand-out-refusal " + line);
    }
    for (const std::string &line : hc.slicePlanes) {
      add("slice-planes");
      notes.push_back("slice-planes hand-out " + line);
    }
    slicesChecked = std::max(slicesChecked, hc.slicesChecked);
  }
  const std::string checks = "#checked image-n " + std::to_string(imageChecked) + " slice-planes " +
                             std::to_string(slicesChecked) + " hand-out " + std::to_string(handOut) + "\n";
  std::set<std::string> names2 = filesIn(sides[0]);
  const std::set<std::string> more = filesIn(sides[1]);
  names2.insert(more.begin(), more.end());
  for (const std::string &name : names2) {
    if (name.find("_printed.txt") != std::string::npos) continue;
    bool okT = false, okO = false;
    if (readFile(sides[0] + "/" + name, &okT) != readFile(sides[1] + "/" + name, &okO) || okT != okO) add(fileKind(name));
  }
  if (cats.empty()) {
    removeTree(root);
    // Refused alike by both builds: counted, not listed.
    const bool refused = runs[0][1].out.find("ZARN ERROR") != std::string::npos;
    return checks + (refused ? "# refused by both: " : "# alike: ") + rn.description;
  }
  const std::string generated = root + "/generated";
  mkdir(generated.c_str(), 0755);
  writeRandomNetwork(generated, rn);
  if (!notes.empty()) {
    std::ofstream text(root + "/checks.txt", std::ios::binary);
    for (const std::string &n : notes) text << n << "\n";
  }
  return checks + listingLine(rn.description, listingCategories(cats, !rn.probe.empty()));
}

} // namespace

int main(int argc, char **argv) {
  long long seed = -1, first = 0, count = 1;
  std::string out, other, self, work;
  bool describe = false, coverage = false;
  for (int i = 1; i < argc; i++) {
    const bool hasValue = i + 1 < argc;
    if (strcmp(argv[i], "--seed") == 0 && hasValue) {
      if (!parseNumber(argv[++i], 0, 4294967295LL, &seed)) return usage(argv[0]);
    } else if (strcmp(argv[i], "--first") == 0 && hasValue) {
      if (!parseNumber(argv[++i], 0, 1000000000LL, &first)) return usage(argv[0]);
    } else if (strcmp(argv[i], "--count") == 0 && hasValue) {
      if (!parseNumber(argv[++i], 0, 1000000000LL, &count)) return usage(argv[0]);
    } else if (strcmp(argv[i], "--out") == 0 && hasValue) {
      out = argv[++i];
    } else if (strcmp(argv[i], "--compare") == 0 && i + 2 < argc) {
      other = argv[++i];
      self = argv[++i];
    } else if (strcmp(argv[i], "--work") == 0 && hasValue) {
      work = argv[++i];
    } else if (strcmp(argv[i], "--describe") == 0) {
      describe = true;
    } else if (strcmp(argv[i], "--coverage") == 0) {
      coverage = true;
    } else {
      return usage(argv[0]);
    }
  }
  const int modes = (out.empty() ? 0 : 1) + (describe ? 1 : 0) + (coverage ? 1 : 0) + (other.empty() ? 0 : 1);
  if (seed < 0 || modes != 1 || other.empty() != work.empty()) return usage(argv[0]);
  const uint32_t s = static_cast<uint32_t>(seed);
  if (!other.empty()) {
    for (long long i = first; i < first + count; i++) {
      const std::string line = compareOne(s, static_cast<int32_t>(i), other, self, work);
      printf("%s\n", line.c_str());
      fflush(stdout);
    }
    return 0;
  }
  if (coverage) {
    printCoverage(s, static_cast<int32_t>(first), static_cast<int32_t>(count));
    return 0;
  }
  for (long long i = first; i < first + count; i++) {
    const RandomNetwork rn = randomNetwork(s, static_cast<int32_t>(i));
    if (!out.empty()) {
      mkdir(out.c_str(), 0755);
      const std::string folder = out + "/" + std::to_string(i);
      mkdir(folder.c_str(), 0755);
      if (!writeRandomNetwork(folder, rn)) {
        fprintf(stderr, "could not write the files of network %lld into %s\n", i, folder.c_str());
        return 1;
      }
    }
    printf("%s\n", rn.description.c_str());
  }
  return 0;
}
