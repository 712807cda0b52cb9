// The names of the files the POSIX backend keeps beside a file.
#ifndef INSTREG_POSIX_PATHS_H
#define INSTREG_POSIX_PATHS_H

#include <string>

namespace posix {

// What the name of every temporary file written beside the file named
// `name` starts with; 16 random hex digits follow (in earlier versions the
// process number, a dot and an attempt number).
std::string TempPrefixFor(const std::string &name);

// Whether entry is the name of such a temporary file, exactly, in either
// form.
bool IsTempNameFor(const std::string &name, const std::string &entry);

// 16 hex digits that no other user can foretell, for a name to make with
// O_EXCL.
std::string RandomHex();

// The name of the lock file beside the file named `name`: one that no
// earlier build made (they made ".NAME.lock", and put new files at it).
std::string LockNameFor(const std::string &name);

} // namespace posix

#endif
