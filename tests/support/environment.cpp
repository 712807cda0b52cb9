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

#else

void SetVariable(const std::string &name, const std::string &value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void UnsetVariable(const std::string &name) {
  unsetenv(name.c_str());
}

#endif

std::string Escaped(const std::string &bytes) {
  std::string shown;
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
