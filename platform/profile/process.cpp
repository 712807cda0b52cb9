// GetModuleFileNameA and GetEnvironmentVariableA, with their Windows
// results, and standard output, above the seam.
#include "platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "os.h"

namespace {

// Sets the last error on each path, success included, since the return value alone cannot tell a
// cut path from a whole one.
DWORD ModuleFileName(LPSTR buffer, DWORD size) {
  std::string path;
  if (DWORD error = os::ModulePath(&path)) {
    SetLastError(error);
    return 0;
  }
  // Must come before the copy below, where size - 1 would wrap around for 0.
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // A path of 10 characters with size 10 is cut to 9 and a NUL and returns 10; with size 11 it
  // fits and also returns 10.
  if (path.size() >= size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return DWORD(path.size());
}

DWORD EnvironmentVariable(LPCSTR name, LPSTR buffer, DWORD size) {
  std::string value;
  if (name == nullptr || !os::Environment(name, &value)) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  // Returns the room needed, NUL included, and copies nothing: "abc" gives 4 for size 3, but 3
  // once size is 4. An empty value that fits returns 0 without setting the last error here, unlike
  // a missing one.
  if (value.size() + 1 > size || buffer == nullptr)
    return DWORD(value.size() + 1);
  std::memcpy(buffer, value.c_str(), value.size() + 1);
  return DWORD(value.size());
}

} // namespace

DWORD instreg::GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  if (module != nullptr || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  try {
    return ModuleFileName(buffer, size);
  } catch (const std::bad_alloc &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

DWORD instreg::GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  try {
    return EnvironmentVariable(name, buffer, size);
  } catch (const std::bad_alloc &) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

void instreg::KeepRunningOnBrokenPipe() {
  os::KeepRunningOnBrokenPipe();
}

void instreg::PrintOutput(LPCSTR format, ...) {
  std::va_list arguments, again;
  va_start(arguments, format);
  // The measuring pass uses up arguments, so the second pass needs its own copy.
  va_copy(again, arguments);
  int size = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  try {
    if (size > 0) {
      // One byte more than the text, for the NUL vsnprintf writes; the resize drops it before
      // output.
      std::string text(std::size_t(size) + 1, '\0');
      std::vsnprintf(text.data(), text.size(), format, again);
      text.resize(std::size_t(size));
      os::WriteOutput(text);
    }
  } catch (const std::bad_alloc &) {
    // Nothing to show it with: the exit status still tells.
  }
  va_end(again);
}
