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
#ifndef INSTREG_FILE_SYSTEM_H
#define INSTREG_FILE_SYSTEM_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace os {

using Error = std::uint32_t;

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

// What a path stands for, resolved once for one operation. Links are
// followed to the final file where the backend trusts them (a link that is
// not trusted is ERROR_ACCESS_DENIED); a relative path is taken from the
// current directory.
class Target {
public:
  Target();
  ~Target();
  Target(const Target &) = delete;
  Target &operator=(const Target &) = delete;

  bool exists() const;      // anything stands at the final name
  bool regular() const;     // a regular file stands there
  bool throughLink() const; // a link led there

  struct State;
  std::unique_ptr<State> state;
};

Error Resolve(const std::string &path, Target *target);

// A regular file, open for reading. Anything else is refused with
// ERROR_ACCESS_DENIED, without ever being opened in a way that could block.
class File {
public:
  File();
  ~File();
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  struct State;
  std::unique_ptr<State> state;
};

// Opens the file at the target's final name for reading, with its version
// as it stands when opened.
Error Open(const Target &target, File *file, Version *version);

// The whole content of the open file, read once from its start;
// ERROR_FILE_TOO_LARGE when it holds more than limit bytes.
Error ReadAll(File &file, std::uint64_t limit, std::string *bytes);

// Whether this process may replace the open file: ERROR_ACCESS_DENIED when it
// is read-only (for every user, the superuser too) or not writable by this
// user; ERROR_NOT_SUPPORTED when it has a second hard link, which replacing it
// would part from it.
Error CheckReplaceable(const Target &target, const File &file);

// The new content of a file, in a temporary file beside it until Commit
// puts it in the file's place in one step; removed again unless committed.
// A crash at any moment leaves the old file or the new one.
class Replacement {
public:
  explicit Replacement(const Target &target);
  ~Replacement();
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  Error Create();
  Error Write(std::string_view bytes);
  // Gives it the permissions, owner, attributes and access control of the
  // file it replaces, or those of a new file when original is nullptr; fails
  // rather than let other users read or write it than could before.
  Error TakeAccessOf(const File *original);
  // Hands it to the disk and closes it.
  Error Finish();
  // Replaces the file with it, provided the name still stands for
  // original, with the version it was opened as (or, for nullptr, for
  // nothing); ERROR_SHARING_VIOLATION otherwise. original may be closed by then
  // (Windows does not rename over an open file).
  Error Commit(File *original);

  struct State;

private:
  std::unique_ptr<State> state_;
};

// The lock that serialises registrations of the file at path across
// processes; see AcquireRegistrationLock in platform.h.
Error AcquireLock(const std::string &path, std::uint32_t timeoutMilliseconds);
void ReleaseLock();

// Text in the system's code page as UTF-16, and back: on Windows the
// system's ANSI code page, converted by the system; on Linux Windows-1252.
// A character the code page lacks becomes what the system makes of it (on
// Windows a best fit or '?', on Linux '?').
Error CodePageToUtf16(std::string_view text, std::u16string *wide);
Error Utf16ToCodePage(std::u16string_view wide, std::string *text);

// The full path of the running program.
Error ModulePath(std::string *path);

// The value of an environment variable; false when it is not set.
bool Environment(const char *name, std::string *value);

void KeepRunningOnBrokenPipe();

} // namespace os

#endif
