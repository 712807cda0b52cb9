// The registration lock on Windows: LockFileEx on the lock file
// ".NAME.lock" beside the final target (after links), held until
// ReleaseLock or the end of the process, when the system drops it. While a
// run has the lock file open nobody can delete or rename it (it is not
// shared for deletion), so every run locks the same file. Holding the lock,
// temporary files that killed writes left are removed.
//
// The lock file takes the access the directory gives every new file: on
// Windows anyone who may open it for reading can lock it, so a user who may
// read files in that directory can hold registrations off.
#include <algorithm>
#include <string>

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

win::Handle lockFile;

// Opens the lock file in the directory of the final target, making it on
// first use, and checks that it is a regular file with no other name, the
// lock's name itself: a link or directory planted under its name is not
// followed (made only where nothing stands, with no link at its name, and a
// file found used only once it proves to be the name itself), and a hard
// link to another file is not used. A lock file found is never changed.
Error OpenLockFile(const os::backend::Target &target, DWORD budget,
                   win::Handle *file) {
  std::string name = win::LockNameFor(win::NameOf(target.final));
  constexpr ACCESS_MASK kAccess = GENERIC_READ | GENERIC_WRITE;
  constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
  constexpr ULONG kOptions = FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT;
  // A name that is there to open and not there to make, over and over, is
  // a link that leads nowhere; another run removing a lock file would be
  // done long before.
  Error error = ERROR_ACCESS_DENIED;
  for (int attempt = 0; attempt < 3; ++attempt) {
    error = win::Retrying(
        false,
        [&] {
          return win::OpenIn(target.directory.get(), name, kAccess, kShare,
                             FILE_CREATE, kOptions, FILE_ATTRIBUTE_HIDDEN,
                             nullptr, file);
        },
        budget);
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      break;
    error = win::Retrying(
        false,
        [&] {
          return win::OpenIn(target.directory.get(), name, kAccess, kShare,
                             FILE_OPEN, kOptions, 0, nullptr, file);
        },
        budget);
    if (error != ERROR_FILE_NOT_FOUND)
      break;
    error = ERROR_ACCESS_DENIED;
  }
  if (error)
    return error;
  return win::CheckIsNamedOnly(file->get(),
                               win::DirectoryOf(target.final) + "\\" + name);
}

// Which directory the lock is taken in, for the looks at whether a path
// still leads into it.
Error NoteDirectory(os::backend::Target *target) {
  os::Version version;
  BY_HANDLE_FILE_INFORMATION information;
  if (Error error =
          win::VersionOf(target->directory.get(), &version, &information))
    return error;
  target->directoryVersion = version;
  return ERROR_SUCCESS;
}

// Where the locked range starts: offset 0 of the file, which is all an
// OVERLAPPED says for a handle opened without FILE_FLAG_OVERLAPPED. The
// length, MAXDWORD twice, takes the range beyond the end of the file.
OVERLAPPED FromTheStart() {
  return OVERLAPPED{};
}

// The milliseconds from start to the wait's deadline that are left now.
DWORD Left(ULONGLONG start, DWORD timeoutMilliseconds) {
  ULONGLONG gone = sys.GetTickCount64() - start;
  return gone >= timeoutMilliseconds ? 0 : DWORD(timeoutMilliseconds - gone);
}

Error WaitForLock(HANDLE file, ULONGLONG start, DWORD timeoutMilliseconds) {
  for (;;) {
    OVERLAPPED range = FromTheStart();
    if (sys.LockFileEx(file,
                       LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                       MAXDWORD, MAXDWORD, &range))
      return ERROR_SUCCESS;
    Error error = win::LastError();
    if (error != ERROR_LOCK_VIOLATION) // another run holds it
      return error;
    if (Left(start, timeoutMilliseconds) == 0)
      return ERROR_TIMEOUT;
    sys.Sleep(10);
  }
}

void UnlockFile(win::Handle &file) {
  OVERLAPPED range = FromTheStart();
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

// Temporary files of writes that were killed before their commit: only
// writes holding the lock make them, so while it is held they are stale.
// One that another program has open is not stale (a writer that does not
// take the lock, or a scanner), and one that cannot be deleted (read-only,
// or its access control list) is in nobody's way: a failed delete leaves
// it, rather than fail every later run.
Error RemoveLeftovers(const std::string &final) {
  std::string directory = win::DirectoryOf(final) + "\\";
  std::string name = win::NameOf(final);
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
    // Removed by the name the system gave: the code page's spelling of it
    // may stand for another file. A name the code page cannot spell is
    // none of the layer's.
    std::string entry;
    std::wstring leftover;
    if (win::NarrowName(found.cFileName, &entry) == ERROR_SUCCESS &&
        IsLeftover(name, found, entry) &&
        win::WideName(directory, &leftover, entry.size()) == ERROR_SUCCESS)
      sys.DeleteFileW((leftover + found.cFileName).c_str());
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
           Owned<Target> *locked) {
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
  if ((error = OpenLockFile(target, budget, &file)))
    return error;
  if ((error = WaitForLock(file.get(), start, timeoutMilliseconds)))
    return error;
  if ((error = RemoveLeftovers(target.final))) {
    UnlockFile(file);
    return error;
  }
  lockFile = std::move(file);
  *locked = std::move(resolved);
  return ERROR_SUCCESS;
}

void Unlock() {
  // Unlocked before the close: the system may take a while to drop the
  // locks of a handle closed with them held.
  if (lockFile)
    UnlockFile(lockFile);
}

} // namespace os::backend
