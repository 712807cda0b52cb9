// The seam between the portable profile layer (platform/profile/) and the
// system: what the layer needs of a file system and a process, and nothing
// more. One backend per system implements all of it: platform/posix/ and
// platform/win/, with the same file names.
//
// Every operation returns ERROR_SUCCESS (0) or a Windows error number, on
// both systems, so that a failure reads the same everywhere; the codes go
// by their Windows names throughout, from platform.h (the Windows backend
// has the same names from the system's headers). Only ERROR_FILE_NOT_FOUND
// and ERROR_PATH_NOT_FOUND mean that something is missing; the backends
// give them for nothing else.
#ifndef INSTREG_OS_H
#define INSTREG_OS_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

using Error = std::uint32_t;

// The bytes of a file as memory holds them: these, one after the other.
using Pieces = std::vector<std::string_view>;

// What tells one version of a file on disk from another: the same file with
// the same size and times holds the same bytes, unless it is racy.
struct Version {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0; // in the system's own units
  std::int64_t changed = 0;  // 0 where the system has no change time
  std::int64_t created = 0;  // 0 where the system has no creation time
  // Its times cannot tell it from a version written in place after it was
  // looked at: it was modified too shortly before (git's "racy" entries),
  // or the system may not move the times of a write at once. Only its bytes
  // can tell then.
  bool racy = true;

  bool SameFile(const Version &other) const {
    return volume == other.volume && file == other.file;
  }
  bool operator==(const Version &other) const {
    return SameFile(other) && size == other.size &&
           modified == other.modified && created == other.created &&
           changed == other.changed;
  }
};

class Opened;

// The registration lock of one file, as AcquireLock took it: held until
// Release, or until the object goes. What it holds is the backend's own.
class Lock {
public:
  Lock();
  ~Lock();
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

  bool held() const;
  // Lets the lock go; nothing, where none is held.
  void Release();

  struct State;

private:
  friend Error AcquireLock(const std::string &, std::uint32_t, Lock *);
  friend Error Open(const std::string &, std::uint64_t, const Version *,
                    const std::string *, const Lock *, Opened *,
                    std::optional<std::string> *);
  friend Error Replace(Opened &, const std::string &, const Pieces *,
                       const Lock *);
  std::unique_ptr<State> state_;
};

// A file as one operation found it: what the path stood for, resolved
// once (links followed to the final file where the backend trusts them, a
// link that is not trusted being ERROR_ACCESS_DENIED; a relative path taken
// from the current directory), and the regular file there, open for
// reading, with the version it had when opened. Everything later done to
// the file goes through this one resolution, so that a name swapped between
// two calls cannot send one operation to two files. What it holds is the
// backend's own.
class Opened {
public:
  Opened();
  ~Opened();
  Opened(const Opened &) = delete;
  Opened &operator=(const Opened &) = delete;

  bool exists() const;      // anything stood at the final name
  bool throughLink() const; // a link led there
  // As it was when opened; racy (and otherwise empty) when it was not.
  const Version &version() const;
  // Closes the file and keeps what was found: Windows does not rename over
  // an open file, so a process waiting for the lock must not hold it.
  void Close();

  struct State;

private:
  friend Error Open(const std::string &, std::uint64_t, const Version *,
                    const std::string *, const Lock *, Opened *,
                    std::optional<std::string> *);
  friend Error CheckReplaceable(const Opened &);
  friend Error Replace(Opened &, const std::string &, const Pieces *,
                       const Lock *);
  std::unique_ptr<State> state_;
};

// Resolves path, opens the regular file at its final name (anything else is
// refused with ERROR_ACCESS_DENIED, without ever being opened in a way that
// could block) and reads it whole from its start into *bytes;
// ERROR_FILE_TOO_LARGE when it holds more than limit bytes, and
// ERROR_FILE_NOT_FOUND when nothing stands at the final name. The bytes of
// a version read before are not read again, and *bytes is left empty, when
// the file opened is provably still that version: known, by its times,
// where they tell (it is not racy), or else when it holds knownBytes, the
// bytes that version had. What was found stays in *opened when a step
// fails, so that a missing file can be told from a dangling link. held is
// the lock this process holds, if any (see AcquireLock).
Error Open(const std::string &path, std::uint64_t limit, const Version *known,
           const std::string *knownBytes, const Lock *held, Opened *opened,
           std::optional<std::string> *bytes);

// Whether this process may replace the file opened: ERROR_ACCESS_DENIED when
// it is read-only (for every user, the superuser too) or not writable by
// this user; ERROR_NOT_SUPPORTED when it has a second hard link, which
// replacing it would part from it. Asked apart from Open: a file is often
// read and then not written at all.
Error CheckReplaceable(const Opened &opened);

// Puts bytes in the place of the file opened (or makes the file, where
// nothing stood at the name), in one step: they go to a temporary file
// beside it, which takes everything the file must keep (the permissions,
// owner, attributes and access control of the file it replaces, or those of
// a new file; it fails rather than let other users read or write it than
// could before), is handed to the disk and then renamed over it, and is
// removed again unless the rename was done. A crash at any moment leaves
// the old file or the new one, but for one case on Windows: another
// program holds the file open so that the system will not rename over it,
// while sharing it for writing, beyond the wait; the bytes are then
// written into the file in place, as the system's own profile API writes
// them, and a crash during that write can tear it. The file is replaced only
// while the name still stands for the version opened (or, where nothing stood,
// for nothing) and, when sameBytes is given, while the file holds exactly those
// bytes (where its times cannot tell a change made in place):
// ERROR_SHARING_VIOLATION otherwise. The file opened is closed by then.
// held is the lock this process holds, if any (see AcquireLock).
Error Replace(Opened &opened, const std::string &bytes, const Pieces *sameBytes,
              const Lock *held);

// Makes a file at path, where nothing stands, with bytes: Replace's steps
// for a new file (a crash leaves it whole or absent), the path resolved as
// Open resolves it, for this user alone (POSIX: 0600 without an access
// control list; Windows: see the backend). ERROR_FILE_EXISTS where anything
// stands at the final name, a dangling link too, or comes to stand there
// before the rename, which replaces nothing; ERROR_ACCESS_DENIED where
// ReadOwn would not take a file this user makes there.
Error CreateNew(const std::string &path, std::string_view bytes);

// Reads the file at path whole into *bytes, found and trusted as Open finds
// and trusts it, provided it is this user's own, as CreateNew makes it: a
// regular file with one link whose owner is the user this process runs as
// (POSIX: the effective user, as the walk counts owners; Windows: the
// process's account). ERROR_ACCESS_DENIED otherwise; ERROR_FILE_TOO_LARGE
// when it holds more than limit bytes. The version read goes into *version
// where one is given.
Error ReadOwn(const std::string &path, std::uint64_t limit,
              std::optional<std::string> *bytes, Version *version = nullptr);

// Removes the regular file at path, found and trusted as Open finds and
// trusts it, by its name in the directory that holds it (a link that led
// there stays): ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND where it is
// missing, ERROR_ACCESS_DENIED for anything but a regular file. Where only
// is given, the file must be that one (ERROR_SHARING_VIOLATION otherwise).
Error Remove(const std::string &path, const Version *only = nullptr);

// Waits for the lock that serialises registrations of the file at path
// across processes and holds it in *lock, which lets go of any lock it held
// first; see AcquireRegistrationLock in operations.h. While it is held,
// Open of the same path (the same text) given it looks at the file again in
// the directory the lock was taken in instead of resolving the path, and
// Replace given it fails with ERROR_SHARING_VIOLATION where the path leads
// elsewhere by then.
Error AcquireLock(const std::string &path, std::uint32_t timeoutMilliseconds,
                  Lock *lock);

// Text in the system's code page as UTF-16, and back: on Windows the
// system's ANSI code page, converted by the system; on Linux Windows-1252.
// A character the code page lacks becomes what the system makes of it (on
// Windows a best fit or '?', on Linux '?'), or, asked for exactly, fails the
// conversion with ERROR_NO_UNICODE_TRANSLATION: a name spelt otherwise
// names something else.
Error CodePageToUtf16(std::string_view text, std::u16string *wide);
Error Utf16ToCodePage(std::u16string_view wide, std::string *text,
                      bool exactly = false);

// Writes text, in the code page, to standard output: on a console as the
// characters they are (a Windows console would read the bytes in another
// code page), anywhere else as these bytes, each "\n" as the system ends a
// line in text (on Windows "\r\n"). A failure is not reported: the exit
// status still tells.
void WriteOutput(std::string_view text);

// The full path of the running program.
Error ModulePath(std::string *path);

// The value of an environment variable; false when it is not set.
bool Environment(const char *name, std::string *value);

// 64 bits from the system's random source (the kernel's getrandom on
// Linux, rand_s on Windows), through the backend's call table; false when
// it gives none.
bool RandomBits(std::uint64_t *value);

void KeepRunningOnBrokenPipe();

// A hint that memory about to be written whole be given in large pages,
// where the system gives them on request: a large file read into fresh
// memory spends most of its time on the first touch of each small page.
// Nothing changes where it gives none.
void PreferLargePages(void *memory, std::size_t size);

// Memory for a large table that is about to be filled, such as a document's
// index: from 2 MiB on it starts on a large page and is advised to take
// them, as a table of small pages spends much of its filling on their
// first touches. nullptr where there is none; FreeTable gives it back.
void *AllocateTable(std::size_t size);
void FreeTable(void *memory);

} // namespace os

#endif
