#include "file_access.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "last_error.h"
#include "paths.h"
#include "system_calls.h"

namespace posix {
namespace {

// As many hops as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinkHops = 40;
constexpr std::size_t kMaxLinkTarget = 1 << 16;

// A link in a directory that others than its owner may write could have
// been put there by any of them, to point anywhere.
DWORD CheckLinkTrusted(int directory, const struct stat &link) {
  struct stat st;
  if (sys.fstat(directory, &st) != 0)
    return ErrorFromErrno(errno);
  bool sharedDirectory = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (sharedDirectory && link.st_uid != st.st_uid && link.st_uid != geteuid())
    return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

DWORD ReadLink(int directory, const std::string &name, std::string *target) {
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
      return ERROR_FILENAME_EXCED_RANGE;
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

DWORD ResolvePath(const std::string &path, ResolvedPath *resolved) {
  std::string next = path;
  Descriptor base; // the directory a relative link target starts from
  resolved->throughLink = false;
  for (int hop = 0;; ++hop) {
    if (hop > kMaxLinkHops)
      return ErrorFromErrno(ELOOP);
    int from = base ? base.get() : AT_FDCWD;
    // O_PATH: a directory that may be searched but not listed still
    // serves, as it does for a plain open of the path.
    Descriptor directory(sys.openat(from, DirectoryOf(next).c_str(),
                                    O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (!directory)
      return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND
                                                 : ErrorFromErrno(errno);
    std::string name = NameOf(next);
    struct stat st;
    if (sys.fstatat(directory.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
        0) {
      if (errno != ENOENT)
        return ErrorFromErrno(errno);
      resolved->exists = false;
    } else if (S_ISLNK(st.st_mode)) {
      if (DWORD error = CheckLinkTrusted(directory.get(), st))
        return error;
      if (DWORD error = ReadLink(directory.get(), name, &next))
        return error;
      base = std::move(directory);
      resolved->throughLink = true;
      continue;
    } else {
      resolved->exists = true;
      resolved->entry = st;
    }
    resolved->directory = std::move(directory);
    resolved->name = std::move(name);
    return ERROR_SUCCESS;
  }
}

DWORD OpenRegularFile(const ResolvedPath &resolved, Descriptor *file,
                      struct stat *st) {
  if (!resolved.exists)
    return ERROR_FILE_NOT_FOUND;
  // Never opened, so never blocking on a FIFO or reading a device.
  if (!S_ISREG(resolved.entry.st_mode))
    return ERROR_ACCESS_DENIED;
  // Swapped for a FIFO or a link since it was looked at, it is still not
  // followed and not waited on.
  Descriptor fd(
      sys.openat(resolved.directory.get(), resolved.name.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd)
    return errno == ELOOP ? ERROR_ACCESS_DENIED : ErrorFromErrno(errno);
  if (sys.fstat(fd.get(), st) != 0)
    return ErrorFromErrno(errno);
  if (!S_ISREG(st->st_mode))
    return ERROR_ACCESS_DENIED;
  *file = std::move(fd);
  return ERROR_SUCCESS;
}

DWORD ReadWholeFile(int fd, const struct stat &st, std::string *bytes) {
  if (std::uint64_t(st.st_size) > kMaxProfileBytes)
    return ERROR_FILE_TOO_LARGE;
  // Room for a few edits, so that they need not move the whole file.
  bytes->clear();
  bytes->reserve(std::size_t(st.st_size) + 4096);
  char chunk[65536];
  for (;;) {
    ssize_t count = sys.read(fd, chunk, sizeof chunk);
    if (count == 0)
      return ERROR_SUCCESS;
    if (count < 0) {
      if (errno == EINTR)
        continue;
      return ErrorFromErrno(errno);
    }
    if (bytes->size() + std::size_t(count) > kMaxProfileBytes)
      return ERROR_FILE_TOO_LARGE; // it grew while being read
    bytes->append(chunk, std::size_t(count));
  }
}

DWORD OpenDirectoryForReading(const ResolvedPath &resolved, Descriptor *dir) {
  *dir = Descriptor(sys.openat(resolved.directory.get(), ".",
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  return *dir ? ERROR_SUCCESS : ErrorFromErrno(errno);
}

DWORD CheckUnchanged(const ResolvedPath &resolved) {
  struct stat now;
  if (sys.fstatat(resolved.directory.get(), resolved.name.c_str(), &now,
                  AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      return ErrorFromErrno(errno);
    return resolved.exists ? ERROR_SHARING_VIOLATION : ERROR_SUCCESS;
  }
  if (!resolved.exists || now.st_dev != resolved.entry.st_dev ||
      now.st_ino != resolved.entry.st_ino)
    return ERROR_SHARING_VIOLATION;
  return ERROR_SUCCESS;
}

} // namespace posix
