// What the Windows backend resolves a path to and opens there, and the
// lock file it holds: the seam's Target, File and LockFile (os_backend.h).
#ifndef INSTREG_WIN_TARGET_H
#define INSTREG_WIN_TARGET_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "handle.h"
#include "os.h"
#include "os_backend.h"
#include "retries.h"
#include "system_calls.h"

// What a path stands for, resolved once for one operation. Every name of
// the path is walked to from the one before it, and a link on the way (a
// reparse point whose tag is a name surrogate: a junction, symbolic link or
// mount point) is followed only when its owner is trusted
// (win::HasTrustedOwner); another's fails the resolution with
// ERROR_ACCESS_DENIED. The name is opened without following, its owner,
// index and reparse data asked, then opened as the system follows it, and
// the link at the name must then still be that one. Any other reparse
// point is a file or directory like any other.
struct os::backend::Target : os::backend::Found {
  std::string final; // the full path of the final name, after links
  bool regular = false;
  // The directory the final name is in, open: the file, its temporary file
  // and its lock file are opened and made in it by their names alone, so
  // that a link put on the path since it was resolved leads none of them
  // elsewhere. Not open for a device.
  win::Handle directory;
  // Which directory that is, where the lock was taken in it: a path must
  // still lead into it for the run to commit.
  std::optional<os::Version> directoryVersion;
  // The serial of the directory's volume, once asked (VolumeOf).
  mutable std::optional<DWORD> volume;
  // The final file is a reparse point that is no link (deduplicated,
  // compressed, a cloud file): it is opened through its filter, and must be
  // the file of this index.
  bool filtered = false;
  std::uint64_t index = 0;
};

namespace win {

// What an asynchronous read writes into: the system's until the read is
// over. A read whose cancel does not end keeps it for the rest of the
// process, since the system may still write into it.
struct AsyncRead {
  OVERLAPPED overlapped{};
  Handle event;
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
};

} // namespace win

// A regular file, open for reading (asynchronously, so that a read can be
// given up on), and where its next read starts.
struct os::backend::File {
  win::Handle handle;
  BY_HANDLE_FILE_INFORMATION information{};
  os::Version version;
  // The one wait of its open and its reads: another program's byte-range
  // lock refuses a read where the open succeeded.
  win::Patience patience;
  std::uint64_t offset = 0;
  // What its reads go into and wait on, and when the first began: all of
  // them end within one deadline from it.
  std::unique_ptr<win::AsyncRead> async;
  bool reading = false;
  ULONGLONG firstRead = 0;
};

// The lock file, open, its whole range locked until the part is let go.
struct os::backend::LockFile {
  LockFile(win::Handle held, ULONGLONG start, DWORD timeoutMilliseconds)
      : file(std::move(held)), start(start), timeout(timeoutMilliseconds) {}
  LockFile(const LockFile &) = delete;
  LockFile &operator=(const LockFile &) = delete;
  ~LockFile(); // unlocks it, then closes it

  win::Handle file;
  // The run's one deadline: its wait for the lock began at start (by
  // GetTickCount64) and may take timeout milliseconds. Every later wait of
  // the run for another program's hold takes what is left of it.
  ULONGLONG start;
  DWORD timeout;
};

namespace win {

using os::backend::File;
using os::backend::Target;

// The error of a failed NtCreateFile; a failure never reads as a success,
// whatever its translation.
os::Error StatusError(NTSTATUS status);

// Opens or makes name (one name, no separator) in the open directory with
// NtCreateFile: access, share, disposition (FILE_OPEN, FILE_CREATE) and
// options as it takes them, a new file's attributes and security (nullptr:
// what the directory gives). Its reads and writes are synchronous unless
// options hold kAsynchronous.
constexpr ULONG kAsynchronous = 0x80000000u;
os::Error OpenIn(HANDLE directory, const std::string &name, ACCESS_MASK access,
                 ULONG share, ULONG disposition, ULONG options,
                 ULONG attributes, PSECURITY_DESCRIPTOR security, Handle *file);

// The serial of the volume the target's directory is on, asked of it once
// (a query that takes 0.3 to 1 ms under Wine): every name opened in the
// directory is on that volume too.
os::Error VolumeOf(const Target &target, DWORD *serial);

// Marks the open file (opened with DELETE) for deletion: with POSIX
// semantics where the system has them (Windows 10 1709 and later, on
// NTFS), which take the name away at once though another program holds
// the file open sharing deletion, else the classic way, which leaves the
// name until the last handle is closed. The last error, where it fails.
os::Error MarkForDeletion(HANDLE file);

// Whether the open file is a regular file with this one name, path, and no
// other: not a directory, device or reparse point, one link, and the
// system's final name of it (after every link, Unix ones under Wine too)
// is path itself. ERROR_ACCESS_DENIED otherwise.
os::Error CheckIsNamedOnly(HANDLE file, const std::string &path);

} // namespace win

#endif
