// What the Windows backend keeps of a file it opened, and the helpers its
// files share: the handle, the path helpers, the bounded retries and the
// steps of an open.
#ifndef INSTREG_WIN_FILE_SYSTEM_STATE_H
#define INSTREG_WIN_FILE_SYSTEM_STATE_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors.h"
#include "os.h"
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

// A path as the wide functions take it: from the ANSI code page to UTF-16,
// and a full path that the system's limit of 260 characters (248 for a
// directory) would refuse in the \\?\ form, which takes up to 32,767. A
// shorter one stays as it is, so that the system's own rules for names
// hold for it as they always did. A directory that a name of `more`
// characters is to follow takes the form the whole path needs.
os::Error WideName(const std::string &path, std::wstring *wide,
                   std::size_t more = 0);
// A path the system gave back, in the ANSI code page;
// ERROR_NO_UNICODE_TRANSLATION when the code page cannot spell it (a best
// fit would name another file).
os::Error NarrowName(std::wstring_view wide, std::string *path);

// The wide calls by a path in the ANSI code page; a path that cannot be
// converted fails them with the conversion's error.
HANDLE CreateFileNamed(const std::string &name, DWORD access, DWORD share,
                       DWORD disposition, DWORD flags);
DWORD FileAttributesNamed(const std::string &name);
BOOL MoveFileNamed(const std::string &from, const std::string &to, DWORD flags);
BOOL DeleteFileNamed(const std::string &name);

// The directory part of a full path (without the separator) and the name.
std::string DirectoryOf(const std::string &path);
std::string NameOf(const std::string &path);

// What GetFileInformationByHandle says of an open file, from the calls it
// is made of. That one always asks for the volume's serial number, which
// Wine answers only through its mount manager, another process: 0.3 to
// 1 ms a call, where each other fact takes a few µs (FileIdInfo and
// GetVolumeInformationByHandleW take as long, asking the same). FactsOf
// gives the attributes, times, size and links, volume and index left 0,
// for the looks at a file that need not tell it from another;
// InformationOf gives it all, for those that must: an index is unique on
// one volume only, and nothing cheaper names the volume (a path's drive
// does not, where a volume is mounted in a folder). changed, when given,
// takes the change time, which that structure has no room for.
os::Error FactsOf(HANDLE file, BY_HANDLE_FILE_INFORMATION *information,
                  std::int64_t *changed = nullptr);
os::Error InformationOf(HANDLE file, BY_HANDLE_FILE_INFORMATION *information,
                        std::int64_t *changed = nullptr);

// The version of the open file, and its information (InformationOf).
os::Error VersionOf(HANDLE file, os::Version *version,
                    BY_HANDLE_FILE_INFORMATION *information);

// Whether error is worth another attempt; if so, pauses first. A sharing
// or lock violation (another program's byte-range lock on what is read or
// written), and an access denial, are often another program's passing hold
// (a virus scanner, an indexer or a backup opening a fresh file for a
// moment): they are tried again for about 2 s, with growing pauses. A
// denial that is certain (deniedForSure: the file is read-only or a
// directory) is not waited for. waited and pause carry the count from one
// call to the next, starting at 0.
bool RetryPause(os::Error error, bool deniedForSure, DWORD *waited,
                DWORD *pause);

// The wait of one step, shared by its attempts however many calls they
// make: the open of a file and its read wait within the one budget.
struct Patience {
  DWORD waited = 0;
  DWORD pause = 0;
};

// Calls attempt until it succeeds or fails for good, as RetryPause decides,
// within patience.
template <typename Attempt>
os::Error Retrying(bool deniedForSure, Patience *patience, Attempt attempt) {
  for (;;) {
    os::Error error = attempt();
    if (error == ERROR_SUCCESS ||
        !RetryPause(error, deniedForSure, &patience->waited, &patience->pause))
      return error;
  }
}

template <typename Attempt>
os::Error Retrying(bool deniedForSure, Attempt attempt) {
  Patience patience;
  return Retrying(deniedForSure, &patience, attempt);
}

// Opens name with CreateFileA, with the retries; the handle or the error.
os::Error OpenRetrying(const std::string &name, DWORD access, DWORD share,
                       DWORD disposition, DWORD flags, bool deniedForSure,
                       Handle *handle, Patience *patience = nullptr);

// Whether the name in full path form is in the device namespace (\\.\ or
// \\?\ followed by anything but a drive or UNC path): a pipe, a volume, a
// disk, a console. Those are never opened at all. A file on a drive or a
// share is a file by either prefix ("File path formats" lists
// \\.\C:\dir\file as one).
bool IsDevicePath(const std::string &full);

// What a path stands for, resolved once for one operation.
struct TargetState {
  std::string final; // the full path of the final name, after links
  bool exists = false;
  bool regular = false;
  bool throughLink = false;
};

// A regular file, open for reading.
struct FileState {
  Handle handle;
  BY_HANDLE_FILE_INFORMATION information{};
  os::Version version;
};

// Resolves path once into *target; see os::Open.
os::Error Resolve(const std::string &path, TargetState *target);

// Opens the regular file at the target's final name for reading, with its
// version as it stands when opened; the open waits within patience, when
// given.
os::Error OpenFile(const TargetState &target, FileState *file,
                   os::Version *version, Patience *patience = nullptr);

// The whole content of the open file, read once from its start, unless
// it is provably the version known; see os::ReadUnlessKnown.
// ERROR_FILE_TOO_LARGE when it holds more than limit bytes.
os::Error ReadUnlessKnown(FileState &file, const os::Version &version,
                          const os::Version *known,
                          const std::string *knownBytes, std::uint64_t limit,
                          std::optional<std::string> *bytes);
// Reads the open file on, comparing it with pieces; see os::CompareWhole.
os::Error CompareAll(FileState &file, const os::Pieces &pieces, bool *same);

} // namespace win

struct os::Opened::State {
  win::TargetState target;
  win::FileState file;
  os::Version version; // set once the file is open
  std::uint64_t limit = 0;
};

#endif
