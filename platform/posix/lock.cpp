// The POSIX backend's registration lock.
//
// The lock is flock, and a whole-file fcntl lock of the open file
// description (see WaitForLock), on the lock file ".NAME.lck" in the
// directory that holds the file after its links are followed. The file
// itself is replaced by rename on every write, so a lock on it would guard
// a file that is no longer there. The lock file is made once, where nothing
// stands at its name, and no run ever renames it, removes it or puts
// another file at its name: every run that holds it, and finds the name
// still leading to it, holds the lock of one and the same file, so two runs
// are never inside at once. Someone who may write the directory may still
// remove it: a run looks again right before its commit (CheckLockHeld).
// (Earlier builds put a new lock file in the place of one that granted too
// much; a run that had found the old one could then rename its own over
// the new one, cancelling the other run's proof. Their name, ".NAME.lock",
// is left alone.) Anyone who may open a file may flock it, so the lock file
// grants open only to those who may write the configuration (access.h);
// one found that grants more is narrowed through the descriptor that holds
// it. Both locks go when the process dies.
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

// The lock file open: closing its only descriptor drops both locks.
struct os::backend::LockFile {
  posix::Descriptor fd;
};

namespace posix {
namespace {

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
// root, this user or the configuration's owner. In a directory of a user
// other than root, which is theirs to rearrange, only theirs: they may
// have moved any file of root's there to its name. Its bytes are never
// written, and its access is changed only once it is held (see
// NarrowFoundLockFile): a hard link planted under its name would hand a
// change to the file it links.
os::Error CheckFoundLockFile(const struct stat &found, const Target &target,
                             const LockAccess &wanted) {
  uid_t owner = found.st_uid;
  bool trusted =
      target.directoryOwner != 0
          ? owner == target.directoryOwner
          : owner == 0 || owner == geteuid() || owner == wanted.owner;
  if (!S_ISREG(found.st_mode) || found.st_nlink != 1 || !trusted)
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Whether O_TMPFILE, or the link that names such a file, was refused: by
// the file system or the kernel (which without it opens the directory), or
// for want of /proc.
bool Refused(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL ||
         error == ENOENT;
}

// Makes the lock file whole before it has its name: a file without one,
// given the rule's access (its owner and group among it), then linked to
// the name, which nothing may stand at. So no run ever finds it with
// another owner or narrower access than the rule's. *made is false where
// the kernel or the file system makes no such file, and the name is then
// still free: ERROR_FILE_EXISTS where another run named its lock file
// first.
os::Error MakeWholeLockFile(int directory, const std::string &name,
                            const LockAccess &wanted, Descriptor *fd,
                            bool *made) {
  *made = false;
  Descriptor file(sys.openat(directory, ".",
                             O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC, 0600));
  if (!file)
    return Refused(errno) ? ERROR_SUCCESS : ErrorFromErrno(errno);
  if (os::Error error = GiveLockAccess(file.get(), wanted))
    return error;
  // By its descriptor, which needs a capability root holds; through /proc,
  // which needs none.
  int linked =
      sys.linkat(file.get(), "", directory, name.c_str(), AT_EMPTY_PATH);
  if (linked != 0 && errno == ENOENT) {
    std::string self = "/proc/self/fd/" + std::to_string(file.get());
    linked = sys.linkat(AT_FDCWD, self.c_str(), directory, name.c_str(),
                        AT_SYMLINK_FOLLOW);
  }
  if (linked != 0)
    return errno == EEXIST  ? ERROR_FILE_EXISTS
           : Refused(errno) ? ERROR_SUCCESS
                            : ErrorFromErrno(errno);
  *fd = std::move(file);
  *made = true;
  return ERROR_SUCCESS;
}

// The lock file, opened; *made tells whether this run made it, with the
// rule's access already. Only the configuration's owner, or the superuser,
// makes it, so that it is theirs: anyone else's could shut the owner out.
// (Nobody else can replace the configuration without giving it away.)
os::Error OpenLockFile(const Target &target, const LockAccess &wanted,
                       Descriptor *fd, bool *made) {
  std::string name = LockNameFor(target.name);
  int directory = target.directory.get();
  constexpr int kFlags =
      O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool mayMake = geteuid() == 0 || geteuid() == wanted.owner;
  for (int attempt = 0; attempt < 100; ++attempt) {
    struct stat found;
    if (sys.fstatat(directory, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) ==
        0) {
      // Looked at before it is opened, so that a device or FIFO put there
      // is never opened at all; and again once open, through the
      // descriptor that is used.
      if (os::Error error = CheckFoundLockFile(found, target, wanted))
        return error;
      *fd = Descriptor(sys.openat(directory, name.c_str(), kFlags, 0));
      if (!*fd && errno == ENOENT)
        continue; // removed meanwhile, by someone else than a run
      if (!*fd)
        return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
      struct stat opened;
      if (sys.fstat(fd->get(), &opened) != 0)
        return ErrorFromErrno(errno);
      if (opened.st_dev != found.st_dev || opened.st_ino != found.st_ino)
        continue; // swapped between the look and the open
      if (os::Error error = CheckFoundLockFile(opened, target, wanted))
        return error;
      *made = false;
      return ERROR_SUCCESS;
    }
    if (errno != ENOENT)
      return ErrorFromErrno(errno);
    if (!mayMake)
      return ERROR_ACCESS_DENIED;
    os::Error error = MakeWholeLockFile(directory, name, wanted, fd, made);
    if (error == ERROR_FILE_EXISTS)
      continue; // made by another run meanwhile
    if (error || *made)
      return error;
    // Made 0600 where no file can be made whole first: it grants nobody
    // else anything until it has the rule's access.
    *fd = Descriptor(
        sys.openat(directory, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (*fd) {
      if (os::Error error = GiveLockAccess(fd->get(), wanted))
        return error;
      *made = true;
      return ERROR_SUCCESS;
    }
    if (errno != EEXIST) // else made by another run meanwhile
      return ErrorFromErrno(errno);
  }
  return ERROR_ACCESS_DENIED;
}

// A lock file found that grants more than the rule (made by hand, or by a
// program that does not keep to the rule) is narrowed to it through the
// descriptor that holds its lock, once the name is proven to lead to it:
// the file changed is the lock file, and nobody needs a new one. Only its
// owner or the superuser may change it; any other run fails rather than
// take a lock that those the file wrongly grants may hold. A file found is
// not this run's to give away: its owner and group stay (see
// NarrowLockAccess).
os::Error NarrowFoundLockFile(int fd, const Target &target,
                              const LockAccess &wanted) {
  struct stat held;
  if (sys.fstat(fd, &held) != 0)
    return ErrorFromErrno(errno);
  if (os::Error error = CheckFoundLockFile(held, target, wanted))
    return error; // given a second name meanwhile
  std::string list;
  if (os::Error error = AccessListOf(fd, &list))
    return error;
  if (!GrantsMore(held, list, wanted))
    return ERROR_SUCCESS;
  if (geteuid() != 0 && geteuid() != held.st_uid)
    return ERROR_ACCESS_DENIED;
  return NarrowLockAccess(fd, held, list, wanted);
}

// Whether the lock held on the lock file open at fd is held still: the lock
// file's name leads to that very file, and it has no other. A user who may
// write the directory may have removed it, and another run taken a new one.
os::Error CheckLockHeld(const Target &target, int fd) {
  struct stat held, named;
  if (sys.fstat(fd, &held) != 0)
    return ErrorFromErrno(errno);
  if (sys.fstatat(target.directory.get(), LockNameFor(target.name).c_str(),
                  &named, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino ||
      held.st_nlink != 1)
    return ERROR_SHARING_VIOLATION;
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
// only what a write of this user can have left is removed: a regular file
// of this user with no other name (a second name would be another file's,
// which removing this one would change). One that cannot be removed (an
// append-only directory, an immutable file) is left: it is in nobody's
// way, and failing every later run for it would be.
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
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1)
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
           Owned<Target> *locked, Owned<LockFile> *held) {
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
    if (!made)
      if (Error error = NarrowFoundLockFile(fd.get(), target, wanted))
        return error;
    if (Error error = RemoveLeftovers(target))
      return error;
    *held = Made<LockFile>(LockFile{std::move(fd)});
    *locked = std::move(resolved);
    return ERROR_SUCCESS;
  }
}

Error CheckLock(const Target &locked, const LockFile &held) {
  return CheckLockHeld(locked, held.fd.get());
}

} // namespace os::backend
