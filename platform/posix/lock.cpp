// The POSIX backend's registration lock.
//
// The lock is flock on a lock file beside the configuration, ".NAME.lock"
// in the directory that holds the file after its links are followed. The
// file itself is replaced by rename on every write, so a lock on it would
// guard a file that is no longer there; and anyone who may open a file or
// directory for reading may flock it, so the lock file can be opened only
// by those who may write the configuration: its owner and group are the
// configuration's and it grants read and write exactly to those the
// configuration grants write to (and to its owner). flock goes when the
// process dies.
#include "file_system.h"

#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "errors.h"
#include "file_system_state.h"
#include "paths.h"
#include "system_calls.h"

namespace posix {
namespace {

Descriptor lockFile;

mode_t LockModeFor(mode_t configuration) {
  mode_t mode = 0600;
  if (configuration & S_IWGRP)
    mode |= 0060;
  if (configuration & S_IWOTH)
    mode |= 0006;
  return mode;
}

os::Error OpenLockFile(const TargetState &target, Descriptor *fd) {
  std::string name = LockNameFor(target.name);
  int directory = target.directory.get();
  constexpr int kFlags =
      O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 100; ++attempt) {
    *fd = Descriptor(sys.openat(directory, name.c_str(), kFlags, 0));
    // Only the configuration's owner, or the superuser, makes the lock
    // file, so that it is theirs: anyone else's could shut the owner out.
    // (Nobody else can replace the configuration without giving it away.)
    if (!*fd && errno == ENOENT && geteuid() != 0 &&
        geteuid() != target.entry.st_uid)
      return os::kAccessDenied;
    if (!*fd && errno == ENOENT)
      *fd = Descriptor(sys.openat(directory, name.c_str(),
                                  kFlags | O_CREAT | O_EXCL,
                                  LockModeFor(target.entry.st_mode)));
    if (*fd)
      return os::kSuccess;
    if (errno != EEXIST && errno != ENOENT) // else removed or made meanwhile
      return errno == ELOOP ? os::kAccessDenied : ErrorFromErrno(errno);
  }
  return os::kAccessDenied;
}

// The lock file's owner, group and mode follow the configuration's, for
// whoever may change them.
os::Error KeepLockAccess(int fd, const struct stat &lock,
                         const struct stat &configuration) {
  bool superuser = geteuid() == 0;
  if (superuser && (lock.st_uid != configuration.st_uid ||
                    lock.st_gid != configuration.st_gid))
    if (sys.fchown(fd, configuration.st_uid, configuration.st_gid) != 0)
      return ErrorFromErrno(errno);
  mode_t mode = LockModeFor(configuration.st_mode);
  if ((superuser || lock.st_uid == geteuid()) &&
      (lock.st_mode & 07777) != mode && sys.fchmod(fd, mode) != 0)
    return ErrorFromErrno(errno);
  return os::kSuccess;
}

os::Error WaitForLock(int fd, std::uint32_t timeoutMilliseconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(timeoutMilliseconds);
  while (sys.flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    if (error == EINTR)
      continue;
    if (error != EWOULDBLOCK)
      return ErrorFromErrno(error);
    if (std::chrono::steady_clock::now() >= deadline)
      return os::kTimeout;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return os::kSuccess;
}

// Temporary files of a write that was killed before its rename. Only
// writes holding the lock make them, so while it is held they are stale;
// only what a write of this user can have left is removed.
os::Error RemoveLeftovers(const TargetState &target) {
  Descriptor listing;
  if (os::Error error = OpenDirectoryForReading(target, &listing))
    return error;
  DIR *entries = sys.fdopendir(listing.get());
  if (!entries)
    return ErrorFromErrno(errno);
  listing.release(); // closedir closes it
  os::Error error = os::kSuccess;
  for (;;) {
    errno = 0;
    dirent *entry = sys.readdir(entries);
    if (!entry) {
      if (errno != 0)
        error = ErrorFromErrno(errno);
      break;
    }
    if (!IsTempNameFor(target.name, entry->d_name))
      continue;
    struct stat st;
    int directory = target.directory.get();
    if (sys.fstatat(directory, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        continue;
      error = ErrorFromErrno(errno);
      break;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid())
      continue;
    if (sys.unlinkat(directory, entry->d_name, 0) != 0 && errno != ENOENT) {
      error = ErrorFromErrno(errno);
      break;
    }
  }
  sys.closedir(entries);
  return error;
}

os::Error Acquire(const std::string &path, std::uint32_t timeoutMilliseconds) {
  os::Target resolved;
  os::Error error = os::Resolve(path, &resolved);
  const TargetState &target = *resolved.state;
  // Nothing to protect: no such file, or one that every operation refuses
  // (not a regular file, or behind a link or directory it may not pass).
  if (error == os::kPathNotFound || error == os::kAccessDenied ||
      (error == os::kSuccess &&
       (!target.exists || !S_ISREG(target.entry.st_mode))))
    return os::kSuccess;
  if (error)
    return error;

  for (;;) {
    Descriptor fd;
    if (os::Error error = OpenLockFile(target, &fd))
      return error;
    struct stat lock;
    if (sys.fstat(fd.get(), &lock) != 0)
      return ErrorFromErrno(errno);
    if (!S_ISREG(lock.st_mode))
      return os::kAccessDenied;
    if (os::Error error = WaitForLock(fd.get(), timeoutMilliseconds))
      return error;
    // Removed or replaced while this run waited: the lock is on a file
    // that no later run will open.
    struct stat now;
    if (sys.fstatat(target.directory.get(), LockNameFor(target.name).c_str(),
                    &now, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        continue;
      return ErrorFromErrno(errno);
    }
    if (now.st_dev != lock.st_dev || now.st_ino != lock.st_ino)
      continue;
    if (os::Error error = KeepLockAccess(fd.get(), lock, target.entry))
      return error;
    if (os::Error error = RemoveLeftovers(target))
      return error;
    lockFile = std::move(fd);
    return os::kSuccess;
  }
}

} // namespace
} // namespace posix

os::Error os::AcquireLock(const std::string &path,
                          std::uint32_t timeoutMilliseconds) {
  ReleaseLock();
  return posix::Acquire(path, timeoutMilliseconds);
}

void os::ReleaseLock() {
  // Closing the only descriptor of the open lock file drops the lock.
  posix::lockFile.reset();
}
