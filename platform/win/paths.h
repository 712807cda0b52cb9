// The names of the files the Windows backend keeps beside a file.
#ifndef INSTREG_WIN_PATHS_H
#define INSTREG_WIN_PATHS_H

#include <string>

namespace win {

// What the name of every temporary file written beside the file named
// `name` starts with; 16 hex digits follow.
std::string TempPrefixFor(const std::string &name);

// Whether entry is the name of such a temporary file, exactly. The name
// part matches as the file system compares names, without letter case.
bool IsTempNameFor(const std::string &name, const std::string &entry);

// The name of the lock file beside the file named `name`: ".NAME.lck",
// which no version before made (those made ".NAME.lock").
std::string LockNameFor(const std::string &name);

} // namespace win

#endif
