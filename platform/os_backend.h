// The steps a backend takes for the seam's portable half
// (shared/seam.cpp), which puts Open, Opened and Replace together of them
// once for both systems.
// Each backend, platform/posix/ and platform/win/, defines every one of
// them under these names, and the four parts too: what a Target, a File,
// a Replacement and a LockFile hold is the backend's alone, and only the
// backend makes them or lets them go.
//
// Included by shared/seam.cpp and by the backends, never by the profile
// layer: it sees the seam alone (os.h).
#ifndef INSTREG_OS_BACKEND_H
#define INSTREG_OS_BACKEND_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "os.h"

namespace os::backend {

// What a path stands for, resolved once: the final name, after links, and
// what stood there when it was looked at.
struct Target;
// The regular file at a target's final name, open for reading, and what
// the system said of it when it was opened.
struct File;
// The new content of a file, in a temporary file beside it until it is
// renamed into the file's place; removed again, when let go, unless it was.
struct Replacement;
// The lock file of a registration lock, open and locked: the lock is held
// until the part is let go.
struct LockFile;

// Each part is made by its backend, the one place that knows its type
// (Made), and let go through what it was made with.
struct Discard {
  void (*discard)(void *part) = nullptr;
  void operator()(void *part) const { discard(part); }
};
template <typename Part> using Owned = std::unique_ptr<Part, Discard>;

template <typename Part, typename... Arguments>
Owned<Part> Made(Arguments &&...arguments) {
  return Owned<Part>(
      new Part(std::forward<Arguments>(arguments)...),
      Discard{[](void *part) { delete static_cast<Part *>(part); }});
}

// What every backend's Replacement holds beside its own file: the target
// it is to take the place of, and whether its temporary file was made and
// then renamed into that place (one made and not renamed goes again when
// the replacement is let go).
struct Replacing {
  explicit Replacing(const Target &target) : target(target) {}
  Replacing(const Replacing &) = delete;
  Replacing &operator=(const Replacing &) = delete;

  const Target &target;
  bool created = false;
  bool committed = false;
};

// What stood at a target's final name when it was looked at: the part of
// every backend's Target that the portable half reads.
struct Found {
  bool exists = false;      // anything stood at the final name
  bool throughLink = false; // a link led there
};
Found FoundAt(const Target &target);

// Resolves path (never empty: the portable half refuses that first) once
// into a target made anew in *target; see os::Open. What was found stays
// there when a step fails.
Error Resolve(const std::string &path, Owned<Target> *target);
// The final name of locked looked at again, into a target made anew in
// *target, in the directory locked was resolved to: the path is not
// resolved again, and a link that stands at the name now is not followed
// out of that directory (nor anywhere: it is not a regular file).
Error Relook(const Target &locked, Owned<Target> *target);
// Whether two targets are the same final name in the same directory.
Error SamePlace(const Target &one, const Target &other, bool *same);

// Waits, up to timeoutMilliseconds from its first step, for the lock of
// the file at path, and holds it in a lock file made anew in *held; see
// os::AcquireLock. The target path was resolved to, for the lock, goes to
// *locked: the directory it names is the one the lock is held in.
Error Lock(const std::string &path, std::uint32_t timeoutMilliseconds,
           Owned<Target> *locked, Owned<LockFile> *held);
// Whether the lock held in held, which Lock took for locked, is held
// still, right before a commit: its lock file's name still leads to the
// very file locked, with no other name. ERROR_SHARING_VIOLATION otherwise:
// someone who may write the directory removed or replaced it, and another
// run may be inside.
Error CheckLock(const Target &locked, const LockFile &held);

// Opens the regular file at the target's final name for reading, into a
// file made anew in *file, with its version as it stands when opened:
// ERROR_FILE_NOT_FOUND where nothing stands there, ERROR_ACCESS_DENIED for
// anything but a regular file, which is never opened.
Error OpenFile(const Target &target, Owned<File> *file, Version *version);
// Reads on from where the open file stands, as ReadWhole and CompareWhole
// (read_whole.h) ask.
Error Read(File &file, char *buffer, std::size_t size, std::size_t *count);
// The bytes a comparison of a file with the bytes held reads at a time:
// few where a read costs little, so that they stay in the processor's
// cache, more where each read costs much.
extern const std::size_t kCompareChunk;
// Closes the file and keeps what the system said of it.
void Close(File &file);
// See os::CheckReplaceable.
Error CheckReplaceable(const Target &target, const File &file);
// Whether the open file is this user's own (see os::ReadOwn):
// ERROR_ACCESS_DENIED otherwise.
Error CheckOwn(const File &file);

// Removes the file opened from the target's final name, provided the name
// still stands for it (ERROR_SHARING_VIOLATION otherwise). It may be closed
// by then.
Error RemoveFile(const Target &target, File &file);

// The steps of os::Replace, in this order. original is the file opened,
// nullptr where nothing stood at the name. It is given from the first
// step, so that a backend may make the temporary file with the access of
// the file it replaces from the start.
Error Create(const Target &target, const File *original,
             Owned<Replacement> *replacement);
// Create's step for a new file that this user alone may use, given that
// access from the start: it then needs no TakeAccessOf. ERROR_ACCESS_DENIED
// where CheckOwn would refuse a file this user makes at the target.
Error CreateOwn(const Target &target, Owned<Replacement> *replacement);
Error Write(Replacement &replacement, std::string_view bytes);
// The permissions, owner, attributes and access control of original, or
// those of a new file when it is nullptr.
Error TakeAccessOf(Replacement &replacement, const File *original);
// Hands it to the disk; it may stay open (Windows renames it through its
// handle).
Error Finish(Replacement &replacement);
// Renames it over the file, provided the name still stands for original
// as it was opened (or, for nullptr, for nothing, and then without ever
// replacing a file made there meanwhile): ERROR_SHARING_VIOLATION
// otherwise. original may be closed by then. bytes are those written to
// it, and sameBytes, when given, those the file must still hold: a backend
// that cannot rename over a file another program holds open writes bytes
// into it in place instead (Windows, as its own profile API does), only
// while it holds sameBytes. lock is the lock this process holds, if any.
Error Commit(Replacement &replacement, File *original, std::string_view bytes,
             const Pieces *sameBytes, const LockFile *lock);

} // namespace os::backend

#endif
