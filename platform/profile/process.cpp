// GetModuleFileNameA and GetEnvironmentVariableA, with their Windows
// results, above the seam.
#include "platform.h"

#include <cstring>
#include <new>
#include <string>

#include "os.h"

namespace {

DWORD ModuleFileName(LPSTR buffer, DWORD size) {
  std::string path;
  if (DWORD error = os::ModulePath(&path)) {
    SetLastError(error);
    return 0;
  }
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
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
