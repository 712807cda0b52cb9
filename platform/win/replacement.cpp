// The atomic replacement of a file on Windows: a temporary file beside the
// final target, given the replaced file's access control list, attributes
// and creation time, written, flushed and closed, then put in the file's
// place in one rename by MoveFileExA.
//
// Not ReplaceFileA, though it would carry the access control list itself:
// it is more than one step, and Wine's moves the replaced file aside before
// it renames the new one into place, so that a run killed in between leaves
// no file under the name at all.
#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// Whether the final name still stands for the version opened: the same
// file, unchanged, as os::Version tells them apart everywhere (another
// program that wrote it in place meanwhile, keeping its index, must not
// have its write replaced). The name is not followed: a link put there
// since is another file.
Error CheckUnchanged(const std::string &final, const os::Version &version) {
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
  os::Version now;
  BY_HANDLE_FILE_INFORMATION information;
  if (Error error = win::VersionOf(file.get(), &now, &information))
    return error;
  return now == version ? ERROR_SUCCESS : ERROR_SHARING_VIOLATION;
}

// The replaced file's access control list, as it stands: its own entries,
// and whether it takes those of the directory too. Failing to carry it
// fails the write rather than let other users read or write the file than
// could before. A new file has the access the directory gives every file
// made in it.
Error CopyAccessControl(HANDLE from, HANDLE to) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (DWORD error =
          sys.GetSecurityInfo(from, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &list, nullptr, &descriptor))
    return error;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // Not knowing whether the list is protected would give the file the
  // directory's entries too.
  if (!sys.GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    Error error = win::LastError();
    LocalFree(descriptor);
    return error;
  }
  SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      (control & SE_DACL_PROTECTED ? PROTECTED_DACL_SECURITY_INFORMATION
                                   : UNPROTECTED_DACL_SECURITY_INFORMATION);
  DWORD error = sys.SetSecurityInfo(to, SE_FILE_OBJECT, which, nullptr, nullptr,
                                    list, nullptr);
  LocalFree(descriptor);
  return error;
}

} // namespace

struct os::backend::Replacement {
  explicit Replacement(const Target &target) : target(target) {}
  ~Replacement();
  Replacement(const Replacement &) = delete;
  Replacement &operator=(const Replacement &) = delete;

  const Target &target;
  std::string temp; // its full path
  win::Handle handle;
  bool created = false;
  bool committed = false;
};

namespace os::backend {

using namespace win;

Replacement::~Replacement() {
  handle.reset();
  if (!created || committed)
    return;
  // A scanner may be looking at the fresh file for a moment.
  Retrying(false,
           [&] { return DeleteFileNamed(temp) ? ERROR_SUCCESS : LastError(); });
}

void Discard::operator()(Replacement *replacement) const {
  delete replacement;
}

Error Create(const Target &target, const File *, Owned<Replacement> *made) {
  made->reset(new Replacement(target));
  Replacement &replacement = **made;
  const std::string &final = target.final;
  std::string prefix = DirectoryOf(final) + "\\" + TempPrefixFor(NameOf(final));
  for (int attempt = 0; attempt < 100; ++attempt) {
    replacement.temp = prefix + RandomHex();
    // Shared with nobody while it is written.
    replacement.handle = Handle(CreateFileNamed(
        replacement.temp,
        GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC, 0,
        CREATE_NEW, FILE_ATTRIBUTE_NORMAL));
    if (replacement.handle) {
      replacement.created = true;
      return ERROR_SUCCESS;
    }
    Error error = LastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
      return error;
  }
  return ERROR_FILE_EXISTS;
}

Error Write(Replacement &replacement, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD size = DWORD(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!sys.WriteFile(replacement.handle.get(), bytes.data(), size, &written,
                       nullptr))
      return LastError();
    if (written == 0)
      return ERROR_DISK_FULL;
    bytes.remove_prefix(written);
  }
  return ERROR_SUCCESS;
}

// The attributes, creation time and access control list of original; a
// new file (nullptr) keeps what the directory gives it.
Error TakeAccessOf(Replacement &replacement, const File *original) {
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
  if (!sys.SetFileInformationByHandle(replacement.handle.get(), FileBasicInfo,
                                      &basic, sizeof basic))
    return LastError();
  return CopyAccessControl(original->handle.get(), replacement.handle.get());
}

Error Finish(Replacement &replacement) {
  if (!sys.FlushFileBuffers(replacement.handle.get()))
    return LastError();
  // The handle is gone whatever CloseHandle says, so it is never closed
  // twice.
  if (!sys.CloseHandle(replacement.handle.release()))
    return LastError();
  return ERROR_SUCCESS;
}

// Original is closed first, as Windows does not rename over an open file.
Error Commit(Replacement &replacement, File *original) {
  const std::string &final = replacement.target.final;
  const std::string &temp = replacement.temp;
  Error error;
  if (original == nullptr) {
    // Without MOVEFILE_REPLACE_EXISTING: a file made there meanwhile is
    // someone else's and stays.
    error = Retrying(false, [&] {
      return MoveFileNamed(temp, final, MOVEFILE_WRITE_THROUGH) ? ERROR_SUCCESS
                                                                : LastError();
    });
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS)
      error = ERROR_SHARING_VIOLATION;
  } else {
    const os::Version &version = original->version;
    // Windows does not rename over a file that is open, even one shared for
    // deletion: the file read goes first, its version taken already.
    original->handle.reset();
    // Looked at again before every attempt: a program that held the file
    // for a moment may have written it.
    error = Retrying(false, [&]() -> Error {
      if (Error changed = CheckUnchanged(final, version))
        return changed;
      return MoveFileNamed(temp, final,
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                 ? ERROR_SUCCESS
                 : LastError();
    });
  }
  replacement.committed = error == ERROR_SUCCESS;
  return error;
}

} // namespace os::backend
