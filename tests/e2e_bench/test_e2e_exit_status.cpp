// The exit status of both programs after the whole list has run, and what a test that cannot run or write
// says: 0 for a clean list, 1 when a layer printed FAILED, 2 when a test or the list could not run (3 for
// both), 255 when a parameter file is refused ("Parser Failed" ends the list at once). A file that cannot be
// written is reported once on standard error, and a calibrated network file is never left half-written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

// ---- Files the rows share ----

// A regular file: a path through it cannot be created, whoever runs the program.
void writePlainFile(const BenchDir &dir) { dir.writeFile("plain", std::string("not a folder")); }

// Bytes of an earlier calibrated network file that a failing calibration must leave as they are.
std::vector<uint8_t> earlierCalibration() { return patternU8(1000, 77); }

// ---- The rows' set-ups ----

void cleanList(const BenchDir &dir) {
  writeGoodTest(dir);
  dir.writeFile("list.txt", configList({"good.txt"}));
}

// A layer that FAILED in orvel_bench (PASSED in orvel_bench_ref), then the good test.
void failedLayer(const BenchDir &dir) {
  writeStyle0BatchNorm(dir, "p1.txt");
  writeListAfterP1(dir);
}

// A layer that FAILED, then a test whose frames file is short.
void failedLayerAndShortFrames(const BenchDir &dir) {
  writeStyle0BatchNorm(dir, "bn.txt");
  writeGoodTest(dir);
  dir.writeFile("short_in.bin", patternU8(12, 9));
  dir.writeFile("p1.txt", goodParams("good").set("inData", "short_in.bin").text());
  dir.writeFile("list.txt", configList({"bn.txt", "p1.txt", "good.txt"}));
}

void emptyList(const BenchDir &dir) { dir.writeFile("list.txt", std::string()); }

void folderAsList(const BenchDir &dir) { dir.makeDir("list.txt"); }

void nothing(const BenchDir &) {}

// A 3 x 3 convolution whose weights file lacks its last byte.
void shortWeights(const BenchDir &dir) {
  Network net;
  net.add(dataLayer(tensor(0, 2, 6, 6)));
  ConvParams cp;
  cp.inC = 2;
  cp.outC = 3;
  cp.kW = cp.kH = 3;
  cp.padW = cp.padH = 1;
  net.add(convLayer(cp, tensor(0, 2, 6, 6), tensor(1, 3, 6, 6)));
  dir.writeFile("conv.bin", net.image());
  const size_t bytes = cp.weightCount() + 2 * static_cast<size_t>(cp.outC);
  dir.writeFile("conv_w.bin", patternU8(bytes - 1, 12));
  dir.writeFile("conv_in.bin", patternU8(2 * 6 * 6, 13));
  dir.writeFile("p1.txt", ParamFile()
                              .set("netBinFile", "conv.bin")
                              .set("paramsBinFile", "conv_w.bin")
                              .set("inData", "conv_in.bin")
                              .set("outData", "conv_out.bin")
                              .set("traceDumpBaseName", "conv_t_")
                              .set("numFrames", 1)
                              .text());
  writeListAfterP1(dir);
}

// Two frames asked for, one and a half in the file.
void shortFrames(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("short_in.bin", patternU8(12, 9));
  dir.writeFile("p1.txt", goodParams("good").set("inData", "short_in.bin").text());
}

void unwritableOutput(const BenchDir &dir) {
  writeListAfterP1(dir);
  writePlainFile(dir);
  dir.writeFile("p1.txt", goodParams("good").set("outData", "plain/out.bin").text());
}

// Generated input recorded into a file that cannot be created.
void unwritableRecordedInput(const BenchDir &dir) {
  writeListAfterP1(dir);
  writePlainFile(dir);
  dir.writeFile("p1.txt",
                goodParams("good").set("randInput", 1).set("writeInput", 1).set("inData", "plain/in.bin").text());
}

void unwritableTracePrefix(const BenchDir &dir) {
  writeListAfterP1(dir);
  writePlainFile(dir);
  dir.writeFile("p1.txt", goodParams("good").set("traceDumpBaseName", "plain/t_").text());
}

void unwritableNetwork(const BenchDir &dir) {
  writeListAfterP1(dir);
  writePlainFile(dir);
  dir.writeFile("p1.txt", goodParams("good")
                              .set("updateNetWithStats", 1)
                              .set("outputNetBinFile", "plain/net_out.bin")
                              .text());
}

// A calibration whose statistics file cannot be written makes no calibrated file from an older one.
void calibrationWithoutStatistics(const BenchDir &dir) {
  writeListAfterP1(dir);
  writePlainFile(dir);
  dir.writeFile("calib.bin", earlierCalibration());
  dir.writeFile("p1.txt", goodParams("good")
                              .set("traceDumpBaseName", "plain/t_")
                              .set("updateNetWithStats", 1)
                              .set("outputNetBinFile", "calib.bin")
                              .text());
}

// The calibrated file is written under a temporary name of its own: a folder that an older build's temporary
// name would have been is the user's and stays, and the calibrated file is written.
void calibrationTemporaryTaken(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("calib.bin", earlierCalibration());
  dir.makeDir("calib.bin.tmp");
  dir.writeFile("p1.txt", goodParams("good").set("updateNetWithStats", 1).set("outputNetBinFile", "calib.bin").text());
}

void calibrationWritten(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("calib.bin", earlierCalibration());
  dir.writeFile("p1.txt", goodParams("good").set("updateNetWithStats", 1).set("outputNetBinFile", "calib.bin").text());
}

// The second numFrames, on line 6.
void negativeFrameCount(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("good").set("numFrames", -1).set("randInput", 1).text());
}

// The second file misspells netBinFile on its line 2: it runs the first file's network, with a warning.
void misspeltKey(const BenchDir &dir) {
  writeGoodTest(dir);
  dir.writeFile("p2.txt", ParamFile().raw("# the network is misspelt").set("netBinFlie", "other.bin").text());
  dir.writeFile("list.txt", configList({"good.txt", "p2.txt"}));
}

// Two images through a 1 x 1 convolution in style 0 whose output another group reads: the output file holds
// image 0, then image 1, each channel after channel.
ParamFile twoImageParams() { return zarn_e2e::twoImageParams("two", "two_out.bin"); }

void twoImages(const BenchDir &dir) {
  writeTwoImageFiles(dir, "two");
  dir.writeFile("p1.txt", twoImageParams().text());
  writeListAfterP1(dir);
}

// two_out.bin holds `frames` frames of the two-image test.
void checkTwoImageFrames(const BenchDir &dir, const std::string &where, int frames) {
  const size_t plane = static_cast<size_t>(kConvH) * kConvW;
  std::vector<uint8_t> expected;
  for (int f = 0; f < frames; f++) {
    const std::vector<uint8_t> frame = twoImageOutput();
    expected.insert(expected.end(), frame.begin(), frame.end());
  }
  bool ok = false;
  const std::vector<uint8_t> got = dir.readFile("two_out.bin", &ok);
  ASSERT_TRUE(ok) << where << ": two_out.bin not written";
  ASSERT_EQ(got.size(), expected.size()) << where;
  for (size_t i = 0; i < got.size(); i++) {
    const size_t p = i / plane;
    ASSERT_EQ(got[i], expected[i]) << where << ": frame " << p / (kTwoImages * kConvOutC) << ", image "
                                   << (p / kConvOutC) % kTwoImages << ", channel " << p % kConvOutC << ", line "
                                   << (i % plane) / kConvW << ", column " << i % kConvW;
  }
}

void checkTwoImages(const BenchDir &dir, const std::string &where) { checkTwoImageFrames(dir, where, 1); }

// ---- Checks of written files ----

void checkCalibrationKept(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  EXPECT_EQ(dir.readFile("calib.bin", &ok), earlierCalibration()) << where << ": calib.bin was replaced";
  EXPECT_TRUE(ok) << where;
}

void checkCalibrationKeptNoTemporary(const BenchDir &dir, const std::string &where) {
  checkCalibrationKept(dir, where);
  EXPECT_FALSE(dir.exists("calib.bin.tmp")) << where << ": a temporary file is left";
}

void checkCalibrationWrittenBesideFolder(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  EXPECT_EQ(dir.readFile("calib.bin", &ok).size(), off::kFileSize) << where;
  EXPECT_TRUE(ok) << where;
  struct stat st;
  EXPECT_TRUE(stat(dir.path("calib.bin.tmp").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << where;
}

void checkCalibrationWritten(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  const std::vector<uint8_t> calib = dir.readFile("calib.bin", &ok);
  EXPECT_TRUE(ok) << where;
  EXPECT_EQ(calib.size(), off::kFileSize) << where;
  EXPECT_FALSE(dir.exists("calib.bin.tmp")) << where;
}

// ---- The table ----

struct ExitCase {
  const char *name;
  void (*setup)(const BenchDir &dir);
  const char *list;                 // the program's argument
  int benchExit, refExit;           // exit status of orvel_bench and orvel_bench_ref
  std::vector<std::string> printed; // found in standard output in this order (both programs)
  std::string reported;             // the one line standard error holds (both programs), or ""
  bool listGoesOn;                  // the good test at the end of the list runs
  void (*check)(const BenchDir &dir, const std::string &where) = nullptr;
  std::vector<std::string> notPrinted = {}; // absent from standard output before the good test (or at all)
};

std::ostream &operator<<(std::ostream &os, const ExitCase &c) { return os << c.name; }

class E2eExitStatus : public ProgramTest<ExitCase> {};

TEST_P(E2eExitStatus, EndsAsDocumented) {
  const ExitCase &c = row();
  const std::string where = this->where();
  BenchDir dir;
  c.setup(dir);
  const RunResult r = dir.run(path(), {c.list});

  EXPECT_EQ(r.exitCode, program() == kBench ? c.benchExit : c.refExit) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.signal, 0) << where;
  ASSERT_TRUE(foundInOrder(r.out, c.printed)) << where;
  if (c.reported.empty()) {
    EXPECT_EQ(r.err, "") << where;
  } else {
    EXPECT_EQ(r.err, c.reported + "\n") << where;
  }
  // Files that cannot be written are reported on standard error only; standard output names only the files
  // that cannot be read, as the row expects.
  EXPECT_EQ(r.out.find("for writing"), std::string::npos) << where << "\n" << r.out;
  size_t expectedUnopened = 0;
  for (const std::string &text : c.printed) {
    expectedUnopened += countOccurrences(text, "Could Not Open");
  }
  EXPECT_EQ(countOccurrences(r.out, "Could Not Open"), expectedUnopened) << where << "\n" << r.out;
  const size_t good = goodTestStart(r.out);
  expectNoneFound(r.out.substr(0, good), c.notPrinted, where);
  if (c.listGoesOn) {
    ASSERT_NE(good, std::string::npos) << where << ": the list stopped\n" << r.out;
    expectGoodTestRanToEnd(r.out, good, where);
  }
  if (c.check != nullptr) {
    c.check(dir, where);
  }
}

const std::string kBnFailed = "ZARN_BatchNormLayer  , ";

INSTANTIATE_TEST_SUITE_P(
    Cases, E2eExitStatus,
    ::testing::Combine(
        ::testing::Values(
            ExitCase{"clean list", cleanList, "list.txt", kClean, kClean, {"-------Max Index", kEnd}, "", true},
            ExitCase{"a layer FAILED", failedLayer, "list.txt", kLayerFailed, kClean, {kBnFailed}, "", true},
            ExitCase{"a layer FAILED and a test could not run", failedLayerAndShortFrames, "list.txt",
                     kLayerFailed | kNotRun, kNotRun, {kBnFailed, "ends before frame 1", kUndefined}, "", true},
            ExitCase{"missing list", nothing, "nolist.txt", kNotRun, kNotRun,
                     {"Could not open config list file : nolist.txt  \n"},
                     "Config list nolist.txt: No such file or directory", false},
            ExitCase{"empty list", emptyList, "list.txt", kNotRun, kNotRun, {},
                     "Config list list.txt names no test to run", false},
            ExitCase{"folder as list", folderAsList, "list.txt", kNotRun, kNotRun,
                     {"Could not open config list file : list.txt  \n"}, "Config list list.txt: Is a directory", false},
            ExitCase{"short weights", shortWeights, "list.txt", kNotRun, kNotRun,
                     {"Weights file conv_w.bin is too short", kUndefined}, "", true},
            ExitCase{"short frames", shortFrames, "list.txt", kNotRun, kNotRun,
                     {"Processing Frame Number : 1", "Input frames file short_in.bin ends before frame 1\n",
                      kUndefined},
                     "", true},
            ExitCase{"unwritable output file", unwritableOutput, "list.txt", kNotRun, kNotRun,
                     {"Processing Frame Number : 1", kUndefined},
                     "Could not open plain/out.bin file for writing: Not a directory", true},
            ExitCase{"unwritable recorded input", unwritableRecordedInput, "list.txt", kNotRun, kNotRun,
                     {"Processing Frame Number : 1", kUndefined},
                     "Could not open plain/in.bin file for writing: Not a directory", true},
            ExitCase{"unwritable trace prefix", unwritableTracePrefix, "list.txt", kNotRun, kNotRun,
                     {"Processing Frame Number : 1", kUndefined},
                     "Could not open plain/t_0_8x1.y file for writing: Not a directory", true},
            ExitCase{"unwritable calibrated network file", unwritableNetwork, "list.txt", kNotRun, kNotRun,
                     {"Processing Frame Number : 1", kUndefined},
                     "Could not open plain/net_out.bin file for writing: Not a directory", true},
            ExitCase{"calibration without its statistics", calibrationWithoutStatistics, "list.txt", kNotRun,
                     kNotRun, {kUndefined}, "Could not open plain/t_0_8x1.y file for writing: Not a directory", true,
                     checkCalibrationKeptNoTemporary},
            ExitCase{"calibrated file's old temporary name taken", calibrationTemporaryTaken, "list.txt", kClean,
                     kClean, {}, "", true, checkCalibrationWrittenBesideFolder},
            ExitCase{"calibrated file written", calibrationWritten, "list.txt", kClean, kClean, {}, "", true,
                     checkCalibrationWritten},
            ExitCase{"negative frame count", negativeFrameCount, "list.txt", kEndedAtOnce, kEndedAtOnce,
                     {"Parser Failed"},
                     "Parameter file p1.txt, line 6: numFrames = -1 refused: a count or size is never negative", false},
            ExitCase{"two images reach the output file", twoImages, "list.txt", kClean, kClean,
                     {"ZARN_ConvolutionLayer, PASSED"}, "", true, checkTwoImages},
            ExitCase{"misspelt key", misspeltKey, "list.txt", kClean, kClean,
                     {"\nProcessing config file p2.txt !\n", "-------Max Index", kEnd},
                     "Parameter file p2.txt, line 2: unknown key 'netBinFlie' ignored", true}),
        ::testing::Values(kBench, kRef)),
    RowName{"case"});

// ---- Runs that check nothing, calibration from nothing, earlier output files and unreadable files ----

// The good test's layers are in groups 0 (data) and 1; group 5 holds none. runFullNet 0 keeps orvel_bench_ref
// from moving the layers into it.
void emptyGroup(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt",
                goodParams("good").set("layersGroupId", 5).set("runFullNet", 0).set("outData", "p1_out.bin").text());
}

// Frames are images, which cannot be read.
void imageFrames(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("good").set("rawImage", 0).set("outData", "p1_out.bin").text());
}

void checkNoP1Output(const BenchDir &dir, const std::string &where) {
  EXPECT_FALSE(dir.exists("p1_out.bin")) << where;
  EXPECT_FALSE(dir.exists("p1_out.bin.tmp")) << where;
}

// A statistics file of an earlier run lies at the trace prefix: with no frame, nothing is made from it.
void calibrationWithoutFrames(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("calib.bin", earlierCalibration());
  dir.writeFile("p1_t_LayersMinMax.bin", ByteWriter().s32(-3).s32(9).bytes());
  dir.writeFile("p1.txt", goodParams("good")
                              .set("traceDumpBaseName", "p1_t_")
                              .set("numFrames", 0)
                              .set("updateNetWithStats", 1)
                              .set("outputNetBinFile", "calib.bin")
                              .text());
}

void calibrationWithoutOutputName(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("good").set("updateNetWithStats", 1).text());
}

void checkNoTemporaryInFolder(const BenchDir &dir, const std::string &where) {
  EXPECT_FALSE(dir.exists(".tmp")) << where;
}

// Bytes of an earlier output file that a test which stops partway must leave as they are.
std::vector<uint8_t> earlierOutput() { return patternU8(24, 55); }

// Two frames asked for, one and a half in the file, and a good output file of an earlier run.
void shortFramesEarlierOutput(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("kept_out.bin", earlierOutput());
  dir.writeFile("short_in.bin", patternU8(12, 9));
  dir.writeFile("p1.txt", goodParams("good").set("inData", "short_in.bin").set("outData", "kept_out.bin").text());
}

void checkEarlierOutputKept(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  EXPECT_EQ(dir.readFile("kept_out.bin", &ok), earlierOutput()) << where << ": kept_out.bin was changed";
  EXPECT_TRUE(ok) << where;
  EXPECT_FALSE(dir.exists("kept_out.bin.tmp")) << where << ": a temporary file is left";
}

// The two-image test, then the same network asked for two frames from a file one byte short of them, into the
// same output file: the second test writes its frame 0 before it stops.
void twoImagesThenShort(const BenchDir &dir) {
  twoImages(dir);
  std::vector<uint8_t> shortInput = twoImageInput();
  const std::vector<uint8_t> second = twoImageInput();
  shortInput.insert(shortInput.end(), second.begin(), second.end() - 1);
  dir.writeFile("two_short_in.bin", shortInput);
  dir.writeFile("p2.txt", twoImageParams().set("inData", "two_short_in.bin").set("numFrames", 2).text());
  dir.writeFile("list.txt", configList({"p1.txt", "p2.txt", "good.txt"}));
}

// The two-image test twice into one output file that an earlier run left.
void twoImagesTwiceOverEarlier(const BenchDir &dir) {
  twoImages(dir);
  dir.writeFile("two_out.bin", earlierOutput());
  dir.writeFile("list.txt", configList({"p1.txt", "p1.txt", "good.txt"}));
}

void checkTwoImagesTwice(const BenchDir &dir, const std::string &where) {
  checkTwoImageFrames(dir, where, 2);
  EXPECT_FALSE(dir.exists("two_out.bin.tmp")) << where;
}

void checkTwoImagesNoTemporary(const BenchDir &dir, const std::string &where) {
  checkTwoImages(dir, where);
  EXPECT_FALSE(dir.exists("two_out.bin.tmp")) << where;
}

void missingNetwork(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("good").set("netBinFile", "missing.bin").text());
}

void folderAsFrames(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.makeDir("frames");
  dir.writeFile("p1.txt", goodParams("good").set("inData", "frames").text());
}

const std::string kImageReading = "Image reading is Not Supported. OpenCV not Enabled\n";

INSTANTIATE_TEST_SUITE_P(
    RunsThatCheckNothingOrLoseFiles, E2eExitStatus,
    ::testing::Combine(
        ::testing::Values(
            ExitCase{"group without layers", emptyGroup, "list.txt", kNotRun, kNotRun,
                     {"\nProcessing config file p1.txt !\n",
                      "layersGroupId = 5: no layer of network file good.bin is in that group; its layers are in "
                      "groups 0, 1.\n" + kUndefined},
                     "", true, checkNoP1Output, {"Processing Frame Number"}},
            ExitCase{"image frames cannot be read", imageFrames, "list.txt", kNotRun, kNotRun,
                     {"Processing Frame Number : 0 \n\n" + kImageReading + kUndefined}, "", true, checkNoP1Output,
                     {"Max Index", "PASSED", "Processing Frame Number : 1"}},
            ExitCase{"calibration without a frame", calibrationWithoutFrames, "list.txt", kNotRun, kNotRun,
                     {"\nProcessing config file p1.txt !\n", "updateNetWithStats = 1 with numFrames = 0: no frame runs, "
                      "so no calibrated network is written to calib.bin.\n" + kUndefined},
                     "", true, checkCalibrationKeptNoTemporary, {"ZARN_DataLayer", "Processing Frame Number"}},
            ExitCase{"calibration without outputNetBinFile", calibrationWithoutOutputName, "list.txt", kNotRun,
                     kNotRun,
                     {"\nProcessing config file p1.txt !\n", "updateNetWithStats = 1 needs outputNetBinFile, which no "
                      "parameter file has set: no calibrated network is written.\n" + kUndefined},
                     "", true, checkNoTemporaryInFolder, {"Processing Frame Number"}},
            ExitCase{"short frames keep the earlier output file", shortFramesEarlierOutput, "list.txt", kNotRun,
                     kNotRun, {"Input frames file short_in.bin ends before frame 1\n" + kUndefined}, "", true,
                     checkEarlierOutputKept},
            ExitCase{"a test that stops keeps the earlier test's frames", twoImagesThenShort, "list.txt", kNotRun,
                     kNotRun,
                     {"\nProcessing config file p2.txt !\n", "ZARN_ConvolutionLayer, PASSED",
                      "Input frames file two_short_in.bin ends before frame 1\n",
                      kUndefined},
                     "", true, checkTwoImagesNoTemporary},
            ExitCase{"two tests append over an earlier output file", twoImagesTwiceOverEarlier, "list.txt", kClean,
                     kClean, {"ZARN_ConvolutionLayer, PASSED", "ZARN_ConvolutionLayer, PASSED"}, "", true,
                     checkTwoImagesTwice},
            ExitCase{"missing network file", missingNetwork, "list.txt", kNotRun, kNotRun,
                     {"\nProcessing config file p1.txt !\n", "Could Not Open Files missing.bin: No such file or "
                      "directory\n" + kUndefined},
                     "", true},
            ExitCase{"folder as frames file", folderAsFrames, "list.txt", kNotRun, kNotRun,
                     {"Could not open frames file for reading: Is a directory\n",
                      "No input frames file frames to read frame 0 from\n", kUndefined},
                     "", true}),
        ::testing::Values(kBench, kRef)),
    RowName{"case"});

} // namespace

// ---- Parameter files a person gets wrong: values that are not whole numbers, CR LF line ends, a file that
// cannot be opened ----
namespace {

// The good test's parameter file with CR LF line ends and its own output names.
std::string crlfText(const std::string &text) {
  std::string crlf;
  for (char ch : text) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  }
  return crlf;
}

void crlfParams(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", crlfText(goodParams("good")
                                       .raw("# saved with CR LF line ends")
                                       .set("outData", "crlf_out.bin")
                                       .set("traceDumpBaseName", "crlf_t_")
                                       .text()));
}

// The CR LF file read its frames file and named its outputs as written: the group input's trace holds the
// last frame (frame 1, bytes 8 to 15 of the frames file), and each frame's arg-max equals the LF file's.
void checkCrlfRead(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  const std::vector<uint8_t> frames = goodFrames();
  const std::vector<uint8_t> trace = dir.readFile(traceFileName("crlf_t_", 0, 8, 1), &ok);
  ASSERT_TRUE(ok) << where << ": " << traceFileName("crlf_t_", 0, 8, 1) << " not written";
  EXPECT_EQ(trace, std::vector<uint8_t>(frames.begin() + 8, frames.end())) << where;
  EXPECT_TRUE(dir.exists(traceFileName("crlf_t_", 1, 8, 1))) << where;
  EXPECT_TRUE(dir.exists("crlf_out.bin")) << where;
  EXPECT_FALSE(dir.exists("crlf_out.bin\r")) << where;
}

// The second numFrames, on line 6, is a fraction: once read as 2 frames.
void fractionalFrameCount(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("good").set("numFrames", "2.5").text());
}

// The list names a parameter file that does not exist.
void missingParams(const BenchDir &dir) { writeListAfterP1(dir); }

const std::string kWholeFrames = "refused: the value must be a whole number from 0 to 2147483647";

} // namespace

INSTANTIATE_TEST_SUITE_P(
    ParamFiles, E2eExitStatus,
    ::testing::Combine(
        ::testing::Values(
            ExitCase{"frame count with a fraction", fractionalFrameCount, "list.txt", kEndedAtOnce, kEndedAtOnce,
                     {"\nProcessing config file p1.txt !\n", "Parser Failed"},
                     "Parameter file p1.txt, line 6: numFrames = 2.5 " + kWholeFrames, false},
            ExitCase{"parameter file with CR LF line ends", crlfParams, "list.txt", kClean, kClean,
                     {"\nProcessing config file p1.txt !\n", "Processing Frame Number : 1", "-------Max Index"}, "",
                     true, checkCrlfRead},
            ExitCase{"missing parameter file", missingParams, "list.txt", kEndedAtOnce, kEndedAtOnce,
                     {"\nProcessing config file p1.txt !\n", "Couldn't open Parameter Config file p1.txt.\n",
                      "Parser Failed"},
                     "Parameter file p1.txt: No such file or directory", false}),
        ::testing::Values(kBench, kRef)),
    RowName{"param"});

namespace {

// Every integer setting that is not a whole number its field holds ends the run at once, in both programs,
// before any test runs: the mistakes that once ran 0, 1, 2 or 3 frames, or another layer group, silently.
struct WholeValueCase {
  const char *key;
  const char *value;
  const char *range;
};

std::ostream &operator<<(std::ostream &os, const WholeValueCase &c) { return os << c.key << " = " << c.value; }

class E2eWholeValues : public ProgramTest<WholeValueCase> {};

TEST_P(E2eWholeValues, EndTheRunAtOnce) {
  const WholeValueCase &c = row();
  BenchDir dir;
  writeListAfterP1(dir);
  // Line 6, after the good test's five settings.
  dir.writeFile("p1.txt", goodParams("good").set(c.key, c.value).text());
  const RunResult r = dir.run(path(), {"list.txt"});
  const std::string value = c.value[0] == '\0' ? "(no value)" : c.value;
  EXPECT_EQ(r.exitCode, kEndedAtOnce) << c << "\n" << r.out << r.err;
  EXPECT_EQ(r.signal, 0) << c;
  EXPECT_EQ(r.err, "Parameter file p1.txt, line 6: " + std::string(c.key) + " = " + value +
                       " refused: the value must be a whole number from " + c.range + "\n")
      << c;
  const std::string tail = "\nProcessing config file p1.txt !\nParser Failed";
  EXPECT_EQ(tailOf(r.out, tail.size()), tail) << c << "\n" << r.out;
  EXPECT_EQ(r.out.find("Processing Frame Number"), std::string::npos) << c << "\n" << r.out;
}

INSTANTIATE_TEST_SUITE_P(Cases, E2eWholeValues,
                         ::testing::Combine(::testing::Values(WholeValueCase{"numFrames", "abc", "0 to 2147483647"},
                                                             WholeValueCase{"numFrames", "", "0 to 2147483647"},
                                                             WholeValueCase{"numFrames", "3abc", "0 to 2147483647"},
                                                             WholeValueCase{"numFrames", "1e1", "0 to 2147483647"},
                                                             WholeValueCase{"numFrames", "4294967297",
                                                                            "0 to 2147483647"},
                                                             WholeValueCase{"numFrames", "4294967295",
                                                                            "0 to 2147483647"},
                                                             WholeValueCase{"layersGroupId", "257", "0 to 255"},
                                                             WholeValueCase{"writeQ", "256", "-128 to 127"}),
                                            ::testing::Values(kBench, kRef)));

} // namespace
