// The POSIX backend's atomic replacement of a file: a temporary file in the
// target's directory, given the old file's owner, mode and extended
// attributes (its access control list among them), flushed, and renamed
// over the target while the name still stands for the file that was read.
#include "os.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access.h"
#include "errors.h"
#include "mounts.h"
#include "os_backend.h"
#include "paths.h"
#include "system_calls.h"
#include "target.h"

namespace posix {
namespace {

// The names of the extended attributes of fd, each followed by a NUL. A
// file system without them has none.
os::Error AttributeNames(int fd, std::string *names) {
  for (;;) {
    ssize_t size = sys.flistxattr(fd, nullptr, 0);
    if (size < 0)
      return errno == ENOTSUP ? ERROR_SUCCESS : ErrorFromErrno(errno);
    names->assign(std::size_t(size), '\0');
    if (size == 0)
      return ERROR_SUCCESS;
    size = sys.flistxattr(fd, names->data(), names->size());
    if (size >= 0) {
      names->resize(std::size_t(size));
      return ERROR_SUCCESS;
    }
    if (errno != ERANGE) // ERANGE: one was added in between
      return ErrorFromErrno(errno);
  }
}

os::Error CopyAttribute(int from, int to, const char *name) {
  std::string value;
  for (;;) {
    ssize_t size = sys.fgetxattr(from, name, nullptr, 0);
    if (size < 0)
      return ErrorFromErrno(errno);
    value.assign(std::size_t(size), '\0');
    size = sys.fgetxattr(from, name, value.data(), value.size());
    if (size >= 0) {
      value.resize(std::size_t(size));
      break;
    }
    if (errno != ERANGE)
      return ErrorFromErrno(errno);
  }
  if (sys.fsetxattr(to, name, value.data(), value.size(), 0) != 0)
    return errno == ENOTSUP ? ERROR_NOT_SUPPORTED : ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

bool Contains(const std::string &names, const char *name) {
  for (const char *n = names.c_str(); n < names.c_str() + names.size();
       n += std::strlen(n) + 1)
    if (std::strcmp(n, name) == 0)
      return true;
  return false;
}

// Gives `to` exactly the extended attributes of `from`, the access control
// list among them: the ones it inherited from the directory go.
os::Error CopyAttributes(int from, int to) {
  std::string wanted, present;
  if (os::Error error = AttributeNames(from, &wanted))
    return error;
  if (os::Error error = AttributeNames(to, &present))
    return error;
  for (const char *name = present.c_str();
       name < present.c_str() + present.size(); name += std::strlen(name) + 1)
    if (!Contains(wanted, name) && sys.fremovexattr(to, name) != 0)
      return ErrorFromErrno(errno);
  for (const char *name = wanted.c_str(); name < wanted.c_str() + wanted.size();
       name += std::strlen(name) + 1)
    if (os::Error error = CopyAttribute(from, to, name))
      return error;
  return ERROR_SUCCESS;
}

// Gives the temporary file `from` the name `to`, which must stand for
// nothing: a file made there meanwhile is someone else's and stays. Where
// the file system renames no such way, a second name made by link, which
// never replaces either, and the first one removed.
os::Error RenameToNew(int directory, const char *from, const char *to) {
  if (sys.renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0)
    return ERROR_SUCCESS;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
    return errno == EEXIST ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
  if (sys.linkat(directory, from, directory, to, 0) != 0)
    return errno == EEXIST ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
  // The file is in place; a temporary name left as its second link is a
  // leftover like any other.
  (void)sys.unlinkat(directory, from, 0);
  return ERROR_SUCCESS;
}

// How many names a write tries for its temporary file before it gives up;
// a random name is taken only by chance, or by a directory full of them.
constexpr int kTempNameTries = 100;

} // namespace
} // namespace posix

struct os::backend::Replacement : os::backend::Replacing {
  using Replacing::Replacing;
  ~Replacement();

  std::string name;
  posix::Descriptor fd;
};

namespace os::backend {

using namespace posix;

Replacement::~Replacement() {
  fd.reset();
  if (created && !committed)
    sys.unlinkat(target.directory.get(), name.c_str(), 0);
}

Error Create(const Target &target, const File *, Owned<Replacement> *made) {
  *made = Made<Replacement>(target);
  Replacement &replacement = **made;
  std::string prefix = TempPrefixFor(target.name);
  for (int attempt = 0; attempt < kTempNameTries; ++attempt) {
    replacement.name = prefix + RandomHex();
    replacement.fd = Descriptor(
        sys.openat(target.directory.get(), replacement.name.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (replacement.fd || errno != EEXIST) // else taken: another name
      break;
  }
  if (!replacement.fd)
    return ErrorFromErrno(errno);
  replacement.created = true;
  return ERROR_SUCCESS;
}

// A read takes this user's file only where nothing the walk passed binds it
// to another user (Resolve): in another user's directory, or through it, a
// file this user made would be refused, and so would be of no use.
Error CreateOwn(const Target &target, Owned<Replacement> *made) {
  if (target.owner && *target.owner != geteuid())
    return ERROR_ACCESS_DENIED;
  if (Error error = Create(target, nullptr, made))
    return error;
  int fd = (*made)->fd.get();
  if (Error error = GiveOwnAccess(fd))
    return error;
  // Made by this user, it may still count as another's: a file system that
  // gives new files another owner (NFS's root squash, FUSE).
  struct stat st;
  if (sys.fstat(fd, &st) != 0)
    return ErrorFromErrno(errno);
  MountOwners owners;
  uid_t owner = 0;
  if (Error error = owners.OwnerOf(fd, st, &owner))
    return error;
  return owner == geteuid() ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

Error Write(Replacement &replacement, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t count = sys.write(replacement.fd.get(), bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return ErrorFromErrno(errno);
    if (count == 0)
      return ErrorFromErrno(ENOSPC);
    bytes.remove_prefix(std::size_t(count));
  }
  return ERROR_SUCCESS;
}

Error TakeAccessOf(Replacement &replacement, const File *original) {
  int fd = replacement.fd.get();
  if (!original) {
    mode_t mask = umask(0);
    umask(mask);
    return sys.fchmod(fd, 0666 & ~mask) == 0 ? ERROR_SUCCESS
                                             : ErrorFromErrno(errno);
  }
  const struct stat &like = original->st;
  // Owner first: changing it may clear the set-id bits that fchmod then
  // puts back. Only the superuser may give a file away, and a user may set
  // only a group of their own (naming the owner the file has already asks
  // for nothing more): where the owner or group cannot be kept, the file
  // would change hands, and who may write it with them, so it is not
  // replaced. What the new file has is looked at, not guessed: in a
  // set-group-ID directory (or on a file system mounted grpid) it took the
  // directory's group, not this user's.
  struct stat made;
  if (sys.fstat(fd, &made) != 0)
    return ErrorFromErrno(errno);
  if ((like.st_uid != made.st_uid || like.st_gid != made.st_gid) &&
      sys.fchown(fd, like.st_uid, like.st_gid) != 0)
    return ERROR_ACCESS_DENIED;
  // The access control list before the mode: the file is never open to
  // more users than the one it replaces, not even for a moment. The mode
  // then agrees with the list (its group bits are the list's mask).
  if (Error error = CopyAttributes(original->fd.get(), fd))
    return error;
  return sys.fchmod(fd, like.st_mode & 07777) == 0 ? ERROR_SUCCESS
                                                   : ErrorFromErrno(errno);
}

Error Finish(Replacement &replacement) {
  if (sys.fsync(replacement.fd.get()) != 0)
    return ErrorFromErrno(errno);
  // A failed close may mean lost data (NFS reports write errors there); the
  // descriptor is gone either way, so it is never closed twice.
  if (sys.close(replacement.fd.release()) != 0)
    return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

Error RemoveFile(const Target &target, File &file) {
  if (Error error = CheckUnchanged(target, true, file.st))
    return error;
  if (sys.unlinkat(target.directory.get(), target.name.c_str(), 0) != 0)
    return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

// A file held open is renamed over like any other: bytes and sameBytes
// are not needed.
Error Commit(Replacement &replacement, File *original, std::string_view,
             const Pieces *, const LockFile *) {
  static const struct stat kNone {};
  const Target &target = replacement.target;
  if (Error error = CheckUnchanged(target, original != nullptr,
                                   original ? original->st : kNone))
    return error;
  int directory = target.directory.get();
  if (original == nullptr) {
    if (Error error = RenameToNew(directory, replacement.name.c_str(),
                                  target.name.c_str()))
      return error;
  } else if (sys.renameat(directory, replacement.name.c_str(), directory,
                          target.name.c_str()) != 0) {
    return ErrorFromErrno(errno);
  }
  replacement.committed = true;
  // Make the rename itself durable. The new file is already in place, so a
  // failure here is no reason to report the write as failed.
  Descriptor listing;
  if (OpenDirectoryForReading(target, &listing) == ERROR_SUCCESS)
    (void)sys.fsync(listing.get());
  return ERROR_SUCCESS;
}

} // namespace os::backend
