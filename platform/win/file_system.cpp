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

// The name the system gives the open file, after every link: also after a
// Unix symbolic link under Wine, which shows no reparse point. Wine gives
// no such name of more than 260 characters (ERROR_MORE_DATA whatever the
// buffer); then the name on the volume goes after the drive the path was
// given on. A link to another drive then leads to a name that does not
// stand for the file, which the commit's look at the name refuses.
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
  if (error == ERROR_MORE_DATA && !DriveOf(given).empty()) {
    error = NameOnVolume(file, &wide);
    if (error == ERROR_SUCCESS) {
      std::u16string drive;
      error = os::CodePageToUtf16(DriveOf(given), &drive);
      wide.insert(wide.begin(), drive.begin(), drive.end());
    }
  }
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

void Discard::operator()(Target *target) const {
  delete target;
}

void Discard::operator()(File *file) const {
  delete file;
}

bool Exists(const Target &target) {
  return target.exists;
}

bool ThroughLink(const Target &target) {
  return target.throughLink;
}

Error Resolve(const std::string &path, Owned<Target> *target) {
  target->reset(new Target());
  Target &state = **target;
  // An empty path names nothing at all (the system's own answer; its
  // GetFullPathNameA fails without saying why).
  if (path.empty())
    return ERROR_PATH_NOT_FOUND;
  if (Error error = FullPath(path, &state.final))
    return error;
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
  file->reset(new File());
  if (!target.exists)
    return ERROR_FILE_NOT_FOUND;
  if (!target.regular)
    return ERROR_ACCESS_DENIED;
  // Reading is refused only by the access control list, which the retries
  // cannot tell from a scanner's passing hold: a real denial takes the
  // whole budget.
  Handle handle;
  if (Error error =
          OpenRetrying(target.final, GENERIC_READ, kShareAll, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, false, &handle))
    return error;
  bool disk = false;
  if (Error error = DiskType(handle.get(), &disk))
    return error;
  if (!disk)
    return ERROR_ACCESS_DENIED; // swapped for a device since it was resolved
  File &state = **file;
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

Error Read(File &file, char *buffer, std::size_t size, std::size_t *count) {
  DWORD got = 0;
  DWORD ask = DWORD(std::min<std::size_t>(size, 1u << 30));
  if (!sys.ReadFile(file.handle.get(), buffer, ask, &got, nullptr))
    return LastError();
  *count = got;
  return ERROR_SUCCESS;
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
  // (as the C runtime's fopen does) is a sharing violation here, where the
  // rename would only say access denied.
  Handle handle;
  if (Error error =
          OpenRetrying(target.final, GENERIC_WRITE | DELETE, kShareAll,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, false, &handle))
    return error;
  if (!sys.CloseHandle(handle.release()))
    return LastError();
  return ERROR_SUCCESS;
}

} // namespace os::backend
