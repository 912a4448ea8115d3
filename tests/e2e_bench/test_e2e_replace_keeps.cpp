// What a replaced file keeps, through both programs: a replacement ends with exactly the old file's POSIX ACL
// (none where it had none, whatever the folder's default ACL gives a new file) and its mode, and a file whose
// ACL a new file cannot be given, or that is a mount point, is written in place; the calibrated network written
// over the network it was made from is only ever replaced, and where that cannot keep it as it is (its owner,
// group, ACL, other hard links, a folder the user may not write or another user's sticky folder, a mount point)
// the test is refused before it runs, the network kept byte for byte. Rows run as root, as nobody in group 4242
// (through setpriv), as root or nobody in a user namespace that maps no other user (through unshare), and as
// root in a mount namespace of its own where files are bind-mounted over themselves, and check the bytes, inode,
// owner, group, mode and ACL of every file concerned afterwards, the ACL read back as the system stores it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "zarn_e2e_bench.h"
#include "zarn_testsupport.h"

namespace {

using namespace zarn_ts;
using namespace zarn_e2e;

constexpr gid_t kTeamGroup = 4242;  // the ordinary user's supplementary group
constexpr gid_t kOtherGroup = 4243; // a group it is not in
constexpr int32_t kFrames = 2;

// ---- POSIX ACLs as the system stores them: a little-endian version word (2), then entries {tag (16 bits),
// permissions (16 bits), id (32 bits)} in the order of their tags, then of their ids ----

const char kAccessAcl[] = "system.posix_acl_access";
const char kDefaultAcl[] = "system.posix_acl_default";

enum AclTag : uint16_t { kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20 };
constexpr uint32_t kNoId = 0xFFFFFFFFu;

struct AclEntry {
  uint16_t tag;
  uint16_t perm; // 4 read, 2 write, 1 execute
  uint32_t id;
};

std::string aclBlob(const std::vector<AclEntry> &entries) {
  ByteWriter w;
  w.s32(2);
  for (const AclEntry &e : entries) {
    w.s16(static_cast<int16_t>(e.tag)).s16(static_cast<int16_t>(e.perm)).s32(static_cast<int32_t>(e.id));
  }
  return asText(w.bytes());
}

uid_t nobodyUid() {
  const struct passwd *nobody = getpwnam("nobody");
  return nobody != nullptr ? nobody->pw_uid : 65534;
}

gid_t nobodyGid() {
  const struct passwd *nobody = getpwnam("nobody");
  return nobody != nullptr ? nobody->pw_gid : 65534;
}

// Owner rw, user `user` rw, owning group r, mask rw, others nothing: mode 0660.
std::string userRwAcl(uid_t user) {
  return aclBlob(
      {{kUserObj, 6, kNoId}, {kUser, 6, user}, {kGroupObj, 4, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}});
}

// A folder's default ACL that gives every new file nobody rw and others r.
std::string defaultAcl() {
  return aclBlob(
      {{kUserObj, 7, kNoId}, {kUser, 7, nobodyUid()}, {kGroupObj, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}});
}

// The ACL `name` of a file as the system returns it, or "" when it has none.
std::string aclOf(const std::string &path, const char *name = kAccessAcl) {
  char buf[1024];
  const ssize_t got = getxattr(path.c_str(), name, buf, sizeof buf);
  return got < 0 ? std::string() : std::string(buf, static_cast<size_t>(got));
}

// The entries of an ACL for messages: "{tag perm id} ...", or "none".
std::string shownAcl(const std::string &blob) {
  if (blob.empty()) return "none";
  std::string shown;
  for (size_t at = 4; at + 8 <= blob.size(); at += 8) {
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(blob[at + i])); };
    shown += "{" + std::to_string(byte(0) | byte(1) << 8) + " " + std::to_string(byte(2) | byte(3) << 8) + " " +
             std::to_string(static_cast<int32_t>(byte(4) | byte(5) << 8 | byte(6) << 16 | byte(7) << 24)) + "} ";
  }
  return shown;
}

// Whether the test folder's file system keeps POSIX ACLs; *why says why not.
bool aclsSupported(const BenchDir &dir, std::string *why) {
  dir.writeFile("acl-probe", std::string());
  const std::string probe = dir.path("acl-probe");
  const std::string blob = userRwAcl(nobodyUid());
  const bool ok = setxattr(probe.c_str(), kAccessAcl, blob.data(), blob.size(), 0) == 0;
  if (!ok) *why = std::string("the file system of ") + dir.path() + " takes no POSIX ACL: " + strerror(errno);
  unlink(probe.c_str());
  return ok;
}

// ---- Who runs the programs ----

enum Runner {
  kRoot,          // the tests' own user, root
  kNobody,        // nobody in the supplementary group 4242, through setpriv
  kRootInUserNs,  // root in a user namespace that maps only root, through unshare: no other user has an id there
  kNobodyInUserNs, // nobody (no supplementary group) in a user namespace that maps only it and its own group
  kRootMounted     // root in a mount namespace of its own, where each of kMountedFiles that exists is
                   // bind-mounted over itself first: a file that is a mount point, as a container's volume of one
                   // file is
};

// The files kRootMounted mounts over themselves, where they exist.
const char kMountedFiles[] = "net.bin out/o.bin out/cal.net tr/t_LayersMinMax.bin";

// The commands that run the program as kRootMounted; *why is set when mounting is not allowed here.
bool mountedPrefix(std::vector<std::string> *prefix, std::string *why) {
  *prefix = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
             std::string("for f in ") + kMountedFiles +
                 "; do if [ -f \"$f\" ]; then mount --bind \"$f\" \"$f\" || exit 1; fi; done; exec \"$0\" \"$@\""};
  if (geteuid() != 0 || access(prefix->front().c_str(), X_OK) != 0) {
    *why = "needs root and unshare to bind-mount a file over itself in a mount namespace of its own";
    return false;
  }
  // A probe in a scratch folder: a mount namespace and a bind mount may be refused (a container without the
  // right to mount).
  BenchDir probe;
  probe.writeFile("f", "probe");
  const RunResult r = runProgram(prefix->front(),
                                 {"-m", "--propagation", "private", "/bin/sh", "-c", "mount --bind f f"}, probe.path());
  if (r.exitCode != 0) {
    *why = "needs the right to mount (unshare -m and mount --bind, as root): " + r.err;
    return false;
  }
  return true;
}

// Runs `program list.txt` in the folder as `runner`; *why is set when that cannot be had.
RunResult runAs(const BenchDir &dir, const char *program, Runner runner, std::string *why) {
  std::vector<std::string> prefix;
  if (runner == kRootMounted && !mountedPrefix(&prefix, why)) {
    return RunResult();
  }
  if ((runner == kNobody || runner == kNobodyInUserNs) &&
      !nobodyPrefix(&prefix, why, runner == kNobody ? kTeamGroup : 0)) {
    return RunResult();
  }
  if (runner == kRootInUserNs || runner == kNobodyInUserNs) {
    if (access("/usr/bin/unshare", X_OK) != 0) {
      *why = "unshare is not installed to run the program in a user namespace";
      return RunResult();
    }
    const std::vector<std::string> unshare = {"/usr/bin/unshare", "--user",
                                              runner == kRootInUserNs ? "--map-root-user" : "--map-current-user"};
    prefix.insert(prefix.end(), unshare.begin(), unshare.end());
  }
  return runListThrough(dir, prefix, program, why);
}

// ---- The test folder: the convolution network of group 1, its weights and two frames; out/ and tr/ open to
// every user ----

std::vector<uint8_t> frames() { return patternU8(kFrames * kConvInBytes, 81); }
std::vector<int8_t> weights() { return patternS8(static_cast<size_t>(kConvOutC) * kConvInC, 82, -4, 4); }
std::vector<uint8_t> networkImage() { return reluConvNetwork(1); }
std::string earlierOutput() { return asText(patternU8(100, 83)); }

void writeInputs(const BenchDir &dir, mode_t folderMode) {
  writeConvInputs(dir, frames(), weights());
  chmod(dir.path().c_str(), folderMode);
  chmod(dir.path("out").c_str(), 0777);
  chmod(dir.path("tr").c_str(), 0777);
}

// A calibration of two frames writing out/o.bin and the calibrated network to `outputNetBinFile`.
void writeCalibration(const BenchDir &dir, const std::string &outputNetBinFile) {
  const ParamFile p =
      convParams("out/o.bin", "tr/t_", kFrames).set("updateNetWithStats", 1).set("outputNetBinFile", outputNetBinFile);
  dir.writeFile("p1.txt", p.text());
  dir.writeFile("list.txt", configList({"p1.txt"}));
}

// Gives a file its owner, group, mode and ACL ("" for none, whatever its folder gave it), and checks that it has them.
void give(const std::string &path, uid_t owner, gid_t group, mode_t mode, const std::string &acl) {
  ASSERT_EQ(chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  if (!acl.empty()) {
    ASSERT_EQ(setxattr(path.c_str(), kAccessAcl, acl.data(), acl.size(), 0), 0) << path << ": " << strerror(errno);
  } else if (removexattr(path.c_str(), kAccessAcl) != 0) {
    ASSERT_EQ(errno, ENODATA) << path << ": " << strerror(errno); // the folder's default ACL gave it one
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, mode) << path << ": the ACL and the mode given disagree";
  ASSERT_EQ(aclOf(path), acl) << path;
}

// What a file is, to compare before and after a run.
struct FileState {
  ino_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::string acl;
  std::string bytes;
};

FileState stateOf(const BenchDir &dir, const std::string &name) {
  FileState s;
  struct stat st;
  if (stat(dir.path(name).c_str(), &st) == 0) {
    s = FileState{st.st_ino, st.st_uid, st.st_gid, st.st_mode & 07777, aclOf(dir.path(name)),
                  asText(dir.readFile(name))};
  }
  return s;
}

// The file kept its owner, group, mode and ACL, on a new inode when `replaced`, else on the same one.
void expectKept(const FileState &before, const FileState &after, bool replaced, const std::string &where) {
  EXPECT_EQ(after.uid, before.uid) << where << ": owner";
  EXPECT_EQ(after.gid, before.gid) << where << ": group";
  EXPECT_EQ(after.mode, before.mode) << where << std::oct << ": mode 0" << before.mode << " before, 0" << after.mode
                                     << " after";
  EXPECT_EQ(after.acl, before.acl) << where << ": ACL " << shownAcl(before.acl) << "before, " << shownAcl(after.acl)
                                   << "after";
  EXPECT_EQ(after.ino != before.ino, replaced)
      << where << ": inode " << before.ino << " before, " << after.ino << " after (replaced expected: " << replaced
      << ")";
}

// The calibrated network: net.bin but for the minimum and maximum words of layer 1's output, which the
// statistics set.
void expectCalibrated(const std::string &bytes, const std::string &where) {
  std::vector<uint8_t> written(bytes.begin(), bytes.end());
  ASSERT_EQ(written.size(), off::kFileSize) << where << ": the calibrated network's size";
  std::vector<uint8_t> original = networkImage();
  for (size_t word : {off::outData(1, 0) + off::kMinVal, off::outData(1, 0) + off::kMaxVal}) {
    putWord(written, word, 0);
    putWord(original, word, 0);
  }
  EXPECT_TRUE(written == original) << where << ": the calibrated network differs beyond the ranges of layer 1";
}

std::string outputBytes() { return asText(reluConvOutput(frames(), weights())); }

// The names a folder holds: no temporary file left beside the others.
void expectNames(const BenchDir &dir, const std::string &sub, const std::set<std::string> &names,
                 const std::string &where) {
  EXPECT_EQ(folderNames(sub.empty() ? dir.path() : dir.path(sub)), names) << where << ": the names in '" << sub << "'";
}

// ---- A replaced file keeps its ACL ----

struct AclCase {
  const char *name;
  Runner runner;
  bool ownedByNobody;     // out/o.bin and out/cal.net are nobody's (else root's)
  gid_t group;            // their group
  mode_t mode;            // their mode
  bool withAcl;           // they have an ACL: userRwAcl(aclUser)
  uid_t aclUser;
  bool folderDefaultAcl;  // out/ has a default ACL that a new file inherits
  bool replaced;          // expected: new files take the names (else they are written in place)
};

std::ostream &operator<<(std::ostream &os, const AclCase &c) { return os << c.name; }

class E2eReplacedAcl : public ProgramTest<AclCase> {};

// A calibration writes out/o.bin and the calibrated network out/cal.net over earlier files: both keep their
// owner, group, mode and ACL, replaced or written in place as the row says.
TEST_P(E2eReplacedAcl, KeepsTheAclAndMode) {
  const AclCase &c = row();
  const std::string where = this->where();
  if (geteuid() != 0) {
    GTEST_SKIP() << where << ": needs root to give files of group " << c.group << " an ACL";
  }
  BenchDir dir;
  std::string why;
  if (!aclsSupported(dir, &why)) {
    GTEST_SKIP() << where << ": " << why;
  }
  writeInputs(dir, 0755);
  writeCalibration(dir, "out/cal.net");
  if (c.folderDefaultAcl) {
    const std::string acl = defaultAcl();
    ASSERT_EQ(setxattr(dir.path("out").c_str(), kDefaultAcl, acl.data(), acl.size(), 0), 0) << strerror(errno);
  }
  const std::string acl = c.withAcl ? userRwAcl(c.aclUser) : std::string();
  for (const char *name : {"out/o.bin", "out/cal.net"}) {
    dir.writeFile(name, earlierOutput());
    give(dir.path(name), c.ownedByNobody ? nobodyUid() : 0, c.group, c.mode, acl);
  }
  // Files that are mount points: the statistics file too, over an earlier one.
  if (c.runner == kRootMounted) {
    dir.writeFile("tr/t_LayersMinMax.bin", earlierOutput());
  }
  const FileState outBefore = stateOf(dir, "out/o.bin");
  const FileState netBefore = stateOf(dir, "out/cal.net");
  const FileState statsBefore = stateOf(dir, "tr/t_LayersMinMax.bin");

  const RunResult r = runAs(dir, path(), c.runner, &why);
  if (!why.empty()) {
    GTEST_SKIP() << where << ": " << why;
  }

  EXPECT_EQ(r.exitCode, kClean) << where << "\n" << r.out << r.err;
  EXPECT_EQ(r.err, "") << where;
  const FileState outAfter = stateOf(dir, "out/o.bin");
  const FileState netAfter = stateOf(dir, "out/cal.net");
  EXPECT_TRUE(outAfter.bytes == outputBytes()) << where << ": out/o.bin holds " << outAfter.bytes.size() << " bytes";
  expectCalibrated(netAfter.bytes, where + ", out/cal.net");
  expectKept(outBefore, outAfter, c.replaced, where + ", out/o.bin");
  expectKept(netBefore, netAfter, c.replaced, where + ", out/cal.net");
  expectNames(dir, "out", {"cal.net", "o.bin"}, where);
  EXPECT_EQ(aclOf(dir.path("net.bin")), "") << where << ": net.bin";
  if (c.runner == kRootMounted) {
    // Written in place: the ranges that the calibrated network took from it, layer 1's output only.
    const FileState statsAfter = stateOf(dir, "tr/t_LayersMinMax.bin");
    expectKept(statsBefore, statsAfter, false, where + ", tr/t_LayersMinMax.bin");
    const std::vector<uint8_t> net(netAfter.bytes.begin(), netAfter.bytes.end());
    ByteWriter ranges;
    if (net.size() == off::kFileSize) {
      ranges.s32(getWord(net, off::outData(1, 0) + off::kMinVal)).s32(getWord(net, off::outData(1, 0) + off::kMaxVal));
    }
    EXPECT_TRUE(statsAfter.bytes == asText(ranges.bytes()))
        << where << ": tr/t_LayersMinMax.bin holds " << statsAfter.bytes.size() << " bytes";
    expectNames(dir, "tr", {"t_0_5x3.y", "t_1_5x3.y", "t_LayersMinMax.bin"}, where);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eReplacedAcl,
    ::testing::Combine(
        ::testing::Values(
            AclCase{"root: a root:4242 file whose ACL gives nobody rw is replaced with that ACL", kRoot, false,
                    kTeamGroup, 0660, true, nobodyUid(), false, true},
            AclCase{"root: a file with no ACL in a folder with a default ACL is replaced with none", kRoot, false,
                    kTeamGroup, 0640, false, 0, true, true},
            AclCase{"nobody in 4242: its own file whose ACL gives root rw is replaced with that ACL", kNobody, true,
                    kTeamGroup, 0660, true, 0, false, true},
            AclCase{"root in a user namespace: an ACL naming a user it has no id for is written in place",
                    kRootInUserNs, false, 0, 0660, true, nobodyUid(), false, false},
            AclCase{"nobody in a user namespace: its own file whose ACL names root is written in place",
                    kNobodyInUserNs, true, nobodyGid(), 0660, true, 0, false, false},
            AclCase{"root: files that are mount points (each bind-mounted over itself) are written in place",
                    kRootMounted, false, kTeamGroup, 0640, false, 0, false, false}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

// ---- The calibrated network over the network it was made from ----

struct OverItselfCase {
  const char *name;
  Runner runner;
  mode_t folderMode;  // the test folder, which holds net.bin
  bool ownedByNobody; // net.bin is nobody's (else root's)
  gid_t group;        // its group
  mode_t mode;        // its mode
  bool withAcl;       // it has an ACL: userRwAcl(aclUser)
  uid_t aclUser;
  bool secondLink;    // net2.bin is another hard link of it
  std::string why;    // expected: the reason the test is refused, or "" when the network is replaced
};

std::ostream &operator<<(std::ostream &os, const OverItselfCase &c) { return os << c.name; }

class E2eNetworkOverItself : public ProgramTest<OverItselfCase> {};

// A calibration writes its network over net.bin, spelt ./net.bin: replaced keeping net.bin as it was, or
// refused before the first frame with a line giving the reason and the way out, net.bin and every other file
// as they were and nothing written.
TEST_P(E2eNetworkOverItself, ReplacedAsItIsOrRefused) {
  const OverItselfCase &c = row();
  const std::string where = this->where();
  if (geteuid() != 0) {
    GTEST_SKIP() << where << ": needs root to give the network owner " << (c.ownedByNobody ? "nobody" : "root")
                 << " and group " << c.group;
  }
  BenchDir dir;
  std::string why;
  if (c.withAcl && !aclsSupported(dir, &why)) {
    GTEST_SKIP() << where << ": " << why;
  }
  writeInputs(dir, c.folderMode);
  writeCalibration(dir, "./net.bin");
  give(dir.path("net.bin"), c.ownedByNobody ? nobodyUid() : 0, c.group, c.mode,
       c.withAcl ? userRwAcl(c.aclUser) : std::string());
  std::set<std::string> names = {"in.bin", "list.txt", "net.bin", "out", "p1.txt", "tr", "w.bin"};
  if (c.secondLink) {
    ASSERT_EQ(link(dir.path("net.bin").c_str(), dir.path("net2.bin").c_str()), 0);
    names.insert("net2.bin");
  }
  const FileState before = stateOf(dir, "net.bin");

  const RunResult r = runAs(dir, path(), c.runner, &why);
  if (!why.empty()) {
    GTEST_SKIP() << where << ": " << why;
  }

  EXPECT_EQ(r.err, "") << where;
  const FileState after = stateOf(dir, "net.bin");
  expectKept(before, after, c.why.empty(), where + ", net.bin");
  expectNames(dir, "", names, where);
  if (c.why.empty()) {
    EXPECT_EQ(r.exitCode, kClean) << where << "\n" << r.out;
    expectCalibrated(after.bytes, where + ", net.bin");
    EXPECT_TRUE(asText(dir.readFile("out/o.bin")) == outputBytes()) << where << ": out/o.bin";
    return;
  }
  EXPECT_EQ(r.exitCode, kNotRun) << where << "\n" << r.out;
  const std::string line = "outputNetBinFile = ./net.bin is the network file the test reads (netBinFile = net.bin), "
                           "and a new file cannot replace it as it is: " +
                           c.why +
                           ". Written in place, the network would be lost if the write failed, so the test is not "
                           "run; name another outputNetBinFile.\n";
  EXPECT_TRUE(foundInOrder(r.out, {line, kUndefined, kEnd})) << where;
  EXPECT_EQ(r.out.find("Processing Frame Number"), std::string::npos) << where << ": a frame ran\n" << r.out;
  EXPECT_TRUE(after.bytes == asText(networkImage())) << where << ": net.bin changed";
  expectNames(dir, "out", {}, where);
  expectNames(dir, "tr", {}, where);
}

const std::string kNotPermitted = "Operation not permitted";

INSTANTIATE_TEST_SUITE_P(
    Rows, E2eNetworkOverItself,
    ::testing::Combine(
        ::testing::Values(
            OverItselfCase{"nobody in 4242: root's network of group 4242 in a shared folder", kNobody, 0777, false,
                           kTeamGroup, 0660, false, 0, false,
                           "its owner (user 0) cannot be given to a new file: " + kNotPermitted},
            OverItselfCase{"nobody in 4242: its own network of a group it is not in", kNobody, 0777, true,
                           kOtherGroup, 0606, false, 0, false,
                           "its group (group 4243) cannot be given to a new file: " + kNotPermitted},
            OverItselfCase{"nobody in 4242: its own network in a folder it may not write", kNobody, 0755, true,
                           kTeamGroup, 0660, false, 0, false,
                           "no file can be made in its folder: Permission denied"},
            OverItselfCase{"nobody in 4242: root's network of group 4242 in a sticky folder", kNobody, 01777, false,
                           kTeamGroup, 0660, false, 0, false,
                           "it is another user's file in a sticky folder, where only its owner may replace it"},
            OverItselfCase{"root: a network with a second hard link", kRoot, 0755, false, 0, 0644, false, 0, true,
                           "it has 2 hard links, which a new file would part"},
            OverItselfCase{"nobody in 4242: its own network with a second hard link", kNobody, 0777, true,
                           kTeamGroup, 0660, false, 0, true, "it has 2 hard links, which a new file would part"},
            OverItselfCase{"root in a user namespace: an ACL naming a user it has no id for", kRootInUserNs, 0755,
                           false, 0, 0660, true, nobodyUid(), false,
                           "its ACL cannot be given to a new file: Invalid argument"},
            OverItselfCase{"nobody in a user namespace: its own network whose ACL names root", kNobodyInUserNs,
                           0777, true, nobodyGid(), 0660, true, 0, false,
                           "its ACL cannot be given to a new file: Invalid argument"},
            OverItselfCase{"root: a network that is a mount point (bind-mounted over itself)", kRootMounted, 0755,
                           false, 0, 0644, false, 0, false,
                           "it is a mount point (a file mounted over its name), which no file can be renamed over"},
            OverItselfCase{"root: root's network of group 4242 with an ACL is replaced as it is", kRoot, 0755, false,
                           kTeamGroup, 0660, true, nobodyUid(), false, ""},
            OverItselfCase{"nobody in 4242: its own network of group 4242 with an ACL is replaced as it is", kNobody,
                           0777, true, kTeamGroup, 0660, true, 0, false, ""}),
        ::testing::Values(kBench, kRef)),
    RowName{"row"});

}  // namespace
