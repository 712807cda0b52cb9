// Files written, read and removed whole, beside the profile files and never
// in a transaction: the record an undo is made from. They go through the
// same seam, so that they are resolved and trusted as profile files are;
// made for this user alone, and read only when they are this user's own.
#include "platform.h"

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "os.h"

namespace {

// Runs an operation that answers with an error, into the last error;
// running out of memory is a failure like any other.
template <typename Operation> DWORD Guarded(Operation operation) {
  DWORD error;
  try {
    error = operation();
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    error = ERROR_GEN_FAILURE;
  }
  SetLastError(error);
  return error;
}

// The file the last ReadWholeFile read, by the path it was given: the one
// a removal of that path may remove.
struct FileRead {
  std::string path;
  os::Version version;
};
std::optional<FileRead> lastRead;

} // namespace

BOOL instreg::WriteNewFile(LPCSTR fileName, LPCSTR bytes, DWORD size) {
  return Guarded([&]() -> DWORD {
           if (fileName == nullptr || (bytes == nullptr && size > 0))
             return ERROR_INVALID_PARAMETER;
           return os::CreateNew(fileName, std::string_view(bytes, size));
         }) == ERROR_SUCCESS;
}

DWORD instreg::ReadWholeFile(LPCSTR fileName, LPSTR buffer, DWORD size) {
  DWORD result = 0;
  Guarded([&]() -> DWORD {
    lastRead.reset();
    if (fileName == nullptr || buffer == nullptr || size == 0)
      return ERROR_INVALID_PARAMETER;
    std::optional<std::string> bytes;
    os::Version version;
    if (os::Error error = os::ReadOwn(fileName, size - 1, &bytes, &version))
      return error;
    std::memcpy(buffer, bytes->data(), bytes->size());
    buffer[bytes->size()] = '\0';
    result = DWORD(bytes->size());
    lastRead = FileRead{fileName, version};
    return ERROR_SUCCESS;
  });
  return result;
}

BOOL instreg::DeleteFileA(LPCSTR fileName) {
  return Guarded([&]() -> DWORD {
           if (fileName == nullptr)
             return ERROR_INVALID_PARAMETER;
           bool read = lastRead && lastRead->path == fileName;
           return os::Remove(fileName, read ? &lastRead->version : nullptr);
         }) == ERROR_SUCCESS;
}
