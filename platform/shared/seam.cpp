// The seam's half that is the same on every system: a file opened once and
// read through what it was resolved to, the order of the steps that put
// new bytes in its place, and the one resolution a registration works in
// from its lock to its commit. The steps are the backend's (os_backend.h).
#include "os.h"

#include <optional>
#include <string>

#include "os_backend.h"
#include "platform.h"
#include "read_whole.h"

// The registration lock this process holds: the path it was taken for (as
// its caller named it), what that path was resolved to then, and the lock
// file that holds it. Every open of that path given the lock works in the
// directory the lock is held in, and its commit replaces the file there: a
// registration never writes where another one may hold the lock.
struct os::Lock::State {
  std::string path;
  backend::Owned<backend::Target> target;
  backend::Owned<backend::LockFile> file;
};

struct os::Opened::State {
  std::string path;                       // as the caller named it
  backend::Owned<backend::Target> target; // once resolved
  backend::Owned<backend::File> file;     // once open
  Version version;                        // set once the file is open
  bool relooked = false; // in the directory the lock was taken in
};

namespace os {
namespace {

// What an empty path names: nothing that may be read or written, on both
// systems (the Windows system's profile API answers 5, its
// GetFullPathNameA failing without saying why).
constexpr Error kNamesNothing = ERROR_ACCESS_DENIED;

// Reads on from where the file stands, as ReadWhole and CompareWhole ask.
auto ReaderOf(backend::File &file) {
  return [&file](char *buffer, std::size_t size, std::size_t *count) {
    return backend::Read(file, buffer, size, count);
  };
}

// Whether the file now at the name is still the version opened, by its
// bytes too; the commit checks identity, size and times once more right
// before the rename.
Error CheckStillHolds(const Opened::State &opened, const Pieces &bytes) {
  backend::Owned<backend::File> now;
  Version version;
  if (Error error = backend::OpenFile(*opened.target, &now, &version))
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? ERROR_SHARING_VIOLATION // moved or removed since
               : error;
  if (!(version == opened.version))
    return ERROR_SHARING_VIOLATION;
  bool same = false;
  if (Error error =
          CompareWhole(bytes, backend::kCompareChunk, ReaderOf(*now), &same))
    return error;
  return same ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

// Whether the file opened is in the place the lock is held in, and its path
// still leads there, right before the commit. A run whose path has come to
// name another file by then (a framework link flipped to another version,
// a tree moved aside) fails rather than register into a file its path no
// longer names; a move after this look still leaves the registration in
// the locked directory, never in another.
Error CheckWhereLocked(const Opened::State &opened, const Lock::State &held) {
  bool same = opened.relooked;
  if (!same) // resolved before the lock was taken: where?
    if (Error error = backend::SamePlace(*opened.target, *held.target, &same))
      return error;
  if (!same)
    return ERROR_SHARING_VIOLATION;
  backend::Owned<backend::Target> now;
  Error error = backend::Resolve(opened.path, &now);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
    return ERROR_SHARING_VIOLATION; // moved or removed since
  if (error)
    return error;
  if (Error error = backend::SamePlace(*now, *held.target, &same))
    return error;
  return same ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

// The lock held for path, if held is held for it: the same text.
const Lock::State *HeldFor(const std::string &path, const Lock::State *held) {
  return held && held->file && path == held->path ? held : nullptr;
}

// The file a whole-file operation names, walked to and opened for reading.
Error OpenNamed(const std::string &path,
                backend::Owned<backend::Target> *target,
                backend::Owned<backend::File> *file, Version *version) {
  if (path.empty())
    return kNamesNothing;
  if (Error error = backend::Resolve(path, target))
    return error;
  return backend::OpenFile(**target, file, version);
}

} // namespace

Lock::Lock() : state_(std::make_unique<State>()) {}
Lock::~Lock() = default;

bool Lock::held() const {
  return state_->file != nullptr;
}

void Lock::Release() {
  // The lock first, then the directory it was taken in.
  state_->file.reset();
  state_->target.reset();
  state_->path.clear();
}

Opened::Opened() : state_(std::make_unique<State>()) {}
Opened::~Opened() = default;

bool Opened::exists() const {
  return state_->target && backend::FoundAt(*state_->target).exists;
}

bool Opened::throughLink() const {
  return state_->target && backend::FoundAt(*state_->target).throughLink;
}

const Version &Opened::version() const {
  return state_->version;
}

void Opened::Close() {
  if (state_->file)
    backend::Close(*state_->file);
}

Error Open(const std::string &path, std::uint64_t limit, const Version *known,
           const std::string *knownBytes, const Lock *held, Opened *opened,
           std::optional<std::string> *bytes) {
  Opened::State &state = *opened->state_;
  bytes->reset();
  if (path.empty())
    return kNamesNothing;
  state.path = path;
  const Lock::State *locked =
      HeldFor(path, held ? held->state_.get() : nullptr);
  state.relooked = locked != nullptr;
  if (Error error = state.relooked
                        ? backend::Relook(*locked->target, &state.target)
                        : backend::Resolve(path, &state.target))
    return error;
  Version version;
  if (Error error = backend::OpenFile(*state.target, &state.file, &version))
    return error;
  state.version = version;
  return ReadUnlessKnown(version, known, knownBytes, limit,
                         ERROR_FILE_TOO_LARGE, backend::kCompareChunk,
                         ReaderOf(*state.file), bytes);
}

Error CheckReplaceable(const Opened &opened) {
  const Opened::State &state = *opened.state_;
  // Nothing was opened that could be replaced.
  if (!state.target || !state.file)
    return ERROR_ACCESS_DENIED;
  return backend::CheckReplaceable(*state.target, *state.file);
}

Error Replace(Opened &opened, const std::string &bytes, const Pieces *sameBytes,
              const Lock *held) {
  Opened::State &state = *opened.state_;
  if (!state.target)
    return ERROR_ACCESS_DENIED;
  backend::File *original = nullptr;
  if (backend::FoundAt(*state.target).exists) {
    if (!state.file)
      return ERROR_ACCESS_DENIED; // it stood there, but was never opened
    original = state.file.get();
  }
  backend::Owned<backend::Replacement> replacement;
  if (Error error = backend::Create(*state.target, original, &replacement))
    return error;
  if (Error error = backend::Write(*replacement, bytes))
    return error;
  if (Error error = backend::TakeAccessOf(*replacement, original))
    return error;
  if (Error error = backend::Finish(*replacement))
    return error;
  if (original && sameBytes)
    if (Error error = CheckStillHolds(state, *sameBytes))
      return error;
  const Lock::State *lock = held ? held->state_.get() : nullptr;
  if (const Lock::State *locked = HeldFor(state.path, lock)) {
    if (Error error = CheckWhereLocked(state, *locked))
      return error;
    if (Error error = backend::CheckLock(*locked->target, *locked->file))
      return error;
  }
  return backend::Commit(*replacement, original, bytes, sameBytes,
                         lock ? lock->file.get() : nullptr);
}

Error CreateNew(const std::string &path, std::string_view bytes) {
  if (path.empty())
    return kNamesNothing;
  backend::Owned<backend::Target> target;
  if (Error error = backend::Resolve(path, &target))
    return error;
  backend::Found found = backend::FoundAt(*target);
  if (found.exists || found.throughLink)
    return ERROR_FILE_EXISTS;
  backend::Owned<backend::Replacement> replacement;
  if (Error error = backend::CreateOwn(*target, &replacement))
    return error;
  if (Error error = backend::Write(*replacement, bytes))
    return error;
  if (Error error = backend::Finish(*replacement))
    return error;
  Error error = backend::Commit(*replacement, nullptr, bytes, nullptr, nullptr);
  return error == ERROR_SHARING_VIOLATION ? ERROR_FILE_EXISTS : error;
}

Error ReadOwn(const std::string &path, std::uint64_t limit,
              std::optional<std::string> *bytes, Version *version) {
  bytes->reset();
  backend::Owned<backend::Target> target;
  backend::Owned<backend::File> file;
  Version opened;
  if (Error error = OpenNamed(path, &target, &file, &opened))
    return error;
  if (Error error = backend::CheckOwn(*file))
    return error;
  if (version != nullptr)
    *version = opened;
  return ReadUnlessKnown(opened, nullptr, nullptr, limit, ERROR_FILE_TOO_LARGE,
                         backend::kCompareChunk, ReaderOf(*file), bytes);
}

Error Remove(const std::string &path, const Version *only) {
  backend::Owned<backend::Target> target;
  backend::Owned<backend::File> file;
  Version version;
  if (Error error = OpenNamed(path, &target, &file, &version))
    return error;
  if (only != nullptr && !version.SameFile(*only))
    return ERROR_SHARING_VIOLATION;
  return backend::RemoveFile(*target, *file);
}

Error AcquireLock(const std::string &path, std::uint32_t timeoutMilliseconds,
                  Lock *lock) {
  lock->Release();
  if (path.empty())
    return kNamesNothing;
  backend::Owned<backend::Target> target;
  backend::Owned<backend::LockFile> file;
  if (Error error = backend::Lock(path, timeoutMilliseconds, &target, &file))
    return error;
  Lock::State &held = *lock->state_;
  held.path = path;
  held.target = std::move(target);
  held.file = std::move(file);
  return ERROR_SUCCESS;
}

} // namespace os
