#include "run.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"

namespace testing_support {

Ran RunProgram(const Run &run, const std::filesystem::path &scratch) {
  std::string out = (scratch / "stdout").string();
  std::string err = (scratch / "stderr").string();
  std::vector<std::string> argv = run.argv;
  std::vector<char *> pointers;
  pointers.reserve(argv.size() + 1);
  for (std::string &arg : argv)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);

  pid_t child = fork();
  if (child == 0) {
    int outFd = run.output == Output::kFull
                    ? open("/dev/full", O_WRONLY)
                    : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int inFd = open("/dev/null", O_RDONLY);
    if (outFd < 0 || errFd < 0 || inFd < 0 || dup2(inFd, 0) < 0 ||
        dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0)
      _exit(127);
    if (run.output == Output::kClosed)
      close(1);
    if (run.root)
      setenv("VXIPNPPATH", run.root->c_str(), 1);
    else
      unsetenv("VXIPNPPATH");
    execv(pointers[0], pointers.data());
    _exit(127);
  }
  Ran ran;
  int status = 0;
  struct rusage usage {};
  if (child < 0 || wait4(child, &status, 0, &usage) != child) {
    ran.errors = "cannot run " + run.argv[0];
    return ran;
  }
  ran.signalled = WIFSIGNALED(status);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ran.peakKiB = usage.ru_maxrss;
  if (run.output == Output::kCaptured)
    ran.output = ReadBytes(out).value_or("");
  ran.errors = ReadBytes(err).value_or("");
  return ran;
}

} // namespace testing_support
