// profile_dump FILE: every key of every section of FILE with its value, one
// "[section] key=value" line each, as the profile API in use reads them:
// the project's own, or built with INSTREG_SYSTEM_PROFILE_API the system's.
// The end-to-end table compares the two on every file the tool wrote, since
// the framework's other programs read it through the system's API.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform.h"
#include "support/files.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: profile_dump FILE\n");
    return 2;
  }
  std::string bytes = testing_support::ReadBytes(argv[1]).value_or("");
  static char names[1 << 16];
  for (const std::string &section : testing_support::SectionNames(bytes)) {
    std::memset(names, 0, sizeof names);
    GetPrivateProfileStringA(section.c_str(), nullptr, "", names, sizeof names,
                             argv[1]);
    for (const char *key = names; *key; key += std::strlen(key) + 1) {
      char value[256];
      GetPrivateProfileStringA(section.c_str(), key, "", value, sizeof value,
                               argv[1]);
      std::printf("[%s] %s=%s\n", section.c_str(), key, value);
    }
  }
  return 0;
}
