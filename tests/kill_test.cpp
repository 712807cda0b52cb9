// Kills instreg at random moments of its write, while its temporary file
// stands, in a registration into a large configuration, and in the
// unregistration and the undo of that registration, on the Linux build
// and on the Windows build under Wine: each run replaces the file once,
// whole, so whatever the moment of the kill, the file is byte for byte
// the one before the run or the one after it, and the next run completes
// the run's work and removes what the killed one left.
//
//   kill_test --tool=PATH [--launcher=PATH]
//
// With --launcher the tool is the Windows program, run through it. The
// delays only spread the kills over the write; nothing here is timed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <sys/inotify.h>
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
using Clock = std::chrono::steady_clock;
using testing_support::ListDirectory;
using testing_support::ReadBytes;
using testing_support::Started;
using testing_support::WriteBytes;

using testing_support::toolPath;
std::string launcherPath;

// Kills of a registration, and of each run that takes one back.
constexpr int kKills = 120;
constexpr int kKillsOfATakingBack = 60;

bool OnWindows() {
  return !launcherPath.empty();
}

// Slots enough that the write takes a while: its temporary file stands some
// milliseconds, on Linux mostly for the flush. The Windows build takes far
// longer over each run's slot search under Wine, so that a tenth of the
// file there makes a write as long.
long SlotCount() {
  return OnWindows() ? 2000 : 20000;
}

const char *const kDescription = testing_support::kNewModelDescription;

constexpr int kOriginal = 0;
constexpr int kRegistered = 1;

// The only states a registration may leave, written out: the original and
// the whole registration, whose new slot is the one the benchmark's floors
// write too. A new section goes at the end without a blank line, since this
// file keeps none between its sections.
std::vector<std::string> States(long slots) {
  std::string lines = testing_support::SlotLines(slots);
  return {"[DEFINES]\r\nNumOfInstr=" + std::to_string(slots) + "\r\n" + lines,
          "[DEFINES]\r\nNumOfInstr=" + std::to_string(slots + 1) + "\r\n" +
              lines + testing_support::RegisteredSlotLines(slots + 1)};
}

bool EndsWith(const std::string &text, const std::string &tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The construction above, for both sizes, is what every kill is judged
// by: checked against bytes written out by hand.
struct StatesCase {
  long slots;
  std::size_t originalSize;   // 119 bytes and twice the digits of n a slot
  const char *originalHead;   // its first 64 bytes
  const char *originalTail;   // its last slot
  const char *registeredHead; // the [DEFINES] section
  const char *newSlot;        // the new slot's header
  std::size_t registeredSize;
};

// The new slot after its header, in both sizes.
const std::string kNewSlotKeys = "ModelCode=NEWMODEL\r\n"
                                 "Description=The new model under test\r\n"
                                 "Manufacturer=Korveld Instruments\r\n"
                                 "Driver=newmodel_64.dll\r\n"
                                 "Interface=GPIB,USB,LAN\r\n"
                                 "Firmware=1.0.0\r\n";

const StatesCase kStatesCases[] = {
    {2000, 251814u,
     "[DEFINES]\r\nNumOfInstr=2000\r\n"
     "[INSTR1]\r\nModelCode=KV000001\r\n"
     "Descri",
     "Interface=GPIB\r\n"
     "[INSTR2000]\r\nModelCode=KV002000\r\n"
     "Description=Korveld model 2000\r\n"
     "Manufacturer=Korveld\r\n"
     "Driver=kv002000_64.dll\r\n"
     "Interface=GPIB\r\n",
     "[DEFINES]\r\nNumOfInstr=2001\r\n", "[INSTR2001]\r\n", 251814u + 169u},
    {20000, 2557817u,
     "[DEFINES]\r\nNumOfInstr=20000\r\n"
     "[INSTR1]\r\nModelCode=KV000001\r\n"
     "Descr",
     "Interface=GPIB\r\n"
     "[INSTR20000]\r\nModelCode=KV020000\r\n"
     "Description=Korveld model 20000\r\n"
     "Manufacturer=Korveld\r\n"
     "Driver=kv020000_64.dll\r\n"
     "Interface=GPIB\r\n",
     "[DEFINES]\r\nNumOfInstr=20001\r\n", "[INSTR20001]\r\n", 2557817u + 170u},
};

TEST(States, AreTheOriginalAndTheWholeRegistration) {
  for (const StatesCase &c : kStatesCases) {
    SCOPED_TRACE(std::to_string(c.slots) + " slots");
    std::vector<std::string> states = States(c.slots);
    ASSERT_EQ(states.size(), 2u);
    const std::string &original = states[kOriginal];
    const std::string &registered = states[kRegistered];
    EXPECT_EQ(original.size(), c.originalSize);
    EXPECT_EQ(original.substr(0, 64), c.originalHead);
    EXPECT_TRUE(EndsWith(original, c.originalTail));
    // The registration: the count raised, every slot kept, the new one
    // last.
    std::size_t head = std::string(c.registeredHead).size();
    EXPECT_EQ(registered.substr(0, head), c.registeredHead);
    EXPECT_EQ(registered.substr(head, original.size() - head),
              original.substr(head));
    EXPECT_TRUE(EndsWith(registered, c.originalTail + std::string(c.newSlot) +
                                         kNewSlotKeys));
    EXPECT_EQ(registered.size(), c.registeredSize);
  }
}

// A path of this machine as the program under test spells it.
std::string Native(const fs::path &path) {
  if (!OnWindows())
    return path.string();
  std::string text = path.string();
  for (char &c : text)
    if (c == '/')
      c = '\\';
  return "Z:" + text;
}

using testing_support::Action;

std::string NameOf(Action action) {
  switch (action) {
  case Action::kRegister:
    return "Registration";
  case Action::kUnregister:
    return "Unregistration";
  case Action::kUndo:
    return "Undo";
  }
  return "";
}

// A framework root holding a fresh copy of the configuration, as the
// program under test names it, and for an undo the record to undo.
struct Root : testing_support::FrameworkRoot {
  explicit Root(const std::string &bytes, Action action = Action::kRegister,
                const std::string &record = "")
      : action(action) {
    Write(bytes, kDescription);
    if (action == Action::kUndo)
      WriteBytes(undoFile, record);
  }

  Action action;
  fs::path undoFile = dir.path() / "newmodel.undo";

  std::vector<std::string> Argv() const {
    std::vector<std::string> argv;
    if (OnWindows())
      argv.push_back(launcherPath);
    argv.push_back(toolPath);
    argv.push_back(Native(description));
    testing_support::ArrangeFor(action, Native(undoFile), &argv);
    return argv;
  }
  std::string NativeVariable() const {
    return Native(root) + (OnWindows() ? "\\" : "/");
  }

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

// The record a registration of the original with --undo-file makes, the
// same for every copy of it: made once, by a clean run.
std::string UndoRecord(const std::vector<std::string> &states) {
  static const std::string record = [&] {
    Root root(states[0]);
    testing_support::Run run;
    run.argv = root.Argv();
    run.argv.insert(run.argv.end() - 1, {"--undo-file", Native(root.undoFile)});
    run.root = root.NativeVariable();
    testing_support::Ran ran =
        testing_support::RunProgram(run, root.outputs.path());
    EXPECT_EQ(ran.status, 0) << ran.output << ran.errors;
    EXPECT_EQ(ReadBytes(root.configuration), states[1]);
    return ReadBytes(root.undoFile).value_or("");
  }();
  return record;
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

// The states a run of the action goes between, before and after.
struct Change {
  Action action;
  int before;
  int after;
};

Change ChangeOf(Action action) {
  if (action == Action::kRegister)
    return {action, kOriginal, kRegistered};
  return {action, kRegistered, kOriginal};
}

struct Tally {
  int inState[2] = {};
  int finishedFirst = 0; // the run ended before the kill came
  int leftTemporary = 0; // a killed run's temporary file was there
};

// The names of the temporary files of a write: 16 hex digits, on both
// builds.
bool IsTemporary(const std::string &name) {
  static const std::regex kTemporary(R"(\.durivor\.ini\.tmp[0-9A-Fa-f]{16})");
  return std::regex_match(name, kTemporary);
}

// On Linux every other kill meets a lock file wider than its rule (0644,
// as `touch` leaves it, where the rule gives 0600), which the run narrows
// before it writes, and beside it an earlier build's lock file, which no
// run may touch.
struct WideLock {
  explicit WideLock(const Root &root)
      : lock(root.lockFile), old(root.korveld / ".durivor.ini.lock") {
    WriteBytes(lock, "");
    chmod(lock.c_str(), 0644);
    WriteBytes(old, "an earlier build's\n");
    chmod(old.c_str(), 0644);
  }

  // The earlier build's lock file as it was, and the lock file narrowed.
  void ExpectKept() const {
    struct stat st {};
    ASSERT_EQ(stat(old.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(ReadBytes(old), "an earlier build's\n");
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
  }

  fs::path lock, old;
};

// What a kill may leave beside the file: the lock file (and an earlier
// build's), and the temporary file of a write that had not committed.
void ExpectOnlyWhatAKillLeaves(const fs::path &korveld, Tally &tally) {
  for (const auto &entry : fs::directory_iterator(korveld)) {
    std::string name = entry.path().filename().string();
    if (name == "durivor.ini" || name == ".durivor.ini.lck" ||
        name == ".durivor.ini.lock")
      continue;
    EXPECT_TRUE(IsTemporary(name)) << name;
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

// The names that come and go in a directory, watched from before a run
// starts, so that no moment of the run passes unseen.
class DirectoryWatch {
public:
  explicit DirectoryWatch(const fs::path &directory)
      : fd_(inotify_init1(IN_CLOEXEC)),
        watch_(inotify_add_watch(fd_, directory.c_str(),
                                 IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                     IN_DELETE)) {}
  ~DirectoryWatch() { close(fd_); }
  DirectoryWatch(const DirectoryWatch &) = delete;
  DirectoryWatch &operator=(const DirectoryWatch &) = delete;

  // Waits, up to a generous deadline, for a name that named to come (by
  // creation or rename; IN_CREATE) or go (IN_MOVED_FROM, IN_DELETE);
  // false when it did not.
  bool Await(std::uint32_t events,
             const std::function<bool(const std::string &)> &named) {
    if (fd_ < 0 || watch_ < 0)
      return false;
    if (events & IN_CREATE)
      events |= IN_MOVED_TO;
    if (events & IN_MOVED_FROM)
      events |= IN_DELETE;
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      for (; next_ < got_;) {
        const auto *event =
            reinterpret_cast<const inotify_event *>(buffer_ + next_);
        next_ += ssize_t(sizeof(inotify_event) + event->len);
        if ((event->mask & events) && event->len > 0 && named(event->name))
          return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      pollfd ready{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, int(left.count())) <= 0)
        return false;
      next_ = 0;
      got_ = read(fd_, buffer_, sizeof buffer_);
    }
  }

private:
  int fd_;
  int watch_;
  alignas(inotify_event) char buffer_[4096];
  ssize_t got_ = 0;
  ssize_t next_ = 0;
};

bool IsLockFile(const std::string &name) {
  return name == ".durivor.ini.lck";
}

// A clean run on what a kill left: the run's work completes, and the
// killed run's temporary file goes (and an undo's record, once done with).
void ExpectCompletedByACleanRun(const std::vector<std::string> &states,
                                const Root &root,
                                const std::optional<WideLock> &wide = {}) {
  testing_support::Ran clean = root.CleanRun();
  EXPECT_EQ(clean.status, 0) << clean.output << clean.errors;
  EXPECT_EQ(StateOf(states, ReadBytes(root.configuration).value_or("")),
            ChangeOf(root.action).after);
  EXPECT_EQ(ListDirectory(root.korveld),
            wide ? ".durivor.ini.lck\n.durivor.ini.lock\ndurivor.ini\n"
                 : ".durivor.ini.lck\ndurivor.ini\n");
  EXPECT_EQ(fs::exists(root.undoFile), false);
  if (wide)
    wide->ExpectKept();
}

// Kills one run at delay after its temporary file appeared, and checks the
// file and what the next run makes of it.
void KillOnce(const std::vector<std::string> &states, Action action,
              Clock::duration delay, bool wideLock, Tally &tally) {
  Root root(states[ChangeOf(action).before], action,
            action == Action::kUndo ? UndoRecord(states) : "");
  std::optional<WideLock> wide;
  if (wideLock)
    wide.emplace(root);
  DirectoryWatch watch(root.korveld);
  Started run = Start(root);
  ASSERT_GT(run.pid, 0);
  bool appeared = watch.Await(IN_CREATE, IsTemporary);
  bool killed = KillAfter(run, delay);
  ASSERT_TRUE(appeared) << "no temporary file" << Said(run);
  if (!killed)
    ++tally.finishedFirst;

  std::optional<std::string> after = ReadBytes(root.configuration);
  int state = after ? StateOf(states, *after) : -1;
  ASSERT_GE(state, 0) << "after a kill "
                      << std::chrono::duration<double>(delay).count()
                      << " s into the write the file is none of the states: "
                      << (after ? std::to_string(after->size()) + " bytes"
                                : std::string("it cannot be read"))
                      << "; the directory holds\n"
                      << ListDirectory(root.korveld) << Said(run);
  ++tally.inState[state];
  if (killed)
    ExpectOnlyWhatAKillLeaves(root.korveld, tally);
  if (wide)
    wide->ExpectKept();
  ExpectCompletedByACleanRun(states, root, wide);
}

// How long clean runs take, the longest of a few, and how long their
// temporary file stands, from its creation to its rename over the file,
// the shortest: the flush of a write may take twice as long as another's,
// and kills spread over a span no write falls short of mostly land while
// the file stands.
struct Durations {
  Clock::duration run{};
  Clock::duration write = Clock::duration::max();
};

Durations CleanRunDurations(const std::vector<std::string> &states,
                            Action action) {
  static std::map<Action, Durations> took;
  if (auto known = took.find(action); known != took.end())
    return known->second;
  std::string record = action == Action::kUndo ? UndoRecord(states) : "";
  const Change change = ChangeOf(action);
  took[action] = [&] {
    // Wine's first start of a program is far slower than the others.
    Root warmUp(states[change.before], action, record);
    warmUp.CleanRun();
    Durations durations;
    for (int r = 0; r < 5; ++r) {
      Root root(states[change.before], action, record);
      DirectoryWatch watch(root.korveld);
      Clock::time_point start = Clock::now();
      Started run = Start(root);
      bool created = watch.Await(IN_CREATE, IsTemporary);
      Clock::time_point writing = Clock::now();
      bool renamed = watch.Await(IN_MOVED_FROM, IsTemporary);
      durations.write = std::min(durations.write, Clock::now() - writing);
      testing_support::Ran ran = testing_support::Wait(run);
      durations.run = std::max(durations.run, Clock::now() - start);
      EXPECT_TRUE(created && renamed) << "no temporary file came and went";
      EXPECT_EQ(ran.status, 0) << ran.output << ran.errors;
      EXPECT_EQ(StateOf(states, ReadBytes(root.configuration).value_or("")),
                change.after);
    }
    return durations;
  }();
  return took[action];
}

class Kill : public testing::Test {
protected:
  void SetUp() override {
    clean_ = CleanRunDurations(states_, Action::kRegister);
    ASSERT_FALSE(HasFailure()) << "a clean run does not register";
  }

  std::vector<std::string> states_ = States(SlotCount());
  Durations clean_;
};

class KillEach : public testing::TestWithParam<Action> {
protected:
  void SetUp() override {
    clean_ = CleanRunDurations(states_, GetParam());
    ASSERT_FALSE(HasFailure()) << "a clean run does not do its work";
  }

  std::vector<std::string> states_ = States(SlotCount());
  Durations clean_;
};

// The pid started is the program itself, not a launcher that leaves it
// running: killed as its lock file appears, before it has written, the run
// never writes, however long one waits.
TEST_F(Kill, StopsTheProgramItself) {
  Root root(states_[0]);
  DirectoryWatch watch(root.korveld);
  Started run = Start(root);
  ASSERT_GT(run.pid, 0);
  bool appeared = watch.Await(IN_CREATE, IsLockFile);
  bool killed = KillAfter(run, Clock::duration::zero());
  ASSERT_TRUE(appeared) << "no lock file" << Said(run);
  ASSERT_TRUE(killed) << "the run finished first" << Said(run);
  std::this_thread::sleep_for(clean_.run * 2);
  EXPECT_EQ(StateOf(states_, ReadBytes(root.configuration).value_or("")),
            kOriginal)
      << Said(run);
  ExpectCompletedByACleanRun(states_, root);
}

// The kills come at random moments of the write and a little after it:
// most find the temporary file standing, and the file is still the one
// before the run or the one after it: the original or the whole
// registration.
TEST_P(KillEach, LeavesTheFileBeforeOrAfter) {
  const Action action = GetParam();
  const int kills = action == Action::kRegister ? kKills : kKillsOfATakingBack;
  std::mt19937 random(20261218);
  std::uniform_int_distribution<Clock::rep> delays(0, clean_.write.count() * 5 /
                                                          4);
  // Apart by whether the run met a wide lock file: each half's kills must
  // land while its temporary file stands.
  Tally tally[2];
  int killed[2] = {};
  for (int k = 0; k < kills && !HasFatalFailure(); ++k) {
    SCOPED_TRACE("kill " + std::to_string(k));
    bool wide = !OnWindows() && k % 2;
    KillOnce(states_, action, Clock::duration(delays(random)), wide,
             tally[wide]);
    ++killed[wide];
  }

  std::printf("%s: temporary file stood %.4f s; %d kills:\n",
              NameOf(action).c_str(),
              std::chrono::duration<double>(clean_.write).count(), kills);
  for (int wide : {0, 1}) {
    if (killed[wide] == 0)
      continue;
    const Tally &t = tally[wide];
    std::printf("  %s lock file, %d kills: original: %d, registered: %d\n",
                wide ? "wide" : "plain", killed[wide], t.inState[kOriginal],
                t.inState[kRegistered]);
    std::printf("    run finished before its kill: %d; temporary file left: "
                "%d\n",
                t.finishedFirst, t.leftTemporary);
    if (!HasFatalFailure()) {
      EXPECT_GE(t.leftTemporary * 4, killed[wide])
          << "too few kills landed while the temporary file stood, with a "
          << (wide ? "wide" : "plain") << " lock file";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kill, KillEach,
                         testing::Values(Action::kRegister, Action::kUnregister,
                                         Action::kUndo),
                         [](const auto &info) { return NameOf(info.param); });

} // namespace

testing_support::ProgramOptionList testing_support::ProgramOptions() {
  return {{{"launcher", &launcherPath}}, "[--launcher=PATH]", nullptr};
}
