// Parameter files of the bench: the 24 keys, the per-file defaults and the file loader.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zarn_tb.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

int32_t readParams(const BenchDir &dir, const std::string &text, std::string *out = nullptr) {
  dir.writeFile("p.txt", text);
  testing::internal::CaptureStdout();
  int32_t status = tbReadParamFile(dir.path("p.txt").c_str(), tbTokenTable);
  std::string printed = testing::internal::GetCapturedStdout();
  if (out != nullptr) {
    *out = printed;
  }
  return status;
}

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
    EXPECT_EQ(tbTokenTable[i].multi, i >= 22 ? 1 : 0) << keys[i];
  }
  EXPECT_EQ(tbTokenTable[TB_NUM_TOKENS].name, nullptr);
}

TEST(TbReadParamFile, AssignsEveryKey) {
  BenchDir dir;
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
                         .set("layersGroupId", 300)
                         .set("writeQ", 1)
                         .set("readQ", 1)
                         .set("runFullNet", 1)
                         .setList("inMean", {104.0f, 117.0f, 123.5f})
                         .setList("inScale", {0.5f, 0.25f})
                         .text();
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
  EXPECT_EQ(p.preProcType, 256);
  EXPECT_STREQ(p.netBinFile, "net file.bin");
  EXPECT_STREQ(p.outputNetBinFile, "out_net.bin");
  EXPECT_STREQ(p.paramsBinFile, "w.bin");
  EXPECT_STREQ(p.inData, "in.bin");
  EXPECT_STREQ(p.outData, "out.bin");
  EXPECT_STREQ(p.traceDumpBaseName, "trace/t_");
  EXPECT_STREQ(p.testCaseName, "case");
  EXPECT_STREQ(p.testCaseDesc, "desc");
  EXPECT_EQ(p.performanceTestcase, 1);
  EXPECT_EQ(p.layersGroupId, 44) << "300 keeps its low 8 bits";
  EXPECT_EQ(p.writeQ, 1);
  EXPECT_EQ(p.readQ, 1);
  EXPECT_EQ(p.runFullNet, 1);
  EXPECT_FLOAT_EQ(p.inMean[0], 104.0f);
  EXPECT_FLOAT_EQ(p.inMean[1], 117.0f);
  EXPECT_FLOAT_EQ(p.inMean[2], 123.5f);
  EXPECT_FLOAT_EQ(p.inScale[0], 0.5f);
  EXPECT_FLOAT_EQ(p.inScale[1], 0.25f);
  EXPECT_FLOAT_EQ(p.inScale[2], 0.0f);
}

struct FileCase {
  const char *name;
  const char *text;
  int32_t status;
  int32_t numFrames; // expected afterwards (starts at -1)
  const char *message; // expected in the output, or ""
};

std::ostream &operator<<(std::ostream &os, const FileCase &c) { return os << c.name; }

class TbReadParamFileCases : public ::testing::TestWithParam<FileCase> {};

TEST_P(TbReadParamFileCases, ParsesOrRefuses) {
  const FileCase &c = GetParam();
  BenchDir dir;
  tbConfigParams.numFrames = -1;
  std::string out;
  EXPECT_EQ(readParams(dir, c.text, &out), c.status) << c;
  EXPECT_EQ(tbConfigParams.numFrames, c.numFrames) << c;
  if (c.message[0] != '\0') {
    EXPECT_NE(out.find(c.message), std::string::npos) << c << ": " << out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TbReadParamFileCases,
    ::testing::Values(FileCase{"last line without a line end", "numFrames = 4", 0, 4, ""},
                      FileCase{"empty file", "", 0, -1, ""},
                      FileCase{"only a line end", "\n", 0, -1, ""},
                      FileCase{"comment only", "# nothing here", 0, -1, ""},
                      FileCase{"missing equals sign", "numFrames 4\n", -1, -1,
                               "\nfile: '=' expected as the second token in each line."}));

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

TEST(TbReadParamFile, UnopenableFiles) {
  BenchDir dir;
  dir.makeDir("folder");
  for (const std::string name : {"missing.txt", "folder"}) {
    std::string path = dir.path(name);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tbReadParamFile(path.c_str(), tbTokenTable), -1) << name;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Couldn't open Parameter Config file " + path + ".\n");
  }
}

TEST(TbSetDefaults, ResetsTheTenDefaultsOnly) {
  for (int8_t runFullNet : {0, 1}) {
    memset(&tbConfigParams, 0x5A, sizeof tbConfigParams);
    sTbConfigParams before = tbConfigParams;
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
  EXPECT_STREQ(tbSkipWord("   a b"), "a b");
  EXPECT_STREQ(tbSkipWord("\ta"), "\ta");
  EXPECT_STREQ(tbSkipWord(""), "");
}

} // namespace
