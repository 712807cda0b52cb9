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
#include <unistd.h>

#include "errors.h"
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

// Whether an entry of the directory, a link to follow or a directory to
// enter, may be passed. In a directory that users other than its owner may
// write, any of them could have put it there, or moved the real one aside
// and put their own in its place: only root's, this user's and the
// directory's owner's are trusted. A sticky directory lets nobody but an
// entry's owner (and the directory's, and root) move or remove it, so there
// the kernel's own rule holds (protected_symlinks): a link is followed only
// when it belongs to this user or to the directory's owner, and a directory
// is entered whoever owns it.
os::Error CheckTrusted(int directory, const struct stat &entry) {
  struct stat st;
  if (sys.fstat(directory, &st) != 0)
    return ErrorFromErrno(errno);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return ERROR_SUCCESS;
  uid_t owner = entry.st_uid;
  bool trusted = owner == geteuid() || owner == st.st_uid;
  if (st.st_mode & S_ISVTX)
    trusted = trusted || !S_ISLNK(entry.st_mode);
  else
    trusted = trusted || owner == 0;
  return trusted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

os::Error ReadLink(int directory, const std::string &name,
                   std::string *target) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t length =
        sys.readlinkat(directory, name.c_str(), buffer.data(), buffer.size());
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

// Follows the link `name` in *directory: its target's names go first in
// line, from "/" for an absolute target.
os::Error FollowLink(Descriptor *directory, const std::string &name,
                     const struct stat &link, std::deque<std::string> *names) {
  if (os::Error error = CheckTrusted(directory->get(), link))
    return error;
  std::string target;
  if (os::Error error = ReadLink(directory->get(), name, &target))
    return error;
  std::deque<std::string> more = NamesOf(target);
  names->insert(names->begin(), more.begin(), more.end());
  if (IsAbsolute(target)) {
    *directory = Descriptor(
        sys.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!*directory)
      return ErrorFromErrno(errno);
  }
  return ERROR_SUCCESS;
}

// Steps into the directory `name` of *directory, as it was looked at.
os::Error Enter(Descriptor *directory, const std::string &name,
                const struct stat &st) {
  if (!S_ISDIR(st.st_mode))
    return ERROR_PATH_NOT_FOUND;
  // ".." is the directory's own parent, which nobody can put in its place.
  if (name != "..")
    if (os::Error error = CheckTrusted(directory->get(), st))
      return error;
  Descriptor next(sys.openat(directory->get(), name.c_str(),
                             O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!next) // swapped for a link or something else since it was looked at
    return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
           : errno == ELOOP                    ? ERROR_ACCESS_DENIED
                                               : ErrorFromErrno(errno);
  // The directory opened is the one whose owner was checked: one put in
  // its place meanwhile is not entered.
  struct stat opened;
  if (sys.fstat(next.get(), &opened) != 0)
    return ErrorFromErrno(errno);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
    return ERROR_ACCESS_DENIED;
  *directory = std::move(next);
  return ERROR_SUCCESS;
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

void Discard::operator()(Target *target) const {
  delete target;
}

void Discard::operator()(File *file) const {
  delete file;
}

bool Exists(const Target &target) {
  return target.exists;
}

bool ThroughLink(const Target &target) {
  return target.throughLink;
}

// The path is walked a name at a time from "/" or the current directory,
// never letting the kernel follow a link: every symbolic link on the way,
// in a directory as well as the final name, and every directory entered is
// checked (CheckTrusted); links are followed by hand, from the directory
// they stand in.
Error Resolve(const std::string &path, Owned<Target> *target) {
  target->reset(new Target());
  Target &resolved = **target;
  // An empty path names nothing at all, as the Windows system answers too.
  if (path.empty())
    return ERROR_PATH_NOT_FOUND;
  std::deque<std::string> names = NamesOf(path);
  Descriptor directory(sys.openat(AT_FDCWD, IsAbsolute(path) ? "/" : ".",
                                  O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
  if (!directory)
    return ErrorFromErrno(errno);
  resolved.throughLink = false;
  int hops = 0;
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    bool last = names.empty();
    struct stat st;
    if (sys.fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
        0) {
      if (errno != ENOENT && errno != ENOTDIR)
        return ErrorFromErrno(errno);
      if (!last || errno == ENOTDIR)
        return ERROR_PATH_NOT_FOUND;
      resolved.exists = false;
    } else if (S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops)
        return ErrorFromErrno(ELOOP);
      if (os::Error error = FollowLink(&directory, name, st, &names))
        return error;
      resolved.throughLink = last;
      continue;
    } else if (last) {
      resolved.exists = true;
      resolved.entry = st;
    } else if (os::Error error = Enter(&directory, name, st)) {
      return error;
    } else {
      continue;
    }
    resolved.directory = std::move(directory);
    resolved.name = std::move(name);
    return ERROR_SUCCESS;
  }
  // A path of directories alone, such as "/" or ".": not a regular file.
  return ERROR_ACCESS_DENIED;
}

Error Relook(const Target &locked, Owned<Target> *target) {
  target->reset(new Target());
  Target &again = **target;
  again.throughLink = locked.throughLink;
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
  opened->reset(new File());
  File *file = opened->get();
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
  file->fd = std::move(fd);
  *version = VersionOf(st);
  version->racy = !clockKnown || IsRacy(*version, lookedAt);
  return ERROR_SUCCESS;
}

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
  const struct stat &st = file.st;
  if ((st.st_mode & 0222) == 0)
    return ERROR_ACCESS_DENIED;
  if (st.st_nlink > 1)
    return ERROR_NOT_SUPPORTED;
  if (sys.faccessat(file.fd.get(), "", W_OK, AT_EACCESS | AT_EMPTY_PATH) != 0)
    return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

} // namespace os::backend
