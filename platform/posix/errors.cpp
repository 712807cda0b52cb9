#include "errors.h"

#include <cerrno>

namespace posix {
namespace {

struct ErrnoMapping {
  int error;
  os::Error code;
};

// What Windows says of the same failure. A loop of links is too many links
// there; a file the system will not let this process change, for whatever
// reason, is access denied.
constexpr ErrnoMapping kErrnoToWindows[] = {
    {0, ERROR_SUCCESS},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {ETXTBSY, ERROR_ACCESS_DENIED},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {EIO, ERROR_GEN_FAILURE},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
};

} // namespace

os::Error ErrorFromErrno(int error) {
  for (const ErrnoMapping &mapping : kErrnoToWindows)
    if (mapping.error == error)
      return mapping.code;
  return ERROR_GEN_FAILURE;
}

} // namespace posix
