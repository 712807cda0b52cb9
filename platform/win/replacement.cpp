// The atomic replacement of a file on Windows: a temporary file beside the
// final target, made with the replaced file's owner and access control
// list, written, given its attributes (the archive bit set, as every write
// sets it) and creation time, and flushed, then put in the file's place in
// one rename through its own handle: with POSIX semantics where the system
// has them (Windows 10 1709 and later, on NTFS), which replaces a file
// that another program holds open sharing it for deletion, else plainly.
// Where another program holds the file open so that it may not be renamed
// over, yet shares it for writing, the new bytes are written into it in
// place, as the system's own profile API writes every time; so they are
// where this run may write the file and not delete it, where the owner
// cannot be kept, and where the file has alternate data streams, which a
// new file would not have.
//
// Not ReplaceFileA, though it would carry the access control list itself:
// it is more than one step, and Wine's moves the replaced file aside before
// it renames the new one into place, so that a run killed in between leaves
// no file under the name at all.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
// Another program's lock of a part of it is waited for until timeout
// milliseconds from start have passed.
Error WriteInPlace(const std::string &final, bool filtered,
                   const os::Version &version, std::string_view bytes,
                   const os::Pieces *sameBytes, ULONGLONG start,
                   DWORD timeout) {
  // A reparse point that is no link is written through its filter; which
  // file it is, IsStill tells.
  win::Handle file(win::CreateFileNamed(
      final, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
      OPEN_EXISTING, filtered ? 0 : FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file)
    return Vanished(win::LastError());
  HANDLE handle = file.get();
  if (Error error = IsStill(handle, version))
    return error;
  if (Error error = win::WaitForRangeLock(handle, start, timeout))
    return error == ERROR_TIMEOUT ? ERROR_LOCK_VIOLATION : error;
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
  ~Replacement() { Remove(); }
  // Removes the temporary file, unless it was renamed into place.
  void Remove();

  std::string temp; // its full path
  win::Handle handle;
  // The file is to be written in place instead: its owner cannot be kept,
  // or it has streams that a new file would not have.
  bool inPlace = false;
};

namespace os::backend {

using namespace win;

void Replacement::Remove() {
  if (!std::exchange(created, false) || committed)
    return;
  if (handle) {
    // Removed through the handle it was made with, wherever its name now
    // leads, whatever attributes it was given: under Wine a list that lets
    // its owner only read it makes it read-only, which refuses the removal.
    FILE_BASIC_INFO basic{}; // a time of 0 is left as it is
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    sys.SetFileInformationByHandle(handle.get(), FileBasicInfo, &basic,
                                   sizeof basic);
    bool removed = MarkForDeletion(handle.get()) == ERROR_SUCCESS;
    handle.reset();
    if (removed)
      return;
  }
  // A scanner may be looking at the fresh file for a moment.
  Retrying(false,
           [&] { return DeleteFileNamed(temp) ? ERROR_SUCCESS : LastError(); });
}

namespace {

// Whether the open file has a stream besides its data (an alternate data
// stream, such as Zone.Identifier), which a new file would not carry over.
// A file system that keeps no streams says so by refusing the question.
Error HasOtherStreams(HANDLE file, bool *other) {
  *other = false;
  std::string buffer(16 << 10, '\0');
  if (!sys.GetFileInformationByHandleEx(file, FileStreamInfo, buffer.data(),
                                        DWORD(buffer.size()))) {
    Error error = LastError();
    if (error == ERROR_MORE_DATA) { // more streams than the room holds
      *other = true;
      return ERROR_SUCCESS;
    }
    if (error == ERROR_HANDLE_EOF || error == ERROR_INVALID_FUNCTION ||
        error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_PARAMETER)
      return ERROR_SUCCESS;
    return error;
  }
  const std::wstring_view kData = L"::$DATA";
  for (std::size_t at = 0; at + sizeof(FILE_STREAM_INFO) <= buffer.size();) {
    auto *stream = reinterpret_cast<FILE_STREAM_INFO *>(buffer.data() + at);
    std::size_t length = stream->StreamNameLength / sizeof(WCHAR);
    if (std::wstring_view(stream->StreamName, length) != kData)
      *other = true;
    if (stream->NextEntryOffset == 0)
      break;
    at += stream->NextEntryOffset;
  }
  return ERROR_SUCCESS;
}

// Makes the temporary file in the directory: shared with nobody while it is
// written, never through a link at its name. Delete access is the rename's
// through this handle.
Error MakeTemporary(const Target &target, const std::string &name,
                    PSECURITY_DESCRIPTOR security, Handle *file) {
  return OpenIn(target.directory.get(), name,
                GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE, 0,
                FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
                FILE_ATTRIBUTE_NORMAL, security, file);
}

// Makes the replacement's temporary file under a name no other file has,
// with security, and checks that it has that one name. Where the system
// refuses the owner security gives and mayTakeOwner is set, the restore
// privilege is enabled for a second try; without it, *ownerRefused is set
// and no file made.
Error MakeNamed(Replacement &replacement, PSECURITY_DESCRIPTOR security,
                bool mayTakeOwner, bool *ownerRefused) {
  const Target &target = replacement.target;
  const std::string &final = target.final;
  std::string prefix = TempPrefixFor(NameOf(final));
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100)
      return ERROR_FILE_EXISTS;
    std::string name = prefix + RandomHex();
    Error error = MakeTemporary(target, name, security, &replacement.handle);
    if (error == ERROR_INVALID_OWNER && mayTakeOwner) {
      bool enabled = false;
      if ((error = EnableOwnerPrivilege(&enabled)))
        return error;
      if (!enabled) {
        *ownerRefused = true;
        return ERROR_SUCCESS;
      }
      error = MakeTemporary(target, name, security, &replacement.handle);
      RestoreOwnerPrivilege();
    }
    if (error == ERROR_SUCCESS) {
      replacement.temp = DirectoryOf(final) + "\\" + name;
      replacement.created = true;
      break;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return error;
  }
  return CheckIsNamedOnly(replacement.handle.get(), replacement.temp);
}

} // namespace

// Made in the directory of the file, with the owner and the access control
// list of original from the start (a new file, nullptr, takes what the
// directory gives), and its mandatory integrity label where it has one:
// read back, it must have that owner and label, or the file is written in
// place; and it must grant no more than original's list, or it
// fails with ERROR_ACCESS_DENIED. Only a process with the restore privilege
// may give a file an owner other than itself or its groups: that privilege
// is on for the creation alone.
Error Create(const Target &target, const File *original,
             Owned<Replacement> *made) {
  *made = Made<Replacement>(target);
  Replacement &replacement = **made;
  AccessList replaced, list;
  SECURITY_DESCRIPTOR descriptor{};
  PSECURITY_DESCRIPTOR security = nullptr;
  if (original) {
    bool streams = false;
    if (Error error = HasOtherStreams(original->handle.get(), &streams))
      return error;
    if (streams) {
      replacement.inPlace = true;
      return ERROR_SUCCESS;
    }
    if (Error error = AccessListOf(original->handle.get(), &replaced))
      return error;
    list = ListForReplacing(replaced);
    descriptor = DescriptorFor(list);
    security = &descriptor;
  }
  bool ownerRefused = false;
  Error error =
      MakeNamed(replacement, security, original != nullptr, &ownerRefused);
  // A label above the run's own integrity is not this run's to give: the
  // file keeps it where it is written in place.
  if (!list.label.empty() && error == ERROR_PRIVILEGE_NOT_HELD) {
    replacement.inPlace = true;
    return ERROR_SUCCESS;
  }
  if (error)
    return error;
  if (ownerRefused) { // not this run's to give
    replacement.inPlace = true;
    return ERROR_SUCCESS;
  }
  if (!original)
    return ERROR_SUCCESS;
  AccessList given;
  if (Error error = AccessListOf(replacement.handle.get(), &given))
    return error;
  // A system that takes the owner and gives another (Wine keeps the
  // running user) cannot keep it either; nor one that drops the label
  // (Wine keeps none).
  if (given.owner != replaced.owner || given.label != replaced.label) {
    replacement.Remove();
    replacement.inPlace = true;
    return ERROR_SUCCESS;
  }
  return GrantsNoMore(given, replaced) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Owned by the running account, with the list OwnList gives, from the
// start: read back, it must have that owner, or a read would refuse it (a
// file system without owners, such as FAT, has none to give).
Error CreateOwn(const Target &target, Owned<Replacement> *made) {
  *made = Made<Replacement>(target);
  Replacement &replacement = **made;
  AccessList own;
  if (Error error = OwnList(&own))
    return error;
  SECURITY_DESCRIPTOR descriptor = DescriptorFor(own);
  bool ownerRefused = false;
  if (Error error = MakeNamed(replacement, &descriptor, false, &ownerRefused))
    return error;
  bool mine = false;
  if (Error error = IsRunningUsers(replacement.handle.get(), &mine))
    return error;
  return mine ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

Error Write(Replacement &replacement, std::string_view bytes) {
  if (replacement.inPlace)
    return ERROR_SUCCESS;
  return WriteAll(replacement.handle.get(), bytes);
}

// The attributes and creation time of original (its owner and access
// control list it was made with), and the archive bit, which every write
// sets; a new file (nullptr) keeps what the directory gives it.
Error TakeAccessOf(Replacement &replacement, const File *original) {
  if (original == nullptr || replacement.inPlace)
    return ERROR_SUCCESS;
  const BY_HANDLE_FILE_INFORMATION &like = original->information;
  constexpr DWORD kCarried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO basic{}; // a time of 0 is left as it is
  basic.CreationTime.QuadPart = std::int64_t(Joined(
      like.ftCreationTime.dwHighDateTime, like.ftCreationTime.dwLowDateTime));
  basic.FileAttributes =
      (like.dwFileAttributes & kCarried) | FILE_ATTRIBUTE_ARCHIVE;
  if (!sys.SetFileInformationByHandle(replacement.handle.get(), FileBasicInfo,
                                      &basic, sizeof basic))
    return LastError();
  return ERROR_SUCCESS;
}

// It stays open, for the rename through its handle.
Error Finish(Replacement &replacement) {
  if (replacement.inPlace)
    return ERROR_SUCCESS;
  if (!sys.FlushFileBuffers(replacement.handle.get()))
    return LastError();
  return ERROR_SUCCESS;
}

namespace {

// Renames the temporary file to the file's name through its own handle,
// over what stands there when replace is set: with POSIX semantics
// (*posix) where the system has them, else plainly; by the name alone,
// relative to the locked directory's handle, where the system takes that,
// else by the full path. No name is looked up in between, and the file is
// never closed before, when a scanner could take it.
Error RenameThroughHandle(Replacement &replacement, bool replace, bool *posix) {
  const Target &target = replacement.target;
  std::wstring full;
  std::u16string name;
  if (Error error = WideName(target.final, &full))
    return error;
  if (Error error = os::CodePageToUtf16(NameOf(target.final), &name))
    return error;
  Error error = ERROR_INVALID_PARAMETER;
  for (bool withPosix : {true, false})
    for (bool relative : {true, false}) {
      if (relative && !target.directory)
        continue;
      std::wstring given =
          relative ? std::wstring(name.begin(), name.end()) : full;
      // The structure, its name's first character and NUL included, and
      // the rest of the name.
      std::string buffer(
          sizeof(FILE_RENAME_INFO) + given.size() * sizeof(wchar_t), '\0');
      auto *rename = reinterpret_cast<FILE_RENAME_INFO *>(buffer.data());
      if (withPosix)
        rename->Flags = FILE_RENAME_FLAG_POSIX_SEMANTICS |
                        (replace ? FILE_RENAME_FLAG_REPLACE_IF_EXISTS : 0);
      else
        rename->ReplaceIfExists = replace;
      rename->RootDirectory = relative ? target.directory.get() : nullptr;
      rename->FileNameLength = DWORD(given.size() * sizeof(wchar_t));
      std::copy(given.begin(), given.end(), rename->FileName);
      *posix = withPosix;
      if (sys.SetFileInformationByHandle(replacement.handle.get(),
                                         withPosix ? kFileRenameInfoEx
                                                   : FileRenameInfo,
                                         rename, DWORD(buffer.size()))) {
        // In its place, its bytes on the disk: closing it cannot lose them.
        sys.CloseHandle(replacement.handle.release());
        return ERROR_SUCCESS;
      }
      error = LastError();
      if (!NoPosixRename(error))
        return error;
    }
  return error;
}

// Who holds the file, after a rename over it was refused: opened for
// deletion alone, sharing everything, it is refused by a holder that does
// not share deletion (ERROR_SHARING_VIOLATION), and by an access control
// list that lets this run write the file but not delete it
// (ERROR_ACCESS_DENIED); it opens where neither is so.
Error DeletionRefusedBy(const std::string &final) {
  win::Handle file(CreateFileNamed(
      final, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT));
  return file ? ERROR_SUCCESS : Vanished(LastError());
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
    DWORD volume = 0;
    if (Error error = VolumeOf(target, &volume))
      return error;
    os::Version now;
    BY_HANDLE_FILE_INFORMATION information;
    if (Error error = VersionOf(handle.get(), &now, &information, &volume))
      return error;
    if (!now.SameFile(file.version))
      return ERROR_SHARING_VIOLATION;
    return MarkForDeletion(handle.get());
  });
}

// Original is closed first: the rename refuses a file open without
// sharing deletion, and, without POSIX semantics, one open at all. A rename
// that is refused tells which: where another program holds the file
// (DeletionRefusedBy), it is waited for, and after the wait the bytes are
// written into it in place instead, only over the version read (and, when
// sameBytes is given, only while it holds them); where this run may not
// delete it, that is done at once. A file changed meanwhile is never waited
// for: it is another program's version.
Error Commit(Replacement &replacement, File *original, std::string_view bytes,
             const Pieces *sameBytes, const LockFile *lock) {
  // One deadline for every wait of the commit: what is left of the run's,
  // from the start of its wait for the lock, where one is held; else the
  // retries' budget from now.
  ULONGLONG start = lock ? lock->start : sys.GetTickCount64();
  DWORD timeout = lock ? lock->timeout : win::kRetryBudget;
  ULONGLONG gone = sys.GetTickCount64() - start;
  DWORD budget =
      gone >= timeout ? 0 : std::min(win::kRetryBudget, DWORD(timeout - gone));
  const Target &target = replacement.target;
  const std::string &final = target.final;
  if (original == nullptr) {
    // Not over anything: a file made there meanwhile is someone else's
    // and stays.
    bool posix = false;
    Error error = RenameThroughHandle(replacement, false, &posix);
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
      error = ERROR_SHARING_VIOLATION;
    replacement.committed = error == ERROR_SUCCESS;
    return error;
  }
  const os::Version &version = original->version;
  // The file read goes first, its version taken already.
  original->handle.reset();
  if (replacement.inPlace)
    return WriteInPlace(final, target.filtered, version, bytes, sameBytes,
                        start, timeout);
  Patience patience;
  for (;;) {
    // Looked at again before every attempt: a program that held the file
    // for a moment may have written it.
    if (Error changed = CheckUnchanged(final, version))
      return changed;
    bool posix = false;
    Error renamed = RenameThroughHandle(replacement, true, &posix);
    if (renamed == ERROR_SUCCESS) {
      replacement.committed = true;
      return ERROR_SUCCESS;
    }
    if (!HeldOpen(renamed))
      return renamed;
    Error refused = DeletionRefusedBy(final);
    if (refused == ERROR_ACCESS_DENIED)
      break; // may be written, not deleted
    if (refused != ERROR_SUCCESS && refused != ERROR_SHARING_VIOLATION)
      return refused;
    // Held without sharing deletion, or open at all where the rename has
    // no POSIX semantics; else the refusal is not a holder's.
    bool held = refused == ERROR_SHARING_VIOLATION || !posix;
    if (!RetryPause(ERROR_SHARING_VIOLATION, false, budget, &patience.waited,
                    &patience.pause)) {
      if (!held)
        return renamed;
      break;
    }
  }
  return WriteInPlace(final, target.filtered, version, bytes, sameBytes, start,
                      timeout);
}

} // namespace os::backend
