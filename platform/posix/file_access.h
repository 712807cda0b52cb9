// Opening the file a path names, the way every operation of the POSIX
// backend does it: the path is resolved once into an open directory and a
// name in it, and everything after that goes through that directory, so a
// name swapped between two calls cannot send one operation to two files.
#ifndef INSTREG_POSIX_FILE_ACCESS_H
#define INSTREG_POSIX_FILE_ACCESS_H

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "platform.h"

namespace posix {

// Files above this size are refused with ERROR_FILE_TOO_LARGE before they
// are read: a profile that large is not a configuration, and reading it
// would only exhaust memory. A configuration of 100,000 slots is 13 MB.
inline constexpr std::uint64_t kMaxProfileBytes = 256u << 20;

// An open descriptor, closed when the object goes.
class Descriptor {
public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor &&other) noexcept : fd_(other.release()) {}
  Descriptor &operator=(Descriptor &&other) noexcept;
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closing a descriptor that was only read from cannot lose data.
  void reset();

private:
  int fd_ = -1;
};

// What a path stands for, for one operation.
struct ResolvedPath {
  Descriptor directory;     // the directory that holds the final name (O_PATH)
  std::string name;         // the final name in it, never a symbolic link
  bool exists = false;      // whether anything stands at name
  struct stat entry {};     // what stands there, when it exists
  bool throughLink = false; // a symbolic link led here
};

// Resolves path for one operation. A symbolic link as the final name is
// followed, hop by hop, but in a directory that users other than its owner
// may write only when the link belongs to the directory's owner or to this
// process's user: anyone else could point it at any file (refused with
// ERROR_ACCESS_DENIED). Only "no such file" counts as absence: a missing
// final name gives exists == false, a missing directory
// ERROR_PATH_NOT_FOUND, and any other failure its own code.
DWORD ResolvePath(const std::string &path, ResolvedPath *resolved);

// Opens the regular file at the resolved name for reading, without
// following a link that replaced it and without blocking on anything that
// is not a regular file. st receives what was opened.
DWORD OpenRegularFile(const ResolvedPath &resolved, Descriptor *file,
                      struct stat *st);

// The whole content of an open regular file of at most kMaxProfileBytes.
DWORD ReadWholeFile(int fd, const struct stat &st, std::string *bytes);

// The directory itself, open for reading (to list it or flush it).
DWORD OpenDirectoryForReading(const ResolvedPath &resolved, Descriptor *dir);

// Whether the name in the directory still stands for the file with this
// identity (or, for exists == false, for nothing at all).
DWORD CheckUnchanged(const ResolvedPath &resolved);

} // namespace posix

#endif
