// Every system call of a registration fails once, one run per call: the
// calls of a clean run are counted first, then for each kind of call and
// each N the N-th call gets an error from strace. Whatever fails, the run
// either registers the model or says why in its one line, and the file is
// left as it was or holds the whole registration; a clean run then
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

struct Host : testing_support::FrameworkRoot {
  // The same paths for every run, so that every run makes the same calls.
  void Reset() {
    fs::remove_all(korveld);
    Write(kStates.front(), kDescription);
  }

  Ran Register(const std::vector<std::string> &prefix = {}) {
    return RunProgram(RunOf(toolPath, prefix), outputs.path());
  }

  // The lines a failed run may print, with the status each goes with.
  bool IsFailureLine(const std::string &line, int status) const {
    std::string target = configuration.string();
    if (line == "Can't access file \"" + target + "\"\n" ||
        line == "Can't write to file \"" + target + "\"\n")
      return status == 2;
    std::string source =
        "Error reading source file \"" + description.string() + "\" (";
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
  // The run's work starts with its first path, the description's: every
  // path is walked from "/" a name at a time, and nothing before the run
  // opens "/" itself.
  std::string marker = "openat(AT_FDCWD, \"/\", ";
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
    std::size_t state = 0;
    while (state < kStates.size() && kStates[state] != now)
      ++state;
    EXPECT_LT(state, kStates.size())
        << what << ": status " << ran.status << " " << Escaped(ran.output)
        << ", after the original slots: "
        << Escaped(now.substr(kOriginalSlots.size()));
    if (ran.status == 0) {
      EXPECT_EQ(state, kStates.size() - 1)
          << what << ": success without the whole registration";
    }
  }
  if (ran.status != 0) {
    EXPECT_TRUE(host.IsFailureLine(ran.output, ran.status))
        << what << ": status " << ran.status << ", " << Escaped(ran.output);
  } else {
    EXPECT_EQ(ran.output, "") << what;
  }

  Ran rerun = host.Register();
  EXPECT_EQ(rerun.status, 0) << what << ", then a clean run: " << rerun.output;
  EXPECT_EQ(ReadBytes(host.configuration), kStates.back())
      << what << ", then a clean run";
  EXPECT_EQ(ListBesideLock(host.korveld), "durivor.ini\n")
      << what << ", then a clean run";
}

TEST(ErrorSweep, EveryFailedCallLeavesTheFileWholeAndSaysSo) {
  if (stracePath.empty())
    GTEST_SKIP() << "needs strace";
  Host host;
  const std::map<std::string, Count> counts = CountCalls(host);
  // A registration reads two files and writes one: a sweep without these
  // has lost track of the run.
  for (const char *kind : {"read", "write"}) {
    auto found = counts.find(kind);
    ASSERT_TRUE(found != counts.end() && found->second.during > 0) << kind;
  }
  EXPECT_EQ(ReadBytes(host.configuration), kStates.back());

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
  std::printf("error sweep: %d runs with one failed call in %.1f s;%s\n", runs,
              seconds, summary.c_str());
  RecordProperty("runs", runs);
}

} // namespace

testing_support::ProgramOptionList testing_support::ProgramOptions() {
  return {{{"strace", &stracePath}}, "--strace=PATH", nullptr};
}
