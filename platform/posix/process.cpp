// GetModuleFileNameA and GetEnvironmentVariableA.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>

#include "last_error.h"
#include "system_calls.h"

namespace {

DWORD ModuleFileName(LPSTR buffer, DWORD size) {
  // The kernel's record of the running executable; readlink does not say
  // how long the link is, so grow until the whole of it came back.
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = posix::sys.readlinkat(AT_FDCWD, "/proc/self/exe",
                                           path.data(), path.size());
    if (length < 0) {
      SetLastError(posix::ErrorFromErrno(errno));
      return 0;
    }
    if (std::size_t(length) < path.size()) {
      path.resize(std::size_t(length));
      break;
    }
    path.resize(path.size() * 2);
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

} // namespace

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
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

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char *value = name ? std::getenv(name) : nullptr;
  if (value == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::size_t length = std::strlen(value);
  if (length + 1 > size || buffer == nullptr)
    return DWORD(length + 1);
  std::memcpy(buffer, value, length + 1);
  return DWORD(length);
}

void KeepRunningOnBrokenPipe() {
  std::signal(SIGPIPE, SIG_IGN);
}
