/*
 * Implements the environment helpers once on the Windows API and once on POSIX calls, with one
 * byte escaper for both. Off Windows, holding a file does nothing, so held() stays false, and the
 * system read returns a fixed text.
 */
#include "environment.h"

#include <cstdio>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace testing_support {

#if defined(_WIN32)

void SetVariable(const std::string &name, const std::string &value) {
  SetEnvironmentVariableA(name.c_str(), value.c_str());
}

void UnsetVariable(const std::string &name) {
  SetEnvironmentVariableA(name.c_str(), nullptr);
}

HeldWithoutSharing::HeldWithoutSharing(const std::string &path) {
  // Share mode 0 makes other opens of the file fail while this handle lives; OPEN_EXISTING keeps a
  // missing file from being created.
  HANDLE handle =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Failure is INVALID_HANDLE_VALUE, not null, so handle_ stays null to keep held() false and the
  // destructor idle.
  if (handle != INVALID_HANDLE_VALUE)
    handle_ = handle;
}

HeldWithoutSharing::~HeldWithoutSharing() {
  if (handle_)
    CloseHandle(handle_);
}

std::string SystemValue(const std::string &file, const std::string &section,
                        const std::string &key) {
  char value[256];
  ::GetPrivateProfileStringA(section.c_str(), key.c_str(), "<none>", value,
                             sizeof value, file.c_str());
  return value;
}

#else

void SetVariable(const std::string &name, const std::string &value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetVariable(const std::string &name) {
  unsetenv(name.c_str());
}

HeldWithoutSharing::HeldWithoutSharing(const std::string &) {}
HeldWithoutSharing::~HeldWithoutSharing() = default;

std::string SystemValue(const std::string &, const std::string &,
                        const std::string &) {
  return "<no system API here>";
}

#endif

std::string Escaped(const std::string &bytes) {
  std::string shown;
  // Unsigned, so that byte 0xE9 compares as 233 and prints as \xe9 instead of turning negative.
  for (unsigned char c : bytes) {
    if (c == '\r')
      shown += "\\r";
    else if (c == '\n')
      shown += "\\n";
    else if (c == '\\')
      shown += "\\\\";
    else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    } else
      shown += char(c);
  }
  return shown;
}

} // namespace testing_support
