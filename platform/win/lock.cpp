// The registration lock on Windows: LockFileEx on the lock file
// ".NAME.lck" beside the final target (after links), held until
// ReleaseLock or the end of the process, when the system drops it. While a
// run has the lock file open nobody can delete or rename it (it is not
// shared for deletion), and no run ever renames or removes one, so every
// run locks the same file. Holding the lock, temporary files that killed
// writes left are removed.
//
// The lock file is made with an access control list of its own, derived
// from the configuration's (LockListFor): those who may write the
// configuration may open it, nobody else, whatever the directory gives new
// files. The lock file of earlier versions, ".NAME.lock", is left alone.
#include <algorithm>
#include <string>

#include "access.h"
#include "errors.h"
#include "identity.h"
#include "os_backend.h"
#include "paths.h"
#include "retries.h"
#include "system_calls.h"
#include "target.h"
#include "wide_paths.h"

namespace {

using os::Error;
using win::sys;

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// What a run holds the lock file open with: nobody may delete or rename it
// meanwhile.
constexpr ACCESS_MASK kLockAccess = GENERIC_READ | GENERIC_WRITE;
constexpr ULONG kLockShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ULONG kNoLink = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;

// The access control list a lock file beside the target has by the rule,
// the configuration file's owner, and whether the configuration file has
// neither a list nor an owner: a volume that keeps no security (FAT,
// exFAT), where it is open to everyone and so is any lock file beside it.
Error RuleFor(const os::backend::Target &target, win::AccessList *rule,
              std::string *owner, bool *noSecurity) {
  win::Handle file;
  if (Error error =
          win::OpenIn(target.directory.get(), win::NameOf(target.final),
                      READ_CONTROL, kShareAll, FILE_OPEN,
                      target.filtered ? 0 : ULONG(FILE_OPEN_REPARSE_POINT), 0,
                      nullptr, &file))
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SHARING_VIOLATION : error;
  win::AccessList list;
  if (Error error = win::AccessListOf(file.get(), &list))
    return error;
  *rule = win::LockListFor(list);
  *owner = list.owner;
  *noSecurity = win::KeepsNoSecurity(list);
  return ERROR_SUCCESS;
}

// Opens the lock file in the directory of the final target. One found
// there is opened for its attributes and its security alone and checked:
// a regular file with no other name, the lock's name itself (as the file
// system compares names), of an owner the run trusts, and open to nobody
// beyond the rule (CheckFoundLock). Only then does ReOpenFile open that
// very file for reading and writing: a link or directory planted under its
// name is not followed, a hard link to another file is not used, and
// another user's lock file, or one that lets others hold it, is refused.
// One not found is made where nothing stands, never through a link, with
// the rule's access, and only by a run whose lock file every run that
// trusts the configuration's owner trusts (LockOwnerToGive). A lock file
// found is never changed.
Error OpenLockFile(const os::backend::Target &target, DWORD budget,
                   win::Handle *file, std::string *configurationOwner) {
  std::string name = win::LockNameFor(win::NameOf(target.final));
  std::string path = win::DirectoryOf(target.final) + "\\" + name;
  HANDLE directory = target.directory.get();
  // One wait for every step: another program's passing hold of the file.
  win::Patience patience;
  win::AccessList rule;
  std::string owner;
  bool noSecurity = false;
  if (Error error = RuleFor(target, &rule, &owner, &noSecurity))
    return error;
  *configurationOwner = owner;
  // A name that is there to make and not there to open, over and over, is
  // a link that leads nowhere.
  Error error = ERROR_ACCESS_DENIED;
  for (int attempt = 0; attempt < 3; ++attempt) {
    win::Handle found;
    error = win::Retrying(
        false, &patience,
        [&] {
          return win::OpenIn(directory, name,
                             FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
                             FILE_OPEN, kNoLink, 0, nullptr, &found);
        },
        budget);
    if (error == ERROR_SUCCESS) {
      if (Error refused = win::CheckIsNamedOnly(found.get(), path))
        return refused;
      win::AccessList list;
      if (Error failed = win::AccessListOf(found.get(), &list))
        return failed;
      // Beside a configuration file without security, one without any is
      // as open as the file: there is nobody to trust or not.
      if (!(noSecurity && win::KeepsNoSecurity(list))) {
        if (Error refused = win::CheckFoundLock(list, rule, owner))
          return refused;
      }
      if (Error failed = win::Retrying(
              false, &patience,
              [&] {
                *file = win::Handle(
                    sys.ReOpenFile(found.get(), kLockAccess, kLockShare,
                                   FILE_FLAG_OPEN_REPARSE_POINT));
                return *file ? ERROR_SUCCESS : win::LastError();
              },
              budget))
        return failed;
      // The look was through a handle that shares deletion: the name is
      // asked again through the one that does not, now that nobody can
      // move the file away from it.
      return win::CheckIsNamedOnly(file->get(), path);
    }
    if (error != ERROR_FILE_NOT_FOUND)
      return error;
    win::AccessList made = rule;
    if (!noSecurity) {
      if (Error refused = win::LockOwnerToGive(owner, &made.owner))
        return refused;
    }
    SECURITY_DESCRIPTOR descriptor = win::DescriptorFor(made);
    error = win::Retrying(
        false, &patience,
        [&] {
          return win::OpenIn(directory, name, kLockAccess, kLockShare,
                             FILE_CREATE, kNoLink, FILE_ATTRIBUTE_HIDDEN,
                             &descriptor, file);
        },
        budget);
    if (error == ERROR_SUCCESS)
      return win::CheckIsNamedOnly(file->get(), path);
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return error;
    error = ERROR_ACCESS_DENIED;
  }
  return error;
}

// Which directory the lock is taken in, for the looks at whether a path
// still leads into it.
Error NoteDirectory(os::backend::Target *target) {
  DWORD volume = 0;
  if (Error error = win::VolumeOf(*target, &volume))
    return error;
  os::Version version;
  BY_HANDLE_FILE_INFORMATION information;
  if (Error error = win::VersionOf(target->directory.get(), &version,
                                   &information, &volume))
    return error;
  target->directoryVersion = version;
  return ERROR_SUCCESS;
}

// The milliseconds from start to the wait's deadline that are left now.
DWORD Left(ULONGLONG start, DWORD timeoutMilliseconds) {
  ULONGLONG gone = sys.GetTickCount64() - start;
  return gone >= timeoutMilliseconds ? 0 : DWORD(timeoutMilliseconds - gone);
}

void UnlockFile(win::Handle &file) {
  OVERLAPPED range{};
  sys.UnlockFileEx(file.get(), 0, MAXDWORD, MAXDWORD, &range);
  file.reset();
}

// Whether found is a temporary file of a write to the file named name,
// exactly as Replacement names them: the search's pattern alone would also
// match short (8.3) names.
bool IsLeftover(const std::string &name, const WIN32_FIND_DATAW &found,
                const std::string &entry) {
  if (found.dwFileAttributes &
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  return win::IsTempNameFor(name, entry);
}

// Removes the leftover at entry in the directory if a write of this
// account can have left it: a regular file with no other name, of this
// account or of the configuration file's owner. A second name would be another file's, which someone else may have
// linked to a file of ours; removing it would change that file. Opened
// once, looked at and marked for deletion through the same handle, so
// that the file removed is the file looked at.
void RemoveIfOurs(HANDLE directory, const std::string &entry,
                  const std::string &configurationOwner) {
  win::Handle file;
  if (win::OpenIn(directory, entry,
                  DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll,
                  FILE_OPEN, kNoLink, 0, nullptr, &file))
    return;
  BY_HANDLE_FILE_INFORMATION information;
  win::AccessList list;
  if (win::FactsOf(file.get(), &information) ||
      (information.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      information.nNumberOfLinks != 1 || win::AccessListOf(file.get(), &list))
    return;
  // A write gives its temporary file the configuration's owner from the
  // start, where it may: an elevated run's is most often the Administrators
  // group's, or another account's.
  bool own = !list.owner.empty() && list.owner == configurationOwner;
  if (!own && (win::IsRunningUsers(file.get(), &own) || !own))
    return;
  win::MarkForDeletion(file.get());
}

// Temporary files of writes that were killed before their commit: only
// writes holding the lock make them, so while it is held they are stale.
// One that another program has open is not stale (a writer that does not
// take the lock, or a scanner), and one that cannot be deleted (read-only,
// or its access control list) is in nobody's way: a failed delete leaves
// it, rather than fail every later run.
Error RemoveLeftovers(const os::backend::Target &target,
                      const std::string &configurationOwner) {
  std::string directory = win::DirectoryOf(target.final) + "\\";
  std::string name = win::NameOf(target.final);
  WIN32_FIND_DATAW found;
  std::wstring pattern;
  if (Error error =
          win::WideName(directory + win::TempPrefixFor(name) + "*", &pattern))
    return error;
  HANDLE search = sys.FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    Error error = win::LastError();
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
  }
  Error error = ERROR_SUCCESS;
  for (;;) {
    // Opened by the name the system gave, in the directory locked: a name
    // the code page cannot spell exactly is none of the layer's.
    std::string entry;
    if (win::NarrowName(found.cFileName, &entry) == ERROR_SUCCESS &&
        IsLeftover(name, found, entry))
      RemoveIfOurs(target.directory.get(), entry, configurationOwner);
    if (!sys.FindNextFileW(search, &found)) {
      error = win::LastError();
      if (error == ERROR_NO_MORE_FILES)
        error = ERROR_SUCCESS;
      break;
    }
  }
  sys.FindClose(search);
  return error;
}

} // namespace

namespace os::backend {

using namespace win;

Error Lock(const std::string &path, std::uint32_t timeoutMilliseconds,
           Owned<Target> *locked, Owned<LockFile> *held) {
  // One deadline from the first step: the look at the path and the retries
  // of a lock file another program holds for a moment take from it too.
  ULONGLONG start = sys.GetTickCount64();
  Owned<Target> resolved;
  Error error = Resolve(path, &resolved);
  if (error)
    return error;
  Target &target = *resolved;
  // Locking a file that is not there would let a registration go on
  // without one.
  if (!target.exists)
    return ERROR_FILE_NOT_FOUND;
  if (!target.regular)
    return ERROR_ACCESS_DENIED;
  if ((error = NoteDirectory(&target)))
    return error;
  win::Handle file;
  DWORD budget = std::min(win::kRetryBudget, Left(start, timeoutMilliseconds));
  std::string configurationOwner;
  if ((error = OpenLockFile(target, budget, &file, &configurationOwner)))
    return error;
  if ((error = win::WaitForRangeLock(file.get(), start, timeoutMilliseconds)))
    return error;
  if ((error = RemoveLeftovers(target, configurationOwner))) {
    UnlockFile(file);
    return error;
  }
  *held = Made<LockFile>(std::move(file), start, timeoutMilliseconds);
  *locked = std::move(resolved);
  return ERROR_SUCCESS;
}

// Held open without sharing it for deletion, the lock file can be neither
// removed nor renamed while the lock is held.
Error CheckLock(const Target &, const LockFile &) {
  return ERROR_SUCCESS;
}

} // namespace os::backend

os::backend::LockFile::~LockFile() {
  // Unlocked before the close: the system may take a while to drop the
  // locks of a handle closed with them held.
  if (file)
    UnlockFile(file);
}
