// Every system call of a registration fails once, one run per call, and
// every call of the unregistration and of the undo of that registration:
// the calls of a clean run are counted first, then for each kind of call
// and each N the N-th call gets an error from strace. Whatever fails, the
// run either does its work or says why in its one line, and the file is
// left as it was or holds the run's whole change; a clean run then
// completes it.
//
//   error_sweep_test --tool=PATH --strace=PATH
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/environment.h"
#include "support/files.h"
#include "support/framework_root.h"
#include "support/run.h"
#include "support/tool_main.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Escaped;
using testing_support::ListBesideLock;
using testing_support::ListDirectory;
using testing_support::Ran;
using testing_support::ReadBytes;
using testing_support::WriteBytes;

using testing_support::toolPath;
std::string stracePath;

// Three slots, a comment and blank lines: everything up to the end of the
// third slot must survive every run byte for byte.
const std::string kOriginalSlots = "; Instruments of this host.\r\n"
                                   "[INSTR1]\r\n"
                                   "ModelCode=KV1010\r\n"
                                   "Driver=kv1010.dll\r\n"
                                   "\r\n"
                                   "[INSTR2]\r\n"
                                   "ModelCode=KV2200\r\n"
                                   "Driver=kv2200.dll\r\n"
                                   "\r\n"
                                   "[INSTR3]\r\n"
                                   "ModelCode=KV2500\r\n"
                                   "Driver=kv2500.dll\r\n"
                                   "\r\n";

const std::string kDescription = "[INSTR]\r\n"
                                 "ModelCode=KV3320\r\n"
                                 "Description=KV-3320 multimeter\r\n"
                                 "Driver=kv3320.dll\r\n"
                                 "Interface=GPIB,USB\r\n"
                                 "Firmware=2.1\r\n";

// The file before the run and the registered file: the only two states a
// run may leave, whatever fails. The new slot is kept apart by a blank line,
// as the others are.
const std::vector<std::string> kStates = {
    kOriginalSlots + "[DEFINES]\r\n"
                     "NumOfInstr=3\r\n",

    kOriginalSlots + "[DEFINES]\r\n"
                     "NumOfInstr=4\r\n"
                     "\r\n"
                     "[INSTR4]\r\n"
                     "ModelCode=KV3320\r\n"
                     "Description=KV-3320 multimeter\r\n"
                     "Driver=kv3320.dll\r\n"
                     "Interface=GPIB,USB\r\n"
                     "Firmware=2.1\r\n",
};

// Calls the kernel never fails; an error there tells nothing about the tool.
const std::set<std::string> kCannotFail = {"getpid",  "getppid",    "gettid",
                                           "getuid",  "geteuid",    "getgid",
                                           "getegid", "exit_group", "exit"};

// Calls a signal handler may interrupt (signal(7)), and close and fsync,
// which report EINTR on some file systems.
const std::set<std::string> kInterruptible = {"read",  "write", "openat",
                                              "flock", "fsync", "close"};

// Memory calls fail for want of memory, not with an I/O error.
const std::set<std::string> kMemory = {"brk", "mmap", "munmap", "mremap"};

// How one call of that kind fails. The kernel's brk never returns an error:
// it refuses by leaving the break where it was, which the C library tells
// from a move by the break's being below the one asked for. An error
// number in its place would read as a break moved to the top of memory,
// as no kernel answers; a break of 0 reads as the refusal.
std::string Failure(const std::string &kind, const std::string &error) {
  if (kind == "brk")
    return "retval=0";
  return "error=" + error;
}

// A swept unregistration or undo goes from the registered file back to
// the original.
using testing_support::Action;

struct Host : testing_support::FrameworkRoot {
  // wideLock: with a lock file wider than its rule (0644, as `touch`
  // leaves it, for a configuration of 0644, whose rule gives 0600) and an
  // earlier build's lock file beside it.
  Host(Action action, bool wideLock) : action(action), wideLock(wideLock) {}

  Action action;
  bool wideLock;
  fs::path oldLock = korveld / ".durivor.ini.lock";
  fs::path undoFile = dir.path() / "kv3320.undo";
  std::string record; // the undo file, once a registration made it

  const std::string &Before() const {
    return action == Action::kRegister ? kStates.front() : kStates.back();
  }
  const std::string &After() const {
    return action == Action::kRegister ? kStates.back() : kStates.front();
  }

  // The same paths for every run, so that every run makes the same calls.
  void Reset() {
    fs::remove_all(korveld);
    Write(Before(), kDescription);
    chmod(configuration.c_str(), 0644);
    if (wideLock)
      for (const fs::path &file : {lockFile, oldLock}) {
        WriteBytes(file, "");
        chmod(file.c_str(), 0644);
      }
    fs::remove(undoFile);
    if (action == Action::kUndo)
      WriteBytes(undoFile, record);
  }

  // What a run may leave beside the file, and whether it left the earlier
  // build's lock file as it was, and its own a regular file with one name,
  // wide only where no run narrowed it yet.
  std::string Beside() const {
    return wideLock ? ".durivor.ini.lock\ndurivor.ini\n" : "durivor.ini\n";
  }
  testing::AssertionResult LocksKept(bool narrowed) const {
    if (!wideLock)
      return testing::AssertionSuccess();
    struct stat old {
    }, lock{};
    if (lstat(oldLock.c_str(), &old) != 0 || old.st_mode != (S_IFREG | 0644) ||
        old.st_size != 0 || old.st_nlink != 1)
      return testing::AssertionFailure() << "the earlier build's lock file "
                                            "changed";
    mode_t mode = lstat(lockFile.c_str(), &lock) == 0 ? lock.st_mode : 0;
    if (mode != (S_IFREG | 0600) && (narrowed || mode != (S_IFREG | 0644)))
      return testing::AssertionFailure()
             << "the lock file is " << std::oct << mode;
    if (lock.st_nlink != 1 || lock.st_size != 0)
      return testing::AssertionFailure() << "the lock file was written";
    return testing::AssertionSuccess();
  }

  Ran Register(const std::vector<std::string> &prefix = {}) {
    testing_support::Run run = RunOf(toolPath, prefix);
    testing_support::ArrangeFor(action, undoFile.string(), &run.argv);
    return RunProgram(run, outputs.path());
  }

  // The lines a failed run may print, with the status each goes with.
  bool IsFailureLine(const std::string &line, int status) const {
    std::string target = configuration.string();
    if (line == "Can't access file \"" + target + "\"\n" ||
        line == "Can't write to file \"" + target + "\"\n" ||
        (action == Action::kUndo &&
         line == "Can't remove file \"" + undoFile.string() + "\"\n"))
      return status == 2;
    std::string source =
        "Error reading source file \"" +
        (action == Action::kUndo ? undoFile.string() : description.string()) +
        "\" (";
    if (line.compare(0, source.size(), source) != 0 || status != 1)
      return false;
    std::size_t digits =
        source.size() + (line.compare(source.size(), 1, "-") == 0);
    std::size_t end = line.find_first_not_of("0123456789", digits);
    return end != digits && line.compare(end, std::string::npos, ")\n") == 0;
  }
};

// The calls of each kind a clean run makes once it has started on its
// work, and how many of that kind the loader and the C runtime made before.
struct Count {
  int before = 0;
  int during = 0;
};

std::map<std::string, Count> CountCalls(Host &host) {
  host.Reset();
  fs::path log = host.outputs.path() / "calls.log";
  Ran ran = host.Register({stracePath, "-o", log.string()});
  EXPECT_EQ(ran.status, 0) << ran.output << ran.errors;
  std::ifstream in(log);
  std::map<std::string, Count> counts;
  // The run's work starts with its first path, the description's (the
  // record's for an undo): every
  // path is walked from "/" a name at a time, and nothing before the run
  // opens "/" itself.
  std::string marker = "openat(AT_FDCWD, \"/\", ";
  if (host.action == Action::kUndo) {
    EXPECT_FALSE(fs::exists(host.undoFile)) << "a clean undo kept its record";
  }
  bool started = false;
  for (std::string line; std::getline(in, line);) {
    std::size_t paren = line.find('(');
    if (paren == std::string::npos || paren == 0 || line[0] == '+' ||
        line[0] == '-')
      continue;
    started = started || line.find(marker) != std::string::npos;
    Count &count = counts[line.substr(0, paren)];
    ++(started ? count.during : count.before);
  }
  EXPECT_TRUE(started) << "no call named " << marker;
  return counts;
}

// The invariant after one injected error.
void Check(Host &host, const Ran &ran, const std::string &what) {
  EXPECT_FALSE(ran.signalled) << what << ": status " << ran.status;
  EXPECT_EQ(ran.errors, "") << what;
  std::string now = ReadBytes(host.configuration).value_or("<no file>");
  bool headKept = now.compare(0, kOriginalSlots.size(), kOriginalSlots) == 0;
  EXPECT_TRUE(headKept) << what
                        << ": the original slots changed: " << Escaped(now);
  if (headKept) {
    EXPECT_TRUE(now == host.Before() || now == host.After())
        << what << ": status " << ran.status << " " << Escaped(ran.output)
        << ", after the original slots: "
        << Escaped(now.substr(kOriginalSlots.size()));
    if (ran.status == 0) {
      EXPECT_EQ(now, host.After()) << what << ": success without the change";
    }
  }
  EXPECT_TRUE(host.LocksKept(false)) << what;
  if (ran.status != 0) {
    EXPECT_TRUE(host.IsFailureLine(ran.output, ran.status))
        << what << ": status " << ran.status << ", " << Escaped(ran.output);
  } else {
    EXPECT_EQ(ran.output, "") << what;
  }

  Ran rerun = host.Register();
  EXPECT_EQ(rerun.status, 0) << what << ", then a clean run: " << rerun.output;
  EXPECT_EQ(ReadBytes(host.configuration), host.After())
      << what << ", then a clean run";
  EXPECT_EQ(ListBesideLock(host.korveld), host.Beside())
      << what << ", then a clean run";
  EXPECT_TRUE(host.LocksKept(true)) << what << ", then a clean run";
  if (host.action == Action::kUndo) {
    EXPECT_FALSE(fs::exists(host.undoFile)) << what << ", then a clean run";
  }
}

// A run of each kind, and a registration that meets a lock file wider
// than its rule, which it narrows: every call of the narrowing fails in
// turn too.
struct SweepCase {
  const char *name;
  Action action;
  bool wideLock;
};

class ErrorSweep : public testing::TestWithParam<SweepCase> {};

TEST_P(ErrorSweep, EveryFailedCallLeavesTheFileWholeAndSaysSo) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host(GetParam().action, GetParam().wideLock);
  if (host.action == Action::kUndo) {
    // The record of the registration that is undone, made as an installer
    // makes it.
    Host registering(Action::kRegister, false);
    registering.Reset();
    testing_support::Run run = registering.RunOf(toolPath);
    run.argv.insert(run.argv.end() - 1,
                    {"--undo-file", registering.undoFile.string()});
    Ran ran = RunProgram(run, registering.outputs.path());
    ASSERT_EQ(ran.status, 0) << ran.output;
    host.record = ReadBytes(registering.undoFile).value_or("");
  }
  const std::map<std::string, Count> counts = CountCalls(host);
  // Every run reads a file and writes one: a sweep without these has lost
  // track of the run.
  for (const char *kind : {"read", "write"}) {
    auto found = counts.find(kind);
    ASSERT_TRUE(found != counts.end() && found->second.during > 0) << kind;
  }
  EXPECT_EQ(ReadBytes(host.configuration), host.After());

  auto begin = std::chrono::steady_clock::now();
  int runs = 0;
  for (const auto &[kind, count] : counts) {
    if (kCannotFail.count(kind))
      continue;
    std::vector<std::string> errors = {kMemory.count(kind) ? "ENOMEM" : "EIO"};
    if (kInterruptible.count(kind))
      errors.push_back("EINTR");
    for (const std::string &error : errors) {
      for (int n = 1; n <= count.during; ++n) {
        host.Reset();
        std::string inject = "inject=";
        inject.append(kind).append(":").append(Failure(kind, error));
        inject.append(":when=").append(std::to_string(count.before + n));
        Ran ran = host.Register({stracePath, "-o", "/dev/null", "-e",
                                 "trace=" + kind, "-e", inject});
        ++runs;
        std::string what = kind;
        what.append(" #").append(std::to_string(n)).append(" ").append(error);
        Check(host, ran, what);
      }
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
          .count();
  std::string summary;
  for (const auto &[kind, count] : counts)
    if (count.during > 0 && !kCannotFail.count(kind))
      summary += " " + kind + ":" + std::to_string(count.during);
  std::printf("error sweep, %s: %d runs with one failed call in %.1f s;%s\n",
              GetParam().name, runs, seconds, summary.c_str());
  RecordProperty("runs", runs);
}

const SweepCase kSweeps[] = {
    {"Registration", Action::kRegister, false},
    {"Unregistration", Action::kUnregister, false},
    {"Undo", Action::kUndo, false},
    {"RegistrationWithAWideLockFile", Action::kRegister, true},
};

INSTANTIATE_TEST_SUITE_P(Run, ErrorSweep, testing::ValuesIn(kSweeps),
                         [](const auto &info) { return info.param.name; });

} // namespace

testing_support::ProgramOptionList testing_support::ProgramOptions() {
  return {{{"strace", &stracePath}}, "--strace=PATH", nullptr};
}
