// The atomic replacement of a file on Windows: a temporary file beside the
// final target, made with the replaced file's access control list, written,
// given its attributes and creation time, flushed and closed, then put in
// the file's place in one rename by MoveFileExA.
//
// Not ReplaceFileA, though it would carry the access control list itself:
// it is more than one step, and Wine's moves the replaced file aside before
// it renames the new one into place, so that a run killed in between leaves
// no file under the name at all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "access.h"
#include "file_system_state.h"
#include "paths.h"

namespace {

using os::Error;
using win::sys;

// splitmix64: spreads the few changing bits of the fallback over all 64.
std::uint64_t Mixed(std::uint64_t value) {
  value += 0x9e3779b97f4a7c15ull;
  value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
  value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
  return value ^ (value >> 31);
}

// 16 hex digits that no other run will choose: from the system's
// cryptographic generator, or, should it fail, from the time, the process
// and a counter (CREATE_NEW still refuses a name in use).
std::string RandomHex() {
  static std::uint64_t counter = 0;
  unsigned int high = 0, low = 0;
  std::uint64_t value;
  if (sys.rand_s(&high) == 0 && sys.rand_s(&low) == 0)
    value = std::uint64_t(high) << 32 | low;
  else
    value = Mixed(sys.GetTickCount64() ^
                  std::uint64_t(sys.GetCurrentProcessId()) << 40 ^ ++counter);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(value));
  return text;
}

std::uint64_t Joined(DWORD high, DWORD low) {
  return std::uint64_t(high) << 32 | low;
}

// Whether the final name still stands for the file with this identity. The
// name is not followed: a link put there since is another file.
Error StandsFor(const std::string &final,
                const BY_HANDLE_FILE_INFORMATION &identity) {
  win::Handle file(win::CreateFileNamed(
      final, FILE_READ_ATTRIBUTES,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT));
  if (!file) {
    Error error = win::LastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? ERROR_SHARING_VIOLATION
               : error;
  }
  BY_HANDLE_FILE_INFORMATION now;
  if (Error error = win::InformationOf(file.get(), &now))
    return error;
  // The same file, unchanged: another program that wrote it in place
  // meanwhile (keeping its index) must not have its write replaced.
  bool same = now.dwVolumeSerialNumber == identity.dwVolumeSerialNumber &&
              now.nFileIndexHigh == identity.nFileIndexHigh &&
              now.nFileIndexLow == identity.nFileIndexLow &&
              now.nFileSizeHigh == identity.nFileSizeHigh &&
              now.nFileSizeLow == identity.nFileSizeLow &&
              now.ftLastWriteTime.dwHighDateTime ==
                  identity.ftLastWriteTime.dwHighDateTime &&
              now.ftLastWriteTime.dwLowDateTime ==
                  identity.ftLastWriteTime.dwLowDateTime;
  return same ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

// The new content of a file, in a temporary file beside it until Commit
// renames it into the file's place; removed again unless committed.
class Replacement {
public:
  explicit Replacement(const win::TargetState &target) : target_(target) {}
  ~Replacement();
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  // Makes it in the directory of the file, with the access control list of
  // original from the start (a new file, nullptr, takes what the directory
  // gives): read back, it must grant no more than original's, or it fails
  // with ERROR_ACCESS_DENIED.
  Error Create(const win::FileState *original);
  Error Write(std::string_view bytes);
  // The attributes and creation time of original; a new file (nullptr)
  // keeps what the directory gives it.
  Error TakeAttributesOf(const win::FileState *original);
  // Hands it to the disk and closes it.
  Error Finish();
  // Renames it over the file, provided the name still stands for original
  // as it was opened (or, for nullptr, for nothing); original is closed
  // first, as Windows does not rename over an open file.
  Error Commit(win::FileState *original);

private:
  Error Move(DWORD flags);

  const win::TargetState &target_;
  std::string temp_; // its full path
  win::Handle handle_;
  bool created_ = false;
  bool committed_ = false;
};

Replacement::~Replacement() {
  if (!created_ || committed_)
    return;
  if (handle_) {
    // Still open: removed through the handle it was made with, wherever its
    // name now leads.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (sys.SetFileInformationByHandle(handle_.get(), FileDispositionInfo,
                                       &disposition, sizeof disposition)) {
      handle_.reset();
      return;
    }
    handle_.reset();
  }
  // A scanner may be looking at the fresh file for a moment.
  win::Retrying(false, [&] {
    return win::DeleteFileNamed(temp_) ? ERROR_SUCCESS : win::LastError();
  });
}

Error Replacement::Create(const win::FileState *original) {
  win::AccessList replaced, list;
  SECURITY_DESCRIPTOR descriptor{};
  PSECURITY_DESCRIPTOR security = nullptr;
  if (original) {
    if (Error error = win::AccessListOf(original->handle.get(), &replaced))
      return error;
    list = win::ListForReplacing(replaced);
    descriptor = win::DescriptorFor(list);
    security = &descriptor;
  }
  const std::string &final = target_.final;
  std::string prefix = win::TempPrefixFor(win::NameOf(final));
  for (int attempt = 0;; ++attempt) {
    if (attempt == 100)
      return ERROR_FILE_EXISTS;
    std::string name = prefix + RandomHex();
    // Shared with nobody while it is written; never through a link at its
    // name.
    Error error = win::OpenIn(
        target_.directory.get(), name,
        GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE, 0,
        FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT,
        FILE_ATTRIBUTE_NORMAL, security, &handle_);
    if (error == ERROR_SUCCESS) {
      temp_ = win::DirectoryOf(final) + "\\" + name;
      created_ = true;
      break;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return error;
  }
  if (Error error = win::CheckIsNamedOnly(handle_.get(), temp_))
    return error;
  if (!original)
    return ERROR_SUCCESS;
  win::AccessList made;
  if (Error error = win::AccessListOf(handle_.get(), &made))
    return error;
  return win::GrantsNoMore(made, replaced) ? ERROR_SUCCESS
                                           : ERROR_ACCESS_DENIED;
}

Error Replacement::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD size = DWORD(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!sys.WriteFile(handle_.get(), bytes.data(), size, &written, nullptr))
      return win::LastError();
    if (written == 0)
      return ERROR_DISK_FULL;
    bytes.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

Error Replacement::TakeAttributesOf(const win::FileState *original) {
  if (original == nullptr)
    return ERROR_SUCCESS;
  const BY_HANDLE_FILE_INFORMATION &like = original->information;
  constexpr DWORD kCarried = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_ARCHIVE |
                             FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO basic{}; // a time of 0 is left as it is
  basic.CreationTime.QuadPart = std::int64_t(Joined(
      like.ftCreationTime.dwHighDateTime, like.ftCreationTime.dwLowDateTime));
  basic.FileAttributes = like.dwFileAttributes & kCarried;
  if (basic.FileAttributes == 0)
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!sys.SetFileInformationByHandle(handle_.get(), FileBasicInfo, &basic,
                                      sizeof basic))
    return win::LastError();
  return ERROR_SUCCESS;
}

Error Replacement::Finish() {
  if (!sys.FlushFileBuffers(handle_.get()))
    return win::LastError();
  // The handle is gone whatever CloseHandle says, so it is never closed
  // twice.
  if (!sys.CloseHandle(handle_.release()))
    return win::LastError();
  return ERROR_SUCCESS;
}

Error Replacement::Move(DWORD flags) {
  return win::Retrying(false, [&] {
    return win::MoveFileNamed(temp_, target_.final, flags) ? ERROR_SUCCESS
                                                           : win::LastError();
  });
}

Error Replacement::Commit(win::FileState *original) {
  const std::string &final = target_.final;
  Error error;
  if (original == nullptr) {
    // Without MOVEFILE_REPLACE_EXISTING: a file made there meanwhile is
    // someone else's and stays.
    error = Move(MOVEFILE_WRITE_THROUGH);
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
      error = ERROR_SHARING_VIOLATION;
  } else {
    const BY_HANDLE_FILE_INFORMATION &identity = original->information;
    // Windows does not rename over a file that is open, even one shared for
    // deletion: the file read goes first, its identity taken already.
    original->handle.reset();
    // Looked at again before every attempt: a program that held the file
    // for a moment may have written it.
    error = win::Retrying(false, [&]() -> Error {
      if (Error changed = StandsFor(final, identity))
        return changed;
      return win::MoveFileNamed(temp_, final,
                                MOVEFILE_REPLACE_EXISTING |
                                    MOVEFILE_WRITE_THROUGH)
                 ? ERROR_SUCCESS
                 : win::LastError();
    });
  }
  committed_ = error == ERROR_SUCCESS;
  return error;
}

// Whether the file now at the name is still the version opened, by its
// bytes too; the commit checks identity, size and time once more right
// before the rename.
Error CheckStillHolds(const os::Opened::State &opened,
                      const os::Pieces &bytes) {
  win::FileState now;
  os::Version version;
  if (Error error = win::OpenFile(opened.target, &now, &version))
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? ERROR_SHARING_VIOLATION // moved or removed since
               : error;
  if (!(version == opened.version))
    return ERROR_SHARING_VIOLATION;
  bool same = false;
  if (Error error = win::CompareAll(now, bytes, &same))
    return error;
  return same ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

} // namespace

os::Error os::Replace(Opened &opened, const std::string &bytes,
                      const Pieces *sameBytes) {
  Opened::State &state = *opened.state_;
  win::FileState *original = state.target.exists ? &state.file : nullptr;
  Replacement replacement(state.target);
  if (Error error = replacement.Create(original))
    return error;
  if (Error error = replacement.Write(bytes))
    return error;
  if (Error error = replacement.TakeAttributesOf(original))
    return error;
  if (Error error = replacement.Finish())
    return error;
  if (original && sameBytes)
    if (Error error = CheckStillHolds(state, *sameBytes))
      return error;
  return replacement.Commit(original);
}
