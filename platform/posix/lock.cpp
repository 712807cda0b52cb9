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
// configuration grants write to (and to its owner): see LockAccessFor. One
// found is never written to, and used only if nobody can have made it a handle
// on another file (CheckFoundLockFile); one that grants more than a run would
// give is replaced by one that does not, where this run may make lock files.
// Both locks go when the process dies.
#include "os.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "access.h"
#include "errors.h"
#include "os_backend.h"
#include "paths.h"
#include "system_calls.h"
#include "target.h"

namespace posix {
namespace {

Descriptor lockFile;

// The configuration's access, looked at through a descriptor of its own:
// the list cannot be read by name. It must still be the file the walk
// found, or one of the same owner that has replaced it since.
os::Error ConfigurationLockAccess(const Target &target, LockAccess *access) {
  Descriptor fd(
      sys.openat(target.directory.get(), target.name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd)
    return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
  struct stat st;
  if (sys.fstat(fd.get(), &st) != 0)
    return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != target.entry.st_uid)
    return ERROR_ACCESS_DENIED;
  std::string list;
  if (os::Error error = AccessListOf(fd.get(), &list))
    return error;
  return LockAccessFor(st, list, access);
}

// A lock file this run finds is used only if nobody can have made it a
// handle on another file: a regular file with no other name, belonging to
// root, this user or the configuration's owner. It is never written to: a
// hard link planted under its name would hand that change to the file it
// links.
os::Error CheckFoundLockFile(const struct stat &found,
                             const LockAccess &wanted) {
  uid_t owner = found.st_uid;
  bool trusted = owner == 0 || owner == geteuid() || owner == wanted.owner;
  if (!S_ISREG(found.st_mode) || found.st_nlink != 1 || !trusted)
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Whether a run holds the lock file open at fd: every run, of either build,
// holds a write lock of the whole file by fcntl (see WaitForLock), which
// nobody who may only read it can take. A run that holds flock alone has
// not yet looked whether the name still stands for its lock file, and
// will find it replaced.
os::Error HeldByAWriter(int fd, bool *held) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  if (sys.fcntl(fd, F_OFD_GETLK, &probe) != 0)
    return ErrorFromErrno(errno);
  *held = probe.l_type == F_WRLCK;
  return ERROR_SUCCESS;
}

// Puts a lock file with the rule's access in the place of one that grants
// more, under a name nobody can foretell first and then by rename, so that
// the name never stands for nothing; a run that waits on the old one finds,
// once it has it, that the name stands for another file, and starts over.
os::Error ReplaceLockFile(const Target &target, const LockAccess &wanted) {
  int directory = target.directory.get();
  std::string lockName = LockNameFor(target.name);
  std::string name;
  Descriptor fd;
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    name = lockName + "." + RandomHex();
    fd = Descriptor(
        sys.openat(directory, name.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST)
      break;
  }
  if (!fd)
    return ErrorFromErrno(errno);
  os::Error error = GiveLockAccess(fd.get(), wanted);
  if (!error &&
      sys.renameat(directory, name.c_str(), directory, lockName.c_str()) != 0)
    error = ErrorFromErrno(errno);
  if (error)
    (void)sys.unlinkat(directory, name.c_str(), 0);
  return error;
}

// The lock file, opened; *made tells whether this run made it. One found
// that grants more than the rule is replaced, once, where this run may
// make lock files and no run holds it; elsewhere it is used as it is.
os::Error OpenLockFile(const Target &target, const LockAccess &wanted,
                       Descriptor *fd, bool *made) {
  std::string name = LockNameFor(target.name);
  int directory = target.directory.get();
  constexpr int kFlags =
      O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // Only the configuration's owner, or the superuser, makes the lock
  // file, so that it is theirs: anyone else's could shut the owner out.
  // (Nobody else can replace the configuration without giving it away.)
  bool mayMake = geteuid() == 0 || geteuid() == wanted.owner;
  bool replaced = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat found;
    if (sys.fstatat(directory, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) ==
        0) {
      // Looked at before it is opened, so that a device or FIFO put there
      // is never opened at all; and again once open, through the
      // descriptor that is used.
      if (os::Error error = CheckFoundLockFile(found, wanted))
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
      if (os::Error error = CheckFoundLockFile(opened, wanted))
        return error;
      if (mayMake && !replaced) {
        std::string list;
        if (os::Error error = AccessListOf(fd->get(), &list))
          return error;
        bool writing = false;
        if (os::Error error = HeldByAWriter(fd->get(), &writing))
          return error;
        if (!writing && GrantsMore(opened, list, wanted)) {
          if (os::Error error = ReplaceLockFile(target, wanted))
            return error;
          replaced = true;
          continue;
        }
      }
      *made = false;
      return ERROR_SUCCESS;
    }
    if (errno != ENOENT)
      return ErrorFromErrno(errno);
    if (!mayMake)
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
  LockAccess wanted;
  if (os::Error error = ConfigurationLockAccess(target, &wanted))
    return error;

  for (bool first = true;; first = false) {
    if (!first && Clock::now() >= deadline)
      return ERROR_TIMEOUT;
    Descriptor fd;
    bool made = false;
    if (os::Error error = OpenLockFile(target, wanted, &fd, &made))
      return error;
    if (made)
      if (os::Error error = GiveLockAccess(fd.get(), wanted))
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
