// Settings read as written, through both programs: a test whose frame count no parameter file has set, values
// with words after them, floats and texts that are not read whole, what an editor writes (a byte-order mark,
// carriage returns, control bytes) and file names holding control bytes, and the messages that name the setting
// a user must mend: a file no parameter file has named, a data layer in the group under test, a frames file
// shorter than one frame and a list line that holds no command. Each row checks the exit status, what standard
// output and standard error say, and every file the run leaves in its folder.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

const std::string kBom = "\xEF\xBB\xBF";

// ---- Files the rows share ----

// The files a test of the good network under `name` writes: the output file (empty: no tensor leaves the
// group), the traces of data ids 0 and 1 and the statistics file.
std::vector<std::string> goodFiles(const std::string &name) {
  return {name + "_out.bin", name + "_t_0_8x1.y", name + "_t_1_8x1.y", name + "_t_LayersMinMax.bin"};
}

// The two-image convolution as conv.bin, conv_w.bin and conv_in.bin; its test names no output file.
void writeConvNetwork(const BenchDir &dir) { writeTwoImageFiles(dir, "conv"); }

ParamFile convParams() { return twoImageParams("conv", ""); }

// `files` and the traces a test of the convolution network writes: the group input (data id 0), the output
// (id 1) and the statistics file.
std::vector<std::string> withConvTraces(std::vector<std::string> files) {
  files.insert(files.end(), {"conv_t_0_5x3.y", "conv_t_1_5x3.y", "conv_t_LayersMinMax.bin"});
  return files;
}

// ---- Item: a frame count that no parameter file has set ----

void framesNeverSet(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1", false).text());
}

// Line 5: the setting without blanks is an unknown key, so the count stays unset.
void framesWithoutBlanks(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1", false).raw("numFrames=2").text());
}

void framesZero(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").set("numFrames", 0).text());
}

// The good test sets numFrames = 2; the second file does not, and runs 2 frames.
void framesCarriedOver(const BenchDir &dir) {
  writeGoodTest(dir);
  dir.writeFile("p2.txt", goodParams("p2", false).text());
  dir.writeFile("list.txt", configList({"good.txt", "p2.txt"}));
}

// ---- Item: no value silently changed ----

// Line 6: numFrames = 1 000 runs one frame.
void framesWithWordsAfter(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1", false).raw("numFrames = 1 000").text());
}

// The group input's trace holds the last frame run: frame 0, bytes 0 to 7 of the frames file.
void checkOneFrameRun(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  const std::vector<uint8_t> frames = goodFrames();
  EXPECT_EQ(dir.readFile("p1_t_0_8x1.y", &ok), std::vector<uint8_t>(frames.begin(), frames.begin() + 8)) << where;
  EXPECT_TRUE(ok) << where;
}

// Line 6 of the convolution test: outData = my out.bin writes the file "my".
void outputWithWordsAfter(const BenchDir &dir) {
  writeConvNetwork(dir);
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", convParams().raw("outData = my out.bin").text());
}

void checkOutputInMy(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  const std::vector<uint8_t> got = dir.readFile("my", &ok);
  ASSERT_TRUE(ok) << where;
  const std::vector<uint8_t> want = twoImageOutput();
  ASSERT_EQ(got.size(), want.size()) << where;
  const std::string diff = firstTensorDifference(got, want, kConvOutC, kConvH, kConvW);
  EXPECT_EQ(diff, "") << where;
}

void scaleWithLetters(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").raw("inScale = 1.5x").text());
}

void meanThatIsAWord(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").raw("inMean = abc").text());
}

void meanWithNan(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").raw("inMean = 1 nan 2").text());
}

void scaleInfinite(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").raw("inScale = 0.5 0.5 inf").text());
}

const std::string kLongName(256, 'o');

void longOutputName(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").set("outData", kLongName).text());
}

void framesWithoutEquals(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1", false).raw("numFrames 2").text());
}

void framesEqualsJoined(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1", false).raw("numFrames =2").text());
}

// Line 6 holds 600 words: the 512th item of the file is on it.
void tooManyItems(const BenchDir &dir) {
  writeListAfterP1(dir);
  std::string words = "testCaseDesc =";
  for (int i = 0; i < 600; i++) {
    words += " w";
  }
  dir.writeFile("p1.txt", goodParams("p1").raw(words).text());
}

// ---- Item: what an editor writes ----

// The first key after the mark is numFrames: read, the test runs one frame.
void paramsWithBom(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", kBom + ParamFile().set("numFrames", 1).text() + goodParams("p1", false).text());
}

void listWithBom(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").set("numFrames", 1).text());
  dir.writeFile("list.txt", kBom + configList({"p1.txt", "good.txt"}));
}

// Carriage returns alone end no line: the first line runs on into the second.
void carriageReturnsAlone(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", std::string("numFrames = 2\rwriteQ = 0\r"));
}

void controlByteInValue(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").raw("layersGroupId = 1\x01").text());
}

// ---- Item: messages that name what to mend ----

void outputNeverNamed(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", ParamFile()
                              .set("netBinFile", "good.bin")
                              .set("inData", "good_in.bin")
                              .set("traceDumpBaseName", "p1_t_")
                              .set("numFrames", 2)
                              .text());
}

void outputNamedEmpty(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").set("outData", "\"\"").text());
}

void networkNeverNamed(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt",
                ParamFile().set("inData", "good_in.bin").set("outData", "p1_out.bin").set("numFrames", 1).text());
}

void weightsNeverNamed(const BenchDir &dir) {
  writeConvNetwork(dir);
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", ParamFile()
                              .set("netBinFile", "conv.bin")
                              .set("inData", "conv_in.bin")
                              .set("outData", "conv_out.bin")
                              .set("traceDumpBaseName", "conv_t_")
                              .set("numFrames", 1)
                              .text());
}

void framesNeverNamed(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", ParamFile()
                              .set("netBinFile", "good.bin")
                              .set("outData", "p1_out.bin")
                              .set("traceDumpBaseName", "p1_t_")
                              .set("numFrames", 1)
                              .text());
}

void groupZero(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").set("layersGroupId", 0).text());
}

// A second data layer (layer 2, data id 2, read by nothing) put into group 1 with the soft-max.
void dataLayerInGroup(const BenchDir &dir) {
  writeListAfterP1(dir);
  Network net = goodNetwork();
  net.add(dataLayer(tensor(2, 1, 1, 8).setQ(8)).group(1));
  dir.writeFile("dl.bin", net.image());
  dir.writeFile("p1.txt", goodParams("p1").set("netBinFile", "dl.bin").text());
}

// The good test after p1.txt, which reads the file `name` as `key`: `size` bytes, too few for what it holds.
void p1ReadsShortFile(const BenchDir &dir, const char *key, const std::string &name, size_t size, uint32_t seed) {
  writeListAfterP1(dir);
  dir.writeFile(name, patternU8(size, seed));
  dir.writeFile("p1.txt", goodParams("p1").set(key, name).text());
}

void framesFileTooShort(const BenchDir &dir) { p1ReadsShortFile(dir, "inData", "tiny_in.bin", 5, 9); }

// One frame's pixels but not its Q value.
void framesFileWithoutQ(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("tiny_in.bin", patternU8(8, 9));
  dir.writeFile("p1.txt", goodParams("p1").set("inData", "tiny_in.bin").set("readQ", 1).text());
}

void commentLineInList(const BenchDir &dir) {
  writeGoodTest(dir);
  dir.writeFile("list.txt", "# the good test\n" + configList({"good.txt"}));
}

// ---- Item: a name holding a carriage return or a control byte is printed escaped ----

// outData and inData name one file, "in\x01.bin", which the test must leave as it is.
const std::string kControlFrames = "in\x01.bin";

void outputOverControlFrames(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile(kControlFrames, goodFrames());
  dir.writeFile("p1.txt", goodParams("p1").set("inData", kControlFrames).set("outData", kControlFrames).text());
}

void checkControlFramesKept(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  EXPECT_EQ(dir.readFile(kControlFrames, &ok), goodFrames()) << where;
  EXPECT_TRUE(ok) << where;
}

// 5 bytes, less than a frame, read under the name written: "tiny\r_in.bin".
void shortControlFrames(const BenchDir &dir) { p1ReadsShortFile(dir, "inData", "tiny\r_in.bin", 5, 9); }

// The same under a UTF-8 name, which is printed as written: "caf\xc3\xa9_in.bin".
void shortUtf8Frames(const BenchDir &dir) { p1ReadsShortFile(dir, "inData", "caf\xc3\xa9_in.bin", 5, 9); }

// 10 bytes, read under the name written: "net\x7F.bin".
void truncatedControlNetwork(const BenchDir &dir) { p1ReadsShortFile(dir, "netBinFile", "net\x7f.bin", 10, 3); }

// The output goes to a folder "no\rdir" that does not exist.
void outputInMissingControlFolder(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").set("outData", "no\rdir/o.bin").text());
}

// The good test under the name "p\x1b.txt" (it writes p1_*), then a parameter file "missing\x02.txt" that does
// not exist, which ends the run.
void controlParamFiles(const BenchDir &dir) {
  writeGoodNetwork(dir);
  dir.writeFile("p\x1b.txt", goodParams("p1").text());
  dir.writeFile("list.txt", configList({"p\x1b.txt", "missing\x02.txt"}));
}

// The group input's trace holds the last frame run: frame 1, bytes 8 to 15 of the frames file.
void checkTwoFramesRun(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  const std::vector<uint8_t> frames = goodFrames();
  EXPECT_EQ(dir.readFile("p1_t_0_8x1.y", &ok), std::vector<uint8_t>(frames.begin() + 8, frames.end())) << where;
  EXPECT_TRUE(ok) << where;
}

// The list itself is named "li\rst.txt" and holds no command.
void controlListWithoutTest(const BenchDir &dir) { dir.writeFile("li\rst.txt", std::string("\n")); }

void noFiles(const BenchDir &) {}

// ---- Item: a NUL byte in a parameter file, words after a run line's path, C1 controls in names ----

// Line 5: numFrames = 1, a NUL byte, 2.
void nulInFrameCount(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1", false).raw(std::string("numFrames = 1") + '\0' + "2").text());
}

// Line 6: outData = o.bin, a NUL byte, .old.
void nulInOutputName(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1").raw(std::string("outData = o.bin") + '\0' + ".old").text());
}

// Line 5: num, a NUL byte, Frames = 2.
void nulInKey(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1", false).raw(std::string("num") + '\0' + "Frames = 2").text());
}

// Line 5: numFrames = 1, then a comment holding a NUL byte; line 6 a comment line holding one.
void nulInComments(const BenchDir &dir) {
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", goodParams("p1", false)
                              .raw(std::string("numFrames = 1 # one") + '\0' + "frame")
                              .raw(std::string("#") + '\0')
                              .text());
}

// The list's first line names the parameter file "my" and two words more.
void runLineWithWordsAfter(const BenchDir &dir) {
  writeGoodTest(dir);
  dir.writeFile("my", goodParams("p1").set("numFrames", 1).text());
  dir.writeFile("list.txt", "1 my params.txt\n" + configList({"good.txt"}));
}

// A line whose first byte is 0 ends the list after the good test: the test after it, whose parameter file does
// not exist, is never read.
void nulLineEndsList(const BenchDir &dir) {
  writeGoodTest(dir);
  dir.writeFile("list.txt", configList({"good.txt"}, false) + '\0' + "1 missing.txt\n0\n");
}

// 5 bytes, less than a frame, read under a name holding the C1 control character U+009B (bytes C2 9B).
void shortC1Frames(const BenchDir &dir) { p1ReadsShortFile(dir, "inData", "tiny\xC2\x9B_in.bin", 5, 9); }

// Line 7 of the convolution test: a # inside double quotes still starts a comment, so the output file is "o".
void hashInQuotedName(const BenchDir &dir) {
  writeConvNetwork(dir);
  writeListAfterP1(dir);
  dir.writeFile("p1.txt", convParams().raw("outData = \"o#ut.bin\"").text());
}

void checkOutputInO(const BenchDir &dir, const std::string &where) {
  bool ok = false;
  const std::vector<uint8_t> got = dir.readFile("o", &ok);
  ASSERT_TRUE(ok) << where;
  EXPECT_EQ(firstTensorDifference(got, twoImageOutput(), kConvOutC, kConvH, kConvW), "") << where;
}

// ---- The table ----

struct ValueCase {
  const char *name;
  void (*setup)(const BenchDir &dir);
  int benchExit, refExit;            // exit status of orvel_bench and orvel_bench_ref
  std::vector<std::string> printed;  // found in standard output in this order (both programs)
  std::string reported;              // the whole of standard error (both programs)
  bool listGoesOn;                   // the good test at the end of the list runs
  std::vector<std::string> written;  // every file the run adds to the folder
  void (*check)(const BenchDir &dir, const std::string &where) = nullptr;
  std::vector<std::string> notPrinted = {}; // absent from standard output before the good test
  std::string list = "list.txt";            // the configuration list the programs are given
};

std::ostream &operator<<(std::ostream &os, const ValueCase &c) { return os << c.name; }

class E2eParamValues : public ProgramTest<ValueCase> {};

TEST_P(E2eParamValues, ReadAsWritten) {
  const ValueCase &c = row();
  const std::string where = this->where();
  BenchDir dir;
  c.setup(dir);
  const std::set<std::string> before = folderNames(dir.path());
  const RunResult r = dir.run(path(), {c.list});

  EXPECT_EQ(r.exitCode, program() == kBench ? c.benchExit : c.refExit) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.signal, 0) << where;
  EXPECT_EQ(r.err, c.reported) << where;
  ASSERT_TRUE(foundInOrder(r.out, c.printed)) << where;
  const size_t good = goodTestStart(r.out);
  expectNoneFound(r.out.substr(0, good), c.notPrinted, where);
  std::set<std::string> written(c.written.begin(), c.written.end());
  if (c.listGoesOn) {
    ASSERT_NE(good, std::string::npos) << where << ": the list stopped\n" << r.out;
    expectGoodTestRanToEnd(r.out, good, where);
    for (const std::string &name : goodFiles("good")) {
      written.insert(name);
    }
  } else if (c.benchExit == kEndedAtOnce) {
    EXPECT_EQ(good, std::string::npos) << where << ": the list went on\n" << r.out;
  }
  std::set<std::string> added;
  for (const std::string &name : folderNames(dir.path())) {
    if (before.count(name) == 0) {
      added.insert(name);
    }
  }
  EXPECT_EQ(added, written) << where;
  if (c.check != nullptr) {
    c.check(dir, where);
  }
}

const std::string kNoFrames =
    "numFrames is not set by any parameter file: the test would run no frame and check nothing, so it is not run.\n";
const std::string kFramesRange = "refused: the value must be a whole number from 0 to 2147483647\n";
const std::string kFloatRule = " refused: the value must be a decimal number (such as 127.5, -2 or 1e-3) that a float "
                               "holds; nan and inf are not taken\n";
const std::string kParserFailed = "\nProcessing config file p1.txt !\nParser Failed";
const std::string kEquals = "\nfile: '=' expected as the second token in each line.";
const std::string kTableRow = "ZARN_SoftMaxLayer";
const std::string kUnsupported = "\n============================= ZARN ERROR! ==============================\n"
                                 "Unsupported layer.\n";

INSTANTIATE_TEST_SUITE_P(
    FrameCount, E2eParamValues,
    ::testing::Combine(
        ::testing::Values(
            ValueCase{"numFrames never set", framesNeverSet, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n", kNoFrames + kUndefined}, "", true, {}, nullptr,
                      {kTableRow, "Processing Frame Number"}},
            ValueCase{"numFrames=2 without blanks", framesWithoutBlanks, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n", kNoFrames + kUndefined},
                      "Parameter file p1.txt, line 5: unknown key 'numFrames=2' ignored: blanks must stand around "
                      "'='\n",
                      true, {}, nullptr, {kTableRow, "Processing Frame Number"}},
            ValueCase{"numFrames = 0 sets up and releases", framesZero, kClean, kClean,
                      {"\nProcessing config file p1.txt !\n", kTableRow,
                       "numFrames = 0: layer group 1 was initialised and released; no frame was run, so nothing was "
                       "checked.\n\nProcessing config file good.txt !\n"},
                      "", true, {}, nullptr, {"Processing Frame Number", "Error code"}},
            ValueCase{"numFrames of an earlier file carries over", framesCarriedOver, kClean, kClean,
                      {"\nProcessing config file p2.txt !\n", "Processing Frame Number : 1 \n", "-------Max Index",
                       kEnd},
                      "", false, {"good_out.bin", "good_t_0_8x1.y", "good_t_1_8x1.y", "good_t_LayersMinMax.bin",
                                  "p2_out.bin", "p2_t_0_8x1.y", "p2_t_1_8x1.y", "p2_t_LayersMinMax.bin"}}),
        ::testing::Values(kBench, kRef)),
    RowName{"frames"});

INSTANTIATE_TEST_SUITE_P(
    ValuesReadWhole, E2eParamValues,
    ::testing::Combine(
        ::testing::Values(
            ValueCase{"numFrames = 1 000 runs one frame", framesWithWordsAfter, kClean, kClean,
                      {"\nProcessing config file p1.txt !\n", "Processing Frame Number : 0 \n", "-------Max Index"},
                      "Parameter file p1.txt, line 5: numFrames takes one value: 1 is kept, 000 ignored\n", true,
                      goodFiles("p1"), checkOneFrameRun, {"Processing Frame Number : 1"}},
            ValueCase{"outData = my out.bin writes my", outputWithWordsAfter, kClean, kClean,
                      {"\nProcessing config file p1.txt !\n", "ZARN_ConvolutionLayer, PASSED"},
                      "Parameter file p1.txt, line 7: outData takes one value: my is kept, out.bin ignored (a name "
                      "with blanks goes between double quotes)\n",
                      true, withConvTraces({"my"}), checkOutputInMy},
            ValueCase{"inScale = 1.5x", scaleWithLetters, kEndedAtOnce, kEndedAtOnce, {kParserFailed},
                      "Parameter file p1.txt, line 6: inScale = 1.5x" + kFloatRule, false, {}},
            ValueCase{"inMean = abc", meanThatIsAWord, kEndedAtOnce, kEndedAtOnce, {kParserFailed},
                      "Parameter file p1.txt, line 6: inMean = abc" + kFloatRule, false, {}},
            ValueCase{"inMean with nan", meanWithNan, kEndedAtOnce, kEndedAtOnce, {kParserFailed},
                      "Parameter file p1.txt, line 6: inMean = nan" + kFloatRule, false, {}},
            ValueCase{"inScale with inf", scaleInfinite, kEndedAtOnce, kEndedAtOnce, {kParserFailed},
                      "Parameter file p1.txt, line 6: inScale = inf" + kFloatRule, false, {}},
            ValueCase{"outData of 256 characters", longOutputName, kEndedAtOnce, kEndedAtOnce, {kParserFailed},
                      "Parameter file p1.txt, line 6: outData = " + kLongName +
                          " refused: a text value holds at most 255 characters, this one 256\n",
                      false, {}},
            ValueCase{"numFrames 2", framesWithoutEquals, kEndedAtOnce, kEndedAtOnce, {kEquals + "Parser Failed"},
                      "Parameter file p1.txt, line 5: numFrames is followed by '2', not '='; write numFrames = value, "
                      "with blanks around '='\n",
                      false, {}},
            ValueCase{"numFrames =2", framesEqualsJoined, kEndedAtOnce, kEndedAtOnce, {kEquals + "Parser Failed"},
                      "Parameter file p1.txt, line 5: numFrames is followed by '=2', not '='; write numFrames = "
                      "value, with blanks around '='\n",
                      false, {}},
            ValueCase{"more than 511 items", tooManyItems, kEndedAtOnce, kEndedAtOnce,
                      {"\nProcessing config file p1.txt !\n\nfile: more than 511 items in the parameter file.\n"
                       "Parser Failed"},
                      "Parameter file p1.txt, line 6: the file holds more than 511 items (words and line ends) up to "
                      "this line: refused\n",
                      false, {}}),
        ::testing::Values(kBench, kRef)),
    RowName{"value"});

INSTANTIATE_TEST_SUITE_P(
    EditorBytes, E2eParamValues,
    ::testing::Combine(
        ::testing::Values(
            ValueCase{"byte-order mark before a parameter file's first key", paramsWithBom, kClean, kClean,
                      {"\nProcessing config file p1.txt !\n", "Processing Frame Number : 0 \n", "-------Max Index"},
                      "", true, goodFiles("p1"), checkOneFrameRun, {"Processing Frame Number : 1"}},
            ValueCase{"byte-order mark before the list's first command", listWithBom, kClean, kClean,
                      {"\nProcessing config file p1.txt !\n", "-------Max Index"}, "", true, goodFiles("p1"),
                      checkOneFrameRun, {"has no command number"}},
            ValueCase{"carriage returns alone shown escaped", carriageReturnsAlone, kEndedAtOnce, kEndedAtOnce,
                      {kParserFailed}, "Parameter file p1.txt, line 1: numFrames = 2\\rwriteQ " + kFramesRange, false,
                      {}},
            ValueCase{"control byte shown escaped", controlByteInValue, kEndedAtOnce, kEndedAtOnce, {kParserFailed},
                      "Parameter file p1.txt, line 6: layersGroupId = 1\\x01 refused: the value must be a whole "
                      "number from 0 to 255\n",
                      false, {}}),
        ::testing::Values(kBench, kRef)),
    RowName{"editor"});

INSTANTIATE_TEST_SUITE_P(
    NamesWhatToMend, E2eParamValues,
    ::testing::Combine(
        ::testing::Values(
            // A test whose output cannot be written replaces no file: its traces, written directly, are there,
            // but no statistics file.
            ValueCase{"outData never set", outputNeverNamed, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n", "Processing Frame Number : 1", kUndefined},
                      "Could not open  file for writing: No such file or directory\n"
                      "outData is not set by any parameter file\n",
                      true, {"p1_t_0_8x1.y", "p1_t_1_8x1.y"}},
            ValueCase{"outData set empty", outputNamedEmpty, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n", "Processing Frame Number : 1", kUndefined},
                      "Could not open  file for writing: No such file or directory\noutData is set to an empty name\n",
                      true, {"p1_t_0_8x1.y", "p1_t_1_8x1.y"}},
            ValueCase{"netBinFile never set", networkNeverNamed, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n", "Could Not Open Files : No such file or directory\n"
                       "netBinFile is not set by any parameter file\n" + kUndefined},
                      "", true, {}, nullptr, {kTableRow}},
            ValueCase{"paramsBinFile never set", weightsNeverNamed, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n", "Could not open  file for reading: No such file or "
                       "directory\nparamsBinFile is not set by any parameter file\n" + kUndefined},
                      "", true, {}, nullptr, {"ZARN_ConvolutionLayer"}},
            ValueCase{"inData never set", framesNeverNamed, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n",
                       "Could not open  file for reading: No such file or directory\ninData is not set by any "
                       "parameter file\n",
                       "No input frames file  to read frame 0 from\n" + kUndefined},
                      "", true, {}, nullptr, {"-------Max Index"}},
            ValueCase{"layersGroupId = 0", groupZero, kNotRun, kNotRun,
                      {"\nZARN algAlloc returned with error!\nlayersGroupId = 0: layer 0 of network file good.bin is a "
                       "data layer (ZARN_DataLayer) in that group; a data layer stands for the input frames and the "
                       "library runs none, so a group that holds one cannot run.\n" + kUnsupported},
                      "", true, {}, nullptr, {"Processing Frame Number"}},
            ValueCase{"a data layer in the group", dataLayerInGroup, kNotRun, kNotRun,
                      {"\nZARN algAlloc returned with error!\nlayersGroupId = 1: layer 2 of network file dl.bin is a "
                       "data layer (ZARN_DataLayer) in that group; a data layer stands for the input frames and the "
                       "library runs none, so a group that holds one cannot run.\n" + kUnsupported},
                      "", true, {}, nullptr, {"Processing Frame Number"}},
            ValueCase{"frames file shorter than one frame", framesFileTooShort, kNotRun, kNotRun,
                      {"Input frames file tiny_in.bin ends before frame 0\nInput frames file tiny_in.bin holds 5 "
                       "bytes, less than one frame: a frame needs 8 (data id 0: 1 x 1 x 1 x 8 bytes)\n" + kUndefined},
                      "", true, {}, nullptr, {"-------Max Index"}},
            ValueCase{"frames file without the frame's Q", framesFileWithoutQ, kNotRun, kNotRun,
                      {"Input frames file tiny_in.bin ends before the Q values of frame 0\nInput frames file "
                       "tiny_in.bin holds 8 bytes, less than one frame: a frame needs 12 (data id 0: 1 x 1 x 1 x 8 "
                       "bytes; Q values: 4 bytes)\n" + kUndefined},
                      "", true, {}, nullptr, {"-------Max Index"}},
            ValueCase{"a # line in the list", commentLineInList, kNotRun, kNotRun,
                      {"Config list line    0 holds text but no command number: skipped (2 at the start of a line "
                       "skips it).\n\nProcessing config file good.txt !\n"},
                      "", true, {}, nullptr, {"has no command number"}}),
        ::testing::Values(kBench, kRef)),
    RowName{"mend"});

INSTANTIATE_TEST_SUITE_P(
    ControlBytesInNames, E2eParamValues,
    ::testing::Combine(
        ::testing::Values(
            ValueCase{"outData and inData holding a control byte", outputOverControlFrames, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n",
                       "outData = in\\x01.bin names the same file as inData = in\\x01.bin: the output would be "
                       "written over it; the test is not run.\n"},
                      "", true, {}, checkControlFramesKept, {"Processing Frame Number", "in\x01"}},
            ValueCase{"inData holding a carriage return", shortControlFrames, kNotRun, kNotRun,
                      {"Input frames file tiny\\r_in.bin ends before frame 0\nInput frames file tiny\\r_in.bin "
                       "holds 5 bytes, less than one frame: a frame needs 8 (data id 0: 1 x 1 x 1 x 8 bytes)\n" +
                       kUndefined},
                      "", true, {}, nullptr, {"-------Max Index", "tiny\r"}},
            ValueCase{"inData in UTF-8 printed as written", shortUtf8Frames, kNotRun, kNotRun,
                      {"Input frames file caf\xc3\xa9_in.bin ends before frame 0\nInput frames file "
                       "caf\xc3\xa9_in.bin holds 5 bytes, less than one frame: a frame needs 8 (data id 0: 1 x 1 x 1 "
                       "x 8 bytes)\n" + kUndefined},
                      "", true, {}, nullptr, {"-------Max Index", "\\x"}},
            ValueCase{"netBinFile holding a control byte", truncatedControlNetwork, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n", "Network file net\\x7F.bin is truncated: 10 bytes, "
                       "expected "},
                      "", true, {}, nullptr, {kTableRow, "net\x7f"}},
            ValueCase{"outData folder holding a carriage return", outputInMissingControlFolder, kNotRun, kNotRun,
                      {"\nProcessing config file p1.txt !\n", "Processing Frame Number : 1", kUndefined},
                      "Could not open no\\rdir/o.bin file for writing: No such file or directory\n", true,
                      {"p1_t_0_8x1.y", "p1_t_1_8x1.y"}},
            ValueCase{"parameter files of the list holding a control byte", controlParamFiles, kEndedAtOnce,
                      kEndedAtOnce,
                      {"\nProcessing config file p\\x1B.txt !\n", "-------Max Index",
                       "\nProcessing config file missing\\x02.txt !\nCouldn't open Parameter Config file "
                       "missing\\x02.txt.\nParser Failed"},
                      "Parameter file missing\\x02.txt: No such file or directory\n", false, goodFiles("p1"),
                      checkTwoFramesRun, {"p\x1b", "missing\x02"}},
            ValueCase{"list holding a carriage return", controlListWithoutTest, kNotRun, kNotRun, {},
                      "Config list li\\rst.txt names no test to run\n", false, {}, nullptr, {"li\r"},
                      "li\rst.txt"},
            ValueCase{"missing list holding a control byte", noFiles, kNotRun, kNotRun,
                      {"Could not open config list file : li\\x01st.txt  \n"},
                      "Config list li\\x01st.txt: No such file or directory\n", false, {}, nullptr, {"li\x01"},
                      "li\x01st.txt"}),
        ::testing::Values(kBench, kRef)),
    RowName{"names"});

const std::string kNulRule = " refused: a NUL byte would cut the key or value short; only a comment may hold one\n";

INSTANTIATE_TEST_SUITE_P(
    NulBytesAndListWords, E2eParamValues,
    ::testing::Combine(
        ::testing::Values(
            ValueCase{"numFrames = 1, NUL, 2", nulInFrameCount, kEndedAtOnce, kEndedAtOnce, {kParserFailed},
                      "Parameter file p1.txt, line 5: numFrames = 1\\x002" + kNulRule, false, {}},
            ValueCase{"outData = o.bin, NUL, .old", nulInOutputName, kEndedAtOnce, kEndedAtOnce, {kParserFailed},
                      "Parameter file p1.txt, line 6: outData = o.bin\\x00.old" + kNulRule, false, {}},
            ValueCase{"a NUL byte in a key", nulInKey, kEndedAtOnce, kEndedAtOnce, {kParserFailed},
                      "Parameter file p1.txt, line 5: num\\x00Frames" + kNulRule, false, {}},
            ValueCase{"NUL bytes in comments are harmless", nulInComments, kClean, kClean,
                      {"\nProcessing config file p1.txt !\n", "Processing Frame Number : 0 \n", "-------Max Index"},
                      "", true, goodFiles("p1"), checkOneFrameRun, {"Processing Frame Number : 1"}},
            ValueCase{"a run line's words after the path", runLineWithWordsAfter, kClean, kClean,
                      {"\nProcessing config file my !\n", "-------Max Index"},
                      "Config list list.txt, line 0: a run line takes one parameter file: my is run, params.txt "
                      "ignored (a path in the list holds no blanks)\n",
                      true, goodFiles("p1"), checkOneFrameRun},
            ValueCase{"a line starting with a NUL byte ends the list, status 0", nulLineEndsList, kClean, kClean,
                      {"\nProcessing config file good.txt !\n", "-------Max Index"}, "", false, goodFiles("good"),
                      nullptr, {"missing", "End of config list"}},
            ValueCase{"inData holding a C1 control character", shortC1Frames, kNotRun, kNotRun,
                      {"Input frames file tiny\\xC2\\x9B_in.bin ends before frame 0\nInput frames file "
                       "tiny\\xC2\\x9B_in.bin holds 5 bytes, less than one frame: a frame needs 8 (data id 0: 1 x 1 "
                       "x 1 x 8 bytes)\n" + kUndefined},
                      "", true, {}, nullptr, {"-------Max Index", "\x9B"}},
            ValueCase{"a # inside double quotes ends the value", hashInQuotedName, kClean, kClean,
                      {"\nProcessing config file p1.txt !\n", "ZARN_ConvolutionLayer, PASSED"}, "", true,
                      withConvTraces({"o"}), checkOutputInO}),
        ::testing::Values(kBench, kRef)),
    RowName{"nul"});

} // namespace
