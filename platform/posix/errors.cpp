#include "errors.h"

#include <cerrno>

namespace posix {
namespace {

struct ErrnoMapping {
  int error;
  os::Error code;
};

// The Windows names of the numbers, for the reader: 2 FILE_NOT_FOUND,
// 3 PATH_NOT_FOUND, 4 TOO_MANY_OPEN_FILES, 5 ACCESS_DENIED, 8
// NOT_ENOUGH_MEMORY, 17 NOT_SAME_DEVICE, 31 GEN_FAILURE, 87
// INVALID_PARAMETER, 112 DISK_FULL, 170 BUSY, 206 FILENAME_EXCED_RANGE,
// 223 FILE_TOO_LARGE, 1921 CANT_RESOLVE_FILENAME (too many links, as
// Windows says of a loop of them).
constexpr ErrnoMapping kErrnoToWindows[] = {
    {0, 0},       {ENOENT, 2},  {ENOTDIR, 3},  {ELOOP, 1921},
    {EACCES, 5},  {EPERM, 5},   {EROFS, 5},    {EISDIR, 5},
    {ETXTBSY, 5}, {EMFILE, 4},  {ENFILE, 4},   {ENOMEM, 8},
    {EXDEV, 17},  {EIO, 31},    {ENOSPC, 112}, {EDQUOT, 112},
    {EFBIG, 223}, {EINVAL, 87}, {EBUSY, 170},  {ENAMETOOLONG, 206},
};

} // namespace

os::Error ErrorFromErrno(int error) {
  for (const ErrnoMapping &mapping : kErrnoToWindows)
    if (mapping.error == error)
      return mapping.code;
  return os::kGeneralFailure;
}

} // namespace posix
