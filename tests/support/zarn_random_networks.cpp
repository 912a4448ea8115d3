// Writes seeded random networks (zarn_ts_random.h) for scripts/compare-builds.sh --random.
//
//   zarn_random_networks --seed S --first I --count K --out FOLDER   writes FOLDER/<index>/ for I .. I + K - 1
//                                                                  and prints one description line each
//   zarn_random_networks --seed S --first I --count K --describe     prints the descriptions only
//   zarn_random_networks --seed S --first I --count K --coverage     counts layer types, styles, N and slice
//                                                                  kinds over the networks
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "zarn_ts_random.h"

using namespace zarn_ts;

namespace {

int usage(const char *program) {
  fprintf(stderr,
          "usage: %s --seed S [--first I] [--count K] (--out FOLDER | --describe | --coverage)\n"
          "  writes, describes or counts the seeded random networks I .. I + K - 1 (default 0 and 1)\n",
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
  int32_t probes = 0;
  for (int32_t i = first; i < first + count; i++) {
    const RandomNetwork rn = randomNetwork(seed, i);
    probes += rn.probe.empty() ? 0 : 1;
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
}

} // namespace

int main(int argc, char **argv) {
  long long seed = -1, first = 0, count = 1;
  std::string out;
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
    } else if (strcmp(argv[i], "--describe") == 0) {
      describe = true;
    } else if (strcmp(argv[i], "--coverage") == 0) {
      coverage = true;
    } else {
      return usage(argv[0]);
    }
  }
  if (seed < 0 || (out.empty() ? 0 : 1) + (describe ? 1 : 0) + (coverage ? 1 : 0) != 1) return usage(argv[0]);
  const uint32_t s = static_cast<uint32_t>(seed);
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
