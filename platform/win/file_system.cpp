// The Windows backend's steps of the seam's files (os_backend.h): resolving
// a path, looking at a file, reading it and checking that it may be
// replaced.
//
// Map of this file:
//   - Full and final paths: what the system makes of a path, and the name
//     it gives an open file after every link.
//   - Resolve: what a path stands for, after links and junctions.
//   - OpenFile, Read and CheckReplaceable: the regular file itself.
#include <algorithm>
#include <cstdint>
#include <string>

#include "errors.h"
#include "identity.h"
#include "os_backend.h"
#include "retries.h"
#include "system_calls.h"
#include "target.h"
#include "wide_paths.h"

namespace win {
namespace {

using os::Error;

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The longest path the system takes, with its \\?\ prefix.
constexpr DWORD kLongestPath = 32768;

// Fills text through call(buffer, size), which returns the length when it
// fits and the size needed otherwise (GetFullPathNameW and
// GetFinalPathNameByHandleW).
template <typename Call> Error SizedCall(Call call, std::wstring *text) {
  text->assign(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD length = call(text->data(), DWORD(text->size()));
    if (length == 0)
      return LastError();
    if (length < text->size()) {
      text->resize(length);
      return ERROR_SUCCESS;
    }
    if (length > kLongestPath)
      break;
    // The size it needs, with its NUL (Wine says one less): try again.
    text->assign(length + 1, L'\0');
  }
  return ERROR_FILENAME_EXCED_RANGE;
}

Error FullPath(const std::string &path, std::string *full) {
  std::wstring wide, named;
  if (Error error = WideName(path, &wide))
    return error;
  if (Error error = SizedCall(
          [&](wchar_t *buffer, DWORD size) {
            return sys.GetFullPathNameW(wide.c_str(), size, buffer, nullptr);
          },
          &named))
    return error;
  return NarrowName(named, full);
}

// The final path as the tool shows and compares it: without the \\?\ prefix,
// unless it is too long to do without (WideName puts it back).
std::string WithoutLongPrefix(const std::string &path) {
  if (path.size() >= MAX_PATH + 4)
    return path;
  if (StartsWith(path, "\\\\?\\UNC\\"))
    return "\\" + path.substr(7);
  if (StartsWith(path, "\\\\?\\"))
    return path.substr(4);
  return path;
}

// The drive of a full path ("C:"), plain or in the \\?\ form; empty for
// any other.
std::string DriveOf(const std::string &full) {
  std::string path = WithoutLongPrefix(full);
  if (StartsWith(path, "\\\\?\\"))
    path = path.substr(4);
  if (path.size() >= 3 && path[1] == ':' && path[2] == '\\')
    return path.substr(0, 2);
  return std::string();
}

// The open file's path on its volume, without the volume.
Error NameOnVolume(HANDLE file, std::wstring *name) {
  std::string buffer(sizeof(FILE_NAME_INFO) + 2 * kLongestPath, '\0');
  auto *info = reinterpret_cast<FILE_NAME_INFO *>(buffer.data());
  if (!sys.GetFileInformationByHandleEx(file, FileNameInfo, info,
                                        DWORD(buffer.size())))
    return LastError();
  name->assign(info->FileName, info->FileNameLength / sizeof(WCHAR));
  return ERROR_SUCCESS;
}

// The share of a full UNC path, plain or in the \\?\UNC\ form, as
// "\\server\share", and the path on it after that; empty for any other.
std::string ShareOf(const std::string &full, std::string *rest) {
  std::string path = WithoutLongPrefix(full);
  if (StartsWith(path, "\\\\?\\UNC\\"))
    path = "\\" + path.substr(7);
  if (!StartsWith(path, "\\\\") || StartsWith(path, "\\\\?\\") ||
      StartsWith(path, "\\\\.\\"))
    return std::string();
  std::size_t server = path.find('\\', 2);
  std::size_t share =
      server == std::string::npos ? server : path.find('\\', server + 1);
  if (share == std::string::npos)
    return std::string();
  *rest = path.substr(share);
  return path.substr(0, share);
}

wchar_t Folded(wchar_t c) {
  return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c;
}

// Whether text ends with tail, ASCII letters in either case.
bool EndsWithFolded(std::wstring_view text, std::wstring_view tail) {
  if (tail.size() > text.size())
    return false;
  return std::equal(
      tail.begin(), tail.end(), text.end() - tail.size(),
      [](wchar_t a, wchar_t b) { return Folded(a) == Folded(b); });
}

// The name the system gives the open file, after every link: also after a
// Unix symbolic link under Wine, which shows no reparse point. Wine gives
// no such name of more than 260 characters (ERROR_MORE_DATA whatever the
// buffer); then the name on the volume goes after the drive the path was
// given on. A link to another drive then leads to a name that does not
// stand for the file, which the commit's look at the name refuses. A share
// has no drive (and Wine names its files on the volume of the Unix
// directory it maps the share to): the path as given stands, provided the
// name on the volume ends with the path given on the share, so that a link
// to another file is not taken for the file. A name that still cannot be
// had is too long: ERROR_MORE_DATA says that a key list did not fit.
Error FinalPath(HANDLE file, bool throughLink, const std::string &given,
                std::string *final) {
  std::wstring wide;
  std::string named;
  Error error = SizedCall(
      [&](wchar_t *buffer, DWORD size) {
        return sys.GetFinalPathNameByHandleW(file, buffer, size,
                                             VOLUME_NAME_DOS);
      },
      &wide);
  std::string onShare;
  if (error == ERROR_MORE_DATA && !DriveOf(given).empty()) {
    error = NameOnVolume(file, &wide);
    if (error == ERROR_SUCCESS) {
      std::u16string drive;
      error = os::CodePageToUtf16(DriveOf(given), &drive);
      wide.insert(wide.begin(), drive.begin(), drive.end());
    }
  } else if (error == ERROR_MORE_DATA && !ShareOf(given, &onShare).empty()) {
    std::u16string tail;
    error = NameOnVolume(file, &wide);
    if (error == ERROR_SUCCESS)
      error = os::CodePageToUtf16(onShare, &tail);
    if (error == ERROR_SUCCESS &&
        !EndsWithFolded(wide, std::wstring(tail.begin(), tail.end())))
      error = ERROR_NOT_SUPPORTED;
    if (error == ERROR_SUCCESS) {
      *final = WithoutLongPrefix(given);
      return ERROR_SUCCESS;
    }
  }
  if (error == ERROR_MORE_DATA)
    error = ERROR_FILENAME_EXCED_RANGE;
  if (error == ERROR_SUCCESS)
    error = NarrowName(wide, &named);
  if (error == ERROR_SUCCESS)
    *final = WithoutLongPrefix(named);
  // The file is open, so nothing is missing: a volume without a drive
  // letter has no such name. The path as given still names the file, unless
  // a link has to be followed.
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return throughLink ? ERROR_NOT_SUPPORTED : ERROR_SUCCESS;
  return error;
}

// Whether the open file is on a disk (not a pipe, console or printer);
// GetFileType reports a failure only through the last error.
Error DiskType(HANDLE file, bool *disk) {
  SetLastError(ERROR_SUCCESS);
  DWORD type = sys.GetFileType(file);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS)
    return GetLastError();
  *disk = type == FILE_TYPE_DISK;
  return ERROR_SUCCESS;
}

// What the open handle of the name stands for, into state.
Error Examine(HANDLE file, Target *state) {
  bool disk = false;
  if (Error error = DiskType(file, &disk))
    return error;
  state->exists = true;
  if (!disk)
    return ERROR_SUCCESS;
  FILE_BASIC_INFO basic;
  if (!sys.GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                        sizeof basic))
    return LastError();
  state->regular = (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  return FinalPath(file, state->throughLink, state->final, &state->final);
}

} // namespace
} // namespace win

namespace os::backend {

using namespace win;

Found FoundAt(const Target &target) {
  return target;
}

Error Resolve(const std::string &path, Owned<Target> *target) {
  *target = Made<Target>();
  Target &state = **target;
  if (Error error = FullPath(path, &state.final))
    return error;
  // A file's \\.\ path is its \\?\ path once the system has made it full
  // (it takes "." and ".." out of the one and not of the other).
  if (StartsWith(state.final, "\\\\.\\") && !IsDevicePath(state.final))
    state.final = WithoutLongPrefix("\\\\?\\" + state.final.substr(4));
  // A pipe or a device is never opened: opening a pipe takes one of its
  // server's instances.
  if (IsDevicePath(state.final)) {
    state.exists = true;
    return ERROR_SUCCESS;
  }
  // Only the final name's own attributes tell a link (or junction) there.
  DWORD attributes = FileAttributesNamed(state.final);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    Error error = LastError();
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  }
  state.throughLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  // Attribute access is never refused for another program's share mode.
  Handle file(CreateFileNamed(state.final, FILE_READ_ATTRIBUTES, kShareAll,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS));
  if (!file) {
    Error error = LastError();
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS
                                         : error; // a dangling link
  }
  return Examine(file.get(), &state);
}

Error SamePlace(const Target &one, const Target &other, bool *same) {
  *same = false;
  if (one.final != other.final)
    return ERROR_SUCCESS;
  // The final path tells the place where no directory is held; where one
  // is, the directory there now must be that one, not one put in its place
  // by a move of a directory above it.
  const Target *held = one.directory     ? &one
                       : other.directory ? &other
                                         : nullptr;
  if (!held) {
    *same = true;
    return ERROR_SUCCESS;
  }
  Handle directory(CreateFileNamed(DirectoryOf(one.final), FILE_READ_ATTRIBUTES,
                                   kShareAll, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS));
  if (!directory) {
    Error error = LastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? ERROR_SUCCESS
               : error;
  }
  Version version;
  BY_HANDLE_FILE_INFORMATION information;
  if (Error error = VersionOf(directory.get(), &version, &information))
    return error;
  *same = version.SameFile(held->directoryVersion);
  return ERROR_SUCCESS;
}

// The system names files by their paths alone: the final path is resolved
// again, and must lead into the directory the lock holds.
Error Relook(const Target &locked, Owned<Target> *target) {
  if (Error error = Resolve(locked.final, target))
    return error;
  Target &again = **target;
  again.throughLink = again.throughLink || locked.throughLink;
  bool same = false;
  if (Error error = SamePlace(again, locked, &same))
    return error;
  return same ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

Error OpenFile(const Target &target, Owned<File> *file, Version *version) {
  *file = Made<File>();
  if (!target.exists)
    return ERROR_FILE_NOT_FOUND;
  if (!target.regular)
    return ERROR_ACCESS_DENIED;
  // Reading is refused only by the access control list, which the retries
  // cannot tell from a scanner's passing hold: a real denial takes the
  // whole budget.
  Handle handle;
  File &state = **file;
  if (Error error = OpenRetrying(target.final, GENERIC_READ, kShareAll,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, false,
                                 &handle, kRetryBudget, &state.patience))
    return error;
  bool disk = false;
  if (Error error = DiskType(handle.get(), &disk))
    return error;
  if (!disk)
    return ERROR_ACCESS_DENIED; // swapped for a device since it was resolved
  if (Error error = VersionOf(handle.get(), &state.version, &state.information))
    return error;
  if (state.information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
    return ERROR_ACCESS_DENIED;
  state.handle = std::move(handle);
  // NTFS may leave the last write time of a file written through a handle
  // that is still open as it was, and FAT keeps it in steps of 2 s: the
  // times never tell alone.
  state.version.racy = true;
  *version = state.version;
  return ERROR_SUCCESS;
}

// Another program's byte-range lock refuses a read, not the open: it is
// waited for, within the one wait of the open (a failed read moves nothing).
Error Read(File &file, char *buffer, std::size_t size, std::size_t *count) {
  DWORD got = 0;
  DWORD ask = DWORD(std::min<std::size_t>(size, 1u << 30));
  for (;;) {
    if (sys.ReadFile(file.handle.get(), buffer, ask, &got, nullptr)) {
      *count = got;
      return ERROR_SUCCESS;
    }
    Error error = LastError();
    if (error != ERROR_LOCK_VIOLATION ||
        !RetryPause(error, false, kRetryBudget, &file.patience.waited,
                    &file.patience.pause))
      return error;
  }
}

void Close(File &file) {
  file.handle.reset();
}

Error CheckReplaceable(const Target &target, const File &file) {
  const BY_HANDLE_FILE_INFORMATION &information = file.information;
  if (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
    return ERROR_ACCESS_DENIED;
  if (information.nNumberOfLinks > 1)
    return ERROR_NOT_SUPPORTED;
  // Whether the access control list lets this user write it, and replace
  // it (which takes delete access); opening without truncating changes
  // nothing. A program that holds it open without sharing it for deletion
  // (as the C runtime's fopen does) refuses delete access with a sharing
  // violation, the access control list having granted it: the file is then
  // written in place (see Commit), which takes write access only.
  Handle handle;
  if (Error error = Retrying(false, [&]() -> Error {
        for (DWORD access :
             {DWORD(GENERIC_WRITE | DELETE), DWORD(GENERIC_WRITE)}) {
          handle =
              Handle(CreateFileNamed(target.final, access, kShareAll,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
          if (handle)
            return ERROR_SUCCESS;
          if (LastError() != ERROR_SHARING_VIOLATION)
            break;
        }
        return LastError();
      }))
    return error;
  if (!sys.CloseHandle(handle.release()))
    return LastError();
  return ERROR_SUCCESS;
}

} // namespace os::backend
