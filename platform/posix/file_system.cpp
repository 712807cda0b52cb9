// The POSIX backend's side of the seam: resolving a path once, opening and
// reading a regular file through one descriptor, and the checks before a
// file is replaced. Every system call goes through the call table.
#include "file_system.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "errors.h"
#include "file_system_state.h"
#include "paths.h"
#include "system_calls.h"

namespace posix {
namespace {

// As many hops as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kMaxLinkTarget = 1 << 16;

// A link in a directory that others than its owner may write could have
// been put there by any of them, to point anywhere.
os::Error CheckLinkTrusted(int directory, const struct stat &link) {
  struct stat st;
  if (sys.fstat(directory, &st) != 0)
    return ErrorFromErrno(errno);
  bool sharedDirectory = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (sharedDirectory && link.st_uid != st.st_uid && link.st_uid != geteuid())
    return os::kAccessDenied;
  return os::kSuccess;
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
      return os::kSuccess;
    }
    if (buffer.size() >= kMaxLinkTarget)
      return ErrorFromErrno(ENAMETOOLONG);
    buffer.resize(buffer.size() * 2);
  }
}

} // namespace

Descriptor &Descriptor::operator=(Descriptor &&other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void Descriptor::reset() {
  if (fd_ >= 0)
    sys.close(release());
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

os::Error OpenDirectoryForReading(const TargetState &target, Descriptor *dir) {
  *dir = Descriptor(sys.openat(target.directory.get(), ".",
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return *dir ? os::kSuccess : ErrorFromErrno(errno);
}

os::Error CheckUnchanged(const TargetState &target, bool exists,
                         const struct stat &identity) {
  struct stat now;
  if (sys.fstatat(target.directory.get(), target.name.c_str(), &now,
                  AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return ErrorFromErrno(errno);
    return exists ? os::kSharingViolation : os::kSuccess;
  }
  if (!exists || now.st_dev != identity.st_dev || now.st_ino != identity.st_ino)
    return os::kSharingViolation;
  return os::kSuccess;
}

} // namespace posix

os::Target::Target() : state(std::make_unique<State>()) {}
os::Target::~Target() = default;
bool os::Target::exists() const {
  return state->exists;
}
bool os::Target::regular() const {
  return state->exists && S_ISREG(state->entry.st_mode);
}
bool os::Target::throughLink() const {
  return state->throughLink;
}

os::File::File() : state(std::make_unique<State>()) {}
os::File::~File() = default;

// A symbolic link as the final name is followed hop by hop, relative to the
// directory it stands in; see CheckLinkTrusted.
os::Error os::Resolve(const std::string &path, Target *target) {
  using namespace posix;
  TargetState &resolved = *target->state;
  std::string next = path;
  Descriptor base; // the directory a relative link target starts from
  resolved.throughLink = false;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxLinkHops)
      return ErrorFromErrno(ELOOP);
    int from = base ? base.get() : AT_FDCWD;
    // O_PATH: a directory that may be searched but not listed still
    // serves, as it does for a plain open of the path.
    Descriptor directory(sys.openat(from, DirectoryOf(next).c_str(),
                                    O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!directory)
      return errno == ENOENT || errno == ENOTDIR ? kPathNotFound
                                                 : ErrorFromErrno(errno);
    std::string name = NameOf(next);
    struct stat st;
    if (sys.fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
        0) {
      if (errno != ENOENT)
        return ErrorFromErrno(errno);
      resolved.exists = false;
    } else if (S_ISLNK(st.st_mode)) {
      if (Error error = CheckLinkTrusted(directory.get(), st))
        return error;
      if (Error error = ReadLink(directory.get(), name, &next))
        return error;
      base = std::move(directory);
      resolved.throughLink = true;
      continue;
    } else {
      resolved.exists = true;
      resolved.entry = st;
    }
    resolved.directory = std::move(directory);
    resolved.name = std::move(name);
    return kSuccess;
  }
}

os::Error os::Peek(const std::string &path, Version *version) {
  struct stat st;
  if (posix::sys.fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return posix::ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode))
    return kAccessDenied;
  *version = posix::VersionOf(st);
  return kSuccess;
}

os::Error os::Open(const Target &target, File *file, Version *version) {
  using namespace posix;
  const TargetState &resolved = *target.state;
  if (!resolved.exists)
    return kFileNotFound;
  // Never opened, so never blocking on a FIFO or reading a device.
  if (!S_ISREG(resolved.entry.st_mode))
    return kAccessDenied;
  // Swapped for a FIFO or a link since it was looked at, it is still not
  // followed and not waited on.
  Descriptor fd(
      sys.openat(resolved.directory.get(), resolved.name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd)
    return errno == ELOOP ? kAccessDenied : ErrorFromErrno(errno);
  struct stat &st = file->state->st;
  if (sys.fstat(fd.get(), &st) != 0)
    return ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode))
    return kAccessDenied;
  file->state->fd = std::move(fd);
  *version = VersionOf(st);
  return kSuccess;
}

os::Error os::ReadAll(File &file, std::uint64_t limit, std::string *bytes) {
  using namespace posix;
  if (std::uint64_t(file.state->st.st_size) > limit)
    return kFileTooLarge;
  // Room for a few edits, so that they need not move the whole file.
  bytes->clear();
  bytes->reserve(std::size_t(file.state->st.st_size) + 4096);
  char chunk[65536];
  for (;;) {
    ssize_t count = sys.read(file.state->fd.get(), chunk, sizeof chunk);
    if (count == 0)
      return kSuccess;
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return ErrorFromErrno(errno);
    }
    if (bytes->size() + std::size_t(count) > limit)
      return kFileTooLarge; // it grew while being read
    bytes->append(chunk, std::size_t(count));
  }
}

// Read-only means read-only, also for the superuser, whom the kernel would
// let write a file without any write permission bit.
os::Error os::CheckReplaceable(const Target &, const File &file) {
  const struct stat &st = file.state->st;
  if ((st.st_mode & 0222) == 0)
    return kAccessDenied;
  if (st.st_nlink > 1)
    return kNotSupported;
  if (posix::sys.faccessat(file.state->fd.get(), "", W_OK,
                           AT_EACCESS | AT_EMPTY_PATH) != 0)
    return posix::ErrorFromErrno(errno);
  return kSuccess;
}
