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
#include <memory>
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

// A path that WideName gives the \\?\ form is normalised first: the system
// would take "." and ".." in it for names.
Error FullPath(const std::string &path, std::string *full) {
  std::wstring wide, named;
  std::string given = path;
  if (NeedsLongForm(path))
    if (Error error = Normalised(path, &given))
      return error;
  if (Error error = WideName(given, &wide))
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
  if (StartsWithLongUnc(path))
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
  if (StartsWithLongUnc(path))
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

// Whether text ends with tail, as the file system compares names.
bool EndsWithName(const std::string &text, const std::string &tail) {
  return tail.size() <= text.size() &&
         SameName(std::string_view(text).substr(text.size() - tail.size()),
                  tail);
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
    error = NameOnVolume(file, &wide);
    if (error == ERROR_SUCCESS)
      error = NarrowName(wide, &named);
    if (error == ERROR_SUCCESS && !EndsWithName(named, onShare))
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

// The attributes of the open file and, for a reparse point, its tag: one
// query, which Wine answers for a FIFO or a device too (FileBasicInfo it
// refuses there with 87).
Error AttributesOf(HANDLE file, DWORD *attributes, DWORD *tag) {
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!sys.GetFileInformationByHandleEx(file, FileAttributeTagInfo, &info,
                                        sizeof info))
    return LastError();
  *attributes = info.FileAttributes;
  *tag = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? info.ReparseTag
                                                              : 0;
  return ERROR_SUCCESS;
}

// Whether a reparse point of this tag stands for another name, as symbolic
// links, junctions and mount points do; any other kind (deduplicated,
// compressed, tiered or cloud files) is the file itself, which its filter
// reads only when it is opened without FILE_OPEN_REPARSE_POINT.
bool IsLink(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         IsReparseTagNameSurrogate(tag);
}

// Whether a reparse point of this tag is no file at all: a Unix socket
// (AF_UNIX), an app execution alias, which only CreateProcess follows, or
// WSL's FIFO and devices. None is read through a filter, and none is a
// name surrogate, so it would otherwise pass for a filtered file; it is
// refused as any other special file is, never opened through its tag.
bool IsSpecialFile(DWORD attributes, DWORD tag) {
  constexpr DWORD kLxFifo = 0x80000024, kLxCharacterDevice = 0x80000025,
                  kLxBlockDevice = 0x80000026;
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (tag == DWORD(IO_REPARSE_TAG_AF_UNIX) ||
          tag == DWORD(IO_REPARSE_TAG_APPEXECLINK) || tag == kLxFifo ||
          tag == kLxCharacterDevice || tag == kLxBlockDevice);
}

// What the open handle of the name stands for, into state.
Error Examine(HANDLE file, Target *state) {
  bool disk = false;
  if (Error error = DiskType(file, &disk))
    return error;
  state->exists = true;
  if (!disk)
    return ERROR_SUCCESS;
  DWORD attributes = 0, tag = 0;
  if (Error error = AttributesOf(file, &attributes, &tag))
    return error;
  state->regular = (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                   !IsSpecialFile(attributes, tag);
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
  if (StartsWithLongUnc(path))
    return "\\" + path.substr(7);
  if (StartsWith(path, "\\\\?\\"))
    return path.substr(4);
  return path;
}

} // namespace

Error MarkForDeletion(HANDLE file) {
  // The headers name the class and its flags only for programs that target
  // Windows 10 1607 and later.
  constexpr FILE_INFO_BY_HANDLE_CLASS kFileDispositionInfoEx =
      FILE_INFO_BY_HANDLE_CLASS(21);
  constexpr ULONG kDelete = 0x1, kPosixSemantics = 0x2;
  ULONG flags = kDelete | kPosixSemantics;
  if (sys.SetFileInformationByHandle(file, kFileDispositionInfoEx, &flags,
                                     sizeof flags))
    return ERROR_SUCCESS;
  Error error = LastError();
  // An older system, another file system, a network redirector (124),
  // Wine (8 answers 87).
  if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
      error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_LEVEL)
    return error;
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (!sys.SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                      sizeof disposition))
    return LastError();
  return ERROR_SUCCESS;
}

Error VolumeOf(const Target &target, DWORD *serial) {
  if (target.directoryVersion) {
    *serial = DWORD(target.directoryVersion->volume);
    return ERROR_SUCCESS;
  }
  if (!target.volume) {
    DWORD asked = 0;
    if (Error error = VolumeSerialOf(target.directory.get(), &asked))
      return error;
    target.volume = asked;
  }
  *serial = *target.volume;
  return ERROR_SUCCESS;
}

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
  if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      information.nNumberOfLinks != 1)
    return ERROR_ACCESS_DENIED;
  if (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    DWORD attributes = 0, tag = 0;
    if (Error error = AttributesOf(file, &attributes, &tag))
      return error;
    if (IsLink(attributes, tag))
      return ERROR_ACCESS_DENIED;
  }
  std::string final;
  if (Error error = FinalPath(file, true, path, &final))
    return error == ERROR_NOT_SUPPORTED ? ERROR_ACCESS_DENIED : error;
  return SameName(Unprefixed(final), Unprefixed(path)) ? ERROR_SUCCESS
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
  if (StartsWithLongUnc(full))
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

bool IsMissing(Error error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// What tells one link from another: which file it is, and where it leads.
struct LinkIdentity {
  std::uint64_t index = 0;
  std::string data; // its reparse data, whole
  bool operator==(const LinkIdentity &other) const {
    return index == other.index && data == other.data;
  }
};

Error LinkIdentityOf(HANDLE link, LinkIdentity *identity) {
  if (Error error = IndexOf(link, &identity->index))
    return error;
  identity->data.assign(MAXIMUM_REPARSE_DATA_BUFFER_SIZE, '\0');
  DWORD returned = 0;
  if (!sys.DeviceIoControl(link, FSCTL_GET_REPARSE_POINT, nullptr, 0,
                           identity->data.data(), DWORD(identity->data.size()),
                           &returned, nullptr)) {
    // Wine shows a Unix mount point (/dev) as a reparse point whose data it
    // does not give: its index alone tells it then.
    Error error = LastError();
    if (error != ERROR_NOT_A_REPARSE_POINT)
      return error;
    returned = 0;
  }
  identity->data.resize(std::min<std::size_t>(returned, identity->data.size()));
  return ERROR_SUCCESS;
}

// Opens name in parent through its reparse point's filter (a file that is
// not a link but has a tag is read through it), and checks by its index
// that it is the file looked, whose index is given.
Error OpenThroughFilter(HANDLE parent, const std::string &name,
                        std::uint64_t index, Handle *file) {
  Handle opened;
  if (Error error = OpenIn(parent, name, kLookAt, kShareAll, FILE_OPEN,
                           kAnyFile, 0, nullptr, &opened))
    return IsMissing(error) ? ERROR_SHARING_VIOLATION : error;
  std::uint64_t now = 0;
  if (Error error = IndexOf(opened.get(), &now))
    return error;
  if (now != index)
    return ERROR_ACCESS_DENIED;
  *file = std::move(opened);
  return ERROR_SUCCESS;
}

// Follows the trusted link at name in parent, looked at through the handle
// link: its name opened as the system follows it, and then the link at the
// name looked at again, which must be the same file with the same reparse
// data. Another link swapped in, and back, between the two looks is what
// this cannot see.
Error FollowLink(HANDLE parent, const std::string &name, HANDLE link,
                 Handle *followed) {
  LinkIdentity seen, again;
  if (Error error = LinkIdentityOf(link, &seen))
    return error;
  if (Error error = OpenIn(parent, name, kLookAt, kShareAll, FILE_OPEN,
                           kAnyFile, 0, nullptr, followed))
    return error;
  Handle now;
  Error error = OpenIn(parent, name, kLookAt, kShareAll, FILE_OPEN,
                       kAnyFile | FILE_OPEN_REPARSE_POINT, 0, nullptr, &now);
  if (!error)
    error = LinkIdentityOf(now.get(), &again);
  if (IsMissing(error) || (!error && !(again == seen)))
    error = ERROR_ACCESS_DENIED; // not the link whose owner was asked
  if (error)
    followed->reset();
  return error;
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
    DWORD attributes = 0, tag = 0;
    // Opened again to ask a link's owner: the handle asked is the one
    // whose identity the follow checks.
    Error error = ERROR_SUCCESS;
    for (ACCESS_MASK access : {kLookAt, kLookAt | READ_CONTROL}) {
      error = OpenIn(parent.get(), names[i], access, kShareAll, FILE_OPEN,
                     kAnyFile | FILE_OPEN_REPARSE_POINT, 0, nullptr, &named);
      if (!error)
        error = AttributesOf(named.get(), &attributes, &tag);
      if (error || !IsLink(attributes, tag))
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
    if (IsLink(attributes, tag)) {
      bool trusted = false;
      if ((error = HasTrustedOwner(named.get(), &trusted)))
        return error;
      if (!trusted)
        return ERROR_ACCESS_DENIED;
      Handle followed;
      error = FollowLink(parent.get(), names[i], named.get(), &followed);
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
      if ((error = AttributesOf(followed.get(), &attributes, &tag)))
        return error;
      named = std::move(followed);
    } else if (IsSpecialFile(attributes, tag)) {
      // Looked at as it stands: no regular file, nor anything below it.
      if (!isLast)
        return ERROR_PATH_NOT_FOUND;
    } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      std::uint64_t index = 0;
      if ((error = IndexOf(named.get(), &index)))
        return error;
      if (isLast && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        // Opened for reading through its filter, and checked by its index.
        state->filtered = true;
        state->index = index;
      } else {
        Handle through;
        if ((error =
                 OpenThroughFilter(parent.get(), names[i], index, &through)))
          return error;
        named = std::move(through);
      }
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
  if (!state.regular || SameName(DirectoryOf(Unprefixed(state.final)),
                                 DirectoryOf(Unprefixed(full))))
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
  DWORD volume = 0;
  if (Error error = VolumeOf(target, &volume))
    return error;
  BY_HANDLE_FILE_INFORMATION information;
  return VersionOf(target.directory.get(), version, &information, &volume);
}

Error SamePlace(const Target &one, const Target &other, bool *same) {
  *same = false;
  if (!SameName(one.final, other.final))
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
  // A file that is a reparse point but no link is opened through its
  // filter, as every program reads it; the walk noted which file it is.
  ULONG options =
      target.filtered ? kAsynchronous : FILE_OPEN_REPARSE_POINT | kAsynchronous;
  if (Error error = Retrying(false, &state.patience, [&] {
        return OpenIn(target.directory.get(), NameOf(target.final),
                      GENERIC_READ, kShareAll, FILE_OPEN, options, 0, nullptr,
                      &handle);
      }))
    return error;
  bool disk = false;
  if (Error error = DiskType(handle.get(), &disk))
    return error;
  if (!disk)
    return ERROR_ACCESS_DENIED; // swapped for a device since it was resolved
  DWORD volume = 0;
  if (Error error = VolumeOf(target, &volume))
    return error;
  if (Error error =
          VersionOf(handle.get(), &state.version, &state.information, &volume))
    return error;
  DWORD attributes = state.information.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (target.filtered ? state.version.file != target.index
                       : (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0))
    return ERROR_ACCESS_DENIED; // another file by now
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
// ERROR_TIMEOUT then, rather than hold the run for good; and how long a
// read given up on may take to end once cancelled.
constexpr ULONGLONG kReadDeadline = 30000;
constexpr DWORD kCancelWait = 1000;
// The most one read asks for: its bytes go through a buffer of the file's
// own, which a read that never ends may keep.
constexpr std::size_t kLargestRead = 4u << 20;

// The reads whose cancel did not end: the system may still write into them.
std::vector<std::unique_ptr<AsyncRead>> *abandoned = nullptr;

void Abandon(std::unique_ptr<AsyncRead> read) {
  if (!abandoned)
    abandoned = new std::vector<std::unique_ptr<AsyncRead>>;
  abandoned->push_back(std::move(read));
}

// One read from where the file stands, from its offset: the handle is
// asynchronous, so that a read that does not end can be given up.
Error ReadOnce(File &file, char *buffer, std::size_t size, std::size_t *count) {
  if (!file.reading) {
    file.reading = true;
    file.firstRead = sys.GetTickCount64();
  }
  if (!file.async)
    file.async = std::make_unique<AsyncRead>();
  AsyncRead &read = *file.async;
  if (!read.event) {
    // CreateEventW fails with a null handle, not INVALID_HANDLE_VALUE.
    HANDLE event = sys.CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr)
      return LastError();
    read.event = Handle(event);
  }
  std::size_t ask = std::min(size, kLargestRead);
  if (read.capacity < ask) {
    read.buffer.reset(new char[ask]);
    read.capacity = ask;
  }
  HANDLE handle = file.handle.get();
  read.overlapped = OVERLAPPED{};
  read.overlapped.Offset = DWORD(file.offset);
  read.overlapped.OffsetHigh = DWORD(file.offset >> 32);
  read.overlapped.hEvent = read.event.get();
  DWORD got = 0;
  if (!sys.ReadFile(handle, read.buffer.get(), DWORD(ask), nullptr,
                    &read.overlapped)) {
    Error error = LastError();
    if (error == ERROR_HANDLE_EOF) {
      *count = 0;
      return ERROR_SUCCESS;
    }
    if (error != ERROR_IO_PENDING)
      return error;
    ULONGLONG gone = sys.GetTickCount64() - file.firstRead;
    DWORD left = gone >= kReadDeadline ? 0 : DWORD(kReadDeadline - gone);
    DWORD waited = sys.WaitForSingleObject(read.overlapped.hEvent, left);
    if (waited != WAIT_OBJECT_0) {
      error = waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : LastError();
      // Given up: a read that does not end once cancelled either keeps
      // what it writes into, or it could write into memory reused since.
      sys.CancelIoEx(handle, &read.overlapped);
      if (sys.WaitForSingleObject(read.overlapped.hEvent, kCancelWait) !=
          WAIT_OBJECT_0) {
        Abandon(std::move(file.async));
        return ERROR_TIMEOUT;
      }
      sys.GetOverlappedResult(handle, &read.overlapped, &got, FALSE);
      return error;
    }
  }
  if (!sys.GetOverlappedResult(handle, &read.overlapped, &got, FALSE)) {
    Error error = LastError();
    if (error != ERROR_HANDLE_EOF)
      return error;
    got = 0;
  }
  got = DWORD(std::min<std::size_t>(got, ask));
  std::copy_n(read.buffer.get(), got, buffer);
  file.offset += got;
  *count = got;
  return ERROR_SUCCESS;
}

} // namespace

// Each read is a read and a wait, about 130 µs under Wine whatever its
// size, and its bytes pass through the file's own buffer: a comparison in
// pieces of 64 KiB spent half of a registration into 100,000 slots there,
// 800 reads.
const std::size_t kCompareChunk = 1 << 20;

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

// One name, and the account's own: a file another account made, or a
// second name of one, is none of its records.
Error CheckOwn(const File &file) {
  if (!file.handle || file.information.nNumberOfLinks != 1)
    return ERROR_ACCESS_DENIED;
  bool own = false;
  if (Error error = IsRunningUsers(file.handle.get(), &own))
    return error;
  return own ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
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
