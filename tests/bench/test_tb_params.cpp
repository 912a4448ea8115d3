// Parameter files of the bench: the 24 keys, the per-file defaults and the file loader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>

#include "zarn_tb.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

// Writes `text` to p.txt in `dir` and runs the loader on it with the global token table. Both
// streams are captured so the loader's messages stay out of the test log. The captured text is
// handed back only through the pointers that are not null, so callers that need only the status
// pass nothing.
int32_t readParams(const BenchDir &dir, const std::string &text, std::string *out = nullptr,
                   std::string *err = nullptr) {
  // The file name is fixed, so each call overwrites what the previous call wrote in the same
  // directory.
  dir.writeFile("p.txt", text);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // The loader stores what it reads in the global `tbConfigParams`, so each test sets or zeroes
  // the fields it checks before calling.
  int32_t status = tbReadParamFile(dir.path("p.txt").c_str(), tbTokenTable);
  std::string reported = testing::internal::GetCapturedStderr();
  std::string printed = testing::internal::GetCapturedStdout();
  if (out != nullptr) {
    *out = printed;
  }
  if (err != nullptr) {
    *err = reported;
  }
  return status;
}

// Checks each row of the table against the expected name, type code and multi flag, in table
// order.
TEST(TbTokenTable, HoldsTheKeysInOrder) {
  const char *const keys[TB_NUM_TOKENS] = {
      "noZeroCoeffsPercentage", "updateNetWithStats", "rawImage", "randInput", "writeInput", "writeOutput",
      "compareRef", "numFrames", "preProcType", "netBinFile", "outputNetBinFile", "paramsBinFile", "inData",
      "outData", "traceDumpBaseName", "testCaseName", "testCaseDesc", "performanceTestcase", "layersGroupId",
      "writeQ", "readQ", "runFullNet", "inMean", "inScale"};
  const uint8_t types[TB_NUM_TOKENS] = {3, 3, 3, 3, 3, 3, 3, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 4, 4};
  for (int i = 0; i < TB_NUM_TOKENS; i++) {
    ASSERT_NE(tbTokenTable[i].name, nullptr) << "row " << i;
    EXPECT_STREQ(tbTokenTable[i].name, keys[i]) << "row " << i;
    EXPECT_EQ(tbTokenTable[i].type, types[i]) << keys[i];
    // Only rows 22 and 23 (inMean and inScale) are multi-valued; every other row must have 0.
    EXPECT_EQ(tbTokenTable[i].multi, i >= 22 ? 1 : 0) << keys[i];
  }
  // The table holds one row past the last key, with a null name, so readers can stop at the first
  // null name.
  EXPECT_EQ(tbTokenTable[TB_NUM_TOKENS].name, nullptr);
}

TEST(TbReadParamFile, AssignsEveryKey) {
  BenchDir dir;
  // Zeroing first means a field the loader never writes reads 0, which is what inScale[2] relies
  // on below.
  memset(&tbConfigParams, 0, sizeof tbConfigParams);
  std::string text = ParamFile()
                         .set("noZeroCoeffsPercentage", 40)
                         .set("updateNetWithStats", 1)
                         .set("rawImage", 0)
                         .set("randInput", 1)
                         .set("writeInput", 1)
                         .set("writeOutput", 0)
                         .set("compareRef", 7)
                         .set("numFrames", 3)
                         .set("preProcType", 256)
                         .set("netBinFile", "\"net file.bin\"")
                         .set("outputNetBinFile", "out_net.bin")
                         .set("paramsBinFile", "w.bin")
                         .set("inData", "in.bin")
                         .set("outData", "out.bin")
                         .set("traceDumpBaseName", "trace/t_")
                         .set("testCaseName", "case")
                         .set("testCaseDesc", "desc")
                         .set("performanceTestcase", 1)
                         .set("layersGroupId", 200)
                         .set("writeQ", 1)
                         .set("readQ", 1)
                         .set("runFullNet", 1)
                         .setList("inMean", {104.0f, 117.0f, 123.5f})
                         .setList("inScale", {0.5f, 0.25f})
                         .text();
  // ASSERT rather than EXPECT, so the field checks do not run on a file the loader refused.
  ASSERT_EQ(readParams(dir, text), 0);
  const sTbConfigParams &p = tbConfigParams;
  EXPECT_EQ(p.noZeroCoeffsPercentage, 40);
  EXPECT_EQ(p.updateNetWithStats, 1);
  EXPECT_EQ(p.rawImage, 0);
  EXPECT_EQ(p.randInput, 1);
  EXPECT_EQ(p.writeInput, 1);
  EXPECT_EQ(p.writeOutput, 0);
  EXPECT_EQ(p.compareRef, 7);
  EXPECT_EQ(p.numFrames, 3);
  // 256 does not fit in 8 bits, so preProcType is read into a wider field; its range in the
  // integer cases is the full int32 range.
  EXPECT_EQ(p.preProcType, 256);
  // The quotes written around the value in the file are removed, and the space inside them is
  // kept.
  EXPECT_STREQ(p.netBinFile, "net file.bin");
  EXPECT_STREQ(p.outputNetBinFile, "out_net.bin");
  EXPECT_STREQ(p.paramsBinFile, "w.bin");
  EXPECT_STREQ(p.inData, "in.bin");
  EXPECT_STREQ(p.outData, "out.bin");
  EXPECT_STREQ(p.traceDumpBaseName, "trace/t_");
  EXPECT_STREQ(p.testCaseName, "case");
  EXPECT_STREQ(p.testCaseDesc, "desc");
  EXPECT_EQ(p.performanceTestcase, 1);
  EXPECT_EQ(p.layersGroupId, 200) << "an unsigned 8-bit field";
  EXPECT_EQ(p.writeQ, 1);
  EXPECT_EQ(p.readQ, 1);
  EXPECT_EQ(p.runFullNet, 1);
  EXPECT_FLOAT_EQ(p.inMean[0], 104.0f);
  EXPECT_FLOAT_EQ(p.inMean[1], 117.0f);
  EXPECT_FLOAT_EQ(p.inMean[2], 123.5f);
  EXPECT_FLOAT_EQ(p.inScale[0], 0.5f);
  EXPECT_FLOAT_EQ(p.inScale[1], 0.25f);
  // Only two values were given for inScale, so its third element keeps the zero from the memset: a
  // short list leaves the remaining elements untouched.
  EXPECT_FLOAT_EQ(p.inScale[2], 0.0f);
}

// One loader input, paired with the expected status, the value of numFrames afterwards and a text
// the printed output must contain.
struct FileCase {
  const char *name;
  const char *text;
  int32_t status;
  int32_t numFrames; // expected afterwards (starts at -1)
  const char *message; // expected in the output, or ""
};

// Lets gtest print a case by its name, both in parameter listings and after `<< c`.
std::ostream &operator<<(std::ostream &os, const FileCase &c) { return os << c.name; }

class TbReadParamFileCases : public ::testing::TestWithParam<FileCase> {};

TEST_P(TbReadParamFileCases, ParsesOrRefuses) {
  const FileCase &c = GetParam();
  BenchDir dir;
  // -1 is below the range numFrames accepts (0 to 2147483647), so finding -1 afterwards shows that
  // the loader never assigned it.
  tbConfigParams.numFrames = -1;
  std::string out;
  EXPECT_EQ(readParams(dir, c.text, &out), c.status) << c;
  EXPECT_EQ(tbConfigParams.numFrames, c.numFrames) << c;
  // An empty message means that the output is not checked.
  if (c.message[0] != '\0') {
    // The message is looked for in stdout; stderr is captured but not checked here.
    EXPECT_NE(out.find(c.message), std::string::npos) << c << ": " << out;
  }
}

// A last line without a line end is still read, and files with nothing to assign succeed while
// leaving numFrames alone. A line without '=' is refused and the message, preceded by a line end,
// goes to stdout.
INSTANTIATE_TEST_SUITE_P(
    Cases, TbReadParamFileCases,
    ::testing::Values(FileCase{"last line without a line end", "numFrames = 4", 0, 4, ""},
                      FileCase{"empty file", "", 0, -1, ""},
                      FileCase{"only a line end", "\n", 0, -1, ""},
                      FileCase{"comment only", "# nothing here", 0, -1, ""},
                      FileCase{"missing equals sign", "numFrames 4\n", -1, -1,
                               "\nfile: '=' expected as the second token in each line."}));

// Three hundred one-word lines are refused with -1, and the printed output must contain the text
// 511.
TEST(TbReadParamFile, TooManyItems) {
  BenchDir dir;
  std::string text;
  for (int i = 0; i < 300; i++) {
    text += "x\n";
  }
  std::string out;
  EXPECT_EQ(readParams(dir, text, &out), -1);
  EXPECT_NE(out.find("511"), std::string::npos) << out;
}

// A missing file, a directory, a path that runs through a plain file, and a device each fail to
// open with -1.
TEST(TbReadParamFile, UnopenableFiles) {
  struct UnopenableCase {
    const char *name;
    const char *reason;
  };
  BenchDir dir;
  // "plain" is a regular file, so "plain/p.txt" uses a file as a directory component.
  dir.makeDir("folder");
  dir.writeFile("plain", std::string("x"));
  const UnopenableCase cases[] = {{"missing.txt", "No such file or directory"},
                                  {"folder", "Is a directory"},
                                  {"plain/p.txt", "Not a directory"},
                                  {"/dev/null", "not a regular file"}};
  for (const UnopenableCase &c : cases) {
    // Absolute names such as /dev/null are used as given, and relative names are resolved inside
    // the bench directory.
    const std::string path = c.name[0] == '/' ? std::string(c.name) : dir.path(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tbReadParamFile(path.c_str(), tbTokenTable), -1) << c.name;
    // Both streams must match exactly: stderr names the path and the reason, and stdout carries
    // the same generic line for every cause.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Parameter file " + path + ": " + c.reason + "\n") << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't open Parameter Config file " + path + ".\n")
        << c.name;
  }
}

// Every integer key is read whole and must fit its field; the file is refused otherwise, and the field keeps
// the value it had.
struct IntegerKeyCase {
  const char *key;
  const char *value;
  bool accepted;
  int64_t stored; // when accepted
  const char *range; // the range the refusal names, when refused
};

// Prints a case as the line it writes into the file, for example "numFrames = 3abc".
std::ostream &operator<<(std::ostream &os, const IntegerKeyCase &c) { return os << c.key << " = " << c.value; }

// The field of `key` in the option record, widened (layersGroupId unsigned, the other 8-bit ones signed).
int64_t fieldValue(const char *key) {
  const sTbConfigParams &p = tbConfigParams;
  const std::string k = key;
  if (k == "numFrames") return p.numFrames;
  if (k == "noZeroCoeffsPercentage") return p.noZeroCoeffsPercentage;
  if (k == "preProcType") return p.preProcType;
  if (k == "randInput") return p.randInput;
  if (k == "performanceTestcase") return p.performanceTestcase;
  if (k == "layersGroupId") return p.layersGroupId;
  if (k == "writeQ") return p.writeQ;
  if (k == "readQ") return p.readQ;
  if (k == "runFullNet") return p.runFullNet;
  // An unknown key records a failure but returns 0, so the rest of the test still runs.
  ADD_FAILURE() << "no field for " << key;
  return 0;
}

class TbIntegerKeys : public ::testing::TestWithParam<IntegerKeyCase> {};

TEST_P(TbIntegerKeys, ReadWholeWithinTheirField) {
  const IntegerKeyCase &c = GetParam();
  BenchDir dir;
  // Zeroing, then applying the defaults, gives every checked field a known value before the file
  // is read.
  memset(&tbConfigParams, 0, sizeof tbConfigParams);
  tbSetDefaults(&tbConfigParams, 0);
  // tbSetDefaults leaves numFrames and performanceTestcase untouched, so they are set here to 5. A
  // refused value can then be told apart from a field that was zeroed.
  tbConfigParams.numFrames = 5;
  tbConfigParams.performanceTestcase = 5;
  // Recorded so that a refused file can be shown to leave the field unchanged.
  const int64_t before = fieldValue(c.key);
  std::string out;
  std::string err;
  const std::string text = std::string("# line 1\n") + c.key + " = " + c.value + "\n";
  const int32_t status = readParams(dir, text, &out, &err);
  if (c.accepted) {
    EXPECT_EQ(status, 0) << c << "\n" << err;
    EXPECT_EQ(fieldValue(c.key), c.stored) << c;
    // An accepted value must print nothing to stderr.
    EXPECT_EQ(err, "") << c;
  } else {
    EXPECT_EQ(status, -1) << c;
    EXPECT_EQ(fieldValue(c.key), before) << c << ": the field changed";
    // An empty value is reported as "(no value)" rather than as an empty string.
    const std::string value = c.value[0] == '\0' ? "(no value)" : c.value;
    EXPECT_EQ(err, "Parameter file " + dir.path("p.txt") + ", line 2: " + c.key + " = " + value +
                       " refused: the value must be a whole number from " + c.range + "\n")
        << c;
  }
}

// "007" reads as 7, so leading zeros are taken as decimal. "2.5", "1e1", "1.0", "3abc", "50%" and
// "yes" are refused because only whole numbers with nothing after them are accepted. 4294967297 is
// 2^32+1 and 4294967295 is 2^32-1. Both are refused, although cut to 32 bits they would read as 1
// and -1. layersGroupId accepts 0 to 255, the four 8-bit signed keys accept -128 to 127, numFrames
// and noZeroCoeffsPercentage accept only non-negative values, and preProcType and randInput accept
// the full int32 range.
INSTANTIATE_TEST_SUITE_P(
    Cases, TbIntegerKeys,
    ::testing::Values(IntegerKeyCase{"numFrames", "abc", false, 0, "0 to 2147483647"},
                      IntegerKeyCase{"numFrames", "", false, 0, "0 to 2147483647"},
                      IntegerKeyCase{"numFrames", "3abc", false, 0, "0 to 2147483647"},
                      IntegerKeyCase{"numFrames", "2.5", false, 0, "0 to 2147483647"},
                      IntegerKeyCase{"numFrames", "1e1", false, 0, "0 to 2147483647"},
                      IntegerKeyCase{"numFrames", "4294967297", false, 0, "0 to 2147483647"},
                      IntegerKeyCase{"numFrames", "4294967295", false, 0, "0 to 2147483647"},
                      IntegerKeyCase{"numFrames", "2147483647", true, 2147483647, ""},
                      IntegerKeyCase{"numFrames", "007", true, 7, ""},
                      IntegerKeyCase{"noZeroCoeffsPercentage", "50%", false, 0, "0 to 2147483647"},
                      IntegerKeyCase{"preProcType", "-2147483648", true, INT32_MIN, ""},
                      IntegerKeyCase{"preProcType", "2147483648", false, 0, "-2147483648 to 2147483647"},
                      IntegerKeyCase{"randInput", "yes", false, 0, "-2147483648 to 2147483647"},
                      IntegerKeyCase{"layersGroupId", "257", false, 0, "0 to 255"},
                      IntegerKeyCase{"layersGroupId", "-1", false, 0, "0 to 255"},
                      IntegerKeyCase{"layersGroupId", "255", true, 255, ""},
                      IntegerKeyCase{"writeQ", "256", false, 0, "-128 to 127"},
                      IntegerKeyCase{"writeQ", "128", false, 0, "-128 to 127"},
                      IntegerKeyCase{"readQ", "-128", true, -128, ""},
                      IntegerKeyCase{"readQ", "-129", false, 0, "-128 to 127"},
                      IntegerKeyCase{"runFullNet", "1.0", false, 0, "-128 to 127"},
                      IntegerKeyCase{"performanceTestcase", "127", true, 127, ""},
                      IntegerKeyCase{"performanceTestcase", "", false, 0, "-128 to 127"}));

// A file saved with CR LF line ends reads as the same file with LF line ends.
TEST(TbReadParamFile, CarriageReturnLineEnds) {
  BenchDir dir;
  // The file mixes a comment, a quoted path with a space, integers and a list, so each kind of
  // line is read with CR LF ends.
  const std::string lf = ParamFile()
                             .raw("# saved on another system")
                             .set("netBinFile", "net.bin")
                             .set("traceDumpBaseName", "\"trace dir/t_\"")
                             .set("numFrames", 3)
                             .set("layersGroupId", 2)
                             .setList("inMean", {1.5f, 2.5f, 3.5f})
                             .set("outData", "out.bin")
                             .text();
  std::string crlf;
  // Every line end becomes CR LF, the final one included.
  for (char ch : lf) {
    crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  }
  memset(&tbConfigParams, 0, sizeof tbConfigParams);
  ASSERT_EQ(readParams(dir, crlf), 0);
  // A copy, not a reference, because the global record is zeroed and read again below.
  const sTbConfigParams p = tbConfigParams;
  EXPECT_STREQ(p.netBinFile, "net.bin");
  EXPECT_STREQ(p.traceDumpBaseName, "trace dir/t_");
  EXPECT_STREQ(p.outData, "out.bin");
  EXPECT_EQ(p.numFrames, 3);
  EXPECT_EQ(p.layersGroupId, 2);
  EXPECT_FLOAT_EQ(p.inMean[0], 1.5f);
  EXPECT_FLOAT_EQ(p.inMean[1], 2.5f);
  EXPECT_FLOAT_EQ(p.inMean[2], 3.5f);
  memset(&tbConfigParams, 0, sizeof tbConfigParams);
  ASSERT_EQ(readParams(dir, lf), 0);
  // Both reads start from an all-zero record, so comparing every byte, padding and unassigned
  // fields included, shows that the two files produce identical records.
  EXPECT_EQ(memcmp(&p, &tbConfigParams, sizeof p), 0) << "CR LF and LF files read differently";
}

TEST(TbSetDefaults, ResetsTheTenDefaultsOnly) {
  for (int8_t runFullNet : {0, 1}) {
    // Filling with 0x5A leaves every byte at a known value, so any field the call leaves alone
    // still matches `before`.
    memset(&tbConfigParams, 0x5A, sizeof tbConfigParams);
    sTbConfigParams before = tbConfigParams;
    // The call returns the pointer it was given.
    EXPECT_EQ(tbSetDefaults(&tbConfigParams, runFullNet), &tbConfigParams);
    const sTbConfigParams &p = tbConfigParams;
    EXPECT_EQ(p.updateNetWithStats, 0);
    EXPECT_EQ(p.rawImage, 1);
    EXPECT_EQ(p.noZeroCoeffsPercentage, 100);
    EXPECT_EQ(p.randInput, 0);
    EXPECT_EQ(p.writeOutput, 1);
    EXPECT_EQ(p.preProcType, 0);
    EXPECT_EQ(p.writeQ, 0);
    EXPECT_EQ(p.readQ, 0);
    EXPECT_EQ(p.layersGroupId, 1);
    // runFullNet takes the second argument; the other nine values are fixed.
    EXPECT_EQ(p.runFullNet, runFullNet);
    // Everything else keeps its value.
    EXPECT_EQ(p.writeInput, before.writeInput);
    EXPECT_EQ(p.compareRef, before.compareRef);
    EXPECT_EQ(p.numFrames, before.numFrames);
    EXPECT_EQ(p.performanceTestcase, before.performanceTestcase);
    EXPECT_EQ(memcmp(p.netBinFile, before.netBinFile, sizeof p.netBinFile), 0);
    EXPECT_EQ(memcmp(p.inMean, before.inMean, sizeof p.inMean), 0);
    EXPECT_EQ(memcmp(p.inScale, before.inScale, sizeof p.inScale), 0);
  }
}

TEST(TbSkipWord, SkipsSpacesOnly) {
  // The returned pointer is the argument advanced past leading spaces.
  EXPECT_STREQ(tbSkipWord("   a b"), "a b");
  // A tab is not skipped: only the space character is.
  EXPECT_STREQ(tbSkipWord("\ta"), "\ta");
  // An empty string gives an empty string back.
  EXPECT_STREQ(tbSkipWord(""), "");
}

} // namespace
