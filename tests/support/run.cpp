/*
 * Forks and execs a program with its streams, directory and environment set up in the child, then
 * reaps it and gathers its exit status, peak memory and output files. A start hands back a pid and
 * two file paths, and the wait turns these into the result, so each start needs one wait. Runs
 * meant to overlap share a pipe as a gate, which holds every child just before exec.
 */
#include "run.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

namespace testing_support {
namespace {

// Starts the program; with a gate (a pipe's ends), the child waits until
// every write end of it is closed before it execs.
Started StartGated(const Run &run, const std::filesystem::path &scratch,
                   const int *gate) {
  Started started{-1, run.output, (scratch / "stdout").string(),
                  (scratch / "stderr").string()};
  // execv takes mutable pointers, so they point into this local copy, which must not change size
  // once they are taken.
  std::vector<std::string> argv = run.argv;
  std::vector<char *> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string &arg : argv)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  started.pid = fork();
  if (started.pid == 0) {
    int outFd =
        run.output == Output::kFull
            ? open("/dev/full", O_WRONLY)
            : open(started.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = open(started.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int inFd = open("/dev/null", O_RDONLY);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which exit would run
    // and flush a second time.
    if (outFd < 0 || errFd < 0 || inFd < 0 || dup2(inFd, 0) < 0 ||
        dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
      _exit(127);
    // Only after the opens, so that a relative scratch path still means the parent's directory; a
    // relative argv[0] is looked up from the new one.
    if (run.directory && chdir(run.directory->c_str()) != 0)
      _exit(127);
    if (run.output == Output::kClosed)
      close(1);
    if (run.output == Output::kClosedPipe) {
      int ends[2];
      if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], 1) < 0 ||
          close(ends[1]) != 0)
        _exit(127);
    }
    // Whatever this process does with SIGPIPE, the program starts with the
    // default that a shell gives it.
    signal(SIGPIPE, SIG_DFL);
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipeSignal, nullptr);
    if (run.root)
      setenv("VXIPNPPATH", run.root->c_str(), 1);
    else
      unsetenv("VXIPNPPATH");
    if (gate) {
      char any;
      // The child's own copy of the write end would keep its read from ever meeting end of file.
      close(gate[1]);
      while (read(gate[0], &any, 1) < 0 && errno == EINTR) {
      }
      close(gate[0]);
    }
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  return started;
}

} // namespace

Started Start(const Run &run, const std::filesystem::path &scratch) {
  return StartGated(run, scratch, nullptr);
}

Ran Wait(const Started &started) {
  Ran ran;
  int status = 0;
  struct rusage usage {};
  // A failed fork left pid at -1, which wait4 would take as any child.
  if (started.pid < 0 ||
      wait4(started.pid, &status, 0, &usage) != started.pid) {
    ran.errors = "cannot run the program";
    return ran;
  }
  ran.signalled = WIFSIGNALED(status);
  // An end by SIGPIPE, signal 13, gives 141.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.peakKiB = usage.ru_maxrss;
  if (started.output == Output::kCaptured)
    ran.output = ReadBytes(started.out).value_or("");
  ran.errors = ReadBytes(started.err).value_or("");
  return ran;
}

Ran RunProgram(const Run &run, const std::filesystem::path &scratch) {
  return Wait(Start(run, scratch));
}

std::vector<Ran> RunTogether(const std::vector<Run> &runs,
                             const std::filesystem::path &scratch) {
  int gate[2];
  // Close-on-exec keeps the gate out of the programs; without a pipe every result stays at status
  // -1.
  if (pipe2(gate, O_CLOEXEC) != 0)
    return std::vector<Ran>(runs.size());
  std::vector<Started> started;
  started.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::filesystem::path own = scratch / std::to_string(i);
    std::filesystem::create_directory(own);
    started.push_back(StartGated(runs[i], own, gate));
  }
  // Every child is forked and waits: closing the gate lets them all go at
  // once.
  close(gate[1]);
  close(gate[0]);
  std::vector<Ran> ran;
  ran.reserve(started.size());
  // Waited for in starting order, so result i belongs to run i.
  for (const Started &s : started)
    ran.push_back(Wait(s));
  return ran;
}

void ArrangeFor(Action action, const std::string &undoFile,
                std::vector<std::string> *argv) {
  // {tool, description} becomes {tool, --unregister, description}; argv must not be empty.
  if (action == Action::kUnregister)
    argv->insert(argv->end() - 1, "--unregister");
  if (action == Action::kUndo) {
    argv->back() = "--undo";
    argv->push_back(undoFile);
  }
}

} // namespace testing_support
