// The POSIX backend's steps of the seam's files (os_backend.h): resolving a
// path once, opening and reading a regular file through one descriptor,
// and the checks before a file is replaced. Every system call goes through the
// call table.
#include "os.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "errors.h"
#include "mounts.h"
#include "os_backend.h"
#include "system_calls.h"
#include "target.h"

namespace posix {
namespace {

// How recent a change may be for the file's times not to tell it from a
// later one: file systems keep times in whole seconds (ext2 with small
// inodes) or even two (FAT), and the kernel stamps them from a clock that
// lags the one read here by a tick.
constexpr std::int64_t kTimesTellAfterNanoseconds = 3'000'000'000;

// As many hops as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kMaxLinkTarget = 1 << 16;

// Whether an entry of a directory that users other than its owner may
// write, a link to follow, a directory to enter or the file at the end of
// the path, may be passed: any of
// them could have put it there, or moved the real one aside and put their
// own in its place, so only root's, this user's and the directory's
// owner's are trusted. A sticky directory lets nobody but an entry's owner
// (and the directory's, and root) move or remove it, so there the kernel's
// own rule holds (protected_symlinks): a link is followed only when it
// belongs to this user or to the directory's owner, and a directory is
// entered, or a file read, whoever owns it. Owners are those that count
// (MountOwners), not only those the file system shows.
os::Error CheckShared(const struct stat &directory, uid_t directoryOwner,
                      const struct stat &entry, uid_t owner) {
  if ((directory.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return ERROR_SUCCESS;
  bool trusted = owner == geteuid() || owner == directoryOwner;
  if (directory.st_mode & S_ISVTX)
    trusted = trusted || !S_ISLNK(entry.st_mode);
  else
    trusted = trusted || owner == 0;
  return trusted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Whether the walk may pass on to `next`, owned by `owner`, having passed
// what it has (see Resolve). Whatever a user other than root owns may lead
// only to what that user owns: their link to root's private file, or into
// a third user's tree, would have root read or write a file that its owner
// never offered. Root's own directories may stand between (an absolute
// link starts again at "/"), but the walk stays bound to that one user.
os::Error Pass(const struct stat &next, uid_t owner, bool final,
               std::optional<uid_t> *bound) {
  if (!*bound) {
    if (owner != 0)
      *bound = owner;
    return ERROR_SUCCESS;
  }
  if (owner == **bound)
    return ERROR_SUCCESS;
  if (owner == 0 && S_ISDIR(next.st_mode) && !final)
    return ERROR_SUCCESS;
  return ERROR_ACCESS_DENIED;
}

// The target of the link open at `link` (O_PATH | O_NOFOLLOW): the link
// that was looked at, whatever stands at its name by now.
os::Error ReadLink(int link, std::string *target) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length = sys.readlinkat(link, "", buffer.data(), buffer.size());
    if (length < 0)
      return ErrorFromErrno(errno);
    if (std::size_t(length) < buffer.size()) {
      buffer.resize(std::size_t(length));
      *target = std::move(buffer);
      return ERROR_SUCCESS;
    }
    if (buffer.size() >= kMaxLinkTarget)
      return ErrorFromErrno(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

// The names of a path, in order; empty ones (from "//" or a final "/")
// and "." dropped.
std::deque<std::string> NamesOf(const std::string &path) {
  std::deque<std::string> names;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos)
      end = path.size();
    std::string name = path.substr(at, end - at);
    if (!name.empty() && name != ".")
      names.push_back(std::move(name));
    at = end + 1;
  }
  return names;
}

bool IsAbsolute(const std::string &path) {
  return !path.empty() && path[0] == '/';
}

// Where the walk stands: a directory, open, what it was when opened and
// the owner that counts for it.
struct Place {
  Descriptor directory; // O_PATH
  struct stat st {};
  uid_t owner = 0;
};

// Opens the directory to start from ("/" or the current one) and passes it.
os::Error StartAt(const char *directory, Place *place,
                  std::optional<uid_t> *bound, MountOwners *owners) {
  Descriptor fd(
      sys.openat(AT_FDCWD, directory, O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd)
    return ErrorFromErrno(errno);
  if (sys.fstat(fd.get(), &place->st) != 0)
    return ErrorFromErrno(errno);
  if (os::Error error = owners->OwnerOf(fd.get(), place->st, &place->owner))
    return error;
  place->directory = std::move(fd);
  return Pass(place->st, place->owner, false, bound);
}

} // namespace

bool IsRacy(const os::Version &version, const struct timespec &lookedAt) {
  std::int64_t now =
      std::int64_t(lookedAt.tv_sec) * 1000000000 + lookedAt.tv_nsec;
  // The change time moves with every write, also one whose modification
  // time was put back afterwards.
  std::int64_t latest = std::max(version.modified, version.changed);
  return latest > now - kTimesTellAfterNanoseconds;
}

os::Version VersionOf(const struct stat &st) {
  auto nanoseconds = [](const timespec &t) {
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  };
  os::Version version;
  version.volume = std::uint64_t(st.st_dev);
  version.file = std::uint64_t(st.st_ino);
  version.size = std::uint64_t(st.st_size);
  version.modified = nanoseconds(st.st_mtim);
  version.changed = nanoseconds(st.st_ctim);
  return version;
}

os::Error OpenDirectoryForReading(const Target &target, Descriptor *dir) {
  *dir = Descriptor(sys.openat(target.directory.get(), ".",
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return *dir ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

os::Error CheckUnchanged(const Target &target, bool exists,
                         const struct stat &identity) {
  struct stat now;
  if (sys.fstatat(target.directory.get(), target.name.c_str(), &now,
                  AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return ErrorFromErrno(errno);
    return exists ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
  }
  // The same file, unchanged: a program that wrote it in place meanwhile,
  // without the lock, must not have its write replaced.
  if (!exists || !(VersionOf(now) == VersionOf(identity)))
    return ERROR_SHARING_VIOLATION;
  return ERROR_SUCCESS;
}

} // namespace posix

namespace os::backend {

using namespace posix;

// The path is walked a name at a time from "/" or the current directory,
// never letting the kernel follow a link. Every name is opened as itself
// (O_PATH | O_NOFOLLOW), and what is checked, followed or entered is that
// descriptor: a link is read through it, so that the link checked is the
// link followed, whatever is put at its name meanwhile. Every link on the
// way and every directory entered must pass the rule for directories that
// others may write (CheckShared), as must the file then opened (OpenFile),
// and everything the walk passes, the directory it starts from and the
// final file included, the rule that no user but root leads it to another
// user's things (Pass). The directory that holds the final name is where a
// write makes its temporary file and the lock its lock file: once the walk
// is bound to a user before it, that directory must be theirs too.
Error Resolve(const std::string &path, Owned<Target> *target) {
  *target = Made<Target>();
  Target &resolved = **target;
  std::deque<std::string> names = NamesOf(path);
  std::optional<uid_t> bound;
  MountOwners owners;
  Place place;
  if (os::Error error =
          StartAt(IsAbsolute(path) ? "/" : ".", &place, &bound, &owners))
    return error;
  resolved.throughLink = false;
  int hops = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    bool last = names.empty();
    std::optional<uid_t> boundBefore = bound;
    Descriptor entry(sys.openat(place.directory.get(), name.c_str(),
                                O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st {};
    uid_t owner = 0;
    if (!entry) {
      if (errno != ENOENT && errno != ENOTDIR)
        return ErrorFromErrno(errno);
      if (!last || errno == ENOTDIR)
        return ERROR_PATH_NOT_FOUND;
      resolved.exists = false;
    } else if (sys.fstat(entry.get(), &st) != 0) {
      return ErrorFromErrno(errno);
    } else if (os::Error error = owners.OwnerOf(entry.get(), st, &owner)) {
      return error;
    } else if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops)
        return ErrorFromErrno(ELOOP);
      if (os::Error error = CheckShared(place.st, place.owner, st, owner))
        return error;
      if (os::Error error = Pass(st, owner, false, &bound))
        return error;
      std::string to;
      if (os::Error error = ReadLink(entry.get(), &to))
        return error;
      std::deque<std::string> more = NamesOf(to);
      names.insert(names.begin(), more.begin(), more.end());
      if (IsAbsolute(to))
        if (os::Error error = StartAt("/", &place, &bound, &owners))
          return error;
      // The final name is a link's: what its target names is reached
      // through it, however many more links lead on.
      if (last)
        resolved.throughLink = true;
      continue;
    } else if (last) {
      if (os::Error error = Pass(st, owner, true, &bound))
        return error;
      resolved.exists = true;
      resolved.entry = st;
    } else if (!S_ISDIR(st.st_mode)) {
      return ERROR_PATH_NOT_FOUND;
    } else {
      // ".." is the directory's own parent, which nobody can put in its
      // place.
      if (name != "..")
        if (os::Error error = CheckShared(place.st, place.owner, st, owner))
          return error;
      if (os::Error error = Pass(st, owner, false, &bound))
        return error;
      place.directory = std::move(entry);
      place.st = st;
      place.owner = owner;
      continue;
    }
    if (boundBefore && place.owner != *boundBefore)
      return ERROR_ACCESS_DENIED;
    if (os::Error error = owners.Confirm())
      return error;
    resolved.directory = std::move(place.directory);
    resolved.directoryOwner = place.owner;
    resolved.name = std::move(name);
    resolved.owner = bound;
    return ERROR_SUCCESS;
  }
  // A path of directories alone, such as "/" or ".": not a regular file.
  return ERROR_ACCESS_DENIED;
}

Found FoundAt(const Target &target) {
  return target;
}

Error Relook(const Target &locked, Owned<Target> *target) {
  *target = Made<Target>();
  Target &again = **target;
  again.throughLink = locked.throughLink;
  again.owner = locked.owner; // the file found must still be theirs
  again.directoryOwner = locked.directoryOwner;
  again.directory = Descriptor(sys.openat(locked.directory.get(), ".",
                                          O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!again.directory)
    return ErrorFromErrno(errno);
  again.name = locked.name;
  if (sys.fstatat(again.directory.get(), again.name.c_str(), &again.entry,
                  AT_SYMLINK_NOFOLLOW) == 0) {
    again.exists = true; // a link put there since is no regular file
    return ERROR_SUCCESS;
  }
  return errno == ENOENT ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

Error SamePlace(const Target &one, const Target &other, bool *same) {
  struct stat first, second;
  if (sys.fstat(one.directory.get(), &first) != 0 ||
      sys.fstat(other.directory.get(), &second) != 0)
    return ErrorFromErrno(errno);
  *same = one.name == other.name && first.st_dev == second.st_dev &&
          first.st_ino == second.st_ino;
  return ERROR_SUCCESS;
}

Error OpenFile(const Target &target, Owned<File> *opened, Version *version) {
  // Only a file opened and checked is handed out: a failure leaves none.
  opened->reset();
  Owned<File> made = Made<File>();
  File *file = made.get();
  if (!target.exists)
    return ERROR_FILE_NOT_FOUND;
  // Never opened, so never blocking on a FIFO or reading a device.
  if (!S_ISREG(target.entry.st_mode))
    return ERROR_ACCESS_DENIED;
  // Taken before the file is looked at: a change made after that moment
  // sets times no older than it.
  struct timespec lookedAt;
  bool clockKnown = sys.clock_gettime(CLOCK_REALTIME, &lookedAt) == 0;
  // Swapped for a FIFO or a link since it was looked at, it is still not
  // followed and not waited on.
  Descriptor fd(
      sys.openat(target.directory.get(), target.name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd)
    return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
  struct stat &st = file->st;
  if (sys.fstat(fd.get(), &st) != 0)
    return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode))
    return ERROR_ACCESS_DENIED;
  // The file opened, not only the one the walk looked at, is one that the
  // owner of what led to it owns.
  MountOwners owners;
  uid_t owner = 0;
  if (os::Error error = owners.OwnerOf(fd.get(), st, &owner))
    return error;
  if (target.owner && owner != *target.owner)
    return ERROR_ACCESS_DENIED;
  // And, in a directory that others may write, one that none of them can
  // have put there (CheckShared, as for a link or directory), nor a second
  // name of a file they could not otherwise have offered: the file opened,
  // not the one looked at, since a rename over the name may come between.
  struct stat directory;
  if (sys.fstat(target.directory.get(), &directory) != 0)
    return ErrorFromErrno(errno);
  if (os::Error error =
          CheckShared(directory, target.directoryOwner, st, owner))
    return error;
  if ((directory.st_mode & (S_IWGRP | S_IWOTH)) && st.st_nlink > 1)
    return ERROR_ACCESS_DENIED;
  file->fd = std::move(fd);
  file->owner = owner;
  *version = VersionOf(st);
  version->racy = !clockKnown || IsRacy(*version, lookedAt);
  *opened = std::move(made);
  return ERROR_SUCCESS;
}

// A read costs a few µs: a piece the processor's cache holds is compared
// at once.
const std::size_t kCompareChunk = 64 << 10;

Error Read(File &file, char *buffer, std::size_t size, std::size_t *count) {
  for (;;) {
    ssize_t got = sys.read(file.fd.get(), buffer, size);
    if (got >= 0) {
      *count = std::size_t(got);
      return ERROR_SUCCESS;
    }
    if (errno != EINTR)
      return ErrorFromErrno(errno);
  }
}

void Close(File &file) {
  file.fd.reset();
}

// Read-only means read-only, also for the superuser, whom the kernel would
// let write a file without any write permission bit.
Error CheckReplaceable(const Target &, const File &file) {
  // Only a file that was opened, and so looked at, can be replaced.
  if (!file.fd)
    return ERROR_ACCESS_DENIED;
  const struct stat &st = file.st;
  if ((st.st_mode & 0222) == 0)
    return ERROR_ACCESS_DENIED;
  if (st.st_nlink > 1)
    return ERROR_NOT_SUPPORTED;
  if (sys.faccessat(file.fd.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0)
    return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// The user's own file is one they made: their own, with no second name
// that another's file could be reached by.
Error CheckOwn(const File &file) {
  if (!file.fd || !S_ISREG(file.st.st_mode) || file.st.st_nlink != 1 ||
      file.owner != geteuid())
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

} // namespace os::backend
