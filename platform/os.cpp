// The seam's half that is the same on every system: a file opened once and
// read through what it was resolved to, and the order of the steps that
// put new bytes in its place. The steps are the backend's (os_backend.h).
#include "os.h"

#include <optional>
#include <string>

#include "os_backend.h"
#include "platform.h"
#include "read_whole.h"

struct os::Opened::State {
  backend::Owned<backend::Target> target; // once resolved
  backend::Owned<backend::File> file;     // once open
  Version version;                        // set once the file is open
};

namespace os {
namespace {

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
  if (Error error = CompareWhole(bytes, ReaderOf(*now), &same))
    return error;
  return same ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

} // namespace

Opened::Opened() : state_(std::make_unique<State>()) {}
Opened::~Opened() = default;

bool Opened::exists() const {
  return state_->target && backend::Exists(*state_->target);
}

bool Opened::throughLink() const {
  return state_->target && backend::ThroughLink(*state_->target);
}

const Version &Opened::version() const {
  return state_->version;
}

void Opened::Close() {
  if (state_->file)
    backend::Close(*state_->file);
}

Error Open(const std::string &path, std::uint64_t limit, const Version *known,
           const std::string *knownBytes, Opened *opened,
           std::optional<std::string> *bytes) {
  Opened::State &state = *opened->state_;
  bytes->reset();
  if (Error error = backend::Resolve(path, &state.target))
    return error;
  Version version;
  if (Error error = backend::OpenFile(*state.target, &state.file, &version))
    return error;
  state.version = version;
  return ReadUnlessKnown(version, known, knownBytes, limit,
                         ERROR_FILE_TOO_LARGE, ReaderOf(*state.file), bytes);
}

Error CheckReplaceable(const Opened &opened) {
  const Opened::State &state = *opened.state_;
  // Nothing was opened that could be replaced.
  if (!state.target || !state.file)
    return ERROR_ACCESS_DENIED;
  return backend::CheckReplaceable(*state.target, *state.file);
}

Error Replace(Opened &opened, const std::string &bytes,
              const Pieces *sameBytes) {
  Opened::State &state = *opened.state_;
  if (!state.target)
    return ERROR_ACCESS_DENIED;
  backend::File *original = nullptr;
  if (backend::Exists(*state.target)) {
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
  return backend::Commit(*replacement, original, bytes, sameBytes);
}

} // namespace os
