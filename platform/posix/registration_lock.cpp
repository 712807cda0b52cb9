// AcquireRegistrationLock and ReleaseRegistrationLock on POSIX.
//
// The lock is flock on the configuration's directory: the file itself is
// replaced by rename on every write, so a lock on it would guard a file
// that is no longer there. flock belongs to the open directory, survives
// any other descriptor being closed (an fcntl record lock would not) and
// goes when the process dies.
#include "platform.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "last_error.h"
#include "paths.h"
#include "system_calls.h"

namespace {

int lockedDirectory = -1;

// Temporary files of a write that was killed before its rename. Only
// writes holding the lock make them, so while it is held they are stale.
void RemoveLeftovers(int directory, const std::string &name) {
  int scan = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (scan < 0)
    return;
  DIR *entries = fdopendir(scan);
  if (!entries) {
    close(scan);
    return;
  }
  std::string prefix = posix::TempPrefixFor(name);
  while (dirent *entry = readdir(entries))
    if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0)
      unlinkat(directory, entry->d_name, 0);
  closedir(entries);
}

} // namespace

BOOL AcquireRegistrationLock(LPCSTR path, DWORD timeoutMilliseconds) {
  ReleaseRegistrationLock();
  std::string file = path;
  if (char *resolved = realpath(path, nullptr)) {
    file = resolved;
    std::free(resolved);
  }
  int directory = open(posix::DirectoryOf(file).c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    if (errno == ENOENT || errno == ENOTDIR)
      return 1; // no file to protect
    SetLastError(posix::ErrorFromErrno(errno));
    return 0;
  }

  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(timeoutMilliseconds);
  while (flock(directory, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EINTR)
      continue;
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      posix::sys.close(directory);
      SetLastError(error == EWOULDBLOCK ? ERROR_TIMEOUT
                                        : posix::ErrorFromErrno(error));
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  lockedDirectory = directory;
  RemoveLeftovers(directory, posix::NameOf(file));
  return 1;
}

void ReleaseRegistrationLock() {
  if (lockedDirectory >= 0) {
    // Closing the only descriptor of the open directory drops the lock.
    posix::sys.close(lockedDirectory);
    lockedDirectory = -1;
  }
}
