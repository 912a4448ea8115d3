// Shared by the end-to-end tables of the bench: both programs as a row parameter, their exit statuses and the
// lines that close a list, the small networks several tables run (with their plain models and test folders),
// running a program as an ordinary user, what a folder holds and the checks of what a run printed.
#ifndef ZARN_E2E_BENCH_H
#define ZARN_E2E_BENCH_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zarn_testsupport.h"

namespace zarn_e2e {

using zarn_ts::BenchDir;
using zarn_ts::ParamFile;

// ---- Exit statuses and closing lines (both programs) ----

constexpr int kClean = 0;          // every test ran and every layer PASSED
constexpr int kLayerFailed = 1;    // a layer printed FAILED
constexpr int kNotRun = 2;         // a test or the list could not run; the list went on
constexpr int kEndedAtOnce = 255;  // exit(-1): a parameter file refused ("Parser Failed")

inline const std::string kEnd = "End of config list found !\n";
inline const std::string kUndefined = "Error code -1 is undefined!!\n";

// ---- The two programs ----

enum Program { kBench, kRef };

// The program's path in the build folder, or "" when it is not built.
const char *programPath(Program p);
// " (orvel_bench)" or " (orvel_bench_ref)", to follow a row's name in messages.
const char *programName(Program p);

// A table of rows (`Case`, with a `name` where `where()` is used) run through both programs; a row is skipped
// when its program is not built.
template <class Case>
class ProgramTest : public ::testing::TestWithParam<std::tuple<Case, Program>> {
protected:
  void SetUp() override {
    if (path()[0] == '\0') {
      GTEST_SKIP() << "program not built";
    }
  }
  const Case &row() const { return std::get<0>(this->GetParam()); }
  Program program() const { return std::get<1>(this->GetParam()); }
  const char *path() const { return programPath(program()); }
  // The row's name and its program, for messages.
  std::string where() const { return std::string(row().name) + programName(program()); }
};

// Test names "<prefix><row>_bench" and "<prefix><row>_ref" of a table combined with both programs.
struct RowName {
  const char *prefix;
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<std::tuple<Case, Program>> &info) const {
    return prefix + std::to_string(info.index / 2) + (std::get<1>(info.param) == kBench ? "_bench" : "_ref");
  }
};

// ---- What a run printed ----

// Each of `texts` found in `stream` after the one before it.
::testing::AssertionResult foundInOrder(const std::string &stream, const std::vector<std::string> &texts);
// None of `texts` found in `searched`; a failure names the text and `where`.
void expectNoneFound(const std::string &searched, const std::vector<std::string> &texts, const std::string &where);
// The last `n` characters of `text` (all of it when it is shorter).
std::string tailOf(const std::string &text, size_t n);
// `stream` holds `text` with each frame inserted after its marker (and before the next marker): every byte of
// the text kept, the frames in the order printed. `textFrom` names the run that printed `text`, for messages.
void expectFramesAmongText(const std::string &stream, const std::string &text,
                           const std::vector<std::pair<std::string, std::string>> &markedFrames,
                           const std::string &where, const std::string &textFrom);

// Where the good test (good.txt) starts in standard output, or npos.
size_t goodTestStart(const std::string &out);
// The good test starting at `good` ran to its end, and the list after it: its "Max Index" line, then kEnd last.
void expectGoodTestRanToEnd(const std::string &out, size_t good, const std::string &where);

// ---- Soft-max networks, and the good test ----

// A data layer of 1 x 1 x `width` bytes (Q `q`) and a soft-max of them in group 1, style 1: no weights.
zarn_ts::Network softmaxNetwork(int32_t width, int32_t q);

// The good test: softmaxNetwork(8, 8).

// Its two frames (16 bytes); its trace of data id 0 holds the last frame run.
std::vector<uint8_t> goodFrames();
zarn_ts::Network goodNetwork();
// good.bin and good_in.bin.
void writeGoodNetwork(const BenchDir &dir);
// Its settings under the prefix `name` (outData <name>_out.bin, traces <name>_t_), numFrames = 2 with withFrames.
ParamFile goodParams(const std::string &name, bool withFrames = true);
// good.bin, good_in.bin and good.txt.
void writeGoodTest(const BenchDir &dir);
// The good test, and list.txt naming p1.txt (written by the row) before it: good.txt shows that the list went on.
void writeListAfterP1(const BenchDir &dir);

// Batch normalisation in quantisation style 0, in bn.bin, bn_w.bin, bn_in.bin and the parameter file
// `paramName` (one frame, output bn_out.bin): no accelerator path, so orvel_bench prints FAILED!!!!!!
// (orvel_bench_ref computes the reference and prints PASSED).
void writeStyle0BatchNorm(const BenchDir &dir, const std::string &paramName);

// ---- A 1 x 1 convolution of group 1 whose output a slice of group 2 reads, so that the output file holds it:
// style 0, weights Q 1, input and output Q 0, no bias, ReLU ----

constexpr int32_t kConvInC = 2, kConvOutC = 3, kConvH = 3, kConvW = 5;
constexpr size_t kConvInBytes = static_cast<size_t>(kConvInC) * kConvH * kConvW;  // one image in

// The network file image, `images` images a frame.
std::vector<uint8_t> reluConvNetwork(int32_t images);
// The plain model of its output for every image in `input` (kConvInBytes each), in order: each byte
// (sum + 1) >> 1, held within 0..255.
std::vector<uint8_t> reluConvOutput(const std::vector<uint8_t> &input, const std::vector<int8_t> &weights);

// Two images a frame: the frame, the weights and the expected output.
constexpr int32_t kTwoImages = 2;
std::vector<uint8_t> twoImageInput();
std::vector<int8_t> twoImageWeights();
std::vector<uint8_t> twoImageOutput();
// <name>.bin, <name>_w.bin and <name>_in.bin of the two-image network.
void writeTwoImageFiles(const BenchDir &dir, const std::string &name);
// One frame of them, traces <name>_t_, runFullNet 0; outData when not "".
ParamFile twoImageParams(const std::string &name, const std::string &outData);

// One image a frame, in a test folder: net.bin, w.bin (`weights`), in.bin (`frames`) and the empty folders out/
// and tr/, with the modes they are made with.
void writeConvInputs(const BenchDir &dir, const std::vector<uint8_t> &frames, const std::vector<int8_t> &weights);
// A test of those files: `numFrames` frames, group 1 only, output `outData`, traces `traces`.
ParamFile convParams(const std::string &outData, const std::string &traces, int32_t numFrames);

// ---- Running as an ordinary user ----

// The setpriv command that runs a program as nobody, in the supplementary group `group` (in none when it is 0).
// Sets *why and returns false when there is no user nobody or no setpriv.
bool nobodyPrefix(std::vector<std::string> *prefix, std::string *why, gid_t group = 0);
// nobodyPrefix when the tests run as root; an empty prefix when they run as an ordinary user already.
bool ordinaryUser(std::vector<std::string> *prefix, std::string *why, gid_t group = 0);
// The program starts through `command` (the commands before it, then the program): in `folder`, a list that
// does not exist ends it with status 2. Sets *why when it does not (the build folder out of nobody's reach, for
// instance).
bool startsThrough(const std::string &folder, const std::vector<std::string> &command, std::string *why);
// `program list.txt` in the folder, through the commands of `prefix` (directly when it is empty) once the
// program starts through them; an empty result with *why set when it does not.
zarn_ts::RunResult runListThrough(const BenchDir &dir, const std::vector<std::string> &prefix, const char *program,
                                  std::string *why);

// ---- What a folder holds ----

// Name -> contents, links not followed: a file's bytes, "-> target" for a symbolic link, "<pipe>", "<device>"
// or "<folder>". Empty when the folder cannot be read.
using Folder = std::map<std::string, std::string>;
Folder folderContents(const std::string &path);
// The names in the folder.
std::set<std::string> folderNames(const std::string &path);

// Bytes as a string, for comparing whole files.
std::string asText(const std::vector<uint8_t> &bytes);

} // namespace zarn_e2e

#endif
