// What the Windows backend keeps in the seam's objects, and the helpers its
// files share: the handle, the path helpers and the bounded retries.
#ifndef INSTREG_WIN_FILE_SYSTEM_STATE_H
#define INSTREG_WIN_FILE_SYSTEM_STATE_H

#include <string>
#include <utility>

#include "errors.h"
#include "file_system.h"
#include "system_calls.h"

namespace win {

// An open handle, closed when the object goes.
class Handle {
public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(Handle &&other) noexcept : handle_(other.release()) {}
  Handle &operator=(Handle &&other) noexcept;
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }
  // Closing a handle that was only read from cannot lose data.
  void reset();

private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// The directory part of a full path (without the separator) and the name.
std::string DirectoryOf(const std::string &path);
std::string NameOf(const std::string &path);

// The version of the open file, and what GetFileInformationByHandle said.
os::Error VersionOf(HANDLE file, os::Version *version,
                    BY_HANDLE_FILE_INFORMATION *information);

// Whether error is worth another attempt; if so, pauses first. A sharing
// or lock violation, and an access denial, are often another program's
// passing hold (a virus scanner, an indexer or a backup opening a fresh
// file for a moment): they are tried again for about 2 s, with growing
// pauses. A denial that is certain (deniedForSure: the file is read-only or
// a directory) is not waited for. waited and pause carry the count from
// one call to the next, starting at 0.
bool RetryPause(os::Error error, bool deniedForSure, DWORD *waited,
                DWORD *pause);

// Calls attempt until it succeeds or fails for good, as RetryPause decides.
template <typename Attempt>
os::Error Retrying(bool deniedForSure, Attempt attempt) {
  DWORD waited = 0, pause = 0;
  for (;;) {
    os::Error error = attempt();
    if (error == ERROR_SUCCESS ||
        !RetryPause(error, deniedForSure, &waited, &pause))
      return error;
  }
}

// Opens name with CreateFileA, with the retries; the handle or the error.
os::Error OpenRetrying(const std::string &name, DWORD access, DWORD share,
                       DWORD disposition, DWORD flags, bool deniedForSure,
                       Handle *handle);

// Whether the name in full path form is in the device namespace (\\.\,
// or \\?\ followed by anything but a drive or UNC path): a pipe, a volume,
// a console. Those are never opened at all.
bool IsDevicePath(const std::string &full);

} // namespace win

struct os::Target::State {
  std::string final; // the full path of the final name, after links
  bool exists = false;
  bool regular = false;
  bool throughLink = false;
  BY_HANDLE_FILE_INFORMATION information{}; // when it exists
};

struct os::File::State {
  win::Handle handle;
  BY_HANDLE_FILE_INFORMATION information{};
  os::Version version;
};

#endif
