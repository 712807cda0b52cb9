// A framework directory shared with another user: root registers while user
// 65534, who may write some directory on the way, turns the lock file, the
// path and the leftovers of killed runs against it. The tool runs as
// itself, the other user's moves are made by this test.
//
//   shared_framework_test --tool=PATH
//
// The cases that need two users skip when not run as root; run as an
// ordinary user the others test the tool's own rules, which the kernel
// lifts for root.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <linux/fs.h>
#include <map>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "support/access_list.h"
#include "support/files.h"
#include "support/framework_root.h"
#include "support/fuse_tree.h"
#include "support/owners.h"
#include "support/run.h"
#include "support/tool_main.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AccessList;
using testing_support::Attribute;
using testing_support::Chown;
using testing_support::Lchown;
using testing_support::ListDirectory;
using testing_support::Ran;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

using testing_support::toolPath;

constexpr uid_t kOther = 65534;
constexpr uid_t kThird = 4242;

const std::string kConfiguration = "[INSTR1]\r\nModelCode=KV1010\r\n"
                                   "[DEFINES]\r\nNumOfInstr=1\r\n";
const std::string kDescription = "[INSTR]\r\nModelCode=KV3320\r\n";
const std::string kRegistered = "[INSTR1]\r\nModelCode=KV1010\r\n"
                                "[DEFINES]\r\nNumOfInstr=2\r\n"
                                "[INSTR2]\r\nModelCode=KV3320\r\n";
// A configuration elsewhere on the machine, which no run here may touch.
const std::string kProduction = "[INSTR1]\r\nModelCode=PRODUCTION\r\n";
// A description only root may read.
const std::string kSecret = "[INSTR]\r\nModelCode=SECRET\r\n";

bool IsRoot() {
  return geteuid() == 0;
}

// Who owns a file and how it may be used, and what it holds.
struct Seen {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  std::optional<std::string> bytes;

  bool operator==(const Seen &other) const {
    return owner == other.owner && group == other.group && mode == other.mode &&
           links == other.links && bytes == other.bytes;
  }
};

void PrintTo(const Seen &seen, std::ostream *os) {
  *os << "owner " << seen.owner << ":" << seen.group << " mode " << std::oct
      << seen.mode << std::dec << " links " << seen.links << " bytes "
      << testing::PrintToString(seen.bytes);
}

Seen Look(const fs::path &path) {
  struct stat st {};
  Seen seen;
  if (lstat(path.c_str(), &st) != 0)
    return seen;
  seen.owner = st.st_uid;
  seen.group = st.st_gid;
  seen.mode = st.st_mode & 07777;
  seen.links = st.st_nlink;
  if (S_ISREG(st.st_mode))
    seen.bytes = ReadBytes(path);
  return seen;
}

// The framework below a scratch directory everyone may pass through, with
// the configuration and the description, both root's when run as root.
struct Framework : testing_support::FrameworkRoot {
  Framework() {
    Write(kConfiguration, kDescription);
    for (fs::path at = korveld; at != dir.path().parent_path();
         at = at.parent_path())
      chmod(at.c_str(), 0755);
    chmod(outputs.path().c_str(), 0777);
  }

  // prefix: what the tool runs behind (setpriv, to run it as another user).
  Ran Register(const std::string &description,
               const std::vector<std::string> &prefix = {}) {
    testing_support::Run run = RunOf(toolPath);
    run.argv.back() = description;
    run.argv.insert(run.argv.begin(), prefix.begin(), prefix.end());
    return RunProgram(run, outputs.path());
  }
  Ran Register() { return Register(description.string()); }
};

// Runs what the other user does in a process of their own; true when it
// succeeded.
bool AsOther(uid_t user, gid_t group, const std::function<bool()> &what) {
  pid_t child = fork();
  if (child == 0) {
    bool done = setgroups(0, nullptr) == 0 && setgid(group) == 0 &&
                setuid(user) == 0 && what();
    _exit(done ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool AsOther(const std::function<bool()> &what) {
  return AsOther(kOther, kOther, what);
}

// Gives the tree at path, links included, to owner.
void GiveTree(const fs::path &path, uid_t owner) {
  Lchown(path, owner, owner);
  if (fs::is_directory(fs::symlink_status(path)))
    for (const auto &entry : fs::recursive_directory_iterator(path))
      Lchown(entry.path(), owner, owner);
}

// 1. What stands at the lock file's name when the run comes.

struct FoundLockCase {
  const char *name;
  bool needsRoot;
  // Makes what stands there; returns the file whose state must not change.
  std::function<fs::path(Framework &)> plant;
  int status;
  bool asOther = false; // the tool run as user 65534, not as root
};

void PrintTo(const FoundLockCase &c, std::ostream *os) {
  *os << c.name;
}

// A file elsewhere, hard-linked to the lock file's name, with the
// configuration's mode set so that taking it for the lock would change it.
fs::path HardLinkedFile(Framework &host, mode_t outsideMode,
                        mode_t configurationMode) {
  fs::path outside = host.dir.path() / "outside";
  WriteBytes(outside, "keep\n");
  chmod(outside.c_str(), outsideMode);
  chmod(host.configuration.c_str(), configurationMode);
  fs::create_hard_link(outside, host.lockFile);
  return outside;
}

const FoundLockCase kFoundLocks[] = {
    // A file of 0666 would become 0600 if the run took it for its own...
    {"HardLinkToAnOpenFile", false,
     [](Framework &host) { return HardLinkedFile(host, 0666, 0600); }, 2},
    // ... and a 0600 one 0666 (/etc/shadow, without protected_hardlinks).
    {"HardLinkToAClosedFile", false,
     [](Framework &host) { return HardLinkedFile(host, 0600, 0666); }, 2},
    {"AnotherUsersLockFile", true,
     [](Framework &host) {
       chmod(host.korveld.c_str(), 0777);
       AsOther([&] {
         return open(host.lockFile.c_str(), O_CREAT | O_EXCL | O_RDWR, 0644) >=
                0;
       });
       return host.lockFile;
     },
     2},
    {"Fifo", false,
     [](Framework &host) {
       mkfifo(host.lockFile.c_str(), 0666);
       return host.lockFile;
     },
     2},
    {"LinkToAnotherFile", false,
     [](Framework &host) {
       fs::path outside = host.dir.path() / "outside";
       WriteBytes(outside, "keep\n");
       chmod(outside.c_str(), 0644);
       fs::create_symlink(outside, host.lockFile);
       return outside;
     },
     2},
    // Wider than the rule (anyone may open it, and so hold it), and not
    // the running user's to narrow: the configuration's owner fails rather
    // than take root's lock file as it is (root narrows it: see
    // LockAccess).
    {"WiderThanTheRuleAndNotTheRunnersToNarrow", true,
     [](Framework &host) {
       Chown(host.korveld, kOther, kOther);
       Chown(host.configuration, kOther, kOther);
       WriteBytes(host.lockFile, "keep\n");
       chmod(host.lockFile.c_str(), 0666);
       return host.lockFile;
     },
     2, true},
    // In the other user's own tree, a file of root's that they moved to the
    // lock file's name: root's file, which root would narrow and give to
    // the configuration's owner, is not taken for the lock file there.
    {"RootsFileMovedThereInTheirDirectory", true,
     [](Framework &host) {
       GiveTree(host.root, kOther);
       fs::path note = host.korveld / ".rootnote";
       WriteBytes(note, "root's note\n");
       chmod(note.c_str(), 0640);
       AsOther(
           [&] { return rename(note.c_str(), host.lockFile.c_str()) == 0; });
       return host.lockFile;
     },
     2},
    // One with a narrower mode than the rule: used as it is, and left so.
    {"OwnFileWithAnotherMode", false,
     [](Framework &host) {
       WriteBytes(host.lockFile, "");
       chmod(host.lockFile.c_str(), 0600);
       chmod(host.configuration.c_str(), 0664);
       return host.lockFile;
     },
     0},
};

class FoundLock : public testing::TestWithParam<FoundLockCase> {};

TEST_P(FoundLock, IsNeverChangedAndUsedOnlyIfTrusted) {
  const FoundLockCase &c = GetParam();
  if (c.needsRoot && !IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  Framework host;
  fs::path kept = c.plant(host);
  Seen before = Look(kept);
  ASSERT_NE(before.links, 0u) << "nothing was planted";
  Seen configuration = Look(host.configuration);
  const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=65534",
                                            "--regid=65534", "--clear-groups"};
  Ran ran = host.Register(host.description.string(),
                          c.asOther ? asOther : std::vector<std::string>{});
  EXPECT_EQ(ran.status, c.status);
  EXPECT_EQ(ran.output, c.status == 0 ? "" : host.CannotWrite());
  EXPECT_EQ(Look(kept), before);
  configuration.bytes = c.status == 0 ? kRegistered : kConfiguration;
  EXPECT_EQ(Look(host.configuration), configuration);
}

INSTANTIATE_TEST_SUITE_P(Tool, FoundLock, testing::ValuesIn(kFoundLocks),
                         [](const auto &info) { return info.param.name; });

// 1b. Who may open the lock file a run leaves: those who may write the
// configuration, and nobody who may only read it, whatever the directory
// gives a new file and whatever an earlier lock file granted. The outsider
// may read the configuration; they must not be able to open the lock file,
// and one found that they hold does not stall the run.

constexpr gid_t kReaders = 4343;

struct LockAccessCase {
  const char *name;
  // Sets the configuration and its directory up; false when the file
  // system cannot.
  std::function<bool(Framework &)> plant;
  bool asOther; // the tool run as user 65534, the configuration's owner
  Seen lock;    // owner, group and mode of the lock file left
  std::optional<std::string> lockList;
  Seen configuration; // owner, group and mode it keeps
  uid_t outsider;     // who may read the configuration, not write it
  gid_t outsiderGroup;
  // holds a lock on the lock file an earlier build left, open to readers
  bool outsiderHoldsOld;
};

void PrintTo(const LockAccessCase &c, std::ostream *os) {
  *os << c.name;
}

Seen Access(uid_t owner, gid_t group, mode_t mode) {
  Seen seen;
  seen.owner = owner;
  seen.group = group;
  seen.mode = mode;
  return seen;
}

// rw for the owner and for user 65534, read for the owning group.
const std::string kGroupReadsList = AccessList({{0x01, 6, ~0u},
                                                {0x02, 6, kOther},
                                                {0x04, 4, ~0u},
                                                {0x10, 6, ~0u},
                                                {0x20, 4, ~0u}});

const LockAccessCase kLockAccess[] = {
    // A set-group-ID directory gives every new file its group: the
    // configuration and the lock file take their own back.
    {"SetGroupIdDirectory",
     [](Framework &host) {
       Chown(host.korveld, 0, kReaders);
       chmod(host.korveld.c_str(), 02775);
       chmod(host.configuration.c_str(), 0664);
       return true;
     },
     false, Access(0, 0, 0660), std::nullopt, Access(0, 0, 0664), kThird,
     kReaders, false},
    {"SetGroupIdDirectoryOfTheOwner",
     [](Framework &host) {
       Chown(host.korveld, kOther, kReaders);
       chmod(host.korveld.c_str(), 02775);
       Chown(host.configuration, kOther, kOther);
       Chown(host.description, kOther, kOther);
       chmod(host.configuration.c_str(), 0664);
       return true;
     },
     true, Access(kOther, kOther, 0660), std::nullopt,
     Access(kOther, kOther, 0664), kThird, kReaders, false},
    // The mode's group bits are the list's mask (rw, for user 65534); the
    // owning group may only read.
    {"ListWhoseMaskIsWiderThanTheGroup",
     [](Framework &host) {
       Chown(host.configuration, 0, kReaders);
       return setxattr(host.configuration.c_str(), "system.posix_acl_access",
                       kGroupReadsList.data(), kGroupReadsList.size(), 0) == 0;
     },
     false, Access(0, kReaders, 0660),
     AccessList({{0x01, 6, ~0u},
                 {0x02, 6, kOther},
                 {0x04, 0, ~0u},
                 {0x10, 6, ~0u},
                 {0x20, 0, ~0u}}),
     Access(0, kReaders, 0664), kThird, kReaders, false},
    // Made by hand (touch) or by a program that keeps to no rule, open to
    // every reader, or through a list to one who may only read the
    // configuration: narrowed. Beside it the lock file an earlier build
    // left, open to the outsider in the same way, which they hold: nobody
    // waits on it any more.
    {"FoundLockOpenToReaders",
     [](Framework &host) {
       WriteBytes(host.lockFile, "");
       chmod(host.lockFile.c_str(), 0644);
       return true;
     },
     false, Access(0, 0, 0600), std::nullopt, Access(0, 0, 0644), kOther,
     kOther, true},
    // Root's, beside another user's configuration: narrowed, and still
    // root's, of root's group (another than the configuration's, which
    // gets nothing): a file found is never given away.
    {"FoundLockOfRootBesideAnotherUsersFile",
     [](Framework &host) {
       Chown(host.configuration, kOther, kOther);
       WriteBytes(host.lockFile, "");
       chmod(host.lockFile.c_str(), 0666);
       return true;
     },
     false, Access(0, 0, 0600), std::nullopt, Access(kOther, kOther, 0644),
     kThird, kThird, false},
    {"FoundLockWithAListForAReader",
     [](Framework &host) {
       WriteBytes(host.lockFile, "");
       const std::string list = AccessList({{0x01, 6, ~0u},
                                            {0x02, 4, kOther},
                                            {0x04, 0, ~0u},
                                            {0x10, 4, ~0u},
                                            {0x20, 0, ~0u}});
       return setxattr(host.lockFile.c_str(), "system.posix_acl_access",
                       list.data(), list.size(), 0) == 0;
     },
     false, Access(0, 0, 0600), std::nullopt, Access(0, 0, 0644), kOther,
     kOther, true},
    // A list whose named entry goes leaves the mode: its group bits from
    // the list's entry for the owning group (read), not from its mask
    // (read and write), though the rule would let the group write.
    {"FoundLockWhoseListGoesKeepsItsGroupsOwnEntry",
     [](Framework &host) {
       chmod(host.configuration.c_str(), 0664);
       WriteBytes(host.lockFile, "");
       const std::string list = AccessList({{0x01, 6, ~0u},
                                            {0x02, 6, kOther},
                                            {0x04, 4, ~0u},
                                            {0x10, 6, ~0u},
                                            {0x20, 0, ~0u}});
       return setxattr(host.lockFile.c_str(), "system.posix_acl_access",
                       list.data(), list.size(), 0) == 0;
     },
     false, Access(0, 0, 0640), std::nullopt, Access(0, 0, 0664), kOther,
     kOther, false},
};

class LockAccess : public testing::TestWithParam<LockAccessCase> {};

TEST_P(LockAccess, OnlyWritersMayOpenTheLockFile) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as three users";
  const LockAccessCase &c = GetParam();
  Framework host;
  if (!c.plant(host)) {
    ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
    GTEST_SKIP() << "the file system has no access control lists";
  }
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = -1;
  fs::path oldLock = host.korveld / ".durivor.ini.lock";
  if (c.outsiderHoldsOld) {
    // Open to every reader, or, where the found lock file has a list, to
    // the outsider for writing too, through a list of its own.
    bool listed = Attribute(host.lockFile).has_value();
    WriteBytes(oldLock, "");
    chmod(oldLock.c_str(), listed ? 0600 : 0644);
    const std::string list = AccessList({{0x01, 6, ~0u},
                                         {0x02, 6, kOther},
                                         {0x04, 0, ~0u},
                                         {0x10, 6, ~0u},
                                         {0x20, 0, ~0u}});
    if (listed) {
      ASSERT_EQ(setxattr(oldLock.c_str(), "system.posix_acl_access",
                         list.data(), list.size(), 0),
                0);
    }
    holder = fork();
    if (holder == 0) {
      close(done[1]);
      // Both locks a run of an earlier build waited for: flock, and a lock
      // of the open file description that a write lock must wait for.
      int fd = -1;
      struct flock range {};
      range.l_type = listed ? F_WRLCK : F_RDLCK;
      range.l_whence = SEEK_SET;
      bool held =
          setgid(c.outsiderGroup) == 0 && setuid(c.outsider) == 0 &&
          (fd = open(oldLock.c_str(), listed ? O_RDWR : O_RDONLY)) >= 0 &&
          flock(fd, LOCK_EX) == 0 && fcntl(fd, F_OFD_SETLK, &range) == 0;
      char answer = held ? 'y' : 'n';
      if (write(ready[1], &answer, 1) != 1 || read(done[0], &answer, 1) < 0)
        _exit(4);
      _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(ready[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y') << "the outsider could not hold the old lock";
  }
  const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=65534",
                                            "--regid=65534", "--clear-groups"};
  Ran ran = host.Register(host.description.string(),
                          c.asOther ? asOther : std::vector<std::string>{});
  if (holder > 0) {
    close(done[1]);
    waitpid(holder, nullptr, 0);
  }
  EXPECT_EQ(ran.status, 0) << ran.output;
  Seen configuration = c.configuration;
  configuration.links = 1;
  configuration.bytes = kRegistered;
  EXPECT_EQ(Look(host.configuration), configuration);
  Seen lock = c.lock;
  lock.links = 1;
  lock.bytes = "";
  EXPECT_EQ(Look(host.lockFile), lock);
  EXPECT_EQ(Attribute(host.lockFile), c.lockList);
  EXPECT_EQ(ListDirectory(host.korveld),
            c.outsiderHoldsOld
                ? ".durivor.ini.lck\n.durivor.ini.lock\ndurivor.ini\n"
                : ".durivor.ini.lck\ndurivor.ini\n");
  EXPECT_TRUE(AsOther(c.outsider, c.outsiderGroup, [&] {
    return open(host.configuration.c_str(), O_RDONLY) >= 0 &&
           open(host.lockFile.c_str(), O_RDONLY) < 0 && errno == EACCES;
  })) << "the outsider could open the lock file, or not read the file";
  // What a run leaves is what the next one would make: it stays.
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(host.lockFile.c_str(), &before), 0);
  Ran again = host.Register(host.description.string(),
                            c.asOther ? asOther : std::vector<std::string>{});
  EXPECT_EQ(again.status, 0) << again.output;
  ASSERT_EQ(stat(host.lockFile.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the lock file was made anew";
}

INSTANTIATE_TEST_SUITE_P(Tool, LockAccess, testing::ValuesIn(kLockAccess),
                         [](const auto &info) { return info.param.name; });

// 2. The other user holds the lock and, every second, renames a fresh
// lock file of theirs, already held, onto its name and lets the old one
// go. The configuration is theirs, so the run may use their lock files:
// it is the deadline that ends its wait, 10 s after it began.
TEST(Deadline, HoldsHoweverOftenTheLockFileIsSwapped) {
  Framework host;
  Chown(host.korveld, kOther, kOther);
  Chown(host.configuration, kOther, kOther);
  int ready[2], stop[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(stop), 0);
  pid_t swapper = fork();
  if (swapper == 0) {
    if (setgid(kOther) != 0 || setuid(kOther) != 0)
      _exit(3);
    close(stop[1]);
    fcntl(stop[0], F_SETFL, O_NONBLOCK);
    fs::path fresh = host.korveld / "fresh";
    int held = open(host.lockFile.c_str(), O_CREAT | O_RDWR, 0600);
    if (held < 0 || flock(held, LOCK_EX) != 0 || write(ready[1], "y", 1) != 1)
      _exit(4);
    // Long enough that a wait restarted at every swap would outlast it.
    for (int second = 0; second < 30; ++second) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      char any;
      if (read(stop[0], &any, 1) >= 0)
        break;
      int next = open(fresh.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
      if (next < 0 || flock(next, LOCK_EX) != 0 ||
          rename(fresh.c_str(), host.lockFile.c_str()) != 0)
        _exit(5);
      close(held);
      held = next;
    }
    _exit(0);
  }
  close(stop[0]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  auto start = std::chrono::steady_clock::now();
  Ran ran = host.Register();
  long took = long(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - start)
                       .count());
  // The swapper may have given up already.
  (void)!write(stop[1], "x", 1);
  int status = 0;
  waitpid(swapper, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotWrite());
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  EXPECT_GE(took, 9);
  EXPECT_LT(took, 20) << "seconds: the wait started over";
}

// 3. A directory others may write, WINNT, in which the other user puts a
// directory of their own in the place of KORVELD.

// The other user's KORVELD: the configuration there is their link to a
// production configuration elsewhere, which the link's owner (the owner of
// the directory it stands in) would make look trusted.
void PlantDirectory(Framework &host, const fs::path &production) {
  chmod(host.winnt.c_str(), 0777);
  ASSERT_TRUE(AsOther([&] {
    std::error_code error;
    fs::rename(host.korveld, host.winnt / "aside", error);
    fs::create_directory(host.korveld, error);
    fs::create_symlink(production, host.configuration, error);
    return !error;
  }));
}

TEST(SharedDirectory, AnotherUsersDirectoryIsNotEntered) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  Framework host;
  fs::path production = host.dir.path() / "production.ini";
  WriteBytes(production, kProduction);
  PlantDirectory(host, production);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotAccess());
  EXPECT_EQ(ReadBytes(production), kProduction);
  EXPECT_EQ(ReadBytes(host.winnt / "aside/durivor.ini"), kConfiguration);
  EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n");
}

// The same move on the description's path: a root-only description must
// not be copied into a configuration that everyone may read.
TEST(SharedDirectory, AnotherUsersDirectoryOnTheDescriptionsPathIsNotEntered) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  Framework host;
  chmod(host.configuration.c_str(), 0644);
  fs::path shared = host.dir.path() / "shared";
  fs::create_directories(shared / "model");
  chmod(shared.c_str(), 0777);
  chmod((shared / "model").c_str(), 0755);
  WriteBytes(shared / "model/instr.ini", kDescription);
  fs::path secret = host.dir.path() / "secret.ini";
  WriteBytes(secret, kSecret);
  chmod(secret.c_str(), 0600);
  ASSERT_TRUE(AsOther([&] {
    std::error_code error;
    fs::rename(shared / "model", shared / "aside", error);
    fs::create_directory(shared / "model", error);
    fs::create_symlink(secret, shared / "model/instr.ini", error);
    return !error;
  }));
  std::string description = (shared / "model/instr.ini").string();
  Ran ran = host.Register(description);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output,
            "Error reading source file \"" + description + "\" (5)\n");
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  EXPECT_EQ(ReadBytes(secret), kSecret);
}

// In a sticky directory nobody can move another user's entry aside: there
// the other user's own directory, holding their own configuration, is
// entered, as the kernel would.
TEST(SharedDirectory, AnotherUsersDirectoryInAStickyOneIsEntered) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  Framework host;
  chmod(host.winnt.c_str(), 01777);
  fs::remove_all(host.korveld);
  ASSERT_TRUE(AsOther([&] {
    std::error_code error;
    fs::create_directory(host.korveld, error);
    WriteBytes(host.configuration, kConfiguration);
    return !error;
  }));
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  EXPECT_EQ(Look(host.configuration).owner, kOther);
}

// 4. Whatever a user other than root owns on the way leads only to what
// that user owns: their tree or package directory, with their link to
// root's private file or into a third user's tree, is refused; trees of one
// account, root's links and sticky directories keep working.

// What a case sets up: the description to register, the file the
// registration goes to (or that must stay as it was), and root's private
// directory that nothing may touch.
struct Tree {
  std::string description;
  fs::path target;
};

struct TreeCase {
  const char *name;
  std::function<void(Framework &, const fs::path &vault, Tree *)> plant;
  int status;   // 1: the description refused, 2: the configuration
  bool asOther; // the tool run as user 65534, not as root
};

void PrintTo(const TreeCase &c, std::ostream *os) {
  *os << c.name;
}

// The other user's framework tree, KORVELD and all.
void TheirTree(Framework &host) {
  GiveTree(host.dir.path() / "vxipnp", kOther);
}

// durivor.ini made a link to `to`, owned by owner.
void LinkConfiguration(Framework &host, const fs::path &to, uid_t owner) {
  fs::remove(host.configuration);
  fs::create_symlink(to, host.configuration);
  Lchown(host.configuration, owner, owner);
}

// A package directory of owner's, holding instr.ini as their link to `to`.
std::string Package(Framework &host, const fs::path &to, uid_t owner) {
  fs::path package = host.dir.path() / "package";
  fs::create_directory(package);
  fs::create_symlink(to, package / "instr.ini");
  GiveTree(package, owner);
  return (package / "instr.ini").string();
}

// A package directory of root's with the given mode, its instr.ini made by
// make.
std::string SharedPackage(Framework &host, mode_t mode,
                          const std::function<void(const fs::path &)> &make) {
  fs::path package = host.dir.path() / "package";
  fs::create_directory(package);
  chmod(package.c_str(), mode);
  make(package / "instr.ini");
  return (package / "instr.ini").string();
}

// The other user's directory below a third user's, holding their file
// `name` with these bytes: the walk to it passes the third user's
// directory.
fs::path TheirsBelowAThirdUser(Framework &host, const std::string &name,
                               const std::string &bytes) {
  fs::path third = host.dir.path() / "third";
  fs::create_directories(third / "theirs");
  WriteBytes(third / "theirs" / name, bytes);
  GiveTree(third / "theirs", kOther);
  Lchown(third, kThird, kThird);
  return third / "theirs" / name;
}

// The other user's directory holding their file `name`, reached through a
// third user's link in a directory of root's: the walk to it follows the
// third user's link.
fs::path TheirsThroughAThirdUsersLink(Framework &host, const std::string &name,
                                      const std::string &bytes) {
  fs::path own = host.dir.path() / "own";
  fs::create_directory(own);
  WriteBytes(own / name, bytes);
  GiveTree(own, kOther);
  fs::path hops = host.dir.path() / "hops";
  fs::create_directory(hops);
  fs::create_symlink(own, hops / "hop");
  Lchown(hops / "hop", kThird, kThird);
  return hops / "hop" / name;
}

const TreeCase kTrees[] = {
    {"TheirLinkToRootsFile",
     [](Framework &host, const fs::path &vault, Tree *tree) {
       TheirTree(host);
       LinkConfiguration(host, vault / "private.ini", kOther);
       tree->target = vault / "private.ini";
     },
     2, false},
    {"TheirLinkIntoAThirdUsersTree",
     [](Framework &host, const fs::path &, Tree *tree) {
       fs::path third = host.dir.path() / "third";
       fs::create_directory(third);
       WriteBytes(third / "durivor.ini", kConfiguration);
       GiveTree(third, kThird);
       TheirTree(host);
       LinkConfiguration(host, third / "durivor.ini", kOther);
       tree->target = third / "durivor.ini";
     },
     2, false},
    // Their link to their own file, but on the way a third user's
    // directory, or a third user's link, in the middle of the path: on
    // both paths.
    {"AThirdUsersDirectoryInTheMiddleOfTheConfigurationsPath",
     [](Framework &host, const fs::path &, Tree *tree) {
       TheirTree(host);
       tree->target =
           TheirsBelowAThirdUser(host, "durivor.ini", kConfiguration);
       LinkConfiguration(host, tree->target, kOther);
     },
     2, false},
    {"AThirdUsersLinkInTheMiddleOfTheConfigurationsPath",
     [](Framework &host, const fs::path &, Tree *tree) {
       TheirTree(host);
       fs::path through =
           TheirsThroughAThirdUsersLink(host, "durivor.ini", kConfiguration);
       LinkConfiguration(host, through, kOther);
       tree->target = host.dir.path() / "own/durivor.ini";
     },
     2, false},
    {"AThirdUsersDirectoryInTheMiddleOfTheDescriptionsPath",
     [](Framework &host, const fs::path &, Tree *tree) {
       tree->description =
           Package(host, TheirsBelowAThirdUser(host, "instr.ini", kDescription),
                   kOther);
     },
     1, false},
    {"AThirdUsersLinkInTheMiddleOfTheDescriptionsPath",
     [](Framework &host, const fs::path &, Tree *tree) {
       tree->description = Package(
           host, TheirsThroughAThirdUsersLink(host, "instr.ini", kDescription),
           kOther);
     },
     1, false},
    // Their link in root's sticky directory, to their own tree: the kernel
    // would not follow it (protected_symlinks), and neither does a run.
    {"TheirLinkInAStickyDirectoryOnTheConfigurationsPath",
     [](Framework &host, const fs::path &, Tree *tree) {
       fs::path theirs = host.dir.path() / "theirs";
       fs::rename(host.korveld, theirs);
       GiveTree(theirs, kOther);
       fs::create_symlink(theirs, host.korveld);
       Lchown(host.korveld, kOther, kOther);
       chmod(host.winnt.c_str(), 01777);
       tree->target = theirs / "durivor.ini";
     },
     2, false},
    {"TheirLinkInAStickyDirectoryOnTheDescriptionsPath",
     [](Framework &host, const fs::path &, Tree *tree) {
       fs::path theirs = host.dir.path() / "theirs";
       fs::create_directory(theirs);
       WriteBytes(theirs / "instr.ini", kDescription);
       GiveTree(theirs, kOther);
       tree->description = SharedPackage(host, 01777, [&](const fs::path &at) {
         fs::create_symlink(theirs / "instr.ini", at);
         Lchown(at, kOther, kOther);
       });
     },
     1, false},
    // Root's file, in their directory: they may put anything at its name.
    {"RootsFileInTheirDirectory",
     [](Framework &host, const fs::path &, Tree *tree) {
       TheirTree(host);
       Lchown(host.configuration, 0, 0);
       tree->target = host.configuration;
     },
     2, false},
    {"TheirPackageLinkingToRootsDescription",
     [](Framework &host, const fs::path &vault, Tree *tree) {
       tree->description = Package(host, vault / "secret.ini", kOther);
       tree->target = host.configuration;
     },
     1, false},
    // One account's tree: KORVELD its absolute link to the version
    // installed, durivor.ini its relative link to the file there.
    {"OneAccountsTree",
     [](Framework &host, const fs::path &, Tree *tree) {
       fs::path version = host.winnt / "KORVELD-1.0";
       fs::rename(host.korveld, version);
       fs::create_symlink(version, host.korveld);
       fs::rename(version / "durivor.ini", version / "real.ini");
       fs::create_symlink("real.ini", version / "durivor.ini");
       TheirTree(host);
       tree->target = version / "real.ini";
     },
     0, false},
    // One account's package: its link to its own file in its own
    // directory...
    {"OneAccountsPackage",
     [](Framework &host, const fs::path &, Tree *tree) {
       fs::path version = host.dir.path() / "package-1.0";
       fs::create_directory(version);
       WriteBytes(version / "instr.ini", kDescription);
       GiveTree(version, kOther);
       tree->description = Package(host, version / "instr.ini", kOther);
       tree->target = host.configuration;
     },
     0, false},
    // ... but not to its own file in root's directory: there root's
    // things lie beside it (for the configuration the lock file and the
    // leftovers, see Beside).
    {"TheirLinkToTheirFileInRootsDirectory",
     [](Framework &host, const fs::path &, Tree *tree) {
       fs::path own = host.dir.path() / "package-1.0.ini";
       WriteBytes(own, kDescription);
       Lchown(own, kOther, kOther);
       tree->description = Package(host, own, kOther);
       tree->target = host.configuration;
     },
     1, false},
    // Root's link in a sticky directory, into the other user's tree.
    {"RootsLinkInAStickyDirectory",
     [](Framework &host, const fs::path &, Tree *tree) {
       fs::path theirs = host.dir.path() / "theirs";
       fs::rename(host.korveld, theirs);
       GiveTree(theirs, kOther);
       fs::create_symlink(theirs, host.korveld);
       chmod(host.winnt.c_str(), 01777);
       tree->target = theirs / "durivor.ini";
     },
     0, false},
    // A directory of root's that everyone may write, not sticky: anyone
    // may move their own file over the description there, or give root's
    // private file a second name in it...
    {"TheirFileMovedOverTheDescriptionInASharedDirectory",
     [](Framework &host, const fs::path &, Tree *tree) {
       tree->description = SharedPackage(host, 0777, [](const fs::path &at) {
         WriteBytes(at, kSecret);
         Lchown(at, kOther, kOther);
       });
     },
     1, false},
    {"SecondNameOfRootsFileInASharedDirectory",
     [](Framework &host, const fs::path &vault, Tree *tree) {
       tree->description = SharedPackage(host, 0777, [&](const fs::path &at) {
         fs::create_hard_link(vault / "secret.ini", at);
       });
     },
     1, false},
    // ... and over the configuration.
    {"TheirFileMovedOverTheConfigurationInASharedDirectory",
     [](Framework &host, const fs::path &, Tree *tree) {
       chmod(host.korveld.c_str(), 0777);
       Lchown(host.configuration, kOther, kOther);
       tree->target = host.configuration;
     },
     2, false},
    // In a sticky one nobody can move another user's file aside: their
    // own description there is read.
    {"TheirOwnDescriptionInAStickyDirectory",
     [](Framework &host, const fs::path &, Tree *tree) {
       tree->description = SharedPackage(host, 01777, [](const fs::path &at) {
         WriteBytes(at, kDescription);
         Lchown(at, kOther, kOther);
       });
       tree->target = host.configuration;
     },
     0, false},
    // Run as user 65534: a third user's tree whose link leads to a file
    // of 65534's, which 65534 may write; the kernel would let it through.
    {"AThirdUsersLinkToTheRunnersOwnFile",
     [](Framework &host, const fs::path &, Tree *tree) {
       fs::path own = host.dir.path() / "own";
       fs::create_directory(own);
       WriteBytes(own / "durivor.ini", kConfiguration);
       GiveTree(own, kOther);
       GiveTree(host.dir.path() / "vxipnp", kThird);
       LinkConfiguration(host, own / "durivor.ini", kThird);
       tree->target = own / "durivor.ini";
     },
     2, true},
};

class OtherUsersTree : public testing::TestWithParam<TreeCase> {};

TEST_P(OtherUsersTree, LeadsOnlyToTheirOwnFiles) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as three users";
  const TreeCase &c = GetParam();
  Framework host;
  fs::path vault = host.dir.path() / "vault";
  fs::create_directory(vault);
  chmod(vault.c_str(), 0700);
  WriteBytes(vault / "private.ini", kConfiguration);
  WriteBytes(vault / "secret.ini", kSecret);
  chmod((vault / "private.ini").c_str(), 0600);
  chmod((vault / "secret.ini").c_str(), 0600);
  Tree tree{host.description.string(), host.configuration};
  c.plant(host, vault, &tree);
  const std::vector<std::string> asOther = {"/usr/bin/setpriv", "--reuid=65534",
                                            "--regid=65534", "--clear-groups"};
  Ran ran = host.Register(tree.description,
                          c.asOther ? asOther : std::vector<std::string>{});
  EXPECT_EQ(ran.status, c.status);
  EXPECT_EQ(ran.output, c.status == 0   ? ""
                        : c.status == 1 ? "Error reading source file \"" +
                                              tree.description + "\" (5)\n"
                                        : host.CannotAccess());
  EXPECT_EQ(ReadBytes(tree.target),
            c.status == 0 ? kRegistered : kConfiguration);
  EXPECT_EQ(ListDirectory(vault), "private.ini\nsecret.ini\n");
  EXPECT_EQ(ReadBytes(vault / "private.ini"), kConfiguration);
  EXPECT_EQ(ReadBytes(vault / "secret.ini"), kSecret);
}

INSTANTIATE_TEST_SUITE_P(Tool, OtherUsersTree, testing::ValuesIn(kTrees),
                         [](const auto &info) { return info.param.name; });

// 5. Nothing but the configuration file: a run makes, narrows, writes or
// removes only the configuration file, its own lock file and its own
// temporary file, in the directory that holds the configuration. Here the
// other user's tree leads, through their link, to their own file in a
// directory of root's, where root's files have the names that the lock
// file and the leftovers of that file would have: the walk is refused
// before anything is made or removed there, and root's files stay as they
// were, byte for byte.

struct BesideCase {
  const char *name;
  mode_t mode; // of root's directory that holds their file
};

void PrintTo(const BesideCase &c, std::ostream *os) {
  *os << c.name;
}

const BesideCase kBeside[] = {
    {"AStickyDirectoryEveryoneMayWrite", 01777},
    {"ADirectoryOnlyRootMayWrite", 0755},
};

class Beside : public testing::TestWithParam<BesideCase> {};

TEST_P(Beside, RootsFilesBesideTheirFileAreNotTouched) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  Framework host;
  fs::path shared = host.dir.path() / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), GetParam().mode);
  fs::path theirs = shared / "victim";
  WriteBytes(theirs, kConfiguration);
  Lchown(theirs, kOther, kOther);
  const std::vector<std::string> roots = {".victim.lck", ".victim.lock",
                                          ".victim.tmp7.7",
                                          ".victim.tmp0123456789abcdef"};
  std::vector<Seen> before;
  for (const std::string &name : roots) {
    WriteBytes(shared / name, "root's " + name + "\n");
    chmod((shared / name).c_str(), 0644);
    before.push_back(Look(shared / name));
  }
  TheirTree(host);
  LinkConfiguration(host, theirs, kOther);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotAccess());
  for (std::size_t n = 0; n < roots.size(); ++n)
    EXPECT_EQ(Look(shared / roots[n]), before[n]) << roots[n];
  EXPECT_EQ(ListDirectory(shared), ".victim.lck\n.victim.lock\n"
                                   ".victim.tmp0123456789abcdef\n"
                                   ".victim.tmp7.7\nvictim\n");
  EXPECT_EQ(ReadBytes(theirs), kConfiguration);
}

INSTANTIATE_TEST_SUITE_P(Tool, Beside, testing::ValuesIn(kBeside),
                         [](const auto &info) { return info.param.name; });

// Beside root's own configuration, a run removes only what one of its
// writes can have left: a regular file of the running user, with no other
// name, named exactly as a temporary file is named. Everything else named
// like one, and the lock file of an earlier build, stays as it was.

struct LeftoverCase {
  const char *name; // beside durivor.ini
  bool needsRoot;
  // Makes it; `outside` is a file of the running user's elsewhere.
  std::function<void(const fs::path &at, const fs::path &outside)> make;
  bool removed;
};

void MakeFile(const fs::path &at, const fs::path &) {
  WriteBytes(at, "[half");
}

const LeftoverCase kLeftovers[] = {
    {".durivor.ini.tmp0123456789abcdef", false, MakeFile, true},
    {".durivor.ini.tmp4242.7", false, MakeFile, true},
    // A second name of a file elsewhere: removing it would change that
    // file (its links, and its last name, should the other go).
    {".durivor.ini.tmp1111111111111111", false,
     [](const fs::path &at, const fs::path &outside) {
       fs::create_hard_link(outside, at);
     },
     false},
    {".durivor.ini.tmp2222222222222222", true,
     [](const fs::path &at, const fs::path &) {
       WriteBytes(at, "[theirs");
       Lchown(at, kOther, kOther);
     },
     false},
    {".durivor.ini.tmp3333333333333333", false,
     [](const fs::path &at, const fs::path &outside) {
       fs::create_symlink(outside, at);
     },
     false},
    {".durivor.ini.tmp4444444444444444", false,
     [](const fs::path &at, const fs::path &) { fs::create_directory(at); },
     false},
    // Named as no run names one.
    {".durivor.ini.tmp0123456789ABCDEF", false, MakeFile, false},
    {".durivor.ini.tmp01234567", false, MakeFile, false},
    {".durivor.ini.lock.0123456789abcdef", false, MakeFile, false},
    {".durivor.ini.lock", false,
     [](const fs::path &at, const fs::path &) {
       WriteBytes(at, "an earlier build's\n");
       chmod(at.c_str(), 0644);
     },
     false},
    {"notes.txt", false, MakeFile, false},
};

TEST(Leftover, OnlyWhatARunOfThisUserCanHaveLeftIsRemoved) {
  Framework host;
  fs::path outside = host.dir.path() / "outside.ini";
  WriteBytes(outside, "keep\n");
  std::map<std::string, Seen> before;
  std::string kept = ".durivor.ini.lck\n";
  for (const LeftoverCase &c : kLeftovers) {
    if (c.needsRoot && !IsRoot())
      continue;
    c.make(host.korveld / c.name, outside);
    before[c.name] = Look(host.korveld / c.name);
    if (!c.removed)
      kept += std::string(c.name) + "\n";
  }
  Seen outsideBefore = Look(outside);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  for (const LeftoverCase &c : kLeftovers) {
    if (!before.count(c.name))
      continue;
    fs::path at = host.korveld / c.name;
    if (c.removed)
      EXPECT_FALSE(fs::exists(fs::symlink_status(at))) << c.name;
    else
      EXPECT_EQ(Look(at), before[c.name]) << c.name;
  }
  std::vector<std::string> names;
  for (std::size_t at = 0, end;
       (end = kept.find('\n', at)) != std::string::npos; at = end + 1)
    names.push_back(kept.substr(at, end - at));
  names.push_back("durivor.ini");
  std::sort(names.begin(), names.end());
  std::string listing;
  for (const std::string &name : names)
    listing += name + "\n";
  EXPECT_EQ(ListDirectory(host.korveld), listing);
  EXPECT_EQ(Look(outside), outsideBefore);
}

// Media another user brought: on a file system that user 65534 mounted
// (FUSE, which this test serves), every file may show root's uid, and
// counts as 65534's: their link there leads only to their own files. On
// root's own FUSE mount (user_id=0) files are what they show.

using testing_support::FuseEntry;

struct MediaCase {
  const char *name;
  uid_t mountedFor;
  // The tree on the media, all of it showing root as its owner.
  std::vector<FuseEntry> (*tree)(const fs::path &vault);
  // Below the mount point: the framework root, or else the description.
  const char *root;
  const char *description;
  int status;
  std::string registered; // the configuration afterwards
};

void PrintTo(const MediaCase &c, std::ostream *os) {
  *os << c.name;
}

const std::string kRegisteredSecret = "[INSTR1]\r\nModelCode=KV1010\r\n"
                                      "[DEFINES]\r\nNumOfInstr=2\r\n"
                                      "[INSTR2]\r\nModelCode=SECRET\r\n";

std::vector<FuseEntry> LinkToRootsDescription(const fs::path &vault) {
  return {{"instr.ini", FuseEntry::kLink, (vault / "secret.ini").string()}};
}

const MediaCase kMedia[] = {
    {"TheirMediasLinkToRootsConfiguration", kOther,
     [](const fs::path &vault) {
       return std::vector<FuseEntry>{
           {"vxipnp", FuseEntry::kDirectory},
           {"vxipnp/WINNT", FuseEntry::kDirectory},
           {"vxipnp/WINNT/KORVELD", FuseEntry::kDirectory},
           {"vxipnp/WINNT/KORVELD/durivor.ini", FuseEntry::kLink,
            (vault / "private.ini").string()}};
     },
     "vxipnp/", nullptr, 2, kConfiguration},
    {"TheirMediasLinkToRootsDescription", kOther, LinkToRootsDescription,
     nullptr, "instr.ini", 1, kConfiguration},
    // An installer run from their stick: its description there is read.
    {"TheirMediasOwnDescription", kOther,
     [](const fs::path &) {
       return std::vector<FuseEntry>{
           {"package", FuseEntry::kDirectory},
           {"package/instr.ini", FuseEntry::kFile, kDescription}};
     },
     nullptr, "package/instr.ini", 0, kRegistered},
    {"RootsOwnMediasLinkToRootsDescription", 0, LinkToRootsDescription, nullptr,
     "instr.ini", 0, kRegisteredSecret},
};

class Media : public testing::TestWithParam<MediaCase> {};

TEST_P(Media, AnotherUsersMediaLeadsOnlyToTheirFiles) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to mount a file system";
  const MediaCase &c = GetParam();
  Framework host;
  fs::path vault = host.dir.path() / "vault";
  fs::create_directory(vault);
  chmod(vault.c_str(), 0700);
  WriteBytes(vault / "private.ini", kConfiguration);
  WriteBytes(vault / "secret.ini", kSecret);
  chmod((vault / "private.ini").c_str(), 0600);
  chmod((vault / "secret.ini").c_str(), 0600);
  Seen privateBefore = Look(vault / "private.ini");
  Seen secretBefore = Look(vault / "secret.ini");
  fs::path point = host.dir.path() / "media";
  fs::create_directory(point);
  testing_support::FuseTree media(point, c.mountedFor, c.tree(vault));
  if (!media.mounted())
    GTEST_SKIP() << "cannot mount a FUSE file system here";
  testing_support::Run run = host.RunOf(toolPath);
  if (c.root)
    run.root = (point / c.root).string();
  if (c.description)
    run.argv.back() = (point / c.description).string();
  Ran ran = RunProgram(run, host.outputs.path());
  EXPECT_EQ(ran.status, c.status) << ran.output;
  std::string said =
      c.status == 1
          ? "Error reading source file \"" + run.argv.back() + "\" (5)\n"
      : c.status == 2
          ? "Can't access file \"" + *run.root + "WINNT/KORVELD/durivor.ini\"\n"
          : "";
  EXPECT_EQ(ran.output, said);
  EXPECT_EQ(ReadBytes(host.configuration), c.registered);
  EXPECT_EQ(ListDirectory(vault), "private.ini\nsecret.ini\n");
  EXPECT_EQ(Look(vault / "private.ini"), privateBefore);
  EXPECT_EQ(Look(vault / "secret.ini"), secretBefore);
}

INSTANTIATE_TEST_SUITE_P(Tool, Media, testing::ValuesIn(kMedia),
                         [](const auto &info) { return info.param.name; });

// A leftover of a killed run that cannot be removed (here: immutable)
// stays, and the run goes on.
TEST(Leftover, ThatCannotBeRemovedFailsNothing) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to make a file immutable";
  Framework host;
  fs::path leftover = host.korveld / ".durivor.ini.tmp999999.0";
  WriteBytes(leftover, "[half");
  int fd = open(leftover.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    close(fd);
    GTEST_SKIP() << "the file system has no file attributes";
  }
  int immutable = flags | FS_IMMUTABLE_FL;
  if (ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    close(fd);
    GTEST_SKIP() << "the file system cannot make a file immutable";
  }
  struct Unfreeze {
    int fd, flags;
    ~Unfreeze() {
      ioctl(fd, FS_IOC_SETFLAGS, &flags);
      close(fd);
    }
  } unfreeze{fd, flags};
  for (int run = 0; run < 2; ++run) {
    Ran ran = host.Register();
    EXPECT_EQ(ran.status, 0) << run << ": " << ran.output;
  }
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  EXPECT_EQ(ReadBytes(leftover), "[half");
}

// 6. The path comes to name another directory while the run waits for the
// lock (here: held by this test, as by a run before it): the run works in
// the directory whose lock it took, and fails rather than commit where its
// path no longer leads, nor ever where another run may hold the lock. The
// run that comes next registers where the path now leads.

// Two framework trees in a directory everyone may pass through; the path
// names the first when the run starts.
struct TwoTrees {
  testing_support::ScratchDir dir;
  testing_support::ScratchDir outputs;
  fs::path shared = dir.path() / "shared";
  fs::path description = dir.path() / "instr.ini";

  // A tree of its own, holding the configuration.
  fs::path Tree(const std::string &name) {
    fs::path korveld = shared / name / "WINNT/KORVELD";
    fs::create_directories(korveld);
    for (fs::path at = korveld; at != dir.path().parent_path();
         at = at.parent_path())
      chmod(at.c_str(), 0755);
    WriteBytes(korveld / "durivor.ini", kConfiguration);
    return korveld;
  }

  TwoTrees() {
    fs::create_directories(shared);
    chmod(outputs.path().c_str(), 0777);
    WriteBytes(description, kDescription);
  }

  testing_support::Run Registration(const std::string &root) const {
    testing_support::Run run;
    run.argv = {toolPath, description.string()};
    run.root = root;
    return run;
  }
};

struct MovedCase {
  const char *name;
  bool needsRoot;
  // Makes the trees; returns the framework root the runs are given.
  std::string (*make)(TwoTrees &trees);
  // Moves the trees while the run waits for the lock.
  void (*move)(TwoTrees &trees);
  // Where the locked tree's KORVELD stands before the move and after it,
  // and the one the path leads into then.
  const char *before;
  const char *locked;
  const char *named;
};

void PrintTo(const MovedCase &c, std::ostream *os) {
  *os << c.name;
}

const MovedCase kMovedCases[] = {
    // An upgrade flips the framework link to its new version.
    {"FrameworkLinkFlipped", false,
     [](TwoTrees &trees) {
       trees.Tree("v1");
       trees.Tree("v2");
       fs::create_symlink("v1", trees.shared / "cur");
       return (trees.shared / "cur").string() + "/";
     },
     [](TwoTrees &trees) {
       fs::create_symlink("v2", trees.shared / "cur.next");
       fs::rename(trees.shared / "cur.next", trees.shared / "cur");
     },
     "v1/WINNT/KORVELD", "v1/WINNT/KORVELD", "v2/WINNT/KORVELD"},
    // Another user who may write the directory that holds root's trees
    // moves the one in use aside and puts root's other one in its place.
    {"TreeSwappedByAnotherUser", true,
     [](TwoTrees &trees) {
       trees.Tree("vxipnp");
       trees.Tree("vxipnp.new");
       chmod(trees.shared.c_str(), 0777);
       return (trees.shared / "vxipnp").string() + "/";
     },
     [](TwoTrees &trees) {
       EXPECT_TRUE(AsOther([&] {
         std::error_code error;
         fs::rename(trees.shared / "vxipnp", trees.shared / "vxipnp.old",
                    error);
         fs::rename(trees.shared / "vxipnp.new", trees.shared / "vxipnp",
                    error);
         return !error;
       }));
     },
     "vxipnp/WINNT/KORVELD", "vxipnp.old/WINNT/KORVELD",
     "vxipnp/WINNT/KORVELD"},
};

// Whether the process runs the tool and has the file open, by its
// descriptors' names (a child not yet exec'd has this test's too).
bool HasOpen(pid_t pid, const fs::path &file) {
  std::error_code error;
  fs::path process = "/proc/" + std::to_string(pid);
  if (fs::read_symlink(process / "exe", error) != fs::canonical(toolPath))
    return false;
  fs::path fds = process / "fd";
  for (const auto &fd : fs::directory_iterator(fds, error)) {
    fs::path named = fs::read_symlink(fd.path(), error);
    if (!error && named == file)
      return true;
  }
  return false;
}

// Runs the registration while this test holds the lock file's lock, and
// does `meanwhile` once the run waits for it (it has resolved its path and
// holds the lock file open, well within its 10 s); then lets the lock go.
// The lock file is owner's where one is given (in their own directory,
// theirs alone is used).
Ran RegisterWhileWaiting(const testing_support::Run &run,
                         const fs::path &outputs, const fs::path &lockFile,
                         const std::function<void()> &meanwhile,
                         std::optional<uid_t> owner = std::nullopt) {
  int held =
      open(lockFile.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  EXPECT_GE(held, 0);
  if (owner) {
    EXPECT_EQ(fchown(held, *owner, *owner), 0);
  }
  EXPECT_EQ(flock(held, LOCK_EX), 0);
  testing_support::Started started = testing_support::Start(run, outputs);
  bool waiting = false;
  for (int look = 0; look < 2000 && !waiting; ++look) {
    waiting = HasOpen(started.pid, lockFile);
    if (!waiting)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(waiting) << "the run never came to wait for the lock";
  meanwhile();
  close(held);
  return testing_support::Wait(started);
}

class MovedWhileWaiting : public testing::TestWithParam<MovedCase> {};

TEST_P(MovedWhileWaiting, IsNeverCommittedWhereTheLockIsNotHeld) {
  const MovedCase &c = GetParam();
  if (c.needsRoot && !IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  TwoTrees trees;
  std::string root = c.make(trees);
  fs::path lockFile =
      fs::canonical(trees.shared / c.before) / ".durivor.ini.lck";
  Ran ran = RegisterWhileWaiting(trees.Registration(root), trees.outputs.path(),
                                 lockFile, [&] { c.move(trees); });
  fs::path locked = trees.shared / c.locked;
  fs::path named = trees.shared / c.named;
  std::string path = root + "WINNT/KORVELD/durivor.ini";
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, "Can't write to file \"" + path + "\"\n");
  EXPECT_EQ(ReadBytes(locked / "durivor.ini"), kConfiguration);
  EXPECT_EQ(ReadBytes(named / "durivor.ini"), kConfiguration);
  EXPECT_EQ(ListDirectory(locked), ".durivor.ini.lck\ndurivor.ini\n");
  EXPECT_EQ(ListDirectory(named), "durivor.ini\n");

  Ran next = RunProgram(trees.Registration(root), trees.outputs.path());
  EXPECT_EQ(next.status, 0) << next.output;
  EXPECT_EQ(ReadBytes(named / "durivor.ini"), kRegistered);
  EXPECT_EQ(ReadBytes(locked / "durivor.ini"), kConfiguration);
}

INSTANTIATE_TEST_SUITE_P(Tool, MovedWhileWaiting,
                         testing::ValuesIn(kMovedCases),
                         [](const auto &info) { return info.param.name; });

// Another user's tree, in which a run may end only in that user's files,
// keeps to that rule under the lock: a hard link to root's private file,
// put at the configuration's name while the run waits (as that user may
// where fs.protected_hardlinks is 0; here this test makes it), is refused
// as the walk would refuse it, and never read.
TEST(UnderTheLock, AnotherUsersTreeLeadsOnlyToTheirFiles) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  Framework host;
  fs::path tree = host.dir.path() / "vxipnp";
  for (const auto &entry : fs::recursive_directory_iterator(tree))
    Lchown(entry.path(), kOther, kOther);
  Chown(tree, kOther, kOther);
  fs::path vault = host.dir.path() / "vault";
  fs::create_directory(vault);
  chmod(vault.c_str(), 0700);
  fs::path secret = vault / "secret.ini";
  const std::string secretBytes = "[INSTR1]\r\nModelCode=SECRET\r\n";
  WriteBytes(secret, secretBytes);
  chmod(secret.c_str(), 0600);
  Ran ran = RegisterWhileWaiting(
      host.RunOf(toolPath), host.outputs.path(), host.lockFile,
      [&] {
        fs::rename(host.configuration, host.korveld / "aside.ini");
        fs::create_hard_link(secret, host.configuration);
      },
      kOther);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotAccess());
  Seen kept = Look(secret);
  EXPECT_EQ(kept.bytes, secretBytes);
  EXPECT_EQ(kept.mode, 0600u);
  EXPECT_EQ(kept.owner, 0u);
  EXPECT_EQ(ReadBytes(host.korveld / "aside.ini"), kConfiguration);
}

// 6. The undo's record is the running user's own. One that another user
// planted, in a sticky directory before the registration (whose O_EXCL
// then fails it) or in their own directory, is refused whole, however well
// made: here one that would take the standing registration away.

// Runs the tool with these arguments, from directory where one is given.
Ran RunTool(Framework &host, const std::vector<std::string> &args,
            const std::optional<fs::path> &directory = std::nullopt) {
  testing_support::Run run = host.RunOf(toolPath);
  run.argv.resize(1);
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  if (directory)
    run.directory = directory->string();
  return RunProgram(run, host.outputs.path());
}

// What --undo-file makes of a registration of kDescription into
// kConfiguration.
const std::string kRecord = "instreg undo 2\n"
                            "section INSTR2\nbefore absent 0\n\n"
                            "after 28\n[INSTR2]\r\nModelCode=KV3320\r\n\n"
                            "section DEFINES\n"
                            "before 25\n[DEFINES]\r\nNumOfInstr=1\r\n\n"
                            "after 25\n[DEFINES]\r\nNumOfInstr=2\r\n\n"
                            "end\n";

struct PlantedCase {
  const char *name;
  mode_t mode; // of the directory the record is planted in
  uid_t owner; // its owner
  bool sticky; // the registration finds the name taken
};

void PrintTo(const PlantedCase &c, std::ostream *os) {
  *os << c.name;
}

const PlantedCase kPlanted[] = {
    {"InAStickyDirectory", 01777, 0, true},
    {"InTheirOwnDirectory", 0755, kOther, false},
};

class PlantedRecord : public testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedRecord, IsNeverPutBack) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  const PlantedCase &c = GetParam();
  Framework host;
  WriteBytes(host.configuration, kRegistered);
  fs::path drop = host.dir.path() / "drop";
  fs::create_directory(drop);
  Chown(drop, c.owner, c.owner);
  chmod(drop.c_str(), c.mode);
  fs::path record = drop / "kv3320.undo";
  ASSERT_TRUE(AsOther([&] {
    int fd = open(record.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    return fd >= 0 &&
           write(fd, kRecord.data(), kRecord.size()) == ssize_t(kRecord.size());
  }));
  Seen planted = Look(record);
  Ran registered = RunTool(
      host, {"--undo-file", record.string(), host.description.string()});
  EXPECT_EQ(registered.status, 2);
  EXPECT_EQ(registered.output,
            "Can't write to file \"" + record.string() + "\"\n");
  Ran undone = RunTool(host, {"--undo", record.string()});
  EXPECT_EQ(undone.status, 1);
  EXPECT_EQ(undone.output,
            "Error reading source file \"" + record.string() + "\" (5)\n");
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  EXPECT_EQ(Look(record), planted);
  EXPECT_EQ(ListDirectory(drop), "kv3320.undo\n");
}

INSTANTIATE_TEST_SUITE_P(Tool, PlantedRecord, testing::ValuesIn(kPlanted),
                         [](const auto &info) { return info.param.name; });

// Nor is root's record made where it could not be read back: in another
// user's directory, named from it or through a relative path from it,
// root's file would be refused, and the rollback impossible. The run
// registers nothing.
TEST(RootsRecord, IsNotMadeWhereItCouldNotBeReadBack) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  Framework host;
  fs::path theirs = host.dir.path() / "theirs";
  fs::create_directory(theirs);
  Chown(theirs, kOther, kOther);
  const struct {
    std::string path;
    std::optional<fs::path> from;
  } kWhere[] = {{(theirs / "kv3320.undo").string(), std::nullopt},
                {"kv3320.undo", theirs}};
  for (const auto &where : kWhere) {
    Ran ran =
        RunTool(host, {"--undo-file", where.path, host.description.string()},
                where.from);
    EXPECT_EQ(ran.status, 2) << where.path;
    EXPECT_EQ(ran.output, "Can't write to file \"" + where.path + "\"\n");
    EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
    EXPECT_EQ(ListDirectory(theirs), "");
  }
}

// Root's record is root's alone, whatever the umask gives new files: the
// other user can neither read it nor write it, where durivor.ini may be
// closed to them, and the undo puts back what root's registration wrote.
TEST(RootsRecord, IsClosedToOthersWhateverTheUmask) {
  Framework host;
  fs::path shared = host.dir.path() / "shared";
  fs::create_directory(shared);
  chmod(shared.c_str(), 01777);
  chmod(host.configuration.c_str(), 0600);
  fs::path record = shared / "kv3320.undo";
  mode_t old = umask(0);
  Ran registered = RunTool(
      host, {"--undo-file", record.string(), host.description.string()});
  umask(old);
  EXPECT_EQ(registered.status, 0) << registered.output;
  Seen made = Look(record);
  EXPECT_EQ(made.mode, 0600u);
  EXPECT_EQ(made.owner, geteuid());
  EXPECT_EQ(made.bytes, kRecord);
  if (IsRoot()) {
    EXPECT_TRUE(AsOther([&] {
      return open(record.c_str(), O_RDONLY) < 0 && errno == EACCES &&
             open(record.c_str(), O_WRONLY) < 0 && errno == EACCES;
    })) << "the other user could open root's record";
  }
  Ran undone = RunTool(host, {"--undo", record.string()});
  EXPECT_EQ(undone.status, 0) << undone.output;
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  EXPECT_EQ(ListDirectory(shared), "");
}

} // namespace

testing_support::ProgramOptionList testing_support::ProgramOptions() {
  return {};
}
