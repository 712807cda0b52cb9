// What the POSIX backend keeps of a file it opened, and the steps its files
// share.
#ifndef INSTREG_POSIX_FILE_SYSTEM_STATE_H
#define INSTREG_POSIX_FILE_SYSTEM_STATE_H

#include <optional>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "os.h"

namespace posix {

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

// The version of what st describes, racy unless told otherwise.
os::Version VersionOf(const struct stat &st);

// Whether a version looked at at lookedAt (the real-time clock) is racy.
bool IsRacy(const os::Version &version, const struct timespec &lookedAt);

// The directory that holds the final name, opened once, so that a name
// swapped between two calls cannot send one operation to two files.
struct TargetState {
  Descriptor directory; // O_PATH
  std::string name;     // the final name in it, never a symbolic link
  bool exists = false;
  struct stat entry {}; // what stood there when looked at
  bool throughLink = false;
  // The one user whose files alone the walk may end in, once it has passed
  // something of a user other than root.
  std::optional<uid_t> owner;
};

// A regular file, open for reading.
struct FileState {
  Descriptor fd;
  struct stat st {};
};

// Resolves path once into *target; see os::Open.
os::Error Resolve(const std::string &path, TargetState *target);

// Opens the regular file at the target's final name for reading, with its
// version as it stands when opened.
os::Error OpenFile(const TargetState &target, FileState *file,
                   os::Version *version);

// The whole content of the open file, read once from its start, unless
// it is provably the version known; see os::ReadUnlessKnown.
// ERROR_FILE_TOO_LARGE when it holds more than limit bytes.
os::Error ReadUnlessKnown(FileState &file, const os::Version &version,
                          const os::Version *known,
                          const std::string *knownBytes, std::uint64_t limit,
                          std::optional<std::string> *bytes);
// Reads the open file on, comparing it with pieces; see os::CompareWhole.
os::Error CompareAll(FileState &file, const os::Pieces &pieces, bool *same);

// The directory itself, open for reading (to list it or flush it).
os::Error OpenDirectoryForReading(const TargetState &target, Descriptor *dir);

// Whether the name in the directory still stands for the file with this
// identity, unchanged (or, when exists is false, for nothing at all).
os::Error CheckUnchanged(const TargetState &target, bool exists,
                         const struct stat &identity);

} // namespace posix

struct os::Opened::State {
  posix::TargetState target;
  posix::FileState file;
  os::Version version; // set once the file is open
  std::uint64_t limit = 0;
};

#endif
