// Running a program as a user runs it, for the tests that start the tool.
#ifndef INSTREG_TESTS_RUN_H
#define INSTREG_TESTS_RUN_H

#include <filesystem>
#include <optional>
#include <string>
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

// Runs the program with standard input from /dev/null; its output goes to
// files in scratch.
Ran RunProgram(const Run &run, const std::filesystem::path &scratch);

// Starts all the programs before waiting for any; each gets a directory of
// its own below scratch for its output.
std::vector<Ran> RunTogether(const std::vector<Run> &runs,
                             const std::filesystem::path &scratch);

} // namespace testing_support

#endif
