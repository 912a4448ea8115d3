/*
 * Helpers for end-to-end tests that run either orvel_bench or orvel_bench_ref in a test folder and
 * check what it prints and writes. Printed output is checked by ordered substring search, and
 * frames are cut out so the remaining text can be compared exactly. Small network images (an
 * 8-wide softmax, a batch-norm layer, a 1 x 1 ReLU convolution) are built with their input, weight
 * and parameter files, and the convolution's expected output is computed on the host. When the
 * test runs as root, a setpriv prefix is built and probed so the program runs as user nobody.
 * Folder snapshots let a test compare what a run created or changed.
 */
#include "zarn_e2e_bench.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace zarn_e2e {

using namespace zarn_ts;

// kBench selects the bench path, and any other Program value selects the reference path.
const char *programPath(Program p) { return p == kBench ? orvelBenchPath() : orvelBenchRefPath(); }
// The leading space and parentheses let the name be appended directly after other message text.
const char *programName(Program p) { return p == kBench ? " (orvel_bench)" : " (orvel_bench_ref)"; }

// ---- What a run printed ----

::testing::AssertionResult foundInOrder(const std::string &stream, const std::vector<std::string> &texts) {
  // Each search starts where the previous match ended, so texts must appear in the given order
  // without overlapping: {"ab", "b"} fails on "ab" because the search for "b" starts at 2.
  size_t at = 0;
  for (const std::string &text : texts) {
    const size_t found = stream.find(text, at);
    if (found == std::string::npos) {
      return ::testing::AssertionFailure() << "missing, in this order:\n" << text << "\nin\n" << stream;
    }
    at = found + text.size();
  }
  return ::testing::AssertionSuccess();
}

void expectNoneFound(const std::string &searched, const std::vector<std::string> &texts, const std::string &where) {
  for (const std::string &text : texts) {
    // Each text is a separate expectation, so every text that was printed gets reported, not just
    // the first.
    EXPECT_EQ(searched.find(text), std::string::npos) << where << ": printed\n" << text << "\nin\n" << searched;
  }
}

// The min keeps the start at 0 when n exceeds the size: for a 5-byte text and n = 8 the whole text
// is returned.
std::string tailOf(const std::string &text, size_t n) { return text.substr(text.size() - std::min(text.size(), n)); }

// Works on a copy of the stream. Each marker is searched for from where the last frame was cut,
// and then its frame is searched for after the marker. The frame is erased, so the copy must end
// up equal to text exactly. ASSERT_NE returns from this function at the first missing marker or
// frame.
void expectFramesAmongText(const std::string &stream, const std::string &text,
                           const std::vector<std::pair<std::string, std::string>> &markedFrames,
                           const std::string &where, const std::string &textFrom) {
  std::string rest = stream;
  size_t at = 0;
  for (const auto &marked : markedFrames) {
    const size_t marker = rest.find(marked.first, at);
    ASSERT_NE(marker, std::string::npos) << where << ": missing \"" << marked.first << "\" (in order) in\n" << rest;
    const size_t frame = rest.find(marked.second, marker + marked.first.size());
    ASSERT_NE(frame, std::string::npos) << where << ": no frame of " << marked.second.size() << " bytes after \""
                                        << marked.first << "\"";
    rest.erase(frame, marked.second.size());
    // After the erase, the bytes that followed the frame now start at frame, so the next marker
    // search resumes there.
    at = frame;
  }
  EXPECT_EQ(rest, text) << where << ": the text without the frames differs from " << textFrom;
}

// The leading newline requires the message to start a line. The result is npos if good.txt was
// never processed.
size_t goodTestStart(const std::string &out) { return out.find("\nProcessing config file good.txt !\n"); }

void expectGoodTestRanToEnd(const std::string &out, size_t good, const std::string &where) {
  // Searching from good finds only a Max Index line printed after good.txt started. If good is
  // npos, find also returns npos and the check fails.
  EXPECT_NE(out.find("-------Max Index", good), std::string::npos) << where << "\n" << out;
  EXPECT_EQ(tailOf(out, kEnd.size()), kEnd) << where << "\n" << out;
}

// ---- The good test ----

std::vector<uint8_t> goodFrames() { return patternU8(16, 31); }

Network softmaxNetwork(int32_t width, int32_t q) {
  Network net;
  net.quantStyle = 1;
  // Tensor ids link the layers: the data layer produces tensor 0, which the softmax reads to
  // produce tensor 1, both 1 x 1 x width.
  net.add(dataLayer(tensor(0, 1, 1, width).setQ(q)));
  net.add(softmaxLayer(tensor(0, 1, 1, width), tensor(1, 1, 1, width)));
  return net;
}

Network goodNetwork() { return softmaxNetwork(8, 8); }

void writeGoodNetwork(const BenchDir &dir) {
  dir.writeFile("good.bin", goodNetwork().image());
  dir.writeFile("good_in.bin", goodFrames());
}

// Output and trace names are prefixed with name, so several parameter files can share good.bin and
// good_in.bin in one folder. With withFrames false, numFrames is left out of the file.
ParamFile goodParams(const std::string &name, bool withFrames) {
  ParamFile p;
  p.set("netBinFile", "good.bin").set("inData", "good_in.bin").set("outData", name + "_out.bin");
  p.set("traceDumpBaseName", name + "_t_");
  if (withFrames) {
    p.set("numFrames", 2);
  }
  return p;
}

void writeGoodTest(const BenchDir &dir) {
  writeGoodNetwork(dir);
  dir.writeFile("good.txt", goodParams("good").text());
}

// The list runs p1.txt before good.txt. p1.txt is not written here, so the caller must write it.
void writeListAfterP1(const BenchDir &dir) {
  writeGoodTest(dir);
  dir.writeFile("list.txt", configList({"p1.txt", "good.txt"}));
}

void writeStyle0BatchNorm(const BenchDir &dir, const std::string &paramName) {
  const int32_t c = 2, h = 4, w = 8;
  Network net;
  net.add(dataLayer(tensor(0, c, h, w)));
  Layer bn;
  bn.type = kBatchNorm;
  bn.input(tensor(0, c, h, w)).output(tensor(1, c, h, w));
  // Channels, ReLU, weights Q 5, input Q 2, output Q 4.
  bn.word(8, c).word(14, 1).word(12, 5).word(10, 2).word(11, 4);
  net.add(bn);
  dir.writeFile("bn.bin", net.image());
  dir.writeFile("bn_w.bin", ByteWriter().u8(patternU8(c, 3, 1, 9)).s16(patternS16(c, 4, -50, 50)).bytes());
  // One frame of c * h * w = 2 * 4 * 8 = 64 bytes.
  dir.writeFile("bn_in.bin", patternU8(static_cast<size_t>(c) * h * w, 5));
  dir.writeFile(paramName, ParamFile()
                               .set("netBinFile", "bn.bin")
                               .set("paramsBinFile", "bn_w.bin")
                               .set("inData", "bn_in.bin")
                               .set("outData", "bn_out.bin")
                               .set("traceDumpBaseName", "bn_t_")
                               .set("numFrames", 1)
                               .text());
}

// ---- The 1 x 1 convolution ----

std::vector<uint8_t> reluConvNetwork(int32_t images) {
  Network net;
  const Tensor in = tensor(0, kConvInC, kConvH, kConvW).images(images);
  const Tensor out = tensor(1, kConvOutC, kConvH, kConvW).images(images);
  net.add(dataLayer(in));
  ConvParams cp;
  cp.inC = kConvInC;
  cp.outC = kConvOutC;
  cp.enableBias = 0;
  cp.enableRelu = 1;
  cp.weightsQ = 1;
  net.add(convLayer(cp, in, out));
  net.add(sliceLayer(out, {tensor(2, kConvOutC, kConvH, kConvW).images(images)}).group(2));
  return net.image();
}

// Host model of the network from reluConvNetwork. The input is planar per image ([n][c][pixel]),
// weights are [o][c], and the output is [n][o][pixel].
std::vector<uint8_t> reluConvOutput(const std::vector<uint8_t> &input, const std::vector<int8_t> &weights) {
  const size_t plane = static_cast<size_t>(kConvH) * kConvW;
  std::vector<uint8_t> expected;
  // Integer division ignores any trailing partial image.
  for (size_t n = 0; n < input.size() / kConvInBytes; n++) {
    for (int32_t o = 0; o < kConvOutC; o++) {
      for (size_t i = 0; i < plane; i++) {
        int64_t sum = 0;
        for (int32_t c = 0; c < kConvInC; c++) {
          sum += int64_t{input[n * kConvInBytes + c * plane + i]} * weights[o * kConvInC + c];
        }
        // Halves the sum, rounding .5 up, to match weightsQ = 1, then clamps to 0..255 as the ReLU
        // and byte output. For example, sum 5 gives 3, and sum -3 gives -1, clamped to 0.
        expected.push_back(static_cast<uint8_t>(std::min<int64_t>(255, std::max<int64_t>(0, (sum + 1) >> 1))));
      }
    }
  }
  return expected;
}

std::vector<uint8_t> twoImageInput() { return patternU8(kTwoImages * kConvInBytes, 41); }
std::vector<int8_t> twoImageWeights() { return patternS8(static_cast<size_t>(kConvOutC) * kConvInC, 42, -4, 4); }
// Recomputed from the same generators used by writeTwoImageFiles, so the expected bytes follow the
// written input and weights.
std::vector<uint8_t> twoImageOutput() { return reluConvOutput(twoImageInput(), twoImageWeights()); }

void writeTwoImageFiles(const BenchDir &dir, const std::string &name) {
  dir.writeFile(name + ".bin", reluConvNetwork(kTwoImages));
  dir.writeFile(name + "_w.bin", ByteWriter().s8(twoImageWeights()).bytes());
  dir.writeFile(name + "_in.bin", twoImageInput());
}

ParamFile twoImageParams(const std::string &name, const std::string &outData) {
  ParamFile p;
  p.set("netBinFile", name + ".bin").set("paramsBinFile", name + "_w.bin").set("inData", name + "_in.bin");
  // An empty outData leaves the key out of the file.
  if (!outData.empty()) {
    p.set("outData", outData);
  }
  p.set("traceDumpBaseName", name + "_t_").set("numFrames", 1).set("runFullNet", 0);
  return p;
}

void writeConvInputs(const BenchDir &dir, const std::vector<uint8_t> &frames, const std::vector<int8_t> &weights) {
  dir.writeFile("net.bin", reluConvNetwork(1));
  dir.writeFile("w.bin", ByteWriter().s8(weights).bytes());
  dir.writeFile("in.bin", frames);
  // Creates subfolders that callers can point outData and traceDumpBaseName into.
  dir.makeDir("out");
  dir.makeDir("tr");
}

ParamFile convParams(const std::string &outData, const std::string &traces, int32_t numFrames) {
  return ParamFile()
      .set("netBinFile", "net.bin")
      .set("paramsBinFile", "w.bin")
      .set("inData", "in.bin")
      .set("outData", outData)
      .set("traceDumpBaseName", traces)
      .set("numFrames", numFrames)
      .set("layersGroupId", 1)
      .set("runFullNet", 0);
}

// ---- Running as an ordinary user ----

bool nobodyPrefix(std::vector<std::string> *prefix, std::string *why, gid_t group) {
  prefix->clear();
  const struct passwd *nobody = getpwnam("nobody");
  if (nobody == nullptr || access("/usr/bin/setpriv", X_OK) != 0) {
    *why = "there is no user nobody or no setpriv to run the program as one";
    return false;
  }
  *prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
             "--regid=" + std::to_string(nobody->pw_gid),
             group != 0 ? "--groups=" + std::to_string(group) : std::string("--clear-groups"), "--"};
  return true;
}

bool ordinaryUser(std::vector<std::string> *prefix, std::string *why, gid_t group) {
  prefix->clear();
  // A non-root process runs the program directly, with an empty prefix.
  if (geteuid() != 0) {
    return true;
  }
  if (!nobodyPrefix(prefix, why, group)) {
    *why = "running as root, and " + *why;
    return false;
  }
  return true;
}

bool startsThrough(const std::string &folder, const std::vector<std::string> &command, std::string *why) {
  // Runs the prefixed command with a list name no test creates. Only a result of kNotRun counts as
  // started; any other result fails with the error text.
  std::vector<std::string> probe(command.begin() + 1, command.end());
  probe.push_back("no-such-list.txt");
  const RunResult tried = runProgram(command[0], probe, folder);
  if (tried.exitCode != kNotRun) {
    *why = "cannot run " + command.back() + " through " + command[0] + ": " + tried.err;
    return false;
  }
  return true;
}

RunResult runListThrough(const BenchDir &dir, const std::vector<std::string> &prefix, const char *program,
                         std::string *why) {
  if (prefix.empty()) {
    return dir.run(program, {"list.txt"});
  }
  std::vector<std::string> command = prefix;
  command.push_back(program);
  if (!startsThrough(dir.path(), command, why)) {
    // A default RunResult is returned and why explains the failure, so callers must check why
    // rather than the result alone.
    return RunResult();
  }
  command.push_back("list.txt");
  // command[0] is setpriv, and the rest are its arguments followed by the program and the list.
  return dir.run(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
}

// ---- What a folder holds ----

Folder folderContents(const std::string &path) {
  Folder folder;
  DIR *d = opendir(path.c_str());
  if (d == nullptr) {
    return folder;
  }
  while (const struct dirent *entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const std::string full = path + "/" + name;
    struct stat st;
    // lstat does not follow symlinks, so links are recorded as links. Entries that vanish before
    // lstat are skipped.
    if (lstat(full.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(4096);
      // readlink does not add a terminator, so only n bytes are used. A failure (n = -1) records
      // an empty target.
      const ssize_t n = readlink(full.c_str(), target.data(), target.size());
      folder[name] = "-> " + std::string(target.data(), n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISFIFO(st.st_mode)) {
      folder[name] = "<pipe>";
    } else if (S_ISDIR(st.st_mode)) {
      folder[name] = "<folder>";
    } else if (S_ISREG(st.st_mode)) {
      folder[name] = asText(readFile(full));
    } else {
      // Sockets, character and block devices all fall into this label.
      folder[name] = "<device>";
    }
  }
  closedir(d);
  return folder;
}

std::set<std::string> folderNames(const std::string &path) {
  std::set<std::string> names;
  // Unlike folderContents, which returns an empty Folder, directory_iterator throws if the path
  // cannot be opened.
  for (const auto &entry : std::filesystem::directory_iterator(path)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Bytes are copied as they are, including zero bytes.
std::string asText(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

} // namespace zarn_e2e
