// What the POSIX backend resolves a path to and opens there (the seam's
// Target and File, os_backend.h), and the looks at them that its files
// share: a file's version, and whether a name still stands for it.
#ifndef INSTREG_POSIX_TARGET_H
#define INSTREG_POSIX_TARGET_H

#include <optional>
#include <string>
#include <sys/stat.h>
#include <time.h>

#include "descriptor.h"
#include "os.h"
#include "os_backend.h"

// The directory that holds the final name, opened once, so that a name
// swapped between two calls cannot send one operation to two files.
struct os::backend::Target : os::backend::Found {
  posix::Descriptor directory; // O_PATH
  std::string name;            // the final name in it, never a symbolic link
  struct stat entry {};        // what stood there when looked at
  // The one user whose files alone the walk may end in, once it has passed
  // something of a user other than root.
  std::optional<uid_t> owner;
  uid_t directoryOwner = 0; // the owner that counts for the directory
};

// A regular file, open for reading.
struct os::backend::File {
  posix::Descriptor fd;
  struct stat st {};
  uid_t owner = 0; // the owner that counts for it (MountOwners)
};

namespace posix {

using os::backend::File;
using os::backend::Target;

// The version of what st describes, racy unless told otherwise.
os::Version VersionOf(const struct stat &st);

// Whether a version looked at at lookedAt (the real-time clock) is racy.
bool IsRacy(const os::Version &version, const struct timespec &lookedAt);

// The directory itself, open for reading (to list it or flush it).
os::Error OpenDirectoryForReading(const Target &target, Descriptor *dir);

// Whether the name in the directory still stands for the file with this
// identity, unchanged (or, when exists is false, for nothing at all).
os::Error CheckUnchanged(const Target &target, bool exists,
                         const struct stat &identity);

} // namespace posix

#endif
