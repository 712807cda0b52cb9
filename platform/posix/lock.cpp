// The POSIX backend's registration lock.
//
// The lock is flock, and a whole-file fcntl lock of the open file
// description (see WaitForLock), on a lock file beside the configuration,
// ".NAME.lock" in the directory that holds the file after its links are
// followed. The file itself is replaced by rename on every write, so a lock on
// it would guard a file that is no longer there; and anyone who may open a file
// or directory for reading may flock it, so the lock file can be opened only by
// those who may write the configuration: made by a run, its owner and group are
// the configuration's and it grants read and write exactly to those the
// configuration grants write to (and to its owner). One found is never changed,
// and used only if it is what a run would have made: see CheckFoundLockFile.
// Both locks go when the process dies.
#include "os.h"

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
#include "os_backend.h"
#include "paths.h"
#include "system_calls.h"
#include "target.h"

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

// A lock file this run finds is used only if nobody can have made it a
// handle on another file: a regular file with no other name, belonging to
// root, this user or the configuration's owner. It is never changed: a
// hard link planted under its name would hand that change to the file it
// links.
os::Error CheckFoundLockFile(const struct stat &found,
                             const struct stat &configuration) {
  uid_t owner = found.st_uid;
  bool trusted =
      owner == 0 || owner == geteuid() || owner == configuration.st_uid;
  if (!S_ISREG(found.st_mode) || found.st_nlink != 1 || !trusted)
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// The lock file, opened; *made tells whether this run made it.
os::Error OpenLockFile(const Target &target, Descriptor *fd, bool *made) {
  std::string name = LockNameFor(target.name);
  int directory = target.directory.get();
  constexpr int kFlags =
      O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat found;
    if (sys.fstatat(directory, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) ==
        0) {
      // Looked at before it is opened, so that a device or FIFO put there
      // is never opened at all; and again once open, through the
      // descriptor that is used.
      if (os::Error error = CheckFoundLockFile(found, target.entry))
        return error;
      *fd = Descriptor(sys.openat(directory, name.c_str(), kFlags, 0));
      if (!*fd && errno == ENOENT)
        continue; // removed meanwhile
      if (!*fd)
        return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
      struct stat opened;
      if (sys.fstat(fd->get(), &opened) != 0)
        return ErrorFromErrno(errno);
      if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino)
        continue; // swapped between the look and the open
      if (os::Error error = CheckFoundLockFile(opened, target.entry))
        return error;
      *made = false;
      return ERROR_SUCCESS;
    }
    if (errno != ENOENT)
      return ErrorFromErrno(errno);
    // Only the configuration's owner, or the superuser, makes the lock
    // file, so that it is theirs: anyone else's could shut the owner out.
    // (Nobody else can replace the configuration without giving it away.)
    if (geteuid() != 0 && geteuid() != target.entry.st_uid)
      return ERROR_ACCESS_DENIED;
    *fd = Descriptor(
        sys.openat(directory, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (*fd) {
      *made = true;
      return ERROR_SUCCESS;
    }
    if (errno != EEXIST) // else made by another run meanwhile
      return ErrorFromErrno(errno);
  }
  return ERROR_ACCESS_DENIED;
}

// The lock file just made takes the configuration's owner and group (when
// the superuser made it) and grants access to those who may write the
// configuration, and to nobody else: the access list it inherited from the
// directory's default one goes before the mode is set, since the mode's
// group bits would become that list's mask and open it to every user it
// names. Made 0600, it grants nobody else anything until then.
os::Error GiveLockAccess(int fd, const struct stat &configuration) {
  if (geteuid() == 0 &&
      sys.fchown(fd, configuration.st_uid, configuration.st_gid) != 0)
    return ErrorFromErrno(errno);
  if (sys.fremovexattr(fd, "system.posix_acl_access") != 0 &&
      errno != ENODATA && errno != ENOTSUP)
    return ErrorFromErrno(errno);
  if (sys.fchmod(fd, LockModeFor(configuration.st_mode)) != 0)
    return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

using Clock = std::chrono::steady_clock;

// Whether another holder has the lock, by what flock or fcntl answered.
bool HeldElsewhere(int error) {
  return error == EWOULDBLOCK || error == EAGAIN || error == EACCES;
}

// Takes what `take` takes without waiting, again and again until the
// deadline.
template <typename Take>
os::Error WaitFor(Take take, Clock::time_point deadline) {
  while (take() != 0) {
    int error = errno;
    if (error == EINTR)
      continue;
    if (!HeldElsewhere(error))
      return ErrorFromErrno(error);
    if (Clock::now() >= deadline)
      return ERROR_TIMEOUT;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ERROR_SUCCESS;
}

// Both locks on the whole lock file, within the one deadline: flock, which
// the runs of this build take, and a write lock of the open file
// description, which is the fcntl lock Wine's LockFileEx honours and takes
// (in the Wine server, as a process's record lock): so a run of the
// Windows build under Wine and a run of this one exclude each other too.
// Neither lock goes with another descriptor of the file closed; both go
// with this one.
os::Error WaitForLock(int fd, Clock::time_point deadline) {
  if (os::Error error =
          WaitFor([fd] { return sys.flock(fd, LOCK_EX | LOCK_NB); }, deadline))
    return error;
  return WaitFor(
      [fd] {
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        return sys.fcntl(fd, F_OFD_SETLK, &whole);
      },
      deadline);
}

// Temporary files of a write that was killed before its rename. Only
// writes holding the lock make them, so while it is held they are stale;
// only what a write of this user can have left is removed. One that cannot
// be removed (an append-only directory, an immutable file) is left: it is
// in nobody's way, and failing every later run for it would be.
os::Error RemoveLeftovers(const Target &target) {
  Descriptor listing;
  if (os::Error error = OpenDirectoryForReading(target, &listing))
    return error;
  DIR *entries = sys.fdopendir(listing.get());
  if (!entries)
    return ErrorFromErrno(errno);
  listing.release(); // closedir closes it
  os::Error error = ERROR_SUCCESS;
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
    (void)sys.unlinkat(directory, entry->d_name, 0);
  }
  sys.closedir(entries);
  return error;
}

} // namespace
} // namespace posix

namespace os::backend {

using namespace posix;

Error Lock(const std::string &path, std::uint32_t timeoutMilliseconds,
           Owned<Target> *locked) {
  // One deadline, however often the file at the lock's name changes.
  Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  Owned<Target> resolved;
  if (Error error = Resolve(path, &resolved))
    return error;
  const Target &target = *resolved;
  // Locking a file that is not there would let a registration go on
  // without one.
  if (!target.exists)
    return ERROR_FILE_NOT_FOUND;
  if (!S_ISREG(target.entry.st_mode))
    return ERROR_ACCESS_DENIED;

  for (bool first = true;; first = false) {
    if (!first && Clock::now() >= deadline)
      return ERROR_TIMEOUT;
    Descriptor fd;
    bool made = false;
    if (os::Error error = OpenLockFile(target, &fd, &made))
      return error;
    if (made)
      if (os::Error error = GiveLockAccess(fd.get(), target.entry))
        return error;
    struct stat lock;
    if (sys.fstat(fd.get(), &lock) != 0)
      return ErrorFromErrno(errno);
    if (os::Error error = WaitForLock(fd.get(), deadline))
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
    if (Error error = RemoveLeftovers(target))
      return error;
    lockFile = std::move(fd);
    *locked = std::move(resolved);
    return ERROR_SUCCESS;
  }
}

void Unlock() {
  // Closing the only descriptor of the open lock file drops the lock.
  lockFile.reset();
}

} // namespace os::backend
