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
#include <map>
#include <new>
#include <string>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "errors.h"
#include "os_backend.h"
#include "paths.h"
#include "system_calls.h"
#include "target.h"

namespace posix {
namespace {

Descriptor lockFile;

constexpr const char *kAccessList = "system.posix_acl_access";

// The kernel's format of an access control list (linux/posix_acl_xattr.h):
// a version, then entries of a tag, permissions and an id, little-endian.
constexpr std::size_t kListHeader = 4, kListEntry = 8;
constexpr unsigned kUserObject = 0x01, kGroupObject = 0x04, kMask = 0x10,
                   kOther = 0x20;
constexpr unsigned kRead = 4, kWrite = 2;

// Who a lock file grants what: its owner, group, mode and access control
// list (empty when it has none).
struct LockAccess {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0600;
  std::string list;
};

// The access control list of fd in the kernel's format, empty when it has
// none (or the file system keeps none).
os::Error AccessListOf(int fd, std::string *list) {
  list->clear();
  for (;;) {
    ssize_t size = sys.fgetxattr(fd, kAccessList, nullptr, 0);
    if (size < 0)
      return errno == ENODATA || errno == ENOTSUP ? ERROR_SUCCESS
                                                  : ErrorFromErrno(errno);
    list->assign(std::size_t(size), '\0');
    size = sys.fgetxattr(fd, kAccessList, list->data(), list->size());
    if (size >= 0) {
      list->resize(std::size_t(size));
      return ERROR_SUCCESS;
    }
    if (errno != ERANGE) // ERANGE: it grew in between
      return ErrorFromErrno(errno);
  }
}

// The lock file's access, from the configuration's, by one rule: whoever
// may write the configuration may read and write the lock file, and nobody
// else may open it. Without an access control list that is the write bits
// of the mode, each made rw. With one, the mode's group bits are the
// list's mask, not what the owning group may do, so the list is taken
// entry by entry: every entry that grants write (the owner's always)
// grants rw, every other one nothing, and the mask likewise, so that an
// entry the mask withholds write from stays without it.
os::Error LockAccessFor(const struct stat &configuration,
                        const std::string &list, LockAccess *access) {
  access->owner = configuration.st_uid;
  access->group = configuration.st_gid;
  access->mode = 0600;
  if (configuration.st_mode & S_IWGRP)
    access->mode |= 0060;
  if (configuration.st_mode & S_IWOTH)
    access->mode |= 0006;
  access->list = list;
  if (list.empty())
    return ERROR_SUCCESS;
  if (list.size() < kListHeader || (list.size() - kListHeader) % kListEntry)
    return ERROR_ACCESS_DENIED; // not a list this rule can read
  for (std::size_t at = kListHeader; at < list.size(); at += kListEntry) {
    unsigned tag = unsigned(static_cast<unsigned char>(list[at])) |
                   unsigned(static_cast<unsigned char>(list[at + 1])) << 8;
    unsigned granted = static_cast<unsigned char>(list[at + 2]);
    bool writes = tag == kUserObject || (granted & kWrite) != 0;
    access->list[at + 2] = char(writes ? kRead | kWrite : 0);
    access->list[at + 3] = '\0';
  }
  return ERROR_SUCCESS;
}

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

// What each entry of a file's access grants in effect, by tag and id: the
// mode's three classes without a list; with one, its entries, those under
// the mask limited by it.
using Grants = std::map<std::pair<unsigned, std::uint32_t>, unsigned>;

Grants GrantsOf(mode_t mode, const std::string &list) {
  constexpr std::uint32_t kNoId = ~std::uint32_t(0);
  Grants grants;
  if (list.empty()) {
    grants[{kUserObject, kNoId}] = (mode >> 6) & 7;
    grants[{kGroupObject, kNoId}] = (mode >> 3) & 7;
    grants[{kOther, kNoId}] = mode & 7;
    return grants;
  }
  auto byte = [&list](std::size_t at) {
    return unsigned(static_cast<unsigned char>(list[at]));
  };
  unsigned mask = 7;
  for (std::size_t at = kListHeader; at < list.size(); at += kListEntry)
    if ((byte(at) | byte(at + 1) << 8) == kMask)
      mask = byte(at + 2) & 7;
  for (std::size_t at = kListHeader; at < list.size(); at += kListEntry) {
    unsigned tag = byte(at) | byte(at + 1) << 8;
    unsigned granted = byte(at + 2) & 7;
    std::uint32_t id = byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 |
                       std::uint32_t(byte(at + 7)) << 24;
    if (tag == kMask)
      continue;
    if (tag == kUserObject || tag == kOther)
      id = kNoId;
    else if (tag == kGroupObject)
      id = kNoId, granted &= mask;
    else
      granted &= mask;
    grants[{tag, id}] |= granted;
  }
  return grants;
}

// Whether a lock file found may grant more than the rule gives (see
// LockAccessFor): anyone more than the rule's access would, its group
// anything when it is another group, or a list this rule cannot read.
bool GrantsMore(const struct stat &found, const std::string &list,
                const LockAccess &wanted) {
  if (!list.empty() &&
      (list.size() < kListHeader || (list.size() - kListHeader) % kListEntry))
    return true;
  Grants has = GrantsOf(found.st_mode, list);
  Grants may = GrantsOf(wanted.mode, wanted.list);
  for (const auto &[who, granted] : has) {
    auto allowed = may.find(who);
    unsigned limit = allowed == may.end() ? 0 : allowed->second;
    if (who.first == kGroupObject && found.st_gid != wanted.group)
      limit = 0;
    if (granted & ~limit)
      return true;
  }
  return false;
}

// Gives the lock file open at fd the access of the rule. Its owner and
// group are set whatever it took when made (a set-group-ID directory gives
// the directory's group); where this user may not give it the group, the
// group gets nothing. The list it inherited from the directory's default
// one goes before the mode is set, since the mode's group bits would become
// that list's mask and open it to every user it names; the rule's list, if
// any, is set last and sets the mode with it. Made 0600, it grants nobody
// else anything until then.
os::Error GiveLockAccess(int fd, const LockAccess &wanted) {
  struct stat made;
  if (sys.fstat(fd, &made) != 0)
    return ErrorFromErrno(errno);
  LockAccess access = wanted;
  uid_t owner = geteuid() == 0 ? wanted.owner : uid_t(-1);
  if ((owner != uid_t(-1) && made.st_uid != owner) ||
      made.st_gid != wanted.group) {
    if (sys.fchown(fd, owner, wanted.group) != 0) {
      if (errno != EPERM || geteuid() == 0)
        return ErrorFromErrno(errno);
      access.mode &= ~mode_t(0070);
      for (std::size_t at = kListHeader; at < access.list.size();
           at += kListEntry)
        if (static_cast<unsigned char>(access.list[at]) == kGroupObject)
          access.list[at + 2] = '\0';
    }
  }
  if (sys.fremovexattr(fd, kAccessList) != 0 && errno != ENODATA &&
      errno != ENOTSUP)
    return ErrorFromErrno(errno);
  if (sys.fchmod(fd, access.mode) != 0)
    return ErrorFromErrno(errno);
  if (!access.list.empty() && sys.fsetxattr(fd, kAccessList, access.list.data(),
                                            access.list.size(), 0) != 0)
    return ErrorFromErrno(errno);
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
