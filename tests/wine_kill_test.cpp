// Kills instreg.exe under Wine at random moments of a registration into a
// configuration of 2,000 slots, and holds the Windows build to what the
// Linux build promises: a registration replaces the file once, whole, so
// whatever the moment of the kill, the file is byte for byte the original
// or the whole registration, and the next run completes the registration
// and removes what the killed one left.
//
//   wine_kill_test --tool=PATH --launcher=PATH
//
// The delays only spread the kills over a run; nothing here is timed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <random>
#include <regex>
#include <string>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/arguments.h"
#include "support/files.h"
#include "support/framework_root.h"
#include "support/large_configuration.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::ListDirectory;
using testing_support::ReadBytes;
using testing_support::ScratchDir;
using testing_support::Started;
using testing_support::WriteBytes;

std::string toolPath;
std::string launcherPath;

constexpr long kSlots = 2000;
constexpr int kKills = 120;

std::string Slots() {
  return testing_support::SlotLines(kSlots);
}

const char *const kDescription = testing_support::kNewModelDescription;

constexpr int kOriginal = 0;
constexpr int kRegistered = 1;

// The only states a registration may leave, written out: the original and
// the whole registration, whose new slot is the one the benchmark's floors
// write too. A new section goes at the end without a blank line, since this
// file keeps none between its sections.
std::vector<std::string> States() {
  return {"[DEFINES]\r\nNumOfInstr=2000\r\n" + Slots(),
          "[DEFINES]\r\nNumOfInstr=2001\r\n" + Slots() +
              testing_support::RegisteredSlotLines(kSlots + 1)};
}

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The construction above is what every kill is judged by, checked against
// bytes written out by hand.
TEST(States, AreTheOriginalAndTheWholeRegistration) {
  std::vector<std::string> states = States();
  ASSERT_EQ(states.size(), 2u);
  // 28 bytes of [DEFINES], 119 bytes and twice the digits of n per slot.
  EXPECT_EQ(states[kOriginal].size(), 251814u);
  EXPECT_EQ(states[kOriginal].substr(0, 64),
            "[DEFINES]\r\nNumOfInstr=2000\r\n"
            "[INSTR1]\r\nModelCode=KV000001\r\n"
            "Descri");
  EXPECT_TRUE(EndsWith(states[kOriginal],
                       "Interface=GPIB\r\n"
                       "[INSTR2000]\r\nModelCode=KV002000\r\n"
                       "Description=Korveld model 2000\r\n"
                       "Manufacturer=Korveld\r\n"
                       "Driver=kv002000_64.dll\r\n"
                       "Interface=GPIB\r\n"));
  EXPECT_TRUE(EndsWith(states[kRegistered],
                       "Driver=kv002000_64.dll\r\n"
                       "Interface=GPIB\r\n"
                       "[INSTR2001]\r\n"
                       "ModelCode=NEWMODEL\r\n"
                       "Description=The new model under test\r\n"
                       "Manufacturer=Korveld Instruments\r\n"
                       "Driver=newmodel_64.dll\r\n"
                       "Interface=GPIB,USB,LAN\r\n"
                       "Firmware=1.0.0\r\n"));
  EXPECT_EQ(states[kRegistered].substr(0, 28),
            "[DEFINES]\r\nNumOfInstr=2001\r\n");
  EXPECT_EQ(states[kRegistered].substr(28, states[kOriginal].size() - 28),
            states[kOriginal].substr(28));
  EXPECT_EQ(states[kRegistered].size(), 251814u + 169u);
}

// A path of this machine as the Windows program spells it.
std::string Native(const fs::path &path) {
  std::string text = path.string();
  for (char &c : text)
    if (c == '/')
      c = '\\';
  return "Z:" + text;
}

// A framework root holding a fresh copy of the configuration, as the
// Windows program names it.
struct Root : testing_support::FrameworkRoot {
  explicit Root(const std::string &bytes) { Write(bytes, kDescription); }

  std::vector<std::string> Argv() const {
    return {launcherPath, toolPath, Native(description)};
  }
  std::string NativeVariable() const { return Native(root) + "\\"; }

  testing_support::Ran CleanRun() const {
    testing_support::Run run;
    run.argv = Argv();
    run.root = NativeVariable();
    return testing_support::RunProgram(run, outputs.path());
  }
};

// What a started run printed, kept beside the framework root, so that a
// failure can tell what the run said (Wine's own errors included).
std::string Said(const Started &run) {
  return "; the run printed \"" + ReadBytes(run.out).value_or("") +
         "\" and on standard error \"" + ReadBytes(run.err).value_or("") + "\"";
}

// Starts the tool. The launcher and Debian's Wine loader exec into the
// Windows process, so this pid is the Windows program.
Started Start(const Root &root) {
  fs::path outputs = root.dir.path() / "killed";
  fs::create_directory(outputs);
  testing_support::Run run;
  run.argv = root.Argv();
  run.root = root.NativeVariable();
  return testing_support::Start(run, outputs);
}

// The index of the state the bytes are, or -1.
int StateOf(const std::vector<std::string> &states, const std::string &bytes) {
  for (std::size_t s = 0; s < states.size(); ++s)
    if (bytes == states[s])
      return int(s);
  return -1;
}

struct Tally {
  int inState[2] = {};
  int finishedFirst = 0; // the run ended before the kill came
  int leftTemporary = 0; // a killed run's temporary file was there
};

// What a kill may leave beside the file: the lock file, and the temporary
// file of a write that had not committed.
void ExpectOnlyWhatAKillLeaves(const fs::path &korveld, Tally &tally) {
  static const std::regex kTemporary(R"(\.durivor\.ini\.tmp[0-9A-Fa-f]{16})");
  for (const auto &entry : fs::directory_iterator(korveld)) {
    std::string name = entry.path().filename().string();
    if (name == "durivor.ini" || name == ".durivor.ini.lock")
      continue;
    EXPECT_TRUE(std::regex_match(name, kTemporary)) << name;
    ++tally.leftTemporary;
  }
}

// Sends SIGKILL to a run after delay and waits for it; true when the kill
// ended it, false when it had finished first.
bool KillAfter(const Started &run, Clock::duration delay) {
  std::this_thread::sleep_for(delay);
  kill(run.pid, SIGKILL);
  testing_support::Ran ran = testing_support::Wait(run);
  if (ran.status < 0) {
    ADD_FAILURE() << "lost the run";
    return false;
  }
  if (ran.signalled && ran.status == 128 + SIGKILL)
    return true;
  EXPECT_TRUE(!ran.signalled && ran.status == 0)
      << "status " << ran.status << Said(run);
  return false;
}

// Waits, up to a generous deadline, for the lock file to appear in the
// directory: the moment a run has begun its registration and has not
// written yet. Watching starts before the run does, so that the moment
// cannot pass unseen.
class LockFileWatch {
public:
  explicit LockFileWatch(const fs::path &directory)
      : fd_(inotify_init1(IN_CLOEXEC)),
        watch_(inotify_add_watch(fd_, directory.c_str(),
                                 IN_CREATE | IN_MOVED_TO)) {}
  ~LockFileWatch() { close(fd_); }
  LockFileWatch(const LockFileWatch &) = delete;
  LockFileWatch &operator=(const LockFileWatch &) = delete;

  bool Appeared() {
    if (fd_ < 0 || watch_ < 0)
      return false;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, int(left.count())) <= 0)
        return false;
      ssize_t got = read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto *event =
            reinterpret_cast<const inotify_event *>(buffer + at);
        if (event->len > 0 && std::string(event->name) == ".durivor.ini.lock")
          return true;
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
  }

private:
  int fd_;
  int watch_;
};

// A clean run on what a kill left: the registration completes, and the
// killed run's temporary file goes.
void ExpectCompletedByACleanRun(const std::vector<std::string> &states,
                                const Root &root) {
  testing_support::Ran clean = root.CleanRun();
  EXPECT_EQ(clean.status, 0) << clean.output << clean.errors;
  EXPECT_EQ(StateOf(states, ReadBytes(root.configuration).value_or("")),
            kRegistered);
  EXPECT_EQ(ListDirectory(root.korveld), ".durivor.ini.lock\ndurivor.ini\n");
}

// Kills one run after delay and checks the file and what the next run
// makes of it.
void KillOnce(const std::vector<std::string> &states, Clock::duration delay,
              Tally &tally) {
  Root root(states[0]);
  Started run = Start(root);
  ASSERT_GT(run.pid, 0);
  bool killed = KillAfter(run, delay);
  if (!killed)
    ++tally.finishedFirst;

  std::optional<std::string> after = ReadBytes(root.configuration);
  int state = after ? StateOf(states, *after) : -1;
  ASSERT_GE(state, 0) << "after a kill at "
                      << std::chrono::duration<double>(delay).count()
                      << " s the file is none of the states: "
                      << (after ? std::to_string(after->size()) + " bytes"
                                : std::string("it cannot be read"))
                      << "; the directory holds\n"
                      << ListDirectory(root.korveld) << Said(run);
  ++tally.inState[state];
  if (killed)
    ExpectOnlyWhatAKillLeaves(root.korveld, tally);
  ExpectCompletedByACleanRun(states, root);
}

// The duration of one whole registration, measured once, to spread the
// kills over.
Clock::duration CleanRunDuration(const std::vector<std::string> &states) {
  static Clock::duration took = [&] {
    Root warmUp(states[0]);
    warmUp.CleanRun();
    Root root(states[0]);
    Clock::time_point start = Clock::now();
    testing_support::Ran ran = root.CleanRun();
    Clock::duration duration = Clock::now() - start;
    EXPECT_EQ(ran.status, 0) << ran.output << ran.errors;
    EXPECT_EQ(StateOf(states, ReadBytes(root.configuration).value_or("")),
              kRegistered);
    return duration;
  }();
  return took;
}

class Kill : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_FALSE(toolPath.empty() || launcherPath.empty())
        << "needs --tool and --launcher";
    clean_ = CleanRunDuration(states_);
    ASSERT_FALSE(HasFailure()) << "a clean run does not register";
  }

  std::vector<std::string> states_ = States();
  Clock::duration clean_{};
};

// The pid started is the Windows program itself, not a launcher that
// leaves it running: killed as its lock file appears, before it has
// written, the run never writes, however long one waits.
TEST_F(Kill, StopsTheWindowsProgramItself) {
  Root root(states_[0]);
  LockFileWatch watch(root.korveld);
  Started run = Start(root);
  ASSERT_GT(run.pid, 0);
  bool appeared = watch.Appeared();
  bool killed = KillAfter(run, Clock::duration::zero());
  ASSERT_TRUE(appeared) << "no lock file" << Said(run);
  ASSERT_TRUE(killed) << "the run finished first" << Said(run);
  std::this_thread::sleep_for(clean_ * 2);
  EXPECT_EQ(StateOf(states_, ReadBytes(root.configuration).value_or("")),
            kOriginal)
      << Said(run);
  ExpectCompletedByACleanRun(states_, root);
}

TEST_F(Kill, LeavesTheOriginalOrTheWholeRegistration) {
  std::mt19937 random(20261218);
  std::uniform_int_distribution<Clock::rep> delays(0, clean_.count() * 6 / 5);
  Tally tally;
  for (int k = 0; k < kKills && !HasFatalFailure(); ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    KillOnce(states_, Clock::duration(delays(random)), tally);
  }

  std::printf("clean run %.3f s; %d kills:\n",
              std::chrono::duration<double>(clean_).count(), kKills);
  std::printf("  original: %d, registered: %d\n", tally.inState[kOriginal],
              tally.inState[kRegistered]);
  std::printf("  run finished before its kill: %d; temporary file left: %d\n",
              tally.finishedFirst, tally.leftTemporary);
}

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing_support::ParseOptions(
          argc, argv, {{"tool", &toolPath}, {"launcher", &launcherPath}},
          "--tool=PATH --launcher=PATH"))
    return 2;
  return RUN_ALL_TESTS();
}
