// Holds instreg.exe under Wine, run by this user (root in CI), to what the
// Linux build keeps, as the Unix side sees it, where Wine makes a file's
// access list of its mode and back: a replaced configuration is never
// more open than it was, nor is its temporary file while it is written,
// and a link that another user (uid 65534) puts at the lock file's name
// makes nothing where it leads and changes nothing there. And what Windows
// does that Wine shows too: a configuration renamed in other letters is
// still registered, a FIFO is refused with code 5, another user's
// configuration keeps its owner, and a failed run leaves nothing behind.
//
//   wine_access_test --tool=PATH --launcher=PATH
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/files.h"
#include "support/framework_root.h"
#include "support/large_configuration.h"
#include "support/run.h"
#include "support/tool_main.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ListDirectory;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

using testing_support::toolPath;
std::string launcherPath;

const std::string kConfiguration =
    "[INSTR1]\r\nModelCode=KV000001\r\nSecret=only root reads this\r\n";
const char *const kDescription = testing_support::kNewModelDescription;

// A path of this machine as the Windows program spells it.
std::string Native(const fs::path &path) {
  std::string text = path.string();
  for (char &c : text)
    if (c == '/')
      c = '\\';
  return "Z:" + text;
}

mode_t ModeOf(const fs::path &path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0)
    return mode_t(-1);
  return status.st_mode & 07777;
}

// A framework root whose KORVELD directory has the given mode.
struct Root : testing_support::FrameworkRoot {
  Root(const std::string &bytes, mode_t fileMode, mode_t dirMode) {
    Write(bytes, kDescription);
    chmod(configuration.c_str(), fileMode);
    chmod(korveld.c_str(), dirMode);
  }

  testing_support::Run Run() const {
    testing_support::Run run;
    run.argv = {launcherPath, toolPath, Native(description)};
    run.root = Native(root) + "\\";
    return run;
  }
};

std::string Said(const testing_support::Ran &ran) {
  return "status " + std::to_string(ran.status) + ", printed \"" + ran.output +
         "\", on standard error \"" + ran.errors + "\"";
}

// Wine gives a file's group the owner's right to read wherever the owner
// may read, whatever the access list says, so a file only its owner could
// read comes back readable by its group too (root's group here, which
// holds no other user); nothing Windows can say makes a mode without it.
// Others never get more than they had.
struct ModeCase {
  mode_t file;
  mode_t directory;
  mode_t expected;
};

class ModeKept : public testing::TestWithParam<ModeCase> {};

TEST_P(ModeKept, AfterARegistration) {
  const ModeCase &c = GetParam();
  Root root(kConfiguration, c.file, c.directory);
  testing_support::Ran ran =
      testing_support::RunProgram(root.Run(), root.outputs.path());
  ASSERT_EQ(ran.status, 0) << Said(ran);
  EXPECT_NE(
      ReadBytes(root.configuration).value_or("").find("ModelCode=NEWMODEL"),
      std::string::npos);
  EXPECT_EQ(ModeOf(root.configuration), c.expected)
      << std::oct << "was " << c.file << ", now " << ModeOf(root.configuration);
}

INSTANTIATE_TEST_SUITE_P(Wine, ModeKept,
                         testing::Values(ModeCase{0644, 0755, 0644},
                                         ModeCase{0644, 0777, 0644},
                                         ModeCase{0600, 0755, 0640},
                                         ModeCase{0600, 0777, 0640}));

// A registration into a configuration of 31 MB, its directory looked at
// over and over while it runs: every temporary file seen is closed to
// others, as the file it replaces is.
TEST(TemporaryFile, IsNeverReadableByOthers) {
  Root root("[DEFINES]\r\nNumOfInstr=240000\r\n" +
                testing_support::SlotLines(240000),
            0600, 0777);
  static const std::regex kTemporary(R"(\.durivor\.ini\.tmp[0-9A-Fa-f]{16})");
  std::atomic<bool> done{false};
  int seen = 0;
  std::set<std::string> open; // each name with its mode, once
  std::thread watcher([&] {
    while (!done) {
      std::error_code error;
      for (const auto &entry : fs::directory_iterator(root.korveld, error)) {
        std::string name = entry.path().filename().string();
        if (!std::regex_match(name, kTemporary))
          continue;
        mode_t mode = ModeOf(entry.path());
        if (mode == mode_t(-1))
          continue; // renamed or removed meanwhile
        ++seen;
        if (mode & 0007)
          open.insert(name + " " + std::to_string(mode));
      }
    }
  });
  testing_support::Ran ran =
      testing_support::RunProgram(root.Run(), root.outputs.path());
  done = true;
  watcher.join();
  ASSERT_EQ(ran.status, 0) << Said(ran);
  EXPECT_GT(seen, 0) << "the temporary file was never seen";
  EXPECT_EQ(open, std::set<std::string>());
  EXPECT_EQ(ModeOf(root.configuration) & 0007, 0u);
}

// Runs ln -s target link as uid 65534 where this is root, as this user
// otherwise.
void PlantLink(const fs::path &target, const fs::path &link) {
  std::vector<std::string> argv = {"/bin/ln", "-s", target.string(),
                                   link.string()};
  if (geteuid() == 0)
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534",
                               "--regid=65534", "--clear-groups"});
  testing_support::Run run;
  run.argv = argv;
  ScratchDir scratch;
  testing_support::Ran ran = testing_support::RunProgram(run, scratch.path());
  ASSERT_EQ(ran.status, 0) << Said(ran);
  ASSERT_TRUE(fs::is_symlink(link));
}

// The lock file's name made a link into a directory only root may enter,
// at a file there or at none: the run fails without locking, makes nothing
// there and leaves what is there byte for byte.
TEST(LockLink, MakesAndChangesNothingWhereItLeads) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "at a file" : "at no file");
    Root root(kConfiguration, 0644, 0777);
    fs::path hidden = root.dir.path() / "private";
    fs::create_directory(hidden);
    chmod(hidden.c_str(), 0700);
    fs::path target = hidden / "target";
    const std::string kSecret = "[held]\r\nby=root\r\n";
    if (existing) {
      WriteBytes(target, kSecret);
      chmod(target.c_str(), 0600);
    }
    PlantLink(target, root.korveld / ".durivor.ini.lck");

    testing_support::Ran ran =
        testing_support::RunProgram(root.Run(), root.outputs.path());
    EXPECT_EQ(ran.status, 2) << Said(ran);
    EXPECT_EQ(ran.output.rfind("Can't write to file \"", 0), 0u) << Said(ran);
    EXPECT_EQ(ListDirectory(hidden), existing ? "target\n" : "");
    if (existing) {
      EXPECT_EQ(ReadBytes(target), kSecret);
      EXPECT_EQ(ModeOf(target), mode_t(0600));
    }
    EXPECT_EQ(ReadBytes(root.configuration), kConfiguration);
  }
}

// A lock file found beside root's configuration (0644): used only when it
// belongs to root, the running user, or to the configuration's owner, and
// lets nobody else open it, as the Linux build makes it (0600). Wine shows
// another uid's file as owned by Anonymous, and gives everyone what the
// mode gives others. One that uid 65534 made, or one that others may open,
// fails the run with status 2, before anything is written, and stays as it
// was. (Root opens a file of mode 0000 all the same.)
struct FoundLockCase {
  const char *name;
  uid_t owner;
  mode_t mode;
  int status;
};

void PrintTo(const FoundLockCase &c, std::ostream *os) {
  *os << c.name;
}

class FoundLock : public testing::TestWithParam<FoundLockCase> {};

TEST_P(FoundLock, IsUsedOnlyWhenTrustedAndNoWiderThanItsRule) {
  const FoundLockCase &c = GetParam();
  if (c.owner != geteuid() && geteuid() != 0)
    GTEST_SKIP() << "needs root, to give the lock file to uid " << c.owner;
  Root root(kConfiguration, 0644, 0755);
  fs::path lock = root.korveld / ".durivor.ini.lck";
  WriteBytes(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), c.mode), 0);
  if (c.owner != geteuid()) {
    ASSERT_EQ(chown(lock.c_str(), c.owner, c.owner), 0);
  }
  testing_support::Ran ran =
      testing_support::RunProgram(root.Run(), root.outputs.path());
  EXPECT_EQ(ran.status, c.status) << Said(ran);
  if (c.status != 0) {
    EXPECT_EQ(ran.output,
              "Can't write to file \"" + Native(root.configuration) + "\"\r\n")
        << Said(ran);
    EXPECT_EQ(ReadBytes(root.configuration), kConfiguration);
  } else {
    EXPECT_NE(
        ReadBytes(root.configuration).value_or("").find("ModelCode=NEWMODEL"),
        std::string::npos);
  }
  struct stat status;
  ASSERT_EQ(stat(lock.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, c.owner);
  EXPECT_EQ(status.st_mode & 07777, c.mode);
  EXPECT_EQ(status.st_size, 0);
  EXPECT_EQ(ListDirectory(root.korveld), ".durivor.ini.lck\ndurivor.ini\n");
}

INSTANTIATE_TEST_SUITE_P(
    Wine, FoundLock,
    testing::Values(FoundLockCase{"Own", geteuid(), 0600, 0},
                    FoundLockCase{"AnotherUsers", 65534, 0600, 2},
                    // Its list then grants SYSTEM alone: its owner refuses
                    // it.
                    FoundLockCase{"AnotherUsersOpenToNone", 65534, 0000, 2},
                    FoundLockCase{"ReadableByOthers", geteuid(), 0644, 2},
                    FoundLockCase{"WritableByOthers", geteuid(), 0666, 2}),
    [](const auto &info) { return info.param.name; });

// Leftovers beside the configuration, with the temporary file's name: only
// one of the running user's own with no other name is removed; uid 65534's
// stays, and so does a second name of another file.
TEST(Leftovers, OnlyTheRunningUsersOwnWithOneNameAreRemoved) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to give a leftover to uid 65534";
  Root root(kConfiguration, 0644, 0755);
  WriteBytes(root.korveld / ".durivor.ini.tmp0123456789abcdef", "stale");
  WriteBytes(root.korveld / ".durivor.ini.tmp1111111111111111", "theirs");
  fs::path theirs = root.korveld / ".durivor.ini.tmp1111111111111111";
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  WriteBytes(root.korveld / "other.ini", "another file");
  fs::create_hard_link(root.korveld / "other.ini",
                       root.korveld / ".durivor.ini.tmp2222222222222222");
  testing_support::Ran ran =
      testing_support::RunProgram(root.Run(), root.outputs.path());
  EXPECT_EQ(ran.status, 0) << Said(ran);
  EXPECT_EQ(ListDirectory(root.korveld), ".durivor.ini.lck\n"
                                         ".durivor.ini.tmp1111111111111111\n"
                                         ".durivor.ini.tmp2222222222222222\n"
                                         "durivor.ini\n"
                                         "other.ini\n");
  EXPECT_EQ(ReadBytes(theirs), "theirs");
  EXPECT_EQ(ReadBytes(root.korveld / "other.ini"), "another file");
}

// Registered once (the lock file made as .durivor.ini.lck), then renamed
// DURIVOR.INI, as an editor or a restore may: Wine finds it by the path's
// durivor.ini, as Windows does, and its lock file is the same one, whose
// name is compared without letter case.
TEST(Names, ARenamedConfigurationIsStillRegistered) {
  Root root(kConfiguration, 0644, 0755);
  testing_support::Ran first =
      testing_support::RunProgram(root.Run(), root.outputs.path());
  ASSERT_EQ(first.status, 0) << Said(first);
  fs::path upper = root.korveld / "DURIVOR.INI";
  fs::rename(root.configuration, upper);
  WriteBytes(root.description, "[INSTR]\r\nModelCode=OTHER\r\n");
  testing_support::Ran again =
      testing_support::RunProgram(root.Run(), root.outputs.path());
  EXPECT_EQ(again.status, 0) << Said(again);
  EXPECT_NE(ReadBytes(upper).value_or("").find("ModelCode=OTHER"),
            std::string::npos);
  EXPECT_EQ(ListDirectory(root.korveld), ".durivor.ini.lck\nDURIVOR.INI\n");
}

// A FIFO, or a link to /dev/zero, as the description: not a regular file,
// code 5 as on Windows, and nothing opened that could block.
TEST(SpecialFiles, AreRefusedWithCode5) {
  Root root(kConfiguration, 0644, 0755);
  fs::path fifo = root.dir.path() / "fifo.ini";
  fs::path zero = root.dir.path() / "zero.ini";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink("/dev/zero", zero);
  for (const fs::path &description : {fifo, zero}) {
    testing_support::Run run = root.Run();
    run.argv.back() = Native(description);
    testing_support::Ran ran =
        testing_support::RunProgram(run, root.outputs.path());
    EXPECT_EQ(ran.status, 1) << Said(ran);
    EXPECT_EQ(ran.output, "Error reading source file \"" + Native(description) +
                              "\" (5)\r\n")
        << Said(ran);
  }
  EXPECT_EQ(ReadBytes(root.configuration), kConfiguration);
}

// Root registers into a configuration of uid 65534: Wine keeps no owner
// but the running user's for a file it makes, so the owner cannot be kept,
// and the file is written in place, as the system's own profile API writes
// it: its owner and mode stay, and nothing is left beside it.
TEST(AnotherUsersConfiguration, IsRegisteredWithNothingWidened) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to give the file to uid 65534";
  Root root(kConfiguration, 0644, 0755);
  ASSERT_EQ(chown(root.configuration.c_str(), 65534, 65534), 0);
  testing_support::Ran ran =
      testing_support::RunProgram(root.Run(), root.outputs.path());
  EXPECT_EQ(ran.status, 0) << Said(ran);
  EXPECT_NE(
      ReadBytes(root.configuration).value_or("").find("ModelCode=NEWMODEL"),
      std::string::npos);
  struct stat status;
  ASSERT_EQ(stat(root.configuration.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 65534u);
  EXPECT_EQ(status.st_gid, 65534u);
  EXPECT_EQ(status.st_mode & 07777, mode_t(0644));
  EXPECT_EQ(ListDirectory(root.korveld), ".durivor.ini.lck\ndurivor.ini\n");
}

// Three runs that fail once their temporary file is made: uid 65534's
// configuration, whose temporary file Wine makes read-only (its list lets
// root, its owner, only read it), and a limit on the size of the files the
// run may write that the write in place of the registration passes (the
// signal for it ignored, as the shell's trap leaves it). Each fails with
// status 2, the file as it was, and nothing is left beside it.
TEST(FailedRuns, LeaveNothingBesideTheFile) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root, to give the file to uid 65534";
  const std::string kPadded =
      kConfiguration + ";" + std::string(4000, 'x') + "\r\n";
  Root root(kPadded, 0644, 0755);
  ASSERT_EQ(chown(root.configuration.c_str(), 65534, 65534), 0);
  for (int run = 0; run < 3; ++run) {
    testing_support::Run limited = root.Run();
    limited.argv.insert(limited.argv.begin(),
                        {"/usr/bin/prlimit",
                         "--fsize=" + std::to_string(kPadded.size()), "--",
                         "/bin/sh", "-c", "trap '' XFSZ; exec \"$0\" \"$@\""});
    testing_support::Ran ran =
        testing_support::RunProgram(limited, root.outputs.path());
    EXPECT_EQ(ran.status, 2) << run << ": " << Said(ran);
    EXPECT_EQ(ran.output.rfind("Can't write to file \"", 0), 0u) << Said(ran);
    EXPECT_EQ(ReadBytes(root.configuration), kPadded) << run;
    EXPECT_EQ(ListDirectory(root.korveld), ".durivor.ini.lck\ndurivor.ini\n")
        << run;
  }
}

} // namespace

testing_support::ProgramOptionList testing_support::ProgramOptions() {
  return {{{"launcher", &launcherPath}}, "--launcher=PATH", [] {
            return !launcherPath.empty();
          }};
}
