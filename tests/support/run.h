// Running a program as a user runs it, for the tests that start the tool.
#ifndef INSTREG_TESTS_RUN_H
#define INSTREG_TESTS_RUN_H

#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

enum class Output {
  kCaptured,
  kClosed,
  kFull,
  // A pipe nobody reads any more: a write raises SIGPIPE, left at its
  // default disposition as a shell leaves it.
  kClosedPipe,
};

struct Run {
  std::vector<std::string> argv;        // argv[0] is the program's path
  std::optional<std::string> root;      // VXIPNPPATH; nullopt: unset
  Output output = Output::kCaptured;    // what standard output is
  std::optional<std::string> directory; // the current directory; nullopt: ours
};

struct Ran {
  int status = -1; // the exit status, or 128 + the signal that ended it
  bool signalled = false;
  std::string output; // standard output, when captured
  std::string errors; // standard error
  long peakKiB = 0;   // peak resident set
};

// A program started and not yet waited for, and the files its output goes
// to.
struct Started {
  pid_t pid = -1; // the program's own: it was exec'd in the child forked
  Output output = Output::kCaptured;
  std::string out; // standard output, when captured
  std::string err; // standard error
};

// Starts the program with standard input from /dev/null; its output goes to
// the files stdout and stderr in scratch.
Started Start(const Run &run, const std::filesystem::path &scratch);

// Waits for a started program to end, however it ends.
Ran Wait(const Started &started);

// Start, then Wait.
Ran RunProgram(const Run &run, const std::filesystem::path &scratch);

// Starts all the programs at the same instant, before waiting for any:
// each child is forked and blocks on a pipe until the last one is, then
// all exec. Each gets a directory of its own below scratch for its output.
std::vector<Ran> RunTogether(const std::vector<Run> &runs,
                             const std::filesystem::path &scratch);

// What a run of the tool does: a registration, its unregistration, or the
// undo of it from the record the registration made.
enum class Action { kRegister, kUnregister, kUndo };

// Turns the command line of a registration, whose last argument is the
// description, into the action's: --unregister before the description, or
// --undo with the record in its place.
void ArrangeFor(Action action, const std::string &undoFile,
                std::vector<std::string> *argv);

} // namespace testing_support

#endif
