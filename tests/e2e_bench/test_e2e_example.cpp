// The bundled example: the committed files are what the generator writes, and orvel_bench finds and loads
// them from a build folder with no argument.
#include <gtest/gtest.h>

#include <string>

#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;

// Checks the bundled example in two ways. The generator runs into a fresh folder, and each listed
// file it writes under testvecs/ must equal the committed file of the same name. Then orvel_bench
// runs with no argument from a build/ folder beside those generated files, and its output must
// start with the example's first layers, end with the list's end line and name no file it could
// not open.
const char *const kExampleFiles[] = {"config/config_list.txt", "config/example_params.txt",
                                     "network/example_net.bin", "network/example_params.bin",
                                     "input/example_in.bin"};

TEST(BundledExample, CommittedFilesMatchTheGenerator) {
  BenchDir dir;
  RunResult gen = runProgram(ZARN_TESTVEC_GEN, {dir.path()}, dir.path());
  ASSERT_EQ(gen.exitCode, 0) << gen.out << gen.err;
  for (const char *name : kExampleFiles) {
    bool okGen = false;
    bool okRepo = false;
    std::vector<uint8_t> generated = readFile(dir.path("testvecs/") + name, &okGen);
    std::vector<uint8_t> committed = readFile(std::string(sourceRootPath()) + "/testvecs/" + name, &okRepo);
    ASSERT_TRUE(okGen) << name;
    ASSERT_TRUE(okRepo) << name << ": run zarn_testvec_gen <repository root>";
    EXPECT_TRUE(generated == committed) << name << " differs from the generator's output";
  }
}

TEST(BundledExample, RunsFromTheBuildFolderWithNoArgument) {
  // An empty program path stands for a build without orvel_bench, so the test skips.
  if (orvelBenchPath()[0] == '\0') {
    GTEST_SKIP() << "program not built";
  }
  BenchDir dir;
  ASSERT_EQ(runProgram(ZARN_TESTVEC_GEN, {dir.path()}, dir.path()).exitCode, 0);
  // From build/, the default list resolves its files through ../testvecs, as the first line of
  // head shows.
  dir.makeDir("build");
  RunResult r = runProgram(orvelBenchPath(), {}, dir.path("build"));
  const std::string head =
      "\nProcessing config file ../testvecs/config/example_params.txt !\n"
      "  0, ZARN_DataLayer                ,  0,   0 ,  1 ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  0 ,    0 ,    0 ,    0 ,    0 ,    1 ,    3 ,   16 ,   16 ,\n"
      "  1, ZARN_ConvolutionLayer         ,  1,   1 ,  1 ,  0 ,  x ,  x ,  x ,  x ,  x ,  x ,  x ,  1 ,    1 ,    3 ,   16 ,   16 ,    1 ,    8 ,   16 ,   16 ,\n";
  // rfind from position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(r.out.rfind(head, 0), 0u) << r.out;
  const std::string end = "End of config list found !\n";
  ASSERT_GE(r.out.size(), end.size());
  EXPECT_EQ(r.out.substr(r.out.size() - end.size()), end) << r.out;
  // Both spellings are checked because each appears as a distinct message.
  EXPECT_EQ(r.out.find("Could not open"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Could Not Open"), std::string::npos) << r.out;
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

} // namespace
