// Who may open the POSIX backend's lock file: the access one rule gives it
// from the configuration's (mode, owner, group and access control list),
// whether a lock file found grants more, and giving a file that access.
#ifndef INSTREG_POSIX_ACCESS_H
#define INSTREG_POSIX_ACCESS_H

#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "os.h"

namespace posix {

// Who a lock file grants what: its owner, group, mode and access control
// list in the kernel's format (empty when it has none).
struct LockAccess {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0600;
  std::string list;
};

// The access control list of fd in the kernel's format, empty when it has
// none (or the file system keeps none).
os::Error AccessListOf(int fd, std::string *list);

// The lock file's access, from the configuration's, by one rule: whoever
// may write the configuration may read and write the lock file, and nobody
// else may open it. ERROR_ACCESS_DENIED for a list the rule cannot read.
os::Error LockAccessFor(const struct stat &configuration,
                        const std::string &list, LockAccess *access);

// Whether a file found with this mode, group and list may grant anyone more
// than the rule's access would.
bool GrantsMore(const struct stat &found, const std::string &list,
                const LockAccess &wanted);

// Gives the file open at fd the rule's access, its owner and group too
// where this user may set them (the group gets nothing where it cannot be
// given). From a mode of 0600 it never grants more than the rule on the
// way.
os::Error GiveLockAccess(int fd, const LockAccess &wanted);

// Narrows the lock file found open at fd, fstat's found and with the list
// list, to what the rule grants, never more than it granted: its owner and
// group stay, another group than the rule's gets nothing, and of its list
// the entries the rule does not grant go. On the way it grants nobody but
// its owner anything.
os::Error NarrowLockAccess(int fd, const struct stat &found,
                           const std::string &list, const LockAccess &wanted);

// Gives the file open at fd, made 0600 by this user, to this user alone:
// the access control list the directory's default one gave it removed, and
// mode 0600 whatever it took.
os::Error GiveOwnAccess(int fd);

} // namespace posix

#endif
