// The POSIX backend's process services, and standard output.
#include "os.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "errors.h"
#include "system_calls.h"

// The kernel's record of the running executable; readlink does not say how
// long the link is, so grow until the whole of it came back.
os::Error os::ModulePath(std::string *path) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length = posix::sys.readlinkat(AT_FDCWD, "/proc/self/exe",
                                           buffer.data(), buffer.size());
    if (length < 0)
      return posix::ErrorFromErrno(errno);
    if (std::size_t(length) < buffer.size()) {
      buffer.resize(std::size_t(length));
      *path = std::move(buffer);
      return ERROR_SUCCESS;
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool os::Environment(const char *name, std::string *value) {
  const char *text = std::getenv(name);
  if (text == nullptr)
    return false;
  *value = text;
  return true;
}

// Never waits: a kernel that has not gathered enough yet says so instead.
bool os::RandomBits(std::uint64_t *value) {
  return posix::sys.getrandom(value, sizeof *value, GRND_NONBLOCK) ==
         ssize_t(sizeof *value);
}

void os::KeepRunningOnBrokenPipe() {
  std::signal(SIGPIPE, SIG_IGN);
}

void os::WriteOutput(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
