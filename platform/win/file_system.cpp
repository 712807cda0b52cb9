// The Windows backend's files: resolving a path, looking at a file, reading
// it and checking that it may be replaced.
//
// Map of this file:
//   - Handle, path helpers and the bounded retries that
//     every open of the backend goes through.
//   - Resolve: what a path stands for, after links and junctions.
//   - OpenFile and ReadUnlessKnown: the regular file itself.
//   - The seam's Open and CheckReplaceable, made of them.
#include <algorithm>
#include <cstdint>
#include <string>

#include "file_system_state.h"
#include "read_whole.h"

namespace win {
namespace {

using os::Error;

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The longest path the system takes, with its \\?\ prefix.
constexpr DWORD kLongestPath = 32768;
// About 2 s of pauses in all, starting short: a scanner's hold on a fresh
// file is usually over within a few tens of milliseconds.
constexpr DWORD kRetryBudget = 2000;
constexpr DWORD kFirstPause = 10;
constexpr DWORD kLongestPause = 250;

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

bool StartsWith(const std::string &text, const char *prefix) {
  return text.rfind(prefix, 0) == 0;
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
Error Examine(HANDLE file, TargetState *state) {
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

// A 64-bit figure of the Ex calls as the two halves the older structure
// holds it in.
void Halves(const LARGE_INTEGER &value, DWORD *high, DWORD *low) {
  *high = DWORD(std::uint64_t(value.QuadPart) >> 32);
  *low = DWORD(std::uint64_t(value.QuadPart));
}

FILETIME FileTimeOf(const LARGE_INTEGER &value) {
  FILETIME time;
  Halves(value, &time.dwHighDateTime, &time.dwLowDateTime);
  return time;
}

// The serial number of the open file's volume. Where
// GetVolumeInformationByHandleW has none to give, GetFileInformationByHandle
// still answers, slower: under Wine, for a Unix file system it knows no
// serial of (a tmpfs below a drive), the one fails and the other says 0.
Error VolumeSerialOf(HANDLE file, DWORD *serial) {
  if (sys.GetVolumeInformationByHandleW(file, nullptr, 0, serial, nullptr,
                                        nullptr, nullptr, 0))
    return ERROR_SUCCESS;
  BY_HANDLE_FILE_INFORMATION information;
  if (!sys.GetFileInformationByHandle(file, &information))
    return LastError();
  *serial = information.dwVolumeSerialNumber;
  return ERROR_SUCCESS;
}

// The longest full path the system takes without the \\?\ form: a
// directory's, which must leave room for a file name of 8.3 characters.
constexpr std::size_t kShortestLongPath = MAX_PATH - 12;

} // namespace

Error WideName(const std::string &path, std::wstring *wide, std::size_t more) {
  std::string named = path;
  if (named.size() + more >= kShortestLongPath) {
    bool drive = named.size() >= 3 && named[1] == ':' && named[2] == '\\';
    bool unc = StartsWith(named, "\\\\") && !StartsWith(named, "\\\\?\\") &&
               !StartsWith(named, "\\\\.\\");
    if (drive)
      named = "\\\\?\\" + named;
    else if (unc)
      named = "\\\\?\\UNC\\" + named.substr(2);
  }
  std::u16string converted;
  if (Error error = os::CodePageToUtf16(named, &converted))
    return error;
  wide->assign(converted.begin(), converted.end());
  return ERROR_SUCCESS;
}

Error NarrowName(std::wstring_view wide, std::string *path) {
  return os::Utf16ToCodePage(std::u16string(wide.begin(), wide.end()), path,
                             true);
}

HANDLE CreateFileNamed(const std::string &name, DWORD access, DWORD share,
                       DWORD disposition, DWORD flags) {
  std::wstring wide;
  if (Error error = WideName(name, &wide)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return sys.CreateFileW(wide.c_str(), access, share, nullptr, disposition,
                         flags, nullptr);
}

DWORD FileAttributesNamed(const std::string &name) {
  std::wstring wide;
  if (Error error = WideName(name, &wide)) {
    SetLastError(error);
    return INVALID_FILE_ATTRIBUTES;
  }
  return sys.GetFileAttributesW(wide.c_str());
}

BOOL MoveFileNamed(const std::string &from, const std::string &to,
                   DWORD flags) {
  std::wstring wideFrom, wideTo;
  Error error = WideName(from, &wideFrom);
  if (!error)
    error = WideName(to, &wideTo);
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return sys.MoveFileExW(wideFrom.c_str(), wideTo.c_str(), flags);
}

BOOL DeleteFileNamed(const std::string &name) {
  std::wstring wide;
  if (Error error = WideName(name, &wide)) {
    SetLastError(error);
    return FALSE;
  }
  return sys.DeleteFileW(wide.c_str());
}

Handle &Handle::operator=(Handle &&other) noexcept {
  if (this != &other) {
    reset();
    handle_ = other.release();
  }
  return *this;
}

void Handle::reset() {
  if (*this)
    sys.CloseHandle(release());
}

std::string DirectoryOf(const std::string &path) {
  std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? "." : path.substr(0, separator);
}

std::string NameOf(const std::string &path) {
  return path.substr(path.find_last_of("\\/") + 1);
}

bool IsDevicePath(const std::string &full) {
  if (!StartsWith(full, "\\\\.\\") && !StartsWith(full, "\\\\?\\"))
    return false;
  std::string rest = full.substr(4);
  bool drive = rest.size() >= 3 && rest[1] == ':' && rest[2] == '\\' &&
               ((rest[0] >= 'A' && rest[0] <= 'Z') ||
                (rest[0] >= 'a' && rest[0] <= 'z'));
  bool unc = rest.size() >= 4 && (rest[0] == 'U' || rest[0] == 'u') &&
             (rest[1] == 'N' || rest[1] == 'n') &&
             (rest[2] == 'C' || rest[2] == 'c') && rest[3] == '\\';
  return !drive && !unc;
}

Error FactsOf(HANDLE file, BY_HANDLE_FILE_INFORMATION *information,
              std::int64_t *changed) {
  FILE_BASIC_INFO basic;
  FILE_STANDARD_INFO standard;
  if (!sys.GetFileInformationByHandleEx(file, FileBasicInfo, &basic,
                                        sizeof basic) ||
      !sys.GetFileInformationByHandleEx(file, FileStandardInfo, &standard,
                                        sizeof standard))
    return LastError();
  *information = BY_HANDLE_FILE_INFORMATION{};
  information->dwFileAttributes = basic.FileAttributes;
  information->ftCreationTime = FileTimeOf(basic.CreationTime);
  information->ftLastAccessTime = FileTimeOf(basic.LastAccessTime);
  information->ftLastWriteTime = FileTimeOf(basic.LastWriteTime);
  Halves(standard.EndOfFile, &information->nFileSizeHigh,
         &information->nFileSizeLow);
  information->nNumberOfLinks = standard.NumberOfLinks;
  if (changed)
    *changed = basic.ChangeTime.QuadPart;
  return ERROR_SUCCESS;
}

Error InformationOf(HANDLE file, BY_HANDLE_FILE_INFORMATION *information,
                    std::int64_t *changed) {
  if (Error error = FactsOf(file, information, changed))
    return error;
  IO_STATUS_BLOCK status;
  FILE_INTERNAL_INFORMATION index;
  NTSTATUS result = sys.NtQueryInformationFile(
      file, &status, &index, sizeof index, FileInternalInformation);
  if (!NT_SUCCESS(result)) {
    // A failure never reads as a success, whatever its translation.
    Error error = RtlNtStatusToDosError(result);
    return error == ERROR_SUCCESS ? ERROR_GEN_FAILURE : error;
  }
  Halves(index.IndexNumber, &information->nFileIndexHigh,
         &information->nFileIndexLow);
  return VolumeSerialOf(file, &information->dwVolumeSerialNumber);
}

Error VersionOf(HANDLE file, os::Version *version,
                BY_HANDLE_FILE_INFORMATION *information) {
  if (Error error = InformationOf(file, information, &version->changed))
    return error;
  auto join = [](DWORD high, DWORD low) {
    return std::uint64_t(high) << 32 | low;
  };
  version->volume = information->dwVolumeSerialNumber;
  version->file = join(information->nFileIndexHigh, information->nFileIndexLow);
  version->size = join(information->nFileSizeHigh, information->nFileSizeLow);
  version->modified =
      std::int64_t(join(information->ftLastWriteTime.dwHighDateTime,
                        information->ftLastWriteTime.dwLowDateTime));
  version->created =
      std::int64_t(join(information->ftCreationTime.dwHighDateTime,
                        information->ftCreationTime.dwLowDateTime));
  return ERROR_SUCCESS;
}

bool RetryPause(Error error, bool deniedForSure, DWORD *waited, DWORD *pause) {
  bool passing = error == ERROR_SHARING_VIOLATION ||
                 error == ERROR_LOCK_VIOLATION ||
                 (error == ERROR_ACCESS_DENIED && !deniedForSure);
  if (!passing || *waited >= kRetryBudget)
    return false;
  *pause = *pause == 0 ? kFirstPause : std::min(*pause * 2, kLongestPause);
  sys.Sleep(*pause);
  *waited += *pause;
  return true;
}

Error OpenRetrying(const std::string &name, DWORD access, DWORD share,
                   DWORD disposition, DWORD flags, bool deniedForSure,
                   Handle *handle, Patience *patience) {
  Patience own;
  return Retrying(deniedForSure, patience ? patience : &own, [&] {
    *handle = Handle(CreateFileNamed(name, access, share, disposition, flags));
    return *handle ? ERROR_SUCCESS : LastError();
  });
}

Error Resolve(const std::string &path, TargetState *target) {
  TargetState &state = *target;
  state = TargetState();
  // An empty path names nothing that may be read or written: the system's
  // profile API answers 5 (its GetFullPathNameA fails without saying why).
  if (path.empty())
    return ERROR_ACCESS_DENIED;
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

Error OpenFile(const TargetState &target, FileState *file, os::Version *version,
               Patience *patience) {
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
                       FILE_ATTRIBUTE_NORMAL, false, &handle, patience))
    return error;
  bool disk = false;
  if (Error error = DiskType(handle.get(), &disk))
    return error;
  if (!disk)
    return ERROR_ACCESS_DENIED; // swapped for a device since it was resolved
  FileState &state = *file;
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

namespace {

// Reads on from where the file stands, as ReadWhole and CompareWhole ask.
auto ReaderOf(FileState &file) {
  return [&file](char *buffer, std::size_t size, std::size_t *count) -> Error {
    DWORD got = 0;
    DWORD ask = DWORD(std::min<std::size_t>(size, 1u << 30));
    if (!sys.ReadFile(file.handle.get(), buffer, ask, &got, nullptr))
      return LastError();
    *count = got;
    return ERROR_SUCCESS;
  };
}

} // namespace

Error ReadUnlessKnown(FileState &file, const os::Version &version,
                      const os::Version *known, const std::string *knownBytes,
                      std::uint64_t limit, std::optional<std::string> *bytes) {
  return os::ReadUnlessKnown(version, known, knownBytes, limit,
                             ERROR_FILE_TOO_LARGE, ReaderOf(file), bytes);
}

Error CompareAll(FileState &file, const os::Pieces &pieces, bool *same) {
  return os::CompareWhole(pieces, ReaderOf(file), same);
}

} // namespace win

namespace os {

using win::sys;

Opened::Opened() : state_(std::make_unique<State>()) {}
Opened::~Opened() = default;
bool Opened::exists() const {
  return state_->target.exists;
}
bool Opened::throughLink() const {
  return state_->target.throughLink;
}
const Version &Opened::version() const {
  return state_->version;
}
void Opened::Close() {
  state_->file.handle.reset();
}

Error Open(const std::string &path, std::uint64_t limit, const Version *known,
           const std::string *knownBytes, Opened *opened,
           std::optional<std::string> *bytes) {
  Opened::State &state = *opened->state_;
  state.limit = limit;
  bytes->reset();
  if (Error error = win::Resolve(path, &state.target))
    return error;
  // Another program's byte-range lock refuses the read, not the open: the
  // file is opened and read again, within the one wait of the open.
  win::Patience patience;
  for (;;) {
    Version version;
    if (Error error =
            win::OpenFile(state.target, &state.file, &version, &patience))
      return error;
    state.version = version;
    Error error = win::ReadUnlessKnown(state.file, version, known, knownBytes,
                                       limit, bytes);
    if (error != ERROR_LOCK_VIOLATION ||
        !win::RetryPause(error, false, &patience.waited, &patience.pause))
      return error;
  }
}

Error CheckReplaceable(const Opened &opened) {
  const Opened::State &state = *opened.state_;
  const BY_HANDLE_FILE_INFORMATION &information = state.file.information;
  if (information.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
    return ERROR_ACCESS_DENIED;
  if (information.nNumberOfLinks > 1)
    return ERROR_NOT_SUPPORTED;
  // Whether the access control list lets this user write it, and replace
  // it (which takes delete access); opening without truncating changes
  // nothing. A program that holds it open without sharing it for deletion
  // (as the C runtime's fopen does) refuses delete access with a sharing
  // violation, the access control list having granted it: the file is then
  // written in place (see os::Replace), which takes write access only.
  win::Handle handle;
  if (Error error = win::Retrying(false, [&]() -> Error {
        for (DWORD access :
             {DWORD(GENERIC_WRITE | DELETE), DWORD(GENERIC_WRITE)}) {
          handle = win::Handle(
              win::CreateFileNamed(state.target.final, access, win::kShareAll,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL));
          if (handle)
            return ERROR_SUCCESS;
          if (win::LastError() != ERROR_SHARING_VIOLATION)
            break;
        }
        return win::LastError();
      }))
    return error;
  if (!sys.CloseHandle(handle.release()))
    return win::LastError();
  return ERROR_SUCCESS;
}

} // namespace os
