// Whose files a mounted file system holds, for the walk's trust rules. On a
// file system that a user mounted with FUSE, every owner, root's uid
// included, is what that user's program says: mountinfo names the user
// among the mount's options ("user_id=N"), and every file there counts as
// N's. A file is on FUSE when fstatfs of its own descriptor says so, and
// its mount is found in /proc/self/mountinfo by its device, as read after
// that descriptor was opened: a mount made, detached or gone meanwhile
// cannot be taken for another.
#ifndef INSTREG_POSIX_MOUNTS_H
#define INSTREG_POSIX_MOUNTS_H

#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "os.h"

namespace posix {

// A FUSE mount, by its device, and the user who mounted it where that is
// not root.
struct FuseMount {
  dev_t device = 0;
  std::optional<uid_t> user;
};

// The FUSE mounts that a text in the format of /proc/self/mountinfo lists.
std::vector<FuseMount> FuseMountsIn(std::string_view text);

// The owners a walk counts, and the FUSE mounts it counted them by.
class MountOwners {
public:
  // The owner that counts for the file open at fd, which fstat described
  // as st: on FUSE the user who mounted it, where that is not root; else
  // st.st_uid. ERROR_ACCESS_DENIED on FUSE that mountinfo does not list
  // (or without /proc to read it from).
  os::Error OwnerOf(int fd, const struct stat &st, uid_t *owner);

  // Reads mountinfo again where a descriptor counted was opened after it
  // was read: each FUSE mount must still be listed, for the same user.
  os::Error Confirm();

private:
  // Reads mountinfo anew and checks every mount counted against it.
  os::Error ReadAgain();

  bool read_ = false;
  bool confirmed_ = true;
  std::vector<FuseMount> mounts_;
  std::vector<FuseMount> counted_;
};

} // namespace posix

#endif
