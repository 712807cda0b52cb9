// Path helpers shared by the POSIX backend's files.
#ifndef INSTREG_POSIX_PATHS_H
#define INSTREG_POSIX_PATHS_H

#include <string>

namespace posix {

// The directory part of path: "." when it has none, "/" for the root.
std::string DirectoryOf(const std::string &path);

// The name of path within its directory.
std::string NameOf(const std::string &path);

// What the name of every temporary file written beside the file named
// `name` starts with.
std::string TempPrefixFor(const std::string &name);

} // namespace posix

#endif
