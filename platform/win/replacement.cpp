// The atomic replacement of a file on Windows: a temporary file beside the
// final target, made with the replaced file's access control list, written,
// given its attributes and creation time, and flushed, then put in the
// file's place in one rename: with POSIX semantics through its own handle
// where the system has them (Windows 10 1709 and later, on NTFS), which
// replaces a file that another program holds open sharing it for deletion;
// else, closed, by MoveFileExW, which replaces no file that is open at all.
// Where another program holds the file open so that neither may replace it,
// yet shares it for writing, the new bytes are written into it in place, as
// the system's own profile API writes every time.
//
// Not ReplaceFileA, though it would carry the access control list itself:
// it is more than one step, and Wine's moves the replaced file aside before
// it renames the new one into place, so that a run killed in between leaves
// no file under the name at all.
#include <algorithm>
#include <cstdint>
#include <string>

#include "access.h"
#include "errors.h"
#include "identity.h"
#include "os_backend.h"
#include "paths.h"
#include "read_whole.h"
#include "retries.h"
#include "system_calls.h"
#include "target.h"
#include "temp_name.h"
#include "wide_paths.h"

namespace {

using os::Error;
using win::sys;

// 16 hex digits that no other run will choose, from the system's
// cryptographic generator where it has them to give.
std::string RandomHex() {
  unsigned int high = 0, low = 0;
  if (sys.rand_s(&high) == 0 && sys.rand_s(&low) == 0)
    return os::TempNameDigits(std::uint64_t(high) << 32 | low, 0, 0);
  return os::TempNameDigits(std::nullopt, sys.GetTickCount64(),
                            sys.GetCurrentProcessId());
}

std::uint64_t Joined(DWORD high, DWORD low) {
  return std::uint64_t(high) << 32 | low;
}

// Whether bytes are exactly those of pieces, one after the other.
bool Holds(std::string_view bytes, const os::Pieces &pieces) {
  for (std::string_view piece : pieces) {
    if (bytes.substr(0, piece.size()) != piece)
      return false;
    bytes.remove_prefix(piece.size());
  }
  return bytes.empty();
}

// What a name that no longer stands for anything tells a commit: the file
// is not the one read.
Error Vanished(Error error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
             ? ERROR_SHARING_VIOLATION
             : error;
}

// Whether the open file is the version opened: the same file, unchanged,
// as os::Version tells them apart everywhere (another program that wrote
// it in place meanwhile, keeping its index, must not have its write
// replaced).
Error IsStill(HANDLE file, const os::Version &version) {
  os::Version now;
  BY_HANDLE_FILE_INFORMATION information;
  if (Error error = win::VersionOf(file, &now, &information))
    return error;
  return now == version ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

// Whether the final name still stands for the version opened. The name is
// not followed: a link put there since is another file.
Error CheckUnchanged(const std::string &final, const os::Version &version) {
  win::Handle file(win::CreateFileNamed(
      final, FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file)
    return Vanished(win::LastError());
  return IsStill(file.get(), version);
}

// Writes all of bytes through file, from where it stands.
Error WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD size = DWORD(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!sys.WriteFile(file, bytes.data(), size, &written, nullptr))
      return win::LastError();
    if (written == 0)
      return ERROR_DISK_FULL;
    bytes.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

// The headers name the class only for programs that target Windows 10 1607
// and later; the system answers it from Windows 10 1709 on, on NTFS.
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx =
    FILE_INFO_BY_HANDLE_CLASS(22);

// Whether a rename's failure says that the system has no POSIX rename here:
// an older system, another file system, Wine.
bool NoPosixRename(Error error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION;
}

// Whether a rename over the file failed because another program holds it
// open: Windows refuses such a rename with a sharing violation or access
// denied.
bool HeldOpen(Error error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
}

// Cuts the file, or makes it longer, to size bytes.
Error SetLength(HANDLE file, std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = std::int64_t(size);
  if (!sys.SetFilePointerEx(file, at, nullptr, FILE_BEGIN) ||
      !sys.SetEndOfFile(file))
    return win::LastError();
  return ERROR_SUCCESS;
}

// Writes all of bytes through file from its first byte on.
Error WriteFromStart(HANDLE file, std::string_view bytes) {
  LARGE_INTEGER start{};
  if (!sys.SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
    return win::LastError();
  return WriteAll(file, bytes);
}

// The new bytes over the old ones, the file's length set where a failure
// of it needs no room to be undone: a file that grows is made long enough
// first, while it still holds the old bytes (no room on the disk fails
// that step, and cutting it back needs none); a file that shrinks is cut
// only after the new bytes are written (they go over old ones, so need no
// room, and putting the old ones back over them needs none either).
Error Overwrite(HANDLE file, std::string_view bytes, std::uint64_t oldSize) {
  if (bytes.size() > oldSize)
    if (Error error = SetLength(file, bytes.size()))
      return error;
  if (Error error = WriteFromStart(file, bytes))
    return error;
  if (bytes.size() <= oldSize)
    if (Error error = SetLength(file, bytes.size()))
      return error;
  if (!sys.FlushFileBuffers(file))
    return win::LastError();
  return ERROR_SUCCESS;
}

// The bytes of the file at final, replaced by bytes in place, through one
// handle, provided it is still the version opened and, where sameBytes is
// given, holds those bytes. Another program holds it open: its writes are
// kept out by a lock on the whole file from the comparison until the new
// bytes are on the disk. A step that fails once the file may have changed
// has the old bytes put back, and their length, before its failure is
// reported, so that a failed call leaves the file as it was. Only a crash
// in between, or a system that refuses the undo too, can leave the file
// torn, as it can the system's own profile API's; this is the only write
// that can.
Error WriteInPlace(const std::string &final, const os::Version &version,
                   std::string_view bytes, const os::Pieces *sameBytes) {
  win::Handle file(win::CreateFileNamed(
      final, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file)
    return Vanished(win::LastError());
  HANDLE handle = file.get();
  if (Error error = IsStill(handle, version))
    return error;
  OVERLAPPED range{};
  if (!sys.LockFileEx(handle,
                      LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                      MAXDWORD, MAXDWORD, &range))
    return win::LastError();
  // The old bytes, read under the lock: what is compared, and what is put
  // back should the write fail. A file longer than the version is not it.
  std::string old;
  Error error = os::ReadWhole(
      version.size, version.size, ERROR_SHARING_VIOLATION, &old,
      [handle](char *buffer, std::size_t size, std::size_t *count) -> Error {
        DWORD got = 0;
        DWORD ask = DWORD(std::min<std::size_t>(size, 1u << 30));
        if (!sys.ReadFile(handle, buffer, ask, &got, nullptr))
          return win::LastError();
        *count = got;
        return ERROR_SUCCESS;
      });
  if (error == ERROR_SUCCESS &&
      (old.size() != version.size || (sameBytes && !Holds(old, *sameBytes))))
    error = ERROR_SHARING_VIOLATION;
  if (error == ERROR_SUCCESS) {
    error = Overwrite(handle, bytes, old.size());
    // Best effort: the failure reported is the write's.
    if (error != ERROR_SUCCESS &&
        WriteFromStart(handle, old) == ERROR_SUCCESS &&
        SetLength(handle, old.size()) == ERROR_SUCCESS)
      sys.FlushFileBuffers(handle);
  }
  OVERLAPPED whole{};
  sys.UnlockFileEx(handle, 0, MAXDWORD, MAXDWORD, &whole);
  // What was written is on the disk by now, the new bytes or the old ones
  // put back: a close that fails cannot lose them, and the handle is gone
  // whatever it says.
  sys.CloseHandle(file.release());
  return error;
}

} // namespace

struct os::backend::Replacement : os::backend::Replacing {
  using Replacing::Replacing;
  ~Replacement();

  std::string temp; // its full path
  win::Handle handle;
};

namespace os::backend {

using namespace win;

Replacement::~Replacement() {
  if (!created || committed)
    return;
  if (handle) {
    // Still open: removed through the handle it was made with, wherever its
    // name now leads.
    FILE_DISPOSITION_INFO disposition{TRUE};
    BOOL removed = sys.SetFileInformationByHandle(
        handle.get(), FileDispositionInfo, &disposition, sizeof disposition);
    handle.reset();
    if (removed)
      return;
  }
  // A scanner may be looking at the fresh file for a moment.
  Retrying(false,
           [&] { return DeleteFileNamed(temp) ? ERROR_SUCCESS : LastError(); });
}

// Made in the directory of the file, with the access control list of
// original from the start (a new file, nullptr, takes what the directory
// gives): read back, it must grant no more than original's, or it fails
// with ERROR_ACCESS_DENIED.
Error Create(const Target &target, const File *original,
             Owned<Replacement> *made) {
  *made = Made<Replacement>(target);
  Replacement &replacement = **made;
  AccessList replaced, list;
  SECURITY_DESCRIPTOR descriptor{};
  PSECURITY_DESCRIPTOR security = nullptr;
  if (original) {
    if (Error error = AccessListOf(original->handle.get(), &replaced))
      return error;
    list = ListForReplacing(replaced);
    descriptor = DescriptorFor(list);
    security = &descriptor;
  }
  const std::string &final = target.final;
  std::string prefix = TempPrefixFor(NameOf(final));
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100)
      return ERROR_FILE_EXISTS;
    std::string name = prefix + RandomHex();
    // Shared with nobody while it is written; never through a link at its
    // name. Delete access is the rename's through this handle.
    Error error =
        OpenIn(target.directory.get(), name,
               GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE, 0,
               FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
               FILE_ATTRIBUTE_NORMAL, security, &replacement.handle);
    if (error == ERROR_SUCCESS) {
      replacement.temp = DirectoryOf(final) + "\\" + name;
      replacement.created = true;
      break;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return error;
  }
  if (Error error =
          CheckIsNamedOnly(replacement.handle.get(), replacement.temp))
    return error;
  if (!original)
    return ERROR_SUCCESS;
  AccessList given;
  if (Error error = AccessListOf(replacement.handle.get(), &given))
    return error;
  return GrantsNoMore(given, replaced) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

Error Write(Replacement &replacement, std::string_view bytes) {
  return WriteAll(replacement.handle.get(), bytes);
}

// The attributes and creation time of original (its access control list
// it was made with); a new file (nullptr) keeps what the directory gives it.
Error TakeAccessOf(Replacement &replacement, const File *original) {
  if (original == nullptr)
    return ERROR_SUCCESS;
  const BY_HANDLE_FILE_INFORMATION &like = original->information;
  constexpr DWORD kCarried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO basic{}; // a time of 0 is left as it is
  basic.CreationTime.QuadPart = std::int64_t(Joined(
      like.ftCreationTime.dwHighDateTime, like.ftCreationTime.dwLowDateTime));
  basic.FileAttributes = like.dwFileAttributes & kCarried;
  if (basic.FileAttributes == 0)
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!sys.SetFileInformationByHandle(replacement.handle.get(), FileBasicInfo,
                                      &basic, sizeof basic))
    return LastError();
  return ERROR_SUCCESS;
}

// It stays open, for the rename through its handle.
Error Finish(Replacement &replacement) {
  if (!sys.FlushFileBuffers(replacement.handle.get()))
    return LastError();
  return ERROR_SUCCESS;
}

namespace {

// Closes the temporary file, for MoveFileExW.
Error CloseTemporary(Replacement &replacement) {
  if (!replacement.handle)
    return ERROR_SUCCESS;
  // The handle is gone whatever CloseHandle says, so it is never closed
  // twice.
  if (!sys.CloseHandle(replacement.handle.release()))
    return LastError();
  return ERROR_SUCCESS;
}

// Renames the temporary file over the file with POSIX semantics, through
// its own handle, or else, closed, by name.
Error RenameOver(Replacement &replacement) {
  const std::string &final = replacement.target.final;
  if (replacement.handle) {
    std::wstring wide;
    if (Error error = WideName(final, &wide))
      return error;
    // The structure, its name's first character and NUL included, and the
    // rest of the name.
    std::string buffer(sizeof(FILE_RENAME_INFO) + wide.size() * sizeof(wchar_t),
                       '\0');
    auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
    rename->Flags =
        FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = DWORD(wide.size() * sizeof(wchar_t));
    std::copy(wide.begin(), wide.end(), rename->FileName);
    if (sys.SetFileInformationByHandle(replacement.handle.get(),
                                       kFileRenameInfoEx, rename,
                                       DWORD(buffer.size()))) {
      // In its place, its bytes on the disk: closing it cannot lose them.
      sys.CloseHandle(replacement.handle.release());
      return ERROR_SUCCESS;
    }
    Error error = LastError();
    if (!NoPosixRename(error))
      return error;
    // Not asked again: MoveFileExW needs the file closed.
    if (Error closed = CloseTemporary(replacement))
      return closed;
  }
  return MoveFileNamed(replacement.temp, final,
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? ERROR_SUCCESS
             : LastError();
}

} // namespace

// Opened anew to be marked for deletion, by name in its directory, and
// only while the name still stands for the file opened.
Error RemoveFile(const Target &target, File &file) {
  Close(file);
  return Retrying(false, [&]() -> Error {
    Handle handle;
    if (Error error =
            OpenIn(target.directory.get(), NameOf(target.final),
                   DELETE | FILE_READ_ATTRIBUTES,
                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                   FILE_OPEN, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                   0, nullptr, &handle))
      return Vanished(error);
    os::Version now;
    BY_HANDLE_FILE_INFORMATION information;
    if (Error error = VersionOf(handle.get(), &now, &information))
      return error;
    if (!now.SameFile(file.version))
      return ERROR_SHARING_VIOLATION;
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!sys.SetFileInformationByHandle(handle.get(), FileDispositionInfo,
                                        &disposition, sizeof disposition))
      return LastError();
    return ERROR_SUCCESS;
  });
}

// Original is closed first, as MoveFileExW does not rename over a file
// that is open, even one shared for deletion. Where another program holds
// the file so that it cannot be renamed over, bytes are written into it in
// place instead, only over the version read (and, when sameBytes is given,
// only while it holds them).
Error Commit(Replacement &replacement, File *original, std::string_view bytes,
             const Pieces *sameBytes) {
  const std::string &final = replacement.target.final;
  const std::string &temp = replacement.temp;
  if (original == nullptr) {
    // Without MOVEFILE_REPLACE_EXISTING: a file made there meanwhile is
    // someone else's and stays.
    Error error = CloseTemporary(replacement);
    if (error == ERROR_SUCCESS)
      error = Retrying(false, [&] {
        return MoveFileNamed(temp, final, MOVEFILE_WRITE_THROUGH)
                   ? ERROR_SUCCESS
                   : LastError();
      });
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
      error = ERROR_SHARING_VIOLATION;
    replacement.committed = error == ERROR_SUCCESS;
    return error;
  }
  const os::Version &version = original->version;
  // The file read goes first, its version taken already.
  original->handle.reset();
  // Looked at again before every attempt: a program that held the file for
  // a moment may have written it.
  bool held = false;
  Error error = Retrying(false, [&]() -> Error {
    held = false;
    if (Error changed = CheckUnchanged(final, version))
      return changed;
    Error renamed = RenameOver(replacement);
    held = HeldOpen(renamed);
    return renamed;
  });
  replacement.committed = error == ERROR_SUCCESS;
  if (held)
    return WriteInPlace(final, version, bytes, sameBytes);
  return error;
}

} // namespace os::backend
