// The program's path and its environment on Windows.
#include <string>

#include "errors.h"
#include "system_calls.h"

namespace os {

Error ModulePath(std::string *path) {
  // GetModuleFileNameA cuts the path to the buffer without saying how long
  // it is: grow until it comes back shorter than the buffer.
  std::string buffer(MAX_PATH, '\0');
  for (;;) {
    DWORD length = win::sys.GetModuleFileNameA(nullptr, buffer.data(),
                                               DWORD(buffer.size()));
    if (length == 0)
      return win::LastError();
    if (length < buffer.size()) {
      buffer.resize(length);
      *path = std::move(buffer);
      return ERROR_SUCCESS;
    }
    if (buffer.size() >= 32768)
      return ERROR_FILENAME_EXCED_RANGE;
    buffer.assign(buffer.size() * 2, '\0');
  }
}

bool Environment(const char *name, std::string *value) {
  std::string buffer(256, '\0');
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A variable set to empty text also gives 0, without an error.
    SetLastError(ERROR_SUCCESS);
    DWORD length = win::sys.GetEnvironmentVariableA(name, buffer.data(),
                                                    DWORD(buffer.size()));
    if (length == 0) {
      if (GetLastError() != ERROR_SUCCESS)
        return false; // ERROR_ENVVAR_NOT_FOUND: unset
      value->clear();
      return true;
    }
    if (length < buffer.size()) {
      buffer.resize(length);
      *value = std::move(buffer);
      return true;
    }
    buffer.assign(length, '\0'); // the size it needs, its NUL included
  }
  return false;
}

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; no
// signal ends the process.
void KeepRunningOnBrokenPipe() {}

} // namespace os
