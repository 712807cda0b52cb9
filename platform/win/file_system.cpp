// The Windows backend's steps of the seam's files (os_backend.h): resolving
// a path, looking at a file, reading it and checking that it may be
// replaced.
//
// Map of this file:
//   - Full and final paths: what the system makes of a path, and the name
//     it gives an open file after every link.
//   - Opening a name in a directory already open, and the look at a file
//     that is to have no name but one.
//   - Resolve: what a path stands for, after links and junctions, walked a
//     name at a time.
//   - OpenFile, Read (within a deadline) and CheckReplaceable: the regular
//     file itself.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "access.h"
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

Error StatusError(NTSTATUS status) {
  Error error = RtlNtStatusToDosError(status);
  return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
}

Error OpenIn(HANDLE directory, const std::string &name, ACCESS_MASK access,
             ULONG share, ULONG disposition, ULONG options, ULONG attributes,
             PSECURITY_DESCRIPTOR security, Handle *file) {
  std::u16string wide;
  if (Error error = os::CodePageToUtf16(name, &wide))
    return error;
  if (wide.size() > 0x7fff)
    return ERROR_FILENAME_EXCED_RANGE;
  UNICODE_STRING text;
  text.Buffer = reinterpret_cast<PWSTR>(wide.data());
  text.Length = USHORT(wide.size() * sizeof(WCHAR));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, directory,
                             security);
  if (options & kAsynchronous)
    options &= ~kAsynchronous;
  else
    options |= FILE_SYNCHRONOUS_IO_NONALERT;
  IO_STATUS_BLOCK status;
  HANDLE handle = INVALID_HANDLE_VALUE;
  NTSTATUS result =
      sys.NtCreateFile(&handle, access | SYNCHRONIZE, &object, &status, nullptr,
                       attributes, share, disposition, options, nullptr, 0);
  if (!NT_SUCCESS(result))
    return StatusError(result);
  *file = Handle(handle);
  return ERROR_SUCCESS;
}

namespace {

// The names as they are compared: without the \\?\ prefix, which one of
// them may have only because it is longer.
std::string Unprefixed(const std::string &path) {
  if (StartsWith(path, "\\\\?\\UNC\\"))
    return "\\" + path.substr(7);
  if (StartsWith(path, "\\\\?\\"))
    return path.substr(4);
  return path;
}

} // namespace

Error CheckIsNamedOnly(HANDLE file, const std::string &path) {
  bool disk = false;
  if (Error error = DiskType(file, &disk))
    return error;
  if (!disk)
    return ERROR_ACCESS_DENIED;
  // Its attributes and links only: which file it is tells nothing here.
  BY_HANDLE_FILE_INFORMATION information;
  if (Error error = FactsOf(file, &information))
    return error;
  constexpr DWORD kNotRegular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((information.dwFileAttributes & kNotRegular) ||
      information.nNumberOfLinks != 1)
    return ERROR_ACCESS_DENIED;
  std::string final;
  if (Error error = FinalPath(file, true, path, &final))
    return error == ERROR_NOT_SUPPORTED ? ERROR_ACCESS_DENIED : error;
  return Unprefixed(final) == Unprefixed(path) ? ERROR_SUCCESS
                                               : ERROR_ACCESS_DENIED;
}

namespace {

// A full path's root, with its separator (C:\, \\server\share\, or either in
// the \\?\ form), and the names after it; false for any other.
bool Split(const std::string &full, std::string *root,
           std::vector<std::string> *names) {
  std::size_t start;
  auto afterTwo = [&](std::size_t from) {
    std::size_t server = full.find('\\', from);
    if (server == std::string::npos || server == from)
      return std::string::npos;
    std::size_t share = full.find('\\', server + 1);
    if (share == server + 1)
      return std::string::npos;
    return share == std::string::npos ? full.size() : share + 1;
  };
  auto drive = [&](std::size_t at) {
    return full.size() >= at + 3 && full[at + 1] == ':' && full[at + 2] == '\\';
  };
  if (StartsWith(full, "\\\\?\\UNC\\"))
    start = afterTwo(8);
  else if (StartsWith(full, "\\\\?\\"))
    start = drive(4) ? 7 : std::string::npos;
  else if (StartsWith(full, "\\\\"))
    start = afterTwo(2);
  else
    start = drive(0) ? 3 : std::string::npos;
  if (start == std::string::npos)
    return false;
  *root = full.substr(0, start);
  if (root->back() != '\\')
    *root += '\\';
  names->clear();
  for (std::size_t at = start; at < full.size();) {
    std::size_t end = std::min(full.find('\\', at), full.size());
    if (end > at)
      names->push_back(full.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

// What the walk asks of every name: attribute access, which another
// program's share mode never refuses, and which traversing a directory
// needs no more of; of a reparse point its owner too.
constexpr ACCESS_MASK kLookAt = FILE_READ_ATTRIBUTES;
constexpr ULONG kAnyFile = FILE_OPEN_FOR_BACKUP_INTENT;

Error AttributesOf(HANDLE file, DWORD *attributes) {
  FILE_BASIC_INFO basic;
  if (!sys.GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                        sizeof basic))
    return LastError();
  *attributes = basic.FileAttributes;
  return ERROR_SUCCESS;
}

bool IsMissing(Error error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Walks the full path a name at a time from its root, each opened in the one
// before it, into state (final stays the full path given where nothing
// stands at the last name) and, where something does, *last.
Error Walk(const std::string &full, Target *state, Handle *last) {
  std::string root;
  std::vector<std::string> names;
  if (!Split(full, &root, &names))
    return ERROR_BAD_PATHNAME;
  Handle parent(CreateFileNamed(root, kLookAt, kShareAll, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS));
  if (!parent) {
    Error error = LastError();
    return IsMissing(error) ? ERROR_PATH_NOT_FOUND : error;
  }
  state->final = full;
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool isLast = i + 1 == names.size();
    Handle named;
    DWORD attributes = 0;
    // Opened again to ask a reparse point's owner: the handle asked is the
    // one followed, whatever stood there at the first look.
    Error error = ERROR_SUCCESS;
    for (ACCESS_MASK access : {kLookAt, kLookAt | READ_CONTROL}) {
      error = OpenIn(parent.get(), names[i], access, kShareAll, FILE_OPEN,
                     kAnyFile | FILE_OPEN_REPARSE_POINT, 0, nullptr, &named);
      if (!error)
        error = AttributesOf(named.get(), &attributes);
      if (error || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        break;
    }
    if (IsMissing(error)) {
      if (!isLast || error != ERROR_FILE_NOT_FOUND)
        return ERROR_PATH_NOT_FOUND;
      state->directory = std::move(parent);
      return ERROR_SUCCESS;
    }
    if (error)
      return error;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      bool trusted = false;
      if ((error = HasTrustedOwner(named.get(), &trusted)))
        return error;
      if (!trusted)
        return ERROR_ACCESS_DENIED;
      // Followed from the handle looked at, by no name at all.
      Handle followed;
      error = OpenIn(named.get(), std::string(), kLookAt, kShareAll, FILE_OPEN,
                     kAnyFile, 0, nullptr, &followed);
      if (isLast)
        state->throughLink = true;
      if (IsMissing(error)) {
        if (!isLast)
          return ERROR_PATH_NOT_FOUND;
        state->directory = std::move(parent); // a dangling link
        return ERROR_SUCCESS;
      }
      if (error)
        return error;
      if ((error = AttributesOf(followed.get(), &attributes)))
        return error;
      named = std::move(followed);
    }
    if (!isLast) {
      // Below a file there is nothing, as the system says of such a path.
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_PATH_NOT_FOUND;
      parent = std::move(named);
      continue;
    }
    state->directory = std::move(parent);
    *last = std::move(named);
    return ERROR_SUCCESS;
  }
  // The root itself.
  *last = std::move(parent);
  return ERROR_SUCCESS;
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
  std::string full;
  if (Error error = FullPath(path, &full))
    return error;
  // A file's \\.\ path is its \\?\ path once the system has made it full
  // (it takes "." and ".." out of the one and not of the other).
  if (StartsWith(full, "\\\\.\\") && !IsDevicePath(full))
    full = WithoutLongPrefix("\\\\?\\" + full.substr(4));
  state.final = full;
  // A pipe or a device is never opened: opening a pipe takes one of its
  // server's instances.
  if (IsDevicePath(full)) {
    state.exists = true;
    return ERROR_SUCCESS;
  }
  Handle file;
  if (Error error = Walk(full, &state, &file))
    return error;
  if (!file)
    return ERROR_SUCCESS;
  if (Error error = Examine(file.get(), &state))
    return error;
  // Where the file is not in the directory walked to (a link to it, Unix
  // ones under Wine too, which show no reparse point), its own directory
  // is walked to as well, under the same rule.
  if (!state.regular ||
      DirectoryOf(Unprefixed(state.final)) == DirectoryOf(Unprefixed(full)))
    return ERROR_SUCCESS;
  Target where;
  Handle directory;
  if (Error error = Walk(DirectoryOf(state.final), &where, &directory))
    return IsMissing(error) ? ERROR_SHARING_VIOLATION : error; // moved since
  if (!directory)
    return ERROR_SHARING_VIOLATION;
  state.directory = std::move(directory);
  return ERROR_SUCCESS;
}

// Which directory the target's final name is in: as the lock noted it, or
// asked of the directory's handle now. A device is in none.
Error DirectoryIdentity(const Target &target, Version *version) {
  if (target.directoryVersion) {
    *version = *target.directoryVersion;
    return ERROR_SUCCESS;
  }
  if (!target.directory)
    return ERROR_ACCESS_DENIED;
  BY_HANDLE_FILE_INFORMATION information;
  return VersionOf(target.directory.get(), version, &information);
}

Error SamePlace(const Target &one, const Target &other, bool *same) {
  *same = false;
  if (one.final != other.final)
    return ERROR_SUCCESS;
  // The same final path may name another directory by now: one put in the
  // place of a directory above it that was moved.
  Version first, second;
  if (Error error = DirectoryIdentity(one, &first))
    return error;
  if (Error error = DirectoryIdentity(other, &second))
    return error;
  *same = first.SameFile(second);
  return ERROR_SUCCESS;
}

// The final path is walked again, under the walk's rules, and must lead
// into the directory the lock was taken in; from there on the file is
// opened, and its temporary file made, in the directory handle the walk
// left, which is that one.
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
  // whole budget. Not through a link: the name in its directory is the
  // file itself, unless one was put there since.
  Handle handle;
  File &state = **file;
  if (Error error = Retrying(false, &state.patience, [&] {
        return OpenIn(target.directory.get(), NameOf(target.final),
                      GENERIC_READ, kShareAll, FILE_OPEN,
                      FILE_OPEN_REPARSE_POINT | kAsynchronous, 0, nullptr,
                      &handle);
      }))
    return error;
  bool disk = false;
  if (Error error = DiskType(handle.get(), &disk))
    return error;
  if (!disk)
    return ERROR_ACCESS_DENIED; // swapped for a device since it was resolved
  if (Error error = VersionOf(handle.get(), &state.version, &state.information))
    return error;
  if (state.information.dwFileAttributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return ERROR_ACCESS_DENIED;
  state.handle = std::move(handle);
  // NTFS may leave the last write time of a file written through a handle
  // that is still open as it was, and FAT keeps it in steps of 2 s: the
  // times never tell alone.
  state.version.racy = true;
  *version = state.version;
  return ERROR_SUCCESS;
}

namespace {

// How long the reads of one file may take together: a file that does not
// end (a device under Wine, a file whose reads hang) fails with
// ERROR_TIMEOUT then, rather than hold the run for good.
constexpr ULONGLONG kReadDeadline = 30000;

// One read from where the file stands, from its offset: the handle is
// asynchronous, so that a read that does not end can be given up.
Error ReadOnce(File &file, char *buffer, std::size_t size, std::size_t *count) {
  if (!file.reading) {
    file.reading = true;
    file.firstRead = sys.GetTickCount64();
  }
  if (!file.event) {
    // CreateEventW fails with a null handle, not INVALID_HANDLE_VALUE.
    HANDLE event = sys.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
      return LastError();
    file.event = Handle(event);
  }
  HANDLE handle = file.handle.get();
  OVERLAPPED overlapped{};
  overlapped.Offset = DWORD(file.offset);
  overlapped.OffsetHigh = DWORD(file.offset >> 32);
  overlapped.hEvent = file.event.get();
  DWORD ask = DWORD(std::min<std::size_t>(size, 1u << 30));
  DWORD got = 0;
  if (!sys.ReadFile(handle, buffer, ask, nullptr, &overlapped)) {
    Error error = LastError();
    if (error == ERROR_HANDLE_EOF) {
      *count = 0;
      return ERROR_SUCCESS;
    }
    if (error != ERROR_IO_PENDING)
      return error;
    ULONGLONG gone = sys.GetTickCount64() - file.firstRead;
    DWORD left = gone >= kReadDeadline ? 0 : DWORD(kReadDeadline - gone);
    DWORD waited = sys.WaitForSingleObject(overlapped.hEvent, left);
    if (waited != WAIT_OBJECT_0) {
      error = waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : LastError();
      // The read is over before its buffer goes, cancelled or not.
      sys.CancelIoEx(handle, &overlapped);
      sys.GetOverlappedResult(handle, &overlapped, &got, TRUE);
      return error;
    }
  }
  if (!sys.GetOverlappedResult(handle, &overlapped, &got, FALSE)) {
    Error error = LastError();
    if (error != ERROR_HANDLE_EOF)
      return error;
    got = 0;
  }
  file.offset += got;
  *count = got;
  return ERROR_SUCCESS;
}

} // namespace

// Another program's byte-range lock refuses a read, not the open: it is
// waited for, within the one wait of the open (a failed read moves nothing).
Error Read(File &file, char *buffer, std::size_t size, std::size_t *count) {
  for (;;) {
    Error error = ReadOnce(file, buffer, size, count);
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
