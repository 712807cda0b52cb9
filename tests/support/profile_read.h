// A key's value as the project's profile layer reads it, for the tests of
// that layer: "DEF" where it finds none.
#ifndef INSTREG_TESTS_PROFILE_READ_H
#define INSTREG_TESTS_PROFILE_READ_H

#include <string>

#include "operations.h"

namespace testing_support {

inline std::string Read(const std::string &file, const char *section,
                        const char *key) {
  char buffer[256];
  instreg::GetPrivateProfileStringA(section, key, "DEF", buffer, sizeof buffer,
                                    file.c_str());
  return buffer;
}

} // namespace testing_support

#endif
