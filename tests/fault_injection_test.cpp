// The configuration file survives whatever happens to a run: a kill at any
// system call, I/O errors, odd permissions and links, runs at the same
// moment, and hostile input. Each case checks one invariant afterwards.
//
//   fault_injection_test --tool=PATH [--strace=PATH] [--no-memory-bounds]
//
// Without --strace the crash and I/O error cases are skipped (CTest runs
// them as a test of their own: tests/CMakeLists.txt lists their suites);
// --no-memory-bounds drops the memory checks, for sanitizer builds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

#include "support/access_list.h"
#include "support/environment.h"
#include "support/files.h"
#include "support/framework_root.h"
#include "support/owners.h"
#include "support/run.h"
#include "support/tool_main.h"

namespace {

namespace fs = std::filesystem;
using testing_support::AccessList;
using testing_support::Attribute;
using testing_support::Chown;
using testing_support::Escaped;
using testing_support::Lchown;
using testing_support::ListBesideLock;
using testing_support::ListDirectory;
using testing_support::Output;
using testing_support::Ran;
using testing_support::ReadBytes;
using testing_support::RunTogether;
using testing_support::ScratchDir;
using testing_support::WriteBytes;

using testing_support::toolPath;
std::string stracePath;
bool noMemoryBounds = false;

constexpr uid_t kNobody = 65534;

const std::string kConfiguration = "; Instruments of this host.\r\n"
                                   "[INSTR1]\r\nModelCode=KV1010\r\n"
                                   "Driver=kv1010.dll\r\n\r\n"
                                   "[INSTR2]\r\nModelCode=KV2200\r\n"
                                   "Driver=kv2200.dll\r\n\r\n"
                                   "[DEFINES]\r\nNumOfInstr=2\r\n";
const std::string kUnchangingHead =
    kConfiguration.substr(0, kConfiguration.find("[DEFINES]"));

const std::vector<std::pair<std::string, std::string>> kKeys = {
    {"ModelCode", "KV3320"},  {"Description", "KV-3320 multimeter"},
    {"Driver", "kv3320.dll"}, {"Interface", "GPIB,USB"},
    {"Firmware", "2.1"},      {"Vendor", "Korveld"}};

std::string
Description(const std::vector<std::pair<std::string, std::string>> &keys) {
  std::string text = "[INSTR]\r\n";
  for (const auto &[key, value] : keys)
    text.append(key).append("=").append(value).append("\r\n");
  return text;
}

using testing_support::Action;

// A framework root holding the configuration and a description.
struct Host : testing_support::FrameworkRoot {
  explicit Host(const std::string &before = kConfiguration,
                const std::string &describes = Description(kKeys)) {
    Write(before, describes);
  }

  Action action = Action::kRegister;
  fs::path undoFile = dir.path() / "kv3320.undo";
  std::vector<std::string> options; // before the description

  // A run of the action; Register for every action, since most cases
  // register.
  Ran Register(const std::vector<std::string> &prefix = {},
               Output output = Output::kCaptured) {
    testing_support::Run run = RunOf(toolPath, prefix);
    run.output = output;
    run.argv.insert(run.argv.end() - 1, options.begin(), options.end());
    testing_support::ArrangeFor(action, undoFile.string(), &run.argv);
    return RunProgram(run, outputs.path());
  }

  // Hands the whole tree to the unprivileged user.
  void GiveToNobody() {
    for (const auto &entry : fs::recursive_directory_iterator(dir.path()))
      Lchown(entry.path(), kNobody, kNobody);
    Chown(dir.path(), kNobody, kNobody);
    Chown(outputs.path(), kNobody, kNobody);
  }
};

const std::vector<std::string> kAsNobody = {"/usr/bin/setpriv", "--reuid=65534",
                                            "--regid=65534", "--clear-groups"};

bool IsRoot() {
  return geteuid() == 0;
}

// A refusal: status 2 with the one line and nothing on standard error, the
// file as it was and nothing new beside it.
testing::AssertionResult Refused(const Host &host, const Ran &ran,
                                 const std::string &line,
                                 const std::string &file = kConfiguration,
                                 const std::string &beside = "durivor.ini\n") {
  std::string wrong;
  if (ran.status != 2)
    wrong += "; status " + std::to_string(ran.status);
  if (ran.output != line)
    wrong += "; printed \"" + Escaped(ran.output) + "\"";
  if (!ran.errors.empty())
    wrong += "; on standard error \"" + Escaped(ran.errors) + "\"";
  std::optional<std::string> now = ReadBytes(host.configuration);
  if (now != file)
    wrong += "; the file is now " +
             (now ? "\"" + Escaped(*now) + "\"" : std::string("unreadable"));
  std::string list = ListBesideLock(host.korveld);
  if (list != beside)
    wrong += "; beside it \"" + Escaped(list) + "\"";
  if (wrong.empty())
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "not the refusal expected" << wrong;
}

// The only states a registration of kKeys may leave the file in, written
// out: it is replaced once, atomically, with the whole registration. The
// sections of kConfiguration are kept apart by blank lines, and so is the
// new one.
const std::vector<std::string> kStates = {
    kConfiguration,

    kUnchangingHead + "[DEFINES]\r\n"
                      "NumOfInstr=3\r\n"
                      "\r\n"
                      "[INSTR3]\r\n"
                      "ModelCode=KV3320\r\n"
                      "Description=KV-3320 multimeter\r\n"
                      "Driver=kv3320.dll\r\n"
                      "Interface=GPIB,USB\r\n"
                      "Firmware=2.1\r\n"
                      "Vendor=Korveld\r\n",
};
const std::string &kRegistered = kStates.back();

// A lock file wider than its rule, as `touch` leaves it (0644: every
// reader may open it), and beside it the lock file of an earlier build,
// as wide. What both look like, to tell afterwards that a run changed
// neither the old one nor anything but the new one's access.
struct WideLocks {
  explicit WideLocks(const Host &host)
      : lock(host.lockFile), old(host.korveld / ".durivor.ini.lock") {
    for (const fs::path &file : {lock, old}) {
      WriteBytes(file, "");
      chmod(file.c_str(), 0644);
    }
    oldBytes = ReadBytes(old);
    stat(old.c_str(), &oldBefore);
  }

  // The earlier build's lock file as it was, and the lock file narrowed to
  // the rule (the configuration's 0644 gives 0600), or still wide where no
  // run got as far as holding it.
  testing::AssertionResult Kept(bool narrowed) const {
    struct stat now {
    }, was = oldBefore;
    if (stat(old.c_str(), &now) != 0 || now.st_ino != was.st_ino ||
        now.st_mode != was.st_mode || now.st_uid != was.st_uid ||
        now.st_mtim.tv_nsec != was.st_mtim.tv_nsec ||
        ReadBytes(old) != oldBytes)
      return testing::AssertionFailure() << "the earlier build's lock file "
                                            "changed";
    struct stat at {};
    if (stat(lock.c_str(), &at) != 0 || !S_ISREG(at.st_mode) ||
        at.st_nlink != 1 || ReadBytes(lock) != "")
      return testing::AssertionFailure() << "the lock file is gone or written";
    mode_t mode = at.st_mode & 07777;
    if (narrowed ? mode != 0600 : mode != 0600 && mode != 0644)
      return testing::AssertionFailure()
             << "the lock file is " << std::oct << mode;
    return testing::AssertionSuccess();
  }

  fs::path lock, old;
  std::optional<std::string> oldBytes;
  struct stat oldBefore {};
};

// The invariant: the file is one of the states; a clean run then completes
// the run's work (the last state) and leaves nothing but the file behind,
// nor the record of an undo.
void ExpectRecoverable(Host &host, const std::vector<std::string> &states,
                       const std::string &what,
                       const std::string &beside = "durivor.ini\n") {
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(host.configuration)))
      << what;
  std::string now = ReadBytes(host.configuration).value_or("<unreadable>");
  EXPECT_NE(std::find(states.begin(), states.end(), now), states.end())
      << what << ": " << Escaped(now);
  Ran rerun = host.Register();
  EXPECT_EQ(rerun.status, 0) << what << ": " << rerun.output;
  EXPECT_EQ(ReadBytes(host.configuration), states.back()) << what;
  EXPECT_EQ(ListBesideLock(host.korveld), beside) << what;
  EXPECT_FALSE(fs::exists(host.undoFile)) << what;
}

// A kill at a call of one kind, on a plain layout or on one whose lock
// file is wider than its rule (WideLocks), which the run narrows.
struct CrashCase {
  const char *syscall;
  bool wideLock;
};

void PrintTo(const CrashCase &c, std::ostream *os) {
  *os << c.syscall << (c.wideLock ? " with a wide lock file" : "");
}

class Crash : public testing::TestWithParam<CrashCase> {};

// Kills the tool at the first, second, ... call of the system call, until
// a run gets through without meeting the kill.
TEST_P(Crash, AtEveryCallLeavesARecoverableFile) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  const std::string syscall = GetParam().syscall;
  const bool wideLock = GetParam().wideLock;
  const std::vector<std::string> &states = kStates;
  const std::string beside =
      wideLock ? ".durivor.ini.lock\ndurivor.ini\n" : "durivor.ini\n";
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 500) << "the run never completed";
    Host host;
    std::optional<WideLocks> wide;
    if (wideLock)
      wide.emplace(host);
    std::string inject =
        "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(n);
    Ran ran =
        host.Register({stracePath, "-f", "-o", "/dev/null", "-e", inject});
    std::string what = syscall + " #" + std::to_string(n);
    if (ran.status == 0) {
      EXPECT_EQ(ReadBytes(host.configuration), states.back()) << what;
      EXPECT_EQ(ListBesideLock(host.korveld), beside) << what;
      if (wide) {
        EXPECT_TRUE(wide->Kept(true)) << what;
      }
      break;
    }
    EXPECT_EQ(ran.status, 128 + SIGKILL) << what << ": " << ran.output;
    if (wide) {
      EXPECT_TRUE(wide->Kept(false)) << what << ", killed";
    }
    ExpectRecoverable(host, states, what, beside);
    if (wide) {
      EXPECT_TRUE(wide->Kept(true)) << what << ", then a clean run";
    }
    if (testing::Test::HasFailure())
      break;
  }
}

std::vector<CrashCase> CrashCases() {
  std::vector<CrashCase> cases;
  for (bool wide : {false, true})
    for (const char *syscall : {"openat", "write", "fsync", "fchmod", "close",
                                "renameat", "flock", "unlinkat", "newfstatat"})
      cases.push_back({syscall, wide});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, Crash, testing::ValuesIn(CrashCases()),
                         [](const auto &info) {
                           return std::string(info.param.syscall) +
                                  (info.param.wideLock ? "WithAWideLockFile"
                                                       : "");
                         });

// The record a registration of kKeys into kConfiguration makes with
// --undo-file, made once by a clean run.
std::string UndoRecord() {
  static const std::string record = [] {
    Host host;
    testing_support::Run run = host.RunOf(toolPath);
    run.argv.insert(run.argv.end() - 1,
                    {"--undo-file", host.undoFile.string()});
    Ran ran = RunProgram(run, host.outputs.path());
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
    return ReadBytes(host.undoFile).value_or("");
  }();
  return record;
}

class CrashTakingBack
    : public testing::TestWithParam<std::tuple<Action, const char *>> {};

// The same kills in the runs that take the registration back: the file is
// the registered one or the original, and a clean run then completes the
// unregistration, or the undo.
TEST_P(CrashTakingBack, AtEveryCallLeavesARecoverableFile) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  const auto [action, call] = GetParam();
  const std::string syscall = call;
  const std::vector<std::string> states = {kRegistered, kConfiguration};
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 500) << "the run never completed";
    Host host(kRegistered);
    host.action = action;
    if (action == Action::kUndo)
      WriteBytes(host.undoFile, UndoRecord());
    std::string inject =
        "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(n);
    Ran ran =
        host.Register({stracePath, "-f", "-o", "/dev/null", "-e", inject});
    std::string what = syscall + " #" + std::to_string(n);
    if (ran.status == 0) {
      EXPECT_EQ(ReadBytes(host.configuration), kConfiguration) << what;
      EXPECT_EQ(ListBesideLock(host.korveld), "durivor.ini\n") << what;
      EXPECT_FALSE(fs::exists(host.undoFile)) << what;
      break;
    }
    EXPECT_EQ(ran.status, 128 + SIGKILL) << what << ": " << ran.output;
    ExpectRecoverable(host, states, what);
    if (testing::Test::HasFailure())
      break;
  }
}

class CrashRecording : public testing::TestWithParam<const char *> {};

// A registration that records its undo, killed at every call: the
// configuration is the original or the registration, the record whole or
// not there at all, and the undo of it, as a rollback runs it, always gives
// back the original.
TEST_P(CrashRecording, AtEveryCallIsUndoneWhole) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  const std::string syscall = GetParam();
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 500) << "the run never completed";
    Host host;
    testing_support::Run run =
        host.RunOf(toolPath, {stracePath, "-f", "-o", "/dev/null", "-e",
                              "inject=" + syscall +
                                  ":signal=SIGKILL:when=" + std::to_string(n)});
    run.argv.insert(run.argv.end() - 1,
                    {"--undo-file", host.undoFile.string()});
    Ran ran = RunProgram(run, host.outputs.path());
    std::string what = syscall + " #" + std::to_string(n);
    std::optional<std::string> record = ReadBytes(host.undoFile);
    EXPECT_TRUE(!record || *record == UndoRecord()) << what;
    std::string now = ReadBytes(host.configuration).value_or("");
    EXPECT_TRUE(now == kConfiguration || now == kRegistered) << what;
    EXPECT_TRUE(record || now == kConfiguration) << what << ": no record";
    // Beside the record, a kill may leave the temporary file it was being
    // written to, which nothing removes later (no lock covers its folder).
    std::string beside = testing_support::ListDirectory(host.dir.path());
    static const std::regex kLeft(R"((\.kv3320\.undo\.tmp[0-9a-f]{16}\n)?)"
                                  R"(instr\.ini\n(kv3320\.undo\n)?vxipnp\n)");
    EXPECT_TRUE(std::regex_match(beside, kLeft)) << what << ": " << beside;
    EXPECT_EQ(beside.find("\nkv3320.undo\n") != std::string::npos, bool(record))
        << what;
    host.action = Action::kUndo;
    Ran undo = host.Register();
    EXPECT_EQ(undo.status, 0) << what << ": " << undo.output;
    EXPECT_EQ(ReadBytes(host.configuration), kConfiguration) << what;
    EXPECT_FALSE(fs::exists(host.undoFile)) << what;
    if (ran.status == 0 || testing::Test::HasFailure())
      break;
    EXPECT_EQ(ran.status, 128 + SIGKILL) << what << ": " << ran.output;
  }
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, CrashRecording,
                         testing::Values("openat", "write", "fsync", "close",
                                         "renameat", "renameat2",
                                         "newfstatat"));

INSTANTIATE_TEST_SUITE_P(
    FaultInjection, CrashTakingBack,
    testing::Combine(testing::Values(Action::kUnregister, Action::kUndo),
                     testing::Values("openat", "write", "fsync", "close",
                                     "renameat", "flock", "unlinkat",
                                     "newfstatat")),
    [](const auto &info) {
      return std::string(std::get<0>(info.param) == Action::kUndo
                             ? "Undo"
                             : "Unregistration") +
             "_" + std::get<1>(info.param);
    });

struct IoErrorCase {
  const char *name;
  const char *inject;
};

void PrintTo(const IoErrorCase &c, std::ostream *os) {
  *os << c.name;
}

class IoError : public testing::TestWithParam<IoErrorCase> {};

TEST_P(IoError, FailsWithTheFileUntouched) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host;
  Ran ran = host.Register(
      {stracePath, "-f", "-o", "/dev/null", "-e", GetParam().inject});
  EXPECT_TRUE(Refused(host, ran, host.CannotWrite()));
}

const IoErrorCase kIoErrors[] = {
    {"DiskFull", "inject=write:error=ENOSPC:when=1"},
    {"SyncFails", "inject=fsync:error=EIO"},
    {"RenameAcrossDevices", "inject=renameat:error=EXDEV"},
    {"RenameDenied", "inject=renameat:error=EACCES"},
    {"RenameBusy", "inject=renameat:error=EBUSY"},
};

INSTANTIATE_TEST_SUITE_P(FaultInjection, IoError, testing::ValuesIn(kIoErrors),
                         [](const auto &info) { return info.param.name; });

TEST(Permissions, ReadOnlyFileIsKeptForEveryUser) {
  for (bool asNobody : {false, true}) {
    if (asNobody && !IsRoot())
      continue;
    Host host;
    fs::permissions(host.configuration, fs::perms::owner_read |
                                            fs::perms::group_read |
                                            fs::perms::others_read);
    if (asNobody)
      host.GiveToNobody();
    Ran ran = host.Register(asNobody ? kAsNobody : std::vector<std::string>{});
    EXPECT_TRUE(Refused(host, ran, host.CannotWrite())) << asNobody;
  }
}

TEST(Permissions, ReadOnlyDirectoryStopsAnOrdinaryUser) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to set up the other user";
  Host host;
  host.GiveToNobody();
  fs::permissions(host.configuration, fs::perms(0666));
  fs::permissions(host.korveld, fs::perms(0555));
  Ran ran = host.Register(kAsNobody);
  EXPECT_TRUE(Refused(host, ran, host.CannotWrite()));
}

TEST(Permissions, OwnerGroupAndModeOfAnotherUsersFileAreKept) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to give the file away";
  Host host;
  ASSERT_EQ(chown(host.configuration.c_str(), 4242, 4343), 0);
  ASSERT_EQ(chmod(host.configuration.c_str(), 0600), 0);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0) << ran.output;
  struct stat st;
  ASSERT_EQ(stat(host.configuration.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
}

TEST(Links, AreFollowedAndKept) {
  const std::string registered = kRegistered;
  for (int hops : {1, 2}) {
    Host host;
    fs::path real = host.dir.path() / "real";
    fs::create_directory(real);
    fs::rename(host.configuration, real / "durivor.ini");
    if (hops == 1) {
      fs::create_symlink("../../../real/durivor.ini", host.configuration);
    } else {
      fs::create_symlink("durivor.ini", real / "middle.ini");
      fs::create_symlink(real / "middle.ini", host.configuration);
    }
    Ran ran = host.Register();
    EXPECT_EQ(ran.status, 0) << hops << ": " << ran.output;
    EXPECT_TRUE(fs::is_symlink(host.configuration)) << hops;
    EXPECT_EQ(ReadBytes(real / "durivor.ini"), registered) << hops;
    EXPECT_EQ(ListBesideLock(real),
              hops == 1 ? "durivor.ini\n" : "durivor.ini\nmiddle.ini\n");
  }
}

TEST(Links, DanglingOneIsLeftAlone) {
  Host host;
  fs::remove(host.configuration);
  fs::create_symlink("missing.ini", host.configuration);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotAccess());
  EXPECT_TRUE(fs::is_symlink(host.configuration));
  EXPECT_EQ(ListBesideLock(host.korveld), "durivor.ini\n");
}

// The sections of a file these tests write, by name. A section that
// appears twice is listed once more under its name with a "#" after it.
using Keys = std::vector<std::pair<std::string, std::string>>;
std::map<std::string, Keys> Sections(const std::string &text) {
  std::map<std::string, Keys> sections;
  for (testing_support::Section &section :
       testing_support::ReadSections(text)) {
    while (sections.count(section.name))
      section.name += "#";
    sections[section.name] = std::move(section.keys);
  }
  return sections;
}

// Slot numbers by the model code they hold.
std::map<std::string, std::vector<int>>
SlotsByModel(const std::map<std::string, Keys> &sections) {
  std::map<std::string, std::vector<int>> slots;
  for (const auto &[name, keys] : sections)
    if (name.rfind("INSTR", 0) == 0 && name.find('#') == std::string::npos)
      for (const auto &[key, value] : keys)
        if (key == "ModelCode")
          slots[value].push_back(std::stoi(name.substr(5)));
  return slots;
}

// Twelve models registered at the same moment each get a slot of their
// own, while a reader never sees a file cut short.
TEST(Concurrency, SimultaneousRegistrationsAllLand) {
  constexpr int kModels = 12;
  for (int round = 0; round < 5; ++round) {
    Host host;
    std::vector<std::string> descriptions;
    for (int m = 0; m < kModels; ++m) {
      std::string code = "MODEL" + std::to_string(m);
      descriptions.push_back(host.dir / (code + ".ini"));
      WriteBytes(descriptions.back(), Description({{"ModelCode", code},
                                                   {"Driver", code + ".dll"},
                                                   {"Interface", "USB"}}));
    }

    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
      while (!done) {
        std::string now = ReadBytes(host.configuration).value_or("");
        if (now.compare(0, kUnchangingHead.size(), kUnchangingHead) != 0 ||
            now.size() < 2 || now.compare(now.size() - 2, 2, "\r\n") != 0)
          ++partial;
      }
    });

    std::vector<testing_support::Run> runs(kModels);
    for (int m = 0; m < kModels; ++m) {
      runs[m].argv = {toolPath, descriptions[m]};
      runs[m].root = host.Variable();
    }
    for (const Ran &ran : RunTogether(runs, host.outputs.path()))
      EXPECT_EQ(ran.status, 0) << ran.output << ran.errors;
    done = true;
    reader.join();
    EXPECT_EQ(partial, 0) << "a reader saw a partial file";

    auto sections = Sections(ReadBytes(host.configuration).value_or(""));
    auto slots = SlotsByModel(sections);
    EXPECT_EQ(slots.size(), std::size_t(kModels + 2));
    for (int m = 0; m < kModels; ++m) {
      std::string code = "MODEL" + std::to_string(m);
      ASSERT_EQ(slots[code].size(), 1u) << code << " in round " << round;
      std::string section = "INSTR" + std::to_string(slots[code][0]);
      EXPECT_EQ(sections[section], Keys({{"ModelCode", code},
                                         {"Driver", code + ".dll"},
                                         {"Interface", "USB"}}))
          << section;
    }
    for (const auto &[name, keys] : sections)
      EXPECT_EQ(name.find('#'), std::string::npos) << name << " twice";
    EXPECT_EQ(ReadBytes(host.configuration)
                  ->compare(0, kUnchangingHead.size(), kUnchangingHead),
              0);
    EXPECT_EQ(ListBesideLock(host.korveld), "durivor.ini\n");
  }
}

// Four models registered at the same instant into a file whose lock file
// is wider than its rule: however the runs meet it, and narrow it, none is
// lost, and none fails. Bounded in trials; no trial is timed.
TEST(Concurrency, RunsMeetingAWideLockFileLoseNothing) {
  constexpr int kTrials = 100, kModels = 4;
  int lost = 0, failed = 0, touched = 0;
  testing::AssertionResult firstTouched = testing::AssertionSuccess();
  for (int trial = 0; trial < kTrials; ++trial) {
    Host host;
    WideLocks wide(host);
    std::vector<testing_support::Run> runs(kModels);
    for (int m = 0; m < kModels; ++m) {
      std::string code = "MODEL" + std::to_string(m);
      std::string description = host.dir / (code + ".ini");
      WriteBytes(description, Description({{"ModelCode", code}}));
      runs[m].argv = {toolPath, description};
      runs[m].root = host.Variable();
    }
    std::vector<Ran> ran = RunTogether(runs, host.outputs.path());
    auto slots =
        SlotsByModel(Sections(ReadBytes(host.configuration).value_or("")));
    for (int m = 0; m < kModels; ++m) {
      bool registered = slots["MODEL" + std::to_string(m)].size() == 1;
      lost += ran[m].status == 0 && !registered;
      failed += ran[m].status != 0;
    }
    testing::AssertionResult kept = wide.Kept(true);
    if (kept &&
        ListBesideLock(host.korveld) != ".durivor.ini.lock\ndurivor.ini\n")
      kept = testing::AssertionFailure()
             << "beside the file: " << ListBesideLock(host.korveld);
    if (!kept && touched++ == 0)
      firstTouched = kept << " (trial " << trial << ")";
  }
  std::printf("%d trials of %d runs at once on a wide lock file: %d "
              "registrations lost, %d runs failed, %d trials changed what "
              "they should not have\n",
              kTrials, kModels, lost, failed, touched);
  EXPECT_TRUE(firstTouched);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(failed, 0);
}

enum class Where { kDescription, kConfiguration };

struct BadInputCase {
  const char *name;
  Where where;
  std::string (*make)(const fs::path &at); // writes or makes the thing
  int status;
  bool accessLine; // the configuration's line rather than the source's
  int code;        // for the source's line
};

void PrintTo(const BadInputCase &c, std::ostream *os) {
  *os << c.name;
}

std::string Bytes(const fs::path &at, const std::string &bytes) {
  WriteBytes(at, bytes);
  return at.string();
}

// What stands at the path instead of a file: never opened, never waited on.
std::string Directory(const fs::path &at) {
  fs::create_directory(at);
  return at.string();
}

std::string Fifo(const fs::path &at) {
  mkfifo(at.c_str(), 0644);
  return at.string();
}

std::string DevZero(const fs::path &at) {
  fs::create_symlink("/dev/zero", at);
  return at.string();
}

std::string Random(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char &c : bytes) {
    c = char(random());
    if (c == '[')
      c = ']';
  }
  return bytes;
}

// 2 TiB of holes after a valid beginning: nothing that size may be read.
std::string Sparse(const fs::path &at, const std::string &beginning) {
  WriteBytes(at, beginning);
  if (truncate(at.c_str(), off_t(2) << 40) != 0)
    throw std::runtime_error("cannot make a sparse " + at.string());
  return at.string();
}

std::string ManyKeys(std::size_t keys, std::size_t valueSize) {
  std::string text = "[INSTR]\r\nModelCode=BIG\r\n";
  std::string value(valueSize, 'v');
  for (std::size_t i = 0; i < keys; ++i)
    text += "Key" + std::to_string(i) + "=" + value + "\r\n";
  return text;
}

class BadInput : public testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, GetsOneLineAndLeavesTheConfigurationAlone) {
  const BadInputCase &c = GetParam();
  Host host;
  fs::path at =
      c.where == Where::kDescription ? host.description : host.configuration;
  fs::remove(at);
  c.make(at);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, c.status);
  std::string line = c.accessLine ? host.CannotAccess()
                                  : "Error reading source file \"" +
                                        host.description.string() + "\" (" +
                                        std::to_string(c.code) + ")\n";
  EXPECT_EQ(ran.output, line);
  EXPECT_EQ(ran.errors, "");
  if (c.where == Where::kDescription) {
    EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  }
  EXPECT_EQ(ListBesideLock(host.korveld), "durivor.ini\n");
  // Bounded memory: the file at most a few times over. A sparse file's
  // holes are never read, so only its allocated bytes count.
  struct stat st {};
  std::uintmax_t size =
      fs::is_regular_file(at) && stat(at.c_str(), &st) == 0
          ? std::min<std::uintmax_t>(st.st_size,
                                     std::uintmax_t(st.st_blocks) * 512)
          : 0;
  if (!noMemoryBounds) {
    EXPECT_LT(std::uintmax_t(ran.peakKiB) * 1024, 4 * size + (16u << 20));
  }
}

const BadInputCase kBadInputs[] = {
    {"BinaryDescription", Where::kDescription,
     [](const fs::path &at) { return Bytes(at, Random(100000, 1)); }, 1, false,
     2},
    {"HugeDescription", Where::kDescription,
     [](const fs::path &at) { return Bytes(at, ManyKeys(500000, 90)); }, 1,
     false, 234},
    {"FiveThousandKeys", Where::kDescription,
     [](const fs::path &at) { return Bytes(at, ManyKeys(5000, 8)); }, 1, false,
     234},
    {"NulInKeyName", Where::kDescription,
     [](const fs::path &at) {
       return Bytes(at, std::string("[INSTR]\r\nModel\0Code=X\r\n", 23));
     },
     1, false, 2},
    {"NulStartsTheModelCode", Where::kDescription,
     [](const fs::path &at) {
       return Bytes(at, std::string("[INSTR]\r\nModelCode=\0X\r\n", 23));
     },
     1, false, 0},
    {"DescriptionIsADirectory", Where::kDescription, Directory, 1, false, 5},
    {"DescriptionIsAFifo", Where::kDescription, Fifo, 1, false, 5},
    {"DescriptionIsDevZero", Where::kDescription, DevZero, 1, false, 5},
    {"SparseDescription", Where::kDescription,
     [](const fs::path &at) {
       return Sparse(at, "[INSTR]\r\nModelCode=KV3320\r\n");
     },
     1, false, 223},
    {"SparseConfiguration", Where::kConfiguration,
     [](const fs::path &at) { return Sparse(at, kConfiguration); }, 2, true, 0},
    {"ConfigurationIsADirectory", Where::kConfiguration, Directory, 2, true, 0},
    {"ConfigurationIsAFifo", Where::kConfiguration, Fifo, 2, true, 0},
    {"ConfigurationIsDevZero", Where::kConfiguration, DevZero, 2, true, 0},
    {"ConfigurationIsGarbage", Where::kConfiguration,
     [](const fs::path &at) { return Bytes(at, Random(100000, 2)); }, 2, true,
     0},
};

INSTANTIATE_TEST_SUITE_P(FaultInjection, BadInput,
                         testing::ValuesIn(kBadInputs),
                         [](const auto &info) { return info.param.name; });

TEST(BadInput, GarbageConfigurationIsNotChanged) {
  Host host(Random(100000, 3));
  Ran ran = host.Register();
  EXPECT_TRUE(Refused(host, ran, host.CannotAccess(), Random(100000, 3)));
}

// Where the line cannot be printed, the status still tells.
TEST(BadOutput, StatusIsRightWhateverStandardOutputIs) {
  for (Output output : {Output::kClosed, Output::kFull, Output::kClosedPipe}) {
    Host missing;
    fs::remove(missing.description);
    EXPECT_EQ(missing.Register({}, output).status, 1) << int(output);

    Host unusable;
    fs::remove(unusable.configuration);
    EXPECT_EQ(unusable.Register({}, output).status, 2) << int(output);

    Host good;
    EXPECT_EQ(good.Register({}, output).status, 0) << int(output);
    EXPECT_EQ(ReadBytes(good.configuration), kRegistered) << int(output);
  }
}

TEST(Lock, ARunThatCannotGetItWritesNothing) {
  Host host;
  fs::path lockFile = host.korveld / ".durivor.ini.lck";
  int lock = open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  Ran ran = host.Register();
  close(lock);
  EXPECT_TRUE(Refused(host, ran, host.CannotWrite()));
}

// The description is read whole before the lock is waited for: a bad one
// fails at once, as a bad description, however long another run holds
// the lock.
TEST(Lock, ADescriptionIsReadBeforeItIsWaitedFor) {
  std::string text = "[INSTR]\r\nModelCode=KV3320\r\n";
  for (int i = 0; i < 100; ++i)
    text += "Attribute" + std::to_string(100 + i) + "=1\r\n";
  Host host(kConfiguration, text);
  fs::path lockFile = host.lockFile;
  int lock = open(lockFile.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  Ran ran = host.Register();
  close(lock);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output, "Error reading source file \"" +
                            host.description.string() + "\" (234)\n");
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
}

// Of both forms: 16 hex digits, and an earlier version's process number
// and attempt, which a run killed before an upgrade may have left.
TEST(Lock, LeftoverTemporaryFilesAreRemoved) {
  Host host;
  WriteBytes(host.korveld / ".durivor.ini.tmp999999.0", "[half");
  WriteBytes(host.korveld / ".durivor.ini.tmp0123456789abcdef", "[half");
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  EXPECT_EQ(ListBesideLock(host.korveld), "durivor.ini\n");
}

// Registers while strace holds the run for a second at the n-th call of
// syscall, after it (delay_exit) or before it (delay_enter), and does
// `meanwhile` while it is held.
Ran RegisterHeldAt(Host &host, const std::string &syscall, int n,
                   const std::function<void()> &meanwhile,
                   const std::string &delay = "delay_exit") {
  fs::path log = host.outputs.path() / "strace.log";
  std::string inject =
      "inject=" + syscall + ":" + delay + "=1000000:when=" + std::to_string(n);
  Ran ran;
  std::thread run([&] {
    ran = host.Register({stracePath, "-o", log.string(), "-e",
                         "trace=" + syscall, "-e", inject});
  });
  for (int waited = 0; waited < 5000; ++waited) {
    std::string seen = ReadBytes(log).value_or("");
    std::size_t count = 0;
    for (std::size_t at = seen.find(syscall + "("); at != std::string::npos;
         at = seen.find(syscall + "(", at + 1))
      ++count;
    if (count >= std::size_t(n))
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  meanwhile();
  run.join();
  return ran;
}

// A configuration directory that another user, 65534, may write: group
// writable, not sticky, so the kernel's own link protection does not apply.
// Beside it a file only root may read, which a registration must never
// write or copy.
struct SharedHost : Host {
  fs::path secret = dir.path() / "secret.ini";
  const std::string secretBytes = "[INSTR1]\r\nModelCode=SECRET\r\n";

  explicit SharedHost(const std::string &before = kConfiguration)
      : Host(before) {
    for (fs::path at = korveld; at != dir.path().parent_path();
         at = at.parent_path())
      chmod(at.c_str(), 0755);
    Chown(korveld, 0, kNobody);
    chmod(korveld.c_str(), 0770);
    WriteBytes(secret, secretBytes);
    chmod(secret.c_str(), 0600);
  }

  // What the other user does: durivor.ini becomes their link to the secret.
  void PlantLink() {
    fs::rename(configuration, korveld / "moved.ini");
    fs::create_symlink(secret, configuration);
    Lchown(configuration, kNobody, kNobody);
  }

  // Registers while strace holds the run at the n-th call of syscall, and
  // meanwhile does what the other user does.
  Ran RegisterSwappingAt(const std::string &syscall, int n) {
    return RegisterHeldAt(*this, syscall, n, [this] { PlantLink(); });
  }

  void ExpectSecretKept() {
    EXPECT_EQ(ReadBytes(secret), secretBytes);
    struct stat st;
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    for (const auto &entry : fs::directory_iterator(korveld)) {
      if (fs::is_regular_file(fs::symlink_status(entry.path()))) {
        EXPECT_NE(ReadBytes(entry.path()), secretBytes) << entry.path();
      }
    }
  }
};

TEST(SharedDirectory, AnotherUsersLinkIsNotFollowed) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  SharedHost host;
  host.PlantLink();
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotAccess());
  host.ExpectSecretKept();
  EXPECT_EQ(ReadBytes(host.korveld / "moved.ini"), kConfiguration);
  EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\nmoved.ini\n");
}

// The undo file in a folder another user may write: their link at its name
// is neither followed to a record of root's, which the undo would then
// act on and remove, nor written through.
TEST(SharedDirectory, AnotherUsersLinkAtTheUndoFileIsNotFollowed) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  SharedHost host(kRegistered);
  fs::path drop = host.dir.path() / "drop";
  fs::create_directory(drop);
  Chown(drop, 0, kNobody);
  chmod(drop.c_str(), 0770);
  fs::path record = host.dir.path() / "root.undo";
  WriteBytes(record, UndoRecord());
  chmod(record.c_str(), 0600);
  fs::path planted = drop / "kv3320.undo";
  fs::create_symlink(record, planted);
  Lchown(planted, kNobody, kNobody);

  host.action = Action::kUndo;
  host.undoFile = planted;
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.output,
            "Error reading source file \"" + planted.string() + "\" (5)\n");
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  EXPECT_EQ(ReadBytes(record), UndoRecord());

  // Nor is a record written through a link at its name, dangling or not.
  fs::path elsewhere = host.dir.path() / "elsewhere.undo";
  fs::remove(planted);
  fs::create_symlink(elsewhere, planted);
  Lchown(planted, kNobody, kNobody);
  WriteBytes(host.configuration, kConfiguration);
  testing_support::Run run = host.RunOf(toolPath);
  run.argv.insert(run.argv.end() - 1, {"--undo-file", planted.string()});
  ran = RunProgram(run, host.outputs.path());
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, "Can't write to file \"" + planted.string() + "\"\n");
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(ListDirectory(drop), "kv3320.undo\n");
}

TEST(SharedDirectory, TheOwnersLinkIsFollowed) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  SharedHost host;
  fs::rename(host.configuration, host.korveld / "real.ini");
  fs::create_symlink("real.ini", host.configuration);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ReadBytes(host.korveld / "real.ini"), kRegistered);
  EXPECT_TRUE(fs::is_symlink(host.configuration));
}

// Swapped while the new content is flushed, after the run has read the file:
// the commit neither follows the link nor replaces the file moved aside.
TEST(SwapUnderStrace, LinkSwappedBeforeTheCommitIsNotFollowed) {
  if (stracePath.empty() || !IsRoot())
    GTEST_SKIP() << "needs strace and the superuser";
  SharedHost host;
  Ran ran = host.RegisterSwappingAt("fsync", 1);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotWrite());
  host.ExpectSecretKept();
  EXPECT_EQ(ReadBytes(host.korveld / "moved.ini"), kConfiguration);
}

// The record given another file at its name once the undo read it, here
// while the configuration is replaced: the file removed is the one read,
// never another at the name. A link at the record's name stays a link:
// the record it leads to goes, and the link, dangling, reads as no record.
TEST(SwapUnderStrace, RecordReplacedAfterTheUndoReadItStays) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host(kRegistered);
  host.action = Action::kUndo;
  WriteBytes(host.undoFile, UndoRecord());
  fs::path other = host.dir.path() / "other.undo";
  Ran ran = RegisterHeldAt(host, "renameat", 1, [&] {
    WriteBytes(other, UndoRecord());
    fs::rename(other, host.undoFile);
  });
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output,
            "Can't remove file \"" + host.undoFile.string() + "\"\n");
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  EXPECT_EQ(ReadBytes(host.undoFile), UndoRecord());

  WriteBytes(host.configuration, kRegistered);
  fs::path record = host.dir.path() / "real.undo";
  fs::rename(host.undoFile, record);
  fs::create_symlink(record.filename(), host.undoFile);
  for (int run = 0; run < 2; ++run) {
    ran = host.Register();
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(fs::is_symlink(host.undoFile));
  }
}

// The whole tree moved aside, and another put in its place, right before
// the commit's rename: the rename goes into the directory the run holds the
// lock in, wherever that stands now, and nothing into the new tree.
TEST(SwapUnderStrace, TreeMovedRightBeforeTheRenameIsCommittedWhereLocked) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host;
  fs::path tree = host.dir.path() / "vxipnp";
  fs::path aside = host.dir.path() / "vxipnp.old/WINNT/KORVELD";
  std::string beforeTheRename;
  Ran ran = RegisterHeldAt(
      host, "renameat", 1,
      [&] {
        beforeTheRename = ListBesideLock(host.korveld);
        fs::rename(tree, host.dir.path() / "vxipnp.old");
        fs::create_directories(host.korveld);
        WriteBytes(host.configuration, kConfiguration);
      },
      "delay_enter");
  // The new content is still beside the old file: the move came in time.
  EXPECT_EQ(beforeTheRename.substr(0, 16), ".durivor.ini.tmp")
      << beforeTheRename;
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "");
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  EXPECT_EQ(ListDirectory(host.korveld), "durivor.ini\n");
  EXPECT_EQ(ReadBytes(aside / "durivor.ini"), kRegistered);
  EXPECT_EQ(ListBesideLock(aside), "durivor.ini\n");
}

// A root link in a directory the other user may write, and the other
// user's link beside it to a file only root may read, in a directory of
// its own; the other user exchanges the two (RENAME_EXCHANGE: both names
// stay) while the run checks root's link. The run follows the link it
// checked, not the one standing at the name by the time it reads it.
struct ExchangedLink {
  const char *name;
  bool description; // the description's link, else the configuration's
  bool lockWalk;    // see CheckOf
};

void PrintTo(const ExchangedLink &c, std::ostream *os) {
  *os << c.name;
}

// The number of the call of newfstatat that checks what the name `name`
// stands for, in a run traced for it alone: the first one at or after the
// call that looks the name up, in the first walk of the path or, with
// lockWalk, in the walk that leads to the lock (the last one before the
// lock is taken).
int CheckOf(Host &host, const std::string &name, bool lockWalk) {
  fs::path log = host.outputs.path() / "calls.log";
  Ran ran = host.Register(
      {stracePath, "-o", log.string(), "-e", "trace=openat,newfstatat,flock"});
  EXPECT_EQ(ran.status, 0) << ran.output;
  std::vector<std::string> lines;
  std::istringstream text(ReadBytes(log).value_or(""));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  auto names = [&](std::size_t at, const std::string &what) {
    return lines[at].find("\"" + what + "\"") != std::string::npos;
  };
  std::size_t lookup = lines.size();
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (lockWalk && lines[at].rfind("flock(", 0) == 0)
      break;
    if (names(at, name)) {
      lookup = at;
      if (!lockWalk)
        break;
    }
  }
  int checks = 0;
  for (std::size_t at = 0; at < lines.size(); ++at)
    if (lines[at].rfind("newfstatat(", 0) == 0 && ++checks && at >= lookup)
      return checks;
  ADD_FAILURE() << "no call looks up " << name;
  return 0;
}

class LinkExchanged : public testing::TestWithParam<ExchangedLink> {};

TEST_P(LinkExchanged, WhileItIsCheckedTheLinkCheckedIsFollowed) {
  if (stracePath.empty() || !IsRoot())
    GTEST_SKIP() << "needs strace and the superuser";
  const ExchangedLink &c = GetParam();
  Host host;
  fs::path vault = host.dir.path() / "vault";
  fs::path secret = vault / "secret.ini";
  const std::string secretBytes = "[INSTR]\r\nModelCode=SECRET\r\n"
                                  "[INSTR1]\r\nModelCode=SECRET\r\n";
  fs::create_directory(vault);
  chmod(vault.c_str(), 0700);
  WriteBytes(secret, secretBytes);
  chmod(secret.c_str(), 0600);
  // The shared directory holds root's link to the real file and the other
  // user's link to the secret.
  fs::path shared = c.description ? host.dir.path() / "package" : host.korveld;
  fs::path link = c.description ? shared / "instr.ini" : host.configuration;
  fs::path real = shared / "real.ini";
  fs::create_directories(shared);
  Chown(shared, 0, kNobody);
  chmod(shared.c_str(), 0770);
  fs::rename(c.description ? host.description : host.configuration, real);
  fs::create_symlink("real.ini", link);
  fs::path theirs = shared / "theirs";
  fs::create_symlink(secret, theirs);
  Lchown(theirs, kNobody, kNobody);
  host.description = c.description ? link : host.description;
  int check = CheckOf(host, link.filename().string(), c.lockWalk);
  ASSERT_GT(check, 0);
  WriteBytes(c.description ? host.configuration : real, kConfiguration);

  bool exchanged = false;
  Ran ran = RegisterHeldAt(host, "newfstatat", check, [&] {
    pid_t child = fork();
    if (child == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(3);
      // An odd number of exchanges, so that the other user's link stands
      // at the name once the check returns; bounded in time as well.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      for (int n = 0; n < 101; ++n)
        if (renameat2(AT_FDCWD, link.c_str(), AT_FDCWD, theirs.c_str(),
                      RENAME_EXCHANGE) != 0 ||
            std::chrono::steady_clock::now() > until)
          _exit(4);
      _exit(0);
    }
    int status = 0;
    exchanged = waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0;
  });
  ASSERT_TRUE(exchanged);
  ASSERT_EQ(fs::read_symlink(link), secret) << "the exchange did not land";
  EXPECT_EQ(ReadBytes(secret), secretBytes);
  EXPECT_EQ(ListDirectory(vault), "secret.ini\n");
  if (c.description) {
    // Read once, through root's link.
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  } else if (ran.status == 0) {
    EXPECT_EQ(ReadBytes(real), kRegistered);
  } else {
    // The run reads and writes beside the file its lock was taken for, and
    // its commit's look at the path meets the other user's link.
    EXPECT_EQ(ran.status, 2);
    EXPECT_EQ(ran.output, host.CannotWrite());
    EXPECT_EQ(ReadBytes(real), kConfiguration);
  }
}

const ExchangedLink kExchangedLinks[] = {
    // The walk that takes the lock: a lock file and the commit would go
    // beside the file behind the other user's link.
    {"Configuration", false, true},
    {"Description", true, false},
};

INSTANTIATE_TEST_SUITE_P(Tool, LinkExchanged,
                         testing::ValuesIn(kExchangedLinks),
                         [](const auto &info) { return info.param.name; });

// The runs that hold an exclusive flock on a lock file in dir, by the
// device and inode /proc/locks names (waiters, "->", hold nothing), among
// the files ever seen at the lock files' names.
class LockHolders {
public:
  explicit LockHolders(const fs::path &dir) : dir_(dir) {}

  // Looks once; returns how many runs hold such a lock now.
  int Count() {
    for (const auto &entry : fs::directory_iterator(dir_)) {
      struct stat st {};
      std::string name = entry.path().filename().string();
      if (name.rfind(".durivor.ini.l", 0) == 0 &&
          lstat(entry.path().c_str(), &st) == 0)
        seen_.insert({st.st_dev, st.st_ino});
    }
    std::ifstream locks("/proc/locks");
    std::set<std::string> holders;
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, kind, advisory, mode, pid, file;
      fields >> number >> kind >> advisory >> mode >> pid >> file;
      unsigned major = 0, minor = 0;
      unsigned long long inode = 0;
      if (kind != "FLOCK" || mode != "WRITE" ||
          std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3)
        continue;
      if (seen_.count({makedev(major, minor), ino_t(inode)}))
        holders.insert(pid);
    }
    most_ = std::max(most_, int(holders.size()));
    return int(holders.size());
  }

  int most() const { return most_; }

private:
  fs::path dir_;
  std::set<std::pair<dev_t, ino_t>> seen_;
  int most_ = 0;
};

// The interleaving that a lock file put in the place of another allows:
// run A finds the wide lock file unheld and is held before it locks, B
// comes, gets in and is held inside, at its write's flush, and then A goes
// on. strace holds A at its first rename: in an earlier build the one that
// put its new lock file over the wide one, after A had found that unheld
// and before it locked; in this one A's commit, inside. At most one run
// may hold the lock at any moment, and both models land.
TEST(LockUnderStrace, TwoRunsAreNeverInsideAtOnce) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host;
  WideLocks wide(host);
  std::string second = host.dir / "second.ini";
  WriteBytes(second, Description({{"ModelCode", "KV9000"}}));
  auto start = [&](const std::string &description, const std::string &log,
                   const std::string &inject) {
    testing_support::Run run =
        host.RunOf(toolPath, {stracePath, "-o", log, "-e", inject});
    run.argv.back() = description;
    fs::path outputs = host.outputs.path() / fs::path(log).stem();
    fs::create_directory(outputs);
    return testing_support::Start(run, outputs);
  };
  // Whether the log shows the run at the call (strace writes a call out as
  // it enters it).
  auto reached = [](const fs::path &log, const std::string &call) {
    for (int look = 0; look < 5000; ++look) {
      if (ReadBytes(log).value_or("").find(call + "(") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  LockHolders holders(host.korveld);
  fs::path logA = host.outputs.path() / "a.log";
  fs::path logB = host.outputs.path() / "b.log";
  testing_support::Started a =
      start(host.description.string(), logA.string(),
            "inject=renameat:delay_enter=1500000:when=1");
  ASSERT_TRUE(reached(logA, "renameat"));
  testing_support::Started b =
      start(second, logB.string(), "inject=fsync:delay_enter=3000000:when=1");
  auto running = [](pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  };
  // B met A's lock: it tried for the lock while A, held, still had it.
  EXPECT_TRUE(reached(logB, "flock")) << "B never tried for the lock";
  EXPECT_TRUE(running(a.pid)) << "A was done before B tried for the lock";
  // Looked at every millisecond until both are done (left to Wait).
  for (int look = 0; look < 20000 && (running(a.pid) || running(b.pid));
       ++look) {
    holders.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Ran ranA = testing_support::Wait(a), ranB = testing_support::Wait(b);
  EXPECT_EQ(holders.most(), 1) << "two runs held a lock file at once, or "
                                  "none was seen to hold one";
  EXPECT_EQ(ranA.status, 0) << ranA.output;
  EXPECT_EQ(ranB.status, 0) << ranB.output;
  auto slots =
      SlotsByModel(Sections(ReadBytes(host.configuration).value_or("")));
  EXPECT_EQ(slots["KV3320"].size(), 1u);
  EXPECT_EQ(slots["KV9000"].size(), 1u);
  EXPECT_TRUE(wide.Kept(true));
}

// A user who may write the configuration's directory, not the file (as
// root, KORVELD root:65534 0775), removes the lock file while run A holds
// it, held once it has looked for leftovers; run B then makes a new lock
// file, gets in, and is held right before its rename, its checks done. A,
// let go, must find its lock gone before it commits and fail, writing
// nothing: had it committed, B's rename would have put B's version over
// A's registration, and both would have reported 0.
TEST(LockUnderStrace, ARunWhoseLockFileWentFailsAndNothingIsLost) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host;
  if (IsRoot()) {
    Chown(host.korveld, 0, kNobody);
    chmod(host.korveld.c_str(), 0775);
    chmod(host.configuration.c_str(), 0644);
  }
  std::string second = host.dir / "second.ini";
  WriteBytes(second, Description({{"ModelCode", "KV9000"}}));
  auto start = [&](const std::string &description, const fs::path &log,
                   const std::string &inject) {
    testing_support::Run run =
        host.RunOf(toolPath, {stracePath, "-o", log.string(), "-e", inject});
    run.argv.back() = description;
    fs::path outputs = host.outputs.path() / log.stem();
    fs::create_directory(outputs);
    return testing_support::Start(run, outputs);
  };
  auto reached = [](const fs::path &log, const std::string &call) {
    for (int look = 0; look < 5000; ++look) {
      if (ReadBytes(log).value_or("").find(call + "(") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };
  fs::path logA = host.outputs.path() / "a.log";
  fs::path logB = host.outputs.path() / "b.log";
  testing_support::Started a =
      start(host.description.string(), logA,
            "inject=getdents64:delay_exit=2000000:when=1");
  ASSERT_TRUE(reached(logA, "getdents64"));
  // The other user's unlink, where there is one; else this user's.
  pid_t remover = fork();
  if (remover == 0) {
    bool as = !IsRoot() || (setgid(kNobody) == 0 && setuid(kNobody) == 0);
    _exit(as && unlink(host.lockFile.c_str()) == 0 ? 0 : 1);
  }
  int removed = -1;
  ASSERT_EQ(waitpid(remover, &removed, 0), remover);
  ASSERT_TRUE(WIFEXITED(removed) && WEXITSTATUS(removed) == 0)
      << "the lock file could not be removed";
  testing_support::Started b =
      start(second, logB, "inject=renameat:delay_enter=3000000:when=1");
  bool bReached = reached(logB, "renameat");
  Ran ranA = testing_support::Wait(a), ranB = testing_support::Wait(b);
  ASSERT_TRUE(bReached) << "B never came to its commit: " << ranB.output;
  EXPECT_EQ(ranA.status, 2) << ranA.output;
  EXPECT_EQ(ranA.output, host.CannotWrite());
  EXPECT_EQ(ranB.status, 0) << ranB.output;
  auto slots =
      SlotsByModel(Sections(ReadBytes(host.configuration).value_or("")));
  EXPECT_EQ(slots["KV3320"].size(), 0u);
  EXPECT_EQ(slots["KV9000"].size(), 1u);
}

// In another user's directory, where only their lock file is used, the one
// root makes is theirs from the moment it has its name: root's run, held
// where it gives the file its owner, leaves nothing at the name that
// another run could find as root's, and a run started meanwhile registers
// too.
TEST(LockUnderStrace, ALockFileMadeInTheirDirectoryIsTheirsOnceNamed) {
  if (stracePath.empty() || !IsRoot())
    GTEST_SKIP() << "needs strace and the superuser";
  Host host;
  std::string second = host.dir / "second.ini";
  WriteBytes(second, Description({{"ModelCode", "KV9000"}}));
  host.GiveToNobody();
  fs::path log = host.outputs.path() / "a.log";
  testing_support::Run run =
      host.RunOf(toolPath, {stracePath, "-o", log.string(), "-e",
                            "inject=fchown:delay_enter=1500000:when=1"});
  fs::path outputs = host.outputs.path() / "a";
  fs::create_directory(outputs);
  testing_support::Started a = testing_support::Start(run, outputs);
  bool held = false;
  for (int look = 0; look < 5000 && !held; ++look) {
    held = ReadBytes(log).value_or("").find("fchown(") != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  struct stat st {};
  bool named = lstat(host.lockFile.c_str(), &st) == 0;
  testing_support::Run other = host.RunOf(toolPath);
  other.argv.back() = second;
  Ran ranB = RunProgram(other, host.outputs.path());
  Ran ranA = testing_support::Wait(a);
  ASSERT_TRUE(held) << "the run never gave a file its owner";
  EXPECT_TRUE(!named || st.st_uid == kNobody)
      << "the lock file had its name as root's";
  EXPECT_EQ(ranA.status, 0) << ranA.output;
  EXPECT_EQ(ranB.status, 0) << ranB.output;
  auto slots =
      SlotsByModel(Sections(ReadBytes(host.configuration).value_or("")));
  EXPECT_EQ(slots["KV3320"].size(), 1u);
  EXPECT_EQ(slots["KV9000"].size(), 1u);
  ASSERT_EQ(lstat(host.lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// The description removed after its model code was read: the run registers
// the version it read the model code from, whole.
TEST(SwapUnderStrace, DescriptionGoneAfterItsModelCodeIsRegisteredAsRead) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host;
  Ran ran =
      RegisterHeldAt(host, "flock", 1, [&] { fs::remove(host.description); });
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ran.output, "");
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
}

// Another program saves the file the way editors do while the run waits for
// its lock: the old file moved aside, the new one not yet in its place. The
// run neither starts a configuration of its own nor touches the moved file.
TEST(SwapUnderStrace, FileMovedAsideWhileTheRunWaitsIsNotMadeAnew) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host;
  fs::path moved = host.korveld / "durivor.ini~";
  Ran ran = RegisterHeldAt(host, "flock", 1,
                           [&] { fs::rename(host.configuration, moved); });
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotAccess());
  EXPECT_EQ(ReadBytes(moved), kConfiguration);
  EXPECT_EQ(ListBesideLock(host.korveld), "durivor.ini~\n");
}

// The description replaced by one for another model while the run waits for
// its lock: the model code that chose the slot is the one written, with the
// attributes it was read with.
TEST(SwapUnderStrace, DescriptionReplacedWhileTheRunWaitsIsRegisteredAsRead) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host(kConfiguration, Description({{"ModelCode", "KV2200"},
                                         {"Driver", "kv2200_64.dll"},
                                         {"Firmware", "3.0"}}));
  Ran ran = RegisterHeldAt(host, "flock", 1, [&] {
    WriteBytes(host.description,
               Description({{"ModelCode", "ZZZ"}, {"Driver", "zzz.dll"}}));
  });
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ReadBytes(host.configuration),
            "; Instruments of this host.\r\n"
            "[INSTR1]\r\nModelCode=KV1010\r\n"
            "Driver=kv1010.dll\r\n\r\n"
            "[INSTR2]\r\nModelCode=KV2200\r\n"
            "Driver=kv2200_64.dll\r\nFirmware=3.0\r\n\r\n"
            "[DEFINES]\r\nNumOfInstr=2\r\n");
}

// A file system that keeps times in whole seconds (ext2 with 128-byte
// inodes), mounted over the configuration's directory.
class WholeSeconds {
public:
  explicit WholeSeconds(const fs::path &at) : at_(at) {
    fs::path image = images_.path() / "ext2.img";
    std::string make = "truncate -s 8M '" + image.string() +
                       "' && mkfs.ext2 -q -F -I 128 '" + image.string() +
                       "' >/dev/null 2>&1 && mount -o loop '" + image.string() +
                       "' '" + at.string() + "' >/dev/null 2>&1";
    mounted_ = std::system(make.c_str()) == 0;
  }
  ~WholeSeconds() {
    if (mounted_ && std::system(("umount '" + at_.string() + "'").c_str()) != 0)
      ADD_FAILURE() << "umount " << at_ << " failed: the image stays mounted";
  }
  bool mounted() const { return mounted_; }

private:
  ScratchDir images_;
  fs::path at_;
  bool mounted_ = false;
};

// Edited in place, at the same size and within the second the run read it
// in: its times cannot tell the edit, so the commit compares bytes, and the
// edit stays.
// The undo file is made anew: one that another program makes at its name
// while the record is flushed stays, and the registration fails unmade.
TEST(SwapUnderStrace, AFileMadeAtTheUndoFilesNameMeanwhileIsKept) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host;
  host.options = {"--undo-file", host.undoFile.string()};
  Ran ran = RegisterHeldAt(
      host, "renameat2", 1, [&] { WriteBytes(host.undoFile, "another's"); },
      "delay_enter");
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output,
            "Can't write to file \"" + host.undoFile.string() + "\"\n");
  EXPECT_EQ(ReadBytes(host.undoFile), "another's");
  EXPECT_EQ(ReadBytes(host.configuration), kConfiguration);
  EXPECT_EQ(ListDirectory(host.dir.path()), "instr.ini\nkv3320.undo\nvxipnp\n");
}

TEST(SwapUnderStrace, SameSizeEditWithinTheSecondIsNotOverwritten) {
  if (stracePath.empty() || !IsRoot())
    GTEST_SKIP() << "needs strace and the superuser";
  Host host;
  WholeSeconds ext2(host.korveld);
  if (!ext2.mounted())
    GTEST_SKIP() << "cannot mount an ext2 image here (mkfs.ext2, loop "
                    "devices and mount are needed)";
  WriteBytes(host.configuration, kConfiguration);
  std::string edited = kConfiguration;
  edited.replace(edited.find("kv1010"), 6, "kv1011");
  Ran ran = RegisterHeldAt(host, "fsync", 1, [&] {
    int fd = open(host.configuration.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, edited.data(), edited.size(), 0),
              ssize_t(edited.size()));
    close(fd);
  });
  EXPECT_TRUE(Refused(host, ran, host.CannotWrite(), edited,
                      "durivor.ini\nlost+found\n"));
}

// Swapped while the write checks the file it has opened: what is written
// comes from that file, and nothing replaces the link.
TEST(SwapUnderStrace, FileSwappedDuringAWriteIsNotReplaced) {
  if (stracePath.empty() || !IsRoot())
    GTEST_SKIP() << "needs strace and the superuser";
  SharedHost host;
  Ran ran = host.RegisterSwappingAt("faccessat2", 1);
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotWrite());
  host.ExpectSecretKept();
  EXPECT_TRUE(fs::is_symlink(host.configuration));
  EXPECT_EQ(ReadBytes(host.korveld / "moved.ini"), kConfiguration);
  EXPECT_EQ(ListDirectory(host.korveld),
            ".durivor.ini.lck\ndurivor.ini\nmoved.ini\n");
}

// A link in a directory on the way is checked as the final name is: here
// the other user makes KORVELD their own directory, holding their link.
TEST(SharedDirectory, AnotherUsersLinkOnTheWayIsNotFollowed) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  SharedHost host;
  fs::path winnt = host.korveld.parent_path();
  chmod(winnt.c_str(), 0777);
  fs::path theirs = host.dir.path() / "theirs";
  fs::create_directory(theirs);
  fs::create_symlink(host.secret, theirs / "durivor.ini");
  Lchown(theirs / "durivor.ini", kNobody, kNobody);
  Chown(theirs, kNobody, kNobody);
  fs::rename(host.korveld, host.dir.path() / "moved");
  fs::create_symlink(theirs, host.korveld);
  Lchown(host.korveld, kNobody, kNobody);
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 2);
  EXPECT_EQ(ran.output, host.CannotAccess());
  EXPECT_EQ(ReadBytes(host.secret), host.secretBytes);
  EXPECT_EQ(ListDirectory(host.dir.path() / "theirs"), "durivor.ini\n");
  EXPECT_EQ(ReadBytes(host.dir.path() / "moved/durivor.ini"), kConfiguration);
}

// Replacing a file makes the new one belong to whoever writes it; another
// user's file would change hands, and with it who may write it.
TEST(SharedDirectory, AFileThatWouldChangeHandsIsNotReplaced) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  SharedHost host;
  Chown(host.configuration, 0, kNobody);
  chmod(host.configuration.c_str(), 0664); // the other user may write it
  Chown(host.outputs.path(), kNobody, kNobody);
  Ran ran = host.Register(kAsNobody);
  EXPECT_TRUE(Refused(host, ran, host.CannotWrite()));
  struct stat st;
  ASSERT_EQ(stat(host.configuration.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, kNobody);
}

// Only reading is needed to tell that the first slot is missing: a user
// who may only read the file hears that, not that it cannot be written.
TEST(Permissions, AReaderIsToldTheFirstSlotIsMissing) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to set up the other user";
  const std::string noFirstSlot = "[INSTR2]\r\nModelCode=KV2200\r\n";
  Host host(noFirstSlot);
  for (fs::path at = host.korveld; at != host.dir.path().parent_path();
       at = at.parent_path())
    chmod(at.c_str(), 0755);
  chmod(host.configuration.c_str(), 0644);
  chmod(host.description.c_str(), 0644);
  Chown(host.outputs.path(), kNobody, kNobody);
  Ran ran = host.Register(kAsNobody);
  EXPECT_TRUE(Refused(host, ran, host.CannotAccess(), noFirstSlot));
}

// flock is open to anyone who may open a file for reading; a reader of the
// directory and the file holding them must not stall a registration.
TEST(SharedDirectory, AReaderCannotHoldRegistrationsOff) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  SharedHost host;
  chmod(host.korveld.c_str(), 0775);
  ASSERT_EQ(host.Register().status, 0); // the lock file exists from now on
  WriteBytes(host.configuration, kConfiguration);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t reader = fork();
  if (reader == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
      _exit(3);
    int directory = open(host.korveld.c_str(), O_RDONLY | O_DIRECTORY);
    int file = open(host.configuration.c_str(), O_RDONLY);
    bool locked = directory >= 0 && flock(directory, LOCK_EX) == 0 &&
                  file >= 0 && flock(file, LOCK_SH) == 0;
    fs::path lockFile = host.korveld / ".durivor.ini.lck";
    bool lockClosed = open(lockFile.c_str(), O_RDONLY) < 0 && errno == EACCES;
    char answer = locked && lockClosed ? 'y' : 'n';
    if (write(ready[1], &answer, 1) != 1 || read(done[0], &answer, 1) != 1)
      _exit(4);
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  Ran ran = host.Register();
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_EQ(answer, 'y') << "the reader could not take its locks";
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  struct stat st;
  ASSERT_EQ(stat((host.korveld / ".durivor.ini.lck").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(AccessControl, ListAndAttributesAreKept) {
  Host host;
  // rw for the owner and for user 65534, nothing for the owning group.
  const std::string acl = AccessList({{0x01, 6, ~0u},
                                      {0x02, 6, kNobody},
                                      {0x04, 0, ~0u},
                                      {0x10, 6, ~0u},
                                      {0x20, 0, ~0u}});
  if (setxattr(host.configuration.c_str(), "system.posix_acl_access",
               acl.data(), acl.size(), 0) != 0 ||
      setxattr(host.configuration.c_str(), "user.origin", "installer", 9, 0) !=
          0) {
    ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
    GTEST_SKIP() << "the file system has no access control lists";
  }
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  EXPECT_EQ(Attribute(host.configuration, "system.posix_acl_access"), acl);
  EXPECT_EQ(Attribute(host.configuration, "user.origin"), "installer");
  struct stat st;
  ASSERT_EQ(stat(host.configuration.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u); // the group bits are the mask
}

// The other user, who may write the configuration's directory, makes
// first the names an earlier version would have tried for the run's
// temporary file (its process number and 0 to 99), while the run waits for
// its lock: names nobody can foretell are not in the way, and the other
// user's files stay.
TEST(SwapUnderStrace, TemporaryNamesMadeFirstAreNotInTheWay) {
  if (stracePath.empty() || !IsRoot())
    GTEST_SKIP() << "needs strace and the superuser";
  SharedHost host;
  fs::path logs = host.outputs.path() / "calls";
  Ran ran;
  std::thread run([&] {
    ran = host.Register({stracePath, "-ff", "-o", logs.string(), "-e",
                         "trace=flock", "-e",
                         "inject=flock:delay_exit=1000000:when=1"});
  });
  // strace -ff names each process's log by its number.
  std::string pid;
  for (int waited = 0; waited < 5000 && pid.empty(); ++waited) {
    for (const auto &entry : fs::directory_iterator(host.outputs.path())) {
      std::string name = entry.path().filename().string();
      if (name.rfind("calls.", 0) == 0 &&
          ReadBytes(entry.path()).value_or("").find("flock(") !=
              std::string::npos)
        pid = name.substr(6);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  bool made = false;
  if (!pid.empty()) {
    pid_t child = fork();
    if (child == 0) {
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
        _exit(3);
      for (int n = 0; n < 100; ++n) {
        fs::path name =
            host.korveld / (".durivor.ini.tmp" + pid + "." + std::to_string(n));
        int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0)
          _exit(4);
        close(fd);
      }
      _exit(0);
    }
    int status = 0;
    made = waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }
  run.join();
  ASSERT_TRUE(made) << "process " << pid;
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  std::string expected = ".durivor.ini.lck\n";
  std::set<std::string> names;
  for (int n = 0; n < 100; ++n)
    names.insert(".durivor.ini.tmp" + pid + "." + std::to_string(n));
  for (const std::string &name : names)
    expected += name + "\n";
  EXPECT_EQ(ListDirectory(host.korveld), expected + "durivor.ini\n");
}

// A directory whose default list lets user 65534 read every new file: the
// lock file a run makes grants no more than its mode, so that user, who
// may not write the configuration, cannot open it to hold registrations
// off.
TEST(AccessControl, TheLockFileTakesNoListFromTheDirectory) {
  if (!IsRoot())
    GTEST_SKIP() << "needs the superuser to act as two users";
  Host host;
  for (fs::path at = host.korveld; at != host.dir.path().parent_path();
       at = at.parent_path())
    chmod(at.c_str(), 0755);
  chmod(host.configuration.c_str(), 0664);
  const std::string list = AccessList({{0x01, 6, ~0u},
                                       {0x02, 4, kNobody},
                                       {0x04, 4, ~0u},
                                       {0x10, 6, ~0u},
                                       {0x20, 0, ~0u}});
  if (setxattr(host.korveld.c_str(), "system.posix_acl_default", list.data(),
               list.size(), 0) != 0) {
    ASSERT_EQ(errno, ENOTSUP) << std::strerror(errno);
    GTEST_SKIP() << "the file system has no access control lists";
  }
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(ReadBytes(host.configuration), kRegistered);
  fs::path lockFile = host.korveld / ".durivor.ini.lck";
  EXPECT_EQ(Attribute(lockFile, "system.posix_acl_access"), std::nullopt);
  struct stat st;
  ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
      _exit(3);
    _exit(open(lockFile.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "user 65534 could open the lock file";
}

TEST(HardLinks, AFileWithTwoNamesIsRefused) {
  Host host;
  fs::path other = host.dir.path() / "other.ini";
  fs::create_hard_link(host.configuration, other);
  Ran ran = host.Register();
  EXPECT_TRUE(Refused(host, ran, host.CannotWrite()));
  EXPECT_TRUE(fs::equivalent(host.configuration, other));
  EXPECT_EQ(fs::hard_link_count(other), 2u);
}

TEST(Lock, OnlyThisUsersOwnTemporaryFilesAreRemoved) {
  Host host;
  const std::vector<std::string> kept = {
      ".durivor.ini.tmp-backup-2026", ".durivor.ini.tmp12", ".durivor.ini.tmp",
      ".durivor.ini.tmp1.2.3", "durivor.ini.tmp1.0"};
  for (const std::string &name : kept)
    WriteBytes(host.korveld / name, "keep");
  fs::create_directory(host.korveld / ".durivor.ini.tmp5.5");
  // Only the superuser can give it to another user; anyone else's run
  // finds it its own.
  WriteBytes(host.korveld / ".durivor.ini.tmp7.0", "another user's");
  if (IsRoot())
    Chown(host.korveld / ".durivor.ini.tmp7.0", 4242, 4242);
  WriteBytes(host.korveld / ".durivor.ini.tmp999999.0", "[half");

  // A run that fails before it takes the lock removes nothing.
  fs::path description = host.description;
  fs::rename(description, host.dir.path() / "away.ini");
  EXPECT_EQ(host.Register().status, 1);
  EXPECT_TRUE(fs::exists(host.korveld / ".durivor.ini.tmp999999.0"));
  fs::rename(host.dir.path() / "away.ini", description);

  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0) << ran.output;
  std::string expected = ".durivor.ini.lck\n.durivor.ini.tmp\n"
                         ".durivor.ini.tmp-backup-2026\n"
                         ".durivor.ini.tmp1.2.3\n.durivor.ini.tmp12\n"
                         ".durivor.ini.tmp5.5\n";
  expected += IsRoot() ? ".durivor.ini.tmp7.0\n" : "";
  expected += "durivor.ini\ndurivor.ini.tmp1.0\n";
  EXPECT_EQ(ListDirectory(host.korveld), expected);
}

// Files as editors leave them: the tool's lines must stay lines of their own.
struct LayoutCase {
  const char *name;
  std::string before;
  std::string after;
};

void PrintTo(const LayoutCase &c, std::ostream *os) {
  *os << c.name;
}

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, RegistrationWritesLinesOfTheirOwn) {
  const LayoutCase &c = GetParam();
  Host host(c.before,
            Description({{"ModelCode", "KV3320"}, {"Driver", "kv3320.dll"}}));
  Ran ran = host.Register();
  EXPECT_EQ(ran.status, 0) << ran.output;
  EXPECT_EQ(Escaped(ReadBytes(host.configuration).value()), Escaped(c.after));
  // Done once, the registration holds: a second run changes nothing.
  EXPECT_EQ(host.Register().status, 0);
  EXPECT_EQ(Escaped(ReadBytes(host.configuration).value()), Escaped(c.after));
}

const LayoutCase kLayouts[] = {
    // As Notepad leaves a file: no line break after the last line.
    {"CountSectionEndsTheFile", "[INSTR1]\r\nModelCode=KV1010\r\n[DEFINES]",
     "[INSTR1]\r\nModelCode=KV1010\r\n[DEFINES]\r\nNumOfInstr=2\r\n"
     "[INSTR2]\r\nModelCode=KV3320\r\nDriver=kv3320.dll\r\n"},
    {"CountEndsTheFile", "[INSTR1]\r\nModelCode=KV1010\r\n[DEFINES]\r\nx=1",
     "[INSTR1]\r\nModelCode=KV1010\r\n[DEFINES]\r\nx=1\r\nNumOfInstr=2\r\n"
     "[INSTR2]\r\nModelCode=KV3320\r\nDriver=kv3320.dll\r\n"},
    // The file's first line ends in a lone CR; a key added before a blank
    // LF line takes the ending of the line before it and keeps the blank.
    {"MixedLineEnds",
     "; CR\r[INSTR1]\nModelCode=KV1010\n[INSTR2]\nModelCode=KV3320\n\n"
     "[DEFINES]\nNumOfInstr=1\n",
     "; CR\r[INSTR1]\nModelCode=KV1010\n[INSTR2]\nModelCode=KV3320\n"
     "Driver=kv3320.dll\n\n[DEFINES]\nNumOfInstr=2\n"},
};

INSTANTIATE_TEST_SUITE_P(FaultInjection, Layout, testing::ValuesIn(kLayouts),
                         [](const auto &info) { return info.param.name; });

} // namespace

testing_support::ProgramOptionList testing_support::ProgramOptions() {
  return {
      {{"strace", &stracePath}, {"no-memory-bounds", nullptr, &noMemoryBounds}},
      "[--strace=PATH] [--no-memory-bounds]",
      nullptr};
}
